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

void SkinPluginPS::Render(Params* set, const Layer& input, Layer& output, const Layer&,
                          const std::vector<Layer*>* extra)
{
    Params& params = Checked(set);
    const Layer* maskLayer = extra && !extra->empty() && (*extra)[0]->data ? (*extra)[0] : nullptr;
    if (!NeedsAlphaFirst(output)) {
        Base::Render(params, input, output, nullptr, maskLayer);
        return;
    }
    // 16-bit pixels go to the engine alpha first and come back in the
    // editor's order; the values themselves are not touched.
    const Layer& from = input.data ? input : output;
    Layer source(this), target(this), mask(this);
    source.AllocateLikeInRect(from, from.rect);
    source.order = Layer::kAlphaFirst;
    source.CopyOverlap(from);
    target.AllocateLikeInRect(output, output.rect);
    target.order = Layer::kAlphaFirst;
    if (maskLayer && NeedsAlphaFirst(*maskLayer)) {
        mask.AllocateLikeInRect(*maskLayer, maskLayer->rect);
        mask.order = Layer::kAlphaFirst;
        mask.CopyOverlap(*maskLayer);
        maskLayer = &mask;
    }
    Base::Render(params, source, target, nullptr, maskLayer);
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
    return ToEditor(clipped);
}

} // namespace VQ::Host::PS
