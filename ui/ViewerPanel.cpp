/*
 * Implements a preview window whose painting, panning and rendering are all delegated to an
 * attached viewer object, which may be null. Rendering is driven from idle time: OnIdle reads the
 * viewer's request level, updates the view, lowers the level to 1 and then queues a repaint, so
 * OnPaint shows what is ready and is skipped during a render. The Caps Lock message ties the two
 * together through refreshDisabledShown, set in Paint and polled in OnIdle. The first progress
 * report rebuilds the panel's place in its sizer to make room for a gauge, and ViewSize follows
 * that change. Full screen records each sizer item it alters and replays the records on exit.
 */
#include "ui/ViewerPanel.h"

#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/toplevel.h>

#include <mutex>

#include "ui/Viewer.h"

namespace VQ::Host::Param {

namespace {

// Two bytes a row, lowest bit leftmost; image bit 1 is black, mask bit 1 is
// transparent.
wxCursor CursorFromBits(const uint8_t image[32], const uint8_t mask[32])
{
    // The mask colour 1,2,3 is near black but equal to neither of the two drawn colours, so
    // SetMaskColour below cuts out just the pixels marked transparent.
    wxImage picture(16, 16);
    const unsigned char clear[3] = {1, 2, 3};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Each row takes two bytes, eight pixels a byte: x = 9, y = 7 reads byte 7 * 2 + 1 =
            // 15, bit 1.
            const int byte = y * 2 + x / 8, bit = x % 8;
            const bool transparent = (mask[byte] >> bit) & 1;
            const bool black = (image[byte] >> bit) & 1;
            // A set image bit wins over the mask: a pixel with both bits set is drawn black, and
            // one with neither is white.
            if (transparent && !black)
                picture.SetRGB(x, y, clear[0], clear[1], clear[2]);
            else if (black)
                picture.SetRGB(x, y, 0, 0, 0);
            else
                picture.SetRGB(x, y, 255, 255, 255);
        }
    }
    picture.SetMaskColour(clear[0], clear[1], clear[2]);
    picture.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, 7);
    picture.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, 7);
    return wxCursor(picture);
}

// Guards the function below, whose result may be touched only while this lock is held. Both
// objects are function-local statics, so they are built on first use and do not depend on the
// initialisation order of other globals.
std::mutex& PresenterLock()
{
    static std::mutex lock;
    return lock;
}
ViewerPanel::MenuPresenter& Presenter()
{
    static ViewerPanel::MenuPresenter presenter;
    return presenter;
}

// Black areas are filled without an outline: an outlined rectangle's edge
// pixels are blended on anti-aliasing devices and would let the picture
// below show through.
void FillBlack(wxDC& dc, int x, int y, int w, int h)
{
    // Callers pass margins computed by subtraction, which can come out as zero or negative; those
    // draw nothing.
    if (w <= 0 || h <= 0)
        return;
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxBLACK_BRUSH);
    dc.DrawRectangle(x, y, w, h);
}

// Walks up the parent chain from inner, counting a window as containing itself. A null inner gives
// false.
bool WindowContains(const wxWindow* outer, const wxWindow* inner)
{
    for (const wxWindow* w = inner; w; w = w->GetParent())
        if (w == outer)
            return true;
    return false;
}

} // namespace

