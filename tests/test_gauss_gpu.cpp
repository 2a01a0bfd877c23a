// The cosine-series blur's device program on PoCL: whole nodes equal their
// CPU render in every device format, on odd sizes, with different sigmas and
// derivative orders per axis, over several blocks of lines and positions and
// first windows of several chunks, and in tiles; the device probe's answers
// (SIMD width, sub-groups) choose the program's options, and each option set
// renders what the CPU renders.
//
// The Gaussian convolution's device programs on PoCL: the passes equal a
// sampled Gaussian (and its first derivative) worked out here in double
// precision; the whole node agrees with its CPU render (a recursive filter,
// so within the rounding of two 8-bit passes, or a small fraction of white)
// in every device format, on odd sizes, with different sigmas per axis,
// through the reduced-resolution path above a sigma of 4, and rendered in
// tiles.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuProgram.h"
#include "support/GpuFilterChecks.h"

namespace {

using namespace VQ::IP;
using VQ::Test::DeviceKinds;
using VQ::Test::Difference;
using VQ::Test::FilledLayer;
using VQ::Test::LayerKind;
using VQ::Test::Pattern;
using VQ::Test::RawSample;
using VQ::Test::RenderCpu;
using VQ::Test::RenderDevice;

// Every device format: the Gaussians' results stay within the white of
// their input, so the signed 16-bit format is among them.
std::vector<LayerKind> Kinds()
{
    std::vector<LayerKind> k = DeviceKinds();
    k.push_back(VQ::Test::SignedKind());
    return k;
}

// The convolution, counting its CPU renders (the split halves are of the
// same class, so every CPU render of the graph is counted).
class CountedConvolve : public GaussianConvolveFilter {
public:
    CountedConvolve(const FilterPtr& in, const BlurSigma& s, int dx, int dy, std::shared_ptr<std::atomic<int>> count)
        : GaussianConvolveFilter(in, s, dx, dy), cpuRenders(std::move(count))
    {
    }
    void Expand(VQ::IP::Host& h, GPGPUContext* c, const PixelFormat* f) override
    {
        if (passSelector != 0 || inputs.empty())
            return;
        if (c && f && (sigmaX > 4.0f || sigmaY > 4.0f))
            return;
        // Split as the node does, into halves that count too.
        auto partner = std::make_shared<CountedConvolve>(inputs[0], BlurSigma{sigmaX, 0.0f, threshold}, derivativeX,
                                                         0, cpuRenders);
        partner->passSelector = 1;
        passSelector = 2;
        splitPartner = partner;
        sigmaX = 0.0f;
        derivativeX = 0;
        ClearInputs();
        AddInput(partner);
        (void)h;
    }
    void RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        ++*cpuRenders;
        GaussianConvolveFilter::RenderCpu(h, output, ins);
    }
    std::shared_ptr<std::atomic<int>> cpuRenders;
};

struct Node {
    FilterPtr top;
    std::shared_ptr<std::atomic<int>> cpuRenders = std::make_shared<std::atomic<int>>(0);
};

Node Convolve(const LayerPtr& source, float sx, float sy, int dx, int dy)
{
    Node n;
    n.top = std::make_shared<CountedConvolve>(std::make_shared<FilterLayer>(source.get()), BlurSigma{sx, sy, 0.0f}, dx,
                                              dy, n.cpuRenders);
    return n;
}

// --- a sampled Gaussian, worked out here --------------------------------------

// The taps of a sampled Gaussian of sigma s over offsets -(n-1) .. n-1, n the
// odd number at or above ceil(3 s) + 1: order 0 normalised to a sum of 1;
// order 1 the offset times the Gaussian, normalised so that the positive
// offsets' taps sum to 1/2 (the response to a unit step is 1).
std::vector<double> Taps(double s, int order)
{
    int n = static_cast<int>(std::ceil(3 * s)) + 1;
    if (n % 2 == 0)
        ++n;
    std::vector<double> t(static_cast<size_t>(2 * n - 1));
    double sum = 0;
    for (int i = -(n - 1); i <= n - 1; ++i) {
        const double g = std::exp(-0.5 * i * i / (s * s));
        t[static_cast<size_t>(i + n - 1)] = order == 0 ? g : i * g;
        sum += order == 0 ? g : (i > 0 ? 2 * i * g : 0);
    }
    for (double& v : t)
        v /= sum;
    return t;
}

