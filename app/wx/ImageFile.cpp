// Image files: FreeImage decodes and encodes, Little CMS converts CMYK and
// profiled float images to sRGB. Every bitmap, profile and transform is held
// by a guard, so an exception (out of memory while the layer is allocated)
// releases them all.
#include "app/wx/ImageFile.h"
#include "app/wx/PixelRows.h"
#include "skin/HostRect.h"

// The toolkit's headers come first: FreeImage.h defines names that
// wx/defs.h takes for a Windows build.
#include <wx/image.h>
#include <wx/log.h>

#include "app/wx/ImageJpegEncoding.h"
#include "app/wx/ImageMetadata.h"
#include "app/wx/ImageOrientation.h"
#include "app/wx/ImageSaveBack.h"

#include <FreeImage.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace VQ::Host::App {

namespace {

struct BitmapGuard {
    FIBITMAP* p = nullptr;
    explicit BitmapGuard(FIBITMAP* b = nullptr) : p(b) {}
    ~BitmapGuard() { Reset(nullptr); }
    BitmapGuard(const BitmapGuard&) = delete;
    BitmapGuard& operator=(const BitmapGuard&) = delete;
    void Reset(FIBITMAP* b)
    {
        if (p && p != b)
            FreeImage_Unload(p);
        p = b;
    }
    // Replaces the bitmap by a converted one; a failed conversion keeps it
    // and answers false.
    bool Replace(FIBITMAP* converted)
    {
        if (!converted)
            return false;
        Reset(converted);
        return true;
    }
};

struct ProfileGuard {
    cmsHPROFILE p = nullptr;
    explicit ProfileGuard(cmsHPROFILE h = nullptr) : p(h) {}
    ~ProfileGuard()
    {
        if (p)
            cmsCloseProfile(p);
    }
    ProfileGuard(const ProfileGuard&) = delete;
    ProfileGuard& operator=(const ProfileGuard&) = delete;
    cmsHPROFILE Release()
    {
        cmsHPROFILE h = p;
        p = nullptr;
        return h;
    }
};

struct TransformGuard {
    cmsHTRANSFORM p = nullptr;
    ~TransformGuard()
    {
        if (p)
            cmsDeleteTransform(p);
    }
};

// FreeImage reports decoder failures through one process-wide callback;
// each thread keeps the last text it produced.
thread_local std::string t_lastDecoderMessage;

void DecoderMessage(FREE_IMAGE_FORMAT, const char* message)
{
    t_lastDecoderMessage = message ? message : "";
}

void InstallDecoderMessages()
{
    static std::once_flag once;
    std::call_once(once, [] { FreeImage_SetOutputMessage(DecoderMessage); });
}

// The formats the open dialog offers. FreeImage's other decoders (icons, X
// bitmaps and the like) have written past their buffers or hung on damaged
// files, and asking FreeImage to guess runs every one of its detectors over
// the file; so only these are tried, Targa last because its detector can only
// judge a header that has no signature.
constexpr FREE_IMAGE_FORMAT kOfferedFormats[] = {
    FIF_JPEG, FIF_PNG, FIF_TIFF, FIF_BMP, FIF_GIF, FIF_PSD, FIF_PCX, FIF_IFF,
    FIF_PBM, FIF_PBMRAW, FIF_PGM, FIF_PGMRAW, FIF_PPM, FIF_PPMRAW, FIF_TARGA,
};

bool IsOfferedFormat(FREE_IMAGE_FORMAT fif)
{
    return std::find(std::begin(kOfferedFormats), std::end(kOfferedFormats), fif) != std::end(kOfferedFormats);
}

// FreeImage's detectors take every portable-anymap file for a bitmap of
// ones and zeros, and writing a colour image back as one stores nothing of
// it: the variant is the digit after the "P".
FREE_IMAGE_FORMAT PortableAnymapVariant(const std::string& path)
{
    char magic[2] = {0, 0};
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        if (std::fread(magic, 1, 2, f) != 2)
            magic[0] = 0;
        std::fclose(f);
    }
    if (magic[0] != 'P')
        return FIF_UNKNOWN;
    switch (magic[1]) {
    case '1': return FIF_PBM;
    case '2': return FIF_PGM;
    case '3': return FIF_PPM;
    case '4': return FIF_PBMRAW;
    case '5': return FIF_PGMRAW;
    case '6': return FIF_PPMRAW;
    default: return FIF_UNKNOWN;
    }
}

FREE_IMAGE_FORMAT DetectFormat(const std::string& path)
{
    for (FREE_IMAGE_FORMAT fif : kOfferedFormats)
        if (FreeImage_Validate(fif, path.c_str())) {
            if (fif == FIF_PBM || fif == FIF_PBMRAW || fif == FIF_PGM || fif == FIF_PGMRAW || fif == FIF_PPM ||
                fif == FIF_PPMRAW) {
                const FREE_IMAGE_FORMAT variant = PortableAnymapVariant(path);
                return variant != FIF_UNKNOWN ? variant : fif;
            }
            return fif;
        }
    const FREE_IMAGE_FORMAT byName = FreeImage_GetFIFFromFilename(path.c_str());
    return IsOfferedFormat(byName) ? byName : FIF_UNKNOWN;
}

int CmykFlags(FREE_IMAGE_FORMAT fif)
{
    if (fif == FIF_JPEG)
        return JPEG_CMYK;
    if (fif == FIF_TIFF)
        return TIFF_CMYK;
    if (fif == FIF_PSD)
        return PSD_CMYK;
    return 0;
}

bool HasProfileData(const FIICCPROFILE* icc) { return icc && icc->size > 0 && icc->data; }

cmsHPROFILE OpenProfile(const FIICCPROFILE* icc)
{
    if (!HasProfileData(icc))
        return nullptr;
    return cmsOpenProfileFromMem(icc->data, static_cast<cmsUInt32Number>(icc->size));
}

cmsHPROFILE OpenSrgb() { return cmsCreate_sRGBProfile(); }

