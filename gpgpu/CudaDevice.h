// The CUDA back end's device object: the chosen device with its context and
// stream, its block of "VQ_CUDA_Devices.txt", and the state the buffer,
// build and launch operations share (buffer cache, buffers in queued work,
// the deferred driver error, allocation hooks, kernel timing, the driver's
// own conversion programs). Contexts are pushed once per thread and then
// switched in place.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "gpgpu/BufferCache.h"
#include "gpgpu/CudaApi.h"
#include "gpgpu/CudaDeviceList.h"
#include "gpgpu/CudaHandles.h"
#include "gpgpu/CudaLibrary.h"
#include "gpgpu/ProgramCache.h"
#include "base/PixelFormat.h"
#include "base/Rect.h"

namespace VQ::GPGPU {

class Host;
class CUDABuffer;
class CUDAProgram;

// The share record of share type 8 (a CUDA context); GetInfo 1023 writes one
// of the same shape (context, stream, ordinal, 0).
struct CudaShareInfo {
    CU::CUcontext context = nullptr;
    CU::CUstream stream = nullptr;
    int64_t index = 0;
};

// Allocation hooks installed through Control 1033, 1036, 1037, 1040, 1041
// and the user pointer 1042.
struct CudaHooks {
    using MakeRoomFn = bool (*)(Host*, void*, uint64_t, void*);
    using AllocFn = void* (*)(Host*, void*, const IP::Rect*, const IP::PixelFormat*, int32_t, int64_t, void*, void*);
    using FreeFn = void (*)(Host*, void*, void*, void*, void*);
    MakeRoomFn makeRoom = nullptr;  // 1033
    AllocFn glBuffer = nullptr;     // 1036
    FreeFn glBufferFree = nullptr;  // 1037
    AllocFn linear = nullptr;       // 1040
    FreeFn anyFree = nullptr;       // 1041
    void* user = nullptr;           // 1042
};

class CUDADevice {
public:
    CUDADevice(const void* share, int32_t shareType, const char* options, bool writeSettings);
    ~CUDADevice();
    CUDADevice(const CUDADevice&) = delete;
    CUDADevice& operator=(const CUDADevice&) = delete;

    void MakeCurrent();
    CU::CUresult TryMakeCurrent();
    void EndUse(bool freePrograms);
    // Keeps the first error of a call that does not throw.
    void RecordError(CU::CUresult result);
    void RaiseDeferredError();
    void MarkUsed(const Buffer* buffer) { usedBuffers.insert(buffer); }
    bool IsUsed(const Buffer* buffer) const { return usedBuffers.count(buffer) != 0; }
    CU::CUresult Synchronize();
    CU::CUresult SyncIfUsed(const Buffer* buffer);
    // Asks the 1033 hook, then the buffer cache, to give bytes back.
    bool ReclaimMemory(Host* host, uint64_t bytes);
    float RecordKernelTime(CU::CUevent start, CU::CUevent end);
    int32_t ComputeVersion() const { return major * 100 + minor; }

    struct ProgramSlot {
        Host* host = nullptr;
        CUDAProgram* program = nullptr;
    };
    // The driver's own program of that name; "CUDA build failure" when an
    // earlier build of it failed.
    CUDAProgram* FindBuiltProgram(const std::string& key);
    ProgramSlot& ResetProgramSlot(const std::string& key);

    void ApplySettings();
    void ReleaseProcessLock();
    CU::CUstream Stream() const { return stream ? stream->Get() : nullptr; }
    CU::CUcontext Context() const { return context ? context->Get() : nullptr; }

    // Writes the "*" block when the settings file cannot be read (first use).
    static void EnsureGuardBlock();
    // Deletes the settings file when a guard block is pending.
    static void DeletePendingGuard();

    CudaLibraryRef library;  // first constructed, last destroyed
    std::string vendor = "NVIDIA";
    std::string name;
    std::string extra;  // always empty (GetInfo 1020)
    std::string status;
    std::string driver;
    std::shared_ptr<CU::AutoStream> stream;
    std::shared_ptr<CU::AutoContext> context;
    int32_t ordinal = 0;
    int32_t major = 0, minor = 0;
    int64_t maxThreadsPerBlock = 0;
    int64_t maxBlockDim[3] = {0, 0, 0};
    // The program cache: its purge lock, purge still due, and the switch.
    NamedMutex cacheMutex{"VQ_CUDA_Cache", "VQGPGPU_CUDA_Cache"};
    bool openMutexOnFirstUse = true;
    bool purgePending = true;
    bool cacheEnabled = true;
    BufferCache bufferCache;
    std::list<CUDABuffer*> interopBuffers;
    std::set<const Buffer*> usedBuffers;
    // Records this device made: a kind-0 record among them is ours to free,
    // any other kind-0 record is a caller's prefix.
    std::set<const Buffer*> ownRecords;
    CudaHooks hooks;
    float kernelTime = 0.0f;
    float DebugMemoryFailureRate = 0.0f;
    CU::CUresult deferredError = CU::CUDA_SUCCESS;
    int32_t enable = 0;
    bool Enabled = true;
    bool timing = false;
    bool glFinishPending = true;
    bool OpenGLSharing = false;
    bool Async = false;
    bool writeSettings = true;
    bool useSettings = true;
    bool nativeFormat = false;
    std::map<std::string, ProgramSlot> programs;
    bool holdsProcessLock = false;
    // Link builds (not served by the program cache), for the tests.
    int links = 0;

private:
    void Construct(const void* share, int32_t shareType, const char* options);
    void Release();
    CU_Device chosen_;
};

// The thread's current context (null when the query fails).
CU::CUcontext CudaGetCurrentContext();
// Makes context current, pushing it only when this thread has no push of
// ours yet.
CU::CUresult CudaSetThreadContext(CU::CUcontext context);
// Pops exactly the contexts the back end pushed on this thread.
void CudaPopThreadContexts();
// The contexts the back end has pushed on this thread (0 or 1).
intptr_t CudaThreadPushCount();
// False when the settings file holds the "*" block with Enabled Off.
bool CudaGloballyEnabled();
// GetInfo 1022; -1 when the probing device fails to build.
int32_t CudaUsableDeviceCount(int32_t shareType);

} // namespace VQ::GPGPU
