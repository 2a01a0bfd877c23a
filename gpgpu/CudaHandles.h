// Owning holders of CUDA driver objects. Each lives in a shared holder
// (std::shared_ptr) and gives its object back to the driver when the last
// holder goes.
#pragma once
#include "gpgpu/CudaApi.h"

namespace VQ::CU {

// A context, destroyed when set and owned.
class AutoContext {
public:
    AutoContext() = default;
    ~AutoContext() { Reset(nullptr, true); }
    AutoContext(const AutoContext&) = delete;
    AutoContext& operator=(const AutoContext&) = delete;
    // Destroys an owned, different old handle first.
    void Reset(CUcontext handle, bool owned)
    {
        if (handle_ && handle_ != handle && owned_)
            api.cuCtxDestroy_v2(handle_);
        handle_ = handle;
        owned_ = owned;
    }
    CUcontext Get() const { return handle_; }
    bool Owned() const { return owned_; }

private:
    CUcontext handle_ = nullptr;
    bool owned_ = false;
};

// A stream, destroyed when set and owned; null is the default stream.
class AutoStream {
public:
    AutoStream() = default;
    ~AutoStream() { Reset(nullptr, true); }
    AutoStream(const AutoStream&) = delete;
    AutoStream& operator=(const AutoStream&) = delete;
    void Reset(CUstream handle, bool owned)
    {
        if (handle_ && handle_ != handle && owned_)
            api.cuStreamDestroy_v2(handle_);
        handle_ = handle;
        owned_ = owned;
    }
    CUstream Get() const { return handle_; }

private:
    CUstream handle_ = nullptr;
    bool owned_ = false;
};

// Device memory the driver allocated.
class AutoCUPtr {
public:
    AutoCUPtr() = default;
    ~AutoCUPtr() { Reset(0); }
    AutoCUPtr(const AutoCUPtr&) = delete;
    AutoCUPtr& operator=(const AutoCUPtr&) = delete;
    // Frees a different earlier pointer.
    void Reset(CUdeviceptr p)
    {
        if (ptr_ && ptr_ != p)
            api.cuMemFree_v2(ptr_);
        ptr_ = p;
    }
    CUdeviceptr Get() const { return ptr_; }

private:
    CUdeviceptr ptr_ = 0;
};

// The array of a mapped OpenGL texture (set to null before an unmap, since
// a mapped array is the driver's, not ours).
class AutoCUArrayPtr {
public:
    AutoCUArrayPtr() = default;
    explicit AutoCUArrayPtr(CUarray a) : array_(a) {}
    ~AutoCUArrayPtr()
    {
        if (array_)
            api.cuArrayDestroy(array_);
    }
    AutoCUArrayPtr(const AutoCUArrayPtr&) = delete;
    AutoCUArrayPtr& operator=(const AutoCUArrayPtr&) = delete;
    void Set(CUarray a) { array_ = a; }
    CUarray Get() const { return array_; }

private:
    CUarray array_ = nullptr;
};

// A loaded module, shared by the program records built from it.
class AutoModule {
public:
    AutoModule() = default;
    ~AutoModule()
    {
        if (module_)
            api.cuModuleUnload(module_);
    }
    AutoModule(const AutoModule&) = delete;
    AutoModule& operator=(const AutoModule&) = delete;
    void Set(CUmodule m) { module_ = m; }
    CUmodule Get() const { return module_; }

private:
    CUmodule module_ = nullptr;
};

} // namespace VQ::CU
