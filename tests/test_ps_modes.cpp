// Colour models and selections through the plug-in host: CMYK and Lab
// documents go to RGB through the editor's colour-space suite and back, on
// both roads (advanceState requests and channel ports), with and without
// transparency; a selection is read as the editor holds it and the result is
// kept inside it. The render inverts red at the layer's depth, so every
// expectation is worked by hand through the test editor's colour models.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

// Red becomes white - red (white 255, 32768 or 1.0); the rest is copied.
struct InvertRedHost : Host {
    int32_t renderedMode = -1;
    bool HasAlpha() const override { return true; }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&,
                const std::vector<Layer*>*) override
    {
        renderedMode = input.mode;
        output.CopyOverlap(input);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x) {
                uint8_t* p = output.PixelAddress(x, y, 0);
                if (output.bits == 8) {
                    *p = uint8_t(255 - *p);
                } else if (output.bits == 16) {
                    uint16_t v;
                    std::memcpy(&v, p, 2);
                    v = uint16_t(32768 - v);
                    std::memcpy(p, &v, 2);
                } else {
                    float v;
                    std::memcpy(&v, p, 4);
                    v = 1.0f - v;
                    std::memcpy(p, &v, 4);
                }
            }
    }
};

int32_t lastMode = -1;

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    InvertRedHost host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
    if (selector == filterSelectorStart)
        lastMode = host.renderedMode;
}

void Put(Document& d, int32_t x, int32_t y, int32_t plane, uint32_t v)
{
    if (d.bits == 8) {
        *d.At(x, y, plane) = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(d.At(x, y, plane), &s, 2);
    }
}

uint32_t Get(Document& d, int32_t x, int32_t y, int32_t plane)
{
    if (d.bits == 8)
        return *d.At(x, y, plane);
    uint16_t s;
    std::memcpy(&s, d.At(x, y, plane), 2);
    return s;
}

// One pixel before and after, in the document's colour planes.
struct Pixel {
    std::array<uint32_t, 4> before, after;
};

struct ModeCase {
    const char* name;
    int16_t mode;
    int32_t bits;
    int32_t colourPlanes;
    std::vector<Pixel> pixels;
};

// Worked by hand through the test editor's models (the suite rounds to
// nearest). CMYK: white is no ink, RGB = (C, M, Y) x K / white; back,
// K = max(R, G, B) and each ink = channel x white / K. Lab: G = L,
// R = L + 2 (a - middle), B = L + 2 (b - middle), middle 128 or 16384.
const std::vector<ModeCase>& ModeCases()
{
    static const std::vector<ModeCase> cases = {
        {"CMYK 8",
         plugInModeCMYKColor,
         8,
         4,
         {
             // RGB (255, 255, 255), red inverted to 0.
             {{255, 255, 255, 255}, {0, 255, 255, 255}},
             // RGB (200, 100, 50) -> (55, 100, 50): K 100, C 140.25, Y 127.5.
             {{200, 100, 50, 255}, {140, 255, 128, 100}},
             // K 0.2 of white: RGB (51, 0, 0) -> (204, 0, 0).
             {{255, 0, 0, 51}, {255, 0, 0, 204}},
         }},
        {"CMYK 16",
         plugInModeCMYK64,
         16,
         4,
         {
             // RGB (32768, 16384, 8192) -> (0, 16384, 8192): K 16384.
             {{32768, 16384, 8192, 32768}, {0, 32768, 16384, 16384}},
             // K one half: RGB (16384, 16384, 16384), red stays 16384.
             {{32768, 32768, 32768, 16384}, {32768, 32768, 32768, 16384}},
         }},
        {"Lab 8",
         plugInModeLabColor,
         8,
         3,
         {
             // RGB (124, 100, 100) -> (131, 100, 100): a = 128 + 15.5.
             {{100, 140, 128, 0}, {100, 144, 128, 0}},
             // RGB (200, 200, 144) -> (55, 200, 144): a = 128 - 72.5.
             {{200, 128, 100, 0}, {200, 56, 100, 0}},
             // Black: red 255 gives a = 255.5, held at 255.
             {{0, 128, 128, 0}, {0, 255, 128, 0}},
         }},
        {"Lab 16",
         plugInModeLab48,
         16,
         3,
         {
             {{16384, 16384, 16384, 0}, {16384, 16384, 16384, 0}},
             // RGB (17232, 10000, 10000) -> (15536, ...): a = 16384 + 2768.
             {{10000, 20000, 16384, 0}, {10000, 19152, 16384, 0}},
             // RGB (30000, 30000, 17232) -> (2768, ...).
             {{30000, 16384, 10000, 0}, {30000, 2768, 10000, 0}},
         }},
    };
    return cases;
}

