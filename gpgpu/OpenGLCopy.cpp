// Moving pixels through the OpenGL back end: SetStorage between host memory
// and device storage, and CopyBuffer between every pair of storage kinds,
// with channel-order and white-value conversions by texture swizzle or by
// the swizzle program.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpgpu/DriverRects.h"
#include "gpgpu/DriverScopes.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLBuffer.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

using GLFormats::FormatOf;
using GLFormats::IsNativeOrder;
using GLFormats::OrderIndices;

namespace {

// Transfers that go through a bound buffer object take offsets, not host
// addresses: the staging buffer stays out of their way.
struct StagingOff {
    GLPixelStaging& staging;
    bool was;
    explicit StagingOff(GLPixelStaging& s) : staging(s), was(s.enabled) { s.enabled = false; }
    ~StagingOff() { staging.enabled = was; }
};

// Binds a buffer object to a pixel target for the length of a scope.
struct BoundPixelBuffer {
    GLenum target;
    BoundPixelBuffer(GLenum t, GLuint name) : target(t)
    {
        glBindBuffer(t, name);
        GL::CheckError();
    }
    ~BoundPixelBuffer()
    {
        glBindBuffer(target, 0);
        GL::ClearErrors();
    }
};

// Address of pixel (x, y) of a host view; the data field may be an offset
// into a bound buffer object, so the arithmetic is done on integers.
uint8_t* At(const Buffer& b, int32_t x, int32_t y)
{
    const int64_t off = FormatPixelBytes(b.format) * (int64_t(x) - b.rect.x0) + b.rowStride * (int64_t(y) - b.rect.y0);
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(b.data) + static_cast<uintptr_t>(off));
}

Rect Local(const Rect& r, const Buffer& b)
{
    Rect out;
    OffsetRect(r, out, Point{b.rect.x0, b.rect.y0});
    return out;
}

int32_t W(const Rect& r) { return r.x1 - r.x0; }
int32_t H(const Rect& r) { return r.y1 - r.y0; }

// Orders the direct transfers can name in GL (natively, or packed for
// 8-bit ARGB).
bool Representable(const PixelFormat& f)
{
    return IsNativeOrder(f) || (f.type == PixelFormat::kU8 && f.order == PixelFormat::kOrderARGB);
}

void TakeScaleAndOrientation(Buffer* dst, const Buffer* src)
{
    dst->format.scale = src->format.scale;
    dst->format.flags = src->format.flags;
}

// A conversion's temporary render target: the format in RGBA order, white 0,
// 16-bit types held as float.
TmpBuffer ConversionTarget(Host* host, GLDevice& device, const Rect& rect, const PixelFormat& like)
{
    PixelFormat f = GLFormats::ConversionFormat(like);
    f.order = PixelFormat::kOrderRGBA;
    f.white = 0;
    Buffer* b = Driver_GL_CreateTempBuffer(host, &device, &rect, &f, kUsageReadWrite);
    return MakeTmpBuffer(&OpenGLDriver(), host, &device, b);
}

// The device format of a conversion's temporary, held as float when the
// host side has 16-bit integers, so that their values are rounded once.
PixelFormat WiderOf(const PixelFormat& device, const PixelFormat& hostSide)
{
    PixelFormat f = device;
    if (hostSide.type == PixelFormat::kU16 || hostSide.type == PixelFormat::kS16)
        f.type = PixelFormat::kFloat;
    return f;
}

} // namespace

