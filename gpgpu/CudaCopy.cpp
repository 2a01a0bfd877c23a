// Moving pixels between CUDA buffers and host memory: bytes are copied
// unchanged where the two layouts agree, and everything else (channel
// orders the device does not hold, white values, half <-> float) goes
// through the conversion kernels stored in the program.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLaunchKit.h"
#include "gpgpu/CudaProgram.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/SourceChunks.h"
#include "host/Exception.h"

namespace VQ::Kernels {
// The conversion module as PTX text (one zlib chunk; empty when the build
// had no CUDA compiler).
extern const VQ::GPGPU::SourceChunk CudaConvert[];
} // namespace VQ::Kernels

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

// An inverted rectangle counts as empty too, not just one of zero size.
bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }
// The subtraction is done in 64 bits: from -2000000000 to 2000000000 the width is 4000000000,
// which a 32-bit integer cannot hold. Inverted edges give 0, not a negative size.
int64_t Width(const Rect& r) { return r.x1 > r.x0 ? int64_t(r.x1) - r.x0 : 0; }
int64_t Height(const Rect& r) { return r.y1 > r.y0 ? int64_t(r.y1) - r.y0 : 0; }
bool Inside(const Rect& outer, const Rect& inner)
{
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}
// Ownership is looked up by address among the device's records. The functions below test it before
// they cast a caller's Buffer to CUDABuffer, since a plain Buffer lacks the fields behind the
// shared prefix.
bool Own(CUDADevice& d, const Buffer* b) { return b && d.ownRecords.count(b) != 0; }
bool DeviceKind(const Buffer* b) { return b->kind == kKindImage || b->kind == kKindLinear; }

// Half and float may stand for each other because a conversion kernel exists for that pair; any
// other difference of type is refused by the callers.
bool TypesCompatible(int32_t a, int32_t b)
{
    return a == b || ((a == PixelFormat::kHalf || a == PixelFormat::kFloat) &&
                      (b == PixelFormat::kHalf || b == PixelFormat::kFloat));
}

// Entry p: where the channel that destination position p holds sits in the
// source pixel.
void SwizzleVector(uint8_t from, uint8_t to, int32_t out[4])
{
    // Each order packs four 2-bit positions into a byte, the first channel in the top bits. From
    // 0x1B (positions 0, 1, 2, 3) to 0x93 (positions 2, 1, 0, 3) the result is {2, 1, 0, 3}:
    // destination position 0 reads source position 2.
    out[0] = out[1] = out[2] = out[3] = 0;
    for (int shift : {6, 4, 2, 0})
        out[(to >> shift) & 3] = (from >> shift) & 3;
}

