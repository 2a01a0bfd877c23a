// Pixels through the OpenGL back end on llvmpipe: every layout comes back
// bit for bit through textures, render targets and buffer objects, in
// rectangles that are not square and do not start at the origin; copies
// between textures blit; clears, buffer answers and refusals.
#include <GL/glew.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpgpu/HalfFloat.h"
#include "gpgpu/OpenGLBuffer.h"
#include "host/Exception.h"
#include "support/DeviceCopyBounds.h"
#include "test_gpgpu_opengl_fixture.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::GLBuffer;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::Format;
using VQ::Testing::GLTest;
using VQ::Testing::Pixels;
using VQ::Testing::SamePixels;

// Sends seeded host pixels through the driver's kinds of storage and compares what returns. The
// usual path wraps host memory, copies it with CopyBuffer into a temporary texture or a buffer
// object, and copies it back into a second host image filled with other values. SetStorage instead
// moves a single buffer between host and device. A Layout pairs a name with a pixel format and
// drives the parameterised suites, while the other tests choose their formats themselves. Tests
// free their own buffers before the fixture destroys the device, and some then require that no
// host block is left.
struct Layout {
    const char* name;
    PixelFormat format;
};

// White bounds the test values: Pixels draws 16-bit numbers modulo white + 1, so 0x4000 gives 0 to
// 0x4000 inclusive. White 0 stands for the full range, up to 65535 for type 2.
const Layout kLayouts[] = {
    {"RGBA8", Format(0, 27)},
    {"BGRA8", Format(0, 147)},
    {"ARGB8", Format(0, 108)},
    {"ABGR8", Format(0, 228)},
    {"U16 full range", Format(2, 27, 0)},
    {"U16 white 0x4000", Format(2, 27, 0x4000)},
    {"S16 white 0x4000", Format(3, 27, 0x4000)},
    {"ARGB U16 white 0x8000", Format(2, 108, 0x8000)},
    {"half", Format(4, 27)},
    {"float", Format(5, 27)},
    {"BGRA float", Format(5, 147)},
};

// The layouts a temporary keeps as they are: a temporary of a 16-bit
// layout holds half floats (see AHalfTemporaryOf16BitPixelsHasWhiteZero).
const Layout kTemporaryLayouts[] = {
    {"RGBA8", Format(0, 27)}, {"BGRA8", Format(0, 147)}, {"ARGB8", Format(0, 108)}, {"ABGR8", Format(0, 228)},
    {"half", Format(4, 27)},  {"float", Format(5, 27)},  {"BGRA float", Format(5, 147)},
};

// Non-square rectangles, one away from the origin.
const Rect kRects[] = {{0, 0, 37, 23}, {-5, 11, 14, 52}};

// The GLTest fixture is already a googletest Test, so only the parameter interface is added to
// make TEST_P usable with it.
class GLPixels : public GLTest, public ::testing::WithParamInterface<Layout> {};
// A suite name of its own lets this group run over the shorter list of layouts. Tests registered
// for GLPixels are not repeated under it.
class GLTemporaryPixels : public GLPixels {};

// Host -> wrapped buffer made a plain texture (SetStorage 4) -> host again
// (SetStorage 2): the record comes back with its pixels and a host block.
TEST_P(GLPixels, SetStorageRoundTripKeepsEveryValue)
{
    for (const Rect& rect : kRects) {
        Pixels in(rect, GetParam().format, 7);
        Buffer* b = ops.WrapHostMemory(&host, device, &rect, &in.format, in.Data(), static_cast<int32_t>(in.stride));
        // After this the buffer no longer refers to the wrapped memory, so the pixels compared
        // below can only have come back from the texture.
        ops.SetStorage(&host, device, b, 4);
        ASSERT_EQ(b->kind, VQ::GPGPU::kKindImage);
        EXPECT_EQ(b->data, nullptr);
        // The way back cannot reuse the wrapped image; the pixels land in a new block that the
        // buffer owns and FreeBuffer releases.
        ops.SetStorage(&host, device, b, 2);
        ASSERT_EQ(b->kind, VQ::GPGPU::kKindHost);
        ASSERT_NE(b->hostBlock, nullptr);
        EXPECT_EQ(b->format.type, in.format.type);
        EXPECT_EQ(b->format.white, in.format.white);
        // A non-native order comes back as RGBA: compare channel by channel.
        int want[4], got[4];
        // These arrays give the element at which each channel lies, for the input and for the
        // result. For ARGB8, red is looked up in element 1 of the input and in element 0 of an
        // RGBA result.
        VQ::GPGPU::GLFormats::OrderIndices(in.format.order, want);
        VQ::GPGPU::GLFormats::OrderIndices(b->format.order, got);
        // One element is a single channel, 1, 2 or 4 bytes for the layouts used. Comparing that
        // many raw bytes tests bits, so floats and halves get no tolerance.
        const int64_t e = VQ::GPGPU::ElementBytes(in.format.type);
        for (int y = rect.y0; y < rect.y1; ++y) {
            for (int x = 0; x < rect.x1 - rect.x0; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const uint8_t* a = in.Row(y) + (x * 4 + want[c]) * e;
                    // The result's rows are reached through its own stride, which need not equal
                    // the padded stride of the input. Its data starts at row y0, hence the
                    // subtraction.
                    const uint8_t* r = b->data + (y - rect.y0) * b->rowStride + (x * 4 + got[c]) * e;
                    ASSERT_EQ(std::memcmp(a, r, static_cast<size_t>(e)), 0)
                        << GetParam().name << " at " << x << "," << y << " channel " << c;
                }
            }
        }
        ops.FreeBuffer(&host, device, b);
    }
    // Both rectangles are done by now, so a block left by either SetStorage call shows here.
    EXPECT_EQ(host.blocks, 0);
}

