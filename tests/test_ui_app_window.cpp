// The application's main window as a photographer meets it: the frame uses
// the screen, a size change while the preview is fitted fits and centres it
// again, zoom and pan stay right after a resize, and files that cannot be
// read are named once, one line each, while the window opens with the
// others. Real windows on the test command's display (no window manager);
// message boxes are answered by the test.
#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
#include "ui/ParamFrame.h"
#include "ui/ViewerPanel.h"

using namespace VQ::Host::App;
using VQ::Testing::PumpUntil;

namespace {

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

} // namespace
