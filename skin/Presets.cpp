#include "skin/Presets.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "host/NumberText.h"
#include "host/Utilities.h"

namespace VQ::Skin::Presets {

namespace fs = std::filesystem;

uint32_t KeywordCode(std::string_view k)
{
    static const std::map<std::string_view, uint32_t> codes = {
        {"Auto Balance", kAutoBalance},
        {"Balance", kBalance},
        {"Balance RGB", kBalanceRGB},
        {"Velura", kProduct},
        {"Blend", kBlend},
        {"Blur", kBlur},
        {"Brightness & Contrast", kBrightnessContrast},
        {"CIE CC", kCieCC},
        {"Clear", kClear},
        {"Color Correction", kColorCorrection},
        {"Color Presets", kColorPresets},
        {"Compound Blur", kCompoundBlur},
        {"Edges", kEdges},
        {"Glow", kGlow},
        {"Gradient", kGradient},
        {"Light Burst", kLightBurst},
        {"Min", kMin},
        {"Max", kMax},
        {"Ramp", kRamp},
        {"Sharpen", kSharpen},
        {"Smoothing", kSmoothing},
        {"Solid", kSolid},
        {"Tint", kTint},
    };
    auto it = codes.find(k);
    return it == codes.end() ? kUnknownLayer : it->second;
}

// --- tokens and settings ----------------------------------------------------

std::string ReadToken(std::string_view& cursor, char delimiter)
{
    while (!cursor.empty() && IsSpace(cursor.front()))
        cursor.remove_prefix(1);
    std::string token;
    bool quoting = false;
    const bool delimiterIsSpace = IsSpace(delimiter);
    while (!cursor.empty()) {
        char c = cursor.front();
        cursor.remove_prefix(1);
        if (!quoting && (c == delimiter || (delimiterIsSpace && IsSpace(c))))
            break;
        if (c == '"') {
            quoting = !quoting;
        } else if (c == '\\') {
            if (cursor.empty())
                break;
            token += cursor.front();
            cursor.remove_prefix(1);
        } else {
            token += c;
        }
    }
    return token;
}

Bindings& Bind(Bindings& b, const std::string& name, void* target, uint32_t type)
{
    return BindScaled(b, name, target, 1.0f, type);
}

Bindings& BindScaled(Bindings& b, const std::string& name, void* target, float factor, uint32_t type)
{
    b.map[name] = Binding{type, target, factor};
    return b;
}

namespace {

void SkipSpace(std::string_view& c)
{
    while (!c.empty() && IsSpace(c.front()))
        c.remove_prefix(1);
}

// One finite number after optional white space; the cursor moves past it.
bool ScanNumber(std::string_view& c, float& out)
{
    std::string_view t = c;
    SkipSpace(t);
    float v = 0;
    size_t used = ScanFloat(t, v);
    if (used == 0 || !std::isfinite(v))
        return false;
    t.remove_prefix(used);
    c = t;
    out = v;
    return true;
}

bool ScanNumbers(std::string_view& c, float* target, int count)
{
    for (int k = 0; k < count; ++k)
        if (!ScanNumber(c, target[k]))
            return false;
    return true;
}

} // namespace

bool ParseSettings(Bindings& bindings, std::string_view& cursor)
{
    for (;;) {
        SkipSpace(cursor);
        if (cursor.empty() || cursor.front() == '#')
            return true;
        std::string name = ReadToken(cursor, '=');
        if (name.empty())
            return true;
        auto it = bindings.map.find(name);
        if (it == bindings.map.end())
            return false;
        const Binding& b = it->second;
        switch (b.type) {
        case kSettingBool: {
            std::string t = ReadToken(cursor, ' ');
            *static_cast<bool*>(b.target) = !(t == "false" || t == "off");
            break;
        }
        case kSettingInt: {
            std::string_view t = cursor;
            SkipSpace(t);
            int64_t v = 0;
            size_t used = ScanInt64(t, v);
            if (used == 0 || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                return false;
            t.remove_prefix(used);
            cursor = t;
            *static_cast<int32_t*>(b.target) = static_cast<int32_t>(v);
            break;
        }
        case kSettingNumber: {
            float v = 0;
            if (!ScanNumber(cursor, v))
                return false;
            float scaled = v * b.factor;
            if (!std::isfinite(scaled))
                return false;
            *static_cast<float*>(b.target) = scaled;
            break;
        }
        case kSettingNumber2:
            if (!ScanNumbers(cursor, static_cast<float*>(b.target), 2))
                return false;
            break;
        case kSettingNumber3:
            if (!ScanNumbers(cursor, static_cast<float*>(b.target), 3))
                return false;
            break;
        case kSettingText:
            *static_cast<std::string*>(b.target) = ReadToken(cursor, ' ');
            break;
        default:
            break;
        }
        bindings.read.insert(name);
    }
}

// --- preset files -------------------------------------------------------------

void Preset::Parse(std::string_view text)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string line(text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1));
        text.remove_prefix(line.size());
        // A file written with carriage returns reads as it would in text mode.
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
            line.erase(line.size() - 2, 1);
        if (!line.empty() && line[0] == '#')
            continue;
        std::string_view c(line);
        Layer layer;
        std::string keyword = ReadToken(c, ' ');
        layer.name = ReadToken(c, ' ');
        layer.inputName = ReadToken(c, ' ');
        layer.settings = std::string(c);
        layer.kind = KeywordCode(keyword);
        layerNames[layer.name] = layers.size();
        layers.push_back(std::move(layer));
    }
}

