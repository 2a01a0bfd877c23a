// The OpenGL device on Mesa under the virtual display: the contexts it makes
// for each share type, the version it asks for, its answers and controls,
// fences, timing and the linear-filter probe.
#include <GL/glew.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpgpu/OpenGLContext.h"
#include "host/Exception.h"
#include "test_gpgpu_opengl_fixture.h"

namespace {

using VQ::GPGPU::GLDevice;
using VQ::Testing::GLPlainHost;
using VQ::Testing::GLTest;

// Fetches a text answer: GetInfo writes a pointer through its last argument, so the helper passes
// the address of its own pointer and expects 1 for an answered key. Nothing here frees the text.
const char* TextOf(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host* host, void* device, int key)
{
    const char* text = nullptr;
    EXPECT_EQ(ops.GetInfo(host, device, key, &text), 1);
    return text;
}

TEST_F(GLTest, WithoutAShareRecordTheDeviceWorksInACoreContextOfVersion45)
{
    EXPECT_EQ(Device().Major(), 4);
    EXPECT_EQ(Device().Minor(), 5);
    // Its own context is current inside the use, and it is a 4.5 core one.
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Folds the two numbers into one, so 4 and 5 give 45 and a single comparison covers both.
    EXPECT_EQ(major * 10 + minor, 45);
    EXPECT_EQ(profile, GL_CONTEXT_CORE_PROFILE_BIT);
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test:
    // 0 means the text starts with 4.5, whatever follows it.
    EXPECT_EQ(std::string(TextOf(ops, &host, device, 1017)).rfind("4.5", 0), 0u);
    // Ties the test to Mesa's software rasteriser; on a hardware driver this expectation fails.
    EXPECT_NE(std::string(TextOf(ops, &host, device, 1018)).find("llvmpipe"), std::string::npos);
    EXPECT_NE(std::string(TextOf(ops, &host, device, 1020)).find("GL_ARB_texture_swizzle"), std::string::npos);
}

TEST_F(GLTest, AnswersKeysAsTheBackEndDoes)
{
    struct Case {
        int key;
        int answer;
    };
    // 1000: framebuffer objects render into textures; 1019: no CUDA status.
    const Case cases[] = {{1000, 0}, {1019, -1}, {1012, 1}, {1022, 1}, {1024, 1}, {1030, 1}, {1043, 1},
                          {1051, 1}, {1025, 0},  {1048, 0}, {1049, 0}, {1052, 0}, {1047, 1}, {1010, 1},
                          {1011, 0}, {1062, 1},  {999, -1}, {1073, -1}};
    // Each key is asked with a null output pointer, so the answer has to arrive as the return
    // value. The key is streamed into the message to name the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(ops.GetInfo(&host, device, c.key, nullptr), c.answer) << c.key;
    // The expected limits are read from the driver, not written as constants, because they differ
    // between GL implementations. The queries rely on the device's context being current.
    GLint rect = 0, renderbuffer = 0;
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &rect);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    EXPECT_EQ(ops.GetInfo(&host, device, 1002, nullptr), rect);
    EXPECT_EQ(ops.GetInfo(&host, device, 1003, nullptr), renderbuffer);
    // Texts and times need somewhere to go.
    EXPECT_EQ(ops.GetInfo(&host, device, 1016, nullptr), -1);
    // The same key answers 1 in TimingRecordsTheLastDrawsTime, where timing is on and a float is
    // supplied.
    EXPECT_EQ(ops.GetInfo(&host, device, 1032, nullptr), -1);
}

TEST(GLDeviceless, WithoutADeviceOnlyTheDeviceCountAndKey1062AreAnswered)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the OpenGL tests need an X display (xvfb-run)";
    GLPlainHost host;
    const auto& ops = VQ::GPGPU::OpenGLDriver();
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1062, nullptr), 1);
    // With a device this key answers 0, so -1 here separates "no device to ask" from a real answer
    // of zero.
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1000, nullptr), -1);
    ops.Control(&host, nullptr, 1010, 4, nullptr);  // ignored, no crash
    ops.DestroyDevice(&host, nullptr);
}

