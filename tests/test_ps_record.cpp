// A filter record that a broken or unusual editor fills: one field changed
// at a time from the test editor's, and what its advanceState answers. Every
// fault ends the run with the editor's result code (or a message), and the
// editor's buffers, each between guard bytes, are never written outside.
// Two plug-ins meet each row: the host's own copying render, which writes
// into the editor's output buffer, and the skin plug-in on the road the
// editor calls it by, which reads and writes row by row through separate
// layers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "ps/PixelConvert.h"
#include "ps/PluginEntry.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

// The host's render, inverting the first plane of 8-bit documents so that
// a successful run shows in the document.
struct InvertingHost : Host {
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&,
                const std::vector<Layer*>*) override
    {
        output.CopyOverlap(input);
        if (output.bits != 8)
            return;
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x)
                *output.PixelAddress(x, y) = uint8_t(255 - *output.PixelAddress(x, y));
    }
};

void CopyEntry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    InvertingHost host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
}

void SkinEntry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(PluginSelectorCallback, selector, record, data, result);
}

// Not square, not a multiple of any tile, pixels that differ by plane.
Document Rgb(int32_t bits = 8, int16_t mode = plugInModeRGBColor, int32_t planes = 3)
{
    Document d;
    d.width = 37;
    d.height = 23;
    d.mode = mode;
    d.bits = bits;
    d.planes = planes;
    d.pixels.resize(size_t(d.width) * size_t(d.height) * size_t(planes) * size_t(bits / 8));
    for (size_t i = 0; i < d.pixels.size(); ++i)
        d.pixels[i] = uint8_t(i * 7 % 251);
    return d;
}

using RecordChange = std::function<void(FilterRecord&)>;

struct Fault {
    const char* name;
    int16_t copyCode, skinCode;
    // What the row changes: the document, the editor's options, the
    // record before each filter selector, each advanceState's answer.
    std::function<Document()> document = [] { return Rgb(); };
    std::function<void(TestEditor&)> editor = nullptr;
    RecordChange record = nullptr;
    RecordChange answer = nullptr;
    // The text the editor's error string carries (with errReportString).
    std::string message = "";
    // Refused from the record alone: no request reaches the editor.
    bool beforeAnyRequest = false;
    // A successful run covers the whole image.
    bool renders = true;
    // The start is a played action; without, it is a repeated run whose
    // dialog is no longer due.
    bool scripting = true;
};

// The request rectangles the test editor reads (it offers the 32-bit ones).
VRect& In(FilterRecord& f) { return f.bigDocumentData->inRect32; }

const std::string kTooLarge = "The area to filter is 2147483647 x 23 pixels, more than the 250 megapixels Velura renders.";
const std::string kTooLargeBoth =
    "The area to filter is 2147483647 x 2147483647 pixels, more than the 250 megapixels Velura renders.";

