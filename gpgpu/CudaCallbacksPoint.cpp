// Launch callbacks of the point, colour and detail filters' CUDA programs
// and of the domain-transform blur's transpose step. The argument lists are
// the kernels' parameters; the filters' values are read by position.
#include "gpgpu/CudaCallbackLaunch.h"
#include "gpgpu/CudaCallbacks.h"

namespace VQ::CU {

#define VQ_CALLBACK_ARGS                                                                                               \
    GPGPU::Host *host, void *device, void *program, const IP::Rect *region, GPGPU::Buffer *output,                    \
        GPGPU::Buffer *const *inputs, uint64_t count, const IP::KernelParam *parameters
#define VQ_FORWARD host, device, program, region, output, inputs, count, parameters

// Reads outside a layer's rectangle give 0 in every channel.
int32_t LaunchBlend(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), TexBorder(0), TexBorder(1), Val(1)}, VQ_FORWARD);
}
int32_t LaunchCC(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(4)}, VQ_FORWARD);
}
// "fgmin", "fgmax", "sigma" (three floats each), and "cc" for the
// correcting key.
int32_t LaunchColorKey(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(3), Val(3), Val(3)}, VQ_FORWARD);
}
int32_t LaunchColorKeyCC(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(3), Val(3), Val(3), Val(3)}, VQ_FORWARD);
}
int32_t LaunchTwoInput(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1)}, VQ_FORWARD);
}
int32_t LaunchOneInput(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0)}, VQ_FORWARD);
}
// "radius", then a scratch buffer ("globalmem0" on the X pass,
// "globalmem1" on the Y pass) per launch column or row.
int32_t LaunchMinMaxPass(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), ScratchBuffer()}, VQ_FORWARD);
}
int32_t LaunchGrain(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(1)}, VQ_FORWARD);
}
int32_t LaunchSharpen(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1)}, VQ_FORWARD);
}
int32_t LaunchShineMix(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Tex(2), Val(1)}, VQ_FORWARD);
}
// The histogram pass writes through the output's bare address.
int32_t LaunchAutoBalance(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own256, {OutPtr(), Tex(0)}, VQ_FORWARD);
}
// "scale", "offset" and "gamma" are four floats each.
int32_t LaunchBalance(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own64, {Out(), Tex(0), Val(4), Val(4)}, VQ_FORWARD);
}
int32_t LaunchBalanceGamma(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Own64, {Out(), Tex(0), Val(4), Val(4), Val(4)}, VQ_FORWARD);
}
int32_t LaunchEdges(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), Val(4)}, VQ_FORWARD);
}
int32_t LaunchHSVCC(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Val(1), Val(2)}, VQ_FORWARD);
}
// "amount1", "amount2", "point1", "direction", then four colours.
int32_t LaunchRamp(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64,
                      {Out(), Val(1), Val(1), Val(2), Val(2), Val(4), Val(4), Val(4), Val(4)}, VQ_FORWARD);
}
int32_t LaunchSolid(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Val(4)}, VQ_FORWARD);
}
// Four amounts, then four colours.
int32_t LaunchTint(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64,
                      {Out(), Tex(0), Val(1), Val(1), Val(1), Val(1), Val(4), Val(4), Val(4), Val(4)}, VQ_FORWARD);
}
// The mask layer (third input) reads 0 outside its rectangle.
int32_t LaunchMask(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Default64, {Out(), Tex(0), Tex(1), TexBorder(2)}, VQ_FORWARD);
}
int32_t LaunchTranspose(VQ_CALLBACK_ARGS)
{
    return LaunchWith(Geometry::Dims16, {Out(), In(0)}, VQ_FORWARD);
}

} // namespace VQ::CU
