// The sampled-Gaussian convolution along one axis that the "Convolve",
// "ConvolveDT" and "GaussResize" modules share. "ksetup" generates the
// normalised weights: W(0) is its fourth value, W(1) its first, and each
// next weight is the previous one times a ratio that starts at its second
// value and is multiplied by its third at every step; the taps run over the
// offsets -(support - 1) .. support - 1. With a subsample u > 1 the target
// covers 1/u of the source along the axis: target pixel t (counted from the
// target's near edge) samples the source at near edge + t x u, the phase the
// resampling kernels undo. Reads clamp to the input's rectangle.
#pragma once
#include "gpgpu/CudaSamples.cuh"

struct Floats4 {
    float v[4];
};

// The source pixel a target pixel centres on, and the step along the axis.
template <int AX>
VQ_HD inline void SourceCentre(const BufferData& out, int x, int y, int subsample, int& sx, int& sy)
{
    const int u = subsample > 1 ? subsample : 1;
    sx = AX == 0 ? out.rect[0] + (x - out.rect[0]) * u : x;
    sy = AX == 1 ? out.rect[1] + (y - out.rect[1]) * u : y;
}

// ORDER 0: the Gaussian; 1: its first derivative (weights x i, odd); 2: its
// second (weights x ((i / radius)^2 - 1)). acc receives N unit values.
template <class T, int N, int AX, int ORDER>
VQ_HD inline void ConvolveAt(const BufferData& in, int sx, int sy, float radius, int support, const Floats4& k,
                                  float* acc)
{
    const T* c = ClampedPixel<T, N>(in, sx, sy);
    for (int ch = 0; ch < N; ++ch)
        acc[ch] = ORDER == 0 ? k.v[3] * ToUnit(in, c[ch]) : ORDER == 2 ? -k.v[3] * ToUnit(in, c[ch]) : 0.0f;
    float w = k.v[0], ratio = k.v[1];
    for (int i = 1; i < support; ++i) {
        const int dx = AX == 0 ? i : 0, dy = AX == 1 ? i : 0;
        const T* a = ClampedPixel<T, N>(in, sx + dx, sy + dy);
        const T* b = ClampedPixel<T, N>(in, sx - dx, sy - dy);
        float f = w;
        if (ORDER == 1)
            f = float(i) * w;
        else if (ORDER == 2) {
            const float q = float(i) / radius;
            f = w * (q * q - 1.0f);
        }
        for (int ch = 0; ch < N; ++ch) {
            const float va = ToUnit(in, a[ch]), vb = ToUnit(in, b[ch]);
            acc[ch] += f * (ORDER == 1 ? va - vb : va + vb);
        }
        w *= ratio;
        ratio *= k.v[2];
    }
}

// One target pixel of "Convolve": zeros for an input without pixels.
template <class T, int N, int AX, int ORDER>
VQ_HD inline void ConvolvePixel(const BufferData& out, const TextureData& in, int x, int y, float radius, int support,
                                int subsample, const Floats4& k)
{
    T* o = PixelAt<T, N>(out, x, y);
    if (!HasPixels(in.data)) {
        for (int ch = 0; ch < N; ++ch)
            o[ch] = FromUnit<T>(out, 0.0f);
        return;
    }
    float acc[N];
    int sx, sy;
    SourceCentre<AX>(out, x, y, subsample, sx, sy);
    ConvolveAt<T, N, AX, ORDER>(in.data, sx, sy, radius, support, k, acc);
    for (int ch = 0; ch < N; ++ch)
        o[ch] = FromUnit<T>(out, acc[ch]);
}

// One distance of "ConvolveDT": 1 + thresh x the sum of the magnitudes of
// the four channels' first derivatives (1 for an input without pixels).
template <class T, int AX>
VQ_HD inline void ConvolveDTPixel(const BufferData& out, const TextureData& in, int x, int y, int support,
                                  int subsample, const Floats4& k, float thresh)
{
    float* o = PixelAt<float, 1>(out, x, y);
    if (!HasPixels(in.data)) {
        *o = 1.0f;
        return;
    }
    int sx, sy;
    SourceCentre<AX>(out, x, y, subsample, sx, sy);
    float d[4];
    ConvolveAt<T, 4, AX, 1>(in.data, sx, sy, 1.0f, support, k, d);
    *o = (((fabsf(d[0]) + fabsf(d[1])) + fabsf(d[2])) + fabsf(d[3])) * thresh + 1.0f;
}

// One target pixel of "GaussResize" (its parameters in GaussResize.cu):
// zeros for a source without pixels.
template <class T, int N, int AX>
VQ_HD inline void ResizePixel(const BufferData& out, const TextureData& in, int x, int y, int maxLen, float ratio,
                              const Floats4& p)
{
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
    const int span = last - first + 1 > 1 ? last - first + 1 : 1;
    const int limit = maxLen > 1 ? maxLen : 1;
    const int count = span < limit ? span : limit;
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
