#include "app/ui/SkinApp.h"

#include <wx/cmdline.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include <algorithm>

#include "app/core/AppHost.h"
#include "app/ui/AppMenus.h"
#include "app/ui/LightroomPresets.h"
#include "ui/ParamFrame.h"
#include "ui/SettingsFile.h"
#include "app/wx/ImageSaveBack.h"
#include "ui/MessageBox.h"
#include "host/CrashReport.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

std::string AddReadableImages(Host& host, const std::vector<std::string>& paths)
{
    std::vector<std::string> failed;
    for (const std::string& path : paths) {
        host.AddImage(path);
        Layer header(&host);
        if (header.ReadImageFile(static_cast<int64_t>(host.imagePaths.size() - 1), false))
            continue;
        host.imagePaths.pop_back();
        // The reader says why; one line per file, however often it is named.
        std::string why = host.TakeMessages();
        if (why.empty())
            why = "Unable to read " + path;
        if (std::find(failed.begin(), failed.end(), why) == failed.end())
            failed.push_back(why);
    }
    std::string text;
    for (const std::string& line : failed)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

void ShowMainFrame(Host& host, wxFrame* frame)
{
    if (!frame)
        return;
    host.frame = frame;
    host.messageParent = frame;
    // CloseWindow clears the parent, so boxes raised after the frame is gone
    // have no owner rather than a dead one.
    host.UseMessageBoxes();
    // The frame is laid out over the screen's working area first: a window
    // manager then maximises it, and without one (or one that ignores the
    // request) it still uses the screen rather than its minimum size. The
    // area is given as the client size: a whole size given before the first
    // show makes the toolkit hold the show back until the window manager
    // tells its frame's size, and then map the window at a size of a pixel or
    // two first, too small for the menu bar (GTK complains on every start).
    const int display = wxDisplay::GetFromWindow(frame);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    if (area.width > 0 && area.height > 0) {
        frame->Move(area.GetPosition());
        frame->SetClientSize(area.GetSize());
    }
    frame->Maximize(true);
    frame->Show(true);
    // The toolkit would give the focus to the first field, its text
    // selected, where Ctrl-X (Exit) would cut it and Ctrl-Z undo the typing
    // rather than the settings: the preview takes it, as its keys are the
    // window's. A field keeps its own keys once the user clicks into it.
    if (wxWindow* preview = frame->FindWindow(Param::kIdPreview))
        preview->SetFocus();
}

AppShell::AppShell(std::unique_ptr<Host> plugin, MainWindowFactory makeWindow)
    : plugin_(std::move(plugin)), makeWindow_(std::move(makeWindow))
{
    plugin_->ResetState();
    programFolder = VQ::GetProgramFolder();
    showCrashReportError = [](const std::string& text, const std::string& title) {
        wxSafeShowMessage(wxString::FromUTF8(title), wxString::FromUTF8(text));
    };
}

AppShell::~AppShell()
{
    // The frame refers to the plug-in object: it goes first.
    if (wxFrame* f = frame_.get())
        delete f;
    Finish();
    plugin_->frame = nullptr;
    plugin_->messageParent = nullptr;
    plugin_->registry = nullptr;
    plugin_->messageBox = nullptr;
    plugin_->questionBox = nullptr;
}

bool AppShell::Start(const std::vector<std::string>& images)
{
    Host& host = *plugin_;
    started_ = true;
    VQ::CrashReport::Start(programFolder, kCrashReportName, kAppVersion, 0, showCrashReportError);
    if (wxTheApp)
        wxTheApp->SetAppName(kAppName);
    // Files that cannot be read are named once, together, when the window is
    // up; the window opens with the others. Left in the list, such a file
    // would be read again (and its error told again) at every paint.
    const std::string unreadable = AddReadableImages(host, images);
    // The parameter frame asks for update events only while a preview refresh
    // is due; everything else would only cost idle time.
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
    // The store and its path come before the parameter set, so that the set
    // starts from the settings last applied with OK.
    store_ = std::make_unique<VQ::Registry::FileStore>(settingsFile.empty() ? VQ::Registry::UserSettingsFile()
                                                                            : settingsFile);
    host.registry = store_.get();
    host.registryKey = kRegistryBase;
    // The window previews: images are read at 8 bits and the plug-in keeps
    // its intermediate results between renders. The batch clears both.
    host.preview8Bit.store(true);
    host.interactive = true;
    host.ResizeParameterSets();

    MainWindow window = makeWindow_(host, host.CurrentParameters());
    if (!window.frame)
        return false;
    frame_ = window.frame;
    if (window.clearPreviewState)
        window.clearPreviewState();
    const VQ::IP::Rect bounds = host.GetImageBounds();
    if (bounds.x1 > bounds.x0 && bounds.y1 > bounds.y0 && window.startWithImage)
        window.startWithImage();
    ShowMainFrame(host, window.frame);
    if (!unreadable.empty())
        host.ShowMessage(unreadable, kAppName, 0x2001);
    // Files the user will view but OK cannot save over: said at once.
    TellImagesNotSaved(host, host.imagePaths, kAppName);
    OfferLightroomPreset(host, window.frame, kLightroomPresetFile, programFolder);
    return true;
}

std::vector<std::string> CommandLineImages(const std::vector<std::string>& arguments)
{
    // The toolkit's own options may take their value as the next argument
    // ("--display :1"); that value is no image either.
    static const char* const kValueOptions[] = {"--display", "--class",      "--name",        "--gtk-module",
                                                "--gdk-debug", "--gdk-no-debug", "--gtk-debug", "--gtk-no-debug"};
    std::vector<std::string> images;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            for (const char* option : kValueOptions)
                if (a == option)
                    ++i;
            continue;
        }
        images.push_back(a);
    }
    return images;
}

int AppShell::Finish()
{
    if (started_)
        VQ::CrashReport::Stop();
    started_ = false;
    // A script that runs the program learns that some file was left as it
    // was, as the user did from the box.
    return plugin_->batchFailed.load() ? kExitSaveFailed : 0;
}

} // namespace VQ::Host::App

SkinApp::SkinApp() : shell_(VQ::Host::App::MakeApplicationShell()) {}

SkinApp::~SkinApp() = default;

void SkinApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxApp::OnInitCmdLine(parser);
    parser.AddParam(VQ::Host::App::kCommandLineImages, wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool SkinApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxApp::OnCmdLineParsed(parser))
        return false;
    // The parser has checked the line; the paths come from the raw
    // arguments, since the toolkit decodes them in the locale's encoding (in
    // the C locale a UTF-8 name would no longer name its file).
    images_.clear();
    if (!rawArguments.empty()) {
        images_ = VQ::Host::App::CommandLineImages(rawArguments);
        return true;
    }
    for (size_t i = 0; i < parser.GetParamCount(); ++i)
        images_.push_back(parser.GetParam(i).utf8_string());
    return true;
}

bool SkinApp::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    return shell_->Start(images_);
}

int SkinApp::OnRun()
{
    // The toolkit's entry answers what this answers as the process's status;
    // OnExit's value goes nowhere. The loop has ended with the frame, so the
    // batch's outcome is known here.
    const int loop = wxApp::OnRun();
    const int code = shell_->Finish();
    return code != 0 ? code : loop;
}

int SkinApp::OnExit()
{
    // Finish has run at the loop's end; here it only covers an exit that
    // left the loop some other way.
    shell_->Finish();
    return wxApp::OnExit();
}
