#include "ui/ParamFrame.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/choicebk.h>
#include <wx/notebook.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <type_traits>

#include "ui/ParamControls.h"
#include "ui/ParamEvents.h"
#include "ui/Viewer.h"
#include "ui/ViewerPanel.h"

namespace VQ::Host::Param {

namespace {

// The live set is the one the viewer previews; a window without a viewer
// edits its own.
Parameters* LiveSet(ViewerBase* viewer, Parameters* own)
{
    if (viewer && !viewer->snapshots.empty() && viewer->snapshots[0].set)
        return viewer->snapshots[0].set;
    return own;
}

// The live snapshot has new values: drop the render of the old ones (unless
// a newer change already did) and ask for a fresh one.
void MarkLiveChanged(ViewerBase* viewer)
{
    if (!viewer || viewer->snapshots.empty())
        return;
    viewer->renderFailed = 0;
    if (!viewer->snapshots[0].changed)
        viewer->CancelRender();
    viewer->snapshots[0].changed = 1;
    viewer->Refresh(false);
}

void RequestRefreshOf(wxWindow* window)
{
    window->SetExtraStyle(window->GetExtraStyle() | kRefreshPendingStyle);
}

ViewerPanel* PanelOf(ViewerBase* viewer, wxWindow* window)
{
    if (viewer && viewer->panel)
        return viewer->panel;
    return dynamic_cast<ViewerPanel*>(window->FindWindow(kIdPreview));
}

// Undo, redo and the return to the save point act on the live set.
template <class Step>
void StepHistory(wxWindow& window, ViewerBase* viewer, Parameters* own, Step step)
{
    Parameters* set = LiveSet(viewer, own);
    if (!set || !step(*set))
        return;
    MarkLiveChanged(viewer);
    wxWindow* from = PanelOf(viewer, &window);
    if (!from)
        from = &window;
    TransferAndRequestRefresh(wxGetTopLevelParent(from));
}

// 11 x 11 outlines in black on transparent for the preset-view toggles.
wxBitmap OutlineBitmap(bool grid)
{
    wxImage image(11, 11);
    image.InitAlpha();
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) {
            image.SetRGB(x, y, 0, 0, 0);
            image.SetAlpha(x, y, 0);
        }
    auto square = [&](int x0, int y0, int size) {
        for (int i = 0; i < size; ++i) {
            image.SetAlpha(x0 + i, y0, 255);
            image.SetAlpha(x0 + i, y0 + size - 1, 255);
            image.SetAlpha(x0, y0 + i, 255);
            image.SetAlpha(x0 + size - 1, y0 + i, 255);
        }
    };
    if (grid) {
        square(0, 0, 5);
        square(6, 0, 5);
        square(0, 6, 5);
        square(6, 6, 5);
    } else {
        square(0, 0, 11);
    }
    return wxBitmap(image);
}

wxWindow* MakePreview(wxWindow* parent, const wxString& className)
{
    wxWindow* preview = nullptr;
    for (const wxString& name : {className, wxString("ViewerPanel")}) {
        wxObject* object = wxCreateDynamicObject(name);
        preview = dynamic_cast<wxWindow*>(object);
        if (preview)
            break;
        delete object;
    }
    if (!preview)
        preview = new wxWindow;
    preview->Create(parent, kIdPreview, wxDefaultPosition, wxSize(320, 200), 0, "panel");
    preview->SetCursor(MakeCrosshairCursor());
    return preview;
}

} // namespace

void TransferAndRequestRefresh(wxWindow* window)
{
    if (!window)
        return;
    window->TransferDataToWindow();
    RequestRefreshOf(window);
}

