// The skin filter's parameter table and how choosing a preset rewrites it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "skin/AutoSetupParameters.h"
#include "skin/Presets.h"
#include "skin/SkinParameters.h"
#include "support/TempFolder.h"

using namespace VQ::Host::Param;
using namespace VQ::Skin;
namespace fs = std::filesystem;

namespace {

using TempDir = VQ::Testing::TempFolder;

// Presets only from a folder of the test's own.
class SkinTable : public ::testing::Test {
protected:
    // Points both document variables into the test's own folder. Only the presets folder is
    // created here; "docs" and "public" are just names under it. Folder() has to exist before
    // Preset() or a copy writes into it, because opening an ofstream does not create directories.
    void SetUp() override
    {
        setenv("VELURA_DOCUMENTS_DIR", (dir.path() / "docs").c_str(), 1);
        setenv("VELURA_PUBLIC_DOCUMENTS_DIR", (dir.path() / "public").c_str(), 1);
        fs::create_directories(Folder());
    }
    // Removes the variables outright instead of putting back earlier values, so code that runs
    // later in this program finds them unset.
    void TearDown() override
    {
        unsetenv("VELURA_DOCUMENTS_DIR");
        unsetenv("VELURA_PUBLIC_DOCUMENTS_DIR");
    }
    fs::path Folder() const { return dir.path() / "presets"; }
    // Writes one preset file whose name without ".txt" is the preset's name. The temporary stream
    // closes at the end of the statement, so the text is on disk on return. The tests here write
    // their files before they construct the Store.
    void Preset(const std::string& name, const std::string& text)
    {
        std::ofstream(Folder() / (name + ".txt"), std::ios::binary) << text;
    }
    // Builds a fresh table. The store is needed because the preset record takes its choice labels
    // from the names found there; gpuOption changes the flags of the GPU record.
    Parameters Define(Presets::Store& store, bool gpuOption = false)
    {
        Parameters p;
        DefineParameters(p, store, gpuOption);
        return p;
    }
    TempDir dir;
};

// The table, row by row. For a Number: default, slider range, limits.
struct Row {
    // Must equal the row's position in the table, since the test looks the record up with
    // p[index].
    int index;
    const char* key;
    const char* label;
    ParameterKind kind;
    // Compared only for Number, Bool, Choice and LayerInput rows. The slider range may be narrower
    // than the limits: smoothing slides over 0..100 but accepts up to 200.
    double def, sliderLo, sliderHi, lo, hi;
    uint32_t flags;
    // What ScriptingKey(index) returns, with "" for a record that has no key. It is separate from
    // the record's own scriptingCode, which stays 0.
    const char* scripting;
};

// Rows that use it are never compared by number, so its being 0 does not claim that the record
// holds 0.
constexpr double X = 0;  // "no value" in the rows of kinds without numbers

// The expected table in index order, 0 to 42. A record added, removed or moved in DefineParameters
// needs the same change here, along with the two counts checked in EveryRecord.
const Row kRows[] = {
    {0, "smoothingAmount", "Smoothing Amount", Number, 20, 0, 100, 0, 200, 0x40004, "VlBa"},
    {1, "blurring", "Skin Detail Smoothing", Number, 15, -100, 100, -400, 100, 0x40000, "VlBx"},
    {2, "contrast", "Contrast Enhance", Number, 100, 0, 100, 0, 100, 0x40000, "VlBc"},
    {3, "infoGroupStart", "Info Only", GroupStart, X, X, X, X, X, 0x100, ""},
    {4, "bounds1", "Bounds 1", Point, X, X, X, X, X, 0x40001, "VlB1"},
    {5, "bounds2", "Bounds 2", Point, X, X, X, X, X, 0x40001, "VlB2"},
    {6, "infoGroupEnd", "", GroupEnd, X, X, X, X, X, 0, ""},
    {7, "keyGroupStart", "Mask", GroupStart, X, X, X, X, X, 0, ""},
    {8, "mode", "Mode", Choice, 0, 0, 3, 0, 3, 0x2000, ""},
    {9, "", "", Placeholder, X, X, X, X, X, 0, "VlSp"},
    {10, "showMask1", "Show Mask", Bool, 0, 0, 1, 0, 1, 0x800, "VlSm"},
    {11, "darkColor", "Dark Color", Colour, X, X, X, X, X, 0x40000, "VlC1"},
    {12, "lightColor", "Light Color", Colour, X, X, X, X, X, 0x40000, "VlC2"},
    {13, "rangeHue", "Hue Range", Number, 8, 0, 100, 0, 100, 0x40001, "VlT1"},
    {14, "rangeSat", "Saturation Range", Number, 15, 0, 100, 0, 100, 0x40001, "VlT2"},
    {15, "rangeVal", "Value Range", Number, 15, 0, 100, 0, 100, 0x40001, "VlT3"},
    {16, "mask", "Mask Input", LayerInput, 0, 0, 2147483647, 0, 2147483647, 0, "VlMa"},
    {17, "maskChannel", "Mask Channel", Choice, 0, 0, 1, 0, 1, 0, "VlMc"},
    {18, "maskInvert", "Mask Invert", Bool, 0, 0, 1, 0, 1, 0, "VlMi"},
    {19, "", "", Placeholder, X, X, X, X, X, 0, ""},
    {20, "", "", Placeholder, X, X, X, X, X, 0, "VlPf"},
    {21, "", "", Placeholder, X, X, X, X, X, 0, "VlPi"},
    {22, "keyGroupEnd", "", GroupEnd, X, X, X, X, X, 0, ""},
    {23, "grain", "Preserve Small Detail", Number, 75, 0, 100, 0, 100, 0x40001, "VlGr"},
    {24, "sharpenGroupStart", "Sharpen", GroupStart, X, X, X, X, X, 0x100, ""},
    {25, "sharpenMask", "Use Mask", Bool, 0, 0, 1, 0, 1, 0x40000, "Vlsm"},
    {26, "sharpenAmount", "Amount", Number, 0, 0, 100, 0, 300, 0x40000, "Vlss"},
    {27, "sharpenGroupEnd", "", GroupEnd, X, X, X, X, X, 0, ""},
    {28, "ccGroupStart", "Color Correction", GroupStart, X, X, X, X, X, 0x100, ""},
    {29, "ccUseMask", "Use Mask", Bool, 0, 0, 1, 0, 1, 0x40000, "VlcM"},
    {30, "ccHueAngle", "Adjust Hue", Number, 0, -50, 50, -360, 360, 0x40002, "VlcH"},
    {31, "ccSat", "Adjust Saturation", Number, 0, -100, 100, -100, 100, 0x40000, "VlcS"},
    {32, "ccBrightness", "Adjust Brightness", Number, 0, -100, 100, -100, 100, 0x40000, "VlcB"},
    {33, "ccGroupEnd", "", GroupEnd, X, X, X, X, X, 0, ""},
    {34, "preset", "Preset", TextChoice, X, X, X, X, X, 0x400, "Vlpr"},
    {35, "shineGroupStart", "Shine Removal", GroupStart, X, X, X, X, X, 0x100, ""},
    {36, "shineAmount", "Amount", Number, 0, 0, 100, 0, 100, 0x40000, "VlIs"},
    {37, "shineGroupEnd", "", GroupEnd, X, X, X, X, X, 0, ""},
    {38, "", "", Placeholder, X, X, X, X, X, 0, ""},
    {39, "useGPU", "Use GPU", Bool, 1, 0, 1, 0, 1, 0x440, "VlGP"},
    {40, "autoMask", "Auto-Mask", Bool, 1, 0, 1, 0, 1, 0x800, "VlAm"},
    {41, "autoSetup", "Auto-Setup", Bool, 1, 0, 1, 0, 1, 0x800, "VlAs"},
    {42, "edgeWidth", "Edge Width", Number, 0, 0, 100, 0, 100, 0x40004, ""},
};

// Reads one slot as a double so that a single comparison serves four kinds. A Number lives in
// d[0], a Bool becomes 1 or 0, and Choice and LayerInput fall to the integer default. Other kinds
// have no meaning here; the caller filters them out.
double SlotNumber(const Parameter& p, int slot)
{
    const auto& v = p.slots[slot];
    switch (p.kind) {
    case Number:
        return v.d[0];
    case Bool:
        return v.AsBool() ? 1 : 0;
    default:
        return v.AsInt();
    }
}

// Walks kRows for what the records have in common, then checks by hand the colours, points, text
// and choice lists that a row cannot express.
TEST_F(SkinTable, EveryRecord)
{
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    // Fatal on purpose: the loop below indexes the table with 0..42, so a shorter table must end
    // the test before that.
    ASSERT_EQ(p.Count(), 43u);
    ASSERT_EQ(std::size(kRows), 43u);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.index);
        const Parameter& r = p[row.index];
        EXPECT_EQ(r.key, row.key);
        EXPECT_EQ(r.label, row.label);
        EXPECT_EQ(r.untranslatedLabel, row.label);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.flags, row.flags);
        EXPECT_EQ(r.scriptingCode, 0) << "the image-editor host supplies the codes";
        EXPECT_STREQ(ScriptingKey(row.index), row.scripting);
        EXPECT_EQ(r.displayScale, 1.0);
        if (row.kind == Number || row.kind == Bool || row.kind == Choice || row.kind == LayerInput) {
            // In a newly defined table the current value and the default agree, so both are held
            // against the same column.
            EXPECT_EQ(SlotNumber(r, Parameter::kValue), row.def);
            EXPECT_EQ(SlotNumber(r, Parameter::kDefault), row.def);
            EXPECT_EQ(SlotNumber(r, Parameter::kSliderMin), row.sliderLo);
            EXPECT_EQ(SlotNumber(r, Parameter::kSliderMax), row.sliderHi);
            EXPECT_EQ(SlotNumber(r, Parameter::kMin), row.lo);
            EXPECT_EQ(SlotNumber(r, Parameter::kMax), row.hi);
        }
        // Records that only structure the list carry no data: their slots must equal a
        // default-constructed value, not merely read as zero.
        if (row.kind == GroupStart || row.kind == GroupEnd || row.kind == Placeholder) {
            for (const auto& s : r.slots)
                EXPECT_EQ(s, ParameterValue{});
        }
    }
    // Colours, points and choice items.
    const ColourValue dark{222 / 255.0, 180 / 255.0, 166 / 255.0}, light{1.0, 202 / 255.0, 176 / 255.0};
    // Checks the test's own constants, tying the 8-bit fractions to their decimal forms: 222/255
    // is 0.870588 and 176/255 is 0.690196.
    EXPECT_NEAR(dark.r, 0.870588, 1e-6);
    EXPECT_NEAR(light.b, 0.690196, 1e-6);
    // Six slots: value, default, both slider ends and both limits. Colours, points and the preset
    // text have no range, so the same content is expected in all of them.
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(p[kDarkColor].slots[s].d[0], dark.r);
        EXPECT_EQ(p[kDarkColor].slots[s].d[1], dark.g);
        EXPECT_EQ(p[kDarkColor].slots[s].d[2], dark.b);
        EXPECT_EQ(p[kLightColor].slots[s].d[1], light.g);
        EXPECT_EQ(p[kBounds1].slots[s].d[0], 0);
        EXPECT_EQ(p[kBounds2].slots[s].d[0], 1);
        EXPECT_EQ(p[kBounds2].slots[s].d[1], 1);
        EXPECT_EQ(p[kPreset].slots[s].text, "None");
    }
    EXPECT_EQ(p[kMode].choiceLabels, (std::vector<std::string>{"Off", "Set Color", "Add Color", "Background"}));
    EXPECT_EQ(p[kMaskChannel].choiceLabels, (std::vector<std::string>{"Luminance", "Layer Transparency"}));
    EXPECT_EQ(p[kMaskChannel].untranslatedChoiceLabels, p[kMaskChannel].choiceLabels);
    // One tag for each of the four labels, all zero.
    EXPECT_EQ(p[kMode].choiceTags, (std::vector<int32_t>{0, 0, 0, 0}));
    // No preset files: "None" only, ranges 0..0.
    EXPECT_EQ(p[kPreset].choiceLabels, (std::vector<std::string>{"None"}));
    // The upper limit is the index of the last choice, so a list holding only "None" ends at 0.
    EXPECT_EQ(p[kPreset].slots[Parameter::kMax].AsInt(), 0);
    EXPECT_EQ(p[kPreset].slots[Parameter::kSliderMax].AsInt(), 0);
    EXPECT_STREQ(kMaskChannelEnumType, "VlMT");
    EXPECT_STREQ(kMaskChannelEnumValues[1], "VlMA");
    // With the GPU option the record stays out of the parameter file.
    Presets::Store store2(Folder().string());
    // The table above expects 0x440 for this record; the option adds the bit 0x10.
    EXPECT_EQ(Define(store2, true)[kUseGPU].flags, 0x450u);
}

