// The OpenCL back end on PoCL against its floors: upload and download of a
// 24-megapixel RGBA 8-bit image against memcpy, a program-cache hit against a
// cold compile, and the launch of a 16 x 16 program against a bare
// clEnqueueNDRangeKernel + clFinish. Settings and caches go to a temporary
// folder. Without PoCL the benchmarks report an error.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLProgram.h"
#include "BenchPocl.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

// Holds a device for one benchmark. The bench folder is set up before the device is created, so
// that settings and caches are looked for there. The destructor body runs before any member is
// destroyed, so the host is still alive when the device goes.
struct Session {
    VQ::Testing::PlainHost host;
    const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenCLDriver();
    void* device = nullptr;
    explicit Session(const char* options)
    {
        VQ::Bench::PoclBenchFolder();
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
    }
    ~Session() { ops.DestroyDevice(&host, device); }
};

const int kW = VQ::Bench::kW, kH = VQ::Bench::kH;

void BM_OpenCLUploadDownload24MP(benchmark::State& state)
{
    Session s("device=cpu");
    const Rect r{0, 0, kW, kH};
    PixelFormat f;
    // Filling both vectors touches their 96000000 bytes each up front, so the first timed copy
    // does not pay for the page faults.
    std::vector<uint8_t> in(size_t(kW) * kH * 4, 0x5A), out(in.size());
    Buffer src, dst;
    src.data = in.data();
    src.rect = r;
    src.format = f;
    src.rowStride = int64_t(kW) * 4;
    // Takes over the rectangle, format and stride; only the data pointer differs, so the download
    // writes the same layout the upload read.
    dst = src;
    dst.data = out.data();
    Buffer* dev = s.ops.CreateTempBuffer(&s.host, s.device, &r, &f, 2);
    for (auto _ : state) {
        // Up into the device buffer, then down from it into the other vector. The order matters,
        // as the second copy reads what the first one wrote.
        s.ops.CopyBuffer(&s.host, s.device, &r, &r, &src, dev);
        s.ops.CopyBuffer(&s.host, s.device, &r, &r, dev, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    // Twice the image, because each pass moves it both ways: 192000000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
    s.ops.FreeBuffer(&s.host, s.device, dev);
}
BENCHMARK(BM_OpenCLUploadDownload24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyTwice24MP(benchmark::State& state)
{
    // The middle vector plays the part of the device buffer, so two copies stand against one
    // upload and one download, and the byte count has the same factor of two.
    std::vector<uint8_t> a(size_t(kW) * kH * 4, 0x5A), b(a.size()), c(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        std::memcpy(c.data(), b.data(), a.size());
        benchmark::DoNotOptimize(c.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()) * 2);
}
BENCHMARK(BM_MemcpyTwice24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// A program of some size, so a compile costs what a filter's does.
std::string ProgramText(int variant)
{
    // The variant changes only this comment line. Each text is distinct, while the code to
    // compile, and so its cost, stays the same.
    std::string s = "// variant " + std::to_string(variant) + "\n";
    for (int i = 0; i < 40; ++i)
        s += "float f" + std::to_string(i) + "(float x) { return x * " + std::to_string(i + 1) + ".0f + sin(x); }\n";
    // The 40 functions are chained, each taking the result of the one before, and the last value
    // is stored, so none of them is dead code.
    s += "__kernel void kmain(__global float* out, int4 b, int stride) { int i = get_global_id(0); float v = i;\n";
    for (int i = 0; i < 40; ++i)
        s += "  v = f" + std::to_string(i) + "(v);\n";
    s += "  out[i] = v; }\n";
    return s;
}

void BM_OpenCLColdCompile(benchmark::State& state)
{
    // The benchmark library may call this function several times while it settles the number of
    // iterations, and variant then starts at 0 again. Distinct texts alone would not keep such
    // repeats cold, hence cache=no.
    Session s("device=cpu cache=no");
    int variant = 0;
    for (auto _ : state) {
        const std::string text = ProgramText(variant++);
        s.ops.FreeProgram(&s.host, s.device, s.ops.BuildProgram(&s.host, s.device, text.c_str(), 0, nullptr, nullptr));
    }
}
BENCHMARK(BM_OpenCLColdCompile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCLCacheHit(benchmark::State& state)
{
    Session s("device=cpu");
    // The cold benchmark counts up from 0, so -1 is a text it never builds.
    const std::string text = ProgramText(-1);
    // Fills the cache before timing. The program is freed at once, so the timed builds can't
    // simply find it still loaded.
    s.ops.FreeProgram(&s.host, s.device, s.ops.BuildProgram(&s.host, s.device, text.c_str(), 0, nullptr, nullptr));
    for (auto _ : state)
        s.ops.FreeProgram(&s.host, s.device, s.ops.BuildProgram(&s.host, s.device, text.c_str(), 0, nullptr, nullptr));
}
BENCHMARK(BM_OpenCLCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The test against b keeps work items outside the rectangle from writing. With b = (0, 0, 16, 16),
// an item at x = 16 fails 16 < 16, so a launch range rounded up past the image does no harm.
const char kTiny[] =
    "__kernel void kmain(__global uchar4* out, int4 b, int stride) {\n"
    "  int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
    "  if (p.x < b.z - b.x && p.y < b.w - b.y) out[p.y * stride + p.x] = (uchar4)(p.x, p.y, 0, 255); }\n";

void BM_OpenCLRunProgram16x16(benchmark::State& state)
{
    Session s("device=cpu cache=no image=0");
    auto* dev = static_cast<VQ::GPGPU::OpenCLDevice*>(s.device);
    const Rect r{0, 0, 16, 16};
    PixelFormat f;
    Buffer* out = s.ops.CreateBuffer(&s.host, s.device, &r, &f, nullptr, 2, 2);
    void* p = s.ops.BuildProgram(&s.host, s.device, kTiny, 0, nullptr, nullptr);
    for (auto _ : state) {
        s.ops.RunProgram(&s.host, s.device, p, &r, out, nullptr, 0, nullptr);
        // Waits for the kernel, just as the bare version does, so the gap between the two is the
        // cost of the back end's launch path.
        clFinish(dev->queue);
    }
    s.ops.FreeProgram(&s.host, s.device, p);
    s.ops.FreeBuffer(&s.host, s.device, out);
}
BENCHMARK(BM_OpenCLRunProgram16x16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareNDRange16x16(benchmark::State& state)
{
    Session s("device=cpu cache=no image=0");
    auto* dev = static_cast<VQ::GPGPU::OpenCLDevice*>(s.device);
    cl_int rc = CL_SUCCESS;
    const char* text = kTiny;
    // The null lengths mean the source is read up to its terminating zero.
    cl_program prog = clCreateProgramWithSource(dev->programContext.context, 1, &text, nullptr, &rc);
    clBuildProgram(prog, 0, nullptr, "-cl-std=CL1.2", nullptr, nullptr);
    cl_kernel k = clCreateKernel(prog, "kmain", &rc);
    // Room for 16 x 16 pixels of four bytes, 1024 in all.
    cl_mem m = clCreateBuffer(dev->programContext.context, CL_MEM_READ_WRITE, 16 * 16 * 4, nullptr, &rc);
    const cl_int b[4] = {0, 0, 16, 16};
    const cl_int stride = 16;
    // The arguments are bound once and stay with the kernel, so the loop holds nothing but the
    // launch and the wait. Their order and sizes follow kmain: the buffer, 16 bytes of int4, then
    // the stride in pixels.
    clSetKernelArg(k, 0, sizeof m, &m);
    clSetKernelArg(k, 1, 16, b);
    clSetKernelArg(k, 2, 4, &stride);
    // OpenCL 1.2 needs each global size to be a multiple of the local one; 16 over 8 gives four
    // groups.
    const size_t global[2] = {16, 16}, local[2] = {8, 8};
    for (auto _ : state) {
        clEnqueueNDRangeKernel(dev->queue, k, 2, nullptr, global, local, 0, nullptr, nullptr);
        clFinish(dev->queue);
    }
    // Released here, before the session's destructor destroys the device they were made on.
    clReleaseMemObject(m);
    clReleaseKernel(k);
    clReleaseProgram(prog);
}
BENCHMARK(BM_BareNDRange16x16)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
