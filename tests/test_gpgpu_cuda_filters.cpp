// The filters on a CUDA context, against the stand-in driver: the engine
// tells the back ends apart by their driver tables, and each filter's CUDA
// descriptor carries its stored module and launch callback, so that the
// node's program build links the PTX and a launch of the built program
// starts the filter's entry through its callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaCallbacks.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLDriver.h"
#include "ip/blend/BlendFilter.h"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/GaussBlurStages.cuh"
#include "ip/blur/GaussianBlur.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BalanceHistogramBin.cuh"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorCurves.cuh"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/ColorKeyLevels.cuh"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/core/CudaModules.h"
#include "ip/core/ExtendFilter.h"
#include "ip/core/GpuContext.h"
#include "base/HostServices.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"
#include "tests/cudastub/CudaEngineTest.h"
#include "tests/cudastub/CudaStubTest.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk CudaConvert[];
extern const VQ::GPGPU::SourceChunk CudaConvolve[];
extern const VQ::GPGPU::SourceChunk CudaConvolveDT[];
extern const VQ::GPGPU::SourceChunk CudaGaussBlur[];
extern const VQ::GPGPU::SourceChunk CudaGaussResize[];
} // namespace VQ::Kernels

namespace {

using namespace VQ::IP;
using VQ::GPGPU::Buffer;
using VQ::GPGPU::LaunchCallback;

TEST(GpuBackendOf, TellsTheBackEndByTheDriverTable)
{
    GPGPUContext c;
    EXPECT_EQ(GpuBackendOf(nullptr), GpuBackend::Other);
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);  // no device
    c.ops = &VQ::GPGPU::CudaDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Cuda);
    c.ops = &VQ::GPGPU::OpenCLDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::OpenCL);
    c.ops = &VQ::GPGPU::OpenGLDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);
    c.ops = &VQ::GPGPU::HostDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);
    // A table that forwards to the OpenCL driver (a caller's copy of it).
    const VQ::GPGPU::DriverOps forwarding = VQ::GPGPU::OpenCLDriver();
    c.ops = &forwarding;
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::OpenCL);
    c.ops = nullptr;
}

// --- the cosine-series blur's CUDA stages, run thread by thread on the host ---

// One channel of one column, its ends repeated.
struct HostLine {
    const std::vector<float>* samples;
    float operator()(int i) const
    {
        const int n = static_cast<int>(samples->size());
        return (*samples)[static_cast<size_t>(std::clamp(i, 0, n - 1))];
    }
};

const KernelParam& Named(const std::vector<KernelParam>& params, const char* name)
{
    for (const KernelParam& p : params)
        if (p.name && std::string(p.name) == name)
            return p;
    ADD_FAILURE() << "no parameter " << name;
    return params.back();
}

// The four stages over columns of lines of n samples, output rows from
// position x0 on, with the host-side values the node hands its launches;
// every thread of every stage's grid runs, each stage after the last.
std::vector<std::vector<float>> RunStages(const std::vector<std::vector<float>>& lanes, int x0, int H, float sigma,
                                          int order)
{
    using namespace VqGaussBlur;
    const int W = static_cast<int>(lanes.size() / 4);
    const Rect R{0, x0, W, x0 + H};
    const std::vector<KernelParam> p = GaussianBlurFilter::PassParams(sigma, order, kBlock, R);
    const int K = Named(p, "r").value[0].i;
    const int Gx = Named(p, "size").value[0].i, Gy = Named(p, "size").value[1].i, D = Named(p, "sum_size").value[1].i;
    const int pitch = Named(p, "carry_bounds").value[0].i;
    EXPECT_EQ(pitch, Named(p, "sum_bounds").value[0].i);
    EXPECT_EQ(D, Chunks(K));
    EXPECT_EQ(Gy, Blocks(H));
    const float omega = Named(p, "omega").value[0].f, scale = Named(p, "scale").value[0].f;
    const float ak[2] = {Named(p, "ak").value[0].f, Named(p, "ak").value[1].f};
    float cf[4], A0[2], A1[2], B0[2], B1[2];
    for (int i = 0; i < 4; ++i)
        cf[i] = Named(p, "cf").value[i].f;
    for (int i = 0; i < 2; ++i) {
        A0[i] = Named(p, "cfA0").value[i].f, A1[i] = Named(p, "cfA1").value[i].f;
        B0[i] = Named(p, "cfB0").value[i].f, B1[i] = Named(p, "cfB1").value[i].f;
    }
    // Ten buffers of four floats per column; NaN where nothing was written.
    std::vector<std::vector<float>> store(10, std::vector<float>(size_t(pitch) * size_t(std::max(Gy + 1, D)), NAN));
    Planes carry{}, sums{};
    for (int k = 0; k < kValues; ++k) {
        carry.p[k] = store[size_t(k)].data();
        sums.p[k] = store[size_t(k) + 5].data();
    }
    carry.pitch = sums.pitch = pitch;
    const int lanesInGrid = Gx * 4 * kBlock;
    auto line = [&](int lane) { return HostLine{&lanes[size_t(std::min(lane / 4, W - 1) * 4 + lane % 4)]}; };
    for (int lane = 0; lane < lanesInGrid; ++lane)
        for (int chunk = 0; chunk < D; ++chunk)
            Stage0(sums, lane, chunk, line(lane), x0, K, omega, ak, order);
    for (int lane = 0; lane < lanesInGrid; ++lane)
        for (int block = 0; block < Gy; ++block)
            Stage1(carry, lane, block, line(lane), x0, K, cf, order);
    for (int lane = 0; lane < lanesInGrid; ++lane)
        Stage2(carry, sums, lane, Gy, D, A0, A1, B0, B1);
    std::vector<std::vector<float>> out(lanes.size(), std::vector<float>(size_t(H), NAN));
    for (int lane = 0; lane < 4 * W; ++lane)
        for (int block = 0; block < Gy; ++block) {
            auto sink = [&](int j, float v) { out[size_t(lane)][size_t(block * kBlock + j)] = v; };
            Stage3(carry, lane, block, line(lane), x0, std::min(kBlock, H - block * kBlock), K, cf, scale, order,
                   sink);
        }
    return out;
}

// The staged blocks give what the filter's definition gives, summed
// directly in double, and what the CPU node renders along the columns of a
// float layer, over lines of one position, a block, a block less or more
// one and several blocks, with a first state summed in one chunk and in
// several, for the Gaussian and its first and second derivatives.
TEST(CudaGaussBlurStages, TheBlocksGiveTheWholeLinesFilter)
{
    std::mt19937 random(29);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    VQ::Test::MemoryLayerHost ipHost(2);
    for (int order : {0, 1, 2})
    for (float sigma : {0.8f, 3.0f, 12.0f})
        for (int H : {1, 31, 32, 33, 150}) {
            SCOPED_TRACE("order " + std::to_string(order) + ", sigma " + std::to_string(sigma) + ", " +
                         std::to_string(H) + " rows");
            GaussianSeriesCoefficients k;
            ComputeGaussianSeries(k, sigma, order, 1);
            const int K = k.terms;
            // The node's window: the output grown by its margin.
            const int x0 = static_cast<int>(std::ceil(3.5 * sigma)), n = H + 2 * x0;
            const int W = 35;  // two blocks of columns
            LayerPtr in = VQ::Test::MakeMemoryLayer(Rect{0, 0, W, n}, 32, 0);
            std::vector<std::vector<float>> lanes(4 * W, std::vector<float>(size_t(n)));
            for (size_t lane = 0; lane < lanes.size(); ++lane)
                for (int y = 0; y < n; ++y) {
                    // A step in the first lane, where the carries matter most.
                    float v = lane == 0 && y >= n / 2 ? 1.0f : unit(random);
                    lanes[lane][size_t(y)] = v;
                    std::memcpy(in->PixelAddress(int(lane / 4), y) + 4 * (lane % 4), &v, 4);
                }
            LayerPtr cpu = VQ::Test::MakeMemoryLayer(Rect{0, x0, W, x0 + H}, 32, 0);
            auto node = std::make_shared<GaussianBlurFilter>(std::make_shared<FilterLayer>(in.get()),
                                                             BlurSigma{0.0f, sigma, 0}, 0, order);
            FilterBase::RenderCpuInto(*node, ipHost, *cpu);
            const auto got = RunStages(lanes, x0, H, sigma, order);
            double worstNaive = 0, worstCpu = 0;
            for (size_t lane = 0; lane < lanes.size(); ++lane)
                for (int x = 0; x < H; ++x) {
                    double naive = 0;
                    for (int l = -K; l <= K; ++l) {
                        // The constant term for the Gaussian, the sines'
                        // odd weights for the first derivative, the
                        // cosines' negated for the second.
                        const size_t a = size_t(std::abs(l));
                        const double h = double(k.table[2 * a]) + double(k.table[2 * a + 1]);
                        const double w = order == 0 ? 1.0 + h : order == 1 ? (l < 0 ? -h : h) : -h;
                        naive += w * lanes[lane][size_t(std::clamp(x0 + x + l, 0, n - 1))];
                    }
                    naive /= 2 * K + 1;
                    float c;
                    std::memcpy(&c, cpu->PixelAddress(int(lane / 4), x0 + x) + 4 * (lane % 4), 4);
                    const double v = got[lane][size_t(x)];
                    worstNaive = std::max(worstNaive, std::abs(v - naive));
                    worstCpu = std::max(worstCpu, std::abs(v - double(c)));
                }
            EXPECT_LT(worstNaive, 1e-5);
            EXPECT_LT(worstCpu, 1e-5);
        }
}

