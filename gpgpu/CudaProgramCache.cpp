/*
 * Keeps linked CUDA images on disk, so that a repeated build can load a stored image and skip the
 * linker. Read and Write both go through HashKey, which must give them the same file name and
 * device digest for the same build. Read loads a hit straight into the program record, and
 * PurgeStep drops old entries under the device's cache mutex. With device.cacheEnabled false, none
 * of the three does anything.
 */
#include "gpgpu/CudaProgramCache.h"

#include <cstring>
#include <ctime>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaProgram.h"
#include "gpgpu/Digest.h"
#include "gpgpu/ProgramCache.h"

namespace VQ::GPGPU::CudaProgramCache {

using namespace VQ::CU;

// Options and input go into the file name alone, the driver version into the device digest alone.
// After a driver change the same build thus keeps its file name but carries another digest.
void HashKey(CUDADevice& device, std::string& nameHash, Digest20& deviceDigest, const void* input, uint64_t length,
             const std::string& options)
{
    char deviceName[128] = {};
    if (api.cuDeviceGetName(deviceName, sizeof deviceName, device.ordinal) != CUDA_SUCCESS)
        deviceName[0] = 0;
    deviceName[sizeof deviceName - 1] = 0;
    Sha1 name, dev;
    // The hash depends on the order of the updates as well as their content; reordering them would
    // leave images already stored out of reach.
    for (Sha1* s : {&name, &dev}) {
        s->Update(kProgramCacheBuildTag, 12);
        s->Update("NVIDIA", 6);
        s->Update(deviceName, static_cast<uint32_t>(std::strlen(deviceName)));
    }
    int version = 0;
    CudaCheck(api.cuDriverGetVersion(&version));
    const std::string driver = std::to_string(version);
    dev.Update(driver.data(), static_cast<uint32_t>(driver.size()));
    name.Update(options.data(), static_cast<uint32_t>(options.size()));
    // Inputs are hashed in pieces: Update counts in 32 bits.
    const auto* bytes = static_cast<const uint8_t*>(input);
    // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB and hashes the same as in one pass.
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, 1u << 30));
        name.Update(bytes + done, n);
        done += n;
    }
    nameHash = name.HexDigest();
    deviceDigest = dev.Final();
}

void Read(CUDAProgram& record, CUDADevice& device, const void* input, uint64_t length, const std::string& options)
{
    if (!device.cacheEnabled)
        return;
    std::string name;
    Digest20 digest;
    HashKey(device, name, digest, input, length, options);
    ProgramCacheEntry entry;
    if (!ProgramCache::ReadFile(kFolder, name, digest, 1, entry) || entry.sizes.size() != 1 || entry.sizes[0] == 0)
        return;
    try {
        CUDAProgram::LoadModule(record, entry.payload.data(), entry.sizes[0]);
    } catch (...) {
        // Clears what LoadModule leaves behind when it throws; BuildModule takes a non-null module
        // for a hit and would otherwise skip the link.
        record.module.reset();
        throw;
    }
}

void Write(CUDAProgram&, CUDADevice& device, const void* input, uint64_t length, const std::string& options,
           uint64_t imageSize, const void* image)
{
    // An empty image is not stored, since Read would take it for a miss; one above the size limit
    // is simply linked again next time.
    if (!device.cacheEnabled || imageSize == 0 || imageSize > kProgramCacheMaxFile)
        return;
    std::string name;
    ProgramCacheEntry entry;
    HashKey(device, name, entry.deviceDigest, input, length, options);
    entry.sizes = {imageSize};
    const auto* p = static_cast<const uint8_t*>(image);
    entry.payload.assign(p, p + imageSize);
    ProgramCache::WriteFile(kFolder, name, entry);
}

void PurgeStep(CUDADevice& device)
{
    if (!device.cacheEnabled)
        return;
    if (device.openMutexOnFirstUse && !device.cacheMutex.IsOpen())
        device.cacheMutex.Open();
    device.cacheMutex.Lock();
    try {
        if (device.purgePending) {
            // Cleared before the purge, so one that throws is not repeated at every later build.
            device.purgePending = false;
            ProgramCache::Purge(kFolder, std::time(nullptr) - kProgramCacheMaxAge);
        }
    } catch (...) {
        // The lock has no guard object, so this path has to unlock by hand before the exception
        // moves on.
        device.cacheMutex.Unlock();
        throw;
    }
    device.cacheMutex.Unlock();
}

} // namespace VQ::GPGPU::CudaProgramCache
