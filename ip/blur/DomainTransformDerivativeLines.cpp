/*
 * Filters each line of the guide along one axis into a float derivative line and turns it into
 * distances at once. DTDerivativeDistances checks its layers, fills one Lines job on its stack and
 * starts LinesBand on the host's threads. Each band allocates its own buffers, then takes parts
 * from the shared PassParts until they run out, and hands each part to RowPart or ColumnPart. Both
 * go through Filter and then Distances, which writes one or two output images. Apart from the
 * handing out of parts and the process-wide line counter, bands share the job for reading only.
 */
#include "ip/blur/DomainTransformDerivativeLines.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "ip/blur/DericheLine.h"
#include "ip/blur/DomainTransformKernels.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

// Relaxed order is enough here: the bands only add to the count, and no other data is published
// through it.
std::atomic<uint64_t> linesFiltered{0};

// Columns filtered together in the column pass: copied from the guide as a
// compact strip, filtered one by one into a strip of float derivatives, whose
// distances are then taken in one call (a distance call costs per row, and
// four runs of the widest distance kernel a row keep that small).
constexpr int32_t kColumnGroup = 32;
// A float derivative pixel.
constexpr int64_t kFloatPixel = 16;

// One pass, shared by all its bands. Every field is set before ParallelFor starts, and afterwards
// only parts changes. Buffers that are written per line belong to Band, not here, because several
// bands use the same object at once.
struct Lines {
    Host* host = nullptr;
    const Layer* guide = nullptr;
    ImageView output, second;
    Rect out = kEmptyRect;  // the distances to make
    Rect src = kEmptyRect;  // the guide the lines read
    DericheCoefficients k;
    GaussConvolveDispatchFn line = nullptr;
    // True when one call of line filters all four channels together; false when it filters a
    // single channel. Filter and the scratch size in Band both depend on it.
    bool vector = false;
    int bits = 8, white = 0;
    int32_t sampleBytes = 1;
    int64_t pixelBytes = 4;
    float scale = 0.0f, secondScale = 0.0f;
    bool hasSecond = false;
    bool rows = true;
    PassParts parts;

    // One line from source (a pixel step of `step` samples) into the float
    // pixels at target (a step of `targetStep` floats); the generic build
    // filters channel by channel.
    void Filter(const uint8_t* source, int32_t step, int n, uint8_t* target, int32_t targetStep, int m, int offset,
                double* scratch) const
    {
        if (vector) {
            line(source, target, scratch, bits, white, n, m, step, targetStep, offset, k);
            return;
        }
        // The four calls reuse the same scratch, one after the other. Only the starting points
        // move, by one sample in the source and one float in the target; the steps stay a whole
        // pixel, so each call skips over the other three channels.
        for (int c = 0; c < 4; ++c)
            line(source + int64_t(c) * sampleBytes, target + int64_t(c) * 4, scratch, bits, white, n, m, step,
                 targetStep, offset, k);
    }

    void Distances(const uint8_t* derivative, int64_t stride, const Rect& r) const
    {
        // The derivative buffer must begin at the pixel (r.x0, r.y0), since the view gives it r as
        // its rectangle. The depth is F whatever the guide's depth, because the lines are already
        // float. The cast only satisfies ImageView; the buffer serves as input.
        const ImageView lines{r, const_cast<uint8_t*>(derivative), stride};
        DTDerivImageRender(Depth::F, DTImageKernel::Magnitude, output, lines, r, scale);
        if (hasSecond)
            DTDerivImageRender(Depth::F, DTImageKernel::Magnitude, second, lines, r, secondScale);
    }

    // A line's place in its part, told as the band's count over the pass.
    void Report(uint64_t band, uint64_t done, uint64_t total) const
    {
        BandLineCount::Map(done, total);
        host->Progress(band, done, total);
    }

    // Rows [r.y0, r.y1) of the output.
    void RowPart(uint64_t band, const Rect& r, double* scratch, uint8_t* derivative) const
    {
        const int n = src.x1 - src.x0, m = out.x1 - out.x0;
        const int32_t step = static_cast<int32_t>(pixelBytes / sampleBytes);
        // The position of the first output pixel within the source line. With output columns 100
        // to 200, a margin of 12 and a guide from 0 to 300, src is 88 to 212, so n is 124, m is
        // 100 and offset is 12. Near the guide's start it shrinks: output from 5 gives src from 0
        // and offset 5.
        const int offset = out.x0 - src.x0;
        for (int32_t y = r.y0; y < r.y1; ++y) {
            Filter(guide->PixelAddress(src.x0, y), step, n, derivative, 4, m, offset, scratch);
            // The next row overwrites the same float line, so its distances have to be taken
            // before the loop goes on.
            Distances(derivative, int64_t(m) * kFloatPixel, Rect{out.x0, y, out.x1, y + 1});
            if ((y - r.y0) % 32 == 0)
                Report(band, static_cast<uint64_t>(y - r.y0), static_cast<uint64_t>(r.y1 - r.y0));
        }
    }