// --- the colour keys' stored levels on CUDA, computed on the host -----------

// The keys' results on CUDA are the processor's vector builds' levels: for
// the key the vector build computes (its float render of the key over the
// same unit values), the kernels' mix and mask, computed here through the
// same functions, equal the vector build's 8-bit and 16-bit renders sample
// for sample (truncating left about half of them a level low).
TEST(CudaColorKeyLevels, MixesAndMasksStoreTheVectorBuildsLevels)
{
    VQ::Testing::ScopedCpuFeatures sse2(VQ::kCpuSSE2);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 64, 16};
    ColorKeyRange range{};
    for (int c = 0; c < 3; ++c) {
        range.fgmin[c] = 0.3f;
        range.fgmax[c] = 0.4f;
        range.sigma[c] = 0.3f;
    }
    std::mt19937 random(7);
    for (int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const int white = bits == 8 ? 255 : 65535;
        const VqColorKey::Levels l = VqColorKey::LevelsOf(float(white), false);
        std::uniform_int_distribution<int> sample(0, white);
        LayerPtr a = VQ::Test::MakeMemoryLayer(rect, bits, white), b = VQ::Test::MakeMemoryLayer(rect, bits, white);
        LayerPtr af = VQ::Test::MakeMemoryLayer(rect, 32, 0), bf = VQ::Test::MakeMemoryLayer(rect, 32, 0);
        auto get = [&](const Layer& layer, int x, int y, int c) {
            const uint8_t* p = layer.PixelAddress(x, y);
            if (bits == 8)
                return float(p[c]);
            uint16_t v;
            std::memcpy(&v, p + 2 * c, 2);
            return float(v);
        };
        for (int y = rect.y0; y < rect.y1; ++y)
            for (int x = rect.x0; x < rect.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    for (auto [layer, unit] : {std::pair{a.get(), af.get()}, std::pair{b.get(), bf.get()}}) {
                        const uint16_t v = uint16_t(sample(random));
                        if (bits == 8)
                            layer->PixelAddress(x, y)[c] = uint8_t(v);
                        else
                            std::memcpy(layer->PixelAddress(x, y) + 2 * c, &v, 2);
                        const float u = VqColorKey::Unit(l, float(v));
                        std::memcpy(unit->PixelAddress(x, y) + 4 * c, &u, 4);
                    }
        auto render = [&](const LayerPtr& first, const LayerPtr& second, bool mask, bool maskRgb, int outBits) {
            LayerPtr out = VQ::Test::MakeMemoryLayer(rect, outBits, outBits == 32 ? 0 : white);
            auto node = std::make_shared<ColorKeyFilter>(std::make_shared<FilterLayer>(first.get()),
                                                         std::make_shared<FilterLayer>(second.get()), range, mask,
                                                         maskRgb, false);
            FilterBase::RenderCpuInto(*node, ipHost, *out);
            return out;
        };
        const LayerPtr key = render(af, bf, true, false, 32);
        const LayerPtr mix = render(a, b, false, false, bits);
        const LayerPtr grey = render(a, b, true, true, bits);
        int fractional = 0, samples = 0;
        for (int y = rect.y0; y < rect.y1; ++y)
            for (int x = rect.x0; x < rect.x1; ++x) {
                float k;
                std::memcpy(&k, key->PixelAddress(x, y), 4);
                for (int c = 0; c < 4; ++c) {
                    const float m = VqColorKey::Mix(VqColorKey::Unit(l, get(*a, x, y, c)),
                                                    VqColorKey::Unit(l, get(*b, x, y, c)), k) * l.white;
                    fractional += m != std::floor(m);
                    ++samples;
                    ASSERT_EQ(get(*mix, x, y, c), VqColorKey::MixLevel(l, get(*a, x, y, c), get(*b, x, y, c), k))
                        << x << ", " << y << " channel " << c << " key " << k;
                    const float g = c == 3 ? get(*a, x, y, 3) : VqColorKey::Level(l, k);
                    ASSERT_EQ(get(*grey, x, y, c), g) << x << ", " << y << " channel " << c << " key " << k;
                }
            }
        // The keys spread over their range: most mixes fall between levels.
        EXPECT_GT(fractional, samples / 2);
    }
}

// --- the colour correction on CUDA, computed on the host --------------------

// The CUDA colour correction is the processor's vector build: through the
// kernel's own functions, each sample over the body of a row (the CPU takes
// the four pixels at each end one at a time) equals the CPU render level for
// level in 8 and 16 bits, alpha too, and bit for bit in float. The device
// library's powf and cbrtf, or truncation, would not.
TEST(CudaColorCorrection, TheCorrectionStoresTheVectorBuildsLevels)
{
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 40, 6};
    const float corrections[4][3] = {{0.1f, 0.3f, -0.2f}, {0.0f, 0.0f, 0.25f}, {-0.35f, -0.5f, 0.0f}, {0.5f, 0.8f, 0.1f}};
    std::mt19937 random(3);
    for (int bits : {8, 16, 32}) {
        const int white = bits == 8 ? 255 : bits == 16 ? 65535 : 0;
        const VqColorKey::Levels l = VqColorKey::LevelsOf(bits == 32 ? 1.0f : float(white), false);
        auto get = [&](const Layer& layer, int x, int y, int c) {
            const uint8_t* p = layer.PixelAddress(x, y);
            if (bits == 8)
                return float(p[c]);
            if (bits == 16) {
                uint16_t v;
                std::memcpy(&v, p + 2 * c, 2);
                return float(v);
            }
            float v;
            std::memcpy(&v, p + 4 * c, 4);
            return v;
        };
        LayerPtr in = VQ::Test::MakeMemoryLayer(rect, bits, white);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int y = rect.y0; y < rect.y1; ++y)
            for (int x = rect.x0; x < rect.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    uint8_t* p = in->PixelAddress(x, y);
                    const float u = unit(random);
                    if (bits == 8) {
                        p[c] = uint8_t(std::lround(u * 255.0f));
                    } else if (bits == 16) {
                        const uint16_t v = uint16_t(std::lround(u * 65535.0f));
                        std::memcpy(p + 2 * c, &v, 2);
                    } else {
                        std::memcpy(p + 4 * c, &u, 4);
                    }
                }
        for (const auto& cc : corrections) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, correction " + std::to_string(cc[0]) + " " +
                         std::to_string(cc[1]) + " " + std::to_string(cc[2]));
            auto node = std::make_shared<CCFilter>(std::make_shared<FilterLayer>(in.get()), cc[0], cc[1], cc[2]);
            LayerPtr cpu = VQ::Test::MakeMemoryLayer(rect, bits, white);
            FilterBase::RenderCpuInto(*node, ipHost, *cpu);
            std::vector<KernelParam> params;
            node->KernelParams(params);
            ASSERT_EQ(params.size(), 2u);
            const float ccL = params[0].value[0].f;
            const float ab[4] = {params[1].value[0].f, params[1].value[1].f, params[1].value[2].f, params[1].value[3].f};
            int moved = 0;
            for (int y = rect.y0; y < rect.y1; ++y)
                for (int x = rect.x0 + 4; x < rect.x1 - 4; ++x) {
                    float rgb[3], alpha = VqColorKey::Unit(l, get(*in, x, y, 3));
                    for (int c = 0; c < 3; ++c)
                        rgb[c] = VqColorKey::Unit(l, get(*in, x, y, c));
                    VqColorCurves::Correct(rgb, ccL, ab);
                    const float units[4] = {rgb[0], rgb[1], rgb[2], alpha};
                    for (int c = 0; c < 4; ++c) {
                        const float want = get(*cpu, x, y, c);
                        const float got = bits == 32 ? units[c] * l.white : VqColorKey::Level(l, units[c]);
                        moved += want != get(*in, x, y, c);
                        if (bits == 32)
                            ASSERT_EQ(VqColorCurves::BitsOf(got), VqColorCurves::BitsOf(want)) << x << ", " << y << " channel " << c;
                        else
                            ASSERT_EQ(got, want) << x << ", " << y << " channel " << c;
                    }
                }
            // The correction changes most colours.
            EXPECT_GT(moved, (rect.x1 - rect.x0 - 8) * (rect.y1 - rect.y0));
        }
    }
}

