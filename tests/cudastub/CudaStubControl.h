// The tests' stand-in CUDA driver library (libcuda.so.1 built beside the
// tests): what the tests configure and read back through its control
// functions. The library keeps device memory in host memory, records every
// launch with its geometry and argument bytes, and names kernels from the
// ".entry" lines of the PTX it links.
#pragma once
#include <cstdint>

extern "C" {

struct CudaStubLaunch {
    char name[128];
    uint32_t grid[3];
    uint32_t block[3];
    uint32_t sharedBytes;
    void* stream;
    int32_t argCount;
    uint32_t argSize[32];
    uint8_t argBytes[32][64];
};

struct CudaStubTexture {
    uint64_t devPtr;
    int32_t format;
    uint32_t channels;
    uint64_t width, height, pitch;
    int32_t addressMode;
    int32_t filterMode;
    uint32_t flags;
};

// Forgets devices, recordings, failures and counters (contexts and memory
// still alive stay).
void cudastub_Reset();
void cudastub_SetDriverVersion(int version);
void cudastub_SetInitResult(int result);
// A device with the given name, capability, multiprocessors and clock (kHz),
// the other attributes at the values of a common card; answers its ordinal.
int cudastub_AddDevice(const char* name, int major, int minor, int multiprocessors, int clockKHz);
void cudastub_SetAttribute(int device, int attribute, int value);
// The attribute's query fails from now on.
void cudastub_FailAttribute(int device, int attribute);
void cudastub_SetTotalMem(int device, unsigned long long bytes);
// The next `times` calls of the entry (its exported name) answer result.
void cudastub_FailNext(const char* entry, int result, int times);
void cudastub_SetElapsedMs(float ms);
void cudastub_SetFunctionMaxThreads(int threads);
// Counters: "init", "push", "pop", "setCurrent", "ctxCreate", "ctxDestroy",
// "link", "moduleLoad", "moduleUnload", "memAlloc", "memFree", "memLive",
// "texCreate", "texDestroy", "texLive", "sync", "memcpy", "memset", "launch",
// "register", "registered" (still registered), "map", "unmap".
int cudastub_Counter(const char* name);
// The depth of the calling thread's context stack.
int cudastub_StackDepth();
int cudastub_LaunchCount();
const CudaStubLaunch* cudastub_Launch(int index);
// A texture object's description, kept after it is destroyed.
int cudastub_Texture(uint64_t handle, CudaStubTexture* out);
// The byte count given with the last input added to a link.
unsigned long long cudastub_LastLinkInputSize();
// The last element size asked of cuMemAllocPitch.
int cudastub_LastElementSize();
// The row bytes of the last cuMemAllocPitch.
unsigned long long cudastub_LastAllocWidth();
// Calls hook with every launch as it is recorded (null: no hook).
void cudastub_SetLaunchHook(void (*hook)(const CudaStubLaunch*, void*), void* user);
}
