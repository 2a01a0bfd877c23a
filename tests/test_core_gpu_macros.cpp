// Kernel interface macro modes and the kernel identifier shortener.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "ip/core/IdentifierShortener.h"
#include "ip/core/KernelMacros.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"
#include "support/TestLayers.h"

namespace {

using namespace VQ::IP;

// Splits at newlines; the newline that ends the text adds no empty last entry, so the size of the
// result is the number of lines written.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(KernelMacroModes, FromStandAloneToFullyFusedAndBack)
{
    // SwitchKernelMacroMode takes the mode by reference and leaves the new one in it. The later
    // calls rely on that: the second starts from 7, the third from 0.
    int mode = 0;
    const std::vector<std::string> there = Lines(SwitchKernelMacroMode(7, mode, false, nullptr));
    EXPECT_EQ(mode, 7);
    ASSERT_EQ(there.size(), 32u);
    // All sixteen #undef lines come before the sixteen #define lines, so entry 16 is the first
    // definition and entry 31 the last.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(there[i].rfind("#undef ", 0), 0u) << there[i];
    EXPECT_EQ(there[16], "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK_F");
    EXPECT_EQ(there[20], "#define GLOBAL_POS_DECL _GLOBAL_POS_DECL_F");
    EXPECT_EQ(there[21], "#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG_F");
    EXPECT_EQ(there[22], "#define FUSE_KERNEL _FUSE_KERNEL_F");
    EXPECT_EQ(there[31], "#define read_imagef_BOUNDS _read_imagef_BOUNDS_F");
    const std::vector<std::string> back = Lines(SwitchKernelMacroMode(0, mode, false, nullptr));
    ASSERT_EQ(back.size(), 32u);
    EXPECT_EQ(back[16], "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK");
    EXPECT_EQ(back[17], "#define write_imagef_flt_BOUNDS _write_imagef_flt_BOUNDS");
    EXPECT_EQ(back[31], "#define read_imagef_BOUNDS _read_imagef_BOUNDS");
    // The mode is already 0, so no bit changes and no text is written.
    EXPECT_EQ(SwitchKernelMacroMode(0, mode, false, nullptr), "");
}

TEST(KernelMacroModes, OnlyTheGroupsWhoseBitsChangeAreRebound)
{
    // Going from 5 to 7 changes bit 2 alone, which rebinds seven macros and none of the READ_IMAGE
    // ones. The whole text is compared, so order counts: WRITE_IMAGE_ARG is undefined before
    // GLOBAL_POS_DECL but defined after it. The three write_imagef macros share one fused form.
    int mode = 5;
    EXPECT_EQ(SwitchKernelMacroMode(7, mode, false, nullptr),
              "#undef GLOBAL_POS_CHECK\n#undef write_imagef_flt_BOUNDS\n#undef write_imagef_raw_BOUNDS\n"
              "#undef write_imagef_BOUNDS\n#undef WRITE_IMAGE_ARG\n#undef GLOBAL_POS_DECL\n#undef FUSE_KERNEL\n"
              "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK_F\n#define write_imagef_flt_BOUNDS _write_imagef_BOUNDS_F\n"
              "#define write_imagef_raw_BOUNDS _write_imagef_BOUNDS_F\n"
              "#define write_imagef_BOUNDS _write_imagef_BOUNDS_F\n#define GLOBAL_POS_DECL _GLOBAL_POS_DECL_F\n"
              "#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG_F\n#define FUSE_KERNEL _FUSE_KERNEL_F\n");
    // Set by hand to start from another mode: 4 to 6 changes bit 2 again, this time with bit 1
    // clear.
    mode = 4;
    const std::string t = SwitchKernelMacroMode(6, mode, false, nullptr);
    EXPECT_NE(t.find("#undef GLOBAL_POS_DECL\n"), std::string::npos);
    EXPECT_NE(t.find("#define GLOBAL_POS_DECL _GLOBAL_POS_DECL_F\n"), std::string::npos);
    EXPECT_EQ(t.find("READ_IMAGE"), std::string::npos);
    // Bit 4 alone: the output is passed in and written by the member.
    mode = 0;
    // WRITE_IMAGE_ARG and FUSE_KERNEL depend on bits 2 and 4 together: with 4 alone they take the
    // forms below, with both bits the _F forms seen above. GLOBAL_POS_CHECK does not follow bit 4,
    // so it is left alone.
    const std::string f = SwitchKernelMacroMode(4, mode, false, nullptr);
    EXPECT_NE(f.find("#define WRITE_IMAGE_ARG _WRITE_IMAGE_POS_ARG\n"), std::string::npos);
    EXPECT_NE(f.find("#define FUSE_KERNEL _FUSE_KERNEL_INLINE\n"), std::string::npos);
    EXPECT_EQ(f.find("GLOBAL_POS_CHECK"), std::string::npos);
}

TEST(KernelMacroModes, ObfuscatedNamesAreTheDriversNames)
{
    // The context holds plain pointers to host and fake. Both are declared before it and so
    // outlive it.
    VQ::Testing::PlainHost host;
    VQ::Testing::FakeDevice fake;
    GPGPUContext c;
    c.host = &host;
    c.ops = &VQ::Testing::FakeDriverOps();
    c.device = &fake;
    // Only these two names have a driver name. The macro and its replacement are translated
    // separately, and READ_IMAGE_DECL, which has no entry, keeps its plain spelling.
    fake.hashed = {{"READ_IMAGE_ARG", "s9a"}, {"_READ_IMAGE_ARG_F", "s9b"}};
    int mode = 0;
    const std::string t = SwitchKernelMacroMode(1, mode, true, &c);
    EXPECT_NE(t.find("#undef s9a\n"), std::string::npos);
    EXPECT_NE(t.find("#define s9a s9b\n"), std::string::npos);
    EXPECT_NE(t.find("#define READ_IMAGE_DECL _READ_IMAGE_DECL_F\n"), std::string::npos);
    c.ops = nullptr;
}

// A node with a chosen key and fuse flags. Its PrepareSource puts a line in front of the text it
// is given, so the test can see where a member's own source lands in the result.
class Member : public FilterBase {
public:
    Member(std::string k, int flags) : key(std::move(k)), flags(flags) {}
    std::string key;
    int flags;
    std::string ProgramKey() const override { return key; }
    int FuseFlags() const override { return flags; }
    std::string PrepareSource(Host*, GPGPUContext*, const PixelFormat&, const std::string& text, bool) override
    {
        return "#define RADIUS 2\n" + text;
    }
};

TEST(KernelMacroModes, AMemberKernelIsNamedAfterItsKey)
{
    VQ::Test::MemoryLayerHost host;
    // The expected mode is the member's flags with bit 4 added: 3 gives 7, 2 gives 6, 1 gives 5.
    // Characters of the key that an identifier can't hold become underscores, so "a.b-c d" is
    // named a_b_c_d.
    struct Case {
        const char* key;
        int flags;
        const char* name;
        int mode;
    } cases[] = {{"clear", 3, "clear", 7}, {"Max_1_0", 2, "Max_1_0", 6}, {"a.b-c d", 1, "a_b_c_d", 5}};
    for (const Case& k : cases) {
        Member m(k.key, k.flags);
        int mode = 0;
        const std::string t = IncludeMemberKernel(m, host, nullptr, PixelFormat{}, "TEXT", false, mode);
        EXPECT_EQ(mode, k.mode) << k.key;
        // Only the end of the text is compared, because the lines that switch the macro mode come
        // before it. kmain is renamed ahead of the member's prepared source, so that source is
        // compiled under the new name.
        const std::string tail = std::string("#undef kmain\n#define kmain ") + k.name + "\n#define RADIUS 2\nTEXT";
        // Without this check a shorter text would make the unsigned subtraction below wrap around,
        // and substr would throw.
        ASSERT_GE(t.size(), tail.size());
        EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << k.key;
    }
}

// --- the shortener ---------------------------------------------------------------

TEST(KernelNameShortener, CodesAreDistinctIdentifiersStartingWithALetter)
{
    std::set<std::string> seen;
    for (uint32_t n = 0; n < 20000; ++n) {
        const std::string c = KernelNameShortener::Code(n);
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c[0]))) << n;
        for (char ch : c)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') << n;
        // The first character has 52 choices and a later one 63. Codes 0 to 51 take one character,
        // 52 to 3275 two (52 * 63 = 3276), and the rest of the range three.
        EXPECT_EQ(c.size(), n < 52 ? 1u : n < 52 * 63 ? 2u : 3u) << n;
        EXPECT_TRUE(seen.insert(c).second) << n;
    }
}

