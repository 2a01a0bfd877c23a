// A CUDA driver whose cuInit fails: the failure is remembered, so the back
// end answers "not loaded" and lists nothing, instead of reporting success on
// the next call.
#include <gtest/gtest.h>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDeviceList.h"
#include "host/Exception.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using VQ::Testing::CudaStubTest;

TEST_F(CudaStubTest, AFailedInitIsRemembered)
{
    AddDefaultDevice();
    stub.SetInitResult(VQ::CU::CUDA_ERROR_NO_DEVICE);
    EXPECT_FALSE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_FALSE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_EQ(stub.Counter("init"), 1);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    EXPECT_EQ(ops.SaveContext(&host), nullptr);
    // A device finds nothing, and holds no count it could give back.
    EXPECT_EQ(CreateError(nullptr), "CUDA error: No supported card available.");
    EXPECT_EQ(VQ::GPGPU::CudaLibraryReferences(), 0);
}

} // namespace
