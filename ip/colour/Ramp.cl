// A linear ramp through four colours from point1 to point2 (position t of a
// pixel: its offset from point1 along direction), alpha opaque. Pixels are
// at whole image coordinates, without a half-pixel offset.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), const float amount1, const float amount2, const float2 point1,
                  const float2 direction, const float4 color1, const float4 color2, const float4 color3,
                  const float4 color4)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const float x = (float)(GLOBAL_POS_DECL_NAME.x + dst_bounds.x), y = (float)(GLOBAL_POS_DECL_NAME.y + dst_bounds.y);
    const float t = (x - point1.x) * direction.x + (y - point1.y) * direction.y;
    float4 c;
    if (t <= 0.0f)
        c = color1;
    else if (t >= 1.0f)
        c = color4;
    else if (t < amount1)
        c = (color2 - color1) * (t / amount1) + color1;
    else if (t < amount2)
        c = (color3 - color2) * ((t - amount1) / (amount2 - amount1)) + color2;
    else
        c = (color4 - color3) * ((t - amount2) / (1.0f - amount2)) + color3;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(c.xyz, 1.0f));
}
