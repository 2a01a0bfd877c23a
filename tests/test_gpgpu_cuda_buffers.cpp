// CUDA buffers and copies against the stand-in driver: pitched device
// memory and its element sizes, uploads and downloads byte for byte, clears
// inside the buffer, the temporary-buffer cache, storage types, and the
// conversion kernels chosen per pair of layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/SourceChunks.h"
#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLaunchKit.h"
#include "host/Exception.h"
#include "support/DeviceCopyBounds.h"
#include "tests/cudastub/CudaStubTest.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk CudaConvert[];
}

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::CUDABuffer;
using VQ::GPGPU::CUDADevice;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::CudaStubTest;

struct KernelParamEnd {
    VQ::IP::KernelParam list[1] = {};
};

PixelFormat Format(uint64_t channels, int32_t type, uint8_t order = 27, int32_t white = 0)
{
    PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = order;
    f.white = white;
    return f;
}

class CudaBuffers : public CudaStubTest {
protected:
    void SetUp() override
    {
        CudaStubTest::SetUp();
        AddDefaultDevice();
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
        ops.BeginUse(&host, device);
    }
    void TearDown() override
    {
        if (device) {
            ops.EndUse(&host, device);
            ops.DestroyDevice(&host, device);
        }
        // Every device block and texture object was given back.
        EXPECT_EQ(stub.Counter("memLive"), liveBefore);
        EXPECT_EQ(stub.Counter("texLive"), 0);
    }
    CUDADevice& Dev() { return *static_cast<CUDADevice*>(device); }
    // Host pixels of the rect's size, bytes numbered from seed.
    static std::vector<uint8_t> Pattern(const Rect& r, const PixelFormat& f, uint8_t seed)
    {
        std::vector<uint8_t> v(size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * size_t(VQ::GPGPU::FormatPixelBytes(f)));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }
    // Uploads pixels into a new device buffer (kind 2).
    Buffer* Upload(const Rect& r, const PixelFormat& f, std::vector<uint8_t>& pixels)
    {
        const int32_t stride = int32_t((r.x1 - r.x0) * VQ::GPGPU::FormatPixelBytes(f));
        Buffer* b = ops.WrapHostMemory(&host, device, &r, &f, pixels.data(), stride);
        ops.SetStorage(&host, device, b, VQ::GPGPU::kModeToDevice);
        return b;
    }
    std::vector<uint8_t> Download(Buffer* b, const Rect& r, const PixelFormat& f)
    {
        std::vector<uint8_t> out(size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * size_t(VQ::GPGPU::FormatPixelBytes(f)),
                                 0xEE);
        Buffer target;
        target.data = out.data();
        target.rect = r;
        target.format = f;
        target.rowStride = (r.x1 - r.x0) * VQ::GPGPU::FormatPixelBytes(f);
        ops.CopyBuffer(&host, device, &r, &r, b, &target);
        return out;
    }
    const ::CudaStubLaunch* LastLaunch() { return stub.Launch(stub.LaunchCount() - 1); }
    std::vector<int32_t> Ints(const ::CudaStubLaunch* l, int arg)
    {
        std::vector<int32_t> v(l->argSize[arg] / 4);
        std::memcpy(v.data(), l->argBytes[arg], v.size() * 4);
        return v;
    }
    float Float(const ::CudaStubLaunch* l, int arg)
    {
        float f;
        std::memcpy(&f, l->argBytes[arg], 4);
        return f;
    }

    void* device = nullptr;
    int liveBefore = stub.Counter("memLive");
};

TEST_F(CudaBuffers, UploadAndDownloadKeepEveryByte)
{
    // Non-square, odd sizes and every order the device holds.
    for (uint8_t order : {PixelFormat::kOrderRGBA, PixelFormat::kOrderARGB, PixelFormat::kOrderBGRA}) {
        for (const Rect& r : {Rect{3, 5, 10, 10}, Rect{-4, 0, 61, 3}}) {
            const PixelFormat f = Format(4, PixelFormat::kU8, order);
            std::vector<uint8_t> pixels = Pattern(r, f, order);
            const std::vector<uint8_t> original = pixels;
            Buffer* b = Upload(r, f, pixels);
            EXPECT_EQ(b->kind, VQ::GPGPU::kKindImage);
            EXPECT_EQ(b->data, nullptr);
            EXPECT_EQ(b->rowStride % 256, 0);  // the device's pitch
            EXPECT_EQ(b->format.order, order);
            EXPECT_EQ(Download(b, r, f), original) << int(order);
            ops.FreeBuffer(&host, device, b);
        }
    }
    EXPECT_EQ(stub.LaunchCount(), 0);  // bytes only, no kernel
}

