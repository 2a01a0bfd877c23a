// The working skin window, shared by both deliverables: the form with a
// viewer over the plug-in, the preview thread, the automatic set-up, three
// snapshots of the settings and the preset list whose thumbnails the preview
// thread renders while it has nothing else to do. It lives in the
// application's frame or the plug-in's dialog (Window).
//
// What it asks of the deliverable beyond the skin plug-in, as functions
// found beside the host class H (Plugin::LayerType::HostType):
//   - bool ReadThumbnailSource(H&, LayerType& source, const ThumbnailGeometry&):
//     the whole image fitted into the thumbnail's size, 8 bits, its scale
//     set; false when it cannot be read;
//   - void ShowSkinWindowMessage(H&, wxWindow*, const wxString& text,
//     const wxString& caption): the deliverable's message box;
//   - where H queues information apart from errors (TakeNotices), void
//     ShowSkinWindowNotice(H&, wxWindow*, const wxString& text): its box.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "host/Exception.h"
#include "host/Utilities.h"
#include "ip/core/ImageView.h"
#include "ui/ParamControls.h"
#include "ui/SkinUIBase.h"
#include "ui/Viewer.h"

namespace VQ::Host::Param {

// Thumbnails fit into 160 x 160 whatever the image's shape, every side at
// least one pixel; the small icons fit into 32 x 32 the same way.
inline constexpr int kThumbnailSide = 160;
inline constexpr int kSmallIconSide = 32;

struct ThumbnailGeometry {
    float scale = 0;  // thumbnail pixels per image pixel (0: no image)
    int width = 0, height = 0;
    int smallWidth = 0, smallHeight = 0;
};
ThumbnailGeometry FitThumbnail(int64_t imageWidth, int64_t imageHeight);

// Which snapshot buttons can be used for the selected slot (0: the live
// settings, 1..3 a slot) and whether that slot holds a stored snapshot.
struct SnapshotButtonState {
    bool save = false;
    bool view = false;
    bool load = false;
};
SnapshotButtonState SnapshotButtonRule(int slot, bool slotStored);

// The command the preview thread posts when thumbnails are ready.
inline constexpr int kThumbnailsReadyId = 1000003;

template <class Plugin, class ViewerT, class Window = ParamFrame>
class SkinUI : public SkinUIBase<Window> {
public:
    using Form = SkinUIBase<Window>;
    using Layer = typename Plugin::LayerType;
    using HostT = typename Layer::HostType;
    using HostParameters = typename decltype(std::declval<HostT&>().NewParameters())::element_type;
    using Form::EditedSet;
    using Form::GetPreview;
    using Form::presetList;
    using Form::snapshotRecord;
    using Form::showMessage;
    using Form::viewButton;

    struct Thumbnail {
        wxImage large;
        wxImage small;
        int position = 0;
    };
    // What the preview thread and the user-interface thread share for the
    // thumbnails; the queues only under the lock.
    struct ThumbnailState {
        explicit ThumbnailState(HostT* h) : host(h), source(h) {}
        HostT* host;
        Layer source;
        ThumbnailGeometry geometry;
        std::deque<std::pair<std::string, int>> pending;
        std::deque<std::shared_ptr<Thumbnail>> finished;
        // Counts list fillings; a thumbnail of an earlier one is not shown.
        uint64_t generation = 0;
        std::unique_ptr<HostParameters> parameters;
        wxListCtrl* list = nullptr;
        std::mutex lock;
    };

