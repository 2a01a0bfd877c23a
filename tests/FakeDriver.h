// A scriptable compute-driver table for tests of the engine's GPU road: it
// records every call, fails the calls a test names, answers GetInfo from a
// table, keeps its buffers in host memory (through the host-memory driver's
// buffer operations) and runs "programs" as C++ functions the test supplies.
// The device handle is a FakeDevice the test owns.
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/HostDriver.h"
#include "host/Exception.h"

namespace VQ::Testing {

struct FakeProgram {
    std::string source;
    std::string options;
    std::vector<VQ::IP::KernelParam> constants;
    void* callback = nullptr;
};

struct FakeDevice {
    // GetInfo answers by key; keys 1006 and 1009 also write the value as
    // 64 bits. Unknown keys answer -1.
    std::map<int32_t, int64_t> info{{1000, 0}, {1043, 1}, {1051, 0}, {1053, 0}, {1026, 0}};
    // Every call by operation name, in order.
    std::vector<std::string> calls;
    std::map<std::string, int> counts;
    // An operation fails (throws VQ::Exception) on its n-th call (1-based);
    // n < 0: every call.
    std::map<std::string, int> failAt;
    int liveBuffers = 0;
    int livePrograms = 0;
    // What a launch does; by default nothing.
    std::function<void(FakeProgram&, const VQ::IP::Rect&, VQ::GPGPU::Buffer*, VQ::GPGPU::Buffer* const*, uint64_t,
                       const VQ::IP::KernelParam*)>
        kernel;
    // What RunProgram answers for its n-th call (1-based); 0, "it ran",
    // when unset. A launch answered otherwise is one the driver did not
    // run: the kernel does not run and the output keeps what it held.
    std::function<int32_t(const FakeProgram&, int)> answer;
    // Launches answered other than 0.
    int refused = 0;
    // When 0 .. 255: every byte of a buffer CreateTempBuffer or
    // CreateBuffer makes, as fresh device memory holds what it last held
    // rather than zeros.
    int poison = -1;
    // The names of the launch values of every launch, in order, and the
    // region each launch covered.
    std::vector<std::vector<std::string>> launches;
    std::vector<VQ::IP::Rect> regions;
    // Answers SupportsFormat.
    std::function<bool(const VQ::IP::PixelFormat&)> supports = [](const VQ::IP::PixelFormat&) { return true; };
    // Control calls: (code, value).
    std::vector<std::pair<int32_t, int32_t>> controls;
    // The byte counts Control 1061 was given, in order.
    std::vector<uint64_t> cacheBudgets;
    VQ::IP::PixelFormat nativeFormat;
    // Identifiers the driver renames for obfuscated sources.
    std::map<std::string, std::string> hashed;
    // The kind stamped on buffers made by CreateTempBuffer and CreateBuffer
    // (the pixels stay in host memory whatever the kind says). SetStorage
    // with mode 4 or 5 turns kind 4 into kind 2, as the OpenCL driver turns
    // a buffer object into an image over it.
    int32_t tempKind = 0;
    int32_t bufferKind = 0;
    // SetStorage calls: (kind before, mode).
    std::vector<std::pair<int32_t, int32_t>> storage;
    // Buffers whose work was finished (BufferControl 1031).
    std::vector<const VQ::GPGPU::Buffer*> finished;

