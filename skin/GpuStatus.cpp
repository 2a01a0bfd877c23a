#include "skin/GpuStatus.h"

#include <cstring>
#include <exception>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverScopes.h"
#include "skin/DeviceChoice.h"

namespace VQ::Image::Plugin {

namespace {

// The driver's text for key, when it answers one.
bool InfoText(VQ::GPGPU::Host& host, const VQ::GPGPU::DriverOps& ops, void* device, int32_t key, std::string& out)
{
    const char* text = nullptr;
    if (ops.GetInfo(&host, device, key, &text) <= 0 || !text || !*text)
        return false;
    out = text;
    return true;
}

// Closes a status device however the lines end.
struct StatusDevice {
    VQ::GPGPU::Host& host;
    const VQ::GPGPU::DriverOps& ops;
    void* device = nullptr;
    ~StatusDevice()
    {
        if (device) {
            try {
                ops.DestroyDevice(&host, device);
            } catch (...) {
            }
        }
    }
};

} // namespace

std::string GpuStatusLines(VQ::GPGPU::Host& host, int openClRequest, int cudaRequest)
{
    std::string text;
    if (const VQ::GPGPU::DriverOps* ops = Drivers().openCL) {
        try {
            StatusDevice d{host, *ops};
            const std::string options = OpenCLStatusOptions(openClRequest);
            d.device = ops->CreateDevice(&host, nullptr, nullptr, nullptr, 0, options.c_str());
            std::string lines = "\n\nOpenCL: Enabled.";
            for (int32_t key : {VQ::GPGPU::kInfoVendorText, VQ::GPGPU::kInfoDeviceText, VQ::GPGPU::kInfoVersionText}) {
                std::string t;
                if (InfoText(host, *ops, d.device, key, t))
                    lines += "\n" + t;
            }
            text += lines;
        } catch (const std::exception& e) {
            text += std::string("\n\nOpenCL: ") + e.what();
        }
    }
    if (const VQ::GPGPU::DriverOps* ops = Drivers().cuda) {
        try {
            // The thread's own CUDA context comes back afterwards.
            VQ::GPGPU::ContextGuard keep(ops, &host);
            StatusDevice d{host, *ops};
            const std::string options = CudaStatusOptions(cudaRequest);
            d.device = ops->CreateDevice(&host, nullptr, nullptr, nullptr, 0, options.c_str());
            std::string t;
            text += "\n\nCUDA: " + (InfoText(host, *ops, d.device, VQ::GPGPU::kInfoStatusText, t) ? t : "Enabled.");
        } catch (const std::exception& e) {
            text += std::string("\n\nCUDA: ") + e.what();
        }
    }
    return text;
}

std::string DriverAdvice(const std::string& vendor, const std::string& renderer,
                         const DriverDownloadSettings& settings)
{
    const std::string* address = nullptr;
    if (vendor.find("NVIDIA") != std::string::npos)
        address = &settings.nvidia;
    else if (vendor.find("ATI") != std::string::npos || vendor.find("AMD") != std::string::npos)
        address = &settings.amd;
    else if (vendor.find("Intel") != std::string::npos || renderer.find("Intel") != std::string::npos)
        address = &settings.intel;
    return address ? "Download the latest driver at " + *address : std::string();
}

GpuSwitchStates ReadGpuSwitches(const char* text)
{
    GpuSwitchStates s;
    if (!text)
        return s;
    if (std::strstr(text, "\n\nOpenCL: Enabled.")) {
        s.showOpenCl = true;
        s.openCl = true;
    } else if (std::strstr(text, "\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt")) {
        s.showOpenCl = true;
        s.openCl = false;
    }
    const char* marker = std::strstr(text, "\n\nCUDA: ");
    if (!marker)
        return s;
    // "Enabled" anywhere on the CUDA line: a device's own status text
    // carries more after the word.
    const char* line = marker + std::strlen("\n\nCUDA: ");
    const char* end = std::strchr(line, '\n');
    const std::string rest(line, end ? size_t(end - line) : std::strlen(line));
    if (rest.find("Enabled") != std::string::npos) {
        s.showCuda = true;
        s.cuda = true;
    } else if (std::strstr(text, "\n\nCUDA: Disabled CUDA device: See VQ_CUDA_Devices.txt")) {
        s.showCuda = true;
        s.cuda = false;
    }
    return s;
}

} // namespace VQ::Image::Plugin
