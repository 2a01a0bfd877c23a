// The vector kernels of the colour key, the keyed colour correction and the
// colour correction, written once over the format traits. Included by one
// translation unit per instruction set inside namespace
// VQ::IP::Kernels::<build>, after the intrinsic headers; SSE2 is the floor,
// SSE4.1 only shortens the selects.
//
// Four pixels go through the body at a time in channel vectors (vector k holds
// memory channel k of pixels 0..3), with four-wide Cephes logarithm,
// exponential, arctangent and sine/cosine and a Halley cube root, so the body
// calls no library function. Every pixel goes through the body, the row heads
// and tails too (from a copy): a pixel's value does not depend on its column,
// so an image rendered in tiles equals the image rendered whole.
//
// Kernels assume the default floating-point environment: round to nearest,
// exceptions masked (both sides of every select are computed).

// The arithmetic is inlined whole into each mode's group step: groups of
// vectors cross no call boundary. Sanitizer builds check behaviour, not
// speed, and leave the inlining to the compiler, which keeps their compile
// time in bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_CK_INLINE inline
#else
#define VQ_CK_INLINE inline __attribute__((always_inline))
#endif

using V = __m128;
using Vi = __m128i;

// G groups of four values side by side. The colour arithmetic is written once
// over these, so that two groups can go through it interleaved: the body is
// bound by the latency of its divisions and polynomials, not by throughput.
template <int G>
struct Vin {
    Vi v[G];
};
template <int G>
struct Vn {
    static constexpr int kG = G;
    using Int = Vin<G>;
    V v[G];
};

