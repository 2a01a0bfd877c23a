// The exported C table: exceptions become the caller's error codes, the
// caller's recorded errors travel through a driver and back, and the symbol
// is visible to dlsym in this program and in the application.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpgpu/DriverExport.h"
#include "gpgpu/HostDriver.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::DriverOps;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// An outside caller's host: plain memory, several bands, and an error it can
// be told to record in one of its operations.
class OuterHost : public VQ::GPGPU::Host {
public:
    int failAlloc = 0;
    int failLoop = 0;
    const char* text = nullptr;
    void* AllocMemory(uint64_t n) override
    {
        if (failAlloc) {
            SetError(text, failAlloc);
            return nullptr;
        }
        return std::malloc(n ? n : 1);
    }
    void FreeMemory(void* block) override { std::free(block); }
    void ParallelFor(LoopFunction f, void* user, uint64_t) override
    {
        if (failLoop) {
            SetError(text, failLoop);
            return;
        }
        for (uint64_t i = 0; i < 3; ++i)
            f(this, i, 3, 0, user);
    }
};

// The trampolines over the host-memory driver: a real driver whose errors
// are the ones the boundary must carry.
const DriverOps& HostTarget() { return VQ::GPGPU::HostDriver(); }
const DriverOps kTable = VQ::GPGPU::Export::Trampolines<&HostTarget>::Table();

// A driver that throws what it is told to.
int gThrow = 0;
int32_t Throwing(VQ::GPGPU::Host*, void*, int32_t, void*)
{
    switch (gThrow) {
    case 1:
        throw std::bad_alloc();
    case 2:
        throw VQ::Interrupted();
    case 3:
        throw std::string("a string");
    case 4:
        throw VQ::Exception("Channel mismatch");
    case 5:
        throw std::runtime_error("runtime");
    case 6:
        throw 42;
    default:
        return 7;
    }
}
const DriverOps& ThrowingTarget()
{
    static DriverOps ops = [] {
        DriverOps o{};
        o.GetInfo = &Throwing;
        return o;
    }();
    return ops;
}
const DriverOps kThrowing = VQ::GPGPU::Export::Trampolines<&ThrowingTarget>::Table();

TEST(DriverExport, EveryKindOfFailureBecomesItsCode)
{
    struct Case {
        int thrown;
        int code;
        const char* text;
    } cases[] = {{1, 1, nullptr}, {2, 2, nullptr}, {3, 3, "a string"}, {4, 4, "Channel mismatch"},
                 {5, 5, "runtime"}, {6, 6, nullptr}};
    OuterHost host;
    for (const Case& c : cases) {
        gThrow = c.thrown;
        EXPECT_EQ(kThrowing.GetInfo(&host, nullptr, 1000, nullptr), 0);
        EXPECT_EQ(host.errorCode, c.code);
        if (c.text)
            EXPECT_STREQ(host.errorText, c.text);
        else
            EXPECT_EQ(host.errorText, nullptr);
        // The next call that works clears the slot.
        gThrow = 0;
        EXPECT_EQ(kThrowing.GetInfo(&host, nullptr, 1000, nullptr), 7);
        EXPECT_EQ(host.errorCode, 0);
        EXPECT_EQ(host.errorText, nullptr);
    }
    // A slot the target does not offer is refused, not called.
    EXPECT_EQ(kThrowing.CreateDevice(&host, nullptr, nullptr, nullptr, 0, ""), nullptr);
    EXPECT_EQ(host.errorCode, 4);
    EXPECT_STREQ(host.errorText, "CreateDevice: operation not offered");
}

TEST(DriverExport, TheCallersOwnErrorsTravelThroughTheDriverAndBack)
{
    OuterHost host;
    void* device = kTable.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
    ASSERT_NE(device, nullptr);
    Rect r{0, 0, 8, 8};
    PixelFormat f;
    // Out of memory in the caller's allocation: no buffer, code 1.
    host.failAlloc = 1;
    EXPECT_EQ(kTable.CreateTempBuffer(&host, device, &r, &f, 2), nullptr);
    EXPECT_EQ(host.errorCode, 1);
    host.failAlloc = 0;
    Buffer* a = kTable.CreateTempBuffer(&host, device, &r, &f, 2);
    Buffer* b = kTable.CreateTempBuffer(&host, device, &r, &f, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(host.errorCode, 0);
    // Codes 1 to 4 come back as they were, 5 and 6 as 5.
    struct Case {
        int recorded;
        const char* text;
        int code;
    } cases[] = {{1, nullptr, 1}, {2, nullptr, 2}, {3, "three", 3}, {4, "four", 4}, {5, "five", 5}, {6, "six", 5}};
    for (const Case& c : cases) {
        host.failLoop = c.recorded;
        host.text = c.text;
        kTable.CopyBuffer(&host, device, &r, &r, a, b);
        EXPECT_EQ(host.errorCode, c.code) << c.recorded;
        EXPECT_STREQ(host.errorText ? host.errorText : "", c.text ? c.text : "") << c.recorded;
    }
    host.failLoop = 0;
    // A driver's own message.
    PixelFormat three;
    three.channels = 3;
    Buffer* c3 = kTable.CreateTempBuffer(&host, device, &r, &three, 2);
    kTable.CopyBuffer(&host, device, &r, &r, a, c3);
    EXPECT_EQ(host.errorCode, 4);
    EXPECT_STREQ(host.errorText, "Channel mismatch");
    for (Buffer* x : {a, b, c3})
        kTable.FreeBuffer(&host, device, x);
    EXPECT_EQ(host.errorCode, 0);
    kTable.DestroyDevice(&host, device);
}

TEST(DriverExport, TheSymbolIsAPointerToTheTableThatFollowsIt)
{
    void* symbol = dlsym(RTLD_DEFAULT, "VQGPGPU_Driver_OpenCL");
    ASSERT_NE(symbol, nullptr) << dlerror();
    auto* words = static_cast<void**>(symbol);
    EXPECT_EQ(words[0], &words[1]);
    for (int slot = 1; slot <= 31; ++slot)
        EXPECT_NE(words[slot], nullptr) << slot;
    // Called through the export, a failure never escapes: the answer is the
    // back end's, or the slot tells why there is none.
    const auto* ops = *static_cast<const DriverOps* const*>(symbol);
    OuterHost host;
    const int32_t answer = ops->GetInfo(&host, nullptr, 1062, nullptr);
    if (host.errorCode == 0)
        EXPECT_EQ(answer, 1);
    else
        EXPECT_STREQ(host.errorText, "OpenCL: this build has no OpenCL driver");
}

TEST(DriverExport, TheApplicationExportsTheSymbol)
{
    std::string command = std::string("nm -D --defined-only ") + VELURA_PROGRAM_PATH;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    ASSERT_EQ(pclose(p), 0) << command;
    EXPECT_NE(out.find(" D VQGPGPU_Driver_OpenCL\n"), std::string::npos) << out;
}

} // namespace
