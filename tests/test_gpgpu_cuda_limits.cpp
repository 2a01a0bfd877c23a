// The stand-in CUDA driver refuses what the driver refuses (launch limits,
// 2D copies and clears whose rows are wider than their pitch, texture
// objects of other channel counts or off the device's alignments), and the
// back end keeps inside those limits: a conversion into part of a larger
// device buffer lands in that part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gpgpu/CudaApi.h"
#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDriver.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using namespace VQ::CU;
using VQ::GPGPU::Buffer;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// The driver entries a test calls as an application would.
struct Entries {
    // Each member is filled by a lookup under its own name, so a member must be spelled exactly
    // like the driver entry, the _v2 ending included. A new entry needs both a declaration below
    // and a line in this list; with the declaration alone it stays null and a call through it
    // crashes.
    explicit Entries(const VQ::Testing::CudaStub& stub)
    {
// The macro takes the type from the member through decltype and the lookup string from the #
// operator, so the two cannot drift apart.
#define VQ_ENTRY(name) name = stub.Entry<decltype(name)>(#name);
        VQ_ENTRY(cuInit)
        VQ_ENTRY(cuCtxCreate_v2)
        VQ_ENTRY(cuCtxDestroy_v2)
        VQ_ENTRY(cuMemAllocPitch_v2)
        VQ_ENTRY(cuMemFree_v2)
        VQ_ENTRY(cuModuleLoadData)
        VQ_ENTRY(cuModuleUnload)
        VQ_ENTRY(cuModuleGetFunction)
        VQ_ENTRY(cuLaunchKernel)
        VQ_ENTRY(cuMemcpy2D_v2)
        VQ_ENTRY(cuMemsetD2D8Async)
        VQ_ENTRY(cuTexObjectCreate)
        VQ_ENTRY(cuTexObjectDestroy)
#undef VQ_ENTRY
    }
    CUresult (*cuInit)(unsigned int) = nullptr;
    CUresult (*cuCtxCreate_v2)(CUcontext*, unsigned int, CUdevice) = nullptr;
    CUresult (*cuCtxDestroy_v2)(CUcontext) = nullptr;
    CUresult (*cuMemAllocPitch_v2)(CUdeviceptr*, size_t*, size_t, size_t, unsigned int) = nullptr;
    CUresult (*cuMemFree_v2)(CUdeviceptr) = nullptr;
    CUresult (*cuModuleLoadData)(CUmodule*, const void*) = nullptr;
    CUresult (*cuModuleUnload)(CUmodule) = nullptr;
    CUresult (*cuModuleGetFunction)(CUfunction*, CUmodule, const char*) = nullptr;
    // The six numbers are the grid's x, y, z and then the block's x, y, z, followed by the shared
    // memory in bytes. All are unsigned int, so swapping grid and block compiles silently.
    CUresult (*cuLaunchKernel)(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                               unsigned int, unsigned int, CUstream, void**, void**) = nullptr;
    CUresult (*cuMemcpy2D_v2)(const CUDA_MEMCPY2D*) = nullptr;
    CUresult (*cuMemsetD2D8Async)(CUdeviceptr, size_t, unsigned char, size_t, size_t, CUstream) = nullptr;
    CUresult (*cuTexObjectCreate)(CUtexObject*, const CUDA_RESOURCE_DESC*, const CUDA_TEXTURE_DESC*,
                                  const void*) = nullptr;
    CUresult (*cuTexObjectDestroy)(CUtexObject) = nullptr;
};

