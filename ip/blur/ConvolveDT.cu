// The domain-transform blur's derivative stage on CUDA (programs
// "ConvolveDTX_1", "ConvolveDTY_1" and their "Blend" forms): the first
// derivative of the Gaussian along the axis per channel (see
// ConvolveKernels.cuh), written as the stage's distance image, one float
// per pixel: 1 + thresh x the sum over the four channels of its magnitude.
// Entries are named by the input's sample type ("ConvolveDTX_1_UInt8"), the
// lowest type of the launch.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/ConvolveKernels.cuh"

template <class T, int AX>
__device__ void ConvolveDT(const BufferData& out, const TextureData& in, int support, int subsample, const Floats4& k,
                           float thresh)
{
    int x, y;
    if (OutputPixel(out, x, y))
        ConvolveDTPixel<T, AX>(out, in, x, y, support, subsample, k, thresh);
}

#define VQ_DT(Name, AX, T, Word)                                                                                       \
    extern "C" __global__ void Name##_1_##Word(BufferData out, TextureData in, int support, int subsample, Floats4 k,  \
                                               float thresh)                                                           \
    {                                                                                                                  \
        ConvolveDT<T, AX>(out, in, support, subsample, k, thresh);                                                     \
    }
#define VQ_DT_TYPE(T, Word)                                                                                            \
    VQ_DT(ConvolveDTX, 0, T, Word)                                                                                     \
    VQ_DT(ConvolveDTY, 1, T, Word)                                                                                     \
    VQ_DT(ConvolveDTBlendX, 0, T, Word)                                                                                \
    VQ_DT(ConvolveDTBlendY, 1, T, Word)

VQ_DT_TYPE(unsigned char, UInt8)
VQ_DT_TYPE(unsigned short, UInt16)
VQ_DT_TYPE(short, SInt16)
VQ_DT_TYPE(__half, Half)
VQ_DT_TYPE(float, Float)
