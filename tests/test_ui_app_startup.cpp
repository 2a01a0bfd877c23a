// The application's start-up over a bare host: the order of its steps, what
// it hands the main window, the settings of the last OK, the crash reporter,
// the Lightroom offer after the frame shows; and the frame's menus, icon and
// open-images dialog. The skin window's own start-up is tested end to end in
// test_ui_app_endtoend.cpp.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "app/core/AppHost.h"
#include "app/core/AppParameters.h"
#include "app/ui/AppMenus.h"
#include "app/ui/LightroomPresets.h"
#include "app/ui/SkinApp.h"
#include "ui/SettingsFile.h"
#include "ui/MessageBox.h"
#include "host/CrashReport.h"
#include "host/Registry.h"
#include "support/ScopedEnv.h"
#include "support/ui/WxTestSupport.h"

namespace fs = std::filesystem;
using namespace VQ::Host::App;
namespace P = VQ::Host::Param;
using VQ::Testing::ScopedEnv;

namespace {

// Expected value of the host's registryKey when the window is built. The comparison is exact, so
// the trailing backslash counts; a match adds ":key" to the log.
const std::string kBase = "Software\\Tessaray\\Velura\\";

// A host with one setting, so that the settings of an earlier run can show.
class OneSettingHost : public Host {
public:
    // Adds one number with default 20.0 and range 0 to 100. It is the first one added, so the
    // tests reach it as index 0 in GetNumber and SetNumber.
    void DefineParameters(Parameters& set) override
    {
        P::Parameter amount = P::MakeNumber(P::LabelPair{"Amount", "Amount"}, 20.0, 0.0, 100.0, 0);
        amount.key = "Amount";
        set.Add(amount);
    }
};

// Runs an AppShell with a plain wxFrame in place of the skin window. The factory, the window's
// callbacks and the Lightroom hook append to log_, so one vector comparison checks both which
// steps ran and their order. Members are destroyed in reverse, so shell_ and config_ go before
// temp_, whose folder they point into.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before a shell exists, so that lookups under the user's configuration folder land in
        // this test's own folder and not in the real one.
        config_.emplace("XDG_CONFIG_HOME", temp_.File("config"));
        portrait_ = temp_.File("portrait.png");
        fs::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", portrait_);
        // Answers No without opening a dialog, and records whether the parent frame was visible at
        // that moment. A parent that is null or not a wxFrame is logged as "hidden".
        SetLightroomQuestion([this](wxWindow* parent, const wxString&, const wxString&) {
            auto* frame = dynamic_cast<wxFrame*>(parent);
            log_.push_back(std::string("lightroom:") + (frame && frame->IsShown() ? "shown" : "hidden"));
            return static_cast<int>(wxID_NO);
        });
    }
    void TearDown() override
    {
        // The shell goes first, while log_ and the hook its callbacks use are still there. The
        // hook captures this fixture, so it is cleared next; the last pump lets window destruction
        // that waits for the event loop finish before the next test.
        shell_.reset();
        SetLightroomQuestion(nullptr);
        VQ::Testing::PumpEvents();
    }

    void MakeShell()
    {
        // The shell calls this factory during Start. Its log entry sums up what the host held at
        // that moment: one image, a parameter set, the expected key and the 8-bit preview give
        // "window:1:set:key:8bit".
        shell_ = std::make_unique<AppShell>(std::make_unique<OneSettingHost>(), [this](Host& host, P::Parameters* set) {
            log_.push_back("window:" + std::to_string(host.imagePaths.size()) + (set ? ":set" : ":noset") +
                           (host.registryKey == kBase ? ":key" : ":nokey") +
                           (host.preview8Bit.load() ? ":8bit" : ":full"));
            // Three outcomes stay distinguishable: -2.0 means the factory never ran, -1.0 that it
            // got no parameter set, and any value from 0 to 100 is the setting itself.
            amountAtWindow_ = set ? set->GetNumber(0) : -1.0;
            MainWindow w;
            w.frame = new wxFrame(nullptr, wxID_ANY, kFrameTitle);
            w.clearPreviewState = [this] { log_.push_back("clear"); };
            // The frame pointer is captured by value because w is a local of the factory and has
            // been moved or copied away by the time the shell calls this.
            w.startWithImage = [this, frame = w.frame] {
                log_.push_back(std::string("start:") + (frame->IsShown() ? "shown" : "hidden"));
            };
            return w;
        });
        // Nothing in the fixture creates this folder, so by default there is no crash reporter to
        // load. Tests that want one replace the path between MakeShell and Start.
        shell_->programFolder = temp_.File("program");
        // The path depends on temp_ alone, so a second shell made in the same test reads what the
        // first one saved.
        shell_->settingsFile = temp_.File("settings/settings.conf");
        shell_->showCrashReportError = [this](const std::string& text, const std::string& title) {
            log_.push_back("crash-error:" + title + ":" + text);
        };
    }

    VQ::Testing::TempFolder temp_;
    std::optional<ScopedEnv> config_;
    std::string portrait_;
    std::unique_ptr<AppShell> shell_;
    std::vector<std::string> log_;
    double amountAtWindow_ = -2.0;
};

