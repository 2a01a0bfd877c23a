// The application's main window as a photographer meets it: the frame uses
// the screen, a size change while the preview is fitted fits and centres it
// again, zoom and pan stay right after a resize, and files that cannot be
// read are named once, one line each, while the window opens with the
// others. Real windows on the test command's display (no window manager);
// message boxes are answered by the test.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
#include "ui/ParamFrame.h"
#include "ui/ViewerPanel.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

using namespace VQ::Host::App;
using VQ::Testing::PumpUntil;

namespace {

// Switches the preset list's view as its control does (0 large icons, 1
// small) and lets the list lay itself out again.
void ChoosePresetView(SkinUIApp& frame, int view)
{
    frame.presetViewRecord.value().StoreInt(view);
    wxCommandEvent e(VQ::Host::Param::EVT_PARAM_CHANGED, VQ::Host::Param::kPresetViewRecordIndex);
    e.SetInt(VQ::Host::Param::kPresetViewRecordIndex);
    frame.GetEventHandler()->ProcessEvent(e);
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
}

class Window : public VQ::Testing::AppShellTest {
protected:
    // A file holding the first bytes of the portrait: its header reads, its
    // pixels do not.
    std::string TruncatedPortrait(const std::string& name, size_t bytes)
    {
        std::ifstream in(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", std::ios::binary);
        std::string data(bytes, '\0');
        in.read(data.data(), static_cast<std::streamsize>(bytes));
        const std::string path = temp_.File(name);
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(in.gcount()));
        return path;
    }

    // The view has been laid out at the panel's present size and rendered.
    static bool Settled(SkinUIApp& frame)
    {
        Viewer& v = frame.viewer;
        if (v.IsRenderPending() || v.GetRenderRequest() != 0 || v.fit)
            return false;
        if (!RepaintedPreview(frame))
            return false;
        return v.centreX == ViewCentre(v).x;
    }
    static wxPoint ViewCentre(Viewer& v)
    {
        const wxRect r = v.ViewRect();
        return {r.x + r.width / 2, r.y + r.height / 2};
    }
    // The fitted scale of the 512 x 512 portrait in the view, never above 1,
    // and the offsets that centre it.
    static void ExpectFittedAndCentred(Viewer& v)
    {
        const wxRect r = v.ViewRect();
        const double fit = std::min({r.width / 512.0, r.height / 512.0, 1.0});
        EXPECT_NEAR(v.scale, fit, 1e-6) << r.width << " x " << r.height;
        const int shown = static_cast<int>(512 * static_cast<float>(fit));
        EXPECT_EQ(v.offsetX, (r.width - shown) / 2);
        EXPECT_EQ(v.offsetY, (r.height - shown) / 2);
        EXPECT_TRUE(v.fitted);
    }
    // The portrait's pixel (in full-image pixels) drawn at the view centre.
    static wxRealPoint ImagePointAtCentre(Viewer& v)
    {
        const wxPoint c = ViewCentre(v);
        int32_t x = 0, y = 0;
        v.MapPoint(c.x, c.y, x, y, false);
        const double o = std::min(v.scale, 1.0f);
        return {x / o, y / o};
    }
    void Resize(SkinUIApp& frame, const wxSize& size)
    {
        frame.SetSize(size);
        frame.Layout();
        ASSERT_TRUE(PumpUntil([&] { return Settled(frame); }, std::chrono::seconds(60)));
    }
};

TEST_F(Window, WithoutAWindowManagerTheFrameUsesTheScreen)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    VQ::Testing::PumpEvents();
    const wxRect area = wxDisplay(0u).GetClientArea();
    const wxSize size = frame->GetSize();
    EXPECT_GE(size.x, area.width * 9 / 10) << size.x;
    EXPECT_GE(size.y, area.height * 9 / 10) << size.y;
    // The preview panel takes what the parameter column leaves.
    wxWindow* panel = frame->FindWindow(VQ::Host::Param::kIdPreview);
    ASSERT_NE(panel, nullptr);
    EXPECT_GE(panel->GetSize().x, size.x / 2);
    EXPECT_GE(panel->GetSize().y, size.y / 2);
}

