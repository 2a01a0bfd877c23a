// Pixels through the OpenCL back end on PoCL: every layout the drivers keep
// comes back bit for bit through images, buffer objects and uploaded host
// memory, conversions are built once per device, and clears stay inside
// their rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gpgpu/OpenCLDevice.h"
#include "host/Exception.h"
#include "support/DeviceCopyBounds.h"
#include "support/OpenCLTestSupport.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// One row of the layout table. FormatOf copies type, order and white into a PixelFormat; name is
// used in failure messages.
struct Layout {
    const char* name;
    int32_t type;
    uint8_t order;
    // Sample value that stands for 1.0 in 16-bit data. Zero leaves the samples unscaled:
    // SixteenBitWhiteIsScaledToFullRangeOnTheDevice reads with white 0 to see the values as the
    // device stores them.
    int32_t white;
};

// ABufferObjectTurnedIntoAnImageKeepsItsPixels picks entries 0, 1 and 2 by index, so new layouts
// belong at the end. Signed 16-bit samples are not listed because HostImage has no case for them;
// SignedLayer covers that type.
const Layout kLayouts[] = {
    {"RGBA8", PixelFormat::kU8, 27, 0},        {"BGRA8", PixelFormat::kU8, 147, 0},
    {"ARGB8", PixelFormat::kU8, 108, 0},       {"U16 white 0x8000", PixelFormat::kU16, 27, 0x8000},
    {"half", PixelFormat::kHalf, 27, 0},       {"float", PixelFormat::kFloat, 27, 0},
};

PixelFormat FormatOf(const Layout& l)
{
    // Fields not set here keep the defaults of PixelFormat.
    PixelFormat f;
    f.type = l.type;
    f.order = l.order;
    f.white = l.white;
    return f;
}

// Host pixels of a layout, rows padded past the width; values the layout
// keeps exactly (16-bit values up to white, finite halves and floats).
struct HostImage {
    Rect rect;
    PixelFormat format;
    // Bytes from one row to the next. It is 24 more than the pixels need, 37 * 4 + 24 = 172 for 37
    // RGBA8 pixels, so a copy that took rows as tightly packed would shift each row after the
    // first and fail the comparison.
    int64_t stride;
    std::vector<uint8_t> bytes;
    // The seed fixes the contents, since mt19937 gives the same sequence everywhere. Tests give
    // source and destination different seeds, so a copy that did nothing would not pass as a good
    // one.
    HostImage(const Rect& r, const PixelFormat& f, uint32_t seed) : rect(r), format(f)
    {
        const int64_t bpp = VQ::GPGPU::FormatPixelBytes(f);
        stride = (r.x1 - r.x0) * bpp + 24;
        bytes.assign(static_cast<size_t>(stride * (r.y1 - r.y0)), 0);
        std::mt19937 rng(seed);
        for (int y = 0; y < r.y1 - r.y0; ++y) {
            uint8_t* row = bytes.data() + y * stride;
            // Counts samples, four to a pixel, not bytes; each case multiplies by its own sample
            // size to find the address.
            for (int64_t i = 0; i < (r.x1 - r.x0) * 4; ++i) {
                switch (f.type) {
                case PixelFormat::kU8: row[i] = static_cast<uint8_t>(rng()); break;
                case PixelFormat::kU16: {
                    // The modulus is white + 1, so white itself can occur. Larger values would
                    // saturate on the device and come back as 0x8000, which would break the bit
                    // for bit comparison.
                    const uint16_t v = static_cast<uint16_t>(rng() % (0x8000 + 1));
                    std::memcpy(row + 2 * i, &v, 2);
                    break;
                }
                case PixelFormat::kHalf: {
                    // Finite halves: exponent below 31.
                    uint16_t v = static_cast<uint16_t>(rng());
                    // Exponent 31 marks infinities and NaNs. Clearing bit 14 turns it into 15 and
                    // keeps sign and mantissa: 0x7C01 becomes 0x3C01.
                    if (((v >> 10) & 31) == 31)
                        v &= 0xBFFF;
                    std::memcpy(row + 2 * i, &v, 2);
                    break;
                }
                // Whatever has no case above is written as 4-byte floats, so a type with another
                // sample size needs its own case before it can be used here.
                default: {
                    // The cast to int comes before the subtraction because rng() is unsigned and
                    // would wrap below zero. The result runs from about -27 to 27, so a path that
                    // clamped to 0..1 would be noticed, and dividing by 37 gives fractions that
                    // fill the mantissa.
                    const float v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 37.0f;
                    std::memcpy(row + 4 * i, &v, 4);
                }
                }
            }
        }
    }
    // The record borrows the pixels: it points into bytes, so the HostImage must outlive it and
    // bytes must not be resized meanwhile. The first byte belongs to the pixel at (rect.x0,
    // rect.y0), whatever the origin is.
    Buffer Record()
    {
        Buffer b;
        b.data = bytes.data();
        b.rect = rect;
        b.format = format;
        b.rowStride = stride;
        // Kind 0 is plain host memory; buffers that live on the device have another kind.
        b.kind = 0;
        return b;
    }
    // The pixels only, without the padding.
    std::vector<uint8_t> Pixels() const
    {
        std::vector<uint8_t> out;
        // Row length without the 24 bytes of padding, which a copy has no duty to carry over.
        const int64_t row = (rect.x1 - rect.x0) * VQ::GPGPU::FormatPixelBytes(format);
        for (int y = 0; y < rect.y1 - rect.y0; ++y)
            out.insert(out.end(), bytes.begin() + y * stride, bytes.begin() + y * stride + row);
        return out;
    }
};