TEST_F(CudaBuffers, SubRectangleCopiesLandInPlace)
{
    const Rect r{0, 0, 9, 6};
    const PixelFormat f = Format(1, PixelFormat::kFloat);
    std::vector<uint8_t> pixels = Pattern(r, f, 1);
    Buffer* a = Upload(r, f, pixels);
    Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    ops.ClearBuffer(&host, device, &r, b);
    const Rect from{2, 1, 5, 4}, to{6, 3, 9, 6};
    ops.CopyBuffer(&host, device, &from, &to, a, b);
    const std::vector<uint8_t> got = Download(b, r, f);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool inside = x >= 6 && y >= 3;
            float want = 0, have = 0;
            if (inside)
                std::memcpy(&want, &pixels[size_t((y - 2) * 9 + (x - 4)) * 4], 4);
            std::memcpy(&have, &got[size_t(y * 9 + x) * 4], 4);
            EXPECT_EQ(have, want) << x << "," << y;
        }
    // A block that would reach past the destination is refused.
    const Rect past{7, 4, 9, 6};
    EXPECT_THROW(ops.CopyBuffer(&host, device, &from, &past, a, b), VQ::Exception);
    ops.FreeBuffer(&host, device, a);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, PitchedAllocationsAskForValidElementSizes)
{
    struct Case {
        uint64_t channels;
        int32_t type;
        int element;
    } cases[] = {{1, PixelFormat::kU8, 4},   {4, PixelFormat::kU8, 4},   {1, PixelFormat::kFloat, 4},
                 {3, PixelFormat::kU16, 8},  {4, PixelFormat::kHalf, 8}, {3, PixelFormat::kFloat, 16},
                 {4, PixelFormat::kFloat, 16}, {2, PixelFormat::kS16, 4}};
    const Rect r{0, 0, 5, 3};
    for (const Case& c : cases) {
        const PixelFormat f = Format(c.channels, c.type);
        Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(stub.LastElementSize(), c.element) << c.channels << "x" << c.type;
        ops.FreeBuffer(&host, device, b);
    }
}

TEST_F(CudaBuffers, ClearStaysInsideTheBuffer)
{
    const Rect r{10, 20, 18, 26};
    const PixelFormat f = Format(4, PixelFormat::kU8);
    std::vector<uint8_t> pixels(size_t(8 * 6 * 4), 0xFF);
    Buffer* b = Upload(r, f, pixels);
    // Reaches past the buffer's right and bottom edges.
    const Rect clear{14, 22, 30, 40};
    ops.ClearBuffer(&host, device, &clear, b);
    const std::vector<uint8_t> got = Download(b, r, f);
    for (int y = 20; y < 26; ++y)
        for (int x = 10; x < 18; ++x) {
            const uint8_t want = (x >= 14 && y >= 22) ? 0 : 0xFF;
            EXPECT_EQ(got[size_t((y - 20) * 8 + (x - 10)) * 4], want) << x << "," << y;
        }
    const Rect outside{100, 100, 120, 120};
    const int memsets = stub.Counter("memset");
    ops.ClearBuffer(&host, device, &outside, b);
    EXPECT_EQ(stub.Counter("memset"), memsets);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, TemporaryBuffersComeBackFromTheCache)
{
    uint64_t budget = 1 << 20;
    ops.Control(&host, device, 1061, 0, &budget);
    const Rect r{0, 0, 16, 16};
    const PixelFormat f = Format(4, PixelFormat::kU8, PixelFormat::kOrderABGR, 255);
    Buffer* a = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    // The device's form: RGBA, white 0.
    EXPECT_EQ(a->format.order, PixelFormat::kOrderRGBA);
    EXPECT_EQ(a->format.white, 0);
    ops.FreeBuffer(&host, device, a);
    const int allocations = stub.Counter("memAlloc");
    Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(stub.Counter("memAlloc"), allocations);
    ops.FreeBuffer(&host, device, b);
    // A read-only scratch buffer is freed for real.
    const PixelFormat grey = Format(1, 0);
    Buffer* c = ops.CreateTempBuffer(&host, device, &r, &grey, 0);
    const int frees = stub.Counter("memFree");
    ops.FreeBuffer(&host, device, c);
    EXPECT_EQ(stub.Counter("memFree"), frees + 1);
    ops.ReleaseCaches(&host, device);
}

