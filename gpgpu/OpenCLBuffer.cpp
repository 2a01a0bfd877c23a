/*
 * Makes, shares, fences and frees the OpenCL memory behind pixel records, as 2D images (kind 2) or
 * linear buffer objects (kind 4). A request first looks in the device's buffer cache; failing
 * that, a new OpenCLBuffer gets its storage from AllocateTempStorage or AttachStorage, which
 * choose between the driver's own allocation, the caller's hooks, an existing object and an OpenGL
 * object. Records carry shared write and read events, and commands on the memory wait on them.
 * OpenGL storage has to pass through Acquire before OpenCL work and through Release afterwards. A
 * freed record returns to the cache when it qualifies; otherwise it is released, waited for where
 * needed, offered to the free hook and deleted.
 */
#include "gpgpu/OpenCLBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "gpgpu/GpuHost.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"

namespace VQ::GPGPU {

using VQ::IP::PixelFormat;
using VQ::IP::Rect;

namespace {

// Widened to 64 bits before subtracting, so a rectangle spanning most of the int range does not
// overflow; an inverted one counts as 0.
int64_t Width(const Rect& r) { return r.x1 > r.x0 ? int64_t(r.x1) - r.x0 : 0; }
int64_t Height(const Rect& r) { return r.y1 > r.y0 ? int64_t(r.y1) - r.y0 : 0; }
bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }
// Rounds up to a multiple of m, for v not negative: 1000 with m = 64 gives 1063 / 64 = 16, then
// 1024. An m of zero or less leaves v as it is, which also avoids dividing by zero.
int64_t RoundUp(int64_t v, int64_t m) { return m > 0 ? (v + m - 1) / m * m : v; }

// Integer types map to the normalised channel types, so kernels read them as fractions of full
// scale and not as integers. kU8 and unknown types share the default.
cl_channel_type ChannelTypeOf(int32_t type)
{
    switch (type) {
    case PixelFormat::kS8: return CL_SNORM_INT8;
    case PixelFormat::kU16: return CL_UNORM_INT16;
    case PixelFormat::kS16: return CL_SNORM_INT16;
    case PixelFormat::kHalf: return CL_HALF_FLOAT;
    case PixelFormat::kFloat: return CL_FLOAT;
    default: return CL_UNORM_INT8;
    }
}

// The data type a listed channel type stands for; -1 for others.
int DataTypeOf(cl_channel_type t)
{
    // Normalised and plain integer channel types give the same data type, so a match on the result
    // says nothing about how a kernel would read the samples.
    switch (t) {
    case CL_SNORM_INT8:
    case CL_SIGNED_INT8: return PixelFormat::kS8;
    case CL_SNORM_INT16:
    case CL_SIGNED_INT16: return PixelFormat::kS16;
    case CL_UNORM_INT8:
    case CL_UNSIGNED_INT8: return PixelFormat::kU8;
    case CL_UNORM_INT16:
    case CL_UNSIGNED_INT16: return PixelFormat::kU16;
    case CL_HALF_FLOAT: return PixelFormat::kHalf;
    case CL_FLOAT: return PixelFormat::kFloat;
    default: return -1;
    }
}

std::vector<cl_image_format> SupportedFormats(OpenCLDevice& device, cl_mem_flags flags)
{
    // The first call asks only for the count, the second fills a list of that size. With a count
    // of zero the second call is skipped, since OpenCL rejects a request for zero entries with a
    // list given.
    cl_uint n = 0;
    CheckCL(CL().clGetSupportedImageFormats(device.programContext.context, flags, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n));
    std::vector<cl_image_format> list(n);
    if (n)
        CheckCL(CL().clGetSupportedImageFormats(device.programContext.context, flags, CL_MEM_OBJECT_IMAGE2D, n, list.data(),
                                                nullptr));
    return list;
}

// The channel count an image channel order holds, and the order byte it
// stands for (-1: any).
bool OrderFacts(cl_channel_order o, uint64_t& channels, int& order)
{
    // For one and two channels the order is reported as -1, so IsImageFormatSupported compares
    // only the width and the data type. Orders not listed here return false and leave both outputs
    // untouched.
    switch (o) {
    case CL_R:
    case CL_LUMINANCE: channels = 1; order = -1; return true;
    case CL_RG:
    case CL_RA: channels = 2; order = -1; return true;
    case CL_RGB: channels = 3; order = 27; return true;
    case CL_RGBA: channels = 4; order = 27; return true;
    case CL_BGRA: channels = 4; order = 147; return true;
    case CL_ARGB: channels = 4; order = 108; return true;
    default: return false;
    }
}

// One allocation, retried while room can be made.
template <class F>
cl_mem AllocateWithRetry(Host* host, OpenCLDevice& device, uint64_t bytes, F&& make)
{
    // Only CL_MEM_OBJECT_ALLOCATION_FAILURE is worth another try, and only after MakeRoom reports
    // that something was given up. Other errors throw at once, and the loop ends with the original
    // error when no more room can be made.
    while (true) {
        cl_int rc = CL_SUCCESS;
        cl_mem m = make(rc);
        if (rc == CL_SUCCESS)
            return m;
        if (rc != CL_MEM_OBJECT_ALLOCATION_FAILURE || !MakeRoom(host, device, bytes))
            ThrowOpenCLError(rc);
    }
}

} // namespace

// Builds a wait list without null events, which OpenCL rejects, and without duplicates. The events
// are not retained here: the list borrows them and has to be used while their owners still hold
// them.
void AddWait(std::vector<cl_event>& waits, cl_event e)
{
    if (e && std::find(waits.begin(), waits.end(), e) == waits.end())
        waits.push_back(e);
}

// Usage 1 is written by kernels only, 2 is read and written, and anything else counts as read
// only. These are access rights of kernels, not of the host.
cl_mem_flags UsageFlags(int32_t usage)
{
    switch (usage) {
    case 1: return CL_MEM_WRITE_ONLY;
    case 2: return CL_MEM_READ_WRITE;
    default: return CL_MEM_READ_ONLY;
    }
}