// A Targa file has no signature, and the decoder trusts its header: a
// damaged one has made it write outside its buffers. Only headers that
// describe an image the file can hold go on to the decoder.
bool PlausibleTarga(const std::string& path, uint64_t fileSize)
{
    uint8_t h[18];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n != sizeof h)
        return false;
    const unsigned idLength = h[0], mapType = h[1], imageType = h[2];
    const unsigned mapLength = h[5] | h[6] << 8, mapDepth = h[7];
    const unsigned width = h[12] | h[13] << 8, height = h[14] | h[15] << 8, depth = h[16];
    if (mapType > 1 || width == 0 || height == 0)
        return false;
    if (imageType != 1 && imageType != 2 && imageType != 3 && imageType != 9 && imageType != 10 && imageType != 11)
        return false;
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32)
        return false;
    const bool mapped = imageType == 1 || imageType == 9;
    if (mapped && (mapType != 1 || depth != 8 || mapLength == 0))
        return false;
    if (mapType == 1 && mapDepth != 15 && mapDepth != 16 && mapDepth != 24 && mapDepth != 32)
        return false;
    const uint64_t mapBytes = mapType == 1 ? uint64_t(mapLength) * ((mapDepth + 7) / 8) : 0;
    const uint64_t pixelBytes = uint64_t(width) * height * ((depth + 7) / 8);
    const uint64_t headerBytes = sizeof h + idLength + mapBytes;
    if (fileSize <= headerBytes)
        return false;
    // A run-length packet covers at most 128 pixels and takes a count byte
    // and at least one pixel.
    const uint64_t packets = (uint64_t(width) * height + 127) / 128;
    const uint64_t least = imageType >= 9 ? packets * (1 + (depth + 7) / 8) : pixelBytes;
    return fileSize - headerBytes >= least;
}

// Layout of the rows a decoded bitmap holds.
struct Decoded {
    int bits = 8;
    int channels = 4;
};

// Brings the bitmap to one of the row layouts the copy understands.
bool Classify(BitmapGuard& bm, bool pixels, Decoded& d, std::string* error)
{
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bm.p);
    const unsigned bpp = FreeImage_GetBPP(bm.p);
    d = {};
    switch (type) {
    case FIT_BITMAP:
        if (bpp == 24) {
            d.channels = 3;
        } else if (bpp == 32) {
            d.channels = 4;
        } else if (bpp < 24) {
            if (pixels && !bm.Replace(FreeImage_ConvertTo32Bits(bm.p)))
                break;
        } else {
            break;
        }
        return true;
    case FIT_UINT16:
    case FIT_INT16:
        d.bits = 16;
        if (pixels && !bm.Replace(FreeImage_ConvertToRGBA16(bm.p)))
            break;
        return true;
    case FIT_FLOAT:
        d.bits = 32;
        if (pixels && !bm.Replace(FreeImage_ConvertToRGBAF(bm.p)))
            break;
        return true;
    case FIT_RGB16:
        d.bits = 16, d.channels = 3;
        return true;
    case FIT_RGBA16:
        d.bits = 16;
        return true;
    case FIT_RGBF:
        d.bits = 32, d.channels = 3;
        return true;
    case FIT_RGBAF:
        d.bits = 32;
        return true;
    default:
        break;
    }
    if (error)
        *error = "unsupported pixel type";
    return false;
}

// Runs body(first, end) over bands of rows on the host's threads; without a
// host, or for small images, on the calling thread. The bodies only move
// bytes, so they cannot fail.
template <class Body>
void ParallelRows(Host* host, unsigned rows, size_t rowBytes, const Body& body)
{
    const uint64_t bands = host ? VQ::Host::System::ThreadCountOrProcessors(host->threadCount) : 1;
    if (bands < 2 || static_cast<uint64_t>(rows) * rowBytes < (size_t(1) << 20)) {
        body(0u, rows);
        return;
    }
    struct Job {
        const Body* body;
        unsigned rows;
    } job{&body, rows};
    auto band = [](uint64_t i, uint64_t n, uint64_t, void* user) -> int {
        const Job& j = *static_cast<const Job*>(user);
        (*j.body)(static_cast<unsigned>(j.rows * i / n), static_cast<unsigned>(j.rows * (i + 1) / n));
        return 0;
    };
    VQ::Host::System::Thread::thread(host->threadCount, band, &job, std::min<uint64_t>(bands, 8));
}

// FreeImage's 8-bit pixels are B, G, R (, A) in memory on this platform, as
// the row conversions take them.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_GREEN == 1 && FI_RGBA_BLUE == 0 && FI_RGBA_ALPHA == 3);

// Rows of the bitmap run bottom-up: bitmap row i is layer row h - 1 - i.
uint8_t* LayerRow(Layer& layer, unsigned i, unsigned h)
{
    return layer.data + static_cast<int64_t>(h - 1 - i) * layer.rowStride;
}

void CopyDirect(FIBITMAP* bm, const Decoded& d, Layer& layer)
{
    const Rows::Kernels& rows = Rows::KernelsFor(VQ::GetCpuFeatures());
    const unsigned w = FreeImage_GetWidth(bm), h = FreeImage_GetHeight(bm);
    ParallelRows(layer.host(), h, size_t(layer.rowStride), [&](unsigned first, unsigned end) {
        for (unsigned i = first; i < end; ++i) {
            const uint8_t* src = FreeImage_GetScanLine(bm, static_cast<int>(i));
            uint8_t* dst = LayerRow(layer, i, h);
            if (d.bits == 8 && d.channels == 3) {
                rows.bgrToRgba(src, dst, w);
            } else if (d.bits == 8) {
                rows.swapRedBlue(src, dst, w);
            } else if (d.channels == 4) {
                std::memcpy(dst, src, static_cast<size_t>(w) * static_cast<size_t>(d.bits / 2));
            } else if (d.bits == 16) {
                for (unsigned x = 0; x < w; ++x) {
                    uint16_t px[4] = {0, 0, 0, 65535};
                    std::memcpy(px, src + x * 6, 6);
                    std::memcpy(dst + x * 8, px, 8);
                }
            } else {
                for (unsigned x = 0; x < w; ++x) {
                    float px[4] = {0, 0, 0, 1.0f};
                    std::memcpy(px, src + x * 12, 12);
                    std::memcpy(dst + x * 16, px, 16);
                }
            }
        }
    });
}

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

