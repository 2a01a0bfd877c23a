// The shine mix on the sample portrait, against its description.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ip/detail/ShineFilter.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// Builds a layer of format f from an 8-bit OpenCV picture. Each channel is taken as a fraction of
// 255 and scaled to the format's own white, so one picture gives comparable layers in every depth:
// a byte of 128 becomes 8224 in S16, 16448 in U15 and 32896 in U16.
LayerPtr FromMat(const cv::Mat& bgra, KernelFormat f)
{
    const Depth d = InfoOf(f).depth;
    const auto order = InfoOf(f).order;
    return MakeLayer(f, {0, 0, bgra.cols, bgra.rows}, [&](int x, int y, int c) {
        // Memory channel c holds R, G, B or A by the format's order.
        int which = 0;
        // order maps a channel to its memory position, so the search runs it backwards. With order
        // {2, 1, 0, 3}, position 0 is found at k = 2, which is blue.
        for (int k = 0; k < 4; ++k)
            if (order[k] == c)
                which = k;
        const cv::Vec4b px = bgra.at<cv::Vec4b>(y, x);
        // OpenCV keeps pixels as B, G, R, A, hence red comes from px[2] and blue from px[0].
        const double v = (which == 0 ? px[2] : which == 1 ? px[1] : which == 2 ? px[0] : px[3]) / 255.0;
        switch (d) {
        case Depth::F: return v;
        case Depth::U8: return std::round(v * 255);
        case Depth::S16: return std::round(v * 16384);
        case Depth::U15: return std::round(v * 32768);
        default: return std::round(v * 65535);
        }
    });
}

} // namespace

TEST(Shine, PortraitAgainstItsDescription)
{
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty());
    cv::Mat a, b1, b3;
    // The conversion fills alpha with 255. A box blur of a constant returns the constant, so alpha
    // never counts as a bright spot and has to pass through unchanged.
    cv::cvtColor(img, a, cv::COLOR_BGR2BGRA);
    // Stand-ins for the once and thrice blurred image.
    cv::blur(a, b1, cv::Size(5, 5));
    cv::blur(a, b3, cv::Size(31, 31));
    const float s = 0.8f;
    // One format for each sample depth, with differing channel orders.
    for (KernelFormat f : {KernelFormat::Bgra8, KernelFormat::RgbaF, KernelFormat::ArgbU15, KernelFormat::RgbaS16,
                           KernelFormat::RgbaU16}) {
        const Depth d = InfoOf(f).depth;
        LayerPtr la = FromMat(a, f), lb = FromMat(b1, f), lc = FromMat(b3, f);
        const Rect r = *la->Rect();
        LayerPtr generic;
        // The generic build comes first in AllBuilds, so its picture is there when the vector
        // builds are compared with it.
        for (VQ::CpuFeatures build : AllBuilds()) {
            auto mix = std::make_shared<ShineMixFilter>(s);
            mix->AddInput(Leaf(la));
            mix->AddInput(Leaf(lb));
            mix->AddInput(Leaf(lc));
            LayerPtr got = RenderWith(mix, f, r, build);
            int64_t darker = 0, kept = 0;
            for (int y = 0; y < r.y1; ++y)
                for (int x = 0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c) {
                        const double va = Sample(*la, x, y, c, d), vb = Sample(*lb, x, y, c, d),
                                     vc = Sample(*lc, x, y, c, d), out = Sample(*got, x, y, c, d);
                        // The samples are raw: for integer depths any positive value clears 0.001,
                        // while for float it is a real floor. It also keeps the division below
                        // away from zero.
                        if (!(vb > 0.001 && vb > vc)) {
                            // Outside a bright spot the image passes exactly.
                            ASSERT_EQ(out, va) << KernelFormatName(f) << " at " << x << "," << y;
                            ++kept;
                            continue;
                        }
                        // With va = 200, vb = 180, vc = 90 and s = 0.8 the factor is 0.5 * 0.8 +
                        // 0.2 = 0.6, so 120 is expected.
                        const double want = va * (vc / vb * s + (1 - s));
                        // One step for the rounding of each build; float to
                        // single-precision rounding.
                        ASSERT_NEAR(out, want, d == Depth::F ? 1e-5 : 0.5 + 4e-6 * std::fabs(want)) << KernelFormatName(f);
                        darker += out < va;
                    }
            // Both counts make sure that the picture exercised the two branches; without them a
            // picture with no highlights would pass unnoticed.
            EXPECT_GT(darker, 1000) << "highlights are toned down";
            EXPECT_GT(kept, 1000);
            if (build == 0)
                generic = got;
            else
                EXPECT_LE(MaxDiff(*got, *generic, r, d), d == Depth::F ? 1e-6 : 1.0) << KernelFormatName(f);
        }
    }
}

#if __has_include("ip/blur/DomainTransformBlur.h")
#include "ip/blur/DomainTransformBlur.h"

TEST(Shine, PortraitThroughDomainTransformBlurs)
{
    // The node as the skin graph builds it: three equal edge-aware blurs;
    // the result follows the description from the first and third blur.
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty());
    cv::Mat a;
    cv::cvtColor(img, a, cv::COLOR_BGR2BGRA);
    const KernelFormat f = KernelFormat::Bgra8;
    LayerPtr la = FromMat(a, f);
    const Rect r = *la->Rect();
    // Every render gets a fresh graph: an edge-aware blur node expands for
    // one render.
    auto make = [&] {
        // At strength 1 the unblended share 1 - s vanishes, which is why the expected value below
        // is just va * vc / vb.
        return std::make_shared<ShineFilter<DomainTransformBlurFilter>>(Leaf(la), DomainTransformParams(8, 8, 0.4f, 3), 1.0f);
    };
    for (VQ::CpuFeatures build : {VQ::CpuFeatures(0), VQ::CpuFeatures(kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41)}) {
        // The blurs as this build renders them.
        LayerPtr b1 = RenderWith(make()->blur1, f, r, build);
        // Taking blur1 and blur3 from separate graphs works because equal parameters and the same
        // build give equal pixels.
        LayerPtr b3 = RenderWith(make()->blur3, f, r, build);
        LayerPtr got = RenderWith(make(), f, r, build);
        int64_t darker = 0;
        for (int y = 0; y < r.y1; ++y)
            for (int x = 0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    const double va = Sample(*la, x, y, c, Depth::U8), vb = Sample(*b1, x, y, c, Depth::U8),
                                 vc = Sample(*b3, x, y, c, Depth::U8), out = Sample(*got, x, y, c, Depth::U8);
                    if (!(vb > 0.001 && vb > vc)) {
                        ASSERT_EQ(out, va);
                        continue;
                    }
                    ASSERT_NEAR(out, va * vc / vb, 0.5 + 1e-3);
                    darker += out < va;
                }
        EXPECT_GT(darker, 1000);
    }
    // Unlike the renders above, this one reuses a single node, so the second call meets whatever
    // state the first one left in it.
    auto again = make();
    RenderWith(again, f, r, 0);
    EXPECT_NO_THROW(RenderWith(again, f, r, 0)) << "a shine node renders twice";
}
#endif
