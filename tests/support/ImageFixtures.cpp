/*
 * Makes bitmaps, colour profiles and image files for tests, with pixels computed from position, a
 * seed or the sample portrait, so that the same arguments give the same picture. Little CMS
 * handles become ICC bytes in ProfileBytes, and such bytes are what FloatToSrgb and the two CMYK
 * writers take. A bitmap returned from here belongs to the caller, who can end its life with
 * SaveAndUnload. PCX and Photoshop files are put together byte by byte in a vector and leave
 * through WriteBytes.
 */
#include "support/ImageFixtures.h"
#include "support/PngFiles.h"

#include <jpeglib.h>
#include <lcms2.h>
#include <stdlib.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace VQ::Testing {

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    if (!std::filesystem::is_regular_file(path))
        return {};
    // In blocks: a character at a time, a megabyte file took seconds under
    // the thread checker, and the kill tests read one a hundred times.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    char block[1 << 16];
    // The last block is usually short, which fails the read but leaves its size in gcount. A file
    // of 70000 bytes comes as 65536, then 4464, and the next read gets 0 and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.insert(bytes.end(), block, block + in.gcount());
    return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ProfileBytes(void* profile)
{
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(profile, nullptr, &n))
        return {};
    std::vector<uint8_t> bytes(n);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &n))
        return {};
    return bytes;
}

bool IsSrgb(void* profile)
{
    if (!profile || cmsGetColorSpace(profile) != cmsSigRgbData)
        return false;
    // The tag still belongs to the profile, so it is not freed here, and ref has to stay open
    // until the comparison is done.
    auto* red = static_cast<cmsCIEXYZ*>(cmsReadTag(profile, cmsSigRedColorantTag));
    cmsHPROFILE ref = cmsCreate_sRGBProfile();
    auto* refRed = static_cast<cmsCIEXYZ*>(cmsReadTag(ref, cmsSigRedColorantTag));
    const bool same = red && refRed && std::abs(red->X - refRed->X) < 1e-4 && std::abs(red->Y - refRed->Y) < 1e-4;
    cmsCloseProfile(ref);
    return same;
}

FIBITMAP* NoiseBitmap(int w, int h, uint32_t seed)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    uint32_t s = seed;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = FreeImage_GetScanLine(b, y);
        for (int i = 0; i < 3 * w; ++i) {
            s = s * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat quickly: the
            // lowest one just alternates between 0 and 1.
            row[i] = uint8_t(s >> 24);
        }
    }
    return b;
}

FIBITMAP* NoisyPortrait(int w, int h, uint32_t seed)
{
    const std::string portrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";
    FIBITMAP* source = FreeImage_Load(FIF_PNG, portrait.c_str(), 0);
    if (!source)
        return nullptr;
    FIBITMAP* scaled = FreeImage_Rescale(source, w, h, FILTER_BICUBIC);
    FreeImage_Unload(source);
    FIBITMAP* rgb = FreeImage_ConvertTo24Bits(scaled);
    FreeImage_Unload(scaled);
    for (int y = 0; y < h; ++y) {
        BYTE* p = FreeImage_GetScanLine(rgb, y);
        for (int i = 0; i < w * 3; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top three bits give 0 to 7, and less 4 that is -4 to 3. The sum is done in int
            // and clamped, so that 254 + 3 ends at 255 and does not wrap to 1.
            p[i] = BYTE(std::clamp(int(p[i]) + int(seed >> 29) - 4, 0, 255));
        }
    }
    return rgb;
}

FIBITMAP* ColourBitmap(int w, int h)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
            p[FI_RGBA_RED] = uint8_t(x * 9), p[FI_RGBA_GREEN] = uint8_t(y * 17), p[FI_RGBA_BLUE] = uint8_t(x + y);
        }
    return b;
}

// The members are initialised in the order the class declares them, which opens both profiles
// before the transform that is built from them. The object owns all three handles; as copying is
// deleted, the destructor releases each one once.
FloatToSrgb::FloatToSrgb(const std::vector<uint8_t>& profile)
    : source_(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()))),
      srgb_(cmsCreate_sRGBProfile()),
      transform_(cmsCreateTransform(source_, TYPE_RGB_FLT, srgb_, TYPE_RGB_FLT, INTENT_PERCEPTUAL, 0))
{
}