// One channel of a float image filtered along x, then y, by the taps: the
// Gaussian repeats the edge samples, a derivative reads zero beyond them.
std::vector<double> Filtered(const std::vector<double>& img, int w, int h, double sx, int ox, double sy, int oy)
{
    auto pass = [&](const std::vector<double>& in, bool alongX, double s, int order) {
        if (s <= 0.001 && order == 0)
            return in;
        const std::vector<double> t = Taps(s, order);
        const int n = static_cast<int>(t.size() / 2);
        std::vector<double> out(in.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double acc = 0;
                for (int k = -n; k <= n; ++k) {
                    int px = alongX ? x + k : x, py = alongX ? y : y + k;
                    const bool outside = px < 0 || px >= w || py < 0 || py >= h;
                    if (outside && order > 0)
                        continue;
                    px = std::clamp(px, 0, w - 1);
                    py = std::clamp(py, 0, h - 1);
                    acc += t[static_cast<size_t>(k + n)] * in[static_cast<size_t>(py * w + px)];
                }
                out[static_cast<size_t>(y * w + x)] = acc;
            }
        return out;
    };
    return pass(pass(img, true, sx, ox), false, sy, oy);
}

class GaussGpu : public VQ::Test::PoclSuite {};

TEST_F(GaussGpu, PassesEqualASampledGaussianWorkedOutHere)
{
    const LayerKind k = DeviceKinds()[2];  // float
    struct Case {
        Rect r;
        float sx, sy;
        int dx, dy;
    } cases[] = {
        {{0, 0, 23, 17}, 1.5f, 0.7f, 0, 0}, {{-4, 3, 9, 6}, 2.5f, 0.0f, 0, 0}, {{0, 0, 1000, 1}, 3.0f, 1.0f, 0, 0},
        {{0, 0, 19, 21}, 0.0f, 2.0f, 0, 0}, {{0, 0, 21, 13}, 1.8f, 1.2f, 1, 0}, {{0, 0, 13, 21}, 1.0f, 2.2f, 0, 1},
        {{0, 0, 1, 1}, 2.0f, 2.0f, 0, 0},
    };
    for (const Case& c : cases) {
        const int w = c.r.x1 - c.r.x0, h = c.r.y1 - c.r.y0;
        const LayerPtr src = FilledLayer(k, c.r, [](int32_t x, int32_t y, int ch) { return Pattern(x, y, ch); });
        Node node = Convolve(src, c.sx, c.sy, c.dx, c.dy);
        const LayerPtr got = RenderDevice(Context(), node.top, k, c.r);
        const std::string what = std::to_string(w) + "x" + std::to_string(h) + " sigma " + std::to_string(c.sx) +
                                 ", " + std::to_string(c.sy) + " orders " + std::to_string(c.dx) + std::to_string(c.dy);
        EXPECT_EQ(node.cpuRenders->load(), 0) << what;
        double worst = 0;
        for (int ch = 0; ch < 4; ++ch) {
            std::vector<double> img(static_cast<size_t>(w * h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    img[static_cast<size_t>(y * w + x)] = RawSample(*src, c.r.x0 + x, c.r.y0 + y, ch);
            const std::vector<double> want = Filtered(img, w, h, c.sx, c.dx, c.sy, c.dy);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    worst = std::max(worst, std::fabs(RawSample(*got, c.r.x0 + x, c.r.y0 + y, ch) -
                                                      want[static_cast<size_t>(y * w + x)]));
        }
        EXPECT_LE(worst, 1e-5) << what;
    }
}

TEST_F(GaussGpu, EveryProgramVariantBuilds)
{
    // The variants for devices that sample images of the format and for
    // those that do not, along both axes, for each derivative order, and the
    // resamplings; each under its own name.
    GPGPUContext::ScopedLock lock(Context(), false);
    GPGPUContext* c = lock.Lock();
    std::vector<std::string> names;
    for (bool sampling : {true, false})
        for (bool alongX : {true, false})
            for (int order = -1; order <= 2; ++order) {
                std::shared_ptr<GPGPUProgram> p;
                VQ::IP::ProgramSource d = BlurFilterBase::OpenCLProgram(alongX, order, sampling);
                names.push_back(d.Name());
                const char* options = order == 2 ? "-D DERIV=2" : order == 1 ? "-D DERIV=1" : nullptr;
                BuildGpuProgram(c, p, d, options, false, true, true);
                EXPECT_TRUE(p && p->handle) << d.Name();
            }
    const std::vector<std::string> want = {
        "GaussResizeBlendX", "ConvolveBlendX", "ConvolveBlendX_1", "ConvolveBlendX_2",
        "GaussResizeBlendY", "ConvolveBlendY", "ConvolveBlendY_1", "ConvolveBlendY_2",
        "GaussResizeX",      "ConvolveX",      "ConvolveX_1",      "ConvolveX_2",
        "GaussResizeY",      "ConvolveY",      "ConvolveY_1",      "ConvolveY_2"};
    EXPECT_EQ(names, want);
}

// Agreement with the CPU's recursive filter: a sampled and a recursive
// Gaussian differ by a little of the signal, most for the second derivative,
// whose recursive fit is the coarsest (its response to a constant is not
// quite zero); 8-bit results are rounded after each pass on both roads.
double CpuTolerance(const LayerKind& k, bool reduced, bool secondDerivative = false)
{
    const double fraction = secondDerivative ? 0.02 : reduced ? 0.012 : 0.006;
    if (k.bits == 32)
        return fraction;
    return std::max(2.0, fraction * k.white);
}

TEST_F(GaussGpu, NodeAgreesWithItsCpuRenderInEveryFormat)
{
    struct Case {
        Rect r;
        float sx, sy;
        int dx, dy;
    } cases[] = {
        {{0, 0, 1, 1}, 1.5f, 1.5f, 0, 0},      {{2, -1, 9, 2}, 1.5f, 0.7f, 0, 0},
        {{0, 0, 1000, 1}, 3.0f, 2.0f, 0, 0},   {{0, 0, 37, 29}, 2.0f, 3.5f, 0, 0},
        {{0, 0, 37, 29}, 2.0f, 0.0f, 1, 0},    {{0, 0, 29, 37}, 0.0f, 1.6f, 0, 2},
        {{-3, 5, 60, 41}, 10.0f, 6.0f, 0, 0},  {{0, 0, 1000, 1}, 9.0f, 0.0f, 0, 0},
        {{0, 0, 7, 3}, 8.0f, 8.0f, 0, 0},      {{0, 0, 48, 31}, 0.0f, 12.0f, 0, 0},
        // The second derivative's support passes the margin and the image.
        {{0, 0, 7, 3}, 3.0f, 0.0f, 2, 0},      {{4, 4, 9, 40}, 0.0f, 2.3f, 0, 2},
        // Reduced, a one-pixel output keeps one sample per axis.
        {{0, 0, 1, 1}, 8.0f, 9.0f, 0, 0},      {{5, 0, 6, 30}, 10.0f, 5.0f, 0, 0},
        // Supports too long to share through local memory.
        {{0, 0, 40, 3}, 200.0f, 0.0f, 0, 0},   {{0, 0, 3, 40}, 1.0f, 180.0f, 0, 0},
    };
    for (const LayerKind& k : Kinds())
        for (const Case& c : cases) {
            const LayerPtr src = FilledLayer(k, c.r, [](int32_t x, int32_t y, int ch) {
                // Smooth enough that a derivative is not all clamped away.
                return 0.5 + 0.3 * std::sin(0.37 * x + ch) * std::cos(0.23 * y) + 0.15 * Pattern(x, y, ch);
            });
            const LayerPtr want = RenderCpu(Convolve(src, c.sx, c.sy, c.dx, c.dy).top, k, c.r);
            Node node = Convolve(src, c.sx, c.sy, c.dx, c.dy);
            const LayerPtr got = RenderDevice(Context(), node.top, k, c.r);
            const bool reduced = c.sx > 4 || c.sy > 4;
            const std::string what = std::string(k.name) + " " + std::to_string(c.r.x1 - c.r.x0) + "x" +
                                     std::to_string(c.r.y1 - c.r.y0) + " sigma " + std::to_string(c.sx) + ", " +
                                     std::to_string(c.sy) + " orders " + std::to_string(c.dx) + std::to_string(c.dy);
            EXPECT_EQ(node.cpuRenders->load(), 0) << what;
            EXPECT_LE(Difference(*want, *got, c.r), CpuTolerance(k, reduced, c.dx == 2 || c.dy == 2)) << what;
        }
}

TEST_F(GaussGpu, TiledRenderAgreesWithTheWholeRender)
{
    const Rect r{0, 0, 53, 41};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]})
        for (float sigma : {2.5f, 9.0f}) {
            const LayerPtr src = FilledLayer(k, r, [](int32_t x, int32_t y, int ch) { return Pattern(x, y, ch); });
            const LayerPtr whole = RenderDevice(Context(), Convolve(src, sigma, sigma * 0.6f, 0, 0).top, k, r);
            const LayerPtr cpu = RenderCpu(Convolve(src, sigma, sigma * 0.6f, 0, 0).top, k, r);
            const LayerPtr tiled = RenderDevice(Context(), Convolve(src, sigma, sigma * 0.6f, 0, 0).top, k, r, 16);
            const std::string what = std::string(k.name) + " sigma " + std::to_string(sigma);
            // At full resolution a tile's pixels are those of the whole
            // render; reduced, a tile samples from its own origin.
            EXPECT_LE(Difference(*whole, *tiled, r), sigma > 4 ? CpuTolerance(k, true) : (k.bits == 32 ? 1e-5 : 1.0))
                << what;
            EXPECT_LE(Difference(*cpu, *tiled, r), CpuTolerance(k, sigma > 4)) << what;
        }
}

