// The preview model: snapshots of parameter sets, zoom and pan, the mapping
// between view and preview pixels, the preview buffers and one background
// render thread per viewer, so that a render never blocks the user-interface
// thread.
//
// ViewerBase holds what does not depend on the host; Viewer<H> adds the host,
// the buffers and the render worker. A deliverable derives its concrete viewer
// from Viewer<H> and supplies UpdateView and PaintView (its view routine).
//
// What Viewer<H> asks of the host class H (the plug-in object that renders):
//   - `LayerType`: the host's layer, constructible from H*, non-copyable is
//     fine; it must offer Reset(), ViewOf(other, rect), AllocateLike(other),
//     CopyOverlap(other), and the fields data, rect, bounds, bits, channels,
//     rowStride, plus PixelAddress(x, y). WhiteValue() is used when present
//     (16-bit samples otherwise count 32768 as white).
//   - PrepareRegion(Parameters& or Parameters*, const VQ::IP::Rect&).
//   - Render(Parameters&, const LayerType& input, LayerType& output,
//     const LayerType* extra, const LayerType* mask), or the application
//     host's form Render(Parameters*, const LayerType& input, LayerType& output,
//     const LayerType& extra, int flag), which gets an empty extra layer when
//     the job has none and flag 0.
//   - AddMessage(const std::string&): collects a message for the user, safe to
//     call from the render thread.
//   - Progress(band, done, total): the host's progress report, which the
//     host forwards to its sink while one is installed.
//   - `viewerProgress`: a VQ::Host::ProxyProgress* member, the host's progress
//     sink; the viewer installs its worker's progress there while the render
//     thread runs and clears it when the thread stops.
//   - GetProgressState(): a pointer to a record with `level[3]` or more, each
//     with `index`, `count` and `weight`; level 2 is the job-progress level
//     that the viewer resets and advances (index counts finished render jobs,
//     count queued prepare jobs).
//   - Optional, used when present: ReleaseGlContext() (called on the render
//     thread as it ends), ShowPendingMessages() (shows and clears collected
//     messages; otherwise FlushMessages() is used).
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/Exception.h"
#include "host/Parameters.h"
#include "host/ProxyProgress.h"
#include "host/Utilities.h"
#include "ip/core/ImageView.h"

class wxDC;
class wxRect;
class wxWindow;

namespace VQ::Host::Param {

class ViewerPanel;

// Caps Lock held down suspends preview rendering. The toolkit reports the
// key's toggle state on some platforms, so the query is injectable; a null
// query restores the toolkit's.
using CapsLockQuery = std::function<bool()>;
void SetCapsLockQuery(CapsLockQuery query);
bool IsCapsLockDown();

// Wakes the toolkit's idle processing; callable from any thread. Tests may
// replace it (null restores the toolkit's).
void SetIdleWaker(std::function<void()> waker);
void WakeIdle();

// A counting semaphore with a ceiling: a release that would pass it is
// refused rather than being undefined.
class JobSignal {
public:
    explicit JobSignal(int64_t maximum = 10000) : maximum_(maximum) {}
    bool Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ >= maximum_)
                return false;
            ++count_;
        }
        wait_.notify_one();
        return true;
    }
    void Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_.wait(lock, [&] { return count_ > 0; });
        --count_;
    }
    int64_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wait_;
    int64_t count_ = 0;
    int64_t maximum_;
};

// One entry of the snapshot list. Copies own a deep copy of the source's set
// unless the source borrows its set; a copy always needs rendering.
struct Snapshot {
    Parameters* set = nullptr;
    uint8_t borrowed = 0;
    // Written by the render thread, read by the user-interface thread.
    std::atomic<uint8_t> rendered{1};
    std::atomic<uint8_t> changed{1};

    Snapshot() = default;
    Snapshot(Parameters* s, bool borrow) : set(s), borrowed(borrow ? 1 : 0) {}
    Snapshot(const Snapshot& other) { CopyFrom(other); }
    Snapshot& operator=(const Snapshot& other)
    {
        if (this != &other) {
            Free();
            CopyFrom(other);
        }
        return *this;
    }
    ~Snapshot() { Free(); }

    // Takes ownership of fresh in place of the set held so far.
    void Own(Parameters* fresh)
    {
        Free();
        set = fresh;
        borrowed = 0;
        rendered = 1;
        changed = 1;
    }

private:
    void CopyFrom(const Snapshot& other)
    {
        borrowed = other.borrowed;
        set = other.set && !other.borrowed ? new Parameters(*other.set) : other.set;
        rendered = 1;
        changed = 1;
    }
    void Free()
    {
        if (!borrowed)
            delete set;
        set = nullptr;
    }
};

