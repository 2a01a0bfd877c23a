// Moving pixels between the editor and the render: the tile loop of the
// final render, the plane loader that fills a layer from the editor (through
// the channel ports where the editor offers them, through advanceState
// requests otherwise) and the requests themselves.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/Exception.h"
#include "ps/ImageModes.h"
#include "ps/PixelConvert.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

namespace VQ::Host::PS {

namespace {
// A rectangle of the 16-bit record; one it cannot hold is refused rather
// than wrapped into another part of the image.
Rect16 To16(const VRect& r, Host& host)
{
    // Each edge is tested on its own, so 32767 still passes while a bottom of 40000 ends the
    // request through Fail, which throws. The narrowing casts after the loop therefore lose
    // nothing.
    for (const int32_t v : {r.top, r.left, r.bottom, r.right})
        if (v < INT16_MIN || v > INT16_MAX)
            host.Fail(errPlugInHostInsufficient);
    return {int16_t(r.top), int16_t(r.left), int16_t(r.bottom), int16_t(r.right)};
}

// Compares only the top left corners, not the sizes. ProcessPlanes uses this to tell whether a
// target's channels need their coordinates shifted at all.
bool SameOrigin(const ReadChannelDesc* a, const ReadChannelDesc* b)
{
    return a->bounds.top == b->bounds.top && a->bounds.left == b->bounds.left;
}

// A plane with no channel behind it holds the full value of the depth.
void FillFull(Layer& layer, int32_t plane)
{
    const int64_t w = int64_t(layer.rect.x1) - layer.rect.x0;
    // StoreFull counts in samples, not bytes, so the pixel step is divided by the sample size.
    // Four interleaved 16-bit planes have a colBytes of 8 and a step of 4; a planar 16-bit layer
    // has a step of 1.
    const uint64_t step = uint64_t(layer.colBytes / (layer.bits / 8));
    for (int32_t y = layer.rect.y0; y < layer.rect.y1; ++y) {
        uint8_t* p = layer.PixelAddress(layer.rect.x0, y, plane);
        for (int64_t x = 0; x < w; ++x)
            StoreFull(layer.bits, p, uint64_t(x) * step);
    }
}

// The editor's channel lists are walked at most this far: a list that runs
// on (or round in a circle) is not a document's.
constexpr size_t kMaxChannels = 1024;

// These are the depths the buffers below can hold. The channel walk refuses others before a size
// is worked out with bits / 8.
bool SampleDepth(int32_t bits) { return bits == 8 || bits == 16 || bits == 32; }

// The descriptor counts strides in bits while the layer counts bytes, hence the factors of 8. The
// plane is picked by moving the data pointer, so the bit offset stays 0; the row reader in
// ProcessPlanes does the opposite and picks it by offset.
PixelMemoryDesc PlaneMemory(const Layer& layer, int32_t plane)
{
    return {layer.data + int64_t(plane) * layer.planeBytes, layer.rowStride * 8, layer.colBytes * 8, 0, layer.bits};
}
} // namespace

// Sends the record as it stands to the editor. Planes, layout and rectangles must be set before
// this, and pointers taken from an earlier answer must be taken again after it.
void Host::Advance()
{
    // Copied before the call, because the editor may write its answer into the same record and
    // CheckAnswer needs to know what was asked for.
    const Request asked = CurrentRequest();
    OSErr answer = noErr;
    {
        // The lock covers the callback alone and is free again before the answer is judged, so an
        // exception below does not leave it held.
        HostCallLock::Guard guard(&lock);
        answer = filterRecord->advanceState ? filterRecord->advanceState() : OSErr(errPlugInHostInsufficient);
    }
    *result = answer;
    // The error code is already stored in result, so the exception carries none.
    if (answer != noErr)
        throw ErrorAlreadySet();
    CheckAnswer(asked);
}

// Never returns. Callers rely on that and go on as if the condition they tested holds, as To16
// does with its casts.
void Host::Fail(OSErr code)
{
    *result = code;
    throw ErrorAlreadySet();
}

// Changes only the record, in whichever coordinate form is in use; the editor learns of it with
// the next Advance. The output rectangle is left alone unless asked for, so input can be given
// back while an output buffer stays in use.
void Host::EmptyRequestRects(bool output)
{
    FilterRecord* f = filterRecord;
    if (UsesBigCoordinates()) {
        f->bigDocumentData->inRect32 = f->bigDocumentData->maskRect32 = {0, 0, 0, 0};
        if (output)
            f->bigDocumentData->outRect32 = {0, 0, 0, 0};
    } else {
        f->inRect = f->maskRect = {0, 0, 0, 0};
        if (output)
            f->outRect = {0, 0, 0, 0};
    }
}

// Clears the output request as well, so with advance set a bound output layer must not be touched
// afterwards. Without advance only the record changes and the buffers stay until the next request.
void Host::ResetRequest(bool advance)
{
    FilterRecord* f = filterRecord;
    EmptyRequestRects(true);
    f->inLoPlane = f->inHiPlane = f->outLoPlane = f->outHiPlane = 0;
    f->inPreDummyPlanes = f->inPostDummyPlanes = f->outPreDummyPlanes = f->outPostDummyPlanes = 0;
    if (advance)
        Advance();
}

// The plane range must already be in the record, because this sends the request at once. The
// output and mask rectangles still in the record go along with it.
void Host::SetInRect(const VRect& r)
{
    if (UsesBigCoordinates())
        filterRecord->bigDocumentData->inRect32 = r;
    else
        filterRecord->inRect = To16(r, *this);
    Advance();
}

// Layout and output planes must be set first. The request also renews the input and mask, which is
// why ProcessTiles binds those layers again afterwards.
void Host::SetOutRect(const VRect& r)
{
    if (UsesBigCoordinates())
        filterRecord->bigDocumentData->outRect32 = r;
    else
        filterRecord->outRect = To16(r, *this);
    Advance();
}

void Host::SetMaskRect(const VRect& r)
{
    if (UsesBigCoordinates())
        filterRecord->bigDocumentData->maskRect32 = r;
    else
        filterRecord->maskRect = To16(r, *this);
    Advance();
}

// Gives back input and mask together, and costs no call to the editor when neither is held. Layers
// bound to those buffers become invalid; layers with their own storage are not affected.
void Host::ReleaseInput()
{
    FilterRecord* f = filterRecord;
    if (!f->inData && !f->maskData)
        return;
    EmptyRequestRects(false);
    Advance();
}

void Host::SetOutPlanes(int32_t first, int32_t count, bool strict)
{
    FilterRecord* f = filterRecord;
    f->outPreDummyPlanes = 0;
    // Too many planes either fail or are cut to what the document has. With 4 planes, first 3 and
    // count 2, a strict call fails; otherwise count becomes 1 and both ends of the range are plane
    // 3.
    if (first + count > f->planes) {
        if (strict)
            Fail(errPlugInHostInsufficient);
        count = f->planes - first;
    }
    f->outPostDummyPlanes = 0;
    f->outLoPlane = int16_t(first);
    f->outHiPlane = int16_t(first + count - 1);
}

// True when the render must write to storage of the plug-in's own, because the editor's output
// buffer differs in mode, cannot be planar as wanted, or lacks the alpha plane the render
// produces. The tile loop asks twice for the same input and needs the same answer both times: once
// to allocate, once to decide against binding.
bool Host::OwnsOutput(const Layer& input) const
{
    const FilterRecord* f = filterRecord;
    return !ManagesOutput() && (input.mode != f->imageMode || (WantsPlanarLayout() && !f->supportsAlternateLayouts) ||
                                (!FilterCaseHasTransparency() && HasAlpha()));
}

// Prepares the render, fixes the tile grid, chooses the road and then, for each tile, loads the
// inputs, renders and writes back. Failures leave by exception, and the Tiling object ends the run
// on that path too.
void Host::ProcessTiles(Param::Parameters* set)
{
    // State left by an earlier run is cleared first; a cancelled flag still set would stop this
    // one after its first tile.
    progressRedirected = false;
    cancelled = false;
    progressSink = nullptr;
    shownBar = {};
    restOfTile = {};
    FilterRecord* f = filterRecord;
    // The editor's tile size, or 256 where it gives none, is only a proposal: GetLayerSize takes
    // both values by reference and may replace them.
    int32_t tileW = f->outTileWidth, tileH = f->outTileHeight;
    if (tileW <= 0 || tileH <= 0)
        tileW = tileH = 256;
    const VRect filter = GetFilterRect();
    renderScale = 1.0f;
    PrepareRender(set, filter);
    PrepareRegion(set, filter);
    GetLayerSize(filter, tileW, tileH);
    // Both sizes are divisors below, so zero must not get through.
    if (tileW <= 0 || tileH <= 0)
        throw VQ::Exception("Invalid tile size");
    // Taken in 64 bits so that far apart edges cannot overflow; a rectangle with its edges
    // reversed counts as empty.
    const int64_t height = std::max<int64_t>(0, int64_t(filter.bottom) - filter.top);
    const int64_t width = std::max<int64_t>(0, int64_t(filter.right) - filter.left);
    // Without an area there is no tile, however long the other side.
    const bool area = height > 0 && width > 0;
    // Rounds up so that a partial tile counts. A filter 2500 high and 1000 wide with tiles of 1024
    // gives (2500 + 1023) / 1024 = 3 rows and 2023 / 1024 = 1 column.
    const int64_t rows = area ? (height + tileH - 1) / tileH : 0, columns = area ? (width + tileW - 1) / tileW : 0;
    // A level marked keep retains the counts it was given; otherwise it is set to one step per
    // tile. The reference is used again at the end of each tile.
    auto& level = progressState.level[2];
    if (!level.keep)
        level = {0, uint64_t(rows * columns), 1, 0};
    // The document does not change while its tiles render: what the first
    // tile renders for all of it serves the others, which then ask the
    // editor only for what they need beside it.
    struct Tiling {
        Host& host;
        explicit Tiling(Host& h, bool several) : host(h)
        {
            // Numbers start at 1 and differ between runs in the process, so 0 can stand for no
            // run, and a result stored under one number is not taken for that of a later run.
            static std::atomic<uint64_t> runs{0};
            if (several) {
                host.tilingRun = runs.fetch_add(1, std::memory_order_relaxed) + 1;
                host.tilingImage = true;
            }
        }
        // Runs on an exception as well, so stored whole-image results do not outlive the run. The
        // flag and number are cleared before ImageTilesDone, which thus already sees the run as
        // over.
        ~Tiling()
        {
            if (!host.tilingImage)
                return;
            host.tilingImage = false;
            host.tilingRun = 0;
            host.ImageTilesDone();
        }
    } tiling(*this, rows * columns > 1);
    // Before the first tile's requests: every tile asks for what the road
    // chosen here needs, the first as the others.
    if (area)
        ChooseRoad(set);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
            // The last row and column are cut at the filter's edge: with a filter from 0 to 2500
            // and tiles of 1024, row 2 runs from 2048 to min(2500, 3072) = 2500.
            const VRect tile{int32_t(filter.top + r * tileH), int32_t(filter.left + c * tileW),
                             int32_t(std::min<int64_t>(filter.bottom, filter.top + (r + 1) * tileH)),
                             int32_t(std::min<int64_t>(filter.right, filter.left + (c + 1) * tileW))};
            ResetRequest(true);
            std::vector<LayerRequest> extra;
            VRect mainRect{0, 0, 0, 0};
            // Kept as a step of its own because the rectangles depend on the road chosen, and must
            // be worked out again if that road is left. The list is emptied first so that a second
            // call does not add to the first.
            auto ask = [&] {
                extra.clear();
                GetLayers(set, extra);
                for (LayerRequest& e : extra)
                    e.rect = filter;
                const LayerRequest main{0, filter, 0};
                mainRect = GetLayersInRect(set, tile, main, extra);
            };
            ask();
            // Runs once in the usual case. When planes are processed separately, u is the plane,
            // and each pass loads, renders and writes back that one plane with fresh layers.
            for (int32_t u = 0;; ++u) {
                Layer input(this), output(this), mask(this);
                // Holds the extra layers alive while extraLayers passes plain pointers to Render.
                // They are allocated one by one, so their addresses stay the same as the list
                // grows.
                std::vector<std::unique_ptr<Layer>> owned;
                std::vector<Layer*> extraLayers;
                if (f->haveMask && UsesSelectionMask())
                    ProcessPlanes(mask, 1, MapRectInverse(tile), 1.0f, plugInModeGrayScale, 1, 0, true);
                // A count of -1 leaves the number of planes to the mode, as ProcessPlanes works it
                // out.
                const int32_t count = ProcessesPlanesSeparately() ? 1 : -1;
                // Can run twice for a tile, so it starts by dropping the layers of a failed
                // attempt. The input comes first because OwnsOutput looks at its mode. Only the
                // input may be a view of the editor's buffer; the extra layers pass false and are
                // not bound to it.
                auto load = [&] {
                    extraLayers.clear();
                    owned.clear();
                    ProcessPlanes(input, 0, mainRect, 1.0f, f->imageMode, count, u, true);
                    for (const LayerRequest& e : extra) {
                        owned.push_back(std::make_unique<Layer>(this));
                        ProcessPlanes(*owned.back(), e.layer, e.rect, 1.0f, f->imageMode, count, u, false);
                        extraLayers.push_back(owned.back().get());
                    }
                    // Allocated inside load so that running out of memory here also reaches the
                    // fallback below, not only a failure to load the inputs.
                    if (OwnsOutput(input))
                        output.AllocateLikeInRect(input, ToIp(tile));
                };
                try {
                    load();
                } catch (const std::bad_alloc&) {
                    // The inputs asked for to render the whole document at
                    // once do not fit the editor's memory: this tile asks
                    // again for what it needs alone.
                    if (!LeaveWholeRoad())
                        throw;
                    // What the failed attempt holds goes before the new one allocates. The order
                    // matters: ask must follow LeaveWholeRoad, which changes the road the
                    // rectangles depend on, and load then uses the new rectangles. A second
                    // failure is passed on.
                    input.Reset();
                    output.Reset();
                    ReleaseInput();
                    ask();
                    load();
                }
                if (!ManagesOutput()) {
                    if (OwnsOutput(input)) {
                        // Allocated with the inputs.
                    } else {
                        // Must be in the record before SetOutRect sends it.
                        f->wantLayout = WantsPlanarLayout() ? 5 : 0;
                        f->outPreDummyPlanes = 0;
                        // The output gets as many planes as the input has, or just plane u when
                        // planes are separate.
                        int32_t first = 0, k = input.planes;
                        if (ProcessesPlanesSeparately()) {
                            first = u;
                            k = 1;
                        }
                        if (first + k > f->planes)
                            Fail(errPlugInHostInsufficient);
                        f->outPostDummyPlanes = 0;
                        f->outLoPlane = int16_t(first);
                        f->outHiPlane = int16_t(first + k - 1);
                        SetOutRect(tile);
                        output.BindOutput(tile);
                        // The editor's buffers live from one advanceState to
                        // the next: the input and the selection it still
                        // serves are taken again from this answer.
                        if (input.data && !input.Owned())
                            input.BindInput(input.EditorRect());
                        if (mask.data && !mask.Owned()) {
                            // The scale is carried across the bind, so that the value set when the
                            // mask was loaded survives whatever BindMask leaves in the field.
                            // ProcessPlanes does the same around its allocations and binds.
                            const float s = mask.scale;
                            mask.BindMask();
                            mask.scale = s;
                        }
                    }
                }
                // All three layers share the whole filter rectangle as bounds, while rect says
                // which part each one holds. This comes after the binds, so it has the last word.
                const VQ::IP::Rect bounds = ToIp(filter);
                input.bounds = output.bounds = mask.bounds = bounds;
                // Render gets a null pointer, not an empty list, when there are no extra layers.
                Render(set, input, output, mask, extraLayers.empty() ? nullptr : &extraLayers);
                if (!ManagesOutput())
                    WriteBack(output, u);
                // Only after WriteBack: this request takes the editor's buffers away, and with
                // them an output layer bound to them.
                ResetRequest(true);
                if (!ProcessesPlanesSeparately() || u + 1 >= f->planes)
                    break;
            }
            if (rows * columns > 1) {
                uint64_t done = 1, total = 1;
                // The finished tile is mapped as step 1 of 1 at the current index. The index is
                // raised only after the report, otherwise the tile would count twice.
                progressState.Map(done, total);
                if (progressRedirected) {
                    if (progressSink) {
                        progressSink->Set(0, done, total);
                        progressSink->Report(0);
                    }
                } else {
                    // Cancelling between tiles leaves by exception, so the tiles already written
                    // back stay with the editor and the Tiling object drops what was stored for
                    // the rest.
                    if (cancelled)
                        throw VQ::Interrupted();
                    ReportStep(done, total);
                }
                ++level.index;
            }
        }
    }
}

