// The evidence of an in-place rewrite, in a folder of the user's own. A
// backup beside the photograph proves nothing by itself: anyone who can
// write that folder can make a file of that name and contents. What the
// program puts back is what its evidence here names, and no other user can
// write here.
#include "app/wx/ImageFileParts.h"
#include "app/wx/LittleEndian.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

// The backup holds the old contents from its start; evidence of the older
// mark names a backup with the older builds' record ahead of them. This
// build's names the file by its volume and generation, two fields more;
// the earlier builds' ("2", and the older mark) by the device number.
constexpr char kEvidenceMark[16] = {'V', 'e', 'l', 'u', 'r', 'a', ' ', 'e', 'v', 'i', 'd', 'e', 'n', 'c', 'e', '3'};
constexpr char kDeviceEvidenceMark[16] = {'V', 'e', 'l', 'u', 'r', 'a', ' ', 'e', 'v', 'i', 'd', 'e', 'n', 'c', 'e', '2'};
constexpr char kOlderEvidenceMark[16] = {'V', 'e', 'l', 'u', 'r', 'a', ' ', 'e', 'v', 'i', 'd', 'e', 'n', 'c', 'e', '\n'};
constexpr size_t kDeviceHeaderBytes = 128, kVolumeHeaderBytes = kDeviceHeaderBytes + 16;
size_t HeaderBytes(bool byVolume) { return byVolume ? kVolumeHeaderBytes : kDeviceHeaderBytes; }
// Evidence is small (a digest per block); anything larger is not ours.
constexpr uint64_t kMostBlocks = uint64_t(1) << 28;

// The check digest over the evidence with its state left out.
uint64_t CheckOf(std::vector<uint8_t> bytes)
{
    Put64(bytes.data() + kEvidenceStateOffset, 0);
    return DigestOf(bytes.data(), bytes.size());
}

// A folder of the effective user's that no one else can write.
bool Private(const std::string& folder, std::string* error)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        *error = folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        *error = folder + " is not a folder of this user's that only they can write";
        return false;
    }
    return true;
}

bool MakeFolders(const std::string& folder, std::string* error)
{
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Whether the folder a variable names is absolute; *error says why not.
bool AbsoluteFolder(const char* folder, const char* variable, std::string* error)
{
    if (folder[0] == '/')
        return true;
    *error = std::string(variable) + " names a relative folder (" + folder +
             "); the state folder must be an absolute path";
    return false;
}

} // namespace

std::string RewriteStatePath(std::string* error)
{
    std::string base;
    if (const char* d = std::getenv("VELURA_STATE_DIR"); d && *d) {
        // A relative folder would be another folder whenever the working
        // folder changes, and the evidence of a rewrite left in one would be
        // lost to the next open: refused, as the user is told.
        if (!AbsoluteFolder(d, "VELURA_STATE_DIR", error))
            return {};
        base = d;
    } else if (const char* x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') {
        base = std::string(x) + "/velura";
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            *error = "the user's state folder is not known (HOME is not set)";
            return {};
        }
        base = std::string(home) + "/.local/state/velura";
    }
    return base + "/rewrites";
}

std::string RewriteStateFolder(bool create, std::string* error)
{
    const std::string folder = RewriteStatePath(error);
    if (folder.empty())
        return {};
    const std::string base = folder.substr(0, folder.size() - std::strlen("/rewrites"));
    if (create && !MakeFolders(folder, error))
        return {};
    // The program's own folders: only their user may write them, or what
    // lies in them proves nothing.
    if (!Private(base, error) || !Private(folder, error))
        return {};
    return folder;
}

