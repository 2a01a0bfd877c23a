// The plug-in with every tile alone: each tile asks for its whole margin and
// smooths over it, keeping nothing (the tile road without the whole-document
// first tile, as the plug-in ran before tiles shared their smoothing). Base
// is the plug-in's class or a test's class over it.
#pragma once
#include <vector>

#include "ps/SkinPluginPS.h"

namespace VQ::Testing {

template <class Base = VQ::Host::PS::SkinPluginPS>
class EveryTileAlone : public Base {
public:
    using Params = VQ::Host::Param::Parameters;
    using Layer = VQ::Host::PS::Layer;
    using LayerRequest = VQ::Host::PS::LayerRequest;
    using VRect = VQ::Host::PS::VRect;

    VRect GetLayersInRect(Params* set, const VRect& tile, const LayerRequest& main,
                          std::vector<LayerRequest>& requests) override
    {
        const Alone alone(*this);
        return Base::GetLayersInRect(set, tile, main, requests);
    }
    void Render(Params* set, const Layer& input, Layer& output, const Layer& mask,
                const std::vector<Layer*>* extra) override
    {
        const Alone alone(*this);
        Base::Render(set, input, output, mask, extra);
    }

private:
    struct Alone {
        EveryTileAlone& p;
        bool was;
        explicit Alone(EveryTileAlone& plugin) : p(plugin), was(plugin.tilingImage) { p.tilingImage = false; }
        ~Alone() { p.tilingImage = was; }
    };
};

} // namespace VQ::Testing
