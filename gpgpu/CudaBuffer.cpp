// CUDA buffers: device memory allocated pitched, taken from a caller or an
// allocation hook, or registered from an OpenGL object; the temporary-buffer
// cache in front of them; and the slots that make, free, clear and describe
// them.
#include "gpgpu/CudaBuffer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLibrary.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/HostDriver.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

// Gives buffers their device memory and takes it away again. NewCudaRecord lists a new record in
// the device's ownRecords, AllocateStorage or AttachStorage then provides the memory, and the
// buffer cache counts its bytes. Buffers that wrap OpenGL objects get an address or array only
// when Map runs, and Unmap ends the registration for good. Driver_CU_FreeBuffer offers reusable
// buffers to the cache first and tears down the rest. The slots make the device's context current
// before they call the driver, and ownRecords tells CUDA records from plain host ones.
constexpr uint32_t kGLRenderbuffer = 0x8D41;
// Counted in pixels where OutsideRowStride uses it; the allocation hooks are handed the same
// number.
constexpr int64_t kRowAlignment = 32;

CUDADevice& Dev(void* device) { return *static_cast<CUDADevice*>(device); }

// Widened before the subtraction so that edges far apart cannot overflow 32 bits; an inverted or
// empty range gives 0, not a negative size.
int64_t Width(const Rect& r) { return r.x1 > r.x0 ? int64_t(r.x1) - r.x0 : 0; }
int64_t Height(const Rect& r) { return r.y1 > r.y0 ? int64_t(r.y1) - r.y0 : 0; }
bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// Rows of memory at an address from outside: the width rounded up to the
// back end's row alignment in pixels, the same words its answers give.
int32_t OutsideRowStride(int64_t width, const IP::PixelFormat& format)
{
    // A width of 100 rounds up to 128 pixels, which at 16 bytes a pixel gives a stride of 2048
    // bytes.
    return static_cast<int32_t>((width + kRowAlignment - 1) / kRowAlignment * kRowAlignment *
                                FormatPixelBytes(format));
}

// A usage other than plain read or plain write gets no promise, so the earlier contents survive
// the mapping.
uint32_t RegisterFlags(int32_t usage)
{
    return usage == kUsageRead    ? CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY
           : usage == kUsageWrite ? CU_GRAPHICS_REGISTER_FLAGS_WRITE_DISCARD
                                  : CU_GRAPHICS_REGISTER_FLAGS_NONE;
}

// OpenGL is waited for before a mapping when the program has it loaded; the
// back end does not link OpenGL itself.
void FinishOpenGL()
{
    using Fn = void (*)();
    // Looked up once, on the first call, and remembered even when the program has no such
    // function.
    static const Fn fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "glFinish"));
    if (fn)
        fn();
}

// The element size cuMemAllocPitch accepts for a pixel: 4, 8 or 16 bytes
// (a pixel of 6 or 12 bytes is allocated as if it had 8 or 16).
unsigned AllocationElementSize(const IP::PixelFormat& f)
{
    // A type without an element size falls back to 4, which the driver still accepts.
    const int64_t e = ElementBytes(f.type);
    if (e == 0)
        return 4;
    const int64_t bytes = int64_t(f.channels) * e;
    return bytes <= 4 ? 4 : bytes <= 8 ? 8 : 16;
}

} // namespace

// Brings a format to the form buffers are stored in. Applying it twice changes nothing, so
// Driver_CU_CreateTempBuffer can normalise before its cache lookup and AllocateStorage can do so
// again.
IP::PixelFormat DeviceFormat(const IP::PixelFormat& format, bool nativeFormat)
{
    IP::PixelFormat f = format;
    if (!OrderHeldOnDevice(f))
        f.order = IP::PixelFormat::kOrderRGBA;
    if (!HeldAtOwnWhite(f, nativeFormat))
        f.white = 0;
    return f;
}

