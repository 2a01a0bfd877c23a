// The about box: the product's about text with the GPU switches, "Feedback"
// and "Check for Update". A plain controller (Dialog and its derived classes)
// builds and owns the window (AboutWxDialog), runs it modally and keeps the
// user's choices afterwards; the window's handlers call the controller.
#pragma once
#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class wxCheckBox;
class wxStaticText;
class wxWindow;

namespace VQ::About {

// What the about box asks of the deliverable it runs in: its message boxes
// (flag word and answers as the application's VQ::ShowMessageBox) and the
// browser.
struct DialogServices {
    // question, when not null, as VQ::ShowMessageBox takes it.
    std::function<int(wxWindow* parent, const char* text, const char* caption, uint32_t flags, const char* question)>
        showMessageBox;
    std::function<bool(const char* url)> openUrl;
};

// The message box and browser launcher both deliverables share
// (ui/MessageBox.h), which tests replace through its presenters.
DialogServices SharedDialogServices();

enum : int {
    kIdEnableOpenCl = 7000,
    kIdEnableCuda = 7001,
    kIdFeedback = 7003,
    kIdCheckForUpdate = 7004,
};

class Dialog;

class AboutWxDialog : public wxDialog {
public:
    AboutWxDialog(Dialog* controller, wxWindow* parent, const wxString& title);
    // Tells the controller, which keeps the switches' last values.
    ~AboutWxDialog() override;

private:
    void OnOpenCl(wxCommandEvent&);
    void OnCuda(wxCommandEvent&);
    void OnFeedback(wxCommandEvent&);
    void OnCheckForUpdate(wxCommandEvent&);
    void OnIdle(wxIdleEvent&);
    void OnCharHook(wxKeyEvent&);

    Dialog* controller_;
    wxDECLARE_EVENT_TABLE();
};

class Dialog {
public:
    Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    virtual ~Dialog();

    virtual void OnFeedback() {}
    virtual void StartUpdateCheck() {}
    virtual void OnOpenClSwitchChanged() {}
    virtual void OnCudaSwitchChanged() {}
    virtual void PollUpdateResult() {}

    // Builds the window and runs it modally (texts UTF-8); returns when the
    // user closes it. The window lives until the controller goes, so the
    // switches can be read afterwards.
    void Show(wxWindow* parent, const char* aboutText, const char* title);
    // Builds the window without running it, for callers that drive it
    // themselves; Show builds through this.
    AboutWxDialog* Build(wxWindow* parent, const char* aboutText, const char* title);

    void SetOpenClSwitch(bool on);
    void SetCudaSwitch(bool on);
    bool GetOpenClSwitch();
    bool GetCudaSwitch();

    AboutWxDialog* Window() const { return window_; }
    // The window is going (destroyed by whoever ran it): the switches keep
    // their last values and the controller lets go of the window.
    void WindowDestroyed();
    wxStaticText* TextControl() const { return text_; }

    // Which of the optional controls the window gets; set before Show.
    bool showOpenClSwitch = false;
    bool showCudaSwitch = false;
    bool showFeedback = true;
    bool showCheckForUpdate = true;

private:
    AboutWxDialog* window_ = nullptr;
    wxStaticText* text_ = nullptr;
    wxCheckBox* openClBox_ = nullptr;
    wxCheckBox* cudaBox_ = nullptr;
    bool openClOn_ = true;
    bool cudaOn_ = true;
};

} // namespace VQ::About
