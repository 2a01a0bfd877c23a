// The OpenCL forms of the on-disk program cache: the key of a build from its
// context's devices, options and source; loading a program from a file and
// storing one after a compile.
#include <cstring>

#include "gpgpu/Digest.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"
#include "gpgpu/ProgramCache.h"

namespace VQ::GPGPU {

namespace {

constexpr char kFolder[] = "VQ_OpenCL_Cache";

void HashText(Sha1& sha, const std::string& s)
{
    sha.Update(s.data(), static_cast<uint32_t>(s.size()));
}

} // namespace

void ProgramCache::HashKey(OpenCLDevice& device, std::string& nameHash, Digest20& deviceDigest, const std::string& source,
                           const std::string& options)
{
    Sha1 name, dev;
    for (cl_device_id d : device.ContextDevices()) {
        const std::string vendor = DeviceText(d, CL_DEVICE_VENDOR);
        const std::string devName = DeviceText(d, CL_DEVICE_NAME);
        const std::string driver = DeviceText(d, CL_DRIVER_VERSION);
        for (Sha1* s : {&name, &dev}) {
            s->Update(kProgramCacheBuildTag, 12);
            HashText(*s, vendor);
            HashText(*s, devName);
        }
        HashText(dev, driver);
    }
    HashText(name, options);
    HashText(name, source);
    nameHash = name.HexDigest();
    deviceDigest = dev.Final();
}

void ProgramCache::Read(OpenCLProgram& record, OpenCLDevice& device, const std::string& source, const std::string& options)
{
    if (!device.programContext.cacheEnabled)
        return;
    std::string name;
    Digest20 digest;
    HashKey(device, name, digest, source, options);
    const std::vector<cl_device_id> devices = device.ContextDevices();
    ProgramCacheEntry entry;
    if (!ReadFile(kFolder, name, digest, devices.size(), entry))
        return;
    std::vector<size_t> sizes;
    std::vector<const unsigned char*> binaries;
    uint64_t offset = 0;
    for (uint64_t s : entry.sizes) {
        sizes.push_back(static_cast<size_t>(s));
        binaries.push_back(entry.payload.data() + offset);
        offset += s;
    }
    OpenCLProgram::CreateFromBinaries(record, device, devices, sizes, binaries);
}

void ProgramCache::Write(OpenCLProgram& record, OpenCLDevice& device, const std::string& source,
                         const std::string& options)
{
    if (!device.programContext.cacheEnabled)
        return;
    std::string name;
    Digest20 digest;
    HashKey(device, name, digest, source, options);
    const std::vector<cl_device_id> devices = device.ContextDevices();
    std::vector<size_t> sizes(devices.size());
    CheckCL(CL().clGetProgramInfo(record.program, CL_PROGRAM_BINARY_SIZES, sizeof(size_t) * sizes.size(), sizes.data(),
                                  nullptr));
    ProgramCacheEntry entry;
    entry.deviceDigest = digest;
    uint64_t total = 0;
    for (size_t s : sizes) {
        entry.sizes.push_back(s);
        total += s;
    }
    if (total == 0 || total > kProgramCacheMaxFile)
        return;
    entry.payload.resize(total);
    std::vector<unsigned char*> pointers;
    uint64_t offset = 0;
    for (size_t s : sizes) {
        pointers.push_back(entry.payload.data() + offset);
        offset += s;
    }
    CheckCL(CL().clGetProgramInfo(record.program, CL_PROGRAM_BINARIES, sizeof(unsigned char*) * pointers.size(),
                                  pointers.data(), nullptr));
    WriteFile(kFolder, name, entry);
}

} // namespace VQ::GPGPU
