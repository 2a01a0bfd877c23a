#include "host/FormatString.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace VQ {

namespace {
// A C locale for this thread while formatting.
class CLocaleScope {
public:
    CLocaleScope()
    {
        c_ = newlocale(LC_ALL_MASK, "C", nullptr);
        if (c_)
            old_ = uselocale(c_);
    }
    ~CLocaleScope()
    {
        if (c_) {
            uselocale(old_);
            freelocale(c_);
        }
    }

private:
    locale_t c_ = nullptr;
    locale_t old_ = nullptr;
};
} // namespace

void FormatString(std::string& out, const char* format, ...)
{
    out.clear();
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    out.resize(static_cast<size_t>(n) + 1);
    int m = std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    if (m < 0) {
        out.clear();
        return;
    }
    out.resize(static_cast<size_t>(m));
}

} // namespace VQ
