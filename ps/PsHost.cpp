#include "ps/PsHost.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/Exception.h"
#include "host/Utilities.h"
#include "ps/ImageModes.h"
#include "ps/PsLayer.h"
#include "ui/SettingsFile.h"

namespace VQ::Host::PS {

namespace {
// The stand-in handle when the editor offers no handle procedures: a record
// of the data pointer and the signature 'FOTO'.
struct FallbackHandle {
    char* data;
    uint32_t signature;
    uint32_t size;
};
constexpr uint32_t kFoto = FourCC("FOTO");

bool EditorHandles(const FilterRecord* f)
{
    const HandleProcs* p = f ? f->handleProcs : nullptr;
    return p && p->handleProcsVersion > 0 && p->numHandleProcs > 5 && p->newProc && p->disposeProc &&
           p->getSizeProc && p->setSizeProc;
}
} // namespace

VRect ScaleRect(const VRect& r, float s)
{
    return {static_cast<int32_t>(float(r.top) * s), static_cast<int32_t>(float(r.left) * s),
            static_cast<int32_t>(float(r.bottom) * s), static_cast<int32_t>(float(r.right) * s)};
}

Host::Host() = default;

std::string PluginSettingsFile() { return VQ::Registry::UserConfigFolder() + "/plugin-settings.conf"; }

VQ::Registry::Store* Host::SettingsStore()
{
    if (registryStore)
        return registryStore;
    if (!settingsFile_)
        settingsFile_ = std::make_unique<VQ::Registry::FileStore>(PluginSettingsFile());
    return settingsFile_.get();
}

Host::~Host()
{
    pool.Clear();
    poolBuffer.Release();
    currentParameters.reset();
    ReleaseSuites();
}

void Host::ReleaseSuites()
{
    if (basicSuite && basicSuite->ReleaseSuite) {
        if (channelPorts)
            basicSuite->ReleaseSuite(kChannelPortsSuite, kChannelPortsSuiteVersion);
        if (colourSpace)
            basicSuite->ReleaseSuite(kColorSpaceSuite, kColorSpaceSuiteVersion);
    }
    channelPorts = nullptr;
    colourSpace = nullptr;
}

void Host::Attach(void* block, bool aboutCall, intptr_t* data, int16_t* res, const char* id)
{
    dataSlot = data;
    // Without the editor's slot the codes go nowhere, but every road that
    // writes one still has a place to write it.
    result = res ? res : &unheardResult_;
    aboutRecord = aboutCall ? static_cast<AboutRecord*>(block) : nullptr;
    filterRecord = aboutCall ? nullptr : static_cast<FilterRecord*>(block);
    basicSuite = aboutRecord ? aboutRecord->sSPBasic : filterRecord ? filterRecord->sSPBasic : nullptr;
    identifier = id ? id : "";
    renderScale = 1.0f;
    progressRedirected = false;
    cancelled = false;
    progressSink = nullptr;
    channelPorts = nullptr;
    colourSpace = nullptr;
    if (!basicSuite || !basicSuite->AcquireSuite)
        return;
    const void* suite = nullptr;
    if (basicSuite->AcquireSuite(kChannelPortsSuite, kChannelPortsSuiteVersion, &suite) == 0 && suite) {
        channelPorts = static_cast<const PSChannelPortsSuite2*>(suite);
        // A suite without the procedures the plug-in calls is no suite: the
        // pixels come through advanceState instead.
        if (!channelPorts->ReadPixelsFromLevel || !channelPorts->WritePixelsToBaseLevel ||
            !channelPorts->ReadScaledPixels || !channelPorts->New || !channelPorts->Dispose) {
            if (basicSuite->ReleaseSuite)
                basicSuite->ReleaseSuite(kChannelPortsSuite, kChannelPortsSuiteVersion);
            channelPorts = nullptr;
        }
    }
    suite = nullptr;
    if (basicSuite->AcquireSuite(kColorSpaceSuite, kColorSpaceSuiteVersion, &suite) == 0)
        colourSpace = static_cast<const PSColorSpaceSuite1*>(suite);
}

void Host::Dispatch(int16_t selector)
{
    currentFilterRecord = filterRecord;
    currentLock = &lock;
    if (selector >= filterSelectorParameters && selector <= filterSelectorFinish && !filterRecord) {
        *result = filterBadParameters;
        currentFilterRecord = nullptr;
        currentLock = nullptr;
        return;
    }
    if (selector != filterSelectorAbout && filterRecord && filterRecord->bigDocumentData)
        filterRecord->bigDocumentData->PluginUsing32BitCoordinates = 1;
    // The handles the operation locked are unlocked on every way out, an
    // exception's included, so that the editor can move them again.
    struct UnlockOnExit {
        Host* host;
        int16_t selector;
        ~UnlockOnExit()
        {
            if (selector == filterSelectorAbout || !host->filterRecord)
                return;
            try {
                if (host->dataSlot && *host->dataSlot)
                    host->UnlockHandle(reinterpret_cast<Handle>(*host->dataSlot));
                if (host->filterRecord->parameters)
                    host->UnlockHandle(host->filterRecord->parameters);
            } catch (...) {
            }
        }
    };
    try {
        UnlockOnExit unlock{this, selector};
        switch (selector) {
        case filterSelectorAbout:
            filterRecord = nullptr;
            currentFilterRecord = nullptr;
            About();
            break;
        case filterSelectorParameters:
            OnParameters();
            break;
        case filterSelectorPrepare:
            OnPrepare();
            break;
        case filterSelectorStart:
            OnStart();
            break;
        case filterSelectorContinue:
            OnContinue();
            break;
        case filterSelectorFinish:
            OnFinish();
            break;
        default:
            break;
        }
        FlushError();
    } catch (const std::bad_alloc&) {
        *result = memFullErr;
    } catch (const VQ::Interrupted&) {
        *result = userCanceledErr;
    } catch (const ErrorAlreadySet&) {
    } catch (const std::string& text) {
        ReportError(text.c_str());
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError("Unknown error");
    }
    currentFilterRecord = nullptr;
    currentLock = nullptr;
}

void Host::ReportError(const char* text)
{
    if (filterRecord && filterRecord->errorString) {
        const size_t n = std::min<size_t>(std::strlen(text), 255);
        filterRecord->errorString[0] = static_cast<uint8_t>(n);
        std::memcpy(filterRecord->errorString + 1, text, n);
        *result = errReportString;
        return;
    }
    void* owner = aboutRecord ? aboutRecord->platformData : filterRecord ? filterRecord->platformData : nullptr;
    try {
        ShowErrorBox(text, owner);
    } catch (...) {
        // A box that cannot open does not turn the failure into another.
    }
    *result = userCanceledErr;
}

void Host::FlushError()
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(messageLock_);
        text.swap(messages_);
    }
    if (!text.empty())
        ReportError(text.c_str());
}

