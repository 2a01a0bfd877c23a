// The pixel arithmetic of the CUDA programs of the colour keys, the mask,
// the ramp and its solid fill, the alpha copy, the difference, the levels,
// the blur-layer mix, the Gaussian passes and their resampling, the
// domain-transform blur's derivative stage and the moves of samples
// (transposition, edge extension), run on the host as the kernels run it
// (the *Cuda.cuh headers and ConvolveKernels.cuh): every output pixel
// against the CPU render of the same node in every pixel format the program
// takes, and where no CPU node renders the same thing (one-channel entries,
// the sampled kernels the CPU's recursive filter only approximates, the
// distance image) against the definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda_arithmetic_util.h"
#include "ip/blend/MaskCuda.cuh"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/ConvolveKernels.cuh"
#include "ip/blur/GaussianConvolve.h"
#include "ip/blur/BlurLayersCuda.cuh"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/TransposeBufferCuda.cuh"
#include "ip/colour/BalanceCuda.cuh"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/ColorKey.h"
#include "ip/colour/ColorKeyCuda.cuh"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/RampCuda.cuh"
#include "ip/colour/RampFilter.h"
#include "ip/core/ExtendCuda.cuh"
#include "ip/detail/CopyAlphaCuda.cuh"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceCuda.cuh"
#include "ip/detail/DifferenceFilter.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;
using namespace VQ::Test::CudaArithmetic;

namespace {

// The values of a node's kernel parameter, by name.
std::vector<float> ParamValues(FilterBase& node, const char* name)
{
    std::vector<KernelParam> params;
    node.KernelParams(params);
    for (const KernelParam& p : params)
        if (p.name && std::string(p.name) == name) {
            std::vector<float> v;
            for (int i = 0; i < 4; ++i)
                v.push_back(p.value[i].f);
            return v;
        }
    ADD_FAILURE() << "no parameter " << name;
    return std::vector<float>(4, 0.0f);
}

// Mode codes of the CUDA program: 0 mix, 1 mask keeping alpha, 2 mask
// everything, 3 corrected mix.
template <int R, int G, int B, int A, class T, bool Inv>
void ColorKeyAt(int mode, const BufferData& out, const TextureData& a, const TextureData& b, int x, int y,
                const VqColorKey::KeyRange& range, const float* cc)
{
    switch (mode) {
    case 0: VqColorKey::ColorKeyPixel<R, G, B, A, T, 0, Inv>(out, a, b, x, y, range, cc); break;
    case 1: VqColorKey::ColorKeyPixel<R, G, B, A, T, 1, Inv>(out, a, b, x, y, range, cc); break;
    case 2: VqColorKey::ColorKeyPixel<R, G, B, A, T, 2, Inv>(out, a, b, x, y, range, cc); break;
    default: VqColorKey::ColorKeyPixel<R, G, B, A, T, 3, Inv>(out, a, b, x, y, range, cc); break;
    }
}

} // namespace

// Every mode of the colour key, plain and inverted, keeps to the vector
// builds' levels (every x86-64 processor runs one), over a hue range that
// wraps past a whole turn and one that does not, and corrections that turn
// the hue both ways.
TEST(CudaArithmetic, ColourKeysAsTheVectorBuildInEveryModeAndFormat)
{
    struct KeyCase {
        float lo[3], hi[3], sigma[3];
    } ranges[] = {{{0.1f, 0.05f, 0.3f}, {0.35f, 0.5f, 0.75f}, {0.2f, 0.3f, 0.25f}},
                  {{0.85f, 0.0f, 0.1f}, {1.2f, 0.3f, 0.9f}, {0.05f, 0.1f, 0.4f}}};
    struct Correction {
        float hue, sat, light;
    } corrections[] = {{0.0f, 0.0f, 0.0f}, {0.15f, 0.3f, -0.2f}, {-0.4f, -0.5f, 0.25f}};
    for (const KeyCase& kc : ranges) {
        ColorKeyRange range{};
        for (int i = 0; i < 3; ++i)
            range.fgmin[i] = kc.lo[i], range.fgmax[i] = kc.hi[i], range.sigma[i] = kc.sigma[i];
        for (const DeviceFormat& d : DeviceFormats()) {
            LayerPtr first = NoiseLayer(d, kInA, 47);
            LayerPtr second = NoiseLayer(d, kInB, 53);
            // Mode, inverted, correction (mode 3 only).
            struct Run {
                int mode;
                bool inv;
                const Correction* cc;
            };
            std::vector<Run> runs;
            for (int mode = 0; mode < 3; ++mode)
                for (bool inv : {false, true})
                    runs.push_back({mode, inv, nullptr});
            for (const Correction& c : corrections)
                for (bool inv : {false, true})
                    runs.push_back({3, inv, &c});
            for (const Run& run : runs) {
                FilterPtr node;
                if (run.mode == 3)
                    node = std::make_shared<ColorKeyCCFilter>(Leaf(first), Leaf(second), range, run.inv, run.cc->hue,
                                                              run.cc->sat, run.cc->light);
                else
                    node = std::make_shared<ColorKeyFilter>(Leaf(first), Leaf(second), range, run.mode != 0,
                                                            run.mode == 1, run.inv);
                LayerPtr cpu = RenderWith(node, d.cpu, kOut, AllBuilds().back());
                VqColorKey::KeyRange kr{};
                const std::vector<float> lo = ParamValues(*node, "fgmin"), hi = ParamValues(*node, "fgmax"),
                                         is = ParamValues(*node, "sigma");
                for (int i = 0; i < 3; ++i)
                    kr.lo[i] = lo[i], kr.hi[i] = hi[i], kr.inverseSigma[i] = is[i];
                float cc[3] = {0.0f, 1.0f, 1.0f};
                if (run.mode == 3) {
                    const std::vector<float> v = ParamValues(*node, "cc");
                    cc[0] = v[0], cc[1] = v[1], cc[2] = v[2];
                }
                WithSampleType(d, [&]<class T>() {
                    const DeviceBuffer<T> a(*first, kInA, d), b(*second, kInB, d);
                    DeviceBuffer<T> o(*cpu, kOut, d);
                    std::fill(o.samples.begin(), o.samples.end(), T{});
                    WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                        RunPixels(o, [&](int x, int y) {
                            if (run.inv)
                                ColorKeyAt<R, G, B, A, T, true>(run.mode, o.record, a.Texture(), b.Texture(), x, y, kr,
                                                                cc);
                            else
                                ColorKeyAt<R, G, B, A, T, false>(run.mode, o.record, a.Texture(), b.Texture(), x, y, kr,
                                                                 cc);
                        });
                    });
                    ExpectSameAsCpu(o, *cpu, d,
                                    std::string(node->Name()) + " hue from " + std::to_string(kc.lo[0]) +
                                        (run.cc ? " turned " + std::to_string(run.cc->hue) : ""));
                });
            }
        }
    }
}

