// The automatic set-up end to end on the sample portrait: one face with its
// landmarks on the eyes and mouth, none on a grey picture or a photograph
// without a face, skin colours measured inside the face, and a colour-key
// mask from them that takes cheeks and forehead but not eyes, hair or wall.
// The regions are drawn by hand on the 512-pixel sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "skin/AutoSetup.h"
#include "skin/faces/Models.h"
#include "support/TestLayers.h"

using namespace VQ;
using namespace VQ::IP;

namespace {

struct Region {
    const char* name;
    int x0, y0, x1, y1;
    bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Hand-drawn on the sample (pixels of the 512 x 512 image).
const Region kFace{"face", 175, 75, 270, 175};
const Region kLeftEye{"left eye", 195, 96, 210, 103}, kRightEye{"right eye", 238, 99, 255, 106};
const Region kMouth{"mouth", 205, 130, 245, 152};
const Region kLeftCheek{"left cheek", 186, 115, 204, 132}, kRightCheek{"right cheek", 244, 115, 262, 132};
const Region kForehead{"forehead", 205, 81, 240, 87};
const Region kHairTop{"hair", 180, 25, 280, 50}, kHairSide{"hair at the side", 158, 60, 172, 100};
const Region kWallLeft{"wall", 100, 15, 145, 60}, kWallRight{"wall", 310, 15, 360, 60};

struct Portrait {
    cv::Mat rgba;
    Portrait()
    {
        cv::Mat bgr = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
        if (!bgr.empty())
            cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    }
    Faces::Image View(const cv::Rect& r, int originX = 0, int originY = 0) const
    {
        Faces::Image i;
        i.pixels = rgba.ptr(r.y) + r.x * 4;
        i.rowStride = int64_t(rgba.step);
        i.width = r.width;
        i.height = r.height;
        i.x0 = originX, i.y0 = originY, i.x1 = originX + r.width, i.y1 = originY + r.height;
        return i;
    }
    Faces::Image View() const { return View(cv::Rect(0, 0, rgba.cols, rgba.rows)); }
};

// Made once for the whole program: the shape predictor takes a while to read.
struct Shared {
    Portrait portrait;
    Skin::Models::Factory factory{"data/"};
};
Shared& Get()
{
    static Shared s;
    return s;
}

std::vector<Faces::Face> Detect(const Faces::Image& image, uint64_t threads = 0)
{
    VQ::Test::TestHost th(threads);
    std::vector<Faces::Face> faces;
    Skin::DetectFaces(th.host(), faces, image, *Get().factory.CreateDetectionModelInverted(true), 0.8f, 0.4f, 5000,
                      4, 0.0f);
    return faces;
}

} // namespace

TEST(PortraitFaces, OneFaceWithLandmarksOnEyesAndMouth)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    const auto faces = Detect(p.View());
    ASSERT_EQ(faces.size(), 1u);
    const Faces::Face& f = faces[0];
    // The box sits on the face: its centre inside the face, its size a face's.
    EXPECT_TRUE(kFace.Contains(f.x + f.width / 2, f.y + f.height / 2)) << f.x << "," << f.y;
    EXPECT_GT(f.width, 70);
    EXPECT_LT(f.width, 140);
    EXPECT_GT(f.height, 70);
    EXPECT_LT(f.height, 140);

    // The same picture with its origin elsewhere: the same box, moved by the origin.
    const auto moved = Detect(p.View(cv::Rect(0, 0, 512, 512), 1000, -40), 3);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0].x, f.x + 1000, 1e-3);
    EXPECT_NEAR(moved[0].y, f.y - 40, 1e-3);
    EXPECT_NEAR(moved[0].width, f.width, 1e-3);

    // Landmarks in the face crop, mapped back to the portrait.
    const cv::Rect box(int(f.x), int(f.y), int(f.width), int(f.height));
    std::vector<Faces::Point> pts;
    Get().factory.CreateLandmarksModel()->Locate(pts, p.View(box));
    ASSERT_EQ(pts.size(), 68u);
    auto mean = [&](int from, int to) {
        float x = 0, y = 0;
        for (int k = from; k <= to; ++k) {
            x += pts[k].x + box.x;
            y += pts[k].y + box.y;
        }
        return std::pair{x / (to - from + 1), y / (to - from + 1)};
    };
    auto [lx, ly] = mean(36, 41);
    auto [rx, ry] = mean(42, 47);
    auto [mx, my] = mean(48, 67);
    EXPECT_TRUE(kLeftEye.Contains(lx, ly)) << lx << "," << ly;
    EXPECT_TRUE(kRightEye.Contains(rx, ry)) << rx << "," << ry;
    EXPECT_TRUE(kMouth.Contains(mx, my)) << mx << "," << my;
}