class OpenCLPixels : public VQ::Testing::OpenCLTest {
protected:
    void SetUp() override
    {
        OpenCLTest::SetUp();
        // Opened without async=1, so the tests can compare host pixels as soon as CopyBuffer
        // returns. On an asynchronous device they would have to wait for the queue first.
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu");
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override { ops.DestroyDevice(&host, device); }
    // The driver table hands devices out as void*, so this cast is unchecked. Tests use it to look
    // at the program table and the compile counter.
    VQ::GPGPU::OpenCLDevice& Dev() { return *static_cast<VQ::GPGPU::OpenCLDevice*>(device); }

    // Host -> device buffer (made by make) -> host.
    template <class Make>
    void RoundTrip(const Layout& l, const Rect& r, Make make)
    {
        const PixelFormat f = FormatOf(l);
        // Same rectangle and format but different seeds, so out matches in only if the pixels
        // really made the trip.
        HostImage in(r, f, 7), out(r, f, 99);
        Buffer src = in.Record(), dst = out.Record();
        // RoundTrip takes over the buffer that make returns and frees it below; make must return a
        // new one at each call.
        Buffer* dev = make(f, r);
        // A fatal assertion in a helper leaves the helper, not the test, so the caller's loop goes
        // on with the next layout.
        ASSERT_NE(dev, nullptr) << l.name;
        ops.CopyBuffer(&host, device, &r, &r, &src, dev);
        ops.CopyBuffer(&host, device, &r, &r, dev, &dst);
        ops.FreeBuffer(&host, device, dev);
        EXPECT_EQ(out.Pixels(), in.Pixels()) << l.name;
    }

    void* device = nullptr;
};

TEST_F(OpenCLPixels, EveryLayoutRoundTripsThroughImagesAndBufferObjects)
{
    // The second rectangle is 65 x 2 with its origin at (-5, 11): it shows whether coordinates are
    // taken relative to the buffer's own corner and not as absolute positions.
    for (const Rect& r : {Rect{0, 0, 37, 23}, Rect{-5, 11, 60, 13}}) {
        for (const Layout& l : kLayouts) {
            // CreateTempBuffer gives the image case, CreateBuffer below the buffer object case.
            RoundTrip(l, r, [&](const PixelFormat& f, const Rect& rr) {
                return ops.CreateTempBuffer(&host, device, &rr, &f, 2);
            });
            RoundTrip(l, r, [&](const PixelFormat& f, const Rect& rr) {
                return ops.CreateBuffer(&host, device, &rr, &f, nullptr, 2, 2);
            });
        }
    }
}

TEST_F(OpenCLPixels, UploadedHostMemoryReadsBackUnchanged)
{
    const Rect r{3, 4, 44, 31};
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        const PixelFormat f = FormatOf(l);
        HostImage in(r, f, 3), out(r, f, 5);
        // Taken before wrapping because the device may work on the caller's memory in place.
        // Comparing with this snapshot also catches a source that was altered on the way.
        const std::vector<uint8_t> before = in.Pixels();
        // The wrapped buffer refers to in.bytes, so in has to live until up is freed.
        Buffer* up = ops.WrapHostMemory(&host, device, &r, &f, in.bytes.data(), static_cast<int32_t>(in.stride));
        ops.SetStorage(&host, device, up, 4);
        // Proves that the storage changed: a buffer still of kind 0 would pass the comparison as a
        // mere host to host copy.
        EXPECT_NE(up->kind, 0) << l.name;
        Buffer dst = out.Record();
        ops.CopyBuffer(&host, device, &r, &r, up, &dst);
        ops.FreeBuffer(&host, device, up);
        EXPECT_EQ(out.Pixels(), before) << l.name;
    }
}

