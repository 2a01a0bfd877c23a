// A stand-in for the CUDA driver library, for tests on machines without an
// NVIDIA device: the entry points the back end binds, over host memory.
// "Device" addresses are host addresses of blocks this library allocated;
// copies and clears check that they stay inside one block. Kernels are not
// run: a launch is recorded with its geometry and the bytes of each argument,
// whose sizes come from the ".param" lines of the kernel's ".entry" in the
// PTX. A PTX text holding "@error" fails to link with a log.
//
// What the driver refuses, the stand-in refuses too, with the driver's
// result codes (as NVIDIA's driver API documentation states the limits):
// launches without a context or beyond the device's or the function's
// threads per block, block sizes beyond the device's block dimensions, grids
// beyond its grid dimensions, shared memory beyond its per-block size; 2D
// copies and clears whose rows are wider than their pitch or whose pitch
// exceeds the device's maximum; texture objects on devices below capability
// 3.0, with a channel count other than 1, 2 or 4, an address off the
// device's texture alignment, a pitch off its texture pitch alignment, rows
// wider than the pitch, or sizes past the device's linear texture limits.
// Device memory comes aligned as the driver aligns it, so an address inside
// a block is only as aligned as its offset makes it.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpgpu/CudaApi.h"
#include "tests/cudastub/CudaStubControl.h"

using namespace VQ::CU;