TEST_F(GaussGpu, AConstantImageStaysConstant)
{
    // Up to the border, where the Gaussian repeats the edge pixels, in both
    // paths.
    const LayerKind k = DeviceKinds()[0];
    const Rect r{0, 0, 31, 19};
    const LayerPtr src = FilledLayer(k, r, [](int32_t, int32_t, int) { return 200.0 / 255.0; });
    for (float sigma : {1.0f, 3.0f, 7.0f, 16.0f}) {
        const LayerPtr got = RenderDevice(Context(), Convolve(src, sigma, sigma, 0, 0).top, k, r);
        double worst = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    worst = std::max(worst, std::fabs(RawSample(*got, x, y, ch) - 200.0));
        EXPECT_LE(worst, 1.0) << "sigma " << sigma;
    }
}

// --- the cosine-series blur ----------------------------------------------------

class CountedBlur : public GaussianBlurFilter {
public:
    using GaussianBlurFilter::GaussianBlurFilter;
    void RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        ++cpuRenders;
        GaussianBlurFilter::RenderCpu(h, output, ins);
    }
    std::atomic<int> cpuRenders{0};
};

std::shared_ptr<CountedBlur> Blur(const LayerPtr& source, float sx, float sy, int dx, int dy)
{
    return std::make_shared<CountedBlur>(std::make_shared<FilterLayer>(source.get()), BlurSigma{sx, sy, 0.0f}, dx, dy);
}

