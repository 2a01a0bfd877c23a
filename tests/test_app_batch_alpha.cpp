// OK over a PNG cut-out keeps its transparency: a feathered cut-out of skin
// tones (its alpha a soft-edged ellipse, clear outside), written with libpng
// at 8 and 16 bits, retouched by the batch with the defaults and with every
// shipped preset, and read back with libpng: the written alpha equals the
// file's, byte for byte, while the colours were retouched.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "skin/SkinParameters.h"
#include "support/TempFolder.h"

namespace {

using VQ::Host::App::SkinPluginApp;
using namespace VQ::Skin;

// A PNG as libpng stores it: RGBA rows of 8 or 16-bit samples (16-bit
// samples big-endian, as the format keeps them).
struct Png {
    // A colour type of -1 matches neither type that Channels() knows, so a Png that was never
    // filled has 0 channels.
    int width = 0, height = 0, bits = 0, colourType = -1;
    std::vector<std::vector<uint8_t>> rows;
    int Channels() const { return colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colourType == PNG_COLOR_TYPE_RGB ? 3 : 0; }
    // The bytes of sample c of pixel x in row y.
    std::vector<uint8_t> At(int x, int y, int c) const
    {
        // Samples lie interleaved without padding. In 16-bit RGBA, the alpha (c = 3) of pixel x =
        // 2 starts at (2 * 4 + 3) * 2 = 22 and takes bytes 22 and 23. Nothing is range-checked, so
        // x, y and c must lie inside the image.
        const size_t bytes = size_t(bits / 8), at = (size_t(x) * size_t(Channels()) + size_t(c)) * bytes;
        return std::vector<uint8_t>(rows[size_t(y)].begin() + long(at), rows[size_t(y)].begin() + long(at + bytes));
    }
};

bool WritePng(const std::string& path, const Png& image)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // libpng reports an error by jumping back here with a non-zero value. The else branch then
    // clears ok, and the clean-up below runs on success and failure alike.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), image.bits, image.colourType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (const auto& row : image.rows)
            png_write_row(png, row.data());
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(&png, &info);
    // The close comes first in the expression, so it happens even when ok is false, and a failed
    // final flush also makes the write a failure.
    return std::fclose(f) == 0 && ok;
}

bool ReadPng(const std::string& path, Png& image)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        image.width = int(png_get_image_width(png, info));
        image.height = int(png_get_image_height(png, info));
        image.bits = png_get_bit_depth(png, info);
        image.colourType = png_get_color_type(png, info);
        // No transformation is requested before this, so the rows arrive as the file stores them:
        // 263 RGBA pixels take 1052 bytes at 8 bits and 2104 at 16.
        const size_t rowBytes = png_get_rowbytes(png, info);
        // The rows belong to the caller's image and are allocated before any is read, so an error
        // jump out of png_read_row skips none of their destructors.
        image.rows.assign(size_t(image.height), std::vector<uint8_t>(rowBytes));
        for (auto& row : image.rows)
            png_read_row(png, row.data(), nullptr);
        png_read_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ok;
}

// Skin tones with a blotchy texture and noise, a warm highlight and a blue
// patch; as alpha a feathered ellipse (clear around it) whose opaque part
// also varies from left to right. Not square; 16-bit samples use their low
// bits too.
Png CutOut(int bits)
{
    Png image;
    image.width = 263, image.height = 191, image.bits = bits, image.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    const double top = bits == 8 ? 255 : 65535;
    uint32_t seed = 5;
    // The seed is fixed and the draws do not depend on the depth, so both depths start from the
    // same picture. The top 24 bits give a value in [0, 1), which becomes noise in [-0.04, 0.04).
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (double(seed >> 8) / double(1u << 24) - 0.5) * 0.08;
    };
    const double dark[3] = {222 / 255.0, 180 / 255.0, 166 / 255.0}, light[3] = {1.0, 202 / 255.0, 176 / 255.0};
    for (int y = 0; y < image.height; ++y) {
        std::vector<uint8_t> row;
        for (int x = 0; x < image.width; ++x) {
            const double t = 0.5 + 0.5 * std::sin(x * 0.21) * std::cos(y * 0.17);
            double v[4];
            for (int c = 0; c < 3; ++c)
                v[c] = dark[c] + (light[c] - dark[c]) * t + noise();
            // The highlight has full weight at (170, 70) and falls to about 0.37 at 12 pixels from
            // there.
            const double hx = (x - 170) / 12.0, hy = (y - 70) / 12.0, shine = std::exp(-(hx * hx + hy * hy));
            const double white[3] = {1.0, 240 / 255.0, 232 / 255.0};
            for (int c = 0; c < 3; ++c)
                v[c] = v[c] * (1 - shine) + white[c] * shine;
            // Set after the noise and the highlight, so the patch is one flat colour over x 41 to
            // 79 and y 121 to 159.
            if (x > 40 && x < 80 && y > 120 && y < 160)
                v[0] = 0.2, v[1] = 0.3, v[2] = 0.8;
            const double ex = (x - 131) / 105.0, ey = (y - 95) / 80.0, d = std::sqrt(ex * ex + ey * ey);
            // The first factor is 1 up to d = 0.7 and falls to 0 at d = 1; the second rises from
            // 0.4 at the left edge to 1 at the right, and is 0.7 at the centre. The flat part ends
            // near x = 204, so alpha peaks at about 0.87 and no pixel is fully opaque.
            v[3] = std::clamp((1.0 - d) / 0.3, 0.0, 1.0) * (0.4 + 0.6 * x / (image.width - 1));
            for (double s : v) {
                // Noise can push a light tone above 1, hence the clamp before scaling. At 16 bits
                // 0.5 becomes 32768, stored high byte first as 0x80, 0x00; at 8 bits only the low
                // byte is pushed.
                const unsigned q = unsigned(std::lround(std::clamp(s, 0.0, 1.0) * top));
                if (bits == 16)
                    row.push_back(uint8_t(q >> 8));
                row.push_back(uint8_t(q));
            }
        }
        image.rows.push_back(row);
    }
    return image;
}

