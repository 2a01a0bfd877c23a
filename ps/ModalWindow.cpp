#include "ps/ModalWindow.h"

#include <memory>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/init.h>

#include "host/Exception.h"
#include "ps/PsHost.h"

namespace VQ::Host::PS {

namespace {
// The plug-in's application object: no command line of its own to read.
class PluginApp : public wxApp {
public:
    bool OnInit() override { return true; }
};
} // namespace

bool EnsureWindowToolkit()
{
    if (wxTheApp)
        return true;
    static bool started = [] {
        wxApp::SetInstance(new PluginApp);
        static int argc = 1;
        static char name[] = "Velura";
        static char* argv[] = {name, nullptr};
        return wxEntryStart(argc, argv) && wxTheApp && wxTheApp->CallOnInit();
    }();
    return started && wxTheApp;
}

ModalAnswer& ModalAnswerHook()
{
    static ModalAnswer hook;
    return hook;
}

bool RunModalWindow(Host& host, void* argument, const WindowFactory& factory)
{
    if (!EnsureWindowToolkit())
        throw VQ::Exception("The plug-in's window cannot open: no display");
    // Only the windows that ask for them get user-interface updates.
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
    void* platform = host.aboutRecord    ? host.aboutRecord->platformData
                     : host.filterRecord ? host.filterRecord->platformData
                                         : nullptr;
    wxWindow* editor = static_cast<wxWindow*>(platform);

    // Everything taken here is given back on every way out.
    struct Session {
        Host& host;
        wxWindow* editor;
        std::unique_ptr<wxFrame> standIn;
        wxDialog* window = nullptr;
        ~Session()
        {
            host.lock.LeaveYieldMode();
            delete window;
            if (editor) {
                editor->Enable();
                editor->SetFocus();
            }
            standIn.reset();
        }
    } session{host, editor, nullptr};

    host.lock.EnterYieldMode([] {
        if (wxTheApp)
            wxTheApp->WakeUpIdle();
    });
    wxWindow* parent = editor;
    if (!parent) {
        // A toolkit frame cannot adopt a window it did not make: a hidden
        // frame parents the window when the editor gives none.
        session.standIn = std::make_unique<wxFrame>(nullptr, wxID_ANY, "Velura");
        parent = session.standIn.get();
    } else {
        editor->Disable();
    }
    session.window = factory(host, argument, parent);
    if (!session.window)
        return false;
    session.window->CentreOnParent(wxBOTH);
    if (ModalAnswerHook()) {
        wxDialog* window = session.window;
        window->CallAfter([window] {
            if (window->IsModal())
                window->EndModal(ModalAnswerHook()(*window));
        });
    }
    return session.window->ShowModal() == wxID_OK;
}

} // namespace VQ::Host::PS