TEST_F(Window, AResizeAfterStartFitsAndCentresTheViewAgain)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    Viewer& v = frame->viewer;
    ExpectFittedAndCentred(v);
    // Smaller than the portrait, then larger again, then a shape where the
    // width decides: each size fits the whole image and centres it.
    const wxSize minimum = frame->GetMinSize();
    for (const wxSize size : {wxSize(minimum.x + 40, minimum.y), wxSize(minimum.x + 600, minimum.y + 300),
                              wxSize(minimum.x + 100, minimum.y + 500)}) {
        SCOPED_TRACE(size.x * 10000 + size.y);
        Resize(*frame, size);
        ExpectFittedAndCentred(v);
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(Window, ZoomAndPanStayRightAfterAResizeAndAZoomedViewIsKept)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    Viewer& v = frame->viewer;
    const wxSize minimum = frame->GetMinSize();
    Resize(*frame, wxSize(minimum.x + 40, minimum.y));
    ExpectFittedAndCentred(v);

    // A zoom step keeps the image point under the view centre.
    const wxRealPoint before = ImagePointAtCentre(v);
    const float fitted = v.scale;
    wxCommandEvent zoomIn(wxEVT_MENU, VQ::Host::Param::kCommandZoomIn);
    frame->GetEventHandler()->ProcessEvent(zoomIn);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    EXPECT_GT(v.scale, fitted);
    EXPECT_FALSE(v.fitted);
    const wxRealPoint after = ImagePointAtCentre(v);
    EXPECT_NEAR(after.x, before.x, 3 / fitted);
    EXPECT_NEAR(after.y, before.y, 3 / fitted);

    // A pan moves the image under the view by the drag.
    const float zoomed = v.scale;
    v.SetViewOffset(v.offsetX - 40, v.offsetY - 30);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    const wxRealPoint panned = ImagePointAtCentre(v);
    EXPECT_NEAR(panned.x - after.x, 40 / zoomed, 2 / zoomed);
    EXPECT_NEAR(panned.y - after.y, 30 / zoomed, 2 / zoomed);

    // A resize keeps the user's zoom and offset: the same image point stays
    // at the view's top left corner.
    const int32_t offsetX = v.offsetX, offsetY = v.offsetY;
    Resize(*frame, wxSize(minimum.x + 300, minimum.y + 200));
    EXPECT_FLOAT_EQ(v.scale, zoomed);
    EXPECT_EQ(v.offsetX, offsetX);
    EXPECT_EQ(v.offsetY, offsetY);
    EXPECT_FALSE(v.fitted);

    // Reset Viewer fits again, and from then on a resize fits too.
    wxCommandEvent fit(wxEVT_MENU, VQ::Host::Param::kCommandFit);
    frame->GetEventHandler()->ProcessEvent(fit);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    ExpectFittedAndCentred(v);
    Resize(*frame, wxSize(minimum.x + 40, minimum.y));
    ExpectFittedAndCentred(v);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(Window, FilesThatCannotBeReadAreNamedOnceAndTheWindowOpensWithTheOthers)
{
    const std::string good = CopyOfPortrait("good.png");
    const std::string missing = temp_.File("missing.jpg");
    const std::string empty = temp_.File("empty.png");
    std::ofstream(empty).close();
    SkinUIApp* frame = Start({missing, good, empty, missing});
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(Plugin().imagePaths, std::vector<std::string>{good});
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    // Pumped a while longer: no box comes back.
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_EQ(boxes_.size(), 1u);
    const std::string& box = boxes_[0];
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = box.find(what); at != std::string::npos; at = box.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Unable to read " + missing), 1u) << box;
    EXPECT_EQ(count("Unable to read " + empty), 1u) << box;
    EXPECT_EQ(count("\n"), 1u) << box;
    EXPECT_EQ(box.find(good), std::string::npos) << box;
}

TEST_F(Window, AFileWhosePixelsCannotBeReadIsToldOnceAndTheWindowStaysUsable)
{
    const std::string broken = TruncatedPortrait("broken.png", 4096);
    SkinUIApp* frame = Start({broken});
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->IsShown());
    PumpUntil([] { return false; }, std::chrono::seconds(2));
    // However often the window paints, one box, one line.
    frame->Refresh();
    frame->Update();
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_LE(boxes_.size(), 1u) << boxes_[0] << "\n--\n" << boxes_[1];
    if (!boxes_.empty()) {
        EXPECT_EQ(boxes_[0].find('\n'), std::string::npos) << boxes_[0];
    }
    // Cancel still ends it.
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    frame->GetEventHandler()->ProcessEvent(cancel);
    EXPECT_TRUE(PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(60)));
}

