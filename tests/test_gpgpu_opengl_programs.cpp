// OpenGL programs from annotated GLSL: the annotation reader, the version
// fitting and generated vertex stage as text, and builds on llvmpipe with
// their failures and the built-in programs' cache.
#include <GL/glew.h>

#include <clocale>
#include <string>

#include "gpgpu/OpenGLContext.h"
#include "gpgpu/OpenGLProgram.h"
#include "host/Exception.h"
#include "test_gpgpu_opengl_fixture.h"

namespace {

using VQ::GL::Annotations;
using VQ::GL::ReadAnnotations;
using VQ::Testing::GLTest;

// A point program: gain and offset applied to every channel of one input.
const char kPointProgram[] =
    "//program main\n"
    "//var samplerRECT src :  : src : 2 : 1\n"
    "//var float2 pos : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float gain :  : gain : 3 : 1\n"
    "//var float offset :  : offset : 4 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "in vec4 TEX0;\n"
    "out vec4 COL0;\n"
    "uniform sampler2DRect src;\n"
    "uniform float gain;\n"
    "uniform float offset;\n"
    "void main() { COL0 = texture(src, TEX0.xy) * gain + offset; }\n";

// Builds the text and answers what went wrong, or an empty string when the build succeeds. The
// program of a successful build is freed at once, inside the same try, so an exception from the
// free would be answered too.
std::string BuildError(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host* host, void* device, const std::string& text)
{
    try {
        // The size leaves out the terminating zero, unlike the sizeof used for kPointProgram
        // further down, so builds are tried with and without it.
        void* p = ops.BuildProgram(host, device, text.c_str(), text.size(), nullptr, nullptr);
        ops.FreeProgram(host, device, p);
    } catch (const VQ::Exception& e) {
        return e.what();
    }
    return "";
}

TEST(GLAnnotations, DeclarationsAreReadByKindInOrderOfAppearance)
{
    // Each line tries one rule: the dollar sign before TEX0 is dropped, the blanks around m are
    // trimmed, and a parameter bound to TEXUNIT0 is not listed. A line without its colon fields,
    // an indented line and a semantic line count for nothing.
    const char text[] =
        "//var samplerRECT a :  : a : 2 : 1\n"
        "//var float k :  : k : 3 : 1\n"
        "//var float2 p0 : $vin.TEXCOORD0 : $TEX0 : 0 : 1\n"
        "//var samplerRECT b :  : b : 5 : 1\n"
        "//var float4 o : $vout.COLOR : COL0 : 1 : 1\n"
        "//var float4 o2 : $vout.COLOR1 : COL1 : 1 : 1\n"
        "//var float3 m :  :  m  : 6 : 1\n"
        "//var float2 p1 : $vin.TEXCOORD1 : TEX1 : 0 : 1\n"
        "//var float hidden : TEXUNIT0 : h : 3 : 1\n"
        "//var float broken\n"
        "  //var float notAtLineStart :  : n : 3 : 1\n"
        "//semantic main.a\n";
    const Annotations a = ReadAnnotations(text);
    EXPECT_EQ(a.samplers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.parameters, (std::vector<std::string>{"k", "m"}));
    EXPECT_EQ(a.texCoords, (std::vector<std::string>{"TEX0", "TEX1"}));
    // Two outputs are declared; the one bound to plain COLOR is taken and COLOR1 is passed over.
    EXPECT_EQ(a.colourOutput, "COL0");
    EXPECT_EQ(a.samplerLines, 2);
}

TEST(GLAnnotations, TheDriversGlslVersionIsReadFromItsText)
{
    struct Case {
        const char* text;
        int version;
    };
    // Major and minor are joined, so "1.30" gives 130, and the result is capped: "4.50" would be
    // 450 and becomes 420. Words before the number are skipped. Text without a complete
    // major.minor pair, such as "4" or "4.", falls back to 130 like null does, while a major
    // number too long for any integer type ends at the cap.
    const Case cases[] = {{"4.50", 420},  {"4.60 NVIDIA", 420}, {"1.30", 130}, {"1.10", 110},
                          {"OpenGL ES GLSL ES 3.20", 320}, {"garbage", 130}, {nullptr, 130}, {"4", 130},
                          {"99999999999999999999.5", 420}, {"4.", 130}};
    for (const Case& c : cases)
        EXPECT_EQ(VQ::GL::GlslVersionOf(c.text), c.version) << (c.text ? c.text : "null");
}

TEST(GLAnnotations, AnOlderVersionDirectiveIsReplacedNotDoubled)
{
    using VQ::GL::FitVersion;
    // Without a directive, one is put in front of the text.
    EXPECT_EQ(FitVersion("void main() {}\n", 420), "#version 420\nvoid main() {}\n");
    EXPECT_EQ(FitVersion("#version 110\nvoid main() {}\n", 420), "#version 420\nvoid main() {}\n");
    // The directive is replaced where it stands, so a comment ahead of it keeps its place.
    EXPECT_EQ(FitVersion("// head\n#version 130\nx\n", 330), "// head\n#version 330\nx\n");
    // A directive newer than the wanted version is left alone; the version is only ever raised.
    EXPECT_EQ(FitVersion("#version 450\nx\n", 420), "#version 450\nx\n");
    EXPECT_EQ(FitVersion("#version 420\nx\n", 420), "#version 420\nx\n");
    // A number that overflows counts as newer and stays, whereas a directive with no number, in
    // the next case, counts as older and is replaced.
    EXPECT_EQ(FitVersion("#version 99999999999999999999\nx\n", 420), "#version 99999999999999999999\nx\n");
    EXPECT_EQ(FitVersion("#version\nx\n", 420), "#version 420\nx\n");
}

TEST(GLAnnotations, TheVertexStagePassesEachTextureCoordinateThrough)
{
    // The expected main scales the position and subtracts one. With a scale of 2/5, an x of 0
    // lands on -1 and an x of 5 on 1, the edges of clip space. The zero factor makes z always -1,
    // and w passes unchanged because nothing is subtracted from it.
    const std::string v = VQ::GL::VertexStageFor({"TEX0", "TEX1"}, 420);
    const std::string expected =
        "#version 420\n"
        "#ifdef GL_ES\nprecision highp float;\n#endif\n"
        "uniform vec2 in_viewportScale;\n"
        "in vec4 in_Position;\n"
        "in vec4 in_TEX0;\n"
        "in vec4 in_TEX1;\n"
        "out vec4 TEX0;\n"
        "out vec4 TEX1;\n"
        "void main(void)\n{\n"
        "    gl_Position = in_Position * vec4(in_viewportScale.x, in_viewportScale.y, 0.0, 1.0) - "
        "vec4(1.0, 1.0, 1.0, 0.0);\n"
        "    TEX0 = in_TEX0;\n"
        "    TEX1 = in_TEX1;\n"
        "}\n";
    EXPECT_EQ(v, expected);
}

TEST(GLAnnotations, TheSwizzleProgramIsNamedAndWrittenInTheCLocale)
{
    // A decimal comma would break both the name and the GLSL.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The name is copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = old ? old : "C";
    // Where this locale is not installed the call changes nothing, and the expectations below hold
    // in the old locale as well.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    const int indices[4] = {2, 1, 0, 3};
    const std::string name = VQ::GL::SwizzleProgramName(1.0f, indices);
    const std::string text = VQ::GL::SwizzleProgramText(1.0f, indices);
    // Restored before the first expectation, so that an ASSERT that leaves the test early cannot
    // leave the other tests with a foreign locale.
    std::setlocale(LC_ALL, saved.c_str());
    // Each index picks a letter from xyzw, so 2, 1, 0, 3 spells zyxw; the factor follows with six
    // decimals. Together they make the name distinct for each pairing used here.
    EXPECT_EQ(name, "zyxw1.000000");
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("//profile glslf\n//program main\n//semantic main.src\n", 0), 0u) << text;
    const size_t read = text.find("rgba = texture2DRect(src, TEX0.xy);\n");
    const size_t line = text.find("    rgba = 1.000000 * rgba.zyxw;\n");
    const size_t write = text.find("COL0 = rgba;");
    // The finds must succeed before they are compared: npos is the largest size_t, so a missing
    // line would otherwise pass as coming after the read.
    ASSERT_NE(read, std::string::npos);
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(read, line);
    EXPECT_LT(line, write);
    const int other[4] = {3, 0, 1, 2};
    EXPECT_EQ(VQ::GL::SwizzleProgramName(0.25f, other), "wxyz0.250000");
}

