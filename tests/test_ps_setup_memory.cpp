// The plug-in when memory runs out before its render: the automatic set-up's
// analysis, the reading of its copy of the document, and whatever else the
// run allocates before the first tile renders. Whichever allocation fails,
// the run ends at once with the editor's out-of-memory code, renders and
// writes nothing, and gives back every buffer it asked of the editor.
//
// Two kinds of allocation are refused: the editor's buffers (the test
// editor's own refusal, by number) and the process's own (this program
// replaces the global allocator; it refuses one chosen allocation the
// plug-in makes while a window the test opens is open, on the plug-in's
// thread or a worker running its bands, but never one the editor makes
// while it serves a call: the test marks the editor's procedures the
// plug-in calls in that window).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "editor/TestEditor.h"
#include "ps/DescriptorKeys.h"
#include "ps/HostCallLock.h"
#include "ps/PluginEntry.h"
#include "ps/SkinPluginPS.h"
#include "support/MirroredDocument.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/RefusingAllocator.h"

namespace {
VQ::Testing::CountedRefusal gRefusal;
} // namespace

// Inside a call of the editor's: its own allocations are never refused.
thread_local int tEditorSide = 0;
// Set on a thread whose every allocation fails.
thread_local bool tNoMemory = false;

bool VQ::Testing::RefuseAllocation()
{
    return tNoMemory || (tEditorSide == 0 && gRefusal.Refuse());
}

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

void OnAdvanceState();

struct EditorSide {
    EditorSide() { ++tEditorSide; }
    ~EditorSide() { --tEditorSide; }
};

// An editor procedure that marks its calls as the editor's side.
template <class F, int Id>
struct EditorCall;
template <class R, class... A, int Id>
struct EditorCall<R (*)(A...), Id> {
    static inline R (*original)(A...) = nullptr;
    static R Call(A... a)
    {
        struct After {
            ~After()
            {
                if (Id == 0)
                    OnAdvanceState();
            }
        } after;
        const EditorSide side;
        return original(a...);
    }
    static R (*Wrap(R (*f)(A...)))(A...)
    {
        if (!f || f == &Call)
            return f;
        original = f;
        return &Call;
    }
};

void MarkEditorSide(FilterRecord& f)
{
    f.advanceState = EditorCall<AdvanceStateProc, 0>::Wrap(f.advanceState);
    f.abortProc = EditorCall<TestAbortProc, 1>::Wrap(f.abortProc);
    f.progressProc = EditorCall<ProgressProc, 2>::Wrap(f.progressProc);
    static BufferProcs buffers;
    if (f.bufferProcs && f.bufferProcs != &buffers) {
        buffers = *f.bufferProcs;
        buffers.allocateProc = EditorCall<decltype(buffers.allocateProc), 3>::Wrap(buffers.allocateProc);
        buffers.lockProc = EditorCall<decltype(buffers.lockProc), 4>::Wrap(buffers.lockProc);
        buffers.unlockProc = EditorCall<decltype(buffers.unlockProc), 5>::Wrap(buffers.unlockProc);
        buffers.freeProc = EditorCall<decltype(buffers.freeProc), 6>::Wrap(buffers.freeProc);
        buffers.spaceProc = EditorCall<decltype(buffers.spaceProc), 7>::Wrap(buffers.spaceProc);
        f.bufferProcs = &buffers;
    }
}

// The plug-in as it runs, closing the allocation window when the first tile
// renders; it counts its renders and notes how many editor buffers had been
// asked for when the first began.
class Watched : public SkinPluginPS {
public:
    static inline int renders = 0;
    static inline int editorAllocationsBeforeRender = -1;
    static inline bool openWindow = false;
    void Render(Params* set, const Layer& input, Layer& output, const Layer& mask,
                const std::vector<Layer*>* extra) override
    {
        if (renders++ == 0) {
            gRefusal.Close();
            editorAllocationsBeforeRender = TestEditor::current->allocations;
        }
        SkinPluginPS::Render(set, input, output, mask, extra);
    }
};

// The window opens with the start's first answer, which reads the analysis
// copy. The devices were probed before it: a probe that runs out of memory
// finds no device and the CPU renders, to the same bytes.
void OnAdvanceState()
{
    if (Watched::openWindow && Watched::renders == 0 && !gRefusal.IsOpen())
        gRefusal.Open();
}

void InProcess(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    {
        Watched plugin;
        plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
        plugin.descriptorKeys = SkinDescriptorKeys;
        plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
        plugin.Dispatch(selector);
    }
    gRefusal.Close();
}

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess, selector, record, data, result);
}

