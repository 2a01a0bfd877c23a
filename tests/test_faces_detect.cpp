// Fitting an image to a detector and mapping its faces back, with a stand-in
// detector that reports what it was given.
#include <gtest/gtest.h>

#include "skin/faces/Faces.h"
#include "support/TestLayers.h"

namespace {

// Answers one face at a fixed place of whatever image it gets (in that
// image's pixels, its origin added, as a detector does).
struct FakeDetector : Faces::DetectionModel {
    int inW, inH;
    FakeDetector(int w, int h) : inW(w), inH(h) {}
    void InputSize(int& w, int& h) const override { w = inW, h = inH; }
    void DetectWith(std::vector<Faces::Face>& faces, const Faces::Image& image, float, float, int, int,
                    float minimumSize) override
    {
        seen = image;
        minimum = minimumSize;
        Faces::Face f;
        f.x = 10 + float(image.x0);
        f.y = 20 + float(image.y0);
        f.width = 30;
        f.height = 40;
        faces.push_back(f);
    }
    Faces::Image seen;
    float minimum = -1;
};

struct Buffer {
    std::vector<uint8_t> px;
    Faces::Image image;
    Buffer(int w, int h, int x0, int y0) : px(size_t(w) * h * 4, 100)
    {
        image.pixels = px.data();
        image.rowStride = w * 4;
        image.width = w, image.height = h;
        image.x0 = x0, image.y0 = y0, image.x1 = x0 + w, image.y1 = y0 + h;
    }
};

} // namespace

TEST(DetectFaces, ImageOfTheInputSizeIsPassedAsItIs)
{
    Buffer b(96, 54, 7, -3);
    FakeDetector d(96, 54);
    VQ::Test::TestHost th(2);
    std::vector<Faces::Face> faces;
    VQ::Skin::DetectFaces(th.host(), faces, b.image, d, 0.8f, 0.4f, 10, 4, 0.5f);
    EXPECT_EQ(d.seen.pixels, b.px.data()) << "not resampled";
    EXPECT_FLOAT_EQ(d.minimum, 27.0f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FLOAT_EQ(faces[0].x, 17) << "the origin is added once";
    EXPECT_FLOAT_EQ(faces[0].y, 17);
}

TEST(DetectFaces, FixedInputScalesEachAxisAndMapsBackTheSameWay)
{
    Buffer b(192, 216, 100, 50);  // to 96 x 54: x by 1/2, y by 1/4
    FakeDetector d(96, 54);
    VQ::Test::TestHost th(3);
    std::vector<Faces::Face> faces;
    VQ::Skin::DetectFaces(th.host(), faces, b.image, d, 0.8f, 0.4f, 10, 4, 0.0f);
    EXPECT_EQ(d.seen.width, 96);
    EXPECT_EQ(d.seen.height, 54);
    EXPECT_EQ(d.seen.x0, 0);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FLOAT_EQ(faces[0].x, 10 * 2 + 100);
    EXPECT_FLOAT_EQ(faces[0].y, 20 * 4 + 50);
    EXPECT_FLOAT_EQ(faces[0].width, 60);
    EXPECT_FLOAT_EQ(faces[0].height, 160);
}

// The copy holds about as many pixels as 960 x 540 whatever the image's
// shape (w x h x s squared = 518400), so that a tall image is not cut down
// to a narrow strip; sizes worked by hand.
TEST(DetectFaces, AnySizeDetectorGetsTheImageWithItsAspectKept)
{
    struct Case {
        int w, h, wantW, wantH;
    } cases[] = {{1224, 816, 882, 588}, {512, 512, 720, 720},  {3000, 1000, 1247, 416},
                 {960, 540, 960, 540},  {540, 960, 540, 960}, {700, 2100, 416, 1247}};
    for (auto& c : cases) {
        Buffer b(c.w, c.h, -5, 9);
        FakeDetector d(-1, -1);
        VQ::Test::TestHost th(0);
        std::vector<Faces::Face> faces;
        VQ::Skin::DetectFaces(th.host(), faces, b.image, d, 0.8f, 0.4f, 10, 4, 0.0f);
        EXPECT_EQ(d.seen.width, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(d.seen.height, c.wantH) << c.w << "x" << c.h;
        ASSERT_EQ(faces.size(), 1u);
        const float sx = float(c.wantW) / c.w, sy = float(c.wantH) / c.h;
        EXPECT_NEAR(sx, sy, 2e-3) << "one scale for both axes";
        EXPECT_FLOAT_EQ(faces[0].x, 10 / sx - 5);
        EXPECT_FLOAT_EQ(faces[0].y, 20 / sy + 9);
        EXPECT_FLOAT_EQ(faces[0].width, 30 / sx);
    }
}
