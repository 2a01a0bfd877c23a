// Kernels of the compound blur: the summed-area table passes and the
// per-pixel box means read from the table.
//
// The table keeps exact sums: 64-bit integers for integer images and doubles
// for float images, four channels per cell in the image's memory order
// (32 bytes a cell). Cell (X, Y) holds the sum over the pixels from the
// table's top-left corner through (X, Y) inclusive, in raw sample units.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

inline constexpr int kSatCellBytes = 32;

// The table element of a sample depth.
template <Depth D>
using SatElement = std::conditional_t<D == Depth::F, double, int64_t>;

// The table as the kernels see it.
struct SatView {
    Rect rect = kEmptyRect;
    uint8_t* data = nullptr;  // cell (rect.x0, rect.y0)
    int64_t stride = 0;       // bytes between rows
};

// What one band of the blur pass reads.
struct CompoundBlurBand {
    ImageView out;
    SatView table;
    ImageView control;  // in the output's format
    Rect band;
    float radius;       // finite, 0 .. kCompoundBlurMaxRadius
    bool invert;
};

// The row pass: S(x, y) = sum of image(i, y) for table left <= i <= x, for
// the rows of band (full table width). Progress after each row whose offset
// from the band's top is a multiple of 32.
void CompoundBlurSumRowsGeneric(Depth d, const SatView& table, const ImageView& image, const Rect& band,
                                Image::Progress& progress);
// The column pass, in place: T(x, y) = T(x, y - 1) + S(x, y) for the columns
// of band. Progress per 32 columns.
void CompoundBlurSumColumnsGeneric(Depth d, const SatView& table, const Rect& band, Image::Progress& progress);
// The blur pass of one band, generic build (truncating stores).
void CompoundBlurRowGeneric(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress);

// SSE4.1 builds: the same sums and means, integer results rounded to
// nearest even. Each renders the whole band and answers true.
bool CompoundBlurSumRowsSse41(Depth d, const SatView& table, const ImageView& image, const Rect& band,
                              Image::Progress& progress);
bool CompoundBlurSumColumnsSse41(Depth d, const SatView& table, const Rect& band, Image::Progress& progress);
bool CompoundBlurEntrySse41(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress);

// SSE2 builds of the same, for processors without SSE4.1; they give the
// SSE4.1 build's pixels.
bool CompoundBlurSumRowsSse2(Depth d, const SatView& table, const ImageView& image, const Rect& band,
                             Image::Progress& progress);
bool CompoundBlurSumColumnsSse2(Depth d, const SatView& table, const Rect& band, Image::Progress& progress);
bool CompoundBlurEntrySse2(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress);

} // namespace VQ::IP