// The twelve mask modes: composite, mask as colour under the base's alpha,
// mask everywhere; the mask from the colour's mean or from alpha; plain and
// inverted.
TEST(CudaArithmetic, MaskAsTheCpuRenderInEveryModeAndFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr base = NoiseLayer(d, kInA, 59);
        LayerPtr overlay = NoiseLayer(d, kInB, 61);
        LayerPtr mask = NoiseLayer(d, kInA, 67);
        for (int target = 0; target < 3; ++target)
            for (bool fromColor : {true, false})
                for (bool inv : {false, true}) {
                    auto node = std::make_shared<MaskFilter>(Leaf(base), Leaf(overlay), Leaf(mask), target != 0,
                                                             target == 1, fromColor, inv);
                    LayerPtr cpu = RenderWith(node, d.cpu, kOut, 0);
                    WithSampleType(d, [&]<class T>() {
                        const DeviceBuffer<T> a(*base, kInA, d), b(*overlay, kInB, d), m(*mask, kInA, d);
                        DeviceBuffer<T> o(*cpu, kOut, d);
                        std::fill(o.samples.begin(), o.samples.end(), T{});
                        WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                            auto run = [&]<bool C, int Target, bool I>() {
                                RunPixels(o, [&](int x, int y) {
                                    VqMask::MaskPixel<R, G, B, A, T, C, Target, I>(o.record, a.Texture(), b.Texture(),
                                                                                    m.Texture(), x, y);
                                });
                            };
                            auto withTarget = [&]<bool C, bool I>() {
                                if (target == 0)
                                    run.template operator()<C, 0, I>();
                                else if (target == 1)
                                    run.template operator()<C, 1, I>();
                                else
                                    run.template operator()<C, 2, I>();
                            };
                            if (fromColor)
                                inv ? withTarget.template operator()<true, true>()
                                    : withTarget.template operator()<true, false>();
                            else
                                inv ? withTarget.template operator()<false, true>()
                                    : withTarget.template operator()<false, false>();
                        });
                        ExpectSameAsCpu(o, *cpu, d, node->Name());
                    });
                }
    }
}

// Ramps along x, along y and slanted, with the stops unevenly spaced and
// pixels before the first and past the last colour; and the solid fill of a
// ramp whose four colours are equal.
TEST(CudaArithmetic, RampAndSolidAsTheCpuRenderInEveryFormat)
{
    struct RampCase {
        float amount1, amount2, p1[2], p2[2];
    } cases[] = {{0.3f, 0.7f, {4.0f, 0.0f}, {12.0f, 0.0f}},
                 {0.2f, 0.45f, {0.0f, 6.0f}, {0.0f, 11.0f}},
                 {0.25f, 0.9f, {2.5f, 4.0f}, {13.0f, 13.5f}}};
    const float colours[4][3] = {{0.9f, 0.1f, 0.3f}, {0.2f, 0.7f, 0.4f}, {0.05f, 0.3f, 1.0f}, {1.0f, 0.95f, 0.0f}};
    for (const DeviceFormat& d : DeviceFormats()) {
        for (const RampCase& rc : cases) {
            RampParams p{};
            p.amount1 = rc.amount1, p.amount2 = rc.amount2;
            for (int c = 0; c < 3; ++c) {
                p.color1[c] = colours[0][c], p.color2[c] = colours[1][c];
                p.color3[c] = colours[2][c], p.color4[c] = colours[3][c];
            }
            for (int i = 0; i < 2; ++i)
                p.point1[i] = rc.p1[i], p.point2[i] = rc.p2[i];
            auto node = std::make_shared<RampFilter>(p);
            LayerPtr cpu = RenderWith(node, d.cpu, kOut, 0);
            const std::vector<float> dir = ParamValues(*node, "direction");
            float packed[16];
            for (int k = 0; k < 4; ++k)
                for (int c = 0; c < 4; ++c)
                    packed[4 * k + c] = c < 3 ? colours[k][c] : 1.0f;
            WithSampleType(d, [&]<class T>() {
                DeviceBuffer<T> o(*cpu, kOut, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                    RunPixels(o, [&](int x, int y) {
                        VqRamp::RampPixel<R, G, B, A, T>(o.record, x, y, p.amount1, p.amount2, p.point1[0],
                                                         p.point1[1], dir[0], dir[1], packed);
                    });
                });
                ExpectSameAsCpu(o, *cpu, d, "ramp at " + std::to_string(rc.amount1));
            });
        }
        // A grey, and a colour past white and below black: a 15-bit layer
        // stops at its white, 0x8000, as the processor's store stops.
        const float greys[2][3] = {{0.37f, 0.81f, 0.06f}, {1.25f, 0.5f, -0.1f}};
        for (const auto& grey : greys) {
            RampParams s{};
            s.amount1 = 0.3f, s.amount2 = 0.6f;
            for (int c = 0; c < 3; ++c)
                s.color1[c] = s.color2[c] = s.color3[c] = s.color4[c] = grey[c];
            s.point2[0] = 10.0f;
            auto solid = std::make_shared<RampFilter>(s);
            ASSERT_TRUE(solid->IsSolid());
            LayerPtr cpu = RenderWith(solid, d.cpu, kOut, 0);
            const std::vector<float> colour = ParamValues(*solid, "color");
            WithSampleType(d, [&]<class T>() {
                DeviceBuffer<T> o(*cpu, kOut, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                    RunPixels(o, [&](int x, int y) { VqRamp::SolidPixel<R, G, B, A, T>(o.record, x, y, colour.data()); });
                });
                ExpectSameAsCpu(o, *cpu, d, "solid " + std::to_string(grey[0]));
            });
        }
    }
}

