// The byte shuffles of PixelRows.h, sixteen pixels a step; the rest of a row
// goes through the generic build. No load reaches past the pixels given.
#include <tmmintrin.h>

#include "app/wx/PixelRows.h"

namespace VQ::Host::App::Rows::Ssse3 {

void BgrToRgba(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    // Four pixels from the first twelve bytes of a load; the last load of a
    // step starts four bytes early so that it ends with the step's input.
    const __m128i low = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i high = _mm_setr_epi8(6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1);
    const __m128i opaque = _mm_set1_epi32(int32_t(0xff000000u));
    size_t x = 0;
    for (; x + 16 <= pixels; x += 16) {
        const uint8_t* s = src + 3 * x;
        uint8_t* d = dst + 4 * x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(_mm_shuffle_epi8(a, low), opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_shuffle_epi8(b, low), opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_shuffle_epi8(c, low), opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm_or_si128(_mm_shuffle_epi8(e, high), opaque));
    }
    Generic::BgrToRgba(src + 3 * x, dst + 4 * x, pixels - x);
}

void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_shuffle_epi8(v, swap));
    }
    Generic::SwapRedBlue(src + 4 * x, dst + 4 * x, pixels - x);
}

void RgbaToBgr(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    // Each load packs to twelve bytes; three stores take four of them.
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 16 <= pixels; x += 16) {
        const uint8_t* s = src + 4 * x;
        uint8_t* d = dst + 3 * x;
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pack);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pack);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pack);
        const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    }
    Generic::RgbaToBgr(src + 4 * x, dst + 3 * x, pixels - x);
}

} // namespace VQ::Host::App::Rows::Ssse3
