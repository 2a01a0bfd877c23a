// The filter graph's node classes.
//
// Every image operation is a node of a directed acyclic graph. A node produces
// one output over a requested region from its inputs' outputs. The graph is
// prepared (regions and formats flow from the root to the leaves), then run on
// the CPU, each node in bands on the host's parallel-for, or on a GPU.
//
// Nodes are always created with make_shared: the graph passes need a node's
// own shared handle (std::bad_weak_ptr otherwise).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/Exception.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuTypes.h"
#include "ip/core/Host.h"
#include "ip/core/Layer.h"
#include "ip/core/LayerFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

class FilterBase;
using FilterPtr = std::shared_ptr<FilterBase>;

// What the graph runs pass between nodes.
struct RenderResult {
    LayerPtr layer;
    std::shared_ptr<GPGPULayer> gpuLayer;
    Rect rect = kEmptyRect;

    RenderResult() = default;
    // Refers to the layer without owning it.
    explicit RenderResult(Layer& l) : layer(LayerPtr(LayerPtr(), &l)) {}
    ~RenderResult() { ReleaseLayers(); }
    RenderResult(const RenderResult&) = default;
    RenderResult& operator=(const RenderResult&) = default;

    void ReleaseLayers()
    {
        gpuLayer.reset();
        layer.reset();
    }
    bool Empty() const { return !layer && !gpuLayer; }
    // The region the record holds: the device layer's rect when it has a
    // buffer, else a valid layer's rect, else empty.
    Rect Region() const;
    // The format it holds them in: the device layer's when it has a buffer,
    // else a valid layer's, else the default.
    PixelFormat Format() const;
};

class FilterBase : public std::enable_shared_from_this<FilterBase> {
public:
    FilterBase() = default;
    virtual ~FilterBase();
    FilterBase(const FilterBase&) = delete;
    FilterBase& operator=(const FilterBase&) = delete;

    // Graph links. consumers mirror inputs (no ownership).
    std::vector<FilterBase*> consumers;
    std::vector<FilterPtr> inputs;
    std::vector<FilterPtr> fusedInputs;
    std::vector<std::weak_ptr<FilterBase>> fusedNodes;
    std::vector<FilterPtr> savedInputs;
    std::string programKey;
    // Per-run regions: the union of what was asked, the region the last
    // SaveGraphRegion started from, and what the node will produce.
    Rect requestedRegion = kEmptyRect;
    Rect savedRegion = kEmptyRect;
    Rect workingRegion = kEmptyRect;
    PixelFormat format;
    uint64_t peakMemory = 0;
    uint64_t gpuMemoryBudget = 0;
    RenderResult sharedResult;
    RenderResult cachedResult;
    std::shared_ptr<GPGPUProgram> program;
    uint64_t useCount = 0;
    int32_t forcedDevice = -1;
    uint8_t fusedRunFailed = 0;
    // How CombinedBounds combines the inputs: 1 intersection, 3 first input,
    // 4 second input, otherwise the union of the first two.
    int32_t boundsMode = 0;
    uint8_t reportsProgress = 1;
    // The thread whose render holds this node, or null. The per-run fields
    // above belong to one render at a time: a render on another thread that
    // reaches a held node is refused.
    std::atomic<const void*> renderOwner{nullptr};

    FilterPtr Self() { return shared_from_this(); }
    // Forgets what an earlier run asked of and left in the node, so that the
    // same prepared graph can be rendered again over another region.
    void ResetRunState();

