// CPU kernels of the domain-transform blur: distance images, edge addition,
// the recursive row and column passes, the feedback weights, the four-row
// planar layout and the float conversion of the derivative stage.
//
// Each family has a generic build (the reference arithmetic) and vector builds
// in the *_sse2.cpp / *_sse3.cpp / *_sse41.cpp / *_avxfma.cpp sources; the drivers pick
// one from the processor-feature word. Pixels are four interleaved channels of
// one depth (F, 8, S16, U15, U16); channel order plays no part.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/Layer.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

// The read window of a distance-image kernel.
enum class DTImageKernel : int {
    Magnitude = 0,  // |I(x, y)|: the input already is a derivative
    X = 1,          // |I(x + 1, y) - I(x, y)|
    Y = 2,          // |I(x, y + 1) - I(x, y)|
};

// What a distance-image band gets from its node.
struct DTImageParams {
    float scale = 0.0f;
    bool difference = true;
};

// The depth of a domain-transform layer; throws VQ::Exception for a depth
// no kernel exists for (a band is never left unwritten silently).
Depth DTDepthOf(const Layer& layer);

// --- distance images -------------------------------------------------------
// D = 1 + scale * sum over the four channels of the normalised term.
void DTDerivImageDispatchX(const Layer& input, const DTImageParams& p, Layer& output, const Rect& band);
void DTDerivImageDispatchY(const Layer& input, const DTImageParams& p, Layer& output, const Rect& band);
// Per-format driver: tries AVX2, SSE4.1, SSE3, SSE2, then the generic build.
void DTDerivImageRender(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                        float scale);
void DTDerivImageGeneric(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                         Image::Progress& progress, float scale);
// Eight pixels at a time, the SSE4.1 build's values to the bit.
bool DTDerivImageAvxFma(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                        Image::Progress& progress, float scale);
bool DTDerivImageSse41(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                       Image::Progress& progress, float scale);
bool DTDerivImageSse3(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                      Image::Progress& progress, float scale);
bool DTDerivImageSse2(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                      Image::Progress& progress, float scale);

// --- edge addition ---------------------------------------------------------
// out = scale * (sum of the edge image's four channels, normalised) + distance.
void DTAddEdgesDispatch(const Layer& edges, const Layer& distance, Layer& output, const Rect& band, float scale);
void DTAddEdgesGeneric(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                       const Rect& band, Image::Progress& progress, float scale);
// Eight pixels at a time, the SSE4.1 build's values to the bit.
bool DTAddEdgesAvxFma(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                      const Rect& band, Image::Progress& progress, float scale);
bool DTAddEdgesSse41(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                     const Rect& band, Image::Progress& progress, float scale);
bool DTAddEdgesSse3(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                    const Rect& band, Image::Progress& progress, float scale);
bool DTAddEdgesSse2(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                    const Rect& band, Image::Progress& progress, float scale);

// --- recursive passes ------------------------------------------------------
// Pass 1 filters rows (left to right, then back), pass 2 columns. The
// input's rect gives the line ends; band gives the rows (pass 1) or columns
// (pass 2) written, and the columns (rows) of each line that are written.
// A line is read completely before any of it is written, so the output may
// share the picture's memory (same pixel at the same address).
struct DTPassViews {
    ImageView picture;   // four channels in the depth
    ImageView weights;   // one float per pixel, covering the picture's lines
    ImageView output;    // the picture's depth; may be the picture's memory
    // Without a weight image the pass makes the weights 2^(k * d) of the
    // distances itself, line by line (the same values the weight kernels
    // give, without a weight image in memory).
    ImageView distance;
    float k = 0.0f;
};
// Bytes of scratch one band call needs for lines of the given length.
uint64_t DTBlurPassScratchBytes(Depth d, int pass, int64_t lineLength);
void DTBlurPassRender(Depth d, int pass, Host& host, const DTPassViews& v, const Rect& band, uint64_t bandIndex);
void DTBlurPassGeneric(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                       Image::Progress& progress);
bool DTBlurPassSse41(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                     Image::Progress& progress);
// Both passes of 8-bit and float pixels with AVX2 (the SSE4.1 build's
// results); false for other depths.
bool DTBlurPassAvxFma(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                      Image::Progress& progress);
bool DTBlurPassSse2(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                    Image::Progress& progress);

