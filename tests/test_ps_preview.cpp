// The preview drawn through the editor's display procedure: the pixel map
// handed over, its masks, the tiles of a high-density screen and an editor
// without the procedure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps/PreviewDraw.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;

namespace {

// One entry for each call of Display. The pointers lead into the fixture's pixel vectors and are
// compared as addresses, so a test must not refill those vectors between drawing and checking.
struct Drawn {
    VRect source;
    VRect bounds;
    int32_t row, column;
    const void* base;
    std::vector<const void*> masks;
    std::vector<int32_t> maskColBytes;
    VPoint origin;
};
std::vector<Drawn> drawn;
VPoint origin{0, 0};
bool hiDpi = false;

OSErr Display(const PSPixelMap* map, const VRect* source, int32_t row, int32_t column, void* context)
{
    EXPECT_EQ(context, &drawn);
    // The origin is noted during the call, which catches the value set for this tile before it is
    // put back.
    Drawn d{*source, map->bounds, row, column, map->baseAddr, {}, {}, origin};
    for (const PSPixelMask* m = static_cast<const PSPixelMask*>(map->masks); m; m = m->next) {
        d.masks.push_back(m->maskData);
        d.maskColBytes.push_back(m->colBytes);
    }
    drawn.push_back(d);
    return noErr;
}

// Every key but HDPI gets 0 and still noErr, so switching hiDpi changes just that one answer.
OSErr GetProperty(uint32_t, uint32_t key, int32_t, intptr_t* simple, Handle*)
{
    *simple = key == FourCC("HDPI") && hiDpi ? 1 : 0;
    return noErr;
}
PropertyProcs kProperties{1, 2, GetProperty, nullptr};

// An interleaved 8-bit layer over {x0, y0, x1, y1} with planes planes.
void View(Layer& l, std::vector<uint8_t>& pixels, VQ::IP::Rect r, int32_t planes, int32_t mode)
{
    // Refilling may move the vector's storage, so the data pointer is taken again afterwards. The
    // first factor is widened before multiplying: 700 x 400 x 3 gives 840000 bytes.
    pixels.assign(size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * size_t(planes), 0);
    l.data = pixels.data();
    l.rect = l.bounds = r;
    l.colBytes = planes;
    l.planeBytes = 1;
    l.rowStride = (r.x1 - r.x0) * planes;
    l.bits = 8;
    l.planes = planes;
    l.mode = mode;
}

// The host is declared before the two layers because they are constructed with its address. The
// selection gets no pixels here; a test that wants one calls View itself.
struct Preview : ::testing::Test {
    Host host;
    FilterRecord record{};
    Layer shown{&host}, selection{&host};
    std::vector<uint8_t> pixels, mask;
    void SetUp() override
    {
        // These globals outlive a test, so each test starts by clearing what the last one left.
        drawn.clear();
        origin = {0, 0};
        hiDpi = false;
        // The cast hides the signature from the compiler, so Display must be kept in step with the
        // procedure type by hand.
        record.displayPixels = reinterpret_cast<void*>(&Display);
        record.propertyProcs = &kProperties;
        // The host holds the record's address, so a test can still change a field after SetUp.
        host.filterRecord = &record;
        // This rectangle is x first, unlike VRect, which is top first: 700 wide and 400 high, from
        // column 10 and row 20.
        View(shown, pixels, {10, 20, 710, 420}, 3, plugInModeRGBColor);
    }
    VRect Draw(const VRect& region, const VRect& destination)
    {
        // Starts non-empty, so an empty result shows that the call wrote it.
        VRect view{1, 2, 3, 4};
        // Takes x before y but stores v before h, and returns the previous origin so that the
        // caller can restore it.
        DrawPreviewPixels(host, view, region, destination, shown, selection, &drawn, [](int32_t x, int32_t y) {
            const VPoint before = origin;
            origin = {y, x};
            return before;
        });
        return view;
    }
    const void* PixelAt(int32_t top, int32_t left) const { return shown.PixelAddress(left, top); }
};

} // namespace

TEST_F(Preview, WithoutTheDisplayProcedureTheViewStaysEmpty)
{
    record.displayPixels = nullptr;
    const VRect view = Draw({30, 40, 90, 100}, {0, 0, 60, 60});
    EXPECT_EQ(view.top, view.bottom);
    EXPECT_EQ(view.left, view.right);
    EXPECT_TRUE(drawn.empty());
}

