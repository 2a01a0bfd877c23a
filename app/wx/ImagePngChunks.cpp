// A PNG's chunks: the walk over a file, the checks the save-back refusals
// need, and the chunks a re-encoded file takes over from its source.
#include "app/wx/ImagePngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace VQ::Host::App::PngChunks {

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The format's own limit of a chunk's length.
constexpr uint32_t kMaxLength = 0x7fffffffu;
// Chunks other than the image data: real files have a few dozen.
constexpr size_t kMaxChunks = 65536;
// A chunk the writer carries is read whole; none that a photograph needs is
// near this.
constexpr uint32_t kMaxCarried = 64u << 20;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

const Chunk* Find(const Walk& walk, const char* name)
{
    for (const Chunk& c : walk.chunks)
        if (c.Is(name))
            return &c;
    return nullptr;
}

// A chunk's data; false when it cannot be read.
bool DataOf(const ReadAt& read, const Chunk& c, std::vector<uint8_t>* data)
{
    data->resize(c.length);
    return c.length == 0 || read(c.at + 8, data->data(), c.length);
}

// The type and data of a chunk, read whole, when its checksum holds.
bool ReadChecked(const ReadAt& read, const Chunk& c, std::vector<uint8_t>* typeAndData)
{
    typeAndData->resize(size_t(c.length) + 8);
    if (!read(c.at + 4, typeAndData->data(), typeAndData->size()))
        return false;
    const uint8_t* crc = typeAndData->data() + 4 + c.length;
    const bool good = crc32(0, typeAndData->data(), uInt(4 + c.length)) == Be32(crc);
    typeAndData->resize(size_t(c.length) + 4);
    return good;
}

void AppendChunk(std::vector<uint8_t>& out, const uint8_t* typeAndData, size_t length)
{
    PutBe32(out, uint32_t(length));
    const size_t start = out.size();
    out.insert(out.end(), typeAndData, typeAndData + 4 + length);
    PutBe32(out, uint32_t(crc32(0, out.data() + start, uInt(4 + length))));
}

struct Header {
    int depth = 0, colourType = -1;
};

bool HeaderOf(const Walk& walk, const ReadAt& read, Header* h)
{
    if (walk.chunks.empty() || !walk.chunks[0].Is("IHDR") || walk.chunks[0].length != 13)
        return false;
    uint8_t d[13];
    if (!read(walk.chunks[0].at + 8, d, sizeof d))
        return false;
    h->depth = d[8];
    h->colourType = d[9];
    return true;
}

bool IsText(const Chunk& c) { return c.Is("tEXt") || c.Is("zTXt") || c.Is("iTXt"); }

// Text chunks whose contents Exiv2 reads into the metadata it carries and
// writes again itself (Exif, IPTC, XMP): taken over, they would stand
// twice, the old copy beside the new.
bool TextExiv2Writes(const std::vector<uint8_t>& typeAndData)
{
    static const char* const kKeys[] = {"Raw profile type exif", "Raw profile type APP1", "Raw profile type iptc",
                                        "Raw profile type xmp", "XML:com.adobe.xmp"};
    const size_t n = typeAndData.size() - 4;
    const char* data = reinterpret_cast<const char*>(typeAndData.data() + 4);
    const size_t keyLength = strnlen(data, std::min<size_t>(n, 80));
    for (const char* k : kKeys)
        if (keyLength == std::strlen(k) && std::memcmp(data, k, keyLength) == 0)
            return true;
    return false;
}

