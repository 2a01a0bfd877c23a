// The HSV correction on CUDA (program "HSVCC", variants
// "kmain_<order>_<type>"): each pixel's colour (unit values) to hue,
// saturation and value, the hue turned by ccH (wrapping), saturation and
// value scaled by ccSV, and back; alpha is kept, results round half up.
#include "gpgpu/CudaKernelRecords.cuh"

__device__ void HSVCC1(float hue, float sat, float val, float& R, float& G, float& B)
{
    if (hue == 0 && sat == 1 && val == 1)
        return;
    float mx = R, mn = R;
    if (G > mx)
        mx = G;
    if (B > mx)
        mx = B;
    if (G < mn)
        mn = G;
    if (B < mn)
        mn = B;
    const float d = mx - mn;
    const float S = mx > 0 ? d / mx : 0.0f;
    float H = 0;
    if (!(d == 0)) {
        if (R == mx)
            H = (G - B) / d;
        else if (G == mx)
            H = (B - R) / d + 2;
        else
            H = (R - G) / d + 4;
    }
    float h = H / 6;
    if (h < 0)
        h = h + 1;
    h = h + hue;
    if (h >= 1)
        h = h - 1;
    else if (h < 0)
        h = h + 1;
    // Offsets beyond a turn wrap; a hue of exactly 1 is 0.
    if (!(h >= 0 && h < 1))
        h = fabsf(h) >= 8388608.0f ? 0.0f : h - floorf(h);
    if (h >= 1)
        h = 0;
    const float V = mx * val;
    const float s = S * sat;
    const float x = h * 6;
    const int i = x >= 0 && x < 6 ? int(floorf(x)) : 0;
    float f = x - float(i);
    if ((i & 1) == 0)
        f = 1 - f;
    const float c = (1 - f * s) * V;
    const float p = (1 - s) * V;
    switch (i) {
    case 1: R = c, G = V, B = p; break;
    case 2: R = p, G = V, B = c; break;
    case 3: R = p, G = c, B = V; break;
    case 4: R = c, G = p, B = V; break;
    case 5: R = V, G = p, B = c; break;
    default: R = V, G = c, B = p; break;
    }
}

template <int Ri, int Gi, int Bi, int Ai, class T>
__device__ void HSVCC(const BufferData& out, const TextureData& in, float hue, float2 sv)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(in.data))
        return;
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    float R = ToUnit<T>(in.data, p[Ri]), G = ToUnit<T>(in.data, p[Gi]), B = ToUnit<T>(in.data, p[Bi]);
    const T alpha = p[Ai];
    HSVCC1(hue, sv.x, sv.y, R, G, B);
    T* o = PixelAt<T, 4>(out, x, y);
    o[Ri] = FromUnit<T>(out, R);
    o[Gi] = FromUnit<T>(out, G);
    o[Bi] = FromUnit<T>(out, B);
    o[Ai] = alpha;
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
