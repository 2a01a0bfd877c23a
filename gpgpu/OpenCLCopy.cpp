// Moving pixels on the OpenCL back end: host memory to the device and back,
// copies between device buffers, clears, and the conversion kernels written
// for pairs of layouts that differ in type, channel order or white value.
#include <algorithm>
#include <cstring>
#include <memory>

#include "gpgpu/GpuHost.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenCLBuffer.h"
#include "gpgpu/OpenCLConvertSource.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

// Widened to 64 bits before subtracting, so a rectangle spanning most of the int range can't
// overflow. A reversed or empty span gives 0 rather than a negative size that would turn huge when
// cast to size_t.
int64_t Width(const Rect& r) { return r.x1 > r.x0 ? int64_t(r.x1) - r.x0 : 0; }
int64_t Height(const Rect& r) { return r.y1 > r.y0 ? int64_t(r.y1) - r.y0 : 0; }

// The launch value "area" of the clear and conversion kernels: the part of a
// record they write, x0, y0, x1, y1 counted from the record's first pixel.
KernelParam AreaParam(const Rect& part, const Rect& record)
{
    // The corner is counted from the record's origin and the far edge is that corner plus the
    // size. A part from x 10 to 18 in a record that starts at x 4 gives x0 = 6 and x1 = 14.
    const int32_t x = int32_t(int64_t(part.x0) - record.x0), y = int32_t(int64_t(part.y0) - record.y0);
    return KernelParam::Ints("area", x, y, x + int32_t(Width(part)), y + int32_t(Height(part)), 4);
}

// One empty axis is enough: a rectangle 5 wide and 0 high is empty. Reversed edges count as empty
// too.
bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// OpenCL 1.0 has no rectangle transfers. Whole rows at one pitch move in one
// command; any other rectangle moves row by row (each row blocking, so that
// the rows need no events of their own to stay in order), and no byte beside
// it is written on either side. `offset` is the rectangle's first byte in the
// buffer object; the last row's command is the one handed back.
cl_int TransferRows10(OpenCLDevice& device, bool write, cl_mem buffer, cl_bool blocking, size_t offset,
                      int64_t bufferPitch, int64_t rowBytes, int64_t rows, uint8_t* host, int64_t hostPitch,
                      bool wholeRows, const std::vector<cl_event>& waits, cl_event* ev)
{
    const cl_uint n = static_cast<cl_uint>(waits.size());
    const cl_event* list = waits.empty() ? nullptr : waits.data();
    // Equal pitches make the rows one unbroken run of bytes on both sides, so rows * pitch covers
    // them, the padding between rows included. This is the only road here that honours `blocking`;
    // the row loop below blocks whatever was asked.
    if (wholeRows && bufferPitch == hostPitch) {
        const size_t bytes = static_cast<size_t>(rows * hostPitch);
        return write ? CL().clEnqueueWriteBuffer(device.queue, buffer, blocking, offset, bytes, host, n, list, ev)
                     : CL().clEnqueueReadBuffer(device.queue, buffer, blocking, offset, bytes, host, n, list, ev);
    }
    *ev = nullptr;
    // With no rows the loop is skipped, and the caller gets CL_SUCCESS with a null event, which it
    // must test before releasing.
    for (int64_t row = 0; row < rows; ++row) {
        cl_event e = nullptr;
        // Each side advances by its own pitch. With a buffer pitch of 256 and a host pitch of 100,
        // row 2 is at offset + 512 in the buffer and at host + 200.
        const size_t at = offset + static_cast<size_t>(row * bufferPitch);
        uint8_t* p = host + row * hostPitch;
        // The wait list goes to row 0 alone. That call returns only once its transfer is finished,
        // so whatever the list named is already over when row 1 is queued.
        const cl_int rc =
            write ? CL().clEnqueueWriteBuffer(device.queue, buffer, CL_TRUE, at, size_t(rowBytes), p, row ? 0 : n,
                                              row ? nullptr : list, &e)
                  : CL().clEnqueueReadBuffer(device.queue, buffer, CL_TRUE, at, size_t(rowBytes), p, row ? 0 : n,
                                             row ? nullptr : list, &e);
        // The event of the row before is dropped as soon as the next row has run, so one reference
        // at most is outstanding and it belongs to the caller.
        if (*ev)
            CL().clReleaseEvent(*ev);
        *ev = e;
        // A failing row ends the transfer at once. Rows before it have already been moved, so the
        // target may be left partly written.
        if (rc != CL_SUCCESS)
            return rc;
    }
    return CL_SUCCESS;
}

bool Inside(const Rect& outer, const Rect& r)
{
    // The right and bottom edges are exclusive, so equal edges still count as inside: a rectangle
    // ending at x 640 fits a record ending at x 640.
    return r.x0 >= outer.x0 && r.y0 >= outer.y0 && r.x1 <= outer.x1 && r.y1 <= outer.y1;
}

// Half and float are the one pair of differing types that CheckTypes lets through; the conversion
// kernels carry one to the other.
bool IsHalfOrFloat(int32_t t) { return t == PixelFormat::kHalf || t == PixelFormat::kFloat; }

// `leg` is the name of the calling function and becomes the origin given in the exception.
// Differences of channel order, channel count or white value pass here and are dealt with later by
// a conversion.
void CheckTypes(const PixelFormat& a, const PixelFormat& b, const char* leg)
{
    if (a.type != b.type && !(IsHalfOrFloat(a.type) && IsHalfOrFloat(b.type)))
        throw VQ::Exception(leg, "data type mismatch");
}

// The cast is unchecked: the record must really have been created as an OpenCLBuffer. A plain
// Buffer, such as the one inside HostStaging, must never come through here.
OpenCLBuffer* AsCL(Buffer* b) { return static_cast<OpenCLBuffer*>(b); }

// A device record is ready for a command: interop objects acquired and the
// fence asked for taken.
void Prepare(OpenCLDevice& device, OpenCLBuffer* b)
{
    // The copy and clear functions call this before they collect their wait lists and before they
    // touch the memory object.
    b->Acquire(device);
    if (b->fenceBeforeUse)
        b->Fence(device);
}

int64_t ImageRowPitch(cl_mem image)
{
    // The pitch of an image is asked of the implementation because the record can't supply it:
    // Driver_OpenCL_SetStorage leaves rowStride at 0 for an image it has filled from host pixels.
    size_t pitch = 0;
    CheckCL(CL().clGetImageInfo(image, CL_IMAGE_ROW_PITCH, sizeof pitch, &pitch, nullptr));
    return static_cast<int64_t>(pitch);
}

// The host pixel of a record at an image coordinate.
uint8_t* HostPixel(const Buffer* b, int x, int y)
{
    // Coordinates are absolute, so the record's origin is taken off first. In a record starting at
    // (0, 10) with a stride of 256 and 4 bytes a pixel, the pixel (3, 12) is 2 * 256 + 3 * 4 = 524
    // bytes past `data`. The products are made in 64 bits, which large images need. Nothing checks
    // that the pixel lies inside.
    return b->data + (int64_t(y) - b->rect.y0) * b->rowStride + (int64_t(x) - b->rect.x0) * FormatPixelBytes(b->format);
}