TEST(KernelNameShortener, NewNamesSkipTakenAndReservedCandidates)
{
    KernelNameShortener s;
    s.enabled = true;
    // The name that is itself the candidate gets "_" in front.
    EXPECT_EQ(s.Shorten("ka", false), "_ka");
    EXPECT_EQ(s.Shorten("float4", false), "kb");
    // A repeated request returns the name already given and adds no second line to the
    // definitions. The counter moved on after "_ka", which is why float4 got kb.
    EXPECT_EQ(s.Shorten("float4", false), "kb");
    EXPECT_EQ(s.definitions, "#define _ka ka\n#define kb float4\n");

    // "kernel" is never handed out.
    uint32_t n = 0;
    // Finds the code that would complete "k" to "kernel". A counter started there makes the
    // reserved word the first candidate, so the name must come from the next code.
    while (KernelNameShortener::Code(n) != "ernel")
        ++n;
    KernelNameShortener k;
    k.enabled = true;
    k.counter = static_cast<int32_t>(n);
    EXPECT_EQ(k.Shorten("x", false), "k" + KernelNameShortener::Code(n + 1));

    // A short name an import took is skipped.
    KernelNameShortener i;
    i.ImportDefines("#define ka some_long_name\n");
    // Enabled only after the import, which works without it. The imported name still resolves to
    // ka, while a new name has to move on to kb.
    i.enabled = true;
    EXPECT_EQ(i.Shorten("y", false), "kb");
    EXPECT_EQ(i.Shorten("some_long_name", false), "ka");

    // Into the graph: the line waits for a closure.
    KernelNameShortener g;
    g.enabled = true;
    const std::string a = g.Shorten("alpha", true), b = g.Shorten("beta", true);
    // Here b needs a, so the closure of b writes a's line first. Each line is written once: a
    // second closure of b is empty, and that of c leaves out ka, which is already written.
    KernelNameShortener::AddDependency(g.graph, b, a);
    EXPECT_EQ(g.definitions, "");
    EXPECT_EQ(g.Closure(b), "#define ka alpha\n#define kb beta\n");
    EXPECT_EQ(g.Closure(b), "");
    const std::string c = g.Shorten("gamma", true);
    KernelNameShortener::AddDependency(g.graph, c, a);
    EXPECT_EQ(g.Closure(c), "#define kc gamma\n");
    EXPECT_EQ(g.Closure("unknown"), "");
}

