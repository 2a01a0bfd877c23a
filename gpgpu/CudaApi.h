// The CUDA driver API as this back end calls it: our own declarations of the
// types, constants and entry points (from NVIDIA's public documentation of the
// driver API), bound at run time from the driver library. The versioned
// entries are declared under their exported names (cuCtxCreate_v2 ...), so a
// toolkit header that maps a plain name to a newer signature never decides
// which function we call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace VQ::CU {

using CUresult = int32_t;
using CUdevice = int32_t;
using CUdeviceptr = unsigned long long;
using CUtexObject = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
using CUevent = struct CUevent_st*;
using CUarray = struct CUarray_st*;
using CUgraphicsResource = struct CUgraphicsResource_st*;
using CUlinkState = struct CUlinkState_st*;

// Mirrors the part of the CUDA driver's binary interface that the back end calls: result codes,
// attribute and option numbers, descriptor structs and a table of function pointers. The numbers
// and struct layouts go to the driver as they are, so a changed value or a moved field breaks
// calls without a compile error. VQ_CUDA_ENTRIES is the one list of functions; DriverEntries
// expands it into members, and code calls through the shared api object once the library is bound.
// Calls report failure through a CUresult, which the caller has to check.
enum : CUresult {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    // The buffer allocator treats this code apart from the others: it asks the device to reclaim
    // memory and tries again, while another error ends the attempt at once.
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_IMAGE = 200,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_INVALID_PTX = 218,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_LAUNCH_FAILED = 719,
};

// Device attributes the back end reads.
enum : int32_t {
    CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = 2,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = 3,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = 4,
    // In bytes, like the constant memory total that follows.
    CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
    CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY = 9,
    CU_DEVICE_ATTRIBUTE_WARP_SIZE = 10,
    // In kilohertz, so 1500000 means 1.5 GHz.
    CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
    CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
    // Limits for 2D textures backed by CUDA arrays; textures over pitched linear memory have their
    // own limits, the LINEAR pair below.
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH = 22,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT = 23,
    CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT = 40,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH = 70,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT = 71,
    // Major and minor are read separately: capability 8.6 comes back as 8 here and 6 from the next
    // attribute.
    CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
    CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
};

// Asked of one compiled kernel through cuFuncGetAttribute. The answer can be lower than the
// device-wide limit, because it depends on the resources the kernel uses. Both sets of numbers are
// plain int32_t, so the compiler does not notice one passed in place of the other.
enum : int32_t { CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0 };

// Run-time linker options (CUjit_option) and input kinds (CUjitInputType).
enum : int32_t {
    // An output: the driver overwrites this option's value slot with the elapsed milliseconds as a
    // float. The option value array therefore has to stay alive as long as the link state does.
    CU_JIT_WALL_TIME = 2,
    CU_JIT_INFO_LOG_BUFFER = 3,
    // Goes in as the capacity of the log buffer and comes back as the number of bytes written; the
    // error log size works the same way.
    CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES = 4,
    CU_JIT_ERROR_LOG_BUFFER = 5,
    CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
    CU_JIT_LOG_VERBOSE = 12,
};
// Tells cuLinkAddData_v2 how to read its data. A cubin is machine code for particular GPU
// architectures, PTX is text the driver still has to compile, and a fat binary can bundle several
// of either.
enum : int32_t { CU_JIT_INPUT_CUBIN = 0, CU_JIT_INPUT_PTX = 1, CU_JIT_INPUT_FATBINARY = 2 };

// Chooses which address field of a CUDA_MEMCPY2D side is read: the host pointer, the device
// pointer or the array.
enum : int32_t { CU_MEMORYTYPE_HOST = 1, CU_MEMORYTYPE_DEVICE = 2, CU_MEMORYTYPE_ARRAY = 3 };