TEST_F(OpenCLPixels, DeviceToDeviceCopiesKeepEveryPixel)
{
    const Rect r{0, 0, 29, 17};
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        const PixelFormat f = FormatOf(l);
        HostImage in(r, f, 11), out(r, f, 12);
        Buffer src = in.Record(), dst = out.Record();
        Buffer* image = ops.CreateTempBuffer(&host, device, &r, &f, 2);
        Buffer* linear = ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2);
        // The second image makes the chain cross both ways between storages: image to buffer
        // object, then buffer object to image.
        Buffer* image2 = ops.CreateTempBuffer(&host, device, &r, &f, 2);
        ops.CopyBuffer(&host, device, &r, &r, &src, image);
        ops.CopyBuffer(&host, device, &r, &r, image, linear);
        ops.CopyBuffer(&host, device, &r, &r, linear, image2);
        ops.CopyBuffer(&host, device, &r, &r, image2, &dst);
        for (Buffer* b : {image, linear, image2})
            ops.FreeBuffer(&host, device, b);
        EXPECT_EQ(out.Pixels(), in.Pixels()) << l.name;
    }
}

TEST_F(OpenCLPixels, ConversionProgramsAreBuiltOncePerDevice)
{
    const Rect r{0, 0, 16, 8};
    // Runs each layout once through an image. The first call fills the program table and the
    // second must find everything there.
    const auto roundTrips = [&] {
        for (const Layout& l : kLayouts)
            RoundTrip(l, r, [&](const PixelFormat& f, const Rect& rr) {
                return ops.CreateTempBuffer(&host, device, &rr, &f, 2);
            });
    };
    roundTrips();
    const size_t programs = Dev().programs.size();
    // Compared with its later value and not with a fixed number, because programs may come from
    // the disk cache, which does not count as a source compile.
    const int compiles = Dev().sourceCompiles;
    EXPECT_GT(programs, 0u);  // ARGB and the white value need conversions
    for (const auto& [name, slot] : Dev().programs)
        EXPECT_NE(slot.program, nullptr) << name;
    roundTrips();
    // The size would grow if a conversion were stored again under another name; the compile
    // counter catches one rebuilt under the same name.
    EXPECT_EQ(Dev().programs.size(), programs);
    EXPECT_EQ(Dev().sourceCompiles, compiles);
}

TEST_F(OpenCLPixels, SixteenBitWhiteIsScaledToFullRangeOnTheDevice)
{
    const Rect r{0, 0, 2, 1};
    PixelFormat f;
    f.type = PixelFormat::kU16;
    f.white = 0x8000;
    // Two RGBA pixels, hence the row stride of 16 bytes. They hold white, values just around it,
    // small values that show the rounding, and the largest 16-bit value.
    uint16_t in[8] = {0x8000, 1, 0, 3, 0xFFFF, 0x8001, 100, 0x7FFF};
    uint16_t out[8] = {};
    Buffer src, dst;
    src.data = reinterpret_cast<uint8_t*>(in);
    src.rect = r;
    src.format = f;
    src.rowStride = 16;
    dst = src;
    dst.data = reinterpret_cast<uint8_t*>(out);
    PixelFormat full = f;
    // With white 0 the read back is not scaled, so out receives what the device holds.
    full.white = 0;
    Buffer* dev = ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2);
    ops.CopyBuffer(&host, device, &r, &r, &src, dev);
    Buffer raw = dst;
    raw.format = full;
    ops.CopyBuffer(&host, device, &r, &r, dev, &raw);
    // 0x8000 becomes 65535; values above white saturate.
    EXPECT_EQ(out[0], 65535);
    EXPECT_EQ(out[1], 2);  // 1 x 65535 / 32768, rounded
    // 3 x 65535 / 32768 = 5.9998, rounded to 6.
    EXPECT_EQ(out[3], 6);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[4], 65535);
    EXPECT_EQ(out[5], 65535);
    // Now the read uses the format with white 0x8000 and scales back down: 65535 becomes 0x8000.
    ops.CopyBuffer(&host, device, &r, &r, dev, &dst);
    EXPECT_EQ(out[0], 0x8000);
    // The input was 0xFFFF. It saturated on upload, so it returns as white: values above white do
    // not survive the trip.
    EXPECT_EQ(out[4], 0x8000);
    ops.FreeBuffer(&host, device, dev);
}

