// Applying the settings to every image: real files in a temporary folder,
// a render that inverts the colours (so a written file is told from an
// untouched one), failures injected per image.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"
#include "ui/MessageBox.h"
#include "support/ImageFixtures.h"
#include "support/InvertingHost.h"
#include "support/SaveProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

class BatchHost : public Host {
public:
    // Called before each tile with the image index; may throw or cancel.
    std::function<void(uint64_t image)> beforeTile;
    // Called once an image's tiles are all rendered, before it is written.
    std::function<void(uint64_t image)> afterTiles;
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
        VQ::Testing::InvertingHost::Invert(input, output);
    }
    void ImageTilesDone() override
    {
        if (afterTiles)
            afterTiles(currentImage);
        Host::ImageTilesDone();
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
    std::vector<uint32_t> styles;
    void Attach(Host& host)
    {
        host.messageBox = [this](const std::string& text, const std::string& caption, uint32_t style) {
            std::lock_guard<std::mutex> l(lock);
            texts.push_back(caption + ": " + text);
            styles.push_back(style);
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

// Files in a batch whose message boxes are recorded.
struct RecordedBatch {
    explicit RecordedBatch(int n) : files(n)
    {
        boxes.Attach(host);
        host.AddImages(files.paths);
    }
    Files files;
    BatchHost host;
    ShownBoxes boxes;
};

// The second of three images failed: the first and third written, the
// second file untouched, the batch not a success, and the failure shown
// once in one box after the batch.
void ExpectSecondImageReported(RecordedBatch& run, const std::string& what)
{
    EXPECT_TRUE(run.files.Inverted(0));
    EXPECT_TRUE(run.files.Unchanged(1));
    EXPECT_TRUE(run.files.Inverted(2));
    EXPECT_EQ(run.host.finishCode.load(), -1);
    ASSERT_EQ(run.boxes.texts.size(), 1u);
    EXPECT_EQ(Count(run.boxes.texts[0], what), 1u) << run.boxes.texts[0];
}

TEST(Batch, EveryImageIsWrittenAndProgressReachesTheEnd)
{
    RecordedBatch run(3);
    auto& [files, host, boxes] = run;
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
    RecordedBatch run(3);
    auto& [files, host, boxes] = run;
    host.beforeTile = [](uint64_t image) {
        if (image == 1)
            throw std::bad_alloc();
    };
    host.Apply();
    ExpectSecondImageReported(run, "Out of memory");
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Error: ", 0), 0u);
}

// Cancel during the second image: nothing is written after it.
TEST(Batch, CancelledBatchWritesNothingMore)
{
    RecordedBatch run(3);
    auto& [files, host, boxes] = run;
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
    std::thread release;
    host.runModal = [&] {
        while (!inSecond)
            std::this_thread::yield();
        // The user pressed Cancel: the modal loop returns, and the worker
        // runs on until it looks at the flag, once the cancel is made
        // (however late a loaded machine lets the dialog's thread make it).
        release = std::thread([&] {
            while (!host.cancelled.load())
                std::this_thread::yield();
            released = true;
        });
    };
    host.Apply();
    // No modal loop (the worker never started) leaves no thread to join:
    // the checks below fail instead.
    if (release.joinable())
        release.join();
    EXPECT_TRUE(files.Inverted(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_TRUE(files.Unchanged(2));
    EXPECT_EQ(host.finishCode.load(), -1);
}

// A cancel that lands after an image's last tile, its render done and
// reported, still keeps that image from being written, in one tile or many.
TEST(Batch, ACancelAfterTheLastTileKeepsTheImageUnwritten)
{
    for (const int32_t tile : {0, 8}) {
        SCOPED_TRACE(tile ? "tiles of 8" : "one tile");
        Files files(3);
        BatchHost host;
        host.fixedTile = tile;
        host.AddImages(files.paths);
        host.afterTiles = [&](uint64_t image) {
            if (image == 1)
                host.cancelled.store(true);
        };
        host.Apply();
        EXPECT_TRUE(files.Inverted(0));
        EXPECT_TRUE(files.Unchanged(1));
        EXPECT_TRUE(files.Unchanged(2));
        EXPECT_EQ(host.finishCode.load(), -1);
        size_t second = 0;
        for (const auto& t : host.tiles)
            second += t.first == 1;
        EXPECT_EQ(second, tile ? 6u : 1u);
    }
}

// An image that cannot be read (not an image at all, or a header that reads
// with its pixels cut short) is reported once and left untouched; the images
// around it are written.
TEST(Batch, UnreadableImageIsReportedOnceAndTheOthersAreWritten)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
    };
    const Case cases[] = {
        {"not an image", [](std::vector<uint8_t>) { return std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}; }},
        {"pixels cut short", [](std::vector<uint8_t> b) { b.resize(b.size() / 2); return b; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Files files(3, 64, 48);
        files.original[1] = k.damage(files.original[1]);
        WriteBytes(files.paths[1], files.original[1]);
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
}

// The batch's photograph i given a second name, and its last save in place
// killed inside its copy (5,000 bytes past the photograph's old end): the
// file damaged, its backup and the evidence left.
void KillARewriteInsideItsCopy(RecordedBatch& run, size_t i)
{
    const std::string photo = run.files.paths[i];
    ASSERT_EQ(::link(photo.c_str(), run.files.dir.File("second-name.png").c_str()), 0);
    const std::string fresh = run.files.dir.File("fresh.png");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(300, 300, 4), FIF_PNG, fresh));
    SaveProcess rewrite;
    SaveProcess::Options killed;
    killed.rewrite = true;
    killed.killAt = std::filesystem::file_size(photo) + 5000;
    ASSERT_TRUE(rewrite.Start(fresh, photo, killed));
    ASSERT_TRUE(WIFSIGNALED(rewrite.WaitEnded()));
    ASSERT_NE(ReadBytes(photo), run.files.original[i]);
    std::filesystem::remove(fresh);
}

// A photograph with a second name whose last save in place was killed
// inside its copy: the batch's read puts the old contents back and the
// batch's report says so (which file, and from where) as information, and
// the photograph is then retouched and written as the others are. So too
// for the third photograph, whose old contents the read ahead of it puts
// back while the second image renders: told once after the batch, in its
// one box, and no failure of the batch.
TEST(Batch, ARestoredInterruptedSaveIsInTheReport)
{
    for (const size_t which : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(which == 2 ? "read ahead" : "read");
        TempFolder state;
        ScopedEnv stateFolder("VELURA_STATE_DIR", state.Path());
        RecordedBatch run(3);
        const std::string photo = run.files.paths[which];
        ASSERT_NO_FATAL_FAILURE(KillARewriteInsideItsCopy(run, which));
        std::atomic<bool> backWhileTheSecondRenders{false};
        if (which == 2)
            run.host.beforeTile = [&](uint64_t image) {
                if (image != 1 || backWhileTheSecondRenders.load())
                    return;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!run.files.Unchanged(2) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                backWhileTheSecondRenders.store(run.files.Unchanged(2));
            };
        run.host.Apply();
        if (which == 2) {
            EXPECT_TRUE(backWhileTheSecondRenders.load());
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(run.files.Inverted(i)) << i << (run.boxes.texts.empty() ? "" : ": " + run.boxes.texts[0]);
        ASSERT_EQ(run.boxes.texts.size(), 1u);
        EXPECT_EQ(Count(run.boxes.texts[0], "Restored "), 1u) << run.boxes.texts[0];
        EXPECT_EQ(Count(run.boxes.texts[0], "Restored " + photo + ": "), 1u) << run.boxes.texts[0];
        EXPECT_EQ(Count(run.boxes.texts[0], "previous contents were put back from "), 1u) << run.boxes.texts[0];
        // Told as information, and no failure of the batch: every file written.
        EXPECT_EQ(run.boxes.texts[0].rfind("Velura: ", 0), 0u) << run.boxes.texts[0];
        // (The flag word's icon: MessageBox.StyleOfTheFlagWord.)
        EXPECT_EQ(run.boxes.styles[0], VQ::kInformationBox);
        EXPECT_EQ(run.host.finishCode.load(), 1);
        EXPECT_FALSE(run.host.batchFailed.load());
    }
}

// A file the format cannot write: "Unable to save", shown after the batch,
// the file as it was and the batch not a success.
TEST(Batch, FailedSaveIsReportedAndTheOriginalKept)
{
    Files files(2);
    const std::string pcxPath = files.dir.File("p.pcx");
    WritePcx(pcxPath);
    const std::vector<uint8_t> pcx = ReadBytes(pcxPath);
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

// The batch's last box: how many images were saved, and each file left
// with why. Files OK named before the batch, when the user chose to save
// the others, are left without being rendered and named again as
// information; a failure the user was not told of makes the box an error.
// Either way the exit status says a file was left.
TEST(Batch, TheLastBoxSaysHowManyWereSavedAndWhichWereLeftAndWhy)
{
    struct Case {
        const char* name;
        bool asked;       // OK named the PCX file and the user chose to go on
        bool renderFails; // the third image's render fails
        std::string caption;
        uint32_t style;
        size_t saved;
    };
    const Case cases[] = {
        {"told before", true, false, "Velura", VQ::kInformationBox, 2},
        {"not told", false, false, "Error", 0x2001, 2},
        {"told, and another failing", true, true, "Error", 0x2001, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedBatch run(2);
        auto& [files, host, boxes] = run;
        const std::string pcx = files.dir.File("p.pcx");
        WritePcx(pcx);
        const std::vector<uint8_t> pcxBytes = ReadBytes(pcx);
        const std::string why = VQ::Host::App::SaveBackRefusal(pcx);
        ASSERT_FALSE(why.empty());
        host.imagePaths = {files.paths[0], pcx, files.paths[1]};
        if (c.asked) {
            ASSERT_TRUE(VQ::Host::App::ConfirmImagesNotSaved(host, "Velura"));
            ASSERT_EQ(boxes.texts.size(), 1u);
            boxes.texts.clear(), boxes.styles.clear();
        }
        if (c.renderFails)
            host.beforeTile = [](uint64_t image) {
                if (image == 2)
                    throw std::runtime_error("the render broke");
            };
        host.Apply();
        EXPECT_TRUE(files.Inverted(0));
        EXPECT_EQ(files.Inverted(1), !c.renderFails);
        EXPECT_EQ(ReadBytes(pcx), pcxBytes);
        // A file the user agreed to leave is not even rendered.
        for (const auto& tile : host.tiles)
            EXPECT_TRUE(!c.asked || tile.first != 1);
        EXPECT_EQ(host.finishCode.load(), -1);
        EXPECT_TRUE(host.batchFailed.load());

        std::string text = std::to_string(c.saved) + " of the 3 images " + (c.saved == 1 ? "was" : "were") + " saved.";
        if (c.renderFails)
            text += "\n\nUnable to save " + files.paths[1] + ": the render broke";
        if (!c.asked)
            text += "\n\nUnable to save " + pcx + ": " + why;
        else
            text += "\n\nLeft as they were, as OK said before saving:\n" + pcx + ": " + why;
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], c.caption + ": " + text);
        EXPECT_EQ(boxes.styles[0], c.style);
    }
}

// OK asks "Save the other images?" only when there are other images to
// save; where every one is left it says which and goes no further. Cancel
// leaves nothing for the batch to leave quietly. The question goes to the
// box apart from the list, so that the box can keep it in sight whatever
// the list's length; a host with no box for questions shows it after the
// list.
TEST(Batch, OkAsksToSaveTheOthersOnlyWhenThereAreOthers)
{
    Files files(1);
    const std::string pcx = files.dir.File("p.pcx"), pcx2 = files.dir.File("q.pcx");
    WritePcx(pcx);
    WritePcx(pcx2);
    struct Case {
        std::vector<std::string> images;
        int answer;
        bool goesOn, asks;
        size_t left;
    };
    const Case cases[] = {
        {{pcx}, 1, false, false, 0},
        {{pcx, pcx2}, 1, false, false, 0},
        {{pcx, files.paths[0]}, 1, true, true, 1},
        {{files.paths[0], pcx, pcx2}, 1, true, true, 2},
        {{pcx, files.paths[0]}, 2, false, true, 0},
        {{files.paths[0]}, 1, true, false, 0},
    };
    const std::string save = "Save the other images?";
    for (const bool questionBox : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(questionBox ? "a box for questions" : "one box");
            SCOPED_TRACE(c.images.size());
            SCOPED_TRACE(c.answer);
            BatchHost host;
            std::vector<std::string> texts, questions;
            std::vector<uint32_t> styles;
            host.messageBox = [&](const std::string& text, const std::string&, uint32_t style) {
                texts.push_back(text);
                questions.emplace_back();
                styles.push_back(style);
                return c.answer;
            };
            if (questionBox)
                host.questionBox = [&](const std::string& text, const std::string& question, const std::string&,
                                       uint32_t style) {
                    texts.push_back(text);
                    questions.push_back(question);
                    styles.push_back(style);
                    return c.answer;
                };
            host.imagePaths = c.images;
            host.leftAsTold = {{"stale", "from an earlier OK"}};
            EXPECT_EQ(VQ::Host::App::ConfirmImagesNotSaved(host, "Velura"), c.goesOn);
            EXPECT_EQ(host.leftAsTold.size(), c.left);
            const bool refused = c.images != std::vector<std::string>{files.paths[0]};
            ASSERT_EQ(texts.size(), refused ? 1u : 0u);
            if (!refused)
                continue;
            if (c.asks && questionBox) {
                EXPECT_EQ(questions[0], save);
                EXPECT_EQ(Count(texts[0], save), 0u) << texts[0];
            } else {
                EXPECT_EQ(questions[0], "");
                EXPECT_EQ(Count(texts[0], save), c.asks ? 1u : 0u) << texts[0];
                if (c.asks) {
                    EXPECT_TRUE(texts[0].ends_with("\n\n" + save)) << texts[0];
                }
            }
            EXPECT_EQ(styles[0], c.asks ? 0x1005u : 0x1001u);
            for (const std::string& path : c.images)
                EXPECT_EQ(Count(texts[0], path + ": "), path == files.paths[0] ? 0u : 1u) << texts[0];
        }
    }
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

// Inverts the colours at every depth (each byte of an 8 or 16-bit sample,
// 1 - v for float) and keeps alpha, in small tiles.
class InvertingHost : public Host {
public:
    bool HasFixedLayerSize(const VQ::IP::Rect&, int32_t&, int32_t&) const override { return false; }
    bool GetLayerSize(const VQ::IP::Rect&, int32_t& w, int32_t& h) const override
    {
        w = 16, h = 8;
        return true;
    }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&, int) override
    {
        const size_t sample = size_t(output.bits / 8);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x) {
                const uint8_t* s = input.PixelAddress(x, y);
                uint8_t* d = output.PixelAddress(x, y);
                for (size_t c = 0; c < 3; ++c) {
                    if (output.bits == 32) {
                        float v;
                        std::memcpy(&v, s + c * 4, 4);
                        v = 1.0f - v;
                        std::memcpy(d + c * 4, &v, 4);
                    } else {
                        for (size_t b = 0; b < sample; ++b)
                            d[c * sample + b] = uint8_t(~s[c * sample + b]);
                    }
                }
                std::memcpy(d + 3 * sample, s + 3 * sample, sample);
            }
    }
};

struct MixedCase {
    const char* name;
    FREE_IMAGE_FORMAT fif;
    FREE_IMAGE_TYPE type;
    int bpp, w, h;
};

// A bitmap whose every sample differs with its position and channel.
FIBITMAP* MixedBitmap(const MixedCase& k, int seed)
{
    FIBITMAP* b = FreeImage_AllocateT(k.type, k.w, k.h, k.bpp);
    const int channels = k.type == FIT_BITMAP ? k.bpp / 8 : k.type == FIT_RGBA16 || k.type == FIT_RGBAF ? 4 : 3;
    for (int y = 0; y < k.h; ++y) {
        uint8_t* row = FreeImage_GetScanLine(b, y);
        for (int x = 0; x < k.w; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v = (x * 7 + y * 13 + c * 61 + seed * 29) % 251;
                if (k.type == FIT_BITMAP) {
                    row[x * channels + c] = uint8_t(c == 3 ? 255 - v / 4 : v);
                } else if (k.type == FIT_RGBF || k.type == FIT_RGBAF) {
                    const float f = float(v) / 250.0f;
                    std::memcpy(row + (x * channels + c) * 4, &f, 4);
                } else {
                    const uint16_t u = uint16_t(v * 257 + c);
                    std::memcpy(row + (x * channels + c) * 2, &u, 2);
                }
            }
    }
    return b;
}

// One batch over images of different sizes and depths, growing and
// shrinking from one image to the next, writes the same files as each
// image processed in a batch of its own.
TEST(Batch, MixedSizesAndDepthsMatchImagesProcessedAlone)
{
    const MixedCase cases[] = {{"a.png", FIF_PNG, FIT_BITMAP, 24, 37, 23},   {"b.png", FIF_PNG, FIT_RGBA16, 64, 50, 41},
                               {"c.png", FIF_PNG, FIT_BITMAP, 32, 11, 7},    {"d.tif", FIF_TIFF, FIT_RGBF, 96, 19, 13},
                               {"e.png", FIF_PNG, FIT_RGB16, 48, 23, 29},    {"f.jpg", FIF_JPEG, FIT_BITMAP, 24, 33, 17},
                               {"g.tif", FIF_TIFF, FIT_RGBAF, 128, 45, 44},  {"h.png", FIF_PNG, FIT_BITMAP, 24, 3, 2}};
    TempFolder together, alone;
    std::vector<std::string> paths, single;
    std::vector<std::vector<uint8_t>> original;
    int seed = 0;
    for (const MixedCase& k : cases) {
        paths.push_back(together.File(k.name));
        single.push_back(alone.File(k.name));
        ASSERT_TRUE(SaveAndUnload(MixedBitmap(k, seed), k.fif, paths.back())) << k.name;
        ASSERT_TRUE(SaveAndUnload(MixedBitmap(k, seed), k.fif, single.back())) << k.name;
        original.push_back(ReadBytes(paths.back()));
        ++seed;
    }
    InvertingHost batch;
    batch.AddImages(paths);
    batch.Apply();
    EXPECT_EQ(batch.finishCode.load(), 1);
    EXPECT_EQ(batch.TakeMessages(), "");
    for (size_t i = 0; i < single.size(); ++i) {
        InvertingHost host;
        host.AddImage(single[i]);
        host.Apply();
        EXPECT_EQ(host.finishCode.load(), 1) << cases[i].name;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_NE(ReadBytes(paths[i]), original[i]) << cases[i].name;
        EXPECT_EQ(ReadBytes(paths[i]), ReadBytes(single[i])) << cases[i].name;
    }
}

// An image listed twice, by its name or through a link, is processed twice:
// the second pass reads what the first one wrote. Writing through the link
// changes the file it names and leaves the link in place.
TEST(Batch, AFileListedAgainReadsTheFirstResult)
{
    Files files(2);
    const std::string link = files.dir.File("link.png");
    std::filesystem::create_symlink(files.paths[1], link);
    BatchHost host;
    host.AddImages({files.paths[0], files.paths[0], files.paths[1], link});
    host.Apply();
    EXPECT_EQ(host.finishCode.load(), 1);
    for (int i = 0; i < 2; ++i) {
        FIBITMAP* b = FreeImage_Load(FIF_PNG, files.paths[size_t(i)].c_str(), 0);
        ASSERT_NE(b, nullptr);
        const uint8_t* p = FreeImage_GetScanLine(b, 0);
        EXPECT_EQ(p[FI_RGBA_RED], uint8_t(10 * i)) << i;
        EXPECT_EQ(p[FI_RGBA_BLUE], 200) << i;
        FreeImage_Unload(b);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A cancel that has arrived by the time an encoded image would replace its
// file leaves the file as it was, without a message.
TEST(Batch, CancelledHostReplacesNoFile)
{
    Files files(1);
    Host host;
    host.AddImages(files.paths);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true));
    host.Cancel();
    EXPECT_FALSE(host.WriteScratchImage(layer));
    EXPECT_TRUE(files.Unchanged(0));
    EXPECT_EQ(host.TakeMessages(), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.dir.path()), {}), 1);
}

