// The skin window in the application: the shared window logic in the
// application's frame, reading thumbnails from the current image file and
// telling the user through the application's message box.
#pragma once
#include <wx/string.h>

#include "app/core/AppHost.h"
#include "ui/ParamFrame.h"
#include "ui/SkinUI.h"

class wxWindow;

namespace VQ::Host::App {

template <class Plugin, class ViewerT>
using SkinUI = Param::SkinUI<Plugin, ViewerT, Param::ParamFrame>;

// The current image file fitted into the thumbnail's size.
bool ReadThumbnailSource(Host& host, Layer& source, const Param::ThumbnailGeometry& g);
// A box with an OK button through VQ::ShowMessageBox, whose presenter tests
// replace.
void ShowSkinWindowMessage(Host& host, wxWindow* window, const wxString& text, const wxString& caption);
// The same for information that is no error, with the information icon.
void ShowSkinWindowNotice(Host& host, wxWindow* window, const wxString& text);

} // namespace VQ::Host::App
