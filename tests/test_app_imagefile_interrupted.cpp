// Saves that are killed part-way: the in-place rewrite of a hard-linked
// photograph killed at random points inside its copy (a child process the
// test forks and kills), after which the next open puts the original back or
// refuses OK, and never takes a damaged file for a photograph; backups and
// temporaries left by killed saves, and how the next open or save of that
// file deals with them while everything else in the folder stays.
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"
#include "support/RecoveryMessages.h"
#include "support/SaveProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace fs = std::filesystem;
namespace Files = VQ::Host::App::ImageFiles;

namespace {

FIBITMAP* Noise(int w, int h, uint32_t seed) { return NoiseBitmap(w, h, seed); }

// A PNG's pixels as libpng decodes them (8-bit RGBA); empty when it cannot.
std::vector<uint8_t> PngPixels(const std::vector<uint8_t>& file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    return pixels;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes the child process has written so far, as the kernel counts them.
uint64_t BytesWritten(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Rewrites the file in place to hold bytes, keeping its links, as another
// program writing into it would.
void PutBack(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// The next open, as the window does it: the file read through the host
// (which deals with what a killed save left), then the question whether OK
// may save over it.
struct NextOpen {
    bool read = false;
    std::string refusal, told, errors;
};
NextOpen Open(const std::string& path, bool loadPixels = true)
{
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    NextOpen o;
    o.read = layer.ReadImageFile(Layer::kCurrentImage, loadPixels);
    // A restore is information, apart from the errors.
    o.told = host.TakeNotices();
    o.errors = host.TakeMessages();
    EXPECT_EQ(o.errors.find("Restored"), std::string::npos) << o.errors;
    o.refusal = VQ::Host::App::SaveBackRefusal(path);
    return o;
}

// Whether the file system of the folder keeps extended attributes of the
// user's (user.*) on its files.
bool KeepsUserAttributes(const std::string& folder)
{
    const std::string probe = folder + "/.attribute-probe";
    WriteBytes(probe, {1});
    const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept;
}

// Runs body in a child process killed by SIGXFSZ once it writes past limit
// bytes of a file: a kill at an exact point of its writes.
void RunKilledAtFileSize(rlim_t limit, const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
}

class InPlace : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The kills' folder in memory where there is one: the disk's
            // syncs would only make each rewrite slow. (A file-size limit
            // stops a reservation of room there, before the copy.)
            ScopedEnv memory("TMPDIR", InMemory() && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ::getenv("TMPDIR"));
            dir_ = std::make_unique<TempFolder>();
        }
        // The evidence of rewrites in a state folder of the test's own.
        state_ = std::make_unique<TempFolder>();
        stateEnv_ = std::make_unique<ScopedEnv>("VELURA_STATE_DIR", state_->Path());
        photo_ = dir_->File("photo.png");
        other_ = dir_->File("same-photo.png");
        fresh_ = dir_->File("new.png");
        // The new photograph the larger, so that a file-size limit can stop
        // the copy after the whole backup is written.
        ASSERT_TRUE(SaveAndUnload(Noise(width_, height_, 1), FIF_PNG, photo_));
        ASSERT_TRUE(SaveAndUnload(Noise(width_ + 100, height_ + 100, 2), FIF_PNG, fresh_));
        ASSERT_EQ(::link(photo_.c_str(), other_.c_str()), 0);
        old_ = ReadBytes(photo_);
        new_ = ReadBytes(fresh_);
    }
    virtual bool InMemory() const { return false; }
    // The rewrite of the photograph with the new file's contents, in a
    // child process; answers its id.
    pid_t StartRewrite()
    {
        struct stat original {};
        EXPECT_EQ(::stat(photo_.c_str(), &original), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::string why;
            Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why);
            ::_exit(0);
        }
        return pid;
    }
    std::vector<std::string> Backups() const
    {
        std::vector<std::string> found;
        for (const std::string& e : Entries(dir_->Path()))
            if (e.rfind(".photo.png.velura-old.", 0) == 0)
                found.push_back(dir_->File(e));
        return found;
    }
    // The evidence of a rewrite of the photograph, where the program keeps
    // it (empty when there is none).
    std::string Evidence() const
    {
        struct stat st {};
        std::string why;
        const std::string folder = Files::RewriteStateFolder(false, &why);
        if (folder.empty() || ::stat(photo_.c_str(), &st) != 0)
            return {};
        const int fd = ::open(photo_.c_str(), O_RDONLY);
        const std::string path = Files::EvidencePath(folder, Files::VolumeOf(fd, st), uint64_t(st.st_ino));
        ::close(fd);
        return fs::exists(path) ? path : std::string();
    }
    // A rewrite of the photograph killed inside its copy of the new bytes
    // (past the backup's end by past): the file is damaged under both names,
    // a backup and the evidence left. Answers the damaged bytes.
    std::vector<uint8_t> KilledInsideTheCopy(uint64_t past = 100000)
    {
        struct stat original {};
        EXPECT_EQ(::stat(photo_.c_str(), &original), 0);
        RunKilledAtFileSize(rlim_t(old_.size() + past), [&] {
            std::string why;
            Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why);
        });
        const std::vector<uint8_t> damaged = ReadBytes(photo_);
        EXPECT_NE(damaged, old_);
        EXPECT_NE(damaged, new_);
        EXPECT_EQ(Backups().size(), 1u);
        EXPECT_NE(Evidence(), "");
        return damaged;
    }
    // The two reproductions of a put-back that meets the user's own file
    // (UsersFileAfterAFailedPutBackStays, below).
    void UsersFileAfterAFailedPutBackStays();
    // The table of changes of the file's inode alone after a kill
    // (InodeOnlyChangesLeaveThePutBack, below).
    void InodeOnlyChangesLeaveThePutBack();
    // The kill as if it had come ago seconds sooner: the evidence's noted
    // times and the file's modification time set back by as much (its
    // change time is then now, later than the one noted by more than a
    // write under way takes), and with earlier, the evidence in an earlier
    // build's form, which notes no modification time.
    void AsIfLongAgo(uint64_t ago, bool earlier = false) const
    {
        const std::string evidence = Evidence();
        Files::RewriteEvidence e;
        ASSERT_TRUE(Files::ParseEvidence(ReadBytes(evidence), &e));
        ASSERT_TRUE(e.reached && e.modified);
        e.changeSeconds -= ago, e.modifiedSeconds -= ago;
        e.modified = !earlier;
        WriteBytes(evidence, Files::EvidenceBytes(e));
        if (ago == 0)
            return;
        struct stat st {};
        ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
        struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        times[1].tv_sec -= time_t(ago);
        ASSERT_EQ(::utimensat(AT_FDCWD, photo_.c_str(), times, 0), 0);
    }
    // Every record of the state folder's rewrites removed, as a user would
    // once the file is as it should be.
    void ClearEvidence() const
    {
        const std::string rewrites = state_->File("rewrites");
        if (fs::exists(rewrites))
            for (const std::string& e : Entries(rewrites))
                fs::remove(rewrites + "/" + e);
    }
    std::unique_ptr<TempFolder> dir_, state_;
    // Nothing of the program's but in the state folder's rewrites: no
    // evidence, and no evidence begun and left behind.
    void TearDown() override
    {
        const std::string rewrites = state_->File("rewrites");
        if (fs::exists(rewrites)) {
            EXPECT_EQ(Entries(rewrites), std::vector<std::string>());
        }
    }
    std::unique_ptr<ScopedEnv> stateEnv_;
    int width_ = 1100, height_ = 1000;
    std::string photo_, other_, fresh_;
    std::vector<uint8_t> old_, new_;
};

// Fifty kills inside the copy of the new bytes, at random points: after each
// the file is damaged under both names, and the next open puts the original
// back (both names) and removes the backup; the file is never left damaged
// while OK would save over it.
class InPlaceKills : public InPlace {
protected:
    InPlaceKills() { width_ = 800, height_ = 700; }
    bool InMemory() const override { return true; }
};

TEST_F(InPlaceKills, KilledInsideTheCopyTheNextOpenPutsTheOriginalBack)
{
    std::mt19937 random(41);
    // What the child writes before the copy: the old bytes to the backup.
    const uint64_t beforeCopy = old_.size();
    int inside = 0, attempts = 0;
    while (inside < 50 && attempts < 400) {
        ++attempts;
        const uint64_t point = beforeCopy + random() % new_.size();
        const pid_t pid = StartRewrite();
        ASSERT_GT(pid, 0);
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break; // finished before the point
            if (BytesWritten(pid) >= point) {
                ::kill(pid, SIGKILL);
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                break;
            }
        }
        const std::vector<uint8_t> killed = ReadBytes(photo_);
        const bool cut = killed != old_ && killed != new_;
        inside += cut ? 1 : 0;
        const NextOpen next = Open(other_);
        const std::vector<uint8_t> now = ReadBytes(photo_);
        SCOPED_TRACE("attempt " + std::to_string(attempts) + (cut ? ", cut short" : ", not cut short"));
        if (cut) {
            ASSERT_EQ(now, old_);
            EXPECT_TRUE(next.read);
        } else {
            // Not begun or finished: the file as the kill left it, whole.
            ASSERT_EQ(now, killed);
        }
        EXPECT_EQ(ReadBytes(other_), now);
        EXPECT_EQ(next.refusal, "");
        EXPECT_TRUE(Backups().empty());
        struct stat st {};
        ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        if (now != old_)
            PutBack(photo_, old_);
    }
    EXPECT_EQ(inside, 50) << "of " << attempts << " kills";
    std::printf("%d kills, %d inside the copy\n", attempts, inside);
}

// A copy that fails part-way (a write error: the file-size limit, its
// signal ignored, stops it inside the new bytes): the rewrite says so, the
// old contents are back under both names and nothing is left. Then the same
// failure with the rewrite killed while it puts the old contents back: the
// backup was not removed before they were, so the next open (through the
// other name) finishes the job.
// Large enough that the old contents go back in many writes, each of which
// a kill can follow; on the disk, where a file-size limit does not stop the
// reservation of room before the copy (as in memory), so that the copy
// itself meets the write error.
class InPlaceLargeKills : public InPlace {
protected:
    InPlaceLargeKills() { width_ = 2000, height_ = 1600; }
};

TEST_F(InPlaceLargeKills, ACopyThatFailsPartWayPutsTheOldContentsBackBeforeTheBackupGoes)
{
    const uint64_t backupEnd = old_.size();
    const rlim_t limit = rlim_t(backupEnd + 200000);
    ASSERT_GT(new_.size(), limit + 1);
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    auto start = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit r{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string why;
            const bool written = Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why);
            ::_exit(written ? 1 : why == std::strerror(EFBIG) ? 0 : 2);
        }
        return pid;
    };
    {
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(ReadBytes(other_), old_);
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
    }
    // What the child writes before it puts the old bytes back: the backup,
    // the evidence (less than the new contents' size) and the new bytes up
    // to the limit.
    const uint64_t beforeRestore = backupEnd + uint64_t(limit);
    std::mt19937 random(5);
    int inside = 0, attempts = 0;
    while (inside < 5 && attempts < 100) {
        ++attempts;
        const uint64_t point = beforeRestore + (uint64_t(1) << 20) + random() % (old_.size() / 2);
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        bool killed = false;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break;
            if (BytesWritten(pid) >= point) {
                ::kill(pid, SIGKILL);
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                killed = true;
                break;
            }
        }
        const std::vector<uint8_t> left = ReadBytes(photo_);
        // Inside the putting back: the file begins with the old bytes again
        // but is not yet the old file.
        const bool restoring = killed && left != old_ &&
                               std::equal(old_.begin(), old_.begin() + 8192, left.begin());
        SCOPED_TRACE("attempt " + std::to_string(attempts) + (restoring ? ", putting back" : ""));
        inside += restoring ? 1 : 0;
        const NextOpen next = Open(other_);
        ASSERT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(ReadBytes(other_), old_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
        if (restoring) {
            EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
        }
    }
    EXPECT_EQ(inside, 5) << "of " << attempts << " kills";
}

// A rewrite killed inside its copy, then the next open's own putting back
// of the old contents cut short in turn: killed at several bytes of it (a
// file-size limit in a child that opens the file), or meeting a write error
// there (the limit with its signal ignored: that open says the file could
// not be put back and where its previous contents are). The open after
// that, through each name of the file (a second name in the folder, a hard
// link in another one), finishes the job whatever the file then holds:
// the old contents under every name, the user told, nothing left.
TEST_F(InPlace, APutBackCutShortIsFinishedByTheNextOpen)
{
    const std::string elsewhere = dir_->File("elsewhere");
    ASSERT_TRUE(fs::create_directory(elsewhere));
    const std::string link = elsewhere + "/photo-link.png";
    ASSERT_EQ(::link(photo_.c_str(), link.c_str()), 0);
    const uint64_t O = old_.size(), B = Files::kEvidenceBlock;
    struct Case {
        uint64_t copied;  // the killed copy's new bytes past the old end
        rlim_t putBackAt; // the put-back's limit
        bool writeError;  // the limit's signal ignored
    };
    // (A limit below the evidence's end stops the note of the put-back's
    // first write, before any old byte goes back: the limits of the first
    // cases count from there.)
    const rlim_t fromEvidence = rlim_t(1) << 40;
    const Case cases[] = {{1, fromEvidence + 1, false}, {B, fromEvidence + B, false}, {150001, fromEvidence + 1, false},
                          {100000, rlim_t(O / 2), false}, {3 * B, rlim_t(O - 1), false}, {100000, rlim_t(O - B), false},
                          {50000, rlim_t(O / 3), true},   {1, fromEvidence + 25, true}};
    const std::string names[] = {other_, link, photo_};
    int n = 0;
    for (const Case& c : cases) {
        for (const std::string& name : {names[n % 3], names[(n + 1) % 3]}) {
            SCOPED_TRACE("copy cut " + std::to_string(c.copied) + " past the old end, put-back stopped at " +
                         std::to_string(c.putBackAt % fromEvidence) + (c.putBackAt > fromEvidence ? " past the evidence" : "") + (c.writeError ? " by a write error" : " by a kill") +
                         ", opened through " + name);
            KilledInsideTheCopy(c.copied);
            const std::string leftover = Backups()[0];
            const rlim_t limit =
                c.putBackAt > fromEvidence ? c.putBackAt - fromEvidence + rlim_t(fs::file_size(Evidence())) : c.putBackAt;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::signal(SIGXFSZ, c.writeError ? SIG_IGN : SIG_DFL);
                rlimit r{limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &r);
                const Files::Recovery first = Files::RecoverInterruptedRewrite(names[n % 3]);
                const bool told = first.restored.empty() &&
                                  first.refusal.find("could not be put back (" + std::string(std::strerror(EFBIG)) +
                                                     "); its previous contents are in " + leftover) !=
                                      std::string::npos;
                ::_exit(told ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (c.writeError) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
            }
            const std::vector<uint8_t> left = ReadBytes(photo_);
            ASSERT_NE(left, old_);
            // The put-back began: the old bytes up to where it was stopped.
            const size_t begun = size_t(std::min<uint64_t>(limit, 1 << 20));
            ASSERT_TRUE(std::equal(old_.begin(), old_.begin() + int64_t(begun), left.begin()));
            const NextOpen next = Open(name);
            EXPECT_TRUE(next.read);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(ReadBytes(photo_), old_);
            EXPECT_EQ(ReadBytes(other_), old_);
            EXPECT_EQ(ReadBytes(link), old_);
            EXPECT_EQ(next.told.rfind("Restored " + name + ": ", 0), 0u) << next.told;
            EXPECT_NE(next.told.find("previous contents were put back from " + leftover), std::string::npos)
                << next.told;
            EXPECT_TRUE(Backups().empty());
            EXPECT_EQ(Evidence(), "");
        }
        ++n;
    }
}

// The open after a rewrite killed in its copy puts the old contents back
// through a child stopped by a file-size limit at limit bytes: killed there,
// or (writeError) meeting a write error, when it must say the file could
// not be put back and name the backup.
void PutBackStopped(const std::string& name, rlim_t limit, bool writeError, const std::string& backup)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, writeError ? SIG_IGN : SIG_DFL);
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        const Files::Recovery first = Files::RecoverInterruptedRewrite(name);
        const bool told = first.restored.empty() &&
                          first.refusal.find("could not be put back (" + std::string(std::strerror(EFBIG)) +
                                             "); its previous contents are in " + backup) != std::string::npos;
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (writeError) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    }
}

// A file of the folder made under the inode path had, which has no name
// now: files are made until one gets it (a file system hands a freed inode
// out again), then renamed to path. False when none got it.
bool MadeUnderTheFreedInode(const std::string& path, uint64_t inode)
{
    const std::string folder = fs::path(path).parent_path().string();
    std::vector<std::string> made;
    bool got = false;
    for (int i = 0; i < 2000 && !got; ++i) {
        const std::string candidate = folder + "/made-" + std::to_string(i);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            break;
        ::close(fd);
        got = uint64_t(st.st_ino) == inode;
        if (got)
            got = ::rename(candidate.c_str(), path.c_str()) == 0;
        else
            made.push_back(candidate);
    }
    for (const std::string& m : made)
        ::unlink(m.c_str());
    return got;
}

