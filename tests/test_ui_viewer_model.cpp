// The preview model over the application's host: zoom steps and the view
// mapping, snapshots, the colour pick, and the background render thread with
// its batches, cancellation, errors and the viewer lock.
#include <gtest/gtest.h>
#include <wx/gdicmn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/core/AppHost.h"
#include "ui/Viewer.h"
#include "support/FakeViewerHost.h"

using VQ::Host::App::Layer;
using VQ::Host::Param::Parameters;
using VQ::Host::Param::ViewerBase;

namespace {

using FakeHost = VQ::Testing::FakeViewerHost;
using VQ::Testing::Gate;
using VQ::Testing::LockHolder;

// Polls once a millisecond on the calling thread, for at most 20 seconds. At the deadline the
// condition is asked one last time, so one that came true during the final sleep still counts. A
// timeout answers false and fails nothing by itself, hence the ASSERT_TRUE around most calls.
bool WaitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A viewer without layout or painting that counts its callbacks. The tests poll marked while the
// render thread runs, so it is atomic.
class TestViewer : public VQ::Host::Param::Viewer<VQ::Host::App::Host> {
public:
    TestViewer(FakeHost* h, Parameters* set) : Viewer(h, set, nullptr) {}
    // The thread must stop here and not in a base destructor: by then the OnMarked override and
    // the marked counter would already be gone.
    ~TestViewer() override { StopRenderThread(true); }
    void UpdateView(wxRect&) override { ++updates; }
    void PaintView(wxRect&, wxDC&, int& status) override { status = 0; }
    void OnMarked() override { ++marked; }

    // A render job of the whole result layer of the current snapshot.
    RenderJob Job(int kind = 1)
    {
        // Kind 1 reaches the host as a render, kind 0 as a prepare. The job points into the
        // viewer's own working block and result layer, so both must outlive it.
        RenderJob job;
        job.kind = kind;
        job.set = *snapshots[0].set;
        // The rectangle holds edges, not a size: it covers the 4 x 4 layers that Fixture
        // allocates.
        job.rect = {0, 0, 4, 4};
        job.input = &working;
        job.target = &ResultLayer(current);
        return job;
    }