// A 2D copy of the block srcRect of a record to dstRect of another: the
// block must lie inside both, so that no copy reaches past either.
void Copy2D(CUDADevice& device, const Rect& srcRect, const Rect& dstRect, const Buffer* src, const Buffer* dst,
            const char* operation)
{
    // Only the corner of dstRect counts; the size comes from srcRect. A 64 x 32 source block sent
    // to corner (10, 5) covers {10, 5, 74, 37}, and that block is what gets checked against the
    // destination.
    const Rect dstBlock{dstRect.x0, dstRect.y0, int32_t(dstRect.x0 + Width(srcRect)), int32_t(dstRect.y0 + Height(srcRect))};
    if (!Inside(src->rect, srcRect) || !Inside(dst->rect, dstBlock))
        throw VQ::Exception(operation, "rectangle outside the buffer");
    const uint64_t srcPixel = BufferPixelBytes(src), dstPixel = BufferPixelBytes(dst);
    CUDA_MEMCPY2D c;
    std::memset(&c, 0, sizeof c);
    // A host side has its offset folded into the pointer, so its X and Y fields stay 0 from the
    // memset. A device side keeps the base address and gives the offset in bytes and rows. Both
    // are relative to the record's own rectangle, whose corner need not be 0.
    if (src->kind == kKindHost) {
        c.srcMemoryType = CU_MEMORYTYPE_HOST;
        c.srcHost = src->data + (int64_t(srcRect.y0) - src->rect.y0) * src->rowStride +
                    (int64_t(srcRect.x0) - src->rect.x0) * int64_t(srcPixel);
    } else {
        c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        c.srcDevice = static_cast<const CUDABuffer*>(src)->devicePointer;
        c.srcXInBytes = static_cast<size_t>(int64_t(srcRect.x0) - src->rect.x0) * srcPixel;
        c.srcY = static_cast<size_t>(int64_t(srcRect.y0) - src->rect.y0);
    }
    c.srcPitch = static_cast<size_t>(src->rowStride);
    if (dst->kind == kKindHost) {
        c.dstMemoryType = CU_MEMORYTYPE_HOST;
        c.dstHost = dst->data + (int64_t(dstRect.y0) - dst->rect.y0) * dst->rowStride +
                    (int64_t(dstRect.x0) - dst->rect.x0) * int64_t(dstPixel);
    } else {
        c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
        c.dstDevice = static_cast<const CUDABuffer*>(dst)->devicePointer;
        c.dstXInBytes = static_cast<size_t>(int64_t(dstRect.x0) - dst->rect.x0) * dstPixel;
        c.dstY = static_cast<size_t>(int64_t(dstRect.y0) - dst->rect.y0);
    }
    c.dstPitch = static_cast<size_t>(dst->rowStride);
    // The width is counted in source pixels, so both records must have the same pixel size when
    // they get here.
    c.WidthInBytes = static_cast<size_t>(Width(srcRect)) * srcPixel;
    c.Height = static_cast<size_t>(Height(srcRect));
    const CUresult r = device.Async ? api.cuMemcpy2DAsync_v2(&c, device.Stream()) : api.cuMemcpy2D_v2(&c);
    // Device buffers are marked as used before the result is checked, so the mark is made even
    // when the copy reports an error.
    if (src->kind != kKindHost)
        device.MarkUsed(src);
    if (dst->kind != kKindHost)
        device.MarkUsed(dst);
    CudaCheck(r);
}

// Copies a mapped OpenGL array into the buffer's own new memory.
void SettleMappedArray(Host* host, CUDADevice& device, CUDABuffer* b)
{
    // A buffer that already has a device address is left alone, so a second call does not allocate
    // or copy again.
    if (!DeviceKind(b) || !b->mappedArray || !b->mappedArray->Get() || b->devicePointer)
        return;
    // Allocation comes first because the copy below takes both its target address and its pitch
    // from the record.
    CUDABuffer::AllocateStorage(host, device, b, b->usage);
    CUDA_MEMCPY2D c;
    std::memset(&c, 0, sizeof c);
    c.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    c.srcArray = b->mappedArray->Get();
    c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    c.dstDevice = b->devicePointer;
    c.dstPitch = static_cast<size_t>(b->rowStride);
    c.WidthInBytes = static_cast<size_t>(Width(b->rect)) * BufferPixelBytes(b);
    c.Height = static_cast<size_t>(Height(b->rect));
    const CUresult r = device.Async ? api.cuMemcpy2DAsync_v2(&c, device.Stream()) : api.cuMemcpy2D_v2(&c);
    device.MarkUsed(b);
    CudaCheck(r);
}

} // namespace

