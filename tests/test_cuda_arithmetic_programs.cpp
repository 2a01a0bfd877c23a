// The pixel arithmetic of the CUDA programs of the colour keys, the mask,
// the ramp and its solid fill, the alpha copy, the difference, the levels,
// the blur-layer mix and the moves of samples (transposition, edge
// extension), run on the host as the kernels run it (the *Cuda.cuh
// headers), every output pixel against the CPU render of the same node in
// every pixel format the program takes; the one-channel entries, which no
// CPU node renders, against their definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda_arithmetic_util.h"
#include "ip/blend/MaskCuda.cuh"
#include "ip/blend/MaskFilter.h"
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
        RampParams s{};
        s.amount1 = 0.3f, s.amount2 = 0.6f;
        const float grey[3] = {0.37f, 0.81f, 0.06f};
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
            ExpectSameAsCpu(o, *cpu, d, "solid");
        });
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
