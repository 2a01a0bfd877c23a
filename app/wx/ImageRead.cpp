// Reading an image file into a layer: FreeImage decodes, the rows are
// brought to one of the layouts the copy understands and copied top-down as
// R, G, B, A; CMYK and profiled float images go through the colour path.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageOrientation.h"
#include "app/wx/PixelRows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VQ::Host::App {

using namespace ImageFiles;

namespace {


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
    layer.Touch();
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
    layer.Touch();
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
    // Only a regular file: a named pipe or a device would block the open or
    // the read for as long as nobody writes to it. The descriptor is opened
    // without blocking and checked again, so the file decoded is the file
    // looked at.
    // What an interrupted save left of this file is dealt with first: the
    // previous contents back where the save was cut short, told to the user
    // by the caller (TakeRestoreNotices); a backup that cannot be dealt with
    // is named when OK would save over the file.
    if (const Recovery r = RecoverInterruptedRewrite(path); !r.restored.empty())
        AddRestoreNotice(r.restored);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(std::string("the file cannot be opened (") + std::strerror(errno) + ")");
    // A folder given on the command line is not opened as its photographs:
    // the user is told how to open them.
    const char* const notAFile =
        "a folder, not an image file; open its photographs with File > Open, or name the files themselves on the "
        "command line";
    if (!S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? notAFile : "not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string("the file cannot be opened (") + std::strerror(errno) + ")");
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } closeOnExit{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? notAFile : "not a regular file");
    FdStream in(fd);
    const FileIdentity opened = IdentityOf(fd, st);

    const FREE_IMAGE_FORMAT fif = DetectFormat(path);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif))
        return fail(CameraRawByNameOrSignature(path) ? kCameraRawNotOpened : "not an image file of a known format");
    // A file cut short, by the sizes it declares: an IFF before any decoder
    // sees it, since its decoder spins on one that ends before its image
    // data. The other decoders fill in what is missing (the file opens, and
    // is named when the window lists what OK cannot save) or refuse it (GIF,
    // PNG, a TIFF without its directory...); only then is the file walked,
    // so that it is named for what it is, not in the decoder's words (a
    // JPEG's walk reads all its data, too much for every list and preview).
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (fif == FIF_IFF && CutShort(path, in.fd, size, fif))
        return fail(kCutShort);
    // A PNG's header reads from a file cut anywhere after it, where its
    // decoder refuses the pixels: a header's read (a list's, the batch's)
    // walks its chunks, which costs their headers, not their data.
    if (fif == FIF_PNG && !loadPixels && CutShort(path, in.fd, size, fif))
        return fail(kCutShort);
    auto refuse = [&](const std::string& why) {
        return fail(CutShort(path, in.fd, size, fif) ? std::string(kCutShort) : why);
    };
    if (fif == FIF_TARGA && !PlausibleTarga(path, size))
        return refuse("damaged Targa header");
    if (fif == FIF_TARGA && !TargaDataComplete(in.fd, size))
        return refuse("damaged Targa data");
    if (fif == FIF_PSD && !PsdDataComplete(in.fd, size, loadPixels))
        return refuse("damaged Photoshop data");
    if (IsPortableAnymap(fif) && !PnmHeaderFits(in.fd, size))
        return refuse("damaged portable anymap header");

    auto load = [&](int flags) -> FIBITMAP* { return LoadBitmap(fif, in, flags); };
    // The size the header declares, before any memory is taken for pixels.
    {
        uint64_t declaredW = 0, declaredH = 0;
        if (FreeImage_FIFSupportsNoPixels(fif)) {
            BitmapGuard header(load(FIF_LOAD_NOPIXELS));
            if (!header.p)
                return refuse(DecoderFailure("the file cannot be decoded"));
            declaredW = FreeImage_GetWidth(header.p), declaredH = FreeImage_GetHeight(header.p);
        } else if (!DeclaredSize(fif, in.fd, &declaredW, &declaredH)) {
            return refuse("the file's header cannot be read");
        }
        const std::string over = OverPixelBudget(declaredW, declaredH);
        if (!over.empty())
            return fail(over);
    }
    // The pixels are those of the file opened only when it did not change
    // while it was decoded; the writer later checks against the identity of
    // the read the user saw (a batch's read counts only when there was none).
    auto finished = [&]() {
        struct stat now {};
        if (::fstat(in.fd, &now) != 0 || !(IdentityOf(in.fd, now) == opened))
            return fail("the file was changed by another program while it was read");
        if (settings.batch)
            RememberFirstRead(path, opened);
        else
            RememberRead(path, opened);
        return true;
    };

    // First as CMYK where the format can keep it; when CMYK cannot be
    // converted (no profile, one Little CMS cannot open, no transform) the
    // file is read again, converted by the decoder, and taken as sRGB.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fallback = attempt == 1;
        int flags = fallback ? 0 : CmykFlags(fif);
        if (!loadPixels && FreeImage_FIFSupportsNoPixels(fif))
            flags |= FIF_LOAD_NOPIXELS;
        BitmapGuard bm(load(flags));
        if (!bm.p)
            return refuse(DecoderFailure("the file cannot be decoded"));
        if (loadPixels && !FreeImage_HasPixels(bm.p))
            return refuse("the file holds no pixels");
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
        // The profile's colour space as the number its header holds: an
        // embedded profile may name a space Little CMS has no enumerator for.
        const uint32_t space = source.p ? static_cast<uint32_t>(cmsGetColorSpace(source.p)) : 0u;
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
                    BitmapGuard second(load(aflags));
                    if (second.p) {
                        const FREE_IMAGE_TYPE st2 = FreeImage_GetImageType(second.p);
                        const bool hasAlpha = (st2 == FIT_BITMAP && FreeImage_GetBPP(second.p) == 32) ||
                                              st2 == FIT_RGBA16 || st2 == FIT_RGBAF;
                        if (hasAlpha && !FreeImage_HasPixels(second.p))
                            second.Reset(load(0));
                    }
                    CopyAlpha(second.p, fresh);
                } else {
                    CopyAlpha(bm.p, fresh);
                }
                fresh.scale = 1.0f;
                fresh.alpha = alpha;
                layer.Swap(fresh);
                if (!finished())
                    return false;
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
        if (!finished())
            return false;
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
    return refuse("the file cannot be decoded");
}
} // namespace

} // namespace VQ::Host::App