// The alpha copy and the difference read both inputs at the output's
// coordinates (the inputs reach past the output on different sides).
TEST(CudaArithmetic, CopyAlphaAndDifferenceAsTheCpuRenderInEveryFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr image = NoiseLayer(d, kInA, 71);
        LayerPtr other = NoiseLayer(d, kInB, 73);
        LayerPtr copied = RenderWith(std::make_shared<CopyAlphaFilter>(Leaf(image), Leaf(other)), d.cpu, kOut, 0);
        LayerPtr diff = RenderWith(std::make_shared<DifferenceFilter>(Leaf(image), Leaf(other)), d.cpu, kOut, 0);
        const int alpha = InfoOf(d.cpu).order[3];
        WithSampleType(d, [&]<class T>() {
            const DeviceBuffer<T> a(*image, kInA, d), b(*other, kInB, d);
            DeviceBuffer<T> c(*copied, kOut, d), o(*diff, kOut, d);
            std::fill(c.samples.begin(), c.samples.end(), T{});
            std::fill(o.samples.begin(), o.samples.end(), T{});
            RunPixels(c, [&](int x, int y) {
                if (alpha == 0)
                    CopyAlphaPixel<T, 0>(c.record, a.Texture(), b.Texture(), x, y);
                else
                    CopyAlphaPixel<T, 3>(c.record, a.Texture(), b.Texture(), x, y);
                VqDifference::DifferencePixel<T, 4>(o.record, a.Texture(), b.Texture(), x, y);
            });
            ExpectSameAsCpu(c, *copied, d, "copy alpha");
            ExpectSameAsCpu(o, *diff, d, "difference");
        });
    }
}

// The levels with one map for all colour channels and with a map per
// channel, linear and through a power curve, clamped and not.
TEST(CudaArithmetic, BalanceAsTheCpuRenderInEveryEntryAndFormat)
{
    struct Levels {
        float fromLow, fromHigh, toLow, toHigh, gamma;
        bool clamp;
    } rows[] = {{0.1f, 0.9f, 0.0f, 1.0f, 1.0f, false},
                {0.2f, 0.7f, 0.1f, 0.8f, 1.0f, true},
                {0.05f, 0.8f, -0.1f, 1.3f, 1.8f, false},
                {0.15f, 1.0f, 0.0f, 1.2f, 0.6f, true}};
    const float lowRGB[3] = {0.0f, 0.1f, 0.05f}, highRGB[3] = {0.9f, 1.0f, 0.8f};
    const float toLowRGB[3] = {0.05f, 0.0f, 0.2f}, toHighRGB[3] = {1.0f, 0.85f, 0.95f};
    for (const DeviceFormat& d : DeviceFormats())
        for (const Levels& l : rows)
            for (bool perChannel : {false, true}) {
                LayerPtr in = NoiseLayer(d, kInA, 79);
                FilterPtr node;
                if (perChannel)
                    node = std::make_shared<BalanceRGBFilter>(Leaf(in), l.fromLow, l.fromHigh, l.toLow, l.toHigh,
                                                              lowRGB, highRGB, toLowRGB, toHighRGB, l.gamma, l.clamp);
                else
                    node = std::make_shared<BalanceFilter>(Leaf(in), l.fromLow, l.fromHigh, l.toLow, l.toHigh, l.gamma,
                                                           l.clamp);
                LayerPtr cpu = RenderWith(node, d.cpu, kOut, 0);
                const std::vector<float> scale = ParamValues(*node, "scale"), offset = ParamValues(*node, "offset");
                const bool gamma = l.gamma != 1.0f;
                const std::vector<float> exponent = gamma ? ParamValues(*node, "gamma") : std::vector<float>(4, 1.0f);
                WithSampleType(d, [&]<class T>() {
                    const DeviceBuffer<T> input(*in, kInA, d);
                    DeviceBuffer<T> o(*cpu, kOut, d);
                    std::fill(o.samples.begin(), o.samples.end(), T{});
                    WithOrder(OrderCode(InfoOf(d.cpu).order), [&]<int R, int G, int B, int A>() {
                        auto run = [&]<bool Gamma, bool Clamp>() {
                            RunPixels(o, [&](int x, int y) {
                                VqBalance::BalancePixel<R, G, B, A, T, Gamma, Clamp>(
                                    o.record, input.Texture(), x, y, scale.data(), offset.data(), exponent.data());
                            });
                        };
                        if (gamma)
                            l.clamp ? run.template operator()<true, true>() : run.template operator()<true, false>();
                        else
                            l.clamp ? run.template operator()<false, true>() : run.template operator()<false, false>();
                    });
                    // A signed 16-bit layer in its own levels may end one
                    // level apart at a tie: the device stores u x 32767 x
                    // scale, rounded twice, where the processor stores
                    // u x 16384.
                    const bool s16 = InfoOf(d.cpu).depth == Depth::S16;
                    ExpectSameAsCpu(o, *cpu, d, node->Name(), 0, s16 ? 1.0 : 0.0);
                });
            }
}

