// What interrupted saves leave beside a photograph, and how the next read or
// save of it deals with them. The writer's sibling files have names of their
// own: ".NAME.XXXXXX" (the new contents before the rename) and
// ".NAME.old.XXXXXX" (the old contents during an in-place rewrite), the X
// being mkstemp's letters and digits. A running save keeps its file locked
// (flock), so that another process never takes it for a leftover.
#include "app/wx/ImageFileParts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

constexpr char kRecordMark[16] = {'V', 'e', 'l', 'u', 'r', 'a', ' ', 'r', 'e', 'w', 'r', 'i', 't', 'e', '\n', 0};

void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

uint64_t Rotate(uint64_t v, int by) { return v << by | v >> (64 - by); }

struct Split {
    std::string folder, name;
};

Split SplitPath(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether entry is prefix followed by the six letters or digits mkstemp
// puts in.
bool MatchesPattern(const std::string& entry, const std::string& prefix)
{
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    return true;
}

// Whether entry is named as the backup of an in-place rewrite of some file:
// ".NAME.old.XXXXXX".
bool NamedAsBackup(const std::string& entry)
{
    static const std::string kOld = ".old.";
    return entry.size() > 1 + kOld.size() + 6 && entry[0] == '.' &&
           MatchesPattern(entry.substr(entry.size() - kOld.size() - 6), kOld);
}

// The entries of the folder for which fits answers true, as full paths.
template <class Fits>
std::vector<std::string> Siblings(const Split& at, const Fits& fits)
{
    std::vector<std::string> found;
    DIR* dir = ::opendir(at.folder.c_str());
    if (!dir)
        return found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (fits(entry))
            found.push_back(at.folder + "/" + entry);
    }
    ::closedir(dir);
    return found;
}

std::string Resolved(const std::string& path)
{
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    return target;
}

} // namespace

std::string TemporaryPattern(const std::string& target)
{
    const Split at = SplitPath(target);
    return at.folder + "/." + at.name + ".XXXXXX";
}

std::string BackupPattern(const std::string& target)
{
    const Split at = SplitPath(target);
    return at.folder + "/." + at.name + ".old.XXXXXX";
}

int WriteRewriteRecord(int fd, const RewriteRecord& record)
{
    uint8_t bytes[kRewriteRecordBytes] = {};
    std::memcpy(bytes, kRecordMark, sizeof kRecordMark);
    if (record.complete) {
        Put64(bytes + 16, 1);
        Put64(bytes + 24, record.oldSize);
        Put64(bytes + 32, record.newSize);
        Put64(bytes + 40, record.device);
        Put64(bytes + 48, record.inode);
        Put64(bytes + 56, record.oldDigest);
        Put64(bytes + 64, record.newDigest);
    }
    size_t done = 0;
    while (done < sizeof bytes) {
        const ssize_t n = ::pwrite(fd, bytes + done, sizeof bytes - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}

BackupStart ReadRewriteRecord(int fd, RewriteRecord* record)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return BackupStart::NotOurs;
    uint8_t bytes[kRewriteRecordBytes] = {};
    const uint64_t have = std::min<uint64_t>(uint64_t(st.st_size), kRewriteRecordBytes);
    if (have > 0 && !ReadFileAt(fd, 0, bytes, size_t(have)))
        return BackupStart::NotOurs;
    // Cut short while the begun record went in: a prefix of it.
    if (have < kRewriteRecordBytes) {
        uint8_t begun[kRewriteRecordBytes] = {};
        std::memcpy(begun, kRecordMark, sizeof kRecordMark);
        return have > 0 && std::memcmp(bytes, begun, size_t(have)) == 0 ? BackupStart::Begun : BackupStart::NotOurs;
    }
    if (std::memcmp(bytes, kRecordMark, sizeof kRecordMark) != 0)
        return BackupStart::NotOurs;
    if (Get64(bytes + 16) != 1)
        return BackupStart::Begun;
    record->complete = true;
    record->oldSize = Get64(bytes + 24);
    record->newSize = Get64(bytes + 32);
    record->device = Get64(bytes + 40);
    record->inode = Get64(bytes + 48);
    record->oldDigest = Get64(bytes + 56);
    record->newDigest = Get64(bytes + 64);
    return BackupStart::Complete;
}

bool ContentDigest(int fd, uint64_t at, uint64_t size, uint64_t* digest, int* error)
{
    constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    std::vector<uint8_t> buffer(size_t(1) << 20);
    uint64_t h = size * k1 + 0x27D4EB2F165667C5ull;
    for (uint64_t done = 0; done < size;) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - done));
        if (!ReadFileAt(fd, at + done, buffer.data(), want)) {
            if (error)
                *error = errno ? errno : EIO;
            return false;
        }
        // Words of eight bytes, the tail padded with zeros.
        for (size_t i = 0; i < want; i += 8) {
            uint8_t word[8] = {};
            std::memcpy(word, buffer.data() + i, std::min<size_t>(8, want - i));
            h = Rotate(h ^ (Get64(word) * k2), 31) * k1;
        }
        done += want;
    }
    h ^= h >> 33;
    h *= k2;
    h ^= h >> 29;
    *digest = h;
    return true;
}

