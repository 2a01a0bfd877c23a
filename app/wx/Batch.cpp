// Applying the settings to every image of the list: a worker renders each
// image tile by tile into a scratch buffer and writes it over its file only
// when the whole image rendered. The worker never opens a box: it queues
// its messages, and the user-interface thread shows them after the join.
//
// Decoding and encoding take most of a batch's time, each on one thread.
// The batch therefore reads the next image and writes the previous one on
// threads of their own while the worker renders, and keeps its pixel memory
// from one image to the next. A file is never read while a write to it is
// on its way, so an image listed twice is read the second time as the
// first pass wrote it.
#include <sys/stat.h>

#include <new>
#include <stdexcept>
#include <string>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

namespace {

// Whether two paths name different files; when either cannot be looked at,
// they might not.
bool DistinctFiles(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino;
}

// Writes a rendered image on a thread of its own. One write at a time; the
// layer it writes is left alone by everyone else until Finish.
class BackgroundWrite {
public:
    explicit BackgroundWrite(Host& host) : host_(host) {}
    ~BackgroundWrite() { Finish(); }
    BackgroundWrite(const BackgroundWrite&) = delete;
    BackgroundWrite& operator=(const BackgroundWrite&) = delete;

    void Start(Layer& output, const std::string& path)
    {
        Finish();
        output_ = &output;
        path_ = path;
        thread_.Start(&BackgroundWrite::Run, this);
        if (!thread_.Running())
            Run(this);
    }
    void Finish()
    {
        thread_.Join();
        output_ = nullptr;
        path_.clear();
    }
    // A file is read only once a write to it has finished, so that an image
    // listed twice is read the second time as the first pass wrote it.
    void FinishBeforeReading(const std::string& path)
    {
        if (!path_.empty() && !DistinctFiles(path_, path))
            Finish();
    }

private:
    // Failures are queued like the worker's own; the worker takes them once
    // the write has finished.
    static void Run(void* self)
    {
        BackgroundWrite& w = *static_cast<BackgroundWrite*>(self);
        try {
            WriteScratchImageTo(w.host_, *w.output_, w.path_);
        } catch (const std::bad_alloc&) {
            w.host_.AddMessage("Out of memory");
        } catch (const std::exception& e) {
            w.host_.AddMessage(e.what());
        } catch (...) {
            w.host_.AddMessage("Unknown error");
        }
    }

