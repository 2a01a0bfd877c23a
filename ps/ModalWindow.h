// The plug-in's windows (its parameter dialog, its about box) shown modally
// over the editor's window on the editor's thread. The window toolkit is
// started once per process, on the first window, and stays: starting it
// again for every dialog is what GTK does not survive.
#pragma once
#include <functional>

class wxWindow;
class wxDialog;

namespace VQ::Host::PS {

class Host;

// Makes the window to show over parent (the editor's window, or a hidden
// frame standing in for it).
using WindowFactory = std::function<wxDialog*(Host& host, void* argument, wxWindow* parent)>;

// Shows the factory's window modally; true when it ended with OK. The
// host-call lock is in yield mode while the window runs, the editor's
// window is disabled and gets the focus back afterwards, also when the
// window ends by an exception.
bool RunModalWindow(Host& host, void* argument, const WindowFactory& factory);

// When set, answers every modal window from inside its loop (the code
// that ends it: wxID_OK, wxID_CANCEL); for tests, where no one clicks.
using ModalAnswer = std::function<int(wxDialog& window)>;
ModalAnswer& ModalAnswerHook();

// True once the toolkit runs in this process (started here or by the
// program that loaded the plug-in).
bool EnsureWindowToolkit();

} // namespace VQ::Host::PS