// A kind-0 record of its own host block, for staging.
struct HostStaging {
    // The record covers exactly the rectangle given, in the same coordinates as the user's record,
    // so a CPU copy can name one rectangle for both sides and the first staged pixel is the first
    // byte of the block.
    Host* host;
    Buffer record;
    HostStaging(Host* h, const Rect& r, const PixelFormat& f, int64_t pitch) : host(h)
    {
        record.rect = r;
        record.format = f;
        record.kind = 0;
        const uint64_t bytes = static_cast<uint64_t>(pitch) * static_cast<uint64_t>(Height(r));
        // A request for zero bytes is raised to one, so that the allocation yields a block to lock
        // and to free even for an empty rectangle.
        record.hostBlock = host->AllocMemory(bytes ? bytes : 1);
        record.data = host->LockMemory(record.hostBlock);
        record.rowStride = pitch;
    }
    // The block goes when the object leaves scope, so no command may still be using it by then.
    // That is why the transfers below block whenever they stage.
    ~HostStaging() { host->FreeMemory(record.hostBlock); }
};

// Finishes a command's event bookkeeping on the destination of a write.
void AfterWrite(OpenCLDevice& device, OpenCLBuffer* dest, cl_event ev)
{
    // On an asynchronous device later commands must wait for this one, so its event is put on the
    // record. The read events can go in either case: WriteWaits made this write wait for them, so
    // waiting for the write covers them.
    if (device.Async && ev)
        dest->SetWrite(ev);
    dest->readEvents->Clear();
}

// A write must come after the earlier write and the reads still in progress on the record, and
// after whatever the device has pending. A read, by contrast, waits only for the last write (see
// CopyToMemoryImpl), so several reads of one record may overlap.
std::vector<cl_event> WriteWaits(OpenCLDevice& device, const OpenCLBuffer* dest)
{
    std::vector<cl_event> waits;
    dest->AddAllWaits(waits);
    for (cl_event e : device.pendingWaits)
        AddWait(waits, e);
    return waits;
}

// An image over host pixels in place, or null where the implementation will
// not make one (an alignment it does not take); the caller then copies.
cl_mem ZeroCopyImage(OpenCLDevice& device, OpenCLBuffer& b, cl_mem_flags flags)
{
    // The description is filled in whichever call is used; the older one takes its width, height
    // and pitch from it. With CL_MEM_USE_HOST_PTR the image stands on `b.data` itself, so those
    // pixels must outlive the image.
    const cl_image_format f = ImageFormatFor(device, b.format, flags);
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(Width(b.rect));
    desc.image_height = static_cast<size_t>(Height(b.rect));
    desc.image_row_pitch = static_cast<size_t>(b.rowStride);
    cl_int rc = CL_SUCCESS;
    cl_mem m = device.VersionAtLeast(1, 2)
                   ? CL().clCreateImage(device.programContext.context, flags | CL_MEM_USE_HOST_PTR, &f, &desc, b.data, &rc)
                   : CL().clCreateImage2D(device.programContext.context, flags | CL_MEM_USE_HOST_PTR, &f, desc.image_width,
                                          desc.image_height, desc.image_row_pitch, b.data, &rc);
    // A refusal of any kind is reported as null and not thrown, since the caller has another way
    // to get the pixels across.
    return rc == CL_SUCCESS ? m : nullptr;
}

// Signed 16-bit host pixels onto a record that holds them as floats: up as
// they are into a buffer object, then converted to white = 1.0. An image of
// the type's normalised form would be read clamped at -1, so -32768 would
// come back as -32767.
void UploadHeldAsFloat(Host* host, OpenCLDevice& device, const Rect& D, Buffer* source, OpenCLBuffer* dest)
{
    std::unique_ptr<OpenCLBuffer> staging(new OpenCLBuffer());
    staging->rect = source->rect;
    staging->format = source->format;
    // White is 0 on both the staging record and the view made below, so the two formats are equal
    // and Driver_OpenCL_CopyFromMemory moves the bytes without a conversion. That also keeps it
    // from calling back into this function.
    staging->format.white = 0;
    // Up to this point the staging record has no device storage, so the unique_ptr alone can clean
    // up. Once storage is attached it must go through Driver_OpenCL_FreeBuffer, hence the try
    // block and the release() on both ways out.
    if (!AttachStorage(host, device, *staging, nullptr, 2, 0))
        ThrowOpenCLError(CL_MEM_OBJECT_ALLOCATION_FAILURE);
    // The bytes go up unchanged, in the caller's own order.
    staging->format.order = source->format.order;
    try {
        Buffer view = *source;
        view.format = staging->format;
        Driver_OpenCL_CopyFromMemory(host, device, source->rect, source->rect, &view, staging.get());
        // Now read as the caller's samples, white 0x4000 and all.
        staging->format.white = source->format.white;
        int map[4];
        // An order packs four 2-bit slots, the first channel in the top bits. Order 27 is 00 01 10
        // 11 and gives {0, 1, 2, 3}; order 147 is 10 01 00 11 and gives {2, 1, 0, 3}.
        for (int c = 0; c < 4; ++c)
            map[c] = (source->format.order >> (6 - 2 * c)) & 3;
        ConvertBuffer(host, device, D, staging.get(), dest, 1.0f, map);
        // The conversion may still be reading the staging buffer when ConvertBuffer returns, so it
        // has to finish before the buffer is freed.
        WaitForBuffer(device, *staging, true);
    } catch (...) {
        Driver_OpenCL_FreeBuffer(host, &device, staging.release());
        throw;
    }
    Driver_OpenCL_FreeBuffer(host, &device, staging.release());
}

} // namespace

// One template source is built once for each data type and channel count it is used with, and kept
// on the device under a name made from both. Type 0 with 4 channels gives the template's key
// followed by "_0_4".
OpenCLProgram* InstantiateTemplate(Host* host, OpenCLDevice& device, OpenCLProgram& templ, const PixelFormat& format)
{
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%d_%d", format.type, static_cast<int>(format.channels));
    const std::string name = templ.key + suffix;
    if (OpenCLProgram* p = device.FindBuiltProgram(name))
        return p;
    std::string options;
    // The option string is put together in a fixed order: the kernel name if the template has one,
    // the template's own options, then the two defines. A space is added after each part that
    // isn't empty, so the parts never run together.
    if (!templ.kernelName.empty())
        options = "KERNEL=" + templ.kernelName + " ";
    options += templ.options;
    if (!options.empty())
        options += " ";
    std::snprintf(suffix, sizeof suffix, "-D TYPEENUM=%d -D CHANNELS=%d", format.type, static_cast<int>(format.channels));
    options += suffix;
    auto& slot = device.ResetProgramSlot(name);
    // The program pointer is stored only after the build has returned. If the build throws, the
    // slot has its host but this call has put no program in it.
    slot.host = host;
    slot.program = static_cast<OpenCLProgram*>(
        Driver_OpenCL_BuildProgram(host, &device, templ.source.c_str(), templ.source.size(), options.c_str(), nullptr));
    return slot.program;
}

