// Compute contexts: the scoped lock, formats and identifiers, the program
// cache and its keys, builds per device format and kernels taken out of a
// program with many; two renders on one device at once, and one context
// rendered by two threads in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <thread>

#include "FakeDriver.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::Testing::FakeDevice;
using VQ::Testing::FakeDriverOps;
using VQ::Testing::FakeProgram;

// True when another thread finds the context's lock free.
bool FreeElsewhere(GPGPUContext& c)
{
    bool free = false;
    std::thread([&] {
        free = c.Mutex().try_lock();
        if (free)
            c.Mutex().unlock();
    }).join();
    return free;
}

TEST(GpuContextLock, LocksOnceMovesAndReleasesWhatItHolds)
{
    GPGPUContext::ScopedLock none;
    EXPECT_EQ(none.Lock(), nullptr);
    EXPECT_FALSE(none.Locked());

    auto c = std::make_shared<GPGPUContext>();
    {
        GPGPUContext::ScopedLock a(c, false);
        EXPECT_TRUE(FreeElsewhere(*c));
        EXPECT_EQ(a.Lock(), c.get());
        EXPECT_EQ(a.Lock(), c.get());  // entered once
        EXPECT_FALSE(FreeElsewhere(*c));
        GPGPUContext::ScopedLock b(std::move(a));
        EXPECT_FALSE(a.Locked());
        EXPECT_TRUE(b.Locked());
        a.Unlock();  // the moved-from lock releases nothing
        EXPECT_FALSE(FreeElsewhere(*c));
        GPGPUContext::ScopedLock d;
        d = std::move(b);
        EXPECT_FALSE(FreeElsewhere(*c));
    }
    // One unlock for the one lock taken: free again.
    EXPECT_TRUE(FreeElsewhere(*c));

    // Assigning over a held lock first lets it go.
    auto other = std::make_shared<GPGPUContext>();
    GPGPUContext::ScopedLock x(c, false), y(other, false);
    x.Lock();
    y.Lock();
    x = std::move(y);
    EXPECT_TRUE(FreeElsewhere(*c));
    EXPECT_FALSE(FreeElsewhere(*other));
}

TEST(GpuContextFormats, LayerFormatAndPixelScale)
{
    GPGPUContext c;
    LayerPtr bgra = VQ::Test::MakeMemoryLayer({0, 0, 2, 2}, 8, 255, {2, 1, 0, 3});
    c.format.order = PixelFormat::kOrderRGBA;
    c.swizzle = true;
    EXPECT_EQ(c.LayerFormat(*bgra).clamp, 0);  // order differs from the context's
    c.format.order = Layer::Format(*bgra).order;
    EXPECT_EQ(c.LayerFormat(*bgra).clamp, 1);
    c.swizzle = false;
    c.scaleValues = true;
    EXPECT_EQ(c.LayerFormat(*bgra).clamp, 1);

    c.format.type = PixelFormat::kU16;
    c.format.white = 0x8000;
    EXPECT_FLOAT_EQ(c.PixelScale(), 32768.0f / 65535.0f);
    c.scaleValues = false;
    EXPECT_EQ(c.PixelScale(), 1.0f);
}

class GpuContextFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.host = &host;
        context.ops = &FakeDriverOps();
        context.device = &fake;
    }
    void TearDown() override { context.Reset(); }
    FakeProgram& Program(const std::shared_ptr<GPGPUProgram>& p) { return *static_cast<FakeProgram*>(p->handle); }
    VQ::Testing::PlainHost host;
    FakeDevice fake;
    GPGPUContext context;
};

TEST_F(GpuContextFake, MapIdentifierAsksTheDriverOnlyWhenObfuscated)
{
    fake.hashed["FUSED"] = "s1f2";
    EXPECT_EQ(context.MapIdentifier("FUSED", false), "FUSED");
    EXPECT_EQ(context.MapIdentifier("FUSED", true), "s1f2");
    EXPECT_EQ(context.MapIdentifier("other", true), "other");
    EXPECT_EQ(MapIdentifier(nullptr, &context, "FUSED", true), "s1f2");
}