namespace {

// The kernel's query of a volume's UUID (Linux 6.5 on; the headers of older
// systems lack it). Where it answers, ext4, XFS, Btrfs and tmpfs give the
// UUID their volume was made with.
struct FileSystemUuid {
    uint8_t length;
    uint8_t bytes[16];
};
constexpr unsigned long kGetFileSystemUuid = _IOR(0x15, 0, FileSystemUuid);

// A UUID of up to 16 bytes folded into 64 bits: its halves xored, as ext4
// folds it into its own f_fsid.
uint64_t FoldUuid(const uint8_t* bytes, size_t size)
{
    uint64_t halves[2] = {0, 0};
    std::memcpy(halves, bytes, size);
    return halves[0] ^ halves[1];
}

// The volume's UUID, folded; 0 where the kernel gives none or an empty one.
uint64_t UuidOf(int fd)
{
    FileSystemUuid uuid {};
    if (::ioctl(fd, kGetFileSystemUuid, &uuid) != 0 || uuid.length == 0 || uuid.length > sizeof uuid.bytes)
        return 0;
    return FoldUuid(uuid.bytes, uuid.length);
}

// A UUID written in hexadecimal digits (dashes between them ignored:
// "e121a6e0-a3e4-...", or a FAT volume's "1234-ABCD"), folded as the
// kernel's is; 0 where name is anything else.
uint64_t UuidOfName(const std::string& name)
{
    uint8_t bytes[16] = {};
    size_t digits = 0;
    for (const char c : name) {
        if (c == '-')
            continue;
        const int v = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (v < 0 || digits == 2 * sizeof bytes)
            return 0;
        bytes[digits / 2] = uint8_t(bytes[digits / 2] | (digits % 2 ? v : v << 4));
        ++digits;
    }
    if (digits < 8 || digits % 2)
        return 0;
    return FoldUuid(bytes, digits / 2);
}

} // namespace

uint64_t UuidFromDeviceLinks(const std::string& folder, uint64_t device)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    // udev's folder is root's and no one else's to write: a link in any
    // other would let a user name another's volume.
    struct stat self {};
    if (::fstat(::dirfd(d), &self) != 0 || self.st_uid != 0 || (self.st_mode & 022) != 0) {
        ::closedir(d);
        return 0;
    }
    uint64_t found = 0;
    while (const dirent* entry = ::readdir(d)) {
        struct stat node {};
        // Each link is followed to the device node it names.
        if (entry->d_name[0] == '.' || ::fstatat(::dirfd(d), entry->d_name, &node, 0) != 0 ||
            !S_ISBLK(node.st_mode) || uint64_t(node.st_rdev) != device)
            continue;
        if (const uint64_t uuid = UuidOfName(entry->d_name)) {
            found = uuid;
            break;
        }
    }
    ::closedir(d);
    return found;
}

Volume VolumeOf(int fd, const struct stat& st)
{
    struct statfs sf {};
    if (::fstatfs(fd, &sf) == 0) {
        uint64_t id = 0;
        static_assert(sizeof sf.f_fsid == sizeof id);
        std::memcpy(&id, &sf.f_fsid, sizeof id);
        // XFS (and FAT, exFAT) give the device number as f_fsid: it names
        // the device the volume is attached through, not the volume.
        if (id != 0 && id != uint64_t(st.st_dev))
            return Volume{id, true};
        // Kernels before 6.5 have no such query: the link udev keeps for
        // the device under its UUID, which every user may read.
        if (uint64_t uuid = UuidOf(fd); uuid || (uuid = UuidFromDeviceLinks("/dev/disk/by-uuid", st.st_dev)))
            return Volume{uuid, true};
    }
    return Volume{uint64_t(st.st_dev), false};
}

uint64_t GenerationOf(int fd)
{
    unsigned int generation = 0;
    return ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0 ? generation : 0;
}

std::string EvidencePath(const std::string& folder, const Volume& volume, uint64_t inode)
{
    // Not a hexadecimal number ahead: never an earlier build's name.
    char name[64];
    std::snprintf(name, sizeof name, "/%s%llx-%llx", volume.fsid ? "fs" : "dev",
                  static_cast<unsigned long long>(volume.id), static_cast<unsigned long long>(inode));
    return folder + name;
}

std::string OlderEvidencePath(const std::string& folder, uint64_t device, uint64_t inode)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    return folder + name;
}

void BirthTimeOf(int fd, uint64_t* seconds, uint64_t* nanoseconds)
{
    *seconds = *nanoseconds = 0;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        *seconds = uint64_t(sx.stx_btime.tv_sec);
        *nanoseconds = uint64_t(sx.stx_btime.tv_nsec);
    }
}

