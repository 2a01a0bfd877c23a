// A TIFF written with libtiff, encoded as the file it replaces was: its
// compression and predictor, strips of its height or tiles of its size,
// its planar layout and byte order, the meaning of its alpha, and the
// directory entries that describe the pixels' colours and place (white
// point, primaries, transfer function, resolution, page number, and the
// subfile type of a reduced copy that is its file's one image), which
// Exiv2 counts as the image's structure and does not carry. The pixels come
// from the bitmap the writer prepared; the metadata follow through Exiv2.
#include "app/wx/ImageFileParts.h"

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

namespace {

// Records how an existing TIFF is encoded and writes a FreeImage bitmap with that encoding through
// libtiff, onto a descriptor the caller owns. ReadTiffEncoding copies the tags into a
// TiffEncoding; WriteTiff combines that with the Layout found for the bitmap, settles compression,
// predictor and tiling, sets the tags, then has Fill build one tile or strip at a time for the
// encoder. The output passes through the Sink callbacks, which share a TiffClient holding
// position, size and the first write error. Errors can surface as late as the closing of the
// handle, so WriteTiff looks at that state once more afterwards.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's last error, for the user's message.
int Remember(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    // A longer message is cut to 511 characters and the terminating zero.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    auto* out = static_cast<std::string*>(user);
    *out = module && *module ? std::string(module) + ": " + text : std::string(text);
    // A nonzero result tells libtiff the message is dealt with, so its global handlers, which
    // would print it, are not called.
    return 1;
}

// Compressions the encoder writes back as they were: lossless, and built
// into the system's libtiff.
bool KeptCompression(uint16_t c)
{
    switch (c) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
        // The header defines these constants even where the library was built without the codec
        // (LZMA and ZSTD are optional), so the build is asked as well. A false here makes
        // WriteTiff choose LZW.
        return TIFFIsCODECConfigured(c) != 0;
    default:
        return false;
    }
}

// In libtiff the predictor tag belongs to these codecs; uncompressed and PackBits data have none.
bool TakesPredictor(uint16_t c)
{
    return c == COMPRESSION_LZW || c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_DEFLATE ||
           c == COMPRESSION_LZMA || c == COMPRESSION_ZSTD;
}

// The bitmap's samples as the TIFF stores them.
struct Layout {
    uint16_t samples = 0, bits = 0, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_RGB;
    // Fill must swap red and blue when this is set, since a TIFF stores R, G, B.
    bool bgr = false;   // 8-bit colour in FreeImage's B, G, R order
    bool alpha = false;
};

// Leaves *l untouched and returns false for a type or depth without a case here, such as a 1-bit
// or 16-bit FIT_BITMAP; WriteTiff then stops before it opens an encoder.
bool LayoutOf(FIBITMAP* bm, Layout* l)
{
    const unsigned bpp = FreeImage_GetBPP(bm);
    switch (FreeImage_GetImageType(bm)) {
    case FIT_BITMAP:
        if (bpp == 24 || bpp == 32) {
            *l = {uint16_t(bpp / 8), 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, true, bpp == 32};
            return true;
        }
        if (bpp == 4 || bpp == 8) {
            // The palette decides: a plain grey ramp in either direction is written as grey
            // without a colour map, anything else as palette indices.
            const FREE_IMAGE_COLOR_TYPE c = FreeImage_GetColorType(bm);
            const uint16_t photometric = c == FIC_MINISBLACK   ? PHOTOMETRIC_MINISBLACK
                                         : c == FIC_MINISWHITE ? PHOTOMETRIC_MINISWHITE
                                                               : PHOTOMETRIC_PALETTE;
            *l = {1, uint16_t(bpp), SAMPLEFORMAT_UINT, photometric, false, false};
            return true;
        }
        return false;
    case FIT_UINT16:
        *l = {1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, false, false};
        return true;
    case FIT_FLOAT:
        *l = {1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, false, false};
        return true;
    // The sample count follows from the depth: 48 / 16 = 3 without alpha, 64 / 16 = 4 with it.
    case FIT_RGB16:
    case FIT_RGBA16:
        *l = {uint16_t(bpp / 16), 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, false, bpp == 64};
        return true;
    case FIT_RGBF:
    case FIT_RGBAF:
        *l = {uint16_t(bpp / 32), 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, false, bpp == 128};
        return true;
    default:
        return false;
    }
}