TEST_F(CudaBuffers, WrappedBottomUpRowsStartAtTheLastRow)
{
    std::vector<uint8_t> pixels(4 * 10 * 3);
    const Rect r{0, 0, 10, 3};
    const PixelFormat f = Format(4, 0);
    uint8_t* firstRow = pixels.data() + 2 * 40;
    Buffer* b = ops.WrapHostMemory(&host, device, &r, &f, firstRow, -40);
    EXPECT_EQ(b->data, pixels.data());
    EXPECT_EQ(b->rowStride, 40);
    EXPECT_EQ(b->format.flags, f.flags ^ 2);
    EXPECT_EQ(b->kind, VQ::GPGPU::kKindHost);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, StorageTypesAndBufferInformation)
{
    const Rect r{0, 0, 10, 4};
    const PixelFormat f = Format(3, PixelFormat::kU8);
    Buffer* own = ops.CreateBuffer(&host, device, &r, &f, nullptr, 4, 2);
    EXPECT_EQ(own->kind, VQ::GPGPU::kKindImage);
    uint64_t pointer = 0;
    EXPECT_EQ(ops.GetBufferInfo(&host, device, own, 4, &pointer), 1);
    EXPECT_EQ(pointer, static_cast<CUDABuffer*>(own)->devicePointer);
    Buffer* outside =
        ops.CreateBuffer(&host, device, &r, &f, reinterpret_cast<void*>(uintptr_t(pointer)), 4, 2);
    EXPECT_EQ(outside->kind, VQ::GPGPU::kKindLinear);
    EXPECT_EQ(outside->rowStride, 96);  // 10 pixels rounded up to 32, of 3 bytes
    EXPECT_EQ(ops.GetBufferInfo(&host, device, outside, 7, nullptr), 4);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, outside, 6, nullptr), VQ::GPGPU::kKindLinear);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, outside, 5, nullptr), -1);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, outside, 8, nullptr), 1);
    EXPECT_EQ(ops.CreateBuffer(&host, device, &r, &f, nullptr, 7, 2), nullptr);
    EXPECT_EQ(ops.CreateBuffer(&host, device, &r, &f, nullptr, 1, 2), nullptr);
    // A view shares its origin's memory: a copy between them is nothing.
    Buffer* view = ops.CreateBuffer(&host, device, &r, &f, own, 6, 2);
    EXPECT_EQ(static_cast<CUDABuffer*>(view)->devicePointer, pointer);
    const int copies = stub.Counter("memcpy");
    ops.CopyBuffer(&host, device, &r, &r, own, view);
    EXPECT_EQ(stub.Counter("memcpy"), copies);
    // Memory from outside takes its row from its format and width, rounded
    // up to 32 pixels; a narrower view of it keeps those rows.
    const Rect wide{0, 0, 500, 2};
    const PixelFormat rgba = Format(4, PixelFormat::kU8);
    Buffer* outsideWide =
        ops.CreateBuffer(&host, device, &wide, &rgba, reinterpret_cast<void*>(uintptr_t(pointer)), 4, 2);
    EXPECT_EQ(outsideWide->rowStride, 2048);  // 512 pixels of 4 bytes, not 2016
    const Rect narrow{0, 0, 33, 2};
    Buffer* outsideView = ops.CreateBuffer(&host, device, &narrow, &rgba, outsideWide, 6, 2);
    EXPECT_EQ(outsideView->kind, VQ::GPGPU::kKindLinear);
    EXPECT_EQ(outsideView->rowStride, 2048);
    ops.FreeBuffer(&host, device, outsideView);
    ops.FreeBuffer(&host, device, outsideWide);
    ops.FreeBuffer(&host, device, view);
    ops.FreeBuffer(&host, device, outside);
    ops.FreeBuffer(&host, device, own);
    // An empty rect has no device memory and no error.
    const Rect empty{5, 5, 5, 9};
    Buffer* e = ops.CreateTempBuffer(&host, device, &empty, &f, 2);
    EXPECT_EQ(static_cast<CUDABuffer*>(e)->devicePointer, 0u);
    ops.ClearBuffer(&host, device, &empty, e);
    ops.FreeBuffer(&host, device, e);
}

