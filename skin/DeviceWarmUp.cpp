/*
 * Records the program builds of a render and repeats them on a worker thread with a device of its
 * own. A BuildRecorder stands in front of a driver table and notes the builds made through it.
 * Start takes such a list and moves a device name from Unknown to Warming; Run makes the builds,
 * then calls Finish, which stores Ready and tells the listeners. One mutex guards states and jobs,
 * another the listeners.
 */
#include "skin/DeviceWarmUp.h"

#include <algorithm>
#include <cstring>

#include "base/PixelFormat.h"
#include "base/Rect.h"
#include "gpgpu/GpuHost.h"

namespace VQ::Image::Plugin {

namespace {
// The recorder of this thread's render, innermost first.
thread_local BuildRecorder* g_recorder = nullptr;

// A "BUILT " source takes a kernel out of a program built before, whose
// handle stands where the options do: it compiles nothing, and its handle
// means nothing to another device.
bool TakesBuiltProgram(const char* source, uint64_t length)
{
    return source && length >= 6 && std::strncmp(source, "BUILT ", 6) == 0;
}
} // namespace

// The table is a copy of the driver's with the build entries replaced, and an entry the driver
// lacks stays null. The entries are plain functions without an object, so they find their recorder
// through the thread's g_recorder: builds through this table must come from the thread that made
// the recorder, while it lives.
BuildRecorder::BuildRecorder(const VQ::GPGPU::DriverOps& below) : table_(below), below_(&below), outer_(g_recorder)
{
    if (below.BuildProgram)
        table_.BuildProgram = &BuildRecorder::Build;
    if (below.BuildProgramText)
        table_.BuildProgramText = &BuildRecorder::BuildText;
    g_recorder = this;
}

// Recorders have to end in the reverse order of their making, as scopes do, or a dead one could
// become current.
BuildRecorder::~BuildRecorder() { g_recorder = outer_; }

void* BuildRecorder::Build(VQ::GPGPU::Host* host, void* device, const void* source, uint64_t length,
                           const char* options, const VQ::IP::KernelParam* constants)
{
    BuildRecorder* r = g_recorder;
    if (TakesBuiltProgram(static_cast<const char*>(source), length))
        return r->below_->BuildProgram(host, device, source, length, options, constants);
    RecordedBuild b;
    b.source.assign(static_cast<const char*>(source), source ? length : 0);
    // Null and empty options are kept apart, so that Run can pass on the same one.
    b.hasOptions = options != nullptr;
    b.options = options ? options : "";
    // Noted before the build: a refused build is what a warm-up must make.
    r->builds.push_back(std::move(b));
    return r->below_->BuildProgram(host, device, source, length, options, constants);
}

void* BuildRecorder::BuildText(VQ::GPGPU::Host* host, void* device, const char* source, const char* second,
                               const char* options, const VQ::IP::KernelParam* constants)
{
    BuildRecorder* r = g_recorder;
    if (TakesBuiltProgram(source, source ? std::strlen(source) : 0))
        return r->below_->BuildProgramText(host, device, source, second, options, constants);
    RecordedBuild b;
    b.text = true;
    b.source = source ? source : "";
    b.second = second ? second : "";
    b.hasOptions = options != nullptr;
    b.options = options ? options : "";
    r->builds.push_back(std::move(b));
    return r->below_->BuildProgramText(host, device, source, second, options, constants);
}

DeviceWarmUp::~DeviceWarmUp()
{
    // Run checks this before each build, so the joins below need not wait for the rest of its
    // list.
    stop_ = true;
    std::vector<std::unique_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
    }
    // Joined without mutex_, which Finish needs on the worker: holding it here would leave both
    // waiting forever.
    for (auto& job : jobs)
        job->thread.Join();
}

DeviceWarmUp::State DeviceWarmUp::StateOf(const std::string& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = states_.find(device);
    return it == states_.end() ? State::Unknown : it->second;
}

void DeviceWarmUp::MarkReady(const std::string& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    states_[device] = State::Ready;
}

