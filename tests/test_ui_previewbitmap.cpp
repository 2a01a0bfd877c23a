// The preview's screen pixels: colours converted from the image's RGB profile
// to sRGB as Little CMS converts them, grey or unusable profiles shown
// unconverted, the checkerboard under transparent pixels, and the bitmap
// drawn at its place through a graphics context.
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>

#include <lcms2.h>

#include <vector>

#include "app/ui/PreviewBitmap.h"
#include "support/ui/WxTestSupport.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using VQ::IP::Rect;
using namespace VQ::Host::App;

namespace {

// A layer over rect whose pixels vary in every channel.
void FillRamp(Layer& l, const Rect& r, bool alpha)
{
    // Storage comes before the loops, which write through PixelAddress in the layer's own
    // coordinates: r.x0 and r.y0 are the first pixel, r.x1 and r.y1 one past the last.
    l.Allocate(r, 8);
    l.alpha = alpha;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            uint8_t* p = l.PixelAddress(x, y);
            // The cast wraps at 256, so x = 40, y = 0 gives a first byte of 280 - 256 = 24. The
            // third channel falls while the others rise, so a swap of red and blue shows in a
            // comparison.
            p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(x * 3 + y * 5), p[2] = uint8_t(200 - x - y * 2);
            p[3] = alpha ? uint8_t((x * 11 + y * 13) & 255) : 255;
        }
}

// The caller owns the returned profile. White point and primaries are xyY values, and the exponent
// 563/256 is about 2.199.
cmsHPROFILE AdobeLikeProfile()
{
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    // The three entries of curves are one and the same curve, so it is freed once. The profile
    // holds its own copy by now.
    cmsFreeToneCurve(gamma);
    return p;
}

// A profile whose colour space is grey, so it cannot describe RGB pixels. The caller owns it.
cmsHPROFILE GreyProfile()
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsFreeToneCurve(gamma);
    return p;
}

// An RGB profile without any of the tags a transform needs: Little CMS
// refuses to build one from it.
cmsHPROFILE HollowRgbProfile()
{
    // Only header fields are set: by its colour space this profile passes for RGB, and the trouble
    // shows only when a transform is built from it.
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigXYZData);
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    return p;
}

// What Little CMS itself makes of the region's RGB, as B, G, R.
std::vector<uint8_t> LittleCmsBgr(cmsHPROFILE from, const Layer& l, const Rect& region)
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // The fourth byte of each source pixel is skipped as an extra channel; the output has three
    // bytes a pixel, blue first.
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGBA_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    // A finished transform no longer needs its profiles, so sRGB can be closed before the first
    // row is converted.
    cmsCloseProfile(srgb);
    EXPECT_NE(t, nullptr);
    const int w = region.x1 - region.x0;
    std::vector<uint8_t> out(size_t(w) * size_t(region.y1 - region.y0) * 3);
    // Converted row by row, because the region is narrower than the layer and its rows do not
    // follow each other in the layer's memory. In the output they do: a region 26 pixels wide
    // takes 78 bytes a row.
    for (int y = region.y0; y < region.y1; ++y)
        cmsDoTransform(t, l.PixelAddress(region.x0, y), out.data() + size_t(y - region.y0) * size_t(w) * 3,
                       cmsUInt32Number(w));
    cmsDeleteTransform(t);
    return out;
}

