// Newer BMP headers under FreeImage's 40-byte one, and back.
#include "app/wx/ImageBmpHeader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace VQ::Host::App::BmpHeader {

namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
constexpr uint32_t kEmbedded = 0x4D424544; // 'MBED'
constexpr uint32_t kLinked = 0x4C494E4B;   // 'LINK'
constexpr uint64_t kMaxProfile = 64u << 20;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool NewerHeader(uint32_t size) { return size == 52 || size == 56 || size == 108 || size == 124; }

} // namespace

// The result is built in a local and moved to *out at the end, so a refused file leaves *out as it
// was.
bool Translate(const uint8_t* head, size_t n, uint64_t fileSize, Translation* out)
{
    if (n < 18 || head[0] != 'B' || head[1] != 'M')
        return false;
    const uint32_t size = Le32(head + 14);
    // The size is checked against the four known ones first, so the sums after it cannot overflow
    // and the later reads stay inside head.
    if (!NewerHeader(size) || n < 14 + size || fileSize < 14 + size)
        return false;
    const uint8_t* info = head + 14;
    const uint32_t planes = Le16(info + 12), bits = Le16(info + 14), compression = Le32(info + 16);
    const uint32_t offset = Le32(head + 10);
    if (planes != 1 || offset < 14 + size || offset > fileSize)
        return false;
    // The three colour masks lie within even the shortest accepted header, 52 bytes; the alpha
    // mask exists only from 56 bytes on.
    const uint32_t red = Le32(info + 40), green = Le32(info + 44), blue = Le32(info + 48);
    const uint32_t alpha = size >= 56 ? Le32(info + 52) : 0;
    // What the decoder reads as the file says under a 40-byte header.
    bool fields = false, rgba = false;
    if (compression == kRgb && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    } else if ((compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4)) {
    } else if (compression == kBitFields && bits == 16 && blue == 0x001F &&
               ((red == 0xF800 && green == 0x07E0) || (red == 0x7C00 && green == 0x03E0)) && alpha == 0) {
        fields = true;
    } else if (compression == kBitFields && bits == 32 && red == 0x00FF0000 && green == 0x0000FF00 &&
               blue == 0x000000FF && alpha == 0xFF000000) {
        rgba = true; // the decoder takes the fourth byte of 32 bits for alpha
    } else {
        return false;
    }
    Translation t;
    t.header.assign(head, head + 14 + size);
    t.skip = 14 + size;
    t.front.assign(head, head + 14 + 40);
    PutLe32(t.front.data() + 14, 40);
    if (rgba)
        PutLe32(t.front.data() + 14 + 16, kRgb);
    // A 40-byte header has no room for masks, so they follow it: front is then 66 bytes instead of
    // 54.
    if (fields)
        t.front.insert(t.front.end(), info + 40, info + 52);
    // The bytes by which the header shrinks; offsets after it move down by as much. A 124-byte
    // header with pixels at 138 has skip 138 and front 54, so shift is 84 and the pixels are at
    // 54. It cannot go negative: skip is at least 66 and front at most 66.
    const uint64_t shift = t.skip - t.front.size();
    PutLe32(t.front.data() + 10, uint32_t(offset - shift));
    PutLe32(t.front.data() + 2, uint32_t(std::min<uint64_t>(fileSize - shift, UINT32_MAX)));
    if (size == 124) {
        const uint32_t space = Le32(info + 56);
        // The profile's offset counts from the info header, hence the 14, and the sum is made in
        // 64 bits so that it cannot wrap. Below, at is compared with fileSize before it is
        // subtracted from it.
        const uint64_t at = 14 + uint64_t(Le32(info + 112)), length = Le32(info + 116);
        if ((space == kEmbedded || space == kLinked) && length > 0 && length <= kMaxProfile && at >= 14 + size &&
            at <= fileSize && length <= fileSize - at) {
            t.profileAt = at;
            t.profileSize = length;
        }
    }
    *out = std::move(t);
    return true;
}

std::vector<uint8_t> WithSourceHeader(const std::vector<uint8_t>& written, const Translation& source,
                                      const std::vector<uint8_t>& profile, std::string* error)
{
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return std::vector<uint8_t>();
    };
    if (written.size() < 54 || written[0] != 'B' || written[1] != 'M' || Le32(written.data() + 14) != 40)
        return fail("the encoder's file is not a BMP of a 40-byte header");
    if (source.header.size() < 14 + 52 || !NewerHeader(Le32(source.header.data() + 14)) ||
        source.header.size() != 14 + Le32(source.header.data() + 14))
        return fail("the file's header cannot be read");
    // The source's profile length field is kept as it stands, so the bytes passed in must match it
    // exactly.
    if (profile.size() != source.profileSize)
        return fail("the file's colour profile cannot be read");
    const uint32_t bits = Le16(written.data() + 28), compression = Le32(written.data() + 30);
    // With bit fields the encoder's three masks follow its 40-byte header; they move into the
    // larger header and are not copied again with the pixels.
    const size_t masks = compression == kBitFields ? 12 : 0;
    const uint32_t offset = Le32(written.data() + 10);
    if (offset < 54 + masks || offset > written.size())
        return fail("the encoder's file is not a BMP of a 40-byte header");
    const size_t size = source.header.size() - 14;

    std::vector<uint8_t> info(source.header.begin() + 14, source.header.end());
    // The image as the encoder wrote it: size, depth, compression, colours.
    std::memcpy(info.data() + 4, written.data() + 18, 36);
    if (masks) {
        std::memcpy(info.data() + 40, written.data() + 54, 12);
        // These 16-bit fields carry no alpha, so a mask left from the source's header would be
        // wrong for the new pixels.
        if (size >= 56)
            PutLe32(info.data() + 52, 0);
    } else if (bits == 32 && compression == kRgb && Le32(source.header.data() + 14 + 16) == kBitFields) {
        // 32 bits of blue, green, red and alpha, said as the file said it.
        PutLe32(info.data() + 16, kBitFields);
        PutLe32(info.data() + 40, 0x00FF0000);
        PutLe32(info.data() + 44, 0x0000FF00);
        PutLe32(info.data() + 48, 0x000000FF);
        if (size >= 56)
            PutLe32(info.data() + 52, 0xFF000000);
    }
    std::vector<uint8_t> out(written.begin(), written.begin() + 14);
    out.insert(out.end(), info.begin(), info.end());
    // Whatever follows the encoder's header is carried over unchanged, a colour table included.
    out.insert(out.end(), written.begin() + std::ptrdiff_t(54 + masks), written.end());
    if (!profile.empty()) {
        // The profile begins where out ends now, so its offset has to be taken before the insert.
        // Translate finds a profile only in a 124-byte header, so this field exists.
        PutLe32(out.data() + 14 + 112, uint32_t(out.size() - 14));
        out.insert(out.end(), profile.begin(), profile.end());
    } else if (size == 124) {
        // Without a profile, the source's old offset and length would point into unrelated bytes.
        PutLe32(out.data() + 14 + 112, 0);
        PutLe32(out.data() + 14 + 116, 0);
    }
    // The pixel offset grows with the header: an 8-bit image with 256 colours has 1078 from the
    // encoder, and under a 124-byte header 1078 - 54 + 138 = 1162.
    PutLe32(out.data() + 10, uint32_t(offset - (54 + masks) + 14 + size));
    PutLe32(out.data() + 2, uint32_t(std::min<size_t>(out.size(), UINT32_MAX)));
    return out;
}

} // namespace VQ::Host::App::BmpHeader
