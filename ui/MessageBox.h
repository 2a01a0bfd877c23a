// The message box with its portable flag word, and opening a web address,
// for both deliverables. Both go through replaceable back ends so that tests
// need no display and no browser.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class wxWindow;
class wxString;

namespace VQ {

// The flag word of a box with an OK button and the information icon: what
// is told for the user's information, not as an error.
constexpr uint32_t kInformationBox = 0x8001;

// The toolkit style (wxOK, wxYES_NO, icons, wxSTAY_ON_TOP) of a flag word.
long MessageBoxStyle(uint32_t flags, bool hasParent);
// 2 for Cancel, 3 for No, 1 for every other answer of the toolkit.
int MessageBoxResult(int toolkitAnswer);

// Shows the box and answers with the toolkit's result (wxID_OK, ...).
using MessageBoxPresenter =
    std::function<int(wxWindow* parent, const wxString& text, const wxString& caption, long style)>;
// An empty presenter restores the toolkit's dialog.
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// Text, caption and question are UTF-8; text that is not valid UTF-8 is
// shown as no text. question, when given, is what the box asks, which its
// buttons answer: it stands apart from the text, beside the buttons, in
// sight however long the text above it. A presenter is given the whole, the
// text and then the question after an empty line. Call on the
// user-interface thread only.
int ShowMessageBox(wxWindow* parent, const char* text, const char* caption, uint32_t flags,
                   const char* question = nullptr);

// The toolkit's message dialog, centred over parent (over the screen
// without one); answers the toolkit's result. The box is drawn by the
// toolkit rather than by GTK: GTK's own box leaves its place to the window
// manager, which may put it at the screen's corner. labels, when given, name
// the Yes, No and Cancel buttons.
int RunMessageDialog(wxWindow* parent, const wxString& text, const wxString& caption, long style,
                     const wxString (*labels)[3] = nullptr);
// The same for a box that asks question (which may come without text), kept
// in sight below the text.
int RunQuestionDialog(wxWindow* parent, const wxString& text, const wxString& question, const wxString& caption,
                      long style, const wxString (*labels)[3] = nullptr);

// Opens the address in the user's browser; answers what the launcher did.
using UrlLauncher = std::function<bool(const std::string& url)>;
void SetUrlLauncher(UrlLauncher launcher);
bool OpenUrl(const char* url);

} // namespace VQ