std::vector<Fault> Faults()
{
    const int16_t bad = filterBadParameters, mode = filterBadMode, host = errPlugInHostInsufficient;
    auto refused = [](Fault f) {
        f.beforeAnyRequest = true;
        return f;
    };
    auto greyNoSuite = [](int16_t m, int32_t bits, int32_t planes) {
        return [=] { return Rgb(bits, m, planes); };
    };
    auto noColourSuite = [](TestEditor& e) { e.offerColourSpace = false; };
    return {
        // A depth outside 8, 16 and 32, or one the mode does not have.
        refused({.name = "depth 7", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.depth = 7; }}),
        refused({.name = "depth 64", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.depth = 64; }}),
        refused({.name = "depth 16 in an 8-bit mode", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.depth = 16; }}),
        refused({.name = "depth 8 in a 16-bit mode", .copyCode = bad, .skinCode = bad, .document = [] { return Rgb(16, plugInModeRGB48); },
                 .record = [](FilterRecord& f) { f.depth = 8; }}),
        {.name = "depth 0 takes the mode's", .copyCode = 0, .skinCode = 0, .record = [](FilterRecord& f) { f.depth = 0; }},
        // Modes the filter cannot take.
        refused({.name = "bitmap", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.imageMode = plugInModeBitmap; }}),
        refused({.name = "indexed colour", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.imageMode = plugInModeIndexedColor; }}),
        refused({.name = "mode 99", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.imageMode = 99; }}),
        refused({.name = "mode -1", .copyCode = mode, .skinCode = mode, .record = [](FilterRecord& f) { f.imageMode = -1; }}),
        // Plane counts the image cannot have.
        refused({.name = "planes 0", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.planes = 0; }}),
        refused({.name = "planes -1", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.planes = -1; }}),
        refused({.name = "planes 100", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.planes = 100; }}),
        refused({.name = "fewer planes than colours", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.planes = 2; }}),
        // The filter rectangle against the image.
        refused({.name = "an image 2^31 - 1 wide, the rectangle from INT32_MIN", .copyCode = errReportString, .skinCode = errReportString,
                 .record =
                     [](FilterRecord& f) {
                         f.bigDocumentData->imageSize32.h = INT32_MAX;
                         f.bigDocumentData->filterRect32 = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
                     },
                 .message = kTooLarge}),
        refused({.name = "sizes over 2^31 in both directions", .copyCode = errReportString, .skinCode = errReportString,
                 .record =
                     [](FilterRecord& f) {
                         f.bigDocumentData->imageSize32 = {INT32_MAX, INT32_MAX};
                         f.bigDocumentData->filterRect32 = {0, 0, INT32_MAX, INT32_MAX};
                     },
                 .message = kTooLargeBoth}),
        refused({.name = "an inverted rectangle", .copyCode = bad, .skinCode = bad,
                 .record = [](FilterRecord& f) { f.bigDocumentData->filterRect32 = {20, 5, 3, 30}; }}),
        refused({.name = "a rectangle beside the image", .copyCode = bad, .skinCode = bad,
                 .record = [](FilterRecord& f) { f.bigDocumentData->filterRect32 = {0, 40, 23, 90}; }}),
        refused({.name = "no image size", .copyCode = bad, .skinCode = bad, .record = [](FilterRecord& f) { f.bigDocumentData->imageSize32 = {0, 0}; }}),
        {.name = "an empty rectangle with an endless side, no image size", .copyCode = 0, .skinCode = 0,
         .record =
             [](FilterRecord& f) {
                 f.bigDocumentData->imageSize32 = {0, 0};
                 f.bigDocumentData->filterRect32 = {INT32_MIN, 0, INT32_MAX, 0};
             },
         .renders = false},
        {.name = "a rectangle over the image's edges is clipped", .copyCode = 0, .skinCode = 0,
         .record = [](FilterRecord& f) { f.bigDocumentData->filterRect32 = {-5, -7, 32, 48}; }},
        // What advanceState answers.
        {.name = "no input buffer", .copyCode = host, .skinCode = host, .answer = [](FilterRecord& f) { f.inData = nullptr; }},
        {.name = "no output buffer", .copyCode = host, .skinCode = host, .answer = [](FilterRecord& f) { f.outData = nullptr; }},
        {.name = "another input rectangle", .copyCode = host, .skinCode = host,
         .answer = [](FilterRecord& f) {
             if (In(f).bottom > In(f).top)
                 In(f).bottom -= 1;
         }},
        {.name = "another plane range", .copyCode = host, .skinCode = host,
         .answer = [](FilterRecord& f) {
             if (f.inData)
                 f.inLoPlane += 1;
         }},
        {.name = "input rows of 1 byte", .copyCode = host, .skinCode = host, .answer = [](FilterRecord& f) { f.inRowBytes = f.inData ? 1 : 0; }},
        {.name = "input rows of -100000 bytes", .copyCode = host, .skinCode = host,
         .answer = [](FilterRecord& f) { f.inRowBytes = f.inData ? -100000 : 0; }},
        {.name = "input rows one byte short", .copyCode = host, .skinCode = host,
         .answer = [](FilterRecord& f) { f.inRowBytes -= f.inData ? 1 : 0; }},
        {.name = "output rows of 1 byte", .copyCode = host, .skinCode = host, .answer = [](FilterRecord& f) { f.outRowBytes = f.outData ? 1 : 0; }},
        {.name = "output rows of -100000 bytes", .copyCode = host, .skinCode = host,
         .answer = [](FilterRecord& f) { f.outRowBytes = f.outData ? -100000 : 0; }},
        // The procedures and suites.
        {.name = "no advanceState", .copyCode = host, .skinCode = host, .record = [](FilterRecord& f) { f.advanceState = nullptr; }},
        {.name = "no abort or progress procedure", .copyCode = 0, .skinCode = 0,
         .record =
             [](FilterRecord& f) {
                 f.abortProc = nullptr;
                 f.progressProc = nullptr;
             }},
        // The host's render writes into the editor's own buffers; the skin
        // plug-in's layers need the editor's buffer procedures.
        {.name = "no buffer procedures", .copyCode = 0, .skinCode = memFullErr, .record = [](FilterRecord& f) { f.bufferProcs = nullptr; }},
        {.name = "buffers without a free procedure", .copyCode = 0, .skinCode = memFullErr,
         .record =
             [](FilterRecord& f) {
                 static BufferProcs procs;
                 procs = *f.bufferProcs;
                 procs.freeProc = nullptr;
                 f.bufferProcs = &procs;
             }},
        {.name = "no handle procedures", .copyCode = 0, .skinCode = 0, .editor = [](TestEditor& e) { e.offerHandleProcs = false; },
         // (nor scripting, whose descriptors are the editor's handles)
         .scripting = false},
        {.name = "no basic suite", .copyCode = 0, .skinCode = 0, .record = [](FilterRecord& f) { f.sSPBasic = nullptr; }},
        {.name = "suites acquired as null", .copyCode = 0, .skinCode = 0,
         .editor =
             [](TestEditor& e) {
                 e.offerChannelPorts = true;
                 e.nullSuites = true;
             }},
        {.name = "suites without procedures", .copyCode = 0, .skinCode = 0,
         .editor =
             [](TestEditor& e) {
                 e.offerChannelPorts = true;
                 e.emptySuites = true;
             }},
        // Documents that go through RGB need the editor's colour conversion.
        refused({.name = "grey without the colour-space suite", .copyCode = errReportString, .skinCode = errReportString,
                 .document = greyNoSuite(plugInModeGrayScale, 8, 1), .editor = noColourSuite,
                 .message = kNoColourConversion}),
        refused({.name = "16-bit CMYK without the colour-space suite", .copyCode = errReportString, .skinCode = errReportString,
                 .document = greyNoSuite(plugInModeCMYK64, 16, 4), .editor = noColourSuite,
                 .message = kNoColourConversion}),
        refused({.name = "Lab without the colour-space suite", .copyCode = errReportString, .skinCode = errReportString,
                 .document = greyNoSuite(plugInModeLabColor, 8, 3), .editor = noColourSuite,
                 .message = kNoColourConversion}),
        refused({.name = "grey with a suite without procedures", .copyCode = errReportString, .skinCode = errReportString,
                 .document = greyNoSuite(plugInModeGrayScale, 8, 1),
                 .editor = [](TestEditor& e) { e.emptySuites = true; }, .message = kNoColourConversion}),
        {.name = "float grey converts without the suite", .copyCode = 0, .skinCode = 0, .document = greyNoSuite(plugInModeGray32, 32, 1),
         .editor = noColourSuite},
        // Tiles the editor proposes.
        {.name = "a negative tile", .copyCode = 0, .skinCode = 0,
         .record =
             [](FilterRecord& f) {
                 f.outTileWidth = -5;
                 f.outTileHeight = 7;
             }},
        {.name = "tiles of one pixel", .copyCode = 0, .skinCode = 0,
         .record =
             [](FilterRecord& f) {
                 f.outTileWidth = 1;
                 f.outTileHeight = 1;
             }},
    };
}