TEST_F(StartUp, OneImageIsSetUpBeforeTheFrameShowsAndLightroomIsOfferedAfter)
{
    // The presets folder must exist before Start for the question to be asked; the test below that
    // starts without it expects no "lightroom" entry.
    fs::create_directories(temp_.File("config") + "/Adobe/Lightroom/External Editor Presets");
    MakeShell();
    ASSERT_TRUE(shell_->Start({portrait_}));
    // The whole vector is compared, so an extra, missing or swapped step fails. The image is
    // started while the frame is still hidden, and the question comes last, over a visible frame.
    EXPECT_EQ(log_, (std::vector<std::string>{"window:1:set:key:8bit", "clear", "start:hidden", "lightroom:shown"}));
    ASSERT_NE(shell_->Frame(), nullptr);
    EXPECT_TRUE(shell_->Frame()->IsShown());
    EXPECT_TRUE(shell_->Frame()->IsMaximized());
    EXPECT_EQ(shell_->GetHost().imagePaths, std::vector<std::string>{portrait_});
    EXPECT_EQ(shell_->GetHost().currentImage, 0u);
    EXPECT_EQ(wxUpdateUIEvent::GetMode(), wxUPDATE_UI_PROCESS_SPECIFIED);
    EXPECT_EQ(wxTheApp->GetAppName(), "Velura");
}

// A file that cannot be read is named once, after the frame shows, and is
// not in the list the window works on.
TEST_F(StartUp, WithoutImagesOrWithAnUnreadableOneTheFrameOpensEmpty)
{
    std::vector<std::string> boxes;
    VQ::SetMessageBoxPresenter([&](wxWindow* parent, const wxString& text, const wxString&, long) {
        auto* frame = dynamic_cast<wxFrame*>(parent);
        boxes.push_back((frame && frame->IsShown() ? "shown:" : "hidden:") + text.utf8_string());
        return static_cast<int>(wxID_OK);
    });
    const std::string missing = temp_.File("missing.jpg");
    // Both passes expect the same log: no images reach the window, so there is no "start" entry.
    // Only the box differs, present for the missing file and absent for the empty list.
    for (const std::vector<std::string>& images : {std::vector<std::string>{}, std::vector<std::string>{missing}}) {
        log_.clear();
        boxes.clear();
        MakeShell();
        ASSERT_TRUE(shell_->Start(images));
        EXPECT_EQ(log_, (std::vector<std::string>{"window:0:set:key:8bit", "clear"}));
        EXPECT_TRUE(shell_->Frame()->IsShown());
        EXPECT_TRUE(shell_->GetHost().imagePaths.empty());
        if (images.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            // rfind with position 0 can match only at the start of the text, so this is a prefix
            // test that also proves the frame was visible when the box came up.
            EXPECT_EQ(boxes[0].rfind("shown:Unable to read " + missing + ": ", 0), 0u) << boxes[0];
            EXPECT_EQ(boxes[0].find('\n'), std::string::npos) << boxes[0];
        }
        // The first pass's shell and frame are gone before the next MakeShell, so the second pass
        // cannot see leftovers of the first.
        shell_.reset();
        VQ::Testing::PumpEvents();
    }
    VQ::SetMessageBoxPresenter(nullptr);
}