// The automatic balance's histogram on CUDA bins as the CPU does for every
// depth, whether the device holds a 16-bit layer's own levels (native
// formats: the record's scale carries white) or their full-range conversion
// (scale 1, each level rounded to nearest, ties either way): every sample
// value's bin is max(v, 0) x 255 / white in whole numbers, and the gathered
// histogram is the CPU node's. The entries bin by the white the type and
// scale tell, or by 0x8000 for the 15-bit layers' entries.
TEST(CudaBalanceHistogram, BinsEqualTheCpuHistogramsForEveryDepthAndScale)
{
    struct Case {
        const char* name;
        int white;                    // the layer's
        std::array<int32_t, 4> order;
        bool isSigned;
        float full;                   // the device type's range
        float scale;                  // the record's
        int rounding;                 // 0: the level as it is; -1 / +1: full-range conversion, ties down / up
        float entryWhite;             // the entry's own white; 0: told by type and scale
    };
    const Case cases[] = {
        {"8-bit", 255, {0, 1, 2, 3}, false, 255.0f, 1.0f, 0, 0.0f},
        {"signed 16-bit, native", 0x4000, {0, 1, 2, 3}, true, 32767.0f, 16384.0f / 32767.0f, 0, 0.0f},
        {"signed 16-bit, converted, ties down", 0x4000, {0, 1, 2, 3}, true, 32767.0f, 1.0f, -1, 0.0f},
        {"signed 16-bit, converted, ties up", 0x4000, {0, 1, 2, 3}, true, 32767.0f, 1.0f, +1, 0.0f},
        {"16-bit", 0xFFFF, {0, 1, 2, 3}, false, 65535.0f, 1.0f, 0, 0.0f},
        {"15-bit, native", 0x8000, {2, 1, 0, 3}, false, 65535.0f, 32768.0f / 65535.0f, 0, 0.0f},
        {"15-bit entry, native", 0x8000, {2, 1, 0, 3}, false, 65535.0f, 32768.0f / 65535.0f, 0, 32768.0f},
        {"15-bit entry, converted, ties down", 0x8000, {2, 1, 0, 3}, false, 65535.0f, 1.0f, -1, 32768.0f},
        {"15-bit entry, converted, ties up", 0x8000, {2, 1, 0, 3}, false, 65535.0f, 1.0f, +1, 32768.0f},
    };
    VQ::Test::MemoryLayerHost ipHost(3);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int bits = k.white == 255 ? 8 : 16;
        const int lo = k.isSigned ? -32768 : 0, count = bits == 8 ? 256 : 65536;
        const Rect rect{0, 0, bits == 8 ? 16 : 256, bits == 8 ? 16 : 256};
        LayerPtr layer = VQ::Test::MakeMemoryLayer(rect, bits, k.white, k.order);
        auto put = [&](int i, int channel, int v) {
            uint8_t* p = layer->PixelAddress(i % rect.x1, i / rect.x1) + k.order[channel] * (bits / 8);
            if (bits == 8)
                *p = uint8_t(v);
            else
                std::memcpy(p, &v, 2);  // the low half: the 16-bit sample
        };
        // The level the device holds for a layer level.
        auto onDevice = [&](int v) {
            if (k.rounding == 0)
                return double(v);
            const double w = double(v) * k.full / k.white;
            return std::clamp(k.rounding < 0 ? std::ceil(w - 0.5) : std::floor(w + 0.5), double(lo), double(k.full));
        };
        const float white = k.entryWhite > 0.0f ? k.entryWhite : VqBalance::LayerWhite(k.full, k.scale);
        uint32_t device[256] = {};
        for (int i = 0; i < count; ++i) {
            const int v = lo + i;
            // The value in one colour channel, the others equal or lowest.
            for (int c = 0; c < 3; ++c)
                put(i, c, c == i % 3 || i % 2 ? v : lo);
            put(i, 3, 0);
            const double stored = std::max(0.0, onDevice(v));
            const unsigned bin = VqBalance::HistogramBin(float(stored), k.full, k.scale, white);
            const unsigned expected = unsigned(std::min(255LL, std::max(v, 0) * 255LL / k.white));
            ASSERT_EQ(bin, expected) << "sample " << v << " held as " << stored;
            ++device[bin];
        }
        Histogram256 cpu;
        AutoBalanceFilter::GatherHistogram(ipHost, cpu, *layer);
        EXPECT_EQ(cpu.count, uint32_t(count));
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(device[b], cpu.bins[b]) << "bin " << b;
    }
}

class CudaModuleInput : public VQ::Testing::CudaStubTest {};

// PTX text links as PTX whether it comes with its length (as the engine
// hands stored modules over) or ends with a zero byte; a fat binary is told
// by its magic number.
TEST_F(CudaModuleInput, PtxWithItsLengthLinksAsPtx)
{
    AddDefaultDevice();
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    ops.BeginUse(&host, device);
    const std::string ptx = ".visible .entry kmain(\n)\n{ ret; }\n";
    void* a = ops.BuildProgram(&host, device, ptx.c_str(), ptx.size(), nullptr, nullptr);
    void* b = ops.BuildProgram(&host, device, ptx.c_str(), 0, nullptr, nullptr);
    EXPECT_EQ(stub.Counter("linkPtx"), 2);
    std::string fat = ptx;
    const unsigned char magic[4] = {0x50, 0xED, 0x55, 0xBA};
    fat.insert(0, reinterpret_cast<const char*>(magic), 4);
    void* c = ops.BuildProgram(&host, device, fat.data(), fat.size(), "BUILD ", nullptr);
    EXPECT_EQ(stub.Counter("linkFatBinary"), 1);
    EXPECT_EQ(stub.Counter("linkPtx"), 2);
    for (void* p : {a, b, c})
        ops.FreeProgram(&host, device, p);
    ops.EndUse(&host, device);
    ops.DestroyDevice(&host, device);
}

FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

struct FilterCase {
    const char* what;
    std::function<FilterPtr(const FilterPtr&, const FilterPtr&, const FilterPtr&)> make;
    int inputs;
    LaunchCallback callback;
    const char* entry;  // the launched kernel's name starts with it and "_"
    int arguments;
};

ColorKeyRange Range()
{
    ColorKeyRange r{};
    for (int c = 0; c < 3; ++c) {
        r.fgmin[c] = 0.2f;
        r.fgmax[c] = 0.6f;
        r.sigma[c] = 0.1f;
    }
    return r;
}