// When this is false, DeviceFormat sets white to 0, so formats that differ only in white end up
// the same and can share cached buffers.
bool HeldAtOwnWhite(const IP::PixelFormat& format, bool nativeFormat)
{
    return nativeFormat || (format.type == IP::PixelFormat::kS16 && format.white > 0);
}

// With a single channel there is nothing to reorder, so its order value is left alone.
bool OrderHeldOnDevice(const IP::PixelFormat& f)
{
    return f.channels == 1 || f.order == IP::PixelFormat::kOrderRGBA || f.order == IP::PixelFormat::kOrderARGB ||
           f.order == IP::PixelFormat::kOrderBGRA;
}

uint64_t BufferPixelBytes(const Buffer* buffer)
{
    return buffer ? static_cast<uint64_t>(FormatPixelBytes(buffer->format)) : 0;
}

// The record starts as a host buffer without device memory. A caller that fails later has to take
// it out of ownRecords before deleting it, or the set keeps a dangling pointer.
CUDABuffer* NewCudaRecord(CUDADevice& device, const IP::Rect& rect, const IP::PixelFormat& format)
{
    auto* b = new CUDABuffer;
    b->rect = rect;
    b->format = format;
    b->rowStride = 0;
    b->kind = kKindHost;
    b->usage = kUsageReadWrite;
    device.ownRecords.insert(b);
    return b;
}

// Tries three sources in turn: the linear hook, the OpenGL buffer hook, then the driver's own
// pitched allocation. The first hook that is set decides, with no fallback to the next. Failure is
// thrown, and the caller disposes of the record.
void CUDABuffer::AllocateStorage(Host* host, CUDADevice& device, CUDABuffer* b, int32_t usage)
{
    b->kind = kKindImage;
    b->format = DeviceFormat(b->format, device.nativeFormat);
    b->usage = usage;
    // An empty rect gets a holder without memory and no driver call, so its devicePointer stays
    // unset.
    if (Empty(b->rect)) {
        b->deviceMemory = std::make_shared<AutoCUPtr>();
        return;
    }
    const float rate = device.DebugMemoryFailureRate;
    if (rate > 0.0f && std::rand() >= static_cast<int>((1.0f - rate) * 32767.0f))
        CudaCheck(CUDA_ERROR_OUT_OF_MEMORY);

    const int64_t width = Width(b->rect), height = Height(b->rect);
    // The hook's memory stays the hook's: userHandle and sourceRecord are kept so that
    // Driver_CU_FreeBuffer can hand them back. Whatever the hook throws is turned into bad_alloc.
    if (device.hooks.linear) {
        CudaSourceRecord record;
        try {
            b->userHandle = device.hooks.linear(host, &device, &b->rect, &b->format, usage, kRowAlignment, &record,
                                                device.hooks.user);
        } catch (...) {
            throw std::bad_alloc();
        }
        if (!record.pointer)
            throw std::bad_alloc();
        b->sourceRecord = record;
        b->rowStride = record.pitch;
        b->devicePointer = record.pointer;
        b->deviceBytes = static_cast<uint64_t>(height * record.pitch);
        return;
    }
    if (device.hooks.glBuffer) {
        CudaSourceRecord record;
        try {
            b->userHandle = device.hooks.glBuffer(host, &device, &b->rect, &b->format, usage, kRowAlignment, &record,
                                                  device.hooks.user);
        } catch (...) {
            throw std::bad_alloc();
        }
        b->sourceRecord = record;
        // The low 32 bits of the record's pointer are an OpenGL buffer name here, not an address,
        // and the rows are packed without padding. The device address is not known until Map.
        b->rowStride = width * FormatPixelBytes(b->format);
        b->kind = kKindLinear;
        CudaCheck(api.cuGraphicsGLRegisterBuffer(&b->glResource, static_cast<uint32_t>(record.pointer & 0xffffffffu),
                                                 RegisterFlags(usage)));
        b->storage = 10;
        device.interopBuffers.push_back(b);
        return;
    }
    b->deviceMemory = std::make_shared<AutoCUPtr>();
    const int64_t e = ElementBytes(b->format.type);
    // The bytes of pixels in a row, without padding: 100 pixels of four floats make 1600. The
    // driver picks the real pitch, which may be larger.
    const uint64_t rowBytes = static_cast<uint64_t>(width) * b->format.channels * static_cast<uint64_t>(e);
    CUresult r;
    // Out of memory is retried as long as ReclaimMemory reports that trying again is worthwhile;
    // success or another error leaves the loop.
    while (true) {
        CUdeviceptr p = 0;
        size_t pitch = 0;
        r = api.cuMemAllocPitch_v2(&p, &pitch, rowBytes, static_cast<size_t>(height), AllocationElementSize(b->format));
        if (r == CUDA_SUCCESS) {
            // The shared holder takes ownership at once, which lets views made through
            // kStorageShared hold the same block.
            b->deviceMemory->Reset(p);
            b->rowStride = static_cast<int64_t>(pitch);
        }
        if (r != CUDA_ERROR_OUT_OF_MEMORY || !device.ReclaimMemory(host, rowBytes * static_cast<uint64_t>(height)))
            break;
    }
    CudaCheck(r);
    b->devicePointer = b->deviceMemory->Get();
    b->deviceBytes = static_cast<uint64_t>(height) * static_cast<uint64_t>(b->rowStride);
}

