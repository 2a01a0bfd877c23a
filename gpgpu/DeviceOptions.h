// The option words of CreateDevice, shared by every back end: words separated
// by spaces, each a key such as "device=" followed by its value.
#pragma once
#include <string_view>

namespace VQ::GPGPU {

// Calls onWord(key index, value) for every word that starts with one of the
// keys (the first matching key in table order wins); other words are ignored.
// The value runs to the next space.
template <class F>
void ParseDeviceOptions(const char* options, const char* const* keys, int keyCount, F&& onWord);

// Boolean values are tested by their first letters.
bool OptionIsFalse(std::string_view value);  // "no", "false", "0"
bool OptionIsTrue(std::string_view value);   // "yes", "true", "1"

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

} // namespace VQ::GPGPU
