// The application's one top-level window: the skin window with the menu bar,
// the icon, and the commands that tie its buttons and menus to the host
// (open images, previous and next image, OK, Cancel, Exit, About).
#pragma once
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppViewer.h"
#include "app/ui/SkinUI.h"

namespace VQ::Host::App {

// What "<" and ">" say of the photograph they lead to: its file name and
// where it stands ("b.jpg (2 of 4)"); empty past either end of the list.
std::string NavigationTip(const Host& host, uint64_t image);

class SkinUIApp : public SkinUI<SkinPluginApp, Viewer> {
public:
    using Base = SkinUI<SkinPluginApp, Viewer>;

    SkinUIApp(Param::Parameters* set, SkinPluginApp* plugin, wxWindow* parent, wxWindowID id, const wxString& title,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = wxDEFAULT_FRAME_STYLE);
    // The preview thread queues its thumbnails' events to this window: it
    // stops before the window stops being this class.
    ~SkinUIApp() override;

    void OnPrevious(wxCommandEvent& event);
    void OnNext(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnOpen(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);

    // Appends images to the list as the Open command does (after its
    // dialog): the first image of an empty list is set up like one given on
    // the command line; the navigation buttons appear with the second.
    void OpenImages(const std::vector<std::string>& paths);

private:
    // After a step to another image: its thumbnails, the keys' focus.
    void ShowCurrentImage();
    // OK, Cancel and the close box all end the window: only the first of
    // them acts, and it stops the preview before anything else. Answers
    // whether this call is that first one.
    bool BeginClosing();
    // Stops the preview and lets the host destroy the frame.
    void Finish();

    SkinPluginApp* host_;
    bool closing_ = false;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VQ::Host::App