    std::atomic<int> marked{0};
    int updates = 0;
};

// The viewer holds pointers to the host and the live set. Members are destroyed in reverse order,
// so the viewer, declared last, stops its thread while both still exist.
struct Fixture {
    Fixture() : viewer(&host, &live)
    {
        viewer.ResultLayer(0).Allocate({0, 0, 4, 4}, 8);
        viewer.working.main.Allocate({0, 0, 4, 4}, 8);
    }
    FakeHost host;
    Parameters live;
    TestViewer viewer;
};

TEST(ViewerModel, ANewViewerIsAtOneHundredPercentAndFitsFirst)
{
    Fixture f;
    EXPECT_EQ(f.viewer.scale, 1.0f);
    EXPECT_EQ(f.viewer.zoom.value().d[0], 100.0);
    EXPECT_EQ(f.viewer.zoom.key, "Zoom");
    EXPECT_EQ(f.viewer.fit, 1);
    EXPECT_FALSE(f.viewer.IsThreaded());
    EXPECT_FALSE(f.viewer.IsRenderPending());
    EXPECT_FALSE(f.viewer.IsBusy());
    ASSERT_EQ(f.viewer.snapshots.size(), 1u);
    // Snapshot 0 is the live set itself, only borrowed; stored snapshots own theirs.
    EXPECT_EQ(f.viewer.snapshots[0].set, &f.live);
    EXPECT_EQ(f.viewer.snapshots[0].borrowed, 1);
    {
        // No render thread runs here, so IsBusy answers for the viewer lock alone.
        LockHolder other(f.viewer.viewerLock);
        EXPECT_TRUE(f.viewer.IsBusy());
    }
    EXPECT_FALSE(f.viewer.IsBusy());
}

TEST(ViewerModel, SetZoomClampsAndIgnoresTheCurrentScale)
{
    Fixture f;
    // The scale is held between 0.01 and 8, and the zoom parameter shows the same value in
    // percent: 20 becomes 8 and 800.
    f.viewer.SetZoom(20);
    EXPECT_EQ(f.viewer.scale, 8.0f);
    EXPECT_EQ(f.viewer.zoom.value().d[0], 800.0);
    f.viewer.SetZoom(0.001);
    EXPECT_FLOAT_EQ(f.viewer.scale, 0.01f);
    EXPECT_NEAR(f.viewer.zoom.value().d[0], 1.0, 1e-6);

    // The same scale (within one float step) changes nothing, not even the
    // offset that the centre would move.
    f.viewer.SetZoom(2);
    f.viewer.offsetX = 37;
    f.viewer.centreX = 100;
    f.viewer.rescale = 0;
    // The request differs from 2 by 2e-8, far less than the float spacing there of about 2.4e-7,
    // so it is the same float. A zoom that did go through would move the offset of 37 about the
    // centre at 100.
    f.viewer.SetZoom(2.0 * (1 + 1e-8));
    EXPECT_EQ(f.viewer.offsetX, 37);
    EXPECT_EQ(f.viewer.rescale, 0);

    // Far offsets saturate instead of wrapping round.
    f.viewer.SetZoom(1);
    f.viewer.centreX = f.viewer.centreY = 0;
    f.viewer.offsetX = 1000000000;
    f.viewer.offsetY = -1000000000;
    // Eight times 1,000,000,000 is far above the int32 limit of 2,147,483,647, so each offset must
    // stop at its end of the range.
    f.viewer.SetZoom(8);
    EXPECT_EQ(f.viewer.offsetX, INT32_MAX);
    EXPECT_EQ(f.viewer.offsetY, INT32_MIN);
    int32_t vx, vy;
    f.viewer.offsetX = f.viewer.offsetY = 0;
    // The way from preview to view multiplies by the scale, here 8, so the extreme points would
    // overflow without the same saturation.
    f.viewer.MapPoint(INT32_MAX, INT32_MIN, vx, vy, true);
    EXPECT_EQ(vx, INT32_MAX);
    EXPECT_EQ(vy, INT32_MIN);
}

// The new offset is centre + (offset - centre) / from * to, with the moved distance truncated
// towards zero. In the last case (0 - 33) * 0.5 = -16.5 becomes -16 and gives 17; rounding down
// would give 16.
TEST(ViewerModel, ZoomHoldsTheViewCentreOnTheSameImagePoint)
{
    struct Case {
        float from, to;
        int32_t centreX, centreY, offsetX, offsetY, wantX, wantY;
    };
    const Case cases[] = {
        {2, 4, 100, 100, 0, 0, -100, -100},   // worked by hand: 100 + (0-100)/2*4
        {1, 3, 50, 80, 10, -20, -70, -220},   // 50 + (10-50)*3 = -70; 80 + (-100)*3 = -220
        {4, 2, 100, 60, -100, 20, 0, 40},     // 100 + (-200)/4*2; 60 + (-40)/4*2
        {1, 0.5f, 33, 0, 0, 0, 17, 0},        // 33 + trunc(-16.5) = 17 (truncated towards zero)
    };
    for (const Case& c : cases) {
        Fixture f;
        f.viewer.SetZoom(c.from);
        // Centre and offset are set after the first zoom, because that zoom may itself move the
        // offset.
        f.viewer.centreX = c.centreX;
        f.viewer.centreY = c.centreY;
        f.viewer.offsetX = c.offsetX;
        f.viewer.offsetY = c.offsetY;
        f.viewer.SetZoom(c.to);
        EXPECT_EQ(f.viewer.offsetX, c.wantX) << c.from << " -> " << c.to;
        EXPECT_EQ(f.viewer.offsetY, c.wantY) << c.from << " -> " << c.to;
    }
}

// A new render is needed when either end of the step lies below 1, so 0.5 -> 1 counts as well as 1
// -> 0.5. Between scales of 1 and above both flags stay as they were, an earlier failure included.
TEST(ViewerModel, ZoomBelowOneHundredPercentAsksForANewRenderAndClearsTheFailure)
{
    struct Case {
        double from, to;
        bool rescale;
    };
    const Case cases[] = {{1, 0.5, true}, {0.5, 1, true}, {0.5, 0.25, true}, {1, 2, false}, {2, 4, false}};
    for (const Case& c : cases) {
        Fixture f;
        f.viewer.SetZoom(c.from);
        // Zooming to a start below 1 raises the flag already, so it is cleared to show only what
        // the second zoom does.
        f.viewer.rescale = 0;
        f.viewer.renderFailed = 1;
        f.viewer.SetZoom(c.to);
        EXPECT_EQ(f.viewer.rescale, c.rescale ? 1 : 0) << c.from << " -> " << c.to;
        EXPECT_EQ(f.viewer.renderFailed, c.rescale ? 0 : 1) << c.from << " -> " << c.to;
    }
}

TEST(ViewerModel, ZoomStepsGoThroughWholeFactorsAndTheirReciprocals)
{
    // Each run has its own fixture, so no scale carries over; the answer lists the scale after
    // every step.
    auto run = [](double start, bool in, int steps) {
        Fixture f;
        f.viewer.SetZoom(start);
        std::vector<float> seen;
        for (int i = 0; i < steps; ++i) {
            in ? f.viewer.ZoomIn() : f.viewer.ZoomOut();
            seen.push_back(f.viewer.scale);
        }
        return seen;
    };
    // The tolerance is for steps such as 1/3, which a float cannot hold exactly.
    auto near = [](const std::vector<float>& got, const std::vector<double>& want) {
        if (got.size() != want.size())
            return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (std::fabs(got[i] - want[i]) > 1e-6)
                return false;
        return true;
    };
    EXPECT_TRUE(near(run(1, true, 3), {2, 3, 4}));
    EXPECT_TRUE(near(run(0.25, true, 3), {1.0 / 3, 0.5, 1}));
    // A start between two factors does not stop at 1 on the way: 0.9 goes in to 2 and 1.4 goes out
    // to 0.5, just as a start at 1 would.
    EXPECT_TRUE(near(run(0.9, true, 1), {2}));
    EXPECT_TRUE(near(run(3, false, 5), {2, 1, 0.5, 1.0 / 3, 0.25}));
    EXPECT_TRUE(near(run(1.4, false, 1), {0.5}));
    EXPECT_TRUE(near(run(1.0, false, 1), {0.5}));
    // The ends hold: 800 % and 1 %.
    EXPECT_TRUE(near(run(7, true, 3), {8, 8, 8}));
    // The first step goes from 1/99 to 1/100, which is the lower limit, and the second stays
    // there.
    EXPECT_FLOAT_EQ(run(1.0 / 99, false, 2).back(), 0.01f);
}

TEST(ViewerModel, SelectSnapshotIgnoresTheCurrentIndexAndIndicesBeyondTheList)
{
    Fixture f;
    f.viewer.StartRenderThread();
    // Storing at index 2 in a list of one grows the list to three entries, so 3 is the first index
    // beyond it.
    f.viewer.StoreSnapshot(2);
    ASSERT_EQ(f.viewer.snapshots.size(), 3u);
    for (uint64_t index : {uint64_t(0), uint64_t(3), uint64_t(99)}) {
        // Both values are planted before each call, so that a call that wrongly goes through shows
        // by changing them.
        f.viewer.renderFailed = 1;
        f.viewer.worker.progress.cancelled = 0;
        f.viewer.SelectSnapshot(index);
        EXPECT_EQ(f.viewer.current, 0u);
        EXPECT_EQ(f.viewer.renderFailed, 1) << index;                     // nothing cleared
        EXPECT_EQ(f.viewer.worker.progress.cancelled.load(), 0) << index;  // no cancel
    }
    // A real change of snapshot clears the failure and cancels the render thread's work, even with
    // no job queued.
    f.viewer.SelectSnapshot(2);
    EXPECT_EQ(f.viewer.current, 2u);
    EXPECT_EQ(f.viewer.renderFailed, 0);
    EXPECT_EQ(f.viewer.worker.progress.cancelled.load(), 1);
}

TEST(ViewerModel, StoredSnapshotsOwnACopyAndLoadingOneIsOneUndoStep)
{
    Fixture f;
    f.live.Add(VQ::Host::Param::MakeNumber(VQ::Host::Param::Label("Amount"), 10, 0, 100, 0));
    f.live.SetNumberRaw(25, 0);
    f.viewer.StoreSnapshot(1);
    ASSERT_TRUE(f.viewer.HasSnapshot(1));
    EXPECT_FALSE(f.viewer.HasSnapshot(2));
    EXPECT_NE(f.viewer.snapshots[1].set, &f.live);
    EXPECT_EQ(f.viewer.snapshots[1].borrowed, 0);
    // The live set moves on to 70 while the stored copy keeps 25. SetNumberRaw records no undo
    // step: after the load below the list holds just one.
    f.live.SetNumberRaw(70, 0);
    EXPECT_EQ(f.viewer.snapshots[1].set->GetNumber(0), 25);

    // Both flags are put in the opposite state first, so that the load must be what changes them.
    f.viewer.SetSnapshotChanged(0, false);
    f.viewer.renderFailed = 1;
    f.viewer.LoadSnapshot(1);
    EXPECT_EQ(f.live.GetNumber(0), 25);
    EXPECT_EQ(f.viewer.snapshots[0].changed, 1);
    EXPECT_EQ(f.viewer.renderFailed, 0);
    ASSERT_EQ(f.live.UndoList().size(), 1u);
    // Undo brings back 70, the value just before the load, and takes the step off the list, which
    // is why the list is empty at the end.
    EXPECT_TRUE(f.live.Undo());
    EXPECT_EQ(f.live.GetNumber(0), 70);

    // Copying a snapshot copies an owned set and leaves a borrowed one shared.
    VQ::Host::Param::Snapshot copy = f.viewer.snapshots[1];
    EXPECT_NE(copy.set, f.viewer.snapshots[1].set);
    VQ::Host::Param::Snapshot shared = f.viewer.snapshots[0];
    EXPECT_EQ(shared.set, &f.live);
    f.viewer.LoadSnapshot(7);  // outside the list: nothing
    EXPECT_EQ(f.live.UndoList().size(), 0u);
}

// The first of two jobs throws and the second runs normally. Whatever was thrown, the batch
// finishes, marks once and leaves the snapshot changed. An interruption is the one case that sets
// no failure and gives no message.
TEST(ViewerModel, ABatchWithAFailedJobMarksOnceAndCollectsOneMessage)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool failed;
        std::string message;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, true, "Render Failed: Out of memory"},
        {"text", [] { throw "broken pipe"; }, true, "Render Failed: broken pipe"},
        {"standard", [] { throw VQ::Exception("Input format mismatch."); }, true,
         "Render Failed: Input format mismatch."},
        {"other", [] { throw 42; }, true, "Render Failed: Unknown error"},
        {"cancelled", [] { throw VQ::Interrupted(); }, false, ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::atomic<int> call{0};
        f.host.onRender = [&](FakeHost&, Layer&) {
            // Only the first render fails; the second shows that the batch goes on.
            if (call++ == 0)
                c.fail();
        };
        ASSERT_TRUE(f.viewer.StartRenderThread());
        // Starts as unchanged, so the flag seen after the batch was set by the batch.
        f.viewer.SetSnapshotChanged(0, false);
        {
            // Both jobs wait for the lock, so that one batch takes them.
            std::lock_guard<std::recursive_mutex> hold(f.viewer.viewerLock);
            f.viewer.QueueRenderJob(f.viewer.Job());
            f.viewer.QueueRenderJob(f.viewer.Job());
        }
        ASSERT_TRUE(WaitFor([&] { return f.viewer.marked.load() > 0; })) << c.name;
        f.viewer.WaitRenderIdle();
        EXPECT_EQ(f.viewer.marked.load(), 1) << c.name;
        EXPECT_EQ(f.host.renders.load(), 2) << c.name;  // the batch went on after the error
        EXPECT_EQ(f.viewer.snapshots[0].changed, 1) << c.name;
        EXPECT_EQ(f.viewer.renderFailed, c.failed ? 1 : 0) << c.name;
        EXPECT_EQ(f.host.TakeMessages(), c.message) << c.name;
        // A request is left behind after a failed or cancelled batch too.
        EXPECT_EQ(f.viewer.GetRenderRequest(), 1) << c.name;
    }
}

