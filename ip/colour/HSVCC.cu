// The HSV correction on CUDA (program "HSVCC", variants
// "kmain_<order>_<type>"): each pixel's colour (unit values) to hue,
// saturation and value, the hue turned by ccH (wrapping), saturation and
// value scaled by ccSV, and back; alpha is kept, results round half up.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/HSVCCCuda.cuh"

template <int Ri, int Gi, int Bi, int Ai, class T>
__device__ void HSVCC(const BufferData& out, const TextureData& in, float hue, float2 sv)
{
    int x, y;
    if (OutputPixel(out, x, y))
        HSVCCPixel<Ri, Gi, Bi, Ai, T>(out, in, x, y, hue, sv.x, sv.y);
}

#define VQ_HSVCC(Order, R, G, B, A, T, Word)                                                                           \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, TextureData in, float hue, float2 sv)           \
    {                                                                                                                  \
        HSVCC<R, G, B, A, T>(out, in, hue, sv);                                                                        \
    }
#define VQ_HSVCC_TYPE(T, Word)                                                                                         \
    VQ_HSVCC(RGBA, 0, 1, 2, 3, T, Word)                                                                                \
    VQ_HSVCC(ARGB, 1, 2, 3, 0, T, Word)                                                                                \
    VQ_HSVCC(BGRA, 2, 1, 0, 3, T, Word)

VQ_HSVCC_TYPE(unsigned char, UInt8)
VQ_HSVCC_TYPE(short, SInt16)
VQ_HSVCC_TYPE(unsigned short, UInt16)
VQ_HSVCC_TYPE(__half, Half)
VQ_HSVCC_TYPE(float, Float)
