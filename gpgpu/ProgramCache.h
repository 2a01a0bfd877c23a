// The on-disk cache of compiled GPU programs: one file per build, named by a
// digest of what went into it, in a per-user cache folder
// ($XDG_CACHE_HOME, else ~/.cache, then "Tessaray/<folder>/", mode 0700).
// Files older than half a year are purged once per device object; the purge
// is serialised between processes by flock on a lock file in that folder.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "gpgpu/ProgramCacheFile.h"

namespace VQ::GPGPU {

class OpenCLDevice;
class OpenCLProgram;

// The 12-byte build tag hashed into every key.
constexpr char kProgramCacheBuildTag[] = "AMD64 64-bit";
// Files whose modification time is more than this many seconds old are purged.
constexpr int64_t kProgramCacheMaxAge = 15768000;

// The serialising lock of the purge: flock on "<name>.lock" in the cache
// folder. Without a folder the purge runs unguarded.
class NamedMutex {
public:
    NamedMutex(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
    ~NamedMutex() { Close(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    bool Open();   // opens (creates) the lock file; false without one
    void Lock();   // waits for the lock; nothing without a file
    void Unlock();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    std::string folder_;
    std::string name_;
    int fd_ = -1;
};

struct ProgramCache {
    // The cache folder's path, created with mode 0700 when missing; empty
    // when it cannot be made (then nothing is cached).
    static std::string FolderPath(const std::string& folder);
    // A file's entry when it exists and passes every check.
    static bool ReadFile(const std::string& folder, const std::string& name, const Digest20& deviceDigest,
                         uint64_t expectedCount, ProgramCacheEntry& entry);
    // Writes a whole file under a temporary name and renames it into place.
    static bool WriteFile(const std::string& folder, const std::string& name, const ProgramCacheEntry& entry);
    // Deletes the regular files of the folder modified before limit (the lock
    // file stays). True when the folder could be searched or does not exist.
    static bool Purge(const std::string& folder, std::time_t limit);

    // The OpenCL forms: hashes of the context's devices, options and source.
    static void HashKey(OpenCLDevice& device, std::string& nameHash, Digest20& deviceDigest, const std::string& source,
                        const std::string& options);
    static void Read(OpenCLProgram& record, OpenCLDevice& device, const std::string& source, const std::string& options);
    static void Write(OpenCLProgram& record, OpenCLDevice& device, const std::string& source, const std::string& options);
};

} // namespace VQ::GPGPU