std::vector<FilterCase> Cases()
{
    using namespace VQ::CU;
    TintParams smooth;
    smooth.mode = 2;
    RampFilter::Params solid{};
    RampFilter::Params ramp{};
    ramp.color2[0] = 1.0f;
    ramp.point2[0] = 10.0f;
    return {
        {"blend, soft light", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, kBlendSoftLight, 0.5f); }, 2,
         &LaunchBlend, "kSoftLight", 4},
        // Behind lays the first input over the second, as the CPU does.
        {"blend, behind", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, kBlendBehind, 0.5f); }, 2,
         &LaunchBlend, "kNormal", 4},
        {"blend, mode out of range", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, 77, 0.5f); }, 2,
         &LaunchBlend, "kNormal", 4},
        {"difference", [](auto a, auto b, auto) { return std::make_shared<DifferenceFilter>(a, b); }, 2,
         &LaunchTwoInput, "kmain", 3},
        {"alpha copy", [](auto a, auto b, auto) { return std::make_shared<CopyAlphaFilter>(a, b); }, 2,
         &LaunchTwoInput, "kmain", 3},
        {"sharpen", [](auto a, auto, auto) { return std::make_shared<SharpenFilter>(a, 0.5f); }, 1, &LaunchSharpen,
         "Sharpen", 3},
        {"grain", [](auto a, auto b, auto) { return std::make_shared<GrainFilter>(a, b, 0.5f); }, 2, &LaunchGrain,
         "Grain", 4},
        {"shine mix",
         [](auto a, auto b, auto c) {
             auto s = std::make_shared<ShineMixFilter>(0.5f);
             s->AddInput(a);
             s->AddInput(b);
             s->AddInput(c);
             return s;
         },
         3, &LaunchShineMix, "kmain", 5},
        {"minimum 1x1", [](auto a, auto, auto) { return std::make_shared<MinFilter>(a, 1, 1); }, 1, &LaunchOneInput,
         "Min", 2},
        {"tint smoothstep", [smooth](auto a, auto, auto) { return std::make_shared<TintFilter>(a, smooth); }, 1,
         &LaunchTint, "TintSmoothstep", 10},
        {"edges", [](auto a, auto b, auto) { return std::make_shared<EdgesFilter>(a, b, true, 0.1f); }, 2,
         &LaunchEdges, "Edges", 4},
        {"colour key mask",
         [](auto a, auto b, auto) { return std::make_shared<ColorKeyFilter>(a, b, Range(), true, false, true); }, 2,
         &LaunchColorKey, "ColorKeyMaskAlphaInv", 6},
        {"corrected colour key",
         [](auto a, auto b, auto) {
             return std::make_shared<ColorKeyCCFilter>(a, b, Range(), false, 0.1f, 0.2f, 0.3f);
         },
         2, &LaunchColorKeyCC, "ColorKeyCC", 7},
        {"colour correction", [](auto a, auto, auto) { return std::make_shared<CCFilter>(a, 0.1f, 1.2f, 0.9f); }, 1,
         &LaunchCC, "kmain", 4},
        {"HSV correction", [](auto a, auto, auto) { return std::make_shared<HSVCCFilter>(a, 0.2f, 1.1f, 0.9f); },
         1, &LaunchHSVCC, "kmain", 4},
        {"HSV correction without hue", [](auto a, auto, auto) { return std::make_shared<HSVCCFilter>(a, 0, 0, -0.1f); },
         1, &LaunchBalance, "Balance", 4},
        {"levels with gamma",
         [](auto a, auto, auto) { return std::make_shared<BalanceFilter>(a, 0.1f, 0.9f, 0.0f, 1.0f, 1.5f, true); }, 1,
         &LaunchBalanceGamma, "BalanceGammaClamp", 5},
        {"automatic levels",
         [](auto a, auto, auto) { return std::make_shared<AutoBalanceFilter>(a, 0.01f, 0.99f, 0.0f, 1.0f, true); }, 1,
         &LaunchBalance, "BalanceClamp", 4},
        {"blur-layer mix",
         [](auto a, auto b, auto c) {
             auto m = std::make_shared<BlurLayersMixFilter>(a, 0.3f, 0.6f);
             m->AddInput(b);
             m->AddInput(c);
             return m;
         },
         3, &LaunchBlurLayers, "kmain", 6},
        {"distance along rows",
         [](auto a, auto, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_Distance>(2.0f, true, false);
             d->AddInput(a);
             return d;
         },
         1, &LaunchDTBlurImage, "DTBlurImageDX", 3},
        {"distance from a vertical derivative",
         [](auto a, auto, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_Distance>(2.0f, false, true);
             d->AddInput(a);
             return d;
         },
         1, &LaunchDTBlurImage, "DTBlurImageDY0", 3},
        {"edges added to distances",
         [](auto a, auto b, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_AddEdges>(0.5f);
             d->AddInput(a);
             d->AddInput(b);
             return d;
         },
         2, &LaunchDTBlurImageAddEdges, "DTBlurImageAddEdges", 4},
        {"edge extension", [](auto a, auto, auto) { return MakeExtendFilter(a); }, 1, &LaunchOneInput, "kmain", 2},
        {"solid fill", [solid](auto, auto, auto) { return std::make_shared<RampFilter>(solid); }, 0, &LaunchSolid,
         "kmain", 2},
        {"ramp", [ramp](auto, auto, auto) { return std::make_shared<RampFilter>(ramp); }, 0, &LaunchRamp, "kmain", 9},
        // After the solid fill: the inverted mask output's fill is built.
        {"mask from colour over the overlay",
         [](auto a, auto b, auto c) { return std::make_shared<MaskFilter>(a, b, c, false, false, true, false); }, 3,
         &LaunchMask, "MaskCompRGB", 4},
        {"inverted mask into the colour channels",
         [](auto a, auto b, auto c) { return std::make_shared<MaskFilter>(a, b, c, true, true, false, true); }, 3,
         &LaunchMask, "MaskRGBAlphaInv", 4},
    };
}

class CudaFilters : public VQ::Testing::CudaEngineTest {};

// The descriptor a node's CUDA build takes its module from: the stand-alone
// one, except for the minimum and maximum, which never fuse on CUDA and
// offer none (their build takes the module from ProgramSourceFor).
ProgramSource CudaDescriptorOf(FilterBase& node, VQ::IP::Host& host, GPGPUContext* context)
{
    if (auto* m = dynamic_cast<MinFilter*>(&node))
        return m->ProgramSourceFor(GpuBackend::Cuda, 0);
    if (auto* m = dynamic_cast<MaxFilter*>(&node))
        return m->ProgramSourceFor(GpuBackend::Cuda, 0);
    return node.ProgramSource(&host, context, PixelFormat());
}

// Each filter builds its stored module on a CUDA context (linked as PTX),
// attaches its launch callback, and a launch of the built program starts
// its entry with the callback's argument list.
TEST_F(CudaFilters, BuildTheirModulesAndLaunchThroughTheirCallbacks)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 21, 6};
    LayerPtr layers[3] = {VQ::Test::MakeMemoryLayer(rect, 8, 255), VQ::Test::MakeMemoryLayer(rect, 8, 255),
                          VQ::Test::MakeMemoryLayer(rect, 8, 255)};
    PixelFormat f;
    for (const FilterCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FilterPtr node = c.make(Leaf(layers[0]), Leaf(layers[1]), Leaf(layers[2]));
        const ProgramSource d = CudaDescriptorOf(*node, ipHost, context.get());
        EXPECT_TRUE(d.HasChunks());
        EXPECT_EQ(d.launchCallback, c.callback);

        const int ptxLinks = stub.Counter("linkPtx");
        node->BuildProgram(ipHost, context.get(), f);
        ASSERT_TRUE(node->program && node->program->handle);
        EXPECT_LE(stub.Counter("linkPtx"), ptxLinks + 1);
        EXPECT_EQ(stub.Counter("linkFatBinary"), 0);
        LaunchCallback attached = nullptr;
        EXPECT_EQ(ops.GetProgramInfo(&host, context->device, node->program->handle, 0, &attached), 1);
        EXPECT_EQ(attached, c.callback);

        std::vector<Buffer*> buffers;
        for (int i = 0; i <= c.inputs; ++i)
            buffers.push_back(ops.CreateTempBuffer(&host, context->device, &rect, &f, 2));
        std::vector<KernelParam> params;
        node->KernelParams(params);
        params.push_back(KernelParam{});
        const int launches = stub.LaunchCount();
        ops.RunProgram(&host, context->device, node->program->handle, &rect, buffers[0], buffers.data() + 1,
                       uint64_t(c.inputs), params.data());
        ASSERT_EQ(stub.LaunchCount(), launches + 1);
        const CudaStubLaunch* l = stub.Launch(launches);
        EXPECT_EQ(std::string(l->name).rfind(std::string(c.entry) + "_", 0), 0u) << l->name;
        EXPECT_EQ(l->argCount, c.arguments);
        for (Buffer* b : buffers)
            ops.FreeBuffer(&host, context->device, b);
        node->program.reset();
    }
    // Modules are linked once per program name and option set.
    EXPECT_LT(stub.Counter("linkPtx"), int(Cases().size()));
    ops.EndUse(&host, context->device);
}

