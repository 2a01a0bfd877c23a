// The CUDA programs' pixel arithmetic, run on the host: the per-pixel
// functions the kernels call (the *Cuda.cuh headers) are compiled here as
// plain C++ over records that point into host memory, and every output pixel
// must equal the CPU render of the same node. The records are filled as the
// launcher fills them: 16-bit samples span their type's range with the
// layer's white carried as the record's scale, 15-bit layers clamp at white.
// Every pixel format a program takes is covered: 8-bit, signed 16-bit,
// 15-bit, 16-bit and float in the channel orders the programs have entries
// for, and half floats, whose expected values are the float render rounded
// to half.
#include <gtest/gtest.h>

#include <cmath>
#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "base/PixelFormat.h"
#include "gpgpu/CudaConvert.cuh"
#include "gpgpu/HalfFloat.h"
#include "ip/blend/BlendCuda.cuh"
#include "ip/blend/BlendFilter.h"
#include "ip/colour/CCCuda.cuh"
#include "ip/colour/CCFilter.h"
#include "ip/colour/EdgesCuda.cuh"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCCuda.cuh"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/TintCuda.cuh"
#include "ip/colour/TintFilter.h"
#include "ip/core/ExtendCuda.cuh"
#include "ip/core/ExtendFilter.h"
#include "ip/core/PointConvert.h"
#include "ip/detail/SharpenCuda.cuh"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineCuda.cuh"
#include "ip/detail/ShineFilter.h"
#include "cuda_arithmetic_util.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;
using namespace VQ::Test::CudaArithmetic;

namespace {

// HSVCCPixel with the channel order of code as template arguments.
template <class T>
void HSVCCAt(int code, const BufferData& out, const TextureData& in, int x, int y, float h, float s, float v)
{
    switch (code) {
    case 0: HSVCCPixel<0, 1, 2, 3, T>(out, in, x, y, h, s, v); break;
    case 1: HSVCCPixel<1, 2, 3, 0, T>(out, in, x, y, h, s, v); break;
    default: HSVCCPixel<2, 1, 0, 3, T>(out, in, x, y, h, s, v); break;
    }
}

// The shine mix over three given inputs (the image and its two blurs).
FilterPtr ShineMix(const FilterPtr& image, const FilterPtr& light, const FilterPtr& heavy, float scale)
{
    auto f = std::make_shared<ShineMixFilter>(scale);
    f->AddInput(image);
    f->AddInput(light);
    f->AddInput(heavy);
    return f;
}

} // namespace

TEST(CudaArithmetic, HSVCCAsTheCpuRenderInEveryFormat)
{
    // The node's hue, saturation and value; the kernel takes the factors
    // (saturation + 1, value + 1). Turns both ways, past a whole turn (a
    // merged chain), and a value that drives colours past white.
    struct Settings {
        float hue, sat, val;
    } rows[] = {{0.2f, 0.1f, -0.1f}, {-0.35f, -0.5f, 0.3f}, {1.25f, 0.0f, 0.0f}, {0.5f, 1.0f, 0.5f}};
    for (const DeviceFormat& d : DeviceFormats())
        for (const Settings& s : rows) {
            LayerPtr in = NoiseLayer(d, kInA, 3);
            LayerPtr cpu = RenderWith(std::make_shared<HSVCCFilter>(Leaf(in), s.hue, s.sat, s.val), d.cpu, kOut, 0);
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> input(*in, kInA, d);
                DeviceBuffer<T> out(*cpu, kOut, d);
                std::fill(out.samples.begin(), out.samples.end(), T{});
                const int code = OrderCode(InfoOf(d.cpu).order);
                RunPixels(out, [&](int x, int y) {
                    HSVCCAt<T>(code, out.record, input.Texture(), x, y, s.hue, s.sat + 1.0f, s.val + 1.0f);
                });
                ExpectSameAsCpu(out, *cpu, d, "hue " + std::to_string(s.hue));
            });
        }
}

