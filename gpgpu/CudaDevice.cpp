/*
 * Picks a CUDA device, gives it a context and stream, applies its settings block, and keeps the
 * right context current on each calling thread. Construction takes the process-wide lock, may
 * write a guard block into the settings file, ranks and filters the devices, then queries the
 * chosen one and loads or writes its block. Both the guard and the lock are given up before that
 * block is read. Construction, switching and teardown share one per-thread push count, so popping
 * leaves the contexts a caller had pushed earlier in place.
 */
#include "gpgpu/CudaDevice.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "gpgpu/CudaDriver.h"
#include "gpgpu/DeviceConfigFile.h"
#include "gpgpu/DeviceOptions.h"
#include "gpgpu/DriverProgramTable.h"
#include "gpgpu/FirstUseGuard.h"
#include "gpgpu/ProcessLock.h"
#include "gpgpu/SpinLockGuard.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

// Serialises device creation; kept while a first-use guard file is pending.
ProcessLock g_processLock;
// Guards reading and rewriting device blocks of the settings file.
std::atomic<int> g_settingsFlag{0};
// Removed at the latest when the process ends.
PendingFirstUseGuard g_guard{kCudaSettingsFile, kCudaSettingsVersion};
// The contexts this back end pushed on the thread: 0, or 1 after the first
// push (later switches replace the top of the stack).
thread_local intptr_t t_pushed = 0;

[[noreturn]] void ThrowDisabledDevice() { throw VQ::Exception("Disabled CUDA device", "See VQ_CUDA_Devices.txt"); }

// The copy supplies the terminating zero that atoi needs and a string_view lacks. Text without a
// leading number gives 0.
int32_t Number(std::string_view v) { return std::atoi(std::string(v).c_str()); }

// A position in the ranked list; one beyond it names no device.
const CU_Device& At(const std::vector<CU_Device>& list, int64_t position)
{
    // With two devices in the list, positions 0 and 1 pass, while -1 and 2 raise the invalid
    // device error.
    if (position < 0 || static_cast<uint64_t>(position) >= list.size())
        CudaCheck(CUDA_ERROR_INVALID_DEVICE);
    return list[static_cast<size_t>(position)];
}

} // namespace

bool CudaGloballyEnabled()
{
    return WildcardEnabled(kCudaSettingsFile, kCudaSettingsVersion, {"Name", "Driver"});
}

void CUDADevice::EnsureGuardBlock() { g_guard.Write({"Name", "Driver"}); }

void CUDADevice::DeletePendingGuard() { g_guard.Delete(); }

void CUDADevice::ReleaseProcessLock()
{
    // The flag belongs to this device, so repeated calls do nothing and a device that does not
    // hold the lock cannot release it for another one.
    if (holdsProcessLock) {
        holdsProcessLock = false;
        g_processLock.UnlockIfHeld();
    }
}

CUcontext CudaGetCurrentContext()
{
    CUcontext current = nullptr;
    if (api.cuCtxGetCurrent(&current) != CUDA_SUCCESS)
        return nullptr;
    return current;
}

// Example: a thread arrives with the caller's context A. Switching to B pushes it (stack A, B;
// count 1), and switching on to C replaces B (stack A, C; count still 1). One pop then brings A
// back.
CUresult CudaSetThreadContext(CUcontext ctx)
{
    CUcontext current = nullptr;
    const CUresult r = api.cuCtxGetCurrent(&current);
    if (r != CUDA_SUCCESS)
        return r;
    if (current == ctx)
        return CUDA_SUCCESS;
    // Queued work of the context being left is finished before the switch. The result of this wait
    // does not stop the switch.
    if (current)
        api.cuCtxSynchronize();
    if (t_pushed == 0) {
        const CUresult p = api.cuCtxPushCurrent_v2(ctx);
        // Only a successful push is counted; otherwise a later pop would take a context this back
        // end never pushed.
        if (p == CUDA_SUCCESS)
            t_pushed = 1;
        return p;
    }
    return api.cuCtxSetCurrent(ctx);
}

void CudaPopThreadContexts()
{
    const intptr_t n = t_pushed;
    if (n == 0)
        return;
    t_pushed = 0;
    for (intptr_t i = 0; i < n; ++i) {
        api.cuCtxSynchronize();
        CUcontext popped = nullptr;
        api.cuCtxPopCurrent_v2(&popped);
    }
}

intptr_t CudaThreadPushCount() { return t_pushed; }

