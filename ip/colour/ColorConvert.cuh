// The colour conversions of ColorConvert.cpp for CUDA kernels: sRGB <-> XYZ
// <-> Lab with the same constants and the same order of operations (the
// build compiles kernels without fused multiply-adds; the device's pow and
// cbrt may still differ from the processor's in the last bits).
#pragma once

namespace Lab {
constexpr float kWhiteX = 95.047f, kWhiteY = 100.0f, kWhiteZ = 108.883f;
constexpr float kEpsilon = 0.008856f;
constexpr float kKappa = 7.787f;
constexpr float kOffset = 0.13793103f;  // 16/116

__device__ inline float F(float t) { return t > kEpsilon ? cbrtf(t) : kKappa * t + kOffset; }
__device__ inline float FInv(float u)
{
    const float u3 = u * u * u;
    return u3 > kEpsilon ? u3 : (u - kOffset) / kKappa;
}
} // namespace Lab

__device__ inline float SrgbDecode(float v) { return v > 0.04045f ? powf((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f; }
__device__ inline float SrgbEncode(float v) { return v > 0.0031308f ? powf(v, 0.41666666f) * 1.055f - 0.055f : 12.92f * v; }

__device__ inline void RgbToXyz(float r, float g, float b, float& X, float& Y, float& Z)
{
    const float R = SrgbDecode(r) * 100.0f, G = SrgbDecode(g) * 100.0f, B = SrgbDecode(b) * 100.0f;
    X = (G * 0.3576f + R * 0.4124f) + B * 0.1805f;
    Y = (G * 0.7152f + R * 0.2126f) + B * 0.0722f;
    Z = (G * 0.1192f + R * 0.0193f) + B * 0.9505f;
}

__device__ inline void XyzToRgb(float X, float Y, float Z, float& r, float& g, float& b)
{
    const float x = X / 100.0f, y = Y / 100.0f, z = Z / 100.0f;
    const float R = (x * 3.2406f - y * 1.5372f) - z * 0.4986f;
    const float G = (y * 1.8758f - x * 0.9689f) + z * 0.0415f;
    const float B = (x * 0.0557f - y * 0.204f) + z * 1.057f;
    r = SrgbEncode(R);
    g = SrgbEncode(G);
    b = SrgbEncode(B);
}

constexpr float kPi = 3.1415927f;

// Normalised LCh: L and C scaled to about 0..1, the hue in turns.
__device__ inline void RgbToLch(float r, float g, float b, float& L, float& C, float& H)
{
    float X, Y, Z;
    RgbToXyz(r, g, b, X, Y, Z);
    const float fx = Lab::F(X / Lab::kWhiteX), fy = Lab::F(Y / Lab::kWhiteY), fz = Lab::F(Z / Lab::kWhiteZ);
    const float a = (fx - fy) * 500.0f;
    const float bb = (fy - fz) * 200.0f;
    const float angle = atan2f(bb, a);
    // (0, pi] -> (0, 0.5]; [-pi, 0] -> [0.5, 1]: a hue of exactly 0 is 1.
    const float degrees = angle > 0.0f ? angle / kPi * 180.0f : 360.0f - fabsf(angle) / kPi * 180.0f;
    H = degrees / 360.0f;
    L = (fy * 116.0f - 16.0f) / 105.0f;
    C = sqrtf(a * a + bb * bb) * 0.0078125f;
}

__device__ inline void LchToRgb(float L, float C, float H, float& r, float& g, float& b)
{
    const float t = H * 6.2831855f;
    const float c = C * 128.0f;
    const float fy = (L * 105.0f + 16.0f) / 116.0f;
    const float fx = (cosf(t) * c) / 500.0f + fy;
    const float fz = fy - (sinf(t) * c) / 200.0f;
    XyzToRgb(Lab::FInv(fx) * Lab::kWhiteX, Lab::FInv(fy) * Lab::kWhiteY, Lab::FInv(fz) * Lab::kWhiteZ, r, g, b);
}
