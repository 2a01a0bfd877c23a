// The device steps every GPU node takes, written once: a program built into
// a slot of its own, a scratch buffer of the device, and a launch whose
// answer is checked. A step that does not happen throws, and the GPU run
// answers it as any failed device step (the CPU render where the context
// falls back, the error otherwise).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "ip/core/GpuContext.h"
#include "ip/core/GpuTypes.h"

namespace VQ::IP {

// Builds descriptor into slot, given a program object of its own first:
// what the slot held may be a cached program of another key (other options,
// another format), which a build must not overwrite. The object belongs to
// owner (null: context), the context the node's programs were first built
// for. A built program is told which inputs it reads as plain buffers
// (plainInputs, when not 0). Throws what the build throws, and "Previous
// build failure" for a key whose build failed before.
void BuildProgramSlot(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& slot, GPGPUContext* owner,
                      ProgramSource descriptor, const char* options, bool convert, int32_t plainInputs = 0);

// A device buffer of format f over r: a plain buffer object, or the
// driver's own scratch storage (an image where the device has them).
// Throws VQ::Exception "<node>: no device buffer" when the driver makes none.
VQ::GPGPU::Buffer* NewDeviceBuffer(GPGPUContext& context, const Rect& r, const PixelFormat& f, bool plain,
                                   const char* node);

// The same held by a device layer, which frees it when the last holder lets
// go (also when a later step throws).
std::shared_ptr<GPGPULayer> NewDeviceLayer(GPGPUContext* context, const Rect& r, const PixelFormat& f, bool plain,
                                           const char* node);

// One launch of program over region into output from inputs with params
// (the end entry is added when the list lacks it): GPGPUProgram::Bind and
// ProgramCall::Launch, for a program that may be missing. A program that
// was not built throws VQ::Exception "<node>: no program to run"; a launch
// the driver does not run throws as ProgramCall::Launch does.
void RunOnDevice(const std::shared_ptr<GPGPUProgram>& program, const Rect& region, VQ::GPGPU::Buffer* output,
                 const std::vector<VQ::GPGPU::Buffer*>& inputs, std::vector<KernelParam> params, const char* node);

// The same over the output buffer's own rect.
void RunOnDevice(const std::shared_ptr<GPGPUProgram>& program, VQ::GPGPU::Buffer* output,
                 const std::vector<VQ::GPGPU::Buffer*>& inputs, std::vector<KernelParam> params, const char* node);

} // namespace VQ::IP
