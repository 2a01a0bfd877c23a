// Checks of a file before the user's work starts, and the two models the
// writer keeps beyond FreeImage's defaults (grey, transparent palette).
#include "app/wx/ImageSaveBack.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageJpegSegments.h"
#include "app/wx/ImagePhotoshopResources.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace VQ::Host::App {

namespace {

using ImageFiles::BitmapGuard;

// A TIFF's first directory: grey samples with further (alpha) samples
// beside them, which FreeImage reads without the alpha or not at all.
bool TiffIsGreyWithAlpha(const std::string& path)
{
    TIFF* t = ImageFiles::OpenTiffQuietly(path);
    if (!t)
        return false;
    uint16_t photometric = 0, samples = 1;
    const bool hasPhotometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFClose(t);
    return hasPhotometric && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
           samples > 1;
}

// A PNG's colour type from its header: 4 is grey with alpha.
int PngColourType(const std::string& path)
{
    uint8_t h[26];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    const size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n != sizeof h || std::memcmp(h + 12, "IHDR", 4) != 0)
        return -1;
    return h[25];
}

// The pages or frames of a file; the writer writes the first alone. A
// TIFF's are the directories of its chain that hold anything, as the
// cut-short walk counted them: FreeImage stops at the first directory
// libtiff cannot read (one without a height or without image data) and
// would have the rest dropped, and counts an empty one, which holds
// nothing to keep. A reduced-resolution copy in the chain (a thumbnail) is
// one of them; directories the entries point at (EXIF, GPS, SubIFDs) are
// not in the chain. FreeImage's count stands where the walk stopped early,
// at damage it leaves to libtiff.
int PageCount(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    if (fif != FIF_TIFF && fif != FIF_GIF)
        return 1;
    const ImageFiles::TiffLayout tiff = fif == FIF_TIFF ? ImageFiles::TiffLayoutOf(path) : ImageFiles::TiffLayout{};
    if (tiff.reachedEnd)
        return int(std::max<uint64_t>(1, std::min<uint64_t>(tiff.pages, INT32_MAX)));
    FIMULTIBITMAP* m = FreeImage_OpenMultiBitmap(fif, path.c_str(), FALSE, TRUE, FALSE, 0);
    const int pages = m ? FreeImage_GetPageCount(m) : 1;
    if (m)
        FreeImage_CloseMultiBitmap(m, 0);
    return int(std::max<uint64_t>(uint64_t(pages), tiff.directories));
}

// What the user is told of a document whose layers the writer would
// merge: a Photoshop file's, or a TIFF's that Photoshop keeps its layers in.
std::string LayersRefusal(uint64_t layers, const char* one, const char* many)
{
    return "the file holds " + ImageFiles::CountOf(layers, one, many) + ", which saving would merge into one flat image";
}

// What the user is told of a TIFF's reduced copies of its photograph, which
// the writer does not write back: where they lie, for one or for several.
std::string ThumbnailsRefusal(uint64_t thumbnails, const char* one, const char* many)
{
    return "the file holds " +
           (thumbnails == 1 ? std::string("a thumbnail of its photograph ") + one
                            : std::to_string(thumbnails) + " thumbnails of its photograph " + many) +
           ", which saving would drop";
}

// A camera's raw file, or a TIFF whose images the writer cannot all carry:
// it writes one image, so the photograph beneath a reduced-resolution
// first directory, and the images in sub-directories (SubIFDs: the
// photograph or its reduced copies), would be lost. A reduced copy alone
// in its file (as a TIFF split into its images leaves it) is an image like
// any other. Empty for every other file.
std::string ImagesRefusal(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    if (fif != FIF_TIFF)
        return {};
    const ImageFiles::TiffLayout tiff = ImageFiles::TiffLayoutOf(path);
    if (tiff.raw || ImageFiles::CameraRawByNameOrSignature(path))
        return tiff.firstSensorData ? ImageFiles::kCameraRawSensorViewed : ImageFiles::kCameraRawPreviewViewed;
    if (tiff.firstReduced && (tiff.subImages > 0 || tiff.unreadableSubDirectories || tiff.directories > 1))
        return "the file's first image is a reduced-resolution copy of another image the file holds, and saving "
               "would keep only the copy";
    if (tiff.subImages > 0 && tiff.subThumbnails == tiff.subImages)
        return ThumbnailsRefusal(tiff.subThumbnails, "in a sub-directory", "in sub-directories");
    if (tiff.subImages > 0)
        return "the file holds " + ImageFiles::CountOf(tiff.subImages, "image", "images") +
               " in sub-directories that saving would drop";
    if (tiff.unreadableSubDirectories)
        return "the file names sub-directories that cannot be read, whose images saving would drop";
    return {};
}

