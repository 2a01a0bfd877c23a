// How pixel formats map to GL formats, types and texture storage.
#include "gpgpu/OpenGLBuffer.h"

namespace VQ::GPGPU::GLFormats {

using IP::PixelFormat;

// Picks the client-side format and type pair for a pixel layout in three steps: channel count,
// component type, then channel order, which may override both earlier choices. Unknown channel
// counts fall back to RGBA and unknown types to unsigned bytes.
GLFormat FormatOf(const PixelFormat& f)
{
    GLFormat g{GL_RGBA, GL_UNSIGNED_BYTE};
    switch (f.channels) {
    case 1: g.format = GL::HasTextureRg() ? GL_RED : GL_LUMINANCE; break;
    case 2: g.format = GL::HasTextureRg() ? GL_RG : GL_LUMINANCE_ALPHA; break;
    case 3: g.format = GL_RGB; break;
    default: g.format = GL_RGBA;
    }
    switch (f.type) {
    case 0: g.type = GL_UNSIGNED_BYTE; break;
    case 1: g.type = GL_BYTE; break;
    case 2: g.type = GL_UNSIGNED_SHORT; break;
    case 3: g.type = GL_SHORT; break;
    case 4: g.type = GL_HALF_FLOAT; break;
    case 5: g.type = GL_FLOAT; break;
    default: g.type = GL_UNSIGNED_BYTE;
    }
    switch (f.order) {
    case PixelFormat::kOrderARGB:
        if (f.type == 0) {
            g.format = GL_BGRA;
            // The packed type puts the first named component, blue, in the highest byte of a
            // 32-bit word. On a little-endian machine the bytes in memory then read A, R, G, B.
            g.type = GL_UNSIGNED_INT_8_8_8_8;
        }
        break;
    case PixelFormat::kOrderBGRA:
        if (GL::HasBgra()) {
            if (f.channels == 3)
                g.format = GL_BGR;
            else if (f.channels >= 4)
                g.format = GL_BGRA;
        }
        break;
    case PixelFormat::kOrderABGR:
        if (GL::HasAbgr()) {
            g.format = GL_ABGR_EXT;
        } else if (f.type == 0) {
            g.format = GL_RGBA;
            g.type = GL_UNSIGNED_INT_8_8_8_8;
        }
        break;
    default: break;
    }
    return g;
}

bool IsNativeOrder(const PixelFormat& f)
{
    // A single channel has no order to get wrong, so it is native whatever the order field says.
    if (f.channels == 1 || f.order == PixelFormat::kOrderRGBA)
        return true;
    if (f.order == PixelFormat::kOrderBGRA)
        return GL::HasBgra();
    if (f.order == PixelFormat::kOrderABGR)
        return GL::HasAbgr() || f.type == 0;
    return false;
}

// Chooses sized storage for a format and type pair. Where a float format is wanted, ARB float
// storage is preferred, then the NV rectangle formats, then plain 8-bit storage.
GLenum InternalFormat(GLenum type, GLenum format)
{
    const bool floats = GL::HasFloatTextures();
    const bool nv = GL::Ext("GL_NV_float_buffer") && GL::Ext("GL_NV_texture_rectangle");
    // Signed 16-bit pixels are kept in float storage where there is one: an
    // 8-bit texture would drop their low bits.
    if (type == GL_SHORT && floats)
        type = GL_FLOAT;
    const bool isFloat = type == GL_FLOAT, isHalf = type == GL_HALF_FLOAT, isShort = type == GL_UNSIGNED_SHORT;
    switch (format) {
    case GL_RED:
        // FormatOf yields GL_RED and GL_RG only when GL::HasTextureRg() holds, and these two cases
        // have no 8-bit fallback for float types.
        return isShort ? GL_R16 : isFloat ? GL_R32F : isHalf ? GL_R16F : GL_R8;
    case GL_LUMINANCE:
        if (isShort)
            return GL_LUMINANCE16;
        if (isFloat)
            return floats ? GL_LUMINANCE32F_ARB : nv ? GL_FLOAT_R32_NV : GL_LUMINANCE8;
        if (isHalf)
            return floats ? GL_LUMINANCE16F_ARB : nv ? GL_FLOAT_R16_NV : GL_LUMINANCE8;
        return GL_LUMINANCE8;
    case GL_RG:
        return isShort ? GL_RG16 : isFloat ? GL_RG32F : isHalf ? GL_RG16F : GL_RG8;
    case GL_LUMINANCE_ALPHA:
        if (isShort)
            return GL_LUMINANCE16_ALPHA16;
        if (isFloat)
            return floats ? GL_LUMINANCE_ALPHA32F_ARB : nv ? GL_FLOAT_RG32_NV : GL_LUMINANCE8_ALPHA8;
        if (isHalf)
            return floats ? GL_LUMINANCE_ALPHA16F_ARB : nv ? GL_FLOAT_RG16_NV : GL_LUMINANCE8_ALPHA8;
        return GL_LUMINANCE8_ALPHA8;
    case GL_RGB:
    case GL_BGR:
        if (isShort)
            return GL_RGB16;
        if (isFloat)
            return floats ? GL_RGB32F_ARB : nv ? GL_FLOAT_RGB32_NV : GL_RGB8;
        if (isHalf)
            return floats ? GL_RGB16F_ARB : nv ? GL_FLOAT_RGB16_NV : GL_RGB8;
        return GL_RGB8;
    default:
        if (isShort)
            return GL_RGBA16;
        if (isFloat)
            return floats ? GL_RGBA32F_ARB : nv ? GL_FLOAT_RGBA32_NV : GL_RGBA8;
        if (isHalf)
            return floats ? GL_RGBA16F_ARB : nv ? GL_FLOAT_RGBA16_NV : GL_RGBA8;
        return GL_RGBA8;
    }
}

// Unpacks four 2-bit channel indices, highest bits first. For example 0x1B, binary 00 01 10 11,
// gives {0, 1, 2, 3}, and 0xE4 gives {3, 2, 1, 0}.
void OrderIndices(uint8_t order, int indices[4])
{
    indices[0] = (order >> 6) & 3;
    indices[1] = (order >> 4) & 3;
    indices[2] = (order >> 2) & 3;
    indices[3] = order & 3;
}

PixelFormat DeviceFormat(const PixelFormat& format)
{
    PixelFormat f = format;
    if (f.type == PixelFormat::kU16 || f.type == PixelFormat::kS16) {
        f.type = GL::HasHalfFloatPixels() ? PixelFormat::kHalf : PixelFormat::kFloat;
        f.white = 0;
    }
    return f;
}

PixelFormat ConversionFormat(const PixelFormat& format)
{
    PixelFormat f = format;
    if (f.type == PixelFormat::kU16 || f.type == PixelFormat::kS16) {
        // This is float even where DeviceFormat settles for half: a half has 11 significant bits
        // and cannot hold every 16-bit integer, while a float can.
        f.type = PixelFormat::kFloat;
        f.white = 0;
    }
    return f;
}

// Gives the largest pixel-store alignment, up to 4, that divides the stride: 7 gives 1, 6 gives 2
// and 12 gives 4.
GLint AlignmentOf(int64_t stride)
{
    if (stride & 1)
        return 1;
    if ((stride & 3) == 2)
        return 2;
    return 4;
}

// Tells whether GL can step over rows of this stride using only a row length in whole pixels and
// an alignment. It recomputes the step GL would take and compares it with the stride.
bool RowsExpressible(int64_t stride, int64_t pixelBytes, GLenum type)
{
    if (pixelBytes <= 0 || stride <= 0)
        return false;
    const int64_t element = (type == GL_UNSIGNED_BYTE || type == GL_BYTE)                            ? 1
                            : (type == GL_UNSIGNED_SHORT || type == GL_SHORT || type == GL_HALF_FLOAT) ? 2
                                                                                                       : 4;
    const int64_t a = AlignmentOf(stride);
    const int64_t length = stride / pixelBytes;
    const int64_t bytes = length * pixelBytes;
    // GL pads a row to the alignment only when a component is smaller than it. With 3-byte pixels
    // and stride 16, the length is 5, and 15 bytes round up to 16, which fits. With 4-byte pixels
    // and stride 7, the length is 1 and the step 4, so the answer is false. A stride shorter than
    // one pixel gives step 0 and is false too.
    const int64_t step = element >= a ? bytes : (bytes + a - 1) / a * a;
    return step == stride;
}

} // namespace VQ::GPGPU::GLFormats
