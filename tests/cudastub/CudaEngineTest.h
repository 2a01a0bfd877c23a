// The engine's CUDA tests over the stand-in driver: a GPU context of the
// filter graph on the stand-in's default device, its programs linked fresh
// (no settings file, no program cache).
#pragma once
#include <memory>

#include "ip/core/GpuContext.h"
#include "tests/cudastub/CudaStubTest.h"

namespace VQ::Testing {

class CudaEngineTest : public CudaStubTest {
protected:
    VQ::IP::GPGPUContextPtr OpenEngineContext()
    {
        AddDefaultDevice();
        auto context = std::make_shared<VQ::IP::GPGPUContext>();
        context->host = &host;
        context->ops = &ops;
        context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no cache=no");
        return context;
    }
};

} // namespace VQ::Testing