FloatToSrgb::~FloatToSrgb()
{
    cmsDeleteTransform(transform_);
    cmsCloseProfile(source_);
    cmsCloseProfile(srgb_);
}

void FloatToSrgb::operator()(const float in[3], float out[3]) const { cmsDoTransform(transform_, in, out, 1); }

std::string CaseNameOf(std::string fileName)
{
    for (char& c : fileName)
        if (c == '.')
            c = '_';
    return fileName;
}

void WriteBandedPhoto(const std::string& path, int which)
{
    const int w = 240, h = 180;
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
            // The picture has eight stripes of 30 pixels, and the parity of which says whether the
            // even or the odd ones are darker. 0 and 2 therefore share their stripes and differ in
            // blue alone, 140 against 180.
            const bool band = (x / 30) % 2 == which % 2;
            p[FI_RGBA_RED] = uint8_t(band ? 120 : 230), p[FI_RGBA_GREEN] = uint8_t(170 + (x + y) % 20);
            p[FI_RGBA_BLUE] = uint8_t(140 + which * 20);
        }
    if (!SaveAndUnload(b, FIF_PNG, path))
        throw std::runtime_error("cannot write " + path);
}

void WritePcx(const std::string& path)
{
    std::vector<uint8_t> pcx(128, 0);
    pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[8] = 3, pcx[10] = 1, pcx[65] = 1, pcx[66] = 4;
    for (uint8_t i = 1; i <= 8; ++i)
        pcx.push_back(i);
    // This marker and the 768 palette bytes must end the file, since readers look for the palette
    // counting back from the end.
    pcx.push_back(0x0c);
    for (int i = 0; i < 768; ++i)
        pcx.push_back(uint8_t(i));
    WriteBytes(path, pcx);
}

namespace {
// Takes over the handle: p is closed whether or not it could be saved, and must not be used
// afterwards.
std::vector<uint8_t> Serialise(cmsHPROFILE p)
{
    std::vector<uint8_t> bytes = ProfileBytes(p);
    cmsCloseProfile(p);
    return bytes;
}

// Little CMS calls this for each node of the table, with cargo the transform from sRGB to Lab.
// Inks run from 0 to 65535: full M and Y without C and K give RGB 1, 0, 0, and full K gives black
// whatever the rest. Returning 0 would stop the sampling.
int CmykSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
    const double rgb[3] = {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
    cmsCIELab lab;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}
} // namespace

std::vector<uint8_t> AdobeRgbCompatibleProfile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* g = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {g, g, g};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile holds its own copy of the curve, so g can go now; it stands three times in
    // curves but is freed once.
    cmsFreeToneCurve(g);
    return Serialise(p);
}

std::vector<uint8_t> GreyProfile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE p = cmsCreateGrayProfile(&white, g);
    cmsFreeToneCurve(g);
    return Serialise(p);
}

std::vector<uint8_t> CmykProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    // The version comes before the tags because Little CMS picks the table type from it when A2B0
    // is written.
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigInputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, CmykSampler, toLab, 0);
    // The pipeline owns the stage from here on, so clut is not freed by itself. cmsWriteTag copies
    // what it is given, which lets pipe and desc go before the profile is serialised.
    cmsPipelineInsertStage(pipe, cmsAT_END, clut);
    cmsWriteTag(p, cmsSigAToB0Tag, pipe);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU* desc = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(desc, "en", "US", "Test CMYK");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
    cmsMLUfree(desc);
    cmsPipelineFree(pipe);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return Serialise(p);
}

bool SaveAndUnload(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, const std::string& path, int flags)
{
    // A null bitmap counts as a failed save, so the result of a maker that failed can be passed
    // straight in.
    const bool ok = bitmap && FreeImage_Save(fif, bitmap, path.c_str(), flags);
    if (bitmap)
        FreeImage_Unload(bitmap);
    return ok;
}

void WriteCmykJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& cmyk,
                   const std::vector<uint8_t>& profile)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, so that is set first; for CMYK they also turn on the
    // Adobe marker.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    if (!profile.empty())
        jpeg_write_icc_profile(&c, profile.data(), static_cast<unsigned>(profile.size()));
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>(255 - cmyk[static_cast<size_t>(y) * row.size() + i]);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

