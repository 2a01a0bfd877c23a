// The evidence of an interrupted in-place rewrite, as the next open reads it
// back from the user's state folder, on arbitrary bytes. What the reader
// takes must be the program's own: the same bytes written back from the
// record (and read again to the same record), a backup path and a block
// list no longer than evidence holds, and blocks that are the new contents'
// (none, or one per started block of the new size) wherever the next open
// compares the file with them, and the old contents where a build put them
// in the backup (this build's evidence, by the file's volume, and the
// earlier builds', by its device number, alike).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/wx/ImageFileParts.h"
#include "app/wx/LittleEndian.h"

namespace {

namespace Files = VQ::Host::App::ImageFiles;

// An earlier build's header, and this build's (two fields more: the
// inode's generation, and whether the volume is named by its f_fsid). The
// trailers: this build's of how far the writes had reached (its mark, nine
// fields with the file's modification time, their check, then the mark of
// a table split at the old end, a digest of four bytes per piece of the new
// contents, the new bytes after the old end and their check), an earlier
// build's of the same with seven fields, the builds before's tables bearing
// no mark, no bytes and no split, an older one's of the change time alone.
constexpr size_t kDeviceHeaderBytes = 128, kVolumeHeaderBytes = 144, kChangeOnlyBytes = 32;
constexpr size_t ReachedHead(bool modified) { return modified ? 88 : 72; }

void Fail(const char* what)
{
    std::fprintf(stderr, "rewrite evidence: %s\n", what);
    std::abort();
}

bool Same(const Files::RewriteEvidence& a, const Files::RewriteEvidence& b)
{
    return a.state == b.state && a.device == b.device && a.inode == b.inode && a.birthSeconds == b.birthSeconds &&
           a.birthNanoseconds == b.birthNanoseconds && a.backupDevice == b.backupDevice &&
           a.backupInode == b.backupInode && a.backup == b.backup && a.oldSize == b.oldSize &&
           a.newSize == b.newSize && a.oldDigest == b.oldDigest && a.newDigest == b.newDigest &&
           a.newBlocks == b.newBlocks && a.oldAt == b.oldAt && a.reached == b.reached && a.changeOnly == b.changeOnly &&
           a.underWay == b.underWay && a.changeSeconds == b.changeSeconds &&
           a.changeNanoseconds == b.changeNanoseconds && a.copyAt == b.copyAt && a.copyEnd == b.copyEnd &&
           a.backAt == b.backAt && a.backEnd == b.backEnd && a.newPieces == b.newPieces &&
           a.byVolume == b.byVolume && a.fsid == b.fsid && a.generation == b.generation &&
           a.modified == b.modified && a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds && a.splitAtOldEnd == b.splitAtOldEnd &&
           a.newAfterOldEnd == b.newAfterOldEnd && a.backupPlace == b.backupPlace;
}

void Check(const std::vector<uint8_t>& bytes)
{
    Files::RewriteEvidence e;
    if (!Files::ParseEvidence(bytes, &e))
        return;
    using E = Files::RewriteEvidence;
    if (e.state != E::Backing && e.state != E::Copying && e.state != E::Done && e.state != E::Restoring)
        Fail("a state the program never writes");
    if (e.backup.size() > 4096)
        Fail("a backup path longer than a path");
    // (With the trailer of how far the program's writes had reached, or an
    // earlier build's of the change time alone.)
    if (e.reached && e.changeOnly)
        Fail("two trailers at once");
    if (!e.reached && (e.modified || e.modifiedSeconds || e.modifiedNanoseconds))
        Fail("a modification time without the trailer of the reach");
    if (!e.modified && (e.modifiedSeconds || e.modifiedNanoseconds))
        Fail("a modification time in an earlier build's trailer");
    const size_t table = 4 * e.newPieces.size() + 8 + (e.splitAtOldEnd ? 8 + e.newAfterOldEnd.size() : 0);
    const size_t trailer = e.reached ? ReachedHead(e.modified) + table : e.changeOnly ? kChangeOnlyBytes : 0;
    // One piece per kEvidencePiece bytes the new size starts, where it has
    // blocks, and in this build's table one more where the old end falls
    // inside one: the next open compares the file piece by piece with them,
    // and after the old end to the end of its piece byte by byte.
    const bool inside = e.oldSize < e.newSize && e.oldSize % Files::kEvidencePiece != 0;
    const uint64_t pieces = e.newBlocks.empty() ? 0
                                                : (e.newSize + Files::kEvidencePiece - 1) / Files::kEvidencePiece +
                                                      (e.splitAtOldEnd && inside);
    if (e.newPieces.size() != (e.reached ? pieces : 0))
        Fail("pieces for more or less than the new contents");
    const uint64_t pieceEnd = e.oldSize / Files::kEvidencePiece * Files::kEvidencePiece + Files::kEvidencePiece;
    const uint64_t after = e.newSize > e.oldSize ? std::min(e.newSize, pieceEnd) - e.oldSize : 0;
    if (e.splitAtOldEnd && !e.reached)
        Fail("a split table without its trailer");
    if (e.newAfterOldEnd.size() != (e.splitAtOldEnd && !e.newBlocks.empty() ? after : 0))
        Fail("new bytes kept for more or less than the old end's piece");
    const size_t header = e.byVolume ? kVolumeHeaderBytes : kDeviceHeaderBytes;
    // The backup's place on its volume after all of it: its mark, the
    // place, its length and their check.
    const size_t place = e.backupPlace.empty() ? 0 : 8 + e.backupPlace.size() + 16;
    if (bytes.size() != header + e.backup.size() + 8 * e.newBlocks.size() + 8 + trailer + place)
        Fail("a record of more or fewer bytes than were read");
    if (!e.backupPlace.empty() && (!e.byVolume || e.backupPlace[0] != '/' || e.backupPlace.size() > 4096))
        Fail("a place no build writes");
    // This build's form only with a backup of its own, and a generation of
    // 32 bits; an earlier build's knows none.
    if (e.byVolume && (e.oldAt != 0 || e.generation > 0xFFFFFFFFu))
        Fail("this build's evidence of a backup or generation it never writes");
    if (!e.byVolume && (e.generation != 0 || e.fsid))
        Fail("an earlier build's evidence with fields it never had");
    if (e.underWay > 1)
        Fail("a write neither under way nor ended");
    // The next open compares the file up to these points: within the new
    // contents for the copy, the old for the put-back, each write's start
    // before its end.
    if (e.copyAt > e.copyEnd || e.copyEnd > e.newSize || e.backAt > e.backEnd || e.backEnd > e.oldSize)
        Fail("a reach outside the bytes that pass writes");
    if (!e.reached && !e.changeOnly && (e.underWay || e.changeSeconds || e.changeNanoseconds))
        Fail("a change time without a trailer");
    if (!e.reached && (e.copyAt || e.copyEnd || e.backAt || e.backEnd))
        Fail("a reach without its trailer");
    // The old contents from the backup's start, or after an older build's
    // record: nowhere else.
    if (e.oldAt != 0 && e.oldAt != Files::kOlderBackupRecordBytes)
        Fail("old contents at an offset no build writes");
    const uint64_t started = e.newSize / Files::kEvidenceBlock + (e.newSize % Files::kEvidenceBlock != 0);
    const bool whole = e.newBlocks.size() == started;
    if (!whole && (!e.newBlocks.empty() || e.state == E::Copying || e.state == E::Restoring))
        Fail("blocks that are not those of the new size");
    const std::vector<uint8_t> again = Files::EvidenceBytes(e);
    if (again != bytes)
        Fail("the record written back is not the bytes read");
    E back;
    if (!Files::ParseEvidence(again, &back) || !Same(e, back))
        Fail("the record written back does not read back to the same record");
}

// The bytes, and each with its check digests put right, as Check takes them
// (place, where given, the backup's place after them).
void CheckFixed(const uint8_t* data, size_t size, const std::vector<uint8_t>& place)
{
    std::vector<uint8_t> bytes(data, data + size);
    bytes.insert(bytes.end(), place.begin(), place.end());
    Check(bytes);
    bytes.resize(size);
    // Mutated bytes almost never keep a right check digest: the same bytes
    // once more with it put right (over the bytes before it, the state left
    // out), so that the fields behind the check are reached too.
    // (Or, the trailer taken for one, the check before it, and this
    // build's trailer's own check put right too.)
    // (This build's trailer is as long as the new size's pieces make it;
    // the header as long as its mark's form.)
    const bool byVolume = size >= 16 && std::memcmp(data, "Velura evidence3", 16) == 0;
    const size_t header = byVolume ? kVolumeHeaderBytes : kDeviceHeaderBytes;
    const uint64_t blocks = size >= kDeviceHeaderBytes ? Files::Get64(data + 16 + 8 * 12) : 0;
    const uint64_t newSize = size >= kDeviceHeaderBytes ? Files::Get64(data + 16 + 8 * 8) : 0;
    const uint64_t oldSize = size >= kDeviceHeaderBytes ? Files::Get64(data + 16 + 8 * 7) : 0;
    const uint64_t pieces = blocks == 0 ? 0 : newSize / Files::kEvidencePiece + (newSize % Files::kEvidencePiece != 0);
    // (Either form of the reach's trailer: this build's, an earlier one's;
    // either table: this build's, split at the old end, with its mark and
    // the new bytes after the old end, or the builds before's.)
    const uint64_t splitPieces = pieces + (blocks != 0 && Files::PieceSplit(oldSize, newSize) != 0);
    const uint64_t after = blocks == 0 ? 0 : Files::AfterOldEndBytes(oldSize, newSize);
    auto reachedOf = [&](bool modified, bool split) {
        const uint64_t n = split ? splitPieces : pieces;
        return n < size ? ReachedHead(modified) + (split ? 8 + size_t(after) : 0) + 4 * size_t(n) + 8 : size;
    };
    const size_t forms[] = {reachedOf(true, true), reachedOf(true, false), reachedOf(false, true),
                            reachedOf(false, false)};
    for (const size_t trailer : {size_t(0), forms[0], forms[1], forms[2], forms[3], kChangeOnlyBytes}) {
        if (size < header + 8 + trailer)
            continue;
        std::vector<uint8_t> fixed = bytes;
        const size_t check = size - 8 - trailer;
        std::vector<uint8_t> body(fixed.begin(), fixed.begin() + int64_t(check));
        Files::Put64(body.data() + Files::kEvidenceStateOffset, 0);
        Files::Put64(fixed.data() + check, Files::DigestOf(body.data(), body.size()));
        for (size_t form = 0; form < 4; ++form) {
            if (trailer == 0 || trailer != forms[form])
                continue;
            const size_t head = ReachedHead(form < 2), table = head + (form % 2 == 0 ? 8 : 0);
            uint8_t* t = fixed.data() + check + 8;
            Files::Put64(t + head - 8, Files::DigestOf(t + 8, head - 16));
            Files::Put64(t + trailer - 8, Files::DigestOf(t + table, trailer - table - 8));
            break;
        }
        fixed.insert(fixed.end(), place.begin(), place.end());
        Check(fixed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckFixed(data, size, {});
    // The same with the end taken for the backup's place (its length 16
    // bytes before the end), that record's check put right.
    if (size >= 24) {
        const uint64_t length = Files::Get64(data + size - 16);
        if (length <= size - 24) {
            const size_t at = size - 24 - size_t(length);
            std::vector<uint8_t> place(data + at, data + size);
            Files::Put64(place.data() + place.size() - 8, Files::DigestOf(place.data(), place.size() - 8));
            CheckFixed(data, at, place);
        }
    }
    return 0;
}
