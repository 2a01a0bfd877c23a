// The OpenCL driver's table with its launches, program builds and the pixels
// it moves between host and device counted, for tests and benchmarks that
// report what a device render did. Put in place of the OpenCL table with
// VQ::Image::Plugin::ScopedDeviceDrivers.
#pragma once
#include <atomic>
#include <cstdint>

#include "gpgpu/DriverOps.h"

namespace VQ::Testing {

struct DriverCounts {
    std::atomic<uint64_t> launches{0};
    std::atomic<uint64_t> builds{0};
    std::atomic<uint64_t> uploads{0};
    std::atomic<uint64_t> downloads{0};
    std::atomic<uint64_t> uploadBytes{0};
    std::atomic<uint64_t> downloadBytes{0};

    void Clear()
    {
        launches = builds = uploads = downloads = uploadBytes = downloadBytes = 0;
    }
};

inline DriverCounts& CountsOfDriver()
{
    static DriverCounts counts;
    return counts;
}

inline const VQ::GPGPU::DriverOps& CountingOpenCLDriver()
{
    using VQ::GPGPU::Buffer;
    using VQ::GPGPU::DriverOps;
    using VQ::GPGPU::FormatPixelBytes;
    using VQ::GPGPU::kKindHost;
    using VQ::GPGPU::OpenCLDriver;
    using Host = VQ::GPGPU::Host;
    namespace IP = VQ::IP;
    static const DriverOps table = [] {
        DriverOps t = OpenCLDriver();
        t.RunProgram = [](Host* h, void* d, void* p, const IP::Rect* r, Buffer* o, Buffer* const* in, uint64_t n,
                          const IP::KernelParam* k) {
            ++CountsOfDriver().launches;
            return OpenCLDriver().RunProgram(h, d, p, r, o, in, n, k);
        };
        t.RunProgramEx = [](Host* h, void* d, void* p, const IP::Rect* r, Buffer* o, Buffer* m, Buffer* const* in,
                            uint64_t n, const IP::KernelParam* k) {
            ++CountsOfDriver().launches;
            return OpenCLDriver().RunProgramEx(h, d, p, r, o, m, in, n, k);
        };
        t.BuildProgram = [](Host* h, void* d, const void* s, uint64_t n, const char* o, const IP::KernelParam* c) {
            ++CountsOfDriver().builds;
            return OpenCLDriver().BuildProgram(h, d, s, n, o, c);
        };
        t.BuildProgramText = [](Host* h, void* d, const char* s, const char* s2, const char* o,
                                const IP::KernelParam* c) {
            ++CountsOfDriver().builds;
            return OpenCLDriver().BuildProgramText(h, d, s, s2, o, c);
        };
        t.CopyBuffer = [](Host* h, void* d, const IP::Rect* sr, const IP::Rect* dr, Buffer* s, Buffer* b) {
            const IP::Rect& r = dr ? *dr : b->rect;
            const uint64_t area = r.x1 > r.x0 && r.y1 > r.y0 ? uint64_t(r.x1 - r.x0) * uint64_t(r.y1 - r.y0) : 0;
            if (s && b && s->kind == kKindHost && b->kind != kKindHost) {
                ++CountsOfDriver().uploads;
                CountsOfDriver().uploadBytes += area * uint64_t(FormatPixelBytes(s->format));
            } else if (s && b && s->kind != kKindHost && b->kind == kKindHost) {
                ++CountsOfDriver().downloads;
                CountsOfDriver().downloadBytes += area * uint64_t(FormatPixelBytes(b->format));
            }
            OpenCLDriver().CopyBuffer(h, d, sr, dr, s, b);
        };
        return t;
    }();
    return table;
}

} // namespace VQ::Testing
