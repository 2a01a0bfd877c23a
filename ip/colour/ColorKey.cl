// The colour keys: one program per mode, named after the mode, each built
// from this text and a last line naming its kernel. The key k of the second
// image's colour is exp(-(dL^2 + dC^2 + dH^2) / 2) of its distances outside
// the key box in normalised LCh, in units of sigma (the kernels get the
// inverse sigmas, "sigma"), 1 - k when inverted; then
//   ColorKey:          every channel = first + (second - first) x k
//   ColorKeyMask:      colour channels = k x white, alpha = the first's
//   ColorKeyMaskAlpha: all four channels = k x white
//   ColorKeyCC:        the second's colour corrected in LCh by "cc" (hue
//                      turns, chroma and lightness factors) laid over the
//                      first by k, alpha too.
//
// The arithmetic is that of the processor's vector kernels, which every
// processor with SSE2 runs over the body of each row (ColorKeyKernels.inl):
// samples scaled to white 1.0 by the single-precision reciprocal of white,
// their polynomial logarithm, exponential, arctangent, sine and cosine and
// Halley cube root, each step in the same order, and the results rounded to
// nearest (ties to even) and saturated (a NaN stores the lower bound). With
// the device's own exp, atan2 and cbrt a key could part from the
// processor's by a level, which the skin filter's contrast after its keys
// carried across one more. Float results are not rounded.

// The vector instructions' minimum and maximum: the second operand when
// either is NaN.
inline float key_min(float a, float b) { return a < b ? a : b; }
inline float key_max(float a, float b) { return a > b ? a : b; }
inline float key_or_sign(float v, float s) { return as_float(as_uint(v) | (as_uint(s) & 0x80000000u)); }

// Natural logarithm (Cephes polynomial); x <= 0 gives NaN, NaN the logarithm
// of the smallest normal.
inline float key_log(float x)
{
    const bool invalid = x <= 0.0f;
    x = key_max(x, as_float(0x00800000u));
    const int k = (int)(as_uint(x) >> 23) - 127;
    float m = as_float((as_uint(x) & ~0x7F800000u) | as_uint(0.5f));
    float e = (float)k + 1.0f;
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
    return invalid ? as_float(0xFFFFFFFFu) : y;
}

// e^t with t limited to +-88.3762626647949 first (NaN acts as the upper
// limit).
inline float key_exp(float t)
{
    t = key_min(t, 88.3762626647949f);
    t = key_max(t, -88.3762626647949f);
    const float f = t * 1.44269504088896341f + 0.5f;
    float n = (float)convert_int_rtz(f);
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
    return y * as_float((convert_int_rtz(n) + 127) << 23);
}

// Cube root: a third of the exponent as the seed, then two Halley steps
// y (y^3 + 2u) / (2y^3 + u).
inline float key_cbrt(float t)
{
    const float u = fabs(t);
    float y = as_float(convert_int_rtz((float)as_int(u) * (1.0f / 3.0f)) + 0x2A5137A0);
    const float u2 = u + u;
    for (int i = 0; i < 2; ++i) {
        const float y3 = (y * y) * y;
        y = ((y3 + u2) * y) / ((y3 + y3) + u);
    }
    y = u == 0.0f ? 0.0f : y;
    return key_or_sign(y, t);
}

// Sine and cosine (Cephes single precision, one range reduction).
inline void key_sincos(float x, float* sine, float* cosine)
{
    const uint sign = as_uint(x) & 0x80000000u;
    x = fabs(x);
    int j = convert_int_rtz(x * 1.27323954473516f);
    j = (j + 1) & ~1;
    const float y = (float)j;
    x = ((x + y * -0.78515625f) + y * -2.4187564849853515625e-4f) + y * -3.77489497744594108e-8f;
    const float z = x * x;
    float c = 2.443315711809948e-5f * z + -1.388731625493765e-3f;
    c = c * z + 4.166664568298827e-2f;
    c = ((c * z) * z - 0.5f * z) + 1.0f;
    float s = -1.9515295891e-4f * z + 8.3321608736e-3f;
    s = s * z + -1.6666654611e-1f;
    s = (s * z) * x + x;
    const bool swap = (j & 2) == 2;
    const float sinPoly = swap ? c : s, cosPoly = swap ? s : c;
    *sine = as_float(as_uint(sinPoly) ^ (sign ^ ((uint)(j & 4) << 29)));
    *cosine = as_float(as_uint(cosPoly) ^ ((uint)(~(j - 2) & 4) << 29));
}