// Array formats (CUarray_format).
enum : int32_t {
    // Each code describes a single channel; the channel count travels separately, as numChannels
    // does in CUDA_RESOURCE_DESC.
    CU_AD_FORMAT_UNSIGNED_INT8 = 0x01,
    CU_AD_FORMAT_UNSIGNED_INT16 = 0x02,
    CU_AD_FORMAT_SIGNED_INT8 = 0x08,
    CU_AD_FORMAT_SIGNED_INT16 = 0x09,
    CU_AD_FORMAT_HALF = 0x10,
    CU_AD_FORMAT_FLOAT = 0x20,
};
// Selects the pitch2D member of the resource union, which puts a texture over ordinary pitched
// device memory without copying it into an array.
enum : int32_t { CU_RESOURCE_TYPE_PITCH2D = 3 };
// Outside the image, clamp repeats the nearest edge texel and border gives the descriptor's
// borderColor.
enum : int32_t { CU_TR_ADDRESS_MODE_CLAMP = 1, CU_TR_ADDRESS_MODE_BORDER = 3 };
// Linear filtering blends neighbouring texels and so needs a texture that returns floating-point
// values.
enum : int32_t { CU_TR_FILTER_MODE_POINT = 0, CU_TR_FILTER_MODE_LINEAR = 1 };
// Bits that can be combined. Without the integer flag, 8-bit and 16-bit integer texels are read as
// normalised floats, so an unsigned byte of 255 arrives as 1.0.
enum : uint32_t { CU_TRSF_READ_AS_INTEGER = 1, CU_TRSF_NORMALIZED_COORDINATES = 2 };
// Promises about how a mapped resource will be used. Write-discard gives up the earlier contents,
// so it does not suit a buffer that is updated in part; none promises nothing and allows both
// reading and writing.
enum : uint32_t {
    CU_GRAPHICS_REGISTER_FLAGS_NONE = 0,
    CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY = 1,
    CU_GRAPHICS_REGISTER_FLAGS_WRITE_DISCARD = 2,
};

// One rectangle copy. X offsets, pitches and the width are in bytes, while Y offsets and the
// height are in rows: with 16-byte pixels, a 100 by 50 block at (10, 20) has an X offset of 160, a
// Y offset of 20, a width of 1600 and a height of 50. Each side's memory type decides which of its
// address fields counts.
struct CUDA_MEMCPY2D {
    size_t srcXInBytes;
    size_t srcY;
    int32_t srcMemoryType;
    const void* srcHost;
    CUdeviceptr srcDevice;
    CUarray srcArray;
    size_t srcPitch;
    size_t dstXInBytes;
    size_t dstY;
    int32_t dstMemoryType;
    void* dstHost;
    CUdeviceptr dstDevice;
    CUarray dstArray;
    size_t dstPitch;
    size_t WidthInBytes;
    size_t Height;
};

// Describes the memory behind a texture object; resType says which union member the driver reads.
struct CUDA_RESOURCE_DESC {
    int32_t resType;
    union {
        struct {
            CUarray hArray;
        } array;
        // Width and height count elements, but the pitch counts bytes: 100 elements of four float
        // channels need a pitch of at least 1600. The address and the pitch must also meet the
        // device's texture alignment rules.
        struct {
            CUdeviceptr devPtr;
            int32_t format;
            uint32_t numChannels;
            size_t width;
            size_t height;
            size_t pitchInBytes;
        } pitch2D;
        // Fixes the union at 128 bytes. On a 64-bit build this puts flags at offset 136; with
        // pitch2D as the largest member it would fall at 48, where the driver does not look for
        // it.
        struct {
            int32_t reserved[32];
        } reserved;
    } res;
    uint32_t flags;
};

// Says how a texture is sampled. addressMode holds one entry per dimension, of which a 2D texture
// uses the first two. Start from a zeroed struct, so that the mipmap and reserved fields do not
// carry stray values to the driver.
struct CUDA_TEXTURE_DESC {
    int32_t addressMode[3];
    int32_t filterMode;
    uint32_t flags;
    uint32_t maxAnisotropy;
    int32_t mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    float borderColor[4];
    int32_t reserved[12];
};