class ViewerBase {
public:
    ViewerBase(Parameters* set, ViewerPanel* panel);
    ViewerBase(const ViewerBase&) = delete;
    ViewerBase& operator=(const ViewerBase&) = delete;
    virtual ~ViewerBase();

    // --- operations the deliverables fill in -------------------------------
    virtual void HostIdle() {}
    virtual void OnMarked() {}
    // Rectangles are {x, y, width, height} in panel pixels, in and out.
    virtual void UpdateView(wxRect& rect) = 0;
    virtual void PaintView(wxRect& rect, wxDC& dc, int& status) = 0;
    virtual int32_t GetImageWidth() = 0;
    virtual int32_t GetImageHeight() = 0;
    virtual double GetDisplayScale();
    // Colour of the unprocessed preview under view point (x, y), four floats
    // in 0..1; false and zeros outside the preview.
    virtual bool GetPixel(float colour[4], int32_t x, int32_t y) = 0;
    virtual void MapPoint(int32_t x, int32_t y, int32_t& outX, int32_t& outY, bool toView) = 0;
    virtual void ShowHostMessages() = 0;
    virtual bool IsThreaded() = 0;
    virtual bool IsRenderPending() = 0;
    virtual void CancelRender() = 0;
    virtual void WaitRenderIdle() = 0;
    // Takes the render's progress for the gauge: true when what the gauge
    // shows must change (shownDone/shownTotal then hold the new pair).
    virtual bool ProgressChanged() = 0;
    virtual void SetViewOffset(int32_t x, int32_t y);
    // Takes the viewer lock where the user-interface thread must wait for
    // it; a host whose render thread may wait for this thread meanwhile lets
    // it run (the plug-in's host-call lock).
    virtual void LockViewer() { viewerLock.lock(); }
    // Called before the render thread is told to stop and joined.
    virtual void BeforeStopRenderThread() {}

    // --- snapshots ----------------------------------------------------------
    bool HasSnapshot(uint64_t index) const { return index < snapshots.size() && snapshots[index].set; }
    void SelectSnapshot(uint64_t index);
    void LoadSnapshot(uint64_t index);
    void ResetView();
    // Grows the list to at least count entries. The render thread reads the
    // list under the request lock, so it only grows under it.
    void EnsureSnapshotCount(uint64_t count);
    // The snapshot flags as the render thread writes them (index checked).
    void SetSnapshotRendered(uint64_t index, bool rendered);
    void SetSnapshotChanged(uint64_t index, bool changed);

    // --- zoom and view ------------------------------------------------------
    void SetZoom(double x);
    void ZoomIn();
    void ZoomOut();
    // The zoom step tables; pure so that they can be checked on their own.
    static double ZoomInStep(double scale);
    static double ZoomOutStep(double scale);

    // --- redraw and render requests ----------------------------------------
    void RequestRender(int32_t level);
    int32_t GetRenderRequest();
    // Lowers or sets the level; only the panel's idle handler does this.
    void SetRenderRequest(int32_t level);
    bool IsBusy();
    void Refresh(bool force);
    void MarkChanged(bool changed, uint64_t index, bool failed);
    // {2, 2, w - 4, h - 4} of the panel's view size; empty without a panel.
    wxRect ViewRect() const;
    // The panel stops calling this viewer.
    void DetachPanel();

    std::deque<Snapshot> snapshots;
    ViewerPanel* panel = nullptr;
    wxWindow* zoomDisplay1 = nullptr;
    wxWindow* zoomDisplay2 = nullptr;
    Parameter zoom;
    float scale = 1.0f;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t centreX = 0;
    int32_t centreY = 0;
    uint64_t shownDone = 0;
    uint64_t shownTotal = 0;
    uint64_t current = 0;
    int32_t requestLevel = 0;
    // Recursive like a critical section: the thread that holds one may take
    // it again, and a try from that thread succeeds.
    std::recursive_mutex viewerLock;
    std::recursive_mutex requestLock;
    // Set by the render thread, cleared by the user-interface thread.
    std::atomic<uint8_t> renderFailed{0};
    uint8_t rescale = 0;
    uint8_t fit = 1;
    // The view shows the whole image fitted and centred; a size change fits
    // it again. The user's zoom or pan clears it.
    uint8_t fitted = 0;
    // The current image could not be read: it is not read again (nor its
    // error told again) until the view is reset for an image.
    uint8_t sourceUnreadable = 0;
    uint8_t cacheValid = 0;
    uint8_t showOriginal = 0;
    uint8_t busyCursor = 0;
    uint8_t inRender = 0;
    uint8_t useDisplayScale = 1;
    // The preview source read at the laid-out scale is current.
    uint8_t sourceValid = 0;
    int32_t sourceLayer = 0;
};

