// The real application started in a test: nothing of the user's (documents,
// configuration and Lightroom live in the test's folder; the shipped presets
// fill the list), message boxes answered and recorded by the test, Lightroom's
// offer declined, log messages on the test's output.
#pragma once
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/log.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppMenus.h"
#include "app/ui/LightroomPresets.h"
#include "app/ui/SkinApp.h"
#include "app/ui/SkinUIApp.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/ui/ImageMeasures.h"
#include "support/ui/WxTestSupport.h"
#include "ui/MessageBox.h"
#include "ui/ParamFrame.h"

namespace VQ::Testing {

class AppShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.emplace_back("XDG_CONFIG_HOME", temp_.File("config"));
        env_.emplace_back("VELURA_DOCUMENTS_DIR", temp_.File("documents"));
        env_.emplace_back("VELURA_PUBLIC_DOCUMENTS_DIR", temp_.File("public"));
        Host::App::Host::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets";
        VQ::SetMessageBoxPresenter([this](wxWindow*, const wxString& text, const wxString& caption, long style) {
            return Answer(text, caption, style);
        });
        Host::App::SetLightroomQuestion(
            [](wxWindow*, const wxString&, const wxString&) { return static_cast<int>(wxID_NO); });
        // Log messages go to the test's output, not into boxes nobody closes.
        previousLog_ = wxLog::SetActiveTarget(new wxLogStderr);
    }
    void TearDown() override
    {
        shell_.reset();
        PumpEvents();
        Host::App::SetFileDialogHook(nullptr);
        Host::App::SetLightroomQuestion(nullptr);
        VQ::SetMessageBoxPresenter(nullptr);
        Host::App::Host::presetFolder.clear();
        delete wxLog::SetActiveTarget(previousLog_);
    }

    // A message box: recorded as "caption: text" and answered OK.
    virtual int Answer(const wxString& text, const wxString& caption, long /*style*/)
    {
        boxes_.push_back(caption.utf8_string() + ": " + text.utf8_string());
        return static_cast<int>(wxID_OK);
    }

    // A copy of the sample portrait in the test's folder.
    std::string CopyOfPortrait(const std::string& name)
    {
        namespace fs = std::filesystem;
        const std::string path = temp_.File(name);
        fs::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", path);
        // The stored sample may be read-only, and OK refuses to replace a
        // read-only file: the copy is the user's own, writable one.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        return path;
    }

    // Starts the application on the images; its main window, or null when it
    // did not open one.
    Host::App::SkinUIApp* Start(const std::vector<std::string>& images)
    {
        shell_ = Host::App::MakeApplicationShell();
        shell_->programFolder = temp_.File("program");
        shell_->settingsFile = temp_.File("settings/settings.conf");
        shell_->showCrashReportError = [this](const std::string& text, const std::string&) { boxes_.push_back(text); };
        if (!shell_->Start(images))
            return nullptr;
        return dynamic_cast<Host::App::SkinUIApp*>(shell_->Frame());
    }
    Host::App::SkinPluginApp& Plugin() { return static_cast<Host::App::SkinPluginApp&>(shell_->GetHost()); }

    // A click on the window's button with this id.
    static void Press(Host::App::SkinUIApp& frame, int id)
    {
        wxCommandEvent press(wxEVT_BUTTON, id);
        press.SetEventObject(frame.FindWindow(id));
        frame.GetEventHandler()->ProcessEvent(press);
    }

    // The preview panel, repainted now; null while it is not on the screen.
    static wxWindow* RepaintedPreview(Host::App::SkinUIApp& frame)
    {
        wxWindow* panel = frame.FindWindow(Host::Param::kIdPreview);
        if (!panel || !panel->IsShownOnScreen())
            return nullptr;
        panel->Refresh();
        panel->Update();
        return panel;
    }

    // The preview has been rendered: no job left, the live snapshot up to
    // date.
    static bool PreviewRendered(Host::App::SkinUIApp& frame)
    {
        auto& v = frame.viewer;
        return !v.IsRenderPending() && !v.snapshots.empty() && !v.snapshots[0].changed.load() &&
               v.GetRenderRequest() == 0;
    }

    // The preview has been rendered and drawn: no job left, the live
    // snapshot up to date, and the panel shows a picture, not a flat colour.
    static bool PreviewShown(Host::App::SkinUIApp& frame)
    {
        if (!PreviewRendered(frame))
            return false;
        wxWindow* panel = RepaintedPreview(frame);
        if (!panel)
            return false;
        const wxSize size = panel->GetClientSize();
        if (size.x < 64 || size.y < 64)
            return false;
        wxClientDC dc(panel);
        wxBitmap shot(size.x, size.y);
        wxMemoryDC mem(shot);
        mem.Blit(0, 0, size.x, size.y, &dc, 0, 0);
        mem.SelectObject(wxNullBitmap);
        const wxImage im = shot.ConvertToImage();
        int lo = 255, hi = 0;
        for (int y = size.y / 4; y < 3 * size.y / 4; y += 4)
            for (int x = size.x / 4; x < 3 * size.x / 4; x += 4) {
                const int l = static_cast<int>(Luma(im, x, y));
                lo = std::min(lo, l);
                hi = std::max(hi, l);
            }
        return hi - lo > 60;
    }

    TempFolder temp_;
    std::deque<ScopedEnv> env_;  // elements never move: each restores once
    std::unique_ptr<Host::App::AppShell> shell_;
    std::vector<std::string> boxes_;
    wxLog* previousLog_ = nullptr;
};

} // namespace VQ::Testing
