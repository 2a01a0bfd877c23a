// The OpenGL back end's operations, slot by slot of the compute-driver table,
// the table itself, and the pieces the copies and launches share.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "base/KernelParam.h"

namespace VQ::GPGPU {

using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

class GLBuffer;
class GLDevice;

// The OpenGL instance of the compute-driver table.
const DriverOps& OpenGLDriver();

void* Driver_GL_CreateDevice(Host* host, const Rect* rect, const PixelFormat* format, void* share, int32_t shareType,
                             const char* options);
void Driver_GL_DestroyDevice(Host* host, void* device);
void Driver_GL_BeginUse(Host* host, void* device);
void Driver_GL_Activate(Host* host, void* device);
void Driver_GL_EndUse(Host* host, void* device);
void Driver_GL_ReleaseCaches(Host* host, void* device);
int32_t Driver_GL_GetInfo(Host* host, void* device, int32_t key, void* inout);
void Driver_GL_Control(Host* host, void* device, int32_t code, int32_t value, void* pointer);
void* Driver_GL_SaveContext(Host* host);
void Driver_GL_RestoreContext(Host* host, void* context);
void Driver_GL_ReleaseThreadContexts(Host* host);
Buffer* Driver_GL_CreateTempBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format,
                                   int32_t usage);
Buffer* Driver_GL_WrapHostMemory(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* data,
                                 int32_t rowStride);
Buffer* Driver_GL_CreateBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* source,
                               int32_t type, int32_t usage);
Buffer* Driver_GL_CreateMeshBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format);
void Driver_GL_FreeBuffer(Host* host, void* device, Buffer* buffer);
void Driver_GL_BeginAccess(Host* host, void* device, Buffer* buffer);
void Driver_GL_EndAccess(Host* host, void* device, Buffer* buffer);
void Driver_GL_SetStorage(Host* host, void* device, Buffer* buffer, int32_t mode);
void Driver_GL_CopyBuffer(Host* host, void* device, const Rect* sourceRect, const Rect* destRect, Buffer* source,
                          Buffer* dest);
void Driver_GL_ClearBuffer(Host* host, void* device, const Rect* rect, Buffer* buffer);
int32_t Driver_GL_GetBufferInfo(Host* host, void* device, Buffer* buffer, int32_t key, void* out);
void Driver_GL_BufferControl(Host* host, void* device, Buffer* buffer, int32_t code, int32_t value, void* pointer);
void* Driver_GL_BuildProgram(Host* host, void* device, const void* source, uint64_t length, const char* options,
                             const KernelParam* constants);
void* Driver_GL_BuildProgramText(Host* host, void* device, const char* text, const char* second, const char* options,
                                 const KernelParam* constants);
void Driver_GL_FreeProgram(Host* host, void* device, void* program);
int32_t Driver_GL_Launch(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                         Buffer* const* inputs, uint64_t count, const KernelParam* params);
int32_t Driver_GL_LaunchEx(Host* host, void* device, void* program, const Rect* region, Buffer* output, Buffer* mesh,
                           Buffer* const* inputs, uint64_t count, const KernelParam* params);
// Checks the inputs a launch uses and turns host and buffer-object inputs
// into textures. inUse (32 entries) marks the inputs the program samples.
void Driver_GL_RunProgram(Host* host, GLDevice& device, Buffer* output, Buffer* const* inputs, uint64_t count,
                          const uint32_t* inUse);

// The process's first vendor and renderer texts (for the driver-download
// hint of the context cache).
void FirstVendorTexts(const std::string& vendor, const std::string& renderer);
std::string FirstVendor();
std::string FirstRenderer();

} // namespace VQ::GPGPU

namespace VQ::GL {

// Draws the inputs into the output over region with the program, or with
// the built-in copy program when program is null.
int32_t DrawInputs(VQ::GPGPU::Host* host, VQ::GPGPU::GLDevice& device, void* program, const VQ::IP::Rect& region,
                   VQ::GPGPU::GLBuffer* output, VQ::GPGPU::GLBuffer* mesh, VQ::GPGPU::Buffer* const* inputs,
                   uint64_t count);
// Runs the swizzle program: output channel k = scale x source channel
// indices[k].
void RunSwizzle(VQ::GPGPU::Host* host, VQ::GPGPU::GLDevice& device, const VQ::IP::Rect& region,
                VQ::GPGPU::Buffer* source, VQ::GPGPU::Buffer* destination, float scale, const int indices[4]);
// Draws the quad with corners {x0, y0, x1, y1} through the program's
// attribute locations (position at 0, texture-coordinate set i at 1 + i).
void AttributeQuad(const float corners[4], const std::vector<std::array<float, 4>>& sets, const int* locations);
// The built-in programs' texts and names.
const char* CopyProgramText();
std::string SwizzleProgramText(float scale, const int indices[4]);
std::string SwizzleProgramName(float scale, const int indices[4]);

} // namespace VQ::GL
