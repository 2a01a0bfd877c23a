#include "ps/AboutBox.h"

#include <wx/stattext.h>

#include "ui/AboutDialog.h"

namespace VQ::Host::PS {

namespace {

// The shared about window; a switch composes the text again. The plug-in
// offers neither feedback nor the update check.
class PluginAbout : public VQ::About::Dialog {
public:
    explicit PluginAbout(AboutComposer compose) : compose_(std::move(compose))
    {
        showFeedback = false;
        showCheckForUpdate = false;
    }
    void OnOpenClSwitchChanged() override { Recompose(); }
    void OnCudaSwitchChanged() override { Recompose(); }

private:
    void Recompose()
    {
        const bool openCl = GetOpenClSwitch();
        const bool cuda = GetCudaSwitch();
        if (!compose_ || !TextControl())
            return;
        TextControl()->SetLabel(wxString::FromUTF8(compose_(openCl ? 1 : -1, cuda ? 1 : -1)));
    }
    AboutComposer compose_;
};

} // namespace

std::string AboutText(const std::string& name, const std::string& version, const std::string& description)
{
    return name + " " + version + "\n" + description + "\n\nTessaray";
}

AboutBox::AboutBox(AboutComposer compose, const GpuSwitches& switches)
    : dialog_(new PluginAbout(std::move(compose))), switches_(switches)
{
    dialog_->showOpenClSwitch = switches.showOpenCL;
    dialog_->showCudaSwitch = switches.showCUDA;
    dialog_->SetOpenClSwitch(switches.openCL);
    dialog_->SetCudaSwitch(switches.cuda);
}

AboutBox::~AboutBox() { delete dialog_; }

wxDialog* AboutBox::CreateWindow(const std::string& text, const std::string& title, wxWindow* parent)
{
    return dialog_->Build(parent, text.c_str(), title.c_str());
}

GpuSwitches AboutBox::Switches()
{
    switches_.openCL = dialog_->GetOpenClSwitch();
    switches_.cuda = dialog_->GetCudaSwitch();
    return switches_;
}

} // namespace VQ::Host::PS
