// Launches on llvmpipe: a point program written for the tests gives what the
// same arithmetic gives on the CPU, parameters bind by position, inputs in
// another orientation are flipped, host inputs are uploaded, the swizzle
// program reorders channels, and misuse is refused.
#include <GL/glew.h>

#include <FreeImage.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpgpu/OpenGLBuffer.h"
#include "host/Exception.h"
#include "test_gpgpu_opengl_fixture.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::Format;
using VQ::Testing::GLTest;
using VQ::Testing::Pixels;

// Runs shader launches through the driver table and compares the pixels read back with values
// worked out in plain C++. The program texts at the top pair //var lines, which list the
// parameters, with the GLSL that uses them. A typical test fills Pixels with seeded values, moves
// them to a texture with Upload, builds a program, launches it with RunProgram and fetches the
// result with Read. What the fixture's helpers make is noted in its two vectors and freed in
// TearDown, before the base fixture ends the device's use and destroys it.
const char kGainOffset[] =
    "//var samplerRECT src :  : src : 2 : 1\n"
    "//var float2 pos : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float gain :  : gain : 3 : 1\n"
    "//var float2 offset :  : offset : 4 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "in vec4 TEX0;\n"
    "out vec4 COL0;\n"
    "uniform sampler2DRect src;\n"
    "uniform float gain;\n"
    "uniform vec2 offset;\n"
    "void main() { vec4 c = texture(src, TEX0.xy); COL0 = vec4(c.rgb * gain + offset.x, c.a * offset.y); }\n";

// Weighs b by 2 and c by 1, so a value that lands in the wrong one shows in the sum: 0.25 in c
// adds 0.25, in b it would add 0.5. A uniform that no record sets stays 0, as GL leaves it after
// linking, and its term drops out.
const char kThreeParameters[] =
    "//var samplerRECT src :  : src : 2 : 1\n"
    "//var float2 pos : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float a :  : a : 3 : 1\n"
    "//var float b :  : b : 4 : 1\n"
    "//var float c :  : c : 5 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "in vec4 TEX0;\n"
    "out vec4 COL0;\n"
    "uniform sampler2DRect src;\n"
    "uniform float a;\n"
    "uniform float b;\n"
    "uniform float c;\n"
    "void main() { COL0 = texture(src, TEX0.xy) * a + b * 2.0 + c; }\n";

// The inputs have separate coordinates, TEX0 for s0 and TEX1 for s1, so one output pixel can read
// different rows of the two. The orientation test depends on this.
const char kAverage[] =
    "//var samplerRECT s0 :  : s0 : 2 : 1\n"
    "//var samplerRECT s1 :  : s1 : 3 : 1\n"
    "//var float2 p0 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float2 p1 : $vin.TEXCOORD1 : TEX1 : 0 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "in vec4 TEX0;\n"
    "in vec4 TEX1;\n"
    "out vec4 COL0;\n"
    "uniform sampler2DRect s0;\n"
    "uniform sampler2DRect s1;\n"
    "void main() { COL0 = 0.5 * (texture(s0, TEX0.xy) + texture(s1, TEX1.xy)); }\n";

// Reads no texture and takes no coordinate, so it can be launched without inputs.
const char kConstant[] =
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "//var float4 colour :  : colour : 1 : 1\n"
    "out vec4 COL0;\n"
    "uniform vec4 colour;\n"
    "void main() { COL0 = colour; }\n";