TEST(CudaArithmetic, BlendAsTheCpuRenderInEveryModeAndFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr a = NoiseLayer(d, kInA, 5);
        LayerPtr b = NoiseLayer(d, kInB, 7);
        for (int32_t mode = 0; mode < kBlendModeCount; ++mode)
            for (float opacity : {1.0f, 0.6f}) {
                LayerPtr cpu = RenderWith(MakeBlendFilter(Leaf(a), Leaf(b), mode, opacity), d.cpu, kOut, 0);
                WithSampleType(d, [&]<class T>() {
                    const DeviceBuffer<T> first(*a, kInA, d), second(*b, kInB, d);
                    DeviceBuffer<T> out(*cpu, kOut, d);
                    std::fill(out.samples.begin(), out.samples.end(), T{});
                    const std::array<int32_t, 4> k = InfoOf(d.cpu).order;
                    // Behind has no entry: its node runs Normal with the
                    // inputs exchanged.
                    const bool behind = mode == kBlendBehind;
                    RunPixels(out, [&](int x, int y) {
                        CudaBlend::BlendAt<T>(behind ? int(kBlendNormal) : mode, k.data(), out.record,
                                              behind ? second.record : first.record,
                                              behind ? first.record : second.record, x, y, opacity);
                    });
                    ExpectSameAsCpu(out, *cpu, d, std::string(BlendModeName(mode)) + " at " + std::to_string(opacity));
                });
            }
    }
}

// Every pair of 8-bit backdrop and source values meets in red (x over y),
// with the other channels and the alphas moving too: the byte modes' own
// integer arithmetic (the 8-bit multiply) differs from a rounded product at
// only a few pairs.
TEST(CudaArithmetic, BlendAsTheCpuRenderOverEveryPairOfBytes)
{
    const DeviceFormat d{KernelFormat::Rgba8, false};
    const Rect r{0, 0, 256, 256};
    LayerPtr a = MakeLayer(d.cpu, r, [](int x, int y, int c) {
        return double(c == 0 ? x : c == 1 ? (x + 85) % 256 : c == 2 ? (x * 7) % 256 : y);
    });
    LayerPtr b = MakeLayer(d.cpu, r, [](int x, int y, int c) {
        return double(c == 0 ? y : c == 1 ? (y * 3) % 256 : c == 2 ? 255 - y : 255 - x / 2);
    });
    const DeviceBuffer<unsigned char> first(*a, r, d), second(*b, r, d);
    const int k[4] = {0, 1, 2, 3};
    for (int32_t mode : {kBlendMultiply, kBlendScreen, kBlendOverlay, kBlendNormal, kBlendHue, kBlendDivide}) {
        LayerPtr cpu = RenderWith(MakeBlendFilter(Leaf(a), Leaf(b), mode, 1.0f), d.cpu, r, 0);
        DeviceBuffer<unsigned char> out(*cpu, r, d);
        std::fill(out.samples.begin(), out.samples.end(), 0);
        RunPixels(out, [&](int x, int y) {
            CudaBlend::BlendAt<unsigned char>(mode, k, out.record, first.record, second.record, x, y, 1.0f);
        });
        ExpectSameAsCpu(out, *cpu, d, BlendModeName(mode));
    }
}

TEST(CudaArithmetic, TintAsTheCpuRenderInEveryModeAndFormat)
{
    TintParams p;
    const float stops[4] = {0.1f, 0.35f, 0.6f, 0.85f};
    const float colours[4][3] = {{0.9f, 0.1f, 0.3f}, {0.2f, 0.7f, 0.4f}, {0.05f, 0.3f, 1.0f}, {1.0f, 0.95f, 0.0f}};
    for (int k = 0; k < 4; ++k) {
        p.amount[k] = stops[k];
        for (int c = 0; c < 3; ++c)
            p.color[k][c] = colours[k][c];
    }
    // The kernel's colour arguments, four floats each as the node hands them.
    float packed[16];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c)
            packed[4 * k + c] = c < 3 ? colours[k][c] : 1.0f;
    for (int32_t mode : {int32_t(TintConst), int32_t(TintLinear), int32_t(TintSmoothstep)})
        for (const DeviceFormat& d : DeviceFormats()) {
            p.mode = mode;
            LayerPtr in = NoiseLayer(d, kInA, 11);
            LayerPtr cpu = RenderWith(std::make_shared<TintFilter>(Leaf(in), p), d.cpu, kOut, 0);
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> input(*in, kInA, d);
                DeviceBuffer<T> out(*cpu, kOut, d);
                std::fill(out.samples.begin(), out.samples.end(), T{});
                WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                    RunPixels(out, [&](int x, int y) {
                        if (mode == TintConst)
                            TintPixel<R, G, B, A, T, 0>(out.record, input.Texture(), x, y, stops, packed);
                        else if (mode == TintSmoothstep)
                            TintPixel<R, G, B, A, T, 2>(out.record, input.Texture(), x, y, stops, packed);
                        else
                            TintPixel<R, G, B, A, T, 1>(out.record, input.Texture(), x, y, stops, packed);
                    });
                });
                ExpectSameAsCpu(out, *cpu, d, "tint mode " + std::to_string(mode));
            });
        }
}

