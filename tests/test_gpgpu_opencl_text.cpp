// The OpenCL back end's pure rules, checked against worked values: error
// names, the option grammar, digests, the program-cache file layout, the
// device ranking and the known-bad driver rule, hashed identifiers, option
// rewriting and the generated conversion kernels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpgpu/DeviceOptions.h"
#include "gpgpu/Digest.h"
#include "gpgpu/OpenCLConvertSource.h"
#include "gpgpu/OpenCLDeviceList.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"
#include "gpgpu/ProgramCacheFile.h"
#include "host/Exception.h"

namespace {

using namespace VQ::GPGPU;

// The codes sit on both sides of each edge of the named ranges: -14 has a name and -15 has none,
// -29 has none and -30 has one, -68 has one and -69 has none. Codes -15 and -16 are expected as
// "Unknown" although OpenCL 1.2 headers name them, so extending the table means changing these
// rows too.
TEST(OpenCLText, ErrorNames)
{
    struct Case {
        int code;
        const char* name;
    } cases[] = {{-1, "CL_DEVICE_NOT_FOUND"},      {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
                 {-15, "Unknown"},                  {-16, "Unknown"},
                 {-29, "Unknown"},                  {-30, "CL_INVALID_VALUE"},
                 {-46, "CL_INVALID_KERNEL_NAME"},   {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
                 {-69, "Unknown"},                  {-1000, "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR"},
                 {-1001, "CL_PLATFORM_NOT_FOUND_KHR"}, {-1058, "CL_INVALID_PARTITION_COUNT_EXT"},
                 {-1059, "CL_INVALID_PARTITION_NAME_EXT"}, {-9999, "Unknown"},
                 {5, "Unknown"}};
    for (const Case& c : cases)
        EXPECT_STREQ(OpenCLErrorName(c.code), c.name) << c.code;
    // Success has no name at all: the result is a null pointer, not "Unknown", so a caller must
    // test it before printing.
    EXPECT_EQ(OpenCLErrorName(0), nullptr);
    try {
        // FAIL() is reached only if this call returns. An exception of another type would pass the
        // handler by and fail the test through GoogleTest.
        ThrowOpenCLError(-46);
        FAIL();
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_INVALID_KERNEL_NAME");
    }
}

TEST(OpenCLText, HasWordNeedsWholeWords)
{
    EXPECT_TRUE(HasWord("cl_khr_fp16", "cl_khr_icd cl_khr_fp16"));
    EXPECT_TRUE(HasWord("cl_khr_fp16", "cl_khr_fp16\tcl_x"));
    // Finding the text is not enough: in the first word a "4" follows it, in the second an "x"
    // precedes it.
    EXPECT_FALSE(HasWord("cl_khr_fp16", "cl_khr_fp164 xcl_khr_fp16"));
    // An empty word is found in no list, although a plain substring search would find it
    // everywhere.
    EXPECT_FALSE(HasWord("", "a"));
    EXPECT_FALSE(HasWord(nullptr, "a"));
    EXPECT_FALSE(HasWord("a", nullptr));
}

TEST(OpenCLText, OptionWordsMatchByPrefixAndSkipUnknownWords)
{
    const char* keys[] = {"device=", "async=", "enable="};
    std::vector<std::pair<int, std::string>> seen;
    // The callback gets the key's index in the array and the text after the "=". Leading and
    // doubled spaces yield no empty words, "junk" fits no key and is passed over, and calls come
    // in the order of the text.
    ParseDeviceOptions("  device=cpu  junk async=1 enable=none", keys, 3,
                       [&](int k, std::string_view v) { seen.emplace_back(k, std::string(v)); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<int, std::string>{0, "cpu"}));
    EXPECT_EQ(seen[1], (std::pair<int, std::string>{1, "1"}));
    EXPECT_EQ(seen[2], (std::pair<int, std::string>{2, "none"}));
    // Tabs are no separators: the value runs on.
    seen.clear();
    ParseDeviceOptions("device=gpu\tasync=1", keys, 3, [&](int k, std::string_view v) { seen.emplace_back(k, std::string(v)); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, "gpu\tasync=1");
    // Null option text means no options, so the callback must not run.
    ParseDeviceOptions(nullptr, keys, 3, [&](int, std::string_view) { FAIL(); });
    EXPECT_TRUE(OptionIsFalse("none"));
    // "0.5" counts as false, and "on" below does not count as true, so these tests are neither
    // numeric nor a list of every usual spelling.
    EXPECT_TRUE(OptionIsFalse("0.5"));
    EXPECT_TRUE(OptionIsTrue("yes"));
    EXPECT_FALSE(OptionIsTrue("on"));
}

TEST(OpenCLText, DigestsOfPublishedVectors)
{
    Sha1 sha;
    sha.Update("abc", 3);
    EXPECT_EQ(sha.HexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha.New();
    EXPECT_EQ(sha.HexDigest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const std::string million(1000000, 'a');
    // No New() comes before this update: HexDigest has to leave the object ready for another
    // message. The million bytes are exactly 15625 blocks of 64, so the padding needs a block of
    // its own.
    sha.Update(million.data(), static_cast<uint32_t>(million.size()));
    EXPECT_EQ(sha.HexDigest(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    Md5 md5;
    md5.Update("abc", 3);
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    // Asking again does not repeat the digest. The first call ended the message, so a caller that
    // needs the text twice must keep it.
    EXPECT_EQ(md5.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    md5.Update(fox.data(), fox.size());
    EXPECT_EQ(md5.HexDigest(), "9e107d9d372bb6826bd81d3542a419d6");
}

// A consistent entry for two devices: the sizes 3 and 5 add up to the 8 payload bytes, and the
// digest bytes run 0, 7, 14 up to 133, so a shifted or reordered copy shows.
ProgramCacheEntry SampleEntry()
{
    ProgramCacheEntry e;
    for (int i = 0; i < 20; ++i)
        e.deviceDigest[i] = static_cast<uint8_t>(i * 7);
    e.sizes = {3, 5};
    e.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    return e;
}

TEST(OpenCLText, CacheFileLayoutAndChecks)
{
    const ProgramCacheEntry e = SampleEntry();
    const std::vector<uint8_t> bytes = FormatProgramCacheFile(e);
    // The header takes 48 bytes: 40 for the two digests and 8 for the count. Two sizes of 8 bytes
    // follow at 48 and 56, and the payload starts at 64, which gives 72 in all.
    ASSERT_EQ(bytes.size(), 48u + 16 + 8);
    EXPECT_EQ(bytes[40], 2);  // count, little-endian
    EXPECT_EQ(bytes[48], 3);
    EXPECT_EQ(bytes[56], 5);
    ProgramCacheEntry back;
    // The caller supplies the device digest and device count it expects; the file must agree with
    // both.
    ASSERT_TRUE(ParseProgramCacheFile(bytes.data(), bytes.size(), e.deviceDigest, 2, back));
    EXPECT_EQ(back.sizes, e.sizes);
    EXPECT_EQ(back.payload, e.payload);

    struct Case {
        const char* what;
        size_t at;  // byte changed, or the new length for a cut
        bool cut;
        uint64_t count;
    } cases[] = {
        {"device digest", 0, false, 2},   {"payload digest", 25, false, 2}, {"one payload byte", 70, false, 2},
        {"a size", 48, false, 2},         {"truncated payload", 60, true, 2}, {"truncated sizes", 50, true, 2},
        {"header only", 47, true, 2},     {"other device count", 0, false, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        // Each case spoils one thing. A cut shortens the file: 60 ends inside the second size, 50
        // inside the first, and 47 is one byte short of a header. Otherwise one bit is flipped,
        // turning the size 3 into 19, for example. With a count of 1 the bytes stay intact and
        // only the caller's expectation differs.
        if (c.cut)
            b.resize(c.at);
        else if (c.count == 2)
            b[c.at] ^= 0x10;
        ProgramCacheEntry out;
        EXPECT_FALSE(ParseProgramCacheFile(b.data(), b.size(), e.deviceDigest, c.count, out)) << c.what;
    }
    // Sizes that overflow when summed are refused before anything is read.
    std::vector<uint8_t> b = bytes;
    // The first size becomes 2^64 - 1. Added to 5 it wraps round to 4, which a check on the plain
    // sum would take to fit in the 8 payload bytes.
    for (int i = 0; i < 8; ++i)
        b[48 + i] = 0xFF;
    ProgramCacheEntry out;
    EXPECT_FALSE(ParseProgramCacheFile(b.data(), b.size(), e.deviceDigest, 2, out));
}

// Fills in what the ranking and the driver rule are tested on; the other fields keep their
// defaults.
OpenCL_Device Record(const char* vendor, const char* name, const char* driver, int major, int minor, uint32_t units,
                     uint32_t clock)
{
    OpenCL_Device d;
    d.vendor = vendor;
    d.name = name;
    d.driver = driver;
    d.clMajor = major;
    d.clMinor = minor;
    d.computeUnits = units;
    d.clockMHz = clock;
    return d;
}

// Versions compare character by character. "10.18.10.4358" is refused because "1" sorts before
// "9", "9.17.10.28751" passes because it extends the limit, and an empty version sorts before
// everything. The vendor must match in full: plain "Intel" escapes the rule even with driver
// "1.0".
TEST(OpenCLText, KnownBadIntelDriversCompareAsText)
{
    struct Case {
        const char* vendor;
        const char* name;
        const char* driver;
        bool enabled;
    } cases[] = {
        {"Intel(R) Corporation", "Intel(R) HD Graphics 4000", "9.17.10.2874", false},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 4000", "9.17.10.2875", true},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 4000", "9.17.10.28751", true},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 2500", "6.14.10.5420", false},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 2500", "6.14.10.5421", true},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 4000", "10.18.10.4358", false},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 4000", "", false},
        {"Intel", "Intel(R) HD Graphics 4000", "1.0", true},
        {"Intel(R) Corporation", "Intel(R) HD Graphics 5000", "1.0", true},
    };
    for (const Case& c : cases) {
        OpenCL_Device d = Record(c.vendor, c.name, c.driver, 1, 2, 1, 1);
        d.ApplyKnownBadDriverRule();
        EXPECT_EQ(d.Enabled, c.enabled) << c.name << " " << c.driver;
    }
}

TEST(OpenCLText, RankingAndIntelFilter)
{
    OpenCLDeviceList list = {Record("Intel(R) Corporation", "a", "", 1, 2, 20, 1000),
                             Record("NVIDIA Corporation", "b", "", 1, 2, 8, 1000),
                             Record("Other", "c", "", 2, 0, 1, 1),
                             Record("Other", "d", "", 1, 2, 8, 1000)};
    // Device "a" has the most compute units at the shared 1000 MHz clock and still goes last, so
    // the vendor outweighs size. "b" and "d" tie, which needs a stable sort.
    RankDevices(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "c");  // newer OpenCL first, whatever its size
    EXPECT_EQ(list[1].name, "b");  // equal keys keep their order
    EXPECT_EQ(list[2].name, "d");
    EXPECT_EQ(list[3].name, "a");  // Intel after the others

    OpenCLDeviceList onlyIntel = {Record("Intel", "x", "", 1, 2, 1, 1), Record("Intel(R) Corporation", "y", "", 1, 2, 1, 1)};
    // Both devices are Intel's, so dropping them would leave nothing to run on; the list stays as
    // it is.
    DropIntelUnlessOnly(onlyIntel);
    EXPECT_EQ(onlyIntel.size(), 2u);
    OpenCLDeviceList mixed = {Record("Intel Inc.", "x", "", 1, 2, 1, 1), Record("NVIDIA", "y", "", 1, 2, 1, 1)};
    EXPECT_FALSE(mixed[0].IsIntel());
    // The filter matches vendors more loosely than IsIntel(): "Intel Inc." was just denied there,
    // yet it is dropped here.
    DropIntelUnlessOnly(mixed);
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].name, "y");
}

TEST(OpenCLText, HashedNamesAndOptionMacros)
{
    const std::string h = HashedName("kmain");
    // One letter and 32 hex digits. The leading letter keeps the name a valid identifier when the
    // digest starts with a digit.
    ASSERT_EQ(h.size(), 33u);
    EXPECT_EQ(h[0], 's');
    Md5 md5;
    // The length 12 is the 7 characters of the prefix and the 5 of "kmain".
    md5.Update("VQGPGPUkmain", 12);
    EXPECT_EQ(h, "s" + md5.HexDigest());

    // Macro names after "-D " are hashed, and so is a value that is itself an identifier, such as
    // FAST. Numbers, the type name float, "-Dx" written without a space and words outside a
    // definition stay as they are.
    const std::string in = "-D FAKE_IMAGE_SUPPORT -D USE_NATIVE=1 -D N=16 -D MODE=FAST -D T=float -Dx -cl-fast x";
    const std::string want = "-D " + HashedName("FAKE_IMAGE_SUPPORT") + " -D " + HashedName("USE_NATIVE") + "=1 -D " +
                             HashedName("N") + "=16 -D " + HashedName("MODE") + "=" + HashedName("FAST") + " -D " +
                             HashedName("T") + "=float -Dx -cl-fast x";
    EXPECT_EQ(HashOptionMacros(in), want);
    EXPECT_EQ(HashOptionMacros("-cl-mad-enable"), "-cl-mad-enable");
    EXPECT_EQ(HashOptionMacros("-"), "-");
}

TEST(OpenCLText, PragmaUnrollLinesAreRemovedWhole)
{
    EXPECT_EQ(StripPragmaUnroll("a\n#pragma unroll 4\nb\n"), "a\nb\n");
    // With CRLF line ends the removal stops at the carriage return, so the line feed stays behind
    // as an empty line.
    EXPECT_EQ(StripPragmaUnroll("a\r\n#pragma unroll\r\nb"), "a\r\n\nb");
    EXPECT_EQ(StripPragmaUnroll("a\n#pragma unroll"), "a\n");
}

TEST(OpenCLText, ConversionNamesAndKernels)
{
    VQ::IP::PixelFormat argb;
    argb.order = 108;
    VQ::IP::PixelFormat rgba;
    int map[4];
    // The order of the arguments matters: swapping them gives the inverse map, yzwx here and wxyz
    // below, and applying both restores the pixel.
    SwizzleMap(27, 108, map);
    EXPECT_EQ(ConversionName({argb, false}, {rgba, false}, 1.0f, map), "yzwx1.000000");
    SwizzleMap(108, 27, map);
    // The suffix appears because the destination is a buffer object; the image destination above
    // has none.
    EXPECT_EQ(ConversionName({rgba, false}, {argb, true}, 1.0f, map), "wxyz1.000000_dst_0_4");

    // A float buffer into a half buffer without cl_khr_fp16: ushort4 storage
    // written through the helper functions.
    VQ::IP::PixelFormat f32, f16;
    f32.type = VQ::IP::PixelFormat::kFloat;
    f16.type = VQ::IP::PixelFormat::kHalf;
    const int id[4] = {0, 1, 2, 3};
    const std::string text = ConversionSource({f32, true}, {f16, true}, 1.0f, id, false);
    EXPECT_NE(text.find("__global ushort4* dstImage"), std::string::npos) << text;
    EXPECT_NE(text.find("VQ_vstorea_half4("), std::string::npos) << text;
    EXPECT_NE(text.find("#pragma OPENCL EXTENSION cl_khr_fp16 : enable"), std::string::npos);

    VQ::IP::PixelFormat u16;
    u16.type = VQ::IP::PixelFormat::kU16;
    VQ::IP::PixelFormat u8;
    // Each prefix leaves exactly one parenthesis open, which the code that appends the pixel
    // expression has to close.
    EXPECT_EQ(ConversionPrefix(u8, u8), "(");
    // Float 1.0 becomes 65535. Saturation holds 1.5 at 65535 instead of letting it wrap.
    EXPECT_EQ(ConversionPrefix(f32, u16), "convert_ushort4_sat_rte((float4)(65535) * ");
    EXPECT_EQ(ConversionPrefix(u8, f32), "((float4)(1.f/255) * convert_float4");
    // The newline belongs to the buffer kernel's expected name; the image one has neither suffix
    // nor newline.
    EXPECT_EQ(ClearName(u16, true), "clear_2_4\n");
    EXPECT_EQ(ClearName(u16, false), "clear");
}

} // namespace
