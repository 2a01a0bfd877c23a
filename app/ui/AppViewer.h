// The application's preview viewer: the shared view routine over the
// application's host, reading the current image file at the preview scale,
// magnifying with the image layer's scaler and drawing through a toolkit
// bitmap (PreviewBitmap).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "ip/core/ImageView.h"
#include "ui/PreviewViewer.h"

class wxGraphicsContext;

namespace VQ::Host::App {

class Viewer : public VQ::Host::Param::PreviewViewer<Host, wxGraphicsContext*> {
public:
    using Base = VQ::Host::Param::PreviewViewer<Host, wxGraphicsContext*>;

    Viewer(Host* host, Params* set, VQ::Host::Param::ViewerPanel* panel);
    ~Viewer() override;

    // Rectangles {x, y, width, height} of the panel, in and out.
    void UpdateView(wxRect& rect) override;
    void PaintView(wxRect& rect, wxDC& dc, int& status) override;

protected:
    Rect AskInputs(Params* set, const Rect& P, const Rect& v, std::vector<VQ::Host::Param::PreviewInput>& inputs) override;
    bool LoadSource(PreviewBuffers& block, const Rect& region, float o) override;
    void LoadInput(Layer& layer, int64_t reference, const Rect& region, float o) override;
    void Magnify(Layer& out, const Layer& part, const Rect& target, float m) override;
    Rect Draw(double drawScale, const Rect& region, const Rect& L, const Layer& drawn, const Layer* second,
              wxGraphicsContext* gc) override;
    std::string CurrentImageKey() override;
    void ShowViewerBox(const std::string& text) override;
    void ShowViewerNotice(const std::string& text) override;
};

} // namespace VQ::Host::App
