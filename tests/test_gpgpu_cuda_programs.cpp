// CUDA programs against the stand-in driver: module build and the kernel
// variant rule, the on-disk cache of linked images, linker errors, and
// launches (geometry, argument order and bytes) of the default launcher and
// the launch toolkit.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLaunchKit.h"
#include "gpgpu/CudaProgram.h"
#include "gpgpu/CudaProgramCache.h"
#include "gpgpu/ProgramCacheFile.h"
#include "host/Exception.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::CUDABuffer;
using VQ::GPGPU::CUDADevice;
using VQ::GPGPU::CUDAProgram;
using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::CudaStubTest;

// PTX as the stand-in reads it: entries and the sizes of their parameters.
const char kModule[] = R"(.version 8.0
.target sm_75
.address_size 64
.visible .entry kmain(
	.param .align 8 .b8 kmain_param_0[56],
	.param .align 8 .b8 kmain_param_1[56],
	.param .f32 kmain_param_2,
	.param .align 8 .b8 kmain_param_3[8],
	.param .u64 kmain_param_4
)
{ ret; }
.visible .entry Exact(
	.param .align 8 .b8 Exact_param_0[56]
)
{ ret; }
.visible .entry Var_4_Float(
	.param .align 8 .b8 Var_4_Float_param_0[56]
)
{ ret; }
.visible .entry Var_4_UInt8(
	.param .align 8 .b8 Var_4_UInt8_param_0[56]
)
{ ret; }
.visible .entry Var_BGRA_UInt8(
	.param .align 8 .b8 Var_BGRA_UInt8_param_0[56]
)
{ ret; }
)";

// The fields not set here keep the defaults of PixelFormat.
PixelFormat Format(uint64_t channels, int32_t type, uint8_t order = 27)
{
    PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = order;
    return f;
}

// Parameter lists are passed as a bare pointer without a count, so a default parameter has to
// close each list. Without it a reader would run off the end of the array.
KernelParam End() { return KernelParam{}; }

// The fixture opens a device in SetUp, and tests that need other options or a changed driver close
// it and open another. Link counts belong to the device object, so a reopened device counts from
// zero.
class CudaPrograms : public CudaStubTest {
protected:
    void SetUp() override
    {
        CudaStubTest::SetUp();
        AddDefaultDevice();
        Open("config=no");
    }
    void TearDown() override { Close(); }
    // The previous device must be closed first, because this overwrites the pointer to it.
    void Open(const char* options)
    {
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
        ops.BeginUse(&host, device);
    }
    // Closing twice is harmless since the pointer is cleared, so a test may close the device and
    // TearDown can still call this. Programs and buffers are to be freed before it, as they belong
    // to the device.
    void Close()
    {
        if (!device)
            return;
        ops.EndUse(&host, device);
        ops.DestroyDevice(&host, device);
        device = nullptr;
    }
    // The operations hand out an untyped pointer; the cast gives the tests access to the device's
    // counters and its buffer cache.
    CUDADevice& Dev() { return *static_cast<CUDADevice*>(device); }
    CUDAProgram* Build(const char* options, const char* text = kModule)
    {
        return static_cast<CUDAProgram*>(ops.BuildProgramText(&host, device, text, nullptr, options, nullptr));
    }
    VQ::CU::CUfunction Function(const CUDAProgram* p, const char* name)
    {
        using Get = VQ::CU::CUresult (*)(VQ::CU::CUfunction*, VQ::CU::CUmodule, const char*);
        VQ::CU::CUfunction f = nullptr;
        stub.Entry<Get>("cuModuleGetFunction")(&f, p->module->Get(), name);
        return f;
    }
    std::vector<std::string> CacheFiles()
    {
        std::vector<std::string> names;
        // With the error code the iterator of a missing folder is simply empty instead of
        // throwing, so a cache that was never written gives an empty list. Lock files are left out
        // because they hold no image.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(CacheFolder(), ec))
            if (e.path().extension() != ".lock")
                names.push_back(e.path().filename().string());
        return names;
    }
    // At least one launch must have been recorded; with none the index would be -1.
    const ::CudaStubLaunch* LastLaunch() { return stub.Launch(stub.LaunchCount() - 1); }
    // Reads a value out of an argument's raw bytes at a byte offset. Neither the type nor the
    // offset is checked, so both must agree with the kernel's parameter.
    template <class T>
    T Arg(const ::CudaStubLaunch* l, int index, size_t offset = 0)
    {
        T v;
        std::memcpy(&v, l->argBytes[index] + offset, sizeof v);
        return v;
    }
    std::vector<uint32_t> Grid() { return {LastLaunch()->grid[0], LastLaunch()->grid[1], LastLaunch()->grid[2]}; }
    std::vector<uint32_t> Block() { return {LastLaunch()->block[0], LastLaunch()->block[1], LastLaunch()->block[2]}; }
    // Returns the exception's message, or an empty string when the launch went through, so one
    // comparison covers both outcomes. The launch's return value is dropped, so tests that need it
    // call RunProgram themselves.
    std::string RunError(CUDAProgram* p, const Rect& region, Buffer* out, std::vector<Buffer*> in,
                         const KernelParam* params)
    {
        try {
            ops.RunProgram(&host, device, p, &region, out, in.data(), in.size(), params);
            return {};
        } catch (const VQ::Exception& e) {
            return e.what();
        }
    }

    void* device = nullptr;
};

