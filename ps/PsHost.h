// The plug-in's host object: one per selector call, bound to the editor's
// parameter block by Attach and destroyed when the call returns. It owns
// everything that reaches the editor: the filter record and its callbacks,
// the acquired suites, handles, progress and cancellation, the image-mode
// rules, the memory pool and the host-call lock. The skin plug-in derives
// from it as the application's plug-in derives from the application host.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "host/ProxyProgress.h"
#include "ip/core/Host.h"
#include "base/HostServices.h"
#include "ip/core/ImageView.h"
#include "ps/HandleAccess.h"
#include "ps/HostBuffer.h"
#include "ps/HostCallLock.h"
#include "ps/MemoryPool.h"
#include "ps/PsApi.h"
#include "ps/PsParameters.h"

namespace VQ::Registry {
class Store;
}

namespace VQ::Host::PS {

class Layer;

// A layer the plug-in reads besides its input: 0 the target, 1 the
// selection, n >= 2 document layer n - 2; the part of it that is needed.
struct LayerRequest {
    int64_t layer = 0;
    VRect rect{0, 0, 0, 0};
    double value = 0.0;
};

// The plug-in's settings file, beside the application's in the user's
// configuration folder: a file of its own, so that neither program's whole-
// file save drops the other's settings when both run.
std::string PluginSettingsFile();

inline bool IsEmptyRect(const VRect& r) { return !(r.top < r.bottom && r.left < r.right); }
inline VQ::IP::Rect ToIp(const VRect& r) { return {r.left, r.top, r.right, r.bottom}; }
inline VRect ToEditor(const VQ::IP::Rect& r) { return {r.y0, r.x0, r.y1, r.x1}; }
// Each coordinate times the factor, truncated toward zero.
VRect ScaleRect(const VRect& r, float factor);

class Host : public VQ::Host::System::Host, public ParameterOwner {
public:
    using LayerType = PS::Layer;
    // Thrown after the result has been written (an editor callback's own
    // code, as a rule): the selector ends with that result.
    class ErrorAlreadySet {};

    Host();
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // --- the call ----------------------------------------------------------
    void Attach(void* block, bool aboutCall, intptr_t* data, int16_t* result, const char* identifier);
    // Runs the selector's operation; nothing thrown leaves it.
    void Dispatch(int16_t selector);
    void ReportError(const char* text);
    void FlushError();
    void AddMessage(const std::string& text);
    std::string TakeMessages();
    // Shows the collected messages in a box ("Error") while a window of the
    // plug-in runs, so that a failed preview does not fail the run.
    void ShowPendingMessages();
    // The box of a message the editor offers no error string for: the
    // toolkit's box captioned "Error" over owner (the record's platform
    // data, a window), started when it is not yet running.
    static void ShowErrorBox(const char* text, void* owner);
    // When set, takes the place of the toolkit's box (the dialog's tests
    // collect the boxes of its windows).
    using MessageBoxFn = void (*)(const char* text, const char* caption, void* owner);
    static inline MessageBoxFn messageBox = nullptr;

    // --- selector operations -----------------------------------------------
    virtual void About() {}
    virtual void OnParameters();
    virtual void OnPrepare();
    virtual void OnStart();
    // Shows the parameter dialog modally; true when the user confirmed.
    // Without a dialog the settings stand as they are.
    virtual bool ShowParameterDialog(Param::Parameters*) { return true; }
    virtual void OnContinue();
    virtual void OnFinish();