// "None" is put in front of the store's names, which come sorted and not in the order the files
// were written. With two files the indices run from 0 to 2, hence the limit of 2.
TEST_F(SkinTable, PresetNamesFollowTheStore)
{
    Preset("b second", "");
    Preset("A first", "");
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    EXPECT_EQ(p[kPreset].choiceLabels, (std::vector<std::string>{"None", "A first", "b second"}));
    EXPECT_EQ(p[kPreset].untranslatedChoiceLabels, p[kPreset].choiceLabels);
    EXPECT_EQ(p[kPreset].slots[Parameter::kMax].AsInt(), 2);
}

// --- choosing a preset -------------------------------------------------------

struct Eleven {
    // What a preset may rewrite and a reset restores. Read, kDefaults and the expected lists in
    // the tests fill it by position, so the order of the members matters: nine numbers first, then
    // the two mask switches.
    double smoothing, blurring, contrast, grain, sharpen, hue, sat, bright, shine;
    bool sharpenMask, ccMask;
};

Eleven Read(const Parameters& p)
{
    return {p.GetNumber(kSmoothingAmount), p.GetNumber(kBlurring), p.GetNumber(kContrast),
            p.GetNumber(kGrain),           p.GetNumber(kSharpenAmount), p.GetNumber(kCcHueAngle),
            p.GetNumber(kCcSat),           p.GetNumber(kCcBrightness),  p.GetNumber(kShineAmount),
            p.GetBool(kSharpenMask),       p.GetBool(kCcUseMask)};
}

