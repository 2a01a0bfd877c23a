// What the OpenCL back end answers to GetInfo: device facts from its members
// and from queries over its context's devices, user events and markers, and
// the usable-device count asked before any device is opened.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"

namespace VQ::GPGPU {

namespace {

constexpr int32_t kNoAnswer = -1;
constexpr uint64_t kCap = 2147483647u;

int32_t Capped(uint64_t v) { return v > kCap ? static_cast<int32_t>(kCap) : static_cast<int32_t>(v); }

// Keys a temporary device answers without a context.
bool NeedsNoContext(int32_t key)
{
    switch (key) {
    case 1000: case 1004: case 1005: case 1020: case 1029: case 1030: case 1043: case 1044:
    case 1051: case 1052: case 1069: case 1070:
        return true;
    default:
        return (key >= 1012 && key <= 1018) || (key >= 1024 && key <= 1027) || (key >= 1047 && key <= 1049);
    }
}

template <class T>
bool Query(cl_device_id d, cl_device_info what, T& out)
{
    return CL().clGetDeviceInfo(d, what, sizeof(T), &out, nullptr) == CL_SUCCESS;
}

// Texts asked of a temporary device stay valid after it is gone: one copy
// per thread and key.
const char* KeepText(int32_t key, const char* text)
{
    thread_local std::string kept[5];
    std::string& slot = kept[key == 1020 ? 4 : key - 1016];
    slot = text ? text : "";
    return slot.c_str();
}

int32_t AnswerWithDevice(Host* host, OpenCLDevice& device, int32_t key, void* inout)
{
    const auto devices = [&] { return device.ContextDevices(); };
    switch (key) {
    case 1000: return device.ImageSupport ? 0 : 1;
    case 1002:
    case 1003: {
        uint64_t best = kCap;
        for (cl_device_id d : devices()) {
            if (device.ImageSupport) {
                size_t w = 0, h = 0;
                if (Query(d, CL_DEVICE_IMAGE2D_MAX_WIDTH, w) && Query(d, CL_DEVICE_IMAGE2D_MAX_HEIGHT, h))
                    best = std::min<uint64_t>(best, std::min<uint64_t>(std::min(w, h), kCap));
            } else {
                cl_ulong m = 0;
                if (Query(d, CL_DEVICE_MAX_MEM_ALLOC_SIZE, m))
                    best = std::min<uint64_t>(best, std::min<uint64_t>(uint64_t(std::sqrt(double(m))), kCap));
            }
        }
        return Capped(best);
    }
    case 1004:
    case 1005: {
        if (!device.ImageSupport)
            return key == 1004 ? 128 : 8;
        uint64_t best = kCap;
        for (cl_device_id d : devices()) {
            cl_uint v = 0;
            if (Query(d, key == 1004 ? CL_DEVICE_MAX_READ_IMAGE_ARGS : CL_DEVICE_MAX_WRITE_IMAGE_ARGS, v))
                best = std::min<uint64_t>(best, v);
        }
        return Capped(best);
    }
    case 1006:
    case 1007:
    case 1008: {
        const cl_device_info what = key == 1006   ? CL_DEVICE_GLOBAL_MEM_SIZE
                                    : key == 1007 ? CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE
                                                  : CL_DEVICE_LOCAL_MEM_SIZE;
        uint64_t best = ~uint64_t(0);
        for (cl_device_id d : devices()) {
            cl_ulong v = 0;
            if (Query(d, what, v))
                best = std::min<uint64_t>(best, v);
        }
        if (inout)
            *static_cast<uint64_t*>(inout) = best;
        return Capped(best);
    }
    case 1010: return static_cast<int32_t>(device.rowAlignment);
    case 1012:
    case 1013:
    case 1030:
    case 1043: return device.ImageSupport ? 1 : 0;
    case 1014:
    case 1015: return device.FullProfile && device.ImageSupport ? 1 : 0;
    case 1016:
    case 1017:
    case 1018:
    case 1020: {
        if (!inout)
            return kNoAnswer;
        const std::string& t = key == 1016 ? device.vendor : key == 1017 ? device.version : key == 1018 ? device.name
                                                                                                      : device.extra;
        *static_cast<const char**>(inout) = t.c_str();
        return 1;
    }
    case 1021: return inout && device.HasExtension(static_cast<const char*>(inout)) ? 1 : 0;
    case 1022: return static_cast<int32_t>(OpenCLUsableDeviceCount(inout ? *static_cast<int32_t*>(inout) : 0));
    case 1023: {
        if (!inout)
            return kNoAnswer;
        auto* info = static_cast<OpenCLShareInfo*>(inout);
        const auto list = devices();
        info->context = device.programContext.context;
        info->queue = device.queue;
        info->device = list.empty() ? nullptr : list[0];
        info->platform = device.programContext.platform;
        return 1;
    }
    case 1024: return device.OpenGLSharing && device.HasExtension("cl_khr_gl_sharing") ? 1 : 0;
    case 1025:
    case 1029:
    case 1046:
    case 1049:
    case 1050:
    case 1052: return 0;
    case 1026:
    case 1047:
    case 1051: return 1;
    case 1027:
        return device.VersionAtLeast(1, 2) && device.ImageFromBuffer && device.HasExtension("cl_khr_image2d_from_buffer")
                   ? 1
                   : 0;
    case 1028:
        if (!device.ImageSupport)
            return 1;
        return AnswerWithDevice(host, device, 1027, inout);
    case 1031: {
        if (!inout)
            return kNoAnswer;
        const int32_t mode = *static_cast<int32_t*>(inout);
        if (mode == 0 || mode == 3 || mode == 4)
            return 1;
        if (mode == 5)
            return device.HasExtension("cl_khr_gl_event") ? 1 : 0;
        return 0;
    }
    case 1032:
        if (!inout)
            return kNoAnswer;
        *static_cast<float*>(inout) = device.kernelTime;
        return 1;
    case 1044: return device.Async ? 1 : 0;
    case 1045: {
        if (!device.HasExtension("cl_nv_device_attribute_query"))
            return 1;
        for (cl_device_id d : devices()) {
            cl_bool v = CL_TRUE;
            if (Query(d, 0x4004, v) && !v)
                return 0;
        }
        return 1;
    }
    case 1048: return device.ThreadSafe ? 1 : 0;
    case 1054: {
        if (!inout)
            return 0;
        cl_int rc = CL_SUCCESS;
        cl_event e = CL().clCreateUserEvent(device.programContext.context, &rc);
        CheckCL(rc);
        *static_cast<cl_event*>(inout) = e;
        return 1;
    }
    case 1055: {
        if (!inout)
            return 0;
        CheckCL(device.EnqueueBarrier(0, nullptr, nullptr));
        for (cl_event e : device.pendingWaits)
            CL().clReleaseEvent(e);
        device.pendingWaits.clear();
        cl_event e = nullptr;
        CheckCL(device.EnqueueMarker(&e));
        *static_cast<cl_event*>(inout) = e;
        return 1;
    }
    case 1056:
        if (inout && *static_cast<cl_event*>(inout)) {
            CheckCL(CL().clReleaseEvent(*static_cast<cl_event*>(inout)));
            *static_cast<cl_event*>(inout) = nullptr;
        }
        return 1;
    case 1060:
        if (inout) {
            auto* s = static_cast<size_t*>(inout);
            for (int i = 0; i < 3; ++i)
                s[i] = device.programContext.maxWorkItemSizes[i];
        }
        return Capped(device.programContext.maxWorkGroupSize);
    case 1061:
        if (inout)
            *static_cast<uint64_t*>(inout) = device.bufferCache.Budget();
        return 1;
    case 1062: return 1;
    case 1100: return Capped(device.programContext.refusedCompiles);
    case 1063:
    case 1064:
    case 1065:
    case 1066: {
        const cl_device_info what = key == 1063   ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR
                                    : key == 1064 ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT
                                    : key == 1065 ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF
                                                  : CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT;
        for (cl_device_id d : devices()) {
            cl_uint v = 0;
            if (Query(d, what, v)) {
                if (inout)
                    *static_cast<uint64_t*>(inout) = v;
                return Capped(v);
            }
        }
        return kNoAnswer;
    }
    case 1067: {
        cl_device_info what = 0;
        if (device.HasExtension("cl_nv_device_attribute_query"))
            what = 0x4003;
        else if (device.HasExtension("cl_amd_device_attribute_query"))
            what = 0x4043;
        else
            return kNoAnswer;
        for (cl_device_id d : devices()) {
            cl_uint v = 0;
            if (Query(d, what, v)) {
                if (inout)
                    *static_cast<uint32_t*>(inout) = v;
                return Capped(v);
            }
        }
        return kNoAnswer;
    }
    case 1068:
    case 1071: {
        if (!inout || (key == 1071 && !device.HasExtension("cl_nv_device_attribute_query")))
            return kNoAnswer;
        auto* v = static_cast<int32_t*>(inout);
        if (key == 1068) {
            v[0] = device.programContext.clMajor;
            v[1] = device.programContext.clMinor;
        } else {
            for (cl_device_id d : devices()) {
                cl_uint a = 0, b = 0;
                if (Query(d, 0x4000, a))
                    v[0] = static_cast<int32_t>(a);
                if (Query(d, 0x4001, b))
                    v[1] = static_cast<int32_t>(b);
            }
        }
        v[2] = static_cast<int32_t>(device.computeUnits);
        v[3] = static_cast<int32_t>(device.clockMHz);
        v[4] = device.deviceType != CL_DEVICE_TYPE_GPU ? 1 : 0;
        return 1;
    }
    case 1069:
        if (!inout)
            return kNoAnswer;
        return std::strncmp(static_cast<const char*>(inout), "//OBFUSCATE", 11) == 0 ? 1 : 0;
    case 1070: {
        if (!inout)
            return kNoAnswer;
        char* text = static_cast<char*>(inout);
        const std::string hashed = HashedName(text);
        std::memcpy(text, hashed.c_str(), hashed.size() + 1);
        return 1;
    }
    case 1072: return device.NativeEnabled() ? 1 : 0;
    default: return kNoAnswer;
    }
}

} // namespace

uint32_t OpenCLUsableDeviceCount(int32_t shareType)
{
    try {
        if (!OpenCLGloballyEnabled())
            return 0;
        OpenCLDevice::WriteFirstUseBlock();
        uint64_t count = 0;
        const cl_device_type types[2] = {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_ACCELERATOR};
        for (int t = 0; t < (shareType != 0 ? 1 : 2); ++t) {
            OpenCLDeviceList list;
            try {
                EnumerateOpenCLDevices(types[t], list);
            } catch (...) {
                OpenCLDevice::DeletePendingGuard();
                throw;
            }
            std::erase_if(list, [](const OpenCL_Device& r) { return !r.Enabled; });
            DropIntelUnlessOnly(list);
            if (shareType == 5 || shareType == 6)
                std::erase_if(list, [](const OpenCL_Device& r) { return !r.OpenGLSharing; });
            count = list.size();
            if (count != 0 || shareType != 0)
                break;
        }
        OpenCLDevice::DeletePendingGuard();
        if (count == 0)
            return 0;
        OpenCLDevice probe(nullptr, 0, "image=no context=no", false);
        if ((shareType == 5 || shareType == 6) && !probe.OpenGLSharing)
            return 0;
        return static_cast<uint32_t>(count);
    } catch (...) {
        return 0;
    }
}

int32_t Driver_OpenCL_GetInfo(Host* host, void* device, int32_t key, void* inout)
{
    if (key == 1062)
        return 1;
    if (key == 1022)
        return static_cast<int32_t>(OpenCLUsableDeviceCount(inout ? *static_cast<int32_t*>(inout) : 0));
    if (device)
        return AnswerWithDevice(host, *static_cast<OpenCLDevice*>(device), key, inout);
    // Without a device: a temporary one answers, and any failure is -1.
    if (key < 1000 || key > 1072)
        return kNoAnswer;
    try {
        OpenCLDevice temp(nullptr, 0, NeedsNoContext(key) ? "image=0 context=0" : "image=0", false);
        const int32_t answer = AnswerWithDevice(host, temp, key, inout);
        if (inout && (key == 1016 || key == 1017 || key == 1018 || key == 1020))
            *static_cast<const char**>(inout) = KeepText(key, *static_cast<const char**>(inout));
        return answer;
    } catch (...) {
        return kNoAnswer;
    }
}

} // namespace VQ::GPGPU