// The skin smoother's last mix, over inputs whose detail the second scale
// amplifies past the format's range.
TEST(CudaArithmetic, BlurLayersMixAsTheVectorBuildInEveryFormat)
{
    for (const DeviceFormat& d : DeviceFormats()) {
        LayerPtr source = NoiseLayer(d, kInA, 83);
        LayerPtr first = NoiseLayer(d, kInB, 89);
        LayerPtr second = NoiseLayer(d, kInA, 97);
        for (const auto& s : {std::array<float, 2>{0.0f, 0.6f}, std::array<float, 2>{0.35f, 1.7f}}) {
            auto node = std::make_shared<BlurLayersMixFilter>(Leaf(source), s[0], s[1]);
            node->AddInput(Leaf(first));
            node->AddInput(Leaf(second));
            // The device rounds ties to even as the vector builds do.
            LayerPtr cpu = RenderWith(node, d.cpu, kOut, AllBuilds().back());
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> a(*source, kInA, d), b(*first, kInB, d), c(*second, kInA, d);
                DeviceBuffer<T> o(*cpu, kOut, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                RunPixels(o, [&](int x, int y) {
                    BlurLayersPixel<T>(o.record, a.Texture(), b.Texture(), c.Texture(), x, y, s[0], s[1]);
                });
                ExpectSameAsCpu(o, *cpu, d, "blur layers " + std::to_string(s[1]));
            });
        }
    }
}

namespace {

// Words of each sample size the programs move, numbered from the seed.
template <class T, int N>
std::vector<T> Numbered(const Rect& r, uint32_t seed)
{
    return SampleRows<T, N>(r, [&](size_t i) { return T((i + 1) * 2654435761u + seed); });
}

// The transposition and the one-channel edge extension move words of every
// sample size: the expected word at each output pixel by the definition.
template <class T, int N>
void CheckMoves()
{
    // Transposition: output (x, y) is input (y, x); output pixels whose
    // source lies outside the input keep what they held.
    const Rect in{2, 1, 9, 14};
    const Rect out{0, 3, 16, 10};
    std::vector<T> source = Numbered<T, N>(in, 5);
    std::vector<T> target = Numbered<T, N>(out, 9), before = target;
    const BufferData si = RecordOver(source, in), so = RecordOver(target, out);
    for (int y = out.y0; y < out.y1; ++y)
        for (int x = out.x0; x < out.x1; ++x)
            TransposePixel<T, N>(so, si, x, y);
    for (int y = out.y0; y < out.y1; ++y)
        for (int x = out.x0; x < out.x1; ++x)
            for (int c = 0; c < N; ++c) {
                const size_t o = (size_t(y - out.y0) * (out.x1 - out.x0) + (x - out.x0)) * N + c;
                const bool inside = y >= in.x0 && y < in.x1 && x >= in.y0 && x < in.y1;
                const T want = inside ? source[(size_t(x - in.y0) * (in.x1 - in.x0) + (y - in.x0)) * N + c] : before[o];
                ASSERT_EQ(target[o], want) << sizeof(T) << "-byte, " << N << " channels: (" << x << ", " << y << ")";
            }
    // Extension: every output pixel is the input's nearest one; zeros from an
    // input without pixels.
    const Rect small{4, 6, 9, 10};
    const Rect wide{0, 1, 15, 13};
    std::vector<T> pixels = Numbered<T, N>(small, 3);
    std::vector<T> extended = Numbered<T, N>(wide, 1);
    const BufferData sp = RecordOver(pixels, small), se = RecordOver(extended, wide);
    for (int y = wide.y0; y < wide.y1; ++y)
        for (int x = wide.x0; x < wide.x1; ++x)
            ExtendPixel<T, N>(se, TextureData{sp, 0}, x, y);
    for (int y = wide.y0; y < wide.y1; ++y)
        for (int x = wide.x0; x < wide.x1; ++x) {
            const int nx = std::min(std::max(x, small.x0), small.x1 - 1);
            const int ny = std::min(std::max(y, small.y0), small.y1 - 1);
            for (int c = 0; c < N; ++c) {
                const T have = extended[(size_t(y - wide.y0) * (wide.x1 - wide.x0) + (x - wide.x0)) * N + c];
                const T want = pixels[(size_t(ny - small.y0) * (small.x1 - small.x0) + (nx - small.x0)) * N + c];
                ASSERT_EQ(have, want) << sizeof(T) << "-byte, " << N << " channels: (" << x << ", " << y << ")";
            }
        }
    BufferData none = sp;
    none.rect[2] = none.rect[0];
    ExtendPixel<T, N>(se, TextureData{none, 0}, 3, 4);
    for (int c = 0; c < N; ++c)
        EXPECT_EQ(extended[(size_t(4 - wide.y0) * (wide.x1 - wide.x0) + 3) * N + c], T(0));
}

} // namespace

TEST(CudaArithmetic, TranspositionAndExtensionMoveEverySampleSize)
{
    CheckMoves<unsigned char, 1>();
    CheckMoves<unsigned char, 4>();
    CheckMoves<unsigned short, 1>();
    CheckMoves<unsigned short, 4>();
    CheckMoves<unsigned int, 1>();
    CheckMoves<unsigned int, 4>();
}

