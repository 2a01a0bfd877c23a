// The presets we ship, measured as a photographer would judge them, on the
// sample portrait and on a taller, non-square portrait made from it, each
// set up by the automatic set-up as the window does:
//   - detail drop: the fine-detail energy of the skin before over after;
//   - edges: the mean gradient at the eyes and lips after over before;
//   - outside: the mean change of things that are not skin, in levels;
//   - warm reach: the share of the skin-coloured backdrop beside the head
//     that changes by more than two levels;
//   - background: the fine-detail energy of the out-of-focus backdrop after
//     over before (a sharpening that reaches it raises it);
//   - background off the key: the same with the skin key's ranges narrowed
//     until it leaves the backdrop out, as on a photograph whose backdrop is
//     of no skin colour: only what a preset does beside the skin shows there.
// Each preset is held within the band its name promises. The table is
// printed, so that a change of a preset shows what it does.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "skin/SkinParameters.h"
#include "support/SkinMeasures.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::IP::Rect;
using VQ::Test::TestSkinPlugin;
using VQ::Testing::GradientAt;
using VQ::Testing::HighFrequency;

cv::Mat Portrait()
{
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    cv::Mat rgba;
    if (!img.empty())
        cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

std::unique_ptr<Layer> ToLayer(VQ::Host::App::Host& host, const cv::Mat& m)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, m.cols, m.rows}, 8);
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(l->PixelAddress(0, y), m.ptr(y), size_t(m.cols) * 4);
    return l;
}

// Regions of the 512 x 512 portrait: cheeks, chin and forehead; the eyes
// and the lips; things that are not skin (the helmet, the model shuttle,
// the mission badge); the mottled beige backdrop left and right of the
// head, a skin-coloured background the key reaches into.
const Rect kSkin[] = {{187, 118, 199, 130}, {211, 154, 235, 166}, {186, 136, 204, 150}, {226, 118, 244, 132}};
const Rect kFeatures[] = {{193, 94, 214, 105}, {238, 96, 259, 107}, {202, 138, 242, 156}};
const Rect kOutside[] = {{300, 400, 360, 440}, {388, 120, 402, 180}, {140, 360, 200, 410}};
const Rect kWall[] = {{100, 15, 145, 60}, {310, 30, 370, 100}};
// The out-of-focus backdrop: beige beside and above the head, grey-blue
// right of the model shuttle (where an image holds it).
const Rect kBackground[] = {
    {100, 15, 145, 60}, {310, 30, 370, 100}, {300, 5, 370, 25}, {450, 100, 505, 170}, {460, 190, 505, 260}};

// An image made from the portrait, with the map from the portrait's
// coordinates into its own.
struct TestImage {
    std::string name;
    cv::Mat pixels;
    double x0 = 0, sx = 1, sy = 1; // portrait x -> (x - x0) * sx, y -> y * sy
    Rect Map(const Rect& r) const
    {
        return {int(std::lround((r.x0 - x0) * sx)), int(std::lround(r.y0 * sy)), int(std::lround((r.x1 - x0) * sx)),
                int(std::lround(r.y1 * sy))};
    }
};

std::vector<TestImage> Images()
{
    std::vector<TestImage> images;
    const cv::Mat p = Portrait();
    if (p.empty())
        return images;
    images.push_back({"portrait 512 x 512", p});
    // A portrait photograph's shape, 584 x 824, from the portrait's middle
    // columns (75 to 438), enlarged.
    TestImage tall{"portrait 584 x 824", {}, 75, 584.0 / 363, 824.0 / 512};
    cv::resize(p(cv::Range::all(), cv::Range(75, 438)), tall.pixels, cv::Size(584, 824), 0, 0, cv::INTER_CUBIC);
    images.push_back(tall);
    return images;
}

struct Measure {
    double detailDrop = 0;  // fine-detail energy before / after
    double edgeRatio = 0;   // edge gradient after / before
    double outside = 0;     // mean absolute change, levels
    double warmReach = 0;   // share of the beige backdrop changed by > 2 levels
    double background = 0;  // fine-detail energy of the blurred background, after / before
    double backgroundOffKey = 0;  // the same with a skin key that leaves the backdrop out
};

