// The list of OpenCL devices the back end chooses from: one record per device
// of every platform, read from the driver and from the device's block of
// "VQ_OpenCL_Devices.txt", ranked best first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu/OpenCLApi.h"

namespace VQ::GPGPU {

class OpenCLDevice;

// The settings file of the OpenCL back end and its version.
constexpr char kOpenCLSettingsFile[] = "VQ_OpenCL_Devices.txt";
constexpr int kOpenCLSettingsVersion = 6;

struct OpenCL_Device {
    std::string name;
    std::string vendor;
    std::string driver;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    uint32_t computeUnits = 1;
    uint32_t clockMHz = 1;
    int32_t clMajor = 1;
    int32_t clMinor = 0;
    bool Enabled = true;
    bool OpenGLSharing = true;
    bool ImageSupport = true;

    static OpenCL_Device Read(cl_platform_id platform, cl_device_id device, bool readSettings);
    // Vendor exactly "Intel" or "Intel(R) Corporation".
    bool IsIntel() const;
    // Newer OpenCL first, then not Intel, more compute units, faster clock.
    static bool RankBefore(const OpenCL_Device& a, const OpenCL_Device& b);
    void CopyTo(OpenCLDevice& device) const;
    // Two Intel GPUs with drivers below known thresholds are switched off.
    void ApplyKnownBadDriverRule();
};

using OpenCLDeviceList = std::vector<OpenCL_Device>;

// The listings of platforms and devices. A fault inside the vendor driver has
// no structured form on this platform; a crash there is what the settings
// guard block protects against.
cl_int GuardedGetPlatformIDs(cl_uint count, cl_platform_id* platforms, cl_uint* outCount);
cl_int GuardedGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint count, cl_device_id* devices,
                           cl_uint* outCount);

void EnumerateOpenCLDevices(cl_device_type type, OpenCLDeviceList& list);
void EnumeratePlatformDevices(cl_platform_id platform, cl_device_type type, OpenCLDeviceList& list);
// Removes the devices whose vendor starts with "Intel" unless they are all.
void DropIntelUnlessOnly(OpenCLDeviceList& list);
void RankDevices(OpenCLDeviceList& list);

// Text queries of a device, the OpenCL error on failure.
std::string DeviceText(cl_device_id device, cl_device_info what);
std::string PlatformText(cl_platform_id platform, cl_platform_info what);

} // namespace VQ::GPGPU