CUDADevice::CUDADevice(const void* share, int32_t shareType, const char* options, bool writeSettings_)
    : stream(std::make_shared<AutoStream>()), bufferCache(&Driver_CU_FreeBuffer), writeSettings(writeSettings_)
{
    try {
        Construct(share, shareType, options);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so everything taken
        // so far is given back here.
        DeletePendingGuard();
        Release();
        throw;
    }
}

CUDADevice::~CUDADevice() { Release(); }

void CUDADevice::Construct(const void* share, int32_t shareType, const char* options)
{
    holdsProcessLock = g_processLock.TryLock();

    int32_t effectiveType = share ? shareType : 0;
    const auto* shareCU = static_cast<const CudaShareInfo*>(share);
    // A type 8 record with neither context nor stream counts as no share at all: its index is
    // ignored and the position option decides.
    if (share && effectiveType == 8 && !shareCU->context && !shareCU->stream) {
        share = nullptr;
        effectiveType = 0;
    }

    int32_t compute = 10, guess = -1;
    const DeviceOptions o = ReadDeviceOptions(options, {"compute=", "guess="}, [&](int key, std::string_view v) {
        (key == 0 ? compute : guess) = Number(v);
    });
    const int32_t position = o.position;
    if (o.async)
        Async = *o.async;
    if (!o.cache)
        cacheEnabled = false;
    enable = o.enable;
    const bool createContext = o.createContext;
    // The options only take the settings file away (a probe never writes it).
    useSettings = useSettings && o.useSettings;
    writeSettings = writeSettings && o.writeSettings;

    // The first attempt does not wait. If it failed, this call blocks, because the settings file
    // is read next and must not change under another holder of the lock.
    if (!holdsProcessLock) {
        g_processLock.Lock();
        holdsProcessLock = true;
    }
    if (useSettings && !CudaGloballyEnabled())
        throw VQ::Exception("Disabled CUDA", "See VQ_CUDA_Devices.txt");
    if (writeSettings)
        EnsureGuardBlock();
    // Without a pending guard the lock is no longer needed. With one, it stays held through
    // enumeration and the driver queries.
    if (!g_guard.Pending())
        ReleaseProcessLock();

    std::vector<CU_Device> list = EnumerateCudaDevices(compute);
    const bool anyFound = !list.empty();
    if (enable != 0) {
        SpinLockGuard settingsLock(g_settingsFlag);
        ApplyEnableWish(
            list, enable, kCudaSettingsFile, kCudaSettingsVersion,
            [&] {
                DeletePendingGuard();
                ReleaseProcessLock();
            },
            [](const CU_Device& r) { return DeviceIdentity{{"Name", r.Name}, {"Driver", r.Driver}}; });
    }
    // Positions refer to this order, so sorting must come before any lookup. Devices of equal rank
    // keep their enumeration order.
    std::stable_sort(list.begin(), list.end(), &CU_Device::RankBefore);
    // Without a share argument the top-ranked device itself must be enabled and able to share with
    // OpenGL. Otherwise the list is emptied and no lower-ranked device steps in.
    if (shareType == 5 || shareType == 6) {
        if (!share && !list.empty() && (!list[0].Enabled || !list[0].OpenGLSharing))
            list.clear();
        std::erase_if(list, [](const CU_Device& r) { return !r.OpenGLSharing; });
    }
    if (useSettings)
        std::erase_if(list, [](const CU_Device& r) { return !r.Enabled; });
    if (list.empty()) {
        // Tells "no device found", reported with the driver status, from "devices found but all
        // filtered out", reported as disabled.
        if (!anyFound) {
            status = CudaStatusText(guess);
            throw VQ::Exception("CUDA error", status);
        }
        ThrowDisabledDevice();
    }

    // Positions count what is left after filtering: if B of A, B, C was removed, position 1 names
    // C. This lookup also runs when a share argument replaces the choice below, so a position out
    // of range fails either way.
    chosen_ = At(list, position >= 0 ? position : 0);
    switch (effectiveType) {
    case 0:
        // A share argument without a type is a position in the ranked list.
        if (share)
            chosen_ = At(list, reinterpret_cast<intptr_t>(share));
        break;
    case 8: {
        context = std::make_shared<AutoContext>();
        // A record that brings only a stream uses the context current on this thread, which may be
        // null; a new context is then created below if the options allow it.
        context->Reset(shareCU->context ? shareCU->context : CudaGetCurrentContext(), false);
        stream = std::make_shared<AutoStream>();
        stream->Reset(shareCU->stream, false);
        chosen_ = At(list, shareCU->index);
        break;
    }
    default: throw VQ::Exception("CUDA sharing", "Unsupported share type!");
    }
    name = chosen_.Name;
    driver = chosen_.Driver;
    ordinal = chosen_.ordinal;
    Enabled = chosen_.Enabled;
    OpenGLSharing = chosen_.OpenGLSharing;

    if (!Context() && createContext) {
        // Popping first brings the count to 0, so the increment after creation makes it exactly 1.
        CudaPopThreadContexts();
        context = std::make_shared<AutoContext>();
        CUcontext created = nullptr;
        CudaCheck(api.cuCtxCreate_v2(&created, 0, ordinal));
        context->Reset(created, true);
        // cuCtxCreate leaves the new context pushed on this thread.
        ++t_pushed;
    }
    ApplySettings();
    status = CudaStatusText(guess);
    DeletePendingGuard();
    ReleaseProcessLock();
}