void DeviceWarmUp::Start(const std::string& device, const VQ::GPGPU::DriverOps& ops, const std::string& options,
                         std::vector<RecordedBuild> builds)
{
    auto job = std::make_unique<Job>();
    job->self = this;
    job->device = device;
    // Kept by address, so the table must outlive the worker.
    job->ops = &ops;
    job->options = options;
    job->builds = std::move(builds);
    std::lock_guard<std::mutex> lock(mutex_);
    State& state = states_[device];
    // A device already warming or ready keeps its state; the new job and its builds are dropped.
    if (state != State::Unknown)
        return;
    // mutex_ stays held over the thread's start, so a worker that ends quickly waits in Finish and
    // its Ready comes after this Warming.
    state = State::Warming;
    Job* started = job.get();
    jobs_.push_back(std::move(job));
    started->thread.Start(&DeviceWarmUp::Run, started);
    // Without a worker the device is used as before: its first render
    // compiles what it needs.
    if (!started->thread.Running())
        state = State::Ready;
}

void DeviceWarmUp::Run(void* argument)
{
    auto* job = static_cast<Job*>(argument);
    const VQ::GPGPU::DriverOps& ops = *job->ops;
    // The worker has no deliverable's host: its calls need memory only.
    VQ::GPGPU::PlainMemoryHost host;
    // 4 channels of unsigned bytes, RGBA, scale 1, as a render's device.
    const VQ::IP::Rect rect{0, 0, 16, 16};
    const VQ::IP::PixelFormat format;
    void* device = nullptr;
    try {
        device = ops.CreateDevice(&host, &rect, &format, nullptr, 0, job->options.c_str());
    } catch (...) {
        device = nullptr;
    }
    if (device) {
        // Kept until every build is made: a later build may name an earlier
        // one's program.
        std::vector<void*> programs;
        for (const RecordedBuild& b : job->builds) {
            if (job->self->stop_)
                break;
            const char* options = b.hasOptions ? b.options.c_str() : nullptr;
            try {
                void* p = b.text ? ops.BuildProgramText(&host, device, b.source.c_str(), b.second.c_str(), options,
                                                        nullptr)
                                 : ops.BuildProgram(&host, device, b.source.data(), b.source.size(), options, nullptr);
                if (p)
                    programs.push_back(p);
            } catch (...) {
                // The render that needs it builds it and learns why it fails.
            }
        }
        // Backwards, so that a program goes before the earlier one it may have been taken from,
        // and all of them before their device.
        for (auto it = programs.rbegin(); it != programs.rend(); ++it) {
            try {
                ops.FreeProgram(&host, device, *it);
            } catch (...) {
            }
        }
        try {
            ops.DestroyDevice(&host, device);
        } catch (...) {
        }
    }
    // Reached without a device or after a stop too, so that the device does not stay in Warming.
    job->self->Finish(job->device);
}

void DeviceWarmUp::Finish(const std::string& device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states_[device] = State::Ready;
    }
    // A notice may ask StateOf, since mutex_ is free again, but must not call Listen, Unlisten or
    // Listening, which take the mutex held here. That hold also makes Unlisten wait for a running
    // round of notices: after it returns, the owner's notice is not called.
    std::lock_guard<std::mutex> lock(listenMutex_);
    for (const auto& [owner, notice] : listeners_) {
        try {
            if (notice)
                notice();
        } catch (...) {
        }
    }
}

void DeviceWarmUp::Listen(const void* owner, std::function<void()> notice)
{
    std::lock_guard<std::mutex> lock(listenMutex_);
    // One notice per owner: a second call replaces the first.
    for (auto& entry : listeners_)
        if (entry.first == owner) {
            entry.second = std::move(notice);
            return;
        }
    listeners_.emplace_back(owner, std::move(notice));
}

void DeviceWarmUp::Unlisten(const void* owner)
{
    std::lock_guard<std::mutex> lock(listenMutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == owner; });
}

bool DeviceWarmUp::Listening(const void* owner)
{
    std::lock_guard<std::mutex> lock(listenMutex_);
    return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& entry) { return entry.first == owner; });
}

} // namespace VQ::Image::Plugin