TEST(ViewerModel, AGoodBatchMarksTheSnapshotRenderedAndResetsTheJobProgress)
{
    Fixture f;
    ASSERT_TRUE(f.viewer.StartRenderThread());
    f.viewer.SetSnapshotChanged(0, false);
    auto& level = f.host.GetProgressState()->level[2];
    // What the host's job level holds while each job renders: (index, count).
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The hook runs on the render thread; the list is read only after WaitRenderIdle, when no job
    // adds to it any more.
    f.host.onRender = [&](FakeHost& h, Layer&) {
        const auto& l = h.GetProgressState()->level[2];
        seen.push_back({l.index, l.count});
    };
    {
        // Holding the lock keeps the thread from running the jobs, so all four fall into one batch
        // and the pending check cannot miss them.
        std::lock_guard<std::recursive_mutex> hold(f.viewer.viewerLock);
        f.viewer.QueueRenderJob(f.viewer.Job(0));
        f.viewer.QueueRenderJob(f.viewer.Job(0));
        f.viewer.QueueRenderJob(f.viewer.Job(1));
        f.viewer.QueueRenderJob(f.viewer.Job(1));
        EXPECT_TRUE(f.viewer.IsRenderPending());
    }
    ASSERT_TRUE(WaitFor([&] { return f.viewer.marked.load() > 0; }));
    f.viewer.WaitRenderIdle();
    EXPECT_EQ(f.host.prepares.load(), 2);
    EXPECT_EQ(f.host.renders.load(), 2);
    // Two prepares counted, render jobs advance the index.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {1, 2}}));
    EXPECT_EQ(f.viewer.snapshots[0].changed, 0);
    EXPECT_EQ(f.viewer.snapshots[0].rendered, 1);
    EXPECT_EQ(f.viewer.renderFailed, 0);
    // The job level is back at zero after the batch, so the next one starts its count afresh.
    EXPECT_EQ(level.count, 0u);
    EXPECT_EQ(level.index, 0u);
    EXPECT_EQ(f.host.TakeMessages(), "");
}