namespace ViewerDetail {

// Truncates towards zero and saturates to the 32-bit range (NaN gives 0):
// view arithmetic scaled by up to 800 must not wrap.
inline int32_t TruncToInt(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

template <class L>
double WhiteOf(const L& layer)
{
    if constexpr (requires { layer.WhiteValue(); })
        return static_cast<double>(layer.WhiteValue());
    else
        return layer.bits == 16 ? 32768.0 : 255.0;
}

// Reads the first four channels of the pixel at (x, y) of layer, white 1.0;
// missing channels read 1. False outside the layer's data.
template <class L>
bool ReadPixel(const L& layer, int32_t x, int32_t y, float colour[4])
{
    colour[0] = colour[1] = colour[2] = colour[3] = 0.0f;
    if (!layer.data || x < layer.rect.x0 || x >= layer.rect.x1 || y < layer.rect.y0 || y >= layer.rect.y1)
        return false;
    const uint8_t* p = layer.PixelAddress(x, y);
    const int channels = layer.channels;
    for (int c = 0; c < 4; ++c) {
        if (c >= channels) {
            colour[c] = 1.0f;
            continue;
        }
        float v;
        if (layer.bits == 16) {
            uint16_t s;
            std::memcpy(&s, p + 2 * c, 2);
            // A sample above the layer's white is still white: picks never
            // pass 1.
            v = static_cast<float>(std::min(1.0, s / WhiteOf(layer)));
        } else if (layer.bits == 32) {
            std::memcpy(&v, p + 4 * c, 4);
        } else {
            v = p[c] / 255.0f;
        }
        colour[c] = v;
    }
    return true;
}

template <class H, class Set>
void CallPrepareRegion(H& host, Set& set, const VQ::IP::Rect& rect)
{
    if constexpr (requires { host.PrepareRegion(set, rect); })
        host.PrepareRegion(set, rect);
    else
        host.PrepareRegion(&set, rect);
}

template <class H, class L, class Set>
void CallRender(H& host, Set& set, const L& input, L& output, const L* extra, const L* mask)
{
    if constexpr (requires { host.Render(set, input, output, extra, mask); }) {
        host.Render(set, input, output, extra, mask);
    } else {
        (void)mask;
        if (extra) {
            host.Render(&set, input, output, *extra, 0);
        } else {
            const L empty(&host);
            host.Render(&set, input, output, empty, 0);
        }
    }
}

} // namespace ViewerDetail

template <class H>
class Viewer : public ViewerBase {
public:
    using HostType = H;
    using LayerType = typename H::LayerType;
    using BackgroundProgress = Param::BackgroundProgress;
    static constexpr int kJobProgressLevel = 2;

    // One block of preview inputs: the source at preview resolution, a second
    // layer and the further host layers the plug-in asks for.
    struct PreviewBuffers {
        explicit PreviewBuffers(H* h) : main(h), second(h), host(h) {}
        LayerType main;
        LayerType second;
        std::vector<std::unique_ptr<LayerType>> inputs;
        std::vector<int64_t> inputIndices;
        H* host;
        void Reset()
        {
            main.Reset();
            second.Reset();
            inputs.clear();
            inputIndices.clear();
        }
        const LayerType* Mask() const { return inputs.empty() ? nullptr : inputs.front().get(); }
    };

    struct RenderJob {
        int32_t kind = 0;  // 0 prepare, 1 render
        Parameters set;
        VQ::IP::Rect rect{0, 0, 0, 0};
        PreviewBuffers* input = nullptr;
        LayerType* target = nullptr;
        const LayerType* extra = nullptr;
        const LayerType* mask = nullptr;
        uint64_t snapshot = 0;
    };

    struct RenderWorker {
        RenderWorker(H* h, Viewer* v) : host(h), viewer(v) {}
        RenderWorker(const RenderWorker&) = delete;
        RenderWorker& operator=(const RenderWorker&) = delete;
        ~RenderWorker()
        {
            if (thread.Running()) {
                stop = 1;
                progress.cancelled = 1;
                jobSignal.Release();
                thread.Join();
            }
        }

