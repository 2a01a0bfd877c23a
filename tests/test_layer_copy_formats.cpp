// Copies between layers of different formats follow one contract, whatever
// makes the copy (a layer's own copy, the application's buffer, the layer
// node, the result cache): the same format is copied byte for byte; the same
// samples and channel order with another channel count give each pixel the
// channels both hold and zero the target's others; anything else is refused
// with "Input format mismatch." and the target keeps its pixels. Filters
// whose kernels read an input in the output's format refuse another format
// the same way.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/core/FilterCache.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

enum class Family { App, Memory };

// One kind of layer: who makes it, its depth, white, channel order (memory
// positions of R, G, B, A) and channel count.
struct Kind {
    const char* name;
    Family family;
    int bits, white;
    std::array<int32_t, 4> order;
    int channels;
};

const Kind kKinds[] = {
    {"app 8-bit", Family::App, 8, 255, {0, 1, 2, 3}, 4},
    {"app 16-bit", Family::App, 16, 65535, {0, 1, 2, 3}, 4},
    {"app float", Family::App, 32, 1, {0, 1, 2, 3}, 4},
    {"app one float", Family::App, 32, 1, {0, 1, 2, 3}, 1},
    {"Rgba8", Family::Memory, 8, 255, {0, 1, 2, 3}, 4},
    {"Argb8", Family::Memory, 8, 255, {1, 2, 3, 0}, 4},
    {"Rgba8, 3 channels", Family::Memory, 8, 255, {0, 1, 2, 3}, 3},
    {"ArgbS16", Family::Memory, 16, 0x4000, {1, 2, 3, 0}, 4},
    {"BgraU15", Family::Memory, 16, 0x8000, {2, 1, 0, 3}, 4},
    {"RgbaU16", Family::Memory, 16, 65535, {0, 1, 2, 3}, 4},
    {"RgbaF", Family::Memory, 32, 1, {0, 1, 2, 3}, 4},
    {"RgbaF, 1 channel", Family::Memory, 32, 1, {0, 1, 2, 3}, 1},
};

enum class Outcome { Bytes, CommonChannels, Refused };

// The contract, worked out from the two kinds alone.
Outcome Expected(const Kind& target, const Kind& source)
{
    if (target.bits != source.bits || target.white != source.white || target.order != source.order)
        return Outcome::Refused;
    return target.channels == source.channels ? Outcome::Bytes : Outcome::CommonChannels;
}

struct Hosts {
    TestHost app{2};
    MemoryLayerHost memory{2};
    VQ::IP::Host& Of(Family f) { return f == Family::App ? app.host() : static_cast<VQ::IP::Host&>(memory); }
};

LayerPtr Make(Hosts& h, const Kind& k, const Rect& r)
{
    if (k.family == Family::Memory)
        return MakeMemoryLayer(r, k.bits, k.white, k.order, k.channels);
    LayerPtr l = h.app.host().NewLayer();
    l->Allocate(r, k.bits, k.channels);
    return l;
}

uint8_t SourceByte(int32_t x, int32_t y, int b) { return static_cast<uint8_t>(x * 31 + y * 7 + b * 3 + 1); }

void Fill(Layer& l, const std::function<uint8_t(int32_t, int32_t, int)>& fn)
{
    const Rect r = *l.Rect();
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int b = 0; b < l.PixelStride(); ++b)
                l.PixelAddress(x, y)[b] = fn(x, y, b);
}

// The source covers the target and ends with it, on an odd width: a copy
// that steps a pixel wrongly reads past the source's last row.
const Rect kSource{0, 0, 6, 4};
const Rect kTarget{1, 1, 6, 4};
constexpr uint8_t kUntouched = 0xEE;

using CopyPath = std::function<void(Hosts&, const Kind& targetKind, Layer& target, Layer& source)>;

struct Path {
    const char* name;
    bool sameFamilyOnly;  // a graph runs on one host, over that host's layers
    CopyPath copy;
};

