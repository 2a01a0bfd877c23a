// The selectors of a filter run over the test editor: which settings start
// renders with (a played action over the descriptor registry over the
// parameter handle over the defaults), when the dialog shows, what a cancel
// leaves, and what finish records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "host/Registry.h"
#include "ps/DescriptorKeys.h"
#include "ps/PluginEntry.h"
#include "ps/SkinPluginPS.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
using VQ::Testing::Descriptor;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;
namespace P = VQ::Host::Param;

namespace {

struct Dialog {
    int shown = 0;
    bool answer = true;
    std::function<void(P::Parameters&)> edit;
} dialog;
VQ::Registry::MemoryStore* store = nullptr;

class Observed : public SkinPluginPS {
public:
    bool ShowParameterDialog(P::Parameters* set) override
    {
        ++dialog.shown;
        if (dialog.edit)
            dialog.edit(*set);
        return dialog.answer;
    }
};

void InProcess(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    Observed plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    plugin.descriptorKeys = SkinDescriptorKeys;
    plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
    plugin.registryKey = "Software\\Tessaray\\Velura PS\\";
    Host::registryStore = store;
    plugin.Dispatch(selector);
    Host::registryStore = nullptr;
}

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess, selector, record, data, result);
}

double At(const std::vector<uint8_t>& b, size_t offset)
{
    double v = 0;
    if (b.size() >= offset + 8)
        std::memcpy(&v, b.data() + offset, 8);
    return v;
}
constexpr size_t kSmoothing = 0, kBlurring = 24, kContrast = 48;

// A handle of the skin set with smoothing and blurring given, the rest at
// their defaults; cut to its first bytes when asked.
std::vector<uint8_t> HandleBytes(double smoothing, double blurring, size_t cut = SIZE_MAX)
{
    VQ::Skin::Presets::Store presets;
    Parameters set;
    VQ::Skin::DefineParameters(set, presets, false);
    set.ApplyDescriptorKeys(SkinDescriptorKeys, kSkinDescriptorKeyCount);
    set[VQ::Skin::kSmoothingAmount].value().d[0] = smoothing;
    set[VQ::Skin::kBlurring].value().d[0] = blurring;
    std::vector<uint8_t> b = set.EncodeHandle();
    b.resize(std::min(cut, b.size()));
    return b;
}

struct Selectors : ::testing::Test {
    Document doc;
    VQ::Registry::MemoryStore memory;
    void SetUp() override
    {
        dialog = Dialog{};
        store = &memory;
        doc.width = 40;
        doc.height = 24;
        doc.pixels.assign(size_t(doc.width) * size_t(doc.height) * 3, 120);
    }
    void TearDown() override { store = nullptr; }

    // Prepare and start as a repeated filter run (no parameters selector,
    // so no dialog): the settings start used are in the handle afterwards.
    std::vector<uint8_t> Start(TestEditor& editor)
    {
        for (int16_t s : {filterSelectorPrepare, filterSelectorStart}) {
            editor.result = 0;
            editor.Run(Entry, s);
            EXPECT_EQ(editor.result, 0) << editor.ErrorString();
        }
        return editor.ParameterBytes();
    }
    static void GiveHandle(TestEditor& editor, const std::vector<uint8_t>& bytes)
    {
        editor.record.parameters = VQ::Testing::NewScriptHandle(bytes);
    }
};

} // namespace

TEST_F(Selectors, TheHandleOverTheDefaults)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    GiveHandle(editor, HandleBytes(33, 44, 48));
    const auto used = Start(editor);
    EXPECT_EQ(At(used, kSmoothing), 33);
    EXPECT_EQ(At(used, kBlurring), 44);
    EXPECT_EQ(At(used, kContrast), 100) << "beyond the handle's end the default";
}

TEST_F(Selectors, TheRegistryOverTheHandle)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    GiveHandle(editor, HandleBytes(33, 44));
    editor.scripting.registry["Tessaray Velura"].UnitFloat(FourCC("VlBa"), FourCC("#Pxl"), 55);
    const auto used = Start(editor);
    EXPECT_EQ(At(used, kSmoothing), 55);
    EXPECT_EQ(At(used, kBlurring), 44) << "a key the entry lacks keeps the handle's value";
}

TEST_F(Selectors, TheActionOverTheRegistry)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.offerScripting = true;
    editor.scripting.registry["Tessaray Velura"]
        .UnitFloat(FourCC("VlBa"), FourCC("#Pxl"), 55)
        .Float(FourCC("VlBx"), 12);
    Descriptor action;
    action.UnitFloat(FourCC("VlBa"), FourCC("#Pxl"), 66);
    editor.Play(action, plugInDialogDontDisplay);
    const auto used = Start(editor);
    EXPECT_EQ(At(used, kSmoothing), 66);
    EXPECT_EQ(At(used, kBlurring), 12);
    EXPECT_EQ(dialog.shown, 0);
}

