// What the OpenGL back end answers through GetInfo and does through
// Control: limits, texts, fences, timing, the staging buffer, and the probe
// that tells whether float and half-float textures filter linearly.
#include <cstring>
#include <memory>

#include "gpgpu/OpenGLBuffer.h"
#include "gpgpu/OpenGLContext.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"
#include "gpgpu/OpenGLProgram.h"
#include "gpgpu/HalfFloat.h"

namespace VQ::GPGPU {

namespace {

// Draws a 2 x 1 texture of the type, black then white, stretched over a
// 16 x 16 target with linear filtering, and reads the middle: a grey there
// means the type filters. A core context has no fixed pipeline, so the quad
// is drawn with the copy program.
int32_t LinearFilterProbe(GLDevice& device, bool half)
{
    // For half floats this extension settles the answer without drawing. The float probe is not
    // shortened by it and goes on to measure.
    if (half && GL::Ext("GL_NV_vertex_program3"))
        return 1;
    if (!GL::HasFramebufferObjects())
        return 0;
    // Declared outside the try block, so its destructor runs on the normal return and after a
    // throw, and later than the destructors of the objects made inside the block. Names still 0
    // are skipped, and a name already deleted is ignored by glDeleteTextures and
    // glDeleteFramebuffers. Errors are cleared last, so a failed probe leaves none for the next
    // check to report.
    struct Objects {
        GLuint target = 0, source = 0, framebuffer = 0;
        ~Objects()
        {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            if (framebuffer)
                glDeleteFramebuffers(1, &framebuffer);
            if (target)
                glDeleteTextures(1, &target);
            if (source)
                glDeleteTextures(1, &source);
            GL::ClearErrors();
        }
    } o;
    try {
        GL::ClearErrors();
        GLTexture target;
        target.Set(GL_TEXTURE_RECTANGLE, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, 0);
        target.Allocate(16, 16);
        o.target = target.name;
        GLFramebuffer fb;
        fb.AttachTexture(target);
        o.framebuffer = fb.name;
        fb.Bind();
        glViewport(0, 0, 16, 16);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // A masked channel, a depth test, blending or culling left on from earlier work could
        // change or drop the quad, and the pixel read back would then say nothing about filtering.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        GL::CheckError();

        const GLenum type = half ? GL_HALF_FLOAT : GL_FLOAT;
        GLTexture source;
        source.Set(GL_TEXTURE_RECTANGLE, GL_RGBA, type, GLFormats::InternalFormat(type, GL_RGBA), 0);
        // Both branches hold two RGBA texels in one row, so the whole array is the stride: 8
        // values of 2 bytes make 16 bytes at 8 per texel, or 32 bytes at 16 per texel for floats.
        // Alpha follows the colour, which lets all four channels be compared later.
        if (half) {
            const uint16_t one = FloatToHalf(1.0f);
            const uint16_t texels[8] = {0, 0, 0, 0, one, one, one, one};
            source.Upload(device.staging, reinterpret_cast<const uint8_t*>(texels), 0, 0, 2, 1, sizeof texels,
                          GL_RGBA, type, 8);
        } else {
            const float texels[8] = {0, 0, 0, 0, 1, 1, 1, 1};
            source.Upload(device.staging, reinterpret_cast<const uint8_t*>(texels), 0, 0, 2, 1, sizeof texels,
                          GL_RGBA, type, 16);
        }
        o.source = source.name;

        GL::SL::Program program;
        program.Build(GL::CopyProgramText(), nullptr);
        program.Bind();
        // A location of -1 means the program has no such uniform. The factor 2/16 turns the 16
        // pixels of the target into 2 units, the full width of clip space.
        if (program.viewportScale >= 0)
            glUniform2f(program.viewportScale, 2.0f / 16, 2.0f / 16);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_RECTANGLE, o.source);
        // Linear filtering has to be set after the upload, because allocating the texture's
        // storage sets both filters to nearest.
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        GL::CheckError();
        const float corners[4] = {0, 0, 16, 16};
        // Texture x runs 0..2 across the target, y stays on the one row.
        const std::vector<std::array<float, 4>> sets = {{0, 0, 2, 0}};
        GL::AttributeQuad(corners, sets, program.attributes);
        glUseProgram(0);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);

        uint8_t pixel[4] = {0, 0, 0, 0};
        glPixelStorei(GL_PACK_ROW_LENGTH, 16);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(8, 8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        GL::CheckError();
        const bool grey = pixel[0] == pixel[1] && pixel[1] == pixel[2] && pixel[2] == pixel[3];
        // The centre of pixel 8 lies at x = 8.5 / 16 * 2 = 1.0625 in the texture. Between the
        // texel centres 0.5 and 1.5 that is 0.5625 of the way to white, so linear filtering gives
        // about 143, inside 96..160. Nearest filtering picks the second texel and gives 255, and a
        // quad that was never drawn leaves 0; both answer 0.
        return (grey && pixel[0] >= 96 && pixel[0] <= 160) ? 1 : 0;
    } catch (...) {
        // Any exception on the way, such as a refused format, an incomplete framebuffer or a
        // failed link, counts as "does not filter" and does not reach the caller.
        glUseProgram(0);
        return 0;
    }
}

// Hands out a pointer into the string itself, not a copy: it stays valid only while the device
// lives and the string is not changed.
int32_t Text(const std::string& text, void* inout)
{
    if (!inout)
        return -1;
    *static_cast<const char**>(inout) = text.c_str();
    return 1;
}

} // namespace

