// Which instruction-set builds a test may force. A loop that compares builds
// runs only the builds a kernel family really has, and never one this
// processor cannot execute.
#pragma once
#include <initializer_list>
#include <vector>

#include "base/HostServices.h"

namespace VQ::Test {

// This processor executes every instruction set of word (read from the
// processor itself, not from a forced feature word).
inline bool HostRuns(VQ::CpuFeatures word) { return (VQ::DetectCpuFeatures() & word) == word; }

// The generic build (0) followed by those of the given vector builds that
// this processor executes.
inline std::vector<VQ::CpuFeatures> RunnableBuilds(std::initializer_list<VQ::CpuFeatures> vectorBuilds)
{
    std::vector<VQ::CpuFeatures> words{0};
    for (VQ::CpuFeatures w : vectorBuilds)
        if (HostRuns(w))
            words.push_back(w);
    return words;
}

// For kernels without vector builds: they never read the feature word, so a
// loop over words would render the generic build again and again.
inline const std::vector<VQ::CpuFeatures>& GenericOnly()
{
    static const std::vector<VQ::CpuFeatures> w{0};
    return w;
}

} // namespace VQ::Test
