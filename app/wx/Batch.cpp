// Applying the settings to every image of the list: a worker renders each
// image tile by tile into a scratch buffer and writes it over its file only
// when the whole image rendered. The worker never opens a box: it queues
// its messages, and the user-interface thread shows them after the join.
#include <new>
#include <stdexcept>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

namespace {

// The pixel memory of one image's render. A batch keeps it from one image
// to the next: a photograph's buffers are tens of megabytes, and fresh
// memory costs a page fault and a page of zeros from the kernel for every
// 4 KiB of it, each time.
struct ImageBuffers {
    explicit ImageBuffers(Host* host) : input(host), output(host) {}
    void Release()
    {
        input.Reset();
        output.Reset();
    }
    Layer input, output;
};

// AllocateLike, keeping the layer's own memory when it holds enough.
void AllocateLikeReusing(Layer& layer, const Layer& other)
{
    if (!ReuseMemoryFor(layer, other.rect, other.bits)) {
        layer.AllocateLike(other);
        return;
    }
    layer.bounds = other.bounds;
    layer.scale = other.scale;
    layer.channels = other.channels;
    layer.alpha = other.alpha || (layer.host() && layer.host()->HasAlpha());
}

void ProcessImageWith(Host& host, Param::Parameters* set, ImageBuffers& buffers);

} // namespace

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
    // only the user's cancel ends it early. A failed image gives its memory
    // back, out of memory above all.
    ImageBuffers buffers(&host);
    for (uint64_t i = 0; i < n && !host.cancelled.load(); ++i) {
        try {
            host.SwitchParameters(i);
            ProcessImageWith(host, host.CurrentParameters(), buffers);
        } catch (const std::bad_alloc&) {
            buffers.Release();
            report("Out of memory");
        } catch (const VQ::Interrupted&) {
            break;
        } catch (const std::exception& e) {
            buffers.Release();
            report(e.what());
        } catch (...) {
            buffers.Release();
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
    ImageBuffers buffers(this);
    ProcessImageWith(*this, set, buffers);
}

namespace {

void ProcessImageWith(Host& host, Param::Parameters* set, ImageBuffers& buffers)
{
    int32_t tileW = 256, tileH = 256;
    const VQ::IP::Rect image = host.GetImageBounds();
    if (image.x1 <= image.x0 || image.y1 <= image.y0)
        return;
    host.renderScale.store(1.0f);
    host.PrepareRender(set, image);
    host.PrepareRegion(set, image);
    host.GetLayerSize(image, tileW, tileH);
    if (tileW <= 0 || tileH <= 0)
        throw std::invalid_argument("Invalid tile size");

    Layer& input = buffers.input;
    Layer& output = buffers.output;
    Layer extra(&host), tile(&host);
    if (!LoadImageReusingMemory(input, Layer::kCurrentImage))
        return;
    AllocateLikeReusing(output, input);
    const int64_t width = int64_t(input.rect.x1) - input.rect.x0, height = int64_t(input.rect.y1) - input.rect.y0;
    const int64_t rows = (height + tileH - 1) / tileH, columns = (width + tileW - 1) / tileW;
    auto& level2 = host.progressState.level[2];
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
            host.Render(set, input, tile, extra, 0);
            if (level2.count > 1) {
                host.Progress(0, 1, 1);
                ++level2.index;
            }
        }
    }
    // Nothing is written once the user has cancelled.
    if (host.cancelled.load())
        throw VQ::Interrupted();
    host.WriteScratchImage(output);
}

} // namespace

} // namespace VQ::Host::App