// Rows y0 .. y0 + rows of the image (counted from the top), columns x0 ..
// x0 + columns, into out with the given row length in bytes: every sample,
// or only sample plane (separate planes). Pixels beyond the image are zero.
void Fill(FIBITMAP* bm, const Layout& l, uint32_t x0, uint32_t y0, uint32_t columns, uint32_t rows, int plane,
          size_t rowBytes, uint8_t* out)
{
    const uint32_t w = FreeImage_GetWidth(bm), h = FreeImage_GetHeight(bm);
    // Zero marks packed samples of 4 bits, which are copied as whole row bytes below and never
    // addressed one by one.
    const size_t sampleBytes = l.bits >= 8 ? l.bits / 8 : 0;
    const size_t pixelBytes = sampleBytes * l.samples, bitmapPixel = FreeImage_GetBPP(bm) / 8;
    // The buffer is reused from one tile or strip to the next, so it is cleared first; otherwise
    // the part of an edge tile outside the image would repeat earlier pixels.
    std::memset(out, 0, rowBytes * rows);
    for (uint32_t r = 0; r < rows && y0 + r < h; ++r) {
        const uint8_t* src = FreeImage_GetScanLine(bm, int(h - 1 - (y0 + r)));
        uint8_t* dst = out + r * rowBytes;
        // The inner minimum keeps the unsigned subtraction from wrapping. With w = 300, x0 = 256
        // and 256 columns, 44 are copied and the other 212 stay zero.
        const uint32_t n = std::min(columns, w - std::min(w, x0));
        if (l.bits < 8) {
            // Packed samples, the first in the high bits, as both store them;
            // tiles and strips start on a byte.
            const size_t bits = size_t(n) * l.bits;
            // Needs x0 to fall on a byte boundary, which tile widths in multiples of 16 give: x0 =
            // 16 at 4 bits is byte 8. Five such samples are 20 bits, rounded up to 3 bytes.
            std::memcpy(dst, src + size_t(x0) * l.bits / 8, (bits + 7) / 8);
            continue;
        }
        for (uint32_t x = 0; x < n; ++x) {
            const uint8_t* p = src + size_t(x0 + x) * bitmapPixel;
            if (plane >= 0) {
                // Planes 0, 1, 2 are red, green, blue, but lie at 2, 1, 0 in the bitmap; alpha,
                // plane 3, has the same place in both.
                const int s = l.bgr && plane < 3 ? 2 - plane : plane;
                std::memcpy(dst + x * sampleBytes, p + size_t(s) * sampleBytes, sampleBytes);
            } else if (l.bgr) {
                uint8_t* q = dst + x * pixelBytes;
                q[0] = p[FI_RGBA_RED], q[1] = p[FI_RGBA_GREEN], q[2] = p[FI_RGBA_BLUE];
                if (l.samples == 4)
                    q[3] = p[FI_RGBA_ALPHA];
            } else {
                std::memcpy(dst + x * pixelBytes, p, pixelBytes);
            }
        }
    }
}

} // namespace

