// The skin filter as one object that is at the same time the engine's host:
// SkinPlugin and SkinPluginTiled derive, through the plug-in framework base,
// from a deliverable's host class H. Each deliverable instantiates them for
// its host and a mask policy.
//
// What the templates ask of H: a LayerType that the engine's host wrapper
// wraps (as VQ::Host::App::Layer), the members the engine's HostWrapper
// reads (threadCount, renderLock, ProcessorCount, CheckInterrupt, Progress,
// GetProgressState) and GetImageBounds(). Optional, found when present: a
// render scale `renderScale` (1 otherwise), an `interactive` flag (false
// otherwise: no smoothing result is kept between renders), a `tilingImage`
// flag (set while one image renders tile by tile: its smoothing is rendered
// whole once and kept for its tiles) with a `tilingRun` number where each
// tile comes in an input layer of its own (the store then knows the image
// by the run, and a later tile reads only what it needs beside the stored
// smoothing),
// LoadAnalysisImage(layer, rect, scale), which fills the reduced analysis
// copy of the current image, and a `generation` of LayerType, a number the
// host changes whenever it puts other pixels into a layer object (the next
// image read into the same memory, a swap); a host without one that does so
// calls ResetRenderState.
#pragma once
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverScopes.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/OpenGLDriver.h"
#include "host/Parameters.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/core/GpuContext.h"
#include "ip/core/HostWrapper.h"
#include "skin/AutoSetupParameters.h"
#include "skin/ContextCache.h"
#include "skin/DeviceChoice.h"
#include "skin/DeviceWarmUp.h"
#include "skin/GpuStatus.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"

namespace VQ::IP {
// Mask policies: where the graph reads a mask layer and writes a key used
// as a mask. The application reads colour; the image-editor plug-in reads
// colour or transparency, as "Mask Channel" says, and writes alpha.
struct MaskGetRGB {
    static constexpr bool kAlpha = false;
};
struct MaskGetAlpha {
    static constexpr bool kAlpha = true;
};
} // namespace VQ::IP

namespace VQ::Image::Plugin {

// No path parameter: the table's path records stay placeholders.
struct NoPath {};

// The process-wide data of the skin plug-in for host H: the global object,
// the count of live plug-in objects and the spin flag that guards both.
template <class H>
struct SkinGlobalData {
    static inline ContextCache<H>* object = nullptr;
    static inline int32_t instances = 0;
    static inline std::atomic<uint32_t> spin{0};
};

// A request for a layer of the host: {reference, rectangle, 0}.
struct LayerRequest {
    int64_t layer = 0;
    VQ::IP::Rect rect{0, 0, 0, 0};
    int64_t reserved = 0;
};

template <class H, class G>
class PluginBase : public H {
public:
    PluginBase() : gpuHost(*static_cast<H*>(this)) {}
    ~PluginBase() override
    {
        // The thread's own context of the back end this object made current
        // comes back before the CUDA contexts this thread holds are let go.
        try {
            contextGuard.Reset(nullptr, nullptr);
        } catch (...) {
        }
        if (const VQ::GPGPU::DriverOps* cuda = Drivers().cuda) {
            try {
                if (cuda->ReleaseThreadContexts)
                    cuda->ReleaseThreadContexts(&gpuHost);
            } catch (...) {
            }
        }
        // A context this object holds last closes its device through this
        // object's host, which lives until the end of this destructor (the
        // host it last had may have been a temporary one).
        if (currentContext && currentContext.use_count() == 1)
            currentContext->host = &gpuHost;
        currentContext.reset();
        SpinGuard guard(G::spin);
    }

    // Leaves the calling thread without a current OpenGL context (the
    // preview thread calls it as it ends, so that no context stays bound to
    // a thread that is gone). A driver that cannot let go has nothing to
    // tell a thread that is ending.
    virtual void ReleaseGlContext()
    {
        if (const VQ::GPGPU::DriverOps* gl = Drivers().openGL) {
            try {
                if (gl->ReleaseThreadContexts)
                    gl->ReleaseThreadContexts(&gpuHost);
            } catch (...) {
            }
        }
    }

    virtual int32_t GetDeviceMode(const Host::Param::Parameters& params) = 0;
    virtual int32_t DeviceModeFor(const Host::Param::Parameters& params) { return GetDeviceMode(params); }
    virtual bool AllowsSecondContext() { return false; }
    virtual bool AllowsPerDeviceContexts(const Host::Param::Parameters&) { return true; }
    virtual bool GpuAvailable() { return GpuAvailableOn(-1); }
    // A usable device that shares with OpenGL.
    virtual bool GpuAvailableOn(int32_t kind)
    {
        const DeviceRequest r = AcquireGpuRecord(kind, false);
        return r.ops && r.glSharing;
    }
    virtual bool SupportsLegacyParams() { return true; }
    virtual bool GpuOptionEnabled() { return true; }
    virtual bool GpuOptionFlag() { return false; }
    virtual void SetGpuActive(bool) {}
    virtual void RebuildParameters() {}
    void RequestRebuildParameters() { RebuildParameters(); }

