// The host-memory driver: its table, half/float conversion checked against
// the processor's own F16C instructions, the pixel copy, and host programs.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "gpgpu/GpuHost.h"
#include "gpgpu/HalfFloat.h"
#include "gpgpu/HostDriver.h"
#include "host/Exception.h"
#include "support/TestLayers.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::HostDriver;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

struct Fixture : ::testing::Test {
    VQ::Host::App::Host app;
    VQ::GPGPU::HostWrap<VQ::Host::App::Host> host{app};
    const VQ::GPGPU::DriverOps& ops = HostDriver();
    void* device = nullptr;
    void SetUp() override
    {
        host.SetThreadCount(5);
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
    }
    void TearDown() override { ops.DestroyDevice(&host, device); }
};

PixelFormat Format(int type, uint8_t order, uint64_t channels = 4)
{
    PixelFormat f;
    f.type = type;
    f.order = order;
    f.channels = channels;
    return f;
}

// ---- the table ----------------------------------------------------------

using HostTable = Fixture;

TEST_F(HostTable, TrivialSlotsAndAnswers)
{
    EXPECT_EQ(ops.CreateMeshBuffer, nullptr);
    EXPECT_EQ(ops.RunProgramEx, nullptr);
    EXPECT_EQ(ops.SaveContext(&host), nullptr);
    EXPECT_TRUE(ops.SupportsFormat(&host, device, nullptr, 0));
    EXPECT_EQ(ops.CreateBuffer(&host, device, nullptr, nullptr, nullptr, 2, 2), nullptr);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, nullptr, 6, nullptr), -1);
    EXPECT_EQ(ops.GetProgramInfo(&host, device, nullptr, 2, nullptr), -1);
    struct Case {
        int key;
        int answer;
    } cases[] = {{1000, 1}, {1048, 1}, {1049, 1}, {1051, 1}, {1052, 1}, {1062, 1},
                 {1002, 2147483647}, {1003, 2147483647}, {1022, 5}, {1006, -1}, {999, -1}, {1073, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(ops.GetInfo(&host, nullptr, c.key, nullptr), c.answer) << c.key;
    const char* source = "program";
    EXPECT_EQ(ops.BuildProgram(&host, device, source, 7, "", nullptr), source);
    EXPECT_EQ(ops.BuildProgramText(&host, device, source, nullptr, "", nullptr), source);
    ops.FreeBuffer(&host, device, nullptr);
    ops.DestroyDevice(&host, nullptr);
}

TEST_F(HostTable, TempBufferRowsAreSixteenByteMultiples)
{
    struct Case {
        int width;
        uint64_t channels;
        int type;
        int64_t stride;
    } cases[] = {{3, 3, 0, 16}, {0, 4, 0, 0}, {5, 4, 5, 80}, {7, 1, 2, 16}, {9, 4, 4, 80}};
    for (const Case& c : cases) {
        Rect r{-2, 3, -2 + c.width, 6};
        PixelFormat f = Format(c.type, 27, c.channels);
        Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 0);
        EXPECT_EQ(b->rowStride, c.stride);
        EXPECT_EQ(b->kind, 0);
        EXPECT_EQ(b->usage, 2);
        EXPECT_NE(b->hostBlock, nullptr);
        ops.FreeBuffer(&host, device, b);
    }
}

TEST_F(HostTable, SizesThatOverflowAreRefusedBeforeAllocating)
{
    // 2^31 - 1 pixels of 2^40 channels, and a stride times a height past 2^63.
    Rect wide{0, 0, 2147483647, 1};
    PixelFormat huge = Format(5, 27, uint64_t(1) << 40);
    EXPECT_THROW(ops.CreateTempBuffer(&host, device, &wide, &huge, 0), std::bad_alloc);
    Rect tall{0, -2147483647, 2147483647, 2147483647};
    PixelFormat f = Format(5, 27, uint64_t(1) << 20);
    EXPECT_THROW(ops.CreateTempBuffer(&host, device, &tall, &f, 0), std::bad_alloc);
}

