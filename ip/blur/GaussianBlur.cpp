/*
 * Blurs a layer, or takes its first or second derivative per axis, with a short cosine or sine
 * series whose window sums slide along each line. ComputeGaussianSeries turns a sigma into a half
 * width K and its tables, GaussianBlurWindow tells how much input an output rect needs, and the
 * worker filters rows first and then columns. The filter node merges cascaded blurs, splits into
 * two one-axis nodes when the device does not take it whole, and prepares the values for the
 * device kernels. Window and runs both build on RestartPeriod and must stay in step.
 */
#include "ip/blur/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/HostServices.h"

namespace VQ::IP {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Below this the window of K = 1 cannot hold a derivative: its second
// harmonic, barely damped, would turn the slope's sign.
constexpr float kMinDerivativeSigma = 0.5f;

bool Contains(const Rect& outer, const Rect& inner)
{
    return outer.x0 <= inner.x0 && inner.x1 <= outer.x1 && outer.y0 <= inner.y0 && inner.y1 <= outer.y1;
}

// Four channels packed without gaps, as the vector road needs: at 16 bits the pixel stride must be
// 8 bytes and the channel stride 2.
bool Interleaved4(const Layer& l)
{
    const int b = l.BitsPerChannel() / 8;
    return l.ChannelCount() == 4 && l.PixelStride() == 4 * b && l.ChannelStride() == b;
}

// Turns a byte stride into the stride in samples that the line filters take: 8 bytes at 16 bits
// become 4. A stride that is no whole number of samples throws, since rounding it would address
// the wrong pixels.
int32_t SampleStep(int64_t bytes, int bytesPerSample)
{
    if (bytes % bytesPerSample != 0)
        throw Exception("gaussianBlur: unsupported pixel layout.");
    return static_cast<int32_t>(bytes / bytesPerSample);
}

// Whether two layers' pixel memory overlaps.
bool Overlaps(const Layer& a, const Layer& b)
{
    if (!a.Data() || !b.Data() || IsEmpty(*a.Rect()) || IsEmpty(*b.Rect()))
        return false;
    // Takes the extremes of four corners because a negative row stride puts the last row lowest in
    // memory. The span also covers the gaps between rows, so two side-by-side rects of one buffer
    // count as overlapping; that costs a copy but no wrong pixel.
    auto span = [](const Layer& l) {
        const uint8_t* p = l.PixelAddress(l.Rect()->x0, l.Rect()->y0);
        const uint8_t* q = l.PixelAddress(l.Rect()->x1 - 1, l.Rect()->y1 - 1);
        const uint8_t* r = l.PixelAddress(l.Rect()->x0, l.Rect()->y1 - 1);
        const uint8_t* s = l.PixelAddress(l.Rect()->x1 - 1, l.Rect()->y0);
        const uint8_t* lo = std::min({p, q, r, s});
        const uint8_t* hi = std::max({p, q, r, s}) + l.PixelStride();
        return std::pair{lo, hi};
    };
    auto [a0, a1] = span(a);
    auto [b0, b1] = span(b);
    return a0 < b1 && b0 < a1;
}

// Along a line the window sums slide by a recursion whose float rounding
// depends on where it started. So that a pixel's value does not depend on
// the tile it is rendered in, every line is filtered in runs that start at
// multiples of a period in image coordinates, each run's recursion starting
// K samples before it: a tile computes each run exactly as the whole image
// does. The period keeps the restarts to about a tenth of the work.
int32_t RestartPeriod(int32_t K) { return std::max(64, 8 * K); }

// Integer division rounds towards zero, which is one step too high for negative coordinates. With
// a period of 64, v = -5 gives q = 0 and is corrected to -64, while v = -64 divides evenly and
// stays.
int64_t FloorToMultiple(int64_t v, int64_t period)
{
    const int64_t q = v / period;
    return (q * period > v ? q - 1 : q) * period;
}

// The window sums' half width for a sigma and derivative order.
int32_t SeriesTerms(float sigma, int order)
{
    // Goes through the full ComputeGaussianSeries so that the raised sigma of derivatives and the
    // lower bound of 1 yield the same K the worker filters with.
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, sigma, order, 1);
    return k.terms;
}