// The pixels are converted by a kernel run, so both records must already be on the device.
// `region` is in the destination's coordinates and is clipped to it, while `map` and `scale`
// become part of the program. The run may still be in progress on return, so a caller about to
// free the source waits first.
void ConvertBuffer(Host* host, OpenCLDevice& device, const Rect& region, OpenCLBuffer* source, OpenCLBuffer* dest,
                   float scale, const int map[4])
{
    if (Empty(region))
        return;
    ConvertSide s{source->format, source->kind == 4};
    ConvertSide d{dest->format, dest->kind == 4};
    // The flag is raised for the destination alone, and only for a buffer object: samples going
    // into it must be written at 2^14 a unit, while an image destination takes the float value as
    // it is.
    d.heldSigned = d.buffer && HeldAsFloat(device, dest->format);
    // The name is the cache key, so whatever changes the kernel's text must change the name. A new
    // scale or channel map therefore means another program, built on first use and found again
    // afterwards.
    const std::string name = ConversionName(s, d, scale, map);
    OpenCLProgram* program = device.FindBuiltProgram(name);
    if (!program) {
        const bool fp16 = device.HasExtension("cl_khr_fp16");
        const std::string text = ConversionSource(s, d, scale, map, fp16);
        auto& slot = device.ResetProgramSlot(name);
        slot.host = host;
        program = static_cast<OpenCLProgram*>(
            Driver_OpenCL_BuildProgram(host, &device, text.c_str(), text.size(), nullptr, nullptr));
        // The launch needs to know how the one input is bound: as an image, or, with bit 0 of the
        // mask set, as a buffer object. Both are set before the first run.
        program->readsImages = !s.buffer;
        program->bufferInputMask = s.buffer ? 1 : 0;
        device.programs[name].program = program;
    }
    // The part of the destination the region covers, in its own pixels.
    const Rect part{std::max(region.x0, dest->rect.x0), std::max(region.y0, dest->rect.y0),
                    std::min(region.x1, dest->rect.x1), std::min(region.y1, dest->rect.y1)};
    if (Empty(part))
        return;
    // The empty KernelParam closes the list. The launch starts at 0, 0 and is only as large as the
    // part, so its place in the record travels in "area": a part from x 20 to 50 in a record
    // starting at x 10 gives a launch 30 wide and an area from 10 to 40.
    const KernelParam area[] = {AreaParam(part, dest->rect), KernelParam{}};
    const Rect launch{0, 0, int(Width(part)), int(Height(part))};
    Buffer* inputs[1] = {source};
    Driver_OpenCL_RunProgram(host, &device, program, &launch, dest, inputs, 1, area);
}

void Driver_OpenCL_CopyFromMemory(Host* host, OpenCLDevice& device, const Rect& S, const Rect& D, Buffer* source,
                                  OpenCLBuffer* dest)
{
    // The types are checked before the test for an empty rectangle, so a mismatch throws even when
    // there is nothing to copy. A destination without memory is passed over silently.
    CheckTypes(source->format, dest->format, "Driver_OpenCL_CopyFromMemory");
    if (Empty(S) || !dest->memory)
        return;
    Prepare(device, dest);
    const bool destBuffer = dest->kind == 4;
    // A buffer object of signed samples takes the caller's bytes as they are.
    const bool rawSigned = destBuffer && HeldAsFloat(device, dest->format) &&
                           PixelFormat::GpuEquals(source->format, dest->format);
    // A conversion is needed for any of three reasons: the source's white isn't 1.0 and the device
    // isn't in native mode, the destination is an image and the source's format can't be read as
    // one, or the two layouts differ.
    const bool needConvert = !rawSigned &&
        ((!device.NativeEnabled() && PixelFormat::WhiteScale(source->format) != 1.0f) ||
        (!destBuffer && !IsImageFormatSupported(device, source->format, CL_MEM_READ_ONLY, true)) ||
        !PixelFormat::GpuEquals(source->format, dest->format));
    // Signed samples of the same white go up through a buffer object, because the staging image
    // below would clamp the lowest value.
    if (needConvert && HeldAsFloat(device, dest->format) && source->format.type == PixelFormat::kS16 &&
        source->format.white == dest->format.white) {
        UploadHeldAsFloat(host, device, D, source, dest);
        return;
    }
    if (needConvert) {
        std::unique_ptr<OpenCLBuffer> staging(new OpenCLBuffer());
        // The staging record borrows the caller's pixels: `data` is set but `hostBlock` is not,
        // which marks them as not owned. Driver_OpenCL_SetStorage may then lay an image straight
        // over them, and freeing the record leaves them alone.
        staging->data = source->data;
        staging->rect = source->rect;
        staging->format = source->format;
        staging->rowStride = source->rowStride;
        staging->kind = 0;
        // Where the device can't read the caller's channel order, the same bytes are labelled with
        // order 27 instead. The colours are then in the wrong slots, and the map built below from
        // the two orders puts them right in the kernel.
        if (!IsImageFormatSupported(device, staging->format, CL_MEM_READ_ONLY, true))
            staging->format.order = 27;
        // White 0 keeps Driver_OpenCL_SetStorage from scaling the samples itself. The scaling is
        // left to the kernel, which applies 1 / ws, so that it happens once.
        staging->format.white = 0;
        Driver_OpenCL_SetStorage(host, &device, staging.get(), 3);
        int map[4];
        SwizzleMap(staging->format.order, source->format.order, map);
        // Going up divides by the source's white scale, and CopyToMemoryImpl multiplies by the
        // destination's on the way back, so a round trip in one format has a total factor of 1.
        const float ws = PixelFormat::WhiteScale(source->format);
        try {
            ConvertBuffer(host, device, D, staging.get(), dest, 1.0f / ws, map);
        } catch (...) {
            Driver_OpenCL_FreeBuffer(host, &device, staging.release());
            throw;
        }
        // The staging image reads the caller's pixels in place: the
        // conversion is done before the caller may touch them again.
        WaitForBuffer(device, *staging, true);
        Driver_OpenCL_FreeBuffer(host, &device, staging.release());
        return;
    }
    // From here on the two layouts are equal, so one pixel size serves both sides.
    const int64_t bpp = FormatPixelBytes(source->format);
    // An image laid over a buffer object is written through that buffer, at the record's own
    // stride. Only an image with no buffer behind it takes the image command and the pitch the
    // implementation reports.
    const bool imageDirect = dest->kind == 2 && !dest->backingBuffer;
    const int64_t destPitch = imageDirect ? ImageRowPitch(dest->memory) : dest->rowStride;
    const bool oldBuffers = !device.VersionAtLeast(1, 1);
    std::unique_ptr<HostStaging> staging;
    const uint8_t* src = HostPixel(source, S.x0, S.y0);
    int64_t srcPitch = source->rowStride;
    // The rows are repacked at the destination's pitch in three cases: pitches differ where memory
    // is shared or only the 1.0 commands exist, the source's rows are over 64 bytes longer, or the
    // copy is narrower than the source record. With a destination pitch of 1024, a source pitch of
    // 1080 can go direct on a device with its own memory, while 1100 is staged.
    if (((device.hostUnifiedMemory || (!imageDirect && oldBuffers)) && destPitch != srcPitch) ||
        destPitch + 64 < srcPitch || Width(S) < Width(source->rect)) {
        // The larger of the two is taken so that a staged row has room for its pixels even if the
        // reported pitch is shorter.
        const int64_t pitch = std::max<int64_t>(destPitch, Width(S) * bpp);
        staging = std::make_unique<HostStaging>(host, S, source->format, pitch);
        Driver_CPU_CopyBuffer(host, nullptr, &S, &S, source, &staging->record);
        src = staging->record.data;
        srcPitch = pitch;
    }
    // Without staging, an asynchronous upload reads the caller's own memory after this function
    // returns, so the caller must leave it in place until the write event completes. With staging
    // the call must block, as the block is freed on return.
    const cl_bool blocking = (device.Async && !staging) ? CL_FALSE : CL_TRUE;
    std::vector<cl_event> waits = WriteWaits(device, dest);
    cl_event ev = nullptr;
    cl_int rc;
    const size_t dx = static_cast<size_t>(D.x0 - dest->rect.x0), dy = static_cast<size_t>(D.y0 - dest->rect.y0);
    if (imageDirect) {
        const size_t origin[3] = {dx, dy, 0};
        const size_t region[3] = {static_cast<size_t>(Width(D)), static_cast<size_t>(Height(D)), 1};
        rc = CL().clEnqueueWriteImage(device.queue, dest->memory, blocking, origin, region, static_cast<size_t>(srcPitch), 0,
                                      src, static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(), &ev);
    } else {
        // This branch is reached by a kind-2 record only when it has a backing buffer, so the
        // target isn't null for it.
        cl_mem target = dest->kind == 2 ? dest->backingBuffer : dest->memory;
        if (!oldBuffers) {
            // In the rectangle commands x is counted in bytes and y in rows. A pixel offset of 10
            // with 4 bytes a pixel gives an x of 40. The host origin stays at zero because `src`
            // already points at the first pixel to move.
            const size_t bo[3] = {static_cast<size_t>(dx * bpp), dy, 0};
            const size_t ho[3] = {0, 0, 0};
            const size_t region[3] = {static_cast<size_t>(Width(D) * bpp), static_cast<size_t>(Height(D)), 1};
            rc = CL().clEnqueueWriteBufferRect(device.queue, target, blocking, bo, ho, region, static_cast<size_t>(destPitch), 0,
                                               static_cast<size_t>(srcPitch), 0, src, static_cast<cl_uint>(waits.size()),
                                               waits.empty() ? nullptr : waits.data(), &ev);
        } else {
            const bool wholeRows = dx == 0 && Width(D) == Width(dest->rect);
            // The const is cast away because the helper serves both directions through one host
            // pointer; with `write` true the memory is only read.
            rc = TransferRows10(device, true, target, blocking, static_cast<size_t>(dy * destPitch + int64_t(dx) * bpp),
                                destPitch, Width(D) * bpp, Height(D), const_cast<uint8_t*>(src), srcPitch, wholeRows,
                                waits, &ev);
        }
    }
    // A failure throws before the bookkeeping, so a command that was never queued leaves no event
    // on the record.
    CheckCL(rc);
    AfterWrite(device, dest, ev);
    if (ev)
        CL().clReleaseEvent(ev);
}

