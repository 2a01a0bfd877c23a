// The mask programs on PoCL: each of the twelve modes against the CPU render
// of the same graph in each format the device run serves, over a base, an
// overlay and a mask image that overlap only partly (outside the mask image
// the processor's table of what each mode shows), odd sizes, tiles, fused
// behind point nodes; and the launch beside the mask image: the solid fill,
// the clear and the copy.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "ip/blend/BlendFilter.h"
#include "ip/blend/MaskFilter.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/core/GpuProgram.h"
#include "support/GpuFilterCompare.h"
#include "support/GpuTestNodes.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuFormat;
using VQ::Test::GpuFormats;

// The twelve modes as their flags (maskOutput, maskToColor, maskFromColor,
// invert).
struct Flags {
    bool output, toColor, fromColor, invert;
};
std::vector<Flags> AllModes()
{
    std::vector<Flags> m;
    for (bool invert : {false, true}) {
        for (bool fromColor : {true, false}) {
            m.push_back({false, false, fromColor, invert});
            m.push_back({true, true, fromColor, invert});
            m.push_back({true, false, fromColor, invert});
        }
    }
    return m;
}

std::shared_ptr<MaskFilter> MaskNode(const Flags& f, const FilterPtr& base, const FilterPtr& overlay,
                                     const FilterPtr& mask)
{
    return std::make_shared<MaskFilter>(base, overlay, mask, f.output, f.toColor, f.fromColor, f.invert);
}

class MaskGpu : public VQ::Test::GpuFilterTest {
protected:
    // Renders the node's whole bounds (or target) on both roads.
    // The CPU reference is the generic build unless processorBuilds: the
    // colour keys on the device round as the processor's vector builds do.
    void Compare(const std::function<FilterPtr()>& graph, const GpuFormat& f, const std::string& what,
                 const Rect* target = nullptr, bool fused = false, bool processorBuilds = false)
    {
        FilterPtr cpu = graph();
        const Rect r = target ? *target : cpu->Bounds();
        LayerPtr want;
        if (processorBuilds) {
            VQ::Test::MemoryLayerHost h(2);
            want = VQ::Test::FormatLayer(r, f);
            FilterBase::RenderCpuInto(*cpu, h, *want);
        } else {
            want = RenderCpu(cpu, r, f);
        }
        FilterPtr node = graph();
        LayerPtr got = RenderDevice(node, r, f);
        if (fused)
            EXPECT_FALSE(node->fusedNodes.empty()) << what << ": no fused group";
        else
            ASSERT_TRUE(node->program && node->program->handle) << what << ": not rendered on the device";
        std::string where;
        EXPECT_LE(VQ::Test::FormatDifference(*want, *got, f, r, &where), VQ::Test::Tolerance(f))
            << what << " at " << where;
    }
};

TEST_F(MaskGpu, EveryModeInEveryFormatEqualsTheCpuOverPartlyOverlappingInputs)
{
    const Rect base{0, 0, 9, 5}, overlay{2, 1, 11, 7}, mask{1, 2, 8, 9};
    for (const GpuFormat& f : GpuFormats()) {
        LayerPtr l0 = VQ::Test::PatternLayerIn(base, f, 1), l1 = VQ::Test::PatternLayerIn(overlay, f, 2),
                 l2 = VQ::Test::PatternLayerIn(mask, f, 3);
        // The converted formats: a composite and an inverted colour output.
        const std::vector<Flags> all = AllModes();
        const std::vector<Flags> modes = f.convert ? std::vector<Flags>{all[0], all[10]} : all;
        for (const Flags& m : modes) {
            auto graph = [&] {
                return MaskNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get()),
                                std::make_shared<FilterLayer>(l2.get()));
            };
            Compare(graph, f, std::string(f.name) + " " + graph()->Name());
        }
    }
}

