// An image editor for the plug-in's tests: it owns one document in memory,
// serves the filter record's requests (advanceState), handles and buffers,
// optionally the channel ports and the colour-space suite, drives the
// selectors in an editor's order and records every call the plug-in makes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "editor/EditorDescriptors.h"
#include "ps/PsApi.h"

namespace VQ::Testing {

using namespace VQ::Host::PS;

// Planes of one sample size, interleaved: colour planes, then transparency.
struct Document {
    int32_t width = 0, height = 0;
    int16_t mode = plugInModeRGBColor;
    int32_t bits = 8;
    int32_t planes = 3;
    bool transparency = false;
    std::vector<uint8_t> pixels;
    // 8-bit selection, empty without one; the editor keeps the original
    // outside it when it takes the filter's result.
    std::vector<uint8_t> selection;
    // Where the target layer lies on the canvas.
    int32_t offsetTop = 0, offsetLeft = 0;

    size_t Sample() const { return size_t(bits / 8); }
    uint8_t* At(int32_t x, int32_t y, int32_t plane)
    {
        return pixels.data() + ((size_t(y) * size_t(width) + size_t(x)) * size_t(planes) + size_t(plane)) * Sample();
    }
    double Value(int32_t x, int32_t y, int32_t plane);
};

// A layer of the document beside the target, as the editor lists it to the
// plug-in (with the channel ports only): its name in the system's code page,
// its UTF-16 name (empty: the editor has none) and its pixels, of the
// document's mode, depth and size.
struct EditorLayer {
    std::string name;
    std::u16string unicodeName;
    Document image;
};

class TestEditor {
public:
    explicit TestEditor(Document& document);
    ~TestEditor();

    // The editor's side of the options.
    bool offerChannelPorts = false;
    // The sampled reads the editor serves (samplingSupport): 0 none, 1 only
    // integral steps (1/2, 1/3, ...), 2 any rate.
    char samplingSupport = 1;
    bool offerColourSpace = true;
    bool offerErrorString = true;
    bool offerHandleProcs = true;
    int32_t portVersion = 3;
    // The document's layers in the editor's order; read through the
    // channel ports, so listed only when those are offered.
    std::vector<EditorLayer> layers;
    // The editor's tile (0: none proposed).
    int32_t tileSize = 0;
    // abortProc answers yes from this call on (0: never).
    int abortAtCall = 0;
    // The channel ports refuse reads.
    bool refuseReads = false;
    // The suites are offered without their procedures (every entry null),
    // or acquiring them answers success and no suite at all.
    bool emptySuites = false;
    bool nullSuites = false;
    // Each advanceState answers in buffers of fresh memory and frees those
    // of the answer before (their bytes scrambled first), as an editor that
    // moves its buffers does: a plug-in that reads an earlier answer's
    // address reads garbage (under the sanitizer: a use after free).
    bool freshBuffers = false;
    // Changes what each advanceState answers after it served the request
    // (buffers, rectangles, row bytes), as a faulty editor would.
    std::function<void(FilterRecord&)> answer;
    // Changes the record just before each filter selector is called.
    std::function<void(FilterRecord&)> beforeCall;
    // The served buffers sit between guard bytes; a write outside a buffer
    // the plug-in was given shows as a damaged guard. Counted at every
    // advanceState and at the end of every call.
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;
    bool GuardsIntact() const;
    int guardFaults = 0;
    // The display procedure: each call's source rectangle, destination and
    // the sum of the first plane's bytes drawn (8-bit maps), with the
    // number of masks; only the editor's own thread draws.
    bool offerDisplay = false;
    struct DisplayCall {
        VRect source;
        int32_t row = 0, column = 0;
        uint64_t sum = 0;
        int masks = 0;
        void* context = nullptr;
    };
    std::vector<DisplayCall> displayed;
    // The colour picker (colorServices): the user picks picked (8-bit
    // components), or cancels when pickerCancels; every prompt asked is kept.
    bool offerPicker = false;
    bool pickerCancels = false;
    int16_t picked[3] = {0, 0, 0};
    std::vector<std::string> pickerPrompts;
    // Modal windows the plug-in opens during a call are ended with this
    // code (0: left alone); the editor starts the window toolkit for it
    // when a display is there.
    int windowAnswer = 5100;
    // The filter record carries scripting parameters (descriptorParameters).
    bool offerScripting = false;
    // Scripting procedures, suites and the descriptor registry.
    EditorScripting scripting;
    // Hands d to the next start as a played action with its dialog wish.
    void Play(const Descriptor& d, int16_t playInfo);
    // The descriptor the plug-in wrote for the action recorder.
    Descriptor Recorded() const;
    // The parameter handle's bytes (empty without one).
    std::vector<uint8_t> ParameterBytes() const;

