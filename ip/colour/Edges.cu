// The edges filter on CUDA (program "Edges", variants "<entry>_<order>_
// <type>"): from the second derivatives in x and y (the two inputs), per
// colour channel the magnitude sqrt(x^2 + y^2) of their positive parts, 0
// below the threshold; "Edges" writes it, "EdgesInv" white minus it. Alpha
// becomes white; integer results round half up.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/EdgesCuda.cuh"

template <int A, class T, bool Magnitude>
__device__ void Edges(const BufferData& out, const TextureData& dx, const TextureData& dy, float4 threshold)
{
    int x, y;
    if (OutputPixel(out, x, y))
        EdgesPixel<A, T, Magnitude>(out, dx, dy, x, y, threshold.x);
}

#define VQ_EDGES(Entry, Magnitude, Order, A, T, Word)                                                                  \
    extern "C" __global__ void Entry##_##Order##_##Word(BufferData out, TextureData dx, TextureData dy,              \
                                                        float4 threshold)                                              \
    {                                                                                                                  \
        Edges<A, T, Magnitude>(out, dx, dy, threshold);                                                                \
    }
#define VQ_EDGES_TYPE(T, Word)                                                                                         \
    VQ_EDGES(Edges, true, RGBA, 3, T, Word)                                                                            \
    VQ_EDGES(Edges, true, BGRA, 3, T, Word)                                                                            \
    VQ_EDGES(Edges, true, ARGB, 0, T, Word)                                                                            \
    VQ_EDGES(EdgesInv, false, RGBA, 3, T, Word)                                                                        \
    VQ_EDGES(EdgesInv, false, BGRA, 3, T, Word)                                                                        \
    VQ_EDGES(EdgesInv, false, ARGB, 0, T, Word)

VQ_EDGES_TYPE(unsigned char, UInt8)
VQ_EDGES_TYPE(short, SInt16)
VQ_EDGES_TYPE(unsigned short, UInt16)
VQ_EDGES_TYPE(__half, Half)
VQ_EDGES_TYPE(float, Float)
