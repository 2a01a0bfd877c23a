#include "ps/PixelConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "host/Exception.h"
#include "ps/HostCallLock.h"
#include "ps/ImageModes.h"

namespace VQ::Host::PS {

namespace {
constexpr uint64_t kSuitePiece = 32000;

int32_t ExtraPlanes(int32_t mode, int32_t planes) { return planes - ModeColourPlanes(mode, planes); }

template <class T>
T Load(const void* p, uint64_t i)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + i * sizeof(T), sizeof(T));
    return v;
}
template <class T>
void Store(void* p, uint64_t i, T v)
{
    std::memcpy(static_cast<uint8_t*>(p) + i * sizeof(T), &v, sizeof(T));
}

// One sample from one sample type to another (uint8_t 0-255, uint16_t
// 0-32768, float 0-1).
template <class S, class D>
D ConvertSample(S v)
{
    if constexpr (std::is_same_v<S, D>)
        return v;
    else if constexpr (std::is_same_v<S, uint8_t>)
        return std::is_same_v<D, uint16_t> ? D(Convert8To16(v)) : D(float(v) / 255.0f);
    else if constexpr (std::is_same_v<S, uint16_t>)
        return std::is_same_v<D, uint8_t> ? D(Convert16To8(v)) : D(Convert16To32(v));
    else
        return std::is_same_v<D, uint8_t> ? D(Convert32To8(v)) : D(Convert32To16(v));
}

// Rows run through loops typed at compile time: a row of a 24-megapixel
// document is converted once on the way in and once on the way out, and a
// call with a switch per sample cost a flat RGB document most of a second.
template <class S, class D>
void ConvertRun(const void* s, uint64_t i, void* d, uint64_t j, uint64_t count)
{
    const auto* from = static_cast<const uint8_t*>(s) + i * sizeof(S);
    auto* to = static_cast<uint8_t*>(d) + j * sizeof(D);
    for (uint64_t k = 0; k < count; ++k)
        Store<D>(to, k, ConvertSample<S, D>(Load<S>(from, k)));
}

template <class T>
T FullValue()
{
    return std::is_same_v<T, uint8_t> ? T(255) : std::is_same_v<T, uint16_t> ? T(0x8000) : T(1);
}

// p planes in, q out: the first min(p, q) converted, further ones full.
// The usual plane counts get loops of their own, which the compiler lays
// out without an inner loop.
template <class S, class D, int P, int Q>
void ConvertPlanesFixed(const void* s, void* d, uint64_t pixels)
{
    constexpr int common = P < Q ? P : Q;
    const auto* from = static_cast<const uint8_t*>(s);
    auto* to = static_cast<uint8_t*>(d);
    const D full = FullValue<D>();
    for (uint64_t x = 0; x < pixels; ++x) {
        for (int i = 0; i < common; ++i)
            Store<D>(to, x * Q + uint64_t(i), ConvertSample<S, D>(Load<S>(from, x * P + uint64_t(i))));
        for (int i = common; i < Q; ++i)
            Store<D>(to, x * Q + uint64_t(i), full);
    }
}

template <class S, class D>
void ConvertPlanes(int32_t p, int32_t q, const void* s, void* d, uint64_t pixels)
{
    if (p == q) {
        ConvertRun<S, D>(s, 0, d, 0, pixels * uint64_t(p));
        return;
    }
    if (p == 3 && q == 4)
        return ConvertPlanesFixed<S, D, 3, 4>(s, d, pixels);
    if (p == 4 && q == 3)
        return ConvertPlanesFixed<S, D, 4, 3>(s, d, pixels);
    if (p == 1 && q == 2)
        return ConvertPlanesFixed<S, D, 1, 2>(s, d, pixels);
    if (p == 2 && q == 1)
        return ConvertPlanesFixed<S, D, 2, 1>(s, d, pixels);
    const int32_t common = std::min(p, q);
    const D full = FullValue<D>();
    for (uint64_t x = 0; x < pixels; ++x) {
        ConvertRun<S, D>(s, x * uint64_t(p), d, x * uint64_t(q), uint64_t(common));
        for (int32_t i = common; i < q; ++i)
            Store<D>(d, x * uint64_t(q) + uint64_t(i), full);
    }
}