// --- feedback weights --------------------------------------------------------
// w = 2^(k * d) for every distance d of the band.
void DTBlurWeightsRender(const ImageView& out, const ImageView& distance, const Rect& band, float k);
void DTBlurWeightsGeneric_F(const ImageView& out, const ImageView& distance, const Rect& band, float k,
                            Image::Progress& progress);
bool DTBlurWeightsSse2(const ImageView& out, const ImageView& distance, const Rect& band, float k,
                       Image::Progress& progress);

// --- planar layout, channel permutation, float conversion --------------------
// Interleaved <-> four-row planar (its own inverse), by bits per channel.
void DTPlanarTranspose(int bits, Layer& output, const Layer& input, const Rect& band);
// Output row 4g + k of every group takes input row 4g + perm[k]; in place is safe.
void DTPlanarPermute(int bits, Layer& output, const Layer& input, const int32_t perm[4], const Rect& band);
// The row map that moves a planar layer between two channel orders (order
// bytes of PixelFormat, R in the top two bits): map[m_k(layer)] = m_k(device).
std::array<int32_t, 4> DTPlanarChannelMap(uint8_t deviceOrder, uint8_t layerOrder);
// Four channels of any depth to four floats (1.0 = white).
void DTToFloatDispatch(const Layer& input, Layer& output, const Rect& band);

// --- parallel-for band callbacks ----------------------------------------------
// A job split into bands of a rect by the host's parallel-for: fn(user, host,
// band, band index) runs once per band.
using DTBandFunction = void (*)(void* user, Host& host, const Rect& band, uint64_t bandIndex);
struct DTBandContext {
    DTBandFunction fn = nullptr;
    void* user = nullptr;
    Host* host = nullptr;
    Rect rect = kEmptyRect;
};
// Whole groups of four rows: f = (h + 3) / 4 groups, band i covers rows
// y0 + 4*floor(i*f/n) to y0 + 4*floor((i+1)*f/n) (the last may end below y1).
int RowGroupBandCallback(uint64_t i, uint64_t n, uint64_t, void* context);
Rect RowGroupBand(const Rect& r, uint64_t i, uint64_t n);
// Runs fn over parts of rect's rows (columns) through the host's parallel-for:
// a few parts a thread, taken in turn, each of whole line groups.
void DTParallelRows(Host& host, const Rect& rect, DTBandFunction fn, void* user);
void DTParallelColumns(Host& host, const Rect& rect, DTBandFunction fn, void* user);
void DTParallelRowGroups(Host& host, const Rect& rect, DTBandFunction fn, void* user);

// The rect r of a view (r must lie inside it).
ImageView DTSubView(const ImageView& v, const Rect& r, int64_t pixelBytes);

// One recursive pass over bands of its output: rows (pass 1) or columns (2).
struct DTPassJob {
    Depth depth = Depth::U8;
    DTPassViews views;
};
void DTBlurPass1BandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex);
void DTBlurPass2BandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex);
// The weights of a pass over bands of rows.
struct DTWeightsJob {
    ImageView output;
    ImageView distance;
    float k = 0.0f;
};
void DTBlurWeightsBandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex);
// The four-row permutation over bands of whole row groups.
struct DTPermuteJob {
    Layer* output = nullptr;
    const Layer* input = nullptr;
    std::array<int32_t, 4> perm{0, 1, 2, 3};
};
void DTPlanarPermuteBandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex);
// The float conversion over bands of rows.
struct DTToFloatJob {
    const Layer* input = nullptr;
    Layer* output = nullptr;
};
void DTToFloatBandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex);

} // namespace VQ::IP