// The box naming the files that could not be read and the Lightroom question
// open over the frame they belong to, centred on it, not at the screen's
// corner. Each is answered as soon as it shows, its place read first.
TEST_F(StartUp, TheOpenErrorsBoxAndTheLightroomQuestionOpenCentredOnTheFrame)
{
    fs::create_directories(temp_.File("config") + "/Adobe/Lightroom/External Editor Presets");
    // Takes away the answer SetUp installed. With neither hook in place the real dialogs open, and
    // Start blocks in their modal loops until the timer below ends them.
    SetLightroomQuestion(nullptr);
    VQ::SetMessageBoxPresenter(nullptr);
    struct Seen {
        std::string title;
        wxWindow* parent;
        wxRect box;
    };
    std::vector<Seen> seen;
    wxTimer answer;
    int idle = 0;
    // Timer events are still delivered inside a dialog's modal loop, which is how the test acts
    // while Start has not returned. Each tick ends at most one dialog and returns at once, since
    // ending it can change the list being walked.
    answer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* w : wxTopLevelWindows) {
            auto* box = dynamic_cast<wxDialog*>(w);
            if (!box || !box->IsModal())
                continue;
            // Position and parent are copied before EndModal, because the dialog may be destroyed
            // soon after it.
            seen.push_back({box->GetTitle().utf8_string(), box->GetParent(), box->GetScreenRect()});
            box->EndModal(wxID_NO);
            idle = 0;
            return;
        }
        // A box the test cannot see or end (one GTK draws and places) would
        // hold the start for ever.
        if (++idle == 200) {
            std::fprintf(stderr, "a box opened that is not the toolkit's own dialog\n");
            std::_Exit(1);
        }
    });
    answer.Start(50);
    MakeShell();
    ASSERT_TRUE(shell_->Start({temp_.File("missing.jpg")}));
    answer.Stop();
    ASSERT_NE(shell_->Frame(), nullptr);
    const wxRect frame = shell_->Frame()->GetScreenRect();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Velura");
    EXPECT_EQ(seen[1].title, "Lightroom");
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.title);
        EXPECT_EQ(s.parent, shell_->Frame());
        EXPECT_TRUE(frame.Contains(s.box)) << s.box.x << "," << s.box.y << " " << s.box.width << "x" << s.box.height;
        const wxPoint boxCentre = s.box.GetPosition() + s.box.GetSize() / 2;
        const wxPoint frameCentre = frame.GetPosition() + frame.GetSize() / 2;
        // Halving sizes in whole pixels drops a half for odd ones (301 / 2 is 150), so the centres
        // may differ by a pixel or so; 2 allows for that.
        EXPECT_NEAR(boxCentre.x, frameCentre.x, 2);
        EXPECT_NEAR(boxCentre.y, frameCentre.y, 2);
    }
}

TEST_F(StartUp, SeveralImagesKeepTheirOrderAndTheFirstIsCurrent)
{
    const std::string second = temp_.File("b.png"), third = temp_.File("c.png");
    fs::copy_file(portrait_, second);
    fs::copy_file(portrait_, third);
    MakeShell();
    // The names run c, portrait, b, which is not alphabetical, so a list that had been sorted
    // would fail.
    ASSERT_TRUE(shell_->Start({third, portrait_, second}));
    EXPECT_EQ(shell_->GetHost().imagePaths, (std::vector<std::string>{third, portrait_, second}));
    EXPECT_EQ(shell_->GetHost().currentImage, 0u);
}

TEST_F(StartUp, TheWindowStartsFromTheSettingsOfTheLastOk)
{
    MakeShell();
    ASSERT_TRUE(shell_->Start({}));
    EXPECT_EQ(amountAtWindow_, 20.0);
    shell_->GetHost().CurrentParameters()->SetNumber(63.5, 0);
    shell_->GetHost().SaveSettings();  // what OK does before the batch
    // Destroying the first shell leaves the saved settings as the only way for 63.5 to reach the
    // second one.
    shell_.reset();
    VQ::Testing::PumpEvents();

    MakeShell();
    ASSERT_TRUE(shell_->Start({}));
    // If the factory had not run again, amountAtWindow_ would still hold the 20.0 of the first
    // start.
    EXPECT_EQ(amountAtWindow_, 63.5);
}

TEST_F(StartUp, WithoutTheCrashReporterStartIsSilent)
{
    MakeShell();
    ASSERT_TRUE(shell_->Start({}));
    EXPECT_FALSE(VQ::CrashReport::Loaded());
    EXPECT_EQ(shell_->Finish(), 0);
    for (const std::string& line : log_)
        EXPECT_EQ(line.rfind("crash-error", 0), std::string::npos) << line;
}

// Mirrors the record that the fake library's state function points to. The pointer is cast, not
// converted, so the order and types of the fields must match the library's own.
struct FakeReporter {
    int installCalls;
    int installResult;
    int uninstallCalls;
};