namespace {

// Every record this driver made, so that a host-memory record another driver
// made (a smaller object) is never taken for one of ours.
struct OwnRecords {
    // Guards the set, since records may be made, looked up and destroyed on different threads.
    std::mutex lock;
    std::unordered_set<const Buffer*> records;
};
OwnRecords& Own()
{
    static OwnRecords own;
    return own;
}
void Register(const Buffer* b)
{
    OwnRecords& own = Own();
    std::lock_guard<std::mutex> guard(own.lock);
    own.records.insert(b);
}

} // namespace

// Looks only at the address and never through it, so the question can be asked before it is known
// which class the record has. FreeBuffer relies on this before it casts a kind-0 record.
bool IsOpenCLRecord(const Buffer* b)
{
    OwnRecords& own = Own();
    std::lock_guard<std::mutex> guard(own.lock);
    return own.records.count(b) != 0;
}

// A new record is an empty host record (kind 0) with read-write usage; it becomes a device record
// only when storage is attached.
OpenCLBuffer::OpenCLBuffer()
{
    Register(this);
    data = nullptr;
    hostBlock = nullptr;
    rect = Rect{0, 0, 0, 0};
    rowStride = 0;
    kind = 0;
    usage = 2;
    prefixFlag = 0;
}

// The copy shares the OpenCL objects and takes its own reference on each, because both destructors
// release them. The event holders are shared too, not duplicated: a write recorded through one
// record is waited for by users of the other.
OpenCLBuffer::OpenCLBuffer(const OpenCLBuffer& o)
    : Buffer(o),
      writeEvent(o.writeEvent),
      readEvents(o.readEvents),
      memory(o.memory),
      backingBuffer(o.backingBuffer),
      sourceRecord(o.sourceRecord),
      userHandle(o.userHandle),
      deviceBytes(o.deviceBytes),
      reserved(o.reserved),
      storage(o.storage),
      acquired(o.acquired),
      driverAllocated(o.driverAllocated),
      fenceBeforeUse(o.fenceBeforeUse),
      hostPointer(o.hostPointer)
{
    // The copy lives at its own address, so it needs its own entry in the registry.
    Register(this);
    if (memory)
        CL().clRetainMemObject(memory);
    if (backingBuffer)
        CL().clRetainMemObject(backingBuffer);
}

OpenCLBuffer::~OpenCLBuffer()
{
    {
        // The address leaves the registry before the memory is given back, as a later record of
        // another driver may be placed at the same address and must not be taken for one of these.
        OwnRecords& own = Own();
        std::lock_guard<std::mutex> guard(own.lock);
        own.records.erase(this);
    }
    if (memory)
        CL().clReleaseMemObject(memory);
    if (backingBuffer)
        CL().clReleaseMemObject(backingBuffer);
}

// Drops the storage and everything that described it, while the rectangle, format, kind, stride
// and usage stay for the caller to set anew.
void OpenCLBuffer::ResetStorage()
{
    if (memory)
        CL().clReleaseMemObject(memory);
    if (backingBuffer)
        CL().clReleaseMemObject(backingBuffer);
    memory = backingBuffer = nullptr;
    // New event holders replace the old ones. Clearing the old ones in place would also wipe the
    // events of copies and views that share them and still use the memory.
    writeEvent = std::make_shared<VQ::OpenCL::Event>();
    readEvents = std::make_shared<VQ::OpenCL::Events>();
    sourceRecord = {};
    userHandle = nullptr;
    deviceBytes = 0;
    reserved = 0;
    storage = 0;
    acquired = false;
    driverAllocated = false;
    fenceBeforeUse = false;
    hostPointer = false;
}

// For commands that only read: they need to follow the last write but may overlap other reads.
void OpenCLBuffer::AddWriteWait(std::vector<cl_event>& waits) const { AddWait(waits, writeEvent->Get()); }

// For commands that write or hand the memory over: they have to follow the last write and also the
// reads still running.
void OpenCLBuffer::AddAllWaits(std::vector<cl_event>& waits) const
{
    AddWait(waits, writeEvent->Get());
    for (cl_event e : readEvents->List())
        AddWait(waits, e);
}

void OpenCLBuffer::SetWrite(cl_event e)
{
    // Adopt takes over one reference, so an extra one is taken first and the caller keeps its own.
    // A null event clears the write event.
    if (e)
        CL().clRetainEvent(e);
    writeEvent->Adopt(e);
}

// Replaces the write event by one that completes after everything queued so far and everything
// this record waits for. Later commands then need a single event to follow work the record does
// not know about, such as commands on memory the caller passed in.
void OpenCLBuffer::Fence(OpenCLDevice& device)
{
    std::vector<cl_event> waits;
    if (writeEvent->Get()) {
        AddAllWaits(waits);
        for (cl_event e : device.pendingWaits)
            AddWait(waits, e);
        if (device.VersionAtLeast(1, 2)) {
            // The first barrier, with an empty wait list, covers all commands queued earlier. Its
            // event then joins the record's own events and the device's pending ones in the second
            // barrier, which would otherwise wait for the listed events alone.
            cl_event barrier = nullptr;
            CheckCL(CL().clEnqueueBarrierWithWaitList(device.queue, 0, nullptr, &barrier));
            waits.push_back(barrier);
            cl_event fence = nullptr;
            const cl_int rc = CL().clEnqueueBarrierWithWaitList(device.queue, static_cast<cl_uint>(waits.size()),
                                                                waits.data(), &fence);
            // Released before the result is checked, so the event does not leak when the second
            // barrier fails. The queued command holds its own reference.
            CL().clReleaseEvent(barrier);
            CheckCL(rc);
            writeEvent->Adopt(fence);
        } else {
            // clEnqueueBarrier gives out no event, so on these versions the order rests on the
            // queue itself and the record is left with no write event to wait for.
            CheckCL(CL().clEnqueueBarrier(device.queue));
            CheckCL(CL().clEnqueueBarrier(device.queue));
            writeEvent->Reset();
        }
    } else {
        // With no earlier write there is nothing to merge and one barrier is enough. Before
        // version 1.2 no event is asked for, so out stays null and the write event stays empty.
        cl_event out = nullptr;
        CheckCL(device.EnqueueBarrier(0, nullptr, device.VersionAtLeast(1, 2) ? &out : nullptr));
        writeEvent->Adopt(out);
    }
}

