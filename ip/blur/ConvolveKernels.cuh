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
#include "gpgpu/CudaKernelRecords.cuh"

struct Floats4 {
    float v[4];
};

// The source pixel a target pixel centres on, and the step along the axis.
template <int AX>
__device__ inline void SourceCentre(const BufferData& out, int x, int y, int subsample, int& sx, int& sy)
{
    const int u = subsample > 1 ? subsample : 1;
    sx = AX == 0 ? out.rect[0] + (x - out.rect[0]) * u : x;
    sy = AX == 1 ? out.rect[1] + (y - out.rect[1]) * u : y;
}

// ORDER 0: the Gaussian; 1: its first derivative (weights x i, odd); 2: its
// second (weights x ((i / radius)^2 - 1)). acc receives N unit values.
template <class T, int N, int AX, int ORDER>
__device__ inline void ConvolveAt(const BufferData& in, int sx, int sy, float radius, int support, const Floats4& k,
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
