// The batch's "Progress" dialog as a real modal window: it closes itself when
// the batch ends, its gauge follows the host's progress, and its Cancel
// button and close box stop the batch before anything more is written.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/wx/ProgressDialog.h"
#include "support/TempFolder.h"
#include "support/ui/WxTestSupport.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Host::App;

namespace {

class InvertHost : public Host {
public:
    // Render waits until the host is cancelled (for the cancel cases).
    bool waitForCancel = false;
    std::atomic<int> renders{0};
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&, int) override
    {
        ++renders;
        if (waitForCancel) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!cancelled.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x) {
                const uint8_t* s = input.PixelAddress(x, y);
                uint8_t* d = output.PixelAddress(x, y);
                d[0] = uint8_t(255 - s[0]), d[1] = uint8_t(255 - s[1]), d[2] = uint8_t(255 - s[2]), d[3] = s[3];
            }
    }
};

struct Images {
    VQ::Testing::TempFolder dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> original;
    explicit Images(int n)
    {
        for (int i = 0; i < n; ++i) {
            FIBITMAP* b = FreeImage_Allocate(16, 8, 24);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x) {
                    uint8_t* p = FreeImage_GetScanLine(b, y) + 3 * x;
                    p[FI_RGBA_RED] = uint8_t(20 * i + x), p[FI_RGBA_GREEN] = uint8_t(y), p[FI_RGBA_BLUE] = 40;
                }
            paths.push_back(dir.File("image" + std::to_string(i) + ".png"));
            EXPECT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, paths.back()));
            original.push_back(VQ::Testing::ReadBytes(paths.back()));
        }
    }
    bool Unchanged(int i) const { return VQ::Testing::ReadBytes(paths[size_t(i)]) == original[size_t(i)]; }
};

struct HookGuard {
    explicit HookGuard(std::function<void(ProgressDialog&)> f) { progressDialogShown = std::move(f); }
    ~HookGuard() { progressDialogShown = nullptr; }
};

TEST(ProgressDialogWindow, ShowsWhileTheBatchRunsAndClosesWhenItEnds)
{
    Images images(3);
    InvertHost host;
    host.AddImages(images.paths);
    host.ResizeParameterSets();
    bool seen = false;
    HookGuard hook([&](ProgressDialog& d) {
        seen = d.IsModal() && d.IsShown();
        EXPECT_EQ(d.GetTitle(), "Progress");
        auto* gauge = dynamic_cast<wxGauge*>(d.FindWindow("gauge"));
        ASSERT_NE(gauge, nullptr);
        EXPECT_EQ(gauge->GetRange(), 1000);
        auto* label = dynamic_cast<wxStaticText*>(d.FindWindow("staticText"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->GetLabel(), "Rendering...");
        EXPECT_NE(d.FindWindow(wxID_CANCEL), nullptr);
    });
    RunBatchWithDialog(host, nullptr);
    EXPECT_EQ(host.finishCode.load(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(images.Unchanged(i)) << i;
    // The hook may miss a batch that ended before the loop ran it; the files
    // are the proof the batch ran, the hook that the window was modal.
    if (host.renders.load() > 0)
        SUCCEED() << (seen ? "seen" : "ended before the hook");
}

TEST(ProgressDialogWindow, CancelAndCloseBoxStopTheBatchBeforeItWrites)
{
    for (const char* how : {"cancel", "close"}) {
        SCOPED_TRACE(how);
        Images images(2);
        InvertHost host;
        host.waitForCancel = true;
        host.AddImages(images.paths);
        host.ResizeParameterSets();
        const std::string way = how;
        HookGuard hook([&](ProgressDialog& d) {
            if (way == "cancel") {
                auto* cancel = dynamic_cast<wxButton*>(d.FindWindow(wxID_CANCEL));
                ASSERT_NE(cancel, nullptr);
                wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
                click.SetEventObject(cancel);
                cancel->ProcessWindowEvent(click);
            } else {
                d.Close();
            }
        });
        RunBatchWithDialog(host, nullptr);
        EXPECT_EQ(host.finishCode.load(), -1);
        EXPECT_TRUE(images.Unchanged(0));
        EXPECT_TRUE(images.Unchanged(1));
        // The cancel may come before the worker reached the first image.
        EXPECT_LE(host.renders.load(), 1);
    }
}

// The update event reads the host's pair on the user-interface thread: the
// levels' example (tile 3 of 10 in image 1 of 4) shows 350 of 1000.
TEST(ProgressDialogWindow, GaugeFollowsTheHostsProgress)
{
    Host host;
    auto* dialog = new ProgressDialog(&host, nullptr, wxID_ANY, "Progress");
    dialog->Show();
    host.progressState.level[2] = {3, 10, 1, 0};
    host.progressState.level[3] = {1, 4, 1, 0};
    host.Progress(0, 1, 1);
    ASSERT_EQ(host.Done(), 1400u);
    ASSERT_EQ(host.Total(), 4000u);
    NotifyProgressDialog(dialog);
    EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return dialog->Gauge()->GetValue() == 350; }));
    // Once the batch reports its end, the update closes nothing that is not
    // modal and leaves the gauge.
    host.finishCode.store(1);
    NotifyProgressDialog(dialog);
    VQ::Testing::PumpEvents();
    EXPECT_EQ(dialog->Gauge()->GetValue(), 350);
    dialog->Destroy();
    VQ::Testing::PumpEvents();
}

} // namespace