// Makes the storage ready for OpenCL commands, once until the next Release. Storage 4 and 5 is
// fenced against earlier work, OpenGL storage is acquired from OpenGL, and for the rest only the
// flag changes. A failure throws before the flag is set, so the next call tries again.
void OpenCLBuffer::Acquire(OpenCLDevice& device)
{
    if (acquired)
        return;
    if (storage == 4 || storage == 5) {
        Fence(device);
    } else if (IsGLStorage(storage)) {
        std::vector<cl_event> waits;
        AddAllWaits(waits);
        for (cl_event e : device.pendingWaits)
            AddWait(waits, e);
        // The device's OpenGL sync event joins the list so that the acquire also follows the
        // rendering it stands for; when it is null AddWait leaves it out.
        AddWait(waits, device.glSyncEvent);
        cl_event out = nullptr;
        CheckCL(CL().clEnqueueAcquireGLObjects(device.queue, 1, &memory, static_cast<cl_uint>(waits.size()),
                                               waits.empty() ? nullptr : waits.data(), device.Async ? &out : nullptr));
        // Only asynchronous devices track the acquire by an event. Otherwise none was requested
        // and the old write event remains.
        if (device.Async)
            writeEvent->Adopt(out);
    }
    acquired = true;
}

// The counterpart of Acquire, and a no-op on a record that is not acquired. OpenCL errors on the
// OpenGL path are recorded in the device and not thrown, so freeing a record can go on to the end.
void OpenCLBuffer::Release(OpenCLDevice& device)
{
    if (!acquired)
        return;
    if (storage == 4 || storage == 5) {
        Fence(device);
    } else if (IsGLStorage(storage)) {
        if (!device.Async)
            device.RecordError(device.EnqueueBarrier(0, nullptr, nullptr));
        std::vector<cl_event> waits;
        AddAllWaits(waits);
        for (cl_event e : device.pendingWaits)
            AddWait(waits, e);
        cl_event out = nullptr;
        const cl_int rc = CL().clEnqueueReleaseGLObjects(device.queue, 1, &memory, static_cast<cl_uint>(waits.size()),
                                                         waits.empty() ? nullptr : waits.data(), &out);
        if (rc != CL_SUCCESS)
            device.RecordError(rc);
        // An asynchronous device only keeps the event, so whoever needs the object next has to
        // wait for it. Otherwise the call blocks until the release is done, and OpenGL may use the
        // object as soon as it returns.
        if (device.Async) {
            writeEvent->Adopt(out);
        } else if (out) {
            const cl_int w = CL().clWaitForEvents(1, &out);
            if (w != CL_SUCCESS)
                device.RecordError(w);
            CL().clReleaseEvent(out);
        }
    }
    acquired = false;
}

// True for signed 16-bit layers with white at 0x4000 (16384) on a device not in native mode. As
// CL_SNORM_INT16 that white would read as 16384 / 32767, about 0.5, so images made by this driver
// store such layers as floats. For an image record the white level also tells the two forms apart:
// 0x4000 kept means floats, 0 means the type's own samples.
bool HeldAsFloat(const OpenCLDevice& device, const PixelFormat& format)
{
    return !device.NativeEnabled() && format.type == PixelFormat::kS16 && format.white == 0x4000;
}

// Clearing white along with the type makes the result stable: passing it through again changes
// nothing. IsImageFormatSupported relies on this when ImageFormatFor hands it a layout already
// converted.
PixelFormat HeldLayout(const OpenCLDevice& device, const PixelFormat& format)
{
    PixelFormat f = format;
    if (HeldAsFloat(device, format)) {
        f.type = PixelFormat::kFloat;
        f.white = 0;
    }
    return f;
}

// The cheap answers come first and the platform's format list is read only when they fail. With
// shortcut set, a four-channel layer in the device's native order is accepted at once, because
// ImageFormatFor presents it as CL_RGBA. Without image support only four channels in order 27
// pass, and without a context nothing further can be asked.
bool IsImageFormatSupported(OpenCLDevice& device, const PixelFormat& given, cl_mem_flags flags, bool shortcut)
{
    const PixelFormat format = HeldLayout(device, given);
    if (shortcut && device.NativeEnabled() && format.channels == 4 && format.order == device.nativeFormat.order)
        return true;
    if (!device.ImageSupport)
        return format.channels == 4 && format.order == 27;
    if (format.channels == 4 && (format.order == 27 || (format.order == 147 && format.type == PixelFormat::kU8)))
        return true;
    if (!device.programContext.context)
        return false;
    for (const cl_image_format& f : SupportedFormats(device, flags)) {
        uint64_t channels = 0;
        int order = 0;
        if (!OrderFacts(f.image_channel_order, channels, order))
            continue;
        // Width, order and data type have to agree in the same list entry. A 4-channel order 108
        // half layer, for example, passes only if CL_ARGB is listed with CL_HALF_FLOAT.
        if (channels == format.channels && (order < 0 || order == format.order) &&
            DataTypeOf(f.image_channel_data_type) == format.type)
            return true;
    }
    return false;
}

// Picks the OpenCL format for a layer. One to three channels are checked against the platform's
// list and throw CL_IMAGE_FORMAT_NOT_SUPPORTED when nothing fits. Four channels are not checked
// here, so callers ask IsImageFormatSupported and fall back to order 27 themselves.
cl_image_format ImageFormatFor(OpenCLDevice& device, const PixelFormat& given, cl_mem_flags flags)
{
    const PixelFormat format = HeldLayout(device, given);
    cl_image_format f;
    f.image_channel_data_type = ChannelTypeOf(format.type);
    if (format.channels == 1 || format.channels == 2) {
        bool widthListed = false, luminance = false;
        for (const cl_image_format& s : SupportedFormats(device, flags)) {
            uint64_t channels = 0;
            int order = 0;
            if (!OrderFacts(s.image_channel_order, channels, order) || DataTypeOf(s.image_channel_data_type) < 0)
                continue;
            if (channels == format.channels)
                widthListed = true;
            if (s.image_channel_order == CL_LUMINANCE && s.image_channel_data_type == f.image_channel_data_type)
                luminance = true;
        }
        if (!widthListed)
            ThrowOpenCLError(CL_IMAGE_FORMAT_NOT_SUPPORTED);
        // Two channels use CL_RA, which puts the second one in alpha. A single channel prefers
        // CL_LUMINANCE, which repeats the value in red, green and blue, but only if it is listed
        // with this very channel type; otherwise CL_R.
        f.image_channel_order = format.channels == 2 ? CL_RA : luminance ? CL_LUMINANCE : CL_R;
        return f;
    }
    if (format.channels == 3) {
        if (!IsImageFormatSupported(device, format, flags, false))
            ThrowOpenCLError(CL_IMAGE_FORMAT_NOT_SUPPORTED);
        f.image_channel_order = CL_RGB;
        return f;
    }
    f.image_channel_order = CL_RGBA;
    if (format.order == 108)
        f.image_channel_order = CL_ARGB;
    else if (format.order == 147)
        f.image_channel_order = CL_BGRA;
    // In native mode the device's own order is passed through as plain RGBA, so channels keep
    // their memory positions and kernels see them unswizzled. This has to come after the choice by
    // order, which it overrides.
    if (device.NativeEnabled() && format.order == device.nativeFormat.order)
        f.image_channel_order = CL_RGBA;
    return f;
}