// The input positions [lo, hi) that the runs over outputs [o0, o1) of a line
// read, before the margin of the Gaussian itself is added.
std::pair<int64_t, int64_t> RunReach(int64_t o0, int64_t o1, int32_t K)
{
    // The low end goes back to a run's start, the high end needs just K more samples. Outputs
    // [100, 200) with K = 8 have a period of 64 and read [56, 208).
    return {FloorToMultiple(o0, RestartPeriod(K)) - K, o1 + K};
}

// The runs of one line: outputs [o0, o1) from a source window [w0, w1), all
// in image coordinates. fn(source start, source length, output start, output
// length, offset) gets positions relative to w0 and o0; the offset is the
// first output's position in the run's source.
template <class Fn>
void ForEachRun(int32_t w0, int32_t w1, int32_t o0, int32_t o1, int32_t K, Fn&& fn)
{
    const int64_t period = RestartPeriod(K);
    // Outputs [100, 200) with K = 8 and window [56, 208) give runs at 64, 128 and 192. The first
    // calls fn(0, 80, 0, 28, 44): its recursion starts at 56 although its first output is 100.
    for (int64_t a = FloorToMultiple(o0, period); a < o1; a += period) {
        const int64_t from = std::max<int64_t>(a, o0), to = std::min<int64_t>(a + period, o1);
        // At the input's border the window ends before the K extra samples do. The source is then
        // cut, and the offset passed to fn shrinks with it.
        const int64_t s0 = std::max<int64_t>(a - K, w0), s1 = std::min<int64_t>(a + period + K, w1);
        fn(static_cast<int32_t>(s0 - w0), static_cast<int32_t>(s1 - s0), static_cast<int32_t>(from - o0),
           static_cast<int32_t>(to - from), static_cast<int32_t>(from - s0));
    }
}

} // namespace

// The input a blur of output r reads: the Gaussian's margin around it, and
// on the low side of each axis back to where the first run's recursion
// starts.
Rect GaussianBlurWindow(const Rect& r, float sigmaX, float sigmaY, int derivativeX, int derivativeY)
{
    // An empty or infinite region has no usable edge to widen, so it comes back as it is.
    if (IsEmpty(r) || IsInfinite(r))
        return r;
    const float sx = ClampBlurSigma(sigmaX), sy = ClampBlurSigma(sigmaY);
    const int32_t mx = GaussianMargin(sx), my = GaussianMargin(sy);
    const int32_t kx = SeriesTerms(sx, derivativeX), ky = SeriesTerms(sy, derivativeY);
    const auto [x0, x1] = RunReach(r.x0, r.x1, kx);
    const auto [y0, y1] = RunReach(r.y0, r.y1, ky);
    // The sums are made in 64 bits and cut back here, so a region near the int32 limits saturates
    // instead of wrapping round.
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    };
    // Each side takes the farther of the Gaussian's margin and the reach of the runs; neither is
    // known to contain the other.
    return {clamp(std::min<int64_t>(int64_t(r.x0) - mx, x0)), clamp(std::min<int64_t>(int64_t(r.y0) - my, y0)),
            clamp(std::max<int64_t>(int64_t(r.x1) + mx, x1)), clamp(std::max<int64_t>(int64_t(r.y1) + my, y1))};
}