TEST_F(GpuContextFake, TargetFormatsChooseSwizzleScaleAndKeyPrefix)
{
    PixelFormat u15;
    u15.type = PixelFormat::kU16;
    u15.white = 0x8000;
    // Without conversions allowed the device format stays.
    context.SetTargetFormat(u15);
    EXPECT_EQ(context.format.type, PixelFormat::kU8);
    EXPECT_EQ(context.keyPrefix, "");
    ASSERT_FALSE(fake.controls.empty());
    EXPECT_EQ(fake.controls.back(), std::make_pair(1072, 0));

    context.convertFormats = true;
    fake.info[1051] = 1;
    context.SetTargetFormat(u15);
    EXPECT_FALSE(context.swizzle);
    EXPECT_TRUE(context.scaleValues);
    EXPECT_EQ(context.keyPrefix, "scale0.500008_");
    EXPECT_EQ(fake.controls.back(), std::make_pair(1072, 1));
    EXPECT_EQ(fake.nativeFormat.white, 0x8000);

    // A BGRA target the device cannot hold in half floats keeps its order.
    PixelFormat bgra;
    bgra.order = PixelFormat::kOrderBGRA;
    fake.supports = [](const PixelFormat& f) { return f.type != PixelFormat::kHalf; };
    context.SetTargetFormat(bgra);
    EXPECT_TRUE(context.swizzle);
    EXPECT_EQ(context.format.order, PixelFormat::kOrderBGRA);
    EXPECT_EQ(context.keyPrefix, "swizzle147_");

    // The key prefix does not follow a comma locale.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        fake.supports = [](const PixelFormat&) { return true; };
        context.SetTargetFormat(u15);
        EXPECT_EQ(context.keyPrefix, "scale0.500008_");
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(GpuContextFake, TwoNodesOfOneKindShareOneProgram)
{
    std::shared_ptr<GPGPUProgram> a, b;
    ProgramSource d("Point", "kernel text");
    EXPECT_FALSE(BuildGpuProgram(&context, a, d, nullptr, true, true, false));
    EXPECT_TRUE(BuildGpuProgram(&context, b, d, nullptr, true, true, false));
    EXPECT_EQ(a, b);
    EXPECT_EQ(fake.Count("BuildProgram"), 1);
    // Options are part of the key.
    std::shared_ptr<GPGPUProgram> c;
    EXPECT_FALSE(BuildGpuProgram(&context, c, d, "-D A", true, true, false));
    EXPECT_NE(c, a);
    EXPECT_EQ(context.programs.count("Point:-D A"), 1u);
}

TEST_F(GpuContextFake, PixelDefinesAndBuildConstantsFollowTheDeviceFormat)
{
    context.swizzle = true;
    context.scaleValues = true;
    struct Case {
        uint8_t order;
        int32_t type, white;
        const char* options;
    } cases[] = {
        {147, 0, 0, "-D X -D PIXEL_SWIZZLE=zyxw -D PIXEL_SWIZZLE1=zyxw"},
        {108, 0, 0, "-D X -D PIXEL_SWIZZLE=yzwx -D PIXEL_SWIZZLE1=wxyz"},
        {27, 2, 0x8000, "-D X -D PIXEL_SCALE=0.500008f -D PIXEL_CLAMP"},
        {27, 0, 0, "-D X"},
    };
    fake.info[1051] = 1;
    int n = 0;
    for (const Case& c : cases) {
        context.format.order = c.order;
        context.format.type = c.type;
        context.format.white = c.white;
        std::shared_ptr<GPGPUProgram> p;
        BuildGpuProgram(&context, p, ProgramSource("P" + std::to_string(n++), "text"), "-D X", true, true, false);
        EXPECT_EQ(Program(p).options, c.options) << int(c.order);
        EXPECT_TRUE(Program(p).constants.empty());
    }
    // Without convert nothing is added.
    std::shared_ptr<GPGPUProgram> plain;
    context.format.order = 147;
    BuildGpuProgram(&context, plain, ProgramSource("Plain", "text"), nullptr, false, true, false);
    EXPECT_EQ(Program(plain).options, "");

    // Back ends that take constants get a list instead.
    fake.info[1053] = 1;
    context.format.order = 27;
    context.format.type = 2;
    context.format.white = 0x8000;
    std::shared_ptr<GPGPUProgram> q;
    BuildGpuProgram(&context, q, ProgramSource("Q", "text"), nullptr, true, true, false);
    ASSERT_EQ(Program(q).constants.size(), 3u);
    EXPECT_STREQ(Program(q).constants[0].name, "pixel_order");
    EXPECT_EQ(Program(q).constants[0].value[0].i, 27);
    EXPECT_STREQ(Program(q).constants[1].name, "pixel_scale");
    EXPECT_STREQ(Program(q).constants[2].name, "pixel_clamp");
    EXPECT_EQ(Program(q).constants[2].kind, KernelParam::kFlag);
}

TEST_F(GpuContextFake, KernelsAreTakenFromOneWholeProgramPerOptionSet)
{
    ProgramSource d("Many", "source of many kernels");
    d.SetKernelName("First");
    std::shared_ptr<GPGPUProgram> a, b, c;
    EXPECT_FALSE(BuildGpuProgram(&context, a, d, "-D A", true, true, true));
    EXPECT_EQ(context.programs.count("Many:BUILD -D A"), 1u);
    EXPECT_EQ(Program(a).source, "BUILT KERNEL=First ");
    ProgramSource e("Many", "source of many kernels");
    e.SetKernelName("Second");
    BuildGpuProgram(&context, b, e, "-D A", true, true, true);
    EXPECT_EQ(fake.Count("BuildProgram"), 3);  // one whole program, two kernels
    // The same kernel of another option set is another program.
    BuildGpuProgram(&context, c, d, "-D B", true, true, true);
    EXPECT_NE(c, a);
    EXPECT_EQ(context.programs.count("Many_First:-D A"), 1u);
    EXPECT_EQ(context.programs.count("Many_First:-D B"), 1u);
    // "KERNEL=" extends the kernel name; the rest keeps its leading blank.
    std::shared_ptr<GPGPUProgram> k;
    BuildGpuProgram(&context, k, d, "KERNEL=X2 -D C", true, true, true);
    EXPECT_EQ(context.programs.count("Many:BUILD  -D C"), 1u);
    EXPECT_EQ(Program(k).source, "BUILT KERNEL=FirstX2 ");
    // "kmain" is a plain build.
    ProgramSource m("Main", "text");
    m.SetKernelName("kmain");
    std::shared_ptr<GPGPUProgram> p;
    BuildGpuProgram(&context, p, m, nullptr, true, true, true);
    EXPECT_EQ(context.programs.count("Main"), 1u);
}

TEST_F(GpuContextFake, AKernelSelectionWithoutAWholeProgramLeavesTheNodeProgramAlone)
{
    fake.failAt["BuildProgram"] = 1;
    ProgramSource d("Many", "text");
    d.SetKernelName("First");
    std::shared_ptr<GPGPUProgram> mine;
    EXPECT_THROW(BuildGpuProgram(&context, mine, d, nullptr, true, true, true), VQ::Exception);
    EXPECT_EQ(mine, nullptr);
    try {
        BuildGpuProgram(&context, mine, d, nullptr, true, true, true);
        FAIL();
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Previous build failure: Many:BUILD ");
    }
    // Without throwing, the remembered failure is "found": the first step's
    // answer, and still no program for the node.
    EXPECT_TRUE(BuildGpuProgram(&context, mine, d, nullptr, true, false, true));
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(fake.Count("BuildProgram"), 1);
}

TEST_F(GpuContextFake, DescriptorsCopyTheirReferencesNotTheirText)
{
    const VQ::Test::ChunkTable table({"#ifdef FAKE_IMAGE_SUPPORT\n", "A\n", "#else\n", "B\n", "#endif\n"});
    ProgramSource d("C", table.Table());
    ProgramSource before(d);
    EXPECT_EQ(d.Text(), "#ifdef FAKE_IMAGE_SUPPORT\nA\n#else\nB\n#endif\n");
    ProgramSource after(d);
    EXPECT_EQ(after.source, d.source);
    EXPECT_EQ(before.Text(), d.Text());
    ProgramSource moved(std::move(before));
    EXPECT_EQ(moved.Text(), d.Text());
    // Text with a source given stays the source.
    ProgramSource s("S", "given");
    s.chunks.chunks = table.Table();
    EXPECT_EQ(s.Text(), "given");
    // A device that cannot write images keeps the fake-image sections.
    fake.info[1043] = 0;
    ProgramSource f("F", table.Table());
    f.PrepareDefines(&context);
    EXPECT_EQ(f.Text(), "#ifdef FAKE_IMAGE_SUPPORT\nA\n#else\n#endif\n");
    EXPECT_TRUE(ProgramSource().IsEmpty());
    EXPECT_TRUE(ProgramSource("Name", "").IsEmpty());
}

TEST_F(GpuContextFake, ResetAndDestructionFreeProgramsThroughTheDevice)
{
    std::shared_ptr<GPGPUProgram> kept;
    BuildGpuProgram(&context, kept, ProgramSource("A", "a"), nullptr, true, true, false);
    {
        std::shared_ptr<GPGPUProgram> b;
        BuildGpuProgram(&context, b, ProgramSource("B", "b"), nullptr, true, true, false);
    }
    EXPECT_EQ(fake.livePrograms, 2);
    context.programs.erase("B");
    EXPECT_EQ(fake.livePrograms, 1);
    // A program a node still holds outlives the reset but not on the device
    // that is gone: nothing more is freed through it.
    void* handle = kept->handle;
    context.Reset();
    EXPECT_EQ(fake.Count("DestroyDevice"), 1);
    kept.reset();
    EXPECT_EQ(fake.livePrograms, 1);
    // A real device takes its programs with it; the fake's is freed here.
    VQ::Testing::FakeOps::FreeProgram(nullptr, &fake, handle);
}

// A program bound to a device layer, to a buffer over another rectangle or
// to a buffer over its own runs on the context's device with the program's
// handle, the bound rectangle and buffer, the inputs and the values given;
// an unbuilt program is refused before the driver is called, and a launch
// the driver does not run throws.
TEST_F(GpuContextFake, ABoundProgramRunsOverItsOutput)
{
    std::shared_ptr<GPGPUProgram> program;
    BuildGpuProgram(&context, program, ProgramSource("Bound", "bound"), nullptr, true, true, false);
    PixelFormat f;
    const Rect own{-3, 2, 9, 7}, part{0, 3, 4, 6};
    GPGPULayer out(&context), in(&context);
    out.rect = own;
    out.buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &own, &f, 2);
    in.buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &part, &f, 2);
    struct Launch {
        void* program;
        Rect region;
        VQ::GPGPU::Buffer* output;
        std::vector<VQ::GPGPU::Buffer*> inputs;
        float gain;
    };
    std::vector<Launch> launches;
    fake.kernel = [&](FakeProgram& p, const Rect& region, VQ::GPGPU::Buffer* o, VQ::GPGPU::Buffer* const* ins,
                      uint64_t n, const KernelParam* params) {
        launches.push_back({&p, region, o, std::vector<VQ::GPGPU::Buffer*>(ins, ins + n), params[0].value[0].f});
    };
    const KernelParam values[2] = {KernelParam::Floats("gain", 0.5f), KernelParam{}};
    EXPECT_NO_THROW(program->Bind(out).Launch({in.buffer}, values));
    EXPECT_NO_THROW(program->Bind(part, out.buffer).Launch(nullptr, 0, values));
    EXPECT_NO_THROW(program->Bind(in.buffer).Launch({out.buffer, in.buffer}, values));
    ASSERT_EQ(launches.size(), 3u);
    const Rect regions[3] = {own, part, part};
    VQ::GPGPU::Buffer* outputs[3] = {out.buffer, out.buffer, in.buffer};
    const size_t inputCounts[3] = {1, 0, 2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(launches[i].program, program->handle) << i;
        EXPECT_EQ(launches[i].region, regions[i]) << i;
        EXPECT_EQ(launches[i].output, outputs[i]) << i;
        EXPECT_EQ(launches[i].inputs.size(), inputCounts[i]) << i;
        EXPECT_EQ(launches[i].gain, 0.5f) << i;
    }
    EXPECT_EQ(launches[0].inputs.at(0), in.buffer);
    EXPECT_EQ(launches[2].inputs.at(1), in.buffer);

    auto unbuilt = GPGPUProgram::MakeShared();
    unbuilt->context = &context;
    EXPECT_THROW(unbuilt->Bind(out).Launch(nullptr, 0, values), VQ::Exception);
    EXPECT_THROW(program->Bind(static_cast<VQ::GPGPU::Buffer*>(nullptr)), VQ::Exception);
    EXPECT_EQ(fake.Count("RunProgram"), 3);

    // A launch the driver did not run is the node's failure, named by it;
    // an interrupted one is a cancel.
    fake.answer = [](const FakeProgram&, int) { return 2; };
    try {
        program->Bind(out).Launch({in.buffer}, values, "bound");
        ADD_FAILURE() << "a refused launch should throw";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "bound: a launch failed");
    }
    fake.answer = [](const FakeProgram&, int) { return 1; };
    EXPECT_THROW(program->Bind(out).Launch({in.buffer}, values), VQ::Interrupted);
    EXPECT_EQ(launches.size(), 3u);
    program.reset();
}