TEST_F(HostTable, WrapKeepsANegativeStride)
{
    std::vector<uint8_t> pixels(4 * 4 * 3);
    Rect r{0, 0, 4, 3};
    PixelFormat f = Format(0, 27);
    Buffer* b = ops.WrapHostMemory(&host, device, &r, &f, pixels.data() + 32, -16);
    EXPECT_EQ(b->data, pixels.data() + 32);
    EXPECT_EQ(b->rowStride, -16);
    EXPECT_EQ(b->hostBlock, nullptr);
    ops.FreeBuffer(&host, device, b);  // the caller's memory stays
    EXPECT_EQ(pixels.size(), 48u);
}

// ---- half floats ----------------------------------------------------------

TEST(HalfFloat, ValuesWorkedByHand)
{
    using VQ::GPGPU::FloatToHalf;
    using VQ::GPGPU::HalfToFloat;
    EXPECT_EQ(FloatToHalf(65504.0f), 0x7BFF);
    EXPECT_EQ(FloatToHalf(65520.0f), 0x7C00);
    EXPECT_EQ(FloatToHalf(-INFINITY), 0xFC00);
    EXPECT_EQ(FloatToHalf(std::ldexp(1.0f, -25)), 0x0000);
    EXPECT_EQ(FloatToHalf(-std::ldexp(1.0f, -24)), 0x8001);
    EXPECT_EQ(FloatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(FloatToHalf(NAN), 0xFFFF);
    EXPECT_EQ(FloatToHalf(-0.0f), 0x8000);
    EXPECT_EQ(HalfToFloat(0x0200), std::ldexp(1.0f, -15));
    EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(HalfToFloat(0x03FF), std::ldexp(1023.0f, -24));
    EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
    EXPECT_TRUE(std::signbit(HalfToFloat(0x8000)) && HalfToFloat(0x8000) == 0.0f);
    EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
}

__attribute__((target("f16c"))) uint16_t F16cFromFloat(float x)
{
    return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float F16cToFloat(uint16_t h) { return _cvtsh_ss(h); }

TEST(HalfFloat, EveryHalfAndASweepOfFloatsMatchF16C)
{
    if (!__builtin_cpu_supports("f16c"))
        GTEST_FAIL() << "this check needs a processor with F16C";
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = VQ::GPGPU::HalfToFloat(static_cast<uint16_t>(h));
        const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
        if (nan) {
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_EQ(VQ::GPGPU::FloatToHalf(f), 0xFFFF) << h;
            continue;
        }
        uint32_t a, b;
        const float g = F16cToFloat(static_cast<uint16_t>(h));
        std::memcpy(&a, &f, 4);
        std::memcpy(&b, &g, 4);
        ASSERT_EQ(a, b) << h;
        ASSERT_EQ(VQ::GPGPU::FloatToHalf(f), h) << h;
    }
    // Every 97th float bit pattern: ties, subnormals, overflow and the rest.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 97) {
        float x;
        const uint32_t b = static_cast<uint32_t>(bits);
        std::memcpy(&x, &b, 4);
        if (std::isnan(x))
            continue;
        ASSERT_EQ(VQ::GPGPU::FloatToHalf(x), F16cFromFloat(x)) << std::hex << b;
    }
}

// ---- the copy -------------------------------------------------------------

using HostCopy = Fixture;

// A kind-0 record over a vector, with rows padded past the pixels.
struct Image {
    std::vector<uint8_t> bytes;
    Buffer record;
    Image(Rect r, PixelFormat f, int64_t padding = 8)
    {
        record.rect = r;
        record.format = f;
        record.rowStride = (r.x1 - r.x0) * VQ::GPGPU::FormatPixelBytes(f) + padding;
        bytes.resize(static_cast<size_t>(record.rowStride * (r.y1 - r.y0)));
        record.data = bytes.data();
    }
    uint8_t* At(int x, int y)
    {
        return record.data + (x - record.rect.x0) * VQ::GPGPU::FormatPixelBytes(record.format) +
               (y - record.rect.y0) * record.rowStride;
    }
};