namespace {

struct StubDevice {
    std::string name;
    std::map<int, int> attributes;
    std::map<int, bool> failing;
    unsigned long long totalMem = 8ull << 30;
};

struct Context {
    int device = 0;
};

struct Function {
    std::string name;
    std::vector<uint32_t> paramSizes;
};

struct Module {
    std::map<std::string, std::unique_ptr<Function>> functions;
};

struct Link {
    std::string text;
    char* errorLog = nullptr;
    size_t errorSize = 0;
    std::string image;
};

struct Event {};

// An OpenGL object registered with the stand-in: a block of memory that
// maps as its array (textures) or its pointer (buffer objects).
struct Resource {
    uint32_t name = 0;
    bool image = false;
    uint64_t block = 0;
};
constexpr size_t kResourceBytes = 1 << 20;

struct State {
    std::mutex mutex;
    int driverVersion = 12000;
    CUresult initResult = CUDA_SUCCESS;
    bool initDone = false;
    std::vector<StubDevice> devices;
    std::map<std::string, std::pair<CUresult, int>> failures;
    std::map<std::string, int> counters;
    std::vector<CudaStubLaunch> launches;
    std::map<uint64_t, size_t> blocks;  // address -> bytes
    std::map<uint64_t, CudaStubTexture> textures;
    std::map<uint64_t, bool> liveTextures;
    uint64_t nextTexture = 1;
    float elapsedMs = 2.5f;
    int functionMaxThreads = 1024;
    int lastElementSize = 0;
    unsigned long long lastWidth = 0;
    // Told of every launch as it is recorded (a test that runs the kernels).
    void (*launchHook)(const CudaStubLaunch*, void*) = nullptr;
    void* launchHookUser = nullptr;
};

State& S()
{
    static State* state = new State;  // outlives every caller's teardown
    return *state;
}

thread_local std::vector<Context*> t_stack;

// A pending failure of an entry, consumed by the call.
bool Fail(const char* entry, CUresult& result)
{
    State& s = S();
    auto it = s.failures.find(entry);
    if (it == s.failures.end() || it->second.second <= 0)
        return false;
    result = it->second.first;
    if (--it->second.second == 0)
        s.failures.erase(it);
    return true;
}

#define STUB_FAIL(entry)                                                                                               \
    do {                                                                                                               \
        CUresult failed_;                                                                                              \
        if (Fail(entry, failed_))                                                                                      \
            return failed_;                                                                                            \
    } while (0)

void Count(const char* name, int delta = 1) { S().counters[name] += delta; }

bool ValidDevice(int d) { return d >= 0 && d < static_cast<int>(S().devices.size()); }

// Whether [p, p + n) lies inside one allocated block.
bool InsideBlock(uint64_t p, size_t n)
{
    auto& blocks = S().blocks;
    auto it = blocks.upper_bound(p);
    if (it == blocks.begin())
        return false;
    --it;
    return p >= it->first && p + n <= it->first + it->second;
}

// The alignment of every block, as the driver's allocations are aligned
// (at least the texture alignment of the devices below).
constexpr size_t kBlockAlignment = 512;

// A block of "device" memory; the blocks behind OpenGL registrations are not
// counted as allocations.
uint64_t Allocate(size_t bytes, bool counted = true)
{
    const size_t rounded = (std::max<size_t>(bytes, 1) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    void* p = std::aligned_alloc(kBlockAlignment, rounded);
    if (!p)
        return 0;
    std::memset(p, 0, rounded);
    const uint64_t address = reinterpret_cast<uint64_t>(p);
    S().blocks[address] = std::max<size_t>(bytes, 1);
    if (counted) {
        Count("memAlloc");
        Count("memLive");
    }
    return address;
}

void Release(uint64_t address)
{
    S().blocks.erase(address);
    std::free(reinterpret_cast<void*>(address));
}

uint32_t ParamSize(const std::string& line)
{
    const size_t open = line.find('[');
    if (open != std::string::npos)
        return static_cast<uint32_t>(std::strtoul(line.c_str() + open + 1, nullptr, 10));
    for (const char* t : {".u64", ".s64", ".b64", ".f64"})
        if (line.find(t) != std::string::npos)
            return 8;
    for (const char* t : {".u32", ".s32", ".b32", ".f32"})
        if (line.find(t) != std::string::npos)
            return 4;
    for (const char* t : {".u16", ".s16", ".b16", ".f16"})
        if (line.find(t) != std::string::npos)
            return 2;
    return 1;
}

// The entries of a PTX text and the sizes of their parameters.
void ParseEntries(const std::string& text, Module& module)
{
    size_t at = 0;
    while ((at = text.find(".entry ", at)) != std::string::npos) {
        at += 7;
        const size_t end = text.find_first_of("( \t\n", at);
        auto f = std::make_unique<Function>();
        f->name = text.substr(at, end - at);
        const size_t open = text.find('(', at);
        const size_t close = text.find(')', at);
        if (open != std::string::npos && close != std::string::npos && open < close) {
            const std::string params = text.substr(open + 1, close - open - 1);
            size_t p = 0;
            while ((p = params.find(".param", p)) != std::string::npos) {
                const size_t e = params.find_first_of(",\n", p);
                f->paramSizes.push_back(ParamSize(params.substr(p, e == std::string::npos ? e : e - p)));
                p += 6;
            }
        }
        module.functions[f->name] = std::move(f);
    }
}

constexpr char kImageTag[] = "STUBIMAGE\n";

// The attributes of the calling thread's current device (of device 0 when
// no context is current); null when there is no device at all.
const std::map<int, int>* CurrentAttributes()
{
    State& s = S();
    const int d = t_stack.empty() ? 0 : t_stack.back()->device;
    return ValidDevice(d) ? &s.devices[static_cast<size_t>(d)].attributes : nullptr;
}

// An attribute of the current device; `fallback` without a device or when
// the attribute is not set.
long long Limit(int attribute, long long fallback)
{
    const auto* a = CurrentAttributes();
    if (!a)
        return fallback;
    auto it = a->find(attribute);
    return it == a->end() ? fallback : it->second;
}

// The driver's code for an operation the device does not support.
constexpr CUresult kNotSupported = 801;

// Device attribute numbers of the driver API that only the stand-in reads.
enum : int {
    kAttrMaxGridDimX = 5,
    kAttrMaxGridDimY = 6,
    kAttrMaxGridDimZ = 7,
    kAttrMaxPitch = 11,
    kAttrTextureAlignment = 14,
    kAttrTexturePitchAlignment = 51,
    kAttrMaxTexture2DLinearPitch = 72,
};

// Bytes of one element of a texture format (0: not a format of the API).
size_t FormatBytes(int32_t format)
{
    switch (format) {
    case 0x01: case 0x08: return 1;              // unsigned and signed 8-bit
    case 0x02: case 0x09: case 0x10: return 2;   // 16-bit integers, half
    case 0x03: case 0x0a: case 0x20: return 4;   // 32-bit integers, float
    default: return 0;
    }
}

// A pitch the driver takes for `rowBytes` bytes starting `x` bytes into a
// row of pitched memory.
bool PitchHolds(size_t pitch, size_t x, size_t rowBytes)
{
    return pitch >= x + rowBytes && static_cast<long long>(pitch) <= Limit(kAttrMaxPitch, 2147483647);
}

} // namespace

extern "C" {

// ---- control ----

void cudastub_Reset()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.driverVersion = 12000;
    s.initResult = CUDA_SUCCESS;
    s.devices.clear();
    s.failures.clear();
    const int memLive = s.counters["memLive"];
    const int texLive = s.counters["texLive"];
    s.counters.clear();
    s.counters["memLive"] = memLive;
    s.counters["texLive"] = texLive;
    s.launches.clear();
    s.elapsedMs = 2.5f;
    s.functionMaxThreads = 1024;
}

void cudastub_SetDriverVersion(int version) { S().driverVersion = version; }
void cudastub_SetInitResult(int result) { S().initResult = result; }

int cudastub_AddDevice(const char* name, int major, int minor, int multiprocessors, int clockKHz)
{
    StubDevice d;
    d.name = name;
    d.attributes = {{CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024},
                    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024},
                    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, 1024},
                    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 64},
                    {kAttrMaxGridDimX, 2147483647},
                    {kAttrMaxGridDimY, 65535},
                    {kAttrMaxGridDimZ, 65535},
                    {kAttrMaxPitch, 2147483647},
                    {kAttrTextureAlignment, 512},
                    {kAttrTexturePitchAlignment, 32},
                    {kAttrMaxTexture2DLinearPitch, 2097120},
                    {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
                    {CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 65536},
                    {CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
                    {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, clockKHz},
                    {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, multiprocessors},
                    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, 131072},
                    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT, 65536},
                    {CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 2},
                    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH, 131072},
                    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT, 65000},
                    {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, major},
                    {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, minor}};
    S().devices.push_back(d);
    return static_cast<int>(S().devices.size()) - 1;
}

