// The OpenCL back end's operations, slot by slot of the compute-driver table,
// and the table itself.
#pragma once
#include <cstdint>

#include "gpgpu/DriverOps.h"
#include "base/KernelParam.h"

namespace VQ::GPGPU {

using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

class OpenCLBuffer;
class OpenCLDevice;
class OpenCLProgram;


void* Driver_OpenCL_CreateDevice(Host* host, const Rect* rect, const PixelFormat* format, void* share, int32_t shareType,
                                 const char* options);
void Driver_OpenCL_DestroyDevice(Host* host, void* device);
void Driver_OpenCL_EndUse(Host* host, void* device);
void Driver_OpenCL_ReleaseCaches(Host* host, void* device);
int32_t Driver_OpenCL_GetInfo(Host* host, void* device, int32_t key, void* inout);
void Driver_OpenCL_Control(Host* host, void* device, int32_t code, int32_t value, void* pointer);
bool Driver_OpenCL_SupportsFormat(Host* host, void* device, const PixelFormat* format, int32_t usage);
Buffer* Driver_OpenCL_CreateTempBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format,
                                       int32_t usage);
Buffer* Driver_OpenCL_WrapHostMemory(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* data,
                                     int32_t rowStride);
Buffer* Driver_OpenCL_CreateBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* source,
                                   int32_t type, int32_t usage);
void Driver_OpenCL_FreeBuffer(Host* host, void* device, Buffer* buffer);
void Driver_OpenCL_BeginAccess(Host* host, void* device, Buffer* buffer);
void Driver_OpenCL_SetStorage(Host* host, void* device, Buffer* buffer, int32_t mode);
void Driver_OpenCL_CopyBuffer(Host* host, void* device, const Rect* sourceRect, const Rect* destRect, Buffer* source,
                              Buffer* dest);
void Driver_OpenCL_ClearBuffer(Host* host, void* device, const Rect* rect, Buffer* buffer);
int32_t Driver_OpenCL_GetBufferInfo(Host* host, void* device, Buffer* buffer, int32_t key, void* out);
void Driver_OpenCL_BufferControl(Host* host, void* device, Buffer* buffer, int32_t code, int32_t value, void* pointer);
void* Driver_OpenCL_BuildProgram(Host* host, void* device, const void* source, uint64_t length, const char* options,
                                 const KernelParam* constants);
void* Driver_OpenCL_BuildProgramText(Host* host, void* device, const char* text, const char* second,
                                     const char* options, const KernelParam* constants);
// The table's two build operations: the ones above, marked as a caller's own
// program (see Control 1100).
void* Driver_OpenCL_BuildCallerProgram(Host* host, void* device, const void* source, uint64_t length,
                                       const char* options, const IP::KernelParam* constants);
void* Driver_OpenCL_BuildCallerProgramText(Host* host, void* device, const char* text, const char* second,
                                           const char* options, const IP::KernelParam* constants);
void Driver_OpenCL_FreeProgram(Host* host, void* device, void* program);
int32_t Driver_OpenCL_GetProgramInfo(Host* host, void* device, void* program, int32_t key, void* out);
void Driver_OpenCL_SetProgramInfo(Host* host, void* device, void* program, int32_t key, int32_t value, void* pointer);
int32_t Driver_OpenCL_RunProgram(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                                 Buffer* const* inputs, uint64_t count, const KernelParam* params);

// The two legs of a copy between host memory and the device.
void Driver_OpenCL_CopyFromMemory(Host* host, OpenCLDevice& device, const Rect& sourceRect, const Rect& destRect,
                                  Buffer* source, OpenCLBuffer* dest);
void Driver_OpenCL_CopyToMemory(Host* host, OpenCLDevice& device, const Rect& sourceRect, const Rect& destRect,
                                OpenCLBuffer* source, Buffer* dest);
// Runs the device's conversion program from source to dest over region.
void ConvertBuffer(Host* host, OpenCLDevice& device, const Rect& region, OpenCLBuffer* source, OpenCLBuffer* dest,
                   float scale, const int map[4]);
// The per-format program of a program stored as source.
OpenCLProgram* InstantiateTemplate(Host* host, OpenCLDevice& device, OpenCLProgram& templ, const PixelFormat& format);

} // namespace VQ::GPGPU
