// A JPEG keeps, through OK, what FreeImage's encoder alone would drop: an
// extended XMP packet (a description of 88,000 characters, split over APP1
// segments after the main packet), the images after the primary one with
// their multi-picture index (a phone's gain map, its offsets moved to where
// the image now lies), and a JFIF density of an aspect ratio alone or of
// dots per centimetre. What cannot be kept is refused before anything is
// written. The files are made with libjpeg and read back with libjpeg (its
// saved markers, the images decoded) and a byte scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

struct Marker {
    int code;
    std::vector<uint8_t> payload;
};

struct Density {
    int unit = 1, x = 72, y = 72;
};

// A w x h JPEG in memory: a colour pattern, or one grey level; the markers
// after the encoder's own.
std::vector<uint8_t> EncodeJpeg(int w, int h, int grey, const std::vector<Marker>& markers, Density density = {})
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.write_JFIF_header = TRUE;
    c.density_unit = UINT8(density.unit);
    c.X_density = UINT16(density.x);
    c.Y_density = UINT16(density.y);
    jpeg_start_compress(&c, TRUE);
    for (const Marker& m : markers)
        jpeg_write_marker(&c, m.code, m.payload.data(), unsigned(m.payload.size()));
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(grey >= 0 ? grey : 4 * x);
            row[3 * x + 1] = uint8_t(grey >= 0 ? grey : 3 * y);
            row[3 * x + 2] = uint8_t(grey >= 0 ? grey : 128);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// What libjpeg reads of a JPEG in memory: its size, density, the APP1 and
// APP2 markers, and the grey level at the centre.
struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    Density density;
    std::vector<Marker> markers;
    int centre = -1;
};

Decoded DecodeJpeg(const uint8_t* data, size_t size)
{
    Decoded d;
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    err.error_exit = [](j_common_ptr) { throw std::runtime_error("libjpeg"); };
    jpeg_create_decompress(&c);
    try {
        jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
        jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&c, TRUE);
        for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
            d.markers.push_back({m->marker, std::vector<uint8_t>(m->data, m->data + m->data_length)});
        d.density = {c.density_unit, c.X_density, c.Y_density};
        c.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&c);
        d.width = int(c.output_width);
        d.height = int(c.output_height);
        std::vector<uint8_t> row(c.output_width);
        while (c.output_scanline < c.output_height) {
            JSAMPROW r = row.data();
            const bool middle = int(c.output_scanline) == d.height / 2;
            jpeg_read_scanlines(&c, &r, 1);
            if (middle)
                d.centre = row[size_t(d.width / 2)];
        }
        jpeg_finish_decompress(&c);
        d.ok = true;
    } catch (const std::runtime_error&) {
        d.ok = false;
    }
    jpeg_destroy_decompress(&c);
    return d;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool StartsWith(const std::vector<uint8_t>& v, const std::string& s)
{
    return v.size() >= s.size() && std::memcmp(v.data(), s.data(), s.size()) == 0;
}

// Loads the file as the batch does and writes it back over itself.
bool SaveOver(const std::string& path, std::string* why)
{
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    if (!layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) {
        *why = host.TakeMessages();
        return false;
    }
    return VQ::Host::App::WriteImagePath(layer, path, why);
}

const std::string kGuid = "5B3E1A4C9D2F60718293A4B5C6D7E8F9";
const std::string kXmpId = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
const std::string kExtensionId = std::string("http://ns.adobe.com/xmp/extension/") + '\0';