TEST(CudaArithmetic, EdgesAsTheCpuRenderInEveryFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr dx = NoiseLayer(d, kInA, 13);
        LayerPtr dy = NoiseLayer(d, kInB, 17);
        for (bool invert : {false, true})
            for (float threshold : {0.0f, 0.3f}) {
                LayerPtr cpu = RenderWith(std::make_shared<EdgesFilter>(Leaf(dx), Leaf(dy), invert, threshold), d.cpu,
                                          kOut, 0);
                WithSampleType(d, [&]<class T>() {
                    const DeviceBuffer<T> a(*dx, kInA, d), b(*dy, kInB, d);
                    DeviceBuffer<T> out(*cpu, kOut, d);
                    std::fill(out.samples.begin(), out.samples.end(), T{});
                    // The inverted node writes the magnitude ("Edges"), the
                    // plain one white minus it ("EdgesInv").
                    const bool alphaFirst = InfoOf(d.cpu).order[3] == 0;
                    RunPixels(out, [&](int x, int y) {
                        if (alphaFirst)
                            invert ? EdgesPixel<0, T, true>(out.record, a.Texture(), b.Texture(), x, y, threshold)
                                   : EdgesPixel<0, T, false>(out.record, a.Texture(), b.Texture(), x, y, threshold);
                        else
                            invert ? EdgesPixel<3, T, true>(out.record, a.Texture(), b.Texture(), x, y, threshold)
                                   : EdgesPixel<3, T, false>(out.record, a.Texture(), b.Texture(), x, y, threshold);
                    });
                    ExpectSameAsCpu(out, *cpu, d, std::string(invert ? "inverted" : "plain") + " edges at " +
                                                      std::to_string(threshold));
                });
            }
    }
}

TEST(CudaArithmetic, ShineMixAsTheCpuRenderInEveryFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr image = NoiseLayer(d, kInA, 19);
        LayerPtr light = NoiseLayer(d, kInB, 23);
        LayerPtr heavy = NoiseLayer(d, kInA, 29);
        for (float scale : {1.0f, 0.45f}) {
            // The device rounds ties to even as the vector builds do (the
            // generic build rounds them up).
            LayerPtr cpu = RenderWith(ShineMix(Leaf(image), Leaf(light), Leaf(heavy), scale), d.cpu, kOut,
                                      AllBuilds().back());
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> a(*image, kInA, d), b(*light, kInB, d), c(*heavy, kInA, d);
                DeviceBuffer<T> out(*cpu, kOut, d);
                std::fill(out.samples.begin(), out.samples.end(), T{});
                RunPixels(out, [&](int x, int y) {
                    ShinePixel<T>(out.record, a.Texture(), b.Texture(), c.Texture(), x, y, scale);
                });
                ExpectSameAsCpu(out, *cpu, d, "shine at " + std::to_string(scale));
            });
        }
    }
}

// The extension moves samples as their bits: the program's entries read
// 16-bit and half samples as unsigned 16-bit words and floats as 32-bit
// words. Output pixels lie on every side of the input, corners included.
TEST(CudaArithmetic, ExtendAsTheCpuRenderInEveryFormat)
{
    const Rect in{4, 6, 9, 10};
    const Rect out{0, 1, 15, 13};
    for (const DeviceFormat& d : DeviceFormats()) {
        if (d.half)
            continue;  // the same 16-bit words as the other 16-bit formats
        LayerPtr l = NoiseLayer(d, in, 31);
        LayerPtr cpu = RenderWith(MakeExtendFilter(Leaf(l)), d.cpu, out, 0);
        WithSampleType(d, [&]<class T>() {
            const DeviceBuffer<T> input(*l, in, d);
            DeviceBuffer<T> o(*cpu, out, d);
            std::fill(o.samples.begin(), o.samples.end(), T{});
            RunPixels(o, [&](int x, int y) {
                if constexpr (sizeof(T) == 1)
                    ExtendPixel<unsigned char, 4>(o.record, input.Texture(), x, y);
                else if constexpr (sizeof(T) == 2)
                    ExtendPixel<unsigned short, 4>(o.record, input.Texture(), x, y);
                else
                    ExtendPixel<unsigned int, 4>(o.record, input.Texture(), x, y);
            });
            ExpectSameAsCpu(o, *cpu, d, "extend");
        });
    }
}

