// What interrupted saves leave beside a photograph, and how the next read or
// save of it deals with them. The writer's sibling files have names of their
// own: ".NAME.velura-new.XXXXXX" (the new contents before the rename) and
// ".NAME.velura-old.XXXXXX" (the old contents, byte for byte, during an
// in-place rewrite), the X being mkstemp's letters and digits; older builds
// named their backups ".NAME.old.XXXXXX". A running save keeps its files
// locked (flock), so that another process never takes them for leftovers.
// Anyone who can write the folder can make files of such names: a backup is
// put back only as the evidence in the user's own state folder says
// (ImageRewriteEvidence.cpp), and a file of such a name that is not the
// user's own never stops a save.
#include "app/wx/ImageFileParts.h"
#include "app/wx/LittleEndian.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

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

// The writer's temporaries bear a name of the program's own between the
// file's and mkstemp's letters, which no one's file carries by accident.
constexpr const char* kTemporaryInfix = ".velura-new.";
constexpr const char* kBackupInfix = ".velura-old.";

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

} // namespace

std::string Resolved(const std::string& path)
{
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    return target;
}

std::string FindMovedBackup(const std::string& path, uint64_t inode, const std::string& opened,
                            const std::function<bool(int, const struct stat&)>& fits, bool* folderThere)
{
    *folderThere = false;
    const Split at = SplitPath(path);
    if (at.name.empty())
        return {};
    auto isIt = [&](const std::string& candidate) {
        struct stat named {}, st {};
        if (::lstat(candidate.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
            return false;
        Descriptor c;
        c.fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        return c.fd >= 0 && ::fstat(c.fd, &st) == 0 && st.st_ino == named.st_ino && fits(c.fd, st);
    };
    auto join = [](const std::string& folder, const std::string& entry) {
        return folder == "/" ? "/" + entry : folder + "/" + entry;
    };
    // (A folder of many entries is looked through only so far.)
    constexpr int kMostEntries = 10000;
    if (DIR* dir = ::opendir(at.folder.c_str())) {
        *folderThere = true;
        std::string renamed;
        int looked = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (inode != 0 && uint64_t(e->d_ino) == inode && std::strcmp(e->d_name, ".") != 0 &&
                std::strcmp(e->d_name, "..") != 0) {
                renamed = join(at.folder, e->d_name);
                break;
            }
            if (++looked == kMostEntries)
                break;
        }
        ::closedir(dir);
        if (!renamed.empty() && isIt(renamed))
            return renamed;
    }
    const Split up = SplitPath(at.folder);
    std::vector<std::string> beside;
    if (!opened.empty() && opened != at.folder)
        beside.push_back(join(opened, at.name));
    if (DIR* dir = ::opendir(up.folder.c_str())) {
        int looked = 0;
        while (const dirent* e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != ".." && entry != up.name)
                beside.push_back(join(join(up.folder, entry), at.name));
            if (++looked == kMostEntries)
                break;
        }
        ::closedir(dir);
    }
    for (const std::string& candidate : beside)
        if (isIt(candidate))
            return candidate;
    return {};
}

std::string TemporaryPattern(const std::string& target)
{
    const Split at = SplitPath(target);
    return at.folder + "/." + at.name + kTemporaryInfix + "XXXXXX";
}

std::string BackupPattern(const std::string& target)
{
    const Split at = SplitPath(target);
    return at.folder + "/." + at.name + kBackupInfix + "XXXXXX";
}

int MakeLockedSibling(const std::string& pattern, std::string* path)
{
    for (int attempt = 0;; ++attempt) {
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        int locked;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            *path = buf.data();
            return fd;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(buf.data(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            *path = buf.data();
            return fd;
        }
        ::close(fd);
        if (attempt == 100) {
            errno = EAGAIN;
            return -1;
        }
    }
}

namespace {

constexpr uint64_t kD1 = 0x9E3779B185EBCA87ull, kD2 = 0xC2B2AE3D27D4EB4Full;

// Words of eight bytes, the tail padded with zeros.
uint64_t DigestWords(uint64_t h, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        uint8_t word[8] = {};
        std::memcpy(word, p + i, std::min<size_t>(8, n - i));
        h = Rotate(h ^ (Get64(word) * kD2), 31) * kD1;
    }
    return h;
}

uint64_t DigestStart(uint64_t size) { return size * kD1 + 0x27D4EB2F165667C5ull; }

uint64_t DigestEnd(uint64_t h)
{
    h ^= h >> 33;
    h *= kD2;
    h ^= h >> 29;
    return h;
}

} // namespace

uint64_t DigestOf(const uint8_t* bytes, size_t size) { return DigestEnd(DigestWords(DigestStart(size), bytes, size)); }

bool ContentDigest(int fd, uint64_t at, uint64_t size, uint64_t* digest, int* error, std::vector<uint64_t>* blocks)
{
    // A whole number of blocks, so that each block's digest comes from the
    // same read as the whole one's.
    static_assert(((size_t(1) << 20) % kEvidenceBlock) == 0 && kEvidenceBlock % 8 == 0);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    uint64_t h = DigestStart(size);
    for (uint64_t done = 0; done < size;) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - done));
        if (!ReadFileAt(fd, at + done, buffer.data(), want)) {
            if (error)
                *error = errno ? errno : EIO;
            return false;
        }
        h = DigestWords(h, buffer.data(), want);
        if (blocks)
            for (size_t b = 0; b < want; b += kEvidenceBlock)
                blocks->push_back(DigestOf(buffer.data() + b, std::min<size_t>(kEvidenceBlock, want - b)));
        done += want;
    }
    *digest = DigestEnd(h);
    return true;
}

bool HoldsExactly(int fd, uint64_t fileSize, uint64_t size, uint64_t digest)
{
    uint64_t held = 0;
    int error = 0;
    return fileSize == size && ContentDigest(fd, 0, size, &held, &error) && held == digest;
}

bool PieceDigests(int fd, uint64_t size, uint64_t split, std::vector<uint32_t>* pieces, int* error)
{
    static_assert(((size_t(1) << 20) % kEvidencePiece) == 0);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    pieces->clear();
    for (uint64_t done = 0; done < size;) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - done));
        if (!ReadFileAt(fd, done, buffer.data(), want)) {
            *error = errno ? errno : EIO;
            return false;
        }
        for (size_t at = 0; at < want; at += kEvidencePiece) {
            const size_t n = std::min<size_t>(kEvidencePiece, want - at);
            const uint64_t start = done + at;
            const size_t cut = split > start && split < start + n ? size_t(split - start) : n;
            pieces->push_back(PieceDigest(buffer.data() + at, cut));
            if (cut < n)
                pieces->push_back(PieceDigest(buffer.data() + at + cut, n - cut));
        }
        done += want;
    }
    return true;
}

