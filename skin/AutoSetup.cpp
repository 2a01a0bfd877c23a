// The automatic set-up's analysis and its write-back.
#include "skin/AutoSetup.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ip/core/Host.h"
#include "skin/faces/Models.h"

namespace VQ::Skin {

AutoSetupResult RunAutoAnalysis(VQ::IP::Host& host, const Faces::Image& image, VQ::IP::ModelLoader& models,
                                const VQ::IP::Rect& source)
{
    AutoSetupResult result;
    if (!image.pixels || image.width < 1 || image.height < 1) {
        result.error = "No image to analyse";
        return result;
    }
    try {
        std::shared_ptr<Faces::DetectionModel> detector = models.CreateDetectionModelInverted(true);
        DetectFaces(host, result.faces, image, *detector, 0.8f, 0.4f, 5000, 4, 0.0f);
        result.colours = EstimateSkinColours(image, result.faces, &host);
        if (!result.faces.empty()) {
            // The first face led the highest-scoring group. Boxes are in the
            // image's own coordinates; bounds are fractions of the image.
            const Faces::Face& f = result.faces.front();
            const double W = image.width, H = image.height;
            const double x = double(f.x) - image.x0, y = double(f.y) - image.y0;
            result.bounds1[0] = x / W;
            result.bounds1[1] = y / H;
            result.bounds2[0] = (x + f.width) / W;
            result.bounds2[1] = (y + f.height) / H;
            result.faceFound = true;
        }
        result.edgeWidth = AutoEdgeWidth(source.x1 - source.x0);
        result.toneFactor = ComputeSkinToneFactor(result.bounds1, true, result.bounds2, true, source, 1.0f, 1.0f);
        result.ok = true;
    } catch (const std::bad_alloc&) {
        // Out of memory is no finding about the image: the caller ends its
        // run with it, rather than rendering without the set-up.
        throw;
    } catch (const char* text) {
        result.error = text;
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "Unknown internal error";
    }
    return result;
}

int AutoEdgeWidth(int sourceWidth) { return static_cast<int>(std::floor(static_cast<float>(sourceWidth) / 3840.0f)); }

float ComputeSkinToneFactor(const double b1[2], bool b1Relative, const double b2[2], bool b2Relative,
                            const VQ::IP::Rect& rect, float sx, float sy)
{
    // A scale that is not a positive number would divide by zero: take 1.
    if (!(sx > 0.0f) || !std::isfinite(sx))
        sx = 1.0f;
    if (!(sy > 0.0f) || !std::isfinite(sy))
        sy = 1.0f;
    const double w = double(rect.x1) - rect.x0, h = double(rect.y1) - rect.y0;
    const float fallback = static_cast<float>(std::min(h / sy, w / sx) / 1080.0);
    double x1 = b1[0], y1 = b1[1], x2 = b2[0], y2 = b2[1];
    if (b1Relative) {
        x1 *= w;
        y1 *= h;
    }
    if (b2Relative) {
        x2 *= w;
        y2 *= h;
    }
    const double dy = std::fabs(y1 / sy - y2 / sy), dx = std::fabs(x1 / sx - x2 / sx);
    const double m = std::min(dy, dx);
    return std::isfinite(m) && static_cast<float>(m) > 0 ? static_cast<float>(m) / 270.0f : fallback;
}

void ApplyAutoAnalysis(const AutoSetupResult& result, AutoSetupTarget& target)
{
    if (!result.ok)
        return;
    // Without a face the bounds are the whole image (the result's own
    // defaults): bounds left from the image analysed before would scale this
    // image's smoothing to a face it does not have.
    target.SetPointAndDefault(kParamBounds1, result.bounds1[0], result.bounds1[1]);
    target.SetPointAndDefault(kParamBounds2, result.bounds2[0], result.bounds2[1]);
    const SkinColours& c = result.colours;
    target.SetColourAndDefault(kParamDarkColor, c.dark[0], c.dark[1], c.dark[2]);
    target.SetColourAndDefault(kParamLightColor, c.light[0], c.light[1], c.light[2]);
}

void ApplyAutoEdgeWidth(int sourceWidth, AutoSetupTarget& target)
{
    target.SetNumber(kParamEdgeWidth, static_cast<double>(AutoEdgeWidth(sourceWidth)));
}

} // namespace VQ::Skin
