#include "ip/detail/DifferenceFilter.h"
#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cstring>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLDifference[];
}

namespace VQ::IP {

namespace {
#include "ip/detail/DetailWalker.inl"

template <Depth D>
struct DifferenceGeneric {
    using T = typename DepthTraits<D>::Sample;
    static constexpr int kPx = 4 * static_cast<int>(sizeof(T));
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* a = q[0];
        const uint8_t* b = q[1];
        for (int64_t i = 0; i < count * 4; ++i) {
            T x, y, r;
            std::memcpy(&x, a + i * sizeof(T), sizeof(T));
            std::memcpy(&y, b + i * sizeof(T), sizeof(T));
            if constexpr (D == Depth::F) {
                r = x > y ? x - y : y - x;
            } else {
                // Larger minus smaller; signed samples saturate at 32767.
                const int32_t d = x > y ? int32_t(x) - int32_t(y) : int32_t(y) - int32_t(x);
                r = static_cast<T>(std::min<int32_t>(d, DepthTraits<D>::hi));
            }
            std::memcpy(o + i * sizeof(T), &r, sizeof(T));
        }
    }
    void Edge(int32_t, int32_t, uint8_t* o, const uint8_t* const* q) const { Run(o, q, 1); }
};

} // namespace

DifferenceFilter::DifferenceFilter(const FilterPtr& a, const FilterPtr& b)
{
    if (!a || !b)
        throw Exception("Missing input.");
    AddInput(a);
    AddInput(b);
}

ProgramSource DifferenceFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("Difference", VQ::Kernels::CudaDifference, &VQ::CU::LaunchTwoInput);
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Difference", VQ::Kernels::OpenCLDifference);
    return {};
}

ProgramSource DifferenceFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void DifferenceFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Depth d = DepthOf(Output());
    if (d == Depth::U15)
        d = Depth::U16;  // one unsigned path for both white values
    DispatchDepth(d, [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        if constexpr (D != Depth::U15) {
            Image::HostProgress<Host> progress(*host, bandIndex);
            const ImageView out = ImageView::FromLayer(Output());
            const ImageView a = ImageView::FromLayer(InputLayer(0));
            const ImageView b = ImageView::FromLayer(InputLayer(1));
            DifferenceEntry e41 = D == Depth::F     ? &DifferenceEntrySse41_F
                                  : D == Depth::U8  ? &DifferenceEntrySse41_8
                                  : D == Depth::S16 ? &DifferenceEntrySse41_S16
                                                    : &DifferenceEntrySse41_U16;
            DifferenceEntry e2 = D == Depth::F     ? &DifferenceEntrySse2_F
                                 : D == Depth::U8  ? &DifferenceEntrySse2_8
                                 : D == Depth::S16 ? &DifferenceEntrySse2_S16
                                                   : &DifferenceEntrySse2_U16;
            const CpuFeatures f = GetCpuFeatures();
            if ((f & kCpuSSE41) && e41(out, a, b, band, progress))
                return;
            if ((f & kCpuSSE2) && e2(out, a, b, band, progress))
                return;
            DifferenceGeneric<D> op;
            const ImageView views[2] = {a, b};
            WalkBand<2>(out, views, 0, DifferenceGeneric<D>::kPx, band, progress, op);
        }
    });
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void DifferenceFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
