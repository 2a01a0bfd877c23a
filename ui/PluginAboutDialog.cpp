#include "ui/PluginAboutDialog.h"

#include <wx/stattext.h>

namespace VQ::About {

void PluginAboutDialog::Recompose()
{
    const bool openCl = GetOpenClSwitch();
    const bool cuda = GetCudaSwitch();
    if (!compose_)
        return;
    const std::string text = compose_(openCl ? 1 : -1, cuda ? 1 : -1);
    // The window keeps its size: the text changes a line or two.
    if (TextControl())
        TextControl()->SetLabel(wxString::FromUTF8(text.c_str()));
}

} // namespace VQ::About