// Moves a buffer's pixels to the storage that code asks for. A mapped OpenGL array is first
// settled into linear memory, so the later branches deal with just a host block or a device
// address. A request that fits none of the branches changes nothing more.
void Driver_CU_SetStorage(Host* host, void* dev, Buffer* buffer, int32_t code)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    device.MakeCurrent();
    if (!buffer)
        return;
    // A record the device does not own may lack the CUDA fields, so it is never cast; the one
    // request served for it is making a host image private, which the CPU driver does.
    if (!Own(device, buffer)) {
        if (buffer->kind == kKindHost && code == kModePrivate)
            Driver_CPU_SetStorage(host, dev, buffer, code);
        return;
    }
    auto* b = static_cast<CUDABuffer*>(buffer);
    if (b->kind != kKindHost)
        b->Map(device);
    SettleMappedArray(host, device, b);

    if (code == kModeToHost && DeviceKind(b)) {
        // The device pixels, read at the device pitch, go to a new host
        // block at the host pitch.
        CUDABuffer view;
        // HostImage::Allocate turns b into the host side of the copy, so the device side is noted
        // here beforehand. The view holds the bare address without sharing ownership:
        // b->deviceMemory has to stay alive until the copy has been issued.
        view.rect = b->rect;
        view.format = b->format;
        view.rowStride = b->rowStride;
        view.kind = b->kind;
        view.devicePointer = b->devicePointer;
        HostImage::Allocate(host, b);
        // CopyToMemory is called directly because Driver_CU_CopyBuffer ignores device records that
        // are not registered with the device, and this local view is not.
        if (view.devicePointer && !Empty(b->rect))
            Driver_CU_CopyToMemory(host, device, b->rect, b->rect, &view, b);
        device.usedBuffers.erase(b);
        b->deviceMemory.reset();
        b->devicePointer = 0;
        b->deviceBytes = 0;
        return;
    }
    if ((code == kModeToDevice || code == kModeToDeviceReadOnly) && b->kind == kKindHost) {
        const bool ownWhite = HeldAtOwnWhite(b->format, device.nativeFormat);
        // Conversion is needed when the white value has to be scaled to the device's, or when the
        // channel order is one the device does not hold.
        const bool convert = (!ownWhite && PixelFormat::WhiteScale(b->format) != 1.0f) || !OrderHeldOnDevice(b->format);
        Buffer raw;
        // This second record keeps describing the host pixels while b itself is given device
        // memory.
        raw.data = b->data;
        raw.rect = b->rect;
        raw.format = b->format;
        raw.rowStride = b->rowStride;
        raw.kind = kKindHost;
        raw.usage = b->usage;
        if (convert) {
            // The host pixels are labelled with the device's format though nothing has been
            // converted yet, so that they go up to the temporary buffer byte for byte; the kernel
            // then does the real reordering and scaling.
            raw.format = DeviceFormat(b->format, device.nativeFormat);
            raw.format.white = ownWhite ? b->format.white : 0;
            BufferRef t(&CudaDriver(), host, &device,
                        Driver_CU_CreateTempBuffer(host, &device, &b->rect, &b->format, kUsageReadWrite));
            Driver_CU_CopyBuffer(host, &device, &b->rect, &b->rect, &raw, t.buffer);
            int32_t swizzle[4];
            SwizzleVector(b->format.order, raw.format.order, swizzle);
            // The scale undoes the layer's white: a WhiteScale of 0.5 gives 1 / 0.5 = 2. A layer
            // held at its own white keeps its values.
            const float scale = ownWhite ? 1.0f : 1.0f / PixelFormat::WhiteScale(b->format);
            // The conversion kernel writes into this memory, so it is allocated for reading and
            // writing even when read-only storage was asked for.
            CUDABuffer::AllocateStorage(host, device, b, kUsageReadWrite);
            Driver_CU_SwizzleScale(host, device, b->rect, static_cast<CUDABuffer*>(t.buffer), b, scale, swizzle);
        } else {
            CUDABuffer::AllocateStorage(host, device, b, code == kModeToDevice ? kUsageReadWrite : kUsageRead);
            Driver_CU_CopyBuffer(host, &device, &b->rect, &b->rect, &raw, b);
        }
        // Only a block held in hostBlock is released. Borrowed pixels are reached through data
        // alone, as with the staging record in Driver_CU_CopyFromMemory, and that pointer is
        // merely dropped.
        if (b->hostBlock)
            host->FreeMemory(b->hostBlock);
        b->hostBlock = nullptr;
        b->data = nullptr;
        return;
    }
    if (code == kModePrivate && b->kind == kKindHost)
        Driver_CPU_SetStorage(host, dev, b, code);
}

