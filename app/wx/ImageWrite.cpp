// Writing a layer over an image file: the bitmap type and depth the format
// stores, the existing file's metadata and profile, the rows in FreeImage's
// layout, and a temporary file beside the original that replaces it only
// once it was written completely.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageJpegEncoding.h"
#include "app/wx/ImageJpegSegments.h"
#include "app/wx/ImageMetadata.h"
#include "app/wx/ImageOrientation.h"
#include "app/wx/ImageSaveBack.h"
#include "app/wx/PixelRows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace VQ::Host::App {

using namespace ImageFiles;

namespace {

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

// The system's reason for a failed call, as the user reads it.
std::string SystemReason(int error)
{
    return std::strerror(error);
}

// Removed with the object; where the removal fails (the drive pulled or
// failing), the temporary's note (TemporaryNote, declared before it) stays
// for the next open.
struct TempFile {
    std::string path;
    ~TempFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};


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

// Whether a file, as FreeImage read its header, holds alpha: its own
// channel or a palette's transparency.
bool HasAlpha(FIBITMAP* existing)
{
    switch (FreeImage_GetImageType(existing)) {
    case FIT_BITMAP:
        return FreeImage_GetBPP(existing) == 32 || FreeImage_IsTransparent(existing);
    case FIT_RGBA16:
    case FIT_RGBAF:
        return true;
    default:
        return false;
    }
}

// Whether every alpha value of the layer is its depth's opaque one.
bool Opaque(const Layer& layer)
{
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = layer.data + static_cast<int64_t>(y) * layer.rowStride;
        for (int x = 0; x < w; ++x) {
            if (layer.bits == 8 && row[4 * x + 3] != 255)
                return false;
            if (layer.bits == 16 && reinterpret_cast<const uint16_t*>(row)[4 * x + 3] != 65535)
                return false;
            if (layer.bits == 32 && reinterpret_cast<const float*>(row)[4 * x + 3] != 1.0f)
                return false;
        }
    }
    return true;
}

} // namespace

bool WriteImagePath(const Layer& layer, const std::string& path, std::string* error)
{
    return WriteImpl(layer, nullptr, path, nullptr, error);
}

bool WriteScratchImagePath(Layer& layer, const std::string& path, std::string* error)
{
    return WriteImpl(layer, layer.data, path, nullptr, error);
}

namespace ImageFiles {

namespace {
bool WriteStored(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
                 std::string* error);
} // namespace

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

namespace {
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
        existing.Reset(LoadBitmap(fif, path, FIF_LOAD_NOPIXELS | CmykFlags(fif)));
    if (!FreeImage_FIFSupportsWriting(fif))
        return fail("the format cannot be written");

