// GLX contexts of the OpenGL back end: records, pbuffer contexts and the
// hidden window.
#include "gpgpu/OpenGLContext.h"

// GLEW's header comes before any other GL header.
#include "gpgpu/OpenGLApi.h"

#include <GL/glx.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/Exception.h"

namespace VQ::GL {

namespace {

using CreateContextAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

constexpr int kContextMajor = 0x2091;        // GLX_CONTEXT_MAJOR_VERSION_ARB
constexpr int kContextMinor = 0x2092;        // GLX_CONTEXT_MINOR_VERSION_ARB
constexpr int kContextFlags = 0x2094;        // GLX_CONTEXT_FLAGS_ARB
constexpr int kContextProfile = 0x9126;      // GLX_CONTEXT_PROFILE_MASK_ARB
constexpr int kCoreProfile = 0x1;            // GLX_CONTEXT_CORE_PROFILE_BIT_ARB
constexpr int kForwardCompatible = 0x2;      // GLX_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB

// Written only under displayMutex, in ProcessDisplay().
Display* processDisplay = nullptr;
std::mutex displayMutex;
std::atomic<int32_t> windowCount{0};

Display* DisplayOf(const ContextRecord& r)
{
    return r.display ? static_cast<Display*>(r.display) : static_cast<Display*>(ProcessDisplay());
}

bool HasGlxExtension(Display* d, const char* name)
{
    // One GLX extension name can begin another, as GLX_ARB_create_context begins
    // GLX_ARB_create_context_profile, so a plain substring search would report the shorter one
    // wrongly.
    return HasWord(glXQueryExtensionsString(d, DefaultScreen(d)), name);
}

// An RGBA configuration that can draw to pbuffers and windows, 8 bits a
// channel for the integer classes and float components for the float ones
// where the server offers them.
GLXFBConfig ChooseConfig(Display* d, int pixelClass)
{
    // Class 0 gives 8 bits, class 3 gives 32 and the others 16, but the value is used only with a
    // float configuration. Class 1, or a float class on a server without the extension, asks for
    // 8.
    const int bits = pixelClass == 0 ? 8 : pixelClass == 3 ? 32 : 16;
    const bool floatClass = pixelClass == 2 || pixelClass == 3;
    const bool floatConfig = floatClass && HasGlxExtension(d, "GLX_ARB_fbconfig_float");
    // GLX treats the colour sizes as minimums, so the configuration found may have more bits than
    // asked for.
    int attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT | GLX_WINDOW_BIT,
                        GLX_RENDER_TYPE, floatConfig ? 0x00000004 /* GLX_RGBA_FLOAT_BIT_ARB */ : GLX_RGBA_BIT,
                        GLX_RED_SIZE, floatConfig ? bits : 8,
                        GLX_GREEN_SIZE, floatConfig ? bits : 8,
                        GLX_BLUE_SIZE, floatConfig ? bits : 8,
                        GLX_ALPHA_SIZE, floatConfig ? bits : 8,
                        GLX_DEPTH_SIZE, 0,
                        GLX_STENCIL_SIZE, 0,
                        None};
    int n = 0;
    GLXFBConfig* list = glXChooseFBConfig(d, DefaultScreen(d), attributes, &n);
    // GLX sorts the list with the best match first. Freeing the array below does not invalidate
    // the configuration handle taken from it.
    GLXFBConfig chosen = (list && n > 0) ? list[0] : nullptr;
    if (list)
        XFree(list);
    return chosen;
}

} // namespace

bool HasGlxExtension(void* display, const char* name)
{
    Display* d = display ? static_cast<Display*>(display) : static_cast<Display*>(ProcessDisplay());
    return HasGlxExtension(d, name);
}

void* ProcessDisplay()
{
    // Held across the open, so two threads arriving together cannot open two connections. A failed
    // open leaves the pointer null, and the next call tries again.
    std::lock_guard<std::mutex> lock(displayMutex);
    if (!processDisplay) {
        processDisplay = XOpenDisplay(nullptr);
        if (!processDisplay)
            throw VQ::Exception("window creation error", "XOpenDisplay failed");
    }
    return processDisplay;
}

ContextRecord ContextRecord::Current()
{
    ContextRecord r;
    r.context = glXGetCurrentContext();
    r.drawable = glXGetCurrentDrawable();
    r.display = glXGetCurrentDisplay();
    return r;
}

bool HasCurrentContext() { return glXGetCurrentContext() != nullptr; }

bool ContextRecord::IsCurrent() const
{
    // Compares with the calling thread only. With no context current GLX returns null for both, so
    // the all-null record counts as current then.
    return glXGetCurrentContext() == context && glXGetCurrentDrawable() == drawable;
}