    // --- what the plug-in answers ------------------------------------------
    virtual bool IsValid() const { return channelPorts != nullptr; }
    virtual void DefineParameters(Param::Parameters&) {}
    // The set of this call, made and defined on first use.
    Parameters& CurrentParameters();
    // An empty set bound to this host, and a copy of a set (the caller's).
    std::unique_ptr<Parameters> NewParameters();
    std::unique_ptr<Parameters> CopyParameters(const Parameters& set);
    // The call's set filled from the parameter handle (defined and keyed
    // first) and the data block in hand; with create, the data block is
    // made when missing. False when the result is set and the selector ends.
    bool ReadFromHandle(Parameters*& set, uint8_t*& dataBlock, bool create);
    bool HostAction() override { return false; }
    void ParameterChanged(Param::Parameters*, int) override {}
    float PointScale() const override { return renderScale.load(); }
    virtual void ResetRenderState() {}
    // The tiles of the run are rendered (or the run ended early): what was
    // kept for them goes.
    virtual void ImageTilesDone() {}
    virtual void PrepareRender(Param::Parameters*, const VRect&) {}
    virtual void PrepareRegion(Param::Parameters*, const VRect&) {}
    // The same over the engine's rectangles, as the shared windows give them.
    // On the window's thread these and the preview's render let go of the
    // host-call lock: they take the engine's device and render locks, which
    // a preview render holds while it waits for the host-call lock.
    void PrepareRender(Param::Parameters* set, const VQ::IP::Rect& r);
    void PrepareRegion(Param::Parameters* set, const VQ::IP::Rect& r);
    // Renders output's rectangle; the base copies the input through.
    virtual void Render(Param::Parameters* set, const Layer& input, Layer& output, const Layer& mask,
                        const std::vector<Layer*>* extra);
    // The preview's render: second is the selection beside the source, mask
    // the document layer the mask choice names (either may be null).
    void Render(Param::Parameters& set, const Layer& input, Layer& output, const Layer* second, const Layer* mask);
    void RenderRect(Param::Parameters* set, const Layer& input, Layer& output);
    // Called on the preview's render thread as it ends: the plug-in lets go
    // of an OpenGL context its renders left current there. The host has none.
    virtual void ReleaseGlContext() {}
    virtual void GetLayers(Param::Parameters* set, std::vector<LayerRequest>& requests);
    // The main input's rectangle needed for tile; extra requests get theirs.
    virtual VRect GetLayersInRect(Param::Parameters* set, const VRect& tile, const LayerRequest& main,
                                  std::vector<LayerRequest>& requests);
    virtual VRect MapRect(const VRect& r) { return r; }
    virtual VRect MapRectInverse(const VRect& r) { return r; }
    const char* GetVendorId() const { return "com.tessaray"; }
    const char* GetVendorName() const { return "Tessaray"; }
    const char* GetHostSuffix() const { return "_PS"; }
    virtual bool SupportsHighBitDepth() const { return true; }
    virtual bool SupportsGrayMode() const { return false; }
    virtual bool SupportsCMYKMode() const { return false; }
    virtual bool SupportsHSLMode() const { return false; }
    virtual bool SupportsHSBMode() const { return false; }
    virtual bool SupportsDuotoneMode() const { return false; }
    virtual bool SupportsLabMode() const { return false; }
    virtual bool IsModeNative(int32_t) const { return false; }
    virtual bool ProcessesPlanesSeparately() const { return false; }
    virtual bool HasAlpha() const { return false; }
    virtual bool WantsPlanarLayout() const { return false; }
    int32_t ResolveImageMode(int32_t mode) const;
    virtual bool HasFixedLayerSize() const { return true; }
    virtual bool PreviewUsesSelection() const { return true; }
    virtual bool UsesSelectionMask() const { return false; }
    virtual bool ManagesOutput() const { return false; }
    // A fixed layer size keeps the caller's tile; otherwise the rectangle's.
    virtual void GetLayerSize(const VRect& r, int32_t& width, int32_t& height) const;
    // The editor's buffers the render of the filter rectangle with set takes
    // at its peak, at most: in one piece (whole) or tile by tile, each tile
    // with its own margin (0: nothing beyond the tiles' requests). Prepare
    // declares the road the editor has the memory for, and the run takes
    // no road it did not declare.
    virtual uint64_t RenderBytes(Param::Parameters*, const VRect&, bool /*whole*/) { return 0; }
    // The editor refused the memory for the inputs of the render in one
    // piece: true when the plug-in goes on tile by tile (the tile then asks
    // again for its own inputs), false when it was not on that road.
    virtual bool LeaveWholeRoad() { return false; }
    // Called once per run of tiles, before the first tile asks the editor
    // for anything: the plug-in chooses how it renders the document from
    // what Prepare declared and what the editor says it has left.
    virtual void ChooseRoad(Param::Parameters*) {}

