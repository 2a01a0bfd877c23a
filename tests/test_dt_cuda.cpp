// The domain-transform blur's CUDA block arithmetic, run on the host: the
// functions of ip/blur/DomainTransformBlocks.cuh are the ones the kernels of
// DomainTransform.cu call (no device runs them here). Staged as the kernels
// stage them (distance sums in parts, blocks filtered with nothing entering,
// carries chained along the lines, blocks filtered again from their carries),
// a line and a picture must come out as the one-pass recursive filter, worked
// in double precision from its definition, and as the CPU's pass.
#if defined(VELURA_CUDA_ON_HOST)
// The kernels of DomainTransform.cu themselves, run on the host: the
// toolkit's half-float header gives the sample types, and the few CUDA
// built-ins they use are host stand-ins below (each block's threads run as
// host threads that meet at a barrier; a block's shared tile is one static
// object, as the blocks of a launch run one after another).
#include <cuda_fp16.h>
#include <math.h>

#include <algorithm>
#include <barrier>
#include <thread>

thread_local uint3 threadIdx, blockIdx;
dim3 blockDim, gridDim;
std::barrier<>* blockBarrier = nullptr;
inline void __syncthreads() { blockBarrier->arrive_and_wait(); }
using std::max;
using std::min;
#undef __shared__
#define __shared__ static
#include "ip/blur/DomainTransform.cu"
#include "ip/blur/DomainTransformImage.cu"
#include "ip/blur/Convolve.cu"
#include "ip/blur/ConvolveDT.cu"
#include "ip/blur/GaussResize.cu"
#undef __shared__
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ip/blur/ConvolveKernels.cuh"
#include "ip/blur/DomainTransformBlocks.cuh"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/DomainTransformKernels.h"
#include "support/GpuFilterChecks.h"
#include "support/MemoryHost.h"
#if defined(VELURA_CUDA_ON_HOST)
#include "gpgpu/CudaBuffer.h"
#include "ip/core/GpuContext.h"
#include "support/TestLayers.h"
#include "tests/cudastub/CudaEngineTest.h"
#include "tests/cudastub/CudaStubTest.h"
#endif