// The one-channel differences (the distance images' entries) by their
// definition: every sample type, signed 16-bit saturating at 32767.
TEST(CudaArithmetic, OneChannelDifferencesByTheirDefinition)
{
    const Rect ra{0, 0, 9, 7}, rb{2, 1, 12, 6}, out{1, 0, 11, 7};
    auto check = [&]<class T>(auto value, auto expect) {
        std::vector<T> a = SampleRows<T, 1>(ra, [&](size_t i) { return value(i, 0); });
        std::vector<T> b = SampleRows<T, 1>(rb, [&](size_t i) { return value(i, 1); });
        std::vector<T> o = SampleRows<T, 1>(out, [](size_t) { return T{}; });
        const BufferData ba = RecordOver(a, ra), bb = RecordOver(b, rb), bo = RecordOver(o, out);
        for (int y = out.y0; y < out.y1; ++y)
            for (int x = out.x0; x < out.x1; ++x) {
                VqDifference::DifferencePixel<T, 1>(bo, TextureData{ba, 0}, TextureData{bb, 0}, x, y);
                const bool inside = x >= rb.x0 && x < std::min(ra.x1, rb.x1) && y >= rb.y0 && y < rb.y1;
                const double have = SampleValue(o[size_t(y - out.y0) * (out.x1 - out.x0) + (x - out.x0)]);
                const double want =
                    inside ? expect(SampleValue(a[size_t(y) * 9 + x]), SampleValue(b[size_t(y - 1) * 10 + (x - 2)]))
                           : 0.0;
                ASSERT_EQ(have, want) << sizeof(T) << "-byte samples at (" << x << ", " << y << ")";
            }
    };
    auto plain = [](double p, double q) { return std::fabs(p - q); };
    auto single = [](double p, double q) { return double(std::fabs(float(p) - float(q))); };
    check.template operator()<unsigned char>([](size_t i, int k) { return (unsigned char)((i * 37 + k * 101) % 256); },
                                             plain);
    check.template operator()<unsigned short>(
        [](size_t i, int k) { return (unsigned short)((i * 7919 + k * 30011) % 65536); }, plain);
    check.template operator()<short>([](size_t i, int k) { return short(int((i * 7919 + k * 30011) % 65536) - 32768); },
                                     [](double p, double q) { return std::min(std::fabs(p - q), 32767.0); });
    check.template operator()<float>([](size_t i, int k) { return float(i) * (k ? -0.37f : 0.61f) + 0.25f; }, single);
    check.template operator()<SampleHalf>([](size_t i, int k) { return HalfOf(float(i) * (k ? -0.37f : 0.61f)); },
                                          [](double p, double q) {
                                              return double(HalfValue(HalfOf(std::fabs(float(p) - float(q)))));
                                          });
}

namespace {

// The sampled-Gaussian pass's values from a node's launch values: radius
// (second derivatives only), support and the weights' setup.
struct PassValues {
    float radius = 1.0f;
    int support = 1;
    Floats4 k{};
};

PassValues PassOf(const std::vector<KernelParam>& params)
{
    PassValues v;
    for (const KernelParam& p : params) {
        if (!p.name)
            continue;
        const std::string n = p.name;
        if (n == "radius")
            v.radius = p.value[0].f;
        else if (n == "support")
            v.support = p.value[0].i;
        else if (n == "ksetup")
            for (int i = 0; i < 4; ++i)
                v.k.v[i] = p.value[i].f;
    }
    return v;
}

template <class T, int N, int AX>
void PassAt(int order, const BufferData& out, const TextureData& in, int x, int y, const PassValues& v)
{
    if (order == 0)
        ConvolvePixel<T, N, AX, 0>(out, in.data, x, y, v.radius, v.support, 1, v.k);
    else if (order == 1)
        ConvolvePixel<T, N, AX, 1>(out, in.data, x, y, v.radius, v.support, 1, v.k);
    else
        ConvolvePixel<T, N, AX, 2>(out, in.data, x, y, v.radius, v.support, 1, v.k);
}

} // namespace

// The Gaussian's two passes at full resolution (sigmas up to 4), and its
// first derivative along either axis, the pass along x into an intermediate
// of the same format as on the device. The CPU renders the node with a
// recursive filter, which approximates the sampled Gaussian: results agree
// within 0.4 % of white and a level of rounding in each pass. (Its second
// derivative is normalised alike but fitted some 5 % strong, so the renders
// are that far apart: the next tests hold the device's to the sampled
// definition, nearer than the CPU's.)
TEST(CudaArithmetic, GaussianPassesAsTheCpuRenderInEveryFormat)
{
    struct Case {
        float sx, sy;
        int dx, dy;
    } cases[] = {{1.3f, 2.6f, 0, 0}, {3.7f, 0.9f, 0, 0}, {2.1f, 1.8f, 1, 0}, {1.6f, 2.4f, 0, 1}};
    for (const DeviceFormat& d : DeviceFormats())
        for (const Case& c : cases) {
            // The input reaches past both passes' taps on every side, so that
            // no read clamps at its edge (the supports are at most 16).
            const Rect in{kOut.x0 - 18, kOut.y0 - 18, kOut.x1 + 19, kOut.y1 + 17};
            LayerPtr image = NoiseLayer(d, in, 101);
            auto node = std::make_shared<GaussianConvolveFilter>(Leaf(image), BlurSigma{c.sx, c.sy, 0.0f}, c.dx, c.dy);
            const PassValues vx = PassOf(node->ConvolveParams(c.sx, c.dx, 1));
            const PassValues vy = PassOf(node->ConvolveParams(c.sy, c.dy, 1));
            ASSERT_LE(std::max(vx.support, vy.support), 16);
            const Rect mid{kOut.x0, kOut.y0 - vy.support, kOut.x1, kOut.y1 + vy.support};
            LayerPtr cpu = RenderWith(node, d.cpu, kOut, 0);
            const FormatInfo info = InfoOf(d.cpu);
            const double white = info.depth == Depth::F ? 1.0 : info.white;
            const double levels = 0.004 * white + (info.depth == Depth::F ? 0.0 : 2.0);
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> input(*image, in, d);
                DeviceBuffer<T> between(*image, mid, d);
                DeviceBuffer<T> o(*cpu, kOut, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                RunPixels(between, [&](int x, int y) { PassAt<T, 4, 0>(c.dx, between.record, input.Texture(), x, y, vx); });
                RunPixels(o, [&](int x, int y) { PassAt<T, 4, 1>(c.dy, o.record, between.Texture(), x, y, vy); });
                ExpectSameAsCpu(o, *cpu, d,
                                "sigma " + std::to_string(c.sx) + " x " + std::to_string(c.sy) + ", orders " +
                                    std::to_string(c.dx) + " " + std::to_string(c.dy),
                                0, levels);
            });
        }
}

