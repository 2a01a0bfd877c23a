/*
 * Builds the application's main window and turns its buttons and menu commands into changes of the
 * host's image list and current image. Opening images and stepping between them change the host
 * first, then bring the navigation tips and the preset thumbnails into line with it. OK, Cancel
 * and closing all pass through BeginClosing, which admits one of them, and end in Finish. The
 * factory at the end hands the window to AppShell, whose Start calls the returned hooks before the
 * frame is shown.
 */
#include "app/ui/SkinUIApp.h"

#include <wx/button.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/ui/AppAbout.h"
#include "app/ui/AppMenus.h"
#include "app/ui/SkinApp.h"
#include "app/wx/ImageSaveBack.h"
#include "ui/MessageBox.h"
#include "app/wx/ProgressDialog.h"
#include "host/Utilities.h"
#include "skin/Presets.h"

namespace VQ::Host::App {

namespace {

void EnableNavigation(wxWindow* frame, const Host& host)
{
    const uint64_t count = host.imagePaths.size();
    if (wxWindow* previous = frame->FindWindow(kPreviousImageId))
        previous->Enable(host.currentImage > 0);
    // Adding one rather than taking one from count keeps an empty list right: 0 + 1 < 0 is false,
    // while an unsigned 0 - 1 would wrap to a huge number.
    if (wxWindow* next = frame->FindWindow(kNextImageId))
        next->Enable(host.currentImage + 1 < count);
}

} // namespace

std::string NavigationTip(const Host& host, uint64_t image)
{
    // The tip for ">" is asked for with currentImage + 1 unchecked, so at the last image the index
    // equals the list's size and ends here.
    if (image >= host.imagePaths.size())
        return {};
    const std::string& path = host.imagePaths[image];
    const size_t slash = path.find_last_of('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) + " (" + std::to_string(image + 1) + " of " +
           std::to_string(host.imagePaths.size()) + ")";
}

namespace {

// The title stays the program's name: "<" and ">" say which photograph
// they lead to, and where it stands in the list.
void NameNavigationTargets(wxWindow* frame, const Host& host)
{
    if (wxWindow* previous = frame->FindWindow(kPreviousImageId))
        previous->SetToolTip(host.currentImage > 0 ? wxString::FromUTF8(NavigationTip(host, host.currentImage - 1))
                                                   : wxString());
    if (wxWindow* next = frame->FindWindow(kNextImageId))
        next->SetToolTip(wxString::FromUTF8(NavigationTip(host, host.currentImage + 1)));
}

} // namespace

// None of these handlers calls Skip, so an event caught here does not go on to the base class's
// table.
wxBEGIN_EVENT_TABLE(SkinUIApp, SkinUIApp::Base)
    EVT_BUTTON(kPreviousImageId, SkinUIApp::OnPrevious)
    EVT_BUTTON(kNextImageId, SkinUIApp::OnNext)
    EVT_BUTTON(wxID_OK, SkinUIApp::OnOK)
    EVT_BUTTON(wxID_CANCEL, SkinUIApp::OnCancel)
    EVT_CLOSE(SkinUIApp::OnClose)
    EVT_MENU(wxID_OPEN, SkinUIApp::OnOpen)
    EVT_MENU(wxID_EXIT, SkinUIApp::OnQuit)
    EVT_MENU(wxID_ABOUT, SkinUIApp::OnAbout)
wxEND_EVENT_TABLE()

SkinUIApp::SkinUIApp(Param::Parameters* set, SkinPluginApp* plugin, wxWindow* parent, wxWindowID id,
                     const wxString& title, const wxPoint& pos, const wxSize& size, long style)
    : Base(set, plugin, parent, id, title, pos, size, style), host_(plugin)
{
    // The buttons come before their tips: FindWindow answers null for a missing button, and its
    // tip would be silently left out.
    host_->AddNavigationButtons(this);
    NameNavigationTargets(this, *host_);
    SetIcons(ProgramIcons());
    SetMenuBar(BuildMenuBar());
    // The preview's keys, less those the menus show for their own commands:
    // the frame's table would take Ctrl-O from File > Open for zooming out,
    // and the menu would then promise a key that does something else.
    // Zoom out keeps Ctrl-- and the keypad's minus.
    if (auto* preview = GetPreview()) {
        const std::vector<wxAcceleratorEntry> entries = preview->WindowAccelerators();
        std::vector<wxAcceleratorEntry> kept;
        for (size_t i = 0; i < entries.size(); ++i) {
            bool taken = false;
            for (size_t m = 0; m < GetMenuBar()->GetMenuCount(); ++m)
                for (const wxMenuItem* item : GetMenuBar()->GetMenu(m)->GetMenuItems()) {
                    // GetAccel hands over a new object that the caller must delete, or null for an
                    // item without a shortcut.
                    std::unique_ptr<wxAcceleratorEntry> a(item->GetAccel());
                    if (a && a->GetFlags() == entries[i].GetFlags() &&
                        wxToupper(a->GetKeyCode()) == wxToupper(entries[i].GetKeyCode()))
                        taken = true;
                }
            if (!taken)
                kept.push_back(entries[i]);
        }
        SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(kept.size()), kept.data()));
    }
}

