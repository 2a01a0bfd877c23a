// The domain-transform blur's block programs on CUDA (program
// "DomainTransform"): the planar layout converter, the six sum kernels and
// the five block kernels of one iteration over the four-row planar picture.
//
// The picture is cut into tiles of 32 columns x 32 image rows (one thread
// block of 128 threads each); a horizontal line is one image row of one
// channel (one of the four samples of a planar row), a vertical line one
// column of one channel. The line arithmetic is DomainTransformBlocks.cuh:
// - SumX1..3 (SumY1..3), once per render: each block's running distance sums
//   along the rows (columns), in four parts per block: part sums, their scan,
//   the running sums into the sum image.
// - Block1: every tile filtered with nothing entering it, along its rows and
//   then along its columns: the forward ends, backward starts and responses
//   of both passes into the six carry buffers.
// - Block2: the row carries chained along each line (products from the sums).
// - Block3: what the row carries change in the tile's rows, filtered along
//   its columns and added to the column carries.
// - Block4: the column carries chained.
// - Block5: every tile filtered again from its carries, rows then columns,
//   each pass's values kept at the format's precision as the CPU keeps its
//   recursion's (the carries stay unrounded), and stored.
// Carry buffers are used as dense arrays of their rect's size (the launch
// passes bare pointers): row 4 k + l of a buffer holds, for each line, the
// entry of block boundary k; l is the line's sample (rows) or channel
// (columns), the column the line's planar row (rows) or column (columns).
// Their widths are "carry_bounds" {32 nx, 32 ny}: rows' buffers 32 ny wide,
// columns' 32 nx.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/DomainTransformBlocks.cuh"

struct Ints4 {
    int v[4];
};
struct Ints2 {
    int v[2];
};
struct Floats2 {
    float v[2];
};

// --- reads ---------------------------------------------------------------

// A distance, zero outside its image (border addressing).
__device__ inline float DistanceAt(const TextureData& d, int x, int y)
{
    const float* p = BorderPixel<float, 1>(d.data, x, y);
    return p ? *p : 0.0f;
}

// Sample l of a planar pixel, reads clamped to the picture.
template <class T>
__device__ inline float PlanarSample(const TextureData& image, int x, int y, int l)
{
    if (!HasPixels(image.data))
        return 0.0f;
    return SampleValue(ClampedPixel<T, 4>(image.data, x, y)[l]);
}

// The weights of a block's positions from the distances before and in it:
// w[i] for the distance at (x0 + i * dx, y0 + i * dy), i = 0 .. n.
__device__ inline void BlockWeights(const TextureData& d, int x0, int y0, int dx, int dy, int n, float a, float* w)
{
    for (int i = 0; i <= n; ++i)
        w[i] = DTWeight(DistanceAt(d, x0 + i * dx, y0 + i * dy), a);
}

// The launch rect's geometry: its width and height and the block counts.
struct Grid {
    int x0, y0, w, h, nx, ny, rowsWidth, columnsWidth;
};

__device__ inline Grid GridOf(int x0, int y0, int x1, int y1, const Ints2& bounds)
{
    Grid g;
    g.x0 = x0, g.y0 = y0;
    g.w = x1 > x0 ? x1 - x0 : 0;
    g.h = y1 > y0 ? y1 - y0 : 0;
    g.nx = (g.w + VQ_DT_WS - 1) / VQ_DT_WS;
    g.ny = (g.h + VQ_DT_WS - 1) / VQ_DT_WS;
    g.rowsWidth = bounds.v[1];
    g.columnsWidth = bounds.v[0];
    return g;
}
__device__ inline Grid GridOf(const Ints4& full, const Ints2& bounds)
{
    return GridOf(full.v[0], full.v[1], full.v[2], full.v[3], bounds);
}

// The carry buffers must hold every line of the launch rect.
__device__ inline bool CarriesFit(const Grid& g)
{
    return g.w > 0 && g.h > 0 && g.rowsWidth >= g.ny * VQ_DT_WS && g.columnsWidth >= g.nx * VQ_DT_WS;
}

