// The option words of CreateDevice, shared by every back end: words separated
// by spaces, each a key such as "device=" followed by its value.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace VQ::GPGPU {

// Calls onWord(key index, value) for every word that starts with one of the
// keys (the first matching key in table order wins); other words are ignored.
// The value runs to the next space.
template <class F>
void ParseDeviceOptions(const char* options, const char* const* keys, int keyCount, F&& onWord);

// Boolean values are tested by their first letters.
bool OptionIsFalse(std::string_view value);  // "no", "false", "0"
bool OptionIsTrue(std::string_view value);   // "yes", "true", "1"

// The words every back end reads alike; a later word overrides an earlier.
struct DeviceOptions {
    std::string_view device;         // a "device=" value that is a word of the back end's own
    int32_t position = -1;           // a "device=" value that starts with a digit
    int32_t enable = 0;              // "enable=": 1 yes, -1 no, 0 not given
    std::optional<bool> async;       // "async=", when given
    bool cache = true;               // "cache=no": no program cache
    bool createContext = true;       // "context=no": the caller's context is used
    bool useSettings = true;         // "config=no": no settings file is read or written
    bool writeSettings = true;       // "config=test": read, never written
};

// Reads the shared words into the record, and hands every word whose key is
// one of the back end's own keys to onOwn(index in ownKeys, value).
template <class F>
DeviceOptions ReadDeviceOptions(const char* options, std::initializer_list<const char*> ownKeys, F&& onOwn);

template <class F>
void ParseDeviceOptions(const char* options, const char* const* keys, int keyCount, F&& onWord)
{
    if (!options)
        return;
    const std::string_view text(options);
    size_t pos = 0;
    while (true) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size())
            return;
        const std::string_view word = text.substr(pos);
        size_t next = pos;  // where the search for the ending space starts
        for (int k = 0; k < keyCount; ++k) {
            const std::string_view key(keys[k]);
            if (word.substr(0, key.size()) == key) {
                const size_t valueStart = pos + key.size();
                const size_t end = text.find(' ', valueStart);
                onWord(k, text.substr(valueStart, end == std::string_view::npos ? std::string_view::npos : end - valueStart));
                next = valueStart;
                break;
            }
        }
        const size_t space = text.find(' ', next);
        if (space == std::string_view::npos)
            return;
        pos = space;
    }
}

namespace DeviceOptionWords {
inline constexpr const char* kShared[] = {"device=", "enable=", "async=", "cache=", "context=", "config="};
inline constexpr int kSharedCount = 6;
void Apply(DeviceOptions& o, int key, std::string_view value);
} // namespace DeviceOptionWords

template <class F>
DeviceOptions ReadDeviceOptions(const char* options, std::initializer_list<const char*> ownKeys, F&& onOwn)
{
    std::vector<const char*> keys(DeviceOptionWords::kShared,
                                  DeviceOptionWords::kShared + DeviceOptionWords::kSharedCount);
    keys.insert(keys.end(), ownKeys.begin(), ownKeys.end());
    DeviceOptions o;
    ParseDeviceOptions(options, keys.data(), int(keys.size()), [&](int key, std::string_view v) {
        if (key < DeviceOptionWords::kSharedCount)
            DeviceOptionWords::Apply(o, key, v);
        else
            onOwn(key - DeviceOptionWords::kSharedCount, v);
    });
    return o;
}

} // namespace VQ::GPGPU