TEST_F(CudaPrograms, KernelsAreFoundByNameOrByVariant)
{
    CUDAProgram* main = Build(nullptr);
    // Without a KERNEL option the entry kmain is taken. The base name stays empty because an exact
    // match needs no variants.
    EXPECT_EQ(main->function, Function(main, "kmain"));
    EXPECT_TRUE(main->baseKernelName.empty());
    CUDAProgram* exact = Build("KERNEL=Exact");
    EXPECT_EQ(exact->function, Function(exact, "Exact"));
    // Only variants: four-channel float RGBA is resolved at build time.
    CUDAProgram* var = Build("KERNEL=Var something else");
    // The name ends at the first blank, so the rest of the option text is ignored. The module has
    // no entry called just Var, so the name is kept as the base for choosing a variant.
    EXPECT_EQ(var->baseKernelName, "Var");
    EXPECT_EQ(var->function, Function(var, "Var_4_Float"));
    // A variant named after the channel order comes before one named after the channel count. BGRA
    // bytes find Var_BGRA_UInt8; RGBA bytes and ARGB floats have no entry of their own order and
    // fall back to Var_4_UInt8 and Var_4_Float.
    struct Case {
        PixelFormat format;
        const char* name;
    } cases[] = {{Format(4, PixelFormat::kU8, PixelFormat::kOrderBGRA), "Var_BGRA_UInt8"},
                 {Format(4, PixelFormat::kU8, PixelFormat::kOrderRGBA), "Var_4_UInt8"},
                 {Format(4, PixelFormat::kFloat, PixelFormat::kOrderARGB), "Var_4_Float"}};
    for (const Case& c : cases) {
        // The choice is written into the program itself, so each case replaces the function of the
        // one before.
        VQ::GPGPU::Driver_CU_ConversionKernelName(*var, c.format);
        EXPECT_EQ(var->function, Function(var, c.name)) << c.name;
    }
    try {
        // The module has no variant for a single half channel, and the lookup must throw rather
        // than keep the function chosen last.
        VQ::GPGPU::Driver_CU_ConversionKernelName(*var, Format(1, PixelFormat::kHalf, 0));
        FAIL() << "a variant that does not exist";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "CUDA error: named symbol not found");
    }
    // A build only: the module is linked and loaded, nothing looked up.
    CUDAProgram* only = Build("BUILD KERNEL=Exact");
    EXPECT_EQ(only->function, nullptr);
    EXPECT_NE(only->module, nullptr);
    // "BUILT ": a kernel of an earlier build's module, nothing linked.
    const int links = Dev().links;
    // The BUILT text goes where the module text normally goes, and the earlier program is passed
    // through the options pointer. That program has to be alive at this moment.
    auto* built = static_cast<CUDAProgram*>(
        ops.BuildProgram(&host, device, "BUILT KERNEL=Exact", 0, reinterpret_cast<const char*>(only), nullptr));
    EXPECT_EQ(built->module, only->module);
    EXPECT_EQ(built->function, Function(built, "Exact"));
    EXPECT_EQ(Dev().links, links);
    try {
        Build("KERNEL=Missing");
        FAIL() << "a kernel that does not exist";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "CUDA error: named symbol not found");
    }
    // The program that built the module is freed before the one that borrowed it, so sharing a
    // module must not depend on the order of release.
    for (CUDAProgram* p : {main, exact, var, only, built})
        ops.FreeProgram(&host, device, p);
}

TEST_F(CudaPrograms, ProgramInformation)
{
    KernelParam constants[3] = {KernelParam::Floats("pixel_scale", 0.5f), KernelParam::Ints("pixel_clamp", 1), End()};
    // Ints makes an integer parameter, so its kind is changed by hand to the flag that the build
    // is to read as a clamp switch.
    constants[1].kind = KernelParam::kFlag;
    auto* p = static_cast<CUDAProgram*>(ops.BuildProgram(&host, device, kModule, 0, nullptr, constants));
    EXPECT_EQ(p->pixelScale, 0.5f);
    EXPECT_TRUE(p->pixelClamp);
    // The plus turns the lambda into a plain function pointer, which the cast to an untyped
    // pointer below needs. It works because the lambda captures nothing.
    const auto callback = +[](VQ::GPGPU::Host*, void*, void*, const Rect*, Buffer*, Buffer* const*, uint64_t,
                              const KernelParam*) -> int32_t { return 7; };
    ops.SetProgramInfo(&host, device, p, 0, 0, reinterpret_cast<void*>(callback));
    // Item 0 is the callback. Asking for it without a place to store it gives -1, while a
    // successful query gives 1 and writes the pointer.
    EXPECT_EQ(ops.GetProgramInfo(&host, device, p, 0, nullptr), -1);
    void* out = nullptr;
    EXPECT_EQ(ops.GetProgramInfo(&host, device, p, 0, &out), 1);
    EXPECT_EQ(out, reinterpret_cast<void*>(callback));
    EXPECT_EQ(ops.GetProgramInfo(&host, device, p, 1, &out), -1);
    EXPECT_EQ(ops.GetProgramInfo(&host, device, p, 2, nullptr), -1);
    // Item 2 is the input that the kernel variant follows. Its value comes back twice, as the
    // result and through the pointer.
    ops.SetProgramInfo(&host, device, p, 2, 3, nullptr);
    int32_t source = 0;
    EXPECT_EQ(ops.GetProgramInfo(&host, device, p, 2, &source), 3);
    EXPECT_EQ(source, 3);
    ops.FreeProgram(&host, device, p);
    // Freeing a null program is allowed, and the launch fixture's TearDown relies on it.
    ops.FreeProgram(&host, device, nullptr);
}

TEST_F(CudaPrograms, LinkerErrorsCarryTheLogAndLeaveNoCacheFile)
{
    const std::string bad = std::string(kModule) + "\n@error\n";
    try {
        Build(nullptr, bad.c_str());
        FAIL() << "linked";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "CUDA linker error: ptxas application ptx input, line 3; error   : Unknown symbol '@error'");
    }
    EXPECT_TRUE(CacheFiles().empty());
    // The failure comes before the driver is asked to load anything, so no module is left to
    // unload.
    EXPECT_EQ(stub.Counter("moduleLoad"), 0);
}

