// The message box of a failure the editor cannot show itself (no error
// string in its record, as on every about selector): the toolkit's box,
// captioned "Error" with the error icon and an OK button, over the editor's
// window when the record names one and above every window otherwise.
#include <cstdio>

#include "ps/ModalWindow.h"
#include "ps/PsHost.h"
#include "ui/MessageBox.h"

namespace VQ::Host::PS {

namespace {
constexpr uint32_t kOkButton = 0x1, kErrorIcon = 0x2000;
} // namespace

void Host::ShowErrorBox(const char* text, void* owner)
{
    if (messageBox) {
        messageBox(text, "Error", owner);
        return;
    }
    if (!EnsureWindowToolkit()) {
        // No display to show it on: the editor's own error output is the
        // last place a user may still read it.
        std::fprintf(stderr, "Velura: %s\n", text);
        return;
    }
    VQ::ShowMessageBox(static_cast<wxWindow*>(owner), text, "Error", kOkButton | kErrorIcon);
}

} // namespace VQ::Host::PS
