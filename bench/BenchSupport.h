// What the benchmarks share: the 24-megapixel size, images filled with
// noise, and the plain copy of an image that every ratio is measured against.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ip/core/Host.h"
#include "ip/core/Layer.h"

namespace VQ::Bench {

// VELURA_BENCH_SMALL=1 shrinks every benchmark's images, so that the test
// suite can run each benchmark once in seconds and a benchmark that stopped
// working fails there rather than in someone's measurement.
inline bool SmallRun()
{
    static const bool small = [] {
        const char* v = std::getenv("VELURA_BENCH_SMALL");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return small;
}

// full in a measurement, small in the test suite's run.
inline int Sized(int full, int small) { return SmallRun() ? small : full; }

// 24 megapixels.
inline const int kW = Sized(6000, 240), kH = Sized(4000, 160);

// A kW x kH RGBA layer of the host, 8-bit or float, filled with noise from seed.
inline IP::LayerPtr MakeNoiseLayer(IP::Host& host, int bits, uint32_t seed)
{
    IP::LayerPtr l = host.NewLayer();
    l->Allocate({0, 0, kW, kH}, bits, 4);
    uint32_t s = seed * 2654435761u + 1;
    for (int y = 0; y < kH; ++y) {
        uint8_t* p = l->PixelAddress(0, y);
        for (int i = 0; i < kW * 4; ++i) {
            s = s * 1664525u + 1013904223u;
            if (bits == 8) {
                p[i] = static_cast<uint8_t>(s >> 24);
            } else {
                float f = static_cast<float>(s >> 8) / 16777216.0f;
                std::memcpy(p + static_cast<size_t>(i) * 4, &f, 4);
            }
        }
    }
    return l;
}

// Copies from into to row by row on the host's parallel-for.
inline void ParallelCopy(IP::Host& host, const IP::Layer& from, IP::Layer& to)
{
    struct Job {
        const IP::Layer* from;
        IP::Layer* to;
        static int Band(uint64_t i, uint64_t n, uint64_t, void* user)
        {
            auto* j = static_cast<Job*>(user);
            const IP::Rect band = IP::BandOfRows(*j->from->Rect(), i, n);
            const size_t bytes = static_cast<size_t>(j->from->Width()) * static_cast<size_t>(j->from->PixelStride());
            for (int32_t y = band.y0; y < band.y1; ++y)
                std::memcpy(j->to->PixelAddress(band.x0, y), j->from->PixelAddress(band.x0, y), bytes);
            return 0;
        }
    } job{&from, &to};
    host.ParallelFor(&Job::Band, &job, 0);
}

} // namespace VQ::Bench