// One pass of each order along each axis against the sampled definition in
// double precision: the weights W(i) = W(0) exp(-i^2 / (2 sigma^2)) over
// |i| < support, times i (order 1, odd) or (i / radius)^2 - 1 (order 2),
// reads clamped to the input; the result saturated to the format's range.
// Within a level of rounding (integers), the float recursion's 2e-5, or half
// precision.
TEST(CudaArithmetic, GaussianPassesAsTheirSampledDefinition)
{
    const Rect in{0, 1, 19, 17};
    const Rect out{-2, 0, 21, 18};  // past the input: reads clamp
    for (const DeviceFormat& d : DeviceFormats())
        for (int order = 0; order < 3; ++order)
            for (int axis = 0; axis < 2; ++axis)
                for (float sigma : {1.6f, 2.4f}) {
                    LayerPtr image = NoiseLayer(d, in, 103);
                    LayerPtr before = NoiseLayer(d, out, 107);
                    auto node = std::make_shared<GaussianConvolveFilter>(Leaf(image), BlurSigma{sigma, sigma, 0.0f},
                                                                         order, order);
                    const PassValues v = PassOf(node->ConvolveParams(sigma, order, 1));
                    const FormatInfo info = InfoOf(d.cpu);
                    WithSampleType(d, [&]<class T>() {
                        const DeviceBuffer<T> input(*image, in, d);
                        DeviceBuffer<T> o(*before, out, d);
                        RunPixels(o, [&](int x, int y) {
                            if (axis == 0)
                                PassAt<T, 4, 0>(order, o.record, input.Texture(), x, y, v);
                            else
                                PassAt<T, 4, 1>(order, o.record, input.Texture(), x, y, v);
                        });
                        const bool isFloat = info.depth == Depth::F;
                        const double white = isFloat ? 1.0 : info.white;
                        const double lo = info.depth == Depth::S16 ? -32768.0 / white : isFloat ? -1e30 : 0.0;
                        const double hi = info.depth == Depth::S16 ? 32767.0 / white
                                          : info.depth == Depth::U15 ? 1.0
                                          : isFloat                  ? 1e30
                                                                     : 1.0;
                        const auto unit = [&](int x, int y, int c) {
                            x = std::min(std::max(x, in.x0), in.x1 - 1);
                            y = std::min(std::max(y, in.y0), in.y1 - 1);
                            return input.At(x, y, c) / white;
                        };
                        int bad = 0;
                        for (int y = out.y0; y < out.y1; ++y)
                            for (int x = out.x0; x < out.x1; ++x)
                                for (int c = 0; c < 4; ++c) {
                                    double sum = 0.0;
                                    for (int i = 1 - v.support; i < v.support; ++i) {
                                        const double w = double(v.k.v[3]) * std::exp(-double(i) * i / (2.0 * sigma * sigma));
                                        const double f = order == 0   ? 1.0
                                                         : order == 1 ? double(i)
                                                                      : (i / double(v.radius)) * (i / double(v.radius)) - 1.0;
                                        sum += w * f * unit(axis == 0 ? x + i : x, axis == 1 ? y + i : y, c);
                                    }
                                    const double want = std::min(std::max(sum, lo), hi);
                                    const double have = o.At(x, y, c) / white;
                                    const double tolerance = isFloat ? (d.half ? std::fabs(want) / 1024.0 : 0.0) + 2e-5
                                                                     : 1.01 / white;
                                    if (std::fabs(have - want) > tolerance && ++bad <= 4)
                                        ADD_FAILURE() << d.Name() << ", order " << order << " along " << "xy"[axis]
                                                      << ", sigma " << sigma << ": (" << x << ", " << y << ") " << c
                                                      << " is " << have << ", the definition " << want;
                                }
                        EXPECT_EQ(bad, 0) << d.Name() << ", order " << order;
                    });
                }
}