namespace {

// `forceDirect` is set when this function calls itself for a temporary that is already in the
// destination's layout. The inner call then skips the tests for a conversion, so the recursion
// goes one level deep.
void CopyToMemoryImpl(Host* host, OpenCLDevice& device, const Rect& S, const Rect& D, OpenCLBuffer* source,
                      Buffer* dest, bool forceDirect)
{
    CheckTypes(source->format, dest->format, "Driver_OpenCL_CopyToMemory");
    if (Empty(S) || !source->memory)
        return;
    Prepare(device, source);
    const bool sourceBuffer = source->kind == 4;
    // Bytes can be read as they stand when the layouts agree, an image's format can be written on
    // this device, and no white scaling is left to do. A buffer of signed samples held as floats
    // elsewhere already has the caller's values, so its white doesn't stand in the way.
    const bool direct = forceDirect || ((device.NativeEnabled() || PixelFormat::WhiteScale(dest->format) == 1.0f ||
                                         (sourceBuffer && HeldAsFloat(device, source->format))) &&
                        (sourceBuffer || IsImageFormatSupported(device, dest->format, CL_MEM_WRITE_ONLY, true)) &&
                        PixelFormat::GpuEquals(dest->format, source->format));
    if (!direct) {
        // The temporary has the destination's type and channel count but keeps the source's order
        // field. The kernel has by then put the channels where the destination wants them, which
        // is why the second pass must not look at the order again.
        PixelFormat tf = source->format;
        tf.channels = dest->format.channels;
        tf.type = dest->format.type;
        // The temporary is read as it is: the destination's own layout, not
        // the float form of a signed image.
        if (HeldAsFloat(device, tf))
            tf.white = 0;
        // A linear buffer serves as the temporary on a device with a buffer hook and no image
        // hook; Driver_OpenCL_SetStorage makes the same choice when it uploads. S is the
        // temporary's rectangle, so the coordinates stay the same in both steps.
        Buffer* temp = (device.ImageSupport && device.hooks.buffer && !device.hooks.image)
                           ? Driver_OpenCL_CreateBuffer(host, &device, &S, &tf, nullptr, 2, 2)
                           : Driver_OpenCL_CreateTempBuffer(host, &device, &S, &tf, 2);
        auto* t = AsCL(temp);
        try {
            int map[4];
            SwizzleMap(dest->format.order, source->format.order, map);
            ConvertBuffer(host, device, S, source, t, PixelFormat::WhiteScale(dest->format), map);
            // The temporary now holds the destination's layout: read it as is.
            CopyToMemoryImpl(host, device, S, D, t, dest, true);
            // An asynchronous read leaves its event on the temporary, which is about to be freed.
            // Copying the events to the source lets a wait on the source cover the arrival of the
            // pixels in host memory.
            for (cl_event e : t->readEvents->List())
                source->readEvents->Add(e);
        } catch (...) {
            Driver_OpenCL_FreeBuffer(host, &device, temp);
            throw;
        }
        Driver_OpenCL_FreeBuffer(host, &device, temp);
        return;
    }
    const int64_t bpp = FormatPixelBytes(dest->format);
    const bool imageDirect = source->kind == 2 && !source->backingBuffer;
    const int64_t srcPitch = imageDirect ? ImageRowPitch(source->memory) : source->rowStride;
    const bool oldBuffers = !device.VersionAtLeast(1, 1);
    std::unique_ptr<HostStaging> staging;
    uint8_t* dst = HostPixel(dest, D.x0, D.y0);
    int64_t dstPitch = dest->rowStride;
    // The mirror of the upload's rule: rows are read at the device's pitch into a staging block
    // and spread out by the CPU afterwards when the pitches don't suit or when only part of the
    // source's width is wanted.
    if (((device.hostUnifiedMemory || (!imageDirect && oldBuffers)) && srcPitch != dstPitch) ||
        srcPitch + 64 < dstPitch || Width(S) < Width(source->rect)) {
        const int64_t pitch = std::max<int64_t>(srcPitch, Width(S) * bpp);
        staging = std::make_unique<HostStaging>(host, D, dest->format, pitch);
        dst = staging->record.data;
        dstPitch = pitch;
    }
    const cl_bool blocking = (device.Async && !staging) ? CL_FALSE : CL_TRUE;
    std::vector<cl_event> waits;
    // Earlier reads of the source are left out of the list, since two reads can't disturb each
    // other.
    source->AddWriteWait(waits);
    for (cl_event e : device.pendingWaits)
        AddWait(waits, e);
    cl_event ev = nullptr;
    cl_int rc;
    const size_t sx = static_cast<size_t>(S.x0 - source->rect.x0), sy = static_cast<size_t>(S.y0 - source->rect.y0);
    if (imageDirect) {
        const size_t origin[3] = {sx, sy, 0};
        const size_t region[3] = {static_cast<size_t>(Width(S)), static_cast<size_t>(Height(S)), 1};
        rc = CL().clEnqueueReadImage(device.queue, source->memory, blocking, origin, region, static_cast<size_t>(dstPitch), 0,
                                     dst, static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(), &ev);
    } else {
        cl_mem from = source->kind == 2 ? source->backingBuffer : source->memory;
        if (!oldBuffers) {
            const size_t bo[3] = {static_cast<size_t>(sx * bpp), sy, 0};
            const size_t ho[3] = {0, 0, 0};
            const size_t region[3] = {static_cast<size_t>(Width(S) * bpp), static_cast<size_t>(Height(S)), 1};
            rc = CL().clEnqueueReadBufferRect(device.queue, from, blocking, bo, ho, region, static_cast<size_t>(srcPitch), 0,
                                              static_cast<size_t>(dstPitch), 0, dst, static_cast<cl_uint>(waits.size()),
                                              waits.empty() ? nullptr : waits.data(), &ev);
        } else {
            // Whole rows only where they fill the rows they land in.
            const bool wholeRows = sx == 0 && Width(S) == Width(source->rect) &&
                                   (staging || (D.x0 == dest->rect.x0 && Width(D) == Width(dest->rect)));
            rc = TransferRows10(device, false, from, blocking, static_cast<size_t>(sy * srcPitch + int64_t(sx) * bpp),
                                srcPitch, Width(S) * bpp, Height(S), dst, dstPitch, wholeRows, waits, &ev);
        }
    }
    CheckCL(rc);
    if (ev) {
        // The read is noted on the source so that the next write to it waits until these pixels
        // have been taken. The set is given the event before the local reference is released.
        source->readEvents->Add(ev);
        CL().clReleaseEvent(ev);
    }
    // The read blocked because staging was in use, so the pixels are there. Copying only D leaves
    // the destination's other pixels and its row padding as they were.
    if (staging)
        Driver_CPU_CopyBuffer(host, nullptr, &D, &D, &staging->record, dest);
}

} // namespace