// Alpha of a source sample, at the layer's depth.
void StoreAlpha(uint8_t* dst, int layerBits, const uint8_t* src, int srcBits)
{
    double a;
    if (srcBits == 8)
        a = src[0] / 255.0;
    else if (srcBits == 16) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        if (layerBits == 8) {
            dst[0] = static_cast<uint8_t>(v >> 8);
            return;
        }
        a = v / 65535.0;
    } else {
        float f;
        std::memcpy(&f, src, 4);
        a = std::isnan(f) ? 0.0 : f;
    }
    if (layerBits == srcBits) {
        std::memcpy(dst, src, static_cast<size_t>(srcBits / 8));
        return;
    }
    if (layerBits == 32) {
        const float f = static_cast<float>(a);
        std::memcpy(dst, &f, 4);
        return;
    }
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
// without alpha, or of another size, leaves the layer opaque.
void CopyAlpha(FIBITMAP* bm, Layer& layer)
{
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
    for (unsigned i = 0; i < h; ++i)
        cmsDoTransform(t, FreeImage_GetScanLine(bm, static_cast<int>(i)), LayerRow(layer, i, h), w);
}

std::string DecoderFailure(const char* fallback)
{
    if (!t_lastDecoderMessage.empty())
        return t_lastDecoderMessage;
    return fallback;
}

} // namespace

bool ReuseMemoryFor(Layer& layer, const VQ::IP::Rect& r, int bits)
{
    const int64_t w = std::max<int64_t>(0, static_cast<int64_t>(r.x1) - r.x0);
    const int64_t h = std::max<int64_t>(0, static_cast<int64_t>(r.y1) - r.y0);
    int64_t stride = w * (bits / 8) * 4;
    if (layer.alignRows)
        stride = (stride + 63) & ~int64_t(63);
    if (stride > INT32_MAX || !layer.buffer.Data() ||
        static_cast<uint64_t>(stride) * static_cast<uint64_t>(h) > layer.buffer.Size())
        return false;
    layer.data = layer.buffer.Data();
    layer.rect = layer.bounds = r;
    layer.rowStride = static_cast<int32_t>(stride);
    layer.bits = bits;
    layer.channels = 4;
    layer.alpha = false;
    return true;
}

ImageReadSettings ReadSettingsOf(const Host* host)
{
    ImageReadSettings s;
    if (!host)
        return s;
    s.preview8Bit = host->preview8Bit.load();
    s.highBitDepth = host->SupportsHighBitDepth();
    s.hostAlpha = host->HasAlpha();
    s.perceptual = host->IsValid();
    return s;
}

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

namespace {
bool ReadStoredImagePath(Layer& layer, const std::string& path, bool loadPixels, const ImageReadSettings& settings,
                         void** profileOut, std::string* error);
} // namespace

// The image as it is meant to be seen: turned by its orientation tag.
bool ReadImagePath(Layer& layer, const std::string& path, bool loadPixels, const ImageReadSettings& settings,
                   void** profileOut, std::string* error)
{
    if (!ReadStoredImagePath(layer, path, loadPixels, settings, profileOut, error))
        return false;
    const int orientation = ReadOrientation(path);
    if (loadPixels) {
        OrientLayer(layer, orientation, false);
    } else if (OrientationSwapsAxes(orientation)) {
        layer.rect = layer.bounds = {0, 0, layer.rect.y1 - layer.rect.y0, layer.rect.x1 - layer.rect.x0};
    }
    return true;
}

