// sRGB <-> XYZ <-> normalised LCh. Every literal is single precision and the
// sums run in the order written: several results are compared to the last bit
// with the SIMD builds.
#include "ip/colour/ColorConvert.h"

#include <cmath>

namespace VQ::IP {

namespace {
// Negative values and NaN fail the test and take the linear branch, so pow never gets a negative
// base. The threshold 0.04045 / 12.92 is about 0.0031308, where SrgbEncode switches back.
inline float SrgbDecode(float v) { return v > 0.04045f ? std::pow((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f; }
inline float SrgbEncode(float v)
{
    return v > 0.0031308f ? std::pow(v, 0.41666666f) * 1.055f - 0.055f : 12.92f * v;
}
} // namespace

float Lab::F(float t) { return t > kEpsilon ? std::cbrt(t) : kKappa * t + kOffset; }

// Testing the cube against the same epsilon picks the branch that F took. F(0) is 0.13793; its
// cube, about 0.0026, is below epsilon, and the linear branch returns 0.
float Lab::FInv(float u)
{
    float u3 = u * u * u;
    return u3 > kEpsilon ? u3 : (u - kOffset) / kKappa;
}

void RgbToXyz(float r, float g, float b, float* X, float* Y, float* Z)
{
    // The factor 100 puts Y of white at 100; XyzToRgb divides it out again.
    float R = SrgbDecode(r) * 100.0f, G = SrgbDecode(g) * 100.0f, B = SrgbDecode(b) * 100.0f;
    *X = (G * 0.3576f + R * 0.4124f) + B * 0.1805f;
    *Y = (G * 0.7152f + R * 0.2126f) + B * 0.0722f;
    *Z = (G * 0.1192f + R * 0.0193f) + B * 0.9505f;
}

void XyzToRgb(float X, float Y, float Z, float* r, float* g, float* b)
{
    float x = X / 100.0f, y = Y / 100.0f, z = Z / 100.0f;
    float R = (x * 3.2406f - y * 1.5372f) - z * 0.4986f;
    float G = (y * 1.8758f - x * 0.9689f) + z * 0.0415f;
    float B = (x * 0.0557f - y * 0.204f) + z * 1.057f;
    *r = SrgbEncode(R);
    *g = SrgbEncode(G);
    *b = SrgbEncode(B);
}

void RgbToLch(float r, float g, float b, float* L, float* C, float* H)
{
    float X, Y, Z;
    RgbToXyz(r, g, b, &X, &Y, &Z);
    // White has fy = 1, giving L = (116 - 16) / 105, about 0.952. Black has fy = 16/116, giving L
    // = 0 up to rounding.
    float fx = Lab::F(X / Lab::kWhiteX), fy = Lab::F(Y / Lab::kWhiteY), fz = Lab::F(Z / Lab::kWhiteZ);
    float a = (fx - fy) * 500.0f;
    float bb = (fy - fz) * 200.0f;
    // With a > 0 and bb = -a the angle is -pi/4, which becomes 315 degrees and hue 0.875.
    float angle = std::atan2(bb, a);
    // (0, pi] -> (0, 0.5]; [-pi, 0] -> [0.5, 1]: a hue of exactly 0 is 1.
    float degrees = angle > 0.0f ? angle / Lab::kPi * 180.0f : 360.0f - std::fabs(angle) / Lab::kPi * 180.0f;
    *H = degrees / 360.0f;
    *L = (fy * 116.0f - 16.0f) / 105.0f;
    *C = std::sqrt(a * a + bb * bb) * 0.0078125f;
}

// Undoes RgbToLch step by step. Hues 0 and 1 give the same colour up to rounding, because H enters
// only through sine and cosine.
void LchToRgb(float L, float C, float H, float* r, float* g, float* b)
{
    float t = H * 6.2831855f;
    float c = C * 128.0f;
    float fy = (L * 105.0f + 16.0f) / 116.0f;
    float fx = (std::cos(t) * c) / 500.0f + fy;
    float fz = fy - (std::sin(t) * c) / 200.0f;
    float X = Lab::FInv(fx) * Lab::kWhiteX, Y = Lab::FInv(fy) * Lab::kWhiteY, Z = Lab::FInv(fz) * Lab::kWhiteZ;
    XyzToRgb(X, Y, Z, r, g, b);
}

} // namespace VQ::IP
