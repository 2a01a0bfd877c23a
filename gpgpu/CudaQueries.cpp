// What the CUDA back end answers to GetInfo and does for Control: device
// facts from the device object and the driver's attributes, the hooks and
// switches, and the usable-device count asked before any device is opened.
#include <algorithm>
#include <cstring>
#include <string>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

constexpr int32_t kNoAnswer = -1;

int32_t Attribute(const CUDADevice& d, int32_t attribute, int32_t fallback)
{
    int value = 0;
    if (api.cuDeviceGetAttribute(&value, attribute, d.ordinal) != CUDA_SUCCESS)
        return fallback;
    return value;
}

// Texts asked of a temporary device stay valid after it is gone: one copy
// per thread and key.
const char* KeepText(int32_t key, const std::string& text)
{
    thread_local std::string kept[5];
    std::string& slot = kept[key - 1016];
    slot = text;
    return slot.c_str();
}

int32_t AnswerWithDevice(CUDADevice& d, int32_t key, void* inout)
{
    switch (key) {
    case 1000: case 1028: case 1030: case 1048: case 1053: return 1;
    case 1002:
    case 1003: {
        int64_t best = 2147483647;
        for (int32_t a : {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT,
                          CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH,
                          CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT}) {
            int v = 0;
            if (api.cuDeviceGetAttribute(&v, a, d.ordinal) != CUDA_SUCCESS)
                return 2147483647;
            best = std::min<int64_t>(best, v);
        }
        return static_cast<int32_t>(best);
    }
    case 1004: return 128;
    case 1005: return 8;
    case 1006: {
        size_t bytes = 0;
        if (api.cuDeviceTotalMem_v2(&bytes, d.ordinal) != CUDA_SUCCESS)
            bytes = 0;
        return CappedAnswer(bytes, inout);
    }
    case 1007: return CappedAnswer(static_cast<uint64_t>(Attribute(d, CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 0)), inout);
    case 1008:
        return CappedAnswer(static_cast<uint64_t>(Attribute(d, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 0)),
                            inout);
    case 1009: {
        const CUresult r = d.TryMakeCurrent();
        d.RecordError(r);
        if (r != CUDA_SUCCESS || d.hooks.makeRoom || d.hooks.glBuffer || d.hooks.linear)
            return kNoAnswer;
        size_t free = 0, total = 0;
        if (api.cuMemGetInfo_v2(&free, &total) != CUDA_SUCCESS)
            free = 0;
        return CappedAnswer(free, inout);
    }
    case 1010: return 32;
    case 1012: case 1013: case 1014: case 1015: return d.major >= 3 ? 1 : 0;
    case 1016: case 1017: case 1018: case 1019: case 1020: {
        if (!inout)
            return kNoAnswer;
        const std::string* texts[5] = {&d.vendor, &d.driver, &d.name, &d.status, &d.extra};
        *static_cast<const char**>(inout) = texts[key - 1016]->c_str();
        return 1;
    }
    case 1023: {
        if (!inout)
            return kNoAnswer;
        void** out = static_cast<void**>(inout);
        out[0] = d.Context();
        out[1] = d.Stream();
        out[2] = reinterpret_cast<void*>(static_cast<intptr_t>(d.ordinal));
        out[3] = nullptr;
        return 1;
    }
    case 1024: return d.OpenGLSharing ? 1 : 0;
    case 1025: case 1029: case 1049: case 1050: case 1051: case 1052: return 0;
    case 1031:
        if (!inout)
            return kNoAnswer;
        return *static_cast<int32_t*>(inout) == 0 ? 1 : 0;
    case 1032:
        if (!inout)
            return kNoAnswer;
        std::memcpy(inout, &d.kernelTime, sizeof(float));
        return 1;
    case 1044: return d.Async ? 1 : 0;
    case 1045: return Attribute(d, CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 0) > 0 ? 1 : 0;
    case 1061:
        if (inout)
            *static_cast<uint64_t*>(inout) = d.bufferCache.Budget();
        return 1;
    case 1062: return 1;
    case 1067: return Attribute(d, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0);
    case 1068:
    case 1071: {
        if (!inout)
            return kNoAnswer;
        int32_t* out = static_cast<int32_t*>(inout);
        out[0] = Attribute(d, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0);
        out[1] = Attribute(d, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 0);
        out[2] = Attribute(d, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0);
        out[3] = Attribute(d, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 0);
        out[4] = 0;
        return 1;
    }
    case 1072: return d.nativeFormat ? 1 : 0;
    default: return kNoAnswer;
    }
}

} // namespace

int32_t Driver_CU_GetInfo(Host*, void* device, int32_t key, void* inout)
{
    try {
        if (key == 1062)
            return 1;
        if (key == 1022)
            return CudaUsableDeviceCount(inout ? *static_cast<int32_t*>(inout) : 0);
        if (device)
            return AnswerWithDevice(*static_cast<CUDADevice*>(device), key, inout);
        // Without a device a temporary one answers. Its native handles die
        // with it, so 1023 has no answer then; its texts are kept.
        if (key < 1000 || key > 1072 || key == 1023)
            return kNoAnswer;
        CUDADevice temp(nullptr, 0, key == 1009 ? "" : "image=0 context=0", false);
        const int32_t answer = AnswerWithDevice(temp, key, inout);
        if (answer == 1 && key >= 1016 && key <= 1020)
            *static_cast<const char**>(inout) = KeepText(key, *static_cast<const char**>(inout));
        return answer;
    } catch (...) {
        return kNoAnswer;
    }
}

void Driver_CU_Control(Host*, void* device, int32_t code, int32_t value, void* pointer)
{
    if (!device)
        return;
    CUDADevice& d = *static_cast<CUDADevice*>(device);
    switch (code) {
    case 1031:
        d.RecordError(d.TryMakeCurrent());
        d.RecordError(d.Synchronize());
        break;
    case 1032: d.timing = value != 0; break;
    case 1033: d.hooks.makeRoom = reinterpret_cast<CudaHooks::MakeRoomFn>(pointer); break;
    case 1036: d.hooks.glBuffer = reinterpret_cast<CudaHooks::AllocFn>(pointer); break;
    case 1037: d.hooks.glBufferFree = reinterpret_cast<CudaHooks::FreeFn>(pointer); break;
    case 1040: d.hooks.linear = reinterpret_cast<CudaHooks::AllocFn>(pointer); break;
    case 1041: d.hooks.anyFree = reinterpret_cast<CudaHooks::FreeFn>(pointer); break;
    case 1042: d.hooks.user = pointer; break;
    case 1061:
        d.RecordError(d.TryMakeCurrent());
        if (pointer)
            d.bufferCache.SetBudget(*static_cast<const uint64_t*>(pointer));
        break;
    case 1072: d.nativeFormat = value != 0; break;
    default: break;
    }
}

} // namespace VQ::GPGPU
