// The CUDA back end's buffer record: the shared prefix, then the pitched
// device memory it owns or was given, and what ties it to an OpenGL object.
// Kernels always see linear device memory; an OpenGL texture is reached
// through the CUDA array it maps to.
#pragma once
#include <cstdint>
#include <memory>

#include "gpgpu/CudaApi.h"
#include "gpgpu/CudaHandles.h"
#include "gpgpu/DriverOps.h"

namespace VQ::GPGPU {

class CUDADevice;

// {pointer, pitch}: the caller's record of storage types 3 and 5, and what
// an allocation hook fills.
struct CudaSourceRecord {
    uint64_t pointer = 0;
    int64_t pitch = 0;
};

class CUDABuffer : public Buffer {
public:
    std::shared_ptr<CU::AutoCUPtr> deviceMemory;
    std::shared_ptr<CU::AutoCUArrayPtr> mappedArray;
    CU::CUdeviceptr devicePointer = 0;
    CU::CUgraphicsResource glResource = nullptr;
    CudaSourceRecord sourceRecord;
    void* userHandle = nullptr;
    uint64_t deviceBytes = 0;
    // 0 a temporary buffer, else the CreateBuffer type (10 for memory from
    // the OpenGL-buffer hook).
    int32_t storage = 0;
    bool mapped = false;

    // Gives the buffer device memory of its own (kind 2).
    static void AllocateStorage(Host* host, CUDADevice& device, CUDABuffer* buffer, int32_t usage);
    // Takes the caller's storage of a CreateBuffer type; false for a type
    // this back end does not offer.
    static bool AttachStorage(Host* host, CUDADevice& device, CUDABuffer* buffer, const void* source, int32_t type,
                              int32_t usage);
    void Map(CUDADevice& device);
    void Unmap(CUDADevice& device);
};

// The device's form of a format: orders other than RGBA, ARGB and BGRA become
// RGBA (one channel keeps any), and the white value 0 unless the device holds
// the layer at its own white.
IP::PixelFormat DeviceFormat(const IP::PixelFormat& format, bool nativeFormat);
// Whether the device holds a layer's samples as they are, its white kept in
// the record (the kernels' units then come from the record's scale): with
// native formats, and always for signed 16-bit layers, whose values reach
// twice white on either side; scaled to the type's full range they would be
// cut at white.
bool HeldAtOwnWhite(const IP::PixelFormat& format, bool nativeFormat);
// Whether the device holds pixels in that order.
bool OrderHeldOnDevice(const IP::PixelFormat& format);
// Channel count times element size (0 for an unknown data type).
uint64_t BufferPixelBytes(const Buffer* buffer);

// A new record the device owns (so that FreeBuffer can tell it from a
// caller's kind-0 prefix).
CUDABuffer* NewCudaRecord(CUDADevice& device, const IP::Rect& rect, const IP::PixelFormat& format);

} // namespace VQ::GPGPU
