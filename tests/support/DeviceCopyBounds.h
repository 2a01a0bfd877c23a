// What every GPU back end's copies owe a caller that names a rectangle
// outside a buffer: the copy is refused with a VQ::Exception and the
// destination keeps every pixel it had. Checked between host pixels and the
// back end's temporary and linear buffers and between the device buffers
// themselves, for a destination rectangle outside its buffer with the source
// inside, the reverse, and both, on a buffer away from the origin that is not
// square; a copy of the whole buffer shows the refusals are of the
// rectangles alone.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "host/Exception.h"

namespace VQ::Testing {

// Makes a device buffer over the rectangle in 8-bit RGBA: storage 0 the
// back end's temporary buffer, 1 its linear one.
using MakeDeviceBuffer = std::function<GPGPU::Buffer*(int storage, const IP::Rect& r, const IP::PixelFormat& f)>;

// hostLinear: whether the back end copies between host pixels and its
// linear buffers directly (OpenGL's buffer objects take pixels only from and
// to its textures, so there the linear buffers are filled and read through a
// temporary one).
inline void ExpectCopiesOutsideTheirBuffersRefused(const GPGPU::DriverOps& ops, GPGPU::Host* host, void* device,
                                                   const MakeDeviceBuffer& make, bool hostLinear = true)
{
    const IP::PixelFormat f;  // 8-bit RGBA
    const IP::Rect r{-3, 2, 9, 10};
    const int64_t w = r.x1 - r.x0, h = r.y1 - r.y0, stride = w * 4;
    // Pixels numbered from seed, each byte distinct within a buffer.
    auto pattern = [&](uint8_t seed) {
        std::vector<uint8_t> v(size_t(stride * h));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t(seed + i * 3);
        return v;
    };
    auto record = [&](std::vector<uint8_t>& bytes) {
        GPGPU::Buffer b;
        b.data = bytes.data();
        b.rect = r;
        b.format = f;
        b.rowStride = stride;
        return b;
    };
    // A buffer of one of three places: -1 host pixels, 0 temporary, 1 linear.
    struct Place {
        int storage;
        std::vector<uint8_t> host;
        GPGPU::Buffer record;
        GPGPU::Buffer* device = nullptr;
    };
    auto open = [&](int storage, uint8_t seed, Place& p) {
        p.storage = storage;
        p.host = pattern(seed);
        p.record = record(p.host);
        if (storage >= 0) {
            p.device = make(storage, r, f);
            ASSERT_NE(p.device, nullptr) << "storage " << storage;
            if (storage == 1 && !hostLinear) {
                GPGPU::Buffer* step = make(0, r, f);
                ops.CopyBuffer(host, device, &r, &r, &p.record, step);
                ops.CopyBuffer(host, device, &r, &r, step, p.device);
                ops.FreeBuffer(host, device, step);
            } else {
                ops.CopyBuffer(host, device, &r, &r, &p.record, p.device);
            }
        }
    };
    auto buffer = [](Place& p) { return p.device ? p.device : &p.record; };
    auto pixels = [&](Place& p) {
        if (!p.device)
            return p.host;
        std::vector<uint8_t> back(p.host.size(), 0xEE);
        GPGPU::Buffer b = record(back);
        if (p.storage == 1 && !hostLinear) {
            GPGPU::Buffer* step = make(0, r, f);
            ops.CopyBuffer(host, device, &r, &r, p.device, step);
            ops.CopyBuffer(host, device, &r, &r, step, &b);
            ops.FreeBuffer(host, device, step);
        } else {
            ops.CopyBuffer(host, device, &r, &r, p.device, &b);
        }
        return back;
    };
    auto close = [&](Place& p) {
        if (p.device)
            ops.FreeBuffer(host, device, p.device);
        p.device = nullptr;
    };

    // Rectangles of one size (5 x 4): inside, past the right and bottom
    // edges, past the left and top edges.
    const IP::Rect inside{-2, 3, 3, 7}, inside2{3, 5, 8, 9}, pastEnd{6, 7, 11, 11}, pastStart{-5, 1, 0, 5};
    struct Case {
        const char* what;
        IP::Rect source, destination;
    };
    const Case refused[] = {{"destination past the end", inside, pastEnd},
                            {"destination past the start", inside, pastStart},
                            {"source past the end", pastEnd, inside},
                            {"source past the start", pastStart, inside2},
                            {"both outside", pastEnd, pastStart}};
    const int pairs[][2] = {{-1, 0}, {-1, 1}, {0, -1}, {1, -1}, {0, 1}, {1, 0}, {0, 0}, {1, 1}};
    for (const auto& pair : pairs) {
        if (!hostLinear && (pair[0] + pair[1] == 0 || (pair[0] == 1 && pair[1] == 1)))
            continue;  // no direct copy between these
        for (const Case& c : refused) {
            SCOPED_TRACE(std::string(c.what) + ", from storage " + std::to_string(pair[0]) + " to " +
                         std::to_string(pair[1]));
            Place from, to;
            open(pair[0], 17, from);
            open(pair[1], 101, to);
            if (::testing::Test::HasFatalFailure())
                return;
            const std::vector<uint8_t> before = pixels(to);
            EXPECT_THROW(ops.CopyBuffer(host, device, &c.source, &c.destination, buffer(from), buffer(to)),
                         VQ::Exception);
            EXPECT_EQ(pixels(to), before);
            close(from);
            close(to);
        }
        // The whole buffer, inside both: the copy goes through, so the
        // refusals above are of the rectangles alone.
        SCOPED_TRACE("whole, from storage " + std::to_string(pair[0]) + " to " + std::to_string(pair[1]));
        Place from, to;
        open(pair[0], 17, from);
        open(pair[1], 101, to);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::vector<uint8_t> source = pixels(from);
        EXPECT_NO_THROW(ops.CopyBuffer(host, device, &r, &r, buffer(from), buffer(to)));
        EXPECT_EQ(pixels(to), source);
        close(from);
        close(to);
    }
}

} // namespace VQ::Testing
