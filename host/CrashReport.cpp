#include "host/CrashReport.h"

#include <dlfcn.h>

#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "host/Utilities.h"

namespace VQ::CrashReport {

namespace {

int Nothing0(uint32_t) { return 0; }
int Nothing1() { return 0; }
int NothingFilter(unsigned int, void*) { return 0; }
int NothingMessage(wchar_t* buffer, unsigned int size)
{
    if (buffer && size)
        buffer[0] = 0;
    return 0;
}
int NothingMessageA(char* buffer, unsigned int size)
{
    if (buffer && size)
        buffer[0] = 0;
    return 0;
}

std::string& ServerSetting()
{
    static std::string server = [] {
        const char* v = std::getenv("VELURA_CRASH_SERVER");
        return std::string(v && *v ? v : "crash.tessaray.com");
    }();
    return server;
}

std::wstring Widen(const std::string& s)
{
    std::mbstate_t st{};
    std::wstring out;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        wchar_t w;
        size_t n = std::mbrtowc(&w, p, size_t(end - p), &st);
        if (n == size_t(-1) || n == size_t(-2)) {
            w = static_cast<unsigned char>(*p);  // not UTF-8: keep the byte
            n = 1;
            st = {};
        } else if (n == 0) {
            n = 1;
        }
        out += w;
        p += n;
    }
    return out;
}

std::string Narrow(const wchar_t* w)
{
    std::string out;
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (; *w; ++w) {
        size_t n = std::wcrtomb(buf, *w, &st);
        if (n == size_t(-1)) {
            out += '?';
            st = {};
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

int ContinueDefault(void*) { return 1; }

template <typename F>
void Look(void* module, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(dlsym(module, name));
}

} // namespace

Binding& Instance()
{
    static Binding binding;
    return binding;
}

bool Loaded() { return Instance().module != nullptr; }

void Unbind()
{
    Binding& b = Instance();
    if (b.module)
        dlclose(b.module);
    b = Binding{};
}

void Bind(const std::string& path)
{
    Unbind();
    Binding& b = Instance();
    b.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!b.module) {
        b.crInstallToCurrentThread2 = &Nothing0;
        b.crUninstallFromCurrentThread = &Nothing1;
        b.crExceptionFilter = &NothingFilter;
        b.crGetLastErrorMsgW = &NothingMessage;
        b.crGetLastErrorMsgA = reinterpret_cast<void*>(&NothingMessageA);
        return;
    }
    void* m = b.module;
    Look(m, "crSetCrashCallbackW", b.crSetCrashCallbackW);
    Look(m, "crSetCrashCallbackA", b.crSetCrashCallbackA);
    Look(m, "crInstallW", b.crInstallW);
    Look(m, "crInstallA", b.crInstallA);
    Look(m, "crUninstall", b.crUninstall);
    Look(m, "crInstallToCurrentThread2", b.crInstallToCurrentThread2);
    Look(m, "crUninstallFromCurrentThread", b.crUninstallFromCurrentThread);
    Look(m, "crAddFile2W", b.crAddFile2W);
    Look(m, "crAddFile2A", b.crAddFile2A);
    Look(m, "crAddScreenshot", b.crAddScreenshot);
    Look(m, "crAddScreenshot2", b.crAddScreenshot2);
    Look(m, "crAddVideo", b.crAddVideo);
    Look(m, "crAddPropertyW", b.crAddPropertyW);
    Look(m, "crAddPropertyA", b.crAddPropertyA);
    Look(m, "crAddRegKeyW", b.crAddRegKeyW);
    Look(m, "crAddRegKeyA", b.crAddRegKeyA);
    Look(m, "crGenerateErrorReport", b.crGenerateErrorReport);
    Look(m, "crExceptionFilter", b.crExceptionFilter);
    Look(m, "crEmulateCrash", b.crEmulateCrash);
    Look(m, "crGetLastErrorMsgW", b.crGetLastErrorMsgW);
    Look(m, "crGetLastErrorMsgA", b.crGetLastErrorMsgA);
}

void SetServer(const std::string& host) { ServerSetting() = host; }
std::string Server() { return ServerSetting(); }

int Install(const std::string& appName, const std::string& version, uint32_t flags)
{
    Binding& b = Instance();
    if (!b.crInstallW)
        return 0;
    const std::wstring name = Widen(appName), ver = Widen(version);
    const std::wstring url = Widen("https://" + Server() + "/api/v1/crash/upload");
    const std::wstring privacy = Widen("http://" + Server() + "/privacypolicy.html");
    InstallInfo info{};
    info.size = sizeof(InstallInfo);
    info.appName = name.c_str();
    info.appVersion = ver.c_str();
    info.url = url.c_str();
    info.priorities[0] = 1;
    info.priorities[1] = -1;
    info.priorities[2] = -1;
    info.flags = (flags ? flags : kAllHandlers) | kHttpBinaryEncoding | kSendQueuedReports;
    info.privacyPolicyUrl = privacy.c_str();
    int result = b.crInstallW(&info);
    if (result != 0)
        return result;
    if (b.crSetCrashCallbackW)
        b.crSetCrashCallbackW(&ContinueDefault, nullptr);
    return 0;
}

void Uninstall()
{
    if (Instance().crUninstall)
        Instance().crUninstall();
}

void UninstallFromThread(uint32_t flags)
{
    Binding& b = Instance();
    if (!b.crUninstallFromCurrentThread)
        return;
    if (b.module) {
        if (flags & kTerminateHandler)
            std::set_terminate(nullptr);
        if (flags & kSigfpeHandler)
            std::signal(SIGFPE, SIG_DFL);
        if (flags & kSigillHandler)
            std::signal(SIGILL, SIG_DFL);
        if (flags & kSigsegvHandler)
            std::signal(SIGSEGV, SIG_DFL);
    }
    b.crUninstallFromCurrentThread();
}

std::string LastErrorMessage()
{
    Binding& b = Instance();
    if (!b.crGetLastErrorMsgW)
        return std::string();
    wchar_t buffer[512];
    buffer[0] = 0;
    b.crGetLastErrorMsgW(buffer, 512);
    buffer[511] = 0;
    return Narrow(buffer);
}

std::vector<std::string> ProcessorNames(const std::string& cpuinfo)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string v = line.substr(colon + 1);
        size_t a = v.find_first_not_of(" \t");
        size_t e = v.find_last_not_of(" \t\r");
        if (a == std::string::npos)
            continue;
        v = v.substr(a, e - a + 1);
        if (seen.insert(v).second)
            names.push_back(v);
    }
    return names;
}

