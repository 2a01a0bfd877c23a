// What the CUDA back-end tests share: the stand-in driver library named for
// the back end before its first use and opened by the test too (so that its
// state outlives the back end's unloads), its control functions, and (from
// support/GpuBackendTest.h) a host over plain memory and folders of the
// test's own for settings and caches.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gpgpu/CudaDriver.h"
#include "support/GpuBackendTest.h"
#include "tests/cudastub/CudaStubControl.h"

namespace VQ::Testing {

// The control functions of the stand-in library, resolved once.
struct CudaStub {
#define VQ_STUB_FN(name) decltype(&::cudastub_##name) name = nullptr;
    VQ_STUB_FN(Reset)
    VQ_STUB_FN(SetDriverVersion)
    VQ_STUB_FN(SetInitResult)
    VQ_STUB_FN(AddDevice)
    VQ_STUB_FN(SetAttribute)
    VQ_STUB_FN(FailAttribute)
    VQ_STUB_FN(SetTotalMem)
    VQ_STUB_FN(FailNext)
    VQ_STUB_FN(SetElapsedMs)
    VQ_STUB_FN(SetFunctionMaxThreads)
    VQ_STUB_FN(Counter)
    VQ_STUB_FN(StackDepth)
    VQ_STUB_FN(LaunchCount)
    VQ_STUB_FN(Launch)
    VQ_STUB_FN(Texture)
    VQ_STUB_FN(LastLinkInputSize)
    VQ_STUB_FN(LastElementSize)
    VQ_STUB_FN(LastAllocWidth)
#undef VQ_STUB_FN
    void* handle = nullptr;

    static CudaStub& Get()
    {
        static CudaStub stub = [] {
            CudaStub s;
            ::setenv("VELURA_CUDA_LIBRARY", VELURA_CUDA_STUB, 1);
            s.handle = ::dlopen(VELURA_CUDA_STUB, RTLD_NOW | RTLD_LOCAL);
            if (!s.handle)
                return s;
#define VQ_STUB_BIND(name) s.name = reinterpret_cast<decltype(s.name)>(::dlsym(s.handle, "cudastub_" #name));
            VQ_STUB_BIND(Reset)
            VQ_STUB_BIND(SetDriverVersion)
            VQ_STUB_BIND(SetInitResult)
            VQ_STUB_BIND(AddDevice)
            VQ_STUB_BIND(SetAttribute)
            VQ_STUB_BIND(FailAttribute)
            VQ_STUB_BIND(SetTotalMem)
            VQ_STUB_BIND(FailNext)
            VQ_STUB_BIND(SetElapsedMs)
            VQ_STUB_BIND(SetFunctionMaxThreads)
            VQ_STUB_BIND(Counter)
            VQ_STUB_BIND(StackDepth)
            VQ_STUB_BIND(LaunchCount)
            VQ_STUB_BIND(Launch)
            VQ_STUB_BIND(Texture)
            VQ_STUB_BIND(LastLinkInputSize)
            VQ_STUB_BIND(LastElementSize)
            VQ_STUB_BIND(LastAllocWidth)
#undef VQ_STUB_BIND
            return s;
        }();
        return stub;
    }
    // A driver entry of the stand-in, for a test that plays the application.
    template <class F>
    F Entry(const char* name) const
    {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }
};

// The CUDA tests' names for the shared host and text-file helpers.
using CudaPlainHost = PlainHost;
inline std::string ReadFileText(const std::string& path) { return ReadText(path); }
inline void WriteFileText(const std::string& path, const std::string& text) { WriteText(path, text); }

// The stand-in with one 7.5 device unless a test adds others itself.
class CudaStubTest : public GpuBackendTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(stub.handle, nullptr) << "the stand-in driver library was not built: " << VELURA_CUDA_STUB;
        stub.Reset();
    }
    void AddDefaultDevice() { stub.AddDevice("GeForce Stub 2080", 7, 5, 46, 1545000); }
    std::string SettingsFile() const { return DataFile("VQ_CUDA_Devices.txt"); }
    std::string CacheFolder() const { return CacheFile("VQ_CUDA_Cache"); }
    // The message of a device creation that fails; empty when it works.
    std::string CreateError(const char* options, void* share = nullptr, int32_t shareType = 0)
    {
        try {
            void* d = ops.CreateDevice(&host, nullptr, nullptr, share, shareType, options);
            ops.DestroyDevice(&host, d);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    CudaStub& stub = CudaStub::Get();
    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::CudaDriver();
};

} // namespace VQ::Testing