// Compares exactly, with no tolerance. A failure is reported at a line in here, so callers that
// loop add SCOPED_TRACE to show which preset was being applied.
void ExpectEleven(const Parameters& p, const Eleven& e)
{
    Eleven a = Read(p);
    EXPECT_EQ(a.smoothing, e.smoothing);
    EXPECT_EQ(a.blurring, e.blurring);
    EXPECT_EQ(a.contrast, e.contrast);
    EXPECT_EQ(a.grain, e.grain);
    EXPECT_EQ(a.sharpen, e.sharpen);
    EXPECT_EQ(a.hue, e.hue);
    EXPECT_EQ(a.sat, e.sat);
    EXPECT_EQ(a.bright, e.bright);
    EXPECT_EQ(a.shine, e.shine);
    EXPECT_EQ(a.sharpenMask, e.sharpenMask);
    EXPECT_EQ(a.ccMask, e.ccMask);
}

// The same numbers as the default column of kRows for these records; a changed default has to be
// changed in both places.
const Eleven kDefaults{20, 15, 100, 75, 0, 0, 0, 0, 0, false, false};

// Moves all eleven away from their defaults, so that a reset which skips one shows up. 33 is no
// default among them and lies inside the limits of all nine numbers.
void Scramble(Parameters& p)
{
    for (int i : {kSmoothingAmount, kBlurring, kContrast, kGrain, kSharpenAmount, kCcHueAngle, kCcSat, kCcBrightness,
                  kShineAmount})
        p.SetNumber(33, i);
    p.SetBool(true, kSharpenMask);
    p.SetBool(true, kCcUseMask);
    // These three lie outside the eleven and are changed so that a test can see a preset leave
    // them alone.
    p.SetNumber(44, kRangeHue);
    p.SetColour({0.1, 0.2, 0.3}, kDarkColor);
    p.SetInt(2, kMode);
}