    // Whether a device of kind can be used: the request record of the
    // device-choice context of that kind (apart from the render contexts).
    DeviceRequest AcquireGpuRecord(int32_t kind, bool skipProbe)
    {
        VQ::IP::GPGPUContextPtr context;
        if (auto* global = Global())
            context = global->FindOrCreate(ContextKey(shareObject, shareType, kind, -1, 1));
        if (!context) {
            if (!currentContext)
                currentContext = std::make_shared<VQ::IP::GPGPUContext>();
            context = currentContext;
        }
        DeviceRequest record;
        OpenDevice(kProbeRect, *context, &record, -1, kind, skipProbe);
        return record;
    }
    // The driver table of that record, or null: what callers that only ask
    // "is there a device" read.
    virtual const void* AcquireGpuContext(int32_t kind, bool skipProbe)
    {
        return AcquireGpuRecord(kind, skipProbe).ops;
    }

    // A window that shows this object's preview listens: while the device's
    // programs are not in the program cache its renders take the CPU and a
    // worker builds them apart, and notice is called (on that worker's
    // thread) once they are. An empty notice stops listening.
    void ListenForDeviceReady(std::function<void()> notice)
    {
        auto* global = Global();
        if (!global)
            return;
        if (notice)
            global->warmUp.Listen(this, std::move(notice));
        else
            global->warmUp.Unlisten(this);
    }
    // Where the programs of OpenCL device number device (-1: the render
    // contexts' one device) stand.
    DeviceWarmUp::State WarmUpState(int32_t device = -1)
    {
        auto* global = Global();
        return global ? global->warmUp.StateOf(OpenCLDeviceOptions(false, device)) : DeviceWarmUp::State::Unknown;
    }

    // Whether the render about to run in c (locked, with a device of kind)
    // may use the device. For a listening object on an OpenCL device whose
    // programs were not looked for yet, probe renders a little of the graph
    // through c with builds taken from the program cache only: when the
    // cache held them all the device renders from now on (c keeps what it
    // loaded); otherwise the device starts afresh in c, a worker builds what
    // the look asked for on a device of its own, and renders take the CPU
    // until it is done.
    template <class Probe>
    bool DeviceMayRender(VQ::IP::GPGPUContext& c, const VQ::IP::Rect& rect, int32_t kind, Probe&& probe)
    {
        auto* global = Global();
        if (!global || !c.ops || KindOfDriver(c.ops) != kDeviceOpenCL || !c.ops->Control || !c.ops->GetInfo ||
            !global->warmUp.Listening(this))
            return true;
        const int32_t device = global->KeyOf(&c).device;
        const std::string key = OpenCLDeviceOptions(false, device);
        switch (global->warmUp.StateOf(key)) {
        case DeviceWarmUp::State::Ready:
            return true;
        case DeviceWarmUp::State::Warming:
            return false;
        case DeviceWarmUp::State::Unknown:
            break;
        }
        const VQ::GPGPU::DriverOps* table = c.ops;
        std::vector<RecordedBuild> builds;
        std::exception_ptr interrupted;
        bool failed = false;
        uint64_t refused = 0;
        {
            BuildRecorder recorder(*table);
            // The context's own table comes back however the look ends.
            struct Restore {
                VQ::IP::GPGPUContext& c;
                const VQ::GPGPU::DriverOps* table;
                ~Restore() { c.ops = table; }
            } restore{c, table};
            try {
                table->Control(c.host, c.device, VQ::GPGPU::kControlCompileFromSource, 0, nullptr);
                c.ops = recorder.Table();
                probe();
            } catch (const VQ::Interrupted&) {
                interrupted = std::current_exception();
            } catch (...) {
                failed = true;
            }
            c.ops = table;
            try {
                refused = uint64_t(std::max(0, table->GetInfo(c.host, c.device, VQ::GPGPU::kInfoRefusedCompiles, nullptr)));
                table->Control(c.host, c.device, VQ::GPGPU::kControlCompileFromSource, 1, nullptr);
            } catch (...) {
                failed = true;
            }
            builds = std::move(recorder.builds);
        }
        if (!failed && refused == 0) {
            // A cancelled look found nothing missing so far: the next render
            // looks on from what c holds.
            if (interrupted)
                std::rethrow_exception(interrupted);
            global->warmUp.MarkReady(key);
            return true;
        }
        // The refused builds stay remembered in c as failed ones: its device
        // opens afresh, so that the device's next render builds them.
        ReleaseDevice(c);
        OpenDevice(rect, c, nullptr, device, kind, false);
        if (c.ops)
            global->warmUp.Start(key, *table, key + " config=test", std::move(builds));
        if (interrupted)
            std::rethrow_exception(interrupted);
        return c.ops && global->warmUp.StateOf(key) == DeviceWarmUp::State::Ready;
    }

    // The context the render runs in, locked and with the device of kind
    // opened in it; its driver is null when the render runs on the CPU.
    // Kind 0 gives the context's device back.
    virtual VQ::IP::GPGPUContext::ScopedLock RunGraph(const VQ::IP::Rect& rect, const Host::Param::Parameters& params,
                                                      int32_t kind, bool share, bool skipProbe)
    {
        int32_t device = -1;
        VQ::IP::GPGPUContextPtr chosen;
        auto lock = GetContextForMode(params, kind, device, chosen);
        VQ::IP::GPGPUContext* c = lock.Get();
        if (!c)
            return lock;
        bool noteSave = false;
        if (share && chosen != currentContext) {
            currentContext = chosen;
            noteSave = saveContext != 0;
        }
        OpenDevice(rect, *c, nullptr, device, kind, skipProbe);
        if (noteSave && saveContext)
            ResetContextGuard(c->ops);
        return lock;
    }

