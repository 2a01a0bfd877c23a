/*
 * Reads thumbnail pixels from the current image file and puts the skin window's messages through
 * the program's message box.
 */
#include "app/ui/SkinUI.h"

#include "ui/MessageBox.h"

namespace VQ::Host::App {

bool ReadThumbnailSource(Host& host, Layer& source, const Param::ThumbnailGeometry& g)
{
    Layer full(&host);
    // A failed read returns before source is touched, so the caller must check the answer before
    // drawing from it.
    if (!full.ReadImageFile(Layer::kCurrentImage, true))
        return false;
    const VQ::IP::Rect target{0, 0, g.width, g.height};
    source.ToScaledWxImage(full, target, target);
    source.scale = g.scale;
    return true;
}

void ShowSkinWindowMessage(Host&, wxWindow* window, const wxString& text, const wxString& caption)
{
    // The message box's flag word for a box with an OK button.
    constexpr uint32_t kOkBox = 1;
    VQ::ShowMessageBox(window, text.utf8_str(), caption.utf8_str(), kOkBox);
}

void ShowSkinWindowNotice(Host&, wxWindow* window, const wxString& text)
{
    VQ::ShowMessageBox(window, text.utf8_str(), "Velura", VQ::kInformationBox);
}

} // namespace VQ::Host::App