namespace {

// The trailer of how far the program's writes into the file had reached,
// after the check (rewritten in place, so the check leaves it out): its
// mark, nine fields and their own check, so that a note cut in two by a
// kill is never read for one; then, written once, the mark of a table split
// at the old end, the digests of the new contents' pieces (four bytes
// each, one per piece the new size starts where it has blocks, and one more
// where the old end splits one), the new bytes from the old end to the end
// of its piece, and their check. An earlier build's trailer of the reach
// bore seven fields (no modification time), an older one's the change time
// alone; the builds before this one's tables bear no mark, are not split
// and keep no bytes.
constexpr char kReachedMark[8] = {'r', 'e', 'a', 'c', 'h', 'e', 'd', '2'};
constexpr char kEarlierReachedMark[8] = {'r', 'e', 'a', 'c', 'h', 'e', 'd', '1'};
constexpr char kOldEndMark[8] = {'o', 'l', 'd', ' ', 'e', 'n', 'd', '1'};
constexpr size_t kReachedFields = 9, kEarlierReachedFields = 7;
constexpr size_t ReachedFieldsOf(bool modified) { return modified ? kReachedFields : kEarlierReachedFields; }
// The mark, the fields and their check.
constexpr size_t ReachedHead(bool modified) { return 8 + 8 * ReachedFieldsOf(modified) + 8; }
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t PiecesOf(uint64_t newSize, uint64_t split, uint64_t blocks)
{
    return blocks == 0 ? 0 : newSize / kEvidencePiece + (newSize % kEvidencePiece != 0) + (split != 0);
}
// The trailer's bytes: a table of the builds before (pieces, no mark), or
// this build's (its mark, pieces and the bytes after the old end).
uint64_t ReachedBytes(bool modified, uint64_t pieces) { return ReachedHead(modified) + 4 * pieces + 8; }
uint64_t SplitReachedBytes(bool modified, uint64_t pieces, uint64_t after)
{
    return ReachedHead(modified) + 8 + 4 * pieces + after + 8;
}
// After everything else, where it is known, the backup's place on its
// volume (PlaceOnVolume): its mark, the place, its length and a check over
// all three, read from the end, so that the rest reads as it did without.
constexpr char kPlaceMark[8] = {'o', 'n', 'v', 'o', 'l', 'u', 'm', '1'};
void AddPlace(std::vector<uint8_t>* bytes, const std::string& place)
{
    const size_t at = bytes->size();
    bytes->insert(bytes->end(), kPlaceMark, kPlaceMark + sizeof kPlaceMark);
    bytes->insert(bytes->end(), place.begin(), place.end());
    bytes->resize(bytes->size() + 16);
    Put64(bytes->data() + bytes->size() - 16, place.size());
    Put64(bytes->data() + bytes->size() - 8, DigestOf(bytes->data() + at, bytes->size() - 8 - at));
}
// Whether bytes end with a place; *before is where it begins.
bool PlaceAtTheEnd(const std::vector<uint8_t>& bytes, size_t* before, std::string* place)
{
    const size_t n = bytes.size();
    if (n < sizeof kPlaceMark + 16)
        return false;
    const uint64_t length = Get64(bytes.data() + n - 16);
    if (length == 0 || length > 4096 || length > n - sizeof kPlaceMark - 16)
        return false;
    const size_t at = n - 16 - size_t(length) - sizeof kPlaceMark;
    if (std::memcmp(bytes.data() + at, kPlaceMark, sizeof kPlaceMark) != 0 ||
        DigestOf(bytes.data() + at, n - 8 - at) != Get64(bytes.data() + n - 8))
        return false;
    place->assign(reinterpret_cast<const char*>(bytes.data() + at + sizeof kPlaceMark), size_t(length));
    if ((*place)[0] != '/' || place->find('\0') != std::string::npos)
        return false;
    *before = at;
    return true;
}
constexpr char kChangeOnlyMark[8] = {'w', 'r', 'i', 't', 't', 'e', 'n', '1'};
constexpr size_t kChangeOnlyBytes = 8 + 3 * 8;

size_t BaseBytes(bool byVolume, size_t pathBytes, size_t blocks)
{
    return HeaderBytes(byVolume) + pathBytes + 8 * blocks + 8;
}

// The trailer's fields and their check, as RecordWrite writes them (an
// earlier build's without the modification time).
void PutReached(uint8_t* p, const RewriteEvidence& e)
{
    const uint64_t fields[kReachedFields] = {e.underWay, e.changeSeconds,   e.changeNanoseconds,
                                             e.copyAt,   e.copyEnd,         e.backAt,
                                             e.backEnd,  e.modifiedSeconds, e.modifiedNanoseconds};
    const size_t n = ReachedFieldsOf(e.modified);
    for (size_t i = 0; i < n; ++i)
        Put64(p + 8 * i, fields[i]);
    Put64(p + 8 * n, DigestOf(p, 8 * n));
}

} // namespace

