// Preset files and the preset store: the three folders, sorting and
// de-duplication, loading, tokens and the settings parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/Utilities.h"
#include "skin/Presets.h"
#include "support/TempFolder.h"

using namespace VQ::Skin::Presets;
namespace fs = std::filesystem;

namespace {

using TempDir = VQ::Testing::TempFolder;

// The folders above the file are created on demand, so a test can name a file in any folder of the
// fixture straight away. Binary mode writes the text byte for byte, and the stream closes on
// return, so the file is complete before a store reads it.
void WriteFile(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The user's and the public documents folders, and the program's preset
// folder, all inside one temporary folder.
class PresetFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both variables have to be set before a test builds a folder list or scans a store,
        // because the search starts from them. setenv copies its value, so the temporary path
        // string may die at the end of the line.
        setenv("VELURA_DOCUMENTS_DIR", (root.path() / "docs").c_str(), 1);
        setenv("VELURA_PUBLIC_DOCUMENTS_DIR", (root.path() / "public").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VELURA_DOCUMENTS_DIR");
        unsetenv("VELURA_PUBLIC_DOCUMENTS_DIR");
    }
    fs::path User() const { return root.path() / "docs" / "Tessaray" / "Velura Presets"; }
    fs::path Public() const { return root.path() / "public" / "Tessaray" / "Velura Presets"; }
    fs::path Program() const { return root.path() / "program" / "Presets"; }
    std::string ProgramCustom() const { return Program().string(); }

    TempDir root;
};

// --- folders and the store ---------------------------------------------------

TEST_F(PresetFolders, FolderListInSearchOrder)
{
    // An empty custom folder stands for "Presets" beside the module: /opt/velura/bin/velura gives
    // /opt/velura/bin/Presets/.
    auto f = BuildFolderList("", "/opt/velura/bin/velura");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], User().string() + "/");
    EXPECT_EQ(f[1], Public().string() + "/");
    EXPECT_EQ(f[2], fs::path("/opt/velura/bin/Presets/"));

    struct Case {
        const char* custom;
        const char* module;
        const char* third;
    } cases[] = {
        {"/abs/presets", "/opt/v/bin/prog", "/abs/presets/"},
        {"Mine/", "/opt/v/bin/prog", "/opt/v/bin/Mine/"},
        {"../share/presets", "/opt/v/bin/prog", "/opt/v/share/presets/"},
        {"../../p/", "/opt/v/bin/prog", "/opt/p/"},
        {"", "", nullptr},  // no module: two folders
    };
    // An absolute custom folder is used as it is, a relative one starts from the module's folder,
    // and each leading "../" climbs one level: "../../p/" from /opt/v/bin goes up to /opt and
    // gives /opt/p/. A missing final slash is added.
    for (auto c : cases) {
        auto g = BuildFolderList(c.custom, c.module);
        if (!c.third) {
            EXPECT_EQ(g.size(), 2u);
            continue;
        }
        ASSERT_EQ(g.size(), 3u) << c.custom;
        EXPECT_EQ(g[2], fs::path(c.third)) << c.custom;
    }
}

