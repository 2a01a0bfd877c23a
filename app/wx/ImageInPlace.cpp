// Saving over a file that has other names (hard links): a rename would give
// the path a new file and leave the other names with the old photograph, so
// the complete new file is copied into the old one in place. The old bytes
// are first copied to a sibling backup, which is on the disk under its name
// before the first new byte goes in, and the new size is reserved, so that a
// failure while the new bytes go in can put the old ones back. The evidence
// of the rewrite (the file's device and inode, the backup's, the digests of
// the old contents and of the new ones block by block) goes to the user's
// own state folder before the backup's old bytes and again before the copy,
// so that after a kill or a power cut the next open, by any name of the
// file, can tell a copy cut short from a finished one and the program's
// backup from a file that only looks like it (ImageLeftovers.cpp).
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

// Where each write into the file is noted (RecordWrite): the evidence open
// at evidence, its trailer at offset, the record whose fields of the pass
// (the copy's, or with putBack the put-back's) follow the writes.
// A failed note of the record is kept in *failed (its error, the first).
struct Noted {
    int evidence = -1;
    uint64_t offset = 0;
    RewriteEvidence* record = nullptr;
    bool putBack = false;
    int* failed = nullptr;
    uint64_t& At() const { return putBack ? record->backAt : record->copyAt; }
    uint64_t& End() const { return putBack ? record->backEnd : record->copyEnd; }
    // Before a write into out of the bytes from at to end (none, for a
    // truncation or the like): the writes so far reached at. A later pass
    // over bytes an earlier one wrote (a put-back after one cut short)
    // only lengthens what is known.
    int Begin(int out, uint64_t at, uint64_t end, uint64_t* before) const
    {
        if (evidence < 0)
            return 0;
        *before = End();
        At() = std::max(At(), at);
        End() = std::max({End(), At(), end});
        record->underWay = 1;
        return Told(RecordWrite(evidence, offset, out, *record));
    }
    // After it, however it ended: the writes reached reached, and what the
    // one under way had not reached is not in question. (After a write
    // into the file that failed, the file's error is the one the copy
    // answers; the note's is not kept.)
    int Ended(int out, uint64_t reached, uint64_t before, bool fileFailed = false) const
    {
        if (evidence < 0)
            return 0;
        At() = std::max(At(), reached);
        End() = std::max(before, At());
        record->underWay = 0;
        const int e = RecordWrite(evidence, offset, out, *record);
        return fileFailed ? e : Told(e);
    }
    int Told(int e) const
    {
        if (e && failed && !*failed)
            *failed = e;
        return e;
    }
};

// Copies size bytes of in from offset inAt to out at offset outAt, every
// call checked; 0 or the system's error.
int CopyContents(int in, uint64_t inAt, int out, uint64_t outAt, uint64_t size, const Noted& noted = {})
{
    std::vector<uint8_t> buffer(size_t(1) << 20);
    uint64_t at = 0;
    while (at < size) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - at));
        ssize_t got;
        do
            got = ::pread(in, buffer.data(), want, off_t(inAt + at));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO; // the source is shorter than it was
        size_t done = 0;
        uint64_t before = 0;
        if (const int e = noted.Begin(out, outAt + at, outAt + at + uint64_t(got), &before))
            return e;
        while (done < size_t(got)) {
            const ssize_t put =
                ::pwrite(out, buffer.data() + done, size_t(got) - done, off_t(outAt + at + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                const int e = put < 0 ? errno : ENOSPC;
                noted.Ended(out, outAt + at + done, before, true);
                return e;
            }
            done += size_t(put);
        }
        if (const int e = noted.Ended(out, outAt + at + done, before))
            return e;
        at += uint64_t(got);
    }
    return 0;
}

// Makes out hold exactly the size bytes of in from offset inAt, on the disk.
int Replace(int in, uint64_t inAt, int out, uint64_t size, const Noted& noted = {})
{
    if (const int e = CopyContents(in, inAt, out, 0, size, noted))
        return e;
    uint64_t before = 0;
    if (const int e = noted.Begin(out, size, size, &before))
        return e;
    const int e = ::ftruncate(out, off_t(size)) != 0 || ::fsync(out) != 0 ? errno : 0;
    const int n = noted.Ended(out, size, before);
    return e ? e : n;
}

