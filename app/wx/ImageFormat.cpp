// Which format a file is: FreeImage's detectors over the formats the open
// dialog offers, the portable-anymap variant by its digit, and a Targa
// header checked against the file's size; also FreeImage's messages.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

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
