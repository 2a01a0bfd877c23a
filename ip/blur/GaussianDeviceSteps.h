// The device steps both Gaussian filters' renders take: a scratch buffer of
// the run's format that frees itself, and one launch of a built program.
#pragma once
#include <memory>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "host/Exception.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuTypes.h"

namespace VQ::IP {

// A device buffer of format f over r, freed when the last holder lets go
// (also when a launch throws).
inline std::shared_ptr<GPGPULayer> GaussianScratch(GPGPUContext* context, const Rect& r, const PixelFormat& f)
{
    auto layer = std::make_shared<GPGPULayer>(context);
    layer->rect = r;
    layer->format = f;
    layer->buffer =
        context->ops->CreateTempBuffer(context->host, context->device, &r, &f, VQ::GPGPU::kUsageReadWrite);
    if (!layer->buffer)
        throw Exception("GPU", "no scratch buffer for the Gaussian");
    return layer;
}

// Runs program over target's rect from inputs with params (ended by the end
// entry) on the device of the context it was built for; a program that was
// not built is the node's failure.
inline void GaussianLaunch(GPGPUContext* /*context*/, const std::shared_ptr<GPGPUProgram>& program,
                           VQ::GPGPU::Buffer* target, const std::vector<VQ::GPGPU::Buffer*>& inputs,
                           const std::vector<KernelParam>& params, const char* node)
{
    if (!program || !program->handle)
        throw Exception(node, "no GPU program");
    program->Bind(target).Run(inputs, params.data());
}

} // namespace VQ::IP
