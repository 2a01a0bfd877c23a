// Device memory of the OpenCL back end on PoCL when the caller allocates it:
// buffer objects come from the caller's linear-memory hook and go back to its
// free hook, a hook that fails is an allocation failure, the make-room hook
// and the temporary-buffer cache answer a shortage, and the settings file's
// injected failure rate fails temporary allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpgpu/OpenCLBuffer.h"
#include "gpgpu/OpenCLDevice.h"
#include "host/Exception.h"
#include "support/OpenCLTestSupport.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::OpenCLSourceRecord;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::ReadText;
using VQ::Testing::WriteText;

// What the caller's hooks saw, and how they behave.
struct Calls {
    cl_context context = nullptr;
    enum Mode { kAllocate, kThrow, kFillNothing } mode = kAllocate;
    int64_t extraPitch = 0;   // bytes the hook pads each row by
    int asked = 0;
    Rect rect{};
    PixelFormat format{};
    int32_t usage = -1;
    int64_t alignment = -1;
    void* user = nullptr;
    std::vector<cl_mem> given;
    std::vector<void*> handles;
    std::vector<std::pair<void*, cl_mem>> freed;  // handle, the record's buffer
    int glAsked = 0;
    int makeRoomAsked = 0;
    uint64_t makeRoomBytes = 0;
    bool makeRoomAnswer = false;
};

int gTokens[64];

void* LinearHook(VQ::GPGPU::Host*, void*, const Rect* rect, const PixelFormat* format, int32_t usage, int64_t alignment,
                 void* record, void* user)
{
    auto& c = *static_cast<Calls*>(user);
    ++c.asked;
    c.rect = *rect;
    c.format = *format;
    c.usage = usage;
    c.alignment = alignment;
    c.user = user;
    if (c.mode == Calls::kThrow)
        throw std::runtime_error("no memory of the caller's");
    if (c.mode == Calls::kFillNothing)
        return &gTokens[0];
    const int64_t width = rect->x1 - rect->x0, height = rect->y1 - rect->y0;
    const int64_t pitch = VQ::GPGPU::FormatPixelBytes(*format) * width + c.extraPitch;
    cl_int rc = CL_SUCCESS;
    cl_mem m = clCreateBuffer(c.context, CL_MEM_READ_WRITE, static_cast<size_t>(pitch * height), nullptr, &rc);
    if (rc != CL_SUCCESS)
        return nullptr;
    auto* rec = static_cast<OpenCLSourceRecord*>(record);
    rec->handle = m;
    rec->value = static_cast<int32_t>(pitch);
    c.given.push_back(m);
    void* handle = &gTokens[1 + c.handles.size() % 60];
    c.handles.push_back(handle);
    return handle;
}

void* GLBufferHook(VQ::GPGPU::Host*, void*, const Rect*, const PixelFormat*, int32_t, int64_t alignment, void* record,
                   void* user)
{
    auto& c = *static_cast<Calls*>(user);
    ++c.glAsked;
    c.alignment = alignment;
    if (c.mode == Calls::kThrow)
        throw std::runtime_error("no OpenGL buffer");
    static_cast<OpenCLSourceRecord*>(record)->handle = reinterpret_cast<void*>(uintptr_t(7));
    return &gTokens[63];
}

void FreeHook(VQ::GPGPU::Host*, void*, void* record, void* handle, void* user)
{
    auto& c = *static_cast<Calls*>(user);
    auto* rec = static_cast<OpenCLSourceRecord*>(record);
    c.freed.push_back({handle, static_cast<cl_mem>(rec->handle)});
    if (handle != &gTokens[63] && rec->handle)
        clReleaseMemObject(static_cast<cl_mem>(rec->handle));
}

bool MakeRoomHook(VQ::GPGPU::Host*, void*, uint64_t bytes, void* user)
{
    auto& c = *static_cast<Calls*>(user);
    ++c.makeRoomAsked;
    c.makeRoomBytes = bytes;
    if (c.mode == Calls::kThrow)
        throw std::runtime_error("cannot make room");
    return c.makeRoomAnswer;
}

std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VQ::Exception& e) {
        return e.what();
    }
    return {};
}

