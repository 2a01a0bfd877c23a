/*
 * Holds the table of compute drivers and writes the option texts that devices are opened with.
 * Drivers() and KindOfDriver read one process-wide table, which a ScopedDeviceDrivers swaps and
 * later restores. The option functions join words separated by blanks, with the device type named
 * in the environment going into the OpenCL ones.
 */
#include "skin/DeviceChoice.h"

#include <cstdlib>

#include "gpgpu/CudaDriver.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenGLDriver.h"

namespace VQ::Image::Plugin {

namespace {

DeviceDrivers& Current()
{
    static DeviceDrivers drivers{&VQ::GPGPU::CudaDriver(), &VQ::GPGPU::OpenCLDriver(), &VQ::GPGPU::OpenGLDriver()};
    return drivers;
}

} // namespace

const DeviceDrivers& Drivers() { return Current(); }

std::mutex& DeviceStateMutex()
{
    static std::mutex m;
    return m;
}

// The whole table is copied out and back without a lock, so no other thread may be choosing a
// device meanwhile.
ScopedDeviceDrivers::ScopedDeviceDrivers(const DeviceDrivers& drivers) : saved_(Current()) { Current() = drivers; }

ScopedDeviceDrivers::~ScopedDeviceDrivers() { Current() = saved_; }

int32_t KindOfDriver(const VQ::GPGPU::DriverOps* ops)
{
    const DeviceDrivers& d = Drivers();
    // Tested first: a back end that is not built has a null entry, and a null ops would match it.
    if (!ops)
        return 0;
    if (ops == d.cuda)
        return 3;
    if (ops == d.openCL)
        return 2;
    if (ops == d.openGL)
        return 1;
    return 0;
}

std::string OpenCLDeviceWord()
{
    const char* v = std::getenv("VELURA_OPENCL_DEVICE");
    if (!v || !*v)
        return std::string();
    std::string word = "device=";
    // One word: the value ends at the first blank.
    for (const char* p = v; *p && *p != ' '; ++p)
        word += *p;
    // The trailing blank lets callers append the next word directly.
    return word + " ";
}

std::string CudaDeviceOptions(bool record, int32_t device)
{
    std::string s = record ? "context=no " : "";
    if (device >= 0)
        s += "device=" + std::to_string(device) + " ";
    // For example, record = true and device = 1 give "context=no device=1 compute=20 async=1".
    return s + "compute=20 async=1";
}

std::string OpenCLDeviceOptions(bool record, int32_t device)
{
    std::string s = record ? "context=no " : "";
    s += OpenCLDeviceWord();
    if (device >= 0)
        s += "device=" + std::to_string(device) + " ";
    return s + "async=1 image=0";
}

std::string OpenCLStatusOptions(int openClRequest)
{
    std::string s = OpenCLDeviceWord() + "image=0 context=0";
    if (openClRequest > 0)
        s += " enable=1";
    else if (openClRequest < 0)
        s += " enable=0";
    return s;
}

std::string CudaStatusOptions(int cudaRequest)
{
    std::string s = "compute=20 context=0";
    if (cudaRequest > 0)
        s += " enable=1";
    else if (cudaRequest < 0)
        s += " enable=0";
    return s + " guess=-1";
}

uint64_t CountNamedOpenCLDevice(VQ::GPGPU::Host& host, const VQ::GPGPU::DriverOps& ops)
{
    // The settings decide as for a render's device, but this look only
    // reads them.
    const std::string options = OpenCLDeviceWord() + "image=0 context=0 config=test";
    // An exception from the driver is left to the caller; ProbeKind turns it into a count of 0.
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options.c_str());
    if (!device)
        return 0;
    ops.DestroyDevice(&host, device);
    return 1;
}

} // namespace VQ::Image::Plugin