// Reads S of the bound read framebuffer into host view h at D's origin.
void FramebufferToMemory(GLDevice& device, const Rect& sLocal, const Buffer& h, const Rect& d)
{
    const GLFormat g = FormatOf(h.format);
    const int64_t bpp = FormatPixelBytes(h.format);
    uint8_t* address = At(h, d.x0, d.y0);
    const int64_t rowBytes = int64_t(W(sLocal)) * bpp;
    const int64_t rows = H(sLocal);
    // Rows GL cannot step through with a row length are read packed and
    // placed row by row (never when the rows go to a bound buffer object,
    // whose stride the back end chose).
    std::vector<uint8_t> packed;
    uint8_t* into = address;
    int64_t stride = h.rowStride;
    if (rows > 1 && !GLFormats::RowsExpressible(stride, bpp, g.type)) {
        packed.resize(static_cast<size_t>(rowBytes * rows));
        into = packed.data();
        stride = rowBytes;
    }
    const bool tight = !packed.empty() || rows <= 1;
    glPixelStorei(GL_PACK_ROW_LENGTH, (tight || bpp <= 0) ? 0 : static_cast<GLint>(stride / bpp));
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, tight ? 1 : GLFormats::AlignmentOf(stride));
    GL::CheckError();
    const uint64_t bytes = rows > 0 ? static_cast<uint64_t>((rows - 1) * stride + rowBytes) : 0;
    void* target = device.staging.BeginDownload(into, bytes);
    glReadPixels(sLocal.x0, sLocal.y0, W(sLocal), H(sLocal), g.format, g.type, target);
    const GLenum e = glGetError();
    device.staging.EndDownload(e == GL_NO_ERROR ? into : nullptr, rows, rowBytes, stride);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
    if (!packed.empty()) {
        for (int64_t r = 0; r < rows; ++r)
            std::memcpy(address + r * h.rowStride, packed.data() + r * rowBytes, static_cast<size_t>(rowBytes));
    }
}

// Host view s (S) into texture buffer dst (D).
void MemoryToTexture(Host* host, GLDevice& device, const Rect& S, const Rect& D, const Buffer& s, GLBuffer* dst)
{
    const bool native = IsNativeOrder(s.format);
    const float white = PixelFormat::WhiteScale(s.format);
    // A texture swizzle only changes how a texture is sampled: a render
    // target would be drawn into and read back in its stored order, so only
    // textures without a framebuffer take their order from a swizzle.
    const bool swizzleFits = GL::HasTextureSwizzle() && !dst->framebuffer.exists;
    if ((GL::FixedFunction() || white == 1.0f) && (native || swizzleFits)) {
        PixelFormat f = s.format;
        if (!native)
            f.order = PixelFormat::kOrderRGBA;
        const GLFormat g = FormatOf(f);
        const Rect dl = Local(D, *dst);
        dst->texture.Upload(device.staging, At(s, S.x0, S.y0), dl.x0, dl.y0, static_cast<uint64_t>(W(D)),
                            static_cast<uint64_t>(H(D)), s.rowStride, g.format, g.type, FormatPixelBytes(f));
        TakeScaleAndOrientation(dst, &s);
        device.ForgetFramebufferContent(dst);
        // The texture holds pixels now: a first bind must not clear them.
        dst->clearOnFirstBind = 0;
        int indices[4] = {0, 1, 2, 3};
        if (!native)
            OrderIndices(s.format.order, indices);
        if (!native || dst->texture.swizzled)
            dst->texture.SetSwizzle(indices);
        return;
    }
    TmpBuffer temp = ConversionTarget(host, device, D, WiderOf(dst->format, s.format));
    Buffer view = s;
    view.format.order = PixelFormat::kOrderRGBA;
    view.format.white = 0;
    MemoryToTexture(host, device, S, D, view, static_cast<GLBuffer*>(temp->buffer));
    int indices[4];
    OrderIndices(s.format.order, indices);
    GL::RunSwizzle(host, device, D, temp->buffer, dst, 1.0f / white, indices);
}