void Host::AddMessage(const std::string& text)
{
    std::lock_guard<std::mutex> guard(messageLock_);
    if (!messages_.empty())
        messages_ += "\n";
    messages_ += text;
}

std::string Host::TakeMessages()
{
    std::lock_guard<std::mutex> guard(messageLock_);
    std::string text;
    text.swap(messages_);
    return text;
}

Parameters& Host::CurrentParameters()
{
    if (!currentParameters)
        currentParameters = NewParameters();
    if (currentParameters->Count() == 0) {
        DefineParameters(*currentParameters);
        if (descriptorKeys)
            currentParameters->ApplyDescriptorKeys(descriptorKeys, descriptorKeyCount);
    }
    return *currentParameters;
}

std::unique_ptr<Parameters> Host::NewParameters() { return std::make_unique<Parameters>(this); }

std::unique_ptr<Parameters> Host::CopyParameters(const Parameters& set) { return std::make_unique<Parameters>(set); }

void Host::Render(Param::Parameters*, const Layer& input, Layer& output, const Layer&, const std::vector<Layer*>*)
{
    output.CopyOverlap(input);
}

void Host::PrepareRender(Param::Parameters* set, const VQ::IP::Rect& r)
{
    HostCallLock::ReleaseOnOwner release(&lock);
    PrepareRender(set, ToEditor(r));
}

void Host::PrepareRegion(Param::Parameters* set, const VQ::IP::Rect& r)
{
    HostCallLock::ReleaseOnOwner release(&lock);
    PrepareRegion(set, ToEditor(r));
}

void Host::Render(Param::Parameters& set, const Layer& input, Layer& output, const Layer* second, const Layer* mask)
{
    HostCallLock::ReleaseOnOwner release(&lock);
    std::vector<Layer*> extra;
    if (mask && mask->data)
        extra.push_back(const_cast<Layer*>(mask));
    const Layer none(this);
    Render(&set, input, output, second ? *second : none, extra.empty() ? nullptr : &extra);
}

void Host::RenderRect(Param::Parameters* set, const Layer& input, Layer& output)
{
    const VRect r = output.EditorRect();
    PrepareRender(set, r);
    PrepareRegion(set, r);
    Layer none(this);
    Render(set, input, output, none, nullptr);
}

void Host::GetLayers(Param::Parameters*, std::vector<LayerRequest>&) {}

VRect Host::GetLayersInRect(Param::Parameters*, const VRect& tile, const LayerRequest&, std::vector<LayerRequest>&)
{
    return MapRect(tile);
}