namespace {

using VQ::IP::Depth;
using VQ::IP::DTPassViews;
using VQ::IP::ImageView;
using VQ::IP::Rect;

// One pass from its definition: forward F[j] = (F[j-1] - v[j]) w(d[j-1]) +
// v[j], backward K[j] = (K[j+1] - F[j]) w(d[j]) + F[j], w(d) = 2^(a d).
std::vector<double> OnePass(const std::vector<float>& v, const std::vector<float>& d, float a)
{
    const size_t n = v.size();
    std::vector<double> F(n), K(n);
    F[0] = v[0];
    for (size_t j = 1; j < n; ++j) {
        const double w = std::exp2(double(a) * d[j - 1]);
        F[j] = w * F[j - 1] + (1.0 - w) * v[j];
    }
    K[n - 1] = F[n - 1];
    for (size_t j = n - 1; j-- > 0;) {
        const double w = std::exp2(double(a) * d[j]);
        K[j] = w * K[j + 1] + (1.0 - w) * F[j];
    }
    return K;
}

// Running distance sums of each block of B positions, as the sum kernels
// make them: VQ_DT_DW parts per block summed, the part sums scanned, each
// part's running sums from the sum before it.
std::vector<float> BlockSums(const std::vector<float>& d, int B)
{
    const int n = int(d.size());
    const int part = (B + VQ_DT_DW - 1) / VQ_DT_DW;
    std::vector<float> S(d.size());
    for (int s = 0; s < n; s += B) {
        const int e = std::min(n, s + B);
        float parts[VQ_DT_DW];
        int start[VQ_DT_DW], length[VQ_DT_DW];
        for (int k = 0; k < VQ_DT_DW; ++k) {
            start[k] = std::min(e, s + k * part);
            length[k] = std::min(e, start[k] + part) - start[k];
            parts[k] = DTPartSum(d.data() + start[k], 1, length[k]);
        }
        DTScanParts(parts, 1);
        for (int k = 0; k < VQ_DT_DW; ++k)
            DTPartPrefix(d.data() + start[k], 1, length[k], parts[k], S.data() + start[k], 1);
    }
    return S;
}

// Lines through a picture: position j of line i at data[i * lineStep + j * step].
struct Lines {
    float* data;
    int count, length, lineStep, step;
    float* At(int i, int j) const { return data + size_t(i) * size_t(lineStep) + size_t(j) * size_t(step); }
};
struct ConstLines {
    const float* data;
    int count, length, lineStep, step;
    const float* At(int i, int j) const { return data + size_t(i) * size_t(lineStep) + size_t(j) * size_t(step); }
};

// The carries of a set of lines in blocks of B: forward, backward and
// response entries per line and block.
struct Carries {
    int blocks;
    std::vector<float> fwd, bwd, response;
    Carries(int lines, int nb) : blocks(nb), fwd(size_t(lines) * nb), bwd(fwd.size()), response(fwd.size()) {}
    float* F(int i) { return fwd.data() + size_t(i) * blocks; }
    float* Bk(int i) { return bwd.data() + size_t(i) * blocks; }
    float* R(int i) { return response.data() + size_t(i) * blocks; }
};

// The weights of block [s, s + m) of line i: distances d[s - 1 .. s + m],
// zero outside the line (the kernels read them with border addressing).
void Weights(const ConstLines& d, int i, int s, int m, float a, float* w)
{
    for (int k = 0; k <= m; ++k) {
        const int j = s - 1 + k;
        w[k] = DTWeight(j >= 0 && j < d.length ? *d.At(i, j) : 0.0f, a);
    }
}

// Block1's part along one axis: every block of every line filtered with
// nothing entering it (in place in out), its ends and response kept.
void LocalBlocks(const Lines& out, const ConstLines& d, float a, int B, Carries& c, bool keepResponse)
{
    const int nb = c.blocks;
    std::vector<float> w(size_t(B) + 1), scratch(static_cast<size_t>(B));
    for (int i = 0; i < out.count; ++i)
        for (int b = 0; b < nb; ++b) {
            const int s = b * B, m = std::min(out.length - s, B);
            const bool first = b == 0, last = b == nb - 1;
            Weights(d, i, s, m, a, w.data());
            const DTLocalEnds e = DTBlockLocal(out.At(i, s), out.step, w.data(), m, first, last, out.At(i, s), out.step);
            if (!last)
                c.F(i)[b + 1] += e.forwardEnd;
            if (!first) {
                c.Bk(i)[b] += e.backwardStart;
                if (keepResponse)
                    c.R(i)[b] = DTBlockResponse(w.data(), m, first, last, scratch.data());
            }
        }
}

// Block2 / Block4: the carries chained along each line, block products from
// the running sums at each block's last position.
void Chain(Carries& c, const ConstLines& d, float a, int B)
{
    std::vector<float> line(size_t(d.length));
    for (int i = 0; i < d.count; ++i) {
        for (int j = 0; j < d.length; ++j)
            line[size_t(j)] = *d.At(i, j);
        const std::vector<float> S = BlockSums(line, B);
        DTChainCarries(c.F(i), c.Bk(i), c.R(i), 1, c.blocks, [&](int b) {
            return DTWeight(S[size_t(std::min(d.length, (b + 1) * B) - 1)], a);
        });
    }
}

// Block3's row part / Block5: every block filtered from its carries; with
// values null, what the carries alone add (values zero).
void FinalBlocks(const Lines& out, const float* values, const ConstLines& d, float a, int B, Carries& c)
{
    const int nb = c.blocks;
    std::vector<float> w(size_t(B) + 1);
    const float zero = 0.0f;
    for (int i = 0; i < out.count; ++i)
        for (int b = 0; b < nb; ++b) {
            const int s = b * B, m = std::min(out.length - s, B);
            const bool first = b == 0, last = b == nb - 1;
            Weights(d, i, s, m, a, w.data());
            const float* v = values ? out.At(i, s) : &zero;
            DTBlockFinal(v, values ? out.step : 0, w.data(), m, first, last, first ? 0.0f : c.F(i)[b],
                         last ? 0.0f : c.Bk(i)[b + 1], out.At(i, s), out.step);
        }
}

std::vector<float> StagedLine(const std::vector<float>& v, const std::vector<float>& d, float a, int B)
{
    const int n = int(v.size());
    const int nb = (n + B - 1) / B;
    const ConstLines dl{d.data(), 1, n, n, 1};
    Carries c(1, nb);
    std::vector<float> local = v;
    LocalBlocks(Lines{local.data(), 1, n, n, 1}, dl, a, B, c, true);
    Chain(c, dl, a, B);
    std::vector<float> out = v;
    FinalBlocks(Lines{out.data(), 1, n, n, 1}, out.data(), dl, a, B, c);
    return out;
}

// The CPU's horizontal (pass 1) or vertical (pass 2) pass of a w x h float
// picture whose four channels all hold the values, over weights 2^(a d).
std::vector<float> CpuPass(int pass, const std::vector<float>& v, const std::vector<float>& d, float a, int w, int h)
{
    std::vector<float> picture(size_t(w) * h * 4), weights(size_t(w) * h), out(picture.size());
    for (size_t i = 0; i < v.size(); ++i) {
        std::fill_n(picture.begin() + std::ptrdiff_t(i) * 4, 4, v[i]);
        weights[i] = std::exp2(d[i] * a);
    }
    const Rect r{0, 0, w, h};
    DTPassViews views;
    views.picture = ImageView{r, reinterpret_cast<uint8_t*>(picture.data()), int64_t(w) * 16};
    views.weights = ImageView{r, reinterpret_cast<uint8_t*>(weights.data()), int64_t(w) * 4};
    views.output = ImageView{r, reinterpret_cast<uint8_t*>(out.data()), int64_t(w) * 16};
    VQ::Test::MemoryLayerHost host(1);
    DTBlurPassRender(Depth::F, pass, host, views, r, 0);
    std::vector<float> result(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        result[i] = out[i * 4];
    return result;
}

// Values in [0, 1]; distances 1 + steps, some of them edges (large).
void RandomLine(size_t n, uint32_t seed, std::vector<float>& v, std::vector<float>& d)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    v.resize(n);
    d.resize(n);
    for (size_t j = 0; j < n; ++j) {
        v[j] = u(rng);
        const float r = u(rng);
        d[j] = 1.0f + (r < 0.1f ? 40.0f * u(rng) : r < 0.3f ? 4.0f * u(rng) : 0.2f * u(rng));
    }
}

float Exponent(float sigma) { return -std::sqrt(2.0f) / (sigma * std::log(2.0f)); }

TEST(DTCudaBlocks, AStagedLineIsTheOnePassFilter)
{
    for (int B : {4, 8, 32}) {
        for (int n : {1, 2, B - 1, B, B + 1, 3 * B + 5, 5 * B}) {
            if (n < 1)
                continue;
            for (float sigma : {1.5f, 12.0f, 300.0f}) {
                SCOPED_TRACE("block " + std::to_string(B) + ", length " + std::to_string(n) + ", sigma " +
                             std::to_string(sigma));
                std::vector<float> v, d;
                RandomLine(size_t(n), uint32_t(n * 31 + B), v, d);
                const float a = Exponent(sigma);
                const std::vector<float> staged = StagedLine(v, d, a, B);
                const std::vector<double> exact = OnePass(v, d, a);
                const std::vector<float> cpu = CpuPass(1, v, d, a, n, 1);
                for (int j = 0; j < n; ++j) {
                    EXPECT_NEAR(staged[size_t(j)], exact[size_t(j)], 1e-5) << "at " << j;
                    EXPECT_NEAR(staged[size_t(j)], cpu[size_t(j)], 1e-5) << "at " << j;
                }
            }
        }
    }
}

// An edge whose weight is zero separates the line: nothing crosses it, in
// either direction, whichever block it falls in.
TEST(DTCudaBlocks, AnEdgeStopsTheCarries)
{
    for (int edge : {5, 7, 8, 15}) {
        SCOPED_TRACE(edge);
        std::vector<float> left(24, 0.25f), d(24, 1.0f);
        d[size_t(edge)] = 1.0e4f;
        std::vector<float> right = left;
        for (size_t j = size_t(edge) + 1; j < right.size(); ++j)
            right[j] = 0.9f;
        const float a = Exponent(40.0f);
        const std::vector<float> staged = StagedLine(right, d, a, 8);
        for (int j = 0; j <= edge; ++j)
            EXPECT_NEAR(staged[size_t(j)], 0.25f, 1e-6) << j;
        for (size_t j = size_t(edge) + 1; j < right.size(); ++j)
            EXPECT_NEAR(staged[j], 0.9f, 1e-6) << j;
    }
}

// Each block's running sum at its last position is the block's distance
// sum, whatever the block's length against its four parts.
TEST(DTCudaBlocks, TheSumsGiveEachBlocksDistanceSum)
{
    for (int B : {4, 8, 32}) {
        for (int n : {1, 3, B - 1, B + 1, 4 * B + 3}) {
            if (n < 1)
                continue;
            std::vector<float> v, d;
            RandomLine(size_t(n), uint32_t(n + B), v, d);
            const std::vector<float> S = BlockSums(d, B);
            for (int s = 0; s < n; s += B) {
                double expect = 0.0;
                for (int j = s; j < std::min(n, s + B); ++j) {
                    expect += d[size_t(j)];
                    EXPECT_NEAR(S[size_t(j)], expect, 1e-5 * expect) << "block " << B << " at " << j;
                }
            }
        }
    }
}

// A picture through the kernels' stages: rows in blocks (Block1), row carries
// chained (Block2), what they add filtered along the columns into the column
// carries (Block3), column carries chained (Block4), both passes again from
// the carries (Block5). The column carries of Block1 come from the rows'
// local results only; Block3 makes up the rest, which holds as both passes
// are linear in what enters a block.
std::vector<float> StagedPicture(const std::vector<float>& v, const std::vector<float>& dx, const std::vector<float>& dy,
                                 float ax, float ay, int w, int h, int B)
{
    const int nx = (w + B - 1) / B, ny = (h + B - 1) / B;
    const ConstLines rowsD{dx.data(), h, w, w, 1};
    const ConstLines columnsD{dy.data(), w, h, 1, w};
    Carries cx(h, nx), cy(w, ny);
    std::vector<float> tile = v;
    LocalBlocks(Lines{tile.data(), h, w, w, 1}, rowsD, ax, B, cx, true);
    LocalBlocks(Lines{tile.data(), w, h, 1, w}, columnsD, ay, B, cy, true);
    Chain(cx, rowsD, ax, B);
    std::vector<float> added(v.size());
    FinalBlocks(Lines{added.data(), h, w, w, 1}, nullptr, rowsD, ax, B, cx);
    LocalBlocks(Lines{added.data(), w, h, 1, w}, columnsD, ay, B, cy, false);
    Chain(cy, columnsD, ay, B);
    std::vector<float> out = v;
    FinalBlocks(Lines{out.data(), h, w, w, 1}, out.data(), rowsD, ax, B, cx);
    FinalBlocks(Lines{out.data(), w, h, 1, w}, out.data(), columnsD, ay, B, cy);
    return out;
}

TEST(DTCudaBlocks, AStagedPictureIsBothPasses)
{
    struct Size {
        int w, h, B;
    } sizes[] = {{1, 1, 32}, {32, 32, 32}, {33, 31, 32}, {70, 45, 32}, {19, 23, 8}, {9, 40, 4}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " in blocks of " + std::to_string(s.B));
        std::vector<float> v, dx, dy, unused;
        RandomLine(size_t(s.w) * s.h, uint32_t(s.w * 7 + s.h), v, dx);
        RandomLine(size_t(s.w) * s.h, uint32_t(s.w + 11 * s.h), unused, dy);
        const float ax = Exponent(6.0f), ay = Exponent(25.0f);
        const std::vector<float> staged = StagedPicture(v, dx, dy, ax, ay, s.w, s.h, s.B);

        // Definition: every row, then every column, in double precision.
        std::vector<double> rows(v.size());
        for (int y = 0; y < s.h; ++y) {
            const auto first = v.begin() + std::ptrdiff_t(y) * s.w;
            const auto firstD = dx.begin() + std::ptrdiff_t(y) * s.w;
            const std::vector<double> r =
                OnePass(std::vector<float>(first, first + s.w), std::vector<float>(firstD, firstD + s.w), ax);
            std::copy(r.begin(), r.end(), rows.begin() + std::ptrdiff_t(y) * s.w);
        }
        // The column pass of the double rows, in double.
        std::vector<double> exact(v.size());
        for (int x = 0; x < s.w; ++x) {
            std::vector<double> F(size_t(s.h)), K(size_t(s.h));
            const auto at = [&](int y) { return size_t(y) * size_t(s.w) + size_t(x); };
            F[0] = rows[at(0)];
            for (int y = 1; y < s.h; ++y) {
                const double wt = std::exp2(double(ay) * dy[at(y - 1)]);
                F[size_t(y)] = wt * F[size_t(y) - 1] + (1.0 - wt) * rows[at(y)];
            }
            K[size_t(s.h) - 1] = F[size_t(s.h) - 1];
            for (int y = s.h - 1; y-- > 0;) {
                const double wt = std::exp2(double(ay) * dy[at(y)]);
                K[size_t(y)] = wt * K[size_t(y) + 1] + (1.0 - wt) * F[size_t(y)];
            }
            for (int y = 0; y < s.h; ++y)
                exact[at(y)] = K[size_t(y)];
        }
        // The CPU's two passes, float.
        const std::vector<float> cpu = CpuPass(2, CpuPass(1, v, dx, ax, s.w, s.h), dy, ay, s.w, s.h);
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_NEAR(staged[i], exact[i], 1e-5) << "at " << i % size_t(s.w) << ", " << i / size_t(s.w);
            EXPECT_NEAR(staged[i], cpu[i], 1e-5) << "at " << i % size_t(s.w) << ", " << i / size_t(s.w);
        }
    }
}