// Entry of boundary k, sample or channel l, line at column p.
__device__ inline size_t At(int width, int k, int l, int p) { return size_t(4 * k + l) * size_t(width) + size_t(p); }

// --- sums ------------------------------------------------------------------
// Thread (tx, ty) of tile (bx, by): line tx of the tile, part ty of the
// block. AX 0 sums along rows (line = image row), 1 along columns.

template <int AX>
__device__ inline void PartDistances(const TextureData& d, const Grid& g, int line, int start, int n, float* out)
{
    for (int j = 0; j < n; ++j)
        out[j] = AX == 0 ? DistanceAt(d, g.x0 + start + j, g.y0 + line) : DistanceAt(d, g.x0 + line, g.y0 + start + j);
}

template <int AX>
__device__ void Sum1(float* carry, const TextureData& d, const Ints4& full, const Ints2& bounds)
{
    const Grid g = GridOf(full, bounds);
    if (!CarriesFit(g))
        return;
    const int block = AX == 0 ? int(blockIdx.x) : int(blockIdx.y);
    const int line = (AX == 0 ? int(blockIdx.y) : int(blockIdx.x)) * VQ_DT_WS + int(threadIdx.x);
    const int length = AX == 0 ? g.w : g.h, lines = AX == 0 ? g.h : g.w;
    if (line >= lines || int(threadIdx.y) >= VQ_DT_DW)
        return;
    const int start = block * VQ_DT_WS + int(threadIdx.y) * VQ_DT_PART;
    const int n = min(VQ_DT_PART, max(0, length - start));
    float part[VQ_DT_PART];
    PartDistances<AX>(d, g, line, start, n, part);
    carry[At(AX == 0 ? g.rowsWidth : g.columnsWidth, block, int(threadIdx.y), line)] = DTPartSum(part, 1, n);
}

template <int AX>
__device__ void Sum2(float* carry, const Ints2& size, const Ints2& bounds)
{
    const int blocks = AX == 0 ? size.v[0] : size.v[1];
    const int width = AX == 0 ? bounds.v[1] : bounds.v[0];
    const int line = (AX == 0 ? int(blockIdx.y) : int(blockIdx.x)) * VQ_DT_WS + int(threadIdx.x);
    if (line >= width || blocks * VQ_DT_WS > (AX == 0 ? bounds.v[0] : bounds.v[1]))
        return;
    for (int b = int(threadIdx.y); b < blocks; b += int(blockDim.y))
        DTScanParts(carry + At(width, b, 0, line), width);
}

template <int AX>
__device__ void Sum3(const BufferData& sum, const float* carry, const TextureData& d, const Ints4& full,
                     const Ints2& bounds)
{
    const Grid g = GridOf(full, bounds);
    if (!CarriesFit(g))
        return;
    const int block = AX == 0 ? int(blockIdx.x) : int(blockIdx.y);
    const int line = (AX == 0 ? int(blockIdx.y) : int(blockIdx.x)) * VQ_DT_WS + int(threadIdx.x);
    const int length = AX == 0 ? g.w : g.h, lines = AX == 0 ? g.h : g.w;
    if (line >= lines || int(threadIdx.y) >= VQ_DT_DW)
        return;
    const int start = block * VQ_DT_WS + int(threadIdx.y) * VQ_DT_PART;
    const int n = min(VQ_DT_PART, max(0, length - start));
    float part[VQ_DT_PART];
    PartDistances<AX>(d, g, line, start, n, part);
    const float before = carry[At(AX == 0 ? g.rowsWidth : g.columnsWidth, block, int(threadIdx.y), line)];
    DTPartPrefix(part, 1, n, before, part, 1);
    for (int j = 0; j < n; ++j) {
        const int x = AX == 0 ? g.x0 + start + j : g.x0 + line;
        const int y = AX == 0 ? g.y0 + line : g.y0 + start + j;
        if (Inside(sum, x, y))
            *PixelAt<float, 1>(sum, x, y) = part[j];
    }
}