namespace {
bool ReadStoredImagePath(Layer& layer, const std::string& path, bool loadPixels, const ImageReadSettings& settings,
                         void** profileOut, std::string* error)
{
    InstallDecoderMessages();
    t_lastDecoderMessage.clear();
    if (profileOut)
        *profileOut = nullptr;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (FILE* f = std::fopen(path.c_str(), "rb"))
        std::fclose(f);
    else
        return fail(std::string("the file cannot be opened (") + std::strerror(errno) + ")");
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("not a file");

    const FREE_IMAGE_FORMAT fif = DetectFormat(path);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif))
        return fail("not an image file of a known format");
    if (fif == FIF_TARGA && !PlausibleTarga(path, static_cast<uint64_t>(st.st_size)))
        return fail("damaged Targa header");

    // First as CMYK where the format can keep it; when CMYK cannot be
    // converted (no profile, one Little CMS cannot open, no transform) the
    // file is read again, converted by the decoder, and taken as sRGB.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fallback = attempt == 1;
        int flags = fallback ? 0 : CmykFlags(fif);
        if (!loadPixels && FreeImage_FIFSupportsNoPixels(fif))
            flags |= FIF_LOAD_NOPIXELS;
        BitmapGuard bm(FreeImage_Load(fif, path.c_str(), flags));
        if (!bm.p)
            return fail(DecoderFailure("the file cannot be decoded"));
        if (loadPixels && !FreeImage_HasPixels(bm.p))
            return fail("the file holds no pixels");
        Decoded d;
        std::string why;
        if (!Classify(bm, loadPixels, d, &why))
            return fail(why);
        const unsigned w = FreeImage_GetWidth(bm.p), h = FreeImage_GetHeight(bm.p);
        if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX)
            return fail("the image has no size");
        const bool alpha = d.channels > 3 || settings.hostAlpha;

        if (!loadPixels) {
            layer.Reset();
            layer.rect = layer.bounds = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
            layer.bits = d.bits;
            layer.channels = 4;
            layer.scale = 1.0f;
            layer.alpha = alpha;
            return true;
        }

        FIICCPROFILE* icc = FreeImage_GetICCProfile(bm.p);
        const bool cmyk = !fallback && ((icc && (icc->flags & FIICC_COLOR_IS_CMYK)) ||
                                        (d.channels == 4 && FreeImage_GetColorType(bm.p) == FIC_CMYK));
        ProfileGuard source(OpenProfile(icc));
        const cmsColorSpaceSignature space = source.p ? cmsGetColorSpace(source.p) : cmsColorSpaceSignature(0);
        const bool rgbProfile = space == cmsSigRgbData;
        // CMYK always, and float RGB with a profile, so that the sRGB profile
        // the writer embeds in float output matches the pixels.
        const bool managed = cmyk || (d.bits == 32 && rgbProfile);
        if (managed) {
            const bool spaceFits = cmyk ? space == cmsSigCmykData : rgbProfile;
            ProfileGuard target(OpenSrgb());
            TransformGuard t;
            const int outBits = (settings.preview8Bit || !settings.highBitDepth) ? 8 : d.bits;
            if (spaceFits && target.p)
                t.p = cmsCreateTransform(source.p, InputFormat(d, cmyk), target.p, OutputFormat(outBits),
                                         settings.perceptual ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC, 0);
            if (!t.p) {
                if (cmyk)
                    continue;
            } else {
                Layer fresh(layer.host());
                fresh.alignRows = layer.alignRows;
                Transform(bm.p, t.p, outBits, fresh);
                if (cmyk) {
                    // The alpha of a CMYK file: a second read without the
                    // CMYK flags, which must give the same size.
                    bm.Reset(nullptr);
                    int aflags = 0;
                    if (FreeImage_FIFSupportsNoPixels(fif))
                        aflags |= FIF_LOAD_NOPIXELS;
                    BitmapGuard second(FreeImage_Load(fif, path.c_str(), aflags));
                    if (second.p) {
                        const FREE_IMAGE_TYPE st2 = FreeImage_GetImageType(second.p);
                        const bool hasAlpha = (st2 == FIT_BITMAP && FreeImage_GetBPP(second.p) == 32) ||
                                              st2 == FIT_RGBA16 || st2 == FIT_RGBAF;
                        if (hasAlpha && !FreeImage_HasPixels(second.p))
                            second.Reset(FreeImage_Load(fif, path.c_str(), 0));
                    }
                    CopyAlpha(second.p, fresh);
                } else {
                    CopyAlpha(bm.p, fresh);
                }
                fresh.scale = 1.0f;
                fresh.alpha = alpha;
                layer.Swap(fresh);
                if (profileOut)
                    *profileOut = target.Release();
                return true;
            }
        }
        // Nothing can fail from here on, so the layer's own memory may take
        // the pixels directly.
        const VQ::IP::Rect whole{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
        Layer fresh(layer.host());
        Layer* target = &layer;
        if (!settings.reuseMemory || !ReuseMemoryFor(layer, whole, d.bits)) {
            fresh.alignRows = layer.alignRows;
            fresh.Allocate(whole, d.bits);
            target = &fresh;
        }
        CopyDirect(bm.p, d, *target);
        target->scale = 1.0f;
        target->alpha = alpha;
        if (target == &fresh)
            layer.Swap(fresh);
        // Only an RGB profile describes these pixels for the preview; a CMYK
        // file converted by the decoder is taken as sRGB.
        if (profileOut) {
            if (fallback)
                *profileOut = OpenSrgb();
            else if (rgbProfile)
                *profileOut = source.Release();
        }
        return true;
    }
    return fail("the file cannot be decoded");
}
} // namespace

namespace {

bool IsRgbProfile(const void* data, long size)
{
    if (!data || size <= 0)
        return false;
    ProfileGuard p(cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(size)));
    return p.p && cmsGetColorSpace(p.p) == cmsSigRgbData;
}

void CopyPixelsOut(const Layer& layer, FIBITMAP* bm, int bits)
{
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    ParallelRows(layer.host(), unsigned(h), size_t(layer.rowStride), [&](unsigned first, unsigned end) {
        for (int i = int(first); i < int(end); ++i) {
            const uint8_t* src = layer.data + static_cast<int64_t>(h - 1 - i) * layer.rowStride;
            uint8_t* dst = FreeImage_GetScanLine(bm, i);
            if (layer.bits != 8 && (bits == 64 || bits == 128)) {
                std::memcpy(dst, src, static_cast<size_t>(w) * static_cast<size_t>(bits / 8));
            } else if (layer.bits == 8) {
                const int step = bits / 8;
                for (int x = 0; x < w; ++x, src += 4, dst += step) {
                    dst[FI_RGBA_RED] = src[0];
                    dst[FI_RGBA_GREEN] = src[1];
                    dst[FI_RGBA_BLUE] = src[2];
                    if (step == 4)
                        dst[FI_RGBA_ALPHA] = src[3];
                }
            } else {
                const size_t sample = static_cast<size_t>(layer.bits / 8);
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + x * 3 * sample, src + x * 4 * sample, 3 * sample);
            }
        }
    });
}

struct TempFile {
    std::string path;
    ~TempFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

} // namespace

