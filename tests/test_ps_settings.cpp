// The plug-in's settings outside its call: the parameter handle, the
// scripting descriptor of the filter record and the descriptor registry,
// each against the test editor's procedures and suites.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "editor/EditorDescriptors.h"
#include "ps/DescriptorKeys.h"
#include "ps/Descriptors.h"
#include "ps/PsParameters.h"
#include "skin/Presets.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
namespace P = VQ::Host::Param;
using VQ::Testing::Descriptor;
using VQ::Testing::EditorScripting;

namespace {

// The editor's handles for code that runs without a host object.
class EditorHandles : public HandleAccess {
public:
    // A negative size is taken as 0, since converted to size_t it would ask for an enormous
    // vector. The new bytes are zero.
    Handle NewHandle(int32_t size) override
    {
        return VQ::Testing::NewScriptHandle(std::vector<uint8_t>(size_t(std::max(size, 0))));
    }
    void DisposeHandle(Handle h) override { VQ::Testing::DisposeScriptHandle(h); }
    // The cast holds just for handles that came from NewScriptHandle, as those of NewHandle above
    // do.
    int32_t GetHandleSize(Handle h) override { return reinterpret_cast<VQ::Testing::ScriptHandle*>(h)->size; }
    // Resizing fails for whatever size is asked, so the reading and writing tested here has to
    // manage with handles made at their final size.
    OSErr SetHandleSize(Handle, int32_t) override { return memFullErr; }
    // Locking is a plain dereference and moves nothing, which is why unlocking has nothing to
    // undo.
    Ptr LockHandle(Handle h, bool) override { return *h; }
    void UnlockHandle(Handle) override {}
};

// A plain function has no fixture to ask, so it goes through EditorScripting::current, which SetUp
// sets. With no current editor, or a suite the editor does not offer, the caller gets a null suite
// and -1.
SPErr Acquire(const char* name, int32_t version, const void** suite)
{
    const void* s = EditorScripting::current ? EditorScripting::current->Suite(name, version) : nullptr;
    *suite = s;
    return s ? 0 : -1;
}
SPErr Release(const char*, int32_t) { return 0; }
SPBasicSuite kBasic{Acquire, Release};

// One record of every kind that has an entry, keyed 'K000'.., around a
// group, a placeholder and an unkeyed record.
enum Small { kInt, kNumber, kText, kBool, kGroup, kChoice, kColour, kEnd, kTextChoice, kPoint, kLayer, kNone, kUnkeyed, kSmallCount };
// The position in the list is the choice's value: 2 is recorded as 'chC ' and read back as 2.
constexpr uint32_t kChoiceCodes[] = {FourCC("chA "), FourCC("chB "), FourCC("chC ")};

// Records are added in the order of Small, because the tests index the set by those names; a
// record added here needs its name at the same place there. The extra flags go to the nine records
// that have an entry, not to the group, the placeholder or the unkeyed number.
Parameters SmallSet(uint32_t extraFlags = 0)
{
    Parameters set;
    set.Add(P::MakeInt(P::Label("Int"), 5, -10, 10, extraFlags));
    // The flag 0x4 goes with a number kept as a distance: the action test expects this record as a
    // unit float in '#Pxl'.
    set.Add(P::MakeNumber(P::Label("Number"), 2.5, 0, 100, 0x4 | extraFlags));
    set.Add(P::MakeText(P::Label("Text"), "abc", extraFlags));
    set.Add(P::MakeBool(P::Label("Bool"), false, extraFlags));
    set.Add(P::MakeGroupStart(P::Label("Group"), 0));
    P::Parameter choice = P::MakeChoice(P::Label("Choice"), 0, extraFlags);
    for (const char* c : {"A", "B", "C"})
        choice.AddChoice(P::Label(c), 0);
    set.Add(choice);
    set.Add(P::MakeColour(P::Label("Colour"), {0.1, 0.2, 0.3}, extraFlags));
    set.Add(P::MakeGroupEnd(P::Label("End"), 0));
    set.Add(P::MakeTextChoice(P::Label("Preset"), "", extraFlags));
    set.Add(P::MakePoint(P::Label("Point"), {0.25, 0.75}, 0x1 | extraFlags));
    set.Add(P::MakeLayerInput(P::Label("Layer"), 0, 4, extraFlags));
    set.Add(P::MakePlaceholder());
    set.Add(P::MakeNumber(P::Label("Unkeyed"), 1, 0, 9, 0));
    // Static, so the rows outlive the call. Each call clears the table and writes the same rows
    // again, as they do not depend on the flags.
    static std::vector<DescriptorKeyEntry> table;
    table.clear();
    for (int i = 0; i < kSmallCount; ++i) {
        // Two digits of the index and a closing '0': index 1 gives 'K010' and index 12 would give
        // 'K120'.
        const char code[5] = {'K', char('0' + i / 10), char('0' + i % 10), '0', 0};
        // Key 0 marks a record without an entry. The group's start and end and the placeholder do
        // get keys, yet the tests count nine entries, so their kind keeps them out.
        table.push_back({i == kUnkeyed ? 0u : FourCC(code), i == kChoice ? FourCC("chTy") : 0u,
                         i == kChoice ? kChoiceCodes : nullptr});
    }
    set.ApplyDescriptorKeys(table.data(), table.size());
    return set;
}

// Values away from the defaults, every one representable exactly.
void Change(Parameters& s)
{
    // The values stay inside the records' limits (-7 in -10..10, choice 2 of 0..2, layer 3 of
    // 0..4), so the holding to limits done on reading cannot alter them. The point lies outside
    // 0..1, which a point may.
    s[kInt].value().StoreInt(-7);
    s[kNumber].value().d[0] = 42.25;
    s[kText].value().text = "hello";
    s[kBool].value().StoreBool(true);
    s[kChoice].value().StoreInt(2);
    s[kColour].value().d[0] = 0.5, s[kColour].value().d[1] = 0.25, s[kColour].value().d[2] = 1.0;
    s[kTextChoice].value().text = "Portrait";
    s[kPoint].value().d[0] = 12, s[kPoint].value().d[1] = -3.5;
    s[kLayer].value().StoreInt(3);
}

// Compares without tolerance, which works because Change picks fractions such as 42.25 that a
// double holds exactly. A record that was skipped shows up as its default.
void ExpectChanged(const Parameters& s)
{
    EXPECT_EQ(s[kInt].value().AsInt(), -7);
    EXPECT_EQ(s[kNumber].value().d[0], 42.25);
    EXPECT_EQ(s[kText].value().text, "hello");
    EXPECT_TRUE(s[kBool].value().AsBool());
    EXPECT_EQ(s[kChoice].value().AsInt(), 2);
    EXPECT_EQ(s[kColour].value().d[0], 0.5);
    EXPECT_EQ(s[kColour].value().d[1], 0.25);
    EXPECT_EQ(s[kColour].value().d[2], 1.0);
    EXPECT_EQ(s[kTextChoice].value().text, "Portrait");
    EXPECT_EQ(s[kPoint].value().d[0], 12);
    EXPECT_EQ(s[kPoint].value().d[1], -3.5);
    EXPECT_EQ(s[kLayer].value().AsInt(), 3);
}

uint32_t Code(const char* c)
{
    // The first character becomes the highest byte. Going through uint8_t first keeps a character
    // above 127 from being sign-extended over the bytes beside it.
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

double ReadDouble(const std::vector<uint8_t>& b, size_t at)
{
    double v;
    // Copied rather than cast because entries after a text fall on odd offsets such as 509. The
    // caller makes sure that eight bytes follow the offset.
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

Parameters SkinSet()
{
    VQ::Skin::Presets::Store store;
    Parameters set;
    VQ::Skin::DefineParameters(set, store, false);
    // The keys are matched to records by index, so they are applied after the records have been
    // defined.
    set.ApplyDescriptorKeys(SkinDescriptorKeys, kSkinDescriptorKeyCount);
    return set;
}

struct Scripting : ::testing::Test {
    EditorScripting editor;
    EditorHandles handles;
    FilterRecord record{};
    // Stands for the first byte of the plug-in's data block: without a played descriptor, 1 asks
    // for the dialog and 0 does not.
    uint8_t block = 0;
    void SetUp() override
    {
        // Must be set before a test calls the plug-in's code, as Acquire finds the suites through
        // it.
        EditorScripting::current = &editor;
        editor.parameters.readDescriptorProcs = &editor.readProcs;
        editor.parameters.writeDescriptorProcs = &editor.writeProcs;
        record.descriptorParameters = &editor.parameters;
        record.sSPBasic = &kBasic;
    }
    void TearDown() override
    {
        if (editor.parameters.descriptor)
            VQ::Testing::DisposeScriptHandle(editor.parameters.descriptor);
        // Counts the descriptors made and not yet freed, so a path that leaves one behind fails
        // the test that took it, even where its own checks pass.
        EXPECT_EQ(editor.liveDescriptors, 0);
        // Cleared because the fixture's editor ends with the test and the pointer would outlive
        // it.
        EditorScripting::current = nullptr;
    }
    // Puts an action where the plug-in looks for one. The handle of an earlier Play or of a
    // recording is disposed of first, so a test may record, play and play again without a leak.
    void Play(const Descriptor& d, int16_t playInfo = plugInDialogDontDisplay)
    {
        if (editor.parameters.descriptor)
            VQ::Testing::DisposeScriptHandle(editor.parameters.descriptor);
        editor.parameters.descriptor = VQ::Testing::NewScriptHandle(VQ::Testing::Serialise(d));
        editor.parameters.playInfo = playInfo;
    }
    Descriptor Recorded()
    {
        // Parses a copy of the bytes and leaves the handle in place, so a test can still read the
        // recorded action back through the plug-in, and TearDown frees it otherwise.
        const auto b = VQ::Testing::ScriptHandleBytes(editor.parameters.descriptor);
        return VQ::Testing::Parse(b.data(), b.size());
    }
};

} // namespace

// --- the parameter handle ------------------------------------------------------------

TEST(ParameterHandle, TheSkinSetsLayout)
{
    Parameters set = SkinSet();
    for (size_t i = 0; i < kSkinDescriptorKeyCount; ++i) {
        const char* key = VQ::Skin::ScriptingKey(int(i));
        // A record whose scripting key is missing or not four characters long has to have key 0 in
        // the table, which keeps it out of the handle.
        const uint32_t expected = key && std::strlen(key) == 4 ? Code(key) : 0;
        EXPECT_EQ(SkinDescriptorKeys[i].key, expected) << "index " << i;
    }
    set[VQ::Skin::kPreset].value().text = "Soft";
    const std::vector<uint8_t> b = set.EncodeHandle();
    // 21 numeric entries, the preset's text and zero byte, 4 more entries.
    ASSERT_EQ(b.size(), 600u + 5u);
    EXPECT_EQ(ReadDouble(b, 0), 20.0);             // smoothingAmount
    EXPECT_EQ(ReadDouble(b, 24), 15.0);            // blurring
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 504)), "Soft");
    EXPECT_EQ(b[508], 0);
    // Nothing is aligned after the text: the next entry starts at 504 + 5 = 509 and the following
    // ones at 533, 557 and 581. A longer preset name would move these four.
    EXPECT_EQ(ReadDouble(b, 509), 0.0);            // shineAmount
    EXPECT_EQ(b[533], 1);                          // useGPU
    EXPECT_EQ(b[557], 1);                          // autoMask
    EXPECT_EQ(b[581], 1);                          // autoSetup
}

