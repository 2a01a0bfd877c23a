// The application from start to end on copies of the sample portrait, with
// the real skin plug-in and window: the automatic set-up and the preview at
// start, OK writing the retouched image over the copy, Cancel, Exit and the
// close box leaving it byte for byte, the image list with 0, 1 and 3 images
// and the Open command, and the settings of an OK at the next start. Dialogs
// and message boxes are answered by the test; settings live in a temporary
// file.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ui/AboutDialog.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/ui/AppShellTest.h"
#include "support/ui/ImageMeasures.h"
#include "support/ui/WxTestSupport.h"

namespace fs = std::filesystem;
using namespace VQ::Host::App;
using VQ::IP::Rect;
using VQ::Testing::EdgeGradientRatio;
using VQ::Testing::HighFrequency;
using VQ::Testing::Luma;

namespace {

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

wxImage ReadPng(const std::string& path)
{
    wxLogNull quiet;  // the portrait's profile draws a libpng warning
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    return wxImage(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

class Application : public VQ::Testing::AppShellTest {
protected:
    bool FrameGone()
    {
        return VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(60));
    }

};

TEST_F(Application, OkRetouchesThePortraitInPlaceAndEnds)
{
    const std::string photo = CopyOfPortrait("portrait.png");
    const std::string original = Bytes(photo);
    SkinUIApp* frame = Start({photo});
    ASSERT_NE(frame, nullptr);

    // The automatic set-up found the skin before the frame showed.
    EXPECT_TRUE(Plugin().autoSetupDone);
    VQ::Host::Param::Parameters defaults;
    Plugin().DefineParameters(defaults);
    EXPECT_NE(frame->EditedSet()->GetColour(VQ::Skin::kDarkColor), defaults.GetColour(VQ::Skin::kDarkColor));
    EXPECT_GT(frame->presetList->GetItemCount(), 1);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(60)));

    Press(*frame, wxID_OK);
    ASSERT_TRUE(FrameGone());
    EXPECT_EQ(shell_->Finish(), 0);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();

