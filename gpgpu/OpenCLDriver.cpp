// The OpenCL instance of the compute-driver table: device creation and its
// end, and the slots OpenCL leaves trivial.
#include "gpgpu/OpenCLDriver.h"

#include "gpgpu/OpenCLDevice.h"

namespace VQ::GPGPU {

void* Driver_OpenCL_CreateDevice(Host*, const Rect*, const PixelFormat*, void* share, int32_t shareType,
                                 const char* options)
{
    return new OpenCLDevice(share, shareType, options, true);
}

void Driver_OpenCL_DestroyDevice(Host*, void* device) { delete static_cast<OpenCLDevice*>(device); }

void Driver_OpenCL_EndUse(Host*, void* device)
{
    auto* d = static_cast<OpenCLDevice*>(device);
    d->EndUse(false);
    d->RaiseDeferredError();
}

namespace {

void Nothing(Host*, void*) {}
void* NoContext(Host*) { return nullptr; }
void NoRestore(Host*, void*) {}
void NoThreadContexts(Host*) {}
Buffer* NoMesh(Host*, void*, const Rect*, const PixelFormat*) { return nullptr; }
void NoEndAccess(Host*, void*, Buffer*) {}
int32_t NoRunEx(Host*, void*, void*, const Rect*, Buffer*, Buffer*, Buffer* const*, uint64_t, const KernelParam*)
{
    return 0;
}

const DriverOps kOpenCLDriver = {
    &Driver_OpenCL_CreateDevice,
    &Driver_OpenCL_DestroyDevice,
    &Nothing,  // BeginUse
    &Nothing,  // Activate
    &Driver_OpenCL_EndUse,
    &Driver_OpenCL_ReleaseCaches,
    &Driver_OpenCL_GetInfo,
    &Driver_OpenCL_Control,
    &NoContext,
    &NoRestore,
    &NoThreadContexts,
    &Driver_OpenCL_SupportsFormat,
    &Driver_OpenCL_CreateTempBuffer,
    &Driver_OpenCL_WrapHostMemory,
    &Driver_OpenCL_CreateBuffer,
    &NoMesh,
    &Driver_OpenCL_FreeBuffer,
    &Driver_OpenCL_BeginAccess,
    &NoEndAccess,
    &Driver_OpenCL_SetStorage,
    &Driver_OpenCL_CopyBuffer,
    &Driver_OpenCL_ClearBuffer,
    &Driver_OpenCL_GetBufferInfo,
    &Driver_OpenCL_BufferControl,
    &Driver_OpenCL_BuildCallerProgram,
    &Driver_OpenCL_BuildCallerProgramText,
    &Driver_OpenCL_FreeProgram,
    &Driver_OpenCL_GetProgramInfo,
    &Driver_OpenCL_SetProgramInfo,
    &Driver_OpenCL_RunProgram,
    &NoRunEx,
};

} // namespace

const DriverOps& OpenCLDriver() { return kOpenCLDriver; }

} // namespace VQ::GPGPU