// The device carries the window sums over blocks of 32 positions where the
// CPU slides them along the line: the same weights, rounded differently;
// within one level (two for white 0x8000, whose samples travel to the device
// and back as full 16-bit samples) or, in float, 1e-5 of the white for
// windows of up to 64 samples and in proportion to the window beyond (the
// sums grow with it, and so does their rounding; integer formats by as many
// levels more).
double SeriesTolerance(const LayerKind& k, float sigma = 0.0f)
{
    const double inFloat = 1e-5 * std::max(1.0, (2.0 * GaussianSeriesTerms(sigma) + 1) / 64.0);
    if (k.bits == 32)
        return inFloat;
    // The growth beyond 1e-5, in the format's levels.
    return (k.white == 0x8000 ? 2.0 : 1.0) + (inFloat - 1e-5) * k.white;
}

TEST_F(GaussGpu, SeriesBlurEqualsItsCpuRenderInEveryFormat)
{
    struct Case {
        Rect r;
        float sx, sy;
        int dx, dy;
    } cases[] = {
        {{0, 0, 1, 1}, 2.0f, 2.0f, 0, 0},     {{3, -2, 10, 1}, 1.5f, 0.8f, 0, 0}, {{0, 0, 1000, 1}, 6.0f, 0.0f, 0, 0},
        {{0, 0, 37, 29}, 3.0f, 1.2f, 0, 0},   {{0, 0, 37, 29}, 0.0f, 4.5f, 0, 0}, {{0, 0, 31, 23}, 2.0f, 0.0f, 1, 0},
        {{0, 0, 23, 31}, 1.5f, 2.5f, 0, 2},   {{0, 0, 19, 17}, 0.3f, 0.2f, 0, 0},
        // Several blocks of 32 lines and positions along both axes, blocks
        // cut short at the ends, derivatives of both orders, and first
        // windows of two and five chunks (K = 39 and 140).
        {{5, -3, 102, 68}, 4.0f, 3.0f, 2, 1}, {{0, 0, 67, 130}, 2.5f, 14.0f, 1, 0}, {{0, 0, 40, 300}, 0.0f, 50.0f, 0, 0},
        {{-7, 2, 129, 33}, 14.0f, 3.0f, 0, 2},
    };
    for (const LayerKind& k : Kinds())
        for (const Case& c : cases) {
            const LayerPtr src = FilledLayer(k, c.r, [](int32_t x, int32_t y, int ch) {
                return 0.5 + 0.3 * std::sin(0.37 * x + ch) * std::cos(0.23 * y) + 0.15 * Pattern(x, y, ch);
            });
            const LayerPtr want = RenderCpu(Blur(src, c.sx, c.sy, c.dx, c.dy), k, c.r);
            auto node = Blur(src, c.sx, c.sy, c.dx, c.dy);
            const LayerPtr got = RenderDevice(Context(), node, k, c.r);
            const std::string what = std::string(k.name) + " " + std::to_string(c.r.x1 - c.r.x0) + "x" +
                                     std::to_string(c.r.y1 - c.r.y0) + " sigma " + std::to_string(c.sx) + ", " +
                                     std::to_string(c.sy) + " orders " + std::to_string(c.dx) + std::to_string(c.dy);
            EXPECT_EQ(node->cpuRenders.load(), 0) << what;
            EXPECT_LE(Difference(*want, *got, c.r), SeriesTolerance(k, std::max(c.sx, c.sy))) << what;
        }
}