// Before a put-back the file must be what the program's own writes leave.
// (a) A rewrite killed in its copy, the next open killed in its put-back;
// the user removes the damaged photograph by both names and copies another
// photograph in, which gets the freed inode. (b) The next open's put-back
// meets a write error; the user copies a later version into the file. In
// both the next open, through either name, leaves the user's file as it is,
// puts nothing back and names the backup, which stays.
void InPlace::UsersFileAfterAFailedPutBackStays()
{
    const std::string picture = dir_->File("another.png");
    ASSERT_TRUE(SaveAndUnload(Noise(width_ - 50, height_, 8), FIF_PNG, picture));
    const std::vector<uint8_t> another = ReadBytes(picture);
    ASSERT_TRUE(SaveAndUnload(Noise(width_, height_, 9), FIF_PNG, picture));
    const std::vector<uint8_t> later = ReadBytes(picture);
    fs::remove(picture);
    const std::string &photo = photo_, &other = other_;
    const uint64_t oldSize = old_.size();
    auto backups = [&] { return Backups(); };
    for (const bool freedInode : {true, false}) {
        SCOPED_TRACE(freedInode ? "another photograph under the freed inode" : "a later version copied in");
        struct stat before {};
        ASSERT_EQ(::stat(photo.c_str(), &before), 0);
        KilledInsideTheCopy();
        ASSERT_EQ(backups().size(), 1u);
        const std::string leftover = backups()[0];
        const std::vector<uint8_t> kept = ReadBytes(leftover);
        PutBackStopped(other, rlim_t(freedInode ? oldSize / 2 : oldSize / 3), !freedInode, leftover);
        std::vector<uint8_t> users;
        if (freedInode) {
            ASSERT_EQ(::unlink(photo.c_str()), 0);
            ASSERT_EQ(::unlink(other.c_str()), 0);
            ASSERT_TRUE(MadeUnderTheFreedInode(photo, uint64_t(before.st_ino)));
            WriteBytes(photo, another);
            users = another;
        } else {
            PutBack(photo, later); // cp later photo.png
            users = later;
        }
        for (const std::string& name : freedInode ? std::vector<std::string>{photo}
                                                  : std::vector<std::string>{other, photo}) {
            const NextOpen next = Open(name);
            EXPECT_EQ(ReadBytes(photo), users);
            EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
            EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
            EXPECT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
            EXPECT_EQ(ReadBytes(leftover), kept);
        }
        // Put as it was for the next case: the backup and the evidence the
        // user was told of gone, the photograph back under both names.
        fs::remove(leftover);
        ClearEvidence();
        if (freedInode) {
            ASSERT_EQ(::unlink(photo.c_str()), 0);
            WriteBytes(photo, kept);
            ASSERT_EQ(::link(photo.c_str(), other.c_str()), 0);
        } else {
            PutBack(photo, kept);
        }
    }
}

// A fixture of this file on a small ext4 volume of the test's own, mounted
// for it: with inodes of 128 bytes (as ext3 and older ext4 volumes are) it
// keeps no birth time, and nothing tells a file made later under a freed
// inode from the one the evidence is of but what the file holds; with the
// default inodes it keeps them, and no other program makes files on it
// while a test waits for an inode it freed. Needs root and a loop device;
// skipped without them.
template <class Fixture, bool BirthTimes>
class OnAVolumeOfItsOwn : public Fixture {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a file system needs root";
        std::string place = (fs::temp_directory_path() / "velura-nobirth-XXXXXX").string();
        ASSERT_NE(::mkdtemp(place.data()), nullptr);
        place_ = place;
        const std::string image = place_ + "/volume", at = place_ + "/mounted";
        ASSERT_TRUE(fs::create_directory(at));
        const std::string make = "truncate -s 96M " + image + " && mkfs.ext4 -q -F " +
                                 (BirthTimes ? "" : "-I 128 ") + image + " >/dev/null 2>&1 && mount -o loop " +
                                 image + " " + at + " 2>/dev/null";
        if (std::system(make.c_str()) != 0)
            GTEST_SKIP() << "no ext4 volume can be made and mounted here";
        mounted_ = at;
        struct statx sx {};
        ASSERT_EQ(::statx(AT_FDCWD, at.c_str(), 0, STATX_BTIME, &sx), 0);
        if (((sx.stx_mask & STATX_BTIME) != 0) != BirthTimes)
            GTEST_SKIP() << (BirthTimes ? "the volume keeps no birth times" : "the volume keeps birth times after all");
        ScopedEnv there("TMPDIR", at);
        Fixture::SetUp();
    }
    void TearDown() override
    {
        if (this->state_)
            Fixture::TearDown();
        this->dir_.reset();
        this->state_.reset();
        this->stateEnv_.reset();
        if (!mounted_.empty())
            ::umount2(mounted_.c_str(), MNT_DETACH);
        if (!place_.empty())
            fs::remove_all(place_);
    }
    std::string place_, mounted_;
};
template <class Fixture>
using WithoutBirthTime = OnAVolumeOfItsOwn<Fixture, false>;
class InPlaceWithoutBirthTime : public WithoutBirthTime<InPlace> {};
// (In the shared temporary folder, the programs beside the test take the
// inode it frees, now and then, before it can make its file under it.)
class InPlaceOnAVolumeOfItsOwn : public OnAVolumeOfItsOwn<InPlace, true> {};

TEST_F(InPlaceOnAVolumeOfItsOwn, AFailedPutBackLeavesTheUsersLaterFileAlone) { UsersFileAfterAFailedPutBackStays(); }

// There, a copy cut short, and the next open's put-back cut short in turn
// (killed at several bytes of it, or meeting a write error), are still the
// program's own writes: the open after puts the old contents back.
TEST_F(InPlaceWithoutBirthTime, ACopyAndAPutBackCutShortAreStillPutBack)
{
    struct Case {
        rlim_t putBackAt; // 0: no put-back before the open
        bool writeError;
    };
    // (A limit below the evidence's end stops the note of the put-back's
    // first write, before any old byte goes back.)
    const rlim_t O = rlim_t(old_.size());
    for (const Case& c : {Case{0, false}, Case{O / 2, false}, Case{Files::kEvidenceBlock + 1, false},
                          Case{O - 1, false}, Case{O / 3, true}}) {
        SCOPED_TRACE("put-back stopped at " + std::to_string(c.putBackAt) + (c.writeError ? " by a write error" : ""));
        KilledInsideTheCopy();
        const std::string leftover = Backups()[0];
        if (c.putBackAt)
            PutBackStopped(other_, c.putBackAt, c.writeError, leftover);
        const NextOpen next = Open(other_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
    }
}

TEST_F(InPlaceWithoutBirthTime, AFailedPutBackLeavesTheUsersLaterFileAlone) { UsersFileAfterAFailedPutBackStays(); }
TEST_F(InPlaceWithoutBirthTime, ANameModeOrTagChangedLongAfterAKillLeavesThePutBack)
{
    InodeOnlyChangesLeaveThePutBack();
}

// Where the file system keeps no birth time, the evidence's record of the
// file's modification time after the program's last write tells another's write
// that leaves bytes a cut write could have left: after a put-back that met a
// write error (no write of the program's under way), the file written again
// by another program with the very bytes it held (as a copy of the file made
// and copied back would) is not the program's to write over: the next open
// names the backup and leaves the file. Cut by a kill, the write under way
// may have changed the file, and it is put back.
TEST_F(InPlaceWithoutBirthTime, AnotherWriteAfterTheProgramsLastIsToldByTheModificationTime)
{
    KilledInsideTheCopy();
    const std::string leftover = Backups()[0];
    PutBackStopped(other_, rlim_t(old_.size() / 3), true, leftover);
    const std::vector<uint8_t> left = ReadBytes(photo_);
    // (Such a volume keeps times in whole seconds: the other write comes in
    // a later one, as a person's would.)
    struct stat st {};
    ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
    while (::time(nullptr) <= st.st_ctim.tv_sec)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PutBack(photo_, left);
    NextOpen next = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), left);
    EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
    EXPECT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
    fs::remove(leftover);
    ClearEvidence();
    PutBack(photo_, old_);

    KilledInsideTheCopy();
    PutBackStopped(other_, rlim_t(old_.size() / 3), false, Backups()[0]);
    next = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_EQ(next.refusal, "");
}

// A photograph of two names (a/ and b/ of one folder, hard links) that a
// photo manager also writes to: OK through a/ (the whole writer, in a
// program of its own) killed at byte 300,000 of its copy into the file, and
// in a second case the next open's put-back killed at byte 150,000 of its
// own; then the user copies the photograph back over the damaged file (as
// cp does: in place, the inode kept) and the photo manager edits it in
// place, its size kept. The file holds a later version of the user's, not
// what the program's writes left: the next open through b/ keeps it, puts
// nothing back, names the backup (which still holds the photograph as it
// was), and OK is refused.
class LaterEdit : public InPlace {
protected:
    void SetUp() override
    {
        InPlace::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(fs::create_directory(dir_->File("a")));
        ASSERT_TRUE(fs::create_directory(dir_->File("b")));
    }

public:
    // The photograph at a/NAME (holding bytes) and b/NAME; answers a/NAME.
    std::string TwoNames(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string a = dir_->File("a/" + name), b = dir_->File("b/" + name);
        fs::remove(a);
        fs::remove(b);
        WriteBytes(a, bytes);
        EXPECT_EQ(::link(a.c_str(), b.c_str()), 0);
        return a;
    }
    // The photograph's backups beside a/.
    std::vector<std::string> BackupsOf(const std::string& photo) const
    {
        std::vector<std::string> found;
        const fs::path at(photo);
        for (const std::string& e : Entries(at.parent_path().string()))
            if (e.rfind("." + at.filename().string() + ".velura-old.", 0) == 0)
                found.push_back((at.parent_path() / e).string());
        return found;
    }
    // OK of picture over photo killed at byte 300,000 of its copy into it
    // (and, with putBackKilled, the next open's put-back through the other
    // name killed at byte 150,000); answers the backup left.
    std::string KilledThenCopiedBack(const std::string& picture, const std::string& photo, const std::string& other,
                                     bool putBackKilled)
    {
        const std::vector<uint8_t> old = ReadBytes(photo);
        SaveProcess save;
        SaveProcess::Options o;
        o.killAt = 300000;
        EXPECT_TRUE(save.Start(picture, photo, o));
        const int status = save.WaitEnded();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::vector<std::string> backups = BackupsOf(photo);
        EXPECT_EQ(backups.size(), 1u);
        if (backups.size() != 1)
            return {};
        const std::vector<uint8_t> damaged = ReadBytes(photo);
        EXPECT_NE(damaged, old);
        EXPECT_TRUE(damaged.size() >= 300000 &&
                    std::equal(old.begin() + 300000, old.end(), damaged.begin() + 300000))
            << "the copy was not cut at byte 300,000";
        if (putBackKilled) {
            PutBackStopped(other, 150000, false, backups[0]);
            const std::vector<uint8_t> left = ReadBytes(photo);
            EXPECT_TRUE(std::equal(old.begin(), old.begin() + 150000, left.begin()));
            EXPECT_NE(left, old);
        }
        WriteBytes(dir_->File("kept-copy"), old);
        PutBack(photo, old); // cp kept-copy a/NAME
        fs::remove(dir_->File("kept-copy"));
        return backups[0];
    }
    // The open through other after the edit: the user's file kept, the
    // backup named and whole, OK refused.
    void UsersFileKept(const std::string& photo, const std::string& other, const std::string& backup,
                       const std::vector<uint8_t>& old)
    {
        const std::vector<uint8_t> users = ReadBytes(photo);
        ASSERT_NE(users, old);
        const NextOpen next = Open(other);
        EXPECT_EQ(ReadBytes(photo), users);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
        EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
        EXPECT_EQ(ReadBytes(backup), old);
        EXPECT_EQ(VQ::Host::App::SaveBackRefusal(photo), next.refusal);
        // Told, the user removes the backup and the program's record.
        fs::remove(backup);
        ClearEvidence();
    }
};

// Bytes written in place over the file at offset at, its size kept.
void EditInPlace(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
}

// A JPEG with an XMP packet that rates it (xmp:Rating="0") after its APP0,
// as a photo manager leaves one; *rating is the offset of the rating's digit.
std::vector<uint8_t> RatedJpeg(FIBITMAP* picture, const std::string& scratch, size_t* rating)
{
    EXPECT_TRUE(SaveAndUnload(picture, FIF_JPEG, scratch, JPEG_QUALITYGOOD));
    std::vector<uint8_t> jpeg = ReadBytes(scratch);
    fs::remove(scratch);
    const std::string packet =
        std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"0\"/></rdf:RDF></x:xmpmeta>"
        "<?xpacket end=\"w\"?>";
    const size_t length = packet.size() + 2;
    std::vector<uint8_t> segment{0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    segment.insert(segment.end(), packet.begin(), packet.end());
    // After SOI and APP0.
    EXPECT_TRUE(jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0);
    const size_t at = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
    jpeg.insert(jpeg.begin() + int64_t(at), segment.begin(), segment.end());
    *rating = at + 4 + packet.find("xmp:Rating=\"") + std::strlen("xmp:Rating=\"");
    return jpeg;
}

// The rating edit (xmp:Rating="0" made "5", as exiftool
// -overwrite_original_in_place -Rating=5 writes it where the packet has
// the room), after the copy was killed, and after the next put-back was.
void LaterEditOfARatingIsKept(LaterEdit& t, const std::string& folder)
{
    size_t rating = 0;
    const std::vector<uint8_t> old = RatedJpeg(NoiseBitmap(900, 700, 21), folder + "/scratch.jpg", &rating);
    const std::string retouched = folder + "/retouched.jpg";
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(900, 700, 22), FIF_JPEG, retouched, JPEG_QUALITYGOOD));
    ASSERT_GT(old.size(), 300000u);
    ASSERT_EQ(old[rating], '0');
    for (const bool putBackKilled : {false, true}) {
        SCOPED_TRACE(putBackKilled ? "the put-back killed at 150,000 too" : "the copy killed at 300,000");
        const std::string photo = t.TwoNames("photo.jpg", old), other = folder + "/b/photo.jpg";
        const std::string backup = t.KilledThenCopiedBack(retouched, photo, other, putBackKilled);
        ASSERT_NE(backup, "");
        EditInPlace(photo, rating, {'5'});
        t.UsersFileKept(photo, other, backup, old);
    }
}

TEST_F(LaterEdit, ARatingWrittenInPlaceAfterACutSaveIsKept) { LaterEditOfARatingIsKept(*this, dir_->Path()); }

// The same for an uncompressed TIFF of 2.4 MB with 16 bytes edited in place
// at several offsets: in the first bytes of the picture, inside the copy's
// write that was cut, and past it.
void LaterEditsOfATiffAreKept(LaterEdit& t, const std::string& folder)
{
    const std::string scratch = folder + "/scratch.tif", retouched = folder + "/retouched.tif";
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(1000, 800, 31), FIF_TIFF, scratch, TIFF_NONE));
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(1000, 800, 32), FIF_TIFF, retouched, TIFF_NONE));
    const std::vector<uint8_t> old = ReadBytes(scratch);
    fs::remove(scratch);
    ASSERT_GT(old.size(), 2200016u);
    const std::vector<uint8_t> edit{'e', 'd', 'i', 't', 'e', 'd', ' ', 'i', 'n', ' ', 'p', 'l', 'a', 'c', 'e', '!'};
    for (const uint64_t at : {uint64_t(100), uint64_t(400000), uint64_t(1000000), uint64_t(2200000)}) {
        for (const bool putBackKilled : {false, true}) {
            SCOPED_TRACE("16 bytes at " + std::to_string(at) + (putBackKilled ? ", the put-back killed too" : ""));
            const std::string photo = t.TwoNames("photo.tif", old), other = folder + "/b/photo.tif";
            const std::string backup = t.KilledThenCopiedBack(retouched, photo, other, putBackKilled);
            ASSERT_NE(backup, "");
            EditInPlace(photo, at, edit);
            t.UsersFileKept(photo, other, backup, old);
        }
    }
}

TEST_F(LaterEdit, SixteenBytesEditedInPlaceInATiffAfterACutSaveAreKept)
{
    LaterEditsOfATiffAreKept(*this, dir_->Path());
}

class LaterEditWithoutBirthTime : public WithoutBirthTime<LaterEdit> {};
TEST_F(LaterEditWithoutBirthTime, ARatingWrittenInPlaceAfterACutSaveIsKept)
{
    LaterEditOfARatingIsKept(*this, dir_->Path());
}
TEST_F(LaterEditWithoutBirthTime, SixteenBytesEditedInPlaceInATiffAfterACutSaveAreKept)
{
    LaterEditsOfATiffAreKept(*this, dir_->Path());
}

// A copy that wrote every new byte and then failed (its truncation or sync),
// the evidence marked for the old contents going back, the program killed
// before the first of them went in: the file holds the new contents whole,
// and is still a put-back cut short, not a finished rewrite. The next open
// puts the old contents back; where that put-back meets a write error, the
// backup and the evidence stay (the file not yet whole again) and the one
// after finishes the job.
TEST_F(InPlace, RestoringOverAFileThatHoldsEveryNewByteIsStillAPutBack)
{
    for (const bool writeError : {false, true}) {
        SCOPED_TRACE(writeError ? "the next put-back meets a write error" : "put back at once");
        KilledInsideTheCopy();
        const std::string leftover = Backups()[0], evidence = Evidence();
        PutBack(photo_, new_); // the copy's last write, and its truncation
        Files::RewriteEvidence e;
        ASSERT_TRUE(Files::ParseEvidence(ReadBytes(evidence), &e));
        e.copyAt = e.copyEnd = new_.size();
        e.underWay = 0;
        {
            const int ev = ::open(evidence.c_str(), O_RDWR), file = ::open(photo_.c_str(), O_RDONLY);
            ASSERT_GE(ev, 0);
            ASSERT_GE(file, 0);
            ASSERT_EQ(Files::RecordWrite(ev, Files::WrittenOffset(e), file, e), 0);
            ASSERT_EQ(Files::MarkEvidence(ev, Files::RewriteEvidence::Restoring), 0);
            ::close(ev);
            ::close(file);
        }
        if (writeError) {
            PutBackStopped(other_, rlim_t(old_.size() / 3), true, leftover);
            EXPECT_EQ(ReadBytes(leftover), old_);
            EXPECT_EQ(Evidence(), evidence);
            EXPECT_NE(ReadBytes(photo_), old_);
        }
        const NextOpen next = Open(other_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
    }
}

// On a volume that keeps birth times too, the evidence's record of the
// file's modification time tells another's write that leaves bytes the
// program's writes could have left: with a write of the program's under way
// (a kill cut it), the file written again with the very bytes it held more
// than a few seconds after the time noted before that write; with none
// under way (a put-back that met a write error), written again at all. The
// next open names the backup and leaves the file.
TEST_F(InPlace, AWriteOfAnotherLongAfterTheProgramsIsToldByTheModificationTime)
{
    for (const bool underWay : {true, false}) {
        SCOPED_TRACE(underWay ? "a write under way" : "no write under way");
        KilledInsideTheCopy();
        const std::string leftover = Backups()[0];
        if (!underWay)
            PutBackStopped(other_, rlim_t(old_.size() / 3), true, leftover);
        Files::RewriteEvidence e;
        ASSERT_TRUE(Files::ParseEvidence(ReadBytes(Evidence()), &e));
        EXPECT_EQ(e.underWay, underWay ? 1u : 0u);
        const std::vector<uint8_t> left = ReadBytes(photo_);
        const time_t after = time_t(e.modifiedSeconds + (underWay ? Files::kWriteUnderWaySeconds : 0));
        while (::time(nullptr) <= after)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PutBack(photo_, left);
        const NextOpen next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), left);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
        fs::remove(leftover);
        ClearEvidence();
        PutBack(photo_, old_);
    }
}