// Every case on both roads, flat and with transparency, on a document of a
// few rows so the pixels also sit at the ends of rows and columns.
TEST(PluginModes, CmykAndLabGoThroughRgbAndBack)
{
    for (const ModeCase& c : ModeCases())
        for (bool ports : {false, true})
            for (bool transparency : {false, true}) {
                const int32_t n = int32_t(c.pixels.size());
                Document doc;
                doc.width = 5;
                doc.height = n;
                doc.mode = c.mode;
                doc.bits = c.bits;
                doc.transparency = transparency;
                doc.planes = c.colourPlanes + (transparency ? 1 : 0);
                doc.pixels.assign(size_t(doc.width) * size_t(doc.height) * size_t(doc.planes) * doc.Sample(), 0);
                const uint32_t opacity = c.bits == 8 ? 77 : 12345;
                for (int32_t y = 0; y < n; ++y)
                    for (int32_t x = 0; x < doc.width; ++x) {
                        for (int32_t p = 0; p < c.colourPlanes; ++p)
                            Put(doc, x, y, p, c.pixels[size_t(y)].before[size_t(p)]);
                        if (transparency)
                            Put(doc, x, y, c.colourPlanes, opacity + uint32_t(x));
                    }
                TestEditor editor(doc);
                editor.offerChannelPorts = ports;
                const std::string what = std::string(c.name) + (ports ? " ports" : " requests") +
                                         (transparency ? " with transparency" : " flat");
                ASSERT_EQ(editor.RunFilter(Entry), 0) << what << ": " << editor.ErrorString();
                EXPECT_EQ(lastMode, c.bits == 8 ? plugInModeRGBColor : plugInModeRGB48) << what;
                for (int32_t y = 0; y < n; ++y)
                    for (int32_t x = 0; x < doc.width; ++x) {
                        for (int32_t p = 0; p < c.colourPlanes; ++p) {
                            ASSERT_EQ(Get(doc, x, y, p), c.pixels[size_t(y)].after[size_t(p)])
                                << what << " pixel " << x << "," << y << " plane " << p;
                        }
                        if (transparency) {
                            ASSERT_EQ(Get(doc, x, y, c.colourPlanes), opacity + uint32_t(x)) << what;
                        }
                    }
                EXPECT_EQ(editor.liveBuffers, 0) << what;
                // Colours go through the suite at the document's depth.
                const char* suite = c.bits == 8 ? "Convert8" : "Convert16";
                EXPECT_NE(std::find(editor.calls.begin(), editor.calls.end(), suite), editor.calls.end()) << what;
            }
}

// Selections of several shapes: the selection layer reads the editor's
// selection on both roads (and at half scale through the ports, every second
// pixel), and the editor keeps the original outside it and mixes in
// proportion inside a soft edge.
struct SelectionCase {
    const char* name;
    int32_t width, height;
    uint8_t (*value)(int32_t x, int32_t y);
};