// Turns a wanted scale into one the editor can deliver. Channel ports take it as it is; without
// them samplingSupport decides between full size only, whole-number reductions, and the scale
// unchanged.
float Host::PreviewScale(float x) const
{
    if (channelPorts)
        return x;
    const char sampling = filterRecord ? filterRecord->samplingSupport : 0;
    if (sampling == 0)
        return 1.0f;
    if (sampling == 1) {
        // Rounds the reduction up, so the result is never larger than a wanted scale below 1: 0.4
        // gives ceil(2.5) = 3 and a scale of 1/3. A scale above 1 becomes 1.
        const double k = std::ceil(1.0 / double(x));
        return static_cast<float>(1.0 / k);
    }
    return x;
}

void Host::LoadPreviewLayer(Layer& layer, int64_t id, const VRect& rect, float scale)
{
    // While progress is redirected the layer is loaded at 8 bits whatever the document's depth;
    // otherwise it keeps the document's mode.
    const int32_t mode = progressRedirected ? ModeEightBit(filterRecord->imageMode) : filterRecord->imageMode;
    ProcessPlanes(layer, id, rect, scale, mode, -1, 0, false);
}

// The rectangle passed in is ignored: the copy covers the whole filter rectangle. Without a filter
// record the layer is left as it was.
void Host::LoadAnalysisImage(Layer& layer, const VQ::IP::Rect&, float scale)
{
    if (!filterRecord)
        return;
    // The editor delivers some scales directly; the analysis reads at the
    // nearest of those.
    const float s = PreviewScale(scale);
    // ProcessPlanes expects the rectangle in scaled coordinates, so it is reduced by the scale the
    // editor will really use, not by the one asked for.
    VRect r = GetFilterRect();
    if (s < 1)
        r = ScaleRect(r, s);
    LoadPreviewLayer(layer, 0, r, s);
    // Only the engine reads the analysis copy; its 16-bit pixels go alpha
    // first (see Layer::order).
    if (layer.bits == 16 && layer.planes == 4)
        layer.Reorder(Layer::kAlphaFirst);
}