TEST_F(Selectors, TheActionOverTheHandle)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.offerScripting = true;
    GiveHandle(editor, HandleBytes(33, 44));
    Descriptor action;
    action.UnitFloat(FourCC("VlBa"), FourCC("#Pxl"), 66);
    editor.Play(action, plugInDialogDontDisplay);
    const auto used = Start(editor);
    EXPECT_EQ(At(used, kSmoothing), 66);
    EXPECT_EQ(At(used, kBlurring), 44);
}

// The settings store stands in only when the editor has no registry; an
// editor with a registry but no entry yet leaves the handle's values.
TEST_F(Selectors, TheSettingsStoreOnlyWithoutARegistry)
{
    {
        VQ::Skin::Presets::Store presets;
        Parameters stored;
        VQ::Skin::DefineParameters(stored, presets, false);
        stored[VQ::Skin::kSmoothingAmount].value().d[0] = 77;
        ASSERT_TRUE(stored.SaveToRegistry(memory, "Software\\Tessaray\\Velura PS\\"));
    }
    for (const bool registry : {true, false}) {
        TestEditor editor(doc);
    editor.silentRuns = false;
        editor.scripting.offerRegistry = registry;
        GiveHandle(editor, HandleBytes(33, 44));
        EXPECT_EQ(At(Start(editor), kSmoothing), registry ? 33 : 77) << registry;
    }
}

TEST_F(Selectors, TheDialogShowsOnTheFirstStartAfterParametersOnly)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_EQ(dialog.shown, 1);
    EXPECT_EQ(**reinterpret_cast<uint8_t**>(editor.data), 0) << "start clears the flag";
    Start(editor);
    EXPECT_EQ(dialog.shown, 1) << "a repeated run shows no dialog";
    editor.Run(Entry, filterSelectorParameters);
    EXPECT_EQ(**reinterpret_cast<uint8_t**>(editor.data), 1);
}

TEST_F(Selectors, ACancelledDialogKeepsTheHandleAndTheDocument)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    GiveHandle(editor, HandleBytes(33, 44));
    dialog.answer = false;
    dialog.edit = [](P::Parameters& s) { s.SetNumber(99, VQ::Skin::kSmoothingAmount); };
    const std::vector<uint8_t> pixels = doc.pixels;
    editor.Run(Entry, filterSelectorParameters);
    editor.Run(Entry, filterSelectorPrepare);
    editor.Run(Entry, filterSelectorStart);
    EXPECT_EQ(editor.result, userCanceledErr);
    EXPECT_EQ(dialog.shown, 1);
    const auto kept = editor.ParameterBytes();
    EXPECT_EQ(kept.size(), HandleBytes(20, 15).size()) << "a complete set";
    // The values from before the dialog, not its edit.
    EXPECT_EQ(At(kept, kSmoothing), 33);
    EXPECT_EQ(At(kept, kBlurring), 44);
    EXPECT_EQ(doc.pixels, pixels);
}

TEST_F(Selectors, AConfirmedDialogsEditsAreRenderedAndKept)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    dialog.edit = [](P::Parameters& s) { s.SetNumber(64, VQ::Skin::kSmoothingAmount); };
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_EQ(At(editor.ParameterBytes(), kSmoothing), 64);
}

TEST_F(Selectors, FinishRecordsTheActionAndTheRegistryEntry)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.offerScripting = true;
    dialog.edit = [](P::Parameters& s) { s.SetNumber(64, VQ::Skin::kSmoothingAmount); };
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    const Descriptor recorded = editor.Recorded();
    ASSERT_NE(recorded.Find(FourCC("VlBa")), nullptr);
    EXPECT_EQ(recorded.Find(FourCC("VlBa"))->number, 64);
    EXPECT_EQ(recorded.Find(FourCC("VlBa"))->unit, FourCC("#Pxl"));
    ASSERT_EQ(editor.scripting.registry.count("Tessaray Velura"), 1u);
    EXPECT_EQ(editor.scripting.registry["Tessaray Velura"].Find(FourCC("VlBa"))->number, 64);
    EXPECT_EQ(memory.KeyCount(), 0u) << "the settings store is not written while the registry serves";
    const auto& calls = editor.scripting.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "openWriteDescriptorProc"), calls.end());
    EXPECT_EQ(calls.back(), "Register Tessaray Velura persistent");
}