// The format a result holds: its device layer's while that has a buffer,
// else its valid host layer's, else the default.
TEST_F(GpuContextFake, AResultsFormatIsWhereItsPixelsAre)
{
    const Rect r{1, 2, 6, 5};
    auto layer = VQ::Test::MakeMemoryLayer(r, 32, 0, {2, 1, 0, 3});
    RenderResult result;
    EXPECT_TRUE(result.Format() == PixelFormat{});
    result.layer = layer;
    const PixelFormat hostFormat = Layer::Format(*layer);
    EXPECT_TRUE(result.Format() == hostFormat);
    result.gpuLayer = std::make_shared<GPGPULayer>(&context);
    result.gpuLayer->format.type = PixelFormat::kHalf;
    result.gpuLayer->format.channels = 1;
    EXPECT_TRUE(result.Format() == hostFormat);
    result.gpuLayer->buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &result.gpuLayer->format, 2);
    EXPECT_EQ(result.Format().type, PixelFormat::kHalf);
    EXPECT_EQ(result.Format().channels, 1u);
    result.layer.reset();
    EXPECT_EQ(result.Format().type, PixelFormat::kHalf);
}

TEST_F(GpuContextFake, RegionBytesAndTheDeviceBudget)
{
    auto node = std::make_shared<ClearFilter>();
    struct Case {
        Rect r;
        int32_t type;
        uint64_t bytes;
    } cases[] = {{kEmptyRect, PixelFormat::kU8, 4}, {kInfiniteRect, PixelFormat::kU8, 4},
                 {{0, 0, 100, 50}, PixelFormat::kFloat, 80000}, {{-5, 3, 5, 4}, PixelFormat::kU16, 80}};
    for (const Case& c : cases) {
        node->requestedRegion = c.r;
        node->format.type = c.type;
        EXPECT_EQ(node->RegionBytes(), c.bytes);
    }
    // Half the device, no more than its largest allocation, no more than the
    // node's own budget; unlimited without a device.
    fake.info[1006] = 1000;
    EXPECT_EQ(FilterBase::GpuMemoryBudget(*node, &context), 500u);
    fake.info[1009] = 300;
    EXPECT_EQ(FilterBase::GpuMemoryBudget(*node, &context), 300u);
    node->gpuMemoryBudget = 200;
    EXPECT_EQ(FilterBase::GpuMemoryBudget(*node, &context), 200u);
    node->gpuMemoryBudget = 0;
    EXPECT_EQ(FilterBase::GpuMemoryBudget(*node, nullptr), ~uint64_t(0));
    context.gpuEnabled = false;
    EXPECT_EQ(FilterBase::GpuMemoryBudget(*node, &context), ~uint64_t(0));
}