// Rewrites the format in place to what the storage will really hold, so the record describes its
// memory and not the request. An order no image format can express becomes 27, and white is
// cleared outside native mode.
void AdjustDeviceFormat(OpenCLDevice& device, PixelFormat& format, cl_mem_flags flags)
{
    // A buffer object holds a signed layer that the images hold as floats
    // as its own samples, white 0x4000 kept: in the type's normalised form
    // (white at 32767) every value beyond +-white would saturate.
    const bool heldSigned = HeldAsFloat(device, format);
    if (!IsImageFormatSupported(device, format, flags, true))
        format.order = 27;
    if (!device.NativeEnabled() && !heldSigned)
        format.white = 0;
}

// Bytes per row, with the width rounded up in pixels and not in bytes: 1000 pixels of 16 bytes at
// an alignment of 64 become 1024 x 16 = 16384.
int64_t RowPitch(OpenCLDevice& device, const PixelFormat& f, int64_t width)
{
    return FormatPixelBytes(f) * RoundUp(width, device.rowAlignment);
}

// Asks the host's hook first and trims the driver's own cache only if the hook is absent, declines
// or throws. An exception is swallowed, since the caller is already handling a failed allocation.
// False tells AllocateWithRetry to give up.
bool MakeRoom(Host* host, OpenCLDevice& device, uint64_t bytes)
{
    if (device.hooks.makeRoom) {
        try {
            if (device.hooks.makeRoom(host, &device, bytes, device.hooks.user))
                return true;
        } catch (...) {
        }
    }
    return device.bufferCache.Trim(bytes, true);
}

// Needs the version 1.2 image call, the extension, and the device flag that ImageOverBuffer clears
// after a failure.
bool ImagesFromBuffersPossible(OpenCLDevice& device)
{
    return device.VersionAtLeast(1, 2) && device.ImageFromBuffer && device.HasExtension("cl_khr_image2d_from_buffer");
}

// Makes an image that shares the memory of an existing buffer, so nothing is copied. It returns
// null instead of throwing, and the caller then uses the buffer as linear memory.
cl_mem ImageOverBuffer(OpenCLDevice& device, cl_mem buffer, const PixelFormat& format, int64_t width, int64_t height,
                       int64_t pitch, cl_mem_flags flags)
{
    // The image reads the buffer's own elements: the buffer layout, never
    // the float form of an image of its own.
    PixelFormat inBuffer = format;
    if (HeldAsFloat(device, inBuffer))
        inBuffer.white = 0;
    cl_image_format f = ImageFormatFor(device, inBuffer, flags);
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(width);
    desc.image_height = static_cast<size_t>(height);
    desc.image_row_pitch = static_cast<size_t>(pitch);
    desc.buffer = buffer;
    cl_int rc = CL_SUCCESS;
    cl_mem image = CL().clCreateImage(device.programContext.context, flags, &f, &desc, nullptr, &rc);
    if (rc != CL_SUCCESS || !image) {
        // One refusal turns the feature off for the whole device, so later requests go straight to
        // buffer objects without trying again.
        device.ImageFromBuffer = false;
        return nullptr;
    }
    return image;
}

cl_mem CreateImage(Host* host, OpenCLDevice& device, const cl_image_format& f, int64_t width, int64_t height,
                   cl_mem_flags flags, void* hostPtr, int64_t pitch)
{
    // Sixteen bytes per pixel, the size of four floats, is an upper estimate that only tells
    // MakeRoom how much to free: 1000 x 500 asks for 8,000,000 bytes whatever the format.
    const uint64_t bytes = static_cast<uint64_t>(width) * height * 16;
    return AllocateWithRetry(host, device, bytes, [&](cl_int& rc) {
        if (device.VersionAtLeast(1, 2)) {
            cl_image_desc desc{};
            desc.image_type = CL_MEM_OBJECT_IMAGE2D;
            desc.image_width = static_cast<size_t>(width);
            desc.image_height = static_cast<size_t>(height);
            // OpenCL demands a row pitch of 0 when no host pointer is given, so the caller's pitch
            // counts only together with its pixels.
            desc.image_row_pitch = hostPtr ? static_cast<size_t>(pitch) : 0;
            return CL().clCreateImage(device.programContext.context, flags, &f, &desc, hostPtr, &rc);
        }
        return CL().clCreateImage2D(device.programContext.context, flags, &f, static_cast<size_t>(width),
                                    static_cast<size_t>(height), hostPtr ? static_cast<size_t>(pitch) : 0, hostPtr, &rc);
    });
}

namespace {

[[noreturn]] void AllocationFailure() { ThrowOpenCLError(CL_MEM_OBJECT_ALLOCATION_FAILURE); }

void* CallImageHook(Host* host, OpenCLDevice& device, OpenCLHooks::ImageAllocFn fn, OpenCLBuffer& b, int32_t usage,
                    OpenCLSourceRecord& rec)
{
    // An exception from the host's hook, of whatever type, becomes an OpenCL allocation failure,
    // so callers deal with one kind of error.
    try {
        return fn(host, &device, &b.rect, &b.format, usage, &rec, device.hooks.user);
    } catch (...) {
        AllocationFailure();
    }
}

void* CallBufferHook(Host* host, OpenCLDevice& device, OpenCLHooks::BufferAllocFn fn, OpenCLBuffer& b, int32_t usage,
                     OpenCLSourceRecord& rec)
{
    try {
        return fn(host, &device, &b.rect, &b.format, usage, device.rowAlignment, &rec, device.hooks.user);
    } catch (...) {
        AllocationFailure();
    }
}

// A buffer object over the caller's OpenGL buffer.
void AttachGLBuffer(OpenCLDevice& device, OpenCLBuffer& b, const OpenCLSourceRecord& rec, cl_mem_flags flags)
{
    b.rowStride = RowPitch(device, b.format, Width(b.rect));
    b.kind = 4;
    cl_int rc = CL_SUCCESS;
    b.memory = CL().clCreateFromGLBuffer(device.programContext.context, flags,
                                         static_cast<cl_GLuint>(reinterpret_cast<uintptr_t>(rec.handle)), &rc);
    CheckCL(rc);
    b.sourceRecord = rec;
}

} // namespace