// Signed 16-bit layers (white 0x4000) carry values from -2 to almost +2 x
// white (a sharpened image, a difference, a signed balance map): the device
// keeps every one of them, the ends of the type included, through an image,
// an uploaded layer and a copy between images.
struct SignedLayer {
    Rect rect;
    PixelFormat format;
    std::vector<int16_t> samples;
    SignedLayer(const Rect& r, uint32_t seed) : rect(r)
    {
        format.type = PixelFormat::kS16;
        format.white = 0x4000;
        // Four samples per pixel; the sides are widened to size_t before they are multiplied.
        const size_t n = static_cast<size_t>(r.x1 - r.x0) * static_cast<size_t>(r.y1 - r.y0) * 4;
        samples.resize(n);
        // The ends of the type and white first, then values over the whole
        // range.
        const int16_t ends[] = {-32768, 32767, 0x4000, -0x4000, -1, 1, 0, 16385};
        std::mt19937 rng(seed);
        // A layer of one pixel has four samples and so holds just the first four ends: -32768,
        // 32767, 0x4000 and -0x4000. From the ninth sample on the values are random.
        for (size_t i = 0; i < n; ++i)
            samples[i] = i < std::size(ends) ? ends[i] : static_cast<int16_t>(static_cast<uint16_t>(rng()));
    }
    Buffer Record()
    {
        Buffer b;
        b.data = reinterpret_cast<uint8_t*>(samples.data());
        b.rect = rect;
        b.format = format;
        // Eight bytes per pixel and no padding, so whole sample vectors can be compared directly.
        b.rowStride = (rect.x1 - rect.x0) * 8;
        b.kind = 0;
        return b;
    }
};

TEST_F(OpenCLPixels, SignedSixteenBitLayersKeepTheirWholeRangeOnTheDevice)
{
    // Besides the usual shapes, a single pixel and a single row of 1000 pixels test the extremes
    // of size.
    for (const Rect& r : {Rect{0, 0, 37, 23}, Rect{-5, 11, 60, 13}, Rect{2, 2, 3, 3}, Rect{0, 0, 1000, 1}}) {
        SCOPED_TRACE(std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0));
        const SignedLayer in(r, 17);
        {
            SignedLayer out(r, 18);
            // Record needs a layer it may write to, and in is const, so each block works on a
            // copy.
            SignedLayer src = in;
            Buffer s = src.Record(), d = out.Record();
            Buffer* image = ops.CreateTempBuffer(&host, device, &r, &in.format, 2);
            ops.CopyBuffer(&host, device, &r, &r, &s, image);
            ops.CopyBuffer(&host, device, &r, &r, image, &d);
            ops.FreeBuffer(&host, device, image);
            EXPECT_EQ(out.samples, in.samples) << "through an image";
        }
        {
            SignedLayer out(r, 19);
            SignedLayer src = in;
            Buffer d = out.Record();
            // Wraps src.samples without padding; src must stay alive until up is freed at the end
            // of this block.
            Buffer* up = ops.WrapHostMemory(&host, device, &r, &src.format, src.samples.data(), (r.x1 - r.x0) * 8);
            ops.SetStorage(&host, device, up, 4);
            EXPECT_NE(up->kind, 0);
            Buffer* image = ops.CreateTempBuffer(&host, device, &r, &in.format, 2);
            // Both sides are on the device here, so this is the copy from an uploaded layer to an
            // image.
            ops.CopyBuffer(&host, device, &r, &r, up, image);
            ops.CopyBuffer(&host, device, &r, &r, image, &d);
            ops.FreeBuffer(&host, device, up);
            ops.FreeBuffer(&host, device, image);
            EXPECT_EQ(out.samples, in.samples) << "uploaded, copied to an image";
        }
    }
}

