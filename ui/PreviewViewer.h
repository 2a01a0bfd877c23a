// The preview's view routine, written once for both deliverables: it lays
// the image out in the view, keeps a preview-scale copy of the source and one
// rendered result per snapshot, renders (or queues for the render thread)
// only what the visible part is missing, and draws the result. Painting never
// waits for the render thread: it only tries the viewer lock and otherwise
// shows the paint copies.
//
// A deliverable derives its viewer from PreviewViewer<H, Context> and says
// how its source is read, which further layers a render needs, how a view is
// magnified and drawn (Context is what its drawing takes), and how the
// viewer's box is shown. Beyond Viewer<H>, H offers GetImageBounds(),
// FitScale(rect), HasAlpha(), TakeMessages(), PrepareRender(Parameters*,
// rect) and a `renderScale` that takes a float.
#pragma once
#include <wx/cursor.h>
#include <wx/gdicmn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/Exception.h"
#include "ip/core/ImageView.h"
#include "skin/HostRect.h"
#include "ui/Viewer.h"
#include "ui/ViewerPanel.h"

namespace VQ::Host::Param {

// A further layer a render reads: the host's reference and the part needed.
struct PreviewInput {
    int64_t layer = 0;
    VQ::IP::Rect rect{0, 0, 0, 0};
};

namespace PreviewDetail {
using VQ::IP::Rect;
inline bool Empty(const Rect& r) { return r.x1 <= r.x0 || r.y1 <= r.y0; }
inline Rect Grow(const Rect& r, int32_t by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }
inline Rect FromWx(const wxRect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }
inline wxRect ToWx(const Rect& r) { return {r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0}; }
inline bool SameScale(float a, float b) { return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * 0x1p-23f; }
} // namespace PreviewDetail

template <class H, class Context>
class PreviewViewer : public Viewer<H> {
public:
    using Base = Viewer<H>;
    using Params = Parameters;
    using Rect = VQ::IP::Rect;
    using Layer = typename Base::LayerType;
    using PreviewBuffers = typename Base::PreviewBuffers;
    using RenderJob = typename Base::RenderJob;
    // Renders cover the visible region grown by this much on every side, so
    // that small pans draw from the result at hand.
    static constexpr int32_t kRenderMargin = 256;
    // Above 100 % the visible region is magnified with this margin.
    static constexpr int32_t kZoomMargin = 5;
    // Status words of a view: the live snapshot, the unprocessed image (or
    // nothing finished to draw), a stored snapshot, a failure.
    static constexpr int kStatusLive = 0, kStatusUnfinished = 1, kStatusSnapshot = 2, kStatusFailed = 3;

    PreviewViewer(H* h, Params* set, ViewerPanel* p) : Base(h, set, p) {}

    using Base::HostIdle;
    using Base::current;
    using Base::centreX;
    using Base::centreY;
    using Base::viewerLock;
    using Base::RequestRender;
    using Base::inRender;
    using Base::cacheValid;
    using Base::sourceValid;
    using Base::snapshots;
    using Base::ResultLayer;
    using Base::showOriginal;
    using Base::working;
    using Base::display;
    using Base::resultCopy;
    using Base::SetZoom;
    using Base::zoom;
    using Base::scale;
    using Base::fit;
    using Base::GetDisplayScale;
    using Base::host;
    using Base::rescale;
    using Base::results;
    using Base::zoomBuffer1;
    using Base::zoomBuffer2;
    using Base::CancelRender;
    using Base::fitted;
    using Base::offsetX;
    using Base::offsetY;
    using Base::SetSnapshotChanged;
    using Base::sourceUnreadable;
    using Base::IsThreaded;
    using Base::GetRenderRequest;
    using Base::busyCursor;
    using Base::IsRenderPending;
    using Base::renderFailed;
    using Base::worker;
    using Base::QueueRenderJob;
    using Base::RunJobNow;
    using Base::panel;

