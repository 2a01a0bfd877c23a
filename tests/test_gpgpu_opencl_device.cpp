// The OpenCL back end on PoCL: device creation with the settings file and its
// guard block, the default search that finds no GPU here, and the device's
// answers to GetInfo.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLProgram.h"
#include "host/Exception.h"
#include "support/OpenCLTestSupport.h"

namespace {

using VQ::Testing::OpenCLTest;
using VQ::Testing::ReadText;
using VQ::Testing::WriteText;

std::string CreateError(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host& host, const char* options)
{
    try {
        void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
        ops.DestroyDevice(&host, d);
        return {};
    } catch (const VQ::Exception& e) {
        return e.what();
    }
}

TEST_F(OpenCLTest, FirstUseWritesTheDeviceBlock)
{
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu");
    ASSERT_NE(d, nullptr);
    auto* dev = static_cast<VQ::GPGPU::OpenCLDevice*>(d);
    const std::string text = ReadText(SettingsFile());
    const std::string want = "# Device Config Version 6\n\nDevice [\n\tName = \"" + dev->name + "\"\n\tVendor = \"" +
                             dev->vendor + "\"\n\tDriver = \"" + dev->driver +
                             "\"\n\tEnabled = On\n\tImageSupport = On\n\tFullProfile = On\n\tAsync = On\n"
                             "\tThreadSafe = On\n\tOpenGLSharing = Off\n\tOpenCLVersion = \"" +
                             dev->version + "\"\n\tImageFromBuffer = Off\n]\n\n";
    EXPECT_EQ(text, want);
    // The guard block of the first use is gone.
    EXPECT_EQ(text.find("\"*\""), std::string::npos);
    ops.DestroyDevice(&host, d);
    // A second creation reads the block and appends nothing.
    EXPECT_EQ(CreateError(ops, host, "device=cpu"), "");
    EXPECT_EQ(ReadText(SettingsFile()), want);
}

TEST_F(OpenCLTest, TheStarBlockSwitchesOpenCLOff)
{
    std::filesystem::create_directories(folder.Path() + "/data/Tessaray");
    WriteText(SettingsFile(), "# Device Config Version 6\n\nDevice [\n\tName = \"*\"\n\tVendor = \"*\"\n\tDriver = \"*\"\n"
                              "\tEnabled = Off\n]\n\n");
    EXPECT_EQ(CreateError(ops, host, "device=cpu"), "Disabled OpenCL: See VQ_OpenCL_Devices.txt");
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    EXPECT_EQ(CreateError(ops, host, "device=cpu config=no"), "");
}

TEST_F(OpenCLTest, EnableNoSwitchesTheDeviceOffAndYesOnAgain)
{
    EXPECT_EQ(CreateError(ops, host, "device=cpu enable=no"), "Disabled OpenCL device: See VQ_OpenCL_Devices.txt");
    EXPECT_NE(ReadText(SettingsFile()).find("\tEnabled = Off\n"), std::string::npos);
    // The block now disables the device without the option too.
    EXPECT_EQ(CreateError(ops, host, "device=cpu"), "Disabled OpenCL device: See VQ_OpenCL_Devices.txt");
    // "enable=yes" rewrites the value in place ("Off" becomes "On ").
    EXPECT_EQ(CreateError(ops, host, "device=cpu enable=yes"), "");
    EXPECT_NE(ReadText(SettingsFile()).find("\tEnabled = On \n"), std::string::npos);
    EXPECT_EQ(CreateError(ops, host, "device=cpu"), "");
}

TEST_F(OpenCLTest, DefaultSearchFindsNoGpuHere)
{
    EXPECT_EQ(CreateError(ops, host, nullptr), "OpenCL error: CL_DEVICE_NOT_FOUND");
    EXPECT_EQ(CreateError(ops, host, "async=1 image=0"), "OpenCL error: CL_DEVICE_NOT_FOUND");
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1062, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1000, nullptr), -1);  // no temporary device can be opened
    // The usable-device count leaves no guard file behind.
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()) && ReadText(SettingsFile()).find("\"*\"") != std::string::npos);
}

TEST_F(OpenCLTest, APositionPastTheListIsRefused)
{
    EXPECT_EQ(CreateError(ops, host, "device=cpu device=1"), "OpenCL error: CL_DEVICE_NOT_FOUND");
    EXPECT_EQ(CreateError(ops, host, "device=cpu device=0"), "");
}