TEST_F(GLTest, SyncModesAndControls)
{
    struct Case {
        int32_t mode;
        int answer;
    };
    // Mode 3 needs GL_ARB_cl_event, which Mesa does not have.
    const Case cases[] = {{0, 1}, {3, 0}, {5, 1}, {1, 0}, {7, 0}};
    for (const Case& c : cases) {
        // The mode goes in through the same pointer argument that other keys write their answers
        // to, so a mutable copy of the const table entry is needed.
        int32_t mode = c.mode;
        EXPECT_EQ(ops.GetInfo(&host, device, 1031, &mode), c.answer) << c.mode;
    }
    ops.Control(&host, device, 1010, 8, nullptr);
    // An untouched device answers 1 for this key, as AnswersKeysAsTheBackEndDoes expects, so
    // reading 8 shows that the Control call was stored.
    EXPECT_EQ(ops.GetInfo(&host, device, 1010, nullptr), 8);
    EXPECT_EQ(Device().bufferUsage, static_cast<GLenum>(GL_STREAM_COPY));
    // Value 1 leaves the usage at GL_STREAM_COPY, which it already was before any 1026 call; value
    // 0 then switches it to GL_STATIC_DRAW.
    ops.Control(&host, device, 1026, 1, nullptr);
    EXPECT_EQ(Device().bufferUsage, static_cast<GLenum>(GL_STREAM_COPY));
    ops.Control(&host, device, 1026, 0, nullptr);
    EXPECT_EQ(Device().bufferUsage, static_cast<GLenum>(GL_STATIC_DRAW));
    ops.Control(&host, device, 1031, 0, nullptr);  // drains the pipeline
    ops.Control(&host, device, 12345, 1, nullptr);  // unknown: nothing
    // GL keeps an error flag set until it is read, so one check at the end covers the preceding
    // controls, the unknown key included.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLTest, AFenceSetThenReleasedClearsItsSlot)
{
    void* fence = nullptr;
    // Key 1055 creates the fence and stores it in the caller's slot. GLsync is a pointer type, so
    // it fits in a void pointer.
    ASSERT_EQ(ops.GetInfo(&host, device, 1055, &fence), 1);
    ASSERT_NE(fence, nullptr);
    EXPECT_TRUE(glIsSync(static_cast<GLsync>(fence)));
    // Waiting on it in the server (Control 1031 mode 5 and 1057) is fine.
    ops.Control(&host, device, 1031, 5, fence);
    ops.Control(&host, device, 1057, 0, fence);
    // The release takes the address of the slot, not the fence itself, so that it can null the
    // caller's copy. That makes the second release below harmless.
    EXPECT_EQ(ops.GetInfo(&host, device, 1056, &fence), 1);
    EXPECT_EQ(fence, nullptr);
    // An empty slot is answered and nothing is deleted.
    EXPECT_EQ(ops.GetInfo(&host, device, 1056, &fence), 1);
    EXPECT_EQ(ops.GetInfo(&host, device, 1055, nullptr), 0);
}

TEST_F(GLTest, LlvmpipeFiltersHalfAndFloatTexturesLinearly)
{
    EXPECT_EQ(ops.GetInfo(&host, device, 1013, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, device, 1014, nullptr), 1);
    EXPECT_EQ(ops.GetInfo(&host, device, 1015, nullptr), 1);
    // The probe leaves no error and no binding behind.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Starting at -1 keeps a query that writes nothing from passing as the expected 0.
    GLint program = -1, framebuffer = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(framebuffer, 0);
}

TEST_F(GLTest, TheUseMakesTheDevicesContextCurrentAndEndUseGivesTheCallersBack)
{
    // Kept as a copy, because the record is compared again after EndUse and after later BeginUse
    // calls.
    const VQ::GL::ContextRecord own = Device().OwnContext();
    EXPECT_TRUE(own.IsCurrent());
    void* record = nullptr;
    VQ::GL::ContextRecord answered;
    EXPECT_EQ(ops.GetInfo(&host, device, 1029, &answered), 1);
    EXPECT_TRUE(answered == own);
    ops.EndUse(&host, device);
    // The caller had no context before BeginUse.
    EXPECT_EQ(VQ::GL::ContextRecord::Current().context, nullptr);
    // SaveContext / RestoreContext bracket a use of another context.
    record = ops.SaveContext(&host);
    // The record was saved while no context was current, so restoring it must leave the thread
    // with none, even though no EndUse comes between.
    ops.BeginUse(&host, device);
    EXPECT_TRUE(own.IsCurrent());
    ops.RestoreContext(&host, record);
    EXPECT_EQ(VQ::GL::ContextRecord::Current().context, nullptr);
    ops.RestoreContext(&host, nullptr);  // nothing
    ops.BeginUse(&host, device);
    ops.ReleaseThreadContexts(&host);
    EXPECT_EQ(VQ::GL::ContextRecord::Current().context, nullptr);
    ops.ReleaseThreadContexts(&host);  // nothing current: nothing happens
    // Puts the device back in use, the state in which the test found it.
    ops.BeginUse(&host, device);
}

TEST_F(GLTest, ASecondDeviceSharingTheFirstsContextSeesItsTextures)
{
    VQ::GL::ContextRecord own;
    ASSERT_EQ(ops.GetInfo(&host, device, 1029, &own), 1);
    const VQ::IP::Rect rect{0, 0, 8, 4};
    const VQ::IP::PixelFormat format;
    VQ::GPGPU::Buffer* texture = ops.CreateTempBuffer(&host, device, &rect, &format, 0);
    // The first element receives the texture name and the second its target, as the checks below
    // use them.
    uint64_t handle[2] = {0, 0};
    ASSERT_EQ(ops.GetBufferInfo(&host, device, texture, 1, handle), 1);
    EXPECT_EQ(handle[1], static_cast<uint64_t>(GL_TEXTURE_RECTANGLE));

    // Passing the first device's record with type 0 makes a new context that shares objects with
    // it. This differs from type 1, which takes over the current context itself.
    void* second = ops.CreateDevice(&host, nullptr, nullptr, &own, 0, "");
    ASSERT_NE(second, nullptr);
    ops.BeginUse(&host, second);
    const auto& d2 = *static_cast<GLDevice*>(second);
    EXPECT_TRUE(d2.pbuffers[0].record.IsCurrent());
    EXPECT_FALSE(d2.pbuffers[0].record == own);
    // Texture names are visible only between contexts that share objects, so a true answer from
    // the second context proves the sharing works.
    EXPECT_TRUE(glIsTexture(static_cast<GLuint>(handle[0])));
    ops.EndUse(&host, second);
    ops.DestroyDevice(&host, second);
    // The texture outlives the second device because the first context still holds it. The first
    // device is put in use again before its buffer is freed.
    ops.BeginUse(&host, device);
    ops.FreeBuffer(&host, device, texture);
}

TEST(GLDeviceTypes, HiddenWindowsAreCountedWhileTheyLive)
{
    GLPlainHost host;
    const auto& ops = VQ::GPGPU::OpenGLDriver();
    // Counts are compared with this starting value, so windows left by other code in the process
    // do not matter.
    const int32_t before = VQ::GL::HiddenWindow::Count();
    void* a = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 2, "");
    void* b = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 2, "");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(VQ::GL::HiddenWindow::Count(), before + 2);
    // Type 2 works in the window's legacy context and makes no pbuffer.
    EXPECT_FALSE(static_cast<GLDevice*>(a)->pbuffers[0].record.HasContext());
    ops.DestroyDevice(&host, a);
    EXPECT_EQ(VQ::GL::HiddenWindow::Count(), before + 1);
    ops.DestroyDevice(&host, b);
    EXPECT_EQ(VQ::GL::HiddenWindow::Count(), before);
}