        H* host;
        Viewer* viewer;
        System::ThreadHandle thread;
        std::atomic<uint8_t> running{0};
        JobSignal jobSignal{10000};
        std::deque<RenderJob> jobs;  // guarded by the viewer's request lock
        BackgroundProgress progress;
        bool (*idleWork)(void* user) = nullptr;
        void* idleUser = nullptr;
        std::atomic<uint8_t> stop{0};
        // The host's job-progress level is read by the render's own progress
        // reports on other threads, so only the render thread writes it: the
        // user-interface thread leaves its changes here, and the render
        // thread applies them before each job.
        std::atomic<uint64_t> queuedPrepares{0};
        std::atomic<uint8_t> resetJobLevel{0};
    };

    Viewer(H* h, Parameters* set, ViewerPanel* p)
        : ViewerBase(set, p), host(h), original(h), zoomBuffer1(h), zoomBuffer2(h), resultCopy(h), working(h),
          display(h), worker(h, this)
    {
        results.push_back(std::make_unique<LayerType>(h));
        worker.progress.wake = [] { WakeIdle(); };
    }
    ~Viewer() override { StopRenderThread(true); }

    // Starts the render thread and makes the worker's progress the host's
    // sink; idle work runs while no job is queued. False when no thread
    // could be started (renders then run synchronously).
    bool StartRenderThread(bool (*idle)(void*) = nullptr, void* user = nullptr)
    {
        if (worker.running)
            return true;
        worker.stop = 0;
        worker.progress.cancelled = 0;
        worker.idleWork = idle;
        worker.idleUser = user;
        // The sink goes in before the thread exists, so that the thread
        // never sees it change.
        host->viewerProgress = &worker.progress;
        worker.thread.Start(&Viewer::RenderThread, &worker);
        worker.running = worker.thread.Running() ? 1 : 0;
        if (!worker.running)
            host->viewerProgress = nullptr;
        return worker.running != 0;
    }

    static void RenderThread(void* argument)
    {
        auto* w = static_cast<RenderWorker*>(argument);
        w->viewer->RunRenderLoop();
    }

    void QueueRenderJob(const RenderJob& job)
    {
        std::lock_guard<std::recursive_mutex> lock(requestLock);
        if (job.kind == 0)
            ++worker.queuedPrepares;
        worker.jobs.push_back(job);
        worker.jobs.back().snapshot = current;
        worker.jobSignal.Release();
    }

    // Without a render thread: runs the job's host call on the calling
    // thread (the job level and the snapshot flags stay as they are).
    void RunJobNow(const RenderJob& job)
    {
        worker.progress.cancelled = 0;
        worker.progress.done = 0;
        worker.progress.total = 0;
        RenderJob copy = job;
        CallHost(copy);
    }

    // The result layer of snapshot index, made when missing.
    LayerType& ResultLayer(uint64_t index)
    {
        while (results.size() <= index)
            results.push_back(std::make_unique<LayerType>(host));
        return *results[index];
    }

    // Stores a copy of the live set as snapshot index (>= 1).
    void StoreSnapshot(uint64_t index)
    {
        if (index == 0 || snapshots.empty())
            return;
        EnsureSnapshotCount(index + 1);
        {
            std::unique_ptr<Parameters> copy(snapshots[0].set ? new Parameters(*snapshots[0].set) : nullptr);
            std::lock_guard<std::recursive_mutex> lock(requestLock);
            snapshots[index].Own(copy.release());
        }
        LayerType& stored = ResultLayer(index);
        if (index == current) {
            CancelRender();
            SetSnapshotChanged(0, true);
            Refresh(false);
            return;
        }
        // The copy is read under the try: the render thread may not write the
        // shown result meanwhile.
        std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
        if (snapshots[current].changed || !hold.owns_lock() || IsRenderPending()) {
            stored.Reset();
            return;
        }
        LayerType& shown = ResultLayer(current);
        if (shown.data) {
            stored.AllocateLike(shown);
            stored.CopyOverlap(shown);
        } else {
            stored.Reset();
        }
        SetSnapshotChanged(index, false);
    }

    // --- ViewerBase ---------------------------------------------------------
    int32_t GetImageWidth() override
    {
        VQ::IP::Rect r = SourceBounds();
        return r.x1 - r.x0;
    }
    int32_t GetImageHeight() override
    {
        VQ::IP::Rect r = SourceBounds();
        return r.y1 - r.y0;
    }

