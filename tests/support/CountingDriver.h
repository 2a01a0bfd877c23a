// The OpenCL driver's table with its launches, program builds and the pixels
// it moves between host and device counted, for tests and benchmarks that
// report what a device render did. Put in place of the OpenCL table with
// VQ::Image::Plugin::ScopedDeviceDrivers. Host pixels handed to the device
// (a wrapped host layer made device storage) count as uploads: on a device
// that shares host memory the driver reads them in place, elsewhere it copies.
#pragma once
#include <atomic>
#include <cstdint>

#include "gpgpu/DriverOps.h"

namespace VQ::Testing {

// Wraps the OpenCL driver's function table so that launches, builds and pixel transfers are
// tallied before each call goes on to the real driver. The replaced entries are plain functions
// without state of their own, so they all reach one shared set of atomic counters through
// CountsOfDriver. A test clears the counters, renders through the table and reads them afterwards.
// Calls are counted when made, whether or not the driver then succeeds.
struct DriverCounts {
    std::atomic<uint64_t> launches{0};
    std::atomic<uint64_t> builds{0};
    std::atomic<uint64_t> uploads{0};
    std::atomic<uint64_t> downloads{0};
    std::atomic<uint64_t> uploadBytes{0};
    std::atomic<uint64_t> downloadBytes{0};
    // Copies and fills that stay on the device.
    std::atomic<uint64_t> deviceCopies{0};
    std::atomic<uint64_t> deviceCopyBytes{0};

    void Clear()
    {
        // Each counter is stored separately, so clear while no render is running; otherwise the
        // totals mix two runs.
        launches = builds = uploads = downloads = uploadBytes = downloadBytes = deviceCopies = deviceCopyBytes = 0;
    }
};

// The static in an inline function is one object for every source file that includes this header.
inline DriverCounts& CountsOfDriver()
{
    static DriverCounts counts;
    return counts;
}

// Pixels in a half-open rectangle, 0 when empty or inverted. Widening before the subtraction keeps
// far-apart edges from overflowing: x from -3 to 9 and y from 2 to 10 give 12 * 8 = 96.
inline uint64_t AreaOf(const VQ::IP::Rect& r)
{
    return r.x1 > r.x0 && r.y1 > r.y0 ? uint64_t(int64_t(r.x1) - r.x0) * uint64_t(int64_t(r.y1) - r.y0) : 0;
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
    // Starts as a full copy, so entries not replaced below go straight to the driver. The wrappers
    // call OpenCLDriver() rather than this table, which would call them again without end.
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
            // The two kinds decide the direction; a copy from host to host is passed on uncounted.
            // Bytes come from the destination area and, for transfers, the host side's format: 96
            // pixels of 4 bytes add 384.
            if (s && b && s->kind == kKindHost && b->kind != kKindHost) {
                ++CountsOfDriver().uploads;
                CountsOfDriver().uploadBytes += AreaOf(r) * uint64_t(FormatPixelBytes(s->format));
            } else if (s && b && s->kind != kKindHost && b->kind == kKindHost) {
                ++CountsOfDriver().downloads;
                CountsOfDriver().downloadBytes += AreaOf(r) * uint64_t(FormatPixelBytes(b->format));
            } else if (s && b && s->kind != kKindHost && b->kind != kKindHost) {
                ++CountsOfDriver().deviceCopies;
                CountsOfDriver().deviceCopyBytes += AreaOf(r) * uint64_t(FormatPixelBytes(b->format));
            }
            OpenCLDriver().CopyBuffer(h, d, sr, dr, s, b);
        };
        t.SetStorage = [](Host* h, void* d, Buffer* b, int32_t mode) {
            // The kind is read before the driver gets the buffer. One already off the host, or any
            // other mode, adds nothing.
            if (b && b->kind == kKindHost &&
                (mode == VQ::GPGPU::kModeToDevice || mode == VQ::GPGPU::kModeToDeviceReadOnly)) {
                ++CountsOfDriver().uploads;
                CountsOfDriver().uploadBytes += AreaOf(b->rect) * uint64_t(FormatPixelBytes(b->format));
            }
            OpenCLDriver().SetStorage(h, d, b, mode);
        };
        t.ClearBuffer = [](Host* h, void* d, const IP::Rect* r, Buffer* b) {
            // Only clears of device buffers count, as fills; without a rectangle the whole
            // buffer's area is taken.
            if (b && b->kind != kKindHost) {
                ++CountsOfDriver().deviceCopies;
                CountsOfDriver().deviceCopyBytes += AreaOf(r ? *r : b->rect) * uint64_t(FormatPixelBytes(b->format));
            }
            OpenCLDriver().ClearBuffer(h, d, r, b);
        };
        return t;
    }();
    return table;
}

} // namespace VQ::Testing