    // --- the filter record ---------------------------------------------------
    // The filter rectangle clipped to the image (as the record gives it when
    // the record has no image size).
    VRect GetFilterRect() const;
    // Refuses a record the plug-in cannot work with before any buffer is
    // sized for it: a mode or depth it does not take, a plane count or
    // filter rectangle that does not fit the image, a document above the
    // pixel budget, a conversion the editor offers no suite for. Ends the
    // selector with the editor's code (or a message).
    void CheckRecord();
    VQ::IP::Rect GetImageBounds() const { return ToIp(GetFilterRect()); }
    bool UsesBigCoordinates() const;
    // The document's depth: the record's, or the image mode's when 0.
    int32_t DocumentBits() const;
    bool FilterCaseHasTransparency() const;
    float FitScale(const VRect& r) const;
    float FitScale(const VQ::IP::Rect& r) const { return FitScale(ToEditor(r)); }
    bool IsHiDpi() const;
    void SetWatchSuspension(bool on);

    // --- handles ------------------------------------------------------------
    Handle NewHandle(int32_t size) override;
    void DisposeHandle(Handle h) override;
    int32_t GetHandleSize(Handle h) override;
    OSErr SetHandleSize(Handle h, int32_t size) override;
    Ptr LockHandle(Handle h, bool moveHigh) override;
    void UnlockHandle(Handle h) override;
    // The last error of the stand-in handles (-108, -109 or 0).
    static inline std::atomic<OSErr> lastHandleError{0};

    // --- progress and cancellation (the engine's host interface) -------------
    int ProcessorCount() const;
    VQ::IP::Host::ProgressState* GetProgressState() { return &progressState; }
    void Progress(uint64_t quiet, uint64_t done, uint64_t total);
    void CheckInterrupt(uint64_t quiet);
    // The editor's progress and abort calls after a tile or step (owner
    // thread only, holding the lock).
    void ReportStep(uint64_t done, uint64_t total);
    // The tile being rendered starts again on another road (a buffer was
    // refused on the way): the bar stays where it stands, and the rest of
    // the tile's work goes onto what is left of the tile's part of it.
    void MapRestOfTile();

    // --- memory pool ----------------------------------------------------------
    void FillPool();
    uint8_t* AllocateFromPool(uint64_t size) { return pool.Allocate(size); }
    void ResetPool();

    // --- requests to the editor (tile and plane processing) -------------------
    void ProcessTiles(Param::Parameters* set);
    // Whether a tile's output is a layer of the plug-in's own (written back
    // afterwards) rather than the editor's output buffer.
    bool OwnsOutput(const Layer& input) const;
    void ResetRequest(bool advance);
    void SetInRect(const VRect& r);
    void SetOutRect(const VRect& r);
    void SetMaskRect(const VRect& r);
    void ReleaseInput();
    void SetOutPlanes(int32_t first, int32_t count, bool strict);
    // Stores the editor's answer; a non-zero one ends the selector with it.
    // An answer that does not deliver what was asked (no buffer, another
    // rectangle or plane range, rows shorter than the request) ends it with
    // errPlugInHostInsufficient.
    void Advance();
    // What a request asks of the editor, and the check of its answer.
    struct Request {
        VRect in{0, 0, 0, 0}, out{0, 0, 0, 0}, mask{0, 0, 0, 0};
        int16_t inLo = 0, inHi = 0, outLo = 0, outHi = 0;
    };
    Request CurrentRequest() const;
    void CheckAnswer(const Request& asked);
    // Empties the request rectangles of the form in use (32-bit or 16-bit).
    void EmptyRequestRects(bool output);
    // Ends the selector with code.
    [[noreturn]] void Fail(OSErr code);
    void ProcessPlanes(Layer& layer, int64_t id, const VRect& rect, float scale, int32_t mode, int32_t planes,
                       int32_t firstPlane, bool wholeRequest);
    void LoadPreviewLayer(Layer& layer, int64_t id, const VRect& rect, float scale);
    // The analysis copy of the skin plug-in: the filter rectangle at scale
    // (snapped to what the editor can sample).
    void LoadAnalysisImage(Layer& layer, const VQ::IP::Rect& rect, float scale);
    // The sampling scale that the editor delivers for scale x.
    float PreviewScale(float x) const;
    void ResampleLayer(Layer& destination, const Layer& source, const VRect& rect, const VRect& scaledBounds);
    void ResampleLayerByFactor(Layer& destination, const Layer& source, const VRect& rect, float factor);
    // Writes the output layer of a tile into the document (plane step u).
    void WriteBack(const Layer& output, int32_t firstPlane);

