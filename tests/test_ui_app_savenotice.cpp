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

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppMenus.h"
#include "app/ui/LightroomPresets.h"
#include "app/ui/SkinApp.h"
#include "app/ui/SkinUIApp.h"
#include "ui/MessageBox.h"
#include "support/ImageFixtures.h"
#include "support/ScopedEnv.h"
#include "support/ui/WxTestSupport.h"

namespace fs = std::filesystem;
using namespace VQ::Host::App;
using VQ::Testing::ReadBytes;
using VQ::Testing::ScopedEnv;
using VQ::Testing::WriteBytes;

namespace {

void WritePcx(const std::string& path)
{
    std::vector<uint8_t> pcx(128, 0);
    pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[8] = 3, pcx[10] = 1, pcx[65] = 1, pcx[66] = 4;
    for (uint8_t i = 1; i <= 8; ++i)
        pcx.push_back(i);
    pcx.push_back(0x0c);
    for (int i = 0; i < 768; ++i)
        pcx.push_back(uint8_t(i));
    WriteBytes(path, pcx);
}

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

class SaveNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.emplace_back("XDG_CONFIG_HOME", temp_.File("config"));
        env_.emplace_back("VELURA_DOCUMENTS_DIR", temp_.File("documents"));
        env_.emplace_back("VELURA_PUBLIC_DOCUMENTS_DIR", temp_.File("public"));
        Host::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets";
        VQ::SetMessageBoxPresenter([this](wxWindow*, const wxString& text, const wxString&, long style) {
            boxes_.push_back(text.utf8_string());
            if ((style & wxCANCEL) && !answers_.empty()) {
                const int a = answers_.front();
                answers_.pop_front();
                return a;
            }
            return static_cast<int>(wxID_OK);
        });
        SetLightroomQuestion([](wxWindow*, const wxString&, const wxString&) { return static_cast<int>(wxID_NO); });
        previousLog_ = wxLog::SetActiveTarget(new wxLogStderr);
    }
    void TearDown() override
    {
        shell_.reset();
        VQ::Testing::PumpEvents();
        SetFileDialogHook(nullptr);
        SetLightroomQuestion(nullptr);
        VQ::SetMessageBoxPresenter(nullptr);
        Host::presetFolder.clear();
        delete wxLog::SetActiveTarget(previousLog_);
    }
    SkinUIApp* Start(const std::vector<std::string>& images)
    {
        shell_ = MakeApplicationShell();
        shell_->programFolder = temp_.File("program");
        shell_->settingsFile = temp_.File("settings/settings.conf");
        if (!shell_->Start(images))
            return nullptr;
        return dynamic_cast<SkinUIApp*>(shell_->Frame());
    }
    void Press(SkinUIApp& frame, int id)
    {
        wxCommandEvent press(wxEVT_BUTTON, id);
        press.SetEventObject(frame.FindWindow(id));
        frame.GetEventHandler()->ProcessEvent(press);
    }

    VQ::Testing::TempFolder temp_;
    std::deque<ScopedEnv> env_;
    std::unique_ptr<AppShell> shell_;
    std::vector<std::string> boxes_;
    std::deque<int> answers_;
    wxLog* previousLog_ = nullptr;
};

bool Names(const std::string& box, const std::string& path, const std::string& why)
{
    return box.find(path + ": ") != std::string::npos && box.find(why) != std::string::npos;
}

TEST_F(SaveNotice, NamedAtOpenAndBeforeOkWritesAnything)
{
    const std::string photo = temp_.File("portrait.png");
    fs::copy_file(std::string(VELURA_SHARED_DIR) + "/data/portrait-512.png", photo);
    // The shared portrait is read-only, and so would be its copy; OK leaves
    // read-only files alone.
    fs::permissions(photo, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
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
