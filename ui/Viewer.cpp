/*
 * Turns zoom, pan and snapshot changes into redraws of the preview panel. These operations update
 * the view state first and then go through Refresh, or repaint the panel directly in the case of
 * SetZoom. Render results come the other way: MarkChanged records the outcome, raises the request
 * level and wakes the idle processing. requestLock covers list growth, the snapshot flags and the
 * request level, while viewerLock is only tried here, never waited for. The Caps Lock and wake-up
 * hooks are shared by all viewers and have a mutex of their own.
 */
#include "ui/Viewer.h"

#include <wx/app.h>
#include <wx/gdicmn.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/validate.h>

#include <cmath>

#include "ui/ViewerPanel.h"

namespace VQ::Host::Param {

namespace {

std::mutex& HookLock()
{
    // A function-local static is built on first use, so a hook may be set even while other globals
    // are still being initialised.
    static std::mutex lock;
    return lock;
}
CapsLockQuery& CapsQuery()
{
    static CapsLockQuery query;
    return query;
}
std::function<void()>& Waker()
{
    static std::function<void()> waker;
    return waker;
}

} // namespace

void SetCapsLockQuery(CapsLockQuery query)
{
    std::lock_guard<std::mutex> lock(HookLock());
    CapsQuery() = std::move(query);
}

bool IsCapsLockDown()
{
    // The hook is copied under the lock and called after its release: the mutex is not recursive,
    // so a hook that sets a hook itself would otherwise deadlock.
    CapsLockQuery query;
    {
        std::lock_guard<std::mutex> lock(HookLock());
        query = CapsQuery();
    }
    if (query)
        return query();
    return wxGetKeyState(WXK_CAPITAL);
}

void SetIdleWaker(std::function<void()> waker)
{
    std::lock_guard<std::mutex> lock(HookLock());
    Waker() = std::move(waker);
}

void WakeIdle()
{
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(HookLock());
        waker = Waker();
    }
    if (waker)
        waker();
    else
        wxWakeUpIdle();
}

ViewerBase::ViewerBase(Parameters* set, ViewerPanel* p) : panel(p)
{
    // Entry 0 is the live set. It is borrowed, so the snapshot's destructor leaves it to its
    // owner.
    snapshots.emplace_back(set, true);
    zoom = MakeNumber(Label("Zoom"), 100.0, 1.0, 400.0, 1.0, 800.0, 0);
    zoom.key = "Zoom";
}

// A panel that outlives its viewer must not call it any more.
ViewerBase::~ViewerBase()
{
    // The panel may have been given another viewer by now; that link must survive.
    if (panel && panel->viewer == this)
        panel->viewer = nullptr;
}

double ViewerBase::GetDisplayScale()
{
    if (useDisplayScale && panel)
        return panel->GetContentScaleFactor();
    return 1.0;
}

// Takes unscaled coordinates and stores them in panel pixels: at a display scale of 1.5, x = 11
// becomes 16.
void ViewerBase::SetViewOffset(int32_t x, int32_t y)
{
    const double s = GetDisplayScale();
    const int32_t nx = ViewerDetail::TruncToInt(x * s), ny = ViewerDetail::TruncToInt(y * s);
    if (nx == offsetX && ny == offsetY)
        return;
    offsetX = nx;
    offsetY = ny;
    fitted = 0;
    Refresh(true);
}

void ViewerBase::SelectSnapshot(uint64_t index)
{
    if (index == current || index >= snapshots.size())
        return;
    renderFailed = 0;
    CancelRender();
    current = index;
    Refresh(false);
}

void ViewerBase::LoadSnapshot(uint64_t index)
{
    if (index >= snapshots.size() || !snapshots[index].set || !snapshots[0].set)
        return;
    Parameters& live = *snapshots[0].set;
    const Parameters& stored = *snapshots[index].set;
    // Loading the live set onto itself copies nothing and records no undo step, but still requests
    // a new render below.
    if (&live != &stored) {
        live.RecordUndoAll();
        const size_t n = std::min(live.Count(), stored.Count());
        for (size_t i = 0; i < n; ++i)
            live[i] = stored[i];
    }
    renderFailed = 0;
    if (!snapshots[0].changed)
        CancelRender();
    // Must precede Refresh, which calls UpdateView only for a snapshot marked changed.
    SetSnapshotChanged(0, true);
    Refresh(false);
    if (panel) {
        if (wxWindow* top = wxGetTopLevelParent(panel)) {
            top->TransferDataToWindow();
            top->SetExtraStyle(top->GetExtraStyle() | wxWS_EX_PROCESS_UI_UPDATES);
        }
    }
}

void ViewerBase::ResetView()
{
    renderFailed = 0;
    showOriginal = 0;
    fit = 1;
    sourceUnreadable = 0;
    Refresh(false);
    // Cleared last, so that it ends at 0 whatever an UpdateView called by Refresh leaves in it.
    cacheValid = 0;
}

void ViewerBase::EnsureSnapshotCount(uint64_t count)
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    // A deque keeps references to its existing entries valid when it grows at the end.
    while (snapshots.size() < count)
        snapshots.emplace_back();
}

void ViewerBase::SetSnapshotRendered(uint64_t index, bool rendered)
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    if (index < snapshots.size())
        snapshots[index].rendered = rendered ? 1 : 0;
}

