// Running a built program on the OpenCL back end: argument checks, binding of
// buffers and named launch values, work sizes, and the events that order an
// asynchronous device's commands; and the device's control commands.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gpgpu/OpenCLBuffer.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

[[noreturn]] void Misuse(const char* detail) { throw VQ::Exception("Driver_OpenCL_RunProgram", detail); }

size_t RoundUp(size_t v, size_t m) { return m ? (v + m - 1) / m * m : v; }

bool StartsWith(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

// The output mask of an "outputs" value p: inputs 0 to p - 2 are written.
uint64_t OutputsMask(int32_t p)
{
    if (p <= 1)
        return 0;
    return (uint64_t(1) << ((p - 1) % 64)) - 1;
}

// Frees the launch's scratch buffers however the launch ends.
struct Scratch {
    Host* host;
    OpenCLDevice* device;
    std::vector<Buffer*> buffers;
    std::vector<cl_event> waits;
    ~Scratch()
    {
        for (Buffer* b : buffers)
            Driver_OpenCL_FreeBuffer(host, device, b);
        for (cl_event e : waits)
            CL().clReleaseEvent(e);
    }
    void Wait(cl_event e)
    {
        if (e && std::find(waits.begin(), waits.end(), e) == waits.end()) {
            CL().clRetainEvent(e);
            waits.push_back(e);
        }
    }
};

struct Int4 {
    cl_int v[4];
};

Int4 RectArg(const Rect& r) { return Int4{{r.x0, r.y0, r.x1, r.y1}}; }

} // namespace