extern "C" __global__ void DTBlurSumX1(float* carry, TextureData d, Ints4 full, Ints2, Ints2 bounds)
{
    Sum1<0>(carry, d, full, bounds);
}
extern "C" __global__ void DTBlurSumY1(float* carry, TextureData d, Ints4 full, Ints2, Ints2 bounds)
{
    Sum1<1>(carry, d, full, bounds);
}
extern "C" __global__ void DTBlurSumX2(float* carry, Ints2 size, Ints2 bounds) { Sum2<0>(carry, size, bounds); }
extern "C" __global__ void DTBlurSumY2(float* carry, Ints2 size, Ints2 bounds) { Sum2<1>(carry, size, bounds); }
extern "C" __global__ void DTBlurSumX3(BufferData sum, const float* carry, TextureData d, Ints4 full, Ints2,
                                       Ints2 bounds)
{
    Sum3<0>(sum, carry, d, full, bounds);
}
extern "C" __global__ void DTBlurSumY3(BufferData sum, const float* carry, TextureData d, Ints4 full, Ints2,
                                       Ints2 bounds)
{
    Sum3<1>(sum, carry, d, full, bounds);
}

// --- blocks ----------------------------------------------------------------
// A tile in shared memory: [channel][image row][column], so that rows and
// columns are both lines of a fixed stride (1 and 32).
struct Tile {
    float v[4][VQ_DT_WS][VQ_DT_WS];
};

// The tile's lines for thread t of 128: its row (planar row pr of the tile,
// sample l: image row (pr & ~3) + l of channel pr & 3) and its column
// (column t & 31, channel t >> 5).
struct TileLines {
    int bx, by;      // the tile
    int s, n;        // first column and column count
    int sY, nY;      // first image row and row count
    int planarRow;   // the row line's planar row, from the launch rect's top
    int sample;      // its sample
    int imageRow;    // its image row, from the launch rect's top
    int channel;     // its channel
    int tileRow;     // its image row in the tile
    int column;      // the column line's column, from the launch rect's left
    int columnChannel;
};

__device__ inline TileLines LinesOf(const Grid& g)
{
    TileLines t;
    const int id = int(threadIdx.x);
    t.bx = int(blockIdx.x), t.by = int(blockIdx.y);
    t.s = t.bx * VQ_DT_WS, t.n = min(VQ_DT_WS, g.w - t.s);
    t.sY = t.by * VQ_DT_WS, t.nY = min(VQ_DT_WS, g.h - t.sY);
    const int pr = id & (VQ_DT_WS - 1);
    t.planarRow = t.sY + pr;
    t.sample = id >> 5;
    t.channel = pr & 3;
    t.tileRow = (pr & ~3) + t.sample;
    t.imageRow = t.sY + t.tileRow;
    t.column = t.s + (id & (VQ_DT_WS - 1));
    t.columnChannel = id >> 5;
    return t;
}

__device__ inline bool TileFits(const Grid& g)
{
    return CarriesFit(g) && blockDim.x == 4 * VQ_DT_WS && int(blockIdx.x) < g.nx && int(blockIdx.y) < g.ny;
}

// The row line's weights (horizontal distances, exponent a) and the column
// line's (vertical distances).
__device__ inline void RowWeights(const TextureData& hd, const Grid& g, const TileLines& t, float a, float* w)
{
    BlockWeights(hd, g.x0 + t.s - 1, g.y0 + t.imageRow, 1, 0, t.n, a, w);
}
__device__ inline void ColumnWeights(const TextureData& vd, const Grid& g, const TileLines& t, float a, float* w)
{
    BlockWeights(vd, g.x0 + t.column, g.y0 + t.sY - 1, 0, 1, t.nY, a, w);
}

