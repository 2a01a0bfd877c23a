/*
 * Turns mouse gestures on the preview into either panning or colour picks, and computes the two
 * key colours that a pick leaves. A left press fixes the pan anchor, chooses pan or pick through
 * PanRuleHolds and captures the mouse; moves then pan or sample, and the button's release ends the
 * gesture. Mouse capture marks a running gesture, during which UpdateCursor does nothing. Samples
 * leave through SendPick as an event handled before it returns. ApplyPickToColours keeps no state
 * and works only on its arguments.
 */
#include "ui/SkinPreview.h"

#include <cmath>

#include "host/Parameters.h"
#include "ui/Viewer.h"
#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKey.h"

namespace VQ::Host::Param {

wxDEFINE_EVENT(EVT_PREVIEW_PICK, wxCommandEvent);

namespace {

// Key colours are (hue, chroma, lightness); the converter speaks L, C, H.
void RgbToKey(double r, double g, double b, float out[3])
{
    float L, C, H;
    VQ::IP::RgbToLch(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), &L, &C, &H);
    out[0] = H;
    out[1] = C;
    out[2] = L;
}

ColourValue KeyToRgb(const float key[3])
{
    float r, g, b;
    // The indices run backwards because the key stores hue first and lightness last, while the
    // converter takes lightness first.
    VQ::IP::LchToRgb(key[2], key[1], key[0], &r, &g, &b);
    return {r, g, b};
}

} // namespace

PickedColours ApplyPickToColours(const ColourValue& dark, const ColourValue& light, const double softness[3],
                                 int32_t mode, const PreviewPick& pick)
{
    float a[3], b[3];
    RgbToKey(dark.r, dark.g, dark.b, a);
    RgbToKey(light.r, light.g, light.b, b);
    const float sigma[3] = {static_cast<float>(softness[0]), static_cast<float>(softness[1]),
                            static_cast<float>(softness[2])};
    VQ::IP::ColorKeyRange range;
    VQ::IP::MakeColorKeyRange(&range, a, b, sigma);
    // A release, or a point with no pixel under it, leaves the range as the two colours and the
    // softness made it.
    if (pick.valid && (pick.phase == kPickPress || pick.phase == kPickDrag)) {
        float c[3];
        RgbToKey(pick.red, pick.green, pick.blue, c);
        if (mode == 1)
            range.SetColor(c);
        else if (mode == 2)
            range.AddColor(c);
        else if (mode == 3)
            range.ExcludeColor(c);
    }
    // The result comes from the range even when the pick changed nothing, so the colours have
    // always been converted to key space and back and may differ from the inputs by rounding.
    return {KeyToRgb(range.fgmin), KeyToRgb(range.fgmax)};
}

wxIMPLEMENT_DYNAMIC_CLASS(SkinPreview, ViewerPanel);

// Searched before the panel's own table: a handler that skips lets the
// panel's panning and keys run.
wxBEGIN_EVENT_TABLE(SkinPreview, ViewerPanel)
    EVT_KEY_DOWN(SkinPreview::OnKeyDown)
    EVT_KEY_UP(SkinPreview::OnKeyUp)
    EVT_LEFT_DOWN(SkinPreview::OnLeftDown)
    EVT_LEFT_UP(SkinPreview::OnLeftUp)
    EVT_MOTION(SkinPreview::OnMotion)
wxEND_EVENT_TABLE()

SkinPreview::SkinPreview() = default;

SkinPreview::SkinPreview(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name)
    : ViewerPanel(parent, id, pos, size, style, name)
{
}

bool SkinPreview::PanRuleHolds() const
{
    if (spaceHeld_)
        return true;
    const Parameters* shown =
        viewer && viewer->current < viewer->snapshots.size() ? viewer->snapshots[viewer->current].set : nullptr;
    // The record at index 8 exists only from a count of 9 upwards; a smaller set, like a missing
    // viewer or snapshot, means panning.
    if (!shown || shown->Count() <= static_cast<size_t>(kPickModeRecord))
        return true;
    return shown->GetInt(kPickModeRecord) == 0;
}

