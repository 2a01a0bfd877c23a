// The decoders of the face networks on synthetic tensors: the anchor walk and
// its shape checks, thresholds kept at equality, overlap grouping with
// score-weighted voting, the limits, the detection-output rows and the
// SimCC arg-max.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "skin/faces/FaceDecoders.h"

using namespace Faces;

namespace {

// Captures what a decoder writes.
struct Log {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buffer, &size);
    ~Log() { Close(), free(buffer); }
    void Close()
    {
        if (f)
            std::fclose(f);
        f = nullptr;
    }
    std::string Text()
    {
        std::fflush(f);
        return buffer ? std::string(buffer, size) : std::string();
    }
};

// Anchors of a W x H input: strides 8, 16, 32, two sizes per cell.
int AnchorCount(int W, int H)
{
    int n = 0;
    for (int s : {8, 16, 32})
        n += ((W + s - 1) / s) * ((H + s - 1) / s) * 2;
    return n;
}

Face Box(float x, float y, float w, float h, float score)
{
    Face f;
    f.x = x, f.y = y, f.width = w, f.height = h, f.score = score;
    return f;
}

} // namespace

TEST(DecodeAnchors, AnchorCountOfBothOutputsIsChecked)
{
    const int W = 64, H = 32, n = AnchorCount(W, H);
    ASSERT_EQ(n, 64 + 16 + 4);
    struct Case {
        int rows0, rows1;
        DecodeStatus want;
        const char* text;
    } cases[] = {{n, n, DecodeStatus::Ok, "maxScore"},
                 {n - 1, n - 1, DecodeStatus::Overrun, "output_shape overrun"},
                 {n + 1, n + 1, DecodeStatus::Mismatch, "output_shape mismatch"},
                 // A short score output is refused before a row of it is read.
                 {n, n - 1, DecodeStatus::Mismatch, "output_shape mismatch"},
                 {n, 3, DecodeStatus::Mismatch, "output_shape mismatch"}};
    for (auto& c : cases) {
        Tensor out0("out0", 4, c.rows0), out1("out1", 2, c.rows1);
        std::vector<Face> faces;
        Log log;
        EXPECT_EQ(DecodeAnchors(faces, out0, out1, W, H, 0, 0, DetectParams{}, log.f), c.want) << c.rows0 << " " << c.rows1;
        EXPECT_NE(log.Text().find(c.text), std::string::npos) << c.rows0 << " " << c.rows1;
    }
    // Too few columns: no deltas or no face score to read.
    Tensor narrow0("out0", 3, n), out1("out1", 2, n), out0("out0", 4, n), narrow1("out1", 1, n);
    std::vector<Face> faces;
    Log log;
    EXPECT_EQ(DecodeAnchors(faces, narrow0, out1, W, H, 0, 0, DetectParams{}, log.f), DecodeStatus::Mismatch);
    EXPECT_EQ(DecodeAnchors(faces, out0, narrow1, W, H, 0, 0, DetectParams{}, log.f), DecodeStatus::Mismatch);
}

TEST(DecodeAnchors, BoxOfOneAnchorWorkedByHand)
{
    const int W = 64, H = 32, n = AnchorCount(W, H);
    Tensor out0("out0", 4, n), out1("out1", 2, n);
    // Stride 8, row 1, column 2, size 16: anchor (1 * 8 + 2) * 2 + 0 = 20.
    out0.At(20, 0) = 1.0f;
    out0.At(20, 1) = -2.0f;
    out1.At(20, 1) = 0.8f;  // exactly the threshold
    // A stride-16 anchor of size 128 with a grown box, below the threshold.
    out1.At(64 + 3, 1) = 0.79f;
    std::vector<Face> faces;
    Log log;
    DetectParams p;
    p.scoreThreshold = 0.8f;
    ASSERT_EQ(DecodeAnchors(faces, out0, out1, W, H, 5.0f, -3.0f, p, log.f), DecodeStatus::Ok);
    ASSERT_EQ(faces.size(), 1u);
    // w = 16/64, h = 16/32; centre (2.5 * 8 / 64, 1.5 * 8 / 32);
    // x = 0.1 * 1 * 16/64 + 0.3125 - 0.125, y = 0.1 * -2 * 16/32 + 0.375 - 0.25.
    EXPECT_NEAR(faces[0].x, 0.2125f * 64 + 5, 1e-4);
    EXPECT_NEAR(faces[0].y, 0.025f * 32 - 3, 1e-4);
    EXPECT_NEAR(faces[0].width, 16, 1e-4);
    EXPECT_NEAR(faces[0].height, 16, 1e-4);
    EXPECT_EQ(faces[0].score, 0.0f) << "a voted box carries no score";
    const std::string text = log.Text();
    EXPECT_NE(text.find("maxScore = 0.8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("group 1 faces"), std::string::npos) << text;

    // The size in the deltas and the minimum size.
    out0.At(20, 2) = std::log(2.0f) / 0.2f;  // width doubles
    faces.clear();
    p.minimumSize = 17;  // height 16 is too small
    ASSERT_EQ(DecodeAnchors(faces, out0, out1, W, H, 0, 0, p, log.f), DecodeStatus::Ok);
    EXPECT_TRUE(faces.empty());
    p.minimumSize = 16;
    ASSERT_EQ(DecodeAnchors(faces, out0, out1, W, H, 0, 0, p, log.f), DecodeStatus::Ok);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].width, 32, 1e-3);
}

