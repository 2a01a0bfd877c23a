// What the plug-in accepts from the editor's filter record before it sizes a
// buffer, and what it accepts back from each advanceState. An editor hands
// a filter its whole document: a field out of range ends the selector with
// a result code, never with a read or write outside the editor's buffers.
#include <algorithm>
#include <string>

#include "host/Exception.h"
#include "host/PixelBudget.h"
#include "ps/ImageModes.h"
#include "ps/PixelConvert.h"
#include "ps/PsHost.h"

namespace VQ::Host::PS {

namespace {
// The most planes a document has: colour, transparency and alpha channels.
constexpr int32_t kMaxPlanes = 56;

VRect Widen(const Rect16& r) { return {r.top, r.left, r.bottom, r.right}; }
} // namespace

VRect Host::GetFilterRect() const
{
    if (!filterRecord)
        return {0, 0, 0, 0};
    const bool big = UsesBigCoordinates();
    const VRect r = big ? filterRecord->bigDocumentData->filterRect32 : Widen(filterRecord->filterRect);
    const VPoint size = big ? filterRecord->bigDocumentData->imageSize32 : filterRecord->imageSize;
    // An empty rectangle is one shape only, whatever its corners.
    if (IsEmptyRect(r))
        return {0, 0, 0, 0};
    if (size.v <= 0 || size.h <= 0)
        return r;
    const VRect clipped{std::max(r.top, 0), std::max(r.left, 0), std::min(r.bottom, size.v), std::min(r.right, size.h)};
    return IsEmptyRect(clipped) ? VRect{0, 0, 0, 0} : clipped;
}

void Host::CheckRecord()
{
    const FilterRecord* f = filterRecord;
    if (!f)
        Fail(filterBadParameters);
    const int32_t mode = f->imageMode;
    if (!ModeAccepted(mode))
        Fail(filterBadMode);
    const int32_t bits = DocumentBits();
    if (bits != 8 && bits != 16 && bits != 32)
        Fail(filterBadMode);
    if (bits != ModeDepth(mode))
        Fail(filterBadParameters);
    if (f->planes < 1 || f->planes > kMaxPlanes || f->planes < ModeColourPlanes(mode, 1))
        Fail(filterBadParameters);

    const bool big = UsesBigCoordinates();
    const VRect given = big ? f->bigDocumentData->filterRect32 : Widen(f->filterRect);
    if (given.bottom < given.top || given.right < given.left)
        Fail(filterBadParameters);
    if (!IsEmptyRect(given)) {
        // A rectangle that reaches past the image is clipped to it; one
        // that lies wholly outside asks for pixels no document has.
        const VRect r = GetFilterRect();
        const VPoint size = big ? f->bigDocumentData->imageSize32 : f->imageSize;
        if (size.v <= 0 || size.h <= 0 || IsEmptyRect(r))
            Fail(filterBadParameters);
        const uint64_t w = uint64_t(int64_t(r.right) - r.left), h = uint64_t(int64_t(r.bottom) - r.top);
        if (w * h > VQ::kMaxImagePixels)
            throw VQ::Exception("The area to filter is " + std::to_string(w) + " x " + std::to_string(h) +
                                " pixels, more than the " + std::to_string(VQ::kMaxImagePixels / 1000000) +
                                " megapixels Velura renders.");
    }

    // Grey, CMYK, Lab and duotone documents are rendered as RGB through the
    // editor's colour conversion (the previews at 8 bits, the render at the
    // document's depth; float grey converts without it).
    if (ModeColourSpace(ResolveImageMode(mode)) != ModeColourSpace(mode)) {
        const bool eight = colourSpace && colourSpace->Convert8;
        const bool sixteen = colourSpace && colourSpace->Convert16;
        if (bits != 32 && (!eight || (bits == 16 && !sixteen)))
            throw VQ::Exception(kNoColourConversion);
    }
}

Host::Request Host::CurrentRequest() const
{
    const FilterRecord* f = filterRecord;
    Request q;
    if (UsesBigCoordinates()) {
        q.in = f->bigDocumentData->inRect32;
        q.out = f->bigDocumentData->outRect32;
        q.mask = f->bigDocumentData->maskRect32;
    } else {
        q.in = Widen(f->inRect);
        q.out = Widen(f->outRect);
        q.mask = Widen(f->maskRect);
    }
    q.inLo = f->inLoPlane;
    q.inHi = f->inHiPlane;
    q.outLo = f->outLoPlane;
    q.outHi = f->outHiPlane;
    return q;
}

void Host::CheckAnswer(const Request& asked)
{
    const FilterRecord* f = filterRecord;
    const Request got = CurrentRequest();
    if (got.in != asked.in || got.out != asked.out || got.mask != asked.mask || got.inLo != asked.inLo ||
        got.inHi != asked.inHi || got.outLo != asked.outLo || got.outHi != asked.outHi)
        Fail(errPlugInHostInsufficient);
    // Every row of a request's buffer must hold the rectangle's width of
    // pixels of the planes asked for.
    const bool alternate = f->supportsAlternateLayouts && f->wantLayout;
    auto delivered = [&](const VRect& r, const void* data, int32_t rowBytes, int64_t planes, int64_t sample,
                         int32_t columnBytes, int32_t planeBytes) {
        if (IsEmptyRect(r))
            return true;
        if (!data || planes < 1 || sample < 1 || rowBytes <= 0)
            return false;
        const int64_t w = int64_t(r.right) - r.left;
        if (alternate && (columnBytes > 0 || planeBytes > 0)) {
            const int64_t column = columnBytes > 0 ? columnBytes : planes * sample;
            const int64_t plane = planeBytes > 0 ? planeBytes : sample;
            return column >= sample && plane >= sample && int64_t(rowBytes) >= (w - 1) * column + sample;
        }
        return int64_t(rowBytes) >= w * planes * sample;
    };
    const int64_t sample = DocumentBits() / 8;
    if (!delivered(got.in, f->inData, f->inRowBytes, int64_t(got.inHi) - got.inLo + 1, sample, f->inColumnBytes,
                   f->inPlaneBytes) ||
        !delivered(got.out, f->outData, f->outRowBytes, int64_t(got.outHi) - got.outLo + 1, sample,
                   f->outColumnBytes, f->outPlaneBytes) ||
        (f->haveMask && !delivered(got.mask, f->maskData, f->maskRowBytes, 1, 1, 0, 0)))
        Fail(errPlugInHostInsufficient);
}

} // namespace VQ::Host::PS
