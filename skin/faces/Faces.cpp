// The image view of the face models and the fitting of an image to a
// detector's input size.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "skin/Resample.h"
#include "ip/core/Layer.h"
#include "skin/faces/Faces.h"

namespace Faces {

float Image::Raw(int32_t x, int32_t y, int c) const
{
    const uint8_t* row = pixels + static_cast<int64_t>(y) * rowStride;
    const int64_t i = static_cast<int64_t>(x) * 4 + channel[c];
    if (bitsPerChannel == 32) {
        float v;
        std::memcpy(&v, row + i * 4, 4);
        return v;
    }
    if (bitsPerChannel == 16) {
        uint16_t v;
        std::memcpy(&v, row + i * 2, 2);
        return v;
    }
    return row[i];
}

float Image::Sample(int32_t x, int32_t y, int c) const
{
    const float v = Raw(x, y, c);
    if (bitsPerChannel == 32)
        return v;
    if (bitsPerChannel == 16)
        return v / white;
    return v / 255.0f;
}

void DetectionModel::Detect(std::vector<Face>& faces, const Image& image)
{
    DetectWith(faces, image, storedScore, storedOverlap, storedCandidates, storedFaces, 0.0f);
}

} // namespace Faces

namespace VQ::Skin {

void DetectFaces(VQ::IP::Host& host, std::vector<Faces::Face>& faces, const Faces::Image& image,
                 Faces::DetectionModel& model, float scoreThreshold, float overlapThreshold, int candidateLimit,
                 int faceLimit, float minimumSizeFraction)
{
    faces.clear();
    if (image.width < 1 || image.height < 1 || !image.pixels)
        return;
    int iw = -1, ih = -1;
    model.InputSize(iw, ih);
    const bool anySize = iw < 0 || ih < 0;
    if (anySize) {
        iw = 960;
        ih = 540;
    }
    if (image.width == iw && image.height == ih) {
        model.DetectWith(faces, image, scoreThreshold, overlapThreshold, candidateLimit, faceLimit,
                         minimumSizeFraction * static_cast<float>(ih));
        return;
    }
    // A model without an input size of its own (it scans its own pyramid)
    // takes the image with its aspect kept at the pixel count of 960 x 540,
    // whatever its shape: fitted into the landscape box, a tall image came
    // down to a narrow strip in which a face a tenth of its height fell below
    // the smallest face the detector finds. The boxes then map back with the
    // same factor per axis that mapped the image in.
    if (anySize) {
        const double s = std::sqrt(960.0 * 540.0 / (double(image.width) * double(image.height)));
        iw = std::max(2, static_cast<int>(std::lround(image.width * s)));
        ih = std::max(2, static_cast<int>(std::lround(image.height * s)));
    }
    const float sx = static_cast<float>(iw) / static_cast<float>(image.width);
    const float sy = static_cast<float>(ih) / static_cast<float>(image.height);

    VQ::Host::ResampleSource src;
    src.data = image.pixels;
    src.rowStride = static_cast<int32_t>(image.rowStride);
    src.bitsPerChannel = image.bitsPerChannel;
    src.width = image.width;
    src.height = image.height;
    VQ::IP::LayerPtr fitted = VQ::Host::ResampleImage(host, src, iw, ih);

    Faces::Image in = image;
    in.pixels = fitted->Data();
    in.rowStride = fitted->RowStride();
    in.bitsPerChannel = fitted->BitsPerChannel();
    in.width = iw;
    in.height = ih;
    in.x0 = in.y0 = 0;
    in.x1 = iw;
    in.y1 = ih;
    model.DetectWith(faces, in, scoreThreshold, overlapThreshold, candidateLimit, faceLimit,
                     minimumSizeFraction * static_cast<float>(ih));
    for (Faces::Face& f : faces) {
        f.x = f.x / sx + static_cast<float>(image.x0);
        f.y = f.y / sy + static_cast<float>(image.y0);
        f.width /= sx;
        f.height /= sy;
    }
}

} // namespace VQ::Skin