namespace {

// One block of a layer row in the bitmap's pixel layout: B, G, R order for
// 8 bits, alpha dropped unless keepAlpha.
void ToBitmapPixels(const Rows::Kernels& rows, const uint8_t* src, uint8_t* dst, int n, int layerBits,
                    bool keepAlpha)
{
    if (layerBits == 8 && keepAlpha) {
        rows.swapRedBlue(src, dst, static_cast<size_t>(n));
    } else if (layerBits == 8) {
        rows.rgbaToBgr(src, dst, static_cast<size_t>(n));
    } else if (keepAlpha) {
        std::memcpy(dst, src, static_cast<size_t>(n) * static_cast<size_t>(layerBits / 2));
    } else {
        const size_t sample = static_cast<size_t>(layerBits / 8);
        for (int x = 0; x < n; ++x)
            std::memcpy(dst + x * 3 * sample, src + x * 4 * sample, 3 * sample);
    }
}

// Rearranges the layer's rows in place into the bitmap FreeImage stores:
// rows bottom-up, pixels as ToBitmapPixels gives them, so that the memory
// can be handed to the encoder as it is. Rows y and h - 1 - y trade places
// block by block through local buffers; a block never grows, so block k is
// written where blocks up to k were read and the next block is still
// intact.
void ToBitmapLayoutInPlace(const Layer& layer, uint8_t* data, int bits)
{
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    const bool keepAlpha = bits == 32 || bits == 64 || bits == 128;
    const size_t srcPixel = static_cast<size_t>(layer.bits / 8) * 4;
    const size_t dstPixel = static_cast<size_t>(layer.bits / 8) * (keepAlpha ? 4 : 3);
    const unsigned pairs = static_cast<unsigned>(h + 1) / 2;
    const Rows::Kernels& rows = Rows::KernelsFor(VQ::GetCpuFeatures());
    ParallelRows(layer.host(), pairs, 2 * size_t(layer.rowStride), [&](unsigned first, unsigned end) {
        constexpr int kBlock = 64;
        uint8_t top[kBlock * 16], bottom[kBlock * 16];
        for (unsigned y = first; y < end; ++y) {
            uint8_t* a = data + static_cast<int64_t>(y) * layer.rowStride;
            uint8_t* b = data + static_cast<int64_t>(h - 1 - static_cast<int>(y)) * layer.rowStride;
            for (int x0 = 0; x0 < w; x0 += kBlock) {
                const int n = std::min(kBlock, w - x0);
                ToBitmapPixels(rows, a + x0 * srcPixel, top, n, layer.bits, keepAlpha);
                if (b != a)
                    ToBitmapPixels(rows, b + x0 * srcPixel, bottom, n, layer.bits, keepAlpha);
                std::memcpy(b + x0 * dstPixel, top, n * dstPixel);
                if (b != a)
                    std::memcpy(a + x0 * dstPixel, bottom, n * dstPixel);
            }
        }
    });
}

bool WriteImpl(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
               std::string* error);

} // namespace

bool WriteImagePath(const Layer& layer, const std::string& path, std::string* error)
{
    return WriteImpl(layer, nullptr, path, nullptr, error);
}

bool WriteScratchImagePath(Layer& layer, const std::string& path, std::string* error)
{
    return WriteImpl(layer, layer.data, path, nullptr, error);
}

