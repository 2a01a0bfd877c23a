// Rectangle textures and framebuffer objects: making, filling, reading and
// attaching them.
#include <cstring>
#include <vector>

#include "gpgpu/OpenGLBuffer.h"
#include "gpgpu/OpenGLDevice.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

const char* FramebufferStatusName(GLenum status)
{
    switch (status) {
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    default: return "unknown error";
    }
}

// Judges the framebuffer bound at the moment of the call, so it has to run between binding and
// unbinding. On failure it binds framebuffer 0 before throwing, so that later draws do not go to
// the incomplete one.
void CheckFramebufferStatus()
{
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    GL::CheckError();
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        throw VQ::Exception("framebuffer creation error", FramebufferStatusName(status));
    }
}

} // namespace

// Only records the description, after letting go of any earlier texture. The GL object is made by
// the first Allocate, which takes its formats from these fields.
void GLTexture::Set(GLenum t, GLenum f, GLenum ty, GLenum internal, uint8_t mip)
{
    Release();
    target = t;
    format = f;
    type = ty;
    internalFormat = internal;
    mipmaps = mip;
}

// Makes the texture and its storage on the first call after Set or Release. Once the texture
// exists, the size passed in is not looked at: width, height and storage stay as first made.
void GLTexture::Allocate(uint64_t w, uint64_t h)
{
    const bool fresh = !exists;
    if (fresh) {
        glGenTextures(1, &name);
        GL::CheckError();
        exists = true;
        owned = true;
    }
    glBindTexture(target, name);
    GL::CheckError();
    if (fresh) {
        // A buffer object bound for a transfer would be read as the new
        // texture's pixels: storage is made with nothing bound.
        GLint unpack = 0;
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
        if (unpack)
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glTexImage2D(target, 0, static_cast<GLint>(internalFormat), static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                     0, format, type, nullptr);
        // The error is fetched before the unpack buffer is bound again, so it belongs to the
        // storage call, and the caller's binding is restored whether or not that call failed.
        const GLenum e = glGetError();
        if (unpack)
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack));
        if (e != GL_NO_ERROR) {
            glBindTexture(target, 0);
            throw VQ::Exception("GL error", GL::ErrorText(e));
        }
        width = w;
        height = h;
        // Only level 0 is given storage. On targets whose default minifying filter reads mipmaps,
        // the texture would otherwise be incomplete and could not be sampled.
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        GL::CheckError();
    }
    glBindTexture(target, 0);
    GL::CheckError();
}

// A name this object does not own is forgotten but not deleted. The swizzle flag is cleared as
// well, since the next texture starts with GL's identity mapping.
void GLTexture::Release()
{
    if (exists && owned)
        glDeleteTextures(1, &name);
    name = 0;
    exists = false;
    owned = false;
    swizzled = false;
}

void GLTexture::SetSwizzle(const int indices[4])
{
    // The call is skipped only if the texture is unswizzled and is to stay so. An identity request
    // on a swizzled texture must still reach GL, to undo the earlier mask.
    const bool identity = indices[0] == 0 && indices[1] == 1 && indices[2] == 2 && indices[3] == 3;
    if (!swizzled && identity)
        return;
    static const GLint kChannel[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    GLint mask[4];
    // Each entry names the stored channel that a sampled channel reads: {2, 1, 0, 3} gives blue,
    // green, red, alpha, which swaps red and blue. An index outside 0..3 reads red.
    for (int i = 0; i < 4; ++i)
        mask[i] = (indices[i] >= 0 && indices[i] < 4) ? kChannel[indices[i]] : GL_RED;
    glBindTexture(target, name);
    GL::CheckError();
    glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, mask);
    GL::CheckError();
    glBindTexture(target, 0);
    swizzled = !identity;
}

void GLTexture::Upload(GLPixelStaging& staging, const uint8_t* pixels, int32_t x, int32_t y, uint64_t w, uint64_t h,
                       int64_t stride, GLenum f, GLenum ty, int64_t pixelBytes)
{
    // Set before Allocate, because a new texture's storage is made with these two values. The
    // internal format remains the one given to Set.
    format = f;
    type = ty;
    // A new texture is made large enough to include the offset: 16 columns written at x = 4 make
    // it 20 wide. For an existing texture the region has to fit the storage it has, or GL reports
    // an error.
    Allocate(w + static_cast<uint64_t>(x), h + static_cast<uint64_t>(y));
    const int64_t rowBytes = static_cast<int64_t>(w) * pixelBytes;
    // Rows GL cannot step through with a row length are packed first.
    std::vector<uint8_t> packed;
    if (h > 1 && !GLFormats::RowsExpressible(stride, pixelBytes, ty)) {
        packed.resize(static_cast<size_t>(rowBytes * static_cast<int64_t>(h)));
        for (uint64_t r = 0; r < h; ++r)
            std::memcpy(packed.data() + r * rowBytes, pixels + static_cast<int64_t>(r) * stride,
                        static_cast<size_t>(rowBytes));
        pixels = packed.data();
        stride = rowBytes;
    }
    glBindTexture(target, name);
    GL::CheckError();
    // Packed rows follow each other without gaps and a single row has no next one, so alignment 1
    // and row length 0 describe both. Otherwise the row length is counted in pixels: a stride of
    // 64 bytes at 4 per pixel gives 16.
    const bool tight = !packed.empty() || h <= 1;
    glPixelStorei(GL_UNPACK_ALIGNMENT, tight ? 1 : GLFormats::AlignmentOf(stride));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, (tight || pixelBytes <= 0) ? 0 : static_cast<GLint>(stride / pixelBytes));
    GL::CheckError();
    // With staging on, the pixels are copied into the bound unpack buffer and the result is null,
    // which GL reads as offset 0 in that buffer. EndUpload unbinds it, so it must come after
    // glTexSubImage2D.
    const void* source = staging.BeginUpload(pixels, static_cast<int64_t>(h), rowBytes, stride);
    glTexSubImage2D(target, 0, x, y, static_cast<GLsizei>(w), static_cast<GLsizei>(h), f, ty, source);
    // Read before EndUpload, which clears pending errors and would hide a failed transfer.
    const GLenum e = glGetError();
    staging.EndUpload();
    // The row length is global state and would skew later uploads that count on 0.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(target, 0);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
    GL::CheckError();
}