    SkinUI(Parameters* parameters, Plugin* plugin, wxWindow* parent, wxWindowID id, const wxString& title,
           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
           long style = wxDEFAULT_FRAME_STYLE, const wxArrayString* layerNames = nullptr)
        : Form(parameters, parent, id, title, pos, size, style, layerNames),
          plugin_(plugin),
          viewer(plugin, parameters, nullptr),
          thumbnails_(std::make_unique<ThumbnailState>(plugin))
    {
        if (auto* preview = GetPreview()) {
            preview->viewer = &viewer;
            viewer.panel = preview;
        }
        if (auto* zoom = wxDynamicCast(this->FindWindow(kIdZoomText), wxTextCtrl))
            BindSlider(viewer, zoom, nullptr);
        viewer.busyCursor = 1;
        // Both boxes of the window go through the deliverable's message box,
        // whose presenter tests replace.
        showMessage = [this](const wxString& text, const wxString& caption) {
            ShowSkinWindowMessage(static_cast<HostT&>(*plugin_), this, text, caption);
        };
        showAutoSetupMessage = showMessage;
        this->Bind(wxEVT_MENU, &SkinUI::OnThumbnailsReady, this, kThumbnailsReadyId);
        // A device whose programs are still being built leaves the preview to
        // the CPU; once they are, the preview is rendered again on it. Asked
        // for before the thread starts, whose first render already looks.
        plugin_->ListenForDeviceReady([this] { this->CallAfter([this] { OnDeviceReady(); }); });
        // The thumbnail step stays installed for the thread's life and answers
        // false at once while nothing is pending: the hook is then never
        // written while the thread reads it.
        viewer.StartRenderThread(&SkinUI::OnViewerIdle, this);
        UpdateSnapshotButtons();
    }

    ~SkinUI() override
    {
        plugin_->ListenForDeviceReady({});
        // The preview thread renders thumbnails from the state below: it must
        // be gone before that state is.
        viewer.StopRenderThread(true);
        if (auto* preview = GetPreview())
            preview->viewer = nullptr;
        plugin_->ReleaseCachedGraphs();
        thumbnails_.reset();
    }

    ViewerBase* GetViewer() override { return &viewer; }
    Plugin* GetPlugin() const { return plugin_; }

    // After a snapshot button or a step to another image the preview holds
    // the focus: Load (and "<" or ">" at the ends) disables itself, and a
    // disabled button leaves the focus nowhere, where none of the preview's
    // keys (undo, zoom) reaches the window.
    void FocusPreview()
    {
        if (auto* preview = GetPreview())
            preview->SetFocus();
    }

    bool IsGpuAvailable() override { return plugin_->AcquireGpuContext(3, false) != nullptr; }

    int SelectedSnapshot() const { return snapshotRecord.value().AsInt(); }

    void UpdateSnapshotButtons() override
    {
        const int slot = SelectedSnapshot();
        const auto state = SnapshotButtonRule(slot, slot >= 1 && viewer.HasSnapshot(slot));
        if (wxWindow* save = this->FindWindow(kIdSnapshotSave))
            save->Enable(state.save);
        if (viewButton) {
            viewButton->Enable(state.view);
            if (!state.view)
                viewButton->SetValue(false);
        }
        if (wxWindow* load = this->FindWindow(kIdSnapshotLoad))
            load->Enable(state.load);
    }

    void OnSnapshotToggle(wxCommandEvent&) override
    {
        UpdateSnapshotButtons();
        if (viewButton && viewButton->IsEnabled())
            viewButton->SetValue(true);
        ShowSelectedSnapshot();
        FocusPreview();
    }

    void OnSnapshotStore(wxCommandEvent&) override
    {
        const int slot = SelectedSnapshot();
        if (slot >= 1 && slot <= 3)
            viewer.StoreSnapshot(slot);
        UpdateSnapshotButtons();
        FocusPreview();
    }

    void OnSnapshotSelect(wxCommandEvent&) override
    {
        UpdateSnapshotButtons();
        ShowSelectedSnapshot();
        FocusPreview();
    }

    void OnSnapshotClear(wxCommandEvent&) override
    {
        const int slot = SelectedSnapshot();
        if (slot < 1)
            return;
        viewer.LoadSnapshot(slot);
        snapshotRecord.value().StoreInt(0);
        for (int id : {kIdSnapshot1, kIdSnapshot2, kIdSnapshot3})
            if (wxWindow* w = this->FindWindow(id))
                if (w->GetValidator())
                    w->GetValidator()->TransferToWindow();
        UpdateSnapshotButtons();
        viewer.SelectSnapshot(0);
        FocusPreview();
    }