TEST_F(GaussGpu, BothFiltersAgreeWhenTheDeviceConvertsFormats)
{
    // The context keeps pixels in the device's own order and white.
    Context()->convertFormats = true;
    struct Restore {
        ~Restore() { VQ::Test::PoclSuite::Context()->convertFormats = false; }
    } restore;
    const Rect r{0, 0, 27, 19};
    for (const LayerKind& k : Kinds()) {
        const LayerPtr src = FilledLayer(k, r, [](int32_t x, int32_t y, int ch) { return Pattern(x, y, ch); });
        for (float sigma : {2.0f, 6.0f}) {
            const LayerPtr want = RenderCpu(Convolve(src, sigma, sigma * 0.5f, 0, 0).top, k, r);
            const LayerPtr got = RenderDevice(Context(), Convolve(src, sigma, sigma * 0.5f, 0, 0).top, k, r);
            EXPECT_LE(Difference(*want, *got, r), CpuTolerance(k, sigma > 4)) << k.name << " convolution " << sigma;
        }
        const LayerPtr want = RenderCpu(Blur(src, 2.5f, 1.5f, 0, 0), k, r);
        auto node = Blur(src, 2.5f, 1.5f, 0, 0);
        const LayerPtr got = RenderDevice(Context(), node, k, r);
        EXPECT_EQ(node->cpuRenders.load(), 0) << k.name;
        EXPECT_LE(Difference(*want, *got, r), SeriesTolerance(k)) << k.name << " series blur";
    }
}