// Answers false, with nothing registered, for an unknown type or for a missing source where one is
// required. Driver failures are thrown instead.
bool CUDABuffer::AttachStorage(Host* host, CUDADevice& device, CUDABuffer* b, const void* source, int32_t type,
                               int32_t usage)
{
    b->usage = usage;
    const int64_t width = Width(b->rect), height = Height(b->rect);
    const auto* record = static_cast<const CudaSourceRecord*>(source);
    switch (type) {
    case kStorageImageOrLinear:
    case kStoragePitched:
    case kStorageImageOrPitched: {
        uint64_t pointer = 0;
        // For this type the source argument is itself the device address; the other two types
        // point to a record that holds the address and the pitch.
        if (type == kStorageImageOrLinear) {
            pointer = reinterpret_cast<uint64_t>(source);
            b->rowStride = OutsideRowStride(width, b->format);
        } else if (record) {
            pointer = record->pointer;
            b->rowStride = record->pitch;
            b->sourceRecord = *record;
        }
        b->devicePointer = pointer;
        b->deviceBytes = static_cast<uint64_t>(height * b->rowStride);
        b->kind = kKindLinear;
        // Without an address from the caller, the buffer gets memory of its own, which also
        // replaces the kind, format and stride set above.
        if (!pointer)
            AllocateStorage(host, device, b, usage);
        break;
    }
    case kStorageShared: {
        const auto* other = static_cast<const CUDABuffer*>(source);
        if (!other)
            return false;
        b->data = other->data;
        b->rowStride = other->rowStride;
        b->kind = other->kind;
        b->usage = other->usage;
        b->devicePointer = other->devicePointer;
        // Copying the holder keeps owned memory alive for the view even if the first buffer is
        // freed. Memory that came from a caller or a hook has no such holder, so there the view
        // relies on the original.
        b->deviceMemory = other->deviceMemory;
        b->sourceRecord = other->sourceRecord;
        b->deviceBytes = other->deviceBytes;
        // The view's rows are the shared memory's rows: its pitch is kept,
        // whatever the view's own width (a stride recomputed from that width
        // would read every row after the first from the wrong address).
        b->format = DeviceFormat(b->format, device.nativeFormat);
        break;
    }
    case kStorageGLTexture:
    case kStorageGLBufferObject:
    case kStorageGLRenderbuffer: {
        if (!record)
            return false;
        const auto name = static_cast<uint32_t>(record->pointer & 0xffffffffu);
        if (type == kStorageGLTexture) {
            // For a texture, the record's pitch field carries the OpenGL target, not a row size.
            CudaCheck(api.cuGraphicsGLRegisterImage(&b->glResource, name, static_cast<uint32_t>(record->pitch),
                                                    RegisterFlags(usage)));
            b->kind = kKindImage;
        } else if (type == kStorageGLRenderbuffer) {
            CudaCheck(api.cuGraphicsGLRegisterImage(&b->glResource, name, kGLRenderbuffer, RegisterFlags(usage)));
            b->kind = kKindImage;
        } else {
            CudaCheck(api.cuGraphicsGLRegisterBuffer(&b->glResource, name, RegisterFlags(usage)));
            b->rowStride = width * FormatPixelBytes(b->format);
            b->kind = kKindLinear;
        }
        b->sourceRecord.pointer = name;
        break;
    }
    default: return false;
    }
    b->storage = type;
    // Reached by each storage type that attaches, not just the OpenGL ones; Map does nothing for a
    // buffer without a registered resource.
    device.interopBuffers.push_back(b);
    return true;
}

