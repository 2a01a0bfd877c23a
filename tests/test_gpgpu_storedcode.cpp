// Stored kernel code: zlib streams inflated once, and a source assembled from
// the chunk table the build made of tests/kernels/ChunkTest.cl.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/SourceChunks.h"

namespace VQ::Kernels {
// The array has no bound here, so its length is unknown to this file; the end is marked by an
// entry with a null pointer, as in the hand-made tables below.
extern const VQ::GPGPU::SourceChunk ChunkTest[];
}

namespace {

// Makes a complete zlib stream of the text, to be inflated by the code under test.
std::vector<uint8_t> Deflate(const std::string& text)
{
    // compressBound gives the worst case; compress2 then overwrites size with the real length, and
    // the vector is cut to it.
    uLongf size = compressBound(text.size());
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    out.resize(size);
    return out;
}

// Text with little repetition, so that it spans several 16 KiB pieces both
// compressed and inflated.
std::string Noise(size_t n)
{
    std::string s(n, ' ');
    uint32_t x = 12345;
    for (char& c : s) {
        // The seed is fixed, so each run gets the same text. The unsigned product wraps as
        // intended, and the upper bits are used because the low bits of such a generator repeat
        // quickly.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(' ' + (x >> 16) % 90);
    }
    return s;
}

TEST(CompressedBlob, InflatesOnceWhateverTheSize)
{
    // A single byte, exactly one 16 KiB piece, one byte more, and a text that needs seven pieces.
    for (size_t n : {size_t(1), size_t(16384), size_t(16385), size_t(100000)}) {
        const std::string text = Noise(n);
        const std::vector<uint8_t> z = Deflate(text);
        VQ::GPGPU::CompressedBlob blob(z.data(), z.size());
        // Length is asked before Data, so it must be right without an earlier call to Data.
        ASSERT_EQ(blob.Length(), n);
        const uint8_t* first = blob.Data();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), n), text);
        // The same pointer the second time: the bytes are kept, not inflated again.
        EXPECT_EQ(blob.Data(), first);
        EXPECT_FALSE(blob.Failed());
    }
}

TEST(CompressedBlob, AStreamThatFailsHasNeitherBytesNorLength)
{
    const std::string text = Noise(50000);
    std::vector<uint8_t> z = Deflate(text);
    // Half a stream could still yield some bytes, but a partial result must not be handed out.
    std::vector<uint8_t> cut(z.begin(), z.begin() + z.size() / 2);
    std::vector<uint8_t> garbage = z;
    garbage[z.size() / 2] ^= 0xFF;
    // A zlib header takes two bytes, so index 2 is the first byte of the compressed data and the
    // header itself stays valid.
    garbage[2] ^= 0x55;
    // No bytes at all is a failure as well, not a blob of length zero.
    const std::vector<uint8_t> empty;
    struct Case {
        const std::vector<uint8_t>* bytes;
        const char* what;
    } cases[] = {{&cut, "truncated"}, {&garbage, "corrupted"}, {&empty, "empty"}};
    for (const Case& c : cases) {
        VQ::GPGPU::CompressedBlob blob(c.bytes->data(), c.bytes->size());
        EXPECT_EQ(blob.Data(), nullptr) << c.what;
        EXPECT_EQ(blob.Length(), 0u) << c.what;
        EXPECT_TRUE(blob.Failed()) << c.what;
    }
}

// Read in binary mode, since the assembled source is compared with it byte for byte.
std::string SourceFile()
{
    std::ifstream in(VELURA_CHUNK_SOURCE, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file with the lines from..to (1-based, inclusive) removed.
std::string Without(const std::string& text, int from, int to)
{
    std::string out;
    int line = 1;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (line < from || line > to)
            out += text.substr(at, end - at);
        at = end;
        ++line;
    }
    return out;
}

TEST(SourceChunks, WithoutFilteringTheSourceIsTheFile)
{
    VQ::GPGPU::SourceChunks source(VQ::Kernels::ChunkTest);
    source.definitions["FAKE_IMAGE_SUPPORT"] = false;  // not applied
    ASSERT_NE(source.Text(), nullptr);
    EXPECT_EQ(std::string(source.Text()), SourceFile());
    // No table gives null, while a table holding just its end entry gives an empty string.
    VQ::GPGPU::SourceChunks none;
    EXPECT_EQ(none.Text(), nullptr);
    const VQ::GPGPU::SourceChunk endOnly[] = {{nullptr, 0}};
    VQ::GPGPU::SourceChunks empty(endOnly);
    EXPECT_STREQ(empty.Text(), "");
}

TEST(SourceChunks, AFalseDefinitionDropsItsBranchButKeepsTheDirectives)
{
    const std::string file = SourceFile();
    struct Case {
        std::map<std::string, bool> definitions;
        std::string expected;
    } cases[] = {
        // Lines 5-8 are the FAKE_IMAGE_SUPPORT branch, 10-14 the image one,
        // 16 the USE_HALF line nested in it.
        {{{"FAKE_IMAGE_SUPPORT", false}}, Without(file, 5, 8)},
        {{{"FAKE_IMAGE_SUPPORT", true}}, Without(file, 10, 14)},
        {{{"FAKE_IMAGE_SUPPORT", true}, {"USE_HALF", false}}, Without(Without(file, 16, 16), 10, 14)},
        // Only the innermost condition decides: the nested line stays.
        {{{"FAKE_IMAGE_SUPPORT", true}, {"USE_HALF", true}}, Without(file, 10, 14)},
        {{}, file},
    };
    for (const Case& c : cases) {
        VQ::GPGPU::SourceChunks source(VQ::Kernels::ChunkTest);
        // Both the switch and the definitions are set before the text is first asked for.
        source.filterDirectives = true;
        source.definitions = c.definitions;
        EXPECT_EQ(std::string(source.Text()), c.expected);
        // The iterator walks the same chunks to the same text.
        std::string walked;
        for (auto it = source.begin(); it != source.end(); ++it)
            walked += *it;
        EXPECT_EQ(walked, c.expected);
    }
}

TEST(SourceChunks, AnEndifWithoutIfdefIsKeptAndChangesNothing)
{
    // The first #endif closes nothing, and must not upset the #ifdef that follows.
    const std::string parts[] = {"#endif\n", "A\n", "#ifdef X\n", "B\n", "#endif\n"};
    // Owns the compressed bytes. The table holds only pointers into them, so this must outlive
    // both the table and the source.
    std::vector<std::vector<uint8_t>> z;
    for (const std::string& p : parts)
        z.push_back(Deflate(p + std::string(1, '\0')));
    std::vector<VQ::GPGPU::SourceChunk> table;
    for (const auto& b : z)
        table.push_back({b.data(), b.size()});
    table.push_back({nullptr, 0});
    VQ::GPGPU::SourceChunks source(table.data());
    source.filterDirectives = true;
    source.definitions["X"] = false;
    // Each chunk was stored with a zero at its end. One left in the text would end the string
    // after the first line, so the comparison also shows that they are taken off.
    EXPECT_STREQ(source.Text(), "#endif\nA\n#ifdef X\n#endif\n");
}

} // namespace
