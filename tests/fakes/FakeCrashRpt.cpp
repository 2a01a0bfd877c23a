// A stand-in for the crash-reporter library: records what the binding hands
// it so the tests can check the install record and the per-thread calls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
// Exports the crash reporter's C entry points and answers them from one static record, without
// installing anything. The entry points that install, uninstall, set the callback or filter bump a
// counter, and several keep their arguments as well. A test resets the record, lets the binding
// make its calls, then reads the record through the pointer it was given. The install result is an
// input too: it decides the return value and whether an error text is stored.
struct State {
    int installCalls = 0;
    int installResult = 0;
    int uninstallCalls = 0;
    int callbackCalls = 0;
    int (*callback)(void*) = nullptr;
    int threadInstalls = 0;
    int threadUninstalls = 0;
    uint32_t threadFlags = 0;
    int filterCalls = 0;
    unsigned int filterCode = 0;
    unsigned char record[184] = {};
    std::wstring appName, appVersion, url, privacy;
    std::wstring properties;
    std::wstring lastError;
};
State state;

std::wstring Copy(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(L"(null)"); }
} // namespace

extern "C" {

__attribute__((visibility("default"))) State* FakeCrashRptState() { return &state; }
// Assigns in place, so a pointer obtained earlier stays valid; an install result the test had set
// goes back to 0.
__attribute__((visibility("default"))) void FakeCrashRptReset() { state = State{}; }

__attribute__((visibility("default"))) int crInstallW(void* info)
{
    ++state.installCalls;
    // Without the variable, the result already in the record stands.
    if (const char* forced = std::getenv("FAKE_CRASHRPT_INSTALL_RESULT"))
        state.installResult = std::atoi(forced);
    // info must have at least 184 readable bytes.
    std::memcpy(state.record, info, sizeof state.record);
    // With 8-byte pointers, strings[1] is read at byte 16 and strings[4] at byte 40.
    const wchar_t* const* strings = reinterpret_cast<const wchar_t* const*>(static_cast<char*>(info) + 8);
    state.appName = Copy(strings[0]);
    state.appVersion = Copy(strings[1]);
    state.url = Copy(strings[4]);
    state.privacy = Copy(*reinterpret_cast<const wchar_t* const*>(static_cast<char*>(info) + 88));
    if (state.installResult != 0)
        state.lastError = L"Could not install: the sender is missing";
    return state.installResult;
}
__attribute__((visibility("default"))) int crSetCrashCallbackW(int (*cb)(void*), void*)
{
    ++state.callbackCalls;
    state.callback = cb;
    return 0;
}
__attribute__((visibility("default"))) int crUninstall() { return ++state.uninstallCalls, 0; }
__attribute__((visibility("default"))) int crInstallToCurrentThread2(uint32_t flags)
{
    ++state.threadInstalls;
    state.threadFlags = flags;
    return 0;
}
__attribute__((visibility("default"))) int crUninstallFromCurrentThread() { return ++state.threadUninstalls, 0; }
__attribute__((visibility("default"))) int crExceptionFilter(unsigned int code, void*)
{
    ++state.filterCalls;
    state.filterCode = code;
    return 1;
}
__attribute__((visibility("default"))) int crAddPropertyW(const wchar_t* name, const wchar_t* value)
{
    state.properties += Copy(name) + L"=" + Copy(value) + L";";
    return 0;
}
__attribute__((visibility("default"))) int crGetLastErrorMsgW(wchar_t* buffer, unsigned int size)
{
    if (!buffer || !size)
        return 0;
    // size counts wide characters including the terminator: a size of 5 gives at most 4
    // characters, and the return value is that shortened length.
    std::wcsncpy(buffer, state.lastError.c_str(), size - 1);
    buffer[size - 1] = 0;
    return static_cast<int>(std::wcslen(buffer));
}

} // extern "C"
