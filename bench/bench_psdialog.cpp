// The plug-in's parameter dialog against the application's window on the
// same 24-megapixel photograph: from the call that opens the window to the
// first painted preview of the rendered result, the automatic set-up and the
// preset list included in both. The plug-in reads the editor's document
// (the test editor's, without channel ports); the application reads the
// photograph's JPEG file. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/dialog.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "app/core/SkinPluginApp.h"
#include "app/ui/AppViewer.h"
#include "app/ui/SkinUI.h"
#include "editor/TestEditor.h"
#include "ps/ModalWindow.h"
#include "ps/PluginEntry.h"
#include "ps/SkinDialog.h"
#include "skin/SkinParameters.h"
#include "support/ui/WxTestSupport.h"

// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

namespace {

using Clock = std::chrono::steady_clock;

bool Toolkit() { return std::getenv("DISPLAY") && (wxTheApp || VQ::Host::PS::EnsureWindowToolkit()); }

uint8_t Sample(int x, int y, int c, uint32_t& s, int w, int h)
{
    if (c == 0) {
        s = s * 1664525u + 1013904223u;
        return uint8_t(150 + x * 80 / w + (s >> 29));
    }
    if (c == 1)
        return uint8_t(100 + y * 60 / h + ((s >> 26) & 7));
    return uint8_t(80 + ((x + y) >> 7) % 40);
}

// The photograph: a JPEG for the application and the same pixels as the
// editor's document.
struct Photo {
    std::string folder, path;
    VQ::Testing::Document doc;
    Photo()
    {
        char pattern[] = "/tmp/velura-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const int w = VQ::Bench::kW, h = VQ::Bench::kH;
        doc.width = w;
        doc.height = h;
        doc.pixels.resize(size_t(w) * size_t(h) * 3);
        FIBITMAP* b = FreeImage_Allocate(w, h, 24);
        uint32_t s = 7;
        for (int y = 0; y < h; ++y) {
            uint8_t* p = FreeImage_GetScanLine(b, h - 1 - y);
            uint8_t* d = doc.pixels.data() + size_t(y) * size_t(w) * 3;
            for (int x = 0; x < w; ++x, p += 3, d += 3) {
                for (int c = 0; c < 3; ++c)
                    d[c] = Sample(x, y, c, s, w, h);
                p[FI_RGBA_RED] = d[0];
                p[FI_RGBA_GREEN] = d[1];
                p[FI_RGBA_BLUE] = d[2];
            }
        }
        path = folder + "/photo.jpg";
        FreeImage_Save(FIF_JPEG, b, path.c_str(), JPEG_QUALITYGOOD);
        FreeImage_Unload(b);
    }
    ~Photo()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Photo& SharedPhoto()
{
    static Photo photo;
    return photo;
}

// The application's viewer, counting the paints that show the finished
// render of the live settings.
class CountingViewer : public VQ::Host::App::Viewer {
public:
    using Viewer::Viewer;
    void PaintView(wxRect& rect, wxDC& dc, int& status) override
    {
        Viewer::PaintView(rect, dc, status);
        if (status == kStatusLive && rect.width > 0)
            ++livePaints;
    }
    int livePaints = 0;
};

void BM_AppWindowOpenToFirstPreview(benchmark::State& state)
{
    if (!Toolkit()) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return;
    }
    Photo& photo = SharedPhoto();
    for (auto _ : state) {
        const auto start = Clock::now();
        VQ::Host::App::SkinPluginApp plugin;
        plugin.AddImage(photo.path);
        plugin.preview8Bit.store(true);
        plugin.interactive = true;
        plugin.ResizeParameterSets();
        auto* set = plugin.CurrentParameters();
        set->SetBool(false, VQ::Skin::kUseGPU);
        auto* window = new VQ::Host::App::SkinUI<VQ::Host::App::SkinPluginApp, CountingViewer>(
            set, &plugin, nullptr, wxID_ANY, "Velura", wxDefaultPosition, wxSize(1200, 800));
        window->ClearPreviewState();
        window->StartWithImage();
        window->Show();
        const bool shown = VQ::Testing::PumpUntil([&] { return window->viewer.livePaints > 0; },
                                                  std::chrono::seconds(300));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        window->Destroy();
        VQ::Testing::PumpEvents();
        if (!shown) {
            state.SkipWithError("no preview");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_AppWindowOpenToFirstPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void Shipped(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    VQ::Host::PS::RunSelector(&VQ::Host::PS::PluginSelectorCallback, selector, record, data, result);
}

void BM_PsDialogOpenToFirstPreview(benchmark::State& state)
{
    if (!Toolkit()) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return;
    }
    Photo& photo = SharedPhoto();
    for (auto _ : state) {
        VQ::Testing::Document doc = photo.doc;
        VQ::Testing::TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerDisplay = true;
        for (int16_t s : {VQ::Host::PS::filterSelectorParameters, VQ::Host::PS::filterSelectorPrepare})
            editor.Run(&Shipped, s);
        bool shown = false;
        Clock::time_point opened;
        // The runner calls this from inside the dialog's loop: the dialog is
        // made, set up and shown by then.
        VQ::Host::PS::ModalAnswerHook() = [&](wxDialog& d) {
            auto* dialog = dynamic_cast<VQ::Host::PS::SkinDialog*>(&d);
            if (!dialog)
                return int(wxID_CANCEL);
            auto& v = dialog->viewer;
            size_t seen = 0;
            shown = VQ::Testing::PumpUntil(
                [&] {
                    const bool finished = !v.IsRenderPending() && !v.snapshots[0].changed &&
                                          v.snapshots[0].rendered && !v.results.empty() && v.results[0]->data;
                    if (!finished) {
                        seen = editor.displayed.size();
                        return false;
                    }
                    return editor.displayed.size() > seen;
                },
                std::chrono::seconds(300));
            opened = Clock::now();
            return int(wxID_CANCEL);
        };
        const auto start = Clock::now();
        editor.Run(&Shipped, VQ::Host::PS::filterSelectorStart);
        VQ::Host::PS::ModalAnswerHook() = nullptr;
        if (!shown) {
            state.SkipWithError("no preview");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(opened - start).count());
    }
}
BENCHMARK(BM_PsDialogOpenToFirstPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