// Checks the weight at each distance l, 1 plus the two harmonics, so k must have been filled for
// the same sigma and order. With K = 1 and sigma 0.3 the side weight is 1 - 0.82 - 0.45 = -0.27,
// and the axis is left unfiltered.
bool GaussianSeriesFilters(const GaussianSeriesCoefficients& k, float sigma, int order)
{
    // Comes before the sigma test: a derivative is taken even at sigma zero, with the sigma raised
    // by ComputeGaussianSeries.
    if (order >= 1)
        return true;
    if (!(sigma > kMinBlurSigma))
        return false;
    // At sigmas below about 0.38 the window of K = 1 has negative side
    // weights: it would sharpen.
    for (int l = 0; l <= k.terms; ++l)
        if (1.0f + k.table[static_cast<size_t>(2 * l)] + k.table[static_cast<size_t>(2 * l + 1)] < 0.0f)
            return false;
    return true;
}

// Searches K between 2 and 4 sigma for the least E, the gap between a term that shrinks as the
// window widens and one that grows. For sigma 2 the search runs over 4 to 8 and ends at K = 5, a
// window of 11 pixels.
int GaussianSeriesTerms(double sigma)
{
    // Written as a negation so that a NaN is caught here too and never reaches the conversion to
    // int.
    if (!(sigma > 0.0))
        return 0;
    int lo = static_cast<int>(std::ceil(2 * sigma)), hi = static_cast<int>(std::ceil(4 * sigma));
    const double b = 2 * sigma, a = 5 * kPi * sigma;
    auto E = [&](int K) {
        const double t = (2.0 * K + 1) / b, u = a / (2.0 * K + 1);
        return std::fabs(t * std::exp(-t * t) - u * std::exp(-u * u));
    };
    // The bisection relies on E falling to one minimum and then rising: it keeps the half towards
    // which E still falls.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (E(mid + 1) <= E(mid))
            lo = mid;
        else
            hi = mid;
    }
    // Two neighbours are left, or one value twice for a tiny sigma; a tie goes to the smaller
    // window.
    return E(lo) <= E(hi) ? lo : hi;
}

// Fills table with pairs, harmonic n at distance l in entry 2l + n - 1, for l from 0 to K. The
// weights are 2K + 1 times too large; the division is left to the code that applies them.
void ComputeGaussianSeries(GaussianSeriesCoefficients& k, float sigma, int order, int edgeMode)
{
    order = ClampDerivativeOrder(order);
    sigma = ClampBlurSigma(sigma);
    if (order > 0)
        sigma = std::max(sigma, kMinDerivativeSigma);
    k.order = order;
    k.edgeMode = edgeMode == 0 ? (order == 0 ? 4 : 2) : edgeMode == 1 ? (order == 0 ? 3 : 2) : edgeMode;
    // At least 1, because the rotation below reads the table at l = 1.
    const int K = std::max(GaussianSeriesTerms(sigma), 1);
    k.terms = K;
    // Rounded to float on purpose of agreement: PassParams sends the same rounded step as "omega".
    // K = 5 gives 2 pi / 11, about 0.571.
    const double w = static_cast<float>(2 * kPi / (2 * K + 1));
    k.table.assign(static_cast<size_t>(2 * K + 2), 0.0f);
    k.rotation.assign(2, 0.0f);
    k.tail.assign(2, 0.0f);
    for (int n = 1; n <= 2; ++n) {
        // The damping of harmonic n. For sigma 2 and K = 5 it is 0.521 and 0.074, so the centre
        // weight is (1 + 1.041 + 0.147) / 11 = 0.199, close to the Gaussian's peak of 0.1995.
        const double g = std::exp(-(n * sigma * w) * (n * sigma * w) / 2);
        // Each derivative brings down one more factor n w.
        const float A = order == 0 ? static_cast<float>(2 * g)
                        : order == 1 ? static_cast<float>(2 * n * w * g)
                                     : static_cast<float>(2 * n * n * w * w * g);
        // K is at least 2 sigma, which keeps n * sigma * w below pi. The amplitude therefore does
        // not vanish and can be divided by below.
        k.amplitude[n - 1] = A;
        for (int l = 0; l <= K; ++l) {
            const double phase = n * w * l;
            k.table[static_cast<size_t>(2 * l + n - 1)] =
                static_cast<float>((order == 1 ? std::sin(phase) : std::cos(phase)) * A);
        }
        // The sums of sines step like those of cosines: 2 cos(n w).
        k.rotation[static_cast<size_t>(n - 1)] = order == 1 ? static_cast<float>(2 * std::cos(n * w))
                                                            : (2.0f * k.table[static_cast<size_t>(2 + n - 1)]) / A;
        // The harmonic at the window's outermost sample, l = K.
        k.tail[static_cast<size_t>(n - 1)] = k.table[static_cast<size_t>(2 * K + n - 1)];
    }
}