// Calls the selectors an editor calls, with the row's changes in place
// from the start selector on.
int16_t RunRow(const Fault& row, PluginEntry entry, TestEditor& editor, int& requestsOnStart)
{
    for (int16_t s : {filterSelectorParameters, filterSelectorPrepare}) {
        editor.result = 0;
        editor.Run(entry, s);
        if (editor.result != noErr)
            return editor.result;
    }
    editor.beforeCall = row.record;
    editor.answer = row.answer;
    if (row.scripting) {
        editor.PlaySilently();
    } else if (editor.data) {
        // The data block's byte (showDialog) through the plug-in's
        // stand-in handle, whose data pointer comes first.
        **reinterpret_cast<char**>(editor.data) = 0;
    }
    editor.result = 0;
    const int before = editor.advanceCalls;
    editor.Run(entry, filterSelectorStart);
    requestsOnStart = editor.advanceCalls - before;
    if (editor.result != noErr)
        return editor.result;
    for (int16_t s : {filterSelectorContinue, filterSelectorFinish}) {
        editor.Run(entry, s);
        if (editor.result != noErr)
            return editor.result;
    }
    return editor.result;
}

TEST(FilterRecordFaults, EndWithTheEditorsCodeAndNothingWrittenOutside)
{
    struct Plugin {
        const char* name;
        PluginEntry entry;
        bool skin;
    };
    for (const Plugin& plugin : {Plugin{"host", CopyEntry, false}, Plugin{"skin", SkinEntry, true}}) {
        for (const Fault& row : Faults()) {
            const std::string what = std::string(plugin.name) + ": " + row.name;
            Document doc = row.document();
            const Document before = doc;
            TestEditor editor(doc);
            if (row.editor)
                row.editor(editor);
            int requests = 0;
            const int16_t code = RunRow(row, plugin.entry, editor, requests);
            EXPECT_EQ(code, plugin.skin ? row.skinCode : row.copyCode) << what << " " << editor.ErrorString();
            EXPECT_EQ(editor.guardFaults, 0) << what;
            EXPECT_EQ(editor.liveBuffers, 0) << what;
            if (!row.message.empty()) {
                EXPECT_EQ(editor.ErrorString(), row.message) << what;
            }
            if (row.beforeAnyRequest) {
                EXPECT_EQ(requests, 0) << what << ": refused before any request";
            }
            if (code != noErr) {
                EXPECT_EQ(doc.pixels, before.pixels) << what;
            } else if (!row.renders) {
                EXPECT_EQ(doc.pixels, before.pixels) << what;
            } else if (!plugin.skin && doc.bits == 8) {
                // The copying render inverted the first plane of every
                // pixel (the clipped rectangle covers the whole image).
                for (size_t i = 0; i < doc.pixels.size(); i += size_t(doc.planes))
                    ASSERT_EQ(doc.pixels[i], uint8_t(255 - before.pixels[i])) << what << " at " << i;
            }
        }
    }
}

