/*
 * Wraps a worker thread and answers questions about the process and its surroundings: usable
 * processors, message texts, known folders and the file of the running code. ThreadHandle works
 * from its owner's side: Start joins the previous thread, stores the entry and its argument, and
 * only then launches Run, which reads both. Folder lookups let environment variables override
 * defaults and an installable provider, which sits in one atomic.
 */
#include "host/Utilities.h"

#include "host/CrashReport.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace VQ {
namespace Host::System {

int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this thread may use, so a process pinned to 4 of 16
    // gets 4. The online count is the fallback when the call fails.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void ThreadHandle::Run(ThreadHandle* self)
{
    // The crash reporter's handlers for this thread, when it is loaded.
    VQ::CrashReport::ThreadGuard crashGuard;
    try {
        self->entry_(self->argument_);
    } catch (...) {
        // A worker never lets an exception end the process.
    }
    self->exitCode_ = 0;
}

void ThreadHandle::Start(Entry entry, void* argument)
{
    // Must come first: the old thread may still read entry_ and argument_, and assigning over a
    // joinable std::thread terminates the process.
    Join();
    entry_ = entry;
    argument_ = argument;
    try {
        thread_ = std::thread(&ThreadHandle::Run, this);
    } catch (const std::system_error&) {
        return;
    }
    threadId_ = static_cast<uint32_t>(std::hash<std::thread::id>()(thread_.get_id()));
    // Written by the owner, not the worker, so Running() stays true after the entry has returned,
    // until Join().
    running_ = 1;
}

void ThreadHandle::Join()
{
    if (!running_)
        return;
    if (thread_.joinable())
        thread_.join();
    running_ = 0;
    threadId_ = 0;
}

} // namespace Host::System

uint64_t TranslateHash(const std::string& text)
{
    uint64_t h = 14695981039346656037ull;
    // The unsigned type keeps bytes above 127 from being sign-extended into the upper bits of the
    // hash. The product wraps modulo 2^64, and an empty text yields the start value.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

namespace {
struct FnvHash {
    size_t operator()(const std::string& s) const { return static_cast<size_t>(TranslateHash(s)); }
};
const std::unordered_map<std::string, std::string, FnvHash>& Catalogue()
{
    static const std::unordered_map<std::string, std::string, FnvHash> catalogue;
    return catalogue;
}
} // namespace

std::string Translate(const char* text)
{
    if (!text || !*text)
        return std::string();
    auto it = Catalogue().find(text);
    return it != Catalogue().end() ? it->second : std::string(text);
}

namespace {
// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}
std::string Home()
{
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string();
}
} // namespace

namespace {
std::atomic<FolderProvider> documentsProvider{nullptr};
} // namespace

void SetDocumentsFolderProvider(FolderProvider provider) { documentsProvider.store(provider); }

// With HOME=/home/u and no other variable set, kLocalAppData gives /home/u/.local/share; without
// HOME it gives an empty path and false. An unknown kind returns false and leaves path untouched.
bool GetShellFolder(std::string& path, int kind)
{
    std::string home = Home();
    switch (kind) {
    case kUserDocuments: {
        std::string fallback;
        if (FolderProvider provider = documentsProvider.load())
            fallback = provider();
        if (fallback.empty())
            fallback = EnvOr("XDG_DOCUMENTS_DIR", home.empty() ? "" : home + "/Documents");
        path = EnvOr("VELURA_DOCUMENTS_DIR", fallback);
        break;
    }
    case kLocalAppData:
        path = EnvOr("VELURA_LOCAL_DATA_DIR", EnvOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share"));
        break;
    case kCommonAppData:
    case kCommonAppData2:
        path = EnvOr("VELURA_COMMON_DATA_DIR", "/var/lib");
        break;
    case kPublicDocuments:
        path = EnvOr("VELURA_PUBLIC_DOCUMENTS_DIR", "/usr/local/share");
        break;
    default:
        return false;
    }
    return !path.empty();
}

void AppendSeparator(std::string& path)
{
    // An empty path stays empty, so appending "a" to it gives the relative "a", not "/a".
    if (!path.empty() && path.back() != '/')
        path += '/';
}

void AppendPathComponent(std::string& path, const std::string& name)
{
    AppendSeparator(path);
    path += name;
}

void WideStringClear(std::string& path) { path.clear(); }

std::string GetModuleOfAddress(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return std::string();
    std::error_code ec;
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec)
        return p.string();
    // The main program reports its bare name; its full path is in /proc.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(info.dli_fname) : exe.string();
}

std::string GetProgramFolder()
{
    // Uses its own address, so inside a shared library the answer is the library's folder, not
    // that of the program that loaded it.
    std::string module = GetModuleOfAddress(reinterpret_cast<const void*>(&GetProgramFolder));
    return std::filesystem::path(module).parent_path().string();
}

} // namespace VQ