// Keeps what a test makes, so that a body can stop at a failed ASSERT and its buffers and programs
// are still freed: googletest runs TearDown after such a return. A buffer made directly through
// ops has to be pushed into buffers by the test itself.
class GLLaunch : public GLTest {
protected:
    // The length is passed apart from the text and leaves out the closing zero. The program
    // belongs to the fixture: a test that freed it would have it freed again in TearDown.
    void* Build(const char* text)
    {
        void* p = ops.BuildProgram(&host, device, text, std::strlen(text), nullptr, nullptr);
        programs.push_back(p);
        return p;
    }
    // The tests here ask for 8-bit and float layouts, which a temporary keeps. A 16-bit layout
    // would become half floats, and exact comparisons would no longer hold.
    Buffer* Temp(const Rect& r, const PixelFormat& f)
    {
        Buffer* b = ops.CreateTempBuffer(&host, device, &r, &f, 2);
        buffers.push_back(b);
        return b;
    }
    // The buffer points into p's own bytes, so they must stay alive and must not be reallocated
    // while the buffer is in use. Pixels local to a test are gone by TearDown, when the record is
    // left only to be freed.
    Buffer* Wrap(Pixels& p)
    {
        Buffer* b = ops.WrapHostMemory(&host, device, &p.rect, &p.format, p.Data(), int32_t(p.stride));
        buffers.push_back(b);
        return b;
    }
    // The same rectangle names source and destination, so pixels keep their coordinates. The
    // texture holds its own copy, and later changes to p do not reach it.
    Buffer* Upload(Pixels& p)
    {
        Buffer* t = Temp(p.rect, p.format);
        Buffer* h = Wrap(p);
        ops.CopyBuffer(&host, device, &p.rect, &p.rect, h, t);
        return t;
    }
    // The image starts with random values rather than zeros, so a pixel the copy missed shows as a
    // mismatch. Returning out moves or elides its vector, so the bytes stay at the address given
    // to the wrapped buffer.
    Pixels Read(Buffer* b, const Rect& r, const PixelFormat& f)
    {
        Pixels out(r, f, 0);
        Buffer* h = Wrap(out);
        ops.CopyBuffer(&host, device, &r, &r, b, h);
        return out;
    }
    // This part must run before the base one, because freeing needs the device that the base
    // TearDown destroys. If SetUp failed, the body never ran, both vectors are empty and the loops
    // do nothing.
    void TearDown() override
    {
        for (Buffer* b : buffers)
            ops.FreeBuffer(&host, device, b);
        for (void* p : programs)
            ops.FreeProgram(&host, device, p);
        GLTest::TearDown();
    }
    std::vector<Buffer*> buffers;
    std::vector<void*> programs;
};

// Gives the byte a normalised 8-bit target should hold: clamp to [0, 1], scale by 255, round to
// nearest with halves away from zero. Level(1.2) is 255 and Level(0.5) is 128, from 127.5. The
// device may round such a half the other way, so callers allow a difference of 1.
uint8_t Level(double v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0)); }

TEST_F(GLLaunch, APointProgramGivesWhatTheSameArithmeticGivesOnTheCpu)
{
    // The second rectangle is 13 by 51 with a negative left edge, so code that took coordinates
    // for offsets from zero would fail on it.
    const Rect rects[] = {{0, 0, 61, 17}, {-8, 20, 5, 71}};
    for (const Rect& rect : rects) {
        const PixelFormat f = Format(0, 27);
        Pixels in(rect, f, 41);
        void* program = Build(kGainOffset);
        Buffer* src = Upload(in);
        Buffer* dst = Temp(rect, f);
        // The list is passed without a count, so the empty KernelParam must close it. The last
        // argument for offset is its number of components, 2.
        const KernelParam params[] = {KernelParam::Floats("gain", 0.8f), KernelParam::Floats("offset", 0.1f, 0.5f, 0, 0, 2),
                                      KernelParam{}};
        Buffer* inputs[1] = {src};
        ASSERT_EQ(ops.RunProgram(&host, device, program, &rect, dst, inputs, 1, params), 0);
        const Pixels out = Read(dst, rect, f);
        for (int y = rect.y0; y < rect.y1; ++y) {
            // Here x counts from the left edge while y is absolute, because Row subtracts y0 but
            // does nothing about x0. In the second rectangle x 0 is pixel -8 and y 20 is the first
            // row.
            for (int x = 0; x < rect.x1 - rect.x0; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const double v = in.Row(y)[x * 4 + c] / 255.0;
                    // A colour byte of 101 gives 80.8 + 25.5 = 106.3, stored as 106; an alpha byte
                    // of 100 gives 50. With these factors results stay inside [0, 1], so clamping
                    // plays no part.
                    const uint8_t want = Level(c < 3 ? v * 0.8 + 0.1 : v * 0.5);
                    const int got = out.Row(y)[x * 4 + c];
                    ASSERT_LE(std::abs(got - want), 1) << x << "," << y << " channel " << c;
                }
            }
        }
    }
}

