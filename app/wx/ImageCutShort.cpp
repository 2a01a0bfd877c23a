// Whether a file ends before the image it declares: FreeImage's JPEG, PCX,
// portable-anymap, BMP, TIFF, Targa, Photoshop and IFF decoders fill what is
// missing (grey, black, the last row, whatever the buffer held) and answer
// as if the file were whole, so a file cut short by a failed copy or
// download opens without a word, and saving over it would make the damage
// permanent; the IFF decoder, given a file that ends before its image data,
// spins for minutes instead. A GIF's decoder refuses such a file, but
// nothing else would keep OK from writing over it. Each walk reads the
// file's own structure up to where its image ends; a header a decoder
// cannot take is left to the decoder to refuse. (A PNG's decoder refuses
// image data that ends early, but its header alone reads from a file cut
// anywhere after it, as a list's read does.)
//
// Every walk costs at most a few steps for each byte of the file, whatever
// the file declares: a TIFF's directories may all point at the same long
// strip arrays, so each array is walked once and the walk of a file gives
// up once it has stepped over more entries than the file could hold. A
// file's answer is remembered for its path and identity, so the open's
// check, OK's and the writer's walk it once.
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace VQ::Host::App::ImageFiles {

namespace {

std::atomic<uint64_t> g_walks{0}, g_tiffEntries{0};

// Whether n bytes from at run past the end of a file of size bytes (at may
// itself lie past it; no bytes never do).
bool PastEnd(uint64_t at, uint64_t n, uint64_t size) { return n > size - std::min(size, at); }

// A JPEG ends with the marker EOI. From the start of image, marker segments
// are stepped over by their lengths; after a start of scan the entropy-coded
// data runs to the next marker that is neither a stuffed 0xFF (0xFF00) nor a
// restart. A progressive file's further scans and tables follow the same
// way, and whatever follows EOI (a second image, a gain map) is not looked at.
bool JpegCutShort(ByteReader& r, uint64_t size)
{
    if (r.At(0) != 0xFF || r.At(1) != 0xD8)
        return false;
    uint64_t at = 2;
    for (;;) {
        at = r.Find(at, 0xFF);
        int c = r.At(at);
        while (c == 0xFF)
            c = r.At(++at);
        if (c < 0)
            return true;
        ++at;
        if (c == 0xD9)
            return false;
        // Stuffed bytes, restarts and the other markers without a length.
        if (c == 0x00 || c == 0x01 || (c >= 0xD0 && c <= 0xD8))
            continue;
        const int length = r.Be16(at);
        if (length < 0)
            return true;
        if (length < 2)
            return false;
        if (at + uint64_t(length) > size)
            return true;
        at += uint64_t(length);
    }
}

// A PCX file: a 128-byte header, then bytes-per-line times planes bytes for
// each row, run-length coded (a byte with its two top bits set repeats the
// next byte by its low six bits) or stored; a 256-colour file of version 5
// keeps its palette in the last 769 bytes.
bool PcxCutShort(ByteReader& r, uint64_t size)
{
    const int maker = r.At(0), version = r.At(1), encoding = r.At(2), bits = r.At(3);
    const int x0 = r.Le16(4), y0 = r.Le16(6), x1 = r.Le16(8), y1 = r.Le16(10);
    const int planes = r.At(65), lineBytes = r.Le16(66);
    if (maker != 0x0A || x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || planes < 1 || lineBytes < 1 || bits < 1)
        return false;
    const uint64_t needed = uint64_t(lineBytes) * uint64_t(planes) * uint64_t(y1 - y0 + 1);
    uint64_t at = 128;
    if (encoding == 0) {
        at += needed;
    } else {
        for (uint64_t decoded = 0; decoded < needed;) {
            const int c = r.At(at);
            if (c < 0)
                return true;
            if ((c & 0xC0) == 0xC0) {
                if (r.At(at + 1) < 0)
                    return true;
                decoded += uint64_t(c & 0x3F);
                at += 2;
            } else {
                decoded += 1;
                at += 1;
            }
        }
    }
    const bool palette = version == 5 && bits == 8 && planes == 1;
    return at + (palette ? 769 : 0) > size;
}

// The first digit of a portable anymap at or after *at, where the decoder
// looks for the next number: everything up to a digit is skipped, a comment
// from "#" to the line's end included. -1 at the end of the file.
int PnmDigit(ByteReader& r, uint64_t* at)
{
    int c = r.At(*at);
    while (c >= 0 && !(c >= '0' && c <= '9')) {
        if (c == '#')
            while (c >= 0 && c != '\n')
                c = r.At(++*at);
        else
            c = r.At(++*at);
    }
    return c;
}

// The next number of a portable anymap at *at. False at the end of the file
// or for more than nine digits.
bool PnmNumber(ByteReader& r, uint64_t* at, uint64_t* value)
{
    int c = PnmDigit(r, at);
    if (c < 0)
        return false;
    *value = 0;
    for (int digits = 0; c >= '0' && c <= '9'; c = r.At(++*at)) {
        if (++digits > 9)
            return false;
        *value = *value * 10 + uint64_t(c - '0');
    }
    return true;
}

// A portable anymap: "P" and the variant's digit, the width, the height and
// (but for bitmaps) the largest sample value, then the samples: as text in
// P1-P3 (a bitmap's digits need no space between them), as bytes after one
// white-space byte in P4-P6 (two bytes a sample above 255, eight pixels a
// byte in a bitmap's rows).
bool PnmCutShort(ByteReader& r, uint64_t size)
{
    const int kind = r.At(1) - '0';
    if (r.At(0) != 'P' || kind < 1 || kind > 6)
        return false;
    const bool bitmap = kind == 1 || kind == 4;
    uint64_t at = 2, width = 0, height = 0, top = 1;
    if (!PnmNumber(r, &at, &width) || !PnmNumber(r, &at, &height) || (!bitmap && !PnmNumber(r, &at, &top)))
        return false;
    const uint64_t channels = kind == 3 || kind == 6 ? 3 : 1;
    const uint64_t samples = width * height * channels;
    if (kind >= 4) {
        const uint64_t rowBytes = kind == 4 ? (width + 7) / 8 : width * channels * (top > 255 ? 2 : 1);
        return at + 1 + rowBytes * height > size;
    }
    // Each sample as text takes a byte at least.
    if (PastEnd(at, samples, size))
        return true;
    for (uint64_t n = 0; n < samples; ++n) {
        if (kind == 1) {
            if (PnmDigit(r, &at) < 0)
                return true;
            ++at;
        } else {
            uint64_t value = 0;
            if (!PnmNumber(r, &at, &value))
                return r.At(at) < 0;
        }
    }
    return false;
}

uint32_t Le32(ByteReader& r, uint64_t at)
{
    const int a = r.Le16(at), b = r.Le16(at + 2);
    return a < 0 || b < 0 ? 0 : uint32_t(a) | uint32_t(b) << 16;
}

// Whether rows of rowBytes each, count of them, fit in the file from at.
bool RowsFit(uint64_t at, uint64_t rowBytes, uint64_t count, uint64_t size)
{
    if (at > size)
        return false;
    return rowBytes == 0 || count == 0 || (size - at) / rowBytes >= count;
}

// A BMP: the file header (the pixels' offset at 10), an info header of 12
// (OS/2) to 124 bytes (V5), the palette, then rows of whole 32-bit words
// bottom up or top down; or, run-length coded (8 or 4 bits), codes of two
// bytes: a count and a colour, or a zero and an escape (end of line, end of
// bitmap, a move by two bytes, or a stretch of colours padded to two
// bytes). A V5 header may name a profile within the file, after the pixels.
bool BmpCutShort(ByteReader& r, uint64_t size)
{
    if (r.At(0) != 'B' || r.At(1) != 'M')
        return false;
    const uint64_t offset = Le32(r, 10), info = Le32(r, 14);
    if ((info != 12 && (info < 40 || info > 124)) || 14 + info > size)
        return false;
    int64_t width = 0, height = 0;
    uint32_t bits = 0, compression = 0;
    if (info == 12) {
        width = r.Le16(18), height = r.Le16(20), bits = uint32_t(r.Le16(24));
    } else {
        width = int32_t(Le32(r, 18)), height = int32_t(Le32(r, 22));
        bits = uint32_t(r.Le16(28)), compression = Le32(r, 30);
    }
    height = height < 0 ? -height : height;
    if (width <= 0 || height <= 0 || offset < 14 + info)
        return false;
    if (info >= 124) {
        const uint32_t space = Le32(r, 14 + 56);
        const uint64_t at = 14 + uint64_t(Le32(r, 14 + 112)), length = Le32(r, 14 + 116);
        if ((space == 0x4D424544 || space == 0x4C494E4B) && PastEnd(at, length, size))
            return true;
    }
    const bool rle8 = compression == 1 && bits == 8, rle4 = compression == 2 && bits == 4;
    if (!rle8 && !rle4) {
        if (compression != 0 && compression != 3 && compression != 6)
            return false;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
        const uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
        return !RowsFit(offset, rowBytes, uint64_t(height), size);
    }
    // Every code within the file, up to the end of bitmap, or the file
    // ending between codes after the last row's end of line.
    int64_t rows = 0;
    for (uint64_t at = offset;;) {
        const int count = r.At(at), escape = r.At(at + 1);
        if (count < 0)
            return rows < height;
        if (escape < 0)
            return true;
        at += 2;
        if (count > 0)
            continue;
        if (escape == 0) {
            ++rows;
        } else if (escape == 1) {
            return false;
        } else if (escape == 2) {
            const int dy = r.At(at + 1);
            if (dy < 0)
                return true;
            rows += dy;
            at += 2;
        } else {
            const uint64_t bytes = rle8 ? uint64_t(escape) : (uint64_t(escape) + 1) / 2;
            at += (bytes + 1) / 2 * 2;
            if (at > size)
                return true;
        }
    }
}

// A TIFF's directories (the pages, the first the image FreeImage reads):
// their strips or tiles, each an offset and a byte count, lie within the
// file. Classic TIFF (offsets of 4 bytes) and BigTIFF (8), either byte
// order.
class TiffReader {
public:
    TiffReader(ByteReader& r, bool little) : r_(r), little_(little) {}
    // n bytes (1 to 8) at at as a number; false past the end.
    bool Get(uint64_t at, int n, uint64_t* v)
    {
        *v = 0;
        for (int i = 0; i < n; ++i) {
            const int c = r_.At(at + uint64_t(little_ ? n - 1 - i : i));
            if (c < 0)
                return false;
            *v = *v << 8 | uint64_t(c);
        }
        return true;
    }

private:
    ByteReader& r_;
    bool little_;
};

// What the walk of one TIFF has seen: the strip arrays it has walked
// (their places, element sizes and count), and how many entries, of
// directories and of strip arrays, it may still step over. A file holds
// at most one entry every two bytes (a directory's take twelve, a strip's
// offset and count two each at least), so a walk past that many is one of
// directories that point into each other or at the same arrays, which
// only a crafted file does; libtiff judges it.
struct TiffWalk {
    TiffWalk(ByteReader& r, bool little, bool big, uint64_t size)
        : t(r, little), offsetBytes(r.Fd(), size), countBytes(r.Fd(), size), o(offsetBytes, little),
          c(countBytes, little), big(big), size(size), entriesLeft(size / 2)
    {
    }
    // Takes n entries from what is left; false once the walk has had them all.
    bool Step(uint64_t n)
    {
        g_tiffEntries.fetch_add(std::min(n, entriesLeft), std::memory_order_relaxed);
        if (n > entriesLeft)
            return false;
        entriesLeft -= n;
        return true;
    }
    // An offset of the file the walk found something at (a directory,
    // strips or tiles, an entry's value): the first directory's entries
    // whose value it is are pointers into the file.
    void Saw(uint64_t offset)
    {
        if (candidates.empty())
            return;
        if (const auto it = candidates.find(offset); it != candidates.end())
            pointers.insert(it->second.begin(), it->second.end());
    }
    TiffReader t;
    // The two arrays through readers of their own: read in turn through one,
    // arrays more than a block apart would cost a block's read a value.
    ByteReader offsetBytes, countBytes;
    TiffReader o, c;
    bool big;
    uint64_t size, entriesLeft;
    std::set<std::tuple<uint64_t, int, uint64_t, int, uint64_t>> arrays;
    // The first directory's entries of one offset, by their value, and the
    // tags of those found to be pointers.
    std::map<uint64_t, std::vector<uint16_t>> candidates;
    std::set<uint16_t> pointers;
    // The first image's size, which a thumbnail's is below.
    uint64_t firstWidth = 0, firstHeight = 0;
};

// What one directory says of the image it holds, beyond where its strips
// lie: how many entries it has (none: it holds nothing), whether it has
// strips or tiles, whether it is a reduced-resolution copy of another
// image (bit 0 of NewSubfileType), whether it holds a camera's raw data
// (a DNG version; samples through a colour filter array, or linear raw
// ones, which only raw files store), whether its own image is such samples
// (sensor), and the directories its SubIFDs
// entry points at (further images: the photograph beneath a thumbnail, a
// raw file's previews), its size, and where Photoshop's document data
// (ImageSourceData) lies in the file, if it has any.
struct DirectoryFacts {
    uint64_t entries = 0;
    bool image = false, reduced = false, raw = false, sensor = false;
    std::vector<uint64_t> subDirectories;
    bool unreadableSubDirectories = false; // an entry the walk cannot follow
    uint64_t width = 0, height = 0;
    bool photoshopDocument = false;
    uint64_t photoshopAt = 0, photoshopBytes = 0;
    bool resources = false; // Photoshop's image resources
    uint64_t resourcesAt = 0, resourcesBytes = 0;
};

// Whether a directory holds a thumbnail of the walk's first image: a
// reduced copy (bit 0 of NewSubfileType) smaller than it.
bool Thumbnail(const TiffWalk& w, const DirectoryFacts& f)
{
    return f.image && f.reduced && f.width <= w.firstWidth && f.height <= w.firstHeight &&
           f.width * f.height < w.firstWidth * w.firstHeight;
}

// Tags whose value of one offset names a directory of the file: the
// global parameters (400), Kodak's (33424, 65024), the Exif and GPS ones
// and Sony's private one (29184).
bool NamesADirectory(uint64_t tag)
{
    return tag == 400 || tag == 33424 || tag == 65024 || tag == 34665 || tag == 34853 || tag == 29184;
}

// Whether an entry's type makes its value offsets (LONG, IFD, LONG8,
// IFD8), and how many bytes each takes.
int OffsetBytes(uint64_t type) { return type == 4 || type == 13 ? 4 : type == 16 || type == 18 ? 8 : 0; }

// The bytes a value of this entry type takes; 0 for a type the format
// does not define.
uint64_t TypeBytes(uint64_t type)
{
    static const int kTypeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < 19 ? uint64_t(kTypeBytes[type]) : 0;
}

// Whether a directory lies at offset, as far as its own bytes tell: on a
// word boundary, its count (1 to 4096 entries) and entries within the
// file, each of a type the format defines and with its value within the
// file where it is too long for its entry. The directory an unknown entry
// names may be one nothing else names, which the walk never reaches: such
// an entry points into the file as surely as one that names a directory
// the walk found. Bytes of pixels or text pass this by chance only where
// every entry's type falls among the eighteen of 65536. A directory the
// walk has no entries left to look at is taken for one.
bool ParsesAsDirectory(TiffWalk& w, uint64_t offset)
{
    const int word = w.big ? 8 : 4;
    const uint64_t entryBytes = w.big ? 20 : 12;
    uint64_t entries = 0;
    if (offset < 8 || offset % 2 != 0 || offset >= w.size || !w.t.Get(offset, w.big ? 8 : 2, &entries))
        return false;
    const uint64_t entriesAt = offset + (w.big ? 8 : 2);
    if (entries == 0 || entries > 4096 || PastEnd(entriesAt, entries * entryBytes + uint64_t(word), w.size))
        return false;
    for (uint64_t i = 0; i < entries; ++i) {
        if (!w.Step(1))
            return true;
        const uint64_t at = entriesAt + i * entryBytes;
        uint64_t type = 0, count = 0, valueAt = 0;
        if (!w.t.Get(at + 2, 2, &type) || !w.t.Get(at + 4, w.big ? 8 : 4, &count))
            return false;
        const uint64_t typeBytes = TypeBytes(type);
        if (typeBytes == 0)
            return false;
        if (count > uint64_t(word) / typeBytes &&
            (count > w.size / typeBytes || !w.t.Get(at + (w.big ? 12 : 8), word, &valueAt) ||
             PastEnd(valueAt, count * typeBytes, w.size)))
            return false;
    }
    return true;
}

// At most this many sub-directories are walked in a file; a file that
// names more is taken for one whose sub-directories cannot all be read.
constexpr size_t kMaxSubDirectories = 256;

// One directory at directory: its count, its entries, the offset of the
// next one and every value too long for its entry lie within the file, and
// so do the strips or tiles it points to. *next receives the next
// directory's offset (0 at the last), *facts what the directory holds, as
// far as the walk got. False for a directory that only damage explains,
// which libtiff judges.
enum class Directory { Whole, Cut, Damaged };
Directory TiffDirectory(TiffWalk& w, uint64_t directory, uint64_t* next, DirectoryFacts* facts, bool first = false)
{
    const bool big = w.big;
    const uint64_t size = w.size;
    TiffReader& t = w.t;
    const int word = big ? 8 : 4;
    *next = 0;
    uint64_t entries = 0;
    if (!t.Get(directory, big ? 8 : 2, &entries))
        return Directory::Cut;
    if (entries > 4096 || !w.Step(entries))
        return Directory::Damaged;
    *facts = {};
    facts->entries = entries;
    // Where each array of offsets and counts lies, and its element size.
    struct Array {
        uint64_t count = 0, at = 0;
        int element = 0;
    } offsets, counts;
    const uint64_t entriesAt = directory + (big ? 8 : 2), entryBytes = big ? 20 : 12;
    if (PastEnd(entriesAt, entries * entryBytes + uint64_t(word), size))
        return Directory::Cut;
    // The first directory's entries of one offset, before anything of the
    // file is seen (the directory itself included): their values are
    // checked against all of it.
    for (uint64_t i = 0; first && i < entries; ++i) {
        const uint64_t at = entriesAt + i * entryBytes;
        uint64_t tag = 0, type = 0, count = 0, value = 0;
        if (!t.Get(at, 2, &tag) || !t.Get(at + 2, 2, &type) || !t.Get(at + 4, big ? 8 : 4, &count))
            return Directory::Cut;
        const int bytes = OffsetBytes(type);
        uint64_t valueAt = at + (big ? 12 : 8);
        // The tags known to name a directory are dropped by their tag.
        if (count != 1 || bytes == 0 || NamesADirectory(tag) || (bytes > word && !t.Get(valueAt, word, &valueAt)))
            continue;
        if (t.Get(valueAt, bytes, &value))
            w.candidates[value].push_back(uint16_t(tag));
    }
    w.Saw(directory);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t at = entriesAt + i * entryBytes;
        uint64_t tag = 0, type = 0, count = 0;
        if (!t.Get(at, 2, &tag) || !t.Get(at + 2, 2, &type) || !t.Get(at + 4, big ? 8 : 4, &count))
            return Directory::Cut;
        // A value too long for the entry stands where the entry points,
        // within the file (libtiff writes them after the directory).
        const uint64_t typeBytes = TypeBytes(type);
        if (typeBytes > 0 && count > uint64_t(word) / typeBytes) {
            uint64_t valueAt = 0;
            if (!t.Get(at + (big ? 12 : 8), word, &valueAt))
                return Directory::Cut;
            if (count > size / typeBytes || PastEnd(valueAt, count * typeBytes, size))
                return Directory::Cut;
            w.Saw(valueAt);
        }
        const uint64_t valueField = at + (big ? 12 : 8);
        if (count == 1 && NamesADirectory(tag) && OffsetBytes(type) > 0 && OffsetBytes(type) <= word) {
            uint64_t named = 0;
            if (t.Get(valueField, OffsetBytes(type), &named))
                w.Saw(named);
        }
        if (tag == 254 && (type == 3 || type == 4) && count == 1) {
            uint64_t kind = 0;
            if (!t.Get(valueField, int(typeBytes), &kind))
                return Directory::Cut;
            facts->reduced = (kind & 1) != 0;
        } else if ((tag == 256 || tag == 257) && (type == 3 || type == 4) && count == 1) {
            if (!t.Get(valueField, int(typeBytes), tag == 256 ? &facts->width : &facts->height))
                return Directory::Cut;
        } else if ((tag == 37724 || tag == 34377) && count > 0) {
            // ImageSourceData (Photoshop's layers and the like) and
            // Photoshop's image resources: bytes, whatever the type says.
            const bool document = tag == 37724;
            (document ? facts->photoshopDocument : facts->resources) = true;
            uint64_t& bytes = document ? facts->photoshopBytes : facts->resourcesBytes;
            uint64_t& where = document ? facts->photoshopAt : facts->resourcesAt;
            bytes = typeBytes > 0 ? count * typeBytes : 0;
            where = valueField;
            if (bytes > uint64_t(word) && !t.Get(valueField, word, &where))
                return Directory::Cut;
        } else if (tag == 262 && type == 3 && count == 1) {
            uint64_t photometric = 0;
            if (!t.Get(valueField, 2, &photometric))
                return Directory::Cut;
            facts->sensor |= photometric == 32803 || photometric == 34892;
            facts->raw |= facts->sensor;
        } else if (tag == 50706 || tag == 33421 || tag == 33422) {
            // DNGVersion; CFARepeatPatternDim and CFAPattern of a raw image
            // directory (an Exif directory's CFA pattern, tag 41730, only
            // describes the sensor a picture came from).
            facts->raw = true;
            facts->sensor |= tag != 50706;
        } else if (tag == 330 && count > 0) {
            // SubIFDs: offsets of 4 bytes (LONG, IFD) or 8 (LONG8, IFD8).
            const int element = OffsetBytes(type);
            if (element == 0 || count > kMaxSubDirectories) {
                facts->unreadableSubDirectories = true;
                continue;
            }
            uint64_t from = valueField;
            if (count * uint64_t(element) > uint64_t(word) && !t.Get(valueField, word, &from))
                return Directory::Cut;
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t sub = 0;
                if (!t.Get(from + i * uint64_t(element), element, &sub))
                    return Directory::Cut;
                facts->subDirectories.push_back(sub);
            }
        }
        Array* array = tag == 273 || tag == 324 ? &offsets : tag == 279 || tag == 325 ? &counts : nullptr;
        if (!array)
            continue;
        const int element = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (element == 0 || count == 0 || count > size)
            return Directory::Damaged;
        array->count = count;
        array->element = element;
        array->at = at + (big ? 12 : 8);
        // Values that fit in the entry stand in it; others where it points.
        if (count * uint64_t(element) > uint64_t(word) && !t.Get(array->at, word, &array->at))
            return Directory::Damaged;
    }
    if (!t.Get(entriesAt + entries * entryBytes, word, next))
        return Directory::Cut;
    // A directory without image data has no strips to lie outside the
    // file; it is still one the chain holds, and the chain goes on after it.
    if (offsets.count == 0 && counts.count == 0)
        return Directory::Whole;
    if (offsets.count == 0 || offsets.count != counts.count)
        return Directory::Damaged;
    facts->image = true;
    // Arrays another directory pointed at were found whole then.
    if (!w.arrays.emplace(offsets.at, offsets.element, counts.at, counts.element, offsets.count).second)
        return Directory::Whole;
    if (!w.Step(offsets.count))
        return Directory::Damaged;
    for (uint64_t i = 0; i < offsets.count; ++i) {
        uint64_t at = 0, length = 0;
        if (!w.o.Get(offsets.at + i * uint64_t(offsets.element), offsets.element, &at) ||
            !w.c.Get(counts.at + i * uint64_t(counts.element), counts.element, &length))
            return Directory::Damaged;
        if (PastEnd(at, length, size))
            return Directory::Cut;
        w.Saw(at);
    }
    return Directory::Whole;
}

