// What every CUDA kernel of ours takes: the buffer and texture records the
// launchers fill (the layout of VQ::CU::CudaBufferData and CudaTextureData),
// and the pixel addressing shared by the kernels. Threads map to the
// output's pixels from its first one; inputs are read at the same image
// coordinates through their own rectangle and pitch.
#pragma once
#include <cuda_fp16.h>

struct BufferData {
    unsigned long long pointer;
    unsigned long long reserved;
    int rect[4];
    unsigned pitch;  // in pixels
    float scale;
    float maximum;
    unsigned padding;
};

struct TextureData {
    BufferData data;
    unsigned long long texture;
};

// The output pixel this thread writes; false outside the output.
__device__ inline bool OutputPixel(const BufferData& out, int& x, int& y)
{
    x = out.rect[0] + int(blockIdx.x * blockDim.x + threadIdx.x);
    y = out.rect[1] + int(blockIdx.y * blockDim.y + threadIdx.y);
    return x < out.rect[2] && y < out.rect[3];
}

__device__ inline bool Inside(const BufferData& b, int x, int y)
{
    return x >= b.rect[0] && y >= b.rect[1] && x < b.rect[2] && y < b.rect[3];
}

// The first sample of pixel (x, y) of a buffer of N samples per pixel.
template <class T, int N>
__device__ inline T* PixelAt(const BufferData& b, int x, int y)
{
    return reinterpret_cast<T*>(b.pointer) + (size_t(y - b.rect[1]) * b.pitch + size_t(x - b.rect[0])) * N;
}
