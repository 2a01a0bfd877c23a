// The window that shows a viewer's preview: paints through the viewer, pans
// with the left button, offers the viewer commands in a context menu and as
// accelerators, shows a progress gauge below itself while a background render
// reports progress, carries out the viewer's render requests when idle, and
// can take its frame to full screen.
#pragma once
#include <wx/accel.h>
#include <wx/window.h>

#include <cstdint>
#include <functional>
#include <vector>

class wxGauge;
class wxMenu;
class wxSizer;
class wxTopLevelWindow;

namespace VQ::Host::Param {

class ViewerBase;

// Command ids the panel sends to its owner.
enum ViewerCommand : int {
    kCommandFit = 5136,        // wxID_ZOOM_FIT: reset the viewer
    kCommandZoomIn = 5137,     // wxID_ZOOM_IN
    kCommandZoomOut = 5138,    // wxID_ZOOM_OUT
    kCommandUndo = 5007,       // wxID_UNDO
    kCommandRedo = 5008,       // wxID_REDO
    kCommandShowOriginal = 6001,
    kCommandSetMark = 6002,
    kCommandRevertToMark = 6003,
    kCommandFullScreen = 6005,
};

// What full screen changed, so that leaving it puts everything back.
struct FullScreenState {
    struct Hidden {
        wxSizer* sizer = nullptr;
        size_t index = 0;
        int border = 0;
        bool hidden = false;  // the item was hidden, not only unbordered
        // The group box of a box sizer whose items were hidden: the box is
        // the sizer's own window, no item of it, and stayed on the screen
        // with its title, its sizer's width kept beside the preview.
        wxWindow* box = nullptr;
    };
    // The dialog whose settings the owner changed (null for a frame).
    wxTopLevelWindow* window = nullptr;
    wxTopLevelWindow* frame = nullptr;
    int savedMinWidth = -1;
    int savedMinHeight = -1;
    // The dialog's affirmative and escape ids before full screen (dialogs).
    int savedAffirmativeId = 0;
    int savedEscapeId = 0;
    std::vector<Hidden> hidden;
};

wxCursor MakeCrosshairCursor();
wxCursor MakeHandCursor();
wxCursor MakeGrabCursor();

class ViewerPanel : public wxWindow {
public:
    ViewerPanel();
    ViewerPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "ViewerPanel");
    ~ViewerPanel() override;
    // Two-step creation after the toolkit made the object by name.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "ViewerPanel");

    virtual void ShowContextMenu(wxMenu& menu);
    // Writes the entries (room for 64) and answers their number (14).
    virtual int GetAccelerators(wxAcceleratorEntry* entries);
    // The accelerator table of the window that owns the panel: the panel's
    // entries, and the same keys as a keyboard types them where the
    // character takes Shift ("+" is Shift and "=" on a US keyboard, and the
    // toolkit then reports "=" with Shift held).
    std::vector<wxAcceleratorEntry> WindowAccelerators();
    virtual void Paint(wxDC& dc);

    bool IsDragging(const wxMouseEvent& event) const;
    bool UpdateProgressGauge();
    void EnterFullScreen(wxSizer* sizer);
    void ExitFullScreen();
    // The owner's full-screen command for a frame (or, with dialog set, for a
    // dialog, whose Enter and Esc must not end it meanwhile): makes the state,
    // hides the other items of frame's sizer tree and goes full screen.
    // Nothing when a state already exists.
    void BeginFullScreen(wxTopLevelWindow* frame, wxTopLevelWindow* dialog = nullptr);
    // The full-screen state exists and its frame is full screen.
    bool InFullScreen() const;
    // The size painting fills: the box of panel and gauge once the gauge
    // exists, else the panel's own.
    wxSize ViewSize() const;

    // Shows the context menu and answers when it is closed; the chosen
    // command reaches the panel as a menu event. Tests replace it so that no
    // menu loop waits for a human; null restores the toolkit's popup.
    using MenuPresenter = std::function<void(ViewerPanel& panel, wxMenu& menu, const wxPoint& at)>;
    static void SetMenuPresenter(MenuPresenter presenter);

    ViewerBase* viewer = nullptr;
    int32_t dragAnchorX = 0;
    int32_t dragAnchorY = 0;
    FullScreenState* fullScreen = nullptr;
    wxGauge* gauge = nullptr;
    uint8_t painting = 0;
    uint8_t refreshDisabledShown = 0;
    uint8_t dragging = 0;

protected:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnRightDown(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);

private:
    void Init();
    bool Contains(wxSizer* sizer) const;
    void DrawCentredMessage(wxDC& dc, const wxSize& size, const wxString& text);

    wxDECLARE_DYNAMIC_CLASS(ViewerPanel);
    wxDECLARE_EVENT_TABLE();
};

} // namespace VQ::Host::Param