// The colour correction keeps to the vector build's levels over the body of
// a row; that build takes the four pixels at each end of a row one at a time
// through its own path.
TEST(CudaArithmetic, ColourCorrectionAsTheVectorBuildInEveryFormat)
{
    const Rect out{3, 5, 30, 10};
    const Rect in{1, 2, 33, 12};
    const float corrections[3][3] = {{0.1f, 0.3f, -0.2f}, {-0.35f, -0.5f, 0.0f}, {0.5f, 0.8f, 0.1f}};
    for (const DeviceFormat& d : DeviceFormats())
        for (const auto& cc : corrections) {
            LayerPtr l = NoiseLayer(d, in, 37);
            auto node = std::make_shared<CCFilter>(Leaf(l), cc[0], cc[1], cc[2]);
            LayerPtr cpu = RenderWith(node, d.cpu, out, AllBuilds().back());
            std::vector<KernelParam> params;
            node->KernelParams(params);
            ASSERT_EQ(params.size(), 2u);
            const float ccL = params[0].value[0].f;
            const float ab[4] = {params[1].value[0].f, params[1].value[1].f, params[1].value[2].f, params[1].value[3].f};
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> input(*l, in, d);
                DeviceBuffer<T> o(*cpu, out, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                    RunPixels(o, [&](int x, int y) { CCPixel<R, G, B, A, T>(o.record, input.Texture(), x, y, ccL, ab); });
                });
                ExpectSameAsCpu(o, *cpu, d, "correction " + std::to_string(cc[0]), 4);
            });
        }
}

// Sharpen and grain read 3 x 3 neighbourhoods: over an input that reaches
// past the output, and over one that ends at the output's edges (its edge
// pixels repeat outward).
TEST(CudaArithmetic, SharpenAndGrainAsTheCpuRenderInEveryFormat)
{
    for (const Rect& in : {kInA, kOut})
        for (const DeviceFormat& d : DeviceFormats())
            for (float amount : {0.4f, 1.5f}) {
                LayerPtr image = NoiseLayer(d, in, 41);
                LayerPtr base = NoiseLayer(d, in, 43);
                auto sharpen = std::make_shared<SharpenFilter>(Leaf(image), amount);
                auto grain = std::make_shared<GrainFilter>(Leaf(image), Leaf(base), amount);
                LayerPtr cpuSharpen = RenderWith(sharpen, d.cpu, kOut, 0);
                LayerPtr cpuGrain = RenderWith(grain, d.cpu, kOut, 0);
                WithSampleType(d, [&]<class T>() {
                    const DeviceBuffer<T> a(*image, in, d), b(*base, in, d);
                    DeviceBuffer<T> o(*cpuSharpen, kOut, d), g(*cpuGrain, kOut, d);
                    std::fill(o.samples.begin(), o.samples.end(), T{});
                    std::fill(g.samples.begin(), g.samples.end(), T{});
                    RunPixels(o, [&](int x, int y) {
                        VqSharpen::SharpenPixel<T>(o.record, a.Texture(), x, y, sharpen->scale);
                        VqSharpen::GrainPixel<T>(g.record, a.Texture(), b.Texture(), x, y, grain->scale);
                    });
                    const std::string where = in == kOut ? " at the input's edges" : "";
                    ExpectSameAsCpu(o, *cpuSharpen, d, "sharpen " + std::to_string(amount) + where);
                    ExpectSameAsCpu(g, *cpuGrain, d, "grain " + std::to_string(amount) + where);
                });
            }
}

