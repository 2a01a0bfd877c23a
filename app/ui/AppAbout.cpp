/*
 * Puts together the text of the about box, shows the box and returns the state of its GPU
 * switches. ShowSkinAbout fetches the plug-in's status lines, reads the switch states out of them
 * and passes both to ShowAppAbout, which runs the dialog. The dialog also gets a callback that
 * composes the text again for other switch requests. The answer goes back to the plug-in before
 * the caller sees it.
 */
#include "app/ui/AppAbout.h"

#include "app/core/SkinPluginApp.h"
#include "skin/GpuStatus.h"

namespace VQ {

About::DialogServices AppDialogServices() { return About::SharedDialogServices(); }

std::string AppAboutText(const std::string& productName, const std::string& version, const std::string& gpuStatus)
{
    std::string text = productName;
    text += ' ';
    text += version;
    text += "\nCopyright Tessaray. All rights reserved.\n\n";
    text += "Velura is made by the Tessaray team: skin smoothing, presets and the automatic set-up.";
    text += gpuStatus;
    text += "\n\nThis software uses the FreeImage open source image library. "
            "See https://freeimage.sourceforge.io for details.\n"
            "FreeImage is used under the FIPL, version 1.0.";
    return text;
}

int ShowAppAbout(wxWindow* parent, const About::UpdateProduct& product, const std::string& productName,
                 const AboutGpu& gpu, const About::UpdateSettings& settings)
{
    // Holds its captures by reference, so it may be called only while this function runs; the
    // dialog is declared after it and is destroyed first. With no statusText the GPU part stays
    // empty.
    auto compose = [&](int openClRequest, int cudaRequest) {
        const std::string status = gpu.statusText ? gpu.statusText(openClRequest, cudaRequest) : std::string();
        return AppAboutText(productName, product.version.ToString(), status);
    };
    About::PluginAboutDialog dialog(product, AppDialogServices(), compose, settings);
    dialog.SetSwitches(gpu.showOpenCl, gpu.openClOn, gpu.showCuda, gpu.cudaOn);
    const std::string first =
        gpu.status.empty() ? compose(0, 0) : AppAboutText(productName, product.version.ToString(), gpu.status);
    dialog.Show(parent, first.c_str(), productName.c_str());
    return dialog.SwitchAnswer();
}

int ShowSkinAbout(wxWindow* parent, Host::App::SkinPluginApp& plugin, const About::UpdateSettings& settings)
{
    AboutGpu gpu;
    gpu.statusText = [&plugin](int openClRequest, int cudaRequest) {
        return plugin.GpuStatusText(openClRequest, cudaRequest);
    };
    // One status text serves twice: the box opens with it and the switch states are read from it,
    // so the two agree at the start.
    gpu.status = plugin.GpuStatusText(0, 0);
    const Image::Plugin::GpuSwitchStates states = Image::Plugin::ReadGpuSwitches(gpu.status.c_str());
    gpu.showOpenCl = states.showOpenCl;
    gpu.showCuda = states.showCuda;
    gpu.openClOn = states.openCl;
    gpu.cudaOn = states.cuda;
    plugin.HiddenSwitchesKeepTheState(gpu.showOpenCl, gpu.openClOn, gpu.showCuda, gpu.cudaOn);
    const About::UpdateProduct product{plugin.GetProductId(), "_LR", About::ParseVersionText(plugin.GetVersionString())};
    const int result = ShowAppAbout(parent, product, plugin.GetPluginName(), gpu, settings);
    plugin.ApplyAboutResult(result);
    return result;
}

} // namespace VQ
