// The CUDA driver library: bound lazily and all at once the first time CUDA
// is needed, unloaded again when the last device object lets it go, and the
// rule that turns a driver call's result into an exception.
//
// The library is "libcuda.so.1", or the file VELURA_CUDA_LIBRARY names (the
// tests' stand-in driver).
#pragma once
#include "gpgpu/CudaApi.h"

namespace VQ::GPGPU {

// Whether the driver library is bound and initialised; binds it on the first
// call. A library that cannot be bound stays missing for the life of the
// process (throwIfMissing: "CU: missing DLL"); a failed cuInit stays failed
// until the library is unloaded and bound again.
bool CudaLoaded(bool throwIfMissing);

// A counted hold on the library, the first member of every CUDA device
// object. Only a hold that counted gives a reference back.
class CudaLibraryRef {
public:
    CudaLibraryRef();
    ~CudaLibraryRef();
    CudaLibraryRef(const CudaLibraryRef&) = delete;
    CudaLibraryRef& operator=(const CudaLibraryRef&) = delete;

private:
    bool counted_ = false;
};

// Returns for 0; std::bad_alloc for the driver's out-of-memory code;
// VQ::Exception "CUDA error: <driver text>" (or "Unknown error") otherwise.
void CudaCheck(CU::CUresult result);

// The live counted references (for the tests).
int CudaLibraryReferences();

} // namespace VQ::GPGPU
