// The interface every filter kernel is written against, stored in front of
// each filter's own text. A kernel names its images, positions and reads
// through these macros only; the fused-program generator rebinds them (see
// ip/core/KernelMacros.cpp) so that one text serves as a stand-alone kernel
// "kmain" and as an inline member of a fused kernel.
//
// Images hold pixels in the device format. Converted reads and writes bring
// them to the kernels' scale, where 1.0 is white and the channels come in
// red, green, blue, alpha order: PIXEL_SWIZZLE / PIXEL_SWIZZLE1 reorder a
// layout the device keeps as it is, PIXEL_SCALE undoes a white below the
// type's maximum, PIXEL_CLAMP keeps a write at or below white.
//
// Every directive line of these texts is written once: the stored chunks of
// several filters meet in one fused program, where equal chunks are kept
// once.
#pragma OPENCL FP_CONTRACT OFF

#ifdef PIXEL_SCALE
#define VQ_PIXEL_SCALE PIXEL_SCALE
#else
#define VQ_PIXEL_SCALE 1.0f
#endif /* PIXEL_SCALE */

#ifdef PIXEL_CLAMP
#define VQ_CLAMP_WRITE(v) clamp((v), 0.0f, 1.0f)
#else
#define VQ_CLAMP_WRITE(v) (v)
#endif /* PIXEL_CLAMP */

#ifdef PIXEL_SWIZZLE
#define VQ_FROM_DEVICE(v) ((v).PIXEL_SWIZZLE / VQ_PIXEL_SCALE)
#define VQ_TO_DEVICE(v) (VQ_CLAMP_WRITE(v) * VQ_PIXEL_SCALE).PIXEL_SWIZZLE1
#else
#define VQ_FROM_DEVICE(v) ((v) / VQ_PIXEL_SCALE)
#define VQ_TO_DEVICE(v) (VQ_CLAMP_WRITE(v) * VQ_PIXEL_SCALE)
#endif /* PIXEL_SWIZZLE */

// The stored value of white for an image's channel type, 0 for float and
// half images: integer results are rounded in these units, as the
// processor's kernels round them.
inline float vq_white_of_type(int type)
{
    const float most = type == CLK_UNORM_INT8    ? 255.0f
                       : type == CLK_UNORM_INT16 ? 65535.0f
                       : type == CLK_SNORM_INT16 ? 32767.0f
                                                 : 0.0f;
    return rint(most * VQ_PIXEL_SCALE);
}
#define OUTPUT_WHITE(i) vq_white_of_type(get_image_channel_data_type(i))

// Samples on the scale where white is 1 in stored units and back (W as
// OUTPUT_WHITE gives it; float samples stay as they are).
inline float4 units_of(float4 v, float W) { return W > 0.0f ? rint(v * W) : v; }
inline float4 values_of(float4 v, float W) { return W > 0.0f ? v / W : v; }

// The range integer results are saturated to, in stored units: signed
// 16-bit samples (white 0x4000) go below zero, 0x8000 white is also the
// largest value.
inline float vq_lowest_of_white(float white) { return white == 16384.0f ? -32768.0f : 0.0f; }
inline float vq_highest_of_white(float white) { return white == 16384.0f ? 32767.0f : white; }

// KERNEL_ROAD(prefix) names prefix##1 inside a fused program, where FUSED
// is 1, and prefix##FUSED in a program of the kernel's own: a kernel text
// chooses how its last line expands without a conditional there.
#define VQ_CAT_(a, b) a##b
#define VQ_CAT(a, b) VQ_CAT_(a, b)
#define KERNEL_ROAD(prefix) VQ_CAT(prefix, FUSED)

// The offset of an image from the output, in wrapping arithmetic: an input
// without pixels is bound as a one-pixel image at the most negative corner.
inline int2 vq_offset(int4 to, int4 from) { return as_int2(as_uint2(to.xy) - as_uint2(from.xy)); }

// The implementations of the interface, then the stand-alone bindings. A
// fused program may already hold both from another kernel text, and by then
// its generator has rebound the names for a member: they are defined once.
#if !defined(_GLOBAL_POS_DECL)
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
#define _READ_IMAGE_DECL(i, d) const int2 i##_offset = vq_offset(d##_bounds, i##_bounds)
#define _READ_IMAGE_DECL_F(i, d) (void)0
#define _READ_IMAGE_POS_DECL(i, p) const int2 p = as_int2(as_uint2(_gpos) + as_uint2(i##_offset))
#define _READ_IMAGE_POS_DECL_F(i, p) (void)0
#define _read_imagef_BOUNDS(i, s, p) VQ_FROM_DEVICE(read_imagef(i, s, p))
#define _read_imagef_flt_BOUNDS(i, s, p) VQ_FROM_DEVICE(read_imagef(i, s, p))
#define _read_imagef_raw_BOUNDS(i, s, p) read_imagef(i, s, p)
#define _read_imagef_BOUNDS_F(i, s, p) i##_value
#define _write_imagef_BOUNDS(i, p, v) write_imagef(i, p, VQ_TO_DEVICE(v))
#define _write_imagef_flt_BOUNDS(i, p, v) write_imagef(i, p, VQ_TO_DEVICE(v))
#define _write_imagef_raw_BOUNDS(i, p, v) write_imagef(i, p, v)
#define _write_imagef_BOUNDS_F(i, p, v) return (v)
#endif /* the interface's implementations */
#if !defined(GLOBAL_POS_DECL)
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
#endif /* the interface's stand-alone bindings */
