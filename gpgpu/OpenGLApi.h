// What every file of the OpenGL back end shares: the GL entry points (GLEW),
// the error check that turns a pending GL error into an exception, the
// pipeline drain, and the feature tests read from GLEW's flags of the
// context that was current when GLEW was last initialised.
//
// X11 and GLX headers stay out of here: their macros (None, Bool, Status)
// would leak into every file that includes this one.
#pragma once
#include <GL/glew.h>

#include <string>

namespace VQ::GL {

// The GLU text of a GL error code ("invalid operation" ...).
std::string ErrorText(GLenum error);
// Throws "GL error: <text>" when a GL error is pending.
void CheckError();
// As CheckError, but GL_INVALID_OPERATION passes.
void CheckErrorTolerant();
// Drops every pending GL error.
void ClearErrors();
// Waits in the server until the work queued so far is done: a fence with
// fence sync, else glFinish.
void Finish();

// GLEW is initialised once per process from inside a current context, and
// again when a device has made the context it will work in.
void InitExtensions();
bool GlewReady();
void ForgetExtensions();

// The context has no OpenGL 3.0: the fixed pipeline and the legacy paths.
bool FixedFunction();
// Framebuffer objects with the core entry points (OpenGL 3.0 or
// GL_ARB_framebuffer_object).
bool HasFramebufferObjects();
bool HasBlit();
bool HasHalfFloatPixels();
bool HasFloatTextures();
bool HasFenceSync();
bool HasTextureSwizzle();
bool HasTimerQuery();
bool HasClEvent();
bool HasTextureRg();
bool HasBgra();
bool HasAbgr();
bool HasPixelBufferObjects();
bool HasBufferObjects();
// Render-to-texture pbuffers are a WGL facility; GLX has none, so render
// targets always go through framebuffer objects.
inline bool HasRenderTexture() { return false; }

// The current context lists the extension. GLEW's own flags cannot be used:
// looking for every entry point (which core contexts need) sets the flag of
// any extension whose functions the library merely exports.
bool Ext(const char* name);

// True when list (names separated by blanks) holds name as a whole word.
bool HasWord(const char* list, const char* name);

} // namespace VQ::GL
