// What the skin filter's device choice shares between its plug-in objects:
// the device kinds, the compute-driver tables it opens devices through, the
// option texts it gives them, and the record a device request fills.
//
// The drivers' default device search looks for GPUs and accelerators. On a
// machine without either, VELURA_OPENCL_DEVICE (for instance "cpu") names the
// OpenCL device type to use instead, so that a CPU OpenCL platform such as
// PoCL can serve the product's renders.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace VQ::GPGPU {
class Host;
struct DriverOps;
}

namespace VQ::Image::Plugin {

// The driver tables the device choice uses, one per back end; null where a
// back end is not built. Tests put tables of their own in their place.
struct DeviceDrivers {
    const VQ::GPGPU::DriverOps* cuda = nullptr;
    const VQ::GPGPU::DriverOps* openCL = nullptr;
    const VQ::GPGPU::DriverOps* openGL = nullptr;
};
const DeviceDrivers& Drivers();
// Replaces the tables for as long as it lives (tests).
class ScopedDeviceDrivers {
public:
    explicit ScopedDeviceDrivers(const DeviceDrivers& drivers);
    ~ScopedDeviceDrivers();
    ScopedDeviceDrivers(const ScopedDeviceDrivers&) = delete;
    ScopedDeviceDrivers& operator=(const ScopedDeviceDrivers&) = delete;

private:
    DeviceDrivers saved_;
};

// The kind a driver table serves: 3 CUDA, 2 OpenCL, 1 OpenGL, 0 none.
int32_t KindOfDriver(const VQ::GPGPU::DriverOps* ops);

// "device=<type> " from VELURA_OPENCL_DEVICE, or empty.
std::string OpenCLDeviceWord();

// Option texts of device creation. record: the caller asked for a device
// request record ("context=no "); device: a device number, -1 for none.
std::string CudaDeviceOptions(bool record, int32_t device);
std::string OpenCLDeviceOptions(bool record, int32_t device);
// The status lines' options; request +1 switches the device on in its
// settings file, -1 off, 0 leaves it.
std::string OpenCLStatusOptions(int openClRequest);
std::string CudaStatusOptions(int cudaRequest);

// What a device request answers: the driver table (null without a device),
// the share it was opened with and its flags.
struct DeviceRequest {
    const VQ::GPGPU::DriverOps* ops = nullptr;
    void* context = nullptr;
    const void* share = nullptr;
    uint32_t shareType = 0;
    bool failed = false;
    bool enabled = true;
    bool glSharing = false;
};

// Guards the device state of every context (driver, device, failed flag)
// while the device choice changes it; device creation is slow, so waiters
// sleep rather than spin.
std::mutex& DeviceStateMutex();

// The usable OpenCL devices when VELURA_OPENCL_DEVICE names a device type
// that the driver's own count does not look for: 1 when such a device opens
// (as its settings allow), else 0.
uint64_t CountNamedOpenCLDevice(VQ::GPGPU::Host& host, const VQ::GPGPU::DriverOps& ops);

} // namespace VQ::Image::Plugin