// The parameter: the tile road (else the whole document in one piece).
struct SetUpMemory : ::testing::TestWithParam<bool> {
    VQ::Host::App::SkinPluginApp app;
    VQ::Host::App::Layer original{&app};
    VQ::Testing::TempFolder home;
    // "Use GPU" on (the default) where no device is found.
    VQ::Testing::ScopedEnv data{"XDG_DATA_HOME", home.Path() + "/data"};
    VQ::Testing::ScopedEnv local{"VELURA_LOCAL_DATA_DIR", home.Path() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", home.Path() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", nullptr};

    void SetUp() override
    {
        app.AddImage(kPortrait);
        app.ResizeParameterSets();
        ASSERT_TRUE(original.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true));
    }
    void TearDown() override
    {
        gRefusal.Close();
        gRefusal.refuseAt = 0;
        Watched::openWindow = false;
    }
};

// What a run showed: its result, renders, output requests, and the
// editor's buffers and refusals at its end.
struct Seen {
    int16_t result = 0;
    int renders = 0, outputRequests = 0, liveBuffers = 0, refusals = 0;
    uint64_t bytesOut = 0;
    long processRefusals = 0;
    std::string error;
    bool unchanged = false;
};

enum class Refuse { kNothing, kEditorBuffer, kProcessAllocation };

// Runs the filter with the default settings on a copy of d, on the whole
// document's road or (Prepare's declaration taken back, as an editor short
// of memory answers) tile by tile, refusing the allocation numbered k of
// the kind from the start of the run (editor buffers) or of the window
// (the process's).
Seen RunOnce(const Document& d, bool tiles, Refuse kind, long k, Document* out = nullptr)
{
    Document doc = d;
    TestEditor editor(doc);
    Seen seen;
    int calls = 0, startAllocations = 0;
    editor.beforeCall = [&](FilterRecord& f) {
        if (++calls != 3)
            return;
        startAllocations = editor.allocations;
        MarkEditorSide(f);
        if (tiles)
            f.bufferSpace = 0;
    };
    editor.answer = [&](FilterRecord& f) {
        if (f.outData)
            ++seen.outputRequests;
    };
    if (kind == Refuse::kEditorBuffer)
        editor.refuseAllocation = [&](uint32_t, int number) {
            return calls == 3 && Watched::renders == 0 && number == startAllocations + k;
        };
    Watched::renders = 0;
    Watched::openWindow = true;
    gRefusal.counted = 0;
    gRefusal.refused = 0;
    gRefusal.refuseAt = kind == Refuse::kProcessAllocation ? k : 0;
    seen.result = editor.RunFilter(Entry);
    gRefusal.refuseAt = 0;
    Watched::openWindow = false;
    seen.renders = Watched::renders;
    seen.liveBuffers = editor.liveBuffers;
    seen.bytesOut = editor.bytesOut;
    seen.refusals = editor.refusals;
    seen.processRefusals = gRefusal.refused.load();
    seen.error = editor.ErrorString();
    seen.unchanged = doc.pixels == d.pixels;
    if (out)
        *out = doc;
    if (Watched::editorAllocationsBeforeRender >= 0)
        Watched::editorAllocationsBeforeRender -= startAllocations;
    return seen;
}

const char* RoadName(bool tiles) { return tiles ? "tile by tile" : "whole document"; }

// What every refused run must show: the editor's out-of-memory code with no
// text, no tile rendered and no output asked for (the editor puts back the
// document of a failed run, so the output requests are what show that
// nothing was written), the one refusal, every editor buffer given back.
void ExpectEndedAtOnce(const Seen& s, const std::string& what)
{
    EXPECT_EQ(s.result, memFullErr) << what << ": " << s.error;
    EXPECT_EQ(s.error, "") << what;
    EXPECT_EQ(s.renders, 0) << what;
    EXPECT_EQ(s.outputRequests, 0) << what;
    EXPECT_EQ(s.refusals + s.processRefusals, 1) << what;
    EXPECT_EQ(s.liveBuffers, 0) << what;
    EXPECT_EQ(s.bytesOut, 0u) << what;
    EXPECT_TRUE(s.unchanged) << what;
}