// Host -> temporary texture (CopyBuffer) -> host of the same layout.
TEST_P(GLTemporaryPixels, CopyBufferRoundTripThroughARenderTargetIsExact)
{
    const PixelFormat f = GetParam().format;
    for (const Rect& rect : kRects) {
        Pixels in(rect, f, 11);
        // A different seed fills the destination, so a copy that wrote nothing would not pass for
        // a round trip.
        Pixels out(rect, f, 12);
        Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
        Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), static_cast<int32_t>(in.stride));
        Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.Data(), static_cast<int32_t>(out.stride));
        ops.CopyBuffer(&host, device, &rect, &rect, src, t);
        ops.CopyBuffer(&host, device, &rect, &rect, t, dst);
        // Source and destination share one layout, so bytes are compared directly, whatever order
        // the texture uses inside. The row padding is left out, since SamePixels stops at
        // RowBytes.
        EXPECT_TRUE(SamePixels(in, out.Data(), out.stride)) << GetParam().name;
        ops.FreeBuffer(&host, device, src);
        ops.FreeBuffer(&host, device, dst);
        ops.FreeBuffer(&host, device, t);
    }
}

// Googletest accepts only letters, digits and underscores in these names, so "U16 white 0x4000"
// becomes "U16_white_0x4000". Names must still differ after the replacement, or registration
// fails.
std::string LayoutName(const ::testing::TestParamInfo<Layout>& i)
{
    std::string n = i.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// Each layout becomes a separate test, so a failure names the layout and the others still run.
INSTANTIATE_TEST_SUITE_P(Layouts, GLPixels, ::testing::ValuesIn(kLayouts), LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, GLTemporaryPixels, ::testing::ValuesIn(kTemporaryLayouts), LayoutName);

TEST_F(GLTest, ArgbIsUploadedAsBytesWithASwizzleOnAPlainTexture)
{
    const Rect rect{0, 0, 3, 2};
    Pixels in(rect, Format(0, 108), 3);
    Buffer* b = ops.WrapHostMemory(&host, device, &rect, &in.format, in.Data(), static_cast<int32_t>(in.stride));
    // The texture keeps the bytes in their host order and a swizzle sorts the channels on
    // sampling, which is why the buffer then reports its order as RGBA.
    ops.SetStorage(&host, device, b, 4);
    auto* g = static_cast<GLBuffer*>(b);
    EXPECT_TRUE(g->texture.swizzled);
    EXPECT_EQ(b->format.order, PixelFormat::kOrderRGBA);
    // Sampled through the swizzle, the texture reads R, G, B, A.
    std::vector<uint8_t> raw(3 * 2 * 4);
    glBindTexture(GL_TEXTURE_RECTANGLE, g->texture.name);
    // This call returns the stored texels and ignores the swizzle, so it can tell a swizzled
    // upload from one whose bytes were reordered. The 12 bytes compared below are the first row,
    // three pixels of four bytes; beyond them the input has padding.
    glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    // The stored texels are the bytes as they were (A, R, G, B).
    EXPECT_EQ(std::memcmp(raw.data(), in.Row(0), 12), 0);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(GLTest, AHalfTemporaryOf16BitPixelsHasWhiteZero)
{
    const Rect rect{0, 0, 4, 4};
    const PixelFormat f = Format(2, 27, 0x8000);
    Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    EXPECT_EQ(t->format.type, PixelFormat::kHalf);
    // White is no longer needed once texels hold the value over white: 0x4000 with white 0x8000 is
    // simply 0.5.
    EXPECT_EQ(t->format.white, 0);
    EXPECT_EQ(static_cast<GLBuffer*>(t)->texture.internalFormat, static_cast<GLenum>(GL_RGBA16F));
    ops.FreeBuffer(&host, device, t);
}

// 16-bit pixels copied into a temporary are kept as half floats of the value
// over white: back on the host each is within one half-float step (llvmpipe
// may cut rather than round when it writes a half).
TEST_F(GLTest, SixteenBitPixelsThroughAHalfTemporaryKeepHalfPrecision)
{
    const Rect rect{4, 0, 29, 9};
    for (const PixelFormat f : {Format(2, 27, 0x8000), Format(2, 108, 0x8000), Format(3, 27, 0x4000)}) {
        Pixels in(rect, f, 91);
        Pixels out(rect, f, 92);
        Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
        Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), int32_t(in.stride));
        Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.Data(), int32_t(out.stride));
        ops.CopyBuffer(&host, device, &rect, &rect, src, t);
        // The destination has the 16-bit layout, so this copy multiplies by white again and turns
        // 0.5 back into 0x4000. For the second format it also restores the channel order.
        ops.CopyBuffer(&host, device, &rect, &rect, t, dst);
        for (int y = rect.y0; y < rect.y1; ++y) {
            for (int i = 0; i < (rect.x1 - rect.x0) * 4; ++i) {
                // The signed layout can be read as unsigned too, because its test values run only
                // from 0 to 0x4000.
                uint16_t a, b;
                std::memcpy(&a, in.Row(y) + 2 * i, 2);
                std::memcpy(&b, out.Row(y) + 2 * i, 2);
                // A half has 11 significant bits: the step at v is at most
                // v / 1024, plus one for the final rounding.
                const int tolerance = a / 1024 + 1;
                ASSERT_LE(std::abs(int(a) - int(b)), tolerance) << f.order << " " << y << " " << i;
            }
        }
        for (Buffer* x : {src, dst, t})
            ops.FreeBuffer(&host, device, x);
    }
}