    // Calls and records the plug-in's side of the conversation.
    void Run(PluginEntry entry, int16_t selector);
    // Parameters, prepare, start, finish, stopping at the first failure.
    // With silentRuns the start is a silent replay of an empty action (no
    // dialog, the settings as they are), as an editor repeating a filter
    // runs it; without, the dialog shows as the plug-in decides.
    int16_t RunFilter(PluginEntry entry);
    bool silentRuns = true;
    // Makes the next start a silent replay of an empty action.
    void PlaySilently();

    int16_t result = 0;
    std::vector<std::string> calls;
    std::vector<std::pair<int32_t, int32_t>> progress;
    int abortCalls = 0;
    int advanceCalls = 0;
    // Seconds the editor spent on its own side of the runs (serving and
    // taking back buffers, keeping the document as the run found it): what
    // a benchmark of the plug-in through this editor subtracts.
    double editorSeconds = 0;
    uint8_t errorText[256] = {};
    std::string ErrorString() const { return std::string(reinterpret_cast<const char*>(errorText + 1), errorText[0]); }
    FilterRecord record{};
    BigDocumentStruct big{};
    intptr_t data = 0;

    // Callbacks reach the editor of the running call.
    static TestEditor* current;
    Document& document;
    // Buffers handed out and not yet freed.
    int liveBuffers = 0;
    // The buffer suite's memory: at most budget bytes handed out at once (0:
    // no limit). An allocation past it is refused with memFullErr, as is one
    // that refuseAllocation answers true for (its size, and its number
    // counted from 1 over the editor's life); maxSpace says the budget and
    // the suite's spaceProc what is left of it.
    uint64_t budget = 0;
    // maxSpace and spaceProc answer the largest 32-bit value whatever the
    // budget, as an editor that means "at least that much" does.
    bool maxSpaceSaysLargest = false, spaceSaysLargest = false;
    // maxSpace and spaceProc answer these whatever the budget where set (an
    // editor that does not know, answering a negative number).
    std::optional<int32_t> maxSpaceSays, spaceSays;
    std::function<bool(uint32_t size, int number)> refuseAllocation;
    int allocations = 0, refusals = 0;
    // Bytes of the buffers handed out now, and the most at any time.
    uint64_t bytesOut = 0, peakBytesOut = 0;
    std::unordered_map<BufferID, uint32_t> bufferSizes;

    // Internal state of the requests: each buffer's pixels begin kGuard
    // bytes in and are followed by as many guard bytes.
    std::vector<uint8_t> inBuffer, outBuffer, maskBuffer;
    VRect servedOut{0, 0, 0, 0};
    int16_t servedOutLo = 0, servedOutHi = -1;
    // Whether outBuffer holds output that goes into the document at the
    // next request (the buffer keeps its memory between requests).
    bool outPending = false;
    // The input request inBuffer holds while a filter runs: the same
    // request again gets the same pixels, which a running filter's source
    // cannot change, without copying them again.
    VRect servedIn{0, 0, 0, 0};
    int16_t servedInLo = 0, servedInHi = -1;
    bool inHeld = false;
    // The document as the run found it: a running filter reads it (input
    // requests and channel reads) while its output goes to the document.
    Document original;
    bool running = false;

private:
    void BuildRecord();
    void CommitThroughSelection();
    void BuildChannels();
    void FreePorts();
    std::vector<ReadChannelDesc> channels_;
    // Per layer: its colour channels, then its transparency.
    std::vector<std::vector<ReadChannelDesc>> layerChannels_;
    std::vector<ReadLayerDesc> layerList_;
    ReadImageDocumentDesc documentInfo_{};
    ReadChannelDesc selection_{};
};

} // namespace VQ::Testing