wxCursor MakeCrosshairCursor()
{
    static const uint8_t image[32] = {0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80,
                                      0x00, 0xfe, 0x3f, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00,
                                      0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    static const uint8_t mask[32] = {0x3f, 0xfe, 0x3f, 0xfe, 0x3f, 0xfe, 0x3f, 0xfe, 0x3f, 0xfe, 0x3f,
                                     0xfe, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x3f, 0xfe, 0x3f, 0xfe,
                                     0x3f, 0xfe, 0x3f, 0xfe, 0x3f, 0xfe, 0x3f, 0xfe, 0xff, 0xff};
    return CursorFromBits(image, mask);
}

wxCursor MakeHandCursor()
{
    static const uint8_t image[32] = {0x80, 0x01, 0x58, 0x0e, 0x64, 0x12, 0x64, 0x52, 0x48, 0xb2, 0x48,
                                      0x92, 0x16, 0x90, 0x19, 0x80, 0x11, 0x40, 0x02, 0x40, 0x04, 0x40,
                                      0x04, 0x20, 0x08, 0x20, 0x10, 0x10, 0x20, 0x10, 0x20, 0x10};
    static const uint8_t mask[32] = {0x7f, 0xfe, 0x27, 0xf0, 0x03, 0xe0, 0x03, 0xa0, 0x07, 0x00, 0x07,
                                     0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x80, 0x03, 0x80,
                                     0x03, 0xc0, 0x07, 0xc0, 0x0f, 0xe0, 0x1f, 0xe0, 0x1f, 0xe0};
    return CursorFromBits(image, mask);
}

wxCursor MakeGrabCursor()
{
    static const uint8_t image[32] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb0, 0x0d, 0x48,
                                      0x32, 0x08, 0x50, 0x10, 0x40, 0x18, 0x40, 0x04, 0x40, 0x04, 0x40,
                                      0x04, 0x20, 0x08, 0x20, 0x10, 0x10, 0x20, 0x10, 0x20, 0x10};
    static const uint8_t mask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x4f, 0xf2, 0x07,
                                     0xc0, 0x07, 0x80, 0x0f, 0x80, 0x07, 0x80, 0x03, 0x80, 0x03, 0x80,
                                     0x03, 0xc0, 0x07, 0xc0, 0x0f, 0xe0, 0x1f, 0xe0, 0x1f, 0xe0};
    return CursorFromBits(image, mask);
}

// Lets the toolkit make the panel by class name through the default constructor; Create must
// follow to give it a native window.
wxIMPLEMENT_DYNAMIC_CLASS(ViewerPanel, wxWindow);

// The table has no menu entries: a command chosen in the popup is a command event, which the
// toolkit passes up to the parent windows until one handles it.
wxBEGIN_EVENT_TABLE(ViewerPanel, wxWindow)
    EVT_PAINT(ViewerPanel::OnPaint)
    EVT_SIZE(ViewerPanel::OnSize)
    EVT_IDLE(ViewerPanel::OnIdle)
    EVT_ERASE_BACKGROUND(ViewerPanel::OnEraseBackground)
    EVT_KEY_DOWN(ViewerPanel::OnKeyDown)
    EVT_LEFT_DOWN(ViewerPanel::OnLeftDown)
    EVT_LEFT_UP(ViewerPanel::OnLeftUp)
    EVT_RIGHT_DOWN(ViewerPanel::OnRightDown)
    EVT_MOTION(ViewerPanel::OnMotion)
    EVT_MOUSE_CAPTURE_LOST(ViewerPanel::OnCaptureLost)
wxEND_EVENT_TABLE()

ViewerPanel::ViewerPanel() { Init(); }

// The base constructor already creates the native window here, so Create is not called and must
// not be called afterwards.
ViewerPanel::ViewerPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name)
    : wxWindow(parent, id, pos, size, style, name)
{
    Init();
}

bool ViewerPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name)
{
    if (!wxWindow::Create(parent, id, pos, size, style, name))
        return false;
    // On the two-step path Init set its cursor before a native window existed, so it is set again
    // now that there is one. The static builds the cursor once for all panels.
    static const wxCursor hand = MakeHandCursor();
    SetCursor(hand);
    return true;
}

ViewerPanel::~ViewerPanel()
{
    // The viewer may have been attached to another panel since; its back pointer is cleared only
    // if it still names this one. The gauge is not deleted here because it is a child of the
    // panel's parent, which destroys it.
    if (viewer && viewer->panel == this)
        viewer->panel = nullptr;
    delete fullScreen;
    fullScreen = nullptr;
}

void ViewerPanel::Init()
{
    viewer = nullptr;
    dragAnchorX = dragAnchorY = 0;
    fullScreen = nullptr;
    gauge = nullptr;
    painting = refreshDisabledShown = dragging = 0;
    SetCursor(MakeHandCursor());
}

void ViewerPanel::OnSize(wxSizeEvent& event)
{
    // Skipping lets the toolkit's own size handling run as well.
    event.Skip();
    // A window maximised after its first layout, or resized by the user,
    // shows the whole image again while the view was fitted; a view the
    // user zoomed or panned keeps its zoom and offset.
    if (viewer && viewer->fitted) {
        viewer->fit = 1;
        viewer->Refresh(false);
    }
}

