// The viewer panel on a real display: painting through the viewer and the
// status frame, panning with the mouse, the context menu and accelerators,
// the progress gauge, full screen, and the idle handler that carries out the
// viewer's render requests.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/AppHost.h"
#include "ui/Viewer.h"
#include "ui/ViewerPanel.h"
#include "support/FakeViewerHost.h"
#include "support/ui/WxTestSupport.h"

using VQ::Host::App::Layer;
using VQ::Host::Param::Parameters;
using VQ::Host::Param::ViewerPanel;
using VQ::Testing::PumpEvents;
using VQ::Testing::PumpUntil;

namespace {

using FakeHost = VQ::Testing::FakeViewerHost;
using VQ::Testing::Gate;
using VQ::Testing::LockHolder;

// A view routine in miniature: it fills its rectangle with one colour and
// reports a chosen status; laid out while the viewer is free it queues one
// render of the current snapshot, while busy it asks to be run again.
class PanelViewer : public VQ::Host::Param::Viewer<VQ::Host::App::Host> {
public:
    PanelViewer(FakeHost* h, Parameters* set, ViewerPanel* p) : Viewer(h, set, p)
    {
        working.main.Allocate({0, 0, 8, 8}, 8);
        ResultLayer(0).Allocate({0, 0, 8, 8}, 8);
    }
    ~PanelViewer() override { StopRenderThread(true); }

    void UpdateView(wxRect& rect) override
    {
        ++updates;
        lastRect = rect;
        std::unique_lock<std::recursive_mutex> hold(viewerLock, std::try_to_lock);
        if (!hold.owns_lock()) {
            RequestRender(2);
            return;
        }
        if (!snapshots[current].changed)
            return;
        RenderJob job;
        job.kind = 1;
        job.set = *snapshots[0].set;
        job.rect = {0, 0, 8, 8};
        job.input = &working;
        job.target = &ResultLayer(current);
        if (IsThreaded())
            QueueRenderJob(job);
        else
            RunJobNow(job);
        SetSnapshotChanged(current, false);
    }
    void PaintView(wxRect& rect, wxDC& dc, int& s) override
    {
        ++paints;
        rect.Deflate(inset);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(fill));
        dc.DrawRectangle(rect);
        s = status;
    }

    int updates = 0;
    int paints = 0;
    int inset = 10;
    int status = 0;
    wxRect lastRect;
    wxColour fill{0, 200, 0};
};

// A frame with a row: button, panel, and a nested sizer holding a button.
struct Window {
    Window(wxSize size = wxSize(300, 200))
    {
        frame = new wxFrame(nullptr, wxID_ANY, "viewer", wxDefaultPosition, wxSize(600, 400));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        left = new wxButton(frame, wxID_ANY, "left");
        panel = new ViewerPanel(frame, wxID_ANY, wxDefaultPosition, size);
        auto* nested = new wxBoxSizer(wxVERTICAL);
        right = new wxButton(frame, wxID_ANY, "right");
        nested->Add(right, 0, wxALL, 7);
        row->Add(left, 0, wxALL, 5);
        row->Add(panel, 1, wxEXPAND | wxALL, 3);
        row->Add(nested, 0, wxALL, 4);
        frame->SetSizer(row);
        viewer = std::make_unique<PanelViewer>(&host, &live, panel);
        panel->viewer = viewer.get();
        // The window system's first paint of the panel comes when the X
        // server gets to it, at any later round of events: it is waited for
        // here, so that a test's own paints and counts are its own. (Shown
        // on the screen in the toolkit's sense is true at once.)
        auto exposed = std::make_shared<bool>(false);
        panel->Bind(wxEVT_PAINT, [exposed](wxPaintEvent& e) {
            *exposed = true;
            e.Skip();
        });
        frame->Show();
        frame->Layout();
        EXPECT_TRUE(PumpUntil([&] { return *exposed; }));
        PumpEvents();
    }
    ~Window()
    {
        viewer->StopRenderThread(false);
        viewer.reset();
        frame->Destroy();
        PumpEvents();
        VQ::Host::Param::SetCapsLockQuery(nullptr);
        ViewerPanel::SetMenuPresenter(nullptr);
    }
    void Idle()
    {
        wxIdleEvent idle;
        panel->ProcessWindowEvent(idle);
    }

