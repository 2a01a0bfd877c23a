// Whether a file ends before the image it declares: FreeImage's JPEG, PCX and
// portable-anymap decoders fill what is missing (grey, black, the last row)
// and answer as if the file were whole, so a file cut short by a failed copy
// or download opens without a word, and saving over it would make the damage
// permanent. Each walk reads the file's own structure up to where its image
// ends; a header a decoder cannot take is left to the decoder to refuse.
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>

namespace VQ::Host::App::ImageFiles {

namespace {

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
    if (samples > size - std::min(size, at))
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

} // namespace

bool CutShort(const std::string& path, FREE_IMAGE_FORMAT fif)
{
    if (fif != FIF_JPEG && fif != FIF_PCX && !IsPortableAnymap(fif))
        return false;
    // Only a regular file, opened without blocking, as the reader opens it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool cut = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t size = uint64_t(st.st_size);
        ByteReader r(fd, size);
        cut = fif == FIF_JPEG ? JpegCutShort(r, size) : fif == FIF_PCX ? PcxCutShort(r, size) : PnmCutShort(r, size);
    }
    ::close(fd);
    return cut;
}

} // namespace VQ::Host::App::ImageFiles