void ViewerBase::SetSnapshotChanged(uint64_t index, bool changed)
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    if (index < snapshots.size())
        snapshots[index].changed = changed ? 1 : 0;
}

// Takes a factor (1 is 100 %), whereas the limits and the zoom parameter are in percent.
void ViewerBase::SetZoom(double requested)
{
    const double lo = zoom.slots[Parameter::kMin].d[0], hi = zoom.slots[Parameter::kMax].d[0];
    if (!(requested * 100 >= lo))  // a NaN lands at the bottom too
        requested = lo / 100;
    if (requested * 100 > hi)
        requested = hi / 100;
    const float x = static_cast<float>(requested);
    // Factors equal to within float precision count as unchanged, so nothing is cancelled or
    // redrawn.
    if (std::fabs(scale - x) <= std::max(std::fabs(x), std::fabs(scale)) * std::ldexp(1.0f, -23))
        return;
    // Keeps the image point at the centre in place. Going from 1 to 2 with offset 10 and centre
    // 110, the distance -100 becomes -200 and the offset -90. It divides by the old scale, so it
    // must run before scale is assigned.
    auto hold = [&](int32_t offset, int32_t centre) {
        const float moved = static_cast<float>(int64_t(offset) - centre) / scale * x;
        return ViewerDetail::TruncToInt(double(centre) + double(ViewerDetail::TruncToInt(moved)));
    };
    offsetX = hold(offsetX, centreX);
    offsetY = hold(offsetY, centreY);
    // From 1 upwards the preview is merely magnified; a factor below 1 on either side of the
    // change calls for a rescale.
    if (scale < 1 || x < 1) {
        renderFailed = 0;
        rescale = 1;
    }
    scale = x;
    fitted = 0;
    zoom.value().d[0] = static_cast<double>(x) * 100;
    if (panel) {
        if (IsThreaded() && IsCapsLockDown())
            CancelRender();
        panel->Refresh(true);
    }
    for (wxWindow* display : {zoomDisplay1, zoomDisplay2})
        if (display && display->GetValidator())
            display->GetValidator()->TransferToWindow();
}

double ViewerBase::ZoomInStep(double s)
{
    // Above 1 the steps are whole factors (2.4 goes to 3), below it whole divisors (1/3 goes to
    // 1/2). The minimum of 0.5 keeps the divisor from reaching zero: 0.8 rounds to divisor 1 and
    // yields 2.
    if (s >= 1)
        return std::floor(s + 0.5) + 1;
    return 1 / std::max(std::floor(1 / s + 0.5) - 1, 0.5);
}

double ViewerBase::ZoomOutStep(double s)
{
    // The mirror case: 3 goes to 2, and 1.3 rounds to 1 and is held at 0.5. From 1 downwards the
    // divisor grows, so 1 goes to 1/2.
    if (s > 1)
        return std::max(std::floor(s + 0.5) - 1, 0.5);
    return 1 / (std::floor(1 / s + 0.5) + 1);
}

void ViewerBase::ZoomIn() { SetZoom(ZoomInStep(scale)); }
void ViewerBase::ZoomOut() { SetZoom(ZoomOutStep(scale)); }

void ViewerBase::RequestRender(int32_t level)
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    // A request only raises the level, so a 1 from MarkChanged cannot displace a pending 2.
    requestLevel = std::max(requestLevel, level);
}

int32_t ViewerBase::GetRenderRequest()
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    return requestLevel;
}

void ViewerBase::SetRenderRequest(int32_t level)
{
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    requestLevel = level;
}

bool ViewerBase::IsBusy()
{
    // The render thread holds this lock for a whole batch, so a failed try means busy without
    // waiting for the batch to end.
    std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
    if (!hold.owns_lock())
        return true;
    return IsRenderPending();
}

wxRect ViewerBase::ViewRect() const
{
    if (!panel)
        return wxRect();
    const wxSize size = panel->ViewSize();
    return wxRect(2, 2, size.x - 4, size.y - 4);
}

// With a render thread, Caps Lock cancels the work and only repaints. Otherwise an unforced call
// on a changed snapshot goes to UpdateView instead of a repaint. A forced call, or one without a
// thread, repaints the panel.
void ViewerBase::Refresh(bool force)
{
    if (!panel)
        return;
    if (IsThreaded()) {
        if (IsCapsLockDown()) {
            CancelRender();
        } else if (!force && current < snapshots.size() && snapshots[current].changed) {
            // While the live set reports nesting, the update is put off as a level 2 request.
            if (snapshots[0].set && snapshots[0].set->Nesting() > 0) {
                RequestRender(2);
                return;
            }
            wxRect rect = ViewRect();
            UpdateView(rect);
            return;
        }
    }
    panel->Refresh(true);
}

void ViewerBase::MarkChanged(bool changed, uint64_t index, bool failed)
{
    // The render loop passes its error flag here, so an interrupted or failed render leaves its
    // snapshot marked for another one.
    if (changed)
        SetSnapshotChanged(index, true);
    if (failed)
        renderFailed = 1;
    RequestRender(1);
    OnMarked();
    // Comes last, so that the idle processing it wakes finds the flags and the request level
    // already set.
    WakeIdle();
}

void ViewerBase::DetachPanel()
{
    if (panel)
        panel->viewer = nullptr;
}

} // namespace VQ::Host::Param