void ContextRecord::MakeCurrent() const
{
    if (IsCurrent())
        return;
    Display* d = static_cast<Display*>(display);
    if (!context) {
        // Releasing: on the display of whatever is current.
        d = glXGetCurrentDisplay();
        // No display means that this thread has no current context, so there is nothing to
        // release.
        if (!d)
            return;
        if (!glXMakeContextCurrent(d, None, None, nullptr))
            throw VQ::Exception("pbuffer error", "glXMakeContextCurrent() failed.");
        return;
    }
    if (!d)
        d = static_cast<Display*>(ProcessDisplay());
    if (!glXMakeContextCurrent(d, drawable, drawable, static_cast<GLXContext>(context)))
        throw VQ::Exception("pbuffer error", "glXMakeContextCurrent() failed.");
}

// Overwrites the record without destroying what it held, so an object that already has a context
// must go through Release() first, as EnsureSize does.
void PbufferContext::Create(uint64_t w, uint64_t h, int pixelClass, const ContextRecord& share, uint32_t flags,
                            int major, int minor, int)
{
    width = w;
    height = h;
    major_ = major;
    minor_ = minor;
    const ContextRecord current = ContextRecord::Current();
    const ContextRecord& with = (flags & kShareCurrent) ? current : share;
    // Contexts can share objects only on one X server, so the display follows the context shared
    // with.
    Display* d = with.context ? DisplayOf(with) : static_cast<Display*>(ProcessDisplay());

    GLXFBConfig config = ChooseConfig(d, pixelClass);
    if (!config)
        throw VQ::Exception("pbuffer creation error", "Couldn't find a suitable pixel format.");
    // A zero size becomes 1 here, while the width and height fields keep the size asked for.
    const int pbufferAttributes[] = {GLX_PBUFFER_WIDTH, static_cast<int>(w < 1 ? 1 : w),
                                     GLX_PBUFFER_HEIGHT, static_cast<int>(h < 1 ? 1 : h),
                                     GLX_PRESERVED_CONTENTS, True, None};
    GLXPbuffer pb = glXCreatePbuffer(d, config, pbufferAttributes);
    if (!pb)
        throw VQ::Exception("pbuffer creation error", "glXCreatePbuffer() failed.");

    GLXContext shareContext = static_cast<GLXContext>(with.context);
    GLXContext context = nullptr;
    // A version requested from a server without the extension falls through to
    // glXCreateNewContext, where the driver picks the version. The extension is checked first
    // because glXGetProcAddressARB may return a pointer even for an unsupported function.
    if ((major != 0 || minor != 0) && HasGlxExtension(d, "GLX_ARB_create_context")) {
        auto create = reinterpret_cast<CreateContextAttribs>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
        // The version pairs fill slots 0 to 3, and two optional pairs can fill 4 to 7, so slot 8
        // always remains None and ends the list.
        int attributes[9] = {kContextMajor, major, kContextMinor, minor, None, None, None, None, None};
        int n = 4;
        // Version 2.1 gets neither optional pair, 3.1 only the forward-compatible flag, and 3.2 or
        // 4.0 also the core profile if the server lists that extension.
        const bool atLeast32 = major > 3 || (major == 3 && minor >= 2);
        if (HasGlxExtension(d, "GLX_ARB_create_context_profile") && atLeast32) {
            attributes[n++] = kContextProfile;
            attributes[n++] = kCoreProfile;
        }
        if (major >= 3) {
            attributes[n++] = kContextFlags;
            attributes[n++] = kForwardCompatible;
        }
        if (create)
            context = create(d, config, shareContext, True, attributes);
        if (!context) {
            glXDestroyPbuffer(d, pb);
            throw VQ::Exception("pbuffer creation error", "glXCreateContextAttribsARB() failed.");
        }
    } else {
        context = glXCreateNewContext(d, config, GLX_RGBA_TYPE, shareContext, True);
        if (!context) {
            glXDestroyPbuffer(d, pb);
            throw VQ::Exception("pbuffer creation error", "glXCreateNewContext() failed.");
        }
    }
    // Handles are stored only once both pbuffer and context exist. Each failure above destroys the
    // pbuffer itself, since Release() would not know of it.
    pbuffer = pb;
    fbconfig = config;
    record.context = context;
    record.drawable = pb;
    record.display = d;
    record.associated = false;
    textureBindable = false;
    released = false;
}

