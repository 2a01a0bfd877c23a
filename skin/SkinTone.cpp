// Skin-tone estimation. Every pixel becomes an LCh sample weighted by where it
// lies (a Gaussian over each face box, or over the image when no face
// passes the skin check) and by how close its colour is to the default skin
// box; weighted quantiles of the samples span the new box.
#include "skin/SkinTone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ip/core/Host.h"

namespace VQ::Skin {

namespace {

// Breaking at 0.04045 keeps zero and negative input on the straight segment, so pow gets a
// positive base. An input of 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
float Linear(float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }
// Inverse of Linear, with no clamp: a channel outside the displayable range comes back below 0 or
// above 1, and negative ones take the straight segment instead of reaching pow.
float Gamma(float c) { return c > 0.0031308f ? 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f : 12.92f * c; }
// The offset 0.13793103 is 16 / 116, so black (t = 0) gives a lightness of 116 x 0.13793103 - 16 =
// 0.
float F(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }
float FInv(float f)
{
    const float f3 = f * f * f;
    // The cube is tested against the same limit F uses for t, so each value goes back through the
    // branch it came from.
    return f3 > 0.008856f ? f3 : (f - 0.13793103f) / 7.787f;
}

float HueOf(float a, float b)
{
    const float angle = std::atan2(b, a);
    // atan2 yields -pi to pi; negative angles are turned into the upper half of the circle, so -90
    // degrees becomes 270 and returns 0.75. An angle of exactly 0, which includes a = b = 0,
    // returns 1.0 and not 0.
    const float deg = angle > 0.0f ? angle * 180.0f / 3.14159265f : 360.0f - std::fabs(angle) * 180.0f / 3.14159265f;
    return deg / 360.0f;
}

} // namespace

namespace {

// XYZ of linear channels already scaled by 100.
void XyzOfLinear(float R, float G, float B, float& X, float& Y, float& Z)
{
    X = 0.4124f * R + 0.3576f * G + 0.1805f * B;
    Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
    Z = 0.0193f * R + 0.1192f * G + 0.9505f * B;
}

void LchOfXyz(float X, float Y, float Z, float& L, float& C, float& h)
{
    // The divisors are the D65 white point on the 0 to 100 scale, which is why the linear channels
    // must arrive multiplied by 100.
    const float fx = F(X / 95.047f), fy = F(Y / 100.0f), fz = F(Z / 108.883f);
    const float A = 500.0f * (fx - fy), Bb = 200.0f * (fy - fz);
    // Lightness is divided by 105, not 100, so white comes out near 0.952. LchNormalisedToRgb
    // multiplies by the same 105; the two must change together.
    L = (116.0f * fy - 16.0f) / 105.0f;
    C = std::sqrt(A * A + Bb * Bb) * 0.0078125f;
    h = HueOf(A, Bb);
}

} // namespace

void RgbToXyz(float r, float g, float b, float& X, float& Y, float& Z)
{
    XyzOfLinear(Linear(r) * 100.0f, Linear(g) * 100.0f, Linear(b) * 100.0f, X, Y, Z);
}

void XyzToRgb(float X, float Y, float Z, float& r, float& g, float& b)
{
    // This matrix works on a scale where white has Y = 1, whereas RgbToXyz delivers Y = 100.
    X /= 100.0f;
    Y /= 100.0f;
    Z /= 100.0f;
    r = Gamma(3.2406f * X - 1.5372f * Y - 0.4986f * Z);
    g = Gamma(-0.9689f * X + 1.8758f * Y + 0.0415f * Z);
    b = Gamma(0.0557f * X - 0.2040f * Y + 1.0570f * Z);
}

void RgbToLchNormalised(float r, float g, float b, float& L, float& C, float& h)
{
    float X, Y, Z;
    RgbToXyz(r, g, b, X, Y, Z);
    LchOfXyz(X, Y, Z, L, C, h);
}

void LchNormalisedToRgb(float L, float C, float h, float& r, float& g, float& b)
{
    // Hue is a fraction of a turn and only passes through cos and sin, so a negative hue such as
    // -0.02 gives the same colour as 0.98.
    const float angle = h * 6.2831855f;
    // Undoes the factor 0.0078125 (1 / 128) applied to chroma in LchOfXyz.
    const float c = 128.0f * C;
    const float fy = (105.0f * L + 16.0f) / 116.0f;
    const float fx = fy + c * std::cos(angle) / 500.0f;
    const float fz = fy - c * std::sin(angle) / 200.0f;
    XyzToRgb(95.047f * FInv(fx), 100.0f * FInv(fy), 108.883f * FInv(fz), r, g, b);
}

float WrapHueNear(float hue, float reference)
{
    // Returns the equivalent hue nearest the reference, which may lie outside 0 to 1: hue 0.95
    // near 0.05 has d = 0.9, shifted to -0.1, and gives -0.05. Only one turn is added or removed,
    // so the inputs must be less than 1.5 turns apart. NaN passes through.
    float d = hue - reference;
    if (d < -0.5f)
        d += 1.0f;
    else if (d > 0.5f)
        d -= 1.0f;
    return reference + d;
}

void ColorKey::PrepareInverse()
{
    // The floor of 0.001 keeps a zero tolerance from dividing by zero. ColorKeyDistance reads only
    // the inverse, so this must run again after a tolerance changes.
    for (int i = 0; i < 3; ++i)
        inverse[i] = 1.0f / std::max(tolerance[i], 0.001f);
}

float ColorKeyDistance(const ColorKey& key, float h, float C, float L)
{
    // Index order is hue, chroma, lightness, the same as in the key's arrays. Hue is moved next to
    // the lower bound first so that the plain comparisons below work across the wrap.
    const float v[3] = {WrapHueNear(h, key.low[0]), C, L};
    float d[3];
    // Inside the box an axis contributes 0; outside, it contributes the distance to the nearer
    // bound, counted in tolerances.
    for (int i = 0; i < 3; ++i)
        d[i] = v[i] < key.low[i] ? (v[i] - key.low[i]) * key.inverse[i]
               : v[i] > key.high[i] ? (v[i] - key.high[i]) * key.inverse[i]
                                    : 0.0f;
    // The result is 1 inside the box and falls off like a Gaussian outside. A lightness 0.2 below
    // the bound with tolerance 0.2 has d = -1 and gives exp(-0.5), about 0.61.
    return std::exp(-d[2] * d[2] / 2.0f - d[1] * d[1] / 2.0f - d[0] * d[0] / 2.0f);
}

ColorKey DefaultSkinKey()
{
    ColorKey k;
    // The conversion writes L, C, h while the key stores h, C, L, hence the reversed indices.
    RgbToLchNormalised(kDefaultDark[0], kDefaultDark[1], kDefaultDark[2], k.low[2], k.low[1], k.low[0]);
    RgbToLchNormalised(kDefaultLight[0], kDefaultLight[1], kDefaultLight[2], k.high[2], k.high[1], k.high[0]);
    for (float& t : k.tolerance)
        t = 0.2f;
    k.PrepareInverse();
    return k;
}

namespace {

// State shared by two passes over the rows. Pass 0 fills the colour planes and the usable flags;
// pass 1 reads them, together with faces and useAlpha, to fill the weights and row sums. The
// pointers are borrowed and must outlive the work.
struct Work {
    const Faces::Image* image;
    const ColorKey* key;
    const std::vector<Faces::Face>* faces;  // checked faces, boxes from the first pixel
    int64_t W, H;
    std::vector<float> hue, chroma, light, weight;
    // Bytes rather than vector<bool>, whose packed bits could not be written by neighbouring bands
    // at the same time.
    std::vector<uint8_t> usable;  // the sample's colour is finite
    // One slot per row lets bands write without a lock, and adding the slots in row order gives a
    // sum that does not depend on how the rows were split.
    std::vector<double> rowSimilarity, rowTotal;
    bool useAlpha = false;
    int pass = 0;
    // 8-bit samples: the linear channel (x 100) of each byte value, the same
    // numbers RgbToXyz computes from the sample.
    std::vector<float> linear8;

