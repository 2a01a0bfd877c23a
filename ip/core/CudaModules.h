// The filters' stored CUDA modules (the PTX of ip/<family>/<Name>.cu, kept
// beside it as <Name>.ptx and built in as zlib chunk tables) and the descriptor a filter
// gives a CUDA context: the module, its program name, the entry and the
// launch callback that starts it.
#pragma once
#include "gpgpu/CudaCallbacks.h"
#include "gpgpu/SourceChunks.h"
#include "ip/core/GpuTypes.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk CudaBalance[];
extern const VQ::GPGPU::SourceChunk CudaBlend[];
extern const VQ::GPGPU::SourceChunk CudaBlurLayers[];
extern const VQ::GPGPU::SourceChunk CudaCC[];
extern const VQ::GPGPU::SourceChunk CudaColorKey[];
extern const VQ::GPGPU::SourceChunk CudaCopyAlpha[];
extern const VQ::GPGPU::SourceChunk CudaDifference[];
extern const VQ::GPGPU::SourceChunk CudaDomainTransform[];
extern const VQ::GPGPU::SourceChunk CudaDomainTransformImage[];
extern const VQ::GPGPU::SourceChunk CudaEdges[];
extern const VQ::GPGPU::SourceChunk CudaExtend[];
extern const VQ::GPGPU::SourceChunk CudaHSVCC[];
extern const VQ::GPGPU::SourceChunk CudaMask[];
extern const VQ::GPGPU::SourceChunk CudaMinMax[];
extern const VQ::GPGPU::SourceChunk CudaRamp[];
extern const VQ::GPGPU::SourceChunk CudaSharpen[];
extern const VQ::GPGPU::SourceChunk CudaShine[];
extern const VQ::GPGPU::SourceChunk CudaSolid[];
extern const VQ::GPGPU::SourceChunk CudaTint[];
extern const VQ::GPGPU::SourceChunk CudaTransposeBuffer[];
} // namespace VQ::Kernels

namespace VQ::IP {

// A CUDA program descriptor: the module under its program name, the entry
// to take from it (none: "kmain" and its per-format variants) and the launch
// callback. A module without text (an empty table) gives an empty
// descriptor: the node then runs on the CPU.
inline ProgramSource CudaProgramSource(const char* program, const VQ::GPGPU::SourceChunk* module,
                                       LaunchRoutine launch, const char* entry = nullptr)
{
    if (!module || !module[0].stream)
        return {};
    ProgramSource s(program, module);
    if (entry)
        s.SetKernelName(entry);
    s.launchCallback = launch;
    return s;
}

} // namespace VQ::IP