// The sub-directories the chain's directories name, and theirs in turn
// (each may start a chain of its own): those that hold an image, and
// whether any cannot be walked (it lies outside the file, is cut short or
// damaged, or the file names more than the walk takes), which may hold
// one as well. walked holds the directories already seen, the chain's
// among them, so that none is counted twice or walked in a loop.
void TiffSubDirectories(TiffWalk& w, std::vector<uint64_t> pending, std::set<uint64_t>& walked, TiffLayout* layout)
{
    size_t seen = 0;
    while (!pending.empty()) {
        const uint64_t directory = pending.back();
        pending.pop_back();
        if (++seen > kMaxSubDirectories) {
            layout->unreadableSubDirectories = true;
            return;
        }
        if (directory < 8 || directory >= w.size) {
            layout->unreadableSubDirectories = true;
            continue;
        }
        if (!walked.insert(directory).second)
            continue;
        uint64_t next = 0;
        DirectoryFacts facts;
        const Directory d = TiffDirectory(w, directory, &next, &facts);
        layout->raw |= facts.raw;
        if (d != Directory::Whole) {
            layout->unreadableSubDirectories = true;
            continue;
        }
        layout->subImages += facts.image ? 1 : 0;
        layout->subThumbnails += Thumbnail(w, facts) ? 1 : 0;
        layout->unreadableSubDirectories |= facts.unreadableSubDirectories;
        pending.insert(pending.end(), facts.subDirectories.begin(), facts.subDirectories.end());
        if (next != 0)
            pending.push_back(next);
    }
}