// The second derivative of the Gaussian against its definition sampled at
// every offset, sigma^2 G''(i) = ((i / sigma)^2 - 1) exp(-i^2 / (2 sigma^2))
// / (sqrt(2 pi) sigma), in double precision, on float noise away from the
// edges (relative RMS error over the definition's RMS). The device's
// truncated, normalised kernel comes within 1 % of it (0.1-0.5 % at these
// sigmas); the CPU's recursive filter, Deriche's fourth-order fit, runs
// some 4.5-5 % strong (its normalisation, to sigma^2 per unit of curvature,
// is the device's: the fit's shape is what differs), so the two renders are
// that far apart while the device keeps within the CPU's own error.
TEST(CudaArithmetic, GaussianSecondDerivativeWithinTheCpuRendersErrorOfItsDefinition)
{
    DeviceFormat d{};
    for (const DeviceFormat& f : DeviceFormats())
        if (InfoOf(f.cpu).depth == Depth::F && !f.half) {
            d = f;
            break;
        }
    ASSERT_EQ(InfoOf(d.cpu).depth, Depth::F);
    const Rect in{0, 0, 200, 6};
    LayerPtr image = NoiseLayer(d, in, 109);
    for (float sigma : {1.6f, 2.4f, 3.7f}) {
        auto node = std::make_shared<GaussianConvolveFilter>(Leaf(image), BlurSigma{sigma, 0.0f, 0.0f}, 2, 0);
        LayerPtr cpu = RenderWith(node, d.cpu, in, 0);
        const PassValues v = PassOf(node->ConvolveParams(sigma, 2, 1));
        const DeviceBuffer<float> input(*image, in, d);
        DeviceBuffer<float> o(*image, in, d);
        // Far enough from both ends for the definition's tails (8 sigma)
        // and for the CPU recursion's start.
        const int x0 = 50, x1 = 150;
        for (int y = in.y0; y < in.y1; ++y)
            for (int x = x0; x < x1; ++x)
                ConvolvePixel<float, 4, 0, 2>(o.record, input.record, x, y, v.radius, v.support, 1, v.k);
        const double s = sigma;
        double defined = 0, cpuError = 0, deviceError = 0, cpuSquares = 0, deviceSquares = 0;
        for (int y = in.y0; y < in.y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    double want = 0;
                    for (int i = -40; i <= 40; ++i)
                        want += ((i / s) * (i / s) - 1) * std::exp(-i * i / (2 * s * s)) /
                                (std::sqrt(2 * M_PI) * s) * input.At(x + i, y, c);
                    defined += want * want;
                    const double e = Sample(*cpu, x, y, c, Depth::F) - want, g = o.At(x, y, c) - want;
                    cpuError += e * e;
                    deviceError += g * g;
                    cpuSquares += Sample(*cpu, x, y, c, Depth::F) * Sample(*cpu, x, y, c, Depth::F);
                    deviceSquares += o.At(x, y, c) * o.At(x, y, c);
                }
        const double cpuRel = std::sqrt(cpuError / defined), deviceRel = std::sqrt(deviceError / defined);
        std::printf("sigma %.1f: second derivative off its sampled definition by %.2f %% on the device, %.2f %% on "
                    "the CPU; the device's RMS %.4f of the CPU's\n",
                    sigma, 100 * deviceRel, 100 * cpuRel, std::sqrt(deviceSquares / cpuSquares));
        EXPECT_LT(deviceRel, 0.01) << "sigma " << sigma;
        EXPECT_LE(deviceRel, cpuRel) << "sigma " << sigma;
    }
}

namespace {

// The samples of r along an axis at a reduction by f: the near edge and
// every f-th position after it, up to the first at or past the far edge's
// last pixel (the device road's reduced rectangles).
Rect Reduced(Rect r, bool alongX, int f)
{
    if (f <= 1)
        return r;
    int32_t& near = alongX ? r.x0 : r.y0;
    int32_t& far = alongX ? r.x1 : r.y1;
    far = static_cast<int32_t>(near + (static_cast<int64_t>(far) - near + f - 2) / f + 1);
    return r;
}

template <class T, int AX>
void ReducedPassAt(int order, const BufferData& out, const TextureData& in, int x, int y, const PassValues& v, int f)
{
    if (order == 0)
        ConvolvePixel<T, 4, AX, 0>(out, in.data, x, y, v.radius, v.support, f, v.k);
    else
        ConvolvePixel<T, 4, AX, 1>(out, in.data, x, y, v.radius, v.support, f, v.k);
}

} // namespace

