// The domain-transform blur on the device. On PoCL against the CPU render:
// the transposition (both variants) against a brute-force transposition, the
// distance, edge and converter programs of the sub-graph alone, and the whole
// node through the compact and the block program sets on odd sizes, with a
// guide and an edge image, and in tiles. On the scriptable fake driver: the
// device probe, the build-failure ladder and the transposition's fall-back to
// its one-item variant, and a failed launch rendering the node on the CPU.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/OpenCLDevice.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/GpuContext.h"
#include "support/GpuFilterChecks.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::GPGPU::Buffer;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;

int WhiteOf(int bits) { return bits == 8 ? 255 : 0; }
double Tolerance(int bits) { return bits == 8 ? 1.0 : 1e-5; }
std::string Size(const Rect& r) { return std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0); }

// A picture with flat patches and sharp steps (the sawtooth of the pattern
// in blocks), so that the blur both smooths and stops.
LayerPtr Picture(const Rect& r, int bits, int seed)
{
    LayerPtr l = PatternLayer(r, bits, seed);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const int v = ((x / 5) * 37 + (y / 3) * 59 + c * 71 + seed * 13) % 256;
                VQ::Test::Store(*l, x, y, c, ((x + y) % 3 == 0 ? v : (v + 9) % 256) / 255.0f);
            }
    return l;
}

// A domain-transform graph over 1 to 3 sources: 2 sources give a guide, 3 an
// edge image (the second source).
struct Blur {
    std::shared_ptr<DomainTransformBlurFilter> node;
    FilterPtr top;
};

Blur MakeBlur(const std::vector<LayerPtr>& sources, uint64_t iterations, bool edges,
              DomainTransformParams params = {3.0f, 2.0f, 0.4f, 0})
{
    Blur b;
    auto image = std::make_shared<FilterLayer>(sources[0].get());
    params.iterations = iterations;
    b.node = std::make_shared<DomainTransformBlurFilter>(image, params, true);
    if (sources.size() >= 2) {
        b.node->AddInput(std::make_shared<FilterLayer>(sources[1].get()));
        if (edges) {
            b.node->secondInputIsGuide = false;
            b.node->edgeScale = 0.75f;
        }
    }
    b.top = b.node;
    return b;
}

LayerPtr RenderOnCpu(const FilterPtr& top, const Rect& r, int bits, int channels = 4)
{
    MemoryLayerHost h(2);
    LayerPtr t = VQ::Test::MakeMemoryLayer(r, bits, WhiteOf(bits));
    if (channels != 4)
        t->Allocate(r, bits, channels);
    FilterBase::RenderCpuInto(*top, h, *t);
    return t;
}

LayerPtr RenderOnDevice(const GPGPUContextPtr& context, const FilterPtr& top, const Rect& r, int bits,
                        int channels = 4)
{
    MemoryLayerHost h(2);
    LayerPtr t = VQ::Test::MakeMemoryLayer(r, bits, WhiteOf(bits));
    if (channels != 4)
        t->Allocate(r, bits, channels);
    GPGPUContext::ScopedLock lock(context, false);
    FilterBase::RenderGpuInto(*top, h, lock.Lock(), *t);
    return t;
}

// The largest difference of one-channel float layers.
double FloatDifference(const Layer& a, const Layer& b, const Rect& r)
{
    double worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            float u, v;
            std::memcpy(&u, a.PixelAddress(x, y), 4);
            std::memcpy(&v, b.PixelAddress(x, y), 4);
            worst = std::max(worst, std::fabs(double(u) - v) / std::max(1.0, std::fabs(double(u))));
        }
    return worst;
}

bool Built(const GPGPUContext& c, const std::string& key)
{
    auto it = c.programs.find(key);
    return it != c.programs.end() && it->second && it->second->handle;
}

// --- on PoCL -------------------------------------------------------------------

// The OpenCL table, counting launches and compiles (a kernel taken out of a
// built program is not a compile).
std::atomic<int> gLaunches{0}, gCompiles{0};
void* CountedBuild(VQ::GPGPU::Host* h, void* d, const void* source, uint64_t n, const char* options,
                   const KernelParam* constants)
{
    if (std::strncmp(static_cast<const char*>(source), "BUILT ", 6) != 0)
        ++gCompiles;
    return VQ::GPGPU::OpenCLDriver().BuildProgram(h, d, source, n, options, constants);
}
int32_t CountedRun(VQ::GPGPU::Host* h, void* d, void* p, const Rect* region, Buffer* out, Buffer* const* in,
                   uint64_t n, const KernelParam* params)
{
    ++gLaunches;
    return VQ::GPGPU::OpenCLDriver().RunProgram(h, d, p, region, out, in, n, params);
}
const VQ::GPGPU::DriverOps& CountingTable()
{
    static const VQ::GPGPU::DriverOps table = [] {
        VQ::GPGPU::DriverOps o = VQ::GPGPU::OpenCLDriver();
        o.RunProgram = &CountedRun;
        o.BuildProgram = &CountedBuild;
        return o;
    }();
    return table;
}

// PoCL's device as the probe sees it: a CPU device, which gets the compact
// set, or (told through the probe's answers) a GPU of OpenCL 1.2 with 24
// compute units of no particular vendor, which gets the block set.
VQ::Testing::ProbeAnswers gGpuAnswers = [] {
    VQ::Testing::ProbeAnswers a;
    a.vendor = "Some Vendor";
    return a;
}();
const VQ::GPGPU::DriverOps& GpuProbeTable()
{
    static const VQ::GPGPU::DriverOps table = VQ::Testing::WithProbeAnswers(CountingTable(), gGpuAnswers);
    return table;
}

class DtPocl : public VQ::Testing::OpenCLTest {
protected:
    GPGPUContextPtr Open(bool answersAsGpu = false)
    {
        auto c = std::make_shared<GPGPUContext>();
        c->host = &host;
        c->ops = answersAsGpu ? &GpuProbeTable() : &CountingTable();
        c->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
        return c;
    }
};

// Copies host pixels into a plain device buffer and back.
struct DeviceBuffer {
    DeviceBuffer(const VQ::GPGPU::DriverOps& o, VQ::GPGPU::Host* h, void* d, const Rect& r, const PixelFormat& f)
        : ops(o), host(h), device(d)
    {
        buffer = ops.CreateBuffer(host, device, &r, &f, nullptr, VQ::GPGPU::kStorageLinear, VQ::GPGPU::kUsageReadWrite);
    }
    ~DeviceBuffer() { ops.FreeBuffer(host, device, buffer); }
    void Put(std::vector<uint8_t>& bytes, int64_t stride)
    {
        Buffer view;
        view.rect = buffer->rect;
        view.format = buffer->format;
        view.data = bytes.data();
        view.rowStride = stride;
        ops.CopyBuffer(host, device, &view.rect, &buffer->rect, &view, buffer);
    }
    void Get(std::vector<uint8_t>& bytes, int64_t stride)
    {
        Buffer view;
        view.rect = buffer->rect;
        view.format = buffer->format;
        view.data = bytes.data();
        view.rowStride = stride;
        ops.CopyBuffer(host, device, &buffer->rect, &view.rect, buffer, &view);
        ops.BufferControl(host, device, buffer, VQ::GPGPU::kBufferControlWait, 0, nullptr);
    }
    const VQ::GPGPU::DriverOps& ops;
    VQ::GPGPU::Host* host;
    void* device;
    Buffer* buffer = nullptr;
};