const char kAllocationFailure[] = "OpenCL error: CL_MEM_OBJECT_ALLOCATION_FAILURE";

class OpenCLMemory : public VQ::Testing::OpenCLTest {
protected:
    void SetUp() override
    {
        OpenCLTest::SetUp();
        Open();
    }
    void TearDown() override { Close(); }
    void Open()
    {
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu");
        ASSERT_NE(device, nullptr);
        calls.context = Dev().programContext.context;
        ops.Control(&host, device, VQ::GPGPU::kControlHookUser, 0, &calls);
    }
    void Close()
    {
        if (device)
            ops.DestroyDevice(&host, device);
        device = nullptr;
    }
    void InstallLinear()
    {
        ops.Control(&host, device, VQ::GPGPU::kControlHookLinear, 0, reinterpret_cast<void*>(&LinearHook));
        ops.Control(&host, device, VQ::GPGPU::kControlHookFree, 0, reinterpret_cast<void*>(&FreeHook));
    }
    VQ::GPGPU::OpenCLDevice& Dev() { return *static_cast<VQ::GPGPU::OpenCLDevice*>(device); }
    cl_mem MemoryOf(Buffer* b)
    {
        cl_mem m = nullptr;
        EXPECT_EQ(ops.GetBufferInfo(&host, device, b, VQ::GPGPU::kBufferNativeHandle, &m), 1);
        return m;
    }

    Calls calls;
    void* device = nullptr;
};

// Pixels of every channel distinct, rows padded on the host side.
std::vector<uint8_t> Pattern(int64_t width, int64_t height, int64_t stride)
{
    std::vector<uint8_t> v(static_cast<size_t>(stride * height), 0);
    std::mt19937 rng(41);
    for (int64_t y = 0; y < height; ++y)
        for (int64_t i = 0; i < width * 4; ++i)
            v[static_cast<size_t>(y * stride + i)] = static_cast<uint8_t>(rng());
    return v;
}

TEST_F(OpenCLMemory, BufferObjectsComeFromTheLinearHookAndGoBackToItsFreeHook)
{
    InstallLinear();
    calls.extraPitch = 64;
    const int64_t alignment = ops.GetInfo(&host, device, 1010, nullptr);
    struct Case {
        Rect rect;
        int32_t usage;
    };
    // Read-only buffers are freed at once; read-write ones wait in the cache
    // until the device goes.
    for (const Case& k : {Case{{3, -2, 40, 9}, 0}, Case{{-7, 5, 18, 34}, 0}, Case{{0, 0, 61, 1}, 2}}) {
        SCOPED_TRACE(k.rect.x1);
        const int asked = calls.asked;
        const size_t freed = calls.freed.size();
        PixelFormat f;
        f.order = 147;
        Buffer* b = ops.CreateBuffer(&host, device, &k.rect, &f, nullptr, VQ::GPGPU::kStorageLinear, k.usage);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(calls.asked, asked + 1);
        EXPECT_EQ(calls.rect.x0, k.rect.x0);
        EXPECT_EQ(calls.rect.y1, k.rect.y1);
        EXPECT_EQ(calls.format.order, 147);
        EXPECT_EQ(calls.usage, k.usage);
        EXPECT_EQ(calls.alignment, alignment);
        EXPECT_EQ(calls.user, &calls);
        // The buffer is the caller's, with the caller's pitch.
        EXPECT_EQ(MemoryOf(b), calls.given.back());
        EXPECT_EQ(b->kind, 4u);
        EXPECT_EQ(b->rowStride, (k.rect.x1 - k.rect.x0) * 4 + 64);
        EXPECT_EQ(ops.GetBufferInfo(&host, device, b, VQ::GPGPU::kBufferStorageType, nullptr),
                  VQ::GPGPU::kStoragePitched);

        // Pixels go through the caller's memory unchanged (BGRA kept or
        // swizzled, whatever the device holds).
        const int64_t w = k.rect.x1 - k.rect.x0, h = k.rect.y1 - k.rect.y0, stride = w * 4 + 12;
        std::vector<uint8_t> in = Pattern(w, h, stride), out(in.size(), 0xEE);
        Buffer src, dst;
        src.data = in.data();
        dst.data = out.data();
        for (Buffer* r : {&src, &dst}) {
            r->rect = k.rect;
            r->format = f;
            r->rowStride = static_cast<int32_t>(stride);
            r->kind = 0;
        }
        ops.CopyBuffer(&host, device, &k.rect, &k.rect, &src, b);
        ops.CopyBuffer(&host, device, &k.rect, &k.rect, b, &dst);
        for (int64_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(in.data() + y * stride, out.data() + y * stride, static_cast<size_t>(w * 4)), 0)
                << "row " << y;

        void* handle = calls.handles.back();
        cl_mem given = calls.given.back();
        ops.FreeBuffer(&host, device, b);
        if (k.usage == 0) {
            ASSERT_EQ(calls.freed.size(), freed + 1);
            EXPECT_EQ(calls.freed.back().first, handle);
            EXPECT_EQ(calls.freed.back().second, given);
        } else {
            EXPECT_EQ(calls.freed.size(), freed);
            Close();
            ASSERT_EQ(calls.freed.size(), freed + 1);
            EXPECT_EQ(calls.freed.back().first, handle);
        }
    }
}

