/*
 * Runs the filter in the test editor over documents made from the sample portrait and prints
 * memory and time figures for each case. Sizes and options come from environment variables; with
 * SIZES unset there are no cases and the test only loads the portrait. Peaks sets strong and
 * edgeOverride first, then RunFilter calls Entry or EntryTiles, which reach InProcess through
 * RunSelector, where both globals are applied to the parameters. Meanwhile the answer callback
 * records the input the filter asks for, which yields the largest region.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include "app/core/SkinPluginApp.h"
#include "editor/TestEditor.h"
#include "ps/DescriptorKeys.h"
#include "ps/PluginEntry.h"
#include "ps/SkinPluginPS.h"
#include "skin/SkinParameters.h"
#include "support/MirroredDocument.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
using namespace VQ::Host::PS;
using namespace VQ::Skin;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;
namespace {
const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";
bool strong = false;
void StrongSmoothing(VQ::Host::Param::Parameters& p)
{
    p.SetBool(false, kAutoMask);
    p.SetBool(false, kAutoSetup);
    p.SetBool(false, kUseGPU);
    p.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
    p.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
    p.SetNumber(2, kRangeHue);
    p.SetNumber(2, kRangeSat);
    p.SetNumber(15, kRangeVal);
    p.SetPoint({175 / 512.0, 70 / 512.0}, kBounds1);
    p.SetPoint({270 / 512.0, 190 / 512.0}, kBounds2);
    p.SetNumber(30, kSmoothingAmount);
    p.SetNumber(100, kBlurring);
    p.SetNumber(0, kGrain);
}
// Negative leaves the edge width alone; 0 is a real override, since InProcess tests for >= 0.
int edgeOverride = -1;
// Claims 2^40 bytes, a tebibyte, for a whole-image render so that it looks too big to fit. Other
// estimates still come from the base class.
struct ForcedTiles : SkinPluginPS {
    uint64_t RenderBytes(Params* s, const VRect& f, bool whole) override { return whole ? (uint64_t(1) << 40) : SkinPluginPS::RenderBytes(s, f, whole); }
};
template <class P>
void InProcess(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    // The plug-in lives for one selector call, so nothing in its members lasts to the next. The
    // overrides below are therefore applied again each time, after Attach and before Dispatch.
    P plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    plugin.descriptorKeys = SkinDescriptorKeys;
    plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
    if (strong) StrongSmoothing(plugin.CurrentParameters());
    if (edgeOverride >= 0) plugin.CurrentParameters().SetNumber(edgeOverride, kEdgeWidth);
    if (getenv("NOFACE")) plugin.CurrentParameters().SetBool(false, kAutoMask);
    plugin.Dispatch(selector);
}
void Entry(int16_t s, void* r, intptr_t* d, int16_t* res) { RunSelector(&InProcess<SkinPluginPS>, s, r, d, res); }
void EntryTiles(int16_t s, void* r, intptr_t* d, int16_t* res) { RunSelector(&InProcess<ForcedTiles>, s, r, d, res); }
}
TEST(Measure, Peaks)
{
    VQ::Testing::TempFolder home;
    VQ::Testing::ScopedEnv data("XDG_DATA_HOME", home.Path() + "/data");
    VQ::Testing::ScopedEnv local("VELURA_LOCAL_DATA_DIR", home.Path() + "/data");
    VQ::Testing::ScopedEnv cache("XDG_CACHE_HOME", home.Path() + "/cache");
    VQ::Testing::ScopedEnv device("VELURA_OPENCL_DEVICE", nullptr);
    VQ::Host::App::SkinPluginApp app;
    app.AddImage(kPortrait);
    app.ResizeParameterSets();
    VQ::Host::App::Layer original{&app};
    ASSERT_TRUE(original.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true));
    std::vector<std::pair<int,int>> dims;
    // SIZES=1000x800,640x480 gives two pairs. %n stores the characters consumed (8 for the first)
    // and is not counted in sscanf's result, hence the test against 2. A malformed entry ends the
    // list but keeps the pairs before it.
    for (const char* p = getenv("SIZES"); p && *p;) { int w, h, n; if (sscanf(p, "%dx%d%n", &w, &h, &n) != 2) break; dims.push_back({w,h}); p += n; if (*p == ',') ++p; }
    const char* roads = getenv("ROADS") ? getenv("ROADS") : "01";
    strong = getenv("STRONG") != nullptr;
    if (getenv("EDGE")) edgeOverride = atoi(getenv("EDGE"));
    for (auto [w, h] : dims)
        for (int bits : {8, 16})
            for (bool alpha : {true, false}) {
                const Document d = VQ::Testing::Mirrored(original, w, h, bits, alpha);
                const double unit = 4.0 * (bits / 8);
                // Bytes of a four-channel buffer of at most 1048576 pixels, taken off the peak for
                // net/region: 4000x3000 at 16 bits gives 1048576 x 8 = 8388608.
                const double analysis = (strong && edgeOverride < 0) ? 0 : std::min(double(w) * h, 1048576.0) * unit;
                for (const char* rc = roads; *rc; ++rc) {
                    int road = *rc - '0';
                    Document x = d;
                    TestEditor e(x);
                    uint64_t maxArea = 0; bool outSeen = true; std::vector<VRect> tiles;
                    // Input requests between two outputs count as one tile: the first opens it,
                    // later ones widen it to their union, so rows 0-100 and then 100-200 make 200
                    // rows. outSeen starts true, so tiles.back() never meets an empty vector.
                    e.answer = [&](FilterRecord& f) {
                        if (f.outData) { outSeen = true; return; }
                        const VRect& q = f.bigDocumentData->inRect32;
                        if (!f.inData || q.bottom <= q.top) return;
                        if (outSeen) tiles.push_back(q);
                        outSeen = false;
                        VRect& t = tiles.back();
                        t = {std::min(t.top, q.top), std::min(t.left, q.left), std::max(t.bottom, q.bottom), std::max(t.right, q.right)};
                    };
                    auto t0 = std::chrono::steady_clock::now();
                    int r = e.RunFilter(road ? EntryTiles : Entry);
                    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    for (auto& t : tiles) maxArea = std::max<uint64_t>(maxArea, uint64_t(t.bottom - t.top) * uint64_t(t.right - t.left));
                    // net/region is the peak counted in buffers of the largest region: at 8 bits,
                    // a 28.2 MB peak less 4.2 MB of analysis over 2 Mpx is 24 / 8 = 3.00.
                    printf("%dx%d %2d %s %s %s: r=%d bufferSpace=%.1fMB maxSpace=%.1fMB peak=%.1fMB p/d=%.3f doc=%.1fMB region=%.3fMpx net/region=%.2f %.1fs\n", w, h, bits,
                           alpha ? "RGBA" : "RGB ", road ? "tiles" : "whole", strong ? "strong" : "default", r, e.record.bufferSpace / 1e6,
                           e.record.maxSpace / 1e6, e.peakBytesOut / 1e6, e.peakBytesOut / double(e.record.bufferSpace), d.pixels.size() / 1e6,
                           maxArea / 1e6, (e.peakBytesOut - analysis) / (double(maxArea) * unit), sec);
                    fflush(stdout);
                }
            }
}
