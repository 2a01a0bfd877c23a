// The filters on a CUDA context, against the stand-in driver: the engine
// tells the back ends apart by their driver tables, and each filter's CUDA
// descriptor carries its stored module and launch callback, so that the
// node's program build links the PTX and a launch of the built program
// starts the filter's entry through its callback.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu/CudaCallbacks.h"
#include "gpgpu/HostDriver.h"
#include "gpgpu/OpenGLDriver.h"
#include "ip/blend/BlendFilter.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/core/ExtendFilter.h"
#include "ip/core/GpuContext.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using namespace VQ::IP;
using VQ::GPGPU::Buffer;
using VQ::GPGPU::LaunchCallback;

TEST(GpuBackendOf, TellsTheBackEndByTheDriverTable)
{
    GPGPUContext c;
    EXPECT_EQ(GpuBackendOf(nullptr), GpuBackend::Other);
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);  // no device
    c.ops = &VQ::GPGPU::CudaDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Cuda);
    c.ops = &VQ::GPGPU::OpenCLDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::OpenCL);
    c.ops = &VQ::GPGPU::OpenGLDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);
    c.ops = &VQ::GPGPU::HostDriver();
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::Other);
    // A table that forwards to the OpenCL driver (a caller's copy of it).
    const VQ::GPGPU::DriverOps forwarding = VQ::GPGPU::OpenCLDriver();
    c.ops = &forwarding;
    EXPECT_EQ(GpuBackendOf(&c), GpuBackend::OpenCL);
    c.ops = nullptr;
}

class CudaModuleInput : public VQ::Testing::CudaStubTest {};

// PTX text links as PTX whether it comes with its length (as the engine
// hands stored modules over) or ends with a zero byte; a fat binary is told
// by its magic number.
TEST_F(CudaModuleInput, PtxWithItsLengthLinksAsPtx)
{
    AddDefaultDevice();
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    ops.BeginUse(&host, device);
    const std::string ptx = ".visible .entry kmain(\n)\n{ ret; }\n";
    void* a = ops.BuildProgram(&host, device, ptx.c_str(), ptx.size(), nullptr, nullptr);
    void* b = ops.BuildProgram(&host, device, ptx.c_str(), 0, nullptr, nullptr);
    EXPECT_EQ(stub.Counter("linkPtx"), 2);
    std::string fat = ptx;
    const unsigned char magic[4] = {0x50, 0xED, 0x55, 0xBA};
    fat.insert(0, reinterpret_cast<const char*>(magic), 4);
    void* c = ops.BuildProgram(&host, device, fat.data(), fat.size(), "BUILD ", nullptr);
    EXPECT_EQ(stub.Counter("linkFatBinary"), 1);
    EXPECT_EQ(stub.Counter("linkPtx"), 2);
    for (void* p : {a, b, c})
        ops.FreeProgram(&host, device, p);
    ops.EndUse(&host, device);
    ops.DestroyDevice(&host, device);
}

#if defined(VELURA_HAVE_PTX)

FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

struct FilterCase {
    const char* what;
    std::function<FilterPtr(const FilterPtr&, const FilterPtr&, const FilterPtr&)> make;
    int inputs;
    LaunchCallback callback;
    const char* entry;  // the launched kernel's name starts with it and "_"
    int arguments;
};

ColorKeyRange Range()
{
    ColorKeyRange r{};
    for (int c = 0; c < 3; ++c) {
        r.fgmin[c] = 0.2f;
        r.fgmax[c] = 0.6f;
        r.sigma[c] = 0.1f;
    }
    return r;
}

