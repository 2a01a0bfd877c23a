// What the OpenGL back-end tests share: a host over plain memory, a device
// made through the table on the virtual display, and host images of every
// layout. A missing display fails the test: the back end is never passed
// untested.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"

namespace VQ::Testing {

// Counts its live blocks, so a test sees what a driver leaves behind.
class GLPlainHost : public VQ::GPGPU::PlainMemoryHost {
public:
    void* AllocMemory(uint64_t bytes) override
    {
        void* p = PlainMemoryHost::AllocMemory(bytes);
        ++blocks;
        return p;
    }
    void FreeMemory(void* block) override
    {
        if (block)
            --blocks;
        PlainMemoryHost::FreeMemory(block);
    }
    int blocks = 0;
};

// A device of share type 0 without a record (a hidden window starts GLEW,
// then a context of the detected version shares with it), used between
// BeginUse and EndUse.
class GLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the OpenGL tests need an X display (xvfb-run)";
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
        ASSERT_NE(device, nullptr);
        ops.BeginUse(&host, device);
    }
    void TearDown() override
    {
        if (device) {
            ops.EndUse(&host, device);
            ops.DestroyDevice(&host, device);
        }
    }
    VQ::GPGPU::GLDevice& Device() { return *static_cast<VQ::GPGPU::GLDevice*>(device); }

    GLPlainHost host;
    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenGLDriver();
    void* device = nullptr;
};

// Host pixels of a layout, rows padded past the width, values the layout
// keeps exactly: 8-bit anything, 16-bit up to white, finite halves, floats
// in [0, 1] (textures hold normalised values; float storage keeps any).
struct Pixels {
    VQ::IP::Rect rect;
    VQ::IP::PixelFormat format;
    int64_t stride;
    std::vector<uint8_t> bytes;

    Pixels(const VQ::IP::Rect& r, const VQ::IP::PixelFormat& f, uint32_t seed, int pad = 12) : rect(r), format(f)
    {
        const int64_t bpp = VQ::GPGPU::FormatPixelBytes(f);
        stride = (r.x1 - r.x0) * bpp + pad;
        bytes.assign(static_cast<size_t>(stride * (r.y1 - r.y0)), 0);
        std::mt19937 rng(seed);
        const uint32_t white16 = f.white ? static_cast<uint32_t>(f.white) : (f.type == 3 ? 32767u : 65535u);
        for (int y = 0; y < r.y1 - r.y0; ++y) {
            uint8_t* row = bytes.data() + y * stride;
            for (uint64_t i = 0; i < uint64_t(r.x1 - r.x0) * f.channels; ++i) {
                switch (f.type) {
                case 0: row[i] = static_cast<uint8_t>(rng()); break;
                case 2:
                case 3: {
                    const uint16_t v = static_cast<uint16_t>(rng() % (white16 + 1));
                    std::memcpy(row + 2 * i, &v, 2);
                    break;
                }
                case 4: {
                    // Halves in [0, 1]: exponent below 15, or exactly one.
                    uint16_t v = static_cast<uint16_t>(rng() & 0x3FFF);
                    if (v > 0x3C00)
                        v = static_cast<uint16_t>(v - 0x3C00);
                    std::memcpy(row + 2 * i, &v, 2);
                    break;
                }
                default: {
                    const float v = static_cast<float>(rng() % 100001) / 100000.0f;
                    std::memcpy(row + 4 * i, &v, 4);
                }
                }
            }
        }
    }
    uint8_t* Data() { return bytes.data(); }
    const uint8_t* Row(int y) const { return bytes.data() + (y - rect.y0) * stride; }
    int64_t RowBytes() const { return (rect.x1 - rect.x0) * VQ::GPGPU::FormatPixelBytes(format); }
};

// The rows of two images over the same rectangle hold equal pixels.
inline ::testing::AssertionResult SamePixels(const Pixels& a, const uint8_t* b, int64_t bStride)
{
    for (int y = a.rect.y0; y < a.rect.y1; ++y) {
        const uint8_t* ra = a.Row(y);
        const uint8_t* rb = b + (y - a.rect.y0) * bStride;
        for (int64_t i = 0; i < a.RowBytes(); ++i) {
            if (ra[i] != rb[i])
                return ::testing::AssertionFailure() << "row " << y << " byte " << i << ": " << int(ra[i])
                                                     << " != " << int(rb[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

inline VQ::IP::PixelFormat Format(int32_t type, uint8_t order = 27, int32_t white = 0, uint64_t channels = 4)
{
    VQ::IP::PixelFormat f;
    f.type = type;
    f.order = order;
    f.white = white;
    f.channels = channels;
    return f;
}

} // namespace VQ::Testing