// Picks the route by where the two buffers live: host to host goes to the CPU driver, mixed pairs
// to the upload or download function, and device pairs are copied or converted here. A null
// argument, or a device buffer this device does not own, ends the call silently.
void Driver_CU_CopyBuffer(Host* host, void* dev, const Rect* srcRect, const Rect* dstRect, Buffer* src, Buffer* dst)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    if (!src || !dst || !srcRect || !dstRect)
        return;
    // Mapping comes before the tests below, which look at the array and the device address.
    for (Buffer* b : {src, dst}) {
        if (b->kind != kKindHost && Own(device, b)) {
            device.MakeCurrent();
            static_cast<CUDABuffer*>(b)->Map(device);
        }
    }
    device.MakeCurrent();
    if (Own(device, src) && DeviceKind(src)) {
        auto* s = static_cast<CUDABuffer*>(src);
        // A source that exists only as a mapped array has no linear address to copy from, so
        // SetStorage first gives it one.
        if (s->mappedArray && s->mappedArray->Get() && !s->devicePointer)
            Driver_CU_SetStorage(host, dev, src, kModeToDeviceReadOnly);
    }
    if (dst->kind == kKindHost) {
        if (src->kind == kKindHost)
            Driver_CPU_CopyBuffer(host, nullptr, srcRect, dstRect, src, dst);
        else if (DeviceKind(src) && Own(device, src))
            Driver_CU_CopyToMemory(host, device, *srcRect, *dstRect, static_cast<CUDABuffer*>(src), dst);
        return;
    }
    if (!DeviceKind(dst) || !Own(device, dst))
        return;
    auto* d = static_cast<CUDABuffer*>(dst);
    if (src->kind == kKindHost) {
        Driver_CU_CopyFromMemory(host, device, *srcRect, *dstRect, src, d);
        return;
    }
    if (!DeviceKind(src) || !Own(device, src))
        return;
    auto* s = static_cast<CUDABuffer*>(src);
    // Two records at the same address, or both without memory, end here whatever their rectangles
    // are.
    if (s->devicePointer == d->devicePointer)
        return;
    if (!PixelFormat::GpuEquals(d->format, s->format)) {
        // Device buffers hold their pixels in their own channel order and
        // white: the channels move from the source's order to the
        // destination's and the values take the destination's white, as
        // an upload from host memory does.
        int32_t swizzle[4];
        SwizzleVector(s->format.order, d->format.order, swizzle);
        // With a destination WhiteScale of 1 and a source WhiteScale of 0.5 the values are
        // multiplied by 2.
        const float scale = PixelFormat::WhiteScale(d->format) / PixelFormat::WhiteScale(s->format);
        Driver_CU_SwizzleScale(host, device, *srcRect, s, d, scale, swizzle);
        return;
    }
    if (Empty(*srcRect) || !s->devicePointer || !d->devicePointer)
        return;
    Copy2D(device, *srcRect, *dstRect, s, d, "Driver_CU_CopyBuffer");
}

// Uploads host pixels, either as plain bytes or through a staging buffer and a kernel. It calls
// SetStorage for the staging buffer, which comes back here with the relabelled format and then
// takes the plain copy.
void Driver_CU_CopyFromMemory(Host* host, CUDADevice& device, const Rect& srcRect, const Rect& dstRect, Buffer* src,
                              CUDABuffer* dst)
{
    if (Empty(srcRect) || Empty(dstRect) || !dst->devicePointer)
        return;
    if (!TypesCompatible(src->format.type, dst->format.type))
        throw VQ::Exception("Driver_CU_CopyFromMemory", "data type mismatch");
    // Bytes may go up unchanged only if the white needs no scaling, the device holds the order,
    // and both formats agree for the device.
    if ((HeldAtOwnWhite(src->format, device.nativeFormat) || PixelFormat::WhiteScale(src->format) == 1.0f) &&
        OrderHeldOnDevice(src->format) &&
        PixelFormat::GpuEquals(dst->format, src->format)) {
        Copy2D(device, srcRect, dstRect, src, dst, "Driver_CU_CopyFromMemory");
        return;
    }
    // Staging: the raw pixels go up as they are, the kernel converts them.
    PixelFormat raw = src->format;
    // This changes the label and not the pixels. The swizzle further down is therefore computed
    // from src->format.order, the order the bytes really have.
    if (!OrderHeldOnDevice(raw))
        raw.order = PixelFormat::kOrderRGBA;
    raw.white = 0;
    BufferRef staging(&CudaDriver(), host, &device, NewCudaRecord(device, src->rect, raw));
    CUDABuffer* s = static_cast<CUDABuffer*>(staging.buffer);
    // The staging record borrows the caller's pixels and spans all of src->rect, because data and
    // rowStride describe that whole rectangle and not just the part to be copied.
    s->data = src->data;
    s->rowStride = src->rowStride;
    s->kind = src->kind;
    s->usage = src->usage;
    Driver_CU_SetStorage(host, &device, s, kModeToDevice);
    int32_t swizzle[4];
    SwizzleVector(src->format.order, dst->format.order, swizzle);
    // From the layer's white to the one the device holds (the same where it
    // keeps the layer's own).
    const float scale = PixelFormat::WhiteScale(dst->format) / PixelFormat::WhiteScale(src->format);
    Driver_CU_SwizzleScale(host, device, dstRect, s, dst, scale, swizzle);
}

