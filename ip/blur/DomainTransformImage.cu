// The domain-transform blur's distance images on CUDA: one float per pixel,
// 1 + scale x the sum over the four channels of the absolute difference to
// the next pixel along the axis (DX, DY), or of the magnitude of a
// derivative image (DX0, DY0); reads clamp to the input's rectangle, and an
// input without pixels gives a flat step of 1. AddEdges adds an edge
// image's channel sum x scale to a distance image. Entries are named by the
// input's sample type ("DTBlurImageDX_UInt8"), the lowest type of the launch.
#include "gpgpu/CudaKernelRecords.cuh"

template <class T>
__device__ float StepSum(const BufferData& in, const T* a, const T* b, float scale)
{
    float t[4];
    for (int c = 0; c < 4; ++c)
        t[c] = b ? fabsf(ToUnit(in, b[c]) - ToUnit(in, a[c])) : fabsf(ToUnit(in, a[c]));
    return (((t[0] + t[1]) + t[2]) + t[3]) * scale + 1.0f;
}

// dx, dy: the step to the pixel compared with; 0, 0 for a magnitude.
template <class T>
__device__ void Distance(const BufferData& out, const TextureData& in, float scale, int dx, int dy)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    float* o = PixelAt<float, 1>(out, x, y);
    if (!HasPixels(in.data)) {
        *o = 1.0f;
        return;
    }
    const T* a = ClampedPixel<T, 4>(in.data, x, y);
    const T* b = dx || dy ? ClampedPixel<T, 4>(in.data, x + dx, y + dy) : nullptr;
    *o = StepSum<T>(in.data, a, b, scale);
}

template <class T>
__device__ void AddEdges(const BufferData& out, const TextureData& edges, const TextureData& distance, float scale)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !Inside(edges.data, x, y) || !Inside(distance.data, x, y))
        return;
    const T* e = PixelAt<const T, 4>(edges.data, x, y);
    const float sum = (((SampleValue(e[0]) + SampleValue(e[1])) + SampleValue(e[2])) + SampleValue(e[3])) * scale;
    const float unit = sum / (SampleRange<T>::full * edges.data.scale);
    *PixelAt<float, 1>(out, x, y) = unit + *PixelAt<const float, 1>(distance.data, x, y);
}

#define VQ_DT_IMAGE(T, Word)                                                                                           \
    extern "C" __global__ void DTBlurImageDX_##Word(BufferData out, TextureData in, float scale)                      \
    {                                                                                                                  \
        Distance<T>(out, in, scale, 1, 0);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void DTBlurImageDY_##Word(BufferData out, TextureData in, float scale)                      \
    {                                                                                                                  \
        Distance<T>(out, in, scale, 0, 1);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void DTBlurImageDX0_##Word(BufferData out, TextureData in, float scale)                     \
    {                                                                                                                  \
        Distance<T>(out, in, scale, 0, 0);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void DTBlurImageDY0_##Word(BufferData out, TextureData in, float scale)                     \
    {                                                                                                                  \
        Distance<T>(out, in, scale, 0, 0);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void DTBlurImageAddEdges_##Word(BufferData out, TextureData edges, TextureData distance,    \
                                                          float scale)                                                 \
    {                                                                                                                  \
        AddEdges<T>(out, edges, distance, scale);                                                                      \
    }

VQ_DT_IMAGE(unsigned char, UInt8)
VQ_DT_IMAGE(unsigned short, UInt16)
VQ_DT_IMAGE(short, SInt16)
VQ_DT_IMAGE(__half, Half)
VQ_DT_IMAGE(float, Float)