TEST_F(GLTest, ACopyIntoPartOfATextureAndBackLeavesTheRestAlone)
{
    const Rect whole{0, 0, 32, 20};
    const Rect part{9, 5, 19, 13};
    const PixelFormat f = Format(0, 27);
    // Has to come before the copies it is meant to affect. The part is 10 by 8 pixels, 320 bytes,
    // and the whole 2560, so neither fits in 64 bytes and the transfers must work in pieces.
    ops.Control(&host, device, 1001, 64, nullptr);  // the staging buffer, smaller than any transfer
    Pixels background(whole, f, 1);
    // The patch covers the same coordinates it will have in the texture, so one rectangle serves
    // as source and destination, and its first pixel lands at (9, 5).
    Pixels patch(part, f, 2);
    Buffer* t = ops.CreateTempBuffer(&host, device, &whole, &f, 2);
    Buffer* bg = ops.WrapHostMemory(&host, device, &whole, &f, background.Data(), int32_t(background.stride));
    Buffer* pa = ops.WrapHostMemory(&host, device, &part, &f, patch.Data(), int32_t(patch.stride));
    ops.CopyBuffer(&host, device, &whole, &whole, bg, t);
    ops.CopyBuffer(&host, device, &part, &part, pa, t);
    // Read the part back into a host image of the whole, prefilled.
    Pixels out(whole, f, 3);
    // A snapshot taken before the copy, because the buffer wrapped next writes straight into out.
    const Pixels before = out;
    Buffer* o = ops.WrapHostMemory(&host, device, &whole, &f, out.Data(), int32_t(out.stride));
    ops.CopyBuffer(&host, device, &part, &part, t, o);
    // Pixel (9, 5) must equal the patch's first pixel, while (8, 5), one column outside, must
    // still hold its prefilled value. The index x needs no offset in the whole image, whose left
    // edge is 0.
    for (int y = whole.y0; y < whole.y1; ++y) {
        for (int x = whole.x0; x < whole.x1; ++x) {
            const bool inside = x >= part.x0 && x < part.x1 && y >= part.y0 && y < part.y1;
            const uint8_t* want = inside ? patch.Row(y) + (x - part.x0) * 4 : before.Row(y) + x * 4;
            ASSERT_EQ(std::memcmp(out.Row(y) + x * 4, want, 4), 0) << x << "," << y;
        }
    }
    // The padding after each row is not touched either.
    for (int y = whole.y0; y < whole.y1; ++y)
        ASSERT_EQ(std::memcmp(out.Row(y) + 128, before.Row(y) + 128, 12), 0) << y;
    ops.FreeBuffer(&host, device, bg);
    ops.FreeBuffer(&host, device, pa);
    ops.FreeBuffer(&host, device, o);
    ops.FreeBuffer(&host, device, t);
}

