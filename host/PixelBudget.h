// The largest image either deliverable takes on, in pixels: room for the
// largest photographs cameras take (150 megapixels and more) while a damaged
// or hostile header, or an editor's record, that declares gigapixels is
// refused before any memory or time is spent on it.
#pragma once
#include <cstdint>

namespace VQ {

inline constexpr uint64_t kMaxImagePixels = 250000000;

} // namespace VQ