    // --- virtual operations --------------------------------------------
    virtual uint64_t PassCount() const { return 1; }
    // The passes that a render from this node will run: every node reached
    // through inputs once, except below a node that runs its inputs other
    // than once (see RunsInputsOnce), which counts its own part.
    virtual uint64_t GraphPassCount();
    // False for a node whose render runs its inputs other than once (a cache
    // that hands out what it keeps, or renders strips of it): the count
    // above it takes that node's GraphPassCount instead of walking below it.
    virtual bool RunsInputsOnce() { return true; }
    // 0 not merged, 1 the input was folded into this node, 2 this node was
    // folded into the input, 3 look for a pass-through input again.
    virtual int Merge(const FilterPtr& input);
    virtual bool IsSameKind(const FilterBase& other) const;
    virtual bool Equals(const FilterBase& other) const { return IsSameKind(other); }
    virtual bool InputMayBeEmpty(int /*input*/) const { return false; }
    // Whether a fusion step under key may be tried on a back end that does
    // not compile generated source.
    virtual bool AllowFuse(GPGPUContext*, const std::string& /*key*/) { return true; }
    virtual int FuseFlags() const { return 0; }
    virtual int FuseFlagsFor(GPGPUContext*) const { return FuseFlags(); }
    // Replace this node by a sub-graph before the run.
    virtual void Expand(Host& /*host*/, GPGPUContext* /*context*/, const PixelFormat* /*format*/) {}
    virtual uint64_t MemoryRequired(GPGPUContext* context);
    virtual void AdjustRegion() {}
    virtual bool AcceptsAnyFormat(const PixelFormat& f);
    virtual PixelFormat TransformFormat(const PixelFormat& f) const { return f; }
    virtual bool WantsGpuImage(GPGPUContext*) { return false; }
    virtual bool FetchSharedResult(RenderResult& record, uint8_t& done);
    virtual void StoreSharedResult(RenderResult& record, uint8_t& done);
    virtual void DiscardSharedResult();
    virtual void BeginRead() {}
    virtual void EndRead() {}
    // True when consumers must finish the node's device buffer (wait for the
    // work on it) after their own render, as a node that keeps it would.
    virtual bool KeepsGpuResult() const { return false; }
    virtual void RunCpu(Host& host, Layer* target, RenderResult& record, uint8_t& done, int depth);
    virtual bool CanFuseInput() const { return false; }
    virtual bool CanFuseInputFor(GPGPUContext*, int /*input*/) const { return CanFuseInput(); }
    virtual bool IsPointwise() const { return true; }
    virtual int InputAccess(int /*input*/) const { return 2; }
    virtual VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext*, const PixelFormat&) { return {}; }
    virtual void KernelParams(std::vector<KernelParam>& /*params*/) {}
    virtual uint64_t ExtraMemory(GPGPUContext*, const Rect& /*region*/, const PixelFormat&) { return 0; }
    virtual const char* Name() const { return ""; }
    virtual std::string ProgramKey() const { return Name(); }
    virtual Rect Bounds();
    virtual std::string BoundsExpression();
    // What the node needs of input i to produce region.
    virtual Rect InputRegion(const Rect& region, int input);
    virtual PixelFormat OutputFormat();
    virtual PixelFormat InputFormat(const PixelFormat& f, int /*input*/) { return f; }
    virtual void SetFormat(const PixelFormat& f);
    virtual bool GpuAvailable(GPGPUContext* context);
    // Where the node renders in a device run: 0 the CPU, 1 the device, 2 the
    // CPU with the device made current first (the driver's Activate), 3 the
    // device through RenderGpuExtra instead of a launch.
    virtual int ChooseDevice(GPGPUContext* context);
    // Index of an input passed through unchanged, -1 for none.
    virtual int PassThroughInput() { return -1; }
    virtual void Prepare(Host& host, const Rect& region, const PixelFormat& f);
    virtual void Request(const Rect& region, const PixelFormat& f);
    virtual void CheckInputRegion(const Rect& supplied, const Rect& needed);
    virtual void CheckInputs(const std::vector<RenderResult>& results, bool gpu);
    virtual void AllocateRegion(RenderResult& record, Layer* source, const PixelFormat& f, const Rect& r);
    virtual Rect* AllocateOutput(RenderResult& record, Layer* candidate, const Rect& r);
    virtual Layer* OutputLayer() { return nullptr; }
    virtual bool IsLayerNode() const { return false; }
    virtual Layer* SourceLayer() { return nullptr; }
    virtual Layer* SourceLayerCovering();
    // A result the node already holds: a device run hands it out without
    // rendering (a host layer alone is viewed, not copied). Empty: none.
    virtual RenderResult CachedResult() { return {}; }
    virtual bool FuseCpu() { return false; }
    // Whether the planned group fuses on the CPU: the CPU road plans with a
    // context that offers no device, and a group forms only where this says.
    virtual bool FuseCpu(Host& /*host*/, const PixelFormat& /*f*/) { return FuseCpu(); }
    virtual void RenderCpuFused(Host& host, Layer& output, const std::vector<Layer*>& inputs)
    {
        RenderCpu(host, output, inputs);
    }
    virtual void RenderCpu(Host& /*host*/, Layer& /*output*/, const std::vector<Layer*>& /*inputs*/) {}
    // True for a node that must be expanded before it can render on the CPU:
    // a device render that gives it to the CPU expands it on the spot.
    virtual bool ExpandsForCpu() const { return false; }
    // Builds the node's program from ProgramSource (GpuProgram.cpp).
    virtual void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f);

    // --- GPU road (GpuRun.cpp, Fusion.cpp, FusedSource.cpp) --------------
    // Fusion class bit 0: inputs fused into the node become values.
    bool CanAbsorbInputs(GPGPUContext* context) const
    {
        const int f = FuseFlagsFor(context);
        return f == 1 || f == 3;
    }
    // Fusion class bit 1: the node can hand its value to its consumer.
    bool CanFuseIntoConsumer(GPGPUContext* context) const
    {
        const int f = FuseFlagsFor(context);
        return f == 2 || f == 3;
    }
    // The kernel text with the node's compile-time definitions added.
    virtual std::string PrepareSource(Host*, GPGPUContext*, const PixelFormat&, const std::string& text,
                                      bool /*obfuscated*/)
    {
        return text;
    }
    virtual void GenerateFusedSource(Host& host, GPGPUContext* context, const PixelFormat& f);
    // The launch of a fused group: every member's parameters, one run.
    virtual void CollectFusedParams(Host& host, GPGPULayer& target, const std::vector<VQ::GPGPU::Buffer*>& inputs);
    std::string CombinedBoundsExpression();
    // Gives every member its own inputs back and drops the fused program.
    void DissolveFusedGroup(Host& host);
    virtual void RunGpu(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, uint8_t& ok,
                        int depth);
    virtual bool RunGpuFused(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result,
                             uint8_t& ok, int depth, std::vector<RenderResult>& inputs);
    void StoreInputResults(std::vector<RenderResult>& results);
    virtual void SyncToDevice(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                              bool layerOrder);
    virtual void SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                            bool layerOrder);
    // One launch of the node's program into output.
    virtual void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs);
    // The device render of a node whose ChooseDevice answers 3, in place of
    // the launch: the result holds the output's device storage, the inputs
    // their device buffers (null without inputs). Nothing in the base.
    virtual void RenderGpuExtra(Host& /*host*/, GPGPUContext* /*context*/, Layer* /*formatLayer*/,
                                RenderResult& /*result*/, std::vector<RenderResult>* /*inputs*/)
    {
    }

    // Renders node into target through the context's device, node by node
    // falling back to the CPU where the device cannot or fails. A context
    // without a device renders on the CPU.
    static void RenderGpuInto(FilterBase& node, Host& host, GPGPUContext* context, Layer& target);
    static void RenderGraphGpu(FilterBase& node, Host& host, GPGPUContext* context, RenderResult& target);
    static void RunGraphGpu(const FilterPtr& node, Host& host, GPGPUContext* context, RenderResult& target);
    // Bytes the device may hold for the node; all ones when unlimited.
    static uint64_t GpuMemoryBudget(FilterBase& node, GPGPUContext* context);
    static void ResetPeakMemory(FilterBase& node);
    // Fuses chains of pixel-wise nodes below top; true when a group formed.
    static bool FuseGraph(const FilterPtr& top, Host& host, GPGPUContext* context, const PixelFormat& f);
    static bool PlanFusion(const FilterPtr& root, Host& host, GPGPUContext* context, const PixelFormat& f);

    // --- graph edits ---------------------------------------------------
    static void AddInput(FilterBase& node, const FilterPtr& input);
    void AddInput(const FilterPtr& input) { AddInput(*this, input); }
    static void ClearInputs(FilterBase& node);
    void ClearInputs() { ClearInputs(*this); }
    // Consumers of replaced read kept instead; replaced is cut out.
    static void TakeOverConsumers(FilterBase& kept, FilterBase& replaced);

    // --- graph passes --------------------------------------------------
    static FilterPtr MakeRoot();
    static void OptimizeGraph(const FilterPtr& root);
    static void ExpandGraph(const FilterPtr& root, Host& host, GPGPUContext* context, const PixelFormat* f);
    static void PruneConsumers(const FilterPtr& root);
    // The sequence every render runs over a fresh root; returns the top node.
    static FilterPtr PrepareGraph(const FilterPtr& node, Host& host, GPGPUContext* context, const PixelFormat* f);
    void AddRequestedRegion(const Rect& region);
    void AddRegion(const Rect& region);
    static void AdjustGraphRegions(FilterBase& node);
    static void SaveGraphRegion(FilterBase& node);
    static void ResetGraph(FilterBase& node);

    // --- CPU run -------------------------------------------------------
    // Renders node into target over the part of target's rect that the node
    // can produce. One host serves one render at a time (see Host); a node
    // that another thread is rendering refuses a second render with
    // VQ::Exception "The graph is already being rendered.".
    //
    // A render that fails (out of memory, cancelled, a kernel's exception)
    // may leave target half-written: nodes render straight into the
    // target's memory where they can. A caller that must keep the target's
    // old pixels on failure renders with RenderCpuIntoScratch.
    static void RenderCpuInto(FilterBase& node, Host& host, Layer& target);
    // Renders into a scratch layer like target and copies it over target
    // only when the whole render succeeded: on any failure target is left
    // as it was. Costs one layer of target's size.
    static void RenderCpuIntoScratch(FilterBase& node, Host& host, Layer& target);
    static void RenderGraphCpu(FilterBase& node, Host& host, RenderResult& record);
    static void RenderGraph(const FilterPtr& top, Host& host, RenderResult& record);
    static void EstimatePeakMemory(FilterBase& top, GPGPUContext* context);
    // Bytes of the requested region in the node's format (wrap-around sizes).
    uint64_t RegionBytes() const;

    // The estimate of the sub-graph below this node; a node whose own
    // working set exceeds the device budget is forced to the CPU.
    uint64_t PeakOf(GPGPUContext* context);

