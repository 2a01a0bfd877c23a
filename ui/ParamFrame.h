// The top-level window that edits one parameter set beside a live preview.
// It builds no parameter controls itself (the derived form does, with the
// factory of ParamControls.h); it turns their events into undo steps, host
// reactions and preview refreshes, answers the viewer commands, and defers
// the preview refresh to the next UI-update pass so that a burst of changes
// costs one redraw. ParamDialog is the same on a dialog base, for the
// plug-in.
#pragma once
#include <wx/dialog.h>
#include <wx/frame.h>

#include "host/Parameters.h"

class wxBookCtrlEvent;
class wxListEvent;
class wxSizer;
class wxSlider;
class wxTextCtrl;

namespace VQ::Host::Param {

class ViewerBase;

// Window ids of the frame panel and of the viewer commands.
enum ParamWindowId : int {
    kIdPreview = 10000,
    kIdPresetList = 10001,
    kIdZoomText = 10004,
    kIdSnapshotSave = 10006,
    kIdSnapshotView = 10007,
    kIdSnapshotLoad = 10008,
    kIdSnapshot1 = 10009,
    kIdSnapshot2 = 10010,
    kIdSnapshot3 = 10011,
    kIdUseGpu = 10012,
    kIdPresetSmallIcons = 10014,
    kIdPresetLargeIcons = 10015,
    kIdReset = 5111,     // wxID_RESET
    kIdZoomFit = 5136,   // wxID_ZOOM_FIT
    kIdZoomIn = 5137,    // wxID_ZOOM_IN
    kIdZoomOut = 5138,   // wxID_ZOOM_OUT
    kIdUndo = 5007,      // wxID_UNDO
    kIdRedo = 5008,      // wxID_REDO
    kIdOk = 5100,        // wxID_OK
    kIdCancel = 5101,    // wxID_CANCEL
    kIdShowOriginal = 6001,
    kIdSetSavePoint = 6002,
    kIdRevertToSavePoint = 6003,
    kIdFullScreen = 6005,
};

// The extra window style that asks for UI-update events; while set, the
// next idle pass refreshes the preview.
constexpr long kRefreshPendingStyle = wxWS_EX_PROCESS_UI_UPDATES;

// Builds the preview, snapshot, zoom, preset and bottom-row controls around
// paramSizer as children of window and answers the top sizer. setSizer makes
// it the window's sizer; fit (with setSizer) also sets the size hints. The
// preview is made by its registered class name (previewClass, falling back
// to "ViewerPanel", then a plain window).
wxSizer* BuildFramePanel(wxWindow* window, wxSizer* paramSizer, bool fit, bool setSizer,
                         const wxString& previewClass = "SkinPreview");

// Makes every validator under window re-read its record and asks window for
// a preview refresh in its next UI-update pass.
void TransferAndRequestRefresh(wxWindow* window);

// The frame and the dialog share every handler and one event table, written
// once over the toolkit base. Forms derive from ParamFrame or ParamDialog;
// their own static tables chain to this one, so theirs are searched first.
template <class Base>
class ParamWindow : public Base {
public:
    // Asks the derived form to redraw its preview; nothing here.
    virtual void RefreshPreview();
    // The viewer that renders the preview.
    virtual ViewerBase* GetViewer() = 0;

    // Showing transfers every record to its control first.
    bool Show(bool show = true) override;

    Parameters* GetParameters() const { return parameters_; }
    void RequestPreviewRefresh();
    bool IsPreviewRefreshPending() const;

    // Handlers, also called by derived forms.
    void OnUpdateUI(wxUpdateUIEvent& event);
    void OnParameterBeforeChange(wxCommandEvent& event);
    void OnParameterChanged(wxCommandEvent& event);
    void OnControlEvent(wxCommandEvent& event);
    void OnControlEvent(wxBookCtrlEvent& event);
    void OnControlEvent(wxListEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnZoomFit(wxCommandEvent& event);
    void OnZoomIn(wxCommandEvent& event);
    void OnZoomOut(wxCommandEvent& event);
    void OnUndo(wxCommandEvent& event);
    void OnRedo(wxCommandEvent& event);
    void OnSetSavePoint(wxCommandEvent& event);
    void OnRevertToSavePoint(wxCommandEvent& event);
    void OnShowOriginal(wxCommandEvent& event);
    void OnFullScreen(wxCommandEvent& event);

protected:
    ParamWindow(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                const wxSize& size, long style, const wxString& name);

    Parameters* parameters_;

private:
    wxDECLARE_EVENT_TABLE();
};

// Both are built once, beside the shared table.
extern template class ParamWindow<wxFrame>;
extern template class ParamWindow<wxDialog>;

class ParamFrame : public ParamWindow<wxFrame> {
public:
    ParamFrame(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
               long style = wxDEFAULT_FRAME_STYLE);
};

// While its preview fills the screen the dialog gives up its affirmative and
// escape ids, so Enter or Escape cannot close it under the enlarged preview.
class ParamDialog : public ParamWindow<wxDialog> {
public:
    ParamDialog(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxDEFAULT_DIALOG_STYLE);
};

} // namespace VQ::Host::Param