// A device image of a signed 16-bit layer reads as the processor's kernels
// read it, sample x 2^-14 exactly: white is 1.0, and the values beyond it
// stay (a conversion into a float layer on the device shows what the
// filters' programs see).
TEST_F(OpenCLPixels, SignedSixteenBitImagesReadWithWhiteAsOne)
{
    const Rect r{0, 0, 2, 1};
    PixelFormat s16;
    s16.type = PixelFormat::kS16;
    s16.white = 0x4000;
    // White, minus white, both ends of the type, a half, zero, the smallest negative step and one
    // and a half times white.
    int16_t in[8] = {0x4000, -0x4000, 32767, -32768, 0x2000, 0, -1, 24576};
    Buffer src;
    src.data = reinterpret_cast<uint8_t*>(in);
    src.rect = r;
    src.format = s16;
    src.rowStride = 16;
    PixelFormat f;
    f.type = PixelFormat::kFloat;
    float out[8] = {};
    Buffer dst = src;
    dst.data = reinterpret_cast<uint8_t*>(out);
    dst.format = f;
    // A float pixel takes 16 bytes where a signed 16-bit one takes 8, so the stride taken over
    // from src has to double.
    dst.rowStride = 32;
    Buffer* image = ops.CreateTempBuffer(&host, device, &r, &s16, 2);
    Buffer* floats = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    ops.CopyBuffer(&host, device, &r, &r, &src, image);
    // The conversion under test: the source image is read as a filter would read it and the result
    // stored as floats. A plain normalized read divides by 32767 and would give about 0.50002 for
    // 0x4000 instead of 1.
    ops.CopyBuffer(&host, device, &r, &r, image, floats);
    ops.CopyBuffer(&host, device, &r, &r, floats, &dst);
    ops.FreeBuffer(&host, device, image);
    ops.FreeBuffer(&host, device, floats);
    // Exact comparison is right here: a 16-bit integer fits in a float's mantissa and dividing by
    // 16384 changes only the exponent.
    const float want[8] = {1.0f, -1.0f, 32767.0f / 16384.0f, -2.0f, 0.5f, 0.0f, -1.0f / 16384.0f, 1.5f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
}

// Buffer objects (the domain-transform blur's plain buffers, which the shine
// filter's blurs run through on a device without its own signed format) hold
// signed 16-bit layers in the type's whole range, -32768..32767 with white
// 0x4000: every sample comes back unchanged, from the host and between a
// buffer object and the images.
TEST_F(OpenCLPixels, SignedSixteenBitBufferObjectsKeepTheirWholeRange)
{
    // Starts with a 24 x 5 layer whose origin is left of zero, then the same extremes of size as
    // in the image test.
    for (const Rect& r : {Rect{-3, 0, 21, 5}, Rect{0, 0, 37, 23}, Rect{2, 2, 3, 3}, Rect{0, 0, 1000, 1}}) {
        SCOPED_TRACE(std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0));
        const SignedLayer in(r, 23);
        {
            SignedLayer out(r, 24), src = in;
            Buffer s = src.Record(), d = out.Record();
            Buffer* linear = ops.CreateBuffer(&host, device, &r, &in.format, nullptr, 2, 2);
            ops.CopyBuffer(&host, device, &r, &r, &s, linear);
            ops.CopyBuffer(&host, device, &r, &r, linear, &d);
            ops.FreeBuffer(&host, device, linear);
            EXPECT_EQ(out.samples, in.samples) << "host, buffer object, host";
        }
        {
            SignedLayer out(r, 25), src = in;
            Buffer s = src.Record(), d = out.Record();
            Buffer* image = ops.CreateTempBuffer(&host, device, &r, &in.format, 2);
            Buffer* linear = ops.CreateBuffer(&host, device, &r, &in.format, nullptr, 2, 2);
            Buffer* image2 = ops.CreateTempBuffer(&host, device, &r, &in.format, 2);
            ops.CopyBuffer(&host, device, &r, &r, &s, image);
            // The samples enter the buffer object from an image and leave it into another one, so
            // neither step touches host memory.
            ops.CopyBuffer(&host, device, &r, &r, image, linear);
            ops.CopyBuffer(&host, device, &r, &r, linear, image2);
            ops.CopyBuffer(&host, device, &r, &r, image2, &d);
            for (Buffer* b : {image, linear, image2})
                ops.FreeBuffer(&host, device, b);
            EXPECT_EQ(out.samples, in.samples) << "host, image, buffer object, image, host";
        }
    }
}

