// Running a CUDA program: the launch's buffers are checked and made ready,
// the kernel variant is chosen for the pixel format, and the program's launch
// callback (or the default launcher, which binds the buffers and the named
// values in order) queues one kernel on the device's stream.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLaunchKit.h"
#include "gpgpu/CudaProgram.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

// Reports under Driver_CU_RunProgram even when the check sits in Driver_CU_CheckRunArgs or the
// default launcher.
[[noreturn]] void Refuse(const char* reason) { throw VQ::Exception("Driver_CU_RunProgram", reason); }

// Rectangles exclude their x1 and y1 edges, so equal or reversed edges hold no pixel.
bool Empty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// Rounds v up to a multiple of m, 100 to 128 for 64; an m of 0 leaves v alone.
uint64_t RoundUp(uint64_t v, uint64_t m) { return m ? (v + m - 1) / m * m : v; }

// Events of a timed launch, destroyed on every way out.
struct TimingEvents {
    CUevent start = nullptr, end = nullptr;
    // Null handles are skipped, so an untimed launch, or one whose second event could not be
    // created, unwinds correctly.
    ~TimingEvents()
    {
        if (start)
            api.cuEventDestroy_v2(start);
        if (end)
            api.cuEventDestroy_v2(end);
    }
};

// Overwrites just the components the parameter carries; the others keep what the caller put in
// out, and a kind other than the three integer ones changes nothing.
void Read3(const KernelParam& p, uint64_t out[3])
{
    if (p.kind == KernelParam::kInt1)
        out[0] = uint32_t(p.value[0].i);
    else if (p.kind == KernelParam::kInt2)
        out[0] = uint32_t(p.value[0].i), out[1] = uint32_t(p.value[1].i);
    else if (p.kind == KernelParam::kInt3)
        out[0] = uint32_t(p.value[0].i), out[1] = uint32_t(p.value[1].i), out[2] = uint32_t(p.value[2].i);
}