// Stores the name in the preset record whatever index is given, then reports a change of that
// index. Passing another index therefore tests that the reported index, not the stored text,
// decides whether a preset is applied.
void Choose(Parameters& p, Presets::Store& store, const std::string& name, int index = kPreset)
{
    p.SetText(name, kPreset);
    ParameterChanged(p, index, store, true);
}

TEST_F(SkinTable, NoneAndUnknownNamesReset)
{
    Preset("Known", "\"Velura\" a input \"Smoothing Amount\"=60\n");
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    // "known" differs from the existing "Known" only in case and still counts as unknown, so names
    // match case-sensitively. The empty name resets as well.
    for (const char* name : {"None", "Removed Since", "known", ""}) {
        Scramble(p);
        Choose(p, store, name);
        SCOPED_TRACE(name);
        ExpectEleven(p, kDefaults);
        // The mask records are not the preset's.
        EXPECT_EQ(p.GetNumber(kRangeHue), 44);
        EXPECT_EQ(p.GetColour(kDarkColor), (ColourValue{0.1, 0.2, 0.3}));
        EXPECT_EQ(p.GetInt(kMode), 2);
    }
    // Index -1 and other indices apply nothing; 34 always does.
    Scramble(p);
    // The text says "None", which would reset the smoothing amount to 20; the scrambled 33 staying
    // put shows that nothing was applied.
    Choose(p, store, "None", -1);
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 33);
    Choose(p, store, "None", kUseGPU);
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 33);
    Choose(p, store, "Known");
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 60);
    // The preset text is still "Known", so only an unconditional rewrite brings 1 back to 60.
    p.SetNumber(1, kSmoothingAmount);
    ParameterChanged(p, kPreset, store, true);
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 60) << "rewritten even when the text did not change";
}

