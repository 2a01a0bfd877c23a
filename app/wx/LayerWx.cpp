// Layers to and from the toolkit's 8-bit pictures: the preset thumbnails,
// and the rescaling the viewer and the reduced reads go through.
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "skin/HostRect.h"

namespace VQ::Host::App {

namespace {
unsigned char To8(const uint8_t* p, int bits)
{
    if (bits == 8)
        return *p;
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
    }
    float f;
    std::memcpy(&f, p, 4);
    if (!(f > 0.0f))
        return 0;
    if (f >= 1.0f)
        return 255;
    return static_cast<unsigned char>(std::lround(f * 255.0f));
}
} // namespace

void Layer::ExportWxImageRgb(wxImage& image) const
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0 || !data)
        return;
    const int step = bits / 8;
    for (int i = 0; i < h; ++i) {
        const uint8_t* row = data + static_cast<int64_t>(i) * rowStride;
        for (int j = 0; j < w; ++j) {
            const uint8_t* px = row + static_cast<int64_t>(j) * PixelBytes();
            image.SetRGB(j, i, To8(px, bits), To8(px + step, bits), To8(px + 2 * step, bits));
        }
    }
}

void Layer::ImportWxImage(const wxImage& image)
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (!data || bits != 8 || !image.IsOk() || image.GetWidth() < w || image.GetHeight() < h)
        return;
    Touch();
    const unsigned char* rgb = image.GetData();
    const unsigned char* a = image.HasAlpha() ? image.GetAlpha() : nullptr;
    const int64_t iw = image.GetWidth();
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = data + static_cast<int64_t>(y) * rowStride;
        const unsigned char* c = rgb + y * iw * 3;
        const unsigned char* ar = a ? a + y * iw : nullptr;
        for (int x = 0; x < w; ++x) {
            dst[0] = c[3 * x], dst[1] = c[3 * x + 1], dst[2] = c[3 * x + 2];
            if (channels == 4) {
                dst[3] = (alpha && ar) ? ar[x] : 255;
                dst += 4;
            } else {
                dst += 3;
            }
        }
    }
}

namespace {
unsigned char ExportSample(const uint8_t* p, int bits)
{
    if (bits == 8)
        return *p;
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<unsigned char>(v / 257);
    }
    float f;
    std::memcpy(&f, p, 4);
    if (!(f >= 0.0f))
        return 0;
    return static_cast<unsigned char>(std::min(f, 1.0f) * 255.0f);
}

// Adds each sample of one row of w pixels to column (four a pixel, a
// missing channel as 255). Four 8-bit channels add as they are stored, in a
// loop the compiler turns into vector adds.
template <int Bits>
void AddRow(const uint8_t* row, int w, int channels, int64_t pixelBytes, uint32_t* column)
{
    constexpr int step = Bits / 8;
    if (Bits == 8 && channels == 4) {
        for (int64_t i = 0; i < int64_t(w) * 4; ++i)
            column[i] += row[i];
        return;
    }
    for (int x = 0; x < w; ++x, row += pixelBytes)
        for (int c = 0; c < 4; ++c)
            column[x * 4 + c] += c < channels ? ExportSample(row + c * step, Bits) : 255u;
}

// Output rows [first, end) of ReduceByBlocks: a block's rows summed sample
// by sample, then its columns, rounded to the mean (sums of integers, the
// same in any order).
template <int Bits>
void ReduceRows(const Layer& source, int factor, Layer& out, int first, int end)
{
    const int w = source.rect.x1 - source.rect.x0, h = source.rect.y1 - source.rect.y0;
    const int ow = out.rect.x1 - out.rect.x0;
    std::vector<uint32_t> column(static_cast<size_t>(w) * 4);
    for (int oy = first; oy < end; ++oy) {
        const int y0 = oy * factor, y1 = std::min(h, y0 + factor);
        std::fill(column.begin(), column.end(), 0u);
        for (int y = y0; y < y1; ++y)
            AddRow<Bits>(source.data + static_cast<int64_t>(y) * source.rowStride, w, source.channels,
                         source.PixelBytes(), column.data());
        uint8_t* dst = out.data + static_cast<int64_t>(oy) * out.rowStride;
        for (int ox = 0; ox < ow; ++ox) {
            const int x0 = ox * factor, x1 = std::min(w, x0 + factor);
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < 4; ++c)
                    sum[c] += column[static_cast<size_t>(x) * 4 + c];
            const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 4; ++c)
                dst[ox * 4 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
}

} // namespace

