// A built CUDA program: the loaded module (shared between the records built
// from one link), the kernel function, and how the kernel follows the pixel
// format of a launch when its module holds per-format variants.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "gpgpu/CudaApi.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaHandles.h"

namespace VQ::GPGPU {

class CUDADevice;

class CUDAProgram {
public:
    std::shared_ptr<CU::AutoModule> module;
    CU::CUfunction function = nullptr;
    // Empty when the kernel was found under its exact name; otherwise the
    // name whose per-format variants each launch resolves.
    std::string baseKernelName;
    int32_t variantType = 0;
    uint8_t variantOrder = 27;
    // The channel count too: a one-channel launch must not keep the
    // four-channel kernel of the same type and order (it would write four
    // times the buffer's samples).
    uint64_t variantChannels = 0;
    // Which buffer's format chooses the variant: 0 the output, n input n,
    // negative chosen among them.
    int32_t formatSelection = -1;
    LaunchCallback launchCallback = nullptr;
    float pixelScale = 1.0f;
    bool pixelClamp = false;

    // Links the input (PTX for length 0, else a fat binary of that length)
    // and loads it, through the on-disk cache.
    static void BuildModule(CUDAProgram& record, CUDADevice& device, const void* data, uint64_t length);
    // Replaces the record's module by one loaded from a linked image.
    static void LoadModule(CUDAProgram& record, const void* image, uint64_t size);
    static void FindKernel(CUDAProgram& record, const std::string& name);
};

// Resolves a program's kernel for a format: name_ORDER_Type, name_Type,
// name_Channels_Type, then the name alone; the CUDA error when none exists.
void Driver_CU_ConversionKernelName(CUDAProgram& record, const PixelFormat& format);

} // namespace VQ::GPGPU