    // Columns [r.x0, r.x1) of the output, a strip at a time.
    void ColumnPart(uint64_t band, const Rect& r, double* scratch, uint8_t* strip, uint8_t* derivative) const
    {
        const int n = src.y1 - src.y0, m = out.y1 - out.y0;
        const int offset = out.y0 - src.y0;
        // The strip's row length stays that of 32 columns even when fewer are left, so one step
        // fits each strip. For an 8-bit guide it is 128 bytes and 128 samples; for a 16-bit guide
        // 256 bytes and again 128 samples.
        const int64_t stripRow = int64_t(kColumnGroup) * pixelBytes;
        const int32_t step = static_cast<int32_t>(stripRow / sampleBytes);
        const int64_t stride = guide->RowStride();
        for (int32_t xs = r.x0; xs < r.x1; xs += kColumnGroup) {
            // The last strip may be narrower: 70 columns are done as 32, 32 and 6.
            const int32_t g = std::min(kColumnGroup, r.x1 - xs);
            const size_t bytes = static_cast<size_t>(g) * static_cast<size_t>(pixelBytes);
            const uint8_t* p = guide->PixelAddress(xs, src.y0);
            uint8_t* b = strip;
            // Takes either a plain size or an integral_constant, which turns the memcpy length
            // into a compile-time constant. It moves p and b along, so it can run only once per
            // strip.
            auto copy = [&](auto size) {
                for (int32_t y = 0; y < n; ++y, p += stride, b += stripRow)
                    std::memcpy(b, p, size);
            };
            // A whole strip row of an 8-bit guide is two cache lines, copied
            // with a size the compiler knows.
            if (bytes == size_t(kColumnGroup) * 4)
                copy(std::integral_constant<size_t, size_t(kColumnGroup) * 4>{});
            else
                copy(bytes);
            // Columns are filtered one at a time but land side by side: the target step of 128
            // floats is one row of 32 float pixels. The strip therefore becomes a small row-major
            // image that Distances can read in one call.
            for (int32_t q = 0; q < g; ++q)
                Filter(strip + int64_t(q) * pixelBytes, step, n, derivative + int64_t(q) * kFloatPixel,
                       kColumnGroup * 4, m, offset, scratch);
            // Only g columns are converted, while the stride stays that of a full strip. Columns
            // left over from the previous strip lie outside the rectangle.
            Distances(derivative, kColumnGroup * kFloatPixel, Rect{xs, out.y0, xs + g, out.y1});
            Report(band, static_cast<uint64_t>(xs + g - r.x0), static_cast<uint64_t>(r.x1 - r.x0));
        }
    }

    void Band(uint64_t i, uint64_t bands)
    {
        const int64_t length = rows ? int64_t(src.x1) - src.x0 : int64_t(src.y1) - src.y0;
        const int64_t outLength = rows ? int64_t(out.x1) - out.x0 : int64_t(out.y1) - out.y0;
        // One double per source sample for the single-channel kernel, four for the vector one: a
        // line of 1000 samples takes 8000 or 32000 bytes. The buffers are allocated once per band
        // and reused by each part it takes.
        Memory scratch = host->NewMemoryOfSize(static_cast<uint64_t>(length) * (vector ? 32 : 8));
        Memory derivative = host->NewMemoryOfSize(static_cast<uint64_t>(outLength) * kFloatPixel *
                                                  (rows ? 1 : kColumnGroup));
        Memory strip;
        if (!rows)
            strip = host->NewMemoryOfSize(static_cast<uint64_t>(length) * static_cast<uint64_t>(kColumnGroup) *
                                          static_cast<uint64_t>(pixelBytes));
        auto* buf = reinterpret_cast<double*>(scratch->Data());
        // Column parts are cut at whole strips, so only the last strip of the pass can be narrower
        // than 32 columns.
        const int64_t unit = rows ? 1 : kColumnGroup;
        const int64_t units = ((rows ? int64_t(out.y1) - out.y0 : int64_t(out.x1) - out.x0) + unit - 1) / unit;
        // One count over the pass for the band, whichever parts it takes.
        BandLineCount lines(static_cast<uint64_t>(rows ? int64_t(out.y1) - out.y0 : int64_t(out.x1) - out.x0));
        parts.Run(i, bands, [&](uint64_t part, uint64_t count) {
            // Neighbouring parts use the same formula for their common edge, so they neither
            // overlap nor leave a gap. With 100 columns there are 4 units; cut in two parts they
            // give 0 to 64 and 64 to 128, and the clamp to the output's end makes the second 64 to
            // 100.
            const int64_t a = static_cast<int64_t>(part * static_cast<uint64_t>(units) / count) * unit;
            const int64_t b = static_cast<int64_t>((part + 1) * static_cast<uint64_t>(units) / count) * unit;
            const int64_t end = rows ? out.y1 : out.x1, start = rows ? out.y0 : out.x0;
            BandLineCount::Part counted(lines, static_cast<uint64_t>(std::min<int64_t>(start + b, end) -
                                                                     std::min<int64_t>(start + a, end)));
            if (rows) {
                const int32_t y0 = static_cast<int32_t>(std::min<int64_t>(out.y0 + a, out.y1));
                const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(out.y0 + b, out.y1));
                RowPart(i, Rect{out.x0, y0, out.x1, y1}, buf, derivative->Data());
                linesFiltered.fetch_add(uint64_t(y1 - y0), std::memory_order_relaxed);
            } else {
                const int32_t x0 = static_cast<int32_t>(std::min<int64_t>(out.x0 + a, out.x1));
                const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(out.x0 + b, out.x1));
                ColumnPart(i, Rect{x0, out.y0, x1, out.y1}, buf, strip->Data(), derivative->Data());
                linesFiltered.fetch_add(uint64_t(x1 - x0), std::memory_order_relaxed);
            }
        });
    }
};

