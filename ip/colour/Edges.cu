// The edges filter on CUDA (program "Edges", variants "<entry>_<order>_
// <type>"): from the second derivatives in x and y (the two inputs), per
// colour channel the magnitude sqrt(x^2 + y^2) of their positive parts, 0
// below the threshold; "Edges" writes it, "EdgesInv" white minus it. Alpha
// becomes white; integer results round half up.
#include "gpgpu/CudaKernelRecords.cuh"

template <int A, class T, bool Magnitude>
__device__ void Edges(const BufferData& out, const TextureData& dx, const TextureData& dy, float4 threshold)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(dx.data) || !HasPixels(dy.data))
        return;
    const T* a = ClampedPixel<T, 4>(dx.data, x, y);
    const T* b = ClampedPixel<T, 4>(dy.data, x, y);
    const float white = SampleRange<T>::full == 1.0f ? 1.0f : SampleRange<T>::full * out.scale;
    const float cut = threshold.x * white;
    T* o = PixelAt<T, 4>(out, x, y);
    for (int c = 0; c < 4; ++c) {
        if (c == A)
            continue;
        float u = SampleValue(a[c]), v = SampleValue(b[c]);
        u = u > 0 ? u : 0.0f;
        v = v > 0 ? v : 0.0f;
        float m = sqrtf(u * u + v * v);
        if (m < cut)
            m = 0;
        if (SampleRange<T>::full == 1.0f) {
            o[c] = FromUnit<T>(out, Magnitude ? m : 1.0f - m);
        } else {
            float r = m > 0 ? m : 0.0f;
            r = r < white ? r : white;
            const int q = int(r + 0.5f);
            o[c] = T(Magnitude ? q : int(white) - q);
        }
    }
    o[A] = StoreTruncated<T>(white);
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
