// Which back end a context's programs are written for, told by the identity
// of its driver table.
#include "gpgpu/CudaDriver.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLDriver.h"
#include "ip/core/GpuContext.h"

namespace VQ::IP {

GpuBackend GpuBackendOf(const GPGPUContext* context)
{
    if (!context || !context->ops)
        return GpuBackend::Other;
    const VQ::GPGPU::DriverOps* ops = context->ops;
    if (ops == &VQ::GPGPU::CudaDriver())
        return GpuBackend::Cuda;
    if (ops == &VQ::GPGPU::OpenGLDriver() || ops == &VQ::GPGPU::HostDriver())
        return GpuBackend::Other;
    return GpuBackend::OpenCL;
}

} // namespace VQ::IP