    // --- the parallel loop ---------------------------------------------------
    void ParallelFor(::VQ::Host::System::BandFunction fn, void* user, uint64_t n);

    // --- state ---------------------------------------------------------------
    AboutRecord* aboutRecord = nullptr;
    FilterRecord* filterRecord = nullptr;
    intptr_t* dataSlot = nullptr;
    int16_t* result = nullptr;
    std::unique_ptr<Parameters> currentParameters;
    // Switches (by record index) that the dialog held to another value for
    // its run than the user chose ("Use GPU" without a device): the handle,
    // the action and the registry keep the user's choice.
    std::map<int, bool> usersChoices;
    // The scripting keys by parameter index (none: the set has no keys).
    const DescriptorKeyEntry* descriptorKeys = nullptr;
    size_t descriptorKeyCount = 0;
    // The settings store that stands in for the descriptor registry when the
    // editor has none (under registryKey). Tests set one; otherwise the
    // plug-in's settings file (PluginSettingsFile) serves.
    static inline VQ::Registry::Store* registryStore = nullptr;
    // The store in use: registryStore, else the settings file, read when
    // first asked for in this call.
    VQ::Registry::Store* SettingsStore();
    SPBasicSuite* basicSuite = nullptr;
    const PSChannelPortsSuite2* channelPorts = nullptr;
    const PSColorSpaceSuite1* colourSpace = nullptr;
    // The preview's paint sets it on the window's thread while the render
    // thread reads it into every layer it allocates.
    std::atomic<float> renderScale{1.0f};
    // Set while the final render runs the tiles of a document of several:
    // what the plug-in renders once for the whole document it keeps for
    // the later tiles, under the run's number (a number no earlier run of
    // this process had), until ImageTilesDone.
    bool tilingImage = false;
    uint64_t tilingRun = 0;
    std::string identifier;
    std::string registryKey;
    bool progressRedirected = false;
    std::atomic<bool> cancelled{false};
    VQ::Host::ProxyProgress* progressSink = nullptr;
    // The name the shared preview gives the sink it installs.
    VQ::Host::ProxyProgress*& viewerProgress = progressSink;
    MemoryPool pool;
    HostBuffer poolBuffer;
    uint64_t memoryBudget = 0;
    VQ::IP::Host::ProgressState progressState;
    // The bar as the editor last saw it through this run, and the part of
    // it (start to end, of total) that the rest of a tile started again
    // goes onto, from where the bar stood (from).
    struct ShownBar {
        uint64_t done = 0, total = 0;
    } shownBar;
    struct RestOfTile {
        uint64_t from = 0, start = 0, end = 0, total = 0;
    } restOfTile;
    HostCallLock lock;

    // The call in progress: its filter record and host-call lock, for code
    // without a host object at hand.
    static inline FilterRecord* currentFilterRecord = nullptr;
    static inline HostCallLock* currentLock = nullptr;

private:
    void ReleaseSuites();
    std::unique_ptr<VQ::Registry::Store> settingsFile_;
    std::mutex messageLock_;
    int16_t unheardResult_ = 0;
    std::string messages_;
};

} // namespace VQ::Host::PS