// Why a rewrite cannot begin where evidence of the file lies already: a
// save of the file running now (through another name, or in another
// process) holds its evidence; evidence no one holds is an earlier save's,
// cut short. Removing a running save's evidence would take away what
// protects the file should that save be cut short, so it is not offered.
std::string EvidenceInTheWay(const std::string& evidence)
{
    if (EvidenceHeld(evidence))
        return kAnotherSaveRunning;
    return "an earlier save of this file was cut short; the program's record of it is " + evidence;
}

// Why the record of a rewrite (bytes long, at its largest) could not be
// written into the state folder: no room there, or the system's error.
std::string RecordFailure(const std::string& folder, int error, uint64_t bytes)
{
    if (error == ENOSPC || error == EDQUOT) {
        // In megabytes of a million bytes, to a tenth, rounded up: the room
        // to make. The number and its unit are held together by a no-break
        // space, so that no box breaks the line between them. After the
        // box the program has ended: the user starts it again.
        const uint64_t tenths = (bytes + 99999) / 100000;
        return "the program's state folder " + folder + " has no room for its record of this save (" +
               std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
               "\u00a0MB); make room there, or set VELURA_STATE_DIR to a folder with room, then open the "
               "photograph again and press OK";
    }
    return "the program's record of this save in its state folder " + folder + " could not be written (" +
           std::strerror(error) + ")";
}

} // namespace

Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close(fd);
}

int SyncFolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    const int e = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return e;
}

int RestoreFromBackup(int backup, uint64_t at, uint64_t size, int target)
{
    return Replace(backup, at, target, size);
}

int RestoreFromBackupNoted(int backup, uint64_t at, uint64_t size, int target, int evidence, RewriteEvidence* record)
{
    return Replace(backup, at, target, size, Noted{evidence, WrittenOffset(*record), record, true});
}

