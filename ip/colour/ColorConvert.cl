// sRGB <-> XYZ <-> CIE Lab (D65) <-> normalised LCh for the colour-key and
// colour-correction kernels, with the constants and the order of operations
// of the processor's conversions (ColorConvert.cpp); the device's pow, cbrt,
// atan2, sin and cos may differ from the processor's in the last bits.

#define LAB_WHITE_X 95.047f
#define LAB_WHITE_Y 100.0f
#define LAB_WHITE_Z 108.883f
#define LAB_EPSILON 0.008856f
#define LAB_KAPPA 7.787f
#define LAB_OFFSET 0.13793103f
#define LAB_PI 3.1415927f

inline float lab_f(float t) { return t > LAB_EPSILON ? cbrt(t) : LAB_KAPPA * t + LAB_OFFSET; }
inline float lab_f_inv(float u)
{
    const float u3 = u * u * u;
    return u3 > LAB_EPSILON ? u3 : (u - LAB_OFFSET) / LAB_KAPPA;
}

inline float srgb_decode(float v) { return v > 0.04045f ? pow((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f; }
inline float srgb_encode(float v) { return v > 0.0031308f ? pow(v, 0.41666666f) * 1.055f - 0.055f : 12.92f * v; }

inline float3 rgb_to_xyz(float3 c)
{
    const float R = srgb_decode(c.x) * 100.0f, G = srgb_decode(c.y) * 100.0f, B = srgb_decode(c.z) * 100.0f;
    return (float3)((G * 0.3576f + R * 0.4124f) + B * 0.1805f, (G * 0.7152f + R * 0.2126f) + B * 0.0722f,
                    (G * 0.1192f + R * 0.0193f) + B * 0.9505f);
}

inline float3 xyz_to_rgb(float X, float Y, float Z)
{
    const float x = X / 100.0f, y = Y / 100.0f, z = Z / 100.0f;
    const float R = (x * 3.2406f - y * 1.5372f) - z * 0.4986f;
    const float G = (y * 1.8758f - x * 0.9689f) + z * 0.0415f;
    const float B = (x * 0.0557f - y * 0.204f) + z * 1.057f;
    return (float3)(srgb_encode(R), srgb_encode(G), srgb_encode(B));
}

// (L, C, H): L* / 105, chroma / 128, the hue in turns (a hue of exactly 0 is
// 1).
inline float3 rgb_to_lch(float3 c)
{
    const float3 xyz = rgb_to_xyz(c);
    const float fx = lab_f(xyz.x / LAB_WHITE_X), fy = lab_f(xyz.y / LAB_WHITE_Y), fz = lab_f(xyz.z / LAB_WHITE_Z);
    const float a = (fx - fy) * 500.0f;
    const float bb = (fy - fz) * 200.0f;
    const float angle = atan2(bb, a);
    const float degrees = angle > 0.0f ? angle / LAB_PI * 180.0f : 360.0f - fabs(angle) / LAB_PI * 180.0f;
    return (float3)((fy * 116.0f - 16.0f) / 105.0f, sqrt(a * a + bb * bb) * 0.0078125f, degrees / 360.0f);
}

inline float3 lch_to_rgb(float L, float C, float H)
{
    const float t = H * 6.2831855f;
    const float c = C * 128.0f;
    const float fy = (L * 105.0f + 16.0f) / 116.0f;
    const float fx = (cos(t) * c) / 500.0f + fy;
    const float fz = fy - (sin(t) * c) / 200.0f;
    return xyz_to_rgb(lab_f_inv(fx) * LAB_WHITE_X, lab_f_inv(fy) * LAB_WHITE_Y, lab_f_inv(fz) * LAB_WHITE_Z);
}
