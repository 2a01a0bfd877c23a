// Fusion: which nodes a group takes, the generated kernel text of a 3-node
// chain, fused chains compiled and run on PoCL, and a failing fused launch
// that dissolves its group without rendering its externals again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "gpgpu/OpenCLDevice.h"
#include "ip/core/Fusion.h"
#include "ip/core/GpuContext.h"
#include "support/FakeGpuTest.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuMixFilter;
using VQ::Test::GpuPointFilter;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;
using VQ::Testing::FakeDevice;
using VQ::Testing::FakeDriverOps;

std::shared_ptr<GpuPointFilter> Point(const FilterPtr& in, float gain, const char* key = "gpuPoint")
{
    auto p = std::make_shared<GpuPointFilter>(in, gain, std::array<float, 4>{0.02f, -0.01f, 0.03f, 0.0f});
    p->key = key;
    return p;
}

// A node that fuses with nothing (a blur, say).
class Opaque : public GpuPointFilter {
public:
    using GpuPointFilter::GpuPointFilter;
    int FuseFlags() const override { return 0; }
};

std::vector<FilterBase*> MembersOf(const FilterBase& root)
{
    std::vector<FilterBase*> out;
    for (const auto& w : root.fusedNodes)
        out.push_back(w.lock().get());
    return out;
}

class FusionFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = VQ::Test::FakeContext(gpuHost, fake);
        fake.info[1051] = 1;
        fake.info[1026] = 1;
        // The fused "device": applies every member's gain and offset in
        // turn; an unfused launch is one member.
        fake.kernel = [this](VQ::Testing::FakeProgram&, const Rect&, VQ::GPGPU::Buffer* out,
                             VQ::GPGPU::Buffer* const* in, uint64_t count, const KernelParam* params) {
            launchedGains.push_back(params[0].value[0].f);
            VQ::Test::FakeNodeLaunch(out, in, count, params);
        };
    }
    void Plan(const FilterPtr& top, const Rect& r)
    {
        top->Request(r, PixelFormat{});
        FilterBase::AdjustGraphRegions(*top);
        FilterBase::SaveGraphRegion(*top);
        FilterBase::EstimatePeakMemory(*top, context.get());
        FilterBase::FuseGraph(top, host, context.get(), PixelFormat{});
    }
    std::string LastSource() const
    {
        // The fake keeps no list of programs; the last build is the fused one.
        return lastSource;
    }
    VQ::Testing::PlainHost gpuHost;
    MemoryLayerHost host{1};
    FakeDevice fake;
    GPGPUContextPtr context;
    std::vector<float> launchedGains;
    std::string lastSource;
};

TEST_F(FusionFake, AChainOverALayerFormsOneGroup)
{
    LayerPtr src = PatternLayer({0, 0, 8, 8}, 8);
    auto leaf = std::make_shared<FilterLayer>(src.get());
    auto a = Point(leaf, 1.0f, "a"), b = Point(a, 1.0f, "b.2"), c = Point(b, 1.0f, "c");
    Plan(c, {0, 0, 8, 8});
    EXPECT_EQ(MembersOf(*c), (std::vector<FilterBase*>{a.get(), b.get(), c.get()}));
    EXPECT_EQ(c->programKey, "c_b_2_a_layer0");
    ASSERT_EQ(c->inputs.size(), 1u);
    EXPECT_EQ(c->inputs[0], leaf);
    EXPECT_TRUE(a->inputs.empty());
    EXPECT_EQ(b->savedInputs, std::vector<FilterPtr>{a});
    ASSERT_NE(c->program, nullptr);
    EXPECT_NE(c->program->handle, nullptr);
}