// The weights are the CPU's 2^(a d) to within the rounding of the exponent
// (a few units in the last place per unit of it), down to weights that
// vanish.
TEST(DTCudaBlocks, WeightsFollowTheCpusPowerOfTwo)
{
    for (float sigma : {0.5f, 3.0f, 80.0f})
        for (float d : {0.0f, 0.5f, 1.0f, 1.37f, 7.0f, 60.0f, 1.0e3f}) {
            const float a = Exponent(sigma);
            const float cpu = std::exp2(d * a);
            const float tolerance = cpu * 2.5e-7f * (2.0f + std::fabs(d * a)) + 1e-37f;
            EXPECT_NEAR(DTWeight(d, a), cpu, tolerance) << sigma << " " << d;
        }
}

// --- the derivative stage's CUDA arithmetic ------------------------------
// The per-pixel functions of the distance program ("ConvolveDT"), of the
// Gaussian across the axis ("Convolve") and of the resampling
// ("GaussResize"), run on the host over records as the launcher fills them
// and chained as the node launches them on a CUDA device: the blur across
// the axis for a node still whole (into the input's sample type), the
// distances along it at every f-th position above a sigma of 4, then the
// resampling. The result must be the CPU render of the node within what the
// OpenCL road is held to: the device samples the Gaussian's derivative where
// the CPU filters recursively, so each channel's derivative may part by 6
// thousandths of white (12 reduced), a distance by thresh times four of that.

// A derivative node that stays whole (its Expand splits nothing).
class WholeDerivative : public VQ::IP::DomainTransformBlurFilter_GaussDeriv {
public:
    using VQ::IP::DomainTransformBlurFilter_GaussDeriv::DomainTransformBlurFilter_GaussDeriv;
    void Expand(VQ::IP::Host&, VQ::IP::GPGPUContext*, const VQ::IP::PixelFormat*) override {}
};

// N samples of type T a pixel over r, rows padded, under a launcher's record:
// 16-bit samples are the layer's own with its white carried as the scale.
template <class T, int N>
struct SampleBuffer {
    std::vector<T> samples;
    BufferData record{};
    SampleBuffer(const Rect& r, const VQ::Test::LayerKind& k)
    {
        const int w = r.x1 - r.x0, h = r.y1 - r.y0;
        record.pitch = unsigned(w + 2);
        samples.assign(size_t(record.pitch) * size_t(h) * N, T{});
        record.pointer = reinterpret_cast<unsigned long long>(samples.data());
        record.rect[0] = r.x0, record.rect[1] = r.y0, record.rect[2] = r.x1, record.rect[3] = r.y1;
        const double full = std::is_same_v<T, short> ? 32767 : std::is_same_v<T, unsigned short> ? 65535 : 0;
        record.scale = full > 0 ? float(k.white / full) : 1.0f;
        record.maximum = k.bits == 16 && k.white == 0x8000 ? 1.0f : 3.40282347e38f;
    }
    T* At(int x, int y) { return PixelAt<T, N>(record, x, y); }
};

struct ConvolveValues {
    int support = 0, subsample = 1;
    Floats4 k{};
    float thresh = 0.0f;
};

ConvolveValues ValuesOf(const std::vector<VQ::IP::KernelParam>& params)
{
    ConvolveValues v;
    for (const VQ::IP::KernelParam& p : params) {
        if (!p.name)
            break;
        const std::string name = p.name;
        if (name == "support")
            v.support = p.value[0].i;
        else if (name == "subsample")
            v.subsample = p.value[0].i;
        else if (name == "thresh")
            v.thresh = p.value[0].f;
        else if (name == "ksetup")
            for (int i = 0; i < 4; ++i)
                v.k.v[i] = p.value[i].f;
    }
    return v;
}

// The node's distances over out from src, by the CUDA road's arithmetic.
template <class T>
std::vector<float> DistancesOnTheHost(const VQ::IP::DomainTransformBlurFilter_GaussDeriv& node, const VQ::IP::Layer& src,
                                      const VQ::Test::LayerKind& kind, const Rect& out)
{
    using namespace VQ::IP;
    const bool alongX = node.derivativeX == 1;
    const float along = alongX ? node.sigmaX : node.sigmaY, across = alongX ? node.sigmaY : node.sigmaX;
    Rect window = GrowByMargins(out, GaussianMargin(node.sigmaX), GaussianMargin(node.sigmaY));
    IntersectRect(window, *src.Rect());
    SampleBuffer<T, 4> in(window, kind);
    for (int y = window.y0; y < window.y1; ++y)
        for (int x = window.x0; x < window.x1; ++x)
            for (int c = 0; c < 4; ++c)
                in.At(x, y)[c] = T(VQ::Test::RawSample(src, x, y, c));
    const BufferData* source = &in.record;
    const Rect blurredRect = alongX ? Rect{window.x0, out.y0, window.x1, out.y1} : Rect{out.x0, window.y0, out.x1, window.y1};
    SampleBuffer<T, 4> blurred(blurredRect, kind);
    if (across > kMinBlurSigma) {
        const ConvolveValues g = ValuesOf(node.ConvolveParams(across, 0, 1));
        EXPECT_EQ(g.thresh, 0.0f);
        for (int y = blurredRect.y0; y < blurredRect.y1; ++y)
            for (int x = blurredRect.x0; x < blurredRect.x1; ++x) {
                if (alongX)
                    ConvolvePixel<T, 4, 1, 0>(blurred.record, in.record, x, y, 1.0f, g.support, 1, g.k);
                else
                    ConvolvePixel<T, 4, 0, 0>(blurred.record, in.record, x, y, 1.0f, g.support, 1, g.k);
            }
        source = &blurred.record;
    }
    const int f = along > kGpuReduceAbove ? GpuReduction(along) : 1;
    const Rect reduced = GpuReducedRect(out, alongX, f);
    const ConvolveValues d = ValuesOf(node.ConvolveParams(along, 1, f));
    EXPECT_EQ(d.subsample, f);
    EXPECT_EQ(d.thresh, node.threshold);
    SampleBuffer<float, 1> distances(reduced, VQ::Test::DeviceKinds()[2]);
    for (int y = reduced.y0; y < reduced.y1; ++y)
        for (int x = reduced.x0; x < reduced.x1; ++x) {
            if (alongX)
                ConvolveDTPixel<T, 0>(distances.record, *source, x, y, d.support, f, d.k, d.thresh);
            else
                ConvolveDTPixel<T, 1>(distances.record, *source, x, y, d.support, f, d.k, d.thresh);
        }
    SampleBuffer<float, 1> full(out, VQ::Test::DeviceKinds()[2]);
    if (f > 1) {
        const Floats4 p{{1.0f / float(f), -4.0f, 1.0f, 0.0f}};
        for (int y = out.y0; y < out.y1; ++y)
            for (int x = out.x0; x < out.x1; ++x) {
                if (alongX)
                    GaussResizePixel<float, 1, 0>(full.record, distances.record, x, y, 9, 1.0f, p);
                else
                    GaussResizePixel<float, 1, 1>(full.record, distances.record, x, y, 9, 1.0f, p);
            }
    }
    std::vector<float> result;
    for (int y = out.y0; y < out.y1; ++y)
        for (int x = out.x0; x < out.x1; ++x)
            result.push_back(f > 1 ? *full.At(x, y) : *distances.At(x, y));
    return result;
}