namespace {

// The conversion of one source sample as its definition gives it: the
// product in single precision, for the 15-bit entries kept within 0..0x8000,
// then rounded to nearest with ties to even (in double, exact here) and
// saturated to the destination's range.
double Converted(double v, float scale, bool clamp15, double lo, double hi)
{
    float p = static_cast<float>(v) * scale;
    if (clamp15)
        p = std::min(std::max(p, 0.0f), 32768.0f);
    return std::min(std::max(std::nearbyint(static_cast<double>(p)), lo), hi);
}

} // namespace

// The conversion kernels over every 16-bit value, both ways between the
// 15-bit and the full-range scale, with a swizzle; the output reaches past
// the source on every side, and pixels outside the source stay as they are.
TEST(CudaArithmetic, ConversionsScaleRoundAndSwizzleEverySixteenBitValue)
{
    const Rect src{0, 0, 128, 128};  // 16384 pixels, 65536 samples
    const Rect dst{-2, -1, 130, 131};
    const int swizzle[4] = {2, 1, 0, 3};
    struct Case {
        float scale;
        bool clamp15;
    } cases[] = {{32768.0f / 65535.0f, true}, {65535.0f / 32768.0f, false}, {1.0f, false}, {0.5f, true}};
    for (const Case& c : cases) {
        std::vector<uint16_t> in = SampleRows<uint16_t, 4>(src, [](size_t i) { return uint16_t(i * 40503u); });
        std::vector<uint16_t> out = SampleRows<uint16_t, 4>(dst, [](size_t) { return uint16_t(7); });
        const BufferData si = RecordOver(in, src), so = RecordOver(out, dst);
        for (int y = dst.y0; y < dst.y1; ++y)
            for (int x = dst.x0; x < dst.x1; ++x) {
                if (c.clamp15)
                    VqConvert::ConvertPixel<unsigned short, unsigned short, 4, 2>(so, si, x, y, swizzle, c.scale);
                else
                    VqConvert::ConvertPixel<unsigned short, unsigned short, 4, 1>(so, si, x, y, swizzle, c.scale);
            }
        int bad = 0;
        for (int y = dst.y0; y < dst.y1; ++y)
            for (int x = dst.x0; x < dst.x1; ++x)
                for (int p = 0; p < 4; ++p) {
                    const size_t o = (size_t(y - dst.y0) * (dst.x1 - dst.x0) + (x - dst.x0)) * 4 + p;
                    const bool inside = x >= src.x0 && y >= src.y0 && x < src.x1 && y < src.y1;
                    double want = 7;
                    if (inside) {
                        const size_t i = (size_t(y) * 128 + x) * 4 + swizzle[p];
                        want = Converted(in[i], c.scale, c.clamp15, 0, 65535);
                    }
                    if (out[o] != want && ++bad <= 4)
                        ADD_FAILURE() << "scale " << c.scale << ": (" << x << ", " << y << ") channel " << p << " is "
                                      << out[o] << ", not " << want;
                }
        EXPECT_EQ(bad, 0) << "scale " << c.scale;
    }
}

