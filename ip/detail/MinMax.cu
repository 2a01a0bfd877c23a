// The minimum and maximum filters on CUDA (program "MinMax", variants
// "<entry>_<type>"): per channel, alpha included, the largest ("Max",
// "MaxX", "MaxY") or smallest ("Min", "MinMaxX", "MinMaxY") value of the
// input pixels in a window: 3 x 3 for the one-pass entries, 2r + 1 along a
// row or a column for the passes. A window without any input pixel gives
// zeros. The passes launch one thread per block of 2r + 1 outputs along the
// pass (the filter's launch sizes); each thread scans its outputs' windows
// directly, so the scratch buffer the launch carries is not needed.
#include "gpgpu/CudaKernelRecords.cuh"

// The extreme is one of the input samples and is stored as it is (a 15-bit
// sample above white too, as the processor's filter keeps it).
template <class T> __device__ inline T KeptSample(float v) { return T(v); }
template <> __device__ inline __half KeptSample<__half>(float v) { return HalfOf(v); }

template <class T, bool IsMax>
__device__ void Window(const BufferData& in, int x0, int y0, int x1, int y1, T* o)
{
    // Only the window's part inside the input counts.
    x0 = max(x0, in.rect[0]);
    y0 = max(y0, in.rect[1]);
    x1 = min(x1, in.rect[2] - 1);
    y1 = min(y1, in.rect[3] - 1);
    if (x0 > x1 || y0 > y1) {
        for (int c = 0; c < 4; ++c)
            o[c] = T(0.0f);
        return;
    }
    float best[4];
    const T* first = PixelAt<const T, 4>(in, x0, y0);
    for (int c = 0; c < 4; ++c)
        best[c] = SampleValue(first[c]);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const T* p = PixelAt<const T, 4>(in, x, y);
            for (int c = 0; c < 4; ++c)
                best[c] = IsMax ? fmaxf(best[c], SampleValue(p[c])) : fminf(best[c], SampleValue(p[c]));
        }
    for (int c = 0; c < 4; ++c)
        o[c] = KeptSample<T>(best[c]);
}

template <class T, bool IsMax>
__device__ void OnePass(const BufferData& out, const TextureData& in)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    Window<T, IsMax>(in.data, x - 1, y - 1, x + 1, y + 1, PixelAt<T, 4>(out, x, y));
}

// Axis 0 along rows (thread x: a block of outputs, thread y: the row), 1
// along columns (thread x: the column, thread y: a block of outputs).
template <class T, bool IsMax, int Axis>
__device__ void Pass(const BufferData& out, const TextureData& in, int radius)
{
    const int W = 2 * radius + 1;
    const int block = int(Axis == 0 ? blockIdx.x * blockDim.x + threadIdx.x : blockIdx.y * blockDim.y + threadIdx.y);
    const int line = int(Axis == 0 ? blockIdx.y * blockDim.y + threadIdx.y : blockIdx.x * blockDim.x + threadIdx.x);
    const int y = Axis == 0 ? out.rect[1] + line : 0;
    const int x = Axis == 1 ? out.rect[0] + line : 0;
    if ((Axis == 0 && y >= out.rect[3]) || (Axis == 1 && x >= out.rect[2]))
        return;
    for (int j = 0; j < W; ++j) {
        const int at = (Axis == 0 ? out.rect[0] : out.rect[1]) + block * W + j;
        if (at >= (Axis == 0 ? out.rect[2] : out.rect[3]))
            return;
        if (Axis == 0)
            Window<T, IsMax>(in.data, at - radius, y, at + radius, y, PixelAt<T, 4>(out, at, y));
        else
            Window<T, IsMax>(in.data, x, at - radius, x, at + radius, PixelAt<T, 4>(out, x, at));
    }
}

#define VQ_MINMAX_TYPE(T, Word)                                                                                        \
    extern "C" __global__ void Max_##Word(BufferData out, TextureData in) { OnePass<T, true>(out, in); }              \
    extern "C" __global__ void Min_##Word(BufferData out, TextureData in) { OnePass<T, false>(out, in); }             \
    extern "C" __global__ void MaxX_##Word(BufferData out, TextureData in, int radius, unsigned long long)             \
    {                                                                                                                  \
        Pass<T, true, 0>(out, in, radius);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void MaxY_##Word(BufferData out, TextureData in, int radius, unsigned long long)             \
    {                                                                                                                  \
        Pass<T, true, 1>(out, in, radius);                                                                             \
    }                                                                                                                  \
    extern "C" __global__ void MinMaxX_##Word(BufferData out, TextureData in, int radius, unsigned long long)          \
    {                                                                                                                  \
        Pass<T, false, 0>(out, in, radius);                                                                            \
    }                                                                                                                  \
    extern "C" __global__ void MinMaxY_##Word(BufferData out, TextureData in, int radius, unsigned long long)          \
    {                                                                                                                  \
        Pass<T, false, 1>(out, in, radius);                                                                            \
    }

VQ_MINMAX_TYPE(unsigned char, UInt8)
VQ_MINMAX_TYPE(short, SInt16)
VQ_MINMAX_TYPE(unsigned short, UInt16)
VQ_MINMAX_TYPE(__half, Half)
VQ_MINMAX_TYPE(float, Float)
