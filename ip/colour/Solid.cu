// The solid fill on CUDA (program "Solid", variants "kmain_<order>_<type>"),
// used by the ramp of four equal colours and by the mask filter: every pixel
// the colour {r, g, b, a} given as unit values, stored truncated.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/RampCuda.cuh"

template <int R, int G, int B, int A, class T>
__device__ void Solid(const BufferData& out, float4 colour)
{
    int x, y;
    const float c[4] = {colour.x, colour.y, colour.z, colour.w};
    if (OutputPixel(out, x, y))
        VqRamp::SolidPixel<R, G, B, A, T>(out, x, y, c);
}

#define VQ_SOLID(Order, R, G, B, A, T, Word)                                                                           \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, float4 colour)                                  \
    {                                                                                                                  \
        Solid<R, G, B, A, T>(out, colour);                                                                             \
    }
#define VQ_SOLID_TYPE(T, Word)                                                                                         \
    VQ_SOLID(RGBA, 0, 1, 2, 3, T, Word)                                                                                \
    VQ_SOLID(ARGB, 1, 2, 3, 0, T, Word)                                                                                \
    VQ_SOLID(BGRA, 2, 1, 0, 3, T, Word)

VQ_SOLID_TYPE(unsigned char, UInt8)
VQ_SOLID_TYPE(short, SInt16)
VQ_SOLID_TYPE(unsigned short, UInt16)
VQ_SOLID_TYPE(__half, Half)
VQ_SOLID_TYPE(float, Float)