// A point node that fuses on the CPU: its fused render applies every
// member's gain and offset in turn, pixel by pixel.
class CpuFusingPoint : public GpuPointFilter {
public:
    using GpuPointFilter::GpuPointFilter;
    int fusedRenders = 0;
    bool FuseCpu(VQ::IP::Host&, const PixelFormat&) override { return true; }
    void RenderCpuFused(VQ::IP::Host&, Layer& output, const std::vector<Layer*>& ins) override
    {
        ++fusedRenders;
        const Rect r = *output.Rect();
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = VQ::Test::ValueAt(*ins[0], x, y, c);
                    for (const auto& w : fusedNodes) {
                        auto* m = static_cast<GpuPointFilter*>(w.lock().get());
                        v = v * m->gain + m->offset[static_cast<size_t>(c)];
                        // Each member of the unfused chain rounds to 8 bits.
                        v = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
                    }
                    VQ::Test::Store(output, x, y, c, v);
                }
    }
};

// The CPU road plans fusion too, with a context that offers no device: no
// group forms (no node fuses on the CPU) and only the root's program key
// changes; a node that does fuse on the CPU renders its group in one pass.
TEST(FusionOnTheCpu, OnlyTheProgramKeyChangesUnlessTheRootFusesOnTheCpu)
{
    const Rect r{1, 2, 26, 15};
    LayerPtr src = PatternLayer(r, 8, 3);
    auto render = [&](const FilterPtr& top) {
        MemoryLayerHost h(2);
        LayerPtr t = VQ::Test::MakeMemoryLayer(r, 8, 255);
        FilterBase::RenderCpuInto(*top, h, *t);
        return t;
    };
    auto leaf = std::make_shared<FilterLayer>(src.get());
    auto a = Point(leaf, 0.9f, "a"), b = Point(a, 1.1f, "b"), c = Point(b, 0.8f, "c");
    LayerPtr want = render(c);
    EXPECT_EQ(c->programKey, "c_b_a_layer0");
    EXPECT_TRUE(c->fusedNodes.empty());
    EXPECT_EQ(c->inputs, std::vector<FilterPtr>{b});
    for (const auto& p : {a, b, c})
        EXPECT_EQ(p->cpuRenders.load(), 1);

    auto leaf2 = std::make_shared<FilterLayer>(src.get());
    auto a2 = Point(leaf2, 0.9f, "a"), b2 = Point(a2, 1.1f, "b");
    auto c2 = std::make_shared<CpuFusingPoint>(b2, 0.8f, std::array<float, 4>{0.02f, -0.01f, 0.03f, 0.0f});
    LayerPtr got = render(c2);
    EXPECT_EQ(MembersOf(*c2), (std::vector<FilterBase*>{a2.get(), b2.get(), c2.get()}));
    EXPECT_EQ(c2->fusedRenders, 1);
    EXPECT_EQ(a2->cpuRenders.load() + b2->cpuRenders.load(), 0);
    EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
}

TEST_F(FusionFake, GroupsStopWhereAnImageIsNeededOutside)
{
    LayerPtr src = PatternLayer({0, 0, 8, 8}, 8);
    auto leaf = std::make_shared<FilterLayer>(src.get());
    // A node read by a consumer outside the group stays external.
    auto shared = Point(leaf, 1.0f, "s");
    auto root = Point(shared, 1.0f, "r");
    auto outside = std::make_shared<Opaque>(shared, 1.0f, std::array<float, 4>{0, 0, 0, 0});
    auto top = std::make_shared<GpuMixFilter>(root, outside, 0.5f);
    top->Request({0, 0, 8, 8}, PixelFormat{});
    FilterBase::PlanFusion(root, host, context.get(), PixelFormat{});
    EXPECT_TRUE(root->fusedNodes.empty());  // only itself: no group
    EXPECT_EQ(root->programKey, "r_layer0");

    // A root over a node that fuses with nothing forms no group.
    auto blur = std::make_shared<Opaque>(leaf, 1.0f, std::array<float, 4>{0, 0, 0, 0});
    auto over = Point(blur, 1.0f, "o");
    EXPECT_FALSE(FilterBase::PlanFusion(over, host, context.get(), PixelFormat{}));

    // The same external read twice is listed once.
    auto twice = std::make_shared<GpuMixFilter>(leaf, leaf, 0.5f);
    auto p = Point(twice, 1.0f, "p");
    Plan(p, {0, 0, 8, 8});
    EXPECT_EQ(p->programKey, "p_gpuMix_layer0_layer0");
    EXPECT_EQ(p->inputs, std::vector<FilterPtr>{leaf});

    // With two images at most, a two-input consumer absorbs nothing.
    fake.info[1004] = 2;
    LayerPtr other = PatternLayer({0, 0, 8, 8}, 8, 1);
    auto mix = std::make_shared<GpuMixFilter>(Point(leaf, 1.0f), Point(std::make_shared<FilterLayer>(other.get()), 1.0f),
                                              0.5f);
    Plan(mix, {0, 0, 8, 8});
    EXPECT_TRUE(mix->fusedNodes.empty());
}