// Every blend mode finds its entry in the one linked module for each stored
// layout (ABGR layers are kept as RGBA on the device).
TEST_F(CudaFilters, EveryBlendModeHasItsEntryInEachLayout)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 9, 3};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    struct Layout {
        int32_t type;
        uint8_t order;
        const char* words;
    } layouts[] = {{0, 27, "_RGBA_UInt8"}, {2, 108, "_ARGB_UInt16"}, {3, 147, "_BGRA_SInt16"},
                   {4, 27, "_RGBA_Half"},  {5, 147, "_BGRA_Float"}};
    const int links = stub.Counter("linkPtx");
    for (int32_t mode = 0; mode < kBlendModeCount; ++mode) {
        SCOPED_TRACE(BlendModeName(mode));
        auto node = std::static_pointer_cast<BlendFilter>(MakeBlendFilter(Leaf(a), Leaf(b), mode, 0.75f));
        node->BuildProgram(ipHost, context.get(), PixelFormat());
        ASSERT_TRUE(node->program && node->program->handle);
        std::vector<KernelParam> params;
        node->KernelParams(params);
        params.push_back(KernelParam{});
        for (const Layout& l : layouts) {
            PixelFormat f;
            f.type = l.type;
            f.order = l.order;
            Buffer* out = ops.CreateTempBuffer(&host, context->device, &rect, &f, 2);
            Buffer* in[2] = {ops.CreateTempBuffer(&host, context->device, &rect, &f, 2),
                             ops.CreateTempBuffer(&host, context->device, &rect, &f, 2)};
            ops.RunProgram(&host, context->device, node->program->handle, &rect, out, in, 2, params.data());
            const CudaStubLaunch* launch = stub.Launch(stub.LaunchCount() - 1);
            // Behind runs Normal: its node exchanges the inputs.
            std::string entry = "k";
            entry.append(mode == kBlendBehind ? "Normal" : BlendModeName(mode)).append(l.words);
            EXPECT_EQ(std::string(launch->name), entry);
            float opacity = 0;
            std::memcpy(&opacity, launch->argBytes[3], 4);
            EXPECT_EQ(opacity, 0.75f);
            for (Buffer* x : {out, in[0], in[1]})
                ops.FreeBuffer(&host, context->device, x);
        }
        node->program.reset();
    }
    EXPECT_EQ(stub.Counter("linkPtx"), links + 1);  // one module for all modes
    ops.EndUse(&host, context->device);
}

// Graphs of the filters whose device work is more than one launch of the
// node's own program (the blurs' passes, the balance's histogram, the mask)
// render through a CUDA context on the device: each expected entry is
// launched with its blocks and grid over the regions the node works on,
// and no node falls back to the CPU.
struct GraphCase {
    const char* what;
    std::function<FilterPtr(const FilterPtr&, const FilterPtr&, const FilterPtr&)> make;
    struct Launch {
        const char* name;
        std::vector<uint32_t> dims;  // block x, y, z, grid x, y, z
        int arguments;
    };
    std::vector<Launch> launches;
};

std::vector<GraphCase> GraphCases()
{
    // Over the 37 x 19 region of the layers: the Gaussian's passes with
    // sigma 2 (K = 5, one chunk) along the rows of a transposed copy (19
    // columns, 37 rows: blocks 1 x 2), then along the columns (37 columns,
    // 19 rows: blocks 2 x 1); the transposition in 16 x 16 blocks.
    return {
        {"cosine-series blur",
         [](auto a, auto, auto) { return std::make_shared<GaussianBlurFilter>(a, BlurSigma{2.0f, 2.0f, 0}, 0, 0); },
         {{"kmain_4_UInt8", {16, 16, 1, 2, 3, 1}, 2},
          {"GaussBlock0_4_UInt8", {128, 1, 1, 1, 1, 1}, 12},
          {"GaussBlock1_4_UInt8", {128, 1, 1, 1, 2, 1}, 11},
          {"GaussBlock2_4_Float", {128, 1, 1, 1, 1, 1}, 18},
          {"GaussBlock3_4_UInt8", {128, 1, 1, 1, 2, 1}, 12},
          {"kmain_4_UInt8", {16, 16, 1, 3, 2, 1}, 2},
          {"GaussBlock0_4_UInt8", {128, 1, 1, 2, 1, 1}, 12},
          {"GaussBlock3_4_UInt8", {128, 1, 1, 2, 1, 1}, 12}}},
        {"cosine-series blur along the columns, sigma 12 (two chunks)",
         [](auto a, auto, auto) { return std::make_shared<GaussianBlurFilter>(a, BlurSigma{0.0f, 12.0f, 0}, 0, 0); },
         {{"GaussBlock0_4_UInt8", {128, 1, 1, 2, 2, 1}, 12},
          {"GaussBlock2_4_Float", {128, 1, 1, 2, 1, 1}, 18},
          {"GaussBlock3_4_UInt8", {128, 1, 1, 2, 1, 1}, 12}}},
        {"cosine-series first derivative along the rows, second along the columns",
         [](auto a, auto, auto) { return std::make_shared<GaussianBlurFilter>(a, BlurSigma{2.0f, 2.0f, 0}, 1, 2); },
         {{"GaussBlock0_4_UInt8", {128, 1, 1, 1, 1, 1}, 12},
          {"GaussBlock1_4_UInt8", {128, 1, 1, 1, 2, 1}, 11},
          {"GaussBlock3_4_UInt8", {128, 1, 1, 1, 2, 1}, 12},
          {"GaussBlock0_4_UInt8", {128, 1, 1, 2, 1, 1}, 12},
          {"GaussBlock3_4_UInt8", {128, 1, 1, 2, 1, 1}, 12}}},
        {"Gaussian convolution",
         [](auto a, auto, auto) { return std::make_shared<GaussianConvolveFilter>(a, BlurSigma{1.5f, 1.5f, 0}, 0, 0); },
         {{"ConvolveX_4_UInt8", {64, 1, 1, 1, 19, 1}, 5}, {"ConvolveY_4_UInt8", {64, 1, 1, 1, 19, 1}, 5}}},
        {"Gaussian convolution at a reduced resolution",
         [](auto a, auto, auto) { return std::make_shared<GaussianConvolveFilter>(a, BlurSigma{9.0f, 9.0f, 0}, 0, 0); },
         // Halved along each axis: 19 columns of 19 rows, then 10 rows.
         {{"ConvolveX_4_UInt8", {64, 1, 1, 1, 19, 1}, 5},
          {"ConvolveY_4_UInt8", {64, 1, 1, 1, 10, 1}, 5},
          {"GaussResizeY_4_UInt8", {64, 1, 1, 1, 19, 1}, 5},
          {"GaussResizeX_4_UInt8", {64, 1, 1, 1, 19, 1}, 5}}},
        {"Gaussian second derivative",
         [](auto a, auto, auto) { return std::make_shared<GaussianConvolveFilter>(a, BlurSigma{1.5f, 1.5f, 0}, 0, 2); },
         {{"ConvolveY_2_RGBA_UInt8", {64, 1, 1, 1, 19, 1}, 6}}},
        {"automatic levels",
         [](auto a, auto, auto) { return std::make_shared<AutoBalanceFilter>(a, 0.01f, 0.99f, 0.0f, 1.0f, true); },
         {{"AutoBalance_RGBA_UInt8", {256, 1, 1, 1, 19, 1}, 2}, {"BalanceClamp_RGBA_UInt8", {64, 1, 1, 1, 19, 1}, 4}}},
        {"mask composite",
         [](auto a, auto b, auto c) { return std::make_shared<MaskFilter>(a, b, c, false, false, true, false); },
         {{"MaskCompRGB_RGBA_UInt8", {64, 1, 1, 1, 19, 1}, 4}}},
        {"inverted alpha mask",
         [](auto a, auto b, auto c) { return std::make_shared<MaskFilter>(a, b, c, true, false, false, true); },
         {{"MaskAlphaAlphaInv_RGBA_UInt8", {64, 1, 1, 1, 19, 1}, 4}}},
    };
}

TEST_F(CudaFilters, GraphsOfMultiLaunchNodesRenderOnTheDevice)
{
    auto context = OpenEngineContext();
    const Rect rect{3, -2, 40, 17};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255),
             c = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    VQ::Test::MemoryLayerHost ipHost(1);
    for (const GraphCase& g : GraphCases()) {
        SCOPED_TRACE(g.what);
        LayerPtr out = VQ::Test::MakeMemoryLayer(rect, 8, 255);
        FilterPtr top = g.make(Leaf(a), Leaf(b), Leaf(c));
        const int first = stub.LaunchCount();
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*top, ipHost, lock.Lock(), *out);
        }
        std::vector<bool> used(size_t(stub.LaunchCount() - first), false);
        for (const GraphCase::Launch& want : g.launches) {
            bool found = false;
            for (int i = first; i < stub.LaunchCount() && !found; ++i) {
                const CudaStubLaunch* l = stub.Launch(i);
                const std::vector<uint32_t> dims = {l->block[0], l->block[1], l->block[2],
                                                    l->grid[0],  l->grid[1],  l->grid[2]};
                if (!used[size_t(i - first)] && std::string(l->name) == want.name && dims == want.dims &&
                    l->argCount == want.arguments)
                    found = used[size_t(i - first)] = true;
            }
            EXPECT_TRUE(found) << want.name << " with grid " << want.dims[3] << " x " << want.dims[4];
        }
        EXPECT_FALSE(context->GpuFailed());
        context->SetGpuFailed(false);
    }
}

