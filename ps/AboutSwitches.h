// Which GPU switches the plug-in's about box shows, and in which state,
// read from the about text's status lines by the rule both deliverables
// share (skin/GpuStatus.h).
#pragma once

namespace VQ::Host::PS {

struct GpuSwitches {
    bool showOpenCL = false, openCL = true;
    bool showCUDA = false, cuda = true;
};

// Switches start on and hidden; a back end offered (offerOpenCL,
// offerCUDA) shows its switch when the text says it is in use (on) or
// switched off by its device settings (off).
void SetGpuSwitchesFromText(GpuSwitches& switches, const char* text, bool offerOpenCL = true, bool offerCUDA = true);

// The about box's answer: 1 + OpenCL + 2 x CUDA of the final states.
inline int AboutResult(const GpuSwitches& s) { return 1 + (s.openCL ? 1 : 0) + (s.cuda ? 2 : 0); }

} // namespace VQ::Host::PS
