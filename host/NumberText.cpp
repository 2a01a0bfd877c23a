#include "host/NumberText.h"

#include <locale.h>

#include <cerrno>
#include <cstdlib>

#include "host/FormatString.h"

namespace VQ {

namespace {
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// A number never holds white space, so the text up to the first blank
// reads the same as the whole text and needs no terminator of its own.
std::string Word(std::string_view text)
{
    size_t n = 0;
    while (n < text.size() && !IsSpace(text[n]) && text[n] != '\0')
        ++n;
    return std::string(text.substr(0, n));
}
} // namespace

size_t ScanDouble(std::string_view text, double& value)
{
    std::string w = Word(text);
    if (w.empty())
        return 0;
    char* end = nullptr;
    double v = strtod_l(w.c_str(), &end, CLocale());
    if (end == w.c_str())
        return 0;
    value = v;
    return static_cast<size_t>(end - w.c_str());
}

size_t ScanFloat(std::string_view text, float& value)
{
    std::string w = Word(text);
    if (w.empty())
        return 0;
    char* end = nullptr;
    float v = strtof_l(w.c_str(), &end, CLocale());
    if (end == w.c_str())
        return 0;
    value = v;
    return static_cast<size_t>(end - w.c_str());
}

size_t ScanInt64(std::string_view text, int64_t& value)
{
    std::string w = Word(text);
    if (w.empty())
        return 0;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll_l(w.c_str(), &end, 10, CLocale());
    if (end == w.c_str())
        return 0;
    value = v;  // saturated by strtoll on overflow
    return static_cast<size_t>(end - w.c_str());
}

std::string FormatGeneral(double value)
{
    std::string out;
    FormatString(out, "%g", value);
    return out;
}

std::string FormatFixed(double value)
{
    std::string out;
    FormatString(out, "%f", value);
    return out;
}

} // namespace VQ