TEST(KernelNameShortener, DisabledOnlyImportedNamesApply)
{
    KernelNameShortener s;
    EXPECT_EQ(s.Shorten("float4", false), "float4");
    EXPECT_EQ(s.definitions, "");
    // The shorter side of a line becomes the short name, whichever side it stands on: float4 maps
    // to f4 and LONGNAME to ab. A macro with parameters, one without a value, a line that starts
    // with a blank and a pair of equal length (SAME, abcd) are passed over. The last line counts
    // without a newline.
    s.ImportDefines(
        "#define f4 float4\n"
        "#define LONGNAME ab\n"
        "#define F(x) (x)\n"
        "#define NOVALUE\n"
        " #define i4 int4\n"
        "#define SAME abcd\n"
        "#define last_one_here v");
    EXPECT_EQ(s.Shorten("float4", false), "f4");
    EXPECT_EQ(s.Shorten("LONGNAME", false), "ab");
    EXPECT_EQ(s.Shorten("int4", false), "int4");
    EXPECT_EQ(s.Shorten("NOVALUE", false), "NOVALUE");
    EXPECT_EQ(s.Shorten("last_one_here", false), "v");
    EXPECT_EQ(s.Shorten("(x)", false), "(x)");
    // Holds the short names alone; the lines passed over leave nothing behind.
    EXPECT_EQ(s.used, (std::set<std::string>{"f4", "ab", "v"}));
}

TEST(KernelNameShortener, ImportReadsEachLineOnItsOwn)
{
    // A name alone on its line, with blanks or a carriage return after it,
    // defines nothing; the first word of the next line is not its value.
    const struct {
        const char* text;
        // Maps each full name to its short one, the direction in which Shorten looks names up.
        std::map<std::string, std::string> names;
    } cases[] = {
        {"#define FOO \nfloat4 Twice(float4 v);\n", {}},
        {"#define FOO\r\nfloat4 Twice(float4 v);\r\n", {}},
        {"#define FOO \t\r\nfloat4 Twice(float4 v);\n", {}},
        {"#define FOO \r\n", {}},
        {"#define FOO \r", {}},
        {"#define \r\nfloat4\n", {}},
        {"#define f4 float4\r\n#define LONGNAME ab \r\nint4\r\n", {{"float4", "f4"}, {"LONGNAME", "ab"}}},
        {"#define FOO \n#define i4 int4 \n", {{"int4", "i4"}}},
        {"#define FOO\r\n#define i4\tint4\r\n#define BAR \r\nuint4", {{"int4", "i4"}}},
    };
    for (const auto& c : cases) {
        KernelNameShortener s;
        s.ImportDefines(c.text);
        EXPECT_EQ(s.names, c.names) << c.text;
        // A value read across the line end would show here: FOO is shorter than float4, so float4
        // would come back as FOO.
        EXPECT_EQ(s.Shorten("float4", false), c.names.count("float4") ? c.names.at("float4") : "float4") << c.text;
        // The used set must match the short names exactly, since a stray entry would keep a free
        // name from being handed out.
        std::set<std::string> shortNames;
        for (const auto& [full, shortName] : c.names)
            shortNames.insert(shortName);
        EXPECT_EQ(s.used, shortNames) << c.text;
    }
}

} // namespace