TEST_F(StartUp, TheCrashReporterIsInstalledAsTheApplicationAndRemovedAtTheEnd)
{
    MakeShell();
    shell_->programFolder = VELURA_FAKE_CRASHRPT_DIR;
    ASSERT_TRUE(shell_->Start({}));
    ASSERT_TRUE(VQ::CrashReport::Loaded());
    // The addresses come from the loaded module and are valid only while it stays loaded, so the
    // counters are read before Finish, after which Loaded() is false.
    auto reset = reinterpret_cast<void (*)()>(dlsym(VQ::CrashReport::Instance().module, "FakeCrashRptReset"));
    auto state = reinterpret_cast<FakeReporter* (*)()>(dlsym(VQ::CrashReport::Instance().module, "FakeCrashRptState"));
    ASSERT_TRUE(state && reset);
    EXPECT_EQ(state()->installCalls, 1);
    EXPECT_EQ(shell_->Finish(), 0);
    EXPECT_FALSE(VQ::CrashReport::Loaded());
}

TEST_F(StartUp, AFailedCrashReporterInstallShowsItsTextAndStartGoesOn)
{
    ScopedEnv fail("FAKE_CRASHRPT_INSTALL_RESULT", "1");
    MakeShell();
    shell_->programFolder = VELURA_FAKE_CRASHRPT_DIR;
    ASSERT_TRUE(shell_->Start({portrait_}));
    ASSERT_GE(log_.size(), 1u);
    // Being entry 0, ahead of the "window" entry, shows that the failure is reported before the
    // main window is built.
    EXPECT_EQ(log_[0], "crash-error:Velura LR Crash Report:Could not install: the sender is missing");
    EXPECT_TRUE(shell_->Frame()->IsShown());
    shell_->Finish();
}

