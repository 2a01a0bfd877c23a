#include "ui/MessageBox.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
// After the portable header, which it needs.
#include <wx/generic/msgdlgg.h>
#include <wx/utils.h>

#include <algorithm>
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

// The text with its lines broken so that none is wider than width as
// measure draws it: at a space where one is, else (a path, above all) after
// the last '/' that fits, else after the last character that does. Every
// character of the text stays, in its order; a space a line breaks at
// becomes the break.
wxString WrapMessage(const wxWindow& measure, const wxString& text, int width)
{
    auto fits = [&](const wxString& s) { return measure.GetTextExtent(s).x <= width; };
    wxString out;
    bool first = true;
    auto emit = [&](const wxString& line) {
        if (!first)
            out += '\n';
        first = false;
        out += line;
    };
    size_t start = 0;
    while (start <= text.length()) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos)
            end = text.length();
        const wxString paragraph = text.substr(start, end - start);
        start = end + 1;
        wxString line;
        bool lineStarted = false;
        size_t from = 0;
        while (from <= paragraph.length()) {
            size_t to = paragraph.find(' ', from);
            if (to == wxString::npos)
                to = paragraph.length();
            wxString word = paragraph.substr(from, to - from);
            from = to + 1;
            if (lineStarted && fits(line + ' ' + word)) {
                line += ' ' + word;
                continue;
            }
            // The word goes to a line of its own: the space before it is
            // where the line breaks.
            if (lineStarted)
                emit(line);
            // A word wider than a line (a path, above all) is broken after
            // the last '/' that fits, else after the last character.
            while (!fits(word) && word.length() > 1) {
                size_t lo = 1, hi = word.length() - 1;
                while (lo < hi) {
                    const size_t mid = (lo + hi + 1) / 2;
                    if (fits(word.substr(0, mid)))
                        lo = mid;
                    else
                        hi = mid - 1;
                }
                const size_t slash = word.rfind('/', lo - 1);
                const size_t cut = slash != wxString::npos && slash > 0 ? slash + 1 : lo;
                emit(word.substr(0, cut));
                word = word.substr(cut);
            }
            line = word;
            lineStarted = true;
        }
        emit(line);
    }
    return out;
}

// The width and height of the lines of text as measure draws them.
wxSize TextBlockExtent(const wxWindow& measure, const wxString& text)
{
    wxSize size(0, 0);
    const int lineHeight = measure.GetCharHeight();
    size_t start = 0;
    while (start <= text.length()) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos)
            end = text.length();
        const wxSize line = measure.GetTextExtent(text.substr(start, end - start));
        size.x = std::max(size.x, line.x);
        size.y += std::max(line.y, lineHeight);
        start = end + 1;
    }
    return size;
}

// The toolkit's box lays each line of its text out as it is, however long:
// a path of a camera card or a recovery's record made it wider than the
// screen, and the words past the screen's edge were never seen. This one
// wraps the text to a reading width that fits the screen and scrolls what
// is taller than the screen; its title, icon and buttons are the toolkit's.
// A question it asks stands below the scrolled part, beside the buttons that
// answer it: GTK draws a scroll bar only while the pointer is over it, and a
// question at the end of a long list was never seen. Being one of the
// toolkit's boxes still, whatever looks for those finds it.
class WrappedMessageDialog : public wxGenericMessageDialog {
public:
    WrappedMessageDialog(wxWindow* parent, const wxString& text, const wxString& question, const wxString& caption,
                         long style)
        : wxGenericMessageDialog(parent, text, caption, style), question_(question)
    {
    }
    int ShowModal() override
    {
        if (!built_) {
            built_ = true;
            Build();
        }
        // The toolkit's own ShowModal would lay its own contents out first.
        return wxDialog::ShowModal();
    }

private:
    void Build();
    wxString question_;
    bool built_ = false;
};

