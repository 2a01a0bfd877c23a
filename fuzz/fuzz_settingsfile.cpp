// The settings file on arbitrary bytes: read, query, write back.
#include <unistd.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ui/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A static initialiser runs once per process, so logging is off before the first store is
    // built.
    static bool quiet = [] {
        wxLog::EnableLogging(false);
        return true;
    }();
    (void)quiet;
    // The process id keeps fuzzers running side by side off each other's file.
    static const std::string path = "/tmp/velura-fuzz-settings-" + std::to_string(::getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    using namespace VQ::Registry;
    FileStore store(path);
    static const char* keys[] = {"Software\\Tessaray\\Velura\\smoothingAmount", "Software\\Tessaray\\Velura\\autoMask",
                                  "a", "a\\b", "Software"};
    for (const char* k : keys) {
        (void)GetDword(store, k);
        (void)GetString(store, k);
        (void)store.KeyExists(k);
    }
    if (store.CreateKey("Software\\Tessaray\\Velura\\x"))
        SetDword(store, "Software\\Tessaray\\Velura\\x", 1);
    // Flushed while the file is still there; the next run reuses the path, and opening it with wb
    // drops whatever was left.
    store.Flush();
    std::remove(path.c_str());
    return 0;
}
