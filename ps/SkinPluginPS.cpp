#include "ps/SkinPluginPS.h"

#include "host/Exception.h"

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
SkinPluginPS::~SkinPluginPS() = default;

void SkinPluginPS::GetLayerSize(const VRect&, int32_t& width, int32_t& height) const
{
    width = kTileSize;
    height = kTileSize;
}

void SkinPluginPS::PrepareRender(Params* set, const VRect& rect) { Base::PrepareRender(Checked(set), ToIp(rect)); }

void SkinPluginPS::PrepareRegion(Params* set, const VRect& rect) { Base::PrepareRegion(Checked(set), ToIp(rect)); }

void SkinPluginPS::Render(Params* set, const Layer& input, Layer& output, const Layer&,
                          const std::vector<Layer*>* extra)
{
    const Layer* maskLayer = extra && !extra->empty() && (*extra)[0]->data ? (*extra)[0] : nullptr;
    Base::Render(Checked(set), input, output, nullptr, maskLayer);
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