// The sample types of depths a and b (8, 16, 32) given to fn as two
// value-initialised tags.
template <class Fn>
void WithTypes(int32_t a, int32_t b, Fn&& fn)
{
    auto second = [&](auto from) {
        if (b == 8)
            fn(from, uint8_t{});
        else if (b == 16)
            fn(from, uint16_t{});
        else
            fn(from, float{});
    };
    if (a == 8)
        second(uint8_t{});
    else if (a == 16)
        second(uint16_t{});
    else
        second(float{});
}
} // namespace

void StoreFull(int32_t b, void* d, uint64_t j)
{
    if (b == 8)
        Store<uint8_t>(d, j, 255);
    else if (b == 16)
        Store<uint16_t>(d, j, 0x8000);
    else
        Store<float>(d, j, 1.0f);
}

uint16_t Convert8To16(uint8_t v) { return static_cast<uint16_t>((uint32_t(v) * 32768 + 127) / 255); }

uint8_t Convert16To8(uint16_t v) { return v > 32768 ? 255 : static_cast<uint8_t>((uint32_t(v) * 255 + 16384) >> 15); }

float Convert16To32(uint16_t v) { return float(v) / 32768.0f; }

uint16_t Convert32To16(float v)
{
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 32768;
    return static_cast<uint16_t>(v * 32768.0f + 0.5f);
}

uint8_t Convert32To8(float v)
{
    if (!(v > 0))
        return 0;
    if (v > 1)
        return 255;
    return static_cast<uint8_t>(v * 255.0f);
}

uint64_t PackBufferSize(int32_t s, int32_t d, int32_t a, int32_t b, uint64_t pixels)
{
    if (ModeColourSpace(s) == ModeColourSpace(d))
        return 0;
    const int32_t larger = std::max(a, b);
    return larger == 8 ? pixels * 4 : larger == 16 ? pixels * 8 : 0;
}

uint64_t IntermediateBufferSize(int32_t s, int32_t d, int32_t p, int32_t q, int32_t a, int32_t b, uint64_t pixels)
{
    if (ModeColourSpace(s) == ModeColourSpace(d))
        return 0;
    if (q == 0)
        q = p + ModeColourPlanes(d, p) - ModeColourPlanes(s, p);
    const int32_t c = ModeColourPlanes(s, p), e = ModeColourPlanes(d, q);
    if (p == c && q == e && a == b)
        return 0;
    const int32_t h = b >= a ? ExtraPlanes(d, q) + c : ExtraPlanes(s, p) + e;
    return uint64_t(h) * uint64_t(std::max(a, b) / 8) * pixels;
}

void ConvertSamples(const ConvertServices& s, int32_t n, int32_t a, int32_t b, const void* src, void* dst,
                    uint64_t pixels)
{
    const uint64_t count = pixels * uint64_t(n);
    if (a == b) {
        std::memmove(dst, src, count * uint64_t(a / 8));
        return;
    }
    const PSColorSpaceSuite1* suite = s.suite;
    if (suite && ((a == 8 && b == 16 && suite->Convert8to16) || (a == 16 && b == 8 && suite->Convert16to8) ||
                  (a == 32 && b == 8 && suite->ConvertFloatTo8))) {
        HostCallLock::Guard guard(s.lock);
        for (uint64_t i = 0; i < count; i += kSuitePiece) {
            const int16_t k = static_cast<int16_t>(std::min(kSuitePiece, count - i));
            if (a == 8)
                suite->Convert8to16(static_cast<const uint8_t*>(src) + i, static_cast<uint16_t*>(dst) + i, k);
            else if (a == 16)
                suite->Convert16to8(static_cast<const uint16_t*>(src) + i, static_cast<uint8_t*>(dst) + i, k);
            else
                suite->ConvertFloatTo8(static_cast<const float*>(src) + i, static_cast<uint8_t*>(dst) + i, k);
        }
        return;
    }
    WithTypes(a, b, [&](auto from, auto to) {
        ConvertRun<decltype(from), decltype(to)>(src, 0, dst, 0, count);
    });
}

