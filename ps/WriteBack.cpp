// Writing a rendered tile into the document: nothing when the render wrote
// into the editor's own output buffer; otherwise through the channel ports
// (version 3 or later) or a row at a time through outRect requests,
// converting back to the document's mode, depth and planes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ps/ImageModes.h"
#include "ps/PixelConvert.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

namespace VQ::Host::PS {

// u is the number of leading document channels to pass over. The ports route skips that many shown
// channels, and the outRect route adds it to the plane index. An early return is not an error,
// while failures go through Fail, possibly after some planes or rows have been written.
void Host::WriteBack(const Layer& L, int32_t u)
{
    FilterRecord* f = filterRecord;
    if (progressRedirected || !L.data || L.data == f->outData)
        return;
    const int32_t depth = DocumentBits();
    const int64_t w = int64_t(L.rect.x1) - L.rect.x0;
    // Empty or inverted rectangles must stop here, because w is cast to size_t below and a
    // negative width would become a huge buffer size.
    if (w <= 0 || L.rect.y1 <= L.rect.y0)
        return;
    const ConvertServices services{colourSpace, &lock};
    // C keeps the layer's planes beyond colour and swaps only the colour count. If the layer's
    // mode has 3 colour planes and the document's has 4, a 4-plane layer gives 4 + 4 - 3 = 5.
    const int32_t C = L.planes + ModeColourPlanes(f->imageMode, L.planes) - ModeColourPlanes(L.mode, L.planes);
    const ReadImageDocumentDesc* doc = f->documentInfo;
    // The target's channels are preferred to the merged ones. With no document info this stays
    // null, which sends the write down the outRect route.
    const ReadChannelDesc* composite =
        doc ? (doc->targetCompositeChannels ? doc->targetCompositeChannels : doc->mergedCompositeChannels) : nullptr;
    std::vector<uint8_t> interleaved(size_t(w) * size_t(L.planes) * size_t(L.bits / 8));
    // For a planar layer each call overwrites the same one-row buffer, so a returned pointer must
    // be used up before the next row is asked for.
    auto rowOf = [&](int32_t y) -> const uint8_t* {
        if (!L.IsPlanar())
            return L.PixelAddress(L.rect.x0, y);
        Interleave(L.PixelAddress(L.rect.x0, y), L.planeBytes, interleaved.data(), L.planes, L.bits, w);
        return interleaved.data();
    };
    if (channelPorts && composite && composite->maxVersion >= 3) {
        std::vector<const ReadChannelDesc*> chain;
        // Transparency has to come from the same set, target or merged, as the composite list. It
        // is chained after the colour channels, so index i in the chain lines up with plane i of
        // the pixels.
        const bool target = doc->targetCompositeChannels != nullptr;
        for (const ReadChannelDesc* list :
             {composite, static_cast<const ReadChannelDesc*>(target ? doc->targetTransparency : doc->mergedTransparency)})
            for (const ReadChannelDesc* ch = list; ch; ch = ch->next) {
                // A list that runs on (or round in a circle) is no document's.
                if (chain.size() >= 1024)
                    Fail(errPlugInHostInsufficient);
                chain.push_back(ch);
            }
        const bool offset = doc->targetCompositeChannels && doc->mergedCompositeChannels &&
                            (doc->targetCompositeChannels->bounds.top != doc->mergedCompositeChannels->bounds.top ||
                             doc->targetCompositeChannels->bounds.left != doc->mergedCompositeChannels->bounds.left);
        std::vector<const ReadChannelDesc*> shown;
        int32_t skipped = 0;
        for (const ReadChannelDesc* ch : chain) {
            if (!ch->shown)
                continue;
            // Hidden channels do not count towards u. With u = 1 and channels shown, hidden,
            // shown, only the third is kept.
            if (skipped < u) {
                ++skipped;
                continue;
            }
            shown.push_back(ch);
        }
        // Rectangles shift only when the target and merged composites start at different corners,
        // and never for transparency. With bounds.top at 20, a row at top 5 is written at top 25.
        auto moved = [&](const ReadChannelDesc* ch, VRect r) {
            if (offset && ch->channelType != ctTransparency) {
                r.top += ch->bounds.top;
                r.bottom += ch->bounds.top;
                r.left += ch->bounds.left;
                r.right += ch->bounds.left;
            }
            return r;
        };
        auto write = [&](const ReadChannelDesc* ch, VRect r, const PixelMemoryDesc& m) {
            if (!ch->writePort)
                Fail(paramErr);
            r = moved(ch, r);
            if (channelPorts->WritePixelsToBaseLevel(ch->writePort, &r, &m) != 0)
                Fail(errPlugInHostInsufficient);
        };
        // With equal modes no conversion is needed, so each plane goes out whole in one call,
        // straight from the layer's memory. Strides are given in bits, hence the factors of 8.
        if (L.mode == f->imageMode) {
            HostCallLock::Guard guard(&lock);
            for (size_t i = 0; i < shown.size() && int32_t(i) < L.planes; ++i)
                write(shown[i], L.EditorRect(),
                      {L.data + int64_t(i) * L.planeBytes, L.rowStride * 8, L.colBytes * 8, 0, L.bits});
            return;
        }
        std::vector<uint8_t> row(size_t(w) * size_t(C) * size_t(depth / 8));
        std::vector<uint8_t> pack(PackBufferSize(L.mode, f->imageMode, L.bits, depth, uint64_t(w)));
        std::vector<uint8_t> inter(IntermediateBufferSize(L.mode, f->imageMode, L.planes, C, L.bits, depth, uint64_t(w)));
        for (int32_t y = L.rect.y0; y < L.rect.y1; ++y) {
            ConvertPixels(services, L.mode, f->imageMode, L.planes, C, L.bits, depth, pack.data(), inter.data(),
                          rowOf(y), row.data(), uint64_t(w));
            // The guard is taken only after the conversion, since ConvertPixels is handed the same
            // lock through services.
            HostCallLock::Guard guard(&lock);
            for (int32_t i = 0; i < C && size_t(i) < shown.size(); ++i)
                write(shown[size_t(i)], {y, L.rect.x0, y + 1, L.rect.x1},
                      {row.data(), int32_t(int64_t(depth) * C * w), depth * C, depth * i, depth});
        }
        return;
    }
    // Through outRect requests, one row each.
    f->wantLayout = 0;
    const bool sameMode = L.mode == f->imageMode;
    const bool sameSpace = ModeColourSpace(L.mode) == ModeColourSpace(f->imageMode);
    // These rows are copied byte for byte. A same-mode layer that fails the transparency test
    // falls through to the channel conversion below.
    if (sameMode && (FilterCaseHasTransparency() || !HasAlpha())) {
        const size_t rowBytes = size_t(w) * size_t(L.colBytes);
        if (L.IsPlanar()) {
            for (int32_t i = 0; i < L.planes && i < f->planes; ++i) {
                if (u + i >= f->planes)
                    Fail(errPlugInHostInsufficient);
                // Planes are chosen before SetOutRect, and outData is read afresh after each call
                // instead of being kept from the previous row.
                f->outLoPlane = f->outHiPlane = int16_t(u + i);
                f->outPreDummyPlanes = f->outPostDummyPlanes = 0;
                for (int32_t y = L.rect.y0; y < L.rect.y1; ++y) {
                    SetOutRect({y, L.rect.x0, y + 1, L.rect.x1});
                    std::memcpy(f->outData, L.PixelAddress(L.rect.x0, y, i), rowBytes);
                }
            }
        } else {
            SetOutPlanes(u, L.planes, true);
            for (int32_t y = L.rect.y0; y < L.rect.y1; ++y) {
                SetOutRect({y, L.rect.x0, y + 1, L.rect.x1});
                std::memcpy(f->outData, L.PixelAddress(L.rect.x0, y), rowBytes);
            }
        }
        return;
    }
    if (sameSpace) {
        // Surplus layer planes are dropped here. With 4 layer planes, 5 document planes and u = 2,
        // k is 3 and planes 2 to 4 are written.
        const int32_t k = std::min(L.planes, f->planes - u);
        if (k <= 0)
            Fail(errPlugInHostInsufficient);
        f->outLoPlane = int16_t(u);
        f->outHiPlane = int16_t(u + k - 1);
        f->outPreDummyPlanes = f->outPostDummyPlanes = 0;
        for (int32_t y = L.rect.y0; y < L.rect.y1; ++y) {
            SetOutRect({y, L.rect.x0, y + 1, L.rect.x1});
            ConvertChannels(services, L.planes, k, L.bits, depth, rowOf(y), f->outData, uint64_t(w));
        }
        return;
    }
    // The converted count is capped by the planes left after u, and the buffers below are sized
    // with k to match what ConvertPixels is told to produce.
    const int32_t k = std::min(C, f->planes - u);
    if (k <= 0)
        Fail(errPlugInHostInsufficient);
    f->outLoPlane = int16_t(u);
    f->outHiPlane = int16_t(u + k - 1);
    f->outPreDummyPlanes = f->outPostDummyPlanes = 0;
    std::vector<uint8_t> pack(PackBufferSize(L.mode, f->imageMode, L.bits, depth, uint64_t(w)));
    std::vector<uint8_t> inter(IntermediateBufferSize(L.mode, f->imageMode, L.planes, k, L.bits, depth, uint64_t(w)));
    for (int32_t y = L.rect.y0; y < L.rect.y1; ++y) {
        // The request must come first, because the conversion writes directly into outData with no
        // row buffer between.
        SetOutRect({y, L.rect.x0, y + 1, L.rect.x1});
        ConvertPixels(services, L.mode, f->imageMode, L.planes, k, L.bits, depth, pack.data(), inter.data(), rowOf(y),
                      f->outData, uint64_t(w));
    }
}

} // namespace VQ::Host::PS
