// The release list as the server might answer it, read for both hosts and
// for a release and a beta as the running version; the chosen address must
// be an http or https address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/ReleaseList.h"

using namespace VQ::About;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Version currents[] = {{6, 0, 2, 0}, {6, 0, 2, 4}};
    const char* suffixes[] = {"_LR", "_PS", ""};
    for (const Version& current : currents) {
        for (const char* suffix : suffixes) {
            UpdateCheckState state;
            state.current = current;
            char* body = static_cast<char*>(std::malloc(size ? size : 1));
            if (size)
                std::memcpy(body, data, size);
            state.TakeBody(body, size);
            if (ParseReleases(state, "velura", suffix)) {
                const std::string& a = state.updateAddress;
                if (!a.empty() && a.rfind("http://", 0) != 0 && a.rfind("https://", 0) != 0)
                    __builtin_trap();
                if (state.updateMessage.empty())
                    __builtin_trap();
            }
        }
    }
    return 0;
}