    void RunAutoSetup() override
    {
        Parameters* live = EditedSet();
        HostT& host = *plugin_;
        {
            // The analysis rewrites what a running render reads (the reduced
            // copy, its histogram): the render is stopped and its end awaited
            // under the viewer lock, which keeps the render thread out until
            // the analysis is done (only this thread queues jobs).
            viewer.CancelRender();
            viewer.LockViewer();
            std::lock_guard<std::recursive_mutex> view(viewer.viewerLock, std::adopt_lock);
            {
                std::lock_guard<std::recursive_mutex> guard(viewer.requestLock);
                ClearJobProgress();
                plugin_->autoMaskDone = false;
                plugin_->autoSetupDone = false;
            }
            // Not under the request lock: in the plug-in the window's thread
            // holds the host-call lock around every request-lock section, and
            // the analysis's parallel loops let go of the host-call lock and
            // take it back when they end. Taking it back under the request
            // lock would be the reverse order, a deadlock with a render
            // thread that waits for the editor.
            const VQ::IP::Rect bounds = host.GetImageBounds();
            try {
                Prepare(*live, bounds, true);
            } catch (const std::bad_alloc&) {
                // The analysis ran out of memory: the user is told in the
                // set-up's box, and the set-up runs again with the next
                // render's preparation.
                host.AddMessage("Out of memory!");
            }
        }
        std::string messages = host.TakeMessages();
        if constexpr (requires { viewer.Untold(messages); })
            messages = viewer.Untold(messages);
        if (!messages.empty())
            showAutoSetupMessage(wxString::FromUTF8(messages),
                                 wxString::FromUTF8(VQ::Translate("Velura Error").c_str()));
        if constexpr (requires { host.TakeNotices(); }) {
            std::string notices = host.TakeNotices();
            if constexpr (requires { viewer.Untold(notices); })
                notices = viewer.Untold(notices);
            if (!notices.empty())
                ShowSkinWindowNotice(host, this, wxString::FromUTF8(notices));
        }
    }