// Every entry point the back end uses, bound all at once.
#define VQ_CUDA_ENTRIES(X)                                                                                            \
    X(cuInit, CUresult (*)(unsigned int))                                                                              \
    X(cuDriverGetVersion, CUresult (*)(int*))                                                                          \
    X(cuDeviceGetCount, CUresult (*)(int*))                                                                            \
    X(cuDeviceGetName, CUresult (*)(char*, int, CUdevice))                                                             \
    X(cuDeviceGetAttribute, CUresult (*)(int*, int32_t, CUdevice))                                                     \
    X(cuDeviceTotalMem_v2, CUresult (*)(size_t*, CUdevice))                                                            \
    X(cuGetErrorString, CUresult (*)(CUresult, const char**))                                                          \
    X(cuCtxCreate_v2, CUresult (*)(CUcontext*, unsigned int, CUdevice))                                                \
    X(cuCtxDestroy_v2, CUresult (*)(CUcontext))                                                                        \
    X(cuCtxGetCurrent, CUresult (*)(CUcontext*))                                                                       \
    X(cuCtxSetCurrent, CUresult (*)(CUcontext))                                                                        \
    X(cuCtxPushCurrent_v2, CUresult (*)(CUcontext))                                                                    \
    X(cuCtxPopCurrent_v2, CUresult (*)(CUcontext*))                                                                    \
    X(cuCtxSynchronize, CUresult (*)())                                                                                \
    X(cuStreamSynchronize, CUresult (*)(CUstream))                                                                     \
    X(cuStreamDestroy_v2, CUresult (*)(CUstream))                                                                      \
    X(cuMemAllocPitch_v2, CUresult (*)(CUdeviceptr*, size_t*, size_t, size_t, unsigned int))                          \
    X(cuMemFree_v2, CUresult (*)(CUdeviceptr))                                                                         \
    X(cuMemGetInfo_v2, CUresult (*)(size_t*, size_t*))                                                                 \
    X(cuMemcpy2D_v2, CUresult (*)(const CUDA_MEMCPY2D*))                                                               \
    X(cuMemcpy2DAsync_v2, CUresult (*)(const CUDA_MEMCPY2D*, CUstream))                                                \
    X(cuMemsetD2D8Async, CUresult (*)(CUdeviceptr, size_t, unsigned char, size_t, size_t, CUstream))                   \
    X(cuArrayDestroy, CUresult (*)(CUarray))                                                                           \
    X(cuModuleLoadData, CUresult (*)(CUmodule*, const void*))                                                          \
    X(cuModuleUnload, CUresult (*)(CUmodule))                                                                          \
    X(cuModuleGetFunction, CUresult (*)(CUfunction*, CUmodule, const char*))                                           \
    X(cuFuncGetAttribute, CUresult (*)(int*, int32_t, CUfunction))                                                     \
    X(cuLaunchKernel, CUresult (*)(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,   \
                                   unsigned int, unsigned int, CUstream, void**, void**))                              \
    X(cuLinkCreate_v2, CUresult (*)(unsigned int, int32_t*, void**, CUlinkState*))                                     \
    X(cuLinkAddData_v2, CUresult (*)(CUlinkState, int32_t, void*, size_t, const char*, unsigned int, int32_t*, void**)) \
    X(cuLinkComplete, CUresult (*)(CUlinkState, void**, size_t*))                                                      \
    X(cuLinkDestroy, CUresult (*)(CUlinkState))                                                                        \
    X(cuEventCreate, CUresult (*)(CUevent*, unsigned int))                                                             \
    X(cuEventRecord, CUresult (*)(CUevent, CUstream))                                                                  \
    X(cuEventSynchronize, CUresult (*)(CUevent))                                                                       \
    X(cuEventElapsedTime, CUresult (*)(float*, CUevent, CUevent))                                                      \
    X(cuEventDestroy_v2, CUresult (*)(CUevent))                                                                        \
    X(cuTexObjectCreate, CUresult (*)(CUtexObject*, const CUDA_RESOURCE_DESC*, const CUDA_TEXTURE_DESC*, const void*)) \
    X(cuTexObjectDestroy, CUresult (*)(CUtexObject))                                                                   \
    X(cuGraphicsGLRegisterBuffer, CUresult (*)(CUgraphicsResource*, unsigned int, unsigned int))                       \
    X(cuGraphicsGLRegisterImage, CUresult (*)(CUgraphicsResource*, unsigned int, unsigned int, unsigned int))          \
    X(cuGraphicsUnregisterResource, CUresult (*)(CUgraphicsResource))                                                  \
    X(cuGraphicsMapResources, CUresult (*)(unsigned int, CUgraphicsResource*, CUstream))                               \
    X(cuGraphicsUnmapResources, CUresult (*)(unsigned int, CUgraphicsResource*, CUstream))                             \
    X(cuGraphicsSubResourceGetMappedArray, CUresult (*)(CUarray*, CUgraphicsResource, unsigned int, unsigned int))     \
    X(cuGraphicsResourceGetMappedPointer_v2, CUresult (*)(CUdeviceptr*, size_t*, CUgraphicsResource))

// A type spelled inside the entry list (the list's types hold commas, so
// they reach the macros as variadic arguments).
template <class T>
using EntryType = T;

// Holds one pointer for each entry of the list, null until the library is bound, so a call made
// before binding jumps through null. A function added to the list becomes a member here without
// further edits.
struct DriverEntries {
// The alias is needed because a name cannot simply follow a function pointer type. The first entry
// becomes EntryType<CUresult (*)(unsigned int)> cuInit = nullptr.
#define VQ_CUDA_MEMBER(name, ...) EntryType<__VA_ARGS__> name = nullptr;
    VQ_CUDA_ENTRIES(VQ_CUDA_MEMBER)
#undef VQ_CUDA_MEMBER
};

// The bound entry points; valid while the library is bound (CudaLoaded or a
// live CudaLibraryRef).
extern DriverEntries api;

} // namespace VQ::CU
