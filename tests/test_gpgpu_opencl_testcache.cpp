// PoCL's kernel cache as the test programs keep it: a folder of each
// program's own in the temporary folder, named before PoCL starts, that PoCL
// builds into, kept by a child process that inherits it, and removed when
// the program that made it exits (or, if that one was killed, when the next
// program starts). Test programs run side by side; one that read another's
// half-written kernels would abort inside PoCL.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/OpenCLTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Set in the child process: where it writes what it saw.
const char* const kChildReport = "VELURA_POCL_CACHE_CHILD_REPORT";

struct ChildSaw {
    std::string folder;
    long pid = 0;
    bool existed = false;
};

// Runs this program's child test, with the parent's PoCL folder passed on
// or left out of its environment, and reads its report.
ChildSaw RunChild(const VQ::Testing::TempFolder& scratch, bool inherit)
{
    const std::string report = scratch.File(inherit ? "inherited.txt" : "own.txt");
    const std::string command = std::string(inherit ? "" : "env -u POCL_CACHE_DIR ") + kChildReport + "='" + report +
                                "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=PoclCacheChild.* > '" + report + ".log' 2>&1";
    ChildSaw saw;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << VQ::Testing::ReadText(report + ".log");
        return saw;
    }
    std::istringstream in(VQ::Testing::ReadText(report));
    int existed = 0;
    in >> saw.folder >> saw.pid >> existed;
    saw.existed = existed == 1;
    return saw;
}

// The number of a process that has ended: one started and waited for.
pid_t AnEndedProcess()
{
    pid_t pid = 0;
    char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0)
        return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

bool HoldsAnything(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

class PoclCacheOfATestProgram : public VQ::Testing::OpenCLTest {};

TEST_F(PoclCacheOfATestProgram, IsAFolderOfItsOwnThatPoclBuildsIntoAndThatGoesWhenItExits)
{
    const char* named = std::getenv("POCL_CACHE_DIR");
    ASSERT_NE(named, nullptr);
    const fs::path mine = named;
    const fs::path temp = fs::temp_directory_path();
    EXPECT_EQ(mine.parent_path(), temp);
    EXPECT_EQ(mine.filename().string().rfind("velura-test-pocl-" + std::to_string(::getpid()) + "-", 0), 0u)
        << mine;
    ASSERT_TRUE(fs::is_directory(mine));

    // The folder was named before PoCL started: a build lands in it.
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
    ASSERT_NE(d, nullptr);
    const char source[] = "__kernel void kmain(__global int* x) { x[get_global_id(0)] *= 2; }\n";
    void* p = ops.BuildProgram(&host, d, source, 0, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    ops.FreeProgram(&host, d, p);
    ops.DestroyDevice(&host, d);
    EXPECT_TRUE(HoldsAnything(mine)) << "PoCL built into " << mine;

    // A folder left by a program that was killed (its process is gone), and
    // one of a program still running (this one's number).
    const pid_t ended = AnEndedProcess();
    ASSERT_GT(ended, 0);
    const fs::path left = temp / ("velura-test-pocl-" + std::to_string(ended) + "-killed");
    const fs::path running = temp / ("velura-test-pocl-" + std::to_string(::getpid()) + "-running");
    for (const fs::path& f : {left, running}) {
        fs::create_directories(f / "kernel");
        std::ofstream(f / "kernel" / "parallel.so") << "x";
    }

    VQ::Testing::TempFolder scratch;
    // A program started without a folder named makes its own, and removes
    // it, with what PoCL put there, as it exits; it clears the folder the
    // killed program left, never one whose program still runs.
    const ChildSaw own = RunChild(scratch, false);
    EXPECT_GT(own.pid, 0);
    EXPECT_NE(own.pid, ::getpid());
    EXPECT_TRUE(own.existed);
    EXPECT_NE(fs::path(own.folder), mine);
    EXPECT_EQ(fs::path(own.folder).parent_path(), temp);
    EXPECT_EQ(fs::path(own.folder).filename().string().rfind("velura-test-pocl-" + std::to_string(own.pid) + "-", 0),
              0u)
        << own.folder;
    EXPECT_FALSE(fs::exists(own.folder)) << "the child's folder outlived it";
    EXPECT_FALSE(fs::exists(left)) << "the killed program's folder stayed";
    EXPECT_TRUE(fs::exists(running / "kernel" / "parallel.so"));

    // A child that inherits the folder builds into it and leaves it to the
    // program that made it.
    const ChildSaw inherited = RunChild(scratch, true);
    EXPECT_EQ(fs::path(inherited.folder), mine);
    EXPECT_TRUE(inherited.existed);
    EXPECT_TRUE(HoldsAnything(mine)) << "the child removed its parent's folder";

    std::error_code ec;
    fs::remove_all(running, ec);
    fs::remove_all(left, ec);
}

// The child of the test above: names its folder as every test program does
// and writes the folder, its own process number and whether the folder was
// there.
TEST(PoclCacheChild, ReportsItsFolder)
{
    const char* report = std::getenv(kChildReport);
    if (!report)
        GTEST_SKIP() << "runs as the child of the PoCL cache test";
    VQ::Testing::KeepPoclCacheFixed();
    const char* named = std::getenv("POCL_CACHE_DIR");
    ASSERT_NE(named, nullptr);
    // What PoCL would leave there.
    fs::create_directories(fs::path(named) / "kernel");
    std::ofstream(fs::path(named) / "kernel" / "child.so") << "x";
    std::ofstream(report) << named << ' ' << ::getpid() << ' ' << (fs::is_directory(named) ? 1 : 0) << '\n';
}

} // namespace
