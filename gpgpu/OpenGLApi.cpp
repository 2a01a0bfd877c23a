// The GL error check, the pipeline drain and the feature tests.
#include "gpgpu/OpenGLApi.h"

#include <GL/glu.h>

#include <atomic>
#include <cstring>

#include "host/Exception.h"

namespace VQ::GL {

namespace {
std::atomic<bool> glewReady{false};
}

std::string ErrorText(GLenum error)
{
    const GLubyte* text = gluErrorString(error);
    if (text)
        return reinterpret_cast<const char*>(text);
    return "unknown error " + std::to_string(error);
}

void CheckError()
{
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR)
        throw VQ::Exception("GL error", ErrorText(e));
}

void CheckErrorTolerant()
{
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR && e != GL_INVALID_OPERATION)
        throw VQ::Exception("GL error", ErrorText(e));
}

void ClearErrors()
{
    // A context without a current binding answers GL_INVALID_OPERATION for
    // ever; a bounded loop cannot hang on it.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

void Finish()
{
    if (HasFenceSync()) {
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        CheckError();
        glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
        glDeleteSync(sync);
        CheckError();
    } else {
        glFinish();
        CheckError();
    }
}

void InitExtensions()
{
    if (glewReady)
        return;
    // Core contexts list their extensions only through glGetStringi, which
    // GLEW uses when it is told to look for every entry point.
    glewExperimental = GL_TRUE;
    const GLenum e = glewInit();
    // glewInit's own query of the extension string may leave an error in a
    // core context; it says nothing about the context.
    ClearErrors();
    if (e != GLEW_OK)
        throw VQ::Exception("GLEW initialization error", reinterpret_cast<const char*>(glewGetErrorString(e)));
    glewReady = true;
}

bool GlewReady() { return glewReady; }
void ForgetExtensions() { glewReady = false; }

bool FixedFunction() { return !GLEW_VERSION_3_0; }
bool HasFramebufferObjects() { return GLEW_VERSION_3_0 || Ext("GL_ARB_framebuffer_object"); }
bool HasBlit() { return HasFramebufferObjects(); }
bool HasHalfFloatPixels() { return GLEW_VERSION_3_0 || Ext("GL_ARB_half_float_pixel") || Ext("GL_NV_half_float"); }
bool HasFloatTextures() { return GLEW_VERSION_3_0 || Ext("GL_ARB_texture_float") || Ext("GL_ATI_texture_float"); }
bool HasFenceSync() { return GLEW_VERSION_3_2 || Ext("GL_ARB_sync"); }
bool HasTextureSwizzle() { return GLEW_VERSION_3_3 || Ext("GL_ARB_texture_swizzle") || Ext("GL_EXT_texture_swizzle"); }
bool HasTimerQuery() { return GLEW_VERSION_3_3 || Ext("GL_ARB_timer_query") || Ext("GL_EXT_timer_query"); }
bool HasClEvent() { return Ext("GL_ARB_cl_event"); }
bool HasTextureRg() { return GLEW_VERSION_3_1 || Ext("GL_ARB_texture_rg"); }
bool HasBgra() { return GLEW_VERSION_1_2 || Ext("GL_EXT_bgra"); }
bool HasAbgr() { return Ext("GL_EXT_abgr"); }
bool HasPixelBufferObjects() { return GLEW_VERSION_2_1 || Ext("GL_ARB_pixel_buffer_object") || Ext("GL_EXT_pixel_buffer_object"); }
bool HasBufferObjects() { return GLEW_VERSION_1_5 || Ext("GL_ARB_pixel_buffer_object"); }

bool Ext(const char* name) { return glewGetExtension(name) == GL_TRUE; }

bool HasWord(const char* list, const char* name)
{
    if (!list || !name || !*name)
        return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == '\0' || p[n] == ' ';
        if (startOk && endOk)
            return true;
    }
    return false;
}

} // namespace VQ::GL