// A minute after a kill (in the copy, or in the next open's put-back, which
// met a write error), the user removes the photograph's other name, adds a
// third, renames it, changes its mode or a file manager tags it (an
// extended attribute): its change time moves, not a byte nor its
// modification time, and the next open through the name it has then puts
// the old contents back, the mode and the tag kept. Its modification time
// set anew (touch), the bytes as they were, is another's change: named,
// nothing put back. An earlier build's record, which notes the change time
// alone, is still read and acted on by it: put back at once, named after a
// mode changed a minute later.
void InPlace::InodeOnlyChangesLeaveThePutBack()
{
    enum class Change { OtherNameRemoved, ThirdNameAdded, Renamed, ModeChanged, Tagged, Touched, None };
    struct Case {
        const char* what;
        Change change;
        bool earlier, putBack;
    };
    const Case cases[] = {
        {"the other name removed", Change::OtherNameRemoved, false, true},
        {"a third name added", Change::ThirdNameAdded, false, true},
        {"renamed", Change::Renamed, false, true},
        {"its mode changed", Change::ModeChanged, false, true},
        {"tagged", Change::Tagged, false, true},
        {"its modification time set anew", Change::Touched, false, false},
        {"an earlier build's record, at once", Change::None, true, true},
        {"an earlier build's record, its mode changed", Change::ModeChanged, true, false},
    };
    const bool tags = KeepsUserAttributes(dir_->Path());
    const std::string third = dir_->File("third.png"), renamed = dir_->File("renamed.png");
    const char* tag = "user.xdg.tags";
    for (const bool putBackFailed : {false, true}) {
        for (const Case& c : cases) {
            if (c.change == Change::Tagged && !tags)
                continue;
            SCOPED_TRACE(std::string(c.what) + (putBackFailed ? ", after a put-back that failed" : ""));
            KilledInsideTheCopy();
            const std::string leftover = Backups()[0];
            if (putBackFailed)
                PutBackStopped(other_, rlim_t(old_.size() / 3), true, leftover);
            const std::vector<uint8_t> left = ReadBytes(photo_);
            if (c.change != Change::None)
                AsIfLongAgo(60, c.earlier);
            else if (c.earlier)
                AsIfLongAgo(0, true);
            struct stat before {};
            ASSERT_EQ(::stat(photo_.c_str(), &before), 0);
            std::string through = other_;
            switch (c.change) {
            case Change::OtherNameRemoved:
                ASSERT_EQ(::unlink(other_.c_str()), 0);
                through = photo_;
                break;
            case Change::ThirdNameAdded:
                ASSERT_EQ(::link(photo_.c_str(), third.c_str()), 0);
                through = third;
                break;
            case Change::Renamed:
                ASSERT_EQ(::rename(photo_.c_str(), renamed.c_str()), 0);
                through = renamed;
                break;
            case Change::ModeChanged:
                ASSERT_EQ(::chmod(photo_.c_str(), 0600), 0);
                break;
            case Change::Tagged:
                ASSERT_EQ(::setxattr(photo_.c_str(), tag, "portfolio", 9, 0), 0);
                break;
            case Change::Touched: {
                const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
                ASSERT_EQ(::utimensat(AT_FDCWD, photo_.c_str(), now, 0), 0);
                break;
            }
            case Change::None:
                break;
            }
            struct stat after {};
            ASSERT_EQ(::stat(through.c_str(), &after), 0);
            if (c.change != Change::Touched && c.change != Change::None) {
                EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
                EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
            const NextOpen next = Open(through);
            // The names as they were, for the checks and the next case.
            if (c.change == Change::Renamed) {
                ASSERT_EQ(::rename(renamed.c_str(), photo_.c_str()), 0);
            }
            if (c.change == Change::OtherNameRemoved) {
                ASSERT_EQ(::link(photo_.c_str(), other_.c_str()), 0);
            }
            if (c.change == Change::ThirdNameAdded) {
                ASSERT_EQ(::unlink(third.c_str()), 0);
            }
            if (c.putBack) {
                EXPECT_EQ(ReadBytes(photo_), old_);
                EXPECT_EQ(next.refusal, "");
                EXPECT_EQ(next.told.rfind("Restored " + through + ": ", 0), 0u) << next.told;
                EXPECT_TRUE(Backups().empty());
                EXPECT_EQ(Evidence(), "");
            } else {
                EXPECT_EQ(ReadBytes(photo_), left);
                EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
                EXPECT_NE(next.refusal.find("changed since"), std::string::npos) << next.refusal;
                EXPECT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
            }
            // Told, the user removes the backup and the record.
            for (const std::string& b : Backups())
                fs::remove(b);
            ClearEvidence();
            ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
            if (ReadBytes(photo_) != old_)
                PutBack(photo_, old_);
            struct stat now {};
            ASSERT_EQ(::stat(photo_.c_str(), &now), 0);
            if (c.change == Change::ModeChanged) {
                EXPECT_EQ(now.st_mode & 07777, 0600u);
                ASSERT_EQ(::chmod(photo_.c_str(), before.st_mode & 07777), 0);
            }
            if (c.change == Change::Tagged) {
                char value[16] = {};
                EXPECT_EQ(::getxattr(photo_.c_str(), tag, value, sizeof value), 9);
                EXPECT_STREQ(value, "portfolio");
                ::removexattr(photo_.c_str(), tag);
            }
        }
    }
}

TEST_F(InPlace, ANameModeOrTagChangedLongAfterAKillLeavesThePutBack) { InodeOnlyChangesLeaveThePutBack(); }

// Killed at exact points (a file-size limit the child writes past): before
// the evidence (the backup still empty, its name taken), inside the backup
// (the file untouched: the backup goes), and inside the copy at several
// offsets (the file put back). Opened through either name.
TEST_F(InPlace, KilledAtExactPointsTheNextOpenDealsWithTheBackup)
{
    ASSERT_GT(new_.size(), old_.size() + 2 * Files::kEvidenceBlock);
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    struct Case {
        rlim_t limit;
        bool damaged;
    };
    const rlim_t backupEnd = rlim_t(old_.size());
    // The limit applies to the backup and the evidence too (60 bytes stop
    // the evidence's first write): the copy into the photograph is
    // stopped only past the backup's size.
    for (const Case& k : {Case{60, false}, Case{200, false}, Case{backupEnd - 1, false},
                          Case{backupEnd + 1, true}, Case{backupEnd + 100000, true}, Case{rlim_t(new_.size()) - 1, true}}) {
        SCOPED_TRACE(k.limit);
        RunKilledAtFileSize(k.limit, [&] {
            std::string why;
            Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why);
        });
        ASSERT_EQ(Backups().size(), 1u);
        EXPECT_EQ(ReadBytes(photo_) != old_, k.damaged);
        const NextOpen next = Open(k.damaged ? other_ : photo_);
        EXPECT_TRUE(next.read);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(ReadBytes(other_), old_);
        EXPECT_TRUE(Backups().empty());
    }
}

// Backups the program cannot vouch for stay, and OK is refused with the
// place of the previous contents: one of the program's name and the user's
// own without evidence (the state folder emptied), and one of a file the
// path no longer names (replaced since). A backup a running rewrite holds
// locked is left to it.
TEST_F(InPlace, BackupsThatCannotBeDealtWithAreNamedAndKept)
{
    const std::string recordGone = "an earlier save of this file was cut short, and the program's record of it "
                                   "cannot be found; its previous contents may be in ";
    // Without evidence.
    const std::string foreign = dir_->File(".photo.png.velura-old.Ab12Cd");
    WriteBytes(foreign, old_);
    NextOpen next = Open(photo_);
    EXPECT_EQ(next.refusal, recordGone + foreign);
    EXPECT_EQ(ReadBytes(foreign), old_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    std::string why;
    {
        Host host;
        host.AddImage(photo_);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        EXPECT_FALSE(VQ::Host::App::WriteImagePath(layer, photo_, &why));
        EXPECT_EQ(why, next.refusal);
        EXPECT_EQ(ReadBytes(photo_), old_);
    }
    fs::remove(foreign);

    // Of another file: a real leftover, then the path given a new file.
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    RunKilledAtFileSize(rlim_t(old_.size()) + 1, [&] {
        Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why);
    });
    ASSERT_EQ(Backups().size(), 1u);
    const std::string leftover = Backups()[0];
    const std::vector<uint8_t> kept = ReadBytes(leftover);
    const std::string replacement = dir_->File("replacement.png");
    ASSERT_TRUE(SaveAndUnload(Noise(30, 20, 9), FIF_PNG, replacement));
    ASSERT_EQ(::rename(replacement.c_str(), photo_.c_str()), 0);
    next = Open(photo_);
    EXPECT_EQ(next.refusal, recordGone + leftover);
    EXPECT_EQ(ReadBytes(leftover), kept);

    // Held by a running rewrite: left alone, then dealt with once free.
    ASSERT_EQ(::unlink(photo_.c_str()), 0);
    ASSERT_EQ(::link(other_.c_str(), photo_.c_str()), 0);
    const int lock = ::open(leftover.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    next = Open(other_);
    // The file as the rewrite left it, which ends inside its chunks: named
    // for that alone, not for the backup.
    EXPECT_EQ(next.refusal, Files::kCutShort);
    EXPECT_NE(ReadBytes(other_), old_);
    EXPECT_TRUE(fs::exists(leftover));
    ::close(lock);
    next = Open(other_);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(ReadBytes(other_), old_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_FALSE(fs::exists(leftover));
}

// A killed rewrite whose file cannot be put back (another program changed
// it since; the state folder removed, so the evidence is gone): OK is
// refused naming the backup, and a copy of that file, taken as the user
// would, is the photograph as it was: the same bytes, and an image libpng
// reads, the same pixels.
TEST_F(InPlace, TheBackupAMessageNamesIsThePhotographAsItWas)
{
    const std::vector<uint8_t> pixels = PngPixels(old_);
    ASSERT_FALSE(pixels.empty());
    for (const bool stateGone : {false, true}) {
        SCOPED_TRACE(stateGone ? "the state folder removed" : "the file changed since");
        const std::vector<uint8_t> damaged = KilledInsideTheCopy();
        const std::string leftover = Backups()[0];
        if (stateGone) {
            fs::remove_all(state_->File("rewrites"));
        } else {
            std::vector<uint8_t> edited = damaged;
            edited[edited.size() / 3] ^= 0x10;
            PutBack(photo_, edited);
        }
        const NextOpen next = Open(photo_);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
        ASSERT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
        const std::string copy = dir_->File("copied-by-hand.png");
        ASSERT_TRUE(fs::copy_file(leftover, copy));
        EXPECT_EQ(ReadBytes(copy), old_);
        EXPECT_EQ(PngPixels(ReadBytes(copy)), pixels);
        fs::remove(copy);
        fs::remove(leftover);
        if (const std::string e = Evidence(); !e.empty())
            fs::remove(e);
        PutBack(photo_, old_);
    }
}

// Evidence an earlier build left, under the file's device number and inode
// (this build's lies under its volume's), does not say how far the copy had
// reached: over the file a cut copy left nothing is put back on a guess; OK
// is refused naming the backup, which stays. Once the user has put the
// photograph back from it, the next open finds the old contents and the
// backup and the evidence go. The build before named this build's backup
// ("Velura evidence2"); an older one left a backup with its record of 128
// bytes ahead of the old contents, under the older name ".NAME.old.XXXXXX"
// ("Velura evidence" and a line end).
TEST_F(InPlace, AnEarlierBuildsBackupIsNamedAndGoesOnceThePhotographIsBack)
{
    for (const bool olderBackup : {false, true}) {
        for (const std::string& name : {photo_, other_}) {
            SCOPED_TRACE(name + (olderBackup ? ", an older build's backup" : ", the build before's evidence"));
            const std::vector<uint8_t> damaged = KilledInsideTheCopy();
            const std::string evidence = Evidence();
            std::vector<uint8_t> bytes = ReadBytes(evidence);
            ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 16), std::string("Velura evidence3"));
            Files::RewriteEvidence e;
            ASSERT_TRUE(Files::ParseEvidence(bytes, &e));
            EXPECT_EQ(e.oldAt, 0u);
            EXPECT_TRUE(e.reached);
            struct stat ps {};
            ASSERT_EQ(::stat(photo_.c_str(), &ps), 0);
            std::string backup = Backups()[0];
            std::vector<uint8_t> kept = ReadBytes(backup);
            e.byVolume = false;
            e.fsid = false;
            e.generation = 0;
            e.device = uint64_t(ps.st_dev);
            e.backupDevice = uint64_t(ps.st_dev);
            e.reached = false;
            e.newPieces.clear();
            e.copyAt = e.copyEnd = e.backAt = e.backEnd = 0;
            if (olderBackup) {
                // The older build's backup: a record (its mark, then what
                // this build no longer reads) and the old bytes.
                const std::string older = dir_->File(".photo.png.old.Ab12Cd");
                kept.assign(Files::kOlderBackupRecordBytes + old_.size(), 0);
                const char mark[] = "Velura rewrite\n";
                std::copy(mark, mark + sizeof mark, kept.begin());
                kept[16] = 1;
                std::copy(old_.begin(), old_.end(), kept.begin() + int64_t(Files::kOlderBackupRecordBytes));
                WriteBytes(older, kept);
                ASSERT_EQ(::chmod(older.c_str(), 0600), 0);
                struct stat os {};
                ASSERT_EQ(::stat(older.c_str(), &os), 0);
                fs::remove(backup);
                backup = older;
                e.backup = older;
                e.backupInode = uint64_t(os.st_ino);
                e.oldAt = Files::kOlderBackupRecordBytes;
            }
            bytes = Files::EvidenceBytes(e);
            ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 16),
                      std::string(olderBackup ? "Velura evidence\n" : "Velura evidence2"));
            fs::remove(evidence);
            const std::string earlier = Files::OlderEvidencePath(state_->File("rewrites"), uint64_t(ps.st_dev),
                                                                 uint64_t(ps.st_ino));
            {
                std::ofstream out(earlier, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
            ASSERT_EQ(::chmod(earlier.c_str(), 0600), 0);
            NextOpen next = Open(name);
            EXPECT_EQ(ReadBytes(photo_), damaged);
            EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
            EXPECT_NE(next.refusal.find("does not say how far it had written"), std::string::npos) << next.refusal;
            EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
            // The way out, as the user follows it below: the old bytes
            // alone, after the older build's record where there is one.
            const std::string wayOut =
                (olderBackup ? " after its first 128 bytes; copy them" : "; copy " + backup) +
                " over the photograph and remove " + backup + "; the next open takes it as mended";
            EXPECT_EQ(next.refusal.substr(next.refusal.size() - std::min(next.refusal.size(), wayOut.size())), wayOut)
                << next.refusal;
            EXPECT_EQ(ReadBytes(backup), kept);
            EXPECT_TRUE(fs::exists(earlier));
            PutBack(photo_, old_);
            next = Open(name);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(ReadBytes(other_), old_);
            EXPECT_FALSE(fs::exists(backup));
            EXPECT_FALSE(fs::exists(earlier));
        }
    }
}

// The state folder given to another user after a kill, its mode 0700 kept
// (or only its rewrites folder so): the evidence there is named, never
// acted on (the damaged file stays as it is, nothing is removed), and OK is
// refused with the state folder's reason, by the window's question and by
// the save itself. Given back, the next open puts the old contents back.
TEST_F(InPlace, EvidenceInAStateFolderOfAnotherUserIsNamedNeverActedOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    for (const std::string& given : {state_->Path(), state_->File("rewrites")}) {
        SCOPED_TRACE(given);
        const std::vector<uint8_t> damaged = KilledInsideTheCopy();
        const std::string evidence = Evidence(), leftover = Backups()[0];
        ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(given.c_str(), 0700), 0);
        const std::string reason = given + " is not a folder of this user's that only they can write";
        NextOpen next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), damaged);
        EXPECT_TRUE(fs::exists(evidence));
        EXPECT_TRUE(fs::exists(leftover));
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
        EXPECT_NE(next.refusal.find(reason), std::string::npos) << next.refusal;
        EXPECT_NE(next.refusal.find(evidence), std::string::npos) << next.refusal;
        {
            // (The damaged file does not decode: the pixels saved are
            // another picture's.)
            Host host;
            host.AddImage(fresh_);
            Layer layer(&host);
            ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
            std::string why;
            EXPECT_FALSE(VQ::Host::App::WriteImagePath(layer, other_, &why));
            EXPECT_NE(why.find(reason), std::string::npos) << why;
        }
        EXPECT_EQ(ReadBytes(photo_), damaged);
        EXPECT_TRUE(fs::exists(leftover));
        ASSERT_EQ(::chown(given.c_str(), 0, 0), 0);
        next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(next.refusal, "");
    }
}

