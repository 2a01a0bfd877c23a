// The table of OpenCL entry points the back end calls through.
#include "gpgpu/OpenCLApi.h"

namespace VQ::GPGPU {

OpenCLEntryPoints& CL()
{
    static OpenCLEntryPoints table;
    return table;
}

} // namespace VQ::GPGPU