    void Samples(int64_t y)
    {
        // A filled table selects the byte path, which replaces the pow calls per pixel with
        // lookups; Raw must then return 0 to 255.
        const bool bytes = !linear8.empty();
        for (int64_t x = 0; x < W; ++x) {
            const size_t i = size_t(y * W + x);
            float L, C, h;
            if (bytes) {
                float X, Y, Z;
                XyzOfLinear(linear8[size_t(image->Raw(int32_t(x), int32_t(y), 0))],
                            linear8[size_t(image->Raw(int32_t(x), int32_t(y), 1))],
                            linear8[size_t(image->Raw(int32_t(x), int32_t(y), 2))], X, Y, Z);
                LchOfXyz(X, Y, Z, L, C, h);
            } else
                RgbToLchNormalised(image->Sample(int32_t(x), int32_t(y), 0), image->Sample(int32_t(x), int32_t(y), 1),
                                   image->Sample(int32_t(x), int32_t(y), 2), L, C, h);
            // Hues are folded to -0.5 to 0.5 so that reds on both sides of the wrap sort next to
            // each other: 0.98 becomes -0.02, close to 0.02. The medians and quantiles rely on
            // this.
            if (h > 0.5f)
                h -= 1.0f;
            hue[i] = h;
            chroma[i] = C;
            light[i] = L;
            // NaN has no place in a sort order, so flagged samples are kept out of the medians,
            // sums and quantiles.
            usable[i] = std::isfinite(h) && std::isfinite(C) && std::isfinite(L);
        }
    }

