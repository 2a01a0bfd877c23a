// Programs on the OpenCL back end with PoCL: the compiler's option text,
// compile errors with their log, kernel lookup, the on-disk program cache
// across device objects, launch checks and an asynchronous chain of launches.
#include <gtest/gtest.h>

#include <climits>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpgpu/OpenCLBuffer.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLProgram.h"
#include "host/Exception.h"
#include "support/OpenCLTestSupport.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::OpenCLDevice;
using VQ::GPGPU::OpenCLProgram;
using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// out = in * gain + 1/255 per channel, on 8-bit RGBA images.
const char kScale[] =
    "__constant sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;\n"
    "__kernel void kmain(__write_only image2d_t out, int4 outBounds, __read_only image2d_t in, int4 inBounds,\n"
    "                    float gain)\n"
    "{\n"
    "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
    "    if (p.x >= outBounds.z - outBounds.x || p.y >= outBounds.w - outBounds.y) return;\n"
    "    float4 v = read_imagef(in, s, p + outBounds.xy - inBounds.xy);\n"
    "    write_imagef(out, p, v * gain + (float4)(1.f / 255));\n"
    "}\n"
    "__kernel void other(__global int* x) { x[0] = 1; }\n";

class OpenCLPrograms : public VQ::Testing::OpenCLTest {
protected:
    void* Open(const char* options)
    {
        void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
        devices.push_back(d);
        return d;
    }
    void TearDown() override
    {
        for (void* d : devices)
            ops.DestroyDevice(&host, d);
    }
    // The last launch writing a buffer, which an asynchronous device names,
    // retained (null when none is named).
    cl_event LastLaunchWriting(void* d, Buffer* b)
    {
        void* written[2] = {nullptr, nullptr};
        ops.GetBufferInfo(&host, d, b, VQ::GPGPU::kBufferPendingEvent, written);
        cl_event last = static_cast<cl_event>(written[0]);
        return last && clRetainEvent(last) == CL_SUCCESS ? last : nullptr;
    }
    std::string BuildError(void* d, const char* source, const char* options)
    {
        try {
            ops.FreeProgram(&host, d, ops.BuildProgram(&host, d, source, 0, options, nullptr));
            return {};
        } catch (const VQ::Exception& e) {
            return e.what();
        }
    }
    std::vector<std::string> CacheFiles() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(CacheFolder(), ec))
            if (e.path().extension() != ".lock")
                names.push_back(e.path().filename().string());
        return names;
    }
    std::vector<void*> devices;
};

TEST_F(OpenCLPrograms, CompilerOptionText)
{
    auto* dev = static_cast<OpenCLDevice*>(Open("device=cpu cache=no"));
    auto* p = static_cast<OpenCLProgram*>(ops.BuildProgram(&host, dev, kScale, 0, "BUILD BOUNDS=1 KERNEL=kmain -D X", nullptr));
    EXPECT_EQ(p->compiledOptions, "-D X -cl-mad-enable -cl-denorms-are-zero -cl-std=CL1.2");
    EXPECT_EQ(p->kernel, nullptr);  // built only
    ops.FreeProgram(&host, dev, p);

    VQ::GPGPU::OpenCLBuildAttributes a;
    a.hasOptions = true;
    a.options = "-D X";
    a.imageSupport = false;
    EXPECT_EQ(OpenCLProgram::CompilerOptions(*dev, a, false),
              "-D X -D FAKE_IMAGE_SUPPORT -cl-mad-enable -cl-denorms-are-zero -cl-std=CL1.2");
    a.hasOptions = false;
    a.imageSupport = true;
    dev->programContext.clcMajor = 2;
    dev->programContext.clcMinor = 1;
    EXPECT_EQ(OpenCLProgram::CompilerOptions(*dev, a, false), "-cl-mad-enable -cl-denorms-are-zero -cl-std=CL2.0");
    dev->programContext.clcMajor = 1;
    dev->programContext.clcMinor = 0;
    EXPECT_EQ(OpenCLProgram::CompilerOptions(*dev, a, false), "-cl-mad-enable -cl-denorms-are-zero");
}

TEST_F(OpenCLPrograms, CompileErrorsCarryTheLogAndMissingKernelsTheirName)
{
    void* d = Open("device=cpu cache=no");
    const std::string e = BuildError(d, "__kernel void kmain(__global int* x) { x[0] = undeclared_name; }", nullptr);
    EXPECT_EQ(e.rfind("OpenCL compile error: ", 0), 0u) << e;
    EXPECT_NE(e.find("undeclared_name"), std::string::npos) << e;
    EXPECT_EQ(BuildError(d, kScale, "KERNEL=nothere"), "OpenCL error: CL_INVALID_KERNEL_NAME");
    EXPECT_EQ(BuildError(d, kScale, "KERNEL=other"), "");
    EXPECT_EQ(BuildError(d, kScale, "KERNEL=all"), "");
}

