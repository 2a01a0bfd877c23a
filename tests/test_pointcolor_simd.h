// Fixtures for comparing the vector builds of the point filters with the
// generic build: rows of any format at any byte offset from a 64-byte
// boundary, filled with random and edge samples, rendered under a forced
// feature word, and compared sample by sample within a stated tolerance.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ip/core/Host.h"
#include "base/HostServices.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::Test::Simd {

using namespace VQ::IP;

struct Build {
    CpuFeatures word;
    const char* name;
    bool runs;  // the processor has it
};

// The builds the feature word can select, with whether this processor can
// run them (a build it cannot run is skipped, never forced).
inline const std::vector<Build>& VectorBuilds()
{
    static const std::vector<Build> b{
        {kCpuSSE2, "SSE2", __builtin_cpu_supports("sse2") != 0},
        {kCpuSSE2 | kCpuSSE3 | kCpuSSSE3, "SSSE3", __builtin_cpu_supports("ssse3") != 0},
        {kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41, "SSE4.1", __builtin_cpu_supports("sse4.1") != 0},
    };
    return b;
}
inline bool HostHasSse41() { return __builtin_cpu_supports("sse4.1") != 0; }

struct Fmt {
    KernelFormat f;
    Depth depth;
    int px;     // bytes per pixel
    int alpha;  // memory position of alpha
    int R, G, B;
};

inline Fmt FmtOf(KernelFormat f)
{
    return DispatchKernelFormat(f, [&](auto tag) {
        using T = typename decltype(tag)::Traits;
        return Fmt{f, T::depth, T::pixelBytes, T::A, T::R, T::G, T::B};
    });
}

inline std::vector<KernelFormat> AllKernelFormats()
{
    std::vector<KernelFormat> v;
    for (int i = 0; i < kKernelFormatCount; ++i)
        v.push_back(static_cast<KernelFormat>(i));
    return v;
}

inline double WhiteOf(Depth d)
{
    return d == Depth::F ? 1 : d == Depth::U8 ? 255 : d == Depth::S16 ? 16384 : d == Depth::U15 ? 32768 : 65535;
}

// One raw sample as a double.
inline double GetRaw(const uint8_t* p, Depth d, int k)
{
    switch (d) {
    case Depth::F: {
        float v;
        std::memcpy(&v, p + 4 * k, 4);
        return v;
    }
    case Depth::U8: return p[k];
    case Depth::S16: {
        int16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        return v;
    }
    default: {
        uint16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        return v;
    }
    }
}

inline void PutRaw(uint8_t* p, Depth d, int k, double v)
{
    switch (d) {
    case Depth::F: {
        float f = static_cast<float>(v);
        std::memcpy(p + 4 * k, &f, 4);
        break;
    }
    case Depth::U8: p[k] = static_cast<uint8_t>(v); break;
    case Depth::S16: {
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(p + 2 * k, &s, 2);
        break;
    }
    default: {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p + 2 * k, &s, 2);
        break;
    }
    }
}

// Random samples with the depth's edge values mixed in. Float specials
// (NaN, infinities, huge values) only when asked.
struct SampleSource {
    std::mt19937 rng;
    bool floatSpecials;
    explicit SampleSource(uint32_t seed, bool specials = false) : rng(seed), floatSpecials(specials) {}

    double operator()(Depth d)
    {
        const int pick = static_cast<int>(rng() % 16);
        std::uniform_real_distribution<double> u(0, 1);
        switch (d) {
        case Depth::U8: {
            static const double e[] = {0, 255, 1, 254, 128, 127};
            return pick < 3 ? e[rng() % 6] : static_cast<double>(rng() % 256);
        }
        case Depth::S16: {
            static const double e[] = {-32768, 32767, 0, 16384, -1, 16385, -16384, 8192};
            return pick < 3 ? e[rng() % 8] : pick < 5 ? static_cast<double>(static_cast<int>(rng() % 65536) - 32768)
                                                      : std::floor(u(rng) * 20000 - 2000);
        }
        case Depth::U15: {
            static const double e[] = {0, 0x8000, 0x8001, 0xFFFF, 1, 0x4000};
            return pick < 3 ? e[rng() % 6] : static_cast<double>(rng() % 0x8001);
        }
        case Depth::U16: {
            static const double e[] = {0, 65535, 1, 65534, 32768, 32767};
            return pick < 3 ? e[rng() % 6] : static_cast<double>(rng() % 65536);
        }
        case Depth::F: {
            if (floatSpecials && pick == 0) {
                static const double e[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e30, -1e30, -0.0};
                return e[rng() % 6];
            }
            static const double e[] = {0, 1, 0.5, 2, -0.25};
            return pick < 3 ? e[rng() % 5] : u(rng) * 1.75 - 0.25;
        }
        }
        return 0;
    }
};

// A band's worth of pixels at a chosen byte offset from a 64-byte boundary,
// rows padded so that successive rows start at other alignments; the bytes
// around the rows hold a canary.
struct Rows {
    std::vector<uint8_t> mem;
    ImageView view;
    int64_t rowBytes = 0;
    static constexpr uint8_t kCanary = 0xA5;