// The kernel text of a fused 3-node chain, written out by hand: the header
// once, "FUSED", the macros rebound to mode 7 around the first member (the
// two others share its kernel text), back to mode 0, the vector types and
// the kernel that reads the one external once and calls the members in turn.
// The header's single-word definitions are imported: where the generator
// would write GLOBAL_POS_DECL_NAME or READ_IMAGE_SAMPLER_NAME it writes the
// shorter _gpos and _smp.
TEST_F(FusionFake, TheGeneratedTextOfAThreeNodeChain)
{
    LayerPtr src = PatternLayer({0, 0, 8, 8}, 8);
    auto leaf = std::make_shared<FilterLayer>(src.get());
    auto c = Point(Point(Point(leaf, 1.0f), 1.0f), 1.0f);
    Plan(c, {0, 0, 8, 8});
    ASSERT_EQ(c->fusedNodes.size(), 3u);
    const std::string text = static_cast<VQ::Testing::FakeProgram*>(c->program->handle)->source;

    std::string rebind7 =
        "#undef GLOBAL_POS_CHECK\n#undef write_imagef_flt_BOUNDS\n#undef write_imagef_raw_BOUNDS\n"
        "#undef write_imagef_BOUNDS\n#undef WRITE_IMAGE_ARG\n#undef GLOBAL_POS_DECL\n#undef FUSE_KERNEL\n"
        "#undef READ_IMAGE_SAMPLER\n#undef READ_IMAGE_SAMPLER_CLAMP\n#undef READ_IMAGE_ARG\n"
        "#undef UNUSED_IMAGE_ARG\n#undef READ_IMAGE_DECL\n#undef READ_IMAGE_POS_DECL\n"
        "#undef read_imagef_flt_BOUNDS\n#undef read_imagef_raw_BOUNDS\n#undef read_imagef_BOUNDS\n"
        "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK_F\n#define write_imagef_flt_BOUNDS _write_imagef_BOUNDS_F\n"
        "#define write_imagef_raw_BOUNDS _write_imagef_BOUNDS_F\n#define write_imagef_BOUNDS _write_imagef_BOUNDS_F\n"
        "#define GLOBAL_POS_DECL _GLOBAL_POS_DECL_F\n#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG_F\n"
        "#define FUSE_KERNEL _FUSE_KERNEL_F\n"
        "#define READ_IMAGE_SAMPLER _READ_IMAGE_SAMPLER_F\n#define READ_IMAGE_SAMPLER_CLAMP _READ_IMAGE_SAMPLER_CLAMP_F\n"
        "#define READ_IMAGE_ARG _READ_IMAGE_ARG_F\n#define UNUSED_IMAGE_ARG _UNUSED_IMAGE_ARG_F\n"
        "#define READ_IMAGE_DECL _READ_IMAGE_DECL_F\n#define READ_IMAGE_POS_DECL _READ_IMAGE_POS_DECL_F\n"
        "#define read_imagef_flt_BOUNDS _read_imagef_BOUNDS_F\n#define read_imagef_raw_BOUNDS _read_imagef_BOUNDS_F\n"
        "#define read_imagef_BOUNDS _read_imagef_BOUNDS_F\n";
    std::string rebind0 =
        "#undef GLOBAL_POS_CHECK\n#undef write_imagef_flt_BOUNDS\n#undef write_imagef_raw_BOUNDS\n"
        "#undef write_imagef_BOUNDS\n#undef WRITE_IMAGE_ARG\n#undef GLOBAL_POS_DECL\n#undef FUSE_KERNEL\n"
        "#undef READ_IMAGE_SAMPLER\n#undef READ_IMAGE_SAMPLER_CLAMP\n#undef READ_IMAGE_ARG\n"
        "#undef UNUSED_IMAGE_ARG\n#undef READ_IMAGE_DECL\n#undef READ_IMAGE_POS_DECL\n"
        "#undef read_imagef_flt_BOUNDS\n#undef read_imagef_raw_BOUNDS\n#undef read_imagef_BOUNDS\n"
        "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK\n#define write_imagef_flt_BOUNDS _write_imagef_flt_BOUNDS\n"
        "#define write_imagef_raw_BOUNDS _write_imagef_raw_BOUNDS\n#define write_imagef_BOUNDS _write_imagef_BOUNDS\n"
        "#define GLOBAL_POS_DECL _GLOBAL_POS_DECL\n#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG\n"
        "#define FUSE_KERNEL _FUSE_KERNEL\n"
        "#define READ_IMAGE_SAMPLER _READ_IMAGE_SAMPLER\n#define READ_IMAGE_SAMPLER_CLAMP _READ_IMAGE_SAMPLER_CLAMP\n"
        "#define READ_IMAGE_ARG _READ_IMAGE_ARG\n#define UNUSED_IMAGE_ARG _UNUSED_IMAGE_ARG\n"
        "#define READ_IMAGE_DECL _READ_IMAGE_DECL\n#define READ_IMAGE_POS_DECL _READ_IMAGE_POS_DECL\n"
        "#define read_imagef_flt_BOUNDS _read_imagef_flt_BOUNDS\n#define read_imagef_raw_BOUNDS _read_imagef_raw_BOUNDS\n"
        "#define read_imagef_BOUNDS _read_imagef_BOUNDS\n";
    const std::string expected =
        VQ::Test::KernelHeader() + "#define FUSED 1\n\n" + rebind7 + "#undef kmain\n#define kmain gpuPoint\n" +
        VQ::Test::PointKernel() + rebind0 + "#undef kmain\n" +
        "#if defined(__CL_VERSION_1_1__) && (__OPENCL_VERSION__ >= __CL_VERSION_1_1__)\n"
        "typedef float3 _DF3;\ntypedef int3 _DI3;\n#else\ntypedef float4 _DF3;\ntypedef int4 _DI3;\n#endif\n"
        "kernel void\nkmain(CHECK_ARG()\n\tWRITE_IMAGE_ARG(dstImage),\n\tREAD_IMAGE_ARG(src_1),\n"
        "\tconst float gain_0,\n\tconst float4 offset_0,\n\tconst float gain_1,\n\tconst float4 offset_1,\n"
        "\tconst float gain_2,\n\tconst float4 offset_2)\n{\n"
        "\tGLOBAL_POS_DECL;\n\tGLOBAL_POS_CHECK(dstImage);\n\tREAD_IMAGE_SAMPLER;\n"
        "\tREAD_IMAGE_DECL(src_1,dstImage);\n\tREAD_IMAGE_POS_DECL(src_1,pos_1);\n"
        "\tfloat4 src_tmp_1=read_imagef_BOUNDS(src_1,_smp,pos_1);\n"
        "\tfloat4 tmp_0=gpuPoint(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_1,gain_0,offset_0);\n"
        "\tfloat4 tmp_1=gpuPoint(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),tmp_0,gain_1,offset_1);\n"
        "\tfloat4 tmp_2=gpuPoint(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),tmp_1,gain_2,offset_2);\n"
        "\twrite_imagef_BOUNDS(dstImage,_gpos,tmp_2);\n}\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(c->programKey, "gpuPoint_gpuPoint_gpuPoint_layer0");
}