// The same state folder given to a third user, mode 0700, seen by a user
// who cannot look into it (not root): the record of the killed rewrite
// cannot even be found, so nothing is acted on, and OK on the file of two
// names is refused with the state folder's reason all the same. Given back,
// the next open puts the old contents back.
TEST_F(InPlace, EvidenceInAStateFolderNoOneCanLookIntoIsNeverActedOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user and reading as a third needs root";
    const std::vector<uint8_t> damaged = KilledInsideTheCopy();
    const std::string evidence = Evidence(), leftover = Backups()[0];
    ASSERT_EQ(::chmod(dir_->Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(state_->Path().c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(state_->Path().c_str(), 0700), 0);
    // The open as the user nobody, its refusal told back through a pipe.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answer[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        Host host;
        host.AddImage(other_);
        Layer layer(&host);
        layer.ReadImageFile(Layer::kCurrentImage, true);
        const std::string told = host.TakeNotices() + host.TakeMessages();
        const std::string said = told + "\n" + VQ::Host::App::SaveBackRefusal(other_);
        ::_exit(::write(answer[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 3);
    }
    ::close(answer[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string told = said.substr(0, said.find('\n')), refusal = said.substr(said.find('\n') + 1);
    EXPECT_EQ(told.find("Restored"), std::string::npos) << told;
    EXPECT_NE(refusal.find("cut short"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(state_->Path() + " is not a folder of this user's that only they can write"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(ReadBytes(photo_), damaged);
    EXPECT_TRUE(fs::exists(evidence));
    EXPECT_TRUE(fs::exists(leftover));
    ASSERT_EQ(::chown(state_->Path().c_str(), 0, 0), 0);
    const NextOpen next = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_EQ(next.refusal, "");
}

// Another user's photograph rewritten by root and cut short: the backup
// root made is root's, not the photograph's owner's, so it proves nothing
// to the owner's later reads and nothing is put back through either name;
// the backup is named and kept, and OK is refused.
TEST_F(InPlace, AnotherUsersPhotographSavedAsRootIsOnlyNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chown(photo_.c_str(), 65534, 65534), 0);
    const std::vector<uint8_t> damaged = KilledInsideTheCopy();
    const std::string backup = Backups()[0];
    struct stat bs {};
    ASSERT_EQ(::stat(backup.c_str(), &bs), 0);
    ASSERT_NE(bs.st_uid, 65534u);
    const std::vector<uint8_t> kept = ReadBytes(backup);
    for (const std::string& name : {photo_, other_}) {
        SCOPED_TRACE(name);
        const NextOpen next = Open(name);
        EXPECT_EQ(ReadBytes(photo_), damaged);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
        EXPECT_EQ(ReadBytes(backup), kept);
    }
    ClearEvidence();
    fs::remove(backup);
}

// Backups the program cannot vouch for, each beside a photograph: one made
// by hand (the program's name for a backup of the photograph, another
// picture's bytes, no evidence), and real backups of a killed rewrite made
// unfit after the kill (given to another user, a second link, writable by
// the group, stored old contents that are not the ones the evidence's
// digest names). None is put back: the photograph stays byte for byte as it
// was, the leftover stays and is named, and OK is refused. (Another user's
// file of that name is not the program's at all:
// Lookalikes.NeverBlockOkAndStay.)
TEST_F(InPlace, ABackupTheProgramCannotVouchForNeverOverwritesThePhotograph)
{
    const std::string picture = dir_->File("another.png");
    ASSERT_TRUE(SaveAndUnload(Noise(200, 150, 5), FIF_PNG, picture));
    const std::vector<uint8_t> another = ReadBytes(picture);
    fs::remove(picture);
    enum class Forgery { handMade, givenToAnotherUser, secondLink, groupWritable, otherContents };
    const bool root = ::geteuid() == 0;
    for (Forgery f : {Forgery::handMade, Forgery::givenToAnotherUser, Forgery::secondLink, Forgery::groupWritable,
                      Forgery::otherContents}) {
        SCOPED_TRACE(int(f));
        if (!root && f == Forgery::givenToAnotherUser)
            continue; // giving a file to another user needs root
        std::string leftover;
        const std::string copy = dir_->File("kept-copy");
        if (f == Forgery::handMade) {
            leftover = dir_->File(".photo.png.velura-old.Ab12Cd");
            WriteBytes(leftover, another);
            ASSERT_EQ(::chmod(leftover.c_str(), 0600), 0);
        } else {
            KilledInsideTheCopy();
            leftover = Backups()[0];
            if (f == Forgery::givenToAnotherUser) {
                ASSERT_EQ(::chown(leftover.c_str(), 65534, 65534), 0);
            } else if (f == Forgery::secondLink) {
                ASSERT_EQ(::link(leftover.c_str(), copy.c_str()), 0);
            } else if (f == Forgery::groupWritable) {
                ASSERT_EQ(::chmod(leftover.c_str(), 0620), 0);
            } else {
                const int fd = ::open(leftover.c_str(), O_WRONLY);
                const uint8_t changed = uint8_t(old_[old_.size() / 2] ^ 0x40);
                ASSERT_EQ(::pwrite(fd, &changed, 1, off_t(old_.size() / 2)), 1);
                ::close(fd);
            }
        }
        const std::vector<uint8_t> before = ReadBytes(photo_), kept = ReadBytes(leftover);
        // Without evidence only its name ties a backup to a name of the
        // file: the one it is named after.
        const std::vector<std::string> names =
            f == Forgery::handMade ? std::vector<std::string>{photo_} : std::vector<std::string>{photo_, other_};
        for (const std::string& name : names) {
            const NextOpen next = Open(name);
            EXPECT_EQ(ReadBytes(photo_), before);
            EXPECT_EQ(ReadBytes(other_), before);
            EXPECT_EQ(ReadBytes(leftover), kept);
            EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
            EXPECT_NE(next.refusal.find(fs::path(leftover).filename().string()), std::string::npos) << next.refusal;
        }
        // Put as it was for the next case.
        fs::remove(copy);
        for (const std::string& b : Backups())
            fs::remove(b);
        if (const std::string e = Evidence(); !e.empty())
            fs::remove(e);
        PutBack(photo_, old_);
    }
}

// The state folder made writable by others after a kill: its evidence
// proves nothing, so nothing is put back and OK is refused, naming it; the
// folder the user's own again, the next open puts the old contents back.
// A rewrite with the folder so is refused before it touches the file.
TEST_F(InPlace, EvidenceInAFolderOthersCanWriteIsNotActedOn)
{
    const std::vector<uint8_t> damaged = KilledInsideTheCopy();
    const std::string rewrites = state_->File("rewrites");
    ASSERT_EQ(::chmod(rewrites.c_str(), 0777), 0);
    NextOpen next = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), damaged);
    EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
    EXPECT_NE(next.refusal.find(rewrites), std::string::npos) << next.refusal;
    EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
    ASSERT_EQ(::chmod(rewrites.c_str(), 0700), 0);
    next = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;

    ASSERT_EQ(::chmod(state_->Path().c_str(), 0775), 0);
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    std::string why;
    EXPECT_FALSE(Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why));
    EXPECT_EQ(why.rfind("the program's state folder cannot be used (", 0), 0u) << why;
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_TRUE(Backups().empty());
    ASSERT_EQ(::chmod(state_->Path().c_str(), 0700), 0);
}

// The backup of a killed rewrite removed by hand: there is nothing to put
// back, and the damaged file is not taken for a sound one while the
// evidence says it was cut. OK is refused with both ways out, each done as
// told: the photograph put back from a copy of the user's own (the next
// open takes it as mended and removes the record itself), or the file kept
// as it is (the record and the file's mark removed by hand).
TEST_F(InPlace, ABackupRemovedByHandLeavesTheFileRefusedUntilItIsMendedOrKept)
{
    for (const bool mended : {true, false}) {
        SCOPED_TRACE(mended ? "put back from a copy" : "kept as it is");
        const std::vector<uint8_t> damaged = KilledInsideTheCopy();
        const std::string evidence = Evidence();
        const std::string backup = Backups()[0];
        const bool marked = ::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0) > 0;
        fs::remove(backup);
        NextOpen next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), damaged);
        EXPECT_EQ(next.refusal, "an earlier save of this file was cut short, and its previous contents (" + backup +
                                    ") are gone, so nothing can put the file back: once it holds them again (from a "
                                    "copy of your own), the next open takes it as mended; to keep it as it is "
                                    "instead, remove the program's record of that save, " +
                                    evidence +
                                    (marked ? ", and the file's attribute " +
                                                  std::string(Files::kRewriteMarkAttribute)
                                            : std::string()));
        if (mended) {
            PutBack(photo_, old_);
        } else {
            fs::remove(evidence);
            ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
        }
        next = Open(other_);
        // (Kept as it is, it is the damaged file it is: refused as such.)
        EXPECT_EQ(next.refusal, mended ? "" : "the file is cut short");
        EXPECT_EQ(next.told.find("earlier save"), std::string::npos) << next.told;
        EXPECT_EQ(Evidence(), "");
        EXPECT_EQ(::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
        EXPECT_EQ(ReadBytes(photo_), mended ? old_ : damaged);
        PutBack(photo_, old_);
    }
}

// OK of the fresh picture over the file at path, as the window saves it:
// true when it was saved, else *why says why not.
bool SaveOver(const std::string& picture, const std::string& path, std::string* why)
{
    Host host;
    host.AddImage(picture);
    Layer layer(&host);
    EXPECT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
    return VQ::Host::App::WriteImagePath(layer, path, why);
}

bool Marked(const std::string& path) { return ::getxattr(path.c_str(), Files::kRewriteMarkAttribute, nullptr, 0) > 0; }

// What the box of a refusal tells the user to do, done as a user does it:
// the killed rewrite's file changed since by another program (a byte
// edited in place), OK refused naming the backup; the user copies it over
// the photograph (cp) and removes it (rm). The file holds the old contents
// whole again: the next open, through either name, with the state folder's
// record or without it (another login: the file's mark alone), says
// nothing, the record and the mark go, and OK saves over every name.
TEST_F(InPlace, CopyingTheBackupBackAndRemovingItEndsTheRefusal)
{
    const bool marks = KeepsUserAttributes(dir_->Path());
    for (const bool record : {true, false}) {
        if (!record && !marks)
            continue;
        for (const std::string& through : {photo_, other_}) {
            SCOPED_TRACE(through + (record ? ", with the record" : ", the file's mark alone"));
            KilledInsideTheCopy();
            EditInPlace(photo_, old_.size() / 2, {0x5A});
            if (!record)
                ClearEvidence();
            const NextOpen first = Open(through);
            const std::string backup = NamedAtTheEnd(first.refusal);
            ASSERT_EQ(Backups(), std::vector<std::string>{backup}) << first.refusal;
            const std::string recipe = "cp '" + backup + "' '" + through + "' && rm '" + backup + "'";
            ASSERT_EQ(std::system(recipe.c_str()), 0) << recipe;
            const NextOpen next = Open(through);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(next.told, "");
            EXPECT_EQ(ReadBytes(photo_), old_);
            EXPECT_EQ(Evidence(), "");
            EXPECT_FALSE(Marked(photo_));
            std::string why;
            EXPECT_TRUE(SaveOver(fresh_, through, &why)) << why;
            EXPECT_EQ(ReadBytes(other_), ReadBytes(photo_));
            EXPECT_NE(ReadBytes(photo_), old_);
            struct stat st {};
            ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(Open(other_).refusal, "");
            // (What a failed case left, so that the next begins alike.)
            for (const std::string& b : Backups())
                fs::remove(b);
            ClearEvidence();
            ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
            PutBack(photo_, old_);
        }
    }
}

// A copy cut before it reached the old end leaves the file its old size,
// its start new: that is not the photograph put back by hand. With the
// backup gone (removed, or moved where nothing looks), the next open through
// the other name, with the state folder's record or by the file's mark
// alone, refuses it, the mark and the record stay, and OK does not write
// over it; once the photograph is copied back whole, they go.
TEST_F(InPlace, ACopyCutBeforeTheOldEndIsNotTakenForThePhotographPutBack)
{
    const bool marks = KeepsUserAttributes(dir_->Path());
    for (const bool record : {true, false}) {
        if (!record && !marks)
            continue;
        SCOPED_TRACE(record ? "with the record" : "the file's mark alone");
        SaveProcess save;
        SaveProcess::Options o;
        o.rewrite = true;
        o.killAt = 300000;
        ASSERT_TRUE(save.Start(fresh_, photo_, o));
        const int status = save.WaitEnded();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::vector<uint8_t> damaged = ReadBytes(photo_);
        ASSERT_EQ(damaged.size(), old_.size());
        ASSERT_NE(damaged, old_);
        ASSERT_EQ(Backups().size(), 1u);
        const std::string evidence = Evidence();
        ASSERT_NE(evidence, "");
        fs::remove(Backups()[0]);
        if (!record)
            ClearEvidence();
        const NextOpen next = Open(other_);
        EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
        EXPECT_EQ(ReadBytes(photo_), damaged);
        if (marks) {
            EXPECT_TRUE(Marked(photo_));
        }
        EXPECT_EQ(Evidence(), record ? evidence : "");
        std::string why;
        EXPECT_FALSE(SaveOver(fresh_, other_, &why));
        EXPECT_EQ(why, next.refusal);
        EXPECT_EQ(ReadBytes(photo_), damaged);
        PutBack(photo_, old_);
        EXPECT_EQ(Open(other_).refusal, "");
        EXPECT_FALSE(Marked(photo_));
        EXPECT_EQ(Evidence(), "");
        ClearEvidence();
        ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
    }
}

// A rewrite killed where its record says it had not begun (the backup
// written, the file not yet touched) or was done (the file whole), its
// mark still on the file, the backup since removed: the next open removes
// the record and the mark with it, and a later version of the photograph
// (written by another program) opens and saves without a word, through
// either name and without the record.
TEST_F(InPlace, ARecordOfARewriteNotBegunOrDoneTakesItsMarkWithIt)
{
    if (!KeepsUserAttributes(dir_->Path()))
        GTEST_SKIP() << "the file system keeps no attributes of the user's here";
    using E = Files::RewriteEvidence;
    for (const uint64_t state : {uint64_t(E::Backing), uint64_t(E::Done)}) {
        SCOPED_TRACE(state == E::Backing ? "not begun" : "done");
        KilledInsideTheCopy();
        // What the file held at such a kill.
        PutBack(photo_, state == E::Backing ? old_ : new_);
        {
            const int fd = ::open(Evidence().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(Files::MarkEvidence(fd, state), 0);
            ::close(fd);
        }
        ASSERT_TRUE(Marked(photo_));
        ASSERT_EQ(Backups().size(), 1u);
        fs::remove(Backups()[0]);
        NextOpen next = Open(other_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(Evidence(), "");
        EXPECT_FALSE(Marked(photo_));
        // A later version, another program's.
        std::vector<uint8_t> later = ReadBytes(photo_);
        later[later.size() / 2] ^= 0x11;
        PutBack(photo_, later);
        for (const std::string& name : {photo_, other_}) {
            next = Open(name);
            EXPECT_EQ(next.refusal, "") << name;
        }
        std::string why;
        EXPECT_TRUE(SaveOver(fresh_, other_, &why)) << why;
        ClearEvidence();
        ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
        PutBack(photo_, old_);
    }
}

// What a write of evidence killed before it took its name leaves in the
// state folder goes with the next rewrite; one a running write holds locked
// stays.
TEST_F(InPlace, KilledEvidenceWritesLeaveNothingBehind)
{
    std::string why;
    const std::string rewrites = Files::RewriteStateFolder(true, &why);
    ASSERT_NE(rewrites, "") << why;
    const std::string stale = rewrites + "/.new-Ab12Cd", held = rewrites + "/.new-Held01";
    WriteBytes(stale, {1, 2, 3});
    WriteBytes(held, {4, 5, 6});
    const int lock = ::open(held.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    ASSERT_TRUE(Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why)) << why;
    EXPECT_EQ(ReadBytes(other_), new_);
    EXPECT_EQ(Entries(rewrites), std::vector<std::string>{".new-Held01"});
    ::close(lock);
    fs::remove(held);
}

// A rewrite that finished, killed at the removal of its backup: another
// program then edits the photograph in place. The edit stays. With the
// evidence saying the copy was done, the leftovers go; killed a moment
// sooner (the new contents whole, the evidence not yet saying so) the file
// is not what a cut copy leaves, and OK is refused with the backup named.
TEST_F(InPlace, AnotherProgramsEditAfterAFinishedRewriteIsKept)
{
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked);
        KilledInsideTheCopy();
        const std::string leftover = Backups()[0];
        // The copy's end, as the killed rewrite would have written it.
        PutBack(photo_, new_);
        if (marked) {
            const int fd = ::open(Evidence().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(Files::MarkEvidence(fd, Files::RewriteEvidence::Done), 0);
            ::close(fd);
        }
        // A tagger's edit: bytes in the middle rewritten, the size kept.
        std::vector<uint8_t> edited = new_;
        const size_t at = new_.size() / 2 + 3;
        for (size_t i = 0; i < 40; ++i)
            edited[at + i] = uint8_t('k' + i % 7);
        const int fd = ::open(photo_.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, edited.data() + at, 40, off_t(at)), 40);
        ::close(fd);
        const NextOpen next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), edited);
        EXPECT_EQ(ReadBytes(other_), edited);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        if (marked) {
            EXPECT_EQ(next.refusal.find("cut short"), std::string::npos) << next.refusal;
            EXPECT_TRUE(Backups().empty());
            EXPECT_EQ(Evidence(), "");
        } else {
            EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
            EXPECT_NE(next.refusal.find(fs::path(leftover).filename().string()), std::string::npos) << next.refusal;
            EXPECT_EQ(Backups().size(), 1u);
            for (const std::string& b : Backups())
                fs::remove(b);
            fs::remove(Evidence());
        }
        PutBack(photo_, old_);
    }
}