// The memory position of a channel (0 red .. 3 alpha) under an order byte.
int Position(uint8_t order, int channel) { return (order >> (6 - 2 * channel)) & 3; }

TEST_F(HostCopy, ChannelOrdersMoveEveryChannelByName)
{
    const uint8_t orders[] = {27, 108, 147, 228};
    const int types[] = {0, 2, 5};
    for (int type : types)
        for (uint8_t so : orders)
            for (uint8_t dso : orders) {
                // 5 x 3 pixels, a region of 3 x 2 away from both origins.
                Image s(Rect{10, 20, 15, 23}, Format(type, so));
                Image d(Rect{-4, 7, 1, 10}, Format(type, dso));
                const int e = static_cast<int>(VQ::GPGPU::ElementBytes(type));
                for (size_t i = 0; i < s.bytes.size(); ++i)
                    s.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
                std::memset(d.bytes.data(), 0xEE, d.bytes.size());
                Rect S{11, 21, 14, 23}, D{-3, 8, 0, 10};
                ops.CopyBuffer(&host, device, &S, &D, &s.record, &d.record);
                for (int y = 7; y < 10; ++y)
                    for (int x = -4; x < 1; ++x) {
                        const bool inside = x >= D.x0 && x < D.x1 && y >= D.y0 && y < D.y1;
                        for (int c = 0; c < 4; ++c) {
                            const uint8_t* want = inside ? s.At(x + 14, y + 13) + Position(so, c) * e : nullptr;
                            const uint8_t* got = d.At(x, y) + Position(dso, c) * e;
                            for (int k = 0; k < e; ++k)
                                ASSERT_EQ(got[k], inside ? want[k] : 0xEE)
                                    << "type " << type << " " << int(so) << "->" << int(dso) << " at " << x << "," << y;
                        }
                    }
            }
}

TEST_F(HostCopy, RgbaToBgraSwapsBytesZeroAndTwoOnEveryRow)
{
    // Tall enough to run on several bands; rows contiguous so one block copy
    // is not what happens (the orders differ).
    for (int height : {1, 2, 7, 64}) {
        Image s(Rect{0, 0, 3, height}, Format(0, 27), 0);
        Image d(Rect{0, 0, 3, height}, Format(0, 147), 0);
        for (size_t i = 0; i < s.bytes.size(); ++i)
            s.bytes[i] = static_cast<uint8_t>(i);
        ops.CopyBuffer(&host, device, &s.record.rect, &d.record.rect, &s.record, &d.record);
        for (size_t p = 0; p < s.bytes.size(); p += 4) {
            EXPECT_EQ(d.bytes[p + 0], s.bytes[p + 2]);
            EXPECT_EQ(d.bytes[p + 1], s.bytes[p + 1]);
            EXPECT_EQ(d.bytes[p + 2], s.bytes[p + 0]);
            EXPECT_EQ(d.bytes[p + 3], s.bytes[p + 3]);
        }
    }
}

TEST_F(HostCopy, FloatAndHalfConvertEveryElement)
{
    for (uint64_t channels : {1u, 3u, 4u}) {
        Image f(Rect{0, 0, 6, 5}, Format(5, 27, channels));
        Image h(Rect{0, 0, 6, 5}, Format(4, 27, channels));
        Image back(Rect{0, 0, 6, 5}, Format(5, 27, channels));
        float* fp = reinterpret_cast<float*>(f.bytes.data());
        for (size_t i = 0; i < f.bytes.size() / 4; ++i)
            fp[i] = std::ldexp(static_cast<float>(i) - 40.3f, static_cast<int>(i % 30) - 20);
        const Rect r = f.record.rect;
        ops.CopyBuffer(&host, device, &r, &r, &f.record, &h.record);
        ops.CopyBuffer(&host, device, &r, &r, &h.record, &back.record);
        for (int y = 0; y < 5; ++y)
            for (int i = 0; i < 6 * static_cast<int>(channels); ++i) {
                const float x = reinterpret_cast<const float*>(f.At(0, y))[i];
                const uint16_t hv = reinterpret_cast<const uint16_t*>(h.At(0, y))[i];
                ASSERT_EQ(hv, VQ::GPGPU::FloatToHalf(x));
                ASSERT_EQ(reinterpret_cast<const float*>(back.At(0, y))[i], VQ::GPGPU::HalfToFloat(hv));
            }
    }
}

