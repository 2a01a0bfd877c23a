// The plug-in's row conversions over whole rows, in every pair of depths and
// the plane counts documents bring, against a reference made sample by
// sample in this file: the converted planes in place, the planes a document
// lacks at the depth's full value, nothing written past the row. Planar
// rows interleave and come back; the 16-bit channel order of the engine
// (alpha first) and back, interleaved and planar, at an offset overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/Exception.h"
#include "ps/PixelConvert.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;

namespace {

// Sample i of a row of depth bits, widened to double (float as it is).
double Sample(const std::vector<uint8_t>& row, int32_t bits, size_t i)
{
    if (bits == 8)
        return row[i];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row.data() + 2 * i, 2);
        return v;
    }
    float f;
    std::memcpy(&f, row.data() + 4 * i, 4);
    return f;
}

// One sample from depth a to depth b, by the editor's rules: 8 <-> 16 to
// nearest (8-bit white 255 is 16-bit white 32768), float 0..1, clamped.
double Reference(int32_t a, int32_t b, double v)
{
    if (a == b)
        return v;
    if (a == 8 && b == 16)
        return std::floor((v * 32768 + 127) / 255);
    if (a == 8)
        return float(v) / 255.0f;
    if (a == 16 && b == 8)
        return v > 32768 ? 255 : std::floor((v * 255 + 16384) / 32768);
    if (a == 16)
        return float(v) / 32768.0f;
    if (!(v > 0))
        return 0;  // negative, zero and not a number
    if (b == 8)
        return v > 1 ? 255 : std::floor(float(v) * 255.0f);
    return v >= 1 ? 32768 : std::floor(float(v) * 32768.0f + 0.5f);
}

// A row of pixels * planes samples of depth bits: every value of the depth
// in turn, and for float the ends and values beyond them.
std::vector<uint8_t> SourceRow(int32_t bits, size_t samples)
{
    std::vector<uint8_t> row(samples * size_t(bits / 8));
    const float odd[] = {0.0f, 1.0f, -0.25f, 1.5f, NAN, 0.5f, 1.0f / 3, 0.999f, 1e-7f};
    for (size_t i = 0; i < samples; ++i) {
        if (bits == 8) {
            row[i] = uint8_t(i * 37 + 11);
        } else if (bits == 16) {
            const uint16_t v = uint16_t((i * 4099 + 7) % 40000);  // beyond white too
            std::memcpy(row.data() + 2 * i, &v, 2);
        } else {
            const float f = i < 9 ? odd[i] : float((i * 7919) % 10007) / 10007.0f;
            std::memcpy(row.data() + 4 * i, &f, 4);
        }
    }
    return row;
}

TEST(PixelConvertRows, EveryDepthAndPlaneCountAgainstTheSampleReference)
{
    struct Planes {
        int32_t p, q;
    };
    const Planes planeCases[] = {{3, 4}, {4, 3}, {1, 2}, {2, 1}, {4, 4}, {3, 3}, {1, 1}, {2, 4}, {4, 1}, {5, 3}, {3, 5}};
    const ConvertServices none;
    for (int32_t a : {8, 16, 32})
        for (int32_t b : {8, 16, 32})
            for (const Planes& c : planeCases)
                for (uint64_t pixels : {uint64_t(1), uint64_t(7), uint64_t(300)}) {
                    const auto in = SourceRow(a, size_t(pixels) * size_t(c.p));
                    const size_t bytes = size_t(pixels) * size_t(c.q) * size_t(b / 8);
                    std::vector<uint8_t> out(bytes + 16, 0xA5);
                    ConvertChannels(none, c.p, c.q, a, b, in.data(), out.data(), pixels);
                    for (size_t g = bytes; g < out.size(); ++g)
                        ASSERT_EQ(out[g], 0xA5) << "written past the row: " << a << " -> " << b << ", " << c.p
                                                << " -> " << c.q << " planes";
                    const double full = b == 8 ? 255 : b == 16 ? 32768 : 1;
                    for (uint64_t x = 0; x < pixels; ++x)
                        for (int32_t i = 0; i < c.q; ++i) {
                            const double got = Sample(out, b, size_t(x) * size_t(c.q) + size_t(i));
                            const double want = i < c.p ? Reference(a, b, Sample(in, a, size_t(x) * size_t(c.p) + size_t(i)))
                                                        : full;
                            if (std::isnan(want))
                                ASSERT_TRUE(std::isnan(got));
                            else
                                ASSERT_EQ(got, want) << a << " -> " << b << " bits, " << c.p << " -> " << c.q
                                                     << " planes, pixel " << x << " plane " << i;
                        }
                }
}