wxSizer* BuildFramePanel(wxWindow* window, wxSizer* paramSizer, bool fit, bool setSizer, const wxString& previewClass)
{
    const long centred = wxALL | wxALIGN_CENTER;
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(MakePreview(window, previewClass), 1, wxEXPAND | wxALL, 5);

    auto* right = new wxBoxSizer(wxVERTICAL);
    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    right->Add(middle, 1, wxEXPAND | wxALL, 5);
    right->Add(bottom, 0, wxEXPAND | wxALL, 0);
    if (paramSizer)
        middle->Add(paramSizer, 0, wxALL, 5);
    auto* side = new wxBoxSizer(wxVERTICAL);
    middle->Add(side, 0, wxEXPAND | wxALL, 5);

    // Snapshots and their actions.
    auto* snapshots = new wxStaticBoxSizer(wxVERTICAL, window, wxGetTranslation("Snapshots"));
    side->Add(snapshots, 0, centred, 0);
    auto* snapshotRow = new wxBoxSizer(wxHORIZONTAL);
    snapshots->Add(snapshotRow, 0, centred, 0);
    const int snapshotIds[] = {kIdSnapshot1, kIdSnapshot2, kIdSnapshot3};
    const char* snapshotLabels[] = {"1", "2", "3"};
    for (int i = 0; i < 3; ++i)
        snapshotRow->Add(new wxToggleButton(window, snapshotIds[i], wxGetTranslation(snapshotLabels[i]),
                                            wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check"),
                         0, centred, 5);
    auto* actions = new wxStaticBoxSizer(wxVERTICAL, window, wxGetTranslation("Actions"));
    snapshots->Add(actions, 0, centred, 0);
    auto* actionRow = new wxBoxSizer(wxHORIZONTAL);
    actions->Add(actionRow, 0, centred, 0);
    actionRow->Add(new wxButton(window, kIdSnapshotSave, wxGetTranslation("Save"), wxDefaultPosition, wxDefaultSize,
                                0, wxDefaultValidator, "button"),
                   0, centred, 5);
    actionRow->Add(new wxToggleButton(window, kIdSnapshotView, wxGetTranslation("View"), wxDefaultPosition,
                                      wxDefaultSize, 0, wxDefaultValidator, "check"),
                   0, centred, 5);
    actionRow->Add(new wxButton(window, kIdSnapshotLoad, wxGetTranslation("Load"), wxDefaultPosition, wxDefaultSize,
                                0, wxDefaultValidator, "button"),
                   0, centred, 5);

    // Zoom.
    auto* zoomRow = new wxBoxSizer(wxHORIZONTAL);
    side->Add(zoomRow, 0, centred, 5);
    zoomRow->Add(new wxStaticText(window, wxID_ANY, wxGetTranslation("Zoom"), wxDefaultPosition, wxDefaultSize, 0,
                                  "staticText"),
                 0, centred, 5);
    zoomRow->Add(new wxButton(window, kIdZoomOut, wxGetTranslation("-"), wxDefaultPosition, wxSize(38, -1)), 0,
                 centred, 5);
    auto* zoomText = new wxTextCtrl(window, kIdZoomText, wxString(), wxDefaultPosition, wxSize(60, -1), 0,
                                    wxDefaultValidator, "text");
    // 60 pixels less the toolkit's frame and padding cut "100.00" short: the
    // field is at least as wide as its widest value, "1600.00", needs. The
    // toolkit knows its padding only once the field is realised (before, it
    // answers too little), so the width is taken then and the window laid
    // out again.
    zoomText->Bind(wxEVT_CREATE, [zoomText](wxWindowCreateEvent& event) {
        event.Skip();
        if (event.GetWindow() != zoomText)
            return;
        const int needed = zoomText->GetSizeFromTextSize(zoomText->GetTextExtent("1600.00").x).x;
        if (needed <= zoomText->GetMinSize().x)
            return;
        zoomText->SetMinSize(wxSize(needed, zoomText->GetMinSize().y));
        zoomText->CallAfter([zoomText] {
            if (wxWindow* top = wxGetTopLevelParent(zoomText))
                top->Layout();
        });
    });
    zoomRow->Add(zoomText, 0, centred, 5);
    zoomRow->Add(new wxButton(window, kIdZoomIn, wxGetTranslation("+"), wxDefaultPosition, wxSize(38, -1)), 0,
                 centred, 5);

    // Presets.
    auto* presetRow = new wxBoxSizer(wxHORIZONTAL);
    side->Add(presetRow, 0, wxALL, 5);
    presetRow->Add(new wxBitmapToggleButton(window, kIdPresetSmallIcons, OutlineBitmap(true)), 0, centred, 0);
    presetRow->Add(new wxBitmapToggleButton(window, kIdPresetLargeIcons, OutlineBitmap(false)), 0, centred, 0);
    presetRow->Add(new wxStaticText(window, wxID_ANY, wxGetTranslation("Presets"), wxDefaultPosition, wxDefaultSize,
                                    0, "staticText"),
                   0, centred, 5);
    side->Add(new wxListCtrl(window, kIdPresetList, wxDefaultPosition, wxDefaultSize,
                             wxLC_ICON | wxLC_ALIGN_TOP | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
              1, wxEXPAND | wxALL, 5);

    // Bottom row.
    auto* bottomColumn = new wxBoxSizer(wxVERTICAL);
    bottom->Add(bottomColumn, 1, wxALL | wxALIGN_BOTTOM, 0);
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    bottomColumn->Add(buttonRow, 0, wxALL | wxALIGN_RIGHT, 0);
    buttonRow->Add(new wxCheckBox(window, kIdUseGpu, wxGetTranslation("Use GPU"), wxDefaultPosition, wxDefaultSize,
                                  0, wxDefaultValidator, "check"),
                   0, centred, 5);
    buttonRow->Add(new wxButton(window, kIdReset, wxGetTranslation("Reset")), 0, centred, 5);
    auto* dialogButtons = new wxStdDialogButtonSizer;
    dialogButtons->AddButton(new wxButton(window, kIdOk, wxString()));
    dialogButtons->AddButton(new wxButton(window, kIdCancel, wxString()));
    dialogButtons->Realize();
    buttonRow->Add(dialogButtons, 0, wxEXPAND | wxALL, 5);

    top->Add(right, 0, wxEXPAND | wxALL, 5);
    if (setSizer) {
        window->SetSizer(top, true);
        if (fit)
            top->SetSizeHints(window);
    }
    return top;
}

// --- the shared window -------------------------------------------------------

wxBEGIN_EVENT_TABLE_TEMPLATE1(ParamWindow, Base, Base)
    EVT_UPDATE_UI(wxID_ANY, ParamWindow<Base>::OnUpdateUI)
    VQ_EVT_PARAM_BEFORE_CHANGE(wxID_ANY, ParamWindow<Base>::OnParameterBeforeChange)
    VQ_EVT_PARAM_CHANGED(wxID_ANY, ParamWindow<Base>::OnParameterChanged)
    VQ_EVT_PARAM_EDITED(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_CHOICEBOOK_PAGE_CHANGED(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_NOTEBOOK_PAGE_CHANGED(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_LIST_ITEM_SELECTED(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_CHECKBOX(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_CHOICE(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_COMBOBOX(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_LISTBOX(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_RADIOBOX(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_RADIOBUTTON(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_TOGGLEBUTTON(wxID_ANY, ParamWindow<Base>::OnControlEvent)
    EVT_BUTTON(kIdReset, ParamWindow<Base>::OnReset)
    EVT_MENU(kIdReset, ParamWindow<Base>::OnReset)
    EVT_BUTTON(kIdZoomFit, ParamWindow<Base>::OnZoomFit)
    EVT_MENU(kIdZoomFit, ParamWindow<Base>::OnZoomFit)
    EVT_BUTTON(kIdZoomIn, ParamWindow<Base>::OnZoomIn)
    EVT_MENU(kIdZoomIn, ParamWindow<Base>::OnZoomIn)
    EVT_BUTTON(kIdZoomOut, ParamWindow<Base>::OnZoomOut)
    EVT_MENU(kIdZoomOut, ParamWindow<Base>::OnZoomOut)
    EVT_BUTTON(kIdUndo, ParamWindow<Base>::OnUndo)
    EVT_MENU(kIdUndo, ParamWindow<Base>::OnUndo)
    EVT_BUTTON(kIdRedo, ParamWindow<Base>::OnRedo)
    EVT_MENU(kIdRedo, ParamWindow<Base>::OnRedo)
    EVT_BUTTON(kIdSetSavePoint, ParamWindow<Base>::OnSetSavePoint)
    EVT_MENU(kIdSetSavePoint, ParamWindow<Base>::OnSetSavePoint)
    EVT_BUTTON(kIdRevertToSavePoint, ParamWindow<Base>::OnRevertToSavePoint)
    EVT_MENU(kIdRevertToSavePoint, ParamWindow<Base>::OnRevertToSavePoint)
    EVT_MENU(kIdShowOriginal, ParamWindow<Base>::OnShowOriginal)
    EVT_MENU(kIdFullScreen, ParamWindow<Base>::OnFullScreen)
wxEND_EVENT_TABLE()

template <class Base>
ParamWindow<Base>::ParamWindow(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& pos, const wxSize& size, long style, const wxString& name)
    : Base(parent, id, title, pos, size, style, name), parameters_(parameters)
{
    RequestPreviewRefresh();
}

template <class Base>
void ParamWindow<Base>::RefreshPreview()
{
}

template <class Base>
bool ParamWindow<Base>::Show(bool show)
{
    if (show)
        this->InitDialog();
    return Base::Show(show);
}

template <class Base>
void ParamWindow<Base>::RequestPreviewRefresh()
{
    RequestRefreshOf(this);
}

template <class Base>
bool ParamWindow<Base>::IsPreviewRefreshPending() const
{
    return (this->GetExtraStyle() & kRefreshPendingStyle) != 0;
}

template <class Base>
void ParamWindow<Base>::OnUpdateUI(wxUpdateUIEvent& event)
{
    event.Skip();
    RefreshPreview();
    this->SetExtraStyle(this->GetExtraStyle() & ~kRefreshPendingStyle);
}

template <class Base>
void ParamWindow<Base>::OnParameterBeforeChange(wxCommandEvent& event)
{
    Parameters* set = parameters_;
    const int i = event.GetInt();
    // Records outside the set (the zoom, the form's own) have no undo.
    if (!set || i < 0 || static_cast<size_t>(i) >= set->Count())
        return;
    if (set->HostAction() && ((*set)[i].flags & kFlagNotifyHost)) {
        // The host's reaction may rewrite any record: keep them all.
        Parameters::UpdateScope scope(*set);
        set->RecordUndoAll();
    } else {
        set->RecordUndo(i);
    }
}

template <class Base>
void ParamWindow<Base>::OnParameterChanged(wxCommandEvent& event)
{
    Parameters* set = parameters_;
    const int i = event.GetInt();
    const bool inSet = set && i >= 0 && static_cast<size_t>(i) < set->Count();
    const Parameter* record = inSet ? &(*set)[i] : static_cast<const Parameter*>(event.GetClientData());
    if (!record)
        return;
    // The host addresses records of its own set only.
    if (inSet && set->HostAction() && (record->flags & kFlagNotifyHost)) {
        set->NotifyHost(i);
        this->TransferDataToWindow();
        this->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    }
    if (!(record->flags & kFlagNoRender))
        MarkLiveChanged(GetViewer());
    RequestPreviewRefresh();
}

template <class Base>
void ParamWindow<Base>::OnControlEvent(wxCommandEvent& event)
{
    event.Skip();
    if (auto* window = dynamic_cast<wxWindow*>(event.GetEventObject()))
        if (wxValidator* v = window->GetValidator())
            if (v->Validate(window->GetParent()))
                v->TransferFromWindow();
    RequestPreviewRefresh();
}

// Page and list selections are read like any other control.
template <class Base>
void ParamWindow<Base>::OnControlEvent(wxBookCtrlEvent& event)
{
    OnControlEvent(static_cast<wxCommandEvent&>(event));
}

template <class Base>
void ParamWindow<Base>::OnControlEvent(wxListEvent& event)
{
    OnControlEvent(static_cast<wxCommandEvent&>(event));
}

template <class Base>
void ParamWindow<Base>::OnReset(wxCommandEvent&)
{
    if (Parameters* set = parameters_) {
        Parameters::UpdateScope scope(*set);
        set->RecordUndoAll();
        set->ResetToDefaults();
    }
    if (ViewerBase* viewer = GetViewer()) {
        viewer->renderFailed = 0;
        viewer->showOriginal = 0;
        viewer->fit = 1;
        viewer->Refresh(false);
        MarkLiveChanged(viewer);
    }
    this->TransferDataToWindow();
    RefreshPreview();
}

template <class Base>
void ParamWindow<Base>::OnZoomFit(wxCommandEvent&)
{
    if (ViewerBase* viewer = GetViewer()) {
        viewer->renderFailed = 0;
        viewer->showOriginal = 0;
        viewer->fit = 1;
        viewer->Refresh(false);
    }
}

template <class Base>
void ParamWindow<Base>::OnZoomIn(wxCommandEvent&)
{
    if (ViewerBase* v = GetViewer())
        v->ZoomIn();
}

template <class Base>
void ParamWindow<Base>::OnZoomOut(wxCommandEvent&)
{
    if (ViewerBase* v = GetViewer())
        v->ZoomOut();
}

template <class Base>
void ParamWindow<Base>::OnUndo(wxCommandEvent&)
{
    StepHistory(*this, GetViewer(), parameters_, [](Parameters& p) { return p.Undo(); });
}

template <class Base>
void ParamWindow<Base>::OnRedo(wxCommandEvent&)
{
    StepHistory(*this, GetViewer(), parameters_, [](Parameters& p) { return p.Redo(); });
}

template <class Base>
void ParamWindow<Base>::OnRevertToSavePoint(wxCommandEvent&)
{
    StepHistory(*this, GetViewer(), parameters_, [](Parameters& p) { return p.RevertToMark(); });
}

template <class Base>
void ParamWindow<Base>::OnSetSavePoint(wxCommandEvent&)
{
    if (Parameters* set = LiveSet(GetViewer(), parameters_))
        set->SetMark();
}

template <class Base>
void ParamWindow<Base>::OnShowOriginal(wxCommandEvent&)
{
    if (ViewerBase* viewer = GetViewer()) {
        viewer->showOriginal = viewer->showOriginal ? 0 : 1;
        viewer->Refresh(false);
    }
}

template <class Base>
void ParamWindow<Base>::OnFullScreen(wxCommandEvent&)
{
    ViewerPanel* panel = PanelOf(GetViewer(), this);
    if (!panel)
        return;
    // Our own bookkeeping decides: a window manager may refuse or delay the
    // change of state.
    if (panel->fullScreen || this->IsFullScreen()) {
        panel->ExitFullScreen();
        return;
    }
    // Only a dialog has affirmative and escape ids to set aside.
    wxTopLevelWindow* dialog = nullptr;
    if constexpr (std::is_base_of_v<wxDialog, Base>)
        dialog = this;
    panel->BeginFullScreen(this, dialog);
}

template class ParamWindow<wxFrame>;
template class ParamWindow<wxDialog>;

ParamFrame::ParamFrame(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
                       const wxPoint& pos, const wxSize& size, long style)
    : ParamWindow(parameters, parent, id, title, pos, size, style, "frame")
{
}

ParamDialog::ParamDialog(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& pos, const wxSize& size, long style)
    : ParamWindow(parameters, parent, id, title, pos, size, style, wxDialogNameStr)
{
}

// --- the viewer's zoom controls --------------------------------------------------

void BindSlider(ViewerBase& viewer, wxTextCtrl* text, wxSlider* slider)
{
    viewer.zoomDisplay1 = text;
    viewer.zoomDisplay2 = slider;
    AttachValidators(viewer.zoom, kZoomRecordIndex, text, slider);
}

} // namespace VQ::Host::Param