std::vector<FilterCase> Cases()
{
    using namespace VQ::CU;
    TintParams smooth;
    smooth.mode = 2;
    RampFilter::Params solid{};
    RampFilter::Params ramp{};
    ramp.color2[0] = 1.0f;
    ramp.point2[0] = 10.0f;
    return {
        {"blend, soft light", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, kBlendSoftLight, 0.5f); }, 2,
         &LaunchBlend, "kSoftLight", 4},
        // Behind lays the first input over the second, as the CPU does.
        {"blend, behind", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, kBlendBehind, 0.5f); }, 2,
         &LaunchBlend, "kBehind", 4},
        {"blend, mode out of range", [](auto a, auto b, auto) { return MakeBlendFilter(a, b, 77, 0.5f); }, 2,
         &LaunchBlend, "kNormal", 4},
        {"difference", [](auto a, auto b, auto) { return std::make_shared<DifferenceFilter>(a, b); }, 2,
         &LaunchTwoInput, "kmain", 3},
        {"alpha copy", [](auto a, auto b, auto) { return std::make_shared<CopyAlphaFilter>(a, b); }, 2,
         &LaunchTwoInput, "kmain", 3},
        {"sharpen", [](auto a, auto, auto) { return std::make_shared<SharpenFilter>(a, 0.5f); }, 1, &LaunchSharpen,
         "Sharpen", 3},
        {"grain", [](auto a, auto b, auto) { return std::make_shared<GrainFilter>(a, b, 0.5f); }, 2, &LaunchGrain,
         "Grain", 4},
        {"shine mix",
         [](auto a, auto b, auto c) {
             auto s = std::make_shared<ShineMixFilter>(0.5f);
             s->AddInput(a);
             s->AddInput(b);
             s->AddInput(c);
             return s;
         },
         3, &LaunchShineMix, "kmain", 5},
        {"minimum 1x1", [](auto a, auto, auto) { return std::make_shared<MinFilter>(a, 1, 1); }, 1, &LaunchOneInput,
         "Min", 2},
        {"tint smoothstep", [smooth](auto a, auto, auto) { return std::make_shared<TintFilter>(a, smooth); }, 1,
         &LaunchTint, "TintSmoothstep", 10},
        {"edges", [](auto a, auto b, auto) { return std::make_shared<EdgesFilter>(a, b, true, 0.1f); }, 2,
         &LaunchEdges, "Edges", 4},
        {"colour key mask",
         [](auto a, auto b, auto) { return std::make_shared<ColorKeyFilter>(a, b, Range(), true, false, true); }, 2,
         &LaunchColorKey, "ColorKeyMaskAlphaInv", 6},
        {"corrected colour key",
         [](auto a, auto b, auto) {
             return std::make_shared<ColorKeyCCFilter>(a, b, Range(), false, 0.1f, 0.2f, 0.3f);
         },
         2, &LaunchColorKeyCC, "ColorKeyCC", 7},
        {"colour correction", [](auto a, auto, auto) { return std::make_shared<CCFilter>(a, 0.1f, 1.2f, 0.9f); }, 1,
         &LaunchCC, "kmain", 4},
        {"HSV correction", [](auto a, auto, auto) { return std::make_shared<HSVCCFilter>(a, 0.2f, 1.1f, 0.9f); },
         1, &LaunchHSVCC, "kmain", 4},
        {"HSV correction without hue", [](auto a, auto, auto) { return std::make_shared<HSVCCFilter>(a, 0, 0, -0.1f); },
         1, &LaunchBalance, "Balance", 4},
        {"levels with gamma",
         [](auto a, auto, auto) { return std::make_shared<BalanceFilter>(a, 0.1f, 0.9f, 0.0f, 1.0f, 1.5f, true); }, 1,
         &LaunchBalanceGamma, "BalanceGammaClamp", 5},
        {"automatic levels",
         [](auto a, auto, auto) { return std::make_shared<AutoBalanceFilter>(a, 0.01f, 0.99f, 0.0f, 1.0f, true); }, 1,
         &LaunchBalance, "BalanceClamp", 4},
        {"blur-layer mix",
         [](auto a, auto b, auto c) {
             auto m = std::make_shared<BlurLayersMixFilter>(a, 0.3f, 0.6f);
             m->AddInput(b);
             m->AddInput(c);
             return m;
         },
         3, &LaunchBlurLayers, "kmain", 6},
        {"distance along rows",
         [](auto a, auto, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_Distance>(2.0f, true, false);
             d->AddInput(a);
             return d;
         },
         1, &LaunchDTBlurImage, "DTBlurImageDX", 3},
        {"distance from a vertical derivative",
         [](auto a, auto, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_Distance>(2.0f, false, true);
             d->AddInput(a);
             return d;
         },
         1, &LaunchDTBlurImage, "DTBlurImageDY0", 3},
        {"edges added to distances",
         [](auto a, auto b, auto) {
             auto d = std::make_shared<DomainTransformBlurFilter_AddEdges>(0.5f);
             d->AddInput(a);
             d->AddInput(b);
             return d;
         },
         2, &LaunchDTBlurImageAddEdges, "DTBlurImageAddEdges", 4},
        {"edge extension", [](auto a, auto, auto) { return MakeExtendFilter(a); }, 1, &LaunchOneInput, "kmain", 2},
        {"solid fill", [solid](auto, auto, auto) { return std::make_shared<RampFilter>(solid); }, 0, &LaunchSolid,
         "kmain", 2},
        {"ramp", [ramp](auto, auto, auto) { return std::make_shared<RampFilter>(ramp); }, 0, &LaunchRamp, "kmain", 9},
    };
}