    Rows(const Rect& r, int px, int offset)
    {
        rowBytes = static_cast<int64_t>(r.x1 - r.x0) * px;
        const int64_t stride = rowBytes + 4;
        mem.assign(static_cast<size_t>(stride * (r.y1 - r.y0) + 64 + 64), kCanary);
        uint8_t* base = mem.data();
        base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
        view = {r, base + offset, stride};
    }
    uint8_t* Row(int32_t y) { return view.Row(y); }
    void CopyFrom(const std::vector<uint8_t>& content)
    {
        for (int32_t y = view.rect.y0; y < view.rect.y1; ++y)
            std::memcpy(Row(y), content.data() + (y - view.rect.y0) * rowBytes, static_cast<size_t>(rowBytes));
    }
    // The canary outside the rows is intact.
    bool OnlyRowsWritten() const
    {
        const uint8_t* p = mem.data();
        const int64_t first = view.data - p;
        for (int64_t i = 0; i < static_cast<int64_t>(mem.size()); ++i) {
            const int64_t rel = i - first;
            const bool inRow = rel >= 0 && rel % view.stride < rowBytes && rel / view.stride < view.rect.y1 - view.rect.y0;
            if (!inRow && p[i] != kCanary)
                return false;
        }
        return true;
    }
};

// Content for a rect: every sample from the source, then fix(x, y, pixel)
// may adjust a pixel.
inline std::vector<uint8_t> Content(const Fmt& f, const Rect& r, SampleSource& src,
                                    const std::function<void(uint8_t*)>& fix = nullptr)
{
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    std::vector<uint8_t> c(static_cast<size_t>(w * h * f.px));
    for (int i = 0; i < w * h; ++i) {
        for (int k = 0; k < 4; ++k)
            PutRaw(c.data() + i * f.px, f.depth, k, src(f.depth));
        if (fix)
            fix(c.data() + i * f.px);
    }
    return c;
}

struct Tolerance {
    double steps = 0;      // integer depths: stored units
    double absF = 0;       // float: absolute
    double relF = 0;       // float: relative to the reference
    bool alphaExact = true;
};

// Largest violation of the tolerance between two rows of the same format,
// as a message (empty when within it).
inline std::string CompareRows(const Fmt& f, const uint8_t* got, const uint8_t* want, int64_t n, const Tolerance& t)
{
    for (int64_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) {
            const double a = GetRaw(got + i * f.px, f.depth, k), b = GetRaw(want + i * f.px, f.depth, k);
            bool ok;
            if (std::isnan(a) || std::isnan(b))
                ok = std::isnan(a) && std::isnan(b);
            else if (std::isinf(a) || std::isinf(b))
                ok = a == b;
            else if (k == f.alpha && t.alphaExact)
                ok = std::memcmp(got + i * f.px + k * f.px / 4, want + i * f.px + k * f.px / 4, static_cast<size_t>(f.px / 4)) == 0;
            else if (f.depth == Depth::F)
                ok = std::fabs(a - b) <= t.absF + t.relF * std::fabs(b);
            else
                ok = std::fabs(a - b) <= t.steps;
            if (!ok)
                return "pixel " + std::to_string(i) + " sample " + std::to_string(k) + ": got " + std::to_string(a) +
                       ", generic " + std::to_string(b);
        }
    return {};
}

// Records every progress report.
struct RecordingProgress : Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    void Update(uint64_t done, uint64_t total) override { calls.emplace_back(done, total); }
};

// Runs render(out, in) for one source (or none) under each vector build at
// every byte offset 0-15 of the rows, for row lengths 1-9 and a long row, and
// compares with the generic build on the same samples at offset 0.
// inputs: how many sources (0, 1 or 2).
inline void ExpectParity(KernelFormat kf, int inputs, uint32_t seed, bool floatSpecials, const Tolerance& tol,
                         const std::function<void(const ImageView& out, const ImageView* in, const Rect& band)>& render,
                         const std::function<void(uint8_t*)>& fix = nullptr)
{
    const Fmt f = FmtOf(kf);
    SampleSource src(seed, floatSpecials);
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 67}) {
        const Rect band{-3, 7, -3 + width, 10};
        std::vector<std::vector<uint8_t>> content;
        for (int i = 0; i < inputs; ++i)
            content.push_back(Content(f, band, src, fix));
        auto run = [&](CpuFeatures word, int inOffset, Rows& out) {
            std::vector<Rows> in;
            std::vector<ImageView> views;
            for (int i = 0; i < inputs; ++i) {
                in.emplace_back(band, f.px, inOffset);
                in.back().CopyFrom(content[static_cast<size_t>(i)]);
            }
            for (auto& r : in)
                views.push_back(r.view);
            Testing::ScopedCpuFeatures force(word);
            render(out.view, views.data(), band);
        };
        Rows want(band, f.px, 0);
        run(0, 0, want);
        for (const Build& b : VectorBuilds()) {
            if (!b.runs)
                continue;
            for (int off = 0; off < 16; ++off) {
                const int outOff = (off * 5 + 3) % 16;
                Rows got(band, f.px, outOff);
                run(b.word, off, got);
                ASSERT_TRUE(got.OnlyRowsWritten()) << KernelFormatName(kf) << " " << b.name << " width " << width;
                for (int32_t y = band.y0; y < band.y1; ++y) {
                    const std::string m = CompareRows(f, got.Row(y), want.Row(y), width, tol);
                    ASSERT_TRUE(m.empty()) << KernelFormatName(kf) << " " << b.name << " width " << width << " input offset "
                                           << off << " output offset " << outOff << " row " << y << ": " << m;
                }
            }
        }
    }
}

} // namespace VQ::Test::Simd