// What an allocation hook handed out goes back to the free hook of its
// kind: images to 1039 alone when installed, else 1041, else 1035; buffer
// objects to 1041, else 1037.
void FreeThroughHook(Host* host, OpenCLDevice& device, uint32_t kind, OpenCLSourceRecord& rec, void* handle)
{
    // An image's own hook wins over the general one, whereas a buffer object tries the general one
    // first. With no fitting hook installed nothing is called.
    OpenCLHooks::FreeFn fn = nullptr;
    if (kind == 2)
        fn = device.hooks.imageFree ? device.hooks.imageFree
             : device.hooks.anyFree ? device.hooks.anyFree
                                    : device.hooks.glImageFree;
    else
        fn = device.hooks.anyFree ? device.hooks.anyFree : device.hooks.glBufferFree;
    if (fn)
        fn(host, &device, &rec, handle, device.hooks.user);
}

// Gives a record fresh storage for its rectangle and format. With image support the order is image
// hook, buffer hook with an image laid over it, OpenGL image hook, then the driver's own image.
// Without it: buffer hook, OpenGL buffer hook, then the driver's own buffer. An empty rectangle
// succeeds without storage, and failures throw.
void AllocateTempStorage(Host* host, OpenCLDevice& device, OpenCLBuffer& b, int32_t usage)
{
    if (b.memory)
        b.ResetStorage();
    b.usage = usage;
    b.driverAllocated = false;
    if (Empty(b.rect))
        return;
    if (device.DebugMemoryFailureRate > 0) {
        const int n = std::rand();
        // Simulated failures for testing: at a rate of 0.25 the limit is 0.75 x 32767, cut to
        // 24575, and a draw at or above it fails like a real shortage of memory.
        if (n >= static_cast<int>((1.0f - device.DebugMemoryFailureRate) * 32767))
            AllocationFailure();
    }
    const cl_mem_flags flags = UsageFlags(usage);
    OpenCLSourceRecord rec;
    if (device.ImageSupport) {
        if (device.hooks.image) {
            void* handle = CallImageHook(host, device, device.hooks.image, b, usage, rec);
            if (!rec.handle)
                AllocationFailure();
            AttachStorage(host, device, b, &rec, 1, usage);
            b.userHandle = handle;
        } else if (device.hooks.buffer && ImagesFromBuffersPossible(device)) {
            void* handle = CallBufferHook(host, device, device.hooks.buffer, b, usage, rec);
            if (!rec.handle)
                AllocationFailure();
            AttachStorage(host, device, b, &rec, 5, usage);
            // Set after AttachStorage, which overwrites the handle with null when it falls back to
            // a plain buffer object. FreeBuffer needs it to return the memory to the hook.
            b.userHandle = handle;
        } else if (!device.hooks.glImage) {
            b.kind = 2;
            cl_image_format f = ImageFormatFor(device, b.format, flags);
            if (!IsImageFormatSupported(device, b.format, flags, true)) {
                b.format.order = 27;
                f.image_channel_order = CL_RGBA;
            }
            // White 0x4000 stays on a layer this image holds as floats, because HeldAsFloat reads
            // it later to recognise that form.
            if (!device.NativeEnabled() && !HeldAsFloat(device, b.format))
                b.format.white = 0;
            b.memory = CreateImage(host, device, f, Width(b.rect), Height(b.rect), flags, nullptr, 0);
            b.storage = 0;
        } else {
            void* handle = CallImageHook(host, device, device.hooks.glImage, b, usage, rec);
            AttachStorage(host, device, b, &rec, 9, usage);
            b.userHandle = handle;
        }
        return;
    }
    if (device.hooks.buffer) {
        void* handle = CallBufferHook(host, device, device.hooks.buffer, b, usage, rec);
        if (!rec.handle)
            AllocationFailure();
        AttachStorage(host, device, b, &rec, 3, usage);
        b.userHandle = handle;
    } else if (!device.hooks.glBuffer) {
        b.kind = 4;
        AdjustDeviceFormat(device, b.format, flags);
        const int64_t pitch = RowPitch(device, b.format, Width(b.rect));
        b.rowStride = pitch;
        // Rows are rounded up as well as columns: 10 rows at an alignment of 64 take the memory of
        // 64.
        const uint64_t size = static_cast<uint64_t>(pitch) * RoundUp(Height(b.rect), device.rowAlignment);
        b.memory = AllocateWithRetry(host, device, size, [&](cl_int& rc) {
            return CL().clCreateBuffer(device.programContext.context, flags, size, nullptr, &rc);
        });
        b.deviceBytes = size;
        b.driverAllocated = true;
    } else {
        void* handle = CallBufferHook(host, device, device.hooks.glBuffer, b, usage, rec);
        AttachStorage(host, device, b, &rec, 10, usage);
        b.userHandle = handle;
    }
}