// AppShell's destructor deletes the frame directly, without BeginClosing, so the thread has to be
// stopped here as well.
SkinUIApp::~SkinUIApp() { viewer.StopRenderThread(true); }

void SkinUIApp::OnPrevious(wxCommandEvent&)
{
    // The index is unsigned: a step back from 0 would wrap instead of going negative.
    if (host_->currentImage == 0)
        return;
    host_->SelectImage(&viewer, host_->currentImage - 1, FindWindow(kPreviousImageId), FindWindow(kNextImageId));
    ShowCurrentImage();
}

void SkinUIApp::OnNext(wxCommandEvent&)
{
    if (host_->currentImage + 1 >= host_->imagePaths.size())
        return;
    host_->SelectImage(&viewer, host_->currentImage + 1, FindWindow(kPreviousImageId), FindWindow(kNextImageId));
    ShowCurrentImage();
}

void SkinUIApp::ShowCurrentImage()
{
    // The thumbnails show what each preset does to the photograph in view.
    PopulatePresets();
    NameNavigationTargets(this, *host_);
    FocusPreview();
}

bool SkinUIApp::BeginClosing()
{
    if (closing_)
        return false;
    // Set before the preview stops and never cleared, so later close requests and OpenImages find
    // it true.
    closing_ = true;
    viewer.StopRenderThread(false);
    return true;
}

void SkinUIApp::OnOK(wxCommandEvent&)
{
    // Before anything is written: the user hears which files stay as they
    // are, and may go back.
    if (closing_ || !ConfirmImagesNotSaved(*host_, kAppName))
        return;
    // Asked again because another request may have begun the closing while the question was open.
    if (!BeginClosing())
        return;
    // The batch renders whole images: nothing of the preview's intermediate
    // results may stand in for them.
    host_->interactive = false;
    // Only OK comes this way; Cancel and the close box leave the stored settings alone. Saving
    // first keeps them even when some image then fails.
    host_->SaveSettings();
    // The window closes whatever the outcome; AppShell::Finish reads batchFailed for the exit
    // code.
    RunBatchWithDialog(*host_, this);
    Finish();
}

void SkinUIApp::OnCancel(wxCommandEvent&)
{
    if (BeginClosing())
        Finish();
}

void SkinUIApp::OnClose(wxCloseEvent&)
{
    // Never vetoed: closing is Cancel.
    if (BeginClosing())
        Finish();
}

