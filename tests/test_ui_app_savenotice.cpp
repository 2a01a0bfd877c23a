// Files that open but cannot be saved over (a format without an encoder,
// further pages) are named when they are opened, and again when OK is
// pressed, before anything is written: Cancel there goes back to the
// window with every file as it was; OK saves the others and leaves these
// alone. The real application, its skin window and the batch.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <wx/log.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include "app/wx/ImageFileParts.h"
#include "support/ImageFixtures.h"
#include "support/SaveProcess.h"
#include "support/ScopedEnv.h"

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
    int Answer(const wxString& text, const wxString& caption, long style) override
    {
        boxes_.push_back(text.utf8_string());
        captions_.push_back(caption.utf8_string());
        styles_.push_back(style);
        if ((style & wxCANCEL) && !answers_.empty()) {
            const int a = answers_.front();
            answers_.pop_front();
            return a;
        }
        return static_cast<int>(wxID_OK);
    }

    std::deque<int> answers_;
    std::vector<std::string> captions_;
    std::vector<long> styles_;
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

// A photograph opened with a PNG cut short after it: the PNG's header reads,
// but its image does not, so the open's box names it cut short and the
// list leaves it out; OK saves the photograph and the PNG stays as it was.
TEST_F(SaveNotice, APngCutShortAfterAPhotographIsNamedAtOpenAndLeftByOk)
{
    const std::string photo = temp_.File("photo.jpg"), whole = temp_.File("whole.png"), cut = temp_.File("cut.png");
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(VQ::Testing::NoiseBitmap(320, 240, 3), FIF_JPEG, photo));
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(VQ::Testing::NoiseBitmap(200, 150, 3), FIF_PNG, whole));
    const std::vector<uint8_t> bytes = ReadBytes(whole);
    const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(bytes.size() * 6 / 10));
    VQ::Testing::WriteBytes(cut, kept);

    SkinUIApp* frame = Start({photo, cut});
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(Names(boxes_[0], cut, ImageFiles::kCutShort)) << boxes_[0];
    EXPECT_EQ(boxes_[0].find(photo + ":"), std::string::npos) << boxes_[0];

    // OK asks nothing: the list holds the photograph alone.
    Press(*frame, wxID_OK);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(120)));
    EXPECT_EQ(boxes_.size(), 1u) << boxes_.back();
    EXPECT_EQ(ReadBytes(cut), kept);
}

// A photograph with a second name whose last save in place was killed
// inside its copy: the window's open puts the old contents back and the
// window's box says which file and from where, as information, not as an
// error; nothing names the file as one OK cannot save.
TEST_F(SaveNotice, ARestoreAtOpenIsTold)
{
    const std::string photo = CopyOfPortrait("portrait.png");
    ASSERT_EQ(::link(photo.c_str(), temp_.File("second-name.png").c_str()), 0);
    const std::vector<uint8_t> original = ReadBytes(photo);
    const std::string fresh = temp_.File("fresh.png");
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(VQ::Testing::NoiseBitmap(1200, 1000, 3), FIF_PNG, fresh));
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    ASSERT_GT(ReadBytes(fresh).size(), size_t(st.st_size) + 6000);
    // Killed by a file-size limit past the backup's end, inside the copy.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlim_t limit = rlim_t(st.st_size) + 5000;
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        std::string why;
        ImageFiles::RewriteInPlace(fresh, photo, st, nullptr, &why);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(ReadBytes(photo), original);

    SkinUIApp* frame = Start({photo});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(ReadBytes(photo), original);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].rfind("Restored " + photo + ": ", 0), 0u) << boxes_[0];
    EXPECT_NE(boxes_[0].find("previous contents were put back from "), std::string::npos) << boxes_[0];
    EXPECT_NE(styles_[0] & wxICON_INFORMATION, 0) << styles_[0];
    EXPECT_EQ(styles_[0] & wxICON_ERROR, 0) << styles_[0];
    EXPECT_EQ(captions_[0].find("Error"), std::string::npos) << captions_[0];
}

// A photograph with a second name whose save through that name is stopped
// (Ctrl-Z) once its evidence exists: the window's open waits for that save
// once, not at each of its reads (the size, the check of what OK can save,
// the preview's load), shows the photograph as it is, and names the file as
// one OK cannot save because another save of it is running; OK names it
// again before anything is written. Let go on, the stopped save finishes.
TEST_F(SaveNotice, AnOpenUnderAStoppedSaveShowsThePhotographAndOkIsRefused)
{
    VQ::Testing::TempFolder state;
    VQ::Testing::ScopedEnv stateFolder("VELURA_STATE_DIR", state.Path());
    const std::string photo = CopyOfPortrait("portrait.png"), second = temp_.File("second-name.png");
    ASSERT_EQ(::link(photo.c_str(), second.c_str()), 0);
    const std::vector<uint8_t> original = ReadBytes(photo);
    const std::string fresh = temp_.File("fresh.png");
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(VQ::Testing::NoiseBitmap(600, 500, 5), FIF_PNG, fresh));
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    VQ::Testing::SaveProcess save;
    VQ::Testing::SaveProcess::Options o;
    o.stopAt = VQ::Testing::SaveProcess::StopAt::Evidence;
    const int fd = ::open(photo.c_str(), O_RDONLY);
    o.evidence = ImageFiles::EvidencePath(state.File("rewrites"), ImageFiles::VolumeOf(fd, st), uint64_t(st.st_ino));
    ::close(fd);
    ASSERT_TRUE(save.Start(fresh, second, o));
    ASSERT_TRUE(save.WaitStopped());

    const auto begun = std::chrono::steady_clock::now();
    SkinUIApp* frame = Start({photo});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(120)));
    const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("the photograph was shown %.1f s after the open began\n", shown);
    EXPECT_EQ(ReadBytes(photo), original);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(Names(boxes_[0], photo, "another save of this file is running")) << boxes_[0];
    EXPECT_EQ(boxes_[0].find("Restored"), std::string::npos) << boxes_[0];

    answers_ = {wxID_CANCEL};
    Press(*frame, wxID_OK);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_TRUE(Names(boxes_[1], photo, "another save of this file is running")) << boxes_[1];
    VQ::Testing::PumpEvents();
    EXPECT_EQ(shell_->Frame(), frame);
    EXPECT_EQ(ReadBytes(photo), original);
    ASSERT_TRUE(save.Resume());
    EXPECT_EQ(ReadBytes(photo), ReadBytes(second));
    EXPECT_NE(ReadBytes(photo), original);
}

} // namespace
