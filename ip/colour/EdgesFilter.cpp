/*
 * Combines two layers into an edge image: each colour channel becomes the root of the summed
 * squares of the two positive samples, cut to zero below a threshold, and alpha becomes white.
 * MakeEdgesFilter builds the usual graph, in which two Gaussian convolutions of one source feed
 * the node. For the GPU, ProgramSourceFor names the program and BuildProgram adds a define for
 * signed OpenCL layers. On the CPU, RenderCpu checks the input formats, then RenderBand passes
 * each band to EdgesRenderBand, which tries SSE4.1, then SSE2, then the scalar EdgesRow.
 */
#include "ip/colour/EdgesFilter.h"
#include "ip/core/CudaModules.h"

#include "ip/core/GpuProgram.h"
#include "ip/core/KernelFormat.h"

#include <cmath>

#include "ip/blur/GaussianConvolve.h"
#include "ip/core/PointConvert.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLEdges[];
extern const VQ::GPGPU::SourceChunk OpenCLEdgesInv[];
}

namespace VQ::IP {

// With inv set the node stores the magnitude itself, bright edges on black; without it, white
// minus the magnitude. The threshold is a fraction of white.
EdgesFilter::EdgesFilter(const FilterPtr& input0, const FilterPtr& input1, bool inv, float t)
    : threshold(t), invert(inv)
{
    if (!input0 || !input1)
        throw Exception("Missing input.");
    AddInput(input0);
    AddInput(input1);
}

FilterPtr MakeEdgesFilter(const FilterPtr& input, float size, bool invert, float threshold)
{
    // Both convolutions use the same source and the same sigma on both axes, so their results
    // differ only in the orders (2, 0) and (0, 2) and can be combined sample by sample.
    const BlurSigma sigma{size, size, 0.0f};
    auto dxx = std::make_shared<GaussianConvolveFilter>(input, sigma, 2, 0);
    auto dyy = std::make_shared<GaussianConvolveFilter>(input, sigma, 0, 2);
    return std::make_shared<EdgesFilter>(dxx, dyy, invert, threshold);
}

bool EdgesFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const EdgesFilter*>(&other);
    return o && IsSameKind(other) && o->threshold == threshold && o->invert == invert;
}

ProgramSource EdgesFilter::ProgramSourceFor(GpuBackend backend) const
{
    // The OpenCL programs are named the other way round from the nodes:
    // "Edges" stores the magnitude, "EdgesInv" white minus it.
    if (backend == GpuBackend::OpenCL)
        return invert ? VQ::IP::ProgramSource("Edges", VQ::Kernels::OpenCLEdges)
                      : VQ::IP::ProgramSource("EdgesInv", VQ::Kernels::OpenCLEdgesInv);
    if (backend == GpuBackend::Cuda) {
        // One CUDA module holds both kernels, and their names are swapped against the node's flag
        // just as in OpenCL.
        return CudaProgramSource("Edges", VQ::Kernels::CudaEdges, &VQ::CU::LaunchEdges, invert ? "Edges" : "EdgesInv");
    }
    return {};
}

ProgramSource EdgesFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

// A device without a signed 16-bit image format of its own holds signed
// layers (white 0x4000) as floats of white 1.0, where the program would take
// them for float layers and leave the magnitude unlimited: the program is
// told it serves signed samples.
void EdgesFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    // Only signed 16-bit layers with white 0x4000 on OpenCL need the define; all other cases take
    // the base class's build.
    if (GpuBackendOf(context) != GpuBackend::OpenCL || f.type != PixelFormat::kS16 || f.white != 0x4000) {
        FilterBase::BuildProgram(host, context, f);
        return;
    }
    // A pointwise node always converts; otherwise conversion needs both a nonzero input access and
    // the context's scaleValues.
    const bool convert = IsPointwise() || ((InputAccess(-1) != 0 || InputAccess(0) != 0) && context->scaleValues);
    BuildGpuProgram(context, program, ProgramSourceFor(GpuBackend::OpenCL), "-D VQ_EDGES_SIGNED=1", convert, false,
                    true);
}

void EdgesFilter::KernelParams(std::vector<KernelParam>& list)
{
    // The kernel gets the threshold as a fraction of white, in all four components; the CPU path
    // scales it to sample units itself.
    list.push_back(KernelParam::Floats("thresh", threshold, threshold, threshold, threshold, 4));
}