    FakeHost host;
    Parameters live;
    wxFrame* frame;
    wxButton* left;
    wxButton* right;
    ViewerPanel* panel;
    std::unique_ptr<PanelViewer> viewer;
};

// Paints the panel into a bitmap of its view size.
wxImage PaintToImage(ViewerPanel& panel)
{
    const wxSize size = panel.ViewSize();
    wxBitmap bitmap(size.x, size.y, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        panel.Paint(dc);
    }
    return bitmap.ConvertToImage();
}

wxColour At(const wxImage& image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

TEST(ViewerPanel, IsRegisteredByNameWithTheOpenHandCursor)
{
    wxObject* made = wxCreateDynamicObject("ViewerPanel");
    ASSERT_NE(made, nullptr);
    auto* panel = dynamic_cast<ViewerPanel*>(made);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->viewer, nullptr);
    EXPECT_EQ(panel->gauge, nullptr);
    EXPECT_EQ(panel->dragging, 0);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "made by name");
    ASSERT_TRUE(panel->Create(frame, wxID_ANY, wxDefaultPosition, wxSize(50, 40)));
    EXPECT_TRUE(panel->GetCursor().IsOk());
    frame->Destroy();
    PumpEvents();
    for (const wxCursor& c :
         {VQ::Host::Param::MakeHandCursor(), VQ::Host::Param::MakeGrabCursor(), VQ::Host::Param::MakeCrosshairCursor()})
        EXPECT_TRUE(c.IsOk());
}

TEST(ViewerPanel, PaintsThePictureBlackBandsAndTheStatusFrame)
{
    Window w;
    const wxSize size = w.panel->ViewSize();
    // Status 0: the picture inside, black around it, a grey frame two pixels
    // outside the picture.
    wxImage image = PaintToImage(*w.panel);
    const wxRect picture(12, 12, size.x - 24, size.y - 24);  // {2,2,w-4,h-4} less the fake's inset
    EXPECT_EQ(At(image, picture.x + 5, picture.y + 5), wxColour(0, 200, 0));
    EXPECT_EQ(At(image, size.x / 2, 5), *wxBLACK);
    EXPECT_EQ(At(image, 1, size.y / 2), *wxBLACK);
    EXPECT_EQ(At(image, size.x - 1, size.y - 1), *wxBLACK);
    const wxColour grey = At(image, picture.x - 2, size.y / 2);
    EXPECT_NE(grey, *wxBLACK);
    EXPECT_EQ(grey.Red(), grey.Green());
    EXPECT_EQ(At(image, picture.x - 1, size.y / 2), *wxBLACK);

    // Status 1: a yellow frame and "Original" at the top right.
    w.viewer->status = 1;
    image = PaintToImage(*w.panel);
    EXPECT_EQ(At(image, picture.x - 2, size.y / 2), wxColour(255, 255, 0));
    bool labelled = false;
    // Inside the picture, clear of the frame lines.
    for (int y = 12; y < 30 && !labelled; ++y)
        for (int x = size.x - 60; x < size.x - 14; ++x)
            if (At(image, x, y) == wxColour(255, 255, 0))
                labelled = true;
    EXPECT_TRUE(labelled);

    // Status 2 and 3: cyan and red.
    w.viewer->status = 2;
    image = PaintToImage(*w.panel);
    EXPECT_EQ(At(image, picture.x - 2, size.y / 2), *wxCYAN);
    w.viewer->status = 3;
    image = PaintToImage(*w.panel);
    EXPECT_EQ(At(image, picture.x - 2, size.y / 2), *wxRED);
}

TEST(ViewerPanel, ATinyPanelIsOnlyBlack)
{
    Window w(wxSize(15, 300));
    w.frame->SetSizer(nullptr);  // keep the panel at its given size
    w.panel->SetSize(15, 300);
    w.viewer->paints = 0;
    const wxImage image = PaintToImage(*w.panel);
    ASSERT_EQ(image.GetWidth(), 15);
    for (int y = 0; y < image.GetHeight(); y += 7)
        for (int x = 0; x < image.GetWidth(); ++x)
            ASSERT_EQ(At(image, x, y), *wxBLACK) << x << "," << y << " " << At(image, x, y).GetAsString(wxC2S_CSS_SYNTAX);
    EXPECT_EQ(w.viewer->paints, 0);
}

