// Applying the settings to every image of the list: a worker renders each
// image tile by tile into a scratch buffer and writes it over its file only
// when the whole image rendered. The worker never opens a box: it queues
// its messages, and the user-interface thread shows them after the join.
#include <new>
#include <stdexcept>

#include "app/core/AppHost.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

void Host::Apply()
{
    SaveSettings();
    RunBatch();
}

void Host::RunBatch()
{
    cancelled.store(false);
    finishCode.store(0);
    batchRunning.store(true);
    {
        VQ::Host::System::ThreadHandle worker;
        struct JoinOnExit {
            VQ::Host::System::ThreadHandle& t;
            ~JoinOnExit() { t.Join(); }
        } join{worker};
        worker.Start(&Host::BatchWorker, this);
        if (!worker.Running()) {
            AddMessage("Unable to start the batch");
            finishCode.store(-1);
        } else if (runModal) {
            // The modal loop ends when the worker finishes, or when the user
            // cancels or closes it: then the worker stops before its next write.
            runModal();
            if (finishCode.load() == 0)
                cancelled.store(true);
        }
    }
    batchRunning.store(false);
    FlushMessages();
}

void Host::BatchWorker(void* argument)
{
    Host& host = *static_cast<Host*>(argument);
    bool failed = false;
    auto report = [&](const std::string& text) {
        failed = true;
        host.ShowMessage(text, "Error", 0x2001);
    };
    try {
        host.ResetRenderState();
    } catch (...) {
        report("Unknown error");
    }
    uint64_t n = host.imagePaths.size();
    host.preview8Bit.store(false);
    if (!host.SupportsImageList())
        n = 1;
    auto& level3 = host.progressState.level[3];
    if (!level3.keep)
        level3 = {0, n, 1, 0};
    // One image's failure is reported and the batch goes on with the next;
    // only the user's cancel ends it early.
    for (uint64_t i = 0; i < n && !host.cancelled.load(); ++i) {
        try {
            host.SwitchParameters(i);
            host.ProcessImage(host.CurrentParameters());
        } catch (const std::bad_alloc&) {
            report("Out of memory");
        } catch (const VQ::Interrupted&) {
            break;
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("Unknown error");
        }
        const std::string queued = host.TakeMessages();
        if (!queued.empty()) {
            failed = true;
            host.ShowMessage(queued, "Error", 1);
        }
        if (host.cancelled.load())
            break;
        if (level3.count > 1) {
            try {
                host.Progress(0, 1, 1);
            } catch (const VQ::Interrupted&) {
                break;
            }
            ++level3.index;
        }
    }
    host.finishCode.store(host.cancelled.load() || failed ? -1 : 1);
    if (host.notifyProgress)
        host.notifyProgress();
}

void Host::ProcessImage(Param::Parameters* set)
{
    int32_t tileW = 256, tileH = 256;
    const VQ::IP::Rect image = GetImageBounds();
    if (image.x1 <= image.x0 || image.y1 <= image.y0)
        return;
    renderScale.store(1.0f);
    PrepareRender(set, image);
    PrepareRegion(set, image);
    GetLayerSize(image, tileW, tileH);
    if (tileW <= 0 || tileH <= 0)
        throw std::invalid_argument("Invalid tile size");

    Layer input(this), output(this), extra(this), tile(this);
    if (!input.LoadImage(Layer::kCurrentImage, 1.0f, true))
        return;
    output.AllocateLike(input);
    const int64_t width = int64_t(input.rect.x1) - input.rect.x0, height = int64_t(input.rect.y1) - input.rect.y0;
    const int64_t rows = (height + tileH - 1) / tileH, columns = (width + tileW - 1) / tileW;
    auto& level2 = progressState.level[2];
    if (!level2.keep)
        level2 = {0, static_cast<uint64_t>(rows * columns), 1, 0};
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
            VQ::IP::Rect t;
            t.x0 = static_cast<int32_t>(image.x0 + c * tileW);
            t.y0 = static_cast<int32_t>(image.y0 + r * tileH);
            t.x1 = static_cast<int32_t>(std::min<int64_t>(int64_t(t.x0) + tileW, image.x1));
            t.y1 = static_cast<int32_t>(std::min<int64_t>(int64_t(t.y0) + tileH, image.y1));
            tile.ViewOf(output, t);
            Render(set, input, tile, extra, 0);
            if (level2.count > 1) {
                Progress(0, 1, 1);
                ++level2.index;
            }
        }
    }
    // Nothing is written once the user has cancelled.
    if (cancelled.load())
        throw VQ::Interrupted();
    WriteScratchImage(output);
}

} // namespace VQ::Host::App
