#include "ip/colour/AutoBalanceFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverScopes.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuProgram.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLAutoBalance[];
}

namespace VQ::IP {

namespace {

// A pixel-count threshold from a fraction of the count. A negative fraction
// wraps to a huge unsigned threshold, as a signed value read as unsigned;
// out-of-range values saturate instead of being undefined.
uint32_t Threshold(float t)
{
    t = std::trunc(t);
    if (!(t == t))
        return 0;
    if (t >= 4294967296.0f)
        return UINT32_MAX;
    if (t >= 0.0f)
        return static_cast<uint32_t>(t);
    if (t >= -2147483648.0f)
        return static_cast<uint32_t>(static_cast<int32_t>(t));
    return 0x80000000u;
}

struct GatherContext {
    const Layer* layer;
    KernelFormat format;
    std::atomic<uint32_t> bins[256];
    std::atomic<uint32_t> count;
};

// The bin of one pixel: its brightest colour sample on 0..255, negative
// samples counting as 0.
template <KernelFormat F>
inline uint32_t BinOf(const typename FormatTraits<F>::Sample* p)
{
    using T = FormatTraits<F>;
    constexpr Depth D = T::depth;
    if constexpr (D == Depth::U8) {
        // v * 255 / 255 in float is v exactly for every byte.
        uint8_t v = p[T::R];
        if (p[T::G] > v)
            v = p[T::G];
        if (p[T::B] > v)
            v = p[T::B];
        return v;
    }
    float m;
    if constexpr (D == Depth::F || D == Depth::S16) {
        m = 0.0f;
        for (int c : {T::R, T::G, T::B}) {
            float v = static_cast<float>(p[c]);
            if (v > m)
                m = v;
        }
    } else {
        auto v = p[T::R];
        if (p[T::G] > v)
            v = p[T::G];
        if (p[T::B] > v)
            v = p[T::B];
        m = static_cast<float>(v);
    }
    float b = m * 255.0f;
    if constexpr (D == Depth::U8)
        b = b / 255.0f;
    else if constexpr (D == Depth::S16)
        b = b * 0x1p-14f;
    else if constexpr (D == Depth::U15)
        b = b * 0x1p-15f;
    else if constexpr (D == Depth::U16)
        b = b / 65535.0f;
    if (b > 255.0f)
        b = 255.0f;
    if (!(b >= 0.0f))
        b = 0.0f;
    return static_cast<uint32_t>(b);
}

int GatherBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* ctx = static_cast<GatherContext*>(user);
    const Layer& l = *ctx->layer;
    const Rect r = *l.Rect();
    const uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(r.y1) - r.y0);
    const int32_t y0 = static_cast<int32_t>(r.y0 + static_cast<int64_t>(h * i / n));
    const int32_t y1 = static_cast<int32_t>(r.y0 + static_cast<int64_t>(h * (i + 1) / n));
    uint32_t bins[256] = {};
    DispatchKernelFormat(ctx->format, [&](auto tag) {
        constexpr KernelFormat F = decltype(tag)::format;
        using S = typename FormatTraits<F>::Sample;
        for (int32_t y = y0; y < y1; ++y) {
            const S* p = reinterpret_cast<const S*>(l.PixelAddress(r.x0, y));
            for (int32_t x = r.x0; x < r.x1; ++x, p += 4)
                ++bins[BinOf<F>(p)];
        }
    });
    ctx->count += static_cast<uint32_t>(static_cast<uint64_t>(r.x1 - r.x0) * static_cast<uint64_t>(y1 - y0));
    for (int b = 0; b < 256; ++b)
        if (bins[b])
            ctx->bins[b] += bins[b];
    return 0;
}

} // namespace