// Killed while rewriting through one name, the file is opened through a
// hard link in another folder (for its size only, as the window lists it,
// and whole): the evidence is found by the file's device and inode, the old
// contents come back under every name, and the user is told which file and
// what was put back.
TEST_F(InPlace, KilledThroughOneNameTheNextOpenThroughALinkElsewherePutsTheOldContentsBack)
{
    const std::string elsewhere = dir_->File("elsewhere");
    ASSERT_TRUE(fs::create_directory(elsewhere));
    const std::string link = elsewhere + "/photo-link.png";
    ASSERT_EQ(::link(photo_.c_str(), link.c_str()), 0);
    for (const uint64_t past : {uint64_t(1), uint64_t(4096), uint64_t(150001)}) {
        for (bool pixels : {false, true}) {
            SCOPED_TRACE(std::to_string(past) + (pixels ? " whole" : " size only"));
            KilledInsideTheCopy(past);
            const std::string leftover = Backups()[0];
            const NextOpen next = Open(link, pixels);
            EXPECT_TRUE(next.read);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(ReadBytes(photo_), old_);
            EXPECT_EQ(ReadBytes(other_), old_);
            EXPECT_EQ(ReadBytes(link), old_);
            EXPECT_TRUE(Backups().empty());
            EXPECT_EQ(Evidence(), "");
            EXPECT_EQ(next.told.rfind("Restored " + link + ": ", 0), 0u) << next.told;
            EXPECT_NE(next.told.find("previous contents were put back from " + leftover), std::string::npos)
                << next.told;
        }
    }
}

// What a copy cut at byte k leaves (the new bytes before k, the old ones
// after; past the old end the file ends at k), made by hand over the file a
// real killed rewrite left. The copy writes a mebibyte at a time and the
// evidence says which write was under way: the kill 100,000 bytes past the
// old end cut the one from W (the mebibyte below that point) to E. A cut
// inside that write, on and around block edges, is put back and the user
// told; one before or after it is not what the kill left: nothing is put
// back, the file stays, OK is refused naming the backup. The same with one
// byte changed by another program where the copy leaves whole blocks (the
// last whole new block before the cut, the first whole old block after it,
// the last byte).
TEST_F(InPlace, OnlyWhatACutCopyLeavesIsPutBack)
{
    const uint64_t B = Files::kEvidenceBlock, O = old_.size(), N = new_.size(), MiB = uint64_t(1) << 20;
    const uint64_t past = 100000, W = (O + past) / MiB * MiB, E = std::min(W + MiB, N);
    ASSERT_GT(N, O + 3 * B);
    ASSERT_GT(O, W + 4 * B) << "the old end within the write the kill cut";
    {
        KilledInsideTheCopy(past);
        Files::RewriteEvidence e;
        ASSERT_TRUE(Files::ParseEvidence(ReadBytes(Evidence()), &e));
        EXPECT_TRUE(e.reached);
        EXPECT_EQ(e.copyAt, W);
        EXPECT_EQ(e.copyEnd, E);
        EXPECT_EQ(e.underWay, 1u);
        fs::remove(Backups()[0]);
        fs::remove(Evidence());
    }
    auto state = [&](uint64_t k) {
        std::vector<uint8_t> bytes(new_.begin(), new_.begin() + int64_t(k));
        if (k < O)
            bytes.insert(bytes.end(), old_.begin() + int64_t(k), old_.end());
        return bytes;
    };
    // Whether what a cut at k leaves is what a cut inside the write leaves
    // (where the old and the new bytes agree, two cuts leave the same).
    auto leftByTheKill = [&](uint64_t k) {
        for (uint64_t inside : {W, E})
            if (state(k) == state(inside))
                return true;
        return k >= W && k <= E;
    };
    // (O / B + 2) * B: a cut on a block edge past the old end, where the
    // file ends with a whole block.
    std::vector<uint64_t> points{1,     B + 1, W - B - 1, W - 1,           W,         W + 1,    W + B - 1,
                                 W + B + 1, W + 3 * B + 17, O - B, O - 1, O, O + 1, O + B, (O / B + 2) * B,
                                 E - 1, E,     E + 1,     N - B - 1};
    struct Case {
        uint64_t k;
        int64_t changed; // the byte another program changed, or -1
    };
    std::vector<Case> cases;
    for (uint64_t k : points) {
        if (k >= N)
            continue;
        cases.push_back({k, -1});
        if (k < W || k > E || k % B == 0)
            continue;
        if (k >= W + 2 * B)
            cases.push_back({k, int64_t(k / B * B - 1)});
        if (k < O && (k / B + 1) * B < O)
            cases.push_back({k, int64_t((k / B + 1) * B)});
        if (k < O - B)
            cases.push_back({k, int64_t(O - 1)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.k) + ", changed at " + std::to_string(c.changed));
        std::vector<uint8_t> made = state(c.k);
        if (c.changed >= 0)
            made[size_t(c.changed)] ^= 0x21;
        PutBack(photo_, old_);
        KilledInsideTheCopy(past);
        const std::string leftover = Backups()[0];
        PutBack(photo_, made);
        // The bytes a cut at k leaves, as the kill left them: at the time of
        // the program's last write, however long the making took on a
        // loaded machine; only the bytes tell these cases apart.
        {
            Files::RewriteEvidence e;
            ASSERT_TRUE(Files::ParseEvidence(ReadBytes(Evidence()), &e));
            ASSERT_TRUE(e.modified);
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {time_t(e.modifiedSeconds), long(e.modifiedNanoseconds)}};
            ASSERT_EQ(::utimensat(AT_FDCWD, photo_.c_str(), times, 0), 0);
        }
        const NextOpen next = Open(other_);
        if (made == old_) {
            EXPECT_EQ(next.told, "");
            EXPECT_EQ(ReadBytes(photo_), old_);
            EXPECT_EQ(next.refusal, "");
        } else if (c.changed < 0 && leftByTheKill(c.k)) {
            EXPECT_EQ(ReadBytes(photo_), old_);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
            EXPECT_TRUE(Backups().empty());
            EXPECT_EQ(Evidence(), "");
        } else {
            EXPECT_EQ(ReadBytes(photo_), made);
            EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
            EXPECT_EQ(NamedAtTheEnd(next.refusal), leftover) << next.refusal;
            EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
            fs::remove(leftover);
            fs::remove(Evidence());
        }
    }
}

// What OK and a second save are told while a save of the file runs.
const std::string kAnotherSaveRunning = "another save of this file is running";

// A save of the photograph running in a program of its own (the whole
// writer, with the new picture, through the photograph's first name),
// stopped with SIGSTOP as Ctrl-Z stops a batch in a terminal, or as a hung
// network disk holds a save: what opens and saves of the file through its
// other names meet meanwhile, and what the save does once it goes on.
class RunningSave : public InPlace {
protected:
    void SetUp() override
    {
        InPlace::SetUp();
        elsewhere_ = dir_->File("elsewhere");
        ASSERT_TRUE(fs::create_directory(elsewhere_));
        link_ = elsewhere_ + "/photo-link.png";
        ASSERT_EQ(::link(photo_.c_str(), link_.c_str()), 0);
        host_.AddImage(fresh_);
        layer_ = std::make_unique<Layer>(&host_);
        ASSERT_TRUE(layer_->LoadImage(Layer::kCurrentImage, 1.0f, true));
        struct stat st {};
        ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
        const int fd = ::open(photo_.c_str(), O_RDONLY);
        evidence_ = Files::EvidencePath(state_->File("rewrites"), Files::VolumeOf(fd, st), uint64_t(st.st_ino));
        ::close(fd);
    }
    void TearDown() override
    {
        save_.Kill();
        InPlace::TearDown();
    }
    // The user's hidden temporaries beside the photograph's first name.
    std::vector<std::string> Temporaries() const
    {
        std::vector<std::string> found;
        struct stat st {};
        for (const std::string& e : Entries(dir_->Path()))
            if (e.rfind(".photo.png.velura-new.", 0) == 0 && ::stat(dir_->File(e).c_str(), &st) == 0 &&
                st.st_uid == ::geteuid())
                found.push_back(dir_->File(e));
        return found;
    }
    // Starts the save and has it stop itself once its evidence exists (the
    // file not yet touched), or (inCopy) once its copy into the photograph
    // has begun and before it ends. False when it did not stop there.
    bool StartStopped(bool inCopy)
    {
        SaveProcess::Options o;
        o.stopAt = inCopy ? SaveProcess::StopAt::Copy : SaveProcess::StopAt::Evidence;
        o.evidence = evidence_;
        if (!save_.Start(fresh_, photo_, o) || !save_.WaitStopped())
            return false;
        const std::vector<std::string> temporary = Temporaries();
        const bool there = fs::exists(evidence_) && temporary.size() == 1 &&
                           (!inCopy || (ReadBytes(photo_) != old_ && ReadBytes(photo_) != ReadBytes(temporary[0])));
        EXPECT_TRUE(there) << "the save did not stop " << (inCopy ? "inside its copy" : "once its evidence existed");
        return there;
    }
    // A save of the photograph through its first name killed while it
    // encodes (its first write past limit bytes of a file).
    void KilledWhileEncoding(unsigned long long limit = 5000)
    {
        SaveProcess::Options o;
        o.fileSizeLimit = limit;
        ASSERT_TRUE(save_.Start(fresh_, photo_, o));
        const int status = save_.WaitEnded();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    }
    // The file at path removed, as the user would, and a file of theirs
    // holding bytes put there: made until the file system gives one the
    // freed inode (those made before it, kept meanwhile so that each takes
    // another inode, go). False when none of 200 got it; the last is put
    // there all the same.
    bool ReplacedUnderTheFreedInode(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        struct stat st {}, m {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        fs::remove(path);
        std::vector<std::string> made;
        bool reused = false;
        for (int i = 0; i < 200 && !reused; ++i) {
            made.push_back(dir_->File("mine-" + std::to_string(i)));
            WriteBytes(made.back(), bytes);
            reused = ::stat(made.back().c_str(), &m) == 0 && m.st_ino == st.st_ino && m.st_dev == st.st_dev;
        }
        fs::rename(made.back(), path);
        made.pop_back();
        for (const std::string& file : made)
            fs::remove(file);
        return reused;
    }
    // Lets the stopped save go on; true when it saved the file.
    bool Resume() { return save_.Resume(); }
    // The photograph's old contents again, under every name.
    void PutTheOldBack()
    {
        PutBack(photo_, old_);
        for (const std::string& name : {photo_, other_, link_})
            Files::ForgetRead(name);
    }
    // Runs call while the save is stopped, which nothing lets go on
    // meanwhile: a call that waited for the save would never end (the
    // test's time limit fails it), however long a loaded machine takes
    // over one that does not.
    void WhileStopped(const std::function<void()>& call) { call(); }
    // Whether the picture at path is the new one, pixel for pixel.
    bool HoldsTheNewPicture(const std::string& path) const
    {
        FIBITMAP* a = FreeImage_Load(FIF_PNG, path.c_str(), 0);
        FIBITMAP* b = FreeImage_Load(FIF_PNG, fresh_.c_str(), 0);
        bool same = a && b && FreeImage_GetWidth(a) == FreeImage_GetWidth(b) &&
                    FreeImage_GetHeight(a) == FreeImage_GetHeight(b) && FreeImage_GetBPP(a) == FreeImage_GetBPP(b);
        for (unsigned y = 0; same && y < FreeImage_GetHeight(a); ++y)
            same = std::memcmp(FreeImage_GetScanLine(a, int(y)), FreeImage_GetScanLine(b, int(y)),
                               FreeImage_GetLine(a)) == 0;
        if (a)
            FreeImage_Unload(a);
        if (b)
            FreeImage_Unload(b);
        return same;
    }
    Host host_;
    std::unique_ptr<Layer> layer_;
    std::string elsewhere_, link_, evidence_;
    SaveProcess save_;
};

// A record that can no longer be written past its first bytes once the
// copy has begun (its notes of the copy's writes fail; the mark of its state
// still goes in): the copy stops, and the old contents go back without the
// notes that fail, at once. The photograph is whole under every name, the
// reason names the state folder, nothing is left, and the next open puts
// nothing back and refuses nothing.
TEST_F(RunningSave, ARecordWhoseNotesFailInTheCopyLeavesThePhotographAsItWas)
{
    SaveProcess::Options o;
    o.rewrite = true;
    o.evidence = evidence_;
    o.recordFailsPast = Files::kEvidenceStateOffset + 8;
    o.reasonTo = state_->File("reason");
    ASSERT_TRUE(save_.Start(fresh_, photo_, o));
    const int status = save_.WaitEnded();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::ifstream in(o.reasonTo);
    std::string reason;
    std::getline(in, reason);
    EXPECT_EQ(reason, "the program's record of this save in its state folder " + state_->File("rewrites") +
                          " could not be written (" + std::strerror(EIO) + ")");
    for (const std::string& name : {photo_, other_, link_})
        EXPECT_EQ(ReadBytes(name), old_) << name;
    EXPECT_TRUE(Backups().empty());
    EXPECT_EQ(Evidence(), "");
    EXPECT_EQ(::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
    const NextOpen next = Open(link_);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(next.told, "");
    EXPECT_EQ(ReadBytes(photo_), old_);
}

// Stopped once its evidence exists (the file not yet touched), and inside
// its copy: an open through a hard link in another folder answers (after a
// wait of a few seconds at most), puts nothing back and removes nothing
// under the running save, and OK is refused because another save of the
// file is running. Let go on, the save finishes: the new picture under
// every name, nothing left.
TEST_F(RunningSave, AnOpenThroughAnotherNameAnswersAndLeavesTheFileToIt)
{
    for (bool inCopy : {false, true}) {
        SCOPED_TRACE(inCopy ? "stopped inside the copy" : "stopped once its evidence exists");
        ASSERT_TRUE(StartStopped(inCopy));
        const std::vector<uint8_t> held = ReadBytes(photo_);
        const std::vector<std::string> beside = Entries(dir_->Path()), state = Entries(state_->File("rewrites"));
        NextOpen next;
        WhileStopped([&] { next = Open(link_); });
        EXPECT_EQ(ReadBytes(photo_), held);
        EXPECT_EQ(Entries(dir_->Path()), beside);
        EXPECT_EQ(Entries(state_->File("rewrites")), state);
        EXPECT_EQ(next.refusal, kAnotherSaveRunning);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        if (!inCopy) {
            EXPECT_TRUE(next.read);
        }
        ASSERT_TRUE(Resume());
        EXPECT_TRUE(HoldsTheNewPicture(photo_));
        EXPECT_EQ(ReadBytes(other_), ReadBytes(photo_));
        EXPECT_EQ(ReadBytes(link_), ReadBytes(photo_));
        EXPECT_EQ(Entries(dir_->Path()), (std::vector<std::string>{"elsewhere", "new.png", "photo.png", "same-photo.png"}));
        EXPECT_EQ(Evidence(), "");
        PutTheOldBack();
    }
}

// While watching a record, the first read of this process that polls it
// while another holds it (is refused its lock a second time through one
// descriptor: a read that waits) has the holder let go (letGo) and its poll
// made again, so that it takes the lock then. A read that does not wait is
// refused once and never lets the holder go; whether one waited is told by
// what it did, not by how long it took, whatever the machine's load. The
// refused descriptor is marked by its owner (F_SETOWN, for signals nothing
// here asks for), which belongs to the descriptor, not to its number.
class PollWatch {
public:
    PollWatch(const std::string& evidence, std::function<void()> letGo) : letGo_(std::move(letGo))
    {
        struct stat st {};
        EXPECT_EQ(::stat(evidence.c_str(), &st), 0) << evidence;
        std::lock_guard<std::mutex> l(lock_);
        device_ = st.st_dev, inode_ = st.st_ino, watching_ = this;
    }
    ~PollWatch()
    {
        std::lock_guard<std::mutex> l(lock_);
        watching_ = nullptr;
    }
    bool Released() const
    {
        std::lock_guard<std::mutex> l(lock_);
        return released_;
    }
    // The lock's answer to operation through fd, refused (EWOULDBLOCK) with
    // errno set; called by flock for every lock of this program.
    static int Flock(int fd, int operation)
    {
        const int r = int(::syscall(SYS_flock, fd, operation));
        if (r == 0 || errno != EWOULDBLOCK || !watching_.load())
            return r;
        std::lock_guard<std::mutex> l(lock_);
        PollWatch* w = watching_.load();
        struct stat st {};
        if (!w || w->released_ || ::fstat(fd, &st) != 0 || st.st_dev != w->device_ || st.st_ino != w->inode_) {
            errno = EWOULDBLOCK;
            return r;
        }
        if (::fcntl(fd, F_GETOWN) != ::getpid()) {
            ::fcntl(fd, F_SETOWN, ::getpid());
            errno = EWOULDBLOCK;
            return r;
        }
        w->released_ = true;
        w->letGo_();
        return int(::syscall(SYS_flock, fd, operation));
    }

private:
    std::function<void()> letGo_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool released_ = false;
    static std::mutex lock_;
    static std::atomic<PollWatch*> watching_;
};
std::mutex PollWatch::lock_;
std::atomic<PollWatch*> PollWatch::watching_{nullptr};

// The evidence at a path held locked (flock) by another process, or by
// another descriptor of this one, until Release (or the holder's end).
class EvidenceHolder {
public:
    EvidenceHolder(const std::string& evidence, bool anotherProcess)
    {
        if (!anotherProcess) {
            held_ = ::open(evidence.c_str(), O_RDONLY);
            holding_ = held_ >= 0 && ::flock(held_, LOCK_EX) == 0;
            return;
        }
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::open(evidence.c_str(), O_RDONLY);
            char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &c, 1) == 1)
                c = ::read(release[0], &c, 1) >= 0 ? 0 : 1;
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(ready[1]);
        release_ = release[1];
        char c = 0;
        holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~EvidenceHolder() { Release(); }
    bool Holding() const { return holding_; }
    void Release()
    {
        if (held_ >= 0)
            ::close(held_);
        if (release_ >= 0)
            ::close(release_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        held_ = release_ = pid_ = -1;
    }

private:
    int held_ = -1, release_ = -1;
    pid_t pid_ = -1;
    bool holding_ = false;
};

// The evidence of a killed rewrite held locked by another process (a
// rewrite or a recovery running there), and by another descriptor of this
// process (another read's recovery): a read neither waits for it beyond its
// bound nor acts on it. The damaged file stays as it is, the backup and the
// evidence stay, OK is refused; once the lock is let go the next open puts
// the old contents back.
TEST_F(InPlace, ARecoveryLeavesEvidenceOthersHoldAlone)
{
    for (bool anotherProcess : {true, false}) {
        SCOPED_TRACE(anotherProcess ? "held by another process" : "held through another descriptor");
        const std::vector<uint8_t> damaged = KilledInsideTheCopy();
        const std::string evidence = Evidence(), leftover = Backups()[0];
        EvidenceHolder holder(evidence, anotherProcess);
        ASSERT_TRUE(holder.Holding());
        // (Nothing lets the holder go while the open runs: an open that
        // waited for it would never end, and the test's time limit fails
        // it, however long a loaded machine takes over one that does not.)
        NextOpen next = Open(other_);
        holder.Release();
        EXPECT_EQ(ReadBytes(photo_), damaged);
        EXPECT_EQ(ReadBytes(other_), damaged);
        EXPECT_EQ(next.refusal, kAnotherSaveRunning);
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_EQ(Backups(), std::vector<std::string>{leftover});
        EXPECT_EQ(Evidence(), evidence);
        next = Open(other_);
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
        EXPECT_TRUE(Backups().empty());
    }
}

// The evidence of a killed rewrite held for a moment, by another process
// (its rewrite or recovery ending there) and by another descriptor of this
// one (another read's recovery), let go as the read polls it: the read waits
// for it, and then puts the old contents back and says so, where a read that
// did not wait would find the file cut short.
TEST_F(InPlace, AReadWaitsForEvidenceHeldForAMoment)
{
    for (bool anotherProcess : {true, false}) {
        SCOPED_TRACE(anotherProcess ? "held by another process" : "held through another descriptor");
        KilledInsideTheCopy();
        const std::string evidence = Evidence();
        EvidenceHolder holder(evidence, anotherProcess);
        ASSERT_TRUE(holder.Holding());
        NextOpen next;
        bool waited = false;
        {
            const PollWatch watch(evidence, [&] { holder.Release(); });
            next = Open(other_);
            waited = watch.Released();
        }
        EXPECT_TRUE(waited) << "no read polled the held evidence";
        EXPECT_TRUE(next.read);
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(next.told.rfind("Restored " + other_ + ": ", 0), 0u) << next.told;
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
    }
}

// The evidence of a killed rewrite held past the wait (the save holding it
// stopped): the first read waits its while and leaves the file alone; the
// reads of the open after it (the list's read, the check of what OK can
// save) are told at once that another save is running, and so leave the
// file alone, where a read that waited would be let in, the holder letting
// go as it polls. The lock let go, the next open puts the old contents back.
TEST_F(InPlace, AfterAWaitInVainTheOtherReadsOfTheOpenAreToldAtOnce)
{
    const std::vector<uint8_t> damaged = KilledInsideTheCopy();
    const std::string evidence = Evidence();
    EvidenceHolder holder(evidence, false);
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(Files::RecoverInterruptedRewrite(photo_).refusal, kAnotherSaveRunning);
    NextOpen next;
    {
        const PollWatch watch(evidence, [&] { holder.Release(); });
        next = Open(other_, false);
        EXPECT_FALSE(watch.Released()) << "a read of the open waited for the held evidence";
    }
    EXPECT_EQ(next.refusal, kAnotherSaveRunning);
    EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
    EXPECT_EQ(ReadBytes(photo_), damaged);
    EXPECT_EQ(Backups().size(), 1u);
    EXPECT_EQ(Evidence(), evidence);
    holder.Release();
    const NextOpen after = Open(other_);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_EQ(after.refusal, "");
    EXPECT_EQ(after.told.rfind("Restored " + other_ + ": ", 0), 0u) << after.told;
    EXPECT_TRUE(Backups().empty());
}

// Two saves of the hard-linked photograph at once, through two names. One
// stopped once its evidence exists: OK through a link elsewhere, and a
// rewrite through the second name that got past that check, are each told
// that another save of the file is running; the running save's backup and
// evidence stay, and it finishes once let go. Then pairs of rewrites in two
// processes started together: each either saves the file or is told so,
// and the file is whole, the one or the other new picture.
TEST_F(RunningSave, TheLoserOfTwoSavesAtOnceIsToldAnotherIsRunning)
{
    ASSERT_TRUE(StartStopped(false));
    const std::vector<std::string> beside = Entries(dir_->Path());
    std::string saved, rewritten;
    bool savedOk = true, rewrittenOk = true;
    WhileStopped([&] {
        savedOk = VQ::Host::App::WriteImagePath(*layer_, link_, &saved);
        struct stat original {};
        if (::stat(other_.c_str(), &original) == 0)
            rewrittenOk = Files::RewriteInPlace(fresh_, other_, original, nullptr, &rewritten);
    });
    EXPECT_FALSE(savedOk);
    EXPECT_EQ(saved, kAnotherSaveRunning);
    EXPECT_FALSE(rewrittenOk);
    EXPECT_EQ(rewritten, kAnotherSaveRunning);
    EXPECT_EQ(ReadBytes(photo_), old_);
    EXPECT_EQ(Entries(dir_->Path()), beside);
    EXPECT_TRUE(fs::exists(evidence_));
    ASSERT_TRUE(Resume());
    EXPECT_TRUE(HoldsTheNewPicture(link_));
    EXPECT_EQ(Evidence(), "");
    PutTheOldBack();

    const std::string second = dir_->File("second.png");
    ASSERT_TRUE(SaveAndUnload(Noise(width_ + 50, height_ + 30, 7), FIF_PNG, second));
    const std::vector<uint8_t> secondBytes = ReadBytes(second);
    int told = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        SaveProcess pair[2];
        SaveProcess::Options o;
        o.rewrite = true;
        o.startTogether = true;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(pair[i].Start(i == 0 ? fresh_ : second, i == 0 ? photo_ : link_, o));
        for (SaveProcess& p : pair)
            p.Go(); // both start
        int codes[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            const int status = pair[i].WaitEnded();
            codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            EXPECT_TRUE(codes[i] == 0 || codes[i] == 1) << codes[i];
        }
        told += (codes[0] == 1) + (codes[1] == 1);
        const std::vector<uint8_t> now = ReadBytes(photo_);
        EXPECT_TRUE(now == new_ || now == secondBytes);
        EXPECT_EQ(ReadBytes(link_), now);
        EXPECT_TRUE(Backups().empty());
        EXPECT_EQ(Evidence(), "");
        PutTheOldBack();
    }
    std::printf("%d of 12 rewrites were told another was running\n", told);
    fs::remove(second);
}

// A save of the hard-linked photograph through its first name killed while
// it encodes, and killed in its rewrite (its whole new file written): its
// hidden temporary beside that name goes at the file's next open or save
// through any name (that one, the second name beside it, a link in another
// folder). What is not that save's stays: the user's own hidden copy,
// another file's temporary, another user's file of the program's name.
TEST_F(RunningSave, TemporariesOfAKilledSaveGoAtTheNextOpenOrSaveThroughAnyName)
{
    const std::vector<std::string> others{".photo.png.backup", ".other.png.velura-new.Ab12Cd"};
    for (const std::string& o : others)
        WriteBytes(dir_->File(o), {1, 2, 3});
    const std::string theirs = dir_->File(".photo.png.velura-new.Them01");
    const bool root = ::geteuid() == 0;
    if (root) {
        WriteBytes(theirs, {6});
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    const auto hourAgo = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                             .count();
    for (const std::string& e : Entries(dir_->Path()))
        if (e[0] == '.') {
            const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, dir_->File(e).c_str(), times, 0), 0);
        }
    const std::vector<std::string> kept = Entries(dir_->Path());
    struct Case {
        bool inRewrite;
        std::string through;
        bool save;
    };
    for (const Case& c : {Case{false, photo_, false}, Case{false, other_, false}, Case{false, link_, false},
                          Case{false, link_, true}, Case{true, link_, false}, Case{true, other_, true}}) {
        SCOPED_TRACE((c.inRewrite ? "killed in its rewrite, then " : "killed while encoding, then ") +
                     std::string(c.save ? "saved through " : "opened through ") + c.through);
        if (c.inRewrite) {
            ASSERT_TRUE(StartStopped(false));
            save_.Kill();
        } else {
            KilledWhileEncoding();
        }
        ASSERT_EQ(Temporaries().size(), 1u);
        if (c.save) {
            std::string why;
            EXPECT_TRUE(VQ::Host::App::WriteImagePath(*layer_, c.through, &why)) << why;
            EXPECT_TRUE(HoldsTheNewPicture(photo_));
        } else {
            const NextOpen next = Open(c.through);
            EXPECT_TRUE(next.read);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(ReadBytes(photo_), old_);
        }
        EXPECT_EQ(Entries(dir_->Path()), kept);
        EXPECT_TRUE(!fs::exists(state_->File("rewrites")) || Entries(state_->File("rewrites")).empty());
        EXPECT_EQ(ReadBytes(link_), ReadBytes(photo_));
        PutTheOldBack();
    }
    for (const std::string& o : others)
        fs::remove(dir_->File(o));
    fs::remove(theirs);
}