// The public and program folders are not searched on their own: when the user's documents folder
// can't be found, the whole list is empty, and a store built on it has no names and answers null.
TEST_F(PresetFolders, MissingDocumentsFolderStopsTheList)
{
    setenv("VELURA_DOCUMENTS_DIR", "", 1);
    setenv("HOME", "", 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    // Without a user documents folder the list stays empty...
    std::string p;
    // The checks apply only where the lookup really fails with these variables emptied. If the
    // system still answers a folder, the test passes without checking the list.
    if (!VQ::GetShellFolder(p, VQ::kUserDocuments)) {
        EXPECT_TRUE(BuildFolderList("", "/opt/v/prog").empty());
        Store store(ProgramCustom());
        EXPECT_TRUE(store.GetNames().empty());
        EXPECT_EQ(store.GetPreset(0), nullptr);
    }
}

TEST_F(PresetFolders, ScanSortsAndRemovesDuplicates)
{
    // The two copies of Soft differ only in their number, 11 or 99, so the loaded settings show
    // which folder's file was read.
    WriteFile(User() / "Soft.txt", "Velura Main Source \"Smoothing Amount\"=11\n");
    WriteFile(Program() / "Soft.txt", "Velura Main Source \"Smoothing Amount\"=99\n");
    WriteFile(Public() / "beta.txt", "");
    WriteFile(Program() / "Alpha.txt", "");
    WriteFile(Program() / "alpha.txt", "");
    WriteFile(User() / "alpha.txt", "");
    // The extension matches in either case, so this one is listed as "Zed". The file named just
    // ".txt" has no extension in std::filesystem terms, and the folder with a .txt name is no
    // file, so neither is listed.
    WriteFile(Public() / "Zed.TXT", "");
    WriteFile(Program() / "notes.md", "");
    WriteFile(Program() / ".txt", "");
    fs::create_directories(Program() / "Folder.txt");

    Store store(ProgramCustom());
    EXPECT_EQ(store.Find("Soft"), 0u) << "Find does not scan";
    const auto& names = store.GetNames();
    // The order ignores case, which puts "beta" before "Soft", yet names differing only in case
    // both stay. The three files called "alpha" or "Alpha" in the program folder and "alpha" in
    // the user's give two entries, because only exact repeats merge.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Soft", "Zed"}));
    // Find counts from 1 and keeps 0 for "not found", while GetPreset counts from 0. Soft is
    // therefore 4 here and GetPreset(3) below; callers subtract one after checking for 0.
    EXPECT_EQ(store.Find("Soft"), 4u);
    EXPECT_EQ(store.Find("soft"), 0u) << "names compare case-sensitively";
    EXPECT_EQ(store.Find("None"), 0u);
    EXPECT_EQ(store.Find("Alpha"), 1u);

    // The user's folder comes first, so its copy is the one read.
    const Preset* soft = store.GetPreset(3);
    ASSERT_NE(soft, nullptr);
    ASSERT_EQ(soft->layers.size(), 1u);
    EXPECT_NE(soft->layers[0].settings.find("=11"), std::string::npos);
    EXPECT_EQ(store.GetPreset(3), soft) << "kept after the first load";
    // Five names take the indexes 0 to 4, so 5 is the first one past the end and answers null.
    EXPECT_EQ(store.GetPreset(5), nullptr);

    // Names are fixed once scanned.
    WriteFile(User() / "Later.txt", "");
    EXPECT_EQ(store.GetNames().size(), 5u);

    // A preset whose file went away stays empty.
    fs::remove(Public() / "beta.txt");
    // beta was not loaded before its file was removed, so this call makes the first attempt to
    // read it. The name keeps its place and the caller gets an empty preset, not null, so a null
    // check alone doesn't tell whether a file was read.
    const Preset* beta = store.GetPreset(2);
    ASSERT_NE(beta, nullptr);
    EXPECT_TRUE(beta->layers.empty());
}

// Four threads start on an unscanned store, so the scan and the first load of each preset can both
// be contested. Comparing addresses afterwards shows whether any preset was created twice.
TEST_F(PresetFolders, StoreIsSafeAcrossThreads)
{
    for (char i = '0'; i < '8'; ++i)
        WriteFile(Program() / (std::string("P") + i + ".txt"), "Velura a b \"Smoothing Amount\"=5\n");
    Store store(ProgramCustom());
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, and thread t writes only slots t * 8
    // to t * 8 + 7, for instance 19 for thread 2 and preset 3. No element is shared, so the
    // results need no lock.
    std::vector<const Preset*> seen(4 * 8, nullptr);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, &seen, t] {
            for (int i = 0; i < 8; ++i) {
                std::string name = std::to_string(i);
                name.insert(0, 1, 'P');
                // GetNames has to run before Find, since Find doesn't scan by itself. A name that
                // isn't found leaves a null in the slot, which the comparison below would report.
                size_t n = store.GetNames().size() ? store.Find(name) : 0;
                seen[t * 8 + i] = n ? store.GetPreset(n - 1) : nullptr;
            }
        });
    // The joins must come before seen is read, as they make the threads' writes visible here.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        const Preset* p = store.GetPreset(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->layers.size(), 1u);
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(seen[t * 8 + i], p) << "one preset object per name";
    }
}

