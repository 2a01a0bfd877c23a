// The skin filter as the plug-in's object of one selector call: the skin
// templates over the plug-in host, reading a mask layer's transparency
// where "Mask Channel" says so. The engine sees the plug-in's layers with
// their own strides and the editor's 16-bit white (32768), its memory
// blocks are host buffers, and its parallel loops let go of the host-call
// lock while the editor's thread waits in a modal window.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "ps/PsHost.h"
#include "ps/PsLayer.h"
#include "skin/SkinPlugin.h"

namespace VQ::IP {
// The plug-in's layers keep their own strides and the editor's white.
template <>
inline int LayerWrapper<VQ::Host::PS::Layer>::Sync()
{
    data = buffer_.data;
    storage = nullptr;
    rect = buffer_.rect;
    bounds = buffer_.bounds;
    rowStride = buffer_.rowStride;
    pixelStride = buffer_.colBytes;
    channelStride = buffer_.planeBytes;
    valid = data != nullptr;
    bitsPerChannel = buffer_.bits;
    channelCount = buffer_.planes;
    white = buffer_.WhiteValue();
    return valid;
}

// Engine memory: a host buffer of the plug-in host.
template <>
class MemoryWrapper<VQ::Host::PS::Host> : public MemoryImplement {
public:
    explicit MemoryWrapper(VQ::Host::PS::Host* host = nullptr) : buffer_(host) {}
    uint8_t* Data() override { return buffer_.Data(); }
    uint64_t Size() override { return buffer_.Size(); }
    void Free() override { buffer_.Release(); }
    void Allocate(uint64_t n) override { buffer_.Allocate(n); }

private:
    VQ::Host::PS::HostBuffer buffer_;
};

template <>
inline std::unique_ptr<MemoryImplement> HostWrapper<VQ::Host::PS::Host>::NewMemoryImplement()
{
    return std::make_unique<MemoryWrapper<VQ::Host::PS::Host>>(host_);
}

template <>
inline int HostWrapper<VQ::Host::PS::Host>::ParallelFor(::VQ::Host::System::BandFunction fn, void* user, uint64_t n)
{
    host_->ParallelFor(fn, user, n);
    return 0;
}
} // namespace VQ::IP

namespace VQ::Host::PS {

using SkinPluginPSBase = VQ::Skin::SkinPluginTiled<Host, VQ::IP::MaskGetAlpha, VQ::Image::Plugin::NoPath>;

class SkinPluginPS : public SkinPluginPSBase {
public:
    using Base = SkinPluginPSBase;
    using Params = VQ::Host::Param::Parameters;
    // The render's fixed tile.
    static constexpr int32_t kTileSize = 1024;

    SkinPluginPS();
    ~SkinPluginPS() override;

    using Base::GetLayers;
    using Base::GetLayersInRect;
    using Base::PrepareRegion;
    using Base::PrepareRender;
    using Base::Render;
    using Base::ParameterChanged;

    // A change in the dialog reaches the skin logic (presets, linked
    // records).
    void ParameterChanged(Params* set, int index) override
    {
        if (set)
            Base::ParameterChanged(*set, index);
    }