TEST_F(CudaPrograms, ASecondBuildLoadsTheCachedImage)
{
    // The device from SetUp is replaced by one with the cache explicitly on. Its first build finds
    // an empty cache, so it links once and leaves one file.
    Close();
    Open("cache=yes");
    ops.FreeProgram(&host, device, Build(nullptr));
    EXPECT_EQ(Dev().links, 1);
    const std::vector<std::string> files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size(), 40u);
    Close();
    Open(nullptr);
    // A cached image skips the linker but still has to be loaded into the context, so the load
    // counter must rise while the links stay at zero.
    const int loads = stub.Counter("moduleLoad");
    CUDAProgram* p = Build(nullptr);
    EXPECT_EQ(Dev().links, 0);
    EXPECT_EQ(stub.Counter("moduleLoad"), loads + 1);
    EXPECT_EQ(p->function, Function(p, "kmain"));
    ops.FreeProgram(&host, device, p);
    // The cache switched off: linked, nothing written.
    Close();
    // The file is removed before the last build, so an empty folder afterwards proves that nothing
    // was written, not merely that an old file was left alone.
    std::filesystem::remove(CacheFolder() + "/" + files[0]);
    Open("cache=no");
    ops.FreeProgram(&host, device, Build(nullptr));
    EXPECT_EQ(Dev().links, 1);
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(CudaPrograms, ANewDriverMissesAndRewritesTheFile)
{
    ops.FreeProgram(&host, device, Build(nullptr));
    const std::vector<std::string> before = CacheFiles();
    Close();
    // The version changes while no device is open, so the next device is created under the new
    // one. One link shows that the existing file was not accepted.
    stub.SetDriverVersion(12010);
    Open(nullptr);
    ops.FreeProgram(&host, device, Build(nullptr));
    EXPECT_EQ(Dev().links, 1);
    EXPECT_EQ(CacheFiles(), before);  // same name, new device digest
}

TEST_F(CudaPrograms, ACachedImageTheDriverRefusesIsReplaced)
{
    std::string name;
    VQ::GPGPU::ProgramCacheEntry entry;
    // The key is computed from the same text and empty options as the build below, so the junk is
    // stored under the name that the build will look for and with a matching digest.
    VQ::GPGPU::CudaProgramCache::HashKey(Dev(), name, entry.deviceDigest, kModule, std::strlen(kModule), "");
    const std::string junk = "not an image";
    // The recorded size agrees with the payload, so the file itself is well formed and the refusal
    // has to come from the driver.
    entry.sizes = {junk.size()};
    entry.payload.assign(junk.begin(), junk.end());
    const std::vector<uint8_t> bytes = VQ::GPGPU::FormatProgramCacheFile(entry);
    // Nothing has been built in this test yet, so the folder may not exist.
    std::filesystem::create_directories(CacheFolder());
    VQ::Testing::WriteFileText(CacheFolder() + "/" + name, std::string(bytes.begin(), bytes.end()));
    CUDAProgram* p = Build(nullptr);
    EXPECT_EQ(Dev().links, 1);
    EXPECT_EQ(p->function, Function(p, "kmain"));
    // The junk holds no such marker, so finding it shows that the linked image replaced the file's
    // contents.
    EXPECT_NE(VQ::Testing::ReadFileText(CacheFolder() + "/" + name).find("STUBIMAGE"), std::string::npos);
    ops.FreeProgram(&host, device, p);
}

// A cache file that does not hold exactly one intact image for this device
// (two images, a changed byte, a file cut short in its sizes or its image)
// is not loaded: the build links and the file is written again whole.
TEST_F(CudaPrograms, ADamagedCacheFileIsLinkedAgainAndRewritten)
{
    ops.FreeProgram(&host, device, Build(nullptr));
    const std::vector<std::string> files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string path = CacheFolder() + "/" + files[0];
    const std::string good = VQ::Testing::ReadFileText(path);
    VQ::GPGPU::ProgramCacheEntry entry;
    std::string name;
    // The parse below needs this device's digest, and the name that comes with it must be that of
    // the file just written.
    VQ::GPGPU::CudaProgramCache::HashKey(Dev(), name, entry.deviceDigest, kModule, std::strlen(kModule), "");
    ASSERT_EQ(name, files[0]);
    // The undamaged file is checked first, with one image expected. Otherwise the cases below
    // could pass for a file that was unreadable from the start.
    ASSERT_TRUE(VQ::GPGPU::ParseProgramCacheFile(reinterpret_cast<const uint8_t*>(good.data()), good.size(),
                                                 entry.deviceDigest, 1, entry));
    // This file is correctly formatted and differs by holding the image twice, so the number of
    // images is the reason to reject it.
    VQ::GPGPU::ProgramCacheEntry two = entry;
    two.sizes.push_back(entry.sizes[0]);
    two.payload.insert(two.payload.end(), entry.payload.begin(), entry.payload.end());
    const std::vector<uint8_t> twoBytes = VQ::GPGPU::FormatProgramCacheFile(two);
    std::string flipped = good;
    // Changing one bit leaves the length and the sizes as they were, so only a check of the
    // contents can notice it.
    flipped.back() ^= 0x01;
    const std::pair<const char*, std::string> damaged[] = {
        {"two images", std::string(twoBytes.begin(), twoBytes.end())},
        {"a changed byte", flipped},
        {"cut in the sizes", good.substr(0, 52)},
        {"cut in the image", good.substr(0, good.size() - 3)},
    };
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        // The device is closed before the file is damaged and a new one is opened after it, so the
        // single link counted below belongs to this case.
        Close();
        VQ::Testing::WriteFileText(path, bytes);
        Open("config=no");
        CUDAProgram* p = Build(nullptr);
        EXPECT_EQ(Dev().links, 1);
        EXPECT_EQ(p->function, Function(p, "kmain"));
        ops.FreeProgram(&host, device, p);
        // The rewritten file must equal the first one byte for byte, so the same image and device
        // have to give the same file each time.
        EXPECT_EQ(VQ::Testing::ReadFileText(path), good);
    }
}

