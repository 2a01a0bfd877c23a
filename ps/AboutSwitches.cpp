#include "ps/AboutSwitches.h"

#include "skin/GpuStatus.h"

namespace VQ::Host::PS {

void SetGpuSwitchesFromText(GpuSwitches& s, const char* text, bool offerOpenCL, bool offerCUDA)
{
    // One rule for both deliverables; a hidden switch keeps its state.
    const VQ::Image::Plugin::GpuSwitchStates read = VQ::Image::Plugin::ReadGpuSwitches(text);
    s.showOpenCL = offerOpenCL && read.showOpenCl;
    if (s.showOpenCL)
        s.openCL = read.openCl;
    s.showCUDA = offerCUDA && read.showCuda;
    if (s.showCUDA)
        s.cuda = read.cuda;
}

} // namespace VQ::Host::PS
