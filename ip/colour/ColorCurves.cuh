// The colour arithmetic of the processor's vector kernels (ColorKeyKernels.inl)
// for the CUDA colour correction and colour keys, written once for the
// kernels and for the host tests: the logarithm, exponential, arctangent and
// sine/cosine are the vector build's polynomials, the cube root its Halley
// steps, every step and every select in the same order, so that a device
// render keeps to the levels every x86-64 processor stores. The device's own
// powf, cbrtf, atan2f, expf, sinf and cosf can part from them in the last
// bits, enough to move a stored level. (The OpenCL programs have the same
// arithmetic in ColorCurves.clh.)
#pragma once

#if defined(__CUDACC__)
#define VQ_CURVE_HD __host__ __device__ inline
#else
#include <cmath>
#include <cstdint>
#include <cstring>
#define VQ_CURVE_HD inline
#endif

namespace VqColorCurves {

VQ_CURVE_HD unsigned BitsOf(float v)
{
#if defined(__CUDA_ARCH__)
    return __float_as_uint(v);
#else
    unsigned u;
    std::memcpy(&u, &v, 4);
    return u;
#endif
}

VQ_CURVE_HD float FloatOf(unsigned u)
{
#if defined(__CUDA_ARCH__)
    return __uint_as_float(u);
#else
    float v;
    std::memcpy(&v, &u, 4);
    return v;
#endif
}

// The vector instructions' minimum and maximum: the second operand when
// either is NaN.
VQ_CURVE_HD float Min(float a, float b) { return a < b ? a : b; }
VQ_CURVE_HD float Max(float a, float b) { return a > b ? a : b; }

// Natural logarithm (Cephes polynomial); x <= 0 gives NaN, NaN the logarithm
// of the smallest normal.
VQ_CURVE_HD float Log(float x)
{
    const bool invalid = x <= 0.0f;
    x = Max(x, FloatOf(0x00800000u));
    const int k = int(BitsOf(x) >> 23) - 127;
    float m = FloatOf((BitsOf(x) & ~0x7F800000u) | BitsOf(0.5f));
    float e = float(k) + 1.0f;
    const bool small = m < 0.707106781186547524f;
    const float extra = small ? m : 0.0f;
    m = m - 1.0f;
    e = e - (small ? 1.0f : 0.0f);
    m = m + extra;
    const float z = m * m;
    float y = 7.0376836292e-2f;
    y = y * m + -1.1514610310e-1f;
    y = y * m + 1.1676998740e-1f;
    y = y * m + -1.2420140846e-1f;
    y = y * m + 1.4249322787e-1f;
    y = y * m + -1.6668057665e-1f;
    y = y * m + 2.0000714765e-1f;
    y = y * m + -2.4999993993e-1f;
    y = y * m + 3.3333331174e-1f;
    y = (y * m) * z;
    y = y + e * -2.12194440e-4f;
    y = y - z * 0.5f;
    y = (y + m) + e * 0.693359375f;
    return invalid ? FloatOf(0xFFFFFFFFu) : y;
}

// e^t with t limited to +-88.3762626647949 first (NaN acts as the upper
// limit).
VQ_CURVE_HD float Exp(float t)
{
    t = Min(t, 88.3762626647949f);
    t = Max(t, -88.3762626647949f);
    const float f = t * 1.44269504088896341f + 0.5f;
    float n = float(int(f));
    n = n - (n > f ? 1.0f : 0.0f);
    float r = t - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float z = r * r;
    float y = 1.9875691500e-4f;
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = (y * z + r) + 1.0f;
    return y * FloatOf(unsigned(int(n) + 127) << 23);
}

// Cube root: a third of the exponent as the seed, then two Halley steps
// y (y^3 + 2u) / (2y^3 + u).
VQ_CURVE_HD float Cbrt(float t)
{
    const float u = FloatOf(BitsOf(t) & 0x7FFFFFFFu);
    float y = FloatOf(unsigned(int(float(int(BitsOf(u))) * (1.0f / 3.0f)) + 0x2A5137A0));
    const float u2 = u + u;
    for (int i = 0; i < 2; ++i) {
        const float y3 = (y * y) * y;
        y = ((y3 + u2) * y) / ((y3 + y3) + u);
    }
    y = u == 0.0f ? 0.0f : y;
    return FloatOf(BitsOf(y) | (BitsOf(t) & 0x80000000u));
}

// The vector instructions' truncation: 0x80000000 for NaN and for values
// outside the 32-bit range.
VQ_CURVE_HD int Truncate(float v)
{
    return v > -2147483648.0f && v < 2147483648.0f ? int(v) : int(0x80000000u);
}

// Sine and cosine (Cephes single precision, one range reduction).
VQ_CURVE_HD void SinCos(float x, float& sine, float& cosine)
{
    const unsigned sign = BitsOf(x) & 0x80000000u;
    x = FloatOf(BitsOf(x) & 0x7FFFFFFFu);
    // Unsigned, so that the steps wrap as the vector lanes do.
    unsigned j = unsigned(Truncate(x * 1.27323954473516f));
    j = (j + 1u) & ~1u;
    const float y = float(int(j));
    x = ((x + y * -0.78515625f) + y * -2.4187564849853515625e-4f) + y * -3.77489497744594108e-8f;
    const float z = x * x;
    float c = 2.443315711809948e-5f * z + -1.388731625493765e-3f;
    c = c * z + 4.166664568298827e-2f;
    c = ((c * z) * z - 0.5f * z) + 1.0f;
    float s = -1.9515295891e-4f * z + 8.3321608736e-3f;
    s = s * z + -1.6666654611e-1f;
    s = (s * z) * x + x;
    const bool swap = (j & 2u) == 2u;
    const float sinPoly = swap ? c : s, cosPoly = swap ? s : c;
    const unsigned sinFlip = sign ^ ((j & 4u) << 29);
    const unsigned cosFlip = (~(j - 2u) & 4u) << 29;
    sine = FloatOf(BitsOf(sinPoly) ^ sinFlip);
    cosine = FloatOf(BitsOf(cosPoly) ^ cosFlip);
}

// atan2(y, x) in [-pi, pi]; atan2(+-0, x < 0) = pi, atan2(+-0, x >= 0) = 0.
VQ_CURVE_HD float Atan2(float y, float x)
{
    const float t = FloatOf(BitsOf(y / x) & 0x7FFFFFFFu);
    const bool below = t < 2.41421366f;
    const bool middle = below && t >= 0.414213568f;
    // One division for the three reductions: t / 1, -1 / t, (t - 1) / (t + 1).
    const float num = middle ? t - 1.0f : below ? t : -1.0f;
    const float den = middle ? t + 1.0f : below ? 1.0f : t;
    const float u = num / den;
    const float base = middle ? 0.785398185f : below ? 0.0f : 1.57079637f;
    const float z = u * u;
    const float hi = 0.0805374458f * z + -0.138776854f;
    const float lo = 0.199777111f * z + -0.333329499f;
    const float p = ((hi * (z * z) + lo) * z) * u;
    const float a = (p + u) + base;
    const float pi = 3.14159274f;
    float r = x > 0.0f ? a : pi - a;
    r = FloatOf((BitsOf(r) & 0x7FFFFFFFu) | (BitsOf(y) & 0x80000000u));
    return y == 0.0f ? (x < 0.0f ? pi : 0.0f) : r;
}

// sRGB-encoded value (white 1.0) to linear light on the 0..100 scale;
// negatives are linear.
VQ_CURVE_HD float SrgbDecode(float c)
{
    const float curve = Exp(Log((c + 0.055f) * FloatOf(0x3F72A76Fu)) * 2.4f);
    return (c > 0.04045f ? curve : c * 0.07739938f) * 100.0f;
}

VQ_CURVE_HD float SrgbEncode(float v)
{
    const float curve = 1.055f * Exp(Log(v) * 0.41666666f) + -0.055f;
    return v > 0.0031308f ? curve : 12.92f * v;
}

// The Lab companding and its inverse.
VQ_CURVE_HD float LabF(float t) { return t > 0.008856f ? Cbrt(t) : 7.787f * t + 0.13793103f; }
VQ_CURVE_HD float LabFInv(float t)
{
    const float t3 = (t * t) * t;
    return t3 > 0.008856f ? t3 : t * 0.128419161f + -0.017712988f;
}

// The correction of one colour (white 1.0) in place: to Lab, the lightness
// scaled by ccL and (a*, b*) turned and scaled by the matrix ab (columns
// (ab[0], ab[1]) and (ab[2], ab[3]): the diagonal is k cos(turn)), and back,
// nothing clamped. An identity correction leaves the colour as it is.
VQ_CURVE_HD void Correct(float rgb[3], float ccL, const float ab[4])
{
    if (ab[0] == 1.0f && ab[1] == 0.0f && ab[2] == 0.0f && ab[3] == 1.0f && ccL == 1.0f)
        return;
    const float r = SrgbDecode(rgb[0]), g = SrgbDecode(rgb[1]), b = SrgbDecode(rgb[2]);
    const float X = (0.3576f * g + 0.4124f * r) + 0.1805f * b;
    const float Y = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
    const float Z = (0.1192f * g + 0.0193f * r) + 0.9505f * b;
    const float fx = LabF(X * FloatOf(0x3C2C60BDu));
    const float fy = LabF(Y * 0.01f);
    const float fz = LabF(Z * FloatOf(0x3C167933u));
    const float Ls = 116.0f * fy + -16.0f;
    const float an = ((fx - fy) * 500.0f) * 0.0078125f;
    const float bn = ((fy - fz) * 200.0f) * 0.0078125f;
    const float fy2 = (((Ls * 0.00952380989f) * ccL) * 105.0f) * 0.00862069f + 0.13793103f;
    const float a2 = ab[0] * an + ab[2] * bn;
    const float b2 = ab[3] * bn + ab[1] * an;
    const float fx2 = fy2 + (a2 * 128.0f) * 0.002f, fz2 = fy2 - (b2 * 128.0f) * 0.005f;
    const float x = 0.01f * (LabFInv(fx2) * 95.047f);
    const float y = 0.01f * (LabFInv(fy2) * 100.0f);
    const float z = 0.01f * (LabFInv(fz2) * 108.883f);
    rgb[0] = SrgbEncode((-1.5372f * y + 3.2406f * x) + -0.4986f * z);
    rgb[1] = SrgbEncode((1.8758f * y + -0.9689f * x) + 0.0415f * z);
    rgb[2] = SrgbEncode((-0.2040f * y + 0.0557f * x) + 1.0570f * z);
}

// Linear light (0..100) to XYZ, and XYZ to Lab.
VQ_CURVE_HD void LinearToXyz(float r, float g, float b, float& X, float& Y, float& Z)
{
    X = (0.3576f * g + 0.4124f * r) + 0.1805f * b;
    Y = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
    Z = (0.1192f * g + 0.0193f * r) + 0.9505f * b;
}

VQ_CURVE_HD void XyzToLab(float X, float Y, float Z, float& L, float& a, float& b)
{
    const float fx = LabF(X * FloatOf(0x3C2C60BDu));
    const float fy = LabF(Y * 0.01f);
    const float fz = LabF(Z * FloatOf(0x3C167933u));
    L = 116.0f * fy + -16.0f;
    a = (fx - fy) * 500.0f;
    b = (fy - fz) * 200.0f;
}

// Lab's f values back to sRGB-encoded values (white 1.0).
VQ_CURVE_HD void LabFToSrgb(float fx, float fy, float fz, float& R, float& G, float& B)
{
    const float x = 0.01f * (LabFInv(fx) * 95.047f);
    const float y = 0.01f * (LabFInv(fy) * 100.0f);
    const float z = 0.01f * (LabFInv(fz) * 108.883f);
    R = SrgbEncode((-1.5372f * y + 3.2406f * x) + -0.4986f * z);
    G = SrgbEncode((1.8758f * y + -0.9689f * x) + 0.0415f * z);
    B = SrgbEncode((-0.2040f * y + 0.0557f * x) + 1.0570f * z);
}

// Normalised LCh of linear (0..100) colours: L and C scaled to about 0..1,
// the hue in turns in (0, 1], an angle of 0 (grey, black) giving 1.
VQ_CURVE_HD void LinearToLch(float r, float g, float bl, float& H, float& C, float& L)
{
    float X, Y, Z, Ls, a, b;
    LinearToXyz(r, g, bl, X, Y, Z);
    XyzToLab(X, Y, Z, Ls, a, b);
    L = Ls * 0.00952380989f;
    C = sqrtf(b * b + a * a) * 0.0078125f;
    const float angle = Atan2(b, a);
    const float turns = 0.159154937f;
    H = angle > 0.0f ? angle * turns : 1.0f - FloatOf(BitsOf(angle) & 0x7FFFFFFFu) * turns;
}

// Normalised LCh to sRGB-encoded values; the hue in turns is not reduced to
// one turn.
VQ_CURVE_HD void LchToSrgb(float Lc, float Cc, float Hc, float& R, float& G, float& B)
{
    const float Ls = 105.0f * Lc, chroma = 128.0f * Cc;
    float s, c;
    SinCos(6.28318548f * Hc, s, c);
    const float a = chroma * c, b = chroma * s;
    const float fy = Ls * 0.00862068962f + 0.137931034f;
    LabFToSrgb(fy + a * 0.002f, fy, fy - b * 0.005f, R, G, B);
}

// The key of a colour's LCh: exp(-(dL^2 + dC^2 + dH^2) / 2) of its distances
// outside [lo, hi] per component, times the inverse sigmas s; the hue is
// taken within half a turn of lo's. Components in the order hue, chroma,
// lightness.
VQ_CURVE_HD float KeyOfLch(const float lo[3], const float hi[3], const float s[3], float H, float C, float L)
{
    float d = H - lo[0];
    d = d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d;
    const float x[3] = {lo[0] + d, C, L};
    float sq[3];
    for (int i = 0; i < 3; ++i) {
        const float m = Max(lo[i] - x[i], x[i] - hi[i]);
        const float dist = Max(m, 0.0f) * s[i];
        sq[i] = (dist * dist) * -0.5f;
    }
    return Exp((sq[2] + sq[1]) + sq[0]);
}

} // namespace VqColorCurves
