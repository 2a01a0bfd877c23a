// The cosine-series Gaussian blur along one axis on a device (program
// "GaussBlur", entry "GaussBlock3"). One work item filters one line (a row
// for the pass along x, a column for the pass along y) as the CPU line
// kernels do: the window sums of the first two positions summed directly,
// then slid from one position to the next by the series' recursion, so the
// cost per sample does not grow with sigma and the arithmetic is the CPU's,
// step for step:
//   S  = sum of the window's samples,
//   Cn = sum of ak.n cos(n omega l) times the pair at distance l (orders 0
//        and 2; sines and antisymmetric pairs for order 1),
//   out = (S + C1 + C2) * scale for order 0, (C1 + C2) * scale otherwise
// ("cf" = {2 cos(omega) or its rotation, the first harmonic's weight at
// distance r, the same for the second harmonic}). Positions beyond the line
// repeat its end samples; the node hands over a source cut to the window the
// CPU filter reads, so the lines are the CPU's lines.
#pragma OPENCL FP_CONTRACT OFF

inline float Weight(int order, float amplitude, float omega, int n, int l)
{
    const float a = (float)n * omega * (float)l;
    return amplitude * (order == 1 ? sin(a) : cos(a));
}

__kernel void GaussBlock3(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds,
                          const int r, const float omega, const float2 ak, const float4 cf, const float scale,
                          const int order, const int axis)
{
    const int line = (int)get_global_id(0);
    const int lines = axis == 0 ? dst_bounds.w - dst_bounds.y : dst_bounds.z - dst_bounds.x;
    if (line >= lines)
        return;
    const sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int2 step = axis == 0 ? (int2)(1, 0) : (int2)(0, 1);
    // Source position 0 of the line, and where its position x is written.
    const int2 origin = axis == 0 ? (int2)(0, dst_bounds.y + line - src_bounds.y)
                                  : (int2)(dst_bounds.x + line - src_bounds.x, 0);
    const int n = axis == 0 ? src_bounds.z - src_bounds.x : src_bounds.w - src_bounds.y;
    const int offset = axis == 0 ? dst_bounds.x - src_bounds.x : dst_bounds.y - src_bounds.y;
    const int end = offset + (axis == 0 ? dst_bounds.z - dst_bounds.x : dst_bounds.w - dst_bounds.y);
    const int2 written = axis == 0 ? (int2)(-offset, line) : (int2)(line, -offset);
    if (n < 1 || offset < 0 || end <= offset)
        return;
    const int K = max(r, 1);
    const bool odd = order == 1;

#define AT(i) read_imagef(src, smp, origin + step * clamp((i), 0, n - 1))
#define DIRECT(at, S, C1, C2)                                                                                        \
    {                                                                                                               \
        const float4 c = AT(at);                                                                                     \
        S = c;                                                                                                      \
        C1 = c * Weight(order, ak.x, omega, 1, 0);                                                                  \
        C2 = c * Weight(order, ak.y, omega, 2, 0);                                                                  \
        for (int l = 1; l <= K; ++l) {                                                                              \
            const float4 p = AT((at) + l), m = AT((at) - l);                                                          \
            const float4 sum = p + m;                                                                               \
            const float4 pair = odd ? p - m : sum;                                                                  \
            S = S + sum;                                                                                            \
            C1 = C1 + pair * Weight(order, ak.x, omega, 1, l);                                                      \
            C2 = C2 + pair * Weight(order, ak.y, omega, 2, l);                                                      \
        }                                                                                                           \
    }
#define EMIT(at, S, C1, C2)                                                                                          \
    if ((at) >= offset) {                                                                                            \
        const float4 h = C1 + C2;                                                                                   \
        write_imagef(dst, written + step * (at), (order == 0 ? (S + C1) + C2 : h) * scale);                         \
    }

    float4 S, C1, C2;
    DIRECT(0, S, C1, C2);
    EMIT(0, S, C1, C2);
    if (end == 1)
        return;
    float4 dPrev = AT(K + 1) - AT(-K);
    float4 unused, C1n, C2n;
    DIRECT(1, unused, C1n, C2n);
    float4 C1p = C1, C2p = C2;
    C1 = C1n;
    C2 = C2n;
    S = S + dPrev;
    for (int x = 1;; ++x) {
        EMIT(x, S, C1, C2);
        if (x + 1 >= end)
            break;
        const float4 d = AT(x + K + 1) - AT(x - K);
        const float4 f = odd ? d + dPrev : d - dPrev;
        const float4 n1 = (f * cf.y - C1p) + C1 * cf.x;
        const float4 n2 = (f * cf.w - C2p) + C2 * cf.z;
        C1p = C1;
        C2p = C2;
        C1 = n1;
        C2 = n2;
        S = S + d;
        dPrev = d;
    }
}