namespace {

tsize_t SinkRead(thandle_t h, void* buffer, tsize_t n)
{
    TiffClient& s = *static_cast<TiffClient*>(h);
    // This check also keeps the subtraction below from wrapping. A request across the end is
    // shortened: with size 100 and position 90, asking for 20 gives 10.
    if (n <= 0 || s.position >= s.size)
        return 0;
    const size_t want = size_t(std::min<uint64_t>(uint64_t(n), s.size - s.position));
    if (!ReadFileAt(s.fd, s.position, buffer, want))
        return -1;
    s.position += want;
    return tsize_t(want);
}

tsize_t SinkWrite(thandle_t h, void* buffer, tsize_t n)
{
    TiffClient& s = *static_cast<TiffClient*>(h);
    // The first error sticks: later writes fail at once, so the errno reported is that of the
    // original failure.
    if (s.error)
        return -1;
    size_t done = 0;
    // pwrite may take only part of the buffer, so the rest is offered again. The position moves
    // only after everything is written.
    while (done < size_t(n)) {
        const ssize_t put =
            ::pwrite(s.fd, static_cast<const uint8_t*>(buffer) + done, size_t(n) - done, off_t(s.position + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk.
            s.error = put < 0 ? errno : ENOSPC;
            return -1;
        }
        done += size_t(put);
    }
    s.position += done;
    // libtiff goes back to patch offsets in the header and directories; such a write inside the
    // file must not shrink the size.
    s.size = std::max(s.size, s.position);
    return n;
}

toff_t SinkSeek(thandle_t h, toff_t offset, int whence)
{
    TiffClient& s = *static_cast<TiffClient*>(h);
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position : s.size;
    // A position beyond the end is accepted; the size follows only when something is written
    // there.
    s.position = base + offset;
    return s.position;
}

// Closing the TIFF leaves the descriptor open, because the caller still needs it after the encoder
// is done.
int SinkClose(thandle_t) { return 0; }
toff_t SinkSize(thandle_t h) { return static_cast<TiffClient*>(h)->size; }
// Zero means the file cannot be mapped, so libtiff reads through SinkRead instead.
int SinkMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void SinkUnmap(thandle_t, tdata_t, toff_t) {}

} // namespace

::tiff* OpenTiffClient(TiffClient& client, const char* mode, TIFFOpenOptions* options)
{
    // libtiff keeps only the pointer to client, which must therefore outlive the returned handle.
    // The first argument is just the name used in messages.
    return TIFFClientOpenExt("velura", mode, static_cast<thandle_t>(&client), SinkRead, SinkWrite, SinkSeek, SinkClose,
                             SinkSize, SinkMap, SinkUnmap, options);
}

::tiff* OpenTiffQuietly(const std::string& path, TiffClient* client)
{
    // Returns null on failure without any message. Otherwise the caller closes the handle; with a
    // client, the mode's "m" also keeps libtiff from trying to map the file.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    // A directory whose arrays would take more than this is damaged.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(256) << 20);
    // The strips as the file stores them ("c"): libtiff would report an
    // uncompressed image in one strip as strips of about 8 KiB, and the
    // file would be written back in those.
    TIFF* t = client ? OpenTiffClient(*client, "rmc", options) : TIFFOpenExt(path.c_str(), "rc", options);
    // The open handle has its own copy of the settings, so the options can go whether or not the
    // open succeeded.
    TIFFOpenOptionsFree(options);
    return t;
}

// A file that cannot be opened gives an encoding with read still false, which WriteTiff takes as
// having nothing to preserve.
TiffEncoding ReadTiffEncoding(const std::string& path)
{
    TiffEncoding e;
    TIFF* t = OpenTiffQuietly(path);
    if (!t)
        return e;
    e.read = true;
    e.bigEndian = TIFFIsBigEndian(t) != 0;
    e.big = TIFFIsBigTIFF(t) != 0;
    // The Defaulted calls fill in the TIFF standard's value where the tag is absent; plain
    // TIFFGetField leaves the variable as it was.
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &e.compression);
    TIFFGetField(t, TIFFTAG_PREDICTOR, &e.predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &e.planar);
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &e.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &e.tileLength);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &e.rowsPerStrip);
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    // Only the first extra sample is kept, as the bitmap has room for one alpha channel. A value
    // below zero stands for no extra sample.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extraCount > 0 && extra)
        e.extraSample = extra[0];
    // The array pointers libtiff returns here and below point into the handle's own memory, so
    // their contents are copied before TIFFClose.
    float* values = nullptr;
    if (TIFFGetField(t, TIFFTAG_WHITEPOINT, &values) == 1 && values)
        e.whitePoint.assign(values, values + 2);
    if (TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &values) == 1 && values)
        e.primaries.assign(values, values + 6);
    TIFFGetField(t, TIFFTAG_SUBFILETYPE, &e.subfileType);
    uint16_t page = 0, pages = 0;
    if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages) == 1) {
        e.hasPage = true;
        e.page[0] = page, e.page[1] = pages;
    }
    float x = 0, y = 0;
    // Resolution counts only when both axes are present, so a lone value is never written back
    // with a made-up partner.
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) == 1 && TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) == 1) {
        e.hasResolution = true;
        e.resolution[0] = x, e.resolution[1] = y;
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &e.resolutionUnit);
    }
    if (TIFFGetField(t, TIFFTAG_XPOSITION, &x) == 1 && TIFFGetField(t, TIFFTAG_YPOSITION, &y) == 1) {
        e.hasPosition = true;
        e.position[0] = x, e.position[1] = y;
    }
    uint16_t bits = 0, samples = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    // A curve has one entry for each possible sample value: 256 at 8 bits, 65536 at 16. The limit
    // on bits also bounds the shift below.
    if (bits > 0 && bits <= 16 && TIFFGetField(t, TIFFTAG_TRANSFERFUNCTION, &r, &g, &b) == 1 && r) {
        // One curve for every sample, or one each for red, green and blue.
        const size_t n = size_t(1) << bits;
        e.transferBits = bits;
        e.transfer.assign(r, r + n);
        // Alpha has no curve: RGBA counts as 4 - 1 = 3 colours and gets three, grey with alpha as
        // 1 and gets one. WriteTiff tells the cases apart by the length, n or 3n.
        if (samples - (e.extraSample >= 0 ? 1 : 0) > 1 && g && b) {
            e.transfer.insert(e.transfer.end(), g, g + n);
            e.transfer.insert(e.transfer.end(), b, b + n);
        }
    }
    TIFFClose(t);
    return e;
}

