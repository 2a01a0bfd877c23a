// The blur-layer mix on CUDA (program "BlurLayers", variants
// "kmain_<type>"): per channel, alpha included,
//   out = ((in2 - in1) x scale1 + in1) + (in0 - in2) x scale2
// in float, in this order; integer results round to nearest, ties to even,
// then saturate, as the processor's vector builds do.
#include "gpgpu/CudaKernelRecords.cuh"

template <class T>
__device__ void Mix(const BufferData& out, const TextureData& in0, const TextureData& in1, const TextureData& in2,
                    float scale1, float scale2)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(in0.data) || !HasPixels(in1.data) || !HasPixels(in2.data))
        return;
    const T* a = ClampedPixel<T, 4>(in0.data, x, y);
    const T* b = ClampedPixel<T, 4>(in1.data, x, y);
    const T* c = ClampedPixel<T, 4>(in2.data, x, y);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int k = 0; k < 4; ++k) {
        const float v0 = SampleValue(a[k]), v1 = SampleValue(b[k]), v2 = SampleValue(c[k]);
        o[k] = StoreNearestEven<T>(((v2 - v1) * scale1 + v1) + (v0 - v2) * scale2);
    }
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
