// The launch callbacks of the filters' CUDA programs: each turns one
// RunProgram of its program into one kernel launch with the kernel's
// argument list (image records, device pointers and the filter's values read
// by position). A filter stores its callback in its program with
// SetProgramInfo key 0.
#pragma once
#include <cstdint>

#include "gpgpu/DriverOps.h"
#include "base/KernelParam.h"

namespace VQ::CU {

#define VQ_CUDA_CALLBACK(name)                                                                                         \
    int32_t name(GPGPU::Host* host, void* device, void* program, const IP::Rect* region, GPGPU::Buffer* output,       \
                 GPGPU::Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters);

// The blur filters.
VQ_CUDA_CALLBACK(LaunchBlurLayers)
VQ_CUDA_CALLBACK(LaunchConvolveBlend)
VQ_CUDA_CALLBACK(LaunchConvolve)
VQ_CUDA_CALLBACK(LaunchConvolveBlend2)
VQ_CUDA_CALLBACK(LaunchConvolve2)
VQ_CUDA_CALLBACK(LaunchConvolveDTBlend)
VQ_CUDA_CALLBACK(LaunchConvolveDT)
VQ_CUDA_CALLBACK(LaunchSmartBlurBlend)
VQ_CUDA_CALLBACK(LaunchSmartBlur)
VQ_CUDA_CALLBACK(LaunchGaussResizeBlend)
VQ_CUDA_CALLBACK(LaunchGaussResize)
VQ_CUDA_CALLBACK(LaunchDTBlurSum1)
VQ_CUDA_CALLBACK(LaunchDTBlurSum2)
VQ_CUDA_CALLBACK(LaunchDTBlurSum3)
VQ_CUDA_CALLBACK(LaunchDTBlurBlock1)
VQ_CUDA_CALLBACK(LaunchDTBlurBlock2)
VQ_CUDA_CALLBACK(LaunchDTBlurBlock3)
VQ_CUDA_CALLBACK(LaunchDTBlurBlock5)
VQ_CUDA_CALLBACK(LaunchDTBlurPlanar)
VQ_CUDA_CALLBACK(LaunchDTBlurImage)
VQ_CUDA_CALLBACK(LaunchDTBlurImageAddEdges)
VQ_CUDA_CALLBACK(LaunchGaussBlock0)
VQ_CUDA_CALLBACK(LaunchGaussBlock1)
VQ_CUDA_CALLBACK(LaunchGaussBlock2)
VQ_CUDA_CALLBACK(LaunchGaussBlock3)
VQ_CUDA_CALLBACK(LaunchGaussBlock3Hi)

// The point, colour and detail filters, and the transpose step.
VQ_CUDA_CALLBACK(LaunchBlend)
VQ_CUDA_CALLBACK(LaunchCC)
VQ_CUDA_CALLBACK(LaunchColorKey)
VQ_CUDA_CALLBACK(LaunchColorKeyCC)
VQ_CUDA_CALLBACK(LaunchTwoInput)
VQ_CUDA_CALLBACK(LaunchOneInput)
VQ_CUDA_CALLBACK(LaunchMinMaxPass)
VQ_CUDA_CALLBACK(LaunchGrain)
VQ_CUDA_CALLBACK(LaunchSharpen)
VQ_CUDA_CALLBACK(LaunchShineMix)
VQ_CUDA_CALLBACK(LaunchAutoBalance)
VQ_CUDA_CALLBACK(LaunchBalance)
VQ_CUDA_CALLBACK(LaunchBalanceGamma)
VQ_CUDA_CALLBACK(LaunchEdges)
VQ_CUDA_CALLBACK(LaunchHSVCC)
VQ_CUDA_CALLBACK(LaunchRamp)
VQ_CUDA_CALLBACK(LaunchSolid)
VQ_CUDA_CALLBACK(LaunchTint)
VQ_CUDA_CALLBACK(LaunchMask)
VQ_CUDA_CALLBACK(LaunchTranspose)

#undef VQ_CUDA_CALLBACK

} // namespace VQ::CU
