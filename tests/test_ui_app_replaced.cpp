// The application with its real window over a photograph that another
// program replaces while the window shows it: OK names the file with the
// reason before it writes anything, the batch leaves it alone, and the file
// is the other program's, byte for byte. The photographs are made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// The toolkit's headers before FreeImage's.
#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
#include "support/ImageFixtures.h"

using namespace VQ::Host::App;

namespace {

class ReplacedWhileShown : public VQ::Testing::AppShellTest {};

TEST_F(ReplacedWhileShown, OkNamesItAndLeavesTheOtherProgramsFile)
{
    const std::string photo = temp_.File("photo.png"), other = temp_.File("kept.png");
    VQ::Testing::WriteBandedPhoto(photo, 0);
    VQ::Testing::WriteBandedPhoto(other, 1);
    const std::vector<uint8_t> otherBefore = VQ::Testing::ReadBytes(other);
    SkinUIApp* frame = Start({photo, other});
    ASSERT_NE(frame, nullptr);
    // The window has read the photograph and drawn its preview.
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewRendered(*frame); }, std::chrono::seconds(60)));
    ASSERT_TRUE(boxes_.empty()) << boxes_.front();

    // Another program saves another picture over it, as editors do: a new
    // file renamed over the old one.
    const std::string saved = temp_.File("photo.tmp.png");
    VQ::Testing::WriteBandedPhoto(saved, 2);
    ASSERT_EQ(std::rename(saved.c_str(), photo.c_str()), 0);
    const std::vector<uint8_t> replaced = VQ::Testing::ReadBytes(photo);

    Press(*frame, wxID_OK);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(60)));
    const std::string reason = photo + ": the file was changed by another program after it was read";
    // Before anything is written: named with its reason among the files OK
    // leaves as they are (the box answered OK: save the others).
    ASSERT_FALSE(boxes_.empty());
    EXPECT_NE(boxes_[0].find("OK cannot save over these images"), std::string::npos) << boxes_[0];
    EXPECT_NE(boxes_[0].find(reason), std::string::npos) << boxes_[0];
    EXPECT_EQ(boxes_[0].find(other), std::string::npos) << boxes_[0];
    // The batch left it, and its last box says so again, as information:
    // the user chose it. The file is the other program's.
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[1], "Velura: 1 of the 2 images was saved.\n\nLeft as they were, as OK said before saving:\n" + reason);
    EXPECT_EQ(VQ::Testing::ReadBytes(photo), replaced);
    // The photograph that stayed as it was shown is retouched and saved.
    EXPECT_NE(VQ::Testing::ReadBytes(other), otherBefore);
}

} // namespace
