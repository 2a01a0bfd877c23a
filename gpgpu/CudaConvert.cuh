// One pixel of the CUDA back end's conversion kernels (CudaConvert.cu), for
// the device and the host: destination channel p = source channel
// swizzle[p] (p itself where swizzle[p] is not a channel), times scale,
// stored in the destination's type (integers rounded to nearest, ties to
// even, saturated). The source is read at the same image coordinates.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqConvert {

template <class T> struct Sample;
template <> struct Sample<unsigned char> {
    VQ_HD static float Load(unsigned char v) { return float(v); }
    VQ_HD static unsigned char Store(float v) { return (unsigned char)fminf(fmaxf(rintf(v), 0.0f), 255.0f); }
    static constexpr float kMax = 255.0f;
};
template <> struct Sample<signed char> {
    VQ_HD static float Load(signed char v) { return float(v); }
    VQ_HD static signed char Store(float v) { return (signed char)fminf(fmaxf(rintf(v), -128.0f), 127.0f); }
    static constexpr float kMax = 127.0f;
};
template <> struct Sample<unsigned short> {
    VQ_HD static float Load(unsigned short v) { return float(v); }
    VQ_HD static unsigned short Store(float v)
    {
        return (unsigned short)fminf(fmaxf(rintf(v), 0.0f), 65535.0f);
    }
    static constexpr float kMax = 65535.0f;
};
template <> struct Sample<short> {
    VQ_HD static float Load(short v) { return float(v); }
    VQ_HD static short Store(float v) { return (short)fminf(fmaxf(rintf(v), -32768.0f), 32767.0f); }
    static constexpr float kMax = 32767.0f;
};
template <> struct Sample<SampleHalf> {
    VQ_HD static float Load(SampleHalf v) { return HalfValue(v); }
    VQ_HD static SampleHalf Store(float v) { return HalfOf(v); }
    static constexpr float kMax = 65504.0f;
};
template <> struct Sample<float> {
    VQ_HD static float Load(float v) { return v; }
    VQ_HD static float Store(float v) { return v; }
    static constexpr float kMax = 3.402823466e38f;
};

// Mode 0 reorders only; 1 scales; 2 scales and keeps results within the
// 15-bit range of a white value of 0x8000. Output pixels outside the source
// are left as they are.
template <class S, class D, int N, int Mode>
VQ_HD inline void ConvertPixel(const BufferData& out, const BufferData& src, int x, int y, const int swizzle[4],
                               float scale)
{
    if (!Inside(src, x, y))
        return;
    const S* s = PixelAt<const S, N>(src, x, y);
    D* d = PixelAt<D, N>(out, x, y);
    for (int p = 0; p < N; ++p) {
        const int from = swizzle[p] < N ? swizzle[p] : p;
        float v = Sample<S>::Load(s[from]);
        if (Mode != 0)
            v *= scale;
        if (Mode == 2)
            v = fminf(fmaxf(v, 0.0f), 32768.0f);
        d[p] = Sample<D>::Store(v);
    }
}

} // namespace VqConvert