// A zlib stream inflated, up to kMaxCarried bytes; false when it is damaged
// or larger.
bool Inflate(const uint8_t* data, size_t size, std::string* out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    int status = Z_OK;
    out->clear();
    while (status == Z_OK) {
        const size_t had = out->size();
        if (had >= kMaxCarried)
            break;
        out->resize(std::min<size_t>(kMaxCarried, std::max<size_t>(4096, had * 2)));
        z.next_out = reinterpret_cast<Bytef*>(out->data() + had);
        z.avail_out = uInt(out->size() - had);
        status = inflate(&z, Z_NO_FLUSH);
        out->resize(out->size() - z.avail_out);
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

// The key and the text of a text chunk (its type and data), inflated where
// it is compressed; false when it cannot be read.
bool TextOf(const std::vector<uint8_t>& typeAndData, std::string* key, std::string* text)
{
    const uint8_t* data = typeAndData.data() + 4;
    const size_t n = typeAndData.size() - 4;
    const uint8_t* end = data + n;
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(n, 80)));
    if (!zero)
        return false;
    key->assign(reinterpret_cast<const char*>(data), size_t(zero - data));
    const uint8_t* rest = zero + 1;
    if (std::memcmp(typeAndData.data(), "tEXt", 4) == 0) {
        text->assign(reinterpret_cast<const char*>(rest), size_t(end - rest));
        return true;
    }
    if (std::memcmp(typeAndData.data(), "zTXt", 4) == 0)
        return rest < end && rest[0] == 0 && Inflate(rest + 1, size_t(end - rest - 1), text);
    // iTXt: the compression flag and method, the language and the
    // translated key (each ended by a zero), then the text.
    if (end - rest < 2)
        return false;
    const bool compressed = rest[0] == 1;
    const uint8_t* at = rest + 2;
    for (int field = 0; field < 2; ++field) {
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(at, 0, size_t(end - at)));
        if (!z)
            return false;
        at = z + 1;
    }
    if (!compressed) {
        text->assign(reinterpret_cast<const char*>(at), size_t(end - at));
        return true;
    }
    return rest[1] == 0 && Inflate(at, size_t(end - at), text);
}

// The bytes of a raw profile as ImageMagick and Exiv2 write it into a text
// chunk: a line feed, the profile's name and a line feed, its length in
// decimal, then its bytes in hexadecimal digits over lines. False when the
// text is not one, or its digits do not make up its length.
bool RawProfileBytes(const std::string& text, std::vector<uint8_t>* out)
{
    size_t at = 0;
    while (at < text.size() && text[at] == '\n')
        ++at;
    at = text.find('\n', at);
    if (at == std::string::npos)
        return false;
    while (at < text.size() && (text[at] == '\n' || text[at] == ' '))
        ++at;
    uint64_t length = 0;
    int digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (++digits > 9)
            return false;
        length = length * 10 + uint64_t(text[at] - '0');
    }
    if (digits == 0 || length > text.size() / 2)
        return false;
    out->clear();
    out->reserve(size_t(length));
    int high = -1;
    for (; at < text.size() && out->size() < length; ++at) {
        const char c = text[at];
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == '\n' || c == ' ' || c == '\r' || c == '\t')
            continue;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out->size() == length;
}

// The Exif (a TIFF structure) of the raw profile Exiv2 writes into a text
// chunk, from a text chunk's type and data; false for any other chunk.
bool ExifOfText(const std::vector<uint8_t>& typeAndData, std::vector<uint8_t>* exif)
{
    std::string key, text;
    if (!TextOf(typeAndData, &key, &text) || key != "Raw profile type exif" || !RawProfileBytes(text, exif))
        return false;
    static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif->size() >= 6 && std::memcmp(exif->data(), kHeader, 6) == 0)
        exif->erase(exif->begin(), exif->begin() + 6);
    static const uint8_t kIntel[4] = {'I', 'I', 42, 0}, kMotorola[4] = {'M', 'M', 0, 42};
    return exif->size() >= 8 && (std::memcmp(exif->data(), kIntel, 4) == 0 || std::memcmp(exif->data(), kMotorola, 4) == 0);
}

// Chunks whose data depend on the pixels or palette the encoder wrote, the
// writer's own (profile, transparency), and an animation's: not taken over.
bool NeverCarried(const Chunk& c)
{
    static const char* const kTypes[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "iCCP", "hIST",
                                         "sPLT", "acTL", "fcTL", "fdAT", "eXIf"};
    for (const char* t : kTypes)
        if (c.Is(t))
            return true;
    return false;
}