TEST_F(OpenCLPrograms, TheDiskCacheServesANewDeviceObject)
{
    auto* first = static_cast<OpenCLDevice*>(Open("device=cpu"));
    ops.FreeProgram(&host, first, ops.BuildProgram(&host, first, kScale, 0, nullptr, nullptr));
    EXPECT_EQ(first->sourceCompiles, 1);
    const std::vector<std::string> files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size(), 40u);
    EXPECT_EQ((std::filesystem::status(folder.Path() + "/cache/Tessaray").permissions() &
               std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    const std::string path = CacheFolder() + "/" + files[0];
    const std::string good = VQ::Testing::ReadText(path);

    auto* second = static_cast<OpenCLDevice*>(Open("device=cpu"));
    auto* p = static_cast<OpenCLProgram*>(ops.BuildProgram(&host, second, kScale, 0, nullptr, nullptr));
    EXPECT_EQ(second->sourceCompiles, 0);
    EXPECT_TRUE(p->fromCache);
    EXPECT_NE(p->kernel, nullptr);
    ops.FreeProgram(&host, second, p);

    // A damaged file is rebuilt without a word and written again.
    struct Damage {
        const char* what;
        std::string bytes;
    } damages[] = {{"flipped payload byte", good}, {"truncated payload", good.substr(0, good.size() - 10)},
                   {"truncated sizes", good.substr(0, 52)}};
    damages[0].bytes[good.size() - 5] ^= 0x40;
    for (const Damage& dmg : damages) {
        VQ::Testing::WriteText(path, dmg.bytes);
        auto* d = static_cast<OpenCLDevice*>(Open("device=cpu"));
        auto* q = static_cast<OpenCLProgram*>(ops.BuildProgram(&host, d, kScale, 0, nullptr, nullptr));
        EXPECT_EQ(d->sourceCompiles, 1) << dmg.what;
        EXPECT_NE(q->kernel, nullptr) << dmg.what;
        ops.FreeProgram(&host, d, q);
        // Written again whole: the binary PoCL hands back on a rebuild need not
        // be the first one byte for byte (its own kernel cache decides), so the
        // proof is that the next device reads it instead of compiling.
        EXPECT_NE(VQ::Testing::ReadText(path), dmg.bytes) << dmg.what;
        auto* again = static_cast<OpenCLDevice*>(Open("device=cpu"));
        ops.FreeProgram(&host, again, ops.BuildProgram(&host, again, kScale, 0, nullptr, nullptr));
        EXPECT_EQ(again->sourceCompiles, 0) << dmg.what;
    }

    // With the cache off nothing is read or written.
    std::filesystem::remove(path);
    auto* off = static_cast<OpenCLDevice*>(Open("device=cpu cache=no"));
    ops.FreeProgram(&host, off, ops.BuildProgram(&host, off, kScale, 0, nullptr, nullptr));
    EXPECT_EQ(off->sourceCompiles, 1);
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(OpenCLPrograms, OldFilesArePurgedByModificationTime)
{
    auto* d = static_cast<OpenCLDevice*>(Open("device=cpu"));
    ops.FreeProgram(&host, d, ops.BuildProgram(&host, d, kScale, 0, "KERNEL=other", nullptr));
    const std::string folderPath = CacheFolder();
    const auto now = std::filesystem::file_time_type::clock::now();
    std::ofstream(folderPath + "/old").put('x');
    std::ofstream(folderPath + "/young").put('x');
    std::filesystem::last_write_time(folderPath + "/old", now - std::chrono::seconds(15768000 + 60));
    std::filesystem::last_write_time(folderPath + "/young", now - std::chrono::seconds(15768000 - 60));
    auto* fresh = static_cast<OpenCLDevice*>(Open("device=cpu"));
    ops.FreeProgram(&host, fresh, ops.BuildProgram(&host, fresh, kScale, 0, nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(folderPath + "/old"));
    EXPECT_TRUE(std::filesystem::exists(folderPath + "/young"));
}

struct Images {
    Rect rect{0, 0, 37, 21};
    PixelFormat format;
    std::vector<uint8_t> pixels;
    Buffer host;
    Images(uint8_t seed)
    {
        pixels.resize(37 * 21 * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>((i * 7 + seed) % 200);
        host.data = pixels.data();
        host.rect = rect;
        host.format = format;
        host.rowStride = 37 * 4;
    }
};

std::string RunError(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host& host, void* d, void* p, Buffer* out,
                     std::vector<Buffer*> in, const KernelParam* params)
{
    try {
        const Rect r = out->rect;
        ops.RunProgram(&host, d, p, &r, out, in.data(), in.size(), params);
        return {};
    } catch (const VQ::Exception& e) {
        return e.what();
    }
}

// On a device that shares host memory an uploaded layer becomes an image over
// the caller's pixels in place, and launches read it while the queue runs on.
// Freeing that image waits for every launch that reads it: the caller frees
// the pixels next (a preview render cancelled half-way frees its layers at
// once), and a launch left running would read freed memory.
TEST_F(OpenCLPrograms, FreeingAnImageOverHostPixelsWaitsForTheLaunchesThatReadIt)
{
    void* d = Open("device=cpu async=1 cache=no");
    auto* p = static_cast<OpenCLProgram*>(ops.BuildProgram(&host, d, kScale, 0, nullptr, nullptr));
    const Rect r{0, 0, 1536, 1024};
    const PixelFormat f;
    std::vector<uint8_t> pixels(size_t(1536) * 1024 * 4, 100);
    Buffer* in = ops.WrapHostMemory(&host, d, &r, &f, pixels.data(), 1536 * 4);
    ops.SetStorage(&host, d, in, 4);
    ASSERT_EQ(in->kind, 2);
    ASSERT_TRUE(static_cast<VQ::GPGPU::OpenCLBuffer*>(in)->hostPointer) << "PoCL shares host memory";
    Buffer* out = ops.CreateTempBuffer(&host, d, &r, &f, 2);
    KernelParam gain[2] = {KernelParam::Floats("gain", 0.5f), KernelParam()};
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(ops.RunProgram(&host, d, p, &r, out, &in, 1, gain), 0);
    const cl_event last = LastLaunchWriting(d, out);
    ASSERT_NE(last, nullptr);
    ops.FreeBuffer(&host, d, in);
    cl_int status = -1;
    ASSERT_EQ(clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr), CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE) << "the last launch reading the pixels had ended";
    clReleaseEvent(last);
    std::fill(pixels.begin(), pixels.end(), 0);
    ops.FreeBuffer(&host, d, out);
    ops.FreeProgram(&host, d, p);
}

// Destroying a device waits for the launches it still has queued: PoCL
// runs them, and builds a kernel the first time it runs at a shape, on
// threads of its own, and a program that ends right after destroying its
// device (a test at its end, the application as it closes) would otherwise
// take the compiler's state away under a build that is still running and
// crash on its way out.
TEST_F(OpenCLPrograms, DestroyingADeviceWaitsForTheLaunchesItStillHasQueued)
{
    // Asynchronous, the device names the last launch writing a buffer.
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu async=1 cache=no");
    void* p = ops.BuildProgram(&host, d, kScale, 0, nullptr, nullptr);
    const Rect r{0, 0, 1536, 1024};
    const PixelFormat f;
    Buffer* in = ops.CreateTempBuffer(&host, d, &r, &f, 2);
    Buffer* out = ops.CreateTempBuffer(&host, d, &r, &f, 2);
    KernelParam gain[2] = {KernelParam::Floats("gain", 0.5f), KernelParam()};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ops.RunProgram(&host, d, p, &r, out, &in, 1, gain), 0);
    const cl_event last = LastLaunchWriting(d, out);
    ASSERT_NE(last, nullptr);
    ops.FreeBuffer(&host, d, in);
    ops.FreeBuffer(&host, d, out);
    ops.FreeProgram(&host, d, p);
    ops.DestroyDevice(&host, d);
    cl_int status = -1;
    EXPECT_EQ(clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr), CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE) << "the last launch had ended";
    clReleaseEvent(last);
}

TEST_F(OpenCLPrograms, LaunchChecksAndTheirMessages)
{
    void* d = Open("device=cpu cache=no");
    auto* p = static_cast<OpenCLProgram*>(ops.BuildProgram(&host, d, kScale, 0, nullptr, nullptr));
    Images a(1);
    Buffer* in = ops.CreateTempBuffer(&host, d, &a.rect, &a.format, 2);
    Buffer* out = ops.CreateTempBuffer(&host, d, &a.rect, &a.format, 2);
    ops.CopyBuffer(&host, d, &a.rect, &a.rect, &a.host, in);
    KernelParam gain[2] = {KernelParam::Floats("gain", 0.5f), KernelParam()};
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, gain), "");
    EXPECT_EQ(RunError(ops, host, d, p, out, {out}, gain), "Driver_OpenCL_RunProgram: output is an input");
    EXPECT_EQ(RunError(ops, host, d, p, out, {nullptr}, gain), "Driver_OpenCL_RunProgram: missing input");
    // A host record without pixels (the result of a render that missed its
    // source) is missing too: it has no memory to make an image of.
    Buffer noPixels;
    noPixels.rect = Rect{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    noPixels.format = a.format;
    EXPECT_EQ(RunError(ops, host, d, p, out, {&noPixels}, gain), "Driver_OpenCL_RunProgram: missing input");
    KernelParam outputs[3] = {KernelParam::Ints("outputs", 2), KernelParam::Floats("gain", 0.5f), KernelParam()};
    in->usage = 0;
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, outputs), "Driver_OpenCL_RunProgram: input is read-only");
    in->usage = 2;
    out->usage = 0;
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, gain), "Driver_OpenCL_RunProgram: output is read-only");
    out->usage = 2;
    const uint64_t kwg = p->kernelWorkGroupSize;
    const int32_t tooWide = static_cast<int32_t>(kwg * 2);
    KernelParam local[3] = {KernelParam::Ints("local", tooWide, 1, 0, 0, 2), KernelParam::Floats("gain", 0.5f),
                            KernelParam()};
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, local),
              "OpenCL error: Invalid work group size (" + std::to_string(tooWide) + ",1,0) > CL_KERNEL_WORK_GROUP_SIZE (" +
                  std::to_string(kwg) + ")");
    // A record of kind 0 ends the list even with a name: the shape after it
    // is not read.
    KernelParam namedEnd;
    namedEnd.name = "local";
    KernelParam ended[4] = {KernelParam::Floats("gain", 0.5f), namedEnd, local[0], KernelParam()};
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, ended), "");
    // "outputs" of 1 or 0 marks nothing (no shift by -1).
    KernelParam none[3] = {KernelParam::Ints("outputs", 0), KernelParam::Floats("gain", 0.5f), KernelParam()};
    in->usage = 0;
    EXPECT_EQ(RunError(ops, host, d, p, out, {in}, none), "");
    in->usage = 2;
    // An empty region does nothing.
    const Rect empty{5, 5, 5, 9};
    EXPECT_EQ(ops.RunProgram(&host, d, p, &empty, out, &in, 1, gain), 0);
    ops.FreeBuffer(&host, d, in);
    ops.FreeBuffer(&host, d, out);
    ops.FreeProgram(&host, d, p);
}

