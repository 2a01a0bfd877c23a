// The filter record as any editor may fill it: depth, mode, planes, image
// size and filter rectangle (16- or 32-bit), filter case, tile size, the
// procedures and suites present or missing, and what each advanceState
// answers (its code, buffers left null, another rectangle or plane range,
// rows shorter or longer than asked). The editor here sizes every buffer to
// exactly what it reports, so a read or write past what it handed out is an
// AddressSanitizer error; the run must end with a result code, never a
// crash, and give back every buffer and handle it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/Registry.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;

namespace {

// The input, read from the front; zeros once it runs out.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
    int32_t I32() { return int32_t(uint32_t(U16()) | (uint32_t(U16()) << 16)); }
    bool Bit() { return U8() & 1; }
};

// A coordinate: mostly small, now and then one of the extremes.
int32_t Coordinate(Bytes& b)
{
    const uint8_t kind = b.U8();
    switch (kind % 8) {
    case 0: return INT32_MIN;
    case 1: return INT32_MAX;
    case 2: return b.I32();
    case 3: return -int32_t(b.U8());
    default: return int32_t(b.U8() % 80);
    }
}

struct Editor {
    Bytes* input = nullptr;
    FilterRecord record{};
    BigDocumentStruct big{};
    // The buffers of the last answer, each exactly as large as reported.
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    uint8_t* mask = nullptr;
    int liveBuffers = 0;
    int calls = 0;
    int64_t served = 0;
};
Editor* editor = nullptr;

VRect Asked(const Rect16& r16, const VRect& r32)
{
    return editor->big.PluginUsing32BitCoordinates ? r32 : VRect{r16.top, r16.left, r16.bottom, r16.right};
}

void Report(Rect16& r16, VRect& r32, const VRect& r)
{
    if (editor->big.PluginUsing32BitCoordinates)
        r32 = r;
    else
        r16 = {int16_t(r.top), int16_t(r.left), int16_t(r.bottom), int16_t(r.right)};
}

// One buffer for a request: rows of the reported row bytes (at least one
// byte in all), filled with a pattern the plug-in may read.
uint8_t* Serve(Bytes& b, Rect16& r16, VRect& r32, int32_t planes, int32_t& rowBytes, int32_t sample)
{
    VRect r = Asked(r16, r32);
    if (!(r.top < r.bottom && r.left < r.right))
        return nullptr;
    const uint8_t how = b.U8();
    if (how % 16 == 1)
        return nullptr;  // noErr but no buffer
    if (how % 16 == 2)
        r.bottom -= 1;  // another rectangle than asked
    if (how % 16 == 3)
        r.right += 1;
    const int64_t w = int64_t(r.right) - r.left, h = int64_t(r.bottom) - r.top;
    int64_t row = w * planes * sample;
    switch ((how >> 4) % 8) {
    case 1: row -= 1; break;
    case 2: row = 1; break;
    case 3: row = -100000; break;
    case 4: row += 13; break;
    default: break;
    }
    Report(r16, r32, r);
    if (row > INT32_MAX || row < INT32_MIN)
        row = INT32_MAX;
    rowBytes = int32_t(row);
    const int64_t bytes = h > 0 && row > 0 ? h * row : 1;
    // An editor's memory ends somewhere: 64 MiB over the whole run here.
    if (bytes > (int64_t(1) << 24) || editor->served + bytes > (int64_t(1) << 26))
        return nullptr;
    editor->served += bytes;
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
    std::memset(p, 0x5A, size_t(bytes));
    return p;
}

int32_t Sample()
{
    const int32_t d = editor->record.depth;
    return d == 16 ? 2 : d == 32 ? 4 : 1;
}

OSErr Advance()
{
    Editor& e = *editor;
    Bytes& b = *e.input;
    FilterRecord& f = e.record;
    if (++e.calls > 4000)
        return -1;
    std::free(e.in);
    std::free(e.out);
    std::free(e.mask);
    e.in = e.out = e.mask = nullptr;
    f.inData = f.outData = f.maskData = nullptr;
    const uint8_t answer = b.U8();
    if (answer % 32 == 1)
        return -4321;
    if (answer % 32 == 2)
        ++f.inLoPlane;  // another plane range than asked
    const int32_t sample = Sample();
    e.in = Serve(b, f.inRect, e.big.inRect32, f.inHiPlane - f.inLoPlane + 1, f.inRowBytes, sample);
    e.out = Serve(b, f.outRect, e.big.outRect32, f.outHiPlane - f.outLoPlane + 1, f.outRowBytes, sample);
    e.mask = Serve(b, f.maskRect, e.big.maskRect32, 1, f.maskRowBytes, 1);
    f.inData = e.in;
    f.outData = e.out;
    f.maskData = e.mask;
    return noErr;
}

