// The colour correction on CUDA (program "CC", variants
// "kmain_<order>_<type>"): each pixel to Lab, lightness scaled by ccL and
// (a*, b*) turned and scaled by the matrix ccAB (column order), and back;
// alpha is kept, results round half up.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/ColorConvert.cuh"

template <int R, int G, int B, int A, class T>
__device__ void CC(const BufferData& out, const TextureData& in, float ccL, float4 ab)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(in.data))
        return;
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    float rgb[3] = {ToUnit<T>(in.data, p[R]), ToUnit<T>(in.data, p[G]), ToUnit<T>(in.data, p[B])};
    const T alpha = p[A];
    if (!(ab.x == 1.0f && ab.y == 0.0f && ab.z == 0.0f && ab.w == 1.0f && ccL == 1.0f)) {
        float X, Y, Z;
        RgbToXyz(rgb[0], rgb[1], rgb[2], X, Y, Z);
        const float fx = Lab::F(X / Lab::kWhiteX), fy = Lab::F(Y / Lab::kWhiteY), fz = Lab::F(Z / Lab::kWhiteZ);
        const float an = (fx - fy) * 500.0f * 0.0078125f;
        const float bn = (fy - fz) * 200.0f * 0.0078125f;
        const float fy2 = (((fy * 116.0f - 16.0f) / 105.0f) * ccL * 105.0f + 16.0f) / 116.0f;
        const float a2 = an * ab.x + bn * ab.z;
        const float b2 = an * ab.y + bn * ab.w;
        const float fx2 = (a2 * 128.0f) / 500.0f + fy2;
        const float fz2 = fy2 - (b2 * 128.0f) / 200.0f;
        XyzToRgb(Lab::FInv(fx2) * Lab::kWhiteX, Lab::FInv(fy2) * Lab::kWhiteY, Lab::FInv(fz2) * Lab::kWhiteZ, rgb[0],
                 rgb[1], rgb[2]);
    }
    T* o = PixelAt<T, 4>(out, x, y);
    o[A] = alpha;
    o[R] = FromUnit<T>(out, rgb[0]);
    o[G] = FromUnit<T>(out, rgb[1]);
    o[B] = FromUnit<T>(out, rgb[2]);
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