// Three launches in a row, each reading the last one's output; the result
// read back to host memory.
std::vector<uint8_t> Chain(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host& host, void* d)
{
    void* p = ops.BuildProgram(&host, d, kScale, 0, nullptr, nullptr);
    Images a(3);
    Buffer* b0 = ops.CreateTempBuffer(&host, d, &a.rect, &a.format, 2);
    Buffer* b1 = ops.CreateTempBuffer(&host, d, &a.rect, &a.format, 2);
    ops.CopyBuffer(&host, d, &a.rect, &a.rect, &a.host, b0);
    KernelParam gain[2] = {KernelParam::Floats("gain", 0.75f), KernelParam()};
    ops.RunProgram(&host, d, p, &a.rect, b1, &b0, 1, gain);
    ops.RunProgram(&host, d, p, &a.rect, b0, &b1, 1, gain);
    ops.RunProgram(&host, d, p, &a.rect, b1, &b0, 1, gain);
    std::vector<uint8_t> out(a.pixels.size(), 0xEE);
    Buffer result = a.host;
    result.data = out.data();
    ops.CopyBuffer(&host, d, &a.rect, &a.rect, b1, &result);
    // An asynchronous read returns before the pixels are there.
    ops.Control(&host, d, 1031, 0, nullptr);
    ops.FreeBuffer(&host, d, b0);
    ops.FreeBuffer(&host, d, b1);
    ops.FreeProgram(&host, d, p);
    ops.EndUse(&host, d);
    return out;
}

TEST_F(OpenCLPrograms, AnAsynchronousChainEqualsTheSynchronousOne)
{
    const std::vector<uint8_t> sync = Chain(ops, host, Open("device=cpu cache=no"));
    const std::vector<uint8_t> async = Chain(ops, host, Open("device=cpu cache=no async=1"));
    EXPECT_EQ(async, sync);
    // And the chain computes what it says: three times x * 0.75 + 1/255.
    Images a(3);
    for (size_t i = 0; i < a.pixels.size(); i += 97) {
        float v = a.pixels[i] / 255.0f;
        for (int k = 0; k < 3; ++k)
            v = std::min(1.0f, v * 0.75f + 1.0f / 255) * 255.0f / 255.0f, v = std::round(v * 255.0f) / 255.0f;
        EXPECT_NEAR(sync[i], v * 255.0f, 1.0) << i;
    }
}

} // namespace