// Texture buffer src (S) into host view h (D).
void TextureToMemory(Host* host, GLDevice& device, const Rect& S, const Rect& D, GLBuffer* src, const Buffer& h)
{
    const Rect sl = Local(S, *src);
    const float white = PixelFormat::WhiteScale(h.format);
    const bool sameSize = static_cast<uint64_t>(W(D)) == src->texture.width &&
                          static_cast<uint64_t>(H(D)) == src->texture.height;
    if (src->texture.exists && !src->framebuffer.exists && !src->pbuffer.record.HasContext() &&
        !src->texture.swizzled && sameSize && white == 1.0f && Representable(h.format)) {
        const GLFormat g = FormatOf(h.format);
        src->texture.Download(device.staging, At(h, D.x0, D.y0), h.rowStride, g.format, g.type,
                              FormatPixelBytes(h.format));
        return;
    }
    // A read of the framebuffer sees the stored channels, not a swizzle.
    if (white == 1.0f && (IsNativeOrder(h.format) || h.format.channels == 1) && !src->texture.swizzled &&
        (src->framebuffer.exists || src->pbuffer.record.HasContext() || !src->texture.exists) &&
        GL::HasFramebufferObjects()) {
        BufferAccess access(&OpenGLDriver(), host, &device, src);
        FramebufferToMemory(device, sl, h, D);
        return;
    }
    TmpBuffer temp = ConversionTarget(host, device, S, WiderOf(src->format, h.format));
    int order[4];
    OrderIndices(h.format.order, order);
    int inverse[4] = {0, 1, 2, 3};
    for (int k = 0; k < 4; ++k)
        inverse[order[k] & 3] = k;
    GL::RunSwizzle(host, device, S, src, temp->buffer, white, inverse);
    Buffer view = h;
    view.format.order = PixelFormat::kOrderRGBA;
    view.format.white = 0;
    TextureToMemory(host, device, S, D, static_cast<GLBuffer*>(temp->buffer), view);
}

void TextureToTexture(Host* host, GLDevice& device, const Rect& S, const Rect& D, GLBuffer* src, GLBuffer* dst)
{
    const Rect sl = Local(S, *src);
    const Rect dl = Local(D, *dst);
    {
        BufferAccess access(&OpenGLDriver(), host, &device, dst);
        if (device.FramebufferHolds(src, sl)) {
            dst->texture.CopyFromFramebuffer(dl.x0, dl.y0, sl.x0, sl.y0, sl.x1, sl.y1);
        } else if (GL::HasBlit() && src->framebuffer.exists && dst->framebuffer.exists) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, src->framebuffer.name);
            glReadBuffer(GL_COLOR_ATTACHMENT0);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst->framebuffer.name);
            glDrawBuffer(GL_COLOR_ATTACHMENT0);
            GL::CheckError();
            glBlitFramebuffer(sl.x0, sl.y0, sl.x1, sl.y1, dl.x0, dl.y0, dl.x1, dl.y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            const GLenum e = glGetError();
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            if (e != GL_NO_ERROR)
                throw VQ::Exception("GL error", GL::ErrorText(e));
        } else {
            access.End();
            Buffer* inputs[1] = {src};
            GL::DrawInputs(host, device, nullptr, D, dst, nullptr, inputs, 1);
        }
    }
    TakeScaleAndOrientation(dst, src);
}