double MeanChange(const Layer& a, const Layer& b, const Rect& r)
{
    double sum = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(a.PixelAddress(x, y)[c]) - int(b.PixelAddress(x, y)[c]));
    return sum / (3.0 * (r.x1 - r.x0) * (r.y1 - r.y0));
}

// The fine-detail energy of the blurred backdrop's boxes, after over before.
double BackgroundRatio(const TestImage& image, const Layer& before, const Layer& after)
{
    double bgBefore = 0, bgAfter = 0;
    for (const Rect& b : kBackground) {
        // The 3 x 3 neighbourhood of every pixel inside the image.
        const Rect r = image.Map(b);
        if (r.x0 < 1 || r.y0 < 1 || r.x1 >= before.rect.x1 || r.y1 >= before.rect.y1)
            continue;
        bgBefore += HighFrequency(before, r);
        bgAfter += HighFrequency(after, r);
    }
    return bgBefore > 0 ? bgAfter / bgBefore : 0;
}

// The mean gradient at the eyes' and lips' edges (a gradient of 40 or more
// before), after over before.
double EdgeRatioIn(const std::vector<Rect>& rects, const Layer& before, const Layer& after)
{
    double gBefore = 0, gAfter = 0;
    for (const Rect& r : rects) {
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const double g = GradientAt(before, x, y);
                if (g >= 40) {
                    gBefore += g;
                    gAfter += GradientAt(after, x, y);
                }
            }
    }
    return gBefore > 0 ? gAfter / gBefore : 0;
}

double FeatureEdgeRatio(const TestImage& image, const Layer& before, const Layer& after)
{
    std::vector<Rect> rects;
    for (const Rect& f : kFeatures)
        rects.push_back(image.Map(f));
    return EdgeRatioIn(rects, before, after);
}

Measure Judge(const TestImage& image, const Layer& before, const Layer& after)
{
    Measure m;
    double hfBefore = 0, hfAfter = 0;
    for (const Rect& r : kSkin) {
        hfBefore += HighFrequency(before, image.Map(r));
        hfAfter += HighFrequency(after, image.Map(r));
    }
    m.detailDrop = hfAfter > 0 ? hfBefore / hfAfter : 1e9;
    m.edgeRatio = FeatureEdgeRatio(image, before, after);
    double outside = 0;
    for (const Rect& r : kOutside)
        outside += MeanChange(before, after, image.Map(r));
    m.outside = outside / std::size(kOutside);
    int changed = 0, total = 0;
    for (const Rect& w : kWall) {
        const Rect r = image.Map(w);
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x, ++total)
                for (int c = 0; c < 3; ++c)
                    if (std::abs(int(after.PixelAddress(x, y)[c]) - int(before.PixelAddress(x, y)[c])) > 2) {
                        ++changed;
                        break;
                    }
    }
    m.warmReach = double(changed) / total;
    m.background = BackgroundRatio(image, before, after);
    return m;
}

// Hue, saturation and value ranges of a skin key that keeps to the face and
// leaves the sample's beige backdrop out (the defaults reach it).
constexpr double kNarrowRange = 2;

// Renders every shipped preset (and "None", the defaults) on each image,
// set up as the window sets it up: the automatic set-up on, the preset
// chosen, then the render. look(preset, image, plugin, params, source, out)
// reads each render; params may be changed and put back inside it.
template <class Look>
bool RenderEachPreset(const std::vector<TestImage>& images, Look look)
{
    VQ::Test::SkinTestHost::presetFolder = (std::filesystem::path(VELURA_RESOURCES_DIR) / "presets").string() + "/";
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    if (!plugin.PresetStore())
        return false;
    std::vector<std::string> names{"None"};
    for (const auto& n : plugin.PresetStore()->GetNames())
        names.push_back(n);
    for (const TestImage& image : images) {
        auto source = ToLayer(plugin, image.pixels);
        plugin.image = source.get();
        plugin.ResetRenderState();
        plugin.ReleaseCachedGraphs();
        VQ::Host::Param::Parameters params;
        plugin.DefineParameters(params);
        params.SetBool(true, kAutoMask);
        params.SetBool(true, kAutoSetup);
        params.SetBool(false, kUseGPU);
        plugin.PrepareRender(params, source->rect);
        plugin.PrepareRegion(params, source->rect);
        for (const std::string& name : names) {
            params.SetText(name == "None" ? std::string("None") : name, kPreset);
            plugin.ParameterChanged(params, kPreset);
            Layer out(&plugin);
            out.Allocate(source->rect, 8);
            plugin.Render(params, *source, out, nullptr, nullptr);
            look(name, image, plugin, params, *source, out);
        }
    }
    return true;
}