void ViewerPanel::SetMenuPresenter(MenuPresenter presenter)
{
    std::lock_guard<std::mutex> lock(PresenterLock());
    Presenter() = std::move(presenter);
}

wxSize ViewerPanel::ViewSize() const
{
    // Once the gauge exists, the containing sizer is the box that UpdateProgressGauge put around
    // both. Its size does not change when the gauge shows or hides, so the picture keeps its size
    // and the gauge merely covers the bottom strip.
    if (gauge && GetContainingSizer())
        return GetContainingSizer()->GetSize();
    return GetSize();
}

void ViewerPanel::DrawCentredMessage(wxDC& dc, const wxSize& size, const wxString& text)
{
    FillBlack(dc, 0, 0, size.x, size.y);
    dc.SetTextBackground(*wxBLACK);
    dc.SetTextForeground(*wxRED);
    const wxSize extent = dc.GetTextExtent(text);
    // Text wider than the panel gets a negative start and loses the same amount at both ends: 260
    // pixels of text in a width of 200 starts at -30.
    dc.DrawText(text, (size.x - extent.x) / 2, (size.y - extent.y) / 2);
}

// Draws either one full-size message or the picture with its surroundings. The order of the tests
// is the priority: too small a panel, then Caps Lock, then a failed render, then the picture.
void ViewerPanel::Paint(wxDC& dc)
{
    const wxSize size = ViewSize();
    const int w = size.x, h = size.y;
    if (w < 16 || h < 16) {
        FillBlack(dc, 0, 0, w, h);
        return;
    }
    if (IsCapsLockDown()) {
        // Remembers that the message is on the screen, so that OnIdle can repaint once the key is
        // released.
        refreshDisabledShown = 1;
        DrawCentredMessage(dc, size, wxGetTranslation("Refresh Disabled (release Caps Lock to refresh)"));
        return;
    }
    if (viewer && viewer->renderFailed) {
        DrawCentredMessage(dc, size, wxGetTranslation("Render Failed"));
        return;
    }
    refreshDisabledShown = 0;
    // Leaves two pixels on every side for the frame line. PaintView is handed rect and status, and
    // what they hold after the call sets the black bands and the frame colour.
    wxRect rect(2, 2, w - 4, h - 4);
    int status = 0;
    if (viewer)
        viewer->PaintView(rect, dc, status);
    // Four bands cover everything outside rect without overlapping it, which matters because the
    // background is not erased. For a 200 by 100 panel and a rect of 52,2 sized 96 by 96, the left
    // band is 52 wide and the right one starts at 148, also 52 wide.
    FillBlack(dc, 0, 0, w, rect.y);
    FillBlack(dc, 0, rect.y, rect.x, rect.height);
    FillBlack(dc, rect.x + rect.width, rect.y, w - rect.x - rect.width, rect.height);
    FillBlack(dc, 0, rect.y + rect.height, w, h - rect.y - rect.height);
    switch (status) {
    case 1: {
        dc.SetPen(wxPen(wxColour(255, 255, 0), 1, wxPENSTYLE_SOLID));
        const wxString label = wxGetTranslation("Original");
        dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        dc.SetTextBackground(wxColour(0, 0, 0, 0));
        dc.SetTextForeground(wxColour(255, 255, 0));
        const wxSize extent = dc.GetTextExtent(label);
        // Right-aligned with an 8 pixel margin: a 50 pixel label in a 400 pixel panel starts at
        // 342.
        dc.DrawText(label, w - extent.x - 8, 8);
        break;
    }
    case 2:
        dc.SetPen(*wxCYAN_PEN);
        break;
    case 3:
        dc.SetPen(*wxRED_PEN);
        break;
    default:
        dc.SetPen(*wxGREY_PEN);
        break;
    }
    // Without the transparent brush the rectangle would be filled over the picture. The line runs
    // two pixels outside rect, which leaves one black pixel between it and the picture.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(rect.x - 2, rect.y - 2, rect.width + 4, rect.height + 4);
}

