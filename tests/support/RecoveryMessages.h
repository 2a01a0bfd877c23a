// What the recovery's refusals name, as the tests of several volumes read it.
#pragma once

#include <string>

namespace VQ::Testing {

// The file a message names at its end ("... are in <file>", "... may be in
// <file>"), or empty.
inline std::string NamedAtTheEnd(const std::string& message)
{
    for (const std::string in : {" are in ", " may be in "})
        if (const size_t at = message.rfind(in); at != std::string::npos)
            return message.substr(at + in.size());
    return {};
}

} // namespace VQ::Testing