TEST(ViewerPanel, CapsLockAndAFailedRenderShowARedMessageOnBlack)
{
    Window w;
    bool caps = true;
    VQ::Host::Param::SetCapsLockQuery([&] { return caps; });
    w.viewer->paints = 0;
    wxImage image = PaintToImage(*w.panel);
    EXPECT_EQ(w.panel->refreshDisabledShown, 1);
    EXPECT_EQ(w.viewer->paints, 0);
    const wxSize size = w.panel->ViewSize();
    int red = 0, minX = size.x, maxX = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const wxColour c = At(image, x, y);
            if (c.Red() > 128 && c.Green() < 64) {
                ++red;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
        }
    EXPECT_GT(red, 20);
    // Centred: the text's margins on both sides differ by little.
    EXPECT_LE(std::abs(minX - (size.x - 1 - maxX)), 4);

    // Releasing the key repaints at the next idle event, with no request.
    caps = false;
    w.viewer->SetRenderRequest(0);
    w.Idle();
    ASSERT_TRUE(PumpUntil([&] { return w.panel->refreshDisabledShown == 0 && w.viewer->paints > 0; }));

    w.viewer->renderFailed = 1;
    const int before = w.viewer->paints;
    image = PaintToImage(*w.panel);
    EXPECT_EQ(w.viewer->paints, before);
    EXPECT_EQ(At(image, 3, 3), *wxBLACK);
}

TEST(ViewerPanel, DraggingMovesThePictureOnePixelPerMousePixel)
{
    Window w;
    w.viewer->offsetX = 5;
    w.viewer->offsetY = -7;
    auto send = [&](wxEventType type, int x, int y, bool left) {
        wxMouseEvent e(type);
        e.SetPosition(wxPoint(x, y));
        e.m_leftDown = left;
        e.SetEventObject(w.panel);
        w.panel->ProcessWindowEvent(e);
    };
    send(wxEVT_LEFT_DOWN, 50, 40, true);
    EXPECT_EQ(w.panel->dragging, 1);
    EXPECT_EQ(w.panel->dragAnchorX, 45);
    EXPECT_EQ(w.panel->dragAnchorY, 47);
    EXPECT_TRUE(w.panel->HasCapture());
    send(wxEVT_MOTION, 60, 55, true);
    EXPECT_EQ(w.viewer->offsetX, 15);
    EXPECT_EQ(w.viewer->offsetY, 8);
    // Outside the panel (the mouse is captured) the drag goes on.
    send(wxEVT_MOTION, -30, 900, true);
    EXPECT_EQ(w.viewer->offsetX, -75);
    EXPECT_EQ(w.viewer->offsetY, 853);
    wxMouseEvent probe(wxEVT_MOTION);
    probe.m_leftDown = true;
    EXPECT_TRUE(w.panel->IsDragging(probe));
    send(wxEVT_LEFT_UP, -30, 900, false);
    EXPECT_EQ(w.panel->dragging, 0);
    EXPECT_FALSE(w.panel->HasCapture());
    // A motion without the button moves nothing.
    send(wxEVT_MOTION, 0, 0, false);
    EXPECT_EQ(w.viewer->offsetX, -75);
}

struct MenuItemState {
    int id;
    std::string label;
    bool enabled, checked;
};

