// The blur-layer mix on CUDA (program "BlurLayers", variants
// "kmain_<type>"): per channel, alpha included,
//   out = ((in2 - in1) x scale1 + in1) + (in0 - in2) x scale2
// in float, in this order; integer results round to nearest, ties to even,
// then saturate, as the processor's vector builds do.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/BlurLayersCuda.cuh"

template <class T>
__device__ void Mix(const BufferData& out, const TextureData& in0, const TextureData& in1, const TextureData& in2,
                    float scale1, float scale2)
{
    int x, y;
    if (OutputPixel(out, x, y))
        BlurLayersPixel<T>(out, in0, in1, in2, x, y, scale1, scale2);
}

#define VQ_BLUR_LAYERS(T, Word)                                                                                        \
    extern "C" __global__ void kmain_##Word(BufferData out, TextureData in0, TextureData in1, TextureData in2,        \
                                            float scale1, float scale2)                                                \
    {                                                                                                                  \
        Mix<T>(out, in0, in1, in2, scale1, scale2);                                                                    \
    }

VQ_BLUR_LAYERS(unsigned char, UInt8)
VQ_BLUR_LAYERS(short, SInt16)
VQ_BLUR_LAYERS(unsigned short, UInt16)
VQ_BLUR_LAYERS(__half, Half)
VQ_BLUR_LAYERS(float, Float)