// Every channel count and integer type: the swizzle reads the channel named,
// or the channel itself where the name is not a channel of the pixel;
// results saturate to the type's range; halves and floats convert both ways
// as the host driver's copies convert them (IEEE, ties to even).
TEST(CudaArithmetic, ConversionsOverEveryChannelCountAndType)
{
    const Rect r{3, 4, 9, 7};
    const int swizzle[4] = {3, 2, 0, 1};
    const float scale = 1.7f;
    auto check = [&]<class T, int N>(double lo, double hi) {
        std::vector<T> in = SampleRows<T, N>(r, [&](size_t i) { return T(lo + double((i * 7919) % size_t(hi - lo + 1))); });
        std::vector<T> out(in.size());
        const BufferData si = RecordOver(in, r), so = RecordOver(out, r);
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x)
                VqConvert::ConvertPixel<T, T, N, 1>(so, si, x, y, swizzle, scale);
        for (size_t px = 0; px < in.size() / N; ++px)
            for (int p = 0; p < N; ++p) {
                const int from = swizzle[p] < N ? swizzle[p] : p;
                ASSERT_EQ(double(out[px * N + p]), Converted(in[px * N + from], scale, false, lo, hi))
                    << sizeof(T) << "-byte samples, " << N << " channels, pixel " << px << " channel " << p;
            }
    };
    check.template operator()<unsigned char, 1>(0, 255);
    check.template operator()<unsigned char, 2>(0, 255);
    check.template operator()<signed char, 3>(-128, 127);
    check.template operator()<unsigned short, 4>(0, 65535);
    check.template operator()<short, 3>(-32768, 32767);

    // Half to float and back over every half value, four channels swizzled.
    const Rect h{0, 0, 128, 128};
    std::vector<SampleHalf> halves = SampleRows<SampleHalf, 4>(h, [](size_t i) { return SampleHalf{uint16_t(i)}; });
    std::vector<float> floats(halves.size());
    std::vector<SampleHalf> back(halves.size());
    const BufferData hb = RecordOver(halves, h), fb = RecordOver(floats, h), bb = RecordOver(back, h);
    for (int y = h.y0; y < h.y1; ++y)
        for (int x = h.x0; x < h.x1; ++x) {
            VqConvert::ConvertPixel<SampleHalf, float, 4, 1>(fb, hb, x, y, swizzle, 1.0f);
            VqConvert::ConvertPixel<float, SampleHalf, 4, 1>(bb, fb, x, y, swizzle, 1.0f);
        }
    for (size_t px = 0; px < halves.size() / 4; ++px)
        for (int p = 0; p < 4; ++p) {
            const uint16_t source = halves[px * 4 + swizzle[p]].bits;
            const float f = floats[px * 4 + p];
            const float want = VQ::GPGPU::HalfToFloat(source);
            ASSERT_TRUE(f == want || (std::isnan(f) && std::isnan(want))) << "half " << source;
            const uint16_t twice = back[px * 4 + p].bits;
            ASSERT_EQ(twice, VQ::GPGPU::FloatToHalf(floats[px * 4 + swizzle[p]])) << "pixel " << px;
        }
}

namespace {

// An integer depth's device record as the launcher fills it: 16-bit samples
// span their type with the layer's white as the scale (the pixel format's
// own white scale), and a 15-bit layer, which clamps, has maximum 1. lo and
// hi are the range the processor's stores saturate to.
struct StoreDepth {
    const char* name;
    Depth depth;
    int32_t type, white;
    double lo, hi;
};
const StoreDepth kStoreDepths[] = {{"8-bit", Depth::U8, PixelFormat::kU8, 0, 0, 255},
                                   {"signed 16-bit", Depth::S16, PixelFormat::kS16, 0x4000, -32768, 32767},
                                   {"15-bit", Depth::U15, PixelFormat::kU16, 0x8000, 0, 32768},
                                   {"16-bit", Depth::U16, PixelFormat::kU16, 0xFFFF, 0, 65535}};

BufferData StoreRecord(const StoreDepth& d)
{
    PixelFormat f;
    f.type = d.type;
    f.white = d.white;
    BufferData b{};
    b.scale = d.depth == Depth::U8 ? 1.0f : PixelFormat::WhiteScale(f);
    b.maximum = d.depth == Depth::U15 ? 1.0f : FLT_MAX;
    return b;
}

double WhiteOf(const StoreDepth& d) { return d.depth == Depth::U8 ? 255 : d.white; }

// The rules, on the exact value: saturated (NaN to the lower bound), then
// rounded half away from zero, to nearest with ties to even, or truncated.
double Saturated(double w, const StoreDepth& d) { return std::isnan(w) ? d.lo : std::min(std::max(w, d.lo), d.hi); }
double HalfAway(double w) { return w >= 0 ? std::floor(w + 0.5) : std::ceil(w - 0.5); }

// Calls fn.template operator()<T>() with the device sample type of d.
template <class F>
void WithStoreType(const StoreDepth& d, F&& fn)
{
    if (d.depth == Depth::U8)
        fn.template operator()<unsigned char>();
    else if (d.depth == Depth::S16)
        fn.template operator()<short>();
    else
        fn.template operator()<unsigned short>();
}

} // namespace