// Above a sigma of 4 the device blurs at a reduced resolution (every
// floor(sigma / 4)-th pixel along the axis) and resamples back with
// "GaussResize": the whole road run on the host, as the node launches it,
// against the CPU render within the same 0.4 % of white.
TEST(CudaArithmetic, ReducedGaussianAndItsResamplingAsTheCpuRenderInEveryFormat)
{
    struct Case {
        float sx, sy;
        int dx, dy;
    } cases[] = {{9.0f, 8.5f, 0, 0}, {12.5f, 2.0f, 0, 0}, {3.0f, 8.0f, 0, 0}, {9.0f, 9.0f, 1, 0}};
    for (const DeviceFormat& d : DeviceFormats())
        for (const Case& c : cases) {
            const Rect window = GrowByMargins(kOut, GaussianMargin(c.sx), GaussianMargin(c.sy));
            LayerPtr image = NoiseLayer(d, window, 109);
            auto node = std::make_shared<GaussianConvolveFilter>(Leaf(image), BlurSigma{c.sx, c.sy, 0.0f}, c.dx, c.dy);
            LayerPtr cpu = RenderWith(node, d.cpu, kOut, 0);
            const int fx = std::max(1, int(std::floor(c.sx / 4.0f))), fy = std::max(1, int(std::floor(c.sy / 4.0f)));
            const PassValues vx = PassOf(node->ConvolveParams(c.sx, c.dx, fx));
            const PassValues vy = PassOf(node->ConvolveParams(c.sy, c.dy, fy));
            const Rect rows{kOut.x0, window.y0, kOut.x1, window.y1};
            const Rect A = Reduced(rows, true, fx);
            const Rect B = Reduced({A.x0, kOut.y0, A.x1, kOut.y1}, false, fy);
            const Rect C = Reduced(kOut, true, fx);
            const FormatInfo info = InfoOf(d.cpu);
            const double white = info.depth == Depth::F ? 1.0 : info.white;
            const double levels = 0.004 * white + (info.depth == Depth::F ? 0.0 : 2.0);
            LayerPtr scratch = NoiseLayer(d, window, 113);  // what the scratch buffers held before
            WithSampleType(d, [&]<class T>() {
                const DeviceBuffer<T> input(*image, window, d);
                DeviceBuffer<T> t1(*scratch, A, d), t2(*scratch, B, d), t3(*scratch, C, d);
                DeviceBuffer<T> o(*cpu, kOut, d);
                std::fill(o.samples.begin(), o.samples.end(), T{});
                RunPixels(t1, [&](int x, int y) {
                    ReducedPassAt<T, 0>(c.dx, t1.record, input.Texture(), x, y, vx, fx);
                });
                RunPixels(t2, [&](int x, int y) { ReducedPassAt<T, 1>(c.dy, t2.record, t1.Texture(), x, y, vy, fy); });
                // "maxLen" 9, "ratio" 1; "filtParams": the source's step per
                // target pixel, the weight's factor -4, half width 1, the
                // source's origin relative to the target's.
                auto resize = [&]<int AX>(DeviceBuffer<T>& target, const DeviceBuffer<T>& source, int f) {
                    const Floats4 p{{1.0f / float(f), -4.0f, 1.0f,
                                     float(AX == 0 ? source.record.rect[0] - target.record.rect[0]
                                                   : source.record.rect[1] - target.record.rect[1])}};
                    RunPixels(target, [&](int x, int y) {
                        GaussResizePixel<T, 4, AX>(target.record, source.Texture().data, x, y, 9, 1.0f, p);
                    });
                };
                if (fx > 1 && fy > 1) {
                    resize.template operator()<1>(t3, t2, fy);
                    resize.template operator()<0>(o, t3, fx);
                } else if (fx > 1) {
                    resize.template operator()<0>(o, t2, fx);
                } else {
                    resize.template operator()<1>(o, t2, fy);
                }
                ExpectSameAsCpu(o, *cpu, d,
                                "sigma " + std::to_string(c.sx) + " x " + std::to_string(c.sy) + ", order " +
                                    std::to_string(c.dx),
                                0, levels);
            });
        }
}

// The domain-transform blur's derivative stage ("ConvolveDT"): one float
// per pixel, 1 + thresh x the sum over the four channels of the magnitude of
// the first derivative along the axis, from inputs of every sample type, at
// full resolution and with every second source pixel; against the sampled
// definition in double precision (reads clamped to the input).
TEST(CudaArithmetic, DomainTransformDerivativeStageAsItsDefinition)
{
    const Rect in{1, 0, 20, 15};
    for (const DeviceFormat& d : DeviceFormats())
        for (int axis = 0; axis < 2; ++axis)
            for (int subsample : {1, 2})
                for (float thresh : {0.0f, 3.5f}) {
                    const float sigma = 1.7f;
                    LayerPtr image = NoiseLayer(d, in, 127);
                    auto node = std::make_shared<GaussianConvolveFilter>(Leaf(image), BlurSigma{sigma, sigma, 0.0f}, 1, 1);
                    const PassValues v = PassOf(node->ConvolveParams(sigma, 1, subsample));
                    const Rect out{0, 1, 22, 13};
                    std::vector<float> distances = SampleRows<float, 1>(out, [](size_t) { return -7.0f; });
                    const BufferData o = RecordOver(distances, out);
                    const FormatInfo info = InfoOf(d.cpu);
                    const double white = info.depth == Depth::F ? 1.0 : info.white;
                    WithSampleType(d, [&]<class T>() {
                        const DeviceBuffer<T> input(*image, in, d);
                        for (int y = out.y0; y < out.y1; ++y)
                            for (int x = out.x0; x < out.x1; ++x) {
                                if (axis == 0)
                                    ConvolveDTPixel<T, 0>(o, input.Texture().data, x, y, v.support, subsample, v.k, thresh);
                                else
                                    ConvolveDTPixel<T, 1>(o, input.Texture().data, x, y, v.support, subsample, v.k, thresh);
                            }
                        int bad = 0;
                        for (int y = out.y0; y < out.y1; ++y)
                            for (int x = out.x0; x < out.x1; ++x) {
                                // The source pixel the target centres on.
                                const int sx = axis == 0 ? out.x0 + (x - out.x0) * subsample : x;
                                const int sy = axis == 1 ? out.y0 + (y - out.y0) * subsample : y;
                                double total = 0.0;
                                for (int c = 0; c < 4; ++c) {
                                    double sum = 0.0;
                                    for (int i = 1 - v.support; i < v.support; ++i) {
                                        const int px = std::min(std::max(axis == 0 ? sx + i : sx, in.x0), in.x1 - 1);
                                        const int py = std::min(std::max(axis == 1 ? sy + i : sy, in.y0), in.y1 - 1);
                                        const double w =
                                            double(v.k.v[3]) * std::exp(-double(i) * i / (2.0 * sigma * sigma));
                                        sum += w * i * input.At(px, py, c) / white;
                                    }
                                    total += std::fabs(sum);
                                }
                                const double want = 1.0 + thresh * total;
                                const double have = distances[size_t(y - out.y0) * (out.x1 - out.x0) + (x - out.x0)];
                                if (std::fabs(have - want) > 2e-5 * want && ++bad <= 4)
                                    ADD_FAILURE() << d.Name() << " along " << "xy"[axis] << ", subsample " << subsample
                                                  << ": (" << x << ", " << y << ") is " << have << ", the definition "
                                                  << want;
                            }
                        EXPECT_EQ(bad, 0) << d.Name();
                    });
                }
}
