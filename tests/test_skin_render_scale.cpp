// The preview shows the look the full render writes: a render at a reduced
// render scale, of the source reduced by the same factor, equals the
// full-size render reduced by that factor (each output pixel the mean of the
// k x k block it stands for). Images 1000, 3000 and 6000 pixels wide, made
// by enlarging the sample portrait, at the edge width the automatic set-up
// writes for their width; the smoothing sliders at their defaults and at
// their extremes, and the shipped presets.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "skin/AutoSetup.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::IP::Rect;
using VQ::Test::TestSkinPlugin;

// The portrait's rows 40-296 (the head and shoulders, a wide picture), as
// RGBA and enlarged to the given width.
cv::Mat WidePortrait(int width)
{
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    if (img.empty())
        return img;
    cv::Mat band = img(cv::Range(40, 296), cv::Range::all()), rgba, out;
    cv::cvtColor(band, rgba, cv::COLOR_BGR2RGBA);
    const int height = (width * band.rows + band.cols / 2) / band.cols;
    cv::resize(rgba, out, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    return out;
}

std::unique_ptr<Layer> ToLayer(VQ::Host::App::Host& host, const cv::Mat& m)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, m.cols, m.rows}, 8);
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(l->PixelAddress(0, y), m.ptr(y), size_t(m.cols) * 4);
    return l;
}

// The mean of each k x k block over r (r's corners multiples of k), as a
// float image of r's size / k, channels R, G, B.
cv::Mat AreaMean(const Layer& l, const Rect& r, int k)
{
    const int w = (r.x1 - r.x0) / k, h = (r.y1 - r.y0) / k;
    cv::Mat out(h, w, CV_32FC3);
    for (int by = 0; by < h; ++by)
        for (int bx = 0; bx < w; ++bx) {
            double s[3] = {0, 0, 0};
            for (int y = 0; y < k; ++y)
                for (int x = 0; x < k; ++x) {
                    const uint8_t* p = l.PixelAddress(r.x0 + bx * k + x, r.y0 + by * k + y);
                    for (int c = 0; c < 3; ++c)
                        s[c] += p[c];
                }
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3f>(by, bx)[c] = float(s[c] / (k * k));
        }
    return out;
}

// The source as the preview reads it: each pixel the mean of its block.
std::unique_ptr<Layer> Reduced(VQ::Host::App::Host& host, const Layer& full, int k)
{
    const int w = full.rect.x1 / k, h = full.rect.y1 / k;
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, w, h}, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int s = 0;
                for (int dy = 0; dy < k; ++dy)
                    for (int dx = 0; dx < k; ++dx)
                        s += full.PixelAddress(x * k + dx, y * k + dy)[c];
                l->PixelAddress(x, y)[c] = uint8_t((s + k * k / 2) / (k * k));
            }
    return l;
}

struct Setting {
    const char* what;  // for a preset, its name
    int index;         // -1: the defaults; kPresetCase: the preset named by what
    double value;
};
constexpr int kPresetCase = -2;

// The smoothing sliders at the ends of their slider ranges, and each
// shipped preset chosen as the user chooses it.
const Setting kSettings[] = {
    {"defaults", -1, 0},
    {"smoothing 0", kSmoothingAmount, 0},
    {"smoothing 100", kSmoothingAmount, 100},
    {"detail smoothing -100", kBlurring, -100},
    {"detail smoothing 100", kBlurring, 100},
    {"contrast 0", kContrast, 0},
    {"Light Smoothing", kPresetCase, 0},
    {"Strong Smoothing", kPresetCase, 0},
    {"Portrait Finish", kPresetCase, 0},
    {"Soft Glow", kPresetCase, 0},
    {"Shine Control", kPresetCase, 0},
    {"Warm Skin", kPresetCase, 0},
};

struct Difference {
    double mean; // mean absolute difference per channel, in levels
    double p99;  // the 99th percentile of the per-pixel largest channel difference
};

Difference Compare(const cv::Mat& expected, const Layer& preview, const Rect& r)
{
    double sum = 0;
    std::vector<float> worst;
    worst.reserve(size_t(expected.rows) * expected.cols);
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x) {
            const uint8_t* p = preview.PixelAddress(r.x0 + x, r.y0 + y);
            float m = 0;
            for (int c = 0; c < 3; ++c) {
                const float d = std::fabs(expected.at<cv::Vec3f>(y, x)[c] - p[c]);
                sum += d;
                m = std::max(m, d);
            }
            worst.push_back(m);
        }
    std::sort(worst.begin(), worst.end());
    return {sum / (3.0 * worst.size()), worst[worst.size() * 99 / 100]};
}

