#include "gpgpu/OpenCLErrors.h"

#include <cctype>
#include <cstring>

#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

// Codes 0 to -14 and -30 to -68, indexed by the negated code.
const char* const kLowNames[] = {
    nullptr,
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
    "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
};

const char* const kInvalidNames[] = {
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_PROPERTY",
    "CL_INVALID_IMAGE_DESCRIPTOR",
    "CL_INVALID_COMPILER_OPTIONS",
    "CL_INVALID_LINKER_OPTIONS",
    "CL_INVALID_DEVICE_PARTITION_COUNT",
};

} // namespace

const char* OpenCLErrorName(int32_t code)
{
    if (code <= 0 && code >= -14)
        return kLowNames[-code];
    if (code <= -30 && code >= -68)
        return kInvalidNames[-30 - code];
    switch (code) {
    case -1000: return "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR";
    case -1001: return "CL_PLATFORM_NOT_FOUND_KHR";
    case -1058: return "CL_INVALID_PARTITION_COUNT_EXT";
    case -1059: return "CL_INVALID_PARTITION_NAME_EXT";
    default: return "Unknown";
    }
}

void ThrowOpenCLError(int32_t code)
{
    const char* name = OpenCLErrorName(code);
    throw VQ::Exception("OpenCL error", name ? name : "");
}

bool HasWord(const char* name, const char* list)
{
    if (!name || !*name || !list)
        return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; ++p) {
        const bool startOk = p == list || std::isspace(static_cast<unsigned char>(p[-1]));
        const char after = p[n];
        if (startOk && (after == '\0' || std::isspace(static_cast<unsigned char>(after))))
            return true;
    }
    return false;
}

void* GetOpenCLExtensionFunction(cl_platform_id platform, const char* name)
{
    void* fn = platform ? CL().clGetExtensionFunctionAddressForPlatform(platform, name)
                        : CL().clGetExtensionFunctionAddress(name);
    if (!fn)
        ThrowOpenCLError(CL_INVALID_VALUE);
    return fn;
}

} // namespace VQ::GPGPU
