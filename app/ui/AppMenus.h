// The pieces of the main frame that do not depend on the skin window: its
// menu bar, its icon, and the open-images dialog.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <wx/defs.h>

class wxFrame;
class wxIconBundle;
class wxMenuBar;
class wxString;
class wxWindow;

namespace VQ::Host::App {

// The previous- and next-image buttons beside Reset.
inline constexpr int kPreviousImageId = 6006;
inline constexpr int kNextImageId = 6007;

inline constexpr const char* kAppName = "Velura";
inline constexpr const char* kAppVersion = "6.0.2";
inline constexpr const char* kCrashReportName = "Velura LR";
inline constexpr const char* kRegistryBase = "Software\\Tessaray\\Velura\\";
inline constexpr const char* kFrameTitle = "Velura";
inline constexpr const char* kCommandLineImages = "image files";

// File: Open (Ctrl-O), Exit (Ctrl-X); Edit: empty; Help: About.
wxMenuBar* BuildMenuBar();

// The program's icon in the sizes the desktop asks for (256, 48, 32, 24 and
// 16 pixels), made from the PNG compiled into the program.
wxIconBundle ProgramIcons();

// The dialog's filter: all image types first, then one entry per format.
// GTK matches patterns with case, so every pattern also appears in upper
// case ("*.jpg;*.JPG").
wxString ImageFileFilter();

// The style of the open-images dialog: open, file must exist, preview,
// several files.
inline constexpr long kOpenImagesStyle = 0x311;

struct FileDialogRequest {
    wxWindow* parent;
    const wxString& message;
    const wxString& defaultFolder;
    const wxString& defaultFile;
    const wxString& filter;
    long style;
};
// Answers the chosen paths, or nothing when the dialog was cancelled. Tests
// answer the dialog here; an empty hook restores the toolkit's dialog.
using FileDialogHook = std::function<std::vector<std::string>(const FileDialogRequest& request)>;
void SetFileDialogHook(FileDialogHook hook);

// The chosen paths (UTF-8), empty when the dialog was cancelled.
std::vector<std::string> ChooseImageFiles(wxWindow* parent, const wxString& message, const wxString& defaultFolder,
                                          const wxString& defaultFile);

} // namespace VQ::Host::App