#if defined(__AVX2__)
// The AVX2 build also runs the 8-bit key blend eight pixels to a vector:
// G groups of eight, with the same operations lane for lane (no fused
// multiply-add), so every pixel comes out as from the four-wide body.
using Vy = __m256;
using Vyi = __m256i;
template <int G>
struct Wyi {
    Vyi v[G];
};
template <int G>
struct Wy {
    static constexpr int kG = G;
    using Int = Wyi<G>;
    Vy v[G];
};
VQ_CK_INLINE Vy CmpLe8(Vy a, Vy b) { return _mm256_cmp_ps(a, b, _CMP_LE_OS); }
VQ_CK_INLINE Vy CmpLt8(Vy a, Vy b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
VQ_CK_INLINE Vy CmpGt8(Vy a, Vy b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
VQ_CK_INLINE Vy CmpGe8(Vy a, Vy b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
VQ_CK_INLINE Vy CmpEq8(Vy a, Vy b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
#endif

// Every lane of one vector set to a value, whatever the vector's width.
VQ_CK_INLINE void SetAll(V& v, float f) { v = _mm_set1_ps(f); }
VQ_CK_INLINE void SetAll(Vi& v, int32_t n) { v = _mm_set1_epi32(n); }
VQ_CK_INLINE void SetWide(V& v, V x) { v = x; }
#if defined(__AVX2__)
VQ_CK_INLINE void SetAll(Vy& v, float f) { v = _mm256_set1_ps(f); }
VQ_CK_INLINE void SetAll(Vyi& v, int32_t n) { v = _mm256_set1_epi32(n); }
VQ_CK_INLINE void SetWide(Vy& v, V x) { v = _mm256_set_m128(x, x); }
#endif

#define VQ_CK_BINARY(Name, Op, T)                                                                                  \
    template <int G>                                                                                               \
    VQ_CK_INLINE T<G> Name(const T<G>& a, const T<G>& b)                                                                 \
    {                                                                                                              \
        T<G> r;                                                                                                    \
        for (int i = 0; i < G; ++i)                                                                                \
            r.v[i] = Op(a.v[i], b.v[i]);                                                                           \
        return r;                                                                                                  \
    }
VQ_CK_BINARY(Add, _mm_add_ps, Vn)
VQ_CK_BINARY(Sub, _mm_sub_ps, Vn)
VQ_CK_BINARY(Mul, _mm_mul_ps, Vn)
VQ_CK_BINARY(Div, _mm_div_ps, Vn)
VQ_CK_BINARY(Min, _mm_min_ps, Vn)
VQ_CK_BINARY(Max, _mm_max_ps, Vn)
VQ_CK_BINARY(And, _mm_and_ps, Vn)
VQ_CK_BINARY(Or, _mm_or_ps, Vn)
VQ_CK_BINARY(AndNot, _mm_andnot_ps, Vn)
VQ_CK_BINARY(Xor, _mm_xor_ps, Vn)
VQ_CK_BINARY(CmpLe, _mm_cmple_ps, Vn)
VQ_CK_BINARY(CmpLt, _mm_cmplt_ps, Vn)
VQ_CK_BINARY(CmpGt, _mm_cmpgt_ps, Vn)
VQ_CK_BINARY(CmpGe, _mm_cmpge_ps, Vn)
VQ_CK_BINARY(CmpEq, _mm_cmpeq_ps, Vn)
VQ_CK_BINARY(AddI, _mm_add_epi32, Vin)
VQ_CK_BINARY(SubI, _mm_sub_epi32, Vin)
VQ_CK_BINARY(AndI, _mm_and_si128, Vin)
VQ_CK_BINARY(AndNotI, _mm_andnot_si128, Vin)
VQ_CK_BINARY(CmpEqI, _mm_cmpeq_epi32, Vin)
#if defined(__AVX2__)
VQ_CK_BINARY(Add, _mm256_add_ps, Wy)
VQ_CK_BINARY(Sub, _mm256_sub_ps, Wy)
VQ_CK_BINARY(Mul, _mm256_mul_ps, Wy)
VQ_CK_BINARY(Div, _mm256_div_ps, Wy)
VQ_CK_BINARY(Min, _mm256_min_ps, Wy)
VQ_CK_BINARY(Max, _mm256_max_ps, Wy)
VQ_CK_BINARY(And, _mm256_and_ps, Wy)
VQ_CK_BINARY(Or, _mm256_or_ps, Wy)
VQ_CK_BINARY(AndNot, _mm256_andnot_ps, Wy)
VQ_CK_BINARY(Xor, _mm256_xor_ps, Wy)
VQ_CK_BINARY(CmpLe, CmpLe8, Wy)
VQ_CK_BINARY(CmpLt, CmpLt8, Wy)
VQ_CK_BINARY(CmpGt, CmpGt8, Wy)
VQ_CK_BINARY(CmpGe, CmpGe8, Wy)
VQ_CK_BINARY(CmpEq, CmpEq8, Wy)
VQ_CK_BINARY(AddI, _mm256_add_epi32, Wyi)
VQ_CK_BINARY(SubI, _mm256_sub_epi32, Wyi)
VQ_CK_BINARY(AndI, _mm256_and_si256, Wyi)
VQ_CK_BINARY(AndNotI, _mm256_andnot_si256, Wyi)
VQ_CK_BINARY(CmpEqI, _mm256_cmpeq_epi32, Wyi)
#endif
#undef VQ_CK_BINARY

#define VQ_CK_UNARY(Name, Op, From, To)                                                                            \
    template <int G>                                                                                               \
    VQ_CK_INLINE To<G> Name(const From<G>& a)                                                                            \
    {                                                                                                              \
        To<G> r;                                                                                                   \
        for (int i = 0; i < G; ++i)                                                                                \
            r.v[i] = Op(a.v[i]);                                                                                   \
        return r;                                                                                                  \
    }
VQ_CK_UNARY(Sqrt, _mm_sqrt_ps, Vn, Vn)
VQ_CK_UNARY(Rsqrt, _mm_rsqrt_ps, Vn, Vn)
VQ_CK_UNARY(IntToFloat, _mm_cvtepi32_ps, Vin, Vn)
VQ_CK_UNARY(Truncate, _mm_cvttps_epi32, Vn, Vin)
VQ_CK_UNARY(AsFloat, _mm_castsi128_ps, Vin, Vn)
VQ_CK_UNARY(AsInt, _mm_castps_si128, Vn, Vin)
#if defined(__AVX2__)
VQ_CK_UNARY(Sqrt, _mm256_sqrt_ps, Wy, Wy)
VQ_CK_UNARY(Rsqrt, _mm256_rsqrt_ps, Wy, Wy)
VQ_CK_UNARY(IntToFloat, _mm256_cvtepi32_ps, Wyi, Wy)
VQ_CK_UNARY(Truncate, _mm256_cvttps_epi32, Wy, Wyi)
VQ_CK_UNARY(AsFloat, _mm256_castsi256_ps, Wyi, Wy)
VQ_CK_UNARY(AsInt, _mm256_castps_si256, Wy, Wyi)
#endif
#undef VQ_CK_UNARY

template <int N, int G>
VQ_CK_INLINE Vin<G> ShiftRight(const Vin<G>& a)
{
    Vin<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = _mm_srli_epi32(a.v[i], N);
    return r;
}
template <int N, int G>
VQ_CK_INLINE Vin<G> ShiftLeft(const Vin<G>& a)
{
    Vin<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = _mm_slli_epi32(a.v[i], N);
    return r;
}
#if defined(__AVX2__)
template <int N, int G>
VQ_CK_INLINE Wyi<G> ShiftRight(const Wyi<G>& a)
{
    Wyi<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = _mm256_srli_epi32(a.v[i], N);
    return r;
}
template <int N, int G>
VQ_CK_INLINE Wyi<G> ShiftLeft(const Wyi<G>& a)
{
    Wyi<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = _mm256_slli_epi32(a.v[i], N);
    return r;
}
#endif

template <class W>
VQ_CK_INLINE W K(float f)
{
    W r;
    for (auto& v : r.v)
        SetAll(v, f);
    return r;
}
template <class W>
VQ_CK_INLINE typename W::Int KI(int32_t n)
{
    typename W::Int r;
    for (auto& v : r.v)
        SetAll(v, n);
    return r;
}
template <class W>
VQ_CK_INLINE W KBits(uint32_t u)
{
    return AsFloat(KI<W>(static_cast<int32_t>(u)));
}
template <class W>
VQ_CK_INLINE W Zero()
{
    return K<W>(0.0f);
}
// One vector in every group (in both halves of a wide one).
template <class W>
VQ_CK_INLINE W Rep(V x)
{
    W r;
    for (auto& v : r.v)
        SetWide(v, x);
    return r;
}

// mask ? a : b, per element (masks are whole-element compare results).
VQ_CK_INLINE V Select(V mask, V a, V b)
{
#ifdef __SSE4_1__
    return _mm_blendv_ps(b, a, mask);
#else
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
#endif
}
template <int G>
VQ_CK_INLINE Vn<G> Select(const Vn<G>& mask, const Vn<G>& a, const Vn<G>& b)
{
    Vn<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = Select(mask.v[i], a.v[i], b.v[i]);
    return r;
}
#if defined(__AVX2__)
template <int G>
VQ_CK_INLINE Wy<G> Select(const Wy<G>& mask, const Wy<G>& a, const Wy<G>& b)
{
    Wy<G> r;
    for (int i = 0; i < G; ++i)
        r.v[i] = _mm256_blendv_ps(b.v[i], a.v[i], mask.v[i]);
    return r;
}
#endif

template <class W>
VQ_CK_INLINE W Abs(const W& x)
{
    return AndNot(K<W>(-0.0f), x);
}
VQ_CK_INLINE float Lane0(V v) { return _mm_cvtss_f32(v); }
VQ_CK_INLINE Vn<1> W1(V v) { return Vn<1>{{v}}; }

// --- four-wide elementary functions ------------------------------------------

// Natural logarithm; x <= 0 gives NaN, NaN the logarithm of the smallest normal.
template <class W>
VQ_CK_INLINE W Log4(W x)
{
    const W one = K<W>(1.0f);
    const W invalid = CmpLe(x, Zero<W>());
    x = Max(x, KBits<W>(0x00800000u));
    const auto k = SubI(ShiftRight<23>(AsInt(x)), KI<W>(127));
    W m = Or(And(x, KBits<W>(~0x7F800000u)), K<W>(0.5f));
    W e = Add(IntToFloat(k), one);
    const W small = CmpLt(m, K<W>(0.707106781186547524f));
    const W extra = And(m, small);
    m = Sub(m, one);
    e = Sub(e, And(one, small));
    m = Add(m, extra);
    const W z = Mul(m, m);
    W y = K<W>(7.0376836292e-2f);
    y = Add(Mul(y, m), K<W>(-1.1514610310e-1f));
    y = Add(Mul(y, m), K<W>(1.1676998740e-1f));
    y = Add(Mul(y, m), K<W>(-1.2420140846e-1f));
    y = Add(Mul(y, m), K<W>(1.4249322787e-1f));
    y = Add(Mul(y, m), K<W>(-1.6668057665e-1f));
    y = Add(Mul(y, m), K<W>(2.0000714765e-1f));
    y = Add(Mul(y, m), K<W>(-2.4999993993e-1f));
    y = Add(Mul(y, m), K<W>(3.3333331174e-1f));
    y = Mul(Mul(y, m), z);
    y = Add(y, Mul(e, K<W>(-2.12194440e-4f)));
    y = Sub(y, Mul(z, K<W>(0.5f)));
    y = Add(Add(y, m), Mul(e, K<W>(0.693359375f)));
    return Or(y, invalid);
}

// e^t with t limited to +-88.3762626647949 first (NaN acts as the upper limit).
template <class W>
VQ_CK_INLINE W Exp4(W t)
{
    const W one = K<W>(1.0f);
    t = Min(t, K<W>(88.3762626647949f));
    t = Max(t, K<W>(-88.3762626647949f));
    const W f = Add(Mul(t, K<W>(1.44269504088896341f)), K<W>(0.5f));
    W n = IntToFloat(Truncate(f));
    n = Sub(n, And(CmpGt(n, f), one));
    W r = Sub(t, Mul(n, K<W>(0.693359375f)));
    r = Sub(r, Mul(n, K<W>(-2.12194440e-4f)));
    const W z = Mul(r, r);
    W y = K<W>(1.9875691500e-4f);
    y = Add(Mul(y, r), K<W>(1.3981999507e-3f));
    y = Add(Mul(y, r), K<W>(8.3334519073e-3f));
    y = Add(Mul(y, r), K<W>(4.1665795894e-2f));
    y = Add(Mul(y, r), K<W>(1.6666665459e-1f));
    y = Add(Mul(y, r), K<W>(5.0000001201e-1f));
    y = Add(Add(Mul(y, z), r), one);
    const auto pow2n = ShiftLeft<23>(AddI(Truncate(n), KI<W>(127)));
    return Mul(y, AsFloat(pow2n));
}

// Cube root by Halley steps y (y^3 + 2u) / (2y^3 + u). The seed is a third of
// the exponent (within about 3 %), after which two steps reach single
// precision; the result may differ from other seeds in its last bit.
template <class W>
VQ_CK_INLINE W Cbrt4(W t)
{
    const W u = Abs(t);
    W y = AsFloat(AddI(Truncate(Mul(IntToFloat(AsInt(u)), K<W>(1.0f / 3.0f))), KI<W>(0x2A5137A0)));
    const W u2 = Add(u, u);
    for (int i = 0; i < 2; ++i) {
        const W y3 = Mul(Mul(y, y), y);
        y = Div(Mul(Add(y3, u2), y), Add(Add(y3, y3), u));
    }
    y = AndNot(CmpEq(u, Zero<W>()), y);
    return Or(y, And(t, K<W>(-0.0f)));
}

// Sine and cosine (Cephes single precision, one range reduction).
template <class W>
VQ_CK_INLINE void SinCos4(W x, W& sine, W& cosine)
{
    const W sign = And(x, K<W>(-0.0f));
    x = Abs(x);
    auto j = Truncate(Mul(x, K<W>(1.27323954473516f)));
    j = AndI(AddI(j, KI<W>(1)), KI<W>(~1));
    const W y = IntToFloat(j);
    x = Add(Add(Add(x, Mul(y, K<W>(-0.78515625f))), Mul(y, K<W>(-2.4187564849853515625e-4f))),
            Mul(y, K<W>(-3.77489497744594108e-8f)));
    const W z = Mul(x, x);
    W c = Add(Mul(K<W>(2.443315711809948e-5f), z), K<W>(-1.388731625493765e-3f));
    c = Add(Mul(c, z), K<W>(4.166664568298827e-2f));
    c = Add(Sub(Mul(Mul(c, z), z), Mul(K<W>(0.5f), z)), K<W>(1.0f));
    W s = Add(Mul(K<W>(-1.9515295891e-4f), z), K<W>(8.3321608736e-3f));
    s = Add(Mul(s, z), K<W>(-1.6666654611e-1f));
    s = Add(Mul(Mul(s, z), x), x);
    const W swap = AsFloat(CmpEqI(AndI(j, KI<W>(2)), KI<W>(2)));
    const W sinPoly = Select(swap, c, s), cosPoly = Select(swap, s, c);
    const W sinFlip = Xor(sign, AsFloat(ShiftLeft<29>(AndI(j, KI<W>(4)))));
    const auto jm2 = SubI(j, KI<W>(2));
    const W cosFlip = AsFloat(ShiftLeft<29>(AndNotI(jm2, KI<W>(4))));
    sine = Xor(sinPoly, sinFlip);
    cosine = Xor(cosPoly, cosFlip);
}

// atan2(y, x) in [-pi, pi]; atan2(+-0, x < 0) = pi, atan2(+-0, x >= 0) = 0.
template <class W>
VQ_CK_INLINE W Atan2_4(W y, W x)
{
    const W one = K<W>(1.0f), zero = Zero<W>();
    const W t = Abs(Div(y, x));
    const W below = CmpLt(t, K<W>(2.41421366f));
    const W middle = And(below, CmpGe(t, K<W>(0.414213568f)));
    // One division for the three reductions: t / 1, -1 / t, (t - 1) / (t + 1).
    const W num = Select(middle, Sub(t, one), Select(below, t, K<W>(-1.0f)));
    const W den = Select(middle, Add(t, one), Select(below, one, t));
    const W u = Div(num, den);
    W base = AndNot(below, K<W>(1.57079637f));
    base = Select(middle, K<W>(0.785398185f), base);
    const W z = Mul(u, u);
    const W hi = Add(Mul(K<W>(0.0805374458f), z), K<W>(-0.138776854f));
    const W lo = Add(Mul(K<W>(0.199777111f), z), K<W>(-0.333329499f));
    const W p = Mul(Mul(Add(Mul(hi, Mul(z, z)), lo), z), u);
    const W a = Add(Add(p, u), base);
    const W pi = K<W>(3.14159274f);
    W r = Select(CmpGt(x, zero), a, Sub(pi, a));
    r = Or(Abs(r), And(y, K<W>(-0.0f)));
    return Select(CmpEq(y, zero), And(CmpLt(x, zero), pi), r);
}

// --- colour spaces -------------------------------------------------------------

// sRGB-encoded value to linear light on the 0..100 scale; negatives are linear.
template <class W>
VQ_CK_INLINE W SrgbDecode4(W c)
{
    const W curve = Exp4(Mul(Log4(Mul(Add(c, K<W>(0.055f)), KBits<W>(0x3F72A76Fu))), K<W>(2.4f)));
    return Mul(Select(CmpGt(c, K<W>(0.04045f)), curve, Mul(c, K<W>(0.07739938f))), K<W>(100.0f));
}

template <class W>
VQ_CK_INLINE W SrgbEncode4(W v)
{
    const W curve = Add(Mul(K<W>(1.055f), Exp4(Mul(Log4(v), K<W>(0.41666666f)))), K<W>(-0.055f));
    return Select(CmpGt(v, K<W>(0.0031308f)), curve, Mul(K<W>(12.92f), v));
}

// Linear light (0..100) to XYZ.
template <class W>
VQ_CK_INLINE void LinearToXyz4(W r, W g, W b, W& X, W& Y, W& Z)
{
    X = Add(Add(Mul(K<W>(0.3576f), g), Mul(K<W>(0.4124f), r)), Mul(K<W>(0.1805f), b));
    Y = Add(Add(Mul(K<W>(0.7152f), g), Mul(K<W>(0.2126f), r)), Mul(K<W>(0.0722f), b));
    Z = Add(Add(Mul(K<W>(0.1192f), g), Mul(K<W>(0.0193f), r)), Mul(K<W>(0.9505f), b));
}

template <class W>
VQ_CK_INLINE void SrgbToXyz4Sse41(W R, W G, W B, W& X, W& Y, W& Z)
{
    LinearToXyz4(SrgbDecode4(R), SrgbDecode4(G), SrgbDecode4(B), X, Y, Z);
}

// The Lab companding f(t).
template <class W>
VQ_CK_INLINE W LabF4(W t)
{
    return Select(CmpGt(t, K<W>(0.008856f)), Cbrt4(t), Add(Mul(K<W>(7.787f), t), K<W>(0.13793103f)));
}

// Its inverse, for f values.
template <class W>
VQ_CK_INLINE W LabFInv4(W t)
{
    const W t3 = Mul(Mul(t, t), t);
    return Select(CmpGt(t3, K<W>(0.008856f)), t3, Add(Mul(t, K<W>(0.128419161f)), K<W>(-0.017712988f)));
}

template <class W>
VQ_CK_INLINE void XyzToLab4Sse41(W X, W Y, W Z, W& L, W& a, W& b)
{
    const W fx = LabF4(Mul(X, KBits<W>(0x3C2C60BDu)));
    const W fy = LabF4(Mul(Y, K<W>(0.01f)));
    const W fz = LabF4(Mul(Z, KBits<W>(0x3C167933u)));
    L = Add(Mul(K<W>(116.0f), fy), K<W>(-16.0f));
    a = Mul(Sub(fx, fy), K<W>(500.0f));
    b = Mul(Sub(fy, fz), K<W>(200.0f));
}

template <class W>
VQ_CK_INLINE void XyzToSrgb4Sse41(W X, W Y, W Z, W& R, W& G, W& B)
{
    const W c = K<W>(0.01f);
    const W x = Mul(c, X), y = Mul(c, Y), z = Mul(c, Z);
    R = SrgbEncode4(Add(Add(Mul(K<W>(-1.5372f), y), Mul(K<W>(3.2406f), x)), Mul(K<W>(-0.4986f), z)));
    G = SrgbEncode4(Add(Add(Mul(K<W>(1.8758f), y), Mul(K<W>(-0.9689f), x)), Mul(K<W>(0.0415f), z)));
    B = SrgbEncode4(Add(Add(Mul(K<W>(-0.2040f), y), Mul(K<W>(0.0557f), x)), Mul(K<W>(1.0570f), z)));
}

// f values back to sRGB.
template <class W>
VQ_CK_INLINE void LabFToSrgb4(W fx, W fy, W fz, W& R, W& G, W& B)
{
    XyzToSrgb4Sse41(Mul(LabFInv4(fx), K<W>(95.047f)), Mul(LabFInv4(fy), K<W>(100.0f)),
                    Mul(LabFInv4(fz), K<W>(108.883f)), R, G, B);
}

// Normalised LCh to sRGB; the hue in turns is not reduced to one turn.
template <class W>
VQ_CK_INLINE void LchToSrgb4Sse41(W Lc, W Cc, W Hc, W& R, W& G, W& B)
{
    const W Ls = Mul(K<W>(105.0f), Lc), chroma = Mul(K<W>(128.0f), Cc);
    W s, c;
    SinCos4(Mul(K<W>(6.28318548f), Hc), s, c);
    const W a = Mul(chroma, c), b = Mul(chroma, s);
    const W fy = Add(Mul(Ls, K<W>(0.00862068962f)), K<W>(0.137931034f));
    LabFToSrgb4(Add(fy, Mul(a, K<W>(0.002f))), fy, Sub(fy, Mul(b, K<W>(0.005f))), R, G, B);
}

// Normalised LCh of linear (0..100) colours: hue in turns in (0, 1], an angle
// of 0 (grey, black) giving 1.
template <class W>
VQ_CK_INLINE void LinearToLch4(W r, W g, W bl, W& H, W& C, W& L)
{
    W X, Y, Z, Ls, a, b;
    LinearToXyz4(r, g, bl, X, Y, Z);
    XyzToLab4Sse41(X, Y, Z, Ls, a, b);
    L = Mul(Ls, K<W>(0.00952380989f));
    C = Mul(Sqrt(Add(Mul(b, b), Mul(a, a))), K<W>(0.0078125f));
    const W angle = Atan2_4(b, a);
    const W turns = K<W>(0.159154937f);
    H = Select(CmpGt(angle, Zero<W>()), Mul(angle, turns), Sub(K<W>(1.0f), Mul(Abs(angle), turns)));
}

template <class W>
VQ_CK_INLINE void SrgbToLch4(W R, W G, W B, W& H, W& C, W& L)
{
    LinearToLch4(SrgbDecode4(R), SrgbDecode4(G), SrgbDecode4(B), H, C, L);
}

// --- the key of four colours -----------------------------------------------------

struct KeyVec {
    V lo[3], hi[3], s[3];
    explicit KeyVec(const ColorKeyParamBlock& p)
    {
        for (int i = 0; i < 3; ++i) {
            lo[i] = _mm_set1_ps(p.fgmin[i]);
            hi[i] = _mm_set1_ps(p.fgmax[i]);
            s[i] = _mm_set1_ps(p.sigma[i]);
        }
    }
};

template <class W>
VQ_CK_INLINE W KeyOfLch4(const KeyVec& k, W H, W C, W L)
{
    const W lo0 = Rep<W>(k.lo[0]);
    W d = Sub(H, lo0);
    d = Select(CmpLt(d, K<W>(-0.5f)), Add(d, K<W>(1.0f)), Select(CmpGt(d, K<W>(0.5f)), Sub(d, K<W>(1.0f)), d));
    const W x[3] = {Add(lo0, d), C, L};
    W sq[3];
    for (int i = 0; i < 3; ++i) {
        const W m = Max(Sub(Rep<W>(k.lo[i]), x[i]), Sub(x[i], Rep<W>(k.hi[i])));
        const W dist = Mul(Max(m, Zero<W>()), Rep<W>(k.s[i]));
        sq[i] = Mul(Mul(dist, dist), K<W>(-0.5f));
    }
    return Exp4(Add(Add(sq[2], sq[1]), sq[0]));
}

template <bool Inv, class W>
VQ_CK_INLINE W Weight4(W k)
{
    if constexpr (Inv)
        return Sub(K<W>(1.0f), k);
    else
        return k;
}

// --- pixels of one format ----------------------------------------------------------

template <KernelFormat F>
struct Fmt {
    using T = FormatTraits<F>;
    using S = typename T::Sample;
    static constexpr Depth D = T::depth;
    static constexpr int64_t kPixel = T::pixelBytes;
    static constexpr float kWhite = static_cast<float>(T::white);
    static constexpr float kLo = D == Depth::S16 ? -32768.0f : 0.0f;
    static constexpr float kHi = D == Depth::S16 ? 32767.0f : kWhite;
    // Group loads multiply by the single-precision reciprocal of white.
    static constexpr float kScale = D == Depth::U8    ? std::bit_cast<float>(0x3B808081u)
                                    : D == Depth::U16 ? std::bit_cast<float>(0x37800080u)
                                    : D == Depth::U15 ? 1.0f / 32768.0f
                                                      : 1.0f / 16384.0f;

    static S Get(const uint8_t* p, int c)
    {
        S s;
        std::memcpy(&s, p + c * sizeof(S), sizeof(S));
        return s;
    }
    static void Put(uint8_t* p, int c, S s) { std::memcpy(p + c * sizeof(S), &s, sizeof(S)); }

    // One colour channel as a float, white 1.0: 8-bit and 16-bit white 0xFFFF
    // divide.
    static float Unit(S s)
    {
        if constexpr (D == Depth::F)
            return s;
        else if constexpr (D == Depth::U8)
            return static_cast<float>(s) / 255.0f;
        else if constexpr (D == Depth::U16)
            return static_cast<float>(s) / 65535.0f;
        else
            return static_cast<float>(s) * kScale;
    }
    static void Rgb(const uint8_t* p, float& r, float& g, float& b)
    {
        r = Unit(Get(p, T::R));
        g = Unit(Get(p, T::G));
        b = Unit(Get(p, T::B));
    }
    // A value in stored units, truncated toward zero and saturated; NaN stores
    // the lower bound.
    static S Trunc(float v)
    {
        if constexpr (D == Depth::F) {
            return v;
        } else {
            v = v > kLo ? v : kLo;
            v = v < kHi ? v : kHi;
            return static_cast<S>(static_cast<int32_t>(v));
        }
    }
    // A blend of two stored values, which lies between them: truncated, and
    // saturated only to the sample type (a 15-bit value above 0x8000 may stay).
    static S TruncBlend(float v)
    {
        if constexpr (D == Depth::F) {
            return v;
        } else {
            constexpr float lo = static_cast<float>(std::numeric_limits<S>::min());
            constexpr float hi = static_cast<float>(std::numeric_limits<S>::max());
            v = v > lo ? v : lo;
            v = v < hi ? v : hi;
            return static_cast<S>(static_cast<int32_t>(v));
        }
    }
    // A colour (white 1.0) to stored units the way the single pixels do.
    static S TruncUnit(float x)
    {
        if constexpr (D == Depth::F)
            return x;
        else
            return Trunc(x * kWhite);
    }

    // Four values (white 1.0) to stored units as 32-bit integers: scaled,
    // saturated (NaN to the lower bound) and rounded to nearest, ties to even.
    VQ_CK_INLINE static Vi Quantize(V v)
    {
        v = _mm_min_ps(_mm_set1_ps(kHi), _mm_mul_ps(v, _mm_set1_ps(kWhite)));
        v = _mm_max_ps(v, _mm_set1_ps(kLo));
        return _mm_cvtps_epi32(v);
    }

    template <bool Aligned>
    static Vi Load16(const uint8_t* p)
    {
        if constexpr (Aligned)
            return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        else
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }

    // Four pixels into channel vectors in memory order, white 1.0.
    template <bool Aligned>
    VQ_CK_INLINE static void Expand(const uint8_t* p, V ch[4])
    {
        if constexpr (D == Depth::F) {
            for (int i = 0; i < 4; ++i)
                ch[i] = _mm_castsi128_ps(Load16<Aligned>(p + 16 * i));
            _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);
        } else if constexpr (D == Depth::U8) {
            const Vi x = Load16<Aligned>(p), m = _mm_set1_epi32(0xFF);
            const V s = _mm_set1_ps(kScale);
            ch[0] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(x, m)), s);
            ch[1] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(x, 8), m)), s);
            ch[2] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(x, 16), m)), s);
            ch[3] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(x, 24)), s);
        } else {
            const V lo = _mm_castsi128_ps(Load16<Aligned>(p)), hi = _mm_castsi128_ps(Load16<Aligned>(p + 16));
            // Channels 0 and 1, and 2 and 3, of pixels 0..3.
            const Vi e = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            const Vi o = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
            const V s = _mm_set1_ps(kScale);
            Vi c[4];
            if constexpr (D == Depth::S16) {
                c[0] = _mm_srai_epi32(_mm_slli_epi32(e, 16), 16);
                c[1] = _mm_srai_epi32(e, 16);
                c[2] = _mm_srai_epi32(_mm_slli_epi32(o, 16), 16);
                c[3] = _mm_srai_epi32(o, 16);
            } else {
                const Vi m = _mm_set1_epi32(0xFFFF);
                c[0] = _mm_and_si128(e, m);
                c[1] = _mm_srli_epi32(e, 16);
                c[2] = _mm_and_si128(o, m);
                c[3] = _mm_srli_epi32(o, 16);
            }
            for (int i = 0; i < 4; ++i)
                ch[i] = _mm_mul_ps(_mm_cvtepi32_ps(c[i]), s);
        }
    }

    // Channel vectors back to four pixels at any address.
    VQ_CK_INLINE static void Pack(V ch[4], uint8_t* p)
    {
        if constexpr (D == Depth::F) {
            _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);
            for (int i = 0; i < 4; ++i)
                _mm_storeu_ps(reinterpret_cast<float*>(p + 16 * i), ch[i]);
        } else {
            Vi q[4];
            for (int i = 0; i < 4; ++i)
                q[i] = Quantize(ch[i]);
            StoreInts(q, p);
        }
    }

    // Stored values in range, one 32-bit lane per pixel and channel.
    VQ_CK_INLINE static void StoreInts(const Vi q[4], uint8_t* p)
    {
        if constexpr (D == Depth::U8) {
            const Vi x = _mm_or_si128(_mm_or_si128(q[0], _mm_slli_epi32(q[1], 8)),
                                      _mm_or_si128(_mm_slli_epi32(q[2], 16), _mm_slli_epi32(q[3], 24)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
        } else {
            const Vi m = _mm_set1_epi32(0xFFFF);
            const Vi e = _mm_or_si128(_mm_and_si128(q[0], m), _mm_slli_epi32(q[1], 16));
            const Vi o = _mm_or_si128(_mm_and_si128(q[2], m), _mm_slli_epi32(q[3], 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(e, o));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi32(e, o));
        }
    }
};

// --- the modes ---------------------------------------------------------------------
// Each mode has a single-pixel step and a step for G groups of four over the
// sources' current pixels (src[0] input 0, src[1] input 1); the walker hands
// the single-pixel step a zero pixel for an input that does not cover it.

template <KernelFormat F, bool Aligned, int G>
VQ_CK_INLINE void ExpandN(const uint8_t* p, Vn<G> ch[4])
{
    for (int i = 0; i < G; ++i) {
        V t[4];
        Fmt<F>::template Expand<Aligned>(p + i * 4 * Fmt<F>::kPixel, t);
        for (int c = 0; c < 4; ++c)
            ch[c].v[i] = t[c];
    }
}

template <KernelFormat F, int G>
VQ_CK_INLINE void PackN(Vn<G> ch[4], uint8_t* p)
{
    for (int i = 0; i < G; ++i) {
        V t[4] = {ch[0].v[i], ch[1].v[i], ch[2].v[i], ch[3].v[i]};
        Fmt<F>::Pack(t, p + i * 4 * Fmt<F>::kPixel);
    }
}

// Linear light of every 8-bit value, from the same decoding as the groups'
// arithmetic (so the table changes no bit): a byte's decoding is a lookup.
inline const float* LinearOfBytes()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; i += 4) {
            const V c = _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(i, i + 1, i + 2, i + 3)),
                                   _mm_set1_ps(Fmt<KernelFormat::Rgba8>::kScale));
            _mm_storeu_ps(t.data() + i, SrgbDecode4(W1(c)).v[0]);
        }
        return t;
    }();
    return table.data();
}