TEST_F(GaussGpu, ProgramsAreBuiltOncePerContext)
{
    // Renders of new nodes, in another format too, find the programs the
    // first render built in the context's cache.
    GPGPUContextPtr c = Context();
    const VQ::GPGPU::DriverOps* real = c->ops;
    c->programs.clear();
    c->ops = &VQ::Test::CountedBuilds::Table();
    struct Restore {
        GPGPUContextPtr c;
        const VQ::GPGPU::DriverOps* ops;
        ~Restore() { c->ops = ops; }
    } restore{c, real};
    VQ::Test::CountedBuilds::builds = 0;
    const Rect r{0, 0, 21, 14};
    auto renderAll = [&](const LayerKind& k) {
        const LayerPtr src = FilledLayer(k, r, [](int32_t x, int32_t y, int ch) { return Pattern(x, y, ch); });
        RenderDevice(c, Convolve(src, 2.0f, 1.0f, 0, 0).top, k, r);
        RenderDevice(c, Convolve(src, 6.0f, 5.0f, 0, 0).top, k, r);
        RenderDevice(c, Blur(src, 2.0f, 3.0f, 0, 0), k, r);
    };
    renderAll(DeviceKinds()[0]);
    const int first = VQ::Test::CountedBuilds::builds.load();
    EXPECT_GT(first, 0);
    renderAll(DeviceKinds()[0]);
    renderAll(DeviceKinds()[2]);
    EXPECT_EQ(VQ::Test::CountedBuilds::builds.load(), first);
}

TEST_F(GaussGpu, SeriesBlurInTilesEqualsTheWholeCpuRender)
{
    // Tiles smaller than a block, and tiles of several blocks whose windows
    // start inside the image, with derivatives.
    struct Case {
        Rect r;
        float sx, sy;
        int dx, dy;
        int32_t tile;
    } cases[] = {{{0, 0, 53, 41}, 3.0f, 2.0f, 0, 0, 16},
                 {{-5, 3, 131, 90}, 4.0f, 9.0f, 1, 0, 70},
                 {{0, 0, 120, 75}, 2.0f, 3.0f, 0, 2, 40}};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]})
        for (const Case& c : cases) {
            const LayerPtr src = FilledLayer(k, c.r, [](int32_t x, int32_t y, int ch) { return Pattern(x, y, ch); });
            const LayerPtr want = RenderCpu(Blur(src, c.sx, c.sy, c.dx, c.dy), k, c.r);
            const LayerPtr got = RenderDevice(Context(), Blur(src, c.sx, c.sy, c.dx, c.dy), k, c.r, c.tile);
            EXPECT_LE(Difference(*want, *got, c.r), SeriesTolerance(k, std::max(c.sx, c.sy)))
                << k.name << " tile " << c.tile << " orders " << c.dx << c.dy;
        }
}

// The series of one axis summed directly in double over a layer's samples,
// the line's ends repeated: the filter's definition, for channel c at (x, y).
double SeriesAt(const Layer& l, const Rect& r, float sigma, int order, int axis, int32_t x, int32_t y, int c)
{
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, sigma, order, 1);
    const int K = k.terms;
    double sum = 0;
    for (int d = -K; d <= K; ++d) {
        const size_t a = static_cast<size_t>(std::abs(d));
        const double harmonics = double(k.table[2 * a]) + double(k.table[2 * a + 1]);
        const double w = order == 0 ? 1.0 + harmonics : order == 1 ? (d > 0 ? harmonics : d < 0 ? -harmonics : 0.0)
                                                                  : -harmonics;
        const int32_t px = axis == 0 ? std::clamp(x + d, r.x0, r.x1 - 1) : x;
        const int32_t py = axis == 1 ? std::clamp(y + d, r.y0, r.y1 - 1) : y;
        sum += w * RawSample(l, px, py, c);
    }
    return sum / (2 * K + 1);
}