namespace {

bool WriteStored(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
                 std::string* error);

// The pixels go back as the file stored them, its orientation tag unchanged.
bool WriteImpl(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
               std::string* error)
{
    const int orientation = ReadOrientation(path);
    if (orientation < 2 || !layer.data)
        return WriteStored(layer, writable, path, stop, error);
    Layer stored(layer.host());
    OrientedCopy(layer, stored, orientation, true);
    return WriteStored(stored, stored.data, path, stop, error);
}

bool WriteStored(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
                 std::string* error)
{
    InstallDecoderMessages();
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    if (!layer.data || w <= 0 || h <= 0 || layer.channels != 4 ||
        (layer.bits != 8 && layer.bits != 16 && layer.bits != 32))
        return fail("nothing to write");
    const FREE_IMAGE_FORMAT fif = DetectFormat(path);
    if (fif == FIF_UNKNOWN)
        return fail("unknown file format");

    // What this file holds that the writer cannot write back: it stays.
    if (const std::string refusal = SaveBackRefusal(path, fif); !refusal.empty())
        return fail(refusal);

    BitmapGuard existing;
    if (FreeImage_FIFSupportsReading(fif))
        existing.Reset(FreeImage_Load(fif, path.c_str(), FIF_LOAD_NOPIXELS | CmykFlags(fif)));
    if (!FreeImage_FIFSupportsWriting(fif))
        return fail("the format cannot be written");

    FREE_IMAGE_TYPE wanted = FIT_BITMAP;
    int wantedBits = 24;
    if (layer.bits == 16) {
        wanted = layer.alpha ? FIT_RGBA16 : FIT_RGB16;
        wantedBits = layer.alpha ? 64 : 48;
        if (!FreeImage_FIFSupportsExportType(fif, wanted))
            wanted = FIT_RGB16, wantedBits = 48;
    } else if (layer.bits == 32) {
        wanted = layer.alpha ? FIT_RGBAF : FIT_RGBF;
        wantedBits = layer.alpha ? 128 : 96;
        if (!FreeImage_FIFSupportsExportType(fif, wanted))
            wanted = FIT_RGBF, wantedBits = 96;
    } else {
        wantedBits = layer.alpha ? 32 : 24;
        if (fif == FIF_JPEG || (wantedBits == 32 && !FreeImage_FIFSupportsExportBPP(fif, 32)))
            wantedBits = 24;
    }
    FREE_IMAGE_TYPE finalType = wanted;
    int finalBits = wantedBits;
    if (wanted == FIT_BITMAP || !FreeImage_FIFSupportsExportType(fif, wanted)) {
        if (!FreeImage_FIFSupportsExportType(fif, FIT_BITMAP))
            return fail("no pixel type the format can store");
        finalType = FIT_BITMAP;
        finalBits = layer.bits == 8 ? wantedBits : (layer.alpha && fif != FIF_JPEG ? 32 : 24);
        if (!FreeImage_FIFSupportsExportBPP(fif, finalBits)) {
            finalBits = 0;
            for (int b : {32, 24, 16, 8, 4})
                if (FreeImage_FIFSupportsExportBPP(fif, b)) {
                    finalBits = b;
                    break;
                }
            if (!finalBits)
                return fail("no pixel depth the format can store");
        }
    }

    BitmapGuard bm;
    const bool existingCmyk = existing.p && FreeImage_GetColorType(existing.p) == FIC_CMYK;
    if (existing.p && FreeImage_HasPixels(existing.p) && static_cast<int>(FreeImage_GetWidth(existing.p)) == w &&
        static_cast<int>(FreeImage_GetHeight(existing.p)) == h && FreeImage_GetImageType(existing.p) == wanted &&
        static_cast<int>(FreeImage_GetBPP(existing.p)) == wantedBits && !existingCmyk)
        bm.Reset(FreeImage_Clone(existing.p));
    const bool cloned = bm.p != nullptr;
    // A scratch layer that needs no conversion afterwards lends its memory:
    // the bitmap is a header over it, already bottom-up.
    bool pixelsInPlace = false;
    if (!bm.p && writable && finalType == wanted && finalBits == wantedBits) {
        ToBitmapLayoutInPlace(layer, writable, wantedBits);
        bm.Reset(FreeImage_ConvertFromRawBitsEx(FALSE, writable, wanted, w, h, layer.rowStride,
                                                static_cast<unsigned>(wantedBits), FI_RGBA_RED_MASK,
                                                FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE));
        if (!bm.p)
            return fail("the encoder cannot take the pixels");
        pixelsInPlace = true;
    }
    if (!bm.p) {
        bm.Reset(FreeImage_AllocateT(wanted, w, h, wantedBits, 0, 0, 0));
        if (!bm.p)
            throw std::bad_alloc();
    }
    if (existing.p && !cloned)
        FreeImage_CloneMetadata(bm.p, existing.p);
    FreeImage_SetMetadata(FIMD_EXIF_MAIN, bm.p, "InterColorProfile", nullptr);

    if (FreeImage_FIFSupportsICCProfiles(fif)) {
        const FIICCPROFILE* candidate = existing.p ? FreeImage_GetICCProfile(existing.p) : nullptr;
        if (!HasProfileData(candidate))
            candidate = FreeImage_GetICCProfile(bm.p);
        if (HasProfileData(candidate)) {
            const bool srgb = (candidate->flags & FIICC_COLOR_IS_CMYK) || existingCmyk || layer.bits == 32 ||
                              !IsRgbProfile(candidate->data, candidate->size);
            if (srgb) {
                std::vector<uint8_t> bytes = BuiltInSrgbProfile();
                FreeImage_CreateICCProfile(bm.p, bytes.data(), static_cast<long>(bytes.size()));
            } else if (candidate != FreeImage_GetICCProfile(bm.p)) {
                std::vector<uint8_t> bytes(static_cast<uint8_t*>(candidate->data),
                                           static_cast<uint8_t*>(candidate->data) + candidate->size);
                FreeImage_CreateICCProfile(bm.p, bytes.data(), static_cast<long>(bytes.size()));
            }
        }
    }

    if (!pixelsInPlace)
        CopyPixelsOut(layer, bm.p, wantedBits);
    if (finalType != wanted && !bm.Replace(FreeImage_ConvertToType(bm.p, finalType, TRUE)))
        return fail("the pixels cannot be converted for the format");
    if (static_cast<int>(FreeImage_GetBPP(bm.p)) != finalBits) {
        FIBITMAP* c = nullptr;
        switch (finalBits) {
        case 4:
            c = FreeImage_ConvertTo4Bits(bm.p);
            break;
        case 8: {
            // A palette of the image's own colours, not a grey ramp.
            BitmapGuard rgb(FreeImage_GetBPP(bm.p) == 24 ? nullptr : FreeImage_ConvertTo24Bits(bm.p));
            if (fif == FIF_GIF)
                c = PaletteWithTransparency(rgb.p ? rgb.p : bm.p, layer);
            if (!c)
                c = FreeImage_ColorQuantize(rgb.p ? rgb.p : bm.p, FIQ_WUQUANT);
            break;
        }
        case 16:
            c = FreeImage_ConvertTo16Bits565(bm.p);
            break;
        case 24:
            c = FreeImage_ConvertTo24Bits(bm.p);
            break;
        default:
            c = FreeImage_ConvertTo32Bits(bm.p);
            break;
        }
        if (!bm.Replace(c))
            return fail("the pixels cannot be converted for the format");
    }

    // A grey file stays grey, at its depth.
    if (const int grey = GreyDepthOf(existing.p))
        if (!bm.Replace(GreyLikeSource(bm.p, existing.p, grey)))
            return fail("the pixels cannot be converted for the format");
    if (existing.p) {
        FreeImage_SetDotsPerMeterX(bm.p, FreeImage_GetDotsPerMeterX(existing.p));
        FreeImage_SetDotsPerMeterY(bm.p, FreeImage_GetDotsPerMeterY(existing.p));
    }

    // A sibling temporary file, renamed over the original only once it has
    // been written completely. A link is followed, so that the file it names
    // changes and the link stays a link.
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0)
        return fail(std::string("cannot create a file beside it (") + std::strerror(errno) + ")");
    ::close(fd);
    TempFile temp{buf.data()};
    // A JPEG at its own quality and subsampling; a portable anymap in its
    // own variant, text or binary.
    int saveFlags = fif == FIF_TIFF ? TIFF_LZW : fif == FIF_JPEG ? JpegSaveFlags(ReadJpegEncodingOfFile(path)) : 0;
    if (fif == FIF_PBM || fif == FIF_PGM || fif == FIF_PPM)
        saveFlags = PNM_SAVE_ASCII;
    t_lastDecoderMessage.clear();
    if (!FreeImage_Save(fif, bm.p, temp.path.c_str(), saveFlags))
        return fail(DecoderFailure("the encoder failed"));
    // Metadata FreeImage does not write for this format.
    if (CarriesMetadata(fif)) {
        std::string why;
        const FIICCPROFILE* icc = FreeImage_GetICCProfile(bm.p);
        const std::vector<uint8_t> profile =
            HasProfileData(icc) ? std::vector<uint8_t>(static_cast<uint8_t*>(icc->data),
                                                       static_cast<uint8_t*>(icc->data) + icc->size)
                                : std::vector<uint8_t>();
        if (!CarryMetadata(path, temp.path, profile, &why))
            return fail(why);
    }
    // The rename is the moment the file changes: not after a cancel.
    if (stop && stop->load())
        return false;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        ::chmod(temp.path.c_str(), st.st_mode & 07777);
    if (::rename(temp.path.c_str(), target.c_str()) != 0)
        return fail(std::string("cannot replace the file (") + std::strerror(errno) + ")");
    temp.path.clear();
    return true;
}

} // namespace

