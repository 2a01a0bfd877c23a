// A compute context over the scriptable fake driver whose "device" computes
// what the test nodes compute (tests/support/GpuTestNodes.h); at the end of
// each test the context is dropped and the fake must hold no buffer and no
// program.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "FakeDriver.h"
#include "ip/core/GpuContext.h"
#include "support/GpuTestNodes.h"
#include "support/OpenCLTestSupport.h"

namespace VQ::Test {

// A compute context whose driver table is the fake and whose device is fake.
inline VQ::IP::GPGPUContextPtr FakeContext(VQ::GPGPU::Host& host, VQ::Testing::FakeDevice& fake)
{
    auto context = std::make_shared<VQ::IP::GPGPUContext>();
    context->host = &host;
    context->ops = &VQ::Testing::FakeDriverOps();
    context->device = &fake;
    return context;
}

class FakeGpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = FakeContext(host, fake);
        fake.kernel = [](VQ::Testing::FakeProgram&, const VQ::IP::Rect&, VQ::GPGPU::Buffer* out,
                         VQ::GPGPU::Buffer* const* in, uint64_t count, const VQ::IP::KernelParam* params) {
            FakeNodeLaunch(out, in, count, params);
        };
    }
    void TearDown() override
    {
        context.reset();
        EXPECT_EQ(fake.liveBuffers, 0);
        EXPECT_EQ(fake.livePrograms, 0);
    }
    VQ::Testing::PlainHost host;
    VQ::Testing::FakeDevice fake;
    VQ::IP::GPGPUContextPtr context;
};

} // namespace VQ::Test
