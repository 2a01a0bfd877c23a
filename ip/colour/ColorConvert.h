// Colour conversions between non-linear sRGB, CIE XYZ (Y of white = 100) and
// the normalised LCh triple the colour keys work in: L = L*/105,
// C = chroma/128, H = hue in turns, (0, 1], grey and black at 1.
//
// Single precision throughout and never clamped: out-of-gamut values pass
// through both ways. The matrices are the sRGB ones to four decimals, so RGB
// white maps to (95.05, 100, 108.9) while Lab uses the D65 white
// (95.047, 100, 108.883); white therefore keys with a tiny chroma.
#pragma once

namespace VQ::IP {

void RgbToXyz(float r, float g, float b, float* X, float* Y, float* Z);
void XyzToRgb(float X, float Y, float Z, float* r, float* g, float* b);
// Note the output order: L, C, H. Keys hold the triple as (H, C, L).
void RgbToLch(float r, float g, float b, float* L, float* C, float* H);
void LchToRgb(float L, float C, float H, float* r, float* g, float* b);

namespace Lab {
inline constexpr float kWhiteX = 95.047f, kWhiteY = 100.0f, kWhiteZ = 108.883f;
inline constexpr float kEpsilon = 0.008856f;
inline constexpr float kKappa = 7.787f;
inline constexpr float kOffset = 0.13793103f;  // 16/116
inline constexpr float kPi = 3.1415927f;

// The Lab companding f(t) and its inverse (the test is on u³, not on u).
float F(float t);
float FInv(float u);
} // namespace Lab

} // namespace VQ::IP