    // Picks and locks the context for kind: the object's own once it has
    // one, else one of the cache's render contexts (a free one of several).
    VQ::IP::GPGPUContext::ScopedLock GetContextForMode(const Host::Param::Parameters& params, int32_t kind,
                                                       int32_t& device, VQ::IP::GPGPUContextPtr& chosen)
    {
        device = -1;
        if (currentContext) {
            chosen = currentContext;
            return VQ::IP::GPGPUContext::ScopedLock(currentContext, false);
        }
        ContextList list;
        if (auto* global = Global()) {
            {
                std::lock_guard<std::mutex> state(DeviceStateMutex());
                global->ProbeKind(gpuHost, kind);
            }
            global->GetContext(list, shareObject, shareType, kind, AllowsSecondContext(),
                               AllowsPerDeviceContexts(params));
        }
        if (list.empty()) {
            currentContext = std::make_shared<VQ::IP::GPGPUContext>();
            chosen = currentContext;
            return VQ::IP::GPGPUContext::ScopedLock(currentContext, false);
        }
        auto lock = ContextCacheBase::LockOne(list);
        VQ::IP::GPGPUContext* c = lock.Get();
        for (const auto& p : list)
            if (p.get() == c)
                chosen = p;
        if (auto* global = Global())
            device = global->KeyOf(c).device;
        return lock;
    }

    // Gives context a device of kind (3 CUDA, then OpenCL; 2 OpenCL; 1
    // OpenGL; 0 none; -1 whatever it has, CUDA when it has never had one).
    // A creation that fails marks its kind failed and the next kind is
    // tried; a context that ends without a device is marked failed and is
    // not tried again while it lives. Nothing here throws a driver's error.
    void OpenDevice(const VQ::IP::Rect& rect, VQ::IP::GPGPUContext& c, DeviceRequest* record, int32_t device,
                    int32_t kind, bool skipProbe)
    {
        std::lock_guard<std::mutex> state(DeviceStateMutex());
        const DeviceDrivers& drivers = Drivers();
        // Driver calls reach a living host: the object that last set this
        // context up may be gone.
        c.host = &gpuHost;
        const bool fresh = !c.ops && !c.noDevice;
        auto* global = Global();
        const uint32_t failure = global ? global->failureBits.load() : failureBits;
        if (!fresh && !c.noDevice) {
            // CUDA whose probe found no usable device counts as failed here
            // too: else a context that fell through to OpenCL would close
            // its device and open it again on every render.
            const bool cudaOff = (failure & kFailedCuda) ||
                                 (global && KindOfDriver(c.ops) != kDeviceCuda && global->KindOff(kDeviceCuda));
            if (kind == 3 && cudaOff)
                kind = (failure & kFailedOpenCL) ? 0 : 2;
            else if (kind == 2 && (failure & kFailedOpenCL))
                kind = 0;
            else if (kind == 1 && (failure & kFailedOpenGL))
                kind = 0;
        }
        const int32_t present = KindOfDriver(c.ops);
        bool change = true;
        if (kind == -1) {
            if (!fresh)
                change = false;
            else
                kind = 3;
        }
        if (change && !fresh && kind == present)
            change = false;
        if (change && c.noDevice)
            change = false;
        if (change) {
            if (c.ops)
                ReleaseDevice(c);
            c.noDevice = false;
            c.host = &gpuHost;
            const bool withRecord = record != nullptr;
            // The probe may open a device: it runs outside the spin flag
            // (the global object outlives this object).
            auto usable = [&](int32_t k) { return skipProbe || !global || global->KindUsable(gpuHost, k) > 0; };
            auto open = [&](const VQ::GPGPU::DriverOps* ops, const std::string& options, uint32_t bit) {
                if (!ops)
                    return;
                try {
                    // 4 channels of unsigned bytes, RGBA, scale 1.
                    const VQ::IP::PixelFormat f;
                    void* d = ops->CreateDevice(&gpuHost, &rect, &f, const_cast<void*>(shareObject),
                                                static_cast<int32_t>(shareType), options.c_str());
                    if (!d)
                        throw VQ::Exception("GPU", "no device");
                    c.ops = ops;
                    c.device = d;
                } catch (...) {
                    ReleaseDevice(c);
                    if (global)
                        global->failureBits |= bit;
                    failureBits |= bit;
                }
            };
            if (!c.ops && kind >= 3 && usable(3)) {
                if (saveContext)
                    ResetContextGuard(drivers.cuda);
                open(drivers.cuda, CudaDeviceOptions(withRecord, device), kFailedCuda);
                if (c.ops)
                    saveContext = 0;
            }
            if (!c.ops && kind >= 2 && usable(2))
                open(drivers.openCL, OpenCLDeviceOptions(withRecord, device), kFailedOpenCL);
            if (!c.ops && kind == 1) {
                if (saveContext)
                    ResetContextGuard(drivers.openGL);
                open(drivers.openGL, std::string(), kFailedOpenGL);
                if (c.ops)
                    saveContext = 0;
            }
            if (c.ops || kind == 0)
                RecordShare(c);
            if (kind != 0 && !c.ops)
                c.noDevice = true;
        }
        bool glSharing = false;
        try {
            glSharing = c.ops && c.Info(VQ::GPGPU::kInfoGLSharing) == 1;
        } catch (...) {
        }
        if (global)
            global->lastFailed = c.noDevice ? 1 : 0;
        if (record) {
            record->ops = c.ops;
            record->share = c.shareContext;
            record->shareType = static_cast<uint32_t>(c.shareType);
            record->failed = c.noDevice;
            record->enabled = c.gpuEnabled;
            record->glSharing = glSharing;
        }
    }

