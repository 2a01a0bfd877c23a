// The plug-in's about box: the product's name, version and description and
// the GPU status lines over the editor's window, with a switch for each GPU
// back end the lines show in use or switched off, "Feedback" and "Check for
// Update". Flipping a switch composes the text again with the switches as
// requests, which is what switches the back end in its device settings file.
// The box is the application's (ui/PluginAboutDialog.h): the buttons ask the
// user through the shared message boxes and browser launcher.
#pragma once
#include <functional>
#include <string>

#include "ps/AboutSwitches.h"
#include "ui/UpdateDialog.h"

class wxDialog;
class wxWindow;

namespace VQ::About {
class PluginAboutDialog;
}

namespace VQ::Host::PS {

class Host;

// The about box's text for a plug-in of that name, version and purpose.
std::string AboutText(const std::string& name, const std::string& version, const std::string& description);

// The about text for an OpenCL and a CUDA request (+1, -1, 0).
using AboutComposer = std::function<std::string(int openClRequest, int cudaRequest)>;

// The box's controller: it builds the window the modal runner shows and
// keeps the switches' final states after the window has gone.
class AboutBox {
public:
    // product: the plug-in's id ("Check for Update" only with one), the
    // editor's suffix and the version the update check compares with.
    AboutBox(VQ::About::UpdateProduct product, AboutComposer compose, const GpuSwitches& switches);
    ~AboutBox();
    AboutBox(const AboutBox&) = delete;
    AboutBox& operator=(const AboutBox&) = delete;

    // The window over parent, opening with text (composed without requests).
    wxDialog* CreateWindow(const std::string& text, const std::string& title, wxWindow* parent);
    // The final states (readable after the window has gone).
    GpuSwitches Switches();

private:
    VQ::About::PluginAboutDialog* dialog_;
    GpuSwitches switches_;
};

} // namespace VQ::Host::PS
