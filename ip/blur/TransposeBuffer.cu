// The domain-transform blur's transposition on CUDA: the output pixel (x, y)
// is the input pixel (y, x), copied bit for bit. Entries "kmain_<channels>_
// <type>" for the kernel-variant rule; threads of 16 x 16 blocks map to the
// output from its first pixel.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/TransposeBufferCuda.cuh"

template <class T, int N>
__device__ void Transpose(const BufferData& out, const BufferData& in)
{
    int x, y;
    if (OutputPixel(out, x, y))
        TransposePixel<T, N>(out, in, x, y);
}

// Samples move as their bits: one type per sample size.
#define VQ_TRANSPOSE(T, Word)                                                                                          \
    extern "C" __global__ void kmain_1_##Word(BufferData out, BufferData in) { Transpose<T, 1>(out, in); }            \
    extern "C" __global__ void kmain_4_##Word(BufferData out, BufferData in) { Transpose<T, 4>(out, in); }

VQ_TRANSPOSE(unsigned char, UInt8)
VQ_TRANSPOSE(unsigned char, SInt8)
VQ_TRANSPOSE(unsigned short, UInt16)
VQ_TRANSPOSE(unsigned short, SInt16)
VQ_TRANSPOSE(unsigned short, Half)
VQ_TRANSPOSE(unsigned int, Float)
