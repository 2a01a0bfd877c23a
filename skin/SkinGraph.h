// The skin filter's graph: the edge-aware smoothing stage, grain and
// sharpening, the skin mask from a colour key or a mask layer, shine removal,
// colour correction and the transfer of the source's transparency, built
// from one parameter set for one render. A chosen preset replaces it by the
// preset's recipe graph, which may build this graph again for its layers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/Parameters.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/ColorKey.h"
#include "ip/core/Filter.h"
#include "ip/core/FilterCache.h"
#include "skin/Presets.h"

namespace VQ::Skin {

using VQ::IP::FilterPtr;

// What the graph delivers.
enum class OutputType : int32_t {
    Default = -1,      // Mask when "Show Mask" is on, else Result
    Result = 0,        // the retouched image
    Mask = 1,          // the skin mask as a grey image, smoothing built as for a result
    QuickMask = 2,     // the skin mask as a grey image, without the smoothing
    BlurOnly = 3,      // the smoothing stage's output alone
    Transparent = 4,   // smoothed and corrected, the skin mask as transparency
};

// Values that replace the parameter set's (a recipe's product layer sets a
// nested graph with it). Fractions where the parameter is a percentage, hue
// in turns; smoothingAmount as the parameter is.
struct GraphSettings {
    double darkColor[3] = {0, 0, 0};
    double lightColor[3] = {0, 0, 0};
    float smoothingAmount = 0;
    float blurring = 0;
    float contrast = 0;
    float rangeHue = 0, rangeSat = 0, rangeVal = 0;
    float grain = 0;
    float sharpenAmount = 0;
    float ccHueAngle = 0;
    float ccSat = 0, ccBrightness = 0;
    float shineAmount = 0;
    uint8_t sharpenMask = 0;
    uint8_t ccUseMask = 0;
};

// The settings of the smoothing stage, and the key of its stored result:
// compared byte for byte, so always zero-filled before the fields are set.
// The edge width changes the blurs' edge measure, so it is part of the key.
struct SmoothingSettings {
    float radius;
    float rangeSigma;
    float radius2;
    float rangeSigma2;
    float scale1;
    float scale2;
    int32_t edgeRadius;
    float edgeStrength;
    int32_t iterations;
    uint8_t enabled;
    float edgeWidth;
};
static_assert(sizeof(SmoothingSettings) == 44);

// What the builder reads of the plug-in that renders. The plug-in template
// implements it over its host.
class SkinGraphState {
public:
    virtual ~SkinGraphState() = default;
    // 1 for a full-size render, the view scale for a preview.
    virtual float RenderScale() const = 0;
    // Set while the user works in the window; the smoothing result is kept
    // between renders only then.
    virtual bool Interactive() const = 0;
    // Set while one image is rendered tile by tile at full size (the
    // application's batch): the smoothing of the whole image is rendered
    // with the first tile and kept for the others, until the image is done.
    virtual bool TilingImage() const = 0;
    // While TilingImage holds: the number the host gives this run of tiles
    // (0 for none). A host whose tiles come in input layers of their own
    // (the editor's buffers, a rectangle per tile) gives one: the stored
    // smoothing is then known by the run, and a tile whose smoothing is
    // stored reads only what the rest of the graph needs around it.
    virtual uint64_t TilingRun() const { return 0; }
    // The edge width parameter (0 where the plug-in has none).
    virtual float EdgeWidth(const Host::Param::Parameters& params) const = 0;
    // True when this render will run on a GPU context (which keeps no
    // stored smoothing result).
    virtual bool RendersOnGpu(const Host::Param::Parameters& params) = 0;
    // The mask-layer policy: read the mask layer from its transparency when
    // "Mask Channel" says so, and write a key used as a mask into alpha.
    virtual bool MaskFromAlphaPolicy() const = 0;
    // The preset store; null for none.
    virtual Presets::Store* PresetStore() = 0;

    // The stored smoothing result, kept between renders.
    VQ::IP::FilterCache::Store smoothingStore;
    // The generation of the plug-in's wrap of the source layer: a new wrap
    // (other pixels) gets a number no earlier wrap had, and the store keys
    // its result on it.
    uint64_t sourceGeneration = 0;
    // The histogram of the whole image, measured once per image by the
    // render preparation; valid only when it counted pixels.
    VQ::IP::Histogram256 histogram;
    bool analysisValid = false;
};

// What one build runs on.
struct GraphInputs {
    SkinGraphState* plugin = nullptr;
    FilterPtr source;
    FilterPtr mask;  // the user's mask layer, or empty
};

// The smoothing settings for amount a (as the parameter is), skin detail
// smoothing b and contrast c (fractions), over an input of the given bounds
// at render scale e. The edge radius is held to what the image can use.
SmoothingSettings ComputeSmoothingSettings(const Host::Param::Parameters& params, float a, float b, float c,
                                           const VQ::IP::Rect& bounds, float e);

// The smoothing radius factor of the face bounds ("Bounds 1", "Bounds 2"):
// the smaller side of the box at scale (sx, sy) over 270 pixels; without a
// box, the smaller side of rect over 1080.
float ComputeSkinToneFactor(const Host::Param::Parameters& params, const VQ::IP::Rect& rect, float sx, float sy);

// The edge width of the smoothing's edge detection at render scale e, in
// pixels of the render: width x e, and at least one pixel when positive.
float ScaledEdgeWidth(float width, float e);

// The smoothing stage over input: the two-blur mix, the min/max edge map on
// its first blur when the settings ask for one, the edge width on both
// blurs. The input itself when the radius is not above 0.
FilterPtr BuildSmoothingStage(const FilterPtr& input, const SmoothingSettings& s, float edgeWidth);

// Builds the graph and returns its root. cache: the smoothing result may be
// kept between renders; nested: a build inside a recipe (no preset again).
// blurInput replaces the smoothing stage, smoothedOverride the smoothed
// layer after grain and sharpening, maskOverride the inputs' mask.
FilterPtr BuildFilterGraph(const GraphInputs& inputs, const Host::Param::Parameters& params, bool cache, bool nested,
                           const FilterPtr& blurInput, const FilterPtr& smoothedOverride, const FilterPtr& maskOverride,
                           OutputType type, const GraphSettings* settingsOverride);

// The fields of GraphSettings as the parameter set holds them.
GraphSettings ReadGraphSettings(const Host::Param::Parameters& params);

// What a recipe build needs of the outer build.
struct RecipeContext {
    SkinGraphState* plugin = nullptr;
    FilterPtr mask;
    const Host::Param::Parameters* params = nullptr;
    bool cache = false;
};

// Turns a preset's layers into a graph over source; the result node.
FilterPtr BuildRecipeGraph(const Presets::Preset& preset, const GraphSettings& current, const FilterPtr& source,
                           const RecipeContext& context);

// The blend mode of a display name ("Color Burn"); 0 (Normal) for anything
// else, the empty text included. Exact and case-sensitive.
int32_t ParseBlendMode(const std::string& name);

// The output type of a recipe's "Output Type" text.
OutputType ParseOutputType(const std::string& text);

} // namespace VQ::Skin