// Both variants of the transposition, for an 8-bit four-channel and a
// one-channel float format, on odd shapes: every target pixel (x, y) is the
// source pixel (y, x), bit for bit.
TEST_F(DtPocl, TheTranspositionExchangesRowsAndColumns)
{
    GPGPUContextPtr context = Open();
    MemoryLayerHost h(1);
    PixelFormat u8;
    PixelFormat f1;
    f1.channels = 1;
    f1.type = PixelFormat::kFloat;
    const Rect sources[] = {{0, 0, 1, 1}, {0, 0, 7, 3}, {0, 0, 1000, 1}, {-5, 3, 32, 40}, {2, -7, 19, 10}};
    for (bool threaded : {true, false}) {
        for (const PixelFormat& f : {u8, f1}) {
            TransposeProgram holder;
            holder.threaded = threaded;
            holder.Build(h, context.get(), f);
            ASSERT_TRUE(holder.program && holder.program->handle);
            EXPECT_EQ(holder.threaded, threaded);
            const std::string name = "TransposeBuffer_" + std::to_string(f.type) + "_" + std::to_string(f.channels);
            const std::string options = "-D TYPEENUM=" + std::to_string(f.type) + " -D CHANNELS=" +
                                        std::to_string(f.channels);
            EXPECT_TRUE(Built(*context, threaded ? name + ":" + options : name + "_NOTHREAD:" + options + " -D NOTHREAD"));
            // Transposition programs read their input as a plain buffer.
            ops.SetProgramInfo(&host, context->device, holder.program->handle, VQ::GPGPU::kProgramPlainInputs, 1,
                               nullptr);
            const int64_t pb = PixelFormat::PixelBytes(f);
            for (const Rect& s : sources) {
                const Rect t{s.y0, s.x0, s.y1, s.x1};
                const int64_t sw = s.x1 - s.x0, sh = s.y1 - s.y0;
                std::vector<uint8_t> in(size_t(sw * sh * pb)), out(size_t(sw * sh * pb), 0xEE);
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] = uint8_t((i * 29 + 7) % 251);
                DeviceBuffer a(ops, &host, context->device, s, f), b(ops, &host, context->device, t, f);
                a.Put(in, sw * pb);
                GPGPULayer target(nullptr);
                target.rect = t;
                target.format = f;
                KernelParam params[4];
                holder.program->context = context.get();
                DTBlurLaunchSize(holder, params, target);
                Buffer* inputs[] = {a.buffer};
                ops.RunProgram(&host, context->device, holder.program->handle, &t, b.buffer, inputs, 1, params);
                b.Get(out, sh * pb);
                int wrong = 0;
                for (int64_t y = 0; y < sw; ++y)
                    for (int64_t x = 0; x < sh; ++x)
                        wrong += std::memcmp(&out[size_t((y * sh + x) * pb)], &in[size_t((x * sw + y) * pb)], size_t(pb)) != 0;
                EXPECT_EQ(wrong, 0) << (threaded ? "threaded " : "one item ") << name << " " << Size(s);
            }
        }
    }
}

// The distance, edge and converter programs of the sub-graph, each alone
// against its CPU render.
TEST_F(DtPocl, TheSubGraphProgramsEqualTheirCpuRender)
{
    GPGPUContextPtr context = Open();
    const Rect shapes[] = {{0, 0, 1, 1}, {0, 0, 7, 3}, {0, 0, 1000, 1}, {-3, 2, 41, 30}};
    for (int bits : {8, 32}) {
        for (const Rect& r : shapes) {
            LayerPtr a = Picture(r, bits, 1), e = Picture(r, bits, 2);
            const std::string what = std::to_string(bits) + " bits " + Size(r);
            struct Node {
                const char* name;
                std::function<FilterPtr()> make;
                int channels;
            } nodes[] = {
                {"DX", [&] {
                     auto n = std::make_shared<DomainTransformBlurFilter_DX>(7.5f, true);
                     n->AddInput(std::make_shared<FilterLayer>(a.get()));
                     return FilterPtr(n);
                 }, 1},
                {"DY", [&] {
                     auto n = std::make_shared<DomainTransformBlurFilter_DY>(5.0f, true);
                     n->AddInput(std::make_shared<FilterLayer>(a.get()));
                     return FilterPtr(n);
                 }, 1},
                {"DX0", [&] {
                     auto n = std::make_shared<DomainTransformBlurFilter_DX>(2.5f, false);
                     n->AddInput(std::make_shared<FilterLayer>(a.get()));
                     return FilterPtr(n);
                 }, 1},
                {"AddEdges", [&] {
                     auto d = std::make_shared<DomainTransformBlurFilter_DY>(5.0f, true);
                     d->AddInput(std::make_shared<FilterLayer>(a.get()));
                     auto n = std::make_shared<DomainTransformBlurFilter_AddEdges>(0.75f);
                     n->AddInput(std::make_shared<FilterLayer>(e.get()));
                     n->AddInput(d);
                     return FilterPtr(n);
                 }, 1},
                {"Planar", [&] {
                     return FilterPtr(std::make_shared<DomainTransformBlurFilter_Planar>(
                         std::make_shared<FilterLayer>(a.get()), false));
                 }, 4},
            };
            for (auto& n : nodes) {
                const int outBits = n.channels == 1 ? 32 : bits;
                LayerPtr want = RenderOnCpu(n.make(), r, outBits, n.channels);
                const int before = gLaunches;
                LayerPtr got = RenderOnDevice(context, n.make(), r, outBits, n.channels);
                // One launch of the node (two for the edges over their distances).
                EXPECT_EQ(gLaunches - before, std::string(n.name) == "AddEdges" ? 2 : 1) << n.name << " " << what;
                const double d = n.channels == 1 ? FloatDifference(*want, *got, r) : LayerDifference(*want, *got, r);
                EXPECT_LE(d, n.channels == 1 ? 1e-6 : 0.0) << n.name << " " << what;
                EXPECT_FALSE(context->GpuFailed()) << n.name << " " << what;
            }
        }
    }
    for (const char* k : {"DX", "DY", "DX0", "AddEdges"})
        EXPECT_TRUE(Built(*context, std::string("DomainTransformImage_DTBlurImage") + k)) << k;
    EXPECT_TRUE(Built(*context, "DomainTransform_DTBlurPlanar"));
}

struct BlurCase {
    Rect source;
    Rect target;
    uint64_t iterations;
    int sources;
    bool edges;
};

const BlurCase kBlurCases[] = {
    {{0, 0, 1, 1}, {0, 0, 1, 1}, 3, 1, false},
    {{0, 0, 7, 3}, {0, 0, 7, 3}, 1, 1, false},
    {{0, 0, 1000, 1}, {0, 0, 1000, 1}, 3, 1, false},
    {{0, 0, 64, 40}, {0, 0, 64, 40}, 2, 2, false},
    // Margins inside the picture: the iterations shrink their regions.
    {{-4, 3, 70, 50}, {9, 13, 47, 38}, 3, 1, false},
    {{-4, 3, 70, 50}, {9, 14, 47, 37}, 2, 2, true},
    {{0, 0, 33, 29}, {5, 6, 21, 27}, 1, 2, false},
};

void ExpectBlursMatch(const VQ::GPGPU::DriverOps& ops, VQ::GPGPU::Host& host, const GPGPUContextPtr& context,
                      bool blockSet)
{
    auto* device = static_cast<VQ::GPGPU::OpenCLDevice*>(context->device);
    const size_t before = device->liveBuffers.size();
    for (int bits : {8, 32}) {
        bool first = true;
        for (const BlurCase& c : kBlurCases) {
            std::vector<LayerPtr> sources;
            for (int i = 0; i < c.sources; ++i)
                sources.push_back(Picture(c.source, bits, i + 3));
            const std::string what = std::to_string(bits) + " bits " + Size(c.source) + " -> " + Size(c.target) +
                                     ", " + std::to_string(c.iterations) + " iterations, " +
                                     std::to_string(c.sources) + (c.edges ? " with edges" : "");
            LayerPtr want = RenderOnCpu(MakeBlur(sources, c.iterations, c.edges).top, c.target, bits);
            Blur b = MakeBlur(sources, c.iterations, c.edges);
            const int before = gLaunches, compiles = gCompiles;
            LayerPtr got = RenderOnDevice(context, b.top, c.target, bits);
            // Programs are compiled once per context and format.
            if (!first) {
                EXPECT_EQ(gCompiles - compiles, 0) << what;
            }
            first = false;
            // Compact: the distances (two, two more with edges) and one
            // transposition of them, then two transpositions, two weight
            // images and two passes per iteration. Block: the two converters
            // and the distance nodes (with their edge nodes), six prefix
            // launches, and five per iteration.
            const int n = static_cast<int>(c.iterations), e = c.edges ? 2 : 0;
            EXPECT_EQ(gLaunches - before, blockSet ? 2 + 2 + e + 6 + 5 * n : 3 + e + 6 * n) << what;
            EXPECT_LE(LayerDifference(*want, *got, c.target), Tolerance(bits)) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
            if (blockSet) {
                // Between planar converters, the distances from the sub-graph.
                EXPECT_TRUE(b.node->IsExpanded() && b.node->planar) << what;
                EXPECT_FALSE(b.node->WantsGpuImage(context.get())) << what;
            } else {
                // Kept whole, its distances made by its own launches.
                EXPECT_FALSE(b.node->IsExpanded()) << what;
                EXPECT_TRUE(b.node->WantsGpuImage(context.get())) << what;
            }
        }
    }
    // Nothing of the launches stays on the device.
    ops.ReleaseCaches(&host, context->device);
    EXPECT_EQ(device->liveBuffers.size(), before);
}

