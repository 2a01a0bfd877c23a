// A JPEG file is a sequence of marker segments (0xFF, a marker byte, a
// big-endian length that counts itself, the payload) up to the first scan;
// a scan's entropy-coded data follow its segment, where 0xFF is followed by
// 0x00 (a stuffed byte) or a restart marker, until the next marker. A
// multi-picture file (CIPA DC-007) appends its further images after the
// primary image's end marker and indexes them in an APP2 segment "MPF\0"
// holding a TIFF-style directory, whose entries give each image's size and
// its offset from the directory's byte-order mark. Extended XMP (part 3 of Adobe's XMP
// documents) splits a packet over APP1 segments
// "http://ns.adobe.com/xmp/extension/\0", each with the packet's digest (32
// hex digits, named in the main packet), its full length and the offset of
// its part.
#include "app/wx/ImageJpegSegments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace VQ::Host::App {

namespace {

constexpr char kXmpMain[] = "http://ns.adobe.com/xap/1.0/"; // and its NUL
constexpr char kXmpExtension[] = "http://ns.adobe.com/xmp/extension/";
constexpr size_t kDigestLength = 32;

unsigned Be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

bool PayloadStartsWith(const uint8_t* data, const JpegSegment& s, const char* id, size_t idBytes)
{
    return s.PayloadSize() >= idBytes && std::memcmp(data + s.PayloadOffset(), id, idBytes) == 0;
}

bool IsExtendedXmp(const uint8_t* data, const JpegSegment& s)
{
    return s.marker == 0xE1 && PayloadStartsWith(data, s, kXmpExtension, sizeof kXmpExtension) &&
           s.PayloadSize() >= sizeof kXmpExtension + kDigestLength + 8;
}

bool IsMainXmp(const uint8_t* data, const JpegSegment& s)
{
    return s.marker == 0xE1 && PayloadStartsWith(data, s, kXmpMain, sizeof kXmpMain);
}

bool IsMpf(const uint8_t* data, const JpegSegment& s)
{
    return s.marker == 0xE2 && PayloadStartsWith(data, s, "MPF", 4);
}

bool IsJfif(const uint8_t* data, const JpegSegment& s)
{
    return s.marker == 0xE0 && PayloadStartsWith(data, s, "JFIF", 5) && s.PayloadSize() >= 14;
}

// The index of further images, read from the MPF segment's payload.
struct MpIndex {
    bool ok = false;
    bool little = false;
    // Offsets within the payload (after "MPF\0") of each 16-byte entry.
    std::vector<size_t> entries;
};

struct Tiff {
    const uint8_t* p;
    size_t size;
    bool little;
    bool Fits(size_t at, size_t n) const { return at <= size && n <= size - at; }
    uint32_t U16(size_t at) const
    {
        return little ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 : uint32_t(p[at]) << 8 | p[at + 1];
    }
    uint32_t U32(size_t at) const
    {
        return little ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                            uint32_t(p[at + 3]) << 24
                      : uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    }
};

void Put32(uint8_t* p, uint32_t v, bool little)
{
    for (int i = 0; i < 4; ++i)
        p[little ? i : 3 - i] = uint8_t(v >> (8 * i));
}

MpIndex ReadMpIndex(const uint8_t* data, const JpegSegment& s)
{
    MpIndex index;
    // The TIFF header follows "MPF\0".
    const size_t base = s.PayloadOffset() + 4;
    if (s.PayloadSize() < 4 + 8)
        return index;
    Tiff t{data + base, s.PayloadSize() - 4, false};
    if (std::memcmp(t.p, "II\x2A\0", 4) == 0)
        t.little = true;
    else if (std::memcmp(t.p, "MM\0\x2A", 4) != 0)
        return index;
    index.little = t.little;
    const size_t ifd = t.U32(4);
    if (!t.Fits(ifd, 2))
        return index;
    const size_t count = t.U16(ifd);
    if (!t.Fits(ifd + 2, count * 12))
        return index;
    uint32_t images = 0;
    size_t entryAt = 0, entryBytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = t.U16(e), type = t.U16(e + 2), n = t.U32(e + 4);
        if (tag == 0xB001 && type == 4 && n == 1)
            images = t.U32(e + 8);
        if (tag == 0xB002 && type == 7) {
            entryBytes = n;
            entryAt = n <= 4 ? e + 8 : t.U32(e + 8);
        }
    }
    if (images == 0 || images > 1000 || entryBytes != size_t(images) * 16 || !t.Fits(entryAt, entryBytes))
        return index;
    for (uint32_t i = 0; i < images; ++i)
        index.entries.push_back(4 + entryAt + 16 * size_t(i));
    index.ok = true;
    return index;
}

struct Parts {
    const JpegSegment* mpf = nullptr;
    const JpegSegment* mainXmp = nullptr;
    const JpegSegment* jfif = nullptr;
    std::vector<const JpegSegment*> extendedXmp;
};

