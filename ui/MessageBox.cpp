#include "ui/MessageBox.h"

#include <wx/msgdlg.h>
// After the portable header, which it needs.
#include <wx/generic/msgdlgg.h>
#include <wx/utils.h>

#include <mutex>

namespace VQ {

namespace {
std::mutex g_lock;
MessageBoxPresenter g_presenter;
UrlLauncher g_launcher;

wxString FromUtf8(const char* s)
{
    // An invalid sequence gives an empty text.
    return s ? wxString::FromUTF8(s) : wxString();
}
} // namespace

long MessageBoxStyle(uint32_t flags, bool hasParent)
{
    long style = 0;
    if (flags & 0x1) {
        style = wxOK | ((flags & 0x4) ? wxCANCEL : 0);
    } else if (flags & 0x2) {
        style = wxYES_NO | ((flags & 0x4) ? wxCANCEL : 0) | ((flags & 0x20) ? wxNO_DEFAULT : 0);
    } else {
        style = wxOK;
    }
    if (flags & 0x1000)
        style |= wxICON_WARNING;
    else if (flags & 0x2000)
        style |= wxICON_ERROR;
    else if (flags & 0x8000)
        style |= wxICON_INFORMATION;
    else if (flags & 0x4000)
        style |= wxICON_QUESTION;
    else
        style |= wxICON_NONE;
    // Without an owner the box must stay above every window of the program.
    if (!hasParent)
        style |= wxSTAY_ON_TOP;
    return style;
}

int MessageBoxResult(int answer)
{
    if (answer == wxID_CANCEL)
        return 2;
    if (answer == wxID_NO)
        return 3;
    return 1;
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_presenter = std::move(presenter);
}

int ShowMessageBox(wxWindow* parent, const char* text, const char* caption, uint32_t flags)
{
    const long style = MessageBoxStyle(flags, parent != nullptr);
    const wxString t = FromUtf8(text), c = FromUtf8(caption);
    MessageBoxPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        presenter = g_presenter;
    }
    if (presenter)
        return MessageBoxResult(presenter(parent, t, c, style));
    const int answer = RunMessageDialog(parent, t, c, style);
    // The window the box covered is painted again now: what follows (the
    // next box, a batch) may not give the toolkit's loop a turn first, and
    // the window would show an unpainted rectangle where the box stood.
    if (wxWindow* top = parent ? wxGetTopLevelParent(parent) : nullptr; top && top->IsShownOnScreen()) {
        top->Refresh();
        top->Update();
    }
    return MessageBoxResult(answer);
}

int RunMessageDialog(wxWindow* parent, const wxString& text, const wxString& caption, long style,
                     const wxString (*labels)[3])
{
    wxGenericMessageDialog dialog(parent, text, caption, style);
    if (labels)
        dialog.SetYesNoCancelLabels((*labels)[0], (*labels)[1], (*labels)[2]);
    return dialog.ShowModal();
}

void SetUrlLauncher(UrlLauncher launcher)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_launcher = std::move(launcher);
}

bool OpenUrl(const char* url)
{
    if (!url)
        return false;
    UrlLauncher launcher;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        launcher = g_launcher;
    }
    if (launcher)
        return launcher(url);
    return wxLaunchDefaultBrowser(wxString::FromUTF8(url));
}

} // namespace VQ
