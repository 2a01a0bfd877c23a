// The plug-in host over the test editor, with a render that copies its input:
// tiles, progress and cancellation, result codes at the selector boundary,
// handles, host buffers and the memory pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "editor/TestEditor.h"
#include "host/Exception.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

// A host whose render copies, with a hook that may fail or count.
extern int32_t inputPlanes;
extern double lastAlpha;

struct CopyHost : Host {
    int renders = 0;
    std::function<void()> hook;
    bool alpha = false;
    bool HasAlpha() const override { return alpha; }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&,
                const std::vector<Layer*>*) override
    {
        ++renders;
        inputPlanes = input.planes;
        int32_t map[4];
        (void)map;
        if (input.data && input.planes == 4) {
            const uint8_t* p = input.PixelAddress(input.rect.x0, input.rect.y0, 0) + 3 * (input.bits / 8);
            lastAlpha = input.bits == 8 ? *p / 255.0 : input.bits == 16 ? *reinterpret_cast<const uint16_t*>(p) / 32768.0
                                                                       : *reinterpret_cast<const float*>(p);
        }
        if (hook)
            hook();
        // Inverts the first plane, so that a written tile shows.
        output.CopyOverlap(input);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x)
                *output.PixelAddress(x, y) = uint8_t(255 - *output.PixelAddress(x, y));
    }
};

int32_t inputPlanes = 0;
double lastAlpha = 0;
CopyHost* lastHost = nullptr;
int lastRenders = 0;
std::function<void(CopyHost&)> configure;

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    CopyHost host;
    lastHost = &host;
    if (configure)
        configure(host);
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
    if (selector == filterSelectorStart)
        lastRenders = host.renders;
    lastHost = nullptr;
}

Document Gradient(int32_t w, int32_t h)
{
    Document d;
    d.width = w;
    d.height = h;
    d.mode = plugInModeRGBColor;
    d.bits = 8;
    d.planes = 3;
    d.pixels.resize(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < d.pixels.size(); ++i)
        d.pixels[i] = uint8_t(i * 7 % 251);
    return d;
}

struct HostTest : ::testing::Test {
    void TearDown() override { configure = nullptr; }
};

// Tiles of 1024 over documents of several sizes: the count, the progress
// after each tile, and none for a single tile.
TEST_F(HostTest, TilesAndProgressFollowTheDocumentSize)
{
    struct Case {
        int32_t w, h;
        int tiles;
    };
    for (const Case c : {Case{2500, 1100, 6}, Case{1024, 1024, 1}, Case{1025, 10, 2}, Case{300, 2049, 3}}) {
        Document doc = Gradient(c.w, c.h);
        TestEditor editor(doc);
        ASSERT_EQ(editor.RunFilter(Entry), 0) << c.w << "x" << c.h;
        // The base host's tile is the editor's (256 after prepare).
        const int tiles = int(((c.w + 255) / 256) * ((c.h + 255) / 256));
        EXPECT_EQ(lastRenders, tiles);
        if (tiles == 1) {
            EXPECT_TRUE(editor.progress.empty());
        } else {
            ASSERT_EQ(editor.progress.size(), size_t(tiles));
            for (int k = 0; k < tiles; ++k)
                EXPECT_EQ(editor.progress[size_t(k)], (std::pair<int32_t, int32_t>{(k + 1) * 1000, tiles * 1000}));
        }
        // Every pixel of the first plane was inverted once, the others kept.
        for (int32_t y = 0; y < c.h; y += 97)
            for (int32_t x = 0; x < c.w; x += 89) {
                EXPECT_EQ(*doc.At(x, y, 0), uint8_t(255 - *editor.original.At(x, y, 0)));
                EXPECT_EQ(*doc.At(x, y, 1), *editor.original.At(x, y, 1));
            }
    }
}

TEST_F(HostTest, AnEmptyRectangleRendersNothing)
{
    Document doc = Gradient(0, 0);
    TestEditor editor(doc);
    EXPECT_EQ(editor.RunFilter(Entry), 0);
    EXPECT_EQ(lastRenders, 0);
    EXPECT_TRUE(editor.progress.empty());
}

