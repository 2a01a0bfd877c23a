// The per-device settings file reader and its in-place rewrites over any
// file content: the input is written as "VQ_OpenCL_Devices.txt" in a
// folder of the fuzzer's own, then read, switched off, switched on and cut,
// and a device's Enabled line rewritten by the shared "enable=" step. The
// same bytes are read as a device's option words.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "gpgpu/DeviceConfigFile.h"
#include "gpgpu/DeviceOptions.h"
#include "gpgpu/SettingsPath.h"

namespace {

std::string& Folder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/velura-fuzz-config-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string f = made ? made : "/tmp";
        setenv("VELURA_LOCAL_DATA_DIR", f.c_str(), 1);
        return f;
    }();
    return folder;
}

void Put(const uint8_t* data, size_t size)
{
    std::string path;
    if (!VQ::GPGPU::SettingsPath("", "VQ_OpenCL_Devices.txt", path))
        return;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// The OpenCL back end's registration, as the device reads its block.
struct Device {
    bool enabled = true, image = true, full = true, async = true, threadSafe = false, sharing = false, fromBuffer = true;
    std::string version;
    float failureRate = 0;
    int32_t extra = 0;
    void Register(VQ::GPGPU::DeviceConfigFile& file)
    {
        file.AddString("Portable Computing Language", "Name");
        file.AddString("The pocl project", "Vendor");
        file.AddString("3.1", "Driver");
        file.AddBool(enabled, "Enabled");
        file.AddCapability(image, "ImageSupport");
        file.AddCapability(full, "FullProfile");
        file.AddCapability(async, "Async");
        file.AddBool(threadSafe, "ThreadSafe");
        file.AddBool(sharing, "OpenGLSharing");
        file.AddText(version, "OpenCLVersion");
        file.AddBool(fromBuffer, "ImageFromBuffer");
        file.AddFloat(failureRate, "DebugMemoryFailureRate");
        file.AddInteger(extra, "Extra");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Folder();
    static FILE* sink = std::fopen("/dev/null", "w");
    for (int step = 0; step < 4; ++step) {
        Put(data, size);
        Device device;
        VQ::GPGPU::DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
        file.SetReportStream(sink);
        device.Register(file);
        switch (step) {
        case 0:
            file.Load();
            break;
        case 1:
            file.SwitchOff();
            file.Load();
            break;
        case 2:
            file.Update();
            break;
        default:
            file.CutAtBlock();
            file.Write();
            file.Load();
            break;
        }
    }
    const VQ::GPGPU::DeviceIdentity identity{
        {"Name", "Portable Computing Language"}, {"Vendor", "The pocl project"}, {"Driver", "3.1"}};
    for (bool on : {false, true}) {
        Put(data, size);
        VQ::GPGPU::RewriteDeviceEnabled("VQ_OpenCL_Devices.txt", 6, identity, on);
    }
    const std::string options(reinterpret_cast<const char*>(data), size);
    int own = 0;
    const VQ::GPGPU::DeviceOptions o =
        VQ::GPGPU::ReadDeviceOptions(options.c_str(), {"compute=", "profiling="}, [&](int key, std::string_view v) {
            own += key + int(v.size());
        });
    if (o.position == -2 && own == -1)
        std::fputs("", sink);
    return 0;
}