// Canon's raw layout on a TIFF header: the first directory right after
// a header of 16 bytes, which holds "CR", its version (2, 0) and the
// offset of the raw image's directory, a directory the file holds (one
// the walk reached, or one that lies whole where it points). A plain
// TIFF's first strip may start at byte 8 with any bytes at all.
bool CanonRawLayout(TiffWalk& w, uint64_t firstDirectory, const std::set<uint64_t>& walked)
{
    uint64_t header[4] = {}, raw = 0;
    if (w.big || firstDirectory != 16 || !w.t.Get(12, 4, &raw))
        return false;
    for (int i = 0; i < 4; ++i)
        if (!w.t.Get(8 + uint64_t(i), 1, &header[i]))
            return false;
    if (header[0] != 'C' || header[1] != 'R' || header[2] != 2 || header[3] != 0 || raw < 16)
        return false;
    if (walked.count(raw))
        return true;
    uint64_t next = 0;
    DirectoryFacts facts;
    return TiffDirectory(w, raw, &next, &facts) == Directory::Whole && facts.entries > 0;
}

// The layers Photoshop's document data in a TIFF (ImageSourceData, bytes
// long at at) holds: a signature, then tagged blocks as a Photoshop
// file's layer section ends with, each a signature, a key, a length and
// its data; the layers' block (under a key of the depth in a 16 or 32-bit
// document) opens with their count, negative where the first alpha
// channel holds the merged transparency. A little-endian TIFF's blocks
// are written in its byte order, their signatures and keys reversed. 0
// when no such block is found.
uint64_t PhotoshopLayers(ByteReader& r, uint64_t at, uint64_t bytes)
{
    static const char kSignature[] = "Adobe Photoshop Document Data Block";
    for (size_t i = 0; i < sizeof kSignature; ++i)
        if (r.At(at + i) != (unsigned char)kSignature[i])
            return 0;
    const uint64_t end = at + bytes;
    auto four = [&](uint64_t p, char* out) {
        for (int i = 0; i < 4; ++i) {
            const int c = r.At(p + uint64_t(i));
            if (c < 0)
                return false;
            out[i] = char(c);
        }
        return true;
    };
    // 1 for a block's signature in big-endian order, 2 in little-endian.
    auto order = [&](uint64_t p) {
        char signature[4];
        if (!four(p, signature))
            return 0;
        if (std::memcmp(signature, "8BIM", 4) == 0 || std::memcmp(signature, "8B64", 4) == 0)
            return 1;
        return std::memcmp(signature, "MIB8", 4) == 0 || std::memcmp(signature, "46B8", 4) == 0 ? 2 : 0;
    };
    uint64_t block = at + sizeof kSignature;
    for (int blocks = 0; blocks < 256 && block + 12 <= end; ++blocks) {
        char key[4];
        const int byteOrder = order(block);
        if (byteOrder == 0 || !four(block + 4, key))
            return 0;
        const bool little = byteOrder == 2;
        if (little)
            std::reverse(key, key + 4);
        TiffReader numbers(r, little);
        uint64_t length = 0, count = 0;
        if (!numbers.Get(block + 8, 4, &length))
            return 0;
        const bool layers =
            std::memcmp(key, "Layr", 4) == 0 || std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0;
        if (layers)
            return length >= 2 && numbers.Get(block + 12, 2, &count) ? uint64_t(std::abs(int(int16_t(count)))) : 0;
        // A block's data is padded to an even length, or to four bytes.
        const uint64_t even = block + 12 + (length + 1) / 2 * 2;
        block = order(even) ? even : block + 12 + (length + 3) / 4 * 4;
    }
    return 0;
}

