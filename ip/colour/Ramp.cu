// The ramp filter on CUDA (program "Ramp", variants "kmain_<order>_<type>"):
// a four-colour gradient along a direction from a starting point, the
// colours as unit values, alpha at white; stored truncated as on the
// processor.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/RampCuda.cuh"

template <int R, int G, int B, int A, class T>
__device__ void Ramp(const BufferData& out, float amount1, float amount2, float2 point, float2 direction,
                     const float* colours)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VqRamp::RampPixel<R, G, B, A, T>(out, x, y, amount1, amount2, point.x, point.y, direction.x, direction.y,
                                         colours);
}

#define VQ_RAMP(Order, R, G, B, A, T, Word)                                                                            \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, float amount1, float amount2, float2 point,     \
                                                      float2 direction, float4 c1, float4 c2, float4 c3, float4 c4)   \
    {                                                                                                                  \
        const float colours[16] = {c1.x, c1.y, c1.z, c1.w, c2.x, c2.y, c2.z, c2.w,                                     \
                                   c3.x, c3.y, c3.z, c3.w, c4.x, c4.y, c4.z, c4.w};                                    \
        Ramp<R, G, B, A, T>(out, amount1, amount2, point, direction, colours);                                         \
    }
#define VQ_RAMP_TYPE(T, Word)                                                                                          \
    VQ_RAMP(RGBA, 0, 1, 2, 3, T, Word)                                                                                 \
    VQ_RAMP(ARGB, 1, 2, 3, 0, T, Word)                                                                                 \
    VQ_RAMP(BGRA, 2, 1, 0, 3, T, Word)

VQ_RAMP_TYPE(unsigned char, UInt8)
VQ_RAMP_TYPE(short, SInt16)
VQ_RAMP_TYPE(unsigned short, UInt16)
VQ_RAMP_TYPE(__half, Half)
VQ_RAMP_TYPE(float, Float)