void WrappedMessageDialog::Build()
{
    // The toolkit's box makes its window only when it is shown.
    wxDialog::Create(GetParent(), wxID_ANY, GetCaption(), wxDefaultPosition, wxDefaultSize,
                     wxDEFAULT_DIALOG_STYLE | (GetMessageDialogStyle() & wxSTAY_ON_TOP));
    const int display = wxDisplay::GetFromWindow(GetParent() ? GetParent() : this);
    wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea();
    if (area.IsEmpty())
        area = wxRect(0, 0, 1024, 768);
    const int border = FromDIP(10), iconGap = FromDIP(20);
    // Room the window manager's frame and title take, which the dialog's own
    // size does not count.
    const wxSize frame = FromDIP(wxSize(40, 80));

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    int iconWidth = 0;
    if (const long icon = GetEffectiveIcon(); icon != wxICON_NONE) {
        auto* bitmap = new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetMessageBoxIcon(int(icon)));
        row->Add(bitmap, wxSizerFlags().Top().Border(wxRIGHT, iconGap));
        iconWidth = bitmap->GetBestSize().x + iconGap;
    }

    const long buttonFlags =
        GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES | wxNO | wxHELP | wxNO_DEFAULT | wxCANCEL_DEFAULT);
    wxSizer* buttons = CreateSeparatedButtonSizer(buttonFlags);
    if (buttons) {
        // Labels the caller named replace the toolkit's.
        const std::pair<int, const wxString*> custom[] = {
            {wxID_YES, &GetCustomYesLabel()}, {wxID_NO, &GetCustomNoLabel()},
            {wxID_OK, &GetCustomOKLabel()},   {wxID_CANCEL, &GetCustomCancelLabel()},
            {wxID_HELP, &GetCustomHelpLabel()}};
        for (const auto& [id, label] : custom)
            if (wxWindow* button = FindWindow(id); button && !label->empty())
                button->SetLabel(*label);
    }
    const int buttonsHeight = buttons ? buttons->CalcMin().y + border : 0;

    // A line is about as long as one reads comfortably, and never longer
    // than the screen holds beside the icon.
    const int readingWidth = 72 * GetCharWidth();
    const int width =
        std::max(GetCharWidth() * 10, std::min(readingWidth, area.width - frame.x - 2 * border - iconWidth));
    // The texts are shown as they are: an "&" of a folder's name is no
    // mnemonic.
    auto* column = new wxBoxSizer(wxVERTICAL);
    wxStaticText* question = nullptr;
    int questionHeight = 0;
    if (!question_.empty()) {
        question = new wxStaticText(this, wxID_ANY, wxString());
        const wxString wrapped = WrapMessage(*this, question_, width);
        question->SetLabelText(wrapped);
        questionHeight = TextBlockExtent(*this, wrapped).y;
    }
    const wxString body = GetMessage();
    if (!body.empty()) {
        const wxString wrapped = WrapMessage(*this, body, width);
        const wxSize textSize = TextBlockExtent(*this, wrapped);
        const int questionGap = question ? GetCharHeight() : 0;
        const int roomForText = area.height - frame.y - 2 * border - buttonsHeight - questionHeight - questionGap;
        wxWindow* textParent = this;
        wxScrolledWindow* pane = nullptr;
        if (textSize.y > roomForText) {
            pane = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
            textParent = pane;
        }
        auto* text = new wxStaticText(textParent, wxID_ANY, wxString());
        text->SetLabelText(wrapped);
        if (pane) {
            auto* inside = new wxBoxSizer(wxVERTICAL);
            inside->Add(text);
            pane->SetSizer(inside);
            pane->SetScrollRate(0, GetCharHeight());
            pane->FitInside();
            const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, pane);
            pane->SetMinSize(wxSize(text->GetBestSize().x + std::max(scrollbar, FromDIP(16)),
                                    std::max(GetCharHeight() * 3, roomForText)));
            column->Add(pane, wxSizerFlags(1).Expand());
        } else {
            column->Add(text, wxSizerFlags(1));
        }
        if (question)
            column->AddSpacer(questionGap);
    }
    if (question)
        column->Add(question);
    row->Add(column, wxSizerFlags(1).Expand());
    top->Add(row, wxSizerFlags(1).Expand().Border(wxALL, border));
    if (buttons)
        top->Add(buttons, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, border));
    SetSizerAndFit(top);
    Centre(wxBOTH | wxCENTER_FRAME);
}

// What a box says, in the order it is read: its text, then its question.
wxString Whole(const wxString& text, const wxString& question)
{
    if (question.empty())
        return text;
    return text.empty() ? question : text + "\n\n" + question;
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

int ShowMessageBox(wxWindow* parent, const char* text, const char* caption, uint32_t flags, const char* question)
{
    const long style = MessageBoxStyle(flags, parent != nullptr);
    const wxString t = FromUtf8(text), c = FromUtf8(caption), q = FromUtf8(question);
    MessageBoxPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        presenter = g_presenter;
    }
    if (presenter)
        return MessageBoxResult(presenter(parent, Whole(t, q), c, style));
    const int answer = RunQuestionDialog(parent, t, q, c, style);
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
    return RunQuestionDialog(parent, text, wxString(), caption, style, labels);
}

int RunQuestionDialog(wxWindow* parent, const wxString& text, const wxString& question, const wxString& caption,
                      long style, const wxString (*labels)[3])
{
    WrappedMessageDialog dialog(parent, text, question, caption, style);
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