void Driver_OpenCL_CheckRunArgs(Host* host, OpenCLDevice& device, Buffer* output, Buffer* const* inputs, uint64_t count,
                                bool readsImages, uint64_t bufferMask)
{
    if (output->usage == 0)
        Misuse("output is read-only");
    for (uint64_t i = 0; i < count; ++i) {
        // A host record without memory (what a render that missed its
        // source leaves) has nothing to make an image of: it is as missing
        // as a null one. An empty device buffer stands for such an input.
        if (!inputs[i] || (inputs[i]->kind == 0 && !inputs[i]->data))
            Misuse("missing input");
        if (inputs[i]->kind != 0)
            static_cast<OpenCLBuffer*>(inputs[i])->Acquire(device);
    }
    auto* out = static_cast<OpenCLBuffer*>(output);
    if (device.ImageSupport && output->kind != 0) {
        for (uint64_t i = 0; i < count; ++i) {
            if (inputs[i]->kind == 0)
                continue;
            auto* in = static_cast<OpenCLBuffer*>(inputs[i]);
            if (in == out || (in->memory && in->memory == out->memory) ||
                (in->backingBuffer && in->backingBuffer == out->backingBuffer))
                Misuse("output is an input");
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        Buffer* in = inputs[i];
        const bool isBuffer = in->kind == 4;
        const int32_t storage = isBuffer ? static_cast<OpenCLBuffer*>(in)->storage : 0;
        const bool bitClear = i >= 64 || !(bufferMask & (uint64_t(1) << i));
        if (!isBuffer || ((storage == 4 || storage == 5) && device.ImageSupport && readsImages) ||
            (device.ImageSupport && bitClear))
            Driver_OpenCL_SetStorage(host, &device, in, 4);
    }
    if (output->kind == 0 || !out->memory)
        return;
    for (uint64_t i = 0; i < count; ++i) {
        Buffer* in = inputs[i];
        if (in->kind != 2 && in->kind != 4)
            continue;
        auto* b = static_cast<OpenCLBuffer*>(in);
        if (!Empty(b->rect) || b->memory)
            continue;
        device.liveBuffers.remove(b);
        b->rect = Rect{INT_MIN, INT_MIN, INT_MIN + 1, INT_MIN + 1};
        // The stand-by pixel takes the form the program reads the input in:
        // an image unless the program reads that input as a buffer.
        const bool readAsBuffer = !device.ImageSupport || (i < 64 && (bufferMask & (uint64_t(1) << i)));
        if (b->kind == 4 && readAsBuffer)
            AttachStorage(host, device, *b, nullptr, 2, 2);
        else
            AllocateTempStorage(host, device, *b, 2);
        // A program that clamps its reads to the input reads this one
        // pixel: transparent black, as the CPU reads an input without pixels.
        Driver_OpenCL_ClearBuffer(host, &device, &b->rect, b);
    }
}

int32_t Driver_OpenCL_RunProgram(Host* host, void* dev, void* prog, const Rect* regionPtr, Buffer* output,
                                 Buffer* const* inputs, uint64_t count, const KernelParam* params)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    auto* program = static_cast<OpenCLProgram*>(prog);
    if (!regionPtr || Empty(*regionPtr) || !output || output->kind == 0)
        return 0;
    auto* out = static_cast<OpenCLBuffer*>(output);
    if (!out->memory)
        return 0;
    const Rect region = *regionPtr;
    out->Acquire(device);
    if (out->fenceBeforeUse)
        out->Fence(device);

    if (program->IsTemplate()) {
        PixelFormat f = output->format;
        const int32_t k = program->formatSelection;
        if (k > 0) {
            if (static_cast<uint64_t>(k) > count || !inputs[k - 1])
                Misuse("format selection names no input");
            f = inputs[k - 1]->format;
        } else if (k < 0) {
            for (uint64_t i = 0; i < count; ++i)
                if (inputs[i] && (inputs[i]->format.type < f.type || inputs[i]->format.channels > f.channels))
                    f = inputs[i]->format;
        }
        OpenCLProgram* instance = InstantiateTemplate(host, device, *program, f);
        // The instance keeps the template's launch facts.
        instance->bufferInputMask = program->bufferInputMask;
        instance->readsImages = program->readsImages;
        program = instance;
    }
    Driver_OpenCL_CheckRunArgs(host, device, output, inputs, count, program->readsImages, program->bufferInputMask);

    cl_uint arg = 0;
    const auto bindBuffer = [&](Buffer* b) {
        auto* c = static_cast<OpenCLBuffer*>(b);
        program->SetMemArg(arg++, c->memory);
        const Int4 r = RectArg(b->rect);
        program->SetVectorArg(arg++, &r);
        if (b->kind == 4) {
            const int64_t bpp = FormatPixelBytes(b->format);
            program->SetIntArg(arg++, static_cast<int32_t>(bpp ? b->rowStride / bpp : 0));
        }
    };
    bindBuffer(output);
    for (uint64_t i = 0; i < count; ++i)
        bindBuffer(inputs[i]);

    size_t global[3] = {size_t(int64_t(region.x1) - region.x0), size_t(int64_t(region.y1) - region.y0), 1};
    size_t local[3] = {0, 0, 0};
    cl_uint dims = 2;
    if (params) {
        for (const KernelParam* p = params; p->kind != KernelParam::kEnd; ++p) {
            if (!p->name)
                continue;
            const bool isGlobal = std::strcmp(p->name, "global") == 0;
            if ((isGlobal || std::strcmp(p->name, "local") == 0) && p->kind >= 5 && p->kind <= 7) {
                size_t* target = isGlobal ? global : local;
                const int n = p->kind - 4;
                for (int d = 0; d < n; ++d)
                    target[d] = static_cast<size_t>(std::max(p->value[d].i, 0));
                dims = static_cast<cl_uint>(n);
            }
        }
    }
    const bool compileSize = program->compileWorkGroupSize[0] || program->compileWorkGroupSize[1] ||
                             program->compileWorkGroupSize[2];
    if (compileSize)
        for (int d = 0; d < 3; ++d)
            local[d] = program->compileWorkGroupSize[d];
    const auto& pc = device.programContext;
    for (cl_uint d = 0; d < dims; ++d) {
        if (local[d] == 0)
            continue;
        char text[200];
        if (program->kernelWorkGroupSize && local[d] > program->kernelWorkGroupSize) {
            std::snprintf(text, sizeof text, "Invalid work group size (%lu,%lu,%lu) > CL_KERNEL_WORK_GROUP_SIZE (%lu)",
                          (unsigned long)local[0], (unsigned long)local[1], (unsigned long)local[2],
                          (unsigned long)program->kernelWorkGroupSize);
            throw VQ::Exception("OpenCL error", text);
        }
        if (local[d] > pc.maxWorkGroupSize) {
            std::snprintf(text, sizeof text, "Invalid work group size (%lu,%lu,%lu) > CL_DEVICE_MAX_WORK_GROUP_SIZE (%lu)",
                          (unsigned long)local[0], (unsigned long)local[1], (unsigned long)local[2],
                          (unsigned long)pc.maxWorkGroupSize);
            throw VQ::Exception("OpenCL error", text);
        }
        if (local[d] > pc.maxWorkItemSizes[d]) {
            std::snprintf(text, sizeof text,
                          "Invalid work group size (%lu,%lu,%lu) > CL_DEVICE_MAX_WORK_ITEM_SIZES (%lu,%lu,%lu)",
                          (unsigned long)local[0], (unsigned long)local[1], (unsigned long)local[2],
                          (unsigned long)pc.maxWorkItemSizes[0], (unsigned long)pc.maxWorkItemSizes[1],
                          (unsigned long)pc.maxWorkItemSizes[2]);
            throw VQ::Exception("OpenCL error", text);
        }
    }
    global[0] = RoundUp(global[0], local[0]);
    global[1] = RoundUp(global[1], local[1]);
    if (!compileSize) {
        const size_t u = program->preferredMultiple ? program->preferredMultiple : 1;
        const size_t kwg = program->kernelWorkGroupSize;
        const size_t width = size_t(int64_t(region.x1) - region.x0), height = size_t(int64_t(region.y1) - region.y0);
        if (local[0] == 0 && (global[0] >= 4 * u || global[0] == width)) {
            global[0] = RoundUp(global[0], u);
            size_t l = std::min({u, pc.maxWorkItemSizes[0], pc.maxWorkGroupSize});
            if (kwg)
                l = std::min(l, kwg);
            local[0] = l;
            global[0] = RoundUp(global[0], local[0]);
        }
        if (dims >= 2 && local[1] == 0 && (global[1] >= 4 * u || global[1] == height)) {
            global[1] = RoundUp(global[1], u);
            size_t l = std::min({u, pc.maxWorkItemSizes[1], pc.maxWorkGroupSize});
            if (kwg)
                l = std::min(l, kwg);
            if (local[0]) {
                l = std::min(l, pc.maxWorkGroupSize / local[0]);
                if (kwg)
                    l = std::min(l, kwg / local[0]);
            }
            local[1] = std::max<size_t>(l, 1);
            global[1] = RoundUp(global[1], local[1]);
        }
        if (local[0] || local[1] || local[2])
            for (int d = 0; d < 3; ++d)
                if (local[d] == 0)
                    local[d] = 1;
    }

    Scratch scratch{host, &device, {}, {}};
    scratch.Wait(out->writeEvent->Get());
    for (cl_event e : out->readEvents->List())
        scratch.Wait(e);
    for (cl_event e : device.pendingWaits)
        scratch.Wait(e);
    uint64_t written = 0;
    if (params) {
        for (const KernelParam* p = params; p->kind != KernelParam::kEnd; ++p) {
            if (!p->name)
                continue;
            const char* n = p->name;
            if (std::strcmp(n, "global") == 0 || std::strcmp(n, "local") == 0)
                continue;
            if (p->kind == 5 && StartsWith(n, "outputs")) {
                written = OutputsMask(p->value[0].i);
                continue;
            }
            if (p->kind == 5 && StartsWith(n, "writemask")) {
                written = static_cast<uint32_t>(p->value[0].i);
                continue;
            }
            if (std::strcmp(n, "localmem") == 0 && (p->kind == 5 || p->kind == 6)) {
                size_t bytes = size_t(std::max(p->value[0].i, 0));
                if (p->kind == 6)
                    bytes *= size_t(std::max(p->value[1].i, 0));
                program->SetLocalArg(arg++, bytes);
                continue;
            }
            if (StartsWith(n, "globalmem") && (p->kind == 5 || p->kind == 6)) {
                uint64_t factor = 1;
                if (std::strcmp(n, "globalmem0") == 0)
                    factor = global[0];
                else if (std::strcmp(n, "globalmem1") == 0)
                    factor = global[1];
                else if (std::strcmp(n, "globalmem2") == 0)
                    factor = global[2];
                uint64_t size = uint64_t(std::max(p->value[0].i, 0));
                if (p->kind == 6)
                    size *= uint64_t(std::max(p->value[1].i, 0));
                size *= factor;
                if (size > INT32_MAX)
                    throw std::bad_alloc();
                const Rect r{0, 0, static_cast<int>(size), 1};
                PixelFormat f;
                f.channels = 1;
                Buffer* b = Driver_OpenCL_CreateBuffer(host, &device, &r, &f, nullptr, 2, 2);
                scratch.buffers.push_back(b);
                auto* c = static_cast<OpenCLBuffer*>(b);
                program->SetMemArg(arg++, c->memory);
                scratch.Wait(c->writeEvent->Get());
                for (cl_event e : c->readEvents->List())
                    scratch.Wait(e);
                continue;
            }
            cl_int iv[4] = {p->value[0].i, p->value[1].i, p->value[2].i, p->value[3].i};
            float fv[4] = {p->value[0].f, p->value[1].f, p->value[2].f, p->value[3].f};
            switch (p->kind) {
            case 1: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 4, fv)); break;
            case 2: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 8, fv)); break;
            case 3: fv[3] = 1.0f; CheckCL(CL().clSetKernelArg(program->kernel, arg++, 16, fv)); break;
            case 4: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 16, fv)); break;
            case 5: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 4, iv)); break;
            case 6: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 8, iv)); break;
            case 7: iv[3] = 1; CheckCL(CL().clSetKernelArg(program->kernel, arg++, 16, iv)); break;
            case 8: CheckCL(CL().clSetKernelArg(program->kernel, arg++, 16, iv)); break;
            default: break;
            }
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (inputs[i]->kind == 0)
            continue;
        auto* in = static_cast<OpenCLBuffer*>(inputs[i]);
        scratch.Wait(in->writeEvent->Get());
        const bool writes = i < 64 && (written & (uint64_t(1) << i));
        if (writes) {
            if (in->usage == 0)
                Misuse("input is read-only");
            for (cl_event e : in->readEvents->List())
                scratch.Wait(e);
        } else if (in->usage == 1) {
            Misuse("input is write-only");
        }
    }
    const bool wantEvent = device.Async || device.profiling;
    cl_event ev = nullptr;
    const cl_int rc = CL().clEnqueueNDRangeKernel(device.queue, program->kernel, dims, nullptr, global,
                                                  local[0] ? local : nullptr, static_cast<cl_uint>(scratch.waits.size()),
                                                  scratch.waits.empty() ? nullptr : scratch.waits.data(),
                                                  wantEvent ? &ev : nullptr);
    CheckCL(rc);
    struct EventHolder {
        cl_event e;
        ~EventHolder()
        {
            if (e)
                CL().clReleaseEvent(e);
        }
    } holder{ev};
    if (wantEvent)
        out->SetWrite(ev);
    out->readEvents->Clear();
    if (device.profiling && device.queueProfiling && ev) {
        CheckCL(CL().clWaitForEvents(1, &ev));
        cl_ulong start = 0, end = 0;
        CheckCL(CL().clGetEventProfilingInfo(ev, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr));
        CheckCL(CL().clGetEventProfilingInfo(ev, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr));
        device.kernelTime = static_cast<float>(static_cast<double>(end - start) * 1e-9);
    }
    if (device.Async && ev) {
        for (uint64_t i = 0; i < count; ++i) {
            if (inputs[i]->kind == 0)
                continue;
            auto* in = static_cast<OpenCLBuffer*>(inputs[i]);
            if (i < 64 && (written & (uint64_t(1) << i))) {
                in->readEvents->Clear();
                in->SetWrite(ev);
            } else {
                in->readEvents->Add(ev);
            }
        }
        for (Buffer* b : scratch.buffers) {
            auto* c = static_cast<OpenCLBuffer*>(b);
            c->readEvents->Clear();
            c->SetWrite(ev);
        }
    }
    device.RaiseDeferredError();
    return 0;
}