TEST(DTCudaDerivative, TheDistancesOfTheCudaArithmeticEqualTheCpuRender)
{
    using namespace VQ::IP;
    struct Case {
        Rect r;
        float along, across;
        bool alongX;
    };
    const Case cases[] = {
        {{0, 0, 1, 1}, 1.5f, 0.0f, true},    {{0, 0, 37, 23}, 2.0f, 0.0f, false},  {{-3, 4, 40, 19}, 1.2f, 2.5f, true},
        {{0, 0, 21, 44}, 3.0f, 1.5f, false}, {{0, 0, 83, 17}, 9.0f, 0.0f, true},   {{5, -2, 30, 71}, 12.5f, 2.0f, false},
        {{0, 0, 97, 29}, 20.0f, 5.0f, true}, {{2, 0, 3, 40}, 9.0f, 1.0f, false},
    };
    const float thresh = 2.5f;
    std::vector<VQ::Test::LayerKind> kinds = VQ::Test::DeviceKinds();
    kinds.push_back(VQ::Test::SignedKind());
    for (const VQ::Test::LayerKind& k : kinds)
        for (const Case& c : cases) {
            const double s = c.along;
            const VQ::IP::LayerPtr src = VQ::Test::FilledLayer(k, c.r, [&](int32_t x, int32_t y, int ch) {
                const int32_t u = c.alongX ? x : y, v = c.alongX ? y : x;
                const int bars = int(std::floor((u + 3 * ch) / (2 * s))) + int(std::floor(v / (3 * s)));
                return 0.5 + 0.25 * std::sin(u / s + ch) * std::cos(0.23 * v) + 0.1 * (bars % 2 != 0) +
                       0.05 * (((x / 4) + (y / 3) + ch) % 2);
            });
            auto node = std::make_shared<WholeDerivative>(std::make_shared<FilterLayer>(src.get()), c.along,
                                                          c.alongX ? 1 : 0, c.alongX ? 0 : 1, thresh);
            node->threshold = thresh;
            (c.alongX ? node->sigmaY : node->sigmaX) = c.across;
            VQ::IP::LayerPtr want = VQ::Test::MakeMemoryLayer(c.r, 32, 0);
            want->Allocate(c.r, 32, 1);
            {
                VQ::Test::MemoryLayerHost h(2);
                FilterBase::RenderCpuInto(*node, h, *want);
            }
            std::vector<float> got;
            if (k.bits == 8)
                got = DistancesOnTheHost<unsigned char>(*node, *src, k, c.r);
            else if (k.bits == 16 && k.white == 0x4000)
                got = DistancesOnTheHost<short>(*node, *src, k, c.r);
            else if (k.bits == 16)
                got = DistancesOnTheHost<unsigned short>(*node, *src, k, c.r);
            else
                got = DistancesOnTheHost<float>(*node, *src, k, c.r);
            const bool reduced = std::floor(c.along / 4.0f) > 1.0f;
            double worst = 0;
            size_t i = 0;
            for (int32_t y = c.r.y0; y < c.r.y1; ++y)
                for (int32_t x = c.r.x0; x < c.r.x1; ++x) {
                    float u;
                    std::memcpy(&u, want->PixelAddress(x, y), 4);
                    worst = std::max(worst, std::fabs(double(u) - got[i++]));
                }
            EXPECT_LE(worst, thresh * 4 * (reduced ? 0.012 : 0.006))
                << k.name << " " << c.r.x1 - c.r.x0 << "x" << c.r.y1 - c.r.y0 << " sigma " << c.along << ", "
                << c.across << (c.alongX ? " along x" : " along y");
        }
}

// The distance of four derivatives, worked by hand: 1 + thresh x the sum of
// their magnitudes.
TEST(DTCudaDerivative, TheDistanceSumsTheMagnitudes)
{
    const float d[4] = {0.25f, -0.5f, 0.0f, -0.125f};
    EXPECT_EQ(DTDerivativeDistance(d, 2.0f), 1.0f + 2.0f * 0.875f);
    const float z[4] = {0.0f, -0.0f, 0.0f, 0.0f};
    EXPECT_EQ(DTDerivativeDistance(z, 1000.0f), 1.0f);
}

#if defined(VELURA_CUDA_ON_HOST)

// Runs a kernel over grid x block: one host thread per thread of a block,
// each walking the blocks in order, all meeting at the end of each block.
template <class Kernel>
void Launch(dim3 grid, dim3 block, const Kernel& kernel)
{
    gridDim = grid;
    blockDim = block;
    const int count = int(block.x * block.y);
    std::barrier<> meet(count);
    blockBarrier = &meet;
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            for (unsigned by = 0; by < grid.y; ++by)
                for (unsigned bx = 0; bx < grid.x; ++bx) {
                    blockIdx = uint3{bx, by, 0};
                    threadIdx = uint3{unsigned(t) % block.x, unsigned(t) / block.x, 0};
                    kernel();
                    meet.arrive_and_wait();
                }
        });
    for (std::thread& t : threads)
        t.join();
    blockBarrier = nullptr;
}

// A buffer of N samples a pixel over a rect, rows padded (the pitch is not
// the width), under the record the launch callbacks fill.
template <class T, int N>
struct HostBuffer {
    std::vector<T> samples;
    BufferData record{};
    HostBuffer(const Rect& r, T fill)
    {
        const int w = r.x1 - r.x0, h = r.y1 - r.y0;
        record.pitch = unsigned(w + 3);
        samples.assign(size_t(record.pitch) * size_t(h) * N + N, fill);
        record.pointer = reinterpret_cast<unsigned long long>(samples.data());
        record.rect[0] = r.x0, record.rect[1] = r.y0, record.rect[2] = r.x1, record.rect[3] = r.y1;
        record.scale = 1.0f;
        record.maximum = 1.0f;
    }
    T* At(int x, int y) { return samples.data() + (size_t(y - record.rect[1]) * record.pitch + size_t(x - record.rect[0])) * N; }
    TextureData Texture() const
    {
        TextureData t{};
        t.data = record;
        return t;
    }
};

Ints4 Full(const Rect& r) { return Ints4{{r.x0, r.y0, r.x1, r.y1}}; }

// Block1 and Block5 through their entries of the sample type.
template <class T>
void Block1Entry(float* cx1, float* cx2, float* cy1, float* cy2, float* cx3, float* cy3, TextureData image,
                 TextureData hd, TextureData vd, Ints4 full, Ints2 bounds, Floats2 a)
{
    if constexpr (std::is_same_v<T, float>)
        DTBlurBlock1_Float(cx1, cx2, cy1, cy2, cx3, cy3, image, hd, vd, full, Ints2{}, bounds, a);
    else if constexpr (std::is_same_v<T, uint16_t>)
        DTBlurBlock1_UInt16(cx1, cx2, cy1, cy2, cx3, cy3, image, hd, vd, full, Ints2{}, bounds, a);
    else
        DTBlurBlock1_UInt8(cx1, cx2, cy1, cy2, cx3, cy3, image, hd, vd, full, Ints2{}, bounds, a);
}
template <class T>
void Block5Entry(BufferData out, float* cx1, float* cx2, float* cy1, float* cy2, TextureData image, TextureData hd,
                 TextureData vd, Ints4 full, Ints2 bounds, Floats2 a)
{
    if constexpr (std::is_same_v<T, float>)
        DTBlurBlock5_Float(out, cx1, cx2, cy1, cy2, image, hd, vd, full, Ints2{}, bounds, a);
    else if constexpr (std::is_same_v<T, uint16_t>)
        DTBlurBlock5_UInt16(out, cx1, cx2, cy1, cy2, image, hd, vd, full, Ints2{}, bounds, a);
    else
        DTBlurBlock5_UInt8(out, cx1, cx2, cy1, cy2, image, hd, vd, full, Ints2{}, bounds, a);
}

