// The base behaviour of the driver host object and its error slot.
#include "gpgpu/GpuHost.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "host/Exception.h"

namespace VQ::GPGPU {

Host::~Host() { std::free(errorText); }

uint8_t* Host::LockMemory(void* block) { return static_cast<uint8_t*>(block); }
void Host::BeginHostAccess(void*) {}
void Host::EndHostAccess(void*) {}
void Host::ParallelFor(LoopFunction callback, void* user, uint64_t) { callback(this, 0, 1, 0, user); }
uint64_t Host::ThreadCount() { return ProcessorCount(); }
void Host::SetThreadCount(uint64_t) {}
uint32_t Host::ProcessorCount() { return 1; }
void Host::ProgressStep(uint64_t, uint64_t, uint64_t) {}
void Host::ProgressSet(uint64_t, uint64_t, uint64_t) {}

// The old text is freed before the new one is copied, so message must not point into errorText.
void Host::SetError(const char* message, int32_t code) noexcept
{
    std::free(errorText);
    errorText = nullptr;
    if (message) {
        errorText = ::strdup(message);
        if (!errorText)
            code = 1;
    }
    errorCode = code;
}

void Host::RaiseError()
{
    // The text moves into a local and the slot is emptied before any throw, so nothing leaks. A
    // second call throws the same type again with empty text.
    std::string text = errorText ? std::string(errorText) : std::string();
    std::free(errorText);
    errorText = nullptr;
    switch (errorCode) {
    case 1:
        throw std::bad_alloc();
    case 2:
        throw VQ::Interrupted();
    case 3:
        // Throws a bare std::string, which a handler for std::exception does not catch.
        throw text;
    case 4:
        throw VQ::Exception(text);
    case 5:
    case 6:
        throw std::runtime_error(text);
    default:
        return;
    }
}

// The size stays a multiple of 64, as aligned_alloc requires: 100 bytes become 128 + 64 = 192, and
// 0 bytes still give a 64-byte block.
void* PlainMemoryHost::AllocMemory(uint64_t bytes)
{
    // Rounded up and padded: drivers may read a vector past a block's end.
    void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64 + 64);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void PlainMemoryHost::FreeMemory(void* block) { std::free(block); }

} // namespace VQ::GPGPU
