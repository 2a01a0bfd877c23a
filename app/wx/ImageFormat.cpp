// Which format a file is: FreeImage's detectors over the formats the open
// dialog offers, the portable-anymap variant by its digit, and a Targa
// header checked against the file's size; also FreeImage's messages.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace VQ::Host::App::ImageFiles {

thread_local std::string t_lastDecoderMessage;

namespace {

void DecoderMessage(FREE_IMAGE_FORMAT, const char* message)
{
    t_lastDecoderMessage = message ? message : "";
}

// FreeImage hands TIFF files to the system's libtiff without handlers of its
// own, so libtiff would print its warnings (unknown tags and the like, which
// it skips) and errors on standard error. Warnings are dropped; an error
// becomes the decoder's message, as FreeImage's own are, except FreeImage's
// lookups of metadata tags that libtiff does not know ("TIFFFieldWithTag"),
// which it makes on every TIFF and which say nothing about the file.
void TiffError(const char* module, const char* format, va_list args)
{
    if (module && std::strcmp(module, "TIFFFieldWithTag") == 0)
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t_lastDecoderMessage = module && *module ? std::string(module) + ": " + text : std::string(text);
}

} // namespace

void InstallDecoderMessages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        FreeImage_SetOutputMessage(DecoderMessage);
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(TiffError);
    });
}


std::string DecoderFailure(const char* fallback)
{
    if (!t_lastDecoderMessage.empty())
        return t_lastDecoderMessage;
    return fallback;
}

namespace {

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

} // namespace

namespace {
// FreeImage splits each format's extension list with strtok, whose place in
// the string is one for the whole process: the batch and its read-ahead
// asking at once would walk each other's lists (or a freed one).
FREE_IMAGE_FORMAT FormatByName(const std::string& path)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    return FreeImage_GetFIFFromFilename(path.c_str());
}
} // namespace

bool CameraRawByNameOrSignature(const std::string& path)
{
    if (FormatByName(path) == FIF_RAW)
        return true;
    uint8_t h[16] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    auto starts = [&](const char* sig, size_t length, size_t at = 0) {
        return n >= at + length && std::memcmp(h + at, sig, length) == 0;
    };
    return starts("IIRO", 4) || starts("IIRS", 4) || starts("MMOR", 4) || // Olympus
           starts("IIU\0", 4) ||                                          // Panasonic
           starts("FUJIFILMCCD-RAW", 15) ||                                // Fujifilm
           starts("\0MRM", 4) ||                                          // Minolta
           starts("FOVb", 4) ||                                            // Sigma
           starts("II\x1a\0\0\0HEAPCCDR", 14) ||                           // Canon, older
           starts("ftypcrx ", 8, 4);                                       // Canon, newer
}