TEST_F(HostTest, TheEditorsAbortEndsWithCancelAndKeepsTheDocument)
{
    Document doc = Gradient(600, 300);
    const Document before = doc;
    TestEditor editor(doc);
    editor.abortAtCall = 2;
    EXPECT_EQ(editor.RunFilter(Entry), userCanceledErr);
    EXPECT_EQ(doc.pixels, before.pixels);
    EXPECT_EQ(editor.liveBuffers, 0);
}

// Flat RGB and a host that wants alpha: the input gets a fourth plane of
// full value, read row by row, and the output is written back without it.
TEST_F(HostTest, AFlatImageGetsAFullAlphaPlane)
{
    for (int bits : {8, 16, 32}) {
        Document doc = Gradient(40, 30);
        if (bits != 8) {
            doc.bits = bits;
            doc.mode = bits == 16 ? plugInModeRGB48 : plugInModeRGB96;
            doc.pixels.assign(40 * 30 * 3 * size_t(bits / 8), 0);
        }
        TestEditor editor(doc);
        configure = [](CopyHost& h) { h.alpha = true; };
        lastAlpha = 0;
        ASSERT_EQ(editor.RunFilter(Entry), 0) << bits;
        EXPECT_EQ(inputPlanes, 4);
        EXPECT_EQ(lastAlpha, 1.0) << bits;
        EXPECT_EQ(doc.planes, 3);
    }
}

// A greyscale document is rendered as RGB through the editor's colour-space
// suite and written back as grey: the copy render inverts red, so grey g
// comes back as (3 (255 - g) + 6 g + g) / 10, the suite's grey.
TEST_F(HostTest, GreyDocumentsGoThroughRgbAndBack)
{
    for (bool ports : {false, true}) {
        Document doc;
        doc.width = 37;
        doc.height = 21;
        doc.mode = plugInModeGrayScale;
        doc.planes = 1;
        doc.pixels.resize(37 * 21);
        for (size_t i = 0; i < doc.pixels.size(); ++i)
            doc.pixels[i] = uint8_t(i * 13 % 256);
        const Document before = doc;
        TestEditor editor(doc);
        editor.offerChannelPorts = ports;
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        EXPECT_EQ(inputPlanes, 3);
        for (size_t i = 0; i < doc.pixels.size(); ++i) {
            const int g = before.pixels[i];
            ASSERT_EQ(doc.pixels[i], std::lround((3.0 * (255 - g) + 6.0 * g + g) / 10)) << i << " ports " << ports;
        }
    }
}

struct Throwing {
    std::function<void()> fn;
    int16_t expected;
    std::string text;
};

// Failures at the boundary: out of memory, cancel, the editor's own code,
// and any message copied into the error string, cut at 255 bytes.
TEST_F(HostTest, FailuresBecomeResultCodes)
{
    const std::string longText(300, 'x');
    std::vector<Throwing> cases = {
        {[] { throw std::bad_alloc(); }, memFullErr, ""},
        {[] { throw VQ::Interrupted(); }, userCanceledErr, ""},
        {[] { throw VQ::Exception("Render failed"); }, errReportString, "Render failed"},
        {[&] { throw VQ::Exception(longText); }, errReportString, longText.substr(0, 255)},
        {[] { throw std::string("thrown text"); }, errReportString, "thrown text"},
        {[] { throw 42; }, errReportString, "Unknown error"},
        {[] { lastHost->Fail(-4321); }, -4321, ""},
        {[] { lastHost->AddMessage("a"); lastHost->AddMessage("b"); }, errReportString, "a\nb"},
    };
    for (const Throwing& c : cases) {
        Document doc = Gradient(20, 20);
        TestEditor editor(doc);
        configure = [&](CopyHost& h) { h.hook = c.fn; };
        EXPECT_EQ(editor.RunFilter(Entry), c.expected) << c.text;
        if (!c.text.empty()) {
            EXPECT_EQ(editor.ErrorString(), c.text);
            EXPECT_EQ(editor.errorText[0], uint8_t(c.text.size()));
        }
        EXPECT_EQ(editor.liveBuffers, 0);
    }
}

