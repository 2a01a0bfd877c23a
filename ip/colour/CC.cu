// The colour correction on CUDA (program "CC", variants
// "kmain_<order>_<type>"): each pixel to Lab, lightness scaled by ccL and
// (a*, b*) turned and scaled by the matrix ccAB (column order), and back.
// The arithmetic is the processor's vector kernels' (ColorCurves.cuh): the
// samples become unit values by the single-precision reciprocal of white,
// and every channel, alpha too, is stored as its nearest level, ties to
// even, saturated (ColorKeyLevels.cuh); float and half results are stored as
// they are.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/ColorCurves.cuh"
#include "ip/colour/ColorKeyLevels.cuh"

// A unit value stored in T: integer types as their level, floating-point
// types as they are.
template <class T> __device__ inline T StoredLevel(const VqColorKey::Levels& l, float unit)
{
    return T(int(VqColorKey::Level(l, unit)));
}
template <> __device__ inline float StoredLevel<float>(const VqColorKey::Levels& l, float unit) { return unit * l.white; }
template <> __device__ inline __half StoredLevel<__half>(const VqColorKey::Levels& l, float unit)
{
    return __float2half_rn(unit * l.white);
}

template <int R, int G, int B, int A, class T>
__device__ void CC(const BufferData& out, const TextureData& in, float ccL, float4 ab)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(in.data))
        return;
    const VqColorKey::Levels l = VqColorKey::LevelsOf(SampleRange<T>::full * out.scale, SampleRange<T>::lo < 0.0f);
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    float rgb[3] = {VqColorKey::Unit(l, SampleValue(p[R])), VqColorKey::Unit(l, SampleValue(p[G])),
                    VqColorKey::Unit(l, SampleValue(p[B]))};
    const float alpha = VqColorKey::Unit(l, SampleValue(p[A]));
    const float matrix[4] = {ab.x, ab.y, ab.z, ab.w};
    VqColorCurves::Correct(rgb, ccL, matrix);
    T* o = PixelAt<T, 4>(out, x, y);
    o[A] = StoredLevel<T>(l, alpha);
    o[R] = StoredLevel<T>(l, rgb[0]);
    o[G] = StoredLevel<T>(l, rgb[1]);
    o[B] = StoredLevel<T>(l, rgb[2]);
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
