// The application's host and image buffer, as far as the engine needs them:
// thread count, cancellation and progress, and a 4-channel pixel buffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ProxyProgress.h"
#include "ip/core/Host.h"
#include "base/HostServices.h"
#include "ip/core/ImageView.h"

class wxImage;
class wxWindow;
class wxSizer;

namespace VQ::Registry {
class Store;
}

namespace VQ::Host::Param {
class Parameters;
class ViewerBase;
} // namespace VQ::Host::Param

namespace VQ::Host::App {

class Host;
class Parameters;

// A layer the plug-in asks for: the layer's reference, the part of it that
// is needed, and a value the host passes through.
struct LayerRequest {
    uint64_t layer = 0;
    VQ::IP::Rect rect{0, 0, 0, 0};
    double value = 0.0;
};

// The application's image buffer: four channels of 8, 16 or 32 bits.
class Layer {
public:
    using HostType = App::Host;

    explicit Layer(Host* host = nullptr) : host_(host) {}
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    void Allocate(const VQ::IP::Rect& r, int bits);
    void AllocateLike(const Layer& other);
    void AllocateLikeInRect(const Layer& other, const VQ::IP::Rect& r);
    void AllocateSize(int width, int height, int bits) { Allocate({0, 0, width, height}, bits); }
    void ClearRect(const VQ::IP::Rect& r);
    void CopyOverlap(const Layer& other);
    // Becomes a view of other's memory over r clamped to other's rect.
    void ViewOf(const Layer& other, const VQ::IP::Rect& r);
    void Reset();
    int WhiteValue() const { return bits == 8 ? 255 : bits == 16 ? 65535 : 1; }
    bool ChannelMap(int32_t map[4]) const
    {
        map[0] = 0, map[1] = 1, map[2] = 2, map[3] = 3;
        return true;
    }
    // Keeps the pixels of the overlap; a new buffer when the rect changes.
    void Crop(const VQ::IP::Rect& r);
    // Writes channels 0-2 of every pixel as 8-bit RGB into image, which has
    // the buffer's size already; 16-bit and float samples are converted.
    void ExportWxImageRgb(wxImage& image) const;
    void Swap(Layer& other);

    // Image files (app/wx/ImageFile.cpp). An image is a position in the
    // host's image list, or kCurrentImage. A read that fails leaves the layer
    // as it was and answers false.
    static constexpr int64_t kCurrentImage = -1;
    bool ReadImageFile(int64_t image, bool loadPixels);
    bool LoadImage(int64_t image, float scale, bool loadPixels);
    // 8-bit RGBA over target, filled from the matching part of source.
    void ToScaledWxImage(const Layer& source, const VQ::IP::Rect& target, const VQ::IP::Rect& targetBounds);
    // The same with the target bounds taken from the source's, scaled by
    // factor (each coordinate truncated).
    void ScaleFrom(const Layer& source, const VQ::IP::Rect& target, float factor);
    void ImportWxImage(const wxImage& image);
    void ExportWxImage(wxImage& image) const;

    Host* host() const { return host_; }
    uint8_t* PixelAddress(int32_t x, int32_t y) const
    {
        return data + (static_cast<int64_t>(y) - rect.y0) * rowStride + (static_cast<int64_t>(x) - rect.x0) * PixelBytes();
    }
    int64_t PixelBytes() const { return static_cast<int64_t>(bits / 8) * channels; }

    AlignedBuffer buffer;
    uint8_t* data = nullptr;
    VQ::IP::Rect rect{0, 0, 0, 0};
    VQ::IP::Rect bounds{0, 0, 0, 0};
    float scale = 1.0f;
    int32_t rowStride = 0;
    int32_t bits = 0;
    int32_t channels = 0;
    bool alpha = false;
    bool alignRows = false;
    // Changes whenever the layer's pixels may have changed: a new buffer, a
    // read into kept memory, a swap, a clear or a copy. The skin plug-in keys
    // its stored smoothing on it, so the next image of the same size, read
    // into the same memory, is never taken for the one before.
    uint64_t generation = 0;
    void Touch()
    {
        static std::atomic<uint64_t> next{0};
        generation = next.fetch_add(1, std::memory_order_relaxed) + 1;
    }

private:
    Host* host_ = nullptr;
};

class Host : public VQ::Host::System::Host {
public:
    using LayerType = App::Layer;

    Host();
    virtual ~Host();

    int ProcessorCount() const;
    // In a preview render forwards to the viewer; otherwise throws
    // VQ::Interrupted when cancelled and counts a step on band 0.
    void CheckInterrupt(uint64_t band, uint64_t a = 0, uint64_t b = 0);
    void Progress(uint64_t band, uint64_t done, uint64_t total);
    VQ::IP::Host::ProgressState* GetProgressState() { return &progressState; }
    bool HasAlpha() const { return hostAlpha; }

    void Cancel() { cancelled.store(true); }
    uint64_t Done() const { return done_.load(); }
    uint64_t Total() const { return total_.load(); }