// name -> image -> measure
using Table = std::map<std::string, std::map<std::string, Measure>>;

const Table& Measurements()
{
    static Table table;
    if (!table.empty())
        return table;
    const bool rendered = RenderEachPreset(Images(), [&](const std::string& name, const TestImage& image,
                                                          TestSkinPlugin& plugin, VQ::Host::Param::Parameters& params,
                                                          const Layer& source, const Layer& out) {
        table[name][image.name] = Judge(image, source, out);

        const double ranges[3] = {params.GetNumber(kRangeHue), params.GetNumber(kRangeSat),
                                  params.GetNumber(kRangeVal)};
        for (int index : {kRangeHue, kRangeSat, kRangeVal})
            params.SetNumber(kNarrowRange, index);
        Layer offKey(&plugin);
        offKey.Allocate(source.rect, 8);
        plugin.Render(params, source, offKey, nullptr, nullptr);
        table[name][image.name].backgroundOffKey = BackgroundRatio(image, source, offKey);
        params.SetNumber(ranges[0], kRangeHue);
        params.SetNumber(ranges[1], kRangeSat);
        params.SetNumber(ranges[2], kRangeVal);
    });
    if (!rendered)
        return table;
    std::printf("%-18s %-22s %11s %8s %9s %10s %11s %11s\n", "preset", "image", "detail drop", "edges", "outside",
                "warm reach", "background", "off the key");
    for (const auto& [name, row] : table)
        for (const auto& [im, m] : row)
            std::printf("%-18s %-22s %10.2fx %+7.1f%% %8.2f %9.1f%% %+10.1f%% %+10.1f%%\n", name.c_str(), im.c_str(),
                        m.detailDrop, 100 * (m.edgeRatio - 1), m.outside, 100 * m.warmReach,
                        100 * (m.background - 1), 100 * (m.backgroundOffKey - 1));
    return table;
}

// What each name promises, on both portraits: the fine-detail drop inside
// the skin, the edges at eyes and lips kept within 15 % (the soft key lets
// some smoothing onto the features), and how much changes outside the skin:
// nothing for the presets that only smooth or correct the skin; the
// sharpening outside the skin; the shine removal on the white model
// shuttle; the finish's and the glow's change of the whole picture.
struct Band {
    const char* preset;
    double dropLo, dropHi;
    double outsideLo, outsideHi;
    bool sharpensFeatures = false;  // its eyes' and lips' edges above the defaults'
};
const Band kBands[] = {
    {"Light Smoothing", 1.25, 2.0, 0.0, 0.5},
    {"Warm Skin", 1.25, 2.0, 0.0, 0.5},
    {"Shine Control", 1.25, 2.0, 1.5, 5.0},
    // The finish and the strong preset lay the masked skin over a copy sharpened on the
    // features' lines only: the old bands (drop 1.4 and 2.2, outside 6 and 3.5) were fitted to
    // renders that lost the mask.
    {"Portrait Finish", 1.2, 2.2, 2.0, 7.5, true},
    {"Soft Glow", 1.4, 2.2, 2.0, 6.0},
    {"Strong Smoothing", 1.6, 1e9, 0.5, 5.0, true},
};

// The backdrop behind the sitter is out of focus: no preset raises its fine
// detail by more than 10 % (the skin key reaches the skin-coloured parts of
// it, so smoothing may lower it).
constexpr double kBackgroundRaiseMax = 1.10;