// --- GaussianBlurFilter -----------------------------------------------------

GaussianBlurFilter::GaussianBlurFilter(const FilterPtr& input, const BlurSigma& s, int dx, int dy)
    : sigma{ClampBlurSigma(s.sigmaX), ClampBlurSigma(s.sigmaY), s.threshold},
      derivativeX(ClampDerivativeOrder(dx)),
      derivativeY(ClampDerivativeOrder(dy))
{
    AddInput(input);
}

GaussianBlurFilter::~GaussianBlurFilter() = default;

// Folds the input's blur into this node and returns 1, or returns 0 with nothing changed, since
// the tests come before the first write. The inputs are not rewired here.
int GaussianBlurFilter::Merge(const FilterPtr& input)
{
    auto* o = dynamic_cast<GaussianBlurFilter*>(input.get());
    // Comparing passSelector keeps the two halves made by Expand, marked 1 and 2, from being
    // merged back into one node.
    if (!o || o == this || !IsSameKind(*o) || passSelector != o->passSelector)
        return 0;
    // The series has amplitudes for orders 0 to 2, so a higher total on either axis cannot be
    // merged.
    if (derivativeX + o->derivativeX > 2 || derivativeY + o->derivativeY > 2)
        return 0;
    // Cascaded Gaussians add their variances; derivatives of the cascade are
    // derivatives of the one Gaussian.
    auto quad = [](float a, float b) {
        // Sigmas 3 and 4 merge to 5. Squaring in double keeps large sigmas from overflowing float.
        const double da = a, db = b;
        return static_cast<float>(std::sqrt(da * da + db * db));
    };
    sigma.sigmaX = quad(sigma.sigmaX, o->sigma.sigmaX);
    sigma.sigmaY = quad(sigma.sigmaY, o->sigma.sigmaY);
    derivativeX += o->derivativeX;
    derivativeY += o->derivativeY;
    return 1;
}

bool GaussianBlurFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const GaussianBlurFilter*>(&other);
    return o && sigma == o->sigma && derivativeX == o->derivativeX && derivativeY == o->derivativeY;
}

// Leaves the node whole if the device is chosen and its memory suffices; otherwise splits it into
// a row half, the new partner, and a column half, this node.
void GaussianBlurFilter::Expand(Host& host, GPGPUContext* context, const PixelFormat* format)
{
    if (context && format) {
        if (!program)
            program = GPGPUProgram::MakeShared();
        // A program that already has a handle is not built again on a later call.
        if (!program->handle) {
            program->context = context;
            try {
                BuildProgram(host, context, *format);
            } catch (const Exception&) {
                // The device choice below sees whatever was built.
            }
        }
        if (ChooseDevice(context) == 1 && MemoryRequired(context) <= GpuMemoryBudget(*this, context)) {
            gpuFlag0 = 1;
            return;
        }
    }
    // Holds for a node that is already half of a split or has no input; a split sets it back to 0
    // at the end.
    gpuFlag0 = 1;
    if (passSelector != 0 || inputs.empty())
        return;
    // Must copy the input and the x values before they are cleared below. Sigmas (3, 5) become a
    // partner with (3, 0) that feeds this node with (0, 5).
    auto partner = std::make_shared<GaussianBlurFilter>(inputs[0], BlurSigma{sigma.sigmaX, 0.0f, sigma.threshold},
                                                        derivativeX, 0);
    partner->passSelector = 1;
    partner->gpuFlag0 = 0;
    passSelector = 2;
    sigma.sigmaX = 0.0f;
    derivativeX = 0;
    splitPartner = partner;
    ClearInputs();
    AddInput(partner);
    gpuFlag0 = 0;
}