    // The file replaced is the one the path names, a link followed, so
    // that the link stays a link. It must be a file the user may write
    // (as root too: a file marked read-only for everyone stays so) and the
    // file that was read. A file with other names (hard links) is rewritten
    // in place at the end, so that no name keeps the old pixels.
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    struct stat original {};
    FileIdentity originalIdentity;
    if (!IdentityAt(target, &original, &originalIdentity))
        return fail(SystemReason(errno));
    if (!S_ISREG(original.st_mode))
        return fail("not a regular file");
    if ((original.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
        return fail("the file is read-only");
    FileIdentity read;
    const bool wasRead = IdentityRead(path, &read);
    auto stillAsRead = [&](const struct stat& now, const FileIdentity& identity) {
        return now.st_dev == original.st_dev && now.st_ino == original.st_ino && (!wasRead || identity == read);
    };
    const char* const changedAfterRead = "the file was changed by another program after it was read";
    if (!stillAsRead(original, originalIdentity))
        return fail(changedAfterRead);

    // Every image is read with an alpha channel; a file that had none gets
    // none while the layer's is still opaque everywhere.
    const bool alpha = layer.alpha && (!existing.p || HasAlpha(existing.p) || !Opaque(layer));
    FREE_IMAGE_TYPE wanted = FIT_BITMAP;
    int wantedBits = 24;
    if (layer.bits == 16) {
        wanted = alpha ? FIT_RGBA16 : FIT_RGB16;
        wantedBits = alpha ? 64 : 48;
        if (!FreeImage_FIFSupportsExportType(fif, wanted))
            wanted = FIT_RGB16, wantedBits = 48;
    } else if (layer.bits == 32) {
        wanted = alpha ? FIT_RGBAF : FIT_RGBF;
        wantedBits = alpha ? 128 : 96;
        if (!FreeImage_FIFSupportsExportType(fif, wanted))
            wanted = FIT_RGBF, wantedBits = 96;
    } else {
        wantedBits = alpha ? 32 : 24;
        if (fif == FIF_JPEG || (wantedBits == 32 && !FreeImage_FIFSupportsExportBPP(fif, 32)))
            wantedBits = 24;
    }
    FREE_IMAGE_TYPE finalType = wanted;
    int finalBits = wantedBits;
    if (wanted == FIT_BITMAP || !FreeImage_FIFSupportsExportType(fif, wanted)) {
        if (!FreeImage_FIFSupportsExportType(fif, FIT_BITMAP))
            return fail("no pixel type the format can store");
        finalType = FIT_BITMAP;
        finalBits = layer.bits == 8 ? wantedBits : (alpha && fif != FIF_JPEG ? 32 : 24);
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

    // A grey file stays grey, at its depth; a file of colour indices keeps
    // a palette of its depth (a GIF has its own above).
    if (const int grey = GreyDepthOf(existing.p)) {
        if (!bm.Replace(GreyLikeSource(bm.p, existing.p, grey)))
            return fail("the pixels cannot be converted for the format");
    } else if (const int paletteBits = PaletteDepthOf(existing.p);
               paletteBits && fif != FIF_GIF && FreeImage_FIFSupportsExportBPP(fif, paletteBits)) {
        if (!bm.Replace(PaletteLikeSource(bm.p, existing.p, paletteBits, fif == FIF_PNG)))
            return fail("the pixels cannot be converted for the format");
    }
    if (existing.p) {
        FreeImage_SetDotsPerMeterX(bm.p, FreeImage_GetDotsPerMeterX(existing.p));
        FreeImage_SetDotsPerMeterY(bm.p, FreeImage_GetDotsPerMeterY(existing.p));
    }

    // A sibling temporary file, renamed over the original only once it has
    // been written completely and reached the disk. Every write is checked
    // (the encoders do not all look at what a write returns), so that a
    // full disk leaves the original as it was.
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    TemporaryNote note;
    std::string made;
    const int fd = MakeLockedSibling(TemporaryPattern(target), &made);
    if (fd < 0)
        return fail(SystemReason(errno));
    TempFile temp{made};
    struct CloseOnExit {
        int fd;
        ~CloseOnExit()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closeOnExit{fd}, lockOnExit{-1};
    // The temporary stays locked until it has replaced the file (through a
    // second descriptor, as the first is closed before the rename), so that
    // no other save takes it for a leftover; the leftovers of interrupted
    // saves of this file go.
    lockOnExit.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Noted where an open or save through any name of the file finds it,
    // should this save be killed: only what a note names is ever removed.
    note.Note(temp.path, fd, original);
    RemoveNotedTemporaries(fd, original);
    // The owner, group and mode of the original; the owner first, since a
    // change of owner clears the set-id bits.
    if ((original.st_uid != ::geteuid() || original.st_gid != ::getegid()) &&
        ::fchown(fd, original.st_uid, original.st_gid) != 0)
        return fail("the file belongs to another user, and its replacement could not be given to them");
    if (::fchmod(fd, original.st_mode & 07777) != 0)
        return fail(SystemReason(errno));
    // The tags, comments and access list file managers keep beside the
    // pixels; the access list after the mode, which it refines.
    if (std::string why; !CopyExtendedAttributes(target, fd, &why))
        return fail(why);
    // A PNG's texts come back as the file had them, from its chunks, after
    // the encoder (which would write them all as plain text, and only those
    // before the image data).
    if (fif == FIF_PNG)
        FreeImage_SetMetadata(FIMD_COMMENTS, bm.p, nullptr, nullptr);
    FdStream out(fd);
    FreeImageIO io = FdIO();
    // A JPEG at its own quality and subsampling; a portable anymap in its
    // own variant, text or binary.
    int saveFlags = fif == FIF_JPEG ? JpegSaveFlags(ReadJpegEncodingOfFile(path)) : 0;
    if (fif == FIF_PBM || fif == FIF_PGM || fif == FIF_PPM)
        saveFlags = PNM_SAVE_ASCII;
    t_lastDecoderMessage.clear();
    // A TIFF in its own compression, predictor, strips or tiles (libtiff).
    if (fif == FIF_TIFF) {
        std::string why;
        if (!WriteTiff(bm.p, ReadTiffEncoding(path), fd, &why))
            return fail(why);
    }
    const bool encoded =
        fif == FIF_TIFF || FreeImage_SaveToHandle(fif, bm.p, &io, static_cast<fi_handle>(&out), saveFlags);
    if (out.error)
        return fail(SystemReason(out.error));
    if (!encoded)
        return fail(DecoderFailure("the encoder failed"));
    if (fif == FIF_PNG && alpha && FreeImage_GetImageType(bm.p) == FIT_BITMAP && FreeImage_GetBPP(bm.p) == 32)
        if (std::string why; !GivePngOpaqueAlpha(fd, &why))
            return fail(why);
    // What FreeImage's JPEG encoder leaves out of the file it writes: the
    // extended XMP, further images with their index, the JFIF density.
    if (fif == FIF_JPEG)
        if (std::string why; !KeepJpegStructure(path, fd, &why))
            return fail(why);
    // Metadata FreeImage does not write for this format, into the written
    // file before it is synced.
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
    if (fif == FIF_PNG || fif == FIF_BMP) {
        std::string why;
        if (!(fif == FIF_PNG ? KeepPngChunks(path, fd, &why) : KeepBmpHeader(path, fd, &why)))
            return fail(why);
    }
    struct stat written {};
    if (::fsync(fd) != 0 || ::fstat(fd, &written) != 0)
        return fail(SystemReason(errno));
    const FileIdentity writtenIdentity = IdentityOf(fd, written);
    note.Renew(temp.path, fd, original);
    closeOnExit.fd = -1;
    if (::close(fd) != 0)
        return fail(SystemReason(errno));
    // The rename is the moment the file changes: not after a cancel, and
    // not over a file another program has replaced or changed meanwhile.
    if (stop && stop->load())
        return false;
    struct stat now {};
    FileIdentity nowIdentity;
    if (!IdentityAt(target, &now, &nowIdentity) || !stillAsRead(now, nowIdentity))
        return fail(changedAfterRead);
    if (now.st_nlink > 1) {
        FileIdentity rewritten;
        std::string why;
        if (!RewriteInPlace(temp.path, target, original, &rewritten, &why))
            return fail(why);
        RememberRead(path, rewritten);
        return true;
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0)
        return fail(SystemReason(errno));
    temp.path.clear();
    // The new name reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int syncError = errno;
    if (dir >= 0)
        ::close(dir);
    // What is in the file now is what was written: a later write over it
    // needs no new read.
    RememberRead(path, writtenIdentity);
    if (!synced)
        return fail(std::string("the file was replaced, but the folder could not be synced (") +
                    std::strerror(syncError) + ")");
    return true;
}
} // namespace


} // namespace ImageFiles

} // namespace VQ::Host::App