// Does nothing when the buffer is already mapped or has no OpenGL resource, so it can be called
// before each access.
void CUDABuffer::Map(CUDADevice& device)
{
    if (mapped || !glResource)
        return;
    // One finish serves the mappings that follow, until the flag is set again.
    if (device.glFinishPending) {
        FinishOpenGL();
        device.glFinishPending = false;
    }
    CudaCheck(api.cuGraphicsMapResources(1, &glResource, device.Stream()));
    // An image yields an array and leaves devicePointer alone, whereas a buffer yields an address.
    // Code that needs an address must therefore test for it.
    if (kind == kKindImage) {
        CUarray array = nullptr;
        CudaCheck(api.cuGraphicsSubResourceGetMappedArray(&array, glResource, 0, 0));
        mappedArray = std::make_shared<AutoCUArrayPtr>(array);
    } else {
        size_t size = 0;
        CudaCheck(api.cuGraphicsResourceGetMappedPointer_v2(&devicePointer, &size, glResource));
    }
    mapped = true;
}

void CUDABuffer::Unmap(CUDADevice& device)
{
    if (!mapped || !glResource)
        return;
    // Queued kernels may still be using the mapped memory, so the device is drained before the
    // mapping goes.
    device.RecordError(device.Synchronize());
    // The array is valid only during the mapping. Emptying the shared holder clears it for whoever
    // else holds a copy.
    if (mappedArray)
        mappedArray->Set(nullptr);
    const CUresult r = api.cuGraphicsUnmapResources(1, &glResource, device.Stream());
    // The buffer lets go of its OpenGL object: the registration goes too.
    api.cuGraphicsUnregisterResource(glResource);
    glResource = nullptr;
    devicePointer = 0;
    mapped = false;
    // Checked last, so that a failed unmap still leaves the record without a stale handle or
    // address.
    CudaCheck(r);
}

// The lookup uses the normalised format because that is what stored buffers carry. A cached buffer
// comes back with its old pixels and the usage it was cached with; nothing here clears it.
Buffer* Driver_CU_CreateTempBuffer(Host* host, void* dev, const Rect* rect, const PixelFormat* format, int32_t usage)
{
    CUDADevice& device = Dev(dev);
    device.MakeCurrent();
    const PixelFormat wanted = DeviceFormat(*format, device.nativeFormat);
    if (Buffer* cached = device.bufferCache.Take(*rect, wanted, kKindImage))
        return cached;
    CUDABuffer* b = NewCudaRecord(device, *rect, wanted);
    try {
        CUDABuffer::AllocateStorage(host, device, b, usage);
    } catch (...) {
        // The device's lists hold raw pointers, so the record has to leave them before it is
        // deleted.
        device.ownRecords.erase(b);
        device.interopBuffers.remove(b);
        delete b;
        throw;
    }
    b->usage = usage;
    device.bufferCache.Add(b);
    return b;
}