uint64_t PieceSplit(uint64_t oldSize, uint64_t newSize)
{
    return oldSize < newSize && oldSize % kEvidencePiece != 0 ? oldSize : 0;
}

uint64_t PieceSplit(const RewriteEvidence& e) { return e.splitAtOldEnd ? PieceSplit(e.oldSize, e.newSize) : 0; }

uint64_t AfterOldEndBytes(uint64_t oldSize, uint64_t newSize)
{
    return newSize > oldSize ? std::min(newSize, oldSize / kEvidencePiece * kEvidencePiece + kEvidencePiece) - oldSize
                             : 0;
}

EvidencePieceAt PieceAt(uint64_t newSize, uint64_t split, uint64_t at)
{
    EvidencePieceAt piece;
    const uint64_t n = at / kEvidencePiece;
    piece.index = size_t(n);
    piece.start = n * kEvidencePiece;
    piece.end = std::min(piece.start + kEvidencePiece, newSize);
    if (split != 0 && at >= split) {
        piece.index += 1;
        piece.start = std::max(piece.start, split);
    } else if (split != 0 && split < piece.end) {
        piece.end = split;
    }
    return piece;
}

uint64_t WrittenOffset(const RewriteEvidence& e)
{
    return BaseBytes(e.byVolume, e.backup.size(), e.newBlocks.size()) + sizeof kReachedMark;
}

bool NoteFileTimes(int fd, RewriteEvidence* e)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    e->changeSeconds = uint64_t(st.st_ctim.tv_sec);
    e->changeNanoseconds = uint64_t(st.st_ctim.tv_nsec);
    e->modifiedSeconds = uint64_t(st.st_mtim.tv_sec);
    e->modifiedNanoseconds = uint64_t(st.st_mtim.tv_nsec);
    return true;
}

int RecordWrite(int evidence, uint64_t offset, int file, const RewriteEvidence& e)
{
    RewriteEvidence now = e;
    if (!NoteFileTimes(file, &now))
        return errno;
    uint8_t bytes[ReachedHead(true) - 8];
    const size_t size = ReachedHead(e.modified) - 8;
    PutReached(bytes, now);
    ssize_t n;
    do
        n = ::pwrite(evidence, bytes, size, off_t(offset));
    while (n < 0 && errno == EINTR);
    return n == ssize_t(size) ? 0 : n < 0 ? errno : ENOSPC;
}