TEST_F(DtPocl, TheCompactSetEqualsTheCpuRender)
{
    GPGPUContextPtr context = Open();
    ExpectBlursMatch(ops, host, context, false);
    EXPECT_TRUE(Built(*context, "DomainTransform_DTBlurA"));
    EXPECT_TRUE(Built(*context, "DomainTransform_DTBlur:-D TYPEENUM=0 -D CHANNELS=4"));
    EXPECT_TRUE(Built(*context, "DomainTransform_DTBlur2:-D TYPEENUM=5 -D CHANNELS=4"));
    EXPECT_TRUE(Built(*context, "TransposeBuffer_0_4:-D TYPEENUM=0 -D CHANNELS=4"));
    EXPECT_TRUE(Built(*context, "TransposeBuffer_5_1:-D TYPEENUM=5 -D CHANNELS=1"));
}

// PoCL is a CPU device, which the probe sends to the compact set; where the
// driver answers as a capable GPU, the node builds the block set, which
// compiles on PoCL and gives the CPU render too.
TEST_F(DtPocl, TheBlockSetOfADeviceAnsweringAsAGpuEqualsTheCpuRender)
{
    GPGPUContextPtr context = Open(true);
    ExpectBlursMatch(ops, host, context, true);
    for (const char* k : {"DTBlurSumX1", "DTBlurSumY3"})
        EXPECT_TRUE(Built(*context, std::string("DomainTransform_") + k)) << k;
    for (const char* k : {"DTBlurBlock1", "DTBlurBlock5"}) {
        bool found = false;
        for (const auto& [key, p] : context->programs)
            found = found || (key.rfind(std::string("DomainTransform_") + k + ":-D WS=32 -D DW=4 -D BW=4 -D CHANS=1", 0) == 0 &&
                              p && p->handle);
        EXPECT_TRUE(found) << k;
    }
}

// One picture rendered in four tiles on the device equals the CPU render of
// the same tiles, through both program sets.
TEST_F(DtPocl, TiledRendersEqualTheCpuRenderOfTheirTiles)
{
    const Rect whole{0, 0, 64, 48};
    for (bool blockSet : {false, true}) {
        GPGPUContextPtr context = Open(blockSet);
        for (int bits : {8, 32}) {
            std::vector<LayerPtr> sources{Picture(whole, bits, 5)};
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 2; ++tx) {
                    const Rect tile{tx * 32, ty * 24, tx * 32 + 32, ty * 24 + 24};
                    LayerPtr want = RenderOnCpu(MakeBlur(sources, 3, false).top, tile, bits);
                    LayerPtr got = RenderOnDevice(context, MakeBlur(sources, 3, false).top, tile, bits);
                    EXPECT_LE(LayerDifference(*want, *got, tile), Tolerance(bits))
                        << (blockSet ? "block set " : "compact set ") << bits << " bits, tile " << tx << "," << ty;
                }
            EXPECT_FALSE(context->GpuFailed());
        }
    }
}

// The block set cuts every line into pieces of 32 samples and joins them
// through their end states: lines of 1 sample, of one piece, one piece less
// or more one sample, of several pieces, rows and columns of different
// lengths, and lines that start and end inside a piece (margins), against
// the CPU render, which walks each line whole. The sigmas are long against
// a piece (the state entering a piece still weighs about a half after it),
// and apart along x and y.
TEST_F(DtPocl, BlockPiecesJoinWhereverALineCrossesATileEdge)
{
    const DomainTransformParams longSigmas{60.0f, 24.0f, 30.0f, 0};
    struct Case {
        Rect source, target;
        uint64_t iterations;
        int sources;
        bool edges;
    };
    const Case cases[] = {
        {{0, 0, 1, 33}, {0, 0, 1, 33}, 2, 1, false},
        {{0, 0, 32, 32}, {0, 0, 32, 32}, 1, 1, false},
        {{0, 0, 31, 65}, {0, 0, 31, 65}, 3, 1, false},
        {{0, 0, 33, 31}, {0, 0, 33, 31}, 1, 2, false},
        {{0, 0, 97, 6}, {0, 0, 97, 6}, 2, 2, true},
        {{0, 0, 5, 130}, {0, 0, 5, 130}, 1, 1, false},
        {{0, 0, 65, 64}, {0, 0, 65, 64}, 2, 1, false},
        {{-3, 2, 68, 71}, {10, 9, 44, 60}, 3, 1, false},
    };
    GPGPUContextPtr context = Open(true);
    for (int bits : {8, 32})
        for (const Case& c : cases) {
            std::vector<LayerPtr> sources;
            for (int i = 0; i < c.sources; ++i)
                sources.push_back(Picture(c.source, bits, i + 7));
            const std::string what = std::to_string(bits) + " bits " + Size(c.source) + " -> " + Size(c.target) +
                                     ", " + std::to_string(c.iterations) + " iterations";
            LayerPtr want =
                RenderOnCpu(MakeBlur(sources, c.iterations, c.edges, longSigmas).top, c.target, bits);
            Blur b = MakeBlur(sources, c.iterations, c.edges, longSigmas);
            const int before = gLaunches;
            LayerPtr got = RenderOnDevice(context, b.top, c.target, bits);
            EXPECT_EQ(gLaunches - before, 2 + 2 + (c.edges ? 2 : 0) + 6 + 5 * int(c.iterations)) << what;
            EXPECT_LE(LayerDifference(*want, *got, c.target), Tolerance(bits)) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
        }
}

// --- on the fake driver ----------------------------------------------------------

// What the fake device answers for the probe, and which builds it fails.
struct Probe : VQ::Testing::ProbeAnswers {
    bool failAsm = false, failAsync = false, failBlocks = false, failThreaded = false, threadedOutOfMemory = false;
    std::vector<std::string> builds;
    // SetProgramInfo key 1 values, in call order.
    std::vector<int32_t> plainMasks;
    // ClearBuffer calls: the rect of each cleared buffer.
    std::vector<Rect> cleared;
};
Probe* gProbe = nullptr;

void ProbeProgramInfo(VQ::GPGPU::Host* h, void* d, void* p, int32_t key, int32_t value, void* pointer)
{
    if (key == VQ::GPGPU::kProgramPlainInputs)
        gProbe->plainMasks.push_back(value);
    VQ::Testing::FakeDriverOps().SetProgramInfo(h, d, p, key, value, pointer);
}

void ProbeClear(VQ::GPGPU::Host*, void* d, const Rect*, Buffer* b)
{
    static_cast<VQ::Testing::FakeDevice*>(d)->Note("ClearBuffer");
    gProbe->cleared.push_back(b->rect);
}

void* ProbeBuild(VQ::GPGPU::Host* h, void* d, const void* source, uint64_t n, const char* options,
                 const KernelParam* constants)
{
    // A "BUILT " source takes a kernel out of a built program, whose handle
    // stands where options do.
    if (std::strncmp(static_cast<const char*>(source), "BUILT ", 6) == 0)
        return VQ::Testing::FakeDriverOps().BuildProgram(h, d, source, n, options, constants);
    const std::string o = options ? options : "";
    gProbe->builds.push_back(o);
    if (gProbe->threadedOutOfMemory && o.rfind("-D TYPEENUM", 0) == 0 && o.find("NOTHREAD") == std::string::npos)
        throw std::bad_alloc();
    const bool block = o.find("-D WS=") != std::string::npos;
    if ((block && gProbe->failBlocks) || (gProbe->failAsm && o.find("HAVE_ASM_PTX=1") != std::string::npos) ||
        (gProbe->failAsync && o.find("USE_ASYNC_COPY=1") != std::string::npos) ||
        (gProbe->failThreaded && o.rfind("-D TYPEENUM", 0) == 0 && o.find("NOTHREAD") == std::string::npos))
        throw VQ::Exception("Fake_BuildProgram", "injected build failure");
    return VQ::Testing::FakeDriverOps().BuildProgram(h, d, source, n, options, constants);
}

class DtFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        gProbe = &probe;
        table = VQ::Testing::WithProbeAnswers(VQ::Testing::FakeDriverOps(), probe);
        table.SetProgramInfo = &ProbeProgramInfo;
        table.ClearBuffer = &ProbeClear;
        table.BuildProgram = &ProbeBuild;
        context = Open();
    }
    void TearDown() override
    {
        context.reset();
        gProbe = nullptr;
    }
    GPGPUContextPtr Open()
    {
        auto c = std::make_shared<GPGPUContext>();
        c->host = &host;
        c->ops = &table;
        c->device = &fake;
        return c;
    }
    // A node's program build, as Expand starts it.
    std::shared_ptr<DomainTransformBlurFilter> Build(const GPGPUContextPtr& c)
    {
        auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(source.get()),
                                                              DomainTransformParams(3, 3, 0.4f, 3), true);
        dt->program = GPGPUProgram::MakeShared();
        dt->program->context = c.get();
        MemoryLayerHost h(1);
        dt->BuildProgram(h, c.get(), PixelFormat{});
        return dt;
    }
    int BlockBuilds(const char* flag) const
    {
        int n = 0;
        for (const std::string& o : probe.builds)
            n += o.find("-D WS=") != std::string::npos && (!flag || o.find(flag) != std::string::npos);
        return n;
    }
    VQ::Testing::PlainHost host;
    VQ::Testing::FakeDevice fake;
    LayerPtr source = VQ::Test::MakeMemoryLayer({0, 0, 4, 4}, 8, 255);
    VQ::GPGPU::DriverOps table{};
    Probe probe;
    GPGPUContextPtr context;
};

TEST_F(DtFake, TheProbeChoosesTheProgramSetAndTheBlockOptions)
{
    struct Case {
        int32_t version[5];
        const char* vendor;
        bool compact;
        const char* options;
    } cases[] = {
        {{1, 2, 24, 1000, 0}, "NVIDIA Corporation", false, "USE_ASYNC_COPY=1 -D LOCK_STEP=0 -D HAVE_SUBGROUPS=0 "
                                                           "-D HAVE_SUBGROUP_SHUFFLE=0 -D HAVE_ASM_PTX=1"},
        {{2, 0, 40, 1000, 0}, "Advanced Micro Devices, Inc.", false, "USE_ASYNC_COPY=0 -D LOCK_STEP=0"},
        {{1, 2, 24, 1000, 0}, "Intel(R) Corporation", false, "USE_ASYNC_COPY=1 -D LOCK_STEP=0"},
        {{1, 2, 20, 1000, 0}, "Intel(R) Corporation", true, nullptr},
        {{1, 0, 24, 1000, 0}, "Some Vendor", true, nullptr},
        {{3, 0, 24, 1000, 1}, "Some Vendor", true, nullptr},
    };
    for (const Case& c : cases) {
        GPGPUContextPtr own = Open();
        probe.builds.clear();
        std::memcpy(probe.version, c.version, sizeof probe.version);
        probe.vendor = c.vendor;
        auto dt = Build(own);
        const std::string what = std::string(c.vendor) + " " + std::to_string(c.version[2]) + " units";
        EXPECT_EQ(dt->WantsGpuImage(own.get()), c.compact) << what;
        ASSERT_TRUE(dt->program && dt->program->handle) << what;
        if (c.options) {
            EXPECT_EQ(BlockBuilds(c.options), BlockBuilds(nullptr)) << what;
            EXPECT_GT(BlockBuilds(nullptr), 0) << what;
        } else {
            EXPECT_EQ(BlockBuilds(nullptr), 0) << what;
        }
    }
}

// The block set is eleven kernels, the six sums without options and the
// five blocks with the block options, the node's own program (Block1) last;
// each named one is told which of its inputs it may read as plain buffers
// (the carries), the others read images.
TEST_F(DtFake, TheBlockSetIsElevenKernelsWithTheirPlainInputs)
{
    auto dt = Build(context);
    ASSERT_FALSE(dt->WantsGpuImage(context.get()));
    ASSERT_TRUE(dt->program && dt->program->handle);
    for (const auto* slot : {&dt->sumX1Program, &dt->sumX2Program, &dt->sumX3Program, &dt->sumY1Program,
                             &dt->sumY2Program, &dt->sumY3Program, &dt->block2Program, &dt->block3Program,
                             &dt->block4Program, &dt->block5Program})
        EXPECT_TRUE(*slot && (*slot)->handle);
    int kernels = 0;
    for (const auto& [key, p] : context->programs) {
        if (key.rfind("DomainTransform_DTBlur", 0) != 0 || !p || !p->handle)
            continue;
        ++kernels;
        const bool block = key.rfind("DomainTransform_DTBlurBlock", 0) == 0;
        EXPECT_EQ(key.find(":-D WS=32 -D DW=4 -D BW=4 -D CHANS=1 ") != std::string::npos, block) << key;
    }
    EXPECT_EQ(kernels, 11);
    // SumX3, SumY3, then Block5, Block4, Block3, Block2 and Block1.
    EXPECT_EQ(probe.plainMasks, (std::vector<int32_t>{15, 1, 15, 3, 7, 3, 31}));
}

// A device of plain buffers only (GetInfo 1000 = 1) gets neither set, whose
// kernels read images: nothing is built and the node does not choose the
// device, so that its renders are the CPU's from the start.
TEST_F(DtFake, ADeviceOfPlainBuffersOnlyIsDeclined)
{
    for (bool gpu : {true, false}) {
        GPGPUContextPtr own = Open();
        fake.info[1000] = 1;
        probe.version[4] = gpu ? 0 : 1;
        probe.builds.clear();
        auto dt = Build(own);
        const char* what = gpu ? "a GPU" : "not a GPU";
        EXPECT_TRUE(probe.builds.empty()) << what;
        EXPECT_FALSE(dt->program && dt->program->handle) << what;
        EXPECT_EQ(dt->ChooseDevice(own.get()), 0) << what;
        // The same device with images takes a set and the device.
        fake.info[1000] = 0;
        auto other = Build(own);
        EXPECT_TRUE(other->program && other->program->handle) << what;
        EXPECT_EQ(other->ChooseDevice(own.get()), 1) << what;
    }
    fake.info[1000] = 0;
}

