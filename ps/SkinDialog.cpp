#include "ps/SkinDialog.h"

#include <wx/arrstr.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#include <optional>
#include <string>
#include <vector>

#include "ps/EditorPicks.h"

namespace VQ::Host::PS {

namespace {

// The choices of "Mask Input": "None", then the document's layers in the
// editor's order ("Background" when the editor lists none); choice k >= 1
// asks for the editor's k-th layer.
wxArrayString MaskLayerChoices(const FilterRecord* record)
{
    std::vector<std::string> names{"None"};
    GetLayerNames(record, names);
    wxArrayString choices;
    for (const std::string& name : names)
        choices.Add(wxString::FromUTF8(name));
    return choices;
}

} // namespace

wxDialog* CreateSkinDialog(SkinPluginPS& plugin, Param::Parameters* set, wxWindow* parent)
{
    const wxArrayString layers = MaskLayerChoices(plugin.filterRecord);
    auto* dialog = new SkinDialog(set, &plugin, parent, wxID_ANY, "Velura", wxDefaultPosition, wxDefaultSize,
                                  kSkinDialogStyle, &layers);
    // A set-up that fails takes the dialog (and its preview thread) with it
    // before the failure reaches the editor.
    try {
        dialog->ClearPreviewState();
        if (const std::optional<bool> choice = dialog->UsersGpuChoice())
            plugin.usersChoices[Param::kFormUseGPU] = *choice;
        if (!IsEmptyRect(plugin.GetFilterRect()))
            dialog->StartWithImage();
        dialog->Maximize();
    } catch (...) {
        delete dialog;
        throw;
    }
    return dialog;
}

bool ReadThumbnailSource(Host& host, Layer& source, const Param::ThumbnailGeometry& g)
{
    const float s = host.PreviewScale(g.scale);
    VRect r = host.GetFilterRect();
    if (s < 1)
        r = ScaleRect(r, s);
    Layer read(&host);
    host.LoadPreviewLayer(read, 0, r, s);
    if (!read.data || read.bits != 8)
        return false;
    const int w = read.rect.x1 - read.rect.x0, h = read.rect.y1 - read.rect.y0;
    wxImage image(w, h);
    read.ExportWxImageRgb(image);
    if (w != g.width || h != g.height)
        image.Rescale(g.width, g.height, wxIMAGE_QUALITY_BOX_AVERAGE);
    source.ImportWxImageRgb(image);
    source.scale = g.scale;
    return source.data != nullptr;
}

void ShowSkinWindowMessage(Host&, wxWindow* window, const wxString& text, const wxString& caption)
{
    if (Host::messageBox) {
        Host::messageBox(text.utf8_str(), caption.utf8_str(), window);
        return;
    }
    wxMessageBox(text, caption, wxOK, window);
}

} // namespace VQ::Host::PS
