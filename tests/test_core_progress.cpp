// The progress a render shows: band 0's reports over passes cut into parts
// taken in turn make one rising count over the pass, and a render's total
// counts only the work that runs, so that the host's reports never go back
// and end at (total, total) — also over a result cache that hands out what
// it keeps or renders strips of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/DomainTransformDerivativeLines.h"
#include "ip/core/FilterCache.h"
#include "ip/detail/MinMaxFilter.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// Where the bar the reports draw first goes back (a report's done / total
// lower than the one before); empty when it only rises.
std::string FirstDrop(const Reports& r)
{
    for (size_t i = 1; i < r.size(); ++i)
        if (r[i].first * r[i - 1].second < r[i - 1].first * r[i].second)
            return "report " + std::to_string(i) + ": (" + std::to_string(r[i].first) + ", " +
                   std::to_string(r[i].second) + ") after (" + std::to_string(r[i - 1].first) + ", " +
                   std::to_string(r[i - 1].second) + ")";
    return "";
}

// Where a report first has another total than the one before.
std::string FirstOtherTotal(const Reports& r)
{
    for (size_t i = 1; i < r.size(); ++i)
        if (r[i].second != r[i - 1].second)
            return "report " + std::to_string(i) + ": total " + std::to_string(r[i].second) + " after " +
                   std::to_string(r[i - 1].second);
    return "";
}

// A host that runs the bands of a pass one after another on the calling
// thread, band 0 first: band 0 then takes its own part and every part the
// others have not taken, the most parts a band can take in turn. Band 0's
// reports, as the kernels make them, are kept.
class InOrderHost : public HostWrapper<VQ::Host::App::Host> {
public:
    InOrderHost(VQ::Host::App::Host& h, uint64_t threads) : HostWrapper(h), threads_(threads) {}
    int ParallelFor(::VQ::Host::System::BandFunction fn, void* user, uint64_t n) override
    {
        if (n == 0)
            n = threads_;
        for (uint64_t i = 0; i < n; ++i)
            fn(i, n, i, user);
        return 0;
    }
    uint64_t ThreadCount() override { return threads_; }
    void Progress(uint64_t band, uint64_t done, uint64_t total) override
    {
        if (band == 0)
            kernel.emplace_back(done, total);
        HostWrapper::Progress(band, done, total);
    }
    Reports kernel;

private:
    uint64_t threads_;
};

// What the application host shows: its mapped reports, those with a total.
struct Shown {
    Reports reports;
    explicit Shown(VQ::Host::App::Host& app)
    {
        app.refreshProgress = [this](uint64_t d, uint64_t n) {
            if (n != 0)
                reports.emplace_back(d, n);
        };
    }
};

// A tall image: passes of 4 bands cut into 16 parts, each more than 32 lines,
// so that every part makes reports of its own.
const Rect kTall{0, 0, 40, 2100};

struct PassCase {
    const char* name;
    std::function<FilterPtr(const FilterPtr&)> build;
    uint64_t passes;
};

TEST(PassProgress, PartsTakenInTurnAddToOneRisingCountPerBand)
{
    const PassCase cases[] = {
        {"two row passes",
         [](const FilterPtr& in) { return std::make_shared<PointFilter>(std::make_shared<PointFilter>(in, 3), 4); },
         2},
        {"maximum: a row pass and a column pass",
         [](const FilterPtr& in) { return std::make_shared<MaxFilter>(in, 3, 2); }, 2},
        {"edge-aware blur: row and column passes in parts",
         [](const FilterPtr& in) {
             return std::make_shared<DomainTransformBlurFilter>(in, DomainTransformParams(4, 4, 0.4f, 2), true);
         },
         0},
    };
    for (const PassCase& c : cases) {
        for (uint64_t threads : {1u, 4u, 15u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " bands");
            VQ::Host::App::Host app;
            InOrderHost host(app, threads);
            Shown shown(app);
            auto image = MakePatternAppLayer(app, kTall, 3);
            LayerPtr layer = host.WrapLayer(image.get());
            FilterPtr node = c.build(std::make_shared<FilterLayer>(layer.get()));
            LayerPtr out = host.NewLayer();
            out->Allocate(kTall, 8, 4);
            FilterBase::RenderCpuInto(*node, host, *out);
            ASSERT_GT(shown.reports.size(), 8u);
            EXPECT_EQ(FirstDrop(shown.reports), "");
            EXPECT_EQ(FirstOtherTotal(shown.reports), "");
            const uint64_t total = app.progressState.level[1].count * 1000;
            if (c.passes != 0) {
                EXPECT_EQ(total, c.passes * 1000);
            }
            EXPECT_EQ(shown.reports.back(), std::make_pair(total, total));
            // A kernel's own reports, told as the band's count: within a
            // pass they rise, of the pass's lines.
            for (size_t i = 1; i < host.kernel.size(); ++i) {
                if (host.kernel[i].second == host.kernel[i - 1].second && host.kernel[i].second != 1) {
                    ASSERT_GE(host.kernel[i].first, host.kernel[i - 1].first) << "kernel report " << i;
                }
            }
        }
    }
}

