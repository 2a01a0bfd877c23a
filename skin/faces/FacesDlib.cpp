// The face models on dlib: the HOG frontal-face detector and the 68-point
// shape predictor. dlib is confined to this file.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <streambuf>

#include "skin/faces/FaceDecoders.h"
#include "skin/faces/FaceScan.h"
#include "skin/faces/Faces.h"

namespace Faces {

const char* DefaultLandmarksFile() { return "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"; }

namespace {

// The detector answers SVM margins; the set-up asks for scores in 0..1 with a
// threshold of 0.8. The logistic map puts 0.8 at a margin of 0.5, a little
// above dlib's own decision threshold of 0, which on busy photographs also
// passes badges and patterns.
constexpr double kMarginAtThreshold = 0.5;
constexpr double kMarginSlope = 4.0;

float ScoreOfMargin(double m) { return static_cast<float>(1.0 / (1.0 + 0.25 * std::exp(-kMarginSlope * (m - kMarginAtThreshold)))); }

double MarginOfScore(float s)
{
    if (!(s > 0.0f))
        return -1.0;  // dlib returns everything above this anyway
    if (s >= 1.0f)
        return 1e9;
    return kMarginAtThreshold - std::log(s / (0.25 * (1.0 - s))) / kMarginSlope;
}

dlib::array2d<unsigned char> Grey(const Image& image)
{
    dlib::array2d<unsigned char> g(image.height, image.width);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            float sum = 0;
            for (int c = 0; c < 3; ++c)
                sum += std::clamp(image.Sample(x, y, c), 0.0f, 1.0f);
            g[y][x] = static_cast<unsigned char>(sum * (255.0f / 3.0f) + 0.5f);
        }
    return g;
}

class DetectionModelDlib : public DetectionModel {
public:
    DetectionModelDlib() : detector_(dlib::get_frontal_face_detector()), scan_(detector_) {}

    // Any size: the detector scans its own pyramid.
    void InputSize(int& width, int& height) const override { width = height = -1; }

    void DetectWith(std::vector<Face>& faces, const Image& image, float scoreThreshold, float overlapThreshold,
                    int candidateLimit, int faceLimit, float minimumSize) override
    {
        if (image.width < 1 || image.height < 1 || !image.pixels)
            throw std::runtime_error("No inputs!");
        Diagnostic(log, "Running model...\n");
        std::vector<std::pair<double, dlib::rectangle>> found;
        try {
            scan_(Grey(image), found, MarginOfScore(scoreThreshold));
        } catch (const std::exception& e) {
            Diagnostic(log, "ERROR running model inference: %s\n", e.what());
            throw;
        }
        Diagnostic(log, "done\n");
        const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
        std::vector<Face> candidates;
        float maxScore = -INFINITY;
        for (auto& [margin, r] : found) {
            Face f;
            f.score = ScoreOfMargin(margin);
            maxScore = std::max(maxScore, f.score);
            if (!(f.score >= scoreThreshold))
                continue;
            // dlib's rectangles are inclusive; the box's far edge is one further.
            f.x = r.left() / W;
            f.y = r.top() / H;
            f.width = (r.right() + 1 - r.left()) / W;
            f.height = (r.bottom() + 1 - r.top()) / H;
            if (W * f.width >= minimumSize && H * f.height >= minimumSize)
                candidates.push_back(f);
        }
        Diagnostic(log, "maxScore = %g\n", maxScore);
        DetectParams p{scoreThreshold, overlapThreshold, candidateLimit, faceLimit, minimumSize};
        GroupCandidates(faces, std::move(candidates), image.width, image.height, static_cast<float>(image.x0),
                        static_cast<float>(image.y0), p, log);
    }

private:
    dlib::frontal_face_detector detector_;
    // Scans with a copy of the detector's scanner each time: calls from
    // several threads need no lock.
    FaceScan scan_;
};

class LandmarksModelDlib : public LandmarksModel {
public:
    explicit LandmarksModelDlib(std::istream& in)
    {
        try {
            dlib::deserialize(predictor_, in);
        } catch (const std::exception&) {
            throw std::runtime_error("Failed to load model weights");
        }
        if (predictor_.num_parts() != 68)
            throw std::runtime_error("Failed to load model parameters");
    }

    void Locate(std::vector<Point>& points, const Image& image) override
    {
        if (image.width < 1 || image.height < 1 || !image.pixels)
            throw std::runtime_error("No inputs!");
        points.assign(68, Point{});
        dlib::full_object_detection shape;
        try {
            dlib::array2d<unsigned char> grey = Grey(image);
            // The crop is the face box the detector gave.
            std::lock_guard<std::mutex> turn(mutex_);
            shape = predictor_(grey, dlib::rectangle(0, 0, image.width - 1, image.height - 1));
        } catch (const std::exception& e) {
            Diagnostic(log, "ERROR running model inference: %s\n", e.what());
            throw;
        }
        for (unsigned long k = 0; k < shape.num_parts() && k < points.size(); ++k) {
            const dlib::point p = shape.part(k);
            if (p != dlib::OBJECT_PART_NOT_PRESENT)
                points[k] = {static_cast<float>(p.x()), static_cast<float>(p.y())};
        }
    }

private:
    std::mutex mutex_;  // guards predictor_
    dlib::shape_predictor predictor_;
};

struct MemoryBuffer : std::streambuf {
    MemoryBuffer(const uint8_t* data, size_t size)
    {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + size);
    }
};

} // namespace

std::unique_ptr<DetectionModel> CreateDetectionModelDlib() { return std::make_unique<DetectionModelDlib>(); }

std::unique_ptr<LandmarksModel> CreateLandmarksModelDlib(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Failed to load model weights");
    return std::make_unique<LandmarksModelDlib>(in);
}

std::unique_ptr<LandmarksModel> CreateLandmarksModelDlib(const uint8_t* data, size_t size)
{
    MemoryBuffer buffer(data, size);
    std::istream in(&buffer);
    return std::make_unique<LandmarksModelDlib>(in);
}

} // namespace Faces
