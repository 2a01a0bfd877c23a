// The blend filter on CUDA (BlendCuda.cuh holds its arithmetic). Entries
// "k<Mode>_<ORDER>_<type>" for the kernel-variant rule; Behind has none, as
// its node hands "kNormal" the inputs exchanged. Each entry hands its mode
// and channel order to one shared per-type routine.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blend/BlendCuda.cuh"

namespace {

// Channel positions of R, G, B, A by order code: 0 RGBA, 1 ARGB, 2 BGRA.
__constant__ int kPositions[3][4] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 1, 0, 3}};

template <class T>
__device__ __noinline__ void Blend(int mode, int order, const BufferData& out, const TextureData& first,
                                   const TextureData& second, float opacity)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VQ::IP::CudaBlend::BlendAt<T>(mode, kPositions[order], out, first.data, second.data, x, y, opacity);
}

} // namespace

#define VQ_BLEND_ENTRY(Name, Order, OrderCode, T, Word)                                                                \
    extern "C" __global__ void k##Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,      \
                                                          float opacity)                                               \
    {                                                                                                                  \
        Blend<T>(VQ::IP::kBlend##Name, OrderCode, out, first, second, opacity);                                        \
    }
#define VQ_BLEND_ORDERS(Name, T, Word)                                                                                 \
    VQ_BLEND_ENTRY(Name, RGBA, 0, T, Word) VQ_BLEND_ENTRY(Name, ARGB, 1, T, Word) VQ_BLEND_ENTRY(Name, BGRA, 2, T, Word)
#define VQ_BLEND_MODES(T, Word)                                                                                        \
    VQ_BLEND_ORDERS(Normal, T, Word) VQ_BLEND_ORDERS(Darken, T, Word) VQ_BLEND_ORDERS(Multiply, T, Word)              \
    VQ_BLEND_ORDERS(ColorBurn, T, Word) VQ_BLEND_ORDERS(ClassicColorBurn, T, Word)                                    \
    VQ_BLEND_ORDERS(LinearBurn, T, Word) VQ_BLEND_ORDERS(DarkerColor, T, Word) VQ_BLEND_ORDERS(Add, T, Word)          \
    VQ_BLEND_ORDERS(Lighten, T, Word) VQ_BLEND_ORDERS(Screen, T, Word) VQ_BLEND_ORDERS(ColorDodge, T, Word)           \
    VQ_BLEND_ORDERS(ClassicColorDodge, T, Word) VQ_BLEND_ORDERS(LinearDodge, T, Word)                                 \
    VQ_BLEND_ORDERS(LighterColor, T, Word) VQ_BLEND_ORDERS(Overlay, T, Word) VQ_BLEND_ORDERS(SoftLight, T, Word)      \
    VQ_BLEND_ORDERS(HardLight, T, Word) VQ_BLEND_ORDERS(LinearLight, T, Word) VQ_BLEND_ORDERS(VividLight, T, Word)    \
    VQ_BLEND_ORDERS(PinLight, T, Word) VQ_BLEND_ORDERS(HardMix, T, Word) VQ_BLEND_ORDERS(Difference, T, Word)         \
    VQ_BLEND_ORDERS(ClassicDifference, T, Word) VQ_BLEND_ORDERS(Exclusion, T, Word)                                   \
    VQ_BLEND_ORDERS(Subtract, T, Word) VQ_BLEND_ORDERS(Divide, T, Word) VQ_BLEND_ORDERS(Hue, T, Word)                 \
    VQ_BLEND_ORDERS(Saturation, T, Word) VQ_BLEND_ORDERS(Color, T, Word) VQ_BLEND_ORDERS(Luminosity, T, Word)         \
    VQ_BLEND_ORDERS(StencilAlpha, T, Word) VQ_BLEND_ORDERS(StencilLuma, T, Word)                                      \
    VQ_BLEND_ORDERS(SilhouetteAlpha, T, Word) VQ_BLEND_ORDERS(SilhouetteLuma, T, Word)                                \
    VQ_BLEND_ORDERS(AlphaAdd, T, Word) VQ_BLEND_ORDERS(LuminescentPremul, T, Word) VQ_BLEND_ORDERS(Average, T, Word)  \
    VQ_BLEND_ORDERS(Negation, T, Word) VQ_BLEND_ORDERS(Reflect, T, Word) VQ_BLEND_ORDERS(Glow, T, Word)               \
    VQ_BLEND_ORDERS(Phoenix, T, Word) VQ_BLEND_ORDERS(Replace, T, Word)

VQ_BLEND_MODES(unsigned char, UInt8)
VQ_BLEND_MODES(unsigned short, UInt16)
VQ_BLEND_MODES(short, SInt16)
VQ_BLEND_MODES(__half, Half)
VQ_BLEND_MODES(float, Float)