// --- preset files ---------------------------------------------------------------

TEST(PresetFile, LayersNamesAndComments)
{
    Preset p;
    // A line reads as keyword, layer name, input name, then settings up to the line end. Quotes
    // hold blanks together in any of the first three.
    p.Parse("# a comment line\n"
            "\"Velura\" Main Source \"Smoothing Amount\"=40\n"
            "\n"
            "Smoothing \"Base Layer\" Source Locked=true\r\n"
            "\"Auto Balance\" Main Base x=1\n"
            "Unknown n i\n"
            "  # not a comment: the first character is a blank\n"
            "Sharpen Last Main");
    // Only the first line is dropped as a comment. The empty line, the unknown keyword and the
    // indented "#" line each make a layer, so indexes count these too: Smoothing is layer 2, not
    // 1.
    ASSERT_EQ(p.layers.size(), 7u);
    EXPECT_EQ(p.layers[0].kind, kProduct);
    EXPECT_EQ(p.layers[0].name, "Main");
    EXPECT_EQ(p.layers[0].inputName, "Source");
    EXPECT_EQ(p.layers[0].settings, "\"Smoothing Amount\"=40\n");
    EXPECT_EQ(p.layers[1].kind, kUnknownLayer);
    EXPECT_EQ(p.layers[1].name, "");
    EXPECT_EQ(p.layers[1].settings, "") << "the line end went to the tokens' white space";
    EXPECT_EQ(p.layers[2].kind, kSmoothing);
    EXPECT_EQ(p.layers[2].name, "Base Layer");
    EXPECT_EQ(p.layers[2].settings, "Locked=true\n") << "a carriage return reads as in text mode";
    EXPECT_EQ(p.layers[3].kind, kAutoBalance);
    EXPECT_EQ(p.layers[4].kind, kUnknownLayer);
    EXPECT_EQ(p.layers[6].kind, kSharpen);
    EXPECT_EQ(p.layers[6].settings, "");
    // The map names the last layer that carries a name.
    EXPECT_EQ(p.layerNames.at("Main"), 3u);
    EXPECT_EQ(p.layerNames.at("Base Layer"), 2u);

    // The first text must occur in the layer's settings and the later ones must not; an empty
    // first text asks for nothing. Layer 2 contains "Locked=true", so excluding that text leaves
    // no smoothing layer, while requiring "Locked" finds it.
    EXPECT_EQ(p.FindLayer(kSmoothing, {}, "Locked=true"), nullptr);
    EXPECT_EQ(p.FindLayer(kSmoothing, "Locked", {}), &p.layers[2]);
    EXPECT_EQ(p.FindLayer(kProduct, "Amount", "Locked=true", "x=1"), &p.layers[0]);
    EXPECT_EQ(p.FindLayer(kProduct, "nothing", {}), nullptr);
}

TEST(PresetFile, KeywordCodes)
{
    // The position in this array is the expected code less one: "Auto Balance" is 1 and "Tint" 23.
    // Reordering the entries breaks the test; 0 is left for words that match no keyword exactly,
    // including case and blanks.
    const char* keywords[] = {"Auto Balance", "Balance", "Balance RGB", "Velura", "Blend", "Blur",
                              "Brightness & Contrast", "CIE CC", "Clear", "Color Correction", "Color Presets",
                              "Compound Blur", "Edges", "Glow", "Gradient", "Light Burst", "Min", "Max", "Ramp",
                              "Sharpen", "Smoothing", "Solid", "Tint"};
    for (uint32_t i = 0; i < 23; ++i)
        EXPECT_EQ(KeywordCode(keywords[i]), i + 1) << keywords[i];
    for (const char* other : {"", "velura", "Blur ", "Colour Correction", "max"})
        EXPECT_EQ(KeywordCode(other), 0u) << other;
}

