// The settings store: typed values with their sizes, in memory and in a
// file that the next run reads back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/SettingsFile.h"
#include "host/Registry.h"
#include "support/ImageFixtures.h"

using namespace VQ::Registry;

namespace {

// Tests the settings store at three levels: raw typed values, parameter records saved and loaded
// through it, and the file that carries them to the next run. Exercise writes a fixed set of keys
// and Check expects exactly that set, so the same pair serves the memory store and the file store,
// with a save and a second store in between for the file. The record tests build their input with
// Record and usually load into records holding other values, so that a match must come from the
// store. The last tests change process-wide state such as the umask, a resource limit or the
// locale, and put it back.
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

// Needs a store that Exercise has filled and that nothing has changed since. The ASSERT lines
// stand before each optional is dereferenced; a failing one leaves this function but not the test
// that called it.
void Check(Store& store)
{
    const std::string base = "Software\\Tessaray\\Velura\\";
    auto v = store.GetValue(base + "smoothingAmount");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, Type::String);
    EXPECT_EQ(v->data.size(), 10u); // the text and its zero byte
    EXPECT_EQ(GetString(store, base + "smoothingAmount"), "20.000000");
    // Asking for the wrong type gives no value; the text is not converted to a number, nor the
    // number to text further down.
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
    // Comes after Check, which still expects the 7 that this overwrites.
    ASSERT_TRUE(store.SetValue("Software\\Tessaray\\Velura\\autoMask", odd));
    EXPECT_FALSE(GetDword(store, "Software\\Tessaray\\Velura\\autoMask").has_value());
}