// Binds a record to storage chosen by type: 1 an existing image, 2 a bare buffer handle or a new
// buffer, 3 a buffer with its pitch in a source record, 4 and 5 the same two seen as an image, 6 a
// view of another record, 9 an OpenGL texture, 10 an OpenGL buffer, 11 a renderbuffer. False means
// the source or type was unusable; OpenCL errors throw. The rectangle and format have to be set
// beforehand.
bool AttachStorage(Host* host, OpenCLDevice& device, OpenCLBuffer& b, const void* source, int32_t type, int32_t usage)
{
    if (b.memory)
        b.ResetStorage();
    b.usage = usage;
    b.driverAllocated = false;
    const cl_mem_flags flags = UsageFlags(usage);
    // Without images the two image-over-buffer types become their plain buffer forms, so the rest
    // of the switch and the stored type agree.
    if (!device.ImageSupport) {
        if (type == 4)
            type = 2;
        else if (type == 5)
            type = 3;
    }
    const auto* rec = static_cast<const OpenCLSourceRecord*>(source);
    switch (type) {
    case 1:
        if (!rec || !rec->handle)
            return false;
        b.kind = 2;
        b.memory = static_cast<cl_mem>(rec->handle);
        // The record takes its own reference because its destructor releases one; the caller's
        // reference stays the caller's.
        CL().clRetainMemObject(b.memory);
        b.sourceRecord = *rec;
        break;
    case 2:
    case 3:
    case 4:
    case 5: {
        bool continued = false;
        if ((type == 4 || type == 5) && ImagesFromBuffersPossible(device)) {
            cl_mem buf = nullptr;
            int64_t pitch = 0;
            if (type == 5) {
                if (rec) {
                    buf = static_cast<cl_mem>(rec->handle);
                    pitch = rec->value;
                    b.sourceRecord = *rec;
                } else {
                    pitch = b.rowStride;
                }
            } else {
                buf = static_cast<cl_mem>(const_cast<void*>(source));
                pitch = FormatPixelBytes(b.format) * RoundUp(Width(b.rect), device.rowAlignment);
            }
            if (!buf)
                return false;
            // A pitch off the alignment, or an image the platform refuses, is no error: control
            // falls through to the plain buffer path below with the same source.
            if (pitch % device.rowAlignment == 0) {
                cl_mem image = ImageOverBuffer(device, buf, b.format, Width(b.rect), Height(b.rect), pitch, flags);
                if (image) {
                    b.kind = 2;
                    b.memory = image;
                    // The record owns a reference to the buffer beside the image over it, so the
                    // pixels outlive the caller's handle. Both are released with the record.
                    CL().clRetainMemObject(buf);
                    b.backingBuffer = buf;
                    b.rowStride = pitch;
                    // Commands the caller queued on this buffer are unknown to the record; the
                    // fence gives it an event that follows them.
                    b.Fence(device);
                    // The buffer's layout, not the float form.
                    if (HeldAsFloat(device, b.format))
                        b.format.white = 0;
                    break;
                }
            }
            continued = true;
        }
        (void)continued;
        bool pitched = type == 3 || type == 5;
        cl_mem given = nullptr;
        if (pitched) {
            if (rec && rec->handle) {
                given = static_cast<cl_mem>(rec->handle);
                b.rowStride = rec->value;
                b.sourceRecord = *rec;
            }
        } else {
            given = static_cast<cl_mem>(const_cast<void*>(source));
        }
        // A source record with an empty handle is refused, while no source at all is a request to
        // allocate.
        if (!given && source && pitched)
            return false;
        void* handle = nullptr;
        if (!given && !Empty(b.rect)) {
            // Memory of the caller's own, when it allocates linear memory:
            // every buffer object of the device comes from it then, not only
            // the temporary ones.
            OpenCLSourceRecord filled;
            if (device.hooks.buffer) {
                handle = CallBufferHook(host, device, device.hooks.buffer, b, usage, filled);
                if (!filled.handle)
                    AllocationFailure();
                given = static_cast<cl_mem>(filled.handle);
                b.rowStride = filled.value;
                b.sourceRecord = filled;
                // The hook also reported a pitch, so from here on the storage is treated as type
                // 3: the stride it gave is kept and the byte size follows from it.
                pitched = true;
                type = 3;
            } else if (device.hooks.glBuffer) {
                handle = CallBufferHook(host, device, device.hooks.glBuffer, b, usage, filled);
                // The handle is not yet stored in the record, so if the OpenGL buffer cannot be
                // wrapped nobody else would return it to the hook. It goes back here before the
                // error travels on.
                try {
                    AttachGLBuffer(device, b, filled, flags);
                } catch (...) {
                    FreeThroughHook(host, device, 4, filled, handle);
                    throw;
                }
                b.userHandle = handle;
                type = 10;
                break;
            }
        }
        if (given) {
            CL().clRetainMemObject(given);
            b.memory = given;
            b.userHandle = handle;
            b.Fence(device);
        }
        b.kind = 4;
        AdjustDeviceFormat(device, b.format, flags);
        const int64_t h = Height(b.rect);
        if (!pitched || !given) {
            const int64_t pitch = RowPitch(device, b.format, Width(b.rect));
            b.rowStride = pitch;
            // A single row of at least 1024 bytes is not padded to a full block of rows: with a
            // pitch of 16384 and an alignment of 64 it takes 16384 bytes instead of 1,048,576.
            const uint64_t size = (h == 1 && pitch > 1023) ? static_cast<uint64_t>(pitch)
                                                           : static_cast<uint64_t>(pitch) * RoundUp(h, device.rowAlignment);
            if (given) {
                b.deviceBytes = size;
            } else if (Empty(b.rect)) {
                b.deviceBytes = 0;
            } else {
                b.memory = AllocateWithRetry(host, device, size, [&](cl_int& rc) {
                    return CL().clCreateBuffer(device.programContext.context, flags, size, nullptr, &rc);
                });
                b.deviceBytes = size;
                b.driverAllocated = true;
            }
        } else {
            // The size follows from the stride the source gave, with no rounding of rows; a
            // negative stride counts as 0 so the unsigned product cannot wrap.
            b.deviceBytes = static_cast<uint64_t>(h) * static_cast<uint64_t>(std::max<int64_t>(b.rowStride, 0));
        }
        break;
    }
    case 6: {
        const auto* other = static_cast<const OpenCLBuffer*>(source);
        if (!other)
            return false;
        const Rect r = b.rect;
        const PixelFormat f = b.format;
        b.memory = other->memory;
        b.backingBuffer = other->backingBuffer;
        if (b.memory)
            CL().clRetainMemObject(b.memory);
        if (b.backingBuffer)
            CL().clRetainMemObject(b.backingBuffer);
        // The event holders are shared, not copied, so a write through the view delays readers of
        // the original and the other way round.
        b.writeEvent = other->writeEvent;
        b.readEvents = other->readEvents;
        b.rowStride = other->rowStride;
        b.kind = other->kind;
        b.sourceRecord = other->sourceRecord;
        b.deviceBytes = other->deviceBytes;
        b.fenceBeforeUse = other->fenceBeforeUse;
        b.rect = r;
        b.format = f;
        b.hostBlock = nullptr;
        b.userHandle = nullptr;
        b.reserved = 0;
        b.acquired = false;
        AdjustDeviceFormat(device, b.format, flags);
        // A view of an image that holds a signed layer as floats reads the
        // same floats.
        if (b.kind == 2 && HeldAsFloat(device, other->format) && b.format.type == PixelFormat::kS16)
            b.format.white = other->format.white;
        if (b.kind == 4)
            b.rowStride = RowPitch(device, b.format, Width(b.rect));
        break;
    }
    case 9:
    case 11: {
        if (!rec)
            return false;
        b.kind = 2;
        cl_int rc = CL_SUCCESS;
        // The OpenGL object's name travels as a number inside the handle pointer; it is not an
        // address to read from.
        const cl_GLuint name = static_cast<cl_GLuint>(reinterpret_cast<uintptr_t>(rec->handle));
        if (type == 11)
            b.memory = CL().clCreateFromGLRenderbuffer(device.programContext.context, flags, name, &rc);
        else if (device.VersionAtLeast(1, 2))
            b.memory = CL().clCreateFromGLTexture(device.programContext.context, flags, rec->value, 0, name, &rc);
        else
            b.memory = CL().clCreateFromGLTexture2D(device.programContext.context, flags, rec->value, 0, name, &rc);
        CheckCL(rc);
        b.sourceRecord = *rec;
        break;
    }
    case 10: {
        if (!rec)
            return false;
        AttachGLBuffer(device, b, *rec, flags);
        break;
    }
    default: return false;
    }
    // Images made by a hook or over an OpenGL object hold the layer in the
    // type's own form, not as floats.
    if ((type == 1 || type == 9 || type == 11) && HeldAsFloat(device, b.format))
        b.format.white = 0;
    b.storage = type;
    // The device keeps a bare pointer, so the record must not move, and it has to leave this list
    // before it is deleted, as FreeBuffer does.
    device.liveBuffers.push_back(&b);
    return true;
}