// error must not be null, and it is set whenever this returns false. Running out of memory throws
// std::bad_alloc instead. The descriptor stays open either way.
bool WriteTiff(FIBITMAP* bm, const TiffEncoding& e, int fd, std::string* error)
{
    Layout l;
    if (!LayoutOf(bm, &l)) {
        *error = "no pixel type the format can store";
        return false;
    }
    const uint32_t w = FreeImage_GetWidth(bm), h = FreeImage_GetHeight(bm);
    // A lossy or unavailable scheme becomes LZW, losslessly, with the
    // predictor that suits the samples.
    const bool kept = e.read && KeptCompression(e.compression);
    const uint16_t compression = kept ? e.compression : COMPRESSION_LZW;
    // A source compressed as JPEG, for instance, becomes LZW with horizontal differencing for
    // integer samples, or the floating-point predictor for float ones.
    uint16_t predictor = kept ? e.predictor : l.format == SAMPLEFORMAT_IEEEFP ? PREDICTOR_FLOATINGPOINT
                                            : PREDICTOR_HORIZONTAL;
    if (!e.read)
        predictor = PREDICTOR_NONE;
    // libtiff's differencing does not take samples under 8 bits, and neighbouring palette indices
    // say nothing about how close their colours are.
    if (!TakesPredictor(compression) || l.bits < 8 || l.photometric == PHOTOMETRIC_PALETTE)
        predictor = PREDICTOR_NONE;
    // The source may have held floats while the bitmap now holds integers, which the
    // floating-point predictor rejects.
    if (predictor == PREDICTOR_FLOATINGPOINT && l.format != SAMPLEFORMAT_IEEEFP)
        predictor = PREDICTOR_HORIZONTAL;
    if (predictor > PREDICTOR_FLOATINGPOINT)
        predictor = PREDICTOR_NONE;
    const bool separate = e.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    // TIFF requires tile sides in multiples of 16. Anything else, including the zeros of a file in
    // strips, is written as strips.
    const bool tiled = e.tileWidth >= 16 && e.tileLength >= 16 && e.tileWidth % 16 == 0 && e.tileLength % 16 == 0;

    // The size of the pixels alone decides a BigTIFF too: a classic file
    // ends at 4 GB.
    const uint64_t rawBytes = uint64_t(w) * h * l.samples * std::max<uint16_t>(l.bits, 8) / 8;
    std::string mode = "w";
    mode += e.bigEndian ? "b" : "l";
    // The switch comes at 3 GiB, leaving room for metadata and for data that grows when
    // compressed. 40000 x 30000 pixels of 3 bytes are 3.6 billion bytes and pass the limit of
    // 3221225472.
    if (e.big || rawBytes > (uint64_t(3) << 30))
        mode += "8";
    std::string message;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Remember, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TiffClient sink{fd};
    TIFF* t = OpenTiffClient(sink, mode.c_str(), options);
    TIFFOpenOptionsFree(options);
    // The system's reason comes first, since libtiff's own message would only report that a write
    // failed; the fallback serves when neither is known.
    auto fail = [&](const char* fallback) {
        *error = sink.error ? std::strerror(sink.error) : !message.empty() ? message : std::string(fallback);
        return false;
    };
    if (!t)
        return fail("the encoder failed");
    // Closes the handle on every early return. It is declared after message and sink and so
    // destroyed before them, which matters because TIFFClose can still write and report errors
    // through both.
    struct Closer {
        TIFF* t;
        ~Closer()
        {
            if (t)
                TIFFClose(t);
        }
    } closer{t};

    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Must precede the predictor: libtiff knows that tag only once its codec has been selected.
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (predictor != PREDICTOR_NONE)
        TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    if (l.alpha) {
        // Whether colours are premultiplied is taken from the source's tag; without one, alpha is
        // declared unassociated.
        const uint16_t extra = e.extraSample >= 0 ? uint16_t(e.extraSample) : uint16_t(EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        const size_t entries = size_t(1) << l.bits;
        // The map holds all reds, then all greens, then all blues: 48 values at 4 bits.
        // Multiplying by 257 stretches 8 bits to the full 16, so 255 becomes 65535 and 128 becomes
        // 32896.
        std::vector<uint16_t> map(3 * entries, 0);
        const RGBQUAD* pal = FreeImage_GetPalette(bm);
        for (size_t i = 0; i < entries && pal; ++i) {
            map[i] = uint16_t(pal[i].rgbRed * 257);
            map[entries + i] = uint16_t(pal[i].rgbGreen * 257);
            map[2 * entries + i] = uint16_t(pal[i].rgbBlue * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, e.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, e.tileLength);
    } else {
        // A source in one strip may give a huge row count, 4294967295 being the TIFF default, so
        // it is limited to the height. TIFFDefaultStripSize relies on the size and sample tags set
        // above.
        const uint32_t rows = e.read && e.rowsPerStrip > 0 ? std::min(e.rowsPerStrip, h) : TIFFDefaultStripSize(t, 0);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::max<uint32_t>(1, rows));
    }
    // libtiff reads two floats here and six for the primaries without knowing the vector's length,
    // hence the exact size checks.
    if (e.whitePoint.size() == 2)
        TIFFSetField(t, TIFFTAG_WHITEPOINT, e.whitePoint.data());
    if (e.primaries.size() == 6)
        TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, e.primaries.data());
    if (e.subfileType != 0)
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, e.subfileType);
    if (e.hasPage)
        TIFFSetField(t, TIFFTAG_PAGENUMBER, e.page[0], e.page[1]);
    if (e.hasResolution) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, e.resolution[0]);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, e.resolution[1]);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, e.resolutionUnit);
    }
    if (e.hasPosition) {
        TIFFSetField(t, TIFFTAG_XPOSITION, e.position[0]);
        TIFFSetField(t, TIFFTAG_YPOSITION, e.position[1]);
    }
    // A transfer function of the depth written, with one curve per colour
    // sample or one for all.
    const size_t curve = size_t(1) << std::min<uint16_t>(e.transferBits, 16);
    const int colours = l.samples - (l.alpha ? 1 : 0);
    // A curve indexed by 16-bit values does not fit 8-bit samples, so a change of depth drops it.
    // Where none was read, transferBits matches no layout.
    if (e.transferBits == l.bits && (e.transfer.size() == curve || e.transfer.size() == 3 * curve)) {
        const uint16_t* r = e.transfer.data();
        const bool each = e.transfer.size() == 3 * curve;
        // libtiff takes one pointer for a single colour sample and three otherwise, counting
        // without the extra samples; that tag must therefore be set already. A shared curve is
        // passed three times.
        if (colours == 1)
            TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, r);
        else
            TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, r, each ? r + curve : r, each ? r + 2 * curve : r);
    }
    const FIICCPROFILE* icc = FreeImage_GetICCProfile(bm);
    if (HasProfileData(icc))
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc->size), icc->data);

    const int planes = separate ? l.samples : 1;
    const uint16_t perPixel = separate ? 1 : l.samples;
    // Rows end on a whole byte: 5 samples of 4 bits need (20 + 7) / 8 = 3. Separate planes hold
    // one sample per pixel, so 10 RGB pixels of 8 bits take 10 bytes instead of 30.
    auto rowBytesOf = [&](uint32_t columns) { return (size_t(columns) * perPixel * l.bits + 7) / 8; };
    if (tiled) {
        const size_t rowBytes = rowBytesOf(e.tileWidth);
        std::vector<uint8_t> tile(rowBytes * e.tileLength);
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < h; y += e.tileLength)
                for (uint32_t x = 0; x < w; x += e.tileWidth) {
                    // Tiles at the right and bottom edges are encoded at full size too, with zeros
                    // from Fill beyond the image.
                    Fill(bm, l, x, y, e.tileWidth, e.tileLength, separate ? plane : -1, rowBytes, tile.data());
                    const uint32_t index = TIFFComputeTile(t, x, y, 0, uint16_t(plane));
                    if (TIFFWriteEncodedTile(t, index, tile.data(), tmsize_t(tile.size())) < 0)
                        return fail("the encoder failed");
                }
    } else {
        uint32_t rows = 0;
        // The value is read back from the handle, so the buffer and strip numbers agree with what
        // libtiff will use.
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows);
        rows = std::max<uint32_t>(1, std::min(rows, h));
        const size_t rowBytes = rowBytesOf(w);
        std::vector<uint8_t> strip(rowBytes * rows);
        // Rounds up: 1000 rows in strips of 300 make 1299 / 300 = 4, and the last one starts at
        // row 900 with 100 rows.
        const uint32_t strips = (h + rows - 1) / rows;
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t s = 0; s < strips; ++s) {
                const uint32_t y = s * rows, n = std::min(rows, h - y);
                Fill(bm, l, 0, y, w, n, separate ? plane : -1, rowBytes, strip.data());
                // Strips are numbered plane after plane: with 4 per plane, strip 1 of plane 2 is 2
                // * 4 + 1 = 9. A short last strip passes only its real rows, unlike a tile.
                if (TIFFWriteEncodedStrip(t, uint32_t(plane) * strips + s, strip.data(), tmsize_t(rowBytes * n)) < 0)
                    return fail("the encoder failed");
            }
    }
    if (!TIFFWriteDirectory(t) || sink.error)
        return fail("the encoder failed");
    // Cleared first so that the guard does not close the handle a second time.
    closer.t = nullptr;
    TIFFClose(t);
    // TIFFClose returns nothing, so a write that failed during it shows only in the sink.
    if (sink.error)
        return fail("the encoder failed");
    return true;
}

} // namespace VQ::Host::App::ImageFiles