struct AlphaBatch {
    int bits;
    const char* preset;  // "" for the defaults
};

// GoogleTest finds this by argument type and uses it to describe the parameter in its messages.
void PrintTo(const AlphaBatch& c, std::ostream* os) { *os << c.bits << " bits, " << (c.preset[0] ? c.preset : "defaults"); }

// The preset folder is a static of Host, shared by every test in the process, so it is saved
// before each case and put back after it, even when an ASSERT ends the body early.
class BatchAlpha : public ::testing::TestWithParam<AlphaBatch> {
protected:
    void SetUp() override { presetFolder_ = VQ::Host::App::Host::presetFolder; }
    void TearDown() override { VQ::Host::App::Host::presetFolder = presetFolder_; }

private:
    std::string presetFolder_;
};

TEST_P(BatchAlpha, WrittenAlphaIsTheFilesByteForByte)
{
    const AlphaBatch& c = GetParam();
    VQ::Testing::TempFolder dir;
    const std::string path = dir.File("cut-out.png");
    const Png original = CutOut(c.bits);
    ASSERT_TRUE(WritePng(path, original));

    VQ::Host::App::Host::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets/";
    SkinPluginApp plugin;
    plugin.AddImage(path);
    plugin.ResizeParameterSets();
    auto& set = *plugin.CurrentParameters();
    set.SetBool(false, kUseGPU);
    if (c.preset[0]) {
        ASSERT_NE(plugin.PresetStore(), nullptr);
        ASSERT_GT(plugin.PresetStore()->Find(c.preset), 0u) << c.preset;
        set.SetText(c.preset, kPreset);
        // The name is stored first, so that the set handed over with the notification already
        // holds it.
        plugin.ParameterChanged(set, kPreset);
    }
    plugin.RunBatch();
    ASSERT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();

    Png written;
    ASSERT_TRUE(ReadPng(path, written));
    // These checks must stop the test: the loops below index the written rows with the original's
    // coordinates and read channel 3, which would run past a smaller image or one without alpha.
    ASSERT_EQ(written.width, original.width);
    ASSERT_EQ(written.height, original.height);
    ASSERT_EQ(written.bits, c.bits);
    ASSERT_EQ(written.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    int64_t alphaChanged = 0, colourChanged = 0, clear = 0, soft = 0;
    std::string first;
    for (int y = 0; y < original.height; ++y)
        for (int x = 0; x < original.width; ++x) {
            const std::vector<uint8_t> a = original.At(x, y, 3);
            // The increment runs for each differing pixel, but only the first one, when the count
            // was still 0, records its position.
            if (written.At(x, y, 3) != a && alphaChanged++ == 0)
                first = "first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            // Both tests look at the whole sample: a 16-bit alpha of 0x0001 counts as soft, not
            // clear.
            const bool zero = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
            const bool full = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0xff; });
            clear += zero;
            soft += !zero && !full;
            for (int ch = 0; ch < 3; ++ch)
                colourChanged += written.At(x, y, ch) != original.At(x, y, ch);
        }
    EXPECT_EQ(alphaChanged, 0) << first;
    // The cut-out has clear pixels and a wide soft edge; the batch retouched
    // the picture.
    EXPECT_GT(clear, 5000);
    // The ellipse covers about pi * 105 * 80 = 26,400 of the 50,233 pixels, and its flat middle
    // counts as soft too.
    EXPECT_GT(soft, 20000);
    // Counted per channel, up to three for each pixel, against a floor of 50,233 / 10 = 5,023.
    EXPECT_GT(colourChanged, int64_t(original.width) * original.height / 10);
}

// Seven settings, the defaults and six presets, each at both depths. The names must match the
// preset store's, or the Find check fails.
INSTANTIATE_TEST_SUITE_P(
    PresetsAndDepths, BatchAlpha,
    ::testing::Values(AlphaBatch{8, ""}, AlphaBatch{8, "Light Smoothing"}, AlphaBatch{8, "Warm Skin"},
                      AlphaBatch{8, "Shine Control"}, AlphaBatch{8, "Portrait Finish"}, AlphaBatch{8, "Soft Glow"},
                      AlphaBatch{8, "Strong Smoothing"}, AlphaBatch{16, ""}, AlphaBatch{16, "Light Smoothing"},
                      AlphaBatch{16, "Warm Skin"}, AlphaBatch{16, "Shine Control"}, AlphaBatch{16, "Portrait Finish"},
                      AlphaBatch{16, "Soft Glow"}, AlphaBatch{16, "Strong Smoothing"}),
    [](const ::testing::TestParamInfo<AlphaBatch>& info) {
        // Test names may hold only letters, digits and underscores and must be unique, so {16,
        // "Warm Skin"} becomes Bits16_Warm_Skin.
        std::string n = "Bits" + std::to_string(info.param.bits) + "_";
        const std::string preset = info.param.preset[0] ? info.param.preset : "Defaults";
        for (char ch : preset)
            n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

} // namespace
