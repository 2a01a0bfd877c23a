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

// Where each graphics vendor offers its drivers: the product's addresses.
struct DriverDownloadSettings {
    std::string nvidia = "https://www.nvidia.com/Download/index.aspx";
    std::string amd = "https://www.amd.com/en/support/download/drivers.html";
    std::string intel = "https://www.intel.com/content/www/us/en/download-center/home.html";
};

// "Download the latest driver at <address>" for the vendor of an OpenGL
// adapter, from its vendor and renderer texts; empty for an adapter of any
// other vendor. Letter case counts: "Intel Corporation" holds "ati". The
// vendor text decides; the renderer only names an Intel adapter behind
// another vendor's text (as Mesa's drivers report it).
std::string DriverAdvice(const std::string& vendor, const std::string& renderer,
                         const DriverDownloadSettings& settings = DriverDownloadSettings());

// What the about box answers: 1 + OpenCL on + 2 x CUDA on.
inline int AboutSwitchResult(bool openClOn, bool cudaOn) { return 1 + (openClOn ? 1 : 0) + (cudaOn ? 2 : 0); }

} // namespace VQ::Image::Plugin
