// Running a program over a region: the input checks and uploads, binding the
// inputs and parameters, drawing a quad over the region, timing the draw,
// and the swizzle program that conversions run.
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "gpgpu/DriverRects.h"
#include "gpgpu/DriverScopes.h"
#include "gpgpu/OpenGLBuffer.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"
#include "gpgpu/OpenGLProgram.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

// Inputs index the program's unit table and the inUse marks, which have 32 entries each, so a
// count above this must be refused before either is read.
constexpr uint64_t kMaxInputs = 32;

[[noreturn]] void Refuse(const char* reason) { throw VQ::Exception("Driver_GL_RunProgram", reason); }

// Makes no program current when a scope ends.
struct ProgramOff {
    bool active;
    // Errors are cleared rather than raised because this may run while an exception unwinds, and a
    // throw from a destructor then would end the process.
    ~ProgramOff()
    {
        if (active) {
            glUseProgram(0);
            GL::ClearErrors();
        }
    }
};

// Sets the factor that takes output pixels to clip space; the vertex stage subtracts 1 afterwards.
// For an output 200 wide the factor is 0.01, so pixel 0 lands at -1, 50 at -0.5 and 200 at 1. An
// empty side gets 1 to avoid dividing by zero.
void SetViewportScale(GLint location, const GLBuffer& output)
{
    if (location < 0)
        return;
    const int32_t w = output.rect.x1 - output.rect.x0;
    const int32_t h = output.rect.y1 - output.rect.y0;
    glUniform2f(location, w > 0 ? 2.0f / static_cast<float>(w) : 1.0f, h > 0 ? 2.0f / static_cast<float>(h) : 1.0f);
    GL::CheckError();
}

// Values are matched to the program's parameters by position, not by name, and the list must end
// with a kEnd entry. The program must already be current, since glUniform writes to the current
// one.
void SetParameters(const GL::SL::Program& program, const KernelParam* params)
{
    if (!params)
        return;
    for (int i = 0; params[i].kind != KernelParam::kEnd; ++i) {
        // Tested before parameters[i] is read. Exactly 32 values followed by kEnd pass; a 33rd
        // entry is refused after the first 32 have been set.
        if (i >= GL::SL::Program::kSlots)
            Refuse("more than 32 parameters");
        const KernelParam& p = params[i];
        // Slots the program does not declare hold -1, a location GL silently ignores, so surplus
        // values do no harm.
        const GLint at = program.parameters[i];
        const auto& v = p.value;
        switch (p.kind) {
        case 1: glUniform1f(at, v[0].f); break;
        case 2: glUniform2f(at, v[0].f, v[1].f); break;
        case 3: glUniform3f(at, v[0].f, v[1].f, v[2].f); break;
        case 4: glUniform4f(at, v[0].f, v[1].f, v[2].f, v[3].f); break;
        case 5: glUniform1i(at, v[0].i); break;
        case 6: glUniform2i(at, v[0].i, v[1].i); break;
        case 7: glUniform3i(at, v[0].i, v[1].i, v[2].i); break;
        case 8: glUniform4i(at, v[0].i, v[1].i, v[2].i, v[3].i); break;
        default: continue;  // other kinds keep their position
        }
        GL::CheckError();
    }
}

// The inputs bound to their units for the length of a draw.
struct BoundTextures {
    std::vector<GLenum> units;
    std::vector<GLenum> targets;
    // Unbinds in the order of binding and leaves unit 0 active. The two vectors must grow
    // together, as one index reads both.
    ~BoundTextures()
    {
        for (size_t i = 0; i < units.size(); ++i) {
            glActiveTexture(units[i]);
            glBindTexture(targets[i], 0);
        }
        glActiveTexture(GL_TEXTURE0);
        GL::ClearErrors();
    }
};

} // namespace
} // namespace VQ::GPGPU