TEST(ParameterHandle, EveryKindRoundTrips)
{
    Parameters written = SmallSet();
    Change(written);
    const std::vector<uint8_t> b = written.EncodeHandle();
    // int, number, "hello\0", bool, choice, colour, "Portrait\0", point, layer.
    EXPECT_EQ(b.size(), 24u * 7 + 6 + 9);
    Parameters read = SmallSet();
    // The result is the number of records read, not of bytes: nine, the same count the action and
    // the registry hold.
    EXPECT_EQ(read.DecodeHandle(b.data(), b.size()), 9u);
    ExpectChanged(read);
    // The unkeyed record is not in the handle.
    EXPECT_EQ(read[kUnkeyed].value().d[0], 1.0);
}

TEST(ParameterHandle, AnEmptyTextIsOneZeroByte)
{
    Parameters set = SmallSet();
    set[kText].value().text.clear();
    const std::vector<uint8_t> b = set.EncodeHandle();
    // Two numeric entries of 24 bytes come before the text, so it starts at 48. The lone zero byte
    // has to be there, since the reader finds the next record by the end of the text.
    EXPECT_EQ(b[48], 0);
    EXPECT_EQ(ReadDouble(b, 49), 0.0);  // the bool's bytes follow at once
    Parameters read = SmallSet();
    read.DecodeHandle(b.data(), b.size());
    EXPECT_EQ(read[kText].value().text, "");
}