// Fills a layer from source id: 0 is the document, 1 the selection, 2 and up the document's
// layers. c is the number of planes or -1 for those of the mode, d the number of planes to skip,
// and whole allows a view of the editor's buffer instead of a copy. A source that does not exist
// leaves the layer reset, without an error, so callers must check its data.
void Host::ProcessPlanes(Layer& layer, int64_t id, const VRect& rect, float scale, int32_t mode, int32_t c,
                         int32_t d, bool whole)
{
    FilterRecord* f = filterRecord;
    const int32_t S = ResolveImageMode(mode);
    const int32_t depth = DocumentBits();
    layer.Reset();
    if (id == 1 && !f->haveMask)
        return;
    layer.SetSamplingRate(scale, id != 1);
    f->inputPadding = f->maskPadding = 255;
    // Every path that fills the layer ends with this, after the scale is put back, since the
    // bounds are the filter rectangle at that scale.
    auto finish = [&] { layer.bounds = ToIp(ScaleRect(GetFilterRect(), layer.scale)); };
    // An empty rectangle still gives a layer of the right mode and plane count, but nothing is
    // asked of the editor.
    if (IsEmptyRect(rect)) {
        const float s = layer.scale;
        layer.AllocateForMode(rect, S, c, WantsPlanarLayout());
        layer.scale = s;
        finish();
        return;
    }
    const ReadImageDocumentDesc* doc = f->documentInfo;
    const ReadChannelDesc* composite =
        doc ? (doc->targetCompositeChannels ? doc->targetCompositeChannels : doc->mergedCompositeChannels) : nullptr;
    const int32_t version = composite ? composite->maxVersion : 0;
    // No composite channels count as old ports too.
    const bool oldPorts = !composite || version <= 2;
    // Old ports are read at 8 bits below, so a deeper image at full scale goes through
    // advanceState to keep its precision. At a reduced scale the ports are used even so, and the
    // values are widened from 8 bits.
    if (channelPorts && doc && !(scale == 1.0f && ModeBits(S) > 8 && oldPorts)) {
        const ReadChannelDesc* colour = nullptr;
        const ReadChannelDesc* transparency = nullptr;
        const ReadChannelDesc* offsetSource = nullptr;
        if (id == 0) {
            colour = doc->targetCompositeChannels ? doc->targetCompositeChannels : doc->mergedCompositeChannels;
            transparency = doc->targetCompositeChannels ? doc->targetTransparency : doc->mergedTransparency;
            offsetSource = doc->targetCompositeChannels;
        } else if (id == 1) {
            colour = doc->selection;
            offsetSource = doc->targetCompositeChannels;
        } else {
            const ReadLayerDesc* l = doc->layersDescriptor;
            // The layer list starts at id 2, so id 4 takes two steps. A list that ends too soon
            // leaves the layer empty.
            for (int64_t i = 2; l && i < id; ++i)
                l = l->next;
            if (!l)
                return;
            colour = l->compositeChannelsList;
            transparency = l->transparency;
            offsetSource = l->compositeChannelsList;
        }
        // An offset is needed only where the channels start somewhere other than the merged image;
        // with the same origin the coordinates already agree.
        if (offsetSource && doc->mergedCompositeChannels && SameOrigin(offsetSource, doc->mergedCompositeChannels))
            offsetSource = nullptr;
        if (offsetSource && offsetSource->channelType == ctTransparency)
            offsetSource = nullptr;
        // The chain of colour channels, then the transparency channels.
        std::vector<const ReadChannelDesc*> chain;
        for (const ReadChannelDesc* list : {colour, transparency})
            for (const ReadChannelDesc* ch = list; ch; ch = ch->next) {
                // The limit counts both lists together and is tested before each entry is added,
                // so a circular list ends in an error and not in an endless loop.
                if (chain.size() >= kMaxChannels || !SampleDepth(ch->depth))
                    Fail(errPlugInHostInsufficient);
                chain.push_back(ch);
            }
        size_t next = 0;
        // Counts shown channels only. With shown, hidden, shown and d = 1, next stops at the
        // hidden entry 1, and the loops that read step over it to entry 2.
        for (int32_t skipped = 0; skipped < d; ++next) {
            if (next >= chain.size())
                return;
            if (chain[next]->shown)
                ++skipped;
        }
        if (next >= chain.size())
            return;
        ReleaseInput();
        // Z is the mode and bits the depth in which the channels are read; S is the mode the layer
        // is to have. Where they differ, the rows are converted below.
        int32_t Z = f->imageMode;
        int32_t bits = depth;
        // The selection has a depth of its own, which need not be the document's, so its mode
        // follows from its channel.
        if (id == 1) {
            bits = chain[next]->depth;
            Z = bits == 16 ? plugInModeGray16 : bits == 32 ? plugInModeGray32 : plugInModeGrayScale;
        }
        if (chain[next]->depth > 8 && oldPorts) {
            Z = ModeEightBit(Z);
            bits = 8;
        }
        const float s = layer.scale;
        const int32_t layerMode = id == 1 ? Z : S;
        layer.AllocateForMode(rect, layerMode, id == 1 ? 1 : c, WantsPlanarLayout());
        layer.scale = s;
        const VRect filter = GetFilterRect();
        PSScaling scaling{filter, ScaleRect(filter, s)};
        auto read = [&](const ReadChannelDesc* ch, const VRect& r, const PixelMemoryDesc& memory) {
            VRect moved = r;
            PSScaling sc = scaling;
            // The layer's coordinates start at the merged image's origin, the channel's at its
            // own. With channel bounds at top 10 and left 20, row 0 is read as row 10 and column 0
            // as column 20; the source rectangle moves by the same amount.
            if (offsetSource) {
                const int32_t dy = offsetSource->bounds.top, dx = offsetSource->bounds.left;
                moved = {r.top + dy, r.left + dx, r.bottom + dy, r.right + dx};
                sc.sourceRect = {scaling.sourceRect.top + dy, scaling.sourceRect.left + dx,
                                 scaling.sourceRect.bottom + dy, scaling.sourceRect.right + dx};
            }
            SPErr e;
            {
                HostCallLock::Guard guard(&lock);
                // The plain read neither scales nor changes depth, so it is used only when neither
                // is needed and the ports are new enough. Everything else goes through the scaled
                // read.
                if (version > 2 && ch->depth == memory.depth && scaling.sourceRect == scaling.destinationRect)
                    e = channelPorts->ReadPixelsFromLevel(ch->port, 0, &moved, &memory);
                else
                    e = channelPorts->ReadScaledPixels(ch->port, &moved, &sc, &memory);
            }
            if (e != 0)
                Fail(errPlugInHostInsufficient);
        };
        const bool sameSpace = ModeColourSpace(S) == ModeColourSpace(Z);
        // Planes go straight into the layer when no colour conversion is needed. A difference in
        // depth alone is left to the newer ports; old ones take the row path.
        if (id == 1 || S == Z || (sameSpace && version > 2)) {
            const VRect r = layer.EditorRect();
            for (int32_t p = 0; p < layer.planes; ++p) {
                // Hidden channels do not use up a plane of the layer. The selection's channel is
                // read whether it is shown or not.
                while (next < chain.size() && !chain[next]->shown && id != 1)
                    ++next;
                if (next < chain.size())
                    read(chain[next++], r, PlaneMemory(layer, p));
                else
                    FillFull(layer, p);
            }
        } else {
            // Read the document's planes a row at a time and convert.
            const int32_t k = layer.planes + ModeColourPlanes(Z, layer.planes) - ModeColourPlanes(S, layer.planes);
            const int64_t w = int64_t(layer.rect.x1) - layer.rect.x0;
            // The row stride is given in bits in a 32-bit field. With 4 planes of 32 bits, a width
            // of 16777216 makes 2147483648, one too many. It is reported as lack of memory, so the
            // tile loop can try again with a smaller rectangle.
            if (w * k * int64_t(bits) > INT32_MAX)
                throw std::bad_alloc();
            // These buffers hold a single row and serve all rows, so the extra memory grows with
            // the width and not with the area.
            std::vector<uint8_t> row(size_t(w) * size_t(k) * size_t(bits / 8));
            std::vector<uint8_t> converted(size_t(w) * size_t(layer.planes) * size_t(layer.bits / 8));
            std::vector<uint8_t> pack(PackBufferSize(Z, S, bits, layer.bits, uint64_t(w)));
            std::vector<uint8_t> inter(IntermediateBufferSize(Z, S, k, layer.planes, bits, layer.bits, uint64_t(w)));
            std::vector<const ReadChannelDesc*> shown;
            for (size_t i = next; i < chain.size(); ++i)
                if (chain[i]->shown)
                    shown.push_back(chain[i]);
            const ConvertServices services{colourSpace, &lock};
            for (int32_t y = layer.rect.y0; y < layer.rect.y1; ++y) {
                const VRect r{y, layer.rect.x0, y + 1, layer.rect.x1};
                for (int32_t p = 0; p < k; ++p) {
                    // All planes share one interleaved row and are told apart by bit offset: with
                    // k = 4 and 16 bits, plane 2 starts at bit 32 and steps 64 bits per pixel.
                    PixelMemoryDesc m{row.data(), int32_t(w * k * int64_t(bits)), k * bits, p * bits, bits};
                    if (size_t(p) < shown.size()) {
                        read(shown[size_t(p)], r, m);
                    } else {
                        for (int64_t x = 0; x < w; ++x)
                            StoreFull(bits, row.data(), uint64_t(x) * uint64_t(k) + uint64_t(p));
                    }
                }
                ConvertPixels(services, Z, S, k, layer.planes, bits, layer.bits, pack.data(), inter.data(),
                              row.data(), converted.data(), uint64_t(w));
                // The converted row is interleaved in either case: a planar layer has it split by
                // plane, another takes it as one block of exactly w pixels, which leaves any row
                // padding alone.
                if (layer.IsPlanar())
                    Deinterleave(converted.data(), layer.PixelAddress(layer.rect.x0, y), layer.planeBytes,
                                 layer.planes, layer.bits, w);
                else
                    std::memcpy(layer.PixelAddress(layer.rect.x0, y), converted.data(), converted.size());
            }
        }
        finish();
        return;
    }
    // Through advanceState.
    if (id == 1) {
        // The layer becomes a view of the editor's mask buffer, valid only until the next request.
        SetMaskRect(rect);
        const float s = layer.scale;
        layer.BindMask();
        layer.scale = s;
        finish();
        return;
    }
    // Without the ports this path has no way to a single layer of the document, so the layer stays
    // empty.
    if (id >= 2)
        return;
    // The converters below take interleaved rows, so a layout left from an earlier request is
    // cleared before the first row is asked for.
    f->wantLayout = 0;
    const bool addsAlpha = HasAlpha() && !FilterCaseHasTransparency();
    // A copy is made when the caller wants one that outlives the next request, or when the
    // editor's buffer lacks the mode, alpha plane or layout the render needs. Otherwise the layer
    // is bound to that buffer and nothing is copied.
    if (!whole || S != f->imageMode || addsAlpha || (WantsPlanarLayout() && !f->supportsAlternateLayouts)) {
        const float s = layer.scale;
        layer.AllocateForMode(rect, S, c, WantsPlanarLayout());
        layer.scale = s;
        const bool sameSpace = ModeColourSpace(f->imageMode) == ModeColourSpace(S);
        const int32_t k0 = sameSpace ? layer.planes : layer.planes + ModeColourPlanes(f->imageMode, layer.planes) -
                                                          ModeColourPlanes(S, layer.planes);
        // Asks for no more planes than the document has after d. A layer with added alpha over a
        // three-plane document wants 4 and reads 3; the converter gets both counts.
        const int32_t k = std::min(k0, f->planes - d);
        if (k <= 0)
            Fail(errPlugInHostInsufficient);
        const int64_t w = int64_t(layer.rect.x1) - layer.rect.x0;
        const ConvertServices services{colourSpace, &lock};
        std::vector<uint8_t> converted(size_t(w) * size_t(layer.planes) * size_t(layer.bits / 8));
        std::vector<uint8_t> pack(PackBufferSize(f->imageMode, S, depth, layer.bits, uint64_t(w)));
        std::vector<uint8_t> inter(
            IntermediateBufferSize(f->imageMode, S, k, layer.planes, depth, layer.bits, uint64_t(w)));
        f->inLoPlane = int16_t(d);
        f->inHiPlane = int16_t(d + k - 1);
        f->inPreDummyPlanes = f->inPostDummyPlanes = 0;
        for (int32_t y = layer.rect.y0; y < layer.rect.y1; ++y) {
            // One request per row keeps the editor's buffer small. inData is read again each time,
            // as the buffer may have moved.
            SetInRect({y, layer.rect.x0, y + 1, layer.rect.x1});
            const uint8_t* in = static_cast<const uint8_t*>(f->inData);
            if (sameSpace)
                ConvertChannels(services, k, layer.planes, depth, layer.bits, in, converted.data(), uint64_t(w));
            else
                ConvertPixels(services, f->imageMode, S, k, layer.planes, depth, layer.bits, pack.data(),
                              inter.data(), in, converted.data(), uint64_t(w));
            if (layer.IsPlanar())
                Deinterleave(converted.data(), layer.PixelAddress(layer.rect.x0, y), layer.planeBytes, layer.planes,
                             layer.bits, w);
            else
                std::memcpy(layer.PixelAddress(layer.rect.x0, y), converted.data(), converted.size());
        }
        ReleaseInput();
        finish();
        return;
    }
    f->wantLayout = WantsPlanarLayout() ? 5 : 0;
    f->inPreDummyPlanes = f->inPostDummyPlanes = 0;
    // Without a given count, the colour planes of the mode plus one for transparency or alpha: 3 +
    // 1 = 4 for an RGB document with transparency.
    const int32_t e =
        c >= 0 ? c : ModeColourPlanes(S, f->planes) + ((FilterCaseHasTransparency() || HasAlpha()) ? 1 : 0);
    if (d + e > f->planes)
        Fail(errPlugInHostInsufficient);
    f->inLoPlane = int16_t(d);
    f->inHiPlane = int16_t(d + e - 1);
    SetInRect(rect);
    // The layer is bound to the rectangle the record holds after the call, not to the one asked
    // for, so it describes the buffer that was delivered.
    const VRect got = UsesBigCoordinates()
                          ? f->bigDocumentData->inRect32
                          : VRect{f->inRect.top, f->inRect.left, f->inRect.bottom, f->inRect.right};
    const float s = layer.scale;
    layer.BindInput(got);
    layer.scale = s;
    finish();
}