// ---- Host and layer operations over image-list positions ----

namespace {
// The toolkit's log is lowered to errors while a file is read or written.
struct LogLevelGuard {
    wxLogLevel previous = wxLog::GetLogLevel();
    LogLevelGuard() { wxLog::SetLogLevel(wxLOG_Error); }
    ~LogLevelGuard() { wxLog::SetLogLevel(previous); }
};

bool ReadListImage(Layer& layer, int64_t image, bool loadPixels, bool reuseMemory)
{
    Host* h = layer.host();
    if (!h)
        return false;
    const std::string path = h->ImagePath(image);
    if (path.empty())
        return false;
    void* profile = nullptr;
    std::string why;
    ImageReadSettings settings = ReadSettingsOf(h);
    settings.reuseMemory = reuseMemory;
    if (!ReadImagePath(layer, path, loadPixels, settings, &profile, &why)) {
        h->AddMessage("Unable to read " + path + ": " + why);
        return false;
    }
    if (loadPixels)
        h->SetColorProfile(profile);
    return true;
}

void FinishLoad(Layer& layer, Host& host, float requestedScale);

bool LoadListImage(Layer& layer, int64_t image, float requestedScale, bool loadPixels, bool reuseMemory)
{
    LogLevelGuard log;
    Host* h = layer.host();
    if (!h)
        return false;
    const bool ok = ReadListImage(layer, image, loadPixels, reuseMemory);
    const VQ::IP::Rect& rect = layer.rect;
    h->SetImageBounds({0, 0, rect.x1 - rect.x0, rect.y1 - rect.y0}, image);
    if (!ok || !loadPixels)
        return ok;
    FinishLoad(layer, *h, requestedScale);
    return true;
}

// What a load does after a read with pixels: the working depth and scale,
// and the bounds from the image's rectangle.
void FinishLoad(Layer& layer, Host& host, float requestedScale)
{
    Host* h = &host;
    const bool keep = requestedScale == layer.scale &&
                      (layer.bits == 8 || (!h->preview8Bit.load() && h->SupportsHighBitDepth()));
    if (!keep) {
        Layer temp(h);
        temp.Swap(layer);
        const VQ::IP::Rect target{0, 0, static_cast<int32_t>(float(temp.rect.x1 - temp.rect.x0) * requestedScale),
                                  static_cast<int32_t>(float(temp.rect.y1 - temp.rect.y0) * requestedScale)};
        const VQ::IP::Rect tb{static_cast<int32_t>(float(temp.bounds.x0) * requestedScale),
                              static_cast<int32_t>(float(temp.bounds.y0) * requestedScale),
                              static_cast<int32_t>(float(temp.bounds.x1) * requestedScale),
                              static_cast<int32_t>(float(temp.bounds.y1) * requestedScale)};
        layer.ToScaledWxImage(temp, target, tb);
        layer.scale = requestedScale;
        layer.alpha = temp.alpha;
    }
    const VQ::IP::Rect b = h->GetImageBounds();
    const float scale = layer.scale;
    layer.bounds = {static_cast<int32_t>(float(b.x0) * scale), static_cast<int32_t>(float(b.y0) * scale),
                    static_cast<int32_t>(float(b.x1) * scale), static_cast<int32_t>(float(b.y1) * scale)};
}

} // namespace

bool Layer::ReadImageFile(int64_t image, bool loadPixels) { return ReadListImage(*this, image, loadPixels, false); }

bool Layer::LoadImage(int64_t image, float requestedScale, bool loadPixels)
{
    return LoadListImage(*this, image, requestedScale, loadPixels, false);
}

bool LoadImageReusingMemory(Layer& layer, int64_t image) { return LoadListImage(layer, image, 1.0f, true, true); }

ImageReadAhead::ImageReadAhead(Host& host) : host_(host), layer_(&host) {}

ImageReadAhead::~ImageReadAhead() { Forget(); }

void ImageReadAhead::Start(const std::string& path)
{
    Forget();
    path_ = path;
    settings_ = ReadSettingsOf(&host_);
    settings_.reuseMemory = true;
    thread_.Start(&ImageReadAhead::Run, this);
    if (!thread_.Running())
        path_.clear();
}

void ImageReadAhead::Run(void* self)
{
    ImageReadAhead& r = *static_cast<ImageReadAhead*>(self);
    try {
        std::string why;
        r.ok_ = ReadImagePath(r.layer_, r.path_, true, r.settings_, &r.profile_, &why);
    } catch (...) {
        // Out of memory, most likely: the image is read again when its turn
        // comes, after this memory has been given back.
        r.ok_ = false;
    }
}

void ImageReadAhead::Forget()
{
    thread_.Join();
    if (profile_)
        cmsCloseProfile(static_cast<cmsHPROFILE>(profile_));
    profile_ = nullptr;
    ok_ = false;
    path_.clear();
}

void ImageReadAhead::Release()
{
    Forget();
    layer_.Reset();
}

bool ImageReadAhead::Take(Layer& layer, const std::string& path)
{
    if (path_.empty() || path_ != path) {
        Forget();
        return false;
    }
    thread_.Join();
    if (!ok_) {
        Release();
        return false;
    }
    LogLevelGuard log;
    layer.Swap(layer_);
    host_.SetColorProfile(profile_);
    profile_ = nullptr;
    host_.SetImageBounds({0, 0, layer.rect.x1 - layer.rect.x0, layer.rect.y1 - layer.rect.y0}, Layer::kCurrentImage);
    FinishLoad(layer, host_, 1.0f);
    Forget();
    return true;
}