template <class T>
__device__ void Block1(float* cx1, float* cx2, float* cy1, float* cy2, float* cx3, float* cy3,
                       const TextureData& image, const TextureData& hd, const TextureData& vd, const Ints4& full,
                       const Ints2& bounds, const Floats2& a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g))
        return;
    __shared__ Tile tile;
    const TileLines t = LinesOf(g);
    float w[VQ_DT_WS + 1], scratch[VQ_DT_WS];

    // Rows: the local pass of the picture's values.
    float* row = &tile.v[t.channel][t.tileRow][0];
    for (int j = 0; j < t.n; ++j)
        row[j] = PlanarSample<T>(image, g.x0 + t.s + j, g.y0 + t.planarRow, t.sample);
    RowWeights(hd, g, t, a.v[0], w);
    const bool first = t.bx == 0, last = t.bx == g.nx - 1;
    const DTLocalEnds e = DTBlockLocal(row, 1, w, t.n, first, last, row, 1);
    if (!last)
        cx1[At(g.rowsWidth, t.bx + 1, t.sample, t.planarRow)] = e.forwardEnd;
    if (!first) {
        cx2[At(g.rowsWidth, t.bx, t.sample, t.planarRow)] = e.backwardStart;
        cx3[At(g.rowsWidth, t.bx, t.sample, t.planarRow)] = DTBlockResponse(w, t.n, first, last, scratch);
    }
    __syncthreads();

    // Columns: the local pass of the rows' local results.
    if (t.column >= t.s + t.n)
        return;
    float* column = &tile.v[t.columnChannel][0][t.column - t.s];
    ColumnWeights(vd, g, t, a.v[1], w);
    const bool top = t.by == 0, bottom = t.by == g.ny - 1;
    const DTLocalEnds v = DTBlockLocal(column, VQ_DT_WS, w, t.nY, top, bottom, column, VQ_DT_WS);
    if (!bottom)
        cy1[At(g.columnsWidth, t.by + 1, t.columnChannel, t.column)] = v.forwardEnd;
    if (!top) {
        cy2[At(g.columnsWidth, t.by, t.columnChannel, t.column)] = v.backwardStart;
        cy3[At(g.columnsWidth, t.by, t.columnChannel, t.column)] = DTBlockResponse(w, t.nY, top, bottom, scratch);
    }
}

// The carries of one line chained along it; AX 0 a row (its sample's image
// row), 1 a column. The block products come from the sum image, which
// covers the launch rect.
template <int AX>
__device__ void Chain(float* c1, float* c2, const float* c3, const TextureData& sum, const Ints2& bounds,
                      const Floats2& a)
{
    const Grid g = GridOf(sum.data.rect[0], sum.data.rect[1], sum.data.rect[2], sum.data.rect[3], bounds);
    if (!CarriesFit(g) || blockDim.x * blockDim.y != 4 * VQ_DT_WS)
        return;
    const int id = int(threadIdx.y * blockDim.x + threadIdx.x);
    const int l = id >> 5, k = id & (VQ_DT_WS - 1);
    const int width = AX == 0 ? g.rowsWidth : g.columnsWidth;
    const int lineAt = (AX == 0 ? int(blockIdx.y) : int(blockIdx.x)) * VQ_DT_WS + k;  // planar row or column
    if (lineAt >= (AX == 0 ? g.ny : g.nx) * VQ_DT_WS)
        return;
    const int imageRow = AX == 0 ? lineAt - (lineAt & 3) + l : 0;
    const int blocks = AX == 0 ? g.nx : g.ny;
    const int length = AX == 0 ? g.w : g.h;
    const float exponent = a.v[AX];
    const auto product = [&](int b) {
        const int end = min(length, (b + 1) * VQ_DT_WS) - 1;
        const float s = AX == 0 ? DistanceAt(sum, g.x0 + end, g.y0 + imageRow) : DistanceAt(sum, g.x0 + lineAt, g.y0 + end);
        return DTWeight(s, exponent);
    };
    const size_t first = At(width, 0, l, lineAt);
    DTChainCarries(c1 + first, c2 + first, c3 + first, 4 * width, blocks, product);
}