TEST(ViewerModel, TheRenderWritesAViewOfTheTargetClippedToTheJobRectangle)
{
    Fixture f;
    // The target starts away from the origin, at (2, 3), so layer coordinates and memory offsets
    // cannot be confused unnoticed.
    f.viewer.ResultLayer(0).Allocate({2, 3, 10, 9}, 8);
    VQ::IP::Rect seen{0, 0, 0, 0};
    const uint8_t* address = nullptr;
    f.host.onRender = [&](FakeHost&, Layer& out) {
        seen = out.rect;
        address = out.data;
    };
    auto job = f.viewer.Job();
    // The job reaches past the target's right edge: {4, 5, 20, 7} within {2, 3, 10, 9} leaves {4,
    // 5, 10, 7}. The view's data starts at the target's own pixel (4, 5), so the host writes into
    // the target directly.
    job.rect = {4, 5, 20, 7};
    f.viewer.RunJobNow(job);
    EXPECT_EQ(seen, (VQ::IP::Rect{4, 5, 10, 7}));
    EXPECT_EQ(address, f.viewer.ResultLayer(0).PixelAddress(4, 5));
    // Run at once (no thread) it is only the host's call.
    EXPECT_EQ(f.host.GetProgressState()->level[2].index, 0u);
    EXPECT_EQ(f.host.Done(), 0u);
}

