// The pixel staging buffer: uploads and readbacks through one pixel buffer
// object once Control 1001 has made it.
#include <cstring>

#include "gpgpu/OpenGLDevice.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

void GLPixelStaging::Create(uint64_t bytes)
{
    if (!(GL::Ext("GL_ARB_pixel_buffer_object") || GLEW_VERSION_2_1))
        return;
    if (!name) {
        glGenBuffers(1, &name);
        GL::CheckError();
    }
    capacity = (bytes + 63) / 64 * 64;
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    GL::CheckError();
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_STREAM_DRAW);
    const GLenum e = glGetError();
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", GL::ErrorText(e));
    enabled = true;
}

const void* GLPixelStaging::BeginUpload(const uint8_t* source, int64_t rows, int64_t rowBytes, int64_t stride)
{
    if (!enabled)
        return source;
    const uint64_t bytes = rows <= 0 ? 0 : static_cast<uint64_t>((rows - 1) * stride + rowBytes);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    GL::CheckError();
    if (bytes == 0)
        return nullptr;
    // The storage is made again only to grow; otherwise the mapping drops
    // the old contents, so the driver need not wait for their last reader.
    if (bytes > capacity) {
        capacity = (bytes + 63) / 64 * 64;
        glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_STREAM_DRAW);
        GL::CheckError();
    }
    auto* mapped = static_cast<uint8_t*>(glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes),
                                                          GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR || !mapped) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        throw VQ::Exception("GL error", GL::ErrorText(e));
    }
    // Only the rows' own bytes are read: the last row of a caller's image
    // may end where its memory ends, before a whole stride.
    if (stride == rowBytes) {
        std::memcpy(mapped, source, static_cast<size_t>(bytes));
    } else {
        for (int64_t y = 0; y < rows; ++y)
            std::memcpy(mapped + y * stride, source + y * stride, static_cast<size_t>(rowBytes));
    }
    if (!glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER)) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        throw VQ::Exception("glUnmapBuffer", "GL_PIXEL_UNPACK_BUFFER_ARB");
    }
    GL::CheckError();
    return nullptr;
}

void GLPixelStaging::EndUpload()
{
    if (!enabled)
        return;
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    GL::ClearErrors();
}

void* GLPixelStaging::BeginDownload(uint8_t* destination, uint64_t bytes)
{
    if (!enabled)
        return destination;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, name);
    GL::CheckError();
    // The readback must fit: a staging buffer made smaller than the image is
    // grown rather than overrun.
    if (bytes > capacity) {
        capacity = (bytes + 63) / 64 * 64;
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_STREAM_DRAW);
        GL::CheckError();
    }
    return nullptr;
}

void GLPixelStaging::EndDownload(uint8_t* destination, int64_t rows, int64_t rowBytes, int64_t stride)
{
    if (!enabled)
        return;
    if (destination && rows > 0) {
        const uint64_t bytes = static_cast<uint64_t>((rows - 1) * stride + rowBytes);
        auto* mapped = static_cast<const uint8_t*>(
            glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT));
        const GLenum e = glGetError();
        if (e != GL_NO_ERROR || !mapped) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            throw VQ::Exception("GL error", GL::ErrorText(e));
        }
        if (stride == rowBytes) {
            std::memcpy(destination, mapped, static_cast<size_t>(rows * rowBytes));
        } else {
            for (int64_t y = 0; y < rows; ++y)
                std::memcpy(destination + y * stride, mapped + y * stride, static_cast<size_t>(rowBytes));
        }
        if (!glUnmapBuffer(GL_PIXEL_PACK_BUFFER)) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            throw VQ::Exception("glUnmapBuffer", "GL_PIXEL_PACK_BUFFER_ARB");
        }
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    GL::ClearErrors();
}

void GLPixelStaging::Release()
{
    if (name)
        glDeleteBuffers(1, &name);
    name = 0;
    enabled = false;
    capacity = 0;
}

} // namespace VQ::GPGPU