TEST_F(GLTest, AFramebufferToFramebufferCopyBlitsWithoutTheCopyProgram)
{
    const Rect rect{2, 3, 27, 14};
    const PixelFormat f = Format(5, 27);
    Pixels in(rect, f, 5);
    Pixels out(rect, f, 6);
    Buffer* a = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    Buffer* b = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    // Both ends need a framebuffer for the blit, so this is checked first; otherwise the test
    // would be about another path.
    ASSERT_TRUE(static_cast<GLBuffer*>(a)->framebuffer.exists);
    ASSERT_TRUE(static_cast<GLBuffer*>(b)->framebuffer.exists);
    Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), int32_t(in.stride));
    Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.Data(), int32_t(out.stride));
    ops.CopyBuffer(&host, device, &rect, &rect, src, a);
    ops.CopyBuffer(&host, device, &rect, &rect, a, b);
    // The device is new for each test, so no program has been built yet, and an entry under "null"
    // would mean that a copy was drawn. The check is repeated after the read to the host.
    EXPECT_FALSE(Device().HasBuiltinEntry("null"));
    ops.CopyBuffer(&host, device, &rect, &rect, b, dst);
    // Float pixels must match to the bit, which a blit between equal rectangles and equal formats
    // allows, as it neither scales nor converts.
    EXPECT_TRUE(SamePixels(in, out.Data(), out.stride));
    EXPECT_FALSE(Device().HasBuiltinEntry("null"));
    for (Buffer* x : {src, dst, a, b})
        ops.FreeBuffer(&host, device, x);
}

TEST_F(GLTest, ACopyFromAPlainTextureDrawsWithTheCopyProgram)
{
    const Rect rect{0, 0, 13, 9};
    const PixelFormat f = Format(0, 27);
    Pixels in(rect, f, 8);
    Pixels out(rect, f, 9);
    Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), int32_t(in.stride));
    // Without a framebuffer this texture cannot be the source of a blit, so the copy below has to
    // sample it and draw into the temporary.
    ops.SetStorage(&host, device, src, 4);  // a plain texture, no framebuffer
    Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    ops.CopyBuffer(&host, device, &rect, &rect, src, t);
    // The counterpart of the blit test: the same key must be present now, as drawing needs the
    // built-in program.
    EXPECT_TRUE(Device().HasBuiltinEntry("null"));
    Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.Data(), int32_t(out.stride));
    ops.CopyBuffer(&host, device, &rect, &rect, t, dst);
    EXPECT_TRUE(SamePixels(in, out.Data(), out.stride));
    for (Buffer* x : {src, dst, t})
        ops.FreeBuffer(&host, device, x);
}

TEST_F(GLTest, ABufferObjectTakesRowsAndGivesThemBack)
{
    const Rect rect{0, 0, 11, 7};
    const PixelFormat f = Format(0, 147);
    Pixels in(rect, f, 21);
    Pixels out(rect, f, 22);
    Buffer* bo = ops.CreateBuffer(&host, device, &rect, &f, nullptr, 10, 2);
    ASSERT_NE(bo, nullptr);
    EXPECT_EQ(bo->kind, VQ::GPGPU::kKindLinear);
    // The second word starts at 7 so that the check for 0 proves it was written and not merely
    // left alone.
    uint64_t name[2] = {0, 7};
    EXPECT_EQ(ops.GetBufferInfo(&host, device, bo, 2, name), 1);
    EXPECT_NE(name[0], 0u);
    EXPECT_EQ(name[1], 0u);
    // Texture -> buffer object -> texture -> host.
    Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), int32_t(in.stride));
    ops.CopyBuffer(&host, device, &rect, &rect, src, t);
    ops.CopyBuffer(&host, device, &rect, &rect, t, bo);
    Buffer* t2 = ops.CreateTempBuffer(&host, device, &rect, &f, 0);
    // Rows go from the buffer object into a fresh texture here, so the final comparison covers
    // both directions. The first texture could not serve, as it already holds the right pixels.
    ops.CopyBuffer(&host, device, &rect, &rect, bo, t2);
    Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.Data(), int32_t(out.stride));
    ops.CopyBuffer(&host, device, &rect, &rect, t2, dst);
    EXPECT_TRUE(SamePixels(in, out.Data(), out.stride));
    // SetStorage 2 brings the buffer object's rows to host memory.
    ops.SetStorage(&host, device, bo, 2);
    ASSERT_EQ(bo->kind, VQ::GPGPU::kKindHost);
    // The bytes are compared without any reordering, so the host copy must still be in the BGRA
    // order of the request.
    EXPECT_TRUE(SamePixels(in, bo->data, bo->rowStride));
    for (Buffer* x : {src, dst, t, t2, bo})
        ops.FreeBuffer(&host, device, x);
    // The block that SetStorage took for the buffer object's rows must be gone with the buffer.
    EXPECT_EQ(host.blocks, 0);
}

