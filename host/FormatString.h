#pragma once
#include <string>

namespace VQ {

// printf-style formatting into out, always in the C locale so that numbers
// in program options and cache keys never take a decimal comma. Leaves out
// empty when formatting fails.
void FormatString(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace VQ