// A note names the very temporary its save made (device and inode): a file
// of the user's own put under that name since, as old, unlocked and of one
// link, is not that save's and stays at an open through another name; the
// note goes with the temporary it named.
TEST_F(RunningSave, ANoteRemovesOnlyTheTemporaryItsSaveMade)
{
    KilledWhileEncoding();
    const std::vector<std::string> temporary = Temporaries();
    ASSERT_EQ(temporary.size(), 1u);
    ASSERT_TRUE(fs::exists(state_->File("rewrites")) && !Entries(state_->File("rewrites")).empty());
    // Made while the temporary is there, so another inode, then put in its
    // place.
    const std::string replacement = dir_->File("replacement");
    WriteBytes(replacement, {9, 9, 9});
    fs::rename(replacement, temporary[0]);
    const auto hourAgo = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                             .count();
    const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temporary[0].c_str(), times, 0), 0);
    const NextOpen next = Open(link_);
    EXPECT_TRUE(next.read);
    EXPECT_EQ(ReadBytes(temporary[0]), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_TRUE(Entries(state_->File("rewrites")).empty());
    fs::remove(temporary[0]);
}

// A temporary renamed in its own folder, as a save renames it over the
// photograph when it ends (killed before its note went, or another save's
// note found under the old photograph's reused inode): the note's file by
// inode, it is a photograph now and stays at the next open, and the note
// goes.
TEST_F(RunningSave, ATemporaryRenamedInItsOwnFolderIsAPhotographAndStays)
{
    KilledWhileEncoding();
    const std::vector<std::string> temporary = Temporaries();
    ASSERT_EQ(temporary.size(), 1u);
    ASSERT_FALSE(Entries(state_->File("rewrites")).empty());
    const std::vector<uint8_t> bytes = ReadBytes(temporary[0]);
    const std::string saved = dir_->File("saved.png");
    ASSERT_EQ(::rename(temporary[0].c_str(), saved.c_str()), 0);
    const NextOpen next = Open(link_);
    EXPECT_TRUE(next.read);
    EXPECT_EQ(ReadBytes(saved), bytes);
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_TRUE(Entries(state_->File("rewrites")).empty());
}

// A save killed while it encodes, its temporary then removed by the user
// and a file of theirs put at that path, which the file system gives the
// freed inode: the note of the killed save names that path and inode, but
// not that file (born later), which stays through an open and a save
// through other names; the note goes. (Born in the temporary's clock tick:
// Leftovers.ANoteTellsItsTemporaryFromAFileBornInItsTickUnderItsInode.)
TEST_F(RunningSave, AFileAtANotedPathUnderTheFreedInodeStays)
{
    KilledWhileEncoding();
    const std::vector<std::string> temporary = Temporaries();
    ASSERT_EQ(temporary.size(), 1u);
    const std::vector<uint8_t> mine(39, 7);
    // Beside other programs' files (a loaded machine, tests side by side)
    // another may take the freed inode: the file under an inode of its own
    // must stay all the same.
    if (!ReplacedUnderTheFreedInode(temporary[0], mine))
        std::printf("the file system gave none of 200 new files the freed inode\n");
    const NextOpen next = Open(link_);
    EXPECT_TRUE(next.read);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(ReadBytes(temporary[0]), mine);
    std::string why;
    EXPECT_TRUE(VQ::Host::App::WriteImagePath(*layer_, other_, &why)) << why;
    EXPECT_EQ(ReadBytes(temporary[0]), mine);
    EXPECT_TRUE(Entries(state_->File("rewrites")).empty());
    fs::remove(temporary[0]);
}

// On a volume without birth times a note names its save's temporary by
// size and change time, renewed after the save's last write to it. Killed
// after that (stopped in its rewrite, the temporary whole), the temporary
// goes at the next open through any name. A file of the user's at the noted
// path since stays: the temporary removed by them and a file of theirs put
// there (under the freed inode, of another size at once, or of the same size
// a second later or in the very second, which the inode's generation tells;
// under another inode), or the temporary itself written again by them a
// second later. Killed while it encodes, before the note's
// renewal, the temporary no longer matches its note and stays: nothing then
// tells it from a file of the user's put there, and leaving a file the user
// may remove loses nothing, where removing theirs would. The note goes in
// every case.
class RunningSaveWithoutBirthTime : public WithoutBirthTime<RunningSave> {};
TEST_F(RunningSaveWithoutBirthTime, ANoteWithoutBirthTimeRemovesOnlyTheWholeTemporaryItNames)
{
    enum class Then {
        nothing,
        freedInodeOtherSize,
        freedInodeSameSizeLater,
        otherInodeSameSize,
        writtenAgainLater,
        freedInodeSameSizeAtOnce
    };
    struct Case {
        bool whileEncoding;
        Then then;
        std::string through;
        bool goes;
    };
    const char* const what[] = {"the temporary left as it is", "a file of another size under the freed inode",
                                "a file of its size under the freed inode a second later",
                                "a file of its size under another inode", "the temporary written again a second later",
                                "a file of its size under the freed inode in the same second"};
    // A second past the file's change time (such a volume keeps whole ones).
    auto aSecondAfter = [](const std::string& path) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        while (::time(nullptr) <= st.st_ctim.tv_sec)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    for (const Case& c : {Case{false, Then::nothing, photo_, true}, Case{false, Then::nothing, other_, true},
                          Case{false, Then::nothing, link_, true}, Case{false, Then::freedInodeOtherSize, other_, false},
                          Case{false, Then::freedInodeSameSizeLater, link_, false},
                          Case{false, Then::otherInodeSameSize, photo_, false},
                          Case{false, Then::writtenAgainLater, other_, false},
                          Case{false, Then::freedInodeSameSizeAtOnce, link_, false}, Case{true, Then::nothing, photo_, false},
                          Case{true, Then::nothing, link_, false}}) {
        SCOPED_TRACE((c.whileEncoding ? "killed while encoding, " : "killed in its rewrite, ") +
                     std::string(what[int(c.then)]) + ", opened through " + c.through);
        if (c.whileEncoding) {
            KilledWhileEncoding();
        } else {
            ASSERT_TRUE(StartStopped(false));
            save_.Kill();
        }
        const std::vector<std::string> temporary = Temporaries();
        ASSERT_EQ(temporary.size(), 1u);
        const std::string at = temporary[0];
        const std::vector<uint8_t> whole = ReadBytes(at);
        switch (c.then) {
        case Then::nothing:
            break;
        case Then::freedInodeOtherSize:
            if (!ReplacedUnderTheFreedInode(at, std::vector<uint8_t>(39, 7)))
                std::printf("the file system gave none of 200 new files the freed inode\n");
            break;
        case Then::freedInodeSameSizeLater:
            aSecondAfter(at);
            if (!ReplacedUnderTheFreedInode(at, whole))
                std::printf("the file system gave none of 200 new files the freed inode\n");
            break;
        case Then::otherInodeSameSize:
            WriteBytes(dir_->File("mine"), whole);
            fs::rename(dir_->File("mine"), at);
            break;
        case Then::writtenAgainLater:
            aSecondAfter(at);
            PutBack(at, whole);
            break;
        case Then::freedInodeSameSizeAtOnce: {
            struct stat was {}, now {};
            ASSERT_EQ(::stat(at.c_str(), &was), 0);
            std::vector<uint8_t> mine = whole;
            for (uint8_t& b : mine)
                b = uint8_t(b ^ 0x5a);
            if (!ReplacedUnderTheFreedInode(at, mine))
                std::printf("the file system gave none of 200 new files the freed inode\n");
            ASSERT_EQ(::stat(at.c_str(), &now), 0);
            if (now.st_ctim.tv_sec != was.st_ctim.tv_sec)
                std::printf("the file was made in a later second than the temporary's last change\n");
            break;
        }
        }
        const std::vector<uint8_t> there = ReadBytes(at);
        const NextOpen next = Open(c.through);
        EXPECT_TRUE(next.read);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(fs::exists(at), !c.goes);
        if (!c.goes) {
            EXPECT_EQ(ReadBytes(at), there);
        }
        EXPECT_TRUE(Backups().empty());
        EXPECT_TRUE(Entries(state_->File("rewrites")).empty());
        fs::remove(at);
        PutTheOldBack();
    }
}