// The signal's count traced: the running job has used its own release, so 0; two more jobs make 2;
// the cancel drops both jobs but adds one release, making 3; a second cancel finds nothing queued
// and adds none.
TEST(ViewerModel, ACancelReleasesTheSignalOnceAndOnlyWithQueuedJobs)
{
    Fixture f;
    Gate gate;
    f.host.onRender = [&](FakeHost& h, Layer&) {
        gate.Wait();
        h.CheckInterrupt(0);  // the progress report that sees the cancel
    };
    ASSERT_TRUE(f.viewer.StartRenderThread());
    f.viewer.QueueRenderJob(f.viewer.Job());
    // The first render must be waiting at the gate before more is queued, or the thread could take
    // the later jobs and the counts would vary.
    ASSERT_TRUE(WaitFor([&] { return f.host.renderStarted.load(); }));
    EXPECT_EQ(f.viewer.worker.jobSignal.Count(), 0);
    f.viewer.QueueRenderJob(f.viewer.Job());
    f.viewer.QueueRenderJob(f.viewer.Job());
    EXPECT_EQ(f.viewer.worker.jobSignal.Count(), 2);
    f.viewer.CancelRender();
    EXPECT_EQ(f.viewer.worker.jobSignal.Count(), 3);
    EXPECT_FALSE(f.viewer.IsRenderPending());
    f.viewer.CancelRender();  // nothing queued: nothing released
    EXPECT_EQ(f.viewer.worker.jobSignal.Count(), 3);
    // The gate opens only after the cancel, so the running render is sure to meet it at its
    // progress report.
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return f.viewer.marked.load() > 0; }));
    f.viewer.WaitRenderIdle();
    EXPECT_EQ(f.host.renders.load(), 1);
    EXPECT_EQ(f.viewer.renderFailed, 0);  // a cancel is no failure
    EXPECT_EQ(f.viewer.snapshots[0].changed, 1);
    EXPECT_EQ(f.host.TakeMessages(), "");
    // The spare wakes find no job and mark nothing.
    ASSERT_TRUE(WaitFor([&] { return f.viewer.worker.jobSignal.Count() == 0; }));
    f.viewer.WaitRenderIdle();
    EXPECT_EQ(f.viewer.marked.load(), 1);
}