const Path kPaths[] = {
    {"layer copy", false, [](Hosts&, const Kind&, Layer& t, Layer& s) { t.CopyOverlap(s); }},
    {"layer node", true,
     [](Hosts& h, const Kind& k, Layer& t, Layer& s) {
         FilterBase::RenderCpuInto(*std::make_shared<FilterLayer>(&s), h.Of(k.family), t);
     }},
    {"cache", true,
     [](Hosts& h, const Kind& k, Layer& t, Layer& s) {
         FilterCache::Store store;
         auto cache = std::make_shared<FilterCache>(&store, std::make_shared<FilterLayer>(&s));
         FilterBase::RenderCpuInto(*cache, h.Of(k.family), t);
     }},
};

TEST(LayerCopyFormats, OneContractForEveryPairAndEveryCopy)
{
    for (const Path& path : kPaths)
        for (const Kind& tk : kKinds)
            for (const Kind& sk : kKinds) {
                if (path.sameFamilyOnly && tk.family != sk.family)
                    continue;
                const std::string what = std::string(path.name) + ": " + sk.name + " -> " + tk.name;
                Hosts hosts;
                LayerPtr source = Make(hosts, sk, kSource);
                LayerPtr target = Make(hosts, tk, kTarget);
                Fill(*source, SourceByte);
                Fill(*target, [](int32_t, int32_t, int) { return kUntouched; });
                const Outcome want = Expected(tk, sk);
                try {
                    path.copy(hosts, tk, *target, *source);
                    EXPECT_NE(want, Outcome::Refused) << what << ": copied";
                } catch (const VQ::Exception& e) {
                    EXPECT_EQ(want, Outcome::Refused) << what << ": " << e.what();
                    EXPECT_STREQ(e.what(), "Input format mismatch.") << what;
                }
                const int sampleBytes = tk.bits / 8;
                const int common = std::min(tk.channels, sk.channels) * sampleBytes;
                for (int32_t y = kTarget.y0; y < kTarget.y1; ++y)
                    for (int32_t x = kTarget.x0; x < kTarget.x1; ++x)
                        for (int b = 0; b < target->PixelStride(); ++b) {
                            const uint8_t got = target->PixelAddress(x, y)[b];
                            const uint8_t expect = want == Outcome::Refused ? kUntouched
                                                   : b < common             ? SourceByte(x, y, b)
                                                                            : 0;
                            ASSERT_EQ(got, expect) << what << " at " << x << "," << y << " byte " << b;
                        }
            }
}

// The application's own buffer: one depth copies, another is refused.
TEST(LayerCopyFormats, ApplicationBuffersOfAnotherDepthAreRefused)
{
    VQ::Host::App::Host app;
    for (int tb : {8, 16, 32})
        for (int sb : {8, 16, 32}) {
            VQ::Host::App::Layer target(&app), source(&app);
            target.Allocate(kTarget, tb);
            source.Allocate(kSource, sb);
            for (int32_t y = kSource.y0; y < kSource.y1; ++y)
                for (int64_t b = 0; b < source.PixelBytes() * 6; ++b)
                    source.PixelAddress(0, y)[b] = SourceByte(static_cast<int32_t>(b), y, 0);
            for (int32_t y = kTarget.y0; y < kTarget.y1; ++y)
                std::memset(target.PixelAddress(kTarget.x0, y), kUntouched, size_t(target.PixelBytes() * 5));
            if (tb != sb) {
                EXPECT_THROW(target.CopyOverlap(source), VQ::Exception) << sb << " -> " << tb;
            } else {
                target.CopyOverlap(source);
            }
            for (int32_t y = kTarget.y0; y < kTarget.y1; ++y)
                for (int64_t b = 0; b < target.PixelBytes() * 5; ++b) {
                    const uint8_t want =
                        tb != sb ? kUntouched : SourceByte(static_cast<int32_t>(b + target.PixelBytes()), y, 0);
                    ASSERT_EQ(target.PixelAddress(kTarget.x0, y)[b], want) << sb << " -> " << tb << " row " << y;
                }
        }
}

