// The application host's operations on windows: moving between the images of
// the list with the previous and next buttons.
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include <mutex>

#include "app/core/AppHost.h"
#include "ui/Viewer.h"

namespace VQ::Host::App {

namespace {
constexpr int kPreviousImageId = 6006, kNextImageId = 6007, kResetId = 5111;
}

void Host::SelectImage(Param::ViewerBase* viewer, uint64_t image, wxWindow* previous, wxWindow* next)
{
    // A position past the list has no file to show.
    if (image == currentImage || image >= imagePaths.size())
        return;
    if (viewer) {
        // The preview thread renders the current image (and its thumbnails)
        // from the live parameters and the plug-in's state under the viewer
        // lock: it is stopped and kept out while they are switched.
        viewer->CancelRender();
        viewer->LockViewer();
        std::lock_guard<std::recursive_mutex> view(viewer->viewerLock, std::adopt_lock);
        SwitchParameters(image);
    } else {
        SwitchParameters(image);
    }
    if (previous)
        previous->Enable(image != 0);
    if (next)
        next->Enable(image + 1 < imagePaths.size());
    if (viewer)
        viewer->ResetView();
}

void Host::AddNavigationButtons(wxWindow* window, wxSizer* sizer)
{
    if (!window || imagePaths.size() < 2)
        return;
    if (!sizer) {
        wxWindow* reset = window->FindWindow(kResetId);
        sizer = reset ? reset->GetContainingSizer() : nullptr;
    }
    if (!sizer)
        return;
    // A sizer's items must be children of the window the sizer lays out.
    wxWindow* parent = sizer->GetContainingWindow() ? sizer->GetContainingWindow() : window;
    auto* previous = new wxButton(parent, kPreviousImageId, "<", wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
    auto* next = new wxButton(parent, kNextImageId, ">", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "button");
    sizer->Insert(0, previous, 0, wxALL | wxALIGN_CENTER, 5);
    sizer->Insert(1, next, 0, wxALL | wxALIGN_CENTER, 5);
    previous->Enable(currentImage > 0);
    next->Enable(currentImage + 1 < imagePaths.size());
}

} // namespace VQ::Host::App