// Covers how a preset's layers combine: which are passed over, which value wins when two set the
// same record, and where reading a layer stops. One table serves all the cases, so each choice
// must also clear what the one before it left.
TEST_F(SkinTable, PresetLayersAndTheirOrder)
{
    Preset("Both",
           "Smoothing s input \"Smoothing Amount\"=30 \"Skin Detail Smoothing\"=5 \"Contrast Enhance\"=50\n"
           "\"Velura\" v s \"Smoothing Amount\"=40 \"Sharpen/Amount\"=500 \"Color Correction/Adjust Hue\"=-400 "
           "\"Color Correction/Adjust Saturation\"=12 \"Color Correction/Adjust Brightness\"=-7 "
           "\"Shine Removal/Amount\"=55 \"Preserve Small Detail\"=90 \"Sharpen/Use Mask\"=on "
           "\"Color Correction/Use Mask\"=yes \"Mask/Dark Color\"=0.1 0.2 0.3 \"Output Type\"=Mask\n");
    Preset("Locked Product",
           "\"Velura\" a input Locked=true \"Smoothing Amount\"=90\n"
           "\"Velura\" b input \"Smoothing Amount\"=70\n");
    Preset("Only Locked", "\"Velura\" a input Locked=true \"Smoothing Amount\"=90\n");
    Preset("Mask Locked Smoothing",
           "Smoothing s input \"Mask Locked\"=true \"Smoothing Amount\"=11\n"
           "Smoothing t input \"Smoothing Amount\"=12\n"
           "\"Velura\" v s \"Mask Locked\"=true \"Contrast Enhance\"=66\n");
    Preset("Stops",
           "Smoothing s input \"Smoothing Amount\"=31 \"Sharpen/Amount\"=9 \"Contrast Enhance\"=1\n"
           "\"Velura\" v s \"Skin Detail Smoothing\"=-50 Radius=3 \"Preserve Small Detail\"=10\n");
    Preset("Nan", "\"Velura\" v input \"Smoothing Amount\"=nan \"Preserve Small Detail\"=5\n");
    Presets::Store store(Folder().string());
    Parameters p = Define(store);

    // The product layer is parsed second, so its smoothing amount wins;
    // values are held to each record's limits.
    Choose(p, store, "Both");
    // Detail smoothing 5 and contrast 50 come from the Smoothing layer, as the product layer does
    // not mention them. Smoothing goes from 30 to 40, sharpening 500 is cut to 300 and hue -400 to
    // -360.
    ExpectEleven(p, {40, 5, 50, 90, 300, -360, 12, -7, 55, true, true});

    // The locked layer with 90 is passed over and the unlocked one gives 70.
    Choose(p, store, "Locked Product");
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 70);
    // With its only layer locked the preset sets nothing, yet the defaults still return: the 70
    // from the choice before is gone.
    Choose(p, store, "Only Locked");
    ExpectEleven(p, kDefaults);

    // The quoted "Mask Locked" key passes over a Smoothing layer, not a
    // product layer.
    Choose(p, store, "Mask Locked Smoothing");
    // The first Smoothing layer, with 11, is skipped and the second gives 12. The product layer
    // carries the same key and its 66 is still applied.
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 12);
    EXPECT_EQ(p.GetNumber(kContrast), 66);

    // A Smoothing layer stops at a name bound only for the product layer; the
    // product layer stops at a name nobody binds. What came before stays.
    Choose(p, store, "Stops");
    // 31 stands before "Sharpen/Amount" and is kept; the contrast of 1 after it is not read and
    // stays at 100. In the product layer -50 stands before Radius and is kept, while the 10 for
    // small detail after it is lost and 75 remains.
    EXPECT_EQ(p.GetNumber(kSmoothingAmount), 31);
    EXPECT_EQ(p.GetNumber(kSharpenAmount), 0);
    EXPECT_EQ(p.GetNumber(kContrast), 100);
    EXPECT_EQ(p.GetNumber(kBlurring), -50);
    EXPECT_EQ(p.GetNumber(kGrain), 75);

    // A value that is not finite stops the layer and changes nothing.
    Choose(p, store, "Nan");
    // Small detail stays at 75 as well, since its 5 comes after the nan in the same layer.
    ExpectEleven(p, kDefaults);
}