// A handle cut anywhere: the records wholly inside it are read, the rest
// keep their defaults. Offsets: int 0, number 24, text "hello" 48..53,
// bool 54, choice 78, colour 102, text choice 126..134, point 135, layer 159.
TEST(ParameterHandle, ATruncatedHandleStopsAtTheFirstRecordThatDoesNotFit)
{
    Parameters written = SmallSet();
    Change(written);
    const std::vector<uint8_t> b = written.EncodeHandle();
    struct Case {
        size_t size;
        size_t read;
    };
    // The pairs sit on either side of a record's end. At 53 bytes "hello" is there but its zero
    // byte at 53 is not, so the text does not count; at 54 it does. The preset's text behaves
    // alike at 134 and 135.
    for (const Case c : {Case{0, 0}, {23, 0}, {24, 1}, {47, 1}, {48, 2}, {53, 2}, {54, 3}, {77, 3}, {78, 4},
                         {134, 6}, {135, 7}, {182, 8}, {183, 9}}) {
        Parameters read = SmallSet();
        // A copy of just that length, so a read beyond the cut leaves the buffer instead of
        // quietly finding the rest of the handle.
        std::vector<uint8_t> cut(b.begin(), b.begin() + long(c.size));
        EXPECT_EQ(read.DecodeHandle(cut.data(), cut.size()), c.read) << c.size;
        // One record from the start, one from the middle and one from the end show that the count
        // returned matches what was really stored in the set.
        EXPECT_EQ(read[kInt].value().AsInt(), c.read >= 1 ? -7 : 5) << c.size;
        EXPECT_EQ(read[kText].value().text, c.read >= 3 ? "hello" : "abc") << c.size;
        EXPECT_EQ(read[kLayer].value().AsInt(), c.read >= 9 ? 3 : 0) << c.size;
    }
}