uint64_t GaussianBlurFilter::ExtraMemory(GPGPUContext* context, const Rect& r, const PixelFormat&)
{
    if (!context || ChooseDevice(context) != 1)
        return 0;
    // 32-bit arithmetic as the device side counts it; wraps, never overflows.
    const uint32_t h = static_cast<uint32_t>(r.y1) - static_cast<uint32_t>(r.y0);
    // Rounds the width up to whole blocks. With a block width of 32, a region of 100 by 50 has 131
    // / 32 = 4 blocks and needs 50 * 4 * 160 = 32000 bytes.
    const uint32_t w = static_cast<uint32_t>(blockWidth) + (static_cast<uint32_t>(r.x1) - static_cast<uint32_t>(r.x0)) - 1u;
    const uint32_t blocks = static_cast<uint32_t>(static_cast<int32_t>(w) / 32);
    return static_cast<uint32_t>(h * blocks * 160u);
}

Rect GaussianBlurFilter::InputRegion(const Rect& region, int)
{
    // The worker's constructor calls the same function, so the region requested here matches what
    // it later reads.
    Rect r = GaussianBlurWindow(region, sigma.sigmaX, sigma.sigmaY, derivativeX, derivativeY);
    return IntersectRect(r, Bounds());
}

// Returns 0, the input's index, when neither axis does any work, else -1. A sigma just above the
// least one still yields -1, though the worker may then find both axes unfiltered and copy.
int GaussianBlurFilter::PassThroughInput()
{
    return (sigma.sigmaX <= kMinBlurSigma && sigma.sigmaY <= kMinBlurSigma && derivativeX == 0 && derivativeY == 0)
               ? 0
               : -1;
}

void GaussianBlurFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (ins.empty() || !ins[0])
        throw Exception("Missing input.");
    GaussianBlurWorker worker(h, *ins[0], output, sigma.sigmaX, sigma.sigmaY, derivativeX, derivativeY);
    worker.Run();
}

std::vector<KernelParam> GaussianBlurFilter::PassParams(float s, int order, int ws, const Rect& R)
{
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, s, order, 0);
    const int K = k.terms;
    const float w = static_cast<float>(2 * kPi / (2 * K + 1));
    const int W = R.x1 - R.x0, H = R.y1 - R.y0;
    // Gx and Gy count blocks, rounded up, and D the blocks that K + 1 samples span. A rect of 100
    // by 50 with ws = 32 and K = 40 gives Gx = 4, Gy = 2, D = 2 and a padded width Wc of 128.
    const int Gx = (W + ws - 1) / ws, Gy = (H + ws - 1) / ws, D = (ws + K) / ws, Wc = ws * Gx;
    std::vector<KernelParam> p;
    p.push_back(KernelParam::Ints("dst_bounds", R.x0, R.y0, R.x1, R.y1, 4));
    p.push_back(KernelParam::Ints("carry_bounds", 4 * Wc, ws * (Gy + 1), 0, 0, 2));
    p.push_back(KernelParam::Ints("r", K));
    p.push_back(KernelParam::Floats("omega", w));
    // The harmonics' amplitudes: 2 e^(-(n w s)^2 / 2) for the Gaussian, the
    // derivative's factors of n w on top for the derivatives.
    p.push_back(KernelParam::Floats("ak", k.amplitude[0], k.amplitude[1], 0, 0, 2));
    p.push_back(KernelParam::Floats("cf", k.rotation[0], k.tail[0], k.rotation[1], k.tail[1], 4));
    p.push_back(KernelParam::Ints("size", Gx, Gy, 0, 0, 2));
    p.push_back(KernelParam::Ints("sum_size", Gx, D, 0, 0, 2));
    p.push_back(KernelParam::Ints("sum_bounds", 4 * Wc, ws * D, 0, 0, 2));
    // The recursion advanced over half a block: its transfer coefficients.
    for (int n = 0; n < 2; ++n) {
        const float c = k.rotation[static_cast<size_t>(n)];
        // Starts from the unit vectors (1, 0) and (0, 1), so the loop leaves the two columns of a
        // 2 by 2 matrix that carries a state across the block.
        float P = 1, Q = 0, S = 0, T = 1;
        for (int i = 0; i < (ws - 1) / 2 + 1; ++i) {
            // Each turn makes two linked steps: q2 from the old P and Q, then P from q2, so P may
            // not be overwritten earlier. With ws = 32 there are 31 / 2 + 1 = 16 turns.
            const float q2 = c * P + Q, t2 = c * S + T;
            P = P - c * q2;
            S = S - c * t2;
            Q = q2;
            T = t2;
        }
        // The matrix is sent by rows: P and S yield the first state value, Q and T the second.
        p.push_back(KernelParam::Floats(n == 0 ? "cfA0" : "cfA1", P, S, 0, 0, 2));
        p.push_back(KernelParam::Floats(n == 0 ? "cfB0" : "cfB1", Q, T, 0, 0, 2));
    }
    // Brings the weights back to their true size, for K = 5 a factor of 1/11.
    p.push_back(KernelParam::Floats("scale", 1.0f / static_cast<float>(2 * K + 1)));
    p.push_back(KernelParam{});
    return p;
}