TEST(ShippedPresets, EachStaysWithinTheBandItsNamePromises)
{
    const Table& t = Measurements();
    ASSERT_EQ(t.size(), 7u);
    for (const Band& b : kBands) {
        ASSERT_EQ(t.count(b.preset), 1u) << b.preset;
        for (const auto& [image, m] : t.at(b.preset)) {
            SCOPED_TRACE(std::string(b.preset) + " on the " + image);
            EXPECT_GE(m.detailDrop, b.dropLo);
            EXPECT_LE(m.detailDrop, b.dropHi);
            EXPECT_NEAR(m.edgeRatio, 1.0, 0.15);
            EXPECT_GE(m.outside, b.outsideLo);
            EXPECT_LE(m.outside, b.outsideHi);
            EXPECT_GT(m.background, 0.0);
            EXPECT_LE(m.background, kBackgroundRaiseMax);
            // What the sharpening presets promise: the features come out
            // crisper than with the defaults' smoothing alone.
            if (b.sharpensFeatures) {
                EXPECT_GE(m.edgeRatio, t.at("None").at(image).edgeRatio + 0.01);
            }
        }
    }
    for (const auto& [image, none] : t.at("None")) {
        EXPECT_LE(none.background, kBackgroundRaiseMax) << image;
    }
    // Distinct strengths: the strong preset takes out clearly more than the
    // light one, and the light one visibly more than the defaults.
    for (const auto& [image, none] : t.at("None")) {
        SCOPED_TRACE(image);
        const Measure& light = t.at("Light Smoothing").at(image);
        const Measure& strong = t.at("Strong Smoothing").at(image);
        // 1.25 x, not 1.7 x: the larger ratio came from renders that lost the strong preset's mask.
        EXPECT_GE(strong.detailDrop, 1.25 * light.detailDrop);
        EXPECT_GT(light.detailDrop, none.detailDrop + 0.03);
    }
}

// Off the skin key only what a preset does beside the skin reaches a blurred
// backdrop. The sharpening of Portrait Finish and Strong Smoothing keeps to
// the lines, and a blurred backdrop has none: every preset keeps the
// backdrop's fine detail or lowers it (Soft Glow's screened haze, Shine
// Control's calmed highlights), except Portrait Finish, whose 6 % more
// contrast over the whole picture raises all fine detail by (1 / 0.94)^2,
// about 13 %.
TEST(ShippedPresets, OffTheSkinKeyOnlyTheFinishsContrastRaisesTheBackdropsDetail)
{
    const Table& t = Measurements();
    ASSERT_EQ(t.size(), 7u);
    for (const auto& [name, row] : t)
        for (const auto& [image, m] : row) {
            SCOPED_TRACE(name + " on the " + image);
            EXPECT_GT(m.backgroundOffKey, 0.0);
            if (name == "Portrait Finish") {
                EXPECT_GE(m.backgroundOffKey, 1.08);
                EXPECT_LE(m.backgroundOffKey, 1.18);
            } else {
                EXPECT_LE(m.backgroundOffKey, 1.02);
            }
        }
}

// Hair and beards on a small face. The sharpening of the features' lines
// reaches hair, whose strands on a head some 60 pixels wide are single
// pixels far from their neighbours' median: too strong a sharpening turns
// them into bright and dark specks, and the soft dark parting of the lips
// into near black. Measured on the sample portrait and on a copy of it at
// 0.45 times (its head, hair included, 68 pixels wide, as in a group
// photograph or a half-length shot), each preset set up as the window sets
// it up:
//   - specks: the pixels of the hair that any channel moves by more than 40
//     levels (the brightest rise and the deepest fall beside, for the table);
//   - edges: the mean gradient at the eyes and lips after over before;
//   - lips: the darkest L* of the lips before and after.
// The hair of the portrait's 512 x 512 frame: the crown and the two sides
// of the bob, beside the face.
const Rect kHair[] = {{160, 20, 295, 72}, {153, 72, 178, 122}, {274, 72, 296, 120}};
const Rect kLips = {202, 138, 242, 156};

// The pixels that some channel moves by more than 40 levels (up, down,
// either way), and the largest moves up and down, in levels.
struct Moves {
    int up = 0, down = 0, either = 0;
    int rise = 0, fall = 0;
};

void AddMoves(const Layer& before, const Layer& after, const Rect& r, Moves& k)
{
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            bool up = false, down = false;
            for (int c = 0; c < 3; ++c) {
                const int d = int(after.PixelAddress(x, y)[c]) - int(before.PixelAddress(x, y)[c]);
                k.rise = std::max(k.rise, d);
                k.fall = std::min(k.fall, d);
                up |= d > 40;
                down |= d < -40;
            }
            k.up += up;
            k.down += down;
            k.either += up || down;
        }
}

