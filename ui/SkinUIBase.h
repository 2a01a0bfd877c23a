// The skin window's form (over a frame in the application, over a dialog in
// the plug-in): the column of skin controls in six group boxes,
// the panel around the preview, and how the window reacts to changes of the
// skin records (undo of the automatic mask, live hue-range drags, colour
// picks from the preview). What needs the concrete plug-in and viewer is left
// to the window logic above it (snapshots, presets, automatic set-up, GPU).
//
// The form knows the skin records only by their positions in the set it is
// given (see SkinFormRecord), so it serves any host that defines them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "host/Parameters.h"
#include "ui/ParamEvents.h"
#include "ui/ParamFrame.h"
#include "ui/SkinPreview.h"

class wxListCtrl;
class wxToggleButton;
class wxCheckBox;
class wxSizer;
class wxScrolledWindow;

namespace VQ::Host::Param {

// Positions of the skin records the form places or reacts to.
enum SkinFormRecord : int {
    kFormSmoothingAmount = 0,
    kFormBlurring = 1,
    kFormContrast = 2,
    kFormMode = 8,
    kFormShowMask = 10,
    kFormDarkColor = 11,
    kFormLightColor = 12,
    kFormRangeHue = 13,
    kFormRangeSat = 14,
    kFormRangeVal = 15,
    kFormMaskInput = 16,
    kFormGrain = 23,
    kFormSharpenMask = 25,
    kFormSharpenAmount = 26,
    kFormCcUseMask = 29,
    kFormCcHueAngle = 30,
    kFormCcSat = 31,
    kFormCcBrightness = 32,
    kFormPreset = 34,
    kFormShineAmount = 36,
    kFormUseGPU = 39,
    kFormAutoMask = 40,
    kFormAutoSetup = 41,
};

// Records of the window itself, outside the edited set.
inline constexpr int kSnapshotRecordIndex = static_cast<int>(kFormRecordIndex1);
inline constexpr int kPresetViewRecordIndex = static_cast<int>(kFormRecordIndex2);

// The form is written once over the window it lives in: the application's
// parameter frame or the plug-in's parameter dialog.
template <class Window>
class SkinUIBase : public Window {
public:
    // layerNames, when given and not empty, are the choices of "Mask Input"
    // (the plug-in's document layers after "None"); without them the form
    // offers no mask layer.
    SkinUIBase(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
               long style = wxDEFAULT_FRAME_STYLE, const wxArrayString* layerNames = nullptr);
    ~SkinUIBase() override;

    using Window::OnParameterBeforeChange;
    using Window::OnParameterChanged;

    SkinPreview* GetPreview();
    void RefreshPreview() override;

    // What only the concrete window can do.
    virtual bool IsGpuAvailable() = 0;
    virtual void UpdateSnapshotButtons() = 0;
    virtual void PopulatePresets() = 0;
    virtual void RunAutoSetup() = 0;
    virtual void OnSnapshotToggle(wxCommandEvent& event) = 0;
    virtual void OnSnapshotStore(wxCommandEvent& event) = 0;
    virtual void OnSnapshotSelect(wxCommandEvent& event) = 0;
    virtual void OnSnapshotClear(wxCommandEvent& event) = 0;

    // Without a usable GPU "Use GPU" is unticked and disabled and the record
    // holds false (written directly: nothing reacts to it at start-up).
    void ClearPreviewState();
    // What the user had chosen for "Use GPU" where ClearPreviewState held the
    // session to false; none while the record is the user's own. The host
    // saves this choice, so a device that comes later is used.
    std::optional<bool> UsersGpuChoice() const { return usersGpuChoice_; }
    // The set-up for an image that is there when the window is made: layout,
    // automatic set-up, then the presets, in that order.
    void StartWithImage();

    // The panel that holds the parameter column and scrolls it when the
    // window is shorter than the whole column.
    wxScrolledWindow* ColumnPanel() const { return columnPanel_; }

    // The two preset folders, assigned by the application after construction.
    std::wstring presetFolder1;
    std::wstring presetFolder2;

    Parameter snapshotRecord;    // "Snapshot": 0 the live settings, 1..3 a stored one
    Parameter presetViewRecord;  // "Preset View": 0 small icons, 1 large icons

    wxListCtrl* presetList = nullptr;
    wxToggleButton* viewButton = nullptr;
    wxCheckBox* useGpuCheck = nullptr;
    wxWindow* autoMaskControl = nullptr;
    wxWindow* setSkinColourButton = nullptr;
    wxWindow* addSkinColourButton = nullptr;
    // The "Mask Input" choice; null without layer names.
    wxWindow* maskInputControl = nullptr;

    Parameters* EditedSet() const { return editedSet_; }

    // Shows a message box (text, caption); tests answer it instead of a person.
    std::function<void(const wxString& text, const wxString& caption)> showMessage;

protected:
    void OnParamBeforeChange(wxCommandEvent& event);
    void OnParamChanging(wxCommandEvent& event);
    void OnParamChanged(wxCommandEvent& event);
    void OnPreviewPick(wxCommandEvent& event);
    void OnSnapshotStoreEvent(wxCommandEvent& event) { OnSnapshotStore(event); }
    void OnSnapshotSelectEvent(wxCommandEvent& event) { OnSnapshotSelect(event); }
    void OnSnapshotClearEvent(wxCommandEvent& event) { OnSnapshotClear(event); }

    // Sends a parameter event for record index of the edited set from this
    // window and lets it be handled at once.
    void SendParamEvent(wxEventType type, int index, long extra);
    void ApplyPresetView();
    void OnPresetListClick(wxMouseEvent& event);

private:
    wxSizer* BuildParameterColumn(const wxArrayString* layerNames);
    wxScrolledWindow* columnPanel_ = nullptr;
    Parameters* editedSet_ = nullptr;
    std::optional<bool> usersGpuChoice_;

    wxDECLARE_EVENT_TABLE();
};

extern template class SkinUIBase<ParamFrame>;
extern template class SkinUIBase<ParamDialog>;

} // namespace VQ::Host::Param
