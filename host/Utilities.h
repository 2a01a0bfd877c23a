// Small services shared by both deliverables: the worker-thread handle,
// the processor count, the message lookup, known folders and the file that
// holds the running code.
#pragma once
#include <cstdint>
#include <string>
#include <thread>

#include "host/Exception.h"

namespace VQ {
namespace Host::System {

int ProcessorCount();

// A long-lived worker thread (the viewer's render thread, the batch worker).
// The entry runs under a guard that drops any exception that escapes it.
class ThreadHandle {
public:
    using Entry = void (*)(void*);
    ThreadHandle() = default;
    ThreadHandle(Entry entry, void* argument) { Start(entry, argument); }
    ~ThreadHandle() { Join(); }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    // Joins a thread that still runs, then starts a new one. A thread that
    // cannot be created leaves the handle without a thread.
    void Start(Entry entry, void* argument);
    void Join();
    bool Running() const { return running_ != 0; }
    uint32_t ExitCode() const { return exitCode_; }

private:
    static void Run(ThreadHandle* self);
    std::thread thread_;
    uint32_t threadId_ = 0;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    uint32_t running_ = 0;
    uint32_t exitCode_ = 0;
};

} // namespace Host::System

// Every user-interface text passes through here; the catalogue ships empty.
std::string Translate(const char* text);
uint64_t TranslateHash(const std::string& text);

// Known folders. Each can be overridden by an environment variable so that
// tests never touch the user's home: VELURA_DOCUMENTS_DIR (0),
// VELURA_LOCAL_DATA_DIR (1), VELURA_COMMON_DATA_DIR (2 and 4),
// VELURA_PUBLIC_DOCUMENTS_DIR (3).
enum ShellFolder { kUserDocuments = 0, kLocalAppData = 1, kCommonAppData = 2, kPublicDocuments = 3, kCommonAppData2 = 4 };
// The user's documents folder comes from the toolkit when it has one
// installed (the variable still wins); without one, from XDG_DOCUMENTS_DIR
// or ~/Documents.
bool GetShellFolder(std::string& path, int kind);
using FolderProvider = std::string (*)();
void SetDocumentsFolderProvider(FolderProvider provider);
void AppendPathComponent(std::string& path, const std::string& name);
void AppendSeparator(std::string& path);
void WideStringClear(std::string& path);

// The file (program or shared library) that holds the code at address, or an
// empty text when it cannot be told.
std::string GetModuleOfAddress(const void* address);
std::string GetProgramFolder();

} // namespace VQ
