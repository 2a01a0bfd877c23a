/*
 * Fills the table of driver entry points, api, from the CUDA shared library on first need, and
 * empties it when the last counted reference goes. CudaLoaded and CudaLibraryRef both bind through
 * EnsureBoundLocked under one mutex, which covers the load state but not the calls made through
 * api. Code that calls through api therefore needs a live CudaLibraryRef for as long as it does
 * so.
 */
#include "gpgpu/CudaLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "host/Exception.h"

namespace VQ::CU {
DriverEntries api;
}

namespace VQ::GPGPU {

namespace {

// The load state. Device objects are made and dropped on several threads, so
// it changes only under this lock.
std::mutex g_loadMutex;
void* g_library = nullptr;
bool g_missing = false;
bool g_initialised = false;
bool g_initFailed = false;
int g_references = 0;

const char* LibraryName()
{
    const char* name = std::getenv("VELURA_CUDA_LIBRARY");
    return name && *name ? name : "libcuda.so.1";
}

// Binds every entry or none: a library lacking one is as good as missing.
bool Bind()
{
    // RTLD_NOW resolves the library's own symbols here, so an unusable library fails at this point
    // and not in the middle of a later driver call.
    void* lib = ::dlopen(LibraryName(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    using namespace VQ::CU;
    // Entries gather in a local table, so a missing symbol never leaves api partly filled.
    CU::DriverEntries entries;
    bool complete = true;
#define VQ_CUDA_BIND(name, ...)                                                                                        \
    entries.name = reinterpret_cast<CU::EntryType<__VA_ARGS__>>(::dlsym(lib, #name));                                  \
    complete = complete && entries.name != nullptr;
    VQ_CUDA_ENTRIES(VQ_CUDA_BIND)
#undef VQ_CUDA_BIND
    if (!complete) {
        ::dlclose(lib);
        return false;
    }
    CU::api = entries;
    g_library = lib;
    return true;
}

// Under the lock: binds when needed; false when the library is missing.
bool EnsureBoundLocked()
{
    if (g_missing)
        return false;
    if (g_initialised)
        return true;
    if (!Bind()) {
        g_missing = true;
        return false;
    }
    g_initialised = true;
    // A failed cuInit still counts as bound: the library stays open, cuInit is not repeated on
    // each call, and callers learn of the failure from g_initFailed.
    g_initFailed = CU::api.cuInit(0) != CU::CUDA_SUCCESS;
    return true;
}

void UnloadLocked()
{
    if (g_library)
        ::dlclose(g_library);
    g_library = nullptr;
    // The pointers lead into the library just closed, so they go with it; a later bind fills the
    // table afresh.
    CU::api = CU::DriverEntries{};
    g_initialised = false;
    g_initFailed = false;
    g_references = 0;
}

[[noreturn]] void ThrowMissing() { throw VQ::Exception("CU", "missing DLL"); }

} // namespace

bool CudaLoaded(bool throwIfMissing)
{
    std::lock_guard<std::mutex> lock(g_loadMutex);
    if (!EnsureBoundLocked()) {
        if (throwIfMissing)
            ThrowMissing();
        return false;
    }
    return !g_initFailed;
}

CudaLibraryRef::CudaLibraryRef()
{
    std::lock_guard<std::mutex> lock(g_loadMutex);
    if (!EnsureBoundLocked())
        ThrowMissing();
    if (!g_initFailed) {
        ++g_references;
        counted_ = true;
    }
}

CudaLibraryRef::~CudaLibraryRef()
{
    if (!counted_)
        return;
    std::lock_guard<std::mutex> lock(g_loadMutex);
    if (--g_references <= 0)
        UnloadLocked();
}

int CudaLibraryReferences()
{
    std::lock_guard<std::mutex> lock(g_loadMutex);
    return g_references;
}

void CudaCheck(CU::CUresult result)
{
    if (result == CU::CUDA_SUCCESS)
        return;
    if (result == CU::CUDA_ERROR_OUT_OF_MEMORY)
        throw std::bad_alloc();
    const char* text = nullptr;
    // The entry is tested before the call because the table is empty until a bind and again after
    // an unload.
    if (CU::api.cuGetErrorString && CU::api.cuGetErrorString(result, &text) == CU::CUDA_SUCCESS && text)
        throw VQ::Exception("CUDA error", text);
    throw VQ::Exception("CUDA error", "Unknown error");
}

} // namespace VQ::GPGPU
