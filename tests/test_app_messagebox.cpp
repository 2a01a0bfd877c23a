// The message box's flag word and answers, and the web-address launcher.
#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/toplevel.h>
#include <wx/string.h>

#include "ui/MessageBox.h"

namespace {

// Checks how a flag word becomes a wx style and how a wx answer becomes 1, 2 or 3, first through
// the plain functions and then through a whole ShowMessageBox call. The dialog and the browser are
// replaced by lambdas that record their arguments and return a chosen answer. Those lambdas hold
// references to locals of the test, so each test puts nullptr back before its locals end.
TEST(MessageBox, StyleOfTheFlagWord)
{
    struct Case {
        uint32_t flags;
        bool parent;
        long style;
    };
    const Case cases[] = {
        {0x1, true, wxOK | wxICON_NONE},
        {0x3, true, wxOK | wxICON_NONE}, // bit 0 wins over bit 1
        {0x5, true, wxOK | wxCANCEL | wxICON_NONE},
        {0x2, true, wxYES_NO | wxICON_NONE},
        {0x26, true, wxYES_NO | wxCANCEL | wxNO_DEFAULT | wxICON_NONE},
        {0x0, true, wxOK | wxICON_NONE},
        {0x2001, true, wxOK | wxICON_ERROR},
        {0x3001, true, wxOK | wxICON_WARNING}, // warning wins over error
        {0x8001, true, wxOK | wxICON_INFORMATION},
        {VQ::kInformationBox, true, wxOK | wxICON_INFORMATION},
        {0xC001, true, wxOK | wxICON_INFORMATION},
        {0x4001, true, wxOK | wxICON_QUESTION},
        {0x1, false, wxOK | wxICON_NONE | wxSTAY_ON_TOP},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VQ::MessageBoxStyle(c.flags, c.parent), c.style) << std::hex << c.flags;
}

TEST(MessageBox, AnswersAndTexts)
{
    EXPECT_EQ(VQ::MessageBoxResult(wxID_CANCEL), 2);
    EXPECT_EQ(VQ::MessageBoxResult(wxID_NO), 3);
    EXPECT_EQ(VQ::MessageBoxResult(wxID_OK), 1);
    EXPECT_EQ(VQ::MessageBoxResult(wxID_YES), 1);
    EXPECT_EQ(VQ::MessageBoxResult(12345), 1);

    wxString text, caption;
    long style = 0;
    VQ::SetMessageBoxPresenter([&](wxWindow*, const wxString& t, const wxString& c, long s) {
        text = t, caption = c, style = s;
        return wxID_NO;
    });
    // The literal is split before the e because a hex escape takes in as many hex digits as
    // follow, and e is one.
    EXPECT_EQ(VQ::ShowMessageBox(nullptr, "Gr\xc3\xbc\xc3\x9f" "e", "Error", 0x2), 3);
    EXPECT_EQ(text, wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f" "e"));
    EXPECT_EQ(caption, "Error");
    EXPECT_EQ(style, wxYES_NO | wxICON_NONE | wxSTAY_ON_TOP);
    // Text that is not UTF-8 is passed as no text.
    EXPECT_EQ(VQ::ShowMessageBox(nullptr, "bad \xff\xfe", "Error", 0x1), 3);
    // The text still held the word of the previous call, so being empty shows that the presenter
    // was called again.
    EXPECT_TRUE(text.empty());
    VQ::SetMessageBoxPresenter(nullptr);
}

TEST(MessageBox, OpenUrlAnswersWhatTheLauncherDid)
{
    std::string opened;
    // Both answers are tried, so a fixed return value cannot pass.
    for (bool result : {false, true}) {
        VQ::SetUrlLauncher([&](const std::string& url) {
            opened = url;
            return result;
        });
        EXPECT_EQ(VQ::OpenUrl("https://example.invalid/help"), result);
        EXPECT_EQ(opened, "https://example.invalid/help");
    }
    VQ::SetUrlLauncher(nullptr);
}

} // namespace
