// The application's about box over its real plug-in with an OpenCL device
// usable (PoCL, named with VELURA_OPENCL_DEVICE=cpu): the box opens with the
// OpenCL line and its switch on, and no CUDA switch (no CUDA driver here);
// unticking "Enable OpenCL" writes the device's "Enabled" into the OpenCL
// settings file and the text shows the driver's word for it at once; after
// the box the next render runs on the CPU, and ticking it again brings the
// device back.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include <string>

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppAbout.h"
#include "gpgpu/DriverOps.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/ui/WxTestSupport.h"
#include "ui/AboutDialog.h"

namespace {

using namespace VQ::Skin;
using VQ::About::AboutWxDialog;
using VQ::Host::App::Layer;
using VQ::Host::App::SkinPluginApp;

// What the test saw of the running box.
struct Seen {
    std::string before, after;
    bool openClSwitch = false, openClOn = false, cudaSwitch = true;
};

// Reads the box, sets the OpenCL switch to `tick` as a click would, reads
// the text again and closes the box with OK.
void AnswerTheBox(Seen& seen, bool tick)
{
    wxTheApp->CallAfter([&seen, tick] {
        for (wxWindow* w : wxTopLevelWindows) {
            auto* box = dynamic_cast<AboutWxDialog*>(w);
            if (!box || !box->IsModal())
                continue;
            auto* text = static_cast<wxStaticText*>(box->FindWindow("staticText"));
            seen.before = text->GetLabel().utf8_string();
            auto* openCl = dynamic_cast<wxCheckBox*>(box->FindWindow(VQ::About::kIdEnableOpenCl));
            seen.openClSwitch = openCl != nullptr;
            seen.cudaSwitch = box->FindWindow(VQ::About::kIdEnableCuda) != nullptr;
            if (openCl) {
                seen.openClOn = openCl->GetValue();
                openCl->SetValue(tick);
                wxCommandEvent click(wxEVT_CHECKBOX, VQ::About::kIdEnableOpenCl);
                click.SetEventObject(openCl);
                box->GetEventHandler()->ProcessEvent(click);
            }
            seen.after = text->GetLabel().utf8_string();
            box->EndModal(wxID_OK);
        }
    });
}

class AboutOnPocl : public VQ::Testing::OpenCLTest {
protected:
    VQ::Testing::ScopedEnv device_{"VELURA_OPENCL_DEVICE", "cpu"};
};

TEST_F(AboutOnPocl, UntickingOpenClSwitchesTheDeviceOffInItsSettingsFile)
{
    if (!wxTheApp)
        GTEST_SKIP() << "needs a display";
    SkinPluginApp plugin;
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kAutoMask);
    params.SetBool(false, kAutoSetup);
    params.SetBool(true, kUseGPU);
    Layer source(&plugin), out(&plugin);
    source.Allocate({0, 0, 16, 12}, 8);
    out.Allocate(source.rect, 8);
    plugin.Render(params, source, out, nullptr, nullptr);
    ASSERT_TRUE(plugin.lastRenderOnDevice);

    Seen seen;
    AnswerTheBox(seen, false);
    // OpenCL ends off; CUDA, without a switch, answers its present state
    // (unusable: off).
    EXPECT_EQ(VQ::ShowSkinAbout(nullptr, plugin), 1);
    EXPECT_TRUE(seen.openClSwitch);
    EXPECT_TRUE(seen.openClOn);
    EXPECT_FALSE(seen.cudaSwitch);
    EXPECT_NE(seen.before.find("\n\nOpenCL: Enabled.\n"), std::string::npos) << seen.before;
    EXPECT_NE(seen.after.find("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt\n\nCUDA: "),
              std::string::npos)
        << seen.after;
    EXPECT_NE(VQ::Testing::ReadText(SettingsFile()).find("\tEnabled = No\n"), std::string::npos);
    plugin.Render(params, source, out, nullptr, nullptr);
    EXPECT_FALSE(plugin.lastRenderOnDevice);

    // The box shows the switch off now; ticking it brings the device back.
    Seen again;
    AnswerTheBox(again, true);
    EXPECT_EQ(VQ::ShowSkinAbout(nullptr, plugin), 2);
    EXPECT_TRUE(again.openClSwitch);
    EXPECT_FALSE(again.openClOn);
    EXPECT_NE(again.before.find("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt"), std::string::npos);
    EXPECT_NE(again.after.find("\n\nOpenCL: Enabled.\n"), std::string::npos) << again.after;
    plugin.Render(params, source, out, nullptr, nullptr);
    EXPECT_TRUE(plugin.lastRenderOnDevice);
    EXPECT_EQ(plugin.currentContext->ops, &VQ::GPGPU::OpenCLDriver());
}

} // namespace
