// The exported OpenCL table of the program and of the plug-in. Callers
// outside the program find it with dlsym; nothing inside reads it.
#include "gpgpu/DriverExport.h"

namespace VQ::GPGPU {
// Declared weak here so that a build without the OpenCL back end still
// links: the export then reports the missing back end through the caller's
// error slot. The programs force the back end in (-u), so it is there
// wherever it was built.
const DriverOps& OpenCLDriver() __attribute__((weak));

namespace {
const DriverOps& ExportTarget()
{
    if (!&OpenCLDriver)
        throw VQ::Exception("OpenCL", "this build has no OpenCL driver");
    return OpenCLDriver();
}
} // namespace
} // namespace VQ::GPGPU

extern "C" {
__attribute__((visibility("default"))) VQ::GPGPU::ExportedDriver VQGPGPU_Driver_OpenCL = {
    &VQGPGPU_Driver_OpenCL.table, VQ::GPGPU::Export::Trampolines<&VQ::GPGPU::ExportTarget>::Table()};
}
