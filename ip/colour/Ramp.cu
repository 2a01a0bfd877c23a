// The ramp filter on CUDA (program "Ramp", variants "kmain_<order>_<type>"):
// a four-colour gradient along a direction from a starting point, the
// colours as unit values, alpha at white; stored truncated as on the
// processor.
#include "gpgpu/CudaKernelRecords.cuh"

__device__ float Blend(float a, float b, float u) { return (b - a) * u + a; }

// The colour at ramp position t, channel c.
__device__ float RampColour(float t, int c, float amount1, float amount2, const float4* colours)
{
    const float k[4] = {(&colours[0].x)[c], (&colours[1].x)[c], (&colours[2].x)[c], (&colours[3].x)[c]};
    if (t <= 0)
        return k[0];
    if (t >= 1)
        return k[3];
    if (t < amount1)
        return Blend(k[0], k[1], t / amount1);
    if (t < amount2)
        return Blend(k[1], k[2], (t - amount1) / (amount2 - amount1));
    return Blend(k[2], k[3], (t - amount2) / (1 - amount2));
}

template <int R, int G, int B, int A, class T>
__device__ void Ramp(const BufferData& out, float amount1, float amount2, float2 point, float2 direction,
                     const float4* colours)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    const float t = (float(x) - point.x) * direction.x + (float(y) - point.y) * direction.y;
    const float white = SampleRange<T>::full * out.scale;
    T* o = PixelAt<T, 4>(out, x, y);
    o[R] = StoreTruncated<T>(RampColour(t, 0, amount1, amount2, colours) * white);
    o[G] = StoreTruncated<T>(RampColour(t, 1, amount1, amount2, colours) * white);
    o[B] = StoreTruncated<T>(RampColour(t, 2, amount1, amount2, colours) * white);
    o[A] = StoreTruncated<T>(white);
}

#define VQ_RAMP(Order, R, G, B, A, T, Word)                                                                            \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, float amount1, float amount2, float2 point,     \
                                                      float2 direction, float4 c1, float4 c2, float4 c3, float4 c4)   \
    {                                                                                                                  \
        const float4 colours[4] = {c1, c2, c3, c4};                                                                    \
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