// The public entry starts with `forceDirect` off, so the need for a conversion is always worked
// out from the two formats.
void Driver_OpenCL_CopyToMemory(Host* host, OpenCLDevice& device, const Rect& S, const Rect& D, OpenCLBuffer* source,
                                Buffer* dest)
{
    CopyToMemoryImpl(host, device, S, D, source, dest, false);
}

// The kinds decide the road: 0 is host memory, 2 an image and 4 a buffer object. Two host records
// go to the CPU copy, a mixed pair to one of the two transfer functions, and two device records
// are handled here by an OpenCL copy command where the layouts allow it, else by a conversion
// kernel.
void Driver_OpenCL_CopyBuffer(Host* host, void* dev, const Rect* sr, const Rect* dr, Buffer* source, Buffer* dest)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    const Rect S = *sr, D = *dr;
    if (Empty(S) || Empty(D) || !source || !dest)
        return;
    // The two rectangles are of one size and lie inside their records: a copy
    // never reads or writes past a buffer.
    if (Width(S) != Width(D) || Height(S) != Height(D))
        throw VQ::Exception("Driver_OpenCL_CopyBuffer", "size mismatch");
    if (!Inside(source->rect, S) || !Inside(dest->rect, D))
        throw VQ::Exception("Driver_OpenCL_CopyBuffer", "rectangle outside the buffer");
    if (source->kind == 0 && dest->kind == 0) {
        Driver_CPU_CopyBuffer(host, nullptr, &S, &D, source, dest);
        return;
    }
    if (source->kind == 0) {
        Driver_OpenCL_CopyFromMemory(host, device, S, D, source, AsCL(dest));
        return;
    }
    if (dest->kind == 0) {
        Driver_OpenCL_CopyToMemory(host, device, S, D, AsCL(source), dest);
        return;
    }
    OpenCLBuffer* s = AsCL(source);
    OpenCLBuffer* d = AsCL(dest);
    if (!s->memory || !d->memory)
        return;
    Prepare(device, s);
    Prepare(device, d);
    bool sBuf = s->kind == 4, dBuf = d->kind == 4;
    // An image over a buffer can be treated as either. It is taken as its buffer when the other
    // side is a buffer or has one too, since a buffer-to-buffer copy has the fewest conditions.
    // Against a plain image it stays an image.
    if (s->kind == 2 && s->backingBuffer && (dBuf || (d->kind == 2 && d->backingBuffer)))
        sBuf = true;
    if (d->kind == 2 && d->backingBuffer && (sBuf || (s->kind == 2 && s->backingBuffer)))
        dBuf = true;
    const cl_mem sm = sBuf && s->kind == 2 ? s->backingBuffer : s->memory;
    const cl_mem dm = dBuf && d->kind == 2 ? d->backingBuffer : d->memory;
    // Two records may stand on one memory object. When both rectangles also start at the same
    // offset, the pixels are already where they should go.
    if (sm == dm && S.x0 - s->rect.x0 == D.x0 - d->rect.x0 && S.y0 - s->rect.y0 == D.y0 - d->rect.y0)
        return;
    // Storage shared with OpenGL is kept away from the plain copy commands in all four cases below
    // and goes through a kernel.
    const bool gl = IsGLStorage(s->storage) || IsGLStorage(d->storage);
    const int64_t bpp = FormatPixelBytes(s->format);
    // The destination's reads and writes must be over, but of the source only its last write. The
    // list serves the direct copy commands; the branches that convert return without using it.
    std::vector<cl_event> waits = WriteWaits(device, d);
    s->AddWriteWait(waits);
    cl_event ev = nullptr;
    cl_int rc = CL_SUCCESS;
    bool done = false;
    int map[4] = {0, 1, 2, 3};
    if (!sBuf && !dBuf) {
        if (!gl && sm != dm && PixelFormat::GpuEquals(d->format, s->format)) {
            const size_t so[3] = {size_t(S.x0 - s->rect.x0), size_t(S.y0 - s->rect.y0), 0};
            const size_t dor[3] = {size_t(D.x0 - d->rect.x0), size_t(D.y0 - d->rect.y0), 0};
            const size_t region[3] = {size_t(Width(S)), size_t(Height(S)), 1};
            rc = CL().clEnqueueCopyImage(device.queue, sm, dm, so, dor, region, static_cast<cl_uint>(waits.size()),
                                         waits.empty() ? nullptr : waits.data(), &ev);
            done = true;
        } else {
            ConvertBuffer(host, device, S, s, d, 1.0f, map);
            return;
        }
    } else if (sBuf && !dBuf) {
        // The buffer-to-image command takes rows with no gaps between them, so the buffer's stride
        // must be exactly the row's bytes. A row of 100 pixels of 4 bytes with a stride of 512
        // isn't `full` and goes to the kernel.
        const bool full = Width(S) == Width(s->rect) && Width(D) == Width(d->rect) && s->rowStride == Width(S) * bpp &&
                          ImageRowPitch(dm) == Width(D) * bpp;
        // (An image holding a signed layer as floats takes no bytes of a
        // buffer of its samples.)
        if (!gl && sm != dm && PixelFormat::GpuEquals(d->format, s->format) && full && !HeldAsFloat(device, d->format)) {
            const size_t dor[3] = {size_t(D.x0 - d->rect.x0), size_t(D.y0 - d->rect.y0), 0};
            const size_t region[3] = {size_t(Width(D)), size_t(Height(D)), 1};
            // The offset counts whole rows only. Nothing need be added for x, because `full` means
            // the rectangle begins at the buffer's left edge.
            rc = CL().clEnqueueCopyBufferToImage(device.queue, sm, dm, size_t((S.y0 - s->rect.y0) * s->rowStride), dor,
                                                 region, static_cast<cl_uint>(waits.size()),
                                                 waits.empty() ? nullptr : waits.data(), &ev);
            done = true;
        } else {
            for (int c = 0; c < 4; ++c)
                map[c] = (s->format.order >> (6 - 2 * c)) & 3;
            ConvertBuffer(host, device, D, s, d, 1.0f, map);
            return;
        }
    } else if (!sBuf && dBuf) {
        const bool full = Width(S) == Width(s->rect) && Width(D) == Width(d->rect) && d->rowStride == Width(D) * bpp &&
                          ImageRowPitch(sm) == Width(S) * bpp;
        if (!gl && sm != dm && PixelFormat::GpuEquals(d->format, s->format) && full && !HeldAsFloat(device, s->format)) {
            const size_t so[3] = {size_t(S.x0 - s->rect.x0), size_t(S.y0 - s->rect.y0), 0};
            const size_t region[3] = {size_t(Width(S)), size_t(Height(S)), 1};
            rc = CL().clEnqueueCopyImageToBuffer(device.queue, sm, dm, so, region,
                                                 size_t((D.y0 - d->rect.y0) * d->rowStride),
                                                 static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                                 &ev);
            done = true;
        } else {
            // This is the inverse of the map used from buffer to image: it is indexed by the
            // memory slot and holds the channel that belongs there. Order 108 (slots 1, 2, 3, 0)
            // gives {1, 2, 3, 0} going into an image and {3, 0, 1, 2} coming out.
            for (int c = 0; c < 4; ++c)
                map[(d->format.order >> (6 - 2 * c)) & 3] = c;
            ConvertBuffer(host, device, D, s, d, 1.0f, map);
            return;
        }
    } else {
        const bool sameLayout = PixelFormat::GpuEquals(d->format, s->format);
        // The two memory objects must differ, because OpenCL doesn't allow overlapping regions in
        // one copy. Copies within a single object fall through to the kernel.
        if (!gl && sm != dm && sameLayout && device.VersionAtLeast(1, 1)) {
            const size_t so[3] = {size_t((S.x0 - s->rect.x0) * bpp), size_t(S.y0 - s->rect.y0), 0};
            const size_t dor[3] = {size_t((D.x0 - d->rect.x0) * bpp), size_t(D.y0 - d->rect.y0), 0};
            const size_t region[3] = {size_t(Width(S) * bpp), size_t(Height(S)), 1};
            rc = CL().clEnqueueCopyBufferRect(device.queue, sm, dm, so, dor, region, size_t(s->rowStride), 0,
                                              size_t(d->rowStride), 0, static_cast<cl_uint>(waits.size()),
                                              waits.empty() ? nullptr : waits.data(), &ev);
            done = true;
        } else if (!gl && sm != dm && sameLayout && s->rowStride == d->rowStride && Width(S) == Width(s->rect) &&
                   Width(D) == Width(d->rect)) {
            // Without the rectangle command, rows of one stride that fill both records can still
            // go as a single run: 10 rows at a stride of 256 are 2560 bytes, padding included.
            rc = CL().clEnqueueCopyBuffer(device.queue, sm, dm, size_t((S.y0 - s->rect.y0) * s->rowStride),
                                          size_t((D.y0 - d->rect.y0) * d->rowStride), size_t(Height(S) * s->rowStride),
                                          static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(), &ev);
            done = true;
        } else {
            SwizzleMap(d->format.order, s->format.order, map);
            // Dividing by the source's scale and multiplying by the destination's keeps white at
            // white. Between formats of equal scale the factor is 1.
            ConvertBuffer(host, device, D, s, d,
                          PixelFormat::WhiteScale(d->format) / PixelFormat::WhiteScale(s->format), map);
            return;
        }
    }
    if (done) {
        CheckCL(rc);
        // One event serves both records: it is the destination's last write and a read of the
        // source, so a later write to either waits for this copy.
        AfterWrite(device, d, ev);
        if (ev) {
            s->readEvents->Add(ev);
            CL().clReleaseEvent(ev);
        }
    }
}

