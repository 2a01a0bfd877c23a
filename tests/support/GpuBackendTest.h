// What the tests of every GPU back end share: a host over plain memory,
// whole-file text reads and writes (the settings files), and a fixture whose
// settings and caches live in a folder of the test's own.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "gpgpu/GpuHost.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace VQ::Testing {

using PlainHost = VQ::GPGPU::PlainMemoryHost;

inline std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The back ends' settings files and caches in a folder of its own while it
// lives, and a host over plain memory.
struct GpuSettingsHome {
    // A back end's settings file and its cache folder there.
    std::string DataFile(const std::string& name) const { return folder.Path() + "/data/Tessaray/" + name; }
    std::string CacheFile(const std::string& name) const { return folder.Path() + "/cache/Tessaray/" + name; }

    TempFolder folder;
    ScopedEnv data{"XDG_DATA_HOME", folder.Path() + "/data"};
    ScopedEnv dataOverride{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
    PlainHost host;
};

// A test with its own settings home.
class GpuBackendTest : public ::testing::Test, protected GpuSettingsHome {};

} // namespace VQ::Testing
