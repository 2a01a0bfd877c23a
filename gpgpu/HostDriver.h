// The host-memory driver: a table whose buffers are rows of pixels in host
// memory (kind 0) and whose programs are tables of processor variants run on
// the host's threads. The device back ends call its FreeBuffer, SetStorage
// and CopyBuffer for kind-0 records, and HostImage for host pixels.
#pragma once
#include "gpgpu/DriverOps.h"

namespace VQ::GPGPU {

// One processor variant of a host program; a table of them ends with the
// entry whose mask is exactly kVariantEnd (its function is never called).
using VariantFunction = int64_t (*)(Host* host, void* device, Buffer* output, Buffer* const* inputs,
                                    uint64_t count, const IP::KernelParam* parameters, const IP::Rect* band,
                                    uint64_t extra);
struct ProgramVariant {
    VariantFunction function;
    uint32_t mask;
};
constexpr uint32_t kVariantEnd = 0x8000;

// Thrown when no variant of a host program fits the processor.
struct VQProcessorItemError {};

const DriverOps& HostDriver();

namespace HostImage {
// Bytes of one row of a host image: width x pixel bytes rounded up to 16,
// in 64 bits; std::bad_alloc when it does not fit a row stride.
int64_t RowStrideFor(const IP::Rect& rect, const IP::PixelFormat& format);
// Gives an existing record host pixels (kind 0, a new host block); returns
// the data pointer. std::bad_alloc when the size overflows or memory runs
// out.
uint8_t* Allocate(Host* host, Buffer* record);
// Points a record at the caller's memory (kind 0, no host block), keeping
// the stride as given.
void Wrap(Host* host, void* device, Buffer* record, void* data, int64_t rowStride);
} // namespace HostImage

void* Driver_CPU_CreateDevice(Host* host, const IP::Rect*, const IP::PixelFormat*, void*, int32_t, const char*);
void Driver_CPU_DestroyDevice(Host* host, void* device);
int32_t Driver_CPU_GetInfo(Host* host, void* device, int32_t key, void* inout);
Buffer* Driver_CPU_CreateTempBuffer(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                                    int32_t usage);
Buffer* Driver_CPU_WrapHostMemory(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                                  void* data, int32_t rowStride);
void Driver_CPU_FreeBuffer(Host* host, void* device, Buffer* buffer);
void Driver_CPU_SetStorage(Host* host, void* device, Buffer* buffer, int32_t mode);
// Copies the source rect of s into the destination rect of d, converting
// channel order and half <-> float. Nothing happens unless both records are
// kind 0 or when the rectangles are empty. Throws "Channel mismatch", "Data
// type mismatch", or "Driver_CPU_CopyBuffer" with the reason when the
// rectangles differ in size or leave a record, before anything is written.
void Driver_CPU_CopyBuffer(Host* host, void* device, const IP::Rect* sourceRect, const IP::Rect* destinationRect,
                           Buffer* s, Buffer* d);
void* Driver_CPU_BuildProgram(Host* host, void* device, const void* source, uint64_t length, const char* options,
                              const IP::KernelParam* constants);
// 0 done, 1 interrupted, 2 failed (no fitting variant, any other error), 3 out
// of memory; never throws. An empty region does nothing.
int32_t Driver_CPU_RunProgram(Host* host, void* device, void* program, const IP::Rect* region, Buffer* output,
                              Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters);

} // namespace VQ::GPGPU