void SkinPreview::ShowCursor(CursorShape shape)
{
    cursorShape_ = shape;
    switch (shape) {
    case CursorShape::Hand:
        SetCursor(MakeHandCursor());
        break;
    case CursorShape::Grab:
        SetCursor(MakeGrabCursor());
        break;
    case CursorShape::Crosshair:
        SetCursor(MakeCrosshairCursor());
        break;
    }
}

void SkinPreview::UpdateCursor()
{
    // A running gesture keeps the cursor it started with.
    if (HasCapture())
        return;
    ShowCursor(PanRuleHolds() ? CursorShape::Hand : CursorShape::Crosshair);
}

void SkinPreview::OnKeyDown(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_SPACE) {
        event.Skip();
        return;
    }
    spaceHeld_ = true;
    if (!HasCapture())
        ShowCursor(CursorShape::Hand);
}

void SkinPreview::OnKeyUp(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_SPACE) {
        event.Skip();
        return;
    }
    // During a gesture UpdateCursor returns early, so the cursor then changes only when the button
    // comes up.
    spaceHeld_ = false;
    UpdateCursor();
}

void SkinPreview::SendPick(int32_t phase, int x, int y)
{
    PreviewPick pick;
    pick.phase = phase;
    // A release carries no colour: valid stays false and the viewer is not asked.
    if (phase != kPickRelease && viewer) {
        float colour[4] = {0, 0, 0, 0};
        pick.valid = viewer->GetPixel(colour, x, y);
        if (pick.valid) {
            pick.red = colour[0];
            pick.green = colour[1];
            pick.blue = colour[2];
            pick.alpha = colour[3];
        }
    }
    // As a command event it climbs to the parent windows, so the enclosing window can handle it
    // without being known here.
    wxCommandEvent event(EVT_PREVIEW_PICK, GetId());
    event.SetEventObject(this);
    event.SetClientData(&pick);
    // The pick lives on this stack frame: the window must handle it now.
    ProcessWindowEvent(event);
}

void SkinPreview::OnLeftDown(wxMouseEvent& event)
{
    picking_ = false;
    SetFocus();
    const wxPoint p = event.GetPosition();
    const double s = viewer ? viewer->GetDisplayScale() : 1.0;
    const int offsetX = viewer ? viewer->offsetX : 0;
    const int offsetY = viewer ? viewer->offsetY : 0;
    // The anchor is the press point less the scaled offset. With a press at 100, offset 40 and
    // scale 2 it is 80; a move to 110 then gives 30, the old 20 plus 10 of travel. It is set for
    // picks too, since Space can turn one into a pan.
    dragAnchorX = p.x - static_cast<int32_t>(offsetX / s);
    dragAnchorY = p.y - static_cast<int32_t>(offsetY / s);
    if (PanRuleHolds()) {
        ShowCursor(CursorShape::Grab);
    } else {
        picking_ = true;
        SendPick(kPickPress, p.x, p.y);
    }
    dragging = 1;
    if (!HasCapture())
        CaptureMouse();
}

void SkinPreview::OnMotion(wxMouseEvent& event)
{
    // Key events go to the focused window, so taking the focus on a mere move lets Space work
    // before any click.
    SetFocus();
    if (!IsDragging(event)) {
        event.Skip();
        return;
    }
    const wxPoint p = event.GetPosition();
    // The rule is read again on every move: Space may be pressed mid-gesture.
    if (!PanRuleHolds()) {
        SendPick(kPickDrag, p.x, p.y);
    } else if (viewer) {
        viewer->SetViewOffset(p.x - dragAnchorX, p.y - dragAnchorY);
    }
}

void SkinPreview::OnLeftUp(wxMouseEvent& event)
{
    if (HasCapture()) {
        // The capture must go first, as UpdateCursor leaves the cursor alone while it is held.
        ReleaseMouse();
        UpdateCursor();
        // Only a gesture that began with a pick press reports a release, even if Space is down by
        // now.
        if (picking_)
            SendPick(kPickRelease, event.GetX(), event.GetY());
    }
    picking_ = false;
    dragging = 0;
}

} // namespace VQ::Host::Param
