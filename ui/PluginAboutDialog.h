// The about box of a plug-in: flipping a GPU switch composes the about text
// again with the switches as requests (+1 on, -1 off) and shows it. Composing
// the text is what switches the back ends: the GPU status lines create the
// devices with the requested enable option and report the outcome.
#pragma once
#include <functional>
#include <string>

#include "ui/UpdateDialog.h"

namespace VQ::About {

class PluginAboutDialog : public UpdateDialog {
public:
    // The plug-in's about text for an OpenCL and a CUDA request (each +1,
    // -1, or 0 to leave the back end alone).
    using ComposeText = std::function<std::string(int openClRequest, int cudaRequest)>;

    PluginAboutDialog(UpdateProduct product, DialogServices services, ComposeText compose,
                      UpdateSettings settings = DefaultUpdateSettings())
        : UpdateDialog(std::move(product), std::move(services), std::move(settings)), compose_(std::move(compose))
    {
    }

    // Which switches the window shows and their states; before Build.
    void SetSwitches(bool showOpenCl, bool openClOn, bool showCuda, bool cudaOn);
    // The box's answer from the switches' final states: 1 + OpenCL + 2 x CUDA
    // (both on when neither was ever changed).
    int SwitchAnswer();

    void OnOpenClSwitchChanged() override { Recompose(); }
    void OnCudaSwitchChanged() override { Recompose(); }

private:
    void Recompose();
    ComposeText compose_;
};

} // namespace VQ::About
