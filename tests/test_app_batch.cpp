// Applying the settings to every image: real files in a temporary folder,
// a render that inverts the colours (so a written file is told from an
// untouched one), failures injected per image.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

class BatchHost : public Host {
public:
    // Called before each tile with the image index; may throw or cancel.
    std::function<void(uint64_t image)> beforeTile;
    std::vector<std::pair<uint64_t, VQ::IP::Rect>> tiles;
    int32_t fixedTile = 0;

    bool HasFixedLayerSize(const VQ::IP::Rect&, int32_t&, int32_t&) const override { return fixedTile == 0; }
    bool GetLayerSize(const VQ::IP::Rect& r, int32_t& w, int32_t& h) const override
    {
        if (fixedTile) {
            w = h = fixedTile;
            return true;
        }
        return Host::GetLayerSize(r, w, h);
    }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&, int) override
    {
        if (beforeTile)
            beforeTile(currentImage);
        tiles.emplace_back(currentImage, output.rect);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x) {
                const uint8_t* s = input.PixelAddress(x, y);
                uint8_t* d = output.PixelAddress(x, y);
                d[0] = uint8_t(255 - s[0]), d[1] = uint8_t(255 - s[1]), d[2] = uint8_t(255 - s[2]), d[3] = s[3];
            }
    }
};

struct Files {
    TempFolder dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> original;
    explicit Files(int n, int w = 20, int h = 10)
    {
        for (int i = 0; i < n; ++i) {
            FIBITMAP* b = FreeImage_Allocate(w, h, 24);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
                    p[FI_RGBA_RED] = uint8_t(10 * i + x), p[FI_RGBA_GREEN] = uint8_t(y), p[FI_RGBA_BLUE] = 200;
                }
            paths.push_back(dir.File("image" + std::to_string(i) + ".png"));
            EXPECT_TRUE(SaveAndUnload(b, FIF_PNG, paths.back()));
            original.push_back(ReadBytes(paths.back()));
        }
    }
    bool Unchanged(int i) const { return ReadBytes(paths[size_t(i)]) == original[size_t(i)]; }
    // The file holds the inverted colours of the original.
    bool Inverted(int i) const
    {
        FIBITMAP* b = FreeImage_Load(FIF_PNG, paths[size_t(i)].c_str(), 0);
        if (!b)
            return false;
        const uint8_t* p = FreeImage_GetScanLine(b, 0);
        const bool ok = p[FI_RGBA_RED] == uint8_t(255 - 10 * i) && p[FI_RGBA_BLUE] == 55;
        FreeImage_Unload(b);
        return ok;
    }
};

