#include "ip/detail/MinMaxFilter.h"
#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpgpu/DriverOps.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/GpuSteps.h"
#include "ip/core/KernelFormat.h"
#include "ip/detail/MinMaxKernels.h"
#include "host/FormatString.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLMax[];
extern const VQ::GPGPU::SourceChunk OpenCLMin[];
extern const VQ::GPGPU::SourceChunk OpenCLMaxX[];
extern const VQ::GPGPU::SourceChunk OpenCLMaxY[];
extern const VQ::GPGPU::SourceChunk OpenCLMinMaxX[];
extern const VQ::GPGPU::SourceChunk OpenCLMinMaxY[];
}

namespace VQ::IP {

// --- node ------------------------------------------------------------------

int32_t MinMaxFilterBase::ClampRadius(int64_t r) { return static_cast<int32_t>(std::clamp<int64_t>(r, 0, kMaxRadius)); }

MinMaxFilterBase::MinMaxFilterBase(const FilterPtr& input, int32_t xr, int32_t yr)
    : xRadius(ClampRadius(xr)), yRadius(ClampRadius(yr))
{
    AddInput(input);
}

int MinMaxFilterBase::Merge(const FilterPtr& input)
{
    auto* o = dynamic_cast<MinMaxFilterBase*>(input.get());
    if (!o || !IsSameKind(*o) || o->passSelector != passSelector)
        return 0;
    xRadius = ClampRadius(static_cast<int64_t>(xRadius) + o->xRadius);
    yRadius = ClampRadius(static_cast<int64_t>(yRadius) + o->yRadius);
    return 1;
}

bool MinMaxFilterBase::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const MinMaxFilterBase*>(&other);
    return o && IsSameKind(other) && o->xRadius == xRadius && o->yRadius == yRadius && o->passSelector == passSelector;
}

bool MinMaxFilterBase::CanFuseInputFor(GPGPUContext* context, int input) const
{
    if (xRadius <= 1 && yRadius <= 1 && const_cast<MinMaxFilterBase*>(this)->PassThroughInput() < 0 &&
        const_cast<MinMaxFilterBase*>(this)->ChooseDevice(context) == 1)
        return false;
    return FilterSeparable::CanFuseInputFor(context, input);
}

uint64_t MinMaxFilterBase::ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f)
{
    const int64_t w = std::max<int64_t>(0, static_cast<int64_t>(region.x1) - region.x0);
    const int64_t h = std::max<int64_t>(0, static_cast<int64_t>(region.y1) - region.y0);
    uint64_t bytes = passSelector == 0 ? static_cast<uint64_t>(w * h * PixelFormat::PixelBytes(f)) : 0;
    if (context && ChooseDevice(context) == 1 && (xRadius > 1 || yRadius > 1)) {
        auto whole = [](int64_t n, int64_t r) { return (n + 2 * r) - ((n + 2 * r) % (2 * r + 1)); };
        bytes += 16 * static_cast<uint64_t>(std::max(h * whole(w, xRadius), w * whole(h, yRadius)));
    }
    return bytes;
}

std::string MinMaxFilterBase::ProgramKey() const
{
    std::string key = Name();
    if (xRadius <= 1 && yRadius <= 1) {
        std::string tail;
        FormatString(tail, "_%d_%d", xRadius, yRadius);
        key += tail;
    }
    return key;
}

Rect MinMaxFilterBase::InputRegion(const Rect& region, int input)
{
    return ExpandedInputRegion(region, {-xRadius, -yRadius, xRadius, yRadius}, input);
}

std::string MinMaxFilterBase::PrepareSource(const std::string& text, const std::string& x, const std::string& y) const
{
    std::string head;
    FormatString(head, "#define %s %d\n#define %s %d\n", x.c_str(), xRadius, y.c_str(), yRadius);
    return head + text + "\n#undef " + x + "\n#undef " + y + "\n";
}

std::string MinMaxFilterBase::OneKernelOptions() const
{
    std::string o;
    FormatString(o, "-D XRADIUS=%d -D YRADIUS=%d", xRadius, yRadius);
    return o;
}

