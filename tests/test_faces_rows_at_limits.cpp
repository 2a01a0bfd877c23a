// Detections exactly at the limits the set-up passes: a score equal to the
// threshold and a box whose width or height equals the minimum size are kept,
// the next smaller score or size is not. Each row or anchor stands alone, so
// that one kept or lost row shows by itself; the boxes are chosen so that
// every size is exact in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <vector>

#include "skin/faces/FaceDecoders.h"

using namespace Faces;

namespace {

// The decoders write their diagnostics to a stream; these tests keep them.
struct Sink {
    std::FILE* f = std::tmpfile();
    ~Sink()
    {
        if (f)
            std::fclose(f);
    }
};

using Box = std::tuple<float, float, float, float>;  // x, y, width, height in pixels

std::vector<Box> Boxes(const std::vector<Face>& faces)
{
    std::vector<Box> b;
    for (const Face& f : faces)
        b.emplace_back(f.x, f.y, f.width, f.height);
    std::sort(b.begin(), b.end());
    return b;
}

const float kThreshold = 0.8f;
const float kBelow = std::nextafter(kThreshold, 0.0f);

TEST(DetectionRows, ScoreAndSizeAtTheLimitAreKeptBelowAreNot)
{
    // A 160 x 80 input, minimum size 10 pixels: 10 / 160 = 0.0625 and
    // 10 / 80 = 0.125 are exact.
    struct Row {
        const char* what;
        float score, left, top, right, bottom;
        bool kept;
    } rows[] = {
        {"score at the threshold", kThreshold, 0.0f, 0.0f, 0.25f, 0.5f, true},
        {"score just below", kBelow, 0.0f, 0.5f, 0.25f, 1.0f, false},
        {"width at the minimum", 0.9f, 0.5f, 0.0f, 0.5625f, 0.5f, true},
        {"width below the minimum", 0.9f, 0.5f, 0.5f, 0.5f + 9.5f / 160, 1.0f, false},
        {"height at the minimum", 0.9f, 0.75f, 0.5f, 1.0f, 0.625f, true},
        {"height below the minimum", 0.9f, 0.75f, 0.0f, 1.0f, 9.5f / 80, false},
        {"score and both sides at the limits", kThreshold, 0.25f, 0.25f, 0.3125f, 0.375f, true},
    };
    const int n = int(sizeof rows / sizeof rows[0]);
    // Each row alone, then all of them together.
    for (int only = -1; only < n; ++only) {
        std::vector<Row> used;
        for (int i = 0; i < n; ++i)
            if (only < 0 || i == only)
                used.push_back(rows[i]);
        SCOPED_TRACE(only < 0 ? "all rows" : rows[only].what);
        Tensor out("detection_output", 6, int(used.size()));
        std::vector<Box> want;
        for (int r = 0; r < int(used.size()); ++r) {
            const Row& row = used[r];
            const float values[6] = {1, row.score, row.left, row.top, row.right, row.bottom};
            for (int c = 0; c < 6; ++c)
                out.At(r, c) = values[c];
            if (row.kept)
                want.emplace_back(7 + 160 * row.left, -3 + 80 * row.top, 160 * row.right - 160 * row.left,
                                  80 * row.bottom - 80 * row.top);
        }
        std::sort(want.begin(), want.end());
        std::vector<Face> faces;
        Sink log;
        DetectParams p;
        p.scoreThreshold = kThreshold;
        p.minimumSize = 10;
        ASSERT_EQ(DecodeDetectionOutput(faces, out, 160, 80, 7, -3, p, log.f), DecodeStatus::Ok);
        EXPECT_EQ(Boxes(faces), want);
    }
}

// Anchors of a 64 x 64 input: stride 8 gives 8 x 8 cells with boxes of 16
// pixels first; an anchor's box is 16 x exp(0.2 d) pixels wide, so d = 0
// gives exactly 16 (a quarter of the input) and d = 5 ln 2 about 32.
int Anchor(int row, int col) { return (row * 8 + col) * 2; }

TEST(DetectionAnchors, ScoreAndSizeAtTheLimitAreKeptBelowAreNot)
{
    const int W = 64, H = 64;
    int anchors = 0;
    for (int s : {8, 16, 32})
        anchors += ((W + s - 1) / s) * ((H + s - 1) / s) * 2;
    const float twice = 5.0f * std::log(2.0f), smaller = 5.0f * std::log(0.9f);
    struct Case {
        const char* what;
        int row, col;
        float score, dWidth, dHeight;
        bool kept;
    } cases[] = {
        {"score at the threshold", 1, 1, kThreshold, twice, twice, true},
        {"score just below", 1, 6, kBelow, twice, twice, false},
        {"width at the minimum", 6, 1, 0.9f, 0.0f, twice, true},
        {"width below the minimum", 3, 3, 0.9f, smaller, twice, false},
        {"height at the minimum", 6, 6, 0.9f, twice, 0.0f, true},
        {"height below the minimum", 4, 4, 0.9f, twice, smaller, false},
    };
    const int n = int(sizeof cases / sizeof cases[0]);
    for (int only = -1; only < n; ++only) {
        SCOPED_TRACE(only < 0 ? "all anchors" : cases[only].what);
        Tensor out0("out0", 4, anchors), out1("out1", 2, anchors);
        std::vector<std::pair<float, float>> want;  // centres of the kept boxes
        for (int i = 0; i < n; ++i) {
            if (only >= 0 && i != only)
                continue;
            const Case& c = cases[i];
            const int a = Anchor(c.row, c.col);
            out0.At(a, 2) = c.dWidth;
            out0.At(a, 3) = c.dHeight;
            out1.At(a, 1) = c.score;
            if (c.kept)
                want.emplace_back((c.col + 0.5f) * 8, (c.row + 0.5f) * 8);
        }
        std::sort(want.begin(), want.end());
        std::vector<Face> faces;
        Sink log;
        DetectParams p;
        p.scoreThreshold = kThreshold;
        p.minimumSize = 16;
        p.faceLimit = 10;
        ASSERT_EQ(DecodeAnchors(faces, out0, out1, W, H, 0, 0, p, log.f), DecodeStatus::Ok);
        std::vector<std::pair<float, float>> got;
        for (const Face& f : faces)
            got.emplace_back(f.x + f.width / 2, f.y + f.height / 2);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k].first, want[k].first, 1e-3) << k;
            EXPECT_NEAR(got[k].second, want[k].second, 1e-3) << k;
        }
    }
}

} // namespace
