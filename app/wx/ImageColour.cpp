// Colour management of the reader: embedded profiles opened with Little CMS,
// CMYK and profiled float pixels transformed to sRGB row by row, and the
// alpha such files carry copied beside the transformed colours.
#include "app/wx/ImageFileParts.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

// Opens colour profiles, names pixel layouts for Little CMS and fills four-channel layers from
// FreeImage bitmaps. The formats from InputFormat and OutputFormat have to match the bitmap and
// the depth later given to Transform, which checks neither. Transform allocates the layer, so
// CopyAlpha, which writes into existing storage, has to follow it. Profiles that cannot be opened
// or saved come back as a null handle, false or an empty vector.
bool HasProfileData(const FIICCPROFILE* icc) { return icc && icc->size > 0 && icc->data; }

cmsHPROFILE OpenProfile(const FIICCPROFILE* icc)
{
    if (!HasProfileData(icc))
        return nullptr;
    return cmsOpenProfileFromMem(icc->data, static_cast<cmsUInt32Number>(icc->size));
}

cmsHPROFILE OpenSrgb() { return cmsCreate_sRGBProfile(); }

// Bytes that do not parse as a profile give a null handle and so answer false, like a profile of
// another colour space.
bool IsRgbProfile(const void* data, long size)
{
    if (!data || size <= 0)
        return false;
    ProfileGuard p(cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(size)));
    return p.p && cmsGetColorSpace(p.p) == cmsSigRgbData;
}

// FreeImage keeps 8-bit colour pixels in BGR order on little-endian machines but 16-bit and float
// ones in RGB order, hence the differing names. Three channels win over cmyk, which only decides
// what four channels mean.
cmsUInt32Number InputFormat(const Decoded& d, bool cmyk)
{
    if (d.bits == 8)
        return d.channels == 3 ? TYPE_BGR_8 : cmyk ? TYPE_CMYK_8 : TYPE_BGRA_8;
    if (d.bits == 16)
        return d.channels == 3 ? TYPE_RGB_16 : cmyk ? TYPE_CMYK_16 : TYPE_RGBA_16;
    return d.channels == 3 ? TYPE_RGB_FLT : cmyk ? TYPE_CMYK_FLT : TYPE_RGBA_FLT;
}

cmsUInt32Number OutputFormat(int bits)
{
    return bits == 8 ? TYPE_RGBA_8 : bits == 16 ? TYPE_RGBA_16 : TYPE_RGBA_FLT;
}


namespace {

// Alpha of a source sample, at the layer's depth.
void StoreAlpha(uint8_t* dst, int layerBits, const uint8_t* src, int srcBits)
{
    double a;
    if (srcBits == 8)
        a = src[0] / 255.0;
    else if (srcBits == 16) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        // The first save, with a null buffer, only asks for the size; the second writes the bytes.
        if (layerBits == 8) {
            // Keeps the high byte: 0x80FF becomes 0x80.
            dst[0] = static_cast<uint8_t>(v >> 8);
            return;
        }
        a = v / 65535.0;
    } else {
        float f;
        std::memcpy(&f, src, 4);
        // A NaN would pass through the clamp below, and converting it to an integer is undefined.
        a = std::isnan(f) ? 0.0 : f;
    }
    // Equal depths copy the bytes as they are, with no rounding or clamping.
    if (layerBits == srcBits) {
        std::memcpy(dst, src, static_cast<size_t>(srcBits / 8));
        return;
    }
    if (layerBits == 32) {
        const float f = static_cast<float>(a);
        std::memcpy(dst, &f, 4);
        return;
    }
    // Float alpha may lie outside 0 to 1, which the integer depths cannot hold. Eight bits then
    // truncate while sixteen round: 0.5 becomes 127 or 32768.
    a = std::clamp(a, 0.0, 1.0);
    if (layerBits == 8) {
        dst[0] = static_cast<uint8_t>(a * 255.0);
    } else {
        const uint16_t v = static_cast<uint16_t>(std::lround(a * 65535.0));
        std::memcpy(dst, &v, 2);
    }
}

