// The settings store that stands in for the system registry of the current
// user: keys named by backslash-separated paths, each with one default value
// that is either a 32-bit number or a string held with its size, as the
// registry keeps them. Two back ends: in memory (tests) and a file in the
// user's configuration folder (ui/SettingsFile.h).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VQ::Registry {

// The registry's own type codes.
enum class Type : uint32_t { String = 1, Dword = 4 };

struct Value {
    Type type = Type::String;
    std::vector<uint8_t> data;
};

class Store {
public:
    virtual ~Store() = default;
    virtual bool KeyExists(const std::string& key) = 0;
    // Creates the key and its parents; true when it exists afterwards.
    virtual bool CreateKey(const std::string& key) = 0;
    // Sets the default value of an existing key.
    virtual bool SetValue(const std::string& key, const Value& value) = 0;
    // The default value, or nothing when the key or its value is missing.
    virtual std::optional<Value> GetValue(const std::string& key) = 0;
    // Makes the written values durable; the memory store has nothing to do.
    virtual bool Flush() { return true; }
    // Why the last Flush failed, for the user: what could not be written and
    // the system's reason. Empty after a good one.
    virtual std::string FlushError() const { return {}; }
};

// Writes a REG_DWORD of 4 bytes.
bool SetDword(Store& store, const std::string& key, uint32_t value);
// Writes a REG_SZ: the text and its terminating zero byte.
bool SetString(Store& store, const std::string& key, const std::string& text);
// A REG_DWORD of exactly 4 bytes, else nothing.
std::optional<uint32_t> GetDword(Store& store, const std::string& key);
// A REG_SZ of at least one byte, cut at its first zero byte.
std::optional<std::string> GetString(Store& store, const std::string& key);

// Keys differ only in case are the same key, as in the registry.
std::string NormaliseKey(const std::string& key);

class MemoryStore : public Store {
public:
    bool KeyExists(const std::string& key) override;
    bool CreateKey(const std::string& key) override;
    bool SetValue(const std::string& key, const Value& value) override;
    std::optional<Value> GetValue(const std::string& key) override;
    size_t KeyCount() const { return keys_.size(); }

private:
    std::map<std::string, std::optional<Value>> keys_;
};

} // namespace VQ::Registry