// A host record is left untouched here, as are null arguments. On OpenCL 1.2 and later the fill
// commands do the work; older devices run a small kernel built for the format.
void Driver_OpenCL_ClearBuffer(Host* host, void* dev, const Rect* rect, Buffer* buffer)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    if (!buffer || !rect || buffer->kind == 0)
        return;
    auto* b = AsCL(buffer);
    // Only the part of the rect inside the buffer is cleared.
    Rect r{std::max(rect->x0, b->rect.x0), std::max(rect->y0, b->rect.y0), std::min(rect->x1, b->rect.x1),
           std::min(rect->y1, b->rect.y1)};
    if (Empty(r) || !b->memory)
        return;
    Prepare(device, b);
    const int64_t bpp = FormatPixelBytes(b->format);
    if (device.VersionAtLeast(1, 2)) {
        std::vector<cl_event> waits = WriteWaits(device, b);
        std::vector<cl_event> events;
        if (b->kind == 4) {
            // The pattern is one pixel long, `bpp` bytes of this array. Sixteen bytes are enough
            // for four channels of 4 bytes, the largest pixel it can serve.
            const uint8_t zero[16] = {};
            const bool wholeRows = r.x0 == b->rect.x0 && r.x1 == b->rect.x1;
            const int64_t first = r.y0 - b->rect.y0;
            // Whole rows in one fill when the rect spans them; otherwise one
            // fill per row, so pixels beside the rect keep their values.
            const int64_t rows = wholeRows ? 1 : Height(r);
            for (int64_t i = 0; i < rows; ++i) {
                // For pixels 2 to 6 of row 3, with a stride of 64 and 4 bytes a pixel, the fill
                // starts at 3 * 64 + 2 * 4 = 200 and is 16 bytes long.
                const size_t offset = wholeRows ? size_t(first * b->rowStride)
                                                : size_t((first + i) * b->rowStride + (r.x0 - b->rect.x0) * bpp);
                const size_t size = wholeRows ? size_t(Height(r) * b->rowStride) : size_t(Width(r) * bpp);
                cl_event ev = nullptr;
                // The fills share one wait list and don't wait for each other: their rows don't
                // overlap, so their order doesn't matter.
                CheckCL(CL().clEnqueueFillBuffer(device.queue, b->memory, zero, size_t(bpp), offset, size,
                                                 static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                                 &ev));
                events.push_back(ev);
            }
        } else {
            const float zero[4] = {0, 0, 0, 0};
            const size_t origin[3] = {size_t(r.x0 - b->rect.x0), size_t(r.y0 - b->rect.y0), 0};
            const size_t region[3] = {size_t(Width(r)), size_t(Height(r)), 1};
            cl_event ev = nullptr;
            CheckCL(CL().clEnqueueFillImage(device.queue, b->memory, zero, origin, region, static_cast<cl_uint>(waits.size()),
                                            waits.empty() ? nullptr : waits.data(), &ev));
            events.push_back(ev);
        }
        cl_event last = events.back();
        // A record keeps a single write event, so several row fills are gathered behind a barrier
        // whose event completes after all of them. With a single fill, `last` is that fill's own
        // event.
        if (events.size() > 1)
            CheckCL(device.EnqueueBarrier(static_cast<cl_uint>(events.size()), events.data(), &last));
        AfterWrite(device, b, last);
        for (cl_event e : events)
            CL().clReleaseEvent(e);
        // The barrier's event isn't in `events` and needs a release of its own. With one fill,
        // `last` was already released by the loop, and a second release would drop a reference
        // that isn't ours.
        if (events.size() > 1 && last)
            CL().clReleaseEvent(last);
        return;
    }
    const bool buf = b->kind == 4;
    // The clear kernel depends only on the format and on buffer or image, so one program serves
    // rectangles of any size; the rectangle is passed at launch.
    const std::string name = ClearName(b->format, buf);
    OpenCLProgram* program = device.FindBuiltProgram(name);
    if (!program) {
        const std::string text = ClearSource(b->format, buf, device.HasExtension("cl_khr_fp16"));
        auto& slot = device.ResetProgramSlot(name);
        slot.host = host;
        program = static_cast<OpenCLProgram*>(
            Driver_OpenCL_BuildProgram(host, &device, text.c_str(), text.size(), nullptr, nullptr));
        device.programs[name].program = program;
    }
    // The kernel is told where the part lies in the record; the launch spans
    // only the part.
    const KernelParam area[] = {AreaParam(r, b->rect), KernelParam{}};
    const Rect region{0, 0, int(Width(r)), int(Height(r))};
    Driver_OpenCL_RunProgram(host, &device, program, &region, b, nullptr, 0, area);
}