// The node's block launch over a planar picture: the sums once, then N
// iterations (Block1 .. Block5; from the second on in place), with the
// launch sizes of the node's block launch. The carries start as NaN: no
// kernel may read an entry no kernel wrote.
template <class T>
void RunBlockLaunch(HostBuffer<T, 4>& picture, HostBuffer<T, 4>& out, const HostBuffer<float, 1>& dx,
                    const HostBuffer<float, 1>& dy, const Rect& ir, int iterations, float sigmaX, float sigmaY)
{
    const int w = ir.x1 - ir.x0, h = ir.y1 - ir.y0;
    const unsigned nx = unsigned(w + 31) / 32, ny = unsigned(h + 31) / 32;
    const Ints2 bounds{{int(32 * nx), int(32 * ny)}};
    const float nan = std::nanf("");
    std::vector<float> cx[3], cy[3];
    for (auto& c : cx)
        c.assign(size_t(32 * ny) * 4 * (nx + 1), nan);
    for (auto& c : cy)
        c.assign(size_t(32 * nx) * 4 * (ny + 1), nan);
    HostBuffer<float, 1> sumX(ir, nan), sumY(ir, nan);
    const TextureData hd = dx.Texture(), vd = dy.Texture();
    const Ints4 full = Full(ir);
    const Ints2 sums{{int(nx), int(ny)}}, blocks{{int(nx + 1), int(ny + 1)}};
    const dim3 tiles{nx, ny, 1}, quarter{32, 4, 1}, line{128, 1, 1};

    Launch(tiles, quarter, [&] { DTBlurSumX1(cx[0].data(), hd, full, sums, bounds); });
    Launch(dim3{1, ny, 1}, quarter, [&] { DTBlurSumX2(cx[0].data(), sums, bounds); });
    Launch(tiles, quarter, [&] { DTBlurSumX3(sumX.record, cx[0].data(), hd, full, sums, bounds); });
    Launch(tiles, quarter, [&] { DTBlurSumY1(cy[0].data(), vd, full, sums, bounds); });
    Launch(dim3{nx, 1, 1}, quarter, [&] { DTBlurSumY2(cy[0].data(), sums, bounds); });
    Launch(tiles, quarter, [&] { DTBlurSumY3(sumY.record, cy[0].data(), vd, full, sums, bounds); });

    for (int i = 0; i < iterations; ++i) {
        const float f = VQ::IP::DomainTransformBlurFilter::IterationFactor(uint64_t(i), uint64_t(iterations));
        const Floats2 a{{-std::sqrt(2.0f) / ((f * sigmaX) * std::log(2.0f)),
                         -std::sqrt(2.0f) / ((f * sigmaY) * std::log(2.0f))}};
        const TextureData image = (i == 0 ? picture : out).Texture();
        Launch(tiles, line, [&] {
            Block1Entry<T>(cx[0].data(), cx[1].data(), cy[0].data(), cy[1].data(), cx[2].data(), cy[2].data(), image,
                            hd, vd, full, bounds, a);
        });
        Launch(dim3{1, ny, 1}, quarter,
               [&] { DTBlurBlock2(cx[0].data(), cx[1].data(), cx[2].data(), sumX.Texture(), blocks, bounds, a); });
        Launch(tiles, line, [&] {
            DTBlurBlock3(cy[0].data(), cy[1].data(), cx[0].data(), cx[1].data(), hd, vd, full, blocks, bounds, a);
        });
        Launch(dim3{nx, 1, 1}, quarter,
               [&] { DTBlurBlock4(cy[0].data(), cy[1].data(), cy[2].data(), sumY.Texture(), blocks, bounds, a); });
        Launch(tiles, line, [&] {
            Block5Entry<T>(out.record, cx[0].data(), cx[1].data(), cy[0].data(), cy[1].data(), image, hd, vd, full,
                      bounds, a);
        });
    }
}

// The CPU's iterations over the same lines (the whole launch rect every
// iteration), on interleaved pixels of the depth.
template <class T>
std::vector<T> CpuIterations(std::vector<T> rgba, const std::vector<float>& dx, const std::vector<float>& dy, int w,
                             int h, int iterations, float sigmaX, float sigmaY)
{
    const Depth depth = std::is_same_v<T, float> ? Depth::F : std::is_same_v<T, uint16_t> ? Depth::U16 : Depth::U8;
    const int64_t pb = int64_t(sizeof(T)) * 4;
    const Rect r{0, 0, w, h};
    std::vector<float> weights(size_t(w) * size_t(h));
    std::vector<T> out(rgba.size());
    VQ::Test::MemoryLayerHost host(1);
    for (int i = 0; i < iterations; ++i) {
        const float f = VQ::IP::DomainTransformBlurFilter::IterationFactor(uint64_t(i), uint64_t(iterations));
        for (int pass : {1, 2}) {
            const float k = -std::sqrt(2.0f) / ((f * (pass == 1 ? sigmaX : sigmaY)) * std::log(2.0f));
            const std::vector<float>& d = pass == 1 ? dx : dy;
            for (size_t j = 0; j < weights.size(); ++j)
                weights[j] = std::exp2(d[j] * k);
            DTPassViews views;
            views.picture = ImageView{r, reinterpret_cast<uint8_t*>(rgba.data()), w * pb};
            views.weights = ImageView{r, reinterpret_cast<uint8_t*>(weights.data()), int64_t(w) * 4};
            views.output = ImageView{r, reinterpret_cast<uint8_t*>(out.data()), w * pb};
            DTBlurPassRender(depth, pass, host, views, r, 0);
            rgba = out;
        }
    }
    return rgba;
}

struct PictureCase {
    int w, h, iterations;
};

template <class T>
void CheckBlockLaunch(const PictureCase& c, double tolerance, double meanTolerance)
{
    // The planar buffers hold whole four-row groups, also where the launch
    // rect ends inside one (at a picture's bottom edge).
    const Rect ir{5, -8, 5 + c.w, -8 + c.h};
    const Rect groups{ir.x0, ir.y0, ir.x1, ir.y0 + ((c.h + 3) & ~3)};
    std::mt19937 rng(uint32_t(c.w * 13 + c.h));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float top = std::is_same_v<T, float> ? 1.0f : std::is_same_v<T, uint16_t> ? 65535.0f : 255.0f;
    // Interleaved pixels (channel c of row y), smooth patches with steps.
    std::vector<T> rgba(size_t(c.w) * size_t(c.h) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        const float v = u(rng) < 0.8f ? 0.3f + 0.1f * u(rng) : u(rng);
        rgba[i] = std::is_same_v<T, float> ? T(v) : T(std::lround(v * top));
    }
    std::vector<float> dxs(size_t(c.w) * size_t(c.h)), dys(dxs.size());
    for (size_t i = 0; i < dxs.size(); ++i) {
        dxs[i] = 1.0f + (u(rng) < 0.1f ? 30.0f * u(rng) : 0.5f * u(rng));
        dys[i] = 1.0f + (u(rng) < 0.1f ? 30.0f * u(rng) : 0.5f * u(rng));
    }
    // The device's buffers: the picture planar (row 4g + ch holds channel ch
    // of rows 4g .. 4g + 3, sample k of row 4g + k).
    HostBuffer<T, 4> picture(groups, T(0)), out(groups, T(0));
    HostBuffer<float, 1> dx(ir, 0.0f), dy(ir, 0.0f);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            const size_t at = size_t(y) * size_t(c.w) + size_t(x);
            *dx.At(ir.x0 + x, ir.y0 + y) = dxs[at];
            *dy.At(ir.x0 + x, ir.y0 + y) = dys[at];
            for (int ch = 0; ch < 4; ++ch)
                picture.At(ir.x0 + x, ir.y0 + (y & ~3) + ch)[y & 3] = rgba[at * 4 + size_t(ch)];
        }
    const float sigmaX = 9.0f, sigmaY = 4.0f;
    RunBlockLaunch<T>(picture, out, dx, dy, ir, c.iterations, sigmaX, sigmaY);
    const std::vector<T> cpu = CpuIterations<T>(rgba, dxs, dys, c.w, c.h, c.iterations, sigmaX, sigmaY);
    double worst = 0.0, sum = 0.0;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            for (int ch = 0; ch < 4; ++ch) {
                const double got = double(out.At(ir.x0 + x, ir.y0 + (y & ~3) + ch)[y & 3]);
                const double expect = double(cpu[(size_t(y) * size_t(c.w) + size_t(x)) * 4 + size_t(ch)]);
                worst = std::max(worst, std::fabs(got - expect));
                sum += std::fabs(got - expect);
            }
    EXPECT_LE(worst, tolerance);
    EXPECT_LE(sum / double(rgba.size()), meanTolerance);
}

const PictureCase kPictures[] = {{1, 4, 1}, {32, 32, 1}, {33, 36, 2}, {70, 44, 3}, {5, 100, 2}, {31, 37, 2}};

TEST(DTCudaKernelsOnTheHost, TheBlockLaunchEqualsTheCpuIterationsInFloat)
{
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.iterations));
        CheckBlockLaunch<float>(c, 1e-5, 1e-6);
    }
}

// 8-bit: the CPU stores every forward value at the format's precision and
// runs the recursion on the stored values, which a recursion in blocks
// cannot do across blocks (what enters a block must stay linear): the
// carries are of unrounded values, and only the final pass of each block
// keeps its values at the format's precision as the CPU does. Within one
// level after three iterations; at most a twentieth of the samples a level
// apart on average.
TEST(DTCudaKernelsOnTheHost, TheBlockLaunchIsWithinOneLevelOfTheCpuIn8Bit)
{
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.iterations));
        CheckBlockLaunch<uint8_t>(c, 1.0, 0.05);
    }
}

// 16 bits (white 65535): the same, in 16-bit levels.
TEST(DTCudaKernelsOnTheHost, TheBlockLaunchIsWithinOneLevelOfTheCpuIn16Bit)
{
    for (const PictureCase& c : {kPictures[2], kPictures[5]}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.iterations));
        CheckBlockLaunch<uint16_t>(c, 1.0, 0.05);
    }
}