std::vector<uint8_t> EvidenceBytes(const RewriteEvidence& e)
{
    // (Only the earlier builds' form names a backup with a record ahead.)
    const bool byVolume = e.byVolume && e.oldAt == 0;
    const size_t header = HeaderBytes(byVolume);
    std::vector<uint8_t> bytes(header + e.backup.size() + 8 * e.newBlocks.size() + 8);
    uint8_t* p = bytes.data();
    std::memcpy(p,
                e.oldAt == kOlderBackupRecordBytes ? kOlderEvidenceMark
                : byVolume                         ? kEvidenceMark
                                                   : kDeviceEvidenceMark,
                sizeof kEvidenceMark);
    const uint64_t fields[] = {e.state,        e.device,    e.inode,          e.birthSeconds,
                               e.birthNanoseconds, e.backupDevice, e.backupInode, e.oldSize,
                               e.newSize,      e.oldDigest, e.newDigest,      kEvidenceBlock,
                               uint64_t(e.newBlocks.size()), uint64_t(e.backup.size()),
                               e.generation,   e.fsid ? 1u : 0u};
    static_assert(16 + 8 * std::size(fields) == kVolumeHeaderBytes && 16 + 8 * 14 == kDeviceHeaderBytes);
    for (size_t i = 0; i < (byVolume ? std::size(fields) : 14); ++i)
        Put64(p + 16 + 8 * i, fields[i]);
    std::memcpy(p + header, e.backup.data(), e.backup.size());
    uint8_t* blocks = p + header + e.backup.size();
    for (size_t i = 0; i < e.newBlocks.size(); ++i)
        Put64(blocks + 8 * i, e.newBlocks[i]);
    bytes.resize(bytes.size() - 8);
    const uint64_t check = CheckOf(bytes);
    bytes.resize(bytes.size() + 8);
    Put64(bytes.data() + bytes.size() - 8, check);
    if (e.reached) {
        const char* mark = e.modified ? kReachedMark : kEarlierReachedMark;
        bytes.insert(bytes.end(), mark, mark + sizeof kReachedMark);
        bytes.resize(bytes.size() + ReachedHead(e.modified) - 8);
        PutReached(bytes.data() + bytes.size() - (ReachedHead(e.modified) - 8), e);
        if (e.splitAtOldEnd)
            bytes.insert(bytes.end(), kOldEndMark, kOldEndMark + sizeof kOldEndMark);
        const size_t at = bytes.size(), pieces = size_t(PiecesOf(e.newSize, PieceSplit(e), e.newBlocks.size()));
        const size_t after =
            e.splitAtOldEnd && !e.newBlocks.empty() ? size_t(AfterOldEndBytes(e.oldSize, e.newSize)) : 0;
        bytes.resize(at + 4 * pieces + after + 8);
        for (size_t i = 0; i < pieces; ++i)
            Put32(bytes.data() + at + 4 * i, i < e.newPieces.size() ? e.newPieces[i] : 0);
        for (size_t i = 0; i < after && i < e.newAfterOldEnd.size(); ++i)
            bytes[at + 4 * pieces + i] = e.newAfterOldEnd[i];
        Put64(bytes.data() + bytes.size() - 8, DigestOf(bytes.data() + at, 4 * pieces + after));
    } else if (e.changeOnly) {
        bytes.insert(bytes.end(), kChangeOnlyMark, kChangeOnlyMark + sizeof kChangeOnlyMark);
        bytes.resize(bytes.size() + 24);
        Put64(bytes.data() + bytes.size() - 24, e.underWay);
        Put64(bytes.data() + bytes.size() - 16, e.changeSeconds);
        Put64(bytes.data() + bytes.size() - 8, e.changeNanoseconds);
    }
    if (byVolume && !e.backupPlace.empty())
        AddPlace(&bytes, e.backupPlace);
    return bytes;
}