std::vector<KernelParam> MinMaxFilterBase::PassLaunchParams(int pass, const Rect& r, int blocksPerItem) const
{
    const int64_t w = std::max<int64_t>(0, static_cast<int64_t>(r.x1) - r.x0);
    const int64_t h = std::max<int64_t>(0, static_cast<int64_t>(r.y1) - r.y0);
    const int64_t radius = pass == 1 ? xRadius : yRadius;
    const int64_t W = 2 * radius + 1;
    const int64_t per = std::max(blocksPerItem, 1);
    const int64_t slots = blocksPerItem > 0 ? 2 * W : W;
    auto items = [&](int64_t n) { return ((n + 2 * radius) / W + per - 1) / per; };
    auto up64 = [](int64_t n) { return (n + 63) / 64 * 64; };
    auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
    std::vector<KernelParam> p;
    p.push_back(KernelParam::Ints("radius", i32(radius)));
    if (pass == 1) {
        p.push_back(KernelParam::Ints("global", i32(items(w)), i32(up64(h)), 0, 0, 2));
        p.push_back(KernelParam::Ints("local", 1, 64, 0, 0, 2));
        p.push_back(KernelParam::Ints("globalmem1", i32(4 * slots * items(w)), 4, 0, 0, 2));
    } else {
        p.push_back(KernelParam::Ints("global", i32(up64(w)), i32(items(h)), 0, 0, 2));
        p.push_back(KernelParam::Ints("local", 64, 1, 0, 0, 2));
        p.push_back(KernelParam::Ints("globalmem0", i32(4 * slots * items(h)), 4, 0, 0, 2));
    }
    p.push_back(KernelParam{});
    return p;
}

template <class Op>
ProgramSource MinMaxFilterT<Op>::ProgramSourceFor(GpuBackend backend, int program) const
{
    const char* family = kMax ? "Max" : "MinMax";
    if (backend == GpuBackend::OpenCL) {
        if (program == 1)
            return kMax ? VQ::IP::ProgramSource("MaxX", VQ::Kernels::OpenCLMaxX)
                        : VQ::IP::ProgramSource("MinMaxX", VQ::Kernels::OpenCLMinMaxX);
        if (program == 2)
            return kMax ? VQ::IP::ProgramSource("MaxY", VQ::Kernels::OpenCLMaxY)
                        : VQ::IP::ProgramSource("MinMaxY", VQ::Kernels::OpenCLMinMaxY);
        if (xRadius > 1 || yRadius > 1)
            return {};
        std::string name;
        FormatString(name, "%s_%d_%d", family, xRadius, yRadius);
        return VQ::IP::ProgramSource(name, kMax ? VQ::Kernels::OpenCLMax : VQ::Kernels::OpenCLMin);
    }
    if (backend == GpuBackend::Cuda) {
        static const char* const kEntries[2][3] = {{"Min", "MinMaxX", "MinMaxY"}, {"Max", "MaxX", "MaxY"}};
        const int pass = std::clamp(program, 0, 2);
        return CudaProgramSource("MinMax", VQ::Kernels::CudaMinMax,
                                 pass == 0 ? &VQ::CU::LaunchOneInput : &VQ::CU::LaunchMinMaxPass,
                                 kEntries[kMax ? 1 : 0][pass]);
    }
    return {};
}

template <class Op>
ProgramSource MinMaxFilterT<Op>::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    // The stand-alone descriptor (what a fused consumer takes the node
    // from) is the one-kernel OpenCL program of the small radii. Every
    // other case runs as its own launches: on CUDA the one-kernel module is
    // built by BuildProgram, never fused.
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return {};
    return ProgramSourceFor(GpuBackend::OpenCL, 0);
}

