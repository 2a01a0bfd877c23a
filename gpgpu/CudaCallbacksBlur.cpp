// Launch callbacks of the blur filters' CUDA programs: the separable
// convolution and its resizing passes, the domain-transform blur's sums and
// blocks, its image and planar sub-filters, the recursive Gaussian's blocks
// and the blur-layer mix. The argument lists are the kernels' parameters.
#include "gpgpu/CudaCallbackLaunch.h"
#include "gpgpu/CudaCallbacks.h"

namespace VQ::CU {

#define VQ_CALLBACK_ARGS                                                                                               \
    GPGPU::Host *host, void *device, void *program, const IP::Rect *region, GPGPU::Buffer *output,                    \
        GPGPU::Buffer *const *inputs, uint64_t count, const IP::KernelParam *parameters
#define VQ_FORWARD host, device, program, region, output, inputs, count, parameters

int32_t LaunchBlurLayers(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Tex(2), Val(1), Val(1)}, VQ_FORWARD);
}

// "support", "subsample" (integers), "ksetup" (four floats).
int32_t LaunchConvolveBlend(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexLinear(0), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}
int32_t LaunchConvolve(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}

// "radius" first for the second derivative.
int32_t LaunchConvolveBlend2(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexLinear(0), Val(1), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}
int32_t LaunchConvolve2(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}

// "thresh" last for the domain-transform derivative.
int32_t LaunchConvolveDTBlend(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexLinear(0), Val(1), Val(1), Val(4), Val(1)}, VQ_FORWARD);
}
int32_t LaunchConvolveDT(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(1), Val(4), Val(1)}, VQ_FORWARD);
}

// The smart blur samples its guide (the second input) without filtering.
int32_t LaunchSmartBlurBlend(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexLinear(0), Tex(1), Val(1), Val(1), Val(4), Val(1)}, VQ_FORWARD);
}
int32_t LaunchSmartBlur(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(1), Val(1), Val(4), Val(1)}, VQ_FORWARD);
}

// "maxLen", "ratio", "filtParams".
int32_t LaunchGaussResizeBlend(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexLinear(0), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}
int32_t LaunchGaussResize(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(1), Val(4)}, VQ_FORWARD);
}

// Domain-transform sums: "full_rect" (four integers) where an image is
// read, "size" and "carry_bounds" (two each).
int32_t LaunchDTBlurSum1(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4, {OutPtr(), TexBorder(0), Val(4), Val(2), Val(2)}, VQ_FORWARD);
}
int32_t LaunchDTBlurSum2(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4, {OutPtr(), Val(2), Val(2)}, VQ_FORWARD);
}
int32_t LaunchDTBlurSum3(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4, {Out(), InPtr(0), TexBorder(1), Val(4), Val(2), Val(2)}, VQ_FORWARD);
}

// Domain-transform blocks: ... "size", "carry_bounds", "a" (two floats).
int32_t LaunchDTBlurBlock1(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4,
                      {OutPtr(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), InPtr(4), Tex(5), TexBorder(6), TexBorder(7),
                       Val(4), Val(2), Val(2), Val(2)},
                      VQ_FORWARD);
}
int32_t LaunchDTBlurBlock2(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4, {OutPtr(), InPtr(0), InPtr(1), TexBorder(2), Val(2), Val(2), Val(2)},
                      VQ_FORWARD);
}
int32_t LaunchDTBlurBlock3(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4,
                      {OutPtr(), InPtr(0), InPtr(1), InPtr(2), TexBorder(3), TexBorder(4), Val(4), Val(2), Val(2),
                       Val(2)},
                      VQ_FORWARD);
}
int32_t LaunchDTBlurBlock5(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own32x4,
                      {Out(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), Tex(4), TexBorder(5), TexBorder(6), Val(4),
                       Val(2), Val(2), Val(2)},
                      VQ_FORWARD);
}

int32_t LaunchDTBlurPlanar(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own64, {Out(), Tex(0), Val(1)}, VQ_FORWARD);
}
int32_t LaunchDTBlurImage(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1)}, VQ_FORWARD);
}
int32_t LaunchDTBlurImageAddEdges(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(1)}, VQ_FORWARD);
}

// Recursive Gaussian: "dst_bounds" (four), "carry_bounds" (two), "r" (one
// integer), then "omega" and "ak" or "cf"; the stages that read samples take
// the derivative "order" (one integer) last.
int32_t LaunchGaussBlock0(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own128r,
                      {OutPtr(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), Tex(4), Val(4), Val(2), Val(1), Val(1),
                       Val(2), Val(1)},
                      VQ_FORWARD);
}
int32_t LaunchGaussBlock1(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own128,
                      {OutPtr(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), Tex(4), Val(4), Val(2), Val(1), Val(4),
                       Val(1)},
                      VQ_FORWARD);
}
int32_t LaunchGaussBlock2(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own128,
                      {OutPtr(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), InPtr(4), InPtr(5), InPtr(6), InPtr(7),
                       InPtr(8), Val(2), Val(2), Val(2), Val(2), Val(2), Val(2), Val(2), Val(2)},
                      VQ_FORWARD);
}
int32_t LaunchGaussBlock3(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own128,
                      {Out(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), InPtr(4), Tex(5), Val(2), Val(1), Val(4),
                       Val(1), Val(1)},
                      VQ_FORWARD);
}
int32_t LaunchGaussBlock3Hi(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own128,
                      {Out(), InPtr(0), InPtr(1), InPtr(2), InPtr(3), InPtr(4), Tex(5), Tex(6), Val(2), Val(1),
                       Val(4), Val(1), Val(1), Val(1)},
                      VQ_FORWARD);
}

} // namespace VQ::CU
