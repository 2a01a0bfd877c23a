// Building a device's programs apart from the renders that wait for them.
//
// A device that has not built the skin graph's programs yet compiles them
// at its first render, which on some devices takes half a minute. A preview
// must not stay empty that long: its first device render only takes what
// the program cache holds (BuildRecorder notes what the render asked for),
// and when the cache lacks something the preview renders on the CPU while a
// worker builds the programs on a device of its own, which fills the cache.
// Once the worker is done the preview goes to the device, whose builds now
// come from the cache.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "host/Utilities.h"

namespace VQ::Image::Plugin {

// One program build as the engine asked the driver for it.
struct RecordedBuild {
    bool text = false;  // BuildProgramText (second text kept) or BuildProgram
    std::string source;
    std::string second;
    std::string options;
    bool hasOptions = false;
};

// While it lives, Table() is the driver table below with its two build
// operations noting every build made through it on this thread, in order.
// The engine stores programs with the table of the context that built them,
// so a context is given the table only for the render being recorded.
class BuildRecorder {
public:
    explicit BuildRecorder(const VQ::GPGPU::DriverOps& below);
    ~BuildRecorder();
    BuildRecorder(const BuildRecorder&) = delete;
    BuildRecorder& operator=(const BuildRecorder&) = delete;

    const VQ::GPGPU::DriverOps* Table() const { return &table_; }
    std::vector<RecordedBuild> builds;

private:
    VQ::GPGPU::DriverOps table_;
    const VQ::GPGPU::DriverOps* below_;
    BuildRecorder* outer_;
    static void* Build(VQ::GPGPU::Host* host, void* device, const void* source, uint64_t length,
                       const char* options, const VQ::IP::KernelParam* constants);
    static void* BuildText(VQ::GPGPU::Host* host, void* device, const char* source, const char* second,
                           const char* options, const VQ::IP::KernelParam* constants);
};

// The programs of one device, built by a worker of its own; one state per
// device (its option text). Shared by the plug-in objects of a process.
class DeviceWarmUp {
public:
    enum class State {
        Unknown,  // no render has looked at the program cache yet
        Warming,  // a worker builds what the cache lacked
        Ready,    // the device renders: its programs are in the cache
    };

    DeviceWarmUp() = default;
    // Stops a worker between two builds and waits for it.
    ~DeviceWarmUp();
    DeviceWarmUp(const DeviceWarmUp&) = delete;
    DeviceWarmUp& operator=(const DeviceWarmUp&) = delete;

    State StateOf(const std::string& device);
    void MarkReady(const std::string& device);
    // Warming from now on: a worker creates a device of ops with options and
    // builds builds on it in order (a failing build is left to the render
    // that needs it), closes the device, and then marks the device ready and
    // tells every listener.
    void Start(const std::string& device, const VQ::GPGPU::DriverOps& ops, const std::string& options,
               std::vector<RecordedBuild> builds);

    // Listeners are told, on the worker's thread, when a device is ready.
    // An owner listening is one that shows a preview: its renders take the
    // CPU while a device warms up.
    void Listen(const void* owner, std::function<void()> notice);
    void Unlisten(const void* owner);
    bool Listening(const void* owner);

private:
    struct Job {
        DeviceWarmUp* self = nullptr;
        std::string device;
        const VQ::GPGPU::DriverOps* ops = nullptr;
        std::string options;
        std::vector<RecordedBuild> builds;
        VQ::Host::System::ThreadHandle thread;
    };
    static void Run(void* job);
    void Finish(const std::string& device);

    std::mutex mutex_;
    std::map<std::string, State> states_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::atomic<bool> stop_{false};
    std::mutex listenMutex_;
    std::vector<std::pair<const void*, std::function<void()>>> listeners_;
};

} // namespace VQ::Image::Plugin
