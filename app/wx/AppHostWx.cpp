// The application host's operations that read image files or touch the
// main frame for the plug-in it hosts.
#include <wx/window.h>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "ui/MessageBox.h"

namespace VQ::Host::App {

void Host::LoadAnalysisImage(Layer& layer, const VQ::IP::Rect&, float scale)
{
    if (analysisSource && analysisSource->data && scale != analysisSource->scale) {
        ScaleLoadedImage(*analysisSource, layer, scale);
        return;
    }
    // A read that fails leaves the old copy: it must not stand for this image.
    if (!layer.LoadImage(Layer::kCurrentImage, scale, true))
        layer.Reset();
}

void Host::CloseWindow()
{
    messageParent = nullptr;
    if (frame) {
        frame->Destroy();
        frame = nullptr;
    }
}

void Host::UseMessageBoxes()
{
    messageBox = [this](const std::string& text, const std::string& caption, uint32_t style) {
        return VQ::ShowMessageBox(messageParent, text.c_str(), caption.c_str(), style);
    };
    questionBox = [this](const std::string& text, const std::string& question, const std::string& caption,
                         uint32_t style) {
        return VQ::ShowMessageBox(messageParent, text.c_str(), caption.c_str(), style, question.c_str());
    };
}

} // namespace VQ::Host::App
