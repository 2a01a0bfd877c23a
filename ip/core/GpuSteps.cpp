// The device steps every GPU node takes: builds into slots, scratch buffers
// and checked launches.
#include "ip/core/GpuSteps.h"

#include "gpgpu/DriverOps.h"
#include "host/Exception.h"
#include "ip/core/GpuProgram.h"

namespace VQ::IP {

void BuildProgramSlot(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& slot, GPGPUContext* owner,
                      ProgramSource descriptor, const char* options, bool convert, int32_t plainInputs)
{
    slot = GPGPUProgram::MakeShared();
    slot->context = owner ? owner : context;
    BuildGpuProgram(context, slot, std::move(descriptor), options, convert, true, true);
    if (plainInputs && slot && slot->handle && context->ops->SetProgramInfo)
        context->ops->SetProgramInfo(context->host, context->device, slot->handle, VQ::GPGPU::kProgramPlainInputs,
                                     plainInputs, nullptr);
}

VQ::GPGPU::Buffer* NewDeviceBuffer(GPGPUContext& c, const Rect& r, const PixelFormat& f, bool plain, const char* node)
{
    VQ::GPGPU::Buffer* b = plain ? c.ops->CreateBuffer(c.host, c.device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear,
                                                       VQ::GPGPU::kUsageReadWrite)
                                 : c.ops->CreateTempBuffer(c.host, c.device, &r, &f, VQ::GPGPU::kUsageReadWrite);
    if (!b)
        throw VQ::Exception(node ? node : "GPU", "no device buffer");
    return b;
}

std::shared_ptr<GPGPULayer> NewDeviceLayer(GPGPUContext* context, const Rect& r, const PixelFormat& f, bool plain,
                                           const char* node)
{
    auto layer = std::make_shared<GPGPULayer>(context);
    layer->rect = r;
    layer->format = f;
    layer->buffer = NewDeviceBuffer(*context, r, f, plain, node);
    return layer;
}

void RunOnDevice(const std::shared_ptr<GPGPUProgram>& program, const Rect& region, VQ::GPGPU::Buffer* output,
                 const std::vector<VQ::GPGPU::Buffer*>& inputs, std::vector<KernelParam> params, const char* node)
{
    if (!program || !program->handle)
        throw VQ::Exception(node ? node : "GPU", "no program to run");
    if (params.empty() || params.back().name || params.back().kind != 0)
        params.push_back(KernelParam{});
    program->Bind(region, output).Launch(inputs, params.data(), node);
}

void RunOnDevice(const std::shared_ptr<GPGPUProgram>& program, VQ::GPGPU::Buffer* output,
                 const std::vector<VQ::GPGPU::Buffer*>& inputs, std::vector<KernelParam> params, const char* node)
{
    if (!output)
        throw VQ::Exception(node ? node : "GPU", "no output buffer for the program");
    RunOnDevice(program, output->rect, output, inputs, std::move(params), node);
}

} // namespace VQ::IP