TEST_F(OpenCLMemory, ARowIsAskedForAnEmptyOrAHandedInBufferIsNot)
{
    InstallLinear();
    // A buffer of one row (as a launch's scratch memory is) and an empty
    // one: the empty buffer holds no memory and asks nobody.
    const Rect row{0, 0, 300, 1}, empty{5, 5, 5, 9};
    PixelFormat f;
    f.channels = 1;
    Buffer* a = ops.CreateBuffer(&host, device, &row, &f, nullptr, VQ::GPGPU::kStorageLinear, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(calls.asked, 1);
    EXPECT_EQ(MemoryOf(a), calls.given.back());
    Buffer* e = ops.CreateBuffer(&host, device, &empty, &f, nullptr, VQ::GPGPU::kStorageLinear, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(calls.asked, 1);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, e, VQ::GPGPU::kBufferNativeHandle, nullptr), 0);
    ops.FreeBuffer(&host, device, e);
    ops.FreeBuffer(&host, device, a);
    // A buffer handed in is used as it is.
    cl_int rc = CL_SUCCESS;
    cl_mem own = clCreateBuffer(calls.context, CL_MEM_READ_WRITE, 4096, nullptr, &rc);
    ASSERT_EQ(rc, CL_SUCCESS);
    Buffer* g = ops.CreateBuffer(&host, device, &row, &f, own, VQ::GPGPU::kStorageLinear, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(calls.asked, 1);
    EXPECT_EQ(MemoryOf(g), own);
    ops.FreeBuffer(&host, device, g);
    clReleaseMemObject(own);
}

TEST_F(OpenCLMemory, AHookThatFailsIsAnAllocationFailure)
{
    InstallLinear();
    const Rect r{0, 0, 20, 10};
    PixelFormat f;
    for (Calls::Mode mode : {Calls::kThrow, Calls::kFillNothing}) {
        calls.mode = mode;
        const int asked = calls.asked;
        EXPECT_EQ(ErrorOf([&] { ops.CreateBuffer(&host, device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear, 2); }),
                  kAllocationFailure)
            << mode;
        EXPECT_EQ(calls.asked, asked + 1);
    }
    EXPECT_TRUE(calls.freed.empty());
}

TEST_F(OpenCLMemory, TheOpenGLBufferHookIsAskedWithoutALinearOne)
{
    ops.Control(&host, device, VQ::GPGPU::kControlHookGLBuffer, 0, reinterpret_cast<void*>(&GLBufferHook));
    ops.Control(&host, device, VQ::GPGPU::kControlHookFreeGLBuffer, 0, reinterpret_cast<void*>(&FreeHook));
    // PoCL cannot make buffers over OpenGL ones at all (it aborts): the hook
    // is asked, and the one it refuses is an allocation failure.
    calls.mode = Calls::kThrow;
    const Rect r{0, 0, 20, 10};
    PixelFormat f;
    EXPECT_EQ(ErrorOf([&] { ops.CreateBuffer(&host, device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear, 2); }),
              kAllocationFailure);
    EXPECT_EQ(calls.glAsked, 1);
    EXPECT_EQ(calls.alignment, ops.GetInfo(&host, device, 1010, nullptr));
    EXPECT_TRUE(calls.freed.empty());
    // With a linear hook as well, the linear one serves.
    InstallLinear();
    calls.mode = Calls::kAllocate;
    Buffer* b = ops.CreateBuffer(&host, device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(calls.glAsked, 1);
    EXPECT_EQ(calls.asked, 1);
    ops.FreeBuffer(&host, device, b);
    EXPECT_EQ(calls.freed.size(), 1u);
}

TEST_F(OpenCLMemory, MakingRoomAsksTheHookThenTheCache)
{
    ops.Control(&host, device, VQ::GPGPU::kControlHookMakeRoom, 0, reinterpret_cast<void*>(&MakeRoomHook));
    // Nothing cached: only the hook can make room.
    calls.makeRoomAnswer = true;
    EXPECT_TRUE(VQ::GPGPU::MakeRoom(&host, Dev(), 12345));
    EXPECT_EQ(calls.makeRoomAsked, 1);
    EXPECT_EQ(calls.makeRoomBytes, 12345u);
    calls.makeRoomAnswer = false;
    EXPECT_FALSE(VQ::GPGPU::MakeRoom(&host, Dev(), 100));
    calls.mode = Calls::kThrow;
    EXPECT_FALSE(VQ::GPGPU::MakeRoom(&host, Dev(), 100));
    EXPECT_EQ(calls.makeRoomAsked, 3);
    // A freed read-write buffer object waits in the cache; a shortage evicts
    // it.
    const Rect r{0, 0, 64, 64};
    PixelFormat f;
    Buffer* b = ops.CreateBuffer(&host, device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear, 2);
    ops.FreeBuffer(&host, device, b);
    EXPECT_TRUE(VQ::GPGPU::MakeRoom(&host, Dev(), 1));
    EXPECT_EQ(calls.makeRoomAsked, 4);
    EXPECT_FALSE(VQ::GPGPU::MakeRoom(&host, Dev(), 1));
}

TEST_F(OpenCLMemory, TheSettingsFileInjectsAllocationFailures)
{
    const Rect r{0, 0, 33, 17};
    PixelFormat f;
    Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 0);
    ASSERT_NE(b, nullptr);
    ops.FreeBuffer(&host, device, b);
    Close();
    // The device's block says every allocation fails.
    std::string text = ReadText(SettingsFile());
    const size_t end = text.find("]\n");
    ASSERT_NE(end, std::string::npos);
    text.insert(end, "\tDebugMemoryFailureRate = 1.0\n");
    WriteText(SettingsFile(), text);
    Open();
    EXPECT_FLOAT_EQ(Dev().DebugMemoryFailureRate, 1.0f);
    for (const Rect& rr : {Rect{0, 0, 33, 17}, Rect{-4, 9, 1, 10}})
        EXPECT_EQ(ErrorOf([&] { ops.CreateTempBuffer(&host, device, &rr, &f, 0); }), kAllocationFailure);
    // An empty buffer allocates nothing, so nothing fails.
    const Rect empty{2, 2, 2, 2};
    Buffer* e = ops.CreateTempBuffer(&host, device, &empty, &f, 0);
    ASSERT_NE(e, nullptr);
    ops.FreeBuffer(&host, device, e);
    Close();
    // Rate 0: none is injected.
    const size_t at = text.find("1.0\n");
    text.replace(at, 3, "0.0");
    WriteText(SettingsFile(), text);
    Open();
    EXPECT_EQ(Dev().DebugMemoryFailureRate, 0.0f);
    for (int i = 0; i < 20; ++i) {
        const Rect rr{0, 0, 10 + i, 3};
        Buffer* t = ops.CreateTempBuffer(&host, device, &rr, &f, 0);
        ASSERT_NE(t, nullptr);
        ops.FreeBuffer(&host, device, t);
    }
}

} // namespace
