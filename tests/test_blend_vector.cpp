// The vector blend kernels: every mode in every format and every vector
// build this processor runs against the generic build, at opacities in and
// outside 0..1 and over values beyond the channel's range, over geometries a
// row walk can get wrong (row offsets, short and long rows, bands away from
// the origin, layers that cover the band only in part, bottom-up rows), the
// layer exchange of Behind, position independence, the quoted values,
// progress and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ip/blend/BlendEntries.h"
#include "ip/blend/BlendPixel.h"
#include "ip/blend/BlendVectorModes.h"
#include "base/HostServices.h"
#include "ip/core/KernelFormat.h"
#include "support/CpuBuilds.h"
#include "test_blend_reference.h"

using namespace VQ::IP;
using VQ::CpuFeatures;
using VQ::DetectCpuFeatures;
using VQ::kCpuSSE2;
using VQ::kCpuSSE3;
using VQ::kCpuSSE41;
using VQ::kCpuSSSE3;

namespace {

constexpr CpuFeatures kSse41Word = kCpuSSE41 | kCpuSSSE3 | kCpuSSE3 | kCpuSSE2;
constexpr CpuFeatures kSsse3Word = kCpuSSSE3 | kCpuSSE3 | kCpuSSE2;
constexpr CpuFeatures kSse2Word = kCpuSSE2;

// Every build of the blend family this processor runs, the generic one (0)
// first: a band forced onto the SSE2 or SSSE3 word takes those entries (and
// whatever they leave to the generic build).
const std::vector<CpuFeatures>& BlendBuilds()
{
    static const std::vector<CpuFeatures> words = VQ::Test::RunnableBuilds({kSse2Word, kSsse3Word, kSse41Word});
    return words;
}

bool HostHasSse41() { return (DetectCpuFeatures() & kCpuSSE41) != 0; }

#define SKIP_WITHOUT_SSE41()                                                                                        \
    if (!HostHasSse41())                                                                                             \
    GTEST_SKIP() << "the processor has no SSE4.1"

// A pixel as (R, G, B, A) in stored units.
using Pix = std::array<float, 4>;

struct FormatInfo {
    int pixelBytes;
    int sampleBytes;
    Depth depth;
    float white;
    int pos[4];  // memory position of R, G, B, A
};

FormatInfo Info(KernelFormat f)
{
    return DispatchKernelFormat(f, [](auto tag) {
        using T = typename decltype(tag)::Traits;
        return FormatInfo{T::pixelBytes, static_cast<int>(sizeof(typename T::Sample)), T::depth,
                          static_cast<float>(T::white), {T::R, T::G, T::B, T::A}};
    });
}

// An image of one format whose first pixel lies offset bytes past a 64-byte
// boundary; rows may run bottom-up.
struct Image {
    FormatInfo fi;
    Rect rect;
    std::vector<uint8_t> mem;
    ImageView view;

    Image(KernelFormat f, const Rect& r, int offset, bool bottomUp = false, uint8_t fill = 0xA5) : fi(Info(f)), rect(r)
    {
        const int64_t w = r.x1 - r.x0, h = r.y1 - r.y0;
        const int64_t stride = ((w * fi.pixelBytes + 15) / 16) * 16 + 48;  // keeps the offset on every row
        mem.assign(static_cast<size_t>(stride * h + 128 + offset), fill);
        uint8_t* base = mem.data() + (64 - reinterpret_cast<uintptr_t>(mem.data()) % 64) % 64 + offset;
        view.rect = r;
        view.stride = bottomUp ? -stride : stride;
        view.data = bottomUp ? base + stride * (h - 1) : base;
    }
    uint8_t* Sample(int32_t x, int32_t y, int c) const
    {
        return view.Row(y) + static_cast<int64_t>(x - rect.x0) * fi.pixelBytes + fi.pos[c] * fi.sampleBytes;
    }
    void Put(int32_t x, int32_t y, const Pix& p)
    {
        for (int c = 0; c < 4; ++c) {
            uint8_t* s = Sample(x, y, c);
            switch (fi.depth) {
            case Depth::F: std::memcpy(s, &p[c], 4); break;
            case Depth::U8: *s = static_cast<uint8_t>(p[c]); break;
            case Depth::S16: {
                const int16_t v = static_cast<int16_t>(p[c]);
                std::memcpy(s, &v, 2);
                break;
            }
            default: {
                const uint16_t v = static_cast<uint16_t>(p[c]);
                std::memcpy(s, &v, 2);
            }
            }
        }
    }
    Pix Get(int32_t x, int32_t y) const
    {
        Pix p;
        for (int c = 0; c < 4; ++c) {
            const uint8_t* s = Sample(x, y, c);
            switch (fi.depth) {
            case Depth::F: std::memcpy(&p[c], s, 4); break;
            case Depth::U8: p[c] = *s; break;
            case Depth::S16: {
                int16_t v;
                std::memcpy(&v, s, 2);
                p[c] = v;
                break;
            }
            default: {
                uint16_t v;
                std::memcpy(&v, s, 2);
                p[c] = v;
            }
            }
        }
        return p;
    }
};

struct Lcg {
    uint32_t s;
    uint32_t Next() { return s = s * 1664525u + 1013904223u; }
    float Uniform() { return static_cast<float>(Next() >> 8) / 16777216.0f; }
};

// A value of 0..white: stored units for integers, 0..1 for float; a quarter
// of the alphas transparent or opaque.
float Value(const FormatInfo& fi, Lcg& g, bool alpha)
{
    float u = g.Uniform();
    if (alpha) {
        const uint32_t pick = g.Next() >> 29;
        if (pick == 0)
            u = 0.0f;
        else if (pick == 1)
            u = 1.0f;
    }
    return fi.depth == Depth::F ? u : std::floor(u * fi.white + 0.5f);
}

// A value anywhere the format can store: one in eight beyond white (and,
// where the encoding holds them, below 0: any signed word, any unsigned
// 15-bit word, floats from -0.5 to 1.5); alphas as Value gives them
// otherwise.
float WideValue(const FormatInfo& fi, Lcg& g, bool alpha)
{
    if ((g.Next() >> 29) != 0)
        return Value(fi, g, alpha);
    const float u = g.Uniform();
    switch (fi.depth) {
    case Depth::F: return u * 2.0f - 0.5f;
    case Depth::S16: return std::floor(u * 65535.0f) - 32768.0f;
    case Depth::U15: return std::floor(u * 65535.0f);
    default: return std::floor(u * fi.white + 0.5f);
    }
}

void FillWide(Image& im, Lcg& g)
{
    for (int32_t y = im.rect.y0; y < im.rect.y1; ++y)
        for (int32_t x = im.rect.x0; x < im.rect.x1; ++x)
            im.Put(x, y, {WideValue(im.fi, g, false), WideValue(im.fi, g, false), WideValue(im.fi, g, false),
                          WideValue(im.fi, g, true)});
}

void Fill(Image& im, Lcg& g)
{
    for (int32_t y = im.rect.y0; y < im.rect.y1; ++y)
        for (int32_t x = im.rect.x0; x < im.rect.x1; ++x)
            im.Put(x, y, {Value(im.fi, g, false), Value(im.fi, g, false), Value(im.fi, g, false), Value(im.fi, g, true)});
}

// The vector and the generic build may differ by one unit where their
// roundings part (ties to even against half up, scaled against stored-unit
// arithmetic); float results by the rounding of differently ordered sums.
// An integer blend that is composited may also differ before it is: by half
// a unit where only the generic build rounds it, by a unit where both
// truncate (Add, Subtract, Divide) a value scaled a little differently.
// That reaches the result times the compositing's gain, and stays within
// the one unit while the gain is at most 1.
bool Near(const FormatInfo& fi, float a, float b, double blendError = 0.0, double gain = 0.0)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    if (fi.depth == Depth::F)
        return std::fabs(a - b) <= 4e-6f * std::max(1.0f, std::fabs(b));
    return std::fabs(a - b) <= (gain <= 1.0 ? 1.0 : 1.0 + blendError * gain);
}