// Every filter whose kernels read an input in the output's format refuses
// an input of another depth or channel order before it writes a pixel.
TEST(LayerCopyFormats, FiltersRefuseAnInputOfAnotherFormat)
{
    using Build = std::function<FilterPtr(const FilterPtr&, const FilterPtr&)>;
    TintParams tint{};
    tint.amount[0] = 0.5f;
    const DomainTransformParams dt(2, 2, 0.3f, 1);
    const std::vector<std::pair<const char*, Build>> filters{
        {"sharpen", [](auto& a, auto&) { return std::make_shared<SharpenFilter>(a, 0.5f); }},
        {"grain", [](auto& a, auto& b) { return std::make_shared<GrainFilter>(a, b, 0.5f); }},
        {"difference", [](auto& a, auto& b) { return std::make_shared<DifferenceFilter>(a, b); }},
        {"shine", [](auto& a, auto& b) {
             auto s = std::make_shared<ShineMixFilter>(0.5f);
             s->AddInput(a);
             s->AddInput(b);
             s->AddInput(b);
             return s;
         }},
        {"copy alpha", [](auto& a, auto& b) { return std::make_shared<CopyAlphaFilter>(a, b); }},
        {"max", [](auto& a, auto&) { return std::make_shared<MaxFilter>(a, 1, 1); }},
        {"min", [](auto& a, auto&) { return std::make_shared<MinFilter>(a, 1, 1); }},
        {"hsv", [](auto& a, auto&) { return std::make_shared<HSVCCFilter>(a, 0.1f, 0.2f, 0.1f); }},
        {"tint", [tint](auto& a, auto&) { return std::make_shared<TintFilter>(a, tint); }},
        {"edges", [](auto& a, auto& b) { return std::make_shared<EdgesFilter>(a, b, false, 0.1f); }},
        {"light burst", [](auto& a, auto&) { return std::make_shared<LightBurstFilter>(a, 3, 2, 2, 0.5f); }},
    };
    // Output Rgba8; inputs of another channel order, another depth, and the
    // same format as a control.
    const Kind& out = kKinds[4];
    const Kind* others[] = {&kKinds[5], &kKinds[9], &kKinds[4]};
    for (const auto& [name, build] : filters)
        for (const Kind* ik : others)
            for (size_t wrong = 0; wrong < 2; ++wrong) {
                Hosts hosts;
                const Rect big{-4, -4, 12, 10};
                LayerPtr good = Make(hosts, out, big), odd = Make(hosts, *ik, big);
                Fill(*good, SourceByte);
                Fill(*odd, SourceByte);
                LayerPtr output = Make(hosts, out, kTarget);
                Fill(*output, [](int32_t, int32_t, int) { return kUntouched; });
                FilterPtr node = build(Blank(), Blank());
                std::vector<Layer*> ins(node->inputs.size(), good.get());
                if (wrong >= ins.size())
                    continue;
                ins[wrong] = odd.get();
                const bool refused = Expected(out, *ik) == Outcome::Refused;
                const std::string what = std::string(name) + ", input " + std::to_string(wrong) + " " + ik->name;
                try {
                    node->RenderCpu(hosts.memory, *output, ins);
                    EXPECT_FALSE(refused) << what << ": rendered";
                } catch (const VQ::Exception& e) {
                    EXPECT_TRUE(refused) << what << ": " << e.what();
                    EXPECT_STREQ(e.what(), "Input format mismatch.") << what;
                }
                if (!refused)
                    continue;
                for (int32_t y = kTarget.y0; y < kTarget.y1; ++y)
                    for (int b = 0; b < 5 * 4; ++b)
                        ASSERT_EQ(output->PixelAddress(kTarget.x0, y)[b], kUntouched) << what;
            }
}

} // namespace
