// OK in the application's window on a 24-megapixel portrait JPEG: the real
// program's start-up on the file (automatic set-up, window shown), then a
// click on OK, timed to the file written, the window gone and the program's
// end done; beside it, in the same run and alternately, the batch alone on
// the same file. /0 presses OK once the preview is shown, as a user who looks
// first; /1 as soon as the window is there, with the preview's render
// queued. The time from the click to the progress dialog on the screen and
// to the click's return (file written) are given apart. OK must write the
// batch's bytes: the digests are given, and differing ones are an error.
// Needs a display (xvfb-run); without one the benchmark reports an error.
#include <benchmark/benchmark.h>
#include <wx/frame.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "BenchOkPhoto.h"
#include "BenchToolkit.h"
#include "app/ui/LightroomPresets.h"
#include "app/ui/SkinApp.h"
#include "app/ui/SkinUIApp.h"
#include "app/wx/ProgressDialog.h"
#include "support/ui/WxTestSupport.h"
#include "ui/MessageBox.h"

namespace {

using namespace VQ::Host::App;
using VQ::Bench::Digest;
using VQ::Bench::PortraitJpeg;
using VQ::Bench::RunOk;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The program's own folders (settings, documents) in the photograph's
// temporary folder, the environment as it was afterwards; message boxes
// answered and counted.
struct Surroundings {
    int boxes = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit Surroundings(const std::string& folder)
    {
        for (const char* name : {"XDG_CONFIG_HOME", "VELURA_DOCUMENTS_DIR", "VELURA_PUBLIC_DOCUMENTS_DIR"}) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        ::setenv("VELURA_DOCUMENTS_DIR", (folder + "/documents").c_str(), 1);
        ::setenv("VELURA_PUBLIC_DOCUMENTS_DIR", (folder + "/public").c_str(), 1);
        VQ::SetMessageBoxPresenter([this](wxWindow*, const wxString&, const wxString&, long) {
            ++boxes;
            return static_cast<int>(wxID_OK);
        });
        SetLightroomQuestion([](wxWindow*, const wxString&, const wxString&) { return static_cast<int>(wxID_NO); });
    }
    ~Surroundings()
    {
        SetLightroomQuestion(nullptr);
        VQ::SetMessageBoxPresenter(nullptr);
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
};

struct WindowTimes {
    double start = 0, preview = 0, okToDialog = 0, okToReturn = 0, okToEnd = 0;
};

// One start of the program on the photograph, then OK: once the preview is
// shown, or at once.
WindowTimes OkInTheWindow(const PortraitJpeg& photo, bool waitForPreview)
{
    WindowTimes t;
    const auto t0 = Clock::now();
    std::unique_ptr<AppShell> shell = MakeApplicationShell();
    shell->programFolder = photo.folder + "/program";
    shell->settingsFile = photo.folder + "/settings/settings.conf";
    if (!shell->Start({photo.path}))
        throw std::runtime_error("the program did not start");
    auto* frame = dynamic_cast<SkinUIApp*>(shell->Frame());
    if (!frame)
        throw std::runtime_error("no main window");
    const auto t1 = Clock::now();
    Viewer& v = frame->viewer;
    const bool shown = !waitForPreview || VQ::Testing::PumpUntil(
        [&] {
            return !v.IsRenderPending() && !v.snapshots.empty() && !v.snapshots[0].changed.load() &&
                   v.GetRenderRequest() == 0;
        },
        std::chrono::seconds(120));
    if (!shown)
        throw std::runtime_error("the preview never finished");
    const auto t2 = Clock::now();

    Clock::time_point dialog = t2;
    progressDialogShown = [&](ProgressDialog&) { dialog = Clock::now(); };
    wxCommandEvent press(wxEVT_BUTTON, wxID_OK);
    press.SetEventObject(frame->FindWindow(wxID_OK));
    frame->GetEventHandler()->ProcessEvent(press);
    const auto t3 = Clock::now();
    if (!VQ::Testing::PumpUntil([&] { return shell->Frame() == nullptr; }, std::chrono::seconds(120)))
        throw std::runtime_error("the window stayed after OK");
    const int code = shell->Finish();
    shell.reset();
    const auto t4 = Clock::now();
    progressDialogShown = nullptr;
    if (code != 0)
        throw std::runtime_error("OK failed");
    t.start = Ms(t0, t1);
    t.preview = Ms(t1, t2);
    t.okToDialog = Ms(t2, dialog);
    t.okToReturn = Ms(t2, t3);
    t.okToEnd = Ms(t2, t4);
    return t;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_AppWindowOkOverBatch(benchmark::State& state)
{
    if (!VQ::Bench::ToolkitReady()) {
        state.SkipWithError("no display");
        return;
    }
    static PortraitJpeg photo;
    Surroundings around(photo.folder);
    std::vector<double> ok, batch, ratios, start, preview, dialog, returned;
    uint32_t okDigest = 0, batchDigest = 0;
    for (auto _ : state) {
        photo.Restore();
        const WindowTimes w = OkInTheWindow(photo, state.range(0) == 0);
        okDigest = Digest(photo.path);
        photo.Restore();
        const auto b0 = Clock::now();
        RunOk(photo);
        const double b = Ms(b0, Clock::now());
        batchDigest = Digest(photo.path);
        ok.push_back(w.okToEnd);
        batch.push_back(b);
        ratios.push_back(w.okToEnd / b);
        start.push_back(w.start);
        preview.push_back(w.preview);
        dialog.push_back(w.okToDialog);
        returned.push_back(w.okToReturn);
    }
    state.counters["ok_ms"] = Median(ok);
    state.counters["batch_ms"] = Median(batch);
    state.counters["ratio"] = Median(ratios);
    state.counters["start_ms"] = Median(start);
    state.counters["preview_ms"] = Median(preview);
    state.counters["ok_to_dialog_ms"] = Median(dialog);
    state.counters["ok_to_return_ms"] = Median(returned);
    if (around.boxes != 0)
        state.SkipWithError("a message box was raised");
    else if (okDigest != batchDigest)
        state.SkipWithError("OK in the window wrote other bytes than the batch");
    char label[64];
    std::snprintf(label, sizeof label, "ok digest %08x batch digest %08x", unsigned(okDigest), unsigned(batchDigest));
    state.SetLabel(label);
}
BENCHMARK(BM_AppWindowOkOverBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