TEST(PresetFile, LongLinesStayWhole)
{
    // One layer whose settings run far past a thousand characters.
    std::string settings;
    // Each entry takes 19 to 21 characters, 4090 in all, so a reader with a fixed line buffer
    // would split the layer or lose its end.
    for (int i = 0; i < 200; ++i)
        settings += " \"Mask/Hue Range\"=" + std::to_string(i);
    settings += " \"Smoothing Amount\"=33";
    Preset p;
    p.Parse("Velura Main Source" + settings + "\nSharpen S Main Amount=1\n");
    ASSERT_EQ(p.layers.size(), 2u);
    EXPECT_EQ(p.layers[0].settings, settings.substr(1) + "\n") << "the blank after the input name ends it";
    EXPECT_EQ(p.layers[1].kind, kSharpen);

    float hue = 0, amount = 0;
    Bindings b;
    Bind(b, "Mask/Hue Range", &hue, kSettingNumber);
    Bind(b, "Smoothing Amount", &amount, kSettingNumber);
    // The view points into the layer's own string and ParseSettings moves it forward, so the
    // preset must outlive the view and the stored settings stay unchanged.
    std::string_view c(p.layers[0].settings);
    EXPECT_TRUE(ParseSettings(b, c));
    // A repeated name is written each time and the last value, 199, remains. The 33 after it shows
    // that parsing reached the end of the long line.
    EXPECT_EQ(hue, 199);
    EXPECT_EQ(amount, 33);
}

TEST(PresetFile, LoadReportsOnlyUnopenableFiles)
{
    TempDir dir;
    Preset p;
    EXPECT_FALSE(p.Load(dir.path() / "absent.txt"));
    WriteFile(dir.path() / "empty.txt", "");
    EXPECT_TRUE(p.Load(dir.path() / "empty.txt"));
    EXPECT_TRUE(p.layers.empty());
}

// --- tokens and settings -----------------------------------------------------------

TEST(SettingsParser, Tokens)
{
    struct Case {
        const char* text;
        char delim;
        const char* token;
        const char* rest;
    } cases[] = {
        {"  abc def", ' ', "abc", "def"},
        {"\"Auto Balance\" x", ' ', "Auto Balance", "x"},
        {"a\\ b c", ' ', "a b", "c"},
        {"a\tb", ' ', "a", "b"},             // any blank ends a blank-delimited token
        {"Smoothing Amount=40", '=', "Smoothing Amount", "40"},
        {"Smoothing Amount =40", '=', "Smoothing Amount ", "40"},
        {"\"a=b\"=1", '=', "a=b", "1"},
        {"a\\=b=1", '=', "a=b", "1"},
        {"q\"x y\"z w", ' ', "qx yz", "w"},
        {"end\\", ' ', "end", ""},           // a final backslash ends the token
        {"\"open quote", ' ', "open quote", ""},
        {"   ", ' ', "", ""},
    };
    for (auto c : cases) {
        std::string_view cur(c.text);
        // ReadToken also moves cur past the token and its delimiter, so the rest can be compared
        // only after this call. Quotes may open in the middle of a token: q"x y"z w gives "qx yz"
        // and leaves "w".
        EXPECT_EQ(ReadToken(cur, c.delim), c.token) << c.text;
        EXPECT_EQ(cur, c.rest) << c.text;
    }
}

// The bindings write through pointers to this object's own members, so a copy's bindings would
// still fill the original. The -1 and "unset" starting values reveal which targets a parse left
// untouched.
struct Targets {
    bool locked = false;
    int32_t count = 0;
    float amount = -1, scaled = -1, pair[2] = {-1, -1}, colour[3] = {-1, -1, -1};
    std::string text = "unset";
    Bindings b;
    Targets()
    {
        Bind(b, "Locked", &locked, kSettingBool);
        Bind(b, "Count", &count, kSettingInt);
        Bind(Bind(b, "Smoothing Amount", &amount, kSettingNumber), "Contrast Enhance", &scaled, kSettingNumber);
        Bind(b, "Pair", pair, kSettingNumber2);
        Bind(b, "Mask/Dark Color", colour, kSettingNumber3);
        Bind(b, "Output Type", &text, kSettingText);
    }
};