FREE_IMAGE_FORMAT DetectFormat(const std::string& path)
{
    // A Targa header has no signature, so almost any file passes its check:
    // it is taken for Targa only when its name says so.
    const bool namedTarga = FormatByName(path) == FIF_TARGA;
    for (FREE_IMAGE_FORMAT fif : kOfferedFormats)
        if ((fif != FIF_TARGA || namedTarga) && FreeImage_Validate(fif, path.c_str())) {
            if (IsPortableAnymap(fif)) {
                const FREE_IMAGE_FORMAT variant = PortableAnymapVariant(path);
                return variant != FIF_UNKNOWN ? variant : fif;
            }
            return fif;
        }
    // A raw file of a format of its own is none of the offered ones,
    // whatever its name says.
    if (CameraRawByNameOrSignature(path))
        return FIF_UNKNOWN;
    const FREE_IMAGE_FORMAT byName = FormatByName(path);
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

bool TargaDataComplete(int fd, uint64_t size)
{
    ByteReader r(fd, size);
    const int idLength = r.At(0), mapType = r.At(1), imageType = r.At(2);
    const int mapLength = r.Le16(5), mapDepth = r.At(7);
    const int width = r.Le16(12), height = r.Le16(14), depth = r.At(16);
    if (idLength < 0 || mapType < 0 || imageType < 0 || mapLength < 0 || mapDepth < 0 || width < 0 || height < 0 ||
        depth < 0)
        return false;
    if (imageType < 9)
        return true;
    const uint64_t mapBytes = mapType == 1 ? uint64_t(mapLength) * ((unsigned(mapDepth) + 7) / 8) : 0;
    const uint64_t pixelBytes = (unsigned(depth) + 7) / 8;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // Each packet: a count byte, then one pixel repeated (high bit set) or
    // that many pixels; every packet lies within the file and within one
    // row (FreeImage's decoder, like the format's own advice, takes no
    // packet across rows), and together they cover the image.
    uint64_t at = 18 + uint64_t(idLength) + mapBytes, covered = 0, inRow = 0;
    while (covered < pixels) {
        const int c = r.At(at);
        if (c < 0)
            return false;
        const uint64_t n = uint64_t(c & 0x7f) + 1;
        at += 1 + ((c & 0x80) ? pixelBytes : n * pixelBytes);
        inRow += n;
        if (at > size || inRow > uint64_t(width))
            return false;
        if (inRow == uint64_t(width))
            inRow = 0;
        covered += n;
    }
    return true;
}

bool PsdDataComplete(int fd, uint64_t size, bool walkRows)
{
    ByteReader r(fd, size);
    const int version = r.Be16(4);
    const int channels = r.Be16(12);
    const int64_t height = r.Be32(14), width = r.Be32(18);
    const int depth = r.Be16(22), mode = r.Be16(24);
    // The header as the format allows it (the decoder trusts the depth to
    // size its rows): 1 to 56 channels; sides up to 30000 pixels, 300000
    // in a large document (PSB); 1 bit for bitmaps only, else 8, 16 or 32
    // bits; bitmap, grey, indexed, RGB, CMYK, multichannel, duotone or Lab.
    const int64_t maxSide = version == 2 ? 300000 : 30000;
    if ((version != 1 && version != 2) || channels < 1 || channels > 56 || height < 1 || width < 1 ||
        height > maxSide || width > maxSide)
        return false;
    if (mode == 0 ? depth != 1 : (depth != 8 && depth != 16 && depth != 32))
        return false;
    if (mode < 0 || mode == 5 || mode == 6 || mode > 9)
        return false;
    // The colour mode data (an indexed image's palette of 256 colours, for
    // indices of 8 bits), the image resources and the layer and mask section
    // (a longer length in a large document) lie before the image.
    uint64_t at = 0, colourModeBytes = 0;
    if (!PsdImageStart(r, size, version, &at, &colourModeBytes) || (mode == 2 && (colourModeBytes != 768 || depth != 8)))
        return false;
    const int compression = r.Be16(at);
    if (compression != 1)
        return compression == 0;
    if (!walkRows)
        return true;
    // Run-length rows: a table of each row's byte count (two bytes each, four
    // in a large document), then the rows. Every packet must lie within its
    // row's count and within the row's width, and the packets must fill the
    // row: FreeImage's decoder copies a negative count past the row's end,
    // reads past a row whose packets overrun its count, and leaves what a
    // short row does not fill as its buffer held it.
    const uint64_t rows = uint64_t(channels) * uint64_t(height);
    const uint64_t countBytes = version == 2 ? 4 : 2;
    const uint64_t lineSize = depth == 1 ? (uint64_t(width) + 7) / 8 : uint64_t(width) * ((unsigned(depth) + 7) / 8);
    uint64_t table = at + 2, data = table + rows * countBytes;
    if (data > size)
        return false;
    for (uint64_t row = 0; row < rows; ++row) {
        const int64_t count = version == 2 ? r.Be32(table + row * 4) : r.Be16(table + row * 2);
        if (count < 0 || data + uint64_t(count) > size)
            return false;
        uint64_t in = 0, out = 0;
        while (in < uint64_t(count)) {
            const int c = r.At(data + in);
            if (c < 0)
                return false;
            in += 1;
            if (c < 128) {
                in += uint64_t(c) + 1;
                out += uint64_t(c) + 1;
            } else if (c > 128) {
                in += 1;
                out += 257 - uint64_t(c);
            }
            if (in > uint64_t(count) || out > lineSize)
                return false;
        }
        // A short row would leave the decoder's row buffer as it was
        // (uninitialised memory) in the image.
        if (out != lineSize)
            return false;
        data += uint64_t(count);
    }
    return true;
}

bool PnmHeaderFits(int fd, uint64_t size)
{
    // FreeImage reads each header number by skipping everything up to a
    // digit (a comment, from "#" to the line's end, included) and adding up
    // the digits in an int: more than nine digits overflow it, and the
    // decoder then sizes its rows and bitmap from different garbage. The same
    // walk here; a header cut short is left to the decoder, which refuses it.
    ByteReader r(fd, size);
    const int kind = r.At(1);
    const int numbers = kind == '1' || kind == '4' ? 2 : 3;
    uint64_t at = 2;
    for (int n = 0; n < numbers; ++n) {
        int c = r.At(at);
        while (c >= 0 && !(c >= '0' && c <= '9')) {
            if (c == '#') {
                bool first = true;
                for (c = r.At(++at); c >= 0; c = r.At(++at)) {
                    if (first && c == ' ')
                        first = false;
                    else if (c == '\n')
                        break;
                }
                if (c < 0)
                    return true;
            }
            if (c >= '0' && c <= '9')
                break;
            c = r.At(++at);
        }
        if (c < 0)
            return true;
        int digits = 0;
        while (c >= '0' && c <= '9') {
            if (++digits > 9)
                return false;
            c = r.At(++at);
        }
    }
    return true;
}

bool DeclaredSize(FREE_IMAGE_FORMAT fif, int fd, uint64_t* width, uint64_t* height)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    ByteReader r(fd, uint64_t(st.st_size));
    if (fif == FIF_GIF) {
        // The logical screen, then the first image's own rectangle, which
        // may be larger; the larger of each side counts.
        int w = r.Le16(6), h = r.Le16(8);
        const int flags = r.At(10);
        if (w < 0 || h < 0 || flags < 0)
            return false;
        uint64_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);
        for (int blocks = 0; blocks < 4096; ++blocks) {
            const int kind = r.At(at);
            if (kind == 0x21) {
                at += 2;
                for (int n = r.At(at); n > 0; n = r.At(at))
                    at += uint64_t(n) + 1;
                if (r.At(at) < 0)
                    break;
                at += 1;
            } else if (kind == 0x2C) {
                const int iw = r.Le16(at + 5), ih = r.Le16(at + 7);
                if (iw > w)
                    w = iw;
                if (ih > h)
                    h = ih;
                break;
            } else {
                break;
            }
        }
        *width = uint64_t(w), *height = uint64_t(h);
        return true;
    }
    if (fif == FIF_IFF) {
        // FORM, its size and type, then chunks of an id, a big-endian size
        // and the data padded to an even length; the bitmap header's first
        // two words are the size.
        uint64_t at = 12;
        for (int chunks = 0; chunks < 4096; ++chunks) {
            const int64_t length = r.Be32(at + 4);
            if (length < 0)
                return false;
            if (r.At(at) == 'B' && r.At(at + 1) == 'M' && r.At(at + 2) == 'H' && r.At(at + 3) == 'D') {
                const int w = r.Be16(at + 8), h = r.Be16(at + 10);
                if (w < 0 || h < 0)
                    return false;
                *width = uint64_t(w), *height = uint64_t(h);
                return true;
            }
            at += 8 + uint64_t(length) + (uint64_t(length) & 1);
        }
        return false;
    }
    return false;
}

std::string OverPixelBudget(uint64_t width, uint64_t height)
{
    if (width * height <= kMaxImagePixels)
        return {};
    return "the image declares " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
           std::to_string(kMaxImagePixels / 1000000) + " megapixels this program opens";
}

} // namespace VQ::Host::App::ImageFiles

namespace VQ::Host::App {

std::string SaveBackRefusal(const std::string& path)
{
    // Only regular files are read at all; the reader says why not.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return SaveBackRefusal(path, ImageFiles::DetectFormat(path));
}

} // namespace VQ::Host::App