protected:
    // Inputs by descending (peak + outputs of the other inputs).
    std::vector<int> InputRenderOrder();

private:
    // The steps of one node's RunGpu (GpuRun.cpp).
    struct GpuNodeRun;
};

// A node rendered on the CPU in horizontal bands.
class Filter : public FilterBase {
public:
    // Transient state of one CPU render, read by the bands.
    Host* host = nullptr;
    Layer* outputLayer = nullptr;
    const std::vector<Layer*>* inputLayers = nullptr;
    Rect renderRect = kEmptyRect;

    // Renders rows [band.y0, band.y1) of the output; band index and the
    // output's height are given for progress.
    virtual void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) = 0;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;

    static void ReplaceInput(FilterBase& node, const FilterPtr& input, int i);
    void ReplaceInput(const FilterPtr& input, int i) { ReplaceInput(*this, input, i); }
    // Snaps rect to a grid anchored at the Bounds origin.
    Rect AlignRegion(const Rect& rect, int ax, int ay, bool clipToBounds);
    Rect CombinedBounds();
    Rect IntersectBounds();
    // region grown by margin, then clipped to input i's Bounds.
    Rect ExpandedInputRegion(const Rect& region, const Rect& margin, int input);

    Layer& Output() const { return *outputLayer; }
    Layer& InputLayer(size_t i) const { return *(*inputLayers)[i]; }

    static int RowBandCallback(uint64_t i, uint64_t n, uint64_t, void* node);
    static int ColumnBandCallback(uint64_t i, uint64_t n, uint64_t, void* node);

