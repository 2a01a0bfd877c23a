// The distance image of a Gaussian derivative along one axis, made line by
// line: 1 + scale * the sum over the four channels of |d/dx| (or d/dy) of the
// guide as floats with white 1.0.
//
// Each line of the guide along the axis is filtered straight from its
// samples (read as floats with white 1.0) into a float line, and the line's
// magnitudes become distances at once, while it is still in cache: no float
// copy of the guide, no image-sized derivative, and one pass over the lines
// on the host's threads in parts taken in turn. Columns are filtered a strip
// of a few at a time from a compact copy of the strip, so a column walk does
// not read one guide row a sample.
//
// The values are those of the float line kernel over a float copy of the
// guide followed by the distance kernel over the derivative image, to the
// bit, in every instruction-set build.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/Layer.h"

namespace VQ::IP {

// Whether the line road takes this guide: four interleaved channels of a
// depth the distance kernels have.
bool DTDerivativeLinesTake(const Layer& guide);

// Renders the distances of output's rect (one float channel) from the guide,
// whose rect must hold the output's grown by the kernel's margin along the
// axis, clipped to the guide. order: 1 or 2 (the kernel's derivative order);
// the guide's end samples repeat beyond its ends. With a second output (of
// the same rectangle) its distances at secondScale are taken from the same
// lines: two blurs whose distances differ only in their scale filter each
// line once.
void DTDerivativeDistances(Host& host, const Layer& guide, Layer& output, float sigma, int order, bool alongX,
                           float scale, Layer* second = nullptr, float secondScale = 0.0f);

// The lines this road has filtered in the process so far: shows whether two
// blurs over one guide filtered each line once.
uint64_t DTDerivativeLinesFiltered();

} // namespace VQ::IP
