// The automatic set-up at 24 megapixels: the reduction to the analysis image
// (about 1 megapixel), face detection, landmarks and skin-tone estimation,
// whole and apart; and the cubic resampler against OpenCV's cubic resize.
// Argument: threads (0 = all cores).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support_colorkey.h"
#include "skin/Resample.h"
#include "skin/AutoSetup.h"
#include "skin/faces/Models.h"

using namespace VQ;
using namespace VQ::Bench;

namespace {

// The sample portrait enlarged into a 6000 x 4000 picture on a wall colour.
const cv::Mat& Picture24()
{
    // If the portrait can't be read, imread returns an empty matrix and the canvas stays a plain
    // wall. The benchmarks still run, and their face counters or the "no face" error show it.
    static cv::Mat rgba = [] {
        cv::Mat bgr = cv::imread(std::string(VELURA_BENCH_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR), big, out;
        cv::Mat canvas(kHeight, kWidth, CV_8UC3, cv::Scalar(170, 180, 190));
        if (!bgr.empty()) {
            // The portrait is stretched to a 4000 x 4000 square and placed at x = (6000 - 4000) /
            // 2 = 1000, so it fills the full height and columns 1000 to 4999. Size and type match
            // the canvas region, so copyTo writes into the canvas instead of allocating a new
            // matrix.
            cv::resize(bgr, big, cv::Size(kHeight, kHeight), 0, 0, cv::INTER_CUBIC);
            big.copyTo(canvas(cv::Rect((kWidth - kHeight) / 2, 0, kHeight, kHeight)));
        }
        cv::cvtColor(canvas, out, cv::COLOR_BGR2RGBA);
        return out;
    }();
    return rgba;
}

// Describes pixels without owning or copying them, so the memory must outlive the view. The far
// corner is set to the width and height, making the whole view the active area.
Faces::Image View(const uint8_t* data, int64_t stride, int w, int h)
{
    Faces::Image i;
    i.pixels = data;
    i.rowStride = stride;
    i.width = w;
    i.height = h;
    i.x1 = w;
    i.y1 = h;
    return i;
}

Skin::Models::Factory& Models()
{
    // One factory serves every benchmark in the process. Its data path is relative.
    static Skin::Models::Factory f("data/");
    return f;
}

// The analysis copy: the whole picture reduced to at most 2^20 pixels.
IP::LayerPtr Reduce(IP::Host& host, const cv::Mat& m)
{
    // Both sides shrink by the same factor. For 6000 x 4000, s is about 0.2090, giving 1254 x 836
    // = 1048344 pixels; truncating both sides keeps the product under 1048576.
    const double s = std::sqrt(1048576.0 / (double(m.cols) * m.rows));
    Host::ResampleSource src{m.data, int32_t(m.step), 8, m.cols, m.rows};
    return Host::ResampleImage(host, src, int(m.cols * s), int(m.rows * s));
}

// The view borrows the layer's memory, so callers keep the LayerPtr in a variable for as long as
// the view is used.
Faces::Image ViewOf(const IP::Layer& l) { return View(l.Data(), l.RowStride(), l.Width(), l.Height()); }

// Keeps the detector's diagnostics out of the benchmark's table.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        // Text already buffered must go out before the descriptor changes, or it would end up in
        // /dev/null.
        std::fflush(stdout);
        saved = dup(1);
        FILE* null = std::fopen("/dev/null", "w");
        // After this, descriptor 1 is its own reference to /dev/null, so closing the stream below
        // does not undo the redirection.
        dup2(fileno(null), 1);
        std::fclose(null);
    }
    ~QuietStdout()
    {
        // Flushed while descriptor 1 still points to /dev/null, so leftover diagnostics are
        // dropped there. Restoring first would print them into the table.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_AutoSetup24MP(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    const cv::Mat& m = Picture24();
    Models().CreateDetectionModel(0);  // made once per process, not per image
    QuietStdout quiet;
    bool found = false;
    for (auto _ : state) {
        // The reduction is inside the loop, so this figure covers the whole path from the full
        // picture. The analysis sees the small image but is also given the rectangle of the large
        // one.
        IP::LayerPtr analysis = Reduce(h.wrapper, m);
        const Skin::AutoSetupResult r = Skin::RunAutoAnalysis(h.wrapper, ViewOf(*analysis), Models(), {0, 0, m.cols, m.rows});
        // Taken from the last pass. The counter shows 1 only if a face was found and the colours
        // were estimated; a 0 warns that the time does not stand for the full work.
        found = r.faceFound && r.colours.estimated;
        benchmark::DoNotOptimize(r.colours.dark);
    }
    state.counters["face"] = found;
}

// Each pass allocates a new layer and releases it at the end of the statement, so both costs are
// part of the time.
void BM_Reduce24MP(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    const cv::Mat& m = Picture24();
    for (auto _ : state)
        benchmark::DoNotOptimize(Reduce(h.wrapper, m)->Data());
}

void BM_Detector(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    // Reduced once before the loop, so only detection is timed.
    IP::LayerPtr analysis = Reduce(h.wrapper, Picture24());
    auto model = Models().CreateDetectionModel(0);
    QuietStdout quiet;
    std::vector<Faces::Face> faces;
    for (auto _ : state)
        Skin::DetectFaces(h.wrapper, faces, ViewOf(*analysis), *model, 0.8f, 0.4f, 5000, 4, 0.0f);
    state.counters["faces"] = double(faces.size());
}

void BM_Landmarks(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    IP::LayerPtr analysis = Reduce(h.wrapper, Picture24());
    auto model = Models().CreateDetectionModel(0);
    auto landmarks = Models().CreateLandmarksModel();
    std::vector<Faces::Face> faces;
    {
        // The inner block ends the redirection right after detection, so neither the error path
        // nor the timed loop runs with standard output diverted.
        QuietStdout quiet;
        Skin::DetectFaces(h.wrapper, faces, ViewOf(*analysis), *model, 0.8f, 0.4f, 5000, 4, 0.0f);
    }
    // The loop needs faces[0], so an empty list has to leave here.
    if (faces.empty()) {
        state.SkipWithError("no face");
        return;
    }
    const Faces::Face& f = faces[0];
    // A window into the analysis image, not a copy: it starts at the face's top-left pixel and
    // keeps the full image's row stride. Fractions are cut off, so a face at x = 400.7 starts at
    // column 400.
    const Faces::Image crop = View(analysis->PixelAddress(int(f.x), int(f.y)), analysis->RowStride(), int(f.width),
                                   int(f.height));
    std::vector<Faces::Point> pts;
    for (auto _ : state)
        landmarks->Locate(pts, crop);
}

void BM_Estimation(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    IP::LayerPtr analysis = Reduce(h.wrapper, Picture24());
    auto model = Models().CreateDetectionModel(0);
    // An empty list does not stop this benchmark; the estimation is then timed without faces and
    // the counter reads 0.
    std::vector<Faces::Face> faces;
    {
        QuietStdout quiet;
        Skin::DetectFaces(h.wrapper, faces, ViewOf(*analysis), *model, 0.8f, 0.4f, 5000, 4, 0.0f);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Skin::EstimateSkinColours(ViewOf(*analysis), faces, &h.wrapper).dark);
    state.counters["faces"] = double(faces.size());
}

const cv::Mat& Noise4096()
{
    // The upper bound of randu is exclusive, so 256 yields bytes from 0 to 255. Both resamplers
    // read this one matrix, which keeps their comparison fair.
    static cv::Mat m = [] {
        cv::Mat n(4096, 4096, CV_8UC4);
        cv::randu(n, 0, 256);
        return n;
    }();
    return m;
}

void BM_Resample4096To960x540(benchmark::State& state)
{
    BenchHost h(uint64_t(state.range(0)));
    const cv::Mat& m = Noise4096();
    Host::ResampleSource src{m.data, int32_t(m.step), 8, m.cols, m.rows};
    for (auto _ : state)
        benchmark::DoNotOptimize(Host::ResampleImage(h.wrapper, src, 960, 540)->Data());
    // Counts source pixels, 16777216 a pass, not the 518400 written. The OpenCV peer counts the
    // same way, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * int64_t(4096) * 4096);
}

void BM_OpenCVCubic4096To960x540(benchmark::State& state)
{
    const int old = cv::getNumThreads();
    cv::setNumThreads(state.range(0) == 0 ? -1 : int(state.range(0)));
    const cv::Mat& m = Noise4096();
    // Allocated by the first resize and reused by later passes, whereas ResampleImage returns a
    // new layer each time.
    cv::Mat out;
    for (auto _ : state)
        cv::resize(m, out, cv::Size(960, 540), 0, 0, cv::INTER_CUBIC);
    cv::setNumThreads(old);
    state.SetItemsProcessed(state.iterations() * int64_t(4096) * 4096);
}

} // namespace

// Argument 0 is all cores. Where a second Arg(1) follows, the pair of rows shows how the step
// scales with threads.
BENCHMARK(BM_AutoSetup24MP)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reduce24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Detector)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Landmarks)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Estimation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resample4096To960x540)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVCubic4096To960x540)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