namespace {

bool ParseEvidenceBody(const std::vector<uint8_t>& bytes, RewriteEvidence* e)
{
    if (bytes.size() < kDeviceHeaderBytes + 8)
        return false;
    const bool older = std::memcmp(bytes.data(), kOlderEvidenceMark, sizeof kOlderEvidenceMark) == 0;
    const bool byVolume = std::memcmp(bytes.data(), kEvidenceMark, sizeof kEvidenceMark) == 0;
    if (!older && !byVolume && std::memcmp(bytes.data(), kDeviceEvidenceMark, sizeof kDeviceEvidenceMark) != 0)
        return false;
    if (bytes.size() < HeaderBytes(byVolume) + 8)
        return false;
    const uint8_t* p = bytes.data();
    auto field = [&](size_t i) { return Get64(p + 16 + 8 * i); };
    const uint64_t blockCount = field(12), pathBytes = field(13);
    if (field(11) != kEvidenceBlock || blockCount > kMostBlocks || pathBytes > 4096)
        return false;
    // A generation is 32 bits; the volume named by its f_fsid or not.
    if (byVolume && (field(14) > 0xFFFFFFFFu || field(15) > 1))
        return false;
    const size_t header = HeaderBytes(byVolume);
    const size_t base = BaseBytes(byVolume, size_t(pathBytes), size_t(blockCount));
    // Older evidence bears no trailer; this build's its reach with the
    // modification time, an earlier one's without it, an older one's the
    // change time alone. (This build's table is split at the old end: one
    // piece more where the old end falls inside one, and the new bytes
    // after it; the builds before's is not.)
    const uint8_t* trailer = p + base;
    const uint64_t oldSize = field(7), newSize = field(8);
    const uint64_t split = PieceSplit(oldSize, newSize);
    const uint64_t unsplitPieces = PiecesOf(newSize, 0, blockCount), splitPieces = PiecesOf(newSize, split, blockCount);
    const uint64_t after = blockCount == 0 ? 0 : AfterOldEndBytes(oldSize, newSize);
    auto reachedAs = [&](bool modified, const char* mark, bool splitForm) {
        const uint64_t n = splitForm ? splitPieces : unsplitPieces;
        return n <= bytes.size() &&
               bytes.size() == base + (splitForm ? SplitReachedBytes(modified, n, after) : ReachedBytes(modified, n)) &&
               !older && std::memcmp(trailer, mark, sizeof kReachedMark) == 0 &&
               (!splitForm || std::memcmp(trailer + ReachedHead(modified), kOldEndMark, sizeof kOldEndMark) == 0);
    };
    bool modified = false, splitTable = false, reached = false;
    for (const bool m : {true, false})
        for (const bool splitForm : {true, false})
            if (!reached && reachedAs(m, m ? kReachedMark : kEarlierReachedMark, splitForm))
                reached = true, modified = m, splitTable = splitForm;
    const uint64_t pieces = splitTable ? splitPieces : unsplitPieces;
    const bool changeOnly = bytes.size() == base + kChangeOnlyBytes && !older &&
                            std::memcmp(trailer, kChangeOnlyMark, sizeof kChangeOnlyMark) == 0;
    if (bytes.size() != base && !reached && !changeOnly)
        return false;
    std::vector<uint8_t> body(bytes.begin(), bytes.begin() + int64_t(base) - 8);
    if (CheckOf(body) != Get64(p + base - 8))
        return false;
    uint64_t t[kReachedFields] = {};
    if (reached) {
        const size_t n = ReachedFieldsOf(modified);
        for (size_t i = 0; i < n; ++i)
            t[i] = Get64(trailer + 8 + 8 * i);
        if (DigestOf(trailer + 8, 8 * n) != Get64(trailer + 8 + 8 * n))
            return false;
        const uint8_t* digests = trailer + ReachedHead(modified) + (splitTable ? sizeof kOldEndMark : 0);
        const size_t kept = splitTable ? size_t(after) : 0;
        if (DigestOf(digests, size_t(4 * pieces) + kept) != Get64(digests + 4 * pieces + kept))
            return false;
        e->newPieces.resize(size_t(pieces));
        for (size_t i = 0; i < e->newPieces.size(); ++i)
            e->newPieces[i] = Get32(digests + 4 * i);
        e->newAfterOldEnd.assign(digests + 4 * pieces, digests + 4 * pieces + kept);
    } else if (changeOnly) {
        for (size_t i = 0; i < 3; ++i)
            t[i] = Get64(trailer + 8 + 8 * i);
    }
    if (!reached)
        e->newPieces.clear();
    if (!splitTable)
        e->newAfterOldEnd.clear();
    e->splitAtOldEnd = splitTable;
    // Each pass's reach lies within the bytes it writes: the new size for
    // the copy, the old for the put-back.
    if (t[0] > 1 || t[3] > t[4] || t[4] > field(8) || t[5] > t[6] || t[6] > field(7))
        return false;
    e->reached = reached;
    e->changeOnly = changeOnly;
    e->modified = modified;
    e->modifiedSeconds = t[7];
    e->modifiedNanoseconds = t[8];
    e->underWay = t[0];
    e->changeSeconds = t[1];
    e->changeNanoseconds = t[2];
    e->copyAt = t[3], e->copyEnd = t[4], e->backAt = t[5], e->backEnd = t[6];
    e->state = field(0);
    if (e->state != RewriteEvidence::Backing && e->state != RewriteEvidence::Copying &&
        e->state != RewriteEvidence::Done && e->state != RewriteEvidence::Restoring)
        return false;
    // The blocks are the new contents', one per block the new size starts,
    // and only the first write (Backing, and Done marked over it) has none
    // yet: the next open compares the file block by block with them up to
    // the new size, and more or fewer are not the program's.
    const uint64_t started = field(8) / kEvidenceBlock + (field(8) % kEvidenceBlock != 0);
    if (blockCount != started &&
        (blockCount != 0 || e->state == RewriteEvidence::Copying || e->state == RewriteEvidence::Restoring))
        return false;
    e->device = field(1), e->inode = field(2), e->birthSeconds = field(3), e->birthNanoseconds = field(4);
    e->backupDevice = field(5), e->backupInode = field(6);
    e->oldSize = field(7), e->newSize = field(8), e->oldDigest = field(9), e->newDigest = field(10);
    e->oldAt = older ? kOlderBackupRecordBytes : 0;
    e->byVolume = byVolume;
    e->generation = byVolume ? field(14) : 0;
    e->fsid = byVolume && field(15) == 1;
    e->backup.assign(reinterpret_cast<const char*>(p + header), size_t(pathBytes));
    e->newBlocks.resize(size_t(blockCount));
    for (size_t i = 0; i < e->newBlocks.size(); ++i)
        e->newBlocks[i] = Get64(p + header + pathBytes + 8 * i);
    return true;
}

} // namespace

