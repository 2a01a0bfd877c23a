// The property list and the terminology byte for byte where it matters: the
// sizes, the headers, each property's padded length and the codes stored
// reversed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ps/Resources.h"

using VQ::Host::PS::PiplResource;
using VQ::Host::PS::TerminologyResource;

namespace {

// Builds the number from single bytes, lowest first, so the offsets the tests use need no
// alignment and the host's byte order plays no part.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST(Resources, PropertyListHoldsTwelvePaddedProperties)
{
    auto pipl = PiplResource();
    // The size is the sum of what the loop below walks: a 10-byte header, 12 x 16 bytes of
    // property headers and 260 bytes of padded data make 462.
    ASSERT_EQ(pipl.size(), 462u);
    EXPECT_EQ(pipl[0], 1);
    EXPECT_EQ(pipl[1], 0);
    EXPECT_EQ(U32(&pipl[2]), 0u);
    EXPECT_EQ(U32(&pipl[6]), 12u);
    const char* keys[12] = {"kind", "name", "catg", "vers", "8664", "mode", "hstm", "enbl", "ms32", "flly", "cmpt", "fici"};
    const uint32_t lengths[12] = {4, 12, 12, 4, 12, 4, 32, 128, 8, 4, 12, 28};
    size_t at = 10;
    for (int i = 0; i < 12; ++i) {
        // Fatal on purpose: one wrong length would send the reads below past the end of the
        // resource.
        ASSERT_LE(at + 16, pipl.size());
        // '8BIM' and the key appear reversed.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pipl[at]), 4), "MIB8");
        std::string key(reinterpret_cast<const char*>(&pipl[at + 4]), 4);
        EXPECT_EQ(std::string(key.rbegin(), key.rend()), keys[i]);
        EXPECT_EQ(U32(&pipl[at + 8]), 0u);
        EXPECT_EQ(U32(&pipl[at + 12]), lengths[i]) << keys[i];
        // The stored length already includes the padding. From 10, 'kind' takes 16 + 4, so 'name'
        // starts at 30 and its data at 46, the offset the next test uses.
        at += 16 + lengths[i];
    }
    EXPECT_EQ(at, pipl.size());
}

TEST(Resources, PropertyTextsAndValues)
{
    auto p = PiplResource();
    const std::string bytes(reinterpret_cast<const char*>(p.data()), p.size());
    // 'name': a length byte, "Velura...", a zero byte, padding.
    EXPECT_EQ(bytes.substr(46, 12), std::string("\x09Velura...\0\0", 12));
    EXPECT_NE(bytes.find(std::string("PluginMain\0\0", 12)), std::string::npos);
    const std::string enable = "in (PSHOP_ImageMode, RGBMode,CMYKMode, HSLMode, HSBMode, LabMode, RGB48Mode) "
                               "||PSHOP_ImageDepth == 16 ||PSHOP_ImageDepth == 32";
    // With the two zero bytes looked for below, 126 characters fill the 128 bytes listed for
    // 'enbl'.
    ASSERT_EQ(enable.size(), 126u);
    EXPECT_NE(bytes.find(enable + std::string("\0\0", 2)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("\x1E\x40\0\0", 4)), std::string::npos);
    // 'hstm': version 0, 'VQSk' twice, resource 16000, the scripting name.
    const size_t hstm = bytes.find("mtsh");
    ASSERT_NE(hstm, std::string::npos);
    // The data starts 12 bytes after the reversed key: the key itself, a zero word and the length
    // take four each. 16000 is 0x3E80, stored low byte first.
    EXPECT_EQ(bytes.substr(hstm + 12, 18), std::string("\0\0\0\0kSQVkSQV\x80\x3eTess", 18));
    // 'fici': seven entries 1, 1, 6, 0.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(bytes.substr(p.size() - 28 + size_t(i) * 4, 4), std::string("\x01\x01\x06\x00", 4));
    // 'cmpt': version 6.2 then "Velura".
    EXPECT_NE(bytes.find(std::string("\x02\x00\x06\x00Velura\0\0", 12)), std::string::npos);
    // The same 32-bit number twice, low byte first: 0x001E8480 is 2000000.
    EXPECT_NE(bytes.find(std::string("\x80\x84\x1e\x00\x80\x84\x1e\x00", 8)), std::string::npos);
}

TEST(Resources, TerminologyNamesTheEventAndItsParameters)
{
    auto t = TerminologyResource();
    ASSERT_EQ(t.size(), 1051u);
    const std::string bytes(reinterpret_cast<const char*>(t.data()), t.size());
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x01\x00\x01\x00\x00\x00\x00\x00\x01\x00", 10));
    EXPECT_EQ(bytes.substr(10, 9), std::string("\x08Tessaray"));
    // Texts here are a length byte and the characters, with no padding: 10 + 9 puts this one at
    // 19, and its 16 bytes put the code at 35.
    EXPECT_EQ(bytes.substr(19, 16), std::string("\x0fTessaray Velura"));
    EXPECT_EQ(bytes.substr(35, 4), "kSQV");
    // The first parameter and the last; the enumeration closes the resource.
    EXPECT_NE(bytes.find(std::string("\x0fsmoothingAmountaBlVbuod\x10Smoothing Amount\x00\x80", 43)),
              std::string::npos);
    EXPECT_NE(bytes.find(std::string("\x0bmaskChannelcMlVTMlV\x0cMask Channel\x00\xa0", 35)), std::string::npos);
    // The first two letters are written as escapes because 'e' and 'd' are hex digits and would be
    // read as part of \x09. The same goes for the 'a' and 'A' after \x05 below.
    EXPECT_NE(bytes.find(std::string("\x09\x65\x64geWidthWgdEbuod", 18)), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - 16), std::string("\x05\x61lphaAMlV\x05\x41lpha", 16));
}

} // namespace