// One run writes, the next reads back: a file in a temporary folder.
TEST(Settings, FileStoreIsReadBackByTheNextRun)
{
    VQ::Testing::TempFolder dir;
    ::setenv("VELURA_CONFIG_DIR", (dir.Path() + "/config").c_str(), 1);
    // The variable has to be set before this call, since the path is built from it.
    const std::string file = UserSettingsFile();
    EXPECT_EQ(file, dir.Path() + "/config/settings.conf");
    {
        // The first store is gone before the second opens the file, so the values can reach it
        // only through the disk.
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
    // Three entries are wrong in different ways: a is a DWORD of two bytes instead of four, b has
    // data that is not hex, and c has a type the store does not hand back. The lines after them
    // are no entries at all. Key a must still exist, so bad data costs the value but not its key.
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

#include "host/RegistryParams.h"

namespace {

// Fields not named here keep the record's defaults. The limits default to 0 and 0, so number,
// integer and choice records are given a real range by the tests, as loading clamps to it.
ParamRecord Record(int kind, const char* key, double value = 0, double lo = 0, double hi = 0)
{
    ParamRecord r;
    r.kind = kind;
    r.key = key;
    r.value = value;
    r.minimum = lo;
    r.maximum = hi;
    return r;
}

// Ends in a backslash because key names are appended to it directly.
const std::string kBase = "Software\\Tessaray\\Velura\\";

TEST(ParamSettings, NumbersAreWrittenWithSixDecimals)
{
    MemoryStore store;
    // The stored number is the value times the display scale: 0.5 * 0.01 = 0.005, written as
    // "0.005000". Loading divides by the scale again and gives 0.5.
    ParamRecord scaled = Record(kNumber, "radius", 0.5, 0, 1);
    scaled.scaledForDisplay = true;
    scaled.displayScale = 0.01;
    std::vector<ParamRecord> set = {Record(kNumber, "smoothingAmount", 20, 0, 100), scaled,
                                    Record(kGroupStart, "group")};
    ASSERT_TRUE(SaveRecords(store, kBase, set));
    EXPECT_EQ(GetString(store, kBase + "smoothingAmount"), "20.000000");
    EXPECT_EQ(GetString(store, kBase + "radius"), "0.005000");
    EXPECT_TRUE(store.KeyExists(kBase + "group"));
    EXPECT_FALSE(store.GetValue(kBase + "group").has_value());
    // Cleared so that the values checked below must come from the store and not from the records
    // that were saved.
    set[0].value = set[1].value = 0;
    ASSERT_TRUE(LoadRecords(store, kBase, set));
    EXPECT_EQ(set[0].value, 20.0);
    // Compared with a tolerance because 0.01 has no exact binary form, so scaling there and back
    // may differ in the last bits.
    EXPECT_NEAR(set[1].value, 0.5, 1e-12);
}

TEST(ParamSettings, StoredValuesAreCheckedAndClamped)
{
    MemoryStore store;
    // Keys come first, as a value cannot be set on a key that does not exist. The key "missing" is
    // left out on purpose: its record must keep 9.
    for (const char* k : {"hi", "lo", "flag", "flagAsText", "colour2", "colour3", "point", "long", "nan", "text"})
        store.CreateKey(kBase + k);
    SetDword(store, kBase + "hi", 500);
    // Stored as 4294967289. Read as signed it is -7 and clamps to 0; read as unsigned it would
    // clamp to 100, so the expected 0 tells the two apart.
    SetDword(store, kBase + "lo", static_cast<uint32_t>(-7));
    SetDword(store, kBase + "flag", 7);
    SetString(store, kBase + "flagAsText", "1");
    // One component short. The record's colour must stay untouched as a whole, so even the first
    // component, which could be read, remains 0.
    SetString(store, kBase + "colour2", "1 0.5");
    SetString(store, kBase + "colour3", "1 0.5 0.25");
    SetString(store, kBase + "point", "3.5 -2");
    // As a number this is about 1.1e298, inside the record's limit of 1e300. Clamping therefore
    // cannot explain the 3 that remains; the text was refused for its length.
    SetString(store, kBase + "long", std::string(299, '1')); // 300 bytes with the zero
    // Clamping by comparison would let a NaN through, since comparisons with it are false. The
    // expected 0 is neither the record's old 3 nor one of its limits, -1 and 1.
    SetString(store, kBase + "nan", "nan");
    // Three bytes without a closing zero: the reader has to go by the stored size, not search for
    // the end.
    Value unterminated{Type::String, {'a', 'b', 'c'}};
    store.SetValue(kBase + "text", unterminated);

    std::vector<ParamRecord> set = {Record(kInteger, "hi", 5, 0, 100),   Record(kInteger, "lo", 5, 0, 100),
                                    Record(kBoolean, "flag", 0),         Record(kBoolean, "flagAsText", 0),
                                    Record(kColour, "colour2"),          Record(kColour, "colour3"),
                                    Record(kPoint, "point"),             Record(kNumber, "long", 3, 0, 1e300),
                                    Record(kNumber, "nan", 3, -1, 1),    Record(kText, "text"),
                                    Record(kInteger, "missing", 9, 0, 10)};
    ASSERT_TRUE(LoadRecords(store, kBase, set));
    EXPECT_EQ(set[0].value, 100);
    EXPECT_EQ(set[1].value, 0);
    EXPECT_EQ(set[2].value, 1);
    EXPECT_EQ(set[3].value, 0); // a boolean stored as text is ignored
    EXPECT_EQ(set[4].colour[0], 0);
    EXPECT_EQ(set[5].colour[0], 1.0);
    EXPECT_EQ(set[5].colour[1], 0.5);
    EXPECT_EQ(set[5].colour[2], 0.25);
    EXPECT_EQ(set[6].point[0], 3.5);
    EXPECT_EQ(set[6].point[1], -2.0);
    EXPECT_EQ(set[7].value, 3); // oversize text ignored
    EXPECT_EQ(set[8].value, 0);
    EXPECT_EQ(set[9].text, "abc");
    EXPECT_EQ(set[10].value, 9);
}

// The next run reads what this one saved, through the settings file.
TEST(ParamSettings, SavedByOneRunLoadedByTheNext)
{
    VQ::Testing::TempFolder dir;
    const std::string file = dir.File("settings.conf");
    ParamRecord colour = Record(kColour, "skinColour");
    colour.colour[0] = 0.75, colour.colour[1] = 0.5, colour.colour[2] = 0.25;
    ParamRecord text = Record(kTextChoice, "preset");
    text.text = "Natural";
    {
        FileStore store(file);
        // The fractions used here, such as 42.5 and 0.75, are exact in binary and fit in six
        // decimals, so the loaded values can be compared for equality.
        ASSERT_TRUE(SaveRecords(store, kBase, {Record(kNumber, "smoothingAmount", 42.5, 0, 100),
                                                Record(kChoice, "mode", 2, 0, 3), colour, text}));
        ASSERT_TRUE(store.Flush());
    }
    FileStore store(file);
    std::vector<ParamRecord> set = {Record(kNumber, "smoothingAmount", 0, 0, 100), Record(kChoice, "mode", 0, 0, 3),
                                    Record(kColour, "skinColour"), Record(kTextChoice, "preset")};
    ASSERT_TRUE(LoadRecords(store, kBase, set));
    EXPECT_EQ(set[0].value, 42.5);
    EXPECT_EQ(set[1].value, 2);
    EXPECT_EQ(set[2].colour[0], 0.75);
    EXPECT_EQ(set[2].colour[2], 0.25);
    EXPECT_EQ(set[3].text, "Natural");
}

} // namespace

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Reads in binary so that two states of a file can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts direct entries only, hidden ones included, without "." and "..". A result of 1 after a
// save means that the settings file stands alone in its folder.
size_t EntriesIn(const std::string& folder)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

void FillStore(Store& store, int value)
{
    ASSERT_TRUE(store.CreateKey(kBase + "smoothingAmount"));
    ASSERT_TRUE(SetDword(store, kBase + "smoothingAmount", static_cast<uint32_t>(value)));
}

// A second instance reading while the first saves finds the old settings or
// the new ones, never no file at all.
TEST(SettingsFile, IsThereAtEveryMomentOfASave)
{
    VQ::Testing::TempFolder dir;
    const std::string file = dir.File("settings.conf");
    FileStore store(file);
    FillStore(store, 1);
    // Saved once before the reader starts, so any ENOENT it meets is a gap made by a later save
    // and not a file that was never there.
    ASSERT_TRUE(store.Flush());
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (FILE* f = std::fopen(file.c_str(), "rb"))
                std::fclose(f);
            else if (errno == ENOENT)
                ++missing;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(store.Flush()) << store.FlushError();
    done = true;
    reader.join();
    // Without at least one read, a count of no missing files would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(EntriesIn(dir.Path()), 1u); // no temporary file left behind
}

// A new settings file gets the mode every new file of the user gets; an
// existing one keeps the mode the user gave it.
TEST(SettingsFile, ModeFollowsTheUmaskOrTheOldFile)
{
    // A new file gets 0666 less the umask: 0666 with 022 gives 0644, with 077 gives 0600. In the
    // last case the old 0640 must survive a umask of 077, which would have removed the group's
    // read bit from a new file.
    struct Case {
        mode_t umask;
        int oldMode; // -1: no file yet
        mode_t expected;
    } cases[] = {{077, -1, 0600}, {022, -1, 0644}, {002, -1, 0664}, {022, 0600, 0600}, {077, 0640, 0640}};
    for (const Case& c : cases) {
        VQ::Testing::TempFolder dir;
        const std::string file = dir.File("settings.conf");
        if (c.oldMode >= 0) {
            VQ::Testing::WriteBytes(file, {'#', '\n'});
            // Set by chmod, which the umask does not affect, so the old mode is exact.
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.oldMode)), 0);
        }
        const mode_t previous = ::umask(c.umask);
        FileStore store(file);
        FillStore(store, 3);
        // The result is kept and checked after the umask is restored, because a failing ASSERT
        // returns at once and would leave the changed umask to later tests.
        const bool saved = store.Flush();
        ::umask(previous);
        ASSERT_TRUE(saved) << store.FlushError();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permission bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << "umask " << std::oct << c.umask << " old " << c.oldMode;
    }
}

