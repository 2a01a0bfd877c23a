// The plug-in's modal windows on a real display: the runner starts the
// toolkit once for the process, answers OK or Cancel, hands the host-call
// lock to a worker while the window runs, gives the editor's window back,
// and takes part in the start selector through the test editor.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>

#include "editor/TestEditor.h"
#include "host/Exception.h"
#include "ps/DescriptorKeys.h"
#include "ps/ModalWindow.h"
#include "ps/PluginEntry.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"
#include "support/OpenCLTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

// A dialog that ends itself with answer as soon as its loop runs; check
// runs inside the loop first.
wxDialog* Answering(wxWindow* parent, int answer, std::function<void(wxDialog&)> check = {})
{
    auto* d = new wxDialog(parent, wxID_ANY, "Velura");
    new wxButton(d, wxID_OK, "OK");
    d->CallAfter([d, answer, check] {
        if (check)
            check(*d);
        d->EndModal(answer);
    });
    return d;
}

TEST(ModalWindow, OkIsTrueAndCancelFalse)
{
    Host host;
    FilterRecord record{};
    host.filterRecord = &record;
    for (const int answer : {wxID_OK, wxID_CANCEL}) {
        bool yielding = false;
        const bool ok = RunModalWindow(host, nullptr, [&](Host& h, void*, wxWindow* parent) {
            EXPECT_EQ(&h, &host);
            EXPECT_NE(parent, nullptr) << "a stand-in parents the window";
            return Answering(parent, answer, [&](wxDialog&) { yielding = host.lock.InYieldMode(); });
        });
        EXPECT_EQ(ok, answer == wxID_OK);
        EXPECT_TRUE(yielding) << "the lock yields while the window runs";
        EXPECT_FALSE(host.lock.InYieldMode());
    }
}

// The editor's window is the parent, disabled while the window runs and
// enabled again afterwards, also after an exception.
TEST(ModalWindow, TheEditorsWindowIsGivenBack)
{
    ASSERT_TRUE(EnsureWindowToolkit());
    auto* editorWindow = new wxFrame(nullptr, wxID_ANY, "Editor");
    editorWindow->Show();
    Host host;
    FilterRecord record{};
    record.platformData = editorWindow;
    host.filterRecord = &record;
    bool enabledDuring = true;
    EXPECT_TRUE(RunModalWindow(host, nullptr, [&](Host&, void*, wxWindow* parent) {
        EXPECT_EQ(parent, editorWindow);
        return Answering(parent, wxID_OK, [&](wxDialog&) { enabledDuring = editorWindow->IsThisEnabled(); });
    }));
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(editorWindow->IsThisEnabled());
    EXPECT_THROW(RunModalWindow(host, nullptr,
                                [&](Host&, void*, wxWindow*) -> wxDialog* { throw std::runtime_error("factory"); }),
                 std::runtime_error);
    EXPECT_TRUE(editorWindow->IsThisEnabled());
    EXPECT_FALSE(host.lock.InYieldMode());
    delete editorWindow;
}

// A worker (the preview thread) asks for the lock while the window runs;
// the editor's thread hands it over when it yields.
TEST(ModalWindow, AWorkerGetsTheLockWhileTheWindowRuns)
{
    Host host;
    FilterRecord record{};
    host.filterRecord = &record;
    std::atomic<bool> done{false};
    std::thread worker;
    const bool ok = RunModalWindow(host, nullptr, [&](Host&, void*, wxWindow* parent) {
        auto* d = new wxDialog(parent, wxID_ANY, "Velura");
        d->Bind(wxEVT_IDLE, [&, d](wxIdleEvent& e) {
            host.lock.Yield();
            if (done && d->IsModal())
                d->EndModal(wxID_OK);
            else
                e.RequestMore();
        });
        d->CallAfter([&] {
            worker = std::thread([&] {
                HostCallLock::Guard guard(&host.lock);
                done = true;
            });
        });
        return d;
    });
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(done);
}

// The start selector with a dialog: OK renders, Cancel answers -128 and
// leaves the document.
class WithDialog : public Host {
public:
    bool ShowParameterDialog(VQ::Host::Param::Parameters*) override
    {
        ++shown;
        return RunModalWindow(*this, nullptr,
                              [](Host&, void*, wxWindow* parent) { return Answering(parent, answer); });
    }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&,
                const std::vector<Layer*>*) override
    {
        output.CopyOverlap(input);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x)
                *output.PixelAddress(x, y, 0) = 255 - *output.PixelAddress(x, y, 0);
    }
    static inline int answer = wxID_OK;
    static inline int shown = 0;
};

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    WithDialog host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
}

