// What the benchmarks that run on PoCL share: one temporary home for the
// device settings file and the program cache for the whole run, and a
// context on PoCL's CPU device over a chosen driver table.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLDriver.h"
#include "ip/core/GpuContext.h"
#include "support/OpenCLTestSupport.h"

namespace VQ::Bench {

inline const std::string& PoclBenchFolder()
{
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / "velura-bench-gpu-XXXXXX").string();
        ::mkdtemp(p.data());
        ::setenv("XDG_DATA_HOME", (p + "/data").c_str(), 1);
        ::setenv("VELURA_LOCAL_DATA_DIR", (p + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (p + "/cache").c_str(), 1);
        return p;
    }();
    VQ::Testing::KeepPoclCacheFixed();
    return path;
}

// A context on PoCL's device through ops (the OpenCL driver, or a table
// over it that counts); context->device is null without PoCL.
struct PoclContext {
    VQ::Testing::PlainHost gpuHost;
    VQ::IP::GPGPUContextPtr context = std::make_shared<VQ::IP::GPGPUContext>();
    explicit PoclContext(const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenCLDriver())
    {
        PoclBenchFolder();
        context->host = &gpuHost;
        context->ops = &ops;
        context->device = ops.CreateDevice(&gpuHost, nullptr, nullptr, nullptr, 0, "device=cpu");
    }
};

} // namespace VQ::Bench