    const std::string written = Bytes(photo);
    ASSERT_NE(written, original);
    const wxImage before = ReadPng(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png");
    const wxImage after = ReadPng(photo);
    ASSERT_TRUE(before.IsOk() && after.IsOk());
    ASSERT_EQ(after.GetSize(), before.GetSize());
    // Smoother skin on the cheek and chin; the eyes, the lips and the hair
    // keep their edges.
    for (Rect skin : {Rect{187, 118, 199, 130}, Rect{211, 154, 235, 166}}) {
        const double a = HighFrequency(before, skin), b = HighFrequency(after, skin);
        EXPECT_LT(b, 0.9 * a) << skin.x0 << ": " << a << " -> " << b;
    }
    for (Rect feature : {Rect{193, 94, 214, 105}, Rect{238, 96, 259, 107}, Rect{202, 138, 242, 156}}) {
        EXPECT_NEAR(EdgeGradientRatio(before, after, feature), 1.0, 0.15) << feature.x0;
    }
}

TEST_F(Application, CancelExitAndTheCloseBoxLeaveTheFileAndTheSettingsUntouched)
{
    enum class Way { Cancel, Exit, CloseBox };
    for (Way way : {Way::Cancel, Way::Exit, Way::CloseBox}) {
        SCOPED_TRACE(static_cast<int>(way));
        const std::string photo = CopyOfPortrait("cancel" + std::to_string(static_cast<int>(way)) + ".png");
        const std::string original = Bytes(photo);
        SkinUIApp* frame = Start({photo});
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(60)));
        frame->EditedSet()->SetNumber(77, VQ::Skin::kSharpenAmount);
        switch (way) {
        case Way::Cancel:
            Press(*frame, wxID_CANCEL);
            break;
        case Way::Exit: {
            wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
            frame->GetEventHandler()->ProcessEvent(exit);
            break;
        }
        case Way::CloseBox:
            frame->Close(false);
            break;
        }
        ASSERT_TRUE(FrameGone());
        EXPECT_EQ(shell_->Finish(), 0);
        EXPECT_EQ(Bytes(photo), original);
        EXPECT_FALSE(fs::exists(temp_.File("settings/settings.conf")));
        shell_.reset();
    }
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(Application, WithoutImagesTheWindowIsEmptyUntilOpenAddsOne)
{
    SkinUIApp* frame = Start({});
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->FindWindow(kPreviousImageId), nullptr);
    EXPECT_EQ(frame->FindWindow(kNextImageId), nullptr);
    EXPECT_FALSE(Plugin().autoSetupDone);
    EXPECT_EQ(frame->presetList->GetItemCount(), 0);

    // Help > About opens the about box over the frame; the test reads it and
    // closes it as the user would. Without a GPU here (no device type named
    // for OpenCL, no CUDA driver) the GPU lines say why and no switch shows.
    std::string shown, title;
    wxWindow* aboutParent = nullptr;
    bool openClSwitch = true, cudaSwitch = true;
    wxTheApp->CallAfter([&] {
        for (wxWindow* w : wxTopLevelWindows) {
            if (auto* box = dynamic_cast<VQ::About::AboutWxDialog*>(w)) {
                title = box->GetTitle().utf8_string();
                aboutParent = box->GetParent();
                if (auto* text = dynamic_cast<wxStaticText*>(box->FindWindow("staticText")))
                    shown = text->GetLabel().utf8_string();
                openClSwitch = box->FindWindow(VQ::About::kIdEnableOpenCl) != nullptr;
                cudaSwitch = box->FindWindow(VQ::About::kIdEnableCuda) != nullptr;
                box->EndModal(wxID_OK);
            }
        }
    });
    wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
    frame->GetEventHandler()->ProcessEvent(about);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(title, "Velura Legacy");
    EXPECT_EQ(aboutParent, frame);
    EXPECT_EQ(shown.rfind("Velura Legacy 6.0.2\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("\n\nOpenCL: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n\nCUDA: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("FreeImage is used under the FIPL, version 1.0."), std::string::npos) << shown;
    EXPECT_FALSE(openClSwitch);
    EXPECT_FALSE(cudaSwitch);

    // A cancelled dialog changes nothing.
    SetFileDialogHook([](const FileDialogRequest&) { return std::vector<std::string>{}; });
    wxCommandEvent open(wxEVT_MENU, wxID_OPEN);
    frame->GetEventHandler()->ProcessEvent(open);
    EXPECT_TRUE(Plugin().imagePaths.empty());

    const std::string photo = CopyOfPortrait("opened.png");
    SetFileDialogHook([&](const FileDialogRequest& r) {
        EXPECT_EQ(r.parent, frame);
        EXPECT_EQ(r.message, "Open images");
        return std::vector<std::string>{photo};
    });
    frame->GetEventHandler()->ProcessEvent(open);
    EXPECT_EQ(Plugin().imagePaths, std::vector<std::string>{photo});
    EXPECT_TRUE(Plugin().autoSetupDone);
    EXPECT_GT(frame->presetList->GetItemCount(), 1);
    EXPECT_EQ(frame->FindWindow(kPreviousImageId), nullptr);
    EXPECT_EQ(frame->FindWindow(kNextImageId), nullptr);
    EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(60)));
}

TEST_F(Application, OkWithoutImagesKeepsTheSettingsAndEnds)
{
    SkinUIApp* frame = Start({});
    ASSERT_NE(frame, nullptr);
    frame->EditedSet()->SetNumber(33, VQ::Skin::kSharpenAmount);
    Press(*frame, wxID_OK);
    ASSERT_TRUE(FrameGone());
    EXPECT_EQ(shell_->Finish(), 0);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    EXPECT_TRUE(fs::exists(temp_.File("settings/settings.conf")));
}