TEST_F(FusionFake, ObfuscatedMembersGiveAShortenedWrappedKernel)
{
    fake.info[1069] = 1;
    fake.hashed = {{"kmain", "s0"}, {"dstImage", "s1"}, {"FUSED", "s2"}};
    // The point kernel as an obfuscated source: the marker line and a short
    // definition the generator imports.
    class Hidden : public GpuPointFilter {
    public:
        using GpuPointFilter::GpuPointFilter;
        VQ::IP::ProgramSource ProgramSource(VQ::IP::Host*, GPGPUContext*, const PixelFormat&) override
        {
            static const VQ::Test::ChunkTable t({"//OBFUSCATE\n#define f4 float4\n" + VQ::Test::KernelHeader(),
                                                 VQ::Test::PointKernel()});
            return VQ::IP::ProgramSource("Hidden", t.Table());
        }
    };
    LayerPtr src = PatternLayer({0, 0, 8, 8}, 8);
    auto leaf = std::make_shared<FilterLayer>(src.get());
    auto a = std::make_shared<Hidden>(leaf, 1.0f, std::array<float, 4>{0, 0, 0, 0});
    auto b = std::make_shared<Hidden>(a, 1.0f, std::array<float, 4>{0, 0, 0, 0});
    Plan(b, {0, 0, 8, 8});
    ASSERT_EQ(b->fusedNodes.size(), 2u);
    const std::string text = static_cast<VQ::Testing::FakeProgram*>(b->program->handle)->source;
    EXPECT_NE(text.find("#define s2 1\n\n"), std::string::npos);
    // The kernel head: keywords shortened and defined, the mapped names used,
    // no tabs or line feeds of its own, wrapped at 78 characters.
    const size_t head = text.find("#define ka kernel\n");
    ASSERT_NE(head, std::string::npos) << text;
    EXPECT_NE(text.find("#define kb void\n"), std::string::npos);
    const std::string kernel = text.substr(text.find("ka kb "));
    EXPECT_EQ(kernel.find('\t'), std::string::npos);
    EXPECT_EQ(kernel.rfind("ka kb ", 0), 0u);
    for (size_t p = 0; p < kernel.size();) {
        const size_t nl = kernel.find('\n', p);
        const size_t len = (nl == std::string::npos ? kernel.size() : nl) - p;
        EXPECT_LE(len, 79u);
        if (nl == std::string::npos || nl + 1 == kernel.size())
            break;
        EXPECT_EQ(kernel[nl - 1], '\\');
        p = nl + 1;
    }
    // "float4" has the imported short name f4.
    EXPECT_NE(text.find("f4 "), std::string::npos);
    EXPECT_EQ(text.find("#define ka float4"), std::string::npos);
}

