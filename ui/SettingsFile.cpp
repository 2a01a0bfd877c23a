/*
 * Keeps registry-style typed values in a wxFileConfig held in memory, each key a group with a type
 * entry and a hex data entry. The constructor reads the file where it can; creating keys and
 * setting values change only the memory until Flush puts them on disk. SetValue refuses an unknown
 * key, so CreateKey comes first. Flush writes a temporary file beside the target, syncs it and
 * renames it over the old one, leaving the reason for a failure in error_. The last two functions
 * derive the settings path from the environment.
 */
#include "ui/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VQ::Registry {

namespace {
const char* kTypeEntry = "type";
const char* kDataEntry = "data";
const char* kDword = "REG_DWORD";
const char* kString = "REG_SZ";

// The leading slash makes the path absolute in the config tree. An empty key becomes just "/", the
// root, which callers turn away by asking for more than one character.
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

// Reverses Hex, taking either letter case: "2a" gives 2 * 16 + 10 = 42. An odd length or a
// character that is no hex digit rejects the whole string; an empty string gives an empty vector.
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
        // The handler is process-wide, so the destructor puts the previous one back however the
        // constructor is left.
        wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
        ~QuietAsserts() { wxSetAssertHandler(previous); }
    } quiet;
    if (wxFileName::FileExists(name)) {
        wxFileInputStream in(name);
        if (in.IsOk()) {
            config_ = std::make_unique<wxFileConfig>(in);
        }
    }
    // Also reached when the file is absent or cannot be opened. Empty names with style 0 tie the
    // config to no file, so nothing is read or written behind Flush.
    if (!config_)
        config_ = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0);
}

FileStore::~FileStore() = default;

bool FileStore::KeyExists(const std::string& key)
{
    const wxString g = GroupOf(key);
    return g.size() > 1 && config_->HasGroup(g);
}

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
    // The bytes go in as hex text, so zeros and line breaks survive the text format.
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
    // A key that was created but never set has no data entry and so answers nothing here.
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

namespace {

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string FolderOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Makes folder and its missing parents, each for the user alone; 0 or the
// system's error.
int MakeFolder(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    const std::string parent = FolderOf(folder);
    // "/" and "." are their own parents; without this test the recursion would not end there.
    if (parent != folder)
        if (const int err = MakeFolder(parent))
            return err;
    // Another process may make the folder between the stat and this call, so EEXIST counts as
    // success.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// Carries on after short writes and interrupted calls. On false, errno holds the reason, which
// Flush reads.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress and no error would loop forever, so it is turned into a failure.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new file of our own beside target: created exclusively, so no other
// program's file is ever opened, with the mode any new file of the user
// gets (0666 less the umask).
int CreateTemporary(const std::string& target, std::string& name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates running instances, the counter separates calls within one.
        name = target + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is tried again; other errors go back at once as -1 with errno
        // set.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool FileStore::Flush()
{
    error_.clear();
    auto fail = [this](const std::string& what, int err) {
        error_ = what + ": " + std::strerror(err);
        return false;
    };
    const std::string folder = FolderOf(file_);
    if (const int err = MakeFolder(folder))
        return fail(folder, err);
    // Serialised in memory first, so a failure here leaves the disk's settings untouched.
    wxMemoryOutputStream text;
    if (!config_->Save(text))
        return fail(file_, EIO);
    std::vector<char> bytes(text.GetSize());
    if (!bytes.empty())
        text.CopyTo(bytes.data(), bytes.size());

    std::string temporary;
    const int fd = CreateTemporary(file_, temporary);
    if (fd < 0)
        return fail(file_, errno);
    auto discard = [&](int err) {
        ::unlink(temporary.c_str());
        return fail(file_, err);
    };
    // The settings keep the permissions the user gave the old file.
    struct stat old {};
    if (::stat(file_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd, old.st_mode & 07777);
    // Synced before the rename, so that after a crash the final name does not point at contents
    // that never reached the disk.
    if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        return discard(err);
    }
    if (::close(fd) != 0)
        return discard(errno);
    // rename replaces the old file in one step: a second instance reading
    // meanwhile finds the old settings or the new ones, never none.
    if (::rename(temporary.c_str(), file_.c_str()) != 0)
        return discard(errno);
    // The rename is an entry in the folder, so the folder is synced too. A failure from here on
    // answers false although the new file is already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(folder, errno);
    const bool synced = ::fsync(dir) == 0;
    const int err = errno;
    ::close(dir);
    if (!synced)
        return fail(folder, err);
    return true;
}

std::string UserConfigFolder()
{
    // A variable set to an empty string counts as unset. With only HOME=/home/u the settings end
    // up in /home/u/.config/velura/settings.conf; without HOME the path starts at the working
    // directory.
    if (const char* d = std::getenv("VELURA_CONFIG_DIR"); d && *d)
        return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/velura";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/velura";
}

std::string UserSettingsFile() { return UserConfigFolder() + "/settings.conf"; }

} // namespace VQ::Registry