TEST(ViewerPanel, TheContextMenuOffersTheViewerCommandsAndSendsTheChoice)
{
    Window w;
    std::vector<MenuItemState> items;
    int choice = VQ::Host::Param::kCommandZoomIn;
    ViewerPanel::SetMenuPresenter([&](ViewerPanel& panel, wxMenu& menu, const wxPoint&) {
        items.clear();
        for (wxMenuItem* item : menu.GetMenuItems())
            items.push_back({item->GetId(), item->GetItemLabel().utf8_string(), item->IsEnabled(),
                             item->IsCheckable() && item->IsChecked()});
        wxCommandEvent chosen(wxEVT_MENU, choice);
        chosen.SetEventObject(&panel);
        panel.ProcessWindowEvent(chosen);
    });
    std::vector<int> received;
    w.frame->Bind(wxEVT_MENU, [&](wxCommandEvent& e) { received.push_back(e.GetId()); });
    auto rightClick = [&] {
        wxMouseEvent e(wxEVT_RIGHT_DOWN);
        e.SetPosition(wxPoint(20, 20));
        w.panel->ProcessWindowEvent(e);
    };
    rightClick();
    const std::vector<std::pair<int, std::string>> want = {
        {5137, "Zoom In\tCtrl++"},     {5138, "Zoom Out\tCtrl+-"}, {5136, "Reset Viewer\tCtrl+R"},
        {6001, "Show Original\tCtrl+G"}, {5007, "Undo\tCtrl+Z"},    {5008, "Redo\tCtrl+Y"},
        {6005, "View Fullscreen\tCtrl+F"},
    };
    ASSERT_EQ(items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(items[i].id, want[i].first);
        EXPECT_EQ(items[i].label, want[i].second);
    }
    EXPECT_FALSE(items[3].checked);
    EXPECT_FALSE(items[4].enabled);  // nothing to undo
    EXPECT_FALSE(items[5].enabled);  // nothing to redo
    EXPECT_EQ(received, std::vector<int>{5137});

    w.live.Add(VQ::Host::Param::MakeNumber(VQ::Host::Param::Label("Amount"), 10, 0, 100, 0));
    w.live.RecordUndo(0);
    w.live.SetNumberRaw(30, 0);
    w.viewer->showOriginal = 1;
    choice = VQ::Host::Param::kCommandShowOriginal;
    rightClick();
    EXPECT_TRUE(items[3].checked);
    EXPECT_TRUE(items[4].enabled);
    EXPECT_FALSE(items[5].enabled);
    ASSERT_TRUE(w.live.Undo());
    rightClick();
    EXPECT_FALSE(items[4].enabled);
    EXPECT_TRUE(items[5].enabled);
    EXPECT_EQ(received, (std::vector<int>{5137, 6001, 6001}));
}

TEST(ViewerPanel, AcceleratorsAreFourteenCtrlKeys)
{
    Window w;
    wxAcceleratorEntry entries[64];
    ASSERT_EQ(w.panel->GetAccelerators(entries), 14);
    const std::vector<std::pair<int, int>> want = {
        {'i', 5137},        {'o', 5138},         {'=', 5137},           {'+', 5137},
        {'-', 5138},        {WXK_ADD, 5137},     {WXK_SUBTRACT, 5138},  {WXK_NUMPAD_ADD, 5137},
        {WXK_NUMPAD_SUBTRACT, 5138}, {'r', 5136}, {'g', 6001},          {'y', 5008},
        {'z', 5007},        {'f', 6005},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(entries[i].GetFlags(), wxACCEL_CTRL) << i;
        EXPECT_EQ(entries[i].GetKeyCode(), want[i].first) << i;
        EXPECT_EQ(entries[i].GetCommand(), want[i].second) << i;
    }
}