// The block launch over a launch rect of w x h = 70 x 40 (three iterations,
// margins inside the picture): six prefix launches, then five per
// iteration, every one over the launch rect, with the sizes of its table;
// the six carries, of four rows per block boundary, cleared once.
TEST_F(DtFake, TheBlockLaunchRunsTheSumsOnceAndFiveKernelsPerIteration)
{
    auto dt = Build(context);
    ASSERT_FALSE(dt->WantsGpuImage(context.get()));
    dt->iterations = 3;
    dt->sigmaX = dt->sigmaY = 3.0f;
    const Rect R{10, 5, 50, 25};
    const Rect IR = dt->MarginRegion(R, 3);
    const int32_t w = IR.x1 - IR.x0, h = IR.y1 - IR.y0;
    const int32_t nx = (w + 31) / 32, ny = (h + 31) / 32;
    PixelFormat f;
    auto temp = [&](const Rect& r) {
        return VQ::Testing::FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &f, 2);
    };
    Buffer* out = temp(R);
    Buffer* in[3] = {temp(IR), temp(IR), temp(IR)};
    GPGPULayer layer(context.get());
    layer.rect = R;
    layer.format = f;
    layer.buffer = out;
    std::vector<std::vector<int32_t>> sizes;
    std::vector<uint64_t> inputCounts;
    fake.kernel = [&](VQ::Testing::FakeProgram&, const Rect&, Buffer*, Buffer* const*, uint64_t count,
                      const KernelParam* params) {
        inputCounts.push_back(count);
        std::vector<int32_t> g;
        for (const KernelParam* k = params; k->name; ++k)
            if (std::strcmp(k->name, "global") == 0 || std::strcmp(k->name, "local") == 0)
                g.insert(g.end(), {k->value[0].i, k->value[1].i});
        sizes.push_back(g);
    };
    fake.launches.clear();
    fake.regions.clear();
    MemoryLayerHost h1(1);
    dt->RenderGpu(h1, layer, {in[0], in[1], in[2]});
    const int32_t r = nx * 32, g = ny;
    const std::vector<std::vector<int32_t>> prefix{
        {r, g * 4, 32, 4}, {32, 4 * ny, 32, 4}, {r, g * 4, 32, 4},
        {r, g * 4, 32, 4}, {32 * nx, 4, 32, 4}, {r, g * 4, 32, 4}};
    const std::vector<std::vector<int32_t>> iteration{
        {r * 4, g, 128, 1}, {32, 4 * ny, 32, 4}, {r * 4, g, 128, 1}, {32 * nx, 4, 32, 4}, {r * 4, g, 128, 1}};
    std::vector<std::vector<int32_t>> want = prefix;
    std::vector<uint64_t> counts{1, 0, 2, 1, 0, 2};
    for (int i = 0; i < 3; ++i) {
        want.insert(want.end(), iteration.begin(), iteration.end());
        counts.insert(counts.end(), {8, 3, 5, 3, 7});
    }
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(inputCounts, counts);
    ASSERT_EQ(fake.regions.size(), 21u);
    for (const Rect& q : fake.regions)
        EXPECT_TRUE(q == IR);
    const Rect cx{0, 0, 32 * ny, 4 * (nx + 1)}, cy{0, 0, 32 * nx, 4 * (ny + 1)};
    EXPECT_EQ(probe.cleared, (std::vector<Rect>{cx, cx, cy, cy, cx, cy}));
    // (The layer frees the output.)
    for (Buffer* b : in)
        VQ::Testing::FakeDriverOps().FreeBuffer(&host, &fake, b);
}

// A set the node holds only in part is refused by its launch before any
// kernel that is missing would run: the block launch with any one of its
// eleven kernels unbuilt (the node's own without a handle), the compact
// launch with any one of the kernels every render of it takes; what the
// launches before the missing one made is freed.
TEST_F(DtFake, APartlyBuiltSetIsRefusedByItsLaunch)
{
    const Rect R{10, 5, 50, 25};
    PixelFormat f;
    auto temp = [&](const Rect& r) { return VQ::Testing::FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &f, 2); };
    for (bool compact : {false, true}) {
        probe.version[4] = compact ? 1 : 0;
        GPGPUContextPtr own = Open();
        const size_t slots = compact ? 6 : 11;
        for (size_t k = 0; k < slots; ++k) {
            auto dt = Build(own);
            ASSERT_TRUE(dt->program && dt->program->handle);
            ASSERT_EQ(dt->WantsGpuImage(own.get()), compact);
            std::shared_ptr<GPGPUProgram>* blocks[11] = {&dt->sumX1Program, &dt->sumX2Program, &dt->sumX3Program,
                                                         &dt->sumY1Program, &dt->sumY2Program, &dt->sumY3Program,
                                                         &dt->block2Program, &dt->block3Program, &dt->block4Program,
                                                         &dt->block5Program, &dt->program};
            std::shared_ptr<GPGPUProgram>* kernels[6] = {&dt->dxProgram,      &dt->dyProgram,
                                                         &dt->addEdgesProgram, &dt->weightsProgram,
                                                         &dt->blur2Program,   &dt->transpose.program};
            std::shared_ptr<GPGPUProgram>& missing = compact ? *kernels[k] : *blocks[k];
            if (&missing == &dt->program)
                missing = GPGPUProgram::MakeShared();
            else
                missing.reset();
            dt->iterations = 2;
            dt->sigmaX = dt->sigmaY = 3.0f;
            const Rect IR = dt->MarginRegion(R, 2);
            GPGPULayer layer(own.get());
            layer.rect = R;
            layer.format = f;
            // The compact launch writes a plain buffer.
            fake.bufferKind = compact ? VQ::GPGPU::kKindLinear : 0;
            layer.buffer = compact ? VQ::Testing::FakeDriverOps().CreateBuffer(&host, &fake, &R, &f, nullptr, 2, 2)
                                   : temp(R);
            fake.bufferKind = 0;
            Buffer* in[3] = {temp(IR), temp(IR), temp(IR)};
            const int buffers = fake.liveBuffers;
            const int launches = fake.Count("RunProgram");
            MemoryLayerHost h(1);
            const std::string what =
                std::string(compact ? "compact" : "block") + " set without kernel " + std::to_string(k);
            EXPECT_THROW(dt->RenderGpu(h, layer, {in[0], in[1], in[2]}), VQ::Exception) << what;
            // The launch stopped short of the whole sequence.
            EXPECT_LT(fake.Count("RunProgram") - launches, compact ? 12 : 16) << what;
            EXPECT_EQ(fake.liveBuffers, buffers) << what;
            for (Buffer* b : in)
                VQ::Testing::FakeDriverOps().FreeBuffer(&host, &fake, b);
        }
    }
}

// A failing block build is retried without the PTX assembly, then without
// asynchronous copies, then the compact set is built; the next node on the
// context goes straight to the compact set.
TEST_F(DtFake, AFailingBlockBuildWalksTheLadderToTheCompactSet)
{
    probe.failBlocks = true;
    auto dt = Build(context);
    const std::vector<std::string> rungs{"USE_ASYNC_COPY=1", "HAVE_ASM_PTX=1", "USE_ASYNC_COPY=1", "HAVE_ASM_PTX=0",
                                         "USE_ASYNC_COPY=0", "HAVE_ASM_PTX=0"};
    std::vector<std::string> tried;
    for (const std::string& o : probe.builds)
        if (o.find("-D WS=") != std::string::npos)
            tried.push_back(o);
    ASSERT_EQ(tried.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(tried[i].find(rungs[2 * i]), std::string::npos) << tried[i];
        EXPECT_NE(tried[i].find(rungs[2 * i + 1]), std::string::npos) << tried[i];
    }
    EXPECT_FALSE(dt->haveAsmPtx);
    EXPECT_FALSE(dt->useAsyncCopy);
    EXPECT_TRUE(dt->WantsGpuImage(context.get()));
    ASSERT_TRUE(dt->program && dt->program->handle);
    EXPECT_TRUE(Built(*context, "DomainTransform_DTBlurA"));

    probe.builds.clear();
    probe.failBlocks = false;
    auto next = Build(context);
    EXPECT_EQ(BlockBuilds(nullptr), 0);
    EXPECT_TRUE(next->WantsGpuImage(context.get()));
    // Everything it needs was built already.
    EXPECT_TRUE(probe.builds.empty());
}

TEST_F(DtFake, TheLadderStopsAtTheFirstRungThatBuilds)
{
    probe.failAsm = true;
    auto dt = Build(context);
    EXPECT_FALSE(dt->haveAsmPtx);
    EXPECT_TRUE(dt->useAsyncCopy);
    EXPECT_FALSE(dt->WantsGpuImage(context.get()));
    EXPECT_EQ(BlockBuilds("HAVE_ASM_PTX=1"), 1);
    EXPECT_FALSE(Built(*context, "DomainTransform_DTBlurA"));
}

// A threaded transposition that does not build leaves both holders on the
// one-item variant, which a later holder of the context finds at once.
TEST_F(DtFake, AFailingThreadedTranspositionFallsBackToOneItemBlocks)
{
    probe.version[4] = 1;  // not a GPU: the compact set
    probe.failThreaded = true;
    auto dt = Build(context);
    EXPECT_FALSE(dt->transpose.threaded);
    EXPECT_FALSE(dt->transposeFloat.threaded);
    EXPECT_TRUE(Built(*context, "TransposeBuffer_0_4_NOTHREAD:-D TYPEENUM=0 -D CHANNELS=4 -D NOTHREAD"));
    EXPECT_TRUE(Built(*context, "TransposeBuffer_5_1_NOTHREAD:-D TYPEENUM=5 -D CHANNELS=1 -D NOTHREAD"));
    KernelParam params[4];
    GPGPULayer target(nullptr);
    target.rect = {0, 0, 100, 50};
    target.format = PixelFormat{};
    DTBlurLaunchSize(dt->transpose, params, target);
    EXPECT_STREQ(params[0].name, "global");
    EXPECT_EQ(params[0].value[0].i, 7);
    EXPECT_EQ(params[1].value[0].i, 1);
    EXPECT_EQ(params[2].name, nullptr);

    probe.builds.clear();
    TransposeProgram later;
    MemoryLayerHost h(1);
    later.Build(h, context.get(), PixelFormat{});
    EXPECT_FALSE(later.threaded);
    EXPECT_TRUE(probe.builds.empty());
}