// The automatic balance gathers its histogram with the entry that bins by
// its layer's white: 16-bit layers reach the device converted to the full
// range, where a 15-bit layer's samples no longer tell their white.
TEST_F(CudaFilters, TheAutomaticBalanceGathersWithTheEntryOfItsLayersWhite)
{
    auto context = OpenEngineContext();
    const Rect rect{2, 1, 11, 6};
    VQ::Test::MemoryLayerHost ipHost(1);
    const struct {
        int white;
        std::array<int32_t, 4> order;
        const char* entry;
    } cases[] = {{0x8000, {2, 1, 0, 3}, "AutoBalance15_BGRA_UInt16"},
                 {0x8000, {1, 2, 3, 0}, "AutoBalance15_ARGB_UInt16"},
                 {0xFFFF, {0, 1, 2, 3}, "AutoBalance_RGBA_UInt16"},
                 {0x4000, {2, 1, 0, 3}, "AutoBalance_BGRA_SInt16"},
                 {255, {0, 1, 2, 3}, "AutoBalance_RGBA_UInt8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const int bits = c.white == 255 ? 8 : 16;
        LayerPtr in = VQ::Test::MakeMemoryLayer(rect, bits, c.white, c.order);
        LayerPtr out = VQ::Test::MakeMemoryLayer(rect, bits, c.white, c.order);
        auto node = std::make_shared<AutoBalanceFilter>(Leaf(in), 0.01f, 0.99f, 0.0f, 1.0f, true);
        const int first = stub.LaunchCount();
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*node, ipHost, lock.Lock(), *out);
        }
        int histograms = 0;
        for (int i = first; i < stub.LaunchCount(); ++i) {
            const std::string name = stub.Launch(i)->name;
            if (name.rfind("AutoBalance", 0) == 0) {
                EXPECT_EQ(name, c.entry);
                ++histograms;
            }
        }
        EXPECT_EQ(histograms, 1);
        EXPECT_FALSE(context->GpuFailed());
        context->SetGpuFailed(false);
    }
}

// The cosine-series blur's stage descriptors: one module, each stage's
// entry with its callback. Derivatives build the same stages on a CUDA
// context, and each pass hands the stages that read samples its own
// derivative order as their last value.
TEST_F(CudaFilters, TheCosineSeriesBlurStagesHaveTheirEntriesAndCallbacks)
{
    using namespace VQ::CU;
    const LaunchCallback callbacks[5] = {&LaunchGaussBlock0, &LaunchGaussBlock1, &LaunchGaussBlock2,
                                         &LaunchGaussBlock3, &LaunchGaussBlock3Hi};
    const char* entries[5] = {"GaussBlock0", "GaussBlock1", "GaussBlock2", "GaussBlock3", "GaussBlock3_Hi"};
    for (int stage = 0; stage < 5; ++stage) {
        const ProgramSource d = GaussianBlurFilter::CudaStageProgram(stage);
        EXPECT_EQ(d.Name(), "GaussBlur");
        EXPECT_TRUE(d.HasChunks());
        EXPECT_EQ(d.kernelName, entries[stage]);
        EXPECT_EQ(d.launchCallback, callbacks[stage]);
    }
    EXPECT_TRUE(GaussianBlurFilter::CudaStageProgram(5).IsEmpty());

    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    LayerPtr a = VQ::Test::MakeMemoryLayer(Rect{0, 0, 8, 8}, 8, 255);
    for (int order : {0, 1, 2}) {
        auto node = std::make_shared<GaussianBlurFilter>(Leaf(a), BlurSigma{2.0f, 2.0f, 0}, order, 0);
        node->BuildProgram(ipHost, context.get(), PixelFormat());
        EXPECT_TRUE(node->program && node->program->handle) << "order " << order;
    }
    ops.EndUse(&host, context->device);

    // Pass along the rows first (order 1), then along the columns (order 2).
    LayerPtr out = VQ::Test::MakeMemoryLayer(Rect{0, 0, 8, 8}, 8, 255);
    auto node = std::make_shared<GaussianBlurFilter>(Leaf(a), BlurSigma{2.0f, 2.0f, 0}, 1, 2);
    const int first = stub.LaunchCount();
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*node, ipHost, lock.Lock(), *out);
    }
    EXPECT_FALSE(context->GpuFailed());
    std::vector<int32_t> orders;
    for (int i = first; i < stub.LaunchCount(); ++i) {
        const CudaStubLaunch* l = stub.Launch(i);
        const std::string name = l->name;
        if (name.rfind("GaussBlock2", 0) == 0 || name.rfind("GaussBlock", 0) != 0)
            continue;
        const int last = l->argCount - 1;
        EXPECT_EQ(l->argSize[last], 4u) << name;
        int32_t v = -1;
        std::memcpy(&v, l->argBytes[last], 4);
        orders.push_back(v);
    }
    EXPECT_EQ(orders, (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
}

// The transposition holder builds its module on a CUDA context with its
// callback, and a launch takes the variant of the buffers' format in
// 16 x 16 blocks over the target.
TEST_F(CudaFilters, TheTranspositionBuildsItsModule)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    PixelFormat f;
    f.type = PixelFormat::kFloat;
    f.channels = 1;
    TransposeProgram t;
    t.Build(ipHost, context.get(), f);
    ASSERT_TRUE(t.program && t.program->handle);
    LaunchCallback attached = nullptr;
    EXPECT_EQ(ops.GetProgramInfo(&host, context->device, t.program->handle, 0, &attached), 1);
    EXPECT_EQ(attached, &VQ::CU::LaunchTranspose);
    const Rect from{0, 0, 40, 20}, to{0, 0, 20, 40};
    Buffer* in = ops.CreateTempBuffer(&host, context->device, &from, &f, 2);
    Buffer* out = ops.CreateTempBuffer(&host, context->device, &to, &f, 2);
    KernelParam sizes[4];
    GPGPULayer target(context.get());
    target.rect = to;
    DTBlurLaunchSize(t, sizes, target);
    ops.RunProgram(&host, context->device, t.program->handle, &to, out, &in, 1, sizes);
    const CudaStubLaunch* l = stub.Launch(stub.LaunchCount() - 1);
    EXPECT_STREQ(l->name, "kmain_1_Float");
    EXPECT_EQ(std::vector<uint32_t>(l->block, l->block + 3), (std::vector<uint32_t>{16, 16, 1}));
    EXPECT_EQ(std::vector<uint32_t>(l->grid, l->grid + 3), (std::vector<uint32_t>{2, 3, 1}));
    ops.FreeBuffer(&host, context->device, in);
    ops.FreeBuffer(&host, context->device, out);
    ops.EndUse(&host, context->device);
}

// The inverted mask output where the mask image has no pixels is white: on
// a CUDA context the node fills it with its solid-fill module.
TEST_F(CudaFilters, TheInvertedMaskOutputFillsWhereTheMaskHasNoPixels)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect shown{0, 0, 20, 6}, elsewhere{40, 40, 50, 50};
    LayerPtr a = VQ::Test::MakeMemoryLayer(shown, 8, 255), m = VQ::Test::MakeMemoryLayer(elsewhere, 8, 255);
    auto node = std::make_shared<MaskFilter>(Leaf(a), Leaf(a), Leaf(m), true, false, false, true);
    PixelFormat f;
    node->BuildProgram(ipHost, context.get(), f);
    ASSERT_TRUE(node->program && node->program->handle);
    ASSERT_TRUE(node->solidProgram && node->solidProgram->handle);
    GPGPULayer out(context.get());
    out.rect = shown;
    out.format = f;
    out.buffer = ops.CreateTempBuffer(&host, context->device, &shown, &f, 2);
    Buffer* in = ops.CreateTempBuffer(&host, context->device, &shown, &f, 2);
    Buffer* mask = ops.CreateTempBuffer(&host, context->device, &elsewhere, &f, 2);
    const int launches = stub.LaunchCount();
    node->RenderGpu(ipHost, out, {in, in, mask});
    ASSERT_EQ(stub.LaunchCount(), launches + 1);
    const CudaStubLaunch* l = stub.Launch(launches);
    EXPECT_STREQ(l->name, "kmain_RGBA_UInt8");
    ASSERT_EQ(l->argCount, 2);
    float colour[4];
    std::memcpy(colour, l->argBytes[1], sizeof colour);
    EXPECT_EQ(std::vector<float>(colour, colour + 4), (std::vector<float>{1, 1, 1, 1}));
    ops.FreeBuffer(&host, context->device, in);
    ops.FreeBuffer(&host, context->device, mask);
    out.FreeBuffer();
    node->program.reset();
    node->solidProgram.reset();
    ops.EndUse(&host, context->device);
}

