// The colour correction "CC": each pixel to Lab, the lightness scaled by
// "ccL" and (a*, b*) turned and scaled by the matrix "ccAB" (columns
// (x, y) and (z, w)), and back; alpha is kept. An identity correction leaves
// the pixel as it is.
//
// The arithmetic is that of the processor's vector kernels over the body of
// each row (ColorCurves.clh), every step in their order: the skin render
// corrects colours that its keys and contrast then carry on, and the
// device's own pow, cbrt and atan2 could move a stored level. Integer results
// are rounded to nearest (ties to even) and saturated, alpha too; float
// results are neither.

FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float ccL, const float4 ccAB)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER_CLAMP;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, pos);
    const float W = OUTPUT_WHITE(dst);
    float4 v = vc_unit(units_of(read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_CLAMP_NAME, pos), W), W);
    if (!(ccAB.x == 1.0f && ccAB.y == 0.0f && ccAB.z == 0.0f && ccAB.w == 1.0f && ccL == 1.0f)) {
        const float r = vc_srgb_decode(v.x), g = vc_srgb_decode(v.y), b = vc_srgb_decode(v.z);
        const float X = (0.3576f * g + 0.4124f * r) + 0.1805f * b;
        const float Y = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
        const float Z = (0.1192f * g + 0.0193f * r) + 0.9505f * b;
        const float fx = vc_lab_f(X * as_float(0x3C2C60BDu));
        const float fy = vc_lab_f(Y * 0.01f);
        const float fz = vc_lab_f(Z * as_float(0x3C167933u));
        const float Ls = 116.0f * fy + -16.0f;
        const float an = ((fx - fy) * 500.0f) * 0.0078125f;
        const float bn = ((fy - fz) * 200.0f) * 0.0078125f;
        const float fy2 = (((Ls * 0.00952380989f) * ccL) * 105.0f) * 0.00862069f + 0.13793103f;
        // ccAB.x and ccAB.w are both the diagonal k cos(turn).
        const float a2 = ccAB.x * an + ccAB.z * bn;
        const float b2 = ccAB.w * bn + ccAB.y * an;
        v.xyz = vc_rgb_of_f(fy2 + (a2 * 128.0f) * 0.002f, fy2, fy2 - (b2 * 128.0f) * 0.005f);
    }
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, values_of(vc_store4(v, W), W));
}
