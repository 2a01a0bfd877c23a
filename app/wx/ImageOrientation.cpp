// Orientation: the tag is read with Exiv2 for every still format that can carry
// it; the turn itself is a copy pixel by pixel.
#include "app/wx/ImageOrientation.h"

#include <exiv2/exiv2.hpp>

#include <cstring>

#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageMetadata.h"
#include "app/wx/ImagePngChunks.h"

namespace VQ::Host::App {

namespace {

// A PNG's chunks but its image data, as a PNG in memory: Exiv2 walks a
// file's chunks through buffered reads that take in a block at each chunk,
// most of the image data on the way, where the metadata lies in the chunks
// beside it. Empty when the file is no PNG or its chunks cannot be walked
// to IEND (Exiv2 then reads the file itself).
std::vector<uint8_t> PngWithoutImageData(const std::string& path)
{
    const ImageFiles::ReadOnlyFile file(path);
    if (file.fd < 0)
        return {};
    const int fd = file.fd;
    const PngChunks::ReadAt read = [fd](uint64_t at, void* out, size_t n) {
        return ImageFiles::ReadFileAt(fd, at, out, n);
    };
    const PngChunks::Walk walk = PngChunks::WalkChunks(read, file.size, false);
    if (!walk.complete)
        return {};
    std::vector<uint8_t> bytes(8);
    if (!read(0, bytes.data(), bytes.size()))
        return {};
    for (const PngChunks::Chunk& c : walk.chunks) {
        const size_t at = bytes.size(), n = 12 + size_t(c.length);
        bytes.resize(at + n);
        if (!read(c.at, bytes.data() + at, n))
            return {};
    }
    return bytes;
}

bool OrientationReadFrom(int exivType)
{
    // The still formats the program opens that can carry Exif, Canon's
    // raw layout among the TIFFs. Exiv2 also takes a file for a video or
    // an ISO media file by a few bytes ("ftyp" at byte 4, "RIFF" at 0),
    // which a bitmap's header can happen to hold, and its readers of those
    // follow sizes taken from the file: on such a bitmap of 138 bytes it
    // took gigabytes more every minute, and some files of 90 bytes keep it
    // going for good. A still image never needs them.
    switch (exivType) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::psd:
        return true;
    default:
        return false;
    }
}

} // namespace

bool ReadsOrientationOf(const std::string& path)
{
    InitialiseMetadataLibrary();
    try {
        return OrientationReadFrom(Exiv2::ImageFactory::getType(path));
    } catch (...) {
        return false;
    }
}

int ReadOrientation(const std::string& path)
{
    InitialiseMetadataLibrary();
    try {
        const std::vector<uint8_t> png = PngWithoutImageData(path);
        if (png.empty() && !ReadsOrientationOf(path))
            return 1;
        Exiv2::Image::AutoPtr image = png.empty()
                                          ? Exiv2::ImageFactory::open(path)
                                          : Exiv2::ImageFactory::open(png.data(), long(png.size()));
        if (!image.get())
            return 1;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it == exif.end() || it->count() < 1)
            return 1;
        const long v = it->toLong(0);
        return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    } catch (...) {
        // No metadata the library understands: nothing to turn.
        return 1;
    }
}

namespace {

// Where the pixel seen at (x, y) of a w x h view is stored, for an image
// stored sw pixels wide and sh high.
inline void StoredPosition(int orientation, int x, int y, int sw, int sh, int& sx, int& sy)
{
    switch (orientation) {
    case 2: sx = sw - 1 - x, sy = y; break;
    case 3: sx = sw - 1 - x, sy = sh - 1 - y; break;
    case 4: sx = x, sy = sh - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = sh - 1 - x; break;
    case 7: sx = sw - 1 - y, sy = sh - 1 - x; break;
    case 8: sx = sw - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
    }
}

} // namespace

void OrientedCopy(const Layer& source, Layer& target, int orientation, bool toStored)
{
    const int w = source.rect.x1 - source.rect.x0, h = source.rect.y1 - source.rect.y0;
    const bool swap = OrientationSwapsAxes(orientation);
    const int tw = swap ? h : w, th = swap ? w : h;
    target.alignRows = source.alignRows;
    target.Allocate({0, 0, tw, th}, source.bits);
    target.alpha = source.alpha;
    target.scale = source.scale;
    const size_t pixel = static_cast<size_t>(source.PixelBytes());
    // Walk the view; the stored image is the other layer.
    const Layer& stored = toStored ? target : source;
    const Layer& view = toStored ? source : target;
    const int vw = view.rect.x1 - view.rect.x0, vh = view.rect.y1 - view.rect.y0;
    const int sw = stored.rect.x1 - stored.rect.x0, sh = stored.rect.y1 - stored.rect.y0;
    for (int y = 0; y < vh; ++y) {
        uint8_t* v = view.data + static_cast<int64_t>(y) * view.rowStride;
        for (int x = 0; x < vw; ++x, v += pixel) {
            int sx, sy;
            StoredPosition(orientation, x, y, sw, sh, sx, sy);
            uint8_t* s = stored.data + static_cast<int64_t>(sy) * stored.rowStride + static_cast<int64_t>(sx) * pixel;
            if (toStored)
                std::memcpy(s, v, pixel);
            else
                std::memcpy(v, s, pixel);
        }
    }
}

void OrientLayer(Layer& layer, int orientation, bool toStored)
{
    if (orientation < 2 || orientation > 8 || !layer.data)
        return;
    Layer turned(layer.host());
    OrientedCopy(layer, turned, orientation, toStored);
    layer.Swap(turned);
}

} // namespace VQ::Host::App
