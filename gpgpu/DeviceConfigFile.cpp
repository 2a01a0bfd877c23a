// Reading, appending and rewriting in place the per-device settings files.
#include "gpgpu/DeviceConfigFile.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <strings.h>

#include "gpgpu/SettingsPath.h"

namespace VQ::GPGPU {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text between the first double quote of value and the next unescaped
// one, a backslash taking the next character literally; false without an
// opening quote.
bool ReadQuoted(const std::string& value, std::string& out)
{
    size_t i = value.find('"');
    if (i == std::string::npos)
        return false;
    out.clear();
    for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out += value[i];
    }
    return true;
}

std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// The first word of a switch value with one leading and one trailing
// double quote removed.
std::string SwitchWord(const std::string& value)
{
    size_t b = 0;
    while (b < value.size() && IsSpace(value[b]))
        ++b;
    size_t e = b;
    while (e < value.size() && !IsSpace(value[e]))
        ++e;
    std::string w = value.substr(b, e - b);
    if (!w.empty() && w.front() == '"')
        w.erase(0, 1);
    if (!w.empty() && w.back() == '"')
        w.pop_back();
    return w;
}

} // namespace

void DeviceConfigFile::AddString(const std::string& value, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kIdentity, nullptr, value});
}
void DeviceConfigFile::AddText(std::string& variable, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kText, &variable, {}});
}
void DeviceConfigFile::AddBool(bool& variable, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kSwitch, &variable, {}});
}
void DeviceConfigFile::AddCapability(bool& variable, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kCapability, &variable, {}});
}
void DeviceConfigFile::AddInteger(int32_t& variable, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kInteger, &variable, {}});
}
void DeviceConfigFile::AddFloat(float& variable, const std::string& key)
{
    index_[key] = settings_.size();
    settings_.push_back(Setting{key, kFloat, &variable, {}});
}

void DeviceConfigFile::Close()
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool DeviceConfigFile::Open(int mode)
{
    Close();
    needsHeader_ = true;
    bool filled = false;
    file_ = OpenSettingsFile("", fileName_, mode, false, &filled);
    if (mode == 4)
        return filled;
    if (filled)
        needsHeader_ = false;
    return file_ != nullptr;
}

bool DeviceConfigFile::Delete()
{
    Close();
    return Open(4);
}

bool DeviceConfigFile::CanRead() { return Open(0); }

void DeviceConfigFile::Report(int line) { std::fprintf(report_ ? report_ : stderr, "Invalid setting at line %d\n", line); }

bool DeviceConfigFile::Parse(int mode, bool cut)
{
    if (settings_.empty() || !Open(mode != 0 ? 2 : 0))
        return false;
    char buffer[1024];
    if (!std::fgets(buffer, sizeof buffer, file_))
        return false;
    int fileVersion = 0;
    if (std::sscanf(buffer, "# Device Config Version %d", &fileVersion) != 1)
        return false;
    if (fileVersion < version_) {
        Close();
        Delete();
        return false;
    }
    // A line longer than the buffer is read in pieces; the rest of the first
    // line is skipped.
    while (!std::strchr(buffer, '\n') && std::fgets(buffer, sizeof buffer, file_)) {
    }

    int lineNumber = 1;
    bool inBlock = false, skipping = false;
    long blockStart = 0;
    for (;;) {
        const long lineStart = std::ftell(file_);
        if (!std::fgets(buffer, sizeof buffer, file_))
            return false;
        ++lineNumber;
        std::string raw(buffer);
        if (!raw.empty() && raw.back() == '\n')
            raw.pop_back();
        if (!raw.empty() && raw[0] == '#')
            continue;
        std::string line = raw;
        while (!line.empty() && IsSpace(line.back()))
            line.pop_back();
        if (line.empty())
            continue;
        if (!inBlock) {
            if (line == "Device [") {
                inBlock = true;
                skipping = false;
                blockStart = lineStart;
            }
            continue;
        }
        if (line == "]") {
            inBlock = false;
            if (!skipping)
                return true;
            continue;
        }
        if (skipping)
            continue;
        size_t b = 0;
        while (b < line.size() && IsSpace(line[b]))
            ++b;
        size_t e = b;
        while (e < line.size() && !IsSpace(line[e]))
            ++e;
        const std::string key = line.substr(b, e - b);
        auto found = index_.find(key);
        if (found == index_.end())
            continue;
        const Setting& s = settings_[found->second];
        const size_t equals = line.find('=');
        const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        switch (s.type) {
        case kIdentity: {
            std::string text;
            if (!ReadQuoted(value, text)) {
                Report(lineNumber);
                skipping = true;
            } else if (text != s.value) {
                skipping = true;
            }
            break;
        }
        case kText: {
            std::string text;
            if (!ReadQuoted(value, text)) {
                Report(lineNumber);
                skipping = true;
            } else if (s.variable) {
                *static_cast<std::string*>(s.variable) = text;
            }
            break;
        }
        case kSwitch:
        case kCapability: {
            if (mode != 0 && key == "Enabled") {
                if (cut) {
                    std::fflush(file_);
                    return ::ftruncate(::fileno(file_), blockStart) == 0;
                }
                // The value word is rewritten where it stands; the line keeps
                // its length, so the rest of the file stays in place.
                size_t v = equals == std::string::npos ? raw.size() : equals + 1;
                while (v < raw.size() && (raw[v] == ' ' || raw[v] == '\t'))
                    ++v;
                size_t end = v;
                while (end < raw.size() && !IsSpace(raw[end]))
                    ++end;
                std::string word;
                if (mode > 0) {
                    word = "On";
                } else {
                    const bool room = raw.size() - v >= 3 &&
                                      !(IsSpace(raw[v + 2]) && raw[v + 2] != ' ' && raw[v + 2] != '\t');
                    word = room ? "Off" : "No";
                }
                std::string rewritten = raw.substr(0, v) + word;
                if (v + word.size() < end)
                    rewritten += std::string(end - v - word.size(), ' ');
                if (rewritten.size() < raw.size())
                    rewritten += raw.substr(rewritten.size());
                if (rewritten.size() > raw.size())
                    rewritten.resize(raw.size());
                if (std::fseek(file_, lineStart, SEEK_SET) != 0)
                    return false;
                const bool written = std::fwrite(rewritten.data(), 1, rewritten.size(), file_) == rewritten.size();
                return std::fflush(file_) == 0 && written;
            }
            const std::string w = SwitchWord(value);
            if (w.empty()) {
                Report(lineNumber);
                break;
            }
            bool on;
            if (!strcasecmp(w.c_str(), "true") || !strcasecmp(w.c_str(), "yes") || !strcasecmp(w.c_str(), "on")) {
                on = true;
            } else if (!strcasecmp(w.c_str(), "false") || !strcasecmp(w.c_str(), "no") ||
                       !strcasecmp(w.c_str(), "off")) {
                on = false;
            } else {
                Report(lineNumber);
                on = false;
            }
            if (s.variable && (s.type == kSwitch || !on))
                *static_cast<bool*>(s.variable) = on;
            break;
        }
        case kInteger: {
            int v;
            if (std::sscanf(value.c_str(), " %d", &v) != 1)
                Report(lineNumber);
            else if (s.variable)
                *static_cast<int32_t*>(s.variable) = v;
            break;
        }
        case kFloat: {
            float v;
            if (std::sscanf(value.c_str(), " %f", &v) != 1)
                Report(lineNumber);
            else if (s.variable)
                *static_cast<float*>(s.variable) = v;
            break;
        }
        default:
            break;
        }
    }
}