    // The share the context was opened with. A record of type 6 (an OpenGL
    // context and its display) is kept as a copy in the context: the caller
    // may let its own record go while the context lives. Other share
    // objects are handles the caller keeps alive and are kept as given.
    void RecordShare(VQ::IP::GPGPUContext& c) const
    {
        c.shareType = static_cast<int32_t>(shareType);
        if (shareType == 6 && shareObject) {
            std::memcpy(c.shareInfo, shareObject, sizeof c.shareInfo);
            c.shareContext = c.shareInfo;
        } else {
            c.shareInfo[0] = c.shareInfo[1] = 0;
            c.shareContext = const_cast<void*>(shareObject);
        }
    }

    // From now on the guard gives the thread its own context of that back
    // end back when this object goes (nothing to keep for a null table). A
    // driver that cannot save the context leaves the guard empty.
    void ResetContextGuard(const VQ::GPGPU::DriverOps* ops)
    {
        try {
            contextGuard.Reset(ops, ops ? &gpuHost : nullptr);
        } catch (...) {
            contextGuard.ops = nullptr;
            contextGuard.host = nullptr;
            contextGuard.saved = nullptr;
        }
    }

    // Programs dropped, the device closed, the driver and share cleared.
    static void ReleaseDevice(VQ::IP::GPGPUContext& c)
    {
        try {
            c.Reset();
        } catch (...) {
            c.programs.clear();
            c.ops = nullptr;
            c.device = nullptr;
        }
        c.shareContext = nullptr;
        c.shareType = 0;
        c.shareInfo[0] = c.shareInfo[1] = 0;
    }

    // A switch the about box does not show answers the back end's present
    // state, so that closing the box changes nothing there.
    void HiddenSwitchesKeepTheState(bool showOpenCl, bool& openCl, bool showCuda, bool& cuda)
    {
        auto* global = Global();
        if (!showOpenCl)
            openCl = !(global ? global->KindOff(kDeviceOpenCL) : (failureBits & kFailedOpenCL) != 0);
        if (!showCuda)
            cuda = !(global ? global->KindOff(kDeviceCuda) : (failureBits & kFailedCuda) != 0);
    }

    // The about box's answer (1 + OpenCL on + 2 x CUDA on) applied to the
    // cache: a changed switch makes every render open its device afresh.
    bool ApplyAboutResult(int result)
    {
        auto* global = Global();
        if (!global || result <= 0)
            return false;
        {
            std::lock_guard<std::mutex> state(DeviceStateMutex());
            VQ::GPGPU::HostWrap<H> temporary(*static_cast<H*>(this));
            if (!global->ApplyGpuSetting(temporary, static_cast<uint32_t>(result - 1)))
                return false;
            // This object's own context was given back with the others (one
            // a render holds closes its device when that render lets it
            // go): its next render chooses and opens anew.
            if (currentContext && currentContext->ops) {
                std::unique_lock<std::recursive_mutex> lock(currentContext->Mutex(), std::try_to_lock);
                if (lock.owns_lock()) {
                    currentContext->host = &gpuHost;
                    ReleaseDevice(*currentContext);
                }
            }
            if (currentContext)
                currentContext->noDevice = false;
            currentContext.reset();
        }
        RequestRebuildParameters();
        return true;
    }

    VQ::GPGPU::ContextGuard contextGuard;
    VQ::GPGPU::HostWrap<H> gpuHost;
    VQ::IP::GPGPUContextPtr currentContext;
    const void* shareObject = nullptr;
    uint32_t shareType = 0;
    uint32_t failureBits = 0;
    uint8_t saveContext = 1;

private:
    static constexpr VQ::IP::Rect kProbeRect{0, 0, 16, 16};

    // The global object, read under its spin flag. It lives at least as
    // long as this object, which counts among its users.
    static decltype(G::object) Global()
    {
        SpinGuard guard(G::spin);
        return G::object;
    }
};

template <class H, class G>
class Plugin : public PluginBase<H, G> {};

} // namespace VQ::Image::Plugin

namespace VQ::Skin {

template <class H, class MaskPolicy, class PathPolicy>
class SkinPlugin : public Image::Plugin::Plugin<H, Image::Plugin::SkinGlobalData<H>>, public SkinGraphState {
public:
    using Global = Image::Plugin::SkinGlobalData<H>;
    using LayerType = typename H::LayerType;
    using Params = Host::Param::Parameters;

