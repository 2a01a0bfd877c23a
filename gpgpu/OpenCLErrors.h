// How the OpenCL back end reports a failing OpenCL call: "OpenCL error" with
// the code's standard name; and the small text helpers every OpenCL file uses.
#pragma once
#include <cstdint>

#include "gpgpu/OpenCLApi.h"

namespace VQ::GPGPU {

// The name of an OpenCL error code as the headers spell it; null for
// CL_SUCCESS, "Unknown" for a code without a name.
const char* OpenCLErrorName(int32_t code);

// Throws VQ::Exception("OpenCL error", OpenCLErrorName(code)).
[[noreturn]] void ThrowOpenCLError(int32_t code);

// Throws the OpenCL error when code is not CL_SUCCESS.
inline void CheckCL(cl_int code)
{
    if (code != CL_SUCCESS)
        ThrowOpenCLError(code);
}

// Whether name occurs in list as a whole word (between white space or the
// text's ends); false for a null or empty name or a null list.
bool HasWord(const char* name, const char* list);

// An extension's entry point: through the platform when one is given, else
// through the loader's platform-less lookup; CL_INVALID_VALUE when missing.
void* GetOpenCLExtensionFunction(cl_platform_id platform, const char* name);

} // namespace VQ::GPGPU