void cudastub_SetAttribute(int device, int attribute, int value) { S().devices.at(device).attributes[attribute] = value; }
void cudastub_FailAttribute(int device, int attribute) { S().devices.at(device).failing[attribute] = true; }
void cudastub_SetTotalMem(int device, unsigned long long bytes) { S().devices.at(device).totalMem = bytes; }

void cudastub_FailNext(const char* entry, int result, int times) { S().failures[entry] = {result, times}; }
void cudastub_SetElapsedMs(float ms) { S().elapsedMs = ms; }
void cudastub_SetFunctionMaxThreads(int threads) { S().functionMaxThreads = threads; }
int cudastub_Counter(const char* name) { return S().counters[name]; }
int cudastub_StackDepth() { return static_cast<int>(t_stack.size()); }
int cudastub_LaunchCount() { return static_cast<int>(S().launches.size()); }
const CudaStubLaunch* cudastub_Launch(int index)
{
    if (index < 0 || index >= static_cast<int>(S().launches.size()))
        return nullptr;
    return &S().launches[static_cast<size_t>(index)];
}
int cudastub_Texture(uint64_t handle, CudaStubTexture* out)
{
    auto it = S().textures.find(handle);
    if (it == S().textures.end())
        return 0;
    *out = it->second;
    return 1;
}
int cudastub_LastElementSize() { return S().lastElementSize; }
unsigned long long cudastub_LastAllocWidth() { return S().lastWidth; }
void cudastub_SetLaunchHook(void (*hook)(const CudaStubLaunch*, void*), void* user)
{
    S().launchHook = hook;
    S().launchHookUser = user;
}

// ---- the driver entry points ----

CUresult cuInit(unsigned int)
{
    Count("init");
    STUB_FAIL("cuInit");
    S().initDone = S().initResult == CUDA_SUCCESS;
    return S().initResult;
}