TEST(ParameterHandle, OutOfRangeValuesAreHeldToTheirRecords)
{
    Parameters set = SmallSet();
    // The defaults are encoded, so the offsets differ from the test above: "abc" ends at 51 and
    // the empty preset is one byte at 124. That puts bool at 52, choice at 76, colour at 100,
    // point at 125 and layer at 149.
    std::vector<uint8_t> b = set.EncodeHandle();
    auto putDouble = [&](size_t at, double v) { std::memcpy(b.data() + at, &v, 8); };
    const int32_t huge = 1000;
    std::memcpy(b.data() + 0, &huge, 4);                        // int, limits -10..10
    // NaN compares false with both limits, so it cannot be held to the nearer one as 1000 is to
    // 10; the record's default, 2.5, stands in.
    putDouble(24, std::numeric_limits<double>::quiet_NaN());     // number: back to its default
    b[52] = 7;                                                   // bool byte ("abc\0" is 48..51)
    const int32_t choice = -4;
    std::memcpy(b.data() + 76, &choice, 4);                      // choice, 0..2
    // The three channels are treated one by one: 5.0 is held to 1, -1.0 to 0, and NaN gives way to
    // the default 0.3 without touching its neighbours.
    putDouble(100, 5.0);                                         // colour red
    putDouble(108, -1.0);                                        // colour green
    putDouble(116, std::numeric_limits<double>::quiet_NaN());    // colour blue
    // Infinity is not held to a limit but replaced by the default 0.25.
    putDouble(125, std::numeric_limits<double>::infinity());     // point x (text choice "" at 124)
    const int32_t layer = 99;
    std::memcpy(b.data() + 149, &layer, 4);                      // layer 0..4
    Parameters read = SmallSet();
    ASSERT_EQ(read.DecodeHandle(b.data(), b.size()), 9u);
    EXPECT_EQ(read[kInt].value().AsInt(), 10);
    EXPECT_EQ(read[kNumber].value().d[0], 2.5);
    EXPECT_TRUE(read[kBool].value().AsBool());
    uint8_t byte;
    // Looks at the stored byte itself: the 7 from the handle has become 1, so a set that is
    // encoded again holds a plain 0 or 1.
    std::memcpy(&byte, read[kBool].value().d, 1);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(read[kChoice].value().AsInt(), 0);
    EXPECT_EQ(read[kColour].value().d[0], 1.0);
    EXPECT_EQ(read[kColour].value().d[1], 0.0);
    EXPECT_EQ(read[kColour].value().d[2], 0.3);
    EXPECT_EQ(read[kPoint].value().d[0], 0.25);
    EXPECT_EQ(read[kLayer].value().AsInt(), 4);
}

