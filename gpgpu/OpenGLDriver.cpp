// The OpenGL instance of the compute-driver table: device creation and its
// end, uses and contexts, program slots, and the slots OpenGL leaves
// trivial.
#include "gpgpu/OpenGLDriver.h"

#include <memory>
#include <mutex>

#include "gpgpu/OpenGLBuffer.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLProgram.h"

namespace VQ::GPGPU {

namespace {
// Guards both strings below. The setter and the two getters take this lock, and the getters return
// copies made while they hold it.
std::mutex textsMutex;
std::string firstVendor, firstRenderer;
} // namespace

void FirstVendorTexts(const std::string& vendor, const std::string& renderer)
{
    std::lock_guard<std::mutex> lock(textsMutex);
    // Each text is latched on its own by the first non-empty value. A call with ("", "R1") fixes
    // the renderer and leaves the vendor open for a later call.
    if (firstVendor.empty())
        firstVendor = vendor;
    if (firstRenderer.empty())
        firstRenderer = renderer;
}

std::string FirstVendor()
{
    std::lock_guard<std::mutex> lock(textsMutex);
    return firstVendor;
}

std::string FirstRenderer()
{
    std::lock_guard<std::mutex> lock(textsMutex);
    return firstRenderer;
}

void* Driver_GL_CreateDevice(Host*, const Rect*, const PixelFormat*, void* share, int32_t shareType,
                             const char* options)
{
    auto device = std::make_unique<GLDevice>(share, shareType, options);
    // Without GLSL there is nothing this back end can run: no device, and
    // no error either.
    const GL::ContextRecord caller = GL::ContextRecord::Current();
    // The GLSL tests need the device's context current, so the caller's context is recorded just
    // before and put back before either return.
    device->Activate();
    const bool glsl = GLEW_VERSION_2_0 || (GL::Ext("GL_ARB_shading_language_100") && GL::Ext("GL_ARB_shader_objects") &&
                                           GL::Ext("GL_ARB_vertex_shader") && GL::Ext("GL_ARB_fragment_shader"));
    caller.MakeCurrent();
    // The unique_ptr still owns the device here, so this return destroys it. Only release() below
    // hands it to the host, which ends it through Driver_GL_DestroyDevice.
    if (!glsl)
        return nullptr;
    return device.release();
}

void Driver_GL_DestroyDevice(Host*, void* device) { delete static_cast<GLDevice*>(device); }

void Driver_GL_BeginUse(Host*, void* device) { static_cast<GLDevice*>(device)->BeginUse(); }

void Driver_GL_Activate(Host*, void* device) { static_cast<GLDevice*>(device)->Activate(); }

void Driver_GL_EndUse(Host*, void* device)
{
    auto* d = static_cast<GLDevice*>(device);
    // Flushing the cache and freeing programs act on the current context, so the device's own must
    // come first. The saved context goes back last, once no GL work is left.
    d->Activate();
    d->cache.Flush();
    d->FreeCachedPrograms();
    d->saved.MakeCurrent();
}

void Driver_GL_ReleaseCaches(Host*, void* device)
{
    // Unlike Driver_GL_EndUse, this keeps the cached programs and leaves the device's context
    // current.
    auto* d = static_cast<GLDevice*>(device);
    d->Activate();
    d->cache.Flush();
}

// The record is on the heap and belongs to the host until Driver_GL_RestoreContext, which frees
// it. Each record may therefore be restored only once.
void* Driver_GL_SaveContext(Host*) { return new GL::ContextRecord(GL::ContextRecord::Current()); }

void Driver_GL_RestoreContext(Host*, void* context)
{
    if (!context)
        return;
    std::unique_ptr<GL::ContextRecord> saved(static_cast<GL::ContextRecord*>(context));
    try {
        saved->MakeCurrent();
    } catch (...) {
        // The slot cannot report; the record is freed either way and the
        // thread keeps the context it has.
    }
}

void Driver_GL_ReleaseThreadContexts(Host*) { GL::ContextRecord{}.MakeCurrent(); }

namespace {

void* BuildFrom(void* device, const char* fragment, const char* vertex)
{
    static_cast<GLDevice*>(device)->Activate();
    // Build throws on a text that does not compile or link. The unique_ptr then frees the
    // half-built program while the device's context is still current.
    auto program = std::make_unique<GL::SL::Program>();
    program->Build(fragment, vertex);
    return program.release();
}

} // namespace

void* Driver_GL_BuildProgram(Host*, void* device, const void* source, uint64_t, const char*, const KernelParam*)
{
    // The length is not passed on, so the source must end with a NUL. The null vertex text lets
    // Build generate a vertex stage.
    return BuildFrom(device, static_cast<const char*>(source), nullptr);
}

void* Driver_GL_BuildProgramText(Host*, void* device, const char* text, const char* second, const char*,
                                 const KernelParam*)
{
    return BuildFrom(device, text, second);
}

void Driver_GL_FreeProgram(Host*, void* device, void* program)
{
    // GL program and shader names are deleted in whatever context is current, so the device's must
    // be.
    static_cast<GLDevice*>(device)->Activate();
    delete static_cast<GL::Program*>(program);
}

namespace {

bool AlwaysTrue(Host*, void*, const PixelFormat*, int32_t) { return true; }
int32_t NoProgramInfo(Host*, void*, void*, int32_t, void*) { return -1; }
void NoSetProgramInfo(Host*, void*, void*, int32_t, int32_t, void*) {}

// The entries are matched to the DriverOps fields by position alone. A field added or moved there
// needs the same change here, and two neighbours of the same signature can be swapped without a
// compile error.
const DriverOps kOpenGLDriver = {
    &Driver_GL_CreateDevice,
    &Driver_GL_DestroyDevice,
    &Driver_GL_BeginUse,
    &Driver_GL_Activate,
    &Driver_GL_EndUse,
    &Driver_GL_ReleaseCaches,
    &Driver_GL_GetInfo,
    &Driver_GL_Control,
    &Driver_GL_SaveContext,
    &Driver_GL_RestoreContext,
    &Driver_GL_ReleaseThreadContexts,
    &AlwaysTrue,
    &Driver_GL_CreateTempBuffer,
    &Driver_GL_WrapHostMemory,
    &Driver_GL_CreateBuffer,
    &Driver_GL_CreateMeshBuffer,
    &Driver_GL_FreeBuffer,
    &Driver_GL_BeginAccess,
    &Driver_GL_EndAccess,
    &Driver_GL_SetStorage,
    &Driver_GL_CopyBuffer,
    &Driver_GL_ClearBuffer,
    &Driver_GL_GetBufferInfo,
    &Driver_GL_BufferControl,
    &Driver_GL_BuildProgram,
    &Driver_GL_BuildProgramText,
    &Driver_GL_FreeProgram,
    &NoProgramInfo,
    &NoSetProgramInfo,
    &Driver_GL_Launch,
    &Driver_GL_LaunchEx,
};

} // namespace

const DriverOps& OpenGLDriver() { return kOpenGLDriver; }

} // namespace VQ::GPGPU