    void PopulatePresets() override
    {
        ThumbnailState& t = *thumbnails_;
        {
            // Thumbnails of an earlier list are dropped.
            std::lock_guard<std::mutex> guard(t.lock);
            t.pending.clear();
            t.finished.clear();
            ++t.generation;
        }
        viewer.WaitRenderIdle();
        // A thumbnail render reads the source, its geometry and the render
        // scale under the viewer lock: one in flight ends before they are
        // replaced, and one that took its entry from the earlier list finds
        // the new generation once it holds the lock, and drops it.
        viewer.LockViewer();
        std::lock_guard<std::recursive_mutex> view(viewer.viewerLock, std::adopt_lock);
        HostT& host = *plugin_;
        const VQ::IP::Rect bounds = host.GetImageBounds();
        if (VQ::IP::IsEmpty(bounds))
            return;
        auto* store = plugin_->PresetStore();
        std::vector<std::string> names;
        if (store)
            names = store->GetNames();
        const auto g = FitThumbnail(int64_t(bounds.x1) - bounds.x0, int64_t(bounds.y1) - bounds.y0);
        if (g.width <= 0 || g.height <= 0)
            return;

        // The source is read once, fitted into the thumbnail's own size, so
        // that every side keeps a pixel whatever the image's shape.
        if (!ReadThumbnailSource(host, t.source, g))
            return;
        if (t.source.rect.x1 - t.source.rect.x0 != g.width || t.source.rect.y1 - t.source.rect.y0 != g.height)
            return;
        t.geometry = g;
        t.list = presetList;
        const float savedScale = host.renderScale;
        host.renderScale = g.scale;
        struct Restore {
            HostT& host;
            float scale;
            ~Restore() { host.renderScale = scale; }
        } restore{host, savedScale};

        auto* large = new wxImageList(g.width, g.height, true, 1);
        auto* small = new wxImageList(g.smallWidth, g.smallHeight, true, 1);
        wxImage placeholder(g.width, g.height);
        t.source.ExportWxImageRgb(placeholder);
        const wxImage smallPlaceholder = placeholder.Scale(g.smallWidth, g.smallHeight, wxIMAGE_QUALITY_NORMAL);
        for (size_t i = 0; i <= names.size(); ++i) {
            large->Add(wxBitmap(placeholder));
            small->Add(wxBitmap(smallPlaceholder));
        }

        // Every thumbnail uses the current skin colours and ranges.
        std::unique_ptr<HostParameters> fresh = host.NewParameters();
        host.DefineParameters(*fresh);
        for (int i = kFormDarkColor; i <= kFormRangeVal; ++i)
            (*fresh)[i].value() = (*EditedSet())[i].value();

        if (presetList) {
            presetList->ClearAll();
            presetList->AssignImageList(large, wxIMAGE_LIST_NORMAL);
            presetList->AssignImageList(small, wxIMAGE_LIST_SMALL);
            // The list takes its cells' spacing from the pictures' width and
            // puts each label at the bottom of a cell that tall: under a
            // landscape picture the label would stand far below it, just
            // above the next one. Spaced by the pictures' height, as it
            // spaces a square picture, each label stands under its own.
            presetList->SetItemSpacing(g.height + 8, false);
            presetList->SetItemSpacing(g.smallHeight + 14, true);
            presetList->InsertItem(0, wxGetTranslation("None"), 0);
        } else {
            delete large;
            delete small;
        }
        {
            std::lock_guard<std::mutex> guard(t.lock);
            t.parameters = std::move(fresh);
            t.pending.clear();
            t.finished.clear();
            for (size_t i = 0; i < names.size(); ++i) {
                const int position = static_cast<int>(i + 1);
                if (presetList)
                    presetList->InsertItem(position, wxString::FromUTF8(names[i].c_str()), position);
                t.pending.emplace_back(names[i], position);
            }
        }
        // A sleeping preview thread looks for idle work only when it wakes;
        // a wake without a job just closes an empty batch.
        if (!names.empty() && viewer.IsThreaded())
            viewer.worker.jobSignal.Release();
    }

    // One thumbnail per call on the preview thread; false when none is left.
    bool RenderNextThumbnail()
    {
        ThumbnailState& t = *thumbnails_;
        std::pair<std::string, int> entry;
        std::unique_ptr<HostParameters> copy;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(t.lock);
            if (t.pending.empty() || !t.parameters)
                return false;
            entry = t.pending.front();
            t.pending.pop_front();
            copy = plugin_->CopyParameters(*t.parameters);
            generation = t.generation;
        }
        HostT& host = *plugin_;
        auto thumbnail = std::make_shared<Thumbnail>();
        thumbnail->position = entry.second;
        const auto& g = t.geometry;
        bool rendered = false;
        // Held like a batch of preview jobs: the render scale and the plug-in's
        // state stay this render's until it ends.
        std::unique_lock<std::recursive_mutex> view(viewer.viewerLock);
        {
            std::lock_guard<std::mutex> guard(t.lock);
            if (generation != t.generation)
                return !t.pending.empty();
        }
        // A cancel aimed at an earlier preview render must not stop this one;
        // a stop of the thread still does.
        if (!viewer.worker.stop)
            viewer.worker.progress.cancelled = 0;
        bool interrupted = false;
        try {
            copy->SetText(entry.first, kFormPreset);
            copy->NotifyHost(kFormPreset);
            const float savedScale = host.renderScale;
            host.renderScale = t.source.scale;
            struct Restore {
                HostT& host;
                float scale;
                ~Restore() { host.renderScale = scale; }
            } restore{host, savedScale};
            Layer output(&host);
            output.AllocateLike(t.source);
            ClearJobProgress();
            if (!VQ::IP::IsEmpty(output.rect)) {
                Prepare(*copy, output.rect, false);
                ViewerDetail::CallRender<HostT, Layer>(host, *copy, t.source, output, nullptr, nullptr);
                thumbnail->large = wxImage(g.width, g.height);
                output.ExportWxImageRgb(thumbnail->large);
                thumbnail->small = thumbnail->large.Scale(g.smallWidth, g.smallHeight, wxIMAGE_QUALITY_NORMAL);
                rendered = true;
            }
        } catch (const VQ::Interrupted&) {
            // A preview change cancelled it: it is tried again later.
            interrupted = true;
        } catch (...) {
            // The placeholder stays.
        }
        view.unlock();
        std::lock_guard<std::mutex> guard(t.lock);
        if (generation != t.generation)
            return !t.pending.empty();
        if (interrupted && !viewer.worker.stop)
            t.pending.push_front(entry);
        if (rendered) {
            t.finished.push_back(thumbnail);
            wxQueueEvent(this, new wxCommandEvent(wxEVT_MENU, kThumbnailsReadyId));
        }
        return !t.pending.empty();
    }