OSErr Allocate(uint32_t size, BufferID* id)
{
    if (size > (1u << 26))
        return memFullErr;
    *id = static_cast<BufferID>(std::malloc(size ? size : 1));
    ++editor->liveBuffers;
    return noErr;
}
Ptr LockBuffer(BufferID id, Boolean) { return reinterpret_cast<Ptr>(id); }
void UnlockBuffer(BufferID) {}
void FreeBuffer(BufferID id)
{
    std::free(id);
    --editor->liveBuffers;
}
Boolean Abort() { return Boolean(editor->input->U8() == 0xFF); }
void ProgressCall(int32_t, int32_t) {}

// Colour conversions that leave the colours as they are.
SPErr Convert8(ColorSpaceID, ColorSpaceID, Color8*, int16_t) { return 0; }
SPErr Convert16(ColorSpaceID, ColorSpaceID, Color16*, int16_t) { return 0; }

PSColorSpaceSuite1 colours{};
PSChannelPortsSuite2 ports{};
uint8_t suites = 0;
SPErr Acquire(const char* name, int32_t, const void** suite)
{
    if (std::strcmp(name, kColorSpaceSuite) == 0 && (suites & 1)) {
        *suite = (suites & 2) ? nullptr : &colours;
        return 0;
    }
    // A channel-ports suite without its procedures.
    if (std::strcmp(name, kChannelPortsSuite) == 0 && (suites & 4)) {
        *suite = &ports;
        return 0;
    }
    return -1;
}
SPErr Release(const char*, int32_t) { return 0; }
SPBasicSuite basic{Acquire, Release};

// The host's render: copies its input, so that output writes happen.
struct CopyHost : Host {
    bool alpha = false;
    bool HasAlpha() const override { return alpha; }
};

void FreeHandle(Handle h)
{
    if (!h)
        return;
    std::free(*h);
    std::free(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VQ::Registry::MemoryStore store;
    Host::registryStore = &store;
    Bytes b{data, size};
    Editor e;
    e.input = &b;
    editor = &e;
    BufferProcs buffers{2, 5, Allocate, LockBuffer, UnlockBuffer, FreeBuffer, nullptr};
    uint8_t errorText[256] = {};

    FilterRecord& f = e.record;
    const uint8_t depths[] = {0, 8, 16, 32, 7, 64, 1, 24};
    const uint8_t flags = b.U8();
    f.imageMode = int16_t(int8_t(b.U8()));
    f.depth = b.Bit() ? b.I32() : depths[b.U8() % 8];
    f.planes = int16_t(b.Bit() ? int16_t(b.U16()) : int16_t(b.U8() % 8));
    f.imageSize = {Coordinate(b), Coordinate(b)};
    f.filterRect = {int16_t(Coordinate(b)), int16_t(Coordinate(b)), int16_t(Coordinate(b)), int16_t(Coordinate(b))};
    e.big.imageSize32 = {Coordinate(b), Coordinate(b)};
    e.big.filterRect32 = {Coordinate(b), Coordinate(b), Coordinate(b), Coordinate(b)};
    f.bigDocumentData = (flags & 1) ? &e.big : nullptr;
    f.filterCase = int16_t(b.U8() % 9);
    f.haveMask = b.Bit();
    f.outTileWidth = int16_t(b.U16());
    f.outTileHeight = int16_t(b.U16());
    f.supportsAlternateLayouts = b.Bit();
    f.inColumnBytes = b.Bit() ? b.I32() : 0;
    f.inPlaneBytes = b.Bit() ? b.I32() : 0;
    f.maxSpace = 1 << 30;
    f.advanceState = (flags & 2) ? nullptr : Advance;
    f.abortProc = (flags & 4) ? nullptr : Abort;
    f.progressProc = (flags & 4) ? nullptr : ProgressCall;
    const uint8_t procs = b.U8();
    if (procs & 1)
        buffers.allocateProc = nullptr;
    if (procs & 2)
        buffers.lockProc = nullptr;
    if (procs & 4)
        buffers.freeProc = nullptr;
    f.bufferProcs = (procs & 8) ? nullptr : &buffers;
    f.errorString = (flags & 8) ? nullptr : errorText;
    suites = b.U8();
    colours = {};
    if (suites & 8)
        colours.Convert8 = Convert8;
    if (suites & 16)
        colours.Convert16 = Convert16;
    f.sSPBasic = (flags & 16) ? nullptr : &basic;
    const bool alpha = flags & 32;

    intptr_t slot = 0;
    for (const int16_t selector : {filterSelectorPrepare, filterSelectorStart, filterSelectorContinue}) {
        int16_t result = 0;
        CopyHost host;
        host.alpha = alpha;
        host.Attach(&f, false, &slot, &result, "Tessaray Velura");
        host.registryKey = "Software\\Tessaray\\Velura PS\\";
        host.Dispatch(selector);
        if (result != noErr)
            break;
    }
    std::free(e.in);
    std::free(e.out);
    std::free(e.mask);
    // The plug-in's own handles (the editor offers no handle procedures).
    FreeHandle(reinterpret_cast<Handle>(slot));
    FreeHandle(f.parameters);
    editor = nullptr;
    // Every buffer taken from the editor was given back, unless it could
    // not be (no free procedure at all).
    if (e.liveBuffers != 0 && buffers.freeProc && (procs & 8) == 0)
        std::abort();
    return 0;
}
