// The one contract between the engine and its compute back ends: a table of
// 31 C-callable operations, the buffer prefix every back end's buffer record
// starts with, and the vocabulary of keys and codes those operations take.
//
// Inside the program every operation reports failure by throwing
// (VQ::Exception "what: detail", std::bad_alloc, VQ::Interrupted); only the
// exported table (DriverExport.h) turns exceptions into DriverError codes.
#pragma once
#include <cstdint>

#include "base/KernelParam.h"
#include "base/PixelFormat.h"
#include "base/Rect.h"

namespace VQ::GPGPU {

class Host;

// Where a buffer's pixels live.
enum BufferKind : int32_t {
    kKindHost = 0,     // host memory
    kKindImage = 2,    // an OpenCL image, OpenGL texture or renderbuffer, CUDA memory the driver allocated
    kKindSurface = 3,  // an OpenGL context's surface
    kKindLinear = 4,   // an OpenCL or OpenGL buffer object, CUDA memory at an outside address
};

// The access a caller asks for; any other value counts as read only where
// storage is made.
enum BufferUsage : int32_t { kUsageRead = 0, kUsageWrite = 1, kUsageReadWrite = 2 };

// The prefix of every back end's buffer record; a back end appends its own
// fields after it. A caller may build a kind-0 prefix over its own pixels for
// one call (CopyBuffer and FreeBuffer of every table accept it).
struct Buffer {
    // Host address of the pixel at (rect.x0, rect.y0), or null.
    uint8_t* data = nullptr;
    // Host block (Host::AllocMemory) holding the pixels; null when the
    // memory is the caller's or there is none.
    void* hostBlock = nullptr;
    IP::Rect rect{0, 0, 0, 0};
    IP::PixelFormat format;
    // Bytes from one row to the next (or the device pitch where the back end
    // says so). 64-bit so that a row of a large image cannot wrap; only the
    // host-memory driver keeps a negative (bottom-up) stride.
    int64_t rowStride = 0;
    int32_t kind = kKindHost;
    int32_t usage = kUsageReadWrite;
    uint8_t prefixFlag = 0;
};

// Bytes of one element of a data type: 1 for 8-bit, 2 for 16-bit and half,
// 4 for float, 0 for an unknown type.
constexpr int64_t ElementBytes(int32_t type)
{
    return (type == 0 || type == 1) ? 1 : (type >= 2 && type <= 4) ? 2 : type == 5 ? 4 : 0;
}
// Bytes of one pixel of a format (channel count times element size).
constexpr int64_t FormatPixelBytes(const IP::PixelFormat& f)
{
    return static_cast<int64_t>(f.channels) * ElementBytes(f.type);
}

// Error codes that cross the C boundary in the host's error slot.
enum DriverError : int32_t {
    kErrorNone = 0,
    kErrorOutOfMemory = 1,  // std::bad_alloc, no text
    kErrorInterrupted = 2,  // VQ::Interrupted, no text
    kErrorString = 3,       // a thrown std::string, its text
    kErrorException = 4,    // a VQ::Exception, its what()
    kErrorStd = 5,          // another std::exception, its what()
    kErrorUnknown = 6,      // anything else, no text
};

// Information keys of GetInfo (slot 6). Answers are 32-bit, capped at
// 2147483647 where the full value goes to inout; -1 for an unknown key.
enum InfoKey : int32_t {
    kInfoBuffersOnly = 1000,
    kInfoMaxImageWidth = 1002,
    kInfoMaxImageHeight = 1003,
    kInfoMaxInputImages = 1004,
    kInfoMaxOutputImages = 1005,
    kInfoGlobalMemory = 1006,    // u64 out
    kInfoConstantMemory = 1007,  // u64 out
    kInfoLocalMemory = 1008,     // u64 out
    kInfoFreeMemory = 1009,      // u64 out
    kInfoRowAlignment = 1010,
    kInfoGLVendorClass = 1011,
    kInfoImages8 = 1012,
    kInfoImagesFloating = 1013,
    kInfoImagesHalf = 1014,
    kInfoImagesFloat = 1015,
    kInfoVendorText = 1016,   // const char* out, valid while the device lives
    kInfoVersionText = 1017,
    kInfoDeviceText = 1018,
    kInfoStatusText = 1019,   // CUDA only
    kInfoFurtherText = 1020,
    kInfoHasExtension = 1021, // text in
    kInfoDeviceCount = 1022,  // answered without a device; i32 in: device-choice hint
    kInfoNativeHandles = 1023,
    kInfoGLSharing = 1024,
    kInfo1025 = 1025,
    kInfoFuseAny = 1026,
    kInfoImageFromBuffer = 1027,
    kInfoSharedImageMemory = 1028,
    kInfoGLContext = 1029,
    kInfoOutsideStorage = 1030,
    kInfoSyncMode = 1031,     // i32 in
    kInfoKernelTime = 1032,   // f32 out
    kInfoWritesImages = 1043,
    kInfoAsync = 1044,
    kInfoCopyOverlap = 1045,
    kInfoFenceSync = 1047,
    kInfoThreadSafe = 1048,
    kInfo1049 = 1049,
    kInfo1050 = 1050,
    kInfoDefinesInOptions = 1051,
    kInfo1052 = 1052,
    kInfoBuildConstants = 1053,
    kInfoNewUserEvent = 1054,  // event out
    kInfoMarker = 1055,        // event out
    kInfoReleaseEvent = 1056,  // event in/out
    kInfoWorkGroupSize = 1060, // 3 x u64 out
    kInfoCacheBudget = 1061,   // u64 out
    kInfoAlwaysOne = 1062,     // 1, answered without a device
    kInfoVectorWidth8 = 1063,
    kInfoVectorWidth16 = 1064,
    kInfoVectorWidthHalf = 1065,
    kInfoVectorWidthFloat = 1066,
    kInfoSimdWidth = 1067,        // u64 out
    kInfoDeviceVersion = 1068,    // 5 x i32 out
    kInfoIsObfuscated = 1069,     // text in
    kInfoHashedName = 1070,       // text in/out, room for 34 bytes
    kInfoComputeCapability = 1071,// 5 x i32 out
    kInfoNativeFormat = 1072,
    // Builds refused since compiling from source was last switched off
    // (Control kControlCompileFromSource); OpenCL only.
    kInfoRefusedCompiles = 1100,
};

// Control codes (slot 7); an unknown code does nothing.
enum ControlCode : int32_t {
    kControlGL1001 = 1001,
    kControlRowAlignment = 1010,
    kControlStaticBuffers = 1026,
    kControlSync = 1031,
    kControlTiming = 1032,
    kControlHookMakeRoom = 1033,
    kControlHookGLImage = 1034,
    kControlHookFreeGLImage = 1035,
    kControlHookGLBuffer = 1036,
    kControlHookFreeGLBuffer = 1037,
    kControlHookImage = 1038,
    kControlHookFreeImage = 1039,
    kControlHookLinear = 1040,
    kControlHookFree = 1041,
    kControlHookUser = 1042,
    kControlWaitEvent = 1057,
    kControlWaitEventLater = 1058,
    kControlCompleteUserEvent = 1059,
    kControlCacheBudget = 1061,  // pointer to u64
    kControlNothing = 1062,
    kControlNativeFormat = 1072, // PixelFormat* or null
    // Value 0: the caller's programs (BuildProgram, BuildProgramText) come
    // only from the program cache, a build that would compile one from
    // source is refused with a VQ::Exception and counted (GetInfo
    // kInfoRefusedCompiles); 1: builds compile as usual. OpenCL only.
    kControlCompileFromSource = 1100,
};

// Storage types, the type argument of CreateBuffer.
enum StorageType : int32_t {
    kStorageGLSurface = 0,
    kStorageCLImage = 1,
    kStorageLinear = 2,
    kStoragePitched = 3,
    kStorageImageOrLinear = 4,
    kStorageImageOrPitched = 5,
    kStorageShared = 6,
    kStorageGLSurface7 = 7,
    kStorageGLSurface8 = 8,
    kStorageGLTexture = 9,
    kStorageGLBufferObject = 10,
    kStorageGLRenderbuffer = 11,
};

// Storage modes, the mode argument of SetStorage.
enum StorageMode : int32_t {
    kModeBeginHostAccess = 0,
    kModeEndHostAccess = 1,
    kModeToHost = 2,
    kModeToDevice = 3,
    kModeToDeviceReadOnly = 4,
    kModeImageView = 5,
    kModePrivate = 6,
};

// Buffer-information keys (slot 22).
enum BufferInfoKey : int32_t {
    kBufferDestinationRect = 0,
    kBufferTexture = 1,
    kBufferGLBufferObject = 2,
    kBufferRenderbuffer = 3,
    kBufferNativeHandle = 4,
    kBufferCLBufferObject = 5,
    kBufferKind = 6,
    kBufferStorageType = 7,
    kBufferAddressable = 8,
    kBufferPendingEvent = 1031,
};

// Buffer controls (slot 23).
enum BufferControlCode : int32_t {
    kBufferControlDestinationRect = 0,
    kBufferControlFenceNow = 9,
    kBufferControlFenceEveryUse = 10,
    kBufferControlWait = 1031,
};

// Program-information keys (slots 27 and 28).
enum ProgramInfoKey : int32_t {
    kProgramLaunchCallback = 0,  // CUDA
    kProgramPlainInputs = 1,     // OpenCL: 64-bit mask
    kProgramFormatSource = 2,    // 0 output, n input n, negative: the back end chooses
    kProgramSimdWidth = 3,       // OpenCL, read only
};

// RunProgram results of the host-memory driver (the one operation that
// reports failure by its result).
enum RunResult : int32_t { kRunDone = 0, kRunInterrupted = 1, kRunFailed = 2, kRunOutOfMemory = 3 };

// The table. Every operation takes the host first; "device" is the handle
// CreateDevice returned. Slots holding a null entry must never be called.
struct DriverOps {
    void* (*CreateDevice)(Host* host, const IP::Rect* rect, const IP::PixelFormat* format, void* share,
                          int32_t shareType, const char* options);
    void (*DestroyDevice)(Host* host, void* device);
    void (*BeginUse)(Host* host, void* device);
    void (*Activate)(Host* host, void* device);
    void (*EndUse)(Host* host, void* device);
    void (*ReleaseCaches)(Host* host, void* device);
    int32_t (*GetInfo)(Host* host, void* device, int32_t key, void* inout);
    void (*Control)(Host* host, void* device, int32_t code, int32_t value, void* pointer);
    void* (*SaveContext)(Host* host);
    void (*RestoreContext)(Host* host, void* context);
    void (*ReleaseThreadContexts)(Host* host);
    bool (*SupportsFormat)(Host* host, void* device, const IP::PixelFormat* format, int32_t usage);
    Buffer* (*CreateTempBuffer)(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                                int32_t usage);
    Buffer* (*WrapHostMemory)(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                              void* data, int32_t rowStride);
    Buffer* (*CreateBuffer)(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                            void* source, int32_t storageType, int32_t usage);
    Buffer* (*CreateMeshBuffer)(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format);
    void (*FreeBuffer)(Host* host, void* device, Buffer* buffer);
    void (*BeginAccess)(Host* host, void* device, Buffer* buffer);
    void (*EndAccess)(Host* host, void* device, Buffer* buffer);
    void (*SetStorage)(Host* host, void* device, Buffer* buffer, int32_t mode);
    void (*CopyBuffer)(Host* host, void* device, const IP::Rect* sourceRect, const IP::Rect* destinationRect,
                       Buffer* source, Buffer* destination);
    void (*ClearBuffer)(Host* host, void* device, const IP::Rect* rect, Buffer* buffer);
    int32_t (*GetBufferInfo)(Host* host, void* device, Buffer* buffer, int32_t key, void* out);
    void (*BufferControl)(Host* host, void* device, Buffer* buffer, int32_t code, int32_t value, void* pointer);
    void* (*BuildProgram)(Host* host, void* device, const void* source, uint64_t length, const char* options,
                          const IP::KernelParam* constants);
    void* (*BuildProgramText)(Host* host, void* device, const char* source, const char* second,
                              const char* options, const IP::KernelParam* constants);
    void (*FreeProgram)(Host* host, void* device, void* program);
    int32_t (*GetProgramInfo)(Host* host, void* device, void* program, int32_t key, void* out);
    void (*SetProgramInfo)(Host* host, void* device, void* program, int32_t key, int32_t value, void* pointer);
    int32_t (*RunProgram)(Host* host, void* device, void* program, const IP::Rect* region, Buffer* output,
                          Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters);
    int32_t (*RunProgramEx)(Host* host, void* device, void* program, const IP::Rect* region, Buffer* output,
                            Buffer* mesh, Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters);
};

static_assert(sizeof(DriverOps) == 31 * sizeof(void*), "the table is 31 pointers");

// The answer of a 64-bit key: the full value goes to out when given, the
// answer is capped at 2147483647.
inline int32_t CappedAnswer(uint64_t value, void* out)
{
    if (out)
        *static_cast<uint64_t*>(out) = value;
    return value > 2147483647u ? 2147483647 : static_cast<int32_t>(value);
}

// The OpenCL back end's table (defined with that back end). The exported C
// table forwards to it.
const DriverOps& OpenCLDriver();

} // namespace VQ::GPGPU