TEST(PixelConvertRows, PlanarRowsInterleaveAndComeBackAtEveryDepth)
{
    for (int32_t bits : {8, 16, 32})
        for (int32_t planes : {1, 3, 4, 5}) {
            const int64_t width = 37, b = bits / 8, planeBytes = width * b + 6;  // planes apart by more than a row
            std::vector<uint8_t> planar(size_t(planeBytes * planes));
            for (size_t i = 0; i < planar.size(); ++i)
                planar[i] = uint8_t(i * 13 + 5);
            std::vector<uint8_t> row(size_t(width * planes * b) + 8, 0x5A);
            Interleave(planar.data(), planeBytes, row.data(), planes, bits, width);
            for (int64_t j = 0; j < width; ++j)
                for (int32_t i = 0; i < planes; ++i)
                    ASSERT_EQ(0, std::memcmp(row.data() + (j * planes + i) * b, planar.data() + i * planeBytes + j * b,
                                             size_t(b)))
                        << bits << " bits, " << planes << " planes, pixel " << j;
            for (size_t g = size_t(width * planes * b); g < row.size(); ++g)
                ASSERT_EQ(row[g], 0x5A);
            std::vector<uint8_t> back(planar.size(), 0);
            Deinterleave(row.data(), back.data(), planeBytes, planes, bits, width);
            for (int32_t i = 0; i < planes; ++i)
                ASSERT_EQ(0, std::memcmp(back.data() + i * planeBytes, planar.data() + i * planeBytes, size_t(width * b)))
                    << bits << " bits, " << planes << " planes, plane " << i;
        }
}

// Four-plane layers over memory of the test's own.
struct Memory {
    std::vector<uint8_t> bytes;
    Layer layer;
    Memory(int32_t bits, const VQ::IP::Rect& r, bool planar, int32_t order)
    {
        const int32_t b = bits / 8, w = r.x1 - r.x0, h = r.y1 - r.y0;
        layer.bits = bits;
        layer.planes = 4;
        layer.rect = layer.bounds = r;
        layer.order = order;
        if (planar) {
            layer.colBytes = b;
            layer.rowStride = w * b + 4;
            layer.planeBytes = layer.rowStride * h;
        } else {
            layer.planeBytes = b;
            layer.colBytes = 4 * b;
            layer.rowStride = 4 * b * w + 8;
        }
        bytes.resize(size_t(layer.planeBytes) * 4 + size_t(layer.rowStride) * size_t(h) + 16);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 29 + bits);
        layer.data = bytes.data();
    }
    ~Memory() { layer.data = nullptr; }
};

TEST(PixelConvertRows, ChannelOrderChangesInEveryLayoutAndDepth)
{
    struct Case {
        bool planarFrom, planarTo;
    };
    const VQ::IP::Rect from{-3, 2, 14, 9}, to{0, 4, 19, 12};  // overlap {0, 4, 14, 9}
    for (int32_t bits : {8, 16, 32})
        for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}})
            for (int32_t order : {Layer::kAlphaFirst, Layer::kEditorOrder}) {
                Memory s(bits, from, c.planarFrom, order == Layer::kAlphaFirst ? Layer::kEditorOrder : Layer::kAlphaFirst);
                Memory t(bits, to, c.planarTo, order);
                const std::vector<uint8_t> before = t.bytes;
                if (c.planarTo && !c.planarFrom) {
                    // The layer's copy refuses this layout pair in any order.
                    EXPECT_THROW(t.layer.CopyOverlap(s.layer), VQ::Exception);
                    continue;
                }
                t.layer.CopyOverlap(s.layer);
                const size_t b = size_t(bits / 8);
                // Alpha-first plane k holds the editor's plane (k + 3) % 4.
                for (int32_t y = to.y0; y < to.y1; ++y)
                    for (int32_t x = to.x0; x < to.x1; ++x)
                        for (int32_t k = 0; k < 4; ++k) {
                            const bool inside = x < 14 && y < 9;
                            const int32_t editorPlane = order == Layer::kAlphaFirst ? (k + 3) % 4 : (k + 1) % 4;
                            const uint8_t* got = t.layer.PixelAddress(x, y, k);
                            const uint8_t* want = inside ? s.layer.PixelAddress(x, y, editorPlane)
                                                         : before.data() + (got - t.bytes.data());
                            ASSERT_EQ(0, std::memcmp(got, want, b))
                                << bits << " bits, planar " << c.planarFrom << c.planarTo << ", order " << order
                                << ", pixel " << x << "," << y << " plane " << k;
                        }
            }
}

} // namespace