struct Look {
    int specks = 0;        // hair pixels moved by more than 40 levels
    int rise = 0, fall = 0; // the largest move up and down in the hair, levels
    double edgeRatio = 0;  // eye and lip edge gradient after / before
    double lipsBefore = 0, lipsAfter = 0;  // the lips' darkest L*
};

// CIE L* of an sRGB pixel (D65 white), from its relative luminance.
double Lightness(const uint8_t* p)
{
    auto linear = [](uint8_t v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double y = 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
    return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : y * 24389.0 / 27;
}

double Darkest(const Layer& l, const Rect& r)
{
    double d = 100;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            d = std::min(d, Lightness(l.PixelAddress(x, y)));
    return d;
}

Look LookAt(const TestImage& image, const Layer& before, const Layer& after)
{
    Look k;
    Moves moves;
    for (const Rect& h : kHair)
        AddMoves(before, after, image.Map(h), moves);
    k.specks = moves.either;
    k.rise = moves.rise;
    k.fall = moves.fall;
    k.edgeRatio = FeatureEdgeRatio(image, before, after);
    k.lipsBefore = Darkest(before, image.Map(kLips));
    k.lipsAfter = Darkest(after, image.Map(kLips));
    return k;
}

// The sample portrait and its copy with a small head.
std::vector<TestImage> SmallFaceImages()
{
    std::vector<TestImage> images;
    const cv::Mat p = Portrait();
    if (p.empty())
        return images;
    images.push_back({"portrait 512 x 512", p});
    TestImage small{"small face 230 x 230", {}, 0, 230.0 / 512, 230.0 / 512};
    cv::resize(p, small.pixels, cv::Size(230, 230), 0, 0, cv::INTER_AREA);
    images.push_back(small);
    return images;
}

// No preset may leave more specks in the hair than this: a handful of
// pixels is a strand's own glint, more is glitter.
constexpr int kSpecksMax = 5;
// The lips' darkest point moves by at most this much L*.
constexpr double kLipsDarkestMove = 5;

TEST(ShippedPresets, LeaveNoSpecksInTheHairOfASmallFaceAndKeepTheFeatures)
{
    std::map<std::string, std::map<std::string, Look>> t;
    ASSERT_TRUE(RenderEachPreset(SmallFaceImages(), [&](const std::string& name, const TestImage& image,
                                                        TestSkinPlugin&, VQ::Host::Param::Parameters&,
                                                        const Layer& source, const Layer& out) {
        t[name][image.name] = LookAt(image, source, out);
    }));
    ASSERT_EQ(t.size(), 7u);
    std::printf("%-18s %-22s %7s %6s %6s %8s %14s\n", "preset", "image", "specks", "rise", "fall", "edges",
                "lips' dark L*");
    for (const auto& [name, row] : t)
        for (const auto& [image, k] : row)
            std::printf("%-18s %-22s %7d %+6d %+6d %+7.1f%% %6.1f -> %4.1f\n", name.c_str(), image.c_str(), k.specks,
                        k.rise, k.fall, 100 * (k.edgeRatio - 1), k.lipsBefore, k.lipsAfter);
    for (const auto& [name, row] : t)
        for (const auto& [image, k] : row) {
            SCOPED_TRACE(name + " on the " + image);
            EXPECT_LE(k.specks, kSpecksMax);
            // No preset turns the lips' parting black; none lightens it
            // either, but the glow, whose screened haze lifts every shadow
            // (by 6 to 8 L* there).
            EXPECT_GE(k.lipsAfter, k.lipsBefore - kLipsDarkestMove);
            EXPECT_LE(k.lipsAfter, k.lipsBefore + (name == "Soft Glow" ? 2 : 1) * kLipsDarkestMove);
        }
    // What the sharpening buys: the features of the presets that sharpen
    // them stay at least as crisp as with the light preset, which does not.
    for (const char* sharpens : {"Portrait Finish", "Strong Smoothing"})
        for (const auto& [image, k] : t.at(sharpens)) {
            SCOPED_TRACE(std::string(sharpens) + " on the " + image);
            EXPECT_GE(k.edgeRatio, t.at("Light Smoothing").at(image).edgeRatio);
        }
}

// A face some 40 pixels wide, drawn here: on a photograph of a team or a
// crowd the head is that small, and the hair beside it, the outline of the
// hair against a bright background and a white collar under dark strands
// put dark and bright pixels side by side. A pixel of such hair has
// neighbours much darker and much brighter than itself, so holding it
// within its neighbourhood still lets the sharpening lift it to its
// brightest neighbour or sink it to its darkest. The regions, in its
// 120 x 120 frame: the head and shoulders (every pixel judged), the eyes
// and the lips.
const Rect kTinyHead = {20, 10, 108, 116};
const Rect kTinyEyes[] = {{49, 57, 60, 63}, {66, 57, 77, 63}};
const Rect kTinyLips = {55, 73, 71, 80};

// A deterministic hash of a position, 0 to 255.
int Hash(int x, int y, int salt)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(salt) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return int(h & 255u);
}