    void Weights(int64_t y)
    {
        double similarity = 0, total = 0;
        for (int64_t x = 0; x < W; ++x) {
            const size_t i = size_t(y * W + x);
            float w = 0.0f;
            if (faces->empty()) {
                const float dx = float(x) - float(W) / 2.0f, dy = float(y) - float(H) / 2.0f;
                // Sigma is a sixth of the size, which puts the border three sigma out. At width
                // 600, x = 0 gives dx = -300, sigma 100 and a factor of exp(-4.5), about 0.011.
                const float sx = float(W) / 6.0f, sy = float(H) / 6.0f;
                w = std::exp(-dx * dx / (2.0f * sx * sx) - dy * dy / (2.0f * sy * sy));
            } else {
                for (const Faces::Face& f : *faces) {
                    const int64_t u = int64_t(f.x), v = int64_t(f.y), cw = int64_t(f.width), ch = int64_t(f.height);
                    if (x < u || x >= u + cw || y < v || y >= v + ch)
                        continue;
                    // Doubling u before halving keeps the half pixel of an odd width: u = 10 and
                    // cw = 5 give a centre of 12.5.
                    const float dx = float(x) - float(2 * u + cw) / 2.0f, dy = float(y) - float(2 * v + ch) / 2.0f;
                    const float sx = float(cw) / 6.0f, sy = float(ch) / 6.0f;
                    // Overlapping faces take the larger weight, not the sum, so a pixel is not
                    // counted twice. Pixels outside all boxes stay at 0.
                    w = std::max(w, std::exp(-dx * dx / (2.0f * sx * sx) - dy * dy / (2.0f * sy * sy)));
                }
            }
            if (useAlpha)
                w *= image->Sample(int32_t(x), int32_t(y), 3);
            if (!usable[i] || !std::isfinite(w)) {
                weight[i] = 0.0f;
                continue;
            }
            const float s = ColorKeyDistance(*key, hue[i], chroma[i], light[i]);
            // Added before w is multiplied in, so this sum measures colour alone, regardless of
            // position or alpha; the 1 % test depends on that.
            similarity += s;
            w *= s;
            total += w;
            weight[i] = w;
        }
        rowSimilarity[size_t(y)] = similarity;
        rowTotal[size_t(y)] = total;
    }