// Every directory of the chain (the pages), from the first: a file cut in
// a later page has lost that page's directory, or its strips, while the
// first page is whole, and would be saved over as one page. A chain that
// comes back to a directory already walked, or runs longer than any file
// holds, is damage libtiff judges. *layout receives how many directories
// of the chain the walk reached, the one it stopped at included (as many
// as FreeImage counts or more: it stops at the first directory libtiff
// cannot read, one without a height or without image data, though the
// chain goes on), how many of them hold any entry, and what the first and
// the sub-directories hold (TiffLayout).
bool TiffChain(ByteReader& r, uint64_t size, TiffLayout* layout)
{
    *layout = {};
    const int a = r.At(0), b = r.At(1);
    if (a != b || (a != 'I' && a != 'M'))
        return false;
    TiffReader t(r, a == 'I');
    uint64_t magic = 0, directory = 0;
    if (!t.Get(2, 2, &magic) || (magic != 42 && magic != 43))
        return false;
    const bool big = magic == 43;
    if (!t.Get(big ? 8 : 4, big ? 8 : 4, &directory))
        return false;
    const uint64_t firstDirectory = directory;
    TiffWalk w(r, a == 'I', big, size);
    std::set<uint64_t> walked;
    std::vector<uint64_t> subDirectories;
    bool damaged = false;
    for (int pages = 0; directory != 0 && pages < 65536 && !damaged; ++pages) {
        // A directory starts after the header; one that lies past the end of
        // the file (the offset that names it is there) is cut off.
        if (directory < 8 || !walked.insert(directory).second) {
            damaged = true;
            break;
        }
        layout->directories = walked.size();
        uint64_t next = 0;
        DirectoryFacts facts;
        const Directory d = TiffDirectory(w, directory, &next, &facts, walked.size() == 1);
        if (d == Directory::Cut)
            return true;
        layout->raw |= facts.raw;
        if (walked.size() == 1) {
            layout->firstReduced = facts.reduced, layout->firstSensorData = facts.sensor;
            w.firstWidth = facts.width, w.firstHeight = facts.height;
            layout->photoshopDocument = facts.photoshopDocument;
            layout->imageResources = facts.resources;
            layout->imageResourcesAt = facts.resourcesAt, layout->imageResourcesBytes = facts.resourcesBytes;
            if (facts.photoshopDocument)
                layout->photoshopLayers = PhotoshopLayers(r, facts.photoshopAt, facts.photoshopBytes);
        }
        // The sub-directories a damaged directory names before its damage
        // are walked all the same: what they hold is still the file's.
        layout->unreadableSubDirectories |= facts.unreadableSubDirectories;
        subDirectories.insert(subDirectories.end(), facts.subDirectories.begin(), facts.subDirectories.end());
        damaged = d == Directory::Damaged;
        layout->pages += !damaged && facts.entries > 0 ? 1 : 0;
        layout->chainThumbnails += !damaged && walked.size() > 1 && Thumbnail(w, facts) ? 1 : 0;
        directory = next;
    }
    layout->reachedEnd = !damaged && directory == 0;
    TiffSubDirectories(w, std::move(subDirectories), walked, layout);
    layout->raw |= CanonRawLayout(w, firstDirectory, walked);
    // The first directory's entries whose one offset names a directory the
    // walk did not reach.
    for (const auto& [offset, tags] : w.candidates) {
        const bool known = std::all_of(tags.begin(), tags.end(), [&](uint16_t tag) { return w.pointers.count(tag); });
        if (!known && ParsesAsDirectory(w, offset))
            w.pointers.insert(tags.begin(), tags.end());
    }
    layout->pointerTags.assign(w.pointers.begin(), w.pointers.end());
    return false;
}

