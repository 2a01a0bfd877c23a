// The colour correction "CC": each pixel to Lab, the lightness scaled by
// "ccL" and (a*, b*) turned and scaled by the matrix "ccAB" (columns
// (x, y) and (z, w)), and back; alpha is kept. Integer results are clamped
// to the channel's range and rounded half up (signed samples half away
// from zero), as the processor's kernels store them; float results are
// neither. An identity correction leaves the pixel as it is.

inline float cc_encode(float x, float W)
{
    if (!(W > 0.0f))
        return x;
    if (W == 16384.0f) {
        const float u = x * 16384.0f;
        const float c = u > -32768.0f ? (u < 32767.0f ? u : 32767.0f) : -32768.0f;
        return trunc(u >= 0.0f ? c + 0.5f : c - 0.5f);
    }
    const float u = x * W;
    const float c = u > 0.0f ? (u < W ? u : W) : 0.0f;
    return trunc(c + 0.5f);
}

FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float ccL, const float4 ccAB)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER_CLAMP;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, pos);
    const float W = OUTPUT_WHITE(dst);
    const float4 p = units_of(read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_CLAMP_NAME, pos), W);
    const float s = W > 0.0f ? W : 1.0f;
    float3 rgb = p.xyz / s;
    if (!(ccAB.x == 1.0f && ccAB.y == 0.0f && ccAB.z == 0.0f && ccAB.w == 1.0f && ccL == 1.0f)) {
        const float3 xyz = rgb_to_xyz(rgb);
        const float fx = lab_f(xyz.x / LAB_WHITE_X), fy = lab_f(xyz.y / LAB_WHITE_Y), fz = lab_f(xyz.z / LAB_WHITE_Z);
        const float an = (fx - fy) * 500.0f * 0.0078125f;
        const float bn = (fy - fz) * 200.0f * 0.0078125f;
        const float fy2 = (((fy * 116.0f - 16.0f) / 105.0f) * ccL * 105.0f + 16.0f) / 116.0f;
        const float a2 = an * ccAB.x + bn * ccAB.z;
        const float b2 = an * ccAB.y + bn * ccAB.w;
        const float fx2 = (a2 * 128.0f) / 500.0f + fy2;
        const float fz2 = fy2 - (b2 * 128.0f) / 200.0f;
        rgb = xyz_to_rgb(lab_f_inv(fx2) * LAB_WHITE_X, lab_f_inv(fy2) * LAB_WHITE_Y, lab_f_inv(fz2) * LAB_WHITE_Z);
    } else if (!(W > 0.0f)) {
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, p);
        return;
    }
    const float4 out = (float4)(cc_encode(rgb.x, W), cc_encode(rgb.y, W), cc_encode(rgb.z, W), p.w);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, values_of(out, W));
}
