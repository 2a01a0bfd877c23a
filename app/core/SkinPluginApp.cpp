/*
 * Adapts the host's virtual calls to the skin plug-in's own interface. Set pointers become checked
 * references, the extra layer becomes an optional pointer, and layer requests are translated
 * between the two request types.
 */
#include "app/core/SkinPluginApp.h"

#include "host/Exception.h"

namespace VQ::Host::App {

namespace {
Param::Parameters& Checked(Param::Parameters* set)
{
    // Every caller hands over the host's live set or a copy of it; a null set
    // is a fault of the caller, not something to render with defaults.
    if (!set)
        throw VQ::Exception("No parameter set");
    return *set;
}
} // namespace

SkinPluginApp::SkinPluginApp() = default;
SkinPluginApp::~SkinPluginApp() = default;

// The cast to the general set type selects the plug-in's overload instead of the host's.
void SkinPluginApp::DefineParameters(Parameters& set) { Base::DefineParameters(static_cast<Params&>(set)); }

void SkinPluginApp::ParameterChanged(Parameters* set, int index)
{
    // A null set is ignored here, unlike in the render calls, which throw.
    if (set)
        Base::ParameterChanged(static_cast<Params&>(*set), index);
}

void SkinPluginApp::PrepareRender(Params* set, const VQ::IP::Rect& rect) { Base::PrepareRender(Checked(set), rect); }

void SkinPluginApp::PrepareRegion(Params* set, const VQ::IP::Rect& rect) { Base::PrepareRegion(Checked(set), rect); }

void SkinPluginApp::Render(Params* set, const Layer& input, Layer& output, const Layer& extra, int)
{
    // The host always passes a layer; one without pixels becomes null, meaning no mask.
    Base::Render(Checked(set), input, output, nullptr, extra.data ? &extra : nullptr);
}

void SkinPluginApp::ResetRenderState() { Base::ResetRenderState(); }

bool SkinPluginApp::GetLayerSize(const VQ::IP::Rect& r, int32_t& width, int32_t& height) const
{
    // Set before the host is asked, since a fixed layer size keeps the tile handed in.
    width = kTileSize;
    height = kTileSize;
    return Host::GetLayerSize(r, width, height);
}

void SkinPluginApp::GetLayers(Params* set, std::vector<LayerRequest>& requests)
{
    std::vector<VQ::Image::Plugin::LayerRequest> found;
    // Checked throws before anything is appended, so requests stays untouched on a null set.
    Base::GetLayers(Checked(set), found);
    for (const auto& r : found)
        requests.push_back({static_cast<uint64_t>(r.layer), r.rect, 0.0});
}

VQ::IP::Rect SkinPluginApp::GetLayersInRect(VQ::IP::Rect& result, Params* set, const VQ::IP::Rect& rect,
                                            const VQ::IP::Rect& request, std::vector<LayerRequest>& requests)
{
    std::vector<VQ::Image::Plugin::LayerRequest> found;
    result = Base::GetLayersInRect(Checked(set), rect, request, found);
    for (const auto& r : found)
        requests.push_back({static_cast<uint64_t>(r.layer), r.rect, 0.0});
    return result;
}

} // namespace VQ::Host::App