// Downloads device pixels. Where the layouts differ, the conversion runs on the device into a
// temporary buffer, and a second call of this function copies the result out.
void Driver_CU_CopyToMemory(Host* host, CUDADevice& device, const Rect& srcRect, const Rect& dstRect, CUDABuffer* src,
                            Buffer* dst)
{
    if (Empty(srcRect) || Empty(dstRect) || !src->devicePointer)
        return;
    if (!TypesCompatible(src->format.type, dst->format.type))
        throw VQ::Exception("Driver_CU_CopyToMemory", "data type mismatch");
    if ((HeldAtOwnWhite(dst->format, device.nativeFormat) || PixelFormat::WhiteScale(dst->format) == 1.0f) &&
        OrderHeldOnDevice(dst->format) &&
        PixelFormat::GpuEquals(dst->format, src->format)) {
        Copy2D(device, srcRect, dstRect, src, dst, "Driver_CU_CopyToMemory");
        return;
    }
    PixelFormat tf = src->format;
    // The temporary buffer takes the host side's channel count and type: half pixels bound for a
    // float image are already widened on the device, before the copy.
    tf.channels = dst->format.channels;
    tf.type = dst->format.type;
    BufferRef t(&CudaDriver(), host, &device, Driver_CU_CreateTempBuffer(host, &device, &srcRect, &tf, kUsageReadWrite));
    int32_t swizzle[4];
    SwizzleVector(src->format.order, dst->format.order, swizzle);
    const float scale = PixelFormat::WhiteScale(dst->format) / PixelFormat::WhiteScale(src->format);
    Driver_CU_SwizzleScale(host, device, srcRect, src, static_cast<CUDABuffer*>(t.buffer), scale, swizzle);
    // The converted pixels are in the destination's layout: copied as bytes.
    Buffer bytes = *dst;
    // The shallow copy still points at the caller's pixels, so the data lands there. Only its
    // order and white are relabelled to match the temporary buffer, which sends the nested call
    // down the plain copy path instead of converting again.
    bytes.format.order = t.buffer->format.order;
    bytes.format.white = t.buffer->format.white;
    Driver_CU_CopyToMemory(host, device, srcRect, dstRect, static_cast<CUDABuffer*>(t.buffer), &bytes);
}