    void Band(uint64_t i, uint64_t n)
    {
        // Adjacent bands compute their common bound with the same formula, so each row is handled
        // exactly once. Ten rows in three bands split into 0-3, 3-6 and 6-10, upper ends excluded.
        const int64_t y0 = int64_t(i * uint64_t(H) / n), y1 = int64_t((i + 1) * uint64_t(H) / n);
        for (int64_t y = y0; y < y1; ++y)
            pass == 0 ? Samples(y) : Weights(y);
    }
};

int WorkBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    static_cast<Work*>(user)->Band(i, n);
    return 0;
}

void RunRows(Work& work, VQ::IP::Host* host)
{
    // The planes are read as soon as this returns, so ParallelFor has to have finished all bands
    // by then. Without a host one band covers all rows.
    if (host)
        host->ParallelFor(&WorkBand, &work, 0);
    else
        work.Band(0, 1);
}

// The median (element count / 2 of the sorted values) of a box's samples.
float BoxMedian(const std::vector<float>& values, const std::vector<uint8_t>& usable, int64_t W, int64_t c0,
                int64_t c1, int64_t r0, int64_t r1)
{
    std::vector<float> box;
    box.reserve(size_t((c1 - c0) * (r1 - r0)));
    for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = c0; c < c1; ++c)
            if (usable[size_t(r * W + c)])
                box.push_back(values[size_t(r * W + c)]);
    // NaN makes every range comparison in the skin check false, so a box without usable samples is
    // rejected with no special case.
    if (box.empty())
        return std::numeric_limits<float>::quiet_NaN();
    // Partial ordering is enough for one element, and it reorders only the local copy. Four values
    // yield index 2, the third smallest.
    std::nth_element(box.begin(), box.begin() + box.size() / 2, box.end());
    return box[box.size() / 2];
}

// Walking from the largest value down, the value at which the running weight
// first reaches q x total (the smallest value when it never does). Samples of
// weight 0 never move the running sum, so only weighted ones are sorted.
struct Quantiles {
    std::vector<std::pair<float, float>> pairs;  // (value, weight), weight > 0, ascending
    const std::vector<float>* values = nullptr;  // every sample, for the two ends
    const std::vector<uint8_t>* usable = nullptr;
    double total = 0;

    float FromTop(double q) const
    {
        // Written as a negation so that a NaN total also ends here; every quantile then equals the
        // largest sample.
        if (!(total > 0))
            return End(true);
        double sum = 0;
        // With values 1, 2, 3 weighing 1, 1, 2 the total is 4. A q of 0.25 needs 1 and stops at 3;
        // a q of 0.75 needs 3 and stops at 2.
        for (size_t i = pairs.size(); i-- > 0;) {
            sum += pairs[i].second;
            if (sum >= q * total)
                return pairs[i].first;
        }
        return End(false);
    }

    // The largest or smallest of all samples, weighted or not (rarely needed).
    float End(bool largest) const
    {
        // The infinity would survive only if no sample were usable, and EstimateSkinColours
        // returns before the quantiles in that case.
        float v = largest ? -INFINITY : INFINITY;
        for (size_t i = 0; i < values->size(); ++i)
            if ((*usable)[i])
                v = largest ? std::max(v, (*values)[i]) : std::min(v, (*values)[i]);
        return v;
    }
};

// Each quantity has its own Quantiles, so bands write to separate objects and share only the
// weights, which they just read.
struct SortJob {
    Quantiles* q[3];
    const std::vector<float>* weight;
};