CUresult cuDriverGetVersion(int* version)
{
    STUB_FAIL("cuDriverGetVersion");
    *version = S().driverVersion;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count)
{
    STUB_FAIL("cuDeviceGetCount");
    if (!S().initDone)
        return CUDA_ERROR_NOT_INITIALIZED;
    *count = static_cast<int>(S().devices.size());
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int length, CUdevice d)
{
    STUB_FAIL("cuDeviceGetName");
    if (!ValidDevice(d))
        return CUDA_ERROR_INVALID_DEVICE;
    std::snprintf(name, static_cast<size_t>(length), "%s", S().devices[static_cast<size_t>(d)].name.c_str());
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* value, int32_t attribute, CUdevice d)
{
    STUB_FAIL("cuDeviceGetAttribute");
    if (!ValidDevice(d))
        return CUDA_ERROR_INVALID_DEVICE;
    StubDevice& dev = S().devices[static_cast<size_t>(d)];
    if (dev.failing[attribute])
        return CUDA_ERROR_INVALID_VALUE;
    *value = dev.attributes[attribute];
    return CUDA_SUCCESS;
}

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice d)
{
    STUB_FAIL("cuDeviceTotalMem_v2");
    if (!ValidDevice(d))
        return CUDA_ERROR_INVALID_DEVICE;
    *bytes = S().devices[static_cast<size_t>(d)].totalMem;
    return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** text)
{
    static const std::map<CUresult, const char*> texts = {
        {1, "invalid argument"},
        {2, "out of memory"},
        {3, "initialization error"},
        {100, "no CUDA-capable device is detected"},
        {101, "invalid device ordinal"},
        {200, "device kernel image is invalid"},
        {201, "invalid device context"},
        {218, "a PTX JIT compilation failed"},
        {400, "invalid resource handle"},
        {500, "named symbol not found"},
        {719, "unspecified launch failure"},
        {801, "operation not supported"},
    };
    auto it = texts.find(error);
    if (it == texts.end()) {
        *text = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *text = it->second;
    return CUDA_SUCCESS;
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned int, CUdevice d)
{
    STUB_FAIL("cuCtxCreate_v2");
    if (!ValidDevice(d))
        return CUDA_ERROR_INVALID_DEVICE;
    auto* c = new Context;
    c->device = d;
    t_stack.push_back(c);
    *context = reinterpret_cast<CUcontext>(c);
    Count("ctxCreate");
    return CUDA_SUCCESS;
}

CUresult cuCtxDestroy_v2(CUcontext context)
{
    auto* c = reinterpret_cast<Context*>(context);
    if (!c)
        return CUDA_ERROR_INVALID_VALUE;
    t_stack.erase(std::remove(t_stack.begin(), t_stack.end(), c), t_stack.end());
    delete c;
    Count("ctxDestroy");
    return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* context)
{
    STUB_FAIL("cuCtxGetCurrent");
    *context = t_stack.empty() ? nullptr : reinterpret_cast<CUcontext>(t_stack.back());
    return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext context)
{
    STUB_FAIL("cuCtxSetCurrent");
    Count("setCurrent");
    auto* c = reinterpret_cast<Context*>(context);
    if (!c) {
        if (!t_stack.empty())
            t_stack.pop_back();
        return CUDA_SUCCESS;
    }
    if (t_stack.empty())
        t_stack.push_back(c);
    else
        t_stack.back() = c;
    return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext context)
{
    STUB_FAIL("cuCtxPushCurrent_v2");
    if (!context)
        return CUDA_ERROR_INVALID_VALUE;
    t_stack.push_back(reinterpret_cast<Context*>(context));
    Count("push");
    return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* context)
{
    if (t_stack.empty())
        return CUDA_ERROR_INVALID_CONTEXT;
    if (context)
        *context = reinterpret_cast<CUcontext>(t_stack.back());
    t_stack.pop_back();
    Count("pop");
    return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize()
{
    Count("sync");
    STUB_FAIL("cuCtxSynchronize");
    return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream)
{
    Count("sync");
    STUB_FAIL("cuStreamSynchronize");
    return CUDA_SUCCESS;
}

CUresult cuStreamDestroy_v2(CUstream) { return CUDA_SUCCESS; }

CUresult cuMemAllocPitch_v2(CUdeviceptr* pointer, size_t* pitch, size_t widthBytes, size_t height, unsigned int elementSize)
{
    S().lastElementSize = static_cast<int>(elementSize);
    S().lastWidth = widthBytes;
    STUB_FAIL("cuMemAllocPitch_v2");
    if (elementSize != 4 && elementSize != 8 && elementSize != 16)
        return CUDA_ERROR_INVALID_VALUE;
    const size_t p = (std::max<size_t>(widthBytes, 1) + 255) / 256 * 256;
    const uint64_t address = Allocate(p * std::max<size_t>(height, 1));
    if (!address)
        return CUDA_ERROR_OUT_OF_MEMORY;
    *pointer = address;
    *pitch = p;
    return CUDA_SUCCESS;
}

CUresult cuMemFree_v2(CUdeviceptr pointer)
{
    auto& blocks = S().blocks;
    auto it = blocks.find(pointer);
    if (it == blocks.end())
        return CUDA_ERROR_INVALID_VALUE;
    blocks.erase(it);
    std::free(reinterpret_cast<void*>(pointer));
    Count("memFree");
    Count("memLive", -1);
    return CUDA_SUCCESS;
}

CUresult cuMemGetInfo_v2(size_t* freeBytes, size_t* totalBytes)
{
    STUB_FAIL("cuMemGetInfo_v2");
    *freeBytes = 6ull << 30;
    *totalBytes = 8ull << 30;
    return CUDA_SUCCESS;
}

CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* c)
{
    Count("memcpy");
    STUB_FAIL("cuMemcpy2D_v2");
    if (c->Height == 0 || c->WidthInBytes == 0)
        return CUDA_SUCCESS;
    const auto address = [&](int32_t type, const void* host, CUdeviceptr device, CUarray array, size_t x, size_t y,
                             size_t pitch, uint8_t*& out) -> bool {
        if (type == CU_MEMORYTYPE_HOST) {
            out = const_cast<uint8_t*>(static_cast<const uint8_t*>(host)) + y * pitch + x;
            return true;
        }
        uint64_t base = type == CU_MEMORYTYPE_DEVICE ? device : reinterpret_cast<uint64_t>(array);
        if (type == CU_MEMORYTYPE_ARRAY)
            pitch = c->WidthInBytes;
        const uint64_t start = base + y * pitch + x;
        if (!InsideBlock(start, (c->Height - 1) * pitch + c->WidthInBytes))
            return false;
        out = reinterpret_cast<uint8_t*>(start);
        return true;
    };
    // Rows wider than their pitch would overlap (arrays have no pitch).
    if ((c->srcMemoryType != CU_MEMORYTYPE_ARRAY && !PitchHolds(c->srcPitch, c->srcXInBytes, c->WidthInBytes)) ||
        (c->dstMemoryType != CU_MEMORYTYPE_ARRAY && !PitchHolds(c->dstPitch, c->dstXInBytes, c->WidthInBytes)))
        return CUDA_ERROR_INVALID_VALUE;
    uint8_t *src = nullptr, *dst = nullptr;
    if (!address(c->srcMemoryType, c->srcHost, c->srcDevice, c->srcArray, c->srcXInBytes, c->srcY, c->srcPitch, src) ||
        !address(c->dstMemoryType, c->dstHost, c->dstDevice, c->dstArray, c->dstXInBytes, c->dstY, c->dstPitch, dst))
        return CUDA_ERROR_INVALID_VALUE;
    const size_t srcPitch = c->srcMemoryType == CU_MEMORYTYPE_ARRAY ? c->WidthInBytes : c->srcPitch;
    const size_t dstPitch = c->dstMemoryType == CU_MEMORYTYPE_ARRAY ? c->WidthInBytes : c->dstPitch;
    for (size_t row = 0; row < c->Height; ++row)
        std::memmove(dst + row * dstPitch, src + row * srcPitch, c->WidthInBytes);
    return CUDA_SUCCESS;
}

CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* c, CUstream) { return cuMemcpy2D_v2(c); }