// Out of memory while the next image is read ahead: the image is tried once
// more alone and written, and nothing is reported.
TEST(Batch, ImageOutOfMemoryBesideAReadAheadIsTriedAgainAlone)
{
    RecordedBatch run(3);
    auto& [files, host, boxes] = run;
    int failures = 0;
    host.beforeTile = [&](uint64_t image) {
        if (image == 1 && failures++ == 0)
            throw std::bad_alloc();
    };
    host.Apply();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(files.Inverted(i)) << i;
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(host.finishCode.load(), 1);
    EXPECT_TRUE(boxes.texts.empty());
}

} // namespace

namespace {

// A render that fails with an error other than out of memory: the image is
// reported with the error's text, its file untouched, the images around it
// written, and the batch ends with the failure code.
TEST(Batch, AnImageFailingWithAnotherErrorIsReported)
{
    RecordedBatch run(3);
    auto& [files, host, boxes] = run;
    host.beforeTile = [](uint64_t image) {
        if (image == 1)
            throw std::runtime_error("the render broke");
    };
    host.Apply();
    ExpectSecondImageReported(run, "the render broke");
}

// The disk fills during the batch (a file-size limit makes the system
// refuse the writes, as a full disk does): every original stays as it was,
// each image is reported with the system's reason, and the batch is not a
// success.
TEST(Batch, AFullDiskKeepsEveryOriginal)
{
    Files files(2, 120, 80);
    // Noise, so that the files do not pack below the limit.
    for (size_t i = 0; i < files.paths.size(); ++i) {
        FIBITMAP* b = FreeImage_Allocate(120, 80, 24);
        uint32_t s = uint32_t(i + 1);
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 360; ++x) {
                s = s * 1664525u + 1013904223u;
                FreeImage_GetScanLine(b, y)[x] = uint8_t(s >> 24);
            }
        ASSERT_TRUE(SaveAndUnload(b, FIF_PNG, files.paths[i]));
        files.original[i] = ReadBytes(files.paths[i]);
        ASSERT_GT(files.original[i].size(), 8000u);
    }
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.AddImages(files.paths);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    void (*previousSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    host.Apply();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
    EXPECT_TRUE(files.Unchanged(0));
    EXPECT_TRUE(files.Unchanged(1));
    EXPECT_EQ(host.finishCode.load(), -1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    for (const std::string& path : files.paths)
        EXPECT_EQ(Count(boxes.texts[0], "Unable to save " + path + ": " + std::strerror(EFBIG)), 1u) << boxes.texts[0];
    size_t inFolder = 0;
    for (const auto& e : std::filesystem::directory_iterator(files.dir.Path()))
        inFolder += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(inFolder, 2u);
}

// The window read the photograph's size; then another program replaced it
// by a larger one. The batch renders what it reads: every pixel of the new
// image is rendered, none left black.
TEST(Batch, TilesCoverTheImageAsRead)
{
    Files files(1, 20, 10);
    BatchHost host;
    ShownBoxes boxes;
    boxes.Attach(host);
    host.fixedTile = 16;
    host.AddImages(files.paths);
    ASSERT_TRUE(host.ReadImageSize(0));
    FIBITMAP* b = FreeImage_Allocate(40, 30, 24);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
            p[FI_RGBA_RED] = 10, p[FI_RGBA_GREEN] = uint8_t(x + y), p[FI_RGBA_BLUE] = 200;
        }
    ASSERT_TRUE(SaveAndUnload(b, FIF_PNG, files.paths[0]));
    host.Apply();
    EXPECT_EQ(host.finishCode.load(), 1) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    FIBITMAP* r = FreeImage_Load(FIF_PNG, files.paths[0].c_str(), 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(FreeImage_GetWidth(r), 40u);
    ASSERT_EQ(FreeImage_GetHeight(r), 30u);
    int wrong = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const uint8_t* p = FreeImage_GetScanLine(r, y) + (FreeImage_GetBPP(r) / 8) * x;
            wrong += p[FI_RGBA_RED] != 245 || p[FI_RGBA_GREEN] != uint8_t(255 - (x + y)) || p[FI_RGBA_BLUE] != 55;
        }
    FreeImage_Unload(r);
    EXPECT_EQ(wrong, 0);
}

} // namespace