// A device launch that fails renders the node on the CPU: a node kept whole
// expands on the spot first, one between planar converters renders the
// planar layout; either way the pixels are the CPU render's and nothing
// stays on the device.
TEST_F(DtFake, AFailedLaunchRendersTheNodeOnTheCpu)
{
    const Rect r{0, 0, 23, 17};
    for (bool compact : {true, false}) {
        GPGPUContextPtr own = Open();
        probe.version[4] = compact ? 1 : 0;
        fake.failAt["RunProgram"] = -1;
        // The compact launch writes a plain buffer: given one, it launches.
        fake.bufferKind = compact ? VQ::GPGPU::kKindLinear : 0;
        std::vector<LayerPtr> sources{Picture(r, 8, 1), Picture(r, 8, 2)};
        LayerPtr want = RenderOnCpu(MakeBlur(sources, 2, true).top, r, 8);
        Blur b = MakeBlur(sources, 2, true);
        LayerPtr got = RenderOnDevice(own, b.top, r, 8);
        const char* what = compact ? "compact set" : "block set";
        EXPECT_EQ(LayerDifference(*want, *got, r), 0.0) << what;
        EXPECT_TRUE(own->GpuFailed()) << what;
        EXPECT_TRUE(b.node->IsExpanded()) << what;
        EXPECT_EQ(b.node->planar, !compact) << what;
        EXPECT_GT(fake.Count("RunProgram"), 0) << what;
        EXPECT_EQ(fake.liveBuffers, 0) << what;
    }
}

// Only a failed build sends the transposition to its one-item variant: a
// device out of memory is the render's failure.
TEST_F(DtFake, ATranspositionOutOfMemoryIsNotTakenForAFailedBuild)
{
    probe.threadedOutOfMemory = true;
    TransposeProgram holder;
    MemoryLayerHost h(1);
    EXPECT_THROW(holder.Build(h, context.get(), PixelFormat{}), std::bad_alloc);
    for (const std::string& o : probe.builds)
        EXPECT_EQ(o.find("NOTHREAD"), std::string::npos) << o;
}

TEST(DtLaunchSize, BlocksOf16PixelsAndTheSharedTile)
{
    // Launch sizes are given for OpenCL contexts only; the fake table counts as one.
    GPGPUContext context;
    context.ops = &VQ::Testing::FakeDriverOps();
    TransposeProgram holder;
    holder.program = GPGPUProgram::MakeShared();
    holder.program->context = &context;
    PixelFormat f4;
    f4.type = PixelFormat::kFloat;
    PixelFormat u1;
    u1.channels = 1;
    PixelFormat h3;
    h3.channels = 3;
    h3.type = PixelFormat::kHalf;
    struct Case {
        Rect rect;
        PixelFormat format;
        bool threaded;
        int32_t global[2], local, tile;
    } cases[] = {
        {{0, 0, 16, 1}, f4, true, {32, 1}, 32, 16},   {{0, 0, 17, 1}, f4, true, {64, 1}, 32, 16},
        {{5, 5, 5, 9}, u1, true, {0, 1}, 32, 1},       {{9, 9, 3, 3}, u1, false, {0, 0}, 1, 0},
        {{0, 0, 100, 50}, f4, true, {224, 4}, 32, 16}, {{0, 0, 100, 50}, f4, false, {7, 4}, 1, 0},
        {{0, 0, 1, 1}, h3, true, {32, 1}, 32, 6},
    };
    for (const Case& c : cases) {
        holder.threaded = c.threaded;
        GPGPULayer target(nullptr);
        target.rect = c.rect;
        target.format = c.format;
        KernelParam p[4];
        DTBlurLaunchSize(holder, p, target);
        ASSERT_STREQ(p[0].name, "global");
        EXPECT_EQ(p[0].kind, KernelParam::kInt2);
        EXPECT_EQ(p[0].value[0].i, c.global[0]) << Size(c.rect);
        EXPECT_EQ(p[0].value[1].i, c.global[1]) << Size(c.rect);
        EXPECT_STREQ(p[1].name, "local");
        EXPECT_EQ(p[1].value[0].i, c.local);
        EXPECT_EQ(p[1].value[1].i, 1);
        if (c.threaded) {
            ASSERT_STREQ(p[2].name, "localmem");
            EXPECT_EQ(p[2].value[0].i, 272);
            EXPECT_EQ(p[2].value[1].i, c.tile);
            EXPECT_EQ(p[3].name, nullptr);
        } else {
            EXPECT_EQ(p[2].name, nullptr);
        }
    }
    // Without a program: only the end entry.
    TransposeProgram empty;
    GPGPULayer target(nullptr);
    target.rect = {0, 0, 8, 8};
    KernelParam p[4];
    p[0].name = "x";
    DTBlurLaunchSize(empty, p, target);
    EXPECT_EQ(p[0].name, nullptr);
    EXPECT_EQ(p[0].kind, 0);
}

// 16-bit pictures: unsigned with white 65535, and the two 15-bit encodings.
LayerPtr Picture16(const Rect& r, int white, int seed)
{
    LayerPtr l = VQ::Test::MakeMemoryLayer(r, 16, white);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const int v = ((x / 5) * 37 + (y / 3) * 59 + c * 71 + seed * 13) % 256;
                const int level = (x + y) % 3 == 0 ? v : (v + 9) % 256;
                const uint16_t s = uint16_t(level * (white == 0x4000 ? 64 : white == 0x8000 ? 128 : 257));
                std::memcpy(l->PixelAddress(x, y) + 2 * c, &s, 2);
            }
    return l;
}

// The largest difference in 16-bit levels.
int Diff16(const Layer& a, const Layer& b, const Rect& r, bool sign)
{
    int worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                uint16_t u, v;
                std::memcpy(&u, a.PixelAddress(x, y) + 2 * c, 2);
                std::memcpy(&v, b.PixelAddress(x, y) + 2 * c, 2);
                worst = std::max(worst, sign ? std::abs(int(int16_t(u)) - int(int16_t(v))) : std::abs(int(u) - int(v)));
            }
    return worst;
}

// The device holds 16-bit layers of white 0x8000 and 0x4000 rescaled (to the
// full 16-bit range, or as floats of white 1.0), or, in a context that
// converts values, as the type's own samples. The compact set reads them in
// the CPU's levels and rounds on the layer's own levels, as the CPU does:
// within one 16-bit level (its rescaled 0x8000 layers move through its
// transpositions and plain buffers), white 65535 exact. The block set
// filters the samples as the images give them, joins its blocks through
// carries of unrounded values and rounds its final pass on the image's
// levels: within one level for white 65535, two for the rescaled layers
// (the CUDA block set's bounds).
TEST_F(DtPocl, SixteenBitPicturesThroughBothSets)
{
    for (bool converts : {false, true})
    for (bool block : {false, true}) {
        GPGPUContextPtr context = Open(block);
        context->convertFormats = converts;
        for (int white : {65535, 0x8000, 0x4000}) {
            const Rect s{0, 0, 40, 30}, t{5, 4, 33, 25};
            std::vector<LayerPtr> src{Picture16(s, white, 1)};
            MemoryLayerHost h(2);
            LayerPtr want = VQ::Test::MakeMemoryLayer(t, 16, white);
            FilterBase::RenderCpuInto(*MakeBlur(src, 2, false).top, h, *want);
            LayerPtr got = VQ::Test::MakeMemoryLayer(t, 16, white);
            Blur b = MakeBlur(src, 2, false);
            {
                GPGPUContext::ScopedLock lock(context, false);
                FilterBase::RenderGpuInto(*b.top, h, lock.Lock(), *got);
            }
            const std::string what = std::string(block ? "block" : "compact") + " set, white " + std::to_string(white) +
                                     (converts ? ", values converted" : "");
            const int bound = block ? (white == 65535 ? 1 : 2) : (white == 65535 ? 0 : 1);
            EXPECT_LE(Diff16(*want, *got, t, white == 0x4000), bound) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
            EXPECT_EQ(b.node->IsExpanded(), block) << what;
        }
    }
}

