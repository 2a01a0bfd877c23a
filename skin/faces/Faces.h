// The face models: a detector that returns face boxes, a landmark locator
// that returns 68 points in a face crop, and a generic model that answers
// only its sizes. The detector and the locator run on dlib here (HOG frontal
// faces, 68-point shape predictor); the decoders of network outputs live in
// FaceDecoders.h for a network back end.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace VQ::IP {
class Host;
}

namespace Faces {

// An image the caller owns, as the models and the skin-tone estimation read it.
struct Image {
    const uint8_t* pixels = nullptr;  // first pixel of the first row
    int64_t rowStride = 0;
    int32_t bitsPerChannel = 8;  // 32 float, 16 unsigned 16-bit, anything else 8-bit
    int32_t width = 0;
    int32_t height = 0;
    float white = 255.0f;
    int32_t channel[4] = {0, 1, 2, 3};  // positions of R, G, B, A in a pixel of 4 samples
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the image in the caller's coordinates
    bool alpha = false;

    // Sample c (0 R .. 3 A) of pixel (x, y) as 0..1 for integer depths (16-bit
    // by the white value, 8-bit by 255), unchanged for floats.
    float Sample(int32_t x, int32_t y, int c) const;
    // Sample c at its own scale (0..white).
    float Raw(int32_t x, int32_t y, int c) const;
};

// A detected face: a box in pixels and a score.
struct Face {
    float x = 0, y = 0, width = 0, height = 0;
    float reserved[4] = {0, 0, 0, 0};
    float score = 0;
};

struct Point {
    float x = -1, y = -1;
};

class Model {
public:
    virtual ~Model() = default;
    virtual void InputSize(int& width, int& height) const = 0;
    virtual void OutputSize(int& width, int& height) const = 0;
};

class DetectionModel {
public:
    virtual void InputSize(int& width, int& height) const = 0;
    // DetectWith with the stored thresholds and minimum size 0.
    virtual void Detect(std::vector<Face>& faces, const Image& image);
    // Faces in pixels of image, its origin (x0, y0) added.
    virtual void DetectWith(std::vector<Face>& faces, const Image& image, float scoreThreshold,
                            float overlapThreshold, int candidateLimit, int faceLimit, float minimumSize) = 0;
    virtual ~DetectionModel() = default;

    std::string name;
    // Where the model writes its diagnostics; none by default.
    std::FILE* log = nullptr;
    float storedScore = 0.8f;
    float storedOverlap = 0.4f;
    int storedCandidates = 5000;
    int storedFaces = 4;
    bool detectionOutputLayout = false;
};

class LandmarksModel {
public:
    virtual ~LandmarksModel() = default;
    virtual void InputSize(int& width, int& height) const
    {
        width = 256;
        height = 256;
    }
    // Bins and points, in this order.
    virtual void OutputSize(int& bins, int& points) const
    {
        bins = 512;
        points = 68;
    }
    // 68 points in pixels of image, which is the face crop; a point not found
    // is (-1, -1).
    virtual void Locate(std::vector<Point>& points, const Image& image) = 0;

    std::string name;
    // Where the model writes its diagnostics; none by default.
    std::FILE* log = nullptr;
};

// The dlib-backed models. The detector needs no file. One model object may
// serve several threads: its runs take turns (dlib's detector keeps scratch
// state of its own and is not safe to run from two threads at once). The locator reads a
// serialized dlib shape predictor, from a file or from bytes in memory.
std::unique_ptr<DetectionModel> CreateDetectionModelDlib();
std::unique_ptr<LandmarksModel> CreateLandmarksModelDlib(const std::string& path);
std::unique_ptr<LandmarksModel> CreateLandmarksModelDlib(const uint8_t* data, size_t size);
// A generic model over path + ".param" and path + ".bin"; both must be
// readable ("Failed to load model parameters", "Failed to load model weights").
std::unique_ptr<Model> CreateModel(const std::string& path);

// The shape predictor the Debian package libdlib-data installs.
const char* DefaultLandmarksFile();

} // namespace Faces

namespace VQ::Skin {

// Fits image to the model's input size, detects, and maps the faces back to
// image's own coordinates (its origin added). minimumSizeFraction is of the
// model's input height.
void DetectFaces(VQ::IP::Host& host, std::vector<Faces::Face>& faces, const Faces::Image& image,
                 Faces::DetectionModel& model, float scoreThreshold, float overlapThreshold, int candidateLimit,
                 int faceLimit, float minimumSizeFraction);

} // namespace VQ::Skin