// Along one axis, the device's blocks and the CPU's sliding sums both equal
// the series summed directly, over several blocks of lines and positions,
// first windows of one to five chunks, and all three orders: 8-bit within a
// level (half a level of rounding when stored, values beyond the range
// clamped), float within the tolerance of the comparison with the CPU.
TEST_F(GaussGpu, SeriesBlurAlongOneAxisEqualsTheSeriesSummedDirectly)
{
    struct Case {
        Rect r;
        float sigma;
        int order, axis;
    } cases[] = {
        {{0, 0, 40, 300}, 50.0f, 0, 1}, {{-7, 2, 129, 33}, 14.0f, 2, 0}, {{0, 0, 70, 97}, 4.0f, 1, 1},
        {{3, 1, 200, 20}, 9.0f, 0, 0},  {{0, 0, 33, 65}, 2.0f, 2, 1},
    };
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]})
        for (const Case& c : cases) {
            const LayerPtr src = FilledLayer(k, c.r, [](int32_t x, int32_t y, int ch) {
                return 0.5 + 0.3 * std::sin(0.37 * x + ch) * std::cos(0.23 * y) + 0.15 * Pattern(x, y, ch);
            });
            const float sx = c.axis == 0 ? c.sigma : 0.0f, sy = c.axis == 1 ? c.sigma : 0.0f;
            const int dx = c.axis == 0 ? c.order : 0, dy = c.axis == 1 ? c.order : 0;
            const LayerPtr cpu = RenderCpu(Blur(src, sx, sy, dx, dy), k, c.r);
            const LayerPtr gpu = RenderDevice(Context(), Blur(src, sx, sy, dx, dy), k, c.r);
            double worstCpu = 0, worstGpu = 0;
            for (int32_t y = c.r.y0; y < c.r.y1; ++y)
                for (int32_t x = c.r.x0; x < c.r.x1; ++x)
                    for (int ch = 0; ch < 4; ++ch) {
                        double want = SeriesAt(*src, c.r, c.sigma, c.order, c.axis, x, y, ch);
                        if (k.bits == 8)
                            want = std::clamp(want, 0.0, 255.0);
                        worstCpu = std::max(worstCpu, std::abs(RawSample(*cpu, x, y, ch) - want));
                        worstGpu = std::max(worstGpu, std::abs(RawSample(*gpu, x, y, ch) - want));
                    }
            const std::string what = std::string(k.name) + " sigma " + std::to_string(c.sigma) + " order " +
                                     std::to_string(c.order) + " axis " + std::to_string(c.axis);
            EXPECT_LE(worstCpu, SeriesTolerance(k, c.sigma)) << what;
            EXPECT_LE(worstGpu, SeriesTolerance(k, c.sigma)) << what;
        }
}

// --- the device probe --------------------------------------------------------

