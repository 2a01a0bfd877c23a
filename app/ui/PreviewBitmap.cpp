/*
 * Turns part of a preview layer into a bitmap and draws it. DrawPreviewBitmap allocates a buffer
 * for the region, PreviewPixels fills it row by row, and the result is copied into a wxBitmap. In
 * each row the samples become 8-bit RGBA, are converted to sRGB or just reordered to B, G, R, and
 * are mixed with the checkerboard when the layer has alpha.
 */
#include "app/ui/PreviewBitmap.h"

#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/rawbmp.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace VQ::Host::App {

namespace {

// A transform from the image's profile to sRGB, or null when the profile is
// not RGB or Little CMS cannot build one: the caller then copies unconverted.
struct Transform {
    cmsHTRANSFORM handle = nullptr;
    Transform(void* profile, bool perceptual, bool withAlpha)
    {
        auto* p = static_cast<cmsHPROFILE>(profile);
        // TYPE_RGBA_8 describes three colour channels, so only an RGB profile fits it. The profile
        // stays the caller's and is not closed here.
        if (!p || cmsGetColorSpace(p) != cmsSigRgbData)
            return;
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (!srgb)
            return;
        // With flags 0 Little CMS does not copy the alpha channel; PreviewPixels reads alpha from
        // the source row and sets the fourth byte itself.
        handle = cmsCreateTransform(p, TYPE_RGBA_8, srgb, withAlpha ? TYPE_BGRA_8 : TYPE_BGR_8,
                                    perceptual ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC, 0);
        cmsCloseProfile(srgb);
    }
    ~Transform()
    {
        if (handle)
            cmsDeleteTransform(handle);
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
};

// One row of the layer as 8-bit RGBA: the row itself for 8-bit layers,
// else converted into scratch (16 bits keep the high byte, floats clamp).
const uint8_t* RowRgba8(const Layer& layer, int32_t x0, int32_t y, int32_t width, std::vector<uint8_t>& scratch)
{
    const uint8_t* src = layer.PixelAddress(x0, y);
    if (layer.bits == 8 && layer.channels == 4)
        return src;
    scratch.resize(size_t(width) * 4);
    for (int32_t x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c) {
            // Stays 255 for a channel the layer lacks, so a three-channel layer reads as opaque.
            uint8_t v = 255;
            if (c < layer.channels) {
                if (layer.bits == 8)
                    v = src[size_t(x) * size_t(layer.channels) + size_t(c)];
                else if (layer.bits == 16)
                    v = uint8_t(reinterpret_cast<const uint16_t*>(src)[size_t(x) * size_t(layer.channels) + size_t(c)] >> 8);
                else if (layer.bits == 32) {
                    const float f = reinterpret_cast<const float*>(src)[size_t(x) * size_t(layer.channels) + size_t(c)];
                    // The fraction is cut off: 0.5 gives 127, while 1.7 is clamped to 1 and gives
                    // 255.
                    v = uint8_t(std::clamp(f, 0.0f, 1.0f) * 255.0f);
                }
            }
            scratch[size_t(x) * 4 + size_t(c)] = v;
        }
    return scratch.data();
}

} // namespace

uint8_t CheckerGrey(double scale, const VQ::IP::Rect& region, const VQ::IP::Rect& layerBounds, int j, int i)
{
    // Squares are counted from the layer's bounds, not the region's corner, so the pattern moves
    // with the image. With a region 32 right of the bounds, scale 0.5 and j = 10, cx is 64 + 10 =
    // 74, which is square 1; with cy in square 0, 1 ^ 0 gives the light grey.
    const auto cx = static_cast<int64_t>((double(region.x0) - layerBounds.x0) / scale + j);
    const auto cy = static_cast<int64_t>((double(region.y0) - layerBounds.y0) / scale + i);
    return ((cx / kCheckerSize) ^ (cy / kCheckerSize)) & 1 ? kCheckerLight : kCheckerDark;
}

void PreviewPixels(double scale, void* profile, bool perceptual, const Layer& layer, const VQ::IP::Rect& region,
                   bool withAlpha, uint8_t* out, size_t outStride)
{
    // Only the part of the region the layer holds has pixels to show.
    VQ::IP::Rect r = region;
    r.x0 = std::max(r.x0, layer.rect.x0), r.y0 = std::max(r.y0, layer.rect.y0);
    r.x1 = std::min(r.x1, layer.rect.x1), r.y1 = std::min(r.y1, layer.rect.y1);
    // Written as !(scale > 0) the test also stops NaN; CheckerGrey divides by scale. out is left
    // untouched.
    if (!layer.data || r.x1 <= r.x0 || r.y1 <= r.y0 || !(scale > 0))
        return;
    const int32_t width = r.x1 - r.x0;
    const size_t px = withAlpha ? 4 : 3;
    Transform transform(profile, perceptual, withAlpha);
    std::vector<uint8_t> scratch;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const int i = y - region.y0;
        // Offsets count from the unclipped region, so pixels keep their place: with the region
        // starting at x = 0 and the layer at 10, the row's first 10 pixels are skipped.
        uint8_t* row = out + size_t(i) * outStride + size_t(r.x0 - region.x0) * px;
        const uint8_t* src = RowRgba8(layer, r.x0, y, width, scratch);
        if (transform.handle) {
            cmsDoTransform(transform.handle, src, row, cmsUInt32Number(width));
        } else {
            for (int32_t x = 0; x < width; ++x) {
                row[size_t(x) * px + 0] = src[size_t(x) * 4 + 2];
                row[size_t(x) * px + 1] = src[size_t(x) * 4 + 1];
                row[size_t(x) * px + 2] = src[size_t(x) * 4 + 0];
            }
        }
        if (!withAlpha)
            continue;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* d = row + size_t(x) * 4;
            const unsigned a = src[size_t(x) * 4 + 3];
            const unsigned grey = CheckerGrey(scale, region, layer.bounds, x + (r.x0 - region.x0), i);
            // Grey 192, colour 100 and alpha 128 give (192 * 127 + 100 * 128) / 255 = 145.
            for (int c = 0; c < 3; ++c)
                d[c] = uint8_t((grey * (255 - a) + d[c] * a) / 255);
            d[3] = 255;
        }
    }
}

