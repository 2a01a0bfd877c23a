// The Lightroom editor-preset offer: when it asks, what each answer leaves
// behind in Lightroom's folder and in the settings, and what the next start
// does. Every case runs under a temporary home; the question and the error
// box are answered by the test.
#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/string.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "app/core/AppHost.h"
#include "app/ui/LightroomPresets.h"
#include "ui/SettingsFile.h"
#include "ui/MessageBox.h"
#include "host/Registry.h"

namespace fs = std::filesystem;
using namespace VQ::Host::App;
using VQ::Testing::ScopedEnv;

namespace {

// The trailing backslash is needed because value names are appended directly, so the answer is
// looked up at the base path followed by "Install Lightroom".
const std::string kBase = "Software\\Tessaray\\Velura\\";
const std::string kAnswerKey = kBase + "Install Lightroom";

// A file that cannot be opened yields an empty string rather than an error, so comparisons only
// mean something against text known not to be empty.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the offer against a temporary home, an in-memory settings store and a scripted reply. A
// test sets reply_, calls Offer() once per simulated program start, then checks asked_, errors_,
// the store and the preset folder. The counters and the store carry over between calls within one
// test.
class LightroomOffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_.emplace("HOME", temp_.File("home").c_str());
        config_.emplace("XDG_CONFIG_HOME", temp_.File("config").c_str());
        // Only the program folder is created. The config path is merely named, so Lightroom looks
        // absent until a test calls MakeLightroomFolder().
        fs::create_directories(temp_.File("program"));
        std::ofstream(temp_.File("program") + "/" + kLightroomPresetFile) << "s = { title = \"Velura\" }\n";
        host_.registry = &store_;
        host_.registryKey = kBase;
        SetLightroomQuestion([this](wxWindow*, const wxString& text, const wxString& caption) {
            ++asked_;
            lastText_ = text.utf8_string();
            lastCaption_ = caption.utf8_string();
            return reply_;
        });
        VQ::SetMessageBoxPresenter([this](wxWindow*, const wxString& text, const wxString& caption, long) {
            errors_.push_back(caption.utf8_string() + ": " + text.utf8_string());
            return static_cast<int>(wxID_OK);
        });
    }
    void TearDown() override
    {
        // Both callbacks capture this fixture, so they must be gone before it is destroyed.
        SetLightroomQuestion(nullptr);
        VQ::SetMessageBoxPresenter(nullptr);
    }
    fs::path PresetFolder() const { return fs::path(temp_.File("config")) / "Adobe/Lightroom/External Editor Presets"; }
    void MakeLightroomFolder() { fs::create_directories(PresetFolder()); }
    void Offer(const std::string& programFolder)
    {
        OfferLightroomPreset(host_, nullptr, kLightroomPresetFile, programFolder);
    }
    void Offer() { Offer(temp_.File("program")); }

    VQ::Testing::TempFolder temp_;
    // Optional because the values depend on temp_ and are filled in SetUp(). Declared after temp_,
    // they are destroyed before the folder they point into.
    std::optional<ScopedEnv> home_, config_;
    VQ::Registry::MemoryStore store_;
    Host host_;
    int reply_ = wxID_NO;
    int asked_ = 0;
    std::string lastText_, lastCaption_;
    std::vector<std::string> errors_;
};

TEST_F(LightroomOffer, FolderFollowsConfigHomeAndFallsBackToHome)
{
    EXPECT_EQ(LightroomPresetFolder(), PresetFolder().string());
    {
        // The inner scope limits the change to this check.
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(LightroomPresetFolder(), temp_.File("home") + "/.config/Adobe/Lightroom/External Editor Presets");
    }
    {
        // A relative value is not a valid configuration home.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(LightroomPresetFolder(), temp_.File("home") + "/.config/Adobe/Lightroom/External Editor Presets");
    }
    // With neither variable set there is no base to build on, and the result is an empty string.
    ScopedEnv noHome("HOME", nullptr);
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(LightroomPresetFolder(), "");
}

TEST_F(LightroomOffer, WithoutLightroomNothingIsAskedCreatedOrWritten)
{
    // Cancel is the reply that would store a value, so an empty store also shows that no answer
    // was acted on.
    reply_ = wxID_CANCEL;
    Offer();
    EXPECT_EQ(asked_, 0);
    EXPECT_FALSE(fs::exists(temp_.File("config")));
    EXPECT_EQ(store_.KeyCount(), 0u);
}

TEST_F(LightroomOffer, PresetAlreadyThereIsNeverAskedWhateverTheSettingsHold)
{
    MakeLightroomFolder();
    std::ofstream(PresetFolder() / kLightroomPresetFile) << "theirs";
    // The store is not reset between passes, so the case without a stored value has to come first.
    for (std::optional<uint32_t> stored : {std::optional<uint32_t>{}, std::optional<uint32_t>{1u}}) {
        if (stored) {
            ASSERT_TRUE(store_.CreateKey(kAnswerKey) && VQ::Registry::SetDword(store_, kAnswerKey, *stored));
        }
        Offer();
        EXPECT_EQ(asked_, 0);
    }
    EXPECT_EQ(ReadAll(PresetFolder() / kLightroomPresetFile), "theirs");
}