bool TiffCutShort(ByteReader& r, uint64_t size)
{
    TiffLayout layout;
    return TiffChain(r, size, &layout);
}

// A Targa file: an 18-byte header, the image's identifier, the colour map,
// then the pixels, stored or in run-length packets (a count byte with the
// high bit set before one pixel repeated, else before that many pixels).
bool TargaCutShort(ByteReader& r, uint64_t size)
{
    const int idLength = r.At(0), mapType = r.At(1), imageType = r.At(2);
    const int mapLength = r.Le16(5), mapDepth = r.At(7);
    const int width = r.Le16(12), height = r.Le16(14), depth = r.At(16);
    if (idLength < 0 || mapLength < 0 || mapDepth < 0 || width <= 0 || height <= 0 || depth < 0 || mapType > 1)
        return false;
    if (imageType != 1 && imageType != 2 && imageType != 3 && imageType != 9 && imageType != 10 && imageType != 11)
        return false;
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32)
        return false;
    const uint64_t mapBytes = mapType == 1 ? uint64_t(mapLength) * ((unsigned(mapDepth) + 7) / 8) : 0;
    const uint64_t pixelBytes = (unsigned(depth) + 7) / 8, pixels = uint64_t(width) * uint64_t(height);
    uint64_t at = 18 + uint64_t(idLength) + mapBytes;
    if (imageType < 9)
        return !RowsFit(at, pixelBytes * uint64_t(width), uint64_t(height), size);
    for (uint64_t covered = 0; covered < pixels;) {
        const int c = r.At(at);
        if (c < 0)
            return true;
        const uint64_t n = uint64_t(c & 0x7f) + 1;
        at += 1 + ((c & 0x80) ? pixelBytes : n * pixelBytes);
        if (at > size)
            return true;
        covered += n;
    }
    return false;
}