// A Photoshop file's colour mode (2 for indexed colour), from its header; -1
// when the header cannot be read. FreeImage's encoder writes an indexed
// file's colour mode data with its length in the wrong byte order, so that
// no reader (FreeImage's own among them) opens what it wrote.
int PsdColourMode(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    uint8_t header[26];
    const bool read = std::fread(header, 1, sizeof header, f) == sizeof header && std::memcmp(header, "8BPS", 4) == 0;
    std::fclose(f);
    return read ? header[24] << 8 | header[25] : -1;
}

// The number of layers a Photoshop file keeps beside its composite image,
// from the layer section (or, in a 16 or 32-bit document, the tagged block
// that holds the layers instead); 0 for a flat file or one whose sections
// cannot be read, which the decoder then judges.
int PsdLayerCount(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    auto get = [&](int bytes, uint64_t* v) {
        uint8_t b[8];
        if (std::fread(b, 1, size_t(bytes), f) != size_t(bytes))
            return false;
        *v = 0;
        for (int i = 0; i < bytes; ++i)
            *v = *v << 8 | b[i];
        return true;
    };
    auto skip = [&](uint64_t n) { return n <= uint64_t(INT64_MAX) && fseeko(f, off_t(n), SEEK_CUR) == 0; };
    uint8_t header[26];
    if (std::fread(header, 1, sizeof header, f) != sizeof header || std::memcmp(header, "8BPS", 4) != 0)
        return 0;
    const int version = header[4] << 8 | header[5];
    if (version != 1 && version != 2)
        return 0;
    const int lengthBytes = version == 2 ? 8 : 4; // a large document's (PSB) section lengths
    uint64_t n = 0;
    // Colour mode data, image resources, then the layer and mask section.
    if (!get(4, &n) || !skip(n) || !get(4, &n) || !skip(n) || !get(lengthBytes, &n) || n == 0)
        return 0;
    const off_t sectionEnd = ftello(f) + off_t(std::min<uint64_t>(n, uint64_t(INT64_MAX) / 2));
    auto countAt = [&]() -> int {
        uint64_t c = 0;
        if (!get(2, &c))
            return 0;
        // Negative: the first alpha channel holds the merged transparency.
        const int count = int(int16_t(uint16_t(c)));
        return count < 0 ? -count : count;
    };
    uint64_t layerInfo = 0;
    if (!get(lengthBytes, &layerInfo))
        return 0;
    if (layerInfo > 0)
        return countAt();
    // Global layer mask, then tagged blocks to the end of the section.
    if (!get(4, &n) || !skip(n))
        return 0;
    for (int blocks = 0; blocks < 256 && ftello(f) + 12 <= sectionEnd; ++blocks) {
        char signature[4], key[4];
        if (std::fread(signature, 1, 4, f) != 4 || std::fread(key, 1, 4, f) != 4)
            return 0;
        if (std::memcmp(signature, "8BIM", 4) != 0 && std::memcmp(signature, "8B64", 4) != 0)
            return 0;
        const bool layers =
            std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0 || std::memcmp(key, "Layr", 4) == 0;
        // These keys take an 8-byte length in a large document.
        static const char* const kLong[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                            "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
        bool longLength = false;
        for (const char* k : kLong)
            longLength |= version == 2 && std::memcmp(key, k, 4) == 0;
        if (!get(longLength ? 8 : 4, &n))
            return 0;
        if (layers && n >= 2)
            return countAt();
        // Lengths are padded to an even count.
        if (!skip(n + (n & 1)))
            return 0;
    }
    return 0;
}

// A variant of its format the writer has no road back to, from the file's
// first bytes: a BigTIFF (version 43; Exiv2, which carries a TIFF's
// metadata, takes no such file, so the save would fail after the render)
// and a large Photoshop document (version 2; FreeImage's encoder writes a
// plain Photoshop file instead). Empty for every other file.
std::string VariantRefusal(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    if (fif != FIF_TIFF && fif != FIF_PSD)
        return {};
    uint8_t h[6] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    const bool read = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!read)
        return {};
    if (fif == FIF_TIFF) {
        const int version = h[0] == 'I' ? h[2] | h[3] << 8 : h[2] << 8 | h[3];
        return version == 43 ? "a BigTIFF file cannot be saved as one" : "";
    }
    const bool large = std::memcmp(h, "8BPS", 4) == 0 && (h[4] << 8 | h[5]) == 2;
    return large ? "a large Photoshop document (PSB) cannot be saved as one" : "";
}

} // namespace