void ConvertChannels(const ConvertServices& s, int32_t p, int32_t q, int32_t a, int32_t b, const void* src,
                     void* dst, uint64_t pixels)
{
    if (p == q) {
        ConvertSamples(s, p, a, b, src, dst, pixels);
        return;
    }
    WithTypes(a, b, [&](auto from, auto to) {
        ConvertPlanes<decltype(from), decltype(to)>(p, q, src, dst, pixels);
    });
}

void ConvertColourSpace(const ConvertServices& s, int32_t sm, int32_t dm, int32_t p, int32_t bits, void* pack,
                        const void* src, void* dst, uint64_t pixels)
{
    const int32_t c = ModeColourPlanes(sm, p), e = ModeColourPlanes(dm, p), extra = p - c, q = e + extra;
    const int32_t from = ModeColourSpace(sm), to = ModeColourSpace(dm);
    if (bits == 32) {
        for (uint64_t x = 0; x < pixels; ++x) {
            if (from == plugIncolorServicesGraySpace && to == plugIncolorServicesRGBSpace) {
                const float g = Load<float>(src, x * uint64_t(p));
                for (int32_t i = 0; i < 3; ++i)
                    Store<float>(dst, x * uint64_t(q) + uint64_t(i), g);
            } else if (from == plugIncolorServicesRGBSpace && to == plugIncolorServicesGraySpace) {
                const uint64_t o = x * uint64_t(p);
                const float r = Load<float>(src, o), g = Load<float>(src, o + 1), bl = Load<float>(src, o + 2);
                Store<float>(dst, x * uint64_t(q), (3 * r + 6 * g + bl) / 10);
            } else {
                throw VQ::Exception(kNoColourConversion);
            }
            for (int32_t i = 0; i < extra; ++i)
                Store<float>(dst, x * uint64_t(q) + uint64_t(e + i), Load<float>(src, x * uint64_t(p) + uint64_t(c + i)));
        }
        return;
    }
    if (pixels == 0)
        return;
    if (!s.suite || (bits == 8 ? !s.suite->Convert8 : bits == 16 ? !s.suite->Convert16 : true))
        throw VQ::Exception(kNoColourConversion);
    const uint64_t sample = uint64_t(bits / 8);
    for (uint64_t start = 0; start < pixels; start += kSuitePiece) {
        const uint64_t n = std::min(kSuitePiece, pixels - start);
        std::memset(pack, 0, n * 4 * sample);
        for (uint64_t x = 0; x < n; ++x)
            for (int32_t i = 0; i < c; ++i)
                std::memcpy(static_cast<uint8_t*>(pack) + (x * 4 + uint64_t(4 - c + i)) * sample,
                            static_cast<const uint8_t*>(src) + ((start + x) * uint64_t(p) + uint64_t(i)) * sample,
                            sample);
        {
            HostCallLock::Guard guard(s.lock);
            if (bits == 8)
                s.suite->Convert8(ColorSpaceID(from), ColorSpaceID(to), static_cast<Color8*>(pack), int16_t(n));
            else
                s.suite->Convert16(ColorSpaceID(from), ColorSpaceID(to), static_cast<Color16*>(pack), int16_t(n));
        }
        for (uint64_t x = 0; x < n; ++x) {
            uint8_t* d = static_cast<uint8_t*>(dst) + (start + x) * uint64_t(q) * sample;
            std::memcpy(d, static_cast<uint8_t*>(pack) + (x * 4 + uint64_t(4 - e)) * sample, uint64_t(e) * sample);
            std::memcpy(d + uint64_t(e) * sample,
                        static_cast<const uint8_t*>(src) + ((start + x) * uint64_t(p) + uint64_t(c)) * sample,
                        uint64_t(extra) * sample);
        }
    }
}

