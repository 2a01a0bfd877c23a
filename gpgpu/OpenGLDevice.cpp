// The OpenGL device: which contexts it makes for each share type, the
// version it asks for, the required extensions, the limits and texts it
// reads, and the contexts it makes current around a use.
#include "gpgpu/OpenGLDevice.h"

#include <cstdio>
#include <cstring>

#include "gpgpu/DeviceOptions.h"
#include "gpgpu/DriverRects.h"
#include "gpgpu/OpenGLDriver.h"
#include "gpgpu/OpenGLProgram.h"
#include "host/Exception.h"

namespace VQ::GL {

// Types outside 2 to 5, unknown values included, fall into class 0, so no input is rejected here.
int PixelClass(int32_t type)
{
    switch (type) {
    case 2:
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return 0;
    }
}

} // namespace VQ::GL

namespace VQ::GPGPU {

namespace {

std::string Text(GLenum name)
{
    // glGetString returns null on an error, and building a std::string from a null pointer is
    // undefined, so null becomes empty text.
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : std::string();
}

// Share types that may make a pbuffer context of their own: all but 1, 2
// and 3, which work in a window's or the caller's context.
bool MayCreatePbuffer(int32_t type) { return type != 1 && type != 2 && type != 3; }

// Makes the remembered context current again when construction leaves,
// normally or by an exception.
struct RestoreOnExit {
    GL::ContextRecord record;
    ~RestoreOnExit()
    {
        // A destructor is noexcept by default, so an exception escaping from here would end the
        // process, even during ordinary unwinding.
        try {
            record.MakeCurrent();
        } catch (...) {
            // Construction has nothing left to report it to.
        }
    }
};

} // namespace

// Reads the GLEW flags of the current context, so GL::InitExtensions must have run for it first.
// Each requirement is waived when the core version already includes it. The result is a string
// literal, which the caller must not free.
const char* MissingExtension()
{
    if (!GLEW_VERSION_3_0) {
        if (!GL::HasGlxExtension(nullptr, "GLX_ARB_fbconfig_float"))
            return "GLX_ARB_fbconfig_float";
        if (!(GL::Ext("GL_ARB_texture_float") || GL::Ext("GL_ATI_texture_float") || GL::Ext("GL_NV_float_buffer")))
            return "GLEW_ARB_texture_float or GLEW_ATI_texture_float or GLEW_NV_float_buffer";
    }
    if (!GLEW_VERSION_3_1 && !(GL::Ext("GL_ARB_texture_rectangle") || GL::Ext("GL_EXT_texture_rectangle") || GL::Ext("GL_NV_texture_rectangle")))
        return "GL_ARB_texture_rectangle or GL_EXT_texture_rectangle or GL_NV_texture_rectangle";
    if (!GLEW_VERSION_1_5 && !GL::Ext("GL_ARB_vertex_buffer_object"))
        return "GL_ARB_vertex_buffer_object";
    // Without GL 2.0 or the full set of shading language extensions, the assembly program
    // extensions are accepted instead, but then both the vertex and the fragment one must be
    // present.
    if (!GLEW_VERSION_2_0 && !(GL::Ext("GL_ARB_shading_language_100") && GL::Ext("GL_ARB_shader_objects") && GL::Ext("GL_ARB_vertex_shader") &&
                               GL::Ext("GL_ARB_fragment_shader"))) {
        if (!GL::Ext("GL_ARB_vertex_program"))
            return "GL_ARB_vertex_program";
        if (!GL::Ext("GL_ARB_fragment_program"))
            return "GL_ARB_fragment_program";
    }
    return nullptr;
}

GLDevice::GLDevice(void* share, int32_t shareType, const char* options) : cache(&Driver_GL_FreeBuffer)
{
    static const char* const kKeys[] = {"version=", "device="};
    ParseDeviceOptions(options, kKeys, 2, [&](int key, std::string_view value) {
        if (key == 0) {
            // Only the first two characters count: "45" gives major 4 and minor 5, and "4" gives 4
            // and 0. A value that doesn't start with a digit leaves versionGiven_ false, so
            // Construct works the version out from the context.
            if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                major_ = value[0] - '0';
                minor_ = (value.size() > 1 && value[1] >= '0' && value[1] <= '9') ? value[1] - '0' : 0;
                versionGiven_ = true;
            }
        } else {
            // Reads leading digits and stops at the first other character: "12x" gives 12, and an
            // empty value gives 0.
            gpuIndex = 0;
            for (char c : value) {
                if (c < '0' || c > '9')
                    break;
                gpuIndex = gpuIndex * 10 + (c - '0');
            }
        }
    });
    // Declared outside the try block so that it is destroyed after the handler has run ReleaseAll:
    // the caller's context comes back once the device's own contexts are gone.
    RestoreOnExit restore{GL::ContextRecord::Current()};
    // A constructor that throws never gets its destructor run, so contexts made before the failure
    // have to be released here.
    try {
        Construct(share, shareType);
    } catch (...) {
        ReleaseAll();
        throw;
    }
}

