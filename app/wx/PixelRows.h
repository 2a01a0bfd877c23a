// Rows of 8-bit pixels between FreeImage's memory order (B, G, R (, A) on
// this platform) and the layer's (R, G, B, A). They carry every batch image
// twice, on the way in and on the way out, so each has a vector build
// chosen by the processor's feature word.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/HostServices.h"

namespace VQ::Host::App::Rows {

using RowFn = void (*)(const uint8_t* src, uint8_t* dst, size_t pixels);

struct Kernels {
    // B, G, R to R, G, B, 255.
    RowFn bgrToRgba;
    // Four-byte pixels with bytes 0 and 2 exchanged: B, G, R, A to
    // R, G, B, A and back.
    RowFn swapRedBlue;
    // R, G, B, A to B, G, R; alpha dropped.
    RowFn rgbaToBgr;
};

// The builds for a feature word. Callers read the word once per image and
// not once per row: GetCpuFeatures takes a lock.
const Kernels& KernelsFor(CpuFeatures word);

// The builds behind them. src and dst do not overlap.
namespace Generic {
void BgrToRgba(const uint8_t* src, uint8_t* dst, size_t pixels);
void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels);
void RgbaToBgr(const uint8_t* src, uint8_t* dst, size_t pixels);
} // namespace Generic

namespace Ssse3 {
void BgrToRgba(const uint8_t* src, uint8_t* dst, size_t pixels);
void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels);
void RgbaToBgr(const uint8_t* src, uint8_t* dst, size_t pixels);
} // namespace Ssse3

} // namespace VQ::Host::App::Rows
