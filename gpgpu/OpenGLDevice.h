// The OpenGL back end's device: the contexts it works in (a pbuffer context
// of its own, a hidden window, or a context adopted from the caller), the
// caller's context saved for the length of a use, the texts and limits read
// from the context, the temporary-buffer cache, the pixel staging buffer and
// the built-in programs of the current use.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "gpgpu/BufferCache.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenGLApi.h"
#include "gpgpu/OpenGLContext.h"

namespace VQ::GL {
class Program;

// The pixel-size class of a data type: 0 8-bit, 1 16-bit integer, 2 half,
// 3 float.
int PixelClass(int32_t type);
} // namespace VQ::GL

namespace VQ::GPGPU {

class GLBuffer;

// The staging buffer that uploads and readbacks pass through once Control
// 1001 has made it.
struct GLPixelStaging {
    GLuint name = 0;
    bool enabled = false;
    uint64_t capacity = 0;

    void Create(uint64_t bytes);
    // The pointer the GL upload call takes: offset 0 into the staging
    // buffer, filled with rows of rowBytes from source at stride; the source
    // itself when staging is off.
    const void* BeginUpload(const uint8_t* source, int64_t rows, int64_t rowBytes, int64_t stride);
    void EndUpload();
    // The pointer the GL read call writes to: offset 0 into the staging
    // buffer, grown to hold bytes; the destination itself when off.
    void* BeginDownload(uint8_t* destination, uint64_t bytes);
    // Copies rows of rowBytes at stride from the staging buffer to the
    // destination, row by row, so that the bytes between rows (pixels
    // outside the read region, row padding) stay as they were.
    void EndDownload(uint8_t* destination, int64_t rows, int64_t rowBytes, int64_t stride);
    void Release();
};

class GLDevice {
public:
    // Throws VQ::Exception on failure, leaving the caller's context current.
    GLDevice(void* share, int32_t shareType, const char* options);
    ~GLDevice();
    GLDevice(const GLDevice&) = delete;
    GLDevice& operator=(const GLDevice&) = delete;

    void BeginUse();
    void Activate();
    GL::ContextRecord OwnContext() const;

    void NoteFramebufferContent(GLBuffer* buffer, const IP::Rect& rect);
    bool FramebufferHolds(const GLBuffer* buffer, const IP::Rect& rect) const;
    void ForgetFramebufferContent(const GLBuffer* buffer);

    // A named built-in program of this use: null when absent; throws
    // "Previous OpenGL build failure: <name>" when its build failed.
    GL::Program* FindProgram(const std::string& name);
    struct BuiltinEntry {
        const DriverOps* ops = nullptr;
        Host* host = nullptr;
        void* program = nullptr;
    };
    BuiltinEntry& AddProgram(const std::string& name);
    bool HasBuiltinEntry(const std::string& name) const { return builtins_.count(name) != 0; }
    void FreeCachedPrograms();

    // The records this back end made and has not freed.
    void Register(const Buffer* b) { buffers_.insert(b); }
    void Forget(const Buffer* b) { buffers_.erase(b); }
    bool IsOwnBuffer(const Buffer* b) const { return buffers_.count(b) != 0; }

    int Major() const { return major_; }
    int Minor() const { return minor_; }

    GL::PbufferContext pbuffers[4];
    GL::HiddenWindow window;
    GLPixelStaging staging;
    BufferCache cache;
    std::string vendor, renderer, extensions, version;
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    int32_t rowAlignment = 1;
    int32_t vendorClass = 0;
    float lastGpuTime = 0.0f;
    bool timing = false;
    GLenum bufferUsage = GL_STREAM_COPY;
    GL::ContextRecord saved;
    GL::ContextRecord selected;
    GL::ContextRecord shared;
    int gpuIndex = 0;

private:
    void Construct(void* share, int32_t shareType);
    void ReleaseAll();

    std::map<std::string, BuiltinEntry> builtins_;
    std::unordered_set<const Buffer*> buffers_;
    struct {
        GLBuffer* buffer = nullptr;
        IP::Rect rect{0, 0, 0, 0};
    } framebuffer_;
    int major_ = 0, minor_ = 0;
    bool versionGiven_ = false;
};

// The first requirement the current context lacks, or null.
const char* MissingExtension();

} // namespace VQ::GPGPU