TEST(GLDeviceTypes, AdoptingTheCallersContextMakesNoWindow)
{
    GLPlainHost host;
    const auto& ops = VQ::GPGPU::OpenGLDriver();
    void* owner = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
    ASSERT_NE(owner, nullptr);
    // Type 1 needs a current context to adopt, so the owner must be in use before the second
    // device is created.
    ops.BeginUse(&host, owner);
    // Taken after the owner exists, so that any window of the owner is already in the number.
    const int32_t windows = VQ::GL::HiddenWindow::Count();
    // Type 1 adopts the current context.
    void* adopted = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 1, "");
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(VQ::GL::HiddenWindow::Count(), windows);
    EXPECT_TRUE(static_cast<GLDevice*>(adopted)->shared == static_cast<GLDevice*>(owner)->OwnContext());
    // The adopted device goes first, while the owner's context that it borrows still exists. The
    // unchanged count shows it had no window to give up.
    ops.DestroyDevice(&host, adopted);
    EXPECT_EQ(VQ::GL::HiddenWindow::Count(), windows);
    ops.EndUse(&host, owner);
    ops.DestroyDevice(&host, owner);
}

TEST(GLDeviceTypes, AVersionWordIsUsedAsGiven)
{
    GLPlainHost host;
    const auto& ops = VQ::GPGPU::OpenGLDriver();
    struct Case {
        const char* options;
        int major, minor;
    };
    // A dot ends the version: "4.5" means 4.0.
    const Case cases[] = {{"version=33", 3, 3}, {"version=4.5", 4, 0}, {"x=1 version=41 device=0", 4, 1}};
    // For "version=33" the expected split is 3 and 3; in the last row the version word is found
    // between other words.
    for (const Case& c : cases) {
        void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, c.options);
        ASSERT_NE(d, nullptr) << c.options;
        EXPECT_EQ(static_cast<GLDevice*>(d)->Major(), c.major) << c.options;
        EXPECT_EQ(static_cast<GLDevice*>(d)->Minor(), c.minor) << c.options;
        ops.BeginUse(&host, d);
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        // Mesa gives at least the version asked for.
        EXPECT_GE(major * 10 + minor, c.major * 10 + c.minor) << c.options;
        ops.EndUse(&host, d);
        ops.DestroyDevice(&host, d);
    }
}