// PoCL's table with the probe's answers of a test: the SIMD width (no
// answer when negative) and whether "cl_khr_subgroups" is there; every
// build's options are kept.
struct ProbedPocl {
    static inline int32_t simdWidth = -1;
    static inline bool subgroups = false;
    static inline std::vector<std::string> options;
    static int32_t Info(VQ::GPGPU::Host* h, void* d, int32_t key, void* inout)
    {
        if (key == VQ::GPGPU::kInfoSimdWidth) {
            if (simdWidth < 0)
                return -1;
            if (inout)
                *static_cast<uint32_t*>(inout) = static_cast<uint32_t>(simdWidth);
            return simdWidth;
        }
        if (key == VQ::GPGPU::kInfoHasExtension && inout &&
            std::string(static_cast<const char*>(inout)) == "cl_khr_subgroups")
            return subgroups ? 1 : 0;
        return VQ::GPGPU::OpenCLDriver().GetInfo(h, d, key, inout);
    }
    static void* Build(VQ::GPGPU::Host* h, void* d, const void* source, uint64_t length, const char* o,
                       const KernelParam* constants)
    {
        options.push_back(o ? o : "");
        return VQ::GPGPU::OpenCLDriver().BuildProgram(h, d, source, length, o, constants);
    }
    static const VQ::GPGPU::DriverOps& Table()
    {
        static const VQ::GPGPU::DriverOps ops = [] {
            VQ::GPGPU::DriverOps t = VQ::GPGPU::OpenCLDriver();
            t.GetInfo = &Info;
            t.BuildProgram = &Build;
            return t;
        }();
        return ops;
    }
};

// A SIMD width above 7 sets LOCK_STEP, the extension HAVE_SUBGROUPS; no
// answer sets neither. Each option set builds all four stages with those
// options, and the node it builds renders, on PoCL, what the CPU renders:
// orders 0, 1 and 2, non-square, over several blocks, in 8-bit and float.
TEST_F(GaussGpu, TheProbeChoosesTheStagesOptionsAndEachRendersTheCpuResult)
{
    GPGPUContextPtr c = Context();
    const VQ::GPGPU::DriverOps* real = c->ops;
    c->programs.clear();
    c->ops = &ProbedPocl::Table();
    struct Restore {
        GPGPUContextPtr c;
        const VQ::GPGPU::DriverOps* ops;
        ~Restore()
        {
            c->programs.clear();
            c->ops = ops;
        }
    } restore{c, real};
    struct Probe {
        int32_t simdWidth;
        bool subgroups;
        bool lockStep;
    } probes[] = {{-1, false, false}, {7, true, false}, {8, false, true}, {32, true, true}, {64, false, true}};
    const Rect r{3, -1, 74, 40};
    for (const Probe& p : probes) {
        ProbedPocl::simdWidth = p.simdWidth;
        ProbedPocl::subgroups = p.subgroups;
        ProbedPocl::options.clear();
        c->programs.clear();
        const std::string want = std::string("-D WS=32 -D LOCK_STEP=") + (p.lockStep ? "1" : "0") +
                                 " -D HAVE_SUBGROUPS=" + (p.subgroups ? "1" : "0");
        const std::string what = "SIMD width " + std::to_string(p.simdWidth) + (p.subgroups ? ", sub-groups" : "");
        for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]})
            for (int order : {0, 1, 2}) {
                const LayerPtr src = FilledLayer(k, r, [](int32_t x, int32_t y, int ch) {
                    return 0.5 + 0.3 * std::sin(0.41 * x + ch) * std::cos(0.19 * y) + 0.15 * Pattern(x, y, ch);
                });
                auto node = Blur(src, 2.5f, 6.0f, order, 2 - order);
                const LayerPtr got = RenderDevice(c, node, k, r);
                for (const auto& stage : node->blockPrograms)
                    EXPECT_TRUE(stage && stage->handle) << what;
                EXPECT_EQ(node->lockStep, p.lockStep) << what;
                EXPECT_EQ(node->haveSubgroups, p.subgroups) << what;
                EXPECT_EQ(node->cpuRenders.load(), 0) << what << " " << k.name << " order " << order;
                const LayerPtr ref = RenderCpu(Blur(src, 2.5f, 6.0f, order, 2 - order), k, r);
                EXPECT_LE(Difference(*ref, *got, r), SeriesTolerance(k)) << what << " " << k.name << " order " << order;
            }
        // The program built once with the probe's options, its four stages
        // taken out of that build.
        int built = 0;
        for (const std::string& o : ProbedPocl::options)
            if (o.find("-D WS=") != std::string::npos) {
                ++built;
                EXPECT_NE(o.find(want), std::string::npos) << what << ": " << o;
            }
        EXPECT_EQ(built, 1) << what;
    }
}

} // namespace