// --- GaussianBlurWorker -----------------------------------------------------

GaussianBlurWorker::GaussianBlurWorker(Host& h, Layer& in, Layer& out, float sx, float sy, int dx, int dy)
    : host(&h), input(&in), output(&out)
{
    intermediate = h.NewLayer();
    sx = ClampBlurSigma(sx);
    sy = ClampBlurSigma(sy);
    dx = ClampDerivativeOrder(dx);
    dy = ClampDerivativeOrder(dy);
    ComputeGaussianSeries(seriesX, sx, dx, 1);
    ComputeGaussianSeries(seriesY, sy, dy, 1);

    const int bits = out.BitsPerChannel();
    // The passes use bits / 8 as the sample size and the same depth for source and target, hence
    // both tests.
    if (bits != 8 && bits != 16 && bits != 32)
        throw Exception("gaussianBlur: unsupported pixel depth.");
    if (in.BitsPerChannel() != bits)
        throw Exception("gaussianBlur: input and output formats differ.");

    // An axis is blurred only by a window without negative weights (at small
    // sigmas the window of K = 1 would sharpen instead); a zero sigma never
    // filters; a derivative is always taken.
    runRows_ = GaussianSeriesFilters(seriesX, sx, dx);
    runColumns_ = GaussianSeriesFilters(seriesY, sy, dy);

    const Rect R = *out.Rect();
    window = MakeLayerView(in, GaussianBlurWindow(R, sx, sy, dx, dy));
    const Rect W = *window->Rect();
    // An empty output is accepted without an input; Run returns early for it as well.
    if (IsEmpty(R))
        return;
    // The input must cover the whole output rect. Only the margins around it may be missing.
    if (!Contains(W, R) || !window->Data())
        throw Exception("Input region mismatch.");
    // A pass would otherwise read samples that it or another band has already overwritten. Without
    // a filtered axis no copy is needed.
    if ((runRows_ || runColumns_) && Overlaps(in, out)) {
        // Rendering into the input's own pixels: read a copy instead.
        LayerPtr copy = h.NewLayer();
        copy->Allocate(W, bits, in.ChannelCount());
        copy->CopyOverlap(*window);
        window = copy;
    }
    // As narrow as the output but as high as the window: the column pass still needs the rows
    // above and below the output.
    if (runRows_ && runColumns_)
        intermediate->Allocate({R.x0, W.y0, R.x1, W.y1}, bits, in.ChannelCount());
}