void DrawPreviewBitmap(double scale, Host& host, VQ::IP::Rect& view, const VQ::IP::Rect& region,
                       const VQ::IP::Rect& dest, const Layer& layer, const Layer*, wxGraphicsContext* gc)
{
    // Set before the early returns, so the caller gets dest even when nothing is drawn.
    view = dest;
    const int w = region.x1 - region.x0, h = region.y1 - region.y0;
    if (w <= 0 || h <= 0)
        return;
    const bool withAlpha = layer.alpha;
    const size_t px = withAlpha ? 4 : 3;
    // Zero filled, so parts of the region outside the layer come out black.
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * px, 0);
    // The host's IsValid answer chooses the rendering intent: true is perceptual, false relative
    // colorimetric.
    PreviewPixels(scale, host.ColorProfile(), host.IsValid(), layer, region, withAlpha, pixels.data(), size_t(w) * px);

    wxBitmap bitmap(w, h, withAlpha ? 32 : 24);
    if (!bitmap.IsOk())
        return;
    // The pixel formats declare an alpha accessor even without an alpha
    // channel, so the caller says which one it has.
    auto fill = [&](auto& data, auto hasAlpha) {
        auto it = data.GetPixels();
        for (int i = 0; i < h; ++i) {
            auto p = it;
            const uint8_t* s = pixels.data() + size_t(i) * size_t(w) * px;
            for (int j = 0; j < w; ++j, ++p, s += px) {
                p.Blue() = s[0];
                p.Green() = s[1];
                p.Red() = s[2];
                if constexpr (decltype(hasAlpha)::value)
                    p.Alpha() = 255;
            }
            // The iterator marks the start of a row while p walks along it; OffsetY steps by the
            // bitmap's own row length, which may include padding.
            it.OffsetY(data, 1);
        }
    };
    if (withAlpha) {
        // The enclosing block ends the raw pixel access before DrawBitmap uses the bitmap.
        wxAlphaPixelData data(bitmap);
        if (data)
            fill(data, std::true_type{});
    } else {
        wxNativePixelData data(bitmap);
        if (data)
            fill(data, std::false_type{});
    }
    if (gc)
        gc->DrawBitmap(bitmap, dest.x0, dest.y0, w, h);
}

} // namespace VQ::Host::App
