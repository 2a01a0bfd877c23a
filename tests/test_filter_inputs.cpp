// Nodes built over a missing input are refused where the graph is built,
// and a pass-through answer that names an input the node does not hold stops
// the preparation instead of reading past the input list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ip/blend/BlendFilter.h"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/CompoundBlurFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/core/ExtendFilter.h"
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

// Builds a node; each argument is one of its image inputs.
using Build = std::function<FilterPtr(const std::vector<FilterPtr>&)>;

// inputCount must match the positions that build reads from its vector, because the test sizes the
// vector from it. Too small, and the lambda indexes past the end; too large, and a null at a
// position the node never reads is not refused, which counts as a failure.
struct NodeCase {
    const char* name;
    int inputCount;
    Build build;
};

// The table is the whole coverage of the refusal test: a node class without a row here is not
// checked. The lambdas run after this function has returned, so they capture the parameter objects
// by value; a reference to these locals would dangle.
std::vector<NodeCase> Nodes()
{
    const DomainTransformParams dt(2, 3, 0.2f, 3);
    const BlurSigma sigma{1.5f, 2.5f, 0};
    ColorKeyRange range{};
    TintParams tint{};
    tint.amount[0] = 0.5f;
    // Each lambda yields a shared_ptr to its own node class, and the return type of Build turns it
    // into a FilterPtr, so unlike constructors fit in one list.
    return {
        {"blend", 2, [](auto& in) { return std::make_shared<BlendFilter>(in[0], in[1], 0, 0.5f); }},
        {"mask", 3, [](auto& in) { return std::make_shared<MaskFilter>(in[0], in[1], in[2], false, false, false, false); }},
        {"blur layers", 1,
         [dt](auto& in) { return std::make_shared<BlurLayersFilter<DomainTransformBlurFilter>>(in[0], dt, dt, 0.5f, 0.5f); }},
        {"blur layers mix", 1, [](auto& in) { return std::make_shared<BlurLayersMixFilter>(in[0], 0.5f, 0.5f); }},
        {"compound blur", 2,
         [](auto& in) { return std::make_shared<CompoundBlurFilter>(in[0], in[1], CompoundBlurParams(4, 2, false)); }},
        {"domain transform", 1, [dt](auto& in) { return std::make_shared<DomainTransformBlurFilter>(in[0], dt, true); }},
        {"gaussian blur", 1, [sigma](auto& in) { return std::make_shared<GaussianBlurFilter>(in[0], sigma, 0, 0); }},
        {"gaussian convolve", 1,
         [sigma](auto& in) { return std::make_shared<GaussianConvolveFilter>(in[0], sigma, 0, 0); }},
        {"auto balance", 1,
         [](auto& in) { return std::make_shared<AutoBalanceFilter>(in[0], 0.01f, 0.99f, 0, 1, true); }},
        {"balance", 1, [](auto& in) { return std::make_shared<BalanceFilter>(in[0], 0, 1, 0.1f, 0.9f, 1, false); }},
        {"brightness", 1, [](auto& in) { return std::make_shared<BrightnessContrastFilter>(in[0], 0.1f, 0.2f, true); }},
        {"cc", 1, [](auto& in) { return std::make_shared<CCFilter>(in[0], 0.1f, 0.2f, 0.1f); }},
        {"colour key", 2,
         [range](auto& in) { return std::make_shared<ColorKeyFilter>(in[0], in[1], range, false, false, false); }},
        {"keyed correction", 2,
         [range](auto& in) { return std::make_shared<ColorKeyCCFilter>(in[0], in[1], range, false, 0.1f, 0, 0); }},
        {"edges", 2, [](auto& in) { return std::make_shared<EdgesFilter>(in[0], in[1], false, 0.1f); }},
        {"hsv", 1, [](auto& in) { return std::make_shared<HSVCCFilter>(in[0], 0.1f, 0.2f, 0.1f); }},
        {"light burst", 1, [](auto& in) { return std::make_shared<LightBurstFilter>(in[0], 10, 5, 5, 0.5f); }},
        {"tint", 1, [tint](auto& in) { return std::make_shared<TintFilter>(in[0], tint); }},
        {"extend", 1, [](auto& in) { return std::make_shared<ExtendFilter>(in[0]); }},
        {"copy alpha", 2, [](auto& in) { return std::make_shared<CopyAlphaFilter>(in[0], in[1]); }},
        {"difference", 2, [](auto& in) { return std::make_shared<DifferenceFilter>(in[0], in[1]); }},
        {"max", 1, [](auto& in) { return std::make_shared<MaxFilter>(in[0], 2, 1); }},
        {"min", 1, [](auto& in) { return std::make_shared<MinFilter>(in[0], 1, 2); }},
        {"sharpen", 1, [](auto& in) { return std::make_shared<SharpenFilter>(in[0], 0.5f); }},
        {"grain", 2, [](auto& in) { return std::make_shared<GrainFilter>(in[0], in[1], 0.5f); }},
        {"shine", 1,
         [dt](auto& in) { return std::make_shared<ShineFilter<DomainTransformBlurFilter>>(in[0], dt, 0.5f); }},
    };
}