CUresult cuMemsetD2D8Async(CUdeviceptr pointer, size_t pitch, unsigned char value, size_t width, size_t height, CUstream)
{
    Count("memset");
    STUB_FAIL("cuMemsetD2D8Async");
    if (width == 0 || height == 0)
        return CUDA_SUCCESS;
    if ((height > 1 && !PitchHolds(pitch, 0, width)) || !InsideBlock(pointer, (height - 1) * pitch + width))
        return CUDA_ERROR_INVALID_VALUE;
    for (size_t row = 0; row < height; ++row)
        std::memset(reinterpret_cast<uint8_t*>(pointer + row * pitch), value, width);
    return CUDA_SUCCESS;
}

CUresult cuArrayDestroy(CUarray) { return CUDA_SUCCESS; }

CUresult cuModuleLoadData(CUmodule* module, const void* image)
{
    STUB_FAIL("cuModuleLoadData");
    const char* text = static_cast<const char*>(image);
    if (!text || std::strncmp(text, kImageTag, sizeof kImageTag - 1) != 0)
        return CUDA_ERROR_INVALID_IMAGE;
    auto* m = new Module;
    ParseEntries(text, *m);
    *module = reinterpret_cast<CUmodule>(m);
    Count("moduleLoad");
    return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module)
{
    delete reinterpret_cast<Module*>(module);
    Count("moduleUnload");
    return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name)
{
    auto* m = reinterpret_cast<Module*>(module);
    if (!m)
        return CUDA_ERROR_INVALID_HANDLE;
    auto it = m->functions.find(name);
    if (it == m->functions.end())
        return CUDA_ERROR_NOT_FOUND;
    *function = reinterpret_cast<CUfunction>(it->second.get());
    return CUDA_SUCCESS;
}