protected:
    // One pass of the node over extent rows (columns) on the host's threads,
    // in parts taken in turn (PassParts); a pixel's value never depends on
    // the part it falls in.
    void RunPass(Host& h, VQ::Host::System::BandFunction callback, int64_t extent);

private:
    PassParts parts_;
};

// A Filter rendered as a row pass and a column pass.
class FilterSeparable : public Filter {
public:
    // 0 both passes, 1 row pass only, 2 column pass only.
    int32_t passSelector = 0;
    // The device passes' intermediate: 1 in gpuFlag0 exchanges its axes
    // (pass 1 writes its lines as columns), 1 in gpuFlag1 holds it in the
    // output's format instead of the first input's.
    uint8_t gpuFlag0 = 0;
    uint8_t gpuFlag1 = 0;
    // The other half after the node split itself in its Expand.
    FilterPtr splitPartner;

    // The row pass is RenderBand; this is the column pass.
    virtual void RenderColumnBand(const Rect& band, uint64_t bandIndex, int64_t width) = 0;

    uint64_t PassCount() const override { return passSelector == 0 ? 2 : 1; }
    bool CanFuseInput() const override { return passSelector == 0; }
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    static bool SamePassSelector(const FilterSeparable& a, const FilterSeparable& b)
    {
        return a.passSelector == b.passSelector;
    }