void SystemInfo(const std::vector<std::string>& gpuNames)
{
    Binding& b = Instance();
    if (!b.crAddPropertyW)
        return;
    std::ifstream in("/proc/cpuinfo");
    std::stringstream ss;
    ss << in.rdbuf();
    for (const auto& n : ProcessorNames(ss.str()))
        b.crAddPropertyW(L"Processor", Widen(n).c_str());
    for (const auto& n : gpuNames)
        b.crAddPropertyW(L"GPU", Widen(n).c_str());
}

ThreadGuard::ThreadGuard()
{
    Binding& b = Instance();
    if (b.crInstallToCurrentThread2)
        installed_ = b.crInstallToCurrentThread2(kTerminateHandler) == 0 && b.module;
}

ThreadGuard::~ThreadGuard()
{
    Binding& b = Instance();
    if (!installed_)
        return;
    // The terminate handler belongs to the whole process here, not to one
    // thread, so it is left to the library rather than reset as each
    // worker ends.
    if (b.crUninstallFromCurrentThread)
        b.crUninstallFromCurrentThread();
}

int ExceptionFilter(unsigned int code, void* pointers)
{
    Binding& b = Instance();
    return b.crExceptionFilter ? b.crExceptionFilter(code, pointers) : 0;
}

int Start(const std::string& folder, const std::string& appName, const std::string& version, uint32_t flags,
          const std::function<void(const std::string&, const std::string&)>& showError)
{
    std::string path = folder;
    VQ::AppendPathComponent(path, kLibraryName);
    Bind(path);
    int result = Install(appName, version, flags);
    if (result != 0 && showError) {
        std::string text = LastErrorMessage();
        if (!text.empty())
            showError(text, appName + " Crash Report");
    }
    return result;
}

void Stop()
{
    Uninstall();
    Unbind();
}

} // namespace VQ::CrashReport
