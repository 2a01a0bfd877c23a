// The automatic set-up on images that are not square: the sample portrait
// placed on wide and tall grey canvases, at its own size and doubled (so that
// the analysis works on a reduced copy). The face bounds must land on the
// portrait's face wherever it was placed, and the smoothing radius must follow
// the face's size in pixels. A run over several images must set each one up
// from its own pixels, also when two images share one size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/TempFolder.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

#include "support/ImageFixtures.h"

namespace {

using VQ::Host::App::SkinPluginApp;
using VQ::IP::Rect;
using namespace VQ::Skin;

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

// The face of the sample, drawn by hand on the 512-pixel image: the box the
// detector finds has its centre in here.
const Rect kFaceArea{175, 70, 270, 190};

struct Rgb {
    uint8_t r, g, b;
};

std::vector<Rgb> ReadPortrait()
{
    std::vector<Rgb> px;
    FIBITMAP* in = FreeImage_Load(FIF_PNG, kPortrait.c_str());
    if (!in)
        return px;
    FIBITMAP* b = FreeImage_ConvertTo24Bits(in);
    FreeImage_Unload(in);
    if (FreeImage_GetWidth(b) != 512 || FreeImage_GetHeight(b) != 512) {
        FreeImage_Unload(b);
        return px;
    }
    px.resize(512 * 512);
    for (int y = 0; y < 512; ++y) {
        const uint8_t* row = FreeImage_GetScanLine(b, 511 - y);
        for (int x = 0; x < 512; ++x)
            px[y * 512 + x] = {row[3 * x + FI_RGBA_RED], row[3 * x + FI_RGBA_GREEN], row[3 * x + FI_RGBA_BLUE]};
    }
    FreeImage_Unload(b);
    return px;
}

// A grey canvas of w x h with the portrait magnified k times (each pixel
// repeated) and its top-left corner at (ox, oy).
struct Canvas {
    int w, h, ox, oy, k;
};

std::string WriteCanvas(VQ::Testing::TempFolder& dir, const std::vector<Rgb>& portrait, const Canvas& c,
                        const std::string& name)
{
    FIBITMAP* b = FreeImage_Allocate(c.w, c.h, 24);
    for (int y = 0; y < c.h; ++y) {
        uint8_t* row = FreeImage_GetScanLine(b, c.h - 1 - y);
        for (int x = 0; x < c.w; ++x) {
            Rgb p{128, 128, 128};
            const int px = x - c.ox, py = y - c.oy;
            if (px >= 0 && py >= 0 && px < 512 * c.k && py < 512 * c.k)
                p = portrait[(py / c.k) * 512 + px / c.k];
            row[3 * x + FI_RGBA_RED] = p.r, row[3 * x + FI_RGBA_GREEN] = p.g, row[3 * x + FI_RGBA_BLUE] = p.b;
        }
    }
    const std::string path = dir.File(name + ".png");
    EXPECT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, path));
    return path;
}

// A face box in pixels of the image it was found in.
struct Box {
    double x0, y0, x1, y1;
    double Width() const { return x1 - x0; }
    double Height() const { return y1 - y0; }
};

std::ostream& operator<<(std::ostream& o, const Box& b)
{
    return o << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}

// The bounds the set-up wrote, as pixels of a w x h image.
Box BoundsInPixels(const VQ::Host::Param::Parameters& p, int w, int h)
{
    const auto b1 = p.GetPoint(kBounds1), b2 = p.GetPoint(kBounds2);
    return {b1.x * w, b1.y * h, b2.x * w, b2.y * h};
}

// The radius of the smoothing blur the graph builds for an image of rect.
float SmoothingRadius(SkinPluginApp& plugin, const VQ::Host::Param::Parameters& p, const Rect& rect)
{
    auto source = std::make_shared<VQ::IP::FilterLayer>();
    source->storedBounds = rect;
    VQ::IP::FilterPtr root = BuildFilterGraph(GraphInputs{&plugin, source, nullptr}, p, false, false, nullptr,
                                              nullptr, nullptr, OutputType::BlurOnly, nullptr);
    auto* blur = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(root.get());
    return blur ? blur->blur1->sigmaX : -1.0f;
}