__device__ void Block3(float* cy1, float* cy2, const float* cx1, const float* cx2, const TextureData& hd,
                       const TextureData& vd, const Ints4& full, const Ints2& bounds, const Floats2& a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g))
        return;
    __shared__ Tile tile;
    const TileLines t = LinesOf(g);
    float w[VQ_DT_WS + 1];

    // Rows: what the row carries add to the rows' local results.
    float* row = &tile.v[t.channel][t.tileRow][0];
    RowWeights(hd, g, t, a.v[0], w);
    const bool first = t.bx == 0, last = t.bx == g.nx - 1;
    const float in = first ? 0.0f : cx1[At(g.rowsWidth, t.bx, t.sample, t.planarRow)];
    const float back = last ? 0.0f : cx2[At(g.rowsWidth, t.bx + 1, t.sample, t.planarRow)];
    const float zero = 0.0f;
    DTBlockFinal(&zero, 0, w, t.n, first, last, in, back, row, 1);
    __syncthreads();

    // Columns: the same filtered locally, added to the column carries.
    if (t.column >= t.s + t.n)
        return;
    float* column = &tile.v[t.columnChannel][0][t.column - t.s];
    ColumnWeights(vd, g, t, a.v[1], w);
    const bool top = t.by == 0, bottom = t.by == g.ny - 1;
    const DTLocalEnds v = DTBlockLocal(column, VQ_DT_WS, w, t.nY, top, bottom, column, VQ_DT_WS);
    if (!bottom)
        cy1[At(g.columnsWidth, t.by + 1, t.columnChannel, t.column)] += v.forwardEnd;
    if (!top)
        cy2[At(g.columnsWidth, t.by, t.columnChannel, t.column)] += v.backwardStart;
}

// A value at the precision of the output's samples of type T.
template <class T>
struct KeptSample {
    const BufferData& out;
    __device__ float operator()(float v) const { return SampleValue(StoreNearestEven<T>(out, v)); }
};

template <class T>
__device__ void Block5(const BufferData& out, const float* cx1, const float* cx2, const float* cy1, const float* cy2,
                       const TextureData& image, const TextureData& hd, const TextureData& vd, const Ints4& full,
                       const Ints2& bounds, const Floats2& a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g))
        return;
    __shared__ Tile tile;
    const TileLines t = LinesOf(g);
    float w[VQ_DT_WS + 1];

    // Rows from their carries. The picture is read whole before any of the
    // tile is written, so the destination may be the picture.
    float* row = &tile.v[t.channel][t.tileRow][0];
    for (int j = 0; j < t.n; ++j)
        row[j] = PlanarSample<T>(image, g.x0 + t.s + j, g.y0 + t.planarRow, t.sample);
    RowWeights(hd, g, t, a.v[0], w);
    const bool first = t.bx == 0, last = t.bx == g.nx - 1;
    const float in = first ? 0.0f : cx1[At(g.rowsWidth, t.bx, t.sample, t.planarRow)];
    const float back = last ? 0.0f : cx2[At(g.rowsWidth, t.bx + 1, t.sample, t.planarRow)];
    DTBlockFinalKept(row, 1, w, t.n, first, last, in, back, KeptSample<T>{out});
    __syncthreads();

    // Columns from theirs, stored.
    if (t.column >= t.s + t.n)
        return;
    float* column = &tile.v[t.columnChannel][0][t.column - t.s];
    ColumnWeights(vd, g, t, a.v[1], w);
    const bool top = t.by == 0, bottom = t.by == g.ny - 1;
    const float down = top ? 0.0f : cy1[At(g.columnsWidth, t.by, t.columnChannel, t.column)];
    const float up = bottom ? 0.0f : cy2[At(g.columnsWidth, t.by + 1, t.columnChannel, t.column)];
    DTBlockFinalKept(column, VQ_DT_WS, w, t.nY, top, bottom, down, up, KeptSample<T>{out});
    const int x = g.x0 + t.column;
    for (int i = 0; i < t.nY; ++i) {
        const int y = g.y0 + t.sY + i - (i & 3) + t.columnChannel;
        if (Inside(out, x, y))
            PixelAt<T, 4>(out, x, y)[i & 3] = StoreNearestEven<T>(out, column[i * VQ_DT_WS]);
    }
}