    int Count(const std::string& op) const
    {
        auto it = counts.find(op);
        return it == counts.end() ? 0 : it->second;
    }
    void Note(const std::string& op)
    {
        calls.push_back(op);
        const int n = ++counts[op];
        auto it = failAt.find(op);
        if (it != failAt.end() && (it->second < 0 || it->second == n))
            throw VQ::Exception("Fake_" + op, "injected failure");
    }
};

namespace FakeOps {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::Host;
using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

inline FakeDevice& Dev(void* d) { return *static_cast<FakeDevice*>(d); }

// The host-memory driver copies kind-0 records only: a record of any kind is
// copied as one over the same pixels.
inline Buffer HostRecord(const Buffer* b)
{
    Buffer r = *b;
    r.kind = VQ::GPGPU::kKindHost;
    return r;
}

inline void DestroyDevice(Host*, void* d) { Dev(d).Note("DestroyDevice"); }
inline void BeginUse(Host*, void* d) { Dev(d).Note("BeginUse"); }
inline void Activate(Host*, void* d) { Dev(d).Note("Activate"); }
inline void EndUse(Host*, void* d) { Dev(d).Note("EndUse"); }
inline void ReleaseCaches(Host*, void* d) { Dev(d).Note("ReleaseCaches"); }
inline int32_t GetInfo(Host*, void* d, int32_t key, void* inout)
{
    FakeDevice& f = Dev(d);
    f.calls.push_back("GetInfo " + std::to_string(key));
    if (key == 1069) {
        auto it = f.info.find(1069);
        return it != f.info.end() && it->second > 0 && inout &&
                       std::strncmp(static_cast<const char*>(inout), "//OBFUSCATE", 11) == 0
                   ? 1
                   : 0;
    }
    if (key == 1070) {
        if (!inout)
            return -1;
        auto it = f.hashed.find(static_cast<const char*>(inout));
        if (it == f.hashed.end())
            return 0;
        std::strcpy(static_cast<char*>(inout), it->second.c_str());
        return 1;
    }
    auto it = f.info.find(key);
    if (it == f.info.end())
        return -1;
    if ((key == 1006 || key == 1009) && it->second >= 0)
        return VQ::GPGPU::CappedAnswer(static_cast<uint64_t>(it->second), inout);
    return static_cast<int32_t>(it->second);
}
inline void Control(Host*, void* d, int32_t code, int32_t value, void* pointer)
{
    FakeDevice& f = Dev(d);
    f.Note("Control");
    f.controls.push_back({code, value});
    if (code == 1072 && pointer)
        f.nativeFormat = *static_cast<PixelFormat*>(pointer);
    if (code == 1061 && pointer)
        f.cacheBudgets.push_back(*static_cast<const uint64_t*>(pointer));
}
inline bool SupportsFormat(Host*, void* d, const PixelFormat* format, int32_t)
{
    Dev(d).calls.push_back("SupportsFormat");
    return Dev(d).supports(*format);
}
// Fills a new buffer's rows with the device's poison byte, when it has one.
inline void Poison(const FakeDevice& f, Buffer* b)
{
    if (f.poison < 0 || !b || !b->data || b->rowStride <= 0)
        return;
    const int64_t rows = int64_t(b->rect.y1) - b->rect.y0;
    const int64_t bytes = (int64_t(b->rect.x1) - b->rect.x0) * VQ::GPGPU::FormatPixelBytes(b->format);
    for (int64_t y = 0; y < rows && bytes > 0; ++y)
        std::memset(b->data + y * b->rowStride, f.poison, size_t(bytes));
}
inline Buffer* CreateTempBuffer(Host* host, void* d, const Rect* rect, const PixelFormat* format, int32_t usage)
{
    Dev(d).Note("CreateTempBuffer");
    Buffer* b = VQ::GPGPU::Driver_CPU_CreateTempBuffer(host, nullptr, rect, format, usage);
    b->kind = Dev(d).tempKind;
    ++Dev(d).liveBuffers;
    Poison(Dev(d), b);
    return b;
}
inline Buffer* WrapHostMemory(Host* host, void* d, const Rect* rect, const PixelFormat* format, void* data,
                              int32_t rowStride)
{
    Dev(d).Note("WrapHostMemory");
    Buffer* b = VQ::GPGPU::Driver_CPU_WrapHostMemory(host, nullptr, rect, format, data, rowStride);
    ++Dev(d).liveBuffers;
    return b;
}
inline Buffer* CreateBuffer(Host* host, void* d, const Rect* rect, const PixelFormat* format, void*, int32_t,
                            int32_t usage)
{
    Dev(d).Note("CreateBuffer");
    Buffer* b = VQ::GPGPU::Driver_CPU_CreateTempBuffer(host, nullptr, rect, format, usage);
    b->kind = Dev(d).bufferKind;
    ++Dev(d).liveBuffers;
    Poison(Dev(d), b);
    return b;
}
inline void FreeBuffer(Host* host, void* d, Buffer* b)
{
    Dev(d).calls.push_back("FreeBuffer");
    if (b)
        --Dev(d).liveBuffers;
    VQ::GPGPU::Driver_CPU_FreeBuffer(host, nullptr, b);
}
inline void SetStorage(Host* host, void* d, Buffer* b, int32_t mode)
{
    Dev(d).Note("SetStorage");
    Dev(d).storage.push_back({b ? b->kind : -1, mode});
    if (b && b->kind == VQ::GPGPU::kKindLinear && (mode == 4 || mode == 5))
        b->kind = VQ::GPGPU::kKindImage;
    VQ::GPGPU::Driver_CPU_SetStorage(host, nullptr, b, mode);
}
inline void CopyBuffer(Host* host, void* d, const Rect* sr, const Rect* dr, Buffer* s, Buffer* t)
{
    Dev(d).Note("CopyBuffer");
    Buffer hs = HostRecord(s), ht = HostRecord(t);
    VQ::GPGPU::Driver_CPU_CopyBuffer(host, nullptr, sr, dr, &hs, &ht);
}
// Zeros over rect, as a device clears its memory.
inline void ClearBuffer(Host*, void* d, const Rect* rect, Buffer* b)
{
    Dev(d).Note("ClearBuffer");
    if (!b || !b->data)
        return;
    Rect r = rect ? *rect : b->rect;
    VQ::IP::IntersectRect(r, b->rect);
    if (VQ::IP::IsEmpty(r))
        return;
    const size_t pixel = static_cast<size_t>(VQ::IP::PixelFormat::PixelBytes(b->format));
    for (int32_t y = r.y0; y < r.y1; ++y)
        std::memset(b->data + (y - b->rect.y0) * b->rowStride + static_cast<int64_t>(r.x0 - b->rect.x0) * pixel, 0,
                    static_cast<size_t>(r.x1 - r.x0) * pixel);
}
// Keys 4 and 5 name a device buffer's memory by its pixels' address.
inline int32_t GetBufferInfo(Host*, void* d, Buffer* b, int32_t key, void* out)
{
    Dev(d).Note("GetBufferInfo");
    if (!b || b->kind == VQ::GPGPU::kKindHost || (key != 4 && key != 5))
        return 0;
    if (out)
        *static_cast<void**>(out) = b->data;
    return 1;
}
inline void BufferControl(Host*, void* d, Buffer* b, int32_t code, int32_t, void*)
{
    Dev(d).Note("BufferControl");
    if (code == 1031)
        Dev(d).finished.push_back(b);
}
inline void* BuildProgram(Host*, void* d, const void* source, uint64_t, const char* options,
                          const KernelParam* constants)
{
    FakeDevice& f = Dev(d);
    f.Note("BuildProgram");
    auto* p = new FakeProgram;
    p->source = static_cast<const char*>(source);
    // A "BUILT " source passes a program in place of the options.
    if (options && p->source.rfind("BUILT ", 0) != 0)
        p->options = options;
    for (const KernelParam* c = constants; c && (c->name || c->kind != 0); ++c)
        p->constants.push_back(*c);
    ++f.livePrograms;
    return p;
}
inline void* BuildProgramText(Host* h, void* d, const char* source, const char*, const char* options,
                              const KernelParam* constants)
{
    return BuildProgram(h, d, source, 0, options, constants);
}
inline void FreeProgram(Host*, void* d, void* p)
{
    Dev(d).calls.push_back("FreeProgram");
    --Dev(d).livePrograms;
    delete static_cast<FakeProgram*>(p);
}
inline void SetProgramInfo(Host*, void* d, void* p, int32_t, int32_t, void* pointer)
{
    Dev(d).Note("SetProgramInfo");
    static_cast<FakeProgram*>(p)->callback = pointer;
}
inline int32_t RunProgram(Host*, void* d, void* p, const Rect* region, Buffer* output, Buffer* const* inputs,
                          uint64_t count, const KernelParam* params)
{
    FakeDevice& f = Dev(d);
    f.Note("RunProgram");
    std::vector<std::string> names;
    for (const KernelParam* k = params; k && (k->name || k->kind != 0); ++k)
        names.push_back(k->name ? k->name : "");
    f.launches.push_back(names);
    f.regions.push_back(*region);
    if (f.answer) {
        const int32_t a = f.answer(*static_cast<FakeProgram*>(p), f.Count("RunProgram"));
        if (a != 0) {
            ++f.refused;
            return a;
        }
    }
    if (f.kernel)
        f.kernel(*static_cast<FakeProgram*>(p), *region, output, inputs, count, params);
    return 0;
}

} // namespace FakeOps

// The table; every slot the engine calls is filled.
inline const VQ::GPGPU::DriverOps& FakeDriverOps()
{
    static const VQ::GPGPU::DriverOps ops = [] {
        VQ::GPGPU::DriverOps o{};
        o.DestroyDevice = &FakeOps::DestroyDevice;
        o.BeginUse = &FakeOps::BeginUse;
        o.Activate = &FakeOps::Activate;
        o.EndUse = &FakeOps::EndUse;
        o.ReleaseCaches = &FakeOps::ReleaseCaches;
        o.GetInfo = &FakeOps::GetInfo;
        o.Control = &FakeOps::Control;
        o.SupportsFormat = &FakeOps::SupportsFormat;
        o.CreateTempBuffer = &FakeOps::CreateTempBuffer;
        o.WrapHostMemory = &FakeOps::WrapHostMemory;
        o.CreateBuffer = &FakeOps::CreateBuffer;
        o.FreeBuffer = &FakeOps::FreeBuffer;
        o.SetStorage = &FakeOps::SetStorage;
        o.CopyBuffer = &FakeOps::CopyBuffer;
        o.ClearBuffer = &FakeOps::ClearBuffer;
        o.GetBufferInfo = &FakeOps::GetBufferInfo;
        o.BufferControl = &FakeOps::BufferControl;
        o.BuildProgram = &FakeOps::BuildProgram;
        o.BuildProgramText = &FakeOps::BuildProgramText;
        o.FreeProgram = &FakeOps::FreeProgram;
        o.SetProgramInfo = &FakeOps::SetProgramInfo;
        o.RunProgram = &FakeOps::RunProgram;
        return o;
    }();
    return ops;
}

// The device probe's answers laid over another driver's table, so that a
// test can tell the engine what device it runs on while the driver below
// (the fake, or PoCL) does the work: GetInfo of the device version (1068:
// OpenCL major and minor, compute units, clock, not-a-GPU), the vendor text
// (1016) and the compute capability (1071) answer from the record; every
// other call goes to the table below. One overlay at a time.
struct ProbeAnswers {
    int32_t version[5] = {1, 2, 24, 1000, 0};
    const char* vendor = "NVIDIA Corporation";
    int32_t capability[5] = {7, 5, 0, 0, 0};
};

namespace ProbeOverlay {
inline ProbeAnswers*& Answers()
{
    static ProbeAnswers* answers = nullptr;
    return answers;
}
inline const VQ::GPGPU::DriverOps*& Below()
{
    static const VQ::GPGPU::DriverOps* below = nullptr;
    return below;
}
inline int32_t GetInfo(VQ::GPGPU::Host* h, void* d, int32_t key, void* inout)
{
    const ProbeAnswers* a = Answers();
    if (a && inout && (key == VQ::GPGPU::kInfoDeviceVersion || key == VQ::GPGPU::kInfoComputeCapability)) {
        std::memcpy(inout, key == VQ::GPGPU::kInfoDeviceVersion ? a->version : a->capability, sizeof a->version);
        return 1;
    }
    if (a && inout && key == VQ::GPGPU::kInfoVendorText) {
        *static_cast<const char**>(inout) = a->vendor;
        return 1;
    }
    return Below()->GetInfo(h, d, key, inout);
}
} // namespace ProbeOverlay

// A copy of below whose probe answers come from answers (both must outlive
// the copy's use).
inline VQ::GPGPU::DriverOps WithProbeAnswers(const VQ::GPGPU::DriverOps& below, ProbeAnswers& answers)
{
    ProbeOverlay::Answers() = &answers;
    ProbeOverlay::Below() = &below;
    VQ::GPGPU::DriverOps o = below;
    o.GetInfo = &ProbeOverlay::GetInfo;
    return o;
}

} // namespace VQ::Testing
