// The preview of the plug-in's parameter dialog: the shared view routine
// over the plug-in host. The source is read from the editor's document over
// the rectangles a render needs only (8-bit while the dialog runs), with
// the document's selection beside it; the preview is drawn by the editor's
// display procedure, magnified by its channel ports, and the host-call lock
// is handed to the render thread whenever the dialog's thread would wait.
#pragma once
#include <vector>

#include "ps/PsHost.h"
#include "ps/PsLayer.h"
#include "ui/PreviewViewer.h"

class wxDC;

namespace VQ::Host::PS {

class Viewer : public VQ::Host::Param::PreviewViewer<Host, wxDC*> {
public:
    using Base = VQ::Host::Param::PreviewViewer<Host, wxDC*>;

    // Without the channel ports the editor cannot magnify: the zoom stops at
    // 100 %.
    Viewer(Host* host, Params* set, VQ::Host::Param::ViewerPanel* panel);
    ~Viewer() override;

    void UpdateView(wxRect& rect) override;
    void PaintView(wxRect& rect, wxDC& dc, int& status) override;
    // Before every update and paint the dialog's thread hands the host-call
    // lock to a render thread that asked for it.
    void HostIdle() override;
    void WaitRenderIdle() override;
    void LockViewer() override;
    void BeforeStopRenderThread() override;

protected:
    float SampleScale(float o) override;
    Rect AskInputs(Params* set, const Rect& P, const Rect& v, std::vector<VQ::Host::Param::PreviewInput>& inputs) override;
    bool LoadSource(PreviewBuffers& block, const Rect& region, float o) override;
    void LoadInput(Layer& layer, int64_t reference, const Rect& region, float o) override;
    void Magnify(Layer& out, const Layer& part, const Rect& target, float m) override;
    Rect Draw(double drawScale, const Rect& region, const Rect& L, const Layer& drawn, const Layer* second,
              wxDC* dc) override;
};

} // namespace VQ::Host::PS