TEST_F(Selectors, FinishWithoutARegistryWritesTheSettingsStore)
{
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.scripting.offerRegistry = false;
    dialog.edit = [](P::Parameters& s) { s.SetNumber(64, VQ::Skin::kSmoothingAmount); };
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    VQ::Skin::Presets::Store presets;
    Parameters read;
    VQ::Skin::DefineParameters(read, presets, false);
    ASSERT_TRUE(read.LoadFromRegistry(memory, "Software\\Tessaray\\Velura PS\\"));
    EXPECT_EQ(read[VQ::Skin::kSmoothingAmount].value().d[0], 64);
}

TEST_F(Selectors, StartAndFinishNeedTheDataBlock)
{
    for (const int16_t selector : {filterSelectorStart, filterSelectorFinish}) {
        TestEditor editor(doc);
    editor.silentRuns = false;
        editor.Run(Entry, selector);
        EXPECT_EQ(editor.result, filterBadParameters) << selector;
        EXPECT_EQ(editor.data, 0) << selector;
    }
}

// The tile of the skin filter is 1024 x 1024 whatever the document: the
// reservation is two copies of the planes of one tile, and beside them the
// buffers of the render: a document of one tile renders whole, in seven
// four-plane layers of its size without transparency, with the automatic
// steps' analysis copy (the document itself, below a megapixel).
TEST_F(Selectors, PrepareReservesTwoTilesOfPlanes)
{
    doc.width = 100;
    doc.height = 80;
    doc.pixels.assign(100 * 80 * 3, 0);
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.Run(Entry, filterSelectorParameters);
    editor.record.bufferSpace = 77;
    editor.Run(Entry, filterSelectorPrepare);
    const int32_t buffers = 7 * 100 * 80 * 4 + 100 * 80 * 4;
    EXPECT_EQ(editor.record.bufferSpace, buffers);
    EXPECT_EQ(editor.record.maxSpace, 2 * 3 * 1024 * 1024 + buffers);
}

// A document of several tiles renders in one piece where the editor's
// maxSpace holds that render's buffers beside the two tiles, and tile by
// tile otherwise: Prepare declares the buffers of that road (those of the
// tiles fewer than the whole's, and no more than the editor's buffers hold)
// and maxSpace as the tiles plus them, or leaves a smaller maxSpace
// as the editor gave it.
TEST_F(Selectors, PrepareDeclaresTheRoadTheEditorHasTheMemoryFor)
{
    struct Case {
        int32_t width, height, bits, planes;
        // The tiles read less than the whole (a strip of three rows reads
        // all of it for each tile).
        bool tilesReadLess;
    };
    const Case cases[] = {
        {2500, 2100, 8, 4, true}, {1300, 1030, 16, 3, true}, {4000, 3000, 8, 3, true}, {1025, 3, 8, 3, false}};
    for (const Case& c : cases) {
        Document d;
        d.width = c.width;
        d.height = c.height;
        d.bits = c.bits;
        d.mode = c.bits == 16 ? plugInModeRGB48 : plugInModeRGBColor;
        d.planes = c.planes;
        d.transparency = c.planes == 4;
        d.pixels.assign(size_t(c.width) * size_t(c.height) * size_t(c.planes) * d.Sample(), 0);
        const int64_t tiles = 2 * int64_t(c.planes) * 1024 * 1024;
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
        auto prepare = [&](uint64_t budget) {
            Document doc = d;
            TestEditor editor(doc);
            editor.silentRuns = false;
            editor.budget = budget;
            editor.Run(Entry, filterSelectorParameters);
            editor.record.bufferSpace = 77;
            editor.Run(Entry, filterSelectorPrepare);
            EXPECT_EQ(editor.result, 0) << what;
            return std::pair{int64_t(editor.record.bufferSpace), int64_t(editor.record.maxSpace)};
        };
        const auto [whole, wholeMax] = prepare(0);
        EXPECT_GE(whole, int64_t(5) * c.width * c.height * 4 * (c.bits / 8)) << what;
        EXPECT_EQ(wholeMax, tiles + whole) << what;
        // Exactly enough beside the tiles: the whole.
        EXPECT_EQ(prepare(uint64_t(tiles + whole)), std::pair(whole, tiles + whole)) << what;
        // A byte less: the tiles' own buffers, within the editor's offer.
        const auto [road, roadMax] = prepare(uint64_t(tiles + whole - 1));
        EXPECT_GT(road, 0) << what;
        EXPECT_LE(road, whole) << what;
        if (c.tilesReadLess) {
            EXPECT_LT(road, whole) << what;
        }
        EXPECT_EQ(roadMax, std::min(tiles + road, tiles + whole - 1)) << what;
        // Less than the tiles' buffers at their most (the set-up has still
        // to find the margin): the buffers the editor offers, no more, and
        // its maxSpace as it gave it.
        const int64_t scant = road / 2;
        EXPECT_EQ(prepare(uint64_t(scant)), std::pair(scant, scant)) << what;
    }
}