class PreviewScale : public ::testing::TestWithParam<int> {};

// Tolerances, in levels over the face: the reduced source and the area mean
// of the full render round differently, the colour key's soft edge moves by
// a fraction of a preview pixel, the domain transform measures its
// distances between neighbouring pixels of each scale, and the fixed 3 x 3
// detail carried back ("Preserve Small Detail") sees other detail at other
// scales. The worst case (1000 pixels shown at 1/8, the face 27 pixels
// wide) stays near a mean of 1.7 and a 99th percentile of 11. Before the
// edge width was held at a preview pixel, the 6000-pixel image differed by
// means of 4.8 to 9.7 levels at 1/8 (99th percentiles 23 to 48).
constexpr double kMeanTolerance = 2.0;
constexpr double kP99Tolerance = 12.0;
// The presets that lay the masked skin over a sharpened copy (Strong
// Smoothing, Portrait Finish) show the key's soft edge against sharpened
// features: at 1/8 their 99th percentiles are 14.7 and 12.3 (means 1.5, 1.4).
constexpr double kP99OverSharpened = 16.0;

TEST_P(PreviewScale, PreviewEqualsTheFullRenderReduced)
{
    const int width = GetParam();
    cv::Mat image = WidePortrait(width);
    ASSERT_FALSE(image.empty());
    VQ::Test::SkinTestHost::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets/";
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    auto full = ToLayer(plugin, image);
    plugin.image = full.get();
    const int edgeWidth = AutoEdgeWidth(width);

    // The face, from brows to chin, in the band's coordinates of the 512
    // portrait, scaled to the image and aligned to the coarsest block.
    const double f = width / 512.0;
    auto aligned = [&](double v) { return int(std::lround(v * f / 8)) * 8; };
    const Rect face{aligned(170), aligned(50), aligned(280), aligned(170)};

    for (const Setting& s : kSettings) {
        // A preset's recipe smooths without the edge width, the one size
        // that differs between the widths: one width shows all it does.
        if (s.index == kPresetCase && width != 3000)
            continue;
        SCOPED_TRACE(s.what);
        VQ::Host::Param::Parameters params;
        plugin.DefineParameters(params);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        params.SetBool(false, kUseGPU);
        params.SetNumber(edgeWidth, kEdgeWidth);
        params.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
        params.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
        // The face box of the portrait, relative to the picture.
        params.SetPoint({175 / 512.0, 30 / 256.0}, kBounds1);
        params.SetPoint({270 / 512.0, 150 / 256.0}, kBounds2);
        if (s.index >= 0)
            params.SetNumber(s.value, s.index);
        if (s.index == kPresetCase) {
            params.SetText(s.what, kPreset);
            plugin.ParameterChanged(params, kPreset);
        }

        plugin.renderScale = 1.0f;
        plugin.interactive = false;
        Layer whole(&plugin);
        whole.Allocate(face, 8);
        plugin.Render(params, *full, whole, nullptr, nullptr);

        for (int k : {2, 4, 8}) {
            SCOPED_TRACE("1/" + std::to_string(k));
            auto source = Reduced(plugin, *full, k);
            plugin.renderScale = 1.0f / k;
            plugin.interactive = true;
            plugin.ReleaseCachedGraphs();
            const Rect small{face.x0 / k, face.y0 / k, face.x1 / k, face.y1 / k};
            Layer preview(&plugin);
            preview.Allocate(small, 8);
            plugin.Render(params, *source, preview, nullptr, nullptr);
            const Difference d = Compare(AreaMean(whole, face, k), preview, small);
            std::printf("%5d  %-22s 1/%d  mean %5.2f  p99 %5.1f\n", width, s.what, k, d.mean, d.p99);
            EXPECT_LE(d.mean, kMeanTolerance) << "width " << width << " p99 " << d.p99;
            const bool overSharpened = s.index == kPresetCase && (std::string(s.what) == "Strong Smoothing" ||
                                                                  std::string(s.what) == "Portrait Finish");
            EXPECT_LE(d.p99, overSharpened ? kP99OverSharpened : kP99Tolerance) << "width " << width << " mean " << d.mean;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, PreviewScale, ::testing::Values(1000, 3000, 6000),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

} // namespace
