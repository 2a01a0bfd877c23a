// Fused kernel source generation and the fused launch.
#include "gpgpu/DriverOps.h"
#include "ip/core/Filter.h"

namespace VQ::IP {

void FilterBase::GenerateFusedSource(Host&, GPGPUContext*, const PixelFormat&) {}

void FilterBase::CollectFusedParams(Host&, GPGPULayer&, const std::vector<VQ::GPGPU::Buffer*>&)
{
    throw VQ::Exception("GPU", "no fused program");
}

} // namespace VQ::IP
