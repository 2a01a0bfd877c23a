// The OpenGL back end on llvmpipe against its floors: upload and readback of
// a 24-megapixel RGBA 8-bit image through the staging buffer (beside memcpy
// and the OpenCL back end's upload and download in the same run), and the
// swizzle program against the host-memory driver's channel-order copy.
// Without an X display the benchmarks report an error.
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLDevice.h"
#include "gpgpu/OpenGLDriver.h"
#include "test_gpgpu_opengl_fixture.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// Holds a device that is in use from construction to destruction. If there is no display or no
// device, it marks the benchmark as skipped and leaves the pointer null, so every user must test
// it before going on.
struct Session {
    VQ::Testing::GLPlainHost host;
    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenGLDriver();
    void* device = nullptr;
    explicit Session(benchmark::State& state)
    {
        if (!std::getenv("DISPLAY")) {
            state.SkipWithError("no X display");
            return;
        }
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
        if (!device) {
            state.SkipWithError("no OpenGL device");
            return;
        }
        ops.BeginUse(&host, device);
    }
    ~Session()
    {
        // Covers both skipped cases, where BeginUse was never reached. Otherwise EndUse has to
        // come first, to close that call before the device is destroyed.
        if (device) {
            ops.EndUse(&host, device);
            ops.DestroyDevice(&host, device);
        }
    }
};

const int kW = VQ::Bench::kW, kH = VQ::Bench::kH;

// The record borrows the vector's memory, so the vector must outlive it and hold at least 6000 *
// 4000 * 4 = 96000000 bytes. The stride is 24000 bytes, with no padding between rows.
Buffer HostRecord(std::vector<uint8_t>& bytes, uint8_t order)
{
    Buffer b;
    b.data = bytes.data();
    b.rect = Rect{0, 0, kW, kH};
    b.format.order = order;
    b.rowStride = int64_t(kW) * 4;
    return b;
}

// The body of both transfer benchmarks. They differ in one Control call, so the gap between their
// rows is what that call changes.
void UploadReadback(benchmark::State& state, bool staging)
{
    Session s(state);
    if (!s.device)
        return;
    const Rect r{0, 0, kW, kH};
    PixelFormat f;
    std::vector<uint8_t> in(size_t(kW) * kH * 4, 0x5A), out(in.size());
    // Both records carry the same channel order, so the trip asks for no reordering.
    Buffer src = HostRecord(in, 27), dst = HostRecord(out, 27);
    // Made before any copy, and given the byte size of the whole image, so one transfer fits in
    // full. The 96000000 bytes fit an int32_t; an image above 2147483647 bytes would not.
    if (staging)
        s.ops.Control(&s.host, s.device, 1001, static_cast<int32_t>(in.size()), nullptr);
    Buffer* dev = s.ops.CreateTempBuffer(&s.host, s.device, &r, &f, 2);
    for (auto _ : state) {
        s.ops.CopyBuffer(&s.host, s.device, &r, &r, &src, dev);
        s.ops.CopyBuffer(&s.host, s.device, &r, &r, dev, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    // Both directions count, as in the OpenCL and memcpy rows, so the rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
    s.ops.FreeBuffer(&s.host, s.device, dev);
}

void BM_GLUploadReadback24MP(benchmark::State& state) { UploadReadback(state, true); }
BENCHMARK(BM_GLUploadReadback24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GLUploadReadbackDirect24MP(benchmark::State& state) { UploadReadback(state, false); }
BENCHMARK(BM_GLUploadReadbackDirect24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// Red and blue swapped on the device by the swizzle program.
void BM_GLSwizzleProgram24MP(benchmark::State& state)
{
    Session s(state);
    if (!s.device)
        return;
    const Rect r{0, 0, kW, kH};
    PixelFormat f;
    std::vector<uint8_t> in(size_t(kW) * kH * 4, 0x5A);
    Buffer src = HostRecord(in, 27);
    Buffer* a = s.ops.CreateTempBuffer(&s.host, s.device, &r, &f, 2);
    Buffer* b = s.ops.CreateTempBuffer(&s.host, s.device, &r, &f, 2);
    // Uploaded once, outside the timing. The loop then reads a and writes b, so the input stays
    // the same for every pass.
    s.ops.CopyBuffer(&s.host, s.device, &r, &r, &src, a);
    // Swaps channels 0 and 2 and keeps 1 and 3. Every input byte is 0x5A, so the output looks just
    // like the input; this measures time and does not check the result.
    const int indices[4] = {2, 1, 0, 3};
    auto& device = *static_cast<VQ::GPGPU::GLDevice*>(s.device);
    for (auto _ : state) {
        VQ::GL::RunSwizzle(&s.host, device, r, a, b, 1.0f, indices);
        // OpenGL calls may return before the work is done. Without this wait the loop would time
        // little more than handing over the commands.
        glFinish();
    }
    // Counts the image once, since each pass is a single trip from a to b; the host copy below
    // counts the same way.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    s.ops.FreeBuffer(&s.host, s.device, a);
    s.ops.FreeBuffer(&s.host, s.device, b);
}
BENCHMARK(BM_GLSwizzleProgram24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reordering by the host-memory driver's copy (RGBA into BGRA).
void BM_HostCopyBufferSwizzle24MP(benchmark::State& state)
{
    VQ::Testing::GLPlainHost host;
    // This driver copies in host memory, so the benchmark needs no display and skips the Session.
    const auto& ops = VQ::GPGPU::HostDriver();
    std::vector<uint8_t> in(size_t(kW) * kH * 4, 0x5A), out(in.size());
    // The two order codes differ, and that is what makes the copy rearrange channels.
    Buffer src = HostRecord(in, 27), dst = HostRecord(out, 147);
    const Rect r{0, 0, kW, kH};
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "");
    for (auto _ : state) {
        // The destination record is passed directly, with no device buffer between, so one call is
        // the whole reordering.
        ops.CopyBuffer(&host, device, &r, &r, &src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    ops.DestroyDevice(&host, device);
}
BENCHMARK(BM_HostCopyBufferSwizzle24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