// Applies the real preset files, copied into the test's folder so that the store reads them like
// any others. The exact values below repeat those files, so editing a shipped recipe means editing
// them here.
TEST_F(SkinTable, ShippedPresetsApply)
{
    fs::path shipped = fs::path(VELURA_RESOURCES_DIR) / "presets";
    for (const auto& e : fs::directory_iterator(shipped))
        fs::copy_file(e.path(), Folder() / e.path().filename());
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    const auto& names = store.GetNames();
    ASSERT_GE(names.size(), 4u);
    // One more than the files, for "None".
    EXPECT_EQ(p[kPreset].choiceLabels.size(), names.size() + 1);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Choose(p, store, "None");
        Choose(p, store, name);
        Eleven e = Read(p);
        // Each recipe gives its own smoothing amount, inside the limits.
        EXPECT_NE(e.smoothing, kDefaults.smoothing);
        EXPECT_GT(e.smoothing, 0);
        EXPECT_LE(e.smoothing, 200);
    }
    // Spot checks of what the files say.
    // Strong Smoothing sharpens in a layer of its own, outside the skin: the
    // sharpening sliders stay off.
    Choose(p, store, "Strong Smoothing");
    ExpectEleven(p, {25, 100, 100, 0, 0, 0, 0, 0, 0, false, false});
    Choose(p, store, "Warm Skin");
    ExpectEleven(p, {18, 65, 100, 30, 0, -4, 8, 3, 0, false, true});
    Choose(p, store, "Shine Control");
    EXPECT_EQ(p.GetNumber(kShineAmount), 45);
}

// ClampToRecord takes a value in the recipe's unit, where factor is that unit per record unit. The
// limit applies in record units: 43.0 / 0.01 is 4300, held to 300, and returned as 300 * 0.01 =
// 3.0. Likewise -2.0 turns is -720 degrees, held to -360, which gives -1.0.
TEST_F(SkinTable, RecipeValuesHeldToTheRecordLimits)
{
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    struct Case {
        int index;
        float value, factor, expect;
    } cases[] = {
        {kSharpenAmount, 43.0f, 0.01f, 3.0f},    // "Sharpen/Amount"=4300 read as a fraction
        {kSharpenAmount, -0.5f, 0.01f, 0.0f},
        {kSharpenAmount, 1.5f, 0.01f, 1.5f},
        {kCcHueAngle, -2.0f, 1 / 360.0f, -1.0f},  // -720 degrees
        {kBlurring, -9.0f, 0.01f, -4.0f},
        {kSmoothingAmount, 500.0f, 1.0f, 200.0f},
        {kShineAmount, std::nanf(""), 0.01f, 0.0f},
        {kContrast, INFINITY, 0.01f, 1.0f},       // not finite: the default
    };
    // Compares with a float tolerance, because factors such as 0.01f and 1/360 have no exact
    // binary form.
    for (auto c : cases)
        EXPECT_FLOAT_EQ(ClampToRecord(p, c.index, c.value, c.factor), c.expect) << c.index << " " << c.value;
}