// The planar converter: output row y0 + 4g + ch holds channel ch of input
// rows y0 + 4g .. + 3 (the rows above the input's top repeat it); it is its
// own inverse.
TEST(DTCudaKernelsOnTheHost, ThePlanarConverterIsItsOwnInverse)
{
    const Rect r{2, 3, 69, 3 + 13};
    HostBuffer<uint8_t, 4> in(r, 0), planar(Rect{2, 0, 69, 16}, 0), back(Rect{2, 0, 69, 16}, 0);
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int ch = 0; ch < 4; ++ch)
                in.At(x, y)[ch] = uint8_t((x * 7 + y * 13 + ch * 50) & 255);
    // Groups from row 0: the launch's offset is 0 for an aligned output.
    const dim3 grid{(67 + 63) / 64, 4, 1}, block{64, 1, 1};
    const TextureData source = in.Texture();
    Launch(grid, block, [&] { DTBlurPlanar_UInt8(planar.record, source, 0); });
    for (int g = 0; g < 4; ++g)
        for (int x = r.x0; x < r.x1; ++x)
            for (int ch = 0; ch < 4; ++ch)
                for (int k = 0; k < 4; ++k) {
                    const int row = std::clamp(4 * g + k, r.y0, r.y1 - 1);
                    ASSERT_EQ(planar.At(x, 4 * g + ch)[k], in.At(x, row)[ch]) << x << " " << g << " " << ch << " " << k;
                }
    const TextureData planarSource = planar.Texture();
    Launch(grid, block, [&] { DTBlurPlanar_UInt8(back.record, planarSource, 0); });
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(back.At(x, y)[ch], in.At(x, y)[ch]);
}

// --- the node's CUDA block set on the stand-in driver ---------------------
// The node builds its programs from the stored module and launches them
// through their callbacks; the stand-in hands every launch to the kernels
// above as it is recorded (its device memory is host memory), so the node's
// buffers, parameters and launch order run for real.

template <class T>
T Arg(const CudaStubLaunch* l, int i)
{
    T v;
    std::memcpy(&v, l->argBytes[i], sizeof v);
    return v;
}

// The entries of the convolution, distance and resampling programs by name.
using ConvolveEntry = void (*)(BufferData, TextureData, int, int, Floats4);
using DistanceEntry = void (*)(BufferData, TextureData, int, int, Floats4, float);
using ResizeEntry = void (*)(BufferData, TextureData, int, float, Floats4);
#define VQ_ENTRY(n) {#n, &n},
#define VQ_ENTRIES(p) VQ_ENTRY(p##_UInt8) VQ_ENTRY(p##_UInt16) VQ_ENTRY(p##_SInt16) VQ_ENTRY(p##_Half) VQ_ENTRY(p##_Float)
const std::map<std::string, ConvolveEntry> kConvolveEntries = {
    VQ_ENTRIES(ConvolveX_4) VQ_ENTRIES(ConvolveY_4) VQ_ENTRIES(ConvolveX_1) VQ_ENTRIES(ConvolveY_1)};
const std::map<std::string, DistanceEntry> kDistanceEntries = {VQ_ENTRIES(ConvolveDTX_1) VQ_ENTRIES(ConvolveDTY_1)};
const std::map<std::string, ResizeEntry> kResizeEntries = {
    VQ_ENTRIES(GaussResizeX_4) VQ_ENTRIES(GaussResizeY_4) VQ_ENTRIES(GaussResizeX_1) VQ_ENTRIES(GaussResizeY_1)};
#undef VQ_ENTRIES
#undef VQ_ENTRY

bool RunConvolution(const CudaStubLaunch* l, dim3 grid, dim3 block)
{
    const std::string name = l->name;
    const auto out = Arg<BufferData>(l, 0);
    const auto in = Arg<TextureData>(l, 1);
    if (auto c = kConvolveEntries.find(name); c != kConvolveEntries.end()) {
        const int support = Arg<int>(l, 2), subsample = Arg<int>(l, 3);
        const auto k = Arg<Floats4>(l, 4);
        Launch(grid, block, [&] { c->second(out, in, support, subsample, k); });
        return true;
    }
    if (auto d = kDistanceEntries.find(name); d != kDistanceEntries.end()) {
        const int support = Arg<int>(l, 2), subsample = Arg<int>(l, 3);
        const auto k = Arg<Floats4>(l, 4);
        const float thresh = Arg<float>(l, 5);
        Launch(grid, block, [&] { d->second(out, in, support, subsample, k, thresh); });
        return true;
    }
    if (auto r = kResizeEntries.find(name); r != kResizeEntries.end()) {
        const int maxLen = Arg<int>(l, 2);
        const float ratio = Arg<float>(l, 3);
        const auto p = Arg<Floats4>(l, 4);
        Launch(grid, block, [&] { r->second(out, in, maxLen, ratio, p); });
        return true;
    }
    return false;
}

void RunRecorded(const CudaStubLaunch* l, void*)
{
    const std::string name = l->name;
    const dim3 grid{l->grid[0], l->grid[1], l->grid[2]}, block{l->block[0], l->block[1], l->block[2]};
    float* p[8];
    for (int i = 0; i < 8 && i < l->argCount; ++i)
        p[i] = Arg<float*>(l, i);
    if (name == "DTBlurSumX1" || name == "DTBlurSumY1") {
        const auto d = Arg<TextureData>(l, 1);
        const auto full = Arg<Ints4>(l, 2);
        const auto size = Arg<Ints2>(l, 3), bounds = Arg<Ints2>(l, 4);
        Launch(grid, block, [&] {
            (name == "DTBlurSumX1" ? DTBlurSumX1 : DTBlurSumY1)(p[0], d, full, size, bounds);
        });
    } else if (name == "DTBlurSumX2" || name == "DTBlurSumY2") {
        const auto size = Arg<Ints2>(l, 1), bounds = Arg<Ints2>(l, 2);
        Launch(grid, block, [&] { (name == "DTBlurSumX2" ? DTBlurSumX2 : DTBlurSumY2)(p[0], size, bounds); });
    } else if (name == "DTBlurSumX3" || name == "DTBlurSumY3") {
        const auto out = Arg<BufferData>(l, 0);
        const auto d = Arg<TextureData>(l, 2);
        const auto full = Arg<Ints4>(l, 3);
        const auto size = Arg<Ints2>(l, 4), bounds = Arg<Ints2>(l, 5);
        Launch(grid, block, [&] {
            (name == "DTBlurSumX3" ? DTBlurSumX3 : DTBlurSumY3)(out, p[1], d, full, size, bounds);
        });
    } else if (name == "DTBlurBlock1_Float") {
        const auto image = Arg<TextureData>(l, 6), hd = Arg<TextureData>(l, 7), vd = Arg<TextureData>(l, 8);
        const auto full = Arg<Ints4>(l, 9);
        const auto size = Arg<Ints2>(l, 10), bounds = Arg<Ints2>(l, 11);
        const auto a = Arg<Floats2>(l, 12);
        Launch(grid, block, [&] {
            DTBlurBlock1_Float(p[0], p[1], p[2], p[3], p[4], p[5], image, hd, vd, full, size, bounds, a);
        });
    } else if (name == "DTBlurBlock2" || name == "DTBlurBlock4") {
        const auto sum = Arg<TextureData>(l, 3);
        const auto size = Arg<Ints2>(l, 4), bounds = Arg<Ints2>(l, 5);
        const auto a = Arg<Floats2>(l, 6);
        Launch(grid, block, [&] {
            (name == "DTBlurBlock2" ? DTBlurBlock2 : DTBlurBlock4)(p[0], p[1], p[2], sum, size, bounds, a);
        });
    } else if (name == "DTBlurBlock3") {
        const auto hd = Arg<TextureData>(l, 4), vd = Arg<TextureData>(l, 5);
        const auto full = Arg<Ints4>(l, 6);
        const auto size = Arg<Ints2>(l, 7), bounds = Arg<Ints2>(l, 8);
        const auto a = Arg<Floats2>(l, 9);
        Launch(grid, block, [&] { DTBlurBlock3(p[0], p[1], p[2], p[3], hd, vd, full, size, bounds, a); });
    } else if (name == "DTBlurBlock5_Float") {
        const auto out = Arg<BufferData>(l, 0);
        const auto image = Arg<TextureData>(l, 5), hd = Arg<TextureData>(l, 6), vd = Arg<TextureData>(l, 7);
        const auto full = Arg<Ints4>(l, 8);
        const auto size = Arg<Ints2>(l, 9), bounds = Arg<Ints2>(l, 10);
        const auto a = Arg<Floats2>(l, 11);
        Launch(grid, block, [&] {
            DTBlurBlock5_Float(out, p[1], p[2], p[3], p[4], image, hd, vd, full, size, bounds, a);
        });
    } else if (name == "DTBlurPlanar_Float") {
        const auto out = Arg<BufferData>(l, 0);
        const auto in = Arg<TextureData>(l, 1);
        const auto offset = Arg<int>(l, 2);
        Launch(grid, block, [&] { DTBlurPlanar_Float(out, in, offset); });
    } else if (name == "DTBlurImageDX_Float" || name == "DTBlurImageDY_Float") {
        const auto out = Arg<BufferData>(l, 0);
        const auto in = Arg<TextureData>(l, 1);
        const auto scale = Arg<float>(l, 2);
        Launch(grid, block, [&] {
            (name == "DTBlurImageDX_Float" ? DTBlurImageDX_Float : DTBlurImageDY_Float)(out, in, scale);
        });
    } else if (RunConvolution(l, grid, block)) {
    } else {
        ADD_FAILURE() << "no kernel on the host for " << name;
    }
}