// Devices are made and used on the threads that render, one device a
// thread: each thread's pixels come back as they went.
TEST(GLDeviceThreads, TwoThreadsEachWithADevice)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the OpenGL tests need an X display (xvfb-run)";
    // GLEW starts once in the process before the threads run.
    {
        GLPlainHost host;
        void* d = VQ::GPGPU::OpenGLDriver().CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
        VQ::GPGPU::OpenGLDriver().DestroyDevice(&host, d);
    }
    // Each thread writes only its own element, and the results are read after both joins, so no
    // lock is needed. An element stays false if its device could not be made.
    bool ok[2] = {false, false};
    auto work = [&](int k) {
        GLPlainHost host;
        const auto& ops = VQ::GPGPU::OpenGLDriver();
        void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
        if (!d)
            return;
        ops.BeginUse(&host, d);
        // The widths differ, 40 for thread 0 and 41 for thread 1, so a mix-up between the threads
        // would also show in the sizes.
        const VQ::IP::Rect rect{0, 0, 40 + k, 30};
        VQ::IP::PixelFormat f;
        bool same = true;
        for (int round = 0; round < 10; ++round) {
            std::vector<uint8_t> in(size_t(40 + k) * 30 * 4), out(in.size());
            // The pattern depends on position, thread and round, wrapping at 256: byte 1 of thread
            // 1 in round 2 is 7 + 13 + 2 = 22. Pixels left from an earlier round therefore do not
            // match.
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<uint8_t>(i * 7 + k * 13 + round);
            VQ::GPGPU::Buffer* t = ops.CreateTempBuffer(&host, d, &rect, &f, 2);
            // The wrapped vectors must outlive their buffers, which are freed before the round
            // ends. The last argument is the row size in bytes, 160 or 164 here.
            VQ::GPGPU::Buffer* a = ops.WrapHostMemory(&host, d, &rect, &f, in.data(), (40 + k) * 4);
            VQ::GPGPU::Buffer* b = ops.WrapHostMemory(&host, d, &rect, &f, out.data(), (40 + k) * 4);
            // The first copy moves the input into the texture and the second brings it back into
            // the output vector, so equality checks both directions.
            ops.CopyBuffer(&host, d, &rect, &rect, a, t);
            ops.CopyBuffer(&host, d, &rect, &rect, t, b);
            same = same && in == out;
            for (VQ::GPGPU::Buffer* x : {a, b, t})
                ops.FreeBuffer(&host, d, x);
        }
        ops.EndUse(&host, d);
        ops.DestroyDevice(&host, d);
        ok[k] = same;
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

TEST_F(GLTest, TimingRecordsTheLastDrawsTime)
{
    // Timing is switched on before the draw, so that the draw has a time to record.
    ops.Control(&host, device, 1032, 1, nullptr);
    const VQ::IP::Rect rect{0, 0, 64, 48};
    const VQ::IP::PixelFormat format;
    VQ::GPGPU::Buffer* a = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* b = ops.CreateTempBuffer(&host, device, &rect, &format, 2);
    VQ::GPGPU::Buffer* inputs[1] = {a};
    // A draw through the copy program (no program given).
    EXPECT_EQ(ops.RunProgram(&host, device, nullptr, &rect, b, inputs, 1, nullptr), 0);
    // Starts negative, so a time that was never written cannot pass the check for a value above
    // zero.
    float seconds = -1;
    EXPECT_EQ(ops.GetInfo(&host, device, 1032, &seconds), 1);
    EXPECT_GT(seconds, 0.0f);
    ops.FreeBuffer(&host, device, a);
    ops.FreeBuffer(&host, device, b);
}

} // namespace