    // Shows a message box for the viewer ("Viewer Error"); tests replace it.
    std::function<void(const std::string& text, const std::string& caption)> showMessage;

    // The lines of collected messages (one a line) that the window has not
    // told yet for the current image, each once, in order; records them as
    // told. The window's boxes pass what they show through it, so a file
    // that every reader fails on is named once, not once per reader or paint.
    std::string Untold(const std::string& collected)
    {
        const std::string image = CurrentImageKey();
        if (image != toldImage_) {
            toldImage_ = image;
            told_.clear();
        }
        std::string text;
        size_t start = 0;
        while (start <= collected.size()) {
            size_t end = collected.find('\n', start);
            if (end == std::string::npos)
                end = collected.size();
            std::string line = collected.substr(start, end - start);
            if (!line.empty() && std::find(told_.begin(), told_.end(), line) == told_.end()) {
                text += (text.empty() ? "" : "\n") + line;
                told_.push_back(std::move(line));
            }
            start = end + 1;
        }
        return text;
    }

    void ShowViewerError(const std::string& collected)
    {
        const std::string text = Untold(collected);
        if (text.empty())
            return;
        if (showMessage) {
            showMessage(text, "Viewer Error");
            return;
        }
        ShowViewerBox(text);
    }

    void QueuePrepare(Params& set, const Rect& rect)
    {
        if (!IsThreaded()) {
            worker.progress.cancelled = 0;
            worker.progress.done = 0;
            worker.progress.total = 0;
            ViewerDetail::CallPrepareRegion(*host, set, rect);
            return;
        }
        RenderJob job;
        job.kind = 0;
        job.set = set;
        job.rect = rect;
        QueueRenderJob(job);
    }

    void QueueRender(Params& set, PreviewBuffers* input, Layer* target, const Layer* extra, const Layer* mask,
                     const Rect& rect)
    {
        RenderJob job;
        job.kind = 1;
        job.set = set;
        job.rect = rect;
        job.input = input;
        job.target = target;
        job.extra = extra;
        job.mask = mask;
        if (IsThreaded()) {
            QueueRenderJob(job);
            return;
        }
        // At once on this thread; the job's snapshot is the one shown.
        job.snapshot = current;
        RunJobNow(job);
    }

    void RequestPrepare(Params& set, const Rect& region) { QueuePrepare(set, region); }

    void RequestRenderRegion(Params& set, PreviewBuffers& input, Layer& output, const Rect& region)
    {
        QueueRender(set, &input, &output, &input.second, input.Mask(), region);
    }

    void UpdatePaintCopies(bool skip)
    {
        if (!IsThreaded() || skip)
            return;
        Layer& result = ResultLayer(current);
        if (!result.data) {
            resultCopy.Reset();
        } else if (snapshots[current].rendered) {
            resultCopy.AllocateLike(result);
            resultCopy.CopyOverlap(result);
        }
        auto refresh = [](Layer& copy, const Layer& from) {
            if (!from.data) {
                copy.Reset();
            } else if (!copy.data || !RectContains(copy.rect, from.rect)) {
                copy.AllocateLike(from);
                copy.CopyOverlap(from);
            }
        };
        if (paintGeneration_ != sourceGeneration_) {
            display.main.Reset();
            display.second.Reset();
        }
        refresh(display.main, working.main);
        refresh(display.second, working.second);
        paintGeneration_ = sourceGeneration_;
    }

    void CopyPaintSource(const Rect& region)
    {
        // Only the user-interface thread writes the working source (under the
        // viewer lock); the render thread only reads it, so this copy is safe
        // with or without the lock.
        if (paintGeneration_ != sourceGeneration_)
            display.main.Reset();
        paintGeneration_ = sourceGeneration_;
        if (!working.main.data || (display.main.data && RectContains(display.main.rect, region)))
            return;
        const Rect r = IntersectRect(region, working.main.rect);
        if (PreviewDetail::Empty(r))
            return;
        display.main.AllocateLikeInRect(working.main, r);
        display.main.CopyOverlap(working.main);
    }