// A node with n inputs is built n + 1 times: once complete, then once for each position left null.
// For "mask" with 3 inputs that is four builds, of which the last three must throw.
TEST(NodeInputs, EveryNodeRefusesAMissingInputAtEachPosition)
{
    for (const NodeCase& c : Nodes()) {
        std::vector<FilterPtr> all(static_cast<size_t>(c.inputCount));
        for (auto& p : all)
            p = Blank();
        // The control build. Without it, a constructor that threw the expected message whatever it
        // was given would pass the loop below. Being an ASSERT, a throw here ends the test, and
        // the later rows do not run.
        ASSERT_NO_THROW(c.build(all)) << c.name;
        for (int missing = 0; missing < c.inputCount; ++missing) {
            // Start again from the full set, so that exactly one input is null. Clearing positions
            // in the shared vector would leave input 0 null while input 1 is tried, and a check on
            // input 0 alone would then pass for both.
            std::vector<FilterPtr> in = all;
            in[static_cast<size_t>(missing)] = nullptr;
            try {
                c.build(in);
                // Reached only when the constructor did not throw. The failure is not fatal, so
                // the remaining positions and nodes are still tried.
                ADD_FAILURE() << c.name << " built without input " << missing;
            } catch (const VQ::Exception& e) {
                // The text is compared as well as the type, so a refusal for another reason, such
                // as a bad parameter, does not count as a missing input.
                EXPECT_STREQ(e.what(), "Missing input.") << c.name << ", input " << missing;
            }
        }
    }
}

// A pass-through node that lost its inputs after it was built.
TEST(NodeInputs, PassThroughIndexIsCheckedAgainstTheInputs)
{
    struct Case {
        const char* name;
        std::function<FilterPtr()> build;
    };
    // Each entry builds a fresh node with its radius or scale at zero, since the test empties the
    // node it is given.
    const std::vector<Case> cases{
        {"min of radius 0", [] { return std::make_shared<MinFilter>(Blank(), 0, 0); }},
        {"sharpen of scale 0", [] { return std::make_shared<SharpenFilter>(Blank(), 0.0f); }},
        {"grain of scale 0", [] { return std::make_shared<GrainFilter>(Blank(), Blank(), 0.0f); }},
    };
    for (const Case& c : cases) {
        FilterPtr n = c.build();
        // The precondition of the case: a negative answer names no input, and the index check
        // would not be exercised. It is asked before the inputs are cleared, while the node is
        // still whole.
        ASSERT_GE(n->PassThroughInput(), 0) << c.name;
        // The constructors refuse null inputs, so the list is emptied afterwards. Any index from 0
        // upwards now lies outside it.
        n->ClearInputs();
        MemoryLayerHost host(1);
        try {
            FilterBase::PrepareGraph(n, host, nullptr, nullptr);
            ADD_FAILURE() << c.name << ": prepared with a pass-through input it does not hold";
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), "Missing input.") << c.name;
        }
    }
}

} // namespace