// Runs the automatic steps of the current image as the window and the batch
// prepare it.
void SetUpCurrentImage(SkinPluginApp& plugin)
{
    VQ::Host::Param::Parameters* set = plugin.CurrentParameters();
    const Rect bounds = plugin.GetImageBounds();
    plugin.PrepareRender(set, bounds);
    plugin.PrepareRegion(set, bounds);
}

struct Shapes : ::testing::Test {
    VQ::Testing::TempFolder dir;
    std::vector<Rgb> portrait = ReadPortrait();
    // The face box the set-up finds on the portrait alone, in its pixels.
    static inline Box reference{0, 0, 0, 0};

    void SetUp() override
    {
        ASSERT_EQ(portrait.size(), 512u * 512u);
        if (reference.Width() > 0)
            return;
        SkinPluginApp plugin;
        plugin.AddImage(WriteCanvas(dir, portrait, {512, 512, 0, 0, 1}, "alone"));
        plugin.ResizeParameterSets();
        plugin.CurrentParameters()->SetBool(false, kUseGPU);
        SetUpCurrentImage(plugin);
        ASSERT_TRUE(plugin.TakeMessages().empty());
        reference = BoundsInPixels(*plugin.CurrentParameters(), 512, 512);
        ASSERT_GT(reference.Width(), 60) << reference;
        ASSERT_GT(reference.Height(), 60) << reference;
    }

    // Where the face of the portrait lies on a canvas.
    static Box Expected(const Canvas& c)
    {
        return {reference.x0 * c.k + c.ox, reference.y0 * c.k + c.oy, reference.x1 * c.k + c.ox,
                reference.y1 * c.k + c.oy};
    }
};

void ExpectOnTheFace(const Box& got, const Canvas& c, const Box& want, double tolerance)
{
    // The hand-drawn face, moved and magnified as the portrait was.
    const double cx = (got.x0 + got.x1) / 2, cy = (got.y0 + got.y1) / 2;
    EXPECT_GT(cx, kFaceArea.x0 * c.k + c.ox) << got;
    EXPECT_LT(cx, kFaceArea.x1 * c.k + c.ox) << got;
    EXPECT_GT(cy, kFaceArea.y0 * c.k + c.oy) << got;
    EXPECT_LT(cy, kFaceArea.y1 * c.k + c.oy) << got;
    // And the box the portrait alone gives, moved and magnified likewise.
    EXPECT_NEAR(got.x0, want.x0, tolerance) << got << " against " << want;
    EXPECT_NEAR(got.y0, want.y0, tolerance) << got << " against " << want;
    EXPECT_NEAR(got.x1, want.x1, tolerance) << got << " against " << want;
    EXPECT_NEAR(got.y1, want.y1, tolerance) << got << " against " << want;
}