TEST_F(MaskGpu, OddSizesAndTilesEqualTheCpu)
{
    const Rect sizes[] = {{0, 0, 1, 1}, {0, 0, 7, 3}, {0, 0, 1000, 1}};
    const std::vector<Flags> modes = AllModes();
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (const Rect& r : sizes) {
            LayerPtr l0 = VQ::Test::PatternLayerIn(r, f, 4), l1 = VQ::Test::PatternLayerIn(r, f, 5),
                     l2 = VQ::Test::PatternLayerIn(r, f, 6);
            for (const Flags& m : {modes[0], modes[4], modes[8]}) {
                auto graph = [&] {
                    return MaskNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get()),
                                    std::make_shared<FilterLayer>(l2.get()));
                };
                Compare(graph, f,
                        std::string(f.name) + " " + graph()->Name() + " " + std::to_string(r.x1 - r.x0) + "x" +
                            std::to_string(r.y1 - r.y0));
            }
        }
    // Tiles, some beside the mask image (the copy of the image shown there)
    // and some across its edge.
    const Rect base{0, 0, 16, 9}, overlay{0, 0, 16, 9}, mask{5, 3, 12, 7};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]}) {
        LayerPtr l0 = VQ::Test::PatternLayerIn(base, f, 7), l1 = VQ::Test::PatternLayerIn(overlay, f, 8),
                 l2 = VQ::Test::PatternLayerIn(mask, f, 9);
        for (const Flags& m : {modes[0], modes[6], modes[1]})
            for (int32_t y = 0; y < 9; y += 3)
                for (int32_t x = 0; x < 16; x += 4) {
                    auto graph = [&] {
                        return MaskNode(m, std::make_shared<FilterLayer>(l0.get()),
                                        std::make_shared<FilterLayer>(l1.get()), std::make_shared<FilterLayer>(l2.get()));
                    };
                    Rect tile{x, y, x + 4, y + 3};
                    IntersectRect(tile, graph()->Bounds());
                    if (IsEmpty(tile))
                        continue;
                    Compare(graph, f,
                            std::string(f.name) + " " + graph()->Name() + " tile " + std::to_string(x) + "," +
                                std::to_string(y),
                            &tile);
                }
    }
}

// Mask nodes over point nodes fuse into one kernel, the mask an inline
// member reading its inputs as values.
TEST_F(MaskGpu, FusedMasksEqualTheCpu)
{
    const Rect base{0, 0, 9, 5}, overlay{2, 1, 11, 7}, mask{1, 0, 8, 6};
    const std::vector<Flags> modes = AllModes();
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]}) {
        LayerPtr l0 = VQ::Test::PatternLayerIn(base, f, 10), l1 = VQ::Test::PatternLayerIn(overlay, f, 11),
                 l2 = VQ::Test::PatternLayerIn(mask, f, 12);
        for (const Flags& m : {modes[0], modes[3], modes[7], modes[11]}) {
            auto graph = [&] {
                auto point = [](const LayerPtr& l, float gain) {
                    return std::make_shared<VQ::Test::GpuPointFilter>(std::make_shared<FilterLayer>(l.get()), gain,
                                                                      std::array<float, 4>{0.1f, 0.0f, 0.05f, 0.0f});
                };
                return MaskNode(m, point(l0, 0.8f), point(l1, 0.7f), point(l2, 0.9f));
            };
            Compare(graph, f, std::string(f.name) + " fused " + graph()->Name(), nullptr, true);
        }
    }
}

// A mask whose overlay and mask image do not meet, blended over a larger
// image in the same fused kernel, which reads the mask's value as
// transparent black beyond the mask's bounds (the base's alone, or the
// overlay's when inverted).
TEST_F(MaskGpu, AFusedMaskOverDisjointInputsEqualsTheCpu)
{
    const Rect backdrop{-4, -4, 30, 30}, base{10, 10, 20, 20}, overlay{0, 0, 4, 4}, mask{6, 6, 9, 9};
    const std::vector<Flags> modes = AllModes();
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]}) {
        LayerPtr lb = VQ::Test::PatternLayerIn(backdrop, f, 16), l0 = VQ::Test::PatternLayerIn(base, f, 17),
                 l1 = VQ::Test::PatternLayerIn(overlay, f, 18), l2 = VQ::Test::PatternLayerIn(mask, f, 19);
        for (const Flags& m : {modes[0], modes[6]}) {
            auto graph = [&] {
                auto point = [](const LayerPtr& l) {
                    return std::make_shared<VQ::Test::GpuPointFilter>(std::make_shared<FilterLayer>(l.get()), 0.9f,
                                                                      std::array<float, 4>{0.05f, 0.0f, 0.0f, 0.0f});
                };
                FilterPtr masked = MaskNode(m, point(l0), point(l1), point(l2));
                return MakeBlendFilter(point(lb), masked, kBlendNormal, 0.8f);
            };
            EXPECT_EQ(graph()->inputs[1]->Bounds(), m.invert ? overlay : base);
            Compare(graph, f, std::string(f.name) + " fused over disjoint inputs, invert " + std::to_string(m.invert),
                    &backdrop, true);
        }
    }
}