// Chunks of the written file that the source's replace, whether or not the
// source has them: what the encoder made up of its own (a resolution from
// its defaults, texts from its comments) is not the photograph's.
bool ReplacedInWritten(const Chunk& c)
{
    static const char* const kTypes[] = {"gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "pHYs", "tIME", "hIST", "sPLT"};
    for (const char* t : kTypes)
        if (c.Is(t))
            return true;
    return false;
}

// Ancillary (first letter small) and safe to copy over changed image data
// (fourth letter small), by the format's rule for chunks an editor does not
// know.
bool SafeToCopy(const Chunk& c) { return (c.type[0] & 0x20) && (c.type[3] & 0x20); }

// A background colour (bKGD) in the written file's colour model, from the
// source's; false when the source's cannot be read.
bool Background(const std::vector<uint8_t>& data, const Header& from, const std::vector<uint8_t>& fromPalette,
                const Header& to, const std::vector<uint8_t>& toPalette, std::vector<uint8_t>* out)
{
    auto be16 = [&](size_t i) { return unsigned(data[i]) << 8 | data[i + 1]; };
    // As 16-bit R, G, B.
    unsigned rgb[3];
    const unsigned fromMax = from.depth >= 16 ? 65535u : (1u << std::min(from.depth, 15)) - 1u;
    switch (from.colourType) {
    case 3:
        if (data.size() != 1 || size_t(data[0]) * 3 + 3 > fromPalette.size())
            return false;
        for (int k = 0; k < 3; ++k)
            rgb[k] = fromPalette[size_t(data[0]) * 3 + size_t(k)] * 257u;
        break;
    case 0:
    case 4:
        if (data.size() != 2 || fromMax == 0)
            return false;
        rgb[0] = rgb[1] = rgb[2] = unsigned((uint64_t(std::min(be16(0), fromMax)) * 65535u + fromMax / 2) / fromMax);
        break;
    case 2:
    case 6:
        if (data.size() != 6 || fromMax == 0)
            return false;
        for (int k = 0; k < 3; ++k)
            rgb[k] = unsigned((uint64_t(std::min(be16(size_t(2 * k)), fromMax)) * 65535u + fromMax / 2) / fromMax);
        break;
    default:
        return false;
    }
    const unsigned toMax = to.depth >= 16 ? 65535u : (1u << std::min(std::max(to.depth, 1), 15)) - 1u;
    auto scaled = [&](unsigned v) { return unsigned((uint64_t(v) * toMax + 32767u) / 65535u); };
    out->clear();
    switch (to.colourType) {
    case 3: {
        // The nearest entry of the written palette.
        const size_t entries = toPalette.size() / 3;
        if (entries == 0)
            return false;
        size_t best = 0;
        uint64_t bestDistance = UINT64_MAX;
        for (size_t i = 0; i < entries; ++i) {
            uint64_t d = 0;
            for (int k = 0; k < 3; ++k) {
                const int64_t e = int64_t(toPalette[i * 3 + size_t(k)]) * 257 - int64_t(rgb[k]);
                d += uint64_t(e * e);
            }
            if (d < bestDistance)
                bestDistance = d, best = i;
        }
        out->push_back(uint8_t(best));
        return true;
    }
    case 0:
    case 4: {
        // Rec. 709 luma of a colour; a grey keeps its value.
        const unsigned g = rgb[0] == rgb[1] && rgb[1] == rgb[2]
                               ? rgb[0]
                               : unsigned(std::min(65535.0, 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2] + 0.5));
        const unsigned v = scaled(g);
        out->push_back(uint8_t(v >> 8));
        out->push_back(uint8_t(v));
        return true;
    }
    case 2:
    case 6:
        for (unsigned c : rgb) {
            const unsigned v = scaled(c);
            out->push_back(uint8_t(v >> 8));
            out->push_back(uint8_t(v));
        }
        return true;
    default:
        return false;
    }
}

// The Paeth predictor of the format's filter type 4.
int Paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

} // namespace

bool Chunk::Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }

Walk WalkChunks(const ReadAt& read, uint64_t size, bool headOnly)
{
    Walk walk;
    uint8_t head[8];
    if (size < 8 || !read(0, head, 8) || std::memcmp(head, kSignature, 8) != 0)
        return walk;
    uint64_t at = 8;
    while (at <= size && size - at >= 12) {
        if (!read(at, head, 8))
            return walk;
        Chunk c;
        c.at = at;
        c.length = Be32(head);
        std::memcpy(c.type, head + 4, 4);
        if (c.length > kMaxLength || c.End() > size)
            return walk;
        if (c.Is("IDAT")) {
            if (walk.imageStart == 0)
                walk.imageStart = at;
            walk.imageEnd = c.End();
            if (headOnly)
                return walk;
        } else {
            if (walk.chunks.size() == kMaxChunks)
                return walk;
            walk.chunks.push_back(c);
            if (c.Is("IEND")) {
                walk.complete = true;
                return walk;
            }
        }
        at = c.End();
    }
    return walk;
}

uint32_t ImageCount(const Walk& walk, const ReadAt& read)
{
    bool animated = false, firstIsFrame = false;
    uint64_t frames = 0, controls = 0;
    for (const Chunk& c : walk.chunks) {
        const bool beforeImage = walk.imageStart == 0 || c.at < walk.imageStart;
        if (c.Is("acTL") && beforeImage) {
            animated = true;
            uint8_t d[8];
            if (c.length == 8 && read(c.at + 8, d, 8))
                frames = Be32(d);
        } else if (c.Is("fcTL")) {
            ++controls;
            firstIsFrame |= beforeImage;
        }
    }
    if (!animated)
        return 1;
    // A damaged count: the frame controls say how many frames there are.
    frames = std::max(frames, controls);
    // Frame data follow the image data in chunks of their own (fdAT), which
    // the walk lists: an image whose frame controls all precede the image
    // data is counted by them too.
    const uint64_t images = frames + (firstIsFrame ? 0 : 1);
    return uint32_t(std::min<uint64_t>(images, UINT32_MAX));
}

bool GreyWithKey(const Walk& walk, const ReadAt& read)
{
    Header h;
    if (!HeaderOf(walk, read, &h) || h.colourType != 0)
        return false;
    for (const Chunk& c : walk.chunks)
        if (c.Is("tRNS") && (walk.imageStart == 0 || c.at < walk.imageStart))
            return true;
    return false;
}