CUresult cuFuncGetAttribute(int* value, int32_t attribute, CUfunction)
{
    if (attribute != CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK)
        return CUDA_ERROR_INVALID_VALUE;
    *value = S().functionMaxThreads;
    return CUDA_SUCCESS;
}

CUresult cuLaunchKernel(CUfunction function, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx,
                        unsigned int by, unsigned int bz, unsigned int shared, CUstream stream, void** params, void**)
{
    Count("launch");
    STUB_FAIL("cuLaunchKernel");
    auto* f = reinterpret_cast<Function*>(function);
    if (!f || gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0)
        return CUDA_ERROR_INVALID_VALUE;
    if (!f->paramSizes.empty() && !params)
        return CUDA_ERROR_INVALID_VALUE;
    if (t_stack.empty())
        return CUDA_ERROR_INVALID_CONTEXT;
    const unsigned long long threads = 1ull * bx * by * bz;
    if (threads > static_cast<unsigned long long>(Limit(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024)) ||
        threads > static_cast<unsigned long long>(S().functionMaxThreads) ||
        bx > Limit(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024) || by > Limit(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, 1024) ||
        bz > Limit(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 64) || gx > Limit(kAttrMaxGridDimX, 2147483647) ||
        gy > Limit(kAttrMaxGridDimY, 65535) || gz > Limit(kAttrMaxGridDimZ, 65535) ||
        shared > Limit(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152))
        return CUDA_ERROR_INVALID_VALUE;
    CudaStubLaunch l;
    std::memset(&l, 0, sizeof l);
    std::snprintf(l.name, sizeof l.name, "%s", f->name.c_str());
    l.grid[0] = gx, l.grid[1] = gy, l.grid[2] = gz;
    l.block[0] = bx, l.block[1] = by, l.block[2] = bz;
    l.sharedBytes = shared;
    l.stream = stream;
    l.argCount = static_cast<int32_t>(std::min<size_t>(f->paramSizes.size(), 32));
    for (int32_t i = 0; i < l.argCount; ++i) {
        l.argSize[i] = f->paramSizes[static_cast<size_t>(i)];
        std::memcpy(l.argBytes[i], params[i], std::min<uint32_t>(l.argSize[i], 64));
    }
    S().launches.push_back(l);
    if (S().launchHook)
        S().launchHook(&S().launches.back(), S().launchHookUser);
    return CUDA_SUCCESS;
}