TEST(ParameterHandle, AChoiceIsKeptAsItsIndex)
{
    Parameters set = SmallSet();
    set[kChoice].value().StoreInt(1);
    const std::vector<uint8_t> b = set.EncodeHandle();
    int32_t stored;
    std::memcpy(&stored, b.data() + 76, 4);
    EXPECT_EQ(stored, 1);
    // The handle keeps the index 1, while the action and the registry keep the code. This is the
    // step between the two: index 1 is the second code of the list.
    EXPECT_EQ(set.GetChoiceEnum(kChoice), FourCC("chB "));
}

// --- the scripting descriptor ----------------------------------------------------------

TEST_F(Scripting, EveryKindRoundTripsThroughARecordedAction)
{
    Parameters written = SmallSet();
    Change(written);
    EXPECT_EQ(WriteScriptDescriptor(written, &record, handles), noErr);
    EXPECT_EQ(editor.parameters.recordInfo, plugInDialogOptional);
    const Descriptor d = Recorded();
    // Fatal, because the lines after it dereference what Find returns.
    ASSERT_NE(d.Find(FourCC("K010")), nullptr);
    EXPECT_EQ(d.Find(FourCC("K010"))->type, typeUnitFloat);
    EXPECT_EQ(d.Find(FourCC("K010"))->unit, FourCC("#Pxl"));
    EXPECT_EQ(d.Find(FourCC("K050"))->type, typeEnumerated);
    EXPECT_EQ(d.Find(FourCC("K050"))->unit, FourCC("chTy"));
    EXPECT_EQ(d.Find(FourCC("K050"))->code, FourCC("chC "));
    // For an object the test descriptor keeps the class in the unit field, as it keeps the
    // enumeration's type there for a choice.
    EXPECT_EQ(d.Find(FourCC("K060"))->unit, FourCC("RGBC"));
    EXPECT_EQ(d.Find(FourCC("K090"))->unit, FourCC("Pnt "));
    EXPECT_EQ(d.Find(FourCC("K020"))->text, "hello");
    EXPECT_EQ(d.Find(FourCC("K120")), nullptr);
    // Nine items for thirteen records: the group's two ends, the placeholder and the unkeyed
    // number leave no trace in the action.
    EXPECT_EQ(d.items.size(), 9u);

    Parameters read = SmallSet();
    bool show = true;
    // A block of 1 would ask for the dialog if there were no descriptor, and show starts as true,
    // so the false expected below can come just from the descriptor's own wish.
    block = 1;
    EXPECT_EQ(ReadScriptDescriptor(read, &record, &block, show, handles), noErr);
    ExpectChanged(read);
    EXPECT_FALSE(show);
    EXPECT_EQ(editor.parameters.descriptor, nullptr) << "the played descriptor is consumed";
}

TEST_F(Scripting, RecordsMarkedNotForScriptingAreLeftOutOfTheAction)
{
    // 0x4000 is the flag that keeps a record out of actions. The registry ignores it, as the round
    // trip through the registry below shows.
    Parameters set = SmallSet(0x4000);
    Change(set);
    EXPECT_EQ(WriteScriptDescriptor(set, &record, handles), noErr);
    EXPECT_TRUE(Recorded().items.empty());
    // and the reader does not ask for their keys
    Play(Descriptor{});
    bool show = false;
    ReadScriptDescriptor(set, &record, &block, show, handles);
    EXPECT_EQ(editor.calls.back(), "closeReadDescriptorProc");
    // The call is logged with the keys asked for after the name. Nothing follows the space, so the
    // list was empty, and the close comes straight after it with no item read between.
    EXPECT_EQ(editor.calls[editor.calls.size() - 2], "openReadDescriptorProc ");
}

TEST_F(Scripting, WithoutAWriteTokenTheCodeIsParamMissed)
{
    // The editor declines to open a descriptor for writing, and the writer has to report that
    // instead of noErr.
    editor.refuseWrite = true;
    EXPECT_EQ(WriteScriptDescriptor(SmallSet(), &record, handles), errAEParamMissed);
}