int32_t Host::ResolveImageMode(int32_t mode) const
{
    if (IsModeNative(mode) || mode == plugInModeMultichannel || mode == plugInModeDeepMultichannel)
        return mode;
    if (!SupportsHighBitDepth())
        mode = ModeEightBit(mode);
    switch (mode) {
    case 1: return SupportsGrayMode() ? 1 : 3;
    case 4: return SupportsCMYKMode() ? 4 : 3;
    case 5: return SupportsHSLMode() ? 5 : 3;
    case 6: return SupportsHSBMode() ? 6 : 3;
    case 8: return SupportsDuotoneMode() ? 8 : SupportsGrayMode() ? 1 : 3;
    case 9: return SupportsLabMode() ? 9 : 3;
    case 10: return SupportsGrayMode() ? 10 : 11;
    case 12: return SupportsLabMode() ? 12 : 11;
    case 13: return SupportsCMYKMode() ? 13 : 11;
    case 15: return SupportsDuotoneMode() ? 15 : SupportsGrayMode() ? 10 : 11;
    case 17: return SupportsGrayMode() ? 17 : 16;
    default: return mode;
    }
}

void Host::GetLayerSize(const VRect& r, int32_t& width, int32_t& height) const
{
    if (HasFixedLayerSize())
        return;
    width = r.right - r.left;
    height = r.bottom - r.top;
}

bool Host::UsesBigCoordinates() const
{
    return filterRecord && filterRecord->bigDocumentData && filterRecord->bigDocumentData->PluginUsing32BitCoordinates;
}


int32_t Host::DocumentBits() const
{
    if (!filterRecord)
        return 8;
    return filterRecord->depth ? filterRecord->depth : ModeBits(filterRecord->imageMode);
}

bool Host::FilterCaseHasTransparency() const
{
    return filterRecord && filterRecord->filterCase >= 4 && filterRecord->filterCase <= 7;
}

float Host::FitScale(const VRect& r) const
{
    const VRect f = GetFilterRect();
    return std::min(float(r.bottom - r.top) / float(f.bottom - f.top), float(r.right - r.left) / float(f.right - f.left));
}

bool Host::IsHiDpi() const
{
    const PropertyProcs* p = filterRecord ? filterRecord->propertyProcs : nullptr;
    if (!p || !p->getPropertyProc)
        return false;
    intptr_t value = 0;
    HostCallLock::Guard guard(const_cast<HostCallLock*>(&lock));
    p->getPropertyProc(FourCC("8BIM"), FourCC("HDPI"), 0, &value, nullptr);
    return value != 0;
}

void Host::SetWatchSuspension(bool on)
{
    const PropertyProcs* p = filterRecord ? filterRecord->propertyProcs : nullptr;
    if (!p || !p->setPropertyProc)
        return;
    HostCallLock::Guard guard(&lock);
    p->setPropertyProc(FourCC("8BIM"), FourCC("wtch"), 0, on ? 1 : 0, nullptr);
}

Handle Host::NewHandle(int32_t size)
{
    if (EditorHandles(filterRecord)) {
        HostCallLock::Guard guard(&lock);
        return filterRecord->handleProcs->newProc(size);
    }
    auto* record = static_cast<FallbackHandle*>(std::calloc(1, sizeof(FallbackHandle)));
    char* block = size >= 0 ? static_cast<char*>(std::calloc(1, size > 0 ? size_t(size) : 1)) : nullptr;
    if (!record || !block) {
        std::free(record);
        std::free(block);
        lastHandleError = memFullErr;
        return nullptr;
    }
    record->data = block;
    record->signature = kFoto;
    record->size = static_cast<uint32_t>(size);
    lastHandleError = noErr;
    return reinterpret_cast<Handle>(record);
}

void Host::DisposeHandle(Handle h)
{
    if (EditorHandles(filterRecord)) {
        HostCallLock::Guard guard(&lock);
        filterRecord->handleProcs->disposeProc(h);
        return;
    }
    if (!h) {
        lastHandleError = nilHandleErr;
        return;
    }
    auto* record = reinterpret_cast<FallbackHandle*>(h);
    std::free(record->data);
    std::free(record);
    lastHandleError = noErr;
}

int32_t Host::GetHandleSize(Handle h)
{
    if (EditorHandles(filterRecord)) {
        HostCallLock::Guard guard(&lock);
        return filterRecord->handleProcs->getSizeProc(h);
    }
    if (!h || !*h) {
        lastHandleError = nilHandleErr;
        return 0;
    }
    lastHandleError = noErr;
    return static_cast<int32_t>(reinterpret_cast<FallbackHandle*>(h)->size);
}