// The sample portrait, as FreeImage holds it (BGRA bytes, rows bottom-up),
// through a launch of the point program: every pixel as the CPU has it.
TEST_F(GLLaunch, ThePortraitThroughThePointProgram)
{
    const std::string path = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";
    FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.c_str(), 0);
    ASSERT_NE(loaded, nullptr) << path;
    // The conversion returns a new bitmap, so the loaded one can be released before the result is
    // even checked.
    FIBITMAP* image = FreeImage_ConvertTo32Bits(loaded);
    FreeImage_Unload(loaded);
    ASSERT_NE(image, nullptr);
    const int w = static_cast<int>(FreeImage_GetWidth(image)), h = static_cast<int>(FreeImage_GetHeight(image));
    const int pitch = static_cast<int>(FreeImage_GetPitch(image));
    // A region that is not square and not at the origin.
    const Rect whole{0, 0, w, h};
    // The image must be wider than 77 and higher than 45 pixels, or this region is empty and the
    // loops check nothing.
    const Rect region{17, 40, w - 60, h - 5};
    PixelFormat bgra = Format(0, PixelFormat::kOrderBGRA);
    bgra.flags ^= 2;  // bottom-up
    uint8_t* bits = FreeImage_GetBits(image);
    // Passed to the launch as host memory, without Upload, so the launch itself has to bring it to
    // a texture and account for both the channel order and the row direction.
    Buffer* src = ops.WrapHostMemory(&host, device, &whole, &bgra, bits, pitch);
    buffers.push_back(src);
    const PixelFormat rgba = Format(0, 27);
    Buffer* dst = Temp(whole, rgba);
    void* program = Build(kGainOffset);
    const KernelParam params[] = {KernelParam::Floats("gain", 0.75f), KernelParam::Floats("offset", 0.2f, 1.0f, 0, 0, 2),
                                  KernelParam{}};
    Buffer* inputs[1] = {src};
    ops.RunProgram(&host, device, program, &region, dst, inputs, 1, params);
    Pixels out(region, rgba, 0);
    Buffer* o = Wrap(out);
    ops.CopyBuffer(&host, device, &region, &region, dst, o);
    for (int y = region.y0; y < region.y1; ++y) {
        // Row y of the image is FreeImage's row h - 1 - y.
        const uint8_t* row = bits + int64_t(h - 1 - y) * pitch;
        for (int x = region.x0; x < region.x1; ++x) {
            const uint8_t* p = row + 4 * x;
            // The program and its output work in R, G, B, A, so the expected input is put in that
            // order first. A colour byte of 200 then gives 150 + 51 = 201, while alpha is
            // multiplied by 1 and stays.
            const uint8_t rgbaIn[4] = {p[2], p[1], p[0], p[3]};
            for (int c = 0; c < 4; ++c) {
                const double v = rgbaIn[c] / 255.0;
                const int want = Level(c < 3 ? v * 0.75 + 0.2 : v);
                ASSERT_LE(std::abs(int(out.Row(y)[4 * (x - region.x0) + c]) - want), 1) << x << "," << y << " " << c;
            }
        }
    }
    FreeImage_Unload(image);
}

