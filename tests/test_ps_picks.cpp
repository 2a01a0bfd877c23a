// The editor's colour picker and the document's layer names, as the
// parameter dialog asks for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ps/EditorPicks.h"
#include "ps/PsHost.h"

using namespace VQ::Host::PS;

namespace {

ColorServicesInfo asked{};
std::string prompt;
OSErr answer = noErr;
int16_t picked[3] = {255, 128, 0};

OSErr Picker(ColorServicesInfo* info)
{
    asked = *info;
    prompt.assign(reinterpret_cast<const char*>(info->pickerPrompt + 1), info->pickerPrompt[0]);
    if (answer == noErr)
        for (int c = 0; c < 3; ++c)
            info->colorComponents[c] = picked[c];
    return answer;
}

} // namespace

TEST(ColourPicker, ThePickedColourReplacesTheButtons)
{
    Host host;
    FilterRecord record{};
    record.colorServices = reinterpret_cast<void*>(&Picker);
    host.filterRecord = &record;
    answer = noErr;
    double colour[3] = {0.5, 0.25, 1.0};
    EXPECT_EQ(ChooseColor(host, colour), noErr);
    EXPECT_EQ(asked.infoSize, 56);
    EXPECT_EQ(asked.selector, 0);
    EXPECT_EQ(asked.sourceSpace, plugIncolorServicesRGBSpace);
    EXPECT_EQ(asked.resultSpace, plugIncolorServicesRGBSpace);
    EXPECT_EQ(asked.colorComponents[0], 127);  // int(0.5 x 255)
    EXPECT_EQ(asked.colorComponents[1], 63);
    EXPECT_EQ(asked.colorComponents[2], 255);
    EXPECT_EQ(asked.colorComponents[3], 0);
    EXPECT_EQ(prompt, "Choose Color");
    EXPECT_EQ(colour[0], 1.0);
    EXPECT_EQ(colour[1], double(128.0f / 255.0f));
    EXPECT_EQ(colour[2], 0.0);
}

TEST(ColourPicker, ACancelledPickLeavesTheColour)
{
    Host host;
    FilterRecord record{};
    record.colorServices = reinterpret_cast<void*>(&Picker);
    host.filterRecord = &record;
    answer = userCanceledErr;
    double colour[3] = {0.5, 0.25, 1.0};
    EXPECT_EQ(ChooseColor(host, colour), userCanceledErr);
    EXPECT_EQ(colour[0], 0.5);
    EXPECT_EQ(colour[1], 0.25);
    record.colorServices = nullptr;
    EXPECT_EQ(ChooseColor(host, colour), errPlugInHostInsufficient);
}

TEST(LayerNames, WithoutLayersTheBackground)
{
    std::vector<std::string> names{"None"};
    GetLayerNames(nullptr, names);
    EXPECT_EQ(names, (std::vector<std::string>{"None", "Background"}));
    FilterRecord record{};
    ReadImageDocumentDesc doc{};
    record.documentInfo = &doc;
    names = {"None"};
    GetLayerNames(&record, names);
    EXPECT_EQ(names, (std::vector<std::string>{"None", "Background"}));
}

// The UTF-16 name where the layer has one and the version allows it, else
// the plain name.
TEST(LayerNames, UnicodeNamesWhereTheEditorGivesThem)
{
    const uint16_t portrait[] = {'P', 'o', 'r', 't', 0x00e4, 't', 0};
    ReadLayerDesc third{0, 1, nullptr, nullptr, nullptr, nullptr, "Skin", nullptr};
    ReadLayerDesc second{0, 0, &third, nullptr, nullptr, nullptr, "Old", portrait};
    ReadLayerDesc first{0, 1, &second, nullptr, nullptr, nullptr, "ignored", portrait};
    ReadImageDocumentDesc doc{};
    doc.layersDescriptor = &first;
    FilterRecord record{};
    record.documentInfo = &doc;
    std::vector<std::string> names;
    GetLayerNames(&record, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Port\xc3\xa4t", "Old", "Skin"}));
}

// A faulty editor's list that runs round in a circle, or on and on, ends
// the walk at the bound: the dialog still gets its names, the first ones
// in the editor's order.
TEST(LayerNames, ACircularOrEndlessListEndsAtTheBound)
{
    ReadLayerDesc b{0, 1, nullptr, nullptr, nullptr, nullptr, "B", nullptr};
    ReadLayerDesc a{0, 1, &b, nullptr, nullptr, nullptr, "A", nullptr};
    b.next = &a;
    ReadImageDocumentDesc doc{};
    doc.layersDescriptor = &a;
    FilterRecord record{};
    record.documentInfo = &doc;
    std::vector<std::string> names;
    GetLayerNames(&record, names);
    ASSERT_EQ(names.size(), 1024u);
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(names[i], i % 2 ? "B" : "A") << i;

    // A list of one more layer than the bound, each its own: the first 1024.
    std::vector<ReadLayerDesc> chain(1025, ReadLayerDesc{0, 1, nullptr, nullptr, nullptr, nullptr, "L", nullptr});
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].next = &chain[i + 1];
    chain.back().name = "last";
    doc.layersDescriptor = chain.data();
    names.clear();
    GetLayerNames(&record, names);
    EXPECT_EQ(names.size(), 1024u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "last"), 0);
    // 1024 layers exactly are all listed.
    chain[1022].next = &chain.back();
    names.clear();
    GetLayerNames(&record, names);
    ASSERT_EQ(names.size(), 1024u);
    EXPECT_EQ(names.back(), "last");
}
