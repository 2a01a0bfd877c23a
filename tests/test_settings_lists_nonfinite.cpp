// Lists of numbers (a colour of three, a point of two) with one component
// that is not a finite number, at every position, in every place such lists
// come from outside: a preset's settings, the recipe layers that read them,
// the parameter-set text file and the stored settings. A non-finite
// component never reaches a value: the list stops there (the components
// before it are kept where the format says so) or is refused whole.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "host/Registry.h"
#include "host/RegistryParams.h"
#include "skin/Presets.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

namespace P = VQ::Skin::Presets;

// Texts that name no finite number, written as files and users write them;
// the last two are finite as doubles but beyond a float.
const char* const kNotFiniteDouble[] = {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e999", "-1e999"};
const char* const kNotFinite[] = {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e999", "-1e999", "1e39", "-1e39"};

// The list with the word at position `at` and finite numbers elsewhere:
// 0.25, 0.5, 0.75 for a colour; 0.25, 0.5 for a point.
std::string ListWith(int count, int at, const std::string& word)
{
    static const char* const finite[3] = {"0.25", "0.5", "0.75"};
    std::string s;
    for (int k = 0; k < count; ++k)
        s += std::string(k ? " " : "") + (k == at ? word : finite[k]);
    return s;
}

TEST(PresetSettings, AListStopsAtItsFirstComponentThatIsNotFinite)
{
    for (int count : {2, 3}) {
        for (int at = 0; at < count; ++at)
            for (const char* word : kNotFinite) {
                const std::string text = "\"Mask/Dark Color\"=" + ListWith(count, at, word) + " Amount=5";
                SCOPED_TRACE(text);
                float list[3] = {-1, -1, -1}, amount = -1;
                P::Bindings b;
                P::Bind(b, "Mask/Dark Color", list, count == 3 ? P::kSettingNumber3 : P::kSettingNumber2);
                P::Bind(b, "Amount", &amount, P::kSettingNumber);
                std::string_view cursor(text);
                EXPECT_FALSE(P::ParseSettings(b, cursor));
                // The components before the bad one were read; it and those
                // after it keep what they held, and nothing after the list is read.
                const float read[3] = {0.25f, 0.5f, 0.75f};
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(list[k], k < at ? read[k] : -1.0f) << "component " << k;
                EXPECT_EQ(amount, -1.0f);
                EXPECT_FALSE(b.WasRead("Mask/Dark Color"));
            }
        // The same list with finite numbers only reads whole.
        float list[3] = {-1, -1, -1};
        P::Bindings b;
        P::Bind(b, "Mask/Dark Color", list, count == 3 ? P::kSettingNumber3 : P::kSettingNumber2);
        const std::string text = "\"Mask/Dark Color\"=" + ListWith(count, -1, "");
        std::string_view cursor(text);
        EXPECT_TRUE(P::ParseSettings(b, cursor));
        EXPECT_EQ(list[count - 1], count == 3 ? 0.75f : 0.5f);
    }
}

struct RecipeLists : ::testing::Test {
    VQ::Test::TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::shared_ptr<VQ::IP::FilterLayer> source = std::make_shared<VQ::IP::FilterLayer>();
    void SetUp() override
    {
        plugin.DefineParameters(params);
        params.SetBool(false, VQ::Skin::kUseGPU);
        source->storedBounds = {0, 0, 400, 300};
    }
    VQ::IP::FilterPtr Build(const std::string& line)
    {
        P::Preset preset;
        preset.Parse(line + "\n");
        return VQ::Skin::BuildRecipeGraph(preset, VQ::Skin::ReadGraphSettings(params), source,
                                          VQ::Skin::RecipeContext{&plugin, nullptr, &params, false});
    }
};

// A layer whose list does not read is left out: the image goes through it
// unchanged, where the same layer with finite numbers changes it.
TEST_F(RecipeLists, ALayerWithANonFiniteListIsLeftOut)
{
    struct Case {
        const char* head;  // keyword, name, input and the settings before the list
        const char* key;
        int count;
        const char* tail;
    } cases[] = {
        {"\"Velura\" v input \"Output Type\"=Mask", "Mask/Light Color", 3, ""},
        {"\"Velura\" v input \"Output Type\"=Mask", "Mask/Dark Color", 3, ""},
        {"\"Light Burst\" b input Radius=40 Amount=50", "Center", 2, ""},
    };
    for (const Case& c : cases) {
        const std::string finite = std::string(c.head) + " \"" + c.key + "\"=" + ListWith(c.count, -1, "") + c.tail;
        SCOPED_TRACE(finite);
        EXPECT_NE(Build(finite), source) << "the layer with finite numbers does something";
        for (int at = 0; at < c.count; ++at)
            for (const char* word : {"nan", "inf", "-1e39"}) {
                const std::string line =
                    std::string(c.head) + " \"" + c.key + "\"=" + ListWith(c.count, at, word) + c.tail;
                EXPECT_EQ(Build(line), source) << line;
            }
    }
}

// The parameter-set text file: a colour or a point stops at its first
// component that is not finite; the components after it keep their values.
TEST(ParameterFileLists, ComponentsAfterANonFiniteOneKeepTheirValues)
{
    using namespace VQ::Host::Param;
    for (int count : {2, 3})
        for (int at = 0; at < count; ++at)
            for (const char* word : kNotFiniteDouble) {
                Parameters p;
                p.Add(MakeColour(Label("Tone"), {0.1, 0.2, 0.3}, 0));
                p.Add(MakePoint(Label("Corner"), {7, 8}, kFlagAbsolutePoint));
                const std::string line = std::string(count == 3 ? "Tone: " : "Corner: ") + ListWith(count, at, word);
                SCOPED_TRACE(line);
                ReadParameterText(p, "Plugin Name: x\n" + line + "\n");
                const double read[3] = {0.25, 0.5, 0.75};
                if (count == 3) {
                    const ColourValue c = p.GetColour(0);
                    const double got[3] = {c.r, c.g, c.b}, before[3] = {0.1, 0.2, 0.3};
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(got[k], k < at ? read[k] : before[k]) << "component " << k;
                } else {
                    const PointValue q = p.GetPoint(1);
                    const double got[2] = {q.x, q.y}, before[2] = {7, 8};
                    for (int k = 0; k < 2; ++k)
                        EXPECT_EQ(got[k], k < at ? read[k] : before[k]) << "component " << k;
                }
            }
}

// The stored settings: a colour or a point is read only when all of its
// numbers are there, so one that is not finite leaves the stored value out
// and the record keeps what it held.
TEST(StoredSettingsLists, AColourOrPointWithANonFiniteComponentIsLeftOut)
{
    using namespace VQ::Registry;
    const std::string base = "Software\\Tessaray\\Velura\\";
    for (int count : {2, 3})
        for (int at = 0; at < count; ++at)
            for (const char* word : kNotFinite) {
                const std::string text = ListWith(count, at, word);
                SCOPED_TRACE(text);
                MemoryStore store;
                ASSERT_TRUE(store.CreateKey(base + "value"));
                ASSERT_TRUE(SetString(store, base + "value", text));
                ParamRecord r;
                r.kind = count == 3 ? kColour : kPoint;
                r.key = "value";
                r.colour[0] = 0.1, r.colour[1] = 0.2, r.colour[2] = 0.3;
                r.point[0] = 7, r.point[1] = 8;
                std::vector<ParamRecord> set{r};
                ASSERT_TRUE(LoadRecords(store, base, set));
                EXPECT_EQ(set[0].colour[0], 0.1);
                EXPECT_EQ(set[0].colour[1], 0.2);
                EXPECT_EQ(set[0].colour[2], 0.3);
                EXPECT_EQ(set[0].point[0], 7.0);
                EXPECT_EQ(set[0].point[1], 8.0);
            }
    // Finite lists read whole.
    MemoryStore store;
    ASSERT_TRUE(store.CreateKey(base + "colour"));
    ASSERT_TRUE(store.CreateKey(base + "point"));
    ASSERT_TRUE(SetString(store, base + "colour", "0.25 0.5 0.75"));
    ASSERT_TRUE(SetString(store, base + "point", "0.25 0.5"));
    ParamRecord colour, point;
    colour.kind = kColour, colour.key = "colour";
    point.kind = kPoint, point.key = "point";
    std::vector<ParamRecord> set{colour, point};
    ASSERT_TRUE(LoadRecords(store, base, set));
    EXPECT_EQ(set[0].colour[2], 0.75);
    EXPECT_EQ(set[1].point[1], 0.5);
}

} // namespace
