// Copies a buffer into the target with rows and columns exchanged: target
// pixel (x, y) takes source pixel (y, x), in absolute coordinates. Both are
// plain buffers of TYPEENUM elements (0 u8, 1 s8, 2 u16, 3 s16, 4 half bits,
// 5 float), CHANNELS to a pixel. One work-group per block of 16 x 16 target
// pixels: 32 items staging the block through a 16 x 17 tile (the odd row
// length keeps the column reads apart), or with NOTHREAD one item per block.
// Source reads are clamped into the source rect and writes clipped to the
// target rect, so a target that reaches past the transposed source repeats
// its edge instead of reading outside it.
#ifndef TYPEENUM
#define TYPEENUM 5
#endif
#ifndef CHANNELS
#define CHANNELS 4
#endif

#if TYPEENUM == 0
typedef uchar ELEMENT;
#elif TYPEENUM == 1
typedef char ELEMENT;
#elif TYPEENUM == 5
typedef float ELEMENT;
#else
typedef ushort ELEMENT;
#endif

typedef struct {
    ELEMENT c[CHANNELS];
} PIXEL;

#define BLOCK 16
#define TILE_ROW 17

// The source pixel for target (x, y): source (y, x), clamped.
inline PIXEL SourcePixel(__global const PIXEL* in, int4 inRect, int inPitch, int x, int y)
{
    const int sx = clamp(y, inRect.x, inRect.z - 1);
    const int sy = clamp(x, inRect.y, inRect.w - 1);
    return in[(size_t)(sy - inRect.y) * (size_t)inPitch + (size_t)(sx - inRect.x)];
}

__kernel void kmain(__global PIXEL* out, int4 outRect, int outPitch, __global const PIXEL* in, int4 inRect,
                              int inPitch
#ifndef NOTHREAD
                              ,
                              __local PIXEL* tile
#endif
)
{
    const int bx = outRect.x + (int)get_group_id(0) * BLOCK;
    const int by = outRect.y + (int)get_group_id(1) * BLOCK;
    if (inRect.z <= inRect.x || inRect.w <= inRect.y)
        return;
#ifndef NOTHREAD
    // Stage: tile[i][j] = target pixel (bx + j, by + i), read along source
    // rows (target columns), eight pixels an item.
    const int item = (int)get_local_id(0);
    for (int k = item; k < BLOCK * BLOCK; k += 32) {
        const int j = k / BLOCK, i = k % BLOCK;
        tile[i * TILE_ROW + j] = SourcePixel(in, inRect, inPitch, bx + j, by + i);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int k = item; k < BLOCK * BLOCK; k += 32) {
        const int i = k / BLOCK, j = k % BLOCK;
        const int x = bx + j, y = by + i;
        if (x < outRect.z && y < outRect.w)
            out[(size_t)(y - outRect.y) * (size_t)outPitch + (size_t)(x - outRect.x)] = tile[i * TILE_ROW + j];
    }
#else
    for (int i = 0; i < BLOCK; ++i) {
        const int y = by + i;
        if (y >= outRect.w)
            break;
        for (int j = 0; j < BLOCK; ++j) {
            const int x = bx + j;
            if (x >= outRect.z)
                break;
            out[(size_t)(y - outRect.y) * (size_t)outPitch + (size_t)(x - outRect.x)] =
                SourcePixel(in, inRect, inPitch, x, y);
        }
    }
#endif
}