TEST_F(GLLaunch, ParametersBindByPositionAndOtherKindsKeepTheirPlace)
{
    const Rect rect{0, 0, 7, 5};
    const PixelFormat f = Format(5, 27);
    Pixels in(rect, f, 43);
    void* program = Build(kThreeParameters);
    Buffer* src = Upload(in);
    Buffer* dst = Temp(rect, f);
    // A record of kind 9 sets nothing but still uses up the second place. Were it left out of the
    // count, the 0.25 meant for c would go to b and add 0.5.
    KernelParam skipped;
    skipped.name = "b";
    skipped.kind = 9;
    const KernelParam params[] = {KernelParam::Floats("a", 1.0f), skipped, KernelParam::Floats("c", 0.25f),
                                  KernelParam{}};
    Buffer* inputs[1] = {src};
    ops.RunProgram(&host, device, program, &rect, dst, inputs, 1, params);
    const Pixels out = Read(dst, rect, f);
    for (int y = 0; y < 5; ++y) {
        for (int i = 0; i < 7 * 4; ++i) {
            float a, b;
            std::memcpy(&a, in.Row(y) + 4 * i, 4);
            std::memcpy(&b, out.Row(y) + 4 * i, 4);
            // Exact equality is fair here: the float texture keeps all 32 bits, and the sum is a *
            // 1 + 0 * 2 + 0.25 in single precision.
            ASSERT_EQ(b, a + 0.25f) << y << " " << i;
        }
    }
}

// A record of kind 0 ends the list even when it carries a name: what follows
// it is not the caller's and is never applied.
TEST_F(GLLaunch, AParameterListEndsAtItsFirstEndRecordNamedOrNot)
{
    const Rect rect{0, 0, 5, 3};
    const PixelFormat f = Format(5, 27);
    Pixels in(rect, f, 7);
    void* program = Build(kThreeParameters);
    Buffer* src = Upload(in);
    Buffer* dst = Temp(rect, f);
    KernelParam namedEnd;
    // Stopping here leaves b and c at 0, so the output is a * 2. Reading on would add the 0.25 of
    // the next record.
    namedEnd.name = "b";
    namedEnd.kind = KernelParam::kEnd;
    const KernelParam params[] = {KernelParam::Floats("a", 2.0f), namedEnd, KernelParam::Floats("c", 0.25f),
                                  KernelParam{}};
    Buffer* inputs[1] = {src};
    ops.RunProgram(&host, device, program, &rect, dst, inputs, 1, params);
    const Pixels out = Read(dst, rect, f);
    for (int y = 0; y < 3; ++y) {
        for (int i = 0; i < 5 * 4; ++i) {
            float a, b;
            std::memcpy(&a, in.Row(y) + 4 * i, 4);
            std::memcpy(&b, out.Row(y) + 4 * i, 4);
            ASSERT_EQ(b, a * 2.0f) << y << " " << i;
        }
    }
}

TEST_F(GLLaunch, AnInputInTheOtherOrientationIsReadFlipped)
{
    const Rect rect{3, 1, 23, 14};
    const PixelFormat f = Format(0, 27);
    Pixels a(rect, f, 51), b(rect, f, 52);
    PixelFormat up = f;
    up.flags ^= 2;  // bottom-up rows
    // The bytes stay the same and only their meaning changes: memory row 0 is now the image's
    // bottom row. Upload keeps the rows as they lie, since its source and temporary agree in
    // direction, which leaves the flip to the launch.
    Pixels bUp = b;
    bUp.format = up;
    void* program = Build(kAverage);
    Buffer* s0 = Upload(a);
    Buffer* s1 = Upload(bUp);
    EXPECT_EQ(s1->format.flags, up.flags);
    Buffer* dst = Temp(rect, f);
    Buffer* inputs[2] = {s0, s1};
    // A region off the middle of the rectangles: the flip is the input's
    // whole rectangle's, not the region's.
    const Rect region{5, 2, 19, 6};
    // The parameter list may be null because kAverage has no uniforms besides its samplers.
    ops.RunProgram(&host, device, program, &region, dst, inputs, 2, nullptr);
    const Pixels out = Read(dst, rect, f);
    const int h = rect.y1 - rect.y0;
    for (int y = region.y0; y < region.y1; ++y) {
        // bUp's memory row k holds image row y1 - 1 - k.
        const int mirrored = rect.y0 + (h - 1 - (y - rect.y0));
        // For y 5 the mirrored row is 1 + (12 - 4) = 9; a flip inside the region alone would have
        // given row 2. The index i counts bytes from the rectangle's left edge, so the region
        // starts at byte 8.
        for (int i = (region.x0 - rect.x0) * 4; i < (region.x1 - rect.x0) * 4; ++i) {
            const double want = 0.5 * (a.Row(y)[i] + b.Row(mirrored)[i]) / 255.0;
            ASSERT_LE(std::abs(int(out.Row(y)[i]) - int(Level(want))), 1) << y << " " << i;
        }
    }
}

