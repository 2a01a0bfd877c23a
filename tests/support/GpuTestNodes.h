// Graph nodes with small OpenCL programs of their own, for tests of the GPU
// road: a point node (out = in * gain + offset) and a two-input mix, written
// against the kernel interface macros so that they run alone and fused; the
// macro header those kernels share; chunk tables made from texts; layers of
// 8-bit or float pixels and their comparison; the same point operation as a
// fake-driver kernel over host buffers.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/SourceChunks.h"
#include "ip/core/Filter.h"
#include "support/TestLayers.h"

namespace VQ::Test {

// A table of zlib chunks made from texts (each with its terminating zero),
// as the build stores kernel sources.
class ChunkTable {
public:
    // Works in two passes: the first compresses the texts into streams_, the second records a
    // pointer and length for them. The pointers lead into streams_, so a copy of this object would
    // still point into the original's buffers; hand tables around by reference.
    explicit ChunkTable(const std::vector<std::string>& texts)
    {
        for (const std::string& t : texts) {
            // size goes in as the capacity and comes back as the length used. compressBound covers
            // the worst case, so the buffer cannot be too small even for short texts that grow.
            // The + 1 takes in the zero that c_str() guarantees, so the unpacked text is a C
            // string.
            uLongf size = compressBound(static_cast<uLong>(t.size() + 1));
            std::vector<uint8_t> z(size);
            compress2(z.data(), &size, reinterpret_cast<const Bytef*>(t.c_str()), static_cast<uLong>(t.size() + 1), 9);
            // Cuts the buffer to the length compress2 reported; otherwise the table would give the
            // worst-case bound as the chunk's size.
            z.resize(size);
            streams_.push_back(std::move(z));
        }
        for (const auto& s : streams_)
            table_.push_back({s.data(), s.size()});
        // The null entry marks the end. Table() hands out a bare pointer without a count, so a
        // reader has nothing else to stop at. With no texts the table is just this entry.
        table_.push_back({nullptr, 0});
    }
    // Valid while this object lives, which is why the tables below are function statics.
    const VQ::GPGPU::SourceChunk* Table() const { return table_.data(); }

private:
    // Owns the compressed bytes that the entries of table_ point to.
    std::vector<std::vector<uint8_t>> streams_;
    std::vector<VQ::GPGPU::SourceChunk> table_;
};

// The interface macros of the test kernels: the implementations of both
// families and the stand-alone bindings.
inline const std::string& KernelHeader()
{
    // Names ending in _F are the fused family: the kernel becomes an inline float4 function, a
    // read yields the i##_value parameter and a write becomes return (v). A kernel body must
    // therefore end with its single write. The position check is empty there, because a bare
    // return would not fit a function with a result. The block at the end binds the plain names to
    // the stand-alone family. There, positions count from dst's corner: with dst starting at x =
    // 10 and src at x = 4, the offset is 6 and work item 0 reads texel 6. Work items beyond dst's
    // size return early.
    static const std::string h =
        "#define CHECK_ARG()\n"
        "#define CHECK_ARGS()\n"
        "#define IMAGE_ARGS(i) i, i##_bounds\n"
        "#define _IMAGE_BOUNDS(i) i##_bounds\n"
        "#define GLOBAL_POS_DECL_NAME _gpos\n"
        "#define _GLOBAL_POS_ARGS_F _gpos\n"
        "#define _WRITE_IMAGE_ARGS_F(i) i##_bounds, _gpos\n"
        "#define _WRITE_IMAGE_ARG(i) __write_only image2d_t i, int4 i##_bounds\n"
        "#define _WRITE_IMAGE_POS_ARG(i) __write_only image2d_t i, int4 i##_bounds, int2 _fpos\n"
        "#define _WRITE_IMAGE_ARG_F(i) int4 i##_bounds, int2 _fpos\n"
        "#define _GLOBAL_POS_DECL const int2 _gpos = (int2)((int)get_global_id(0), (int)get_global_id(1))\n"
        "#define _GLOBAL_POS_DECL_F const int2 _gpos = _fpos\n"
        "#define _GLOBAL_POS_CHECK(i) if (_gpos.x >= i##_bounds.z - i##_bounds.x || "
        "_gpos.y >= i##_bounds.w - i##_bounds.y) return\n"
        "#define _GLOBAL_POS_CHECK_F(i) (void)0\n"
        "#define _FUSE_KERNEL __kernel void\n"
        "#define _FUSE_KERNEL_INLINE inline void\n"
        "#define _FUSE_KERNEL_F inline float4\n"
        "#define _READ_IMAGE_ARG(i) __read_only image2d_t i, int4 i##_bounds\n"
        "#define _READ_IMAGE_ARG_F(i) float4 i##_value\n"
        "#define _UNUSED_IMAGE_ARG(i) __read_only image2d_t i, int4 i##_bounds\n"
        "#define _UNUSED_IMAGE_ARG_F(i) float4 i##_value\n"
        "#define READ_IMAGE_SAMPLER_NAME _smp\n"
        "#define READ_IMAGE_SAMPLER_CLAMP_NAME _smpc\n"
        "#define _READ_IMAGE_SAMPLER const sampler_t _smp = CLK_NORMALIZED_COORDS_FALSE | "
        "CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST\n"
        "#define _READ_IMAGE_SAMPLER_F (void)0\n"
        "#define _READ_IMAGE_SAMPLER_CLAMP const sampler_t _smpc = CLK_NORMALIZED_COORDS_FALSE | "
        "CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST\n"
        "#define _READ_IMAGE_SAMPLER_CLAMP_F (void)0\n"
        "#define _READ_IMAGE_DECL(i, d) const int2 i##_offset = d##_bounds.xy - i##_bounds.xy\n"
        "#define _READ_IMAGE_DECL_F(i, d) (void)0\n"
        "#define _READ_IMAGE_POS_DECL(i, p) const int2 p = _gpos + i##_offset\n"
        "#define _READ_IMAGE_POS_DECL_F(i, p) (void)0\n"
        "#define _read_imagef_BOUNDS(i, s, p) read_imagef(i, s, p)\n"
        "#define _read_imagef_flt_BOUNDS(i, s, p) read_imagef(i, s, p)\n"
        "#define _read_imagef_raw_BOUNDS(i, s, p) read_imagef(i, s, p)\n"
        "#define _read_imagef_BOUNDS_F(i, s, p) i##_value\n"
        "#define _write_imagef_BOUNDS(i, p, v) write_imagef(i, p, v)\n"
        "#define _write_imagef_flt_BOUNDS(i, p, v) write_imagef(i, p, v)\n"
        "#define _write_imagef_raw_BOUNDS(i, p, v) write_imagef(i, p, v)\n"
        "#define _write_imagef_BOUNDS_F(i, p, v) return (v)\n"
        "#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK\n"
        "#define write_imagef_flt_BOUNDS _write_imagef_flt_BOUNDS\n"
        "#define write_imagef_raw_BOUNDS _write_imagef_raw_BOUNDS\n"
        "#define write_imagef_BOUNDS _write_imagef_BOUNDS\n"
        "#define GLOBAL_POS_DECL _GLOBAL_POS_DECL\n"
        "#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG\n"
        "#define FUSE_KERNEL _FUSE_KERNEL\n"
        "#define READ_IMAGE_SAMPLER _READ_IMAGE_SAMPLER\n"
        "#define READ_IMAGE_SAMPLER_CLAMP _READ_IMAGE_SAMPLER_CLAMP\n"
        "#define READ_IMAGE_ARG _READ_IMAGE_ARG\n"
        "#define UNUSED_IMAGE_ARG _UNUSED_IMAGE_ARG\n"
        "#define READ_IMAGE_DECL _READ_IMAGE_DECL\n"
        "#define READ_IMAGE_POS_DECL _READ_IMAGE_POS_DECL\n"
        "#define read_imagef_flt_BOUNDS _read_imagef_flt_BOUNDS\n"
        "#define read_imagef_raw_BOUNDS _read_imagef_raw_BOUNDS\n"
        "#define read_imagef_BOUNDS _read_imagef_BOUNDS\n";
    return h;
}

// The parameters after the images must keep the order and types that GpuPointFilter::KernelParams
// lists: gain, then a float4 offset. The body does not clamp; write_imagef saturates for
// normalised integer images, while float images keep values beyond 0..1, as Store does on the CPU.
inline const std::string& PointKernel()
{
    static const std::string k =
        "FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float gain, "
        "const float4 offset)\n"
        "{\n"
        "    GLOBAL_POS_DECL;\n"
        "    GLOBAL_POS_CHECK(dst);\n"
        "    READ_IMAGE_SAMPLER;\n"
        "    READ_IMAGE_DECL(src, dst);\n"
        "    READ_IMAGE_POS_DECL(src, pos);\n"
        "    float4 v = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, pos);\n"
        "    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, v * gain + offset);\n"
        "}\n";
    return k;
}

// Both inputs get their own offset, since their bounds may start at different corners, and share
// one sampler. a is the input that takes weight, as in GpuMixFilter::RenderBand and FakeMixKernel.
inline const std::string& MixKernel()
{
    static const std::string k =
        "FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b), "
        "const float weight)\n"
        "{\n"
        "    GLOBAL_POS_DECL;\n"
        "    GLOBAL_POS_CHECK(dst);\n"
        "    READ_IMAGE_SAMPLER;\n"
        "    READ_IMAGE_DECL(a, dst);\n"
        "    READ_IMAGE_POS_DECL(a, pa);\n"
        "    READ_IMAGE_DECL(b, dst);\n"
        "    READ_IMAGE_POS_DECL(b, pb);\n"
        "    float4 x = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, pa);\n"
        "    float4 y = read_imagef_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, pb);\n"
        "    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, x * weight + y * (1.0f - weight));\n"
        "}\n";
    return k;
}

// The header has to come first, because the kernel text uses its macros. The static keeps the
// pointer given to ProgramSource valid after the call.
inline const ChunkTable& PointChunks()
{
    static const ChunkTable t({KernelHeader(), PointKernel()});
    return t;
}
inline const ChunkTable& MixChunks()
{
    static const ChunkTable t({KernelHeader(), MixKernel()});
    return t;
}

// Channel c of pixel (x, y) as a value with 1.0 = white.
inline float ValueAt(const Layer& l, int32_t x, int32_t y, int c)
{
    const uint8_t* p = l.PixelAddress(x, y);
    // Anything that is not 32 bits is read as one byte per channel, so 16-bit layers must not be
    // passed here or to Store. c is the position in memory, not a colour.
    if (l.BitsPerChannel() == 32) {
        float f;
        std::memcpy(&f, p + 4 * c, 4);
        return f;
    }
    return p[c] / 255.0f;
}
// The inverse of ValueAt. Float layers keep values outside 0..1; 8-bit ones are clamped first and
// then rounded, halves upwards: 0.5 gives 127.5 and is stored as 128. The layer is const, but its
// pixels are written through the address it returns.
inline void Store(const Layer& l, int32_t x, int32_t y, int c, float v)
{
    uint8_t* p = l.PixelAddress(x, y);
    if (l.BitsPerChannel() == 32)
        std::memcpy(p + 4 * c, &v, 4);
    else
        p[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// out = in * gain + offset per channel (integer results clamped and
// rounded). Fusion class 3 unless fuse is cleared.
class GpuPointFilter : public Filter {
public:
    GpuPointFilter(const FilterPtr& input, float gain, std::array<float, 4> offset) : gain(gain), offset(offset)
    {
        AddInput(input);
    }
    float gain;
    std::array<float, 4> offset;
    // Cleared, FuseFlags reports 0 and the node no longer offers itself for fusion; CanFuseInput
    // stays true either way.
    bool fuse = true;
    // Cleared, ProgramSource returns an empty source, which makes this a node without a device
    // program.
    bool hasProgram = true;
    std::string key = "gpuPoint";
    // Counts calls of RenderCpu, not bands, so a test can tell whether the CPU did the work.
    // Atomic, so that renders on several threads are counted correctly.
    std::atomic<int> cpuRenders{0};

    const char* Name() const override { return "gpuPoint"; }
    std::string ProgramKey() const override { return key; }
    // False even for a node with the same input, gain and offset, so equal nodes are never
    // reported as interchangeable.
    bool Equals(const FilterBase&) const override { return false; }
    int FuseFlags() const override { return fuse ? 3 : 0; }
    bool CanFuseInput() const override { return true; }
    // Host, context and pixel format are ignored: the kernel works on float values from
    // read_imagef, so one text serves the different layer formats.
    VQ::IP::ProgramSource ProgramSource(VQ::IP::Host*, GPGPUContext*, const PixelFormat&) override
    {
        if (!hasProgram)
            return {};
        return VQ::IP::ProgramSource("GpuPoint", PointChunks().Table());
    }
    void KernelParams(std::vector<KernelParam>& params) override
    {
        // The order is a contract with PointKernel's signature and with FakePointLaunch, which
        // reads gain at index 0 and offset at index 1 without looking at the names.
        params.push_back(KernelParam::Floats("gain", gain));
        params.push_back(KernelParam::Floats("offset", offset[0], offset[1], offset[2], offset[3], 4));
    }
    void RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        // Counted before the base class renders, so a render that fails midway is counted too.
        ++cpuRenders;
        Filter::RenderCpu(h, output, ins);
    }
    // Input and output share one coordinate system, so the input must cover the band. Only pixels
    // inside the band are written. With gain 2 and offset -0.2, an 8-bit 102 (0.4) becomes 0.6 and
    // is stored as 153, while 204 (0.8) becomes 1.4 and is clamped to 255.
    void RenderBand(const Rect& band, uint64_t, int64_t) override
    {
        const Layer& in = InputLayer(0);
        for (int32_t y = band.y0; y < band.y1; ++y)
            for (int32_t x = band.x0; x < band.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    Store(Output(), x, y, c, ValueAt(in, x, y, c) * gain + offset[static_cast<size_t>(c)]);
    }
};

// out = a * weight + b * (1 - weight) over the intersection of the inputs.
class GpuMixFilter : public Filter {
public:
    // The order of the inputs matters: a becomes InputLayer(0) and takes weight, b becomes
    // InputLayer(1) and takes 1 - weight. Swapping them changes the result unless weight is 0.5.
    GpuMixFilter(const FilterPtr& a, const FilterPtr& b, float weight) : weight(weight)
    {
        boundsMode = 1;
        AddInput(a);
        AddInput(b);
    }
    float weight;
    std::atomic<int> cpuRenders{0};

    const char* Name() const override { return "gpuMix"; }
    bool Equals(const FilterBase&) const override { return false; }
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    // Bounds and BoundsExpression both defer to the combined bounds of the inputs, so that the
    // rectangle and its textual form describe the same area. Change them together.
    Rect Bounds() override { return CombinedBounds(); }
    std::string BoundsExpression() override { return CombinedBoundsExpression(); }
    VQ::IP::ProgramSource ProgramSource(VQ::IP::Host*, GPGPUContext*, const PixelFormat&) override
    {
        return VQ::IP::ProgramSource("GpuMix", MixChunks().Table());
    }
    void KernelParams(std::vector<KernelParam>& params) override
    {
        // The sole parameter, read by FakeNodeLaunch at index 0.
        params.push_back(KernelParam::Floats("weight", weight));
    }
    void RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        ++cpuRenders;
        Filter::RenderCpu(h, output, ins);
    }
    void RenderBand(const Rect& band, uint64_t, int64_t) override
    {
        // Both inputs are read at each pixel without a bounds check, so both must cover the band.
        // With weight 0.25, levels 200 in a and 100 in b give 50 + 75 = 125.
        const Layer& a = InputLayer(0);
        const Layer& b = InputLayer(1);
        for (int32_t y = band.y0; y < band.y1; ++y)
            for (int32_t x = band.x0; x < band.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    Store(Output(), x, y, c, ValueAt(a, x, y, c) * weight + ValueAt(b, x, y, c) * (1.0f - weight));
    }
};

// A 4-channel layer of 8 or 32 bits over r, filled with a pattern that
// covers the whole range (float values stay in 0..1).
inline LayerPtr PatternLayer(const Rect& r, int bits, int seed = 0)
{
    LayerPtr l = MakeMemoryLayer(r, bits, bits == 8 ? 255 : 0);
    // The factor 7 shares no divisor with 256, so a row runs through 256 different levels before
    // it repeats; x = 40 in the first row and channel gives 280 % 256 = 24. Rectangles should
    // start at coordinates from zero up, because % keeps the sign of a negative sum.
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                Store(*l, x, y, c, static_cast<float>((x * 7 + y * 13 + c * 31 + seed * 5) % 256) / 255.0f);
    return l;
}

// Largest difference of two layers over r: levels for 8 bits, relative to
// max(1, |a|) for float.
inline double LayerDifference(const Layer& a, const Layer& b, const Rect& r)
{
    // a decides how both layers are measured, so they must have the same depth and both cover r.
    // An empty r gives 0.
    double worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const double u = ValueAt(a, x, y, c), v = ValueAt(b, x, y, c);
                // Bytes are compared directly, so 8-bit results are whole levels without float
                // error. For float, the max keeps small references from inflating the result: 100
                // against 101 gives 0.01, but 0.001 against 0.002 gives 0.001.
                const double d = a.BitsPerChannel() == 8
                                     ? std::abs(int(a.PixelAddress(x, y)[c]) - int(b.PixelAddress(x, y)[c]))
                                     : std::fabs(u - v) / std::max(1.0, std::fabs(u));
                worst = std::max(worst, d);
            }
    return worst;
}

// Channel c of pixel (x, y) of a host buffer of 8 or 32 bits, with 1.0 =
// white, and its store (8-bit results clamped and rounded).
inline float FakeBufferValue(const VQ::GPGPU::Buffer* in, int32_t x, int32_t y, int c)
{
    // Bytes per channel of a four-channel pixel: 1 for 8-bit formats, 4 for float.
    const int64_t ib = VQ::GPGPU::FormatPixelBytes(in->format) / 4;
    // Coordinates are those of the layer, so the rect's corner is taken off first; rowStride is in
    // bytes. For an 8-bit buffer starting at (10, 5) with a stride of 64, channel 1 of (12, 6)
    // lies at 64 + 8 + 1 = 73. Nothing checks that the pixel is inside the rect.
    const uint8_t* p = in->data + (y - in->rect.y0) * in->rowStride + (x - in->rect.x0) * ib * 4 + c * ib;
    if (ib == 4) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    return *p / 255.0f;
}
inline void FakeBufferStore(const VQ::GPGPU::Buffer* out, int32_t x, int32_t y, int c, float v)
{
    // The same addressing as in FakeBufferValue; the two must change together. Clamping and
    // rounding follow Store, which lets a fake device result be compared with a CPU render.
    const int64_t ob = VQ::GPGPU::FormatPixelBytes(out->format) / 4;
    uint8_t* p = out->data + (y - out->rect.y0) * out->rowStride + (x - out->rect.x0) * ob * 4 + c * ob;
    if (ob == 4)
        std::memcpy(p, &v, 4);
    else
        *p = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// The point operation as a fake-driver kernel over host buffers of 8 or 32
// bits: a "device" that computes what the node computes.
inline void FakePointKernel(const VQ::GPGPU::Buffer* out, const VQ::GPGPU::Buffer* in, float gain,
                            const float offset[4])
{
    // The output's rect drives the loop, so in must cover it but may be larger. The two buffers
    // may differ in depth, since the depth is worked out separately for reading and storing.
    for (int32_t y = out->rect.y0; y < out->rect.y1; ++y)
        for (int32_t x = out->rect.x0; x < out->rect.x1; ++x)
            for (int c = 0; c < 4; ++c)
                FakeBufferStore(out, x, y, c, FakeBufferValue(in, x, y, c) * gain + offset[c]);
}

// The mix as a fake-driver kernel: out = a * weight + b * (1 - weight).
inline void FakeMixKernel(const VQ::GPGPU::Buffer* out, const VQ::GPGPU::Buffer* a, const VQ::GPGPU::Buffer* b,
                          float weight)
{
    // As in the point kernel, both inputs must cover the output's rect; their own corners and
    // strides may differ.
    for (int32_t y = out->rect.y0; y < out->rect.y1; ++y)
        for (int32_t x = out->rect.x0; x < out->rect.x1; ++x)
            for (int c = 0; c < 4; ++c)
                FakeBufferStore(out, x, y, c,
                                FakeBufferValue(a, x, y, c) * weight + FakeBufferValue(b, x, y, c) * (1.0f - weight));
}

// A point node's launch from its kernel parameters (gain, offset).
inline void FakePointLaunch(const VQ::GPGPU::Buffer* out, VQ::GPGPU::Buffer* const* in, const KernelParam* params)
{
    // Indices follow the order in GpuPointFilter::KernelParams; a parameter added before offset
    // there would shift what is read here.
    const std::array<float, 4> offset{params[1].value[0].f, params[1].value[1].f, params[1].value[2].f,
                                      params[1].value[3].f};
    FakePointKernel(out, in[0], params[0].value[0].f, offset.data());
}

// A launch of either node: two inputs are the mix (weight), one the point.
inline void FakeNodeLaunch(const VQ::GPGPU::Buffer* out, VQ::GPGPU::Buffer* const* in, uint64_t count,
                           const KernelParam* params)
{
    // The number of inputs alone picks the kernel, and anything but two is taken as a point launch
    // that uses in[0]. The parameters are read at fixed places, so the launch must be that of a
    // single node, not of a fused group.
    if (count == 2)
        FakeMixKernel(out, in[0], in[1], params[0].value[0].f);
    else
        FakePointLaunch(out, in, params);
}

} // namespace VQ::Test