Parts PartsOf(const uint8_t* data, const JpegLayout& layout)
{
    Parts parts;
    for (const JpegSegment& s : layout.header) {
        if (IsMpf(data, s) && !parts.mpf)
            parts.mpf = &s;
        else if (IsMainXmp(data, s) && !parts.mainXmp)
            parts.mainXmp = &s;
        else if (IsJfif(data, s) && !parts.jfif)
            parts.jfif = &s;
        else if (IsExtendedXmp(data, s))
            parts.extendedXmp.push_back(&s);
    }
    return parts;
}

// Whether the main packet names the extended one by its digest.
bool NamesDigest(const uint8_t* data, const JpegSegment& mainXmp, const uint8_t* digest)
{
    const uint8_t* p = data + mainXmp.PayloadOffset();
    const uint8_t* end = p + mainXmp.PayloadSize();
    return std::search(p, end, digest, digest + kDigestLength) != end;
}

const uint8_t* DigestOf(const uint8_t* data, const JpegSegment& extension)
{
    return data + extension.PayloadOffset() + sizeof kXmpExtension;
}

// Why the further images cannot be carried; empty when every entry but the
// primary's lies after the primary image, within the file.
std::string MpIndexProblem(const uint8_t* data, size_t size, const JpegLayout& layout, const JpegSegment& mpf)
{
    const MpIndex index = ReadMpIndex(data, mpf);
    const std::string cannot = "the file's further images (its multi-picture index) cannot be kept";
    if (!index.ok)
        return cannot;
    const size_t base = mpf.PayloadOffset() + 4;
    Tiff t{data + base, mpf.PayloadSize() - 4, index.little};
    for (size_t k = 0; k < index.entries.size(); ++k) {
        const size_t e = index.entries[k] - 4;
        const uint64_t imageSize = t.U32(e + 4), offset = t.U32(e + 8);
        if (offset == 0) {
            if (k != 0)
                return cannot;
            continue;
        }
        const uint64_t at = uint64_t(base) + offset;
        if (at < layout.end || at > size || imageSize > size - at)
            return cannot;
    }
    return {};
}

} // namespace

JpegLayout ReadJpegLayout(const uint8_t* data, size_t size)
{
    JpegLayout layout;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return layout;
    size_t at = 2;
    bool scanned = false;
    while (at + 1 < size) {
        // Stray bytes where a marker belongs are passed over to the next
        // 0xFF, as decoders do.
        while (at < size && data[at] != 0xFF)
            ++at;
        if (at + 1 >= size)
            return layout;
        // Fill bytes before a marker.
        while (at + 1 < size && data[at + 1] == 0xFF)
            ++at;
        if (at + 1 >= size)
            return layout;
        const uint8_t marker = data[at + 1];
        if (marker == 0xD9) {
            layout.end = at + 2;
            layout.ok = true;
            return layout;
        }
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0x00 || marker == 0xD8 || at + 4 > size)
            return layout;
        const size_t length = Be16(data + at + 2);
        if (length < 2 || length > size - at - 2)
            return layout;
        const JpegSegment segment{marker, at, length + 2};
        at += length + 2;
        if (marker != 0xDA) {
            if (!scanned)
                layout.header.push_back(segment);
            continue;
        }
        scanned = true;
        // The entropy-coded data up to the next marker.
        while (at + 1 < size) {
            if (data[at] == 0xFF && data[at + 1] != 0x00 && !(data[at + 1] >= 0xD0 && data[at + 1] <= 0xD7) &&
                data[at + 1] != 0xFF)
                break;
            ++at;
        }
        if (at + 1 >= size)
            return layout;
    }
    return layout;
}

bool IsPadding(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0 && p[i] != 0xFF)
            return false;
    return true;
}

std::string JpegStructureRefusal(const uint8_t* data, size_t size)
{
    const JpegLayout layout = ReadJpegLayout(data, size);
    if (!layout.ok)
        return {};
    const Parts parts = PartsOf(data, layout);
    if (!parts.extendedXmp.empty() &&
        (!parts.mainXmp || !NamesDigest(data, *parts.mainXmp, DigestOf(data, *parts.extendedXmp[0]))))
        return "the file's extended XMP metadata has no main packet that names it, and cannot be kept";
    if (parts.mpf)
        return MpIndexProblem(data, size, layout, *parts.mpf);
    if (!IsPadding(data + layout.end, size - layout.end))
        return "the file holds " + std::to_string(size - layout.end) + (size - layout.end == 1 ? " byte" : " bytes") +
               " after its image that no index describes, which saving would drop";
    return {};
}