// --- two renders at once ---------------------------------------------------------

using VQ::Test::GpuPointFilter;
using VQ::Test::PatternLayer;

class GpuContextThreads : public VQ::Testing::OpenCLTest {
protected:
    GPGPUContextPtr Open()
    {
        auto c = std::make_shared<GPGPUContext>();
        c->host = &host;
        c->ops = &ops;
        c->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
        return c;
    }
    // Renders a 3-node chain over src through context and compares with the
    // CPU render.
    static double RenderAndCompare(const GPGPUContextPtr& context, const LayerPtr& src, const Rect& r, float gain)
    {
        auto chain = [&] {
            FilterPtr n = std::make_shared<FilterLayer>(src.get());
            for (int i = 0; i < 3; ++i)
                n = std::make_shared<GpuPointFilter>(n, gain, std::array<float, 4>{0.01f * i, 0, 0, 0});
            return n;
        };
        VQ::Test::MemoryLayerHost h1(2), h2(2);
        LayerPtr want = VQ::Test::MakeMemoryLayer(r, 8, 255), got = VQ::Test::MakeMemoryLayer(r, 8, 255);
        FilterBase::RenderCpuInto(*chain(), h1, *want);
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*chain(), h2, lock.Lock(), *got);
        return VQ::Test::LayerDifference(*want, *got, r);
    }
};