void CUDADevice::ApplySettings()
{
    char text[128] = {};
    // If the query fails, the name from the enumeration stays in use.
    if (api.cuDeviceGetName(text, sizeof text, ordinal) == CUDA_SUCCESS) {
        text[sizeof text - 1] = 0;
        name = text;
    }
    vendor = "NVIDIA";
    int version = 0;
    CudaCheck(api.cuDriverGetVersion(&version));
    driver = std::to_string(version);
    int value = 0;
    CudaCheck(api.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, ordinal));
    major = value;
    CudaCheck(api.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, ordinal));
    minor = value;
    const int32_t dims[3] = {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y,
                             CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z};
    // The limit is the smaller of the driver's figure and the product of the three dimensions:
    // dimensions 8, 8, 4 and a figure of 1024 give 256.
    int64_t product = 1;
    for (int i = 0; i < 3; ++i) {
        CudaCheck(api.cuDeviceGetAttribute(&value, dims[i], ordinal));
        maxBlockDim[i] = value;
        product *= value;
    }
    CudaCheck(api.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, ordinal));
    maxThreadsPerBlock = std::min<int64_t>(value, product);

    // The guard lives in the same file that is loaded below, so it has to be gone before the
    // device's own block is looked up.
    DeletePendingGuard();
    ReleaseProcessLock();

    SpinLockGuard settingsLock(g_settingsFlag);
    // A device's block in writing order: the identifying texts given, the
    // switches bound to this device's.
    auto addBlock = [&](DeviceConfigFile& file, const std::string& deviceName, const std::string& deviceDriver) {
        file.AddString(deviceName, "Name");
        file.AddString(deviceDriver, "Driver");
        file.AddBool(Enabled, "Enabled");
        file.AddCapability(Async, "Async");
        file.AddBool(OpenGLSharing, "OpenGLSharing");
    };
    bool found = false;
    {
        DeviceConfigFile file(kCudaSettingsFile, kCudaSettingsVersion);
        addBlock(file, name, driver);
        file.AddFloat(DebugMemoryFailureRate, "DebugMemoryFailureRate");
        found = file.Load();
    }
    if (!found && writeSettings) {
        // A wish to disable is stored in the new block first; the check at the end then throws, so
        // the choice outlasts this object.
        if (enable == -1)
            Enabled = false;
        // Async is true only while the block is written; the device then gets its own value back.
        const bool asyncWas = Async;
        Async = true;
        DeviceConfigFile file(kCudaSettingsFile, kCudaSettingsVersion);
        addBlock(file, chosen_.Name, chosen_.Driver);
        file.Write();
        Async = asyncWas;
    }
    if ((useSettings && !Enabled) || enable == -1)
        ThrowDisabledDevice();
}

void CUDADevice::MakeCurrent() { CudaCheck(TryMakeCurrent()); }

CUresult CUDADevice::TryMakeCurrent()
{
    // A device built without a context leaves the thread's current context alone and reports
    // success.
    if (!Context())
        return CUDA_SUCCESS;
    return CudaSetThreadContext(Context());
}

void CUDADevice::RecordError(CUresult result)
{
    if (deferredError == CUDA_SUCCESS)
        deferredError = result;
}

