// What the host tests of the CUDA programs' pixel arithmetic share: the
// pixel formats the programs take, device buffers of a layer's samples with
// the records the launchers fill, and the comparison with the CPU render.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu/CudaSamples.cuh"
#include "gpgpu/HalfFloat.h"
#include "test_detail_util.h"

namespace VQ::Test::CudaArithmetic {

using namespace VQ::IP;

// One pixel format of a program: the CPU format it is checked against, and
// whether the device samples are half floats (the CPU format is then float).
struct DeviceFormat {
    KernelFormat cpu;
    bool half;
    std::string Name() const { return std::string(KernelFormatName(cpu)) + (half ? " as half" : ""); }
};

// The programs' channel orders: RGBA, ARGB and BGRA (memory positions of R,
// G, B and A); -1 for an order with no entries.
inline int OrderCode(const std::array<int32_t, 4>& o)
{
    if (o == std::array<int32_t, 4>{0, 1, 2, 3})
        return 0;
    if (o == std::array<int32_t, 4>{1, 2, 3, 0})
        return 1;
    if (o == std::array<int32_t, 4>{2, 1, 0, 3})
        return 2;
    return -1;
}

inline std::vector<DeviceFormat> DeviceFormats()
{
    std::vector<DeviceFormat> v;
    for (KernelFormat f : AllFormats()) {
        const FormatInfo i = InfoOf(f);
        if (OrderCode(i.order) < 0)
            continue;
        v.push_back({f, false});
        if (i.depth == Depth::F)
            v.push_back({f, true});
    }
    return v;
}

// Calls fn.template operator()<T>() with the device sample type of d.
template <class F>
void WithSampleType(const DeviceFormat& d, F&& fn)
{
    if (d.half) {
        fn.template operator()<SampleHalf>();
        return;
    }
    switch (InfoOf(d.cpu).depth) {
    case Depth::U8: fn.template operator()<unsigned char>(); break;
    case Depth::S16: fn.template operator()<short>(); break;
    case Depth::U15:
    case Depth::U16: fn.template operator()<unsigned short>(); break;
    case Depth::F: fn.template operator()<float>(); break;
    }
}

inline float HalfRounded(double v) { return HalfValue(HalfOf(static_cast<float>(v))); }

// A layer's samples as a device buffer of type T, with its record.
template <class T>
struct DeviceBuffer {
    std::vector<T> samples;
    BufferData record{};

    DeviceBuffer(const Layer& l, const Rect& r, const DeviceFormat& d)
    {
        const FormatInfo i = InfoOf(d.cpu);
        samples.resize(static_cast<size_t>(r.x1 - r.x0) * (r.y1 - r.y0) * 4);
        size_t n = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    const double v = Sample(l, x, y, c, i.depth);
                    if constexpr (std::is_same_v<T, SampleHalf>)
                        samples[n++] = HalfOf(static_cast<float>(v));
                    else
                        samples[n++] = static_cast<T>(v);
                }
        record.pointer = reinterpret_cast<uintptr_t>(samples.data());
        record.rect[0] = r.x0, record.rect[1] = r.y0, record.rect[2] = r.x1, record.rect[3] = r.y1;
        record.pitch = static_cast<unsigned>(r.x1 - r.x0);
        const double full = i.depth == Depth::S16 ? 32767 : i.depth == Depth::U15 || i.depth == Depth::U16 ? 65535 : 0;
        record.scale = full > 0 ? static_cast<float>(i.white / full) : 1.0f;
        record.maximum = i.depth == Depth::U15 ? 1.0f : 3.40282347e38f;
    }
    TextureData Texture() const { return TextureData{record, 0}; }
    double At(int32_t x, int32_t y, int c) const
    {
        const size_t k = (static_cast<size_t>(y - record.rect[1]) * record.pitch + (x - record.rect[0])) * 4 + c;
        return SampleValue(samples[k]);
    }
};

// A layer of the CPU format of d over r with sample c of pixel (x, y) from
// Noise under the seed (half formats get values a half float holds).
inline LayerPtr NoiseLayer(const DeviceFormat& d, const Rect& r, uint32_t seed)
{
    const Depth depth = InfoOf(d.cpu).depth;
    return MakeLayer(d.cpu, r, [&](int x, int y, int c) {
        const double v = Noise(x, y, c, depth, seed);
        return d.half ? HalfRounded(v) : v;
    });
}

// Every sample of the device output equals the CPU render's (the half
// output its float render rounded to half); NaNs equal each other. The
// first and last `ends` pixels of each row are left out.
template <class T>
void ExpectSameAsCpu(const DeviceBuffer<T>& got, const Layer& cpu, const DeviceFormat& d, const std::string& what,
                     int ends = 0, double levels = 0)
{
    const Depth depth = InfoOf(d.cpu).depth;
    int bad = 0;
    const BufferData& r = got.record;
    for (int32_t y = r.rect[1]; y < r.rect[3]; ++y)
        for (int32_t x = r.rect[0] + ends; x < r.rect[2] - ends; ++x)
            for (int c = 0; c < 4; ++c) {
                double want = Sample(cpu, x, y, c, depth);
                if (d.half)
                    want = HalfRounded(want);
                const double have = got.At(x, y, c);
                if (have == want || (std::isnan(have) && std::isnan(want)) || std::fabs(have - want) <= levels)
                    continue;
                if (++bad <= 4)
                    ADD_FAILURE() << what << ", " << d.Name() << ": pixel (" << x << ", " << y << ") sample " << c
                                  << " is " << have << ", the CPU render " << want;
            }
    EXPECT_EQ(bad, 0) << what << ", " << d.Name();
}

// The input rectangles reach past the output's on different sides, so that
// each record has its own origin and pitch; not square.
const Rect kOut{3, 5, 14, 12};
const Rect kInA{1, 2, 17, 15};
const Rect kInB{2, 4, 15, 13};

// Runs pixel(out, x, y) over the output record, for every output pixel.
template <class T, class F>
void RunPixels(DeviceBuffer<T>& out, F&& pixel)
{
    const BufferData& r = out.record;
    for (int y = r.rect[1]; y < r.rect[3]; ++y)
        for (int x = r.rect[0]; x < r.rect[2]; ++x)
            pixel(x, y);
}

// A program's per-pixel function with the channel order of code as the
// positions of R, G, B and A (template arguments).
template <class F>
void WithOrder(int code, F&& fn)
{
    switch (code) {
    case 0: fn.template operator()<0, 1, 2, 3>(); break;
    case 1: fn.template operator()<1, 2, 3, 0>(); break;
    default: fn.template operator()<2, 1, 0, 3>(); break;
    }
}

// A buffer of N-channel pixels of type T over r, sample i of the buffer
// (row by row) made by fn(i).
template <class T, int N, class F>
std::vector<T> SampleRows(const Rect& r, F&& fn)
{
    std::vector<T> v(static_cast<size_t>(r.x1 - r.x0) * (r.y1 - r.y0) * N);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = fn(i);
    return v;
}

template <class T>
inline BufferData RecordOver(std::vector<T>& samples, const Rect& r)
{
    BufferData b{};
    b.pointer = reinterpret_cast<uintptr_t>(samples.data());
    b.rect[0] = r.x0, b.rect[1] = r.y0, b.rect[2] = r.x1, b.rect[3] = r.y1;
    b.pitch = static_cast<unsigned>(r.x1 - r.x0);
    b.scale = 1.0f;
    b.maximum = 3.40282347e38f;
    return b;
}

} // namespace VQ::Test::CudaArithmetic