// Runs one conversion kernel over rect, reordering channels by swizzle and multiplying by scale.
// Uploads, downloads and device copies between different formats all end up here.
void Driver_CU_SwizzleScale(Host* host, CUDADevice& device, const Rect& rect, CUDABuffer* src, CUDABuffer* dst,
                            float scale, const int32_t swizzle[4])
{
    if (Empty(rect))
        return;
    if (src->format.channels != dst->format.channels)
        throw VQ::Exception("Driver_CU_SwizzleScale", "data type mismatch");
    // The conversion kernels map their threads to the output from its first
    // pixel. A part of a larger buffer is converted into a buffer of the
    // part's own and then copied into its place; pixels around it stay.
    const Rect part{std::max(rect.x0, dst->rect.x0), std::max(rect.y0, dst->rect.y0), std::min(rect.x1, dst->rect.x1),
                    std::min(rect.y1, dst->rect.y1)};
    // The rectangle is clipped to the destination: {20, 20, 140, 60} on a 100 x 100 buffer at the
    // origin leaves {20, 20, 100, 60}. Nothing is left to do if they do not overlap.
    if (Empty(part))
        return;
    if (!(part == dst->rect)) {
        BufferRef converted(&CudaDriver(), host, &device,
                            Driver_CU_CreateTempBuffer(host, &device, &part, &dst->format, kUsageReadWrite));
        auto* c = static_cast<CUDABuffer*>(converted.buffer);
        // The nested call's destination covers exactly this part, so it goes straight to the
        // kernel and the recursion stops after one level.
        Driver_CU_SwizzleScale(host, device, part, src, c, scale, swizzle);
        Copy2D(device, part, part, c, dst, "Driver_CU_SwizzleScale");
        return;
    }
    const int32_t st = src->format.type, dt = dst->format.type;
    std::string kernel;
    LaunchCallback callback = &Driver_CU_ConversionLaunch;
    // A type change is tested first, so half to float uses its own kernel even when the scale is 1
    // and there are four channels.
    if (st != dt) {
        if (!TypesCompatible(st, dt))
            throw VQ::Exception("Driver_CU_SwizzleScale", "data type mismatch");
        kernel = "SwizzleConvHalfFloat";
    } else if (scale == 1.0f && dst->format.channels == 4) {
        // Nothing is to be scaled, so this kernel goes without the custom callback and without the
        // scale parameter.
        kernel = "Swizzle";
        callback = nullptr;
    } else if (dt == PixelFormat::kU16 && dst->format.white == 0x8000) {
        kernel = "SwizzleConvClamp";
    } else {
        kernel = "SwizzleConv";
    }
    // Programs are kept per kernel name on the device, so the module is inflated and built only
    // when no built program is found.
    CUDAProgram* program = device.FindBuiltProgram(kernel);
    if (!program) {
        CUDADevice::ProgramSlot& slot = device.ResetProgramSlot(kernel);
        slot.host = host;
        CompressedBlob module(VQ::Kernels::CudaConvert[0].stream, VQ::Kernels::CudaConvert[0].size);
        const void* text = module.Data();
        // An empty module, as in a build without a CUDA compiler, gives no text and ends here.
        if (!text)
            throw VQ::Exception("CUDA build failure");
        const std::string options = "KERNEL=" + kernel;
        // The stored PTX goes with its length (its closing zero included):
        // the linker reads no further than the inflated text.
        program = static_cast<CUDAProgram*>(
            Driver_CU_BuildProgram(host, &device, text, module.Length(), options.c_str(), nullptr));
        // The slot receives the program only after the build has returned, so an exception on the
        // way leaves no half-made program in it.
        slot.program = program;
        Driver_CU_SetProgramInfo(host, &device, program, kProgramLaunchCallback, 0,
                                 reinterpret_cast<void*>(callback));
        // The variants are named after the destination's layout.
        Driver_CU_SetProgramInfo(host, &device, program, kProgramFormatSource, 0, nullptr);
    }
    // The callback reads these by position: the swizzle has to be entry 0 and the scale entry 1.
    // The last entry is left as constructed.
    KernelParam params[3];
    params[0].name = "swizzle";
    params[0].kind = KernelParam::kInt4;
    for (int i = 0; i < 4; ++i)
        params[0].value[i].i = swizzle[i];
    if (callback) {
        params[1] = KernelParam::Floats("scale", scale);
    }
    Buffer* inputs[1] = {src};
    Driver_CU_RunProgram(host, &device, program, &rect, dst, inputs, 1, params);
}

// Launch callback of the scaling conversion kernels. It does by hand what LaunchWith does from a
// description: output record, point-sampled input texture, then the two values.
int32_t Driver_CU_ConversionLaunch(Host*, void* dev, void* prog, const Rect* region, Buffer* output,
                                   Buffer* const* inputs, uint64_t count, const KernelParam* parameters)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    const CUDAProgram& program = *static_cast<const CUDAProgram*>(prog);
    const Binding bound(output, inputs, count);
    const LaunchDims dims = DefaultLaunchDims(region, parameters);
    CudaBufferData out;
    CudaBufferData::Set(out, bound.Out(), program.pixelScale, program.pixelClamp);
    Texture in;
    in.SetClamp(bound.In(0), device.major, CU_TR_FILTER_MODE_POINT, false, program.pixelScale, program.pixelClamp);
    int32_t swizzle[4];
    float scale = 1.0f;
    const KernelParam* cursor = parameters;
    // The cursor moves on with each read, so these two calls must keep the order in which
    // Driver_CU_SwizzleScale filled the parameters.
    NextParam4(swizzle, cursor);
    NextParam(&scale, cursor);
    // The list holds addresses of locals, in the order of the kernel's parameters; they have to
    // stay in scope until LaunchKernel returns.
    std::vector<void*> arguments = {&out, &in.record, swizzle, &scale};
    LaunchKernel(device, program, dims, arguments);
    return 0;
}

} // namespace VQ::GPGPU
