/*
 * Renders a box blur of varying size in three parallel passes that share one summed-area table.
 * RenderCpu checks the layers, allocates the table over the region InputRegion gives for the
 * output, and hands a Passes struct on its stack to the band callbacks. SumRowsBand writes running
 * sums along the rows, SumColumnsBand adds them up downwards in place, and BlurBand reads box
 * means back from the result. That order is fixed, since each pass needs the complete work of the
 * one before. Each callback tries the SSE4.1 kernel, then the SSE2 one, and falls back to the
 * generic build.
 */
#include "ip/blur/CompoundBlurFilter.h"

#include <algorithm>
#include <cmath>

#include "ip/core/KernelFormat.h"
#include "ip/blur/CompoundBlurKernels.h"
#include "ip/blur/CompoundBlurWalk.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

float CheckedRadius(float r)
{
    // The finite test is needed beside the sign test, since NaN < 0 is false and would let NaN
    // through.
    if (!std::isfinite(r) || r < 0.0f)
        throw Exception("Invalid blur radius.");
    return r > kCompoundBlurMaxRadius ? kCompoundBlurMaxRadius : r;
}

// Everything the band callbacks of one render read.
struct Passes {
    // Filled once by RenderCpu before the first pass; the callbacks only read it, so bands can
    // share it without locking.
    Host* host;
    Depth depth;
    KernelFormat format;
    SatView table;
    ImageView image;
    ImageView output;
    ImageView control;
    float radius;
    bool invert;
};

// Splits the table by rows. A row's running sums depend on no other row, so the bands can run in
// any order.
int SumRowsBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* p = static_cast<Passes*>(user);
    Rect band = BandOfRows(p->table.rect, i, n);
    Image::HostProgress<Host> progress(*p->host, i);
    const CpuFeatures cpu = GetCpuFeatures();
    // A kernel that answers false passes the band on to the next build, so a kernel must not
    // answer true before the whole band is done.
    if ((cpu & kCpuSSE41) && CompoundBlurSumRowsSse41(p->depth, p->table, p->image, band, progress))
        return 0;
    if ((cpu & kCpuSSE2) && CompoundBlurSumRowsSse2(p->depth, p->table, p->image, band, progress))
        return 0;
    CompoundBlurSumRowsGeneric(p->depth, p->table, p->image, band, progress);
    return 0;
}

// Splits the table by columns, not rows: each cell adds the finished cell above it, so a band of
// rows would have to wait for the band over it.
int SumColumnsBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* p = static_cast<Passes*>(user);
    const Rect& r = p->table.rect;
    uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(r.x1) - r.x0);
    // The right edge of band i uses the same formula as the left edge of band i + 1, so no column
    // is skipped or summed twice. For w = 10 and n = 4 the edges are 0, 2, 5, 7 and 10.
    Rect band{static_cast<int32_t>(r.x0 + static_cast<int64_t>(i * w / n)), r.y0,
              static_cast<int32_t>(r.x0 + static_cast<int64_t>((i + 1) * w / n)), r.y1};
    Image::HostProgress<Host> progress(*p->host, i);
    const CpuFeatures cpu = GetCpuFeatures();
    if ((cpu & kCpuSSE41) && CompoundBlurSumColumnsSse41(p->depth, p->table, band, progress))
        return 0;
    if ((cpu & kCpuSSE2) && CompoundBlurSumColumnsSse2(p->depth, p->table, band, progress))
        return 0;
    CompoundBlurSumColumnsGeneric(p->depth, p->table, band, progress);
    return 0;
}

// Splits the output by rows; the table and the control are only read here, so a box may reach into
// rows that belong to other bands.
int BlurBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* p = static_cast<Passes*>(user);
    CompoundBlurBand b{p->output, p->table, p->control, BandOfRows(p->output.rect, i, n), p->radius, p->invert};
    Image::HostProgress<Host> progress(*p->host, i);
    const CpuFeatures cpu = GetCpuFeatures();
    if ((cpu & kCpuSSE41) && CompoundBlurEntrySse41(p->format, b, progress))
        return 0;
    if ((cpu & kCpuSSE2) && CompoundBlurEntrySse2(p->format, b, progress))
        return 0;
    CompoundBlurRowGeneric(p->format, b, progress);
    return 0;
}

} // namespace

CompoundBlurParams::CompoundBlurParams(float r1, float r2, bool inv)
    : radius1(CheckedRadius(r1)), radius2(CheckedRadius(r2)), invert(inv)
{
}

// Disjoint inputs give an inverted rectangle, not an empty one at a fixed place: rect 0..10 and
// box 20..30 on x give x0 = 20, x1 = 10.
RectF IntersectRectF(const Rect& rect, const RectF& box)
{
    const float X0 = static_cast<float>(rect.x0), Y0 = static_cast<float>(rect.y0);
    const float X1 = static_cast<float>(rect.x1), Y1 = static_cast<float>(rect.y1);
    const float inf = INFINITY;
    if (box.x0 == -inf && box.y0 == -inf && box.x1 == inf && box.y1 == inf)
        return {X0, Y0, X1, Y1};
    return {X0 > box.x0 ? X0 : box.x0, Y0 > box.y0 ? Y0 : box.y0, box.x1 > X1 ? X1 : box.x1,
            box.y1 > Y1 ? Y1 : box.y1};
}

CompoundBlurFilter::CompoundBlurFilter(const FilterPtr& image, const FilterPtr& control, const CompoundBlurParams& p)
    : params(p)
{
    AddInput(image);
    AddInput(control);
}