void ReduceByBlocks(const Layer& source, int factor, Layer& out)
{
    const int w = source.rect.x1 - source.rect.x0, h = source.rect.y1 - source.rect.y0;
    const int ow = (w + factor - 1) / factor, oh = (h + factor - 1) / factor;
    out.Allocate({0, 0, ow, oh}, 8);
    out.alpha = source.alpha;
    auto rows = source.bits == 8 ? &ReduceRows<8> : source.bits == 16 ? &ReduceRows<16> : &ReduceRows<32>;
    auto reduceRows = [&](unsigned first, unsigned end) { rows(source, factor, out, int(first), int(end)); };
    // A photograph reduced for the automatic set-up is tens of megabytes
    // read once: its output rows go to the worker threads.
    ImageFiles::ParallelRows(source.host(), static_cast<unsigned>(oh), static_cast<size_t>(source.rowStride) * factor,
                             reduceRows);
}

void Layer::ExportWxImage(wxImage& image) const
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0 || !data)
        return;
    // The toolkit answers a failed allocation with an empty picture, not an
    // exception: carrying on would write through a null pointer.
    if (!image.IsOk() && (!image.Create(w, h, true) || !image.IsOk()))
        throw std::bad_alloc();
    if (alpha && !image.HasAlpha()) {
        image.InitAlpha();
        if (!image.HasAlpha())
            throw std::bad_alloc();
    }
    const int iw = image.GetWidth(), ih = image.GetHeight();
    unsigned char* rgb = image.GetData();
    unsigned char* a = image.HasAlpha() ? image.GetAlpha() : nullptr;
    const int step = bits / 8;
    const int rows = std::min(h, ih), columns = std::min(w, iw);
    auto exportRows = [&](unsigned first, unsigned end) {
        for (int y = int(first); y < int(end); ++y) {
            const uint8_t* src = data + static_cast<int64_t>(y) * rowStride;
            for (int x = 0; x < columns; ++x) {
                const uint8_t* px = src + static_cast<int64_t>(x) * PixelBytes();
                unsigned char* c = rgb + (static_cast<int64_t>(y) * iw + x) * 3;
                c[0] = ExportSample(px, bits);
                c[1] = ExportSample(px + step, bits);
                c[2] = ExportSample(px + 2 * step, bits);
                if (alpha && channels == 4 && a)
                    a[static_cast<int64_t>(y) * iw + x] = ExportSample(px + 3 * step, bits);
            }
        }
    };
    // A photograph on its way to the preview or the automatic set-up is
    // tens of megabytes: its rows go to the worker threads.
    ImageFiles::ParallelRows(host(), static_cast<unsigned>(rows), static_cast<size_t>(rowStride), exportRows);
}

void Layer::ToScaledWxImage(const Layer& source, const VQ::IP::Rect& target, const VQ::IP::Rect& targetBounds)
{
    Allocate(target, 8);
    bounds = targetBounds;
    alpha = source.alpha;
    const int tw = target.x1 - target.x0, th = target.y1 - target.y0;
    if (tw <= 0 || th <= 0)
        return;
    const float sbw = float(source.bounds.x1 - source.bounds.x0), sbh = float(source.bounds.y1 - source.bounds.y0);
    if (sbw <= 0 || sbh <= 0)
        return;
    const float sx = float(targetBounds.x1 - targetBounds.x0) / sbw;
    const float sy = float(targetBounds.y1 - targetBounds.y0) / sbh;
    if (!(sx > 0) || !(sy > 0))
        return;
    const VQ::IP::Rect want{static_cast<int32_t>(std::floor(float(target.x0) / sx)),
                            static_cast<int32_t>(std::floor(float(target.y0) / sy)),
                            static_cast<int32_t>(std::ceil(float(target.x1) / sx)),
                            static_cast<int32_t>(std::ceil(float(target.y1) / sy))};
    Layer view(host());
    view.ViewOf(source, want);
    const int vw = view.rect.x1 - view.rect.x0, vh = view.rect.y1 - view.rect.y0;
    if (vw <= 0 || vh <= 0)
        return;
    // A large reduction (a photograph to the preview or a thumbnail) first
    // averages whole blocks of pixels, so that the toolkit's picture is at
    // most about twice the target's size and never the photograph's.
    const int factor = std::max(1, std::min(vw / tw, vh / th) / 2);
    Layer reduced(host());
    const Layer* exported = &view;
    if (factor > 1) {
        ReduceByBlocks(view, factor, reduced);
        exported = &reduced;
    }
    wxImage image;
    exported->ExportWxImage(image);
    if (image.GetWidth() != tw || image.GetHeight() != th) {
        image = image.Scale(tw, th, wxIMAGE_QUALITY_HIGH);
        if (!image.IsOk())
            throw std::bad_alloc();
    }
    ImportWxImage(image);
}

void Layer::ScaleFrom(const Layer& source, const VQ::IP::Rect& target, float factor)
{
    VQ::IP::Rect targetBounds = source.bounds;
    VQ::Host::ScaleRect(targetBounds, factor);
    ToScaledWxImage(source, target, targetBounds);
}

} // namespace VQ::Host::App