TEST_F(CudaBuffers, InjectedAllocationFailuresAreOutOfMemory)
{
    Dev().DebugMemoryFailureRate = 1.0f;
    const Rect r{0, 0, 4, 4};
    const PixelFormat f = Format(4, 0);
    EXPECT_THROW(ops.CreateTempBuffer(&host, device, &r, &f, 2), std::bad_alloc);
    Dev().DebugMemoryFailureRate = 0.0f;
    // The driver running out asks the cache to give memory back first.
    uint64_t budget = 1 << 20;
    ops.Control(&host, device, 1061, 0, &budget);
    Buffer* cached = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    ops.FreeBuffer(&host, device, cached);
    stub.FailNext("cuMemAllocPitch_v2", 2, 1);
    const Rect other{0, 0, 8, 8};
    Buffer* b = ops.CreateTempBuffer(&host, device, &other, &f, 2);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(Dev().bufferCache.Count(), 0u);
    ops.FreeBuffer(&host, device, b);
}

// Hooks the application installs: device memory of its own (1040) given
// back through the free hook (1041).
struct HookLog {
    int allocations = 0;
    int frees = 0;
    bool fail = false;
    VQ::Testing::CudaStub* stub = nullptr;
};

void* AllocateForCaller(VQ::GPGPU::Host*, void*, const Rect* rect, const PixelFormat* format, int32_t, int64_t alignment,
                        void* record, void* user)
{
    auto* log = static_cast<HookLog*>(user);
    if (log->fail)
        throw std::runtime_error("no memory for you");
    using Alloc = VQ::CU::CUresult (*)(VQ::CU::CUdeviceptr*, size_t*, size_t, size_t, unsigned);
    auto* r = static_cast<VQ::GPGPU::CudaSourceRecord*>(record);
    size_t pitch = 0;
    VQ::CU::CUdeviceptr pointer = 0;
    const size_t row = size_t(rect->x1 - rect->x0) * size_t(VQ::GPGPU::FormatPixelBytes(*format));
    log->stub->Entry<Alloc>("cuMemAllocPitch_v2")(&pointer, &pitch, (row + alignment - 1) / alignment * alignment,
                                                  size_t(rect->y1 - rect->y0), 4);
    r->pointer = pointer;
    r->pitch = int64_t(pitch);
    ++log->allocations;
    return reinterpret_cast<void*>(uintptr_t(0xABC0 + log->allocations));
}

void FreeForCaller(VQ::GPGPU::Host*, void*, void* record, void* handle, void* user)
{
    auto* log = static_cast<HookLog*>(user);
    using Free = VQ::CU::CUresult (*)(VQ::CU::CUdeviceptr);
    log->stub->Entry<Free>("cuMemFree_v2")(static_cast<VQ::GPGPU::CudaSourceRecord*>(record)->pointer);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), uintptr_t(0xABC0 + log->allocations));
    ++log->frees;
}

TEST_F(CudaBuffers, CallerMemoryComesThroughTheHooks)
{
    HookLog log;
    log.stub = &stub;
    ops.Control(&host, device, 1040, 0, reinterpret_cast<void*>(&AllocateForCaller));
    ops.Control(&host, device, 1041, 0, reinterpret_cast<void*>(&FreeForCaller));
    ops.Control(&host, device, 1042, 0, &log);
    const Rect r{0, 0, 10, 5};
    const PixelFormat f = Format(4, PixelFormat::kU8);
    Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    EXPECT_EQ(log.allocations, 1);
    EXPECT_EQ(b->rowStride, 256);
    // Kept by the cache until it is flushed, then given back to the caller.
    ops.FreeBuffer(&host, device, b);
    EXPECT_EQ(log.frees, 0);
    ops.ReleaseCaches(&host, device);
    EXPECT_EQ(log.frees, 1);
    log.fail = true;
    EXPECT_THROW(ops.CreateTempBuffer(&host, device, &r, &f, 2), std::bad_alloc);
    ops.Control(&host, device, 1040, 0, nullptr);
}

