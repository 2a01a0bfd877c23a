// Functions marked VQ_HD are compiled for the device by nvcc and as plain
// host C++ everywhere else: a CUDA program's pixel arithmetic written once,
// which the host tests run and the CPU kernels may share.
#pragma once

#if defined(__CUDACC__)
#define VQ_HD __host__ __device__
#else
#define VQ_HD
#endif