    SkinPlugin() : analysis(static_cast<H*>(this)), wrapper_(*static_cast<H*>(this)) {}
    ~SkinPlugin() override
    {
        analysis.Reset();
        ReleaseCachedGraphs();
        sourceLayer_.reset();
    }

    // --- host interface ---------------------------------------------------
    virtual void DefineParameters(Params& params)
    {
        Presets::Store fallback;
        Presets::Store* store = PresetStore();
        VQ::Skin::DefineParameters(params, store ? *store : fallback, this->GpuOptionFlag());
    }
    virtual void ResetRenderState()
    {
        ReleaseCachedGraphs();
        analysis.Reset();
        analysisScale = 0;
        analysisValid = false;
    }
    virtual void PrepareRender(Params& params, const VQ::IP::Rect& rect)
    {
        const int32_t mode = this->DeviceModeFor(params);
        auto lock = this->RunGraph(rect, params, mode, true, false);
        (void)lock;
    }
    virtual void ParameterChanged(Params& params, int index)
    {
        Presets::Store fallback;
        Presets::Store* store = PresetStore();
        VQ::Skin::ParameterChanged(params, index, store ? *store : fallback, this->GpuOptionEnabled());
    }
    virtual void GetLayers(const Params&, std::vector<Image::Plugin::LayerRequest>& out)
    {
        out.push_back({2, {0, 0, 0, 0}, 0});
    }
    virtual std::string GetPluginName() const { return "Velura Legacy"; }
    virtual std::string GetDescription() const { return "Skin smoothing"; }
    virtual std::string GetVersionString() const { return "6.0.2"; }
    virtual void GetVersion(int64_t& major, int64_t& minor) const
    {
        major = 6;
        minor = 2;
    }
    virtual std::string GetProductId() const { return "velura"; }
    virtual std::string GetPluginKey() const { return "Velura Legacy"; }
    virtual bool AllLayersHaveAlpha() const { return true; }
    virtual bool IsValidDevice(int64_t index) const { return index > 0; }
    virtual double GetEdgeWidth(const Params&) const { return 0.0; }
    int32_t GetDeviceMode(const Params& params) override { return params.GetBool(kUseGPU) ? 3 : 0; }

    // Renders output's rectangle from input (from output itself, in place,
    // when input holds no pixels); mask is used when it holds pixels.
    virtual void Render(Params& params, const LayerType& input, LayerType& output, const LayerType* /*reserved*/,
                        const LayerType* mask)
    {
        VQ::IP::GPGPUContext::ScopedLock lock;
        const int32_t mode = this->DeviceModeFor(params);
        if (mode > 0 && this->AcquireGpuContext(-1, false))
            lock = this->RunGraph(output.rect, params, mode, true, false);
        else if (mode <= 0 && this->currentContext && this->currentContext->HasDriver())
            this->RunGraph(output.rect, params, 0, true, false);  // "Use GPU" off gives the device back
        VQ::IP::GPGPUContext* context = lock.Empty() ? nullptr : lock.Get();
        if (!context || !context->HasDriver())
            this->SetGpuActive(false);

        const bool inPlace = input.data == nullptr;
        const LayerType* usableMask = mask && mask->data ? mask : nullptr;
        // In place the source is the target itself: the graph renders into a
        // scratch copy first, on the CPU.
        bool onDevice = context && context->HasDriver() && !inPlace;
        // An image rendered tile by tile (a batch) is no preview: it waits
        // for the device as it did.
        if (onDevice && !TilingImage()) {
            // The look renders the output's first corner into a layer of its
            // own, over nodes of its own and without the stored smoothing.
            const VQ::IP::Rect r = output.rect;
            const VQ::IP::Rect corner{r.x0, r.y0, std::min(r.x1, r.x0 + kProbeSide), std::min(r.y1, r.y0 + kProbeSide)};
            onDevice = this->DeviceMayRender(*context, output.rect, mode, [&] {
                FilterPtr root = BuildFilterGraph(GraphInputs{this, SourceNode(input), MakeLayerNode(usableMask)},
                                                  params, false, false, nullptr, nullptr, nullptr, OutputType::Default,
                                                  nullptr);
                LayerType part(static_cast<H*>(this));
                part.AllocateLikeInRect(output, corner);
                VQ::IP::LayerPtr partTarget = wrapper_.WrapLayer(&part);
                context->host = &this->gpuHost;
                VQ::IP::FilterBase::RenderGpuInto(*root, wrapper_, context, *partTarget);
            });
            onDevice = onDevice && context->HasDriver();
        }
        // While the device's programs are built apart, the render keeps the
        // stored smoothing as a render on the CPU does.
        struct CpuWhileWarming {
            std::atomic<bool>& flag;
            ~CpuWhileWarming() { flag = false; }
        } warming{cpuWhileWarming_};
        cpuWhileWarming_ = context && context->HasDriver() && !inPlace && !onDevice;
        VQ::IP::LayerPtr target = wrapper_.WrapLayer(&output);
        FilterPtr source = SourceNode(inPlace ? output : input);
        FilterPtr maskNode = MakeLayerNode(usableMask);
        FilterPtr root = BuildFilterGraph(GraphInputs{this, source, maskNode}, params, true, false, nullptr, nullptr,
                                          nullptr, OutputType::Default, nullptr);
        if (onDevice) {
            context->host = &this->gpuHost;
            lastRenderOnDevice = true;
            VQ::IP::FilterBase::RenderGpuInto(*root, wrapper_, context, *target);
        } else {
            lastRenderOnDevice = false;
            if (inPlace)
                VQ::IP::FilterBase::RenderCpuIntoScratch(*root, wrapper_, *target);
            else
                VQ::IP::FilterBase::RenderCpuInto(*root, wrapper_, *target);
        }
    }