TEST_F(GLTest, ClearBufferClearsTheWholeTarget)
{
    const Rect rect{0, 0, 9, 6};
    const PixelFormat f = Format(0, 27);
    Pixels in(rect, f, 31);
    // Rows are packed without padding, 9 * 4 = 36 bytes each, so the whole vector can be compared
    // at once. The 0xAB filling makes sure that the zeros come from the copy.
    std::vector<uint8_t> out(9 * 6 * 4, 0xAB);
    Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    Buffer* src = ops.WrapHostMemory(&host, device, &rect, &f, in.Data(), int32_t(in.stride));
    ops.CopyBuffer(&host, device, &rect, &rect, src, t);
    const Rect small{1, 1, 2, 2};
    // The rectangle names a single pixel, yet all 54 must come back as zero, alpha included: it
    // does not limit the clear.
    ops.ClearBuffer(&host, device, &small, t);
    Buffer* dst = ops.WrapHostMemory(&host, device, &rect, &f, out.data(), 36);
    ops.CopyBuffer(&host, device, &rect, &rect, t, dst);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
    for (Buffer* x : {src, dst, t})
        ops.FreeBuffer(&host, device, x);
}

TEST_F(GLTest, BufferAnswersAndControls)
{
    const Rect rect{0, 0, 4, 4};
    const PixelFormat f = Format(0, 27);
    Buffer* t = ops.CreateTempBuffer(&host, device, &rect, &f, 2);
    // Starting from 9 shows that the query writes all four numbers.
    double r[4] = {9, 9, 9, 9};
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 0, r), 1);
    EXPECT_EQ(r[0] + r[1] + r[2] + r[3], 0.0);
    // An unknown query returns -1, unlike the 0 given for a known query that does not fit this
    // buffer.
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 7, r), -1);
    const double set[4] = {0.5, 1, 3.5, 4};
    // Operation 1 leaves the stored numbers alone; only operation 0 further down replaces them,
    // after which query 0 returns 3.5 in the third place. The const_cast is there because the call
    // takes a non-const pointer.
    ops.BufferControl(&host, device, t, 1, 0, const_cast<double*>(set));
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 0, r), 1);
    EXPECT_EQ(r[2], 0.0);
    ops.BufferControl(&host, device, t, 0, 0, const_cast<double*>(set));
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 0, r), 1);
    EXPECT_EQ(r[2], 3.5);
    uint64_t words[2] = {0, 0};
    // Queries 2 and 3 ask for a buffer object and a renderbuffer, and this buffer is a texture, so
    // both return 0.
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 2, words), 0);
    EXPECT_EQ(ops.GetBufferInfo(&host, device, t, 3, words), 0);
    ops.FreeBuffer(&host, device, t);
}

TEST_F(GLTest, AWrappedTextureStaysTheCallers)
{
    GLuint name = 0;
    // Direct GL calls work here because SetUp has already begun the device's use and made its
    // context current.
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_RECTANGLE, name);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 6, 5, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    const Rect rect{0, 0, 6, 5};
    const PixelFormat f = Format(0, 27);
    // The handle is a pair, the name and then the target, in the form that the texture query below
    // also answers.
    uint64_t handle[2] = {name, GL_TEXTURE_RECTANGLE};
    Buffer* w = ops.CreateBuffer(&host, device, &rect, &f, handle, 9, 0);
    ASSERT_NE(w, nullptr);
    // Made private: the buffer gets a texture of its own.
    ops.SetStorage(&host, device, w, 6);
    uint64_t own[2] = {0, 0};
    ASSERT_EQ(ops.GetBufferInfo(&host, device, w, 1, own), 1);
    // The caller's texture still exists at this point, so its name cannot have been reused and a
    // different one means a separate texture.
    EXPECT_NE(own[0], name);
    ops.FreeBuffer(&host, device, w);
    // Freeing the buffer must release only its own texture. The caller's name is still valid and
    // is deleted by the test.
    EXPECT_TRUE(glIsTexture(name));
    glDeleteTextures(1, &name);
}

