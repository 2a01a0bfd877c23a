// OpenGL buffers: the record, its render targets and plain textures, and
// the table operations that create, wrap, bind, clear, describe and free
// buffers.
#include "gpgpu/OpenGLBuffer.h"

#include <cstring>
#include <memory>

#include "gpgpu/GpuHost.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

using GLFormats::FormatOf;
using GLFormats::InternalFormat;

Buffer HostView(const Buffer& b)
{
    Buffer v;
    v.data = b.data;
    v.rect = b.rect;
    v.format = b.format;
    v.rowStride = b.rowStride;
    v.kind = kKindHost;
    return v;
}

GLBuffer::GLBuffer(const IP::Rect& r, const IP::PixelFormat& f)
{
    rect = r;
    format = GLFormats::DeviceFormat(f);
    kind = kKindHost;
    usage = kUsageReadWrite;
}

void GLBuffer::AllocateTexture(GLDevice&)
{
    GL::Finish();
    kind = kKindImage;
    const GLFormat g = FormatOf(format);
    texture.Set(GL_TEXTURE_RECTANGLE, g.format, g.type, InternalFormat(g.type, g.format), 0);
    usage = kUsageRead;
    texture.Allocate(static_cast<uint64_t>(Width()), static_cast<uint64_t>(Height()));
}

void GLBuffer::AllocateTarget(GLDevice& device)
{
    GL::Finish();
    kind = kKindImage;
    const GLFormat g = FormatOf(format);
    const bool fbo = GL::HasFramebufferObjects();
    texture.Set(GL_TEXTURE_RECTANGLE, g.format, g.type, InternalFormat(g.type, fbo ? GL_RGBA : g.format), 0);
    usage = kUsageReadWrite;
    texture.Allocate(static_cast<uint64_t>(Width()), static_cast<uint64_t>(Height()));
    if (fbo) {
        framebuffer.AttachTexture(texture);
        return;
    }
    // Without framebuffer objects the device's pbuffer of the data-type class
    // is drawn into and copied into the texture.
    const int c = GL::PixelClass(format.type);
    device.pbuffers[c].EnsureSize(static_cast<uint64_t>(Width()), static_cast<uint64_t>(Height()), c,
                                  device.OwnContext(), 0, device.Major(), device.Minor(), device.gpuIndex);
}