    void RenderView(Rect& view, double drawScale, Context gc, bool paint, int& status)
    {
        HostIdle();
        status = current != 0 ? kStatusSnapshot : kStatusLive;
        centreX = (view.x0 + view.x1) / 2;
        centreY = (view.y0 + view.y1) / 2;

        std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
        if (!hold.owns_lock() && !paint) {
            RequestRender(2);
            return;
        }
        const bool locked = hold.owns_lock();
        inRender = 1;
        // A view reset or a dropped cache invalidates the source read so far.
        if (locked && !cacheValid)
            sourceValid = 0;
        try {
            Params* S = snapshots[current].set;
            Layer& R = ResultLayer(current);
            // From here on, an unfinished image draws the unprocessed source.
            bool unfinished = showOriginal != 0;

            // Without the lock the render thread owns the working block: paint
            // from the copies.
            PreviewBuffers& block = locked ? working : display;
            Layer& shownResult = locked ? R : resultCopy;
            // The paint copy is dropped once the working source it copied is
            // gone; while it still copies the current source it is kept, so that
            // starting a render does not copy the whole source again.
            if (locked && paintGeneration_ != sourceGeneration_)
                display.Reset();

            SetZoom(zoom.value().d[0] / 100.0);
            float m = scale;
            if (fit)
                m = static_cast<float>(std::min<double>(host->FitScale(view), GetDisplayScale()));
            const float o = SampleScale(std::min(m, 1.0f));

            bool keep = sourceValid && !rescale && !fit;
            if (!keep)
                keep = sourceValid && PreviewDetail::SameScale(o, working.main.scale);
            bool fittedNow = false;
            if (!keep || rescale || fit) {
                if (!keep) {
                    if (!locked) {
                        unfinished = true;
                        RequestRender(2);
                    }
                    // Results at another scale are no use to any snapshot (a
                    // paint without the lock may have taken the flags already).
                    if (locked && (rescale || fit || !PreviewDetail::SameScale(o, working.main.scale)))
                        for (auto& r : results)
                            r->Reset();
                    sourceValid = 0;
                    if (locked) {
                        cacheValid = 0;
                        DropJobsReadingTheWorkingBlock();
                    }
                    block.Reset();
                    if (locked)
                        ++sourceGeneration_;
                    shownResult.Reset();
                    zoomBuffer1.Reset();
                    zoomBuffer2.Reset();
                    if (!locked) {
                        RequestRender(3);
                        CancelRender();
                    }
                }
                SetZoom(m);
                m = scale;
                fittedNow = fit != 0;
                if (fittedNow)
                    fitted = 1;
                rescale = 0;
                fit = 0;
            }

            host->renderScale = o;
            Rect v = host->GetImageBounds();
            VQ::Host::ScaleRect(v, o);
            int32_t shownW = v.x1 - v.x0, shownH = v.y1 - v.y0;
            if (m > 1) {
                shownW = static_cast<int32_t>(static_cast<float>(shownW) * m);
                shownH = static_cast<int32_t>(static_cast<float>(shownH) * m);
            }
            if (fittedNow) {
                offsetX = ((view.x1 - view.x0) - shownW) / 2;
                offsetY = ((view.y1 - view.y0) - shownH) / 2;
            }
            // Keep at least the image's edge near the view.
            if (offsetX + shownW < view.x0)
                offsetX = view.x0 - shownW - 1;
            if (offsetX > view.x1)
                offsetX = view.x1 - 1;
            if (offsetY + shownH < view.y0)
                offsetY = view.y0 - shownH - 1;
            if (offsetY > view.y1)
                offsetY = view.y1 - 1;

            const int32_t originX = view.x0 + offsetX, originY = view.y0 + offsetY;
            const Rect L = IntersectRect({originX, originY, originX + shownW, originY + shownH}, view);
            // The visible part in image coordinates: at the zoom for m > 1, then
            // at the preview scale with the magnification margin.
            Rect zoomed{0, 0, 0, 0};
            Rect N;
            if (m > 1) {
                const int32_t zx = static_cast<int32_t>(static_cast<float>(v.x0) * m);
                const int32_t zy = static_cast<int32_t>(static_cast<float>(v.y0) * m);
                zoomed = {L.x0 - originX + zx, L.y0 - originY + zy, L.x1 - originX + zx, L.y1 - originY + zy};
                N = IntersectRect({static_cast<int32_t>(zoomed.x0 / m) - kZoomMargin,
                                   static_cast<int32_t>(zoomed.y0 / m) - kZoomMargin,
                                   static_cast<int32_t>(zoomed.x1 / m) + kZoomMargin,
                                   static_cast<int32_t>(zoomed.y1 / m) + kZoomMargin},
                                  v);
            } else {
                N = {L.x0 - originX + v.x0, L.y0 - originY + v.y0, L.x1 - originX + v.x0, L.y1 - originY + v.y0};
            }

            if (!locked && !RectContains(resultCopy.rect, N))
                resultCopy.Reset();

            auto& snap = snapshots[current];
            Rect P = N;
            bool askInputs = false;
            if (unfinished) {
            } else if (R.data && !snap.changed && RectContains(R.rect, N)) {
                askInputs = true;
            } else if (!locked) {
                unfinished = true;
                if (!snap.changed && !RectContains(R.rect, N)) {
                    CancelRender();
                    SetSnapshotChanged(current, true);
                }
                RequestRender(2);
                block.inputs.clear();
                block.inputIndices.clear();
            } else {
                P = IntersectRect(PreviewDetail::Grow(N, kRenderMargin), v);
                askInputs = true;
            }

            Rect O = N;
            std::vector<PreviewInput> extras;
            // The plug-in builds its graph to answer; only with the lock is the
            // render thread sure not to be using it.
            if (askInputs && S && locked) {
                O = IntersectRect(AskInputs(S, P, v, extras), v);
            }

            // Sources. Files are read only with the lock: a paint without it
            // draws from the copies and never waits for a decode.
            if (locked) {
                if (!sourceValid || block.inputs.size() != extras.size()) {
                    if (!block.inputs.empty())
                        DropJobsReadingTheWorkingBlock();
                    block.inputs.clear();
                    block.inputIndices.clear();
                }
                block.inputs.resize(extras.size());
                block.inputIndices.resize(extras.size(), -1);
                for (size_t i = 0; i < extras.size(); ++i) {
                    auto& layer = block.inputs[i];
                    if (!layer)
                        layer = std::make_unique<Layer>(host);
                    const auto reference = static_cast<int64_t>(extras[i].layer);
                    if (block.inputIndices[i] != reference) {
                        if (layer->data)
                            DropJobsReadingTheWorkingBlock();
                        layer->Reset();
                        block.inputIndices[i] = reference;
                    }
                    if (!sourceValid || !RectContains(layer->rect, IntersectRect(extras[i].rect, v)))
                        LoadInput(*layer, reference, IntersectRect(extras[i].rect, v), o);
                }
                if (!sourceUnreadable && !(sourceValid && block.main.data && RectContains(block.main.rect, O))) {
                    if (!LoadSource(block, O, o))
                        sourceUnreadable = 1;
                    ++sourceGeneration_;
                    sourceValid = cacheValid = 1;
                }
            } else {
                CopyPaintSource(N);
            }

            const bool threaded = IsThreaded();
            if (GetRenderRequest() < 2 || !paint || !threaded) {
                bool queued = false;
                if (unfinished) {
                } else if (R.data && !snap.changed && RectContains(R.rect, N)) {
                } else {
                    if (PreviewDetail::Empty(block.main.bounds) && locked && !sourceUnreadable) {
                        if (!LoadSource(block, O, o))
                            sourceUnreadable = 1;
                        ++sourceGeneration_;
                    }
                    if (PreviewDetail::Empty(block.main.bounds) || !block.main.data) {
                        unfinished = true;
                    } else if (S) {
                        std::optional<wxBusyCursor> busy;
                        if (busyCursor && !threaded)
                            busy.emplace(wxHOURGLASS_CURSOR);
                        if (R.data && !snap.changed) {
                            if (!RectContains(R.rect, P)) {
                                UpdatePaintCopies(false);
                                const Rect old = R.rect;
                                R.Crop(P);
                                host->PrepareRender(S, block.main.bounds);
                                RequestPrepare(*S, block.main.bounds);
                                const Rect strips[] = {
                                    {P.x0, P.y0, P.x1, old.y0},
                                    {P.x0, old.y0, old.x0, old.y1},
                                    {old.x1, old.y0, P.x1, old.y1},
                                    {P.x0, old.y1, P.x1, P.y1},
                                };
                                // A strip past the old result's far side is
                                // clipped to the new result rather than rendered
                                // as an empty view.
                                for (const Rect& strip : strips) {
                                    const Rect clipped = IntersectRect(strip, R.rect);
                                    if (!PreviewDetail::Empty(strip) && !PreviewDetail::Empty(clipped))
                                        RequestRenderRegion(*S, block, R, clipped);
                                }
                                queued = true;
                            }
                        } else {
                            UpdatePaintCopies(false);
                            // The same rectangle keeps its buffer: the render
                            // writes every pixel, and fresh pages cost more.
                            if (!(R.data && R.rect == P && R.bits == block.main.bits && R.channels == block.main.channels &&
                                  R.buffer.Data() == R.data)) {
                                R.AllocateLikeInRect(block.main, P);
                            } else {
                                R.bounds = block.main.bounds;
                                R.scale = block.main.scale;
                                R.alpha = block.main.alpha || host->HasAlpha();
                            }
                            host->PrepareRender(S, block.main.bounds);
                            RequestPrepare(*S, block.main.bounds);
                            RequestRenderRegion(*S, block, R, R.rect);
                            SetSnapshotChanged(current, false);
                            queued = true;
                        }
                    }
                }
                if (queued && paint && threaded) {
                    if (!RectContains(resultCopy.rect, P))
                        resultCopy.Reset();
                    CopyPaintSource(P);
                    unfinished = true;
                }
            } else {
                if (!RectContains(resultCopy.rect, N))
                    resultCopy.Reset();
                CopyPaintSource(N);
                unfinished = true;
            }

            // While the thread renders, what is drawn comes from the copies.
            const bool rendering = threaded && IsRenderPending();
            Layer& result = locked && !rendering ? R : resultCopy;
            if (!unfinished && (!result.data || !RectContains(result.rect, N)))
                unfinished = true;
            const Layer& source = locked && !rendering ? block.main : display.main;
            const Layer& shown = unfinished ? (source.data ? source : display.main) : result;

            if (paint) {
                Rect region = N;
                const Layer* drawn = &shown;
                if (m > 1 && shown.data) {
                    zoomBuffer1.Reset();
                    zoomBuffer2.Reset();
                    Layer part(host);
                    part.ViewOf(shown, N);
                    const Rect target{static_cast<int32_t>(static_cast<float>(N.x0) * m),
                                      static_cast<int32_t>(static_cast<float>(N.y0) * m),
                                      static_cast<int32_t>(static_cast<float>(N.x1) * m),
                                      static_cast<int32_t>(static_cast<float>(N.y1) * m)};
                    Magnify(zoomBuffer1, part, target, m);
                    if (block.second.data) {
                        Layer second(host);
                        second.ViewOf(block.second, N);
                        Magnify(zoomBuffer2, second, target, m);
                    }
                    region = IntersectRect(zoomed, zoomBuffer1.rect);
                    drawn = &zoomBuffer1;
                }
                view = Draw(drawScale, region, L, *drawn, &block.second, gc);
            } else {
                view = L;
            }

            const std::string messages = host->TakeMessages();
            if (!messages.empty())
                ShowViewerError(messages);
            if constexpr (requires { host->TakeNotices(); })
                if (const std::string notices = Untold(host->TakeNotices()); !notices.empty())
                    ShowViewerNotice(notices);
            if (unfinished || !shown.data)
                status = kStatusUnfinished;
        } catch (...) {
            std::string text;
            bool hasText = false;
            try {
                throw;
            } catch (const char* t) {
                text = t ? t : "", hasText = true;
            } catch (const std::string& t) {
                text = t, hasText = true;
            } catch (const std::exception& e) {
                text = e.what(), hasText = true;
            } catch (...) {
            }
            if (hasText)
                ShowViewerError(text);
            status = kStatusFailed;
            renderFailed = 1;
            view.x1 = view.x0;
            view.y1 = view.y0;
        }
        inRender = 0;
    }

protected:
    // A queued render reads the working block's layers (its mask among them)
    // when it runs, through the pointers it was queued with. Before the view
    // routine lets go of such a layer, under the viewer lock (so that no
    // render is running), the queued renders are dropped and their snapshots
    // marked for a new render, which this pass or the next queues over the
    // layers read now.
    void DropJobsReadingTheWorkingBlock()
    {
        std::vector<uint64_t> marked;
        {
            std::lock_guard<std::recursive_mutex> lock(this->requestLock);
            for (const RenderJob& job : worker.jobs)
                if (job.kind == 1 && std::find(marked.begin(), marked.end(), job.snapshot) == marked.end())
                    marked.push_back(job.snapshot);
        }
        if (!IsRenderPending())
            return;
        CancelRender();
        for (const uint64_t snapshot : marked)
            if (snapshot < snapshots.size())
                SetSnapshotChanged(snapshot, true);
    }