std::string SaveBackRefusal(const std::string& path, int format)
{
    const FREE_IMAGE_FORMAT fif = static_cast<FREE_IMAGE_FORMAT>(format);
    if (fif == FIF_UNKNOWN)
        return {};
    if (const std::string changed = ChangedSinceRead(path); !changed.empty())
        return changed;
    // Put back here, the file is no longer the one the window showed. An
    // interrupted save comes first: what it left is as likely cut short
    // (the new contents up to where the copy stopped), and its message
    // says where the previous contents are.
    if (const ImageFiles::Recovery interrupted = ImageFiles::RecoverInterruptedRewrite(path);
        !interrupted.refusal.empty() || !interrupted.restored.empty())
        return interrupted.refusal.empty()
                   ? "an earlier save of this file was cut short, and its previous contents were put back"
                   : interrupted.refusal;
    if (ImageFiles::CutShort(path, fif))
        return ImageFiles::kCutShort;
    const char* name = FreeImage_GetFormatFromFIF(fif);
    if (!FreeImage_FIFSupportsWriting(fif))
        return std::string("the program cannot write ") + (name ? name : "such") + " files";
    if (std::string variant = VariantRefusal(path, fif); !variant.empty())
        return variant;
    if (std::string images = ImagesRefusal(path, fif); !images.empty())
        return images;
    const int pages = PageCount(path, fif);
    // A chain whose every directory after the first is a thumbnail of the
    // first (as scanners and cameras write it) holds one photograph, not
    // pages.
    if (pages > 1 && fif == FIF_TIFF)
        if (const ImageFiles::TiffLayout tiff = ImageFiles::TiffLayoutOf(path);
            tiff.reachedEnd && tiff.chainThumbnails == uint64_t(pages - 1))
            return ThumbnailsRefusal(tiff.chainThumbnails, "in its second directory",
                                     "in the directories after its own");
    if (pages > 1)
        return "the file holds " + std::to_string(pages) + (fif == FIF_GIF ? " frames" : " pages") +
               ", and only the first could be saved";
    if (fif == FIF_PSD)
        if (const int layers = PsdLayerCount(path); layers > 0)
            return LayersRefusal(uint64_t(layers), "layer", "layers");
    // A TIFF Photoshop saved with its layers keeps them in its own document
    // data: Photoshop would show them, not the retouched image, and drop the
    // retouch at its next save.
    if (fif == FIF_TIFF)
        if (const ImageFiles::TiffLayout tiff = ImageFiles::TiffLayoutOf(path); tiff.photoshopDocument)
            return tiff.photoshopLayers > 0
                       ? LayersRefusal(tiff.photoshopLayers, "Photoshop layer", "Photoshop layers")
                       : "the file holds Photoshop's document data (where it keeps layers), which saving would drop";
    // Photoshop's image resources are carried as far as they still hold,
    // which only resources that can be read tell.
    if (fif == FIF_TIFF) {
        std::vector<uint8_t> resources, kept;
        if (!PhotoshopResources::TiffImageResources(path, &resources) ||
            !PhotoshopResources::KeptBlocks(resources.data(), resources.size(), true, &kept))
            return PhotoshopResources::kUnreadable;
    }
    if (fif == FIF_PSD && PsdColourMode(path) == 2)
        return "an indexed-colour Photoshop file cannot be saved as one";
    if (fif == FIF_JPEG)
        if (const std::string structure = JpegStructureRefusalOfFile(path); !structure.empty())
            return structure;
    if (fif == FIF_TIFF && TiffIsGreyWithAlpha(path))
        return "a grey image with transparency cannot be saved as one";
    if (fif == FIF_PNG && PngColourType(path) == 4)
        return "a grey image with transparency cannot be saved as one";
    if (fif == FIF_PNG)
        if (std::string why = ImageFiles::PngRefusal(path); !why.empty())
            return why;

    // The header (the whole image from decoders that cannot stop there,
    // within the reader's pixel budget).
    ImageFiles::BitmapGuard header(ImageFiles::LoadBitmap(fif, path, FIF_LOAD_NOPIXELS | ImageFiles::CmykFlags(fif)));
    if (!header.p)
        return {};
    const FIICCPROFILE* icc = FreeImage_GetICCProfile(header.p);
    if ((icc && (icc->flags & FIICC_COLOR_IS_CMYK)) || FreeImage_GetColorType(header.p) == FIC_CMYK)
        return "a CMYK image would be saved as RGB";
    if (FreeImage_GetImageType(header.p) == FIT_BITMAP && FreeImage_GetBPP(header.p) == 1)
        return "a black-and-white image cannot be saved as one";
    return {};
}

