// The domain-transform blur's CUDA block arithmetic, run on the host: the
// functions of ip/blur/DomainTransformBlocks.cuh are the ones the kernels of
// DomainTransform.cu call (no device runs them here). Staged as the kernels
// stage them (distance sums in parts, blocks filtered with nothing entering,
// carries chained along the lines, blocks filtered again from their carries),
// a line and a picture must come out as the one-pass recursive filter, worked
// in double precision from its definition, and as the CPU's pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ip/blur/DomainTransformBlocks.cuh"
#include "ip/blur/DomainTransformKernels.h"
#include "support/MemoryHost.h"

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

} // namespace