TEST(SettingsParser, ValuesAndStops)
{
    {
        Targets t;
        // This replaces the plain binding made in the constructor, so 15 is stored as 15 * 0.01 =
        // 0.15.
        BindScaled(t.b, "Contrast Enhance", &t.scaled, 0.01f, kSettingNumber);
        std::string_view c("\"Smoothing Amount\"=40 Contrast Enhance=15 Count=-7 Pair=1 2 "
                           "\"Mask/Dark Color\"=0.1 0.2 0.3 \"Output Type\"=\"Skin Mask\" Locked=off # rest");
        EXPECT_TRUE(ParseSettings(t.b, c));
        EXPECT_EQ(t.amount, 40);
        EXPECT_FLOAT_EQ(t.scaled, 0.15f);
        EXPECT_EQ(t.count, -7);
        EXPECT_EQ(t.pair[1], 2);
        EXPECT_EQ(t.colour[2], 0.3f);
        EXPECT_EQ(t.text, "Skin Mask");
        EXPECT_FALSE(t.locked);
        EXPECT_TRUE(t.b.WasRead("Count"));
        EXPECT_FALSE(t.b.WasRead("Unbound"));
    }
    struct Case {
        const char* text;
        bool result;
        float amount;  // -1: untouched
        bool locked;
    } cases[] = {
        {"", true, -1, false},
        {"# Smoothing Amount=5", true, -1, false},
        {"Smoothing Amount=5 =7", true, 5, false},               // an empty name ends it
        {"Smoothing Amount =5", false, -1, false},               // the blank is part of the name
        {"Smoothing Amount=5 Nope=1 Locked=on", false, 5, false},  // unbound: stop, keep what was read
        {"Smoothing Amount=x Locked=on", false, -1, false},      // not a number: stop
        {"Smoothing Amount=nan", false, -1, false},              // not finite: refused
        {"Smoothing Amount=inf", false, -1, false},
        {"Smoothing Amount=1e39", false, -1, false},             // beyond a float
        {"Smoothing Amount=12.5xyz=1", false, 12.5, false},      // the rest becomes a name
        {"Locked=off", true, -1, false},
        {"Locked=false", true, -1, false},
        {"Locked=no", true, -1, true},                           // any other word is true
        {"Locked=", true, -1, true},                             // the empty word too
        {"Locked=\"off\"", true, -1, false},
        {"Locked=Off", true, -1, true},
    };
    for (auto c : cases) {
        // Each case gets new targets; otherwise an amount read by an earlier case would hide that
        // a later one wrote nothing.
        Targets t;
        std::string_view cur(c.text);
        EXPECT_EQ(ParseSettings(t.b, cur), c.result) << c.text;
        EXPECT_EQ(t.amount, c.amount) << c.text;
        EXPECT_EQ(t.locked, c.locked) << c.text;
    }
}

TEST(SettingsParser, PartialListsAndIntegers)
{
    Targets t;
    std::string_view c("\"Mask/Dark Color\"=0.5 0.25 bad");
    // A list is written number by number, without rollback: a false result may leave the first
    // components new and the others old.
    EXPECT_FALSE(ParseSettings(t.b, c));
    EXPECT_EQ(t.colour[0], 0.5f);
    EXPECT_EQ(t.colour[1], 0.25f);
    EXPECT_EQ(t.colour[2], -1) << "the leading values that did scan stay written";

    for (const char* text : {"Count=99999999999", "Count=x", "Count=1.5e9x"}) {
        Targets u;
        std::string_view d(text);
        bool ok = ParseSettings(u.b, d);
        if (std::string(text) == "Count=1.5e9x") {
            // The integer stops at the point, so Count becomes 1 and parsing goes on with ".5e9x"
            // as a name, which fails. In the other two texts no valid integer is read, and the
            // target keeps its 0.
            EXPECT_FALSE(ok);
            EXPECT_EQ(u.count, 1) << "1 is read, \".5e9x\" has no binding";
        } else {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ(u.count, 0) << text;
        }
    }
    // A scaled number that leaves the float range is refused.
    Targets v;
    // Both factors fit a float, but 1e20 * 1e30 = 1e50 doesn't, so the range check has to apply to
    // the product.
    BindScaled(v.b, "Contrast Enhance", &v.scaled, 1e30f, kSettingNumber);
    std::string_view e("Contrast Enhance=1e20");
    EXPECT_FALSE(ParseSettings(v.b, e));
    EXPECT_EQ(v.scaled, -1);
    // A binding of an unknown type reads nothing, then goes on.
    Bind(v.b, "Odd", nullptr, 42);
    std::string_view f("Odd=Smoothing Amount=3");
    EXPECT_TRUE(ParseSettings(v.b, f));
    EXPECT_EQ(v.amount, 3);
}

