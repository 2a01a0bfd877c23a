// Kernel interface macro modes.
#include "ip/core/KernelMacros.h"

#include "ip/core/Fusion.h"

namespace VQ::IP {

namespace {

struct Binding {
    const char* name;
    const char* plain;
    const char* fused;
};

// Bit 2: the write group.
const Binding kWrite[] = {
    {"GLOBAL_POS_CHECK", "_GLOBAL_POS_CHECK", "_GLOBAL_POS_CHECK_F"},
    {"write_imagef_flt_BOUNDS", "_write_imagef_flt_BOUNDS", "_write_imagef_BOUNDS_F"},
    {"write_imagef_raw_BOUNDS", "_write_imagef_raw_BOUNDS", "_write_imagef_BOUNDS_F"},
    {"write_imagef_BOUNDS", "_write_imagef_BOUNDS", "_write_imagef_BOUNDS_F"},
};
// Bit 1: the read group.
const Binding kRead[] = {
    {"READ_IMAGE_SAMPLER", "_READ_IMAGE_SAMPLER", "_READ_IMAGE_SAMPLER_F"},
    {"READ_IMAGE_SAMPLER_CLAMP", "_READ_IMAGE_SAMPLER_CLAMP", "_READ_IMAGE_SAMPLER_CLAMP_F"},
    {"READ_IMAGE_ARG", "_READ_IMAGE_ARG", "_READ_IMAGE_ARG_F"},
    {"UNUSED_IMAGE_ARG", "_UNUSED_IMAGE_ARG", "_UNUSED_IMAGE_ARG_F"},
    {"READ_IMAGE_DECL", "_READ_IMAGE_DECL", "_READ_IMAGE_DECL_F"},
    {"READ_IMAGE_POS_DECL", "_READ_IMAGE_POS_DECL", "_READ_IMAGE_POS_DECL_F"},
    {"read_imagef_flt_BOUNDS", "_read_imagef_flt_BOUNDS", "_read_imagef_BOUNDS_F"},
    {"read_imagef_raw_BOUNDS", "_read_imagef_raw_BOUNDS", "_read_imagef_BOUNDS_F"},
    {"read_imagef_BOUNDS", "_read_imagef_BOUNDS", "_read_imagef_BOUNDS_F"},
};

// Bits 2 and 4: the position and entry group.
const char* PositionGroupBinding(const std::string& name, int mode)
{
    const bool b2 = mode & 2, b4 = mode & 4;
    if (name == "GLOBAL_POS_DECL")
        return (b2 || b4) ? "_GLOBAL_POS_DECL_F" : "_GLOBAL_POS_DECL";
    if (name == "WRITE_IMAGE_ARG")
        return b2 ? "_WRITE_IMAGE_ARG_F" : b4 ? "_WRITE_IMAGE_POS_ARG" : "_WRITE_IMAGE_ARG";
    return b2 ? "_FUSE_KERNEL_F" : b4 ? "_FUSE_KERNEL_INLINE" : "_FUSE_KERNEL";
}

} // namespace

std::string SwitchKernelMacroMode(int t, int& c, bool obfuscated, GPGPUContext* context)
{
    if (t == c)
        return std::string();
    auto M = [&](const std::string& x) { return context ? context->MapIdentifier(x, obfuscated) : x; };
    const bool write = (t ^ c) & 2, position = (t ^ c) & 6, read = (t ^ c) & 1;
    std::string out;
    if (write)
        for (const Binding& b : kWrite)
            out += "#undef " + M(b.name) + "\n";
    if (position)
        for (const char* n : {"WRITE_IMAGE_ARG", "GLOBAL_POS_DECL", "FUSE_KERNEL"})
            out += "#undef " + M(n) + "\n";
    if (read)
        for (const Binding& b : kRead)
            out += "#undef " + M(b.name) + "\n";
    if (write)
        for (const Binding& b : kWrite)
            out += "#define " + M(b.name) + " " + M((t & 2) ? b.fused : b.plain) + "\n";
    if (position)
        for (const char* n : {"GLOBAL_POS_DECL", "WRITE_IMAGE_ARG", "FUSE_KERNEL"})
            out += "#define " + M(n) + " " + M(PositionGroupBinding(n, t)) + "\n";
    if (read)
        for (const Binding& b : kRead)
            out += "#define " + M(b.name) + " " + M((t & 1) ? b.fused : b.plain) + "\n";
    c = t;
    return out;
}

std::string IncludeMemberKernel(FilterBase& member, Host& host, GPGPUContext* context, const PixelFormat& format,
                                const std::string& text, bool obfuscated, int& mode)
{
    auto M = [&](const std::string& x) { return context ? context->MapIdentifier(x, obfuscated) : x; };
    const int m = 4 + (member.CanFuseIntoConsumer(context) ? 2 : 0) + (member.CanAbsorbInputs(context) ? 1 : 0);
    std::string out = SwitchKernelMacroMode(m, mode, obfuscated, context);
    out += "#undef " + M("kmain") + "\n";
    out += "#define " + M("kmain") + " " + M(IdentifierSafe(member.ProgramKey())) + "\n";
    out += member.PrepareSource(&host, context, format, text, obfuscated);
    return out;
}

} // namespace VQ::IP