// Works in two stages, because the version and extensions can only be read from a live context. A
// first context is found or made and queried, then the pbuffer is made with the version that was
// settled, if there isn't one yet.
void GLDevice::Construct(void* share, int32_t shareType)
{
    const GL::ContextRecord none;
    const GL::ContextRecord* record = static_cast<const GL::ContextRecord*>(share);
    // The share pointer is used as a context record only for types 0, 3 and 6; for other types it
    // is never dereferenced.
    const GL::ContextRecord shareWith = (record && (shareType == 0 || shareType == 3 || shareType == 6)) ? *record : none;
    if (shareType == 1)
        shared = GL::ContextRecord::Current();
    else if (shareType == 3 && record)
        shared = *record;

    bool exists;
    if (shareType == 1 || shareType == 4)
        exists = GL::HasCurrentContext();
    else if (shareType == 0 || shareType == 3 || shareType == 6)
        exists = shareWith.HasContext();
    else
        exists = false;

    const bool mayPbuffer = MayCreatePbuffer(shareType);
    // Type 4 passes no record to share with, since shareWith is empty for it; the flag takes its
    // place.
    const uint32_t shareFlags = shareType == 4 ? uint32_t{GL::PbufferContext::kShareCurrent} : 0u;
    if (!exists) {
        window.Create(0, 0, none, GL::HasCurrentContext());
    } else if (mayPbuffer && GL::GlewReady()) {
        pbuffers[0].Create(16, 16, 0, shareWith, shareFlags, 0, 0, gpuIndex);
    }

    // Taken after the first creation step, so it holds whatever context is current at this point,
    // not necessarily the one the constructor saw.
    const GL::ContextRecord remembered = GL::ContextRecord::Current();
    RestoreOnExit restore{remembered};
    if (pbuffers[0].record.HasContext())
        pbuffers[0].record.MakeCurrent();
    else if (window.record.HasContext())
        window.record.MakeCurrent();
    else if (shared.HasContext())
        shared.MakeCurrent();

    GL::InitExtensions();

    if (!versionGiven_) {
        int major = 1, minor = 0;
        if (std::sscanf(Text(GL_VERSION).c_str(), "%d.%d", &major, &minor) != 2) {
            major = 1;
            minor = 0;
        }
        // Contexts older than 3.0 reject these two queries with an error and leave the variables
        // untouched. The -1 then shows that the version parsed from the text must stand, and the
        // errors are cleared so that a later check doesn't report them.
        GLint qMajor = -1, qMinor = -1;
        glGetIntegerv(GL_MAJOR_VERSION, &qMajor);
        GL::ClearErrors();
        glGetIntegerv(GL_MINOR_VERSION, &qMinor);
        GL::ClearErrors();
        if (qMajor >= 0 && qMinor >= 0) {
            major = qMajor;
            minor = qMinor;
        }
        // Caps the request at 4.5, so a 4.6 context yields 4.5. A 2.1 context is raised to 3.2 if
        // both GLX extensions are there, or 3.0 with only the first; 3.3 stays as it is.
        if (major > 4 || (major == 4 && minor > 5)) {
            major = 4;
            minor = 5;
        } else if (major < 3 && GL::HasGlxExtension(remembered.display, "GLX_ARB_create_context")) {
            major = 3;
            minor = GL::HasGlxExtension(remembered.display, "GLX_ARB_create_context_profile") ? 2 : 0;
        }
        major_ = major;
        minor_ = minor;
    }

    // The window served to find the version; the pbuffer now shares with it and takes over. The
    // extension state was loaded for the window's context, so it is dropped and loaded again for
    // the new one.
    if (window.record.HasContext() && mayPbuffer && !pbuffers[0].record.HasContext()) {
        pbuffers[0].Create(16, 16, 0, window.record, 0, major_, minor_, gpuIndex);
        pbuffers[0].record.MakeCurrent();
        GL::ForgetExtensions();
        GL::InitExtensions();
    }

    vendor = Text(GL_VENDOR);
    renderer = Text(GL_RENDERER);
    version = Text(GL_VERSION);
    GL::ClearErrors();
    GLint count = 0;
    // Count stays 0 if the query is not supported, which selects the single-string path below.
    // Core profiles need the indexed path, because they no longer accept GL_EXTENSIONS in
    // glGetString.
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    GL::ClearErrors();
    if (count > 0) {
        extensions.clear();
        for (GLint i = 0; i < count; ++i) {
            const GLubyte* e = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            if (!e)
                continue;
            if (!extensions.empty())
                extensions += ' ';
            extensions += reinterpret_cast<const char*>(e);
        }
    } else {
        extensions = Text(GL_EXTENSIONS);
        GL::ClearErrors();
    }
    FirstVendorTexts(vendor, renderer);

    // Stays 0 for other vendors; NVIDIA gets 2 with GL 3.2 or GL_EXT_gpu_shader4, otherwise 1.
    if (vendor.find("NVIDIA") != std::string::npos)
        vendorClass = (GLEW_VERSION_3_2 || GL::Ext("GL_EXT_gpu_shader4")) ? 2 : 1;

    if (const char* missing = MissingExtension())
        throw VQ::Exception("Unsupported OpenGL extension", missing);

    if (GLEW_VERSION_3_1 || GL::Ext("GL_ARB_texture_rectangle") || GL::Ext("GL_EXT_texture_rectangle")) {
        glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &maxWidth);
        GL::CheckError();
    }
    if (GLEW_VERSION_3_0 || GL::Ext("GL_ARB_framebuffer_object") || GL::Ext("GL_EXT_framebuffer_object")) {
        glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxHeight);
        GL::CheckError();
    } else {
        GLint dims[2] = {0, 0};
        glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
        GL::CheckError();
        maxHeight = dims[0];
    }

    remembered.MakeCurrent();
    // Reached without a pbuffer when a context existed but GLEW was not ready earlier.
    if (mayPbuffer && !pbuffers[0].record.HasContext())
        pbuffers[0].Create(16, 16, 0, shareWith, shareFlags, major_, minor_, gpuIndex);

    // With neither a pbuffer nor a window, selected stays equal to the current context until
    // BeginUse picks the shared one.
    saved = selected = GL::ContextRecord::Current();
    if (pbuffers[0].record.HasContext())
        selected = pbuffers[0].record;
    else if (window.record.HasContext())
        selected = window.record;
}

