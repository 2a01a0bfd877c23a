// Exiv2 reads the source's metadata and writes it into the new file. The
// new file's own tags come first: the encoder describes the pixels it wrote
// (size, depth, compression, strips, colour profile), and none of the
// source's tags that describe pixels may replace them.
#include "app/wx/ImageMetadata.h"
#include "app/wx/ImageFileParts.h" // the toolkit's and FreeImage's headers in their order
#include "app/wx/ImagePhotoshopResources.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace VQ::Host::App {

namespace {

std::mutex g_xmpLock;

void LockXmp(void*, bool lock)
{
    if (lock)
        g_xmpLock.lock();
    else
        g_xmpLock.unlock();
}

// Tags of the first image directory that describe the stored pixels or point
// at other parts of the file: the new file's own values stand. The
// embedded profile is written by the encoder as the writer decided.
bool DescribesPixels(const std::string& key)
{
    static const char* const kKeys[] = {
        "Exif.Image.NewSubfileType", "Exif.Image.SubfileType", "Exif.Image.ImageWidth",
        "Exif.Image.ImageLength", "Exif.Image.BitsPerSample", "Exif.Image.Compression",
        "Exif.Image.PhotometricInterpretation", "Exif.Image.FillOrder", "Exif.Image.StripOffsets",
        "Exif.Image.SamplesPerPixel", "Exif.Image.RowsPerStrip", "Exif.Image.StripByteCounts",
        "Exif.Image.PlanarConfiguration", "Exif.Image.Predictor", "Exif.Image.ColorMap",
        "Exif.Image.TileWidth", "Exif.Image.TileLength", "Exif.Image.TileOffsets",
        "Exif.Image.TileByteCounts", "Exif.Image.SubIFDs", "Exif.Image.ExtraSamples",
        "Exif.Image.SampleFormat", "Exif.Image.SMinSampleValue", "Exif.Image.SMaxSampleValue",
        "Exif.Image.JPEGTables", "Exif.Image.JPEGProc", "Exif.Image.JPEGInterchangeFormat",
        "Exif.Image.JPEGInterchangeFormatLength", "Exif.Image.YCbCrCoefficients",
        "Exif.Image.YCbCrSubSampling", "Exif.Image.YCbCrPositioning", "Exif.Image.ReferenceBlackWhite",
        "Exif.Image.InterColorProfile", "Exif.Image.ExifTag", "Exif.Image.GPSTag",
        "Exif.Photo.InteroperabilityTag", "Exif.Image.XMLPacket", "Exif.Image.XResolution",
        "Exif.Image.YResolution", "Exif.Image.ResolutionUnit",
    };
    for (const char* k : kKeys)
        if (key == k)
            return true;
    // A thumbnail is a second image directory, of the pixels before the
    // change.
    return key.rfind("Exif.Thumbnail.", 0) == 0;
}

// Tags of the first directory whose values are offsets into the file,
// whatever type they are given: its free space (288, 289), an old-style
// JPEG's tables (519-521), directories Exiv2 does not know (the global
// parameters, Kodak's, Sony's), and Photoshop's document data, whose
// layers hold the pixels before the change (a layered file is refused;
// this keeps any other from carrying them).
bool PointsIntoTheOldFile(uint16_t tag)
{
    static const uint16_t kTags[] = {288, 289, 400, 519, 520, 521, 29184, 33424, 37724, 65024};
    return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// Whether an Exif entry belongs to a directory other than the first
// image's and those it points at (Exif, GPS, interoperability): the
// chain's later directories (a thumbnail, further pages), the
// sub-directories (SubIFDs) and a JPEG's multi-picture index. They
// describe images the new file does not hold, and Exiv2 would write each
// group back as a directory of its own, with a pointer to it from the
// first and the offsets of pixels that are not there. An entry of the
// first directory whose type makes it a pointer to another directory
// (one Exiv2 does not know) would point into the new file at random.
bool OfAnotherImage(const Exiv2::Exifdatum& d)
{
    if (d.typeId() == Exiv2::tiffIfd || d.typeId() == Exiv2::tiffIfd8)
        return true;
    const std::string group = d.groupName();
    if (group == "Image" && PointsIntoTheOldFile(d.tag()))
        return true;
    if (group == "Thumbnail" || group == "MpfInfo")
        return true;
    for (const char* stem : {"Image", "SubImage", "SubThumb"}) {
        const size_t n = std::strlen(stem);
        if (group.size() > n && group.compare(0, n, stem) == 0 &&
            group.find_first_not_of("0123456789", n) == std::string::npos)
            return true;
    }
    return false;
}

// The samples per pixel a TIFF's first directory states (1 where it states
// none).
long SamplesPerPixel(const Exiv2::ExifData& exif)
{
    const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.SamplesPerPixel"));
    return it == exif.end() || it->count() == 0 ? 1 : it->toLong();
}

} // namespace

void InitialiseMetadataLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(LockXmp, nullptr);
    });
}

