// The skin filter as the application's one plug-in object, which is also its
// host: the skin plug-in templates over the application host, with the
// host's own operations answered by the plug-in.
#pragma once
#include <cstdint>
#include <vector>

#include "app/core/AppHost.h"
#include "app/core/AppParameters.h"
#include "skin/SkinPlugin.h"

namespace VQ::Host::App {

using SkinPluginAppBase = VQ::Skin::SkinPluginTiled<Host, VQ::IP::MaskGetRGB, VQ::Image::Plugin::NoPath>;

class SkinPluginApp : public SkinPluginAppBase {
public:
    using Base = SkinPluginAppBase;
    using Params = VQ::Host::Param::Parameters;
    // The batch renders tiles of this size.
    static constexpr int32_t kTileSize = 1024;

    SkinPluginApp();
    ~SkinPluginApp() override;

    // Both forms stay callable: the host's (over its own set and layer
    // types) and the plug-in's.
    using Base::DefineParameters;
    using Base::GetLayers;
    using Base::GetLayersInRect;
    using Base::ParameterChanged;
    using Base::PrepareRegion;
    using Base::PrepareRender;
    using Base::Render;

    void DefineParameters(Parameters& set) override;
    void ParameterChanged(Parameters* set, int index) override;
    void PrepareRender(Params* set, const VQ::IP::Rect& rect) override;
    void PrepareRegion(Params* set, const VQ::IP::Rect& rect) override;
    // The host's render: extra is the mask layer the plug-in asked for (used
    // when it holds pixels); the flag is the host's and not read here.
    void Render(Params* set, const Layer& input, Layer& output, const Layer& extra, int flag) override;
    void ResetRenderState() override;
    void ImageTilesDone() override { ReleaseCachedGraphs(); }
    bool HostAction() override { return true; }
    // Results are kept between renders only while the user works in the
    // window; a batch keeps an image's smoothing for its tiles alone
    // (tilingImage), and gives it back once they are rendered.
    bool Interactive() const override { return interactive && !batchRunning.load(); }
    bool GetLayerSize(const VQ::IP::Rect& r, int32_t& width, int32_t& height) const override;
    void GetLayers(Params* set, std::vector<LayerRequest>& requests) override;
    VQ::IP::Rect GetLayersInRect(VQ::IP::Rect& result, Params* set, const VQ::IP::Rect& rect,
                                 const VQ::IP::Rect& request, std::vector<LayerRequest>& requests) override;
};

} // namespace VQ::Host::App