Buffer* Driver_CU_WrapHostMemory(Host* host, void* dev, const Rect* rect, const PixelFormat* format, void* data,
                                 int32_t rowStride)
{
    CUDADevice& device = Dev(dev);
    device.MakeCurrent();
    CUDABuffer* b = NewCudaRecord(device, *rect, *format);
    HostImage::Wrap(host, dev, b, data, rowStride);
    if (data && rowStride < 0) {
        // Bottom-up rows: the record starts at the lowest address and says
        // so in its orientation bit.
        b->data = static_cast<uint8_t*>(data) + (Height(*rect) - 1) * int64_t(rowStride);
        // With a height of 4 and a stride of -1600, the data pointer moves back 4800 bytes to the
        // lowest row and the stride becomes 1600.
        b->rowStride = -int64_t(rowStride);
        // Toggled, not set, so an image already marked as flipped becomes an upright one.
        b->format.flags ^= 2;
    }
    return b;
}

// For kStorageLinear the source is ignored and the request may be met from the cache. The other
// types get a new record, and null comes back when nothing could be attached.
Buffer* Driver_CU_CreateBuffer(Host* host, void* dev, const Rect* rect, const PixelFormat* format, void* source,
                               int32_t type, int32_t usage)
{
    CUDADevice& device = Dev(dev);
    device.MakeCurrent();
    if (type == kStorageLinear)
        return Driver_CU_CreateTempBuffer(host, dev, rect, format, usage);
    CUDABuffer* b = NewCudaRecord(device, *rect, *format);
    bool attached = false;
    try {
        attached = CUDABuffer::AttachStorage(host, device, b, source, type, usage);
    } catch (...) {
        device.ownRecords.erase(b);
        device.interopBuffers.remove(b);
        delete b;
        throw;
    }
    if (!attached) {
        device.ownRecords.erase(b);
        delete b;
        return nullptr;
    }
    // Memory that belongs to a caller counts towards the held bytes too, and the trim that follows
    // can evict older entries.
    device.bufferCache.Add(b);
    return b;
}

void Driver_CU_FreeBuffer(Host* host, void* dev, Buffer* buffer)
{
    CUDADevice& device = Dev(dev);
    device.RecordError(device.TryMakeCurrent());
    if (!buffer)
        return;
    // A record from elsewhere is not a CUDABuffer, so it goes to the CPU driver before the cast
    // below.
    if (!device.ownRecords.count(buffer)) {
        Driver_CPU_FreeBuffer(host, dev, buffer);
        return;
    }
    auto* b = static_cast<CUDABuffer*>(buffer);
    // Take does not compare usage, so only read-write buffers are kept for reuse. A buffer without
    // an address, such as one for an empty rect or one never mapped, goes straight to teardown.
    const bool cacheable = b->devicePointer && (b->kind == kKindImage || b->kind == kKindLinear) &&
                           b->usage == kUsageReadWrite && (b->userHandle || b->storage == 0 || b->storage == 2);
    // AddPending answers true while the cache itself is evicting this buffer, and teardown then
    // goes ahead; otherwise the cache has kept it and it must not be touched further.
    if (cacheable && !device.bufferCache.AddPending(host, &device, b))
        return;
    if (b->hostBlock) {
        host->FreeMemory(b->hostBlock);
        b->hostBlock = nullptr;
    }
    device.interopBuffers.remove(b);
    try {
        b->Unmap(device);
    } catch (...) {
        // FreeBuffer does not throw; the unmap failure is not the caller's.
    }
    if (b->glResource) {
        // Registered but never mapped.
        api.cuGraphicsUnregisterResource(b->glResource);
        b->glResource = nullptr;
    }
    // Work already queued on this memory has to finish before the memory is released. After an
    // Unmap the address is 0, and the device was drained there.
    if (b->devicePointer)
        device.RecordError(device.SyncIfUsed(b));
    device.usedBuffers.erase(b);
    // The hook runs after the OpenGL registration has ended, so it can delete the underlying
    // object. anyFree takes precedence over glBufferFree, and an exception from either is
    // swallowed.
    if (b->userHandle) {
        const CudaHooks::FreeFn fn = device.hooks.anyFree ? device.hooks.anyFree : device.hooks.glBufferFree;
        if (fn) {
            try {
                fn(host, &device, &b->sourceRecord, b->userHandle, device.hooks.user);
            } catch (...) {
            }
        }
    }
    device.ownRecords.erase(b);
    // Gives up this record's share of deviceMemory; a view that shares the block keeps it alive.
    delete b;
}

