// The about box's window and the controller that builds, runs and reads it.
#include "ui/AboutDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/MessageBox.h"

namespace VQ::About {

// The char hook sees a key before the focused control does, which is what lets OnCharHook take
// Return away from a focused button. Idle events give the controller its turns to poll while the
// dialog runs.
wxBEGIN_EVENT_TABLE(AboutWxDialog, wxDialog)
    EVT_CHECKBOX(kIdEnableOpenCl, AboutWxDialog::OnOpenCl)
    EVT_CHECKBOX(kIdEnableCuda, AboutWxDialog::OnCuda)
    EVT_BUTTON(kIdCheckForUpdate, AboutWxDialog::OnCheckForUpdate)
    EVT_BUTTON(kIdFeedback, AboutWxDialog::OnFeedback)
    EVT_IDLE(AboutWxDialog::OnIdle)
    EVT_CHAR_HOOK(AboutWxDialog::OnCharHook)
wxEND_EVENT_TABLE()

AboutWxDialog::AboutWxDialog(Dialog* controller, wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
               "dialog"),
      controller_(controller)
{
}

AboutWxDialog::~AboutWxDialog()
{
    // The base destructor destroys the child controls after this body, so the check boxes can
    // still be read while the controller takes their last values.
    if (controller_)
        controller_->WindowDestroyed();
}

void AboutWxDialog::OnOpenCl(wxCommandEvent&)
{
    // The toolkit has already flipped the box, so an override that calls GetOpenClSwitch gets the
    // new state. Unlike the destructor, the handlers use controller_ without a check: a window
    // that receives events needs one.
    controller_->OnOpenClSwitchChanged();
}

void AboutWxDialog::OnCuda(wxCommandEvent&)
{
    controller_->OnCudaSwitchChanged();
}

void AboutWxDialog::OnFeedback(wxCommandEvent&)
{
    controller_->OnFeedback();
}

void AboutWxDialog::OnCheckForUpdate(wxCommandEvent&)
{
    controller_->StartUpdateCheck();
}

void AboutWxDialog::OnCharHook(wxKeyEvent& event)
{
    // Return is OK's, the default button's, wherever the focus is: the
    // toolkit would press the focused button, and "Feedback" opens a browser.
    // The other buttons keep their click and Space.
    const int key = event.GetKeyCode();
    // HasAnyModifiers counts Shift too, so Shift+Return goes on to the toolkit as other keys do.
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers()) {
        if (wxWindow* ok = FindWindow(wxID_OK); ok && ok->IsEnabled()) {
            wxCommandEvent press(wxEVT_BUTTON, wxID_OK);
            press.SetEventObject(ok);
            // The event travels up from the button as a real click would, and the dialog's own
            // handling of wxID_OK ends the modal loop. Returning without Skip keeps the key from
            // also pressing the focused button.
            ok->GetEventHandler()->ProcessEvent(press);
            return;
        }
    }
    event.Skip();
}

void AboutWxDialog::OnIdle(wxIdleEvent& event)
{
    // Runs on the user-interface thread, so an override that waits here stalls the window.
    controller_->PollUpdateResult();
    event.Skip();
}

DialogServices SharedDialogServices()
{
    DialogServices s;
    s.showMessageBox = [](wxWindow* parent, const char* text, const char* caption, uint32_t flags,
                          const char* question) {
        return VQ::ShowMessageBox(parent, text, caption, flags, question);
    };
    s.openUrl = [](const char* url) { return VQ::OpenUrl(url); };
    return s;
}

Dialog::~Dialog()
{
    // Deleting the window calls back into WindowDestroyed, which uses members that are still alive
    // at this point. With no window built the delete does nothing.
    delete window_;
}

void Dialog::WindowDestroyed()
{
    // Both getters must run before the pointers are cleared: without a box they return the stored
    // flag, and the user's last click would be lost.
    GetOpenClSwitch();
    GetCudaSwitch();
    window_ = nullptr;
    text_ = nullptr;
    openClBox_ = cudaBox_ = nullptr;
}

AboutWxDialog* Dialog::Build(wxWindow* parent, const char* aboutText, const char* title)
{
    // On a second build the old window's destructor saves its switches first, so the new check
    // boxes open with the user's last choice.
    delete window_;
    text_ = nullptr;
    openClBox_ = cudaBox_ = nullptr;

    auto* dialog = new AboutWxDialog(this, parent, wxString::FromUTF8(title ? title : ""));
    window_ = dialog;
    auto* outer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxStaticText(dialog, wxID_ANY, wxString::FromUTF8(aboutText ? aboutText : ""), wxDefaultPosition,
                             wxDefaultSize, 0, "staticText");
    outer->Add(text_, 1, wxEXPAND | wxALL, 5);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* column = new wxBoxSizer(wxVERTICAL);
    if (showOpenClSwitch) {
        openClBox_ = new wxCheckBox(dialog, kIdEnableOpenCl, _("Enable OpenCL"), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "check");
        openClBox_->SetValue(openClOn_);
        column->Add(openClBox_, 0, wxALL, 5);
    }
    if (showCudaSwitch) {
        cudaBox_ = new wxCheckBox(dialog, kIdEnableCuda, _("Enable CUDA"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "check");
        cudaBox_->SetValue(cudaOn_);
        column->Add(cudaBox_, 0, wxALL, 5);
    }
    if (showFeedback)
        column->Add(new wxButton(dialog, kIdFeedback, _("Feedback"), wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "button"),
                    0, wxALL | wxALIGN_CENTER, 5);
    if (showCheckForUpdate)
        column->Add(new wxButton(dialog, kIdCheckForUpdate, _("Check for Update"), wxDefaultPosition, wxDefaultSize,
                                 0, wxDefaultValidator, "button"),
                    0, wxALL | wxALIGN_CENTER, 5);
    row->Add(column, 0, wxALL | wxALIGN_CENTER, 0);

    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(dialog, wxID_OK, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button");
    buttons->AddButton(ok);
    ok->SetDefault();
    // The box opens with the focus on OK, not on the first button of the
    // column.
    ok->SetFocus();
    buttons->Realize();
    row->Add(buttons, 1, wxALIGN_BOTTOM, 5);

    outer->Add(row, 0, wxEXPAND | wxALL, 5);
    dialog->SetSizer(outer);
    outer->Fit(dialog);
    return dialog;
}

void Dialog::Show(wxWindow* parent, const char* aboutText, const char* title)
{
    // The answer of ShowModal is dropped: however the box was closed, the switches count as they
    // stand.
    Build(parent, aboutText, title)->ShowModal();
}

void Dialog::SetOpenClSwitch(bool on)
{
    // SetValue sends no check box event, so OnOpenClSwitchChanged does not run for a change made
    // here.
    if (openClBox_)
        openClBox_->SetValue(on);
    openClOn_ = on;
}

void Dialog::SetCudaSwitch(bool on)
{
    if (cudaBox_)
        cudaBox_->SetValue(on);
    cudaOn_ = on;
}

bool Dialog::GetOpenClSwitch()
{
    if (openClBox_)
        openClOn_ = openClBox_->GetValue();
    return openClOn_;
}

bool Dialog::GetCudaSwitch()
{
    if (cudaBox_)
        cudaOn_ = cudaBox_->GetValue();
    return cudaOn_;
}

} // namespace VQ::About
