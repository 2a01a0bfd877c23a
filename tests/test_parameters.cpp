// Parameter records and sets: clamped setters, points, copies, the undo
// history with its marks, and the parameter-set text file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "support/TempFolder.h"

using namespace VQ::Host::Param;
namespace fs = std::filesystem;

namespace {

using TempDir = VQ::Testing::TempFolder;

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A set with one record of every stored kind, plus records the file skips.
enum Idx {
    kNum, kInt, kBool, kText, kChoice, kTextChoice, kColour, kPoint, kLayer, kGroup, kGroupEnd, kHole, kHidden,
    kNoUndo, kRelPoint, kCount
};

class Recorder : public Parameters {
public:
    std::vector<std::string> calls;
    float scale = 1.0f;
    void OnChanging(int i) override { calls.push_back("changing " + std::to_string(i)); }
    void OnValueChanged(int i) override { calls.push_back("changed " + std::to_string(i)); }
    void GetPointScale(float& x, float& y) override { x = y = scale; }
    bool HostAction() override { return true; }
};

void Fill(Parameters& p)
{
    p.Add(MakeNumber(Label("Amount"), 20, 0, 100, 0, 200, 0));
    p.Add(MakeInt(Label("Count"), 3, -5, 5, 0));
    p.Add(MakeBool(Label("Enabled"), true, 0));
    p.Add(MakeText(Label("Note"), "plain", 0));
    Parameter c = MakeChoice(Label("Mode"), 1, 0);
    for (const char* item : {"Off", "Set", "Add"})
        c.AddChoice(Label(item), 0);
    p.Add(c);
    p.Add(MakeTextChoice(Label("Preset"), "None", 0));
    p.Add(MakeColour(Label("Tone"), {0.25, 0.5, 0.75}, 0));
    p.Add(MakePoint(Label("Corner"), {0.1, 0.2}, kFlagAbsolutePoint));
    p.Add(MakeLayerInput(Label("Mask Input"), 0, std::numeric_limits<int32_t>::max(), 0));
    p.Add(MakeGroupStart(Label("Group"), 0));
    p.Add(MakeGroupEnd(LabelPair{}, 0));
    p.Add(MakePlaceholder());
    p.Add(MakeNumber(Label("Hidden"), 1, 0, 10, kFlagNotInFile));
    p.Add(MakeNumber(Label("Zoom"), 100, 1, 800, kFlagNoUndo));
    p.Add(MakePoint(Label("Centre"), {0.5, 0.5}, 0));
}

// --- records and setters ----------------------------------------------------

TEST(ParameterRecords, BuildersFillTheSlotsByKind)
{
    Parameters p;
    Fill(p);
    ASSERT_EQ(p.Count(), size_t(kCount));
    const Parameter& n = p[kNum];
    EXPECT_EQ(n.kind, Number);
    EXPECT_EQ(n.label, "Amount");
    EXPECT_EQ(n.untranslatedLabel, "Amount");
    EXPECT_TRUE(n.key.empty());
    EXPECT_EQ(n.last, -1);
    EXPECT_EQ(n.displayScale, 1.0);
    const double expect[6] = {20, 20, 0, 100, 0, 200};
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(n.slots[s].d[0], expect[s]) << "slot " << s;

    const Parameter& c = p[kChoice];
    EXPECT_EQ(c.choiceLabels, (std::vector<std::string>{"Off", "Set", "Add"}));
    EXPECT_EQ(c.choiceTags, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(c.slots[Parameter::kSliderMax].AsInt(), 2);
    EXPECT_EQ(c.slots[Parameter::kMax].AsInt(), 2);
    EXPECT_EQ(c.slots[Parameter::kMin].AsInt(), 0);

    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(p[kColour].slots[s].d[2], 0.75);
        EXPECT_EQ(p[kPoint].slots[s].d[1], 0.2);
        EXPECT_EQ(p[kPoint].slots[s].d[2], 0.0);
        EXPECT_EQ(p[kTextChoice].slots[s].text, "None");
    }
    EXPECT_EQ(p[kBool].slots[Parameter::kMax].AsBool(), true);
    EXPECT_EQ(Parameter(Number, Label("x"), 0, 0, kFlagDisplayScale).displayScale, 0.01);
}

TEST(ParameterRecords, ClampingSetters)
{
    Parameters p;
    Fill(p);
    struct Case {
        double in, stored;
    } numbers[] = {{250, 200}, {-5, 0}, {150, 150}, {200, 200}, {-0.0, -0.0}};
    for (auto c : numbers) {
        p.SetNumber(c.in, kNum);
        EXPECT_EQ(p.GetNumber(kNum), c.stored) << c.in;
    }
    p.SetNumberRaw(250, kNum);
    EXPECT_EQ(p.GetNumber(kNum), 250);
    // A NaN has no place between the limits: the record keeps its value.
    p.SetNumber(7, kNum);
    p.SetNumber(std::nan(""), kNum);
    EXPECT_EQ(p.GetNumber(kNum), 7);
    p.SetNumber(std::numeric_limits<double>::infinity(), kNum);
    EXPECT_EQ(p.GetNumber(kNum), 200);

    struct IntCase {
        int32_t in, stored;
    } choices[] = {{-1, 0}, {0, 0}, {2, 2}, {3, 2}, {std::numeric_limits<int32_t>::max(), 2}};
    for (auto c : choices) {
        p.SetInt(c.in, kChoice);
        EXPECT_EQ(p.GetInt(kChoice), c.stored) << c.in;
    }
    p.SetIntRaw(9, kChoice);
    EXPECT_EQ(p.GetInt(kChoice), 9);
}

TEST(ParameterRecords, BoolIsTheFirstByte)
{
    Parameters p;
    Fill(p);
    p.SetIntRaw(0x12345600, kBool);
    EXPECT_FALSE(p.GetBool(kBool));
    p.SetBool(true, kBool);
    EXPECT_TRUE(p.GetBool(kBool));
    EXPECT_EQ(p.GetInt(kBool) & 0xFF, 1);
    EXPECT_EQ(p.GetInt(kBool) & ~0xFF, 0x12345600);
}

TEST(ParameterRecords, PointScale)
{
    Recorder r;
    Fill(r);
    r.scale = 4.0f;
    // Flag 0x1: stored as given whatever the host's scale.
    r.SetPoint({8, 2}, kPoint);
    EXPECT_EQ(r.GetPoint(kPoint), (PointValue{8, 2}));
    // Relative: the host's factor on both axes, stored divided.
    r.SetPoint({8, 2}, kRelPoint);
    EXPECT_EQ(r[kRelPoint].value().d[0], 2);
    EXPECT_EQ(r[kRelPoint].value().d[1], 0.5);
    EXPECT_EQ(r.GetPoint(kRelPoint), (PointValue{8, 2}));
    // A zero scale must not turn the point infinite.
    r.scale = 0;
    r.SetPoint({3, 1}, kRelPoint);
    EXPECT_TRUE(std::isfinite(r[kRelPoint].value().d[0]));

    // A copy is a plain set: no host, scale (1, 1).
    Parameters copy(r);
    EXPECT_FALSE(copy.HostAction());
    EXPECT_EQ(copy.GetPoint(kRelPoint), (PointValue{3, 1}));
    float sx = 0, sy = 0;
    copy.GetPointScale(sx, sy);
    EXPECT_EQ(sx, 1.0f);
    EXPECT_EQ(sy, 1.0f);
}

TEST(ParameterRecords, StoredTypesResetAndCopies)
{
    Parameters base;
    for (uint32_t k : {0u, 1u, 11u, 13u, 16u})
        EXPECT_TRUE(base.IsStoredType(k)) << k;
    for (uint32_t k : {12u, 14u, 15u})
        EXPECT_FALSE(base.IsStoredType(k)) << k;

    Recorder r;
    Fill(r);
    r.SetNumber(90, kNum);
    r.RecordUndo(kInt);
    r.SetInt(-2, kInt);
    r.calls.clear();
    r.ResetToDefaults();
    ASSERT_EQ(r.calls.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(r.calls[i], "changed " + std::to_string(i));
    EXPECT_EQ(r.GetNumber(kNum), 20);
    EXPECT_EQ(r.GetInt(kInt), 3);
    EXPECT_EQ(r.UndoList().size(), 1u) << "a reset leaves the history alone";

    Parameters other;
    other.CopyFrom(r);
    EXPECT_EQ(other.Count(), r.Count());
    EXPECT_EQ(other.UndoList().size(), 1u);
    other = other;  // self-assignment keeps the records
    EXPECT_EQ(other.Count(), r.Count());
}

// --- undo history -------------------------------------------------------------

TEST(UndoHistory, GroupsUndoAsOneStep)
{
    Parameters p;
    Fill(p);
    {
        Parameters::UpdateScope step(p);
        p.RecordUndo(kNum);
        p.SetNumber(30, kNum);
        p.RecordUndo(kNum);
        p.SetNumber(40, kNum);
        p.RecordUndo(kInt);
        p.SetInt(4, kInt);
    }
    ASSERT_EQ(p.UndoList().size(), 1u);
    EXPECT_TRUE(p.Undo());
    EXPECT_EQ(p.GetNumber(kNum), 20) << "back to the value before the first change";
    EXPECT_EQ(p.GetInt(kInt), 3);
    EXPECT_TRUE(p.Redo());
    EXPECT_EQ(p.GetNumber(kNum), 40);
    EXPECT_EQ(p.GetInt(kInt), 4);
    EXPECT_EQ(p.UndoList().size(), 1u);

    // An empty step leaves the list as it was; nested steps are one.
    p.BeginUpdate();
    p.EndUpdate();
    EXPECT_EQ(p.UndoList().size(), 1u);
    p.BeginUpdate();
    p.BeginUpdate();
    p.RecordUndo(kNum);
    p.EndUpdate();
    p.RecordUndo(kInt);
    p.EndUpdate();
    EXPECT_EQ(p.UndoList().size(), 2u);
    EXPECT_EQ(p.UndoList().back().size(), 2u);
    EXPECT_EQ(p.Nesting(), 0);
}

TEST(UndoHistory, NoUndoFlagAndRedoDiscard)
{
    Parameters p;
    Fill(p);
    p.RecordUndo(kNum);
    p.SetNumber(50, kNum);
    ASSERT_TRUE(p.Undo());
    ASSERT_EQ(p.RedoList().size(), 1u);
    // Flag 0x1000 records nothing and keeps the redo list.
    p.RecordUndo(kNoUndo);
    p.SetNumber(400, kNoUndo);
    EXPECT_EQ(p.UndoList().size(), 0u);
    EXPECT_EQ(p.RedoList().size(), 1u);
    // Any recorded change drops the undone steps.
    p.RecordUndo(kInt);
    p.SetInt(1, kInt);
    EXPECT_FALSE(p.Redo());
    EXPECT_TRUE(p.Undo());
    EXPECT_FALSE(p.Undo());
}

TEST(UndoHistory, HooksAndRecordAll)
{
    Recorder r;
    Fill(r);
    r.RecordUndoAll();
    ASSERT_EQ(r.UndoList().size(), 1u);
    EXPECT_EQ(r.UndoList().back().size(), size_t(kCount - 1)) << "all but the no-undo record";
    r.SetNumber(5, kNum);
    r.calls.clear();
    r.Undo();
    EXPECT_EQ(r.GetNumber(kNum), 20);
    // Each restored record: changing, then changed, in ascending order.
    ASSERT_EQ(r.calls.size(), size_t(2 * (kCount - 1)));
    EXPECT_EQ(r.calls[0], "changing 0");
    EXPECT_EQ(r.calls[1], "changed 0");
}

TEST(UndoHistory, MarksRevert)
{
    Parameters p;
    Fill(p);
    EXPECT_FALSE(p.RevertToMark()) << "no mark yet";
    p.SetMark();
    for (double v : {30.0, 40.0, 50.0}) {
        p.RecordUndo(kNum);
        p.SetNumber(v, kNum);
    }
    EXPECT_TRUE(p.RevertToMark());
    EXPECT_EQ(p.GetNumber(kNum), 20);
    EXPECT_EQ(p.UndoList().size(), 0u);
    EXPECT_EQ(p.RedoList().size(), 3u);
    EXPECT_TRUE(p.RevertToMark()) << "already at the mark";
    EXPECT_EQ(p.RedoList().size(), 3u);

    EXPECT_TRUE(p.Redo());
    EXPECT_TRUE(p.Redo());
    EXPECT_EQ(p.GetNumber(kNum), 40);
    EXPECT_TRUE(p.RevertToMark());
    EXPECT_EQ(p.GetNumber(kNum), 20);
    EXPECT_EQ(p.RedoList().size(), 3u);

    // A mark ahead of the history winds forward through the redo list.
    Parameters q;
    Fill(q);
    for (double v : {30.0, 40.0}) {
        q.RecordUndo(kNum);
        q.SetNumber(v, kNum);
    }
    q.SetMark();  // at two steps
    q.Undo();
    q.Undo();
    EXPECT_TRUE(q.RevertToMark());
    EXPECT_EQ(q.GetNumber(kNum), 40);
    EXPECT_EQ(q.UndoList().size(), 2u);
    // Behind the mark with nothing to redo: false.
    q.Undo();
    q.Undo();
    q.RecordUndo(kInt);  // one step, and the redo list is gone
    q.SetInt(1, kInt);
    EXPECT_FALSE(q.RevertToMark());
    EXPECT_EQ(q.GetInt(kInt), 1);
}

// --- text file ----------------------------------------------------------------

TEST(ParameterFile, WritesEveryKindAndRoundTrips)
{
    TempDir dir;
    fs::path file = dir.path() / "set.txt";
    Parameters p;
    Fill(p);
    p.SetNumber(1234567, kNum);  // clamps to 200...
    p.SetNumberRaw(1234567, kNum);  // ...so store it raw to see the notation
    p.SetInt(-4, kInt);
    p.SetBool(false, kBool);
    p.SetText("say \"hi\" to C:\\dir\\", kText);
    p.SetInt(2, kChoice);
    p.SetText("Warm \\ \"Glow\"", kTextChoice);
    p.SetColour({0.15, 1, 0}, kColour);
    p.SetPoint({0.125, 20}, kPoint);
    p.SetIntRaw(7, kLayer);
    ASSERT_TRUE(p.SaveToFile(file, "Velura", "6.0.2"));

    const std::string expected =
        "Plugin Name: Velura\n"
        "Version Number: 6.0.2\n"
        "Amount: 1.23457e+06\n"
        "Count: -4\n"
        "Enabled: false\n"
        "Note: \"say \\\"hi\\\" to C:\\\\dir\\\\\"\n"
        "Mode: 2\n"
        "Preset: \"Warm \\\\ \\\"Glow\\\"\"\n"
        "Tone: 0.15 1 0 \n"
        "Corner: 0.125 20 \n"
        "Mask Input: 7\n"
        "Zoom: 100\n"
        "Centre: 0.5 0.5 \n";
    EXPECT_EQ(ReadAll(file), expected);

    Parameters q;
    Fill(q);
    ASSERT_TRUE(q.LoadFromFile(file));
    EXPECT_EQ(q.GetNumber(kNum), 200) << "1.23457e+06 read back and held to the limit";
    EXPECT_EQ(q.GetInt(kInt), -4);
    EXPECT_FALSE(q.GetBool(kBool));
    EXPECT_EQ(q.GetText(kText), "say \"hi\" to C:\\dir\\");
    EXPECT_EQ(q.GetInt(kChoice), 2);
    EXPECT_EQ(q.GetText(kTextChoice), "Warm \\ \"Glow\"");
    EXPECT_EQ(q.GetColour(kColour), (ColourValue{0.15, 1, 0}));
    EXPECT_EQ(q.GetPoint(kPoint), (PointValue{0.125, 20}));
    EXPECT_EQ(q.GetInt(kLayer), 7);
    EXPECT_EQ(q.UndoList().size(), 0u) << "loading records no undo";
}

TEST(ParameterFile, NumberNotation)
{
    struct Case {
        double v;
        const char* text;
    } cases[] = {{0.15, "0.15"}, {20, "20"}, {1234567, "1.23457e+06"}, {123456, "123456"},
                 {0.0001, "0.0001"}, {0.00001234, "1.234e-05"}, {-2.5, "-2.5"}};
    for (auto c : cases) {
        Parameter r = MakeNumber(Label("n"), c.v, -1e9, 1e9, 0);
        EXPECT_EQ(FormatFileValue(r), c.text);
    }
}

TEST(ParameterFile, ReadingRules)
{
    // Each line is read into a fresh set at its defaults.
    struct Case {
        const char* line;
        int index;
        const char* expect;  // the record's value as the file would write it
    } cases[] = {
        {"Amount: 150", kNum, "150"},
        {"Amount   :   45.5   ", kNum, "45.5"},     // blanks around name and value
        {"Amount: 999", kNum, "200"},               // held to the limit
        {"Amount: -3", kNum, "0"},
        {"Amount: nan", kNum, "20"},                // not finite: keeps its value
        {"Amount: inf", kNum, "20"},
        {"Amount: 1e999", kNum, "20"},
        {"Amount: abc", kNum, "0"},                 // no number reads as 0
        {"Amount: 12abc", kNum, "12"},              // the number at the start
        {"Count: 99", kInt, "5"},
        {"Count: -99999999999", kInt, "-5"},
        {"Mode: 7", kChoice, "2"},                  // a choice stays inside its items
        {"Mode: -1", kChoice, "0"},
        {"Mask Input: -4", kLayer, "0"},
        {"Enabled: True", kBool, "false"},          // only "true" is true
        {"Enabled: true", kBool, "true"},
        {"Note: unquoted", kText, "\"\""},
        {"Note: \"cut \\\"off", kText, "\"cut \\\"off\""},  // no closing quote
        {"Note: \"end\\", kText, "\"end\""},       // a final backslash ends the text
        {"Note: \"a:b\" trailing", kText, "\"a:b\""},
        {"Tone: 0.1 0.2", kColour, "0.1 0.2 0.75 "},  // blue keeps its default
        {"Tone: 0.1 nan 0.3", kColour, "0.1 0.5 0.75 "},
        {"Tone: 2 -1 0.5", kColour, "1 0 0.5 "},
        {"Corner: 3 x", kPoint, "3 0.2 "},
        {"Hidden: 5", kHidden, "5"},                // not written, but read
        {"Plugin Name: Amount: 5", kNum, "20"},     // the first line is skipped
    };
    for (auto c : cases) {
        Parameters p;
        Fill(p);
        std::string text = std::string("Plugin Name: x\n") + c.line + "\n";
        if (std::string(c.line).rfind("Plugin Name", 0) == 0)
            text = std::string(c.line) + "\n";
        ReadParameterText(p, text);
        EXPECT_EQ(FormatFileValue(p[c.index]), c.expect) << c.line;
    }
}

TEST(ParameterFile, DuplicateLabelsAndTruncatedFiles)
{
    Parameters p;
    Fill(p);
    p.Add(MakeNumber(Label("Amount"), 1, 0, 50, 0));  // a second "Amount"
    ReadParameterText(p, "Plugin Name: x\nVersion Number: 1\nAmount: 40\n");
    EXPECT_EQ(p.GetNumber(kNum), 40);
    EXPECT_EQ(p.GetNumber(kCount), 40);
    // A line for each, as a saved file has: each keeps its own.
    ReadParameterText(p, "Plugin Name: x\nAmount: 40\nCount: 1\nAmount: 45\n");
    EXPECT_EQ(p.GetNumber(kNum), 40);
    EXPECT_EQ(p.GetNumber(kCount), 45);
    // More lines than records: the last ones go to the last record.
    ReadParameterText(p, "Plugin Name: x\nAmount: 40\nAmount: 45\nAmount: 46\n");
    EXPECT_EQ(p.GetNumber(kNum), 40);
    EXPECT_EQ(p.GetNumber(kCount), 46);

    // A file cut in the middle: what was read stays, the rest is at its
    // defaults, and the cut line itself is either whole enough or ignored.
    const std::string full = "Plugin Name: Velura\nVersion Number: 6\nAmount: 42\nCount: 4\nTone: 0.1 0.2 0.3 \n";
    for (size_t cut : {full.size() - 6, full.find("Count") + 3, full.find("Amount") + 9}) {
        Parameters r;
        Fill(r);
        ReadParameterText(r, full.substr(0, cut));
        EXPECT_EQ(r.GetBool(kBool), true) << cut;
        EXPECT_TRUE(std::isfinite(r.GetColour(kColour).b));
        if (cut > full.find("Count")) {
            EXPECT_EQ(r.GetNumber(kNum), 42) << cut;
        } else {
            EXPECT_EQ(r.GetNumber(kNum), 4) << "\"Amount: 4\" of a cut \"42\"";
        }
    }
    // Cut inside the colour: blue keeps its default.
    Parameters s;
    Fill(s);
    ReadParameterText(s, full.substr(0, full.size() - 6));
    EXPECT_EQ(s.GetColour(kColour), (ColourValue{0.1, 0.2, 0.75}));
    EXPECT_EQ(s.GetInt(kInt), 4);
}

TEST(ParameterFile, LongTextsAndCarriageReturns)
{
    TempDir dir;
    Parameters p;
    Fill(p);
    std::string longText(3000, 'x');
    longText += "\"\\";
    p.SetText(longText, kText);
    p.SetNumber(66, kNum);
    ASSERT_TRUE(p.SaveToFile(dir.path() / "long.txt", "Velura", "6"));
    Parameters q;
    Fill(q);
    q.LoadFromFile(dir.path() / "long.txt");
    EXPECT_EQ(q.GetText(kText), longText);
    EXPECT_EQ(q.GetNumber(kNum), 66);

    Parameters r;
    Fill(r);
    ReadParameterText(r, "Plugin Name: x\r\nAmount: 12\r\nNote: \"n\"\r\n");
    EXPECT_EQ(r.GetNumber(kNum), 12);
    EXPECT_EQ(r.GetText(kText), "n");
}

TEST(ParameterFile, MissingFileLeavesDefaults)
{
    TempDir dir;
    Parameters p;
    Fill(p);
    p.SetNumber(90, kNum);
    EXPECT_FALSE(p.LoadFromFile(dir.path() / "absent.txt"));
    EXPECT_EQ(p.GetNumber(kNum), 20);
}

TEST(ParameterFile, FailedSaveKeepsTheOldFile)
{
    TempDir dir;
    fs::path file = dir.path() / "set.txt";
    WriteAll(file, "old contents\n");
    Parameters p;
    Fill(p);
    // A folder that cannot take a new file: the save fails, says so, and the
    // old file is untouched (root ignores permissions, so check first).
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    bool canStillWrite = access(dir.path().c_str(), W_OK) == 0;
    bool ok = p.SaveToFile(file, "Velura", "6");
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (!canStillWrite) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(ReadAll(file), "old contents\n");
    }
    // A write that fails half-way (the file-size limit stands in for a full
    // disk): the save says so and the old file is whole.
    {
        WriteAll(file, "old contents\n");
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool saved = p.SaveToFile(file, "Velura", "6");
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(saved);
        EXPECT_EQ(ReadAll(file), "old contents\n");
    }
    // A target that is a folder cannot be replaced by a file.
    fs::create_directory(dir.path() / "sub");
    EXPECT_FALSE(p.SaveToFile(dir.path() / "sub", "Velura", "6"));
    // A missing folder.
    EXPECT_FALSE(p.SaveToFile(dir.path() / "no" / "set.txt", "Velura", "6"));
    // Nothing is left behind by the failures.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        entries += e.path().filename() == "set.txt" || e.path().filename() == "sub" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
    // A good save replaces the file whole.
    ASSERT_TRUE(p.SaveToFile(file, "Velura", "6"));
    EXPECT_EQ(ReadAll(file).rfind("Plugin Name: Velura\n", 0), 0u);
}

// A parameter file is an ordinary file of the user's: its mode is what the
// umask leaves of 0666, not the private mode of the temporary it starts as.
TEST(ParameterFile, ModeFollowsTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t expected;
    } cases[] = {{077, 0600}, {022, 0644}, {002, 0664}, {027, 0640}};
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path file = dir.path() / "set.txt";
        Parameters p;
        Fill(p);
        const mode_t previous = ::umask(c.umask);
        const bool saved = p.SaveToFile(file, "Velura", "6");
        ::umask(previous);
        ASSERT_TRUE(saved);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << "umask " << std::oct << c.umask;
    }
}

TEST(ParameterFile, NumbersIgnoreTheUserLocale)
{
    // A locale with a decimal comma must not change what the file says.
    const char* old = setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    if (!setlocale(LC_ALL, "de_DE.UTF-8") && !setlocale(LC_ALL, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    Parameters p;
    Fill(p);
    p.SetNumber(12.5, kNum);
    std::string v = FormatFileValue(p[kNum]);
    ReadParameterText(p, "x\nAmount: 33.25\n");
    double read = p.GetNumber(kNum);
    setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(v, "12.5");
    EXPECT_EQ(read, 33.25);
}

} // namespace