// The modes whose colour is a per-channel or whole-colour blend laid over
// the backdrop by the compositing step.
bool ComposesABlend(int32_t mode)
{
    switch (mode) {
    case kBlendNormal: case kBlendBehind: case kBlendReplace: case kBlendAlphaAdd: case kBlendLuminescentPremul:
    case kBlendStencilAlpha: case kBlendStencilLuma: case kBlendSilhouetteAlpha: case kBlendSilhouetteLuma:
    case kBlendDarken: case kBlendLighten: case kBlendSoftLight: case kBlendClassicColorBurn:
    case kBlendClassicColorDodge: case kBlendClassicDifference: case kBlendDarkerColor: case kBlendLighterColor:
        return false;
    default:
        return mode >= 0 && mode < kBlendModeCount;
    }
}

// How far the two builds' blends of a mode may part before compositing, in
// stored units (ComposesABlend).
double BlendError(int32_t mode)
{
    return mode == kBlendAdd || mode == kBlendSubtract || mode == kBlendDivide ? 1.0 : 0.5;
}

// How much the compositing step magnifies an error in the blend: ab x f,
// from the stored alphas and the opacity (f = as / ao, or as where ao is not
// positive). Near 1 for opacities in 0..1; a negative opacity can bring ao
// close to 0 and make it large.
double CompositeGain(const FormatInfo& fi, float pa, float sa, float opacity)
{
    const double ab = pa / fi.white, as = double(sa) * opacity / fi.white;
    const double ao = (as + ab) - as * ab;
    const double f = ao > 0.0 ? as / ao : as;
    return std::fabs(ab * f);
}

// Where both builds copy or truncate stored values without rounding between
// them: Replace (colours mixed in stored units and truncated, the source's
// alpha copied) and the colours the stencils and silhouettes copy.
bool BitExact(int32_t mode, int c)
{
    if (mode == kBlendReplace)
        return true;
    const bool stencil = mode == kBlendStencilAlpha || mode == kBlendStencilLuma || mode == kBlendSilhouetteAlpha ||
                         mode == kBlendSilhouetteLuma;
    return stencil && c < 3;
}

// The source's weighted luma minus the backdrop's, exactly (a position a
// layer does not cover reads transparent black).
double WeightedDifference(const Image& in0, const Image& in1, int32_t x, int32_t y)
{
    auto at = [&](const Image& im) {
        const Rect& r = im.rect;
        return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1 ? im.Get(x, y) : Pix{0, 0, 0, 0};
    };
    const Pix b = at(in0), s = at(in1);
    return 0.3 * (double(s[0]) - b[0]) + 0.59 * (double(s[1]) - b[1]) + 0.11 * (double(s[2]) - b[2]);
}

bool Covers(const Rect& r, int32_t x, int32_t y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }

BlendRef::Dep DepOf(Depth d)
{
    switch (d) {
    case Depth::U8: return BlendRef::Dep::U8;
    case Depth::S16: return BlendRef::Dep::S16;
    case Depth::U15: return BlendRef::Dep::U15;
    case Depth::U16: return BlendRef::Dep::U16;
    default: return BlendRef::Dep::F;
    }
}

// Where the SSE4.1 build's arithmetic is its own, what it gives for the
// pixel (BlendRef::Sse41Blend, bit for bit) or for a blend the generic build
// limits (BlendRef::Sse41Unlimited, within tolerance): 2 and 1; 0 where it
// is to agree with the generic build.
int OwnValue(CpuFeatures word, const FormatInfo& fi, int32_t mode, const Pix& b, const Pix& s, float opacity, Pix& own)
{
    if ((word & kCpuSSE41) == 0)
        return 0;
    if (BlendRef::Sse41Blend(DepOf(fi.depth), mode, b, s, opacity, own))
        return 2;
    return BlendRef::Sse41Unlimited(DepOf(fi.depth), mode, b, s, opacity, own) ? 1 : 0;
}

std::string Where(KernelFormat f, int32_t mode, int32_t x, int32_t y)
{
    return std::string(KernelFormatName(f)) + " " + BlendModeName(mode) + " (" + std::to_string(mode) + ") at " +
           std::to_string(x) + ", " + std::to_string(y);
}

void Render(CpuFeatures word, KernelFormat f, Image& out, const Image& in0, const Image& in1, const Rect& band,
            int32_t mode, float opacity)
{
    VQ::Testing::ScopedCpuFeatures forced(word);
    VQ::Image::Progress quiet;
    BlendRenderBand(f, out.view, in0.view, in1.view, band, quiet, mode, opacity);
}

const std::vector<int32_t>& VectorModes()
{
    static const std::vector<int32_t> modes = [] {
        std::vector<int32_t> m;
        for (int32_t i = 0; i < kBlendModeCount; ++i)
            if (BlendModeVectorBuilt(i))
                m.push_back(i);
        m.push_back(-1);
        m.push_back(43);
        return m;
    }();
    return modes;
}

} // namespace

// Every mode, in every format, is answered by the vector build: no band falls
// through to the generic build, whatever the mode number.
TEST(BlendVectorDispatch, EveryModeAndFormatIsAnswered)
{
    SKIP_WITHOUT_SSE41();
    using Entry = bool (*)(const ImageView&, const ImageView&, const ImageView&, const Rect&, VQ::Image::Progress&,
                           int32_t, float);
    const Entry entries[] = {BlendEntrySse41_AbgrF,   BlendEntrySse41_Abgr8,  BlendEntrySse41_AbgrS16,
                             BlendEntrySse41_ArgbF,   BlendEntrySse41_Argb8,  BlendEntrySse41_ArgbU15,
                             BlendEntrySse41_ArgbS16, BlendEntrySse41_BgraF,  BlendEntrySse41_Bgra8,
                             BlendEntrySse41_BgraU15, BlendEntrySse41_BgraS16, BlendEntrySse41_RgbaF,
                             BlendEntrySse41_Rgba8,   BlendEntrySse41_RgbaU16, BlendEntrySse41_RgbaS16};
    static_assert(sizeof entries / sizeof entries[0] == kKernelFormatCount);
    VQ::Image::Progress quiet;
    for (int fi = 0; fi < kKernelFormatCount; ++fi) {
        const KernelFormat f = static_cast<KernelFormat>(fi);
        Image out(f, {0, 0, 5, 1}, 0), in0(f, {0, 0, 5, 1}, 0), in1(f, {0, 0, 5, 1}, 0);
        for (int32_t mode = -2; mode <= kBlendModeCount + 1; ++mode)
            EXPECT_TRUE(entries[fi](out.view, in0.view, in1.view, {0, 0, 5, 1}, quiet, mode, 0.5f))
                << KernelFormatName(f) << " mode " << mode;
        for (int32_t mode : {INT32_MIN, -1000, 1000, INT32_MAX})
            EXPECT_TRUE(entries[fi](out.view, in0.view, in1.view, {0, 0, 5, 1}, quiet, mode, 0.5f))
                << KernelFormatName(f) << " mode " << mode;
    }
    for (int32_t mode = 0; mode < kBlendModeCount; ++mode)
        EXPECT_TRUE(BlendModeVectorBuilt(mode)) << mode;
}

