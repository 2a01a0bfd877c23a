// The mask node: names, bounds, input regions and the CPU render.
#include "ip/blend/MaskFilter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "gpgpu/DriverOps.h"
#include "ip/blend/MaskGeneric.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/RectPredicates.h"

namespace VQ::Kernels {
// The OpenCL programs of the twelve modes and the solid fill
// (ip/blend/Mask.cl, ip/blend/MaskSolid.cl).
extern const VQ::GPGPU::SourceChunk OpenCLMaskCompRGB[], OpenCLMaskCompRGBInv[], OpenCLMaskCompAlpha[], OpenCLMaskCompAlphaInv[],
    OpenCLMaskRGBRGB[], OpenCLMaskRGBRGBInv[], OpenCLMaskRGBAlpha[], OpenCLMaskRGBAlphaInv[], OpenCLMaskAlphaRGB[], OpenCLMaskAlphaRGBInv[],
    OpenCLMaskAlphaAlpha[], OpenCLMaskAlphaAlphaInv[], OpenCLMaskSolid[];
}

namespace VQ::IP {

// The name doubles as the GPU program's name, so it must match the kernel's. An output mask with
// maskToColor clear and maskFromColor set has code 2 * 4 + 0 = 8 and is MaskAlphaRGB, or
// MaskAlphaRGBInv when inverted.
const char* MaskModeName(MaskMode mode)
{
    switch (mode.code) {
    case 0: return mode.invert ? "MaskCompRGBInv" : "MaskCompRGB";
    case 1: return mode.invert ? "MaskCompAlphaInv" : "MaskCompAlpha";
    case 4: return mode.invert ? "MaskRGBRGBInv" : "MaskRGBRGB";
    case 5: return mode.invert ? "MaskRGBAlphaInv" : "MaskRGBAlpha";
    case 8: return mode.invert ? "MaskAlphaRGBInv" : "MaskAlphaRGB";
    case 9: return mode.invert ? "MaskAlphaAlphaInv" : "MaskAlphaAlpha";
    default: return "";
    }
}

MaskFilter::MaskFilter(FilterPtr base, FilterPtr overlay, FilterPtr maskInput, bool a, bool b, bool c, bool inv)
    : maskOutput(a), maskToColor(b), maskFromColor(c), invert(inv)
{
    // The order is fixed: bounds, input regions and the kernels all address base, overlay and mask
    // input as 0, 1 and 2.
    AddInput(base);
    AddInput(overlay);
    AddInput(maskInput);
}

MaskFilter::~MaskFilter() { solidProgram.reset(); }

bool MaskFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    // The four flags fully determine the mode, so they are compared; solidProgram is built from
    // them and is left out.
    auto* o = dynamic_cast<const MaskFilter*>(&other);
    return o && o->maskOutput == maskOutput && o->maskToColor == maskToColor && o->maskFromColor == maskFromColor &&
           o->invert == invert;
}

namespace {
// r is taken by value because IntersectRect narrows its first argument in place.
Rect Intersect(Rect r, const Rect& s) { return IntersectRect(r, s); }

// The bounding box of r and s; an empty r adds nothing, so that an image
// input shown only where a disjoint mask input has pixels does not widen the
// bounds.
Rect Extend(const Rect& r, const Rect& s)
{
    if (IsInfinite(r))
        return r;
    // Without this test the min and max below would stretch the box to the coordinates of an empty
    // r.
    if (IsEmpty(r))
        return s;
    return {std::min(r.x0, s.x0), std::min(r.y0, s.y0), std::max(r.x1, s.x1), std::max(r.y1, s.y1)};
}
} // namespace

Rect MaskFilter::Bounds()
{
    if (inputs.size() < 3)
        return CombinedBounds();
    const Rect b2 = inputs[2]->Bounds();
    if (maskOutput)
        return b2;
    const Rect b0 = inputs[0]->Bounds(), b1 = inputs[1]->Bounds();
    // Outside the mask input m is 0, so one image shows everywhere and the other only inside the
    // mask. With x ranges base 0-100, overlay 50-200 and mask 80-150, the plain mode gives 80-150
    // extended by the base, 0-150; the inverted one gives 80-100 extended by the overlay, 50-200.
    return invert ? Extend(Intersect(b2, b0), b1) : Extend(Intersect(b2, b1), b0);
}

std::string MaskFilter::BoundsExpression()
{
    // The expression counts inputs from 1, so bounds3 is inputs[2]. It has to describe the same
    // rectangle that Bounds computes for three inputs.
    if (maskOutput)
        return "bounds3";
    return invert ? "extend(intersect(bounds1, bounds3), bounds2)" : "extend(intersect(bounds2, bounds3), bounds1)";
}

