/*
 * Puts the shared about dialog behind a small owner. The constructor creates the dialog object and
 * passes it the initial switch states, CreateWindow has it build the window, and Switches copies
 * the final states back. The dialog object belongs to the box and not to the window, so Switches
 * has to be called before the box is destroyed.
 */
#include "ps/AboutBox.h"

#include "ui/PluginAboutDialog.h"

namespace VQ::Host::PS {

std::string AboutText(const std::string& name, const std::string& version, const std::string& description)
{
    return name + " " + version + "\n" + description + "\n\nTessaray";
}

AboutBox::AboutBox(VQ::About::UpdateProduct product, AboutComposer compose, const GpuSwitches& switches)
    : dialog_(new VQ::About::PluginAboutDialog(std::move(product), VQ::About::SharedDialogServices(),
                                               std::move(compose))),
      switches_(switches)
{
    dialog_->SetSwitches(switches.showOpenCL, switches.openCL, switches.showCUDA, switches.cuda);
}

AboutBox::~AboutBox() { delete dialog_; }

wxDialog* AboutBox::CreateWindow(const std::string& text, const std::string& title, wxWindow* parent)
{
    return dialog_->Build(parent, text.c_str(), title.c_str());
}

// Only the on/off states are refreshed; the show flags stay as the constructor received them.
GpuSwitches AboutBox::Switches()
{
    switches_.openCL = dialog_->GetOpenClSwitch();
    switches_.cuda = dialog_->GetCudaSwitch();
    return switches_;
}

} // namespace VQ::Host::PS
