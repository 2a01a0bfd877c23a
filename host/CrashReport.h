// The optional crash-reporter library, bound at run time from the program's
// folder. When it is missing every operation quietly does nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VQ::CrashReport {

// The library's file name, looked for beside the program or plug-in file.
inline constexpr const char* kLibraryName = "libCrashRpt1500.so";

// The library's install record (its size is its first field).
struct InstallInfo {
    uint32_t size;
    const wchar_t* appName;
    const wchar_t* appVersion;
    const wchar_t* emailTo;
    const wchar_t* emailSubject;
    const wchar_t* url;
    const wchar_t* senderPath;
    void* crashCallback;
    int32_t priorities[5];  // HTTP, SMTP, Simple MAPI, two unused
    uint32_t flags;
    const wchar_t* privacyPolicyUrl;
    const wchar_t* debugHelpDll;
    uint32_t miniDumpType;
    const wchar_t* saveDir;
    const wchar_t* restartCmdLine;
    const wchar_t* langFilePath;
    const wchar_t* emailText;
    const wchar_t* smtpProxy;
    const wchar_t* customSenderIcon;
    const wchar_t* smtpLogin;
    const wchar_t* smtpPassword;
    int32_t restartTimeout;
    int32_t maxReportsPerDay;
};
static_assert(sizeof(InstallInfo) == 184, "the library reads a 184-byte record");

inline constexpr uint32_t kAllHandlers = 0x1FFF;
inline constexpr uint32_t kTerminateHandler = 0x2;
inline constexpr uint32_t kSigfpeHandler = 0x100;
inline constexpr uint32_t kSigillHandler = 0x200;
inline constexpr uint32_t kSigsegvHandler = 0x800;
inline constexpr uint32_t kHttpBinaryEncoding = 0x4000;
inline constexpr uint32_t kSendQueuedReports = 0x40000;

using CrashCallbackW = int (*)(void* info);
using SetCrashCallbackW = int (*)(CrashCallbackW callback, void* userData);
using InstallW = int (*)(InstallInfo* info);
using Uninstall_ = int (*)();
using InstallToCurrentThread2 = int (*)(uint32_t flags);
using UninstallFromCurrentThread = int (*)();
using ExceptionFilter_ = int (*)(unsigned int code, void* pointers);
using AddPropertyW = int (*)(const wchar_t* name, const wchar_t* value);
using GetLastErrorMsgW = int (*)(wchar_t* buffer, unsigned int size);

// The binding: the library handle and its entries in lookup order. Entries
// the system never calls are kept as plain addresses.
struct Binding {
    void* module = nullptr;
    SetCrashCallbackW crSetCrashCallbackW = nullptr;
    void* crSetCrashCallbackA = nullptr;
    InstallW crInstallW = nullptr;
    void* crInstallA = nullptr;
    Uninstall_ crUninstall = nullptr;
    InstallToCurrentThread2 crInstallToCurrentThread2 = nullptr;
    UninstallFromCurrentThread crUninstallFromCurrentThread = nullptr;
    void* crAddFile2W = nullptr;
    void* crAddFile2A = nullptr;
    void* crAddScreenshot = nullptr;
    void* crAddScreenshot2 = nullptr;
    void* crAddVideo = nullptr;
    AddPropertyW crAddPropertyW = nullptr;
    void* crAddPropertyA = nullptr;
    void* crAddRegKeyW = nullptr;
    void* crAddRegKeyA = nullptr;
    void* crGenerateErrorReport = nullptr;
    ExceptionFilter_ crExceptionFilter = nullptr;
    void* crEmulateCrash = nullptr;
    GetLastErrorMsgW crGetLastErrorMsgW = nullptr;
    void* crGetLastErrorMsgA = nullptr;
};

// The process's binding object.
Binding& Instance();

// Unbinds, then loads the library at path and looks every entry up. When the
// load fails, the per-thread, filter and error-text entries answer 0 and the
// others stay empty.
void Bind(const std::string& path);
void Unbind();
bool Loaded();

// The server the reports go to; a setting of the deliverables.
void SetServer(const std::string& host);
std::string Server();

// 0 without a library; otherwise crInstallW's result (0 on success, when the
// crash callback is registered too). flags 0 means all handlers.
int Install(const std::string& appName, const std::string& version, uint32_t flags);
void Uninstall();
// Takes the reporter's handlers off the calling thread: with the library
// loaded, the handlers that flags name go back to none (terminate) or the
// default (SIGFPE, SIGILL, SIGSEGV), then the library's own per-thread
// uninstall. Nothing without that entry.
void UninstallFromThread(uint32_t flags);
// The library's last error text ("" without a library or text).
std::string LastErrorMessage();
// Adds the processor names and the given graphics-adapter names.
void SystemInfo(const std::vector<std::string>& gpuNames = {});
// The processor model names of /proc/cpuinfo, each once.
std::vector<std::string> ProcessorNames(const std::string& cpuinfoText);

// The per-thread handlers of the system's own threads.
class ThreadGuard {
public:
    ThreadGuard();
    ~ThreadGuard();
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;

private:
    bool installed_ = false;
};
int ExceptionFilter(unsigned int code, void* pointers);

// Start-up of a deliverable: binds the library in folder and installs it.
// When installing fails with an error text, showError(text, title) is called
// when given ("<appName> Crash Report"). Returns Install's result.
int Start(const std::string& folder, const std::string& appName, const std::string& version, uint32_t flags,
          const std::function<void(const std::string& text, const std::string& title)>& showError);
void Stop();

} // namespace VQ::CrashReport