extern "C" __global__ void DTBlurBlock2(float* c1, float* c2, float* c3, TextureData sum, Ints2, Ints2 bounds,
                                        Floats2 a)
{
    Chain<0>(c1, c2, c3, sum, bounds, a);
}
extern "C" __global__ void DTBlurBlock4(float* c1, float* c2, float* c3, TextureData sum, Ints2, Ints2 bounds,
                                        Floats2 a)
{
    Chain<1>(c1, c2, c3, sum, bounds, a);
}
extern "C" __global__ void DTBlurBlock3(float* cy1, float* cy2, float* cx1, float* cx2, TextureData hd,
                                        TextureData vd, Ints4 full, Ints2, Ints2 bounds, Floats2 a)
{
    Block3(cy1, cy2, cx1, cx2, hd, vd, full, bounds, a);
}

// Entries per sample type of the picture, the lowest type of the launch.
#define VQ_DT_BLOCKS(T, Word)                                                                                          \
    extern "C" __global__ void DTBlurBlock1_##Word(float* cx1, float* cx2, float* cy1, float* cy2, float* cx3,        \
                                                   float* cy3, TextureData image, TextureData hd, TextureData vd,     \
                                                   Ints4 full, Ints2, Ints2 bounds, Floats2 a)                        \
    {                                                                                                                  \
        Block1<T>(cx1, cx2, cy1, cy2, cx3, cy3, image, hd, vd, full, bounds, a);                                       \
    }                                                                                                                  \
    extern "C" __global__ void DTBlurBlock5_##Word(BufferData out, float* cx1, float* cx2, float* cy1, float* cy2,    \
                                                   TextureData image, TextureData hd, TextureData vd, Ints4 full,     \
                                                   Ints2, Ints2 bounds, Floats2 a)                                    \
    {                                                                                                                  \
        Block5<T>(out, cx1, cx2, cy1, cy2, image, hd, vd, full, bounds, a);                                            \
    }

VQ_DT_BLOCKS(unsigned char, UInt8)
VQ_DT_BLOCKS(unsigned short, UInt16)
VQ_DT_BLOCKS(short, SInt16)
VQ_DT_BLOCKS(__half, Half)
VQ_DT_BLOCKS(float, Float)

// --- the planar layout converter --------------------------------------------
// Output pixel (x, y0 + 4g + c) = channel c of input rows y0 + 4g .. + 3,
// y0 = the output's top + "offset"; reads clamp to the input, only rows of
// the output are written. Its own inverse. One thread per column and
// four-row group; samples move as their bits.
template <class T>
__device__ void Planar(const BufferData& out, const TextureData& in, int offset)
{
    const int gx = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int group = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (gx >= out.rect[2] - out.rect[0] || !HasPixels(in.data))
        return;
    const int x = out.rect[0] + gx;
    const int y = out.rect[1] + offset + 4 * group;
    T rows[4][4];
    for (int k = 0; k < 4; ++k) {
        const T* p = ClampedPixel<T, 4>(in.data, x, y + k);
        for (int c = 0; c < 4; ++c)
            rows[k][c] = p[c];
    }
    for (int c = 0; c < 4; ++c) {
        if (!Inside(out, x, y + c))
            continue;
        T* o = PixelAt<T, 4>(out, x, y + c);
        for (int k = 0; k < 4; ++k)
            o[k] = rows[k][c];
    }
}

#define VQ_DT_PLANAR(T, Word)                                                                                          \
    extern "C" __global__ void DTBlurPlanar_##Word(BufferData out, TextureData in, int offset)                        \
    {                                                                                                                  \
        Planar<T>(out, in, offset);                                                                                    \
    }

VQ_DT_PLANAR(unsigned char, UInt8)
VQ_DT_PLANAR(unsigned char, SInt8)
VQ_DT_PLANAR(unsigned short, UInt16)
VQ_DT_PLANAR(unsigned short, SInt16)
VQ_DT_PLANAR(unsigned short, Half)
VQ_DT_PLANAR(unsigned int, Float)