bool InEllipse(double x, double y, double cx, double cy, double rx, double ry)
{
    const double u = (x - cx) / rx, v = (y - cy) / ry;
    return u * u + v * v <= 1;
}

cv::Mat TinyFace()
{
    cv::Mat m(120, 120, CV_8UC4);
    auto put = [&](int x, int y, int r, int g, int b) {
        m.at<cv::Vec4b>(y, x) = {uint8_t(std::clamp(r, 0, 255)), uint8_t(std::clamp(g, 0, 255)),
                                 uint8_t(std::clamp(b, 0, 255)), 255};
    };
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const int n = Hash(x, y, 1) % 9 - 4;  // grain of the photograph
            // A grey sky behind the head, a dark shirt below a white collar
            // whose edges fall between pixels.
            int r = 160 + n, g = 170 + n, b = 185 + n;
            if (y >= 99) {
                r = 40 + n, g = 45 + n, b = 70 + n;
                if (y <= 104 && std::abs(x - 64) < 34) {
                    const int w = y == 99 || y == 104 ? 140 : 240;
                    r = w + n, g = w + n, b = w - 5 + n;
                }
            }
            // Hair: slanted strands a pixel wide, each dark, mid or light
            // brown, over the crown and down both sides onto the collar.
            const bool crown = InEllipse(x, y, 64, 54, 29, 36) && y < 66;
            const bool sides = (std::abs(x - 64) >= 17 && std::abs(x - 64) < 30 && y >= 40 && y < 108);
            if (crown || sides) {
                const int strand = x + y / 3;
                // The crown catches the light: mostly light strands there.
                static const int kTone[2][7] = {{40, 45, 50, 55, 100, 130, 150}, {150, 145, 140, 130, 100, 50, 45}};
                const int t = kTone[y < 36][Hash(strand, y / 3, 2) % 7] + Hash(x, y, 3) % 21 - 10;
                // Ash blond where lit, brown elsewhere.
                r = t + (y < 36 ? 0 : 10), g = t, b = t + (y < 36 ? 5 : -10);
            }
            // The face, with the fine texture of skin.
            if (InEllipse(x, y, 64, 66, 20, 25) && y > 42) {
                const int k = Hash(x, y, 4) % 11 - 5;
                r = 215 + k, g = 165 + k, b = 135 + k;
                if (InEllipse(x, y, 64, 54, 5.5, 1.2) || InEllipse(x, y, 54.5, 55, 4, 1) ||
                    InEllipse(x, y, 71.5, 55, 4, 1))
                    r = 90, g = 65, b = 50;  // brows
                if (InEllipse(x, y, 54.5, 60, 4, 1.6) || InEllipse(x, y, 71.5, 60, 4, 1.6))
                    r = 60 + k, g = 45 + k, b = 40 + k;  // eyes
                if (InEllipse(x, y, 54.5, 60, 1.2, 1.2) || InEllipse(x, y, 71.5, 60, 1.2, 1.2))
                    r = 25, g = 20, b = 20;  // pupils
                if (InEllipse(x, y, 63, 76.5, 7, 2.6))
                    r = 175 + k, g = 90 + k, b = 90 + k;  // lips
                if (y == 76 && std::abs(x - 63) <= 5)
                    r = 105, g = 50, b = 50;  // their parting
            }
            put(x, y, r, g, b);
        }
    return m;
}

// How a preset moves the drawn head: its pixels moved by more than 40
// levels, the darkest L* of the eyes and lips, and the gradient at their
// edges after over before.
struct TinyLook : Moves {
    double eyesBefore = 100, eyesAfter = 100, lipsBefore = 0, lipsAfter = 0;
    double edgeRatio = 0;
};

