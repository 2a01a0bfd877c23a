// The OpenCL back end's device object: the chosen device with its context and
// queue, its capabilities, its block of the settings file, and the state the
// buffer, copy, build and launch operations share.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpgpu/BufferCache.h"
#include "gpgpu/OpenCLApi.h"
#include "gpgpu/OpenCLDeviceList.h"
#include "gpgpu/ProcessLock.h"
#include "gpgpu/ProgramCache.h"
#include "base/PixelFormat.h"
#include "base/Rect.h"

namespace VQ::GPGPU {

class Host;
class OpenCLBuffer;
class OpenCLProgram;

// The share record of share type 7 (an OpenCL context); GetInfo 1023 writes one.
struct OpenCLShareInfo {
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_device_id device = nullptr;
    cl_platform_id platform = nullptr;
};

// What the program build and the on-disk cache read of the device.
struct OpenCLProgramContext {
    std::string extensions;
    cl_context context = nullptr;
    cl_platform_id platform = nullptr;
    int32_t clMajor = 1, clMinor = 0;
    int32_t clcMajor = 1, clcMinor = 0;
    size_t maxWorkGroupSize = 0;
    size_t maxWorkItemSizes[3] = {0, 0, 0};
    // The program cache: its purge lock, purge still due, and the switch.
    NamedMutex cacheMutex{"VQ_OpenCL_Cache", "VQGPGPU_OpenCL_Cache"};
    bool openMutexOnFirstUse = true;
    bool purgePending = true;
    bool cacheEnabled = true;
    // Off while the caller only wants to know which programs the cache
    // holds: a build that would compile from source is refused and counted.
    bool compileFromSource = true;
    uint64_t refusedCompiles = 0;
    // Set while a build of the table's caller runs (not one of the driver's
    // own small programs, which are always compiled).
    bool callerBuild = false;
};

// Allocation hooks installed through Control 1033 to 1042.
struct OpenCLHooks {
    using MakeRoomFn = bool (*)(Host*, void*, uint64_t, void*);
    using ImageAllocFn = void* (*)(Host*, void*, const VQ::IP::Rect*, const VQ::IP::PixelFormat*, int32_t, void*, void*);
    using BufferAllocFn = void* (*)(Host*, void*, const VQ::IP::Rect*, const VQ::IP::PixelFormat*, int32_t, int64_t, void*,
                                   void*);
    using FreeFn = void (*)(Host*, void*, void*, void*, void*);
    MakeRoomFn makeRoom = nullptr;        // 1033
    ImageAllocFn glImage = nullptr;       // 1034
    FreeFn glImageFree = nullptr;         // 1035
    BufferAllocFn glBuffer = nullptr;     // 1036
    FreeFn glBufferFree = nullptr;        // 1037
    ImageAllocFn image = nullptr;         // 1038
    FreeFn imageFree = nullptr;           // 1039
    BufferAllocFn buffer = nullptr;       // 1040
    FreeFn anyFree = nullptr;             // 1041
    void* user = nullptr;                 // 1042
};

class OpenCLDevice {
public:
    OpenCLDevice(const void* share, int32_t shareType, const char* options, bool writeSettings);
    ~OpenCLDevice();
    OpenCLDevice(const OpenCLDevice&) = delete;
    OpenCLDevice& operator=(const OpenCLDevice&) = delete;

    void ReadSettings(const std::vector<cl_device_id>& devices);
    void EndUse(bool freePrograms);
    void RecordError(cl_int code);
    void RaiseDeferredError();
    bool HasExtension(const char* name) const;
    // The context's devices (CL_CONTEXT_DEVICES), the OpenCL error on failure.
    std::vector<cl_device_id> ContextDevices() const;
    bool VersionAtLeast(int major, int minor) const
    {
        return programContext.clMajor > major || (programContext.clMajor == major && programContext.clMinor >= minor);
    }

    cl_int EnqueueBarrier(cl_uint count, const cl_event* list, cl_event* out);
    cl_int EnqueueMarker(cl_event* out);

    // The named program table of the driver's own programs.
    OpenCLProgram* FindBuiltProgram(const std::string& name);
    struct ProgramSlot {
        Host* host = nullptr;
        OpenCLProgram* program = nullptr;
    };
    ProgramSlot& ResetProgramSlot(const std::string& name);

    // Writes the "*" block when the settings file is missing (first use).
    static void WriteFirstUseBlock();
    // Deletes the settings file when a guard block is pending.
    static void DeletePendingGuard();
    void ReleaseProcessLock();
    // Programs compiled from source by this device (not taken from the cache).
    int sourceCompiles = 0;

    std::string vendor;
    std::string name;
    std::string extra;  // always empty (GetInfo 1020)
    std::string version;
    std::string driver;
    OpenCLProgramContext programContext;
    cl_command_queue queue = nullptr;
    std::vector<cl_event> pendingWaits;
    cl_event glSyncEvent = nullptr;
    BufferCache bufferCache;
    std::list<OpenCLBuffer*> liveBuffers;
    VQ::IP::PixelFormat nativeFormat;  // clamp byte: enabled
    OpenCLHooks hooks;
    int64_t rowAlignment = 32;
    float kernelTime = 0.0f;
    float DebugMemoryFailureRate = 0.0f;
    cl_int deferredError = CL_SUCCESS;
    uint32_t computeUnits = 1;
    uint32_t clockMHz = 1;
    uint64_t deviceType = CL_DEVICE_TYPE_GPU;
    int32_t enable = 0;
    bool Enabled = true;
    bool ImageSupport = true;
    bool FullProfile = true;
    bool profiling = false;
    bool queueProfiling = false;
    bool hostUnifiedMemory = false;
    bool allGpu = false;
    bool glFinishPending = true;
    bool glFlushPending = true;
    bool OpenGLSharing = true;
    bool Async = false;
    bool ThreadSafe = false;
    bool ImageFromBuffer = true;
    bool writeSettings = true;
    bool useSettings = true;
    std::map<std::string, ProgramSlot> programs;
    bool holdsProcessLock = false;

    bool NativeEnabled() const { return nativeFormat.clamp != 0; }

private:
    void Construct(const void* share, int32_t shareType, const char* options);
    void Release();
};

// The first OpenCL use on a machine is guarded: false when the settings file
// holds the "*" block with Enabled Off.
bool OpenCLGloballyEnabled();
bool PlatformHasExtension(cl_platform_id platform, const char* name, cl_device_type type);
// GetInfo 1022.
uint32_t OpenCLUsableDeviceCount(int32_t shareType);

} // namespace VQ::GPGPU