// A Photoshop file: a 26-byte header, three sections by their lengths
// (colour mode data, image resources, layers and masks), then the merged
// image: its compression, and the rows of every channel stored, or a table
// of each row's byte count followed by the run-length rows.
bool PsdCutShort(ByteReader& r, uint64_t size)
{
    if (r.At(0) != '8' || r.At(1) != 'B' || r.At(2) != 'P' || r.At(3) != 'S')
        return false;
    const int version = r.Be16(4), channels = r.Be16(12), depth = r.Be16(22);
    const int64_t height = r.Be32(14), width = r.Be32(18);
    if ((version != 1 && version != 2) || channels < 1 || height < 1 || width < 1 ||
        (depth != 1 && depth != 8 && depth != 16 && depth != 32))
        return false;
    uint64_t at = 0;
    if (!PsdImageStart(r, size, version, &at))
        return true;
    const int compression = r.Be16(at);
    if (compression < 0)
        return true;
    const uint64_t rows = uint64_t(channels) * uint64_t(height);
    const uint64_t lineBytes = depth == 1 ? (uint64_t(width) + 7) / 8 : uint64_t(width) * (unsigned(depth) / 8);
    at += 2;
    if (compression == 0)
        return !RowsFit(at, lineBytes, rows, size);
    if (compression != 1)
        return false;
    const uint64_t countBytes = version == 2 ? 4 : 2;
    if (!RowsFit(at, countBytes, rows, size))
        return true;
    uint64_t data = at + rows * countBytes;
    for (uint64_t row = 0; row < rows; ++row) {
        const int64_t count = version == 2 ? r.Be32(at + row * 4) : r.Be16(at + row * 2);
        data += uint64_t(count);
        if (data > size)
            return true;
    }
    return false;
}

