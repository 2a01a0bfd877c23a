// Photoshop's image resources in a TIFF: the blocks a retouched picture
// keeps and those it loses.
#include "app/wx/ImagePhotoshopResources.h"
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace VQ::Host::App::PhotoshopResources {

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// Photoshop's own signature, and those ImageReady and older versions wrote
// blocks under.
bool Signature(const uint8_t* p)
{
    for (const char* s : {"8BIM", "MeSa", "AgHg", "PHUT", "DCSR"})
        if (std::memcmp(p, s, 4) == 0)
            return true;
    return false;
}

} // namespace

bool ReadBlocks(const uint8_t* data, size_t size, std::vector<Block>* blocks, size_t* tail)
{
    blocks->clear();
    size_t at = 0;
    while (at < size) {
        *tail = at;
        if (size - at < 12 || std::all_of(data + at, data + size, [](uint8_t b) { return b == 0; }))
            return true;
        if (!Signature(data + at))
            return false;
        const uint16_t id = uint16_t(Be(data + at + 4, 2));
        // The name's length byte and characters, padded to an even length.
        const size_t name = (size_t(data[at + 6]) + 2) / 2 * 2;
        if (size - at - 6 < name + 4)
            return false;
        const size_t sizeAt = at + 6 + name;
        const uint64_t length = Be(data + sizeAt, 4);
        const uint64_t padded = (length + 1) / 2 * 2;
        const size_t dataAt = sizeAt + 4;
        // The last block's padding byte may be left out.
        if (length > size - dataAt)
            return false;
        const size_t end = dataAt + size_t(std::min<uint64_t>(padded, size - dataAt));
        blocks->push_back({id, at, end - at});
        at = end;
    }
    *tail = size;
    return true;
}

bool StillHolds(uint16_t id, bool channelsKept)
{
    switch (id) {
    // Photoshop 2.0's description of the pixels (channels, rows, columns,
    // depth, mode) and its indexed colour table: the old pixels'.
    case 0x03E8:
    case 0x03EB:
    // The thumbnails (Photoshop 4's and later ones): pictures of the old
    // pixels.
    case 0x0409:
    case 0x040C:
    // The colour profile and whether the file is meant to be untagged: the
    // encoder writes the profile the writer chose into the TIFF's own
    // entry, and a copy here could name other colours.
    case 0x040F:
    case 0x0411:
    // The indexed colour table's count and its transparent index: the
    // writer writes a palette file's palette anew.
    case 0x0416:
    case 0x0417:
    // The layers' state (the target layer), groups, effects' visibility,
    // the seed of their ids, comps, selection, enabled groups, timeline,
    // the layers panel's disclosure and onion skins: layers the new file
    // does not have (a layered file is refused, these can outlive its
    // layers).
    case 0x0400:
    case 0x0402:
    case 0x0412:
    case 0x0414:
    case 0x0429:
    case 0x042D:
    case 0x0430:
    case 0x0433:
    case 0x0434:
    case 0x0436:
        return false;
    // The extra channels' names (and in Unicode), identifiers, display
    // information and the quick mask's channel: they hold while the new
    // file has the old one's samples.
    case 0x03EE:
    case 0x0415:
    case 0x041D:
    case 0x0435:
    case 0x03FE:
        return channelsKept;
    default:
        // IPTC (0x0404), the paths (0x07D0 to 0x0BB6) and the clipping
        // path's name (0x0BB7), guides (0x0408), print settings, captions,
        // copyright (0x040A), URL (0x040B), and what is not known to
        // describe pixels: as true of the retouched picture as of the old.
        return true;
    }
}

bool KeptBlocks(const uint8_t* data, size_t size, bool channelsKept, std::vector<uint8_t>* kept)
{
    kept->clear();
    std::vector<Block> blocks;
    size_t tail = 0;
    if (!ReadBlocks(data, size, &blocks, &tail))
        return false;
    for (const Block& b : blocks)
        if (StillHolds(b.id, channelsKept))
            kept->insert(kept->end(), data + b.at, data + b.at + b.bytes);
    if (!kept->empty())
        kept->insert(kept->end(), data + tail, data + size);
    return true;
}

bool TiffImageResources(const std::string& path, std::vector<uint8_t>* bytes)
{
    bytes->clear();
    const ImageFiles::TiffLayout layout = ImageFiles::TiffLayoutOf(path);
    if (!layout.imageResources)
        return true;
    if (layout.imageResourcesBytes == 0 || layout.imageResourcesBytes > (uint64_t(1) << 30))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes->resize(size_t(layout.imageResourcesBytes));
    const bool read = ImageFiles::ReadFileAt(fd, layout.imageResourcesAt, bytes->data(), bytes->size());
    ::close(fd);
    if (!read)
        bytes->clear();
    return read;
}