bool RewriteInPlace(const std::string& from, const std::string& target, const struct stat& original,
                    FileIdentity* after, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    Descriptor t, n, b, e;
    t.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (t.fd < 0)
        return fail(std::strerror(errno));
    struct stat old {}, fresh {};
    if (::fstat(t.fd, &old) != 0)
        return fail(std::strerror(errno));
    if (old.st_dev != original.st_dev || old.st_ino != original.st_ino || !S_ISREG(old.st_mode))
        return fail("the file was changed by another program after it was read");
    n.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (n.fd < 0 || ::fstat(n.fd, &fresh) != 0)
        return fail(std::strerror(errno));
    std::string why;
    const std::string folder = RewriteStateFolder(true, &why);
    if (folder.empty())
        return fail("the program's state folder cannot be used (" + why + ")");
    RewriteEvidence evidence;
    // By the volume, not the device it is attached through now, so that the
    // next open finds the evidence after the volume comes back as another.
    const Volume volume = VolumeOf(t.fd, old);
    evidence.device = volume.id;
    evidence.fsid = volume.fsid;
    evidence.inode = uint64_t(old.st_ino);
    evidence.generation = GenerationOf(t.fd);
    BirthTimeOf(t.fd, &evidence.birthSeconds, &evidence.birthNanoseconds);
    evidence.oldSize = uint64_t(old.st_size);
    evidence.newSize = uint64_t(fresh.st_size);
    // Its table of the new contents' pieces split at the old end.
    evidence.splitAtOldEnd = true;

    // The record must fit in the state folder before anything is made or
    // touched, or a folder short of room would stop the rewrite once the
    // backup is written and the file marked: room for it at its largest (a
    // digest of every block and piece of the new contents) is taken now,
    // and the record of the copy goes into it. What the user is told to
    // make room for counts the first, small record too.
    const std::string resolved = Resolved(target), pattern = BackupPattern(resolved);
    // (The record also holds the backup's place on the volume: the file's
    // place, its name made the backup's.)
    if (const std::string place = PlaceOnVolume(t.fd, resolved); !place.empty())
        evidence.backupPlace.assign(place.size() + pattern.size() - resolved.size(), 'X');
    RewriteEvidence first = evidence;
    first.backup.assign(pattern.size(), 'X');
    const uint64_t largest = LargestEvidenceBytes(evidence, pattern.size());
    const uint64_t recordBytes = largest + EvidenceBytes(first).size();
    EvidenceRoom room;
    if (const int r = ReserveEvidence(folder, largest, &room))
        return fail(RecordFailure(folder, r, recordBytes));

    // The old bytes, kept beside the file until the new ones are in (by its
    // resolved name, which the evidence keeps for every name of the file),
    // byte for byte: what the user finds there is the photograph as it was.
    // The backup stays locked while this rewrite runs, so that the next open
    // in another process leaves it to this one.
    std::string backup;
    b.fd = MakeLockedSibling(pattern, &backup);
    if (b.fd < 0)
        return fail(std::strerror(errno));
    std::string evidencePath = EvidencePath(folder, volume, evidence.inode);
    bool evidenceMade = false;
    // Noted where an open through any name of the file finds it, should
    // this rewrite be killed before its evidence names it.
    TemporaryNote backupNote;
    // On a failure the backup goes while the file holds what it held, and
    // the evidence after it; a backup kept keeps its evidence. The file is
    // whole then: so says the evidence, and the mark goes before the backup,
    // so that a mark never names a backup that was removed. Where the
    // evidence cannot say so (the state folder failing), all three stay for
    // the next open, which finds the file whole and removes them: the
    // evidence would otherwise name a backup that is gone.
    struct RemoveBackup {
        std::string* path;
        std::string* evidence;
        bool* made;
        const int* file;
        const int* record;
        ~RemoveBackup()
        {
            if (path->empty())
                return;
            if (*made && *record >= 0 && MarkEvidence(*record, RewriteEvidence::Done) != 0)
                return;
            if (*file >= 0)
                RemoveRewriteMark(*file);
            ::unlink(path->c_str());
            SyncFolderOf(*path);
            if (*made) {
                ::unlink(evidence->c_str());
                SyncFolderOf(*evidence);
            }
        }
    } removeBackup{&backup, &evidencePath, &evidenceMade, &t.fd, &e.fd};
    struct stat bs {};
    if (::fstat(b.fd, &bs) != 0)
        return fail(std::strerror(errno));
    backupNote.Note(backup, b.fd, old);
    evidence.backup = backup;
    // And by its place on the volume, which a mount elsewhere keeps.
    evidence.backupPlace = PlaceOnVolume(b.fd, backup);
    evidence.backupDevice = VolumeOf(b.fd, bs).id;
    evidence.backupInode = uint64_t(bs.st_ino);
    // The evidence that this rewrite began, before the old bytes go in: a
    // rewrite killed from here on leaves a backup the next open can tell
    // for its own, by whichever name; one killed sooner leaves it empty.
    if (const int w = WriteEvidence(folder, evidence, false, &e.fd))
        return fail(w == EEXIST ? EvidenceInTheWay(evidencePath) : RecordFailure(folder, w, recordBytes));
    evidenceMade = true;
    // The evidence names the backup from here on.
    if (!backupNote.path.empty() && ::unlink(backupNote.path.c_str()) == 0)
        backupNote.path.clear();
    if (const int c = CopyContents(t.fd, 0, b.fd, 0, evidence.oldSize))
        return fail(std::strerror(c));
    int err = 0;
    if (!ContentDigest(b.fd, 0, evidence.oldSize, &evidence.oldDigest, &err))
        return fail(std::strerror(err));
    // The new contents' digest whole and block by block, in the order the
    // copy writes them; piece by piece, split at the old end, and after it
    // byte for byte to the end of its piece.
    evidence.newAfterOldEnd.resize(size_t(AfterOldEndBytes(evidence.oldSize, evidence.newSize)));
    if (!ContentDigest(n.fd, 0, evidence.newSize, &evidence.newDigest, &err, &evidence.newBlocks) ||
        !PieceDigests(n.fd, evidence.newSize, PieceSplit(evidence), &evidence.newPieces, &err))
        return fail(std::strerror(err));
    if (!evidence.newAfterOldEnd.empty() && !ReadFileAt(n.fd, evidence.oldSize, evidence.newAfterOldEnd.data(),
                                                        evidence.newAfterOldEnd.size()))
        return fail(std::strerror(errno ? errno : EIO));
    // The backup and its name reach the disk, and the evidence of the copy
    // (the digest that tells a whole backup from one cut short), before the
    // file is touched.
    if (::fsync(b.fd) != 0)
        return fail(std::strerror(errno));
    if (const int s = SyncFolderOf(backup))
        return fail(std::strerror(s));
    // The mark on the file itself, for the names of the file an open
    // reaches without this state folder; where the file system keeps none,
    // only the state folder knows. Beside it, the writer's temporary this
    // copy reads from, which the state folder's note alone names otherwise.
    SetTemporaryMark(t.fd, n.fd, from, resolved, evidence);
    if (SetRewriteMark(t.fd, evidence) == 0 && ::fsync(t.fd) != 0)
        return fail(std::strerror(errno));
    evidence.state = RewriteEvidence::Copying;
    // From here on, how far the copy (and a put-back after it) had reached
    // and the file's change and modification times after each of this
    // rewrite's writes into it, on every volume: the next open compares the
    // file with exactly what they can have left, and a change made since by
    // another program is not taken for one of them. (Noted in the page
    // cache, not synced: after a kill the note and the file's bytes are as
    // the writes left them; after a power cut, bytes on the disk that the
    // note does not describe only make the file not match, and the backup
    // is named.)
    evidence.reached = evidence.modified = true;
    if (!NoteFileTimes(t.fd, &evidence))
        return fail(std::strerror(errno));
    if (const int w = WriteEvidence(folder, evidence, true, &e.fd, &room))
        return fail(RecordFailure(folder, w, recordBytes));
    int recordFailed = 0;
    const Noted noted{e.fd, WrittenOffset(evidence), &evidence, false, &recordFailed};
    const Noted putBack{e.fd, WrittenOffset(evidence), &evidence, true, &recordFailed};

    // Room for the new bytes before any of them is written, where the file
    // system can promise it.
    if (evidence.newSize > evidence.oldSize) {
        uint64_t before = 0;
        if (const int w = noted.Begin(t.fd, 0, 0, &before))
            return fail(std::strerror(w));
        if (::fallocate(t.fd, FALLOC_FL_KEEP_SIZE, 0, off_t(evidence.newSize)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return fail(std::strerror(errno));
        if (const int w = noted.Ended(t.fd, 0, before))
            return fail(std::strerror(w));
    }

    if (const int c = Replace(n.fd, 0, t.fd, evidence.newSize, noted)) {
        const std::string why = recordFailed ? RecordFailure(folder, recordFailed, recordBytes) : std::strerror(c);
        // The old contents back before the backup goes; should they not go
        // back (or the program be killed meanwhile), the backup and the
        // evidence stay for the next open, which finishes the job. Where
        // the record cannot be written, they go back without its notes: a
        // put-back killed then leaves a file the next open does not take
        // for the program's writes, and it names the backup.
        const bool restoring = MarkEvidence(e.fd, RewriteEvidence::Restoring) == 0;
        int restored = EIO;
        if (restoring && !recordFailed)
            restored = Replace(b.fd, 0, t.fd, evidence.oldSize, putBack);
        if (!restoring || recordFailed)
            restored = Replace(b.fd, 0, t.fd, evidence.oldSize);
        // Whole again: the backup and the evidence go (the guard), and the
        // mark once the evidence says so.
        if (restored == 0)
            return fail(why);
        const std::string kept = backup;
        backup.clear();
        // Only evidence that says the old contents were going back keeps
        // the backup from the next open: a copy's evidence lets it go
        // where the file then holds the new contents whole.
        return fail(why + "; the file could not be restored (" + std::strerror(restored) + "), " +
                    (restoring ? "its previous contents are kept in " + kept
                               : "its previous contents are in " + kept +
                                     ", which the next open of the file may remove, as the program's record of "
                                     "this save could not be written: copy it elsewhere first"));
    }
    // The mark goes with the new contents whole (its removal changes the
    // file like a write of the program's).
    uint64_t before = 0;
    noted.Begin(t.fd, evidence.newSize, evidence.newSize, &before);
    RemoveRewriteMark(t.fd);
    struct stat now {};
    if (::fstat(t.fd, &now) != 0)
        return fail(std::strerror(errno));
    const FileIdentity rewritten = IdentityOf(t.fd, now);
    const int fd = t.fd;
    t.fd = -1;
    if (::close(fd) != 0)
        return fail(std::strerror(errno));
    // The new contents are on the disk: so says the evidence, then the
    // backup goes and the evidence after it (should a removal not reach the
    // disk, the next open finds the rewrite done and removes them then).
    // Evidence that cannot say so keeps its backup: the next open finds the
    // new contents whole and removes both.
    if (MarkEvidence(e.fd, RewriteEvidence::Done) == 0) {
        ::unlink(backup.c_str());
        SyncFolderOf(target);
        ::unlink(evidencePath.c_str());
        SyncFolderOf(evidencePath);
    }
    backup.clear();
    if (after)
        *after = rewritten;
    return true;
}

} // namespace VQ::Host::App::ImageFiles
