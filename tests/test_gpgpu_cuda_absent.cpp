// The CUDA back end on a machine without the CUDA driver library (these
// machines): the library is missing for good, no device is usable, device
// creation says why, and the slots that take no device stay quiet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/GpuHost.h"
#include "host/Exception.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

using VQ::Testing::ScopedEnv;
using VQ::Testing::TempFolder;

class NoHost : public VQ::GPGPU::Host {
public:
    void* AllocMemory(uint64_t) override { throw std::bad_alloc(); }
    void FreeMemory(void*) override {}
};

class CudaAbsent : public ::testing::Test {
protected:
    TempFolder folder;
    ScopedEnv library{"VELURA_CUDA_LIBRARY", nullptr};
    ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
    NoHost host;
    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::CudaDriver();
};

TEST_F(CudaAbsent, TheLibraryIsMissingForGood)
{
    EXPECT_FALSE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_FALSE(VQ::GPGPU::CudaLoaded(false));
    try {
        VQ::GPGPU::CudaLoaded(true);
        FAIL() << "no exception";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "CU: missing DLL");
    }
}

TEST_F(CudaAbsent, DeviceCreationSaysTheLibraryIsMissing)
{
    for (const char* options : {static_cast<const char*>(nullptr), "compute=20 async=1", "config=no device=0"}) {
        try {
            ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
            FAIL() << "a device without a driver";
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), "CU: missing DLL");
        }
    }
    // Nothing was written: the settings guard is not reached.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/data/Tessaray/VQ_CUDA_Devices.txt"));
}

TEST_F(CudaAbsent, QueriesWithoutADeviceAnswerNothingUsable)
{
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    int32_t share = 5;
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, &share), 0);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1062, nullptr), 1);
    // Keys that need a device: the temporary one cannot be made.
    for (int32_t key : {1000, 1002, 1009, 1016, 1019, 1045, 1053, 1071, 9999}) {
        const char* text = nullptr;
        EXPECT_EQ(ops.GetInfo(&host, nullptr, key, &text), -1) << key;
    }
}

TEST_F(CudaAbsent, ContextSlotsStayQuiet)
{
    EXPECT_EQ(ops.SaveContext(&host), nullptr);
    EXPECT_NO_THROW(ops.RestoreContext(&host, nullptr));
    EXPECT_NO_THROW(ops.ReleaseThreadContexts(&host));
    EXPECT_NO_THROW(ops.DestroyDevice(&host, nullptr));
    EXPECT_NO_THROW(ops.Control(&host, nullptr, 1031, 0, nullptr));
}

} // namespace