// Linear light (0..100) of the red, green and blue of G groups of four pixels
// at p; ch, when given, holds the groups already expanded.
template <KernelFormat F, bool Aligned, int G>
VQ_CK_INLINE void LinearRgbN(const uint8_t* p, const Vn<G>* ch, Vn<G>& r, Vn<G>& g, Vn<G>& b)
{
    using T = FormatTraits<F>;
    if constexpr (T::depth == Depth::U8) {
        const float* lin = LinearOfBytes();
        auto gather = [&](int pos, Vn<G>& out) {
            for (int i = 0; i < G; ++i) {
                const uint8_t* q = p + 16 * i + pos;
                out.v[i] = _mm_setr_ps(lin[q[0]], lin[q[4]], lin[q[8]], lin[q[12]]);
            }
        };
        gather(T::R, r);
        gather(T::G, g);
        gather(T::B, b);
    } else {
        Vn<G> own[4];
        if (!ch) {
            ExpandN<F, Aligned>(p, own);
            ch = own;
        }
        r = SrgbDecode4(ch[T::R]);
        g = SrgbDecode4(ch[T::G]);
        b = SrgbDecode4(ch[T::B]);
    }
}

template <KernelFormat F, bool Aligned, int G>
VQ_CK_INLINE void LchOfPixels(const uint8_t* p, const Vn<G>* ch, Vn<G>& H, Vn<G>& C, Vn<G>& L)
{
    Vn<G> r, g, b;
    LinearRgbN<F, Aligned, G>(p, ch, r, g, b);
    LinearToLch4(r, g, b, H, C, L);
}