namespace {
std::vector<std::pair<std::string, std::string>> RefusalsOf(const std::vector<std::string>& paths)
{
    std::vector<std::pair<std::string, std::string>> refused;
    for (const std::string& path : paths)
        if (std::string why = SaveBackRefusal(path); !why.empty())
            refused.emplace_back(path, std::move(why));
    return refused;
}

std::string Lines(const std::vector<std::pair<std::string, std::string>>& refused)
{
    std::string text;
    for (const auto& [path, why] : refused)
        text += (text.empty() ? "" : "\n") + path + ": " + why;
    return text;
}
} // namespace

std::string SaveBackRefusals(const std::vector<std::string>& paths) { return Lines(RefusalsOf(paths)); }

void TellImagesNotSaved(Host& host, const std::vector<std::string>& paths, const std::string& caption)
{
    const std::string list = SaveBackRefusals(paths);
    if (list.empty())
        return;
    host.ShowMessage("These images can be viewed, but OK cannot save over them and leaves them as they are:\n" + list,
                     caption, 0x1001);
}

bool ConfirmImagesNotSaved(Host& host, const std::string& caption)
{
    host.leftAsTold.clear();
    std::vector<std::pair<std::string, std::string>> refused = RefusalsOf(host.imagePaths);
    if (refused.empty())
        return true;
    const std::string list = Lines(refused);
    // Nothing else to save: there is nothing to ask, and nothing to do.
    if (refused.size() >= host.imagePaths.size()) {
        host.ShowMessage((refused.size() == 1 ? "OK cannot save over this image and leaves it as it is:\n"
                                              : "OK cannot save over these images and leaves them as they are:\n") +
                             list,
                         caption, 0x1001);
        return false;
    }
    // The question stays in sight below the list, however long the list.
    const int answer = host.ShowMessage("OK cannot save over these images and leaves them as they are:\n" + list,
                                        caption, 0x1005, "Save the other images?");
    // The box answers 2 for Cancel.
    if (answer == 2)
        return false;
    host.leftAsTold = std::move(refused);
    return true;
}

int GreyDepthOf(FIBITMAP* existing)
{
    if (!existing)
        return 0;
    switch (FreeImage_GetImageType(existing)) {
    case FIT_BITMAP:
        return FreeImage_GetBPP(existing) == 8 && FreeImage_GetColorType(existing) == FIC_MINISBLACK &&
                       !FreeImage_IsTransparent(existing)
                   ? 8
                   : 0;
    case FIT_UINT16:
        return 16;
    case FIT_FLOAT:
        return 32;
    default:
        return 0;
    }
}