void Driver_OpenCL_Control(Host*, void* dev, int32_t code, int32_t value, void* pointer)
{
    // Without a device there is nothing to control: notices sent to the
    // table itself (code 1062) are accepted and do nothing.
    if (!dev)
        return;
    auto& device = *static_cast<OpenCLDevice*>(dev);
    const auto addPending = [&](cl_event e) {
        if (!e)
            return;
        if (std::find(device.pendingWaits.begin(), device.pendingWaits.end(), e) == device.pendingWaits.end()) {
            CL().clRetainEvent(e);
            device.pendingWaits.push_back(e);
        }
    };
    // The queue's later commands wait for the event: OpenCL 1.2 names the
    // barrier with a wait list, older platforms have only the wait command.
    const auto enqueueWait = [&](cl_event e) {
        return device.VersionAtLeast(1, 2) ? CL().clEnqueueBarrierWithWaitList(device.queue, 1, &e, nullptr)
                                           : CL().clEnqueueWaitForEvents(device.queue, 1, &e);
    };
    const auto waitLater = [&](cl_event e) {
        if (!e)
            return;
        if (device.Async)
            addPending(e);
        else if (cl_int rc = enqueueWait(e); rc != CL_SUCCESS)
            device.RecordError(rc);
    };
    switch (code) {
    case 1031:
        if (value == 0 || value == 1) {
            if (device.queue)
                if (cl_int rc = CL().clFinish(device.queue); rc != CL_SUCCESS)
                    device.RecordError(rc);
        } else if ((value == 3 || value == 4) && pointer) {
            waitLater(*static_cast<cl_event*>(pointer));
        } else if (value == 5 && pointer) {
            using FromSync = cl_event (*)(cl_context, void*, cl_int*);
            auto fn = reinterpret_cast<FromSync>(GetOpenCLExtensionFunction(
                device.VersionAtLeast(1, 2) ? device.programContext.platform : nullptr, "clCreateEventFromGLsyncKHR"));
            cl_int rc = CL_SUCCESS;
            cl_event e = fn(device.programContext.context, pointer, &rc);
            CheckCL(rc);
            if (!device.Async) {
                rc = enqueueWait(e);
                CL().clReleaseEvent(e);
                CheckCL(rc);
            } else {
                if (device.glSyncEvent)
                    CL().clReleaseEvent(device.glSyncEvent);
                device.glSyncEvent = e;
                device.glFlushPending = true;
            }
            device.glFinishPending = false;
        }
        break;
    case 1033: device.hooks.makeRoom = reinterpret_cast<OpenCLHooks::MakeRoomFn>(pointer); break;
    case 1034: device.hooks.glImage = reinterpret_cast<OpenCLHooks::ImageAllocFn>(pointer); break;
    case 1035: device.hooks.glImageFree = reinterpret_cast<OpenCLHooks::FreeFn>(pointer); break;
    case 1036: device.hooks.glBuffer = reinterpret_cast<OpenCLHooks::BufferAllocFn>(pointer); break;
    case 1037: device.hooks.glBufferFree = reinterpret_cast<OpenCLHooks::FreeFn>(pointer); break;
    case 1038: device.hooks.image = reinterpret_cast<OpenCLHooks::ImageAllocFn>(pointer); break;
    case 1039: device.hooks.imageFree = reinterpret_cast<OpenCLHooks::FreeFn>(pointer); break;
    case 1040: device.hooks.buffer = reinterpret_cast<OpenCLHooks::BufferAllocFn>(pointer); break;
    case 1041: device.hooks.anyFree = reinterpret_cast<OpenCLHooks::FreeFn>(pointer); break;
    case 1042: device.hooks.user = pointer; break;
    case 1057:
        if (pointer && *static_cast<cl_event*>(pointer))
            if (cl_int rc = CL().clWaitForEvents(1, static_cast<cl_event*>(pointer)); rc != CL_SUCCESS)
                device.RecordError(rc);
        break;
    case 1058:
        if (pointer)
            waitLater(*static_cast<cl_event*>(pointer));
        break;
    case 1059:
        if (pointer && *static_cast<cl_event*>(pointer))
            if (cl_int rc = CL().clSetUserEventStatus(*static_cast<cl_event*>(pointer), CL_COMPLETE); rc != CL_SUCCESS)
                device.RecordError(rc);
        break;
    case 1061:
        if (pointer)
            device.bufferCache.SetBudget(*static_cast<const uint64_t*>(pointer));
        break;
    case 1072:
        if (pointer)
            device.nativeFormat = *static_cast<const PixelFormat*>(pointer);
        device.nativeFormat.clamp = value != 0 ? 1 : 0;
        break;
    case 1100:
        device.programContext.compileFromSource = value != 0;
        if (value == 0)
            device.programContext.refusedCompiles = 0;
        break;
    default: break;
    }
}

} // namespace VQ::GPGPU