// An IFF picture (FORM of ILBM or PBM): chunks of a type, a big-endian
// length and their data padded to an even length; the pixels in BODY, after
// the header (BMHD) and palette. Each chunk up to the end of BODY lies
// within the file.
bool IffCutShort(ByteReader& r, uint64_t size)
{
    if (r.At(0) != 'F' || r.At(1) != 'O' || r.At(2) != 'R' || r.At(3) != 'M')
        return false;
    const bool ilbm = r.At(8) == 'I' && r.At(9) == 'L' && r.At(10) == 'B' && r.At(11) == 'M';
    const bool pbm = r.At(8) == 'P' && r.At(9) == 'B' && r.At(10) == 'M' && r.At(11) == ' ';
    if (!ilbm && !pbm)
        return false;
    for (uint64_t at = 12;;) {
        const int64_t length = r.Be32(at + 4);
        if (length < 0)
            return true;
        const bool body = r.At(at) == 'B' && r.At(at + 1) == 'O' && r.At(at + 2) == 'D' && r.At(at + 3) == 'Y';
        if (PastEnd(at + 8, uint64_t(length), size))
            return true;
        if (body)
            return false;
        at += 8 + uint64_t(length) + uint64_t(length & 1);
    }
}

// A GIF: the header and screen descriptor (with the global colour table its
// flags declare), then blocks: extensions and images, each image's data in
// sub-blocks of a length byte each, up to a zero length; the trailer last.
// A file that ends before its trailer is cut short even between blocks:
// further frames may have followed, and the decoder refuses it.
bool GifCutShort(ByteReader& r, uint64_t size)
{
    if (r.At(0) != 'G' || r.At(1) != 'I' || r.At(2) != 'F')
        return false;
    const int flags = r.At(10);
    if (flags < 0)
        return false;
    uint64_t at = 13 + ((flags & 0x80) ? 3ull << ((flags & 7) + 1) : 0);
    // Sub-blocks from at to their terminator; false when the file ends first.
    auto subBlocks = [&]() {
        for (;;) {
            const int n = r.At(at);
            if (n < 0)
                return false;
            at += 1 + uint64_t(n);
            if (n == 0)
                return true;
            if (at > size)
                return false;
        }
    };
    for (;;) {
        const int block = r.At(at);
        if (block < 0)
            return true;
        if (block == 0x3B)
            return false;
        if (block == 0x21) {
            at += 2;
            if (!subBlocks())
                return true;
        } else if (block == 0x2C) {
            const int local = r.At(at + 9);
            if (local < 0)
                return true;
            at += 10 + ((local & 0x80) ? 3ull << ((local & 7) + 1) : 0) + 1; // and the code size
            if (at > size || !subBlocks())
                return true;
        } else {
            return false; // damage the decoder judges
        }
    }
}

// A PNG: the signature, then chunks (a length, a type, the data and a
// checksum) up to IEND. A file that ends anywhere before IEND's checksum
// has lost at least its end, and as likely part of its image data. *end
// receives where IEND's checksum ends (0 when the walk does not get there).
bool PngWalk(ByteReader& r, uint64_t size, uint64_t* end)
{
    *end = 0;
    static const int kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (int i = 0; i < 8; ++i)
        if (r.At(uint64_t(i)) != kSignature[i])
            return false;
    for (uint64_t at = 8;;) {
        const int64_t length = r.Be32(at);
        if (length < 0)
            return true;
        if (length > 0x7FFFFFFF)
            return false; // damage the decoder judges
        if (PastEnd(at + 4, uint64_t(length) + 8, size))
            return true;
        const bool iend = r.At(at + 4) == 'I' && r.At(at + 5) == 'E' && r.At(at + 6) == 'N' && r.At(at + 7) == 'D';
        at += 12 + uint64_t(length);
        if (iend) {
            *end = at;
            return false;
        }
    }
}