    // --- what the deliverable says ------------------------------------------
    // The scale the host can read the source at for a wish of o (<= 1).
    virtual float SampleScale(float o) { return o; }
    // The main input's rectangle a render of P needs (within the scaled image
    // v); the further layers it reads go to inputs.
    virtual Rect AskInputs(Params* set, const Rect& P, const Rect& v, std::vector<PreviewInput>& inputs) = 0;
    // Reads the current image into block (its main layer, and the second
    // where the host has one) at scale o, at least over region; false when it
    // cannot be read.
    virtual bool LoadSource(PreviewBuffers& block, const Rect& region, float o) = 0;
    // Reads the further layer reference into layer at scale o, at least over
    // region.
    virtual void LoadInput(Layer& layer, int64_t reference, const Rect& region, float o) = 0;
    // Fills out with part magnified by m over target.
    virtual void Magnify(Layer& out, const Layer& part, const Rect& target, float m) = 0;
    // Draws region of drawn (with second as its mask where it holds pixels)
    // at view rectangle L; answers the rectangle drawn.
    virtual Rect Draw(double drawScale, const Rect& region, const Rect& L, const Layer& drawn, const Layer* second,
                      Context context) = 0;
    // The name under which collected messages are told once.
    virtual std::string CurrentImageKey() { return std::string(); }
    // The viewer's box when no test replaced showMessage.
    virtual void ShowViewerBox(const std::string& text)
    {
        wxMessageBox(wxString::FromUTF8(text.c_str()), wxGetTranslation("Viewer Error"), wxOK, this->panel);
    }
    // The box for information that is no error (a host's notices).
    virtual void ShowViewerNotice(const std::string& text)
    {
        wxMessageBox(wxString::FromUTF8(text.c_str()), wxGetTranslation("Velura"), wxOK | wxICON_INFORMATION,
                     this->panel);
    }

private:
    std::string toldImage_;
    std::vector<std::string> told_;
    // Counts the working sources read; the paint copy remembers which one it
    // copies.
    uint64_t sourceGeneration_ = 0;
    uint64_t paintGeneration_ = 0;
};

} // namespace VQ::Host::Param