    // User-interface thread: the finished thumbnails replace their placeholders.
    void ApplyFinishedThumbnails()
    {
        ThumbnailState& t = *thumbnails_;
        for (;;) {
            std::shared_ptr<Thumbnail> next;
            {
                std::lock_guard<std::mutex> guard(t.lock);
                if (t.finished.empty())
                    return;
                next = t.finished.front();
                t.finished.pop_front();
            }
            if (!presetList)
                continue;
            if (wxImageList* large = presetList->GetImageList(wxIMAGE_LIST_NORMAL))
                large->Replace(next->position, wxBitmap(next->large));
            if (wxImageList* small = presetList->GetImageList(wxIMAGE_LIST_SMALL))
                small->Replace(next->position, wxBitmap(next->small));
            presetList->RefreshItem(next->position);
            ++thumbnailsApplied_;
        }
    }

    // Test access to the queues.
    size_t PendingThumbnails()
    {
        std::lock_guard<std::mutex> guard(thumbnails_->lock);
        return thumbnails_->pending.size();
    }
    std::vector<std::pair<std::string, int>> PendingThumbnailList()
    {
        std::lock_guard<std::mutex> guard(thumbnails_->lock);
        return {thumbnails_->pending.begin(), thumbnails_->pending.end()};
    }
    const ThumbnailGeometry& CurrentThumbnailGeometry() const { return thumbnails_->geometry; }
    size_t ThumbnailsApplied() const { return thumbnailsApplied_; }

    // The "Velura Error" box of the automatic set-up; tests answer it.
    std::function<void(const wxString& text, const wxString& caption)> showAutoSetupMessage;

protected:
    Plugin* plugin_;

public:
    ViewerT viewer;

private:
    static bool OnViewerIdle(void* self) { return static_cast<SkinUI*>(self)->RenderNextThumbnail(); }
    void OnDeviceReady()
    {
        viewer.SetSnapshotChanged(viewer.current, true);
        viewer.Refresh(false);
    }
    void OnThumbnailsReady(wxCommandEvent&) { ApplyFinishedThumbnails(); }

    void ShowSelectedSnapshot()
    {
        const int slot = SelectedSnapshot();
        viewer.SelectSnapshot(viewButton && viewButton->GetValue() ? slot : 0);
    }
    // The host's preparation of set for r (with the render's own first when
    // asked): through the host's operations where they take the engine's
    // rectangle; the plug-in's take the editor's, so there the skin
    // plug-in's are called.
    void Prepare(Parameters& set, const VQ::IP::Rect& r, bool render)
    {
        HostT& host = *plugin_;
        if constexpr (requires { host.PrepareRegion(&set, r); }) {
            if (render)
                host.PrepareRender(&set, r);
            host.PrepareRegion(&set, r);
        } else {
            if (render)
                plugin_->PrepareRender(set, r);
            plugin_->PrepareRegion(set, r);
        }
    }
    void ClearJobProgress()
    {
        auto& level = plugin_->progressState.level[2];
        level.index = level.count = level.weight = 0;
    }

    std::unique_ptr<ThumbnailState> thumbnails_;
    size_t thumbnailsApplied_ = 0;
};

} // namespace VQ::Host::Param
