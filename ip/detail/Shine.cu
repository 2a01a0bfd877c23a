// The shine mix on CUDA (program "Shine", variants "kmain_<type>"): every
// channel where the lightly blurred value b exceeds 0.001 and the heavily
// blurred value c is scaled by (min(b, c) / b x s + (1 - s)); elsewhere the
// image value is kept. Integer results round to nearest, ties to even.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/detail/ShineCuda.cuh"

template <class T>
__device__ void ShineMix(const BufferData& out, const TextureData& image, const TextureData& light,
                         const TextureData& heavy, float scale)
{
    int x, y;
    if (OutputPixel(out, x, y))
        ShinePixel<T>(out, image, light, heavy, x, y, scale);
}

#define VQ_SHINE(T, Word)                                                                                              \
    extern "C" __global__ void kmain_##Word(BufferData out, TextureData image, TextureData light, TextureData heavy,  \
                                            float scale)                                                               \
    {                                                                                                                  \
        ShineMix<T>(out, image, light, heavy, scale);                                                                  \
    }

VQ_SHINE(unsigned char, UInt8)
VQ_SHINE(short, SInt16)
VQ_SHINE(unsigned short, UInt16)
VQ_SHINE(__half, Half)
VQ_SHINE(float, Float)