TEST_F(Application, OneImageAndTwoOpenedGainTheNavigationButtons)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->FindWindow(kPreviousImageId), nullptr);
    // The automatic set-up measures the skin colours: a colour of the
    // user's that survives the open shows it did not run again.
    const VQ::Host::Param::ColourValue measured = frame->EditedSet()->GetColour(VQ::Skin::kDarkColor);
    const VQ::Host::Param::ColourValue mine{0.25, 0.5, 0.75};
    ASSERT_NE(measured, mine);
    frame->EditedSet()->SetColour(mine, VQ::Skin::kDarkColor);
    const std::vector<std::string> more{CopyOfPortrait("b.png"), CopyOfPortrait("c.png")};
    frame->OpenImages(more);
    EXPECT_EQ(frame->EditedSet()->GetColour(VQ::Skin::kDarkColor), mine);
    ASSERT_EQ(Plugin().imagePaths.size(), 3u);
    EXPECT_EQ(Plugin().currentImage, 0u);
    wxWindow* previous = frame->FindWindow(kPreviousImageId);
    wxWindow* next = frame->FindWindow(kNextImageId);
    ASSERT_NE(previous, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(previous->IsEnabled());
    EXPECT_TRUE(next->IsEnabled());
    // They lead the row of Reset.
    wxSizer* row = frame->FindWindow(wxID_RESET)->GetContainingSizer();
    EXPECT_EQ(row->GetItem(size_t(0))->GetWindow(), previous);
    EXPECT_EQ(row->GetItem(size_t(1))->GetWindow(), next);
    // The control: a set-up run now measures again. It analyses the image at
    // the preview's scale, which the layout may have changed since start-up,
    // so only the user's colour going away is certain.
    frame->RunAutoSetup();
    EXPECT_NE(frame->EditedSet()->GetColour(VQ::Skin::kDarkColor), mine);
}

TEST_F(Application, ThreeImagesStepForwardUntilNextIsDisabled)
{
    const std::vector<std::string> photos{CopyOfPortrait("1.png"), CopyOfPortrait("2.png"), CopyOfPortrait("3.png")};
    SkinUIApp* frame = Start(photos);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Plugin().imagePaths, photos);
    auto* previous = wxDynamicCast(frame->FindWindow(kPreviousImageId), wxButton);
    auto* next = wxDynamicCast(frame->FindWindow(kNextImageId), wxButton);
    ASSERT_NE(previous, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(previous->GetLabel(), "<");
    EXPECT_EQ(next->GetLabel(), ">");
    EXPECT_FALSE(previous->IsEnabled());
    EXPECT_TRUE(next->IsEnabled());
    for (uint64_t step = 1; step <= 2; ++step) {
        Press(*frame, kNextImageId);
        EXPECT_EQ(Plugin().currentImage, step);
        EXPECT_TRUE(previous->IsEnabled());
    }
    EXPECT_FALSE(next->IsEnabled());
    Press(*frame, kNextImageId);  // the last image stays current
    EXPECT_EQ(Plugin().currentImage, 2u);
    EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(60)));
    Press(*frame, kPreviousImageId);
    EXPECT_EQ(Plugin().currentImage, 1u);
    EXPECT_TRUE(next->IsEnabled());
}

TEST_F(Application, OkWithThreeImagesRetouchesEveryOneAfterStepping)
{
    const std::vector<std::string> photos{CopyOfPortrait("x.png"), CopyOfPortrait("y.png"), CopyOfPortrait("z.png")};
    const std::string original = Bytes(photos[0]);
    SkinUIApp* frame = Start(photos);
    ASSERT_NE(frame, nullptr);
    Press(*frame, kNextImageId);
    Press(*frame, wxID_OK);
    ASSERT_TRUE(FrameGone());
    EXPECT_EQ(shell_->Finish(), 0);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    // One shared set: every image gets the same retouching.
    const std::string first = Bytes(photos[0]);
    EXPECT_NE(first, original);
    EXPECT_EQ(Bytes(photos[1]), first);
    EXPECT_EQ(Bytes(photos[2]), first);
}

