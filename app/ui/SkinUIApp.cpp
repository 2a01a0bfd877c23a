#include <wx/frame.h>
#include <wx/iconbndl.h>

#include "app/core/AppHost.h"
#include "app/ui/AppMenus.h"
#include "app/ui/SkinApp.h"

namespace VQ::Host::App {

// Until the skin window joins, the shell runs over the bare host with a
// frame that carries only the menus.
std::unique_ptr<AppShell> MakeApplicationShell()
{
    return std::make_unique<AppShell>(std::make_unique<Host>(), [](Host&, Param::Parameters*) {
        MainWindow w;
        auto* frame = new wxFrame(nullptr, wxID_ANY, kFrameTitle);
        frame->SetIcons(ProgramIcons());
        frame->SetMenuBar(BuildMenuBar());
        w.frame = frame;
        return w;
    });
}

} // namespace VQ::Host::App
