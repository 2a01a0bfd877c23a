#include "ps/SkinPluginPS.h"

#include <wx/colordlg.h>

#include <algorithm>

#include "host/Exception.h"
#include "ip/blur/DomainTransformKernels.h"
#include "ps/AboutBox.h"
#include "ps/EditorPicks.h"
#include "ps/ImageModes.h"
#include "ps/ModalWindow.h"
#include "ps/SkinDialog.h"
#include "ui/ParamControls.h"

namespace VQ::Host::PS {

namespace {
Param::Parameters& Checked(Param::Parameters* set)
{
    if (!set)
        throw VQ::Exception("No parameter set");
    return *set;
}
} // namespace

SkinPluginPS::SkinPluginPS() = default;

void SkinPluginPS::About()
{
    const std::string head = AboutText(GetPluginName(), GetVersionString(), GetDescription());
    auto compose = [&](int openClRequest, int cudaRequest) {
        return head + GpuStatusText(openClRequest, cudaRequest);
    };
    const std::string text = compose(0, 0);
    GpuSwitches switches;
    SetGpuSwitchesFromText(switches, text.c_str());
    HiddenSwitchesKeepTheState(switches.showOpenCL, switches.openCL, switches.showCUDA, switches.cuda);
    AboutBox box(VQ::About::ProductOf(*this), compose, switches);
    RunModalWindow(*this, nullptr, [&](Host&, void*, wxWindow* parent) {
        return box.CreateWindow(text, "About " + GetPluginName(), parent);
    });
    const GpuSwitches final = box.Switches();
    ApplyAboutResult(AboutResult(final));
}
SkinPluginPS::~SkinPluginPS() = default;

bool SkinPluginPS::ShowParameterDialog(Params* set)
{
    using VQ::Host::Param::ColorButton;
    Checked(set);
    struct Restore {
        ~Restore()
        {
            ColorButton::greySwatches = false;
            ColorButton::SetDialogHook({});
        }
    } restore;
    ColorButton::greySwatches = filterRecord && IsGreyMode(filterRecord->imageMode);
    // The editor's own picker; its cancel leaves the colour as it was.
    ColorButton::SetDialogHook([this](wxWindow*, wxColourData& data) {
        const wxColour c = data.GetColour();
        double colour[3] = {c.Red() / 255.0, c.Green() / 255.0, c.Blue() / 255.0};
        if (ChooseColor(*this, colour) != noErr)
            return false;
        auto byte = [](double v) { return static_cast<unsigned char>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
        data.SetColour(wxColour(byte(colour[0]), byte(colour[1]), byte(colour[2])));
        return true;
    });
    return RunModalWindow(*this, set, [this](Host&, void* argument, wxWindow* parent) {
        return CreateSkinDialog(*this, static_cast<Params*>(argument), parent);
    });
}

void SkinPluginPS::GetLayerSize(const VRect&, int32_t& width, int32_t& height) const
{
    width = kTileSize;
    height = kTileSize;
}

void SkinPluginPS::PrepareRender(Params* set, const VRect& rect) { Base::PrepareRender(Checked(set), ToIp(rect)); }

void SkinPluginPS::PrepareRegion(Params* set, const VRect& rect) { Base::PrepareRegion(Checked(set), ToIp(rect)); }

bool SkinPluginPS::NeedsAlphaFirst(const Layer& layer)
{
    return layer.data && layer.bits == 16 && layer.planes == 4 && layer.order == Layer::kEditorOrder;
}

namespace {
bool Holds(const VQ::IP::Rect& outer, const VQ::IP::Rect& inner)
{
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}
} // namespace

void SkinPluginPS::CopyStored(Layer& output, const Layer& stored)
{
    struct Job {
        Layer* to;
        const Layer* from;
        VQ::IP::Rect rows;
    } job{&output, &stored, VQ::IP::Intersection(output.rect, stored.rect)};
    if (IsEmpty(job.rows) || !output.data || !stored.data)
        return;
    // A tile's part is some megabytes: copied in bands of rows, on every
    // core, while the editor's thread waits.
    ParallelFor(
        [](uint64_t i, uint64_t n, uint64_t, void* user) -> int {
            auto& j = *static_cast<Job*>(user);
            const VQ::IP::Rect band = VQ::IP::BandOfRows(j.rows, i, n);
            if (IsEmpty(band))
                return 0;
            Layer to(j.to->host()), from(j.from->host());
            to.ViewOf(*j.to, band);
            from.ViewOf(*j.from, band);
            to.CopyOverlap(from);
            return 0;
        },
        &job, 0);
}

int32_t SkinPluginPS::RegionLayers4(bool edgeWidth, int32_t bits, bool transparency)
{
    // Measured at the peak of runs in one piece from 900 x 700 to
    // 7680 x 1100 and 6000 x 4000, less the analysis copy, and rounded up by
    // a quarter or more. The edge width's derivative passes hold about three
    // layers more; a document without transparency adds the input copy that
    // gains its alpha and the output the plug-in writes back.
    static constexpr int32_t kTable[2][2][2] = {
        // [edge width][deep]: {RGB, RGBA}
        {{28, 22}, {30, 23}},
        {{41, 36}, {37, 32}},
    };
    return kTable[edgeWidth][bits > 8][transparency];
}

SkinPluginPS::TileLayers SkinPluginPS::TileRegionLayers(bool edgeWidth, int32_t bits, bool transparency)
{
    // A tile's stages shrink from the region it reads to the tile itself:
    // its peak holds some layers of that region and some of the tile.
    // Fitted to the peaks of runs tile by tile from 1300 x 1100 to
    // 6000 x 4000, with margins from 150 pixels to all of the document (a
    // photograph without a face smooths at the scale of the whole image),
    // less the analysis copy, the region's part raised by 6 to 9 percent:
    // a faceless peak stays at least 6 percent below the declaration (at
    // 4000 x 3000 the RGB 8-bit one came within a percent of the fit).
    static constexpr TileLayers kTable[2][2][2] = {
        // [edge width][deep]: {RGB, RGBA}
        {{{450, 287}, {355, 153}}, {{520, 287}, {425, 182}}},
        {{{920, 153}, {820, 96}}, {{800, 277}, {695, 182}}},
    };
    return kTable[edgeWidth][bits > 8][transparency];
}

int32_t SkinPluginPS::DeviceLayers4(bool edgeWidth, int32_t bits, bool transparency)
{
    // Measured at the peak of runs through PoCL's device from 3000 x 2000
    // to 6000 x 4000, less the analysis copy, and rounded up by a quarter
    // or more: the device keeps its own layers in its own memory, and the
    // editor's buffers hold the stored smoothing of the whole (with an
    // edge width, its derivative's layers too) and, without transparency,
    // the input copy that gains its alpha.
    static constexpr int32_t kTable[2][2][2] = {
        // [edge width][deep]: {RGB, RGBA}
        {{10, 5}, {15, 10}},
        {{22, 18}, {23, 18}},
    };
    return kTable[edgeWidth][bits > 8][transparency];
}

SkinPluginPS::TileLayers SkinPluginPS::DeviceTileLayers(bool edgeWidth, int32_t bits, bool transparency)
{
    // Measured at the peak of runs tile by tile through PoCL's device from
    // 2500 x 2100 to 6000 x 4000, with and without a face, less the
    // analysis copy and the lines of the host's passes. The device keeps a
    // tile's layers in its own memory; the editor's buffers hold a flat
    // document's input copy that gains its alpha and the output it writes
    // back, at 16 bits the copies in the engine's channel order, and with
    // an edge width the layers of the region a tile reads that the
    // device's road keeps on the host: at every depth four of the region
    // and three of the tile for RGB, three and two for RGBA, a 16-bit
    // document's tile one more. Without a face a tile reads all of the
    // document, and as it grows the region's part is nearly all of the
    // peak: each part is declared 6 percent or more above the layers it
    // holds, where the room left over the region's layers would shrink
    // to nothing.
    static constexpr TileLayers kTable[2][2][2] = {
        // [edge width][deep]: {RGB, RGBA}
        {{{110, 110}, {10, 25}}, {{215, 215}, {110, 110}}},
        {{{430, 320}, {320, 215}}, {{430, 430}, {320, 320}}},
    };
    return kTable[edgeWidth][bits > 8][transparency];
}

SkinPluginPS::TileExtent SkinPluginPS::LargestTile(const Params& params, const VQ::IP::Rect& all)
{
    auto area = [](const VQ::IP::Rect& r) {
        return IsEmpty(r) ? uint64_t(0) : uint64_t(int64_t(r.x1) - r.x0) * uint64_t(int64_t(r.y1) - r.y0);
    };
    // The graph asked for every tile as the run asks on the tile road (the
    // run's road is the tiles' when this is asked, or not yet rendering).
    TileExtent most;
    for (int64_t y = all.y0; y < all.y1; y += kTileSize)
        for (int64_t x = all.x0; x < all.x1; x += kTileSize) {
            const VQ::IP::Rect tile{int32_t(x), int32_t(y), int32_t(std::min<int64_t>(all.x1, x + kTileSize)),
                                    int32_t(std::min<int64_t>(all.y1, y + kTileSize))};
            std::vector<VQ::Image::Plugin::LayerRequest> found;
            const VQ::IP::Rect region = VQ::IP::Intersection(Base::GetLayersInRect(params, tile, all, found), all);
            most.region = std::max(most.region, area(region));
            if (!IsEmpty(region)) {
                most.regionWidth = std::max(most.regionWidth, int64_t(region.x1) - region.x0);
                most.regionHeight = std::max(most.regionHeight, int64_t(region.y1) - region.y0);
            }
            most.tile = std::max(most.tile, area(tile));
            for (const auto& q : found)
                most.mask = std::max(most.mask, area(VQ::IP::Intersection(q.rect, all)));
        }
    return most;
}

uint64_t SkinPluginPS::DeviceTileLines(bool edgeWidth, const TileExtent& most)
{
    if (!edgeWidth)
        return 0;
    // A band's scratch of a row across the region or of the columns down
    // it, at the document's depth, whichever is more; every band of the
    // host's threads may hold one at once.
    const VQ::IP::Depth depth = DocumentBits() > 8 ? VQ::IP::Depth::U16 : VQ::IP::Depth::U8;
    const uint64_t line = std::max(VQ::IP::DTBlurPassScratchBytes(depth, 1, most.regionWidth),
                                   VQ::IP::DTBlurPassScratchBytes(depth, 2, most.regionHeight));
    return VQ::Host::System::ThreadCountOrProcessors(threadCount) * line;
}

Param::Parameters SkinPluginPS::RunParameters(const Params& set)
{
    // The graph of this run: with the edge width the automatic set-up will
    // choose for this document where it is still to run.
    Params params(set);
    if (!autoSetupDone && params.GetBool(VQ::Skin::kAutoSetup))
        SetAutoEdgeWidth(params);
    return params;
}

uint64_t SkinPluginPS::UnitBytes() const { return 4 * uint64_t(std::max<int32_t>(DocumentBits(), 8) / 8); }

uint64_t SkinPluginPS::RenderBytes(Params* set, const VRect& filter, bool whole)
{
    if (!filterRecord || !set || IsEmptyRect(filter))
        return 0;
    Params params = RunParameters(*set);
    const uint64_t unit = UnitBytes();
    const VQ::IP::Rect all = ToIp(filter);
    const uint64_t pixels = uint64_t(int64_t(all.x1) - all.x0) * uint64_t(int64_t(all.y1) - all.y0);
    const bool edge = EdgeWidth(params) > 0, alpha = FilterCaseHasTransparency();
    const bool oneTile = int64_t(all.x1) - all.x0 <= kTileSize && int64_t(all.y1) - all.y0 <= kTileSize;
    // In one piece: the layers of the whole, or on a device, what its road
    // of one smoothing for all tiles keeps of the editor's. A document of
    // one tile renders whole.
    const bool onDevice = !oneTile && !CpuRenders(params);
    const bool device = whole && onDevice;
    uint64_t bytes = device ? uint64_t(DeviceLayers4(edge, DocumentBits(), alpha)) * pixels * unit / 4
                            : uint64_t(RegionLayers4(edge, DocumentBits(), alpha)) * pixels * unit / 4;
    uint64_t maskRegion = params.GetInt(VQ::Skin::kMask) >= 1 ? pixels : 0;
    if (!whole && !oneTile) {
        // Each tile reads its own rectangle and margin, with no store of
        // the smoothing.
        const TileExtent most = LargestTile(params, all);
        maskRegion = most.mask;
        // A device's tiles keep their layers in the device's memory.
        const TileLayers t = onDevice ? DeviceTileLayers(edge, DocumentBits(), alpha)
                                      : TileRegionLayers(edge, DocumentBits(), alpha);
        const uint64_t lines = onDevice ? DeviceTileLines(edge, most) : 0;
        // No tile holds more than the whole would.
        bytes = std::min(bytes, (uint64_t(t.region) * most.region + uint64_t(t.tile) * most.tile) * unit / 100 + lines);
    }
    // A mask layer is read into a layer of the plug-in's and, at 16 bits,
    // reordered into another; the graph holds one more layer over it.
    bytes += (DocumentBits() > 8 ? 3 : 2) * maskRegion * unit;
    return bytes + AnalysisBytes(params, pixels);
}

uint64_t SkinPluginPS::AnalysisBytes(const Params& params, uint64_t pixels) const
{
    // The analysis copy of the automatic steps: at most a megapixel.
    if (params.GetBool(VQ::Skin::kAutoMask) || params.GetBool(VQ::Skin::kAutoSetup) || analysis.data)
        return std::min<uint64_t>(pixels, uint64_t(1) << 20) * UnitBytes();
    return 0;
}

uint64_t SkinPluginPS::TileRoadFloor(const Params& set, const VRect& filter, bool device)
{
    Params params = RunParameters(set);
    const VQ::IP::Rect all = ToIp(filter);
    const uint64_t pixels = uint64_t(int64_t(all.x1) - all.x0) * uint64_t(int64_t(all.y1) - all.y0);
    uint64_t floor = AnalysisBytes(params, pixels);
    if (device)
        return floor;
    // On the CPU a tile holds at least a four-plane layer of the region it
    // reads beside one of its own, and the copy of a mask layer's part.
    const TileExtent most = LargestTile(params, all);
    return floor + (most.region + most.tile + most.mask) * UnitBytes();
}

uint64_t SkinPluginPS::SpaceLeft()
{
    const BufferProcs* procs = filterRecord ? filterRecord->bufferProcs : nullptr;
    if (!procs || procs->numBufferProcs < 5 || !procs->spaceProc)
        return uint64_t(INT32_MAX);
    HostCallLock::Guard guard(&lock);
    const int32_t answer = procs->spaceProc();
    // A negative answer says nothing, as a negative maxSpace does: the run
    // goes on, and ends out of memory only at a buffer the editor refuses.
    return answer < 0 ? uint64_t(INT32_MAX) : uint64_t(answer);
}

uint64_t SkinPluginPS::HeldBytes() const { return analysis.Owned() ? analysis.buffer.Size() : 0; }

bool SkinPluginPS::CpuRenders(const Params& params)
{
    return DeviceModeFor(params) <= 0 || !AcquireGpuContext(-1, false);
}

void SkinPluginPS::ChooseRoad(Params* set)
{
    Params& params = Checked(set);
    roadRun_ = tilingRun;
    const FilterRecord* f = filterRecord;
    const VRect filter = GetFilterRect();
    const bool several = tilingImage && tilingRun != 0 && !ProcessesPlanesSeparately();
    const bool device = !CpuRenders(params);
    // The largest 32-bit answer says "at least that much": the editor
    // refuses a buffer when it has no more. Otherwise its answer no longer
    // counts what the plug-in holds already.
    const uint64_t answer = SpaceLeft();
    const uint64_t space = answer >= uint64_t(INT32_MAX) ? UINT64_MAX : answer + HeldBytes();
    // In one piece (on a device: one smoothing for all tiles) only where
    // Prepare declared it and the editor still has it; otherwise each tile
    // with its own margin, on the device or the CPU.
    const uint64_t declared = f ? uint64_t(std::max<int32_t>(f->bufferSpace, 0)) : 0;
    const uint64_t whole = several ? RenderBytes(set, filter, true) : 0;
    const bool fits = whole > 0 && whole <= declared && whole <= space;
    road_ = fits ? (device ? Road::kDevice : Road::kWhole) : Road::kTiles;
    // What the tile road is declared to take is an upper bound: the run
    // ends before anything is asked of the editor or written only where
    // even the least it takes is more than the editor has. Otherwise it
    // goes on, and ends at a buffer the editor really refuses.
    if (road_ == Road::kTiles && TileRoadFloor(params, filter, device) > space)
        Fail(memFullErr);
}

bool SkinPluginPS::RendersWhole(const Params&) const
{
    return tilingImage && tilingRun != 0 && roadRun_ == tilingRun && road_ == Road::kWhole;
}

bool SkinPluginPS::LeaveWholeRoad()
{
    if (!tilingImage || roadRun_ != tilingRun || road_ == Road::kTiles || wholeOutput_)
        return false;
    TakeTileRoad();
    return true;
}

void SkinPluginPS::TakeTileRoad()
{
    road_ = Road::kTiles;
    // The tile renders again from its start: the bar does not go back.
    MapRestOfTile();
    wholeOutput_.reset();
    ReleaseCachedGraphs();
}

const Layer* SkinPluginPS::StoredOutputFor(const VQ::IP::Rect& rect) const
{
    if (!wholeOutput_ || !tilingImage || wholeRun_ != tilingRun || !Holds(wholeOutput_->rect, rect))
        return nullptr;
    return wholeOutput_.get();
}

void SkinPluginPS::Render(Params* set, const Layer& input, Layer& output, const Layer&,
                          const std::vector<Layer*>* extra)
{
    Params& params = Checked(set);
    const Layer* maskLayer = extra && !extra->empty() && (*extra)[0]->data ? (*extra)[0] : nullptr;
    if (const Layer* stored = StoredOutputFor(output.rect)) {
        CopyStored(output, *stored);
        return;
    }
    // The whole at once only where this tile's layers cover all of it.
    const VQ::IP::Rect all = output.bounds;
    const bool whole = RendersWhole(params) && !IsEmpty(all) && !Holds(output.rect, all) && input.data &&
                       Holds(input.rect, all) && (!maskLayer || Holds(maskLayer->rect, all));
    if (whole) {
        try {
            auto layer = std::make_unique<Layer>(this);
            layer->AllocateLikeInRect(output, all);
            // Kept in the engine's order: each tile's copy puts its part
            // back in the editor's.
            if (NeedsAlphaFirst(*layer))
                layer->order = Layer::kAlphaFirst;
            RenderLayers(params, input, *layer, maskLayer);
            // The later tiles render nothing: what the graph kept for them
            // goes now rather than at the run's end.
            ReleaseCachedGraphs();
            wholeOutput_ = std::move(layer);
            wholeRun_ = tilingRun;
            CopyStored(output, *wholeOutput_);
            return;
        } catch (const std::bad_alloc&) {
            // The editor refused memory for the whole or on the way: what
            // the whole render made has gone back, and this tile and the
            // later ones render with their own margins, to the same pixels.
            TakeTileRoad();
            // The inputs were asked for whole, but this tile reads only its
            // own part and margin: the reordering copies hold that alone,
            // or they would be the document's size the editor just refused.
            const Reads reads = TileReads(params, output);
            RenderLayers(params, input, output, maskLayer, &reads);
            return;
        }
    }
    if (!tilingImage || roadRun_ != tilingRun || road_ != Road::kDevice) {
        RenderLayers(params, input, output, maskLayer);
        return;
    }
    try {
        RenderLayers(params, input, output, maskLayer);
    } catch (const std::bad_alloc&) {
        // The editor refused a buffer of the device's road (the stored
        // smoothing of the whole, most often): this tile and the later
        // ones render with their own margins, where this tile's inputs
        // hold that margin (the first tile's hold all of the document).
        TakeTileRoad();
        const Reads reads = TileReads(params, output);
        if (!input.data || !Holds(input.rect, VQ::IP::Intersection(reads.input, all)) ||
            (maskLayer && !Holds(maskLayer->rect, VQ::IP::Intersection(reads.mask, all))))
            throw;
        RenderLayers(params, input, output, maskLayer, &reads);
    }
}

SkinPluginPS::Reads SkinPluginPS::TileReads(const Params& params, const Layer& output)
{
    Reads reads{{0, 0, 0, 0}, {0, 0, 0, 0}};
    std::vector<VQ::Image::Plugin::LayerRequest> found;
    reads.input = Base::GetLayersInRect(params, output.rect, output.bounds, found);
    reads.mask = reads.input;
    if (!found.empty())
        reads.mask = found.front().rect;
    return reads;
}

void SkinPluginPS::RenderLayers(Params& params, const Layer& input, Layer& output, const Layer* maskLayer,
                                const Reads* reads)
{
    // 16-bit pixels go to the engine alpha first and come back in the
    // editor's order; the values themselves are not touched. In place the
    // input is the output itself.
    const Layer& from = input.data ? input : output;
    const bool reorderIn = NeedsAlphaFirst(from), reorderOut = NeedsAlphaFirst(output);
    const bool reorderMask = maskLayer && NeedsAlphaFirst(*maskLayer);
    if (!reorderIn && !reorderOut && !reorderMask) {
        Base::Render(params, input, output, nullptr, maskLayer);
        return;
    }
    Layer source(this), target(this), mask(this);
    const Layer* in = &input;
    if (reorderIn) {
        source.AllocateLikeInRect(from, reads ? VQ::IP::Intersection(from.rect, reads->input) : from.rect);
        source.order = Layer::kAlphaFirst;
        source.CopyOverlap(from);
        in = &source;
    }
    Layer* out = &output;
    if (reorderOut) {
        target.AllocateLikeInRect(output, output.rect);
        target.order = Layer::kAlphaFirst;
        out = &target;
    }
    if (reorderMask) {
        mask.AllocateLikeInRect(*maskLayer,
                                reads ? VQ::IP::Intersection(maskLayer->rect, reads->mask) : maskLayer->rect);
        mask.order = Layer::kAlphaFirst;
        mask.CopyOverlap(*maskLayer);
        maskLayer = &mask;
    }
    Base::Render(params, *in, *out, nullptr, maskLayer);
    if (reorderOut)
        output.CopyOverlap(target);
}

void SkinPluginPS::GetLayers(Params* set, std::vector<LayerRequest>& requests)
{
    std::vector<VQ::Image::Plugin::LayerRequest> found;
    Base::GetLayers(Checked(set), found);
    for (const auto& r : found)
        requests.push_back({r.layer, ToEditor(r.rect), 0.0});
}

VRect SkinPluginPS::GetLayersInRect(Params* set, const VRect& tile, const LayerRequest& main,
                                    std::vector<LayerRequest>& requests)
{
    // A tile the run's stored output holds needs no input at all.
    if (StoredOutputFor(ToIp(tile))) {
        requests.clear();
        return {0, 0, 0, 0};
    }
    std::vector<VQ::Image::Plugin::LayerRequest> found;
    const VQ::IP::Rect r = Base::GetLayersInRect(Checked(set), ToIp(tile), ToIp(main.rect), found);
    requests.clear();
    for (const auto& f : found)
        requests.push_back({f.layer, ToEditor(f.rect), 0.0});
    // The input is read within the filter rectangle; the engine extends
    // its edges.
    const VQ::IP::Rect filter = GetImageBounds();
    VQ::IP::Rect clipped{std::max(r.x0, filter.x0), std::max(r.y0, filter.y0), std::min(r.x1, filter.x1),
                         std::min(r.y1, filter.y1)};
    // A tile that reads the whole image anyway reads its other inputs whole
    // too, and so renders all of the image at once.
    if (RendersWhole(Checked(set)) && !IsEmpty(filter) && Holds(clipped, filter))
        for (LayerRequest& q : requests)
            q.rect = ToEditor(filter);
    return ToEditor(clipped);
}

} // namespace VQ::Host::PS
