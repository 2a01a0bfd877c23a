// The application's preview viewer: lays the current image out in the view,
// keeps a preview-scale copy of it and one rendered result per snapshot,
// renders (or queues for the render thread) only what the visible part is
// missing, and draws the result. Painting never waits for the render thread:
// it only tries the viewer lock and otherwise shows the paint copies.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "app/core/AppHost.h"
#include "ui/Viewer.h"
#include "ip/core/Rect.h"

class wxGraphicsContext;

namespace VQ::Host::App {

class Viewer : public VQ::Host::Param::Viewer<Host> {
public:
    using Base = VQ::Host::Param::Viewer<Host>;
    using Params = VQ::Host::Param::Parameters;
    // Renders cover the visible region grown by this much on every side, so
    // that small pans draw from the result at hand.
    static constexpr int32_t kRenderMargin = 256;
    // Above 100 % the visible region is magnified with this margin.
    static constexpr int32_t kZoomMargin = 5;
    // Status words of a view: the live snapshot, the unprocessed image (or
    // nothing finished to draw), a stored snapshot, a failure.
    static constexpr int kStatusLive = 0, kStatusUnfinished = 1, kStatusSnapshot = 2, kStatusFailed = 3;

    Viewer(Host* host, Params* set, VQ::Host::Param::ViewerPanel* panel);
    ~Viewer() override;

    // Rectangles {x, y, width, height} of the panel, in and out.
    void UpdateView(wxRect& rect) override;
    void PaintView(wxRect& rect, wxDC& dc, int& status) override;

    // The view routine. view is {x0, y0, x1, y1}; on return the rectangle the
    // image covers (empty after a failure). gc may be null (no drawing).
    void RenderView(VQ::IP::Rect& view, double scale, wxGraphicsContext* gc, bool paint, int& status);

    // Jobs for the render thread, or run at once without it.
    void QueuePrepare(Params& set, const VQ::IP::Rect& rect);
    void QueueRender(Params& set, PreviewBuffers* input, Layer* target, const Layer* extra, const Layer* mask,
                     const VQ::IP::Rect& rect);
    void RequestPrepare(Params& set, const VQ::IP::Rect& region);
    void RequestRenderRegion(Params& set, PreviewBuffers& input, Layer& output, const VQ::IP::Rect& region);
    // Brings the result copy and the paint copy up to date with what the
    // render thread works on (only while it runs, and unless skip).
    void UpdatePaintCopies(bool skip);

    // Shows a message box for the viewer ("Viewer Error"); tests replace it.
    std::function<void(const std::string& text, const std::string& caption)> showMessage;

    // The lines of collected messages (one a line) that the window has not
    // told yet for the current image, each once, in order; records them as
    // told. The window's boxes pass what they show through it, so a file
    // that every reader fails on is named once, not once per reader or paint.
    std::string Untold(const std::string& collected);

private:
    std::string toldImage_;
    std::vector<std::string> told_;
    void ShowViewerError(const std::string& text);
    // Brings the paint copy's source up to region from the working source.
    void CopyPaintSource(const VQ::IP::Rect& region);
    // Counts the working sources read; the paint copy remembers which one it
    // copies.
    uint64_t sourceGeneration_ = 0;
    uint64_t paintGeneration_ = 0;
};

} // namespace VQ::Host::App