    // --- GPU road (GpuRun.cpp) -------------------------------------------
    // One device pass into target from inputs (pass 1 along x, pass 2 along
    // y); output is the node's output layer. Nothing in the base.
    virtual void LaunchGpuPass1(Host& /*host*/, GPGPULayer& /*output*/, VQ::GPGPU::Buffer* /*target*/,
                                const std::vector<VQ::GPGPU::Buffer*>& /*inputs*/)
    {
    }
    virtual void LaunchGpuPass2(Host& /*host*/, GPGPULayer& /*output*/, VQ::GPGPU::Buffer* /*target*/,
                                const std::vector<VQ::GPGPU::Buffer*>& /*inputs*/)
    {
    }
    // A split node's own pass into the output, or both passes through an
    // intermediate; level 0 of the host's progress counts the passes.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;

protected:
    // Level 0 of the host's progress (unless kept) counts the node's passes;
    // each finished pass moves it on.
    void BeginGpuPasses(Host& host);
    void EndGpuPass(Host& host);
    // Pass 1 from the inputs into a device intermediate over the output's
    // columns and the first input's rows (the axes exchanged when
    // transposed), then pass 2 from it, with the first input, into the
    // output. The intermediate is freed however the passes end.
    void RenderGpuPasses(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs,
                         bool transposed);
};

// A leaf that stands for an image layer of the host.
class FilterLayer : public FilterBase {
public:
    FilterLayer() = default;
    explicit FilterLayer(Layer* l) : layer(l) {}

    Layer* layer = nullptr;
    Rect storedBounds = kEmptyRect;
    GPGPUContext* context = nullptr;

    uint64_t PassCount() const override { return 0; }
    bool Equals(const FilterBase& other) const override;
    uint64_t MemoryRequired(GPGPUContext* context) override;
    const char* Name() const override { return "layer"; }
    Rect Bounds() override;
    PixelFormat OutputFormat() override;
    void SetFormat(const PixelFormat& f) override;
    int ChooseDevice(GPGPUContext* context) override;
    bool IsLayerNode() const override { return true; }
    Layer* SourceLayer() override { return layer; }
    // A copy of the layer's pixels is allocated in the layer's own format.
    Rect* AllocateOutput(RenderResult& record, Layer* candidate, const Rect& r) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void BuildProgram(Host&, GPGPUContext* c, const PixelFormat&) override { context = c; }
    // Host-memory layers are uploaded by their consumers.
    void RenderGpu(Host&, GPGPULayer&, const std::vector<VQ::GPGPU::Buffer*>&) override {}
};

// A leaf whose output is all zeros.
class ClearFilter : public FilterBase {
public:
    uint64_t PassCount() const override { return 0; }
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    const char* Name() const override { return "clear"; }
    Rect Bounds() override { return kInfiniteRect; }
    std::string BoundsExpression() override { return "infinite"; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext*, const PixelFormat&) override;
    // On the device only with its program built.
    int ChooseDevice(GPGPUContext* context) override { return FilterBase::ChooseDevice(context); }
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

} // namespace VQ::IP
