// The mask filter on CUDA (program "Mask", entries "Mask<mode>[Inv]_<order>_
// <type>"). Per pixel a mask value m from the third input, the mean of its
// colour channels (the integer mean, truncated) or its alpha, with white at
// 1 and 0 outside that input; 1 - m when inverted; then
//   composite: every channel = first + (second - first) x m
//   RGB target: colour channels = m x white, alpha = the first input's
//   alpha target: all four channels = m x white
// Integer results are truncated toward zero and saturated.
#include "gpgpu/CudaKernelRecords.cuh"

template <int R, int G, int B, int A, class T, bool FromColor>
__device__ float MaskValue(const BufferData& b, const T* p)
{
    if (!p)
        return 0.0f;
    if (FromColor) {
        if (SampleRange<T>::full == 1.0f)
            return ((SampleValue(p[R]) + SampleValue(p[G])) + SampleValue(p[B])) / 3.0f;
        const int sum = int(SampleValue(p[R])) + int(SampleValue(p[G])) + int(SampleValue(p[B]));
        return ToUnit<T>(b, T(sum / 3));
    }
    return ToUnit<T>(b, p[A]);
}

// Target 0 composite, 1 colour channels, 2 all channels.
template <int R, int G, int B, int A, class T, bool FromColor, int Target, bool Inv>
__device__ void Mask(const BufferData& out, const TextureData& first, const TextureData& second,
                     const TextureData& mask)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    float m = MaskValue<R, G, B, A, T, FromColor>(mask.data, BorderPixel<T, 4>(mask.data, x, y));
    if (Inv)
        m = 1.0f - m;
    T* o = PixelAt<T, 4>(out, x, y);
    const float white = SampleRange<T>::full * out.scale;
    if (Target == 0) {
        if (!HasPixels(first.data) || !HasPixels(second.data))
            return;
        const T* a = ClampedPixel<T, 4>(first.data, x, y);
        const T* b = ClampedPixel<T, 4>(second.data, x, y);
        for (int c = 0; c < 4; ++c) {
            const float u = SampleValue(a[c]), v = SampleValue(b[c]);
            o[c] = StoreTruncated<T>((v - u) * m + u);
        }
    } else {
        const T v = StoreTruncated<T>(m * white);
        T alpha = v;
        if (Target == 1) {
            if (!HasPixels(first.data))
                return;
            alpha = ClampedPixel<T, 4>(first.data, x, y)[A];
        }
        o[R] = v;
        o[G] = v;
        o[B] = v;
        o[A] = alpha;
    }
}

#define VQ_MASK_ENTRY(Name, FromColor, Target, Inv, Order, R, G, B, A, T, Word)                                        \
    extern "C" __global__ void Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,         \
                                                       TextureData mask)                                               \
    {                                                                                                                  \
        Mask<R, G, B, A, T, FromColor, Target, Inv>(out, first, second, mask);                                        \
    }
#define VQ_MASK_MODES(Order, R, G, B, A, T, Word)                                                                      \
    VQ_MASK_ENTRY(MaskCompRGB, true, 0, false, Order, R, G, B, A, T, Word)                                             \
    VQ_MASK_ENTRY(MaskCompRGBInv, true, 0, true, Order, R, G, B, A, T, Word)                                           \
    VQ_MASK_ENTRY(MaskCompAlpha, false, 0, false, Order, R, G, B, A, T, Word)                                          \
    VQ_MASK_ENTRY(MaskCompAlphaInv, false, 0, true, Order, R, G, B, A, T, Word)                                        \
    VQ_MASK_ENTRY(MaskRGBRGB, true, 1, false, Order, R, G, B, A, T, Word)                                              \
    VQ_MASK_ENTRY(MaskRGBRGBInv, true, 1, true, Order, R, G, B, A, T, Word)                                            \
    VQ_MASK_ENTRY(MaskRGBAlpha, false, 1, false, Order, R, G, B, A, T, Word)                                           \
    VQ_MASK_ENTRY(MaskRGBAlphaInv, false, 1, true, Order, R, G, B, A, T, Word)                                         \
    VQ_MASK_ENTRY(MaskAlphaRGB, true, 2, false, Order, R, G, B, A, T, Word)                                            \
    VQ_MASK_ENTRY(MaskAlphaRGBInv, true, 2, true, Order, R, G, B, A, T, Word)                                          \
    VQ_MASK_ENTRY(MaskAlphaAlpha, false, 2, false, Order, R, G, B, A, T, Word)                                         \
    VQ_MASK_ENTRY(MaskAlphaAlphaInv, false, 2, true, Order, R, G, B, A, T, Word)
#define VQ_MASK_TYPE(T, Word)                                                                                          \
    VQ_MASK_MODES(RGBA, 0, 1, 2, 3, T, Word)                                                                           \
    VQ_MASK_MODES(ARGB, 1, 2, 3, 0, T, Word)                                                                           \
    VQ_MASK_MODES(BGRA, 2, 1, 0, 3, T, Word)

VQ_MASK_TYPE(unsigned char, UInt8)
VQ_MASK_TYPE(short, SInt16)
VQ_MASK_TYPE(unsigned short, UInt16)
VQ_MASK_TYPE(__half, Half)
VQ_MASK_TYPE(float, Float)