template <class Op>
void MinMaxFilterT<Op>::BuildProgram(Host&, GPGPUContext* context, const PixelFormat&)
{
    const GpuBackend backend = GpuBackendOf(context);
    // One kernel on OpenCL for radii up to 1, on CUDA for radii of exactly
    // 1; the passes otherwise.
    if ((backend == GpuBackend::OpenCL && xRadius <= 1 && yRadius <= 1) ||
        (backend == GpuBackend::Cuda && xRadius == 1 && yRadius == 1)) {
        VQ::IP::ProgramSource one = ProgramSourceFor(backend, 0);
        if (one.IsEmpty())
            return;
        const std::string options = OneKernelOptions();
        BuildGpuProgram(context, program, std::move(one), options.c_str(), false, true, true);
        return;
    }
    VQ::IP::ProgramSource rows = ProgramSourceFor(backend, 1), columns = ProgramSourceFor(backend, 2);
    if (rows.IsEmpty() || columns.IsEmpty())
        return;
    if (!rowProgram)
        rowProgram = GPGPUProgram::MakeShared();
    rowProgram->context = context;
    BuildGpuProgram(context, rowProgram, std::move(rows), nullptr, false, true, true);
    BuildGpuProgram(context, program, std::move(columns), nullptr, false, true, true);
}

std::string MinMaxFilterBase::PrepareSource(Host*, GPGPUContext* context, const PixelFormat&, const std::string& text,
                                            bool obfuscated)
{
    auto M = [&](const char* n) { return context ? context->MapIdentifier(n, obfuscated) : std::string(n); };
    return PrepareSource(text, M("XRADIUS"), M("YRADIUS"));
}

namespace {

// Blocks of outputs per work item of an OpenCL pass.
constexpr int kBlocksPerItem = 8;

} // namespace

void MinMaxFilterBase::RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs)
{
    if (passSelector == 0 && !rowProgram) {
        FilterBase::RenderGpu(host, output, inputs);
        return;
    }
    GPGPUContext* context = output.context;
    VQ::GPGPU::Buffer* input = inputs.at(0);
    const Rect& out = output.rect;
    // The OpenCL pass takes runs of blocks per work item, so that a line's
    // samples are read about once; enough items remain for the device.
    const int per = GpuBackendOf(context) == GpuBackend::OpenCL ? kBlocksPerItem : 0;
    if (passSelector == 1) {
        RunOnDevice(rowProgram, out, output.buffer, {input}, PassLaunchParams(1, out, per), Name());
        return;
    }
    if (passSelector == 2) {
        RunOnDevice(program, out, output.buffer, {input}, PassLaunchParams(2, out, per), Name());
        return;
    }
    // Both passes: the rows into a buffer over the output's columns and the
    // input's rows, then the columns from it.
    const Rect between{out.x0, input->rect.y0, out.x1, input->rect.y1};
    const std::shared_ptr<GPGPULayer> temp = NewDeviceLayer(context, between, output.format, false, Name());
    RunOnDevice(rowProgram, between, temp->buffer, {input}, PassLaunchParams(1, between, per), Name());
    RunOnDevice(program, out, output.buffer, {temp->buffer}, PassLaunchParams(2, out, per), Name());
}

void MinMaxFilterBase::SplitInto(const std::shared_ptr<MinMaxFilterBase>& rowNode)
{
    rowNode->passSelector = 1;
    splitPartner = rowNode;
    passSelector = 2;
    xRadius = 0;
    ClearInputs();
    AddInput(rowNode);
}

void MaxFilter::Expand(Host&, GPGPUContext*, const PixelFormat*)
{
    if (passSelector != 0 || xRadius <= 1 || yRadius <= 1)
        return;
    SplitInto(std::make_shared<MaxFilter>(inputs.at(0), xRadius, 0));
}

void MinFilter::Expand(Host&, GPGPUContext*, const PixelFormat*)
{
    if (passSelector != 0 || xRadius <= 1 || yRadius <= 1)
        return;
    SplitInto(std::make_shared<MinFilter>(inputs.at(0), xRadius, 0));
}

// --- CPU passes ------------------------------------------------------------