// One of three files cannot be saved (made read-only after it was opened):
// the others are saved, a box names it, and the program's exit
// code says that something was left unsaved, for the script that ran it.
TEST_F(Application, AFileLeftUnsavedGivesANonZeroExitCode)
{
    const std::vector<std::string> photos{CopyOfPortrait("a.png"), CopyOfPortrait("b.png"), CopyOfPortrait("c.png")};
    const std::string original = Bytes(photos[0]);
    SkinUIApp* frame = Start(photos);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(::chmod(photos[1].c_str(), 0444), 0);
    Press(*frame, wxID_OK);
    ASSERT_TRUE(FrameGone());
    EXPECT_EQ(shell_->Finish(), kExitSaveFailed);
    EXPECT_EQ(kExitSaveFailed, 1);
    ASSERT_FALSE(boxes_.empty());
    EXPECT_NE(boxes_.back().find("Unable to save " + photos[1] + ": the file is read-only"), std::string::npos)
        << boxes_.back();
    EXPECT_NE(Bytes(photos[0]), original);
    EXPECT_EQ(Bytes(photos[1]), original);
    EXPECT_NE(Bytes(photos[2]), original);
}

TEST_F(Application, ThePresetFoldersAreTheUsersAndTheShippedOnes)
{
    SkinUIApp* frame = Start({});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(fs::path(frame->presetFolder1), fs::path(temp_.File("documents")) / "Tessaray" / "Velura Presets" / "");
    EXPECT_EQ(fs::path(frame->presetFolder2), fs::path(Host::presetFolder) / "");
}

TEST_F(Application, SettingsAppliedWithOkAreThereAtTheNextStart)
{
    const std::string photo = CopyOfPortrait("kept.png");
    SkinUIApp* frame = Start({photo});
    ASSERT_NE(frame, nullptr);
    frame->EditedSet()->SetNumber(42, VQ::Skin::kSharpenAmount);
    frame->EditedSet()->SetNumber(7, VQ::Skin::kGrain);
    Press(*frame, wxID_OK);
    ASSERT_TRUE(FrameGone());
    shell_.reset();

    frame = Start({});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->EditedSet()->GetNumber(VQ::Skin::kSharpenAmount), 42);
    EXPECT_EQ(frame->EditedSet()->GetNumber(VQ::Skin::kGrain), 7);
}

// "Use GPU" is unticked and greyed for a session without a device, but what
// OK saves is the user's choice: on by default, so a device that comes later
// is used; off once the user unticked it while a device was there, with or
// without a device at the starts in between.
TEST_F(Application, UseGpuIsSavedAsTheUserChoseItNotAsASessionWithoutADeviceHadIt)
{
    ASSERT_TRUE(VQ::Testing::HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed";
    VQ::Testing::GpuSettingsHome gpuHome;  // the GPU layer's settings and caches
    struct Session {
        bool device;
        bool shown;    // the box's tick at start
        bool untick;   // the user unticks it before OK
    };
    const Session sessions[] = {
        {false, false, false},
        {true, true, true},
        {false, false, false},
        {true, false, false},
    };
    int n = 0;
    for (const Session& s : sessions) {
        SCOPED_TRACE("start " + std::to_string(++n));
        VQ::Testing::ScopedEnv device("VELURA_OPENCL_DEVICE", s.device ? "cpu" : nullptr);
        SkinUIApp* frame = Start({});
        ASSERT_NE(frame, nullptr);
        ASSERT_NE(frame->useGpuCheck, nullptr);
        EXPECT_EQ(frame->useGpuCheck->IsEnabled(), s.device);
        EXPECT_EQ(frame->useGpuCheck->GetValue(), s.shown);
        EXPECT_EQ(frame->EditedSet()->GetBool(VQ::Skin::kUseGPU), s.shown);
        if (s.untick) {
            frame->EditedSet()->SetBool(false, VQ::Skin::kUseGPU);
            frame->TransferDataToWindow();
        }
        Press(*frame, wxID_OK);
        ASSERT_TRUE(FrameGone());
        EXPECT_EQ(shell_->Finish(), 0);
        shell_.reset();
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

} // namespace
