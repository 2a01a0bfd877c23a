/*
 * Asks the CUDA driver about its devices to build the device list, test for a wanted compute
 * capability and word the status line. Each scan starts from DeviceCount and walks the ordinals.
 * Listing and capability test share Qualifies, while CudaStatusText repeats its checks one by one,
 * since it reports an old driver differently from an unreadable device. Nothing is cached here, so
 * each call queries the driver again.
 */
#include "gpgpu/CudaDeviceList.h"

#include <algorithm>
#include <cstdio>

#include "gpgpu/CudaLibrary.h"
#include "gpgpu/DeviceConfigFile.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

// A failed query counts as no devices, so the scans run zero times instead of raising an error.
int32_t DeviceCount()
{
    int count = 0;
    if (api.cuDeviceGetCount(&count) != CUDA_SUCCESS || count < 0)
        return 0;
    return count;
}

// The filter every scan shares: a recent enough driver (asked again per
// ordinal), a readable capability, and not the 9999 placeholder.
bool Qualifies(int32_t ordinal, int& major, int& minor)
{
    int version = 0;
    if (api.cuDriverGetVersion(&version) != CUDA_SUCCESS || version < kCudaMinDriverVersion)
        return false;
    if (api.cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, ordinal) != CUDA_SUCCESS ||
        api.cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, ordinal) != CUDA_SUCCESS)
        return false;
    return major != 9999;
}

// A failing query reads as 0, so an unreadable attribute leaves a zero in the record rather than
// losing the device.
int32_t Attribute(int32_t attribute, int32_t ordinal)
{
    int value = 0;
    if (api.cuDeviceGetAttribute(&value, attribute, ordinal) != CUDA_SUCCESS)
        return 0;
    return value;
}

} // namespace

CU_Device CU_Device::Read(int32_t ordinal, bool readSettings)
{
    CU_Device d;
    d.ordinal = ordinal;
    char name[128] = {};
    if (api.cuDeviceGetName(name, sizeof name, ordinal) == CUDA_SUCCESS) {
        // Ends the text even if the driver filled all 128 bytes.
        name[sizeof name - 1] = 0;
        d.Name = name;
    }
    int version = 0;
    CudaCheck(api.cuDriverGetVersion(&version));
    d.Driver = std::to_string(version);
    d.major = Attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, ordinal);
    d.minor = Attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, ordinal);
    d.multiprocessors = Attribute(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, ordinal);
    d.clock = Attribute(CU_DEVICE_ATTRIBUTE_CLOCK_RATE, ordinal);
    if (readSettings) {
        // Name and Driver are already filled when they are registered, and Load follows all three
        // registrations. Without readSettings, Enabled keeps its default of true.
        DeviceConfigFile file(kCudaSettingsFile, kCudaSettingsVersion);
        file.AddString(d.Name, "Name");
        file.AddString(d.Driver, "Driver");
        file.AddBool(d.Enabled, "Enabled");
        file.Load();
    }
    d.OpenGLSharing = false;
    return d;
}

bool CU_Device::RankBefore(const CU_Device& a, const CU_Device& b)
{
    if (a.major == b.major && a.minor == b.minor)
        return a.multiprocessors > b.multiprocessors ||
               (a.multiprocessors == b.multiprocessors && a.clock > b.clock);
    // As a plain number 9999 would win the comparison below; these two tests send it to the end
    // instead.
    if (a.major == 9999)
        return false;
    if (b.major == 9999)
        return true;
    if (a.major > b.major)
        return true;
    return a.major == b.major && a.minor > b.minor;
}

std::vector<CU_Device> EnumerateCudaDevices(int32_t minCompute)
{
    std::vector<CU_Device> list;
    const int32_t count = DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        int major = 0, minor = 0;
        if (Qualifies(i, major, minor) && major >= minCompute / 10)
            list.push_back(CU_Device::Read(i, true));
    }
    return list;
}

bool CudaCapableDeviceExists(int32_t minCompute)
{
    const int32_t count = DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        int major = 0, minor = 0;
        // Capping minor at 9 keeps it from spilling into the next major: 3.12 counts as 39, not
        // 42. A 3.0 device gives 30 and fails a minCompute of 35.
        if (Qualifies(i, major, minor) && major * 10 + std::min(minor, 9) >= minCompute)
            return true;
    }
    return false;
}

std::string CudaStatusText(int32_t guess)
{
    std::string text;
    int32_t best = 0;
    const int32_t count = DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        int version = 0;
        if (api.cuDriverGetVersion(&version) != CUDA_SUCCESS || version < kCudaMinDriverVersion) {
            if (text.empty())
                text = "Obsolete driver detected.";
            continue;
        }
        int major = 0, minor = 0;
        if (api.cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, i) != CUDA_SUCCESS ||
            api.cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, i) != CUDA_SUCCESS)
            continue;
        minor = std::min(minor, 9);
        if (major == 9999)
            continue;
        const int32_t value = major * 10 + minor;
        // best starts at 0, so the first capability above 0.0 replaces even the obsolete-driver
        // text, and a later one must exceed it.
        if (value > best) {
            best = value;
            char line[64];
            std::snprintf(line, sizeof line, "Enabled: compute capability %d.%d.", major, minor);
            text = line;
        }
    }
    if (!text.empty())
        return text;
    switch (guess) {
    case 2: return "Missing driver.";
    case 1: return "NVIDIA card is unsupported or driver is out of date.";
    case 0: return "No NVIDIA card available.";
    default: return "No supported card available.";
    }
}

} // namespace VQ::GPGPU