namespace {

// The radius no larger than needed: beyond the largest distance between a
// band pixel and an input pixel along the pass a window cannot grow, so the
// scratch stays bounded by the image however large the radius.
int32_t EffectiveRadius(int32_t r, int64_t b0, int64_t b1, int64_t i0, int64_t i1)
{
    if (i1 <= i0 || b1 <= b0)
        return 0;
    int64_t reach = std::max(std::llabs(b1 - 1 - i0), std::llabs(i1 - 1 - b0));
    return static_cast<int32_t>(std::min<int64_t>(r, reach));
}

template <class T>
bool Greater(T a, T b)
{
    return a > b;  // ordered for floats: a NaN is never greater
}
template <class T>
bool SameValue(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>)
        return std::memcmp(&a, &b, sizeof(T)) == 0;  // NaN finds itself
    else
        return a == b;
}

// A sorted window of one channel: insertion and removal scan from the top.
template <class T>
struct Window {
    T* v;
    int64_t n = 0;
    void Insert(T x)
    {
        int64_t i = n;
        while (i > 0 && Greater(v[i - 1], x)) {
            v[i] = v[i - 1];
            --i;
        }
        v[i] = x;
        ++n;
    }
    void Remove(T x)
    {
        // Compared by bit pattern and bounded by the window: a value that is
        // not equal to itself (NaN) can neither be missed nor walk below 0.
        int64_t i = n - 1;
        while (i >= 0 && !SameValue(v[i], x))
            --i;
        if (i < 0)
            return;
        for (; i + 1 < n; ++i)
            v[i] = v[i + 1];
        --n;
    }
};

template <class T, bool kMax>
void ScalarLine(const uint8_t* src, int64_t inStep, int64_t in0, int64_t in1, uint8_t* dst, int64_t outStep,
                int64_t b0, int64_t b1, int64_t r, T* scratch)
{
    Window<T> win[4];
    for (int c = 0; c < 4; ++c)
        win[c].v = scratch + c * (2 * r + 1);
    auto sample = [&](int64_t k, int c) {
        T t;
        std::memcpy(&t, src + (k - in0) * inStep + c * static_cast<int64_t>(sizeof(T)), sizeof(T));
        return t;
    };
    const int64_t S = std::max(b0 - r, in0), E = std::min(b1 + r, in1);
    for (int64_t k = std::max(b0 - r, S); k < std::min(b0 + r, E); ++k)
        for (int c = 0; c < 4; ++c)
            win[c].Insert(sample(k, c));
    for (int64_t x = b0; x < b1; ++x) {
        if (x + r >= S && x + r < E)
            for (int c = 0; c < 4; ++c)
                win[c].Insert(sample(x + r, c));
        uint8_t* o = dst + (x - b0) * outStep;
        for (int c = 0; c < 4; ++c) {
            const Window<T>& w = win[c];
            T t = w.n == 0 ? T(0) : kMax ? w.v[w.n - 1] : w.v[0];
            std::memcpy(o + c * static_cast<int64_t>(sizeof(T)), &t, sizeof(T));
        }
        if (x - r >= S && x - r < E)
            for (int c = 0; c < 4; ++c)
                win[c].Remove(sample(x - r, c));
    }
}

template <class T, bool kMax, bool kRows>
void ScalarPass(const ImageView& out, const ImageView& in, uint8_t* scratch, const Rect& band, Image::Progress& progress,
                int32_t r)
{
    constexpr int64_t px = 4 * sizeof(T);
    T* sc = reinterpret_cast<T*>(scratch);
    if constexpr (kRows) {
        for (int32_t y = band.y0; y < band.y1; ++y) {
            uint8_t* o = out.data + (static_cast<int64_t>(y) - out.rect.y0) * out.stride +
                         (static_cast<int64_t>(band.x0) - out.rect.x0) * px;
            if (y < in.rect.y0 || y >= in.rect.y1)
                std::memset(o, 0, static_cast<size_t>((static_cast<int64_t>(band.x1) - band.x0) * px));
            else
                ScalarLine<T, kMax>(in.data + (static_cast<int64_t>(y) - in.rect.y0) * in.stride, px, in.rect.x0,
                                    in.rect.x1, o, px, band.x0, band.x1, r, sc);
            if (((y - band.y0) & 31) == 0)
                progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
        }
    } else {
        for (int32_t x = band.x0; x < band.x1; ++x) {
            uint8_t* o = out.data + (static_cast<int64_t>(band.y0) - out.rect.y0) * out.stride +
                         (static_cast<int64_t>(x) - out.rect.x0) * px;
            if (x < in.rect.x0 || x >= in.rect.x1) {
                for (int32_t y = band.y0; y < band.y1; ++y, o += out.stride)
                    std::memset(o, 0, px);
            } else {
                ScalarLine<T, kMax>(in.data + (static_cast<int64_t>(x) - in.rect.x0) * px, in.stride, in.rect.y0,
                                    in.rect.y1, o, out.stride, band.y0, band.y1, r, sc);
            }
            if (((x - band.x0) & 31) == 0)
                progress.Update(static_cast<uint64_t>(x - band.x0), static_cast<uint64_t>(band.x1 - band.x0));
        }
    }
}

