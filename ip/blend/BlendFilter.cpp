/*
 * Implements the blend node and routes its rendering. On the CPU, RenderCpu validates the layers
 * and starts the base render; each band then passes through RenderBand, SelectFormat and a format
 * driver to BlendRenderBand. On the GPU, ProgramSource names the kernel and RenderGpu supplies the
 * buffers, and the two must agree on Behind: one names Normal, the other exchanges the inputs.
 * Mode and opacity are const, so bands can read them without a lock.
 */
#include "ip/blend/BlendFilter.h"
#include "ip/core/CudaModules.h"

#include "ip/blend/BlendEntries.h"
#include "ip/core/GpuContext.h"

namespace VQ::Kernels {
// The OpenCL program "Blend" (ip/blend/Blend.cl).
extern const VQ::GPGPU::SourceChunk OpenCLBlend[];
}

namespace VQ::IP {

const char* BlendModeName(int32_t mode)
{
    // Indexed by the mode number, so the order is fixed. ProgramKey puts "k" before these names to
    // form kernel names, so renaming an entry also changes the kernel that is requested.
    static const char* const names[kBlendModeCount] = {
        "Normal",       "Darken",          "Multiply",     "ColorBurn",         "ClassicColorBurn",
        "LinearBurn",   "DarkerColor",     "Add",          "Lighten",           "Screen",
        "ColorDodge",   "ClassicColorDodge", "LinearDodge", "LighterColor",     "Overlay",
        "SoftLight",    "HardLight",       "LinearLight",  "VividLight",        "PinLight",
        "HardMix",      "Difference",      "ClassicDifference", "Exclusion",    "Subtract",
        "Divide",       "Hue",             "Saturation",   "Color",             "Luminosity",
        "StencilAlpha", "StencilLuma",     "SilhouetteAlpha", "SilhouetteLuma", "AlphaAdd",
        "LuminescentPremul", "Average",    "Negation",     "Reflect",           "Glow",
        "Phoenix",      "Behind",          "Replace"};
    return mode >= 0 && mode < kBlendModeCount ? names[mode] : "Behind";
}

namespace {
bool InRange(int32_t mode) { return mode >= 0 && mode < kBlendModeCount; }
} // namespace

FilterPtr MakeBlendFilter(const FilterPtr& backdrop, const FilterPtr& source, int32_t mode, float opacity)
{
    return std::make_shared<BlendFilter>(backdrop, source, mode, opacity);
}

BlendFilter::BlendFilter(FilterPtr backdrop, FilterPtr source, int32_t m, float o) : mode(m), opacity(o)
{
    // Every render path reads two inputs.
    if (!backdrop || !source)
        throw Exception("Missing input.");
    // The order of these calls fixes the indices: input 0 is the backdrop and input 1 the source,
    // as RenderFormat and RenderGpu expect.
    AddInput(backdrop);
    AddInput(source);
}

bool BlendFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const BlendFilter*>(&other);
    // A float comparison: a NaN opacity equals nothing, not even itself.
    return o && o->mode == mode && o->opacity == opacity;
}

std::string BlendFilter::ProgramKey() const
{
    // The key names the kernel a fused program calls: a mode outside 0-42
    // renders as Normal, so it must not share Behind's key.
    return std::string("k") + (InRange(mode) ? Name() : "Normal");
}

// Differs from ProgramKey for Behind alone: mode 41 has the key "kBehind" but runs "kNormal". Mode
// 2 gives "kMultiply" in both, and mode 99 gives "kNormal" in both.
std::string BlendFilter::KernelName() const
{
    return mode == kBlendBehind || !InRange(mode) ? std::string("kNormal") : ProgramKey();
}

VQ::IP::ProgramSource BlendFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    // Without a context there is no back end to choose for, so the source stays empty.
    if (!context)
        return {};
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        // Behind's inputs reach the kernel exchanged already (RenderGpu), so
        // it runs Normal as on every other back end.
        return CudaProgramSource("Blend", VQ::Kernels::CudaBlend, &VQ::CU::LaunchBlend, KernelName().c_str());
    }
    VQ::IP::ProgramSource source("Blend", "");
    if (GpuBackendOf(context) == GpuBackend::OpenCL)
        source.chunks.chunks = VQ::Kernels::OpenCLBlend;
    source.SetExtraText(KernelName());
    return source;
}