// The derivative distances of the edge measure, made line by line: band 0
// counts once over the pass, rows for the row pass and columns for the
// column pass, as the other passes do.
TEST(PassProgress, DerivativeDistancesCountOncePerBandOverThePass)
{
    struct Case {
        const char* name;
        Rect guide;
        bool alongX;
        uint64_t lines;  // of the pass
    };
    const Case cases[] = {
        {"rows of a 1200-row guide", {0, 0, 64, 1200}, true, 1200},
        {"columns of a wide guide", {0, 0, 3072, 48}, false, 3072},
        {"columns, groups of 32 cut short", {5, 3, 5 + 1001, 3 + 40}, false, 1001},
        {"rows of a 512-row guide", {0, 0, 96, 512}, true, 512},
    };
    for (const Case& c : cases) {
        for (uint64_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " bands");
            VQ::Host::App::Host app;
            InOrderHost host(app, threads);
            auto image = MakePatternAppLayer(app, c.guide, 5);
            LayerPtr guide = host.WrapLayer(image.get());
            LayerPtr out = host.NewLayer();
            out->Allocate(c.guide, 32, 1);
            DTDerivativeDistances(host, *guide, *out, 2.0f, 1, c.alongX, 1.0f, nullptr, 0.0f);
            ASSERT_GE(host.kernel.size(), 2u);
            for (size_t i = 0; i < host.kernel.size(); ++i) {
                ASSERT_EQ(host.kernel[i].second, c.lines) << "report " << i;
                ASSERT_LE(host.kernel[i].first, c.lines) << "report " << i;
            }
            EXPECT_EQ(FirstDrop(host.kernel), "");
            EXPECT_EQ(FirstOtherTotal(host.kernel), "");
            // Band 0 took every part but those of bands 1 to 3: it counted
            // past the first band's share.
            if (threads == 4) {
                EXPECT_GT(host.kernel.back().first, c.lines / 2);
            }
        }
    }
}

// --- the count over a result cache --------------------------------------------

struct CacheGraph {
    std::shared_ptr<FilterCache> cache;
    FilterPtr top;
};

// layer -> point -> point -> cache -> consumer; with shared, the layer's
// first point also reaches the consumer beside the cache.
CacheGraph BuildCacheGraph(FilterCache::Store& store, Layer* layer, bool shared)
{
    auto leaf = std::make_shared<FilterLayer>(layer);
    auto first = std::make_shared<PointFilter>(leaf, 2);
    auto second = std::make_shared<PointFilter>(first, 3);
    second->passes = 3;
    CacheGraph g;
    g.cache = std::make_shared<FilterCache>(&store, second);
    FilterPtr consumer = std::make_shared<PointFilter>(g.cache, 5);
    if (shared)
        consumer = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{consumer, first});
    g.top = consumer;
    return g;
}

TEST(CacheProgress, RendersOverTheStoreCountOnlyWhatRuns)
{
    struct Step {
        const char* name;
        Rect region;
        bool stale;
        uint64_t passes;         // without the shared branch
        uint64_t sharedPasses;   // with it
    };
    // Below the cache: 1 + 3 passes; the consumer 1; the adding node 1.
    const Step steps[] = {
        {"first render fills", {0, 0, 30, 300}, false, 5, 6},
        {"same region: the store is handed out", {0, 0, 30, 300}, false, 1, 3},
        {"pan right: one strip", {10, 0, 40, 300}, false, 5, 7},
        {"grow left and down: two strips", {5, 0, 40, 360}, false, 9, 11},
        {"inside the stored rect", {12, 40, 30, 200}, false, 1, 3},
        {"stale: a whole fill", {12, 40, 30, 200}, true, 5, 6},
    };
    const Rect image{0, 0, 60, 400};
    for (bool shared : {false, true}) {
        for (uint64_t threads : {1u, 4u, 0u}) {
            TestHost t(threads);
            auto app = MakePatternAppLayer(t.app, image, 1);
            LayerPtr layer = t.host().WrapLayer(app.get());
            FilterCache::Store store;
            for (const Step& s : steps) {
                SCOPED_TRACE(std::string(s.name) + (shared ? ", shared branch" : "") + ", " +
                             std::to_string(threads) + " threads");
                CacheGraph g = BuildCacheGraph(store, layer.get(), shared);
                g.cache->stale = s.stale;
                Shown shown(t.app);
                LayerPtr target = t.host().NewLayer();
                target->Allocate(s.region, 8, 4);
                FilterBase::RenderCpuInto(*g.top, t.host(), *target);
                const uint64_t passes = shared ? s.sharedPasses : s.passes;
                const auto& level = t.app.progressState.level[1];
                EXPECT_EQ(level.count, passes);
                EXPECT_EQ(level.index, passes) << "the passes that ran";
                ASSERT_FALSE(shown.reports.empty());
                EXPECT_EQ(FirstDrop(shown.reports), "");
                if (passes > 1) {
                    EXPECT_EQ(FirstOtherTotal(shown.reports), "");
                    EXPECT_EQ(shown.reports.back(), std::make_pair(passes * 1000, passes * 1000));
                }
            }
        }
    }
}

} // namespace
