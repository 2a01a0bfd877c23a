// Renders that meet: one graph rendered again over other regions, one graph
// asked for by two threads at once, two renders on one host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

int Sat(int v) { return std::clamp(v, 0, 255); }

// Channel c at (x, y) of a 3 x 3 box mean of the pattern (seed) over image,
// edge pixels repeated, plus add.
int BoxOfPattern(const Rect& image, int seed, int32_t x, int32_t y, int c, int add)
{
    int s = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            s += PatternSource::Value(seed, std::clamp(x + dx, image.x0, image.x1 - 1),
                                      std::clamp(y + dy, image.y0, image.y1 - 1), c);
    return Sat((s + 4) / 9 + add);
}

::testing::AssertionResult IsBoxOfPattern(const Layer& l, const Rect& r, const Rect& image, int seed, int add)
{
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                if (At8(l, x, y, c) != BoxOfPattern(image, seed, x, y, c, add))
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") channel " << c << ": "
                                                         << int(At8(l, x, y, c)) << " instead of "
                                                         << BoxOfPattern(image, seed, x, y, c, add);
    return ::testing::AssertionSuccess();
}

// A flag one thread raises and another waits for, with a time limit so that
// a fault makes the test fail instead of hanging it.
class Signal {
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return raised_; });
    }
    bool Raised()
    {
        std::lock_guard<std::mutex> g(m_);
        return raised_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

const Rect kImage{0, 0, 40, 30};

TEST(GraphReuse, OneGraphRenderedAgainOverOtherRegions)
{
    // The preview renders one prepared graph for every strip and tile: each
    // render starts from what it asks, not from what earlier renders asked.
    TestHost t(3);
    auto app = MakePatternAppLayer(t.app, kImage, 3);
    LayerPtr layer = t.host().WrapLayer(app.get());
    auto top = std::make_shared<PointFilter>(std::make_shared<BoxFilter>(std::make_shared<FilterLayer>(layer.get()), 1), 2);
    const Rect regions[] = {
        {10, 10, 30, 20},  // first
        {12, 12, 20, 18},  // inside the first
        {0, 0, 40, 30},    // the whole image
        {30, 20, 40, 30},  // a corner
        {25, 0, 40, 8},    // beside it
        {12, 12, 20, 18},  // the same region twice
        {12, 12, 20, 18},
    };
    for (const Rect& r : regions) {
        SCOPED_TRACE(::testing::Message() << "{" << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1 << "}");
        LayerPtr out = t.host().NewLayer();
        out->Allocate(r, 8, 4);
        FilterBase::RenderCpuInto(*top, t.host(), *out);
        EXPECT_TRUE(IsBoxOfPattern(*out, r, kImage, 3, 2));
    }
}

TEST(GraphReuse, SecondRenderOfAGraphInUseIsRefused)
{
    // Two threads, a host each, one graph object: the second render is
    // refused while the first runs, and the first is not disturbed.
    TestHost first(1), second(1);
    auto app = MakePatternAppLayer(first.app, kImage, 5);
    LayerPtr layer = first.host().WrapLayer(app.get());
    auto box = std::make_shared<BoxFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
    auto top = std::make_shared<PointFilter>(box, 4);
    Signal firstInBands, secondDone;
    std::atomic<bool> hooked{false};
    top->onRow = [&](int32_t, uint64_t) {
        if (!hooked.exchange(true)) {
            firstInBands.Raise();
            secondDone.WaitFor(std::chrono::seconds(10));
        }
    };
    std::string refusal;
    bool secondRendered = false;
    std::thread other([&] {
        firstInBands.WaitFor(std::chrono::seconds(10));
        LayerPtr out = second.host().NewLayer();
        out->Allocate({0, 0, 20, 10}, 8, 4);
        try {
            FilterBase::RenderCpuInto(*top, second.host(), *out);
            secondRendered = true;
        } catch (const VQ::Exception& e) {
            refusal = e.what();
        }
        secondDone.Raise();
    });
    const Rect r{5, 5, 35, 25};
    LayerPtr out = first.host().NewLayer();
    out->Allocate(r, 8, 4);
    FilterBase::RenderCpuInto(*top, first.host(), *out);
    other.join();
    EXPECT_FALSE(secondRendered);
    EXPECT_EQ(refusal, "The graph is already being rendered.");
    EXPECT_TRUE(IsBoxOfPattern(*out, r, kImage, 5, 4));

    // Once the first render ended the graph renders again, on either host.
    top->onRow = nullptr;
    for (TestHost* h : {&second, &first}) {
        LayerPtr again = h->host().NewLayer();
        again->Allocate({0, 0, 20, 10}, 8, 4);
        FilterBase::RenderCpuInto(*top, h->host(), *again);
        EXPECT_TRUE(IsBoxOfPattern(*again, {0, 0, 20, 10}, kImage, 5, 4));
    }
}

TEST(HostRenders, TwoRendersOnOneHostTakeTurns)
{
    // Progress belongs to the host: a second render on it waits until the
    // first one ended instead of running beside it.
    TestHost t(2);
    auto app = MakePatternAppLayer(t.app, kImage, 7);
    LayerPtr layer = t.host().WrapLayer(app.get());
    auto a = std::make_shared<PointFilter>(std::make_shared<BoxFilter>(std::make_shared<FilterLayer>(layer.get()), 1), 1);
    auto b = std::make_shared<PointFilter>(std::make_shared<BoxFilter>(std::make_shared<FilterLayer>(layer.get()), 1), 9);
    Signal aInBands, bStarting, bInBands;
    std::atomic<bool> hooked{false};
    std::atomic<bool> overlapped{false};
    a->onRow = [&](int32_t, uint64_t band) {
        if (band == 0 && !hooked.exchange(true)) {
            aInBands.Raise();
            bStarting.WaitFor(std::chrono::seconds(10));
            // Long enough for b to reach its bands when nothing holds it.
            overlapped = bInBands.WaitFor(std::chrono::milliseconds(300));
        }
    };
    b->onRow = [&](int32_t, uint64_t) { bInBands.Raise(); };
    std::thread other([&] {
        aInBands.WaitFor(std::chrono::seconds(10));
        LayerPtr out = t.host().NewLayer();
        out->Allocate(kImage, 8, 4);
        bStarting.Raise();
        FilterBase::RenderCpuInto(*b, t.host(), *out);
        EXPECT_TRUE(IsBoxOfPattern(*out, kImage, kImage, 7, 9));
    });
    LayerPtr out = t.host().NewLayer();
    out->Allocate(kImage, 8, 4);
    FilterBase::RenderCpuInto(*a, t.host(), *out);
    other.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(IsBoxOfPattern(*out, kImage, kImage, 7, 1));
    // The last render left a consistent record: every pass counted once.
    const Host::ProgressState& st = *t.host().GetProgressState();
    EXPECT_EQ(st.level[1].index, st.level[1].count);
    EXPECT_EQ(t.app.Done(), t.app.Total());
}

} // namespace