TEST(ViewerPanel, TheGaugeShowsWhileARenderReportsProgressAndGoesAfter)
{
    Window w;
    ASSERT_TRUE(w.viewer->StartRenderThread());
    const wxSize before = w.panel->GetSize();
    {
        LockHolder render(w.viewer->viewerLock);
        w.viewer->worker.progress.Set(0, 250, 1000);
        EXPECT_TRUE(w.panel->UpdateProgressGauge());
        ASSERT_NE(w.panel->gauge, nullptr);
        EXPECT_EQ(w.panel->gauge->GetName(), "gauge");
        EXPECT_TRUE(w.panel->gauge->IsShown());
        EXPECT_EQ(w.panel->gauge->GetRange(), 1000);
        EXPECT_EQ(w.panel->gauge->GetValue(), 250);
        // Panel and gauge share the panel's old place; painting fills both.
        EXPECT_EQ(w.panel->ViewSize(), before);
        EXPECT_LT(w.panel->GetSize().y, before.y);
        w.viewer->worker.progress.Set(0, 1000 * 2 / 3, 1000);
        EXPECT_FALSE(w.panel->UpdateProgressGauge());  // shown already: only the value moves
        EXPECT_EQ(w.panel->gauge->GetValue(), 666);
        // Steps without a total make it pulse.
        w.viewer->worker.progress.Set(0, 0, 0);
        w.viewer->worker.progress.Report(0);
        EXPECT_FALSE(w.panel->UpdateProgressGauge());
        EXPECT_TRUE(w.panel->gauge->IsShown());
        // Done reaching total hides it.
        w.viewer->worker.progress.Set(0, 9, 9);
        EXPECT_TRUE(w.panel->UpdateProgressGauge());
        EXPECT_FALSE(w.panel->gauge->IsShown());
        w.viewer->worker.progress.Set(0, 1, 9);
        EXPECT_TRUE(w.panel->UpdateProgressGauge());
        EXPECT_TRUE(w.panel->gauge->IsShown());
    }
    // The render is over: the idle handler takes the gauge away.
    w.Idle();
    EXPECT_FALSE(w.panel->gauge->IsShown());
    EXPECT_EQ(w.viewer->shownDone, 0u);
    EXPECT_EQ(w.panel->GetSize().y, before.y);
}

TEST(ViewerPanel, FullScreenHidesTheOtherItemsAndEscPutsThemBack)
{
    Window w;
    w.panel->BeginFullScreen(w.frame);
    ASSERT_NE(w.panel->fullScreen, nullptr);
    EXPECT_FALSE(w.left->IsShown());
    EXPECT_FALSE(w.right->IsShown());
    EXPECT_TRUE(w.panel->IsShown());
    wxSizer* row = w.frame->GetSizer();
    EXPECT_EQ(row->GetItem(w.panel)->GetBorder(), 0);
    EXPECT_EQ(row->GetItem(size_t(2))->GetBorder(), 0);
    EXPECT_EQ(w.right->GetContainingSizer()->GetItem(w.right)->GetBorder(), 0);
    // Our own bookkeeping says full screen; no window manager confirms it.
    EXPECT_EQ(w.panel->fullScreen->frame, w.frame);
    // A second command while the state exists changes nothing.
    w.panel->BeginFullScreen(w.frame);

    wxKeyEvent esc(wxEVT_KEY_DOWN);
    esc.m_keyCode = WXK_ESCAPE;
    esc.SetEventObject(w.panel);
    const bool fullScreenNow = w.frame->IsFullScreen();
    const bool consumed = w.panel->ProcessWindowEvent(esc);
    if (fullScreenNow) {
        EXPECT_TRUE(consumed);
    } else {
        // The toolkit did not take the frame full screen here: leave through
        // the command instead.
        w.panel->ExitFullScreen();
    }
    EXPECT_EQ(w.panel->fullScreen, nullptr);
    EXPECT_TRUE(w.left->IsShown());
    EXPECT_TRUE(w.right->IsShown());
    EXPECT_EQ(row->GetItem(w.left)->GetBorder(), 5);
    EXPECT_EQ(row->GetItem(w.panel)->GetBorder(), 3);
    EXPECT_EQ(row->GetItem(size_t(2))->GetBorder(), 4);
    EXPECT_EQ(w.right->GetContainingSizer()->GetItem(w.right)->GetBorder(), 7);

    // Outside full screen Esc goes on to the other handlers.
    wxKeyEvent again(wxEVT_KEY_DOWN);
    again.m_keyCode = WXK_ESCAPE;
    again.SetEventObject(w.panel);
    EXPECT_FALSE(w.panel->ProcessWindowEvent(again));
}