// The record is changed in place, so pointers to it stay valid while its memory moves. Mode 2
// brings the pixels to host memory, 3 and 4 put them on the device as an image (4 read-only), and
// 5 lays an image over an existing buffer object if that takes no copying.
void Driver_OpenCL_SetStorage(Host* host, void* dev, Buffer* buffer, int32_t mode)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    if (!buffer)
        return;
    auto* b = AsCL(buffer);
    if (mode == 2) {
        // A buffer object is first turned into an image by mode 4, and the code below then reads
        // that image back. If the record isn't an image after this, it is left as it is.
        if (b->kind == 4)
            Driver_OpenCL_SetStorage(host, dev, buffer, 4);
        if (b->kind != 2 || !b->memory)
            return;
        // The view has the record's rectangle and format but gets a host block of its own. Until
        // the pixels have arrived the record itself isn't altered, so a failure only has to free
        // the new block.
        Buffer view = *b;
        view.kind = 0;
        view.hostBlock = nullptr;
        HostImage::Allocate(host, &view);
        try {
            Driver_OpenCL_CopyToMemory(host, device, b->rect, b->rect, b, &view);
            // The download may be asynchronous, and the device storage is released just below, so
            // it must have finished first.
            WaitForBuffer(device, *b, true);
        } catch (...) {
            host->FreeMemory(view.hostBlock);
            throw;
        }
        device.liveBuffers.remove(b);
        b->ResetStorage();
        // The block now belongs to the record; the view was only a carrier and frees nothing.
        b->data = view.data;
        b->hostBlock = view.hostBlock;
        b->rowStride = view.rowStride;
        return;
    }
    if (mode == 3 || mode == 4) {
        const cl_mem_flags flags = mode == 4 ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE;
        if (b->kind == 0) {
            const int32_t usage = mode == 4 ? 0 : 2;
            const bool native = device.NativeEnabled();
            const bool convert = (!native && PixelFormat::WhiteScale(b->format) != 1.0f) ||
                                 !IsImageFormatSupported(device, b->format, CL_MEM_READ_ONLY, true);
            // A null block means the caller owns the pixels. Otherwise the record owns them, and
            // this pointer is kept because `hostBlock` is cleared before the upload and the block
            // must be freed after it.
            void* block = b->hostBlock;
            cl_mem zeroCopy = nullptr;
            if (convert) {
                const PixelFormat trueFormat = b->format;
                if (HeldAsFloat(device, trueFormat)) {
                    // The view goes on pointing at the host pixels while the record is cleared and
                    // given device storage, so it can serve as the source of the upload into the
                    // same record.
                    Buffer view = *b;
                    b->data = nullptr;
                    b->hostBlock = nullptr;
                    try {
                        AllocateTempStorage(host, device, *b, 2);
                        UploadHeldAsFloat(host, device, view.rect, &view, b);
                        WaitForBuffer(device, *b, true);
                    } catch (...) {
                        // If no device memory was obtained, the record gets its host pixels back
                        // and is as it was before the call. If it was obtained, the record stays a
                        // device record and the block, which no longer has an owner, is freed.
                        if (!b->memory) {
                            b->data = view.data;
                            b->hostBlock = block;
                            b->kind = 0;
                        } else if (block) {
                            host->FreeMemory(block);
                        }
                        throw;
                    }
                    if (block && b->memory)
                        host->FreeMemory(block);
                    b->hostBlock = nullptr;
                    b->data = nullptr;
                    if (b->kind == 2)
                        b->rowStride = 0;
                    return;
                }
                // The pixels reach their form in two steps: up into a temporary as they are, then
                // through a kernel into the record's new storage, which sets the channel order and
                // white.
                Buffer* temp = Driver_OpenCL_CreateTempBuffer(host, dev, &b->rect, &b->format, 2);
                try {
                    Buffer view = *b;
                    if (!IsImageFormatSupported(device, view.format, CL_MEM_READ_ONLY, true))
                        view.format.order = 27;
                    if (!native)
                        view.format.white = 0;
                    Driver_OpenCL_CopyFromMemory(host, device, b->rect, b->rect, &view, AsCL(temp));
                    b->data = nullptr;
                    b->hostBlock = nullptr;
                    AllocateTempStorage(host, device, *b, 2);
                    int map[4];
                    SwizzleMap(AsCL(temp)->format.order, trueFormat.order, map);
                    // In native mode the samples keep their white and the factor is 1. Otherwise
                    // the view was sent up with white 0, so the division by the white scale has to
                    // be made here.
                    ConvertBuffer(host, device, b->rect, AsCL(temp), b,
                                  native ? 1.0f : 1.0f / PixelFormat::WhiteScale(trueFormat), map);
                    WaitForBuffer(device, *b, true);
                } catch (...) {
                    Driver_OpenCL_FreeBuffer(host, dev, temp);
                    if (block && !b->hostBlock && !b->memory)
                        b->hostBlock = block;
                    throw;
                }
                Driver_OpenCL_FreeBuffer(host, dev, temp);
            } else if (device.hostUnifiedMemory && device.ImageSupport && !block && b->data &&
                       (zeroCopy = ZeroCopyImage(device, *b, flags)) != nullptr) {
                // Zero copy: the image reads the caller's pixels in place; the
                // caller keeps them alive while the image is used. A record that
                // owns its block takes the copying road below, so the block can
                // go back to the host.
                b->memory = zeroCopy;
                b->kind = 2;
                b->usage = usage;
                b->storage = 0;
                b->hostPointer = true;
                device.liveBuffers.push_back(b);
            } else {
                // The copying road follows the same pattern: the view holds the host pixels, the
                // record gets empty device storage, and the upload joins the two.
                Buffer view = *b;
                const bool viaLinear = device.ImageSupport && device.hooks.buffer && !device.hooks.image;
                b->data = nullptr;
                b->hostBlock = nullptr;
                try {
                    if (viaLinear)
                        AttachStorage(host, device, *b, nullptr, 2, usage);
                    else
                        AllocateTempStorage(host, device, *b, usage);
                    Driver_OpenCL_CopyFromMemory(host, device, view.rect, view.rect, &view, b);
                    // The wait is needed only for a block the record owns, since it is freed
                    // below. Pixels owned by the caller may still be being read on return from an
                    // asynchronous upload, so the caller has to keep them until that is done.
                    if (block)
                        WaitForBuffer(device, *b, true);
                } catch (...) {
                    if (!b->memory) {
                        b->data = view.data;
                        b->hostBlock = block;
                        b->kind = 0;
                    } else if (block) {
                        host->FreeMemory(block);
                    }
                    throw;
                }
            }
            if (block && b->memory)
                host->FreeMemory(block);
            // The host fields are cleared only once the pixels are on the device, so that they
            // don't point at a freed block. An image's stride is set to 0, its true pitch being
            // the implementation's affair.
            if (b->memory) {
                b->hostBlock = nullptr;
                b->data = nullptr;
                if (b->kind == 2)
                    b->rowStride = 0;
            }
            return;
        }
        if (b->kind == 4 && device.ImageSupport && b->memory) {
            const bool supported = b->format.channels == 1 || IsImageFormatSupported(device, b->format, flags, true);
            // An image can be laid over the buffer only if its rows begin where the device needs
            // them. With a row alignment of 64, a stride of 1024 will do, but 1000 leaves a
            // remainder of 40 and the pixels are converted into a new image instead.
            if (!IsGLStorage(b->storage) && PixelFormat::WhiteScale(b->format) == 1.0f && supported &&
                b->rowStride % device.rowAlignment == 0 && ImagesFromBuffersPossible(device)) {
                cl_mem image = ImageOverBuffer(device, b->memory, b->format, Width(b->rect), Height(b->rect),
                                               b->rowStride, flags);
                if (image) {
                    // No pixel moves: the buffer stays as the backing of the image and both name
                    // the same memory. The copy functions look at `backingBuffer` to choose
                    // whichever of the two suits the other side.
                    b->backingBuffer = b->memory;
                    b->memory = image;
                    b->kind = 2;
                    b->usage = mode == 4 ? 0 : 2;
                    b->Fence(device);
                    return;
                }
            }
            // Into a new image by a copy or a conversion.
            std::unique_ptr<OpenCLBuffer> copy(new OpenCLBuffer(*b));
            // The duplicate record was made first so that it still names the old buffer once this
            // record has been reset; it is the source of the conversion below.
            device.liveBuffers.remove(b);
            b->ResetStorage();
            b->rowStride = 0;
            AllocateTempStorage(host, device, *b, 2);
            // The buffer's channels in memory order go to the image's red,
            // green, blue and alpha, as an image of any channel order takes
            // them; a buffer of signed samples is read at 2^-14 a step.
            int map[4];
            for (int c = 0; c < 4; ++c)
                map[c] = (copy->format.order >> (6 - 2 * c)) & 3;
            const float scale = HeldAsFloat(device, copy->format) ? 1.0f : 1.0f / PixelFormat::WhiteScale(copy->format);
            ConvertBuffer(host, device, b->rect, copy.get(), b, scale, map);
            // The duplicate goes out of scope on return, so the kernel reading from it must be
            // finished.
            WaitForBuffer(device, *b, true);
            return;
        }
        return;
    }
    // Unlike modes 3 and 4 this one never copies. If a condition fails or the image can't be made,
    // the record stays a buffer object and the caller isn't told, so it must look at `kind`
    // afterwards.
    if (mode == 5) {
        // (An image over a buffer of signed samples would read them in the
        // type's normalised form, at half their value: such a buffer stays
        // a buffer.)
        if (b->kind == 4 && device.ImageSupport && b->memory && !b->backingBuffer && !HeldAsFloat(device, b->format) &&
            b->rowStride % device.rowAlignment == 0 && ImagesFromBuffersPossible(device)) {
            cl_mem image = ImageOverBuffer(device, b->memory, b->format, Width(b->rect), Height(b->rect), b->rowStride,
                                           b->usage == 0 ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE);
            if (image) {
                b->backingBuffer = b->memory;
                b->memory = image;
                b->kind = 2;
                b->Fence(device);
            }
        }
        return;
    }
    // The remaining modes concern host memory only and go to the CPU driver, provided the record
    // owns its block. Device records and pixels borrowed from the caller are left alone.
    if (b->kind == 0 && b->hostBlock)
        Driver_CPU_SetStorage(host, nullptr, buffer, mode);
}

} // namespace VQ::GPGPU
