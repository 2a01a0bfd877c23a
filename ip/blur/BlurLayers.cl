// The blur-layer mix on an OpenCL device, per channel, alpha included:
//   out = ((in2 - in1) * scale1 + in1) + (in0 - in2) * scale2
// in float, rounded after every operation in this order (no contraction into
// multiply-adds), so that it gives what the CPU kernels give.
//
// The interface macros below bind the kernel for a stand-alone run (a
// kernel "kmain" over images with their bounds); a fused program rebinds
// them around the kernel so that it takes its inputs as values. The guard's
// "#endif" line ends the stored header's chunk: the kernel is the last chunk
// of the table, which is how a fused program tells it from the header.
#ifndef VQ_BLUR_LAYERS_INTERFACE
#define VQ_BLUR_LAYERS_INTERFACE
#define CHECK_ARG()
#define CHECK_ARGS()
#define IMAGE_ARGS(i) i, i##_bounds
#define _IMAGE_BOUNDS(i) i##_bounds
#define GLOBAL_POS_DECL_NAME _gpos
#define _GLOBAL_POS_ARGS_F _gpos
#define _WRITE_IMAGE_ARGS_F(i) i##_bounds, _gpos
#define _WRITE_IMAGE_ARG(i) __write_only image2d_t i, int4 i##_bounds
#define _WRITE_IMAGE_POS_ARG(i) __write_only image2d_t i, int4 i##_bounds, int2 _fpos
#define _WRITE_IMAGE_ARG_F(i) int4 i##_bounds, int2 _fpos
#define _GLOBAL_POS_DECL const int2 _gpos = (int2)((int)get_global_id(0), (int)get_global_id(1))
#define _GLOBAL_POS_DECL_F const int2 _gpos = _fpos
#define _GLOBAL_POS_CHECK(i) if (_gpos.x >= i##_bounds.z - i##_bounds.x || _gpos.y >= i##_bounds.w - i##_bounds.y) return
#define _GLOBAL_POS_CHECK_F(i) (void)0
#define _FUSE_KERNEL __kernel void
#define _FUSE_KERNEL_INLINE inline void
#define _FUSE_KERNEL_F inline float4
#define _READ_IMAGE_ARG(i) __read_only image2d_t i, int4 i##_bounds
#define _READ_IMAGE_ARG_F(i) float4 i##_value
#define _UNUSED_IMAGE_ARG(i) __read_only image2d_t i, int4 i##_bounds
#define _UNUSED_IMAGE_ARG_F(i) float4 i##_value
#define READ_IMAGE_SAMPLER_NAME _smp
#define READ_IMAGE_SAMPLER_CLAMP_NAME _smpc
#define _READ_IMAGE_SAMPLER const sampler_t _smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST
#define _READ_IMAGE_SAMPLER_F (void)0
#define _READ_IMAGE_SAMPLER_CLAMP const sampler_t _smpc = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST
#define _READ_IMAGE_SAMPLER_CLAMP_F (void)0
#define _READ_IMAGE_DECL(i, d) const int2 i##_offset = d##_bounds.xy - i##_bounds.xy
#define _READ_IMAGE_DECL_F(i, d) (void)0
#define _READ_IMAGE_POS_DECL(i, p) const int2 p = _gpos + i##_offset
#define _READ_IMAGE_POS_DECL_F(i, p) (void)0
#define _read_imagef_BOUNDS(i, s, p) read_imagef(i, s, p)
#define _read_imagef_flt_BOUNDS(i, s, p) read_imagef(i, s, p)
#define _read_imagef_raw_BOUNDS(i, s, p) read_imagef(i, s, p)
#define _read_imagef_BOUNDS_F(i, s, p) i##_value
#define _write_imagef_BOUNDS(i, p, v) write_imagef(i, p, v)
#define _write_imagef_flt_BOUNDS(i, p, v) write_imagef(i, p, v)
#define _write_imagef_raw_BOUNDS(i, p, v) write_imagef(i, p, v)
#define _write_imagef_BOUNDS_F(i, p, v) return (v)
#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK
#define write_imagef_flt_BOUNDS _write_imagef_flt_BOUNDS
#define write_imagef_raw_BOUNDS _write_imagef_raw_BOUNDS
#define write_imagef_BOUNDS _write_imagef_BOUNDS
#define GLOBAL_POS_DECL _GLOBAL_POS_DECL
#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG
#define FUSE_KERNEL _FUSE_KERNEL
#define READ_IMAGE_SAMPLER _READ_IMAGE_SAMPLER
#define READ_IMAGE_SAMPLER_CLAMP _READ_IMAGE_SAMPLER_CLAMP
#define READ_IMAGE_ARG _READ_IMAGE_ARG
#define UNUSED_IMAGE_ARG _UNUSED_IMAGE_ARG
#define READ_IMAGE_DECL _READ_IMAGE_DECL
#define READ_IMAGE_POS_DECL _READ_IMAGE_POS_DECL
#define read_imagef_flt_BOUNDS _read_imagef_flt_BOUNDS
#define read_imagef_raw_BOUNDS _read_imagef_raw_BOUNDS
#define read_imagef_BOUNDS _read_imagef_BOUNDS
// Samples whose white is not the device's full scale (unsigned 16-bit
// samples of white 0x8000, where PIXEL_SCALE is the device's value of white)
// never go past white, as on the CPU. The directive
// lines carry comments of their own: a fused program keeps one copy of each
// text, and a bare "#else" of another kernel's header must not stand for
// this one.
#ifdef PIXEL_CLAMP // blur layers limit
#define BLUR_LAYERS_LIMIT(v) fmin((v), (float4)(PIXEL_SCALE))
#else // blur layers limit
#define BLUR_LAYERS_LIMIT(v) (v)
#endif // blur layers limit
// The stored value of white where the mix rounds as the processor's kernels
// do: in stored units, to nearest even, which in normalised values would
// fall either way at the halves (scale2 = 0.5 makes them common). A fused
// member hands its values on as they are (the macro of FUSED); so do float
// samples and formats the device converts.
#ifdef PIXEL_SCALE // blur layers white
#define BLUR_LAYERS_CONVERTED 1
#else // blur layers white
#define BLUR_LAYERS_CONVERTED 0
#endif // blur layers white
inline float blur_layers_white(int type)
{
    return BLUR_LAYERS_CONVERTED ? 0.0f : type == CLK_UNORM_INT8 ? 255.0f : type == CLK_UNORM_INT16 ? 65535.0f : 0.0f;
}
#define BLUR_LAYERS_CAT_(a, b) a##b
#define BLUR_LAYERS_CAT(a, b) BLUR_LAYERS_CAT_(a, b)
#define BLUR_LAYERS_WHITE_FUSED(i) blur_layers_white(get_image_channel_data_type(i))
#define BLUR_LAYERS_WHITE_1(i) 0.0f
#endif // VQ_BLUR_LAYERS_INTERFACE

FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), READ_IMAGE_ARG(blur1),
                  READ_IMAGE_ARG(blur2), const float scale1, const float scale2)
{
#pragma OPENCL FP_CONTRACT OFF
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p0);
    READ_IMAGE_DECL(blur1, dst);
    READ_IMAGE_POS_DECL(blur1, p1);
    READ_IMAGE_DECL(blur2, dst);
    READ_IMAGE_POS_DECL(blur2, p2);
    const float W = BLUR_LAYERS_CAT(BLUR_LAYERS_WHITE_, FUSED)(dst);
    const float U = W > 0.0f ? W : 1.0f;
    float4 in0 = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p0);
    float4 in1 = read_imagef_BOUNDS(blur1, READ_IMAGE_SAMPLER_NAME, p1);
    float4 in2 = read_imagef_BOUNDS(blur2, READ_IMAGE_SAMPLER_NAME, p2);
    if (W > 0.0f) {
        in0 = rint(in0 * W);
        in1 = rint(in1 * W);
        in2 = rint(in2 * W);
    }
    const float4 first = (in2 - in1) * scale1 + in1;
    const float4 detail = (in0 - in2) * scale2;
    const float4 mixed = first + detail;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, BLUR_LAYERS_LIMIT(W > 0.0f ? rint(mixed) / U : mixed));
}