// Behind is Normal with the layers exchanged, once: the node's render hands
// "kNormal" its second input as the backdrop (the first texture) and its
// first as the source, as every other back end does; Normal keeps the order.
TEST_F(CudaFilters, BehindLaysTheFirstInputOverTheSecondOnce)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 20, 6};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    for (const int mode : {int(kBlendBehind), int(kBlendNormal)}) {
        SCOPED_TRACE(mode);
        FilterPtr node = MakeBlendFilter(Leaf(a), Leaf(b), mode, 0.5f);
        PixelFormat f;
        node->BuildProgram(ipHost, context.get(), f);
        ASSERT_TRUE(node->program && node->program->handle);
        GPGPULayer out(context.get());
        out.rect = rect;
        out.format = f;
        out.buffer = ops.CreateTempBuffer(&host, context->device, &rect, &f, 2);
        Buffer* first = ops.CreateTempBuffer(&host, context->device, &rect, &f, 2);
        Buffer* second = ops.CreateTempBuffer(&host, context->device, &rect, &f, 2);
        const int launches = stub.LaunchCount();
        node->RenderGpu(ipHost, out, {first, second});
        ASSERT_EQ(stub.LaunchCount(), launches + 1);
        const CudaStubLaunch* l = stub.Launch(launches);
        EXPECT_EQ(std::string(l->name).rfind("kNormal_", 0), 0u) << l->name;
        ASSERT_EQ(l->argCount, 4);
        // A texture argument starts with its image's device pointer.
        uint64_t backdrop = 0, source = 0;
        std::memcpy(&backdrop, l->argBytes[1], sizeof backdrop);
        std::memcpy(&source, l->argBytes[2], sizeof source);
        const Buffer* wantBackdrop = mode == kBlendBehind ? second : first;
        const Buffer* wantSource = mode == kBlendBehind ? first : second;
        EXPECT_EQ(backdrop, static_cast<const VQ::GPGPU::CUDABuffer*>(wantBackdrop)->devicePointer);
        EXPECT_EQ(source, static_cast<const VQ::GPGPU::CUDABuffer*>(wantSource)->devicePointer);
        ops.FreeBuffer(&host, context->device, first);
        ops.FreeBuffer(&host, context->device, second);
        out.FreeBuffer();
        node->program.reset();
    }
    ops.EndUse(&host, context->device);
}

// A graph rendered through a CUDA context runs on the device: the node's
// module is linked and its entry launched through its callback over the
// device copies of the layers (the stand-in runs no kernel, so the pixels
// are not compared here).
TEST_F(CudaFilters, AGraphOnACudaContextLaunchesTheNodesEntry)
{
    auto context = OpenEngineContext();
    const Rect rect{3, -2, 40, 17};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    LayerPtr out = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    FilterPtr top = std::make_shared<DifferenceFilter>(Leaf(a), Leaf(b));
    VQ::Test::MemoryLayerHost ipHost(1);
    const int launches = stub.LaunchCount();
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*top, ipHost, lock.Lock(), *out);
    }
    ASSERT_GT(stub.LaunchCount(), launches);
    bool found = false;
    for (int i = launches; i < stub.LaunchCount(); ++i) {
        const CudaStubLaunch* l = stub.Launch(i);
        if (std::string(l->name) == "kmain_4_UInt8" && l->argCount == 3) {
            found = true;
            // Blocks of 64 x 1 over the 37 x 19 region.
            EXPECT_EQ(l->block[0], 64u);
            EXPECT_EQ(l->grid[0], 1u);
            EXPECT_EQ(l->grid[1], 19u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_GE(stub.Counter("linkPtx"), 1);
    EXPECT_FALSE(context->GpuFailed());
}

// The domain-transform blur's planar converter on a CUDA context: its
// module is the "DomainTransform" program, and its device render launches
// the entry of the layer's sample type with one thread per column and
// four-row group, from the output's aligned top.
TEST_F(CudaFilters, ThePlanarConverterLaunchesPerColumnAndGroup)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect bounds{0, 0, 140, 20};
    LayerPtr a = VQ::Test::MakeMemoryLayer(bounds, 8, 255);
    auto node = std::make_shared<DomainTransformBlurFilter_Planar>(Leaf(a), false);
    PixelFormat f;
    const ProgramSource d = node->ProgramSource(&ipHost, context.get(), f);
    EXPECT_TRUE(d.HasChunks());
    EXPECT_EQ(d.launchCallback, &VQ::CU::LaunchDTBlurPlanar);
    node->BuildProgram(ipHost, context.get(), f);
    ASSERT_TRUE(node->program && node->program->handle);

    struct Case {
        Rect rect;
        uint32_t gridX, gridY;
        int32_t offset;
    } cases[] = {
        {{3, 4, 133, 16}, 3, 3, 0},  // three groups from the top
        {{0, 6, 10, 9}, 1, 2, -2},   // two groups, from two rows above
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        GPGPULayer out(context.get()), in(context.get());
        out.rect = c.rect;
        out.format = f;
        out.buffer = ops.CreateTempBuffer(&host, context->device, &c.rect, &f, 2);
        in.buffer = ops.CreateTempBuffer(&host, context->device, &bounds, &f, 2);
        const int launches = stub.LaunchCount();
        node->RenderGpu(ipHost, out, {in.buffer});
        ASSERT_EQ(stub.LaunchCount(), launches + 1);
        const CudaStubLaunch* l = stub.Launch(launches);
        EXPECT_STREQ(l->name, "DTBlurPlanar_UInt8");
        EXPECT_EQ(l->block[0], 64u);
        EXPECT_EQ(l->grid[0], c.gridX);
        EXPECT_EQ(l->grid[1], c.gridY);
        ASSERT_EQ(l->argCount, 3);
        int32_t offset = 0;
        std::memcpy(&offset, l->argBytes[2], 4);
        EXPECT_EQ(offset, c.offset);
    }
    node->program.reset();
    ops.EndUse(&host, context->device);
}

// The other back ends keep their own descriptors: no CUDA module or
// callback reaches an OpenCL context, and nothing reaches the others.
TEST_F(CudaFilters, OnlyCudaContextsGetTheModules)
{
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 4, 4};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    GPGPUContext opencl, opengl;
    opencl.ops = &VQ::GPGPU::OpenCLDriver();
    opengl.ops = &VQ::GPGPU::OpenGLDriver();
    for (const FilterCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FilterPtr node = c.make(Leaf(a), Leaf(b), Leaf(a));
        EXPECT_EQ(node->ProgramSource(&ipHost, &opencl, PixelFormat()).launchCallback, nullptr);
        EXPECT_EQ(node->ProgramSource(&ipHost, &opengl, PixelFormat()).launchCallback, nullptr);
    }
}