void SkinUIApp::Finish()
{
    // ShowMainFrame makes this window the host's frame. CloseWindow then clears both of the host's
    // pointers to it; a window never shown that way clears messageParent itself, since the host
    // outlives it. Destroy delays a frame's deletion, so the running handler may still return.
    if (host_->frame == this) {
        host_->CloseWindow();
    } else {
        host_->messageParent = nullptr;
        Destroy();
    }
}

// Close sends a close event, so Exit takes the same path as the close box, through OnClose.
void SkinUIApp::OnQuit(wxCommandEvent&) { Close(true); }

void SkinUIApp::OnAbout(wxCommandEvent&) { VQ::ShowSkinAbout(this, *host_); }

void SkinUIApp::OnOpen(wxCommandEvent&)
{
    OpenImages(ChooseImageFiles(this, wxString::FromUTF8(VQ::Translate("Open images")), wxString(), wxString()));
}

void SkinUIApp::OpenImages(const std::vector<std::string>& paths)
{
    if (paths.empty() || closing_)
        return;
    const uint64_t before = host_->imagePaths.size();
    const std::string unreadable = AddReadableImages(*host_, paths);
    if (!unreadable.empty())
        host_->ShowMessage(unreadable, kAppName, 0x2001);
    // New images go to the end of the list, so those from index before onwards are the ones just
    // added. With 2 images listed and 3 paths given, one unreadable, after is 4 and added holds
    // indices 2 and 3.
    const std::vector<std::string> added(host_->imagePaths.begin() + static_cast<std::ptrdiff_t>(before),
                                         host_->imagePaths.end());
    TellImagesNotSaved(*host_, added, kAppName);
    const uint64_t after = host_->imagePaths.size();
    if (after == before)
        return;
    bool layoutChanged = false;
    // Going from 0 to 3 images adds the buttons and runs the set-up below; from 1 to 2 adds only
    // the buttons; from 2 to 3 does neither.
    if (after >= 2 && before <= 1) {
        host_->AddNavigationButtons(this);
        layoutChanged = true;
    }
    // GetImageBounds remembers an empty rectangle as known when there is no image to read; unless
    // that is forgotten, the first image would keep a size of zero.
    if (before == 0) {
        host_->ClearImageBoundsKnown();
        viewer.ResetView();
    }
    EnableNavigation(this, *host_);
    NameNavigationTargets(this, *host_);
    if (before == 0) {
        Layout();
        RunAutoSetup();
        PopulatePresets();
    } else if (layoutChanged) {
        Layout();
    }
}

std::unique_ptr<AppShell> MakeApplicationShell()
{
    // The downcast below holds because the shell passes the very object created here. The frame is
    // a bare pointer, as the toolkit owns it and AppShell keeps only a weak reference.
    return std::make_unique<AppShell>(std::make_unique<SkinPluginApp>(), [](Host& host, Param::Parameters* set) {
        auto* frame = new SkinUIApp(set, static_cast<SkinPluginApp*>(&host), nullptr, wxID_ANY, kFrameTitle,
                                    wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE);
        // The user's own presets and the ones that ship with the program.
        const auto folders = VQ::Skin::Presets::BuildFolderList(
            Host::presetFolder, VQ::GetModuleOfAddress(reinterpret_cast<const void*>(&MakeApplicationShell)));
        if (!folders.empty()) {
            // With a single folder, front and back are the same and both members name it.
            frame->presetFolder1 = folders.front().wstring();
            frame->presetFolder2 = folders.back().wstring();
        }
        MainWindow window;
        window.frame = frame;
        // Both hooks capture the bare frame pointer, so they may be called only while the frame
        // exists.
        window.clearPreviewState = [frame, &host] {
            frame->ClearPreviewState();
            if (const std::optional<bool> choice = frame->UsersGpuChoice())
                host.usersChoices[Param::kFormUseGPU] = *choice;
        };
        window.startWithImage = [frame] { frame->StartWithImage(); };
        return window;
    });
}

} // namespace VQ::Host::App
