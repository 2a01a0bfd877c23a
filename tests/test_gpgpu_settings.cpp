// The per-device settings files: where they live, what the reader takes from
// them, the in-place rewrites and the writer, on files in a test folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "gpgpu/DeviceConfigFile.h"
#include "gpgpu/ProgramCache.h"
#include "gpgpu/SettingsPath.h"
#include "host/Exception.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

using VQ::GPGPU::DeviceConfigFile;

// Gives each test its own settings folder through the environment. The folder is declared before
// env because env is initialised from its path; it is therefore also destroyed after env.
struct SettingsTest : ::testing::Test {
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv env{"VELURA_LOCAL_DATA_DIR", folder.Path()};
    // Spelled out by hand rather than asked of SettingsPath, so that reading a file back also
    // checks where it was put.
    std::string Path() const { return folder.File("Tessaray/VQ_OpenCL_Devices.txt"); }
    void Put(const std::string& text)
    {
        // SettingsPath creates the folder on the way, which the stream below would not do.
        std::string p;
        ASSERT_TRUE(VQ::GPGPU::SettingsPath("", "VQ_OpenCL_Devices.txt", p));
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // when Put returns. Earlier contents are replaced.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string Get() const
    {
        // A missing file reads as an empty string.
        std::ifstream in(Path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The OpenCL back end's registration for one device.
struct Device {
    // The defaults are what a test sees when the file leaves a setting alone, so most tests put
    // the opposite value in the file.
    std::string name = "Portable Computing Language";
    bool enabled = true, image = true, async = true, sharing = false;
    std::string version = "OpenCL 3.0";
    float rate = 0;
    std::string reports;
    // These strings identify the device and decide which block matches; the values added after
    // them are what a matching block fills in.
    void Register(DeviceConfigFile& file) const
    {
        file.AddString(name, "Name");
        file.AddString("The pocl project", "Vendor");
        file.AddString("3.1", "Driver");
    }
    // Loads into the members themselves and gathers the reader's complaints in reports. The answer
    // is whether a matching block was found, not whether all its values were valid.
    bool Load()
    {
        DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
        char* text = nullptr;
        size_t size = 0;
        // The memory stream sets text and size only when it is flushed or closed, so it is closed
        // before text is read. The buffer comes from malloc and is the caller's to free.
        FILE* report = open_memstream(&text, &size);
        file.SetReportStream(report);
        Register(file);
        file.AddBool(enabled, "Enabled");
        file.AddCapability(image, "ImageSupport");
        file.AddCapability(async, "Async");
        file.AddBool(sharing, "OpenGLSharing");
        file.AddText(version, "OpenCLVersion");
        file.AddFloat(rate, "DebugMemoryFailureRate");
        const bool r = file.Load();
        std::fclose(report);
        reports = text ? text : "";
        free(text);
        return r;
    }
};

// The block is left open: a test appends its settings and the closing bracket.
const char* kBlock =
    "Device [\n\tName = \"Portable Computing Language\"\n\tVendor = \"The pocl project\"\n\tDriver = \"3.1\"\n";

TEST_F(SettingsTest, TheFolderIsTheUsersOwn)
{
    // The second folder level is created too, and the answer is the full path of a file that need
    // not exist.
    std::string path;
    ASSERT_TRUE(VQ::GPGPU::SettingsPath("VQ_OpenCL_Cache", "x", path));
    EXPECT_EQ(path, folder.File("Tessaray/VQ_OpenCL_Cache/x"));
    struct stat st;
    ASSERT_EQ(stat(folder.File("Tessaray").c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: everything for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file where the folder should be is refused.
    std::ofstream(folder.File("Tessaray/blocked")) << "x";
    EXPECT_FALSE(VQ::GPGPU::SettingsPath("blocked", "x", path));
}

TEST_F(SettingsTest, TheFirstMatchingBlockFillsTheVariables)
{
    // The first block names another device and is skipped, the second one matches, and the third
    // would match as well but comes too late. The switches are written in mixed case, as on/off or
    // yes/no, and once in quotes, and all of them are understood.
    Put(std::string("# Device Config Version 6\n\n") +
        "Device [\n\tName = \"Other\"\n\tEnabled = Off\n]\n\n" + kBlock +
        "\tEnabled = off\n\tImageSupport = yes\n\tAsync = No\n\tOpenGLSharing = \"TRUE\"\n"
        "\tOpenCLVersion = \"OpenCL 1.2\"\n\tDebugMemoryFailureRate = 0.25\n\tUnknown = 3\n]\n\n" +
        kBlock + "\tEnabled = On\n\tOpenCLVersion = \"second\"\n]\n");
    Device d;
    EXPECT_TRUE(d.Load());
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.image);   // a capability is never switched on by the file
    EXPECT_FALSE(d.async);
    EXPECT_TRUE(d.sharing);
    EXPECT_EQ(d.version, "OpenCL 1.2");
    // 0.25 is exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(d.rate, 0.25f);
    // The key Unknown is skipped without a complaint.
    EXPECT_EQ(d.reports, "");
}

TEST_F(SettingsTest, InvalidValuesAreReportedWithTheirLine)
{
    // Line 5 holds "maybe": reported, and it switches the setting off.
    Put(std::string("# Device Config Version 6\n\n") + "Device [\n\tName = \"Portable Computing Language\"\n"
        "\tEnabled = maybe\n\tAsync\n\tDebugMemoryFailureRate = x\n]\n");
    Device d;
    // The block gives only a Name. Vendor and Driver are registered but absent from it, and that
    // does not prevent the match.
    EXPECT_TRUE(d.Load());
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.async);  // a key without "=" has an empty value: reported, unchanged
    EXPECT_EQ(d.reports, "Invalid setting at line 5\nInvalid setting at line 6\nInvalid setting at line 7\n");
}

TEST_F(SettingsTest, EscapedQuotesMatchAndBlocksWithoutANameMatchAnyDevice)
{
    // After the C++ escapes, the file holds a backslash before each inner quote; the reader must
    // undo that before it compares names.
    Put("# Device Config Version 6\n\nDevice [\n\tName = \"the \\\"best\\\" card\"\n\tEnabled = Off\n]\n");
    Device d;
    d.name = "the \"best\" card";
    EXPECT_TRUE(d.Load());
    EXPECT_FALSE(d.enabled);
    Device other;
    other.name = "the best card";
    // Without a matching block Load answers false and leaves the variables as they were.
    EXPECT_FALSE(other.Load());
    EXPECT_TRUE(other.enabled);
    Put("# Device Config Version 6\n\nDevice [\n\tAsync = Off\n]\n");
    EXPECT_TRUE(other.Load());
    EXPECT_FALSE(other.async);
}

TEST_F(SettingsTest, AnOlderFileIsDeleted)
{
    // The block would match and switch the device off, so enabled staying true shows that nothing
    // was taken from a file of version 5 when 6 is wanted.
    Put(std::string("# Device Config Version 5\n\n") + kBlock + "\tEnabled = Off\n]\n");
    Device d;
    EXPECT_FALSE(d.Load());
    EXPECT_TRUE(d.enabled);
    std::ifstream gone(Path());
    EXPECT_FALSE(gone.good());
    EXPECT_FALSE(Device().Load());  // missing file
}

TEST_F(SettingsTest, EnabledIsRewrittenInPlace)
{
    // The new value must take exactly as many characters as the old one, since the rest of the
    // file is not moved. "On" has two, so switching off writes "No"; "On" with a blank after it
    // has room for "Off", and "Off" becomes "On" plus a blank. A carriage return is not part of
    // that room and stays.
    struct Case {
        const char* line;
        int mode;
        const char* rewritten;
    } cases[] = {
        {"\tEnabled = On\n", -1, "\tEnabled = No\n"},
        {"\tEnabled = On \n", -1, "\tEnabled = Off\n"},
        {"\tEnabled = Off\n", 1, "\tEnabled = On \n"},
        {"\tEnabled = yes\n", -1, "\tEnabled = Off\n"},
        {"\tEnabled = On\r\n", -1, "\tEnabled = No\r\n"},
    };
    for (const Case& c : cases) {
        const std::string head = std::string("# Device Config Version 6\n\n") + kBlock;
        Put(head + c.line + "\tAsync = On\n]\n");
        DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
        Device().Register(file);
        // Update writes this value, hence "On" for the positive mode. SwitchOff writes the off
        // value even though the variable is true.
        bool enabled = true;
        file.AddBool(enabled, "Enabled");
        EXPECT_TRUE(c.mode > 0 ? file.Update() : file.SwitchOff()) << c.line;
        // Closed before the file is read back, so that no change is still waiting in a buffer.
        file.Close();
        EXPECT_EQ(Get(), head + c.rewritten + "\tAsync = On\n]\n") << c.line;
    }
}

TEST_F(SettingsTest, CutRemovesTheBlockAndAllAfterIt)
{
    // The star is compared as an ordinary name and is no wildcard: this block does not match and
    // survives the cut.
    const std::string first = "# Device Config Version 6\n\nDevice [\n\tName = \"*\"\n\tEnabled = Off\n]\n\n";
    Put(first + kBlock + "\tEnabled = On\n]\n\nDevice [\n]\n");
    DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
    Device().Register(file);
    bool enabled = true;
    file.AddBool(enabled, "Enabled");
    // The cut falls at the start of the matching block, and the unrelated block behind it goes as
    // well.
    EXPECT_TRUE(file.CutAtBlock());
    file.Close();
    EXPECT_EQ(Get(), first);
}

TEST_F(SettingsTest, WriteAppendsABlockAfterTheVersionLine)
{
    // The first round creates the file with its version line; the second must append its block
    // without repeating that line. The names hold a quote and a backslash, the two characters that
    // need escaping.
    for (int round = 0; round < 2; ++round) {
        DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
        Device d;
        d.name = round ? "b\\c" : "a\"b";
        d.Register(file);
        file.AddBool(d.enabled, "Enabled");
        file.AddCapability(d.image, "ImageSupport");
        file.AddText(d.version, "OpenCLVersion");
        file.AddFloat(d.rate, "DebugMemoryFailureRate");
        EXPECT_TRUE(file.Write());
    }
    const std::string block =
        "\tVendor = \"The pocl project\"\n\tDriver = \"3.1\"\n\tEnabled = On\n\tImageSupport = On\n"
        "\tOpenCLVersion = \"OpenCL 3.0\"\n\tDebugMemoryFailureRate = 0.000000\n]\n\n";
    EXPECT_EQ(Get(), "# Device Config Version 6\n\nDevice [\n\tName = \"a\\\"b\"\n" + block +
                         "Device [\n\tName = \"b\\\\c\"\n" + block);
    // What was written reads back.
    Device back;
    back.name = "b\\c";
    // Starts as false, so the true expected below can only have come from the file.
    back.enabled = false;
    EXPECT_TRUE(back.Load());
    EXPECT_TRUE(back.enabled);
}

TEST_F(SettingsTest, AWriteThatFailsIsAnsweredFalse)
{
    // /dev/full takes the open and fails every write.
    std::string tessaray = folder.File("Tessaray");
    ::mkdir(tessaray.c_str(), 0700);
    // The link stands exactly where the settings file belongs, which is why the folder had to be
    // made by hand first.
    ASSERT_EQ(::symlink("/dev/full", (tessaray + "/VQ_OpenCL_Devices.txt").c_str()), 0);
    DeviceConfigFile file("VQ_OpenCL_Devices.txt", 6);
    Device d;
    d.Register(file);
    file.AddBool(d.enabled, "Enabled");
    // Where stdio buffers a small block, the full device shows up only at the flush, so an answer
    // taken from the writes alone would be true and fail here.
    EXPECT_FALSE(file.Write());
}

TEST_F(SettingsTest, BinaryFilesAreReadAndWrittenWhole)
{
    VQ::GPGPU::SettingsFile out;
    // The last argument is the mode: 1 creates the file for writing, 0 below opens it for reading.
    ASSERT_TRUE(out.Open("VQ_OpenCL_Cache", "f", 1));
    out.WriteBytes("abcdef", 6);
    EXPECT_TRUE(out.Close());
    VQ::GPGPU::SettingsFile in;
    ASSERT_TRUE(in.Open("VQ_OpenCL_Cache", "f", 0));
    EXPECT_EQ(in.Size(), 6);
    char buffer[8] = {};
    // Four of the six bytes are read; the zeros already in the buffer end the string.
    in.ReadBytes(buffer, 4);
    EXPECT_STREQ(buffer, "abcd");
    try {
        // Only two bytes are left. A short read throws instead of handing over fewer bytes than
        // were asked for.
        in.ReadBytes(buffer, 4);
        ADD_FAILURE();
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "fread: read error");
    }
    VQ::GPGPU::SettingsFile none;
    // Writing to a file that was never opened throws too.
    EXPECT_THROW(none.WriteBytes("x", 1), VQ::Exception);
}

// Runs what in a child process and answers its exit code, or -1 when it has
// not ended after a generous wait (it is then killed): a call that blocks
// would otherwise hang the test.
int EndsInChild(const std::function<int()>& what)
{
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips destructors and exit handlers, so it neither
    // deletes the parent's test folder nor flushes copied stdio buffers.
    if (pid == 0)
        ::_exit(what());
    // 400 rounds of 50 ms make about 20 seconds. With WNOHANG, waitpid answers 0 while the child
    // is still running, and a child ended by a signal gives -2, distinct from the -1 of a timeout.
    for (int i = 0; i < 400; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        ::usleep(50 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A named pipe where a settings file or a cache entry should be is refused
// at once: nothing writes to it, so a blocking open would never return.
TEST_F(SettingsTest, ANamedPipeInAFilesPlaceIsRefusedWithoutBlocking)
{
    std::string settings;
    ASSERT_TRUE(VQ::GPGPU::SettingsPath("", "VQ_OpenCL_Devices.txt", settings));
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(EndsInChild([mode] {
                      // Exit code 1 means the pipe was opened, 2 that it was refused but reported
                      // as existing, and 0 that it was refused and exists was cleared. The flag
                      // starts as true, so 0 proves that the call wrote it.
                      bool exists = true;
                      std::FILE* f = VQ::GPGPU::OpenSettingsFile("", "VQ_OpenCL_Devices.txt", mode, false, &exists);
                      return f ? 1 : (exists ? 2 : 0);
                  }),
                  0);
    }
    std::filesystem::create_directories(folder.File("cache"));
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", folder.File("cache")};
    // Nothing here creates this folder, so FolderPath must have done so for the mkfifo below to
    // succeed.
    const std::string dir = VQ::GPGPU::ProgramCache::FolderPath("VQ_OpenCL_Cache");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::mkfifo((dir + "/entry").c_str(), 0600), 0);
    EXPECT_EQ(EndsInChild([] {
                  VQ::GPGPU::ProgramCacheEntry entry;
                  return VQ::GPGPU::ProgramCache::ReadFile("VQ_OpenCL_Cache", "entry", {}, 1, entry) ? 1 : 0;
              }),
              0);
    // A regular file still opens in every mode.
    ::unlink(settings.c_str());
    // Mode 1 comes first because the pipe has just been removed: it creates the regular file that
    // the other modes then find.
    for (int mode : {1, 0, 2, 3}) {
        std::FILE* f = VQ::GPGPU::OpenSettingsFile("", "VQ_OpenCL_Devices.txt", mode, false, nullptr);
        EXPECT_NE(f, nullptr) << mode;
        if (f)
            std::fclose(f);
    }
}

} // namespace