TEST_F(CudaBuffers, OpenGLObjectsAreMappedForUseAndReleasedWithTheCaches)
{
    const Rect r{0, 0, 16, 8};
    const PixelFormat f = Format(4, PixelFormat::kU8);
    VQ::GPGPU::CudaSourceRecord object{7, 0};
    Buffer* b = ops.CreateBuffer(&host, device, &r, &f, &object, 10, 2);
    ASSERT_NE(b, nullptr);
    auto* cb = static_cast<CUDABuffer*>(b);
    EXPECT_EQ(b->kind, VQ::GPGPU::kKindLinear);
    EXPECT_EQ(b->rowStride, 64);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, b, 7, nullptr), 10);
    EXPECT_EQ(cb->devicePointer, 0u);
    ops.BeginAccess(&host, device, b);
    EXPECT_TRUE(cb->mapped);
    EXPECT_NE(cb->devicePointer, 0u);
    ops.ReleaseCaches(&host, device);
    EXPECT_FALSE(cb->mapped);
    EXPECT_EQ(cb->devicePointer, 0u);
    EXPECT_EQ(stub.Counter("registered"), 0);
    // Unlinked from its object: a later access maps nothing.
    const int maps = stub.Counter("map");
    ops.BeginAccess(&host, device, b);
    EXPECT_EQ(stub.Counter("map"), maps);
    EXPECT_EQ(cb->devicePointer, 0u);
    ops.FreeBuffer(&host, device, b);
    // A registration never mapped goes with its buffer.
    Buffer* texture = ops.CreateBuffer(&host, device, &r, &f, &object, 9, 0);
    EXPECT_EQ(stub.Counter("registered"), 1);
    ops.FreeBuffer(&host, device, texture);
    EXPECT_EQ(stub.Counter("registered"), 0);
}

TEST_F(CudaBuffers, ATextureReadsIntoDeviceMemoryAndTakesTheResultBack)
{
    const Rect r{0, 0, 16, 8};
    const PixelFormat f = Format(4, PixelFormat::kU8);
    VQ::GPGPU::CudaSourceRecord object{3, 0x0DE1};
    Buffer* texture = ops.CreateBuffer(&host, device, &r, &f, &object, 9, 2);
    ops.BeginAccess(&host, device, texture);
    auto* t = static_cast<CUDABuffer*>(texture);
    ASSERT_NE(t->mappedArray, nullptr);
    const int copies = stub.Counter("memcpy");
    ops.SetStorage(&host, device, texture, VQ::GPGPU::kModeToDevice);
    EXPECT_NE(t->devicePointer, 0u);
    EXPECT_EQ(stub.Counter("memcpy"), copies + 1);  // array to device memory
    // A program writing the texture copies its result back to the array.
    auto* program = ops.BuildProgramText(&host, device, ".visible .entry kmain(\n\t.param .align 8 .b8 p0[56]\n)\n{ ret; }\n",
                                         nullptr, nullptr, nullptr);
    KernelParamEnd end;
    ops.RunProgram(&host, device, program, &r, texture, nullptr, 0, end.list);
    EXPECT_EQ(stub.Counter("memcpy"), copies + 2);
    ops.FreeProgram(&host, device, program);
    ops.FreeBuffer(&host, device, texture);
    EXPECT_EQ(stub.Counter("registered"), 0);
}

TEST_F(CudaBuffers, AbgrUploadSwizzlesOnTheDevice)
{
    const Rect r{0, 0, 7, 3};
    const PixelFormat f = Format(4, PixelFormat::kU8, PixelFormat::kOrderABGR);
    std::vector<uint8_t> pixels = Pattern(r, f, 3);
    Buffer* b = Upload(r, f, pixels);
    EXPECT_EQ(b->format.order, PixelFormat::kOrderRGBA);
    ASSERT_EQ(stub.LaunchCount(), 1);
    const auto* l = LastLaunch();
    EXPECT_STREQ(l->name, "Swizzle_4_UInt8");
    EXPECT_EQ(l->argCount, 3);
    EXPECT_EQ(Ints(l, 2), (std::vector<int32_t>{3, 2, 1, 0}));
    // Grid of the default launcher: 7 x 3 pixels.
    EXPECT_EQ(std::vector<uint32_t>(l->block, l->block + 3), (std::vector<uint32_t>{64, 16, 1}));
    EXPECT_EQ(std::vector<uint32_t>(l->grid, l->grid + 3), (std::vector<uint32_t>{1, 4, 1}));
    // Downloading into ABGR swizzles into a temporary buffer, then copies bytes.
    Download(b, r, f);
    ASSERT_EQ(stub.LaunchCount(), 2);
    EXPECT_STREQ(LastLaunch()->name, "Swizzle_4_UInt8");
    EXPECT_EQ(Ints(LastLaunch(), 2), (std::vector<int32_t>{3, 2, 1, 0}));
    ops.FreeBuffer(&host, device, b);
}