GaussianBlurWorker::~GaussianBlurWorker()
{
    if (intermediate)
        intermediate->Release();
    if (window)
        window->Release();
}

// The smaller count, so neither layer is addressed beyond its last channel.
int GaussianBlurWorker::Channels() const { return std::min(output->ChannelCount(), input->ChannelCount()); }

void GaussianBlurWorker::Run()
{
    if (IsEmpty(*output->Rect()))
        return;
    if (!runRows_ && !runColumns_) {
        // Equal data pointers mean the pixels are already in place.
        if (window->Data() != output->Data())
            host->ParallelFor(&MemberBand<GaussianBlurWorker, &GaussianBlurWorker::Copy>, this, 0);
        return;
    }
    // The vector filters take four channels at once, so every layer the passes touch must be
    // packed that way; the intermediate counts only when both passes run.
    vector_ = (GetCpuFeatures() & kCpuSSE2) && Interleaved4(*output) && Interleaved4(*window) &&
              (!(runRows_ && runColumns_) || Interleaved4(*intermediate));
    line_ = vector_ ? GaussianLineFilterSse2 : GaussianLineFilter;
    pair_ = vector_ ? GaussBlurPairSse2 : GaussBlurPairGeneric;
    if (runRows_)
        host->ParallelFor(&MemberBand<GaussianBlurWorker, &GaussianBlurWorker::Rows>, this, 0);
    // Columns read rows written by other bands, so the row pass has to be complete before this
    // starts.
    if (runColumns_)
        host->ParallelFor(&MemberBand<GaussianBlurWorker, &GaussianBlurWorker::Columns>, this, 0);
}

void GaussianBlurWorker::Rows(uint64_t i, uint64_t n)
{
    Layer& T = (runRows_ && runColumns_) ? *intermediate : *output;
    const Layer& S = *window;
    const Rect tr = *T.Rect(), sr = *S.Rect();
    const uint64_t h = static_cast<uint64_t>(tr.y1 - tr.y0);
    const Rect band = BandOfRows(tr, i, n);
    const int32_t y0 = band.y0, y1 = band.y1;
    const int bits = output->BitsPerChannel(), white = output->WhiteValue(), b = bits / 8;
    const int32_t ss = SampleStep(S.PixelStride(), b), ts = SampleStep(T.PixelStride(), b);
    // One turn in vector mode, as the filter then handles the four channels itself.
    const int channels = vector_ ? 1 : Channels();
    // Both passes share one progress scale. With 70 rows and 100 columns the total is 170: rows
    // report from 0, columns from 70.
    const uint64_t total = h + static_cast<uint64_t>(output->Width());
    const int32_t sPitch = SampleStep(S.RowStride(), b), tPitch = SampleStep(T.RowStride(), b);
    // Five rows go as 2, 2 and 1; the last one takes the single-line filter.
    for (int32_t y = y0; y < y1;) {
        // Rows in pairs: two independent recursions side by side.
        const int32_t count = (y1 - y) >= 2 ? 2 : 1;
        const uint8_t* s = S.PixelAddress(sr.x0, y);
        uint8_t* t = T.PixelAddress(tr.x0, y);
        for (int c = 0; c < channels; ++c) {
            const uint8_t* sc = s + static_cast<int64_t>(c) * S.ChannelStride();
            uint8_t* tc = t + static_cast<int64_t>(c) * T.ChannelStride();
            // Runs are cut by image coordinates, not by band or tile, and s0 and t0 count from the
            // left edges of source and target.
            ForEachRun(sr.x0, sr.x1, tr.x0, tr.x1, seriesX.terms, [&](int32_t s0, int32_t sn, int32_t t0, int32_t tn, int32_t offset) {
                const uint8_t* src = sc + static_cast<int64_t>(s0) * ss * b;
                uint8_t* dst = tc + static_cast<int64_t>(t0) * ts * b;
                if (count == 2)
                    pair_(src, sPitch, dst, tPitch, bits, white, sn, tn, ss, ts, offset, seriesX);
                else
                    line_(src, dst, bits, white, sn, tn, ss, ts, offset, seriesX);
            });
        }
        // Steps through the rows one by one, so that a pair such as 31 and 32 does not skip the
        // report at 32.
        for (int32_t k = 0; k < count; ++k, ++y)
            if (progress && y % 32 == 0)
                host->Progress(i, static_cast<uint64_t>(static_cast<int64_t>(y) - tr.y0), total);
    }
}