// atan2(y, x) in [-pi, pi]; atan2(+-0, x < 0) = pi, atan2(+-0, x >= 0) = 0.
inline float key_atan2(float y, float x)
{
    const float t = fabs(y / x);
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
    r = key_or_sign(fabs(r), y);
    return y == 0.0f ? (x < 0.0f ? pi : 0.0f) : r;
}

// sRGB-encoded value (white 1.0) to linear light on the 0..100 scale;
// negatives are linear.
inline float key_srgb_decode(float c)
{
    const float curve = key_exp(key_log((c + 0.055f) * as_float(0x3F72A76Fu)) * 2.4f);
    return (c > 0.04045f ? curve : c * 0.07739938f) * 100.0f;
}

inline float key_srgb_encode(float v)
{
    const float curve = 1.055f * key_exp(key_log(v) * 0.41666666f) + -0.055f;
    return v > 0.0031308f ? curve : 12.92f * v;
}

// The Lab companding and its inverse.
inline float key_lab_f(float t) { return t > 0.008856f ? key_cbrt(t) : 7.787f * t + 0.13793103f; }
inline float key_lab_f_inv(float t)
{
    const float t3 = (t * t) * t;
    return t3 > 0.008856f ? t3 : t * 0.128419161f + -0.017712988f;
}

// Normalised (L, C, H) of an sRGB colour (white 1.0): L* / 105, chroma / 128,
// the hue in turns in (0, 1], an angle of 0 (grey, black) giving 1.
inline float3 key_lch_of(float3 c)
{
    const float r = key_srgb_decode(c.x), g = key_srgb_decode(c.y), b = key_srgb_decode(c.z);
    const float X = (0.3576f * g + 0.4124f * r) + 0.1805f * b;
    const float Y = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
    const float Z = (0.1192f * g + 0.0193f * r) + 0.9505f * b;
    const float fx = key_lab_f(X * as_float(0x3C2C60BDu));
    const float fy = key_lab_f(Y * 0.01f);
    const float fz = key_lab_f(Z * as_float(0x3C167933u));
    const float Ls = 116.0f * fy + -16.0f;
    const float as = (fx - fy) * 500.0f;
    const float bs = (fy - fz) * 200.0f;
    const float angle = key_atan2(bs, as);
    const float turns = 0.159154937f;
    const float H = angle > 0.0f ? angle * turns : 1.0f - fabs(angle) * turns;
    return (float3)(Ls * 0.00952380989f, sqrt(bs * bs + as * as) * 0.0078125f, H);
}

// Normalised LCh to sRGB (white 1.0); the hue in turns is not reduced.
inline float3 key_rgb_of(float Ln, float Cn, float Hn)
{
    const float Ls = 105.0f * Ln, chroma = 128.0f * Cn;
    float s, c;
    key_sincos(6.28318548f * Hn, &s, &c);
    const float as = chroma * c, bs = chroma * s;
    const float fy = Ls * 0.00862068962f + 0.137931034f;
    const float X = key_lab_f_inv(fy + as * 0.002f) * 95.047f;
    const float Y = key_lab_f_inv(fy) * 100.0f;
    const float Z = key_lab_f_inv(fy - bs * 0.005f) * 108.883f;
    const float x = 0.01f * X, y = 0.01f * Y, z = 0.01f * Z;
    return (float3)(key_srgb_encode((-1.5372f * y + 3.2406f * x) + -0.4986f * z),
                    key_srgb_encode((1.8758f * y + -0.9689f * x) + 0.0415f * z),
                    key_srgb_encode((-0.2040f * y + 0.0557f * x) + 1.0570f * z));
}

// The key of an (L, C, H) colour; the bounds and inverse sigmas come in
// (hue, chroma, lightness) order. The hue is wrapped to within half a turn
// of the lower hue bound first.
inline float key_of(float3 lch, float4 fgmin, float4 fgmax, float4 inv)
{
    float d = lch.z - fgmin.x;
    d = d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d;
    const float x[3] = {fgmin.x + d, lch.y, lch.x};
    const float lo[3] = {fgmin.x, fgmin.y, fgmin.z}, hi[3] = {fgmax.x, fgmax.y, fgmax.z}, s[3] = {inv.x, inv.y, inv.z};
    float sq[3];
    for (int i = 0; i < 3; ++i) {
        const float dist = key_max(key_max(lo[i] - x[i], x[i] - hi[i]), 0.0f) * s[i];
        sq[i] = (dist * dist) * -0.5f;
    }
    return key_exp((sq[2] + sq[1]) + sq[0]);
}

