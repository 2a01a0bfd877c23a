// A skin window over the application's skin plug-in on a real display, with a
// viewer that lays nothing out and paints nothing, so tests decide what the
// preview holds. Preset folders and documents live in temporary folders.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <wx/dc.h>
#include <wx/gdicmn.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/ui/SkinUI.h"
#include "ui/Viewer.h"
#include "skin/SkinParameters.h"
#include "support/TempFolder.h"
#include "support/ui/WxTestSupport.h"

namespace VQ::Testing {

class QuietViewer : public VQ::Host::Param::Viewer<VQ::Host::App::SkinPluginApp> {
public:
    using Viewer::Viewer;
    void UpdateView(wxRect&) override {}
    void PaintView(wxRect&, wxDC&, int& status) override { status = 0; }
};

using TestSkinWindow = VQ::Host::App::SkinUI<VQ::Host::App::SkinPluginApp, QuietViewer>;

inline std::string SamplePortrait() { return std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png"; }

struct SkinWindowFixture : ::testing::Test {
    TempFolder docs;
    TempFolder publicDocs;
    std::unique_ptr<VQ::Host::App::SkinPluginApp> plugin;
    TestSkinWindow* window = nullptr;

    // Preset files copied into the user's preset folder before the plug-in
    // (and with it the preset store) exists.
    void UsePresets(const std::vector<std::string>& names)
    {
        const auto folder = docs.path() / "Tessaray" / "Velura Presets";
        std::filesystem::create_directories(folder);
        for (const auto& n : names)
            std::filesystem::copy_file(std::filesystem::path(VELURA_RESOURCES_DIR) / "presets" / (n + ".txt"),
                                       folder / (n + ".txt"));
    }

    // images: files to open; a window over them is made and shown.
    void Open(const std::vector<std::string>& images, bool storedAutoOff = false)
    {
        ::setenv("VELURA_DOCUMENTS_DIR", docs.Path().c_str(), 1);
        ::setenv("VELURA_PUBLIC_DOCUMENTS_DIR", publicDocs.Path().c_str(), 1);
        plugin = std::make_unique<VQ::Host::App::SkinPluginApp>();
        for (const auto& i : images)
            plugin->AddImage(i);
        plugin->ResizeParameterSets();
        ASSERT_NE(plugin->CurrentParameters(), nullptr);
        if (storedAutoOff) {
            Set().SetBool(false, VQ::Skin::kAutoMask);
            Set().SetBool(false, VQ::Skin::kAutoSetup);
        }
        Set().SetBool(false, VQ::Skin::kUseGPU);
        window = new TestSkinWindow(plugin->CurrentParameters(), plugin.get(), nullptr, wxID_ANY, "Velura",
                                    wxDefaultPosition, wxSize(1200, 800));
        window->showMessage = [this](const wxString& text, const wxString& caption) {
            messages.push_back((caption + ": " + text).ToStdString());
        };
        window->showAutoSetupMessage = window->showMessage;
        window->Show();
        PumpUntil([&] { return window->IsShownOnScreen(); });
        PumpEvents();
    }

    VQ::Host::Param::Parameters& Set() { return *plugin->CurrentParameters(); }

    void TearDown() override
    {
        if (window) {
            window->Destroy();
            PumpEvents();
            PumpEvents();
        }
        plugin.reset();
    }

    std::vector<std::string> messages;
};

} // namespace VQ::Testing