std::vector<uint8_t> WithSourceChunks(const ReadAt& source, uint64_t sourceSize, const std::vector<uint8_t>& written,
                                      std::string* error)
{
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return std::vector<uint8_t>();
    };
    const ReadAt fromWritten = [&](uint64_t at, void* out, size_t n) {
        if (at > written.size() || n > written.size() - at)
            return false;
        std::memcpy(out, written.data() + at, n);
        return true;
    };
    const Walk out = WalkChunks(fromWritten, written.size(), false);
    Header outHeader;
    if (!out.complete || out.imageStart == 0 || !HeaderOf(out, fromWritten, &outHeader))
        return fail("the encoder's file cannot be read back");
    // The source as far as it can be walked: what a damaged tail holds is
    // lost to every reader anyway.
    const Walk in = WalkChunks(source, sourceSize, false);
    Header inHeader;
    if (!HeaderOf(in, source, &inHeader))
        return fail("the file's chunks cannot be read");

    std::vector<uint8_t> inPalette, outPalette;
    const Chunk* inPlte = Find(in, "PLTE");
    const Chunk* outPlte = Find(out, "PLTE");
    if ((inPlte && !DataOf(source, *inPlte, &inPalette)) || (outPlte && !DataOf(fromWritten, *outPlte, &outPalette)))
        return fail("the file's chunks cannot be read");

    // The source's chunks by where they go: before the palette (the colour
    // space must), after it before the image data, after the image data.
    std::vector<uint8_t> placed[3];
    std::vector<uint8_t> chunk;
    for (const Chunk& c : in.chunks) {
        if (NeverCarried(c))
            continue;
        const bool known = ReplacedInWritten(c) || IsText(c);
        if (!known && !SafeToCopy(c))
            continue;
        if (c.length > kMaxCarried)
            return fail("a chunk of the file is too large to keep");
        if (!ReadChecked(source, c, &chunk))
            continue; // a damaged chunk, which readers pass over
        if (IsText(c) && TextExiv2Writes(chunk))
            continue;
        if (c.Is("sBIT") && (inHeader.colourType != outHeader.colourType || inHeader.depth != outHeader.depth))
            continue; // significant bits of samples the file no longer has
        int where = in.imageStart && c.at > in.imageStart ? 2 : inPlte && c.at > inPlte->at ? 1 : 0;
        if (c.Is("gAMA") || c.Is("cHRM") || c.Is("sRGB") || c.Is("sBIT"))
            where = 0;
        if (c.Is("bKGD")) {
            std::vector<uint8_t> colour;
            const std::vector<uint8_t> data(chunk.begin() + 4, chunk.end());
            if (!Background(data, inHeader, inPalette, outHeader, outPalette, &colour))
                continue;
            chunk.resize(4);
            chunk.insert(chunk.end(), colour.begin(), colour.end());
            where = 1;
        }
        AppendChunk(placed[where], chunk.data(), chunk.size() - 4);
    }

    // A source that kept its Exif in an eXIf chunk gets it back there, from
    // the text chunk Exiv2 wrote it into (which readers that follow the
    // format do not look at), before the image data. A damaged eXIf, which
    // Exiv2 reads all the same, is carried in no form, unless a sound text
    // chunk of the source held the Exif too.
    bool soundExif = false, damagedExif = false, exifInText = false;
    std::vector<uint8_t> exif;
    for (const Chunk& c : in.chunks) {
        if (c.Is("eXIf")) {
            const bool sound = c.length <= kMaxCarried && ReadChecked(source, c, &chunk);
            soundExif |= sound;
            damagedExif |= !sound;
        } else if (IsText(c) && c.length <= kMaxCarried && ReadChecked(source, c, &chunk) && ExifOfText(chunk, &exif)) {
            exifInText = true;
        }
    }
    const Chunk* exifText = nullptr;
    if (soundExif || (damagedExif && !exifInText)) {
        for (const Chunk& c : out.chunks) {
            if (!IsText(c) || !ReadChecked(fromWritten, c, &chunk) || !ExifOfText(chunk, &exif))
                continue;
            exifText = &c;
            if (soundExif) {
                std::vector<uint8_t> typeAndData = {'e', 'X', 'I', 'f'};
                typeAndData.insert(typeAndData.end(), exif.begin(), exif.end());
                AppendChunk(placed[1], typeAndData.data(), exif.size());
            }
            break;
        }
    }

    // The written file with its own chunks of those kinds taken out.
    auto dropped = [&](const Chunk& c) {
        if (ReplacedInWritten(c) || &c == exifText)
            return true;
        if (!IsText(c))
            return false;
        std::vector<uint8_t> text;
        return !ReadChecked(fromWritten, c, &text) || !TextExiv2Writes(text);
    };
    std::vector<uint8_t> result(kSignature, kSignature + 8);
    result.reserve(written.size() + placed[0].size() + placed[1].size() + placed[2].size());
    auto copy = [&](uint64_t from, uint64_t to) {
        result.insert(result.end(), written.begin() + ptrdiff_t(from), written.begin() + ptrdiff_t(to));
    };
    const Chunk& ihdr = out.chunks[0];
    copy(ihdr.at, ihdr.End());
    result.insert(result.end(), placed[0].begin(), placed[0].end());
    for (const Chunk& c : out.chunks)
        if (&c != &ihdr && c.at < out.imageStart && !dropped(c))
            copy(c.at, c.End());
    result.insert(result.end(), placed[1].begin(), placed[1].end());
    copy(out.imageStart, out.imageEnd);
    for (const Chunk& c : out.chunks)
        if (c.at >= out.imageEnd && !c.Is("IEND") && !dropped(c))
            copy(c.at, c.End());
    result.insert(result.end(), placed[2].begin(), placed[2].end());
    const Chunk& iend = out.chunks.back();
    copy(iend.at, iend.End());
    return result;
}