TEST(ViewerPanel, TheIdleHandlerActsOnTheRequestLevel)
{
    Window w;
    w.viewer->SetSnapshotChanged(0, false);
    const wxSize size = w.panel->ViewSize();

    // 1: a repaint only.
    w.viewer->RequestRender(1);
    w.Idle();
    EXPECT_EQ(w.viewer->GetRenderRequest(), 0);
    EXPECT_EQ(w.viewer->updates, 0);

    // 2: the view is updated on the view rectangle, then repainted.
    w.viewer->RequestRender(2);
    w.Idle();
    EXPECT_EQ(w.viewer->updates, 1);
    EXPECT_EQ(w.viewer->lastRect, wxRect(2, 2, size.x - 4, size.y - 4));
    EXPECT_EQ(w.viewer->GetRenderRequest(), 0);

    // 3: the cache goes first.
    w.viewer->cacheValid = 1;
    w.viewer->RequestRender(3);
    w.Idle();
    EXPECT_EQ(w.viewer->updates, 2);
    EXPECT_EQ(w.viewer->cacheValid, 0);
    EXPECT_EQ(w.viewer->GetRenderRequest(), 0);

    // Busy: the request waits.
    ASSERT_TRUE(w.viewer->StartRenderThread());
    {
        LockHolder render(w.viewer->viewerLock);
        w.viewer->RequestRender(2);
        w.Idle();
        EXPECT_EQ(w.viewer->updates, 2);
        EXPECT_EQ(w.viewer->GetRenderRequest(), 2);
    }
    // Caps Lock down or a failed render: the request waits too.
    bool caps = true;
    VQ::Host::Param::SetCapsLockQuery([&] { return caps; });
    w.Idle();
    EXPECT_EQ(w.viewer->GetRenderRequest(), 2);
    caps = false;
    w.viewer->renderFailed = 1;
    w.Idle();
    EXPECT_EQ(w.viewer->GetRenderRequest(), 2);
    w.viewer->renderFailed = 0;
    w.Idle();
    EXPECT_EQ(w.viewer->updates, 3);
    EXPECT_EQ(w.viewer->GetRenderRequest(), 0);

    // Collected render errors are shown from here.
    std::vector<std::string> shown;
    w.host.messageBox = [&](const std::string& text, const std::string& caption, uint32_t) {
        shown.push_back(caption + ": " + text);
        return 1;
    };
    w.host.AddMessage("Render Failed: Out of memory");
    w.Idle();
    EXPECT_EQ(shown, std::vector<std::string>{"Error: Render Failed: Out of memory"});
    w.Idle();
    EXPECT_EQ(shown.size(), 1u);
}

TEST(ViewerPanel, AHundredChangesDuringARenderCostAtMostTwoRenders)
{
    Window w;
    Gate gate;
    std::atomic<bool> started{false};
    w.host.onRender = [&](FakeHost&, Layer&) {
        started = true;
        gate.Wait();
    };
    ASSERT_TRUE(w.viewer->StartRenderThread());
    for (int i = 0; i < 100; ++i) {
        w.viewer->SetSnapshotChanged(0, true);
        w.viewer->Refresh(false);
        if (i == 0) {
            ASSERT_TRUE(PumpUntil([&] { return started.load(); }));
        }
    }
    EXPECT_EQ(w.viewer->GetRenderRequest(), 2);
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] {
        w.Idle();
        return w.viewer->GetRenderRequest() == 0 && !w.viewer->IsBusy();
    }));
    EXPECT_LE(w.host.renders.load(), 2);
    EXPECT_GE(w.host.renders.load(), 1);
    EXPECT_EQ(w.viewer->snapshots[0].changed, 0);
}

TEST(ViewerPanel, PaintEventsDrawThroughTheViewerUnlessDetached)
{
    Window w;
    w.viewer->paints = 0;
    w.panel->Refresh();
    w.panel->Update();
    ASSERT_TRUE(PumpUntil([&] { return w.viewer->paints > 0; }));
    // On screen: the fake's green inside the frame.
    wxClientDC dc(w.panel);
    const wxSize size = w.panel->GetClientSize();
    wxBitmap shot(size.x, size.y);
    wxMemoryDC mem(shot);
    ASSERT_TRUE(PumpUntil([&] {
        mem.Blit(0, 0, size.x, size.y, &dc, 0, 0);
        wxColour c;
        mem.GetPixel(size.x / 2, size.y / 2, &c);
        return c == wxColour(0, 200, 0);
    }));
    mem.SelectObject(wxNullBitmap);

    // Inside the view routine, or detached, a paint draws nothing.
    w.viewer->inRender = 1;
    const int before = w.viewer->paints;
    w.panel->Refresh();
    w.panel->Update();
    PumpEvents();
    EXPECT_EQ(w.viewer->paints, before);
    w.viewer->inRender = 0;
    w.viewer->StopRenderThread(false);
    EXPECT_EQ(w.panel->viewer, nullptr);
    // A viewer that goes first leaves the panel without it too.
    w.panel->viewer = w.viewer.get();
    {
        FakeHost host;
        Parameters set;
        auto other = std::make_unique<PanelViewer>(&host, &set, w.panel);
        w.panel->viewer = other.get();
    }
    EXPECT_EQ(w.panel->viewer, nullptr);
    w.Idle();  // nothing to call
    w.panel->Refresh();
    w.panel->Update();
    PumpEvents();
    EXPECT_EQ(w.viewer->paints, before);
}

} // namespace