OSErr Host::SetHandleSize(Handle h, int32_t size)
{
    if (EditorHandles(filterRecord)) {
        HostCallLock::Guard guard(&lock);
        return filterRecord->handleProcs->setSizeProc(h, size);
    }
    if (!h || !*h || size < 0)
        return memFullErr;
    auto* record = reinterpret_cast<FallbackHandle*>(h);
    char* block = static_cast<char*>(std::realloc(record->data, size > 0 ? size_t(size) : 1));
    if (!block)
        return memFullErr;
    if (uint32_t(size) > record->size)
        std::memset(block + record->size, 0, size_t(size) - record->size);
    record->data = block;
    record->size = static_cast<uint32_t>(size);
    return noErr;
}

Ptr Host::LockHandle(Handle h, bool moveHigh)
{
    if (EditorHandles(filterRecord)) {
        if (!filterRecord->handleProcs->lockProc)
            return nullptr;
        HostCallLock::Guard guard(&lock);
        return filterRecord->handleProcs->lockProc(h, moveHigh);
    }
    return h ? *h : nullptr;
}

void Host::UnlockHandle(Handle h)
{
    if (EditorHandles(filterRecord)) {
        if (!filterRecord->handleProcs->unlockProc)
            return;
        HostCallLock::Guard guard(&lock);
        filterRecord->handleProcs->unlockProc(h);
    }
}

int Host::ProcessorCount() const { return VQ::Host::System::ProcessorCount(); }

void Host::Progress(uint64_t quiet, uint64_t done, uint64_t total)
{
    progressState.Map(done, total);
    if (progressRedirected) {
        if (progressSink)
            progressSink->Set(quiet, done, total);
        return;
    }
    if (cancelled)
        throw VQ::Interrupted();
    if (quiet)
        return;
    ReportStep(done, total);
}

void Host::MapRestOfTile()
{
    // The tile's part of the bar: the tile's own progress from none to all
    // of it, through the levels outside the render's.
    VQ::IP::Host::ProgressState tile = progressState;
    tile.level[0] = tile.level[1] = {};
    uint64_t start = 0, startTotal = 1, end = 1, total = 1;
    tile.Map(start, startTotal);
    tile.Map(end, total);
    restOfTile = {};
    if (startTotal == total && end > start && shownBar.total == total && shownBar.done >= start &&
        shownBar.done <= end)
        restOfTile = {shownBar.done, start, end, total};
}

void Host::ReportStep(uint64_t done, uint64_t total)
{
    FilterRecord* f = filterRecord;
    const RestOfTile& rest = restOfTile;
    if (rest.total == total && rest.end > rest.start && done >= rest.start && done <= rest.end)
        done = rest.from + (done - rest.start) * (rest.end - rest.from) / (rest.end - rest.start);
    if (lock.OnOwner() && f && f->progressProc) {
        shownBar = {done, total};
        HostCallLock::Guard guard(&lock);
        f->progressProc(static_cast<int32_t>(std::min<uint64_t>(done, INT32_MAX)),
                        static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX)));
    }
    if (cancelled)
        throw VQ::Interrupted();
    if (lock.OnOwner() && f && f->abortProc) {
        HostCallLock::Guard guard(&lock);
        if (f->abortProc()) {
            cancelled = true;
            throw VQ::Interrupted();
        }
    }
}

void Host::CheckInterrupt(uint64_t quiet)
{
    if (progressRedirected) {
        if (progressSink)
            progressSink->Report(quiet);
        return;
    }
    if (cancelled)
        throw VQ::Interrupted();
    if (quiet)
        return;
    FilterRecord* f = filterRecord;
    if (lock.OnOwner() && f && f->abortProc) {
        HostCallLock::Guard guard(&lock);
        if (f->abortProc()) {
            cancelled = true;
            throw VQ::Interrupted();
        }
    }
}

void Host::FillPool()
{
    if (pool.InUse() || memoryBudget == 0)
        return;
    try {
        poolBuffer.Bind(nullptr);
        HostBuffer fresh(filterRecord ? filterRecord->bufferProcs : nullptr, &lock, nullptr);
        fresh.Allocate(memoryBudget);
        poolBuffer.Swap(fresh);
    } catch (const std::bad_alloc&) {
        return;
    }
    pool.AddRegion(poolBuffer.Data(), poolBuffer.Size());
}

void Host::ResetPool()
{
    if (pool.InUse())
        return;
    pool.Clear();
    poolBuffer.Release();
}

void Host::ParallelFor(::VQ::Host::System::BandFunction fn, void* user, uint64_t n)
{
    HostCallLock::ReleaseOnOwner release(&lock);
    ::VQ::Host::System::Thread::thread(threadCount, fn, user, n);
}

} // namespace VQ::Host::PS
