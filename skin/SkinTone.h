// Skin-tone estimation: the dark and light skin colours of the colour key,
// measured from skin that lies in and around the detected faces, with the
// colour conversions and the soft key distance it uses.
//
// Normalised LCh here: L' = L* / 105, C' = chroma / 128, h' = hue in turns in
// (0, 1] (an angle of exactly 0 gives 1). Keys and samples hold (h', C', L').
#pragma once
#include <vector>

#include "skin/faces/Faces.h"

namespace VQ::IP {
class Host;
}

namespace VQ::Skin {

void RgbToXyz(float r, float g, float b, float& X, float& Y, float& Z);
void XyzToRgb(float X, float Y, float Z, float& r, float& g, float& b);
void RgbToLchNormalised(float r, float g, float b, float& L, float& C, float& h);
void LchNormalisedToRgb(float L, float C, float h, float& r, float& g, float& b);

// hue moved by whole turns to within 0.5 of reference.
float WrapHueNear(float hue, float reference);

// The skin-colour box: (hue, chroma, lightness) per axis.
struct ColorKey {
    float low[3] = {0, 0, 0};
    float high[3] = {0, 0, 0};
    float tolerance[3] = {0.2f, 0.2f, 0.2f};
    float inverse[3] = {5, 5, 5};
    void PrepareInverse();
};

// Similarity 0..1 of (h, C, L) to the box: a Gaussian of the distance
// outside it in tolerance units.
float ColorKeyDistance(const ColorKey& key, float h, float C, float L);

inline constexpr float kDefaultDark[3] = {0.87058824f, 0.7058824f, 0.6509804f};
inline constexpr float kDefaultLight[3] = {1.0f, 0.7921569f, 0.6901961f};

// The box of the default skin colours, tolerance 0.2 on every axis.
ColorKey DefaultSkinKey();

struct SkinColours {
    float dark[3] = {kDefaultDark[0], kDefaultDark[1], kDefaultDark[2]};
    float light[3] = {kDefaultLight[0], kDefaultLight[1], kDefaultLight[2]};
    float tolerance[3] = {0.2f, 0.2f, 0.2f};  // hue, chroma, lightness
    // Measured from the image; false: the defaults.
    bool estimated = false;
    // The faces that passed the skin check, in the order given.
    std::vector<Faces::Face> faces;
};

// Faces are boxes in image's own coordinates (its origin x0, y0 included), as
// DetectFaces returns them. With a host the per-pixel work runs on its
// parallel-for; the result does not depend on the thread count.
SkinColours EstimateSkinColours(const Faces::Image& image, const std::vector<Faces::Face>& faces,
                                VQ::IP::Host* host = nullptr);

} // namespace VQ::Skin