bool Named(const KernelParam& p, const char* name) { return p.name && std::strcmp(p.name, name) == 0; }
bool Begins(const KernelParam& p, const char* prefix)
{
    return p.name && std::strncmp(p.name, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// Works in three passes: check and map the inputs, upload them, then look for inputs still without
// memory. The ownership test precedes the cast to CUDABuffer, which is valid only for records this
// device made.
void Driver_CU_CheckRunArgs(Host* host, CUDADevice& device, Buffer* output, Buffer* const* inputs, uint64_t count)
{
    device.MakeCurrent();
    if (output && output->usage == kUsageRead)
        Refuse("output is read-only");
    for (uint64_t i = 0; i < count; ++i) {
        Buffer* in = inputs[i];
        if (!in)
            Refuse("missing input");
        // A caller's own kind-0 prefix has no room for device memory.
        if (!device.ownRecords.count(in))
            Refuse("input is not a CUDA buffer");
        if (in->kind != kKindHost) {
            device.MakeCurrent();
            static_cast<CUDABuffer*>(in)->Map(device);
        }
    }
    for (uint64_t i = 0; i < count; ++i)
        Driver_CU_SetStorage(host, &device, inputs[i], kModeToDeviceReadOnly);
    for (uint64_t i = 0; i < count; ++i) {
        auto* in = static_cast<CUDABuffer*>(inputs[i]);
        if ((in->kind == kKindImage || in->kind == kKindLinear) && Empty(in->rect) && !in->devicePointer) {
            // Kernels always get a valid address: one stand-by pixel.
            device.interopBuffers.remove(in);
            // The one-pixel rectangle sits at the lowest corner of the coordinate range. It
            // replaces the empty rectangle in the record itself, so a later launch no longer takes
            // this branch for the buffer.
            in->rect = Rect{INT_MIN, INT_MIN, INT_MIN + 1, INT_MIN + 1};
            CUDABuffer::AllocateStorage(host, device, in, kUsageReadWrite);
        }
    }
}

int32_t Driver_CU_RunProgram(Host* host, void* dev, void* program, const Rect* region, Buffer* output,
                             Buffer* const* inputs, uint64_t count, const KernelParam* parameters)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    // Nothing to draw is not an error: an empty region or a null program returns 0 before any
    // buffer is touched.
    if (!region || Empty(*region) || !program)
        return 0;
    // The record lookup comes first, so the cast is reached only for this device's own buffers. A
    // foreign output ends the call quietly with 0, whereas a foreign input throws.
    if (output && (!device.ownRecords.count(output) || !static_cast<CUDABuffer*>(output)->devicePointer))
        return 0;
    if (output && output->kind != kKindHost) {
        device.MakeCurrent();
        static_cast<CUDABuffer*>(output)->Map(device);
    }
    Driver_CU_CheckRunArgs(host, device, output, inputs, count);
    if (output)
        device.MarkUsed(output);
    for (uint64_t i = 0; i < count; ++i)
        device.MarkUsed(inputs[i]);
    device.MakeCurrent();

    // Kernel selection works on a copy, which is also what the launch callback receives, so the
    // choice for this format is not written into the caller's record.
    CUDAProgram copy = *static_cast<CUDAProgram*>(program);
    const Buffer* target = output ? output : (count ? inputs[0] : nullptr);
    if (!target)
        Refuse("missing input");
    PixelFormat chosen = target->format;
    // A positive formatSelection is a 1-based input number: 2 takes the format of inputs[1] and
    // needs count to be at least 2. Zero keeps the target's format.
    if (copy.formatSelection > 0) {
        if (static_cast<uint64_t>(copy.formatSelection) > count)
            Refuse("missing input");
        chosen = inputs[copy.formatSelection - 1]->format;
    } else if (copy.formatSelection < 0) {
        // Starting from the target's format, the lowest type value wins, and among equal types the
        // higher channel count. On a full tie the earlier choice stays.
        for (uint64_t i = 0; i < count; ++i) {
            const PixelFormat& f = inputs[i]->format;
            if (f.type < chosen.type || (f.type == chosen.type && f.channels > chosen.channels))
                chosen = f;
        }
    }
    Driver_CU_ConversionKernelName(copy, chosen);

    TimingEvents events;
    if (device.timing) {
        CudaCheck(api.cuEventCreate(&events.start, 0));
        CudaCheck(api.cuEventCreate(&events.end, 0));
        // Recorded on the stream before the launch callback runs, so it marks the point ahead of
        // the kernel.
        CudaCheck(api.cuEventRecord(events.start, device.Stream()));
    }
    const LaunchCallback launch = copy.launchCallback ? copy.launchCallback : &Driver_CU_DefaultLaunch;
    const int32_t result = launch(host, &device, &copy, region, output, inputs, count, parameters);
    if (device.timing)
        device.RecordKernelTime(events.start, events.end);

    auto* out = static_cast<CUDABuffer*>(output);
    // The kernel wrote to linear device memory; an output with a mapped array needs the pixels
    // copied there as well. This must follow the launch, or the array would receive the old
    // contents.
    if (out && out->mappedArray && out->mappedArray->Get()) {
        CUDA_MEMCPY2D copy2d;
        // Zeroing also sets the source and destination offsets to 0, so the copy starts at the
        // first pixel of both.
        std::memset(&copy2d, 0, sizeof copy2d);
        copy2d.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        copy2d.srcDevice = out->devicePointer;
        copy2d.srcPitch = static_cast<size_t>(out->rowStride);
        copy2d.dstMemoryType = CU_MEMORYTYPE_ARRAY;
        copy2d.dstArray = out->mappedArray->Get();
        // Widened to 64 bits before subtracting, because the distance between two int32 edges can
        // exceed an int32.
        copy2d.WidthInBytes = static_cast<size_t>(int64_t(out->rect.x1) - out->rect.x0) * BufferPixelBytes(out);
        copy2d.Height = static_cast<size_t>(int64_t(out->rect.y1) - out->rect.y0);
        CudaCheck(device.Async ? api.cuMemcpy2DAsync_v2(&copy2d, device.Stream()) : api.cuMemcpy2D_v2(&copy2d));
    }
    device.RaiseDeferredError();
    return result;
}

// Kernel arguments go out in a fixed order: the record for bound.Out(), one record per input, then
// the named values in list order. A kernel's parameter list has to match that order.
int32_t Driver_CU_DefaultLaunch(Host* host, void* dev, void* prog, const Rect* region, Buffer* output,
                                Buffer* const* inputs, uint64_t count, const KernelParam* parameters)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    const CUDAProgram& program = *static_cast<const CUDAProgram*>(prog);
    const Binding bound(output, inputs, count);
    // Without an output, one buffer fewer counts as an input. Driver_CU_RunProgram refuses a
    // launch with neither output nor inputs, so count - 1 does not wrap when called from there.
    const uint64_t inputCount = output ? count : count - 1;

    // Records and values live until the launch call returns.
    std::deque<Texture> textures;
    // arguments holds addresses of elements in these containers. Appending to a deque leaves
    // existing elements in place, where a growing vector would move them and leave the addresses
    // dangling.
    std::deque<std::array<int32_t, 4>> values;
    std::deque<uint64_t> pointers;
    std::deque<std::shared_ptr<BufferRef>> scratch;
    std::vector<void*> arguments;

    textures.emplace_back();
    textures.back().SetData(bound.Out(), program.pixelScale, program.pixelClamp);
    arguments.push_back(&textures.back().record);
    for (uint64_t i = 0; i < inputCount; ++i) {
        textures.emplace_back();
        textures.back().SetClamp(bound.In(i), device.major, CU_TR_FILTER_MODE_POINT, false, program.pixelScale,
                                 program.pixelClamp);
        arguments.push_back(&textures.back().record);
    }

    uint64_t maxThreads = static_cast<uint64_t>(std::max<int64_t>(device.maxThreadsPerBlock, 1));
    int kernelLimit = 0;
    // The kernel's own limit can only lower the device's: 1024 and 512 give 512. If the query
    // fails, the device limit stands.
    if (api.cuFuncGetAttribute(&kernelLimit, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, program.function) ==
            CUDA_SUCCESS &&
        kernelLimit > 0)
        maxThreads = std::min<uint64_t>(maxThreads, uint64_t(kernelLimit));
    const uint64_t width = uint64_t(int64_t(region->x1) - region->x0);
    const uint64_t height = uint64_t(int64_t(region->y1) - region->y0);
    uint64_t global[3] = {width, height, 1};
    uint64_t local[3] = {0, 0, 0};
    bool localGiven = false;
    // Sizes are read in a pass of their own because the globalmem entries below scale with the
    // final grid, wherever "global" and "local" stand in the list.
    for (const KernelParam* p = parameters; p && p->kind != KernelParam::kEnd; ++p) {
        if (Named(*p, "global"))
            Read3(*p, global);
        else if (Named(*p, "local")) {
            uint64_t l[3] = {local[0], local[1], local[2]};
            Read3(*p, l);
            if (p->kind >= KernelParam::kInt1 && p->kind <= KernelParam::kInt3) {
                local[0] = l[0], local[1] = l[1], local[2] = l[2];
                // Clearing the components not given makes a later "local" replace an earlier one
                // completely instead of mixing with it.
                if (p->kind == KernelParam::kInt1)
                    local[1] = local[2] = 0;
                else if (p->kind == KernelParam::kInt2)
                    local[2] = 0;
                localGiven = true;
            }
        }
    }
    if (localGiven) {
        // A width of 100 with a block of 16 becomes 112 threads, or 7 blocks. Zeros are turned
        // into 1 only afterwards, so an unset component causes no rounding.
        if (local[0])
            global[0] = RoundUp(global[0], local[0]);
        if (local[1])
            global[1] = RoundUp(global[1], local[1]);
        for (uint64_t& l : local)
            if (l == 0)
                l = 1;
    } else {
        // An explicit size below 256 that differs from the region's width skips this and gets
        // blocks of one, keeping its exact thread count. Otherwise a width of 1000 becomes 1024,
        // in 16 blocks of 64, so threads past the region's edge run too.
        if (global[0] >= 256 || global[0] == width) {
            global[0] = RoundUp(global[0], 64);
            local[0] = std::min<uint64_t>(maxThreads, device.maxBlockDim[0] < 64 ? uint64_t(device.maxBlockDim[0]) : 64);
            // Needed when a limit made the block something other than a divisor of 64: with 48,
            // 1024 threads grow to 1056.
            global[0] = RoundUp(global[0], local[0]);
        }
        if (global[1] >= 256 || global[1] == height) {
            global[1] = RoundUp(global[1], 64);
            // The y block is also held to what the x block leaves of the thread limit: with 1024
            // threads and 64 in x, 16 remain, so 1024 rows make 64 blocks.
            local[1] = std::min<uint64_t>(maxThreads, device.maxBlockDim[1] < 64 ? uint64_t(device.maxBlockDim[1]) : 64);
            if (local[0])
                local[1] = std::min<uint64_t>(local[1], std::max<uint64_t>(maxThreads / local[0], 1));
            global[1] = RoundUp(global[1], local[1]);
        }
        // Without any block size the launch would have none: every
        // dimension then gets blocks of one.
        for (uint64_t& l : local)
            if (l == 0)
                l = 1;
    }
    LaunchDims dims;
    for (int i = 0; i < 3; ++i) {
        dims.block[i] = static_cast<uint32_t>(local[i]);
        dims.grid[i] = static_cast<uint32_t>(global[i] / local[i]);
    }

    uint32_t sharedBytes = 0;
    uint64_t writeMask = 0;
    for (const KernelParam* p = parameters; p && p->kind != KernelParam::kEnd; ++p) {
        if (Named(*p, "global") || Named(*p, "local"))
            continue;
        // Float values are read through the integer member, so their bits pass to the kernel
        // unconverted.
        const int32_t* v = &p->value[0].i;
        switch (p->kind) {
        case KernelParam::kFloat1: case KernelParam::kFloat2: case KernelParam::kFloat3: case KernelParam::kFloat4:
        case KernelParam::kInt3: case KernelParam::kInt4:
            values.push_back({v[0], v[1], v[2], v[3]});
            arguments.push_back(values.back().data());
            break;
        case KernelParam::kInt1:
        case KernelParam::kInt2: {
            const bool two = p->kind == KernelParam::kInt2;
            if (Named(*p, "localmem")) {
                // Adds to the launch's shared memory and pushes no kernel argument; several
                // entries sum up. The pair 16 and 64 adds 1024 bytes.
                sharedBytes += static_cast<uint32_t>(two ? int64_t(v[0]) * v[1] : v[0]);
            } else if (Begins(*p, "globalmem")) {
                // For globalmem0, 1 and 2 the value is bytes per thread along x, y or z: 16 with
                // 1024 threads in y asks for 16384 bytes. Other names starting with globalmem give
                // the total directly.
                uint64_t size = static_cast<uint64_t>(two ? int64_t(v[0]) * v[1] : int64_t(v[0]));
                const uint64_t f = Named(*p, "globalmem0")   ? uint64_t(dims.grid[0]) * dims.block[0]
                                   : Named(*p, "globalmem1") ? uint64_t(dims.grid[1]) * dims.block[1]
                                   : Named(*p, "globalmem2") ? uint64_t(dims.grid[2]) * dims.block[2]
                                                             : 1;
                size *= f;
                // The byte count becomes the int32 width of a one-row, one-byte-per-pixel buffer,
                // so it has to fit.
                if (size > uint64_t(INT32_MAX))
                    throw std::bad_alloc();
                scratch.push_back(std::make_shared<BufferRef>(&CudaDriver(), host, &device));
                const Rect rect{0, 0, static_cast<int32_t>(size), 1};
                PixelFormat format;
                format.channels = 1;
                format.type = PixelFormat::kU8;
                format.order = 27;
                format.flags = 2;
                format.white = 0;
                scratch.back()->buffer = Driver_CU_CreateTempBuffer(host, &device, &rect, &format, kUsageReadWrite);
                device.MarkUsed(scratch.back()->buffer);
                // The address is stored in its own element because the launch takes a pointer to
                // each argument's value, here the device pointer.
                pointers.push_back(static_cast<CUDABuffer*>(scratch.back()->buffer)->devicePointer);
                arguments.push_back(&pointers.back());
            } else if (!two && Begins(*p, "outputs")) {
                // The first value - 1 inputs are written too (none for 0 or 1).
                const int32_t n = v[0] - 1;
                // A value of 3 gives n = 2 and mask binary 11, the first two inputs. From 64 on
                // the mask is set whole, since shifting a 64-bit value by 64 is undefined.
                writeMask = n <= 0 ? 0 : n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
            } else if (!two && Begins(*p, "writemask")) {
                // Replaces the mask rather than adding to it, so the last "outputs" or "writemask"
                // entry decides. Neither becomes a kernel argument.
                writeMask = uint32_t(v[0]);
            } else {
                values.push_back({v[0], two ? v[1] : 0, 0, 0});
                arguments.push_back(values.back().data());
            }
            break;
        }
        default: break;
        }
    }
    // Runs after the parameter pass because only then is writeMask final. It stops at 64 inputs,
    // the width of the mask.
    for (uint64_t i = 0; i < inputCount && i < 64; ++i) {
        const Buffer* in = bound.In(i);
        const bool written = (writeMask >> i) & 1;
        if (written && in->usage == kUsageRead)
            Refuse("input is read-only");
        if (!written && in->usage == kUsageWrite)
            Refuse("input is write-only");
    }
    LaunchKernel(device, program, dims, arguments, sharedBytes);
    return 0;
}

} // namespace VQ::GPGPU