TEST_F(FusionFake, AFailingFusedLaunchDissolvesTheGroupWithoutRenderingItsExternalsAgain)
{
    const Rect r{0, 0, 16, 9};
    LayerPtr src = PatternLayer(r, 8, 3);
    auto leaf = std::make_shared<FilterLayer>(src.get());
    auto external = Point(leaf, 0.5f);
    external->fuse = false;
    auto a = Point(external, 0.9f), b = Point(a, 0.8f), c = Point(b, 0.7f);
    auto ref = Point(Point(Point(Point(std::make_shared<FilterLayer>(src.get()), 0.5f), 0.9f), 0.8f), 0.7f);
    MemoryLayerHost h(1);
    LayerPtr want = VQ::Test::MakeMemoryLayer(r, 8, 255), got = VQ::Test::MakeMemoryLayer(r, 8, 255);
    FilterBase::RenderCpuInto(*ref, h, *want);
    // The external's launch succeeds, the fused launch fails.
    fake.failAt["RunProgram"] = 2;
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*c, h, lock.Lock(), *got);
    }
    EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
    // Launches: the external (0.5), then the members one by one.
    EXPECT_EQ(launchedGains, (std::vector<float>{0.5f, 0.9f, 0.8f, 0.7f}));
    EXPECT_EQ(fake.Count("RunProgram"), 5);
    EXPECT_TRUE(c->fusedNodes.empty());
    EXPECT_EQ(c->inputs, std::vector<FilterPtr>{b});
    EXPECT_EQ(a->inputs, std::vector<FilterPtr>{external});
    for (const auto& p : {external, a, b, c})
        EXPECT_EQ(p->cpuRenders.load(), 0);
    EXPECT_EQ(fake.liveBuffers, 0);
}