TinyLook TinyLookAt(const Layer& before, const Layer& after)
{
    TinyLook k;
    AddMoves(before, after, kTinyHead, k);
    for (const Rect& e : kTinyEyes) {
        k.eyesBefore = std::min(k.eyesBefore, Darkest(before, e));
        k.eyesAfter = std::min(k.eyesAfter, Darkest(after, e));
    }
    k.lipsBefore = Darkest(before, kTinyLips);
    k.lipsAfter = Darkest(after, kTinyLips);
    std::vector<Rect> features(std::begin(kTinyEyes), std::end(kTinyEyes));
    features.push_back(kTinyLips);
    k.edgeRatio = EdgeRatioIn(features, before, after);
    return k;
}

TEST(ShippedPresets, LeaveNoSpecksBesideDarkAndBrightStrandsOfAFaceFortyPixelsWide)
{
    std::map<std::string, TinyLook> t;
    ASSERT_TRUE(RenderEachPreset({TestImage{"face 40 pixels wide", TinyFace()}},
                                 [&](const std::string& name, const TestImage&, TestSkinPlugin&,
                                     VQ::Host::Param::Parameters&, const Layer& source,
                                     const Layer& out) { t[name] = TinyLookAt(source, out); }));
    ASSERT_EQ(t.size(), 7u);
    std::printf("%-18s %4s %5s %5s %5s %14s %14s %8s\n", "preset", "up", "down", "rise", "fall", "eyes' dark L*",
                "lips' dark L*", "edges");
    for (const auto& [name, k] : t)
        std::printf("%-18s %4d %5d %+5d %+5d %6.1f -> %4.1f %6.1f -> %4.1f %+7.1f%%\n", name.c_str(), k.up, k.down,
                    k.rise, k.fall, k.eyesBefore, k.eyesAfter, k.lipsBefore, k.lipsAfter, 100 * (k.edgeRatio - 1));
    for (const auto& [name, k] : t) {
        SCOPED_TRACE(name);
        EXPECT_LE(k.up, kSpecksMax);
        EXPECT_LE(k.down, kSpecksMax);
        EXPECT_GE(k.eyesAfter, k.eyesBefore - kLipsDarkestMove);
        EXPECT_GE(k.lipsAfter, k.lipsBefore - kLipsDarkestMove);
    }
    for (const char* sharpens : {"Portrait Finish", "Strong Smoothing"}) {
        SCOPED_TRACE(sharpens);
        EXPECT_GE(t.at(sharpens).edgeRatio, t.at("Light Smoothing").edgeRatio);
    }
}

// Strong Smoothing holds its sharpened copy between two bounds per pixel:
// the 3 x 3 maximum, but no more than the pixel shifted up by an eighth of
// the range, and the 3 x 3 minimum, but no less than the pixel shifted down
// by as much. A ramp of every grey level shows that the two shifts are the
// same 32 levels at every level: at each level a 3 x 3 block whose
// neighbours' median lies 20 levels below (above) its centre, so that the
// sharpening (2.1 times the distance from the median: 42 levels) asks for
// more than the guard gives, with the brightest (darkest) neighbour 48
// levels away (the eighth binds) or 12 (the neighbour binds). The blocks
// are laid side by side, each centre's neighbourhood inside its own block.
// The guard's layers are the shipped preset's own, from its sharpening to
// the clamped copy, rendered alone: what the skin and the stencil of lines
// do around them is judged on photographs above.
struct GuardBlock {
    int level;
    bool up;     // the sharpening lifts the centre (else pushes it down)
    int reach;   // how far the brightest (darkest) neighbour lies
};

constexpr int kMedianDistance = 20;
constexpr double kStrongSharpen = 2.1;  // Amount 70: the distance from the median times 3 x 0.7
constexpr int kGuardLevels = 32;        // an eighth of the range, 255 / 8 = 31.875, rounded

// The guard's lines of the shipped preset: every layer up to the one named
// "Crisp", without the skin layer.
std::string StrongSmoothingGuardRecipe()
{
    std::ifstream f(std::filesystem::path(VELURA_RESOURCES_DIR) / "presets" / "Strong Smoothing.txt");
    std::string line, recipe;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("\"Velura\"", 0) == 0)
            continue;
        recipe += line + "\n";
        if (line.rfind("Blend Crisp ", 0) == 0)
            return recipe;
    }
    return {};
}

