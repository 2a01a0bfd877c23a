// The plug-in's parameter dialog: the shared skin window (form, preview,
// snapshots, presets, automatic set-up) in a dialog over the editor's
// window, with the plug-in's viewer.
#pragma once
#include <wx/string.h>

#include "ps/PsViewer.h"
#include "ps/SkinPluginPS.h"
#include "ui/ParamFrame.h"
#include "ui/SkinUI.h"

class wxDialog;
class wxWindow;

namespace VQ::Host::PS {

using SkinDialog = VQ::Host::Param::SkinUI<SkinPluginPS, Viewer, VQ::Host::Param::ParamDialog>;

// The window style of the dialog: a dialog that can be resized and maximised.
inline constexpr long kSkinDialogStyle = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMAXIMIZE_BOX;

// Makes the dialog editing set over parent: the preview's state cleared,
// and, for a filter rectangle that is not empty, laid out, set up
// automatically and its preset list filled; maximised.
wxDialog* CreateSkinDialog(SkinPluginPS& plugin, Param::Parameters* set, wxWindow* parent);

// The thumbnails' source: the filter rectangle read at a scale the editor
// delivers, fitted into the thumbnail's size.
bool ReadThumbnailSource(Host& host, Layer& source, const Param::ThumbnailGeometry& g);
// The dialog's boxes: the host's box when one is installed, else the
// toolkit's.
void ShowSkinWindowMessage(Host& host, wxWindow* window, const wxString& text, const wxString& caption);

} // namespace VQ::Host::PS
