// The shine mix on CUDA (program "Shine", variants "kmain_<type>"): every
// channel where the lightly blurred value b exceeds 0.001 and the heavily
// blurred value c is scaled by (min(b, c) / b x s + (1 - s)); elsewhere the
// image value is kept. Integer results round to nearest, ties to even.
#include "gpgpu/CudaKernelRecords.cuh"

template <class T>
__device__ void ShineMix(const BufferData& out, const TextureData& image, const TextureData& light,
                         const TextureData& heavy, float scale)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(image.data) || !HasPixels(light.data) || !HasPixels(heavy.data))
        return;
    const T* a = ClampedPixel<T, 4>(image.data, x, y);
    const T* b = ClampedPixel<T, 4>(light.data, x, y);
    const T* c = ClampedPixel<T, 4>(heavy.data, x, y);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int k = 0; k < 4; ++k) {
        const float va = SampleValue(a[k]), vb = SampleValue(b[k]), vc = SampleValue(c[k]);
        float v = va;
        if (vb > 0.001f && vb > vc)
            v = (fminf(vb, vc) / vb * scale + (1.0f - scale)) * va;
        o[k] = StoreNearestEven<T>(v);
    }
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
