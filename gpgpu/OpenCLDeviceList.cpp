#include "gpgpu/OpenCLDeviceList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpgpu/DeviceConfigFile.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLErrors.h"

namespace VQ::GPGPU {

std::string DeviceText(cl_device_id device, cl_device_info what)
{
    size_t size = 0;
    CheckCL(CL().clGetDeviceInfo(device, what, 0, nullptr, &size));
    std::string s(size, '\0');
    if (size > 0)
        CheckCL(CL().clGetDeviceInfo(device, what, size, s.data(), nullptr));
    s.resize(std::strlen(s.c_str()));
    return s;
}

std::string PlatformText(cl_platform_id platform, cl_platform_info what)
{
    size_t size = 0;
    CheckCL(CL().clGetPlatformInfo(platform, what, 0, nullptr, &size));
    std::string s(size, '\0');
    if (size > 0)
        CheckCL(CL().clGetPlatformInfo(platform, what, size, s.data(), nullptr));
    s.resize(std::strlen(s.c_str()));
    return s;
}

namespace {

// Texts compared over the shorter length (at most 12 bytes) as unsigned
// bytes; with that prefix equal, the shorter text is the lower.
bool DriverTextBelow(const std::string& driver, const std::string& threshold)
{
    const size_t n = std::min<size_t>(std::min(driver.size(), threshold.size()), 12);
    const int c = std::memcmp(driver.data(), threshold.data(), n);
    if (c != 0)
        return c < 0;
    return driver.size() < threshold.size();
}

} // namespace

void OpenCL_Device::ApplyKnownBadDriverRule()
{
    if (vendor != "Intel(R) Corporation" || (name != "Intel(R) HD Graphics 4000" && name != "Intel(R) HD Graphics 2500"))
        return;
    const unsigned char first = driver.empty() ? 0 : static_cast<unsigned char>(driver[0]);
    const std::string threshold = first >= 0x38 && first <= 0x7F ? "9.17.10.2875" : "6.14.10.5421";
    if (DriverTextBelow(driver, threshold))
        Enabled = false;
}

OpenCL_Device OpenCL_Device::Read(cl_platform_id platform, cl_device_id device, bool readSettings)
{
    OpenCL_Device r;
    r.platform = platform;
    r.device = device;
    if (!device)
        return r;
    cl_uint v = 0;
    r.computeUnits = CL().clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, 4, &v, nullptr) == CL_SUCCESS ? v : 1;
    r.clockMHz = CL().clGetDeviceInfo(device, CL_DEVICE_MAX_CLOCK_FREQUENCY, 4, &v, nullptr) == CL_SUCCESS ? v : 1;
    cl_bool available = CL_TRUE;
    if (CL().clGetDeviceInfo(device, CL_DEVICE_AVAILABLE, sizeof available, &available, nullptr) == CL_SUCCESS && !available)
        r.Enabled = false;
    r.name = DeviceText(device, CL_DEVICE_NAME);
    r.vendor = DeviceText(device, CL_DEVICE_VENDOR);
    r.driver = DeviceText(device, CL_DRIVER_VERSION);
    const std::string version = DeviceText(device, CL_DEVICE_VERSION);
    if (std::sscanf(version.c_str(), "OpenCL %d.%d", &r.clMajor, &r.clMinor) != 2) {
        r.clMajor = 1;
        r.clMinor = 0;
    }
    cl_bool images = CL_FALSE;
    if (CL().clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof images, &images, nullptr) != CL_SUCCESS || !images) {
        r.ImageSupport = false;
        r.OpenGLSharing = false;
    }
    r.ApplyKnownBadDriverRule();
    if (readSettings) {
        DeviceConfigFile file(kOpenCLSettingsFile, kOpenCLSettingsVersion);
        file.AddString(r.name, "Name");
        file.AddString(r.vendor, "Vendor");
        file.AddString(r.driver, "Driver");
        file.AddBool(r.Enabled, "Enabled");
        file.AddCapability(r.ImageSupport, "ImageSupport");
        file.AddBool(r.OpenGLSharing, "OpenGLSharing");
        file.Load();
    }
    return r;
}

bool OpenCL_Device::IsIntel() const { return vendor == "Intel" || vendor == "Intel(R) Corporation"; }

bool OpenCL_Device::RankBefore(const OpenCL_Device& a, const OpenCL_Device& b)
{
    if (a.clMajor != b.clMajor)
        return a.clMajor > b.clMajor;
    if (a.clMinor != b.clMinor)
        return a.clMinor > b.clMinor;
    if (a.IsIntel() != b.IsIntel())
        return !a.IsIntel();
    if (a.computeUnits != b.computeUnits)
        return a.computeUnits > b.computeUnits;
    return a.clockMHz > b.clockMHz;
}

void RankDevices(OpenCLDeviceList& list) { std::stable_sort(list.begin(), list.end(), &OpenCL_Device::RankBefore); }

cl_int GuardedGetPlatformIDs(cl_uint count, cl_platform_id* platforms, cl_uint* outCount)
{
    return CL().clGetPlatformIDs(count, platforms, outCount);
}

cl_int GuardedGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint count, cl_device_id* devices,
                           cl_uint* outCount)
{
    return CL().clGetDeviceIDs(platform, type, count, devices, outCount);
}

void EnumeratePlatformDevices(cl_platform_id platform, cl_device_type type, OpenCLDeviceList& list)
{
    cl_uint n = 0;
    cl_int rc = GuardedGetDeviceIDs(platform, type, 0, nullptr, &n);
    if (rc == CL_DEVICE_NOT_FOUND || rc == CL_DEVICE_NOT_AVAILABLE)
        return;
    CheckCL(rc);
    if (n == 0)
        return;
    std::vector<cl_device_id> devices(n);
    CheckCL(CL().clGetDeviceIDs(platform, type, n, devices.data(), nullptr));
    for (cl_device_id d : devices)
        list.push_back(OpenCL_Device::Read(platform, d, true));
}

void EnumerateOpenCLDevices(cl_device_type type, OpenCLDeviceList& list)
{
    cl_uint n = 0;
    cl_int rc = GuardedGetPlatformIDs(0, nullptr, &n);
    if (rc == CL_PLATFORM_NOT_FOUND_KHR)
        return;
    CheckCL(rc);
    if (n == 0)
        return;
    std::vector<cl_platform_id> platforms(n);
    CheckCL(CL().clGetPlatformIDs(n, platforms.data(), nullptr));
    for (cl_platform_id p : platforms)
        EnumeratePlatformDevices(p, type, list);
}

void DropIntelUnlessOnly(OpenCLDeviceList& list)
{
    const auto isIntel = [](const OpenCL_Device& d) { return d.vendor.compare(0, 5, "Intel") == 0; };
    if (std::all_of(list.begin(), list.end(), isIntel))
        return;
    list.erase(std::remove_if(list.begin(), list.end(), isIntel), list.end());
}

} // namespace VQ::GPGPU
