// The host-memory driver: kind-0 records over host memory, the pixel copy
// with channel-order and half/float conversion, and host programs run as the
// first processor variant that fits, band by band on the host's threads.
#include "gpgpu/HostDriver.h"

#include <cstring>
#include <limits>
#include <new>

#include "gpgpu/DriverRects.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/HalfFloat.h"
#include "host/Exception.h"
#include "base/HostServices.h"

namespace VQ::GPGPU {

namespace HostImage {

// Bytes per row, rounded up to a multiple of 16: five pixels of three one-byte channels take 15
// bytes and get a stride of 16. An empty or inverted width counts as 0 and gives stride 0.
int64_t RowStrideFor(const IP::Rect& rect, const IP::PixelFormat& format)
{
    const int64_t width = rect.x1 > rect.x0 ? int64_t(rect.x1) - rect.x0 : 0;
    const int64_t element = ElementBytes(format.type);
    // A channel count read from a caller's record may be anything: keep the
    // product within what a row stride can hold.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 4;
    if (format.channels > static_cast<uint64_t>(kMax))
        throw std::bad_alloc();
    const int64_t pixel = static_cast<int64_t>(format.channels) * element;
    // Dividing instead of multiplying keeps the test itself from overflowing, and the 15 held back
    // leaves room for the rounding below. A pixel size of 0 would divide by zero, so it is tested
    // first.
    if (pixel != 0 && width > (kMax - 15) / pixel)
        throw std::bad_alloc();
    return (width * pixel + 15) & ~int64_t(15);
}

// Derives stride and size from the record's rect and format, which the caller must have set, then
// fills in the remaining storage fields. Host access is begun before the block is locked, and the
// block belongs to the record until Driver_CPU_FreeBuffer.
uint8_t* Allocate(Host* host, Buffer* record)
{
    const int64_t stride = RowStrideFor(record->rect, record->format);
    const int64_t height = record->rect.y1 > record->rect.y0 ? int64_t(record->rect.y1) - record->rect.y0 : 0;
    if (stride != 0 && height > std::numeric_limits<int64_t>::max() / stride)
        throw std::bad_alloc();
    record->kind = kKindHost;
    record->rowStride = stride;
    record->hostBlock = host->AllocMemory(static_cast<uint64_t>(stride * height));
    host->BeginHostAccess(record->hostBlock);
    record->data = host->LockMemory(record->hostBlock);
    return record->data;
}

// A null hostBlock marks the pixels as borrowed: Driver_CPU_FreeBuffer then deletes only the
// record, and Driver_CPU_SetStorage does nothing.
void Wrap(Host*, void*, Buffer* record, void* data, int64_t rowStride)
{
    record->data = static_cast<uint8_t*>(data);
    record->rowStride = rowStride;
    record->kind = kKindHost;
    record->hostBlock = nullptr;
}

} // namespace HostImage

// The device is just a heap copy of the processor's feature bits, which Driver_CPU_RunProgram
// reads back to choose a variant.
void* Driver_CPU_CreateDevice(Host*, const IP::Rect*, const IP::PixelFormat*, void*, int32_t, const char*)
{
    return new uint32_t(GetCpuFeatures());
}

void Driver_CPU_DestroyDevice(Host*, void* device) { delete static_cast<uint32_t*>(device); }

int32_t Driver_CPU_GetInfo(Host* host, void*, int32_t key, void*)
{
    switch (key) {
    case kInfoBuffersOnly:
    case kInfoThreadSafe:
    case kInfo1049:
    case kInfoDefinesInOptions:
    case kInfo1052:
    case kInfoAlwaysOne:
        return 1;
    case kInfoMaxImageWidth:
    case kInfoMaxImageHeight:
        return 2147483647;
    case kInfoDeviceCount:
        // The host's thread count is the basis for the device count reported here.
        return CappedAnswer(host->ThreadCount(), nullptr);
    default:
        return -1;
    }
}

Buffer* Driver_CPU_CreateTempBuffer(Host* host, void*, const IP::Rect* rect, const IP::PixelFormat* format, int32_t)
{
    auto* record = new Buffer;
    record->rect = *rect;
    record->format = *format;
    try {
        HostImage::Allocate(host, record);
    } catch (...) {
        // No caller has seen the record yet, so it must be deleted here when the allocation fails.
        delete record;
        throw;
    }
    return record;
}

// The caller keeps ownership of data and must keep it alive as long as the record is used. The
// copy accepts a negative rowStride, where each following row lies at a lower address.
Buffer* Driver_CPU_WrapHostMemory(Host* host, void* device, const IP::Rect* rect, const IP::PixelFormat* format,
                                  void* data, int32_t rowStride)
{
    auto* record = new Buffer;
    record->rect = *rect;
    record->format = *format;
    HostImage::Wrap(host, device, record, data, rowStride);
    return record;
}

void Driver_CPU_FreeBuffer(Host* host, void*, Buffer* buffer)
{
    if (!buffer)
        return;
    if (buffer->hostBlock)
        host->FreeMemory(buffer->hostBlock);
    delete buffer;
}

void Driver_CPU_SetStorage(Host* host, void*, Buffer* buffer, int32_t mode)
{
    if (!buffer || !buffer->hostBlock)
        return;
    if (mode == kModeBeginHostAccess)
        host->BeginHostAccess(buffer->hostBlock);
    else if (mode == kModeEndHostAccess)
        host->EndHostAccess(buffer->hostBlock);
}

namespace {

[[noreturn]] void CopyRefused(const char* reason) { throw VQ::Exception("Driver_CPU_CopyBuffer", reason); }

// True when the order byte names each of the four memory positions once.
bool IsPermutation(uint8_t order)
{
    // The byte holds four two-bit positions, the first in the top bits. 0x1B reads as 0, 1, 2, 3
    // and sets all four bits of seen (15); 0x00 names position 0 four times and leaves 1.
    unsigned seen = 0;
    for (int c = 0; c < 4; ++c)
        seen |= 1u << ((order >> (6 - 2 * c)) & 3);
    return seen == 15;
}

// Read-only description of one copy, shared by all bands. S and D have equal sizes by the time a
// band runs, and map[j] is the source element that goes to destination element j.
struct CopyJob {
    const Buffer* s;
    const Buffer* d;
    IP::Rect S, D;
    int map[4];
    bool swizzle;
    int64_t pixelBytes;
};

template <class T>
void SwizzleRow(const uint8_t* src, uint8_t* dst, int64_t width, const int* map)
{
    const T* s = reinterpret_cast<const T*>(src);
    T* d = reinterpret_cast<T*>(dst);
    for (int64_t x = 0; x < width; ++x, s += 4, d += 4) {
        // All four elements are read before any is written, so a pixel can be reordered in place.
        const T a = s[map[0]], b = s[map[1]], c = s[map[2]], e = s[map[3]];
        d[0] = a;
        d[1] = b;
        d[2] = c;
        d[3] = e;
    }
}

// Converts one row element by element. With swizzle a pixel is taken as exactly four elements;
// without it the row is one flat run of width * channels elements.
template <class From, class To, class Convert>
void ConvertRow(const uint8_t* src, uint8_t* dst, int64_t width, int64_t channels, const int* map, bool swizzle,
                Convert convert)
{
    const From* s = reinterpret_cast<const From*>(src);
    To* d = reinterpret_cast<To*>(dst);
    if (swizzle) {
        for (int64_t x = 0; x < width; ++x, s += 4, d += 4)
            for (int j = 0; j < 4; ++j)
                d[j] = convert(s[map[j]]);
    } else {
        for (int64_t i = 0, n = width * channels; i < n; ++i)
            d[i] = convert(s[i]);
    }
}

// Copies band i of n. The bounds come from i * rows / n, so neighbouring bands meet without gap or
// overlap: 10 rows in 4 bands give 0-2, 2-5, 5-7 and 7-10, each end exclusive.
void CopyBand(const CopyJob& job, uint64_t i, uint64_t n)
{
    const Buffer& s = *job.s;
    const Buffer& d = *job.d;
    const int64_t hD = int64_t(job.D.y1) - job.D.y0;
    const int64_t first = job.D.y0 + static_cast<int64_t>(i * static_cast<uint64_t>(hD) / n);
    const int64_t last = job.D.y0 + static_cast<int64_t>((i + 1) * static_cast<uint64_t>(hD) / n);
    // With more bands than rows some bands are empty.
    if (last <= first)
        return;
    const int64_t width = int64_t(job.D.x1) - job.D.x0;
    const int64_t channels = static_cast<int64_t>(s.format.channels);
    const int64_t srcBytes = channels * ElementBytes(s.format.type);
    const int64_t dstBytes = channels * ElementBytes(d.format.type);
    const int64_t sourceRow = job.S.y0 + (first - job.D.y0);
    // Rectangles are in image coordinates while data points at the top left corner of the record's
    // own rect, so that corner is subtracted before scaling by pixel size and stride.
    const uint8_t* src = s.data + (job.S.x0 - s.rect.x0) * srcBytes + (sourceRow - s.rect.y0) * s.rowStride;
    uint8_t* dst = d.data + (job.D.x0 - d.rect.x0) * dstBytes + (first - d.rect.y0) * d.rowStride;
    const int64_t rows = last - first;

    if (s.format.type == d.format.type && !job.swizzle) {
        const int64_t rowBytes = width * srcBytes;
        // Only when the copied row fills the whole stride on both sides are the rows contiguous.
        // Otherwise a single block move would also overwrite padding or pixels beside the
        // rectangle.
        if (s.rowStride == d.rowStride && s.rowStride > 0 && rowBytes == d.rowStride) {
            std::memmove(dst, src, static_cast<size_t>(rows * rowBytes));
            return;
        }
        for (int64_t y = 0; y < rows; ++y, src += s.rowStride, dst += d.rowStride)
            std::memmove(dst, src, static_cast<size_t>(rowBytes));
        return;
    }
    for (int64_t y = 0; y < rows; ++y, src += s.rowStride, dst += d.rowStride) {
        if (s.format.type == d.format.type) {
            // Reordering moves whole elements without interpreting them, so only their size
            // matters.
            switch (ElementBytes(s.format.type)) {
            case 1:
                SwizzleRow<uint8_t>(src, dst, width, job.map);
                break;
            case 2:
                SwizzleRow<uint16_t>(src, dst, width, job.map);
                break;
            default:
                SwizzleRow<uint32_t>(src, dst, width, job.map);
                break;
            }
        } else if (s.format.type == IP::PixelFormat::kHalf) {
            ConvertRow<uint16_t, float>(src, dst, width, channels, job.map, job.swizzle, &HalfToFloat);
        } else {
            // Driver_CPU_CopyBuffer lets through no differing types except half and float, so what
            // remains here is float to half.
            ConvertRow<float, uint16_t>(src, dst, width, channels, job.map, job.swizzle, &FloatToHalf);
        }
    }
}

int64_t CopyBandLoop(Host*, uint64_t i, uint64_t n, uint64_t, void* user)
{
    CopyBand(*static_cast<const CopyJob*>(user), i, n);
    return 0;
}

} // namespace

// Checks everything before the first byte is written, because CopyBand does no checking of its
// own. Then it splits the destination rows over the host's threads.
void Driver_CPU_CopyBuffer(Host* host, void*, const IP::Rect* sourceRect, const IP::Rect* destinationRect, Buffer* s,
                           Buffer* d)
{
    if (!s || !d || !sourceRect || !destinationRect)
        CopyRefused("missing buffer");
    // A record of another kind is skipped silently, not refused with an exception.
    if (s->kind != kKindHost || d->kind != kKindHost)
        return;
    if (s->format.channels != d->format.channels)
        throw VQ::Exception("Channel mismatch");
    const int32_t ts = s->format.type, td = d->format.type;
    const bool halfFloat = (ts == IP::PixelFormat::kHalf && td == IP::PixelFormat::kFloat) ||
                           (ts == IP::PixelFormat::kFloat && td == IP::PixelFormat::kHalf);
    if (ts != td && !halfFloat)
        throw VQ::Exception("Data type mismatch");
    // Equal but unknown types pass the test above; with an element size of 0 the copy would move
    // nothing and look successful.
    if (ElementBytes(ts) == 0)
        CopyRefused("unknown data type");

    CopyJob job{s, d, *sourceRect, *destinationRect, {0, 1, 2, 3}, false, 0};
    const IP::Rect& S = job.S;
    const IP::Rect& D = job.D;
    // An empty region does nothing; otherwise both rectangles must be the
    // same size and lie inside their records, since the copy walks the
    // destination and reads the source row for row, pixel for pixel.
    if (IsEmptyRect(D) || IsEmptyRect(S))
        return;
    // Widened to 64 bits because the difference of two extreme 32-bit coordinates does not fit in
    // 32.
    if (int64_t(S.x1) - S.x0 != int64_t(D.x1) - D.x0 || int64_t(S.y1) - S.y0 != int64_t(D.y1) - D.y0)
        CopyRefused("source and destination differ in size");
    if (!RectContains(s->rect, S) || !RectContains(d->rect, D))
        CopyRefused("rectangle outside the buffer");
    if (!s->data || !d->data)
        CopyRefused("buffer without pixels");

    // Orders matter for four-channel pixels only: a single channel has no
    // order, and two or three channels cannot be rewritten as four elements.
    const int64_t channels = static_cast<int64_t>(s->format.channels);
    if (s->format.order != d->format.order && channels != 1) {
        if (channels != 4)
            CopyRefused("channel order differs on pixels without four channels");
        // A repeated position would leave some map entry at its initial value and duplicate or
        // lose a channel.
        if (!IsPermutation(s->format.order) || !IsPermutation(d->format.order))
            CopyRefused("invalid channel order");
        // Pairs the positions that both orders give for the same channel c. Source 0x1B (0, 1, 2,
        // 3) and destination 0x93 (2, 1, 0, 3) give map {2, 1, 0, 3}: destination element 0 is
        // read from source element 2.
        for (int c = 0; c < 4; ++c)
            job.map[(d->format.order >> (6 - 2 * c)) & 3] = (s->format.order >> (6 - 2 * c)) & 3;
        job.swizzle = true;
    }
    // Row offsets in 64 bits; a row must fit its record's stride.
    const int64_t width = int64_t(D.x1) - D.x0;
    // Strides are compared by magnitude, since a negative one is valid.
    if (channels > (int64_t(1) << 32) || width * channels * ElementBytes(td) > (d->rowStride < 0 ? -d->rowStride : d->rowStride) ||
        width * channels * ElementBytes(ts) > (s->rowStride < 0 ? -s->rowStride : s->rowStride))
        CopyRefused("row longer than its stride");

    // A single row is not worth splitting and runs on the calling thread. Otherwise the count 0
    // leaves the number of bands to the host. The job lives on this stack frame, so ParallelFor
    // must not return before its bands are done.
    if (int64_t(S.y1) - S.y0 < 2)
        CopyBand(job, 0, 1);
    else
        host->ParallelFor(&CopyBandLoop, &job, 0);
}

// Nothing is compiled: source is already a table of ProgramVariant entries and is itself the
// program handle. It must outlive the handle, and there is nothing to free afterwards, hence
// NoFreeProgram.
void* Driver_CPU_BuildProgram(Host*, void*, const void* source, uint64_t, const char*, const IP::KernelParam*)
{
    return const_cast<void*>(source);
}

namespace {

void* BuildProgramText(Host* host, void* device, const char* source, const char*, const char* options,
                       const IP::KernelParam* constants)
{
    return Driver_CPU_BuildProgram(host, device, source, 0, options, constants);
}

// Arguments of one run, shared read-only by its bands. The pointers are borrowed from the caller
// of Driver_CPU_RunProgram.
struct Launch {
    void* device;
    VariantFunction function;
    IP::Rect region;
    Buffer* output;
    Buffer* const* inputs;
    uint64_t count;
    const IP::KernelParam* parameters;
};

// Runs the variant on one horizontal slice of the region, with x0 and x1 unchanged. Rows 100 to
// 107 in two bands become 100-103 and 103-107. With more bands than rows the function also
// receives slices where y0 equals y1.
int64_t RunBand(Host* host, uint64_t i, uint64_t n, uint64_t extra, void* user)
{
    const Launch& l = *static_cast<const Launch*>(user);
    IP::Rect band = l.region;
    const int64_t h = int64_t(l.region.y1) - l.region.y0;
    band.y0 = static_cast<int32_t>(l.region.y0 + static_cast<int64_t>(i * static_cast<uint64_t>(h) / n));
    band.y1 = static_cast<int32_t>(l.region.y0 + static_cast<int64_t>((i + 1) * static_cast<uint64_t>(h) / n));
    l.function(host, l.device, l.output, l.inputs, l.count, l.parameters, &band, extra);
    return 0;
}

} // namespace

// Turns every outcome into a result code, so no exception leaves this function, including those
// that ParallelFor passes on.
int32_t Driver_CPU_RunProgram(Host* host, void* device, void* program, const IP::Rect* region, Buffer* output,
                              Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters)
{
    try {
        // Tested before the program is looked at, so an empty region succeeds even with a null
        // program.
        if (!region || IsEmptyRect(*region))
            return kRunDone;
        // Without a device no feature is assumed, and only a variant with mask 0 can match.
        const uint32_t features = device ? *static_cast<const uint32_t*>(device) : 0;
        const auto* v = static_cast<const ProgramVariant*>(program);
        if (!v)
            throw VQProcessorItemError();
        // The first entry whose required bits are all present wins, so tables must list more
        // demanding variants first. With features 5, mask 3 fails (3 & 5 is 1) and mask 4 matches.
        // The kVariantEnd entry is needed to stop the search.
        for (; v->mask != kVariantEnd; ++v)
            if ((v->mask & features) == v->mask)
                break;
        // No fitting variant, or one without a function, ends in the catch-all below as
        // kRunFailed.
        if (v->mask == kVariantEnd || !v->function)
            throw VQProcessorItemError();
        Launch launch{device, v->function, *region, output, inputs, count, parameters};
        host->ParallelFor(&RunBand, &launch, 0);
        return kRunDone;
    } catch (const VQ::Interrupted&) {
        return kRunInterrupted;
    } catch (const std::bad_alloc&) {
        return kRunOutOfMemory;
    } catch (...) {
        return kRunFailed;
    }
}

namespace {
void Nothing(Host*, void*) {}
void NoControl(Host*, void*, int32_t, int32_t, void*) {}
void* NoContext(Host*) { return nullptr; }
void NoRestore(Host*, void*) {}
void NoThreadContexts(Host*) {}
bool AnyFormat(Host*, void*, const IP::PixelFormat*, int32_t) { return true; }
Buffer* NoBuffer(Host*, void*, const IP::Rect*, const IP::PixelFormat*, void*, int32_t, int32_t) { return nullptr; }
void NoAccess(Host*, void*, Buffer*) {}
void NoClear(Host*, void*, const IP::Rect*, Buffer*) {}
// Answers -1, as Driver_CPU_GetInfo does for a key it does not know.
int32_t NoBufferInfo(Host*, void*, Buffer*, int32_t, void*) { return -1; }
void NoBufferControl(Host*, void*, Buffer*, int32_t, int32_t, void*) {}
void NoFreeProgram(Host*, void*, void*) {}
int32_t NoProgramInfo(Host*, void*, void*, int32_t, void*) { return -1; }
void NoSetProgramInfo(Host*, void*, void*, int32_t, int32_t, void*) {}

constexpr DriverOps kHostDriver{
    &Driver_CPU_CreateDevice,
    &Driver_CPU_DestroyDevice,
    &Nothing,  // BeginUse
    &Nothing,  // Activate
    &Nothing,  // EndUse
    &Nothing,  // ReleaseCaches
    &Driver_CPU_GetInfo,
    &NoControl,
    &NoContext,
    &NoRestore,
    &NoThreadContexts,
    &AnyFormat,
    &Driver_CPU_CreateTempBuffer,
    &Driver_CPU_WrapHostMemory,
    &NoBuffer,
    nullptr,  // CreateMeshBuffer
    &Driver_CPU_FreeBuffer,
    &NoAccess,
    &NoAccess,
    &Driver_CPU_SetStorage,
    &Driver_CPU_CopyBuffer,
    &NoClear,
    &NoBufferInfo,
    &NoBufferControl,
    &Driver_CPU_BuildProgram,
    &BuildProgramText,
    &NoFreeProgram,
    &NoProgramInfo,
    &NoSetProgramInfo,
    &Driver_CPU_RunProgram,
    nullptr,  // RunProgramEx
};
} // namespace

// The table is a constant with static storage, so callers may keep its address for the life of the
// process.
const DriverOps& HostDriver() { return kHostDriver; }

} // namespace VQ::GPGPU