// Prepare asks the editor for memory only: the tile the editor proposes
// stays as the editor wrote it.
TEST_F(Selectors, PrepareLeavesTheEditorsTile)
{
    for (const int16_t tile : {0, 100, 512, -3}) {
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.Run(Entry, filterSelectorParameters);
        editor.record.outTileWidth = tile;
        editor.record.outTileHeight = int16_t(tile + 1);
        editor.Run(Entry, filterSelectorPrepare);
        EXPECT_EQ(editor.result, 0) << tile;
        EXPECT_EQ(editor.record.outTileWidth, tile);
        EXPECT_EQ(editor.record.outTileHeight, int16_t(tile + 1));
    }
}

// Continue finds everything rendered: it empties the request rectangles of
// the form in use, the 32-bit ones when the big-document record is there,
// and leaves the others and the plane ranges as they are.
TEST_F(Selectors, ContinueEmptiesTheRectanglesInUse)
{
    for (const bool big : {true, false}) {
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.Run(Entry, filterSelectorParameters);
        FilterRecord& f = editor.record;
        if (!big)
            f.bigDocumentData = nullptr;
        const Rect16 r16{1, 2, 3, 4};
        const VRect r32{5, 6, 7, 8};
        f.inRect = f.outRect = f.maskRect = r16;
        editor.big.inRect32 = editor.big.outRect32 = editor.big.maskRect32 = r32;
        f.inLoPlane = 1;
        f.inHiPlane = 2;
        // Called as the editor calls it (the test editor's own clean-up
        // after a run would empty both forms).
        int16_t result = 0;
        TestEditor::current = &editor;
        Entry(filterSelectorContinue, &f, &editor.data, &result);
        TestEditor::current = nullptr;
        EXPECT_EQ(result, 0);
        const Rect16 empty16{0, 0, 0, 0};
        const VRect empty32{0, 0, 0, 0};
        for (const Rect16* r : {&f.inRect, &f.outRect, &f.maskRect}) {
            const Rect16 expected = big ? r16 : empty16;
            EXPECT_TRUE(r->top == expected.top && r->left == expected.left && r->bottom == expected.bottom &&
                        r->right == expected.right)
                << "16-bit, big " << big;
        }
        for (const VRect* r : {&editor.big.inRect32, &editor.big.outRect32, &editor.big.maskRect32})
            EXPECT_EQ(*r, big ? empty32 : r32) << "32-bit, big " << big;
        EXPECT_EQ(f.inLoPlane, 1);
        EXPECT_EQ(f.inHiPlane, 2);
    }
}

// The shipped plug-in keeps its settings in a file of the user's
// configuration folder when the editor has no registry: what a run
// finished with is what the next session's first run starts from.
TEST_F(Selectors, WithoutARegistryTheSettingsFileCarriesSettingsToTheNextSession)
{
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv config{"VELURA_CONFIG_DIR", folder.Path()};
    store = nullptr;
    auto shipped = [](int16_t selector, void* record, intptr_t* data, int16_t* result) {
        RunSelector(&PluginSelectorCallback, selector, record, data, result);
    };
    {
        TestEditor editor(doc);
    editor.silentRuns = false;
        editor.scripting.offerRegistry = false;
        GiveHandle(editor, HandleBytes(66, 44));
        for (int16_t s : {filterSelectorPrepare, filterSelectorStart, filterSelectorFinish}) {
            if (s == filterSelectorStart)
                editor.PlaySilently();
            editor.Run(shipped, s);
            ASSERT_EQ(editor.result, 0) << editor.ErrorString();
        }
    }
    ASSERT_TRUE(std::filesystem::exists(PluginSettingsFile()));
    TestEditor next(doc);
    next.scripting.offerRegistry = false;
    for (int16_t s : {filterSelectorPrepare, filterSelectorStart}) {
        if (s == filterSelectorStart)
            next.PlaySilently();
        next.Run(shipped, s);
        ASSERT_EQ(next.result, 0) << next.ErrorString();
    }
    const auto used = next.ParameterBytes();
    EXPECT_EQ(At(used, kSmoothing), 66);
    EXPECT_EQ(At(used, kBlurring), 44);

    // An editor with a registry leaves the file alone and starts from its
    // own (empty) entry: the defaults.
    TestEditor withRegistry(doc);
    for (int16_t s : {filterSelectorPrepare, filterSelectorStart}) {
        if (s == filterSelectorStart)
            withRegistry.PlaySilently();
        withRegistry.Run(shipped, s);
        ASSERT_EQ(withRegistry.result, 0) << withRegistry.ErrorString();
    }
    EXPECT_NE(At(withRegistry.ParameterBytes(), kSmoothing), 66);
}