void ViewerPanel::OnPaint(wxPaintEvent&)
{
    // The toolkit expects the paint context even when nothing is drawn.
    wxPaintDC dc(this);
    // The painting flag stops a nested paint, should drawing lead back here. It is cleared on the
    // exception path too, as a flag left set would block every later paint.
    if (!viewer || painting || viewer->inRender)
        return;
    painting = 1;
    try {
        Paint(dc);
    } catch (...) {
        painting = 0;
        throw;
    }
    painting = 0;
}

// Doing nothing suppresses the toolkit's erase, which would flash the background before each
// repaint.
void ViewerPanel::OnEraseBackground(wxEraseEvent&) {}

// Carries out at most one render request per pass. Level 3 drops the cache and updates the view,
// level 2 updates it with the cache kept, and both end at level 1, which only asks for a repaint;
// level 0 means nothing to do.
void ViewerPanel::OnIdle(wxIdleEvent& event)
{
    if (viewer)
        viewer->HostIdle();
    if (refreshDisabledShown && !IsCapsLockDown()) {
        Refresh(true);
    } else if (viewer && !viewer->IsBusy()) {
        int32_t level = viewer->GetRenderRequest();
        if (level != 0 && !refreshDisabledShown && !IsCapsLockDown() && !viewer->renderFailed) {
            const wxSize size = ViewSize();
            wxRect rect(2, 2, size.x - 4, size.y - 4);
            // Showing or hiding the gauge has just changed the layout, so the render waits for the
            // next idle pass. RequestMore is needed because idle events otherwise stop until
            // another event arrives.
            if (UpdateProgressGauge()) {
                event.RequestMore();
                return;
            }
            // Read again, since the request may have changed since the first look.
            level = viewer->GetRenderRequest();
            if (level == 3) {
                if (!viewer->IsBusy()) {
                    viewer->cacheValid = 0;
                    viewer->UpdateView(rect);
                    std::lock_guard<std::recursive_mutex> lock(viewer->requestLock);
                    viewer->requestLevel = 1;
                }
            } else if (level == 2) {
                // Caps Lock may have been pressed since the test above; the render is then
                // cancelled and the request lowered, so that the repaint shows the message.
                if (IsCapsLockDown()) {
                    viewer->CancelRender();
                    std::lock_guard<std::recursive_mutex> lock(viewer->requestLock);
                    if (viewer->requestLevel == 2)
                        viewer->requestLevel = 1;
                } else if (!viewer->IsBusy()) {
                    viewer->UpdateView(rect);
                    std::lock_guard<std::recursive_mutex> lock(viewer->requestLock);
                    // Lowered only if it is still 2: a level 3 request raised during UpdateView
                    // must survive for the next pass.
                    if (viewer->requestLevel == 2)
                        viewer->requestLevel = 1;
                }
            }
            if (viewer->GetRenderRequest() == 1 && !viewer->IsBusy()) {
                // The request is cleared before the repaint is queued. Refresh only marks the
                // window, and the drawing comes later through OnPaint.
                viewer->SetRenderRequest(0);
                Refresh(true);
            }
        }
    }
    UpdateProgressGauge();
    if (viewer)
        viewer->ShowHostMessages();
}