    Host& host_;
    VQ::Host::System::ThreadHandle thread_;
    Layer* output_ = nullptr;
    std::string path_;
};

// The pixel memory of one image's render, the read of the next image and
// the write of the one before. A batch keeps the memory from one image to
// the next: a photograph's buffers are tens of megabytes, and fresh memory
// costs a page fault and a page of zeros from the kernel for every 4 KiB of
// it, each time.
struct ImageBuffers {
    explicit ImageBuffers(Host* host) : input(host), output(host), ahead(*host), write(*host) {}
    // Gives the memory back (a failed image, out of memory above all), once
    // the read and the write that may still use it have finished.
    void Release()
    {
        ahead.Release();
        write.Finish();
        input.Reset();
        output.Reset();
    }
    Layer input, output;
    // Declared last: they finish before the layers go.
    ImageReadAhead ahead;
    BackgroundWrite write;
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

// Processes the current image; nextPath, when not empty, is read ahead
// while this image renders.
void ProcessImageWith(Host& host, Param::Parameters* set, ImageBuffers& buffers, const std::string& nextPath);

} // namespace

void Host::Apply()
{
    SaveSettings();
    RunBatch();
}

void Host::RunBatch()
{
    imagesSaved.store(0);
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
    ReportBatch(SupportsImageList() ? imagePaths.size() : 1);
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
    auto takeMessages = [&] {
        const std::string queued = host.TakeMessages();
        if (!queued.empty()) {
            failed = true;
            host.ShowMessage(queued, "Error", 1);
        }
    };
    // A file the user was told OK leaves as it is, and agreed, is neither
    // read nor rendered; it is no failure, though the exit status says a
    // file was left.
    auto leftAsTold = [&](const std::string& path) {
        for (const auto& told : host.leftAsTold)
            if (told.first == path)
                return true;
        return false;
    };
    bool left = false;
    for (uint64_t i = 0; i < n && !host.cancelled.load(); ++i) {
        if (leftAsTold(host.ImagePath(int64_t(i)))) {
            left = true;
        } else {
            // An image that runs out of memory while the next one is read
            // ahead is tried once more alone, with every buffer given back
            // first.
            const std::string next = i + 1 < n ? host.ImagePath(int64_t(i + 1)) : std::string();
            bool alone = next.empty() || leftAsTold(next), interrupted = false;
            // The batch's last box names each file left with why.
            const std::string unable = "Unable to save " + host.ImagePath(int64_t(i)) + ": ";
            for (bool again = true; again;) {
                again = false;
                try {
                    host.SwitchParameters(i);
                    ProcessImageWith(host, host.CurrentParameters(), buffers, alone ? std::string() : next);
                } catch (const std::bad_alloc&) {
                    buffers.Release();
                    again = !alone;
                    alone = true;
                    if (!again)
                        report(unable + "Out of memory");
                } catch (const VQ::Interrupted&) {
                    interrupted = true;
                } catch (const std::exception& e) {
                    buffers.Release();
                    report(unable + e.what());
                } catch (...) {
                    buffers.Release();
                    report(unable + "Unknown error");
                }
            }
            if (interrupted)
                break;
            takeMessages();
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
    // The last write's messages count before the batch ends.
    buffers.write.Finish();
    takeMessages();
    if (failed || left)
        host.batchFailed.store(true);
    host.finishCode.store(host.cancelled.load() || failed || left ? -1 : 1);
    if (host.notifyProgress)
        host.notifyProgress();
}

void Host::ProcessImage(Param::Parameters* set)
{
    ImageBuffers buffers(this);
    ProcessImageWith(*this, set, buffers, {});
    buffers.write.Finish();
}

namespace {

void ProcessImageWith(Host& host, Param::Parameters* set, ImageBuffers& buffers, const std::string& nextPath)
{
    int32_t tileW = 256, tileH = 256;
    const std::string path = host.ImagePath(Layer::kCurrentImage);
    buffers.write.FinishBeforeReading(path);
    // A photograph another program replaced or changed since the user saw
    // it is neither retouched with the settings and face set-up made for the
    // one they saw nor saved over.
    if (const std::string changed = ChangedSinceRead(path); !changed.empty()) {
        buffers.ahead.Forget();
        host.AddMessage("Unable to save " + path + ": " + changed);
        return;
    }
    VQ::IP::Rect image = host.GetImageBounds();
    if (image.x1 <= image.x0 || image.y1 <= image.y0) {
        buffers.ahead.Forget();
        return;
    }
    Layer& input = buffers.input;
    Layer& output = buffers.output;
    Layer extra(&host), tile(&host);
    // The next image is read while this one is read (when it was not read
    // ahead), is analysed, renders and is written. This image's file is
    // written next: a next image in the same file is read after that.
    bool nextStarted = false;
    auto startNext = [&] {
        nextStarted = true;
        if (nextPath.empty() || host.cancelled.load() || !DistinctFiles(nextPath, path))
            return;
        buffers.write.FinishBeforeReading(nextPath);
        buffers.ahead.Start(nextPath);
    };
    if (!buffers.ahead.Take(input, path)) {
        startNext();
        if (!LoadImageReusingMemory(input, Layer::kCurrentImage))
            return;
    }
    if (!nextStarted)
        startNext();
    // The tiles cover the pixels that were read: a file replaced since its
    // size was read (by another program, while the window was open) may
    // now be larger or smaller, and tiles over the old size would leave
    // parts of the output unwritten.
    image = {0, 0, input.rect.x1 - input.rect.x0, input.rect.y1 - input.rect.y0};
    // The automatic set-up analyses a reduced copy of the image: made from
    // the pixels just read, it is the copy a reduced read of the file would
    // give, without decoding the photograph twice.
    {
        struct AnalysisSource {
            Host& host;
            ~AnalysisSource() { host.analysisSource = nullptr; }
        } analysisSource{host};
        if (FullLoadKeepsDepth(host))
            host.analysisSource = &input;
        host.renderScale.store(1.0f);
        host.PrepareRender(set, image);
        host.PrepareRegion(set, image);
    }
    host.GetLayerSize(image, tileW, tileH);
    if (tileW <= 0 || tileH <= 0)
        throw std::invalid_argument("Invalid tile size");
    // The output memory is the previous image's until its write is done.
    buffers.write.Finish();
    AllocateLikeReusing(output, input);
    const int64_t width = int64_t(input.rect.x1) - input.rect.x0, height = int64_t(input.rect.y1) - input.rect.y0;
    const int64_t rows = (height + tileH - 1) / tileH, columns = (width + tileW - 1) / tileW;
    auto& level2 = host.progressState.level[2];
    if (!level2.keep)
        level2 = {0, static_cast<uint64_t>(rows * columns), 1, 0};
    // What the first tile renders for the whole image is kept for the
    // others, and given back before the image is written.
    struct Tiling {
        Host& host;
        explicit Tiling(Host& h) : host(h) { host.tilingImage.store(true); }
        void End()
        {
            if (!host.tilingImage.exchange(false))
                return;
            host.ImageTilesDone();
        }
        ~Tiling() { End(); }
    } tiling(host);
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
    tiling.End();
    // Nothing is written once the user has cancelled.
    if (host.cancelled.load())
        throw VQ::Interrupted();
    buffers.write.Start(output, path);
}

} // namespace

} // namespace VQ::Host::App