TEST(ViewerModel, AStopHalfWayThroughABatchReleasesTheViewerLock)
{
    Fixture f;
    Gate gate;
    f.host.onRender = [&](FakeHost& h, Layer&) {
        gate.Wait();
        h.CheckInterrupt(0);
    };
    ASSERT_TRUE(f.viewer.StartRenderThread());
    f.viewer.QueueRenderJob(f.viewer.Job());
    f.viewer.QueueRenderJob(f.viewer.Job());
    ASSERT_TRUE(WaitFor([&] { return f.host.renderStarted.load(); }));
    // The render thread holds the viewer lock while it renders, which is what the stop has to
    // undo.
    EXPECT_TRUE(f.viewer.IsBusy());
    // The test thread will be inside StopRenderThread while the render waits at the gate, so
    // another thread must open it. It waits for the stop flag first, so that the render cannot
    // finish before the stop is asked for.
    std::thread opener([&] {
        WaitFor([&] { return f.viewer.worker.stop.load() != 0; });
        gate.Open();
    });
    f.viewer.StopRenderThread(true);
    opener.join();
    EXPECT_EQ(f.host.renders.load(), 1);  // the running render saw the stop; the next never began
    EXPECT_FALSE(f.viewer.IsThreaded());
    // The host no longer points at the worker's progress once the thread has stopped.
    EXPECT_EQ(f.host.viewerProgress, nullptr);
    EXPECT_FALSE(f.viewer.IsBusy());
    // The lock can be taken here only if the render thread let go of it; the successful try must
    // be paired with the unlock.
    ASSERT_TRUE(f.viewer.viewerLock.try_lock());
    f.viewer.viewerLock.unlock();
    f.viewer.WaitRenderIdle();  // returns at once: no thread, nothing to wait for
    EXPECT_TRUE(f.viewer.results.empty());
}

TEST(ViewerModel, BackgroundProgressWakesOnceUntilTheGaugeTakesIt)
{
    Fixture f;
    int wakes = 0;
    // The waker is set through a free function, outside the fixture, and refers to a local
    // counter, so it is cleared again at the end of the test.
    VQ::Host::Param::SetIdleWaker([&] { ++wakes; });
    ASSERT_TRUE(f.viewer.StartRenderThread());
    EXPECT_EQ(f.host.viewerProgress, &f.viewer.worker.progress);
    {
        // With the lock held the viewer counts as busy, so the progress pair is shown rather than
        // zeroed.
        LockHolder busy(f.viewer.viewerLock);
        f.viewer.worker.progress.Set(0, 250, 1000);
        // The second report comes before the gauge has taken the first, so it wakes nobody; the
        // gauge then reads the newest value, 300. Taking it lets the next report wake again.
        f.viewer.worker.progress.Set(0, 300, 1000);
        EXPECT_EQ(wakes, 1);
        EXPECT_TRUE(f.viewer.ProgressChanged());
        EXPECT_EQ(f.viewer.shownDone, 300u);
        EXPECT_EQ(f.viewer.shownTotal, 1000u);
        EXPECT_FALSE(f.viewer.ProgressChanged());
        f.viewer.worker.progress.Set(0, 400, 1000);
        EXPECT_EQ(wakes, 2);
    }
    // Idle again: the pair goes back to zero once.
    EXPECT_TRUE(f.viewer.ProgressChanged());
    EXPECT_EQ(f.viewer.shownDone, 0u);
    EXPECT_FALSE(f.viewer.ProgressChanged());
    VQ::Host::Param::SetIdleWaker(nullptr);
}