// Answers true only when the gauge was created, shown or hidden, that is, when the layout changed.
// A mere change of its value gives false, so OnIdle does not put off rendering for it.
bool ViewerPanel::UpdateProgressGauge()
{
    if (!viewer || !viewer->ProgressChanged())
        return false;
    const uint64_t done = viewer->shownDone, total = viewer->shownTotal;
    // Both counts zero, or done having reached a known total, means there is nothing to show. A
    // zero total with some work done is still running, at an unknown length.
    if ((done == 0 && total == 0) || (total > 0 && done >= total)) {
        if (gauge && gauge->IsShown()) {
            wxSizer* box = gauge->GetContainingSizer();
            if (box) {
                // Hidden through the sizer, so that the Layout after it gives the gauge's strip
                // back to the panel.
                box->Hide(gauge);
                box->Layout();
            } else {
                gauge->Hide();
            }
            return true;
        }
        return false;
    }
    bool changed = false;
    if (!gauge) {
        // The gauge needs a sizer and a parent to sit in. A panel without them gets none, and
        // gauge stays null, so a later progress change tries again.
        wxSizer* holder = GetContainingSizer();
        wxWindow* parent = GetParent();
        if (!holder || !parent)
            return false;
        wxSizerItem* item = holder->GetItem(this);
        if (!item)
            return false;
        // These values and the index are read before Detach, which destroys the item. The new box
        // then takes over the panel's exact slot and stretch in the holder.
        const int proportion = item->GetProportion(), flags = item->GetFlag(), border = item->GetBorder();
        size_t index = 0;
        const wxSizerItemList& items = holder->GetChildren();
        for (auto* child : items) {
            if (child == item)
                break;
            ++index;
        }
        const wxPoint pos = GetPosition();
        const wxSize size = GetSize();
        gauge = new wxGauge(parent, wxID_ANY, 1000, wxDefaultPosition, wxSize(100, -1), wxGA_HORIZONTAL,
                            wxDefaultValidator, "gauge");
        auto* box = new wxBoxSizer(wxVERTICAL);
        holder->Detach(this);
        holder->Insert(index, box, proportion, flags, border);
        box->Add(this, 1, wxEXPAND, 0);
        box->Add(gauge, 0, wxEXPAND, 0);
        // Gives the box the panel's old area at once and splits it between the two, without laying
        // out the rest of the window.
        box->SetDimension(pos, size);
        box->Layout();
        changed = true;
    } else if (!gauge->IsShown()) {
        wxSizer* box = gauge->GetContainingSizer();
        if (box) {
            box->Show(gauge);
            box->Layout();
        } else {
            gauge->Show();
        }
        changed = true;
    }
    // Dividing as doubles avoids both an integer result of 0 and overflow in the multiplication:
    // 30 of 120 gives 250 on the gauge's range of 1000.
    if (total == 0)
        gauge->Pulse();
    else
        gauge->SetValue(static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 1000));
    return changed;
}

bool ViewerPanel::IsDragging(const wxMouseEvent& event) const
{
    return dragging && event.Dragging() && event.LeftIsDown();
}

void ViewerPanel::OnLeftDown(wxMouseEvent& event)
{
    const double s = viewer ? viewer->GetDisplayScale() : 1.0;
    const int32_t ox = viewer ? viewer->offsetX : 0, oy = viewer ? viewer->offsetY : 0;
    // The anchor is the mouse position minus the current offset in panel pixels. With scale 2,
    // offset 40 and a press at x = 100 it is 80; OnMotion then passes 20 at the same spot, so the
    // picture does not jump, and 30 after a move to 110.
    dragAnchorX = event.GetX() - static_cast<int32_t>(ox / s);
    dragAnchorY = event.GetY() - static_cast<int32_t>(oy / s);
    dragging = 1;
    static const wxCursor grab = MakeGrabCursor();
    SetCursor(grab);
    // Capturing keeps motion and release events coming when the mouse leaves the panel. The
    // toolkit does not allow a window to capture twice, hence the test.
    if (!HasCapture())
        CaptureMouse();
}

void ViewerPanel::OnMotion(wxMouseEvent& event)
{
    // The button state is tested besides the flag, so that a release that never arrived does not
    // leave the picture following the mouse.
    if (dragging && event.Dragging() && event.LeftIsDown() && viewer)
        viewer->SetViewOffset(event.GetX() - dragAnchorX, event.GetY() - dragAnchorY);
}

void ViewerPanel::OnLeftUp(wxMouseEvent&)
{
    // Releasing a capture that is not held is an error in the toolkit, for instance when the press
    // happened elsewhere.
    if (HasCapture()) {
        ReleaseMouse();
        static const wxCursor hand = MakeHandCursor();
        SetCursor(hand);
    }
    dragging = 0;
}

// The toolkit takes the capture away (another window grabbed it): the drag
// ends as with a release.
void ViewerPanel::OnCaptureLost(wxMouseCaptureLostEvent&)
{
    dragging = 0;
    static const wxCursor hand = MakeHandCursor();
    SetCursor(hand);
}

void ViewerPanel::OnRightDown(wxMouseEvent& event)
{
    // The menu lives on the stack, so a presenter must be done with it when it returns.
    wxMenu menu;
    ShowContextMenu(menu);
    MenuPresenter presenter;
    {
        // The presenter is copied under the lock and called after it is released. Otherwise the
        // lock would be held as long as the menu is open, and a presenter that calls
        // SetMenuPresenter would deadlock.
        std::lock_guard<std::mutex> lock(PresenterLock());
        presenter = Presenter();
    }
    if (presenter)
        presenter(*this, menu, event.GetPosition());
    else
        PopupMenu(&menu, event.GetPosition());
}