// Scales a layer with the editor's own resampling: each plane is written into a temporary port and
// read back scaled. The destination takes its format from the source and covers rect, which is in
// scaled coordinates.
void Host::ResampleLayer(Layer& destination, const Layer& source, const VRect& rect, const VRect& scaledBounds)
{
    if (!channelPorts)
        Fail(errPlugInHostInsufficient);
    destination.AllocateLikeInRect(source, ToIp(rect));
    HostCallLock::Guard guard(&lock);
    ChannelReadPort port = nullptr;
    const VRect sourceRect = source.EditorRect();
    // The port holds one plane the size of the source part and is used again for each plane in
    // turn.
    if (channelPorts->New(&port, &sourceRect, destination.bits, true) != 0 || !port)
        Fail(errPlugInHostInsufficient);
    // Declared after the lock's guard and so destroyed before it: the port is disposed of while
    // the lock is still held, also when Fail throws in the loop.
    struct DisposeOnExit {
        const PSChannelPortsSuite2* suite;
        ChannelReadPort* port;
        ~DisposeOnExit() { suite->Dispose(port); }
    } dispose{channelPorts, &port};
    // The scale comes from the full bounds of both images, not from the parts held, so parts
    // resampled separately line up.
    const PSScaling scaling{ToEditor(source.bounds), scaledBounds};
    for (int32_t p = 0; p < source.planes; ++p) {
        // Fresh copies for each plane, since the suite takes them by pointer that is not const.
        VRect s = sourceRect, d = rect;
        const PixelMemoryDesc from = PlaneMemory(source, p), to = PlaneMemory(destination, p);
        if (channelPorts->WritePixelsToBaseLevel(reinterpret_cast<ChannelWritePort>(port), &s, &from) != 0 ||
            channelPorts->ReadScaledPixels(port, &d, &scaling, &to) != 0)
            Fail(errPlugInHostInsufficient);
    }
    destination.bounds = ToIp(scaledBounds);
}

// The factor applies to the source's whole bounds: 0 to 1000 at 0.5 becomes 0 to 500, and rect
// must lie in those scaled coordinates.
void Host::ResampleLayerByFactor(Layer& destination, const Layer& source, const VRect& rect, float factor)
{
    ResampleLayer(destination, source, rect, ScaleRect(ToEditor(source.bounds), factor));
}

} // namespace VQ::Host::PS
