// The mark an in-place rewrite leaves on the file itself while it runs, so
// that an open through any name of the file knows of a rewrite cut short
// even where the state folder holding its evidence is not there (another
// login, a changed HOME, a cleaned state folder). Anyone who can write the
// file can set or change such an attribute: the mark only ever leads to a
// refusal, which names a backup only where the program can show it is its
// own (its name, its owner, the old contents the mark's digest names), and
// otherwise only the path the mark says it was kept at.
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

constexpr const char kMarkFirstLine[] = "velura rewrite 1\n";
// With the backup's place on its volume after its path.
constexpr const char kPlacedMarkFirstLine[] = "velura rewrite 2\n";

} // namespace

std::string RewriteMarkText(const RewriteMark& m)
{
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%" PRIx64 " %" PRIx64 " %" PRIu64 " %" PRIx64 "\n", m.device, m.inode,
                  m.oldSize, m.oldDigest);
    if (m.place.empty())
        return kMarkFirstLine + std::string(numbers) + m.backup;
    return kPlacedMarkFirstLine + std::string(numbers) + m.backup + '\0' + m.place;
}

bool ParseRewriteMark(const std::string& text, RewriteMark* m)
{
    const size_t first = std::strlen(kMarkFirstLine);
    const bool placed = text.compare(0, first, kPlacedMarkFirstLine) == 0;
    if (!placed && text.compare(0, first, kMarkFirstLine) != 0)
        return false;
    const size_t end = text.find('\n', first);
    if (end == std::string::npos)
        return false;
    const std::string numbers = text.substr(first, end - first);
    if (std::sscanf(numbers.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNu64 " %" SCNx64, &m->device, &m->inode,
                    &m->oldSize, &m->oldDigest) != 4)
        return false;
    m->backup = text.substr(end + 1);
    m->place.clear();
    if (placed) {
        const size_t nul = m->backup.find('\0');
        if (nul == std::string::npos)
            return false;
        m->place = m->backup.substr(nul + 1);
        m->backup.resize(nul);
        if (m->place.empty() || m->place[0] != '/' || m->place.find('\0') != std::string::npos)
            return false;
    }
    // Only as the program writes it: one way of writing each number.
    return RewriteMarkText(*m) == text;
}