TEST_F(GLTest, NegativeStridesWrapTheLowestRow)
{
    const Rect rect{0, 0, 4, 3};
    std::vector<uint8_t> pixels(4 * 4 * 3);
    const PixelFormat f = Format(0, 27);
    // Rows are 4 * 4 = 16 bytes, so the image's first row starts at byte 32 and the next ones at
    // 16 and 0. Wrapping goes to the lowest address, 32 - 2 * 16 = 0, makes the stride positive
    // and toggles the orientation flag, which keeps the same image.
    uint8_t* top = pixels.data() + 2 * 16;  // rows run upwards in memory
    Buffer* b = ops.WrapHostMemory(&host, device, &rect, &f, top, -16);
    EXPECT_EQ(b->data, pixels.data());
    EXPECT_EQ(b->rowStride, 16);
    EXPECT_EQ(b->format.flags, f.flags ^ 2);
    ops.FreeBuffer(&host, device, b);
}

TEST_F(GLTest, RefusalsAndUnsupportedPaths)
{
    const Rect rect{0, 0, 4, 3};
    std::vector<uint8_t> a(4 * 3 * 4), c(4 * 3 * 3);
    // The second format has three channels, so its rows take 12 bytes against 16, and a copy
    // between the two has no matching channels.
    const PixelFormat rgba = Format(0, 27), rgb = Format(0, 27, 0, 3);
    Buffer* x = ops.WrapHostMemory(&host, device, &rect, &rgba, a.data(), 16);
    Buffer* y = ops.WrapHostMemory(&host, device, &rect, &rgb, c.data(), 12);
    try {
        ops.CopyBuffer(&host, device, &rect, &rect, x, y);
        // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
        ADD_FAILURE() << "no refusal";
    } catch (const VQ::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Channel mismatch"), std::string::npos) << e.what();
    }
    // Creation requests that the driver does not serve return null instead of throwing, so callers
    // have to test the result.
    EXPECT_EQ(ops.CreateBuffer(&host, device, &rect, &rgba, nullptr, 2, 2), nullptr);
    VQ::GL::ContextRecord record = VQ::GL::ContextRecord::Current();
    EXPECT_EQ(ops.CreateBuffer(&host, device, &rect, &rgba, &record, 8, 2), nullptr);
    // Meshes and drawing into a surface need the fixed pipeline.
    try {
        ops.CreateMeshBuffer(&host, device, &rect, &rgba);
        ADD_FAILURE() << "no refusal";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Driver_GL_CreateMeshBuffer: not supported");
    }
    // The surface can be made, but using it as the destination of a copy throws.
    Buffer* surface = ops.CreateBuffer(&host, device, &rect, &rgba, nullptr, 0, 2);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->kind, VQ::GPGPU::kKindSurface);
    EXPECT_THROW(ops.CopyBuffer(&host, device, &rect, &rect, x, surface), VQ::Exception);
    // The refusals must not leave an error in GL's state, where a later check would blame an
    // unrelated call.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (Buffer* b : {x, y, surface})
        ops.FreeBuffer(&host, device, b);
}

// Copies that name a rectangle outside their source or destination buffer
// are refused and leave the destination as it was: host pixels and
// temporary textures both ways, textures and buffer objects both ways.
TEST_F(GLTest, CopiesReachingOutsideTheirBuffersAreRefused)
{
    // The shared check makes its device buffers through this callback, so it can run the same
    // copies on different storage: 0 gives a temporary texture, any other value a buffer object.
    VQ::Testing::ExpectCopiesOutsideTheirBuffersRefused(ops, &host, device, [&](int storage, const Rect& r, const PixelFormat& f) {
        return storage == 0 ? ops.CreateTempBuffer(&host, device, &r, &f, 2) : ops.CreateBuffer(&host, device, &r, &f, nullptr, 10, 2);
    }, false);
}

} // namespace