// A mix over the union of its inputs, each of which may be empty there.
class UnionMix : public GpuMixFilter {
public:
    UnionMix(const FilterPtr& a, const FilterPtr& b, float w) : GpuMixFilter(a, b, w) { boundsMode = 0; }
    bool InputMayBeEmpty(int) const override { return true; }
    // An input is asked only for what its image holds.
    Rect InputRegion(const Rect& region, int i) override
    {
        Rect r = region;
        return IntersectRect(r, inputs[static_cast<size_t>(i)]->Bounds());
    }
};

TEST_F(FusionFake, MembersReadOutsideTheirInputsDomainThroughTheClampHelper)
{
    LayerPtr s1 = PatternLayer({0, 0, 8, 8}, 32, 1), s2 = PatternLayer({4, 2, 12, 9}, 32, 2);
    auto a = Point(std::make_shared<FilterLayer>(s1.get()), 0.5f);
    auto b = Point(std::make_shared<FilterLayer>(s2.get()), 0.25f);
    auto mix = std::make_shared<UnionMix>(a, b, 0.5f);
    Plan(mix, {0, 0, 12, 9});
    ASSERT_EQ(mix->fusedNodes.size(), 3u);
    const std::string text = static_cast<VQ::Testing::FakeProgram*>(mix->program->handle)->source;
    EXPECT_NE(text.find("inline float4 clamp_image(int2 a,int4 b,float4 c){return all(a>=b.xy&&a<b.zw)?c:"
                        "(float4)(0.f);}\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tfloat4 tmp_2=gpuMix(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),"
                        "clamp_image(_gpos+_IMAGE_BOUNDS(dstImage).xy,_IMAGE_BOUNDS(src_1),tmp_0),"
                        "clamp_image(_gpos+_IMAGE_BOUNDS(dstImage).xy,_IMAGE_BOUNDS(src_2),tmp_1),weight_2);\n"),
              std::string::npos)
        << text;
    // The points read their own image plainly: same domain, no clamping.
    EXPECT_NE(text.find("\tfloat4 tmp_0=gpuPoint(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_1,gain_0,offset_0);"),
              std::string::npos);
    EXPECT_EQ(text.find("READ_IMAGE_SAMPLER_CLAMP;"), std::string::npos);
    // No declaration needed: the clamped domains are the images' own.
    EXPECT_EQ(text.find("tmpDoD"), std::string::npos);
}

// --- on PoCL ---------------------------------------------------------------------

class FusionPocl : public VQ::Testing::OpenCLTest {
protected:
    void SetUp() override
    {
        OpenCLTest::SetUp();
        context = std::make_shared<GPGPUContext>();
        context->host = &host;
        context->ops = &ops;
        context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
    }
    GPGPUContextPtr context;
};