// The three families together, as the skin graph joins them: a blend of the
// picture with itself laid back over the picture through a colour key of it,
// on a non-square picture. On the device the key renders alone and the
// blend fuses into the mask.
TEST_F(MaskGpu, AKeyedCompositeOfABlendEqualsTheCpu)
{
    const Rect r{0, 0, 61, 37};
    const float lo[3] = {0.0f, 0.1f, 0.2f}, hi[3] = {0.2f, 0.6f, 0.9f}, sigma[3] = {0.05f, 0.1f, 0.1f};
    ColorKeyRange range;
    MakeColorKeyRange(&range, lo, hi, sigma);
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3], GpuFormats()[1]}) {
        LayerPtr picture = VQ::Test::PatternLayerIn(r, f, 20, [](int32_t x, int32_t y, int c) {
            return c == 3 ? 1.0 : 0.5 + 0.45 * std::sin(0.21 * x + 0.13 * y * (c + 1) + c);
        });
        auto graph = [&] {
            FilterPtr source = std::make_shared<FilterLayer>(picture.get());
            FilterPtr key = std::make_shared<ColorKeyFilter>(source, source, range, true, false, false);
            FilterPtr glow = MakeBlendFilter(source, source, kBlendScreen, 0.6f);
            return MaskNode({false, false, false, false}, source, glow, key);
        };
        Compare(graph, f, std::string(f.name) + " keyed screen", nullptr, false, true);
    }
}

// The launch where the output does not meet the mask image, on the device's
// own buffers: the inverted mask-output modes fill opaque white through
// "Solid" (one program for every such node of a context), the plain ones
// clear, the composites copy the image they show there.
TEST_F(MaskGpu, BesideTheMaskImageTheLaunchFillsClearsOrCopies)
{
    const GpuFormat& f = GpuFormats()[0];
    GPGPUContext::ScopedLock lock(Context(false), false);
    GPGPUContext* context = lock.Lock();
    const VQ::GPGPU::DriverOps& ops = *context->ops;
    const PixelFormat pf = Layer::Format(*VQ::Test::FormatLayer({0, 0, 1, 1}, f));
    const Rect region{0, 0, 10, 6}, beside{10, 0, 20, 6};
    LayerPtr l0 = VQ::Test::PatternLayerIn(region, f, 13), l1 = VQ::Test::PatternLayerIn(region, f, 14),
             l2 = VQ::Test::PatternLayerIn(beside, f, 15);
    auto upload = [&](const Layer& l) {
        VQ::GPGPU::Buffer host;
        host.rect = *l.Rect();
        host.format = pf;
        host.data = l.Data();
        host.rowStride = l.RowStride();
        VQ::GPGPU::Buffer* b = ops.CreateTempBuffer(context->host, context->device, &host.rect, &pf, 2);
        ops.CopyBuffer(context->host, context->device, &host.rect, &host.rect, &host, b);
        return b;
    };
    std::vector<VQ::GPGPU::Buffer*> inputs = {upload(*l0), upload(*l1), upload(*l2)};
    VQ::Test::MemoryLayerHost host(1);
    std::shared_ptr<GPGPUProgram> firstSolid;

    const std::vector<Flags> modes = AllModes();
    for (const Flags& m : modes) {
        auto node = MaskNode(m, VQ::Test::Blank(), VQ::Test::Blank(), VQ::Test::Blank());
        node->program = GPGPUProgram::MakeShared();
        node->program->context = context;
        node->BuildProgram(host, context, pf);
        ASSERT_TRUE(node->program->handle) << node->Name();
        if (m.output && m.invert) {
            ASSERT_TRUE(node->solidProgram && node->solidProgram->handle) << node->Name();
            if (!firstSolid)
                firstSolid = node->solidProgram;
            EXPECT_EQ(node->solidProgram->handle, firstSolid->handle) << node->Name() << ": a second \"Solid\"";
        } else {
            EXPECT_FALSE(node->solidProgram) << node->Name();
        }
        GPGPULayer out(context);
        out.rect = region;
        out.format = pf;
        out.buffer = ops.CreateTempBuffer(context->host, context->device, &region, &pf, 2);
        node->RenderGpu(host, out, inputs);
        LayerPtr back = VQ::Test::FormatLayer(region, f);
        VQ::GPGPU::Buffer view;
        view.rect = region;
        view.format = pf;
        view.data = back->Data();
        view.rowStride = back->RowStride();
        ops.CopyBuffer(context->host, context->device, &region, &region, out.buffer, &view);
        const Layer* shown = m.invert ? l1.get() : l0.get();
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    const int want = !m.output ? VQ::Test::At8(*shown, x, y, c) : m.invert ? 255 : 0;
                    ASSERT_EQ(VQ::Test::At8(*back, x, y, c), want) << node->Name() << " at " << x << "," << y;
                }
    }
    for (VQ::GPGPU::Buffer* b : inputs)
        ops.FreeBuffer(context->host, context->device, b);
}