class CudaFilters : public VQ::Testing::CudaStubTest {};

// Each filter builds its stored module on a CUDA context (linked as PTX),
// attaches its launch callback, and a launch of the built program starts
// its entry with the callback's argument list.
TEST_F(CudaFilters, BuildTheirModulesAndLaunchThroughTheirCallbacks)
{
    AddDefaultDevice();
    auto context = std::make_shared<GPGPUContext>();
    context->host = &host;
    context->ops = &ops;
    context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 21, 6};
    LayerPtr layers[3] = {VQ::Test::MakeMemoryLayer(rect, 8, 255), VQ::Test::MakeMemoryLayer(rect, 8, 255),
                          VQ::Test::MakeMemoryLayer(rect, 8, 255)};
    PixelFormat f;
    for (const FilterCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FilterPtr node = c.make(Leaf(layers[0]), Leaf(layers[1]), Leaf(layers[2]));
        const ProgramSource d = node->ProgramSource(&ipHost, context.get(), f);
        EXPECT_TRUE(d.HasChunks());
        EXPECT_EQ(d.launchCallback, c.callback);

        const int ptxLinks = stub.Counter("linkPtx");
        node->BuildProgram(ipHost, context.get(), f);
        ASSERT_TRUE(node->program && node->program->handle);
        EXPECT_LE(stub.Counter("linkPtx"), ptxLinks + 1);
        EXPECT_EQ(stub.Counter("linkFatBinary"), 0);
        LaunchCallback attached = nullptr;
        EXPECT_EQ(ops.GetProgramInfo(&host, context->device, node->program->handle, 0, &attached), 1);
        EXPECT_EQ(attached, c.callback);

        std::vector<Buffer*> buffers;
        for (int i = 0; i <= c.inputs; ++i)
            buffers.push_back(ops.CreateTempBuffer(&host, context->device, &rect, &f, 2));
        std::vector<KernelParam> params;
        node->KernelParams(params);
        params.push_back(KernelParam{});
        const int launches = stub.LaunchCount();
        ops.RunProgram(&host, context->device, node->program->handle, &rect, buffers[0], buffers.data() + 1,
                       uint64_t(c.inputs), params.data());
        ASSERT_EQ(stub.LaunchCount(), launches + 1);
        const CudaStubLaunch* l = stub.Launch(launches);
        EXPECT_EQ(std::string(l->name).rfind(std::string(c.entry) + "_", 0), 0u) << l->name;
        EXPECT_EQ(l->argCount, c.arguments);
        for (Buffer* b : buffers)
            ops.FreeBuffer(&host, context->device, b);
        node->program.reset();
    }
    // Modules are linked once per program name and option set.
    EXPECT_LT(stub.Counter("linkPtx"), int(Cases().size()));
    ops.EndUse(&host, context->device);
}