    // The GPU lines of the about text for an OpenCL and a CUDA request,
    // then the driver advice when there is one.
    std::string GpuStatusText(int openClRequest, int cudaRequest)
    {
        VQ::GPGPU::HostWrap<H> temporary(*static_cast<H*>(this));
        std::string text = Image::Plugin::GpuStatusLines(temporary, openClRequest, cudaRequest);
        const std::string advice = GetDriverAdvice();
        if (!advice.empty())
            text += "\n" + advice;
        return text;
    }
    // Where to get a newer driver for the graphics adapter the OpenGL driver
    // met first in this process (none before it opened a device).
    static std::string GetDriverAdvice()
    {
        return Image::Plugin::DriverAdvice(VQ::GPGPU::FirstVendor(), VQ::GPGPU::FirstRenderer());
    }

    // Whether the last render ran through a device (its nodes without a
    // device program still ran on the CPU inside it).
    bool lastRenderOnDevice = false;

    // The rectangle of the input that rendering outputRect needs; a request
    // for the mask layer's part is appended when a mask layer is chosen.
    virtual VQ::IP::Rect GetLayersInRect(const Params& params, const VQ::IP::Rect& outputRect,
                                         const VQ::IP::Rect& inputRect,
                                         std::vector<Image::Plugin::LayerRequest>& requests)
    {
        VQ::IP::ConstHostWrapper<H> host(*static_cast<H*>(this));
        auto source = Placeholder(inputRect);
        const int32_t maskIndex = params.GetInt(kMask);
        std::shared_ptr<VQ::IP::FilterLayer> mask = maskIndex >= 1 ? Placeholder(inputRect) : nullptr;
        // Through a tile run the graph holds the store of the smoothing, as
        // the render's does: a tile whose smoothing is stored asks for less.
        FilterPtr root = BuildFilterGraph(GraphInputs{this, source, mask}, params, TilingRun() != 0, false, nullptr,
                                          nullptr, nullptr, OutputType::Default, nullptr);
        // 4 channels of unsigned bytes, RGBA, scale 1, white 0, no clamping.
        const VQ::IP::PixelFormat f;
        root->Prepare(host, outputRect, f);
        if (mask)
            requests.push_back({1 + int64_t(maskIndex), mask->requestedRegion, 0});
        return source->requestedRegion;
    }

    // 0 when the graph leaves the image as it is, 1 when it shows the mask
    // layer, 255 otherwise.
    virtual uint8_t PassThroughInput(const Params& params, const VQ::IP::Rect& rect)
    {
        auto source = Placeholder(rect);
        const int32_t maskIndex = params.GetInt(kMask);
        std::shared_ptr<VQ::IP::FilterLayer> mask = maskIndex >= 1 ? Placeholder(rect) : nullptr;
        FilterPtr root = BuildFilterGraph(GraphInputs{this, source, mask}, params, false, false, nullptr, nullptr,
                                          nullptr, OutputType::Default, nullptr);
        if (root == source)
            return 0;
        if (mask && root == mask)
            return 1;
        return 255;
    }

    // A layer node over a host layer, or over none (empty bounds: absent).
    FilterPtr MakeLayerNode(const LayerType* layer)
    {
        return std::make_shared<VQ::IP::FilterLayerWrapper<LayerType>>(wrapper_, const_cast<LayerType*>(layer));
    }

    void ReleaseCachedGraphs() { smoothingStore.Clear(); }

    // --- what the graph reads ---------------------------------------------
    float RenderScale() const override
    {
        if constexpr (requires(const H& h) { static_cast<float>(h.renderScale); })
            return static_cast<float>(static_cast<const H*>(this)->renderScale);
        else
            return 1.0f;
    }
    bool Interactive() const override
    {
        if constexpr (requires(const H& h) { static_cast<bool>(h.interactive); })
            return static_cast<bool>(static_cast<const H*>(this)->interactive);
        else
            return false;
    }
    bool TilingImage() const override
    {
        if constexpr (requires(const H& h) { static_cast<bool>(h.tilingImage); })
            return static_cast<bool>(static_cast<const H*>(this)->tilingImage);
        else
            return false;
    }
    uint64_t TilingRun() const override
    {
        if constexpr (requires(const H& h) { static_cast<uint64_t>(h.tilingRun); })
            return TilingImage() ? static_cast<uint64_t>(static_cast<const H*>(this)->tilingRun) : 0;
        else
            return 0;
    }
    float EdgeWidth(const Params& params) const override
    {
        const double w = GetEdgeWidth(params);
        return std::isfinite(w) && w > 0 ? static_cast<float>(w) : 0.0f;
    }
    // A render through a device keeps no stored smoothing result, except
    // while one image renders tile by tile: the cache serves the device road
    // too, and without it every tile would smooth most of the photograph
    // again (a 24-megapixel OK took seven times as long).
    bool RendersOnGpu(const Params& params) override
    {
        return !TilingImage() && !cpuWhileWarming_ && this->DeviceModeFor(params) > 0 &&
               this->AcquireGpuContext(-1, false) != nullptr;
    }
    bool MaskFromAlphaPolicy() const override { return MaskPolicy::kAlpha; }
    Presets::Store* PresetStore() override
    {
        Image::Plugin::SpinGuard guard(Global::spin);
        return Global::object ? &Global::object->presets : nullptr;
    }