TEST_F(GpuContextThreads, TwoContextsOfOneDeviceRenderAtOnce)
{
    GPGPUContextPtr a = Open(), b = Open();
    const Rect r{0, 0, 41, 23};
    LayerPtr src = PatternLayer(r, 8, 9);
    double da = 99, db = 99;
    std::thread ta([&] {
        for (int i = 0; i < 3; ++i)
            da = std::max(i == 0 ? 0.0 : da, RenderAndCompare(a, src, r, 0.9f));
    });
    std::thread tb([&] {
        for (int i = 0; i < 3; ++i)
            db = std::max(i == 0 ? 0.0 : db, RenderAndCompare(b, src, r, 0.8f));
    });
    ta.join();
    tb.join();
    EXPECT_LE(da, 1.0);
    EXPECT_LE(db, 1.0);
}

TEST_F(GpuContextThreads, OneContextRenderedByTwoThreadsInTurn)
{
    GPGPUContextPtr c = Open();
    const Rect r{0, 0, 29, 31};
    LayerPtr src = PatternLayer(r, 8, 4);
    double d1 = 99, d2 = 99;
    std::thread t1([&] { d1 = RenderAndCompare(c, src, r, 0.95f); });
    std::thread t2([&] { d2 = RenderAndCompare(c, src, r, 0.85f); });
    t1.join();
    t2.join();
    EXPECT_LE(d1, 1.0);
    EXPECT_LE(d2, 1.0);
    // Both found one cache entry per program key.
    GPGPUContext::ScopedLock lock(c, false);
    EXPECT_GE(lock.Lock()->programs.size(), 1u);
}

} // namespace