bool ParseEvidence(const std::vector<uint8_t>& bytes, RewriteEvidence* e)
{
    size_t before = bytes.size();
    std::string place;
    if (!PlaceAtTheEnd(bytes, &before, &place))
        return ParseEvidenceBody(bytes, e) && (e->backupPlace.clear(), true);
    // (Only this build's form knows a place.)
    if (!ParseEvidenceBody(std::vector<uint8_t>(bytes.begin(), bytes.begin() + int64_t(before)), e) ||
        !e->byVolume)
        return false;
    e->backupPlace = place;
    return true;
}

int LockEvidenceWithin(int fd, int milliseconds)
{
    struct timespec start {}, now {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited = int64_t(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= milliseconds)
            return EWOULDBLOCK;
        // Most rewrites end within a few polls; the wait stays short.
        const struct timespec poll {0, 20 * 1000000};
        ::nanosleep(&poll, nullptr);
    }
}

bool EvidenceHeld(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT; // removed by the rewrite that held it, just now
    int locked;
    do
        locked = ::flock(fd, LOCK_SH | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int MarkEvidence(int fd, uint64_t state)
{
    uint8_t bytes[8];
    Put64(bytes, state);
    ssize_t n;
    do
        n = ::pwrite(fd, bytes, sizeof bytes, off_t(kEvidenceStateOffset));
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof bytes))
        return n < 0 ? errno : ENOSPC;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

namespace {

// A name of the folder's evidence temporaries (".new-" and a counter, the
// process and the time), one no other call of this process takes.
std::string TemporaryName(const std::string& folder)
{
    static std::atomic<uint64_t> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    std::snprintf(name, sizeof name, "/.new-%llx-%lx-%lx", static_cast<unsigned long long>(counter++),
                  static_cast<long>(::getpid()), static_cast<long>(now.tv_nsec ^ now.tv_sec));
    return folder + name;
}

// Removes the temporaries of evidence writes that were killed: every one a
// running write makes is locked before it bears its name.
void RemoveStaleTemporaries(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (const dirent* d = ::readdir(dir))
        if (std::strncmp(d->d_name, ".new-", 5) == 0)
            stale.push_back(folder + "/" + d->d_name);
    ::closedir(dir);
    for (const std::string& path : stale) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

// A file of the folder's for evidence, locked: unnamed (O_TMPFILE) where
// the file system can make one, else a named temporary (*temp), locked at
// once. 0 or the system's error.
int MakeEvidenceFile(const std::string& folder, int* fd, std::string* temp)
{
    temp->clear();
    int t = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (t < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        std::string pattern = folder + "/.new-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        t = ::mkostemp(buf.data(), O_CLOEXEC);
        if (t < 0)
            return errno;
        *temp = buf.data();
    }
    if (::flock(t, LOCK_EX) != 0) {
        const int e = errno;
        if (!temp->empty())
            ::unlink(temp->c_str());
        ::close(t);
        return e;
    }
    *fd = t;
    return 0;
}

} // namespace

EvidenceRoom::~EvidenceRoom()
{
    if (!temporary.empty())
        ::unlink(temporary.c_str());
    if (fd >= 0)
        ::close(fd);
}

int ReserveEvidence(const std::string& folder, uint64_t bytes, EvidenceRoom* room)
{
    if (const int e = MakeEvidenceFile(folder, &room->fd, &room->temporary))
        return e;
    // Allocated beyond the file's end, its size left as it is, so that the
    // evidence written into it later has the bytes it needs; where the file
    // system cannot allocate ahead, zeros written and synced hold them.
    if (bytes == 0 || ::fallocate(room->fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(bytes, uint64_t(1) << 20)));
    for (uint64_t at = 0; at < bytes;) {
        const ssize_t n = ::pwrite(room->fd, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), bytes - at)),
                                   off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        at += uint64_t(n);
    }
    return ::fsync(room->fd) == 0 ? 0 : errno;
}