// The conversion module is stored PTX: it reaches the linker with its
// stored length (its closing zero included), not measured by a search for
// a zero byte.
TEST_F(CudaBuffers, TheConversionModuleIsLinkedWithItsStoredLength)
{
    VQ::GPGPU::CompressedBlob module(VQ::Kernels::CudaConvert[0].stream, VQ::Kernels::CudaConvert[0].size);
    ASSERT_GT(module.Length(), 0u);
    const Rect r{0, 0, 3, 2};
    const PixelFormat f = Format(4, PixelFormat::kU8, PixelFormat::kOrderABGR);
    std::vector<uint8_t> pixels = Pattern(r, f, 5);
    Buffer* b = Upload(r, f, pixels);
    ASSERT_EQ(stub.LaunchCount(), 1);
    EXPECT_EQ(stub.LastLinkInputSize(), module.Length());
    ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, FifteenBitWhiteIsScaledToTheFullRange)
{
    const Rect r{0, 0, 5, 2};
    const PixelFormat f = Format(4, PixelFormat::kU16, PixelFormat::kOrderRGBA, 0x8000);
    std::vector<uint8_t> pixels = Pattern(r, f, 9);
    Buffer* b = Upload(r, f, pixels);
    EXPECT_EQ(b->format.white, 0);
    const auto* l = LastLaunch();
    EXPECT_STREQ(l->name, "SwizzleConv_4_UInt16");
    EXPECT_EQ(l->argCount, 4);
    EXPECT_EQ(Ints(l, 2), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_FLOAT_EQ(Float(l, 3), 65535.0f / 32768.0f);
    Download(b, r, f);
    EXPECT_STREQ(LastLaunch()->name, "SwizzleConv_4_UInt16");
    EXPECT_FLOAT_EQ(Float(LastLaunch(), 3), 32768.0f / 65535.0f);
    // The conversion program was linked once for both.
    EXPECT_EQ(Dev().links, 1);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, ConversionsChosenPerPairOfLayouts)
{
    const Rect r{0, 0, 6, 4};
    const PixelFormat half = Format(4, PixelFormat::kHalf), single = Format(4, PixelFormat::kFloat);
    const PixelFormat u8 = Format(4, PixelFormat::kU8), u16 = Format(4, PixelFormat::kU16);
    Buffer* h = ops.CreateTempBuffer(&host, device, &r, &half, 2);
    Buffer* s = ops.CreateTempBuffer(&host, device, &r, &single, 2);
    Buffer* a = ops.CreateTempBuffer(&host, device, &r, &u8, 2);
    Buffer* w = ops.CreateTempBuffer(&host, device, &r, &u16, 2);
    ops.CopyBuffer(&host, device, &r, &r, h, s);
    EXPECT_STREQ(LastLaunch()->name, "SwizzleConvHalfFloat_4_Float");
    EXPECT_EQ(Ints(LastLaunch(), 2), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_FLOAT_EQ(Float(LastLaunch(), 3), 1.0f);
    ops.CopyBuffer(&host, device, &r, &r, s, h);
    EXPECT_STREQ(LastLaunch()->name, "SwizzleConvHalfFloat_4_Half");
    const int launches = stub.LaunchCount();
    try {
        ops.CopyBuffer(&host, device, &r, &r, a, w);
        FAIL() << "8 to 16 bits";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Driver_CU_SwizzleScale: data type mismatch");
    }
    std::vector<uint8_t> pixels = Pattern(r, u8, 0);
    Buffer* hostPixels = ops.WrapHostMemory(&host, device, &r, &u8, pixels.data(), 24);
    try {
        ops.CopyBuffer(&host, device, &r, &r, hostPixels, w);
        FAIL() << "8-bit host pixels into a 16-bit buffer";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Driver_CU_CopyFromMemory: data type mismatch");
    }
    EXPECT_EQ(stub.LaunchCount(), launches);  // nothing ran
    // A one-channel rescale uses SwizzleConv even at scale 1.
    const PixelFormat grey = Format(1, PixelFormat::kU8);
    Buffer* g = ops.CreateTempBuffer(&host, device, &r, &grey, 2);
    VQ::GPGPU::Driver_CU_SwizzleScale(&host, Dev(), r, static_cast<CUDABuffer*>(g), static_cast<CUDABuffer*>(g), 1.0f,
                                      std::vector<int32_t>{0, 1, 2, 3}.data());
    EXPECT_STREQ(LastLaunch()->name, "SwizzleConv_1_UInt8");
    for (Buffer* b : {h, s, a, w, hostPixels, g})
        ops.FreeBuffer(&host, device, b);
}

TEST_F(CudaBuffers, AFailedConversionBuildIsRemembered)
{
    const Rect r{0, 0, 4, 4};
    const PixelFormat half = Format(4, PixelFormat::kHalf), single = Format(4, PixelFormat::kFloat);
    Buffer* h = ops.CreateTempBuffer(&host, device, &r, &half, 2);
    Buffer* s = ops.CreateTempBuffer(&host, device, &r, &single, 2);
    stub.FailNext("cuLinkCreate_v2", VQ::CU::CUDA_ERROR_INVALID_VALUE, 1);
    EXPECT_THROW(ops.CopyBuffer(&host, device, &r, &r, h, s), VQ::Exception);
    try {
        ops.CopyBuffer(&host, device, &r, &r, h, s);
        FAIL() << "built after a failure";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "CUDA build failure");
    }
    // The use's end keeps the table; only the device's end forgets it.
    ops.EndUse(&host, device);
    ops.BeginUse(&host, device);
    EXPECT_THROW(ops.CopyBuffer(&host, device, &r, &r, h, s), VQ::Exception);
    ops.FreeBuffer(&host, device, h);
    ops.FreeBuffer(&host, device, s);
}

} // namespace