// Only fills the menu; OnRightDown shows it. The text after each tab is the shortcut displayed,
// which has to agree with the table in GetAccelerators.
void ViewerPanel::ShowContextMenu(wxMenu& menu)
{
    menu.Append(kCommandZoomIn, wxGetTranslation("Zoom In\tCtrl++"));
    menu.Append(kCommandZoomOut, wxGetTranslation("Zoom Out\tCtrl+-"));
    menu.Append(kCommandFit, wxGetTranslation("Reset Viewer\tCtrl+R"));
    menu.AppendCheckItem(kCommandShowOriginal, wxGetTranslation("Show Original\tCtrl+G"));
    menu.Check(kCommandShowOriginal, viewer && viewer->showOriginal);
    menu.Append(kCommandUndo, wxGetTranslation("Undo\tCtrl+Z"));
    menu.Append(kCommandRedo, wxGetTranslation("Redo\tCtrl+Y"));
    // Undo and redo depend on the lists of the first snapshot's set. Without a viewer, a snapshot
    // or a set, both entries are greyed out.
    const Parameters* live = viewer && !viewer->snapshots.empty() ? viewer->snapshots[0].set : nullptr;
    menu.Enable(kCommandUndo, live && !live->UndoList().empty());
    menu.Enable(kCommandRedo, live && !live->RedoList().empty());
    menu.Append(kCommandFullScreen, InFullScreen() ? wxGetTranslation("Exit Fullscreen\tCtrl+F")
                                                   : wxGetTranslation("View Fullscreen\tCtrl+F"));
}

int ViewerPanel::GetAccelerators(wxAcceleratorEntry* entries)
{
    static const int table[14][2] = {
        {'i', kCommandZoomIn},          {'o', kCommandZoomOut},           {'=', kCommandZoomIn},
        {'+', kCommandZoomIn},          {'-', kCommandZoomOut},           {WXK_ADD, kCommandZoomIn},
        {WXK_SUBTRACT, kCommandZoomOut}, {WXK_NUMPAD_ADD, kCommandZoomIn}, {WXK_NUMPAD_SUBTRACT, kCommandZoomOut},
        {'r', kCommandFit},             {'g', kCommandShowOriginal},      {'y', kCommandRedo},
        {'z', kCommandUndo},            {'f', kCommandFullScreen},
    };
    // The number 14 stands in the array bound, this loop and the return value, and all three must
    // change together when a key is added.
    for (int i = 0; i < 14; ++i)
        entries[i].Set(wxACCEL_CTRL, table[i][0], table[i][1]);
    return 14;
}

std::vector<wxAcceleratorEntry> ViewerPanel::WindowAccelerators()
{
    // GetAccelerators is virtual and is not told the size of this buffer, so an override must not
    // write more than 64 entries.
    wxAcceleratorEntry entries[64];
    const int count = GetAccelerators(entries);
    std::vector<wxAcceleratorEntry> table(entries, entries + count);
    // The loop reads the original array, so appending to the table does not disturb it. The 14
    // standard entries hold one plain "+", which makes 15 in the result.
    for (int i = 0; i < count; ++i)
        if (entries[i].GetKeyCode() == '+' && entries[i].GetFlags() == wxACCEL_CTRL)
            table.emplace_back(wxACCEL_CTRL | wxACCEL_SHIFT, '=', entries[i].GetCommand());
    return table;
}

void ViewerPanel::OnKeyDown(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE) {
        // Escape is consumed only while the top-level window is full screen; otherwise it is
        // skipped, so that a dialog can still react to it.
        auto* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(this));
        if (top && top->IsFullScreen()) {
            ExitFullScreen();
            return;
        }
    }
    event.Skip();
}

bool ViewerPanel::InFullScreen() const
{
    return fullScreen && fullScreen->frame && fullScreen->frame->IsFullScreen();
}

// Searches the sizer and its nested sizers for an item that is the panel or one of its ancestors.
// Hiding such an item would hide the panel with it.
bool ViewerPanel::Contains(wxSizer* sizer) const
{
    for (wxSizerItem* item : sizer->GetChildren()) {
        if (item->IsWindow() && WindowContains(item->GetWindow(), this))
            return true;
        if (item->IsSizer() && Contains(item->GetSizer()))
            return true;
    }
    return false;
}

