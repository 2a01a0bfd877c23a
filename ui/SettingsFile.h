// The settings store kept in a file of the user's configuration folder
// (wxFileConfig). Each key is a group holding its value's type tag and its
// bytes, so that types and sizes come back exactly as they were written.
#pragma once
#include <memory>
#include <string>

#include "host/Registry.h"

class wxFileConfig;

namespace VQ::Registry {

class FileStore : public Store {
public:
    // Reads the file when it exists; a missing file is an empty store.
    explicit FileStore(const std::string& file);
    ~FileStore() override;
    bool KeyExists(const std::string& key) override;
    bool CreateKey(const std::string& key) override;
    bool SetValue(const std::string& key, const Value& value) override;
    std::optional<Value> GetValue(const std::string& key) override;
    // Writes the whole file to a temporary file of its own in the same
    // folder, checked, synced and renamed over the old one, so that the
    // file is there, old or new, at every moment; the folder is synced
    // after. On any failure the old file stays as it was, the temporary
    // file goes, and FlushError says why.
    bool Flush() override;
    std::string FlushError() const override { return error_; }
    const std::string& File() const { return file_; }

private:
    std::string file_;
    std::string error_;
    std::unique_ptr<wxFileConfig> config_;
};

// The folder of the user's settings: $VELURA_CONFIG_DIR, else
// $XDG_CONFIG_HOME/velura, else ~/.config/velura.
std::string UserConfigFolder();
// "<folder>/settings.conf" of UserConfigFolder.
std::string UserSettingsFile();

} // namespace VQ::Registry
