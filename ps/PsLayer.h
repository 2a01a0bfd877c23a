// The plug-in's image buffer: a rectangle of pixels in one of the editor's
// image modes, planar or interleaved, owned (a host buffer) or a view of
// memory the editor or another layer owns. 16-bit samples run from 0 to
// 32768 and float samples from 0 to 1, as in the editor.
//
// The geometry is kept in the engine's order ({x0, y0, x1, y1}) so that the
// skin templates read it as they read the application's layers; the editor's
// order ({top, left, bottom, right}) is given where the editor needs it.
#pragma once
#include <cstdint>

#include "ip/core/ImageView.h"
#include "ps/HostBuffer.h"
#include "ps/PsApi.h"

class wxImage;

namespace VQ::Host::PS {

class Host;

class Layer {
public:
    using HostType = PS::Host;

    explicit Layer(Host* host = nullptr);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Releases the pixels and the geometry; scale, bits, planes, alpha stay.
    void Reset();
    // An owned layer over r in mode; planes < 0: the mode's colour planes,
    // plus alpha when the filter case has transparency or the host asks for
    // alpha.
    void AllocateForMode(const VRect& r, int32_t mode, int32_t planes, bool planar);
    // The engine's allocation: grey or RGB of the depth, planes < 0 as above.
    void Allocate(const VQ::IP::Rect& r, int bits, int planes = -1);
    void AllocateSize(int width, int height, int bits) { Allocate({0, 0, width, height}, bits); }
    void AllocateLike(const Layer& model) { AllocateLikeInRect(model, model.rect); }
    void AllocateLikeInRect(const Layer& model, const VQ::IP::Rect& r);
    // A view of the part of source inside r; nothing is copied.
    void ViewOf(const Layer& source, const VQ::IP::Rect& r);
    // Copies the overlap's pixels; between layers of another channel order
    // (both of four planes) each pixel's channels are put in this layer's.
    void CopyOverlap(const Layer& source);
    // Puts this layer's pixels in the given channel order (see order); a
    // view first becomes an owned copy, so the editor's memory is never
    // rearranged.
    void Reorder(int32_t code);
    void ClearRect(const VQ::IP::Rect& r);
    // A new buffer over r keeping the overlap's pixels.
    void Crop(const VQ::IP::Rect& r);
    // Views of the editor's buffers of the last request.
    void BindInput(const VRect& r);
    void BindOutput(const VRect& r);
    void BindMask();
    float SetSamplingRate(float scale, bool input);
    bool AddsAlphaPlane() const;

    int32_t WhiteValue() const { return bits == 8 ? 255 : bits == 16 ? 0x8000 : 1; }
    bool ChannelMap(int32_t map[4]) const;
    bool IsPlanar() const { return colBytes < planeBytes; }
    bool Owned() const { return buffer.Data() != nullptr; }
    Host* host() const { return host_; }
    VRect EditorRect() const { return {rect.y0, rect.x0, rect.y1, rect.x1}; }
    // The layer as the editor's display procedure takes it.
    PSPixelMap PixelMap() const;
    // The first three planes of an 8-bit layer into image (of the layer's
    // size already), planar or interleaved alike; and back, every plane of
    // an RGB layer of the image's size made anew (alpha opaque).
    void ExportWxImageRgb(wxImage& image) const;
    void ImportWxImageRgb(const wxImage& image);
    uint8_t* PixelAddress(int32_t x, int32_t y, int32_t plane = 0) const
    {
        return data + (int64_t(y) - rect.y0) * rowStride + (int64_t(x) - rect.x0) * colBytes +
               int64_t(plane) * planeBytes;
    }

    HostBuffer buffer;
    uint8_t* data = nullptr;
    VQ::IP::Rect rect{0, 0, 0, 0};
    VQ::IP::Rect bounds{0, 0, 0, 0};
    float scale = 1.0f;
    int32_t rowStride = 0;
    int32_t colBytes = 0;
    int32_t planeBytes = 0;
    int32_t bits = 8;
    int32_t planes = 3;
    // The engine's name of the plane count.
    int32_t& channels = planes;
    int32_t mode = 0;
    bool alpha = false;
    // The channel order of a four-plane layer as the engine reads it (its
    // channel-order code): 0 is the editor's, red first and alpha last; 1
    // is alpha first. The engine has no 16-bit format with the editor's
    // white (32768) in the editor's order, so the plug-in hands it 16-bit
    // pixels alpha first, a change of place that keeps every value.
    int32_t order = 0;
    static constexpr int32_t kEditorOrder = 0, kAlphaFirst = 1;

private:
    void Bind(void* base, const VRect& r, int32_t planeCount, int32_t rowBytes, bool output);
    // Strides by the layout rule and a buffer of that size.
    void Lay(bool planar);
    Host* host_;
};

} // namespace VQ::Host::PS