bool CarryJpegStructure(const uint8_t* source, size_t sourceSize, const std::vector<uint8_t>& written,
                        std::vector<uint8_t>* out, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const JpegLayout from = ReadJpegLayout(source, sourceSize);
    const JpegLayout to = ReadJpegLayout(written.data(), written.size());
    if (!to.ok)
        return fail("the encoder's file cannot be read back");
    *out = written;
    if (!from.ok)
        return true;
    if (const std::string refusal = JpegStructureRefusal(source, sourceSize); !refusal.empty())
        return fail(refusal);
    const Parts src = PartsOf(source, from), dst = PartsOf(written.data(), to);
    if (dst.mpf || !dst.extendedXmp.empty())
        return fail("the encoder wrote segments of its own where the file's go");

    std::vector<uint8_t> result(written.begin(), written.begin() + std::ptrdiff_t(to.end));
    // The density as the file stated it: units and both densities.
    if (src.jfif && dst.jfif)
        std::memcpy(result.data() + dst.jfif->PayloadOffset() + 7, source + src.jfif->PayloadOffset() + 7, 5);

    // Insertions into the written header, from the last so that the earlier
    // offsets stay: the index after the application segments, the extended
    // XMP after the main packet.
    size_t afterApplication = 2;
    for (const JpegSegment& s : to.header)
        if (s.marker >= 0xE0 && s.marker <= 0xEF)
            afterApplication = s.offset + s.size;
        else
            break;
    std::vector<uint8_t> extended;
    if (!src.extendedXmp.empty()) {
        if (!dst.mainXmp || !NamesDigest(written.data(), *dst.mainXmp, DigestOf(source, *src.extendedXmp[0])))
            return fail("the extended XMP metadata cannot be kept (the encoder dropped its main packet)");
        for (const JpegSegment* s : src.extendedXmp)
            extended.insert(extended.end(), source + s->offset, source + s->offset + s->size);
    }
    const size_t xmpAt = dst.mainXmp ? dst.mainXmp->offset + dst.mainXmp->size : afterApplication;
    size_t mpfAt = afterApplication;
    std::vector<uint8_t> mpf;
    if (src.mpf)
        mpf.assign(source + src.mpf->offset, source + src.mpf->offset + src.mpf->size);
    if (xmpAt <= mpfAt) {
        result.insert(result.begin() + std::ptrdiff_t(mpfAt), mpf.begin(), mpf.end());
        result.insert(result.begin() + std::ptrdiff_t(xmpAt), extended.begin(), extended.end());
        mpfAt += extended.size();
    } else {
        result.insert(result.begin() + std::ptrdiff_t(xmpAt), extended.begin(), extended.end());
        result.insert(result.begin() + std::ptrdiff_t(mpfAt), mpf.begin(), mpf.end());
    }

    if (src.mpf) {
        // The further images follow the new primary image as they followed
        // the old one; the offsets count from the index's byte-order mark.
        const size_t newEnd = result.size();
        const size_t oldBase = src.mpf->PayloadOffset() + 4, newBase = mpfAt + 4 + 4;
        const MpIndex index = ReadMpIndex(source, *src.mpf);
        Tiff t{source + oldBase, src.mpf->PayloadSize() - 4, index.little};
        for (size_t entry : index.entries) {
            const size_t e = entry - 4;
            uint8_t* at = result.data() + newBase + e;
            const uint64_t offset = t.U32(e + 8);
            if (offset == 0) {
                if (newEnd > UINT32_MAX)
                    return fail("the file's further images cannot be kept (the image is too large)");
                Put32(at + 4, uint32_t(newEnd), index.little);
                continue;
            }
            const uint64_t moved = uint64_t(oldBase) + offset - from.end + newEnd - newBase;
            if (moved > UINT32_MAX)
                return fail("the file's further images cannot be kept (the image is too large)");
            Put32(at + 8, uint32_t(moved), index.little);
        }
        result.insert(result.end(), source + from.end, source + sourceSize);
    }
    *out = std::move(result);
    return true;
}

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

} // namespace

std::string JpegStructureRefusalOfFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes))
        return {};
    return JpegStructureRefusal(bytes.data(), bytes.size());
}

bool KeepJpegStructure(const std::string& source, int written, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::vector<uint8_t> from, to, carried;
    if (!ReadWhole(source, &from))
        return fail("the file cannot be read again");
    struct stat st {};
    if (::fstat(written, &st) != 0)
        return fail(std::strerror(errno));
    to.resize(size_t(st.st_size));
    for (size_t done = 0; done < to.size();) {
        const ssize_t n = ::pread(written, to.data() + done, to.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? std::strerror(errno) : "the encoder's file cannot be read back");
        done += size_t(n);
    }
    if (!CarryJpegStructure(from.data(), from.size(), to, &carried, error))
        return false;
    if (carried == to)
        return true;
    for (size_t done = 0; done < carried.size();) {
        const ssize_t n = ::pwrite(written, carried.data() + done, carried.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(std::strerror(n < 0 ? errno : ENOSPC));
        done += size_t(n);
    }
    if (::ftruncate(written, off_t(carried.size())) != 0)
        return fail(std::strerror(errno));
    return true;
}

} // namespace VQ::Host::App