bool CompoundBlurFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    // Radii are compared as stored, after CheckedRadius limited them, so filters built with two
    // different oversize radii can be equal.
    const auto* o = dynamic_cast<const CompoundBlurFilter*>(&other);
    return o && params.radius1 == o->params.radius1 && params.radius2 == o->params.radius2 &&
           params.invert == o->params.invert;
}

Rect CompoundBlurFilter::InputRegion(const Rect& region, int)
{
    // Boxes reach radius1 on both axes. A reach of only radius2 up and down
    // would clip them at the edges of the region asked for, and the image
    // would depend on how it was cut into tiles or strips.
    const int32_t rx = static_cast<int32_t>(std::ceil(params.radius1));
    // Fractions round up so that partly covered pixels are included: radius1 = 2.3 and radius2 = 5
    // grow the region by 3 sideways and 5 up and down. Both inputs get the same region.
    const int32_t ry = static_cast<int32_t>(std::ceil(std::max(params.radius1, params.radius2)));
    Rect r = GrowRect(region, {-rx, -ry, rx, ry});
    return IntersectRect(r, Bounds());
}

uint64_t CompoundBlurFilter::ExtraMemory(GPGPUContext*, const Rect& region, const PixelFormat&)
{
    // One table of exact sums: four 64-bit values per pixel of the region
    // read from the image.
    Rect r = InputRegion(region, 0);
    // With both radii at 10, a 100 x 100 region well inside the bounds needs 120 * 120 * 32 =
    // 460800 bytes. An empty or infinite region can't be sized this way, so the requested one
    // stands in.
    if (IsEmpty(r) || IsInfinite(r))
        r = region;
    return static_cast<uint64_t>(kSatCellBytes) * static_cast<uint64_t>(WrappedWidth(r)) *
           static_cast<uint64_t>(WrappedHeight(r));
}

void CompoundBlurFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    host = &h;
    outputLayer = &output;
    inputLayers = &ins;
    renderRect = *output.Rect();
    if (ins.size() < 2 || !ins[0] || !ins[1])
        throw Exception("Missing inputs.");
    Layer& image = *ins[0];
    Layer& control = *ins[1];
    const Rect out = *output.Rect();
    if (IsEmpty(out))
        return;

    Passes p{};
    p.host = &h;
    p.format = KernelFormatOf(output);
    p.depth = DepthOf(output);
    // The table holds the image's raw units and is read back in the
    // output's; the control is read in the output's format.
    for (const Layer* l : {&image, &control})
        if (l->BitsPerChannel() != output.BitsPerChannel() || l->WhiteValue() != output.WhiteValue())
            throw Exception("Input format mismatch.");
    // The control is read only at the output's own pixels, so it has to cover out, while the image
    // has to cover the larger region tr.
    if (!control.Data() || IsInfinite(*control.Rect()) || !RectContains(*control.Rect(), out))
        throw Exception("Input region mismatch.");
    Rect tr = InputRegion(out, 0);
    if (IsEmpty(tr))
        tr = kEmptyRect;
    else if (IsInfinite(tr) || !image.Data() || IsInfinite(*image.Rect()) || !RectContains(*image.Rect(), tr))
        throw Exception("Input region mismatch.");

    Host::ProgressState* st = h.GetProgressState();
    // A caller that set keep has its own progress setup, which is left alone.
    if (!st->level[0].keep) {
        st->level[0].index = 0;
        st->level[0].count = PassCount();
        st->level[0].weight = 1;
    }

    // Exact sums need 64 bits; converting them back to double stays exact
    // while every sum is below 2^51.
    Memory tableMemory;
    if (!IsEmpty(tr)) {
        const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(tr.x1) - tr.x0);
        const uint64_t hgt = static_cast<uint64_t>(static_cast<int64_t>(tr.y1) - tr.y0);
        // The limit is 2^35 pixels, as 2^35 * 65536 = 2^51. The product is taken in double so it
        // can't wrap, and passing the test also keeps the byte count below within 64 bits.
        if (static_cast<double>(w) * static_cast<double>(hgt) * 65536.0 >= 0x1p51)
            throw Exception("Image too large for the compound blur.");
        tableMemory = h.NewMemoryOfSize(w * hgt * kSatCellBytes);
        p.table.rect = tr;
        p.table.data = tableMemory->Data();
        p.table.stride = static_cast<int64_t>(w) * kSatCellBytes;
    } else {
        // No pixel lies inside this empty rectangle, and the generic kernel's clipped path writes
        // zeros for such pixels before it would touch the null table data.
        p.table.rect = {out.x0, out.y0, out.x0, out.y0};
    }
    p.image = ImageView::FromLayer(image);
    p.output = ImageView::FromLayer(output);
    p.control = ImageView::FromLayer(control);
    p.radius = params.radius1;
    p.invert = params.invert;

    // Passes and the table are locals, and each pass reads the previous one's cells, so this
    // relies on ParallelFor returning only when its bands are done.
    if (!IsEmpty(tr))
        h.ParallelFor(&SumRowsBand, &p, 0);
    // The index advances even when a table pass is skipped, so it still moves by the three steps
    // that PassCount announces.
    ++st->level[0].index;
    if (!IsEmpty(tr))
        h.ParallelFor(&SumColumnsBand, &p, 0);
    ++st->level[0].index;
    h.ParallelFor(&BlurBand, &p, 0);
    ++st->level[0].index;
}

} // namespace VQ::IP
