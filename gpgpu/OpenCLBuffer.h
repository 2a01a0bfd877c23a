// The OpenCL back end's buffer record: the shared buffer prefix, then the
// device storage (an image or a buffer object), the events that order the
// commands touching it, and where its storage came from.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLApi.h"

namespace VQ::OpenCL {

using GPGPU::CL;

// One retained event, or none.
class Event {
public:
    Event() = default;
    ~Event() { Reset(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    cl_event Get() const { return e_; }
    // Takes over a reference the caller holds.
    void Adopt(cl_event e)
    {
        Reset();
        e_ = e;
    }
    void Reset()
    {
        if (e_)
            CL().clReleaseEvent(e_);
        e_ = nullptr;
    }

private:
    cl_event e_ = nullptr;
};

// Retained events without duplicates.
class Events {
public:
    Events() = default;
    ~Events() { Clear(); }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    void Add(cl_event e)
    {
        if (!e)
            return;
        for (cl_event x : list_)
            if (x == e)
                return;
        CL().clRetainEvent(e);
        list_.push_back(e);
    }
    void Clear()
    {
        for (cl_event e : list_)
            CL().clReleaseEvent(e);
        list_.clear();
    }
    const std::vector<cl_event>& List() const { return list_; }
    bool Empty() const { return list_.empty(); }

private:
    std::vector<cl_event> list_;
};

} // namespace VQ::OpenCL

namespace VQ::GPGPU {

class OpenCLDevice;

// {handle, value}: a cl_mem (or an OpenGL object name) and a row pitch (or a
// texture target).
struct OpenCLSourceRecord {
    void* handle = nullptr;
    int32_t value = 0;
};

class OpenCLBuffer : public Buffer {
public:
    OpenCLBuffer();
    OpenCLBuffer(const OpenCLBuffer& other);  // retains the storage, shares the events
    OpenCLBuffer& operator=(const OpenCLBuffer&) = delete;
    ~OpenCLBuffer();

    void Acquire(OpenCLDevice& device);
    void Release(OpenCLDevice& device);
    void Fence(OpenCLDevice& device);
    void ResetStorage();
    // An event the next command of this buffer must wait for: the last write.
    void AddWriteWait(std::vector<cl_event>& waits) const;
    // The last write and every read since.
    void AddAllWaits(std::vector<cl_event>& waits) const;
    // A command that wrote this buffer: its event becomes the last write.
    void SetWrite(cl_event e);

    std::shared_ptr<VQ::OpenCL::Event> writeEvent = std::make_shared<VQ::OpenCL::Event>();
    std::shared_ptr<VQ::OpenCL::Events> readEvents = std::make_shared<VQ::OpenCL::Events>();
    cl_mem memory = nullptr;
    cl_mem backingBuffer = nullptr;
    OpenCLSourceRecord sourceRecord;
    void* userHandle = nullptr;
    uint64_t deviceBytes = 0;
    uint64_t reserved = 0;
    int32_t storage = 0;
    bool acquired = false;
    bool driverAllocated = false;
    bool fenceBeforeUse = false;
    // An image over host pixels in place (CL_MEM_USE_HOST_PTR): never handed
    // to the temporary-buffer cache, whose buffers are written later.
    bool hostPointer = false;
};

// Whether this driver made the record (any kind); a host record of another
// driver's making is not an OpenCLBuffer.
bool IsOpenCLRecord(const Buffer* b);

// Adds e to waits once.
void AddWait(std::vector<cl_event>& waits, cl_event e);

// Memory flags of a usage value.
cl_mem_flags UsageFlags(int32_t usage);
// Whether a buffer's pixels are an OpenGL object.
inline bool IsGLStorage(int32_t storage) { return storage >= 9 && storage <= 11; }

// Signed 16-bit layers of white 0x4000 range over -2 to almost +2 x white
// (sharpened images, differences, signed maps), which the type's normalised
// form would clip at +-white. Without the native format an image holds them
// as floats with white at 1.0, and its record keeps the white value to say
// so; buffer objects hold them in the type's full range.
bool HeldAsFloat(const OpenCLDevice& device, const VQ::IP::PixelFormat& format);
// The layout a format is held in on the device: float for the formats held
// so, the format itself otherwise.
VQ::IP::PixelFormat HeldLayout(const OpenCLDevice& device, const VQ::IP::PixelFormat& format);
bool IsImageFormatSupported(OpenCLDevice& device, const VQ::IP::PixelFormat& format, cl_mem_flags flags, bool shortcut);
cl_image_format ImageFormatFor(OpenCLDevice& device, const VQ::IP::PixelFormat& format, cl_mem_flags flags);
// The device-side form of a format for buffer objects: RGBA when the device
// cannot hold its order, full-range integers unless the native format is on.
void AdjustDeviceFormat(OpenCLDevice& device, VQ::IP::PixelFormat& format, cl_mem_flags flags);
int64_t RowPitch(OpenCLDevice& device, const VQ::IP::PixelFormat& f, int64_t width);
bool MakeRoom(Host* host, OpenCLDevice& device, uint64_t bytes);
// Hands memory an allocation hook gave out (handle, with the record it
// filled) to the free hook of the record's kind.
void FreeThroughHook(Host* host, OpenCLDevice& device, uint32_t kind, OpenCLSourceRecord& rec, void* handle);
void AllocateTempStorage(Host* host, OpenCLDevice& device, OpenCLBuffer& buffer, int32_t usage);
bool AttachStorage(Host* host, OpenCLDevice& device, OpenCLBuffer& buffer, const void* source, int32_t type,
                   int32_t usage);
// An image over a buffer object; null (and image-from-buffer switched off
// for the device) when it cannot be made.
cl_mem ImageOverBuffer(OpenCLDevice& device, cl_mem buffer, const VQ::IP::PixelFormat& format, int64_t width,
                       int64_t height, int64_t pitch, cl_mem_flags flags);
bool ImagesFromBuffersPossible(OpenCLDevice& device);
// A new image of a rect and format, through the allocation retry loop.
cl_mem CreateImage(Host* host, OpenCLDevice& device, const cl_image_format& f, int64_t width, int64_t height,
                   cl_mem_flags flags, void* hostPtr, int64_t pitch);
// Waits until the buffer's commands are done; failures raise when raise is
// set, else become the deferred error.
void WaitForBuffer(OpenCLDevice& device, OpenCLBuffer& buffer, bool raise);

} // namespace VQ::GPGPU