// Pictures whose channels are stored in another order, through both sets.
TEST_F(DtPocl, OtherChannelOrdersThroughBothSets)
{
    const Rect s{0, 0, 40, 30}, t{5, 4, 33, 25};
    for (bool block : {false, true}) {
        GPGPUContextPtr context = Open(block);
        for (std::array<int32_t, 4> order : {std::array<int32_t, 4>{2, 1, 0, 3}, std::array<int32_t, 4>{3, 0, 1, 2}}) {
            for (int bits : {8, 32}) {
                LayerPtr p = Picture(s, bits, 1);
                LayerPtr q = VQ::Test::MakeMemoryLayer(s, bits, WhiteOf(bits), order);
                for (int32_t y = s.y0; y < s.y1; ++y)
                    std::memcpy(q->PixelAddress(s.x0, y), p->PixelAddress(s.x0, y), size_t((s.x1 - s.x0) * bits / 2));
                MemoryLayerHost h(2);
                LayerPtr want = VQ::Test::MakeMemoryLayer(t, bits, WhiteOf(bits), order);
                FilterBase::RenderCpuInto(*MakeBlur({q}, 2, false).top, h, *want);
                LayerPtr got = VQ::Test::MakeMemoryLayer(t, bits, WhiteOf(bits), order);
                Blur b = MakeBlur({q}, 2, false);
                {
                    GPGPUContext::ScopedLock lock(context, false);
                    FilterBase::RenderGpuInto(*b.top, h, lock.Lock(), *got);
                }
                const std::string what = std::string(block ? "block" : "compact") + " set, " + std::to_string(bits) +
                                         " bits, order " + std::to_string(order[0]) + std::to_string(order[1]) +
                                         std::to_string(order[2]) + std::to_string(order[3]);
                EXPECT_LE(LayerDifference(*want, *got, t), Tolerance(bits)) << what;
                EXPECT_FALSE(context->GpuFailed()) << what;
                EXPECT_EQ(b.node->IsExpanded(), block) << what;
            }
        }
    }
}

// A blur whose own device launch fails, so that it renders on the CPU
// between converters that ran on the device.
class FailingBlur : public DomainTransformBlurFilter {
public:
    using DomainTransformBlurFilter::DomainTransformBlurFilter;
    void RenderGpu(Host&, GPGPULayer&, const std::vector<Buffer*>&) override
    {
        throw VQ::Exception("test", "launch refused");
    }
};

// The planar pictures the device made are read by the CPU render in its own
// layout, whatever the channel order.
TEST_F(DtPocl, PlanarPicturesMoveBetweenDeviceAndCpu)
{
    const Rect s{0, 0, 40, 30}, t{5, 4, 33, 25};
    GPGPUContextPtr context = Open(true);
    for (std::array<int32_t, 4> order :
         {std::array<int32_t, 4>{0, 1, 2, 3}, std::array<int32_t, 4>{2, 1, 0, 3}, std::array<int32_t, 4>{3, 0, 1, 2}}) {
        for (int bits : {8, 32}) {
            LayerPtr p = Picture(s, bits, 4);
            LayerPtr q = VQ::Test::MakeMemoryLayer(s, bits, WhiteOf(bits), order);
            for (int32_t y = s.y0; y < s.y1; ++y)
                std::memcpy(q->PixelAddress(s.x0, y), p->PixelAddress(s.x0, y), size_t((s.x1 - s.x0) * bits / 2));
            MemoryLayerHost h(2);
            LayerPtr want = VQ::Test::MakeMemoryLayer(t, bits, WhiteOf(bits), order);
            FilterBase::RenderCpuInto(*MakeBlur({q}, 2, false).top, h, *want);
            auto node = std::make_shared<FailingBlur>(std::make_shared<FilterLayer>(q.get()),
                                                      DomainTransformParams(3.0f, 2.0f, 0.4f, 2), true);
            LayerPtr got = VQ::Test::MakeMemoryLayer(t, bits, WhiteOf(bits), order);
            {
                GPGPUContext::ScopedLock lock(context, false);
                FilterBase::RenderGpuInto(*node, h, lock.Lock(), *got);
            }
            const std::string what = std::to_string(bits) + " bits, order " + std::to_string(order[0]) +
                                     std::to_string(order[1]) + std::to_string(order[2]) + std::to_string(order[3]);
            EXPECT_LE(LayerDifference(*want, *got, t), Tolerance(bits)) << what;
            EXPECT_TRUE(node->planar) << what;
        }
    }
}

// Distances from Gaussian derivatives: the derivative nodes and the Gaussian
// across each derivative's axis run on the device as sampled convolutions
// where the CPU filters recursively, so the distances part by a little (see
// the derivative's own test) and the float picture by under a thousandth of
// white (8e-4 here), not by the rounding; the compact set does not make such
// distances, so its node renders on the CPU, the block set runs on the
// device between its converters.
TEST_F(DtPocl, DistancesFromGaussianDerivativesThroughBothSets)
{
    const Rect s{0, 0, 36, 28}, t{3, 4, 30, 25};
    for (bool block : {false, true}) {
        GPGPUContextPtr context = Open(block);
        for (int bits : {8, 32}) {
            std::vector<LayerPtr> src{Picture(s, bits, 6)};
            auto make = [&] {
                Blur b = MakeBlur(src, 2, false);
                b.node->derivativeSigma = 1.5f;
                return b;
            };
            LayerPtr want = RenderOnCpu(make().top, t, bits);
            Blur b = make();
            LayerPtr got = RenderOnDevice(context, b.top, t, bits);
            const std::string what = std::string(block ? "block" : "compact") + " set, " + std::to_string(bits) + " bits";
            EXPECT_LE(LayerDifference(*want, *got, t), bits == 8 ? 1.0 : 1e-3) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
            EXPECT_TRUE(b.node->IsExpanded()) << what;
            EXPECT_EQ(b.node->planar, block) << what;
            EXPECT_EQ(b.node->program && b.node->program->handle, block) << what;
        }
    }
}

// A derivative stage that stays whole on the device as well: its one node
// blurs across its axis and takes the derivative along it.
class WholeDeriv : public DomainTransformBlurFilter_GaussDeriv {
public:
    using DomainTransformBlurFilter_GaussDeriv::DomainTransformBlurFilter_GaussDeriv;
    void Expand(VQ::IP::Host&, GPGPUContext*, const PixelFormat*) override {}
};

