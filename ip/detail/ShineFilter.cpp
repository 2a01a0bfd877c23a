#include "ip/detail/ShineFilter.h"
#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cstring>

#include "ip/core/GpuProgram.h"
#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLShine[];
}

namespace VQ::IP {

namespace {
#include "ip/detail/DetailWalker.inl"

// The generic store: clamp (NaN to the lower bound), round half up (half
// away from zero for signed samples).
template <Depth D>
typename DepthTraits<D>::Sample StoreShine(float v)
{
    using T = typename DepthTraits<D>::Sample;
    if constexpr (D == Depth::F) {
        return v;
    } else {
        constexpr float lo = static_cast<float>(DepthTraits<D>::lo), hi = static_cast<float>(DepthTraits<D>::hi);
        const float h = (D == Depth::S16 && v < 0) ? -0.5f : 0.5f;
        float y = v > lo ? v : lo;
        y = y < hi ? y : hi;
        return static_cast<T>(static_cast<int32_t>(y + h));
    }
}

template <Depth D>
struct ShineGeneric {
    using T = typename DepthTraits<D>::Sample;
    static constexpr int kPx = 4 * static_cast<int>(sizeof(T));
    float scale;
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        for (int64_t i = 0; i < count * 4; ++i) {
            T ta, tb, tc;
            std::memcpy(&ta, q[0] + i * sizeof(T), sizeof(T));
            std::memcpy(&tb, q[1] + i * sizeof(T), sizeof(T));
            std::memcpy(&tc, q[2] + i * sizeof(T), sizeof(T));
            const float a = static_cast<float>(ta), b = static_cast<float>(tb), c = static_cast<float>(tc);
            float v = a;
            if (static_cast<double>(b) > 0.001 && b > c)
                v = a * (c / b * scale + (1.0f - scale));
            const T r = StoreShine<D>(v);
            std::memcpy(o + i * sizeof(T), &r, sizeof(T));
        }
    }
    void Edge(int32_t, int32_t, uint8_t* o, const uint8_t* const* q) const { Run(o, q, 1); }
};

} // namespace

bool ShineMixFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const ShineMixFilter*>(&other);
    return o && IsSameKind(other) && o->scale == scale;
}

ProgramSource ShineMixFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("Shine", VQ::Kernels::CudaShine, &VQ::CU::LaunchShineMix);
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Shine", VQ::Kernels::OpenCLShine);
    return {};
}

ProgramSource ShineMixFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

// A device without a signed 16-bit image format of its own holds signed
// layers (white 0x4000) as floats of white 1.0, where the program would take
// them for float layers and skip blurred values up to 0.001 of white, which
// the processor's signed build mixes: the program is told it serves signed
// samples. (A fused program knows them by its channel type.)
void ShineMixFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (GpuBackendOf(context) != GpuBackend::OpenCL || f.type != PixelFormat::kS16 || f.white != 0x4000) {
        FilterBase::BuildProgram(host, context, f);
        return;
    }
    const bool convert = IsPointwise() || ((InputAccess(-1) != 0 || InputAccess(0) != 0) && context->scaleValues);
    BuildGpuProgram(context, program, ProgramSourceFor(GpuBackend::OpenCL), "-D VQ_SHINE_SIGNED=1", convert, false,
                    true);
}

void ShineMixFilter::KernelParams(std::vector<KernelParam>& params) { params.push_back(KernelParam::Floats("scale", scale)); }

void ShineMixFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    if (inputs.size() != 3)
        throw Exception("Missing inputs.");
    DispatchDepth(DepthOf(Output()), [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const ImageView out = ImageView::FromLayer(Output());
        const ImageView views[3] = {ImageView::FromLayer(InputLayer(0)), ImageView::FromLayer(InputLayer(1)),
                                    ImageView::FromLayer(InputLayer(2))};
#define VQ_PICK(Isa)                                                                                          \
    (D == Depth::F ? &ShineEntry##Isa##_F : D == Depth::U8 ? &ShineEntry##Isa##_8 : D == Depth::S16 ? &ShineEntry##Isa##_S16 \
                                         : D == Depth::U15 ? &ShineEntry##Isa##_U15 : &ShineEntry##Isa##_U16)
        const ShineEntry e41 = VQ_PICK(Sse41), e2 = VQ_PICK(Sse2);
#undef VQ_PICK
        const CpuFeatures f = GetCpuFeatures();
        if ((f & kCpuSSE41) && e41(out, views[0], views[1], views[2], band, progress, scale))
            return;
        if ((f & kCpuSSE2) && e2(out, views[0], views[1], views[2], band, progress, scale))
            return;
        ShineGeneric<D> op{scale};
        WalkBand<3>(out, views, 0, ShineGeneric<D>::kPx, band, progress, op);
    });
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void ShineMixFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