TEST_F(HostTest, WithoutAnErrorStringAMessageIsShownAndTheRunCancelled)
{
    Document doc = Gradient(20, 20);
    TestEditor editor(doc);
    editor.offerErrorString = false;
    static std::string shown;
    Host::messageBox = [](const char* text, const char* caption, void*) { shown = std::string(caption) + ":" + text; };
    configure = [](CopyHost& h) { h.hook = [] { throw VQ::Exception("no faces"); }; };
    EXPECT_EQ(editor.RunFilter(Entry), userCanceledErr);
    EXPECT_EQ(shown, "Error:no faces");
    Host::messageBox = nullptr;
}

TEST_F(HostTest, SelectorsOutsideTheRangeRunNothing)
{
    Document doc = Gradient(20, 20);
    TestEditor editor(doc);
    for (int16_t s : {int16_t(6), int16_t(-1)}) {
        editor.result = 77;
        editor.Run(Entry, filterSelectorParameters);
        editor.result = 77;
        editor.Run(Entry, s);
        EXPECT_EQ(editor.result, 77);
    }
}

// A refused read on the channel-port road ends the selector with -30900.
TEST_F(HostTest, ARefusedChannelReadGivesHostInsufficient)
{
    Document doc = Gradient(50, 40);
    const Document before = doc;
    TestEditor editor(doc);
    editor.offerChannelPorts = true;
    editor.refuseReads = true;
    EXPECT_EQ(editor.RunFilter(Entry), errPlugInHostInsufficient);
    EXPECT_EQ(doc.pixels, before.pixels);
}

// Both roads give the same document.
TEST_F(HostTest, ChannelPortsAndAdvanceStateAgree)
{
    Document a = Gradient(300, 270), b = Gradient(300, 270);
    TestEditor ea(a), eb(b);
    eb.offerChannelPorts = true;
    ASSERT_EQ(ea.RunFilter(Entry), 0);
    ASSERT_EQ(eb.RunFilter(Entry), 0);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(*a.At(5, 7, 0), uint8_t(255 - *ea.original.At(5, 7, 0)));
}

// A layer at an offset is read and written at its offset through the ports.
TEST_F(HostTest, AnOffsetLayerIsReadAtItsOffset)
{
    Document a = Gradient(64, 48), b = Gradient(64, 48);
    b.offsetTop = 13;
    b.offsetLeft = 21;
    TestEditor ea(a), eb(b);
    eb.offerChannelPorts = true;
    ASSERT_EQ(ea.RunFilter(Entry), 0);
    ASSERT_EQ(eb.RunFilter(Entry), 0);
    EXPECT_EQ(a.pixels, b.pixels);
}