    VQ::IP::Host::ProgressState progressState;
    std::atomic<bool> cancelled{false};
    bool hostAlpha = false;
    // Set while the host serves a viewer's preview render.
    VQ::Host::ProxyProgress* viewerProgress = nullptr;
    // Called (under the progress lock) when the shown progress changed.
    std::function<void(uint64_t done, uint64_t total)> refreshProgress;

    // What the application asks of the plug-in it hosts. The parameter set
    // is the host's shared set; renders in tests override Render.
    virtual bool IsValid() const { return true; }
    virtual bool SupportsHighBitDepth() const { return true; }
    virtual bool SupportsImageList() const { return true; }
    virtual bool HasParametersPerImage() const { return false; }
    virtual bool HasFixedLayerSize(const VQ::IP::Rect&, int32_t&, int32_t&) const { return true; }
    // A fixed layer size keeps the caller's tile; otherwise the rectangle's.
    virtual bool GetLayerSize(const VQ::IP::Rect& r, int32_t& width, int32_t& height) const;
    virtual void ResetRenderState() {}
    // The batch has rendered every tile of the current image (or given up on
    // it): what was kept for its tiles may go.
    virtual void ImageTilesDone() {}
    virtual void PrepareRender(Param::Parameters*, const VQ::IP::Rect&) {}
    virtual void PrepareRegion(Param::Parameters*, const VQ::IP::Rect&) {}
    // Renders output's rectangle. The host itself copies the input through.
    virtual void Render(Param::Parameters* set, const Layer& input, Layer& output, const Layer& extra, int flag);
    void RenderRect(Param::Parameters* set, const Layer& input, Layer& output, const Layer& extra, int flag);
    // Called on the preview's render thread as it ends: the plug-in lets go
    // of an OpenGL context its renders left current there. The host has none.
    virtual void ReleaseGlContext() {}
    // The layers a render reads besides its input, and the part of the input
    // (and of each further layer) that rendering a rectangle needs. The host
    // itself needs nothing further: MapRect copies the rectangle.
    virtual void MapRect(VQ::IP::Rect& result, Param::Parameters* set, const VQ::IP::Rect& rect,
                         const VQ::IP::Rect& further, std::vector<LayerRequest>& requests);
    virtual void MapRectInverse(VQ::IP::Rect& result, Param::Parameters* set, const VQ::IP::Rect& rect,
                                const VQ::IP::Rect& further, std::vector<LayerRequest>& requests);
    virtual void GetLayers(Param::Parameters* set, std::vector<LayerRequest>& requests);
    virtual VQ::IP::Rect GetLayersInRect(VQ::IP::Rect& result, Param::Parameters* set, const VQ::IP::Rect& rect,
                                         const VQ::IP::Rect& request, std::vector<LayerRequest>& requests);
    // The reduced copy of the current image that the plug-in's automatic
    // steps analyse: the whole image at scale (rect is its scaled bounds).
    // Made from analysisSource when that is set, else read from the file.
    void LoadAnalysisImage(Layer& layer, const VQ::IP::Rect& rect, float scale);
    // The current image as read at full resolution, its pixels as decoded,
    // while the batch prepares it: a reduced copy of these pixels is what a
    // reduced read of the file gives, without decoding it a second time.
    const Layer* analysisSource = nullptr;
    // Where the plug-in's preset store looks first; empty: the usual folders.
    // Process-wide, since the store is made before the plug-in object is
    // complete.
    static inline std::string presetFolder;
    std::string PresetFolder() const { return presetFolder; }
    // Parameter sets (app/core/AppParameters.cpp). All images share the
    // set in entry 0; the host owns its sets.
    virtual std::unique_ptr<Parameters> NewParameters();
    virtual std::unique_ptr<Parameters> CopyParameters(const Parameters& source);
    // Fills a new set with the plug-in's records; the host has none.
    virtual void DefineParameters(Parameters&) {}
    virtual bool HostAction() { return false; }
    virtual void ParameterChanged(Parameters*, int) {}
    void ResizeParameterSets();
    void EnsureParameterSet(uint64_t image);
    // The current image's set; null before ResizeParameterSets.
    virtual Param::Parameters* CurrentParameters();
    // Stores the current set under registryKey (the batch does it first).
    virtual void SaveSettings();
    // Switches (by record index) that the window holds to another value for
    // this session than the user chose ("Use GPU" without a device): the
    // saved settings keep the user's choice.
    std::map<int, bool> usersChoices;
    const char* GetVendorId() const { return "com.tessaray"; }
    const char* GetVendorName() const { return "Tessaray"; }
    const char* GetHostSuffix() const { return "_LR"; }