TEST_F(GLTest, ATextWithoutVersionIsCompiledWithTheDriversVersionAndAVertexStage)
{
    void* p = ops.BuildProgram(&host, device, kPointProgram, sizeof kPointProgram, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    auto* sl = static_cast<VQ::GL::SL::Program*>(p);
    // The text has no directive of its own, so the fitted version line comes first and the
    // annotations follow unchanged.
    EXPECT_EQ(sl->fragmentText.rfind("#version 420\n//program main\n", 0), 0u);
    EXPECT_EQ(sl->vertexText, VQ::GL::VertexStageFor({"TEX0"}, 420));
    EXPECT_GE(sl->samplers[0], 0);
    // Locations are stored in the order of the annotations: gain is 0 and offset is 1. Slot 2 has
    // no parameter and holds -1, the value OpenGL also uses for a uniform that was not found.
    EXPECT_GE(sl->parameters[0], 0);
    EXPECT_GE(sl->parameters[1], 0);
    EXPECT_EQ(sl->parameters[2], -1);
    // Two attributes are expected because the vertex stage for one texture coordinate declares
    // in_Position and in_TEX0.
    EXPECT_GE(sl->attributes[0], 0);
    EXPECT_GE(sl->attributes[1], 0);
    EXPECT_GE(sl->viewportScale, 0);
    ops.FreeProgram(&host, device, p);
    // Freeing a null program must be harmless.
    ops.FreeProgram(&host, device, nullptr);
}

TEST_F(GLTest, AnOlderVersionLineInTheTextCompiles)
{
    // The directive pushes the annotations down to the second line, where they still have to be
    // found for TEX0 to reach the fragment stage.
    const std::string text = std::string("#version 130\n") + kPointProgram;
    EXPECT_EQ(BuildError(ops, &host, device, text), "");
}

TEST_F(GLTest, BuildFailuresNameTheirCause)
{
    std::string unused = kPointProgram;
    // The 15 characters of "* gain + offset" shrink to "+ offset". The uniform gain is still
    // declared but no longer used, so the GLSL linker drops it and it has no location, although
    // its annotation asks for it.
    unused.replace(unused.find("* gain + offset"), 15, "+ offset");
    EXPECT_EQ(BuildError(ops, &host, device, unused), "GLSL compile error: Missing parameter \"gain\"");

    // Here the annotation names a sampler that the GLSL never declares.
    std::string sampler = "//var samplerRECT ghost :  : ghost : 2 : 1\n";
    sampler += kPointProgram;
    EXPECT_EQ(BuildError(ops, &host, device, sampler), "GLSL compile error: Missing sampler \"ghost\"");

    const std::string broken = std::string(kPointProgram) + "this is not GLSL\n";
    const std::string e = BuildError(ops, &host, device, broken);
    // The rest of the message is the driver's own log, whose wording varies, so only the prefix
    // and the presence of something after it are checked.
    EXPECT_EQ(e.rfind("GLSL compile error: ", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("GLSL compile error: ").size());
}

TEST_F(GLTest, MoreThan32SamplersOrParametersAreRefused)
{
    std::string samplers, parameters;
    // 33 is one past the limit. None of these names exists in the GLSL, yet the error is about the
    // count and not about a missing name, so the count has to be checked first.
    for (int i = 0; i < 33; ++i) {
        samplers += "//var samplerRECT s" + std::to_string(i) + " :  : s" + std::to_string(i) + " : 2 : 1\n";
        parameters += "//var float k" + std::to_string(i) + " :  : k" + std::to_string(i) + " : 3 : 1\n";
    }
    EXPECT_EQ(BuildError(ops, &host, device, samplers + kPointProgram), "GLSL compile error: More than 32 samplers");
    EXPECT_EQ(BuildError(ops, &host, device, parameters + kPointProgram),
              "GLSL compile error: More than 32 parameters");
}

TEST_F(GLTest, AFailedBuiltInBuildIsReportedUntilEndUse)
{
    // What a built-in's first use does: an entry, then its build.
    auto& entry = Device().AddProgram("broken");
    entry.ops = &ops;
    entry.host = &host;
    // The exception comes before the assignment, so the entry stays in the device without a
    // program. That state is what FindProgram reports as an earlier failure.
    EXPECT_THROW(entry.program = ops.BuildProgram(&host, device, "not GLSL", 8, nullptr, nullptr), VQ::Exception);
    // Asked twice, because reporting the failure must not clear it.
    for (int i = 0; i < 2; ++i) {
        try {
            Device().FindProgram("broken");
            ADD_FAILURE() << "no failure reported";
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), "Previous OpenGL build failure: broken");
        }
    }
    // A name that was never added gives null and does not throw, which keeps "not built yet" apart
    // from "failed".
    EXPECT_EQ(Device().FindProgram("absent"), nullptr);
    // EndUse drops the failed entry too, so in the next use the name is unknown again and could be
    // built afresh.
    ops.EndUse(&host, device);
    ops.BeginUse(&host, device);
    EXPECT_EQ(Device().FindProgram("broken"), nullptr);
}

