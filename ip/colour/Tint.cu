// The tint filter on CUDA (program "Tint", entries "Tint", "TintConst" and
// "TintSmoothstep", variants "<entry>_<order>_<type>"): the luma
// 0.3 R + 0.59 G + 0.11 B of each pixel (unit values) picks a colour from
// four stops: the first colour up to the first stop, the last from the last
// stop on, and between two stops their colours mixed by the position
// (TintConst: the lower colour, TintSmoothstep: 3t^2 - 2t^3). Alpha is
// kept; colours are stored truncated (TintCuda.cuh).
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/TintCuda.cuh"

template <int R, int G, int B, int A, class T, int Mode>
__device__ void Tint(const BufferData& out, const TextureData& in, const float a[4], const float4 colours[4])
{
    int x, y;
    if (OutputPixel(out, x, y))
        TintPixel<R, G, B, A, T, Mode>(out, in, x, y, a, &colours[0].x);
}

#define VQ_TINT(Entry, Mode, Order, R, G, B, A, T, Word)                                                               \
    extern "C" __global__ void Entry##_##Order##_##Word(BufferData out, TextureData in, float a1, float a2, float a3, \
                                                        float a4, float4 c1, float4 c2, float4 c3, float4 c4)         \
    {                                                                                                                  \
        const float a[4] = {a1, a2, a3, a4};                                                                           \
        const float4 colours[4] = {c1, c2, c3, c4};                                                                    \
        Tint<R, G, B, A, T, Mode>(out, in, a, colours);                                                                \
    }
#define VQ_TINT_ORDER(Order, R, G, B, A, T, Word)                                                                      \
    VQ_TINT(Tint, 1, Order, R, G, B, A, T, Word)                                                                       \
    VQ_TINT(TintConst, 0, Order, R, G, B, A, T, Word)                                                                  \
    VQ_TINT(TintSmoothstep, 2, Order, R, G, B, A, T, Word)
#define VQ_TINT_TYPE(T, Word)                                                                                          \
    VQ_TINT_ORDER(RGBA, 0, 1, 2, 3, T, Word)                                                                           \
    VQ_TINT_ORDER(ARGB, 1, 2, 3, 0, T, Word)                                                                           \
    VQ_TINT_ORDER(BGRA, 2, 1, 0, 3, T, Word)

VQ_TINT_TYPE(unsigned char, UInt8)
VQ_TINT_TYPE(short, SInt16)
VQ_TINT_TYPE(unsigned short, UInt16)
VQ_TINT_TYPE(__half, Half)
VQ_TINT_TYPE(float, Float)