FIBITMAP* ToGrey(FIBITMAP* bitmap, int greyBits)
{
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    const unsigned w = FreeImage_GetWidth(bitmap), h = FreeImage_GetHeight(bitmap);
    // Samples per pixel and their order in memory (R, G, B positions).
    int step = 0, r = 0, g = 1, b = 2;
    if (greyBits == 8 && type == FIT_BITMAP && (bpp == 24 || bpp == 32))
        step = int(bpp / 8), r = FI_RGBA_RED, g = FI_RGBA_GREEN, b = FI_RGBA_BLUE;
    else if (greyBits == 16 && (type == FIT_RGB16 || type == FIT_RGBA16))
        step = type == FIT_RGB16 ? 3 : 4;
    else if (greyBits == 32 && (type == FIT_RGBF || type == FIT_RGBAF))
        step = type == FIT_RGBF ? 3 : 4;
    else
        return nullptr;
    FIBITMAP* grey = greyBits == 8    ? FreeImage_Allocate(int(w), int(h), 8)
                     : greyBits == 16 ? FreeImage_AllocateT(FIT_UINT16, int(w), int(h))
                                      : FreeImage_AllocateT(FIT_FLOAT, int(w), int(h));
    if (!grey)
        return nullptr;
    if (greyBits == 8) {
        RGBQUAD* pal = FreeImage_GetPalette(grey);
        for (int i = 0; i < 256; ++i)
            pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(i), pal[i].rgbReserved = 0;
    }
    // Luma of Rec. 709, as FreeImage weighs grey; a grey pixel keeps its
    // value exactly.
    auto luma = [](double rv, double gv, double bv) { return 0.2126 * rv + 0.7152 * gv + 0.0722 * bv; };
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* src = FreeImage_GetScanLine(bitmap, int(y));
        uint8_t* dst = FreeImage_GetScanLine(grey, int(y));
        for (unsigned x = 0; x < w; ++x) {
            if (greyBits == 8) {
                const uint8_t* p = src + x * step;
                const double v = luma(p[r], p[g], p[b]);
                dst[x] = BYTE(std::min(255.0, v + 0.5));
            } else if (greyBits == 16) {
                uint16_t p[4];
                std::memcpy(p, src + x * step * 2, size_t(step) * 2);
                const double v = luma(p[0], p[1], p[2]);
                const uint16_t o = uint16_t(std::min(65535.0, v + 0.5));
                std::memcpy(dst + 2 * x, &o, 2);
            } else {
                float p[4];
                std::memcpy(p, src + x * step * 4, size_t(step) * 4);
                const float o = p[0] == p[1] && p[1] == p[2] ? p[0] : float(luma(p[0], p[1], p[2]));
                std::memcpy(dst + 4 * x, &o, 4);
            }
        }
    }
    return grey;
}

FIBITMAP* GreyLikeSource(FIBITMAP* written, FIBITMAP* existing, int greyBits)
{
    FIBITMAP* grey = ToGrey(written, greyBits);
    if (!grey)
        return nullptr;
    FreeImage_CloneMetadata(grey, written);
    const FIICCPROFILE* icc = existing ? FreeImage_GetICCProfile(existing) : nullptr;
    if (icc && icc->data && icc->size > 0)
        FreeImage_CreateICCProfile(grey, icc->data, icc->size);
    return grey;
}

int PaletteDepthOf(FIBITMAP* existing)
{
    if (!existing || FreeImage_GetImageType(existing) != FIT_BITMAP || GreyDepthOf(existing))
        return 0;
    const unsigned bpp = FreeImage_GetBPP(existing);
    return (bpp == 4 || bpp == 8) && FreeImage_GetPalette(existing) ? int(bpp) : 0;
}