    bool GetPixel(float colour[4], int32_t x, int32_t y) override
    {
        colour[0] = colour[1] = colour[2] = colour[3] = 0.0f;
        const double d = GetDisplayScale();
        const int32_t px = ViewerDetail::TruncToInt(x * d), py = ViewerDetail::TruncToInt(y * d);
        // Read while holding the try: the render thread cannot swap the
        // working block under the read.
        std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
        const LayerType& layer = Source(hold);
        const int32_t bx = ViewerDetail::TruncToInt(double(ToPreview(px, offsetX)) + layer.bounds.x0);
        const int32_t by = ViewerDetail::TruncToInt(double(ToPreview(py, offsetY)) + layer.bounds.y0);
        return ViewerDetail::ReadPixel(layer, bx, by, colour);
    }

    void MapPoint(int32_t x, int32_t y, int32_t& outX, int32_t& outY, bool toView) override
    {
        const VQ::IP::Rect r = SourceBounds();
        if (toView) {
            outX = ToView(x, r.x0, offsetX);
            outY = ToView(y, r.y0, offsetY);
        } else {
            outX = ViewerDetail::TruncToInt(double(ToPreview(x, offsetX)) + r.x0);
            outY = ViewerDetail::TruncToInt(double(ToPreview(y, offsetY)) + r.y0);
        }
    }

    void ShowHostMessages() override
    {
        if constexpr (requires { host->ShowPendingMessages(); })
            host->ShowPendingMessages();
        else
            host->FlushMessages();
    }

    bool IsThreaded() override { return worker.running != 0; }

    bool IsRenderPending() override
    {
        if (!worker.running)
            return false;
        std::lock_guard<std::recursive_mutex> lock(requestLock);
        return !worker.jobs.empty();
    }

    void CancelRender() override
    {
        if (!worker.running)
            return;
        std::lock_guard<std::recursive_mutex> lock(requestLock);
        worker.resetJobLevel = 1;
        worker.queuedPrepares = 0;
        worker.progress.cancelled = 1;
        if (!worker.jobs.empty()) {
            worker.jobs.clear();
            // One wake so that the thread closes its batch.
            worker.jobSignal.Release();
        }
    }

    void WaitRenderIdle() override
    {
        while (worker.running) {
            std::lock_guard<std::recursive_mutex> view(viewerLock);
            std::lock_guard<std::recursive_mutex> request(requestLock);
            if (worker.jobs.empty())
                return;
            std::this_thread::yield();
        }
    }

    bool ProgressChanged() override
    {
        worker.progress.wakePosted = 0;
        if (IsBusy()) {
            const uint64_t d = worker.progress.done.load(), t = worker.progress.total.load();
            if (d == shownDone && t == shownTotal)
                return false;
            shownDone = d;
            shownTotal = t;
            return true;
        }
        if (shownDone == 0 && shownTotal == 0)
            return false;
        shownDone = shownTotal = 0;
        return true;
    }

    void StopRenderThread(bool keepPanel)
    {
        // The render in progress learns of the stop through the sink, so the
        // sink is cleared only once the thread has ended.
        if (worker.running) {
            BeforeStopRenderThread();
            worker.stop = 1;
            worker.progress.cancelled = 1;
            worker.jobSignal.Release();
            worker.thread.Join();
            worker.running = 0;
            std::lock_guard<std::recursive_mutex> lock(requestLock);
            worker.jobs.clear();
        }
        if (host && host->viewerProgress == &worker.progress)
            host->viewerProgress = nullptr;
        results.clear();
        if (panel && !keepPanel)
            DetachPanel();
    }

    H* host;
    LayerType original;     // the unprocessed image for "Show Original"
    LayerType zoomBuffer1;  // magnified copies above 100 %
    LayerType zoomBuffer2;
    std::vector<std::unique_ptr<LayerType>> results;  // one per snapshot
    // What painting shows of the result while the render thread holds the
    // viewer lock.
    LayerType resultCopy;
    // The render input (read by the render thread under the viewer lock) and
    // the copy that painting uses meanwhile.
    PreviewBuffers working;
    PreviewBuffers display;
    int32_t laidOutSourceLayer = 0;
    RenderWorker worker;

protected:
    auto& JobLevel() { return host->GetProgressState()->level[kJobProgressLevel]; }