TEST(CommandLine, ImagesAreTheArgumentsThatAreNotOptionsByteForByte)
{
    using Args = std::vector<std::string>;
    // The cases fix these rules: an option such as --display takes the next argument as its value
    // unless it is joined by "="; an option at the end may lack its value; after the first "--"
    // everything is an image, even another "--"; a lone "-" is an image; bytes that are not valid
    // UTF-8 pass unchanged.
    struct Case {
        Args arguments, images;
    } cases[] = {
        {{}, {}},
        {{"a.jpg", "b.TIF"}, {"a.jpg", "b.TIF"}},
        {{"-v", "a.jpg", "--verbose", "b.jpg"}, {"a.jpg", "b.jpg"}},
        {{"--display=:1", "a.jpg"}, {"a.jpg"}},
        {{"--display", ":1", "a.jpg", "--class", "Photo", "b.jpg"}, {"a.jpg", "b.jpg"}},
        {{"a.jpg", "--name"}, {"a.jpg"}},
        {{"a.jpg", "--", "-dash.jpg", "--"}, {"a.jpg", "-dash.jpg", "--"}},
        {{"-"}, {"-"}},
        {{"portr\xc3\xa4t.jpg", "latin\xe9.jpg"}, {"portr\xc3\xa4t.jpg", "latin\xe9.jpg"}},
        {{"/photos/my shoot/1.jpg"}, {"/photos/my shoot/1.jpg"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandLineImages(c.arguments), c.images);
}

TEST(MainFrameMenus, FileEditHelpWithTheirCommandsAndAccelerators)
{
    // The bar is never attached to a frame, which would otherwise own it, so the test has to
    // delete it.
    std::unique_ptr<wxMenuBar> bar(BuildMenuBar());
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    EXPECT_EQ(bar->GetMenuLabel(1), "&Edit");
    EXPECT_EQ(bar->GetMenuLabel(2), "&Help");
    EXPECT_EQ(bar->GetMenu(1)->GetMenuItemCount(), 0u);

    struct Item {
        int menu, position, id;
        const char *text, *help;
    };
    for (const Item& item : {Item{0, 0, 5000, "&Open\tCtrl-O", "Open images"},
                             Item{0, 1, 5006, "E&xit\tCtrl-X", "Quit this program"},
                             Item{2, 0, 5014, "&About", "Show about dialog"}}) {
        wxMenuItem* m = bar->GetMenu(item.menu)->FindItemByPosition(item.position);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetId(), item.id);
        EXPECT_EQ(m->GetItemLabel(), wxString(item.text));
        EXPECT_EQ(m->GetHelp(), wxString(item.help));
    }
    // GetAccel returns a newly allocated entry that belongs to the caller, hence the delete below.
    // An item without an accelerator, such as About, gives null.
    wxAcceleratorEntry* exitKey = bar->GetMenu(0)->FindItemByPosition(1)->GetAccel();
    ASSERT_NE(exitKey, nullptr);
    EXPECT_EQ(exitKey->GetFlags(), wxACCEL_CTRL);
    EXPECT_EQ(exitKey->GetKeyCode(), 'X');
    delete exitKey;
    EXPECT_EQ(bar->GetMenu(2)->FindItemByPosition(0)->GetAccel(), nullptr);
}

TEST(MainFrameMenus, TheIconComesInFiveSizes)
{
    wxIconBundle icons = ProgramIcons();
    // Together with the loop this proves exactly the five sizes: GetIconOfExactSize does not
    // scale, and gives an invalid icon when a size is absent.
    ASSERT_EQ(icons.GetIconCount(), 5u);
    for (int size : {256, 48, 32, 24, 16}) {
        wxIcon icon = icons.GetIconOfExactSize(wxSize(size, size));
        EXPECT_TRUE(icon.IsOk()) << size;
    }
}

TEST(OpenImagesDialog, FilterListsEveryFormatFirstAllTogetherAndMatchesUpperCase)
{
    const wxString filter = ImageFileFilter();
    // A null escape character switches escaping off, so the text is cut at every bar and nothing
    // else is altered.
    const wxArrayString parts = wxSplit(filter, '|', '\0');
    // Label and pattern alternate: one combined entry and ten formats make 11 pairs, so 22 parts.
    ASSERT_EQ(parts.size(), 22u);
    EXPECT_EQ(parts[0],
              "Image files (*.bmp;*.gif;*.iff;*.jpg;*.jpeg;*.pcx;*.pbm;*.pgm;*.pnm;*.ppm;*.png;*.psb;*.psd;*.tga;*.tif;*.tiff)");
    const char* labels[] = {"BMP files (*.bmp)",   "GIF files (*.gif)",
                            "IFF files (*.iff)",   "JPEG files (*.jpg;*.jpeg)",
                            "PCX files (*.pcx)",   "PNM files (*.pbm;*.pgm;*.pnm;*.ppm)",
                            "PNG files (*.png)",   "PSD files (*.psb;*.psd)",
                            "Targa files (*.tga)", "TIFF files (*.tif;*.tiff)"};
    // Format i has its label at 2 + 2 * i and its pattern one further: JPEG is i = 3, so parts 8
    // and 9.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(parts[2 + 2 * i], labels[i]);
    EXPECT_EQ(parts[2 + 2 * 3 + 1], "*.jpg;*.JPG;*.jpeg;*.JPEG");
    // Every lower-case pattern of the first entry has its upper-case twin.
    const wxArrayString all = wxSplit(parts[1], ';', '\0');
    // 16 extensions, each in lower and upper case.
    EXPECT_EQ(all.size(), 32u);
    for (const wxString& p : all)
        EXPECT_NE(all.Index(p.Lower()), wxNOT_FOUND) << p;
    // Every kind of file the program opens is shown, the black-and-white
    // anymaps too.
    for (const char* name : {"*.bmp", "*.gif", "*.iff", "*.jpg", "*.jpeg", "*.pcx", "*.pbm", "*.pgm", "*.pnm", "*.ppm",
                             "*.png", "*.psb", "*.psd", "*.tga", "*.tif", "*.tiff"})
        EXPECT_NE(all.Index(name), wxNOT_FOUND) << name;
}

TEST(OpenImagesDialog, TheHookSeesTheRequestAndItsAnswerComesBack)
{
    wxString message, filter;
    long style = 0;
    SetFileDialogHook([&](const FileDialogRequest& r) {
        message = r.message;
        filter = r.filter;
        style = r.style;
        return std::vector<std::string>{"/a/1.jpg", "/a/2.JPG"};
    });
    const std::vector<std::string> chosen = ChooseImageFiles(nullptr, "Open images", "", "");
    // Cleared straight after the call, because the hook writes to locals of this test by
    // reference.
    SetFileDialogHook(nullptr);
    EXPECT_EQ(chosen, (std::vector<std::string>{"/a/1.jpg", "/a/2.JPG"}));
    EXPECT_EQ(message, "Open images");
    EXPECT_EQ(filter, ImageFileFilter());
    // The number pins the flags' actual values: 0x1 open, 0x10 must exist, 0x100 preview and 0x200
    // multiple add up to 0x311.
    EXPECT_EQ(style, 0x311);
    EXPECT_EQ(style, wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_PREVIEW | wxFD_MULTIPLE);
}

} // namespace
