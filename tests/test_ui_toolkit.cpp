// The window tests' own ground: a real top-level window shows on the display
// the test command provides, and its client area paints what we draw.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>

#include "support/ui/WxTestSupport.h"

TEST(UiToolkit, FrameShowsAndPaintsOnTheDisplay)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "probe", wxDefaultPosition, wxSize(200, 120));
    frame->SetBackgroundColour(wxColour(10, 200, 30));
    frame->Show();
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return frame->IsShownOnScreen(); }));
    frame->Refresh();
    frame->Update();
    VQ::Testing::PumpEvents();

    // Read the window back from the screen.
    wxClientDC dc(frame);
    const wxSize size = frame->GetClientSize();
    ASSERT_GT(size.x, 0);
    wxBitmap shot(size.x, size.y);
    wxMemoryDC mem(shot);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] {
        mem.Blit(0, 0, size.x, size.y, &dc, 0, 0);
        wxColour c;
        mem.GetPixel(size.x / 2, size.y / 2, &c);
        return c == wxColour(10, 200, 30);
    }));
    mem.SelectObject(wxNullBitmap);
    frame->Destroy();
    VQ::Testing::PumpEvents();
}
