// The OpenGL back end's buffer record and the GL objects behind each storage
// kind (host memory, vertex mesh, rectangle texture, a context's surface,
// buffer object), the pixel-format maps, and the texture and framebuffer
// operations every transfer uses.
#pragma once
#include <cstdint>

#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenGLApi.h"
#include "gpgpu/OpenGLContext.h"

namespace VQ::GPGPU {

class GLDevice;
struct GLPixelStaging;

constexpr int32_t kKindMesh = 1;

// GL format and type of a pixel format.
struct GLFormat {
    GLenum format;
    GLenum type;
};

struct GLTexture {
    GLenum target = GL_TEXTURE_2D;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    GLenum internalFormat = GL_RGBA8;
    uint8_t mipmaps = 0;
    bool owned = false;
    GLuint name = 0;
    uint64_t width = 0, height = 0;
    bool exists = false;
    bool swizzled = false;

    void Set(GLenum target, GLenum format, GLenum type, GLenum internalFormat, uint8_t mipmaps);
    void Allocate(uint64_t width, uint64_t height);
    void Release();
    void SetSwizzle(const int indices[4]);
    // Fills width x height texels at (x, y); a texture made here is made
    // x + width by y + height.
    void Upload(GLPixelStaging& staging, const uint8_t* pixels, int32_t x, int32_t y, uint64_t width,
                uint64_t height, int64_t stride, GLenum format, GLenum type, int64_t pixelBytes);
    void Download(GLPixelStaging& staging, uint8_t* pixels, int64_t stride, GLenum format, GLenum type,
                  int64_t pixelBytes);
    void CopyFromFramebuffer(int32_t xOffset, int32_t yOffset, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
};

struct GLFramebuffer {
    GLuint name = 0;
    bool exists = false;

    void AttachTexture(GLTexture& texture);
    void AttachRenderbuffer(GLuint renderbuffer);
    void Bind();
    void Release();
};

class GLBuffer : public Buffer {
public:
    GLBuffer(const IP::Rect& rect, const IP::PixelFormat& format);

    uint8_t meshHalf = 0;
    GLTexture texture;
    GLFramebuffer framebuffer;
    struct {
        bool owned = false;
        GLuint name = 0;
        bool exists = false;
    } renderbuffer, bufferObject;
    GL::PbufferContext pbuffer;
    GL::ContextRecord surface;
    struct {
        GLuint vertices = 0, indices = 0;
        bool exists = false;
        uint64_t columns = 0, rows = 0;
    } mesh;
    double destination[4] = {0, 0, 0, 0};
    int32_t clearOnFirstBind = 1;
    int32_t storageType = -1;

    int32_t Width() const { return rect.x1 - rect.x0; }
    int32_t Height() const { return rect.y1 - rect.y0; }
    bool HasDestination() const { return destination[0] != destination[2] && destination[1] != destination[3]; }

    void AllocateTexture(GLDevice& device);
    void AllocateTarget(GLDevice& device);
    // Binds as the render target (BeginAccess) and undoes it (EndAccess).
    void BindTarget(GLDevice& device);
    void UnbindTarget(GLDevice& device);
    // Deletes the GL objects the buffer owns.
    void ReleaseStorage();
};

namespace GLFormats {
GLFormat FormatOf(const IP::PixelFormat& format);
bool IsNativeOrder(const IP::PixelFormat& format);
GLenum InternalFormat(GLenum type, GLenum format);
// The four channel indices of an order byte, from its high end.
void OrderIndices(uint8_t order, int indices[4]);
// The format a 16-bit integer format is stored as on the device: half float
// where the context has half-float pixels, else float, with white 0.
IP::PixelFormat DeviceFormat(const IP::PixelFormat& format);
// The storage of a conversion's temporary: float for every 16-bit type, so
// that no integer value is rounded on its way through.
IP::PixelFormat ConversionFormat(const IP::PixelFormat& format);
GLint AlignmentOf(int64_t stride);
// True when GL's row length and alignment (from the stride) step exactly
// from one row to the next; otherwise rows go through a packed copy.
bool RowsExpressible(int64_t stride, int64_t pixelBytes, GLenum type);
} // namespace GLFormats

// Views of a buffer as host pixels.
Buffer HostView(const Buffer& b);

} // namespace VQ::GPGPU