namespace {

// Real key presses through the display: the frame carries the panel's
// accelerators and the command ids reach the frame.
TEST(ViewerPanel, AcceleratorKeysSendTheCommandIds)
{
    Window w;
    wxAcceleratorEntry entries[64];
    const int n = w.panel->GetAccelerators(entries);
    w.frame->SetAcceleratorTable(wxAcceleratorTable(n, entries));
    std::vector<int> received;
    w.frame->Bind(wxEVT_MENU, [&](wxCommandEvent& e) { received.push_back(e.GetId()); });
    // Away from where other test programs' windows open on a shared display:
    // with no window manager the keys go to the window under the pointer.
    w.frame->Move(1250, 650);
    w.frame->Raise();
    w.panel->SetFocus();
    PumpEvents();
    wxUIActionSimulator sim;
    sim.MouseMove(w.panel->GetScreenRect().GetPosition() + wxPoint(20, 20));
    PumpEvents();
    const std::vector<std::pair<int, int>> keys = {
        {'I', 5137}, {'O', 5138}, {WXK_NUMPAD_ADD, 5137}, {'R', 5136}, {'G', 6001}, {'Z', 5007}, {'F', 6005},
    };
    for (const auto& [key, id] : keys) {
        received.clear();
        for (int attempt = 0; attempt < 3 && received.empty(); ++attempt) {
            sim.Char(key, wxMOD_CONTROL);
            PumpUntil([&] { return !received.empty(); }, std::chrono::seconds(3));
        }
        ASSERT_FALSE(received.empty()) << key;
        EXPECT_EQ(received.front(), id) << key;
    }
}

} // namespace

namespace {

// Refresh: without the thread only a repaint; with it a changed snapshot is
// laid out at once, unless the live set has an update open (then the idle
// handler does it later); Caps Lock cancels instead.
TEST(ViewerPanel, RefreshLaysOutAChangedSnapshotOrDefersIt)
{
    Window w;
    w.viewer->SetSnapshotChanged(0, true);
    w.viewer->Refresh(false);
    EXPECT_EQ(w.viewer->updates, 0);  // no thread: a repaint

    ASSERT_TRUE(w.viewer->StartRenderThread());
    w.viewer->SetRenderRequest(0);
    {
        Parameters::UpdateScope open(w.live);
        w.viewer->Refresh(false);
        EXPECT_EQ(w.viewer->updates, 0);
        EXPECT_EQ(w.viewer->GetRenderRequest(), 2);
    }
    w.viewer->SetRenderRequest(0);
    w.viewer->Refresh(false);
    EXPECT_EQ(w.viewer->updates, 1);
    const wxSize size = w.panel->ViewSize();
    EXPECT_EQ(w.viewer->lastRect, wxRect(2, 2, size.x - 4, size.y - 4));
    // Forced, or nothing changed: a repaint only.
    w.viewer->SetSnapshotChanged(0, true);
    w.viewer->Refresh(true);
    EXPECT_EQ(w.viewer->updates, 1);

    VQ::Host::Param::SetCapsLockQuery([] { return true; });
    w.viewer->worker.progress.cancelled = 0;
    w.viewer->Refresh(false);
    EXPECT_EQ(w.viewer->updates, 1);
    EXPECT_EQ(w.viewer->worker.progress.cancelled.load(), 1);
}

} // namespace
