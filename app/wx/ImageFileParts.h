// What the image-file sources share: guards for FreeImage bitmaps and Little
// CMS handles, the decoder's messages, format detection, the colour helpers
// the reader uses and the writer the host operations call. Internal to the
// image-file sources of app/wx.
#pragma once
// The toolkit's headers come first: FreeImage.h defines names that
// wx/defs.h takes for a Windows build.
#include <wx/defs.h>

#include <FreeImage.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/wx/ImageFile.h"

struct tiff; // libtiff's TIFF
struct TIFFOpenOptions;

namespace VQ::Host::App::ImageFiles {

struct BitmapGuard {
    FIBITMAP* p = nullptr;
    explicit BitmapGuard(FIBITMAP* b = nullptr) : p(b) {}
    ~BitmapGuard() { Reset(nullptr); }
    BitmapGuard(const BitmapGuard&) = delete;
    BitmapGuard& operator=(const BitmapGuard&) = delete;
    void Reset(FIBITMAP* b)
    {
        if (p && p != b)
            FreeImage_Unload(p);
        p = b;
    }
    // Replaces the bitmap by a converted one; a failed conversion keeps it
    // and answers false.
    bool Replace(FIBITMAP* converted)
    {
        if (!converted)
            return false;
        Reset(converted);
        return true;
    }
};

struct ProfileGuard {
    cmsHPROFILE p = nullptr;
    explicit ProfileGuard(cmsHPROFILE h = nullptr) : p(h) {}
    ~ProfileGuard()
    {
        if (p)
            cmsCloseProfile(p);
    }
    ProfileGuard(const ProfileGuard&) = delete;
    ProfileGuard& operator=(const ProfileGuard&) = delete;
    cmsHPROFILE Release()
    {
        cmsHPROFILE h = p;
        p = nullptr;
        return h;
    }
};

struct TransformGuard {
    cmsHTRANSFORM p = nullptr;
    ~TransformGuard()
    {
        if (p)
            cmsDeleteTransform(p);
    }
};


// FreeImage reports decoder failures through one process-wide callback;
// each thread keeps the last text it produced.
extern thread_local std::string t_lastDecoderMessage;
void InstallDecoderMessages();
std::string DecoderFailure(const char* fallback);

// The format of the file at path, by content first and then by name, among
// the formats the open dialog offers; FIF_UNKNOWN when none fits.
FREE_IMAGE_FORMAT DetectFormat(const std::string& path);
int CmykFlags(FREE_IMAGE_FORMAT fif);
bool PlausibleTarga(const std::string& path, uint64_t fileSize);
// Whether the run-length data of a compressed Targa file at fd (of size
// bytes, header already checked) covers every pixel within the file;
// FreeImage's decoder reads past its input when it does not. Answers true
// for an uncompressed file.
bool TargaDataComplete(int fd, uint64_t size);
// Whether a Photoshop file at fd (of size bytes) can be handed to
// FreeImage's decoder: a header the format allows (the decoder sizes its
// rows by the depth it declares), sections within the file, and with
// walkRows,
// every run-length packet of the composite image within its row's byte
// count and width and every row filled (the decoder copies with a negative
// count, reads past its buffer, or leaves uninitialised memory in the image
// when not).
bool PsdDataComplete(int fd, uint64_t size, bool walkRows);
inline bool IsPortableAnymap(FREE_IMAGE_FORMAT fif)
{
    return fif == FIF_PBM || fif == FIF_PBMRAW || fif == FIF_PGM || fif == FIF_PGMRAW || fif == FIF_PPM ||
           fif == FIF_PPMRAW;
}
// Whether each number of a portable anymap's header at fd (of size bytes)
// fits the int FreeImage's decoder adds its digits up in (at most nine
// digits): a larger one overflows, and the decoder then writes past the
// bitmap it sized with it.
bool PnmHeaderFits(int fd, uint64_t size);
// Whether the JPEG, PCX, portable anymap, BMP, TIFF, Targa, Photoshop, IFF,
// GIF or PNG file at path ends before the image it declares, by the sizes
// the file itself states (most of their decoders fill in what is missing
// without a word, the IFF one spins on it, the GIF and PNG ones refuse it
// in their own words, and a PNG's header reads from a cut file); false for
// other formats, for files that are whole and for headers the decoders
// refuse themselves. The answer is remembered for the path while it names
// the same file (device, inode, size, modification and change times), so
// that the checks at open, at OK and in the writer walk it once.
bool CutShort(const std::string& path, FREE_IMAGE_FORMAT fif);
// The same for the file path names, open at fd with size bytes.
bool CutShort(const std::string& path, int fd, uint64_t size, FREE_IMAGE_FORMAT fif);
// The same for the open regular file fd of size bytes, walked each time.
bool CutShort(int fd, uint64_t size, FREE_IMAGE_FORMAT fif);
// Where the IEND chunk of the PNG path names (open at fd, size bytes) ends,
// from the same remembered walk; 0 when the walk does not reach it.
uint64_t PngImageEnd(const std::string& path, int fd, uint64_t size);
// What the TIFF at path holds beyond its first page's pixels, from the
// same remembered walk (all zero when it cannot be opened): the
// directories of its chain the walk reached, the one it stopped at
// included (FreeImage may count fewer), how many of them hold any entry
// (an empty directory holds no page), and how many of those after the first
// are its thumbnails (reduced copies smaller than it); whether the walk
// reached the chain's end; whether the first directory is a reduced-resolution copy of another
// image (NewSubfileType); the sub-directories (SubIFDs) that hold an
// image, those of them that are reduced copies of the first image (its
// thumbnails), and whether some cannot be walked; whether the file holds
// a camera's raw data (a DNG version, colour-filter-array or linear raw
// samples, Canon's raw layout with the header it comes with), and whether
// the first directory, the picture that opens, is such samples itself
// rather than a preview; whether the
// first directory holds Photoshop's document data (ImageSourceData, where
// Photoshop keeps a document's layers) and the layers it counts; whether
// it holds Photoshop's image resources (ImageResources) and where they lie
// (offset and bytes; 0 bytes for an entry of a type the format does not
// define); and the
// tags of the first directory's entries of one offset (LONG, LONG8, IFD,
// IFD8) whose value is where the walk found a directory (one it walked or
// one a tag known to name a directory names, or whose bytes alone parse as
// one), strips or tiles, or another entry's value: pointers into the file,
// whatever their tag says.
struct TiffLayout {
    uint64_t directories = 0, pages = 0, chainThumbnails = 0;
    bool reachedEnd = false, firstReduced = false;
    uint64_t subImages = 0, subThumbnails = 0;
    bool unreadableSubDirectories = false, raw = false, firstSensorData = false;
    bool photoshopDocument = false;
    uint64_t photoshopLayers = 0;
    bool imageResources = false;
    uint64_t imageResourcesAt = 0, imageResourcesBytes = 0;
    std::vector<uint16_t> pointerTags;
};
TiffLayout TiffLayoutOf(const std::string& path);
// A path opened anew: its file is walked again.
void ForgetWalks(const std::string& path);
// The walks run in this process (a remembered answer is not one), and the
// entries of TIFF directories and strip arrays they stepped over: what a
// file costs, to be seen without a clock.
struct WalkWork {
    uint64_t walks = 0, tiffEntries = 0;
};
WalkWork CutShortWork();
// What the user is told of such a file, whichever part finds it.
inline constexpr const char* kCutShort = "the file is cut short";
// Whether the file at path is a camera's raw file by its name (an
// extension of the raw formats FreeImage knows) or by the signature of a
// raw format not built on a TIFF header (Olympus, Panasonic, Fujifilm,
// Minolta, Sigma, Canon's older and newer ones). A raw file on a TIFF
// header is told by what it holds (TiffLayout), whatever its name.
bool CameraRawByNameOrSignature(const std::string& path);
// What the user is told of a camera raw file: one on a TIFF header opens
// (its first directory, as a TIFF: the camera's preview, or in a phone's
// DNG the sensor's samples themselves, a dark grey picture), the others do
// not; none is written. What a user can retouch is a raw converter's
// developed copy.
#define VELURA_RAW_DEVELOP "to retouch the photograph, develop it in a raw converter into a 16-bit TIFF and open that"
inline constexpr const char* kCameraRawPreviewViewed =
    "a camera raw file, of which the program shows only its embedded preview, for viewing; " VELURA_RAW_DEVELOP;
inline constexpr const char* kCameraRawSensorViewed =
    "a camera raw file, of which the program shows its undeveloped sensor data (a dark, grey picture, not the "
    "photograph), for viewing; " VELURA_RAW_DEVELOP;
inline constexpr const char* kCameraRawNotOpened =
    "a camera raw file, which the program does not open; " VELURA_RAW_DEVELOP;
#undef VELURA_RAW_DEVELOP
// A count and its noun, singular for one: "1 byte", "2 bytes".
inline std::string CountOf(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
// The width and height a GIF or IFF header declares (FreeImage cannot read
// their headers alone); false when the header cannot be read.
bool DeclaredSize(FREE_IMAGE_FORMAT fif, int fd, uint64_t* width, uint64_t* height);
// Why an image of this size is refused, or empty when it is within the
// budget.
std::string OverPixelBudget(uint64_t width, uint64_t height);

// Bytes of a file at given offsets, read in blocks (of 64 KiB unless
// told: a walk that jumps over most of a file reads small ones).
class ByteReader {
public:
    ByteReader(int fd, uint64_t size, size_t block = 65536) : fd_(fd), size_(size), block_(block) {}
    // The byte at offset, or -1 past the end or on a read error.
    int At(uint64_t offset)
    {
        if (offset >= size_)
            return -1;
        if (offset < base_ || offset >= base_ + length_) {
            base_ = offset;
            const ssize_t n = ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(offset));
            length_ = n > 0 ? uint64_t(n) : 0;
            if (length_ == 0)
                return -1;
        }
        return block_[offset - base_];
    }
    int Le16(uint64_t offset)
    {
        const int a = At(offset), b = At(offset + 1);
        return a < 0 || b < 0 ? -1 : a | b << 8;
    }
    int Be16(uint64_t offset)
    {
        const int a = At(offset), b = At(offset + 1);
        return a < 0 || b < 0 ? -1 : a << 8 | b;
    }
    int64_t Be32(uint64_t offset)
    {
        const int a = Be16(offset), b = Be16(offset + 2);
        return a < 0 || b < 0 ? -1 : int64_t(a) << 16 | b;
    }
    // The offset of the first byte of this value at or after offset; the
    // file's size when there is none (or on a read error).
    uint64_t Find(uint64_t offset, uint8_t value)
    {
        while (At(offset) >= 0) {
            const uint8_t* from = block_.data() + (offset - base_);
            const size_t n = size_t(base_ + length_ - offset);
            if (const void* hit = std::memchr(from, value, n))
                return offset + uint64_t(static_cast<const uint8_t*>(hit) - from);
            offset += n;
        }
        return size_;
    }
    int Fd() const { return fd_; }

private:
    int fd_;
    uint64_t size_;
    std::vector<uint8_t> block_;
    uint64_t base_ = 0, length_ = 0;
};

// Where a Photoshop file's merged image (its compression field) starts:
// after the 26-byte header, the colour mode data, the image resources and
// the layer and mask section (a longer length in a large document), each
// by its length. False when a length cannot be read or the sections run
// past the file's size bytes. *colourModeBytes, when given, receives the
// colour mode data's length (an indexed image's palette).
bool PsdImageStart(ByteReader& r, uint64_t size, int version, uint64_t* start, uint64_t* colourModeBytes = nullptr);

// A descriptor FreeImage reads or writes through (FdIO). The stream keeps
// its own position and reads through a block cache: decoders read a byte
// at a time (the portable-anymap one, past the end too), which would
// otherwise cost a system call each. The first write error stays in error.
struct FdStream {
    explicit FdStream(int descriptor = -1);
    int fd = -1;
    int error = 0;
    uint64_t position = 0, end = 0;
    std::vector<uint8_t> cache;
    uint64_t cacheStart = 0, cacheLength = 0;
    // Two bytes at each of these offsets read as zero: directory entries
    // of a TIFF the decoder is not to see (TiffProfile).
    std::vector<uint64_t> hidden;
    // What the decoder reads in place of the file's first frontSkip bytes
    // (a BMP header it can read, BmpHeader); the rest follows, and end
    // counts the stream so made.
    std::vector<uint8_t> front;
    uint64_t frontSkip = 0;
};
FreeImageIO FdIO();

// The colour profile of a TIFF's first directory, read with libtiff, and
// the offsets of the type fields of the entries FreeImage's TIFF decoder is
// not shown, in the first directory and its sub-directories (thumbnails):
// the profile (the decoder copies it from memory libtiff has freed when the
// file also has an Exif directory; LoadBitmap attaches the bytes read here
// instead), the Exif and GPS directories and a date shorter than its 20
// characters (the decoder copies their values by the lengths of their
// definitions, past shorter ones), and the IPTC entry (libtiff gives its
// length in bytes, a LONG entry's count times four, and the decoder takes
// that for a count of LONGs: it swaps four times the value's bytes in place
// in a big-endian file, writing past libtiff's buffer, and in either byte
// order looks for the record through four times them, reading past it; so
// no type and no byte order is safe, and the entry is hidden in every
// file). Exiv2 carries a TIFF's metadata, its IPTC too: nothing takes any
// from the decoder's bitmap.
struct TiffProfile {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> entryTypeFields;
};
TiffProfile ReadTiffProfile(int fd);

// A descriptor under libtiff's client interface: reads (pread) and writes
// (pwrite) at the client's own position, so the descriptor's is never
// moved; every write checked, the first error kept. size is the file's.
struct TiffClient {
    int fd = -1;
    uint64_t position = 0, size = 0;
    int error = 0;
};
::tiff* OpenTiffClient(TiffClient& client, const char* mode, TIFFOpenOptions* options);

// A TIFF opened with libtiff for reading, its warnings and errors kept
// quiet (the decoder reports what matters): the file at path, or through
// client when one is given (memory-mapping off), its strips as the file
// stores them; null when it cannot be.
::tiff* OpenTiffQuietly(const std::string& path, TiffClient* client = nullptr);

// How a TIFF's first directory encodes its pixels, and the entries about
// their colours and place that Exiv2 leaves to the encoder: the writer
// encodes the new file alike (ImageTiffWrite).
struct TiffEncoding {
    bool read = false; // the file could be read with libtiff
    bool bigEndian = false, big = false;
    uint16_t compression = 1, predictor = 1, planar = 1;
    uint32_t rowsPerStrip = 0, tileWidth = 0, tileLength = 0;
    int extraSample = -1; // what the first extra sample means; -1: none
    std::vector<float> whitePoint, primaries;
    bool hasPage = false, hasResolution = false, hasPosition = false;
    uint16_t page[2] = {}, resolutionUnit = 2;
    uint32_t subfileType = 0; // NewSubfileType: a reduced copy kept alone in its file stays one
    float resolution[2] = {}, position[2] = {};
    uint16_t transferBits = 0;
    std::vector<uint16_t> transfer; // one curve, or red, green and blue
};
TiffEncoding ReadTiffEncoding(const std::string& path);
// Writes the bitmap the writer prepared as a TIFF encoded as e says into
// the new file open at fd: the compression kept where it is lossless
// (none, LZW, Deflate, PackBits, LZMA, Zstandard), else LZW; the predictor,
// strips or tiles, planes, byte order and the entries e holds. Every write
// is checked; false with *error set when the file could not be written.
bool WriteTiff(FIBITMAP* bitmap, const TiffEncoding& e, int fd, std::string* error);

// The colour profile of a PNG's iCCP chunk, which FreeImage's decoder does
// not read; empty when there is none or it is damaged.
std::vector<uint8_t> ReadPngProfile(int fd);

// Why a PNG cannot be written back as it is (further frames of an
// animation, grey with a transparent key, bytes after its IEND chunk,
// which no chunk holds); empty when it can or when its
// chunks cannot be walked (the decoder then judges the file).
std::string PngRefusal(const std::string& path);
// Puts the chunks of the PNG at source that the encoder does not write
// (PngChunks::WithSourceChunks) into the encoded PNG open at written, its
// metadata already carried. False, with *error set, when they cannot be
// kept; the written file must then not replace anything.
bool KeepPngChunks(const std::string& source, int written, std::string* error);
// The encoded PNG open at written given an alpha channel, opaque, where the
// encoder left it out (it writes a 32-bit bitmap whose alpha is opaque
// everywhere as RGB); nothing to do for any other file.
bool GivePngOpaqueAlpha(int written, std::string* error);

// A regular file opened for reading, without blocking, and its size; fd
// is -1 when it cannot be.
struct ReadOnlyFile {
    int fd = -1;
    uint64_t size = 0;
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
};

// A file's whole contents, and contents that replace a file's whole (the
// encoded file the writer puts right before it is synced); false with
// *error set on a failure.
bool ReadWholeFile(int fd, std::vector<uint8_t>* bytes, std::string* error);
bool ReplaceWholeFile(int fd, const std::vector<uint8_t>& bytes, std::string* error);
// Writes size bytes at the file's start (or at offset at), through
// interrupted and partial writes; 0 or the system's error (ENOSPC when a
// write takes nothing).
int WriteFromStart(int fd, const uint8_t* bytes, size_t size);
int WriteFileAt(int fd, uint64_t at, const uint8_t* bytes, size_t size);

// A BMP of a newer header (V4, V5): the source's header put back into the
// encoded BMP open at written, which FreeImage wrote with a 40-byte one.
// Nothing to do (true) when the source's header is the 40-byte one.
bool KeepBmpHeader(const std::string& source, int written, std::string* error);

// FreeImage's decoder of fif over the stream from its start, with the
// profile of a TIFF or PNG read as TiffProfile and ReadPngProfile say; null
// when it fails.
FIBITMAP* LoadBitmap(FREE_IMAGE_FORMAT fif, FdStream& in, int flags);
// The same for the regular file at path, opened without blocking; null
// also when only the header is asked (FIF_LOAD_NOPIXELS) of a decoder that
// cannot stop there and the image the header declares is over the pixel
// budget.
FIBITMAP* LoadBitmap(FREE_IMAGE_FORMAT fif, const std::string& path, int flags);

// Which file a path named when it was read: the writer replaces a file only
// while it is still the one whose pixels were read. The inode's generation
// (where the file system gives one) tells a file of the same size made
// under the freed inode within the read's clock tick, or second, which
// has the same modification time.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, mtimeSeconds = 0, mtimeNanoseconds = 0;
    uint64_t generation = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file open at fd (st, its fstat).
FileIdentity IdentityOf(int fd, const struct stat& st);
// The file the path leads to now: its stat and identity; false (errno set)
// when it cannot be looked at. A file that cannot be opened for reading
// has no generation here.
bool IdentityAt(const std::string& path, struct stat* st, FileIdentity* id);
// The identity of a read the user sees, or of a file the writer has just
// written (what is in it now is what the user's work made of it).
void RememberRead(const std::string& path, const FileIdentity& id);
// The identity of a batch's read, kept only when the path has none yet: the
// file the user looked at, was set up for and retouched stays the one OK may
// replace, whatever the batch reads from the path meanwhile.
void RememberFirstRead(const std::string& path, const FileIdentity& id);
// A path opened anew (added to an image list): its next read stands for it.
void ForgetRead(const std::string& path);
bool IdentityRead(const std::string& path, FileIdentity* id);

bool HasProfileData(const FIICCPROFILE* icc);
cmsHPROFILE OpenProfile(const FIICCPROFILE* icc);
cmsHPROFILE OpenSrgb();
bool IsRgbProfile(const void* data, long size);

// Layout of the rows a decoded bitmap holds.
struct Decoded {
    int bits = 8;
    int channels = 4;
};

cmsUInt32Number InputFormat(const Decoded& d, bool cmyk);
cmsUInt32Number OutputFormat(int bits);
void CopyAlpha(FIBITMAP* bm, Layer& layer);
void Transform(FIBITMAP* bm, cmsHTRANSFORM t, int outBits, Layer& layer);

// Runs body(first, end) over bands of rows on the host's threads; without a
// host, or for small images, on the calling thread. The bodies only move
// bytes, so they cannot fail.
template <class Body>
void ParallelRows(Host* host, unsigned rows, size_t rowBytes, const Body& body)
{
    const uint64_t bands = host ? VQ::Host::System::ThreadCountOrProcessors(host->threadCount) : 1;
    if (bands < 2 || static_cast<uint64_t>(rows) * rowBytes < (size_t(1) << 20)) {
        body(0u, rows);
        return;
    }
    struct Job {
        const Body* body;
        unsigned rows;
    } job{&body, rows};
    auto band = [](uint64_t i, uint64_t n, uint64_t, void* user) -> int {
        const Job& j = *static_cast<const Job*>(user);
        (*j.body)(static_cast<unsigned>(j.rows * i / n), static_cast<unsigned>(j.rows * (i + 1) / n));
        return 0;
    };
    VQ::Host::System::Thread::thread(host->threadCount, band, &job, std::min<uint64_t>(bands, 8));
}

// FreeImage's 8-bit pixels are B, G, R (, A) in memory on this platform, as
// the row conversions take them.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_GREEN == 1 && FI_RGBA_BLUE == 0 && FI_RGBA_ALPHA == 3);

// Rows of the bitmap run bottom-up: bitmap row i is layer row h - 1 - i.
inline uint8_t* LayerRow(Layer& layer, unsigned i, unsigned h)
{
    return layer.data + static_cast<int64_t>(h - 1 - i) * layer.rowStride;
}

// A descriptor closed when it goes out of scope (fd -1: none).
struct Descriptor {
    int fd = -1;
    ~Descriptor();
};

// Saving over a file with other names (hard links): copies the complete,
// synced file at from into target in place, so that every name sees the new
// photograph. target must still be the file original describes. Room for
// the evidence of the rewrite in the user's own state folder is taken first
// (none there: *error names the folder and the room needed, nothing made or
// touched). The old bytes go to a sibling backup (".NAME.velura-old.XXXXXX",
// the old contents byte for byte, on the disk with its name before the file
// is touched), the evidence (RewriteEvidence) into its room, and the new
// size is reserved; when the copy fails the old bytes are put back (without
// the evidence's notes where they are what failed), and only then the
// backup and the evidence removed (should the put-back fail too, both are
// kept and the backup named in *error; where the evidence cannot say the
// file is whole, both stay for the next open).
// *after is the identity of the rewritten file.
bool RewriteInPlace(const std::string& from, const std::string& target, const struct stat& original,
                    FileIdentity* after, std::string* error);

// Older builds began a backup with a record of this many bytes ahead of the
// old contents (their evidence says so: RewriteEvidence::oldAt).
constexpr uint64_t kOlderBackupRecordBytes = 128;
// A digest of size bytes of fd from offset at; false with *error set when
// they cannot be read. With blocks, the digests of its kEvidenceBlock-byte
// blocks in order are added to it, from the same reads. DigestOf is the same
// digest of bytes in memory.
bool ContentDigest(int fd, uint64_t at, uint64_t size, uint64_t* digest, int* error,
                   std::vector<uint64_t>* blocks = nullptr);
uint64_t DigestOf(const uint8_t* bytes, size_t size);
// Whether the file open at fd, of fileSize bytes, holds exactly the size
// bytes digest names (false too when they cannot be read).
bool HoldsExactly(int fd, uint64_t fileSize, uint64_t size, uint64_t digest);
// The digests of the size bytes of fd in pieces of kEvidencePiece bytes (the
// last one shorter; the one split falls inside of, where split is not 0,
// two pieces split there), the low half of DigestOf's; false with *error
// set when they cannot be read. PieceDigest is one piece's, in memory.
bool PieceDigests(int fd, uint64_t size, uint64_t split, std::vector<uint32_t>* pieces, int* error);
inline uint32_t PieceDigest(const uint8_t* bytes, size_t size) { return uint32_t(DigestOf(bytes, size)); }
// Puts the size old bytes a backup holds from offset at back into target, in
// place; 0 or the system's error.
int RestoreFromBackup(int backup, uint64_t at, uint64_t size, int target);
struct RewriteEvidence;
// The same noting, before and after each write, how far it had reached in
// record's put-back fields and the evidence open at evidence (RecordWrite).
int RestoreFromBackupNoted(int backup, uint64_t at, uint64_t size, int target, int evidence,
                           RewriteEvidence* record);
// fsync of the folder that holds path; 0 or the system's error.
int SyncFolderOf(const std::string& path);

// The evidence of an in-place rewrite, kept in a folder of the user's own
// (RewriteStateFolder) under the file's volume and inode, so that every name
// of the file finds it and no other user can make or change it. It is
// written and synced before the backup's old bytes go in (Backing: the file
// is not touched yet), again with the digests before the first new byte goes
// into the file (Copying), marked when a failed copy puts the old ones back
// (Restoring: they go in front to back over what the copy left) and
// once the file is whole again, new or old (Done), and removed after the
// backup. The copy runs front to back, so that a copy cut short leaves each
// block of kEvidenceBlock bytes the new one up to some point and the old one
// after it: newBlocks are the digests of the new contents' blocks, in that
// order. The backup holds the old contents from oldAt on: from its start,
// or after the record an older build put ahead of them.
struct RewriteEvidence {
    enum State : uint64_t { Backing = 1, Copying = 2, Done = 3, Restoring = 4 };
    uint64_t state = Backing;
    // The file: its volume's id (VolumeOf; in an earlier build's evidence,
    // the device number it was attached through), its inode, birth time
    // and (this build's) the inode's generation.
    uint64_t device = 0, inode = 0, birthSeconds = 0, birthNanoseconds = 0; // the file
    uint64_t backupDevice = 0, backupInode = 0; // the backup: its volume's id, as device, and inode
    // This build's evidence names the file by its volume (the id its f_fsid
    // gives where fsid, else its device number) and generation; false: an
    // earlier build's, by the device number alone.
    bool byVolume = true, fsid = false;
    uint64_t generation = 0;
    std::string backup; // the backup's path
    // The backup's place on its volume (PlaceOnVolume), where it was known:
    // found again after the volume is mounted at another place. Evidence
    // without it (an earlier build's) names the backup by its path alone.
    std::string backupPlace;
    uint64_t oldSize = 0, newSize = 0, oldDigest = 0, newDigest = 0;
    std::vector<uint64_t> newBlocks;
    uint64_t oldAt = 0; // 0, or kOlderBackupRecordBytes
    // How far the program's own writes into the file had reached, and what
    // tells them from anyone else's: kept (reached) in a trailer after the
    // check, rewritten in place before and after each write (RecordWrite).
    // The copy's writes: every byte before copyAt is a new one, the bytes
    // from copyAt to copyEnd those of the write under way or cut (a start
    // of them new, the rest as they were), the bytes after as they were.
    // The put-back's likewise for the old bytes (backAt, backEnd), over
    // what the copy left; only the first write in flight is not known. The
    // file's change time after the program's last write into it, and
    // whether a write (or a truncation, a reservation of room, the mark's
    // removal) was under way: the one a kill may cut. Evidence without it
    // (an earlier build's) has reached false, or (an older trailer of the
    // change time alone) changeOnly true.
    bool reached = false, changeOnly = false;
    uint64_t underWay = 0, changeSeconds = 0, changeNanoseconds = 0;
    uint64_t copyAt = 0, copyEnd = 0, backAt = 0, backEnd = 0;
    // With the trailer, the file's modification time after the program's
    // last write too (modified; an earlier build's trailer has none): what
    // tells another's write, where the change time also moves with a name
    // added or removed, a rename, a mode or an attribute set.
    bool modified = false;
    uint64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    // With the trailer, the digests of the new contents' pieces of
    // kEvidencePiece bytes (PieceDigests): where a write was cut inside a
    // block, its new part is known piece by piece, and the piece the cut
    // lies in, where the new bytes are the old ones, must hold them. This
    // build's table (splitAtOldEnd) is split at the old size, so that no
    // piece holds both bytes a kill leaves old and bytes past the old end,
    // and keeps the new bytes from the old end to the end of its piece
    // (newAfterOldEnd, AfterOldEndBytes of them): a file the copy left
    // longer than the old one is new there byte for byte, and a byte
    // another program appended to the old contents is not taken for one of
    // the copy's. An earlier build's is not split and keeps none.
    std::vector<uint32_t> newPieces;
    bool splitAtOldEnd = false;
    std::vector<uint8_t> newAfterOldEnd;
};
constexpr uint64_t kEvidencePiece = 64;
// Where the piece table of e is split: the old size where it falls inside a
// piece of the new contents and the table is this build's, else 0.
uint64_t PieceSplit(const RewriteEvidence& e);
uint64_t PieceSplit(uint64_t oldSize, uint64_t newSize);
// How many new bytes this build's evidence keeps from the old end on.
uint64_t AfterOldEndBytes(uint64_t oldSize, uint64_t newSize);
// The piece of the new contents (newSize bytes, the table split at split)
// that offset at lies in: its place in the table and its bytes.
struct EvidencePieceAt {
    size_t index = 0;
    uint64_t start = 0, end = 0;
};
EvidencePieceAt PieceAt(uint64_t newSize, uint64_t split, uint64_t at);
constexpr uint64_t kEvidenceBlock = 4096;
// How long after the time noted before a write under way the file's own
// may lie and still be that write's: it is set as the write begins, so
// only a write stalled longer (a hung disk) goes past it.
constexpr uint64_t kWriteUnderWaySeconds = 5;
// The byte offset of the trailer's fields in the evidence's bytes.
uint64_t WrittenOffset(const RewriteEvidence& e);
// Notes in the evidence open at evidence (at offset, WrittenOffset) e's
// progress fields and the change time (and, where e is modified, the
// modification time) of the file open at file, in one write; 0 or the
// system's error.
int RecordWrite(int evidence, uint64_t offset, int file, const RewriteEvidence& e);
// The change and modification times of the file open at fd, into e.
bool NoteFileTimes(int fd, RewriteEvidence* e);
// The user's state folder for rewrites: $VELURA_STATE_DIR (an absolute path;
// a relative one is refused), else $XDG_STATE_HOME/velura (when absolute),
// else ~/.local/state/velura; "/rewrites" under it,
// made (with create) mode 0700 and checked to be a folder of the effective
// user that no one else can write. Empty, with *error set, when it is not.
std::string RewriteStateFolder(bool create, std::string* error);
// The same folder's path, unchecked (empty, with *error, when not known).
std::string RewriteStatePath(std::string* error);
// The volume a file lies on, named by the file system rather than by the
// device it is attached through (st_dev, which a disk plugged in again as the
// next sdX, or an encrypted volume unlocked under another dm-N, changes):
// statfs's f_fsid where it is more than the device number (ext4, Btrfs and
// tmpfs draw it from the volume's UUID), else the UUID the kernel gives
// (XFS, whose f_fsid is the device number) or udev's link names, else the
// device number. fd is open on the volume.
struct Volume {
    uint64_t id = 0;
    bool fsid = false;
};
Volume VolumeOf(int fd, const struct stat& st);
// The UUID of the volume on the block device, folded into 64 bits, from the
// links in folder (as udev keeps /dev/disk/by-uuid: each named by a UUID,
// pointing at a device node); 0 where none names that device.
uint64_t UuidFromDeviceLinks(const std::string& folder, uint64_t device);
// The inode's generation (FS_IOC_GETVERSION: ext2 to ext4 draw a new one for
// every file they make), 0 where the file system gives none.
uint64_t GenerationOf(int fd);
// Where the evidence of the file (its volume, inode) lies in folder; an
// earlier build's evidence lies under the device number and inode instead.
std::string EvidencePath(const std::string& folder, const Volume& volume, uint64_t inode);
std::string OlderEvidencePath(const std::string& folder, uint64_t device, uint64_t inode);
// The file's birth time where the file system keeps one (zero otherwise):
// a file made later under a reused inode is not the one the evidence names.
void BirthTimeOf(int fd, uint64_t* seconds, uint64_t* nanoseconds);
// The evidence's bytes, and the evidence read back from them (false when
// they are not whole evidence of the program's: cut short, or altered).
// Evidence of a backup with an older build's record ahead of the old
// contents bears that build's mark, so that each build reads the backup as
// it was written and an older build refuses evidence it cannot read.
std::vector<uint8_t> EvidenceBytes(const RewriteEvidence& e);
bool ParseEvidence(const std::vector<uint8_t>& bytes, RewriteEvidence* e);
// What a save or OK is told while another save of the same file holds its
// evidence (in this process or another).
inline constexpr const char kAnotherSaveRunning[] = "another save of this file is running";
// How long a read waits for a rewrite or another read's recovery that holds
// a file's evidence: a save stopped (Ctrl-Z) or stuck on a hung disk holds
// it for as long as it is stopped, and no open is to wait for that.
constexpr int kEvidenceWaitMilliseconds = 3000;
// Locks the evidence open at fd (flock), polling while another holds it, for
// at most milliseconds: 0, EWOULDBLOCK when it is still held then, or the
// system's error.
int LockEvidenceWithin(int fd, int milliseconds);
// Whether the evidence at path, which was there a moment ago, belongs to a
// save running now: locked, or removed since by the save that held it.
bool EvidenceHeld(const std::string& path);
// The byte offset of the state in EvidenceBytes, rewritten in place once
// the copy is done or fails (the check digest leaves it out); MarkEvidence
// writes it and syncs, 0 or the system's error.
constexpr uint64_t kEvidenceStateOffset = 16;
int MarkEvidence(int fd, uint64_t state);
// Writes e under its name in folder, synced with the folder: when replace is
// false only where there is none yet (EEXIST otherwise). The file is whole
// and locked (flock) before it bears the name (made unnamed, O_TMPFILE),
// and *fd keeps it open and locked (the one before closed); temporaries of
// killed writes go. 0 or the system's error.
// With room, the evidence goes into the room taken for it before (the
// room is used up then, whatever the answer).
struct EvidenceRoom;
int WriteEvidence(const std::string& folder, const RewriteEvidence& e, bool replace, int* fd,
                  EvidenceRoom* room = nullptr);
// Room in the state folder for a rewrite's evidence at its largest, taken
// before the file is touched, so that a folder without it stops the rewrite
// before it begins rather than in its copy: an unnamed file (or a named
// temporary, locked, where the folder makes none unnamed) with bytes
// allocated to it. Given back with the object where no evidence took it.
struct EvidenceRoom {
    int fd = -1;
    std::string temporary; // a named temporary's path, or empty
    EvidenceRoom() = default;
    EvidenceRoom(const EvidenceRoom&) = delete;
    EvidenceRoom& operator=(const EvidenceRoom&) = delete;
    ~EvidenceRoom();
};
// 0, or the system's error (ENOSPC or EDQUOT: the folder has no room).
int ReserveEvidence(const std::string& folder, uint64_t bytes, EvidenceRoom* room);
// The bytes of e's evidence once the copy begins (the digests of the new
// contents' blocks and pieces in), the backup named by backupBytes bytes:
// the largest it becomes.
uint64_t LargestEvidenceBytes(RewriteEvidence e, size_t backupBytes);

// The mark a rewrite sets on the file itself (an extended attribute, where
// the file system keeps them) once its backup is whole and before the first
// new byte goes in, and removes on every road that ends with the file whole:
// the file's volume and inode, the old contents' size and digest and the
// backup's path. SetRewriteMark answers 0 or the system's error (ENOTSUP
// where the file system keeps no such attributes). RewriteMarkRefusal checks
// a mark found on the file open at fd (self) and never trusts it: empty
// unless it is of this inode (the mark lives on the inode, whatever device
// its volume is attached through) and names a path of the program's name for
// a backup; then, for a backup there of one link, the user's own and the
// file's owner's, that no one else can write, holding the old contents the
// digest names, the refusal that names it (or that another save is running,
// while one holds the backup); for none there, a refusal that says where it
// was kept and names such a backup a renamed folder holds (FindMovedBackup,
// opened the folder of the name the file was opened by). A refusal that
// names a backup ends with the way out: copy it over the file and remove
// it, which the next open takes as mended.
// A backup of another owner is never named. Copies of a file's attributes
// leave the mark out.
inline constexpr const char kRewriteMarkAttribute[] = "user.velura.rewrite";
// The mark's fields, its text (three lines: the mark's own, the numbers, the
// backup's path; with the backup's place on the volume, the mark's second
// form, the place after the path and a NUL, which no path holds) and the
// text read back (false unless written so).
struct RewriteMark {
    uint64_t device = 0, inode = 0, oldSize = 0, oldDigest = 0;
    std::string backup;
    std::string place; // the backup's place on the volume; empty in an earlier build's mark
};
std::string RewriteMarkText(const RewriteMark& m);
bool ParseRewriteMark(const std::string& text, RewriteMark* m);
int SetRewriteMark(int fd, const RewriteEvidence& e);
// Removes the mark, and the mark of its temporary with it.
void RemoveRewriteMark(int fd);
// Beside the mark, a second attribute names the writer's temporary the
// rewrite copies from (".NAME.velura-new.XXXXXX", the new contents whole),
// so that an open without the state folder removes it, as the note does
// where the folder is (earlier builds read the mark alone, as before): the
// file's inode, the temporary's inode and generation (0 where the file
// system gives none), size and digest, its path, and its place on the
// volume after a NUL where known. An open removes it only as proven its
// own: of the program's name for it, at its path or place (or under its name
// in its folder moved or renamed: FindMovedBackup, beside opened), of that
// inode, generation, size and digest, a regular file of one link, the
// user's own, on the file's device, that no save holds locked
// (RemoveMarkedTemporary, fd the file open, self its stat).
inline constexpr const char kTemporaryMarkAttribute[] = "user.velura.rewrite-temporary";
struct TemporaryMark {
    uint64_t inode = 0, temporaryInode = 0, generation = 0, size = 0, digest = 0;
    std::string path, place;
};
std::string TemporaryMarkText(const TemporaryMark& m);
bool ParseTemporaryMark(const std::string& text, TemporaryMark* m);
// Marks the file open at fd with the temporary open at temporaryFd (its
// absolute path temporary, the new contents of e's digest), where it is
// named as the writer's temporary of the file at resolved; 0 or the
// system's error.
int SetTemporaryMark(int fd, int temporaryFd, const std::string& temporary, const std::string& resolved,
                     const RewriteEvidence& e);
void RemoveMarkedTemporary(int fd, const struct stat& self, const std::string& opened = {});
std::string RewriteMarkRefusal(int fd, const struct stat& self, const std::string& opened = {});
// The way out a refusal ends with where its backup holds the old contents
// whole (their digest checked), from oldAt on (an older build's backup
// begins with its record): put back by hand, the file holds them exactly,
// and the next open takes it as mended, removing what the program kept of
// the save itself.
inline std::string WayOutFrom(const std::string& backup, uint64_t oldAt = 0)
{
    return (oldAt ? " after its first " + std::to_string(oldAt) + " bytes; copy them"
                  : "; copy " + backup) +
           " over the photograph and remove " + backup + "; the next open takes it as mended";
}

// A backup that is not at the path it was kept at, looked for where a moved
// or renamed folder holds it: in its folder, while that is still there, an
// entry of its inode (0: none known), and a file of its name in the folder
// the file was opened in (opened) and in each folder beside its own. fits
// answers whether the open file is the backup looked for. The path it is at
// now, or empty; *folderThere says whether its folder is still there.
std::string FindMovedBackup(const std::string& path, uint64_t inode, const std::string& opened,
                            const std::function<bool(int, const struct stat&)>& fits, bool* folderThere);

// path with its links followed (realpath), or path itself when it cannot be.
std::string Resolved(const std::string& path);

// A file's place on its volume: the path below the volume's root, which
// stays wherever the volume is mounted (another mount point, another
// computer, a folder of it bound elsewhere, the volume mounted at two
// places at once). PlaceOnVolume is that of the file open at fd at its
// absolute, resolved path (the mount fd is reached through: the mount
// table's root of it, and path below its mount point); empty when the
// mount table does not say. PathsOfPlace gives the paths a place on the
// volume of the open fd is reached at now, through each mount of that
// volume whose root holds it, the mount fd is reached through first.
std::string PlaceOnVolume(int fd, const std::string& path);
std::vector<std::string> PathsOfPlace(int fd, const std::string& place);
// Where a file the program kept at path (place, on the volume of the open
// fd: empty where not known) lies now: the first of PathsOfPlace that holds
// an entry; else path, where it holds one or the place is not known; else
// the place through fd's own mount, where a moved or renamed folder is
// looked for around.
std::string WhereNow(int fd, const std::string& path, const std::string& place);
// A line of the mount table (/proc/self/mountinfo) as far as a place needs
// it: the mount's id, its parent's, the volume's device number, the folder
// of the volume mounted (root) and where (point), their escapes read back.
// Lines that are not of that form are left out.
struct MountEntry {
    uint64_t id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    std::string root, point;
};
std::vector<MountEntry> ParseMountTable(const std::string& text);

// The mkstemp patterns of the writer's sibling files of target, each under
// a name of the program's own: the temporary file the new contents are
// written to (".NAME.velura-new.XXXXXX") and the backup of an in-place
// rewrite (".NAME.velura-old.XXXXXX").
std::string TemporaryPattern(const std::string& target);
std::string BackupPattern(const std::string& target);
// Makes a file of the mkstemp pattern and locks it (flock): its descriptor
// and *path, or -1 with errno set. Another process's open or save sweeps
// unlocked leftovers of such names; one that took the file between its
// making and its lock leaves this call another file to make, so that a save
// never writes into a file no name holds. Without flock (some network
// file systems) the file is given unlocked.
int MakeLockedSibling(const std::string& pattern, std::string* path);

// Before a file is read or saved over: what an interrupted in-place rewrite
// of it left (the program killed, the power cut) is dealt with, found by the
// file's device and inode through the evidence in the user's state folder,
// whichever name the file is opened by. The old contents are put back only
// when the evidence, the backup (a regular file of one link, the effective
// user's and the file's owner's, that no one else can write, its old bytes
// those the evidence's digest names) and the file (by the evidence's record
// of how far the writes had reached: the new bytes before the copy's write
// in flight, the old after it; once the evidence says the old ones were
// going back, the old bytes from the start into the put-back's write in
// flight and what the copy left after them; and no change since the
// program's last write but within a few seconds of one under way) all show
// the copy was cut short; an earlier build's evidence, which does not say
// how far, puts nothing back but over the new contents whole; the evidence
// is marked so before the first old byte goes back, and restored names what
// was put back, for the user. A rewrite that had not begun or had finished
// (whatever changed the file since) leaves the file as it is, and its
// backup goes. Anything else the evidence names stays as it is and refusal
// names it (a backup the program cannot vouch for, a file that is not what a
// cut copy leaves). Beside this name, only a backup under the program's own
// name for it and of the user's own counts without evidence: refused with
// its place when it holds anything; files merely named like a backup
// (another user's, another pattern) and empty ones stay and never refuse;
// through another name without evidence, the file's own mark
// (RewriteMarkRefusal). A rewrite still running (in this or another
// process), or another read's recovery of the file, is waited for,
// kEvidenceWaitMilliseconds at most: past that nothing is acted on and
// refusal says that another save of the file is running, and the reads after
// it in this process are told so at once while that save holds the evidence
// as it was. Temporaries of the file's killed saves go too
// (RemoveNotedTemporaries).
struct Recovery {
    std::string refusal, restored;
};
Recovery RecoverInterruptedRewrite(const std::string& path);
// What this thread's reads have put back since the last call, one line each
// ("Restored <file>: ..."), for the user.
std::string TakeRestoreNotices();
void AddRestoreNotice(const std::string& text);

// Removes what killed saves of the file (stat) left, through any of its
// names: the temporaries (and the empty backups of rewrites killed before
// their evidence) that the state folder's notes name (NoteTemporary),
// each only while it is the very file its note names (volume, inode, birth
// time or size and change time, and inode generation), a regular file
// of one link, the user's own, and no save holds it locked. Nothing else
// goes, however like one of the writer's its name looks. Each is looked for
// at its place on the volume wherever that is mounted now, at its path, and
// where a moved or renamed folder holds it (beside the name the file was
// opened by, opened, among others); a note goes once its file is removed, or
// was looked for on its own volume and is not there. fd is open on the
// file's volume (the file, or a sibling).
void RemoveNotedTemporaries(int fd, const struct stat& file, const std::string& opened = {});
// Every save notes its temporary, and a rewrite its backup (an absolute
// path, open at fd), in the user's state folder, under the file's volume
// and inode, so that an open or save through any of the file's names finds
// it should the save be killed. The note's path, or empty when there is no
// state folder to note it in; TemporaryNote (Note) removes it with the
// object, after the temporary (declared before it), once the temporary is
// gone: one whose removal failed (its drive pulled or failing) keeps its
// note, for the next open to remove it. Renew notes the temporary again
// after the save's last write to it, where the note names it by its size and
// change time.
std::string NoteTemporary(const std::string& temporary, int fd, const struct stat& file);
// What a note says of the file it names: its volume (VolumeOf: "fs" or
// "dev" ahead of the number; an earlier build's note, the device number
// alone) and inode, and what tells it from a file made later under the
// same inode: its birth time where the file system keeps one, else its size
// and change time after the save's last write to it, and in both the
// inode's generation where the file system gives one (ext2 to ext4, XFS and
// tmpfs draw a new one for every file they make). Times are the kernel's
// clock tick, a few milliseconds, or whole seconds: a file made under the
// freed inode in the same tick as the temporary, or of the same size in the
// same second, is told by the generation alone. An earlier build's note of
// a birth time has none (generationKnown false).
struct NotedTemporary {
    const char* kind = ""; // "fs", "dev", or "" (an earlier build's)
    uint64_t device = 0, inode = 0;
    bool born = false, generationKnown = true;
    uint64_t bornS = 0, bornNs = 0, size = 0, changedS = 0, changedNs = 0, generation = 0;
};
// The part of a note's name that is the file it names, and that part read
// back: true only when the text is the program's own writing of it (outside
// input: the state folder's entries are names anyone with the user's rights
// may make).
std::string NotedName(const NotedTemporary& n);
bool ParseNoted(const std::string& text, NotedTemporary* n);
// What a note (a symbolic link no one follows) holds: the temporary's
// absolute path and its place on the volume (PlaceOnVolume), as the place's
// length, a colon, the place and the path; an earlier build's note, or one
// whose place is not known, the path alone. ParseNoteTarget is false unless
// the text is so written.
struct NoteTarget {
    std::string path, place;
};
std::string NoteTargetText(const NoteTarget& t);
bool ParseNoteTarget(const std::string& text, NoteTarget* t);
struct TemporaryNote {
    std::string path;
    // The temporary noted (its path, device and inode).
    std::string temporary;
    uint64_t device = 0, inode = 0;
    void Note(const std::string& temporary, int fd, const struct stat& file);
    void Renew(const std::string& temporary, int fd, const struct stat& file);
    ~TemporaryNote();
    TemporaryNote() = default;
    TemporaryNote(const TemporaryNote&) = delete;
    TemporaryNote& operator=(const TemporaryNote&) = delete;
};

// Gives the open file to every extended attribute of the file at from
// (tags, comments, the access control list), with its value; false with
// *error naming the attribute that could not be set.
bool CopyExtendedAttributes(const std::string& from, int to, std::string* error);

// The writer behind WriteImagePath, WriteScratchImagePath and the batch's
// WriteScratchImageTo: writable, when set, is the layer's own memory, free to
// be rearranged; stop, when set and raised before the file is replaced,
// leaves the file as it was.
bool WriteImpl(const Layer& layer, uint8_t* writable, const std::string& path, const std::atomic<bool>* stop,
               std::string* error);

// n bytes at offset at of an open file, read again where a signal cut a read
// short; false on an error or at the end of the file.
bool ReadFileAt(int fd, uint64_t at, void* out, size_t n);

} // namespace VQ::Host::App::ImageFiles