// Real key presses through the display reach the commands the README lists;
// a key the menus show belongs to the menu's command.
TEST_F(Window, KeysReachTheirCommands)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    int dialogs = 0;
    SetFileDialogHook([&](const FileDialogRequest&) {
        ++dialogs;
        return std::vector<std::string>{};
    });
    std::vector<int> received;
    frame->Bind(wxEVT_MENU, [&](wxCommandEvent& e) {
        // Only the commands of keys: the thumbnails' end comes as a menu
        // event too.
        if (e.GetId() != VQ::Host::Param::kThumbnailsReadyId)
            received.push_back(e.GetId());
        e.Skip();
    });
    wxWindow* panel = frame->FindWindow(VQ::Host::Param::kIdPreview);
    ASSERT_NE(panel, nullptr);
    frame->Raise();
    panel->SetFocus();
    VQ::Testing::PumpEvents();
    wxUIActionSimulator sim;
    sim.MouseMove(panel->GetScreenRect().GetPosition() + wxPoint(40, 40));
    VQ::Testing::PumpEvents();
    struct Key {
        int key;
        int command;
    } keys[] = {{'R', VQ::Host::Param::kCommandFit}, {'I', VQ::Host::Param::kCommandZoomIn},
                {'-', VQ::Host::Param::kCommandZoomOut}, {'O', wxID_OPEN}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        received.clear();
        for (int attempt = 0; attempt < 3 && received.empty(); ++attempt) {
            sim.Char(k.key, wxMOD_CONTROL);
            PumpUntil([&] { return !received.empty(); }, std::chrono::seconds(3));
        }
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.front(), k.command);
    }
    // Ctrl-O opens files, as the File menu says, rather than zooming out.
    EXPECT_EQ(dialogs, 1);
    SetFileDialogHook(nullptr);
}

// The preview's commands say their keys where the user looks for them.
TEST_F(Window, TheContextMenuShowsEveryCommandsKey)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    auto* panel = dynamic_cast<VQ::Host::Param::ViewerPanel*>(frame->FindWindow(VQ::Host::Param::kIdPreview));
    ASSERT_NE(panel, nullptr);
    wxMenu menu;
    panel->ShowContextMenu(menu);
    std::vector<std::string> items;
    for (const wxMenuItem* item : menu.GetMenuItems())
        items.push_back(item->GetItemLabel().utf8_string());
    for (const char* expected : {"Zoom In\tCtrl++", "Zoom Out\tCtrl+-", "Reset Viewer\tCtrl+R", "Show Original\tCtrl+G",
                                 "Undo\tCtrl+Z", "Redo\tCtrl+Y", "View Fullscreen\tCtrl+F"})
        EXPECT_NE(std::find(items.begin(), items.end(), expected), items.end()) << expected;
}