// A write that fails half-way (here the file size limit, as a full disk
// would) leaves the old settings as they were and says why.
TEST(SettingsFile, AFailedWriteKeepsTheOldFileAndSaysWhy)
{
    VQ::Testing::TempFolder dir;
    const std::string file = dir.File("settings.conf");
    {
        FileStore first(file);
        FillStore(first, 5);
        ASSERT_TRUE(first.Flush());
    }
    const std::string before = ReadText(file);
    FileStore store(file);
    // 200 texts of 40 characters make at least 8000 bytes, far over the 512 allowed below, so the
    // write must break off part of the way.
    for (int i = 0; i < 200; ++i) {
        const std::string key = kBase + "entry" + std::to_string(i);
        ASSERT_TRUE(store.CreateKey(key));
        ASSERT_TRUE(SetString(store, key, std::string(40, 'a')));
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Lowers the soft limit only; a process may raise that again up to the hard limit, which the
    // restore depends on.
    small.rlim_cur = 512;
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
    // the reason expected in the error text.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = store.Flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(store.FlushError(), file + ": " + std::strerror(EFBIG));
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
    FileStore again(file);
    EXPECT_EQ(GetDword(again, kBase + "smoothingAmount"), 5u);
}

// A locale with a decimal comma, as the user's: numbers in the store keep
// the decimal point both ways.
class DecimalCommaLocale {
public:
    // The old locale's name is copied, since a later setlocale call may overwrite the returned
    // string. A name that is not installed yields null and changes nothing, so the loop stops at
    // the first one that works.
    DecimalCommaLocale()
    {
        const char* old = std::setlocale(LC_ALL, nullptr);
        saved_ = old ? old : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_ALL, name)) {
                active_ = true;
                break;
            }
    }
    ~DecimalCommaLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    // Looks at the decimal point actually in force, not just at whether a locale was accepted.
    bool Active() const { return active_ && std::localeconv()->decimal_point[0] == ','; }