namespace {

// A colour of the image as a palette stores it: R, G, B, alpha.
using Rgba = uint32_t;
Rgba Pack(unsigned r, unsigned g, unsigned b, unsigned a) { return r << 24 | g << 16 | b << 8 | a; }

// Colour indices of one byte each into a bitmap of the given depth, with the
// palette and its transparency table (no table when every entry is opaque).
FIBITMAP* IndexedBitmap(const std::vector<uint8_t>& indices, unsigned w, unsigned h, int bits,
                        const std::vector<Rgba>& palette)
{
    FIBITMAP* out = FreeImage_Allocate(int(w), int(h), bits);
    if (!out)
        return nullptr;
    RGBQUAD* pal = FreeImage_GetPalette(out);
    const size_t entries = size_t(1) << bits;
    std::vector<BYTE> table(entries, 255);
    bool transparent = false;
    for (size_t i = 0; i < entries; ++i) {
        const Rgba c = i < palette.size() ? palette[i] : Pack(0, 0, 0, 255);
        pal[i].rgbRed = BYTE(c >> 24), pal[i].rgbGreen = BYTE(c >> 16), pal[i].rgbBlue = BYTE(c >> 8);
        pal[i].rgbReserved = 0;
        table[i] = BYTE(c);
        transparent |= table[i] != 255;
    }
    for (unsigned y = 0; y < h; ++y) {
        BYTE* row = FreeImage_GetScanLine(out, int(y));
        const uint8_t* src = indices.data() + size_t(y) * w;
        if (bits == 8) {
            std::memcpy(row, src, w);
        } else {
            std::memset(row, 0, FreeImage_GetLine(out));
            for (unsigned x = 0; x < w; ++x)
                row[x / 2] |= BYTE(src[x] << (x % 2 ? 0 : 4));
        }
    }
    if (transparent)
        FreeImage_SetTransparencyTable(out, table.data(), int(entries));
    return out;
}

} // namespace

FIBITMAP* PaletteLikeSource(FIBITMAP* written, FIBITMAP* existing, int bits, bool transparency)
{
    if (bits != 4 && bits != 8)
        return nullptr;
    BitmapGuard rgba(FreeImage_GetImageType(written) == FIT_BITMAP && FreeImage_GetBPP(written) == 32
                              ? nullptr
                              : FreeImage_ConvertTo32Bits(written));
    FIBITMAP* src = rgba.p ? rgba.p : written;
    if (FreeImage_GetImageType(src) != FIT_BITMAP || FreeImage_GetBPP(src) != 32)
        return nullptr;
    const bool hasAlpha = transparency && FreeImage_GetBPP(written) == 32 && FreeImage_GetImageType(written) == FIT_BITMAP;
    const unsigned w = FreeImage_GetWidth(src), h = FreeImage_GetHeight(src);
    const size_t limit = size_t(1) << bits;
    auto colourAt = [&](unsigned x, unsigned y) {
        const BYTE* p = FreeImage_GetScanLine(src, int(y)) + 4 * x;
        return Pack(p[FI_RGBA_RED], p[FI_RGBA_GREEN], p[FI_RGBA_BLUE], hasAlpha ? p[FI_RGBA_ALPHA] : 255);
    };
    std::vector<uint8_t> indices(size_t(w) * h);
    std::vector<Rgba> palette;
    FIBITMAP* out = nullptr;

    // The file's own palette, when it holds every colour.
    if (existing && FreeImage_GetPalette(existing)) {
        const unsigned used = std::min<unsigned>(FreeImage_GetColorsUsed(existing), unsigned(limit));
        const RGBQUAD* pal = FreeImage_GetPalette(existing);
        const BYTE* table = FreeImage_GetTransparencyTable(existing);
        const unsigned tableSize = table ? unsigned(FreeImage_GetTransparencyCount(existing)) : 0;
        std::map<Rgba, uint8_t> index;
        for (unsigned i = 0; i < used; ++i) {
            const unsigned a = transparency && i < tableSize ? table[i] : 255;
            palette.push_back(Pack(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, a));
            index.emplace(palette.back(), uint8_t(i));
        }
        bool all = true;
        for (unsigned y = 0; y < h && all; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const auto it = index.find(colourAt(x, y));
                if (it == index.end()) {
                    all = false;
                    break;
                }
                indices[size_t(y) * w + x] = it->second;
            }
        if (all)
            out = IndexedBitmap(indices, w, h, bits, palette);
    }
    // A palette of the image's own colours, when they fit.
    if (!out) {
        palette.clear();
        std::map<Rgba, uint8_t> index;
        bool fits = true;
        for (unsigned y = 0; y < h && fits; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const Rgba c = colourAt(x, y);
                auto it = index.find(c);
                if (it == index.end()) {
                    if (palette.size() == limit) {
                        fits = false;
                        break;
                    }
                    it = index.emplace(c, uint8_t(palette.size())).first;
                    palette.push_back(c);
                }
                indices[size_t(y) * w + x] = it->second;
            }
        if (fits)
            out = IndexedBitmap(indices, w, h, bits, palette);
    }
    // The closest colours, and one transparent entry for the pixels below
    // half alpha.
    if (!out) {
        bool clear = false;
        for (unsigned y = 0; y < h && !clear && hasAlpha; ++y)
            for (unsigned x = 0; x < w; ++x)
                if ((colourAt(x, y) & 0xff) < 128) {
                    clear = true;
                    break;
                }
        const int colours = int(limit) - (clear ? 1 : 0);
        BitmapGuard rgb(FreeImage_ConvertTo24Bits(src));
        BitmapGuard q(rgb.p ? FreeImage_ColorQuantizeEx(rgb.p, FIQ_WUQUANT, colours, 0, nullptr) : nullptr);
        if (!q.p)
            return nullptr;
        const RGBQUAD* pal = FreeImage_GetPalette(q.p);
        palette.assign(limit, Pack(0, 0, 0, 255));
        for (int i = 0; i < colours; ++i)
            palette[size_t(i)] = Pack(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, 255);
        if (clear)
            palette[limit - 1] = Pack(0, 0, 0, 0);
        for (unsigned y = 0; y < h; ++y) {
            const BYTE* row = FreeImage_GetScanLine(q.p, int(y));
            for (unsigned x = 0; x < w; ++x)
                indices[size_t(y) * w + x] =
                    clear && (colourAt(x, y) & 0xff) < 128 ? uint8_t(limit - 1) : uint8_t(std::min<unsigned>(row[x], unsigned(colours - 1)));
        }
        out = IndexedBitmap(indices, w, h, bits, palette);
    }
    if (!out)
        return nullptr;
    FreeImage_CloneMetadata(out, written);
    const FIICCPROFILE* icc = FreeImage_GetICCProfile(written);
    if (icc && icc->data && icc->size > 0)
        FreeImage_CreateICCProfile(out, icc->data, icc->size);
    return out;
}