std::string MainPacket(const std::string& guid)
{
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
           "xmpNote:HasExtendedXMP=\"" +
           guid + "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

std::string ExtendedPacket(const std::string& description)
{
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:description>"
           "<rdf:Alt><rdf:li xml:lang=\"x-default\">" +
           description + "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The extended packet as APP1 payloads: the identifier, the digest, the
// full length and each part's offset (big-endian), the part.
std::vector<Marker> ExtensionMarkers(const std::string& packet, const std::string& guid, size_t part)
{
    std::vector<Marker> markers;
    for (size_t at = 0; at < packet.size(); at += part) {
        std::vector<uint8_t> p = Bytes(kExtensionId + guid);
        for (uint32_t v : {uint32_t(packet.size()), uint32_t(at)})
            for (int i = 3; i >= 0; --i)
                p.push_back(uint8_t(v >> (8 * i)));
        p.insert(p.end(), packet.begin() + std::ptrdiff_t(at),
                 packet.begin() + std::ptrdiff_t(std::min(packet.size(), at + part)));
        markers.push_back({JPEG_APP0 + 1, p});
    }
    return markers;
}

// The extended packet put together again from a file's APP1 markers, by
// the offsets they carry; empty when a part is missing.
std::string ExtendedPacketOf(const Decoded& d, const std::string& guid)
{
    std::string packet;
    size_t filled = 0, total = 0;
    for (const Marker& m : d.markers) {
        if (m.code != JPEG_APP0 + 1 || !StartsWith(m.payload, kExtensionId + guid))
            continue;
        const uint8_t* p = m.payload.data() + kExtensionId.size() + guid.size();
        total = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
        const size_t at = size_t(p[4]) << 24 | size_t(p[5]) << 16 | size_t(p[6]) << 8 | p[7];
        const size_t n = m.payload.size() - kExtensionId.size() - guid.size() - 8;
        packet.resize(total);
        if (at + n > total)
            return {};
        std::memcpy(packet.data() + at, p + 8, n);
        filled += n;
    }
    return filled == total ? packet : std::string();
}

TEST(JpegStructure, ExtendedXmpIsCarried)
{
    TempFolder dir;
    const std::string path = dir.File("big-description.jpg");
    std::string description;
    for (int i = 0; description.size() < 88000; ++i)
        description += "word" + std::to_string(i) + " ";
    description.resize(88000);
    const std::string extended = ExtendedPacket(description);
    std::vector<Marker> markers{{JPEG_APP0 + 1, Bytes(kXmpId + MainPacket(kGuid))}};
    for (const Marker& m : ExtensionMarkers(extended, kGuid, 65000))
        markers.push_back(m);
    ASSERT_EQ(markers.size(), 3u);
    WriteBytes(path, EncodeJpeg(96, 64, -1, markers));
    ASSERT_EQ(VQ::Host::App::SaveBackRefusal(path), "");

    std::string why;
    ASSERT_TRUE(SaveOver(path, &why)) << why;
    const std::vector<uint8_t> written = ReadBytes(path);
    const Decoded d = DecodeJpeg(written.data(), written.size());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 96);
    EXPECT_EQ(ExtendedPacketOf(d, kGuid), extended);
    // The main packet still names the extended one, ahead of its parts.
    ASSERT_FALSE(d.markers.empty());
    size_t main = d.markers.size();
    for (size_t i = 0; i < d.markers.size(); ++i)
        if (StartsWith(d.markers[i].payload, kXmpId))
            main = std::min(main, i);
    ASSERT_LT(main, d.markers.size());
    const std::string text(d.markers[main].payload.begin(), d.markers[main].payload.end());
    EXPECT_NE(text.find(kGuid), std::string::npos);
    for (size_t i = 0; i < d.markers.size(); ++i) {
        if (StartsWith(d.markers[i].payload, kExtensionId)) {
            EXPECT_GT(i, main);
        }
    }
    // Saved again: still one packet, not two.
    ASSERT_TRUE(SaveOver(path, &why)) << why;
    const std::vector<uint8_t> again = ReadBytes(path);
    const Decoded d2 = DecodeJpeg(again.data(), again.size());
    EXPECT_EQ(ExtendedPacketOf(d2, kGuid), extended);
    size_t parts = 0;
    for (const Marker& m : d2.markers)
        parts += StartsWith(m.payload, kExtensionId) ? 1 : 0;
    EXPECT_EQ(parts, 2u);
}

TEST(JpegStructure, ExtendedXmpThatNoMainPacketNamesIsRefused)
{
    TempFolder dir;
    for (bool withMain : {false, true}) {
        SCOPED_TRACE(withMain);
        const std::string path = dir.File(withMain ? "other-guid.jpg" : "no-main.jpg");
        std::vector<Marker> markers;
        if (withMain)
            markers.push_back({JPEG_APP0 + 1, Bytes(kXmpId + MainPacket("00000000000000000000000000000000"))});
        for (const Marker& m : ExtensionMarkers(ExtendedPacket(std::string(70000, 'x')), kGuid, 65000))
            markers.push_back(m);
        WriteBytes(path, EncodeJpeg(32, 16, -1, markers));
        const std::vector<uint8_t> before = ReadBytes(path);
        EXPECT_EQ(VQ::Host::App::SaveBackRefusal(path),
                  "the file's extended XMP metadata has no main packet that names it, and cannot be kept");
        std::string why;
        EXPECT_FALSE(SaveOver(path, &why));
        EXPECT_EQ(ReadBytes(path), before);
    }
}

// A multi-picture index in big- or little-endian order: the primary and one
// further image of size bytes at offset from the index's byte-order mark.
std::vector<uint8_t> MpfPayload(bool little, uint32_t primarySize, uint32_t size, uint32_t offset)
{
    std::vector<uint8_t> p = {'M', 'P', 'F', 0};
    auto u16 = [&](uint32_t v) {
        if (little)
            p.insert(p.end(), {uint8_t(v), uint8_t(v >> 8)});
        else
            p.insert(p.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little)
            p.insert(p.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else
            p.insert(p.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    if (little)
        p.insert(p.end(), {'I', 'I', 0x2A, 0});
    else
        p.insert(p.end(), {'M', 'M', 0, 0x2A});
    u32(8); // the directory right after the header
    u16(3);
    // Version "0100", the number of images, the entries after the directory.
    u16(0xB000), u16(7), u32(4);
    p.insert(p.end(), {'0', '1', '0', '0'});
    u16(0xB001), u16(4), u32(1), u32(2);
    const uint32_t entries = 8 + 2 + 3 * 12 + 4;
    u16(0xB002), u16(7), u32(32), u32(entries);
    u32(0); // no further directory
    // The primary (a representative image), then a dependent one.
    u32(0x20030000), u32(primarySize), u32(0), u16(0), u16(0);
    u32(0x00000000), u32(size), u32(offset), u16(0), u16(0);
    return p;
}

struct Entry {
    uint32_t size = 0, offset = 0;
};

// The index's entries and the position of its byte-order mark, read from
// the file by a byte scan and libjpeg's saved APP2 marker.
bool ReadIndex(const std::vector<uint8_t>& file, bool little, Entry out[2], size_t* base)
{
    const Decoded d = DecodeJpeg(file.data(), file.size());
    const Marker* mpf = nullptr;
    for (const Marker& m : d.markers)
        if (m.code == JPEG_APP0 + 2 && StartsWith(m.payload, std::string("MPF") + '\0'))
            mpf = &m;
    if (!mpf)
        return false;
    const uint8_t* p = mpf->payload.data();
    const std::string mark = std::string("MPF") + '\0' + (little ? "II*" : "MM");
    const auto at = std::search(file.begin(), file.end(), mark.begin(), mark.end());
    if (at == file.end())
        return false;
    *base = size_t(at - file.begin()) + 4;
    auto u32 = [&](size_t k) {
        return little ? uint32_t(p[k]) | uint32_t(p[k + 1]) << 8 | uint32_t(p[k + 2]) << 16 | uint32_t(p[k + 3]) << 24
                      : uint32_t(p[k]) << 24 | uint32_t(p[k + 1]) << 16 | uint32_t(p[k + 2]) << 8 | p[k + 3];
    };
    const size_t entries = 4 + 8 + 2 + 3 * 12 + 4;
    for (int i = 0; i < 2; ++i)
        out[i] = {u32(entries + 16 * size_t(i) + 4), u32(entries + 16 * size_t(i) + 8)};
    return true;
}

TEST(JpegStructure, FurtherImagesAreCarriedWithTheirIndexMoved)
{
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        TempFolder dir;
        const std::string path = dir.File("phone.jpg");
        // The gain map: a small grey image of its own.
        const std::vector<uint8_t> gainMap = EncodeJpeg(24, 16, 77, {});
        // The primary's index needs its own size and the offset of the gain
        // map: written once to learn them, then again with them. In one
        // file a segment the encoder does not write back comes first, so
        // that the index moves within the file too.
        std::vector<Marker> before;
        if (!little)
            before.push_back({JPEG_APP0 + 12, std::vector<uint8_t>(300, 0x5A)});
        auto withIndex = [&](std::vector<uint8_t> mpf) {
            std::vector<Marker> m = before;
            m.push_back({JPEG_APP0 + 2, std::move(mpf)});
            return m;
        };
        std::vector<uint8_t> primary = EncodeJpeg(120, 80, -1, withIndex(MpfPayload(little, 0, 0, 0)));
        const auto mark = std::string("MPF") + '\0';
        const size_t base =
            size_t(std::search(primary.begin(), primary.end(), mark.begin(), mark.end()) - primary.begin()) + 4;
        primary = EncodeJpeg(120, 80, -1,
                             withIndex(MpfPayload(little, uint32_t(primary.size()), uint32_t(gainMap.size()),
                                                  uint32_t(primary.size() - base))));
        std::vector<uint8_t> file = primary;
        file.insert(file.end(), gainMap.begin(), gainMap.end());
        WriteBytes(path, file);
        // The file as made: its index finds the gain map.
        Entry e[2];
        size_t at = 0;
        ASSERT_TRUE(ReadIndex(file, little, e, &at));
        ASSERT_EQ(at + e[1].offset, primary.size());
        ASSERT_EQ(VQ::Host::App::SaveBackRefusal(path), "");

        std::string why;
        ASSERT_TRUE(SaveOver(path, &why)) << why;
        const std::vector<uint8_t> written = ReadBytes(path);
        ASSERT_NE(written, file);
        ASSERT_TRUE(ReadIndex(written, little, e, &at));
        // The primary decodes and its entry gives its new size; the second
        // entry finds the gain map, byte for byte, after it.
        const Decoded first = DecodeJpeg(written.data(), written.size());
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(first.width, 120);
        EXPECT_EQ(e[0].offset, 0u);
        ASSERT_EQ(e[0].size + gainMap.size(), written.size());
        EXPECT_EQ(written[e[0].size - 2], 0xFF);
        EXPECT_EQ(written[e[0].size - 1], 0xD9);
        ASSERT_EQ(at + e[1].offset, e[0].size);
        EXPECT_EQ(e[1].size, gainMap.size());
        const std::vector<uint8_t> second(written.begin() + std::ptrdiff_t(at + e[1].offset), written.end());
        EXPECT_EQ(second, gainMap);
        const Decoded map = DecodeJpeg(second.data(), second.size());
        ASSERT_TRUE(map.ok);
        EXPECT_EQ(map.width, 24);
        EXPECT_NEAR(map.centre, 77, 2);
        // Saved again, nothing doubles.
        ASSERT_TRUE(SaveOver(path, &why)) << why;
        const std::vector<uint8_t> again = ReadBytes(path);
        ASSERT_TRUE(ReadIndex(again, little, e, &at));
        EXPECT_EQ(e[0].size + gainMap.size(), again.size());
        EXPECT_EQ(std::vector<uint8_t>(again.begin() + std::ptrdiff_t(at + e[1].offset), again.end()), gainMap);
    }
}

// Data after the image that no index describes, and an index whose image
// lies inside the primary, are refused before anything is written; padding
// after the image is no data and does not stand in the way.
TEST(JpegStructure, DataThatCannotBeKeptIsRefusedAndPaddingIsNot)
{
    const std::vector<uint8_t> other = EncodeJpeg(16, 8, 200, {});
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string refusal;
    };
    std::vector<uint8_t> trailing = EncodeJpeg(40, 30, -1, {});
    const size_t primary = trailing.size();
    trailing.insert(trailing.end(), other.begin(), other.end());
    // Stray bytes between two segments, which decoders pass over, before
    // the data after the image.
    std::vector<uint8_t> stray = EncodeJpeg(40, 30, -1, {});
    const size_t strayPrimary = stray.size() + 3;
    stray.insert(stray.begin() + 20, {0x00, 0x11, 0x22});
    ASSERT_EQ(stray[23], 0xFF);
    stray.insert(stray.end(), other.begin(), other.end());
    std::vector<uint8_t> padded = EncodeJpeg(40, 30, -1, {});
    padded.insert(padded.end(), 300, 0);
    std::vector<uint8_t> oneByte = EncodeJpeg(40, 30, -1, {});
    oneByte.push_back('x');
    std::vector<uint8_t> inside = EncodeJpeg(40, 30, -1, {{JPEG_APP0 + 2, MpfPayload(false, 0, 50, 20)}});
    inside.insert(inside.end(), other.begin(), other.end());
    const std::vector<Case> cases{
        {"trailing.jpg", trailing,
         "the file holds " + std::to_string(trailing.size() - primary) +
             " bytes after its image that no index describes, which saving would drop"},
        {"stray.jpg", stray,
         "the file holds " + std::to_string(stray.size() - strayPrimary) +
             " bytes after its image that no index describes, which saving would drop"},
        {"one-byte.jpg", oneByte,
         "the file holds 1 byte after its image that no index describes, which saving would drop"},
        {"padded.jpg", padded, ""},
        {"inside.jpg", inside, "the file's further images (its multi-picture index) cannot be kept"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFolder dir;
        const std::string path = dir.File(k.name);
        WriteBytes(path, k.file);
        EXPECT_EQ(VQ::Host::App::SaveBackRefusal(path), k.refusal);
        std::string why;
        EXPECT_EQ(SaveOver(path, &why), k.refusal.empty()) << why;
        if (!k.refusal.empty()) {
            EXPECT_EQ(why, k.refusal);
            EXPECT_EQ(ReadBytes(path), k.file);
        }
    }
}

TEST(JpegStructure, TheJfifDensityIsKeptAsTheFileStatedIt)
{
    struct Case {
        const char* name;
        Density density;
    };
    for (const Case& k : {Case{"aspect-ratio.jpg", {0, 1, 2}}, Case{"square-aspect.jpg", {0, 1, 1}},
                          Case{"per-cm.jpg", {2, 118, 59}}, Case{"per-inch.jpg", {1, 300, 240}}}) {
        SCOPED_TRACE(k.name);
        TempFolder dir;
        const std::string path = dir.File(k.name);
        WriteBytes(path, EncodeJpeg(48, 32, -1, {}, k.density));
        std::string why;
        ASSERT_TRUE(SaveOver(path, &why)) << why;
        const std::vector<uint8_t> written = ReadBytes(path);
        const Decoded d = DecodeJpeg(written.data(), written.size());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.density.unit, k.density.unit);
        EXPECT_EQ(d.density.x, k.density.x);
        EXPECT_EQ(d.density.y, k.density.y);
    }
}

} // namespace
