// The CUDA back end's operations, slot by slot of the compute-driver table,
// the table itself, and the copies and conversions its slots share.
#pragma once
#include <cstdint>

#include "gpgpu/DriverOps.h"
#include "base/KernelParam.h"

namespace VQ::GPGPU {

using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

class CUDABuffer;
class CUDADevice;
class CUDAProgram;

// The CUDA instance of the compute-driver table.
const DriverOps& CudaDriver();

// A launch callback: replaces the default launcher of a program (program
// information key 0); every callback returns 0 and fails by throwing.
using LaunchCallback = int32_t (*)(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                                   Buffer* const* inputs, uint64_t count, const KernelParam* parameters);

void* Driver_CU_CreateDevice(Host* host, const Rect* rect, const PixelFormat* format, void* share, int32_t shareType,
                             const char* options);
void Driver_CU_DestroyDevice(Host* host, void* device);
void Driver_CU_MakeCurrent(Host* host, void* device);
void Driver_CU_EndUse(Host* host, void* device);
void Driver_CU_ReleaseCaches(Host* host, void* device);
int32_t Driver_CU_GetInfo(Host* host, void* device, int32_t key, void* inout);
void Driver_CU_Control(Host* host, void* device, int32_t code, int32_t value, void* pointer);
void* Driver_CU_SaveContext(Host* host);
void Driver_CU_RestoreContext(Host* host, void* context);
void Driver_CU_ReleaseThreadContexts(Host* host);
Buffer* Driver_CU_CreateTempBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format,
                                   int32_t usage);
Buffer* Driver_CU_WrapHostMemory(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* data,
                                 int32_t rowStride);
Buffer* Driver_CU_CreateBuffer(Host* host, void* device, const Rect* rect, const PixelFormat* format, void* source,
                               int32_t type, int32_t usage);
void Driver_CU_FreeBuffer(Host* host, void* device, Buffer* buffer);
void Driver_CU_BeginAccess(Host* host, void* device, Buffer* buffer);
void Driver_CU_SetStorage(Host* host, void* device, Buffer* buffer, int32_t mode);
void Driver_CU_CopyBuffer(Host* host, void* device, const Rect* sourceRect, const Rect* destRect, Buffer* source,
                          Buffer* dest);
void Driver_CU_ClearBuffer(Host* host, void* device, const Rect* rect, Buffer* buffer);
int32_t Driver_CU_GetBufferInfo(Host* host, void* device, Buffer* buffer, int32_t key, void* out);
void Driver_CU_BufferControl(Host* host, void* device, Buffer* buffer, int32_t code, int32_t value, void* pointer);
void* Driver_CU_BuildProgram(Host* host, void* device, const void* data, uint64_t length, const char* options,
                             const KernelParam* parameters);
void* Driver_CU_BuildProgramText(Host* host, void* device, const char* text, const char* second, const char* options,
                                 const KernelParam* parameters);
void Driver_CU_FreeProgram(Host* host, void* device, void* program);
int32_t Driver_CU_GetProgramInfo(Host* host, void* device, void* program, int32_t key, void* out);
void Driver_CU_SetProgramInfo(Host* host, void* device, void* program, int32_t key, int32_t value, void* pointer);
int32_t Driver_CU_RunProgram(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                             Buffer* const* inputs, uint64_t count, const KernelParam* parameters);

// Checks and prepares a launch's buffers (inputs uploaded, empty inputs
// given stand-by memory).
void Driver_CU_CheckRunArgs(Host* host, CUDADevice& device, Buffer* output, Buffer* const* inputs, uint64_t count);
// The launcher of programs without a callback.
int32_t Driver_CU_DefaultLaunch(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                                Buffer* const* inputs, uint64_t count, const KernelParam* parameters);

// The two legs between host memory and the device.
void Driver_CU_CopyFromMemory(Host* host, CUDADevice& device, const Rect& sourceRect, const Rect& destRect,
                              Buffer* source, CUDABuffer* dest);
void Driver_CU_CopyToMemory(Host* host, CUDADevice& device, const Rect& sourceRect, const Rect& destRect,
                            CUDABuffer* source, Buffer* dest);
// Reorders channels, scales and converts half <-> float on the device.
void Driver_CU_SwizzleScale(Host* host, CUDADevice& device, const Rect& rect, CUDABuffer* source, CUDABuffer* dest,
                            float scale, const int32_t swizzle[4]);
// The launch callback of the converting kernels.
int32_t Driver_CU_ConversionLaunch(Host* host, void* device, void* program, const Rect* region, Buffer* output,
                                   Buffer* const* inputs, uint64_t count, const KernelParam* parameters);

} // namespace VQ::GPGPU
