// The application's about box: its text, and the answers to what the box
// asks of its deliverable (the message boxes and the browser launcher both
// deliverables share, replaceable in tests through VQ::SetMessageBoxPresenter
// and VQ::SetUrlLauncher).
#pragma once
#include <functional>
#include <string>

#include "ui/PluginAboutDialog.h"

class wxWindow;

namespace VQ::Host::App {
class SkinPluginApp;
}

namespace VQ {

// The shared message boxes and browser launcher.
About::DialogServices AppDialogServices();

// The GPU part of the about box: without it the text has no GPU lines and
// the box no switches.
struct AboutGpu {
    // The GPU status lines for an OpenCL and a CUDA request (+1, -1, 0).
    std::function<std::string(int openClRequest, int cudaRequest)> statusText;
    // The lines the box opens with, when the caller has them already
    // (composing them opens each back end's device once).
    std::string status;
    bool showOpenCl = false;
    bool showCuda = false;
    bool openClOn = true;
    bool cudaOn = true;
};

// Product and version, the maker's notice, the credits, the GPU lines and
// the FreeImage notice.
std::string AppAboutText(const std::string& productName, const std::string& version, const std::string& gpuStatus);

// Shows the about box over parent until the user closes it; answers
// 1 + (CUDA switch on ? 2 : 0) + (OpenCL switch on ? 1 : 0).
int ShowAppAbout(wxWindow* parent, const About::UpdateProduct& product, const std::string& productName,
                 const AboutGpu& gpu = {}, const About::UpdateSettings& settings = About::DefaultUpdateSettings());

// Help > About: the box with the plug-in's GPU lines and switches; the
// switches' final states go to the GPU choice (a changed one makes the next
// render open its device afresh with the settings the box wrote). Answers
// what the box answered.
int ShowSkinAbout(wxWindow* parent, Host::App::SkinPluginApp& plugin,
                  const About::UpdateSettings& settings = About::DefaultUpdateSettings());

} // namespace VQ