// The preview and the analysis copy take the scale the editor can deliver:
// with integral sampling only the next 1 / n at or below the asked scale,
// without sampling the whole image, through the channel ports (which read
// at any scale) and with any rate the asked scale itself; the analysis copy
// is the filter rectangle (37 x 23) at that scale, each edge truncated.
TEST_F(HostTest, PreviewAndAnalysisScalesFollowWhatTheEditorSamples)
{
    struct Want {
        float scale;
        int32_t width, height;
    };
    struct Case {
        const char* editor;
        char sampling;
        bool ports;
        Want want[4];  // for the asked 0.3, 0.4, 0.6 and 1
    } cases[] = {
        {"integral sampling only", 1, false, {{0.25f, 9, 5}, {1.0f / 3, 12, 7}, {0.5f, 18, 11}, {1, 37, 23}}},
        {"no sampling", 0, false, {{1, 37, 23}, {1, 37, 23}, {1, 37, 23}, {1, 37, 23}}},
        {"channel ports", 0, true, {{0.3f, 11, 6}, {0.4f, 14, 9}, {0.6f, 22, 13}, {1, 37, 23}}},
        {"any rate", 2, false, {{0.3f, 11, 6}, {0.4f, 14, 9}, {0.6f, 22, 13}, {1, 37, 23}}},
    };
    const float asked[] = {0.3f, 0.4f, 0.6f, 1.0f};
    for (const Case& c : cases) {
        Document doc = Gradient(37, 23);
        TestEditor editor(doc);
        editor.samplingSupport = c.sampling;
        editor.offerChannelPorts = c.ports;
        int checked = 0;
        configure = [&](CopyHost& host) {
            host.hook = [&] {
                if (checked++)
                    return;
                for (int i = 0; i < 4; ++i) {
                    const Want& w = c.want[i];
                    EXPECT_FLOAT_EQ(host.PreviewScale(asked[i]), w.scale) << c.editor << " asked " << asked[i];
                    Layer analysis(&host);
                    host.LoadAnalysisImage(analysis, {0, 0, 37, 23}, asked[i]);
                    EXPECT_FLOAT_EQ(analysis.scale, w.scale) << c.editor << " asked " << asked[i];
                    EXPECT_EQ(analysis.rect.x1 - analysis.rect.x0, w.width) << c.editor << " asked " << asked[i];
                    EXPECT_EQ(analysis.rect.y1 - analysis.rect.y0, w.height) << c.editor << " asked " << asked[i];
                }
            };
        };
        ASSERT_EQ(editor.RunFilter(Entry), 0) << c.editor;
        EXPECT_GT(checked, 0) << c.editor;
    }
}

// The preview's paint sets the render scale on the window's thread while the
// render thread allocates layers at it: every layer takes one whole value, and
// under the thread checker the two threads must not race on it.
TEST_F(HostTest, LayersAllocatedWhileThePaintSetsTheScaleTakeOneOfItsValues)
{
    Document doc = Gradient(19, 11);
    TestEditor editor(doc);
    int checked = 0;
    configure = [&](CopyHost& host) {
        host.hook = [&] {
            if (checked++)
                return;
            const float scales[] = {0.25f, 0.5f, 1.0f};
            std::atomic<bool> stop{false};
            std::thread paint([&] {
                for (int i = 0; !stop.load(); ++i)
                    host.renderScale = scales[i % 3];
            });
            for (int i = 0; i < 200; ++i) {
                Layer l(&host);
                l.Allocate({0, 0, 5 + i % 4, 3}, 8, 3);
                EXPECT_TRUE(l.scale == 0.25f || l.scale == 0.5f || l.scale == 1.0f) << l.scale;
            }
            stop = true;
            paint.join();
            host.renderScale = 1.0f;
        };
    };
    ASSERT_EQ(editor.RunFilter(Entry), 0);
    EXPECT_GT(checked, 0);
}

// A host attached to a test editor's record outside any selector call: its
// buffers come from the editor's procedures.
struct EditorBufferHost {
    Document doc = Gradient(4, 4);
    TestEditor editor{doc};
    Host host;
    int16_t result = 0;
    intptr_t data = 0;
    EditorBufferHost()
    {
        TestEditor::current = &editor;
        editor.result = 0;
        editor.Run([](int16_t, void*, intptr_t*, int16_t*) {}, filterSelectorParameters);
        TestEditor::current = &editor;
        host.Attach(&editor.record, false, &data, &result, "x");
    }
};

TEST(HostBuffers, SizesTheEditorCannotTakeAreOutOfMemory)
{
    EditorBufferHost h;
    TestEditor& editor = h.editor;
    Host& host = h.host;
    for (uint64_t size : {uint64_t(1) << 32, (uint64_t(1) << 32) - 64, uint64_t(1) << 40}) {
        HostBuffer b(&host);
        EXPECT_THROW(b.Allocate(size), std::bad_alloc) << size;
        EXPECT_EQ(b.Data(), nullptr);
    }
    HostBuffer fits(&host);
    fits.Allocate(1000);
    ASSERT_NE(fits.Data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fits.Data()) % 64, 0u);
    fits.Release();
    EXPECT_EQ(editor.liveBuffers, 0);
    HostBuffer none;
    EXPECT_THROW(none.Allocate(16), std::bad_alloc);
}