void ConvertPixels(const ConvertServices& s, int32_t sm, int32_t dm, int32_t p, int32_t q, int32_t a, int32_t b,
                   void* pack, void* intermediate, const void* src, void* dst, uint64_t pixels)
{
    const int32_t c = ModeColourPlanes(sm, p), e = ModeColourPlanes(dm, p);
    if (q == 0)
        q = p + e - c;
    if (ModeColourSpace(sm) == ModeColourSpace(dm)) {
        ConvertChannels(s, p, q, a, b, src, dst, pixels);
        return;
    }
    if (b < a) {
        // The colours change at the source's depth, then the depth falls.
        ConvertColourSpace(s, sm, dm, p, a, pack, src, intermediate, pixels);
        ConvertChannels(s, p + e - c, q, a, b, intermediate, dst, pixels);
        return;
    }
    const int32_t h = q + c - e;
    if (b > a || p != h) {
        ConvertChannels(s, p, h, a, b, src, intermediate, pixels);
        ConvertColourSpace(s, sm, dm, h, b, pack, intermediate, dst, pixels);
        return;
    }
    ConvertColourSpace(s, sm, dm, p, b, pack, src, dst, pixels);
}

namespace {

// Sample type T per plane: a memcpy of a size the compiler knows, where one
// of a run-time size was a call per sample.
template <class T>
void InterleaveTyped(const uint8_t* planar, int64_t planeBytes, uint8_t* interleaved, int32_t planes, int64_t width)
{
    for (int32_t i = 0; i < planes; ++i) {
        const uint8_t* from = planar + i * planeBytes;
        uint8_t* to = interleaved + int64_t(i) * int64_t(sizeof(T));
        for (int64_t j = 0; j < width; ++j)
            std::memcpy(to + j * planes * int64_t(sizeof(T)), from + j * int64_t(sizeof(T)), sizeof(T));
    }
}

template <class T>
void DeinterleaveTyped(const uint8_t* interleaved, uint8_t* planar, int64_t planeBytes, int32_t planes, int64_t width)
{
    for (int32_t i = 0; i < planes; ++i) {
        const uint8_t* from = interleaved + int64_t(i) * int64_t(sizeof(T));
        uint8_t* to = planar + i * planeBytes;
        for (int64_t j = 0; j < width; ++j)
            std::memcpy(to + j * int64_t(sizeof(T)), from + j * planes * int64_t(sizeof(T)), sizeof(T));
    }
}

} // namespace

void Interleave(const uint8_t* planar, int64_t planeBytes, uint8_t* interleaved, int32_t planes, int32_t bits,
                int64_t width)
{
    if (bits == 8)
        InterleaveTyped<uint8_t>(planar, planeBytes, interleaved, planes, width);
    else if (bits == 16)
        InterleaveTyped<uint16_t>(planar, planeBytes, interleaved, planes, width);
    else if (bits == 32)
        InterleaveTyped<uint32_t>(planar, planeBytes, interleaved, planes, width);
}

void Deinterleave(const uint8_t* interleaved, uint8_t* planar, int64_t planeBytes, int32_t planes, int32_t bits,
                  int64_t width)
{
    if (bits == 8)
        DeinterleaveTyped<uint8_t>(interleaved, planar, planeBytes, planes, width);
    else if (bits == 16)
        DeinterleaveTyped<uint16_t>(interleaved, planar, planeBytes, planes, width);
    else if (bits == 32)
        DeinterleaveTyped<uint32_t>(interleaved, planar, planeBytes, planes, width);
}

} // namespace VQ::Host::PS