// Gives the same layout as LittleCmsBgr, rows packed and blue first, so either result can be
// compared with the same buffer.
std::vector<uint8_t> UnconvertedBgr(const Layer& l, const Rect& region)
{
    std::vector<uint8_t> out;
    for (int y = region.y0; y < region.y1; ++y)
        for (int x = region.x0; x < region.x1; ++x) {
            const uint8_t* p = l.PixelAddress(x, y);
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
    return out;
}

TEST(PreviewPixels, ColoursFollowTheProfileKind)
{
    Host host;
    Layer layer(&host);
    // The region lies strictly inside the layer and starts at neither its corner nor zero, so an
    // offset counted from the wrong origin reads other pixels.
    const Rect r{3, 5, 40, 22}, region{7, 6, 33, 20};
    FillRamp(layer, r, false);
    struct Case {
        const char* name;
        cmsHPROFILE (*make)();
        bool converts;
    } cases[] = {
        {"sRGB", [] { return cmsCreate_sRGBProfile(); }, true},
        {"Adobe RGB", AdobeLikeProfile, true},
        {"grey", GreyProfile, false},
        {"RGB without tags", HollowRgbProfile, false},
        {"none", [] { return cmsHPROFILE(nullptr); }, false},
    };
    const int w = region.x1 - region.x0, h = region.y1 - region.y0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmsHPROFILE profile = c.make();
        std::vector<uint8_t> got(size_t(w) * size_t(h) * 3);
        // The row stride is exactly the row's bytes, without padding, so the whole buffer can be
        // compared with the packed vectors, byte for byte.
        PreviewPixels(1.0, profile, true, layer, region, false, got.data(), size_t(w) * 3);
        EXPECT_EQ(got, c.converts ? LittleCmsBgr(profile, layer, region) : UnconvertedBgr(layer, region));
        if (profile)
            cmsCloseProfile(profile);
    }
    // Little CMS indeed builds no transform from the hollow profile.
    cmsHPROFILE hollow = HollowRgbProfile(), srgb = cmsCreate_sRGBProfile();
    EXPECT_EQ(cmsCreateTransform(hollow, TYPE_RGBA_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0), nullptr);
    cmsCloseProfile(hollow);
    cmsCloseProfile(srgb);
    // The Adobe-like profile really changes colours, so the comparison means something.
    cmsHPROFILE adobe = AdobeLikeProfile();
    EXPECT_NE(LittleCmsBgr(adobe, layer, region), UnconvertedBgr(layer, region));
    cmsCloseProfile(adobe);
}

// Transparent pixels show the 64-pixel checker of greys 64 and 192, placed
// by the layer's bounds and the drawing scale; partly transparent ones mix.
TEST(PreviewPixels, TransparencyShowsTheChecker)
{
    Host host;
    Layer layer(&host);
    const Rect r{0, 0, 300, 200};
    layer.Allocate(r, 8);
    layer.alpha = true;
    // The bounds start 20 pixels left of the region. At scale 1 the first checker cell therefore
    // covers only columns 0 to 43 of the bitmap, and the next begins at 44.
    layer.bounds = {-20, 0, 300, 200};
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            uint8_t* p = layer.PixelAddress(x, y);
            p[0] = 250, p[1] = 10, p[2] = 100;
            p[3] = x < 150 ? 0 : 128;
        }
    // The points sit on both sides of cell edges. At scale 2 the offset shrinks to 10 but the cell
    // stays 64 bitmap pixels, so all three points are grey 64; a cell halved with the scale would
    // give 192 at 22,31.
    struct Case {
        double scale;
        int x, y;
    } cases[] = {{1.0, 0, 0}, {1.0, 43, 10}, {1.0, 44, 10}, {1.0, 44, 64}, {2.0, 21, 10}, {2.0, 22, 31}, {2.0, 22, 32},
                 {1.0, 200, 100}};
    const Rect region{0, 0, 300, 200};
    std::vector<uint8_t> got(300 * 200 * 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.scale << " at " << c.x << "," << c.y);
        PreviewPixels(c.scale, nullptr, true, layer, region, true, got.data(), 300 * 4);
        // By hand: the checker cell counts from the layer's bounds, 20 pixels
        // left of the region, in bitmap pixels divided by the scale.
        const int cx = int(20 / c.scale + c.x), cy = c.y;
        const unsigned grey = ((cx / 64) ^ (cy / 64)) & 1 ? 192 : 64;
        // At 200,100 the cell is 220 / 64 = 3 across and 1 down, so grey is 64. With alpha 128
        // blue is (64 * 127 + 100 * 128) / 255 = 82. Green comes to 36.9 and is expected as 36:
        // the division truncates, and a rounding mix would fail.
        const unsigned a = c.x < 150 ? 0 : 128;
        const uint8_t* p = &got[(size_t(c.y) * 300 + size_t(c.x)) * 4];
        EXPECT_EQ(p[0], (grey * (255 - a) + 100 * a) / 255);
        EXPECT_EQ(p[1], (grey * (255 - a) + 10 * a) / 255);
        EXPECT_EQ(p[2], (grey * (255 - a) + 250 * a) / 255);
        EXPECT_EQ(p[3], 255);
    }
    EXPECT_EQ(CheckerGrey(1.0, region, {0, 0, 300, 200}, 63, 0), 64);
    EXPECT_EQ(CheckerGrey(1.0, region, {0, 0, 300, 200}, 64, 0), 192);
    EXPECT_EQ(CheckerGrey(1.0, region, {0, 0, 300, 200}, 64, 64), 64);
}