bool CarriesMetadata(int fif) { return fif == FIF_TIFF || fif == FIF_PNG; }

bool CarryMetadata(const std::string& source, const std::string& written, const std::vector<uint8_t>& profile,
                   std::string* error)
{
    InitialiseMetadataLibrary();
    try {
        Exiv2::Image::AutoPtr from = Exiv2::ImageFactory::open(source);
        from->readMetadata();
        Exiv2::Image::AutoPtr to = Exiv2::ImageFactory::open(written);
        to->readMetadata();

        // Entries of the first directory that the walk of the file found
        // to point at something in it (a directory, strips, another entry's
        // value, or bytes that parse as a directory): one Exiv2 does not
        // know would point into the new file at random.
        const std::vector<uint16_t> pointers =
            from->mimeType() == "image/tiff" ? ImageFiles::TiffLayoutOf(source).pointerTags : std::vector<uint16_t>();
        auto pointer = [&](const Exiv2::Exifdatum& d) {
            return d.groupName() == "Image" && d.tagName().rfind("0x", 0) == 0 &&
                   std::find(pointers.begin(), pointers.end(), d.tag()) != pointers.end();
        };
        // Photoshop's image resources that still hold, as the file holds
        // them. Exiv2 is handed them, so that it writes the IPTC data it
        // read from them back there (and into an entry of its own only
        // where the file had one); it puts in an IPTC record of its own
        // encoding, or drops resources it cannot read, so they are put back
        // as they were after it has written the file.
        std::vector<uint8_t> resources;
        if (from->mimeType() == "image/tiff" && to->mimeType() == "image/tiff") {
            std::vector<uint8_t> raw;
            if (!PhotoshopResources::TiffImageResources(source, &raw) ||
                !PhotoshopResources::KeptBlocks(raw.data(), raw.size(),
                                                SamplesPerPixel(from->exifData()) == SamplesPerPixel(to->exifData()),
                                                &resources)) {
                if (error)
                    *error = PhotoshopResources::kUnreadable;
                return false;
            }
        }
        Exiv2::ExifData exif = to->exifData();
        bool changed = true;
        for (const Exiv2::Exifdatum& d : from->exifData()) {
            const std::string key = d.key();
            // Photoshop's image resources go in as they still hold, below.
            // The IPTC entry goes in where the file had one, for Exiv2 to
            // write anew from the IPTC data.
            if (DescribesPixels(key) || OfAnotherImage(d) || pointer(d) || key == "Exif.Image.ImageResources")
                continue;
            exif[key] = d.value();
            changed = true;
        }
        if (!resources.empty())
            exif["Exif.Image.ImageResources"] = Exiv2::DataValue(resources.data(), long(resources.size()),
                                                                 Exiv2::invalidByteOrder, Exiv2::unsignedByte);
        to->setExifData(exif);
        // FreeImage neither reads nor writes a PNG's profile: it goes in
        // here, the writer's choice or else the file's own. A TIFF's is
        // written by the encoder.
        if (to->mimeType() == "image/png") {
            if (!profile.empty()) {
                Exiv2::DataBuf bytes(profile.data(), static_cast<long>(profile.size()));
                to->setIccProfile(bytes, false);
            } else if (from->iccProfileDefined()) {
                Exiv2::DataBuf bytes(from->iccProfile()->pData_, from->iccProfile()->size_);
                to->setIccProfile(bytes, false);
            }
        }
        if (!from->iptcData().empty()) {
            to->setIptcData(from->iptcData());
            changed = true;
        }
        if (!from->xmpPacket().empty()) {
            to->setXmpPacket(from->xmpPacket());
            to->writeXmpFromPacket(true);
            changed = true;
        }
        (void)changed;
        to->writeMetadata();
        std::string why;
        if (!resources.empty() && !PhotoshopResources::PutTiffImageResources(written, resources, &why)) {
            if (error)
                *error = "the metadata cannot be kept (" + why + ")";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = std::string("the metadata cannot be kept (") + e.what() + ")";
        return false;
    }
}

} // namespace VQ::Host::App