CUresult cuLinkCreate_v2(unsigned int count, int32_t* options, void** values, CUlinkState* state)
{
    STUB_FAIL("cuLinkCreate_v2");
    auto* l = new Link;
    for (unsigned i = 0; i < count; ++i) {
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER)
            l->errorLog = static_cast<char*>(values[i]);
        else if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES)
            l->errorSize = reinterpret_cast<size_t>(values[i]);
    }
    *state = reinterpret_cast<CUlinkState>(l);
    return CUDA_SUCCESS;
}

// The byte count of the last input added to a link.
static std::atomic<unsigned long long> g_lastLinkInputSize{0};
unsigned long long cudastub_LastLinkInputSize() { return g_lastLinkInputSize; }

CUresult cuLinkAddData_v2(CUlinkState state, int32_t type, void* data, size_t size, const char*, unsigned int,
                          int32_t*, void**)
{
    STUB_FAIL("cuLinkAddData_v2");
    g_lastLinkInputSize = size;
    auto* l = reinterpret_cast<Link*>(state);
    const std::string text(static_cast<const char*>(data), size);
    if (type != CU_JIT_INPUT_PTX && type != CU_JIT_INPUT_FATBINARY)
        return CUDA_ERROR_INVALID_VALUE;
    if (text.find("@error") != std::string::npos) {
        if (l->errorLog && l->errorSize)
            std::snprintf(l->errorLog, l->errorSize, "ptxas application ptx input, line 3; error   : Unknown symbol '@error'");
        return CUDA_ERROR_INVALID_PTX;
    }
    l->text += text;
    Count(type == CU_JIT_INPUT_PTX ? "linkPtx" : "linkFatBinary");
    return CUDA_SUCCESS;
}

CUresult cuLinkComplete(CUlinkState state, void** image, size_t* size)
{
    STUB_FAIL("cuLinkComplete");
    auto* l = reinterpret_cast<Link*>(state);
    l->image = kImageTag + l->text;
    *image = l->image.data();
    *size = l->image.size() + 1;
    Count("link");
    return CUDA_SUCCESS;
}

CUresult cuLinkDestroy(CUlinkState state)
{
    delete reinterpret_cast<Link*>(state);
    return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* event, unsigned int)
{
    STUB_FAIL("cuEventCreate");
    *event = reinterpret_cast<CUevent>(new Event);
    return CUDA_SUCCESS;
}
CUresult cuEventRecord(CUevent, CUstream) { return CUDA_SUCCESS; }
CUresult cuEventSynchronize(CUevent) { return CUDA_SUCCESS; }
CUresult cuEventElapsedTime(float* ms, CUevent, CUevent)
{
    *ms = S().elapsedMs;
    return CUDA_SUCCESS;
}
CUresult cuEventDestroy_v2(CUevent event)
{
    delete reinterpret_cast<Event*>(event);
    return CUDA_SUCCESS;
}