TEST_F(HostCopy, RefusalsComeBeforeAnyPixelIsWritten)
{
    struct Case {
        PixelFormat source, destination;
        Rect S, D;
        const char* message;
    } cases[] = {
        {Format(0, 27, 4), Format(0, 27, 3), {0, 0, 4, 4}, {0, 0, 4, 4}, "Channel mismatch"},
        {Format(0, 27), Format(2, 27), {0, 0, 4, 4}, {0, 0, 4, 4}, "Data type mismatch"},
        {Format(4, 27), Format(0, 27), {0, 0, 4, 4}, {0, 0, 4, 4}, "Data type mismatch"},
        // Different sizes: the copy would read past the source.
        {Format(0, 27), Format(0, 27), {0, 0, 2, 2}, {0, 0, 4, 4}, "Driver_CPU_CopyBuffer: source and destination differ in size"},
        {Format(0, 27), Format(0, 27), {0, 0, 4, 3}, {0, 0, 4, 4}, "Driver_CPU_CopyBuffer: source and destination differ in size"},
        // A rectangle reaching past its record.
        {Format(0, 27), Format(0, 27), {1, 1, 5, 5}, {0, 0, 4, 4}, "Driver_CPU_CopyBuffer: rectangle outside the buffer"},
        {Format(0, 27), Format(0, 27), {0, 0, 4, 4}, {-1, 0, 3, 4}, "Driver_CPU_CopyBuffer: rectangle outside the buffer"},
        // Three channels cannot be rewritten as four elements.
        {Format(0, 27, 3), Format(0, 147, 3), {0, 0, 4, 4}, {0, 0, 4, 4},
         "Driver_CPU_CopyBuffer: channel order differs on pixels without four channels"},
    };
    for (const Case& c : cases) {
        Image s(Rect{0, 0, 4, 4}, c.source);
        Image d(Rect{0, 0, 4, 4}, c.destination);
        std::memset(d.bytes.data(), 0x5A, d.bytes.size());
        try {
            ops.CopyBuffer(&host, device, &c.S, &c.D, &s.record, &d.record);
            ADD_FAILURE() << "no refusal: " << c.message;
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        for (uint8_t b : d.bytes)
            ASSERT_EQ(b, 0x5A) << c.message;
    }
}

TEST_F(HostCopy, EmptyRegionsAndDeviceBuffersDoNothing)
{
    Image s(Rect{0, 0, 4, 4}, Format(0, 27));
    Image d(Rect{0, 0, 4, 4}, Format(0, 27));
    std::memset(d.bytes.data(), 0x5A, d.bytes.size());
    const Rect empties[] = {{2, 2, 2, 4}, {0, 3, 4, 1}, {3, 0, 1, 4}};
    for (const Rect& e : empties)
        ops.CopyBuffer(&host, device, &e, &e, &s.record, &d.record);
    Buffer device2 = d.record;
    device2.kind = 2;
    const Rect all{0, 0, 4, 4};
    ops.CopyBuffer(&host, device, &all, &all, &s.record, &device2);
    for (uint8_t b : d.bytes)
        ASSERT_EQ(b, 0x5A);
}

TEST_F(HostCopy, BottomUpRecordsAreReadRowByRow)
{
    // Three rows stored bottom-up: the record starts at the last row in
    // memory and steps back.
    std::vector<uint8_t> memory(3 * 8);
    for (int row = 0; row < 3; ++row)
        std::memset(memory.data() + (2 - row) * 8, 10 + row, 8);
    Rect r{0, 0, 2, 3};
    PixelFormat f = Format(0, 27);
    Buffer* s = ops.WrapHostMemory(&host, device, &r, &f, memory.data() + 16, -8);
    Image d(r, f, 0);
    ops.CopyBuffer(&host, device, &r, &r, s, &d.record);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(*d.At(1, y), 10 + y);
    ops.FreeBuffer(&host, device, s);
}

// ---- host programs --------------------------------------------------------

struct Record {
    std::atomic<int> rows[40] = {};
    std::atomic<int> calls{0};
};
Record* gRecord = nullptr;

int64_t MarkRows(VQ::GPGPU::Host*, void*, Buffer*, Buffer* const*, uint64_t, const VQ::IP::KernelParam*,
                 const Rect* band, uint64_t)
{
    gRecord->calls++;
    for (int y = band->y0; y < band->y1; ++y)
        gRecord->rows[y]++;
    return 0;
}
int64_t Cancelled(VQ::GPGPU::Host*, void*, Buffer*, Buffer* const*, uint64_t, const VQ::IP::KernelParam*, const Rect*,
                  uint64_t)
{
    throw VQ::Interrupted();
}
int64_t NoMemory(VQ::GPGPU::Host*, void*, Buffer*, Buffer* const*, uint64_t, const VQ::IP::KernelParam*, const Rect*,
                 uint64_t)
{
    throw std::bad_alloc();
}
int64_t Fails(VQ::GPGPU::Host*, void*, Buffer*, Buffer* const*, uint64_t, const VQ::IP::KernelParam*, const Rect*,
              uint64_t)
{
    throw VQ::Exception("broken");
}

using HostPrograms = Fixture;

TEST_F(HostPrograms, TheFirstFittingVariantCoversEveryRowOnce)
{
    Record record;
    gRecord = &record;
    uint32_t word = VQ::kCpuSSE2 | VQ::kCpuSSE41;
    // AVX is missing: the first entry is skipped.
    const VQ::GPGPU::ProgramVariant table[] = {
        {&Fails, VQ::kCpuAVX}, {&MarkRows, VQ::kCpuSSE41}, {&Fails, 0}, {nullptr, VQ::GPGPU::kVariantEnd}};
    const Rect region{3, 5, 9, 37};
    EXPECT_EQ(ops.RunProgram(&host, &word, const_cast<VQ::GPGPU::ProgramVariant*>(table), &region, nullptr, nullptr, 0,
                             nullptr),
              0);
    EXPECT_EQ(record.calls.load(), 5);
    for (int y = 0; y < 40; ++y)
        EXPECT_EQ(record.rows[y].load(), (y >= 5 && y < 37) ? 1 : 0) << y;
}

TEST_F(HostPrograms, ResultsReportEveryFailure)
{
    uint32_t word = VQ::kCpuSSE2;
    const Rect region{0, 0, 4, 4};
    struct Case {
        VQ::GPGPU::VariantFunction f;
        uint32_t mask;
        int result;
    } cases[] = {{nullptr, VQ::GPGPU::kVariantEnd, 2}, {&Cancelled, 0, 1}, {&NoMemory, 0, 3}, {&Fails, 0, 2},
                 {&Fails, VQ::kCpuAVX, 2}};
    for (const Case& c : cases) {
        const VQ::GPGPU::ProgramVariant table[] = {{c.f, c.mask}, {nullptr, VQ::GPGPU::kVariantEnd}};
        EXPECT_EQ(ops.RunProgram(&host, &word, const_cast<VQ::GPGPU::ProgramVariant*>(table), &region, nullptr,
                                 nullptr, 0, nullptr),
                  c.result);
    }
}

TEST_F(HostPrograms, EmptyAndInvertedRegionsRunNothing)
{
    Record record;
    gRecord = &record;
    uint32_t word = 0;
    const VQ::GPGPU::ProgramVariant table[] = {{&MarkRows, 0}, {nullptr, VQ::GPGPU::kVariantEnd}};
    for (const Rect& r : {Rect{0, 10, 4, 10}, Rect{0, 10, 4, 2}, Rect{4, 0, 0, 4}})
        EXPECT_EQ(ops.RunProgram(&host, &word, const_cast<VQ::GPGPU::ProgramVariant*>(table), &r, nullptr, nullptr,
                                 0, nullptr),
                  0);
    EXPECT_EQ(record.calls.load(), 0);
}

} // namespace