bool Preset::Load(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    Parse(ss.str());
    return true;
}

const Layer* Preset::FindLayer(uint32_t kind, std::string_view required, std::string_view excluded,
                               std::string_view excluded2) const
{
    auto has = [](const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; };
    for (const auto& l : layers) {
        if (l.kind != kind)
            continue;
        if (!required.empty() && !has(l.settings, required))
            continue;
        if (!excluded.empty() && has(l.settings, excluded))
            continue;
        if (!excluded2.empty() && has(l.settings, excluded2))
            continue;
        return &l;
    }
    return nullptr;
}

// --- the store ------------------------------------------------------------------

std::vector<fs::path> BuildFolderList(const std::string& custom, const std::string& modulePath)
{
    std::vector<fs::path> folders;
    const int kinds[2] = {VQ::kUserDocuments, VQ::kPublicDocuments};
    for (int kind : kinds) {
        std::string p;
        if (!VQ::GetShellFolder(p, kind))
            return folders;
        VQ::AppendPathComponent(p, "Tessaray");
        VQ::AppendPathComponent(p, "Velura Presets");
        VQ::AppendSeparator(p);
        folders.emplace_back(p);
    }
    if (!custom.empty() && custom[0] == '/') {
        std::string p = custom;
        VQ::AppendSeparator(p);
        folders.emplace_back(p);
        return folders;
    }
    if (modulePath.empty())
        return folders;
    std::string module = modulePath;
    std::string_view rest(custom);
    while (rest.substr(0, 3) == "../") {
        size_t slash = module.find_last_of('/');
        if (slash == std::string::npos)
            break;
        module.erase(slash);
        rest.remove_prefix(3);
    }
    size_t slash = module.find_last_of('/');
    module.erase(slash == std::string::npos ? 0 : slash + 1);
    module += rest.empty() ? std::string_view("Presets/") : rest;
    VQ::AppendSeparator(module);
    folders.emplace_back(module);
    return folders;
}

namespace {

bool IsPresetFileName(const std::string& name)
{
    if (name.size() <= 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".txt";
}

int CompareNoCase(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

} // namespace

void Store::ScanIfNeeded()
{
    if (!folders_.empty())
        return;
    folders_ = BuildFolderList(custom_, VQ::GetModuleOfAddress(reinterpret_cast<const void*>(&BuildFolderList)));
    fileNames_.clear();
    for (const auto& folder : folders_) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec))
                continue;
            std::string name = it->path().filename().string();
            if (IsPresetFileName(name))
                fileNames_.push_back(name);
        }
    }
    // Names that differ only in case stay apart and in a fixed order, so
    // every copy of one name lands next to the others and is dropped.
    std::sort(fileNames_.begin(), fileNames_.end(), [](const std::string& a, const std::string& b) {
        int c = CompareNoCase(a, b);
        return c != 0 ? c < 0 : a < b;
    });
    fileNames_.erase(std::unique(fileNames_.begin(), fileNames_.end()), fileNames_.end());
    names_.clear();
    for (const auto& f : fileNames_)
        names_.push_back(f.substr(0, f.size() - 4));
    presets_.resize(names_.size());
}

const std::vector<std::string>& Store::GetNames()
{
    Lock lock(lock_);
    ScanIfNeeded();
    return names_;
}

const Preset* Store::GetPreset(size_t index)
{
    Lock lock(lock_);
    ScanIfNeeded();
    if (index >= presets_.size())
        return nullptr;
    if (!presets_[index]) {
        auto p = std::make_shared<Preset>();
        presets_[index] = p;
        for (const auto& folder : folders_)
            if (p->Load(folder / fileNames_[index]))
                break;
    }
    return presets_[index].get();
}

size_t Store::Find(const std::string& name)
{
    Lock lock(lock_);
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return i + 1;
    return 0;
}

} // namespace VQ::Skin::Presets