namespace {

// Whether path is absolute and named as the program names a backup
// (".NAME.velura-old." and mkstemp's six letters or digits), or with infix
// another of its files.
bool NamedAsBackup(const std::string& path, const std::string& infix = ".velura-old.")
{
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    const std::string name = path.substr(slash + 1);
    if (name.size() <= 1 + infix.size() + 6 || name[0] != '.' ||
        name.compare(name.size() - 6 - infix.size(), infix.size(), infix) != 0)
        return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

int SetRewriteMark(int fd, const RewriteEvidence& e)
{
    const std::string text =
        RewriteMarkText(RewriteMark{e.device, e.inode, e.oldSize, e.oldDigest, e.backup, e.backupPlace});
    return ::fsetxattr(fd, kRewriteMarkAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

void RemoveRewriteMark(int fd)
{
    ::fremovexattr(fd, kRewriteMarkAttribute);
    ::fremovexattr(fd, kTemporaryMarkAttribute);
}

namespace {

constexpr const char kTemporaryMarkFirstLine[] = "velura rewrite temporary 1\n";

} // namespace

std::string TemporaryMarkText(const TemporaryMark& m)
{
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIu64 " %" PRIx64 "\n", m.inode,
                  m.temporaryInode, m.generation, m.size, m.digest);
    const std::string text = kTemporaryMarkFirstLine + std::string(numbers) + m.path;
    return m.place.empty() ? text : text + '\0' + m.place;
}

bool ParseTemporaryMark(const std::string& text, TemporaryMark* m)
{
    const size_t first = std::strlen(kTemporaryMarkFirstLine);
    if (text.compare(0, first, kTemporaryMarkFirstLine) != 0)
        return false;
    const size_t end = text.find('\n', first);
    if (end == std::string::npos)
        return false;
    TemporaryMark got;
    const std::string numbers = text.substr(first, end - first);
    if (std::sscanf(numbers.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNu64 " %" SCNx64, &got.inode,
                    &got.temporaryInode, &got.generation, &got.size, &got.digest) != 5)
        return false;
    got.path = text.substr(end + 1);
    if (const size_t nul = got.path.find('\0'); nul != std::string::npos) {
        got.place = got.path.substr(nul + 1);
        got.path.resize(nul);
        if (got.place.empty() || got.place[0] != '/' || got.place.find('\0') != std::string::npos)
            return false;
    }
    if (got.path.empty() || got.path[0] != '/')
        return false;
    // Only as the program writes it: one way of writing each number.
    if (TemporaryMarkText(got) != text)
        return false;
    *m = got;
    return true;
}

int SetTemporaryMark(int fd, int temporaryFd, const std::string& temporary, const std::string& resolved,
                     const RewriteEvidence& e)
{
    // Only the writer's own temporary of this file, of its pattern.
    const std::string pattern = TemporaryPattern(resolved);
    struct stat st {};
    if (temporary.size() != pattern.size() || temporary.compare(0, pattern.size() - 6, pattern, 0, pattern.size() - 6) != 0 ||
        !NamedAsBackup(temporary, ".velura-new.") || ::fstat(temporaryFd, &st) != 0)
        return EINVAL;
    const TemporaryMark m{e.inode, uint64_t(st.st_ino), GenerationOf(temporaryFd), e.newSize, e.newDigest, temporary,
                          PlaceOnVolume(temporaryFd, temporary)};
    const std::string text = TemporaryMarkText(m);
    return ::fsetxattr(fd, kTemporaryMarkAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

void RemoveMarkedTemporary(int fd, const struct stat& self, const std::string& opened)
{
    std::vector<char> value(8192);
    const ssize_t n = ::fgetxattr(fd, kTemporaryMarkAttribute, value.data(), value.size());
    TemporaryMark m;
    if (n <= 0 || !ParseTemporaryMark(std::string(value.data(), size_t(n)), &m) || m.inode != uint64_t(self.st_ino))
        return;
    // Where the volume is mounted now, at the temporary's place on it.
    std::string temporary = WhereNow(fd, m.path, m.place);
    if (!NamedAsBackup(temporary, ".velura-new."))
        return;
    auto isIt = [&](int at, const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && st.st_dev == self.st_dev &&
               uint64_t(st.st_ino) == m.temporaryInode && uint64_t(st.st_size) == m.size &&
               GenerationOf(at) == m.generation;
    };
    Descriptor t;
    t.fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (t.fd < 0 && errno == ENOENT) {
        // Not at its path: in its folder moved or renamed, under its own
        // name (FindMovedBackup, by its inode first).
        bool folderThere = false;
        const std::string moved = FindMovedBackup(temporary, m.temporaryInode, opened, isIt, &folderThere);
        if (moved.empty() || moved.substr(moved.find_last_of('/')) != temporary.substr(temporary.find_last_of('/')))
            return;
        temporary = moved;
        t.fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    struct stat st {}, named {};
    if (t.fd < 0 || ::fstat(t.fd, &st) != 0 || !isIt(t.fd, st))
        return;
    // A save running now keeps its temporary locked.
    if (::flock(t.fd, LOCK_EX | LOCK_NB) != 0)
        return;
    uint64_t digest = 0;
    int error = 0;
    if (!ContentDigest(t.fd, 0, m.size, &digest, &error) || digest != m.digest)
        return;
    // The name still names that file, and no other put there meanwhile.
    if (::lstat(temporary.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return;
    ::unlink(temporary.c_str());
}

std::string RewriteMarkRefusal(int fd, const struct stat& self, const std::string& opened)
{
    std::vector<char> value(8192);
    const ssize_t n = ::fgetxattr(fd, kRewriteMarkAttribute, value.data(), value.size());
    RewriteMark m;
    if (n <= 0 || !ParseRewriteMark(std::string(value.data(), size_t(n)), &m))
        return {};
    // A mark copied with the file's attributes onto another file (cp -a)
    // is not of this one. The mark lives on the inode: the device its volume
    // is attached through now may be another than the one it was set on.
    if (m.inode != uint64_t(self.st_ino) || !NamedAsBackup(m.backup))
        return {};
    // Where the volume is mounted now, at the backup's place on it.
    const std::string backup = WhereNow(fd, m.backup, m.place);
    if (!NamedAsBackup(backup))
        return {};
    // As the evidence's backup: of one link, the user's own and the file's
    // owner's, that no one else can write, on the device the file is on, the
    // old contents whole.
    auto mayBeTheBackup = [&](const struct stat& bs) {
        return S_ISREG(bs.st_mode) && bs.st_nlink == 1 && bs.st_uid == ::geteuid() && bs.st_uid == self.st_uid &&
               (bs.st_mode & 022) == 0 && uint64_t(bs.st_size) == m.oldSize && bs.st_dev == self.st_dev;
    };
    auto holdsTheOldContents = [&](int at) {
        uint64_t digest = 0;
        int error = 0;
        return ContentDigest(at, 0, m.oldSize, &digest, &error) && digest == m.oldDigest;
    };
    const std::string unknown = "an earlier save of this file was cut short, and the program's record of it cannot "
                                "be found; ";
    Descriptor b;
    b.fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (b.fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The file holds the old contents whole again (put back by hand, its
        // backup and record removed): the rewrite is over, and its mark goes.
        if (HoldsExactly(fd, uint64_t(self.st_size), m.oldSize, m.oldDigest)) {
            RemoveRewriteMark(fd);
            return {};
        }
        // Not at its path: a moved or renamed folder beside its own may hold
        // it (the mark knows no inode of it: told by its checks and digest).
        bool folderThere = false;
        const std::string moved = FindMovedBackup(
            backup, 0, opened,
            [&](int at, const struct stat& st) { return mayBeTheBackup(st) && holdsTheOldContents(at); },
            &folderThere);
        if (!moved.empty())
            return unknown + "its backup is no longer where it was kept (" + backup +
                   "): a moved or renamed folder holds it, and nothing is put back from there; its previous "
                   "contents are in " +
                   moved + WayOutFrom(moved);
        return unknown + "its previous contents were kept in " + backup +
               ", which is not there now, and a moved or renamed folder may hold them; once the file holds them "
               "again (copied back from there, or from a copy of your own), the next open takes it as mended; to "
               "keep it as it is instead, remove its attribute " +
               kRewriteMarkAttribute;
    }
    struct stat bs {};
    if (b.fd < 0 || ::fstat(b.fd, &bs) != 0 || !mayBeTheBackup(bs))
        return {};
    // A rewrite running now keeps its backup locked.
    if (::flock(b.fd, LOCK_SH | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? std::string(kAnotherSaveRunning) : std::string();
    if (!holdsTheOldContents(b.fd))
        return {};
    return unknown + "its previous contents are in " + backup + WayOutFrom(backup);
}

} // namespace VQ::Host::App::ImageFiles
