// Model files and the models factory: reading, inflating with a size cap and
// a terminator, paths kept inside the model folder, and the per-family cache.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "skin/faces/Models.h"
#include "support/TempFolder.h"

using namespace VQ::Skin::Models;
namespace fs = std::filesystem;

namespace {

// Checks how model files are read and inflated, how names and relative folders become paths, and
// how the factory caches models and reports failures. Tests write small files into a temporary
// folder, mostly packed by Deflate, then call the loader or factory on them. Message turns an
// exception into its text, so a test can tell which part failed. Within a factory test the steps
// build on each other: files are added between calls, and the expected message or cached pointer
// depends on what came before.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data)
{
    uLongf n = compressBound(data.size());
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), 9), Z_OK);
    out.resize(n);
    return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The path field hides the base's path() accessor, so tests write dir.path without a call.
struct TempFolder : VQ::Testing::TempFolder {
    const fs::path& path = VQ::Testing::TempFolder::path();
    std::string Write(const std::string& name, const std::vector<uint8_t>& data) const
    {
        const fs::path p = path / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test can open the returned path. Empty data still creates the file.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return p.string();
    }
};

// Only std::runtime_error is caught; another exception type escapes and fails the test. A normal
// return gives "no exception", which matches none of the expected texts.
std::string Message(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(LoadModelData, InflatesWeightsAndDescriptionWithATerminator)
{
    TempFolder dir;
    // Incompressible weights larger than 1 MiB take the 1.2x first buffer and
    // must grow; a small, very compressible description starts at 5x and grows too.
    std::vector<uint8_t> weights(1500000);
    std::mt19937 rng(1);
    for (auto& b : weights)
        b = uint8_t(rng());
    // Deflate shrinks at most about 1032 to 1, so this packs into some hundreds of bytes, and five
    // times that is far below 300000.
    const std::string text(300000, 'x');
    const auto stored = Deflate(Bytes(text));
    const std::string path = dir.Write("modelA", Deflate(weights));
    ModelBytes d, w;
    LoadModelData(d, w, path, stored.data(), stored.size());
    ASSERT_EQ(w.Size(), weights.size());
    EXPECT_TRUE(std::equal(weights.begin(), weights.end(), w.Data()));
    // The terminator sits one past the counted bytes, so Size() must not include it.
    EXPECT_EQ(w.Data()[w.Size()], 0);
    ASSERT_EQ(d.Size(), text.size());
    EXPECT_EQ(std::string(d.Text()), text) << "a NUL ends the description";
}

TEST(LoadModelData, FailuresNameTheirPart)
{
    TempFolder dir;
    const auto good = Deflate(Bytes("weights"));
    const auto desc = Deflate(Bytes("layers"));
    auto truncated = good;
    // A zlib stream ends in a four-byte checksum. Cutting three bytes leaves the packed data
    // whole, so the loader must insist on a complete stream and not just on complete output.
    truncated.resize(truncated.size() - 3);
    auto corrupt = good;
    // Index 3 lies behind the two-byte zlib header, so the header still passes and the damage has
    // to be found in the data or its checksum.
    corrupt[3] ^= 0x5A;
    struct Case {
        std::string file;
        bool description;  // a broken description instead
        const char* want;
    } cases[] = {{"", false, "Failed to load model weights"},
                 {dir.Write("empty", {}), false, "Failed to load model weights"},
                 {dir.Write("truncated", truncated), false, "Failed to load model weights"},
                 {dir.Write("corrupt", corrupt), false, "Failed to load model weights"},
                 {dir.Write("plain", Bytes("not a zlib stream")), false, "Failed to load model weights"},
                 {dir.Write("good", good), true, "Failed to load model parameters"}};
    for (auto& c : cases) {
        const std::string path = c.file.empty() ? (dir.path / "missing").string() : c.file;
        ModelBytes d, w;
        const auto& stored = c.description ? truncated : desc;
        EXPECT_EQ(Message([&] { LoadModelData(d, w, path, stored.data(), stored.size()); }), c.want) << path;
        // This covers the last case too, where the weights file is good: a broken description must
        // not leave loaded weights behind.
        EXPECT_EQ(w.Size(), 0u) << path;
    }
}

TEST(Inflate, StopsAtTheCapInsteadOfAllocatingMore)
{
    EXPECT_EQ(kMaxInflatedSize, size_t(512) << 20);
    const std::vector<uint8_t> zeros(4 << 20, 0);
    const auto bomb = Deflate(zeros);  // about 4 KiB that inflates to 4 MiB
    ModelBytes out;
    // 4194304 bytes against a cap of 1048576. The refusal leaves out empty, and the same object is
    // then used again.
    EXPECT_FALSE(Inflate(bomb.data(), bomb.size(), out, 1 << 20));
    EXPECT_EQ(out.Size(), 0u);
    ASSERT_TRUE(Inflate(bomb.data(), bomb.size(), out, 4 << 20)) << "exactly at the cap still fits";
    EXPECT_EQ(out.Size(), zeros.size());
}

TEST(ModelPaths, NamesStayInsideTheModelFolder)
{
    EXPECT_EQ(PathInFolder("/m/data/", "modelA"), "/m/data/modelA");
    EXPECT_EQ(PathInFolder("/m/data", "sub/x"), "/m/data/sub/x");
    EXPECT_EQ(PathInFolder("/m/data/", "sub/../x"), "/m/data/x");
    // A refused name gives an empty string, not an exception. "sub/../../x" starts inside the
    // folder but ends one level above it, so the whole name has to be resolved before it is
    // judged.
    for (const char* bad : {"../modelA", "sub/../../x", "/etc/passwd", "a/../../../b", ""})
        EXPECT_EQ(PathInFolder("/m/data/", bad), "") << bad;
    EXPECT_EQ(PathInFolder("", "modelA"), "") << "no folder, no path";
}

TEST(ModelPaths, ResolveFromTheModulesFolder)
{
    EXPECT_EQ(ResolveModelFolder("/opt/models/"), "/opt/models/");
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
    EXPECT_EQ(ResolveModelFolder("data/"), dir + "data/");
    // dir ends in a slash, so the search starts one character before it. For "/a/b/" it starts at
    // index 3, finds the slash at 2 and keeps "/a/".
    const std::string parent = dir.substr(0, dir.find_last_of('/', dir.size() - 2) + 1);
    EXPECT_EQ(ResolveModelFolder("../data/"), parent + "data/");
    std::string climb;
    // Forty steps up must exceed the depth of the executable's folder for the root to be reached.
    for (int i = 0; i < 40; ++i)
        climb += "../";
    EXPECT_EQ(ResolveModelFolder(climb + "data/"), "/data/") << "no higher than the root";
}

TEST(ModelsFactory, DetectorIsMadeOnceAndFailuresKeepTheCache)
{
    TempFolder dir;
    Factory factory(dir.path.string() + "/");
    // The folder is still empty, so kind 0 needs no model file.
    auto a = factory.CreateDetectionModel(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(factory.CreateDetectionModel(0), a);
    EXPECT_EQ(factory.CreateDetectionModelInverted(true), a);
    EXPECT_EQ(Message([&] { factory.CreateDetectionModelInverted(false); }), "Failed to load model weights");
    EXPECT_EQ(Message([&] { factory.CreateDetectionModel(2); }), "Failed to load model weights") << "no modelB";
    // With modelB readable the message moves from weights to parameters. The content only has to
    // inflate.
    dir.Write("modelB", Deflate(Bytes("weights")));
    EXPECT_EQ(Message([&] { factory.CreateDetectionModel(2); }), "Failed to load model parameters")
        << "no network back end for the detection-output layout";
    EXPECT_EQ(factory.CreateDetectionModel(0), a) << "a failed request leaves the cached model";
    // Any other kind is the anchor detector too, made for that kind.
    auto b = factory.CreateDetectionModel(7);
    EXPECT_NE(b, a);
    EXPECT_EQ(factory.CreateDetectionModel(7), b);
}

TEST(ModelsFactory, GenericModelNeedsBothFilesInsideTheFolder)
{
    TempFolder dir;
    Factory factory(dir.path.string() + "/");
    // The description is looked for first, so the message moves on to the weights once net.param
    // exists.
    EXPECT_EQ(Message([&] { factory.CreateModel("net"); }), "Failed to load model parameters");
    dir.Write("net.param", Bytes("7767517"));
    EXPECT_EQ(Message([&] { factory.CreateModel("net"); }), "Failed to load model weights");
    dir.Write("net.bin", Bytes("0123"));
    auto m = factory.CreateModel("net");
    int w = 0, h = 0;
    m->InputSize(w, h);
    // Neither file written here states a size, and w and h start at 0, so 512 has to come from the
    // model.
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(factory.CreateModel("net"), m);
    // An absolute name is accepted when it points into the folder, but the same files under
    // another spelling do not share the cached model.
    EXPECT_EQ(factory.CreateModel((dir.path / "net").string()) == m, false) << "another path is another model";
    EXPECT_EQ(Message([&] { factory.CreateModel("../net"); }), "Failed to load model parameters");
}

TEST(ModelsFactory, PackedLandmarksThatAreNotAPredictorFail)
{
    TempFolder dir;
    // The stream inflates properly, so the failure comes from reading the result as a predictor,
    // yet it is reported as a weights failure.
    dir.Write("modelC", Deflate(Bytes("certainly not a shape predictor")));
    Factory factory(dir.path.string() + "/");
    EXPECT_EQ(Message([&] { factory.CreateLandmarksModel(); }), "Failed to load model weights");
    Factory none((dir.path / "nothing").string() + "/");
    // Both the folder and the fallback are absent, so neither source can supply the landmarks.
    none.landmarksFallback = (dir.path / "absent.dat").string();
    EXPECT_EQ(Message([&] { none.CreateLandmarksModel(); }), "Failed to load model weights");
}