    // The image list (app/core/AppImages.cpp).
    void AddImage(const std::string& path);
    void AddImages(const std::vector<std::string>& paths);
    void SwitchParameters(uint64_t image);
    // The previous and next commands: makes image current, enables the
    // buttons that still lead somewhere (null ones are skipped) and resets
    // the viewer to the new image (app/ui).
    void SelectImage(Param::ViewerBase* viewer, uint64_t image, wxWindow* previous, wxWindow* next);
    // The previous ("<", 6006) and next (">", 6007) image buttons, put first
    // into sizer, or into the sizer that holds the window's Reset button;
    // nothing with fewer than two images (app/ui).
    void AddNavigationButtons(wxWindow* window, wxSizer* sizer = nullptr);
    // The state a fresh application starts from.
    void ResetState();
    // Destroys the main frame (app/wx); message boxes then have no owner.
    void CloseWindow();
    VQ::IP::Rect GetImageBounds();
    void SetImageBounds(const VQ::IP::Rect& r, int64_t image);
    void ClearImageBoundsKnown() { imageBoundsKnown = false; }
    float FitScale(const VQ::IP::Rect& view);
    // Empty for a position outside the list.
    std::string ImagePath(int64_t image) const;
    // Takes ownership of a Little CMS profile handle (may be null).
    void SetColorProfile(void* profile);
    void* ColorProfile() const { return colorProfile_; }

    // Messages for the user. While a batch runs every message is queued, so
    // that no worker ever opens a box; the user-interface thread shows the
    // queue once the batch has ended.
    void AddMessage(const std::string& text);
    std::string TakeMessages();
    // Information for the user that is no error (what a read put back of an
    // interrupted save): queued apart from the messages, told in a box of
    // its own and no failure of a batch.
    void AddNotice(const std::string& text);
    std::string TakeNotices();
    // question, when given, is what the box asks: questionBox shows it apart
    // from the text, in sight whatever the text's length; messageBox, where
    // there is no questionBox, after it. Queued, it follows the text.
    int ShowMessage(const std::string& text, const std::string& caption, uint32_t style,
                    const std::string& question = {});
    // Shows what is queued: the messages as an error, the notices as
    // information.
    void FlushMessages();
    // The batch's last box over images (how many the batch went through):
    // how many were saved, and which were left and why. Information where
    // every file left is one OK named before the batch (leftAsTold), an
    // error where the batch met a failure the user was not told of. The
    // notices follow in a box of their own.
    void ReportBatch(uint64_t images);
    // The box itself (VQ::ShowMessageBox in the application); without it a
    // message stays queued.
    std::function<int(const std::string& text, const std::string& caption, uint32_t style)> messageBox;
    std::function<int(const std::string& text, const std::string& question, const std::string& caption,
                      uint32_t style)>
        questionBox;
    // Makes messageBox and questionBox the application's box
    // (VQ::ShowMessageBox), owned by messageParent as it is at the time a box
    // shows (app/wx).
    void UseMessageBoxes();

    // Image files (app/wx/ImageFile.cpp).
    bool ReadImageSize(int64_t image);
    // Writes over the current image's file through a temporary file in the
    // same folder; a failure queues "Unable to save <path>".
    bool WriteCurrentImage(const Layer& output);
    // The same for a scratch layer, whose memory the encoder may reuse: its
    // pixels are undefined afterwards.
    bool WriteScratchImage(Layer& output);

    // Batch apply (app/wx/Batch.cpp). RunBatch starts the worker and calls
    // runModal on this thread (the progress dialog in the application), then
    // joins the worker and shows the queued messages.
    void Apply();
    void RunBatch();
    static void BatchWorker(void* host);
    void ProcessImage(Param::Parameters* set);
    std::function<void()> runModal;
    // Called from the worker when the progress or the finish code changed.
    std::function<void()> notifyProgress;
    // 0 running, 1 finished, -1 stopped or failed.
    std::atomic<int> finishCode{0};
    // Set when an image of a batch could not be rendered or saved (a cancel
    // alone leaves it clear): the program's exit code says so.
    std::atomic<bool> batchFailed{false};
    std::atomic<bool> batchRunning{false};
    // The files OK named, with why, as left as they are when the user chose
    // to save the others: the next batch leaves them without rendering them
    // and names them again in its last box. That batch clears the list.
    std::vector<std::pair<std::string, std::string>> leftAsTold;
    // The images written since the batch began.
    std::atomic<uint64_t> imagesSaved{0};

    std::vector<std::string> imagePaths;
    std::vector<std::unique_ptr<Parameters>> parameterSets;
    uint64_t currentImage = 0;
    VQ::IP::Rect imageBounds{0, 0, 0, 0};
    bool imageBoundsKnown = false;
    std::atomic<float> renderScale{1.0f};
    std::atomic<bool> preview8Bit{false};
    // Set while the application previews interactively: the plug-in keeps
    // intermediate results between renders.
    bool interactive = false;
    // Set while the batch renders the tiles of one image: the plug-in renders
    // the stages that read far around each pixel once for the whole image
    // and keeps them until ImageTilesDone.
    std::atomic<bool> tilingImage{false};
    // The main frame and the owner of message boxes; null without a frame.
    wxWindow* frame = nullptr;
    wxWindow* messageParent = nullptr;
    // The settings store and the key path under which settings persist;
    // without either nothing persists.
    VQ::Registry::Store* registry = nullptr;
    std::string registryKey;

private:
    std::mutex progressLock_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
    std::recursive_mutex messageLock_;
    std::string messages_, notices_;
    // One line more on a list of messages or notices; the list taken whole.
    void Append(std::string& list, const std::string& text);
    std::string Take(std::string& list);
    void* colorProfile_ = nullptr;
};

} // namespace VQ::Host::App
