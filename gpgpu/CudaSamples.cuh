// The buffer and texture records our CUDA kernels take (the layout of
// VQ::CU::CudaBufferData and CudaTextureData), the pixel addressing the
// kernels share and the conversions between samples and unit values. All of
// it compiles for the device and for the host: a host test fills the records
// with host pointers and runs a program's per-pixel functions over them.
#pragma once
#include <math.h>
#include <stddef.h>

#include "gpgpu/CudaHostDevice.h"

// Half-precision samples: the toolkit's type where its header is there (on
// the device, or on a host that includes it first), else a host stand-in with
// the same bits and the same rounding (nearest, ties to even).
#if defined(__CUDACC__) || defined(__CUDA_FP16_H__)
#include <cuda_fp16.h>
typedef __half SampleHalf;
VQ_HD inline float HalfValue(SampleHalf h) { return __half2float(h); }
VQ_HD inline SampleHalf HalfOf(float v) { return __float2half_rn(v); }
#else
#include <cstdint>

#include "gpgpu/HalfFloat.h"
struct SampleHalf {
    uint16_t bits;
};
inline float HalfValue(SampleHalf h) { return VQ::GPGPU::HalfToFloat(h.bits); }
inline SampleHalf HalfOf(float v) { return SampleHalf{VQ::GPGPU::FloatToHalf(v)}; }
#endif

struct BufferData {
    unsigned long long pointer;
    unsigned long long reserved;
    int rect[4];
    unsigned pitch;  // in pixels
    float scale;
    float maximum;
    unsigned padding;
};

struct TextureData {
    BufferData data;
    unsigned long long texture;
};

VQ_HD inline bool Inside(const BufferData& b, int x, int y)
{
    return x >= b.rect[0] && y >= b.rect[1] && x < b.rect[2] && y < b.rect[3];
}

VQ_HD inline int ClampIndex(int v, int lo, int hi)
{
#if defined(__CUDA_ARCH__)
    return min(max(v, lo), hi);
#else
    return v < lo ? lo : v > hi ? hi : v;
#endif
}

// The first sample of pixel (x, y) of a buffer of N samples per pixel.
template <class T, int N>
VQ_HD inline T* PixelAt(const BufferData& b, int x, int y)
{
    return reinterpret_cast<T*>(b.pointer) + (size_t(y - b.rect[1]) * b.pitch + size_t(x - b.rect[0])) * N;
}

// Samples as unit values (1.0 = white) and back. Integer samples on the
// device span their type's range; the record's scale maps that range to the
// white of the program's pixel format (1 unless native formats are on), and
// its maximum limits results (1.0 when the format clamps).
template <class T> struct SampleRange { static constexpr float full = 1.0f, lo = -3.402823466e38f; };
template <> struct SampleRange<unsigned char> { static constexpr float full = 255.0f, lo = 0.0f; };
template <> struct SampleRange<signed char> { static constexpr float full = 127.0f, lo = -128.0f; };
template <> struct SampleRange<unsigned short> { static constexpr float full = 65535.0f, lo = 0.0f; };
template <> struct SampleRange<short> { static constexpr float full = 32767.0f, lo = -32768.0f; };

template <class T> VQ_HD inline float SampleValue(T v) { return float(v); }
template <> VQ_HD inline float SampleValue(SampleHalf v) { return HalfValue(v); }

template <class T> VQ_HD inline float ToUnit(const BufferData& b, T v)
{
    return SampleValue(v) / (SampleRange<T>::full * b.scale);
}

// The white of a record's samples in device levels: the type's full range
// times the record's scale (255, 0x4000, 0x8000 or 0xFFFF for the integer
// types: the scale is the white over the full range, and the product gives
// the white back exactly). Results stop at the type's top, or at white where
// the record's maximum clamps (a 15-bit layer held in its own levels), as the
// processor's stores stop at the depth's top.
template <class T> VQ_HD inline float SampleWhite(const BufferData& b) { return SampleRange<T>::full * b.scale; }
template <class T> VQ_HD inline float SampleTop(const BufferData& b)
{
    return fminf(SampleRange<T>::full, b.maximum * SampleWhite<T>(b));
}

// Rounds half up (half away from zero below 0) and saturates; NaN goes to
// the lower bound. The unit value meets the white in one product, as on the
// processor: through the full range and then the scale it would be rounded
// twice, a level off at some ties. Floating-point samples are stored as they
// are.
template <class T> VQ_HD inline T FromUnit(const BufferData& b, float u)
{
    const float top = SampleTop<T>(b);
    float w = u * SampleWhite<T>(b);
    const float r = w >= 0.0f ? 0.5f : -0.5f;
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > top)
        w = top;
    return T(int(w + r));
}
template <> VQ_HD inline float FromUnit<float>(const BufferData&, float u) { return u; }
template <> VQ_HD inline SampleHalf FromUnit<SampleHalf>(const BufferData&, float u) { return HalfOf(u); }

// A texture record's pixel with clamp addressing (the nearest edge pixel)
// or border addressing (null outside: all channels zero).
template <class T, int N>
VQ_HD inline const T* ClampedPixel(const BufferData& b, int x, int y)
{
    x = ClampIndex(x, b.rect[0], b.rect[2] - 1);
    y = ClampIndex(y, b.rect[1], b.rect[3] - 1);
    return PixelAt<const T, N>(b, x, y);
}
template <class T, int N>
VQ_HD inline const T* BorderPixel(const BufferData& b, int x, int y)
{
    return Inside(b, x, y) ? PixelAt<const T, N>(b, x, y) : nullptr;
}
VQ_HD inline bool HasPixels(const BufferData& b) { return b.rect[0] < b.rect[2] && b.rect[1] < b.rect[3]; }

// Results in device levels (w), stored into a record's samples: truncated
// toward zero, or rounded to nearest with ties to even, and saturated to the
// type's range and the record's top (SampleTop); NaN goes to the lower
// bound. Floating-point samples are stored as they are.
template <class T> VQ_HD inline T StoreTruncated(const BufferData& b, float w)
{
    const float top = SampleTop<T>(b);
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > top)
        w = top;
    return T(int(w));
}
template <> VQ_HD inline float StoreTruncated<float>(const BufferData&, float w) { return w; }
template <> VQ_HD inline SampleHalf StoreTruncated<SampleHalf>(const BufferData&, float w) { return HalfOf(w); }

template <class T> VQ_HD inline T StoreNearestEven(const BufferData& b, float w)
{
    const float top = SampleTop<T>(b);
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > top)
        w = top;
    return T(int(rintf(w)));
}
template <> VQ_HD inline float StoreNearestEven<float>(const BufferData&, float w) { return w; }
template <> VQ_HD inline SampleHalf StoreNearestEven<SampleHalf>(const BufferData&, float w) { return HalfOf(w); }