namespace {

thread_local std::string t_restoreNotices;

// What the file holds against what the program's own writes can have left
// by the evidence's record of how far they had reached (Unrecorded: an
// earlier build's evidence, which does not say).
enum class Copied { Old, New, CutShort, Neither, Unreadable, Unrecorded };

// Whether the file's bytes from lo to hi (within one block) can be new ones
// a write cut inside that block left: each piece wholly among them the new
// one by its digest, and of a piece they hold only part of (the one a cut
// lies in, or a put-back's old bytes before them), where the new piece is
// the old one, the old bytes; from the old end to the end of its piece,
// where the evidence keeps them, the new bytes one by one. CutShort when
// they can be, else Neither or Unreadable.
Copied NewUpTo(int file, int backup, const RewriteEvidence& e, uint64_t lo, uint64_t hi, int* error)
{
    uint8_t a[kEvidencePiece], b[kEvidencePiece];
    const uint64_t split = PieceSplit(e);
    for (uint64_t at = lo; at < hi;) {
        const EvidencePieceAt piece = PieceAt(e.newSize, split, at);
        const size_t i = piece.index;
        const uint64_t start = piece.start, end = piece.end;
        if (i >= e.newPieces.size() || end <= at)
            return Copied::Neither;
        at = end;
        const uint64_t from = std::max(start, lo), to = std::min(end, hi);
        if (from == start && to == end) {
            if (!ReadFileAt(file, start, a, size_t(end - start))) {
                *error = errno ? errno : EIO;
                return Copied::Unreadable;
            }
            if (PieceDigest(a, size_t(end - start)) != e.newPieces[i])
                return Copied::Neither;
            continue;
        }
        // Part of the piece: after the old end, the new bytes kept there
        // (a kill leaves nothing else past the old end); before it, known
        // only where the new piece is the old one.
        if (start == e.oldSize && !e.newAfterOldEnd.empty()) {
            if (!ReadFileAt(file, from, a, size_t(to - from))) {
                *error = errno ? errno : EIO;
                return Copied::Unreadable;
            }
            if (to - e.oldSize > e.newAfterOldEnd.size() ||
                std::memcmp(a, e.newAfterOldEnd.data() + (from - e.oldSize), size_t(to - from)) != 0)
                return Copied::Neither;
            continue;
        }
        if (end > e.oldSize)
            continue;
        if (!ReadFileAt(backup, e.oldAt + start, b, size_t(end - start)) ||
            !ReadFileAt(file, from, a, size_t(to - from))) {
            *error = errno ? errno : EIO;
            return Copied::Unreadable;
        }
        if (PieceDigest(b, size_t(end - start)) == e.newPieces[i] &&
            std::memcmp(a, b + (from - start), size_t(to - from)) != 0)
            return Copied::Neither;
    }
    return Copied::CutShort;
}

// The file's bytes from `from` on against what the copy's writes left (the
// bytes before it are the old ones a put-back wrote, already compared):
// before copyAt the new blocks, in the write from copyAt to copyEnd new
// blocks from its start and then, from a point in the block after them, the
// old bytes, and the old bytes after it; past the old end the file ends
// where the copy reached. The new bytes are known by their blocks' digests:
// the block a cut lies in is compared for its old part only. Cut short,
// *reach (when given) is where the copy was found to have reached: the new
// bytes before reach->first (the start of the piece the last byte found new
// lies in: each piece before it proven new, whole), none from
// reach->second on; where they differ, the byte before reach->second is
// one the copy changed (or lies past the old end).
Copied CompareWithCopy(int file, uint64_t size, int backup, const RewriteEvidence& e, int* error,
                       uint64_t from = 0, std::pair<uint64_t, uint64_t>* reach = nullptr)
{
    const uint64_t O = e.oldSize, N = e.newSize, B = kEvidenceBlock, C = e.copyAt, E = e.copyEnd;
    uint64_t digest = 0;
    if (!ContentDigest(file, 0, size, &digest, error))
        return Copied::Unreadable;
    if (size == N && digest == e.newDigest)
        return Copied::New;
    if (size == O && digest == e.oldDigest)
        return Copied::Old;
    // The copy grows the file only by the new bytes it writes past the old
    // end, and cuts it to the new size only once every new byte is in.
    const bool whole = C == N;
    if (size > O ? size < C || size > E : size < O ? !(whole && size == N) : C > O)
        return Copied::Neither;
    std::vector<uint8_t> a(B), b(B);
    auto read = [&](int fd, uint64_t at, std::vector<uint8_t>& into, uint64_t n) {
        if (ReadFileAt(fd, at, into.data(), size_t(n)))
            return true;
        *error = errno ? errno : EIO;
        return false;
    };
    // The leading blocks that are whole new ones, up to the write in flight
    // and within it: the new contents up to cut. Every block before copyAt
    // must be one.
    const uint64_t newEnd = std::min(size, E);
    uint64_t cut = 0;
    size_t j = 0;
    for (; j < e.newBlocks.size(); ++j) {
        const uint64_t start = j * B, to = std::min(start + B, N);
        if (to > newEnd)
            break;
        if (start >= from) {
            if (!read(file, start, a, to - start))
                return Copied::Unreadable;
            if (DigestOf(a.data(), size_t(to - start)) != e.newBlocks[j])
                break;
        } else if (to > from) {
            // Old bytes of a put-back up to from, what the copy left after:
            // the new ones to the block's end, or the cut lies here.
            const Copied part = NewUpTo(file, backup, e, from, to, error);
            if (part == Copied::Unreadable)
                return part;
            if (part != Copied::CutShort)
                break;
        }
        cut = to;
    }
    if (cut < (whole ? N : C / B * B))
        return Copied::Neither;
    auto found = [&](uint64_t to, Copied c) {
        if (reach && c == Copied::CutShort)
            *reach = {to > cut ? PieceAt(N, PieceSplit(e), to - 1).start : cut, to};
        return c;
    };
    if (size > O) {
        // Past the old end every byte is new: what follows the whole new
        // blocks is the start of the next one, where the copy was cut.
        if (cut == size)
            return found(size, Copied::CutShort);
        return j < e.newBlocks.size() && size < std::min(cut + B, N)
                   ? found(size, NewUpTo(file, backup, e, std::max(cut, from), size, error))
                   : Copied::Neither;
    }
    if (size < O)
        return cut == size ? found(size, Copied::CutShort) : Copied::Neither;
    // The old size: new bytes up to the point the copy reached, which lies
    // in the block after the whole new ones and not past the write in
    // flight, and the old bytes after it.
    const uint64_t cutEnd = std::min(cut + B, O);
    for (uint64_t at = cutEnd; at < O; at += B) {
        const uint64_t n = std::min(B, O - at);
        if (!read(file, at, a, n) || !read(backup, e.oldAt + at, b, n))
            return Copied::Unreadable;
        if (std::memcmp(a.data(), b.data(), size_t(n)) != 0)
            return Copied::Neither;
    }
    uint64_t reached = cut;
    if (cutEnd > cut) {
        const uint64_t n = cutEnd - cut;
        if (!read(file, cut, a, n) || !read(backup, e.oldAt + cut, b, n))
            return Copied::Unreadable;
        for (uint64_t i = n; i > 0; --i)
            if (a[size_t(i - 1)] != b[size_t(i - 1)]) {
                reached = cut + i;
                break;
            }
    }
    if (reached > E)
        return Copied::Neither;
    return found(reached, NewUpTo(file, backup, e, std::max(cut, from), reached, error));
}

// The number of bytes from the start of the file that are the old ones the
// backup holds (at most n); false when they cannot be read.
bool OldPrefix(int file, int backup, const RewriteEvidence& e, uint64_t n, uint64_t* same, int* error)
{
    std::vector<uint8_t> a(size_t(1) << 20), b(a.size());
    for (uint64_t at = 0; at < n;) {
        const size_t want = size_t(std::min<uint64_t>(a.size(), n - at));
        if (!ReadFileAt(file, at, a.data(), want) || !ReadFileAt(backup, e.oldAt + at, b.data(), want)) {
            *error = errno ? errno : EIO;
            return false;
        }
        const auto differ = std::mismatch(a.begin(), a.begin() + int64_t(want), b.begin());
        at += uint64_t(differ.first - a.begin());
        if (differ.first != a.begin() + int64_t(want)) {
            *same = at;
            return true;
        }
    }
    *same = n;
    return true;
}

// Whether the file's bytes from the end of the old start a put-back left
// (same, within its write) on are still the ones the copy left there, as
// far as the copy's record tells them: the whole new pieces up to copyAt
// (the copy's writes noted to the byte), or, where an open's judgement of
// the copy noted its reach (copyAt before copyEnd), up to copyEnd, whose
// byte before it the copy had changed and the put-back, cut before it, has
// not put back. The piece same lies in holds the put-back's old bytes up to
// a point and is known by its old part alone. CutShort when they can be.
Copied CopyLeftAfterPutBack(int file, uint64_t size, int backup, const RewriteEvidence& e, uint64_t same, int* error)
{
    const bool judged = e.copyAt < e.copyEnd;
    const uint64_t to = std::min(judged ? e.copyEnd : e.copyAt, e.newSize);
    uint8_t a = 0, b = 0;
    const uint64_t split = PieceSplit(e);
    // (Read a mebibyte at a time: the copy may have reached far past the
    // put-back.)
    std::vector<uint8_t> held;
    uint64_t heldAt = 0;
    for (uint64_t at = same; at < to;) {
        const EvidencePieceAt piece = PieceAt(e.newSize, split, at);
        if (piece.index >= e.newPieces.size() || piece.end <= at)
            return Copied::Neither;
        at = piece.end;
        if (piece.start < same || piece.end > to)
            continue;
        if (piece.end > size)
            return Copied::Neither;
        if (piece.start < heldAt || piece.end > heldAt + held.size()) {
            heldAt = piece.start;
            held.resize(size_t(std::min<uint64_t>(uint64_t(1) << 20, std::min(to, size) - heldAt)));
            if (!ReadFileAt(file, heldAt, held.data(), held.size())) {
                *error = errno ? errno : EIO;
                return Copied::Unreadable;
            }
        }
        if (PieceDigest(held.data() + (piece.start - heldAt), size_t(piece.end - piece.start)) !=
            e.newPieces[piece.index])
            return Copied::Neither;
    }
    if (!judged || same >= e.copyEnd || e.copyEnd > e.oldSize)
        return Copied::CutShort;
    if (e.copyEnd > size)
        return Copied::Neither;
    if (!ReadFileAt(file, e.copyEnd - 1, &a, 1) || !ReadFileAt(backup, e.oldAt + e.copyEnd - 1, &b, 1)) {
        *error = errno ? errno : EIO;
        return Copied::Unreadable;
    }
    return a != b ? Copied::CutShort : Copied::Neither;
}

// What the file holds against what a put-back cut short leaves over what
// the copy left: the old bytes before backAt, in the write from backAt to
// backEnd old bytes up to a point, and after it what the copy left (a
// later put-back only lengthens the old start). A file the copy had filled
// with the new contents counts as cut short, since the old ones were going
// back.
Copied CompareWithPutBack(int file, uint64_t size, int backup, const RewriteEvidence& e, int* error)
{
    uint64_t same = 0;
    if (!OldPrefix(file, backup, e, std::min(size, e.oldSize), &same, error))
        return Copied::Unreadable;
    if (same < e.backAt)
        return Copied::Neither;
    if (same == size) {
        // The old contents whole, or their start as far as the put-back
        // reached over a copy that had cut the file to a new size shorter
        // than they are.
        if (size == e.oldSize)
            return Copied::Old;
        if (e.copyAt == e.newSize && size > e.newSize && size <= e.backEnd)
            return Copied::CutShort;
    }
    // (Where the old start ends past the put-back's write, the bytes from
    // its end are the copy's, compared as such.)
    if (same < e.backEnd)
        if (const Copied left = CopyLeftAfterPutBack(file, size, backup, e, same, error); left != Copied::CutShort)
            return left;
    const Copied copied = CompareWithCopy(file, size, backup, e, error, std::min(same, e.backEnd));
    return copied == Copied::New ? Copied::CutShort : copied;
}

// What the file holds against the evidence of an earlier build, which does
// not say how far its writes had reached: only the old contents, the new
// ones, or (the old ones going back) the new ones whole are told apart.
Copied CompareWhole(int file, uint64_t size, const RewriteEvidence& e, int* error)
{
    uint64_t digest = 0;
    if (!ContentDigest(file, 0, size, &digest, error))
        return Copied::Unreadable;
    if (size == e.oldSize && digest == e.oldDigest)
        return Copied::Old;
    if (size == e.newSize && digest == e.newDigest)
        return e.state == RewriteEvidence::Restoring ? Copied::CutShort : Copied::New;
    return Copied::Unrecorded;
}

// Whether, by the evidence's record of the program's own writes into the
// file, another wrote it since: its modification time (an earlier build's
// evidence: its change time) is not the one the program's last write left,
// or, where a write of the program's was under way (the one a kill may have
// cut), lies more than a few seconds after the one noted before it. A name
// of the file added, removed or renamed, its mode or an attribute set moves
// the change time alone, and leaves the photograph what the writes left.
bool WrittenSinceByAnother(int fd, const RewriteEvidence& e)
{
    if (!e.reached || (e.state != RewriteEvidence::Copying && e.state != RewriteEvidence::Restoring))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return true;
    const struct timespec& at = e.modified ? st.st_mtim : st.st_ctim;
    const uint64_t s = uint64_t(at.tv_sec), ns = uint64_t(at.tv_nsec);
    const uint64_t noted = e.modified ? e.modifiedSeconds : e.changeSeconds,
                   notedNs = e.modified ? e.modifiedNanoseconds : e.changeNanoseconds;
    const bool before = s < noted || (s == noted && ns < notedNs);
    const bool same = s == noted && ns == notedNs;
    const uint64_t latest = noted + kWriteUnderWaySeconds;
    const bool later = s > latest || (s == latest && ns > notedNs);
    // (A volume that keeps times in whole seconds does not tell a write in
    // the same second as the program's last one.)
    return before || (!same && (e.underWay == 0 || later));
}

// The evidence reads of this process waited for in vain, as each was then
// (device, inode, last write and change): the save that holds it is stopped
// or stuck, and the other reads of the same open (the list's check, the
// preview, the full load, the read ahead) are told so at once instead of
// each waiting its own while. Evidence let go, written (the save went on)
// or replaced (another save) since is waited for again.
struct HeldEvidence {
    dev_t device;
    ino_t inode;
    struct timespec written, changed;
    bool operator==(const HeldEvidence& o) const
    {
        return device == o.device && inode == o.inode && written.tv_sec == o.written.tv_sec &&
               written.tv_nsec == o.written.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};
std::mutex g_heldLock;
std::vector<HeldEvidence> g_held;

// LockEvidenceWithin for the evidence open at fd (es), waiting once for
// each time a save holds it.
int LockEvidenceOnce(int fd, const struct stat& es)
{
    const HeldEvidence seen{es.st_dev, es.st_ino, es.st_mtim, es.st_ctim};
    auto forget = [&] {
        std::lock_guard<std::mutex> l(g_heldLock);
        auto same = [&](const HeldEvidence& h) { return h.device == seen.device && h.inode == seen.inode; };
        g_held.erase(std::remove_if(g_held.begin(), g_held.end(), same), g_held.end());
    };
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        forget();
        return 0;
    }
    if (errno != EWOULDBLOCK)
        return errno;
    {
        std::lock_guard<std::mutex> l(g_heldLock);
        if (std::find(g_held.begin(), g_held.end(), seen) != g_held.end())
            return EWOULDBLOCK;
    }
    const int held = LockEvidenceWithin(fd, kEvidenceWaitMilliseconds);
    if (held == EWOULDBLOCK) {
        forget();
        std::lock_guard<std::mutex> l(g_heldLock);
        g_held.push_back(seen);
    } else if (held == 0) {
        forget();
    }
    return held;
}

// The name of the photograph a backup of the name entry was made beside
// (".NAME.velura-old.XXXXXX", an older build's ".NAME.old.XXXXXX"), or
// empty where entry is neither.
std::string NameBackedUp(const std::string& entry)
{
    for (const std::string infix : {kBackupInfix, ".old."}) {
        const size_t tail = infix.size() + 6;
        if (entry.size() > 1 + tail && entry[0] == '.' &&
            entry.compare(entry.size() - tail, infix.size(), infix) == 0)
            return entry.substr(1, entry.size() - 1 - tail);
    }
    return {};
}

std::string MayBeIn(const std::string& backup)
{
    return "an earlier save of this file was cut short; its previous contents may be in " + backup;
}

// Puts the old contents the backup at b holds back into the file at target
// (the file open at self), marking the evidence at evidence first, so that
// a put-back cut short (killed, or a write error) is finished by the next
// open whatever the file then holds; empty, or why it failed.
std::string PutBack(const std::string& target, const struct stat& self, int b, const std::string& backup,
                    int evidence, const RewriteEvidence& record)
{
    Descriptor t;
    t.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat ts {};
    if (t.fd < 0 || ::fstat(t.fd, &ts) != 0 || ts.st_dev != self.st_dev || ts.st_ino != self.st_ino)
        return "an earlier save of this file was cut short and the file cannot be put back (" +
               std::string(std::strerror(t.fd < 0 ? errno : EBUSY)) + "); its previous contents are in " + backup;
    int r = record.state == RewriteEvidence::Restoring ? 0 : MarkEvidence(evidence, RewriteEvidence::Restoring);
    RewriteEvidence noted = record;
    if (r == 0)
        r = record.reached ? RestoreFromBackupNoted(b, record.oldAt, record.oldSize, t.fd, evidence, &noted)
                           : RestoreFromBackup(b, record.oldAt, record.oldSize, t.fd);
    if (r != 0)
        return "an earlier save of this file was cut short and the file could not be put back (" +
               std::string(std::strerror(r)) + "); its previous contents are in " + backup;
    return {};
}

// The evidence of a rewrite of the file open at fd (self), and what it
// names: dealt with, or named in out->refusal. *handled is the backup the
// evidence names. False when there was no evidence to look at.
bool DealWithEvidence(const std::string& path, const std::string& target, int fd, const struct stat& self,
                      Recovery* out, struct stat* handled)
{
    auto refuse = [&](const std::string& why) {
        if (out->refusal.empty())
            out->refusal = why;
    };
    std::string why;
    // Without a state folder of the user's own no rewrite left evidence
    // the program can trust; evidence in a folder others can write is
    // named, not acted on.
    const std::string folder = RewriteStateFolder(false, &why);
    if (folder.empty()) {
        std::string unknown;
        const std::string path = RewriteStatePath(&unknown);
        struct stat st {};
        const std::string there = path.empty() ? path : EvidencePath(path, VolumeOf(fd, self), uint64_t(self.st_ino));
        if (there.empty())
            return false;
        if (::lstat(there.c_str(), &st) == 0)
            refuse("an earlier save of this file was cut short, and the program's record of it lies where it "
                   "cannot vouch for it (" +
                   why + "): " + there);
        // Another user's folder this one cannot look into may hold the
        // record of a rewrite cut short all the same, and only a file of
        // several names is rewritten in place.
        else if (errno != ENOENT && self.st_nlink > 1)
            refuse("an earlier save of this file may have been cut short, and the program's record of it would "
                   "lie where it cannot be looked at (" +
                   why + "): " + there);
        return !out->refusal.empty();
    }
    // Under the file's volume and inode, whichever device the volume is
    // attached through; an earlier build's evidence under the device number.
    const Volume volume = VolumeOf(fd, self);
    std::string evidence = EvidencePath(folder, volume, uint64_t(self.st_ino));
    Descriptor e;
    e.fd = ::open(evidence.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const bool byVolume = e.fd >= 0;
    if (e.fd < 0) {
        evidence = OlderEvidencePath(folder, uint64_t(self.st_dev), uint64_t(self.st_ino));
        e.fd = ::open(evidence.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (e.fd < 0)
        return false;
    struct stat es {}, again {};
    if (::fstat(e.fd, &es) != 0 || !S_ISREG(es.st_mode) || es.st_nlink != 1 || es.st_uid != ::geteuid() ||
        (es.st_mode & 022) != 0 || es.st_size > (int64_t(1) << 31)) {
        refuse("an earlier save of this file was cut short, and the program's record of it is not its own: " +
               evidence);
        return true;
    }
    // A rewrite that is still running (or a recovery of another read of
    // the file, in this process or another) keeps the evidence locked: the
    // file is dealt with once it has ended, which removes the evidence when
    // it leaves the file whole. A save that holds it longer (stopped, or
    // stuck on a hung disk) is left to finish: nothing is put back under
    // it, the file is read as it is, and OK waits for the next open.
    if (const int held = LockEvidenceOnce(e.fd, es)) {
        refuse(held == EWOULDBLOCK ? std::string(kAnotherSaveRunning)
                                   : "the program's record of a save of this file cannot be locked (" +
                                         std::string(std::strerror(held)) + "): " + evidence);
        return true;
    }
    if (::stat(evidence.c_str(), &again) != 0 || again.st_ino != es.st_ino || again.st_dev != es.st_dev)
        return true;
    std::vector<uint8_t> bytes;
    RewriteEvidence record;
    // Each form only under its own name: this build's of the volume, an
    // earlier build's of the device number.
    const bool read = ReadWholeFile(e.fd, &bytes, &why) && ParseEvidence(bytes, &record);
    const bool ofThisFile =
        read && record.inode == uint64_t(self.st_ino) &&
        (byVolume ? record.byVolume && record.fsid == volume.fsid && record.device == volume.id
                  : !record.byVolume && record.device == uint64_t(self.st_dev));
    if (!ofThisFile) {
        refuse("an earlier save of this file was cut short, and the program's record of it cannot be read: " +
               evidence);
        return true;
    }
    auto removeEvidence = [&] {
        ::unlink(evidence.c_str());
        SyncFolderOf(evidence);
    };
    // The backup the program made for this very file: the one the evidence
    // names (on the file's volume, and the device the file is on now: a
    // copy of the volume attached beside it has the same volume's id), of
    // one link, and the user's own (the effective user's, the file's
    // owner's), that no one else can write.
    auto isTheBackup = [&](int at, const struct stat& bs) {
        const bool same = record.byVolume
                              ? VolumeOf(at, bs).id == record.backupDevice && bs.st_dev == self.st_dev
                              : uint64_t(bs.st_dev) == record.backupDevice;
        return S_ISREG(bs.st_mode) && same && uint64_t(bs.st_ino) == record.backupInode && bs.st_nlink == 1 &&
               bs.st_uid == ::geteuid() && bs.st_uid == self.st_uid && (bs.st_mode & 022) == 0;
    };
    auto holdsTheOldContents = [&](int at, const struct stat& bs) {
        uint64_t stored = 0;
        int error = 0;
        return uint64_t(bs.st_size) == record.oldAt + record.oldSize &&
               ContentDigest(at, record.oldAt, record.oldSize, &stored, &error) && stored == record.oldDigest;
    };
    // Where the volume is mounted now, at the backup's place on it (the
    // same place as the file's under another mount point).
    std::string backup = WhereNow(fd, record.backup, record.backupPlace);
    Descriptor b;
    b.fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int notOpened = b.fd < 0 ? errno : 0;
    struct stat bs {};
    // A file made later under the inode of the one the evidence is of: told
    // by its birth time, or (this build's evidence) by the inode's
    // generation where the file system keeps no birth time. The evidence is
    // of a photograph no name holds now, and names nothing of this one. It
    // goes only where its backup lies at its place on this volume, which
    // proves the volume its own: another volume made under the same UUID
    // (mkfs's -U) holds files of its own under the same inodes, and the
    // record is of the first one's photograph, to be put back there.
    uint64_t bornS = 0, bornNs = 0;
    BirthTimeOf(fd, &bornS, &bornNs);
    if (((bornS || bornNs || record.birthSeconds || record.birthNanoseconds) &&
         (bornS != record.birthSeconds || bornNs != record.birthNanoseconds)) ||
        (record.byVolume && record.generation != GenerationOf(fd))) {
        if (b.fd >= 0 && ::fstat(b.fd, &bs) == 0 && isTheBackup(b.fd, bs))
            removeEvidence();
        return true;
    }
    // Where no mount of the volume reaches the backup's place while the
    // file's own is known (only a folder of the drive bound, as a sandbox
    // does, or the drive's own mount undone), the backup has not moved: it
    // lies on the drive, out of reach from here, and is put back once the
    // drive is mounted whole. The record stays for that open.
    auto outOfReach = [&] {
        return !record.backupPlace.empty() && PathsOfPlace(fd, record.backupPlace).empty() &&
               !PlaceOnVolume(fd, Resolved(target)).empty();
    };
    auto refuseOutOfReach = [&] {
        refuse("an earlier save of this file was cut short, and its backup lies on the drive out of reach from "
               "here: only a folder of the drive is mounted, not the drive whole; once the drive is mounted "
               "whole, the next open puts the file back; its previous contents are in " +
               record.backupPlace + " on the drive (" + record.backup + " when it was saved)");
    };
    if (b.fd < 0) {
        const bool cut = record.state == RewriteEvidence::Copying || record.state == RewriteEvidence::Restoring;
        if (notOpened != ENOENT && notOpened != ENOTDIR) {
            refuse(MayBeIn(backup));
            return true;
        }
        if (!cut || HoldsExactly(fd, uint64_t(self.st_size), record.oldSize, record.oldDigest)) {
            // The file was whole, or is whole again (the backup copied back
            // over it by hand, then removed): nothing is missing, and its
            // mark goes too.
            RemoveRewriteMark(fd);
            removeEvidence();
            return true;
        }
        if (outOfReach()) {
            refuseOutOfReach();
            return true;
        }
        // Not at its path: looked for by its volume and inode where a
        // folder renamed (or the backup renamed in its folder) holds it.
        bool folderThere = false;
        struct stat found {};
        const std::string moved = FindMovedBackup(
            backup, record.backupInode, SplitPath(target).folder,
            [&](int at, const struct stat& st) {
                found = st;
                return isTheBackup(at, st);
            },
            &folderThere);
        if (moved.empty()) {
            if (folderThere) {
                // (Kept as it is, the file is still refused by its mark
                // where it bears one, until that goes too.)
                const bool marked = ::fgetxattr(fd, kRewriteMarkAttribute, nullptr, 0) > 0;
                refuse("an earlier save of this file was cut short, and its previous contents (" + backup +
                       ") are gone, so nothing can put the file back: once it holds them again (from a copy of "
                       "your own), the next open takes it as mended; to keep it as it is instead, remove the "
                       "program's record of that save, " +
                       evidence + (marked ? ", and the file's attribute " + std::string(kRewriteMarkAttribute) : ""));
            } else {
                refuse("an earlier save of this file was cut short; its previous contents were kept in " + backup +
                       ", which is not there now, and a moved or renamed folder may hold them; open the photograph "
                       "through its name in that folder, or give the folder its old name again, and the file is put "
                       "back from there");
            }
            return true;
        }
        // In the photograph's own folder under its own name (the folder
        // renamed or moved with the photograph in it, the drive perhaps
        // mounted elsewhere as well), the backup is the one the save left
        // beside it, and goes back as from its old place, by the same
        // judgement. Moved anywhere else by hand, it is only named: what
        // lies beside it is no longer the photograph it was made for.
        const Split movedAt = SplitPath(moved);
        const std::string photographThere = movedAt.folder + "/" + NameBackedUp(movedAt.name);
        struct stat there {};
        if (movedAt.name == SplitPath(backup).name && !NameBackedUp(movedAt.name).empty() &&
            ::lstat(photographThere.c_str(), &there) == 0 && there.st_dev == self.st_dev &&
            there.st_ino == self.st_ino) {
            backup = moved;
            b.fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (b.fd < 0) {
                refuse(MayBeIn(backup));
                return true;
            }
        } else {
            Descriptor m;
            m.fd = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            *handled = found;
            const std::string kept = "an earlier save of this file was cut short, and its backup is no longer "
                                     "where it was kept (" +
                                     backup + "): " +
                                     (movedAt.folder == SplitPath(backup).folder ? "it was renamed"
                                                                                  : "another folder holds it") +
                                     ", and nothing is put back from there";
            if (!(m.fd >= 0 && holdsTheOldContents(m.fd, found)))
                refuse(kept + "; its previous contents may be in " + moved);
            else if (record.oldAt != 0)
                refuse(kept + "; its previous contents are in " + moved + WayOutFrom(moved, record.oldAt));
            else
                refuse(kept + WayOutFrom(moved));
            return true;
        }
    }
    if (::fstat(b.fd, &bs) != 0 || !isTheBackup(b.fd, bs)) {
        if (outOfReach())
            refuseOutOfReach();
        else
            refuse(MayBeIn(backup));
        return true;
    }
    *handled = bs;
    if (::flock(b.fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    // The file is whole from here on: so says the evidence first, so that a
    // kill between the two removals leaves nothing to refuse.
    auto removeBoth = [&] {
        if (record.state != RewriteEvidence::Done)
            MarkEvidence(e.fd, RewriteEvidence::Done);
        RemoveRewriteMark(fd);
        ::unlink(backup.c_str());
        SyncFolderOf(backup);
        removeEvidence();
    };
    // Not begun (the file untouched), or done (the new contents were on the
    // disk; whatever changed the file since stays).
    if (record.state == RewriteEvidence::Backing || record.state == RewriteEvidence::Done) {
        removeBoth();
        return true;
    }
    int err = 0;
    if (!holdsTheOldContents(b.fd, bs)) {
        refuse(MayBeIn(backup));
        return true;
    }
    // Only what the program's own writes can leave goes back: a copy cut
    // short, or (the old contents going back) a put-back cut short over one,
    // each as far as the evidence says it had reached, and no one's write
    // since.
    // A put-back begun here notes where the copy was found to have reached,
    // so that what it leaves, should it be cut short in turn, is told
    // apart from a later edit as closely as the copy's own cut.
    std::pair<uint64_t, uint64_t> reach{record.copyAt, record.copyEnd};
    Copied copied = !record.reached ? CompareWhole(fd, uint64_t(self.st_size), record, &err)
                    : record.state == RewriteEvidence::Restoring
                        ? CompareWithPutBack(fd, uint64_t(self.st_size), b.fd, record, &err)
                        : CompareWithCopy(fd, uint64_t(self.st_size), b.fd, record, &err, 0, &reach);
    record.copyAt = reach.first, record.copyEnd = reach.second;
    if (copied == Copied::CutShort && WrittenSinceByAnother(fd, record))
        copied = Copied::Neither;
    switch (copied) {
    case Copied::Old:
    case Copied::New:
        removeBoth();
        return true;
    case Copied::Neither:
        refuse("an earlier save of this file was cut short, and the file has been changed since; its previous "
               "contents are in " +
               backup + WayOutFrom(backup, record.oldAt));
        return true;
    case Copied::Unrecorded:
        refuse("an earlier save of this file was cut short, and the program's record of it (an earlier "
               "version's) does not say how far it had written; its previous contents are in " +
               backup + WayOutFrom(backup, record.oldAt));
        return true;
    case Copied::Unreadable:
        refuse("an earlier save of this file was cut short and the file cannot be read (" +
               std::string(std::strerror(err)) + "); its previous contents are in " + backup);
        return true;
    case Copied::CutShort:
        break;
    }
    if (const std::string failed = PutBack(target, self, b.fd, backup, e.fd, record); !failed.empty()) {
        refuse(failed);
        return true;
    }
    removeBoth();
    out->restored = "Restored " + path +
                    ": an earlier save of this file was cut short, and its previous contents were put back from " +
                    backup;
    return true;
}

// The backups beside the file's name (at) under the program's own name for
// them, of the user's own, that the evidence did not name (handled): a
// rewrite's whose evidence is gone (the state folder removed, or the rewrite
// killed before it wrote any). One that holds anything refuses the file
// with its place; an empty one holds nothing to lose and stays (a rewrite
// killed before it began has its own removed by its note). Files that only
// look like a backup (another user's, another pattern, an older build's
// name) are not the program's to judge: they stay, and never refuse.
void DealWithBackupsBeside(const Split& at, const struct stat& handled, Recovery* out)
{
    const std::string own = "." + at.name + kBackupInfix;
    for (const std::string& backup :
         Siblings(at, [&](const std::string& entry) { return MatchesPattern(entry, own); })) {
        Descriptor b;
        b.fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat bs {};
        if (b.fd < 0 || ::fstat(b.fd, &bs) != 0 || !S_ISREG(bs.st_mode) || bs.st_uid != ::geteuid())
            continue;
        if (bs.st_dev == handled.st_dev && bs.st_ino == handled.st_ino)
            continue;
        // A rewrite that is still running keeps its backup locked.
        if (::flock(b.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (bs.st_size == 0)
            continue;
        if (out->refusal.empty())
            out->refusal = "an earlier save of this file was cut short, and the program's record of it cannot be "
                           "found; its previous contents may be in " +
                           backup;
    }
}

} // namespace

Recovery RecoverInterruptedRewrite(const std::string& path)
{
    Recovery out;
    const std::string target = Resolved(path);
    const Split at = SplitPath(target);
    struct stat handled {}, self {};
    bool known = false;
    {
        Descriptor t;
        t.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        known = t.fd >= 0 && ::fstat(t.fd, &self) == 0;
        if (known && S_ISREG(self.st_mode)) {
            // Without the program's record (no state folder, or another
            // one), the file's own mark may still name the backup.
            if (!DealWithEvidence(path, target, t.fd, self, &out, &handled) && out.refusal.empty()) {
                // The temporary the mark names goes first, as its note would.
                RemoveMarkedTemporary(t.fd, self, at.folder);
                out.refusal = RewriteMarkRefusal(t.fd, self, at.folder);
            }
            RemoveNotedTemporaries(t.fd, self, at.folder);
        }
    }
    if (!known)
        known = ::stat(target.c_str(), &self) == 0;
    if (known)
        DealWithBackupsBeside(at, handled, &out);
    return out;
}

void AddRestoreNotice(const std::string& text)
{
    if (!t_restoreNotices.empty())
        t_restoreNotices += "\n";
    t_restoreNotices += text;
}

std::string TakeRestoreNotices()
{
    std::string taken;
    taken.swap(t_restoreNotices);
    return taken;
}

namespace {

// What became of a temporary a sweep looked at.
enum class Swept { Removed, NotThere, Kept };

const char* KindOf(const Volume& v) { return v.fsid ? "fs" : "dev"; }

// As a note names the file open at fd, by its volume (byVolume) or by its
// device number, as an earlier build's note did.
NotedTemporary NotedOf(int fd, const struct stat& st, bool byVolume = true)
{
    NotedTemporary n;
    if (byVolume) {
        const Volume v = VolumeOf(fd, st);
        n.kind = KindOf(v), n.device = v.id;
    } else {
        n.device = uint64_t(st.st_dev);
    }
    n.inode = uint64_t(st.st_ino);
    BirthTimeOf(fd, &n.bornS, &n.bornNs);
    n.born = n.bornS || n.bornNs;
    if (!n.born) {
        n.size = uint64_t(st.st_size);
        n.changedS = uint64_t(st.st_ctim.tv_sec), n.changedNs = uint64_t(st.st_ctim.tv_nsec);
    }
    n.generation = GenerationOf(fd);
    return n;
}

bool SameNoted(const NotedTemporary& a, const NotedTemporary& b)
{
    return std::strcmp(a.kind, b.kind) == 0 && a.device == b.device && a.inode == b.inode && a.born == b.born &&
           a.bornS == b.bornS && a.bornNs == b.bornNs && a.size == b.size && a.changedS == b.changedS &&
           a.changedNs == b.changedNs &&
           (a.generation == b.generation || !a.generationKnown || !b.generationKnown);
}

} // namespace

std::string NotedName(const NotedTemporary& n)
{
    char name[160];
    using U = unsigned long long;
    if (n.born && n.generationKnown)
        std::snprintf(name, sizeof name, "%s%llx-%llx-b%llx.%llx-g%llx", n.kind, U(n.device), U(n.inode),
                      U(n.bornS), U(n.bornNs), U(n.generation));
    else if (n.born)
        std::snprintf(name, sizeof name, "%s%llx-%llx-b%llx.%llx", n.kind, U(n.device), U(n.inode), U(n.bornS),
                      U(n.bornNs));
    else
        std::snprintf(name, sizeof name, "%s%llx-%llx-s%llx-c%llx.%llx-g%llx", n.kind, U(n.device), U(n.inode),
                      U(n.size), U(n.changedS), U(n.changedNs), U(n.generation));
    return name;
}

bool ParseNoted(const std::string& text, NotedTemporary* n)
{
    unsigned long long v[6] = {};
    NotedTemporary got;
    for (const char* kind : {"fs", "dev"})
        if (text.compare(0, std::strlen(kind), kind) == 0)
            got.kind = kind;
    const char* numbers = text.c_str() + std::strlen(got.kind);
    const int bornFields = std::sscanf(numbers, "%llx-%llx-b%llx.%llx-g%llx", &v[0], &v[1], &v[2], &v[3], &v[4]);
    if (bornFields == 5 || bornFields == 4) {
        got.device = v[0], got.inode = v[1], got.born = true, got.bornS = v[2], got.bornNs = v[3];
        got.generationKnown = bornFields == 5;
        got.generation = got.generationKnown ? v[4] : 0;
    } else if (std::sscanf(numbers, "%llx-%llx-s%llx-c%llx.%llx-g%llx", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) ==
               6) {
        got.device = v[0], got.inode = v[1], got.size = v[2], got.changedS = v[3], got.changedNs = v[4];
        got.generation = v[5];
    } else {
        return false;
    }
    if (NotedName(got) != text)
        return false;
    *n = got;
    return true;
}

namespace {

// Removes the file at path when it is the very one the note names (noted)
// and an interrupted save left it: a regular file of one link, the user's
// own (another user's file of that name is theirs to keep), that no save
// holds locked, and (emptyOnly) empty. NotThere when the file the note
// names is gone, whatever now lies under its name: that stays.
Swept RemoveIfNoted(const std::string& path, const NotedTemporary& noted, bool emptyOnly)
{
    Descriptor f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {}, named {};
    if (f.fd < 0)
        return errno == ENOENT || errno == ELOOP ? Swept::NotThere : Swept::Kept;
    if (::fstat(f.fd, &st) != 0)
        return Swept::Kept;
    if (!SameNoted(NotedOf(f.fd, st, *noted.kind != '\0'), noted))
        return Swept::NotThere;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (emptyOnly && st.st_size != 0))
        return Swept::Kept;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0)
        return Swept::Kept;
    // The name still names that file, and no other put there meanwhile.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return Swept::Kept;
    ::unlink(path.c_str());
    return Swept::Removed;
}

// Whether entry is named as one of the writer's files of some file under
// infix: ".NAME.velura-new.XXXXXX" (a temporary), ".NAME.velura-old.XXXXXX"
// (a backup).
bool NamedAs(const std::string& entry, const char* infix)
{
    const size_t n = std::strlen(infix);
    return entry.size() > 1 + n + 6 && entry[0] == '.' && MatchesPattern(entry.substr(entry.size() - n - 6), infix);
}

// The notes of a file's temporaries in the state folder begin with the
// file's volume (an earlier build's, its device number: kind "") and inode;
// the temporary's own follow (NotedName).
std::string NotePrefix(const char* kind, uint64_t device, uint64_t inode)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%llx-%llx.temporary-", kind, static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    return name;
}

// Whether the folder at path lies on the volume a note names its file on.
bool OnTheNotedVolume(const std::string& folder, const NotedTemporary& noted)
{
    Descriptor d;
    d.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0)
        return false;
    if (*noted.kind == '\0')
        return uint64_t(st.st_dev) == noted.device;
    const Volume v = VolumeOf(d.fd, st);
    return std::strcmp(KindOf(v), noted.kind) == 0 && v.id == noted.device;
}

// Looks for the file a note names (target) of the file open at fd: at its
// place on the volume, through each mount of it now, and at its path; then
// where a moved or renamed folder holds it (FindMovedBackup, beside the name
// the file was opened by, opened). Whether the note is done with: the file
// removed, or looked for on its own volume and not there. A folder not
// there, or on another volume now (another drive at the old mount point),
// says nothing of the file: the note stays for an open that reaches it.
bool SweepNoted(int fd, const NoteTarget& target, const NotedTemporary& noted, bool emptyOnly, const std::string& opened)
{
    std::vector<std::string> paths = PathsOfPlace(fd, target.place);
    if (std::find(paths.begin(), paths.end(), target.path) == paths.end())
        paths.push_back(target.path);
    bool looked = false;
    for (const std::string& path : paths) {
        const Swept swept = RemoveIfNoted(path, noted, emptyOnly);
        if (swept != Swept::NotThere)
            return swept == Swept::Removed;
        looked = looked || OnTheNotedVolume(SplitPath(path).folder, noted);
    }
    bool folderThere = false;
    const std::string moved = FindMovedBackup(
        paths.front(), noted.inode, opened,
        [&](int at, const struct stat& st) { return SameNoted(NotedOf(at, st, *noted.kind != '\0'), noted); },
        &folderThere);
    // Only under its own name: a folder moved or renamed keeps the names in
    // it, while the temporary of a save that ended is the photograph now,
    // renamed over it in the same folder (a save killed before its note went,
    // or another's note under a reused inode, finds it there by inode).
    if (!moved.empty() && SplitPath(moved).name == SplitPath(target.path).name) {
        const Swept swept = RemoveIfNoted(moved, noted, emptyOnly);
        if (swept != Swept::NotThere)
            return swept == Swept::Removed;
    }
    return looked;
}

// The note of the temporary open at fd (its path absolute) of the file,
// made in the state folder (created where create says): its path, or empty.
std::string MakeNote(const std::string& temporary, int fd, const struct stat& file, bool create)
{
    struct stat st {};
    std::string why;
    if (temporary.empty() || temporary[0] != '/' || ::fstat(fd, &st) != 0)
        return {};
    const std::string folder = RewriteStateFolder(create, &why);
    if (folder.empty())
        return {};
    // (The temporary lies beside the file, on its volume.)
    const Volume volume = VolumeOf(fd, st);
    const std::string note = folder + "/" + NotePrefix(KindOf(volume), volume.id, uint64_t(file.st_ino)) +
                             NotedName(NotedOf(fd, st));
    // (Both paths in one link may be longer than a link holds: the path
    // alone, then.)
    const std::string target = NoteTargetText(NoteTarget{temporary, PlaceOnVolume(fd, temporary)});
    if (::symlink(target.c_str(), note.c_str()) != 0 &&
        (errno != ENAMETOOLONG || ::symlink(temporary.c_str(), note.c_str()) != 0))
        return errno == EEXIST ? note : std::string();
    return note;
}

} // namespace

void RemoveNotedTemporaries(int fd, const struct stat& file, const std::string& opened)
{
    std::string why;
    const std::string folder = RewriteStateFolder(false, &why);
    if (folder.empty())
        return;
    // This build's notes of the file by its volume, an earlier build's by
    // the device number (each naming its temporary the same way).
    const Volume volume = VolumeOf(fd, file);
    const std::string byVolume = NotePrefix(KindOf(volume), volume.id, uint64_t(file.st_ino)),
                      byDevice = NotePrefix("", uint64_t(file.st_dev), uint64_t(file.st_ino));
    for (const std::string& note : Siblings(Split{folder, ""}, [&](const std::string& entry) {
             return entry.compare(0, byVolume.size(), byVolume) == 0 || entry.compare(0, byDevice.size(), byDevice) == 0;
         })) {
        const std::string entry = note.substr(folder.size() + 1);
        const bool earlier = entry.compare(0, byDevice.size(), byDevice) == 0;
        NotedTemporary noted;
        if (!ParseNoted(entry.substr(earlier ? byDevice.size() : byVolume.size()), &noted) ||
            (*noted.kind == '\0') != earlier)
            continue;
        std::vector<char> link(4097);
        const ssize_t n = ::readlink(note.c_str(), link.data(), link.size());
        NoteTarget target;
        if (n <= 0 || size_t(n) >= link.size() || !ParseNoteTarget(std::string(link.data(), size_t(n)), &target))
            continue;
        const std::string name = target.path.substr(target.path.find_last_of('/') + 1);
        // A backup goes only empty (a rewrite killed before its evidence):
        // one that holds anything is the evidence's to deal with.
        const bool backup = NamedAs(name, kBackupInfix);
        if (!backup && !NamedAs(name, kTemporaryInfix))
            continue;
        if (SweepNoted(fd, target, noted, backup, opened))
            ::unlink(note.c_str());
    }
}

std::string NoteTargetText(const NoteTarget& t)
{
    return t.place.empty() ? t.path : std::to_string(t.place.size()) + ":" + t.place + t.path;
}

bool ParseNoteTarget(const std::string& text, NoteTarget* t)
{
    NoteTarget got;
    if (text.empty() || text[0] == '/') {
        got.path = text;
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 4)
            return false;
        uint64_t length = 0;
        for (size_t i = 0; i < colon; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            length = length * 10 + uint64_t(text[i] - '0');
        }
        if (length > text.size() - colon - 1)
            return false;
        got.place = text.substr(colon + 1, size_t(length));
        got.path = text.substr(colon + 1 + size_t(length));
        if (got.place.empty() || got.place[0] != '/')
            return false;
    }
    if (got.path.empty() || got.path[0] != '/' || got.path.find('\0') != std::string::npos ||
        got.place.find('\0') != std::string::npos || NoteTargetText(got) != text)
        return false;
    *t = got;
    return true;
}

std::string NoteTemporary(const std::string& temporary, int fd, const struct stat& file)
{
    return MakeNote(temporary, fd, file, true);
}

void TemporaryNote::Renew(const std::string& temporary, int fd, const struct stat& file)
{
    if (path.empty())
        return;
    const std::string renewed = MakeNote(temporary, fd, file, false);
    if (renewed.empty() || renewed == path)
        return;
    ::unlink(path.c_str());
    path = renewed;
}

void TemporaryNote::Note(const std::string& temporary, int fd, const struct stat& file)
{
    struct stat st {};
    path = NoteTemporary(temporary, fd, file);
    if (path.empty() || ::fstat(fd, &st) != 0)
        return;
    this->temporary = temporary;
    device = uint64_t(st.st_dev), inode = uint64_t(st.st_ino);
}

TemporaryNote::~TemporaryNote()
{
    if (path.empty())
        return;
    // The temporary still there under its name (its removal failed: the
    // drive pulled or failing), or not to be looked at, keeps its note, so
    // that the next open, wherever the volume is mounted then, removes it.
    struct stat st {};
    if (!temporary.empty() && (::lstat(temporary.c_str(), &st) == 0
                                   ? uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode
                                   : errno != ENOENT && errno != ENOTDIR))
        return;
    ::unlink(path.c_str());
}

} // namespace VQ::Host::App::ImageFiles