TEST(GroupCandidates, OverlapAtThresholdJoinsAndVotesByScore)
{
    // b covers half of a: overlap 0.125 / 0.25 = 0.5 exactly.
    std::vector<Face> candidates{Box(0, 0, 0.5f, 0.25f, 0.25f), Box(0, 0, 0.5f, 0.5f, 0.75f),
                                 Box(0.5f, 0, 0.25f, 0.25f, 0.5f)};  // touches a: overlap 0
    EXPECT_EQ(Overlap(candidates[0], candidates[2]), 0.0f);
    EXPECT_EQ(Overlap(candidates[0], candidates[1]), 0.5f);
    DetectParams p;
    p.overlapThreshold = 0.5f;
    std::vector<Face> faces;
    Log log;
    GroupCandidates(faces, candidates, 100, 200, 1, 2, p, log.f);
    ASSERT_EQ(faces.size(), 2u);
    // Group {0.75: (0,0,.5,.5), 0.25: (0,0,.5,.25)}: height .75*.5 + .25*.25.
    EXPECT_NEAR(faces[0].x, 1, 1e-5);
    EXPECT_NEAR(faces[0].y, 2, 1e-5);
    EXPECT_NEAR(faces[0].width, 50, 1e-4);
    EXPECT_NEAR(faces[0].height, (0.75 * 0.5 + 0.25 * 0.25) * 200, 1e-4);
    EXPECT_NEAR(faces[1].x, 51, 1e-5) << "the touching box is a face of its own";
    EXPECT_NE(log.Text().find("group 2 faces"), std::string::npos);

    // Just above the overlap: two faces from the two boxes.
    faces.clear();
    p.overlapThreshold = std::nextafter(0.5f, 1.0f);
    GroupCandidates(faces, candidates, 100, 200, 0, 0, p, log.f);
    EXPECT_EQ(faces.size(), 3u);
}

TEST(GroupCandidates, FaceAndCandidateLimits)
{
    std::vector<Face> six;
    const float scores[6] = {0.81f, 0.99f, 0.85f, 0.93f, 0.9f, 0.97f};
    for (int i = 0; i < 6; ++i)
        six.push_back(Box(0.15f * i, 0.1f, 0.1f, 0.1f, scores[i]));
    std::vector<Face> faces;
    Log log;
    DetectParams p;
    p.faceLimit = 4;
    GroupCandidates(faces, six, 1000, 1000, 0, 0, p, log.f);
    ASSERT_EQ(faces.size(), 4u);
    // Led by 0.99 (box 1), 0.97 (5), 0.93 (3), 0.9 (4).
    const int order[4] = {1, 5, 3, 4};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(faces[k].x, 150.0f * order[k], 1e-3) << k;

    faces.clear();
    p.faceLimit = 10;
    p.candidateLimit = 2;
    GroupCandidates(faces, six, 1000, 1000, 0, 0, p, log.f);
    EXPECT_EQ(faces.size(), 2u);
}