void GLDevice::ReleaseAll()
{
    staging.enabled = false;
    window.Release();
    for (auto& p : pbuffers)
        p.Release();
}

GLDevice::~GLDevice()
{
    // Buffers still waiting in the cache and built-in programs of a use
    // that never ended are freed in the device's own context while it
    // exists.
    bool programs = false;
    for (const auto& [name, entry] : builtins_)
        programs = programs || entry.program != nullptr;
    // Contexts are switched only if there is something to free.
    if ((cache.Count() > 0 || programs) && selected.HasContext()) {
        const GL::ContextRecord caller = GL::ContextRecord::Current();
        try {
            selected.MakeCurrent();
            cache.Flush();
            for (auto& [name, entry] : builtins_) {
                delete static_cast<GL::Program*>(entry.program);
                entry.program = nullptr;
            }
            caller.MakeCurrent();
        } catch (...) {
            // The device is going away; its context takes its objects along.
        }
    }
    // Programs freed above are null by now, and deleting null does nothing.
    for (auto& [name, entry] : builtins_)
        delete static_cast<GL::Program*>(entry.program);
    builtins_.clear();
    ReleaseAll();
}

// Stores the caller's context in saved, which FreeCachedPrograms makes current again. If the
// device has no context to choose, it returns with selected unchanged and switches nothing.
void GLDevice::BeginUse()
{
    saved = GL::ContextRecord::Current();
    if (pbuffers[0].record.HasContext())
        selected = pbuffers[0].record;
    else if (window.record.HasContext())
        selected = window.record;
    else if (shared.HasContext())
        selected = shared;
    else
        return;
    selected.MakeCurrent();
}

