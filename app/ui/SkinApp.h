// The application object and its start-up. The ordered start-up lives in
// AppShell, apart from the toolkit's application object, so that tests run
// it inside their own toolkit; SkinApp only parses the command line and
// hands over.
#pragma once
#include <wx/app.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxFrame;
class wxWindow;

namespace VQ::Registry {
class Store;
}
namespace VQ::Host::Param {
class Parameters;
}

namespace VQ::Host::App {

class Host;

// What start-up asks of the main window it builds.
struct MainWindow {
    wxFrame* frame = nullptr;
    // The GPU check of the skin window ("Use GPU" off when there is none).
    std::function<void()> clearPreviewState;
    // Lays out, runs the automatic set-up and fills the preset list.
    std::function<void()> startWithImage;
};
using MainWindowFactory = std::function<MainWindow(Host& host, Param::Parameters* set)>;

// Adds the paths whose files can be read to the host's image list, in order;
// answers the reasons of the others, one line per file (empty when all
// could be read).
std::string AddReadableImages(Host& host, const std::vector<std::string>& paths);

// Takes the frame as the host's window: sized to the screen's working area
// and maximised, the parent of the host's message boxes, shown (which moves
// the parameter values into the controls).
void ShowMainFrame(Host& host, wxFrame* frame);

// The program's exit code when OK left some file unsaved (a box said why).
constexpr int kExitSaveFailed = 1;

class AppShell {
public:
    // The plug-in object is the host; it lives as long as the shell.
    AppShell(std::unique_ptr<Host> plugin, MainWindowFactory makeWindow);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // The folder of the crash reporter and of the Lightroom preset: the
    // program's. The settings file: the user's (UserSettingsFile) unless
    // set before Start.
    std::string programFolder;
    std::string settingsFile;
    // Shows the crash reporter's own text when installing it fails; the
    // toolkit's safe message box unless a test answers it.
    std::function<void(const std::string& text, const std::string& title)> showCrashReportError;

    // Runs start-up with the command line's image files, up to the shown
    // main frame and the Lightroom offer. The toolkit runs afterwards.
    bool Start(const std::vector<std::string>& images);
    // The end of the program after the frame is gone: the crash reporter is
    // removed. Answers the exit code: kExitSaveFailed when OK could not
    // render or save some image, else 0.
    int Finish();

    Host& GetHost() { return *plugin_; }
    // Null once the frame has been destroyed.
    wxFrame* Frame() const { return frame_.get(); }

private:
    std::unique_ptr<Host> plugin_;
    MainWindowFactory makeWindow_;
    std::unique_ptr<VQ::Registry::Store> store_;
    wxWeakRef<wxFrame> frame_;
    bool started_ = false;
};

// The image files of the command line's arguments (the program name left
// out): every argument that is not an option, byte for byte as given, so
// that file names in any encoding reach the files. An option starts with
// "-"; after "--" every argument is a file.
std::vector<std::string> CommandLineImages(const std::vector<std::string>& arguments);

// The application's shell: the skin plug-in object and the skin window.
std::unique_ptr<AppShell> MakeApplicationShell();

} // namespace VQ::Host::App

class SkinApp : public wxApp {
public:
    SkinApp();
    ~SkinApp() override;
    bool OnInit() override;
    // The process's exit status: kExitSaveFailed when OK left a file
    // unsaved, else the loop's own.
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    VQ::Host::App::AppShell& Shell() { return *shell_; }

    // The program's arguments as the system handed them, before the toolkit
    // turns them into text (the entry sets them); without them the parser's
    // parameters are taken.
    static inline std::vector<std::string> rawArguments;

private:
    std::unique_ptr<VQ::Host::App::AppShell> shell_;
    std::vector<std::string> images_;
};

wxDECLARE_APP(SkinApp);