// Every editor buffer let go of goes back to the editor's freeProc at once,
// image-sized ones (a layer of a photograph) as small ones, and the next
// buffer of the same size is a fresh allocateProc: the editor holds only
// what the plug-in uses, each request 64 bytes over the size rounded up to
// 64.
TEST(HostBuffers, ReleaseGivesEveryBufferBackToTheEditorAtOnce)
{
    EditorBufferHost h;
    TestEditor& editor = h.editor;
    Host& host = h.host;
    const uint64_t large = uint64_t(40) << 20;
    struct Case {
        uint64_t size, request;
    };
    const Case cases[] = {{1000, 1088}, {large, large + 64}, {large, large + 64}, {large - 10, large + 64},
                          {large + 4096, large + 4096 + 64}, {1, 128}};
    for (const Case& c : cases) {
        const int before = editor.allocations;
        HostBuffer b(&host, c.size);
        ASSERT_NE(b.Data(), nullptr);
        EXPECT_EQ(editor.allocations, before + 1) << c.size;
        EXPECT_EQ(editor.liveBuffers, 1) << c.size;
        EXPECT_EQ(editor.bytesOut, c.request) << c.size;
        std::memset(b.Data(), 7, b.Size());
        b.Release();
        EXPECT_EQ(b.Data(), nullptr);
        EXPECT_EQ(editor.liveBuffers, 0) << c.size;
        EXPECT_EQ(editor.bytesOut, 0u) << c.size;
    }
}

TEST(HostHandles, WithoutHandleProceduresTheStandInCarriesFoto)
{
    Document doc = Gradient(4, 4);
    TestEditor editor(doc);
    editor.offerHandleProcs = false;
    editor.Run([](int16_t, void*, intptr_t*, int16_t*) {}, filterSelectorParameters);
    TestEditor::current = &editor;
    Host host;
    int16_t result = 0;
    intptr_t data = 0;
    host.Attach(&editor.record, false, &data, &result, "x");
    Handle h = host.NewHandle(12);
    ASSERT_NE(h, nullptr);
    uint32_t signature;
    std::memcpy(&signature, reinterpret_cast<char*>(h) + sizeof(char*), 4);
    EXPECT_EQ(signature, FourCC("FOTO"));
    EXPECT_EQ(host.GetHandleSize(h), 12);
    EXPECT_EQ(Host::lastHandleError.load(), 0);
    EXPECT_EQ(host.LockHandle(h, false)[11], 0);
    host.DisposeHandle(h);
    host.DisposeHandle(nullptr);
    EXPECT_EQ(Host::lastHandleError.load(), nilHandleErr);
}

TEST(HostPool, BestFitAndMerging)
{
    alignas(64) static uint8_t region[64 * 10];
    MemoryPool pool;
    pool.AddRegion(region, sizeof region);
    uint8_t* a = pool.Allocate(1);
    uint8_t* b = pool.Allocate(65);
    uint8_t* c = pool.Allocate(64);
    EXPECT_EQ(a, region);
    EXPECT_EQ(b, region + 64);
    EXPECT_EQ(c, region + 192);
    EXPECT_EQ(pool.Allocate(0), nullptr);
    EXPECT_EQ(pool.Allocate(64 * 7), nullptr);
    pool.Release(b);
    pool.Release(a);
    // a and b merge into one block of 192 at the start; the rest stays.
    auto blocks = pool.FreeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.front().start, reinterpret_cast<uint64_t>(region));
    EXPECT_EQ(blocks.front().size, 192u);
    // The smallest block that fits is taken.
    EXPECT_EQ(pool.Allocate(128), region);
    pool.Release(c);
    pool.Release(region + 7);
    EXPECT_TRUE(pool.InUse());
}

} // namespace