// Every blend mode finds its entry in the one linked module for each stored
// layout (ABGR layers are kept as RGBA on the device).
TEST_F(CudaFilters, EveryBlendModeHasItsEntryInEachLayout)
{
    AddDefaultDevice();
    auto context = std::make_shared<GPGPUContext>();
    context->host = &host;
    context->ops = &ops;
    context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 9, 3};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    struct Layout {
        int32_t type;
        uint8_t order;
        const char* words;
    } layouts[] = {{0, 27, "_RGBA_UInt8"}, {2, 108, "_ARGB_UInt16"}, {3, 147, "_BGRA_SInt16"},
                   {4, 27, "_RGBA_Half"},  {5, 147, "_BGRA_Float"}};
    const int links = stub.Counter("linkPtx");
    for (int32_t mode = 0; mode < kBlendModeCount; ++mode) {
        SCOPED_TRACE(BlendModeName(mode));
        auto node = std::static_pointer_cast<BlendFilter>(MakeBlendFilter(Leaf(a), Leaf(b), mode, 0.75f));
        node->BuildProgram(ipHost, context.get(), PixelFormat());
        ASSERT_TRUE(node->program && node->program->handle);
        std::vector<KernelParam> params;
        node->KernelParams(params);
        params.push_back(KernelParam{});
        for (const Layout& l : layouts) {
            PixelFormat f;
            f.type = l.type;
            f.order = l.order;
            Buffer* out = ops.CreateTempBuffer(&host, context->device, &rect, &f, 2);
            Buffer* in[2] = {ops.CreateTempBuffer(&host, context->device, &rect, &f, 2),
                             ops.CreateTempBuffer(&host, context->device, &rect, &f, 2)};
            ops.RunProgram(&host, context->device, node->program->handle, &rect, out, in, 2, params.data());
            const CudaStubLaunch* launch = stub.Launch(stub.LaunchCount() - 1);
            std::string entry = "k";
            entry.append(BlendModeName(mode)).append(l.words);
            EXPECT_EQ(std::string(launch->name), entry);
            float opacity = 0;
            std::memcpy(&opacity, launch->argBytes[3], 4);
            EXPECT_EQ(opacity, 0.75f);
            for (Buffer* x : {out, in[0], in[1]})
                ops.FreeBuffer(&host, context->device, x);
        }
        node->program.reset();
    }
    EXPECT_EQ(stub.Counter("linkPtx"), links + 1);  // one module for all modes
    ops.EndUse(&host, context->device);
}