Rect MaskFilter::InputRegion(const Rect& region, int i)
{
    // r0 is the part of the region the input itself covers, and r1 cuts that to the mask as well.
    // The image shown where m is 0 needs r0; the other one contributes only under the mask and
    // needs just r1.
    const Rect r0 = (i == 0 || i == 1) ? Intersect(region, inputs[static_cast<size_t>(i)]->Bounds()) : region;
    const Rect r1 = inputs.size() >= 3 ? Intersect(r0, inputs[2]->Bounds()) : r0;
    // Mask output takes nothing from the images except the base's alpha when maskToColor is set,
    // so the others are asked for nothing.
    if (maskOutput && (i == 0 || i == 1) && !(i == 0 && maskToColor))
        return kEmptyRect;
    if (i == 0)
        return invert ? r1 : r0;
    if (i == 1)
        return invert ? r0 : r1;
    return r1;
}

// --- GPU program ---------------------------------------------------------------

VQ::IP::ProgramSource MaskFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

VQ::IP::ProgramSource MaskFilter::ProgramSourceFor(GpuBackend driver) const
{
    // One module holds every mode: the entry is the mode's name.
    if (driver == GpuBackend::Cuda)
        return CudaProgramSource("Mask", VQ::Kernels::CudaMask, &VQ::CU::LaunchMask, Name());
    if (driver == GpuBackend::OpenCL) {
        const VQ::GPGPU::SourceChunk* table = nullptr;
        // ModeCode yields only 0, 1, 4, 5, 8 and 9, so the default case stands for 9.
        switch (ModeCode()) {
        case 0: table = invert ? VQ::Kernels::OpenCLMaskCompRGBInv : VQ::Kernels::OpenCLMaskCompRGB; break;
        case 1: table = invert ? VQ::Kernels::OpenCLMaskCompAlphaInv : VQ::Kernels::OpenCLMaskCompAlpha; break;
        case 4: table = invert ? VQ::Kernels::OpenCLMaskRGBRGBInv : VQ::Kernels::OpenCLMaskRGBRGB; break;
        case 5: table = invert ? VQ::Kernels::OpenCLMaskRGBAlphaInv : VQ::Kernels::OpenCLMaskRGBAlpha; break;
        case 8: table = invert ? VQ::Kernels::OpenCLMaskAlphaRGBInv : VQ::Kernels::OpenCLMaskAlphaRGB; break;
        default: table = invert ? VQ::Kernels::OpenCLMaskAlphaAlphaInv : VQ::Kernels::OpenCLMaskAlphaAlpha; break;
        }
        return VQ::IP::ProgramSource(Name(), table);
    }
    return {};
}

VQ::IP::ProgramSource MaskFilter::SolidProgramSourceFor(GpuBackend driver)
{
    if (driver == GpuBackend::Cuda)
        return CudaProgramSource("Solid", VQ::Kernels::CudaSolid, &VQ::CU::LaunchSolid);
    if (driver == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Solid", VQ::Kernels::OpenCLMaskSolid);
    return {};
}

void MaskFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (maskOutput && invert) {
        VQ::IP::ProgramSource solid = SolidProgramSourceFor(GpuBackendOf(context));
        // A back end without the fill builds nothing: the node stays without
        // a program and renders on the CPU.
        if (solid.IsEmpty())
            return;
        // A rebuild keeps the same program object. Its context follows the node's own program when
        // there is one.
        if (!solidProgram)
            solidProgram = GPGPUProgram::MakeShared();
        solidProgram->context = program ? program->context : context;
        BuildGpuProgram(context, solidProgram, std::move(solid), nullptr, true, true, true);
    }
    FilterBase::BuildProgram(host, context, f);
}

void MaskFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs)
{
    GPGPUContext* context = output.context;
    const Rect region = output.rect;
    Rect m = region;
    if (inputs.size() >= 3 && inputs[2])
        IntersectRect(m, inputs[2]->rect);
    else
        m = kEmptyRect;
    // Any overlap with the mask hands the whole region to the mode's kernel. Past this test the
    // mask value is 0 at every pixel, or 1 when inverted, and the result needs no mask at all.
    if (!IsEmpty(m)) {
        FilterBase::RenderGpu(host, output, inputs);
        return;
    }
    const VQ::GPGPU::DriverOps& ops = *context->ops;
    if (maskOutput && invert) {
        // This fill is the only way to produce white here, so a missing handle has to stop the
        // render.
        if (!solidProgram || !solidProgram->handle)
            throw Exception(Name(), "the solid fill is not built");
        KernelParam params[2] = {KernelParam::Floats("color", 1.0f, 1.0f, 1.0f, 1.0f, 4), KernelParam{}};
        solidProgram->Bind(region, output.buffer).Launch(nullptr, 0, params, Name());
        return;
    }
    if (maskOutput) {
        ops.ClearBuffer(context->host, context->device, &region, output.buffer);
        return;
    }
    // The image shown where the mask is 0; where it does not cover the whole
    // region the kernel writes its pixels and transparent black around them.
    VQ::GPGPU::Buffer* shown = inputs.size() >= 2 ? inputs[invert ? 1 : 0] : nullptr;
    // A plain copy reads the whole region from the shown image, so that image must contain it. For
    // a region of x 0-100 and an image of 20-80 the copy would read outside the buffer.
    if (shown && RectContains(shown->rect, region)) {
        ops.CopyBuffer(context->host, context->device, &region, &region, shown, output.buffer);
        return;
    }
    FilterBase::RenderGpu(host, output, inputs);
}