// What a fused consumer may take the minimum and maximum from: the
// one-kernel OpenCL program of radii up to 1, nothing on CUDA (where the
// one-kernel module of radius 1 is still built and launched on its own) and
// nothing for larger radii.
TEST_F(CudaFilters, TheMinimumAndMaximumOfferNoStandAloneProgramOnCuda)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 9, 7};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    GPGPUContext opencl;
    opencl.ops = &VQ::GPGPU::OpenCLDriver();
    struct Case {
        bool max;
        int32_t rx, ry;
        const char* openclName;  // null: empty
    } cases[] = {{true, 1, 1, "Max_1_1"}, {false, 1, 0, "MinMax_1_0"}, {false, 0, 1, "MinMax_0_1"},
                 {true, 2, 1, nullptr}, {false, 1, 3, nullptr}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.max ? "max " : "min ") + std::to_string(c.rx) + "," + std::to_string(c.ry);
        FilterPtr node = c.max ? FilterPtr(std::make_shared<MaxFilter>(Leaf(a), c.rx, c.ry))
                               : FilterPtr(std::make_shared<MinFilter>(Leaf(a), c.rx, c.ry));
        EXPECT_TRUE(node->ProgramSource(&ipHost, context.get(), PixelFormat()).IsEmpty()) << what;
        const ProgramSource cl = node->ProgramSource(&ipHost, &opencl, PixelFormat());
        if (c.openclName) {
            EXPECT_EQ(cl.Name(), c.openclName) << what;
            EXPECT_TRUE(cl.HasChunks()) << what;
        } else {
            EXPECT_TRUE(cl.IsEmpty()) << what;
        }
    }
    // Radius 1 on CUDA still builds and runs its one-kernel module.
    auto one = std::make_shared<MaxFilter>(Leaf(a), 1, 1);
    one->BuildProgram(ipHost, context.get(), PixelFormat());
    ASSERT_TRUE(one->program && one->program->handle);
    LaunchCallback attached = nullptr;
    EXPECT_EQ(ops.GetProgramInfo(&host, context->device, one->program->handle, 0, &attached), 1);
    EXPECT_EQ(attached, &VQ::CU::LaunchOneInput);
    EXPECT_FALSE(one->rowProgram);
    one->program.reset();
    ops.EndUse(&host, context->device);
}

// Every build carries the same CUDA modules, with or without a CUDA compiler
// on its machine: each program's table is the PTX file kept beside its .cu,
// byte for byte, and each filter's descriptor names one of them.
struct StoredModule {
    const char* program;
    const VQ::GPGPU::SourceChunk* table;
    const char* file;  // below the source folder
};
const StoredModule kStoredModules[] = {
    {"CudaConvert", VQ::Kernels::CudaConvert, "gpgpu/CudaConvert.ptx"},
    {"Blend", VQ::Kernels::CudaBlend, "ip/blend/Blend.ptx"},
    {"Mask", VQ::Kernels::CudaMask, "ip/blend/Mask.ptx"},
    {"BlurLayers", VQ::Kernels::CudaBlurLayers, "ip/blur/BlurLayers.ptx"},
    {"Convolve", VQ::Kernels::CudaConvolve, "ip/blur/Convolve.ptx"},
    {"ConvolveDT", VQ::Kernels::CudaConvolveDT, "ip/blur/ConvolveDT.ptx"},
    {"DomainTransform", VQ::Kernels::CudaDomainTransform, "ip/blur/DomainTransform.ptx"},
    {"DomainTransformImage", VQ::Kernels::CudaDomainTransformImage, "ip/blur/DomainTransformImage.ptx"},
    {"GaussBlur", VQ::Kernels::CudaGaussBlur, "ip/blur/GaussBlur.ptx"},
    {"GaussResize", VQ::Kernels::CudaGaussResize, "ip/blur/GaussResize.ptx"},
    {"TransposeBuffer", VQ::Kernels::CudaTransposeBuffer, "ip/blur/TransposeBuffer.ptx"},
    {"Balance", VQ::Kernels::CudaBalance, "ip/colour/Balance.ptx"},
    {"CC", VQ::Kernels::CudaCC, "ip/colour/CC.ptx"},
    {"ColorKey", VQ::Kernels::CudaColorKey, "ip/colour/ColorKey.ptx"},
    {"Edges", VQ::Kernels::CudaEdges, "ip/colour/Edges.ptx"},
    {"HSVCC", VQ::Kernels::CudaHSVCC, "ip/colour/HSVCC.ptx"},
    {"Ramp", VQ::Kernels::CudaRamp, "ip/colour/Ramp.ptx"},
    {"Solid", VQ::Kernels::CudaSolid, "ip/colour/Solid.ptx"},
    {"Tint", VQ::Kernels::CudaTint, "ip/colour/Tint.ptx"},
    {"Extend", VQ::Kernels::CudaExtend, "ip/core/Extend.ptx"},
    {"CopyAlpha", VQ::Kernels::CudaCopyAlpha, "ip/detail/CopyAlpha.ptx"},
    {"Difference", VQ::Kernels::CudaDifference, "ip/detail/Difference.ptx"},
    {"MinMax", VQ::Kernels::CudaMinMax, "ip/detail/MinMax.ptx"},
    {"Sharpen", VQ::Kernels::CudaSharpen, "ip/detail/Sharpen.ptx"},
    {"Shine", VQ::Kernels::CudaShine, "ip/detail/Shine.ptx"},
};

std::string StoredPtx(const char* file) { return VQ::Testing::ReadFileText(std::string(VELURA_SOURCE_DIR) + "/" + file); }

const StoredModule* StoredModuleOf(const std::string& program)
{
    for (const StoredModule& m : kStoredModules)
        if (program == m.program)
            return &m;
    return nullptr;
}

TEST(StoredCudaModules, EachTableIsItsProgramsStoredPtx)
{
    for (const StoredModule& m : kStoredModules) {
        SCOPED_TRACE(m.file);
        const std::string stored = StoredPtx(m.file);
        // nvcc's PTX of a program with at least one kernel, under the
        // record of what it was made from.
        const std::string cu = std::string(m.file, std::strlen(m.file) - 4) + ".cu";
        EXPECT_EQ(stored.rfind("// Generated by scripts/regen-ptx.sh from " + cu + " ", 0), 0u);
        EXPECT_NE(stored.find("\n.visible .entry "), std::string::npos);
        VQ::GPGPU::SourceChunks chunks(m.table);
        const char* text = chunks.Text();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(text), stored.size());
        EXPECT_TRUE(stored == text);
    }
}

// A program added beside the others has its stored file and its row above.
TEST(StoredCudaModules, EveryCudaProgramHasAStoredModule)
{
    namespace fs = std::filesystem;
    const fs::path root(VELURA_SOURCE_DIR);
    std::vector<std::string> programs{"gpgpu/CudaConvert.cu"};
    for (const auto& family : fs::directory_iterator(root / "ip"))
        for (const auto& f : fs::directory_iterator(family.path()))
            if (f.path().extension() == ".cu")
                programs.push_back(fs::relative(f.path(), root).string());
    EXPECT_EQ(programs.size(), std::size(kStoredModules));
    for (const std::string& cu : programs) {
        SCOPED_TRACE(cu);
        const std::string stem = fs::path(cu).stem().string();
        const StoredModule* m = StoredModuleOf(stem);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->file, cu.substr(0, cu.size() - 3) + ".ptx");
    }
}

TEST_F(CudaFilters, DescriptorsHoldTheStoredModuleOfTheirProgram)
{
    auto context = OpenEngineContext();
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 5, 3};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    struct Case {
        std::string what;
        VQ::IP::ProgramSource descriptor;
        const char* program;
    };
    std::vector<Case> cases;
    for (const FilterCase& c : Cases()) {
        FilterPtr node = c.make(Leaf(a), Leaf(b), Leaf(a));
        cases.push_back({c.what, CudaDescriptorOf(*node, ipHost, context.get()), nullptr});
    }
    cases.push_back({"planar converter",
                     std::make_shared<DomainTransformBlurFilter_Planar>(Leaf(a), false)
                         ->ProgramSource(&ipHost, context.get(), PixelFormat()),
                     "DomainTransform"});
    // The descriptors the blur nodes build their passes from.
    cases.push_back({"cosine-series stage 2", GaussianBlurFilter::CudaStageProgram(2), "GaussBlur"});
    cases.push_back({"convolution along y", BlurFilterBase::CudaProgram(false, 1), "Convolve"});
    cases.push_back({"resampling along x", BlurFilterBase::CudaProgram(true, -1), "GaussResize"});
    cases.push_back({"derivative-stage distances along y",
                     DomainTransformBlurFilter_GaussDeriv::CudaDistanceProgram(false), "ConvolveDT"});
    std::set<std::string> programs;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.program) {
            EXPECT_EQ(c.descriptor.Name(), c.program);
        }
        const StoredModule* m = StoredModuleOf(c.descriptor.Name());
        ASSERT_NE(m, nullptr) << c.descriptor.Name();
        EXPECT_EQ(c.descriptor.chunks.chunks, m->table);
        EXPECT_EQ(c.descriptor.Text().size(), StoredPtx(m->file).size());
        programs.insert(m->program);
    }
    // Between them the filters use every stored module but the conversions
    // (the buffers' own) and the transposition (the blur's copies).
    EXPECT_EQ(programs.size(), std::size(kStoredModules) - 2);
    EXPECT_EQ(programs.count("CudaConvert") + programs.count("TransposeBuffer"), 0u);
}

} // namespace