void WriteCmykTiff(const std::string& path, int w, int h, int bits, const void* samples,
                   const std::vector<uint8_t>& profile)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    if (!profile.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
    // The rows of samples are packed without padding: 10 pixels take 40 bytes at 8 bits and 80 at
    // 16. Samples of 16 bits are in the machine's own byte order, which is also what TIFFOpen
    // writes by default.
    const size_t rowBytes = static_cast<size_t>(w) * 4 * static_cast<size_t>(bits / 8);
    for (int y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<uint8_t*>(static_cast<const uint8_t*>(samples) + y * rowBytes),
                          static_cast<uint32_t>(y), 0);
    TIFFClose(t);
}

std::vector<uint8_t> PsdHeader(int w, int h, int channels, int mode)
{
    std::vector<uint8_t> psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    PutBe16(psd, uint32_t(channels));
    PutBe32(psd, uint32_t(h));
    PutBe32(psd, uint32_t(w));
    PutBe16(psd, 8);
    PutBe16(psd, uint32_t(mode));
    return psd;
}

// A Photoshop file of w x h, RGB, 8 bits, made by hand: its composite image
// (raw planes), and before it as many layers, each the full size with three
// raw channels and a name; tagged puts them in a tagged block ("Lr16"), as
// documents of 16 bits keep them.
void WritePsd(const std::string& path, int w, int h, int layers, bool tagged)
{
    std::vector<uint8_t> psd = PsdHeader(w, h, 3, 3); // RGB
    PutBe32(psd, 0); // colour mode data
    PutBe32(psd, 0); // image resources
    std::vector<uint8_t> info;
    if (layers > 0) {
        PutBe16(info, uint32_t(layers));
        for (int l = 0; l < layers; ++l) {
            PutBe32(info, 0), PutBe32(info, 0), PutBe32(info, uint32_t(h)), PutBe32(info, uint32_t(w));
            PutBe16(info, 3);
            for (int c = 0; c < 3; ++c) {
                PutBe16(info, uint32_t(c));
                // The length counts the two bytes of the compression code written ahead of each
                // plane below.
                PutBe32(info, uint32_t(2 + w * h));
            }
            info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
            // Must match the bytes the next three statements write. The name is a length byte and
            // three letters, four bytes in all, so it needs no padding; its last letter is a digit
            // for l up to 9.
            PutBe32(info, 4 + 4 + 4); // mask, blending ranges, name of three letters
            PutBe32(info, 0);
            PutBe32(info, 0);
            info.insert(info.end(), {3, 'L', 'a', uint8_t('0' + l)});
        }
        for (int l = 0; l < layers; ++l)
            for (int c = 0; c < 3; ++c) {
                PutBe16(info, 0);
                for (int i = 0; i < w * h; ++i)
                    info.push_back(uint8_t(i * (c + 1) + l));
            }
        // The layer info has to be of even length: one layer of 3 x 3 gives 2 + 64 + 33 = 99
        // bytes, padded to 100.
        if (info.size() % 2)
            info.push_back(0);
    }
    if (info.empty()) {
        PutBe32(psd, 0);
    } else if (tagged) {
        // Counts the two empty length fields, 12 bytes of signature, key and length, and the info
        // itself: 120 for 100 bytes of info. The untagged form below comes to 108.
        PutBe32(psd, uint32_t(4 + 4 + 12 + info.size()));
        PutBe32(psd, 0); // no layer info of its own
        PutBe32(psd, 0); // global layer mask
        psd.insert(psd.end(), {'8', 'B', 'I', 'M', 'L', 'r', '1', '6'});
        PutBe32(psd, uint32_t(info.size()));
        psd.insert(psd.end(), info.begin(), info.end());
    } else {
        PutBe32(psd, uint32_t(4 + info.size() + 4));
        PutBe32(psd, uint32_t(info.size()));
        psd.insert(psd.end(), info.begin(), info.end());
        PutBe32(psd, 0); // global layer mask
    }
    // One compression code serves all three planes of the composite, unlike the layers, where each
    // plane has its own.
    PutBe16(psd, 0); // raw composite
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i)
            psd.push_back(uint8_t(i * 7 + c * 50));
    WriteBytes(path, psd);
}

} // namespace VQ::Testing