// Signed 16-bit layers (white 0x4000) hold values to twice white on either
// side. The device keeps their samples as they are, white in the record, so
// that every one of -32768..32767 comes back unchanged; scaled to the type's
// full range on the way up, everything beyond white was cut to it (20000
// came back 16384). A layout the device keeps goes up and down as bytes; one
// it reorders only has its channels swapped, without a scale.
TEST_F(CudaBuffers, SignedSixteenBitLayersKeepEveryValueThroughTheDevice)
{
    const Rect sizes[] = {{0, 0, 256, 64}, {-3, 5, 34, 28}, {0, 0, 1, 1}, {0, 0, 1000, 1}};
    for (uint8_t order : {PixelFormat::kOrderRGBA, PixelFormat::kOrderARGB, PixelFormat::kOrderBGRA})
        for (const Rect& r : sizes) {
            SCOPED_TRACE(std::to_string(order) + " " + std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0));
            const PixelFormat f = Format(4, PixelFormat::kS16, order, 0x4000);
            const size_t samples = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * 4;
            std::vector<uint8_t> pixels(samples * 2);
            for (size_t i = 0; i < samples; ++i) {
                // Every value in turn from -32768, the extremes in the smallest.
                const int16_t v = samples == 4 ? int16_t(i % 2 ? 32767 : -32768) : int16_t(-32768 + int32_t(i % 65536));
                std::memcpy(&pixels[i * 2], &v, 2);
            }
            const std::vector<uint8_t> original = pixels;
            const int launches = stub.LaunchCount();
            Buffer* b = Upload(r, f, pixels);
            EXPECT_EQ(b->format.white, 0x4000);
            EXPECT_EQ(b->format.type, PixelFormat::kS16);
            EXPECT_EQ(Download(b, r, f), original);
            EXPECT_EQ(stub.LaunchCount(), launches);  // bytes only, no kernel
            // The kernels' units: the record's scale takes white to 1, and
            // the extremes to -2 and 32767/16384.
            VQ::CU::CudaBufferData record;
            VQ::CU::CudaBufferData::Set(record, b, 1.0f, false);
            EXPECT_FLOAT_EQ(-32768.0f / (32767.0f * record.scale), -2.0f);
            EXPECT_FLOAT_EQ(16384.0f / (32767.0f * record.scale), 1.0f);
            EXPECT_FLOAT_EQ(32767.0f / (32767.0f * record.scale), 32767.0f / 16384.0f);
            EXPECT_GT(record.maximum, 2.0f);
            ops.FreeBuffer(&host, device, b);
        }
    // Kept in another order on the host: the channels are swapped on the
    // device, at scale 1 both ways.
    const Rect r{0, 0, 7, 3};
    const PixelFormat abgr = Format(4, PixelFormat::kS16, PixelFormat::kOrderABGR, 0x4000);
    std::vector<uint8_t> pixels = Pattern(r, abgr, 5);
    Buffer* b = Upload(r, abgr, pixels);
    EXPECT_EQ(b->format.white, 0x4000);
    EXPECT_EQ(b->format.order, PixelFormat::kOrderRGBA);
    EXPECT_STREQ(LastLaunch()->name, "Swizzle_4_SInt16");
    EXPECT_EQ(Ints(LastLaunch(), 2), (std::vector<int32_t>{3, 2, 1, 0}));
    Download(b, r, abgr);
    EXPECT_STREQ(LastLaunch()->name, "Swizzle_4_SInt16");
    EXPECT_EQ(Ints(LastLaunch(), 2), (std::vector<int32_t>{3, 2, 1, 0}));
    ops.FreeBuffer(&host, device, b);
}