// A rewrite through the hard link in another folder killed before its
// evidence (its first write past a file-size limit of 60 bytes): its backup
// beside that link, still empty, goes at the next open through either name
// in the photograph's folder, with its note; the file as it was, OK free.
TEST_F(RunningSave, AnEmptyBackupOfARewriteKilledBeforeItsEvidenceGoesThroughAnyName)
{
    auto backupsBesideTheLink = [&] {
        std::vector<std::string> found;
        for (const std::string& e : Entries(elsewhere_))
            if (e.rfind(".photo-link.png.velura-old.", 0) == 0)
                found.push_back(e);
        return found;
    };
    for (const std::string& through : {photo_, other_}) {
        SCOPED_TRACE(through);
        struct stat original {};
        ASSERT_EQ(::stat(link_.c_str(), &original), 0);
        RunKilledAtFileSize(60, [&] {
            std::string why;
            Files::RewriteInPlace(fresh_, link_, original, nullptr, &why);
        });
        const std::vector<std::string> left = backupsBesideTheLink();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(fs::file_size(elsewhere_ + "/" + left[0]), 0u);
        EXPECT_EQ(Evidence(), "");
        const NextOpen next = Open(through);
        EXPECT_TRUE(next.read);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_TRUE(backupsBesideTheLink().empty());
        EXPECT_TRUE(Entries(state_->File("rewrites")).empty());
    }
}

// A relative VELURA_STATE_DIR would be another folder whenever the working
// folder changes (and a killed rewrite's evidence lost to the next open):
// it is refused, and a save in place is refused before the file or the
// working folder is touched.
TEST_F(InPlace, ARelativeStateFolderIsRefusedBeforeTheFileIsTouched)
{
    TempFolder work;
    const fs::path was = fs::current_path();
    fs::current_path(work.Path());
    {
        ScopedEnv relative("VELURA_STATE_DIR", "state");
        std::string why;
        EXPECT_EQ(Files::RewriteStateFolder(true, &why), "");
        EXPECT_NE(why.find("VELURA_STATE_DIR names a relative folder (state)"), std::string::npos) << why;
        Host host;
        host.AddImage(fresh_);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        EXPECT_FALSE(VQ::Host::App::WriteImagePath(layer, photo_, &why));
        EXPECT_EQ(why.rfind("the program's state folder cannot be used (VELURA_STATE_DIR names a relative folder", 0),
                  0u)
            << why;
        struct stat original {};
        ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
        EXPECT_FALSE(Files::RewriteInPlace(fresh_, other_, original, nullptr, &why));
        EXPECT_EQ(ReadBytes(photo_), old_);
        EXPECT_EQ(ReadBytes(other_), old_);
        EXPECT_EQ(Entries(dir_->Path()), (std::vector<std::string>{"new.png", "photo.png", "same-photo.png"}));
        EXPECT_EQ(Entries(work.Path()), std::vector<std::string>());
    }
    fs::current_path(was);
}