    // The reduced copy of the image that the automatic steps and the
    // histogram look at, and the scale it was made at (0: none).
    LayerType analysis;
    float analysisScale = 0;

protected:
    VQ::IP::HostWrapper<H>& Wrapper() { return wrapper_; }

private:
    static std::shared_ptr<VQ::IP::FilterLayer> Placeholder(const VQ::IP::Rect& r)
    {
        auto node = std::make_shared<VQ::IP::FilterLayer>();
        node->storedBounds = r;
        return node;
    }

    static uint64_t HostGeneration(const LayerType& layer)
    {
        if constexpr (requires { static_cast<uint64_t>(layer.generation); })
            return static_cast<uint64_t>(layer.generation);
        else
            return 0;
    }

    // The source as a layer node. The wrapped layer is kept while the host
    // hands over the same pixels (the same object, memory, geometry and host
    // generation), so that the stored smoothing result recognises its source
    // from one render to the next. Each new wrap gets a generation no wrap
    // had before: the store keys on it, so a result of other pixels is never
    // taken for this one's, even where memory or the wrap's own address
    // came back.
    FilterPtr SourceNode(const LayerType& layer)
    {
        const uint64_t hostGeneration = HostGeneration(layer);
        const bool same = sourceLayer_ && sourceHost_ == &layer && sourceData_ == layer.data &&
                          sourceRect_ == layer.rect && sourceBounds_ == layer.bounds && sourceStride_ == layer.rowStride &&
                          sourceBits_ == layer.bits && sourceHostGeneration_ == hostGeneration;
        if (!same) {
            static std::atomic<uint64_t> wraps{0};
            sourceLayer_ = wrapper_.WrapLayer(const_cast<LayerType*>(&layer));
            this->sourceGeneration = wraps.fetch_add(1, std::memory_order_relaxed) + 1;
            sourceHost_ = &layer;
            sourceData_ = layer.data;
            sourceRect_ = layer.rect;
            sourceBounds_ = layer.bounds;
            sourceStride_ = layer.rowStride;
            sourceBits_ = layer.bits;
            sourceHostGeneration_ = hostGeneration;
        }
        return std::make_shared<VQ::IP::FilterLayer>(sourceLayer_.get());
    }

    // The side of the corner a render's first look at the program cache
    // renders: small, but with every node of the graph.
    static constexpr int32_t kProbeSide = 32;
    // Read by the graph a render builds (RendersOnGpu), written by Render.
    std::atomic<bool> cpuWhileWarming_{false};
    VQ::IP::HostWrapper<H> wrapper_;
    VQ::IP::LayerPtr sourceLayer_;
    const LayerType* sourceHost_ = nullptr;
    const uint8_t* sourceData_ = nullptr;
    VQ::IP::Rect sourceRect_{0, 0, 0, 0}, sourceBounds_{0, 0, 0, 0};
    int32_t sourceStride_ = 0, sourceBits_ = 0;
    uint64_t sourceHostGeneration_ = 0;
};

// The form both deliverables use: the automatic steps run once per image
// before the first region, and the edge width is the parameter's.
template <class H, class MaskPolicy, class PathPolicy>
class SkinPluginTiled : public SkinPlugin<H, MaskPolicy, PathPolicy> {
public:
    using Base = SkinPlugin<H, MaskPolicy, PathPolicy>;
    using Global = typename Base::Global;
    using Params = Host::Param::Parameters;

    SkinPluginTiled()
    {
        { Image::Plugin::SpinGuard once(Global::spin); }
        Image::Plugin::SpinGuard guard(Global::spin);
        const int32_t before = Global::instances++;
        if (before == 0 || !Global::object) {
            try {
                Global::object = new Image::Plugin::ContextCache<H>(static_cast<H*>(this));
            } catch (...) {
                // The count must not claim an object that never came to be.
                --Global::instances;
                throw;
            }
        }
    }
    ~SkinPluginTiled() override
    {
        Image::Plugin::SpinGuard guard(Global::spin);
        if (--Global::instances == 0 && Global::object) {
            VQ::GPGPU::HostWrap<H> temporary(*static_cast<H*>(this));
            Global::object->SetHostForAll(&temporary);
            delete Global::object;
            Global::object = nullptr;
        }
    }