// --- the colour pick and the view mapping --------------------------------

void Store16(Layer& l, int32_t x, int32_t y, uint16_t r, uint16_t g, uint16_t b, uint16_t a)
{
    // The layer hands out byte addresses, so the four 16-bit samples are copied as bytes instead
    // of being stored through a cast pointer.
    const uint16_t v[4] = {r, g, b, a};
    std::memcpy(l.PixelAddress(x, y), v, sizeof v);
}

TEST(ViewerModel, GetPixelDividesByTheLayersWhite)
{
    Fixture f;
    Layer& l = f.viewer.working.main;
    l.Allocate({5, 7, 12, 11}, 16);
    Store16(l, 5, 7, 65535, 32768, 0, 65535);
    float c[4];
    // View point (0, 0) falls on the layer's own corner, pixel (5, 7), as offset is 0 and scale 1.
    ASSERT_TRUE(f.viewer.GetPixel(c, 0, 0));
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[1], 32768.0f / 65535.0f);
    EXPECT_FLOAT_EQ(c[2], 0.0f);
    EXPECT_FLOAT_EQ(c[3], 1.0f);

    l.Allocate({0, 0, 3, 3}, 8);
    l.channels = 3;  // a layer without alpha reads alpha 1
    uint8_t* p = l.PixelAddress(2, 1);
    // White is 255 at 8 bits, so 51 reads as 0.2.
    p[0] = 255, p[1] = 51, p[2] = 0;
    ASSERT_TRUE(f.viewer.GetPixel(c, 2, 1));
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[1], 0.2f);
    EXPECT_FLOAT_EQ(c[3], 1.0f);

    l.Allocate({0, 0, 2, 2}, 32);
    const float v[4] = {0.25f, 2.5f, -1.0f, 0.5f};
    std::memcpy(l.PixelAddress(1, 1), v, sizeof v);
    ASSERT_TRUE(f.viewer.GetPixel(c, 1, 1));
    EXPECT_EQ(c[1], 2.5f);  // floats are taken as they are
    EXPECT_EQ(c[2], -1.0f);

    // The planted 7 shows that a miss clears the colour and does not just leave it untouched.
    c[0] = 7;
    // The right edge is exclusive: in a layer two pixels wide, x = 2 is already outside.
    EXPECT_FALSE(f.viewer.GetPixel(c, 2, 0));
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[3], 0.0f);
    EXPECT_FALSE(f.viewer.GetPixel(c, -1, 0));
}

TEST(ViewerModel, GetPixelAndMapPointFollowOffsetScaleAndOrigin)
{
    // Each case: the view point that lands on preview pixel (px, py) of a
    // layer at {3, 4, 40, 30}, worked by hand.
    struct Case {
        float scale;
        int32_t ox, oy, vx, vy, px, py;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 0, 3, 4},     // origin
        {1, 10, -5, 12, 3, 5, 12}, // 12-10+3, 3+5+4
        {0.5f, 4, 6, 9, 9, 8, 7},  // below 100 % only the offset applies
        {2, 10, 20, 15, 27, 5, 7}, // trunc(5/2)+3, trunc(7/2)+4
        {3, -9, 0, 0, 2, 6, 4},    // trunc(9/3)+3, trunc(2/3)+4
    };
    for (const Case& c : cases) {
        Fixture f;
        Layer& l = f.viewer.working.main;
        l.Allocate({3, 4, 40, 30}, 8);
        for (int32_t y = 4; y < 30; ++y)
            for (int32_t x = 3; x < 40; ++x) {
                uint8_t* p = l.PixelAddress(x, y);
                // Each pixel stores its own coordinates as red and green, so the colour read back
                // tells which pixel was hit. All coordinates are below 40 and fit a byte.
                p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 0, p[3] = 255;
            }
        f.viewer.SetZoom(c.scale);
        f.viewer.offsetX = c.ox;
        f.viewer.offsetY = c.oy;
        float colour[4];
        ASSERT_TRUE(f.viewer.GetPixel(colour, c.vx, c.vy)) << c.scale;
        // GetPixel has divided by 255; multiplying and rounding gives the stored coordinate back.
        EXPECT_EQ(std::lround(colour[0] * 255), c.px) << c.scale;
        EXPECT_EQ(std::lround(colour[1] * 255), c.py) << c.scale;
        int32_t mx, my;
        f.viewer.MapPoint(c.vx, c.vy, mx, my, false);
        EXPECT_EQ(mx, c.px);
        EXPECT_EQ(my, c.py);
        // Back to the view: the first view pixel of that preview pixel.
        int32_t bx, by;
        f.viewer.MapPoint(mx, my, bx, by, true);
        // Above 1 a preview pixel covers s view pixels each way. At scale 2 with offset 10, view x
        // = 15 gives pixel 5, and the way back gives (5 - 3) * 2 + 10 = 14, the first of the two
        // view pixels, 14 and 15.
        const int32_t s = c.scale > 1 ? static_cast<int32_t>(c.scale) : 1;
        EXPECT_EQ(bx, (mx - 3) * s + c.ox);
        EXPECT_EQ(by, (my - 4) * s + c.oy);
    }
}