TEST_F(Scripting, AnUnknownKeyEndsTheRead)
{
    Descriptor d;
    // The unknown key stands between two known ones: 9 is read before it, while the 60 after it
    // never reaches the set and the number stays at 2.5. The call still reports noErr.
    d.Integer(FourCC("K000"), 9).Integer(FourCC("Zzzz"), 1).UnitFloat(FourCC("K010"), FourCC("#Pxl"), 60);
    Play(d);
    Parameters set = SmallSet();
    bool show = false;
    EXPECT_EQ(ReadScriptDescriptor(set, &record, &block, show, handles), noErr);
    EXPECT_EQ(set[kInt].value().AsInt(), 9);
    EXPECT_EQ(set[kNumber].value().d[0], 2.5);
}

// A colour or point object among whose keys the editor gives some that are
// not its own: those are skipped, whatever their type, the known ones are
// read, and no other record (nor the point's unused third slot) changes. An
// object with no key of its own reads as zeros, as a missing key does.
TEST_F(Scripting, UnknownKeysOfAColourOrPointObjectAreSkipped)
{
    struct Case {
        const char* what;
        Descriptor colour, point;
        double rgb[3], xy[2];
    };
    Descriptor mixedColour, mixedPoint, strangeColour, strangePoint;
    // Foreign keys come first, between and last, and one is a text and one an integer, so a reader
    // that stopped at the first of them, or took items by position, would get a wrong channel.
    mixedColour.Float(FourCC("Zzzz"), 0.9).Float(FourCC("Rd  "), 0.5).Text(FourCC("Name"), "x")
        .Float(FourCC("Grn "), 0.25).Integer(FourCC("Qqqq"), 7).Float(FourCC("Bl  "), 0.75).Float(FourCC("Yyyy"), 0.1);
    mixedPoint.Float(FourCC("Zzzz"), 5).Float(FourCC("Hrzn"), 12).Integer(FourCC("Wwww"), 3)
        .Float(FourCC("Vrtc"), -3.5).Float(FourCC("Dpth"), 99);
    strangeColour.Float(FourCC("Zzzz"), 0.9).Text(FourCC("Name"), "x").Float(FourCC("Yyyy"), 0.1);
    strangePoint.Float(FourCC("Dpth"), 99).Integer(FourCC("Wwww"), 3);
    const Case cases[] = {{"some unknown", mixedColour, mixedPoint, {0.5, 0.25, 0.75}, {12, -3.5}},
                          {"all unknown", strangeColour, strangePoint, {0, 0, 0}, {0, 0}}};
    for (const Case& c : cases) {
        Descriptor d;
        // The two objects stand between plain records, so a reader that lost its place inside an
        // object, or took a key in it for the end of the action, would miss the 2 of 'K100'.
        d.Integer(FourCC("K000"), 9)
            .Object(FourCC("K060"), FourCC("RGBC"), c.colour)
            .Object(FourCC("K090"), FourCC("Pnt "), c.point)
            .Integer(FourCC("K100"), 2);
        Play(d);
        Parameters set = SmallSet();
        // An untouched set to compare with: the loop at the end goes through the records not named
        // in the action, the unkeyed ones among them, and finds a value stored in the wrong place.
        const Parameters before = SmallSet();
        bool show = false;
        EXPECT_EQ(ReadScriptDescriptor(set, &record, &block, show, handles), noErr) << c.what;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(set[kColour].value().d[k], c.rgb[k]) << c.what << " colour " << k;
        EXPECT_EQ(set[kPoint].value().d[0], c.xy[0]) << c.what;
        EXPECT_EQ(set[kPoint].value().d[1], c.xy[1]) << c.what;
        EXPECT_EQ(set[kPoint].value().d[2], before[kPoint].value().d[2]) << c.what << ": the point has two values";
        // The records after the objects are still read.
        EXPECT_EQ(set[kInt].value().AsInt(), 9) << c.what;
        EXPECT_EQ(set[kLayer].value().AsInt(), 2) << c.what;
        for (int i = 0; i < kSmallCount; ++i) {
            if (i != kColour && i != kPoint && i != kInt && i != kLayer) {
                EXPECT_TRUE(set[i].value() == before[i].value()) << c.what << " record " << i;
            }
        }
    }
}

