// The preview area of the skin window: the viewer panel plus colour picking.
// A left click or drag samples the unprocessed preview and tells the window
// through EVT_PREVIEW_PICK; holding Space (or having no picking mode) turns
// the same gesture back into panning.
#pragma once
#include <cstdint>
#include <functional>

#include <wx/event.h>

#include "host/Parameters.h"
#include "ui/ViewerPanel.h"

namespace VQ::Host::Param {

// One colour-pick notification. It travels by address as the event's client
// data and lives only while the event is dispatched.
struct PreviewPick {
    float red = 0, green = 0, blue = 0, alpha = 0;
    int32_t phase = 0;   // 0 press, 1 drag, 2 release
    bool valid = false;  // a preview pixel lay under the point (never on release)
};

enum PreviewPickPhase : int32_t { kPickPress = 0, kPickDrag = 1, kPickRelease = 2 };

wxDECLARE_EVENT(EVT_PREVIEW_PICK, wxCommandEvent);

// The index of the picking mode in the parameter set the viewer shows; the
// value 0 means no picking (the left button pans).
inline constexpr int kPickModeRecord = 8;

// The skin colours a pick leaves: the key range of the two colours and the
// three softness values, changed by the picked colour as mode says (1 set
// to it, 2 grow over it, 3 shrink away from it, other modes leave it), back
// in RGB. Colours in and out are RGB in 0..1.
struct PickedColours {
    ColourValue dark;
    ColourValue light;
};
PickedColours ApplyPickToColours(const ColourValue& dark, const ColourValue& light, const double softness[3],
                                 int32_t mode, const PreviewPick& pick);

class SkinPreview : public ViewerPanel {
public:
    SkinPreview();
    SkinPreview(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "panel");

    // Open hand when the left button would pan, crosshair when it would pick;
    // left alone while a gesture holds the mouse.
    void UpdateCursor();
    // Space is held, or the shown parameters select no picking mode.
    bool PanRuleHolds() const;
    bool SpaceHeld() const { return spaceHeld_; }
    bool Picking() const { return picking_; }

    // The shape of the cursor last chosen; tests read it because the
    // toolkit gives no way to compare cursors.
    enum class CursorShape { Hand, Grab, Crosshair };
    CursorShape CurrentCursorShape() const { return cursorShape_; }

private:
    void OnKeyDown(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);

    void ShowCursor(CursorShape shape);
    void SendPick(int32_t phase, int x, int y);

    bool spaceHeld_ = false;
    bool picking_ = false;
    CursorShape cursorShape_ = CursorShape::Hand;

    wxDECLARE_DYNAMIC_CLASS(SkinPreview);
    wxDECLARE_EVENT_TABLE();
};

} // namespace VQ::Host::Param