private:
    std::string saved_;
    bool active_ = false;
};

TEST(ParamSettings, NumbersIgnoreTheUserLocale)
{
    // Must live through both the save and the load, as its destructor brings the old locale back
    // for the whole process.
    DecimalCommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "no locale with a decimal comma (scripts/install-deps.sh generates de_DE.UTF-8)";
    MemoryStore store;
    ParamRecord colour = Record(kColour, "skinColour");
    colour.colour[0] = 0.75, colour.colour[1] = 0.5, colour.colour[2] = 0.25;
    ParamRecord point = Record(kPoint, "centre");
    point.point[0] = 12.5, point.point[1] = -3.25;
    ASSERT_TRUE(SaveRecords(store, kBase, {Record(kNumber, "smoothingAmount", 12.5, 0, 100), colour, point}));
    EXPECT_EQ(GetString(store, kBase + "smoothingAmount"), "12.500000");
    EXPECT_EQ(GetString(store, kBase + "skinColour"), "0.750000 0.500000 0.250000");
    EXPECT_EQ(GetString(store, kBase + "centre"), "12.500000 -3.250000");

    // Values written elsewhere, read here.
    SetString(store, kBase + "smoothingAmount", "-7.25");
    SetString(store, kBase + "skinColour", "0.125 0.5 1.5");
    // A leading space and a tab between the numbers are accepted as separators.
    SetString(store, kBase + "centre", " 2.75\t-0.5");
    std::vector<ParamRecord> set = {Record(kNumber, "smoothingAmount", 0, -100, 100), Record(kColour, "skinColour"),
                                    Record(kPoint, "centre")};
    ASSERT_TRUE(LoadRecords(store, kBase, set));
    // Parsing by the comma locale would stop at the point and give -7.
    EXPECT_EQ(set[0].value, -7.25);
    EXPECT_EQ(set[1].colour[0], 0.125);
    EXPECT_EQ(set[1].colour[1], 0.5);
    // Colour components are not limited to 1 on loading.
    EXPECT_EQ(set[1].colour[2], 1.5);
    EXPECT_EQ(set[2].point[0], 2.75);
    EXPECT_EQ(set[2].point[1], -0.5);
}

} // namespace