// A save killed while it encodes leaves its hidden temporary beside the
// photograph, and its note. The next save of that photograph removes the
// temporaries its notes name that no save holds; anything else stays: other
// files' temporaries, names that only look alike (the user's
// ".photo.png.backup", the pattern of six letters without the program's
// part), and files under the program's very name that no note names (one
// written after the save began, one a running save holds locked, one with a
// second name).
TEST(Leftovers, TheNextSaveRemovesOnlyItsOwnStaleTemporaries)
{
    for (FREE_IMAGE_FORMAT fif : {FIF_PNG, FIF_TIFF}) {
        SCOPED_TRACE(fif);
        TempFolder dir;
        const std::string name = fif == FIF_PNG ? "photo.png" : "photo.tif";
        const std::string photo = dir.File(name);
        ASSERT_TRUE(SaveAndUnload(Noise(300, 200, 3), fif, photo));
        const std::vector<uint8_t> original = ReadBytes(photo);
        Host host;
        host.AddImage(photo);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        // Killed while encoding: its temporary stays. Killed again: that
        // save removed the first one's before it was killed in turn.
        auto leftovers = [&] {
            std::vector<std::string> found;
            for (const std::string& e : Entries(dir.Path()))
                if (e != name)
                    found.push_back(e);
            return found;
        };
        std::vector<std::string> first;
        for (rlim_t limit : {rlim_t(5000), rlim_t(90000)}) {
            RunKilledAtFileSize(limit, [&] {
                std::string why;
                VQ::Host::App::WriteImagePath(layer, photo, &why);
            });
            const std::vector<std::string> stale = leftovers();
            ASSERT_EQ(stale.size(), 1u);
            EXPECT_EQ(stale[0].rfind("." + name + ".velura-new.", 0), 0u) << stale[0];
            EXPECT_EQ(stale[0].size(), name.size() + 19) << stale[0];
            EXPECT_NE(stale, first);
            first = stale;
        }
        EXPECT_EQ(ReadBytes(photo), original);
        // Names that only look like the writer's: of other files, of
        // other lengths, without the program's own part (the user's own
        // hidden copies), and one of the program's name with a second link.
        const std::string own = "." + name + ".velura-new.";
        const std::vector<std::string> others{"." + name + ".ab12",       "." + name + ".ab12cd3",
                                              name + ".Ab12Cd",           ".other.png.Ab12Cd",
                                              "." + name + ".Ab-2Cd",     "." + name + ".keep",
                                              "." + name + ".backup",     "." + name + ".edited",
                                              "." + name + ".source",     "." + name + ".Ab12Cd",
                                              own + "ab12",               ".other.png.velura-new.Ab12Cd",
                                              own + "Link01",             "linked-copy"};
        for (const std::string& o : others)
            if (o != "linked-copy")
                WriteBytes(dir.File(o), {1, 2, 3});
        ASSERT_EQ(::link(dir.File(own + "Link01").c_str(), dir.File("linked-copy").c_str()), 0);
        const std::string locked = dir.File(own + "Lock01"), later = dir.File(own + "Late01");
        WriteBytes(locked, {4});
        WriteBytes(later, {5});
        // Another user's file of the program's name (their own save's).
        const std::string theirs = dir.File(own + "Them01");
        const bool root = ::geteuid() == 0;
        if (root) {
            WriteBytes(theirs, {6});
            ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        }
        const int lock = ::open(locked.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        // Every leftover an hour old, the later one an hour ahead.
        const auto now = std::chrono::system_clock::now();
        auto setTime = [](const std::string& path, std::chrono::system_clock::time_point t) {
            const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
            const timespec times[2] = {{s, 0}, {s, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        };
        for (const std::string& e : Entries(dir.Path()))
            if (e != name)
                setTime(dir.File(e), now - std::chrono::hours(1));
        setTime(later, now + std::chrono::hours(1));

        std::string why;
        ASSERT_TRUE(VQ::Host::App::WriteImagePath(layer, photo, &why)) << why;
        ::close(lock);
        std::vector<std::string> expected = others;
        expected.push_back(name);
        expected.push_back(own + "Lock01");
        expected.push_back(own + "Late01");
        if (root)
            expected.push_back(own + "Them01");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Entries(dir.Path()), expected);
        FIBITMAP* back = FreeImage_Load(fif, photo.c_str(), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(back), 300u);
        FreeImage_Unload(back);
    }
}

// Files beside a photograph of one name (saved by rename, so never given a
// backup) that merely look like a backup of it, in a shared sticky folder:
// another user's of the program's name (two bytes) and of the older
// builds' name, the user's own ".photo.png.old.backup", and one of the older
// builds' name, the user's own, without the user's evidence. None stops OK
// (neither the window's question nor the save) and none is removed or
// changed, by the open or by the save.
TEST(Lookalikes, NeverBlockOkAndStay)
{
    TempFolder state;
    ScopedEnv stateFolder("VELURA_STATE_DIR", state.Path());
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string photo = dir.File("photo.png");
    ASSERT_TRUE(SaveAndUnload(Noise(300, 200, 6), FIF_PNG, photo));
    const std::vector<uint8_t> original = ReadBytes(photo);
    struct Lookalike {
        std::string name;
        bool another; // another user's
        std::vector<uint8_t> bytes;
    };
    const bool root = ::geteuid() == 0;
    std::vector<Lookalike> lookalikes{{".photo.png.old.backup", false, original},
                                      {".photo.png.old.Ab12Cd", false, original},
                                      {".photo.png.velura-old", false, original}};
    if (root) {
        lookalikes.push_back({".photo.png.velura-old.abcdef", true, {1, 2}});
        lookalikes.push_back({".photo.png.velura-old.Empty0", true, {}});
        lookalikes.push_back({".photo.png.old.abcdef", true, {1, 2}});
    }
    for (const Lookalike& l : lookalikes) {
        WriteBytes(dir.File(l.name), l.bytes);
        if (l.another) {
            ASSERT_EQ(::chown(dir.File(l.name).c_str(), 65534, 65534), 0);
        }
        const timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(l.name).c_str(), times, 0), 0);
    }
    EXPECT_EQ(VQ::Host::App::SaveBackRefusal(photo), "");
    Host host;
    host.AddImage(photo);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
    EXPECT_EQ(host.TakeMessages(), "");
    struct stat before {}, after {};
    ASSERT_EQ(::stat(photo.c_str(), &before), 0);
    std::string why;
    EXPECT_TRUE(VQ::Host::App::WriteImagePath(layer, photo, &why)) << why;
    // Saved: a new file under the name.
    ASSERT_EQ(::stat(photo.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    for (const Lookalike& l : lookalikes) {
        SCOPED_TRACE(l.name);
        ASSERT_TRUE(fs::exists(dir.File(l.name)));
        EXPECT_EQ(ReadBytes(dir.File(l.name)), l.bytes);
    }
}

// Files of the user's under the program's own names that no note names,
// for a photograph of one name (saved by rename) and one of two (rewritten
// in place): one under a temporary's very name (".NAME.velura-new." and six
// letters or digits; 39 bytes, one link, unlocked, two days old), and empty
// ones under a backup's, as a rewrite killed before its evidence leaves one
// (an hour old, one held locked, one written later, one with a second
// name). The program cannot show it made them: they stay through an open
// and through OK (the question and the save), and none of them stops OK. (A
// killed save's own go through their notes: RunningSave.)
TEST(Leftovers, FilesUnderTheProgramsNamesThatNoNoteNamesStay)
{
    TempFolder state;
    ScopedEnv stateFolder("VELURA_STATE_DIR", state.Path());
    auto setTime = [](const std::string& path, std::chrono::system_clock::time_point t) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        const timespec times[2] = {{s, 0}, {s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "two names" : "one name");
        TempFolder dir;
        const std::string photo = dir.File("photo.png");
        ASSERT_TRUE(SaveAndUnload(Noise(120, 80, 7), FIF_PNG, photo));
        if (linked) {
            ASSERT_EQ(::link(photo.c_str(), dir.File("second-name.png").c_str()), 0);
        }
        const auto now = std::chrono::system_clock::now();
        const std::string mine = dir.File(".photo.png.velura-new.Ab12Cd");
        const std::vector<uint8_t> bytes(39, 3);
        WriteBytes(mine, bytes);
        setTime(mine, now - std::chrono::hours(48));
        const std::string own = ".photo.png.velura-old.";
        const std::string stale = dir.File(own + "Stale0"), held = dir.File(own + "Held01"),
                          later = dir.File(own + "Late01"), twice = dir.File(own + "Link01");
        for (const std::string& f : {stale, held, later, twice})
            WriteBytes(f, {});
        ASSERT_EQ(::link(twice.c_str(), dir.File("another-name").c_str()), 0);
        for (const std::string& f : {stale, held, twice})
            setTime(f, now - std::chrono::hours(1));
        setTime(later, now + std::chrono::hours(1));
        const int lock = ::open(held.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        auto allStay = [&] {
            EXPECT_EQ(ReadBytes(mine), bytes);
            for (const std::string& f : {stale, held, later, twice})
                EXPECT_TRUE(fs::exists(f)) << f;
        };
        const NextOpen next = Open(photo);
        EXPECT_TRUE(next.read);
        EXPECT_EQ(next.refusal, "");
        allStay();
        Host host;
        host.AddImage(photo);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        EXPECT_EQ(VQ::Host::App::SaveBackRefusals(host.imagePaths), "");
        std::string why;
        EXPECT_TRUE(VQ::Host::App::WriteImagePath(layer, photo, &why)) << why;
        ::close(lock);
        allStay();
    }
}

// A note names its temporary by its inode and birth time, which kernels
// without fine-grained timestamps (Debian 12's own) keep to their clock
// tick: a file of the user's put at the temporary's path under the freed
// inode within that tick, as a program may, has the note's inode and birth
// time and is told from the temporary by the inode's generation alone. Such
// a file is made here by naming another generation in the note of the
// temporary: it stays. The temporary itself goes, through this build's note
// and through an earlier build's, which names no generation. The note goes
// in every case.
TEST(Leftovers, ANoteTellsItsTemporaryFromAFileBornInItsTickUnderItsInode)
{
    TempFolder state, dir;
    ScopedEnv stateFolder("VELURA_STATE_DIR", state.Path());
    const std::string photo = dir.File("photo.png"), temporary = dir.File(".photo.png.velura-new.Ab12Cd");
    WriteBytes(photo, {1, 2, 3});
    struct stat file {};
    ASSERT_EQ(::stat(photo.c_str(), &file), 0);
    enum class Then { Left, UnderAnEarlierNote, BornInItsTick };
    for (const Then then : {Then::Left, Then::UnderAnEarlierNote, Then::BornInItsTick}) {
        SCOPED_TRACE(then == Then::Left ? "left" : then == Then::UnderAnEarlierNote ? "an earlier note" : "in its tick");
        WriteBytes(temporary, std::vector<uint8_t>(39, 7));
        const int fd = ::open(temporary.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const std::string note = Files::NoteTemporary(temporary, fd, file);
        uint64_t bornS = 0, bornNs = 0;
        Files::BirthTimeOf(fd, &bornS, &bornNs);
        const uint64_t generation = Files::GenerationOf(fd);
        ::close(fd);
        if (bornS == 0 && bornNs == 0)
            GTEST_SKIP() << "the file system keeps no birth times";
        ASSERT_FALSE(note.empty());
        char ending[40];
        std::snprintf(ending, sizeof ending, "-g%llx", static_cast<unsigned long long>(generation));
        ASSERT_GT(note.size(), std::strlen(ending));
        ASSERT_EQ(note.compare(note.size() - std::strlen(ending), std::string::npos, ending), 0) << note;
        const std::string named = note.substr(0, note.size() - std::strlen(ending));
        if (then == Then::UnderAnEarlierNote) {
            ASSERT_EQ(::rename(note.c_str(), named.c_str()), 0);
        } else if (then == Then::BornInItsTick) {
            std::snprintf(ending, sizeof ending, "-g%llx", static_cast<unsigned long long>(generation ^ 1));
            ASSERT_EQ(::rename(note.c_str(), (named + ending).c_str()), 0);
        }
        const int at = ::open(photo.c_str(), O_RDONLY);
        Files::RemoveNotedTemporaries(at, file);
        ::close(at);
        EXPECT_EQ(fs::exists(temporary), then == Then::BornInItsTick);
        EXPECT_TRUE(Entries(state.File("rewrites")).empty());
        fs::remove(temporary);
    }
}

// The temporary of a file named "x.old" would be named like a backup of
// "x": its save leaves such names alone, so that no backup is lost.
TEST(Leftovers, ANameLikeABackupIsNeverRemoved)
{
    TempFolder dir;
    const std::string photo = dir.File("x.png.old");
    ASSERT_TRUE(SaveAndUnload(Noise(40, 30, 4), FIF_PNG, photo));
    const std::string backupLike = dir.File(".x.png.old.Ab12Cd");
    WriteBytes(backupLike, {7, 7, 7});
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, backupLike.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    const int fd = ::open(photo.c_str(), O_RDONLY);
    Files::RemoveNotedTemporaries(fd, st);
    ::close(fd);
    EXPECT_TRUE(fs::exists(backupLike));
}

// A hard-linked JPEG (a/photo.jpg, b/photo.jpg) whose rewrite through a/ was
// killed in its copy, the state folder then gone (another login, a changed
// HOME, a cleaned state folder): an open and OK through b/ know of it by the
// file's own mark, refuse it and name a/'s backup, and the damaged file is
// not saved over. Where the file system keeps no such marks nothing can find
// the backup from b/ (so the README says): the test shows what is told then.
TEST_F(InPlace, ThroughAnotherNameWithoutTheStateFolderTheFilesMarkNamesTheBackup)
{
    const std::string a = dir_->File("a"), b = dir_->File("b");
    ASSERT_TRUE(fs::create_directory(a));
    ASSERT_TRUE(fs::create_directory(b));
    const std::string viaA = a + "/photo.jpg", viaB = b + "/photo.jpg", newer = dir_->File("newer.jpg");
    ASSERT_TRUE(SaveAndUnload(Noise(900, 700, 3), FIF_JPEG, viaA, JPEG_QUALITYSUPERB));
    ASSERT_TRUE(SaveAndUnload(Noise(1000, 800, 4), FIF_JPEG, newer, JPEG_QUALITYSUPERB));
    ASSERT_EQ(::link(viaA.c_str(), viaB.c_str()), 0);
    const std::vector<uint8_t> before = ReadBytes(viaA);
    struct stat original {};
    ASSERT_EQ(::stat(viaA.c_str(), &original), 0);
    RunKilledAtFileSize(rlim_t(before.size() + 100000), [&] {
        std::string why;
        Files::RewriteInPlace(newer, viaA, original, nullptr, &why);
    });
    const std::vector<uint8_t> damaged = ReadBytes(viaB);
    ASSERT_NE(damaged, before);
    std::vector<std::string> backups;
    for (const std::string& e : Entries(a))
        if (e.rfind(".photo.jpg.velura-old.", 0) == 0)
            backups.push_back(a + "/" + e);
    ASSERT_EQ(backups.size(), 1u);
    const std::string backup = backups[0];
    fs::remove_all(state_->File("rewrites"));
    const bool marked = KeepsUserAttributes(a);
    std::printf("user attributes %s where the test's files are\n", marked ? "kept" : "refused");

    const NextOpen next = Open(viaB);
    std::string why;
    {
        Host host;
        host.AddImage(newer);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        VQ::Host::App::WriteImagePath(layer, viaB, &why);
    }
    if (marked) {
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
        EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
        EXPECT_EQ(why, next.refusal);
        EXPECT_EQ(ReadBytes(viaB), damaged);
        EXPECT_EQ(ReadBytes(viaA), damaged);
    } else {
        // Not covered: nothing through b/ finds a/'s backup.
        EXPECT_EQ(next.refusal.find(backup), std::string::npos) << next.refusal;
    }
    EXPECT_EQ(ReadBytes(backup), before);
}

// The mark is outside input (anyone who can write the file can set it): one
// that names no backup of the program's, a backup whose contents are not
// those its digest names, one another user can write or that has a second
// name, or a mark copied onto another file with its attributes, is not
// acted on and names nothing. A rewrite that ends leaves no mark, and a save
// by a new file does not carry one over.
TEST_F(InPlace, AMarkOnTheFileIsCheckedNeverTrusted)
{
    if (!KeepsUserAttributes(dir_->Path()))
        GTEST_SKIP() << "the file system keeps no attributes of the user's here";
    struct stat original {};
    ASSERT_EQ(::stat(photo_.c_str(), &original), 0);
    std::string why;
    ASSERT_TRUE(Files::RewriteInPlace(fresh_, photo_, original, nullptr, &why)) << why;
    EXPECT_EQ(::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
    PutBack(photo_, old_);

    enum class Forgery { otherName, otherContents, groupWritable, secondLink, copiedOnto };
    for (Forgery f : {Forgery::otherName, Forgery::otherContents, Forgery::groupWritable, Forgery::secondLink,
                      Forgery::copiedOnto}) {
        SCOPED_TRACE(int(f));
        KilledInsideTheCopy();
        std::string leftover = Backups()[0];
        ClearEvidence();
        std::string target = photo_;
        const std::string extra = dir_->File("extra");
        if (f == Forgery::otherName) {
            const std::string renamed = dir_->File(".photo.png.backup");
            ASSERT_EQ(::rename(leftover.c_str(), renamed.c_str()), 0);
            std::vector<char> mark(4096);
            const ssize_t n = ::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, mark.data(), mark.size());
            ASSERT_GT(n, 0);
            std::string text(mark.data(), size_t(n));
            text = text.substr(0, text.rfind('\n') + 1) + renamed;
            ASSERT_EQ(::setxattr(photo_.c_str(), Files::kRewriteMarkAttribute, text.data(), text.size(), 0), 0);
            leftover = renamed;
        } else if (f == Forgery::otherContents) {
            const int fd = ::open(leftover.c_str(), O_WRONLY);
            const uint8_t changed = uint8_t(old_[old_.size() / 2] ^ 0x40);
            ASSERT_EQ(::pwrite(fd, &changed, 1, off_t(old_.size() / 2)), 1);
            ::close(fd);
        } else if (f == Forgery::groupWritable) {
            ASSERT_EQ(::chmod(leftover.c_str(), 0620), 0);
        } else if (f == Forgery::secondLink) {
            ASSERT_EQ(::link(leftover.c_str(), extra.c_str()), 0);
        } else {
            // cp -a: another file, its bytes and attributes.
            WriteBytes(extra, ReadBytes(photo_));
            std::vector<char> mark(4096);
            const ssize_t n = ::getxattr(photo_.c_str(), Files::kRewriteMarkAttribute, mark.data(), mark.size());
            ASSERT_GT(n, 0);
            ASSERT_EQ(::setxattr(extra.c_str(), Files::kRewriteMarkAttribute, mark.data(), size_t(n), 0), 0);
            target = extra;
        }
        // Through the other name, where no backup lies beside it.
        const NextOpen next = Open(target == photo_ ? other_ : target);
        EXPECT_EQ(next.refusal.find(leftover), std::string::npos) << next.refusal;
        EXPECT_EQ(next.refusal.find(fs::path(leftover).filename().string()), std::string::npos) << next.refusal;
        EXPECT_TRUE(fs::exists(leftover));
        fs::remove(extra);
        fs::remove(leftover);
        for (const std::string& b : Backups())
            fs::remove(b);
        PutBack(photo_, old_);
        ::removexattr(photo_.c_str(), Files::kRewriteMarkAttribute);
    }

    // A one-name file saved by a new file: the mark stays with the old one.
    const std::string single = dir_->File("single.png");
    WriteBytes(single, old_);
    ASSERT_EQ(::setxattr(single.c_str(), Files::kRewriteMarkAttribute, "x", 1, 0), 0);
    ASSERT_EQ(::setxattr(single.c_str(), "user.tag", "kept", 4, 0), 0);
    {
        Host host;
        host.AddImage(fresh_);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        ASSERT_TRUE(VQ::Host::App::WriteImagePath(layer, single, &why)) << why;
    }
    EXPECT_EQ(::getxattr(single.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
    EXPECT_EQ(::getxattr(single.c_str(), "user.tag", nullptr, 0), 4);
}

// The next open compares a file cut short with the evidence's block digests
// up to the new size, so evidence is the program's only with a digest for
// every block the new size starts (4096 bytes a block), or, written before
// the digests are taken, none: more blocks than the new size would have the
// comparison read past the new contents, fewer would leave a cut unseen.
TEST(Evidence, BlocksOtherThanTheNewSizesAreNotTheProgramsOwn)
{
    using E = Files::RewriteEvidence;
    struct Case {
        uint64_t state, newSize;
        size_t blocks;
        bool read;
    };
    const Case cases[] = {
        {E::Backing, 5000, 0, true},    {E::Done, 5000, 0, true},      {E::Copying, 0, 0, true},
        {E::Copying, 1, 1, true},       {E::Copying, 4095, 1, true},   {E::Copying, 4096, 1, true},
        {E::Copying, 4097, 2, true},    {E::Restoring, 12288, 3, true}, {E::Done, 12289, 4, true},
        {E::Backing, 8192, 2, true},    {E::Copying, 4097, 0, false},  {E::Restoring, 100, 0, false},
        {E::Copying, 4097, 1, false},   {E::Copying, 4096, 2, false},  {E::Copying, 0, 1, false},
        {E::Restoring, 8192, 3, false}, {E::Done, 4096, 2, false},     {E::Backing, 5000, 1, false},
        {E::Done, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << ", new size " << c.newSize << ", "
                                          << c.blocks << " blocks");
        E e;
        e.state = c.state;
        e.device = 0x803, e.inode = 77, e.backupDevice = 0x803, e.backupInode = 78;
        e.backup = "/photos/.a.png.old.Ab12Cd";
        e.oldSize = 9000, e.newSize = c.newSize, e.oldDigest = 5, e.newDigest = 6;
        for (size_t i = 0; i < c.blocks; ++i)
            e.newBlocks.push_back(0x0101010101010101ull * (i + 1));
        E back;
        ASSERT_EQ(Files::ParseEvidence(Files::EvidenceBytes(e), &back), c.read);
        if (c.read) {
            EXPECT_EQ(back.newSize, c.newSize);
            EXPECT_EQ(back.newBlocks, e.newBlocks);
            EXPECT_EQ(back.backup, e.backup);
        }
    }
}

} // namespace

namespace {

// The mount table as the kernel writes it (the fields a place needs first,
// spaces, tabs, line ends and backslashes in them as three octal digits):
// each line read to its mount's id, parent, device, root and mount point;
// lines not so written left out, and the last line read without its end.
TEST(Places, TheMountTableIsReadAsTheKernelWritesIt)
{
    const char table[] = "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw\n"
                              "40 36 7:3 / /media/u/My\\040Disk rw - ext4 /dev/loop3 rw\n"
                              "41 36 259:12 /a\\134b /x\\011y\\012z rw - ext4 /dev/nvme0n1p2 rw\n"
                              "42 36 7:3 / relative rw - ext4 /dev/loop3 rw\n"
                              "x 36 7:3 / /p rw - ext4 /dev/loop3 rw\n"
                              "43 36 7-3 / /p rw - ext4 /dev/loop3 rw\n"
                              "44 36 7:3 / /p\\08 rw - ext4 /dev/loop3 rw\n"
                              "45 36 7:3 / /p\\000 rw - ext4 /dev/loop3 rw\n"
                              "46 36 7:3 /\n"
                              "47 36 7:3 /\\04 /p rw\n"
                              "49 36 7:3 / /p"
                              "\0"
                              "q rw\n"
                              "48 1 0:5 /sub / rw - btrfs /dev/sda1 rw";
    const std::vector<Files::MountEntry> read = Files::ParseMountTable(std::string(table, sizeof table - 1));
    struct Expected {
        uint64_t id, parent;
        unsigned major, minor;
        const char *root, *point;
    };
    const Expected expected[] = {{36, 35, 98, 0, "/mnt1", "/mnt/parent"},
                                 {40, 36, 7, 3, "/", "/media/u/My Disk"},
                                 {41, 36, 259, 12, "/a\\b", "/x\ty\nz"},
                                 {48, 1, 0, 5, "/sub", "/"}};
    ASSERT_EQ(read.size(), std::size(expected));
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].id, expected[i].id);
        EXPECT_EQ(read[i].parent, expected[i].parent);
        EXPECT_EQ(read[i].major, expected[i].major);
        EXPECT_EQ(read[i].minor, expected[i].minor);
        EXPECT_EQ(read[i].root, expected[i].root);
        EXPECT_EQ(read[i].point, expected[i].point);
    }
}

// A file's place on its volume is the path below the root of the volume's
// mount it is reached through, and is reached again at that path.
TEST(Places, AFilesPlaceLeadsBackToIt)
{
    TempFolder dir;
    // In a chroot the temporary folder lies on a mount outside its root,
    // which the mount table does not show (and a record then names paths
    // alone): as root the file lies on a volume of the test's own.
    struct Unmount {
        std::string at;
        ~Unmount()
        {
            if (!at.empty())
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } own;
    std::string folder = dir.Path();
    if (::geteuid() == 0) {
        const std::string at = dir.File("volume");
        if (::mkdir(at.c_str(), 0700) == 0 && ::mount("velura-places", at.c_str(), "tmpfs", 0, "size=1m") == 0)
            own.at = folder = at;
    }
    const std::string file = Files::Resolved(folder + "/photo.png");
    WriteBytes(file, {1, 2, 3});
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string place = Files::PlaceOnVolume(fd, file);
    if (place.empty() && own.at.empty()) {
        ::close(fd);
        GTEST_SKIP() << "the temporary folder's mount is not in this process's mount table (a chroot?)";
    }
    ASSERT_FALSE(place.empty());
    EXPECT_EQ(place.substr(place.size() - std::strlen("/photo.png")), "/photo.png");
    const std::vector<std::string> paths = Files::PathsOfPlace(fd, place);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), file);
    EXPECT_EQ(Files::WhereNow(fd, "/nowhere/.photo.png.velura-old.Ab12Cd", place), file);
    EXPECT_EQ(Files::PlaceOnVolume(fd, "relative/photo.png"), "");
    ::close(fd);
}

// The backup's place rides after everything else the evidence, the mark
// and a note hold, so that each reads back with it and without it (as an
// earlier build wrote them), and only as the program writes it.
TEST(Places, ThePlaceReadsBackWithTheRecordsAndTheirEarlierFormsStillRead)
{
    using E = Files::RewriteEvidence;
    for (const char* place : {"", "/a/.photo.jpg.velura-old.Ab12Cd", "/"}) {
        SCOPED_TRACE(place);
        E e;
        e.state = E::Copying;
        e.device = 0x803, e.inode = 77, e.backupDevice = 0x803, e.backupInode = 78;
        e.backup = "/media/u/LABEL/a/.photo.jpg.velura-old.Ab12Cd";
        e.backupPlace = place;
        e.oldSize = 9000, e.newSize = 5000, e.oldDigest = 5, e.newDigest = 6;
        e.newBlocks = {1, 2};
        e.reached = true;
        e.newPieces.assign(size_t((e.newSize + Files::kEvidencePiece - 1) / Files::kEvidencePiece), 9);
        const std::vector<uint8_t> bytes = Files::EvidenceBytes(e);
        E back;
        ASSERT_TRUE(Files::ParseEvidence(bytes, &back));
        EXPECT_EQ(back.backupPlace, place);
        EXPECT_EQ(back.backup, e.backup);
        EXPECT_EQ(back.newPieces, e.newPieces);
        // Cut anywhere in the place, or one byte of it changed: not read.
        if (*place) {
            for (const int64_t cut : {1, 8, 20})
                EXPECT_FALSE(Files::ParseEvidence(std::vector<uint8_t>(bytes.begin(), bytes.end() - cut), &back))
                    << cut;
            std::vector<uint8_t> changed = bytes;
            changed[changed.size() - 20] ^= 1;
            EXPECT_FALSE(Files::ParseEvidence(changed, &back));
        }
        const Files::RewriteMark m{0x803, 77, 9000, 5, e.backup, place};
        const std::string text = Files::RewriteMarkText(m);
        EXPECT_EQ(text.rfind(*place ? "velura rewrite 2\n" : "velura rewrite 1\n", 0), 0u) << text;
        Files::RewriteMark read;
        ASSERT_TRUE(Files::ParseRewriteMark(text, &read));
        EXPECT_EQ(read.backup, e.backup);
        EXPECT_EQ(read.place, place);
    }
    // The mark's second form with no place, or one not on a volume.
    Files::RewriteMark read;
    EXPECT_FALSE(
        Files::ParseRewriteMark(std::string("velura rewrite 2\n803 4d 9000 5\n/a/.p.velura-old.Ab12Cd") + '\0', &read));
    EXPECT_FALSE(Files::ParseRewriteMark(
        std::string("velura rewrite 2\n803 4d 9000 5\n/a/.p.velura-old.Ab12Cd") + '\0' + "a/.p.velura-old.Ab12Cd",
        &read));
    struct Case {
        const char* text;
        bool read;
        const char *path, *place;
    };
    for (const Case& c : {Case{"/m/a/.t.velura-new.Ab12Cd", true, "/m/a/.t.velura-new.Ab12Cd", ""},
                          Case{"4:/a/t/m/a/t", true, "/m/a/t", "/a/t"}, Case{"1://m/t", true, "/m/t", "/"},
                          Case{"5:/a/t/m/a/t", false, "", ""}, Case{"4:a/t//m/a/t", false, "", ""},
                          Case{"04:/a/t/m/a/t", false, "", ""}, Case{"0:/m/t", false, "", ""},
                          Case{"4:/a/t", false, "", ""}, Case{"99:/a/t/m/a/t", false, "", ""},
                          Case{"12345:/a", false, "", ""}, Case{"m/a/t", false, "", ""}, Case{"", false, "", ""}}) {
        SCOPED_TRACE(c.text);
        Files::NoteTarget t;
        ASSERT_EQ(Files::ParseNoteTarget(c.text, &t), c.read);
        if (c.read) {
            EXPECT_EQ(t.path, c.path);
            EXPECT_EQ(t.place, c.place);
            EXPECT_EQ(Files::NoteTargetText(t), c.text);
        }
    }
}

// The mark of a rewrite's temporary, beside the mark: its numbers (the
// generation and digest in hexadecimal, the size in decimal), its path and
// its place after a NUL; read only as the program writes it (the seeds of
// the mark's fuzz target are among these).
TEST(Places, TheMarkOfARewritesTemporaryReadsOnlyAsWritten)
{
    const std::string path = "/photos/a/.photo.jpg.velura-new.Xy34Zw", numbers = "803 9a2 5e1f0c33 912004 1f2e3d4c5b6a7988\n";
    const std::string head = "velura rewrite temporary 1\n";
    struct Case {
        std::string text;
        bool read;
        const char* place;
    };
    for (const Case& c : {Case{head + numbers + path, true, ""},
                          Case{head + numbers + path + '\0' + "/a/.photo.jpg.velura-new.Xy34Zw", true,
                               "/a/.photo.jpg.velura-new.Xy34Zw"},
                          Case{head + numbers + path + '\0', false, ""},
                          Case{head + numbers + path + '\0' + "a/t", false, ""},
                          Case{head + numbers + path + '\0' + "/a" + '\0' + "/b", false, ""},
                          Case{head + numbers + "photos/a/.t", false, ""}, Case{head + numbers, false, ""},
                          Case{head + "803 9a2 5e1f0c33 0x912004 1f2e3d4c5b6a7988\n" + path, false, ""},
                          Case{head + "803 09a2 5e1f0c33 912004 1f2e3d4c5b6a7988\n" + path, false, ""},
                          Case{head + "803 9a2 5e1f0c33 912004\n" + path, false, ""},
                          Case{"velura rewrite temporary 2\n" + numbers + path, false, ""},
                          Case{"velura rewrite 1\n" + numbers + path, false, ""}}) {
        SCOPED_TRACE(c.text);
        Files::TemporaryMark m;
        ASSERT_EQ(Files::ParseTemporaryMark(c.text, &m), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(m.inode, 0x803u);
        EXPECT_EQ(m.temporaryInode, 0x9a2u);
        EXPECT_EQ(m.generation, 0x5e1f0c33u);
        EXPECT_EQ(m.size, 912004u);
        EXPECT_EQ(m.digest, 0x1f2e3d4c5b6a7988u);
        EXPECT_EQ(m.path, path);
        EXPECT_EQ(m.place, c.place);
        EXPECT_EQ(Files::TemporaryMarkText(m), c.text);
        const std::string seed = *c.place ? "temporary-placed" : "temporary";
        EXPECT_EQ(ReadBytes(std::string(VELURA_TEST_DATA_DIR) + "/../../fuzz/corpus/rewrite_mark/" + seed),
                  std::vector<uint8_t>(c.text.begin(), c.text.end()));
    }
}

} // namespace

// Every flock of this program, the program's reads' among them, comes here
// first (a definition in the program is found before the C library's).
extern "C" int flock(int fd, int operation) { return PollWatch::Flock(fd, operation); }