TEST(ShippedPresets, StrongSmoothingsGuardLetsASharpenedPixelRiseAndFallByTheSame32LevelsAtEveryGreyLevel)
{
    const std::string recipe = StrongSmoothingGuardRecipe();
    ASSERT_NE(recipe, "") << "the preset's guard ends in a layer named Crisp";
    VQ::Test::SkinTestHost::presetFolder = ::testing::TempDir() + "/velura_guard_presets/";
    std::filesystem::create_directories(VQ::Test::SkinTestHost::presetFolder);
    std::ofstream(VQ::Test::SkinTestHost::presetFolder + "Guard.txt") << recipe;
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();

    std::vector<GuardBlock> blocks;
    for (int g = 0; g < 256; ++g)
        for (bool up : {true, false})
            for (int reach : {48, 12})
                blocks.push_back({g, up, reach});
    constexpr int kAcross = 32;  // 1024 blocks: 32 rows of them
    const int rows = int(blocks.size()) / kAcross;
    Layer in(&plugin), out(&plugin);
    in.Allocate({0, 0, 3 * kAcross, 3 * rows}, 8);
    auto put = [&](int x, int y, int v) {
        uint8_t* p = in.PixelAddress(x, y);
        p[0] = p[1] = p[2] = uint8_t(std::clamp(v, 0, 255));
        p[3] = 255;
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
        const GuardBlock& b = blocks[i];
        const int x = 3 * int(i % kAcross), y = 3 * int(i / kAcross), s = b.up ? 1 : -1;
        // Five neighbours on the median's side (the top row, left and
        // right), three on the other (the bottom row).
        for (int dx = 0; dx < 3; ++dx) {
            put(x + dx, y, b.level - s * kMedianDistance);
            put(x + dx, y + 2, b.level + s * b.reach);
        }
        put(x, y + 1, b.level - s * kMedianDistance);
        put(x + 2, y + 1, b.level - s * kMedianDistance);
        put(x + 1, y + 1, b.level);
    }
    out.Allocate(in.rect, 8);
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kUseGPU);
    params.SetText("Guard", kPreset);
    plugin.ParameterChanged(params, kPreset);
    plugin.Render(params, in, out, nullptr, nullptr);

    // The move of each block's centre, in the direction the sharpening asks.
    std::map<int, std::vector<int>> rises, falls;  // by the far neighbour's distance, level by level
    for (size_t i = 0; i < blocks.size(); ++i) {
        const GuardBlock& b = blocks[i];
        const int x = 3 * int(i % kAcross) + 1, y = 3 * int(i / kAcross) + 1;
        const uint8_t* p = out.PixelAddress(x, y);
        SCOPED_TRACE(testing::Message() << "level " << b.level << (b.up ? " lifted" : " pushed down")
                                        << ", the far neighbour " << b.reach << " levels away");
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << "grey stays grey";
        const int move = (b.up ? 1 : -1) * (int(p[0]) - b.level);
        (b.up ? rises : falls)[b.reach].push_back(move);
        // What the sharpening asks (the median nearer than 20 levels where
        // the range ends), what the neighbour and the range leave room for.
        const int toEnd = b.up ? 255 - b.level : b.level;
        const double ask = kStrongSharpen * std::min(kMedianDistance, b.up ? b.level : 255 - b.level);
        const int room = std::min(b.reach, toEnd);
        EXPECT_LE(move, kGuardLevels);
        EXPECT_GE(move, 0);
        if (ask > std::min(room, kGuardLevels)) {
            EXPECT_EQ(move, std::min(room, kGuardLevels));
        } else {  // the sharpening's own step, to within the level its 8 bits round off
            EXPECT_LE(std::abs(move - ask), 1.0 + 1e-3);
        }
    }
    // The fall at a level is the rise at its mirror level, 255 - g.
    for (int reach : {48, 12})
        for (int g = 0; g < 256; ++g) {
            if (kStrongSharpen * std::min(kMedianDistance, g) > kGuardLevels) {
                EXPECT_EQ(rises[reach][size_t(g)], falls[reach][size_t(255 - g)])
                    << "level " << g << ", the far neighbour " << reach << " levels away";
            }
        }
}

} // namespace