// The preset thumbnails show the photograph in view: after ">" the next
// one's (its own shape), after "<" the first one's again.
TEST_F(Window, ThePresetThumbnailsFollowTheShownPhotograph)
{
    // The second photograph: a wide crop of the portrait with red and blue
    // swapped, so that its thumbnails tell themselves apart by shape and
    // colour.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxImage portrait(wxString::FromUTF8(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png"), wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(portrait.IsOk());
    wxImage wide = portrait.GetSubImage(wxRect(0, 96, 512, 320));
    unsigned char* p = wide.GetData();
    for (int i = 0; i < wide.GetWidth() * wide.GetHeight(); ++i)
        std::swap(p[3 * i], p[3 * i + 2]);
    const std::string second = temp_.File("second.png");
    ASSERT_TRUE(wide.SaveFile(wxString::FromUTF8(second), wxBITMAP_TYPE_PNG));

    SkinUIApp* frame = Start({CopyOfPortrait("first.png"), second});
    ASSERT_NE(frame, nullptr);
    // Red over blue in the portrait's placeholder ("None"), blue over red in
    // the second one's.
    auto redOverBlue = [&] {
        wxImageList* large = frame->presetList->GetImageList(wxIMAGE_LIST_NORMAL);
        const wxImage none = large->GetBitmap(0).ConvertToImage();
        double red = 0, blue = 0;
        for (int i = 0; i < none.GetWidth() * none.GetHeight(); ++i) {
            red += none.GetData()[3 * i];
            blue += none.GetData()[3 * i + 2];
        }
        return red / std::max(blue, 1.0);
    };
    auto settled = [&](size_t applied) {
        return PumpUntil([&] { return frame->PendingThumbnails() == 0 && frame->ThumbnailsApplied() >= applied; },
                         std::chrono::seconds(120));
    };
    const size_t presets = static_cast<size_t>(frame->presetList->GetItemCount()) - 1;
    ASSERT_GT(presets, 0u);
    ASSERT_TRUE(settled(presets));
    EXPECT_EQ(frame->CurrentThumbnailGeometry().height, 160);
    const double first = redOverBlue();
    EXPECT_GT(first, 1.1);

    Press(*frame, kNextImageId);
    ASSERT_EQ(Plugin().currentImage, 1u);
    ASSERT_TRUE(settled(2 * presets));
    EXPECT_EQ(frame->CurrentThumbnailGeometry().height, 100);
    EXPECT_EQ(frame->presetList->GetImageList(wxIMAGE_LIST_NORMAL)->GetSize().y, 100);
    EXPECT_EQ(frame->presetList->GetItemCount(), static_cast<int>(presets + 1));
    EXPECT_LT(redOverBlue(), 1 / 1.1);

    Press(*frame, kPreviousImageId);
    ASSERT_EQ(Plugin().currentImage, 0u);
    ASSERT_TRUE(settled(3 * presets));
    EXPECT_EQ(frame->CurrentThumbnailGeometry().height, 160);
    EXPECT_NEAR(redOverBlue(), first, 0.02);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// Full screen is the preview alone: no strip of empty group boxes beside
// it; Ctrl-F again brings every control back where it was.
TEST_F(Window, FullScreenIsThePreviewAloneAndComesBackWhole)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    wxWindow* panel = frame->FindWindow(VQ::Host::Param::kIdPreview);
    ASSERT_NE(panel, nullptr);
    // Every window of the frame but the preview, and where each one sits.
    std::vector<wxWindow*> others;
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        for (wxWindow* child : w->GetChildren()) {
            if (child == panel || child->IsTopLevel())
                continue;
            if (child->IsShown())
                others.push_back(child);
            collect(child);
        }
    };
    collect(frame);
    ASSERT_GT(others.size(), 20u);
    std::vector<wxRect> places;
    for (wxWindow* w : others)
        places.push_back(w->GetRect());
    const wxRect before = panel->GetRect();

    wxCommandEvent full(wxEVT_MENU, VQ::Host::Param::kCommandFullScreen);
    frame->GetEventHandler()->ProcessEvent(full);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame); }, std::chrono::seconds(60)));
    const wxSize client = frame->GetClientSize();
    const wxRect shown = panel->GetRect();
    EXPECT_EQ(shown.x, 0);
    EXPECT_EQ(shown.y, 0);
    EXPECT_EQ(shown.width, client.x);
    EXPECT_GE(shown.height, client.y - 30);  // the progress gauge's row may stay below it
    for (wxWindow* w : others)
        EXPECT_FALSE(w->IsShownOnScreen()) << w->GetClassInfo()->GetClassName() << " " << w->GetLabel();

    frame->GetEventHandler()->ProcessEvent(full);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*frame) && panel->GetRect() == before; }, std::chrono::seconds(60)));
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_TRUE(others[i]->IsShownOnScreen()) << others[i]->GetLabel();
        EXPECT_EQ(others[i]->GetRect(), places[i]) << others[i]->GetLabel();
    }
}