bool Host::ReadImageSize(int64_t image)
{
    LogLevelGuard log;
    Layer header(this);
    if (!header.ReadImageFile(image, false))
        return false;
    SetImageBounds({0, 0, header.rect.x1 - header.rect.x0, header.rect.y1 - header.rect.y0}, image);
    return true;
}

bool WriteScratchImageTo(Host& host, Layer& output, const std::string& path)
{
    std::string why;
    if (path.empty() || !WriteImpl(output, output.data, path, &host.cancelled, &why)) {
        if (!host.cancelled.load())
            host.AddMessage("Unable to save " + path);
        return false;
    }
    return true;
}

bool Host::WriteScratchImage(Layer& output)
{
    LogLevelGuard log;
    return WriteScratchImageTo(*this, output, ImagePath(Layer::kCurrentImage));
}

bool Host::WriteCurrentImage(const Layer& output)
{
    LogLevelGuard log;
    const std::string path = ImagePath(Layer::kCurrentImage);
    if (path.empty() || !WriteImagePath(output, path, nullptr)) {
        ShowMessage("Unable to save " + path, "Error", 0x2001);
        return false;
    }
    return true;
}

// ---- wxImage conversions ----

void Layer::ImportWxImage(const wxImage& image)
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (!data || bits != 8 || !image.IsOk() || image.GetWidth() < w || image.GetHeight() < h)
        return;
    const unsigned char* rgb = image.GetData();
    const unsigned char* a = image.HasAlpha() ? image.GetAlpha() : nullptr;
    const int64_t iw = image.GetWidth();
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = data + static_cast<int64_t>(y) * rowStride;
        const unsigned char* c = rgb + y * iw * 3;
        const unsigned char* ar = a ? a + y * iw : nullptr;
        for (int x = 0; x < w; ++x) {
            dst[0] = c[3 * x], dst[1] = c[3 * x + 1], dst[2] = c[3 * x + 2];
            if (channels == 4) {
                dst[3] = (alpha && ar) ? ar[x] : 255;
                dst += 4;
            } else {
                dst += 3;
            }
        }
    }
}

namespace {
unsigned char ExportSample(const uint8_t* p, int bits)
{
    if (bits == 8)
        return *p;
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<unsigned char>(v / 257);
    }
    float f;
    std::memcpy(&f, p, 4);
    if (!(f >= 0.0f))
        return 0;
    return static_cast<unsigned char>(std::min(f, 1.0f) * 255.0f);
}
} // namespace

void Layer::ExportWxImage(wxImage& image) const
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0 || !data)
        return;
    if (!image.IsOk())
        image.Create(w, h, true);
    if (alpha && !image.HasAlpha())
        image.InitAlpha();
    const int iw = image.GetWidth(), ih = image.GetHeight();
    unsigned char* rgb = image.GetData();
    unsigned char* a = image.HasAlpha() ? image.GetAlpha() : nullptr;
    const int step = bits / 8;
    for (int y = 0; y < std::min(h, ih); ++y) {
        const uint8_t* src = data + static_cast<int64_t>(y) * rowStride;
        for (int x = 0; x < std::min(w, iw); ++x) {
            const uint8_t* px = src + static_cast<int64_t>(x) * PixelBytes();
            unsigned char* c = rgb + (static_cast<int64_t>(y) * iw + x) * 3;
            c[0] = ExportSample(px, bits);
            c[1] = ExportSample(px + step, bits);
            c[2] = ExportSample(px + 2 * step, bits);
            if (alpha && channels == 4 && a)
                a[static_cast<int64_t>(y) * iw + x] = ExportSample(px + 3 * step, bits);
        }
    }
}

void Layer::ToScaledWxImage(const Layer& source, const VQ::IP::Rect& target, const VQ::IP::Rect& targetBounds)
{
    Allocate(target, 8);
    bounds = targetBounds;
    alpha = source.alpha;
    const int tw = target.x1 - target.x0, th = target.y1 - target.y0;
    if (tw <= 0 || th <= 0)
        return;
    const float sbw = float(source.bounds.x1 - source.bounds.x0), sbh = float(source.bounds.y1 - source.bounds.y0);
    if (sbw <= 0 || sbh <= 0)
        return;
    const float sx = float(targetBounds.x1 - targetBounds.x0) / sbw;
    const float sy = float(targetBounds.y1 - targetBounds.y0) / sbh;
    if (!(sx > 0) || !(sy > 0))
        return;
    const VQ::IP::Rect want{static_cast<int32_t>(std::floor(float(target.x0) / sx)),
                            static_cast<int32_t>(std::floor(float(target.y0) / sy)),
                            static_cast<int32_t>(std::ceil(float(target.x1) / sx)),
                            static_cast<int32_t>(std::ceil(float(target.y1) / sy))};
    Layer view(host());
    view.ViewOf(source, want);
    const int vw = view.rect.x1 - view.rect.x0, vh = view.rect.y1 - view.rect.y0;
    if (vw <= 0 || vh <= 0)
        return;
    wxImage image;
    view.ExportWxImage(image);
    if (image.GetWidth() != tw || image.GetHeight() != th)
        image = image.Scale(tw, th, wxIMAGE_QUALITY_HIGH);
    ImportWxImage(image);
}

void Layer::ScaleFrom(const Layer& source, const VQ::IP::Rect& target, float factor)
{
    VQ::IP::Rect targetBounds = source.bounds;
    VQ::Host::ScaleRect(targetBounds, factor);
    ToScaledWxImage(source, target, targetBounds);
}

} // namespace VQ::Host::App

namespace VQ::Host::App {

std::string SaveBackRefusal(const std::string& path)
{
    // Only regular files are read at all; the reader says why not.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return SaveBackRefusal(path, DetectFormat(path));
}

} // namespace VQ::Host::App