// Blocks until the record's memory is idle. With events it waits for just those; a synchronous
// device without any has to drain the whole queue. With raise unset an error is only recorded,
// which suits the freeing path.
void WaitForBuffer(OpenCLDevice& device, OpenCLBuffer& b, bool raise)
{
    cl_int rc = CL_SUCCESS;
    if (device.Async || b.writeEvent->Get() || !b.readEvents->Empty()) {
        std::vector<cl_event> waits;
        b.AddAllWaits(waits);
        if (!waits.empty())
            rc = CL().clWaitForEvents(static_cast<cl_uint>(waits.size()), waits.data());
    } else if (device.queue) {
        rc = CL().clFinish(device.queue);
    }
    if (rc != CL_SUCCESS) {
        if (raise)
            ThrowOpenCLError(rc);
        device.RecordError(rc);
    }
}

// ---- table operations ----

bool Driver_OpenCL_SupportsFormat(Host*, void* device, const PixelFormat* format, int32_t usage)
{
    // Three-channel layers are refused outright, whatever the platform lists. The shortcut is off
    // below, so native order alone does not count as support.
    if (format->channels == 3)
        return false;
    return IsImageFormatSupported(*static_cast<OpenCLDevice*>(device), *format, UsageFlags(usage), false);
}

// Returns a scratch record, from the cache if one fits. Devices without images get a linear buffer
// through CreateBuffer instead.
Buffer* Driver_OpenCL_CreateTempBuffer(Host* host, void* dev, const Rect* rect, const PixelFormat* format, int32_t usage)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    if (!device.ImageSupport)
        return Driver_OpenCL_CreateBuffer(host, dev, rect, format, nullptr, 2, usage);
    // The format is settled before the cache is searched, with the changes AllocateTempStorage
    // makes for its own images. Searching with the raw request would miss records whose order or
    // white was already changed.
    PixelFormat wanted = *format;
    if (wanted.channels == 3 || !IsImageFormatSupported(device, wanted, UsageFlags(usage), true))
        wanted.order = 27;
    if (!device.NativeEnabled() && !HeldAsFloat(device, wanted))
        wanted.white = 0;
    if (Buffer* hit = device.bufferCache.Take(*rect, wanted, 2))
        return hit;
    // The unique pointer deletes the record if allocation throws; ownership passes to the caller
    // only at the end.
    auto b = std::make_unique<OpenCLBuffer>();
    b->rect = *rect;
    b->format = wanted;
    AllocateTempStorage(host, device, *b, usage);
    b->usage = usage;
    device.bufferCache.Add(b.get());
    return b.release();
}

Buffer* Driver_OpenCL_WrapHostMemory(Host*, void*, const Rect* rect, const PixelFormat* format, void* data,
                                     int32_t rowStride)
{
    auto* b = new OpenCLBuffer();
    b->rect = *rect;
    b->format = *format;
    b->kind = 0;
    b->data = static_cast<uint8_t*>(data);
    b->rowStride = rowStride;
    // A negative stride means the rows run upwards in memory. The pointer moves to the lowest row
    // and the stride turns positive: at -64 with 10 rows it moves by -64 x 9 = -576 bytes. Flag 2
    // is toggled, not set, so an image already marked as flipped becomes unmarked.
    if (data && rowStride < 0) {
        const int64_t h = Height(*rect);
        b->data = static_cast<uint8_t*>(data) + int64_t(rowStride) * (h > 0 ? h - 1 : 0);
        b->rowStride = -rowStride;
        b->format.flags ^= 2;
    }
    return b;
}

Buffer* Driver_OpenCL_CreateBuffer(Host* host, void* dev, const Rect* rect, const PixelFormat* format, void* source,
                                   int32_t type, int32_t usage)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    // Only a request for new linear memory can be met from the cache; other types, or a given
    // source, name particular memory.
    if (type == 2 && !source)
        if (Buffer* hit = device.bufferCache.Take(*rect, *format, 4))
            return hit;
    // Types 7 and 8 are not storage this function can create. Null is the answer for them, as for
    // a source AttachStorage rejects, while OpenCL failures come out as exceptions.
    if (!(type >= 1 && type <= 6) && !(type >= 9 && type <= 11))
        return nullptr;
    auto b = std::make_unique<OpenCLBuffer>();
    b->rect = *rect;
    b->format = *format;
    if (!AttachStorage(host, device, *b, source, type, usage))
        return nullptr;
    device.bufferCache.Add(b.get());
    return b.release();
}

