// The settings store: typed values with their sizes, in memory and in a
// file that the next run reads back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/wx/FileRegistry.h"
#include "host/Registry.h"
#include "support/ImageFixtures.h"

using namespace VQ::Registry;

namespace {

void Exercise(Store& store)
{
    const std::string base = "Software\\Tessaray\\Velura\\";
    EXPECT_FALSE(store.KeyExists(base + "smoothingAmount"));
    EXPECT_FALSE(SetString(store, base + "smoothingAmount", "20.000000")); // no key yet
    ASSERT_TRUE(store.CreateKey(base + "smoothingAmount"));
    EXPECT_TRUE(store.KeyExists("software\\tessaray\\velura")); // parents exist, case does not matter
    EXPECT_FALSE(store.GetValue(base + "smoothingAmount").has_value()); // a key without value
    ASSERT_TRUE(SetString(store, base + "smoothingAmount", "20.000000"));
    ASSERT_TRUE(store.CreateKey(base + "autoMask"));
    ASSERT_TRUE(SetDword(store, base + "autoMask", 7));
    ASSERT_TRUE(store.CreateKey(base + "group"));
}

void Check(Store& store)
{
    const std::string base = "Software\\Tessaray\\Velura\\";
    auto v = store.GetValue(base + "smoothingAmount");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, Type::String);
    EXPECT_EQ(v->data.size(), 10u); // the text and its zero byte
    EXPECT_EQ(GetString(store, base + "smoothingAmount"), "20.000000");
    EXPECT_FALSE(GetDword(store, base + "smoothingAmount").has_value());
    auto d = store.GetValue(base + "autoMask");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->type, Type::Dword);
    EXPECT_EQ(d->data.size(), 4u);
    EXPECT_EQ(GetDword(store, base + "autoMask"), 7u);
    EXPECT_FALSE(GetString(store, base + "autoMask").has_value());
    EXPECT_TRUE(store.KeyExists(base + "group"));
    EXPECT_FALSE(store.KeyExists(base + "missing"));
}

TEST(Settings, MemoryStoreKeepsTypesAndSizes)
{
    MemoryStore store;
    Exercise(store);
    Check(store);
    // A three-byte number is not a number.
    Value odd{Type::Dword, {1, 2, 3}};
    ASSERT_TRUE(store.SetValue("Software\\Tessaray\\Velura\\autoMask", odd));
    EXPECT_FALSE(GetDword(store, "Software\\Tessaray\\Velura\\autoMask").has_value());
}

// One run writes, the next reads back: a file in a temporary folder.
TEST(Settings, FileStoreIsReadBackByTheNextRun)
{
    VQ::Testing::TempFolder dir;
    ::setenv("VELURA_CONFIG_DIR", (dir.Path() + "/config").c_str(), 1);
    const std::string file = UserSettingsFile();
    EXPECT_EQ(file, dir.Path() + "/config/settings.conf");
    {
        FileStore first(file);
        Exercise(first);
        ASSERT_TRUE(first.Flush());
    }
    {
        FileStore next(file);
        Check(next);
    }
    ::unsetenv("VELURA_CONFIG_DIR");
}

// A damaged file gives no values, and no failure.
TEST(Settings, DamagedFileReadsAsMissingValues)
{
    VQ::Testing::TempFolder dir;
    const std::string file = dir.File("settings.conf");
    const std::string text =
        "[software/tessaray/velura/a]\ntype=REG_DWORD\ndata=0102\n[software/tessaray/velura/b]\ntype=REG_SZ\n"
        "data=zz\n[software/tessaray/velura/c]\ntype=REG_BINARY\ndata=00\n[[[\n=\n";
    VQ::Testing::WriteBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
    FileStore store(file);
    EXPECT_FALSE(GetDword(store, "Software\\Tessaray\\Velura\\a").has_value());
    EXPECT_FALSE(store.GetValue("Software\\Tessaray\\Velura\\b").has_value());
    EXPECT_FALSE(store.GetValue("Software\\Tessaray\\Velura\\c").has_value());
    EXPECT_TRUE(store.KeyExists("Software\\Tessaray\\Velura\\a"));
}

} // namespace