// The derivative stage alone renders its distances 1 + thresh * (sum of
// the channels' derivative magnitudes) as the CPU does, in every format the
// device serves, whole and in tiles, split from its Gaussian across the
// axis (one launch for the distances) or whole (the blur across first, then
// the distances), and above a sigma of 4 at a reduced resolution (the
// distances at every f-th position, then one resampling). The device
// samples the Gaussian's derivative where the CPU filters recursively: each
// channel's derivative may part by what the Gaussian's own device render
// may (6 thousandths of white, 12 reduced), so a distance by thresh times
// four of that. The pictures change over a few sigmas of the along axis
// (a wave and blocks of two and three sigmas), so that a reduced road that
// samples or resamples out of phase, or blurs the distances instead of the
// picture, is seen.
TEST_F(DtPocl, DerivativeDistancesEqualTheCpuRenderInEveryFormat)
{
    struct Case {
        Rect r;
        float along, across;
        bool alongX;
        int32_t tile;
        bool whole;
    };
    const Case cases[] = {
        {{0, 0, 1, 1}, 1.5f, 1.5f, true, 0, false},      {{0, 0, 7, 3}, 1.5f, 0.8f, false, 0, false},
        {{0, 0, 1000, 1}, 2.0f, 1.0f, true, 0, false},   {{0, 0, 37, 29}, 2.0f, 3.0f, false, 0, false},
        {{-3, 5, 40, 33}, 1.2f, 2.5f, true, 16, false},  {{0, 0, 29, 37}, 5.5f, 1.0f, false, 12, false},
        // Reduced: f = 2, 3 and 5, non-square, offset, in tiles, whole.
        {{0, 0, 83, 21}, 9.0f, 2.0f, true, 0, false},    {{-5, 3, 30, 90}, 12.5f, 1.5f, false, 0, false},
        {{2, -4, 97, 37}, 20.0f, 6.0f, true, 0, false},  {{0, 0, 61, 47}, 10.0f, 3.0f, false, 20, false},
        {{7, 0, 8, 31}, 9.0f, 1.0f, true, 0, false},
        {{0, 0, 45, 26}, 2.0f, 1.5f, true, 0, true},     {{-2, 1, 23, 50}, 1.5f, 2.5f, false, 0, true},
        {{0, 0, 70, 33}, 9.0f, 2.5f, true, 0, true},     {{0, 0, 25, 66}, 11.0f, 6.0f, false, 16, true},
    };
    const float thresh = 2.5f;
    GPGPUContextPtr context = Open();
    context->cpuFallback = false;
    std::vector<VQ::Test::LayerKind> kinds = VQ::Test::DeviceKinds();
    kinds.push_back(VQ::Test::SignedKind());
    for (const VQ::Test::LayerKind& k : kinds)
        for (const Case& c : cases) {
            const double s = c.along;
            const LayerPtr src = VQ::Test::FilledLayer(k, c.r, [&](int32_t x, int32_t y, int ch) {
                const int32_t u = c.alongX ? x : y, v = c.alongX ? y : x;
                const int bars = int(std::floor((u + 3 * ch) / (2 * s))) + int(std::floor(v / (3 * s)));
                return 0.5 + 0.25 * std::sin(u / s + ch) * std::cos(0.23 * v) + 0.1 * (bars % 2 != 0) +
                       0.05 * (((x / 4) + (y / 3) + ch) % 2);
            });
            auto make = [&]() -> std::shared_ptr<DomainTransformBlurFilter_GaussDeriv> {
                auto in = std::make_shared<FilterLayer>(src.get());
                const int dx = c.alongX ? 1 : 0, dy = c.alongX ? 0 : 1;
                std::shared_ptr<DomainTransformBlurFilter_GaussDeriv> n =
                    c.whole ? std::make_shared<WholeDeriv>(in, c.along, dx, dy, thresh)
                            : std::make_shared<DomainTransformBlurFilter_GaussDeriv>(in, c.along, dx, dy, thresh);
                n->threshold = thresh;
                (c.alongX ? n->sigmaY : n->sigmaX) = c.across;
                return n;
            };
            const bool reduced = std::floor(c.along / 4.0f) > 1.0f;
            const std::string what = std::string(k.name) + " " + Size(c.r) + (c.alongX ? " along x" : " along y") +
                                     " sigma " + std::to_string(c.along) + (c.tile ? " in tiles" : "") +
                                     (c.whole ? " whole" : "");
            LayerPtr want = RenderOnCpu(make(), c.r, 32, 1);
            auto node = make();
            LayerPtr got = VQ::Test::MakeMemoryLayer(c.r, 32, 0);
            got->Allocate(c.r, 32, 1);
            const int before = gLaunches;
            {
                MemoryLayerHost h(2);
                GPGPUContext::ScopedLock lock(context, false);
                const int32_t stepX = c.tile ? c.tile : c.r.x1 - c.r.x0, stepY = c.tile ? c.tile : c.r.y1 - c.r.y0;
                for (int32_t y = c.r.y0; y < c.r.y1; y += stepY)
                    for (int32_t x = c.r.x0; x < c.r.x1; x += stepX) {
                        const Rect part{x, y, std::min(c.r.x1, x + stepX), std::min(c.r.y1, y + stepY)};
                        LayerPtr piece = VQ::Test::MakeMemoryLayer(part, 32, 0);
                        piece->Allocate(part, 32, 1);
                        FilterBase::RenderGpuInto(*node, h, lock.Lock(), *piece);
                        for (int32_t yy = part.y0; yy < part.y1; ++yy)
                            std::memcpy(got->PixelAddress(part.x0, yy), piece->PixelAddress(part.x0, yy),
                                        size_t(part.x1 - part.x0) * 4);
                    }
            }
            // The blur across the axis (its own node's launches when split:
            // one, or above a sigma of 4 two passes and a resampling), then
            // the distances and, reduced, their resampling.
            if (!c.tile) {
                const int acrossLaunches = c.whole ? 1 : c.across > 4.0f ? 3 : 1;
                EXPECT_EQ(gLaunches - before, acrossLaunches + (reduced ? 2 : 1)) << what;
            }
            EXPECT_EQ(node->passSelector, c.whole ? 0 : (c.alongX ? 1 : 2)) << what;
            double worst = 0;
            for (int32_t y = c.r.y0; y < c.r.y1; ++y)
                for (int32_t x = c.r.x0; x < c.r.x1; ++x) {
                    float u, v;
                    std::memcpy(&u, want->PixelAddress(x, y), 4);
                    std::memcpy(&v, got->PixelAddress(x, y), 4);
                    worst = std::max(worst, std::fabs(double(u) - v));
                }
            EXPECT_LE(worst, thresh * 4 * (reduced ? 0.012 : 0.006)) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
        }
    EXPECT_TRUE(Built(*context, "ConvolveDTBlendX_1:-D DERIV=1 -D DT_DERIV") ||
                Built(*context, "ConvolveDTX_1:-D DERIV=1 -D DT_DERIV"));
}

// "thresh" goes to the distance passes only: the Gaussian's kernels across
// the axis take no such value.
TEST(DtDerivativeParams, ThreshGoesToTheFirstOrderPassOnly)
{
    const LayerPtr picture = PatternLayer({0, 0, 4, 4}, 8, 1);
    auto leaf = std::make_shared<FilterLayer>(picture.get());
    DomainTransformBlurFilter_GaussDeriv n(leaf, 3.0f, 1, 0, 7.5f);
    n.threshold = 7.5f;
    for (int order : {0, 1, 2}) {
        const std::vector<KernelParam> p = n.ConvolveParams(3.0f, order, 1);
        int count = 0;
        float value = 0;
        for (const KernelParam& q : p)
            if (q.name && std::string(q.name) == "thresh") {
                ++count;
                value = q.value[0].f;
            }
        EXPECT_EQ(count, order == 1 ? 1 : 0) << order;
        if (order == 1) {
            EXPECT_EQ(value, 7.5f);
        }
        EXPECT_EQ(p.back().name, nullptr) << order;
    }
}

// Two blurs in a row, the second with a guide of its own: on the block set
// the first one's output converter and the second one's input converter
// cancel, so the second reads the planar picture the first made. (Were the
// first blur's result also the second's guide, its distance nodes would
// need the interleaved picture, and the converters stay.)
TEST_F(DtPocl, TwoBlursInARowThroughBothSets)
{
    const Rect s{0, 0, 45, 34}, t{4, 5, 41, 30};
    for (bool block : {false, true}) {
        GPGPUContextPtr context = Open(block);
        for (int bits : {8, 32}) {
            LayerPtr src = Picture(s, bits, 7), guide = Picture(s, bits, 8);
            auto make = [&](std::shared_ptr<DomainTransformBlurFilter>* second) {
                auto first = std::make_shared<DomainTransformBlurFilter>(
                    std::make_shared<FilterLayer>(src.get()), DomainTransformParams(2.0f, 2.0f, 0.3f, 2), true);
                auto next = std::make_shared<DomainTransformBlurFilter>(first, DomainTransformParams(3.0f, 1.5f, 0.5f, 1),
                                                                        true);
                next->AddInput(std::make_shared<FilterLayer>(guide.get()));
                if (second)
                    *second = next;
                return FilterPtr(next);
            };
            LayerPtr want = RenderOnCpu(make(nullptr), t, bits);
            std::shared_ptr<DomainTransformBlurFilter> second;
            FilterPtr top = make(&second);
            LayerPtr got = RenderOnDevice(context, top, t, bits);
            const std::string what = std::string(block ? "block" : "compact") + " set, " + std::to_string(bits) + " bits";
            EXPECT_LE(LayerDifference(*want, *got, t), Tolerance(bits)) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
            if (block) {
                // The second blur's image input is the first blur itself.
                ASSERT_TRUE(second->IsExpanded()) << what;
                EXPECT_EQ(second->inputs[0]->Name(), std::string("domainTransformBlur")) << what;
            }
        }
    }
}

} // namespace