// Device types are whole words: a word that only starts like one names no
// type, so the default search (GPU, then accelerator) finds nothing here.
TEST_F(OpenCLTest, DeviceTypesAreWholeWords)
{
    const struct {
        const char* options;
        const char* error;
    } cases[] = {
        {"device=cpu", ""},
        {"device=all", ""},
        {"device=cpus", "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=allx", "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=cp", "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=gpu", "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=accelerators", "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=cpu cache=no", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(CreateError(ops, host, c.options), c.error);
    }
}

// Host records the host-memory driver made are smaller objects than this
// driver's: freed through the OpenCL table they go to that driver (under the
// address sanitizer a delete of the wrong type or size fails this test).
TEST_F(OpenCLTest, HostRecordsOfTheHostDriverAreFreedAsWhatTheyAre)
{
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
    ASSERT_NE(d, nullptr);
    const VQ::GPGPU::DriverOps& cpu = VQ::GPGPU::HostDriver();
    const VQ::IP::Rect r{3, 2, 40, 21};
    VQ::IP::PixelFormat f;
    f.channels = 4;
    std::vector<uint8_t> pixels(37 * 19 * 4, 9);
    for (int round = 0; round < 50; ++round) {
        VQ::GPGPU::Buffer* owned = cpu.CreateTempBuffer(&host, nullptr, &r, &f, 2);
        ASSERT_NE(owned, nullptr);
        ASSERT_NE(owned->hostBlock, nullptr);
        ops.FreeBuffer(&host, d, owned);
        VQ::GPGPU::Buffer* wrapped = cpu.WrapHostMemory(&host, nullptr, &r, &f, pixels.data(), 37 * 4);
        ops.FreeBuffer(&host, d, wrapped);
    }
    // The driver's own host records still go as its own.
    VQ::GPGPU::Buffer* own = ops.WrapHostMemory(&host, d, &r, &f, pixels.data(), 37 * 4);
    ops.FreeBuffer(&host, d, own);
    ops.DestroyDevice(&host, d);
}

TEST_F(OpenCLTest, AnswersFromTheDevice)
{
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu async=1");
    auto* dev = static_cast<VQ::GPGPU::OpenCLDevice*>(d);
    EXPECT_EQ(ops.GetInfo(&host, d, 1000, nullptr), 0);
    EXPECT_EQ(ops.GetInfo(&host, d, 1044, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, d, 1062, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, d, 999, nullptr), -1);
    EXPECT_EQ(ops.GetInfo(&host, d, 1073, nullptr), -1);
    EXPECT_EQ(ops.GetInfo(&host, d, 1045, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, d, 1016, nullptr), -1);  // a text key needs somewhere to put it
    const char* text = nullptr;
    EXPECT_EQ(ops.GetInfo(&host, d, 1018, &text), 1);
    EXPECT_EQ(std::string(text), dev->name);
    int32_t mode = 2;
    EXPECT_EQ(ops.GetInfo(&host, d, 1031, &mode), 0);
    mode = 3;
    EXPECT_EQ(ops.GetInfo(&host, d, 1031, &mode), 1);
    char id[40] = "kmain";
    EXPECT_EQ(ops.GetInfo(&host, d, 1070, id), 1);
    EXPECT_EQ(std::string(id), VQ::GPGPU::HashedName("kmain"));
    int32_t facts[5] = {};
    EXPECT_EQ(ops.GetInfo(&host, d, 1068, facts), 1);
    EXPECT_EQ(facts[4], 1);  // PoCL is no GPU
    uint64_t mem = 0;
    const int32_t capped = ops.GetInfo(&host, d, 1006, &mem);
    EXPECT_EQ(static_cast<uint64_t>(capped), std::min<uint64_t>(mem, 2147483647u));
    void* ev = nullptr;
    EXPECT_EQ(ops.GetInfo(&host, d, 1055, &ev), 1);
    EXPECT_NE(ev, nullptr);
    EXPECT_EQ(ops.GetInfo(&host, d, 1056, &ev), 1);
    EXPECT_EQ(ev, nullptr);
    ops.EndUse(&host, d);
    ops.DestroyDevice(&host, d);
    ops.DestroyDevice(&host, nullptr);
}

} // namespace
