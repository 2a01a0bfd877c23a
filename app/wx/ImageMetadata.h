// The metadata of a photograph (Exif: camera, date, place, copyright,
// orientation; IPTC; XMP) carried from the file that was read to the file
// that replaces it. FreeImage keeps them for JPEG only; for TIFF and PNG
// Exiv2 writes them into the encoded file before it replaces the original.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::Host::App {

// Exiv2 set up once per process: quiet (its warnings are no concern of the
// user's) and its XMP parser ready for several threads.
void InitialiseMetadataLibrary();

// Whether the encoded files of this format (FreeImage's format number) get
// their metadata from CarryMetadata.
bool CarriesMetadata(int freeImageFormat);

// Copies the Exif, IPTC and XMP of source into written, an encoded file of
// the same format (and a TIFF's Photoshop image resources, those that
// still hold for the retouched picture), and embeds profile (the colour profile the writer chose;
// empty: the source's own, where the encoder could not see it). What the encoder wrote about the pixels stays: the image's
// structure. Answers false, with *error set,
// when the metadata cannot be read back or written; written may then be
// damaged and must not replace anything.
bool CarryMetadata(const std::string& source, const std::string& written, const std::vector<uint8_t>& profile,
                   std::string* error);

} // namespace VQ::Host::App