TEST_F(GLTest, BuiltInProgramsLastUntilEndUse)
{
    const VQ::IP::Rect rect{0, 0, 5, 3};
    const VQ::IP::PixelFormat format;
    VQ::GPGPU::Buffer* a = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* b = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* inputs[1] = {a};
    // A null program stands for the built-in that the device keeps under the name "null".
    ops.RunProgram(&host, device, nullptr, &rect, b, inputs, 1, nullptr);
    VQ::GL::Program* copy = Device().FindProgram("null");
    ASSERT_NE(copy, nullptr);
    ops.RunProgram(&host, device, nullptr, &rect, b, inputs, 1, nullptr);
    EXPECT_EQ(Device().FindProgram("null"), copy);  // built once
    ops.FreeBuffer(&host, device, a);
    ops.FreeBuffer(&host, device, b);
    ops.EndUse(&host, device);
    ops.BeginUse(&host, device);
    // Asks for the entry itself, so a leftover entry without a program would also be noticed.
    EXPECT_FALSE(Device().HasBuiltinEntry("null"));
}

TEST(GLDeviceEnd, ADeviceDroppedInsideAUseFreesItsBuiltInsAndCachedBuffers)
{
    // The leak checker of the sanitizer build is the judge here.
    VQ::Testing::GLPlainHost host;
    const auto& ops = VQ::GPGPU::OpenGLDriver();
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
    ASSERT_NE(device, nullptr);
    ops.BeginUse(&host, device);
    const VQ::IP::Rect rect{0, 0, 6, 2};
    const VQ::IP::PixelFormat format;
    VQ::GPGPU::Buffer* a = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* b = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* inputs[1] = {a};
    const int indices[4] = {1, 2, 3, 0};
    // This and the run below leave two different built-ins in the device, so that its end has more
    // than one to free.
    VQ::GL::RunSwizzle(&host, *static_cast<VQ::GPGPU::GLDevice*>(device), rect, a, b, 1.0f, indices);
    ops.RunProgram(&host, device, nullptr, &rect, b, inputs, 1, nullptr);
    ops.FreeBuffer(&host, device, a);  // into the cache
    ops.FreeBuffer(&host, device, b);
    // Both buffers have the same size and format, and the cache holds each of them separately.
    EXPECT_EQ(static_cast<VQ::GPGPU::GLDevice*>(device)->cache.Count(), 2u);
    // There is no EndUse before this on purpose: destroying the device has to release the
    // built-ins and the cached buffers itself, and leave no context recorded as current.
    ops.DestroyDevice(&host, device);
    EXPECT_EQ(VQ::GL::ContextRecord::Current().context, nullptr);
}

} // namespace
