#include "gpgpu/DeviceOptions.h"

#include <cstdlib>
#include <string>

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

void DeviceOptionWords::Apply(DeviceOptions& o, int key, std::string_view v)
{
    switch (key) {
    case 0:
        if (!v.empty() && v[0] >= '0' && v[0] <= '9')
            o.position = std::atoi(std::string(v).c_str());
        else
            o.device = v;
        break;
    case 1:
        if (OptionIsFalse(v))
            o.enable = -1;
        else if (OptionIsTrue(v))
            o.enable = 1;
        break;
    case 2: o.async = !OptionIsFalse(v); break;
    case 3:
        if (OptionIsFalse(v))
            o.cache = false;
        break;
    case 4:
        if (OptionIsFalse(v))
            o.createContext = false;
        break;
    case 5:
        if (OptionIsFalse(v))
            o.useSettings = o.writeSettings = false;
        else if (StartsWith(v, "test"))
            o.writeSettings = false;
        break;
    default: break;
    }
}

} // namespace VQ::GPGPU