bool PutTiffImageResources(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    const char* const unreadable = "the written file cannot be read back";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    uint8_t header[16] = {};
    if (::fstat(fd, &st) != 0 || !ImageFiles::ReadFileAt(fd, 0, header, sizeof header)) {
        *error = unreadable;
        return false;
    }
    const bool little = header[0] == 'I';
    auto number = [&](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | p[little ? n - 1 - i : i];
        return v;
    };
    auto put = [&](uint8_t* p, uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            p[little ? i : n - 1 - i] = uint8_t(v >> (8 * i));
    };
    const uint64_t magic = number(header + 2, 2);
    const bool big = magic == 43;
    const int word = big ? 8 : 4, countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    const uint64_t headerLink = big ? 8 : 4, first = number(header + headerLink, word);
    uint8_t count[8] = {};
    if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M') || (magic != 42 && magic != 43) ||
        !ImageFiles::ReadFileAt(fd, first, count, size_t(countBytes))) {
        *error = unreadable;
        return false;
    }
    const uint64_t entries = number(count, countBytes);
    // The entries and the next directory's offset.
    std::vector<uint8_t> directory(size_t(std::min<uint64_t>(entries, 4096)) * entryBytes + size_t(word));
    if (entries > 4096 || !ImageFiles::ReadFileAt(fd, first + uint64_t(countBytes), directory.data(), directory.size())) {
        *error = unreadable;
        return false;
    }

    // The bytes after the file's end, on an even offset; the entry names
    // them (or holds them, where they fit).
    std::vector<uint8_t> tail(size_t(st.st_size % 2), 0);
    const uint64_t valueAt = uint64_t(st.st_size) + tail.size();
    std::vector<uint8_t> entry(entryBytes, 0);
    put(entry.data(), 34377, 2);
    put(entry.data() + 2, 1, 2); // BYTE, as Photoshop writes them
    put(entry.data() + 4, bytes.size(), word);
    if (bytes.size() > size_t(word)) {
        put(entry.data() + 4 + word, valueAt, word);
        tail.insert(tail.end(), bytes.begin(), bytes.end());
    } else {
        std::copy(bytes.begin(), bytes.end(), entry.begin() + 4 + word);
    }
    // The first directory with the entry in its place among the others (in
    // place of one already there), after the bytes, and the header naming it.
    size_t place = 0;
    while (place < size_t(entries) && number(directory.data() + place * entryBytes, 2) < 34377)
        ++place;
    const bool replaces = place < size_t(entries) && number(directory.data() + place * entryBytes, 2) == 34377;
    if (replaces) {
        const uint8_t* there = directory.data() + place * entryBytes;
        const uint64_t type = number(there + 2, 2), count = number(there + 4, word);
        const uint64_t field = first + uint64_t(countBytes) + place * entryBytes + 4 + uint64_t(word);
        if ((type == 1 || type == 7) && count == bytes.size()) {
            Bytes now(bytes.size());
            const uint64_t at = bytes.size() > size_t(word) ? number(there + 4 + word, word) : field;
            if (ImageFiles::ReadFileAt(fd, at, now.data(), now.size()) && now == bytes)
                return true;
        }
    }
    if (replaces)
        directory.erase(directory.begin() + ptrdiff_t(place * entryBytes),
                        directory.begin() + ptrdiff_t((place + 1) * entryBytes));
    directory.insert(directory.begin() + ptrdiff_t(place * entryBytes), entry.begin(), entry.end());
    const uint64_t entriesNow = entries + (replaces ? 0 : 1);
    if (tail.size() % 2)
        tail.push_back(0);
    const uint64_t directoryAt = uint64_t(st.st_size) + tail.size();
    // A classic TIFF's offsets end at 4 GB.
    if (!big && directoryAt + uint64_t(countBytes) + directory.size() > UINT32_MAX) {
        *error = "the file would grow past what a TIFF of its kind can hold";
        return false;
    }
    std::vector<uint8_t> counted(static_cast<size_t>(countBytes));
    put(counted.data(), entriesNow, countBytes);
    tail.insert(tail.end(), counted.begin(), counted.end());
    tail.insert(tail.end(), directory.begin(), directory.end());
    std::vector<uint8_t> link(static_cast<size_t>(word));
    put(link.data(), directoryAt, word);
    int failed = ImageFiles::WriteFileAt(fd, uint64_t(st.st_size), tail.data(), tail.size());
    if (!failed)
        failed = ImageFiles::WriteFileAt(fd, headerLink, link.data(), link.size());
    if (failed)
        *error = std::strerror(failed);
    return !failed;
}

} // namespace VQ::Host::App::PhotoshopResources
