// A TIFF's embedded colour profile, read with libtiff, and the directory
// entries FreeImage's TIFF decoder is not shown. The decoder takes libtiff's
// pointer to the profile, then reads the Exif directory (which makes libtiff
// free the first directory's fields) and copies the profile afterwards from
// freed memory; and it copies a date and the Exif and GPS fields by the
// length their definitions give, past a shorter value in the file; and it
// takes the IPTC entry's length, which libtiff gives in bytes whatever the
// entry's type, for a count of four-byte words, so it swaps four times the
// value's bytes in place in a big-endian file (writing past libtiff's
// buffer) and in either byte order looks for the record through four times
// its length, reading past it. So the type of those entries reads as none,
// which libtiff skips: the profile read here is attached to the bitmap the
// decoder returns, and the Exif, GPS and IPTC metadata of a TIFF are
// carried by Exiv2 (ImageMetadata), not by the decoder.
#include "app/wx/ImageFileParts.h"

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

namespace {

constexpr uint16_t kProfileTag = 34675; // TIFFTAG_ICCPROFILE
constexpr uint16_t kSubDirectoriesTag = 330; // TIFFTAG_SUBIFD
constexpr uint16_t kExifTag = 34665, kGpsTag = 34853; // their directories
constexpr uint16_t kDateTag = 306; // TIFFTAG_DATETIME, 20 characters
constexpr uint16_t kIptcTag = 33723; // TIFFTAG_RICHTIFFIPTC
// More sub-directories than a thumbnail or two are not looked at: the
// decoder reads the first as the thumbnail.
constexpr uint64_t kMaxSubDirectories = 8;

bool ReadAt(int fd, uint64_t size, uint64_t at, void* out, size_t n)
{
    if (at > size || n > size - at)
        return false;
    return ReadFileAt(fd, at, out, n);
}

struct Layout {
    bool little = true, big = false; // byte order; BigTIFF
    uint64_t Get(const uint8_t* p, int n) const
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint64_t(p[little ? i : n - 1 - i]) << (8 * i);
        return v;
    }
};

// The offsets of the type fields of the entries to hide in the directory
// at at (profile adds to profiles as well); with subDirectories, also the
// offsets of the sub-directories it lists.
void ScanDirectory(int fd, uint64_t size, const Layout& l, uint64_t at, std::vector<uint64_t>* typeFields,
                   bool* profile, std::vector<uint64_t>* subDirectories)
{
    uint8_t head[8];
    const int countBytes = l.big ? 8 : 2, entryBytes = l.big ? 20 : 12, valueBytes = l.big ? 8 : 4;
    if (!ReadAt(fd, size, at, head, size_t(countBytes)))
        return;
    const uint64_t count = l.Get(head, countBytes);
    // libtiff reads no directory of more entries either.
    if (count == 0 || count > 65535)
        return;
    std::vector<uint8_t> entries(size_t(count) * size_t(entryBytes));
    if (!ReadAt(fd, size, at + uint64_t(countBytes), entries.data(), entries.size()))
        return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * uint64_t(entryBytes);
        const uint64_t tag = l.Get(e, 2);
        const uint64_t type = l.Get(e + 2, 2);
        const uint64_t n = l.Get(e + 4, valueBytes);
        if (tag == kProfileTag)
            *profile = true;
        if (tag == kProfileTag || tag == kExifTag || tag == kGpsTag || tag == kIptcTag || (tag == kDateTag && n < 20))
            typeFields->push_back(at + uint64_t(countBytes) + i * uint64_t(entryBytes) + 2);
        if (tag != kSubDirectoriesTag || !subDirectories)
            continue;
        const int width = type == TIFF_LONG || type == TIFF_IFD ? 4 : type == TIFF_LONG8 || type == TIFF_IFD8 ? 8 : 0;
        if (width == 0 || n == 0 || n > kMaxSubDirectories)
            continue;
        std::vector<uint8_t> values(size_t(n) * size_t(width));
        const uint8_t* field = e + 4 + valueBytes;
        if (values.size() <= size_t(valueBytes))
            std::memcpy(values.data(), field, values.size());
        else if (!ReadAt(fd, size, l.Get(field, valueBytes), values.data(), values.size()))
            continue;
        for (uint64_t k = 0; k < n; ++k)
            subDirectories->push_back(l.Get(values.data() + k * uint64_t(width), width));
    }
}

} // namespace

TiffProfile ReadTiffProfile(int fd)
{
    TiffProfile result;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 8)
        return result;
    const uint64_t size = uint64_t(st.st_size);

    // Where the entries are, from the directories themselves.
    uint8_t header[16];
    if (!ReadAt(fd, size, 0, header, 8))
        return result;
    Layout l;
    if (header[0] == 'I' && header[1] == 'I')
        l.little = true;
    else if (header[0] == 'M' && header[1] == 'M')
        l.little = false;
    else
        return result;
    const uint64_t magic = l.Get(header + 2, 2);
    uint64_t first = 0;
    if (magic == 42) {
        first = l.Get(header + 4, 4);
    } else if (magic == 43) {
        if (!ReadAt(fd, size, 0, header, 16) || l.Get(header + 4, 2) != 8)
            return result;
        l.big = true;
        first = l.Get(header + 8, 8);
    } else {
        return result;
    }
    std::vector<uint64_t> subDirectories;
    bool profile = false;
    ScanDirectory(fd, size, l, first, &result.entryTypeFields, &profile, &subDirectories);
    for (uint64_t at : subDirectories)
        ScanDirectory(fd, size, l, at, &result.entryTypeFields, &profile, nullptr);
    if (!profile)
        return result;

    // The bytes, as libtiff reads them from the first directory; copied
    // before anything else is asked of libtiff.
    TiffClient client{fd, 0, size};
    TIFF* t = OpenTiffQuietly({}, &client);
    if (!t)
        return result;
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &count, &data) == 1 && data && count > 0)
        result.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
    TIFFClose(t);
    return result;
}

} // namespace VQ::Host::App::ImageFiles