TEST(PortraitFaces, NoFaceOnGreyOrWithoutAFaceAndTheDefaultsStay)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    cv::Mat grey(384, 512, CV_8UC4, cv::Scalar(128, 128, 128, 255));
    Faces::Image greyView;
    greyView.pixels = grey.data;
    greyView.rowStride = int64_t(grey.step);
    greyView.width = 512, greyView.height = 384, greyView.x1 = 512, greyView.y1 = 384;
    // The wall, the shuttle model and its stand: a photograph without a face.
    const Faces::Image shuttle = p.View(cv::Rect(300, 0, 212, 300));
    for (const Faces::Image* image : std::initializer_list<const Faces::Image*>{&greyView, &shuttle}) {
        EXPECT_TRUE(Detect(*image).empty());
        VQ::Test::TestHost th(0);
        // As if the analysed picture were reduced from a 7680 x 5760 original.
        const Skin::AutoSetupResult r = Skin::RunAutoAnalysis(th.host(), *image, Get().factory, {0, 0, 7680, 5760});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.faceFound);
        EXPECT_EQ(r.edgeWidth, 2);
        EXPECT_FLOAT_EQ(r.toneFactor, 5760.0f / 270.0f) << "no face: the whole image is the box";
        EXPECT_FALSE(r.colours.estimated);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.colours.dark[i], Skin::kDefaultDark[i]);
            EXPECT_EQ(r.colours.light[i], Skin::kDefaultLight[i]);
        }
    }
}