// Copies that name a rectangle outside their source or destination buffer
// are refused and leave the destination as it was: host pixels, temporary
// buffers and linear memory at an outside address in every direction.
TEST_F(CudaBuffers, CopiesReachingOutsideTheirBuffersAreRefused)
{
    std::vector<Buffer*> owners;
    VQ::Testing::ExpectCopiesOutsideTheirBuffersRefused(ops, &host, device, [&](int storage, const Rect& r, const PixelFormat& f) -> Buffer* {
        if (storage == 0)
            return ops.CreateTempBuffer(&host, device, &r, &f, 2);
        Buffer* own = ops.CreateBuffer(&host, device, &r, &f, nullptr, 4, 2);
        owners.push_back(own);
        uint64_t pointer = 0;
        ops.GetBufferInfo(&host, device, own, 4, &pointer);
        Buffer* linear = ops.CreateBuffer(&host, device, &r, &f, reinterpret_cast<void*>(uintptr_t(pointer)), 4, 2);
        EXPECT_EQ(linear->kind, VQ::GPGPU::kKindLinear);
        return linear;
    });
    for (Buffer* b : owners)
        ops.FreeBuffer(&host, device, b);
}

// A view of pitched memory from outside reads the memory's rows: a view
// narrower than the memory, over an offset rectangle, downloads each of its
// rows from the memory's pitch.
TEST_F(CudaBuffers, AViewOfPitchedMemoryKeepsItsPitch)
{
    const Rect r{2, 1, 12, 6};
    const PixelFormat f = Format(4, PixelFormat::kU8);
    std::vector<uint8_t> pixels = Pattern(r, f, 3);
    Buffer* own = Upload(r, f, pixels);
    const auto* b = static_cast<CUDABuffer*>(own);
    ASSERT_GT(b->rowStride, 40);  // the stand-in's pitch is wider than the rows
    VQ::GPGPU::CudaSourceRecord record{b->devicePointer, b->rowStride};
    const Rect narrow{2, 1, 5, 6};  // 3 of the 10 pixels of every row
    std::vector<uint8_t> left;
    for (int32_t y = 0; y < 5; ++y)
        left.insert(left.end(), pixels.begin() + y * 40, pixels.begin() + y * 40 + 12);
    for (int32_t type : {int32_t(VQ::GPGPU::kStoragePitched), int32_t(VQ::GPGPU::kStorageImageOrPitched)}) {
        Buffer* outside = ops.CreateBuffer(&host, device, &r, &f, &record, type, 2);
        ASSERT_EQ(outside->kind, VQ::GPGPU::kKindLinear);
        EXPECT_EQ(outside->rowStride, b->rowStride);
        Buffer* view = ops.CreateBuffer(&host, device, &narrow, &f, outside, 6, 2);
        EXPECT_EQ(view->rowStride, b->rowStride) << "type " << type;
        EXPECT_EQ(Download(view, narrow, f), left) << "type " << type;
        ops.FreeBuffer(&host, device, view);
        ops.FreeBuffer(&host, device, outside);
    }
    ops.FreeBuffer(&host, device, own);
}
