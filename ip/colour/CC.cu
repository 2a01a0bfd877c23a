// The colour correction on CUDA (program "CC", variants
// "kmain_<order>_<type>"): each pixel to Lab, lightness scaled by ccL and
// (a*, b*) turned and scaled by the matrix ccAB (column order), and back.
// The arithmetic is the processor's vector kernels' (ColorCurves.cuh): the
// samples become unit values by the single-precision reciprocal of white,
// and every channel, alpha too, is stored as its nearest level, ties to
// even, saturated (ColorKeyLevels.cuh); float and half results are stored as
// they are (CCCuda.cuh).
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/CCCuda.cuh"

template <int R, int G, int B, int A, class T>
__device__ void CC(const BufferData& out, const TextureData& in, float ccL, float4 ab)
{
    int x, y;
    const float matrix[4] = {ab.x, ab.y, ab.z, ab.w};
    if (OutputPixel(out, x, y))
        CCPixel<R, G, B, A, T>(out, in, x, y, ccL, matrix);
}

#define VQ_CC(Order, R, G, B, A, T, Word)                                                                              \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, TextureData in, float ccL, float4 ab)           \
    {                                                                                                                  \
        CC<R, G, B, A, T>(out, in, ccL, ab);                                                                           \
    }
#define VQ_CC_TYPE(T, Word)                                                                                            \
    VQ_CC(RGBA, 0, 1, 2, 3, T, Word)                                                                                   \
    VQ_CC(ARGB, 1, 2, 3, 0, T, Word)                                                                                   \
    VQ_CC(BGRA, 2, 1, 0, 3, T, Word)

VQ_CC_TYPE(unsigned char, UInt8)
VQ_CC_TYPE(short, SInt16)
VQ_CC_TYPE(unsigned short, UInt16)
VQ_CC_TYPE(__half, Half)
VQ_CC_TYPE(float, Float)