// --- shipped presets ------------------------------------------------------------------

TEST(ShippedPresets, EveryFileLoadsAndParses)
{
    fs::path dir = fs::path(VELURA_RESOURCES_DIR) / "presets";
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".txt")
            continue;
        ++files;
        Preset p;
        ASSERT_TRUE(p.Load(e.path())) << e.path();
        const Layer* product = p.FindLayer(kProduct, {}, "Locked=true");
        ASSERT_NE(product, nullptr) << e.path();
        for (const auto& l : p.layers) {
            EXPECT_NE(l.kind, kUnknownLayer) << e.path() << ": " << l.name;
            EXPECT_FALSE(l.name.empty()) << e.path();
        }
        // Every setting of the product layer is one that choosing the preset
        // applies.
        float v[12] = {};
        bool flags[3] = {};
        Bindings b;
        // An unbound name makes ParseSettings return false, so this list works as the check: a
        // shipped preset with any other setting in its product layer fails the test until the name
        // is bound here.
        const char* numbers[] = {"Smoothing Amount", "Skin Detail Smoothing", "Contrast Enhance",
                                 "Preserve Small Detail", "Sharpen/Amount", "Color Correction/Adjust Hue",
                                 "Color Correction/Adjust Saturation", "Color Correction/Adjust Brightness",
                                 "Shine Removal/Amount"};
        for (int i = 0; i < 9; ++i)
            Bind(b, numbers[i], &v[i], kSettingNumber);
        Bind(b, "Sharpen/Use Mask", &flags[0], kSettingBool);
        Bind(b, "Color Correction/Use Mask", &flags[1], kSettingBool);
        // What the layer delivers shapes the recipe, not a slider.
        std::string output;
        Bind(b, "Output Type", &output, kSettingText);
        std::string_view c(product->settings);
        EXPECT_TRUE(ParseSettings(b, c)) << e.path();
        EXPECT_TRUE(b.WasRead("Smoothing Amount")) << e.path();
    }
    // The lower bound also keeps the test from passing on a folder where the loop found no
    // presets.
    EXPECT_GE(files, 4u);
    EXPECT_LE(files, 6u);
}

} // namespace

#include <wx/app.h>
#include <wx/init.h>

#include "app/wx/ShellFoldersWx.h"

namespace {

TEST(PresetFoldersToolkit, DocumentsFolderFromTheToolkit)
{
    // The toolkit answers the user's documents folder; the variable still
    // wins, so tests and users can move it.
    EXPECT_EQ(VQ::App::ToolkitDocumentsFolder(), "") << "no application object yet";
    // The application object must be in place before wxInitializer starts the toolkit, which then
    // uses this console one. The empty answer above has to be checked before this line.
    wxApp::SetInstance(new wxAppConsole);
    wxInitializer toolkit;
    ASSERT_TRUE(toolkit.IsOk());
    std::string docs = VQ::App::ToolkitDocumentsFolder();
    EXPECT_FALSE(docs.empty());
    VQ::App::UseToolkitDocumentsFolder();
    // With the variable gone, GetShellFolder falls through to the provider just installed; a value
    // left set would hide it.
    unsetenv("VELURA_DOCUMENTS_DIR");
    std::string path;
    ASSERT_TRUE(VQ::GetShellFolder(path, VQ::kUserDocuments));
    EXPECT_EQ(path, docs);
    setenv("VELURA_DOCUMENTS_DIR", "/tmp/elsewhere", 1);
    ASSERT_TRUE(VQ::GetShellFolder(path, VQ::kUserDocuments));
    EXPECT_EQ(path, "/tmp/elsewhere");
    unsetenv("VELURA_DOCUMENTS_DIR");
    // The provider and the variable belong to the whole process, so both are cleared for the tests
    // that follow, and the provider goes while the toolkit is still running.
    VQ::SetDocumentsFolderProvider(nullptr);
}

} // namespace
