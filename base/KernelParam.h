// A named kernel argument and the launch routine the CUDA back end calls:
// what the compute drivers and the filter nodes exchange.
#pragma once
#include <cstdint>

#include "base/Rect.h"

namespace VQ::GPGPU {
struct Buffer;
class Host;
}

namespace VQ::IP {

// A named kernel argument, 32 bytes as the compute-driver table takes it
// (lists of them cross the exported C table). Kinds 1-4: one to four floats;
// 5-8: one to four signed 32-bit integers; 9: a C-string pointer over the
// first two slots; 10: a flag in the first slot; 0 ends a list.
struct KernelParam {
    enum Kind : int32_t {
        kEnd = 0, kFloat1 = 1, kFloat2, kFloat3, kFloat4, kInt1 = 5, kInt2, kInt3, kInt4, kText = 9, kFlag = 10
    };
    const char* name = nullptr;
    int32_t kind = kEnd;
    union Value {
        float f;
        int32_t i;
    } value[4] = {};

    static KernelParam Floats(const char* name, float a, float b = 0, float c = 0, float d = 0, int n = 1)
    {
        KernelParam p;
        p.name = name;
        p.kind = kFloat1 + (n - 1);
        p.value[0].f = a;
        p.value[1].f = b;
        p.value[2].f = c;
        p.value[3].f = d;
        return p;
    }
    static KernelParam Ints(const char* name, int32_t a, int32_t b = 0, int32_t c = 0, int32_t d = 0, int n = 1)
    {
        KernelParam p;
        p.name = name;
        p.kind = kInt1 + (n - 1);
        p.value[0].i = a;
        p.value[1].i = b;
        p.value[2].i = c;
        p.value[3].i = d;
        return p;
    }
    // A colour: r, g, b and an opaque alpha.
    static KernelParam MakeColor(const char* name, float r, float g, float b)
    {
        return Floats(name, r, g, b, 1.0f, 4);
    }
};

static_assert(sizeof(KernelParam) == 32, "a launch value is a 32-byte record");

// The CUDA back end starts a kernel through such a routine (registered with
// the driver after the build): the driver's launch-callback shape, with the
// program record of the launch, its region, output, inputs and the node's
// launch values.
using LaunchRoutine = int32_t (*)(VQ::GPGPU::Host* host, void* device, void* program, const Rect* region,
                                  VQ::GPGPU::Buffer* output, VQ::GPGPU::Buffer* const* inputs, uint64_t count,
                                  const KernelParam* params);

} // namespace VQ::IP