TEST(DecodeDetectionOutput, RowsAboveThresholdEachFromItsOwnRow)
{
    Tensor out("detection_output", 6, 4);
    const float rows[4][6] = {{1, 0.5f, 0.1f, 0.1f, 0.2f, 0.2f},
                              {1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f},
                              {0, 0.95f, 0.0f, 0.0f, 0.5f, 0.25f},
                              {1, 0.8f, 0.5f, 0.5f, 0.5625f, 0.5625f}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            out.At(r, c) = rows[r][c];
    std::vector<Face> faces;
    Log log;
    DetectParams p;
    p.scoreThreshold = 0.8f;
    p.minimumSize = 10;
    ASSERT_EQ(DecodeDetectionOutput(faces, out, 160, 80, 10, 20, p, log.f), DecodeStatus::Ok);
    // Row 3 (10 x 5 pixels) is below the minimum size; the label is not read.
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_FLOAT_EQ(faces[0].score, 0.95f);
    EXPECT_FLOAT_EQ(faces[0].x, 10);
    EXPECT_FLOAT_EQ(faces[0].width, 80);
    EXPECT_FLOAT_EQ(faces[0].height, 20);
    EXPECT_FLOAT_EQ(faces[1].score, 0.9f);
    EXPECT_FLOAT_EQ(faces[1].x, 10 + 40);
    EXPECT_FLOAT_EQ(faces[1].y, 20 + 40);
    EXPECT_FLOAT_EQ(faces[1].width, 80);
    EXPECT_FLOAT_EQ(faces[1].height, 40);
    EXPECT_NE(log.Text().find("maxScore = 0.95"), std::string::npos);

    Tensor narrow("detection_output", 5, 4);
    Log log2;
    EXPECT_EQ(DecodeDetectionOutput(faces, narrow, 160, 80, 0, 0, p, log2.f), DecodeStatus::Mismatch);
}

TEST(DecodeSimcc, FirstMaximumAndMissingPoints)
{
    Tensor x("simcc_x", 512, 68), y("simcc_y", 512, 68);
    for (int k = 0; k < 68; ++k) {
        x.At(k, 2 * k + 1) = 0.5f;
        x.At(k, 2 * k + 9) = 0.5f;  // a tie: the lower bin wins
        y.At(k, 300 - k) = 0.25f;
    }
    for (int b = 0; b < 512; ++b) {
        x.At(7, b) = -1.0f;  // every value <= 0
        y.At(9, b) = 0.0f;
    }
    std::vector<Point> points;
    Log log;
    ASSERT_EQ(DecodeSimcc(points, x, y, log.f), DecodeStatus::Ok);
    ASSERT_EQ(points.size(), 68u);
    for (int k = 0; k < 68; ++k) {
        if (k == 7 || k == 9) {
            EXPECT_EQ(points[k].x, -1.0f) << k;
            EXPECT_EQ(points[k].y, -1.0f) << k;
            continue;
        }
        EXPECT_EQ(points[k].x, 0.5f * (2 * k + 1)) << k;
        EXPECT_EQ(points[k].y, 0.5f * (300 - k)) << k;
    }
    Tensor shortY("simcc_y", 512, 67);
    EXPECT_EQ(DecodeSimcc(points, x, shortY, log.f), DecodeStatus::Mismatch);
}

TEST(NetworkInputs, ChannelOrderScaleAndMeans)
{
    // One BGRA 16-bit pixel: R at position 2, B at 0.
    const uint16_t px[4] = {30 * 257, 20 * 257, 10 * 257, 65535};
    Image img;
    img.pixels = reinterpret_cast<const uint8_t*>(px);
    img.rowStride = 8;
    img.bitsPerChannel = 16;
    img.width = img.height = 1;
    img.white = 65535;
    img.channel[0] = 2, img.channel[1] = 1, img.channel[2] = 0, img.channel[3] = 3;
    Tensor d = DetectorInput(img);
    EXPECT_NEAR(d.At(0, 0, 0), 30 - 104, 1e-3);
    EXPECT_NEAR(d.At(0, 0, 1), 20 - 117, 1e-3);
    EXPECT_NEAR(d.At(0, 0, 2), 10 - 123, 1e-3);
    Tensor l = LandmarksInput(img);
    EXPECT_NEAR(l.At(0, 0, 0), (10 - 123.675) / 58.395, 1e-4);
    EXPECT_NEAR(l.At(0, 0, 2), (30 - 103.53) / 57.375, 1e-4);
}