struct PassEntries {
    MinMaxEntry sse41;
    MinMaxEntry sse2;
};

template <bool kMax, bool kRows>
PassEntries EntriesFor(Depth d)
{
    // Only the unsigned 16-bit passes have an SSE4.1 build.
#define VQ_PICK(Fmt)                                                                                \
    kRows ? (kMax ? &MaxXEntrySse2_##Fmt : &MinXEntrySse2_##Fmt) : (kMax ? &MaxYEntrySse2_##Fmt : &MinYEntrySse2_##Fmt)
    switch (d) {
    case Depth::F: return {nullptr, VQ_PICK(F)};
    case Depth::U8: return {nullptr, VQ_PICK(8)};
    case Depth::S16: return {nullptr, VQ_PICK(S16)};
    default:
        return {kRows ? (kMax ? &MaxXEntrySse41_U16 : &MinXEntrySse41_U16)
                      : (kMax ? &MaxYEntrySse41_U16 : &MinYEntrySse41_U16),
                VQ_PICK(U16)};
    }
#undef VQ_PICK
}

template <bool kMax, bool kRows>
void RenderPass(int32_t radius, Host& host, Layer& output, Layer& input, const Rect& band, uint64_t bandIndex)
{
    if (IsEmpty(band))
        return;
    Depth d = DepthOf(input);  // throws for a depth without kernels
    if (d == Depth::U15)
        d = Depth::U16;  // the extremum does not care about the white value
    Image::HostProgress<Host> progress(host, bandIndex);
    const ImageView out = ImageView::FromLayer(output);
    const ImageView in = ImageView::FromLayer(input);
    const Rect ir = in.rect;
    const int32_t r = kRows ? EffectiveRadius(radius, band.x0, band.x1, ir.x0, ir.x1)
                            : EffectiveRadius(radius, band.y0, band.y1, ir.y0, ir.y1);
    const uint64_t W = 2 * static_cast<uint64_t>(r) + 1;
    Memory scratch = host.NewMemory();
    const CpuFeatures features = GetCpuFeatures();
    const PassEntries e = EntriesFor<kMax, kRows>(d);
    const uint64_t bytes = MinMaxScratchBytes(r, ir, band);
    if ((features & kCpuSSE41) && e.sse41) {
        scratch->Allocate(bytes);
        if (e.sse41(out, in, scratch->Data(), band, progress, r))
            return;
    }
    if (features & kCpuSSE2) {
        scratch->Allocate(bytes);
        if (e.sse2(out, in, scratch->Data(), band, progress, r))
            return;
    }
    DispatchDepth(d, [&](auto tag) {
        using T = typename decltype(tag)::Traits::Sample;
        scratch->Allocate(4 * W * sizeof(T));
        ScalarPass<T, kMax, kRows>(out, in, scratch->Data(), band, progress, r);
    });
}

} // namespace

template <class Op>
void MinMaxFilterT<Op>::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    RenderPass<kMax, true>(xRadius, *host, Output(), InputLayer(0), band, bandIndex);
}

template <class Op>
void MinMaxFilterT<Op>::RenderColumnBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    RenderPass<kMax, false>(yRadius, *host, Output(), InputLayer(0), band, bandIndex);
}

template class MinMaxFilterT<MaxOp>;
template class MinMaxFilterT<MinOp>;

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void MinMaxFilterBase::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    FilterSeparable::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