// On a screen shorter than the parameter column (a 1280 x 800 laptop under
// GTK's metrics) the column scrolls: no control of the window is laid out
// lower than it asks to be (a check box squeezed to no height makes GTK
// complain and hides it), the bottom row stays inside the window, and the
// column's last check box is reached by scrolling. Where the screen holds
// the column the layout is the whole column, without a scroll bar.
TEST_F(Window, OnAScreenTooShortForTheColumnItScrollsAndNoControlIsSqueezed)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    VQ::Testing::PumpEvents();
    wxWindow* useGpu = frame->FindWindow(VQ::Host::Param::kIdUseGpu);
    ASSERT_NE(useGpu, nullptr);
    // Every control the window shows but the presets list (which is meant to
    // take what is left), and the column's last one.
    std::vector<wxWindow*> controls;
    wxWindow* last = nullptr;
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        for (wxWindow* child : w->GetChildren()) {
            if (child->IsTopLevel())
                continue;
            if (dynamic_cast<wxControl*>(child) && !dynamic_cast<wxListCtrl*>(child) && child->IsShown())
                controls.push_back(child);
            if (child->GetLabel() == "Use Mask For Color Correction")
                last = child;
            collect(child);
        }
    };
    collect(frame);
    ASSERT_GT(controls.size(), 30u);
    ASSERT_NE(last, nullptr);
    // What the whole window asks for (this screen holds it: nothing has given
    // way yet), and the height the column's controls ask for.
    const int needed = frame->GetSizer()->GetMinSize().y;
    auto* column = dynamic_cast<wxScrolledWindow*>(last->GetParent());
    EXPECT_NE(column, nullptr) << "the column is not in a panel that scrolls";
    const int whole = column && column->GetSizer() ? column->GetSizer()->GetMinSize().y : 0;
    // A short screen cannot give the frame the minimum it was fitted to.
    frame->SetSizeHints(wxDefaultSize);

    struct Case {
        int clientHeight;  // the frame's
        bool scrolls;
    };
    const int width = frame->GetClientSize().x;
    for (const Case c : {Case{needed + 200, false}, Case{needed - 1, true}, Case{needed - 300, true},
                         Case{needed, false}}) {
        const int height = c.clientHeight;
        SCOPED_TRACE(height);
        frame->SetClientSize(wxSize(width, height));
        // The X server answers a resize when it gets to it: on a busy machine
        // more than one round of events later.
        PumpUntil([&] { return frame->GetClientSize().y == height; }, std::chrono::seconds(20));
        ASSERT_EQ(frame->GetClientSize().y, height);
        frame->Layout();
        VQ::Testing::PumpEvents();
        // The panels inside take their sizes as the toolkit hands them out,
        // under a slow build or a loaded machine also more than one round of
        // events after the frame's. Grown from a shorter frame, the panels
        // already fit inside the new height before they have grown: only
        // the column grown to the whole of its controls says the layout has
        // come through.
        PumpUntil(
            [&] {
                return useGpu->GetRect().GetBottom() <= height - 1 &&
                       (!column || (column->GetRect().GetBottom() <= height - 1 &&
                                    (c.scrolls || column->GetRect().height == whole)));
            },
            std::chrono::seconds(20));
        for (wxWindow* w : controls)
            EXPECT_GE(w->GetSize().y, w->GetBestSize().y)
                << w->GetClassInfo()->GetClassName() << " \"" << w->GetLabel() << "\"";
        // The bottom row inside the window.
        EXPECT_LE(useGpu->GetRect().GetBottom(), height - 1);
        if (!column)
            continue;
        ASSERT_GT(whole, 400);
        const wxRect columnRect = column->GetRect();
        EXPECT_LE(columnRect.GetBottom(), height - 1);
        EXPECT_GE(column->GetVirtualSize().y, whole);
        if (c.scrolls) {
            EXPECT_LT(column->GetClientSize().y, whole);
            // Scrolled to its end, the last check box shows whole.
            column->Scroll(0, column->GetVirtualSize().y);
            VQ::Testing::PumpEvents();
            const wxRect r = last->GetRect();
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.GetBottom(), column->GetClientSize().y - 1);
            column->Scroll(0, 0);
        } else {
            EXPECT_EQ(columnRect.height, whole);
            EXPECT_GE(column->GetClientSize().y, whole);
        }
    }
}