bool PngCutShort(ByteReader& r, uint64_t size)
{
    uint64_t end = 0;
    return PngWalk(r, size, &end);
}

// The walk of a format's structure, or none for a format whose decoder
// refuses a file cut short itself.
using Walk = bool (*)(ByteReader& r, uint64_t size);
Walk WalkFor(FREE_IMAGE_FORMAT fif)
{
    switch (fif) {
    case FIF_JPEG:
        return JpegCutShort;
    case FIF_PCX:
        return PcxCutShort;
    case FIF_BMP:
        return BmpCutShort;
    case FIF_TIFF:
        return TiffCutShort;
    case FIF_TARGA:
        return TargaCutShort;
    case FIF_PSD:
        return PsdCutShort;
    case FIF_IFF:
        return IffCutShort;
    case FIF_GIF:
        return GifCutShort;
    case FIF_PNG:
        return PngCutShort;
    default:
        return IsPortableAnymap(fif) ? PnmCutShort : nullptr;
    }
}

} // namespace

bool PsdImageStart(ByteReader& r, uint64_t size, int version, uint64_t* start, uint64_t* colourModeBytes)
{
    uint64_t at = 26;
    for (int section = 0; section < 3; ++section) {
        const bool wide = section == 2 && version == 2;
        int64_t length = r.Be32(at);
        if (length < 0)
            return false;
        if (wide) {
            // The high word of a length no file reaches would carry the
            // offset around.
            const int64_t low = r.Be32(at + 4);
            if (low < 0 || length > 0xffff)
                return false;
            length = length << 32 | low;
        }
        if (section == 0 && colourModeBytes)
            *colourModeBytes = uint64_t(length);
        at += (wide ? 8 : 4) + uint64_t(length);
        if (at > size)
            return false;
    }
    *start = at;
    return true;
}

namespace {

// What a walk found of one file: cut short or not, for a PNG where its
// IEND chunk ends, for a TIFF what its directories hold.
struct Answer {
    bool cut = false;
    uint64_t imageEnd = 0;
    TiffLayout tiff;
};

Answer WalkNow(int fd, uint64_t size, FREE_IMAGE_FORMAT fif)
{
    g_walks.fetch_add(1, std::memory_order_relaxed);
    // A PNG's walk reads the chunks' headers and jumps over their data (an
    // image's chunks are commonly 8 KiB each): a block of a header's size,
    // not the 64 KiB that would take in the whole file.
    ByteReader r(fd, size, fif == FIF_PNG ? 64 : 65536);
    Answer a;
    if (fif == FIF_PNG)
        a.cut = PngWalk(r, size, &a.imageEnd);
    else if (fif == FIF_TIFF)
        a.cut = TiffChain(r, size, &a.tiff);
    else
        a.cut = WalkFor(fif)(r, size);
    return a;
}

// The answers for each path, with the identity (and change time) of the
// file they were found in and the format it was walked as.
struct Remembered {
    FileIdentity id;
    int64_t changedSeconds = 0, changedNanoseconds = 0;
    FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
    Answer answer;
};
std::mutex g_answersLock;
std::map<std::string, Remembered> g_answers;

Answer AnswerFor(const std::string& path, int fd, uint64_t size, FREE_IMAGE_FORMAT fif)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != size)
        return WalkNow(fd, size, fif);
    Remembered now{IdentityOf(fd, st), int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec), fif, {}};
    auto same = [&](const Remembered& r) {
        return r.id == now.id && r.changedSeconds == now.changedSeconds &&
               r.changedNanoseconds == now.changedNanoseconds && r.fif == now.fif;
    };
    {
        std::lock_guard<std::mutex> lock(g_answersLock);
        if (const auto it = g_answers.find(path); it != g_answers.end() && same(it->second))
            return it->second.answer;
    }
    now.answer = WalkNow(fd, size, fif);
    std::lock_guard<std::mutex> lock(g_answersLock);
    // A bound for a process that opens files for ever; each list's files
    // are walked again at worst.
    if (g_answers.size() >= 4096)
        g_answers.clear();
    g_answers[path] = now;
    return now.answer;
}

} // namespace

bool CutShort(int fd, uint64_t size, FREE_IMAGE_FORMAT fif)
{
    return WalkFor(fif) && WalkNow(fd, size, fif).cut;
}

bool CutShort(const std::string& path, int fd, uint64_t size, FREE_IMAGE_FORMAT fif)
{
    return WalkFor(fif) && AnswerFor(path, fd, size, fif).cut;
}

uint64_t PngImageEnd(const std::string& path, int fd, uint64_t size)
{
    return AnswerFor(path, fd, size, FIF_PNG).imageEnd;
}

void ForgetWalks(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_answersLock);
    g_answers.erase(path);
}

WalkWork CutShortWork()
{
    return {g_walks.load(std::memory_order_relaxed), g_tiffEntries.load(std::memory_order_relaxed)};
}

namespace {

// The remembered answer for the file at path: only a regular file, opened
// without blocking, as the reader opens it; none for others.
Answer AnswerForPath(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    const Answer a =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? AnswerFor(path, fd, uint64_t(st.st_size), fif) : Answer{};
    ::close(fd);
    return a;
}

} // namespace

bool CutShort(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    return WalkFor(fif) && AnswerForPath(path, fif).cut;
}

TiffLayout TiffLayoutOf(const std::string& path)
{
    return AnswerForPath(path, FIF_TIFF).tiff;
}

} // namespace VQ::Host::App::ImageFiles