// Draws on a white 120 x 80 bitmap and returns its pixels. view goes in as the caller set it and
// comes back as DrawPreviewBitmap left it.
wxImage DrawToImage(Host& host, const Layer& layer, const Rect& region, const Rect& dest, Rect& view)
{
    wxBitmap target(120, 80, 24);
    {
        wxMemoryDC dc(target);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        wxGraphicsContext* gc = wxGraphicsContext::Create(dc);
        DrawPreviewBitmap(1.0, host, view, region, dest, layer, nullptr, gc);
        // The context draws into dc, so it goes first; the end of the block then releases the
        // bitmap from dc before it is read.
        delete gc;
    }
    return target.ConvertToImage();
}

TEST(DrawPreviewBitmap, DrawsTheRegionAtTheDestination)
{
    Host host;
    Layer layer(&host);
    FillRamp(layer, {0, 0, 50, 40}, false);
    // Both rectangles are 30 x 20, so pixels map one to one without scaling: bitmap pixel 33,24
    // must show layer pixel 13,9.
    const Rect region{10, 5, 40, 25}, dest{30, 20, 60, 40};
    Rect view{0, 0, 120, 80};
    const wxImage shot = DrawToImage(host, layer, region, dest, view);
    EXPECT_EQ(view, dest);
    for (int y = 0; y < 80; y += 3)
        for (int x = 0; x < 120; x += 3) {
            const bool inside = x >= dest.x0 && x < dest.x1 && y >= dest.y0 && y < dest.y1;
            // The address is taken only inside the destination; elsewhere the layer may have no
            // such pixel, and white is expected instead.
            const uint8_t* p = inside ? layer.PixelAddress(region.x0 + x - dest.x0, region.y0 + y - dest.y0) : nullptr;
            const wxColour want = inside ? wxColour(p[0], p[1], p[2]) : *wxWHITE;
            ASSERT_EQ(wxColour(shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)), want) << x << "," << y;
        }

    // A layer with alpha draws opaque, over the checker.
    layer.alpha = true;
    // Only alpha changes. The ramp's colours stay underneath, and differ from 64 at the points
    // read below, so drawing them would be noticed.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x)
            layer.PixelAddress(x, y)[3] = 0;
    const wxImage checker = DrawToImage(host, layer, region, dest, view);
    EXPECT_EQ(checker.GetRed(dest.x0, dest.y0), 64);
    EXPECT_EQ(checker.GetGreen(dest.x0 + 5, dest.y0 + 5), 64);
}

// The region has height but no width, while the destination is 2 x 2 pixels. Its first pixel must
// stay white, yet view must still become the destination.
TEST(DrawPreviewBitmap, EmptyRegionDrawsNothingButReportsTheDestination)
{
    Host host;
    Layer layer(&host);
    FillRamp(layer, {0, 0, 10, 10}, false);
    Rect view{0, 0, 120, 80};
    const wxImage shot = DrawToImage(host, layer, {5, 5, 5, 9}, {1, 2, 3, 4}, view);
    EXPECT_EQ(view, (Rect{1, 2, 3, 4}));
    EXPECT_EQ(shot.GetRed(1, 2), 255);
}

// The host's own profile converts what is drawn; a grey profile never does.
TEST(DrawPreviewBitmap, UsesTheHostsProfile)
{
    Host host;
    Layer layer(&host);
    FillRamp(layer, {0, 0, 40, 30}, false);
    const Rect region{0, 0, 40, 30}, dest{0, 0, 40, 30};
    Rect view;
    cmsHPROFILE reference = AdobeLikeProfile();
    const std::vector<uint8_t> expected = LittleCmsBgr(reference, layer, region);
    cmsCloseProfile(reference);
    // The host gets a profile of its own, made afresh, since the reference is already closed.
    host.SetColorProfile(AdobeLikeProfile());
    const wxImage converted = DrawToImage(host, layer, region, dest, view);
    for (int y = 0; y < 30; y += 7)
        for (int x = 0; x < 40; x += 5) {
            const uint8_t* e = &expected[(size_t(y) * 40 + size_t(x)) * 3];
            EXPECT_EQ(converted.GetBlue(x, y), e[0]);
            EXPECT_EQ(converted.GetGreen(x, y), e[1]);
            EXPECT_EQ(converted.GetRed(x, y), e[2]);
        }
    host.SetColorProfile(GreyProfile());
    const wxImage grey = DrawToImage(host, layer, region, dest, view);
    // Raw layer values, 72 red and 173 blue at 9,9, show that the conversion of the first drawing
    // does not linger once the profile is replaced.
    EXPECT_EQ(grey.GetRed(9, 9), layer.PixelAddress(9, 9)[0]);
    EXPECT_EQ(grey.GetBlue(9, 9), layer.PixelAddress(9, 9)[2]);
}

} // namespace