// A fused kernel keeps its intermediate values in float: an 8-bit result is
// compared with the CPU render of the same graph over float copies of the
// sources, rounded once at the end; a float result with the CPU render.
TEST_F(FusionPocl, FusedGraphsCompileAndEqualTheirCpuRender)
{
    struct Case {
        const char* what;
        Rect rect;
        int bits;
    } cases[] = {{"8-bit", {0, 0, 39, 22}, 8}, {"float", {4, -3, 30, 1}, 32}, {"column", {0, 0, 1, 40}, 8}};
    for (const Case& k : cases) {
        // Two chains meeting in a mix, then a chain again: one group of six
        // members over two externals.
        auto build = [&](const LayerPtr& a, const LayerPtr& b, std::vector<std::shared_ptr<GpuPointFilter>>& points) {
            auto pa = Point(Point(std::make_shared<FilterLayer>(a.get()), 0.9f), 0.8f);
            auto pb = Point(std::make_shared<FilterLayer>(b.get()), 1.0f);
            auto mix = std::make_shared<GpuMixFilter>(pa, pb, 0.3f);
            auto top = Point(Point(mix, 0.95f), 0.85f);
            points = {pa, pb, top};
            return FilterPtr(top);
        };
        LayerPtr a = PatternLayer(k.rect, k.bits, 1), b = PatternLayer(k.rect, k.bits, 2);
        LayerPtr fa = PatternLayer(k.rect, 32, 1), fb = PatternLayer(k.rect, 32, 2);
        std::vector<std::shared_ptr<GpuPointFilter>> cpuPoints, gpuPoints;
        FilterPtr cpu = build(fa, fb, cpuPoints), gpu = build(a, b, gpuPoints);
        MemoryLayerHost h(2);
        LayerPtr want = VQ::Test::MakeMemoryLayer(k.rect, 32, 0);
        LayerPtr got = VQ::Test::MakeMemoryLayer(k.rect, k.bits, k.bits == 8 ? 255 : 0);
        FilterBase::RenderCpuInto(*cpu, h, *want);
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*gpu, h, lock.Lock(), *got);
        }
        EXPECT_EQ(gpu->fusedNodes.size(), 6u) << k.what;
        EXPECT_EQ(gpu->inputs.size(), 2u) << k.what;
        double worst = 0;
        for (int32_t y = k.rect.y0; y < k.rect.y1; ++y)
            for (int32_t x = k.rect.x0; x < k.rect.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    const double w = VQ::Test::ValueAt(*want, x, y, c), g = VQ::Test::ValueAt(*got, x, y, c);
                    worst = std::max(worst, k.bits == 8 ? std::fabs(std::clamp(w, 0.0, 1.0) - g) * 255.0
                                                        : std::fabs(w - g) / std::max(1.0, std::fabs(w)));
                }
        EXPECT_LE(worst, k.bits == 8 ? 1.0 + 1e-4 : 1e-5) << k.what;
        for (const auto& p : gpuPoints)
            EXPECT_EQ(p->cpuRenders.load(), 0) << k.what;
        EXPECT_FALSE(context->GpuFailed()) << k.what;
    }
}

// The union mix run fused on PoCL against its definition worked out per
// pixel: each input counts where its image lies and is zero elsewhere.
TEST_F(FusionPocl, AFusedUnionReadsZeroOutsideEachInput)
{
    const Rect ra{0, 0, 8, 8}, rb{4, 2, 12, 9}, all{0, 0, 12, 9};
    LayerPtr s1 = PatternLayer(ra, 32, 1), s2 = PatternLayer(rb, 32, 2);
    auto a = Point(std::make_shared<FilterLayer>(s1.get()), 0.5f);
    auto b = Point(std::make_shared<FilterLayer>(s2.get()), 0.25f);
    auto mix = std::make_shared<UnionMix>(a, b, 0.5f);
    MemoryLayerHost h(1);
    LayerPtr got = VQ::Test::MakeMemoryLayer(all, 32, 0);
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*mix, h, lock.Lock(), *got);
    }
    ASSERT_EQ(mix->fusedNodes.size(), 3u);
    const float offset[4] = {0.02f, -0.01f, 0.03f, 0.0f};
    double worst = 0;
    for (int32_t y = all.y0; y < all.y1; ++y)
        for (int32_t x = all.x0; x < all.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const bool inA = x < ra.x1 && y < ra.y1, inB = x >= rb.x0 && y >= rb.y0 && y < rb.y1;
                const double va = inA ? VQ::Test::ValueAt(*s1, x, y, c) * 0.5 + offset[c] : 0.0;
                const double vb = inB ? VQ::Test::ValueAt(*s2, x, y, c) * 0.25 + offset[c] : 0.0;
                const double want = va * 0.5 + vb * 0.5;
                worst = std::max(worst, std::fabs(want - VQ::Test::ValueAt(*got, x, y, c)));
            }
    EXPECT_LE(worst, 1e-5);
}

} // namespace
