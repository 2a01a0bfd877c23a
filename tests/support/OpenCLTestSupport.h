// What the OpenCL back-end tests share: a host over plain memory, folders of
// the test's own for the settings file and the program cache (both from
// support/GpuBackendTest.h), and a check that PoCL (a CPU OpenCL device) is
// installed. A missing PoCL fails the
// test: the back end is never passed untested.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLApi.h"
#include "support/GpuBackendTest.h"

namespace VQ::Testing {

// PoCL keeps its compiled kernels in a cache folder ($POCL_CACHE_DIR, else
// under $XDG_CACHE_HOME) that it reads once, when the platform starts; the
// tests move $XDG_CACHE_HOME per test, so the folder is set before the first
// OpenCL call and holds for the whole process. It is a folder of this
// process's own: PoCL writes a kernel's files into its folder under
// temporary names while it builds, and a process beside it building the same
// program would take those half-written files into the program binary it
// hands out (which PoCL later refuses to load, aborting) or load them. The
// folder goes when the process exits; those of processes that died before
// (a test killed at its time-out) go when the next one starts. A folder
// already named (by a program that sets its own, or by the parent of a child
// process) is kept.
namespace PoclCache {

inline constexpr char kPrefix[] = "velura-test-pocl-";

// Removes the folders of the prefix whose process (the number after it) no
// longer runs.
inline void RemoveThoseOfEndedProcesses(const std::filesystem::path& temp)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        char* stop = nullptr;
        const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, &stop, 10);
        if (pid <= 0 || !stop || *stop != '-' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

struct Own {
    std::string path;
    pid_t owner = 0;
};

inline Own& Folder()
{
    static Own own;
    return own;
}

} // namespace PoclCache

inline void KeepPoclCacheFixed()
{
    static const bool done = [] {
        if (const char* named = std::getenv("POCL_CACHE_DIR"); named && *named)
            return true;
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        PoclCache::RemoveThoseOfEndedProcesses(temp);
        std::string dir = (temp / (PoclCache::kPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!::mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp " + dir);
        ::setenv("POCL_CACHE_DIR", dir.c_str(), 1);
        PoclCache::Folder() = {dir, ::getpid()};
        // Only the process that made it removes it: a child forked without
        // a new program runs the same exit handlers.
        std::atexit([] {
            const PoclCache::Own& own = PoclCache::Folder();
            if (own.owner != ::getpid())
                return;
            std::error_code ec;
            std::filesystem::remove_all(own.path, ec);
        });
        return true;
    }();
    (void)done;
}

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
