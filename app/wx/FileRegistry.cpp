/*
 * Keeps a tree of typed values in a text configuration file: each key becomes a wxFileConfig group
 * whose two entries hold the type's name and the data as hex digits. The constructor loads the
 * file into memory, and reads and writes work on that copy until Flush puts it on disk. SetValue
 * refuses a key that does not exist, so CreateKey has to come first.
 */
#include "app/wx/FileRegistry.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/wfstream.h>

#include <cstdlib>

namespace VQ::Registry {

namespace {
const char* kTypeEntry = "type";
const char* kDataEntry = "data";
const char* kDword = "REG_DWORD";
const char* kString = "REG_SZ";

// wxFileConfig separates groups with slashes, so a normalised key A\B becomes /A/B. An empty one
// gives "/" alone, the root, which callers rule out by asking for more than one character.
wxString GroupOf(const std::string& key)
{
    std::string k = NormaliseKey(key);
    for (char& c : k)
        if (c == '\\')
            c = '/';
    return wxString::FromUTF8(("/" + k).c_str());
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Odd length or a character that is no hex digit gives nullopt, while an empty string gives an
// empty vector: a value without data stays distinct from a damaged one.
std::optional<std::vector<uint8_t>> Unhex(const std::string& s)
{
    if (s.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> bytes(s.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = Nibble(s[2 * i]), lo = Nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return bytes;
}
} // namespace

FileStore::FileStore(const std::string& file) : file_(file)
{
    const wxString name = wxString::FromUTF8(file.c_str());
    // A damaged file (an entry without a name) trips the toolkit's debug
    // checks, which would open a box; the parser goes on without them.
    struct QuietAsserts {
        wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
        ~QuietAsserts() { wxSetAssertHandler(previous); }
    } quiet;
    if (wxFileName::FileExists(name)) {
        wxFileInputStream in(name);
        if (in.IsOk()) {
            config_ = std::make_unique<wxFileConfig>(in);
        }
    }
    // A file that is absent or cannot be opened leaves an empty configuration, so config_ is never
    // null afterwards. Style 0 with empty names ties it to no file of its own.
    if (!config_)
        config_ = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0);
}

FileStore::~FileStore() = default;

bool FileStore::KeyExists(const std::string& key)
{
    const wxString g = GroupOf(key);
    return g.size() > 1 && config_->HasGroup(g);
}

// An existing key is left as it is and counts as success. A new one has an empty type and no data,
// so GetValue finds nothing in it until SetValue has run.
bool FileStore::CreateKey(const std::string& key)
{
    const wxString g = GroupOf(key);
    if (g.size() <= 1)
        return false;
    if (!config_->HasGroup(g)) {
        // An empty group would not survive the file; the marker keeps it.
        config_->Write(g + "/" + kTypeEntry, wxString());
    }
    return config_->HasGroup(g);
}

bool FileStore::SetValue(const std::string& key, const Value& value)
{
    if (!KeyExists(key))
        return false;
    const wxString g = GroupOf(key);
    const bool ok = config_->Write(g + "/" + kTypeEntry, value.type == Type::Dword ? kDword : kString) &&
                    config_->Write(g + "/" + kDataEntry, wxString(Hex(value.data)));
    return ok;
}

std::optional<Value> FileStore::GetValue(const std::string& key)
{
    if (!KeyExists(key))
        return std::nullopt;
    const wxString g = GroupOf(key);
    wxString type, data;
    if (!config_->Read(g + "/" + kTypeEntry, &type) || !config_->Read(g + "/" + kDataEntry, &data))
        return std::nullopt;
    Value v;
    if (type == kDword)
        v.type = Type::Dword;
    else if (type == kString)
        v.type = Type::String;
    else
        return std::nullopt;
    auto bytes = Unhex(std::string(data.utf8_str()));
    if (!bytes)
        return std::nullopt;
    v.data = std::move(*bytes);
    return v;
}

// The text goes to a temporary file that takes the settings file's place only at Commit, so a
// failed save leaves the earlier settings whole. A missing folder is made first, open to the user
// alone.
bool FileStore::Flush()
{
    const wxString name = wxString::FromUTF8(file_.c_str());
    wxFileName fn(name);
    if (!fn.DirExists() && !wxFileName::Mkdir(fn.GetPath(), 0700, wxPATH_MKDIR_FULL))
        return false;
    wxTempFileOutputStream out(name);
    if (!out.IsOk())
        return false;
    if (!config_->Save(out))
        return false;
    return out.Commit();
}

std::string UserConfigFolder()
{
    // The first variable that is set and not empty wins; this one is taken as the whole folder,
    // while the next gets /velura appended.
    if (const char* d = std::getenv("VELURA_CONFIG_DIR"); d && *d)
        return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/velura";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/velura";
}

std::string UserSettingsFile() { return UserConfigFolder() + "/settings.conf"; }

} // namespace VQ::Registry
