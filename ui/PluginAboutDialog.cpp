/*
 * Keeps both switches' states, folds them into one answer, and on a flip composes the text again
 * from both switches.
 */
#include "ui/PluginAboutDialog.h"

#include <wx/stattext.h>

namespace VQ::About {

void PluginAboutDialog::SetSwitches(bool showOpenCl, bool openClOn, bool showCuda, bool cudaOn)
{
    showOpenClSwitch = showOpenCl;
    showCudaSwitch = showCuda;
    SetOpenClSwitch(openClOn);
    SetCudaSwitch(cudaOn);
}

int PluginAboutDialog::SwitchAnswer()
{
    // OpenCL off with CUDA on gives 1 + 0 + 2 = 3; the answer runs from 1 to 4.
    return 1 + (GetOpenClSwitch() ? 1 : 0) + (GetCudaSwitch() ? 2 : 0);
}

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