// With a descriptor the editor's wish decides; without one the data block.
TEST_F(Scripting, TheDialogDecision)
{
    struct Case {
        bool descriptor;
        int16_t playInfo;
        uint8_t block;
        bool show;
    };
    // In the second to fourth cases the block says the opposite of the wish, or the wish the
    // opposite of the block, so each row tells which of the two was followed.
    for (const Case c : {Case{true, plugInDialogDisplay, 0, true}, {true, plugInDialogDontDisplay, 1, false},
                         {true, plugInDialogSilent, 1, false}, {false, plugInDialogDisplay, 0, false},
                         {false, plugInDialogDontDisplay, 1, true}}) {
        // The cases without a descriptor come last and rely on the read having consumed the one
        // played before them; nothing here removes it.
        if (c.descriptor)
            Play(Descriptor{}, c.playInfo);
        editor.parameters.playInfo = c.playInfo;
        Parameters set = SmallSet();
        // Starts as the opposite of the expected answer, so a read that left it alone would fail.
        bool show = !c.show;
        block = c.block;
        EXPECT_EQ(ReadScriptDescriptor(set, &record, &block, show, handles), noErr);
        EXPECT_EQ(show, c.show) << c.descriptor << " " << c.playInfo << " " << int(c.block);
    }
}

TEST_F(Scripting, DistancesFollowTheDocumentsResolution)
{
    Parameters set = SkinSet();
    editor.resolution = 300;
    Descriptor d;
    // Both values carry the same unit, so the unit alone does not decide: the record does. The
    // first is a distance and is converted to pixels, the second is a percentage and stays 10.
    d.UnitFloat(FourCC("VlBa"), FourCC("#Rlt"), 7.2).UnitFloat(FourCC("VlT1"), FourCC("#Rlt"), 10);
    Play(d);
    bool show = false;
    EXPECT_EQ(ReadScriptDescriptor(set, &record, &block, show, handles), noErr);
    EXPECT_DOUBLE_EQ(set[VQ::Skin::kSmoothingAmount].value().d[0], 30.0);  // 7.2 x 300 / 72
    EXPECT_EQ(set[VQ::Skin::kRangeHue].value().d[0], 10.0);                // a percentage is not converted
}

TEST_F(Scripting, MaskChannelIsRecordedByItsCodes)
{
    Parameters set = SkinSet();
    set[VQ::Skin::kMaskChannel].value().StoreInt(1);
    EXPECT_EQ(WriteScriptDescriptor(set, &record, handles), noErr);
    const Descriptor d = Recorded();
    EXPECT_EQ(d.Find(FourCC("VlMc"))->unit, FourCC("VlMT"));
    EXPECT_EQ(d.Find(FourCC("VlMc"))->code, FourCC("VlMA"));
    // A code not in the list leaves the choice as it was.
    Descriptor unknown;
    // The type is the right one and just the code is foreign, so this tests the search through the
    // list. The set still holds 1 from above; falling back to the first choice would give 0.
    unknown.Enumerated(FourCC("VlMc"), FourCC("VlMT"), FourCC("VlMZ"));
    Play(unknown);
    bool show = false;
    ReadScriptDescriptor(set, &record, &block, show, handles);
    EXPECT_EQ(set[VQ::Skin::kMaskChannel].value().AsInt(), 1);
}

// --- the descriptor registry ---------------------------------------------------------------

TEST_F(Scripting, EveryKindRoundTripsThroughTheRegistry)
{
    Parameters written = SmallSet(0x4000);
    Change(written);
    // Starts as true so that the false expected after the write has to come from the call. The
    // read below is given the same variable and must leave it false.
    bool untouched = true;
    EXPECT_EQ(WriteRegistryDescriptor(written, &kBasic, "Tessaray Velura", untouched), noErr);
    EXPECT_FALSE(untouched);
    ASSERT_EQ(editor.registry.count("Tessaray Velura"), 1u);
    EXPECT_EQ(editor.registry["Tessaray Velura"].items.size(), 9u) << "the registry keeps unscripted records";
    EXPECT_EQ(editor.calls.back(), "Register Tessaray Velura persistent");
    // The reading set lacks the flag 0x4000 and still finds the nine records, as the entry is
    // looked up by key.
    Parameters read = SmallSet();
    EXPECT_EQ(ReadRegistryDescriptor(read, &kBasic, "Tessaray Velura", untouched), noErr);
    EXPECT_FALSE(untouched);
    ExpectChanged(read);
}