// The first build of a device object deletes the cache files last written
// more than 15768000 seconds ago (182.5 days) and keeps younger ones; later
// builds of that object purge nothing, and with the cache off nothing is
// purged at all.
TEST_F(CudaPrograms, OldFilesArePurgedOncePerDevice)
{
    // This build creates the cache folder that the aged files are put into. It also uses up this
    // device's purge, so a new device is opened before the purge is tested.
    ops.FreeProgram(&host, device, Build(nullptr));
    const std::string folder = CacheFolder();
    const auto now = std::filesystem::file_time_type::clock::now();
    // The time is set after the file is written, because writing would make the file new again.
    auto age = [&](const char* name, int64_t seconds) {
        VQ::Testing::WriteFileText(folder + "/" + name, "x");
        std::filesystem::last_write_time(folder + "/" + name, now - std::chrono::seconds(seconds));
    };
    // The files lie 60 seconds to either side of the limit, which leaves room for the time the
    // test itself takes.
    age("old", 15768000 + 60);
    age("young", 15768000 - 60);
    Close();
    Open("config=no");
    ops.FreeProgram(&host, device, Build(nullptr));
    EXPECT_FALSE(std::filesystem::exists(folder + "/old"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/young"));
    // The old file is put back while the device that has already purged stays open, so its
    // survival shows that the second build did not purge again.
    age("old", 15768000 + 60);
    ops.FreeProgram(&host, device, Build("KERNEL=Exact"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/old"));
    Close();
    // A new device would normally purge on its first build; with the cache off the old file must
    // still be there.
    Open("config=no cache=no");
    ops.FreeProgram(&host, device, Build(nullptr));
    EXPECT_TRUE(std::filesystem::exists(folder + "/old"));
}

// The fixture adds the built kmain program and two device buffers of 120 by 60 RGBA pixels, one as
// output and one as input.
class CudaLaunches : public CudaPrograms {
protected:
    void SetUp() override
    {
        // The base opens the device that the program and the buffers are created on.
        CudaPrograms::SetUp();
        program = Build(nullptr);
        out = ops.CreateTempBuffer(&host, device, &outRect, &rgba, 2);
        in = ops.CreateTempBuffer(&host, device, &outRect, &rgba, 2);
    }
    // Buffers and program are released while their device is still open. The count of live texture
    // objects is checked after the device is closed, so textures kept for reuse must be gone by
    // then as well.
    void TearDown() override
    {
        for (Buffer* b : {out, in})
            if (b)
                ops.FreeBuffer(&host, device, b);
        ops.FreeProgram(&host, device, program);
        CudaPrograms::TearDown();
        EXPECT_EQ(stub.Counter("texLive"), 0);
    }
    const PixelFormat rgba = Format(4, PixelFormat::kU8);
    const Rect outRect{0, 0, 120, 60};
    CUDAProgram* program = nullptr;
    Buffer* out = nullptr;
    Buffer* in = nullptr;
    // After the two buffers kmain takes a float, 8 bytes and a 64-bit pointer, and these three
    // entries supply them in that order. The last number of the size entry says that two of its
    // values are used. The globalmem0 entry supplies no number but the address of a scratch
    // buffer.
    KernelParam params[4] = {KernelParam::Floats("opacity", 0.25f), KernelParam::Ints("size", 3, 4, 0, 0, 2),
                             KernelParam::Ints("globalmem0", 16), End()};
};

TEST_F(CudaLaunches, DefaultLauncherBindsBuffersThenValuesInOrder)
{
    const Rect region{0, 0, 100, 50};
    EXPECT_EQ(RunError(program, region, out, {in}, params), "");
    ASSERT_EQ(stub.LaunchCount(), 1);
    const auto* l = LastLaunch();
    EXPECT_STREQ(l->name, "kmain");
    // 64 x 16 uses all 1024 threads of a block. 100 pixels need two blocks across and 50 rows need
    // four down, with the last ones partly outside the region.
    EXPECT_EQ(Block(), (std::vector<uint32_t>{64, 16, 1}));
    EXPECT_EQ(Grid(), (std::vector<uint32_t>{2, 4, 1}));
    EXPECT_EQ(l->sharedBytes, 0u);
    ASSERT_EQ(l->argCount, 5);
    const auto* o = static_cast<CUDABuffer*>(out);
    // Offsets in a buffer record: the address at 0, the rectangle at 16 with its right and bottom
    // edges at 24 and 28, the pitch at 32, the scale at 36, the maximum at 40 and the texture at
    // 48.
    EXPECT_EQ(Arg<uint64_t>(l, 0), o->devicePointer);
    EXPECT_EQ(Arg<int32_t>(l, 0, 24), 120);
    EXPECT_EQ(Arg<int32_t>(l, 0, 28), 60);
    // The buffer keeps its stride in bytes while the kernel counts pixels, and a pixel here is 4
    // bytes.
    EXPECT_EQ(Arg<uint32_t>(l, 0, 32), uint32_t(o->rowStride / 4));
    EXPECT_EQ(Arg<float>(l, 0, 36), 1.0f);
    // These are the bits of the largest finite float, which means that nothing is clamped.
    EXPECT_EQ(Arg<uint32_t>(l, 0, 40), 0x7F7FFFFFu);
    EXPECT_EQ(Arg<uint64_t>(l, 0, 48), 0u);  // the output has no texture
    ::CudaStubTexture t{};
    // The handle is read from the input's record and still names a live texture after the launch,
    // so its description can be compared with the buffer it was made for.
    ASSERT_EQ(stub.Texture(Arg<uint64_t>(l, 1, 48), &t), 1);
    EXPECT_EQ(t.devPtr, static_cast<CUDABuffer*>(in)->devicePointer);
    EXPECT_EQ(t.addressMode, VQ::CU::CU_TR_ADDRESS_MODE_CLAMP);
    EXPECT_EQ(t.filterMode, VQ::CU::CU_TR_FILTER_MODE_POINT);
    EXPECT_EQ(t.flags, 0u);
    EXPECT_EQ(t.format, VQ::CU::CU_AD_FORMAT_UNSIGNED_INT8);
    EXPECT_EQ(t.channels, 4u);
    EXPECT_EQ(t.width, 120u);
    EXPECT_EQ(t.height, 60u);
    EXPECT_EQ(Arg<float>(l, 2), 0.25f);
    EXPECT_EQ(Arg<int32_t>(l, 3), 3);
    EXPECT_EQ(Arg<int32_t>(l, 3, 4), 4);
    // "globalmem0" 16 on a grid 128 wide: a scratch buffer of 2048 bytes,
    // back in the cache after the launch.
    const Rect scratchRect{0, 0, 2048, 1};
    // The width is the two blocks of 64 actually launched, not the region's 100, so 128 x 16 gives
    // the 2048 bytes. Taking the buffer from the cache proves that the launcher gave it back.
    Buffer* scratch = Dev().bufferCache.Take(scratchRect, Format(1, PixelFormat::kU8), VQ::GPGPU::kKindImage);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(Arg<uint64_t>(l, 4), static_cast<CUDABuffer*>(scratch)->devicePointer);
    ops.FreeBuffer(&host, device, scratch);
}

TEST_F(CudaLaunches, GeometryOfTheDefaultLauncher)
{
    // With blocks of 16 x 8, 100 / 16 and 50 / 8 both round up to 7. A local of one value gives
    // blocks one row high, hence 50 of them. A region of 2 rows still gets four blocks of 16 down,
    // as many as one of 50 rows. With a global of 512 x 10, 512 / 64 gives 8 blocks.
    struct Case {
        Rect region;
        std::vector<KernelParam> params;
        std::vector<uint32_t> block, grid;
    } cases[] = {
        {{0, 0, 100, 50}, {}, {64, 16, 1}, {2, 4, 1}},
        {{0, 0, 100, 50}, {KernelParam::Ints("local", 16, 8, 0, 0, 2)}, {16, 8, 1}, {7, 7, 1}},
        {{0, 0, 100, 50}, {KernelParam::Ints("local", 32)}, {32, 1, 1}, {4, 50, 1}},
        {{0, 0, 300, 2}, {}, {64, 16, 1}, {5, 4, 1}},
        // Sizes below 256 that differ from the region's and no "local":
        // blocks of one thread rather than none.
        {{0, 0, 120, 60}, {KernelParam::Ints("global", 100, 50, 0, 0, 2)}, {1, 1, 1}, {100, 50, 1}},
        {{0, 0, 120, 60}, {KernelParam::Ints("global", 512, 10, 0, 0, 2)}, {64, 1, 1}, {8, 10, 1}},
    };
    // The kernel's own three values follow every list.
    const auto WithValues = [&](std::vector<KernelParam> list) {
        // The launch settings come first, and the copied range includes the end marker, so the
        // finished list is closed.
        list.insert(list.end(), params, params + 4);
        return list;
    };
    for (const Case& c : cases) {
        const std::vector<KernelParam> list = WithValues(c.params);
        EXPECT_EQ(RunError(program, c.region, out, {in}, list.data()), "");
        EXPECT_EQ(Block(), c.block) << c.region.x1 << "x" << c.region.y1;
        EXPECT_EQ(Grid(), c.grid) << c.region.x1 << "x" << c.region.y1;
    }
    // The kernel's own limit lowers the block.
    stub.SetFunctionMaxThreads(256);
    const Rect region{0, 0, 100, 50};
    // The temporary list lives until the end of the full expression, which covers the launch that
    // reads it.
    EXPECT_EQ(RunError(program, region, out, {in}, WithValues({}).data()), "");
    // The width of 64 is kept and the height drops from 16 to 4, as 64 x 4 = 256.
    EXPECT_EQ(Block(), (std::vector<uint32_t>{64, 4, 1}));
    // Shared memory from "localmem".
    EXPECT_EQ(RunError(program, region, out, {in}, WithValues({KernelParam::Ints("localmem", 64)}).data()), "");
    EXPECT_EQ(LastLaunch()->sharedBytes, 64u);
}

TEST_F(CudaLaunches, BufferChecksBeforeAnythingIsLaunched)
{
    const Rect region{0, 0, 10, 10};
    // The outputs entry says how many buffers the kernel writes. With 2 the first input is written
    // as well and must not be read-only; with 1 it is read and must not be write-only; with 0 a
    // read-only input is accepted.
    KernelParam two[5] = {KernelParam::Ints("outputs", 2), params[0], params[1], params[2], End()};
    KernelParam one[5] = {KernelParam::Ints("outputs", 1), params[0], params[1], params[2], End()};
    KernelParam zero[5] = {KernelParam::Ints("outputs", 0), params[0], params[1], params[2], End()};
    in->usage = VQ::GPGPU::kUsageRead;
    EXPECT_EQ(RunError(program, region, out, {in}, two), "Driver_CU_RunProgram: input is read-only");
    EXPECT_EQ(RunError(program, region, out, {in}, zero), "");
    in->usage = VQ::GPGPU::kUsageWrite;
    EXPECT_EQ(RunError(program, region, out, {in}, one), "Driver_CU_RunProgram: input is write-only");
    // Each usage is put back before the next one is changed, so every message has a single cause.
    in->usage = VQ::GPGPU::kUsageReadWrite;
    out->usage = VQ::GPGPU::kUsageRead;
    EXPECT_EQ(RunError(program, region, out, {in}, one), "Driver_CU_RunProgram: output is read-only");
    out->usage = VQ::GPGPU::kUsageReadWrite;
    EXPECT_EQ(RunError(program, region, out, {nullptr}, one), "Driver_CU_RunProgram: missing input");
    // The one launch is that of the list with zero outputs; the refused calls must not have
    // reached the driver.
    EXPECT_EQ(stub.LaunchCount(), 1);
    // An empty region launches nothing.
    const Rect empty{5, 5, 5, 8};
    EXPECT_EQ(RunError(program, empty, out, {in}, one), "");
    EXPECT_EQ(stub.LaunchCount(), 1);
}

// A program whose kernel variant follows input n refuses a launch with
// fewer inputs rather than reading past them; input 1 of one is fine.
TEST_F(CudaLaunches, AFormatSourceBeyondTheInputsIsRefused)
{
    const Rect region{0, 0, 10, 10};
    const int launches = stub.LaunchCount();
    // Inputs are counted from 1 here, so 2 asks for a second input while the launch passes one.
    ops.SetProgramInfo(&host, device, program, 2, 2, nullptr);
    EXPECT_EQ(RunError(program, region, out, {in}, params), "Driver_CU_RunProgram: missing input");
    EXPECT_EQ(stub.LaunchCount(), launches);
    ops.SetProgramInfo(&host, device, program, 2, 1, nullptr);
    EXPECT_EQ(RunError(program, region, out, {in}, params), "");
    EXPECT_EQ(stub.LaunchCount(), launches + 1);
}

TEST_F(CudaLaunches, InputsAreMadeReadyForTheKernel)
{
    const Rect region{0, 0, 4, 4};
    // Host pixels go up before the launch.
    std::vector<uint8_t> pixels(4 * 4 * 4, 9);
    const Rect small{0, 0, 4, 4};
    // The stride of 16 bytes is four pixels of four bytes, so the rows are packed without gaps.
    Buffer* hostInput = ops.WrapHostMemory(&host, device, &small, &rgba, pixels.data(), 16);
    // An empty input gets one stand-by pixel.
    const Rect nothing{3, 3, 3, 3};
    Buffer* emptyInput = ops.CreateTempBuffer(&host, device, &nothing, &rgba, 2);
    KernelParam list[3] = {KernelParam::Floats("opacity", 1), KernelParam::Ints("size", 1, 1, 0, 0, 2), End()};
    // This kernel takes three buffer records instead of two, for the output and both inputs,
    // followed by the float and the 8 bytes that the list supplies.
    auto* two = static_cast<CUDAProgram*>(
        ops.BuildProgramText(&host, device, R"(.visible .entry kmain(
	.param .align 8 .b8 p0[56], .param .align 8 .b8 p1[56], .param .align 8 .b8 p2[56], .param .f32 p3, .param .align 8 .b8 p4[8]
) { ret; })", nullptr, nullptr, nullptr));
    EXPECT_EQ(RunError(two, region, out, {hostInput, emptyInput}, list), "");
    // The launcher changes the caller's buffer record itself: the wrapped host memory has become a
    // device image that is marked as readable.
    EXPECT_EQ(hostInput->kind, VQ::GPGPU::kKindImage);
    EXPECT_EQ(hostInput->usage, VQ::GPGPU::kUsageRead);
    // The single pixel is placed at the far negative corner of the coordinate range, away from the
    // coordinates an image would normally use, so the kernel gets a real address without the input
    // appearing to cover part of the region.
    EXPECT_EQ(emptyInput->rect.x0, INT_MIN);
    EXPECT_EQ(emptyInput->rect.y1, INT_MIN + 1);
    EXPECT_NE(static_cast<CUDABuffer*>(emptyInput)->devicePointer, 0u);
    EXPECT_EQ(LastLaunch()->argCount, 5);
    ops.FreeBuffer(&host, device, hostInput);
    ops.FreeBuffer(&host, device, emptyInput);
    ops.FreeProgram(&host, device, two);
}

TEST_F(CudaLaunches, CallbacksGetAPerLaunchCopyAndTimingIsKept)
{
    // The callback has to be a plain function pointer and cannot capture anything, so it reports
    // what it received through a static.
    static void* seen = nullptr;
    const auto callback = +[](VQ::GPGPU::Host*, void*, void* p, const Rect*, Buffer*, Buffer* const*, uint64_t,
                              const KernelParam*) -> int32_t {
        seen = p;
        return 7;
    };
    ops.SetProgramInfo(&host, device, program, 0, 0, reinterpret_cast<void*>(callback));
    // The same number switches the timing on here and reads the measured time below.
    ops.Control(&host, device, 1032, 1, nullptr);
    stub.SetElapsedMs(4.0f);
    const Rect region{0, 0, 8, 8};
    EXPECT_EQ(ops.RunProgram(&host, device, program, &region, out, &in, 1, params), 7);
    EXPECT_NE(seen, nullptr);
    // The program pointer differs from the one passed in, so changes a callback makes to its
    // program's fields do not reach the shared object.
    EXPECT_NE(seen, program);
    float seconds = 0;
    EXPECT_EQ(ops.GetInfo(&host, device, 1032, &seconds), 1);
    EXPECT_FLOAT_EQ(seconds, 0.004f);
    EXPECT_EQ(stub.LaunchCount(), 0);
}

TEST_F(CudaLaunches, OldDevicesGetNoTextureObjects)
{
    // The fixture's buffers and program belong to the device closed here.
    for (Buffer* b : {out, in})
        ops.FreeBuffer(&host, device, b);
    ops.FreeProgram(&host, device, program);
    // With the pointers cleared, TearDown skips the buffers and frees a null program instead of
    // releasing them a second time on another device.
    out = in = nullptr;
    program = nullptr;
    Close();
    // The new device comes after the default one, so the options select it with index 1. Its major
    // capability is 2, below the 3 at which texture objects start.
    stub.AddDevice("Fermi", 2, 1, 8, 1000);
    Open("config=no device=1");
    ASSERT_EQ(Dev().major, 2);
    CUDAProgram* p = Build(nullptr);
    Buffer* o = ops.CreateTempBuffer(&host, device, &outRect, &rgba, 2);
    Buffer* i = ops.CreateTempBuffer(&host, device, &outRect, &rgba, 2);
    const Rect region{0, 0, 10, 10};
    EXPECT_EQ(RunError(p, region, o, {i}, params), "");
    EXPECT_EQ(Arg<uint64_t>(LastLaunch(), 1, 48), 0u);
    // The kernel still gets the input's address, so it can read the pixels from memory without a
    // texture.
    EXPECT_EQ(Arg<uint64_t>(LastLaunch(), 1), static_cast<CUDABuffer*>(i)->devicePointer);
    EXPECT_EQ(stub.Counter("texCreate"), 0);
    ops.FreeBuffer(&host, device, o);
    ops.FreeBuffer(&host, device, i);
    ops.FreeProgram(&host, device, p);
}

// These tests use no fixture because the toolkit functions they call work on plain values without
// a device.
TEST(CudaLaunchKit, GeometryAndOverrides)
{
    using VQ::CU::DefaultLaunchDims;
    using VQ::CU::LaunchDims;
    // Flattens a geometry to the block's x, y, z followed by the grid's x, y, z, so one comparison
    // covers all six numbers.
    const auto Dims = [](const LaunchDims& d) {
        return std::vector<uint32_t>{d.block[0], d.block[1], d.block[2], d.grid[0], d.grid[1], d.grid[2]};
    };
    const Rect r130{0, 0, 130, 3};
    KernelParam neither[2] = {KernelParam::Floats("x", 1), End()};
    // The default is blocks of 64 by 1. 130 pixels need three of them, and each of the three rows
    // gets its own.
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, nullptr)), (std::vector<uint32_t>{64, 1, 1, 3, 3, 1}));
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, neither)), (std::vector<uint32_t>{64, 1, 1, 3, 3, 1}));
    KernelParam sizes[3] = {KernelParam::Ints("global", 100, 50, 0, 0, 2), KernelParam::Ints("local", 32, 8, 0, 0, 2),
                            End()};
    // 100 / 32 and 50 / 8 leave partial blocks, which are launched too.
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, sizes)), (std::vector<uint32_t>{32, 8, 1, 4, 7, 1}));
    KernelParam exact[3] = {KernelParam::Ints("global", 128, 48, 0, 0, 2), KernelParam::Ints("local", 32, 8, 0, 0, 2),
                            End()};
    // 128 / 32 and 48 / 8 divide evenly, so no additional block may be added.
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, exact)), (std::vector<uint32_t>{32, 8, 1, 4, 6, 1}));
    KernelParam oneOver[3] = {KernelParam::Ints("global", 65, 1, 0, 0, 2), KernelParam::Ints("local", 64, 1, 0, 0, 2),
                              End()};
    // One thread more than a block holds needs a second block. The 16 x 16 default gives way to
    // explicit sizes in the same manner.
    EXPECT_EQ(Dims(VQ::CU::LaunchDims16(&r130, oneOver)), (std::vector<uint32_t>{64, 1, 1, 2, 1, 1}));
    // A local given as floats is ignored and the default stays; the kind of a parameter counts as
    // well as its name.
    KernelParam floatLocal[2] = {KernelParam::Floats("local", 16), End()};
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, floatLocal)), (std::vector<uint32_t>{64, 1, 1, 3, 3, 1}));
    // The later entry wins: 128 / 64 gives 2 blocks, where 640 would have given 10. The height
    // that is not given counts as 1.
    KernelParam twoGlobals[3] = {KernelParam::Ints("global", 640), KernelParam::Ints("global", 128), End()};
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, twoGlobals)), (std::vector<uint32_t>{64, 1, 1, 2, 1, 1}));
    // The right edge lies left of the left edge. The width of -5 must become no blocks at all and
    // not a huge unsigned number.
    const Rect backwards{10, 0, 5, 4};
    EXPECT_EQ(DefaultLaunchDims(&backwards, nullptr).grid[0], 0u);
    // 33 / 16 rounds up to 3 and 17 / 16 to 2.
    const Rect r33{0, 0, 33, 17};
    EXPECT_EQ(Dims(VQ::CU::LaunchDims16(&r33, nullptr)), (std::vector<uint32_t>{16, 16, 1, 3, 2, 1}));
    // A zero "local" would divide by zero: it counts as one.
    KernelParam zeroLocal[2] = {KernelParam::Ints("local", 0), End()};
    // The default width is rounded up to a multiple of 64 before it is divided by the block, so
    // 130 becomes 192 blocks of one thread.
    EXPECT_EQ(Dims(DefaultLaunchDims(&r130, zeroLocal)), (std::vector<uint32_t>{1, 1, 1, 192, 3, 1}));
}