    bool HasAlpha() const override { return true; }
    void ImageTilesDone() override
    {
        wholeOutput_.reset();
        ReleaseCachedGraphs();
        roadRun_ = 0;
        road_ = Road::kDevice;
    }
    // The editor's buffers the render of the filter rectangle takes at its
    // peak: as many four-plane layers at the document's depth as the graph
    // of this run holds (RegionLayers; where a device takes the render, the
    // device's own figures) over the largest region a render reads (the
    // whole, or the largest tile with its margin, beside the layers of the
    // tile), the copies of a mask layer and the analysis copy of the
    // automatic steps.
    uint64_t RenderBytes(Params* set, const VRect& filter, bool whole) override;
    // In quarters: the four-plane layers of the document that its render in
    // one piece holds at its peak, at most, with and without an edge width,
    // by depth and transparency (measured peaks, rounded up).
    static int32_t RegionLayers4(bool edgeWidth, int32_t bits, bool transparency);
    // In hundredths: the four-plane layers of the region a tile reads and of
    // the tile itself that the render of a tile holds at its peak, at most.
    struct TileLayers {
        int32_t region, tile;
    };
    static TileLayers TileRegionLayers(bool edgeWidth, int32_t bits, bool transparency);
    // The same for a device's render of a tile: what it holds of the
    // editor's buffers at its peak, at most, beside the lines of the
    // passes it runs on the host (DeviceTileLines).
    static TileLayers DeviceTileLayers(bool edgeWidth, int32_t bits, bool transparency);
    // In quarters: the four-plane layers of the document that a device's
    // render with one smoothing for all tiles holds of the editor's buffers
    // at its peak, at most (measured peaks, rounded up).
    static int32_t DeviceLayers4(bool edgeWidth, int32_t bits, bool transparency);
    // The least the tile road takes of the editor's buffers: the analysis
    // copy and, on the CPU, a layer of the largest region a tile reads,
    // one of the tile and the copy of a mask layer's part (a lower bound,
    // where RenderBytes is an upper one).
    virtual uint64_t TileRoadFloor(const Params& set, const VRect& filter, bool device);
    // Off while a run that could not have the memory for the whole
    // document renders tile by tile, each tile with its own margin.
    bool TilingImage() const override { return Base::TilingImage() && road_ != Road::kTiles; }
    bool LeaveWholeRoad() override;
    void ChooseRoad(Params* set) override;
    void GetLayerSize(const VRect& r, int32_t& width, int32_t& height) const override;
    void PrepareRender(Params* set, const VRect& rect) override;
    void PrepareRegion(Params* set, const VRect& rect) override;
    void Render(Params* set, const Layer& input, Layer& output, const Layer& mask,
                const std::vector<Layer*>* extra) override;
    void GetLayers(Params* set, std::vector<LayerRequest>& requests) override;
    VRect GetLayersInRect(Params* set, const VRect& tile, const LayerRequest& main,
                          std::vector<LayerRequest>& requests) override;
    // A 16-bit layer of four planes in the editor's order: the engine reads
    // it only alpha first.
    static bool NeedsAlphaFirst(const Layer& layer);
    // The about box over the editor's window.
    void About() override;
    // The parameter dialog over the editor's window; true for OK. Colour
    // buttons ask the editor's picker and show grey swatches for a grey
    // document while it runs.
    bool ShowParameterDialog(Params* set) override;

private:
    // Renders output from input with the engine's channel order on both
    // sides, reordering copies where a layer needs it. With reads, the
    // copies hold only those parts of the input and of the mask layer.
    struct Reads {
        VQ::IP::Rect input, mask;
    };
    void RenderLayers(Params& params, const Layer& input, Layer& output, const Layer* maskLayer,
                      const Reads* reads = nullptr);
    // Whether a run of tiles renders the whole image with the first tile
    // that is given all of it: on the CPU, within the memory declared for
    // it and what the editor says it has left. Decided by ChooseRoad, once
    // per run, before the first tile asks for its inputs.
    bool RendersWhole(const Params& params) const;
    // Whether the CPU renders (no device takes the render).
    bool CpuRenders(const Params& params);
    // The largest region, tile and mask layer's part, in pixels, that a
    // tile of the filter rectangle all reads on the tile road, and the
    // widest and tallest of those regions.
    struct TileExtent {
        uint64_t region = 0, tile = 0, mask = 0;
        int64_t regionWidth = 0, regionHeight = 0;
    };
    TileExtent LargestTile(const Params& params, const VQ::IP::Rect& all);
    // With an edge width a device's tile road smooths some layers of the
    // region on the host, and each band of the host's threads holds the
    // scratch of a line across that region.
    uint64_t DeviceTileLines(bool edgeWidth, const TileExtent& most);
    // The settings the render of this run uses: with the edge width the
    // automatic set-up will choose where it is still to run.
    Params RunParameters(const Params& set);
    // The bytes of a four-plane pixel at the document's depth.
    uint64_t UnitBytes() const;
    // The analysis copy of the automatic steps over pixels.
    uint64_t AnalysisBytes(const Params& params, uint64_t pixels) const;
    // The inputs a tile reads on the tile road, within the bounds.
    Reads TileReads(const Params& params, const Layer& output);
    // What spaceProc says is left of the editor's buffers (none, or a
    // negative answer: as much as a 32-bit answer holds).
    uint64_t SpaceLeft();
    // The buffers the plug-in already holds for this run (the analysis
    // copy), which the editor's answer no longer counts.
    uint64_t HeldBytes() const;
    // The whole render ran out of the editor's memory: what it made goes,
    // and the run goes on tile by tile.
    void TakeTileRoad();
    // Copies the overlap of the stored output into a tile's layer.
    void CopyStored(Layer& output, const Layer& stored);
    // The stored output of this tile run when it holds the whole of rect.
    const Layer* StoredOutputFor(const VQ::IP::Rect& rect) const;

    // Through a run of several tiles on the CPU, the first tile that is
    // given the whole filter rectangle renders all of it at once, on every
    // core, and keeps it here; the later tiles copy their part and ask the
    // editor for nothing. Rendering tile by tile left the workers idle
    // while each tile's buffers went back and forth on the editor's thread.
    std::unique_ptr<Layer> wholeOutput_;
    uint64_t wholeRun_ = 0;
    // The run whose road is decided, and the road: a device's tiles, the
    // whole document with the first tile (CPU), or tile by tile, each tile
    // with its own margin (CPU without the memory for the whole).
    enum class Road { kDevice, kWhole, kTiles };
    uint64_t roadRun_ = 0;
    Road road_ = Road::kDevice;
};

} // namespace VQ::Host::PS