ScaleOffsetPair Histogram256::LevelsMap(float lowFraction, float highFraction, float toLow, float toHigh) const
{
    const float N = static_cast<float>(count);
    const uint32_t L = Threshold(N * lowFraction);
    const uint32_t H = Threshold(N * highFraction);
    uint32_t low = 0, high = 0;
    uint64_t C = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        if (C <= L)
            low = i;
        C += bins[i];
        if (C <= H)
            high = i;
    }
    const float lowLevel = static_cast<float>(low) / 255.0f;
    const float highLevel = static_cast<float>(high) / 255.0f;
    // A histogram in one bin puts high below low; that is no range to
    // stretch, so the image stays as it is rather than being inverted.
    if (!(highLevel > lowLevel))
        return {1.0f, 0.0f};
    float scale = (toHigh - toLow) / (highLevel - lowLevel);
    return {scale, toLow - scale * lowLevel};
}

AutoBalanceFilter::AutoBalanceFilter(const FilterPtr& input, float lf, float hf, float tl, float th, bool c)
    : lowFraction(lf), highFraction(hf), toLow(tl), toHigh(th), clamp(c)
{
    AddInput(input);
}

AutoBalanceFilter::~AutoBalanceFilter() { histogramProgram.reset(); }

void AutoBalanceFilter::SetHistogram(const Histogram256& h)
{
    histogram = h;
    histogramValid = true;
}

void AutoBalanceFilter::GatherHistogram(Host& host, Histogram256& destination, const Layer& layer)
{
    auto ctx = std::make_unique<GatherContext>();
    ctx->layer = &layer;
    for (auto& b : ctx->bins)
        b = 0;
    ctx->count = 0;
    if (layer.Data() && !IsEmpty(*layer.Rect())) {
        ctx->format = KernelFormatOf(layer);
        host.ParallelFor(&GatherBand, ctx.get(), 0);
    }
    for (int b = 0; b < 256; ++b)
        destination.bins[b] = ctx->bins[b];
    destination.count = ctx->count;
}

bool AutoBalanceFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    const auto* o = dynamic_cast<const AutoBalanceFilter*>(&other);
    return o && lowFraction == o->lowFraction && highFraction == o->highFraction && toLow == o->toLow &&
           toHigh == o->toHigh && clamp == o->clamp;
}

VQ::IP::ProgramSource AutoBalanceFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    if (GpuBackendOf(context) == GpuBackend::Cuda)
        return CudaBalanceProgramSource(clamp ? BalanceKernel::BalanceClamp : BalanceKernel::Balance);
    if (GpuBackendOf(context) == GpuBackend::OpenCL)
        return OpenCLBalanceProgramSource(clamp ? BalanceKernel::BalanceClamp : BalanceKernel::Balance);
    return BalanceProgramSource(clamp ? BalanceKernel::BalanceClamp : BalanceKernel::Balance);
}

void AutoBalanceFilter::KernelParams(std::vector<KernelParam>& params)
{
    ScaleOffsetPair so = LevelsMap();
    params.push_back(KernelParam::Floats("scale", so.scale, so.scale, so.scale, 1.0f, 4));
    params.push_back(KernelParam::Floats("offset", so.offset, so.offset, so.offset, 0.0f, 4));
}

Rect AutoBalanceFilter::InputRegion(const Rect& region, int)
{
    if (histogramValid)
        return region;
    // The histogram needs every pixel of the input, as far as that is finite.
    Rect b = Bounds();
    return IsInfinite(b) ? region : b;
}

int AutoBalanceFilter::PassThroughInput()
{
    return (!clamp && lowFraction == toLow && highFraction == toHigh) ? 0 : -1;
}

void AutoBalanceFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (!histogramValid && !ins.empty() && ins[0])
        GatherHistogram(h, histogram, *ins[0]);
    Filter::RenderCpu(h, output, ins);
}

void AutoBalanceFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    ScaleOffsetPair so = LevelsMap();
    RenderBalanceBand(*this, KernelFormatOf(Output()), band, bandIndex, clamp ? BalanceKernel::BalanceClamp : BalanceKernel::Balance,
                      BalanceParams::Uniform(so.scale, so.offset));
}

