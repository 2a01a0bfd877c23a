/*
 * Fits the shared preview viewer to the application. The two public methods turn the toolkit's
 * rectangle into the viewer's own, run RenderView and write the resulting rectangle back. The
 * protected overrides supply the application's side of the work: which inputs a region needs,
 * loading and scaling layers, drawing through DrawPreviewBitmap and showing messages.
 */
#include "app/ui/AppViewer.h"

#include <wx/dc.h>
#include <wx/graphics.h>
#include <wx/intl.h>

#include <memory>

#include "app/ui/PreviewBitmap.h"
#include "ui/MessageBox.h"

namespace VQ::Host::App {

using VQ::Host::Param::PreviewDetail::FromWx;
using VQ::Host::Param::PreviewDetail::ToWx;

Viewer::Viewer(Host* h, Params* set, VQ::Host::Param::ViewerPanel* p) : Base(h, set, p) {}

Viewer::~Viewer() = default;

void Viewer::UpdateView(wxRect& rect)
{
    Rect view = FromWx(rect);
    int status = 0;
    // No graphics context is passed, so Draw has nothing to paint on, and the status is dropped;
    // the caller gets only the rectangle.
    RenderView(view, 1.0, nullptr, false, status);
    rect = ToWx(view);
}

void Viewer::PaintView(wxRect& rect, wxDC& dc, int& status)
{
    Rect view = FromWx(rect);
    // May be null when the toolkit has no context for this kind of dc; DrawPreviewBitmap then
    // skips the drawing. The context is deleted when the method returns, after RenderView is done
    // with it.
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
    RenderView(view, 1.0, gc.get(), true, status);
    rect = ToWx(view);
}

Viewer::Rect Viewer::AskInputs(Params* set, const Rect& P, const Rect& v,
                               std::vector<VQ::Host::Param::PreviewInput>& inputs)
{
    std::vector<LayerRequest> layers;
    host->GetLayers(set, layers);
    Rect needed;
    std::vector<LayerRequest> extras;
    host->GetLayersInRect(needed, set, P, v, extras);
    inputs.clear();
    for (const auto& e : extras)
        inputs.push_back({static_cast<int64_t>(e.layer), e.rect});
    return needed;
}

// The whole image file is read at the scale: the region does not narrow it.
bool Viewer::LoadSource(PreviewBuffers& block, const Rect&, float o)
{
    return block.main.LoadImage(Layer::kCurrentImage, o, true);
}

void Viewer::LoadInput(Layer& layer, int64_t reference, const Rect&, float o) { layer.LoadImage(reference, o, true); }

void Viewer::Magnify(Layer& out, const Layer& part, const Rect& target, float m) { out.ScaleFrom(part, target, m); }

Viewer::Rect Viewer::Draw(double drawScale, const Rect& region, const Rect& L, const Layer& drawn, const Layer* second,
                          wxGraphicsContext* gc)
{
    // DrawPreviewBitmap sets this to L as its first step, so returning L gives the same rectangle.
    Rect drawnRect;
    DrawPreviewBitmap(drawScale, *host, drawnRect, region, L, drawn, second, gc);
    return L;
}

std::string Viewer::CurrentImageKey() { return host ? host->ImagePath(Layer::kCurrentImage) : std::string(); }

void Viewer::ShowViewerBox(const std::string& text)
{
    const wxString caption = wxGetTranslation("Viewer Error");
    VQ::ShowMessageBox(panel, text.c_str(), caption.utf8_str().data(), 1);
}

void Viewer::ShowViewerNotice(const std::string& text)
{
    VQ::ShowMessageBox(panel, text.c_str(), "Velura", VQ::kInformationBox);
}

} // namespace VQ::Host::App