class DTCudaNode : public VQ::Testing::CudaEngineTest {};

TEST_F(DTCudaNode, TheBlockLaunchOnACudaContextEqualsTheCpuIterations)
{
    using namespace VQ::IP;
    using VQ::GPGPU::Buffer;
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    const auto setHook = stub.Entry<void (*)(void (*)(const CudaStubLaunch*, void*), void*)>("cudastub_SetLaunchHook");
    ASSERT_NE(setHook, nullptr);

    for (const PictureCase& c : {PictureCase{70, 44, 3}, PictureCase{31, 37, 2}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.iterations));
        // The whole picture is rendered: every iteration's lines are the
        // picture's rows and columns, as in the CPU's passes below.
        const Rect R{0, 0, c.w, c.h};
        const Rect groups{0, 0, c.w, (c.h + 3) & ~3};
        LayerPtr leaf = VQ::Test::MakeMemoryLayer(R, 32, 1);
        auto node = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(leaf.get()),
                                                                DomainTransformParams(9.0f, 4.0f, 0.2f, uint64_t(c.iterations)),
                                                                false);
        ASSERT_EQ(node->MarginRegion(R, uint64_t(c.iterations)), R);
        VQ::Test::MemoryLayerHost ipHost(1);
        node->BuildCudaBlockSet(context.get());
        ASSERT_TRUE(node->program && node->program->handle);

        PixelFormat f4, f1;
        f4.type = f1.type = PixelFormat::kFloat;
        f4.channels = 4;
        f1.channels = 1;
        Buffer* picture = ops.CreateTempBuffer(&host, context->device, &groups, &f4, 2);
        Buffer* dx = ops.CreateTempBuffer(&host, context->device, &R, &f1, 2);
        Buffer* dy = ops.CreateTempBuffer(&host, context->device, &R, &f1, 2);
        GPGPULayer out(context.get());
        out.rect = groups;
        out.format = f4;
        out.buffer = ops.CreateTempBuffer(&host, context->device, &groups, &f4, 2);
        auto at = [](Buffer* b, int x, int y, int samples) {
            auto* cb = static_cast<VQ::GPGPU::CUDABuffer*>(b);
            return reinterpret_cast<float*>(cb->devicePointer + uint64_t(y - b->rect.y0) * uint64_t(cb->rowStride)) +
                   size_t(x - b->rect.x0) * size_t(samples);
        };
        std::mt19937 rng(uint32_t(c.w + c.h));
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> rgba(size_t(c.w) * size_t(c.h) * 4), dxs(size_t(c.w) * size_t(c.h)), dys(dxs.size());
        for (float& v : rgba)
            v = u(rng) < 0.8f ? 0.3f + 0.1f * u(rng) : u(rng);
        for (size_t i = 0; i < dxs.size(); ++i) {
            dxs[i] = 1.0f + (u(rng) < 0.1f ? 30.0f * u(rng) : 0.5f * u(rng));
            dys[i] = 1.0f + (u(rng) < 0.1f ? 30.0f * u(rng) : 0.5f * u(rng));
        }
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const size_t i = size_t(y) * size_t(c.w) + size_t(x);
                *at(dx, x, y, 1) = dxs[i];
                *at(dy, x, y, 1) = dys[i];
                for (int ch = 0; ch < 4; ++ch)
                    at(picture, x, (y & ~3) + ch, 4)[y & 3] = rgba[i * 4 + size_t(ch)];
            }

        const int launches = stub.LaunchCount();
        setHook(&RunRecorded, nullptr);
        node->RenderGpuBlocks(ipHost, out, {picture, dx, dy});
        setHook(nullptr, nullptr);
        // Six sums, then five blocks per iteration.
        ASSERT_EQ(stub.LaunchCount(), launches + 6 + 5 * c.iterations);
        EXPECT_STREQ(stub.Launch(launches)->name, "DTBlurSumX1");
        EXPECT_STREQ(stub.Launch(launches + 6)->name, "DTBlurBlock1_Float");
        EXPECT_STREQ(stub.Launch(stub.LaunchCount() - 1)->name, "DTBlurBlock5_Float");

        const std::vector<float> cpu = CpuIterations<float>(rgba, dxs, dys, c.w, c.h, c.iterations, 9.0f, 4.0f);
        double worst = 0.0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    worst = std::max(worst, std::fabs(double(at(out.buffer, x, (y & ~3) + ch, 4)[y & 3]) -
                                                      double(cpu[(size_t(y) * size_t(c.w) + size_t(x)) * 4 + size_t(ch)])));
        EXPECT_LE(worst, 1e-5);
        for (Buffer* b : {picture, dx, dy})
            ops.FreeBuffer(&host, context->device, b);
        out.FreeBuffer();
        node->program.reset();
    }
    ops.EndUse(&host, context->device);
}

// The node in a graph on a CUDA context: its program build takes the block
// set, the run expands it into the planar converters and the distance
// images, and every node renders on the device (no fall-back is allowed):
// the converters, the distances, the six sums and five blocks an
// iteration, run on the host as launched. The result is the CPU render of
// the same graph.
TEST_F(DTCudaNode, AGraphRenderTakesTheBlockSetAndEqualsTheCpuRender)
{
    using namespace VQ::IP;
    auto context = OpenEngineContext();
    context->cpuFallback = false;
    const auto setHook = stub.Entry<void (*)(void (*)(const CudaStubLaunch*, void*), void*)>("cudastub_SetLaunchHook");
    ASSERT_NE(setHook, nullptr);
    VQ::Test::MemoryLayerHost ipHost(1);
    for (const PictureCase& c : {PictureCase{37, 22, 2}, PictureCase{9, 41, 3}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.iterations));
        const Rect R{-3, 5, -3 + c.w, 5 + c.h};
        LayerPtr leaf = VQ::Test::MakeMemoryLayer(R, 32, 1);
        std::mt19937 rng(uint32_t(c.w * 7 + c.h));
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int y = R.y0; y < R.y1; ++y)
            for (int x = R.x0; x < R.x1; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    // Flat patches with edges, so the distances stop the blur.
                    const float v = ((x / 6 + y / 5) % 2 ? 0.7f : 0.2f) + 0.05f * u(rng);
                    std::memcpy(leaf->PixelAddress(x, y) + 4 * ch, &v, 4);
                }
        auto graph = [&] {
            return std::make_shared<DomainTransformBlurFilter>(
                std::make_shared<FilterLayer>(leaf.get()), DomainTransformParams(6.0f, 3.0f, 0.3f, uint64_t(c.iterations)),
                false);
        };
        LayerPtr want = VQ::Test::MakeMemoryLayer(R, 32, 1), got = VQ::Test::MakeMemoryLayer(R, 32, 1);
        FilterBase::RenderCpuInto(*graph(), ipHost, *want);
        auto node = graph();
        const int first = stub.LaunchCount();
        setHook(&RunRecorded, nullptr);
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*node, ipHost, lock.Lock(), *got);
        }
        setHook(nullptr, nullptr);
        EXPECT_FALSE(context->GpuFailed());
        EXPECT_TRUE(node->IsExpanded());
        std::vector<std::string> names;
        for (int i = first; i < stub.LaunchCount(); ++i)
            names.push_back(stub.Launch(i)->name);
        auto count = [&](const char* n) { return std::count(names.begin(), names.end(), std::string(n)); };
        EXPECT_EQ(count("DTBlurPlanar_Float"), 2);
        EXPECT_EQ(count("DTBlurImageDX_Float"), 1);
        EXPECT_EQ(count("DTBlurImageDY_Float"), 1);
        EXPECT_EQ(count("DTBlurSumX1"), 1);
        EXPECT_EQ(count("DTBlurBlock1_Float"), c.iterations);
        EXPECT_EQ(count("DTBlurBlock5_Float"), c.iterations);
        double worst = 0.0;
        for (int y = R.y0; y < R.y1; ++y)
            for (int x = R.x0; x < R.x1; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    float a, b;
                    std::memcpy(&a, want->PixelAddress(x, y) + 4 * ch, 4);
                    std::memcpy(&b, got->PixelAddress(x, y) + 4 * ch, 4);
                    worst = std::max(worst, std::fabs(double(a) - double(b)));
                }
        EXPECT_LE(worst, 1e-5);
    }
}

