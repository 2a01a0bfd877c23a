// Building a node's GPU program once per context: cache keys, the pixel
// defines or build constants of the device format, kernels taken out of a
// program with many, and the memory of failed builds.
#pragma once
#include <memory>
#include <string>

#include "ip/core/GpuContext.h"
#include "ip/core/GpuTypes.h"

namespace VQ::IP {

// Builds the program the descriptor describes into program, or finds it in
// the context's cache. True when taken from the cache (for a kernel taken
// from a many-kernel program: when both steps were). Throws what the driver
// throws; with throwOnFailure also "Previous build failure: <key>" for a key
// whose earlier build failed.
bool BuildGpuProgram(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& program, ProgramSource descriptor,
                     const char* options, bool convert, bool throwOnFailure, bool selectKernel);

// The cache look-up and the driver's build under key.
bool BuildProgramFromSource(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& program, const std::string& key,
                            const std::string& source, const std::string& secondText, const char* options,
                            LaunchRoutine callback, bool convert, bool throwOnFailure);

// The pixel defines a build appends to its options for the context's device
// format ("" when none apply).
std::string PixelDefines(const GPGPUContext& context);

} // namespace VQ::IP
