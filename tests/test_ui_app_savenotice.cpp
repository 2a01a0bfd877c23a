// Files that open but cannot be saved over (a format without an encoder,
// further pages) are named when they are opened, and again when OK is
// pressed, before anything is written: Cancel there goes back to the
// window with every file as it was; OK saves the others and leaves these
// alone. The real application, its skin window and the batch.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <wx/log.h>

#include <deque>
#include <filesystem>

#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include "support/ImageFixtures.h"

using namespace VQ::Host::App;
using VQ::Testing::ReadBytes;
using VQ::Testing::WritePcx;

namespace {

void WriteTwoPageTiff(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    for (int page = 0; page < 2; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        uint8_t row[24];
        for (int y = 0; y < 4; ++y) {
            for (int i = 0; i < 24; ++i)
                row[i] = uint8_t(i * 10 + y + page);
            TIFFWriteScanline(t, row, uint32_t(y), 0);
        }
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

class SaveNotice : public VQ::Testing::AppShellTest {
protected:
    // The text alone is recorded; a question with Cancel takes the next of
    // the test's answers.
    int Answer(const wxString& text, const wxString&, long style) override
    {
        boxes_.push_back(text.utf8_string());
        if ((style & wxCANCEL) && !answers_.empty()) {
            const int a = answers_.front();
            answers_.pop_front();
            return a;
        }
        return static_cast<int>(wxID_OK);
    }

    std::deque<int> answers_;
};

bool Names(const std::string& box, const std::string& path, const std::string& why)
{
    return box.find(path + ": ") != std::string::npos && box.find(why) != std::string::npos;
}

TEST_F(SaveNotice, NamedAtOpenAndBeforeOkWritesAnything)
{
    const std::string photo = CopyOfPortrait("portrait.png");
    const std::string pcx = temp_.File("scan.pcx"), pages = temp_.File("pages.tif");
    WritePcx(pcx);
    WriteTwoPageTiff(pages);
    const std::vector<uint8_t> photoBefore = ReadBytes(photo), pcxBefore = ReadBytes(pcx),
                               pagesBefore = ReadBytes(pages);

    SkinUIApp* frame = Start({photo, pcx});
    ASSERT_NE(frame, nullptr);
    // At start: one box naming the PCX file, none for the portrait.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(Names(boxes_[0], pcx, "cannot write PCX")) << boxes_[0];
    EXPECT_EQ(boxes_[0].find(photo + ":"), std::string::npos);

    // Opened later: the same, for the file opened.
    frame->OpenImages({pages});
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_TRUE(Names(boxes_[1], pages, "2 pages")) << boxes_[1];
    EXPECT_EQ(boxes_[1].find(pcx), std::string::npos);

    // OK: both named before the batch; Cancel goes back to the window.
    answers_ = {wxID_CANCEL};
    Press(*frame, wxID_OK);
    ASSERT_EQ(boxes_.size(), 3u) << boxes_.back();
    EXPECT_TRUE(Names(boxes_[2], pcx, "cannot write PCX")) << boxes_[2];
    EXPECT_TRUE(Names(boxes_[2], pages, "2 pages")) << boxes_[2];
    VQ::Testing::PumpEvents();
    EXPECT_EQ(shell_->Frame(), frame);
    EXPECT_EQ(ReadBytes(photo), photoBefore);
    EXPECT_EQ(ReadBytes(pcx), pcxBefore);
    EXPECT_EQ(ReadBytes(pages), pagesBefore);

    // OK again, and OK to the question: the portrait is saved, the other two
    // stay as they were.
    answers_ = {wxID_OK};
    Press(*frame, wxID_OK);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(120)));
    EXPECT_NE(ReadBytes(photo), photoBefore);
    EXPECT_EQ(ReadBytes(pcx), pcxBefore);
    EXPECT_EQ(ReadBytes(pages), pagesBefore);
}

} // namespace