// The editor refuses one of the buffers the run asks for before its first
// tile renders (the analysis copy, the face detector's input, the small
// blocks of the detector's stages), each in turn, on both roads, with the
// default settings: the run ends at once with -108. Before, the analysis
// turned the refusal into text and the whole document rendered first.
TEST_P(SetUpMemory, AnEditorBufferRefusedBeforeTheRenderEndsTheRunAtOnce)
{
    const Document d = VQ::Testing::Mirrored(original, 3000, 2000, 8, true);
    const bool tiles = GetParam();
    Document rendered;
    Watched::editorAllocationsBeforeRender = -1;
    const Seen free = RunOnce(d, tiles, Refuse::kNothing, 0, &rendered);
    ASSERT_EQ(free.result, 0) << RoadName(tiles) << ": " << free.error;
    ASSERT_EQ(free.renders, 6) << RoadName(tiles) << ": six tiles of 1024";
    ASSERT_NE(rendered.pixels, d.pixels) << RoadName(tiles);
    const int before = Watched::editorAllocationsBeforeRender;
    // The analysis copy, the detector's input and its stages at least.
    ASSERT_GE(before, 3) << RoadName(tiles);
    for (int k = 1; k <= before; ++k) {
        const Seen s = RunOnce(d, tiles, Refuse::kEditorBuffer, k);
        // Threads that find the host-call lock busy reuse buffers given
        // back before, so the last few numbers may come only with the
        // render, where nothing is refused.
        if (s.refusals == 0 && k > before - 3)
            continue;
        ExpectEndedAtOnce(s, std::string(RoadName(tiles)) + ", editor buffer " + std::to_string(k) + " of " +
                                 std::to_string(before));
    }
}

// One of the process's own allocations fails between the first answer
// (the analysis copy; the devices were probed before it) and the first
// tile's render: the analysis copy's reduction, the face detector and the
// colour estimate, the histogram, the mask and the graph the first tile is
// asked for. Whichever it is, on both roads with the default settings, the
// run ends at once with -108.
TEST_P(SetUpMemory, AProcessAllocationRefusedBeforeTheRenderEndsTheRunAtOnce)
{
    const Document d = VQ::Testing::Mirrored(original, 3000, 2000, 8, true);
    ASSERT_TRUE(VQ::Testing::MarkPoolWorkers());
    // The first run loads the face models and finds the devices once for
    // the process: it is not counted.
    ASSERT_EQ(RunOnce(d, false, Refuse::kNothing, 0).result, 0);
    const bool tiles = GetParam();
    const Seen free = RunOnce(d, tiles, Refuse::kNothing, 0);
    ASSERT_EQ(free.result, 0) << RoadName(tiles) << ": " << free.error;
    ASSERT_EQ(free.renders, 6) << RoadName(tiles);
    const long counted = gRefusal.counted.load();
    ASSERT_GT(counted, 100) << RoadName(tiles);
    // The first ones, one in every fiftieth part, and the last ones.
    std::vector<long> refused;
    for (long k = 1; k <= 10; ++k)
        refused.push_back(k);
    for (long k = 11; k < counted - 10; k += counted / 50)
        refused.push_back(k);
    for (long k = counted - 10; k <= counted; ++k)
        refused.push_back(k);
    for (const long k : refused) {
        const Seen s = RunOnce(d, tiles, Refuse::kProcessAllocation, k);
        // The count varies a little between runs (threads): one past
        // the last of this run refuses nothing.
        if (s.processRefusals == 0 && k > counted - 10)
            continue;
        ExpectEndedAtOnce(s, std::string(RoadName(tiles)) + ", process allocation " + std::to_string(k) + " of " +
                                 std::to_string(counted));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, SetUpMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tiles" : "Whole";
                         });

// A buffer given back on a worker while another thread is inside the editor
// waits for the next drain on the lock's list. When memory has run out that
// list cannot grow, and the release runs in a destructor (a layer of a band
// that failed, unwinding): it must neither throw nor lose the buffer.
TEST(DeferredRelease, BuffersGivenBackWhileMemoryIsOutAreFreedAtTheNextDrain)
{
    static std::vector<BufferID> freed;
    freed.clear();
    freed.reserve(16);
    BufferProcs procs{2, 5, nullptr, nullptr, nullptr, [](BufferID id) { freed.push_back(id); }, nullptr};
    HostCallLock lock;
    std::vector<BufferID> ids;
    for (uintptr_t i = 1; i <= 6; ++i)
        ids.push_back(reinterpret_cast<BufferID>(i * 64));
    // The first finds room; the others would have to grow the list.
    lock.Defer(ids[0], nullptr, 64, &procs);
    std::thread worker([&] {
        tNoMemory = true;
        for (size_t i = 1; i < ids.size(); ++i)
            EXPECT_NO_THROW(lock.Defer(ids[i], nullptr, 64, &procs)) << i;
        tNoMemory = false;
    });
    worker.join();
    EXPECT_EQ(lock.DeferredCount(), ids.size());
    lock.DrainDeferredReleases();
    std::vector<BufferID> sorted = freed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ids);
    EXPECT_EQ(lock.DeferredCount(), 0u);
}

} // namespace