// Yes/no keys answer 1 or 0, the limits answer their value, and -1 stands for an unknown key, a
// missing device or, for most keys that need it, a null inout. Depending on the key, inout is
// written, read or both.
int32_t Driver_GL_GetInfo(Host*, void* dev, int32_t key, void* inout)
{
    // Answered without a device: one device where there is an X display to
    // make contexts on, none where there is not.
    if (key == kInfoAlwaysOne)
        return 1;
    // The count comes from trying to get the display: an exception there becomes the answer 0.
    if (key == kInfoDeviceCount) {
        try {
            GL::ProcessDisplay();
            return 1;
        } catch (...) {
            return 0;
        }
    }
    if (!dev)
        return -1;
    auto& device = *static_cast<GLDevice*>(dev);
    // Extension checks and GL calls act on the current context, so the device is activated before
    // the first of them.
    device.Activate();
    const bool fbo = GL::HasFramebufferObjects() || GL::HasRenderTexture();
    switch (key) {
    case kInfoBuffersOnly: return fbo ? 0 : 1;
    case kInfoMaxImageWidth: return device.maxWidth;
    case kInfoMaxImageHeight: return device.maxHeight;
    case kInfoRowAlignment: return device.rowAlignment;
    case kInfoGLVendorClass: return device.vendorClass;
    case kInfoImages8: return 1;
    // Probes the half type where half-float pixels exist and the full float type otherwise, so its
    // answer equals one of the two keys below. Each query draws again; no result is kept.
    case kInfoImagesFloating: return LinearFilterProbe(device, GL::HasHalfFloatPixels());
    case kInfoImagesHalf: return GL::HasHalfFloatPixels() ? LinearFilterProbe(device, true) : 0;
    case kInfoImagesFloat: return LinearFilterProbe(device, false);
    case kInfoVendorText: return Text(device.vendor, inout);
    case kInfoVersionText: return Text(device.version, inout);
    case kInfoDeviceText: return Text(device.renderer, inout);
    case kInfoFurtherText: return Text(device.extensions, inout);
    case kInfoGLSharing:
    case kInfoOutsideStorage:
    case kInfoWritesImages:
    case kInfoDefinesInOptions: return 1;
    case kInfo1025:
    case kInfoThreadSafe:
    case kInfo1049:
    case kInfo1052: return 0;
    case kInfoGLContext:
        if (inout)
            *static_cast<GL::ContextRecord*>(inout) = device.OwnContext();
        return 1;
    // Here inout is an input holding the mode asked about. Mode 0 is accepted on every device, 3
    // needs both fences and OpenCL events, 5 needs fences alone, and other modes answer 0.
    case kInfoSyncMode: {
        if (!inout)
            return -1;
        const int32_t mode = *static_cast<const int32_t*>(inout);
        if (mode == 0)
            return 1;
        if (mode == 3)
            return (GL::HasFenceSync() && GL::HasClEvent()) ? 1 : 0;
        if (mode == 5)
            return GL::HasFenceSync() ? 1 : 0;
        return 0;
    }
    case kInfoKernelTime:
        if (!inout)
            return -1;
        *static_cast<float*>(inout) = device.lastGpuTime;
        return 1;
    case kInfoFenceSync: return GL::HasFenceSync() ? 1 : 0;
    // The caller receives the fence and has to give it back through kInfoReleaseEvent. The flush
    // sends the fence to the GPU; without it, a wait from another context might never end. A null
    // inout answers 0 here, not -1.
    case kInfoMarker:
        if (!GL::HasFenceSync() || !inout)
            return 0;
        *static_cast<GLsync*>(inout) = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        GL::CheckError();
        glFlush();
        return 1;
    // The caller's handle is set to null after deletion, so releasing the same variable twice does
    // nothing the second time and still answers 1.
    case kInfoReleaseEvent:
        if (!inout)
            return -1;
        if (GLsync sync = *static_cast<GLsync*>(inout)) {
            glDeleteSync(sync);
            *static_cast<GLsync*>(inout) = nullptr;
            GL::CheckError();
        }
        return 1;
    default: return -1;
    }
}

void Driver_GL_Control(Host*, void* dev, int32_t code, int32_t value, void* pointer)
{
    if (!dev)
        return;
    auto& device = *static_cast<GLDevice*>(dev);
    device.Activate();
    switch (code) {
    case kControlGL1001:
        // Zero and negative sizes are ignored, which also keeps a negative value from turning into
        // a huge unsigned size.
        if (value > 0)
            device.staging.Create(static_cast<uint64_t>(value));
        return;
    case kControlRowAlignment: device.rowAlignment = value; return;
    case kControlStaticBuffers:
        // Only 0 has an effect; other values leave the usage as it is.
        if (value == 0)
            device.bufferUsage = GL_STATIC_DRAW;
        return;
    case kControlSync:
        // Without a fence to wait for, draining the whole pipeline gives the same ordering at the
        // cost of blocking the CPU.
        if (!pointer || !GL::HasFenceSync()) {
            GL::Finish();
        } else if (value == 5) {
            glFlush();
            // This wait is queued on the GPU and does not block the CPU. The API requires flags of
            // 0 and GL_TIMEOUT_IGNORED here.
            glWaitSync(static_cast<GLsync>(pointer), 0, GL_TIMEOUT_IGNORED);
            GL::CheckError();
        } else {
            // Waiting for an OpenCL event needs GL_ARB_cl_event, which Mesa
            // does not offer: the pipeline is drained instead.
            GL::Finish();
        }
        return;
    case kControlTiming: device.timing = value != 0; return;
    case kControlWaitEvent:
    case kControlWaitEventLater:
        // Both codes act alike: commands issued after this call run once the fence has signalled,
        // or after a full drain when there is no fence.
        if (pointer && GL::HasFenceSync()) {
            glFlush();
            glWaitSync(static_cast<GLsync>(pointer), 0, GL_TIMEOUT_IGNORED);
        } else {
            GL::Finish();
        }
        return;
    default: return;
    }
}

} // namespace VQ::GPGPU