struct ShownBoxes {
    std::mutex lock;
    std::vector<std::string> texts;
    void Attach(Host& host)
    {
        host.messageBox = [this](const std::string& text, const std::string& caption, uint32_t) {
            std::lock_guard<std::mutex> l(lock);
            texts.push_back(caption + ": " + text);
            return 1;
        };
    }
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST(Batch, EveryImageIsWrittenAndProgressReachesTheEnd)
{
    Files files(3);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages(files.paths);
    std::atomic<int> notified{0};
    host.notifyProgress = [&] { ++notified; };
    host.Apply();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(files.Inverted(i)) << i;
    EXPECT_EQ(host.finishCode.load(), 1);
    EXPECT_EQ(host.Done(), 3000u);
    EXPECT_EQ(host.Total(), 3000u);
    EXPECT_GE(notified.load(), 1);
    EXPECT_TRUE(boxes.texts.empty());
}

// The second of three images runs out of memory: the first is written, the
// third is processed, the failure is shown once after the batch, and the
// second file is untouched.
TEST(Batch, OutOfMemoryInOneImageIsReportedOnceAndTheOthersAreWritten)
{
    Files files(3);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages(files.paths);
    host.beforeTile = [](uint64_t image) {
        if (image == 1)
            throw std::bad_alloc();
    };
    host.Apply();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_TRUE(files.Inverted(2));
    EXPECT_EQ(host.finishCode.load(), -1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(Count(boxes.texts[0], "Out of memory"), 1u) << boxes.texts[0];
    EXPECT_EQ(boxes.texts[0].rfind("Error: ", 0), 0u);
}

// Cancel during the second image: nothing is written after it.
TEST(Batch, CancelledBatchWritesNothingMore)
{
    Files files(3);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages(files.paths);
    host.beforeTile = [&](uint64_t image) {
        if (image == 1)
            host.Cancel();
    };
    host.Apply();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_TRUE(files.Unchanged(2));
    EXPECT_EQ(host.finishCode.load(), -1);
    EXPECT_TRUE(boxes.texts.empty());
}

// The dialog's Cancel ends the modal loop before the worker is done: the
// worker stops before its next write.
TEST(Batch, DialogCancelStopsTheWorker)
{
    Files files(3);
    BatchHost host;
    host.AddImages(files.paths);
    std::atomic<bool> inSecond{false}, released{false};
    host.beforeTile = [&](uint64_t image) {
        if (image == 1) {
            inSecond = true;
            while (!released)
                std::this_thread::yield();
        }
    };
    host.runModal = [&] {
        while (!inSecond)
            std::this_thread::yield();
        // The user pressed Cancel: the modal loop returns, and the worker
        // runs on until it looks at the flag.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            released = true;
        });
        release.detach();
    };
    host.Apply();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_TRUE(files.Unchanged(2));
    EXPECT_EQ(host.finishCode.load(), -1);
}

// Unreadable images are skipped with a message; the others are written.
TEST(Batch, UnreadableImageIsSkippedWithAMessage)
{
    Files files(3);
    WriteBytes(files.paths[1], {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    files.original[1] = ReadBytes(files.paths[1]);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages(files.paths);
    host.Apply();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_TRUE(files.Inverted(2));
    EXPECT_EQ(host.finishCode.load(), -1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(Count(boxes.texts[0], "Unable to read " + files.paths[1]), 1u) << boxes.texts[0];
}

// A file the format cannot write: "Unable to save", shown after the batch,
// the file as it was and the batch not a success.
TEST(Batch, FailedSaveIsReportedAndTheOriginalKept)
{
    Files files(2);
    const std::string pcxPath = files.dir.File("p.pcx");
    std::vector<uint8_t> pcx(128, 0);
    pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[8] = 3, pcx[10] = 1, pcx[65] = 1, pcx[66] = 4;
    for (uint8_t i = 1; i <= 8; ++i)
        pcx.push_back(i);
    pcx.push_back(0x0c);
    for (int i = 0; i < 768; ++i)
        pcx.push_back(uint8_t(i));
    WriteBytes(pcxPath, pcx);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages({files.paths[0], pcxPath, files.paths[1]});
    host.Apply();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Inverted(1));
    EXPECT_EQ(ReadBytes(pcxPath), pcx);
    EXPECT_EQ(host.finishCode.load(), -1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(Count(boxes.texts[0], "Unable to save " + pcxPath), 1u) << boxes.texts[0];
}

// Tiles run row by row from the top, clipped to the image; each tile is a
// step of level 2.
TEST(Batch, TilesCoverTheImageRowsFirst)
{
    Files files(1, 600, 300);
    BatchHost host;
    host.fixedTile = 256;
    host.AddImages(files.paths);
    host.Apply();
    const std::vector<VQ::IP::Rect> want = {{0, 0, 256, 256},   {256, 0, 512, 256},   {512, 0, 600, 256},
                                            {0, 256, 256, 300}, {256, 256, 512, 300}, {512, 256, 600, 300}};
    ASSERT_EQ(host.tiles.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(host.tiles[i].second, want[i]) << i;
    EXPECT_EQ(host.progressState.level[2].count, 6u);
    EXPECT_TRUE(files.Inverted(0));
}

// No image: the batch ends at once as finished.
TEST(Batch, EmptyListFinishes)
{
    BatchHost host;
    host.Apply();
    EXPECT_EQ(host.finishCode.load(), 1);
}

} // namespace