// A buffer object that becomes an image in place (a node's plain result that
// its consumer reads as an image) keeps every pixel: the channels of a
// blue-first layout stay where they are, and signed samples keep their
// whole range.
TEST_F(OpenCLPixels, ABufferObjectTurnedIntoAnImageKeepsItsPixels)
{
    for (const Rect& r : {Rect{-3, 2, 18, 7}, Rect{0, 0, 1, 1}}) {
        SCOPED_TRACE(std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0));
        // Blue-first and alpha-first come before plain RGBA: in these two a channel order lost in
        // the change of storage would swap colours.
        for (const Layout& l : {kLayouts[1], kLayouts[2], kLayouts[0]}) {
            const PixelFormat f = FormatOf(l);
            HostImage in(r, f, 5), out(r, f, 6);
            Buffer s = in.Record(), d = out.Record();
            Buffer* linear = ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2);
            // Kind 4 is a buffer object. If the buffer were an image already, the change of
            // storage below would prove nothing.
            ASSERT_EQ(linear->kind, 4);
            ops.CopyBuffer(&host, device, &r, &r, &s, linear);
            // The same Buffer pointer stays in use; its kind goes from 4 to 2, an image, and later
            // copies and the free go through it.
            ops.SetStorage(&host, device, linear, 3);
            EXPECT_EQ(linear->kind, 2) << l.name;
            ops.CopyBuffer(&host, device, &r, &r, linear, &d);
            ops.FreeBuffer(&host, device, linear);
            EXPECT_EQ(out.Pixels(), in.Pixels()) << l.name;
        }
        SignedLayer in(r, 31), out(r, 32);
        Buffer s = in.Record(), d = out.Record();
        Buffer* linear = ops.CreateBuffer(&host, device, &r, &in.format, nullptr, 2, 2);
        ops.CopyBuffer(&host, device, &r, &r, &s, linear);
        ops.SetStorage(&host, device, linear, 3);
        EXPECT_EQ(linear->kind, 2);
        ops.CopyBuffer(&host, device, &r, &r, linear, &d);
        ops.FreeBuffer(&host, device, linear);
        EXPECT_EQ(out.samples, in.samples) << "signed";
    }
}

TEST_F(OpenCLPixels, ClearTouchesOnlyItsRectangle)
{
    const Rect r{0, 0, 100, 6};
    PixelFormat f;
    // Three values tell the outcomes apart: 0 was cleared, 0xFF was left alone, and 0x11 would
    // mean the pixel was never read back.
    std::vector<uint8_t> ones(100 * 4 * 6, 0xFF), out(100 * 4 * 6, 0x11);
    Buffer src, dst;
    src.data = ones.data();
    src.rect = r;
    src.format = f;
    src.rowStride = 400;
    dst = src;
    dst.data = out.data();
    for (int storage : {0, 1}) {
        Buffer* dev = storage ? ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2)
                              : ops.CreateTempBuffer(&host, device, &r, &f, 2);
        ops.CopyBuffer(&host, device, &r, &r, &src, dev);
        // Half-open like the other rectangles: x from 40 to 49 and y from 2 to 3, so 20 pixels are
        // cleared.
        const Rect part{40, 2, 50, 4};
        ops.ClearBuffer(&host, device, &part, dev);
        ops.CopyBuffer(&host, device, &r, &r, dev, &dst);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 100; ++x) {
                const bool inside = x >= 40 && x < 50 && y >= 2 && y < 4;
                // Looks at the first byte of each pixel.
                EXPECT_EQ(out[(y * 100 + x) * 4], inside ? 0 : 0xFF) << storage << " " << x << "," << y;
            }
        ops.FreeBuffer(&host, device, dev);
    }
}