bool DeviceConfigFile::Write()
{
    if (settings_.empty() || !Open(3))
        return false;
    bool ok = true;
    if (needsHeader_) {
        ok = std::fprintf(file_, "# Device Config Version %d\n\n", version_) > 0;
        needsHeader_ = false;
    }
    ok = ok && std::fputs("Device [\n", file_) >= 0;
    for (const Setting& s : settings_) {
        if (!ok)
            break;
        switch (s.type) {
        case kIdentity:
            ok = std::fprintf(file_, "\t%s = \"%s\"\n", s.key.c_str(), Escaped(s.value).c_str()) > 0;
            break;
        case kText:
            if (s.variable)
                ok = std::fprintf(file_, "\t%s = \"%s\"\n", s.key.c_str(),
                                  Escaped(*static_cast<std::string*>(s.variable)).c_str()) > 0;
            break;
        case kSwitch:
        case kCapability:
            if (s.variable)
                ok = std::fprintf(file_, "\t%s = %s\n", s.key.c_str(), *static_cast<bool*>(s.variable) ? "On" : "Off") > 0;
            break;
        case kInteger:
            if (s.variable)
                ok = std::fprintf(file_, "\t%s = %d\n", s.key.c_str(), *static_cast<int32_t*>(s.variable)) > 0;
            break;
        case kFloat:
            if (s.variable)
                ok = std::fprintf(file_, "\t%s = %f\n", s.key.c_str(), double(*static_cast<float*>(s.variable))) > 0;
            break;
        default:
            break;
        }
    }
    ok = ok && std::fputs("]\n\n", file_) >= 0;
    // Buffered write errors surface only on the flush and the close.
    ok = std::fflush(file_) == 0 && !std::ferror(file_) && ok;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok && closed;
}

bool WildcardEnabled(const std::string& fileName, int32_t version, std::initializer_list<const char*> names)
{
    bool enabled = true;
    DeviceConfigFile file(fileName, version);
    for (const char* name : names)
        file.AddString("*", name);
    file.AddBool(enabled, "Enabled");
    file.Load();
    return enabled;
}

bool WriteFirstUseGuard(const std::string& fileName, int32_t version, std::initializer_list<const char*> names)
{
    DeviceConfigFile file(fileName, version);
    if (file.CanRead())
        return false;
    bool enabled = false;
    for (const char* name : names)
        file.AddString("*", name);
    file.AddBool(enabled, "Enabled");
    return file.Write();
}

bool RewriteDeviceEnabled(const std::string& fileName, int32_t version, const DeviceIdentity& identity, bool enabled)
{
    bool value = enabled;
    DeviceConfigFile file(fileName, version);
    for (const auto& [key, text] : identity)
        file.AddString(text, key);
    file.AddBool(value, "Enabled");
    return enabled ? file.Update() : file.SwitchOff();
}

} // namespace VQ::GPGPU
