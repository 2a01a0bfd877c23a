#include "gpgpu/DeviceOptions.h"

namespace VQ::GPGPU {

namespace {

bool StartsWith(std::string_view v, std::string_view p) { return v.substr(0, p.size()) == p; }

} // namespace

bool OptionIsFalse(std::string_view value)
{
    return StartsWith(value, "no") || StartsWith(value, "false") || StartsWith(value, "0");
}

bool OptionIsTrue(std::string_view value)
{
    return StartsWith(value, "yes") || StartsWith(value, "true") || StartsWith(value, "1");
}

} // namespace VQ::GPGPU
