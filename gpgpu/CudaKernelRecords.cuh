// What every CUDA kernel of ours takes: the buffer and texture records the
// launchers fill and the thread-to-pixel mapping. The records, the pixel
// addressing and the sample conversions are in CudaSamples.cuh, which the
// host tests compile too. Threads map to the output's pixels from its first
// one; inputs are read at the same image coordinates through their own
// rectangle and pitch.
#pragma once
#include "gpgpu/CudaSamples.cuh"

// The output pixel this thread writes; false outside the output.
__device__ inline bool OutputPixel(const BufferData& out, int& x, int& y)
{
    x = out.rect[0] + int(blockIdx.x * blockDim.x + threadIdx.x);
    y = out.rect[1] + int(blockIdx.y * blockDim.y + threadIdx.y);
    return x < out.rect[2] && y < out.rect[3];
}