void Driver_OpenCL_FreeBuffer(Host* host, void* dev, Buffer* buffer)
{
    if (!buffer)
        return;
    if (buffer->kind == 0) {
        // A host record another driver made is the host-memory driver's to
        // free; host records of this driver are OpenCL buffers too
        // (WrapHostMemory): they go as what they were made, events included.
        if (!IsOpenCLRecord(buffer)) {
            Driver_CPU_FreeBuffer(host, dev, buffer);
            return;
        }
        if (buffer->hostBlock)
            host->FreeMemory(buffer->hostBlock);
        delete static_cast<OpenCLBuffer*>(buffer);
        return;
    }
    auto& device = *static_cast<OpenCLDevice*>(dev);
    auto* b = static_cast<OpenCLBuffer*>(buffer);
    // Reuse needs device memory with read-write usage, which came from a hook, is the driver's own
    // image or is plain linear storage, and which does not lie over host pixels.
    const bool cacheable = (b->memory || b->backingBuffer) && (b->kind == 2 || b->kind == 4) && b->usage == 2 &&
                           (b->userHandle || b->storage == 0 || b->storage == 2) && !b->hostPointer;
    // A false result means the cache has taken the record, which must not be touched after that.
    // Otherwise it is freed below.
    if (cacheable && !device.bufferCache.AddPending(host, &device, b))
        return;
    if (b->hostBlock) {
        host->FreeMemory(b->hostBlock);
        b->hostBlock = nullptr;
    }
    // The record leaves the device's list first, so ReleaseCaches cannot reach it once it is gone.
    device.liveBuffers.remove(b);
    b->Release(device);
    // An image over the caller's pixels in place is read by launches that
    // may still be queued: the caller frees those pixels once this returns.
    if (b->kind == 2 && (b->backingBuffer || b->hostPointer))
        WaitForBuffer(device, *b, false);
    // The handle and source record live inside the buffer, so the hook is called before the
    // delete. The record's own references to the OpenCL objects are dropped after it, by the
    // destructor.
    if (b->userHandle)
        FreeThroughHook(host, device, b->kind, b->sourceRecord, b->userHandle);
    delete b;
}

void Driver_OpenCL_BeginAccess(Host*, void* dev, Buffer* buffer)
{
    if (buffer && (buffer->kind == 2 || buffer->kind == 4))
        static_cast<OpenCLBuffer*>(buffer)->Acquire(*static_cast<OpenCLDevice*>(dev));
}

int32_t Driver_OpenCL_GetBufferInfo(Host*, void* dev, Buffer* buffer, int32_t key, void* out)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    // Without a buffer the known keys answer 0, and unknown ones -1 as they do for a real buffer.
    if (!buffer)
        return key == 6 || key == 7 || key == 8 || key == 4 || key == 5 || key == 1031 ? 0 : -1;
    const bool deviceKind = buffer->kind == 2 || buffer->kind == 4;
    auto* b = static_cast<OpenCLBuffer*>(buffer);
    switch (key) {
    case 4:
        // Handles are given out without an extra reference, so they last only as long as the
        // record unless the caller retains them.
        if (!deviceKind || !b->memory)
            return 0;
        if (out)
            *static_cast<cl_mem*>(out) = b->memory;
        return 1;
    case 5: {
        if (!deviceKind)
            return 0;
        // Asks for linear memory: the buffer beneath an image, or the buffer itself. An image with
        // no buffer beneath it answers 0.
        cl_mem m = buffer->kind == 2 ? b->backingBuffer : b->memory;
        if (!m)
            return 0;
        if (out)
            *static_cast<cl_mem*>(out) = m;
        return 1;
    }
    case 6: return buffer->kind;
    case 7: return deviceKind ? b->storage : 0;
    case 8: return buffer->kind == 2 || (buffer->kind == 4 && !device.ImageSupport) ? 1 : 0;
    case 1031:
        // The event and its context are written as a pair only if a write is pending in the
        // record. The result is 0 either way, so the caller can tell only by whether its pair
        // changed.
        if (deviceKind && b->writeEvent->Get() && out) {
            auto* pair = static_cast<void**>(out);
            pair[0] = b->writeEvent->Get();
            pair[1] = device.programContext.context;
        }
        return 0;
    default: return -1;
    }
}

// Code 9 fences the record now, 10 sets whether it is fenced before use, and 1031 waits until it
// is idle. The first two act only on asynchronous devices; host records and unknown codes are
// ignored.
void Driver_OpenCL_BufferControl(Host*, void* dev, Buffer* buffer, int32_t code, int32_t value, void*)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    if (!buffer || (buffer->kind != 2 && buffer->kind != 4))
        return;
    auto* b = static_cast<OpenCLBuffer*>(buffer);
    switch (code) {
    case 9:
        if (device.Async)
            b->Fence(device);
        break;
    case 10:
        if (device.Async)
            b->fenceBeforeUse = value != 0;
        break;
    case 1031:
        // A synchronous device does not count on events here, so the whole queue is finished; an
        // asynchronous one waits only for this record's events.
        if (!device.Async) {
            if (device.queue)
                if (cl_int rc = CL().clFinish(device.queue); rc != CL_SUCCESS)
                    device.RecordError(rc);
        } else {
            std::vector<cl_event> waits;
            b->AddAllWaits(waits);
            if (!waits.empty())
                if (cl_int rc = CL().clWaitForEvents(static_cast<cl_uint>(waits.size()), waits.data()); rc != CL_SUCCESS)
                    device.RecordError(rc);
        }
        break;
    default: break;
    }
}

void Driver_OpenCL_ReleaseCaches(Host*, void* dev)
{
    // Records stay valid but lose their acquired state, so OpenGL storage has to pass through
    // Acquire again before its next use. Only then is the cache emptied.
    auto& device = *static_cast<OpenCLDevice*>(dev);
    for (OpenCLBuffer* b : device.liveBuffers)
        b->Release(device);
    device.bufferCache.Flush();
}

} // namespace VQ::GPGPU
