// The last step of the preview: a region of an 8-bit preview layer turned
// into screen pixels (converted from the image's RGB profile to sRGB when it
// has one, composited over a grey checkerboard when it has alpha) and drawn.
#pragma once
#include <cstddef>
#include <cstdint>

#include "app/core/AppHost.h"
#include "ip/core/ImageView.h"

class wxGraphicsContext;

namespace VQ::Host::App {

inline constexpr int kCheckerSize = 64;
inline constexpr uint8_t kCheckerDark = 64, kCheckerLight = 192;

// The checker's grey under bitmap pixel (j, i) of a region drawn at scale.
uint8_t CheckerGrey(double scale, const VQ::IP::Rect& region, const VQ::IP::Rect& layerBounds, int j, int i);

// Writes the region of layer into out as B, G, R (and A = 255 when
// withAlpha) rows of outStride bytes. profile is a Little CMS handle of the
// image's profile, or null; only an RGB profile converts, anything else (or
// a transform Little CMS refuses) copies the colours unconverted. With
// withAlpha the pixels are composited over the checkerboard.
void PreviewPixels(double scale, void* profile, bool perceptual, const Layer& layer, const VQ::IP::Rect& region,
                   bool withAlpha, uint8_t* out, size_t outStride);

// Writes dest into view; when the region is not empty draws its bitmap
// (32 bits when the layer has alpha, else 24) at dest's corner through gc.
// The second layer is not drawn by the application.
void DrawPreviewBitmap(double scale, Host& host, VQ::IP::Rect& view, const VQ::IP::Rect& region,
                       const VQ::IP::Rect& dest, const Layer& layer, const Layer* second, wxGraphicsContext* gc);

} // namespace VQ::Host::App