namespace VQ::GL {

// Draws one strip of four vertices, with the position and each coordinate set in a buffer of its
// own. A location of -1 means the program has no such attribute, and that buffer stays unfilled.
void AttributeQuad(const float corners[4], const std::vector<std::array<float, 4>>& sets, const GLint* locations)
{
    struct Objects {
        GLuint vao = 0;
        std::vector<GLuint> buffers;
        std::vector<GLint> enabled;
        // Runs on success and on a throw alike. The attributes are disabled while the vertex array
        // is still bound, because the enable flags belong to it.
        ~Objects()
        {
            for (GLint at : enabled)
                glDisableVertexAttribArray(static_cast<GLuint>(at));
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            glBindVertexArray(0);
            if (vao)
                glDeleteVertexArrays(1, &vao);
            if (!buffers.empty())
                glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
            GL::ClearErrors();
        }
    } o;
    glGenVertexArrays(1, &o.vao);
    // The vertex array must be bound before any attribute is set up, as it records the pointers
    // and enable flags that the draw reads.
    glBindVertexArray(o.vao);
    GL::CheckError();
    o.buffers.resize(sets.size() + 1);
    glGenBuffers(static_cast<GLsizei>(o.buffers.size()), o.buffers.data());
    GL::CheckError();
    auto load = [&](GLuint buffer, const float r[4], GLint at) {
        // Triangle-strip order: (x0, y0), (x0, y1), (x1, y0), (x1, y1).
        const float v[16] = {r[0], r[1], 0, 1, r[0], r[3], 0, 1, r[2], r[1], 0, 1, r[2], r[3], 0, 1};
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STATIC_DRAW);
        // The pointer refers to the buffer bound to GL_ARRAY_BUFFER at this moment, so the bind
        // above has to come first.
        glVertexAttribPointer(static_cast<GLuint>(at), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(static_cast<GLuint>(at));
        o.enabled.push_back(at);
        GL::CheckError();
    };
    if (locations[0] >= 0)
        load(o.buffers[0], corners, locations[0]);
    // Slot 0 is the position, which leaves room for 31 sets; further ones are not drawn with.
    for (size_t i = 0; i < sets.size() && i + 1 < GL::SL::Program::kSlots; ++i) {
        if (locations[1 + i] >= 0)
            load(o.buffers[1 + i], sets[i].data(), locations[1 + i]);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    GL::CheckError();
}

} // namespace VQ::GL

namespace VQ::GPGPU {

void Driver_GL_RunProgram(Host* host, GLDevice& device, Buffer* output, Buffer* const* inputs, uint64_t count,
                          const uint32_t* inUse)
{
    device.Activate();
    if (count == 0)
        return;
    if (count > kMaxInputs)
        Refuse("more than 32 inputs");
    // A null inUse counts every input as used.
    auto used = [&](uint64_t i) { return !inUse || inUse[i] != 0; };
    // With these features a draw writes straight into the output's texture, and GL leaves reading
    // a texture while rendering to it undefined. Without them, DrawInputs copies the result into
    // the output only after the draw, so the check is not needed.
    if (GL::HasFramebufferObjects() || GL::HasRenderTexture()) {
        for (uint64_t i = 0; i < count; ++i) {
            if (!used(i))
                continue;
            if (!inputs[i])
                Refuse("missing input");
            if (!output)
                Refuse("missing output");
            auto* in = static_cast<GLBuffer*>(inputs[i]);
            auto* out = static_cast<GLBuffer*>(output);
            if (in == out || (in->framebuffer.exists && out->framebuffer.exists &&
                              in->framebuffer.name == out->framebuffer.name))
                Refuse("output is an input");
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        // A null input can get this far only when it is unused or when the checks above were
        // skipped.
        if (!used(i) || !inputs[i])
            continue;
        auto* in = static_cast<GLBuffer*>(inputs[i]);
        // Only textures can be sampled, so host memory and linear buffers backed by a buffer
        // object are moved to the device first. Read-only mode is enough because the draw does not
        // write inputs.
        if ((in->kind == kKindLinear && in->bufferObject.exists) || in->kind == kKindHost)
            Driver_GL_SetStorage(host, &device, in, kModeToDeviceReadOnly);
    }
}

// Runs one launch: check and upload the inputs, open the output for access, bind the program with
// its values, then draw. A null program means a plain copy, which DrawInputs supplies. The region
// is dereferenced and must not be null.
int32_t Driver_GL_LaunchEx(Host* host, void* dev, void* program, const Rect* region, Buffer* output, Buffer* mesh,
                           Buffer* const* inputs, uint64_t count, const KernelParam* params)
{
    auto& device = *static_cast<GLDevice*>(dev);
    device.Activate();
    if (mesh)
        throw VQ::Exception("Driver_GL_RunProgramEx", "not supported");
    if (count > kMaxInputs)
        Refuse("more than 32 inputs");
    if (!output)
        Refuse("missing output");
    auto* p = static_cast<GL::SL::Program*>(program);
    // Uploads come before the output is opened and the program bound, so whatever GL state they
    // change is set again afterwards. The unit table doubles as the inUse marks, since a zero unit
    // means an unused input.
    Driver_GL_RunProgram(host, device, output, inputs, count, p ? p->units : nullptr);
    BufferAccess access(&OpenGLDriver(), host, &device, output);
    // Declared after the access so that it is destroyed first: the program is switched off before
    // access to the output ends.
    ProgramOff off{p != nullptr};
    if (p) {
        p->Bind();
        SetParameters(*p, params);
        if (!GL::FixedFunction())
            SetViewportScale(p->viewportScale, *static_cast<GLBuffer*>(output));
    }
    return GL::DrawInputs(host, device, program, *region, static_cast<GLBuffer*>(output), nullptr, inputs, count);
}

int32_t Driver_GL_Launch(Host* host, void* dev, void* program, const Rect* region, Buffer* output,
                         Buffer* const* inputs, uint64_t count, const KernelParam* params)
{
    return Driver_GL_LaunchEx(host, dev, program, region, output, nullptr, inputs, count, params);
}

} // namespace VQ::GPGPU

namespace VQ::GL {

using namespace VQ::GPGPU;

int32_t DrawInputs(Host* host, GLDevice& device, void* program, const IP::Rect& region, GLBuffer* output,
                   GLBuffer* mesh, Buffer* const* inputs, uint64_t count)
{
    device.Activate();
    if (mesh)
        throw VQ::Exception("Driver_GL_RunProgramEx", "not supported");
    if (count > kMaxInputs)
        throw VQ::Exception("Driver_GL_RunProgram", "more than 32 inputs");
    if (!output)
        throw VQ::Exception("Driver_GL_RunProgram", "missing output");
    auto* p = static_cast<SL::Program*>(program);
    ProgramOff builtinOff{false};
    // A launch arrives here with access to the output already begun, so begin and end calls on one
    // buffer nest.
    BufferAccess access(&OpenGLDriver(), host, &device, output);
    if (!p && !(FixedFunction() && output->format.type == 0)) {
        // The copy program is built on first use and kept with the device under this name, so
        // later copies only look it up.
        p = static_cast<SL::Program*>(device.FindProgram("null"));
        if (!p) {
            GLDevice::BuiltinEntry& entry = device.AddProgram("null");
            entry.ops = &OpenGLDriver();
            entry.host = host;
            entry.program = entry.ops->BuildProgram(host, &device, CopyProgramText(), 0, nullptr, nullptr);
            p = static_cast<SL::Program*>(entry.program);
        }
        p->Bind();
        // Only a program bound here is switched off here. The caller's own program stays current
        // until the caller's scope ends.
        builtinOff.active = true;
        // The generated vertex stage maps pixels to clip space through this
        // value: a built-in program needs it as much as a caller's does.
        SetViewportScale(p->viewportScale, *output);
    }

    GLuint query = 0;
    const bool timed = device.timing && HasTimerQuery();
    if (timed) {
        glGenQueries(1, &query);
        glBeginQuery(GL_TIME_ELAPSED, query);
        CheckError();
    }

    // The region relative to the output's own corner, since the quad, the viewport scale and the
    // framebuffer copy count pixels from there.
    const Rect D = [&] {
        Rect r;
        OffsetRect(region, r, Point{output->rect.x0, output->rect.y0});
        return r;
    }();
    std::vector<std::array<float, 4>> sets;
    {
        BoundTextures bound;
        for (uint64_t i = 0; i < count; ++i) {
            auto* in = static_cast<GLBuffer*>(inputs[i]);
            const GLenum unit = p ? p->units[i] : static_cast<GLenum>(GL_TEXTURE0 + i);
            if (unit == 0)
                continue;
            const bool filtered = p && ((p->inputFilterMask >> (i % 32)) & 1u);
            const GLenum minFilter = filtered ? p->minFilter : GL_NEAREST;
            const GLenum magFilter = filtered ? p->magFilter : GL_NEAREST;
            glActiveTexture(unit);
            CheckError();
            // A missing input still binds texture 0 and adds a coordinate set of zeros, so the
            // sets after it keep their places.
            const GLenum target = in ? in->texture.target : GL_TEXTURE_RECTANGLE;
            // Recorded before the bind, so the unit is cleaned up even if one of the calls below
            // raises an error.
            bound.units.push_back(unit);
            bound.targets.push_back(target);
            glBindTexture(target, in ? in->texture.name : 0);
            glTexParameteri(target, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
            glTexParameteri(target, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
            glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            CheckError();
            Rect t{0, 0, 0, 0};
            if (in)
                OffsetRect(region, t, Point{in->rect.x0, in->rect.y0});
            // Only a difference in orientation matters: two buffers flipped the same way cancel
            // out. Bit 0 is the horizontal flip and bit 1 the vertical one.
            const int32_t flips = in ? ((in->format.flags ^ output->format.flags) & 3) : 0;
            std::array<float, 4> c = {float(t.x0), float(t.y0), float(t.x1), float(t.y1)};
            // An input stored the other way round holds image row y at
            // texture row (height - 1 - y): the region is mirrored within the
            // input's rectangle, not within itself.
            if (in && (flips & 1)) {
                const float w = float(in->rect.x1 - in->rect.x0);
                c[0] = w - float(t.x0);
                c[2] = w - float(t.x1);
            }
            if (in && (flips & 2)) {
                const float h = float(in->rect.y1 - in->rect.y0);
                // For an input 100 high and rows 10 to 30, the coordinates become 90 and 70, so
                // the quad reads the mirrored rows in reverse.
                c[1] = h - float(t.y0);
                c[3] = h - float(t.y1);
            }
            sets.push_back(c);
        }
        // With no inputs the program still gets one coordinate set, holding the output's own pixel
        // positions.
        if (count == 0)
            sets.push_back({float(D.x0), float(D.y0), float(D.x1), float(D.y1)});
        // Blending is context state that outlives a draw, so it is turned off explicitly when both
        // factors are zero.
        if (p && (p->blendSource || p->blendDestination)) {
            glBlendFunc(p->blendSource, p->blendDestination);
            glEnable(GL_BLEND);
        } else {
            glDisable(GL_BLEND);
        }
        CheckError();
        float corners[4] = {float(D.x0), float(D.y0), float(D.x1), float(D.y1)};
        // An explicit destination moves only the quad's corners. The texture coordinates still
        // describe the region, so the image is stretched to fit.
        if (output->HasDestination()) {
            for (int k = 0; k < 4; ++k)
                corners[k] = static_cast<float>(output->destination[k]);
        }
        if (FixedFunction())
            throw VQ::Exception("Driver_GL_RunProgram", "not supported");
        std::array<GLint, SL::Program::kSlots> none;
        none.fill(-1);
        AttributeQuad(corners, sets, p ? p->attributes : none.data());
    }

    if (timed) {
        glEndQuery(GL_TIME_ELAPSED);
        GLuint64 elapsed = 0;
        // Asking for the result waits until the GPU has finished the draw, so timing makes each
        // launch synchronous. The count is in nanoseconds: 2500000 is stored as 0.0025 seconds.
        glGetQueryObjectui64v(query, GL_QUERY_RESULT, &elapsed);
        glDeleteQueries(1, &query);
        CheckError();
        device.lastGpuTime = static_cast<float>(static_cast<double>(elapsed) * 1e-9);
    }

    // Without render-to-texture the draw landed in the context's framebuffer, and this copies the
    // region into the output's texture at the same position. It must happen before the output's
    // access ends.
    if (!HasFramebufferObjects() && !HasRenderTexture()) {
        device.NoteFramebufferContent(output, D);
        output->texture.CopyFromFramebuffer(D.x0, D.y0, D.x0, D.y0, D.x1, D.y1);
    }
    return 0;
}

// Scale and indices are written into the program text and its name, so each combination gets its
// own cached program and the launch passes no parameters.
void RunSwizzle(Host* host, GLDevice& device, const IP::Rect& region, Buffer* source, Buffer* destination, float scale,
                const int indices[4])
{
    const std::string name = SwizzleProgramName(scale, indices);
    void* program = device.FindProgram(name);
    if (!program) {
        GLDevice::BuiltinEntry& entry = device.AddProgram(name);
        entry.ops = &OpenGLDriver();
        entry.host = host;
        const std::string text = SwizzleProgramText(scale, indices);
        entry.program = entry.ops->BuildProgram(host, &device, text.c_str(), 0, nullptr, nullptr);
        program = entry.program;
    }
    Buffer* inputs[1] = {source};
    OpenGLDriver().RunProgram(host, &device, program, &region, destination, inputs, 1, nullptr);
}

} // namespace VQ::GL