// A graph rendered through a CUDA context runs on the device: the node's
// module is linked and its entry launched through its callback over the
// device copies of the layers (the stand-in runs no kernel, so the pixels
// are not compared here).
TEST_F(CudaFilters, AGraphOnACudaContextLaunchesTheNodesEntry)
{
    AddDefaultDevice();
    auto context = std::make_shared<GPGPUContext>();
    context->host = &host;
    context->ops = &ops;
    context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    const Rect rect{3, -2, 40, 17};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    LayerPtr out = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    FilterPtr top = std::make_shared<DifferenceFilter>(Leaf(a), Leaf(b));
    VQ::Test::MemoryLayerHost ipHost(1);
    const int launches = stub.LaunchCount();
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*top, ipHost, lock.Lock(), *out);
    }
    ASSERT_GT(stub.LaunchCount(), launches);
    bool found = false;
    for (int i = launches; i < stub.LaunchCount(); ++i) {
        const CudaStubLaunch* l = stub.Launch(i);
        if (std::string(l->name) == "kmain_4_UInt8" && l->argCount == 3) {
            found = true;
            // Blocks of 64 x 1 over the 37 x 19 region.
            EXPECT_EQ(l->block[0], 64u);
            EXPECT_EQ(l->grid[0], 1u);
            EXPECT_EQ(l->grid[1], 19u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_GE(stub.Counter("linkPtx"), 1);
    EXPECT_FALSE(context->GpuFailed());
}

// The domain-transform blur's planar converter on a CUDA context: its
// module is the "DomainTransform" program, and its device render launches
// the entry of the layer's sample type with one thread per column and
// four-row group, from the output's aligned top.
TEST_F(CudaFilters, ThePlanarConverterLaunchesPerColumnAndGroup)
{
    AddDefaultDevice();
    auto context = std::make_shared<GPGPUContext>();
    context->host = &host;
    context->ops = &ops;
    context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
    ops.BeginUse(&host, context->device);
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect bounds{0, 0, 140, 20};
    LayerPtr a = VQ::Test::MakeMemoryLayer(bounds, 8, 255);
    auto node = std::make_shared<DomainTransformBlurFilter_Planar>(Leaf(a), false);
    PixelFormat f;
    const ProgramSource d = node->ProgramSource(&ipHost, context.get(), f);
    EXPECT_TRUE(d.HasChunks());
    EXPECT_EQ(d.launchCallback, &VQ::CU::LaunchDTBlurPlanar);
    node->BuildProgram(ipHost, context.get(), f);
    ASSERT_TRUE(node->program && node->program->handle);

    struct Case {
        Rect rect;
        uint32_t gridX, gridY;
        int32_t offset;
    } cases[] = {
        {{3, 4, 133, 16}, 3, 3, 0},  // three groups from the top
        {{0, 6, 10, 9}, 1, 2, -2},   // two groups, from two rows above
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        GPGPULayer out(context.get()), in(context.get());
        out.rect = c.rect;
        out.format = f;
        out.buffer = ops.CreateTempBuffer(&host, context->device, &c.rect, &f, 2);
        in.buffer = ops.CreateTempBuffer(&host, context->device, &bounds, &f, 2);
        const int launches = stub.LaunchCount();
        node->RenderGpu(ipHost, out, {in.buffer});
        ASSERT_EQ(stub.LaunchCount(), launches + 1);
        const CudaStubLaunch* l = stub.Launch(launches);
        EXPECT_STREQ(l->name, "DTBlurPlanar_UInt8");
        EXPECT_EQ(l->block[0], 64u);
        EXPECT_EQ(l->grid[0], c.gridX);
        EXPECT_EQ(l->grid[1], c.gridY);
        ASSERT_EQ(l->argCount, 3);
        int32_t offset = 0;
        std::memcpy(&offset, l->argBytes[2], 4);
        EXPECT_EQ(offset, c.offset);
    }
    node->program.reset();
    ops.EndUse(&host, context->device);
}

// The other back ends keep their own descriptors: no CUDA module or
// callback reaches an OpenCL context, and nothing reaches the others.
TEST_F(CudaFilters, OnlyCudaContextsGetTheModules)
{
    VQ::Test::MemoryLayerHost ipHost(1);
    const Rect rect{0, 0, 4, 4};
    LayerPtr a = VQ::Test::MakeMemoryLayer(rect, 8, 255), b = VQ::Test::MakeMemoryLayer(rect, 8, 255);
    GPGPUContext opencl, opengl;
    opencl.ops = &VQ::GPGPU::OpenCLDriver();
    opengl.ops = &VQ::GPGPU::OpenGLDriver();
    for (const FilterCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FilterPtr node = c.make(Leaf(a), Leaf(b), Leaf(a));
        EXPECT_EQ(node->ProgramSource(&ipHost, &opencl, PixelFormat()).launchCallback, nullptr);
        EXPECT_EQ(node->ProgramSource(&ipHost, &opengl, PixelFormat()).launchCallback, nullptr);
    }
}

#endif

} // namespace