    void ResetRenderState() override
    {
        Base::ResetRenderState();
        autoMaskDone = autoSetupDone = false;
    }
    double GetEdgeWidth(const Params& params) const override { return params.GetNumber(kEdgeWidth); }

    void PrepareRender(Params& params, const VQ::IP::Rect& rect) override
    {
        Base::PrepareRender(params, rect);
        VQ::IP::Rect bounds = this->GetImageBounds();
        if (!AutomaticStepPending(params))
            return;
        const double w = double(bounds.x1) - bounds.x0, h = double(bounds.y1) - bounds.y0;
        // An empty image has nothing to analyse.
        if (!(w > 0) || !(h > 0))
            return;
        float s = static_cast<float>(std::sqrt(1048576.0 / (w * h)));
        s = std::min(this->RenderScale(), s);
        if (!(s > 0) || !std::isfinite(s))
            return;
        if (s < 1) {
            bounds.x0 = static_cast<int32_t>(bounds.x0 * double(s));
            bounds.y0 = static_cast<int32_t>(bounds.y0 * double(s));
            bounds.x1 = static_cast<int32_t>(bounds.x1 * double(s));
            bounds.y1 = static_cast<int32_t>(bounds.y1 * double(s));
        }
        if (this->analysis.data && this->analysisScale == s)
            return;
        if constexpr (requires(H& host, typename H::LayerType& l) { host.LoadAnalysisImage(l, bounds, s); })
            static_cast<H*>(this)->LoadAnalysisImage(this->analysis, bounds, s);
        this->analysisScale = s;
        this->analysisValid = false;
    }

    void PrepareRegion(Params& params, const VQ::IP::Rect& /*rect*/)
    {
        RunAutomaticSteps(params);
        if (this->analysisValid)
            return;
        VQ::IP::Histogram256 h;
        if (this->analysis.data) {
            VQ::IP::LayerPtr layer = this->Wrapper().WrapLayer(&this->analysis);
            VQ::IP::AutoBalanceFilter::GatherHistogram(this->Wrapper(), h, *layer);
        }
        this->histogram = h;
        // Only a histogram that counted pixels stands for the image; without
        // one the recipes' automatic levels measure their own input.
        this->analysisValid = h.count > 0;
    }

    // The face analysis and skin-colour estimation of the automatic set-up on
    // the reduced analysis copy (writeBack: write the colours and bounds into
    // params). A failed analysis is a message for the user, never a failed
    // render; out of memory leaves as std::bad_alloc, so the render that
    // would go on without the set-up does not start.
    virtual void RunAutoAnalysis(Params& params, bool writeBack)
    {
        if (!this->analysis.data)
            return;
        VQ::IP::LayerPtr layer = this->Wrapper().WrapLayer(&this->analysis);
        const Faces::Image image = FaceImageOf(*layer);
        if (!image.pixels)
            return;
        const AutoSetupResult result =
            VQ::Skin::RunAutoAnalysis(this->Wrapper(), image, SharedFaceModels(), this->GetImageBounds());
        if (!result.ok) {
            if constexpr (requires(H& host) { host.AddMessage(result.error); })
                static_cast<H*>(this)->AddMessage(result.error);
            return;
        }
        if (writeBack) {
            ParametersAutoSetupTarget target(params);
            ApplyAutoAnalysis(result, target);
        }
    }
    virtual void SetAutoEdgeWidth(Params& params)
    {
        const VQ::IP::Rect bounds = this->GetImageBounds();
        if (VQ::IP::IsEmpty(bounds) || VQ::IP::IsInfinite(bounds))
            return;
        ParametersAutoSetupTarget target(params);
        ApplyAutoEdgeWidth(bounds.x1 - bounds.x0, target);
    }

    bool autoMaskDone = false;
    bool autoSetupDone = false;

private:
    bool AutomaticStepPending(const Params& params) const
    {
        return (!autoMaskDone && params.GetBool(kAutoMask)) || (!autoSetupDone && params.GetBool(kAutoSetup));
    }
    void RunAutomaticSteps(Params& params)
    {
        const bool autoMask = params.GetBool(kAutoMask), autoSetup = params.GetBool(kAutoSetup);
        struct EdgeStep {
            SkinPluginTiled* self;
            Params& params;
            bool run;
            ~EdgeStep()
            {
                if (run) {
                    self->autoSetupDone = true;
                    self->SetAutoEdgeWidth(params);
                }
            }
        } edge{this, params, !autoSetupDone && autoSetup};
        if ((!autoMaskDone && autoMask) || (!autoSetupDone && autoSetup)) {
            const bool maskWasDone = autoMaskDone;
            if (autoMask)
                autoMaskDone = true;
            try {
                RunAutoAnalysis(params, autoMask);
            } catch (const std::bad_alloc&) {
                // Nothing was analysed: the next prepare (a retry with the
                // memory given back) analyses again rather than rendering
                // with the colours and bounds of no analysis.
                autoMaskDone = maskWasDone;
                // Nor is the set-up done: its edge width waits for the
                // analysis too (and nothing more is allocated while memory
                // is out).
                edge.run = false;
                throw;
            }
        }
    }
};

} // namespace VQ::Skin