// The editor's call without a record, or without a place for the result:
// nothing is built, nothing is asked of the editor, nothing is written.
TEST(FilterRecordFaults, NoRecordOrNoResultEndsTheCallAtOnce)
{
    for (const PluginEntry entry : {PluginEntry(CopyEntry), PluginEntry(SkinEntry)}) {
        for (const int16_t selector : {filterSelectorParameters, filterSelectorPrepare, filterSelectorStart,
                                       filterSelectorContinue, filterSelectorFinish}) {
            intptr_t data = 0;
            int16_t result = 0;
            entry(selector, nullptr, &data, &result);
            EXPECT_EQ(result, filterBadParameters) << selector;
            EXPECT_EQ(data, 0) << selector;
        }
    }
    // Without a place for the result the selector road returns at once.
    {
        const PluginEntry entry = SkinEntry;
        Document doc = Rgb();
        const Document before = doc;
        TestEditor editor(doc);
        editor.Run(entry, filterSelectorParameters);
        editor.Run(entry, filterSelectorPrepare);
        editor.PlaySilently();
        editor.current = &editor;
        editor.running = true;
        editor.original = doc;
        const int calls = editor.advanceCalls;
        entry(filterSelectorStart, &editor.record, &editor.data, nullptr);
        editor.running = false;
        editor.current = nullptr;
        EXPECT_EQ(editor.advanceCalls, calls);
        EXPECT_EQ(editor.guardFaults, 0);
        EXPECT_EQ(doc.pixels, before.pixels);
    }
}

} // namespace
