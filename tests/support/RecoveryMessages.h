// What the recovery's refusals name, as the tests of several volumes read it.
#pragma once

#include <algorithm>
#include <string>

namespace VQ::Testing {

// The file a message names at its end ("... are in <file>", "... may be in
// <file>", either followed by the way out: "; copy <file> over ...", or
// " after its first N bytes; copy them ..."), or empty.
inline std::string NamedAtTheEnd(const std::string& message)
{
    for (const std::string in : {" are in ", " may be in "})
        if (const size_t at = message.rfind(in); at != std::string::npos) {
            const std::string named = message.substr(at + in.size());
            return named.substr(0, std::min(named.find("; copy "), named.find(" after its first ")));
        }
    return {};
}

} // namespace VQ::Testing
