// The levels filters on CUDA (program "Balance"): per colour channel,
// x * scale + offset, or x^exponent * scale + offset for the gamma entries,
// limited below by 0 and, for the clamping entries, above by 1; alpha is
// kept. The parameters come in red, green, blue order; the entries are
// "<entry>_<order>_<type>" so that each knows where the channels sit.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/BalanceCuda.cuh"
#include "ip/colour/BalanceHistogramBin.cuh"

template <int R, int G, int B, int A, class T, bool Gamma, bool Clamp>
__device__ void Balance(const BufferData& out, const TextureData& in, float4 scale, float4 offset, float4 gamma)
{
    int x, y;
    const float s[3] = {scale.x, scale.y, scale.z}, o[3] = {offset.x, offset.y, offset.z};
    const float e[3] = {gamma.x, gamma.y, gamma.z};
    if (OutputPixel(out, x, y))
        VqBalance::BalancePixel<R, G, B, A, T, Gamma, Clamp>(out, in, x, y, s, o, e);
}

#define VQ_BALANCE_ENTRY(Entry, Gamma, Clamp, Order, R, G, B, A, T, Word)                                              \
    extern "C" __global__ void Entry##_##Order##_##Word(BufferData out, TextureData in, float4 scale, float4 offset)  \
    {                                                                                                                  \
        Balance<R, G, B, A, T, Gamma, Clamp>(out, in, scale, offset, make_float4(1, 1, 1, 1));                        \
    }
#define VQ_BALANCE_GAMMA_ENTRY(Entry, Clamp, Order, R, G, B, A, T, Word)                                               \
    extern "C" __global__ void Entry##_##Order##_##Word(BufferData out, TextureData in, float4 scale, float4 offset,  \
                                                        float4 gamma)                                                  \
    {                                                                                                                  \
        Balance<R, G, B, A, T, true, Clamp>(out, in, scale, offset, gamma);                                           \
    }
// The automatic balance's histogram: 256 bins of 32-bit counts (the
// output's bare address) of the brightest colour sample of every pixel of
// the input's rectangle, binned as the CPU bins the layer's samples
// (BalanceHistogramBin.cuh). The blocks of a row (256 threads each) gather
// into shared bins first, then add them to the output's.
template <int R, int G, int B, class T, int White>
__device__ void Histogram(unsigned* bins, const TextureData& in)
{
    const float full = SampleRange<T>::full;
    // The white of a 15-bit layer's entries is that of unsigned 16-bit samples
    // only; their other variants bin as the plain entries.
    const float white = White && full == 65535.0f ? float(White) : VqBalance::LayerWhite(full, in.data.scale);
    // Any block width serves: each thread clears and adds its share of bins.
    __shared__ unsigned local[256];
    for (unsigned i = threadIdx.x; i < 256; i += blockDim.x)
        local[i] = 0;
    __syncthreads();
    const int x = in.data.rect[0] + int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = in.data.rect[1] + int(blockIdx.y);
    if (Inside(in.data, x, y)) {
        const T* p = PixelAt<const T, 4>(in.data, x, y);
        const float m = fmaxf(fmaxf(fmaxf(0.0f, SampleValue(p[R])), SampleValue(p[G])), SampleValue(p[B]));
        atomicAdd(&local[VqBalance::HistogramBin(m, full, in.data.scale, white)], 1u);
    }
    __syncthreads();
    for (unsigned i = threadIdx.x; i < 256; i += blockDim.x)
        if (local[i])
            atomicAdd(&bins[i], local[i]);
}

#define VQ_HISTOGRAM_ENTRY(Order, R, G, B, T, Word)                                                                    \
    extern "C" __global__ void AutoBalance_##Order##_##Word(unsigned long long bins, TextureData in)                  \
    {                                                                                                                  \
        Histogram<R, G, B, T, 0>(reinterpret_cast<unsigned*>(bins), in);                                              \
    }
// The histogram of a 15-bit layer (white 0x8000), held as unsigned 16-bit.
#define VQ_HISTOGRAM15_ENTRY(Order, R, G, B, T, Word)                                                                  \
    extern "C" __global__ void AutoBalance15_##Order##_##Word(unsigned long long bins, TextureData in)                \
    {                                                                                                                  \
        Histogram<R, G, B, T, 0x8000>(reinterpret_cast<unsigned*>(bins), in);                                         \
    }
#define VQ_BALANCE_ORDER(Order, R, G, B, A, T, Word)                                                                   \
    VQ_HISTOGRAM_ENTRY(Order, R, G, B, T, Word)                                                                        \
    VQ_HISTOGRAM15_ENTRY(Order, R, G, B, T, Word)                                                                      \
    VQ_BALANCE_ENTRY(Balance, false, false, Order, R, G, B, A, T, Word)                                                \
    VQ_BALANCE_ENTRY(BalanceClamp, false, true, Order, R, G, B, A, T, Word)                                            \
    VQ_BALANCE_GAMMA_ENTRY(BalanceGamma, false, Order, R, G, B, A, T, Word)                                            \
    VQ_BALANCE_GAMMA_ENTRY(BalanceGammaClamp, true, Order, R, G, B, A, T, Word)
#define VQ_BALANCE_TYPE(T, Word)                                                                                       \
    VQ_BALANCE_ORDER(RGBA, 0, 1, 2, 3, T, Word)                                                                        \
    VQ_BALANCE_ORDER(ARGB, 1, 2, 3, 0, T, Word)                                                                        \
    VQ_BALANCE_ORDER(BGRA, 2, 1, 0, 3, T, Word)

VQ_BALANCE_TYPE(unsigned char, UInt8)
VQ_BALANCE_TYPE(short, SInt16)
VQ_BALANCE_TYPE(unsigned short, UInt16)
VQ_BALANCE_TYPE(__half, Half)
VQ_BALANCE_TYPE(float, Float)
