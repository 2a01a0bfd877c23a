// The selector road below PluginMain: the crash reporter is bound from the
// first about, start, continue or finish selector until the run ends, the
// calling thread's handlers are armed for the call, and the selector runs
// on a fresh plug-in object. Nothing thrown leaves it.
#include "ps/PluginEntry.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/CrashReport.h"
#include "host/Utilities.h"
#include "ps/DescriptorKeys.h"
#include "ps/PsApi.h"
#include "ps/SkinPluginPS.h"

namespace VQ::Host::PS {

namespace {
// The crash reporter's library beside the plug-in's own file, not the
// editor's. A path that does not fit the 260 characters the reporter's
// platform allows gives no reporter.
std::string ReporterPath()
{
    const std::string module = VQ::GetModuleOfAddress(reinterpret_cast<const void*>(&ReporterPath));
    if (module.empty())
        return std::string();
    const std::string path = (std::filesystem::path(module).parent_path() / VQ::CrashReport::kLibraryName).string();
    return path.size() < 260 ? path : std::string();
}
} // namespace

void PluginSelectorCallback(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    SkinPluginPS plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    plugin.descriptorKeys = SkinDescriptorKeys;
    plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
    plugin.memoryBudget = 0x8000000;
    plugin.registryKey = "Software\\Tessaray\\Velura PS\\";
    plugin.Dispatch(selector);
}

void RunSelector(SelectorCallback callback, int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    // Nowhere to tell the outcome, or nothing to work on: the call ends
    // before anything is built for it.
    if (!result)
        return;
    if (!record && selector >= filterSelectorParameters && selector <= filterSelectorFinish) {
        *result = filterBadParameters;
        return;
    }
    const bool runSelector = selector == filterSelectorAbout || selector == filterSelectorStart ||
                             selector == filterSelectorContinue || selector == filterSelectorFinish;
    if (runSelector && !VQ::CrashReport::Loaded()) {
        const std::string path = ReporterPath();
        if (!path.empty()) {
            VQ::CrashReport::Bind(path);
            // A failed install is not the user's concern here; the call
            // goes on and the library is freed with the next uninstall.
            VQ::CrashReport::Install("Velura PS", "6.0.2", VQ::CrashReport::kTerminateHandler);
            // Installing armed the editor's thread as well: it carries the
            // handlers only during the plug-in's calls (the guard below).
            VQ::CrashReport::UninstallFromThread(VQ::CrashReport::kTerminateHandler);
        }
    }
    try {
        VQ::CrashReport::ThreadGuard guard;
        callback(selector, record, data, result);
    } catch (...) {
        // Building or ending the plug-in object failed: the result stays as
        // it was written.
    }
    if (selector == filterSelectorAbout || selector == filterSelectorFinish ||
        (selector == filterSelectorStart && result && *result != noErr)) {
        VQ::CrashReport::Uninstall();
        VQ::CrashReport::Unbind();
    }
}

} // namespace VQ::Host::PS

