#include "ip/core/ExtendFilter.h"
#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cstring>

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLExtend[];
}

namespace VQ::IP {

FilterPtr MakeExtendFilter(const FilterPtr& input) { return std::make_shared<ExtendFilter>(input); }

namespace {
// One axis of the input region: the part of [lo, hi) inside [blo, bhi), or,
// where the range lies wholly beyond one side, that side's outermost pixel,
// which is all the extension repeats there.
void NearestRange(int32_t lo, int32_t hi, int32_t blo, int32_t bhi, int32_t& o0, int32_t& o1)
{
    if (hi <= blo) {
        o0 = blo;
        o1 = blo + 1;
    } else if (lo >= bhi) {
        o0 = bhi - 1;
        o1 = bhi;
    } else {
        o0 = std::max(lo, blo);
        o1 = std::min(hi, bhi);
    }
}
} // namespace

Rect ExtendFilter::InputRegion(const Rect& region, int input)
{
    const Rect b = inputs[static_cast<size_t>(input)]->Bounds();
    Rect r = region;
    if (IsEmpty(region) || IsInfinite(region) || IsEmpty(b) || IsInfinite(b))
        return IntersectRect(r, b);
    // A region that misses the input's bounds still gets the edge it
    // repeats: the same pixels as where a larger region is extended.
    NearestRange(region.x0, region.x1, b.x0, b.x1, r.x0, r.x1);
    NearestRange(region.y0, region.y1, b.y0, b.y1, r.y0, r.y1);
    return r;
}

ProgramSource ExtendFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("Extend", VQ::Kernels::CudaExtend, &VQ::CU::LaunchOneInput);
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Extend", VQ::Kernels::OpenCLExtend);
    return {};
}

ProgramSource ExtendFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void ExtendFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs)
{
    const VQ::GPGPU::Buffer* in = inputs.empty() ? nullptr : inputs[0];
    // A host-side result without pixels (a render that missed the graph's
    // bounds) has an empty rectangle and no data; a device cannot make an
    // image of it.
    const bool noSource = !in || IsEmpty(in->rect) || (in->kind == VQ::GPGPU::kKindHost && !in->data);
    GPGPUContext* context = output.context;
    if (noSource && context->ops->ClearBuffer) {
        context->ops->ClearBuffer(context->host, context->device, &output.rect, output.buffer);
        return;
    }
    FilterBase::RenderGpu(host, output, inputs);
}

void ExtendFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Layer& out = Output();
    Layer& src = InputLayer(0);
    int bits = out.BitsPerChannel();
    if (bits != 8 && bits != 16 && bits != 32)
        throw Exception("Extend: unsupported pixel depth.");
    const int32_t px = out.PixelStride();
    const Rect s = *src.Rect();
    const bool noSource = IsEmpty(s) || !src.Data();
    // An input that delivered nothing has no pixel size to compare.
    if (!noSource && px != src.PixelStride())
        throw Exception("Extend: input and output pixel sizes differ.");
    if (IsEmpty(band))
        return;
    Image::HostProgress<Host> progress(*host, bandIndex);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        uint8_t* o = out.PixelAddress(band.x0, y);
        if (noSource) {
            // Nothing to repeat: the request missed the input entirely.
            std::memset(o, 0, static_cast<size_t>(band.x1 - band.x0) * static_cast<size_t>(px));
        } else {
            int32_t sy = std::min(std::max(y, s.y0), s.y1 - 1);
            // Columns inside the source copy in one run; the rest clamp.
            int32_t fx0 = std::clamp(s.x0, band.x0, band.x1);
            int32_t fx1 = std::clamp(s.x1, fx0, band.x1);
            const uint8_t* left = src.PixelAddress(s.x0, sy);
            const uint8_t* right = src.PixelAddress(s.x1 - 1, sy);
            for (int32_t x = band.x0; x < fx0; ++x, o += px)
                std::memcpy(o, left, static_cast<size_t>(px));
            if (fx1 > fx0) {
                std::memcpy(o, src.PixelAddress(fx0, sy), static_cast<size_t>(fx1 - fx0) * static_cast<size_t>(px));
                o += static_cast<ptrdiff_t>(fx1 - fx0) * px;
            }
            for (int32_t x = fx1; x < band.x1; ++x, o += px)
                std::memcpy(o, right, static_cast<size_t>(px));
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
    }
}

} // namespace VQ::IP