namespace {

constexpr const char* kThreadedName = "AutoBalance";
constexpr const char* kSingleName = "AutoBalance_NOTHREAD";
constexpr const char* kSingleOptions = "-D NOTHREAD";
constexpr const char* kWhite15Option = "-D WHITE15";

// 32-bit atomics on local memory: a device version above 1.0 has them, an
// older device through its extension.
bool HasLocalAtomics(GPGPUContext* context)
{
    int32_t version[5] = {};
    if (context->Info(VQ::GPGPU::kInfoDeviceVersion, version) > 0 && !(version[0] == 1 && version[1] == 0))
        return true;
    char extension[] = "cl_khr_local_int32_base_atomics";
    return context->Info(VQ::GPGPU::kInfoHasExtension, extension) > 0;
}

// Work groups of 256 along the first dimension.
bool HasGroupsOf256(GPGPUContext* context)
{
    uint64_t sizes[3] = {};
    const int32_t most = context->Info(VQ::GPGPU::kInfoWorkGroupSize, sizes);
    return most >= 256 && sizes[0] >= 256;
}

} // namespace

void AutoBalanceFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        // The histogram entry of the levels module: a thread per pixel in
        // blocks of 256 along a row, which the launch values below give. A
        // 15-bit layer reaches the device as unsigned 16-bit samples that no
        // longer tell its white: its entry bins by 0x8000.
        const bool fifteenBit = f.type == PixelFormat::kU16 && f.white == 0x8000;
        VQ::IP::ProgramSource histogram =
            CudaProgramSource("Balance", VQ::Kernels::CudaBalance, &VQ::CU::LaunchAutoBalance,
                              fifteenBit ? "AutoBalance15" : "AutoBalance");
        if (!histogram.IsEmpty()) {
            if (!histogramProgram)
                histogramProgram = GPGPUProgram::MakeShared();
            histogramProgram->context = context;
            threadedHistogram = true;
            BuildGpuProgram(context, histogramProgram, std::move(histogram), nullptr, true, true, true);
        }
        FilterBase::BuildProgram(host, context, f);
        return;
    }
    if (GpuBackendOf(context) != GpuBackend::OpenCL) {
        // The levels program only: without a histogram program a render that
        // must gather one fails over to the CPU (RenderGpu).
        FilterBase::BuildProgram(host, context, f);
        return;
    }
    if (!histogramProgram)
        histogramProgram = GPGPUProgram::MakeShared();
    histogramProgram->context = context;
    // A 15-bit layer's samples reach the device as unsigned 16-bit values
    // that do not tell its white: its programs are built to bin by 0x8000.
    const bool fifteenBit = f.type == PixelFormat::kU16 && f.white == 0x8000;
    const char* threadedOptions = fifteenBit ? kWhite15Option : nullptr;
    const std::string singleOptions = std::string(kSingleOptions) + (fifteenBit ? std::string(" ") + kWhite15Option : "");
    // Once a node of this context fell back to the single-item program,
    // every later one takes it without asking the device again.
    const std::string singleKey = std::string(kSingleName) + ":" + kSingleOptions;
    std::shared_ptr<GPGPUProgram> earlier;
    if (context->FindProgram(earlier, singleKey, true) ||
        context->FindProgram(earlier, singleKey + " " + kWhite15Option, true)) {
        threadedHistogram = false;
        BuildGpuProgram(context, histogramProgram, VQ::IP::ProgramSource(kSingleName, VQ::Kernels::OpenCLAutoBalance),
                        singleOptions.c_str(), true, true, true);
    } else {
        bool built = false;
        if (threadedHistogram && HasLocalAtomics(context) && HasGroupsOf256(context)) {
            try {
                BuildGpuProgram(context, histogramProgram,
                                VQ::IP::ProgramSource(kThreadedName, VQ::Kernels::OpenCLAutoBalance), threadedOptions,
                                true, true, true);
                built = histogramProgram && histogramProgram->handle;
            } catch (const VQ::Exception&) {
                // A device that cannot build the grouped program gets the
                // single-item one; out of memory and cancelling go on.
                built = false;
            }
        }
        if (!built) {
            threadedHistogram = false;
            histogramProgram = GPGPUProgram::MakeShared();
            histogramProgram->context = context;
            BuildGpuProgram(context, histogramProgram,
                            VQ::IP::ProgramSource(kSingleName, VQ::Kernels::OpenCLAutoBalance), singleOptions.c_str(),
                            true, true, true);
        }
    }
    BuildGpuProgram(context, program, ProgramSource(&host, context, f), nullptr, true, true, true);
}