void CUDADevice::RaiseDeferredError()
{
    if (deferredError != CUDA_SUCCESS) {
        const CUresult r = deferredError;
        // Cleared before the throw, so one recorded error is raised once and the next failure can
        // be recorded.
        deferredError = CUDA_SUCCESS;
        CudaCheck(r);
    }
}

CUresult CUDADevice::Synchronize()
{
    // The set is emptied even if the wait fails. Without a stream the wait covers the whole
    // current context, so this device's context must be current.
    usedBuffers.clear();
    return Stream() ? api.cuStreamSynchronize(Stream()) : api.cuCtxSynchronize();
}

CUresult CUDADevice::SyncIfUsed(const Buffer* buffer) { return IsUsed(buffer) ? Synchronize() : CUDA_SUCCESS; }

bool CUDADevice::ReclaimMemory(Host* host, uint64_t bytes)
{
    if (hooks.makeRoom) {
        try {
            if (hooks.makeRoom(host, this, bytes, hooks.user))
                return true;
        } catch (...) {
            // A failing hook reclaimed nothing; the cache is asked instead.
        }
    }
    return bufferCache.Trim(bytes, true);
}

float CUDADevice::RecordKernelTime(CUevent start, CUevent end)
{
    // The caller must already have recorded the start event. The elapsed time is only available
    // once the end event has completed, hence the wait. It comes in milliseconds: 12.5 is stored
    // as 0.0125 seconds.
    CudaCheck(api.cuEventRecord(end, Stream()));
    CudaCheck(api.cuEventSynchronize(end));
    float ms = 0.0f;
    CudaCheck(api.cuEventElapsedTime(&ms, start, end));
    kernelTime = ms * 0.001f;
    return kernelTime;
}

CUDAProgram* CUDADevice::FindBuiltProgram(const std::string& key)
{
    return GPGPU::FindBuiltProgram(programs, key, [] { throw VQ::Exception("CUDA build failure"); });
}

CUDADevice::ProgramSlot& CUDADevice::ResetProgramSlot(const std::string& key)
{
    return GPGPU::ResetProgramSlot(programs, key);
}

void CUDADevice::EndUse(bool freePrograms)
{
    DeletePendingGuard();
    ReleaseProcessLock();
    glFinishPending = true;
    if (freePrograms)
        FreePrograms(programs, [this](Host* host, CUDAProgram* program) { Driver_CU_FreeProgram(host, this, program); });
}

// Cached buffers and programs go first, while the context and stream they were made with still
// exist. This also runs after a failed construction, when there may be no context.
void CUDADevice::Release()
{
    bufferCache.Flush();
    EndUse(true);
    // Pops only when this device's context is the current one, so another device's context stays
    // in place on the thread.
    if (Context() && CudaGetCurrentContext() == Context())
        CudaPopThreadContexts();
    ReleaseProcessLock();
    interopBuffers.clear();
    usedBuffers.clear();
    context.reset();
    cacheMutex.Close();
    stream.reset();
}

int32_t CudaUsableDeviceCount(int32_t shareType)
{
    // A counted hold for the whole count: a device dropped on another thread
    // meanwhile cannot unload the library under this scan.
    std::unique_ptr<CudaLibraryRef> hold;
    try {
        hold = std::make_unique<CudaLibraryRef>();
    } catch (...) {
        return 0;
    }
    if (!CudaLoaded(false) || !CudaGloballyEnabled())
        return 0;
    std::vector<CU_Device> list;
    try {
        CUDADevice::EnsureGuardBlock();
        list = EnumerateCudaDevices(0);
    } catch (...) {
        CUDADevice::DeletePendingGuard();
        return -1;
    }
    std::erase_if(list, [](const CU_Device& r) { return !r.Enabled; });
    if (shareType == 5 || shareType == 6)
        std::erase_if(list, [](const CU_Device& r) { return !r.OpenGLSharing; });
    // The probe below reads the same settings file, so the guard must be removed first.
    CUDADevice::DeletePendingGuard();
    const int32_t count = static_cast<int32_t>(list.size());
    if (count == 0)
        return 0;
    try {
        // The probe creates no context and writes no settings; it takes the top-ranked usable
        // device. If only the second of two enabled devices shares with OpenGL, the count is 1,
        // but the probe picks the first and the result is 0.
        CUDADevice probe(nullptr, 0, "context=no", false);
        if ((shareType == 5 || shareType == 6) && !probe.OpenGLSharing)
            return 0;
    } catch (...) {
        return -1;
    }
    return count;
}

} // namespace VQ::GPGPU