// The single-precision reciprocal of a stored white, as the processor scales
// a sample to white 1.0 (0 for float samples, which are taken as they are).
inline float key_scale_of(float W)
{
    return W == 255.0f ? as_float(0x3B808081u) : W == 65535.0f ? as_float(0x37800080u) : W > 0.0f ? 1.0f / W : 0.0f;
}
inline float4 key_unit(float4 v, float W) { return W > 0.0f ? v * key_scale_of(W) : v; }

// A value of white 1.0 stored in units of white W: scaled, saturated (NaN to
// the lower bound; 0x8000 white is also the largest value) and rounded to
// nearest, ties to even.
inline float key_store(float v, float W)
{
    if (!(W > 0.0f))
        return v;
    const float lo = W == 16384.0f ? -32768.0f : 0.0f;
    const float hi = W == 16384.0f ? 32767.0f : W;
    return rint(key_max(key_min(hi, v * W), lo));
}
inline float4 key_store4(float4 v, float W)
{
    return (float4)(key_store(v.x, W), key_store(v.y, W), key_store(v.z, W), key_store(v.w, W));
}

// p0, p1 in stored units (white W; float: W 0); the result too.
// mode: 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
inline float4 key_pixel(int mode, bool inv, float4 p0, float4 p1, float4 fgmin, float4 fgmax, float4 sigma, float4 cc,
                        float W)
{
    const float4 a = key_unit(p0, W);
    float4 b = key_unit(p1, W);
    const float3 lch = key_lch_of(b.xyz);
    float k = key_of(lch, fgmin, fgmax, sigma);
    if (inv)
        k = 1.0f - k;
    if (mode == 1 || mode == 2) {
        const float g = key_store(k, W);
        return (float4)(g, g, g, mode == 1 ? p0.w : g);
    }
    if (mode == 3 && !(cc.x == 0.0f && cc.y == 1.0f && cc.z == 1.0f))
        b.xyz = key_rgb_of(lch.x * cc.z, lch.y * cc.y, lch.z + cc.x);
    return key_store4((b - a) * k + a, W);
}

#define COLOR_KEY_BODY(mode, inv, cc)                                                                               \
    GLOBAL_POS_DECL;                                                                                                \
    GLOBAL_POS_CHECK(dst);                                                                                          \
    READ_IMAGE_SAMPLER_CLAMP;                                                                                       \
    READ_IMAGE_DECL(first, dst);                                                                                    \
    READ_IMAGE_POS_DECL(first, p0);                                                                                 \
    READ_IMAGE_DECL(second, dst);                                                                                   \
    READ_IMAGE_POS_DECL(second, p1);                                                                                \
    const float W = OUTPUT_WHITE(dst);                                                                              \
    const float4 a = mode == 2 ? (float4)(0.0f) : units_of(read_imagef_BOUNDS(first, READ_IMAGE_SAMPLER_CLAMP_NAME, p0), W); \
    const float4 b = units_of(read_imagef_BOUNDS(second, READ_IMAGE_SAMPLER_CLAMP_NAME, p1), W);                   \
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, values_of(key_pixel(mode, inv, a, b, fgmin, fgmax, sigma, cc, W), W))

#define COLOR_KEY_KERNEL(mode, inv)                                                                                 \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(first), READ_IMAGE_ARG(second),            \
                      const float4 fgmin, const float4 fgmax, const float4 sigma)                                   \
    {                                                                                                               \
        COLOR_KEY_BODY(mode, inv, (float4)(0.0f, 1.0f, 1.0f, 0.0f));                                               \
    }
#define COLOR_KEY_CC_KERNEL(inv)                                                                                    \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(first), READ_IMAGE_ARG(second),            \
                      const float4 fgmin, const float4 fgmax, const float4 sigma, const float4 cc)                  \
    {                                                                                                               \
        COLOR_KEY_BODY(3, inv, cc);                                                                                 \
    }