TEST_F(OpenCLPixels, CopiesOfUnequalOrOutsideRectanglesAreRefused)
{
    const Rect r{0, 0, 8, 8};
    PixelFormat f;
    std::vector<uint8_t> px(8 * 8 * 4);
    Buffer src;
    src.data = px.data();
    src.rect = r;
    src.format = f;
    src.rowStride = 32;
    Buffer* dev = ops.CreateTempBuffer(&host, device, &r, &f, 2);
    // small differs in size from the 8 x 8 source rectangle. outside has equal sizes on both sides
    // but ends at 12, past the buffers' edge at 8.
    const Rect small{0, 0, 4, 4}, outside{4, 4, 12, 12};
    EXPECT_THROW(ops.CopyBuffer(&host, device, &r, &small, &src, dev), VQ::Exception);
    EXPECT_THROW(ops.CopyBuffer(&host, device, &outside, &outside, &src, dev), VQ::Exception);
    // No width, though its bottom edge at 9 lies below the buffers. Emptiness therefore has to be
    // settled before the bounds check, or this copy would throw.
    const Rect empty{3, 3, 3, 9};
    ops.CopyBuffer(&host, device, &empty, &empty, &src, dev);  // does nothing
    ops.FreeBuffer(&host, device, dev);
}

// Copies that name a rectangle outside their source or destination buffer
// are refused and leave the destination as it was: host pixels, temporary
// images and linear buffers in every direction.
TEST_F(OpenCLPixels, CopiesReachingOutsideTheirBuffersAreRefused)
{
    // The shared check asks for its device buffers through this callback: storage 0 is an image,
    // any other value a buffer object.
    VQ::Testing::ExpectCopiesOutsideTheirBuffersRefused(ops, &host, device, [&](int storage, const Rect& r, const PixelFormat& f) {
        return storage == 0 ? ops.CreateTempBuffer(&host, device, &r, &f, 2) : ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2);
    });
}

// Host pixels uploaded into part of a larger device buffer, in every layout
// (those that go through a conversion kernel too), land in that part; the
// pixels around it keep their values. Parts away from the corner, at the
// corners and reaching past the buffer (clipped), in both storages.
TEST_F(OpenCLPixels, UploadsIntoPartOfABufferLandInTheirPlace)
{
    const Rect r{-5, 2, 300, 90};
    for (const Layout& l : kLayouts) {
        const PixelFormat f = FormatOf(l);
        const int64_t bpp = VQ::GPGPU::FormatPixelBytes(f);
        HostImage around(r, f, 21), source(r, f, 22), back(r, f, 23);
        // In order: a part in the interior, the top left corner, the last pixel at the bottom
        // right, and one that sticks out above and to the right.
        for (const Rect& part : {Rect{200, 60, 215, 71}, Rect{-5, 2, 1, 3}, Rect{299, 89, 300, 90},
                                 Rect{280, 0, 320, 5}}) {
            // Copies outside a buffer are refused, so the part is cut to the buffer first: {280,
            // 0, 320, 5} becomes {280, 2, 300, 5}.
            const Rect inside{std::max(part.x0, r.x0), std::max(part.y0, r.y0), std::min(part.x1, r.x1),
                              std::min(part.y1, r.y1)};
            for (int storage : {0, 1}) {
                SCOPED_TRACE(std::string(l.name) + (storage ? " buffer object" : " image") + " part " +
                             std::to_string(part.x0) + "," + std::to_string(part.y0));
                Buffer a = around.Record(), s = source.Record(), b = back.Record();
                Buffer* dev = storage ? ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2)
                                      : ops.CreateTempBuffer(&host, device, &r, &f, 2);
                ops.CopyBuffer(&host, device, &r, &r, &a, dev);
                // The source record covers the whole of r, so the copy must apply the part's
                // offset both when reading host pixels and when writing to the device.
                ops.CopyBuffer(&host, device, &inside, &inside, &s, dev);
                ops.CopyBuffer(&host, device, &r, &r, dev, &b);
                ops.FreeBuffer(&host, device, dev);
                int wrong = 0;
                for (int y = r.y0; y < r.y1; ++y)
                    for (int x = r.x0; x < r.x1; ++x) {
                        const bool in = x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1;
                        // One offset serves the three images because they share rectangle and
                        // format, and so stride. Pixel (-5, 2) is at offset 0.
                        const size_t o = size_t((y - r.y0) * around.stride + (x - r.x0) * bpp);
                        const HostImage& want = in ? source : around;
                        // wrong counts each differing pixel, but only the first three are
                        // reported, so a broken layout does not flood the log.
                        if (std::memcmp(&back.bytes[o], &want.bytes[o], size_t(bpp)) != 0 && ++wrong < 4)
                            ADD_FAILURE() << "pixel " << x << "," << y << (in ? " inside" : " outside");
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

} // namespace