void GaussianBlurWorker::Columns(uint64_t i, uint64_t n)
{
    // Reads the row pass's result if there is one, else the input window itself.
    const Layer& V = (runRows_ && runColumns_) ? *intermediate : *window;
    Layer& O = *output;
    const Rect orc = *O.Rect();
    const Rect band = BandOfColumns(orc, i, n);
    const int32_t x0 = band.x0, x1 = band.x1;
    if (x0 >= x1)
        return;
    const int bits = O.BitsPerChannel(), white = O.WhiteValue(), b = bits / 8;
    const int channels = vector_ ? 1 : Channels();
    const int vh = V.Height();
    const Rect vr = *V.Rect();
    const uint64_t total = static_cast<uint64_t>(vh) + static_cast<uint64_t>(orc.x1 - orc.x0);
    ColumnStrips strips(*host, V, O);
    strips.Run(
        x0, x1, 2,
        [&](int32_t, int32_t count, const uint8_t* s, int64_t sp, int64_t sn, uint8_t* t, int64_t tp, int64_t tn) {
            // Here a line runs down a column: sp and tp step from row to row, while sn and tn lead
            // to the neighbouring column of a pair.
            const int32_t vs = SampleStep(sp, b), os = SampleStep(tp, b);
            for (int c = 0; c < channels; ++c) {
                const uint8_t* sc = s + static_cast<int64_t>(c) * V.ChannelStride();
                uint8_t* tc = t + static_cast<int64_t>(c) * O.ChannelStride();
                ForEachRun(vr.y0, vr.y1, orc.y0, orc.y1, seriesY.terms,
                           [&](int32_t s0, int32_t n, int32_t t0, int32_t m, int32_t offset) {
                               const uint8_t* src = sc + static_cast<int64_t>(s0) * sp;
                               uint8_t* dst = tc + static_cast<int64_t>(t0) * tp;
                               if (count == 2)
                                   pair_(src, SampleStep(sn, b), dst, SampleStep(tn, b), bits, white, n, m, vs, os,
                                         offset, seriesY);
                               else
                                   line_(src, dst, bits, white, n, m, vs, os, offset, seriesY);
                           });
            }
        },
        [&](int32_t x) {
            // Starts at vh, the share of the progress scale that belongs to the rows.
            if (progress && x % 32 == 0)
                host->Progress(i, static_cast<uint64_t>(vh) + static_cast<uint64_t>(static_cast<int64_t>(x) - orc.x0),
                               total);
        });
}

void GaussianBlurWorker::Copy(uint64_t i, uint64_t n)
{
    Layer& O = *output;
    const Layer& S = *window;
    const Rect orc = *O.Rect();
    const Rect band = BandOfRows(orc, i, n);
    const int32_t y0 = band.y0, y1 = band.y1;
    const int b = O.BitsPerChannel() / 8, channels = Channels();
    // Copies sample by sample through both layers' own strides, so their layouts may differ. Both
    // are addressed in image coordinates, so the window may start elsewhere than the output.
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = orc.x0; x < orc.x1; ++x)
            for (int c = 0; c < channels; ++c)
                std::memcpy(O.PixelAddress(x, y) + static_cast<int64_t>(c) * O.ChannelStride(),
                            S.PixelAddress(x, y) + static_cast<int64_t>(c) * S.ChannelStride(), static_cast<size_t>(b));
}

} // namespace VQ::IP
