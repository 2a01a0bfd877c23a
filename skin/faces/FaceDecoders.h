// Network inputs and output decoders of the face models, as pure functions
// over a small named tensor, so that any network back end with these input
// and output layouts can feed them.
#pragma once
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "skin/faces/Faces.h"

namespace Faces {

// A tensor as the network hands it out: c planes of h rows of w values.
struct Tensor {
    std::string name;
    int w = 0;
    int h = 0;
    int c = 1;
    std::vector<float> data;

    Tensor() = default;
    Tensor(std::string n, int width, int height, int channels = 1)
        : name(std::move(n)), w(width), h(height), c(channels),
          data(static_cast<size_t>(width) * height * channels, 0.0f)
    {
    }
    // Rows that the data really holds (guards a tensor whose shape and data disagree).
    int Rows() const { return w > 0 ? static_cast<int>(std::min<size_t>(h, data.size() / (size_t(w) * c))) : 0; }
    float At(int row, int col, int plane = 0) const { return data[(size_t(plane) * h + row) * w + col]; }
    float& At(int row, int col, int plane = 0) { return data[(size_t(plane) * h + row) * w + col]; }
};

// The decoders and the models write their diagnostics to a log the caller
// gives, none by default: the standard output of the program that hosts them
// is not theirs to fill. Writes one formatted line when log is not null.
void Diagnostic(std::FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

enum class DecodeStatus { Ok, Overrun, Mismatch };

struct DetectParams {
    float scoreThreshold = 0.8f;
    float overlapThreshold = 0.4f;
    int candidateLimit = 5000;
    int faceLimit = 4;
    float minimumSize = 0.0f;
};

// Anchors of a single-shot detector over a width x height input: strides 8,
// 16, 32, cell rows then columns, two sizes per cell. out0 holds 4 deltas and
// out1 2 scores (the second the face's) per anchor. Both must hold exactly
// one row per anchor. Faces come out in pixels plus the origin (x0, y0).
DecodeStatus DecodeAnchors(std::vector<Face>& faces, const Tensor& out0, const Tensor& out1, int width, int height,
                           float x0, float y0, const DetectParams& params, std::FILE* log = nullptr);

// Sorts normalised candidates by score, keeps candidateLimit of them, and
// merges each group of candidates that overlap the group's leader by at least
// the overlap threshold into one face (VoteBox), faceLimit faces at most, in
// pixels of a width x height image plus the origin (x0, y0).
void GroupCandidates(std::vector<Face>& faces, std::vector<Face> candidates, int width, int height, float x0,
                     float y0, const DetectParams& params, std::FILE* log = nullptr);

// Rows of (label, score, left, top, right, bottom), the box normalised.
DecodeStatus DecodeDetectionOutput(std::vector<Face>& faces, const Tensor& out, int width, int height, float x0,
                                   float y0, const DetectParams& params, std::FILE* log = nullptr);

// The score-weighted mean box of a group (normalised), score 0.
Face VoteBox(const std::vector<Face>& group);

// Intersection over union; boxes that only touch overlap 0.
float Overlap(const Face& a, const Face& b);

// 68 points from SimCC rows: half the first bin of the row maximum; a row
// whose maximum is <= 0 gives (-1, -1). Both tensors need 68 rows.
DecodeStatus DecodeSimcc(std::vector<Point>& points, const Tensor& simccX, const Tensor& simccY,
                         std::FILE* log = nullptr);

// The detector's input: planes B, G, R of 255 / white x sample - (104, 117, 123).
Tensor DetectorInput(const Image& image);
// The locator's input: planes R, G, B of (255 / white x sample - mean) / deviation.
Tensor LandmarksInput(const Image& image);

} // namespace Faces
