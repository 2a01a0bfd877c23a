// Saving over a photograph keeps its extended attributes: the tags and
// comment a file manager keeps there and the access control list, on the
// rename road (a new file takes the path) for every format that is written
// back, read back with the system's own attribute calls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

FIBITMAP* Gradient(int w, int h)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = FreeImage_GetScanLine(b, y);
        for (int x = 0; x < w; ++x) {
            row[3 * x + FI_RGBA_RED] = uint8_t(3 * x + y);
            row[3 * x + FI_RGBA_GREEN] = uint8_t(200 - x);
            row[3 * x + FI_RGBA_BLUE] = uint8_t(5 * y);
        }
    }
    return b;
}

std::vector<char> Attribute(const std::string& path, const char* name)
{
    const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0)
        return {};
    std::vector<char> v(static_cast<size_t>(n));
    EXPECT_EQ(::getxattr(path.c_str(), name, v.data(), v.size()), n);
    return v;
}

// An access list in the kernel's own attribute form: a version word, then
// entries of tag, permissions and id (little-endian).
std::vector<char> AccessList(uint32_t user)
{
    std::vector<char> blob;
    auto put16 = [&](uint16_t v) {
        blob.push_back(char(v & 0xff));
        blob.push_back(char(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            blob.push_back(char((v >> (8 * i)) & 0xff));
    };
    put32(2);
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        put16(tag);
        put16(perm);
        put32(id);
    };
    entry(0x01, 6, 0xffffffffu); // the owner: read and write
    entry(0x02, 4, user);        // one more user: read
    entry(0x04, 4, 0xffffffffu); // the group: read
    entry(0x10, 4, 0xffffffffu); // the mask: read
    entry(0x20, 0, 0xffffffffu); // others: nothing
    return blob;
}

TEST(SavingOver, ExtendedAttributesAndTheAccessListGoToTheNewFile)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
    };
    const std::string comment(3000, 'c'); // longer than a first guess of a buffer
    for (const Case& k : {Case{"a.png", FIF_PNG}, Case{"a.tif", FIF_TIFF}, Case{"a.jpg", FIF_JPEG},
                          Case{"a.bmp", FIF_BMP}, Case{"a.ppm", FIF_PPMRAW}, Case{"a.tga", FIF_TARGA}}) {
        SCOPED_TRACE(k.name);
        TempFolder dir;
        const std::string path = dir.File(k.name);
        ASSERT_TRUE(SaveAndUnload(Gradient(37, 23), k.fif, path));
        if (::setxattr(path.c_str(), "user.xdg.tags", "family,beach", 12, 0) != 0)
            GTEST_SKIP() << "the test folder's file system keeps no user attributes: " << std::strerror(errno);
        ASSERT_EQ(::setxattr(path.c_str(), "user.xdg.comment", comment.data(), comment.size(), 0), 0);
        ASSERT_EQ(::setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const std::vector<char> acl = AccessList(4242);
        const bool withAcl = ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        Host host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << host.TakeMessages();
        std::string why;
        ASSERT_TRUE(VQ::Host::App::WriteImagePath(layer, path, &why)) << why;

        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino); // a new file took the path
        const std::vector<char> tags = Attribute(path, "user.xdg.tags");
        EXPECT_EQ(std::string(tags.begin(), tags.end()), "family,beach");
        const std::vector<char> c = Attribute(path, "user.xdg.comment");
        EXPECT_EQ(std::string(c.begin(), c.end()), comment);
        EXPECT_EQ(::getxattr(path.c_str(), "user.empty", nullptr, 0), 0);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        if (withAcl) {
            EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
        }
        // Nothing but the photograph is left in the folder.
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1u);
    }
}

// An attribute the new file cannot take is named, so that the save is
// refused with the reason (a pipe takes no user attributes); a file without
// attributes has nothing to copy.
TEST(SavingOver, AnAttributeThatCannotBeSetIsNamed)
{
    TempFolder dir;
    const std::string path = dir.File("p.png");
    ASSERT_TRUE(SaveAndUnload(Gradient(8, 8), FIF_PNG, path));
    if (::setxattr(path.c_str(), "user.xdg.tags", "x", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    std::string why;
    EXPECT_FALSE(VQ::Host::App::ImageFiles::CopyExtendedAttributes(path, pipe[1], &why));
    EXPECT_NE(why.find("user.xdg.tags"), std::string::npos) << why;
    ::close(pipe[0]);
    ::close(pipe[1]);
    // A file without attributes copies nothing and succeeds.
    const std::string bare = dir.File("bare.png");
    ASSERT_TRUE(SaveAndUnload(Gradient(8, 8), FIF_PNG, bare));
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_TRUE(VQ::Host::App::ImageFiles::CopyExtendedAttributes(bare, pipe[1], &why)) << why;
    ::close(pipe[0]);
    ::close(pipe[1]);
}

} // namespace