TEST_F(GLLaunch, AHostInputIsATextureAfterTheLaunchAndItsMemoryIsFreed)
{
    const Rect rect{0, 0, 9, 4};
    const PixelFormat f = Format(0, 27);
    Pixels in(rect, f, 61);
    // A host record with a host block of its own: a texture read back.
    Buffer* t = Upload(in);
    // The pixels move into a block from the test's host, which must be the only one alive:
    // wrapping the image in Upload allocates none.
    ops.SetStorage(&host, device, t, 2);
    ASSERT_EQ(t->kind, VQ::GPGPU::kKindHost);
    EXPECT_EQ(host.blocks, 1);
    Buffer* dst = Temp(rect, f);
    Buffer* inputs[1] = {t};
    // With a null program the launch copies its input unchanged. The input record itself is
    // converted on the way, so a pointer taken from t->data earlier is no longer valid afterwards.
    ops.RunProgram(&host, device, nullptr, &rect, dst, inputs, 1, nullptr);
    EXPECT_EQ(t->kind, VQ::GPGPU::kKindImage);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(host.blocks, 0);
    const Pixels out = Read(dst, rect, f);
    EXPECT_TRUE(VQ::Testing::SamePixels(in, out.bytes.data(), out.stride));
}

TEST_F(GLLaunch, WithoutInputsOneQuadCoversTheRegion)
{
    const Rect whole{0, 0, 12, 8};
    const Rect region{2, 3, 7, 6};
    const PixelFormat f = Format(0, 27);
    void* program = Build(kConstant);
    // Nothing is copied into this buffer first, so the checks outside the 5 by 3 region also
    // require a new temporary to read as zero.
    Buffer* dst = Temp(whole, f);
    const KernelParam params[] = {KernelParam::Floats("colour", 1.0f, 0.0f, 0.5f, 1.0f, 4), KernelParam{}};
    EXPECT_EQ(ops.RunProgram(&host, device, program, &region, dst, nullptr, 0, params), 0);
    const Pixels out = Read(dst, whole, f);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 12; ++x) {
            const bool inside = x >= 2 && x < 7 && y >= 3 && y < 6;
            const uint8_t* p = out.Row(y) + 4 * x;
            const uint8_t want[4] = {uint8_t(inside ? 255 : 0), 0, uint8_t(inside ? 128 : 0), uint8_t(inside ? 255 : 0)};
            // Blue is 0.5, or 127.5 in 8 bits, and may be stored as 127 or 128, so it alone gets a
            // tolerance. The values 0 and 1 have exact bytes.
            ASSERT_LE(std::abs(p[2] - want[2]), 1) << x << "," << y;
            ASSERT_EQ(p[0], want[0]) << x << "," << y;
            ASSERT_EQ(p[1], want[1]) << x << "," << y;
            ASSERT_EQ(p[3], want[3]) << x << "," << y;
        }
    }
}

