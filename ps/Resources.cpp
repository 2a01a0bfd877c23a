/*
 * Builds the plug-in's property list and scripting terminology as byte tables at compile time.
 * MakePipl and MakeTerminology append fields to a Bytes buffer, whose n is both the write position
 * and the length so far. Cut then trims each buffer to the bytes written, and the two functions at
 * the end hand out views of the results. The field order is the format itself, so moving a call
 * changes the resource.
 */
#include "ps/Resources.h"

#include <array>
#include <string_view>

namespace VQ::Host::PS {

namespace {

// Little-endian integers; four-character codes as 32-bit integers whose
// first character is the most significant byte, so they read reversed.
struct Bytes {
    // The room is fixed, but the tables are evaluated as constants, so a write past the end stops
    // the build instead of overrunning memory.
    std::array<uint8_t, 2048> b{};
    size_t n = 0;
    constexpr void U8(uint32_t v) { b[n++] = uint8_t(v); }
    constexpr void U16(uint32_t v)
    {
        U8(v & 0xFF);
        U8(v >> 8 & 0xFF);
    }
    constexpr void U32(uint32_t v)
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    constexpr void Code(std::string_view c)
    {
        // Takes four characters, so shorter codes carry their spaces, as "Clr " does. "kind" ends
        // up in the table as d, n, i, k.
        U32(uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
            uint32_t(uint8_t(c[3])));
    }
    constexpr void Chars(std::string_view s)
    {
        for (char c : s)
            U8(uint8_t(c));
    }
    // A length byte, then the characters.
    constexpr void Pascal(std::string_view s)
    {
        // One byte holds the length, so a string may have at most 255 characters.
        U8(uint32_t(s.size()));
        Chars(s);
    }
    constexpr void PadTo4(size_t start)
    {
        // Padding is counted from the start of the data, not of the buffer: the first property
        // begins at byte 10, so the two differ.
        while ((n - start) % 4 != 0)
            U8(0);
    }
};

// A property: vendor '8BIM', key, id 0, length of the padded data, data.
template <class F>
constexpr void Property(Bytes& w, std::string_view key, F data)
{
    w.Code("8BIM");
    w.Code(key);
    w.U32(0);
    // The length is known only after the data is written, so its place is reserved here and filled
    // in below.
    const size_t lengthAt = w.n;
    w.U32(0);
    const size_t start = w.n;
    data(w);
    w.PadTo4(start);
    const size_t length = w.n - start;
    // The length includes the padding: "Velura..." takes 1 + 9 + 1 = 11 bytes and is recorded as
    // 12. The upper two bytes stay 0, which is enough because the whole buffer holds 2048.
    w.b[lengthAt] = uint8_t(length);
    w.b[lengthAt + 1] = uint8_t(length >> 8);
}

constexpr Bytes MakePipl()
{
    Bytes w;
    w.U16(1);
    w.U32(0);
    // The number of properties; it must match the Property calls below, or the editor would read
    // too few or run past the last.
    w.U32(12);
    Property(w, "kind", [](Bytes& p) { p.Code("8BFM"); });
    Property(w, "name", [](Bytes& p) {
        p.Pascal("Velura...");
        p.U8(0);
    });
    Property(w, "catg", [](Bytes& p) {
        p.Pascal("Tessaray");
        p.U8(0);
    });
    Property(w, "vers", [](Bytes& p) { p.U32(0x00040000); });
    Property(w, "8664", [](Bytes& p) {
        // The entry point's name as the editor looks it up, so it must equal the exported
        // function's name.
        p.Chars("PluginMain");
        p.U8(0);
    });
    Property(w, "mode", [](Bytes& p) {
        p.U8(0x1E);
        p.U8(0x40);
        p.U16(0);
    });
    Property(w, "hstm", [](Bytes& p) {
        p.U32(0);
        // MakeTerminology writes this same code; the two resources must agree for the editor to
        // find the plug-in's scripting terms.
        p.Code("VQSk");
        p.Code("VQSk");
        p.U16(16000);
        p.Chars("Tessaray Velura");
        p.U8(0);
    });
    Property(w, "enbl", [](Bytes& p) {
        // The two literals join into one expression, which the editor evaluates to decide whether
        // the menu entry is enabled.
        p.Chars("in (PSHOP_ImageMode, RGBMode,CMYKMode, HSLMode, HSBMode, LabMode, RGB48Mode) ||"
                "PSHOP_ImageDepth == 16 ||PSHOP_ImageDepth == 32");
        p.U8(0);
    });
    Property(w, "ms32", [](Bytes& p) {
        p.U32(2000000);
        p.U32(2000000);
    });
    Property(w, "flly", [](Bytes& p) { p.U32(0x80); });
    Property(w, "cmpt", [](Bytes& p) {
        p.U32(0x00060002);
        p.Chars("Velura");
        p.U8(0);
    });
    Property(w, "fici", [](Bytes& p) {
        // Seven alike entries of four bytes, one for each filter case, give 28 bytes and need no
        // padding.
        for (int i = 0; i < 7; ++i) {
            p.U8(1);
            p.U8(1);
            p.U8(0x06);
            p.U8(0);
        }
    });
    return w;
}

struct Parameter {
    std::string_view name, key, type, description;
    uint16_t flags;
};

// The rows are written in this order. Keys differ by case alone in places: "VlSm" is showMask and
// "Vlsm" is useMask. The type of maskChannel, "VlMT", names the enumeration written at the end of
// the terminology.
constexpr Parameter kParameters[27] = {
    {"smoothingAmount", "VlBa", "doub", "Smoothing Amount", 0x8000},
    {"detailSmoothing", "VlBx", "doub", "Skin Detail Smoothing", 0x8000},
    {"contrastEnhance", "VlBc", "long", "Contrast Enhance", 0x8000},
    {"bounds1", "VlB1", "Pnt ", "Bounds 1", 0x8000},
    {"bounds2", "VlB2", "Pnt ", "Bounds 2", 0x8000},
    {"showMask", "VlSm", "bool", "Show Mask", 0x8000},
    {"darkColor", "VlC1", "Clr ", "Dark Color", 0x8000},
    {"lightColor", "VlC2", "Clr ", "Light Color", 0x8000},
    {"hueRange", "VlT1", "doub", "Hue Range", 0x8000},
    {"satRange", "VlT2", "doub", "Saturation Range", 0x8000},
    {"valueRange", "VlT3", "doub", "Value Range", 0x8000},
    {"maskInput", "VlMa", "long", "Mask Input", 0x8000},
    {"maskChannel", "VlMc", "VlMT", "Mask Channel", 0xA000},
    {"maskInvert", "VlMi", "bool", "Mask Invert", 0x8000},
    {"preserveSmallDetail", "VlGr", "doub", "Preserve Small Detail", 0x8000},
    {"useMask", "Vlsm", "bool", "Use Mask", 0x8000},
    {"amount", "Vlss", "doub", "Amount", 0x8000},
    {"adjustUseMask", "VlcM", "bool", "Adjust In Mask", 0x8000},
    {"adjustHue", "VlcH", "doub", "Adjust Hue", 0x8000},
    {"adjustSaturation", "VlcS", "doub", "Adjust Saturation", 0x8000},
    {"adjustBrightness", "VlcB", "doub", "Adjust Brightness", 0x8000},
    {"preset", "Vlpr", "TEXT", "Preset", 0x8000},
    {"shineAmount", "VlIs", "doub", "Shine Amount", 0x8000},
    {"useGPU", "VlGP", "bool", "Use GPU", 0x8000},
    {"autoMask", "VlAm", "bool", "Auto Mask", 0x8000},
    {"autoSetup", "VlAs", "bool", "Auto Setup", 0x8000},
    {"edgeWidth", "EdgW", "doub", "Edge Width", 0x8000},
};

constexpr Bytes MakeTerminology()
{
    Bytes w;
    w.U16(1);
    w.U8(1);
    w.U8(0);
    w.U16(0);
    w.U16(0);
    w.U16(1);
    w.Pascal("Tessaray");
    w.Pascal("Tessaray Velura");
    w.Code("VQSk");
    w.U16(1);
    w.U16(1);
    w.U16(1);
    w.Pascal("Velura");
    w.Pascal("Velura");
    w.Code("VQSk");
    w.Code("VQSk");
    w.Code("null");
    w.U8(0);
    w.U16(0);
    w.Code("#ImR");
    w.U8(0);
    w.U16(0xB000);
    // Must equal the number of rows in kParameters, since the reader finds the end of the list by
    // this count.
    w.U16(27);
    // Rows follow each other without padding, so their lengths vary: edgeWidth takes 10 + 4 + 4 +
    // 11 + 2 = 31 bytes.
    for (const Parameter& p : kParameters) {
        w.Pascal(p.name);
        w.Code(p.key);
        w.Code(p.type);
        w.Pascal(p.description);
        w.U16(p.flags);
    }
    w.U16(0);
    w.U16(0);
    w.U16(1);
    w.Code("VlMT");
    // The count of the values that follow, each a name, a code and a description.
    w.U16(2);
    w.Pascal("luminance");
    w.Code("VlML");
    w.Pascal("Luminance");
    w.Pascal("alpha");
    w.Code("VlMA");
    w.Pascal("Alpha");
    return w;
}

template <size_t N>
constexpr std::array<uint8_t, N> Cut(const Bytes& w)
{
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = w.b[i];
    return out;
}

constexpr Bytes kPiplBytes = MakePipl();
constexpr Bytes kTerminologyBytes = MakeTerminology();
// An array's size must be a constant, so the buffer is first made a constant itself and its n then
// serves as the template argument.
constexpr auto kPipl = Cut<kPiplBytes.n>(kPiplBytes);
constexpr auto kTerminology = Cut<kTerminologyBytes.n>(kTerminologyBytes);
// The sizes are pinned so that an accidental change to a string or field shows at build time; a
// deliberate one has to update the number too.
static_assert(kPipl.size() == 462, "the property list is 462 bytes");
static_assert(kTerminology.size() == 1051, "the terminology is 1051 bytes");

} // namespace

// The view refers to a constant that lives as long as the module, so the caller has nothing to
// free.
std::span<const uint8_t> PiplResource() { return kPipl; }
std::span<const uint8_t> TerminologyResource() { return kTerminology; }

} // namespace VQ::Host::PS
