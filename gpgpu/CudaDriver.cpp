// The CUDA instance of the compute-driver table: device creation and its
// uses, the thread-context slots, and the slots CUDA leaves trivial.
#include "gpgpu/CudaDriver.h"

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"

namespace VQ::GPGPU {

void* Driver_CU_CreateDevice(Host*, const Rect*, const PixelFormat*, void* share, int32_t shareType,
                             const char* options)
{
    return new CUDADevice(share, shareType, options, true);
}

void Driver_CU_DestroyDevice(Host*, void* device) { delete static_cast<CUDADevice*>(device); }

void Driver_CU_MakeCurrent(Host*, void* device) { static_cast<CUDADevice*>(device)->MakeCurrent(); }

void Driver_CU_EndUse(Host*, void* device)
{
    auto* d = static_cast<CUDADevice*>(device);
    d->EndUse(false);
    d->RaiseDeferredError();
}

void Driver_CU_ReleaseCaches(Host*, void* device)
{
    auto* d = static_cast<CUDADevice*>(device);
    for (CUDABuffer* b : d->interopBuffers)
        b->Unmap(*d);
    d->bufferCache.Flush();
}

namespace {

// The context slots take no device and never throw: they act only where a
// driver and a device are present, holding the library meanwhile so that a
// device dropped on another thread cannot unload it under them.
template <class F>
void WithDriver(F&& act)
{
    try {
        CudaLibraryRef hold;
        if (CudaLoaded(false) && CudaCapableDeviceExists(10))
            act();
    } catch (...) {
    }
}

} // namespace

void* Driver_CU_SaveContext(Host*)
{
    void* context = nullptr;
    WithDriver([&] { context = CudaGetCurrentContext(); });
    return context;
}

void Driver_CU_RestoreContext(Host*, void* context)
{
    WithDriver([&] { CudaSetThreadContext(static_cast<CU::CUcontext>(context)); });
}

void Driver_CU_ReleaseThreadContexts(Host*)
{
    WithDriver([] { CudaPopThreadContexts(); });
}

namespace {

bool SupportsAny(Host*, void*, const PixelFormat*, int32_t) { return true; }
Buffer* NoMesh(Host*, void*, const Rect*, const PixelFormat*) { return nullptr; }
void NoEndAccess(Host*, void*, Buffer*) {}
int32_t NoRunEx(Host*, void*, void*, const Rect*, Buffer*, Buffer*, Buffer* const*, uint64_t, const KernelParam*)
{
    return 0;
}

const DriverOps kCudaDriver = {
    &Driver_CU_CreateDevice,
    &Driver_CU_DestroyDevice,
    &Driver_CU_MakeCurrent,  // BeginUse
    &Driver_CU_MakeCurrent,  // Activate
    &Driver_CU_EndUse,
    &Driver_CU_ReleaseCaches,
    &Driver_CU_GetInfo,
    &Driver_CU_Control,
    &Driver_CU_SaveContext,
    &Driver_CU_RestoreContext,
    &Driver_CU_ReleaseThreadContexts,
    &SupportsAny,
    &Driver_CU_CreateTempBuffer,
    &Driver_CU_WrapHostMemory,
    &Driver_CU_CreateBuffer,
    &NoMesh,
    &Driver_CU_FreeBuffer,
    &Driver_CU_BeginAccess,
    &NoEndAccess,
    &Driver_CU_SetStorage,
    &Driver_CU_CopyBuffer,
    &Driver_CU_ClearBuffer,
    &Driver_CU_GetBufferInfo,
    &Driver_CU_BufferControl,
    &Driver_CU_BuildProgram,
    &Driver_CU_BuildProgramText,
    &Driver_CU_FreeProgram,
    &Driver_CU_GetProgramInfo,
    &Driver_CU_SetProgramInfo,
    &Driver_CU_RunProgram,
    &NoRunEx,
};

} // namespace

const DriverOps& CudaDriver() { return kCudaDriver; }

} // namespace VQ::GPGPU