CUresult cuTexObjectCreate(CUtexObject* handle, const CUDA_RESOURCE_DESC* resource, const CUDA_TEXTURE_DESC* texture,
                           const void*)
{
    STUB_FAIL("cuTexObjectCreate");
    // Texture objects start with compute capability 3.0.
    if (Limit(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0) < 3)
        return kNotSupported;
    if (resource->resType != CU_RESOURCE_TYPE_PITCH2D)
        return CUDA_ERROR_INVALID_VALUE;
    const auto& p2 = resource->res.pitch2D;
    const size_t element = FormatBytes(p2.format);
    const long long alignment = Limit(kAttrTextureAlignment, 512);
    const long long pitchAlignment = Limit(kAttrTexturePitchAlignment, 32);
    if (element == 0 || (p2.numChannels != 1 && p2.numChannels != 2 && p2.numChannels != 4) || p2.width == 0 ||
        p2.height == 0 || (alignment > 0 && p2.devPtr % static_cast<uint64_t>(alignment) != 0) ||
        (pitchAlignment > 0 && p2.pitchInBytes % static_cast<size_t>(pitchAlignment) != 0) ||
        p2.pitchInBytes < p2.width * element * p2.numChannels ||
        static_cast<long long>(p2.width) > Limit(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH, 131072) ||
        static_cast<long long>(p2.height) > Limit(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT, 65000) ||
        static_cast<long long>(p2.pitchInBytes) > Limit(kAttrMaxTexture2DLinearPitch, 2097120) ||
        !InsideBlock(p2.devPtr, (p2.height - 1) * p2.pitchInBytes + p2.width * element * p2.numChannels))
        return CUDA_ERROR_INVALID_VALUE;
    CudaStubTexture t;
    t.devPtr = resource->res.pitch2D.devPtr;
    t.format = resource->res.pitch2D.format;
    t.channels = resource->res.pitch2D.numChannels;
    t.width = resource->res.pitch2D.width;
    t.height = resource->res.pitch2D.height;
    t.pitch = resource->res.pitch2D.pitchInBytes;
    t.addressMode = texture->addressMode[0];
    t.filterMode = texture->filterMode;
    t.flags = texture->flags;
    const uint64_t id = S().nextTexture++;
    S().textures[id] = t;
    S().liveTextures[id] = true;
    *handle = id;
    Count("texCreate");
    Count("texLive");
    return CUDA_SUCCESS;
}

CUresult cuTexObjectDestroy(CUtexObject handle)
{
    if (!S().liveTextures.erase(handle))
        return CUDA_ERROR_INVALID_HANDLE;
    Count("texDestroy");
    Count("texLive", -1);
    return CUDA_SUCCESS;
}

CUresult cuGraphicsGLRegisterBuffer(CUgraphicsResource* resource, unsigned int name, unsigned int)
{
    STUB_FAIL("cuGraphicsGLRegisterBuffer");
    auto* r = new Resource;
    r->name = name;
    r->block = Allocate(kResourceBytes, false);
    Count("register");
    Count("registered");
    *resource = reinterpret_cast<CUgraphicsResource>(r);
    return CUDA_SUCCESS;
}

CUresult cuGraphicsGLRegisterImage(CUgraphicsResource* resource, unsigned int name, unsigned int, unsigned int)
{
    STUB_FAIL("cuGraphicsGLRegisterImage");
    auto* r = new Resource;
    r->name = name;
    r->image = true;
    r->block = Allocate(kResourceBytes, false);
    Count("register");
    Count("registered");
    *resource = reinterpret_cast<CUgraphicsResource>(r);
    return CUDA_SUCCESS;
}

CUresult cuGraphicsUnregisterResource(CUgraphicsResource resource)
{
    auto* r = reinterpret_cast<Resource*>(resource);
    if (!r)
        return CUDA_ERROR_INVALID_HANDLE;
    Release(r->block);
    delete r;
    Count("registered", -1);
    return CUDA_SUCCESS;
}

CUresult cuGraphicsMapResources(unsigned int, CUgraphicsResource*, CUstream)
{
    Count("map");
    return CUDA_SUCCESS;
}
CUresult cuGraphicsUnmapResources(unsigned int, CUgraphicsResource*, CUstream)
{
    Count("unmap");
    return CUDA_SUCCESS;
}

CUresult cuGraphicsSubResourceGetMappedArray(CUarray* array, CUgraphicsResource resource, unsigned int, unsigned int)
{
    auto* r = reinterpret_cast<Resource*>(resource);
    if (!r || !r->image)
        return CUDA_ERROR_INVALID_HANDLE;
    *array = reinterpret_cast<CUarray>(r->block);
    return CUDA_SUCCESS;
}

CUresult cuGraphicsResourceGetMappedPointer_v2(CUdeviceptr* pointer, size_t* size, CUgraphicsResource resource)
{
    auto* r = reinterpret_cast<Resource*>(resource);
    if (!r || r->image)
        return CUDA_ERROR_INVALID_HANDLE;
    *pointer = r->block;
    *size = kResourceBytes;
    return CUDA_SUCCESS;
}

} // extern "C"