    int32_t ToPreview(int32_t v, int32_t offset) const
    {
        const int64_t d = int64_t(v) - offset;
        return ViewerDetail::TruncToInt(scale > 1 ? static_cast<double>(static_cast<float>(d) / scale) : double(d));
    }
    int32_t ToView(int32_t v, int32_t origin, int32_t offset) const
    {
        const int64_t d = int64_t(v) - origin;
        const double scaled = scale > 1 ? static_cast<double>(static_cast<float>(d) * scale) : double(d);
        return ViewerDetail::TruncToInt(double(ViewerDetail::TruncToInt(scaled)) + offset);
    }

    // The working block's source while hold owns the viewer lock and no job
    // waits; the display block's otherwise.
    const LayerType& Source(const std::unique_lock<std::recursive_mutex>& hold)
    {
        if (hold.owns_lock() && !IsRenderPending())
            return working.main;
        return display.main;
    }
    VQ::IP::Rect SourceBounds()
    {
        std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
        return Source(hold).bounds;
    }

    // Under the request lock, on the render thread (or with no thread).
    void SyncJobLevel()
    {
        auto& level = JobLevel();
        if (worker.resetJobLevel.exchange(0)) {
            level.index = 0;
            level.count = 0;
        }
        if (const uint64_t prepares = worker.queuedPrepares.exchange(0)) {
            level.count += prepares;
            level.weight = 1;
        }
    }

    // The prepare, or the render into a view of the target over the job's
    // rectangle.
    void CallHost(RenderJob& job)
    {
        if (job.kind == 0) {
            ViewerDetail::CallPrepareRegion(*host, job.set, job.rect);
            return;
        }
        if (!job.target || !job.input)
            return;
        LayerType view(host);
        view.ViewOf(*job.target, job.rect);
        ViewerDetail::CallRender(*host, job.set, job.input->main, view, job.extra, job.mask);
    }

    void RunJob(RenderJob& job)
    {
        if (job.kind == 0 || !job.target || !job.input) {
            CallHost(job);
            return;
        }
        SetSnapshotRendered(job.snapshot, false);
        CallHost(job);
        {
            std::lock_guard<std::recursive_mutex> lock(requestLock);
            ++JobLevel().index;
        }
        host->Progress(0, 1, 1);
        SetSnapshotRendered(job.snapshot, true);
    }

    void RunRenderLoop()
    {
        while (!worker.stop) {
            if (worker.idleWork) {
                while (!worker.stop) {
                    {
                        std::lock_guard<std::recursive_mutex> lock(requestLock);
                        if (!worker.jobs.empty())
                            break;
                    }
                    if (!worker.idleWork(worker.idleUser))
                        break;
                }
            }
            worker.jobSignal.Acquire();
            bool processed = false, error = false, failed = false;
            uint64_t shown = 0;
            // Held for the whole batch and released however the batch ends,
            // a stop half-way included.
            std::unique_lock<std::recursive_mutex> hold(viewerLock);
            while (!worker.stop) {
                RenderJob job;
                bool have = false;
                {
                    std::lock_guard<std::recursive_mutex> lock(requestLock);
                    if (!worker.jobs.empty()) {
                        job = worker.jobs.front();
                        worker.jobs.pop_front();
                        have = true;
                        SyncJobLevel();
                    }
                }
                if (!have) {
                    if (processed) {
                        worker.progress.done = 0;
                        worker.progress.total = 0;
                        {
                            std::lock_guard<std::recursive_mutex> lock(requestLock);
                            auto& level = JobLevel();
                            level.index = 0;
                            level.count = 0;
                        }
                        MarkChanged(error, shown, failed);
                    }
                    break;
                }
                worker.progress.cancelled = 0;
                worker.progress.done = 0;
                worker.progress.total = 0;
                processed = true;
                shown = job.snapshot;
                try {
                    RunJob(job);
                } catch (const VQ::Interrupted&) {
                    error = true;
                } catch (const std::bad_alloc&) {
                    error = failed = true;
                    host->AddMessage("Render Failed: Out of memory");
                } catch (const char* text) {
                    error = failed = true;
                    host->AddMessage(std::string("Render Failed: ") + (text ? text : ""));
                } catch (const std::string& text) {
                    error = failed = true;
                    host->AddMessage("Render Failed: " + text);
                } catch (const std::exception& e) {
                    error = failed = true;
                    host->AddMessage(std::string("Render Failed: ") + e.what());
                } catch (...) {
                    error = failed = true;
                    host->AddMessage("Render Failed: Unknown error");
                }
            }
        }
        if constexpr (requires { host->ReleaseGlContext(); })
            host->ReleaseGlContext();
    }
};

} // namespace VQ::Host::Param