std::string RecoverInterruptedRewrite(const std::string& path)
{
    const std::string target = Resolved(path);
    const Split at = SplitPath(target);
    std::string refusal;
    auto refuse = [&](const std::string& why) {
        if (refusal.empty())
            refusal = why;
    };
    // A rewrite through another name of the file (a hard link in the same
    // folder) left its backup under that name: its record names the file.
    struct stat self {};
    const bool linked = ::stat(target.c_str(), &self) == 0 && self.st_nlink > 1;
    const std::string own = "." + at.name + ".old.";
    auto fits = [&](const std::string& entry) {
        return MatchesPattern(entry, own) || (linked && NamedAsBackup(entry));
    };
    for (const std::string& backup : Siblings(at, fits)) {
        const bool named = MatchesPattern(backup.substr(backup.find_last_of('/') + 1), own);
        Descriptor b;
        b.fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat bs {};
        if (b.fd < 0 || ::fstat(b.fd, &bs) != 0 || !S_ISREG(bs.st_mode))
            continue;
        // A rewrite that is still running keeps its backup locked.
        if (::flock(b.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        const std::string mayBeIn = "an earlier save of this file was cut short; its previous contents may be in " +
                                    backup;
        // An empty file holds no previous contents; it may be a rewrite's
        // backup between its creation and its lock, so it stays.
        if (bs.st_size == 0)
            continue;
        RewriteRecord record;
        const BackupStart start = ReadRewriteRecord(b.fd, &record);
        if (!named && (start != BackupStart::Complete || record.device != uint64_t(self.st_dev) ||
                       record.inode != uint64_t(self.st_ino)))
            continue; // another file's
        if (start == BackupStart::NotOurs) {
            refuse(mayBeIn);
            continue;
        }
        // The file is touched only once its backup is complete on the disk:
        // a backup cut short means the file was never written.
        if (start == BackupStart::Begun ||
            uint64_t(bs.st_size) != kRewriteRecordBytes + record.oldSize) {
            if (start == BackupStart::Begun || uint64_t(bs.st_size) < kRewriteRecordBytes + record.oldSize) {
                ::unlink(backup.c_str());
                continue;
            }
            refuse(mayBeIn);
            continue;
        }
        uint64_t digest = 0;
        int e = 0;
        if (!ContentDigest(b.fd, kRewriteRecordBytes, record.oldSize, &digest, &e) || digest != record.oldDigest) {
            refuse(mayBeIn);
            continue;
        }
        Descriptor t;
        t.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat ts {};
        if (t.fd < 0 || ::fstat(t.fd, &ts) != 0) {
            refuse("an earlier save of this file was cut short and the file cannot be put back (" +
                   std::string(std::strerror(errno)) + "); its previous contents are in " + backup);
            continue;
        }
        if (uint64_t(ts.st_dev) != record.device || uint64_t(ts.st_ino) != record.inode || !S_ISREG(ts.st_mode)) {
            refuse(mayBeIn);
            continue;
        }
        const uint64_t size = uint64_t(ts.st_size);
        uint64_t now = 0;
        if (!ContentDigest(t.fd, 0, size, &now, &e)) {
            refuse("an earlier save of this file was cut short and the file cannot be read (" +
                   std::string(std::strerror(e)) + "); its previous contents are in " + backup);
            continue;
        }
        // Not begun, or finished: the file is whole.
        if ((size == record.oldSize && now == record.oldDigest) ||
            (size == record.newSize && now == record.newDigest)) {
            ::unlink(backup.c_str());
            SyncFolderOf(target);
            continue;
        }
        // Cut short: the old contents go back, then the backup.
        if (const int r = RestoreFromBackup(b.fd, record, t.fd)) {
            refuse("an earlier save of this file was cut short and the file could not be put back (" +
                   std::string(std::strerror(r)) + "); its previous contents are in " + backup);
            continue;
        }
        ::unlink(backup.c_str());
        SyncFolderOf(target);
    }
    return refusal;
}

void RemoveLeftoverTemporaries(const std::string& target, const struct timespec& started)
{
    const Split at = SplitPath(target);
    // The temporary of "x.old" is named like a backup of "x": such names are
    // left alone, as a backup may hold the only good copy of "x".
    if (at.name.size() >= 4 && at.name.compare(at.name.size() - 4, 4, ".old") == 0)
        return;
    const std::string prefix = "." + at.name + ".";
    for (const std::string& leftover :
         Siblings(at, [&](const std::string& entry) { return MatchesPattern(entry, prefix); })) {
        Descriptor f;
        f.fd = ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Written since this save began: another save's.
        if (st.st_mtim.tv_sec > started.tv_sec ||
            (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec >= started.tv_nsec))
            continue;
        // A save writing it holds its lock.
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        ::unlink(leftover.c_str());
    }
}

} // namespace VQ::Host::App::ImageFiles