// The title stays the program's name; "<" and ">" name the photograph they
// lead to and where it stands in the list.
TEST_F(Window, TheNavigationButtonsNameWhereTheyLead)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png"), CopyOfPortrait("b.png"), CopyOfPortrait("c.png")});
    ASSERT_NE(frame, nullptr);
    wxWindow* previous = frame->FindWindow(kPreviousImageId);
    wxWindow* next = frame->FindWindow(kNextImageId);
    ASSERT_NE(previous, nullptr);
    ASSERT_NE(next, nullptr);
    auto tip = [](wxWindow* w) { return w->GetToolTipText().utf8_string(); };
    EXPECT_EQ(tip(previous), "");
    EXPECT_EQ(tip(next), "b.png (2 of 3)");
    Press(*frame, kNextImageId);
    EXPECT_EQ(tip(previous), "a.png (1 of 3)");
    EXPECT_EQ(tip(next), "c.png (3 of 3)");
    Press(*frame, kNextImageId);
    EXPECT_EQ(tip(previous), "b.png (2 of 3)");
    EXPECT_EQ(tip(next), "");
    EXPECT_EQ(frame->GetTitle(), "Velura");
}

// The small-icon view lays the presets out in cells of the small icons,
// their labels under them; the large view comes back as it was, and the
// chosen preset stays chosen through both.
TEST_F(Window, ThePresetViewsLayOutCellsOfTheirIconSize)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return frame->PendingThumbnails() == 0; }, std::chrono::seconds(60)));
    wxListCtrl* list = frame->presetList;
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->GetItemCount(), 3);
    list->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    const wxString chosen = frame->EditedSet()->GetText(VQ::Host::Param::kFormPreset);
    auto cell = [&](long i) {
        wxRect r;
        list->GetItemRect(i, r, wxLIST_RECT_BOUNDS);
        return r;
    };
    const wxRect large = cell(1);
    EXPECT_GE(large.height, VQ::Host::Param::kThumbnailSide);
    ChoosePresetView(*frame, 0);
    ASSERT_TRUE(list->HasFlag(wxLC_SMALL_ICON));
    for (long i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A 32-pixel icon and a line or two of its label.
        EXPECT_GE(cell(i).height, VQ::Host::Param::kSmallIconSide);
        EXPECT_LE(cell(i).height, VQ::Host::Param::kSmallIconSide + 60);
        EXPECT_LE(cell(i).width, VQ::Host::Param::kThumbnailSide);
    }
    EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 2);
    EXPECT_EQ(list->GetItemText(2), chosen);
    ChoosePresetView(*frame, 1);
    EXPECT_EQ(cell(1), large);
    EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 2);
    EXPECT_EQ(frame->EditedSet()->GetText(VQ::Host::Param::kFormPreset), chosen.utf8_string());
}

} // namespace