TEST(PluginModes, ASelectionIsReadAsTheEditorHoldsItAndLimitsTheChange)
{
    const std::vector<SelectionCase> cases = {
        {"left half", 40, 30, [](int32_t x, int32_t) { return uint8_t(x < 20 ? 255 : 0); }},
        {"hole", 33, 47, [](int32_t x, int32_t y) { return uint8_t(x > 5 && x < 20 && y > 10 && y < 40 ? 0 : 255); }},
        {"soft ramp", 64, 9, [](int32_t x, int32_t) { return uint8_t(x * 4); }},
        {"one row", 300, 1, [](int32_t x, int32_t) { return uint8_t(x % 3 == 0 ? 255 : 0); }},
    };
    for (const SelectionCase& c : cases)
        for (bool ports : {false, true})
            for (bool transparency : {false, true}) {
                Document doc;
                doc.width = c.width;
                doc.height = c.height;
                doc.transparency = transparency;
                doc.planes = transparency ? 4 : 3;
                doc.pixels.resize(size_t(c.width) * size_t(c.height) * size_t(doc.planes));
                for (size_t i = 0; i < doc.pixels.size(); ++i)
                    doc.pixels[i] = uint8_t(i * 11 % 253);
                doc.selection.resize(size_t(c.width) * size_t(c.height));
                for (int32_t y = 0; y < c.height; ++y)
                    for (int32_t x = 0; x < c.width; ++x)
                        doc.selection[size_t(y) * size_t(c.width) + size_t(x)] = c.value(x, y);
                const std::string what = std::string(c.name) + (ports ? " ports" : " requests") +
                                         (transparency ? " with transparency" : " flat");
                const Document before = doc;

                // The selection layer as the plug-in loads it.
                {
                    TestEditor editor(doc);
                    editor.offerChannelPorts = ports;
                    editor.Run([](int16_t, void*, intptr_t*, int16_t*) {}, filterSelectorParameters);
                    TestEditor::current = &editor;
                    EXPECT_EQ(editor.record.filterCase, transparency ? 5 : 2) << what;
                    InvertRedHost host;
                    int16_t result = 0;
                    intptr_t data = 0;
                    host.Attach(&editor.record, false, &data, &result, "x");
                    const bool halve = ports && c.height > 1;
                    for (float scale : halve ? std::vector<float>{1.0f, 0.5f} : std::vector<float>{1.0f}) {
                        Layer mask(&host);
                        const VRect whole = ScaleRect({0, 0, c.height, c.width}, scale);
                        host.LoadPreviewLayer(mask, 1, whole, scale);
                        ASSERT_NE(mask.data, nullptr) << what;
                        EXPECT_EQ(mask.bits, 8) << what;
                        EXPECT_EQ(mask.planes, 1) << what;
                        EXPECT_EQ(mask.rect.x1, whole.right) << what;
                        EXPECT_EQ(mask.rect.y1, whole.bottom) << what;
                        // The editor samples the pixel where each reduced
                        // pixel starts.
                        const int32_t w = whole.right, h = whole.bottom;
                        for (int32_t y = mask.rect.y0; y < mask.rect.y1; ++y)
                            for (int32_t x = mask.rect.x0; x < mask.rect.x1; ++x)
                                ASSERT_EQ(*mask.PixelAddress(x, y), c.value(x * c.width / w, y * c.height / h))
                                    << what << " scale " << scale << " at " << x << "," << y;
                    }
                    host.ResetRequest(false);
                }

                TestEditor editor(doc);
                editor.offerChannelPorts = ports;
                ASSERT_EQ(editor.RunFilter(Entry), 0) << what << ": " << editor.ErrorString();
                for (int32_t y = 0; y < c.height; ++y)
                    for (int32_t x = 0; x < c.width; ++x) {
                        const double m = c.value(x, y) / 255.0;
                        const int r = *const_cast<Document&>(before).At(x, y, 0);
                        // Red inverted, mixed by the selection; the other
                        // planes kept.
                        ASSERT_EQ(*doc.At(x, y, 0), std::lround(r + (255 - 2 * r) * m)) << what << " " << x << "," << y;
                        for (int32_t p = 1; p < doc.planes; ++p)
                            ASSERT_EQ(*doc.At(x, y, p), *const_cast<Document&>(before).At(x, y, p)) << what;
                    }
                EXPECT_EQ(editor.liveBuffers, 0) << what;
            }
}

} // namespace