uint64_t LargestEvidenceBytes(RewriteEvidence e, size_t backupBytes)
{
    e.state = RewriteEvidence::Copying;
    e.backup.assign(backupBytes, 'X');
    e.newBlocks.assign(size_t(e.newSize / kEvidenceBlock + (e.newSize % kEvidenceBlock != 0)), 0);
    e.reached = true;
    e.changeOnly = false;
    return EvidenceBytes(e).size();
}

int WriteEvidence(const std::string& folder, const RewriteEvidence& e, bool replace, int* fd, EvidenceRoom* room)
{
    const std::string path = e.byVolume ? EvidencePath(folder, Volume{e.device, e.fsid}, e.inode)
                                        : OlderEvidencePath(folder, e.device, e.inode);
    if (!replace)
        RemoveStaleTemporaries(folder);
    // Written unnamed (O_TMPFILE), locked, whole and synced before it
    // bears a name: a rewrite's evidence is never seen free while the
    // rewrite runs, nor cut short.
    std::string temp;
    int t = -1;
    if (room && room->fd >= 0) {
        t = room->fd, temp = room->temporary;
        room->fd = -1, room->temporary.clear();
    } else if (const int made = MakeEvidenceFile(folder, &t, &temp)) {
        return made;
    }
    const bool unnamed = temp.empty();
    auto fail = [&](int error) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        ::close(t);
        return error;
    };
    const std::vector<uint8_t> bytes = EvidenceBytes(e);
    if (const int w = WriteFromStart(t, bytes.data(), bytes.size()))
        return fail(w);
    // (Room held by zeros may be longer than the evidence.)
    struct stat st {};
    if (::fstat(t, &st) != 0 || (uint64_t(st.st_size) > bytes.size() && ::ftruncate(t, off_t(bytes.size())) != 0))
        return fail(errno);
    if (::fsync(t) != 0)
        return fail(errno);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", t);
    if (!unnamed) {
        if ((replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str())) != 0)
            return fail(errno);
        if (!replace)
            ::unlink(temp.c_str());
        temp.clear();
    } else if (replace) {
        temp = TemporaryName(folder);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            temp.clear();
            return fail(errno);
        }
        if (::rename(temp.c_str(), path.c_str()) != 0)
            return fail(errno);
        temp.clear();
    } else if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return fail(errno);
    }
    if (const int s = SyncFolderOf(path)) {
        if (!replace)
            ::unlink(path.c_str());
        ::close(t);
        return s;
    }
    if (*fd >= 0)
        ::close(*fd);
    *fd = t;
    return 0;
}

} // namespace VQ::Host::App::ImageFiles
