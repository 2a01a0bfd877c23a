// The GPU lines of the about text and the switches the about box reads from
// them. Composing the lines is also how the about box switches a back end:
// each status device is created with the user's request as its enable
// option, which the driver writes into its device settings file.
#pragma once
#include <string>

namespace VQ::GPGPU {
class Host;
}

namespace VQ::Image::Plugin {

// "\n\nOpenCL: ..." and "\n\nCUDA: ..." for an OpenCL and a CUDA request
// (+1 switch the back end's device on, -1 off, 0 leave it). A back end that
// fails to open is reported by its message.
std::string GpuStatusLines(VQ::GPGPU::Host& host, int openClRequest, int cudaRequest);

// Which switches the about box shows and how they start, read from the
// status lines: a back end in use shows its switch on, one switched off in
// its settings file shows it off, any other state (no driver, no device)
// shows none. The CUDA line counts as in use wherever it says "Enabled".
struct GpuSwitchStates {
    bool showOpenCl = false;
    bool openCl = true;
    bool showCuda = false;
    bool cuda = true;
};
GpuSwitchStates ReadGpuSwitches(const char* aboutText);

// What the about box answers: 1 + OpenCL on + 2 x CUDA on.
inline int AboutSwitchResult(bool openClOn, bool cudaOn) { return 1 + (openClOn ? 1 : 0) + (cudaOn ? 2 : 0); }

} // namespace VQ::Image::Plugin
