#include "host/RegistryParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VQ::Registry {

namespace {

constexpr size_t kMaxPath = 255;

std::string Printf(const char* format, double a, double b = 0, double c = 0)
{
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, a, b, c);
    return std::string(buf, static_cast<size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// The text of a REG_SZ of 1 to 255 bytes, up to its first zero byte.
bool ShortString(const Value& v, std::string& out)
{
    if (v.type != Type::String || v.data.empty() || v.data.size() > 255)
        return false;
    out.assign(v.data.begin(), v.data.end());
    out.resize(std::strlen(out.c_str()));
    return true;
}

double Clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

} // namespace

bool SaveRecords(Store& store, const std::string& base, const std::vector<ParamRecord>& records)
{
    for (const ParamRecord& r : records) {
        const std::string path = base + r.key;
        if (path.size() > kMaxPath || !store.CreateKey(path))
            return false;
        bool ok = true;
        switch (r.kind) {
        case kInteger:
        case kChoice:
        case kLayerInput:
            ok = SetDword(store, path, static_cast<uint32_t>(static_cast<int32_t>(r.value)));
            break;
        case kNumber:
            ok = SetString(store, path, Printf("%f", r.scaledForDisplay ? r.value * r.displayScale : r.value));
            break;
        case kBoolean:
            ok = SetDword(store, path, r.value != 0.0 ? 1u : 0u);
            break;
        case kText:
        case kTextChoice:
            ok = SetString(store, path, r.text);
            break;
        case kColour:
            ok = SetString(store, path, Printf("%f %f %f", r.colour[0], r.colour[1], r.colour[2]));
            break;
        case kPoint:
            ok = SetString(store, path, Printf("%f %f", r.point[0], r.point[1]));
            break;
        default:
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool LoadRecords(Store& store, const std::string& base, std::vector<ParamRecord>& records)
{
    for (ParamRecord& r : records) {
        const std::string path = base + r.key;
        if (path.size() > kMaxPath)
            continue;
        const std::optional<Value> v = store.GetValue(path);
        if (!v)
            continue;
        std::string s;
        switch (r.kind) {
        case kInteger:
        case kChoice:
        case kLayerInput:
            if (auto d = GetDword(store, path)) {
                int32_t x = static_cast<int32_t>(*d);
                x = std::max(x, static_cast<int32_t>(r.minimum));
                x = std::min(x, static_cast<int32_t>(r.maximum));
                r.value = x;
            }
            break;
        case kBoolean:
            if (auto d = GetDword(store, path))
                r.value = *d != 0 ? 1.0 : 0.0;
            break;
        case kNumber:
            if (ShortString(*v, s)) {
                double x = std::strtod(s.c_str(), nullptr);
                if (r.scaledForDisplay && r.displayScale != 0.0)
                    x /= r.displayScale;
                // A stored NaN would pass every comparison; it reads as 0.
                if (std::isnan(x))
                    x = 0.0;
                r.value = Clamp(x, r.minimum, r.maximum);
            }
            break;
        case kText:
        case kTextChoice:
            if (v->type == Type::String && !v->data.empty()) {
                r.text.assign(v->data.begin(), v->data.end());
                r.text.resize(std::strlen(r.text.c_str()));
            }
            break;
        case kColour:
            if (ShortString(*v, s)) {
                float c[3];
                // A component that is not a finite number would reach the
                // skin key unchecked: such a colour is left out whole.
                if (std::sscanf(s.c_str(), "%f %f %f", &c[0], &c[1], &c[2]) == 3 && std::isfinite(c[0]) &&
                    std::isfinite(c[1]) && std::isfinite(c[2]))
                    for (int i = 0; i < 3; ++i)
                        r.colour[i] = c[i];
            }
            break;
        case kPoint:
            if (ShortString(*v, s)) {
                float p[2];
                if (std::sscanf(s.c_str(), "%f %f", &p[0], &p[1]) == 2 && std::isfinite(p[0]) && std::isfinite(p[1]))
                    r.point[0] = p[0], r.point[1] = p[1];
            }
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace VQ::Registry