FIBITMAP* PaletteWithTransparency(FIBITMAP* rgb, const Layer& layer)
{
    const int w = layer.rect.x1 - layer.rect.x0, h = layer.rect.y1 - layer.rect.y0;
    if (layer.bits != 8 || layer.channels != 4 || !layer.alpha || !layer.data ||
        static_cast<int>(FreeImage_GetWidth(rgb)) != w || static_cast<int>(FreeImage_GetHeight(rgb)) != h)
        return nullptr;
    bool any = false;
    for (int y = 0; y < h && !any; ++y) {
        const uint8_t* row = layer.data + static_cast<int64_t>(y) * layer.rowStride;
        for (int x = 0; x < w; ++x)
            if (row[4 * x + 3] < 128) {
                any = true;
                break;
            }
    }
    if (!any)
        return nullptr;
    // 255 colours of the image, and the last entry for transparency.
    FIBITMAP* palette = FreeImage_ColorQuantizeEx(rgb, FIQ_WUQUANT, 255, 0, nullptr);
    if (!palette)
        return nullptr;
    for (int i = 0; i < h; ++i) {
        const uint8_t* row = layer.data + static_cast<int64_t>(h - 1 - i) * layer.rowStride;
        uint8_t* dst = FreeImage_GetScanLine(palette, i);
        for (int x = 0; x < w; ++x)
            if (row[4 * x + 3] < 128)
                dst[x] = 255;
    }
    BYTE table[256];
    std::memset(table, 255, sizeof table);
    table[255] = 0;
    FreeImage_SetTransparencyTable(palette, table, 256);
    return palette;
}

} // namespace VQ::Host::App
