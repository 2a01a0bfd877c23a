#include "ps/SkinPluginPS.h"

#include <wx/colordlg.h>

#include <algorithm>

#include "host/Exception.h"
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

uint64_t SkinPluginPS::WholeRenderBytes(const VRect& filter) const
{
    if (!filterRecord || IsEmptyRect(filter))
        return 0;
    // The render's layers have four planes at the document's depth; at its
    // peak the whole render holds this many of them in the editor's
    // buffers (the output, the smoothing's stages, the masks), at most.
    const uint64_t pixels = uint64_t(int64_t(filter.bottom) - filter.top) * uint64_t(int64_t(filter.right) - filter.left);
    return kWholeRenderLayers * pixels * 4 * uint64_t(DocumentBits() / 8);
}

bool SkinPluginPS::CpuRenders(const Params& params)
{
    return DeviceModeFor(params) <= 0 || !AcquireGpuContext(-1, false);
}

bool SkinPluginPS::WholeFits()
{
    const FilterRecord* f = filterRecord;
    const uint64_t need = WholeRenderBytes(GetFilterRect());
    if (!f || need == 0 || need > uint64_t(std::max<int32_t>(f->bufferSpace, 0)))
        return false;
    const BufferProcs* procs = f->bufferProcs;
    if (procs && procs->numBufferProcs >= 5 && procs->spaceProc) {
        int32_t space = 0;
        {
            HostCallLock::Guard guard(&lock);
            space = procs->spaceProc();
        }
        if (need > uint64_t(std::max<int32_t>(space, 0)))
            return false;
    }
    return true;
}

bool SkinPluginPS::RendersWhole(const Params& params)
{
    if (!tilingImage || tilingRun == 0 || ProcessesPlanesSeparately())
        return false;
    if (roadRun_ != tilingRun) {
        roadRun_ = tilingRun;
        // On the CPU only: a device renders an image in tiles to bound its
        // memory. A CPU without the memory for the whole renders each tile
        // with its own margin.
        road_ = !CpuRenders(params) ? Road::kDevice : WholeFits() ? Road::kWhole : Road::kTiles;
    }
    return road_ == Road::kWhole;
}

bool SkinPluginPS::LeaveWholeRoad()
{
    if (!tilingImage || roadRun_ != tilingRun || road_ != Road::kWhole || wholeOutput_)
        return false;
    TakeTileRoad();
    return true;
}

void SkinPluginPS::TakeTileRoad()
{
    road_ = Road::kTiles;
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
            Reads reads{{0, 0, 0, 0}, {0, 0, 0, 0}};
            std::vector<VQ::Image::Plugin::LayerRequest> found;
            reads.input = Base::GetLayersInRect(params, output.rect, output.bounds, found);
            reads.mask = reads.input;
            if (!found.empty())
                reads.mask = found.front().rect;
            RenderLayers(params, input, output, maskLayer, &reads);
            return;
        }
    }
    RenderLayers(params, input, output, maskLayer);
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