int LinesBand(uint64_t i, uint64_t n, uint64_t, void* self)
{
    // The job lives on the stack of DTDerivativeDistances, so it has to outlast the last band.
    static_cast<Lines*>(self)->Band(i, n);
    return 0;
}

} // namespace

uint64_t DTDerivativeLinesFiltered() { return linesFiltered.load(std::memory_order_relaxed); }

bool DTDerivativeLinesTake(const Layer& guide)
{
    const int bits = guide.BitsPerChannel();
    return (bits == 8 || bits == 16 || bits == 32) && InterleavedFour(guide);
}

void DTDerivativeDistances(Host& host, const Layer& guide, Layer& output, float sigma, int order, bool alongX,
                           float scale, Layer* second, float secondScale)
{
    if (!DTDerivativeLinesTake(guide))
        throw Exception("Channel mismatch");
    if (output.PixelStride() != 4 || (second && second->PixelStride() != 4))
        throw Exception("domainTransformBlur: the distance image must be one float channel.");
    // Checked before the empty return, so differing rectangles are refused even when the output is
    // empty.
    if (second && !(*second->Rect() == *output.Rect()))
        throw Exception("Input region mismatch.");
    Lines job;
    job.out = *output.Rect();
    if (IsEmpty(job.out))
        return;
    const float s = ClampBlurSigma(sigma);
    job.k.Setup(s, ClampDerivativeOrder(order), 3);
    const int32_t margin = GaussianMargin(s);
    // Grows only along the filtered axis. Clipping may cut the margin but not the output itself:
    // with a guide of 0 to 100, output 90 to 110 and margin 12, src is 78 to 100, which no longer
    // holds the output, and the next test throws.
    job.src = Intersection(GrowByMargins(job.out, alongX ? margin : 0, alongX ? 0 : margin), *guide.Rect());
    if (!RectContains(job.src, job.out) || !guide.Data())
        throw Exception("Input region mismatch.");
    job.host = &host;
    job.guide = &guide;
    job.output = ImageView::FromLayer(output);
    job.bits = guide.BitsPerChannel();
    job.white = guide.WhiteValue();
    (void)DTDepthOf(guide);  // a depth without distance kernels is refused before any band runs
    job.sampleBytes = job.bits / 8;
    job.pixelBytes = guide.PixelStride();
    job.scale = scale;
    if (second) {
        job.second = ImageView::FromLayer(*second);
        job.secondScale = secondScale;
        job.hasSecond = true;
    }
    job.rows = alongX;
    job.line = ChooseConvolveLine(true, true, job.vector);
    // Counted in the same units as in Band, rows or strips of 32 columns, since the parts are
    // handed out by this number. 100 columns make 4.
    const int64_t extent = alongX ? int64_t(job.out.y1) - job.out.y0
                                  : (int64_t(job.out.x1) - job.out.x0 + kColumnGroup - 1) / kColumnGroup;
    const uint64_t bands = host.BandsFor(extent);
    job.parts.Start(bands, extent);
    host.ParallelFor(&LinesBand, &job, bands);
}

} // namespace VQ::IP
