// What the OpenCL back-end tests share: a host over plain memory, folders of
// the test's own for the settings file and the program cache (both from
// support/GpuBackendTest.h), and a check that PoCL (a CPU OpenCL device) is
// installed. A missing PoCL fails the
// test: the back end is never passed untested.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLApi.h"
#include "support/GpuBackendTest.h"
#include "support/PoclCache.h"

namespace VQ::Testing {

// True when an OpenCL platform offers a CPU device (PoCL here).
inline bool HasCpuDevice()
{
    KeepPoclCacheFixed();
    cl_uint n = 0;
    if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0)
        return false;
    std::vector<cl_platform_id> p(n);
    clGetPlatformIDs(n, p.data(), nullptr);
    for (cl_platform_id id : p) {
        cl_uint d = 0;
        if (clGetDeviceIDs(id, CL_DEVICE_TYPE_CPU, 0, nullptr, &d) == CL_SUCCESS && d > 0)
            return true;
    }
    return false;
}

// Settings and caches in a folder of the test's own.
class OpenCLTest : public GpuBackendTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed: scripts/install-deps.sh installs it";
    }
    std::string SettingsFile() const { return DataFile("VQ_OpenCL_Devices.txt"); }
    std::string CacheFolder() const { return CacheFile("VQ_OpenCL_Cache"); }

    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenCLDriver();
};

} // namespace VQ::Testing