// Once a context exists, share, flags and the version arguments are ignored: the new context
// shares through the keeper and uses the version stored by Create.
void PbufferContext::EnsureSize(uint64_t w, uint64_t h, int pixelClass, const ContextRecord& share, uint32_t flags,
                                int major, int minor, int gpuIndex)
{
    if (!record.context) {
        Create(w, h, pixelClass, share, flags, major, minor, gpuIndex);
        return;
    }
    if (w <= width && h <= height)
        return;
    // Each side grows on its own and never shrinks: 256 x 64 asked for 128 x 128 becomes 256 x
    // 128.
    const uint64_t nw = w > width ? w : width;
    const uint64_t nh = h > height ? h : height;
    const bool wasCurrent = record.IsCurrent();
    // Shared objects live while some context of the group exists. If this context were the only
    // one, destroying it would lose them, so the keeper bridges the gap until the larger one is
    // made.
    PbufferContext keeper;
    keeper.Create(16, 16, pixelClass, record, 0, major_, minor_, gpuIndex);
    try {
        Release();
        Create(nw, nh, pixelClass, keeper.record, 0, major_, minor_, gpuIndex);
    } catch (...) {
        keeper.Release();
        throw;
    }
    // Release() left the thread with no current context, so the earlier state is restored here.
    if (wasCurrent)
        record.MakeCurrent();
    keeper.Release();
}

void PbufferContext::Release()
{
    Display* d = static_cast<Display*>(record.display);
    if (record.context) {
        // GLX defers destroying a context that is still current, so it is released from this
        // thread first.
        if (record.IsCurrent())
            ContextRecord{}.MakeCurrent();
        glXDestroyContext(d, static_cast<GLXContext>(record.context));
    }
    // The handles are tested separately and cleared below, so releasing an empty or already
    // released object does nothing.
    if (pbuffer)
        glXDestroyPbuffer(d, pbuffer);
    record = ContextRecord{};
    pbuffer = 0;
    released = false;
    textureBindable = false;
}

void HiddenWindow::Create(int32_t w, int32_t h, const ContextRecord& share, bool shareCurrent)
{
    const ContextRecord current = ContextRecord::Current();
    const ContextRecord& with = shareCurrent ? current : share;
    Display* d = with.context ? DisplayOf(with) : static_cast<Display*>(ProcessDisplay());
    GLXFBConfig config = ChooseConfig(d, 0);
    if (!config)
        throw VQ::Exception("window creation error", "ChoosePixelFormat failed");
    XVisualInfo* visual = glXGetVisualFromFBConfig(d, config);
    if (!visual)
        throw VQ::Exception("window creation error", "SetPixelFormat failed");
    const Window root = RootWindow(d, visual->screen);
    XSetWindowAttributes attributes{};
    // A window whose visual differs from its parent's needs its own colormap and border pixel. The
    // inherited defaults would make XCreateWindow fail with BadMatch.
    attributes.colormap = XCreateColormap(d, root, visual->visual, AllocNone);
    attributes.border_pixel = 0;
    // Never mapped: the window exists only to own a drawable for the context.
    const Window win = XCreateWindow(d, root, 0, 0, w > 0 ? w : 1, h > 0 ? h : 1, 0, visual->depth, InputOutput,
                                     visual->visual, CWColormap | CWBorderPixel, &attributes);
    XFree(visual);
    if (!win) {
        XFreeColormap(d, attributes.colormap);
        throw VQ::Exception("window creation error", "CreateWindow failed");
    }
    // Counted as soon as the window exists, before the context is made, because Release() counts
    // down for every window it destroys, also on the failure path below.
    ++windowCount;
    window = win;
    colormap = attributes.colormap;
    width = w;
    height = h;
    GLXContext context = glXCreateNewContext(d, config, GLX_RGBA_TYPE, static_cast<GLXContext>(with.context), True);
    // Set before the context is checked, because Release() needs the display to destroy the
    // window.
    record.display = d;
    if (!context) {
        Release();
        throw VQ::Exception("pbuffer creation error", "glXCreateNewContext() failed.");
    }
    record.context = context;
    record.drawable = win;
}

void HiddenWindow::Release()
{
    Display* d = static_cast<Display*>(record.display);
    if (record.context) {
        if (record.IsCurrent())
            ContextRecord{}.MakeCurrent();
        glXDestroyContext(d, static_cast<GLXContext>(record.context));
    }
    // Tested apart from the context, so a window whose context could not be made is still
    // destroyed.
    if (window) {
        XDestroyWindow(d, window);
        if (colormap)
            XFreeColormap(d, colormap);
        // Xlib buffers requests, so without a flush the destruction could wait until some later
        // call on this connection.
        XFlush(d);
        --windowCount;
    }
    record = ContextRecord{};
    window = 0;
    colormap = 0;
}

int32_t HiddenWindow::Count() { return windowCount; }

} // namespace VQ::GL