void Driver_GL_CopyBuffer(Host* host, void* dev, const Rect* sourceRect, const Rect* destRect, Buffer* source,
                          Buffer* dest)
{
    auto& device = *static_cast<GLDevice*>(dev);
    device.Activate();
    if (!source || !dest)
        return;
    const Rect& S = *sourceRect;
    const Rect& D = *destRect;
    // A rectangle past its record would read or write past the buffer, the
    // caller's host memory among them: refused before anything is touched.
    if (IsEmptyRect(S) || IsEmptyRect(D))
        return;
    if (!RectContains(source->rect, S) || !RectContains(dest->rect, D))
        throw VQ::Exception("Driver_GL_CopyBuffer", "rectangle outside the buffer");
    auto* s = static_cast<GLBuffer*>(source);
    auto* d = static_cast<GLBuffer*>(dest);
    switch (dest->kind) {
    case kKindHost:
        if (source->kind == kKindHost)
            Driver_CPU_CopyBuffer(host, dev, sourceRect, destRect, source, dest);
        else if (source->kind == kKindImage)
            TextureToMemory(host, device, S, D, s, *dest);
        else if (source->kind == kKindSurface) {
            BufferAccess access(&OpenGLDriver(), host, &device, source);
            FramebufferToMemory(device, Local(S, *source), *dest, D);
        }
        return;
    case kKindMesh:
        throw VQ::Exception("Driver_GL_CopyBuffer", "not supported");
    case kKindImage:
        if (source->kind == kKindHost) {
            MemoryToTexture(host, device, S, D, *source, d);
        } else if (source->kind == kKindImage) {
            TextureToTexture(host, device, S, D, s, d);
        } else if (source->kind == kKindSurface) {
            BufferAccess access(&OpenGLDriver(), host, &device, source);
            const Rect sl = Local(S, *source), dl = Local(D, *dest);
            d->texture.CopyFromFramebuffer(dl.x0, dl.y0, sl.x0, sl.y0, sl.x1, sl.y1);
            d->clearOnFirstBind = 0;
            device.NoteFramebufferContent(d, dl);
            TakeScaleAndOrientation(dest, source);
        } else if (source->kind == kKindLinear && s->bufferObject.exists) {
            StagingOff off(device.staging);
            BoundPixelBuffer bound(GL_PIXEL_UNPACK_BUFFER, s->bufferObject.name);
            Buffer view = HostView(*source);
            view.data = nullptr;
            MemoryToTexture(host, device, S, D, view, d);
        }
        return;
    case kKindSurface:
        // Drawing pixels into a context's surface needs the fixed pipeline,
        // which a core context does not have.
        throw VQ::Exception("Driver_GL_CopyBuffer", "not supported");
    case kKindLinear:
        if (!d->bufferObject.exists)
            return;
        if (source->kind == kKindImage) {
            StagingOff off(device.staging);
            BoundPixelBuffer bound(GL_PIXEL_PACK_BUFFER, d->bufferObject.name);
            Buffer view = HostView(*dest);
            view.data = nullptr;
            const bool sameSize = static_cast<uint64_t>(W(D)) == s->texture.width &&
                                  static_cast<uint64_t>(H(D)) == s->texture.height;
            if (!s->framebuffer.exists && sameSize && PixelFormat::GpuEquals(source->format, dest->format) &&
                !s->texture.swizzled && Representable(view.format)) {
                const GLFormat g = FormatOf(view.format);
                s->texture.Download(device.staging, At(view, D.x0, D.y0), view.rowStride, g.format, g.type,
                                    FormatPixelBytes(view.format));
            } else {
                TextureToMemory(host, device, S, D, s, view);
            }
        } else if (source->kind == kKindSurface) {
            StagingOff off(device.staging);
            BoundPixelBuffer bound(GL_PIXEL_PACK_BUFFER, d->bufferObject.name);
            BufferAccess access(&OpenGLDriver(), host, &device, source);
            Buffer view = HostView(*dest);
            view.data = nullptr;
            FramebufferToMemory(device, Local(S, *source), view, D);
        }
        return;
    default:
        return;
    }
}

