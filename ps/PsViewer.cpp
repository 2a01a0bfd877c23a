/*
 * Feeds and draws the dialog's preview through the plug-in host. UpdateView and PaintView turn the
 * toolkit's rectangle into the engine's, run the base's RenderView and write the resulting
 * rectangle back. The loading, magnifying and drawing overrides put rectangles in the editor's
 * order and pass the work to the host. The waiting overrides handle the host-call lock, which must
 * be free while this thread waits for the render thread.
 */
#include "ps/PsViewer.h"

#include <wx/dc.h>

#include "ps/PreviewDraw.h"

namespace VQ::Host::PS {

using VQ::Host::Param::PreviewDetail::FromWx;
using VQ::Host::Param::PreviewDetail::ToWx;
using VQ::Host::Param::Parameter;

Viewer::Viewer(Host* h, Params* set, VQ::Host::Param::ViewerPanel* p) : Base(h, set, p)
{
    if (h && !h->IsValid()) {
        zoom.slots[Parameter::kSliderMax].d[0] = 100.0;
        zoom.slots[Parameter::kMax].d[0] = 100.0;
    }
}

Viewer::~Viewer()
{
    // Stopped here and not left to the base destructor, where virtual calls no longer reach this
    // class's overrides, BeforeStopRenderThread among them.
    StopRenderThread(true);
}

void Viewer::UpdateView(wxRect& rect)
{
    Rect view = FromWx(rect);
    int status = 0;
    RenderView(view, 1.0, nullptr, false, status);
    rect = ToWx(view);
}

void Viewer::PaintView(wxRect& rect, wxDC& dc, int& status)
{
    Rect view = FromWx(rect);
    RenderView(view, 1.0, &dc, true, status);
    rect = ToWx(view);
}

void Viewer::HostIdle()
{
    if (host)
        host->lock.Yield();
}

void Viewer::WaitRenderIdle()
{
    // The guard lives to the end of the function, so the lock stays released for the whole wait;
    // holding it could leave both threads waiting for each other.
    HostCallLock::ReleaseOnOwner let(host ? &host->lock : nullptr);
    Base::WaitRenderIdle();
}

void Viewer::LockViewer()
{
    HostCallLock::ReleaseOnOwner let(host ? &host->lock : nullptr);
    Base::LockViewer();
}

// A render thread waiting for the editor's thread must be able to finish:
// the lock leaves yield mode (and is let go) before the join.
void Viewer::BeforeStopRenderThread()
{
    if (host)
        host->lock.LeaveYieldMode();
}

float Viewer::SampleScale(float o) { return host->PreviewScale(o); }

Viewer::Rect Viewer::AskInputs(Params* set, const Rect& P, const Rect& v,
                               std::vector<VQ::Host::Param::PreviewInput>& inputs)
{
    std::vector<LayerRequest> requests;
    const LayerRequest main{0, ToEditor(v), 0.0};
    const VRect needed = host->GetLayersInRect(set, ToEditor(P), main, requests);
    inputs.clear();
    for (const auto& r : requests)
        inputs.push_back({r.layer, ToIp(r.rect)});
    return ToIp(needed);
}

// Only the region is read; the selection goes beside it as the second
// layer, left empty when the document has none.
bool Viewer::LoadSource(PreviewBuffers& block, const Rect& region, float o)
{
    // An empty region needs no pixels and counts as success, with the block left untouched.
    if (VQ::IP::IsEmpty(region))
        return true;
    host->LoadPreviewLayer(block.main, 0, ToEditor(region), o);
    if (host->PreviewUsesSelection())
        host->ProcessPlanes(block.second, 1, ToEditor(region), o, plugInModeGrayScale, -1, 0, false);
    // The main layer alone decides the result; a missing selection is no failure.
    return block.main.data != nullptr;
}

void Viewer::LoadInput(Layer& layer, int64_t reference, const Rect& region, float o)
{
    if (!VQ::IP::IsEmpty(region))
        host->LoadPreviewLayer(layer, reference, ToEditor(region), o);
}

void Viewer::Magnify(Layer& out, const Layer& part, const Rect& target, float m)
{
    host->ResampleLayerByFactor(out, part, ToEditor(target), m);
}

Viewer::Rect Viewer::Draw(double, const Rect& region, const Rect& L, const Layer& drawn, const Layer* second,
                          wxDC* dc)
{
    VRect view = ToEditor(L);
    // DrawPreviewPixels takes its second layer by reference, so an empty one stands in when there
    // is none.
    const Layer none(host);
    SetOriginFn setOrigin;
    // Stays empty without a device context. Otherwise it returns the origin it replaced, vertical
    // coordinate first, so that the caller can put it back.
    if (dc)
        setOrigin = [dc](int32_t x, int32_t y) {
            const wxPoint before = dc->GetDeviceOrigin();
            dc->SetDeviceOrigin(x, y);
            return VPoint{before.y, before.x};
        };
    DrawPreviewPixels(*host, view, ToEditor(region), ToEditor(L), drawn, second ? *second : none, dc, setOrigin);
    return ToIp(view);
}

void Host::ShowPendingMessages()
{
    const std::string text = TakeMessages();
    if (!text.empty())
        ShowErrorBox(text.c_str(), nullptr);
}

} // namespace VQ::Host::PS