// One context on the stand-in's default device, a kernel of one pointer
// argument, and a block of 64 rows of 1000 bytes (pitch 1024).
class CudaStandIn : public VQ::Testing::CudaStubTest {
protected:
    // The order follows the handles: a context before the module and the memory, and the module
    // before its function. A failed ASSERT ends SetUp and skips the test body, but TearDown still
    // runs, which is why it tests each handle.
    void SetUp() override
    {
        CudaStubTest::SetUp();
        AddDefaultDevice();
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuCtxCreate_v2(&context, 0, 0), CUDA_SUCCESS);
        // The text declares one entry k with a single 64-bit parameter, which matches the one
        // device pointer that Launch passes.
        ASSERT_EQ(cu.cuModuleLoadData(&module, "STUBIMAGE\n.visible .entry k(\n.param .u64 k_param_0\n)\n{\n}\n"),
                  CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&function, module, "k"), CUDA_SUCCESS);
        // 1000 bytes per row are asked for and 1024 come back, leaving 24 spare bytes in each row.
        // The tables below are worked out from this pitch, so a different one has to stop the test
        // here.
        ASSERT_EQ(cu.cuMemAllocPitch_v2(&block, &pitch, 1000, 64, 4), CUDA_SUCCESS);
        ASSERT_EQ(pitch, 1024u);
    }
    // Handles go in the reverse order of their creation, with the context last. Those still null
    // or zero are skipped, which covers a SetUp that stopped early and a test that destroyed the
    // context itself.
    void TearDown() override
    {
        if (block)
            cu.cuMemFree_v2(block);
        if (module)
            cu.cuModuleUnload(module);
        if (context)
            cu.cuCtxDestroy_v2(context);
    }
    // The argument array holds the address of each argument's value, not the value: &block makes
    // the kernel receive the device pointer stored in block. The null stream is the default one,
    // and the last null means no extra options.
    CUresult Launch(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz, unsigned shared = 0)
    {
        void* args[] = {&block};
        return cu.cuLaunchKernel(function, gx, gy, gz, bx, by, bz, shared, nullptr, args, nullptr);
    }

    // This runs while the fixture is constructed. The base class is complete by then, so its stub
    // can already be asked for entries, and they are ready when SetUp makes its first call.
    Entries cu{stub};
    CUcontext context = nullptr;
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    CUdeviceptr block = 0;
    size_t pitch = 0;
};