TEST(ViewerModel, WhileTheRenderThreadHoldsTheLockTheDisplayBlockIsRead)
{
    Fixture f;
    f.viewer.working.main.Allocate({0, 0, 8, 6}, 8);
    // The display block differs from the working block in size and origin, so each answer shows
    // which block was read: width 3 rather than 8, and view point (1, 2) on pixel (101, 202).
    f.viewer.display.main.Allocate({100, 200, 103, 204}, 8);
    uint8_t* p = f.viewer.display.main.PixelAddress(101, 202);
    p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
    EXPECT_EQ(f.viewer.GetImageWidth(), 8);
    LockHolder render(f.viewer.viewerLock);
    EXPECT_EQ(f.viewer.GetImageWidth(), 3);
    EXPECT_EQ(f.viewer.GetImageHeight(), 4);
    int32_t x, y;
    f.viewer.MapPoint(1, 2, x, y, false);
    EXPECT_EQ(x, 101);
    EXPECT_EQ(y, 202);
    float c[4];
    ASSERT_TRUE(f.viewer.GetPixel(c, 1, 2));
    EXPECT_EQ(c[0], 1.0f);
}

} // namespace

namespace {

// Shared by the test and the render thread, hence the atomics. It must be built on the test's
// thread, since mainThread takes the id of the thread that builds it.
struct IdleState {
    std::atomic<int> calls{0};
    std::atomic<bool> more{true};
    std::atomic<bool> onRenderThread{true};
    std::thread::id mainThread = std::this_thread::get_id();
};

bool IdleStep(void* user)
{
    auto* s = static_cast<IdleState*>(user);
    // The flag can only go from true to false, so one step on the test's thread is enough to fail
    // the final check.
    if (std::this_thread::get_id() == s->mainThread)
        s->onRenderThread = false;
    ++s->calls;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return s->more.load();
}

// Idle work runs on the render thread while no job waits, as long as it says
// there is more; a queued job takes its place at once.
TEST(ViewerModel, IdleWorkRunsWhileNoJobWaitsAndGivesWayToJobs)
{
    Fixture f;
    IdleState idle;
    ASSERT_TRUE(f.viewer.StartRenderThread(&IdleStep, &idle));
    ASSERT_TRUE(WaitFor([&] { return idle.calls.load() > 20; }));
    f.viewer.QueueRenderJob(f.viewer.Job());
    // The idle work still says there is more, so this passes only if a job gets in between its
    // steps.
    ASSERT_TRUE(WaitFor([&] { return f.host.renders.load() == 1; }));
    // After the batch the idle work goes on; once it has no more, it stops.
    idle.more = false;
    ASSERT_TRUE(WaitFor([&] { return f.viewer.marked.load() == 1; }));
    const int settled = idle.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One further call is allowed: the thread may need one more step to be told that there is no
    // more work.
    EXPECT_LE(idle.calls.load(), settled + 1);
    EXPECT_TRUE(idle.onRenderThread.load());
}

} // namespace
