// The automatic set-up: find the faces of the analysed image, estimate the
// skin colours, place the face bounds, and the edge width and tone factor
// that follow from the image size and the bounds. The analysis returns a
// plain result; the apply step writes it through a small target interface
// that a parameter set implements.
#pragma once
#include <string>
#include <vector>

#include "ip/core/ImageView.h"
#include "skin/SkinTone.h"
#include "skin/faces/Faces.h"

namespace VQ::IP {
class Host;
class ModelLoader;
} // namespace VQ::IP

namespace VQ::Skin {

// Indices of the skin parameter table that the set-up writes.
enum AutoSetupParameter : int {
    kParamBounds1 = 4,
    kParamBounds2 = 5,
    kParamDarkColor = 11,
    kParamLightColor = 12,
    kParamEdgeWidth = 42,
};

struct AutoSetupResult {
    bool ok = false;      // false: the analysis failed and error says why
    std::string error;    // the host message of a failure
    std::vector<Faces::Face> faces;  // as detected, in the analysed image's own coordinates
    bool faceFound = false;
    // The first face as fractions of the analysed image (only with faceFound).
    double bounds1[2] = {0, 0};
    double bounds2[2] = {1, 1};
    SkinColours colours{};
    // From the full source image: the edge width, and the tone factor at
    // render scale 1 of the found bounds (of the whole image without a face).
    int edgeWidth = 0;
    float toneFactor = 1.0f;
};

// Runs the detector (kind 0 of the loader) on image (the reduced analysis
// copy) and estimates the skin colours; source is the full image's rectangle.
// Failures come back in ok and error, except out of memory, which leaves as
// std::bad_alloc.
AutoSetupResult RunAutoAnalysis(VQ::IP::Host& host, const Faces::Image& image, VQ::IP::ModelLoader& models,
                                const VQ::IP::Rect& source);

// floor(source width / 3840), computed in float; the parameter clamps it.
int AutoEdgeWidth(int sourceWidth);

// The smoothing scale of a face box: its smaller side at render scale
// (sx, sy) over 270 pixels; without a box, the smaller image side over 1080.
// A point whose relative flag is set holds fractions of rect.
float ComputeSkinToneFactor(const double bounds1[2], bool bounds1Relative, const double bounds2[2],
                            bool bounds2Relative, const VQ::IP::Rect& rect, float sx, float sy);

// What the apply step needs of a parameter set.
class AutoSetupTarget {
public:
    virtual ~AutoSetupTarget() = default;
    // Sets the point and copies the value into the record's default.
    virtual void SetPointAndDefault(int index, double x, double y) = 0;
    // Sets the colour and copies the value into the record's default.
    virtual void SetColourAndDefault(int index, double r, double g, double b) = 0;
    // Sets a number, clamped to the record's limits.
    virtual void SetNumber(int index, double value) = 0;
};

// Writes an analysis back: the bounds (the first face's, else the whole
// image), then the dark and light colours (the defaults when nothing was
// estimated). A failed analysis writes nothing.
void ApplyAutoAnalysis(const AutoSetupResult& result, AutoSetupTarget& target);
void ApplyAutoEdgeWidth(int sourceWidth, AutoSetupTarget& target);

} // namespace VQ::Skin
