// The application's batch when the automatic set-up runs out of memory: the
// image is not rendered without its set-up. Beside a read-ahead it is tried
// once more alone, analysed again and written as if nothing had failed;
// alone it is reported as out of memory and its file kept. This program
// replaces the global allocator so that one chosen allocation of the
// analysis fails: one made on the thread that analyses or on a worker
// running its bands, never one of the read-ahead's, whose progress meanwhile
// depends on how the threads are scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "support/TempFolder.h"
#include "support/RefusingAllocator.h"

namespace {
VQ::Testing::CountedRefusal gRefusal;
} // namespace

bool VQ::Testing::RefuseAllocation()
{
    return gRefusal.Refuse();
}

namespace {

using VQ::Host::App::SkinPluginApp;

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

// The application's plug-in with the allocation window open while the face
// analysis of its first image runs (the first analysis of the batch only).
class Watched : public SkinPluginApp {
public:
    int analyses = 0;
    void RunAutoAnalysis(Params& params, bool writeBack) override
    {
        struct Window {
            explicit Window(bool open)
            {
                if (open)
                    gRefusal.Open();
            }
            ~Window() { gRefusal.Close(); }
        } window(analyses++ == 0);
        SkinPluginApp::RunAutoAnalysis(params, writeBack);
    }
};

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Batch {
    VQ::Testing::TempFolder dir;
    std::vector<std::string> paths;
    std::vector<std::string> boxes;
    std::mutex lock;
    Watched plugin;
    explicit Batch(int n)
    {
        for (int i = 0; i < n; ++i) {
            paths.push_back(dir.File("portrait" + std::to_string(i) + ".png"));
            std::filesystem::copy_file(kPortrait, paths.back());
        }
        plugin.AddImages(paths);
        plugin.ResizeParameterSets();
        plugin.messageBox = [this](const std::string& text, const std::string& caption, uint32_t) {
            std::lock_guard<std::mutex> l(lock);
            boxes.push_back(caption + ": " + text);
            return 1;
        };
    }
    // Runs the batch with the default settings, refusing allocation k of the
    // first analysis (0: none); answers how many the window counted.
    long Run(long k)
    {
        gRefusal.counted = 0;
        gRefusal.refused = 0;
        gRefusal.refuseAt = k;
        plugin.RunBatch();
        gRefusal.refuseAt = 0;
        return gRefusal.counted.load();
    }
};

// The first analysis of the process loads the face models, which later
// ones share: run once before counting.
void LoadTheModels()
{
    ASSERT_TRUE(VQ::Testing::MarkPoolWorkers());
    Batch warm(1);
    warm.Run(0);
}

// The allocations refused: the first ones, some between and the last.
std::vector<long> Chosen(long counted)
{
    std::vector<long> k{1, 2, 3};
    for (long i = 4; i < counted - 2; i += std::max(1L, counted / 8))
        k.push_back(i);
    k.push_back(counted - 1);
    return k;
}

// Two portraits: the first one's analysis runs out of memory while the
// second is read ahead. The first is tried again alone, analysed again (not
// rendered with the colours and bounds of no analysis), and both files come
// out byte for byte as from a batch where nothing failed, with no message.
TEST(SetUpMemory, AnAnalysisOutOfMemoryBesideAReadAheadIsAnalysedAgainAndWritten)
{
    LoadTheModels();
    Batch reference(2);
    const long counted = reference.Run(0);
    ASSERT_EQ(reference.plugin.finishCode.load(), 1) << reference.plugin.TakeMessages();
    ASSERT_TRUE(reference.boxes.empty());
    ASSERT_GT(counted, 10);
    const std::string expected[2] = {Bytes(reference.paths[0]), Bytes(reference.paths[1])};
    ASSERT_NE(expected[0], Bytes(kPortrait)) << "the batch retouched the portrait";
    for (const long k : Chosen(counted)) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(counted));
        Batch run(2);
        run.Run(k);
        ASSERT_EQ(gRefusal.refused.load(), 1);
        EXPECT_EQ(run.plugin.finishCode.load(), 1) << run.plugin.TakeMessages();
        EXPECT_TRUE(run.boxes.empty()) << run.boxes.front();
        EXPECT_EQ(run.plugin.analyses, 3) << "the first image analysed twice, the second once";
        EXPECT_TRUE(Bytes(run.paths[0]) == expected[0]);
        EXPECT_TRUE(Bytes(run.paths[1]) == expected[1]);
    }
}

// One portrait, alone in the batch: its analysis runs out of memory, the
// image is reported once as out of memory, its file is kept as it was, and
// the batch is not a success.
TEST(SetUpMemory, AnAnalysisOutOfMemoryAloneIsReportedAndTheFileKept)
{
    LoadTheModels();
    Batch reference(1);
    const long counted = reference.Run(0);
    ASSERT_EQ(reference.plugin.finishCode.load(), 1);
    ASSERT_GT(counted, 10);
    const std::string original = Bytes(kPortrait);
    for (const long k : Chosen(counted)) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(counted));
        Batch run(1);
        run.Run(k);
        ASSERT_EQ(gRefusal.refused.load(), 1);
        EXPECT_EQ(run.plugin.finishCode.load(), -1);
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0], "Error: The image was not saved.\n\nUnable to save " + run.paths[0] + ": Out of memory");
        EXPECT_TRUE(Bytes(run.paths[0]) == original);
    }
}

// The window counts what the analysis allocates, whatever its threads do
// meanwhile: a thread of its own that allocates (as the read-ahead does) is
// neither counted nor refused; the bands a parallel-for of the analysis
// hands to the workers are both.
TEST(RefusalWindow, CountsTheOpeningThreadAndItsBandsOnly)
{
    ASSERT_TRUE(VQ::Testing::MarkPoolWorkers());
    std::mutex lock;
    std::condition_variable turn;
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> l(lock);
        turn.wait(l, [&] { return step >= s; });
    };
    auto go = [&](int s) {
        std::lock_guard<std::mutex> l(lock);
        step = s;
        turn.notify_all();
    };
    std::thread other([&] {
        waitFor(1);
        for (int i = 0; i < 5; ++i)
            delete new int(i);
        go(2);
    });
    gRefusal.counted = 0;
    gRefusal.refused = 0;
    gRefusal.refuseAt = 1;
    gRefusal.Open();
    go(1);
    waitFor(2);
    EXPECT_EQ(gRefusal.counted.load(), 0) << "another thread's allocations";
    EXPECT_THROW(delete new int(7), std::bad_alloc);
    EXPECT_EQ(gRefusal.counted.load(), 1);
    // Band 0 waits for the three others, which therefore run on workers;
    // each allocates ten times. The call itself allocates its band records
    // and, now and then, a block of the pool's queue.
    gRefusal.refuseAt = 0;
    struct Job {
        std::atomic<int> others{0};
    } job;
    auto band = [](uint64_t i, uint64_t, uint64_t, void* user) -> int {
        Job& j = *static_cast<Job*>(user);
        if (i == 0) {
            while (j.others.load() < 3)
                std::this_thread::yield();
            return 0;
        }
        for (int k = 0; k < 10; ++k)
            delete new int(k);
        j.others.fetch_add(1);
        return 0;
    };
    VQ::Host::System::ThreadCountField threads{0};
    VQ::Host::System::Thread::thread(threads, band, &job, 4);
    gRefusal.Close();
    other.join();
    EXPECT_GE(gRefusal.counted.load(), 1 + 30 + 1);
    EXPECT_LE(gRefusal.counted.load(), 1 + 30 + 2);
    EXPECT_EQ(gRefusal.refused.load(), 1);
}

} // namespace