TEST_F(LightroomOffer, NeverAndEscapeStoreZeroAndTheNextStartAsksNothing)
{
    MakeLightroomFolder();
    reply_ = wxID_CANCEL;
    Offer();
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(lastText_, "Do you want to install an editor preset for Lightroom?");
    EXPECT_EQ(lastCaption_, "Lightroom");
    const std::optional<VQ::Registry::Value> value = store_.GetValue(kAnswerKey);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, VQ::Registry::Type::Dword);
    // A stored zero is four zero bytes, which differs from having no value at all.
    EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_FALSE(fs::exists(PresetFolder() / kLightroomPresetFile));

    // The reply is now Yes, so a question wrongly asked again would show up both in the count and
    // as a copied file.
    reply_ = wxID_YES;
    Offer();
    EXPECT_EQ(asked_, 1);
    EXPECT_FALSE(fs::exists(PresetFolder() / kLightroomPresetFile));
}

TEST_F(LightroomOffer, NoWritesNothingAndAsksAgain)
{
    MakeLightroomFolder();
    reply_ = wxID_NO;
    Offer();
    Offer();
    EXPECT_EQ(asked_, 2);
    EXPECT_EQ(store_.KeyCount(), 0u);
    EXPECT_FALSE(fs::exists(PresetFolder() / kLightroomPresetFile));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(LightroomOffer, YesCopiesThePresetAndTheQuestionStops)
{
    MakeLightroomFolder();
    reply_ = wxID_YES;
    Offer();
    EXPECT_EQ(asked_, 1);
    // The source was written with text in SetUp(), so a missing copy, read as empty, cannot
    // compare equal.
    EXPECT_EQ(ReadAll(PresetFolder() / kLightroomPresetFile),
              ReadAll(fs::path(temp_.File("program")) / kLightroomPresetFile));
    // Yes leaves no setting behind; it is the installed file that keeps the second offer quiet.
    EXPECT_EQ(store_.KeyCount(), 0u);
    EXPECT_TRUE(errors_.empty());
    Offer();
    EXPECT_EQ(asked_, 1);
}

TEST_F(LightroomOffer, YesWithoutThePresetBesideTheProgramShowsTheErrorAndAsksAgain)
{
    MakeLightroomFolder();
    reply_ = wxID_YES;
    // This folder is never created, so there is no preset to copy. The later offer uses the real
    // program folder with Yes still set, and succeeds.
    Offer(temp_.File("elsewhere"));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Error: Unable to copy preset");
    EXPECT_FALSE(fs::exists(PresetFolder() / kLightroomPresetFile));
    EXPECT_EQ(store_.KeyCount(), 0u);
    Offer();
    EXPECT_EQ(asked_, 2);
    EXPECT_TRUE(fs::exists(PresetFolder() / kLightroomPresetFile));
}

TEST_F(LightroomOffer, WithoutASettingsPathNeverIsNotKept)
{
    MakeLightroomFolder();
    // An empty path leaves nowhere to keep the answer, so two offers ask twice.
    host_.registryKey.clear();
    reply_ = wxID_CANCEL;
    Offer();
    Offer();
    EXPECT_EQ(asked_, 2);
    EXPECT_EQ(store_.KeyCount(), 0u);
}

TEST_F(LightroomOffer, NeverOutlivesTheProgramInTheSettingsFile)
{
    MakeLightroomFolder();
    const std::string file = temp_.File("settings/settings.conf");
    {
        // The first store ends with this block, so what the next one finds must come from the
        // file. The host is pointed at the new store before it is used again.
        VQ::Registry::FileStore first(file);
        host_.registry = &first;
        reply_ = wxID_CANCEL;
        Offer();
    }
    VQ::Registry::FileStore next(file);
    host_.registry = &next;
    // Expecting zero rather than an empty optional proves the answer was really read back.
    EXPECT_EQ(VQ::Registry::GetDword(next, kAnswerKey), std::optional<uint32_t>(0u));
    Offer();
    EXPECT_EQ(asked_, 1);
}

TEST(LightroomPresetFile, TheShippedPresetNamesTheProgramAsExternalEditor)
{
    const std::string text = ReadAll(VELURA_LIGHTROOM_PRESET);
    EXPECT_NE(text.find("type = \"External Editor\""), std::string::npos);
    // The whole preset is printed on failure, since the expected path comes from a build-time
    // macro.
    EXPECT_NE(text.find("editorPath = \"" VELURA_PROGRAM_PATH "\""), std::string::npos) << text;
}

} // namespace