// Each band gathers the weighted samples of its quantities in image order
// and sorts them.
int SortBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* job = static_cast<SortJob*>(user);
    const std::vector<float>& weight = *job->weight;
    // Stepping by the band count deals out the three quantities: with two bands, band 0 takes 0
    // and 2 and band 1 takes 1. A band numbered 3 or higher does nothing.
    for (uint64_t k = i; k < 3; k += n) {
        Quantiles& q = *job->q[k];
        const std::vector<float>& values = *q.values;
        for (size_t s = 0; s < weight.size(); ++s)
            if (weight[s] > 0.0f)
                q.pairs.emplace_back(values[s], weight[s]);
        std::sort(q.pairs.begin(), q.pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return 0;
}

} // namespace

SkinColours EstimateSkinColours(const Faces::Image& image, const std::vector<Faces::Face>& facesIn,
                                VQ::IP::Host* host)
{
    SkinColours out;
    // The defaults are filled in first so that each early return below still hands back a complete
    // result.
    std::copy(kDefaultDark, kDefaultDark + 3, out.dark);
    std::copy(kDefaultLight, kDefaultLight + 3, out.light);
    std::fill(out.tolerance, out.tolerance + 3, 0.2f);
    const ColorKey key = DefaultSkinKey();
    const int64_t W = image.width, H = image.height;
    if (W < 1 || H < 1 || !image.pixels)
        return out;
    const size_t N = size_t(W * H);

    Work work;
    work.image = &image;
    work.key = &key;
    work.W = W;
    work.H = H;
    work.hue.resize(N);
    work.chroma.resize(N);
    work.light.resize(N);
    work.weight.resize(N);
    work.usable.resize(N);
    work.rowSimilarity.assign(size_t(H), 0.0);
    work.rowTotal.assign(size_t(H), 0.0);
    // Any depth other than 16 or 32 is read as bytes through the table.
    if (image.bitsPerChannel != 16 && image.bitsPerChannel != 32) {
        work.linear8.resize(256);
        for (int v = 0; v < 256; ++v)
            work.linear8[size_t(v)] = Linear(float(v) / 255.0f) * 100.0f;
    }
    // Pass 0 has to come before the face check, which takes its medians from the hue and chroma
    // planes.
    RunRows(work, host);

    // The faces that are skin: a box wholly inside the image whose median hue
    // lies between those of pink and orange and whose median chroma is not grey.
    float lo, hi, L, C;
    // L and C only catch outputs that are not needed; the hues lo and hi are the limits.
    RgbToLchNormalised(1.0f, 0.0f, 0.5f, L, C, lo);
    RgbToLchNormalised(1.0f, 0.75f, 0.0f, L, C, hi);
    std::vector<Faces::Face> faces;  // boxes counted from the first pixel
    for (Faces::Face f : facesIn) {
        f.x -= float(image.x0);
        f.y -= float(image.y0);
        const double limit = 1e9;
        // The negated test also rejects NaN. It must precede the casts, because converting NaN or
        // an out-of-range float to an integer is undefined.
        if (!(std::fabs(double(f.x)) < limit && std::fabs(double(f.y)) < limit && std::fabs(double(f.width)) < limit &&
              std::fabs(double(f.height)) < limit))
            continue;
        const int64_t c0 = int64_t(f.x), c1 = int64_t(f.x + f.width), r0 = int64_t(f.y), r1 = int64_t(f.y + f.height);
        // BoxMedian indexes without bounds checks and relies on this test.
        if (c1 <= c0 || r1 <= r0 || c0 < 0 || r0 < 0 || c1 > W || r1 > H)
            continue;
        const float mh = WrapHueNear(BoxMedian(work.hue, work.usable, W, c0, c1, r0, r1), key.low[0]);
        const float mc = BoxMedian(work.chroma, work.usable, W, c0, c1, r0, r1);
        if (lo <= mh && mh <= hi && mc >= 0.05f) {
            // Two copies are kept: one counted from the first pixel for Weights, one moved back to
            // the caller's coordinates for the result.
            faces.push_back(f);
            Faces::Face kept = f;
            kept.x += float(image.x0);
            kept.y += float(image.y0);
            out.faces.push_back(kept);
        }
    }

    work.faces = &faces;
    if (image.alpha) {
        // Alpha counts only if some pixel is above 0; a plane of zeros would otherwise wipe out
        // every weight. The break leaves just the inner loop, so the outer condition tests the
        // flag too.
        for (int64_t y = 0; y < H && !work.useAlpha; ++y)
            for (int64_t x = 0; x < W; ++x)
                if (image.Sample(int32_t(x), int32_t(y), 3) > 0.0f) {
                    work.useAlpha = true;
                    break;
                }
    }
    // Pass 1 needs faces and useAlpha settled, since both feed the weights.
    work.pass = 1;
    RunRows(work, host);
    double similarity = 0, total = 0;
    for (int64_t y = 0; y < H; ++y) {
        similarity += work.rowSimilarity[size_t(y)];
        total += work.rowTotal[size_t(y)];
    }
    if (faces.empty()) {
        // The mean similarity must reach 1 %: an image of 100 x 100 pixels needs a sum of at least
        // 100.
        if (!(similarity * 100.0 >= double(N)))
            return out;
        // Without a face the centre of the image stands in for one, and must
        // pass the same skin check: a grey or blue picture is close enough to
        // the default box to reach 1 % but holds no skin to measure.
        const int64_t c0 = W / 3, c1 = std::max(c0 + 1, 2 * W / 3), r0 = H / 3, r1 = std::max(r0 + 1, 2 * H / 3);
        const float mh = WrapHueNear(BoxMedian(work.hue, work.usable, W, c0, c1, r0, r1), key.low[0]);
        const float mc = BoxMedian(work.chroma, work.usable, W, c0, c1, r0, r1);
        if (!(lo <= mh && mh <= hi && mc >= 0.05f))
            return out;
    }

    out.tolerance[0] = 0.08f;
    out.tolerance[1] = 0.15f;
    out.tolerance[2] = 0.15f;
    Quantiles q[3];
    const std::vector<float>* values[3] = {&work.hue, &work.chroma, &work.light};
    // Counted once so that each list reserves its exact size and does not reallocate while being
    // filled.
    const size_t weighted = static_cast<size_t>(
        std::count_if(work.weight.begin(), work.weight.end(), [](float w) { return w > 0.0f; }));
    for (int a = 0; a < 3; ++a) {
        q[a].total = total;
        q[a].values = values[a];
        q[a].usable = &work.usable;
        q[a].pairs.reserve(weighted);
    }
    SortJob sorts{{&q[0], &q[1], &q[2]}, &work.weight};
    if (host)
        host->ParallelFor(&SortBand, &sorts, 3);
    else
        SortBand(0, 1, 0, &sorts);

    // The hue span covers the middle half of the weight. Chroma and lightness reach further up,
    // leaving out the top tenth and the bottom quarter.
    const float hueUpper = q[0].FromTop(0.25), hueLower = q[0].FromTop(0.75);
    const float chromaUpper = q[1].FromTop(0.1), chromaLower = q[1].FromTop(0.75);
    const float lightUpper = q[2].FromTop(0.1), lightLower = q[2].FromTop(0.75);
    // The three lower bounds together form the dark corner and the three upper ones the light
    // corner, so neither has to be a colour that occurs in the image.
    LchNormalisedToRgb(std::min(lightLower, lightUpper), std::min(chromaLower, chromaUpper),
                       std::min(hueLower, hueUpper), out.dark[0], out.dark[1], out.dark[2]);
    LchNormalisedToRgb(std::max(lightLower, lightUpper), std::max(chromaLower, chromaUpper),
                       std::max(hueLower, hueUpper), out.light[0], out.light[1], out.light[2]);
    // Set only once all steps have succeeded, which separates a measured box from the defaults.
    out.estimated = true;
    return out;
}

} // namespace VQ::Skin
