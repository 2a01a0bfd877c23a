// PoCL's kernel cache folder of a test program: named by the programs'
// entries as they start (support/main), and again before a test's first
// OpenCL call for programs with an entry of their own.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace VQ::Testing {

// PoCL keeps its compiled kernels in a cache folder ($POCL_CACHE_DIR, else
// under $XDG_CACHE_HOME) that it reads once, when the platform starts; the
// tests move $XDG_CACHE_HOME per test, so the folder is set before the first
// OpenCL call and holds for the whole process (a later call does nothing). It is a folder of this
// process's own: PoCL writes a kernel's files into its folder under
// temporary names while it builds, and a process beside it building the same
// program would take those half-written files into the program binary it
// hands out (which PoCL later refuses to load, aborting) or load them. The
// folder goes when the process exits; those of processes that died before
// (a test killed at its time-out) go when the next one starts. A folder
// already named (by a program that sets its own, or by the parent of a child
// process) is kept.
namespace PoclCache {

inline constexpr char kPrefix[] = "velura-test-pocl-";

// Removes the folders of the prefix whose process (the number after it) no
// longer runs.
inline void RemoveThoseOfEndedProcesses(const std::filesystem::path& temp)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        char* stop = nullptr;
        const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, &stop, 10);
        if (pid <= 0 || !stop || *stop != '-' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

struct Own {
    std::string path;
    pid_t owner = 0;
};

inline Own& Folder()
{
    static Own own;
    return own;
}

} // namespace PoclCache

inline void KeepPoclCacheFixed()
{
    static const bool done = [] {
        if (const char* named = std::getenv("POCL_CACHE_DIR"); named && *named)
            return true;
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        PoclCache::RemoveThoseOfEndedProcesses(temp);
        std::string dir = (temp / (PoclCache::kPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!::mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp " + dir);
        ::setenv("POCL_CACHE_DIR", dir.c_str(), 1);
        PoclCache::Folder() = {dir, ::getpid()};
        // Only the process that made it removes it: a child forked without
        // a new program runs the same exit handlers.
        std::atexit([] {
            const PoclCache::Own& own = PoclCache::Folder();
            if (own.owner != ::getpid())
                return;
            std::error_code ec;
            std::filesystem::remove_all(own.path, ec);
        });
        return true;
    }();
    (void)done;
}

} // namespace VQ::Testing