// The derivative stage on a CUDA context: split from its Gaussian across
// the axis (a node of its own, on the device too) or whole, at full and at
// reduced resolution, in 8-bit and float: the node builds "ConvolveDT" and
// its neighbours from the stored modules and renders through their
// callbacks, run on the host as launched, and gives the CPU's distances
// within the bounds of the arithmetic test above.
TEST_F(DTCudaNode, TheDerivativeStageRendersOnTheDeviceAsOnTheCpu)
{
    using namespace VQ::IP;
    auto context = OpenEngineContext();
    context->cpuFallback = false;
    const auto setHook = stub.Entry<void (*)(void (*)(const CudaStubLaunch*, void*), void*)>("cudastub_SetLaunchHook");
    ASSERT_NE(setHook, nullptr);
    VQ::Test::MemoryLayerHost ipHost(1);
    struct Case {
        Rect r;
        float along, across;
        bool alongX, whole;
    };
    const Case cases[] = {
        {{-3, 5, 38, 26}, 2.0f, 1.5f, true, false}, {{0, 0, 23, 41}, 1.5f, 2.5f, false, true},
        {{2, -1, 75, 20}, 9.0f, 2.0f, true, false}, {{0, 0, 26, 63}, 12.5f, 6.0f, false, false},
        {{0, 0, 57, 24}, 10.0f, 3.0f, true, true},
    };
    const float thresh = 2.5f;
    for (int bits : {8, 32})
        for (const Case& c : cases) {
            const std::string what = std::to_string(bits) + " bits, sigma " + std::to_string(c.along) +
                                     (c.alongX ? " along x" : " along y") + (c.whole ? ", whole" : "");
            const VQ::Test::LayerKind& k = VQ::Test::DeviceKinds()[bits == 8 ? 0 : 2];
            const double s = c.along;
            const LayerPtr src = VQ::Test::FilledLayer(k, c.r, [&](int32_t x, int32_t y, int ch) {
                const int32_t u = c.alongX ? x : y, v = c.alongX ? y : x;
                const int bars = int(std::floor((u + 3 * ch) / (2 * s))) + int(std::floor(v / (3 * s)));
                return 0.5 + 0.25 * std::sin(u / s + ch) * std::cos(0.23 * v) + 0.1 * (bars % 2 != 0);
            });
            auto make = [&]() -> std::shared_ptr<DomainTransformBlurFilter_GaussDeriv> {
                auto in = std::make_shared<FilterLayer>(src.get());
                const int dx = c.alongX ? 1 : 0, dy = c.alongX ? 0 : 1;
                std::shared_ptr<DomainTransformBlurFilter_GaussDeriv> n =
                    c.whole ? std::make_shared<WholeDerivative>(in, c.along, dx, dy, thresh)
                            : std::make_shared<DomainTransformBlurFilter_GaussDeriv>(in, c.along, dx, dy, thresh);
                n->threshold = thresh;
                (c.alongX ? n->sigmaY : n->sigmaX) = c.across;
                return n;
            };
            LayerPtr want = VQ::Test::MakeMemoryLayer(c.r, 32, 0), got = VQ::Test::MakeMemoryLayer(c.r, 32, 0);
            want->Allocate(c.r, 32, 1);
            got->Allocate(c.r, 32, 1);
            FilterBase::RenderCpuInto(*make(), ipHost, *want);
            auto node = make();
            const int first = stub.LaunchCount();
            setHook(&RunRecorded, nullptr);
            {
                GPGPUContext::ScopedLock lock(context, false);
                FilterBase::RenderGpuInto(*node, ipHost, lock.Lock(), *got);
            }
            setHook(nullptr, nullptr);
            EXPECT_FALSE(context->GpuFailed()) << what;
            std::vector<std::string> names;
            for (int i = first; i < stub.LaunchCount(); ++i)
                names.push_back(stub.Launch(i)->name);
            const bool reduced = std::floor(c.along / 4.0f) > 1.0f;
            const std::string type = bits == 8 ? "UInt8" : "Float";
            auto count = [&](const std::string& n) { return std::count(names.begin(), names.end(), n); };
            EXPECT_EQ(count(std::string(c.alongX ? "ConvolveDTX_1_" : "ConvolveDTY_1_") + type), 1) << what;
            EXPECT_EQ(count(c.alongX ? "GaussResizeX_1_Float" : "GaussResizeY_1_Float"), reduced ? 1 : 0) << what;
            if (c.whole) {
                EXPECT_EQ(count(std::string(c.alongX ? "ConvolveY_4_" : "ConvolveX_4_") + type), 1) << what;
                EXPECT_EQ(names.size(), reduced ? 3u : 2u) << what;
            }
            double worst = 0;
            for (int32_t y = c.r.y0; y < c.r.y1; ++y)
                for (int32_t x = c.r.x0; x < c.r.x1; ++x) {
                    float a, b;
                    std::memcpy(&a, want->PixelAddress(x, y), 4);
                    std::memcpy(&b, got->PixelAddress(x, y), 4);
                    worst = std::max(worst, std::fabs(double(a) - double(b)));
                }
            EXPECT_LE(worst, thresh * 4 * (reduced ? 0.012 : 0.006)) << what;
        }
}

// A launch of the node that fails sends the node to the CPU while its
// planar converters stay on the device: the planar picture comes down and
// the node's result goes up as the device holds them, sample for sample (a
// planar pixel's samples are four rows of one channel, which a channel
// order must not move), in every channel order the device holds.
struct FailingLaunch {
    int before = 0;
    void (*failNext)(const char*, int, int) = nullptr;
};

void RunRecordedThenFail(const CudaStubLaunch* l, void* user)
{
    auto* f = static_cast<FailingLaunch*>(user);
    RunRecorded(l, nullptr);
    if (--f->before == 0)
        f->failNext("cuLaunchKernel", 1, 1);
}

TEST_F(DTCudaNode, PlanarPicturesCrossBetweenTheDeviceAndTheCpuUnchanged)
{
    using namespace VQ::IP;
    auto context = OpenEngineContext();
    const auto setHook =
        stub.Entry<void (*)(void (*)(const CudaStubLaunch*, void*), void*)>("cudastub_SetLaunchHook");
    ASSERT_TRUE(setHook && stub.FailNext);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect R{0, 1, 23, 14};
    for (const std::array<int32_t, 4> order : {std::array<int32_t, 4>{0, 1, 2, 3}, std::array<int32_t, 4>{2, 1, 0, 3},
                                               std::array<int32_t, 4>{1, 2, 3, 0}}) {
        SCOPED_TRACE("red at " + std::to_string(order[0]));
        LayerPtr leaf = VQ::Test::MakeMemoryLayer(R, 32, 1, order);
        for (int y = R.y0; y < R.y1; ++y)
            for (int x = R.x0; x < R.x1; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const float v = ((x / 4 + y / 3 + ch) % 3) * 0.3f + 0.01f * float(y);
                    std::memcpy(leaf->PixelAddress(x, y) + 4 * ch, &v, 4);
                }
        auto graph = [&] {
            return std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(leaf.get()),
                                                               DomainTransformParams(5.0f, 4.0f, 0.4f, 2), false);
        };
        LayerPtr want = VQ::Test::MakeMemoryLayer(R, 32, 1, order), got = VQ::Test::MakeMemoryLayer(R, 32, 1, order);
        FilterBase::RenderCpuInto(*graph(), ipHost, *want);
        auto node = graph();
        const int first = stub.LaunchCount();
        // The planar converter and the two distance images, then the node.
        FailingLaunch failing{3, stub.FailNext};
        setHook(&RunRecordedThenFail, &failing);
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*node, ipHost, lock.Lock(), *got);
        }
        setHook(nullptr, nullptr);
        EXPECT_TRUE(context->GpuFailed());
        context->SetGpuFailed(false);
        int converters = 0, blocks = 0;
        for (int i = first; i < stub.LaunchCount(); ++i) {
            const std::string name = stub.Launch(i)->name;
            converters += name == "DTBlurPlanar_Float";
            blocks += name.rfind("DTBlurBlock", 0) == 0;
        }
        EXPECT_EQ(converters, 2);
        EXPECT_EQ(blocks, 0);
        double worst = 0.0;
        for (int y = R.y0; y < R.y1; ++y)
            for (int x = R.x0; x < R.x1; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    float a, b;
                    std::memcpy(&a, want->PixelAddress(x, y) + 4 * ch, 4);
                    std::memcpy(&b, got->PixelAddress(x, y) + 4 * ch, 4);
                    worst = std::max(worst, std::fabs(double(a) - double(b)));
                }
        EXPECT_LE(worst, 1e-5);
    }
}

#else

TEST(DTCudaKernelsOnTheHost, NeedTheToolkit)
{
    GTEST_SKIP() << "nvcc not found: the domain-transform kernels are not compiled, nor run on the host";
}

#endif

} // namespace
