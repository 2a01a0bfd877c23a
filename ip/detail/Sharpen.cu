// The sharpen and grain filters on CUDA (program "Sharpen", entries
// "Sharpen" and "Grain", variants "<entry>_<type>"): per channel, the
// centre's distance from the median of its 3 x 3 neighbourhood (neighbours
// outside the input repeat its edge), times scale, added back. Integer
// results are clamped to the type's range, as on the processor
// (SharpenCuda.cuh).
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/detail/SharpenCuda.cuh"

template <class T>
__device__ void Sharpen(const BufferData& out, const TextureData& in, float scale)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VqSharpen::SharpenPixel<T>(out, in, x, y, scale);
}

template <class T>
__device__ void Grain(const BufferData& out, const TextureData& image, const TextureData& base, float scale)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VqSharpen::GrainPixel<T>(out, image, base, x, y, scale);
}

#define VQ_SHARPEN(T, Word)                                                                                            \
    extern "C" __global__ void Sharpen_##Word(BufferData out, TextureData in, float scale)                             \
    {                                                                                                                  \
        Sharpen<T>(out, in, scale);                                                                                    \
    }
#define VQ_GRAIN(T, Word)                                                                                              \
    extern "C" __global__ void Grain_##Word(BufferData out, TextureData image, TextureData base, float scale)         \
    {                                                                                                                  \
        Grain<T>(out, image, base, scale);                                                                             \
    }

VQ_SHARPEN(unsigned char, UInt8)
VQ_SHARPEN(short, SInt16)
VQ_SHARPEN(unsigned short, UInt16)
VQ_SHARPEN(__half, Half)
VQ_SHARPEN(float, Float)
VQ_GRAIN(unsigned char, UInt8)
VQ_GRAIN(short, SInt16)
VQ_GRAIN(unsigned short, UInt16)
VQ_GRAIN(__half, Half)
VQ_GRAIN(float, Float)