// Sets records of several kinds away from their defaults, saves them, and loads the file into a
// second, freshly defined table. A record lost on the way would show its default there.
TEST_F(SkinTable, ParameterFileOfTheTableRoundTrips)
{
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    p.SetNumber(55, kSmoothingAmount);
    p.SetColour({0.5, 0.25, 0.125}, kLightColor);
    p.SetPoint({0.2, 0.3}, kBounds1);
    p.SetInt(3, kMode);
    // The quotation marks inside the text have to survive a file format that itself puts quotes
    // around names.
    p.SetText("Warm \"Skin\"", kPreset);
    p.SetBool(false, kUseGPU);
    // Two "Amount" and two "Use Mask" records, each with its own value.
    p.SetNumber(30, kSharpenAmount);
    p.SetNumber(60, kShineAmount);
    p.SetBool(true, kCcUseMask);
    ASSERT_TRUE(p.SaveToFile(dir.path() / "skin.txt", "Velura", "6.0.2"));
    Parameters q = Define(store);
    ASSERT_TRUE(q.LoadFromFile(dir.path() / "skin.txt"));
    // The file keeps six significant digits: what it says survives.
    for (size_t i = 0; i < p.Count(); ++i)
        EXPECT_EQ(FormatFileValue(p[i]), FormatFileValue(q[i])) << i;
    EXPECT_EQ(q.GetText(kPreset), "Warm \"Skin\"");
    EXPECT_EQ(q.GetPoint(kBounds1), (PointValue{0.2, 0.3}));
    EXPECT_FALSE(q.GetBool(kUseGPU));
    EXPECT_EQ(q.GetNumber(kSharpenAmount), 30);
    EXPECT_EQ(q.GetNumber(kShineAmount), 60);
    // Still off although the other "Use Mask" is on: the shared label must not make one record's
    // line set the other.
    EXPECT_FALSE(q.GetBool(kSharpenMask));
    EXPECT_TRUE(q.GetBool(kCcUseMask));
}

} // namespace

// The automatic set-up writes its bounds and colours as values and defaults
// (a reset keeps what this image measured), the edge width held to its
// record's limits, and nothing at all after a failed analysis.
TEST_F(SkinTable, AutoSetupWritesValuesAndDefaults)
{
    Presets::Store store(Folder().string());
    Parameters p = Define(store);
    const ColourValue darkBefore = p.GetColour(kParamDarkColor);

    // Claims a face and a bound but has ok false, so ok alone must be enough to stop the writing.
    AutoSetupResult failed;
    failed.ok = false;
    failed.faceFound = true;
    failed.bounds1[0] = 0.3;
    // Writes through to p, so p has to outlive it; one target serves all the calls below.
    ParametersAutoSetupTarget target(p);
    ApplyAutoAnalysis(failed, target);
    EXPECT_EQ(p.GetColour(kParamDarkColor), darkBefore);

    AutoSetupResult found;
    found.ok = true;
    found.faceFound = true;
    found.bounds1[0] = 0.25;
    found.bounds1[1] = 0.125;
    found.bounds2[0] = 0.75;
    found.bounds2[1] = 0.5;
    // Halves, quarters and eighths are exact in float and in double, which lets the stored colours
    // be compared with == after the conversion.
    found.colours.dark[0] = 0.5f;
    found.colours.dark[1] = 0.25f;
    found.colours.dark[2] = 0.125f;
    found.colours.light[0] = 1.0f;
    found.colours.light[1] = 0.75f;
    found.colours.light[2] = 0.5f;
    ApplyAutoAnalysis(found, target);
    ApplyAutoEdgeWidth(3840 * 7 + 3839, target);

    // Puts the defaults back into the values. Had the analysis written values only, the bounds and
    // colours checked next would be the table's originals.
    p.ResetToDefaults();  // what was measured survives a reset
    EXPECT_EQ(p.GetPoint(kParamBounds1), (PointValue{0.25, 0.125}));
    EXPECT_EQ(p.GetPoint(kParamBounds2), (PointValue{0.75, 0.5}));
    EXPECT_EQ(p.GetColour(kParamDarkColor), (ColourValue{0.5, 0.25, 0.125}));
    EXPECT_EQ(p.GetColour(kParamLightColor), (ColourValue{1.0, 0.75, 0.5}));

    ApplyAutoEdgeWidth(3840 * 7 + 3839, target);
    // 3840 * 7 + 3839 is 30719, one short of 8 * 3840. The result 7 shows that the division by
    // 3840 drops the remainder; rounding would give 8.
    EXPECT_EQ(p.GetNumber(kParamEdgeWidth), 7.0);
    ApplyAutoEdgeWidth(3840 * 1000, target);
    // 3840 * 1000 would give 1000, held to the record's upper limit of 100.
    EXPECT_EQ(p.GetNumber(kParamEdgeWidth), 100.0);
}
