// The compute-driver table as a C export: 31 trampolines that take an outside
// caller's host object, hand the driver a C_Host over it, and turn whatever
// the driver throws into the caller's error slot (codes of DriverError), so
// that no exception crosses the boundary. The symbol VQGPGPU_Driver_OpenCL
// (DriverExport.cpp) is this over the OpenCL back end.
#pragma once
#include <new>
#include <stdexcept>
#include <string>

#include "gpgpu/CHost.h"
#include "gpgpu/DriverOps.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

// What the exported symbol holds: a pointer to the table that directly
// follows it. Writable data, like the table.
struct ExportedDriver {
    // Points into the same object as DriverExport.cpp sets it up, so a plain copy of the struct
    // would still lead to the original's table.
    const DriverOps* ops;
    // Must stay directly after ops: outside callers rely on this layout, and the order of the
    // entries inside is part of it too.
    DriverOps table;
};

namespace Export {

// Runs call(host) with a C_Host over the caller's host; a failure is left in
// the caller's error slot and the result is the zero value.
template <class R, class F>
R Guarded(Host* caller, F&& call) noexcept
{
    // Clears what an earlier call left, so that a code found afterwards belongs to this call. It
    // runs before the try in a noexcept function, so caller must be a valid host and an exception
    // from SetError here would end the program.
    caller->SetError(nullptr, kErrorNone);
    try {
        // Lives only for this call, so the driver must not keep the pointer it is given. It is
        // already destroyed when a handler below runs, which is why the handlers report through
        // caller.
        C_Host host(caller);
        return call(&host);
    } catch (const std::bad_alloc&) {
        // Has to come before the std::exception handler, because std::bad_alloc derives from it
        // and the first matching handler wins.
        caller->SetError(nullptr, kErrorOutOfMemory);
    } catch (const std::string& text) {
        // The text belongs to the exception object, which goes away when the handler ends, so the
        // pointer is good only during SetError. The same holds for what() below.
        caller->SetError(text.c_str(), kErrorString);
    } catch (const VQ::Exception& e) {
        // Refusals from Entry and a missing back end reported by Target() arrive here too, with
        // code 4.
        caller->SetError(e.what(), kErrorException);
    } catch (const std::exception& e) {
        caller->SetError(e.what(), kErrorStd);
    } catch (const VQ::Interrupted&) {
        // Has its own code, so a caller can tell an interrupted operation from a failed one.
        caller->SetError(nullptr, kErrorInterrupted);
    } catch (...) {
        // Without this catch-all an exception of another type would reach the noexcept boundary
        // and terminate the process.
        caller->SetError(nullptr, kErrorUnknown);
    }
    // Reached only after a handler: null for pointers, false for bool, 0 for int32_t. These can
    // also be ordinary answers, so a caller has to read the error slot to recognise a failure.
    return R{};
}

// The target's entry for a slot, read at the time of the call; a null entry
// is refused rather than called.
template <class F>
F Entry(F f, const char* name)
{
    // Throws, so it must run inside Guarded, which turns this into kErrorException; name becomes
    // the "what" of the error.
    if (!f)
        throw VQ::Exception(name, "operation not offered");
    return f;
}

// The trampolines over the table Target() returns.
template <const DriverOps& (*Target)()>
struct Trampolines {
    // Parameters and result must match the DriverOps slot exactly, because Table() stores the
    // address of this function there. The same goes for each trampoline below.
    static void* CreateDevice(Host* c, const IP::Rect* r, const IP::PixelFormat* f, void* share, int32_t type,
                              const char* options)
    {
        return Guarded<void*>(c, [&](Host* h) {
            // Target() is called inside the lambda, so when it throws for lack of a back end the
            // error is caught by Guarded like a failure of the driver.
            return Entry(Target().CreateDevice, "CreateDevice")(h, r, f, share, type, options);
        });
    }
    static void DestroyDevice(Host* c, void* d)
    {
        // Guarded has to return a value, so operations without a result run as int and the 0 is
        // dropped. The error slot is then the only sign of failure.
        Guarded<int>(c, [&](Host* h) { Entry(Target().DestroyDevice, "DestroyDevice")(h, d); return 0; });
    }
    static void BeginUse(Host* c, void* d)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().BeginUse, "BeginUse")(h, d); return 0; });
    }
    static void Activate(Host* c, void* d)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().Activate, "Activate")(h, d); return 0; });
    }
    static void EndUse(Host* c, void* d)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().EndUse, "EndUse")(h, d); return 0; });
    }
    static void ReleaseCaches(Host* c, void* d)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().ReleaseCaches, "ReleaseCaches")(h, d); return 0; });
    }
    static int32_t GetInfo(Host* c, void* d, int32_t key, void* inout)
    {
        // An unknown key answers -1 from the driver with no error code, while a thrown failure
        // gives 0 with the slot set.
        return Guarded<int32_t>(c, [&](Host* h) { return Entry(Target().GetInfo, "GetInfo")(h, d, key, inout); });
    }
    static void Control(Host* c, void* d, int32_t code, int32_t value, void* p)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().Control, "Control")(h, d, code, value, p); return 0; });
    }
    static void* SaveContext(Host* c)
    {
        // Takes no device, so what is saved depends on the calling thread or process state the
        // driver looks at, not on a handle passed here.
        return Guarded<void*>(c, [&](Host* h) { return Entry(Target().SaveContext, "SaveContext")(h); });
    }
    static void RestoreContext(Host* c, void* context)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().RestoreContext, "RestoreContext")(h, context); return 0; });
    }
    static void ReleaseThreadContexts(Host* c)
    {
        Guarded<int>(c, [&](Host* h) {
            Entry(Target().ReleaseThreadContexts, "ReleaseThreadContexts")(h);
            return 0;
        });
    }
    static bool SupportsFormat(Host* c, void* d, const IP::PixelFormat* f, int32_t usage)
    {
        // false means either an unsupported format or a failed query; the error slot separates the
        // two.
        return Guarded<bool>(c, [&](Host* h) { return Entry(Target().SupportsFormat, "SupportsFormat")(h, d, f, usage); });
    }
    static Buffer* CreateTempBuffer(Host* c, void* d, const IP::Rect* r, const IP::PixelFormat* f, int32_t usage)
    {
        return Guarded<Buffer*>(c, [&](Host* h) {
            // The driver's own Buffer pointer is handed out unwrapped, so the caller passes that
            // same pointer to the other buffer operations.
            return Entry(Target().CreateTempBuffer, "CreateTempBuffer")(h, d, r, f, usage);
        });
    }
    static Buffer* WrapHostMemory(Host* c, void* d, const IP::Rect* r, const IP::PixelFormat* f, void* data,
                                  int32_t stride)
    {
        return Guarded<Buffer*>(c, [&](Host* h) {
            // The stride is 32-bit in this signature, though Buffer::rowStride holds 64 bits.
            return Entry(Target().WrapHostMemory, "WrapHostMemory")(h, d, r, f, data, stride);
        });
    }
    static Buffer* CreateBuffer(Host* c, void* d, const IP::Rect* r, const IP::PixelFormat* f, void* source,
                                int32_t type, int32_t usage)
    {
        return Guarded<Buffer*>(c, [&](Host* h) {
            // type takes StorageType values and usage takes BufferUsage values; both are plain
            // int32_t, so swapping them would still compile.
            return Entry(Target().CreateBuffer, "CreateBuffer")(h, d, r, f, source, type, usage);
        });
    }
    static Buffer* CreateMeshBuffer(Host* c, void* d, const IP::Rect* r, const IP::PixelFormat* f)
    {
        return Guarded<Buffer*>(c, [&](Host* h) {
            return Entry(Target().CreateMeshBuffer, "CreateMeshBuffer")(h, d, r, f);
        });
    }
    static void FreeBuffer(Host* c, void* d, Buffer* b)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().FreeBuffer, "FreeBuffer")(h, d, b); return 0; });
    }
    static void BeginAccess(Host* c, void* d, Buffer* b)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().BeginAccess, "BeginAccess")(h, d, b); return 0; });
    }
    static void EndAccess(Host* c, void* d, Buffer* b)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().EndAccess, "EndAccess")(h, d, b); return 0; });
    }
    static void SetStorage(Host* c, void* d, Buffer* b, int32_t mode)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().SetStorage, "SetStorage")(h, d, b, mode); return 0; });
    }
    static void CopyBuffer(Host* c, void* d, const IP::Rect* sr, const IP::Rect* dr, Buffer* s, Buffer* t)
    {
        // Both pairs go source first: sr belongs to s and dr to t. The compiler cannot notice a
        // swap, as the types are equal.
        Guarded<int>(c, [&](Host* h) { Entry(Target().CopyBuffer, "CopyBuffer")(h, d, sr, dr, s, t); return 0; });
    }
    static void ClearBuffer(Host* c, void* d, const IP::Rect* r, Buffer* b)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().ClearBuffer, "ClearBuffer")(h, d, r, b); return 0; });
    }
    static int32_t GetBufferInfo(Host* c, void* d, Buffer* b, int32_t key, void* out)
    {
        return Guarded<int32_t>(c, [&](Host* h) {
            // 0 after a failure is also the value of kKindHost, so a query for the kind needs the
            // error slot checked as well.
            return Entry(Target().GetBufferInfo, "GetBufferInfo")(h, d, b, key, out);
        });
    }
    static void BufferControl(Host* c, void* d, Buffer* b, int32_t code, int32_t value, void* p)
    {
        Guarded<int>(c, [&](Host* h) {
            Entry(Target().BufferControl, "BufferControl")(h, d, b, code, value, p);
            return 0;
        });
    }
    static void* BuildProgram(Host* c, void* d, const void* source, uint64_t length, const char* options,
                              const IP::KernelParam* constants)
    {
        return Guarded<void*>(c, [&](Host* h) {
            // The source goes with an explicit length, unlike BuildProgramText, which takes plain
            // character pointers without one.
            return Entry(Target().BuildProgram, "BuildProgram")(h, d, source, length, options, constants);
        });
    }
    static void* BuildProgramText(Host* c, void* d, const char* source, const char* second, const char* options,
                                  const IP::KernelParam* constants)
    {
        return Guarded<void*>(c, [&](Host* h) {
            // A build refused because compiling from source is switched off throws VQ::Exception,
            // so the caller sees a null program with code 4 and the message.
            return Entry(Target().BuildProgramText, "BuildProgramText")(h, d, source, second, options, constants);
        });
    }
    static void FreeProgram(Host* c, void* d, void* program)
    {
        Guarded<int>(c, [&](Host* h) { Entry(Target().FreeProgram, "FreeProgram")(h, d, program); return 0; });
    }
    static int32_t GetProgramInfo(Host* c, void* d, void* program, int32_t key, void* out)
    {
        return Guarded<int32_t>(c, [&](Host* h) {
            return Entry(Target().GetProgramInfo, "GetProgramInfo")(h, d, program, key, out);
        });
    }
    static void SetProgramInfo(Host* c, void* d, void* program, int32_t key, int32_t value, void* p)
    {
        Guarded<int>(c, [&](Host* h) {
            Entry(Target().SetProgramInfo, "SetProgramInfo")(h, d, program, key, value, p);
            return 0;
        });
    }
    static int32_t RunProgram(Host* c, void* d, void* program, const IP::Rect* region, Buffer* output,
                              Buffer* const* inputs, uint64_t count, const IP::KernelParam* params)
    {
        return Guarded<int32_t>(c, [&](Host* h) {
            // Failure can show in two ways: a driver that returns a RunResult has it passed on
            // unchanged, while a throw yields 0, which equals kRunDone. Both the result and the
            // error slot must be checked.
            return Entry(Target().RunProgram, "RunProgram")(h, d, program, region, output, inputs, count, params);
        });
    }
    static int32_t RunProgramEx(Host* c, void* d, void* program, const IP::Rect* region, Buffer* output,
                                Buffer* mesh, Buffer* const* inputs, uint64_t count, const IP::KernelParam* params)
    {
        return Guarded<int32_t>(c, [&](Host* h) {
            // mesh sits between output and inputs, the one difference from the arguments of
            // RunProgram.
            return Entry(Target().RunProgramEx, "RunProgramEx")(h, d, program, region, output, mesh, inputs, count,
                                                                params);
        });
    }

    // Only takes addresses and never calls Target(), so the table can be built even when the back
    // end is absent; the lack shows up at the first call instead.
    static constexpr DriverOps Table()
    {
        // Filled by position, so the order must follow the members of DriverOps. Swapping entries
        // with equal signatures, such as BeginAccess and EndAccess, would compile and send calls
        // to the wrong operation, and a missing last entry would become null. The static_assert in
        // DriverOps.h checks only the size.
        return DriverOps{&CreateDevice,   &DestroyDevice,  &BeginUse,         &Activate,
                         &EndUse,         &ReleaseCaches,  &GetInfo,          &Control,
                         &SaveContext,    &RestoreContext, &ReleaseThreadContexts,
                         &SupportsFormat, &CreateTempBuffer, &WrapHostMemory, &CreateBuffer,
                         &CreateMeshBuffer, &FreeBuffer,   &BeginAccess,      &EndAccess,
                         &SetStorage,     &CopyBuffer,     &ClearBuffer,      &GetBufferInfo,
                         &BufferControl,  &BuildProgram,   &BuildProgramText, &FreeProgram,
                         &GetProgramInfo, &SetProgramInfo, &RunProgram,       &RunProgramEx};
    }
};

} // namespace Export
} // namespace VQ::GPGPU

// The exported OpenCL table of the program and of the plug-in (visible data).
extern "C" VQ::GPGPU::ExportedDriver VQGPGPU_Driver_OpenCL;