namespace {

// A copy of the sample portrait cut to w x h (from its top-left corner) or,
// for a side above 512, the whole sample enlarged to it.
std::string CutPortrait(const std::string& path, int w, int h)
{
    FIBITMAP* whole = FreeImage_Load(FIF_PNG, (std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png").c_str());
    EXPECT_NE(whole, nullptr);
    FIBITMAP* cut = w <= 512 && h <= 512 ? FreeImage_Copy(whole, 0, 0, w, h) : FreeImage_Rescale(whole, w, h);
    FreeImage_Unload(whole);
    EXPECT_TRUE(FreeImage_Save(FIF_PNG, cut, path.c_str(), 0));
    FreeImage_Unload(cut);
    return path;
}

struct Shape {
    const char* name;
    int width, height;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class PresetLabels : public Window, public ::testing::WithParamInterface<Shape> {};

} // namespace

// Each preset's label stands under its own picture, in both views, whatever
// the photograph's shape. Read from the screen, cell by cell (each scrolled
// into view): the picture is the first band of rows at least half of whose
// width differs from the cell's paper, as tall as the thumbnail; the label
// is the first row below it with anything drawn (its text, or the highlight
// behind it). The label's top stands within a few pixels of the picture's
// bottom, across the picture's columns.
TEST_P(PresetLabels, EachLabelStandsUnderItsOwnPicture)
{
    const Shape& shape = GetParam();
    SkinUIApp* frame = Start({CutPortrait(temp_.File(std::string(shape.name) + ".png"), shape.width, shape.height)});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return frame->PendingThumbnails() == 0; }, std::chrono::seconds(60)));
    wxListCtrl* list = frame->presetList;
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->GetItemCount(), 3);
    const VQ::Host::Param::ThumbnailGeometry g = frame->CurrentThumbnailGeometry();
    ASSERT_EQ(std::max(g.width, g.height), VQ::Host::Param::kThumbnailSide);
    // The list draws its items in a window of its own inside it, at the
    // coordinates it gives for them.
    ASSERT_FALSE(list->GetChildren().empty());
    wxWindow* items = list->GetChildren().front();
    for (const int view : {1, 0, 1}) {
        SCOPED_TRACE(view ? "large icons" : "small icons");
        ChoosePresetView(*frame, view);
        const wxSize picture = view ? wxSize(g.width, g.height) : wxSize(g.smallWidth, g.smallHeight);
        for (long i = 0; i < list->GetItemCount(); ++i) {
            SCOPED_TRACE(list->GetItemText(i).utf8_string());
            list->EnsureVisible(i);
            items->Update();
            wxRect cell;
            ASSERT_TRUE(list->GetItemRect(i, cell, wxLIST_RECT_BOUNDS));
            cell.Intersect(wxRect(items->GetClientSize()));
            ASSERT_GE(cell.height, picture.y) << "the cell is not in view";
            // What the screen shows of the cell, once two looks a moment
            // apart agree (the toolkit draws a scrolled list at its next
            // frame).
            auto look = [&] {
                wxBitmap bitmap(cell.width, cell.height);
                {
                    wxClientDC window(items);
                    wxMemoryDC dc(bitmap);
                    dc.Blit(0, 0, cell.width, cell.height, &window, cell.x, cell.y);
                }
                return bitmap.ConvertToImage();
            };
            wxImage shot = look(), before;
            for (int tries = 0; tries < 30; ++tries) {
                PumpUntil([] { return false; }, std::chrono::milliseconds(100));
                before = shot;
                shot = look();
                if (std::equal(shot.GetData(), shot.GetData() + 3 * cell.width * cell.height, before.GetData()))
                    break;
            }
            // Off the paper by more than by: a photograph's light parts
            // differ little, text and highlight much.
            auto off = [&](int x, int y, int by) {
                return std::abs(shot.GetRed(x, y) - shot.GetRed(0, 0)) > by ||
                       std::abs(shot.GetGreen(x, y) - shot.GetGreen(0, 0)) > by ||
                       std::abs(shot.GetBlue(x, y) - shot.GetBlue(0, 0)) > by;
            };
            auto drawn = [&](int x, int y) { return off(x, y, 40); };
            std::vector<int> rowCount(cell.height, 0), pictureCount(cell.height, 0);
            for (int y = 0; y < cell.height; ++y)
                for (int x = 0; x < cell.width; ++x) {
                    rowCount[y] += drawn(x, y) ? 1 : 0;
                    pictureCount[y] += off(x, y, 6) ? 1 : 0;
                }
            int top = 0;
            while (top < cell.height && pictureCount[top] < picture.x / 2)
                ++top;
            ASSERT_LT(top, cell.height) << "no picture in the cell";
            const int bottom = top + picture.y;  // the first row below it
            int label = bottom;
            while (label < cell.height && rowCount[label] == 0)
                ++label;
            ASSERT_LT(label, cell.height) << "no label under the picture: cell " << cell.y << "+" << cell.height
                                          << " in a list " << list->GetClientSize().y << " high";
            EXPECT_LE(label - bottom, 14) << "the label stands " << label - bottom << " pixels below its picture";
            int left = cell.width, right = -1, pictureLeft = cell.width, pictureRight = -1;
            // The label's columns over its rows (down to the first empty
            // row), the picture's over its middle row.
            for (int y = label; y < cell.height && rowCount[y] > 0; ++y)
                for (int x = 0; x < cell.width; ++x)
                    if (drawn(x, y))
                        left = std::min(left, x), right = std::max(right, x);
            for (int x = 0; x < cell.width; ++x)
                if (drawn(x, top + picture.y / 2))
                    pictureLeft = std::min(pictureLeft, x), pictureRight = std::max(pictureRight, x);
            EXPECT_LT(left, pictureRight) << "the label is beside its picture: label " << left << ".." << right
                                          << " at row " << label << ", picture " << pictureLeft << ".."
                                          << pictureRight << " rows " << top << ".." << bottom;
            EXPECT_GT(right, pictureLeft) << "the label is beside its picture";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photographs, PresetLabels,
                         ::testing::Values(Shape{"Landscape", 512, 320}, Shape{"Portrait", 320, 512},
                                           Shape{"Square", 512, 512}, Shape{"WideLandscape", 1024, 400}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The application's zoom field, laid out in the maximised window, shows its
// value whole at every zoom the window offers and at 1600.00: the width the
// toolkit says its entry needs for the text fits the field.
TEST_F(Window, TheZoomFieldShowsItsWholeValue)
{
    SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
    ASSERT_NE(frame, nullptr);
    auto* zoomText = dynamic_cast<wxTextCtrl*>(frame->FindWindow(VQ::Host::Param::kIdZoomText));
    ASSERT_NE(zoomText, nullptr);
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    for (const char* text : {"100.00", "800.00", "1600.00", "12.50"}) {
        SCOPED_TRACE(text);
        const int extent = zoomText->GetTextExtent(text).x;
        EXPECT_LE(zoomText->GetSizeFromTextSize(extent).x, zoomText->GetSize().x)
            << "\"" << text << "\" is " << extent << " pixels wide";
    }
    EXPECT_EQ(zoomText->GetValue(), wxString::Format("%.2f", frame->viewer.zoom.value().d[0]));
}
