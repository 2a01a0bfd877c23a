/*
 * Renders a four-stop colour ramp, or one flat colour when the stops agree, on the CPU and
 * describes the same work to CUDA and OpenCL. The solid test decides which GPU program is named
 * and which parameters go with it, and the CPU path repeats that test on the bare parameters. On
 * the CPU a band goes to a vector build if one takes it, otherwise to generic rows, which project
 * each pixel onto the ramp direction and look up each channel at that position.
 */
#include "ip/colour/RampFilter.h"
#include "ip/core/CudaModules.h"

#include <cmath>
#include <cstring>

#include "ip/colour/RampCuda.cuh"
#include "ip/core/PointConvert.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLRamp[];
extern const VQ::GPGPU::SourceChunk OpenCLSolid[];
}

namespace VQ::IP {

// A NaN in either operand makes the two unequal, even when a set is compared with itself.
bool RampFilter::Params::operator==(const Params& o) const
{
    // The walk runs from amount1 across the later members, so it relies on Params being floats
    // laid end to end in declaration order.
    const float* a = &amount1;
    const float* b = &o.amount1;
    // Stops, then the twelve colour channels, then the four coordinates.
    for (int i = 0; i < 18; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}
// A new or resized field trips this; the loop bound in operator== must then change with it.
static_assert(sizeof(RampFilter::Params) == 18 * sizeof(float));

void ComputeRampDirection(const RampFilter::Params& p, float direction[2])
{
    const float dx = p.point2[0] - p.point1[0], dy = p.point2[1] - p.point1[1];
    const float L = dy * dy + dx * dx;
    // Coinciding points give L = 0; the factor 1 avoids dividing by zero and leaves both
    // components 0.
    const float s = L > 0 ? 1.0f / std::sqrt(L) : 1.0f;
    // Scaling by s twice divides by L: points (10, 0) and (14, 0) give L = 16, s = 0.25 and 0.25 *
    // 4 * 0.25 = 0.25 per pixel.
    direction[0] = (s * dx) * s;
    direction[1] = (s * dy) * s;
}

// Stops and points play no part. A NaN channel compares unequal, so it selects the ramp.
bool RampFilter::IsSolid() const
{
    const Params& p = params;
    for (int c = 0; c < 3; ++c)
        if (!(p.color1[c] == p.color2[c] && p.color1[c] == p.color3[c] && p.color1[c] == p.color4[c]))
            return false;
    return true;
}

bool RampFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const RampFilter*>(&other);
    return o && IsSameKind(other) && o->params == params;
}

ProgramSource RampFilter::ProgramSourceFor(GpuBackend backend) const
{
    // The program chosen here must match the list KernelParams builds; both ask IsSolid, so they
    // agree as long as params stay unchanged in between.
    if (backend == GpuBackend::Cuda)
        return IsSolid() ? CudaProgramSource("Solid", VQ::Kernels::CudaSolid, &VQ::CU::LaunchSolid)
                         : CudaProgramSource("Ramp", VQ::Kernels::CudaRamp, &VQ::CU::LaunchRamp);
    if (backend == GpuBackend::OpenCL)
        return IsSolid() ? VQ::IP::ProgramSource("Solid", VQ::Kernels::OpenCLSolid)
                         : VQ::IP::ProgramSource("Ramp", VQ::Kernels::OpenCLRamp);
    // Any other backend gets an empty source.
    return {};
}

ProgramSource RampFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void RampFilter::KernelParams(std::vector<KernelParam>& list)
{
    const Params& p = params;
    auto color = [](const char* n, const float* c) { return KernelParam::Floats(n, c[0], c[1], c[2], 1.0f, 4); };
    // The solid program takes a single colour, with no stops or geometry.
    if (IsSolid()) {
        list.push_back(color("color", p.color1));
        return;
    }
    float d[2];
    ComputeRampDirection(p, d);
    list.push_back(KernelParam::Floats("amount1", p.amount1));
    list.push_back(KernelParam::Floats("amount2", p.amount2));
    list.push_back(KernelParam::Floats("point1", p.point1[0], p.point1[1], 0, 0, 2));
    list.push_back(KernelParam::Floats("direction", d[0], d[1], 0, 0, 2));
    list.push_back(color("color1", p.color1));
    list.push_back(color("color2", p.color2));
    list.push_back(color("color3", p.color3));
    list.push_back(color("color4", p.color4));
}

namespace {

// The colour at ramp position t, channel c: the CUDA program's arithmetic.
inline float RampColour(const RampFilter::Params& p, float t, int c)
{
    return VqRamp::RampValue(t, p.amount1, p.amount2, p.color1[c], p.color2[c], p.color3[c], p.color4[c]);
}

template <KernelFormat KF>
void WritePixel(uint8_t* o, float r, float g, float b)
{
    using F = FormatTraits<KF>;
    using T = typename F::Sample;
    Point::Store<T>(o, F::R, Point::FromFloatTrunc<F::depth>(r));
    Point::Store<T>(o, F::G, Point::FromFloatTrunc<F::depth>(g));
    Point::Store<T>(o, F::B, Point::FromFloatTrunc<F::depth>(b));
    // Alpha is the format's white value, which keeps the output opaque.
    Point::Store<T>(o, F::A, static_cast<T>(F::white));
}

} // namespace

void RampRenderBand(KernelFormat f, const ImageView& out, const Rect& band, Image::Progress& progress,
                    const RampFilter::Params& p)
{
    // Same test as IsSolid, repeated because this function has only the parameters; change both
    // together.
    bool solid = true;
    for (int c = 0; c < 3; ++c)
        if (!(p.color1[c] == p.color2[c] && p.color1[c] == p.color3[c] && p.color1[c] == p.color4[c]))
            solid = false;
    if (!solid) {
        const CpuFeatures features = GetCpuFeatures();
        const float amounts[2] = {p.amount1, p.amount2};
        float colors[12];
        std::memcpy(colors, p.color1, sizeof(float) * 3);
        std::memcpy(colors + 3, p.color2, sizeof(float) * 3);
        std::memcpy(colors + 6, p.color3, sizeof(float) * 3);
        std::memcpy(colors + 9, p.color4, sizeof(float) * 3);
        const float points[4] = {p.point1[0], p.point1[1], p.point2[0], p.point2[1]};
        // A run that returns false falls through to the next choice.
        if ((features & kCpuSSE41) && RampRunSse41(f, out, band, progress, amounts, colors, points))
            return;
        if ((features & kCpuSSE2) && RampRunSse2(f, out, band, progress, amounts, colors, points))
            return;
    }
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat KF = decltype(tag)::format;
        using F = FormatTraits<KF>;
        const int64_t n = static_cast<int64_t>(band.x1) - band.x0;
        if (solid) {
            // One pixel value, converted once.
            uint8_t pixel[F::pixelBytes];
            WritePixel<KF>(pixel, p.color1[0], p.color1[1], p.color1[2]);
            Point::ForEachRow(out, band, F::pixelBytes, progress, [&](int32_t, uint8_t* o) {
                for (int64_t i = 0; i < n; ++i)
                    std::memcpy(o + i * F::pixelBytes, pixel, F::pixelBytes);
            });
            return;
        }
        float d[2];
        ComputeRampDirection(p, d);
        // A ramp along x alone gives every row the same pixels.
        const uint8_t* firstRow = nullptr;
        Point::ForEachRow(out, band, F::pixelBytes, progress, [&](int32_t y, uint8_t* o) {
            // With no y component the row term is 0 for a finite point1[1]; an infinite one would
            // give NaN instead. The copy reads a row already written to this band's output.
            if (d[1] == 0.0f && std::isfinite(p.point1[1]) && firstRow) {
                std::memcpy(o, firstRow, static_cast<size_t>(n * F::pixelBytes));
                return;
            }
            // Taken before the loop below advances o past the row.
            firstRow = o;
            const float dy = (static_cast<float>(y) - p.point1[1]) * d[1];
            for (int64_t i = 0; i < n; ++i, o += F::pixelBytes) {
                // Uses absolute x, so neighbouring bands join: from (10, 0) to (14, 0), x = 12
                // gives 2 * 0.25 = 0.5.
                const float t = (static_cast<float>(band.x0 + i) - p.point1[0]) * d[0] + dy;
                WritePixel<KF>(o, RampColour(p, t, 0), RampColour(p, t, 1), RampColour(p, t, 2));
            }
        });
    });
}

// Works only during a render, while the host and output layer are lent to the node.
void RampFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Image::HostProgress<Host> progress(*host, bandIndex);
    RampRenderBand(KernelFormatOf(Output()), ImageView::FromLayer(Output()), band, progress, params);
}

} // namespace VQ::IP
