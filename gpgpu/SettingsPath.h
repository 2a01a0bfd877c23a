// Where the back ends keep their settings files: the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share; VELURA_LOCAL_DATA_DIR overrides it,
// so tests never touch the home folder) + "Tessaray/". The folder, and a
// subfolder when asked, are made when missing (mode 0700).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace VQ::GPGPU {

// The path of a file in the maker's folder (or in subfolder of it); false
// when the folder cannot be found or made, or a file stands in its place.
bool SettingsPath(const std::string& subfolder, const std::string& fileName, std::string& path);

// Opens a settings or cache file: mode 0 "r", 1 "w", 2 "r+", 3 "a" ("b"
// added for binary files); mode 4 deletes the file and answers whether that
// worked.
std::FILE* OpenSettingsFile(const std::string& subfolder, const std::string& fileName, int mode, bool binary,
                            bool* exists = nullptr);

// A binary file of a cache folder, read or written whole: short reads and
// writes throw VQ::Exception ("fread"/"fwrite", "read error"/"write error").
class SettingsFile {
public:
    SettingsFile() = default;
    ~SettingsFile() { Close(); }
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // mode 0 reads ("rb"), mode 1 writes ("wb").
    bool Open(const std::string& subfolder, const std::string& fileName, int mode);
    void ReadBytes(void* buffer, uint64_t n);
    void WriteBytes(const void* data, uint64_t n);
    // Bytes of the open file; -1 when it cannot be told.
    int64_t Size();
    // Flushes and closes; false when a write error is found.
    bool Close();
    std::FILE* Handle() { return file_; }

private:
    std::FILE* file_ = nullptr;
};

} // namespace VQ::GPGPU