// The mapping made here stays in place for later accesses, until Unmap runs when the buffer is
// freed.
void Driver_CU_BeginAccess(Host*, void* dev, Buffer* buffer)
{
    if (!buffer || buffer->kind == kKindHost)
        return;
    CUDADevice& device = Dev(dev);
    device.MakeCurrent();
    static_cast<CUDABuffer*>(buffer)->Map(device);
}

void Driver_CU_ClearBuffer(Host*, void* dev, const Rect* rect, Buffer* buffer)
{
    CUDADevice& device = Dev(dev);
    device.MakeCurrent();
    if (!rect || !buffer || buffer->kind == kKindHost)
        return;
    auto* b = static_cast<CUDABuffer*>(buffer);
    // Only the part of the rect inside the buffer is cleared, at its place.
    const Rect r{std::max(rect->x0, b->rect.x0), std::max(rect->y0, b->rect.y0), std::min(rect->x1, b->rect.x1),
                 std::min(rect->y1, b->rect.y1)};
    // A mapped image has an array but no address, so it is left as it is.
    if (Empty(r) || !b->devicePointer)
        return;
    const uint64_t pixel = BufferPixelBytes(b);
    // Offsets count from the buffer's own corner. For a buffer at (100, 50) cleared from (110,
    // 52), with a stride of 2048 and 16-byte pixels, the start lies 2 * 2048 + 10 * 16 = 4256
    // bytes in.
    const CUdeviceptr start = b->devicePointer + static_cast<uint64_t>(int64_t(r.y0) - b->rect.y0) * b->rowStride +
                              static_cast<uint64_t>(int64_t(r.x0) - b->rect.x0) * pixel;
    const CUresult result = api.cuMemsetD2D8Async(start, static_cast<size_t>(b->rowStride), 0,
                                                  static_cast<size_t>(Width(r)) * pixel, static_cast<size_t>(Height(r)),
                                                  device.Stream());
    // The clear may still be running on return, so the buffer is marked for SyncIfUsed to wait on;
    // this comes before the check, which can throw.
    device.MarkUsed(b);
    CudaCheck(result);
}

// Answers -1 for a null buffer, an unknown key or a context that cannot be made current, recording
// a context error instead of throwing it.
int32_t Driver_CU_GetBufferInfo(Host*, void* dev, Buffer* buffer, int32_t key, void* out)
{
    CUDADevice& device = Dev(dev);
    const CUresult r = device.TryMakeCurrent();
    device.RecordError(r);
    if (r != CUDA_SUCCESS || !buffer)
        return -1;
    const bool ours = device.ownRecords.count(buffer) != 0;
    switch (key) {
    case kBufferNativeHandle:
        // A null out is allowed, so a caller can ask whether there is an address without fetching
        // it.
        if (ours && (buffer->kind == kKindImage || buffer->kind == kKindLinear) &&
            static_cast<CUDABuffer*>(buffer)->devicePointer) {
            if (out)
                *static_cast<uint64_t*>(out) = static_cast<CUDABuffer*>(buffer)->devicePointer;
            return 1;
        }
        return 0;
    case kBufferKind: return buffer->kind;
    case kBufferStorageType: return ours ? static_cast<CUDABuffer*>(buffer)->storage : 0;
    case kBufferAddressable: return 1;
    default: return -1;
    }
}

// Waits for the whole device, not for one buffer; other codes do nothing beyond making the context
// current.
void Driver_CU_BufferControl(Host*, void* dev, Buffer*, int32_t code, int32_t, void*)
{
    CUDADevice& device = Dev(dev);
    device.RecordError(device.TryMakeCurrent());
    if (code == kBufferControlWait)
        device.RecordError(device.Synchronize());
}

} // namespace VQ::GPGPU