TEST(ModalWindow, StartRendersOnOkAndKeepsTheDocumentOnCancel)
{
    for (const int answer : {wxID_OK, wxID_CANCEL}) {
        Document doc;
        doc.width = 12;
        doc.height = 7;
        doc.pixels.assign(12 * 7 * 3, 40);
        TestEditor editor(doc);
        WithDialog::answer = answer;
        WithDialog::shown = 0;
        const int16_t result = editor.RunFilter(Entry);
        EXPECT_EQ(WithDialog::shown, 1);
        if (answer == wxID_OK) {
            EXPECT_EQ(result, 0) << editor.ErrorString();
            EXPECT_EQ(*doc.At(3, 2, 0), 215);
            EXPECT_EQ(*doc.At(3, 2, 1), 40);
        } else {
            EXPECT_EQ(result, userCanceledErr);
            EXPECT_EQ(*doc.At(3, 2, 0), 40);
        }
    }
}

// The about selector through the built plug-in's road: the box shows the
// product's text and OK closes it.
TEST(ModalWindow, TheAboutBoxShowsTheProductsText)
{
    // The GPU lines open the drivers' devices, whose settings live here.
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    std::string shown;
    ModalAnswerHook() = [&](wxDialog& d) {
        if (auto* text = d.FindWindow("staticText"))
            shown = text->GetLabel().utf8_string();
        return wxID_OK;
    };
    Document doc;
    doc.width = doc.height = 4;
    doc.pixels.assign(48, 0);
    TestEditor editor(doc);
    editor.windowAnswer = 0;
    editor.Run(PluginSelectorCallback, filterSelectorAbout);
    ModalAnswerHook() = nullptr;
    EXPECT_EQ(editor.result, 0);
    EXPECT_EQ(shown.rfind("Velura Legacy 6.0.2\nSkin smoothing\n\nTessaray\n\nOpenCL: ", 0), 0u) << shown;
    EXPECT_NE(shown.find("\n\nCUDA: "), std::string::npos) << shown;
}

// With an OpenCL device usable (PoCL, named as a user without a GPU would
// name it) the about box shows the OpenCL switch on and no CUDA switch;
// unticking it writes "Enabled" off into the OpenCL settings file and the
// text says so at once.
TEST(ModalWindow, TheAboutBoxSwitchesOpenClOffInItsSettingsFile)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "no CPU OpenCL device (pocl-opencl-icd)";
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", "cpu"};
    std::string before, after;
    bool openClOn = false, cudaSwitch = true;
    ModalAnswerHook() = [&](wxDialog& d) {
        auto* text = d.FindWindow("staticText");
        before = text->GetLabel().utf8_string();
        cudaSwitch = d.FindWindow(7001) != nullptr;
        if (auto* box = dynamic_cast<wxCheckBox*>(d.FindWindow(7000))) {
            openClOn = box->GetValue();
            box->SetValue(false);
            wxCommandEvent click(wxEVT_CHECKBOX, 7000);
            click.SetEventObject(box);
            d.GetEventHandler()->ProcessEvent(click);
        }
        after = text->GetLabel().utf8_string();
        return wxID_OK;
    };
    Document doc;
    doc.width = doc.height = 4;
    doc.pixels.assign(48, 0);
    TestEditor editor(doc);
    editor.windowAnswer = 0;
    editor.Run(PluginSelectorCallback, filterSelectorAbout);
    ModalAnswerHook() = nullptr;
    EXPECT_EQ(editor.result, 0);
    EXPECT_TRUE(openClOn);
    EXPECT_FALSE(cudaSwitch);
    EXPECT_NE(before.find("\n\nOpenCL: Enabled.\n"), std::string::npos) << before;
    EXPECT_NE(after.find("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt"), std::string::npos)
        << after;
    EXPECT_NE(VQ::Testing::ReadText(folder.Path() + "/data/Tessaray/VQ_OpenCL_Devices.txt").find("\tEnabled = No\n"),
              std::string::npos);
}

} // namespace
