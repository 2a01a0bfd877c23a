// The OpenGL contexts a device works in, on GLX: a record of a context and
// its drawable, a context of its own over a small pbuffer (or a context of a
// requested version made with glXCreateContextAttribsARB), and a hidden
// window whose legacy context starts GLEW and tells the version.
//
// GLX shares objects only when a context is made (there is no later
// share-lists call), so every context here is created sharing with the one
// it must share with. GLX has no render-to-texture and no GPU affinity or
// association: render targets use framebuffer objects and the GPU index is
// not used.
#pragma once
#include <cstdint>

namespace VQ::GL {

// A context and the drawable it is made current on. The display is the X
// connection both belong to (null for the all-null record, which stands for
// no context being current).
struct ContextRecord {
    void* context = nullptr;     // GLXContext
    unsigned long drawable = 0;  // GLXDrawable
    void* display = nullptr;     // Display*
    bool associated = false;     // never set on GLX

    // The calling thread's current context.
    static ContextRecord Current();
    // Makes this record current on the calling thread; nothing when it
    // already is. The all-null record releases the current context.
    // Throws "pbuffer error".
    void MakeCurrent() const;
    bool IsCurrent() const;
    bool HasContext() const { return context != nullptr; }

    friend bool operator==(const ContextRecord& a, const ContextRecord& b)
    {
        return a.context == b.context && a.drawable == b.drawable;
    }
};

bool HasCurrentContext();

// True when the GLX server of display (the process display when null)
// lists the extension.
bool HasGlxExtension(void* display, const char* name);

// The process's X connection for the contexts the back end makes; opened on
// first use and kept for the process. Throws "window creation error".
void* ProcessDisplay();

// A context of the device's own over a pbuffer of width x height.
struct PbufferContext {
    ContextRecord record;
    unsigned long pbuffer = 0;  // GLXPbuffer
    bool textureBindable = false;
    bool released = false;
    uint64_t width = 0, height = 0;
    void* fbconfig = nullptr;

    enum Flags : uint32_t { kShareCurrent = 1, kBindable = 8 };

    // Makes the pbuffer and its context, sharing objects with share's
    // context (or the current one with kShareCurrent). With a version
    // (major or minor not 0) and GLX_ARB_create_context, the context is made
    // with glXCreateContextAttribsARB for that version (core profile from 3.2
    // when the profile extension exists, forward compatible from 3.0).
    // Throws "pbuffer creation error".
    void Create(uint64_t width, uint64_t height, int pixelClass, const ContextRecord& share, uint32_t flags,
                int major, int minor, int gpuIndex);
    // Grows to at least width x height, keeping the shared objects alive
    // through a temporary context that shares with this one.
    void EnsureSize(uint64_t width, uint64_t height, int pixelClass, const ContextRecord& share, uint32_t flags,
                    int major, int minor, int gpuIndex);
    void Release();

private:
    int major_ = 0, minor_ = 0;
};

// A window that is never mapped, with a legacy context. The count of live
// windows stands in for the registered window class.
struct HiddenWindow {
    ContextRecord record;
    unsigned long window = 0;
    unsigned long colormap = 0;
    int32_t width = 0, height = 0;

    // Throws "window creation error" or "pbuffer creation error".
    void Create(int32_t width, int32_t height, const ContextRecord& share, bool shareCurrent);
    void Release();
    // Hidden windows alive in the process.
    static int32_t Count();
};

} // namespace VQ::GL
