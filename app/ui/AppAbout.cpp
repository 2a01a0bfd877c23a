#include "app/ui/AppAbout.h"

#include "app/wx/MessageBox.h"

namespace VQ {

About::DialogServices AppDialogServices()
{
    About::DialogServices s;
    s.showMessageBox = [](wxWindow* parent, const char* text, const char* caption, uint32_t flags) {
        return VQ::ShowMessageBox(parent, text, caption, flags);
    };
    s.openUrl = [](const char* url) { return VQ::OpenUrl(url); };
    return s;
}

} // namespace VQ