void Driver_GL_SetStorage(Host* host, void* dev, Buffer* buffer, int32_t mode)
{
    auto& device = *static_cast<GLDevice*>(dev);
    device.Activate();
    if (!buffer)
        return;
    auto* g = static_cast<GLBuffer*>(buffer);
    if (g->kind == kKindLinear && g->bufferObject.exists) {
        if (mode == kModeToHost) {
            // The rows of the buffer object are the pixels: they are read
            // into host memory as they are.
            Buffer hv = HostView(*g);
            const int64_t objectStride = g->rowStride;
            HostImage::Allocate(host, &hv);
            try {
                BoundPixelBuffer bound(GL_ARRAY_BUFFER, g->bufferObject.name);
                const int64_t rowBytes = FormatPixelBytes(g->format) * g->Width();
                for (int32_t y = 0; y < g->Height(); ++y) {
                    glGetBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(y * objectStride),
                                       static_cast<GLsizeiptr>(rowBytes), hv.data + y * hv.rowStride);
                }
                GL::CheckError();
            } catch (...) {
                host->FreeMemory(hv.hostBlock);
                throw;
            }
            g->ReleaseStorage();
            g->data = hv.data;
            g->hostBlock = hv.hostBlock;
            g->rowStride = hv.rowStride;
            g->kind = kKindHost;
            return;
        }
        if (mode == kModeToDevice || mode == kModeToDeviceReadOnly) {
            {
                StagingOff off(device.staging);
                BoundPixelBuffer bound(GL_PIXEL_UNPACK_BUFFER, g->bufferObject.name);
                g->kind = kKindHost;
                g->data = nullptr;
                try {
                    Driver_GL_SetStorage(host, dev, buffer, mode);
                } catch (...) {
                    g->kind = g->texture.exists ? kKindImage : kKindLinear;
                    throw;
                }
            }
            if (g->bufferObject.owned)
                glDeleteBuffers(1, &g->bufferObject.name);
            g->bufferObject = {};
            GL::ClearErrors();
            return;
        }
    }
    if (mode == kModeToHost && g->kind == kKindImage) {
        Buffer hv = HostView(*g);
        HostImage::Allocate(host, &hv);
        try {
            TextureToMemory(host, device, g->rect, g->rect, g, hv);
        } catch (...) {
            host->FreeMemory(hv.hostBlock);
            throw;
        }
        device.ForgetFramebufferContent(g);
        g->ReleaseStorage();
        g->data = hv.data;
        g->hostBlock = hv.hostBlock;
        g->rowStride = hv.rowStride;
        g->kind = kKindHost;
        return;
    }
    if ((mode == kModeToDevice || mode == kModeToDeviceReadOnly) && g->kind == kKindHost) {
        const Buffer hv = HostView(*g);
        const bool native = IsNativeOrder(g->format);
        const float white = PixelFormat::WhiteScale(g->format);
        // A render target is read back from its framebuffer, which holds the
        // stored channels: its order cannot come from a texture swizzle.
        const bool swizzleFits = GL::HasTextureSwizzle() && mode == kModeToDeviceReadOnly;
        const bool convert = (!GL::FixedFunction() && white != 1.0f) || (!native && !swizzleFits);
        if (convert) {
            g->AllocateTarget(device);
            MemoryToTexture(host, device, g->rect, g->rect, hv, g);
            g->format.order = PixelFormat::kOrderRGBA;
        } else {
            int indices[4] = {0, 1, 2, 3};
            if (!native) {
                OrderIndices(g->format.order, indices);
                g->format.order = PixelFormat::kOrderRGBA;
            }
            if (mode == kModeToDeviceReadOnly)
                g->AllocateTexture(device);
            else
                g->AllocateTarget(device);
            PixelFormat f = g->format;
            const GLFormat gl = FormatOf(f);
            g->texture.Upload(device.staging, hv.data, 0, 0, static_cast<uint64_t>(g->Width()),
                              static_cast<uint64_t>(g->Height()), hv.rowStride, gl.format, gl.type,
                              FormatPixelBytes(f));
            g->clearOnFirstBind = 0;
            device.ForgetFramebufferContent(g);
            if (!native)
                g->texture.SetSwizzle(indices);
        }
        if (g->hostBlock)
            host->FreeMemory(g->hostBlock);
        g->hostBlock = nullptr;
        g->data = nullptr;
        g->rowStride = 0;
        if (mode == kModeToDeviceReadOnly)
            g->usage = kUsageRead;
        return;
    }
    if (mode == kModePrivate && g->kind == kKindImage && g->texture.exists && !g->texture.owned) {
        GLBuffer old(g->rect, g->format);
        old.format = g->format;
        old.kind = kKindImage;
        old.texture = g->texture;
        old.framebuffer = g->framebuffer;
        old.renderbuffer = g->renderbuffer;
        old.bufferObject = g->bufferObject;
        g->texture = GLTexture{};
        g->framebuffer = GLFramebuffer{};
        g->renderbuffer = {};
        g->bufferObject = {};
        try {
            g->AllocateTarget(device);
            TextureToTexture(host, device, g->rect, g->rect, &old, g);
        } catch (...) {
            old.ReleaseStorage();
            throw;
        }
        old.ReleaseStorage();
        return;
    }
    Driver_CPU_SetStorage(host, dev, buffer, mode);
}

} // namespace VQ::GPGPU