// The unit value back to a sample, level for level: every level, quarter
// level and tie from below the depth's range to past its top (and twice
// white for the 15-bit layer, which stops at white), as the processor's
// stores give it: the one product with the white, rounded half up (half
// away from zero below 0) and saturated. Where the float product is not
// exact (8 and 16 bits, white 255 and 0xFFFF) the processor's result is a
// rounding of its own; only exact products are held to the rule there.
TEST(CudaArithmetic, FromUnitAsTheCpuStoreAtEveryLevelAndTie)
{
    for (const StoreDepth& d : kStoreDepths)
        WithStoreType(d, [&]<class T>() {
            const BufferData b = StoreRecord(d);
            const double white = WhiteOf(d);
            int checked = 0, ties = 0, bad = 0;
            auto check = [&](float u) {
                const double exact = double(u) * white;
                const float product = u * float(white);
                if (!std::isnan(exact) && double(product) != exact)
                    return;
                const double want = Saturated(HalfAway(Saturated(exact, d)), d);
                const double have = double(FromUnit<T>(b, u));
                ++checked;
                if (exact - std::floor(exact) == 0.5)
                    ++ties;
                if (have != want && ++bad <= 6)
                    ADD_FAILURE() << d.name << ": unit value " << u << " (" << exact << " levels) is " << have
                                  << ", not " << want;
            };
            // Quarter levels over the range and past it, as unit values
            // (exact for the whites that are powers of two), and every unit
            // value of eight significant bits of either sign, whose products
            // with 255 and 0xFFFF are exact too.
            const double top = d.depth == Depth::U15 ? 2 * white : d.hi;
            for (double w = d.lo - 8; w <= top + 8; w += 0.25)
                check(static_cast<float>(w / white));
            for (int e = 0; e < 26; ++e)
                for (int m = 128; m < 256; ++m) {
                    check(std::ldexp(float(m), -7 - e));
                    check(-std::ldexp(float(m), -7 - e));
                }
            check(std::nanf(""));
            check(INFINITY);
            check(-INFINITY);
            check(1e30f);
            EXPECT_EQ(bad, 0) << d.name;
            // Enough of the range and of its ties were exact to say so: every
            // quarter level where the white is a power of two.
            const bool powerOfTwo = d.depth == Depth::S16 || d.depth == Depth::U15;
            EXPECT_GT(checked, powerOfTwo ? 4 * (top - d.lo) : 4000) << d.name;
            if (powerOfTwo) {
                EXPECT_GT(ties, top - d.lo) << d.name;
            }
        });
}

// Results in device levels stored, level for level: truncated toward zero
// (as the processor's point-colour store, whose own function is held beside
// it where its product is exact) or rounded to nearest with ties to even,
// saturated to the depth's range; a 15-bit layer stops at white, 0x8000,
// not at the type's 65535.
TEST(CudaArithmetic, StoresAsTheCpuStoresAtEveryLevel)
{
    for (const StoreDepth& d : kStoreDepths)
        WithStoreType(d, [&]<class T>() {
            const BufferData b = StoreRecord(d);
            const double white = WhiteOf(d);
            const double full = SampleRange<T>::full;
            int bad = 0, cpu = 0;
            auto check = [&](float w) {
                const double s = Saturated(w, d);
                const double truncated = std::trunc(s), even = std::nearbyint(s);
                const double t = double(StoreTruncated<T>(b, w)), n = double(StoreNearestEven<T>(b, w));
                if ((t != truncated || n != even) && ++bad <= 6)
                    ADD_FAILURE() << d.name << ": " << w << " levels are stored as " << t << " truncated and " << n
                                  << " rounded, not " << truncated << " and " << even;
                const float u = static_cast<float>(w / white);
                if (std::isfinite(w) && double(u * float(white)) == double(w)) {
                    double p = 0;
                    switch (d.depth) {
                    case Depth::U8: p = Point::FromFloatTrunc<Depth::U8>(u); break;
                    case Depth::S16: p = Point::FromFloatTrunc<Depth::S16>(u); break;
                    case Depth::U15: p = Point::FromFloatTrunc<Depth::U15>(u); break;
                    default: p = Point::FromFloatTrunc<Depth::U16>(u); break;
                    }
                    ++cpu;
                    if (p != t && ++bad <= 6)
                        ADD_FAILURE() << d.name << ": " << w << " levels are " << t << " truncated, the CPU's " << p;
                }
            };
            for (double w = std::min(d.lo, -full) - 8; w <= full + 8; w += 0.25)
                check(static_cast<float>(w));
            check(std::nanf(""));
            check(INFINITY);
            check(-INFINITY);
            EXPECT_EQ(bad, 0) << d.name;
            EXPECT_GT(cpu, d.hi - d.lo) << d.name;
        });
}