// Reads the whole of level 0, using the size Allocate recorded. The pixels go straight to the
// caller's memory, through the staging buffer, or through a packed copy, depending on staging and
// stride.
void GLTexture::Download(GLPixelStaging& staging, uint8_t* pixels, int64_t stride, GLenum f, GLenum ty,
                         int64_t pixelBytes)
{
    const int64_t rowBytes = static_cast<int64_t>(width) * pixelBytes;
    const int64_t rows = static_cast<int64_t>(height);
    // Rows GL cannot step through with a row length are read packed and
    // then placed row by row.
    std::vector<uint8_t> packed;
    uint8_t* into = pixels;
    int64_t intoStride = stride;
    if (rows > 1 && !GLFormats::RowsExpressible(stride, pixelBytes, ty)) {
        packed.resize(static_cast<size_t>(rowBytes * rows));
        into = packed.data();
        intoStride = rowBytes;
    }
    const bool tight = !packed.empty() || rows <= 1;
    glBindTexture(target, name);
    GL::CheckError();
    glPixelStorei(GL_PACK_ALIGNMENT, tight ? 1 : GLFormats::AlignmentOf(intoStride));
    glPixelStorei(GL_PACK_ROW_LENGTH, (tight || pixelBytes <= 0) ? 0 : static_cast<GLint>(intoStride / pixelBytes));
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    GL::CheckError();
    // The last row counts only its own bytes: 4 rows of 40 bytes with a stride of 64 need 3 * 64 +
    // 40 = 232, not 256.
    const uint64_t bytes = rows == 0 ? 0 : static_cast<uint64_t>((rows - 1) * intoStride + rowBytes);
    void* target_ = staging.BeginDownload(into, bytes);
    glGetTexImage(target, 0, f, ty, target_);
    const GLenum e = glGetError();
    // With staging on, EndDownload maps the buffer and copies the rows out. After a failed read it
    // gets a null destination, so it copies nothing and only unbinds the buffer and clears errors.
    if (e == GL_NO_ERROR)
        staging.EndDownload(into, rows, rowBytes, intoStride);
    else
        staging.EndDownload(nullptr, 0, 0, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindTexture(target, 0);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
    GL::CheckError();
    // Runs only after the error checks, so a failed read leaves the caller's image untouched on
    // this path. The padding between the caller's rows is never written.
    if (!packed.empty()) {
        for (int64_t r = 0; r < rows; ++r)
            std::memcpy(pixels + r * stride, packed.data() + r * rowBytes, static_cast<size_t>(rowBytes));
    }
}

// The corner x1, y1 is exclusive: from (10, 20) to (110, 70) the copy is 100 x 50 pixels. The
// source is the read buffer of the framebuffer bound at the time, so the caller binds the right
// one first.
void GLTexture::CopyFromFramebuffer(int32_t xOffset, int32_t yOffset, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    Allocate(static_cast<uint64_t>(x1 - x0), static_cast<uint64_t>(y1 - y0));
    glBindTexture(target, name);
    GL::CheckError();
    glCopyTexSubImage2D(target, 0, xOffset, yOffset, x0, y0, x1 - x0, y1 - y0);
    const GLenum e = glGetError();
    glBindTexture(target, 0);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
}

// The texture needs storage already, or the status check throws. Framebuffer 0 is bound on return,
// so drawing into the texture takes a separate call to Bind.
void GLFramebuffer::AttachTexture(GLTexture& texture)
{
    glGenFramebuffers(1, &name);
    GL::CheckError();
    exists = true;
    glBindFramebuffer(GL_FRAMEBUFFER, name);
    GL::CheckError();
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture.target, texture.name, 0);
    GL::CheckError();
    // Draw and read buffer are part of the framebuffer's own state, so they are chosen while it is
    // bound.
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    GL::CheckError();
    CheckFramebufferStatus();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GL::CheckError();
}

// Follows the same steps as AttachTexture. The renderbuffer stays the caller's: Release deletes
// only the framebuffer.
void GLFramebuffer::AttachRenderbuffer(GLuint renderbuffer)
{
    glGenFramebuffers(1, &name);
    GL::CheckError();
    exists = true;
    glBindFramebuffer(GL_FRAMEBUFFER, name);
    GL::CheckError();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    GL::CheckError();
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    GL::CheckError();
    CheckFramebufferStatus();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GL::CheckError();
}

void GLFramebuffer::Bind()
{
    // Without a framebuffer the call leaves the current binding alone; it does not switch to
    // framebuffer 0.
    if (!exists)
        return;
    GLint bound = 0;
    // GL is asked for the binding because other code binds framebuffers directly, so a remembered
    // value could be out of date.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    if (static_cast<GLuint>(bound) == name)
        return;
    glBindFramebuffer(GL_FRAMEBUFFER, name);
    GL::CheckError();
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    GL::CheckError();
}

void GLFramebuffer::Release()
{
    // Makes a second Release harmless, and the reset below lets the object be attached again.
    if (!exists)
        return;
    // Deleting a bound framebuffer binds framebuffer 0 in its place.
    glDeleteFramebuffers(1, &name);
    GL::ClearErrors();
    name = 0;
    exists = false;
}

} // namespace VQ::GPGPU