// Limits are tested in pairs, the largest accepted value and the one just above it, so a
// comparison that is off by one fails on one side or the other.
TEST_F(CudaStandIn, LaunchesBeyondTheDevicesLimitsAreRefused)
{
    struct Case {
        unsigned grid[3], block[3], shared;
        CUresult expected;
    };
    // The thread limit is on the product, separately from the limit of each axis. 2 x 8 x 64 is
    // 1024 threads and passes, while 4 x 8 x 64 has legal axes but 2048 threads. 1 x 1 x 65 has
    // few threads and fails on z alone. A zero in the grid or the block is refused as well.
    const Case cases[] = {
        {{1, 1, 1}, {1024, 1, 1}, 0, CUDA_SUCCESS},
        {{1, 1, 1}, {1025, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},  // more threads than a block holds
        {{1, 1, 1}, {32, 32, 1}, 0, CUDA_SUCCESS},
        {{1, 1, 1}, {32, 33, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {1, 1024, 1}, 0, CUDA_SUCCESS},
        {{1, 1, 1}, {1, 1025, 1}, 0, CUDA_ERROR_INVALID_VALUE},  // block y above 1024
        {{1, 1, 1}, {1, 1, 64}, 0, CUDA_SUCCESS},
        {{1, 1, 1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},    // block z above 64
        {{1, 1, 1}, {2, 8, 64}, 0, CUDA_SUCCESS},
        {{1, 1, 1}, {4, 8, 64}, 0, CUDA_ERROR_INVALID_VALUE},    // 2048 threads
        {{2147483647u, 1, 1}, {64, 1, 1}, 0, CUDA_SUCCESS},
        {{2147483648u, 1, 1}, {64, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 65535, 1}, {64, 1, 1}, 0, CUDA_SUCCESS},
        {{1, 65536, 1}, {64, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 65535}, {64, 1, 1}, 0, CUDA_SUCCESS},
        {{1, 1, 65536}, {64, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {64, 1, 1}, 49152, CUDA_SUCCESS},
        {{1, 1, 1}, {64, 1, 1}, 49153, CUDA_ERROR_INVALID_VALUE}, // more shared memory than a block has
        {{0, 1, 1}, {64, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {64, 0, 1}, 0, CUDA_ERROR_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.grid[0]) + "x" + std::to_string(c.grid[1]) + "x" + std::to_string(c.grid[2]) +
                     " blocks of " + std::to_string(c.block[0]) + "x" + std::to_string(c.block[1]) + "x" +
                     std::to_string(c.block[2]) + ", " + std::to_string(c.shared) + " shared bytes");
        const int before = stub.LaunchCount();
        EXPECT_EQ(Launch(c.grid[0], c.grid[1], c.grid[2], c.block[0], c.block[1], c.block[2], c.shared), c.expected);
        // A refused launch is not recorded.
        EXPECT_EQ(stub.LaunchCount() - before, c.expected == CUDA_SUCCESS ? 1 : 0);
    }
}

TEST_F(CudaStandIn, TheDevicesAndTheFunctionsOwnLimitsHold)
{
    // The function's limit is now tighter than the device's: 256 threads pass, and 16 x 17 = 272
    // do not, although the device would take 1024.
    stub.SetFunctionMaxThreads(256);
    EXPECT_EQ(Launch(1, 1, 1, 256, 1, 1), CUDA_SUCCESS);
    EXPECT_EQ(Launch(1, 1, 1, 16, 17, 1), CUDA_ERROR_INVALID_VALUE);
    // The function's limit goes back up first. Left at 256 it would refuse the 512 threads that
    // the lowered device limit is expected to accept.
    stub.SetFunctionMaxThreads(1024);
    stub.SetAttribute(0, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 512);
    stub.SetAttribute(0, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 512);
    // 513 breaks both the x limit and the thread limit, whereas 8 x 65 = 520 has a legal x and is
    // refused for its product.
    EXPECT_EQ(Launch(1, 1, 1, 512, 1, 1), CUDA_SUCCESS);
    EXPECT_EQ(Launch(1, 1, 1, 513, 1, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(Launch(1, 1, 1, 8, 65, 1), CUDA_ERROR_INVALID_VALUE);
    stub.SetAttribute(0, 6, 1000);  // grid y
    // The grid's y limit is read from the device's attribute: 1001 rows of blocks were legal under
    // the default of 65535 and are refused after the change.
    EXPECT_EQ(Launch(1, 1000, 1, 64, 1, 1), CUDA_SUCCESS);
    EXPECT_EQ(Launch(1, 1001, 1, 64, 1, 1), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(CudaStandIn, ALaunchWithoutAContextIsRefused)
{
    // The handle is cleared so that TearDown does not destroy the context a second time. The
    // launch that follows has a legal geometry, so the missing context is the one reason left to
    // refuse it.
    ASSERT_EQ(cu.cuCtxDestroy_v2(context), CUDA_SUCCESS);
    context = nullptr;
    EXPECT_EQ(Launch(1, 1, 1, 64, 1, 1), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(CudaStandIn, CopiesAndClearsWhoseRowsPassTheirPitchAreRefused)
{
    // 64 rows of 1200 bytes hold the largest accepted copies, which are 64 rows at a pitch of 1000
    // and 8 rows at a pitch of 1200, in both directions.
    std::vector<uint8_t> hostPixels(64 * 1200, 0x5A);
    struct Case {
        const char* what;
        size_t srcX, srcPitch, dstX, dstPitch, width, height;
        CUresult expected;
    };
    // On each side the start plus the width must not pass the pitch. 24 + 1000 = 1024 just fits
    // the device row and 25 + 1000 does not; 201 + 1000 = 1201 passes the host pitch of 1200. For
    // copies the rule holds even with one row: 1000 bytes at a pitch of 999 are refused.
    const Case cases[] = {
        {"rows of the host pitch", 0, 1000, 0, 1024, 1000, 64, CUDA_SUCCESS},
        {"a host pitch narrower than the rows", 0, 999, 0, 1024, 1000, 64, CUDA_ERROR_INVALID_VALUE},
        {"a single row narrower than its host pitch", 0, 999, 0, 1024, 1000, 1, CUDA_ERROR_INVALID_VALUE},
        {"a device pitch narrower than the rows", 0, 1200, 0, 512, 1000, 8, CUDA_ERROR_INVALID_VALUE},
        {"rows that start inside the device row", 0, 1200, 24, 1024, 1000, 8, CUDA_SUCCESS},
        {"rows that run past the device row", 0, 1200, 25, 1024, 1000, 8, CUDA_ERROR_INVALID_VALUE},
        {"rows that run past the host row", 201, 1200, 0, 1024, 1000, 8, CUDA_ERROR_INVALID_VALUE},
        {"a pitch above the device's maximum", 0, 2147483648ull, 0, 1024, 1000, 1, CUDA_ERROR_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUDA_MEMCPY2D m;
        // Zeroing sets the start rows and the unused array fields, which the table does not fill;
        // otherwise they would hold whatever was on the stack.
        std::memset(&m, 0, sizeof m);
        m.srcMemoryType = CU_MEMORYTYPE_HOST;
        m.srcHost = hostPixels.data();
        m.srcXInBytes = c.srcX;
        m.srcPitch = c.srcPitch;
        m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
        m.dstDevice = block;
        m.dstXInBytes = c.dstX;
        m.dstPitch = c.dstPitch;
        m.WidthInBytes = c.width;
        m.Height = c.height;
        EXPECT_EQ(cu.cuMemcpy2D_v2(&m), c.expected);
        // The same rows the other way.
        std::swap(m.srcMemoryType, m.dstMemoryType);
        // The start and the pitch belong to a piece of memory, so they change sides together with
        // its type. The addresses are set anew below, because host and device addresses live in
        // different fields and the memory type decides which one is read.
        std::swap(m.srcXInBytes, m.dstXInBytes);
        std::swap(m.srcPitch, m.dstPitch);
        m.srcDevice = block;
        m.dstHost = hostPixels.data();
        // The outcome must be the same as before, since the rule applies to both ends and not to a
        // direction.
        EXPECT_EQ(cu.cuMemcpy2D_v2(&m), c.expected) << "device to host";
    }
    // The arguments are address, pitch, value, width and rows. A width equal to the pitch is
    // allowed; 1001 bytes at a pitch of 1000 would run into the second row and are refused.
    EXPECT_EQ(cu.cuMemsetD2D8Async(block, 1024, 0, 1024, 64, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemsetD2D8Async(block, 1000, 0, 1001, 2, nullptr), CUDA_ERROR_INVALID_VALUE);
    // One row has no next row to overlap.
    EXPECT_EQ(cu.cuMemsetD2D8Async(block, 100, 0, 1000, 1, nullptr), CUDA_SUCCESS);
}

// Each refused case breaks one rule and stays inside the others, so a wrong result points at that
// rule.
TEST_F(CudaStandIn, TextureObjectsOutsideTheDevicesRulesAreRefused)
{
    // The width counts pixels while the pitch counts bytes, so the size of a pixel enters every
    // comparison of the two. The offset is added to the start of the block.
    struct Case {
        const char* what;
        uint64_t offset;
        int32_t format;
        uint32_t channels;
        size_t width, height, pitchBytes;
        CUresult expected;
    };
    // 128 pixels of two floats are exactly 1024 bytes and fit; 257 pixels of four bytes are 1028
    // and do not. The shifted addresses use 63 rows, because 512 + 63 x 1024 still ends inside the
    // block and leaves the alignment as the only question. Of the two pitches tried for 800-byte
    // rows, 992 is a multiple of 32 and 1000 is not.
    const Case cases[] = {
        {"four 8-bit channels", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 250, 64, 1024, CUDA_SUCCESS},
        {"two float channels", 0, CU_AD_FORMAT_FLOAT, 2, 128, 64, 1024, CUDA_SUCCESS},
        {"one half channel", 0, CU_AD_FORMAT_HALF, 1, 500, 64, 1024, CUDA_SUCCESS},
        {"three channels", 0, CU_AD_FORMAT_UNSIGNED_INT8, 3, 300, 64, 1024, CUDA_ERROR_INVALID_VALUE},
        {"no channels", 0, CU_AD_FORMAT_UNSIGNED_INT8, 0, 300, 64, 1024, CUDA_ERROR_INVALID_VALUE},
        {"an unknown format", 0, 0x07, 4, 250, 64, 1024, CUDA_ERROR_INVALID_VALUE},
        {"an address on the texture alignment", 512, CU_AD_FORMAT_UNSIGNED_INT8, 4, 128, 63, 1024, CUDA_SUCCESS},
        {"an address off the texture alignment", 256, CU_AD_FORMAT_UNSIGNED_INT8, 4, 128, 63, 1024,
         CUDA_ERROR_INVALID_VALUE},
        {"an address four bytes in", 4, CU_AD_FORMAT_UNSIGNED_INT8, 4, 128, 63, 1024, CUDA_ERROR_INVALID_VALUE},
        {"a pitch off the pitch alignment", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 200, 64, 1000,
         CUDA_ERROR_INVALID_VALUE},
        {"a pitch on the pitch alignment", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 200, 64, 992, CUDA_SUCCESS},
        {"rows wider than the pitch", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 257, 64, 1024, CUDA_ERROR_INVALID_VALUE},
        {"rows past the block", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 256, 65, 1024, CUDA_ERROR_INVALID_VALUE},
        {"no rows", 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 256, 0, 1024, CUDA_ERROR_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUDA_RESOURCE_DESC r;
        std::memset(&r, 0, sizeof r);
        r.resType = CU_RESOURCE_TYPE_PITCH2D;
        r.res.pitch2D.devPtr = block + c.offset;
        r.res.pitch2D.format = c.format;
        r.res.pitch2D.numChannels = c.channels;
        r.res.pitch2D.width = c.width;
        r.res.pitch2D.height = c.height;
        r.res.pitch2D.pitchInBytes = c.pitchBytes;
        CUDA_TEXTURE_DESC t;
        std::memset(&t, 0, sizeof t);
        CUtexObject handle = 0;
        // The handle is destroyed just for the cases that expect success; a refused creation gives
        // the test nothing to release.
        EXPECT_EQ(cu.cuTexObjectCreate(&handle, &r, &t, nullptr), c.expected);
        if (c.expected == CUDA_SUCCESS)
            cu.cuTexObjectDestroy(handle);
    }
    // The device's limits of linear textures.
    stub.SetAttribute(0, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH, 100);
    CUDA_RESOURCE_DESC r;
    std::memset(&r, 0, sizeof r);
    r.resType = CU_RESOURCE_TYPE_PITCH2D;
    r.res.pitch2D.devPtr = block;
    r.res.pitch2D.format = CU_AD_FORMAT_UNSIGNED_INT8;
    r.res.pitch2D.numChannels = 4;
    r.res.pitch2D.width = 101;
    r.res.pitch2D.height = 8;
    r.res.pitch2D.pitchInBytes = 1024;
    CUDA_TEXTURE_DESC t;
    std::memset(&t, 0, sizeof t);
    CUtexObject handle = 0;
    EXPECT_EQ(cu.cuTexObjectCreate(&handle, &r, &t, nullptr), CUDA_ERROR_INVALID_VALUE);
    r.res.pitch2D.width = 100;
    ASSERT_EQ(cu.cuTexObjectCreate(&handle, &r, &t, nullptr), CUDA_SUCCESS);
    cu.cuTexObjectDestroy(handle);
    // Texture objects start with compute capability 3.0.
    stub.SetAttribute(0, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 2);
    // The description is the one just accepted, so the device's lowered capability alone turns it
    // down, with a code other than the invalid value used above.
    EXPECT_EQ(cu.cuTexObjectCreate(&handle, &r, &t, nullptr), 801);
}

// The conversion kernels as their source states them, run on the host for
// the stand-in's launches: threads map to the output's pixels from its first
// one (x = out.rect.x0 + thread), the source is read at the same image
// coordinates, and destination channel p takes source channel swizzle[p].
// 8-bit pixels of four channels, scale 1 ("Swizzle").
struct RecordBytes {
    // This is the front part of a kernel's buffer record. The fields take 36 bytes and alignment
    // makes the struct 40, less than the 56 bytes the record has, so copying sizeof stays inside
    // the argument. The order and sizes must match the record that the back end writes.
    uint64_t pointer;
    uint64_t reserved;
    // Left, top, right and bottom in image coordinates, with right and bottom outside the
    // rectangle.
    int32_t rect[4];
    uint32_t pitch;  // in pixels
};

void RunSwizzle(const CudaStubLaunch* l, void* user)
{
    // Seven characters are compared, so longer names that begin the same way match too. Other
    // kernels are neither run nor counted.
    if (std::strncmp(l->name, "Swizzle", 7) != 0)
        return;
    ++*static_cast<int*>(user);
    RecordBytes out, src;
    int32_t map[4];
    // The arguments arrive as raw bytes, and memcpy reads them without assuming an alignment or
    // breaking the aliasing rules.
    std::memcpy(&out, l->argBytes[0], sizeof out);
    std::memcpy(&src, l->argBytes[1], sizeof src);
    std::memcpy(map, l->argBytes[2], sizeof map);
    // Threads come in whole blocks, so there can be more of them than pixels: a grid of 2 with
    // blocks of 64 gives 128 threads for a row of 100. The test against the output's right and
    // bottom edges drops the surplus.
    for (uint32_t ty = 0; ty < l->grid[1] * l->block[1]; ++ty)
        for (uint32_t tx = 0; tx < l->grid[0] * l->block[0]; ++tx) {
            const int x = out.rect[0] + int(tx), y = out.rect[1] + int(ty);
            if (x >= out.rect[2] || y >= out.rect[3])
                continue;
            // A pixel outside the source leaves the output pixel as it was instead of reading
            // beyond the source's memory.
            if (x < src.rect[0] || y < src.rect[1] || x >= src.rect[2] || y >= src.rect[3])
                continue;
            const auto* s = reinterpret_cast<const uint8_t*>(src.pointer) +
                            (size_t(y - src.rect[1]) * src.pitch + size_t(x - src.rect[0])) * 4;
            auto* d = reinterpret_cast<uint8_t*>(out.pointer) +
                      (size_t(y - out.rect[1]) * out.pitch + size_t(x - out.rect[0])) * 4;
            for (int p = 0; p < 4; ++p)
                d[p] = s[map[p]];
        }
}

// This fixture goes through the back end's own operations instead of the driver entries, with the
// hook above doing the kernels' work on the pixels.
class CudaConversions : public VQ::Testing::CudaStubTest {
protected:
    void SetUp() override
    {
        CudaStubTest::SetUp();
        AddDefaultDevice();
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
        ops.BeginUse(&host, device);
        setHook = stub.Entry<void (*)(void (*)(const CudaStubLaunch*, void*), void*)>("cudastub_SetLaunchHook");
        ASSERT_NE(setHook, nullptr);
        // The hook keeps a pointer to a member of this fixture, so it has to be removed before the
        // fixture goes away. TearDown does that first.
        setHook(&RunSwizzle, &conversions);
    }
    void TearDown() override
    {
        if (setHook)
            setHook(nullptr, nullptr);
        // EndUse pairs with the BeginUse of SetUp and must come before the device is destroyed.
        if (device) {
            ops.EndUse(&host, device);
            ops.DestroyDevice(&host, device);
        }
    }
    void* device = nullptr;
    int conversions = 0;
    void (*setHook)(void (*)(const CudaStubLaunch*, void*), void*) = nullptr;
};

// Pixels in an order the device does not hold (host pixels, alpha first
// and blue first) or in another order it holds (a device buffer, alpha first)
// converted into part of a larger RGBA buffer land in that part, as RGBA;
// the pixels around it keep their values. Parts inside (away from the
// corner by more than a block of threads), at the corners and reaching past
// the buffer (clipped), in output buffers of both kinds.
TEST_F(CudaConversions, AConversionIntoPartOfABufferLandsInItsPlace)
{
    // The buffer is 305 by 88 pixels and starts at a negative x, so code that uses an image
    // coordinate directly as an offset lands in the wrong place.
    const Rect r{-5, 2, 300, 90};
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    PixelFormat rgba, abgr, argb;
    abgr.order = PixelFormat::kOrderABGR;
    argb.order = PixelFormat::kOrderARGB;
    // The two patterns step by 37 and by 11 from byte to byte, so neighbouring channels differ and
    // a swapped channel or a shifted pixel shows up as a wrong value.
    std::vector<uint8_t> around(size_t(w * h * 4)), source(around.size());
    for (size_t i = 0; i < around.size(); ++i) {
        around[i] = static_cast<uint8_t>(1 + (i * 37) % 251);
        source[i] = static_cast<uint8_t>(200 - (i * 11) % 190);
    }
    Buffer before;
    before.data = around.data();
    before.rect = r;
    before.format = rgba;
    before.rowStride = w * 4;
    for (const Rect& part :
         {Rect{200, 60, 215, 71}, Rect{-5, 2, 1, 3}, Rect{299, 89, 300, 90}, Rect{280, 0, 320, 5}, r}) {
        // The part is clipped to the buffer: 280,0 to 320,5 becomes 280,2 to 300,5.
        const Rect inside{std::max(part.x0, r.x0), std::max(part.y0, r.y0), std::min(part.x1, r.x1),
                          std::min(part.y1, r.y1)};
        for (int from : {0, 1}) {
            for (int kind : {0, 1}) {
                SCOPED_TRACE(std::string(from ? "device ARGB" : "host ABGR") + " into " +
                             (kind ? "linear" : "image") + ", part " + std::to_string(part.x0) + "," +
                             std::to_string(part.y0) + " " + std::to_string(part.x1) + "," + std::to_string(part.y1));
                // The source pixels over the whole buffer's rect: the host
                // record names only the part, the device buffer all of it.
                const int pw = part.x1 - part.x0;
                std::vector<uint8_t> pixels(size_t(pw * (part.y1 - part.y0) * 4));
                // The same image pixel is found from a different corner on each side. Pixels of
                // the part that lie outside the buffer stay zero and must not appear in the
                // result.
                for (int y = inside.y0; y < inside.y1; ++y)
                    for (int x = inside.x0; x < inside.x1; ++x)
                        std::memcpy(&pixels[size_t(((y - part.y0) * pw + (x - part.x0)) * 4)],
                                    &source[size_t(((y - r.y0) * w + (x - r.x0)) * 4)], 4);
                Buffer hostPart;
                hostPart.data = pixels.data();
                // The record names the unclipped part. For the part starting at 280,0 the first
                // pixel copied is therefore in the third row of the host pixels, and the copy has
                // to work that out from the coordinates.
                hostPart.rect = part;
                hostPart.format = abgr;
                hostPart.rowStride = pw * 4;
                Buffer whole = before;
                whole.data = source.data();
                whole.format = argb;
                Buffer* s = from ? ops.CreateTempBuffer(&host, device, &r, &argb, 2) : nullptr;
                if (s)
                    ops.CopyBuffer(&host, device, &r, &r, &whole, s);
                Buffer* d = kind ? ops.CreateBuffer(&host, device, &r, &rgba, nullptr, 2, 2)
                                 : ops.CreateTempBuffer(&host, device, &r, &rgba, 2);
                ops.CopyBuffer(&host, device, &r, &r, &before, d);
                // The fills above may run conversions of their own, so the counter starts again
                // just before the copy being tested. At least one is then required, which shows
                // that the pixels went through a kernel.
                conversions = 0;
                ops.CopyBuffer(&host, device, &inside, &inside, s ? s : &hostPart, d);
                EXPECT_GE(conversions, 1);
                // The filler makes rows that the copy back left unwritten stand out as wrong
                // values.
                std::vector<uint8_t> back(around.size(), 0xEE);
                Buffer after = before;
                after.data = back.data();
                ops.CopyBuffer(&host, device, &r, &r, d, &after);
                ops.FreeBuffer(&host, device, d);
                if (s)
                    ops.FreeBuffer(&host, device, s);
                // Where R, G, B and A sit in a source pixel.
                const int at[2][4] = {{3, 2, 1, 0}, {1, 2, 3, 0}};
                int wrong = 0;
                for (int y = r.y0; y < r.y1; ++y)
                    for (int x = r.x0; x < r.x1; ++x) {
                        const size_t o = size_t(((y - r.y0) * w + (x - r.x0)) * 4);
                        const bool inPart = x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1;
                        for (int c = 0; c < 4; ++c) {
                            // Inside the part the source channel is looked up by meaning: red of a
                            // host ABGR pixel is its byte 3, red of a device ARGB pixel its byte
                            // 1. Outside the part the old bytes are expected in their old order.
                            const uint8_t want = inPart ? source[o + size_t(at[from][c])] : around[o + size_t(c)];
                            // The counter rises on every mismatch, but just the first four are
                            // printed, since a misplaced part could otherwise report thousands of
                            // bytes.
                            if (back[o + size_t(c)] != want && ++wrong < 5)
                                ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": "
                                              << int(back[o + size_t(c)]) << ", not " << int(want);
                        }
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

} // namespace