TEST(PortraitFaces, SkinColoursAndTheirMask)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    VQ::Test::TestHost th(0);
    const Skin::AutoSetupResult r = Skin::RunAutoAnalysis(th.host(), p.View(), Get().factory, {0, 0, 512, 512});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.faceFound);
    EXPECT_EQ(r.edgeWidth, 0);
    EXPECT_NEAR(r.toneFactor, std::min(r.faces[0].width, r.faces[0].height) / 270.0f, 1e-4);
    ASSERT_TRUE(r.colours.estimated);
    EXPECT_TRUE(kFace.Contains(float(r.bounds1[0] + r.bounds2[0]) * 256, float(r.bounds1[1] + r.bounds2[1]) * 256));

    // Skin sampled through the landmarks: both cheeks and between the brows.
    const Faces::Face& f = r.faces[0];
    const cv::Rect box(int(f.x), int(f.y), int(f.width), int(f.height));
    std::vector<Faces::Point> pts;
    Get().factory.CreateLandmarksModel()->Locate(pts, p.View(box));
    auto at = [&](int k) { return cv::Point2f(pts[k].x + box.x, pts[k].y + box.y); };
    const cv::Point2f spots[3] = {(at(2) + at(31)) * 0.5f, (at(14) + at(35)) * 0.5f,
                                  at(27) - (at(30) - at(27)) * 0.5f};
    std::vector<float> skin[3];  // hue, chroma, lightness
    for (const cv::Point2f& s : spots)
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const uint8_t* px = p.rgba.ptr(int(s.y) + dy) + (int(s.x) + dx) * 4;
                float L, C, h;
                Skin::RgbToLchNormalised(px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f, L, C, h);
                skin[0].push_back(Skin::WrapHueNear(h, 0.15f));
                skin[1].push_back(C);
                skin[2].push_back(L);
            }
    float dark[3], light[3];  // hue, chroma, lightness
    Skin::RgbToLchNormalised(r.colours.dark[0], r.colours.dark[1], r.colours.dark[2], dark[2], dark[1], dark[0]);
    Skin::RgbToLchNormalised(r.colours.light[0], r.colours.light[1], r.colours.light[2], light[2], light[1], light[0]);
    for (int a = 0; a < 3; ++a) {
        std::sort(skin[a].begin(), skin[a].end());
        const float lo = skin[a].front(), hi = skin[a].back();
        for (float v : {dark[a], light[a]}) {
            if (a == 0)
                v = Skin::WrapHueNear(v, 0.15f);
            EXPECT_TRUE(v >= lo && v <= hi) << "axis " << a << " " << v << " outside the skin's " << lo << ".." << hi;
        }
    }

    // The mask of a colour key spanned by the two colours.
    float a[3], b[3];
    RgbToLch(r.colours.dark[0], r.colours.dark[1], r.colours.dark[2], &a[2], &a[1], &a[0]);
    RgbToLch(r.colours.light[0], r.colours.light[1], r.colours.light[2], &b[2], &b[1], &b[0]);
    ColorKeyRange range;
    MakeColorKeyRange(&range, a, b, r.colours.tolerance);
    const Rect all{0, 0, p.rgba.cols, p.rgba.rows};
    LayerPtr in = VQ::Test::MakeMemoryLayer(all, 8, 255), out = VQ::Test::MakeMemoryLayer(all, 8, 255);
    for (int y = 0; y < all.y1; ++y)
        std::memcpy(in->PixelAddress(0, y), p.rgba.ptr(y), size_t(all.x1) * 4);
    auto key = std::make_shared<ColorKeyFilter>(std::make_shared<FilterLayer>(), std::make_shared<FilterLayer>(), range,
                                                true, true, false);
    key->RenderCpu(th.host(), *out, {in.get(), in.get()});
    // The share of a region that the mask takes at nearly full strength (key
    // at least 0.9). With the default softness the warm grey wall still keys
    // at about 0.6 to 0.85, so a half-strength cut would count it in.
    auto taken = [&](const Region& g) {
        int n = 0, k = 0;
        for (int y = g.y0; y < g.y1; ++y)
            for (int x = g.x0; x < g.x1; ++x, ++n)
                k += out->PixelAddress(x, y)[0] >= 230;
        return double(k) / n;
    };
    for (const Region& g : {kLeftCheek, kRightCheek, kForehead})
        EXPECT_GE(taken(g), 0.8) << g.name;
    for (const Region& g : {kLeftEye, kRightEye})
        EXPECT_LE(taken(g), 0.15) << g.name;
    for (const Region& g : {kHairTop, kHairSide, kWallLeft, kWallRight})
        EXPECT_LE(taken(g), 0.02) << g.name;
}

// Two hosts run the automatic set-up at the same moment over one factory that
// has made nothing yet: the model is made once and both find what one
// set-up alone finds.
TEST(PortraitFaces, TwoSetUpsAtOnceOverOneFactory)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    const Rect source{0, 0, p.rgba.cols, p.rgba.rows};
    Skin::AutoSetupResult alone;
    {
        VQ::Test::TestHost th(2);
        Skin::Models::Factory own("data/");
        alone = Skin::RunAutoAnalysis(th.host(), p.View(), own, source);
    }
    ASSERT_TRUE(alone.ok) << alone.error;
    ASSERT_EQ(alone.faces.size(), 1u);

    Skin::Models::Factory shared("data/");
    constexpr int kThreads = 2, kRuns = 2;
    std::vector<std::vector<Skin::AutoSetupResult>> results(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            VQ::Test::TestHost th(2);
            ++ready;
            while (ready.load() < kThreads) {
            }
            for (int r = 0; r < kRuns; ++r)
                results[static_cast<size_t>(t)].push_back(Skin::RunAutoAnalysis(th.host(), p.View(), shared, source));
        });
    for (std::thread& t : threads)
        t.join();
    for (const auto& runs : results)
        for (const Skin::AutoSetupResult& r : runs) {
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.faces.size(), 1u);
            EXPECT_EQ(r.faces[0].x, alone.faces[0].x);
            EXPECT_EQ(r.faces[0].y, alone.faces[0].y);
            EXPECT_EQ(r.faces[0].width, alone.faces[0].width);
            EXPECT_EQ(r.faces[0].height, alone.faces[0].height);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(r.colours.dark[c], alone.colours.dark[c]);
                EXPECT_EQ(r.colours.light[c], alone.colours.light[c]);
            }
        }
    EXPECT_EQ(shared.CreateDetectionModel(0), shared.CreateDetectionModelInverted(true));
}