#if defined(__AVX2__)
// G groups of eight 8-bit pixels at p into channel vectors in memory order,
// white 1.0, as Fmt::Expand does four.
template <KernelFormat F, int G>
VQ_CK_INLINE void Expand8(const uint8_t* p, Wy<G> ch[4])
{
    const Vyi m = _mm256_set1_epi32(0xFF);
    const Vy s = _mm256_set1_ps(Fmt<F>::kScale);
    for (int i = 0; i < G; ++i) {
        const Vyi x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
        ch[0].v[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(x, m)), s);
        ch[1].v[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(x, 8), m)), s);
        ch[2].v[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(x, 16), m)), s);
        ch[3].v[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(x, 24)), s);
    }
}

// Channel vectors back to G groups of eight 8-bit pixels, as Fmt::Pack.
template <KernelFormat F, int G>
VQ_CK_INLINE void Pack8(const Wy<G> ch[4], uint8_t* p)
{
    const Vy hi = _mm256_set1_ps(Fmt<F>::kHi), lo = _mm256_set1_ps(Fmt<F>::kLo), white = _mm256_set1_ps(Fmt<F>::kWhite);
    for (int i = 0; i < G; ++i) {
        Vyi q[4];
        for (int c = 0; c < 4; ++c)
            q[c] = _mm256_cvtps_epi32(_mm256_max_ps(_mm256_min_ps(hi, _mm256_mul_ps(ch[c].v[i], white)), lo));
        const Vyi x = _mm256_or_si256(_mm256_or_si256(q[0], _mm256_slli_epi32(q[1], 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(q[2], 16), _mm256_slli_epi32(q[3], 24)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * i), x);
    }
}

// Linear light (0..100) of one channel of G groups of eight 8-bit pixels.
template <int G>
VQ_CK_INLINE Wy<G> LinearOfChannel8(const uint8_t* p, int pos)
{
    const float* lin = LinearOfBytes();
    Wy<G> r;
    for (int i = 0; i < G; ++i) {
        const uint8_t* q = p + 32 * i + pos;
        r.v[i] = _mm256_setr_ps(lin[q[0]], lin[q[4]], lin[q[8]], lin[q[12]], lin[q[16]], lin[q[20]], lin[q[24]],
                                lin[q[28]]);
    }
    return r;
}
#endif

// ColorKey, ColorKeyInv: input 0 moved towards input 1 by the key, all four
// channels; single pixels blend the stored values.
template <KernelFormat F, bool Inv>
struct KeyBlendOp {
    using X = Fmt<F>;
    static constexpr int kViews = 2;
    static constexpr bool kReads0 = true;
#if defined(__AVX2__)
    // Sixteen 8-bit pixels a step, two groups of eight (Group<Aligned, 4>).
    static constexpr bool kSixteen = X::D == Depth::U8;
#else
    static constexpr bool kSixteen = false;
#endif
    const ColorKeyParamBlock& p;
    KeyVec k;
    explicit KeyBlendOp(const ColorKeyParamBlock& block) : p(block), k(block) {}

    template <bool Aligned, int G>
    void Group(uint8_t* out, const uint8_t* const* src) const
    {
#if defined(__AVX2__)
        if constexpr (kSixteen && G % 2 == 0) {
            // G groups of four as G / 2 groups of eight.
            using W = Wy<G / 2>;
            W a[4], b[4];
            Expand8<F, G / 2>(src[0], a);
            Expand8<F, G / 2>(src[1], b);
            using T = FormatTraits<F>;
            W H, C, L;
            LinearToLch4(LinearOfChannel8<G / 2>(src[1], T::R), LinearOfChannel8<G / 2>(src[1], T::G),
                         LinearOfChannel8<G / 2>(src[1], T::B), H, C, L);
            const W w = Weight4<Inv>(KeyOfLch4(k, H, C, L));
            for (int c = 0; c < 4; ++c)
                a[c] = Add(Mul(Sub(b[c], a[c]), w), a[c]);
            Pack8<F, G / 2>(a, out);
            return;
        }
#endif
        Vn<G> a[4], b[4];
        ExpandN<F, Aligned>(src[0], a);
        ExpandN<F, Aligned>(src[1], b);
        Vn<G> H, C, L;
        LchOfPixels<F, Aligned, G>(src[1], b, H, C, L);
        const Vn<G> w = Weight4<Inv>(KeyOfLch4(k, H, C, L));
        for (int c = 0; c < 4; ++c)
            a[c] = Add(Mul(Sub(b[c], a[c]), w), a[c]);
        PackN<F>(a, out);
    }
};

// Whether an op takes sixteen pixels a step (only the AVX2 build's 8-bit key
// blend does).
template <class Op>
constexpr bool TakesSixteen()
{
    if constexpr (requires { Op::kSixteen; })
        return Op::kSixteen;
    else
        return false;
}

// ColorKeyMask (Alpha = true): the key as grey beside input 0's alpha;
// ColorKeyMaskAlpha (Alpha = false): the key in all four channels.
template <KernelFormat F, bool Inv, bool Alpha>
struct MaskOp {
    using X = Fmt<F>;
    using T = FormatTraits<F>;
    using S = typename X::S;
    static constexpr int kViews = 2;
    static constexpr bool kReads0 = Alpha;
    const ColorKeyParamBlock& p;
    KeyVec k;
    explicit MaskOp(const ColorKeyParamBlock& block) : p(block), k(block) {}

    template <bool Aligned, int G>
    void Group(uint8_t* out, const uint8_t* const* src) const
    {
        Vn<G> H, C, L;
        LchOfPixels<F, Aligned, G>(src[1], nullptr, H, C, L);
        const Vn<G> w = Weight4<Inv>(KeyOfLch4(k, H, C, L));
        for (int i = 0; i < G; ++i)
            Store(out + i * 4 * X::kPixel, src[0] + i * 4 * X::kPixel, w.v[i], std::bool_constant<Aligned>{});
    }
    template <bool Aligned>
    void Store(uint8_t* out, const uint8_t* a, V w, std::bool_constant<Aligned>) const
    {
        if constexpr (X::D == Depth::F) {
            const V alphaLane = _mm_castsi128_ps(_mm_setr_epi32(T::A == 0 ? -1 : 0, 0, 0, T::A == 3 ? -1 : 0));
            const V g[4] = {_mm_shuffle_ps(w, w, 0x00), _mm_shuffle_ps(w, w, 0x55), _mm_shuffle_ps(w, w, 0xAA),
                            _mm_shuffle_ps(w, w, 0xFF)};
            for (int i = 0; i < 4; ++i) {
                V px = g[i];
                if constexpr (Alpha)
                    px = Select(alphaLane, _mm_castsi128_ps(X::template Load16<Aligned>(a + 16 * i)), px);
                _mm_storeu_ps(reinterpret_cast<float*>(out + 16 * i), px);
            }
        } else {
            const Vi q = X::Quantize(w);
            if constexpr (X::D == Depth::U8) {
                const Vi q2 = _mm_or_si128(q, _mm_slli_epi32(q, 8));
                Vi g = _mm_or_si128(q2, _mm_slli_epi32(q2, 16));
                if constexpr (Alpha) {
                    const Vi m = _mm_set1_epi32(static_cast<int32_t>(0xFFu << (8 * T::A)));
                    g = _mm_or_si128(_mm_andnot_si128(m, g), _mm_and_si128(m, X::template Load16<Aligned>(a)));
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), g);
            } else {
                const Vi g2 = _mm_or_si128(_mm_and_si128(q, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(q, 16));
                Vi lo = _mm_unpacklo_epi32(g2, g2), hi = _mm_unpackhi_epi32(g2, g2);
                if constexpr (Alpha) {
                    const Vi m = T::A == 0 ? _mm_setr_epi16(-1, 0, 0, 0, -1, 0, 0, 0)
                                           : _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
                    lo = _mm_or_si128(_mm_andnot_si128(m, lo), _mm_and_si128(m, X::template Load16<Aligned>(a)));
                    hi = _mm_or_si128(_mm_andnot_si128(m, hi), _mm_and_si128(m, X::template Load16<Aligned>(a + 16)));
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
            }
        }
    }
};

inline bool IsIdentity(const float* cc) { return cc[0] == 0.0f && cc[1] == 1.0f && cc[2] == 1.0f; }

// ColorKeyCC, ColorKeyCCInv: input 0 moved towards the corrected input 1 by
// the key of input 1's uncorrected colour. The corrected colour is blended
// unclamped on both paths and only the result is saturated.
template <KernelFormat F, bool Inv>
struct KeyCCOp {
    using X = Fmt<F>;
    using T = FormatTraits<F>;
    static constexpr int kViews = 2;
    static constexpr bool kReads0 = true;
    const ColorKeyCCParamBlock& p;
    KeyVec k;
    bool identity;
    V hue, chroma, light;
    explicit KeyCCOp(const ColorKeyCCParamBlock& block)
        : p(block), k(block), identity(IsIdentity(block.cc)), hue(_mm_set1_ps(block.cc[0])),
          chroma(_mm_set1_ps(block.cc[1])), light(_mm_set1_ps(block.cc[2]))
    {
    }

    template <bool Aligned, int G>
    void Group(uint8_t* out, const uint8_t* const* src) const
    {
        using W = Vn<G>;
        W a[4], b[4];
        ExpandN<F, Aligned>(src[0], a);
        ExpandN<F, Aligned>(src[1], b);
        W H, C, L;
        LchOfPixels<F, Aligned, G>(src[1], b, H, C, L);
        const W w = Weight4<Inv>(KeyOfLch4(k, H, C, L));
        if (!identity)
            LchToSrgb4Sse41(Mul(L, Rep<W>(light)), Mul(C, Rep<W>(chroma)), Add(H, Rep<W>(hue)), b[T::R], b[T::G],
                            b[T::B]);
        for (int c = 0; c < 4; ++c)
            a[c] = Add(Mul(Sub(b[c], a[c]), w), a[c]);
        PackN<F>(a, out);
    }
};

// CC: the correction in normalised Lab, alpha kept.
template <KernelFormat F>
struct CCOp {
    using X = Fmt<F>;
    using T = FormatTraits<F>;
    static constexpr int kViews = 1;
    static constexpr bool kReads0 = true;
    const CCParamBlock& p;
    bool identity;
    V kc, nks, ks, light;
    explicit CCOp(const CCParamBlock& block)
        : p(block), identity(IsIdentity(block.cc)), kc(_mm_set1_ps(block.diagonal[1])),
          nks(_mm_set1_ps(block.cross[1])), ks(_mm_set1_ps(block.cross[2])), light(_mm_set1_ps(block.cc[2]))
    {
    }

    template <bool Aligned, int G>
    void Group(uint8_t* out, const uint8_t* const* src) const
    {
        Vn<G> ch[4];
        ExpandN<F, Aligned>(src[0], ch);
        if (!identity) {
            Vn<G> r, g, b;
            LinearRgbN<F, Aligned, G>(src[0], ch, r, g, b);
            Core(r, g, b, ch[T::R], ch[T::G], ch[T::B]);
        }
        PackN<F>(ch, out);
    }
    // The correction of linear colours r, g, b into sRGB R, G, B.
    template <class W>
    VQ_CK_INLINE void Core(W r, W g, W bl, W& R, W& G, W& B) const
    {
        W X_, Y, Z, Ls, a, b;
        LinearToXyz4(r, g, bl, X_, Y, Z);
        XyzToLab4Sse41(X_, Y, Z, Ls, a, b);
        const W fy = Add(Mul(Mul(Mul(Mul(Ls, K<W>(0.00952380989f)), Rep<W>(light)), K<W>(105.0f)), K<W>(0.00862069f)),
                         K<W>(0.13793103f));
        const W an = Mul(a, K<W>(0.0078125f)), bn = Mul(b, K<W>(0.0078125f));
        const W a2 = Add(Mul(Rep<W>(kc), an), Mul(Rep<W>(nks), bn)), b2 = Add(Mul(Rep<W>(kc), bn), Mul(Rep<W>(ks), an));
        const W fx = Add(fy, Mul(Mul(a2, K<W>(128.0f)), K<W>(0.002f)));
        const W fz = Sub(fy, Mul(Mul(b2, K<W>(128.0f)), K<W>(0.005f)));
        LabFToSrgb4(fx, fy, fz, R, G, B);
    }
};

// --- the walk ------------------------------------------------------------------------

// One input's running position. Positions outside the input are carried as
// integers and never read, so stepping them is defined behaviour.
struct Cursor {
    uintptr_t at = 0;
    int64_t stride = 0;
    Rect rect = kEmptyRect;
    bool readable = false;  // holds pixels at finite positions
    bool clips = false;     // its rectangle limits the four-pixel body
    bool Covers(int32_t x, int32_t y) const
    {
        return readable && x >= rect.x0 && x < rect.x1 && y >= rect.y0 && y < rect.y1;
    }
};

// An input with no pixels, or whose rectangle is infinite (its pixels have no
// position), is never read: its pixels count as zero and it admits no body.
inline Cursor MakeCursor(const ImageView& v, const Rect& band, int64_t pixel, bool reads)
{
    Cursor c;
    c.rect = v.rect;
    c.stride = v.stride;
    c.readable = v.data != nullptr && !IsInfinite(v.rect) && !IsEmpty(v.rect);
    c.clips = reads || v.data != nullptr;
    if (c.readable)
        c.at = reinterpret_cast<uintptr_t>(v.data) +
               static_cast<uintptr_t>((static_cast<int64_t>(band.y0) - v.rect.y0) * v.stride +
                                      (static_cast<int64_t>(band.x0) - v.rect.x0) * pixel);
    return c;
}

// Rows top to bottom. Every pixel goes through the body, so that its value
// depends on its colours alone, never on where a band, a tile or a buffer
// puts it: a tile's row ends fall in the middle of the whole render's rows.
// Where the output row is 16-byte aligned and every input covers eight
// pixels, the body reads them in place; elsewhere (a row's head and tail,
// pixels outside the part of the band every input covers) up to eight pixels
// are gathered into a copy, uncovered inputs read as zero pixels, and the
// body's results are copied out. Progress after every 32nd row, starting with
// the first.
template <class Op>
void Walk(const ImageView& out, Cursor (&cur)[Op::kViews], const Rect& band, Image::Progress& progress, const Op& op)
{
    constexpr int N = Op::kViews;
    constexpr int64_t P = Op::X::kPixel;
    if (band.y1 <= band.y0)
        return;
    const int64_t width = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    const int64_t height = static_cast<int64_t>(band.y1) - band.y0;
    uintptr_t o = reinterpret_cast<uintptr_t>(out.data) +
                  static_cast<uintptr_t>((static_cast<int64_t>(band.y0) - out.rect.y0) * out.stride +
                                         (static_cast<int64_t>(band.x0) - out.rect.x0) * P);

    Rect inner = band;
    for (const Cursor& c : cur) {
        if (!c.clips)
            continue;
        if (!c.readable) {
            inner = {band.x0, band.y0, band.x0, band.y0};
            continue;
        }
        KernelView kv;
        kv.rect = c.rect;
        IntersectRect(inner, ClipViewRect(kv, band));
    }
    if (inner.x1 <= inner.x0 || inner.y1 <= inner.y0)
        inner = {band.x0, band.y0, band.x0, band.y0};

    const uintptr_t rowStep = static_cast<uintptr_t>(out.stride - width * P);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const bool innerRow = y >= inner.y0 && y < inner.y1;
        // Whether eight pixels from x on go through the body in place.
        auto inPlace = [&](int64_t x, uintptr_t at) { return innerRow && x >= inner.x0 && x + 8 <= inner.x1 && (at & 15) == 0; };
        int64_t x = band.x0;
        while (x < band.x1) {
            const uint8_t* src[N];
            if constexpr (TakesSixteen<Op>()) {
                if (inPlace(x, o) && x + 16 <= inner.x1) {
                    for (int i = 0; i < N; ++i)
                        src[i] = reinterpret_cast<const uint8_t*>(cur[i].at);
                    op.template Group<false, 4>(reinterpret_cast<uint8_t*>(o), src);
                    o += 16 * P;
                    for (int i = 0; i < N; ++i)
                        cur[i].at += 16 * P;
                    x += 16;
                    continue;
                }
            }
            if (inPlace(x, o)) {
                // Loads accept any alignment (aligned sources would give the
                // same values).
                for (int i = 0; i < N; ++i)
                    src[i] = reinterpret_cast<const uint8_t*>(cur[i].at);
                op.template Group<false, 2>(reinterpret_cast<uint8_t*>(o), src);
                o += 8 * P;
                for (int i = 0; i < N; ++i)
                    cur[i].at += 8 * P;
                x += 8;
                continue;
            }
            int64_t count = 1;
            while (count < 8 && x + count < band.x1 && !inPlace(x + count, o + static_cast<uintptr_t>(count * P)))
                ++count;
            alignas(16) uint8_t copy[N][8 * P];
            alignas(16) uint8_t result[8 * P];
            for (int i = 0; i < N; ++i) {
                std::memset(copy[i], 0, sizeof copy[i]);
                for (int64_t k = 0; k < count; ++k)
                    if (cur[i].Covers(static_cast<int32_t>(x + k), y))
                        std::memcpy(copy[i] + k * P, reinterpret_cast<const uint8_t*>(cur[i].at + static_cast<uintptr_t>(k * P)),
                                    P);
                src[i] = copy[i];
            }
            op.template Group<false, 2>(result, src);
            std::memcpy(reinterpret_cast<uint8_t*>(o), result, static_cast<size_t>(count * P));
            o += static_cast<uintptr_t>(count * P);
            for (int i = 0; i < N; ++i)
                cur[i].at += static_cast<uintptr_t>(count * P);
            x += count;
        }
        o += rowStep;
        for (int i = 0; i < N; ++i)
            cur[i].at += static_cast<uintptr_t>(cur[i].stride - width * P);
        const int64_t done = static_cast<int64_t>(y) - band.y0;
        if ((done & 31) == 0)
            progress.Update(static_cast<uint64_t>(done), static_cast<uint64_t>(height));
    }
}

template <class Op, class Block>
void RunTwo(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
            Image::Progress& progress, const Block& block)
{
    const Op op(block);
    constexpr int64_t P = Op::X::kPixel;
    Cursor cur[2] = {MakeCursor(in0, band, P, Op::kReads0), MakeCursor(in1, band, P, true)};
    Walk(out, cur, band, progress, op);
}

template <KernelFormat F>
void ColorKeyBandOf(ColorKeyMode mode, const ImageView& out, const ImageView& in0, const ImageView& in1,
                    const Rect& band, Image::Progress& progress, const ColorKeyRange& range, const float* cc)
{
    if (mode == ColorKeyMode::ColorKeyCC || mode == ColorKeyMode::ColorKeyCCInv) {
        const float identity[3] = {0.0f, 1.0f, 1.0f};
        const ColorKeyCCParamBlock block = MakeColorKeyCCParamBlock(range, cc ? cc : identity);
        if (mode == ColorKeyMode::ColorKeyCC)
            RunTwo<KeyCCOp<F, false>>(out, in0, in1, band, progress, block);
        else
            RunTwo<KeyCCOp<F, true>>(out, in0, in1, band, progress, block);
        return;
    }
    const ColorKeyParamBlock block = MakeColorKeyParamBlock(range);
    switch (mode) {
    case ColorKeyMode::ColorKey: return RunTwo<KeyBlendOp<F, false>>(out, in0, in1, band, progress, block);
    case ColorKeyMode::ColorKeyInv: return RunTwo<KeyBlendOp<F, true>>(out, in0, in1, band, progress, block);
    case ColorKeyMode::ColorKeyMask: return RunTwo<MaskOp<F, false, true>>(out, in0, in1, band, progress, block);
    case ColorKeyMode::ColorKeyMaskInv: return RunTwo<MaskOp<F, true, true>>(out, in0, in1, band, progress, block);
    case ColorKeyMode::ColorKeyMaskAlpha:
        return RunTwo<MaskOp<F, false, false>>(out, in0, in1, band, progress, block);
    case ColorKeyMode::ColorKeyMaskAlphaInv:
        return RunTwo<MaskOp<F, true, false>>(out, in0, in1, band, progress, block);
    default: return;
    }
}

void ColorKeyBand(ColorKeyMode mode, KernelFormat format, const ImageView& out, const ImageView& in0,
                  const ImageView& in1, const Rect& band, Image::Progress& progress, const ColorKeyRange& range,
                  const float* cc)
{
    DispatchKernelFormat(format, [&](auto tag) {
        ColorKeyBandOf<decltype(tag)::format>(mode, out, in0, in1, band, progress, range, cc);
    });
}

void CCBand(KernelFormat format, const ImageView& out, const ImageView& in, const Rect& band,
            Image::Progress& progress, const float cc[3])
{
    const CCParamBlock block = MakeCCParamBlock(cc);
    DispatchKernelFormat(format, [&](auto tag) {
        using Op = CCOp<decltype(tag)::format>;
        const Op op(block);
        Cursor cur[1] = {MakeCursor(in, band, Op::X::kPixel, true)};
        Walk(out, cur, band, progress, op);
    });
}

#undef VQ_CK_INLINE