namespace {

// One entry per depth and alpha position: the colour order does not matter.
template <Depth D, bool kAlphaFirst, bool kInvert>
void EdgesRow(const uint8_t* a, const uint8_t* b, uint8_t* o, int64_t n, float cut)
{
    using T = Point::SampleOf<D>;
    constexpr int px = 4 * sizeof(T);
    constexpr int alpha = kAlphaFirst ? 0 : 3;
    constexpr float white = Point::kScale<D>;
    for (int64_t i = 0; i < n; ++i, a += px, b += px, o += px) {
        // Alpha is set to white whatever the inputs hold, so the result is opaque.
        Point::Store<T>(o, alpha, static_cast<T>(white));
        for (int c = kAlphaFirst ? 1 : 0; c < (kAlphaFirst ? 4 : 3); ++c) {
            float x = static_cast<float>(Point::Load<T>(a, c)), y = static_cast<float>(Point::Load<T>(b, c));
            // Negative samples count as zero, so only positive responses form an edge: -30 and 40
            // give a magnitude of 40, not 50. The comparison also turns a NaN into zero.
            x = x > 0 ? x : 0.0f;
            y = y > 0 ? y : 0.0f;
            float m = std::sqrt(x * x + y * y);
            // A magnitude equal to the threshold is kept.
            if (m < cut)
                m = 0;
            if constexpr (D == Depth::F) {
                // Float results are not clamped: a magnitude of 1.5 is stored as 1.5, or as -0.5
                // when subtracted from white.
                Point::Store<T>(o, c, kInvert ? m : 1.0f - m);
            } else {
                // Signed samples may exceed white up to the type's maximum, and white minus that
                // still fits the type. Other integer formats stop at white, so the subtraction
                // cannot go below zero: 8-bit samples 200 and 200 give about 282.8, limited to
                // 255, and 255 - 255 = 0.
                constexpr float hi = D == Depth::S16 ? 32767.0f : white;
                float y2 = m > 0 ? m : 0.0f;
                y2 = y2 < hi ? y2 : hi;
                // The value is not negative here, so adding a half and truncating rounds to
                // nearest.
                const int32_t r = static_cast<int32_t>(y2 + 0.5f);
                Point::Store<T>(o, c, static_cast<T>(kInvert ? r : static_cast<int32_t>(white) - r));
            }
        }
    }
}

} // namespace

void EdgesRenderBand(KernelFormat kf, bool invert, const ImageView& out, const ImageView& a, const ImageView& b,
                     const Rect& band, Image::Progress& progress, float threshold)
{
    const CpuFeatures features = GetCpuFeatures();
    if ((features & kCpuSSE41) && EdgesRunSse41(kf, invert, out, a, b, band, progress, threshold))
        return;
    if ((features & kCpuSSE2) && EdgesRunSse2(kf, invert, out, a, b, band, progress, threshold))
        return;
    DispatchKernelFormat(kf, [&](auto tag) {
        using F = typename decltype(tag)::Traits;
        constexpr Depth D = F::depth;
        constexpr bool kAlphaFirst = F::A == 0;
        constexpr int px = F::pixelBytes;
        // Brings the threshold to the samples' scale once per band: 0.1 in 8-bit is about 25.5, so
        // a magnitude of 25 is dropped and 26 stays.
        const float cut = threshold * Point::kScale<D>;
        const int64_t n = static_cast<int64_t>(band.x1) - band.x0;
        // Addresses the band's first pixel in row y relative to the layer's own rectangle, as the
        // inputs may be placed differently from the output. The band must lie inside both inputs,
        // because nothing is clipped here; the 64-bit arithmetic keeps large offsets from
        // overflowing.
        auto at = [&](const ImageView& v, int32_t y) {
            return v.data + (static_cast<int64_t>(y) - v.rect.y0) * v.stride + (static_cast<int64_t>(band.x0) - v.rect.x0) * px;
        };
        Point::ForEachRow(out, band, px, progress, [&](int32_t y, uint8_t* o) {
            if (invert)
                EdgesRow<D, kAlphaFirst, true>(at(a, y), at(b, y), o, n, cut);
            else
                EdgesRow<D, kAlphaFirst, false>(at(a, y), at(b, y), o, n, cut);
        });
    });
}

void EdgesFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Image::HostProgress<Host> progress(*host, bandIndex);
    EdgesRenderBand(KernelFormatOf(Output()), invert, ImageView::FromLayer(Output()), ImageView::FromLayer(InputLayer(0)),
                    ImageView::FromLayer(InputLayer(1)), band, progress, threshold);
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void EdgesFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
