/*
 * Plays the editor's side of the filter plug-in interface in memory, so that tests can drive a
 * plug-in's entry point and look at what it did. Run sends one selector, and RunFilter sends the
 * usual sequence of them. While the plug-in works it calls back into the free functions here,
 * which find their editor through TestEditor::current and log into its lists. Pixels travel either
 * through Advance, which copies between the document and guarded buffers, or through channel
 * ports, which reach samples directly. A start or continue call reads from a snapshot and writes
 * to the document; on success the result is mixed in through the selection, on failure the
 * snapshot is put back.
 */
#include "editor/TestEditor.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include "ps/ModalWindow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

namespace VQ::Testing {

// The callbacks are plain functions without a context argument, so this pointer is their way to
// the editor. Run sets it for the length of one selector and clears it again, so the callbacks
// work only inside Run and one editor runs at a time.
TestEditor* TestEditor::current = nullptr;

namespace {

// Brings a sample to a scale where white is 1.0. At 16 bits white is 32768, not 65535, so 16384
// reads as 0.5. Floats pass unchanged and may lie outside 0 to 1. The memcpy lets p be unaligned.
double ReadSample(const uint8_t* p, int32_t bits)
{
    if (bits == 8)
        return *p / 255.0;
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 32768.0;
    }
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Depth changes of the editor: to nearest.
void CopySample(const uint8_t* s, int32_t a, uint8_t* d, int32_t b)
{
    // Equal depths copy the bytes untouched, so a float above 1 or below 0 survives; only a real
    // change of depth clamps.
    if (a == b) {
        std::memcpy(d, s, size_t(a / 8));
        return;
    }
    // Without the clamp a float of 1.2 would become 306 at 8 bits and wrap to 50 in the cast.
    const double v = std::clamp(ReadSample(s, a), 0.0, 1.0);
    if (b == 8) {
        *d = uint8_t(std::lround(v * 255));
    } else if (b == 16) {
        const uint16_t x = uint16_t(std::lround(v * 32768));
        std::memcpy(d, &x, 2);
    } else {
        const float f = float(v);
        std::memcpy(d, &f, 4);
    }
}

// Writes white in the scale ReadSample uses, so padding reads back as 1.0 at 8, 16 and 32 bits.
void Pad(uint8_t* d, int32_t bits)
{
    if (bits == 8)
        *d = 255;
    else if (bits == 16) {
        const uint16_t v = 0x8000;
        std::memcpy(d, &v, 2);
    } else {
        const float v = 1;
        std::memcpy(d, &v, 4);
    }
}

// What stands behind the opaque port handles the plug-in holds: a plane of a document, a
// document's selection, or memory of its own when doc is null. Ports made by BuildChannels belong
// to the editor and go in FreePorts; those made by NewPort live until DisposePort.
struct Port {
    Document* doc = nullptr;
    // A port over the document's selection (8 bits) instead of a plane.
    bool selection = false;
    int32_t plane = 0;
    // Where the document's first pixel lies in port coordinates. With left at 10, a request for x
    // 12 reaches column 2.
    int32_t top = 0, left = 0;
    // A port of the plug-in's own (New): one plane of its own memory.
    std::vector<uint8_t> own;
    // Bounds of the port's own memory, right and bottom exclusive; used when doc is null.
    VRect ownRect{0, 0, 0, 0};
    int32_t ownDepth = 8;
};

// Reads see the source, which a filter run leaves as it was until the
// editor takes the result; writes go to the document.
Document* Source(Port* p)
{
    // Only ports over the editor's own document are redirected, and only during a run. Layer
    // images are read directly, and a port with its own memory yields null, which PortSample takes
    // as the sign to use that memory.
    TestEditor* e = TestEditor::current;
    return e && e->running && p->doc == &e->document ? &e->original : p->doc;
}

// Finds the address of one sample, or null outside the bounds. The document is passed apart from
// the port so that one port can read the snapshot and write the document. bits is set even when
// the answer is null, since callers need the depth for padding and for their checks.
uint8_t* PortSample(Port* p, int32_t x, int32_t y, int32_t& bits, Document* doc)
{
    if (doc) {
        const int32_t dx = x - p->left, dy = y - p->top;
        bits = p->selection ? 8 : doc->bits;
        if (dx < 0 || dy < 0 || dx >= doc->width || dy >= doc->height)
            return nullptr;
        if (p->selection)
            return doc->selection.data() + size_t(dy) * size_t(doc->width) + size_t(dx);
        return doc->At(dx, dy, p->plane);
    }
    bits = p->ownDepth;
    if (x < p->ownRect.left || y < p->ownRect.top || x >= p->ownRect.right || y >= p->ownRect.bottom)
        return nullptr;
    // Rows are packed without gaps. For a 16-bit port with left 2, right 6 and top 1, the point x
    // 3, y 2 lies at (1 * 4 + 1) * 2 = 10 bytes.
    return p->own.data() +
           (size_t(y - p->ownRect.top) * size_t(p->ownRect.right - p->ownRect.left) + size_t(x - p->ownRect.left)) *
               size_t(bits / 8);
}

// The strides and the offset count bits, so they are summed before the division to bytes. With
// colBits 24 and bitOffset 8, x 2 in row 0 gives 56 bits, byte 7: the second sample of the third
// pixel. The 64-bit coordinates keep the bit count of large images from overflowing.
uint8_t* MemoryAt(const PixelMemoryDesc* m, int64_t x, int64_t y)
{
    return static_cast<uint8_t*>(m->data) + (y * m->rowBits + x * m->colBits + m->bitOffset) / 8;
}

SPErr ReadScaled(ChannelReadPort port, VRect* r, const PSScaling* scaling, const PixelMemoryDesc* m)
{
    TestEditor* e = TestEditor::current;
    e->calls.push_back("ReadScaledPixels");
    // The call is logged before the refusal, so a test can still see that the plug-in tried.
    if (e->refuseReads)
        return -1;
    Port* p = reinterpret_cast<Port*>(port);
    const VRect& s = scaling->sourceRect;
    const VRect& d = scaling->destinationRect;
    // The lower limit of 1 avoids a division by zero for an empty destination.
    const double fy = double(s.bottom - s.top) / std::max(1, d.bottom - d.top);
    const double fx = double(s.right - s.left) / std::max(1, d.right - d.left);
    // The read rectangle is in destination coordinates moved as the source.
    const int32_t oy = s.top - scaling->destinationRect.top, ox = s.left - scaling->destinationRect.left;
    for (int32_t y = r->top; y < r->bottom; ++y)
        for (int32_t x = r->left; x < r->right; ++x) {
            // Takes the nearest lower source sample, without averaging. With source rows 100 to
            // 200 and destination rows 0 to 50, fy is 2 and oy is 100, so y 110 reads row 10 * 2 +
            // 100 = 120. floor keeps rounding downwards for positions before the source's start,
            // where a plain cast would round towards zero.
            const int32_t sy = int32_t(std::floor((y - oy - d.top) * fy)) + s.top;
            const int32_t sx = int32_t(std::floor((x - ox - d.left) * fx)) + s.left;
            int32_t bits = 8;
            const uint8_t* src = PortSample(p, sx, sy, bits, Source(p));
            uint8_t* dst = MemoryAt(m, x - r->left, y - r->top);
            // A position outside the port is no error when reading: it gives white, and the read
            // goes on. WriteBase refuses such a position instead.
            if (src)
                CopySample(src, bits, dst, m->depth);
            else
                Pad(dst, m->depth);
        }
    return 0;
}

SPErr ReadLevel(ChannelReadPort port, int32_t level, VRect* r, const PixelMemoryDesc* m)
{
    TestEditor* e = TestEditor::current;
    e->calls.push_back("ReadPixelsFromLevel");
    // Only the full-size level exists; a request for a smaller one fails like a refused read.
    if (e->refuseReads || level != 0)
        return -1;
    Port* p = reinterpret_cast<Port*>(port);
    for (int32_t y = r->top; y < r->bottom; ++y)
        for (int32_t x = r->left; x < r->right; ++x) {
            int32_t bits = 8;
            const uint8_t* src = PortSample(p, x, y, bits, Source(p));
            // This read does not convert depths, unlike ReadScaled. A port has one depth
            // throughout, so a mismatch shows at the first pixel, before anything is written to m.
            if (bits != m->depth)
                return -1;
            uint8_t* dst = MemoryAt(m, x - r->left, y - r->top);
            if (src)
                std::memcpy(dst, src, size_t(bits / 8));
            else
                Pad(dst, bits);
        }
    return 0;
}

SPErr WriteBase(ChannelWritePort port, VRect* r, const PixelMemoryDesc* m)
{
    TestEditor::current->calls.push_back("WritePixelsToBaseLevel");
    Port* p = reinterpret_cast<Port*>(port);
    for (int32_t y = r->top; y < r->bottom; ++y)
        for (int32_t x = r->left; x < r->right; ++x) {
            int32_t bits = 8;
            // Passes the port's own document rather than Source(p), so the write lands in the
            // document while reads in the same run go on seeing the snapshot.
            uint8_t* dst = PortSample(p, x, y, bits, p->doc);
            // The first pixel outside the port ends the call; pixels before it, in row order, have
            // already been written.
            if (!dst)
                return -1;
            CopySample(MemoryAt(m, x - r->left, y - r->top), m->depth, dst, bits);
        }
    return 0;
}

// Makes a port with memory of its own, zero-filled by the resize. The plug-in owns it and gives it
// back through DisposePort. doc stays null, which is what sends PortSample to this memory.
SPErr NewPort(ChannelReadPort* port, const VRect* r, int32_t depth, Boolean)
{
    auto* p = new Port;
    p->ownRect = *r;
    p->ownDepth = depth;
    p->own.resize(size_t(r->bottom - r->top) * size_t(r->right - r->left) * size_t(depth / 8));
    *port = reinterpret_cast<ChannelReadPort>(p);
    TestEditor::current->calls.push_back("New");
    return 0;
}

SPErr DisposePort(ChannelReadPort* port)
{
    // The handle is set to null afterwards, so disposing of the same variable twice deletes null,
    // which does nothing.
    delete reinterpret_cast<Port*>(*port);
    *port = nullptr;
    TestEditor::current->calls.push_back("Dispose");
    return 0;
}

// Filled by position, so the order must follow the suite's declaration. The three null entries are
// functions this editor does not provide.
const PSChannelPortsSuite2 kPorts = {nullptr, nullptr, nullptr, ReadLevel, WriteBase, ReadScaled, NewPort, DisposePort};

// Colours of the suite: grey <-> RGB, a simple CMYK model (white is no ink)
// and the editor's own Lab: L = green, a and b half the distance of red and
// blue from green around the middle value (128 at 8 bits, 16384 at 16).
template <class T>
void ConvertColours(ColorSpaceID from, ColorSpaceID to, T (*c)[4], int16_t n, double white)
{
    // Rounding up makes the middle a whole number: 127.5 becomes 128.
    const double middle = std::ceil(white / 2);
    for (int16_t i = 0; i < n; ++i) {
        double r, g, b;
        // Converts in place, so the source is first read into r, g and b before s is overwritten.
        // Grey sits in slot 3, RGB and Lab in slots 1 to 3 with slot 0 zero, and CMYK fills all
        // four.
        T* s = c[i];
        if (from == plugIncolorServicesGraySpace)
            r = g = b = s[3];
        else if (from == plugIncolorServicesLabSpace) {
            g = s[1];
            // Undoes the halving done when converting to Lab. At 8 bits, L 100 with a 138 gives
            // red 100 + 2 * 10 = 120.
            r = std::clamp(s[1] + 2 * (s[2] - middle), 0.0, white);
            b = std::clamp(s[1] + 2 * (s[3] - middle), 0.0, white);
        } else if (from == plugIncolorServicesCMYKSpace) {
            // The components are stored inverted, so the black slot acts as a brightness that
            // scales the other three: at full value it leaves them alone, at 0 it makes black.
            const double k = s[3] / white;
            r = s[0] * k, g = s[1] * k, b = s[2] * k;
        } else
            r = s[1], g = s[2], b = s[3];
        if (to == plugIncolorServicesGraySpace) {
            s[0] = s[1] = s[2] = 0;
            // The weights add up to 10, so white stays white. Pure red at 8 bits gives 765 / 10 =
            // 76.5, rounded to 77.
            s[3] = T(std::lround((3 * r + 6 * g + b) / 10));
        } else if (to == plugIncolorServicesLabSpace) {
            s[0] = 0;
            s[1] = T(std::lround(g));
            // The clamp matters at the top end: red 255 with green 0 gives 128 + 127.5, which
            // rounds to 256 and would wrap to 0 at 8 bits.
            s[2] = T(std::clamp(double(std::lround(middle + (r - g) / 2)), 0.0, white));
            s[3] = T(std::clamp(double(std::lround(middle + (b - g) / 2)), 0.0, white));
        } else if (to == plugIncolorServicesCMYKSpace) {
            // The brightest component becomes the black slot and the others are stored relative to
            // it. At 8 bits, 200, 100, 50 becomes 255, 128, 64 with 200 in slot 3; converting back
            // gives 200, 100, 50 again.
            const double k = std::max({r, g, b});
            s[3] = T(std::lround(k));
            // For black k is 0 and the ratio has no value, so the three colour slots are set to no
            // ink and slot 3 alone carries the black.
            s[0] = T(k > 0 ? std::lround(r * white / k) : white);
            s[1] = T(k > 0 ? std::lround(g * white / k) : white);
            s[2] = T(k > 0 ? std::lround(b * white / k) : white);
        } else {
            s[0] = 0;
            s[1] = T(std::lround(r)), s[2] = T(std::lround(g)), s[3] = T(std::lround(b));
        }
    }
}

SPErr Convert8(ColorSpaceID from, ColorSpaceID to, Color8* c, int16_t n)
{
    TestEditor::current->calls.push_back("Convert8");
    ConvertColours<uint8_t>(from, to, c, n, 255);
    return 0;
}
SPErr Convert16(ColorSpaceID from, ColorSpaceID to, Color16* c, int16_t n)
{
    TestEditor::current->calls.push_back("Convert16");
    // White is 32768, the same 16-bit scale as in ReadSample.
    ConvertColours<uint16_t>(from, to, c, n, 32768);
    return 0;
}

PSColorSpaceSuite1 MakeColourSuite()
{
    // The empty braces null every member, so a suite function not assigned below is a null pointer
    // rather than garbage.
    PSColorSpaceSuite1 s{};
    s.Convert8 = Convert8;
    s.Convert16 = Convert16;
    return s;
}
const PSColorSpaceSuite1 kColours = MakeColourSuite();

SPErr Acquire(const char* name, int32_t version, const void** suite)
{
    TestEditor* e = TestEditor::current;
    e->calls.push_back(std::string("AcquireSuite ") + name);
    // The scripting side is asked first, so a name it answers never reaches the two suites below.
    if (const void* scripting = e->scripting.Suite(name, version)) {
        *suite = scripting;
        return 0;
    }
    static const PSChannelPortsSuite2 noPorts{};
    static const PSColorSpaceSuite1 noColours{};
    // Name and version must both match. Beyond a plain refusal, a test can have two odd answers:
    // nullSuites reports success with a null suite, and emptySuites hands out a suite whose
    // functions are all null. nullSuites wins when both are set.
    if (e->offerChannelPorts && std::strcmp(name, kChannelPortsSuite) == 0 && version == 2) {
        *suite = e->nullSuites ? nullptr : e->emptySuites ? &noPorts : &kPorts;
        return 0;
    }
    if (e->offerColourSpace && std::strcmp(name, kColorSpaceSuite) == 0 && version == 1) {
        *suite = e->nullSuites ? nullptr : e->emptySuites ? static_cast<const void*>(&noColours) : &kColours;
        return 0;
    }
    return -1;
}
SPErr Release(const char* name, int32_t)
{
    TestEditor::current->calls.push_back(std::string("ReleaseSuite ") + name);
    return 0;
}
SPBasicSuite kBasic = {Acquire, Release};

OSErr Allocate(uint32_t size, BufferID* id)
{
    TestEditor* e = TestEditor::current;
    // Refused requests count too, and the first is number 1, so refuseAllocation can pick out a
    // request by its place in the run.
    const int number = ++e->allocations;
    // A budget of 0 means no limit. A request that fits exactly is granted: with a budget of 1000
    // and 600 bytes out, 400 passes and 401 is refused.
    if ((e->budget && e->bytesOut + size > e->budget) || (e->refuseAllocation && e->refuseAllocation(size, number))) {
        ++e->refusals;
        return memFullErr;
    }
    void* p = std::malloc(size);
    // A real shortage of memory gives the same error but does not count as a refusal.
    if (!p)
        return memFullErr;
    *id = static_cast<BufferID>(p);
    ++e->liveBuffers;
    // Freeing passes only the id, so the size is remembered here to give the bytes back to the
    // budget.
    e->bufferSizes[*id] = size;
    e->bytesOut += size;
    e->peakBytesOut = std::max(e->peakBytesOut, e->bytesOut);
    return noErr;
}
// The id is the address itself, so locking is only a cast and a buffer stays in place for its
// whole life.
Ptr LockBuffer(BufferID id, Boolean) { return reinterpret_cast<Ptr>(id); }
void UnlockBuffer(BufferID) {}
void FreeBuffer(BufferID id)
{
    TestEditor* e = TestEditor::current;
    // Returns the recorded size to the budget, so that a later Allocate may use it and Space
    // reports it as free.
    if (auto it = e->bufferSizes.find(id); it != e->bufferSizes.end()) {
        e->bytesOut -= it->second;
        e->bufferSizes.erase(it);
    }
    std::free(id);
    --e->liveBuffers;
}
// What is left of the budget (everything up to the largest 32-bit answer
// without one).
int32_t Space()
{
    const TestEditor* e = TestEditor::current;
    // A fixed answer set by the test wins over both the budget and spaceSaysLargest.
    if (e->spaceSays)
        return *e->spaceSays;
    if (!e->budget || e->spaceSaysLargest)
        return INT32_MAX;
    // The inner min keeps the difference from going below zero: a budget of 1000 with 600 out
    // gives 400, and with 1200 out gives 0. The outer one keeps the answer within 32 bits.
    return int32_t(std::min<uint64_t>(INT32_MAX, e->budget - std::min(e->budget, e->bytesOut)));
}
BufferProcs kBuffers = {2, 5, Allocate, LockBuffer, UnlockBuffer, FreeBuffer, Space};

// A negative size is treated as 0, since the cast to size_t would otherwise turn it into a huge
// one.
Handle NewH(int32_t size) { return NewScriptHandle(std::vector<uint8_t>(size_t(std::max(size, 0)))); }
void DisposeH(Handle h) { DisposeScriptHandle(h); }
int32_t SizeH(Handle h) { return reinterpret_cast<ScriptHandle*>(h)->size; }
// Resizing keeps the bytes that fit and zero-fills the rest.
OSErr SetSizeH(Handle h, int32_t size)
{
    if (size < 0)
        return memFullErr;
    auto* s = reinterpret_cast<ScriptHandle*>(h);
    // Asks for at least one byte, because realloc with 0 may free the block and answer null, which
    // would look like a failure.
    char* block = static_cast<char*>(std::realloc(s->data, size_t(std::max(size, 1))));
    // A failed realloc leaves the old block alone, and data and size are not yet changed, so the
    // handle stays usable.
    if (!block)
        return memFullErr;
    // Must come before s->size is updated, since the old size marks where the new bytes begin.
    if (size > s->size)
        std::memset(block + s->size, 0, size_t(size - s->size));
    s->data = block;
    s->size = size;
    return noErr;
}
Ptr LockH(Handle h, Boolean)
{
    // The count lets a test see unbalanced locks. The address is read from the handle at each
    // lock, because SetSizeH may have moved the block.
    ++reinterpret_cast<ScriptHandle*>(h)->locks;
    return *h;
}
void UnlockH(Handle h) { --reinterpret_cast<ScriptHandle*>(h)->locks; }
HandleProcs kHandles = {1, 6, NewH, DisposeH, SizeH, SetSizeH, LockH, UnlockH};

Boolean Abort()
{
    TestEditor* e = TestEditor::current;
    ++e->abortCalls;
    e->calls.push_back("abortProc");
    // Once reached, the abort stays: with abortAtCall at 3, calls 1 and 2 go on and the third and
    // later ones answer true. At 0 the plug-in is never stopped.
    return e->abortAtCall > 0 && e->abortCalls >= e->abortAtCall;
}

void ProgressCall(int32_t done, int32_t total)
{
    TestEditor::current->progress.push_back({done, total});
    TestEditor::current->calls.push_back("progressProc");
}

VRect Requested(const Rect16& r16, const VRect& r32, bool big)
{
    // The plug-in says through its 32-bit flag which set of rectangles it filled in; the other set
    // is ignored, and the callers work in 32 bits either way.
    return big ? r32 : VRect{r16.top, r16.left, r16.bottom, r16.right};
}

// A buffer of size bytes between guard bytes; answers where its pixels go.
uint8_t* Guarded(std::vector<uint8_t>& buffer, size_t size)
{
    // Every caller writes each byte between the guards, so only the guards
    // are set: filling the whole buffer first doubled the editor's share of
    // a tiled run.
    buffer.resize(size + 2 * TestEditor::kGuard);
    // Both guards are set at each call, because a new size puts the rear one in another place. The
    // pointer returned holds until the buffer is next resized or swapped.
    std::memset(buffer.data(), TestEditor::kGuardByte, TestEditor::kGuard);
    std::memset(buffer.data() + TestEditor::kGuard + size, TestEditor::kGuardByte, TestEditor::kGuard);
    return buffer.data() + TestEditor::kGuard;
}

// Fills buffer with rows of r's planes lo..hi (255 padding outside).
void Serve(Document& doc, const VRect& r, int32_t lo, int32_t hi, std::vector<uint8_t>& buffer, int32_t& rowBytes)
{
    // hi is inclusive, so planes 0 to 2 make n 3. A row 4 pixels wide at 16 bits then takes 4 * 3
    // * 2 = 24 bytes.
    const int32_t n = hi - lo + 1, w = r.right - r.left, h = r.bottom - r.top;
    const size_t sample = doc.Sample();
    rowBytes = int32_t(size_t(w) * size_t(n) * sample);
    uint8_t* pixels = Guarded(buffer, size_t(rowBytes) * size_t(h));
    // Rows inside the document with every plane are copied whole.
    const bool whole = n == doc.planes && r.left >= 0 && r.right <= doc.width;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = pixels + size_t(y) * size_t(rowBytes);
        const int32_t dy = r.top + y;
        // The fast copy relies on the document storing a pixel's planes side by side. Rows above
        // or below the document go to the loop underneath, which pads them.
        if (whole && dy >= 0 && dy < doc.height) {
            std::memcpy(row, doc.At(r.left, dy, 0), size_t(rowBytes));
            continue;
        }
        for (int32_t x = 0; x < w; ++x)
            for (int32_t p = 0; p < n; ++p) {
                // Samples are interleaved in the served planes only: with n 3 and one byte per
                // sample, plane index 1 of pixel 2 is at byte 7.
                uint8_t* d = row + (size_t(x) * size_t(n) + size_t(p)) * sample;
                const int32_t dx = r.left + x;
                if (dx < 0 || dy < 0 || dx >= doc.width || dy >= doc.height)
                    std::memset(d, 255, sample);
                else
                    std::memcpy(d, doc.At(dx, dy, lo + p), sample);
            }
    }
}

// Adds the time of its scope to the editor's own.
struct EditorTime {
    TestEditor* editor;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Being a destructor it runs on every way out of the scope, so the early returns of Advance
    // are timed too. A null editor switches it off.
    ~EditorTime()
    {
        if (editor)
            editor->editorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Finishes the previous request, then serves the next one from the record's rectangles. The order
// matters: the guard check and the copy of the output need the old buffers as the plug-in left
// them, and Serve overwrites those further down.
OSErr Advance()
{
    TestEditor* e = TestEditor::current;
    const EditorTime timed{e};
    Document& doc = e->document;
    FilterRecord& f = e->record;
    ++e->advanceCalls;
    e->calls.push_back("advanceState");
    if (!e->GuardsIntact())
        ++e->guardFaults;
    // The last output request's buffer goes into the document.
    if (e->outPending) {
        // Uses the rectangle and planes remembered when the buffer was served, because by now the
        // record already holds the plug-in's next request.
        const VRect& r = e->servedOut;
        const int32_t n = e->servedOutHi - e->servedOutLo + 1, w = r.right - r.left;
        const size_t sample = doc.Sample();
        const bool whole = n == doc.planes && r.left >= 0 && r.right <= doc.width;
        for (int32_t y = r.top; y < r.bottom; ++y) {
            const uint8_t* row =
                e->outBuffer.data() + TestEditor::kGuard + size_t(y - r.top) * size_t(w) * size_t(n) * sample;
            // Such rows were only padding when served and have no place in the document.
            if (y < 0 || y >= doc.height)
                continue;
            if (whole) {
                std::memcpy(doc.At(r.left, y, 0), row, size_t(w) * size_t(n) * sample);
                continue;
            }
            for (int32_t x = r.left; x < r.right; ++x)
                for (int32_t p = 0; p < n; ++p)
                    if (x >= 0 && x < doc.width)
                        std::memcpy(doc.At(x, y, e->servedOutLo + p),
                                    row + (size_t(x - r.left) * size_t(n) + size_t(p)) * sample, sample);
        }
        e->outPending = false;
    }
    if (e->freshBuffers)
        for (std::vector<uint8_t>* b : {&e->inBuffer, &e->outBuffer, &e->maskBuffer}) {
            if (b->empty())
                continue;
            // Moves each buffer to a new address and spoils the old block before it is freed, so a
            // pointer kept from an earlier call no longer shows the current pixels. The contents
            // are carried over because the input may be reused below without being served again.
            std::vector<uint8_t> fresh(*b);
            std::fill(b->begin(), b->end(), uint8_t(0x5A));
            b->swap(fresh);
        }
    const bool big = e->big.PluginUsing32BitCoordinates != 0;
    const VRect in = Requested(f.inRect, e->big.inRect32, big);
    const VRect out = Requested(f.outRect, e->big.outRect32, big);
    const VRect mask = Requested(f.maskRect, e->big.maskRect32, big);
    // A side for which nothing is requested this time stays null, rather than pointing at the
    // previous buffer.
    f.inData = f.outData = f.maskData = nullptr;
    if (!(in.top >= in.bottom || in.left >= in.right)) {
        // The plane range is inclusive, so inHiPlane may be at most planes - 1. The refusal comes
        // after the previous output has been taken into the document.
        if (f.inHiPlane >= doc.planes || f.inLoPlane > f.inHiPlane)
            return -1;
        // During a run the snapshot does not change, so asking again for the same rectangle and
        // planes can reuse the buffer. Outside a run the document may change between calls, which
        // is why inHeld is set only while running.
        const bool same = e->running && e->inHeld && in == e->servedIn && f.inLoPlane == e->servedInLo &&
                          f.inHiPlane == e->servedInHi;
        if (same) {
            f.inRowBytes = int32_t(size_t(in.right - in.left) * size_t(f.inHiPlane - f.inLoPlane + 1) * doc.Sample());
        } else {
            // Reading the snapshot keeps output already taken from one tile out of the input of
            // its neighbours.
            Serve(e->running ? e->original : doc, in, f.inLoPlane, f.inHiPlane, e->inBuffer, f.inRowBytes);
            e->servedIn = in;
            e->servedInLo = f.inLoPlane;
            e->servedInHi = f.inHiPlane;
            e->inHeld = e->running;
        }
        f.inData = e->inBuffer.data() + TestEditor::kGuard;
    }
    if (!(out.top >= out.bottom || out.left >= out.right)) {
        if (f.outHiPlane >= doc.planes || f.outLoPlane > f.outHiPlane)
            return -1;
        // The buffer starts out with the document's present pixels, not the snapshot's. Whatever
        // the plug-in leaves unwritten therefore goes back unchanged, and a second pass over an
        // area sees the first one's output.
        Serve(doc, out, f.outLoPlane, f.outHiPlane, e->outBuffer, f.outRowBytes);
        e->outPending = true;
        e->servedOut = out;
        e->servedOutLo = f.outLoPlane;
        e->servedOutHi = f.outHiPlane;
        f.outData = e->outBuffer.data() + TestEditor::kGuard;
    }
    // Without a selection maskData stays null even if a mask rectangle was asked for.
    if (!(mask.top >= mask.bottom || mask.left >= mask.right) && !doc.selection.empty()) {
        const int32_t w = mask.right - mask.left;
        const size_t size = size_t(w) * size_t(mask.bottom - mask.top);
        uint8_t* pixels = Guarded(e->maskBuffer, size);
        std::memset(pixels, 255, size);
        for (int32_t y = mask.top; y < mask.bottom; ++y)
            for (int32_t x = mask.left; x < mask.right; ++x)
                if (x >= 0 && y >= 0 && x < doc.width && y < doc.height)
                    pixels[size_t(y - mask.top) * size_t(w) + size_t(x - mask.left)] =
                        doc.selection[size_t(y) * size_t(doc.width) + size_t(x)];
        f.maskData = pixels;
        f.maskRowBytes = w;
    }
    // Runs last, so the test's hook sees the record complete with data pointers and row sizes.
    if (e->answer)
        e->answer(f);
    return noErr;
}

} // namespace

double Document::Value(int32_t x, int32_t y, int32_t plane) { return ReadSample(At(x, y, plane), bits); }

bool TestEditor::GuardsIntact() const
{
    for (const std::vector<uint8_t>* b : {&inBuffer, &outBuffer, &maskBuffer}) {
        // An empty buffer has not been served yet and has no guards.
        if (b->empty())
            continue;
        // Walks inwards from both ends at once: i 0 compares the first and the last byte. This
        // relies on Guarded sizing the vector to exactly the pixels and two guards.
        for (size_t i = 0; i < kGuard; ++i)
            if ((*b)[i] != kGuardByte || (*b)[b->size() - 1 - i] != kGuardByte)
                return false;
    }
    return true;
}

TestEditor::TestEditor(Document& doc) : document(doc) {}

TestEditor::~TestEditor()
{
    // What the plug-in left with the editor: its data block, the parameter
    // handle and the recorded descriptor.
    for (Handle h : {reinterpret_cast<Handle>(data), record.parameters, scripting.parameters.descriptor}) {
        if (!h)
            continue;
        // The recorded descriptor is a script handle in either case. The data block and parameters
        // are script handles only if the handle procedures were offered, so offerHandleProcs must
        // not change between the run and the end of the editor.
        if (offerHandleProcs || h == scripting.parameters.descriptor) {
            DisposeScriptHandle(h);
        } else {
            // The plug-in's own stand-in: the data pointer first.
            std::free(*h);
            std::free(h);
        }
    }
    FreePorts();
}

// Port and writePort of a channel are the same object, so it is deleted once, through port.
// Afterwards documentInfo_ points at nothing valid until BuildChannels fills it again.
void TestEditor::FreePorts()
{
    for (ReadChannelDesc& c : channels_)
        delete reinterpret_cast<Port*>(c.port);
    channels_.clear();
    for (auto& list : layerChannels_)
        for (ReadChannelDesc& c : list)
            delete reinterpret_cast<Port*>(c.port);
    layerChannels_.clear();
    layerList_.clear();
    delete reinterpret_cast<Port*>(selection_.port);
    selection_ = ReadChannelDesc{};
}

// Builds the linked descriptors the plug-in walks. The links are raw pointers into vectors, so
// each vector gets its full size before an address in it is taken and must not grow while the
// record is in use.
void TestEditor::BuildChannels()
{
    FreePorts();
    auto make = [&](ReadChannelDesc& c, Document& doc, int32_t plane, int32_t top, int32_t left) {
        auto* p = new Port;
        p->doc = &doc;
        p->plane = plane;
        p->top = top;
        p->left = left;
        c.minVersion = 1;
        c.maxVersion = portVersion;
        c.port = reinterpret_cast<ChannelReadPort>(p);
        c.writePort = reinterpret_cast<ChannelWritePort>(p);
        // The bounds are in port coordinates: a height of 100 at offset 5 covers rows 5 to 105,
        // the last exclusive, matching the shift in PortSample.
        c.bounds = {top, left, top + doc.height, left + doc.width};
        c.depth = doc.bits;
        c.shown = 1;
        // Transparency is the last plane when there is one: of 4 planes with transparency, plane 3
        // gets the type and planes 0 to 2 count as colour.
        c.channelType = plane >= doc.planes - (doc.transparency ? 1 : 0) ? ctTransparency : 0;
    };
    // Colour channels are chained; a transparency channel stands alone.
    auto chain = [](std::vector<ReadChannelDesc>& list, size_t first, int32_t colour) {
        // Stops one short of the end, so the last colour channel keeps a null next. Writing i + 1
        // on the left also makes a colour count of 0 link nothing.
        for (size_t i = 0; i + 1 < size_t(colour); ++i)
            list[first + i].next = &list[first + i + 1];
    };
    const int32_t colour = document.planes - (document.transparency ? 1 : 0);
    // Two sets in one list: with 4 planes the target's channels are 0 to 3 and the merged ones 4
    // to 7, which puts the merged transparency at 2 * n - 1 = 7. Both sets look at the same pixels
    // and differ in their offset.
    channels_.assign(size_t(document.planes) * 2, ReadChannelDesc{});
    // The target layer's channels (at its offset), then the merged ones.
    const size_t n = size_t(document.planes);
    for (size_t i = 0; i < n; ++i) {
        make(channels_[i], document, int32_t(i), document.offsetTop, document.offsetLeft);
        make(channels_[n + i], document, int32_t(i), 0, 0);
    }
    chain(channels_, 0, colour);
    chain(channels_, n, colour);
    layerChannels_.resize(layers.size());
    layerList_.assign(layers.size(), ReadLayerDesc{});
    for (size_t k = 0; k < layers.size(); ++k) {
        Document& image = layers[k].image;
        const int32_t layerColour = image.planes - (image.transparency ? 1 : 0);
        std::vector<ReadChannelDesc>& list = layerChannels_[k];
        list.assign(size_t(image.planes), ReadChannelDesc{});
        for (size_t i = 0; i < list.size(); ++i)
            make(list[i], image, int32_t(i), 0, 0);
        chain(list, 0, layerColour);
        ReadLayerDesc& d = layerList_[k];
        d.minVersion = 0;
        d.maxVersion = 1;
        // Points at an entry that is filled in the next round; this works because the list already
        // has its full size.
        d.next = k + 1 < layers.size() ? &layerList_[k + 1] : nullptr;
        d.compositeChannelsList = layerColour > 0 ? &list[0] : nullptr;
        d.transparency = image.transparency ? &list.back() : nullptr;
        // The names and images are borrowed from layers, so that list must stay as it is while the
        // plug-in holds the record.
        d.name = layers[k].name.c_str();
        d.unicodeName = layers[k].unicodeName.empty()
                            ? nullptr
                            : reinterpret_cast<const uint16_t*>(layers[k].unicodeName.c_str());
    }
    if (!document.selection.empty()) {
        auto* p = new Port;
        p->doc = &document;
        p->selection = true;
        selection_.minVersion = 1;
        selection_.maxVersion = portVersion;
        selection_.port = reinterpret_cast<ChannelReadPort>(p);
        selection_.bounds = {0, 0, document.height, document.width};
        selection_.depth = 8;
        selection_.shown = 1;
    }
    documentInfo_ = {};
    documentInfo_.minVersion = 1;
    documentInfo_.maxVersion = 1;
    documentInfo_.imageMode = document.mode;
    documentInfo_.depth = document.bits;
    documentInfo_.bounds = {0, 0, document.height, document.width};
    documentInfo_.targetCompositeChannels = &channels_[0];
    documentInfo_.mergedCompositeChannels = &channels_[n];
    if (!document.selection.empty())
        documentInfo_.selection = &selection_;
    if (document.transparency) {
        documentInfo_.targetTransparency = &channels_[n - 1];
        documentInfo_.mergedTransparency = &channels_[2 * n - 1];
    }
    documentInfo_.layersDescriptor = layerList_.empty() ? nullptr : &layerList_[0];
}

namespace {
OSErr EditorDisplay(const PSPixelMap* map, const VRect* source, int32_t row, int32_t column, void* context)
{
    TestEditor* editor = TestEditor::current;
    if (!editor || !map || !source)
        return -1;
    TestEditor::DisplayCall call;
    call.source = *source;
    call.row = row;
    call.column = column;
    call.context = context;
    // The masks form a linked list; only their number is kept.
    for (auto* m = static_cast<const PSPixelMask*>(map->masks); m; m = m->next)
        ++call.masks;
    const auto* base = static_cast<const uint8_t*>(map->baseAddr);
    // Nothing is drawn. The first byte of each pixel in the shown rectangle is added up, which
    // lets a test tell whether the expected pixels arrived. Positions count from the map's bounds:
    // with bounds.left 10 and colBytes 3, x 12 is 6 bytes into the row.
    for (int32_t y = source->top; y < source->bottom; ++y)
        for (int32_t x = source->left; x < source->right; ++x)
            call.sum += base[int64_t(y - map->bounds.top) * map->rowBytes + int64_t(x - map->bounds.left) * map->colBytes];
    editor->displayed.push_back(call);
    return noErr;
}
OSErr EditorPicker(ColorServicesInfo* info)
{
    TestEditor* editor = TestEditor::current;
    if (!editor || !info || info->selector != plugIncolorServicesChooseColor)
        return -1;
    // The prompt carries its length in the first byte and the text after it: 3, R, e, d gives
    // "Red". It is recorded before the cancel, so a cancelled picker shows up as well.
    const uint8_t* prompt = info->pickerPrompt;
    editor->pickerPrompts.push_back(prompt ? std::string(reinterpret_cast<const char*>(prompt + 1), prompt[0]) : "");
    if (editor->pickerCancels)
        return userCanceledErr;
    for (int c = 0; c < 3; ++c)
        info->colorComponents[c] = editor->picked[c];
    return noErr;
}
} // namespace

void TestEditor::BuildRecord()
{
    FilterRecord& f = record;
    // Clears everything, including the parameter handle, which is why Run saves that handle around
    // the call.
    f = FilterRecord{};
    big = BigDocumentStruct{};
    f.imageSize = {int32_t(document.height), int32_t(document.width)};
    f.outTileWidth = f.outTileHeight = int16_t(tileSize);
    f.planes = int16_t(document.planes);
    // The 16-bit rectangle stops at 32767, while the 32-bit one carries the full size: a document
    // 40000 high gives 32767 here and 40000 in filterRect32.
    f.filterRect = {0, 0, int16_t(std::min(document.height, 32767)), int16_t(std::min(document.width, 32767))};
    big.filterRect32 = {0, 0, document.height, document.width};
    big.imageSize32 = {document.height, document.width};
    f.bigDocumentData = &big;
    // A budget beyond 32 bits is reported as INT32_MAX, and so is no budget at all. maxSpaceSays,
    // where set, replaces either.
    f.maxSpace = budget && !maxSpaceSaysLargest ? int32_t(std::min<uint64_t>(budget, INT32_MAX)) : INT32_MAX;
    if (maxSpaceSays)
        f.maxSpace = *maxSpaceSays;
    f.displayPixels = offerDisplay ? reinterpret_cast<void*>(&EditorDisplay) : nullptr;
    f.colorServices = offerPicker ? reinterpret_cast<void*>(&EditorPicker) : nullptr;
    f.haveMask = document.selection.empty() ? 0 : 1;
    f.abortProc = Abort;
    f.progressProc = ProgressCall;
    f.imageMode = document.mode;
    f.bufferProcs = &kBuffers;
    f.handleProcs = offerHandleProcs ? &kHandles : nullptr;
    f.advanceState = Advance;
    // A selection adds 1 and transparency adds 3, giving 1, 2, 4 or 5.
    f.filterCase = document.transparency ? (document.selection.empty() ? 4 : 5) : (document.selection.empty() ? 1 : 2);
    f.samplingSupport = samplingSupport;
    f.inputRate = f.maskRate = 65536;
    f.sSPBasic = &kBasic;
    f.depth = document.bits;
    f.errorString = offerErrorString ? errorText : nullptr;
    scripting.parameters.readDescriptorProcs = scripting.offerReadProcs ? &scripting.readProcs : nullptr;
    scripting.parameters.writeDescriptorProcs = scripting.offerWriteProcs ? &scripting.writeProcs : nullptr;
    f.descriptorParameters = offerScripting ? &scripting.parameters : nullptr;
    if (offerChannelPorts) {
        BuildChannels();
        f.documentInfo = &documentInfo_;
    }
}

void TestEditor::Play(const Descriptor& d, int16_t playInfo)
{
    // The editor owns the descriptor, so the previous one is released before it is replaced; the
    // last one goes in the destructor.
    if (scripting.parameters.descriptor)
        DisposeScriptHandle(scripting.parameters.descriptor);
    scripting.parameters.descriptor = NewScriptHandle(Serialise(d));
    scripting.parameters.playInfo = playInfo;
}

Descriptor TestEditor::Recorded() const
{
    const std::vector<uint8_t> bytes = ScriptHandleBytes(scripting.parameters.descriptor);
    return Parse(bytes.data(), bytes.size());
}

std::vector<uint8_t> TestEditor::ParameterBytes() const
{
    if (!record.parameters)
        return {};
    if (offerHandleProcs)
        return ScriptHandleBytes(record.parameters);
    // The plug-in's stand-in: data pointer, signature, size.
    uint32_t size = 0;
    // The size follows the pointer and a four-byte signature, so with 8-byte pointers it is read
    // at byte 12.
    std::memcpy(&size, reinterpret_cast<const char*>(record.parameters) + sizeof(char*) + 4, 4);
    return std::vector<uint8_t>(*record.parameters, *record.parameters + size);
}

namespace {
// A test program that links the plug-in's windows and also loads the
// built module holds each window class twice, which the toolkit asserts on
// when it starts (an editor holds them once). Such asserts go to the error
// output instead of a modal box no one answers.
void PrintAssert(const wxString& file, int line, const wxString&, const wxString& condition, const wxString& message)
{
    // The temporary buffers from utf8_str live until the end of the full expression, so the
    // pointers stay valid throughout the fprintf call.
    std::fprintf(stderr, "toolkit assert %s:%d: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(condition.utf8_str()), static_cast<const char*>(message.utf8_str()));
}

// Ends the plug-in's modal windows as a user would, from inside their loop.
class WindowAnswerer {
public:
    // The about selector always opens a window; the others only where a
    // test has started the toolkit for its own windows.
    WindowAnswerer(int answer, bool about)
    {
        // An answer of 0 leaves windows alone, and without a display none can open.
        if (!answer || !std::getenv("DISPLAY") || (!about && !wxTheApp))
            return;
        // Has to be read before EnsureWindowToolkit, which may create the application object. The
        // assert handler also goes in first, since the asserts come while the toolkit starts.
        const bool starts = !wxTheApp;
        if (starts)
            wxSetAssertHandler(&PrintAssert);
        if (!VQ::Host::PS::EnsureWindowToolkit())
            return;
        // The toolkit started here (the plug-in's, which an editor keeps to
        // its end) ends with the program, before the leak check.
        if (starts)
            std::atexit([] { wxEntryCleanup(); });
        timer_ = std::make_unique<wxTimer>();
        // The plug-in's modal loop delivers the timer events, so this runs while its dialog is
        // waiting. IsModal is checked because EndModal is only valid for a dialog shown modally.
        timer_->Bind(wxEVT_TIMER, [answer](wxTimerEvent&) {
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal())
                    d->EndModal(answer);
        });
        // The timer repeats, so a dialog that opens later, or a second one after the first, is
        // answered too.
        timer_->Start(30);
    }

private:
    // Stays null when there is nothing to answer. Destroying it at the end of Run stops the timer.
    std::unique_ptr<wxTimer> timer_;
};
} // namespace

void TestEditor::Run(PluginEntry entry, int16_t selector)
{
    current = this;
    WindowAnswerer answerer(windowAnswer, selector == filterSelectorAbout);
    EditorScripting::current = &scripting;
    // The record is built at the parameters selector, or when none exists yet. Later selectors
    // keep it, so what the plug-in or the test changed in it carries over.
    if (selector == filterSelectorParameters || record.advanceState == nullptr) {
        // The parameter handle and the data block outlive the record.
        const Handle kept = record.parameters;
        BuildRecord();
        record.parameters = kept;
    }
    calls.push_back("selector " + std::to_string(selector));
    if (selector == filterSelectorStart) {
        const EditorTime timed{this};
        // Taken at start only, so a continue call works against the same snapshot, and a failure
        // there goes back to the state before the start.
        original = document;
    }
    // Switches Source and Advance over to the snapshot; it must be set before the plug-in is
    // entered.
    running = selector == filterSelectorStart || selector == filterSelectorContinue;
    if (selector == filterSelectorAbout) {
        AboutRecord about{nullptr, &kBasic, nullptr};
        entry(selector, &about, &data, &result);
    } else {
        if (beforeCall)
            beforeCall(record);
        entry(selector, &record, &data, &result);
    }
    // Checked here as well, because the plug-in may write past a buffer after its last call to
    // Advance.
    if (!GuardsIntact())
        ++guardFaults;
    // The editor keeps the filter's output only when the run succeeds.
    if (selector == filterSelectorStart || selector == filterSelectorContinue) {
        if (result == noErr) {
            // With nothing requested, Advance merely takes in the last output. Both sets of
            // rectangles are cleared because the plug-in's flag decides which one is read. This
            // extra call is also logged, counted in advanceCalls and passed to the answer hook.
            record.inRect = record.outRect = record.maskRect = {0, 0, 0, 0};
            big.inRect32 = big.outRect32 = big.maskRect32 = {0, 0, 0, 0};
            Advance();
            CommitThroughSelection();
        } else {
            // The unfinished output is dropped first, so that a later Advance cannot copy it over
            // the restored document.
            outPending = false;
            document = original;
        }
    }
    running = false;
    inHeld = false;
    current = nullptr;
    EditorScripting::current = nullptr;
}

// The filter does not write outside the selection: the editor keeps the
// original where the selection is 0 and mixes in proportion between.
void TestEditor::CommitThroughSelection()
{
    // Without a selection the output stands as it is. The sample-by-sample mix also needs both
    // images to have the same size.
    if (document.selection.empty() || original.pixels.size() != document.pixels.size())
        return;
    for (int32_t y = 0; y < document.height; ++y)
        for (int32_t x = 0; x < document.width; ++x) {
            const double m = document.selection[size_t(y) * size_t(document.width) + size_t(x)] / 255.0;
            for (int32_t p = 0; p < document.planes; ++p) {
                const double before = original.Value(x, y, p), after = document.Value(x, y, p);
                // For an 8-bit sample going from 51 to 153 under a selection of 128, this is 51 +
                // 102 * 128 / 255 = 102.2, stored as 102. The result lies between the two values,
                // so no clamp is needed.
                const double v = before + (after - before) * m;
                uint8_t* d = document.At(x, y, p);
                if (document.bits == 8) {
                    *d = uint8_t(std::lround(v * 255));
                } else if (document.bits == 16) {
                    const uint16_t q = uint16_t(std::lround(v * 32768));
                    std::memcpy(d, &q, 2);
                } else {
                    const float f = float(v);
                    std::memcpy(d, &f, 4);
                }
            }
        }
}

void TestEditor::PlaySilently()
{
    offerScripting = true;
    Play(Descriptor{}, plugInDialogSilent);
    // Set directly because Run does not rebuild an existing record at the start selector; changing
    // offerScripting alone would not reach the plug-in.
    record.descriptorParameters = &scripting.parameters;
}

int16_t TestEditor::RunFilter(PluginEntry entry)
{
    // The order is the one the plug-in expects, and the first error ends it: if start fails,
    // finish is not sent.
    for (int16_t s : {filterSelectorParameters, filterSelectorPrepare, filterSelectorStart, filterSelectorFinish}) {
        // Done just before start, so the parameters and prepare calls still see the scripting the
        // test set up.
        if (s == filterSelectorStart && silentRuns)
            PlaySilently();
        // Cleared each time, since a plug-in that leaves result untouched would otherwise hand on
        // an old value.
        result = 0;
        Run(entry, s);
        if (result != noErr)
            return result;
    }
    return result;
}

} // namespace VQ::Testing
