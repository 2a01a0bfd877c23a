// Numbers read from and written to text files, always in the C locale, so a
// decimal comma in the user's locale never changes what a file means.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VQ {

// Reads the longest number at the start of text (no leading white space is
// skipped). Returns the characters used, 0 when there is no number there.
// value may then be infinite or NaN: callers refuse those.
size_t ScanDouble(std::string_view text, double& value);
size_t ScanFloat(std::string_view text, float& value);
// Decimal integer at the start of text, saturated to 64 bits.
size_t ScanInt64(std::string_view text, int64_t& value);

// "%g": six significant digits, plain between 1e-4 and 1e6, else exponent.
std::string FormatGeneral(double value);
// "%f": six decimals, never an exponent; what kernel texts, their compiler
// options and program cache keys spell a float constant with.
std::string FormatFixed(double value);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace VQ
