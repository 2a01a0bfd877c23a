// What every CUDA kernel of ours takes: the buffer and texture records the
// launchers fill (the layout of VQ::CU::CudaBufferData and CudaTextureData),
// and the pixel addressing shared by the kernels. Threads map to the
// output's pixels from its first one; inputs are read at the same image
// coordinates through their own rectangle and pitch.
#pragma once
#include <cuda_fp16.h>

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

// The output pixel this thread writes; false outside the output.
__device__ inline bool OutputPixel(const BufferData& out, int& x, int& y)
{
    x = out.rect[0] + int(blockIdx.x * blockDim.x + threadIdx.x);
    y = out.rect[1] + int(blockIdx.y * blockDim.y + threadIdx.y);
    return x < out.rect[2] && y < out.rect[3];
}

__device__ inline bool Inside(const BufferData& b, int x, int y)
{
    return x >= b.rect[0] && y >= b.rect[1] && x < b.rect[2] && y < b.rect[3];
}

// The first sample of pixel (x, y) of a buffer of N samples per pixel.
template <class T, int N>
__device__ inline T* PixelAt(const BufferData& b, int x, int y)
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

template <class T> __device__ inline float SampleValue(T v) { return float(v); }
template <> __device__ inline float SampleValue(__half v) { return __half2float(v); }

template <class T> __device__ inline float ToUnit(const BufferData& b, T v)
{
    return SampleValue(v) / (SampleRange<T>::full * b.scale);
}

// Rounds half up (half away from zero below 0) and saturates; NaN goes to
// the lower bound. Floating-point samples are stored as they are.
template <class T> __device__ inline T FromUnit(const BufferData& b, float u)
{
    const float top = fminf(SampleRange<T>::full, b.maximum * SampleRange<T>::full * b.scale);
    float w = u * SampleRange<T>::full * b.scale;
    const float r = w >= 0.0f ? 0.5f : -0.5f;
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > top)
        w = top;
    return T(int(w + r));
}
template <> __device__ inline float FromUnit<float>(const BufferData&, float u) { return u; }
template <> __device__ inline __half FromUnit<__half>(const BufferData&, float u) { return __float2half_rn(u); }

// A texture record's pixel with clamp addressing (the nearest edge pixel)
// or border addressing (null outside: all channels zero).
template <class T, int N>
__device__ inline const T* ClampedPixel(const BufferData& b, int x, int y)
{
    x = min(max(x, b.rect[0]), b.rect[2] - 1);
    y = min(max(y, b.rect[1]), b.rect[3] - 1);
    return PixelAt<const T, N>(b, x, y);
}
template <class T, int N>
__device__ inline const T* BorderPixel(const BufferData& b, int x, int y)
{
    return Inside(b, x, y) ? PixelAt<const T, N>(b, x, y) : nullptr;
}
__device__ inline bool HasPixels(const BufferData& b) { return b.rect[0] < b.rect[2] && b.rect[1] < b.rect[3]; }

// Truncates toward zero and saturates; NaN goes to the lower bound.
template <class T> __device__ inline T StoreTruncated(float w)
{
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > SampleRange<T>::full)
        w = SampleRange<T>::full;
    return T(int(w));
}
template <> __device__ inline float StoreTruncated<float>(float w) { return w; }
template <> __device__ inline __half StoreTruncated<__half>(float w) { return __float2half_rn(w); }

// Rounds to nearest, ties to even, and saturates; NaN goes to the lower
// bound.
template <class T> __device__ inline T StoreNearestEven(float w)
{
    if (!(w > SampleRange<T>::lo))
        w = SampleRange<T>::lo;
    if (w > SampleRange<T>::full)
        w = SampleRange<T>::full;
    return T(int(rintf(w)));
}
template <> __device__ inline float StoreNearestEven<float>(float w) { return w; }
template <> __device__ inline __half StoreNearestEven<__half>(float w) { return __float2half_rn(w); }