// A back end without mask programs builds neither the fill nor the mode's
// program: the node renders on the CPU.
TEST_F(MaskGpu, ABackEndWithoutProgramsBuildsNothing)
{
    for (const Flags& m : AllModes()) {
        auto node = MaskNode(m, VQ::Test::Blank(), VQ::Test::Blank(), VQ::Test::Blank());
        EXPECT_TRUE(node->ProgramSourceFor(GpuBackend::Other).IsEmpty()) << node->Name();
        EXPECT_FALSE(node->ProgramSourceFor(GpuBackend::OpenCL).IsEmpty()) << node->Name();
        EXPECT_EQ(node->ProgramSourceFor(GpuBackend::OpenCL).Name(), node->Name());
        VQ::Test::MemoryLayerHost host(1);
        node->BuildProgram(host, nullptr, PixelFormat());
        EXPECT_FALSE(node->solidProgram) << node->Name();
        EXPECT_FALSE(node->program) << node->Name();
    }
    EXPECT_TRUE(MaskFilter::SolidProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_EQ(MaskFilter::SolidProgramSourceFor(GpuBackend::OpenCL).Name(), "Solid");
}

} // namespace

// A base and a mask image that are nodes whose renders missed their
// sources: both are transparent black on both roads, and the program runs
// over them (the render reaches beyond the image shown, so the mask image's
// absence is not a plain copy).
TEST_F(MaskGpu, InputsWithoutPixelsAreTransparentBlack)
{
    const Rect none{3, 3, 3, 3}, image{0, 0, 7, 4}, mask{1, 1, 6, 3}, all{-1, 0, 8, 5};
    const std::vector<Flags> modes = AllModes();
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]}) {
        LayerPtr empty = VQ::Test::FormatLayer(none, f), l0 = VQ::Test::PatternLayerIn(image, f, 21),
                 l1 = VQ::Test::PatternLayerIn(image, f, 22), l2 = VQ::Test::PatternLayerIn(mask, f, 23);
        auto nothing = [&] {
            auto unfused = std::make_shared<VQ::Test::GpuPointFilter>(std::make_shared<FilterLayer>(empty.get()), 0.9f,
                                                                      std::array<float, 4>{});
            unfused->fuse = false;
            return unfused;
        };
        for (const Flags& m : {modes[0], modes[2], modes[6], modes[9]}) {
            auto noBase = [&] {
                return MaskNode(m, nothing(), std::make_shared<FilterLayer>(l1.get()),
                                std::make_shared<FilterLayer>(l2.get()));
            };
            Compare(noBase, f, std::string(f.name) + " " + noBase()->Name() + ", no base", &all);
            auto noMask = [&] {
                return MaskNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get()),
                                nothing());
            };
            Compare(noMask, f, std::string(f.name) + " " + noMask()->Name() + ", mask image of no pixels", &all);
        }
    }
}
