// Where a file lies on its volume, whatever place the volume is mounted at:
// a drive unplugged and plugged in again is mounted wherever the desktop's
// automounter chooses (another "/media/<user>/<LABEL>1", another computer's
// folder), so the absolute path of a backup or a temporary kept beside a
// photograph names nothing once it is. The path below the volume's root
// stays, and is found again through every mount of that volume.
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

namespace {

// A field of the mount table with its escapes (\040 for a space, \011,
// \012, \134: an octal number of three digits) read back; false where an
// escape is not one the kernel writes.
bool Unescaped(const std::string& field, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out->push_back(field[i]);
            continue;
        }
        if (i + 3 >= field.size())
            return false;
        int value = 0;
        for (size_t d = 1; d <= 3; ++d) {
            const char c = field[i + d];
            if (c < '0' || c > '7')
                return false;
            value = value * 8 + (c - '0');
        }
        if (value == 0 || value > 0xFF)
            return false;
        out->push_back(char(value));
        i += 3;
    }
    return true;
}

// Whether path is at or below folder (both absolute, without "." or ".."
// parts); *rest is what follows folder ("" or "/…").
bool Below(const std::string& path, const std::string& folder, std::string* rest)
{
    if (folder == "/") {
        *rest = path == "/" ? std::string() : path;
        return !path.empty() && path[0] == '/';
    }
    if (path.compare(0, folder.size(), folder) != 0 || (path.size() > folder.size() && path[folder.size()] != '/'))
        return false;
    *rest = path.substr(folder.size());
    return true;
}

std::string Joined(const std::string& folder, const std::string& rest)
{
    if (rest.empty())
        return folder;
    return folder == "/" ? rest : folder + rest;
}

std::vector<MountEntry> ReadMountTable()
{
    std::string text;
    if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return ParseMountTable(text);
}

// The mount the open fd is reached through (its id in the mount table).
bool MountIdOf(int fd, uint64_t* id)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
        *id = sx.stx_mnt_id;
        return true;
    }
    // (Kernels before 5.8 say it in the descriptor's information only.)
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* f = std::fopen(name, "re");
    if (!f)
        return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "mnt_id: %llu", &v) == 1)
            *id = v, found = true;
    }
    std::fclose(f);
    return found;
}

const MountEntry* MountNamed(const std::vector<MountEntry>& table, uint64_t id)
{
    for (const MountEntry& m : table)
        if (m.id == id)
            return &m;
    return nullptr;
}

} // namespace

std::vector<MountEntry> ParseMountTable(const std::string& text)
{
    std::vector<MountEntry> table;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find('\0') != std::string::npos)
            continue;
        // id, parent id, major:minor, root, mount point, then the rest.
        std::vector<std::string> fields;
        size_t from = 0;
        while (fields.size() < 5 && from <= line.size()) {
            size_t space = line.find(' ', from);
            if (space == std::string::npos)
                space = line.size();
            fields.push_back(line.substr(from, space - from));
            from = space + 1;
        }
        if (fields.size() < 5)
            continue;
        MountEntry m;
        unsigned long long id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        char tail = 0;
        if (std::sscanf(fields[0].c_str(), "%llu%c", &id, &tail) != 1 ||
            std::sscanf(fields[1].c_str(), "%llu%c", &parent, &tail) != 1 ||
            std::sscanf(fields[2].c_str(), "%u:%u%c", &major, &minor, &tail) != 2)
            continue;
        if (!Unescaped(fields[3], &m.root) || !Unescaped(fields[4], &m.point) || m.root.empty() ||
            m.root[0] != '/' || m.point.empty() || m.point[0] != '/')
            continue;
        m.id = id, m.parent = parent, m.major = major, m.minor = minor;
        table.push_back(std::move(m));
    }
    return table;
}

std::string PlaceOnVolume(int fd, const std::string& path)
{
    uint64_t id = 0;
    if (path.empty() || path[0] != '/' || !MountIdOf(fd, &id))
        return {};
    const std::vector<MountEntry> table = ReadMountTable();
    const MountEntry* m = MountNamed(table, id);
    std::string rest;
    if (!m || !Below(path, m->point, &rest))
        return {};
    return Joined(m->root, rest);
}

std::vector<std::string> PathsOfPlace(int fd, const std::string& place)
{
    std::vector<std::string> paths;
    uint64_t id = 0;
    if (place.empty() || place[0] != '/' || !MountIdOf(fd, &id))
        return paths;
    const std::vector<MountEntry> table = ReadMountTable();
    const MountEntry* own = MountNamed(table, id);
    if (!own)
        return paths;
    auto add = [&](const MountEntry& m) {
        std::string rest;
        if (m.major != own->major || m.minor != own->minor || !Below(place, m.root, &rest))
            return;
        const std::string path = Joined(m.point, rest);
        for (const std::string& p : paths)
            if (p == path)
                return;
        paths.push_back(path);
    };
    // Through the mount the file itself is reached by first: the place the
    // user knows it at now.
    add(*own);
    for (const MountEntry& m : table)
        add(m);
    return paths;
}

std::string WhereNow(int fd, const std::string& path, const std::string& place)
{
    const std::vector<std::string> paths = PathsOfPlace(fd, place);
    struct stat st {};
    for (const std::string& p : paths)
        if (::lstat(p.c_str(), &st) == 0)
            return p;
    if (paths.empty() || ::lstat(path.c_str(), &st) == 0)
        return path;
    return paths.front();
}

} // namespace VQ::Host::App::ImageFiles
