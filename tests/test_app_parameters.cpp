// The application's parameter set: defined, loaded from the settings store
// when the host makes it, saved when the settings are applied, and read
// back by the next run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "app/core/AppHost.h"
#include "app/core/AppParameters.h"
#include "ui/SettingsFile.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
namespace P = VQ::Host::Param;

namespace {

const std::string kKey = "Software\\Tessaray\\Velura\\";

class DefiningHost : public Host {
public:
    void DefineParameters(VQ::Host::App::Parameters& set) override
    {
        P::Parameter amount = P::MakeNumber(P::Label("Smoothing"), 20, 0, 100, 0);
        amount.key = "smoothingAmount";
        P::Parameter mode = P::MakeInt(P::Label("Mode"), 1, 0, 5, 0);
        mode.key = "mode";
        P::Parameter mask = P::MakeBool(P::Label("Auto mask"), false, 0);
        mask.key = "autoMask";
        P::Parameter group = P::MakeGroupStart(P::Label("Skin"), 0);
        group.key = "skinGroup";
        set.Add(amount);
        set.Add(mode);
        set.Add(mask);
        set.Add(group);
    }
};

TEST(AppParameters, SettingsOfOneRunAreReadByTheNext)
{
    VQ::Testing::TempFolder dir;
    const std::string file = dir.File("settings.conf");
    {
        VQ::Registry::FileStore store(file);
        DefiningHost first;
        first.registry = &store;
        first.registryKey = kKey;
        first.ResizeParameterSets();
        P::Parameters* set = first.CurrentParameters();
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->GetNumber(0), 20.0);
        set->SetNumberRaw(42.5, 0);
        set->SetIntRaw(4, 1);
        set->SetBool(true, 2);
        first.Apply(); // saves the settings, then the (empty) batch
        EXPECT_EQ(VQ::Registry::GetString(store, kKey + "smoothingAmount"), "42.500000");
        EXPECT_TRUE(store.KeyExists(kKey + "skinGroup"));
    }
    VQ::Registry::FileStore store(file);
    DefiningHost next;
    next.registry = &store;
    next.registryKey = kKey;
    next.ResizeParameterSets();
    P::Parameters* set = next.CurrentParameters();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetNumber(0), 42.5);
    EXPECT_EQ(set->GetInt(1), 4);
    EXPECT_TRUE(set->GetBool(2));
}

TEST(AppParameters, StoredValuesOutsideTheLimitsAreClamped)
{
    VQ::Registry::MemoryStore store;
    store.CreateKey(kKey + "mode");
    VQ::Registry::SetDword(store, kKey + "mode", 99);
    store.CreateKey(kKey + "smoothingAmount");
    VQ::Registry::SetString(store, kKey + "smoothingAmount", "-3");
    DefiningHost host;
    host.registry = &store;
    host.registryKey = kKey;
    host.ResizeParameterSets();
    EXPECT_EQ(host.CurrentParameters()->GetInt(1), 5);
    EXPECT_EQ(host.CurrentParameters()->GetNumber(0), 0.0);
}

// All images share the set of entry 0: switching keeps the object and its
// values, and forgets the image rectangle.
TEST(AppParameters, OneSharedSet)
{
    DefiningHost host;
    host.AddImages({"/nonexistent/a.png", "/nonexistent/b.png"});
    host.ResizeParameterSets();
    ASSERT_EQ(host.parameterSets.size(), 2u);
    P::Parameters* before = host.CurrentParameters();
    before->SetNumberRaw(7, 0);
    host.imageBoundsKnown = true;
    host.SwitchParameters(1);
    EXPECT_EQ(host.CurrentParameters(), before);
    EXPECT_EQ(host.CurrentParameters()->GetNumber(0), 7.0);
    EXPECT_FALSE(host.imageBoundsKnown);
    EXPECT_EQ(host.parameterSets[1], nullptr);
}

TEST(AppParameters, PointScaleFollowsTheRenderScale)
{
    Host host;
    host.ResizeParameterSets();
    host.renderScale = 0.25f;
    float x = 0, y = 0;
    host.parameterSets[0]->GetPointScale(x, y);
    EXPECT_EQ(x, 0.25f);
    EXPECT_EQ(y, 0.25f);
}

} // namespace

namespace {

// A save that cannot be written is told to the user with the batch's
// messages, naming the file and the system's reason.
TEST(AppParameters, AFailedSaveIsReported)
{
    VQ::Testing::TempFolder dir;
    // The settings folder cannot be made: a file stands where it should be.
    VQ::Testing::WriteBytes(dir.File("config"), {'x'});
    VQ::Registry::FileStore store(dir.File("config") + "/settings.conf");
    DefiningHost host;
    host.registry = &store;
    host.registryKey = kKey;
    host.ResizeParameterSets();
    host.SaveSettings();
    const std::string told = host.TakeMessages();
    EXPECT_EQ(told.rfind("Unable to save " + dir.File("config"), 0), 0u) << told;
    EXPECT_NE(told.find(std::strerror(ENOTDIR)), std::string::npos) << told;

    // A good save says nothing.
    VQ::Registry::FileStore good(dir.File("settings.conf"));
    host.registry = &good;
    host.SaveSettings();
    EXPECT_EQ(host.TakeMessages(), "");
}

} // namespace