int BlendFilter::FuseFlagsFor(GPGPUContext*) const
{
    return mode == kBlendAdd || mode == kBlendSubtract || mode == kBlendDivide ? 0 : FuseFlags();
}

void BlendFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs)
{
    // Behind is "kNormal" with the backdrop laid over the source.
    if (mode == kBlendBehind && inputs.size() == 2) {
        // The exchange happens in a local list, so the caller's list and the node's own input
        // order stay as they were.
        const std::vector<VQ::GPGPU::Buffer*> exchanged{inputs[1], inputs[0]};
        FilterBase::RenderGpu(host, output, exchanged);
        return;
    }
    FilterBase::RenderGpu(host, output, inputs);
}

void BlendFilter::KernelParams(std::vector<KernelParam>& params)
{
    // The mode is not a parameter: it has already been settled by the choice of kernel.
    params.push_back(KernelParam::Floats("opacity", opacity));
}

namespace {
// Defined only where both inputs are.
bool Intersects(int32_t mode)
{
    return mode == kBlendDarken || mode == kBlendStencilAlpha || mode == kBlendStencilLuma;
}
} // namespace

// The mode decides only while boundsMode is 0; any other value overrides it. BoundsExpression
// states the same rule as text, so the two must change together.
Rect BlendFilter::Bounds()
{
    if (boundsMode == 0 && Intersects(mode))
        return IntersectBounds();
    return CombinedBounds();
}

// With horizontal ranges 0-10 and 5-20 and boundsMode 0, Darken intersects them to 5-10, while
// Normal extends them to 0-20.
std::string BlendFilter::BoundsExpression()
{
    if (boundsMode == 0 && Intersects(mode))
        return "intersect(bounds1, bounds2)";
    switch (boundsMode) {
    case 1: return "intersect(bounds1, bounds2)";
    case 3: return "bounds1";
    case 4: return "bounds2";
    default: return "extend(bounds1, bounds2)";
    }
}

// A blended pixel depends only on the input pixels at its own position, so the region needs no
// margin and is just clipped to the input. A request for 0-100 on an input covering 40-200 becomes
// 40-100. The index is not checked and must be 0 or 1.
Rect BlendFilter::InputRegion(const Rect& region, int input)
{
    Rect r = region;
    return IntersectRect(r, inputs[static_cast<size_t>(input)]->Bounds());
}

void BlendFilter::CheckLayers(const Layer& output, const std::vector<Layer*>& layers) const
{
    const KernelFormat f = KernelFormatOf(output);
    const int32_t pixelBytes = DispatchKernelFormat(f, [](auto tag) { return decltype(tag)::Traits::pixelBytes; });
    if (layers.size() != 2 || !layers[0] || !layers[1])
        throw Exception("Missing inputs.");
    auto check = [&](const Layer& l) {
        // An empty input is legal, as InputMayBeEmpty says, so its format is not held against it.
        if (IsEmpty(*l.Rect()))
            return;  // never read
        // Equal depth is not enough at 16 bits, where several encodings share one size; the white
        // value tells them apart.
        if (l.BitsPerChannel() != output.BitsPerChannel() ||
            (output.BitsPerChannel() == 16 && l.WhiteValue() != output.WhiteValue()))
            throw Exception(kInputFormatMismatch);
        // The kernels step through the inputs by the output format's pixel size. An 8-bit layer of
        // three channels has a stride of 3 instead of 4 and is refused here.
        if (l.PixelStride() != pixelBytes)
            throw Exception("Blend", "an input's pixels are not four channels");
    };
    if (!IsEmpty(*output.Rect()) && output.PixelStride() != pixelBytes)
        throw Exception("Blend", "the output's pixels are not four channels");
    check(*layers[0]);
    check(*layers[1]);
}

void BlendFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& layers)
{
    // Checked once, before any band runs: a band never leaves rows unwritten.
    CheckLayers(output, layers);
    // Has to be set before the base call, because the bands it starts read the flag. It is never
    // cleared, so later renders report as well.
    progressFlag = true;
    Filter::RenderCpu(h, output, layers);
}

void BlendFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    SelectFormat(Output(), band, bandIndex);
}

void BlendFilter::SelectFormat(const Layer& output, const Rect& band, uint64_t bandIndex)
{
    using Driver = void (BlendFilter::*)(const Rect&, uint64_t);
    // The table is indexed by the enumerator's value without a check, so its order must match
    // KernelFormat. A format added to the count but not here would leave a null entry to be
    // called.
    static constexpr Driver drivers[kKernelFormatCount] = {
        &BlendFilter::Render_AbgrF,   &BlendFilter::Render_Abgr8,   &BlendFilter::Render_AbgrS16,
        &BlendFilter::Render_ArgbF,   &BlendFilter::Render_Argb8,   &BlendFilter::Render_ArgbU15,
        &BlendFilter::Render_ArgbS16, &BlendFilter::Render_BgraF,   &BlendFilter::Render_Bgra8,
        &BlendFilter::Render_BgraU15, &BlendFilter::Render_BgraS16, &BlendFilter::Render_RgbaF,
        &BlendFilter::Render_Rgba8,   &BlendFilter::Render_RgbaU16, &BlendFilter::Render_RgbaS16};
    (this->*drivers[static_cast<int>(KernelFormatOf(output))])(band, bandIndex);
}

template <KernelFormat F>
void BlendFilter::RenderFormat(const Rect& band, uint64_t bandIndex)
{
    Image::HostProgress<Host> reporting(*host, bandIndex);
    Image::Progress quiet;
    // The cast gives both arms the same type, so the reference binds to the chosen object itself
    // rather than to a copy. The quiet one serves bands rendered without a prior RenderCpu.
    Image::Progress& progress = progressFlag ? static_cast<Image::Progress&>(reporting) : quiet;
    const ImageView out = ImageView::FromLayer(Output());
    const ImageView in0 = ImageView::FromLayer(InputLayer(0));
    const ImageView in1 = ImageView::FromLayer(InputLayer(1));
    // The mode goes down as it is: for Behind, the blend entries exchange the inputs themselves,
    // so swapping them here as RenderGpu does would undo the effect.
    BlendRenderBand(F, out, in0, in1, band, progress, mode, opacity);
}

// Each driver binds one format at compile time, so the format is resolved once per band and not
// per pixel. A new driver also needs its place in SelectFormat's table.
void BlendFilter::Render_AbgrF(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::AbgrF>(b, i); }
void BlendFilter::Render_Abgr8(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::Abgr8>(b, i); }
void BlendFilter::Render_AbgrS16(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::AbgrS16>(b, i); }
void BlendFilter::Render_ArgbF(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::ArgbF>(b, i); }
void BlendFilter::Render_Argb8(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::Argb8>(b, i); }
void BlendFilter::Render_ArgbU15(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::ArgbU15>(b, i); }
void BlendFilter::Render_ArgbS16(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::ArgbS16>(b, i); }
void BlendFilter::Render_BgraF(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::BgraF>(b, i); }
void BlendFilter::Render_Bgra8(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::Bgra8>(b, i); }
void BlendFilter::Render_BgraU15(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::BgraU15>(b, i); }
void BlendFilter::Render_BgraS16(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::BgraS16>(b, i); }
void BlendFilter::Render_RgbaF(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::RgbaF>(b, i); }
void BlendFilter::Render_Rgba8(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::Rgba8>(b, i); }
void BlendFilter::Render_RgbaU16(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::RgbaU16>(b, i); }
void BlendFilter::Render_RgbaS16(const Rect& b, uint64_t i) { RenderFormat<KernelFormat::RgbaS16>(b, i); }

} // namespace VQ::IP