void GLDevice::Activate()
{
    if (selected.HasContext())
        selected.MakeCurrent();
}

// An adopted context is not counted as own: with neither pbuffer nor window, the returned record
// has no context.
GL::ContextRecord GLDevice::OwnContext() const
{
    if (pbuffers[0].record.HasContext())
        return pbuffers[0].record;
    if (window.record.HasContext())
        return window.record;
    return pbuffers[0].record;
}

void GLDevice::NoteFramebufferContent(GLBuffer* buffer, const IP::Rect& rect)
{
    // With either feature nothing is recorded, so FramebufferHolds answers false.
    if (GL::HasFramebufferObjects() || GL::HasRenderTexture())
        return;
    if (framebuffer_.buffer == buffer) {
        UnionRect(framebuffer_.rect, rect);
    } else {
        framebuffer_.buffer = buffer;
        framebuffer_.rect = rect;
    }
}

bool GLDevice::FramebufferHolds(const GLBuffer* buffer, const IP::Rect& rect) const
{
    // The first test keeps a null argument from matching the empty state.
    return framebuffer_.buffer && framebuffer_.buffer == buffer && RectContains(framebuffer_.rect, rect);
}

void GLDevice::ForgetFramebufferContent(const GLBuffer* buffer)
{
    // The rectangle may stay stale, since noting another buffer overwrites it.
    if (framebuffer_.buffer == buffer)
        framebuffer_.buffer = nullptr;
}

GL::Program* GLDevice::FindProgram(const std::string& name)
{
    auto it = builtins_.find(name);
    if (it == builtins_.end())
        return nullptr;
    // An entry with a null program stands for a failed build. AddProgram creates entries in that
    // state, so its caller must store the program before the name is looked up again.
    if (!it->second.program)
        throw VQ::Exception("Previous OpenGL build failure", name);
    return static_cast<GL::Program*>(it->second.program);
}

// The reference stays valid while other names are added, because std::map doesn't move its
// elements, but not past the clear in FreeCachedPrograms.
GLDevice::BuiltinEntry& GLDevice::AddProgram(const std::string& name) { return builtins_[name]; }

void GLDevice::FreeCachedPrograms()
{
    for (auto& [name, entry] : builtins_) {
        if (entry.program) {
            void* program = entry.program;
            // Cleared before the call so that the destructor can't delete the program a second
            // time if FreeProgram throws.
            entry.program = nullptr;
            entry.ops->FreeProgram(entry.host, this, program);
        }
    }
    // Also drops the entries of failed builds, so those names count as absent afterwards.
    builtins_.clear();
    saved.MakeCurrent();
}

} // namespace VQ::GPGPU