TEST_F(GLLaunch, ARenderbufferIsDrawnIntoAndReadBack)
{
    const Rect rect{0, 0, 10, 7};
    const PixelFormat f = Format(0, 27);
    Buffer* rb = ops.CreateBuffer(&host, device, &rect, &f, nullptr, 11, 2);
    ASSERT_NE(rb, nullptr);
    buffers.push_back(rb);
    uint64_t words[2] = {0, 0};
    // Query 3 gives the GL name in the first word and the target in the second.
    ASSERT_EQ(ops.GetBufferInfo(&host, device, rb, 3, words), 1);
    EXPECT_EQ(words[1], static_cast<uint64_t>(GL_RENDERBUFFER));
    EXPECT_TRUE(glIsRenderbuffer(static_cast<GLuint>(words[0])));
    void* program = Build(kConstant);
    const KernelParam params[] = {KernelParam::Floats("colour", 0.0f, 1.0f, 0.0f, 1.0f, 4), KernelParam{}};
    ops.RunProgram(&host, device, program, &rect, rb, nullptr, 0, params);
    const Pixels out = Read(rb, rect, f);
    // The expected bytes include zeros, so they are compared by length and not as a string.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(std::memcmp(out.Row(y) + 4 * x, "\x00\xff\x00\xff", 4), 0) << x << "," << y;
}

TEST_F(GLLaunch, TheSwizzleProgramReordersAndScales)
{
    const Rect rect{0, 0, 6, 3};
    const PixelFormat f = Format(5, 27);
    Pixels in(rect, f, 71);
    Buffer* src = Upload(in);
    Buffer* dst = Temp(rect, f);
    // Output channel k takes input channel indices[k], so red and blue change places.
    const int indices[4] = {2, 1, 0, 3};
    VQ::GL::RunSwizzle(&host, Device(), rect, src, dst, 0.5f, indices);
    // The built program is found under the chosen channels followed by the scale: 2, 1, 0, 3 reads
    // as z, y, x, w, and 0.5 is written with six decimals. Changing how the scale is printed would
    // break this lookup.
    EXPECT_TRUE(Device().HasBuiltinEntry("zyxw0.500000"));
    const Pixels out = Read(dst, rect, f);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 6; ++x) {
            for (int k = 0; k < 4; ++k) {
                float a, b;
                std::memcpy(&a, in.Row(y) + 16 * x + 4 * indices[k], 4);
                std::memcpy(&b, out.Row(y) + 16 * x + 4 * k, 4);
                // Halving a float of this size only lowers its exponent, so nothing is rounded.
                ASSERT_EQ(b, 0.5f * a);
            }
        }
    }
}

TEST_F(GLLaunch, MisuseIsRefusedByName)
{
    const Rect rect{0, 0, 4, 4};
    const PixelFormat f = Format(0, 27);
    Buffer* a = Temp(rect, f);
    Buffer* b = Temp(rect, f);
    // Turns a refusal into its text and a launch that goes through into an empty string. The
    // vector comes by value because a const one would not give the pointer to non-const elements
    // that RunProgram is passed.
    auto message = [&](Buffer* output, std::vector<Buffer*> inputs) -> std::string {
        try {
            ops.RunProgram(&host, device, nullptr, &rect, output, inputs.data(), inputs.size(), nullptr);
        } catch (const VQ::Exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message(a, {a}), "Driver_GL_RunProgram: output is an input");
    EXPECT_EQ(message(a, {b, nullptr}), "Driver_GL_RunProgram: missing input");
    EXPECT_EQ(message(nullptr, {b}), "Driver_GL_RunProgram: missing output");
    // The first count past the limit; repeating one buffer is enough to reach it.
    EXPECT_EQ(message(a, std::vector<Buffer*>(33, b)), "Driver_GL_RunProgram: more than 32 inputs");
    // A correct launch after four refusals shows that the device still works, and the check below
    // that no GL error is pending.
    EXPECT_EQ(message(a, {b}), "");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
