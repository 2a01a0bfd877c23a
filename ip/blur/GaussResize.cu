// The resampling passes of the reduced-resolution Gaussian on CUDA (program
// "GaussResize": "GaussResizeX", "GaussResizeY" and their "Blend" forms):
// each full-resolution target pixel is a weighted mean of the reduced
// source's pixels near its position. "filtParams" = {source pixels per
// target pixel, the weight's exponent factor, the window's half width in
// source pixels, the source's origin relative to the target's in target
// pixels}; a source pixel at distance d (times "ratio") weighs
// exp(factor x d^2); at most "maxLen" taps. Reads clamp to the source.
// Entries "GaussResizeX_<channels>_<type>".
#include "ip/blur/ConvolveKernels.cuh"

template <class T, int N, int AX>
__device__ void Resize(const BufferData& out, const TextureData& in, int maxLen, float ratio, const Floats4& p)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    T* o = PixelAt<T, N>(out, x, y);
    if (!HasPixels(in.data)) {
        for (int ch = 0; ch < N; ++ch)
            o[ch] = FromUnit<T>(out, 0.0f);
        return;
    }
    const int t = AX == 0 ? x - out.rect[0] : y - out.rect[1];
    const float position = (float(t) - p.v[3]) * p.v[0];
    const int first = int(ceilf(position - p.v[2]));
    const int last = int(floorf(position + p.v[2]));
    const int count = min(max(last - first + 1, 1), max(maxLen, 1));
    float acc[N] = {};
    float total = 0.0f;
    for (int j = first; j < first + count; ++j) {
        const float d = (float(j) - position) * ratio;
        const float w = expf(p.v[1] * (d * d));
        const T* s = ClampedPixel<T, N>(in.data, AX == 0 ? in.data.rect[0] + j : x, AX == 1 ? in.data.rect[1] + j : y);
        for (int ch = 0; ch < N; ++ch)
            acc[ch] += w * ToUnit(in.data, s[ch]);
        total += w;
    }
    for (int ch = 0; ch < N; ++ch)
        o[ch] = FromUnit<T>(out, total > 0.0f ? acc[ch] / total : 0.0f);
}

#define VQ_RESIZE(Name, AX, T, N, Word)                                                                                \
    extern "C" __global__ void Name##_##N##_##Word(BufferData out, TextureData in, int maxLen, float ratio,           \
                                                   Floats4 p)                                                          \
    {                                                                                                                  \
        Resize<T, N, AX>(out, in, maxLen, ratio, p);                                                                   \
    }
#define VQ_RESIZE_TYPE(T, Word)                                                                                        \
    VQ_RESIZE(GaussResizeX, 0, T, 1, Word)                                                                             \
    VQ_RESIZE(GaussResizeX, 0, T, 4, Word)                                                                             \
    VQ_RESIZE(GaussResizeY, 1, T, 1, Word)                                                                             \
    VQ_RESIZE(GaussResizeY, 1, T, 4, Word)                                                                             \
    VQ_RESIZE(GaussResizeBlendX, 0, T, 1, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendX, 0, T, 4, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendY, 1, T, 1, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendY, 1, T, 4, Word)

VQ_RESIZE_TYPE(unsigned char, UInt8)
VQ_RESIZE_TYPE(unsigned short, UInt16)
VQ_RESIZE_TYPE(short, SInt16)
VQ_RESIZE_TYPE(__half, Half)
VQ_RESIZE_TYPE(float, Float)