void AutoBalanceFilter::GatherHistogramGpu(Histogram256& destination, GPGPULayer& output, VQ::GPGPU::Buffer* input)
{
    GPGPUContext* context = output.context;
    const VQ::GPGPU::DriverOps& ops = *context->ops;
    // A levels map from a histogram never gathered would be wrong: without
    // a histogram program the node goes to the CPU.
    if (!histogramProgram || !histogramProgram->handle)
        throw Exception("GPU", "the histogram program was not built");
    PixelFormat cell = output.format;
    cell.channels = 1;
    cell.type = PixelFormat::kFloat;
    cell.white = 0;
    const Rect cells{0, 0, 256, 1};
    VQ::GPGPU::BufferRef bins(&ops, context->host, context->device,
                              ops.CreateBuffer(context->host, context->device, &cells, &cell, nullptr,
                                               VQ::GPGPU::kStorageLinear, VQ::GPGPU::kUsageReadWrite));
    if (!bins.buffer)
        throw Exception("GPU", "no buffer for the histogram");
    // The bins as a host buffer of our own, which every driver's copy takes.
    // (The OpenCL table's wrapped host memory is an object of its own type
    // that its FreeBuffer deletes as a plain buffer while it stays in host
    // memory.)
    VQ::GPGPU::Buffer result;
    result.data = reinterpret_cast<uint8_t*>(destination.bins);
    result.rect = cells;
    result.format = cell;
    result.rowStride = static_cast<int64_t>(sizeof destination.bins);
    result.kind = VQ::GPGPU::kKindHost;
    ops.ClearBuffer(context->host, context->device, &cells, bins.buffer);

    const Rect r = input->rect;
    const int64_t w = std::max<int64_t>(0, static_cast<int64_t>(r.x1) - r.x0);
    const int64_t h = std::max<int64_t>(0, static_cast<int64_t>(r.y1) - r.y0);
    const int32_t group = threadedHistogram ? 256 : 1;
    std::vector<KernelParam> params;
    params.push_back(KernelParam::Ints("global", static_cast<int32_t>((w + 255) / 256 * group), static_cast<int32_t>(h),
                                       0, 0, 2));
    params.push_back(KernelParam::Ints("local", group, 1, 0, 0, 2));
    if (threadedHistogram)
        params.push_back(KernelParam::Ints("localmem", 256, 4, 0, 0, 2));
    params.push_back(KernelParam{});
    if (w > 0 && h > 0) {
        VQ::GPGPU::Buffer* in[1] = {input};
        histogramProgram->Bind(r, bins.buffer).Launch(in, 1, params.data(), Name());
    }
    ops.CopyBuffer(context->host, context->device, &cells, &cells, bins.buffer, &result);
    ops.BufferControl(context->host, context->device, bins.buffer, VQ::GPGPU::kControlSync, 0, nullptr);
    destination.count = static_cast<uint32_t>(w * h);
}

void AutoBalanceFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs)
{
    if (!histogramValid)
        GatherHistogramGpu(histogram, output, inputs.at(0));
    FilterBase::RenderGpu(host, output, inputs);
}

} // namespace VQ::IP