TEST_F(Scripting, AMissingEntryIsNoErrorAndLeavesTheSet)
{
    Parameters set = SmallSet();
    bool untouched = false;
    // No entry yet is the normal state of a first run, so the code is noErr, and the flag alone
    // tells the caller that the set still holds what it held before.
    EXPECT_EQ(ReadRegistryDescriptor(set, &kBasic, "Tessaray Velura", untouched), noErr);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(set[kInt].value().AsInt(), 5);
    EXPECT_EQ(ReadRegistryDescriptor(set, nullptr, "Tessaray Velura", untouched), errPlugInHostInsufficient);
    EXPECT_TRUE(untouched);
    editor.offerRegistry = false;
    // Any error will do here: an editor without the registry is told apart from a missing entry,
    // which reports noErr.
    EXPECT_NE(ReadRegistryDescriptor(set, &kBasic, "Tessaray Velura", untouched), noErr);
    EXPECT_TRUE(untouched);
}

TEST_F(Scripting, IntegerColoursLoseLessThanAStep)
{
    // With the flag 0x10000000 a colour's channels are kept as whole numbers 0..255 instead of
    // fractions.
    Parameters set = SmallSet(0x10000000);
    set[kColour].value().d[0] = 0.7, set[kColour].value().d[1] = 0.0, set[kColour].value().d[2] = 1.0;
    bool untouched = true;
    ASSERT_EQ(WriteRegistryDescriptor(set, &kBasic, "c", untouched), noErr);
    const Descriptor& colour = *editor.registry["c"].Find(FourCC("K060"))->object;
    EXPECT_EQ(colour.Find(FourCC("Rd  "))->integer, 178);  // 0.7 x 255 = 178.5, truncated
    EXPECT_EQ(colour.Find(FourCC("Bl  "))->integer, 255);
    // Made with the same flag as the written set, so that both sides agree on the form of the
    // channels.
    Parameters read = SmallSet(0x10000000);
    ASSERT_EQ(ReadRegistryDescriptor(read, &kBasic, "c", untouched), noErr);
    EXPECT_NEAR(read[kColour].value().d[0], 0.7, 1.0 / 255);
    // Truncation can lower a channel but not raise it: 178 / 255 is about 0.698, within 1/255 of
    // 0.7. The ends lose nothing, as 255 / 255 is 1 again.
    EXPECT_LE(read[kColour].value().d[0], 0.7);
    EXPECT_EQ(read[kColour].value().d[2], 1.0);
}

TEST_F(Scripting, AWrongEnumerationTypeIsIgnored)
{
    Descriptor d;
    // 'chB ' is in the choice's list, so without a look at the type, which should be 'chTy', the
    // choice would become 1.
    d.Enumerated(FourCC("K050"), FourCC("xxxx"), FourCC("chB "));
    editor.registry["r"] = d;
    Parameters set = SmallSet();
    bool untouched = true;
    ReadRegistryDescriptor(set, &kBasic, "r", untouched);
    EXPECT_EQ(set[kChoice].value().AsInt(), 0);
}

// A text buffer must hold the text and its terminator.
TEST_F(Scripting, ATextItemNeedsRoomForItsTerminator)
{
    const void* suite = editor.Suite(kPSActionDescriptorSuite, 2);
    const auto* procs = static_cast<const PSActionDescriptorProcs*>(suite);
    PIActionDescriptor d = nullptr;
    procs->Make(&d);
    procs->PutString(d, FourCC("Name"), "abcd");
    char buffer[8];
    // The filling shows which bytes were written: after a refusal the first is still 'x', and
    // after a success the one behind the terminator is.
    std::memset(buffer, 'x', sizeof buffer);
    // The size is the room in the buffer. Four bytes hold the letters of "abcd" but not the zero,
    // so the call refuses and writes no part of the text; five are enough.
    uint32_t size = 4;
    EXPECT_EQ(GetDescriptorItem(procs, d, FourCC("Name"), buffer, &size), kSPBadParameterError);
    EXPECT_EQ(buffer[0], 'x');
    size = 5;
    EXPECT_EQ(GetDescriptorItem(procs, d, FourCC("Name"), buffer, &size), 0);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], 'x');
    double value = -1;
    // A missing key reports 0 like a found one and leaves the target alone, so a caller has to put
    // a known value there beforehand, as the -1 here. A number needs no size.
    EXPECT_EQ(GetDescriptorItem(procs, d, FourCC("None"), &value, nullptr), 0);
    EXPECT_EQ(value, -1);
    // Pairs with Make above; TearDown would otherwise count a descriptor still alive.
    procs->Free(d);
}