// Walks the sizer tree depth first, hides what does not lead to the panel and removes borders,
// with one record per item changed. Items already hidden get no record and therefore stay hidden
// after full screen.
void ViewerPanel::EnterFullScreen(wxSizer* sizer)
{
    if (!sizer || !fullScreen)
        return;
    size_t index = 0;
    for (wxSizerItem* item : sizer->GetChildren()) {
        if (item->IsShown()) {
            if (item->IsSizer())
                EnterFullScreen(item->GetSizer());
            // The slot is recorded by index, not by item pointer: if the gauge is first created
            // during full screen, the panel's item is destroyed and a box takes the same index,
            // and the border is then restored on that box.
            FullScreenState::Hidden record{sizer, index, item->GetBorder(), false};
            const bool holdsPanel = (item->IsWindow() && WindowContains(item->GetWindow(), this)) ||
                                    (item->IsSizer() && Contains(item->GetSizer()));
            // A sizer is hidden through its items, visited above: showing it
            // again as a whole would also show items that were hidden before.
            if (!holdsPanel && !item->IsSizer()) {
                item->Show(false);
                record.hidden = true;
            }
            if (!holdsPanel)
                if (auto* group = dynamic_cast<wxStaticBoxSizer*>(item->GetSizer()))
                    if (group->GetStaticBox()->IsShown()) {
                        group->GetStaticBox()->Hide();
                        record.box = group->GetStaticBox();
                    }
            item->SetBorder(0);
            fullScreen->hidden.push_back(record);
        }
        // Hidden items are counted too, because ExitFullScreen looks items up by their position
        // among all children.
        ++index;
    }
}

void ViewerPanel::BeginFullScreen(wxTopLevelWindow* frame, wxTopLevelWindow* dialog)
{
    if (fullScreen || !frame)
        return;
    // The state must exist before EnterFullScreen is called, which does nothing without it.
    fullScreen = new FullScreenState;
    fullScreen->frame = frame;
    if (auto* d = dynamic_cast<wxDialog*>(dialog)) {
        fullScreen->window = d;
        const wxSize min = d->GetMinSize();
        fullScreen->savedMinWidth = min.x;
        fullScreen->savedMinHeight = min.y;
        fullScreen->savedAffirmativeId = d->GetAffirmativeId();
        fullScreen->savedEscapeId = d->GetEscapeId();
        d->SetAffirmativeId(wxID_NONE);
        d->SetEscapeId(wxID_NONE);
    }
    // The other items are hidden before the frame grows, and Layout afterwards gives the panel the
    // space they left.
    EnterFullScreen(frame->GetSizer());
    frame->ShowFullScreen(true, wxFULLSCREEN_ALL);
    frame->Layout();
    // With the focus here, Escape reaches OnKeyDown and can end full screen.
    SetFocus();
}

void ViewerPanel::ExitFullScreen()
{
    if (!fullScreen)
        return;
    FullScreenState* state = fullScreen;
    if (state->frame)
        state->frame->ShowFullScreen(false, wxFULLSCREEN_ALL);
    // For a plain frame window is null, the cast gives null and this part is skipped.
    if (auto* d = dynamic_cast<wxDialog*>(state->window)) {
        d->SetMinSize(wxSize(state->savedMinWidth, state->savedMinHeight));
        d->SetAffirmativeId(state->savedAffirmativeId);
        d->SetEscapeId(state->savedEscapeId);
    }
    for (const auto& record : state->hidden) {
        // Positions hold only if no sizer gained or lost items in the meantime; a record whose
        // index no longer exists is passed over.
        wxSizerItem* item = record.sizer->GetItem(record.index);
        if (!item)
            continue;
        item->SetBorder(record.border);
        // Items on the way to the panel were never hidden and only get their border back.
        if (record.hidden)
            item->Show(true);
        if (record.box)
            record.box->Show();
    }
    // Laid out once, after all items and borders are back.
    if (state->frame)
        state->frame->Layout();
    fullScreen = nullptr;
    delete state;
}

} // namespace VQ::Host::Param
