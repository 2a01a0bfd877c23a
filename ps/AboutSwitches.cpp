#include "ps/AboutSwitches.h"

#include <cstring>

namespace VQ::Host::PS {

void SetGpuSwitchesFromText(GpuSwitches& s, const char* text, bool offerOpenCL, bool offerCUDA)
{
    s.showOpenCL = false;
    if (offerOpenCL && text) {
        if (std::strstr(text, "\n\nOpenCL: Enabled.")) {
            s.showOpenCL = true;
            s.openCL = true;
        } else if (std::strstr(text, "\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt")) {
            s.showOpenCL = true;
            s.openCL = false;
        }
    }
    s.showCUDA = false;
    if (!offerCUDA || !text)
        return;
    const char* marker = std::strstr(text, "\n\nCUDA: ");
    if (!marker)
        return;
    // "Enabled" anywhere on the CUDA line: its status carries the device's
    // compute capability after the word.
    const char* line = marker + std::strlen("\n\nCUDA: ");
    const char* end = std::strchr(line, '\n');
    const size_t length = end ? size_t(end - line) : std::strlen(line);
    const size_t word = std::strlen("Enabled");
    for (size_t i = 0; i + word <= length; ++i)
        if (std::strncmp(line + i, "Enabled", word) == 0) {
            s.showCUDA = true;
            s.cuda = true;
            return;
        }
    if (std::strstr(text, "\n\nCUDA: Disabled CUDA device: See VQ_CUDA_Devices.txt")) {
        s.showCUDA = true;
        s.cuda = false;
    }
}

} // namespace VQ::Host::PS