void GLBuffer::BindTarget(GLDevice& device)
{
    if (texture.exists && texture.swizzled) {
        const int identity[4] = {0, 1, 2, 3};
        texture.SetSwizzle(identity);
        texture.swizzled = false;
    }
    if (kind == kKindSurface) {
        surface.MakeCurrent();
    } else {
        const int c = GL::PixelClass(format.type);
        if (device.pbuffers[c].record.HasContext())
            device.pbuffers[c].record.MakeCurrent();
    }
    // A plain texture drawn into gets a framebuffer object of its own, so
    // that the draw lands in it rather than in the context's drawable.
    if (kind == kKindImage && !framebuffer.exists && texture.exists && GL::HasFramebufferObjects())
        framebuffer.AttachTexture(texture);
    framebuffer.Bind();
    if (kind == kKindSurface)
        return;
    glViewport(0, 0, Width(), Height());
    GL::CheckError();
    if (clearOnFirstBind) {
        glClearColor(0, 0, 0, 0);
        glClearDepth(0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        GL::CheckError();
        clearOnFirstBind = 0;
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    GL::CheckError();
}

void GLBuffer::UnbindTarget(GLDevice& device)
{
    if (framebuffer.exists) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::ClearErrors();
    }
    if (kind == kKindSurface || !device.selected.IsCurrent())
        device.Activate();
}

void GLBuffer::ReleaseStorage()
{
    if (mesh.exists) {
        if (mesh.vertices)
            glDeleteBuffers(1, &mesh.vertices);
        if (mesh.indices)
            glDeleteBuffers(1, &mesh.indices);
        mesh.vertices = mesh.indices = 0;
        mesh.exists = false;
    }
    pbuffer.Release();
    if (bufferObject.exists && bufferObject.owned)
        glDeleteBuffers(1, &bufferObject.name);
    bufferObject.name = 0;
    bufferObject.exists = bufferObject.owned = false;
    if (renderbuffer.exists && renderbuffer.owned)
        glDeleteRenderbuffers(1, &renderbuffer.name);
    renderbuffer.name = 0;
    renderbuffer.exists = renderbuffer.owned = false;
    framebuffer.Release();
    texture.Release();
    GL::ClearErrors();
}

namespace {

GLDevice& Dev(void* device)
{
    auto* d = static_cast<GLDevice*>(device);
    d->Activate();
    return *d;
}

// Deletes a half-built buffer when an exception passes.
struct Building {
    GLBuffer* buffer;
    GLDevice* device = nullptr;
    ~Building()
    {
        if (buffer) {
            if (device)
                device->Forget(buffer);
            buffer->ReleaseStorage();
            delete buffer;
        }
    }
    GLBuffer* Done()
    {
        GLBuffer* b = buffer;
        buffer = nullptr;
        return b;
    }
};

} // namespace

Buffer* Driver_GL_CreateTempBuffer(Host*, void* device, const Rect* rect, const PixelFormat* format, int32_t usage)
{
    GLDevice& d = Dev(device);
    PixelFormat f = *format;
    if (f.channels > 1 && !GLFormats::IsNativeOrder(f))
        f.order = PixelFormat::kOrderRGBA;
    f.white = 0;
    // The cache holds buffers in their device format.
    f = GLFormats::DeviceFormat(f);
    if (Buffer* cached = d.cache.Take(*rect, f, kKindImage))
        return cached;
    Building b{new GLBuffer(*rect, f)};
    if (usage != 0)
        b.buffer->AllocateTarget(d);
    else
        b.buffer->AllocateTexture(d);
    b.buffer->usage = usage;
    d.Register(b.buffer);
    return b.Done();
}

Buffer* Driver_GL_WrapHostMemory(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* data,
                                 int32_t rowStride)
{
    static_cast<GLDevice*>(device)->Activate();
    auto* b = new GLBuffer(*rect, *format);
    b->format = *format;  // host pixels keep the caller's format
    int64_t stride = rowStride;
    uint8_t* p = static_cast<uint8_t*>(data);
    if (p && stride < 0) {
        const int64_t h = rect->y1 > rect->y0 ? int64_t(rect->y1) - rect->y0 : 0;
        if (h > 0)
            p += stride * (h - 1);
        stride = -stride;
        b->format.flags ^= PixelFormat::kVertical;
    }
    HostImage::Wrap(host, device, b, p, stride);
    static_cast<GLDevice*>(device)->Register(b);
    return b;
}

Buffer* Driver_GL_CreateBuffer(Host*, void* device, const Rect* rect, const PixelFormat* format, void* source,
                               int32_t type, int32_t usage)
{
    GLDevice& d = Dev(device);
    Building b{new GLBuffer(*rect, *format), &d};
    GLBuffer& g = *b.buffer;
    d.Register(b.buffer);
    g.usage = usage;
    g.storageType = type;
    const auto* words = static_cast<const uint64_t*>(source);
    switch (type) {
    case kStorageGLSurface:
    case kStorageGLSurface7:
    case kStorageGLSurface8:
        if (type == kStorageGLSurface8 && source)
            return nullptr;
        g.kind = kKindSurface;
        g.surface = source ? *static_cast<const GL::ContextRecord*>(source) : GL::ContextRecord::Current();
        return b.Done();
    case kStorageGLTexture:
        g.usage = kUsageRead;
        if (words && words[0] != 0) {
            g.kind = kKindImage;
            const GLFormat f = FormatOf(g.format);
            g.texture.Set(words[1] ? static_cast<GLenum>(words[1]) : GL_TEXTURE_RECTANGLE, f.format, f.type,
                          InternalFormat(f.type, f.format), 0);
            g.texture.name = static_cast<GLuint>(words[0]);
            g.texture.exists = true;
            g.texture.owned = false;
            g.texture.width = static_cast<uint64_t>(g.Width());
            g.texture.height = static_cast<uint64_t>(g.Height());
            // The caller's texture holds pixels already.
            g.clearOnFirstBind = 0;
        } else {
            g.AllocateTexture(d);
        }
        return b.Done();
    case kStorageGLBufferObject: {
        if (!GL::HasBufferObjects())
            return nullptr;
        g.kind = kKindLinear;
        g.usage = kUsageReadWrite;
        if (words && words[0] != 0) {
            g.bufferObject.name = static_cast<GLuint>(words[0]);
            g.bufferObject.exists = true;
            g.bufferObject.owned = false;
            g.rowStride = FormatPixelBytes(g.format) * g.Width();
            return b.Done();
        }
        glGenBuffers(1, &g.bufferObject.name);
        GL::CheckError();
        g.bufferObject.exists = true;
        g.bufferObject.owned = true;
        const int64_t a = d.rowAlignment > 0 ? d.rowAlignment : 1;
        const int64_t w = (int64_t(g.Width()) + a - 1) / a * a;
        const int64_t h = (int64_t(g.Height()) + a - 1) / a * a;
        g.rowStride = FormatPixelBytes(g.format) * w;
        glBindBuffer(GL_ARRAY_BUFFER, g.bufferObject.name);
        GL::CheckError();
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(h * g.rowStride), nullptr, d.bufferUsage);
        const GLenum e = glGetError();
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        if (e != GL_NO_ERROR)
            throw VQ::Exception("GL error", GL::ErrorText(e));
        return b.Done();
    }
    case kStorageGLRenderbuffer: {
        if (!GL::HasFramebufferObjects())
            return nullptr;
        const GLFormat f = FormatOf(g.format);
        g.texture.Set(GL_TEXTURE_RECTANGLE, f.format, f.type, InternalFormat(f.type, GL_RGBA), 0);
        g.kind = kKindImage;
        g.usage = kUsageReadWrite;
        if (words && words[0] != 0) {
            g.renderbuffer.name = static_cast<GLuint>(words[0]);
            g.renderbuffer.exists = true;
            g.renderbuffer.owned = false;
            g.clearOnFirstBind = 0;
            return b.Done();
        }
        glGenRenderbuffers(1, &g.renderbuffer.name);
        GL::CheckError();
        g.renderbuffer.exists = true;
        g.renderbuffer.owned = true;
        glBindRenderbuffer(GL_RENDERBUFFER, g.renderbuffer.name);
        glRenderbufferStorage(GL_RENDERBUFFER, InternalFormat(f.type, f.format), g.Width(), g.Height());
        const GLenum e = glGetError();
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        if (e != GL_NO_ERROR)
            throw VQ::Exception("GL error", GL::ErrorText(e));
        g.framebuffer.AttachRenderbuffer(g.renderbuffer.name);
        return b.Done();
    }
    default:
        return nullptr;
    }
}

