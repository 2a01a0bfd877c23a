// The quality of a JPEG is not stored in it: the reference encoder scales
// two example tables of the JPEG standard (Annex K) by a factor derived from
// the quality and stores the result. Scaling the example tables for every
// quality and taking the closest one recovers it: exactly for files of that
// encoder and its many descendants, and as the nearest equivalent for tables
// of other origins.
#include "app/wx/ImageJpegEncoding.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace VQ::Host::App {

namespace {

// The example tables in natural (row by row) order.
constexpr int kLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Position in natural order of the k-th coefficient of the zig-zag order in
// which a DQT segment stores a table.
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Table {
    bool present = false;
    int values[64] = {}; // natural order
};

// The reference encoder's scaling, with baseline's limit of 255.
int Scaled(int base, int quality)
{
    const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    long v = (base * scale + 50) / 100;
    if (v < 1)
        v = 1;
    if (v > 255)
        v = 255;
    return static_cast<int>(v);
}

int EstimateQuality(const Table& luma, const Table* chroma)
{
    int best = 0;
    long bestError = std::numeric_limits<long>::max();
    // From the top, so that of equal fits the higher quality wins and the
    // pixels lose no more than they did.
    for (int q = 100; q >= 1; --q) {
        long error = 0;
        for (int i = 0; i < 64; ++i) {
            error += std::labs(long(luma.values[i]) - Scaled(kLuminance[i], q));
            if (chroma)
                error += std::labs(long(chroma->values[i]) - Scaled(kChrominance[i], q));
        }
        if (error < bestError) {
            bestError = error;
            best = q;
        }
    }
    return best;
}

unsigned Be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

} // namespace

JpegEncoding ReadJpegEncoding(const uint8_t* data, size_t size)
{
    JpegEncoding result;
    Table tables[4];
    int componentTable[4] = {-1, -1, -1, -1};
    int h[4] = {0, 0, 0, 0}, v[4] = {0, 0, 0, 0};
    bool frame = false;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return result;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) {
            ++pos; // not a marker: damaged; look for the next one
            continue;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) // end of image, start of scan
            break;
        const size_t length = Be16(data + pos + 2);
        if (length < 2 || pos + 2 + length > size)
            break;
        const uint8_t* seg = data + pos + 4;
        const size_t segLength = length - 2;
        if (marker == 0xDB) {
            size_t i = 0;
            while (i < segLength) {
                const int precision = seg[i] >> 4, id = seg[i] & 15;
                const size_t bytes = precision ? 128 : 64;
                if (id > 3 || precision > 1 || i + 1 + bytes > segLength)
                    break;
                Table& t = tables[id];
                for (int k = 0; k < 64; ++k)
                    t.values[kZigZag[k]] = precision ? int(Be16(seg + i + 1 + 2 * k)) : seg[i + 1 + k];
                t.present = true;
                i += 1 + bytes;
            }
        } else if (!frame && ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7) ||
                              (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF))) {
            // Start of frame: precision, height, width, then the components.
            if (segLength >= 6) {
                const int n = seg[5];
                if (n >= 1 && segLength >= 6 + size_t(n) * 3) {
                    frame = true;
                    result.components = n;
                    result.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
                    for (int c = 0; c < n && c < 4; ++c) {
                        const uint8_t* comp = seg + 6 + c * 3;
                        h[c] = comp[1] >> 4;
                        v[c] = comp[1] & 15;
                        componentTable[c] = comp[2] & 3;
                    }
                }
            }
        }
        pos += 2 + length;
    }

    if (frame) {
        if (result.components == 3 && h[1] > 0 && v[1] > 0 && h[1] == h[2] && v[1] == v[2] &&
            h[0] % h[1] == 0 && v[0] % v[1] == 0) {
            const int fh = h[0] / h[1], fv = v[0] / v[1];
            if (fh == 1 && fv == 1)
                result.sampling = ChromaSampling::S444;
            else if (fh == 2 && fv == 1)
                result.sampling = ChromaSampling::S422;
            else if (fh == 2 && fv == 2)
                result.sampling = ChromaSampling::S420;
            else if (fh == 4 && fv == 1)
                result.sampling = ChromaSampling::S411;
            else
                result.sampling = ChromaSampling::Other;
        } else if (result.components == 3) {
            result.sampling = ChromaSampling::Other;
        }
    }
    // The first component's table is the luminance table; the second's, when
    // it is another one, the chrominance table. Without a frame, tables 0 and
    // 1 as the reference encoder numbers them.
    const int lumaId = frame ? componentTable[0] : 0;
    const int chromaId = frame ? (result.components >= 2 ? componentTable[1] : -1) : 1;
    if (lumaId >= 0 && tables[lumaId].present) {
        const Table* chroma =
            chromaId >= 0 && chromaId != lumaId && tables[chromaId].present ? &tables[chromaId] : nullptr;
        result.quality = EstimateQuality(tables[lumaId], chroma);
    }
    return result;
}

JpegEncoding ReadJpegEncodingOfFile(const std::string& path)
{
    // The tables come before the first scan; metadata segments before them
    // are each at most 64 KiB, and a handful of them fit well in the part
    // read here.
    constexpr size_t kHead = size_t(1) << 20;
    std::vector<uint8_t> head(kHead);
    size_t n = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(head.data(), 1, head.size(), f);
        std::fclose(f);
    }
    return ReadJpegEncoding(head.data(), n);
}

int JpegSaveFlags(const JpegEncoding& e)
{
    int flags = e.quality >= 1 && e.quality <= 100 ? e.quality : 95;
    switch (e.sampling) {
    case ChromaSampling::S422:
        flags |= JPEG_SUBSAMPLING_422;
        break;
    case ChromaSampling::S420:
        flags |= JPEG_SUBSAMPLING_420;
        break;
    case ChromaSampling::S411:
        flags |= JPEG_SUBSAMPLING_411;
        break;
    default:
        // 4:4:4, an unusual layout the encoder cannot make, or unknown:
        // no subsampling, which loses least.
        flags |= JPEG_SUBSAMPLING_444;
        break;
    }
    if (e.progressive)
        flags |= JPEG_PROGRESSIVE;
    return flags;
}

} // namespace VQ::Host::App
