// The CUDA devices the back end may use: one record per qualifying device,
// read from the driver and from the device's block of "VQ_CUDA_Devices.txt",
// their ranking, and the one-line status text the about box shows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::GPGPU {

constexpr char kCudaSettingsFile[] = "VQ_CUDA_Devices.txt";
constexpr int kCudaSettingsVersion = 4;
// Drivers older than this list no device.
constexpr int kCudaMinDriverVersion = 5000;

struct CU_Device {
    std::string Name;
    std::string Driver;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t multiprocessors = 0;
    int32_t clock = 0;
    int32_t ordinal = 0;
    bool Enabled = true;
    bool OpenGLSharing = false;

    // One record; with readSettings, Enabled comes from the device's block.
    // A failing driver-version query throws the CUDA error.
    static CU_Device Read(int32_t ordinal, bool readSettings);
    // Higher capability first (major, then minor), then more
    // multiprocessors, then a faster clock; major 9999 last.
    static bool RankBefore(const CU_Device& a, const CU_Device& b);
};

// The usable devices in ordinal order: those whose major is at least
// minCompute / 10, each read with its settings.
std::vector<CU_Device> EnumerateCudaDevices(int32_t minCompute);
// Whether some device reaches minCompute (major x 10 + min(minor, 9)).
bool CudaCapableDeviceExists(int32_t minCompute);
// The best device's capability, or the text guess selects when none
// qualifies: 2 "Missing driver.", 1 "NVIDIA card is unsupported or driver is
// out of date.", 0 "No NVIDIA card available.", others "No supported card
// available."; "Obsolete driver detected." for a driver below 5000.
std::string CudaStatusText(int32_t guess);

} // namespace VQ::GPGPU