TEST(CudaLaunchKit, ParametersAreReadByPositionPastTheLaunchNames)
{
    // The first three entries are settings for the launcher, not arguments of the kernel, and
    // reading has to step over them. The remaining entries are taken by position, so their own
    // names play no part.
    KernelParam list[6] = {KernelParam::Ints("global", 64), KernelParam::Ints("localmem", 9),
                           KernelParam::Ints("outputs", 2), KernelParam::Floats("opacity", 0.5f),
                           KernelParam::Floats("colour", 1, 2, 3, 4, 4), End()};
    const KernelParam* cursor = list;
    float opacity = 0;
    // The cursor is advanced past the value it read, so consecutive calls walk through the list
    // and their order must be that of the list.
    VQ::CU::NextParam(&opacity, cursor);
    EXPECT_EQ(opacity, 0.5f);
    float colour[4] = {};
    VQ::CU::NextParam4(colour, cursor);
    EXPECT_EQ(colour[3], 4.0f);
    try {
        // The cursor now stands on the end marker, which must raise an error instead of being read
        // as a value.
        VQ::CU::NextParam(&opacity, cursor);
        FAIL() << "read past the list";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Driver_CU_RunProgram: missing parameter");
    }
}

TEST(CudaLaunchKit, BufferRecordsCarryScaleAndMaximum)
{
    CUDABuffer b;
    b.rect = Rect{-3, 2, 9, 12};
    b.format = Format(4, PixelFormat::kU16);
    b.rowStride = 256;
    // The address is made up and is merely compared, so nothing may read through it here.
    b.devicePointer = 0x1000;
    VQ::CU::CudaBufferData r;
    VQ::CU::CudaBufferData::Set(r, &b, 0.25f, true);
    EXPECT_EQ(r.pointer, 0x1000u);
    EXPECT_EQ(std::vector<int32_t>(r.rect, r.rect + 4), (std::vector<int32_t>{-3, 2, 9, 12}));
    // Four 16-bit channels make 8 bytes a pixel, so a stride of 256 bytes is 32 pixels.
    EXPECT_EQ(r.pitch, 32u);
    EXPECT_EQ(r.scale, 0.25f);
    // The last argument asks for clamping. Integer pixels then get a maximum of 1, and without
    // clamping the largest float.
    EXPECT_EQ(r.maximum, 1.0f);
    VQ::CU::CudaBufferData::Set(r, &b, 0.25f, false);
    EXPECT_EQ(r.maximum, FLT_MAX);
    b.format = Format(4, PixelFormat::kFloat);
    VQ::CU::CudaBufferData::Set(r, &b, 0.25f, true);
    // Float pixels take neither the scale of 0.25 nor the clamp: the scale is 1 and the maximum
    // stays the largest float. At 16 bytes a pixel the same stride is 16 pixels.
    EXPECT_EQ(r.scale, 1.0f);
    uint32_t bits;
    std::memcpy(&bits, &r.maximum, 4);
    EXPECT_EQ(bits, 0x7F7FFFFFu);
    EXPECT_EQ(r.pitch, 16u);
}

