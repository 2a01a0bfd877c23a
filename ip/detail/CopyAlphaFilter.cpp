#include "ip/detail/CopyAlphaFilter.h"
#include "ip/core/CudaModules.h"

#include <cstring>

#include "ip/core/KernelFormat.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLCopyAlpha[];
}

namespace VQ::IP {

CopyAlphaFilter::CopyAlphaFilter(const FilterPtr& image, const FilterPtr& alphaSource)
{
    if (!image || !alphaSource)
        throw Exception("Missing input.");
    AddInput(image);
    AddInput(alphaSource);
}

int CopyAlphaFilter::Merge(const FilterPtr& input)
{
    if (!input || !IsSameKind(*input) || input->inputs.size() != 2)
        return 0;
    // The colour of an inner copy is its image's; its alpha its source's.
    if (input == inputs[0]) {
        ReplaceInput(input->inputs[0], 0);
        return 3;
    }
    if (input == inputs[1]) {
        ReplaceInput(input->inputs[1], 1);
        return 3;
    }
    return 0;
}

ProgramSource CopyAlphaFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("CopyAlpha", VQ::Kernels::CudaCopyAlpha, &VQ::CU::LaunchTwoInput);
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("CopyAlpha", VQ::Kernels::OpenCLCopyAlpha);
    return {};
}

ProgramSource CopyAlphaFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void CopyAlphaFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    if (IsEmpty(band))
        return;
    const KernelFormat kf = KernelFormatOf(Output());
    DispatchKernelFormat(kf, [&](auto tag) {
        using F = typename decltype(tag)::Traits;
        constexpr int64_t sample = sizeof(typename F::Sample);
        constexpr int64_t px = F::pixelBytes;
        constexpr int64_t alpha = F::A * sample;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const Layer& image = InputLayer(0);
        const Layer& source = InputLayer(1);
        for (int32_t y = band.y0; y < band.y1; ++y) {
            uint8_t* o = Output().PixelAddress(band.x0, y);
            const uint8_t* a = image.PixelAddress(band.x0, y);
            const uint8_t* b = source.PixelAddress(band.x0, y);
            for (int32_t x = band.x0; x < band.x1; ++x, o += px, a += px, b += px) {
                // The output may be the alpha source's own memory: its alpha
                // is read before the image's pixel lands over it.
                uint8_t kept[sizeof(typename F::Sample)];
                std::memcpy(kept, b + alpha, sample);
                std::memmove(o, a, px);
                std::memcpy(o + alpha, kept, sample);
            }
            if (((y - band.y0) & 31) == 0)
                progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
        }
    });
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void CopyAlphaFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