// --- CPU render --------------------------------------------------------------

namespace {

struct FillCall {
    Layer* layer;
    Rect strip;
};

// Fills part i of n of the strip. Neighbouring parts compute their common edge with the same
// formula, so they leave no gap and no overlap: 10 rows in 3 parts become 0-3, 3-6 and 6-10. The
// product is taken in 64 bits because height times index can exceed 32.
int FillBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* call = static_cast<FillCall*>(user);
    const Rect& s = call->strip;
    const int64_t h = static_cast<int64_t>(s.y1) - s.y0;
    Rect band{s.x0, static_cast<int32_t>(s.y0 + h * static_cast<int64_t>(i) / static_cast<int64_t>(n)), s.x1,
              static_cast<int32_t>(s.y0 + h * static_cast<int64_t>(i + 1) / static_cast<int64_t>(n))};
    MaskFilter::FillWhite(*call->layer, band);
    return 0;
}

void ClearSpan(Layer& out, int32_t x0, int32_t x1, int32_t y)
{
    // An empty or reversed span must stop here, since a negative width would turn into a huge
    // size_t. Zero bytes are transparent black in integer and float formats alike.
    if (x1 > x0)
        std::memset(out.PixelAddress(x0, y), 0, static_cast<size_t>(x1 - x0) * static_cast<size_t>(out.PixelStride()));
}

// The strip holds the chosen input where it has pixels and transparent black
// elsewhere; an output that is that input's memory already holds it.
void CopyStrip(Layer& out, const Layer* src, const Rect& s)
{
    // c is the part of the strip that src can supply. It stays empty for a null src or one without
    // pixels, and then every row is cleared.
    Rect c = kEmptyRect;
    if (src && src->Data()) {
        c = s;
        IntersectRect(c, *src->Rect());
    }
    const bool copy = !IsEmpty(c);
    for (int32_t y = s.y0; y < s.y1; ++y) {
        if (!copy || y < c.y0 || y >= c.y1) {
            ClearSpan(out, s.x0, s.x1, y);
            continue;
        }
        // For a strip of x 0-100 and c of 20-80, the row is cleared over 0-20, copied over 20-80
        // and cleared over 80-100.
        ClearSpan(out, s.x0, c.x0, y);
        uint8_t* d = out.PixelAddress(c.x0, y);
        const uint8_t* from = src->PixelAddress(c.x0, y);
        // memmove rather than memcpy, as the two rows may overlap when input and output share
        // memory.
        if (d != from)
            std::memmove(d, from, static_cast<size_t>(c.x1 - c.x0) * static_cast<size_t>(out.PixelStride()));
        ClearSpan(out, c.x1, s.x1, y);
    }
}

} // namespace

void MaskFilter::FillWhite(Layer& layer, const Rect& band)
{
    const Depth d = DepthOf(layer);
    DispatchDepth(d, [&](auto tag) {
        using T = typename decltype(tag)::Traits;
        using S = typename T::Sample;
        const S white = static_cast<S>(T::white);
        for (int32_t y = band.y0; y < band.y1; ++y) {
            uint8_t* p = layer.PixelAddress(band.x0, y);
            // Four samples make a pixel, so a band 10 pixels wide takes 40 writes per row, alpha
            // included. memcpy places each sample without relying on the alignment of the address.
            for (int64_t i = 0; i < (static_cast<int64_t>(band.x1) - band.x0) * 4; ++i)
                std::memcpy(p + i * static_cast<int64_t>(sizeof(S)), &white, sizeof(S));
        }
    });
}

void MaskFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (ins.size() != 3 || !ins[0] || !ins[1] || !ins[2])
        throw Exception("Missing inputs.");
    const int code = ModeCode();
    // Inputs the mode does not read are passed as null: the overlay for codes 4 and 5, both images
    // for 8 and 9.
    CheckKernelInputs(output,
                      {Kernels::MaskReads(code, 0) ? ins[0] : nullptr, Kernels::MaskReads(code, 1) ? ins[1] : nullptr,
                       ins[2]},
                      false);
    const Rect q = *output.Rect();
    Rect m = q;
    if (ins[2]->Data())
        IntersectRect(m, *ins[2]->Rect());
    else
        m = kEmptyRect;
    if (!(m == q)) {
        Rect strips[4];
        int n = 0;
        if (IsEmpty(m)) {
            strips[n++] = q;
        } else {
            // The frame around m is split into top, left, right and bottom, with left and right
            // limited to m's rows so that no pixel is settled twice. For q of 0-100 both ways and
            // m of x 20-60, y 30-70, the left strip is x 0-20, y 30-70.
            strips[n++] = {q.x0, q.y0, q.x1, m.y0};
            strips[n++] = {q.x0, m.y0, m.x0, m.y1};
            strips[n++] = {m.x1, m.y0, q.x1, m.y1};
            strips[n++] = {q.x0, m.y1, q.x1, q.y1};
        }
        for (int i = 0; i < n; ++i) {
            Rect s = strips[i];
            IntersectRect(s, q);
            // Where m touches an edge of the output, the strip on that side has no pixels.
            if (IsEmpty(s))
                continue;
            if (!maskOutput) {
                CopyStrip(output, invert ? ins[1] : ins[0], s);
            } else if (invert) {
                FillCall call{&output, s};
                h.ParallelFor(&FillBand, &call, 0);
            } else {
                for (int32_t y = s.y0; y < s.y1; ++y)
                    ClearSpan(output, s.x0, s.x1, y);
            }
        }
    }
    // RenderBand cuts its bands to the mask's rectangle, so the strips above and the bands never
    // write the same pixel.
    Filter::RenderCpu(h, output, ins);
}

void MaskFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    const Layer& mask = InputLayer(2);
    // With no mask pixels RenderCpu has already settled the entire output.
    if (!mask.Data())
        return;
    Rect b = band;
    if (!IsInfinite(*mask.Rect()))
        IntersectRect(b, *mask.Rect());
    if (IsEmpty(b))
        return;
    // The call holds a pointer to the local b, so it must not be kept beyond this function.
    SelectFormat(Output(), BandCall{this, &b, bandIndex});
}

void MaskFilter::SelectFormat(const Layer& output, const BandCall& call)
{
    DispatchKernelFormat(KernelFormatOf(output), [&](auto tag) { Render<decltype(tag)::format>(call); });
}

namespace {
template <int C, bool I>
struct ModeTag {
    static constexpr int code = C;
    static constexpr bool inv = I;
};

// Turns the run-time mode into a type, so that the row kernel is compiled separately for each
// mode. The key is code * 2 plus the invert flag: code 5 inverted gives 11. Keys that match no
// mode draw nothing.
template <class Fn>
void DispatchMaskMode(MaskMode m, Fn&& fn)
{
    switch (m.code * 2 + (m.invert ? 1 : 0)) {
    case 0: return fn(ModeTag<0, false>{});
    case 1: return fn(ModeTag<0, true>{});
    case 2: return fn(ModeTag<1, false>{});
    case 3: return fn(ModeTag<1, true>{});
    case 8: return fn(ModeTag<4, false>{});
    case 9: return fn(ModeTag<4, true>{});
    case 10: return fn(ModeTag<5, false>{});
    case 11: return fn(ModeTag<5, true>{});
    case 16: return fn(ModeTag<8, false>{});
    case 17: return fn(ModeTag<8, true>{});
    case 18: return fn(ModeTag<9, false>{});
    case 19: return fn(ModeTag<9, true>{});
    default: return;
    }
}

// Sixteen bytes hold one pixel of the widest format, four 32-bit floats.
alignas(16) const uint8_t kZeroPixel01[16] = {};
alignas(16) const uint8_t kZeroPixel2[16] = {};
} // namespace

template <KernelFormat F>
void MaskFilter::Render(const BandCall& call)
{
    MaskFilter& n = *call.node;
    Image::HostProgress<Host> progress(*n.host, call.bandIndex);
    const ImageView out = ImageView::FromLayer(n.Output());
    MaskRowContext ctx;
    for (int k = 0; k < 3; ++k) {
        const Layer& l = n.InputLayer(static_cast<size_t>(k));
        // An input without pixels gets an empty rectangle, so the row kernel reads its zero pixel
        // everywhere instead of the null origin. The values follow the field order of
        // MaskInputView.
        ctx.in[k] = {l.Data() ? *l.Rect() : kEmptyRect, l.Data(), static_cast<int64_t>(l.RowStride()), {0, 0, 0, 0},
                     k < 2 ? kZeroPixel01 : kZeroPixel2};
    }
    DispatchMaskMode(n.Mode(), [&](auto mode) {
        using M = decltype(mode);
        Kernels::MaskRowGeneric<F, M::code, M::inv>(out, ctx, *call.band, progress);
    });
}

} // namespace VQ::IP