TEST(CudaLaunchKit, BindingWritesTheFirstInputWithoutAnOutput)
{
    Buffer a, b, c;
    Buffer* inputs[3] = {&a, &b, &c};
    // Without an output the first input takes its place and the others move down by one, so three
    // inputs leave two to read and In(2) is out of range.
    const VQ::CU::Binding bound(nullptr, inputs, 3);
    EXPECT_EQ(bound.Out(), &a);
    EXPECT_EQ(bound.In(0), &b);
    EXPECT_EQ(bound.In(1), &c);
    EXPECT_THROW(bound.In(2), VQ::Exception);
    // With neither an output nor an input there is nothing to write to, and the constructor itself
    // throws.
    EXPECT_THROW(VQ::CU::Binding(nullptr, inputs, 0), VQ::Exception);
}

TEST(CudaConversionModule, ThePtxHoldsEveryVariantTheConversionsAskFor)
{
    // The text is read from the source tree and searched as plain text, so this test needs no
    // driver.
    const std::string ptx = VQ::Testing::ReadFileText(std::string(VELURA_SOURCE_DIR) + "/gpgpu/CudaConvert.ptx");
    ASSERT_FALSE(ptx.empty());
    const char* types[] = {"UInt8", "SInt8", "UInt16", "SInt16", "Half", "Float"};
    std::vector<std::string> names;
    // Each type has one plain swizzle and two conversions for each of one to four channels, nine
    // names, which makes 54 for the six types.
    for (const char* t : types) {
        names.push_back(std::string("Swizzle_4_") + t);
        for (int n = 1; n <= 4; ++n) {
            names.push_back("SwizzleConv_" + std::to_string(n) + "_" + t);
            names.push_back("SwizzleConvClamp_" + std::to_string(n) + "_" + t);
        }
    }
    // The half and float conversions exist for those two types alone and add eight names.
    for (int n = 1; n <= 4; ++n) {
        names.push_back("SwizzleConvHalfFloat_" + std::to_string(n) + "_Half");
        names.push_back("SwizzleConvHalfFloat_" + std::to_string(n) + "_Float");
    }
    // The leading .entry and the closing bracket enclose the whole name, so a longer name that
    // merely contains it does not count. The bracket must therefore follow the name directly in
    // the module's text.
    for (const std::string& name : names)
        EXPECT_NE(ptx.find(".entry " + name + "("), std::string::npos) << name;
}

} // namespace