TEST_F(Preview, OneCallAtTheDestination)
{
    const VRect view = Draw({30, 40, 90, 100}, {5, 6, 65, 66});
    EXPECT_EQ(view, (VRect{5, 6, 65, 66}));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].source, (VRect{30, 40, 90, 100}));
    EXPECT_EQ(drawn[0].row, 5);
    EXPECT_EQ(drawn[0].column, 6);
    EXPECT_EQ(drawn[0].base, PixelAt(30, 40));
    EXPECT_TRUE(drawn[0].masks.empty()) << "no selection, no transparency";
}

TEST_F(Preview, TheSelectionFirstThenTheTransparency)
{
    View(shown, pixels, {10, 20, 710, 420}, 4, plugInModeRGBColor);
    View(selection, mask, {10, 20, 710, 420}, 1, plugInModeGrayScale);
    Draw({30, 40, 90, 100}, {0, 0, 60, 60});
    ASSERT_EQ(drawn.size(), 1u);
    ASSERT_EQ(drawn[0].masks.size(), 2u);
    // One byte per pixel and 700 per row: 10 * 700 + 30 = 7030 bytes in.
    EXPECT_EQ(drawn[0].masks[0], mask.data() + (30 - 20) * 700 + (40 - 10));
    EXPECT_EQ(drawn[0].maskColBytes[0], 1);
    // Transparency is the fourth interleaved plane, hence 3 bytes past the pixel's start and 4
    // bytes from one value to the next.
    EXPECT_EQ(drawn[0].masks[1], static_cast<const uint8_t*>(PixelAt(30, 40)) + 3);
    EXPECT_EQ(drawn[0].maskColBytes[1], 4);
}

// A selection of more than 8 bits is not handed over as a byte mask.
TEST_F(Preview, OnlyAnEightBitSelectionIsAMask)
{
    View(selection, mask, {10, 20, 710, 420}, 1, plugInModeGray16);
    // Must follow View, which sets the depth to 8.
    selection.bits = 16;
    Draw({30, 40, 90, 100}, {0, 0, 60, 60});
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].masks.empty());
}

// 600 x 300 on a high-density screen: three tile columns (256, 256, 88)
// and two tile rows (256, 44), each at the context's origin.
TEST_F(Preview, AHighDensityScreenGetsTilesOfAtMost256)
{
    hiDpi = true;
    View(selection, mask, {10, 20, 710, 420}, 1, plugInModeGrayScale);
    const VRect region{50, 60, 350, 660}, destination{7, 9, 307, 609};
    Draw(region, destination);
    ASSERT_EQ(drawn.size(), 6u);
    // From column 60 the steps of 256 give 316 and 572, leaving 660 - 572 = 88; from row 50 they
    // give 306, leaving 44.
    const int32_t rows[] = {50, 50, 50, 306, 306, 306}, columns[] = {60, 316, 572, 60, 316, 572};
    const int32_t heights[] = {256, 256, 256, 44, 44, 44}, widths[] = {256, 256, 88, 256, 256, 88};
    for (size_t i = 0; i < 6; ++i) {
        const Drawn& d = drawn[i];
        EXPECT_EQ(d.source, (VRect{rows[i], columns[i], rows[i] + heights[i], columns[i] + widths[i]})) << i;
        EXPECT_EQ(d.bounds, d.source) << i;
        EXPECT_EQ(d.row, 0);
        EXPECT_EQ(d.column, 0);
        // The origin carries the tile's place while row and column stay 0. The last tile has h = 9
        // + 572 - 60 = 521 and v = 7 + 306 - 50 = 263.
        EXPECT_EQ(d.origin.h, 9 + columns[i] - 60) << i;
        EXPECT_EQ(d.origin.v, 7 + rows[i] - 50) << i;
        EXPECT_EQ(d.base, PixelAt(rows[i], columns[i])) << i;
        ASSERT_EQ(d.masks.size(), 1u);
        EXPECT_EQ(d.masks[0], mask.data() + size_t(rows[i] - 20) * 700 + size_t(columns[i] - 10)) << i;
    }
    EXPECT_EQ(origin.v, 0) << "the origin is put back";
    EXPECT_EQ(origin.h, 0);
}