// Every mode in one format, in every vector build this processor runs,
// against the generic build: opacities 0, 0.5 and 1, below 0 and above 1;
// partial alphas and values beyond the channel's range (blends that leave
// it, Add, Subtract and Divide among them, are not steered around); output
// rows at 0, 4 and 8 bytes past 16-byte alignment (sources at other
// offsets), rows of 1 to 9 pixels and a long odd one, bands away from the
// origin, and two layers each covering the band in part.
class BlendVectorParity : public ::testing::TestWithParam<int> {};

TEST_P(BlendVectorParity, MatchesGenericBuild)
{
    const KernelFormat f = static_cast<KernelFormat>(GetParam());
    const FormatInfo fi = Info(f);
    int failures = 0;
    for (int32_t mode : VectorModes()) {
        for (int offset : {0, 4, 8}) {
            if (offset % fi.sampleBytes != 0)
                continue;
            for (int32_t w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 71}) {
                const int32_t h = 6;
                // Every other geometry lies away from the origin, at odd coordinates.
                const int32_t ox = w % 2 ? -37 : 0, oy = w % 2 ? 11 : 0;
                const Rect band{ox, oy, ox + w, oy + h};
                const Rect rb{ox - 2, oy + 1, ox + w - w / 3, oy + h + 2}, rs{ox + w / 4, oy - 1, ox + w + 3, oy + h - 1};
                Lcg g{static_cast<uint32_t>(mode * 7919 + w * 31 + offset)};
                Image in0(f, rb, (offset + 4) % 12 / fi.sampleBytes * fi.sampleBytes, w == 5);
                Image in1(f, rs, offset);
                FillWide(in0, g);
                FillWide(in1, g);
                // The band lies inside a larger output, whose other pixels
                // must keep their fill.
                const Rect outRect{ox - 1, oy - 2, ox + w + 2, oy + h + 1};
                for (float opacity : {0.0f, 0.5f, 1.0f, -0.3f, 1.7f}) {
                    Image gen(f, outRect, offset), fill(f, outRect, offset);
                    Render(0, f, gen, in0, in1, band, mode, opacity);
                    for (CpuFeatures word : BlendBuilds()) {
                        if (word == 0)
                            continue;
                        Image vec(f, outRect, offset);
                        Render(word, f, vec, in0, in1, band, mode, opacity);
                        for (int32_t y = outRect.y0; y < outRect.y1; ++y)
                            for (int32_t x = outRect.x0; x < outRect.x1; ++x) {
                                const Pix a = vec.Get(x, y), b = gen.Get(x, y);
                                if (x < band.x0 || x >= band.x1 || y < band.y0 || y >= band.y1) {
                                    const Pix untouched = fill.Get(x, y);
                                    if (std::memcmp(a.data(), untouched.data(), sizeof a) != 0 && ++failures <= 8)
                                        ADD_FAILURE() << Where(f, mode, x, y) << " lies outside the band but was written";
                                    continue;
                                }
                                // The two builds sum the weighted differences in
                                // another order: within rounding of a tie they
                                // may pick different pixels.
                                if ((mode == kBlendDarkerColor || mode == kBlendLighterColor) &&
                                    std::fabs(WeightedDifference(in0, in1, x, y)) < 1e-3 * fi.white)
                                    continue;
                                const Pix pb = Covers(rb, x, y) ? in0.Get(x, y) : Pix{0, 0, 0, 0};
                                const Pix ps = Covers(rs, x, y) ? in1.Get(x, y) : Pix{0, 0, 0, 0};
                                double gain = 0.0;
                                if (ComposesABlend(mode))
                                    gain = CompositeGain(fi, pb[3], ps[3], opacity);
                                // Where the two builds' arithmetic parts, the
                                // SSE4.1 build's own value.
                                Pix own;
                                if (const int kind = OwnValue(word, fi, mode, pb, ps, opacity, own)) {
                                    for (int c = 0; c < 4; ++c) {
                                        const bool ok = kind == 2 ? (std::isnan(own[c]) ? std::isnan(a[c]) : std::memcmp(&a[c], &own[c], 4) == 0)
                                                                  : std::fabs(a[c] - own[c]) <= 1.0 + CompositeGain(fi, pb[3], ps[3], opacity);
                                        if (!ok && ++failures <= 8)
                                            ADD_FAILURE() << Where(f, mode, x, y) << " word " << word << " opacity " << opacity
                                                          << " channel " << c << " offset " << offset << " width " << w
                                                          << ": vector " << a[c] << " its own arithmetic " << own[c];
                                    }
                                    continue;
                                }
                                for (int c = 0; c < 4; ++c)
                                    if (!(BitExact(mode, c) ? std::memcmp(&a[c], &b[c], 4) == 0
                                                            : Near(fi, a[c], b[c], BlendError(mode), gain)) &&
                                        ++failures <= 8)
                                        ADD_FAILURE() << Where(f, mode, x, y) << " word " << word << " opacity "
                                                      << opacity << " channel " << c << " offset " << offset
                                                      << " width " << w << ": vector " << a[c] << " generic " << b[c];
                            }
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, BlendVectorParity, ::testing::Range(0, kKernelFormatCount),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(KernelFormatName(static_cast<KernelFormat>(i.param)));
                         });

// A pixel's value does not depend on where the row walk takes it (head,
// four-pixel body, tail, a column one layer does not cover) nor on the
// layers' alignment: each pixel of a 9-pixel row equals the same pair
// rendered alone. Behind(A, B) is Normal(B, A) bit for bit.
class BlendVectorPaths : public ::testing::TestWithParam<int> {};

TEST_P(BlendVectorPaths, PositionIndependentAndBehindIsNormalExchanged)
{
    SKIP_WITHOUT_SSE41();
    const KernelFormat f = static_cast<KernelFormat>(GetParam());
    const FormatInfo fi = Info(f);
    const Rect band{0, 0, 9, 2};
    for (int32_t mode : VectorModes()) {
        for (int offset : {0, 4, 8}) {
            if (offset % fi.sampleBytes != 0)
                continue;
            Lcg g{static_cast<uint32_t>(mode + 100 * offset + 17)};
            Image in0(f, band, offset), in1(f, band, (offset + 8) % 16 / fi.sampleBytes * fi.sampleBytes);
            Fill(in0, g);
            Fill(in1, g);
            Image row(f, band, offset);
            Render(kSse41Word, f, row, in0, in1, band, mode, 0.8f);
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 9; ++x) {
                    Image a(f, {0, 0, 1, 1}, 4 % fi.pixelBytes), b(f, {0, 0, 1, 1}, 0), one(f, {0, 0, 1, 1}, 0);
                    a.Put(0, 0, in0.Get(x, y));
                    b.Put(0, 0, in1.Get(x, y));
                    Render(kSse41Word, f, one, a, b, {0, 0, 1, 1}, mode, 0.8f);
                    const Pix p = row.Get(x, y), q = one.Get(0, 0);
                    EXPECT_EQ(0, std::memcmp(p.data(), q.data(), sizeof p)) << Where(f, mode, x, y);
                }
            if (mode == kBlendNormal) {
                Image behind(f, band, offset), normal(f, band, offset);
                Render(kSse41Word, f, behind, in0, in1, band, kBlendBehind, 0.7f);
                Render(kSse41Word, f, normal, in1, in0, band, kBlendNormal, 0.7f);
                for (int32_t y = 0; y < 2; ++y)
                    for (int32_t x = 0; x < 9; ++x) {
                        const Pix p = behind.Get(x, y), q = normal.Get(x, y);
                        EXPECT_EQ(0, std::memcmp(p.data(), q.data(), sizeof p)) << Where(f, kBlendBehind, x, y);
                    }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, BlendVectorPaths, ::testing::Range(0, kKernelFormatCount),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(KernelFormatName(static_cast<KernelFormat>(i.param)));
                         });

// ---- quoted values -----------------------------------------------------------------

namespace {

struct Quoted {
    KernelFormat f;
    int32_t mode;
    float opacity;
    Pix backdrop, source, expected;  // (R, G, B, A) in stored units
    bool genericToo;                 // the generic build gives the same value
};

Pix BlendOne(CpuFeatures word, const Quoted& q)
{
    Image out(q.f, {0, 0, 1, 1}, 0), a(q.f, {0, 0, 1, 1}, 0), b(q.f, {0, 0, 1, 1}, 0);
    a.Put(0, 0, q.backdrop);
    b.Put(0, 0, q.source);
    Render(word, q.f, out, a, b, {0, 0, 1, 1}, q.mode, q.opacity);
    return out.Get(0, 0);
}

} // namespace

class BlendVectorQuoted : public ::testing::TestWithParam<Quoted> {};

TEST_P(BlendVectorQuoted, GivesTheQuotedPixel)
{
    SKIP_WITHOUT_SSE41();
    const Quoted& q = GetParam();
    const FormatInfo fi = Info(q.f);
    for (CpuFeatures word : {kSse41Word, CpuFeatures{0}}) {
        if (word == 0 && !q.genericToo)
            continue;
        const Pix got = BlendOne(word, q);
        for (int c = 0; c < 4; ++c) {
            // Float values are quoted as decimals: within a few units of the last place.
            const bool ok = fi.depth == Depth::F
                                ? std::fabs(got[c] - q.expected[c]) <= 4e-7f * std::max(1.0f, std::fabs(q.expected[c]))
                                : got[c] == q.expected[c];
            EXPECT_TRUE(ok) << KernelFormatName(q.f) << " " << BlendModeName(q.mode) << " channel " << c
                            << (word ? " vector" : " generic") << ": got " << got[c] << " want " << q.expected[c];
        }
    }
}

using K = KernelFormat;
INSTANTIATE_TEST_SUITE_P(
    Values, BlendVectorQuoted,
    ::testing::Values(
        // Add 0.75 + 0.5: 1.25 in float, 0x5000 in S16; 200 + 100 saturate in 8-bit.
        Quoted{K::AbgrF, kBlendAdd, 1.0f, {0.75f, 0.75f, 0.75f, 1}, {0.5f, 0.5f, 0.5f, 1}, {1.25f, 1.25f, 1.25f, 1}, true},
        Quoted{K::AbgrS16, kBlendAdd, 1.0f, {12288, 12288, 12288, 16384}, {8192, 8192, 8192, 16384}, {20480, 20480, 20480, 16384}, true},
        Quoted{K::Abgr8, kBlendAdd, 1.0f, {200, 200, 200, 255}, {100, 100, 100, 255}, {255, 255, 255, 255}, true},
        // Subtract 0.25 - 0.75: -0.5 in float, -8192 in S16, 0 in 8-bit.
        Quoted{K::ArgbF, kBlendSubtract, 1.0f, {0.25f, 0.25f, 0.25f, 1}, {0.75f, 0.75f, 0.75f, 1}, {-0.5f, -0.5f, -0.5f, 1}, true},
        Quoted{K::ArgbS16, kBlendSubtract, 1.0f, {4096, 4096, 4096, 16384}, {12288, 12288, 12288, 16384}, {-8192, -8192, -8192, 16384}, true},
        Quoted{K::Argb8, kBlendSubtract, 1.0f, {50, 50, 50, 255}, {100, 100, 100, 255}, {0, 0, 0, 255}, true},
        // Add 0.8 + 0.6 at opacity 0.5: B = 1.4 is not limited before
        // compositing, so the result is 0.8 + (1.4 - 0.8) x 0.5 = 1.1, not
        // 0.9: float keeps 1.1, S16 stores 18022, and U15, U16 and 8-bit
        // saturate to white (0x8000, 0xFFFF, 255). The generic build limits
        // B to white first in the last three (29491, 58982 and 230 there).
        Quoted{K::RgbaF, kBlendAdd, 0.5f, {0.8f, 0.8f, 0.8f, 1}, {0.6f, 0.6f, 0.6f, 1}, {1.1f, 1.1f, 1.1f, 1}, true},
        Quoted{K::RgbaS16, kBlendAdd, 0.5f, {13107, 13107, 13107, 16384}, {9830, 9830, 9830, 16384}, {18022, 18022, 18022, 16384}, true},
        Quoted{K::BgraU15, kBlendAdd, 0.5f, {26214, 26214, 26214, 32768}, {19661, 19661, 19661, 32768}, {0x8000, 0x8000, 0x8000, 32768}, false},
        Quoted{K::RgbaU16, kBlendAdd, 0.5f, {52428, 52428, 52428, 65535}, {39321, 39321, 39321, 65535}, {0xFFFF, 0xFFFF, 0xFFFF, 65535}, false},
        Quoted{K::Rgba8, kBlendAdd, 0.5f, {204, 204, 204, 255}, {153, 153, 153, 255}, {255, 255, 255, 255}, false},
        // Subtract 0.2 - 0.5 keeps its sign in S16.
        Quoted{K::BgraS16, kBlendSubtract, 1.0f, {3276, 3276, 3276, 16384}, {8192, 8192, 8192, 16384}, {-4916, -4916, -4916, 16384}, true},
        // Divide: 0.25 / 0.5, 0.5 / 0.25 unlimited, by 0; a negative float
        // source gives 0 here (only 0 < cs divides), -2 in the generic build.
        Quoted{K::BgraF, kBlendDivide, 1.0f, {0.25f, 0.5f, 0.7f, 1}, {0.5f, 0.25f, 0, 1}, {0.5f, 2, 0, 1}, true},
        Quoted{K::RgbaF, kBlendDivide, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {-0.25f, -0.25f, -0.25f, 1}, {0, 0, 0, 1}, false},
        Quoted{K::AbgrS16, kBlendDivide, 1.0f, {8192, 8192, 8192, 16384}, {4096, 4096, 4096, 16384}, {32767, 32767, 32767, 16384}, true},
        Quoted{K::ArgbU15, kBlendDivide, 1.0f, {16384, 16384, 16384, 32768}, {8192, 8192, 8192, 32768}, {32768, 32768, 32768, 32768}, true},
        Quoted{K::RgbaU16, kBlendDivide, 1.0f, {40000, 40000, 40000, 65535}, {1, 1, 1, 65535}, {65535, 65535, 65535, 65535}, true},
        // A tiny source over a transparent backdrop: no NaN, the source itself.
        Quoted{K::RgbaF, kBlendDivide, 1.0f, {0.5f, 0.5f, 0.5f, 0}, {1e-40f, 1e-40f, 1e-40f, 1}, {1e-40f, 1e-40f, 1e-40f, 1}, true},
        // Multiply, Screen, Average, Difference, Negation, Exclusion at full alphas.
        Quoted{K::AbgrF, kBlendMultiply, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.25f, 0.25f, 0.25f, 1}, true},
        Quoted{K::ArgbF, kBlendScreen, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.75f, 0.75f, 0.75f, 1}, true},
        Quoted{K::BgraF, kBlendAverage, 1.0f, {0.2f, 0.2f, 0.2f, 1}, {0.6f, 0.6f, 0.6f, 1}, {0.4f, 0.4f, 0.4f, 1}, true},
        Quoted{K::RgbaF, kBlendDifference, 1.0f, {0.2f, 0.7f, 0.2f, 1}, {0.7f, 0.2f, 0.2f, 1}, {0.5f, 0.5f, 0, 1}, true},
        Quoted{K::RgbaF, kBlendNegation, 1.0f, {0.75f, 0.2f, 1, 1}, {0.75f, 0.3f, 1, 1}, {0.5f, 0.5f, 0, 1}, true},
        Quoted{K::RgbaF, kBlendNegation, 1.0f, {0.25f, 0, 0.4f, 1}, {0.5f, 0, 0.6f, 1}, {0.75f, 0, 1, 1}, true},
        Quoted{K::BgraF, kBlendExclusion, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {0.1f, 0.6f, 0.9f, 1}, {0.5f, 0.5f, 0.5f, 1}, true},
        // A half-transparent backdrop under an opaque source: halfway between cs and B.
        Quoted{K::RgbaF, kBlendMultiply, 1.0f, {0.5f, 0.5f, 0.5f, 0.5f}, {0.8f, 0.8f, 0.8f, 1}, {0.6f, 0.6f, 0.6f, 1}, true},
        // Darken and Lighten lay the backdrop over white and black by its alpha.
        Quoted{K::AbgrF, kBlendDarken, 1.0f, {0, 0, 0, 0.5f}, {0.8f, 0.8f, 0.8f, 1}, {0.5f, 0.5f, 0.5f, 1}, true},
        Quoted{K::ArgbF, kBlendLighten, 1.0f, {1, 1, 1, 0.5f}, {0.2f, 0.2f, 0.2f, 1}, {0.5f, 0.5f, 0.5f, 1}, true},
        // 127.5 is a tie: to even in the vector build.
        Quoted{K::Abgr8, kBlendAverage, 1.0f, {255, 255, 255, 255}, {0, 0, 0, 255}, {128, 128, 128, 255}, false},
        // Backdrop alpha 66, opacity 0.5 over an opaque source: ao x 255 is 160.5.
        Quoted{K::Abgr8, kBlendDarken, 0.5f, {10, 10, 10, 66}, {20, 20, 20, 255}, {18, 18, 18, 160}, false},
        // Opacity above 1 saturates, never wraps.
        Quoted{K::Rgba8, kBlendNormal, 1.02f, {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, true},
        Quoted{K::Argb8, kBlendNormal, 1.02f, {0, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 255}, true},
        // A transparent source leaves the backdrop exactly, negative S16 values too.
        Quoted{K::RgbaS16, kBlendNormal, 1.0f, {-16384, -3, 5, 16384}, {100, 100, 100, 0}, {-16384, -3, 5, 16384}, true},
        Quoted{K::AbgrS16, kBlendMultiply, 0.0f, {-16384, -3, 5, 9000}, {100, 100, 100, 16384}, {-16384, -3, 5, 9000}, true},
        // A U15 element above white reads above 1 and comes back as white.
        Quoted{K::ArgbU15, kBlendNormal, 1.0f, {0x9000, 5, 6, 0x8000}, {0, 0, 0, 0}, {0x8000, 5, 6, 0x8000}, true},
        // Behind: the first input over the second, the opacity on its alpha.
        Quoted{K::Rgba8, kBlendBehind, 1.0f, {10, 20, 30, 255}, {200, 200, 200, 255}, {10, 20, 30, 255}, true},
        Quoted{K::Rgba8, kBlendBehind, 0.5f, {10, 20, 30, 0}, {200, 100, 50, 255}, {200, 100, 50, 255}, true},
        // Opaque 49151 over 49151 at opacity 0.5: Add is not limited (B = 1.5,
        // halfway is 1.25, stored as white), LinearDodge is (halfway to white).
        Quoted{K::RgbaU16, kBlendAdd, 0.5f, {49151, 49151, 49151, 65535}, {49151, 49151, 49151, 65535}, {65535, 65535, 65535, 65535}, false},
        Quoted{K::RgbaU16, kBlendLinearDodge, 0.5f, {49151, 49151, 49151, 65535}, {49151, 49151, 49151, 65535}, {57343, 57343, 57343, 65535}, false},
        // Over transparent black: the source, its alpha 32767.5 going to the even 32768.
        Quoted{K::RgbaU16, kBlendPhoenix, 0.5f, {0, 0, 0, 0}, {100, 200, 300, 65535}, {100, 200, 300, 32768}, false},
        // ClassicDifference: premultiplied distance over the union alpha.
        Quoted{K::ArgbF, kBlendClassicDifference, 1.0f, {0.75f, 0.5f, 0.25f, 1}, {0.25f, 0.5f, 1, 1}, {0.5f, 0, 0.75f, 1}, true},
        // A bright source over a faint backdrop saturates in LuminescentPremul.
        Quoted{K::Abgr8, kBlendLuminescentPremul, 1.0f, {10, 10, 10, 1}, {200, 200, 200, 25}, {255, 255, 255, 26}, true},
        // ...and at opacity 0 it still brightens: s.c / b.A + b.c.
        Quoted{K::RgbaF, kBlendLuminescentPremul, 0.0f, {0.2f, 0.2f, 0.2f, 0.5f}, {0.1f, 0.1f, 0.1f, 0}, {0.4f, 0.4f, 0.4f, 0.5f}, true},
        // A white opaque source keeps the backdrop's alpha in StencilLuma, clears it in SilhouetteLuma.
        Quoted{K::Rgba8, kBlendStencilLuma, 1.0f, {10, 20, 30, 200}, {255, 255, 255, 255}, {10, 20, 30, 200}, true},
        Quoted{K::Bgra8, kBlendSilhouetteLuma, 1.0f, {10, 20, 30, 200}, {255, 255, 255, 255}, {10, 20, 30, 0}, true},
        // Opacity 0: StencilAlpha clears the alpha and keeps the colour, negative S16 values too.
        Quoted{K::RgbaS16, kBlendStencilAlpha, 0.0f, {-100, 5, 16384, 16384}, {1, 2, 3, 16384}, {-100, 5, 16384, 0}, true},
        Quoted{K::ArgbF, kBlendAlphaAdd, 0.0f, {0.2f, 0.3f, 0.4f, 0.6f}, {1, 1, 1, 1}, {0.2f, 0.3f, 0.4f, 0.6f}, true},
        // AlphaAdd caps the alpha at 1.
        Quoted{K::BgraF, kBlendAlphaAdd, 1.0f, {0, 0, 0, 0.75f}, {1, 1, 1, 0.5f}, {0.5f, 0.5f, 0.5f, 1}, true},
        // Replace mixes every element, alpha included, by the opacity, for
        // every pixel of a row (the generic build keeps the source's alpha
        // and truncates).
        Quoted{K::RgbaF, kBlendReplace, 0.5f, {1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0.5f, 0.5f, 0, 0.75f}, false},
        Quoted{K::RgbaU16, kBlendReplace, 0.25f, {0, 0, 0, 65535}, {40000, 400, 4, 3}, {10000, 100, 1, 49152}, false},
        // ...rounding to nearest even: 255 x 0.5 = 127.5 is 128, as is the
        // alpha 147.5; 1.5 and -1.5 are 2 and -2, 8196.5 is 8196.
        Quoted{K::Rgba8, kBlendReplace, 0.5f, {0, 0, 0, 255}, {255, 255, 255, 40}, {128, 128, 128, 148}, false},
        Quoted{K::ArgbS16, kBlendReplace, 0.5f, {0, 0, 0, 16384}, {3, -3, 0, 9}, {2, -2, 0, 8196}, false},
        // Opacity 0 gives the backdrop pixel; below 0 every element moves
        // away from the source and saturates.
        Quoted{K::Bgra8, kBlendReplace, 0.0f, {10, 20, 30, 255}, {21, 40, 60, 128}, {10, 20, 30, 255}, false},
        Quoted{K::Bgra8, kBlendReplace, -1.0f, {10, 20, 30, 255}, {21, 40, 0, 128}, {0, 0, 60, 255}, false},
        // A U15 source alpha beyond white is stored as white.
        Quoted{K::ArgbU15, kBlendReplace, 1.0f, {0, 0, 0, 0}, {5, 6, 7, 0x9000}, {5, 6, 7, 0x8000}, false},
        // HardMix: 1 - 0.804 / 0.784 falls below 0.5; a white source stays white.
        Quoted{K::Rgba8, kBlendHardMix, 1.0f, {200, 50, 0, 255}, {100, 100, 255, 255}, {255, 0, 255, 255}, true},
        Quoted{K::AbgrF, kBlendColorDodge, 1.0f, {0.5f, 0.25f, 0.5f, 1}, {0.5f, 0.5f, 1, 1}, {1, 0.5f, 1, 1}, true},
        Quoted{K::ArgbF, kBlendColorBurn, 1.0f, {0.5f, 0.75f, 0.5f, 1}, {0.5f, 0.5f, 0, 1}, {0, 0.5f, 0, 1}, true},
        // SoftLight of 0.75 over 0.5: (sqrt(0.5) - 0.5) / 2 + 0.5.
        Quoted{K::RgbaF, kBlendSoftLight, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {0.75f, 0.5f, 0.25f, 1}, {0.60355339f, 0.5f, 0.375f, 1}, true},
        // Luminosity of a mid grey on red: (1.2, 0.2, 0.2) pulled back into range about luma 0.5.
        Quoted{K::RgbaF, kBlendLuminosity, 1.0f, {1, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 1}, {1, 0.28571429f, 0.28571429f, 1}, true},
        // DarkerColor takes the source whose weighted sum is lower, LighterColor the backdrop.
        Quoted{K::BgraF, kBlendDarkerColor, 1.0f, {0.2f, 0.9f, 0.1f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, true},
        Quoted{K::BgraF, kBlendLighterColor, 1.0f, {0.2f, 0.9f, 0.1f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.9f, 0.1f, 1}, true},
        // A grey source in Hue, Saturation and Color, a grey backdrop in Luminosity: a grey.
        Quoted{K::RgbaF, kBlendHue, 1.0f, {0.2f, 0.4f, 0.9f, 1}, {0.3f, 0.3f, 0.3f, 1}, {0.395f, 0.395f, 0.395f, 1}, true},
        Quoted{K::BgraF, kBlendSaturation, 1.0f, {0.2f, 0.4f, 0.9f, 1}, {0.3f, 0.3f, 0.3f, 1}, {0.395f, 0.395f, 0.395f, 1}, true},
        Quoted{K::AbgrF, kBlendColor, 1.0f, {0.2f, 0.4f, 0.9f, 1}, {0.3f, 0.3f, 0.3f, 1}, {0.395f, 0.395f, 0.395f, 1}, true},
        Quoted{K::ArgbF, kBlendLuminosity, 1.0f, {0.6f, 0.6f, 0.6f, 1}, {0.2f, 0.4f, 0.9f, 1}, {0.395f, 0.395f, 0.395f, 1}, true},
        // Tied largest channels both take the saturation.
        Quoted{K::RgbaF, kBlendHue, 1.0f, {0.2f, 0.4f, 0.9f, 1}, {1, 1, 0, 1}, {0.4438202f, 0.4438202f, 0, 1}, true},
        // Color: red over mid grey, over black; in 8-bit and S16.
        Quoted{K::RgbaF, kBlendColor, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {1, 0, 0, 1}, {1, 0.2857143f, 0.2857143f, 1}, true},
        Quoted{K::RgbaF, kBlendColor, 1.0f, {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 0, 0, 1}, true},
        Quoted{K::Rgba8, kBlendColor, 1.0f, {128, 128, 128, 255}, {255, 0, 0, 255}, {255, 74, 74, 255}, true},
        Quoted{K::RgbaS16, kBlendColor, 1.0f, {8192, 8192, 8192, 16384}, {16384, 0, 0, 16384}, {16384, 4681, 4681, 16384}, true},
        Quoted{K::RgbaF, kBlendLuminosity, 1.0f, {1, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, true},
        Quoted{K::Abgr8, kBlendHue, 1.0f, {50, 100, 200, 128}, {255, 0, 0, 0}, {50, 100, 200, 128}, true},
        // DarkerColor and LighterColor by the weighted sums; equal sums take the source.
        Quoted{K::Rgba8, kBlendDarkerColor, 1.0f, {255, 0, 0, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, true},
        Quoted{K::Rgba8, kBlendLighterColor, 1.0f, {255, 0, 0, 255}, {0, 0, 255, 255}, {255, 0, 0, 255}, true},
        // (The generic build sums in another order and finds the backdrop darker.)
        Quoted{K::Argb8, kBlendDarkerColor, 1.0f, {0, 30, 0, 255}, {59, 0, 0, 255}, {59, 0, 0, 255}, false},
        Quoted{K::Argb8, kBlendLighterColor, 1.0f, {0, 30, 0, 255}, {59, 0, 0, 255}, {59, 0, 0, 255}, true},
        Quoted{K::Abgr8, kBlendDarkerColor, 1.0f, {0, 0, 0, 128}, {255, 255, 255, 255}, {127, 127, 127, 255}, true},
        Quoted{K::Abgr8, kBlendLighterColor, 1.0f, {255, 255, 255, 128}, {0, 0, 0, 255}, {128, 128, 128, 255}, true},
        Quoted{K::Rgba8, kBlendDarkerColor, 0.5f, {255, 0, 0, 255}, {0, 0, 255, 255}, {128, 0, 128, 255}, false},
        // SoftLight, opaque and over transparent or half-transparent backdrops.
        Quoted{K::RgbaF, kBlendSoftLight, 1.0f, {0.25f, 0.5f, 0.75f, 1}, {0.75f, 0.25f, 0.5f, 1}, {0.375f, 0.375f, 0.75f, 1}, true},
        Quoted{K::Rgba8, kBlendSoftLight, 1.0f, {64, 128, 191, 255}, {191, 64, 128, 255}, {96, 96, 191, 255}, true},
        Quoted{K::RgbaF, kBlendSoftLight, 1.0f, {0, 0, 0, 0}, {1, 0, 0.5f, 1}, {0.7071068f, 0.25f, 0.5f, 1}, true},
        Quoted{K::Bgra8, kBlendSoftLight, 1.0f, {0, 0, 0, 0}, {255, 0, 128, 255}, {180, 64, 128, 255}, true},
        Quoted{K::BgraF, kBlendSoftLight, 1.0f, {0.2f, 0.2f, 0.2f, 0.5f}, {1, 0, 0.5f, 1}, {0.5916080f, 0.1225f, 0.35f, 1}, true},
        // HardLight and Overlay.
        Quoted{K::RgbaF, kBlendHardLight, 1.0f, {0.6f, 0.6f, 0.5f, 1}, {0.25f, 0.75f, 0.5f, 1}, {0.3f, 0.8f, 0.5f, 1}, true},
        Quoted{K::RgbaF, kBlendOverlay, 1.0f, {0.6f, 0.6f, 0.5f, 1}, {0.25f, 0.75f, 0.5f, 1}, {0.4f, 0.8f, 0.5f, 1}, true},
        Quoted{K::Argb8, kBlendHardLight, 1.0f, {153, 153, 128, 255}, {64, 191, 128, 255}, {77, 204, 128, 255}, true},
        Quoted{K::Argb8, kBlendOverlay, 1.0f, {153, 153, 128, 255}, {64, 191, 128, 255}, {102, 204, 128, 255}, true},
        // Burn, dodge and reflect in 8-bit.
        Quoted{K::Abgr8, kBlendColorBurn, 1.0f, {204, 255, 128, 255}, {128, 0, 255, 255}, {153, 0, 128, 255}, true},
        Quoted{K::Abgr8, kBlendColorDodge, 1.0f, {0, 0, 128, 255}, {255, 128, 128, 255}, {255, 0, 255, 255}, true},
        Quoted{K::Abgr8, kBlendReflect, 1.0f, {128, 0, 200, 255}, {128, 255, 100, 255}, {129, 255, 255, 255}, true},
        // The light modes and Glow.
        Quoted{K::RgbaF, kBlendHardMix, 1.0f, {0.5f, 0.5f, 0.75f, 1}, {0.5f, 0.25f, 0.25f, 1}, {1, 0, 1, 1}, true},
        Quoted{K::RgbaF, kBlendVividLight, 1.0f, {0.2f, 0.8f, 0.6f, 1}, {0.25f, 0.25f, 0.75f, 1}, {0, 0.6f, 1, 1}, true},
        Quoted{K::RgbaF, kBlendPinLight, 1.0f, {0.7f, 0.3f, 0.5f, 1}, {0.2f, 0.9f, 0.6f, 1}, {0.4f, 0.8f, 0.5f, 1}, true},
        Quoted{K::RgbaF, kBlendLinearLight, 1.0f, {0.6f, 0.2f, 0, 1}, {0.9f, 0.3f, 0, 1}, {1, 0, 0, 1}, true},
        Quoted{K::RgbaF, kBlendGlow, 1.0f, {1, 0.5f, 0.5f, 1}, {0, 0.25f, 0.8f, 1}, {1, 0.125f, 1, 1}, true},
        // The classic modes at half alphas leave 0..1; both layers transparent.
        Quoted{K::RgbaF, kBlendClassicColorBurn, 1.0f, {0, 0, 0, 0.5f}, {0, 0, 0, 0.5f}, {-1.0f / 3, -1.0f / 3, -1.0f / 3, 0.75f}, true},
        Quoted{K::RgbaS16, kBlendClassicColorBurn, 1.0f, {0, 0, 0, 8192}, {0, 0, 0, 8192}, {-5461, -5461, -5461, 12288}, true},
        Quoted{K::Rgba8, kBlendClassicColorBurn, 1.0f, {0, 0, 0, 128}, {0, 0, 0, 128}, {0, 0, 0, 192}, true},
        Quoted{K::RgbaF, kBlendClassicColorDodge, 1.0f, {1, 1, 1, 0.5f}, {1, 1, 1, 0.5f}, {4.0f / 3, 4.0f / 3, 4.0f / 3, 0.75f}, true},
        Quoted{K::AbgrS16, kBlendClassicColorDodge, 1.0f, {16384, 16384, 16384, 8192}, {16384, 16384, 16384, 8192}, {21845, 21845, 21845, 12288}, true},
        Quoted{K::Rgba8, kBlendClassicColorBurn, 1.0f, {10, 20, 30, 0}, {40, 50, 60, 0}, {255, 255, 255, 0}, true},
        Quoted{K::Rgba8, kBlendClassicColorDodge, 1.0f, {10, 20, 30, 0}, {40, 50, 60, 0}, {0, 0, 0, 0}, true},
        // Replace mixes the alphas as it mixes the colours, saturating like them.
        Quoted{K::Rgba8, kBlendReplace, 0.5f, {100, 200, 50, 254}, {0, 0, 0, 0}, {50, 100, 25, 127}, false},
        Quoted{K::Rgba8, kBlendReplace, 2.0f, {200, 200, 200, 255}, {10, 10, 10, 9}, {0, 0, 0, 0}, false},
        // Add, Subtract and Divide are not limited before compositing, at
        // any opacity: 200 + 100 at 0.5 is 200 + (300 - 200) x 0.5 = 250
        // (the generic build, limiting 300 to 255 first, stores 228); 50 -
        // 100 gives 50 + (-50 - 50) x 0.5 = 0 (generic 25); 40000 / 20000 = 2
        // gives about 1.3 x white, stored as white (generic 52768).
        Quoted{K::Bgra8, kBlendAdd, 0.5f, {200, 200, 200, 255}, {100, 100, 100, 255}, {250, 250, 250, 255}, false},
        Quoted{K::Argb8, kBlendSubtract, 0.5f, {50, 50, 50, 255}, {100, 100, 100, 255}, {0, 0, 0, 255}, false},
        Quoted{K::RgbaU16, kBlendDivide, 0.5f, {40000, 40000, 40000, 65535}, {20000, 20000, 20000, 65535}, {65535, 65535, 65535, 65535}, false},
        Quoted{K::BgraU15, kBlendSubtract, 1.0f, {0x1000, 0x1000, 0x1000, 0x8000}, {0x9000, 0x9000, 0x9000, 0x8000}, {0, 0, 0, 0x8000}, true},
        // LuminescentPremul where a negative opacity leaves no union alpha
        // (as = ao = -0.25): r and f are 0, so the colour is the backdrop's
        // (the generic build weighs it by 1 - as, 1.25).
        Quoted{K::RgbaF, kBlendLuminescentPremul, -0.25f, {0.4f, 0.2f, 0.1f, 0}, {0.9f, 0.9f, 0.9f, 1}, {0.4f, 0.2f, 0.1f, -0.25f}, false},
        Quoted{K::Rgba8, kBlendLuminescentPremul, -0.5f, {100, 40, 20, 0}, {200, 200, 200, 255}, {100, 40, 20, 0}, false},
        // ClassicDifference where the union alpha is not positive: r is 0,
        // so the colour is 0 (the generic build keeps the distance, 0.4).
        Quoted{K::RgbaF, kBlendClassicDifference, -0.5f, {0.5f, 0.5f, 0.5f, 0}, {0.8f, 0.8f, 0.8f, 1}, {0, 0, 0, -0.5f}, false}),
    [](const ::testing::TestParamInfo<Quoted>& i) {
        return std::string(KernelFormatName(i.param.f)) + BlendModeName(i.param.mode) + "Case" + std::to_string(i.index);
    });

// ---- progress, cancellation, refusals -----------------------------------------------

namespace {

struct Recorder : VQ::Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    uint64_t cancelAt = UINT64_MAX;
    void Update(uint64_t done, uint64_t total) override
    {
        calls.emplace_back(done, total);
        if (done >= cancelAt)
            throw VQ::Interrupted{};
    }
};

} // namespace

TEST(BlendVectorProgress, EveryThirtySecondRowAndCancelAfterRow32)
{
    SKIP_WITHOUT_SSE41();
    const KernelFormat f = KernelFormat::Bgra8;
    const Rect band{0, 0, 13, 70};
    Image in0(f, band, 4), in1(f, band, 0), out(f, band, 0, false, 0xEE);
    Lcg g{5};
    Fill(in0, g);
    Fill(in1, g);
    {
        VQ::Testing::ScopedCpuFeatures forced(kSse41Word);
        Recorder r;
        BlendRenderBand(f, out.view, in0.view, in1.view, band, r, kBlendMultiply, 1.0f);
        const std::vector<std::pair<uint64_t, uint64_t>> want{{0, 70}, {32, 70}, {64, 70}};
        EXPECT_EQ(r.calls, want);
    }
    Image cancelled(f, band, 0, false, 0xEE);
    {
        VQ::Testing::ScopedCpuFeatures forced(kSse41Word);
        Recorder r;
        r.cancelAt = 32;
        EXPECT_THROW(BlendRenderBand(f, cancelled.view, in0.view, in1.view, band, r, kBlendMultiply, 1.0f),
                     VQ::Interrupted);
        EXPECT_EQ(r.calls.size(), 2u);
    }
    // Rows up to 32 are written, the rows after it untouched.
    for (int32_t y = 0; y < 70; ++y)
        for (int32_t x = 0; x < 13; ++x) {
            const Pix p = cancelled.Get(x, y);
            if (y <= 32)
                EXPECT_EQ(p, out.Get(x, y)) << x << ", " << y;
            else
                EXPECT_EQ(p, (Pix{0xEE, 0xEE, 0xEE, 0xEE})) << x << ", " << y;
        }
}

TEST(BlendVectorRefusal, LayerWithPixelsAndInfiniteRectangle)
{
    const KernelFormat f = KernelFormat::RgbaF;
    Image out(f, {0, 0, 4, 4}, 0), in0(f, {0, 0, 4, 4}, 0), in1(f, {0, 0, 4, 4}, 0);
    ImageView infinite = in1.view;
    infinite.rect = kInfiniteRect;
    VQ::Image::Progress quiet;
    for (CpuFeatures word : {CpuFeatures{0}, kSse41Word}) {
        if (word && !HostHasSse41())
            continue;
        VQ::Testing::ScopedCpuFeatures forced(word);
        EXPECT_THROW(BlendRenderBand(f, out.view, in0.view, infinite, {0, 0, 4, 4}, quiet, kBlendNormal, 1.0f),
                     VQ::Exception);
    }
    // A view without pixels may be infinite: it covers nothing and reads as
    // transparent black, so Normal gives the backdrop back.
    ImageView noPixels;
    noPixels.rect = kInfiniteRect;
    in0.Put(1, 2, {0.25f, 0.5f, 0.75f, 0.5f});
    for (CpuFeatures word : {CpuFeatures{0}, kSse41Word}) {
        if (word && !HostHasSse41())
            continue;
        VQ::Testing::ScopedCpuFeatures forced(word);
        EXPECT_NO_THROW(BlendRenderBand(f, out.view, in0.view, noPixels, {0, 0, 4, 4}, quiet, kBlendNormal, 1.0f));
        EXPECT_EQ(out.Get(1, 2), (Pix{0.25f, 0.5f, 0.75f, 0.5f}));
    }
}

// Rgba8 and Bgra8 hold the same colours in a different order: every mode
// gives the same bytes for them once red and blue are exchanged.
TEST(BlendVectorOrder, Rgba8AndBgra8GiveTheSameBytes)
{
    SKIP_WITHOUT_SSE41();
    const Rect band{0, 0, 13, 3};
    for (int32_t mode = 0; mode < kBlendModeCount; ++mode) {
        Lcg g{static_cast<uint32_t>(mode * 13 + 1)};
        Image r0(K::Rgba8, band, 4), r1(K::Rgba8, band, 0), b0(K::Bgra8, band, 4), b1(K::Bgra8, band, 0);
        Fill(r0, g);
        Fill(r1, g);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 13; ++x) {
                b0.Put(x, y, r0.Get(x, y));  // Put and Get speak (R, G, B, A)
                b1.Put(x, y, r1.Get(x, y));
            }
        Image ro(K::Rgba8, band, 8), bo(K::Bgra8, band, 8);
        Render(kSse41Word, K::Rgba8, ro, r0, r1, band, mode, 0.7f);
        Render(kSse41Word, K::Bgra8, bo, b0, b1, band, mode, 0.7f);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 13; ++x)
                EXPECT_EQ(ro.Get(x, y), bo.Get(x, y)) << Where(K::Bgra8, mode, x, y);
    }
}

// A transparent source leaves an opaque backdrop exactly as it was in the
// colour modes, greys included, whose luma shift can leave no spread to
// scale by.
TEST(BlendVectorColourModes, TransparentSourceLeavesOpaqueBackdrop)
{
    for (KernelFormat f : {K::Rgba8, K::Bgra8, K::RgbaF, K::AbgrF, K::RgbaS16, K::ArgbU15, K::RgbaU16}) {
        const FormatInfo fi = Info(f);
        const int32_t w = 256;
        const Rect band{0, 0, w, 2};
        Image in0(f, band, 0), in1(f, band, 4 % fi.pixelBytes);
        Lcg g{77};
        for (int32_t x = 0; x < w; ++x) {
            const float grey = fi.depth == Depth::F ? x / 255.0f : std::floor(x / 255.0f * fi.white + 0.5f);
            in0.Put(x, 0, {grey, grey, grey, fi.white});
            in0.Put(x, 1, {Value(fi, g, false), Value(fi, g, false), Value(fi, g, false), fi.white});
            for (int32_t y = 0; y < 2; ++y)
                in1.Put(x, y, {Value(fi, g, false), Value(fi, g, false), Value(fi, g, false), 0});
        }
        for (int32_t mode : {kBlendLuminosity, kBlendSaturation, kBlendHue, kBlendColor}) {
            for (CpuFeatures word : {kSse41Word, CpuFeatures{0}}) {
                if (word && !HostHasSse41())
                    continue;
                Image out(f, band, 0);
                Render(word, f, out, in0, in1, band, mode, 1.0f);
                for (int32_t y = 0; y < 2; ++y)
                    for (int32_t x = 0; x < w; ++x)
                        EXPECT_EQ(out.Get(x, y), in0.Get(x, y))
                            << Where(f, mode, x, y) << (word ? " vector" : " generic");
            }
        }
    }
}

// A colour the luma shift leaves without spread, just outside the range,
// takes its luma in every channel: finite, never 0 / 0.
TEST(BlendVectorColourModes, SetLumOfAGreyOutsideTheRangeIsItsLuma)
{
    for (float v : {-0.25f, -1e-8f, -3.0f, 1.0f + 1e-7f, 1.5f, 7.0f}) {
        for (float l : {v, v * 0.5f}) {
            const BlendColorF c = BlendSetLumInline({0.5f, 0.5f, 0.5f, 1.0f}, l);
            EXPECT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b)) << v << " " << l;
            EXPECT_EQ(c.r, c.g) << l;
            EXPECT_EQ(c.g, c.b) << l;
        }
    }
}