// The models write no diagnostics of their own into the program's standard
// output; a caller that wants them gives the model a log.
TEST(PortraitFaces, DiagnosticsGoOnlyToALogGiven)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    Skin::Models::Factory factory("data/");
    auto detector = factory.CreateDetectionModel(0);
    VQ::Test::TestHost th(2);
    std::vector<Faces::Face> faces;
    ::testing::internal::CaptureStdout();
    Skin::DetectFaces(th.host(), faces, p.View(), *detector, 0.8f, 0.4f, 5000, 4, 0.0f);
    std::vector<Faces::Point> pts;
    factory.CreateLandmarksModel()->Locate(pts, p.View(cv::Rect(180, 80, 90, 90)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(faces.size(), 1u);

    char* text = nullptr;
    size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    ASSERT_NE(log, nullptr);
    detector->log = log;
    Skin::DetectFaces(th.host(), faces, p.View(), *detector, 0.8f, 0.4f, 5000, 4, 0.0f);
    detector->log = nullptr;
    std::fclose(log);
    const std::string written(text, size);
    std::free(text);
    EXPECT_NE(written.find("Running model...\ndone\n"), std::string::npos) << written;
    EXPECT_NE(written.find("group 1 faces"), std::string::npos) << written;
}

#include "skin/faces/FaceScan.h"

// The scan runs the detector's filters side by side and joins their
// detections as the detector does one filter after the other: the same
// margins and boxes in the same order, on the portrait at several sizes and
// shapes (faces found at different pyramid levels), a grey picture with none,
// and noise scanned with every margin let through, where many overlapping
// boxes of all the filters meet in the sort and the overlap test.
TEST(FaceScan, FindsWhatTheDetectorFinds)
{
    const Portrait& p = Get().portrait;
    ASSERT_FALSE(p.rgba.empty());
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const Faces::FaceScan scan(detector);
    struct Case {
        const char* name;
        int width, height;
        bool noise;
        double adjust;
    } cases[] = {
        {"portrait", 512, 512, false, 0.0},       {"portrait, wide", 900, 500, false, 0.0},
        {"portrait, tall", 380, 700, false, -0.5}, {"grey", 200, 160, false, 0.0},
        {"noise, every margin", 320, 240, true, -3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dlib::array2d<unsigned char> grey(c.height, c.width);
        cv::Mat scaled;
        cv::resize(p.rgba, scaled, cv::Size(c.width, c.height), 0, 0, cv::INTER_AREA);
        uint32_t seed = 17;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const cv::Vec4b px = scaled.at<cv::Vec4b>(y, x);
                grey[y][x] = c.noise ? static_cast<unsigned char>(seed >> 24)
                             : std::strcmp(c.name, "grey") == 0 ? 128
                                                               : static_cast<unsigned char>((px[0] + px[1] + px[2]) / 3);
            }
        std::vector<std::pair<double, dlib::rectangle>> expected, got;
        detector(grey, expected, c.adjust);
        scan(grey, got, c.adjust);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, expected[i].first) << i;
            EXPECT_EQ(got[i].second, expected[i].second) << i;
        }
        if (std::strcmp(c.name, "portrait") == 0) {
            EXPECT_GE(got.size(), 1u) << "the face";
        }
        if (c.noise) {
            EXPECT_GE(got.size(), 3u) << "detections enough to sort and thin out";
        }
    }
}