TEST_F(Shapes, FaceBoundsAndRadiusOnWideAndTallImages)
{
    struct Case {
        const char* what;
        Canvas canvas;
        // Pixels of the canvas the detector may move a box by: it scans a
        // pyramid, so a moved face can be found one level off, about a fifth
        // of its size.
        double tolerance;
    } cases[] = {
        {"wide", {1100, 560, 520, 30, 1}, 20},
        // Part of the portrait on a narrow canvas (it starts left of the edge).
        {"tall", {360, 600, -100, 60, 1}, 20},
        // Above a megapixel: the analysis works on a reduced copy.
        {"wide, reduced", {2400, 1150, 1300, 60, 2}, 40},
        {"tall, reduced", {1000, 1150, -200, 50, 2}, 40},
        // Tall and narrow, the face a fourteenth and a nineteenth of the
        // height: the detector's copy must not shrink such images more than
        // wide ones.
        {"tall and narrow", {520, 1400, 0, 420, 1}, 20},
        {"taller", {600, 1900, 40, 700, 1}, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkinPluginApp plugin;
        plugin.AddImage(WriteCanvas(dir, portrait, c.canvas, c.what));
        plugin.ResizeParameterSets();
        VQ::Host::Param::Parameters& p = *plugin.CurrentParameters();
        p.SetBool(false, kUseGPU);
        SetUpCurrentImage(plugin);
        EXPECT_TRUE(plugin.TakeMessages().empty());
        const Box want = Expected(c.canvas);
        const Box got = BoundsInPixels(p, c.canvas.w, c.canvas.h);
        ExpectOnTheFace(got, c.canvas, want, c.tolerance);

        // Smoothing 20 over a face box: 20 x the box's smaller side / 270.
        const Rect rect{0, 0, c.canvas.w, c.canvas.h};
        const double side = std::min(want.Width(), want.Height());
        const double radius = 20 * side / 270, slack = 20 * 2 * c.tolerance / 270;
        p.SetNumber(20, kSmoothingAmount);
        EXPECT_NEAR(SmoothingRadius(plugin, p, rect), radius, slack) << "face side " << side;
        // At a half-scale preview, half the radius.
        plugin.renderScale.store(0.5f);
        EXPECT_NEAR(SmoothingRadius(plugin, p, {0, 0, c.canvas.w / 2, c.canvas.h / 2}), radius / 2, slack / 2);
        plugin.renderScale.store(1.0f);
    }
}

// A run over three images, as the batch and the image list go through them:
// each image is set up from its own pixels. The first two have one size and
// differ only in where the face is; the third is narrow and tall.
TEST_F(Shapes, EveryImageOfARunIsSetUpFromItsOwnPixels)
{
    const Canvas canvases[] = {
        {1100, 560, 20, 30, 1},
        {1100, 560, 560, 30, 1},
        {360, 600, -100, 60, 1},
    };
    SkinPluginApp plugin;
    for (int i = 0; i < 3; ++i)
        plugin.AddImage(WriteCanvas(dir, portrait, canvases[i], "run" + std::to_string(i)));
    plugin.ResizeParameterSets();
    plugin.CurrentParameters()->SetBool(false, kUseGPU);
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", image " << i);
            plugin.SwitchParameters(uint64_t(i));
            SetUpCurrentImage(plugin);
            EXPECT_TRUE(plugin.TakeMessages().empty());
            const Canvas& c = canvases[i];
            EXPECT_EQ(plugin.GetImageBounds(), (Rect{0, 0, c.w, c.h}));
            ExpectOnTheFace(BoundsInPixels(*plugin.CurrentParameters(), c.w, c.h), c, Expected(c), 20);
        }
}

// An image without a face after one with a face: its bounds are the whole
// image, and its smoothing follows its own size (the smaller side over 270),
// not the face of the image before.
TEST_F(Shapes, AnImageWithoutAFaceIsNotSetUpFromTheFaceBefore)
{
    const Canvas face{1100, 560, 520, 30, 1};
    const Canvas none{900, 700, 2000, 0, 1}; // the portrait placed beyond the canvas: grey only
    SkinPluginApp plugin;
    plugin.AddImage(WriteCanvas(dir, portrait, face, "face"));
    plugin.AddImage(WriteCanvas(dir, portrait, none, "none"));
    plugin.ResizeParameterSets();
    VQ::Host::Param::Parameters& p = *plugin.CurrentParameters();
    p.SetBool(false, kUseGPU);
    p.SetNumber(20, kSmoothingAmount);
    plugin.SwitchParameters(0);
    SetUpCurrentImage(plugin);
    ExpectOnTheFace(BoundsInPixels(*plugin.CurrentParameters(), face.w, face.h), face, Expected(face), 20);

    plugin.SwitchParameters(1);
    SetUpCurrentImage(plugin);
    EXPECT_TRUE(plugin.TakeMessages().empty());
    VQ::Host::Param::Parameters& q = *plugin.CurrentParameters();
    EXPECT_EQ(q.GetPoint(kBounds1).x, 0.0);
    EXPECT_EQ(q.GetPoint(kBounds1).y, 0.0);
    EXPECT_EQ(q.GetPoint(kBounds2).x, 1.0);
    EXPECT_EQ(q.GetPoint(kBounds2).y, 1.0);
    EXPECT_NEAR(SmoothingRadius(plugin, q, {0, 0, none.w, none.h}), 20.0 * 700 / 270, 1e-3);
}

} // namespace
