// Image files and colour profiles made by the tests: a temporary folder,
// ICC profiles built with Little CMS, and files written with FreeImage,
// libjpeg and libtiff directly.
#pragma once
#include <FreeImage.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace VQ::Testing {

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// An RGB profile with the Adobe RGB (1998) primaries, D65 white and a gamma
// of 563/256.
std::vector<uint8_t> AdobeRgbCompatibleProfile();
// A grey profile (D65 white, gamma 2.2).
std::vector<uint8_t> GreyProfile();
// An input profile for CMYK whose A2B0 table is the naive conversion
// R = (1 - C)(1 - K), G = (1 - M)(1 - K), B = (1 - Y)(1 - K) in sRGB.
std::vector<uint8_t> CmykProfile();

// A profile (a Little CMS handle) as the bytes of its ICC file; empty when
// it cannot be saved.
std::vector<uint8_t> ProfileBytes(void* profile);
// True for an RGB profile with sRGB's red colorant.
bool IsSrgb(void* profile);

// A 24-bit bitmap whose pixels differ by position: red 9x, green 17y, blue
// x + y (mod 256), rows in FreeImage's order.
FIBITMAP* ColourBitmap(int w, int h);
// A 24-bit bitmap of pseudo-random bytes from seed, so that no encoder packs
// it much below its raw size.
FIBITMAP* NoiseBitmap(int w, int h, uint32_t seed);
// The sample portrait scaled to w x h (bicubic) as a 24-bit bitmap, with a
// little sensor noise from seed (up to four levels down, three up), as every
// photograph has; null when the portrait cannot be read.
FIBITMAP* NoisyPortrait(int w, int h, uint32_t seed);
// A 4 x 2 PCX of 8 bits with a palette: FreeImage reads it, but has no
// encoder for it.
void WritePcx(const std::string& path);
// A 240 x 180 PNG of skin-like tones with a darker band, whose place and
// blue say which one it is; throws where it cannot be written.
void WriteBandedPhoto(const std::string& path, int which);

// Float RGB through a profile (its ICC bytes) to sRGB, perceptual intent, by
// Little CMS: the reference for the reader's conversion of float images.
class FloatToSrgb {
public:
    explicit FloatToSrgb(const std::vector<uint8_t>& profile);
    ~FloatToSrgb();
    FloatToSrgb(const FloatToSrgb&) = delete;
    FloatToSrgb& operator=(const FloatToSrgb&) = delete;
    void operator()(const float in[3], float out[3]) const;

private:
    void* source_;
    void* srgb_;
    void* transform_;
};

// A test case's name made from a file name: dots become underscores.
std::string CaseNameOf(std::string fileName);

// Saves a FreeImage bitmap and unloads it; false when FreeImage refused.
bool SaveAndUnload(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, const std::string& path, int flags = 0);

// A CMYK JPEG of w x h pixels, 8 x 8 blocks of one colour each; cmyk holds
// C, M, Y, K per pixel (0 = no ink). The file stores inverted values with an
// Adobe marker, as image editors write them.
void WriteCmykJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& cmyk,
                   const std::vector<uint8_t>& profile);
// A CMYK TIFF of 8 or 16 bits per sample; samples C, M, Y, K per pixel.
void WriteCmykTiff(const std::string& path, int w, int h, int bits, const void* samples,
                   const std::vector<uint8_t>& profile);

// A Photoshop file's header for w x h of 8 bits, the channels and the
// colour mode given (3: RGB, 2: indexed).
std::vector<uint8_t> PsdHeader(int w, int h, int channels, int mode);
// A Photoshop file of w x h, RGB, 8 bits, made by hand: its composite image
// (raw planes) and before it as many layers as given, each the full size;
// tagged keeps them in a tagged block ("Lr16"), as 16-bit documents do.
void WritePsd(const std::string& path, int w, int h, int layers, bool tagged = false);

} // namespace VQ::Testing
