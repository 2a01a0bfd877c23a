// OK saves over the photograph the user saw, not over one another program
// put in its place meanwhile: real files in a temporary folder, read as the
// window reads them, then replaced or rewritten by "another program" before
// OK. The replaced file is named with its reason before anything is written
// and by the batch, which neither renders nor writes it, and it is left as
// the other program made it; the other images are saved as ever. Once the
// user has looked at the new file, OK saves over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"
#include "support/InvertingHost.h"

using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

const char* const kChanged = "the file was changed by another program after it was read";

// A w x h PNG whose colours say which image it is.
void WritePhoto(const std::string& path, int w, int h, int which)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
            p[FI_RGBA_RED] = uint8_t(40 * which + x), p[FI_RGBA_GREEN] = uint8_t(3 * y), p[FI_RGBA_BLUE] = 200;
        }
    ASSERT_TRUE(SaveAndUnload(b, FIF_PNG, path));
}

// The first pixel of the file holds this red and blue.
bool Holds(const std::string& path, int red, int blue)
{
    FIBITMAP* b = FreeImage_Load(FIF_PNG, path.c_str(), 0);
    if (!b)
        return false;
    const uint8_t* p = FreeImage_GetScanLine(b, 0);
    const bool ok = p[FI_RGBA_RED] == red && p[FI_RGBA_BLUE] == blue;
    FreeImage_Unload(b);
    return ok;
}

// The file holds the inverted colours of photo `which` (the batch wrote it).
bool HoldsInverted(const std::string& path, int which) { return Holds(path, 255 - 40 * which, 55); }

// How another program changes the file after the user saw it.
struct Change {
    const char* name;
    std::function<void(const std::string& path)> apply;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    // Written beside it and renamed over it, as editors save: another file.
    {"replaced by another file",
     [](const std::string& path) {
         const std::string temp = path + ".new.png";
         WritePhoto(temp, 20, 10, 5);
         ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
     }},
    // The same file rewritten with another picture of another size.
    {"rewritten in place, another size", [](const std::string& path) { WritePhoto(path, 24, 12, 5); }},
    // The same file, the same size, only its time of change moved on.
    {"rewritten in place, the same size",
     [](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         WritePhoto(path, 20, 10, 5);
         struct stat now {};
         ASSERT_EQ(::stat(path.c_str(), &now), 0);
         ASSERT_EQ(now.st_ino, st.st_ino);
         ASSERT_EQ(now.st_size, st.st_size);
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 3, st.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
};

class Seen : public ::testing::TestWithParam<Change> {};

TEST_P(Seen, APhotographReplacedWhileShownIsRefusedAtOkAndLeftAsItIs)
{
    TempFolder dir;
    const std::vector<std::string> paths = {dir.File("a.png"), dir.File("b.png"), dir.File("c.png")};
    for (int i = 0; i < 3; ++i)
        WritePhoto(paths[size_t(i)], 20, 10, i);

    InvertingHost host;
    std::mutex lock;
    std::vector<std::string> boxes;
    host.messageBox = [&](const std::string& text, const std::string&, uint32_t) {
        std::lock_guard<std::mutex> l(lock);
        boxes.push_back(text);
        return 1;
    };
    host.AddImages(paths);
    // The window shows the first two photographs: a preview at a reduced
    // scale and the copy the automatic set-up analyses.
    for (int64_t i : {0, 1}) {
        Layer preview(&host), analysis(&host);
        ASSERT_TRUE(preview.LoadImage(i, 0.5f, true)) << host.TakeMessages();
        ASSERT_TRUE(analysis.LoadImage(i, 1.0f, true)) << host.TakeMessages();
    }
    EXPECT_EQ(App::SaveBackRefusal(paths[1]), "");

    GetParam().apply(paths[1]);
    const std::vector<uint8_t> replaced = ReadBytes(paths[1]);

    // Named with its reason before OK writes anything.
    EXPECT_EQ(App::SaveBackRefusal(paths[1]), kChanged);
    EXPECT_EQ(App::SaveBackRefusal(paths[0]), "");
    EXPECT_TRUE(App::ConfirmImagesNotSaved(host, "Velura"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(paths[1] + ": " + kChanged), std::string::npos) << boxes[0];
    EXPECT_EQ(boxes[0].find(paths[0]), std::string::npos) << boxes[0];

    // The batch saves the others, and its last box says so and names this
    // one again, as the user was told: it is neither rendered nor written.
    host.TakeRenders();
    host.RunBatch();
    EXPECT_EQ(host.finishCode.load(), -1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], "2 of the 3 images were saved.\n\nLeft as they were, as OK said before saving:\n" + paths[1] +
                            ": " + kChanged);
    EXPECT_EQ(ReadBytes(paths[1]), replaced);
    EXPECT_TRUE(HoldsInverted(paths[0], 0));
    EXPECT_TRUE(HoldsInverted(paths[2], 2));
    EXPECT_EQ(host.TakeRenders().size(), 2u);  // one tile each for a and c
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 3);

    // A batch the user was not asked about still refuses it, as a failure;
    // the files just saved are saved again.
    host.RunBatch();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2], "2 of the 3 images were saved.\n\nUnable to save " + paths[1] + ": " + kChanged);
    EXPECT_EQ(ReadBytes(paths[1]), replaced);
    EXPECT_TRUE(Holds(paths[0], 0, 200));  // inverted twice
    EXPECT_TRUE(Holds(paths[2], 80, 200));

    // Once the window has shown the new photograph, OK saves over it.
    Layer again(&host);
    ASSERT_TRUE(again.LoadImage(1, 0.5f, true));
    EXPECT_EQ(App::SaveBackRefusal(paths[1]), "");
    host.RunBatch();
    EXPECT_EQ(host.finishCode.load(), 1) << (boxes.size() > 3 ? boxes.back() : "");
    EXPECT_TRUE(HoldsInverted(paths[1], 5));
}

INSTANTIATE_TEST_SUITE_P(Changes, Seen, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// A photograph opened anew (another start of the program, or File > Open)
// is the one its next read shows: the file replaced after an earlier look
// is saved over.
TEST(SeenByTheBatch, APhotographOpenedAnewIsTheOneReadNext)
{
    TempFolder dir;
    const std::string path = dir.File("opened-again.png");
    WritePhoto(path, 20, 10, 1);
    {
        InvertingHost first;
        first.AddImage(path);
        Layer shown(&first);
        ASSERT_TRUE(shown.LoadImage(0, 0.5f, true));
    }
    WritePhoto(path, 24, 12, 3);
    InvertingHost again;
    again.AddImage(path);
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    again.RunBatch();
    EXPECT_EQ(again.finishCode.load(), 1) << again.TakeMessages();
    EXPECT_TRUE(HoldsInverted(path, 3));
}

// A photograph the window never read is saved from the batch's own read.
TEST(SeenByTheBatch, AFileNeverShownIsSavedFromTheBatchsRead)
{
    TempFolder dir;
    const std::string path = dir.File("never-shown.png");
    WritePhoto(path, 20, 10, 1);
    InvertingHost host;
    host.AddImage(path);
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    host.RunBatch();
    EXPECT_EQ(host.finishCode.load(), 1) << host.TakeMessages();
    EXPECT_TRUE(HoldsInverted(path, 1));
}

} // namespace
