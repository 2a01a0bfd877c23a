// A kernel source for the chunk tests: two conditional branches, one nested.
#define PIXEL float4

#ifdef FAKE_IMAGE_SUPPORT
__kernel void Copy(__global const PIXEL* in, __global PIXEL* out)
{
    out[get_global_id(0)] = in[get_global_id(0)];
}
#else
__kernel void Copy(__read_only image2d_t in, __write_only image2d_t out)
{
    int2 p = (int2)(get_global_id(0), get_global_id(1));
    write_imagef(out, p, read_imagef(in, p));
}
#ifdef USE_HALF
// half output
#endif
#endif
// end