std::vector<uint8_t> WithOpaqueAlpha(const std::vector<uint8_t>& written, std::string* error)
{
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return std::vector<uint8_t>();
    };
    const ReadAt read = [&](uint64_t at, void* out, size_t n) {
        if (at > written.size() || n > written.size() - at)
            return false;
        std::memcpy(out, written.data() + at, n);
        return true;
    };
    const Walk walk = WalkChunks(read, written.size(), false);
    if (!walk.complete || walk.imageStart == 0 || walk.chunks.empty() || !walk.chunks[0].Is("IHDR") ||
        walk.chunks[0].length != 13)
        return fail("the encoder's file cannot be read back");
    const uint8_t* ihdr = written.data() + walk.chunks[0].at + 8;
    if (ihdr[8] != 8 || ihdr[9] != 2)
        return written;
    if (ihdr[12] != 0)
        return fail("the encoder's file is interlaced");
    const uint64_t width = Be32(ihdr), height = Be32(ihdr + 4);
    const uint64_t rgbRow = width * 3, rgbaRow = width * 4;
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24) || (rgbRow + 1) * height > (1ull << 32))
        return fail("the encoder's file cannot be read back");

    // The image data (the IDAT chunks' contents one after the other)
    // inflated a row at a time, and each row deflated again as it is made:
    // two rows of pixels are held beside the files, whatever the image's size.
    z_stream in{}, pack{};
    if (inflateInit(&in) != Z_OK)
        return fail("the encoder's image data cannot be read back");
    if (deflateInit(&pack, Z_DEFAULT_COMPRESSION) != Z_OK) {
        inflateEnd(&in);
        return fail("the image data cannot be encoded");
    }
    struct Streams {
        z_stream *in, *pack;
        ~Streams() { inflateEnd(in), deflateEnd(pack); }
    } streams{&in, &pack};
    uint64_t chunk = walk.imageStart;
    // The next IDAT's data as input; false when there is none.
    auto feed = [&]() {
        while (chunk < walk.imageEnd) {
            const uint32_t length = Be32(written.data() + chunk);
            const bool idat = std::memcmp(written.data() + chunk + 4, "IDAT", 4) == 0;
            in.next_in = const_cast<Bytef*>(written.data() + chunk + 8);
            in.avail_in = uInt(length);
            chunk += 12 + uint64_t(length);
            if (idat && length > 0)
                return true;
        }
        in.avail_in = 0;
        return false;
    };
    // n bytes inflated into to (n == 0: the stream's end, with nothing
    // after the last row).
    auto inflated = [&](uint8_t* to, size_t n) {
        uint8_t extra = 0;
        in.next_out = n ? to : &extra;
        in.avail_out = uInt(n ? n : 1);
        for (;;) {
            if (n && in.avail_out == 0)
                return true;
            const int status = inflate(&in, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                return n > 0 ? in.avail_out == 0 : in.avail_out == 1;
            if (n == 0 && in.avail_out == 0)
                return false;
            if ((status != Z_OK && status != Z_BUF_ERROR) || (status == Z_BUF_ERROR && in.avail_in > 0))
                return false;
            if (in.avail_in == 0 && !feed())
                return false;
        }
    };
    std::vector<uint8_t> packed, block(65536);
    // Bytes deflated onto packed; with finish, the stream ended.
    auto deflated = [&](const uint8_t* from, size_t n, bool finish) {
        pack.next_in = const_cast<Bytef*>(from);
        pack.avail_in = uInt(n);
        for (;;) {
            pack.next_out = block.data();
            pack.avail_out = uInt(block.size());
            const int status = deflate(&pack, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR)
                return false;
            packed.insert(packed.end(), block.data(), block.data() + (block.size() - pack.avail_out));
            if (finish ? status == Z_STREAM_END : pack.avail_out != 0)
                return true;
        }
    };
    // Deflate packs at most 1032 bytes into one: larger image data than that
    // cannot be in there, and no rows are made for it.
    uint64_t compressed = 0;
    for (uint64_t at = walk.imageStart; at < walk.imageEnd; at += 12 + uint64_t(Be32(written.data() + at)))
        if (std::memcmp(written.data() + at + 4, "IDAT", 4) == 0)
            compressed += Be32(written.data() + at);
    if ((rgbRow + 1) * height > compressed * 1032 + 64 || !feed())
        return fail("the encoder's image data cannot be read back");

    // Each row unfiltered (filter types 0 to 4, three bytes a pixel), then
    // stored with an opaque alpha under the filter whose bytes add up least.
    std::vector<uint8_t> stored(size_t(rgbRow + 1)), previous(size_t(rgbRow), 0), row(size_t(rgbRow), 0),
        rgba(size_t(rgbaRow), 0), previousRgba(size_t(rgbaRow), 0);
    std::vector<uint8_t> candidate[5];
    for (int f = 0; f < 5; ++f)
        candidate[f].assign(size_t(rgbaRow + 1), uint8_t(f));
    for (uint64_t y = 0; y < height; ++y) {
        if (!inflated(stored.data(), stored.size()))
            return fail("the encoder's image data cannot be read back");
        const int filter = stored[0];
        if (filter > 4)
            return fail("the encoder's image data cannot be read back");
        for (size_t i = 0; i < rgbRow; ++i) {
            const int a = i >= 3 ? row[i - 3] : 0, b = previous[i], c = i >= 3 ? previous[i - 3] : 0;
            const int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : Paeth(a, b, c);
            row[i] = uint8_t(stored[1 + i] + predicted);
        }
        for (uint64_t x = 0; x < width; ++x) {
            std::memcpy(&rgba[size_t(x * 4)], &row[size_t(x * 3)], 3);
            rgba[size_t(x * 4 + 3)] = 255;
        }
        int best = 0;
        uint64_t bestSum = UINT64_MAX;
        for (int f = 0; f < 5; ++f) {
            uint64_t sum = 0;
            for (size_t i = 0; i < rgbaRow; ++i) {
                const int a = i >= 4 ? rgba[i - 4] : 0, b = previousRgba[i], c = i >= 4 ? previousRgba[i - 4] : 0;
                const int predicted = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : Paeth(a, b, c);
                const uint8_t v = uint8_t(rgba[i] - predicted);
                candidate[f][i + 1] = v;
                sum += v < 128 ? v : 256 - v;
            }
            if (sum < bestSum)
                bestSum = sum, best = f;
        }
        if (!deflated(candidate[best].data(), candidate[best].size(), false))
            return fail("the image data cannot be encoded");
        std::swap(previous, row);
        std::swap(previousRgba, rgba);
    }
    if (!inflated(nullptr, 0))
        return fail("the encoder's image data cannot be read back");
    if (!deflated(nullptr, 0, true))
        return fail("the image data cannot be encoded");

    // The header with the new colour type, the chunks before the image
    // data (a transparent colour key has no place beside an alpha channel),
    // the new image data in chunks of up to 1 MB, and the rest as it was.
    std::vector<uint8_t> result(kSignature, kSignature + 8);
    std::vector<uint8_t> header(written.begin() + ptrdiff_t(walk.chunks[0].at + 4),
                                written.begin() + ptrdiff_t(walk.chunks[0].at + 8 + 13));
    header[4 + 9] = 6;
    AppendChunk(result, header.data(), 13);
    for (const Chunk& c : walk.chunks)
        if (&c != &walk.chunks[0] && c.at < walk.imageStart && !c.Is("tRNS"))
            result.insert(result.end(), written.begin() + ptrdiff_t(c.at), written.begin() + ptrdiff_t(c.End()));
    constexpr size_t kPiece = 1u << 20;
    for (size_t at = 0; at < packed.size(); at += kPiece) {
        const size_t n = std::min(kPiece, packed.size() - at);
        std::vector<uint8_t> typeAndData = {'I', 'D', 'A', 'T'};
        typeAndData.insert(typeAndData.end(), packed.begin() + ptrdiff_t(at), packed.begin() + ptrdiff_t(at + n));
        AppendChunk(result, typeAndData.data(), n);
    }
    result.insert(result.end(), written.begin() + ptrdiff_t(walk.imageEnd), written.end());
    return result;
}

} // namespace VQ::Host::App::PngChunks