Buffer* Driver_GL_CreateMeshBuffer(Host*, void* device, const Rect*, const PixelFormat*)
{
    Dev(device);
    // Meshes are drawn as quad strips from client arrays, which a core
    // context does not have.
    throw VQ::Exception("Driver_GL_CreateMeshBuffer", "not supported");
}

void Driver_GL_FreeBuffer(Host* host, void* device, Buffer* buffer)
{
    if (!buffer)
        return;
    GLDevice& d = Dev(device);
    // A kind-0 prefix the caller built is the host-memory driver's; records
    // of this back end are deleted as what they are.
    if (!d.IsOwnBuffer(buffer)) {
        Driver_CPU_FreeBuffer(host, device, buffer);
        return;
    }
    auto* g = static_cast<GLBuffer*>(buffer);
    if (buffer->kind != kKindHost)
        g->UnbindTarget(d);
    if (buffer->kind == kKindImage && buffer->usage == kUsageReadWrite && g->texture.exists) {
        if (!d.cache.AddPending(host, device, buffer))
            return;
    }
    if (buffer->hostBlock)
        host->FreeMemory(buffer->hostBlock);
    buffer->hostBlock = nullptr;
    d.ForgetFramebufferContent(g);
    d.Forget(buffer);
    g->ReleaseStorage();
    delete g;
    GL::Finish();
}

void Driver_GL_BeginAccess(Host*, void* device, Buffer* buffer)
{
    if (buffer && buffer->kind != kKindHost)
        static_cast<GLBuffer*>(buffer)->BindTarget(Dev(device));
}

void Driver_GL_EndAccess(Host*, void* device, Buffer* buffer)
{
    if (buffer && buffer->kind != kKindHost)
        static_cast<GLBuffer*>(buffer)->UnbindTarget(Dev(device));
}

void Driver_GL_ClearBuffer(Host*, void* device, const Rect*, Buffer* buffer)
{
    if (!buffer || buffer->kind == kKindHost)
        return;
    GLDevice& d = Dev(device);
    auto* g = static_cast<GLBuffer*>(buffer);
    g->BindTarget(d);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    const GLenum e = glGetError();
    g->UnbindTarget(d);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
}

int32_t Driver_GL_GetBufferInfo(Host*, void* device, Buffer* buffer, int32_t key, void* out)
{
    Dev(device);
    auto* g = static_cast<GLBuffer*>(buffer);
    auto* words = static_cast<uint64_t*>(out);
    switch (key) {
    case kBufferDestinationRect:
        // Four doubles: out holds 32 bytes.
        std::memcpy(out, g->destination, sizeof g->destination);
        return 1;
    case kBufferTexture:
        if (g->kind == kKindImage && g->texture.exists) {
            words[0] = g->texture.name;
            words[1] = g->texture.target;
            return 1;
        }
        return 0;
    case kBufferGLBufferObject:
        if (g->kind == kKindLinear && g->bufferObject.exists) {
            words[0] = g->bufferObject.name;
            words[1] = 0;
            return 1;
        }
        return 0;
    case kBufferRenderbuffer:
        if (g->kind == kKindImage && g->renderbuffer.exists) {
            words[0] = g->renderbuffer.name;
            words[1] = GL_RENDERBUFFER;
            return 1;
        }
        return 0;
    default:
        return -1;
    }
}

void Driver_GL_BufferControl(Host*, void* device, Buffer* buffer, int32_t code, int32_t, void* pointer)
{
    Dev(device);
    if (code == kBufferControlDestinationRect && buffer && pointer)
        std::memcpy(static_cast<GLBuffer*>(buffer)->destination, pointer, sizeof(double) * 4);
}

} // namespace VQ::GPGPU
