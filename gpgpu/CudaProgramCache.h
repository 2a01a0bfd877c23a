// The CUDA forms of the on-disk program cache: a linked image is stored in
// "VQ_CUDA_Cache" under a digest of the device and the module input, and
// loaded again instead of linking.
#pragma once
#include <cstdint>
#include <string>

#include "gpgpu/ProgramCacheFile.h"

namespace VQ::GPGPU {

class CUDADevice;
class CUDAProgram;

namespace CudaProgramCache {

constexpr char kFolder[] = "VQ_CUDA_Cache";

// The file name (name hash) and the device digest of an input.
void HashKey(CUDADevice& device, std::string& nameHash, Digest20& deviceDigest, const void* input, uint64_t length,
             const std::string& options);
// Loads the cached image as the record's module when a usable file exists.
// An image the driver refuses leaves the record without a module, so the
// build links from the input and the store replaces the file.
void Read(CUDAProgram& record, CUDADevice& device, const void* input, uint64_t length, const std::string& options);
void Write(CUDAProgram& record, CUDADevice& device, const void* input, uint64_t length, const std::string& options,
           uint64_t imageSize, const void* image);
// The purge of old files, once per device object, under the cache's lock.
void PurgeStep(CUDADevice& device);

} // namespace CudaProgramCache

} // namespace VQ::GPGPU