void FillOpaque(Layer& layer)
{
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    const int step = layer.bits / 8;
    for (int y = 0; y < h; ++y) {
        // Alpha is the fourth channel: at 16 bits step is 2, so it starts at byte 6 of each 8-byte
        // pixel.
        uint8_t* p = layer.data + static_cast<int64_t>(y) * layer.rowStride + 3 * step;
        for (int x = 0; x < w; ++x, p += 4 * step) {
            if (layer.bits == 8)
                *p = 255;
            else if (layer.bits == 16) {
                const uint16_t v = 65535;
                std::memcpy(p, &v, 2);
            } else {
                const float v = 1.0f;
                std::memcpy(p, &v, 4);
            }
        }
    }
}

// Copies the alpha of a bitmap of the layer's size into the layer; a bitmap

} // namespace

// without alpha, or of another size, leaves the layer opaque.
void CopyAlpha(FIBITMAP* bm, Layer& layer)
{
    // Done first, so that each early return below leaves a fully opaque layer.
    FillOpaque(layer);
    if (!bm || !FreeImage_HasPixels(bm))
        return;
    const unsigned w = FreeImage_GetWidth(bm), h = FreeImage_GetHeight(bm);
    if (static_cast<int>(w) != layer.rect.x1 - layer.rect.x0 || static_cast<int>(h) != layer.rect.y1 - layer.rect.y0)
        return;
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bm);
    int srcBits = 0;
    size_t srcPixel = 0, alphaOffset = 0;
    if (type == FIT_BITMAP && FreeImage_GetBPP(bm) == 32)
        srcBits = 8, srcPixel = 4, alphaOffset = FI_RGBA_ALPHA;
    else if (type == FIT_RGBA16)
        srcBits = 16, srcPixel = 8, alphaOffset = 6;
    else if (type == FIT_RGBAF)
        srcBits = 32, srcPixel = 16, alphaOffset = 12;
    else
        return;
    const int step = layer.bits / 8;
    for (unsigned i = 0; i < h; ++i) {
        // FreeImage counts scan lines from the bottom, so LayerRow picks the matching layer row,
        // as in Transform.
        const uint8_t* src = FreeImage_GetScanLine(bm, static_cast<int>(i)) + alphaOffset;
        uint8_t* dst = LayerRow(layer, i, h) + 3 * step;
        for (unsigned x = 0; x < w; ++x, src += srcPixel, dst += 4 * step)
            StoreAlpha(dst, layer.bits, src, srcBits);
    }
}

// Runs the transform row by row into a freshly allocated layer.
void Transform(FIBITMAP* bm, cmsHTRANSFORM t, int outBits, Layer& layer)
{
    const unsigned w = FreeImage_GetWidth(bm), h = FreeImage_GetHeight(bm);
    layer.Allocate({0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)}, outBits);
    // One call per row, because FreeImage pads scan lines to four bytes: three 24-bit pixels take
    // 9 bytes of a 12-byte line.
    for (unsigned i = 0; i < h; ++i)
        cmsDoTransform(t, FreeImage_GetScanLine(bm, static_cast<int>(i)), LayerRow(layer, i, h), w);
}

} // namespace VQ::Host::App::ImageFiles

namespace VQ::Host::App {

using namespace ImageFiles;

std::vector<uint8_t> BuiltInSrgbProfile()
{
    ProfileGuard p(OpenSrgb());
    cmsUInt32Number n = 0;
    if (!p.p || !cmsSaveProfileToMem(p.p, nullptr, &n) || n == 0)
        return {};
    std::vector<uint8_t> bytes(n);
    if (!cmsSaveProfileToMem(p.p, bytes.data(), &n))
        return {};
    bytes.resize(n);
    return bytes;
}

} // namespace VQ::Host::App
