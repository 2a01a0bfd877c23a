// The recovery of a rewrite cut short follows the volume the file lies on,
// not the device it is attached through: a hard-linked JPEG (a/photo.jpg =
// b/photo.jpg) on an ext4 volume, its rewrite through a/ killed at byte
// 300,000 of its copy (the stopped-save program under a file-size limit),
// then the volume detached and attached again through another loop device
// (the same file system, inode and f_fsid, another st_dev), or its folder a/
// renamed. Then the backup a mark names must be the user's own, a record of
// a deleted photograph names nothing of the new one under its inode, and a
// rewrite that ended with the file whole leaves no mark behind. The volumes
// are made and mounted for the test: it needs root and loop devices, and is
// skipped without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/types.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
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

// What a command prints (its first line), or empty when it fails.
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        std::array<char, 256> line{};
        if (std::fgets(line.data(), int(line.size()), p))
            out = line.data();
        if (::pclose(p) != 0)
            out.clear();
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct NextOpen {
    std::string refusal, told, saved;
    bool wrote = false;
};

// The next open as the window does it.
NextOpen Opened(const std::string& path)
{
    NextOpen o;
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    layer.ReadImageFile(Layer::kCurrentImage, true);
    o.told = host.TakeNotices() + host.TakeMessages();
    o.refusal = VQ::Host::App::SaveBackRefusal(path);
    return o;
}

// Then OK: the picture at with saved over the file by the writer, as OK
// saves it.
void Ok(const std::string& path, const std::string& with, NextOpen* o)
{
    Host host;
    host.AddImage(with);
    Layer layer(&host);
    EXPECT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
    o->wrote = VQ::Host::App::WriteImagePath(layer, path, &o->saved);
}

// Both (none where with is empty).
NextOpen OpenThenOk(const std::string& path, const std::string& with)
{
    NextOpen o = Opened(path);
    if (!with.empty())
        Ok(path, with, &o);
    return o;
}

// An ext4 volume (or, in a fixture below, another file system) in an image
// file, mounted at mounted_ through a loop device; Reattach mounts it again
// through another one (the first kept attached, so that the number is
// another).
class OnAVolume : public ::testing::Test {
protected:
    virtual const char* FileSystem() const { return "ext4"; }
    virtual std::string MakeCommand() const { return std::string("mkfs.ext4 -q -F ") + MakeOptions(); }
    virtual const char* MakeOptions() const { return ""; }
    // The command that makes a volume of the same kind under uuid.
    virtual std::string MakeWithUuid(const std::string& uuid) const { return "mkfs.ext4 -q -F -U " + uuid; }
    // Whether statfs's f_fsid stays with the volume on another device.
    virtual bool FsidFollowsTheVolume() const { return true; }
    // XFS makes no volume smaller than 300 MiB; the image is sparse.
    virtual const char* Size() const { return "64M"; }
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a file system needs root";
        std::string place = (fs::temp_directory_path() / "velura-volume-XXXXXX").string();
        ASSERT_NE(::mkdtemp(place.data()), nullptr);
        place_ = place;
        image_ = place_ + "/volume";
        mounted_ = place_ + "/mounted";
        ASSERT_TRUE(fs::create_directory(mounted_));
        const std::string make = "truncate -s " + std::string(Size()) + " " + image_ + " && " + MakeCommand() + " " +
                                 image_ + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            GTEST_SKIP() << "no " << FileSystem() << " volume can be made here";
        if (!Attach())
            GTEST_SKIP() << "no loop device can be attached and mounted here";
        state_ = std::make_unique<TempFolder>();
        stateEnv_ = std::make_unique<ScopedEnv>("VELURA_STATE_DIR", state_->Path());
        pictures_ = std::make_unique<TempFolder>();
    }
    void TearDown() override
    {
        for (auto m = binds_.rbegin(); m != binds_.rend(); ++m)
            ::umount2(m->c_str(), MNT_DETACH);
        for (const std::string& m : otherMounts_)
            ::umount2(m.c_str(), MNT_DETACH);
        if (!mounted_.empty())
            ::umount2(mounted_.c_str(), MNT_DETACH);
        for (const std::string& d : devices_)
            std::system(("losetup -d " + d + " 2>/dev/null").c_str());
        if (!place_.empty())
            fs::remove_all(place_);
    }
    bool Attach()
    {
        const std::string device = Output("losetup -f --show " + image_);
        if (device.empty())
            return false;
        devices_.push_back(device);
        return ::mount(device.c_str(), mounted_.c_str(), FileSystem(), 0, nullptr) == 0;
    }
    // The volume the mounted folder lies on, as the program names it.
    Files::Volume MountedVolume() const
    {
        const int fd = ::open(mounted_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        EXPECT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0) << mounted_;
        const Files::Volume v = Files::VolumeOf(fd, st);
        ::close(fd);
        return v;
    }
    // Detached and attached again through another loop device: the same
    // volume, another device number (and, where f_fsid is the device
    // number, another f_fsid).
    void Reattach()
    {
        struct stat before {}, after {};
        struct statfs fsBefore {}, fsAfter {};
        ASSERT_EQ(::stat(mounted_.c_str(), &before), 0);
        ASSERT_EQ(::statfs(mounted_.c_str(), &fsBefore), 0);
        const Files::Volume volume = MountedVolume();
        ::sync();
        ASSERT_EQ(::umount(mounted_.c_str()), 0);
        // Two at most: the one before the last stays attached.
        if (devices_.size() == 2) {
            std::system(("losetup -d " + devices_.front() + " 2>/dev/null").c_str());
            devices_.erase(devices_.begin());
        }
        ASSERT_TRUE(Attach());
        ASSERT_EQ(::stat(mounted_.c_str(), &after), 0);
        ASSERT_EQ(::statfs(mounted_.c_str(), &fsAfter), 0);
        ASSERT_NE(after.st_dev, before.st_dev);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(std::memcmp(&fsAfter.f_fsid, &fsBefore.f_fsid, sizeof fsAfter.f_fsid) == 0, FsidFollowsTheVolume());
        const Files::Volume again = MountedVolume();
        ASSERT_TRUE(again.fsid);
        ASSERT_EQ(again.id, volume.id);
    }
    // Unmounted and mounted again at another mount point (an automounter's
    // "<LABEL>1" where the old one is stale, another computer's folder),
    // through the same loop device or another; the names follow.
    void MountElsewhere(bool anotherDevice)
    {
        ::sync();
        ASSERT_EQ(::umount(mounted_.c_str()), 0);
        const std::string elsewhere = place_ + "/elsewhere" + std::to_string(++moves_);
        ASSERT_TRUE(fs::create_directory(elsewhere));
        mounted_ = elsewhere;
        if (anotherDevice) {
            if (devices_.size() == 2) {
                std::system(("losetup -d " + devices_.front() + " 2>/dev/null").c_str());
                devices_.erase(devices_.begin());
            }
            ASSERT_TRUE(Attach());
        } else {
            ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0);
        }
        Follow();
    }
    // A folder of the volume bound to another place (mount --bind), which
    // the mount table shows with that folder as its root.
    std::string Bind(const std::string& folder)
    {
        const std::string at = place_ + "/bound" + std::to_string(binds_.size());
        fs::create_directories(at);
        EXPECT_EQ(::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        binds_.push_back(at);
        return at;
    }
    void Unbind(const std::string& at)
    {
        ASSERT_EQ(::umount(at.c_str()), 0);
        binds_.erase(std::find(binds_.begin(), binds_.end(), at));
    }
    void Follow()
    {
        a_ = mounted_ + "/a", b_ = mounted_ + "/b";
        viaA_ = a_ + "/photo.jpg", viaB_ = b_ + "/photo.jpg";
    }
    // a/photo.jpg and b/photo.jpg, one file, and the larger newer.jpg.
    void MakePhotographs()
    {
        a_ = mounted_ + "/a", b_ = mounted_ + "/b";
        fs::create_directories(a_);
        fs::create_directories(b_);
        viaA_ = a_ + "/photo.jpg", viaB_ = b_ + "/photo.jpg";
        newer_ = pictures_->File("newer.jpg");
        ASSERT_TRUE(SaveAndUnload(NoiseBitmap(300, 240, 3), FIF_JPEG, viaA_, JPEG_QUALITYSUPERB));
        ASSERT_TRUE(SaveAndUnload(NoiseBitmap(700, 600, 4), FIF_JPEG, newer_, JPEG_QUALITYSUPERB));
        ASSERT_EQ(::link(viaA_.c_str(), viaB_.c_str()), 0);
        before_ = ReadBytes(viaA_);
        // The backup is written whole and the copy cut at byte 300,000.
        ASSERT_LT(before_.size(), size_t(kCut));
        ASSERT_GT(ReadBytes(newer_).size(), size_t(kCut) + 8192);
    }
    // The rewrite through a/ killed at byte 300,000 of its copy: the file
    // damaged under both names, its backup beside a/. Answers the backup.
    std::string KilledThroughA()
    {
        SaveProcess save;
        SaveProcess::Options o;
        o.rewrite = true;
        o.fileSizeLimit = kCut;
        EXPECT_TRUE(save.Start(newer_, viaA_, o));
        const int status = save.WaitEnded();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        damaged_ = ReadBytes(viaB_);
        EXPECT_NE(damaged_, before_);
        EXPECT_EQ(damaged_.size(), before_.size() > kCut ? before_.size() : size_t(kCut));
        std::vector<std::string> backups;
        for (const auto& e : fs::directory_iterator(a_))
            if (e.path().filename().string().rfind(".photo.jpg.velura-old.", 0) == 0)
                backups.push_back(e.path().string());
        EXPECT_EQ(backups.size(), 1u);
        return backups.empty() ? std::string() : backups[0];
    }
    // A save (not in place) through a/ killed while it wrote its hidden
    // temporary.
    void KilledWhileWritingItsTemporary()
    {
        SaveProcess save;
        SaveProcess::Options o;
        o.fileSizeLimit = 50000;
        ASSERT_TRUE(save.Start(newer_, viaA_, o));
        const int status = save.WaitEnded();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    }
    void RemoveStateFolder() const { fs::remove_all(state_->File("rewrites")); }
    // Files made in folder (named new-N and ending) until one gets the
    // freed inode, which the volume, the test's own, gives no other
    // program; that one then gets the bytes, the others go. Empty until the
    // one is found, so that a volume whose inodes run far (a fresh XFS)
    // is not filled first. That one's path, or empty when none got it.
    static std::string MadeUnderTheFreedInode(const std::string& folder, const char* ending, ino_t inode,
                                              const std::vector<uint8_t>& bytes)
    {
        std::string made;
        std::vector<std::string> others;
        for (int i = 0; i < 20000 && made.empty(); ++i) {
            const std::string candidate = folder + "/new-" + std::to_string(i) + ending;
            WriteBytes(candidate, {});
            struct stat st {};
            const bool seen = ::stat(candidate.c_str(), &st) == 0;
            EXPECT_TRUE(seen) << candidate;
            if (!seen)
                break;
            (st.st_ino == inode ? made : others.emplace_back()) = candidate;
        }
        for (const std::string& o : others)
            fs::remove(o);
        if (!made.empty())
            WriteBytes(made, bytes);
        return made;
    }
    // The bindings, the photographs' folders and the state folder gone, for
    // the next case.
    void CleanUp()
    {
        for (const std::string& b : std::vector<std::string>(binds_))
            Unbind(b);
        fs::remove_all(a_);
        fs::remove_all(b_);
        RemoveStateFolder();
    }
    // The two cases that hang on the volume's name alone, each test below
    // on its own file system.
    void RecoveredThroughEveryNameOnAnotherDevice()
    {
        for (const bool stateFolder : {true, false}) {
            for (const bool throughA : {true, false}) {
                SCOPED_TRACE(std::string(throughA ? "through a/" : "through b/") +
                             (stateFolder ? ", the state folder kept" : ", the state folder removed"));
                MakePhotographs();
                const std::string backup = KilledThroughA();
                ASSERT_FALSE(backup.empty());
                if (!stateFolder)
                    RemoveStateFolder();
                Reattach();
                const std::string name = throughA ? viaA_ : viaB_;
                const NextOpen next = OpenThenOk(name, newer_);
                if (stateFolder) {
                    EXPECT_EQ(next.refusal, "");
                    EXPECT_NE(next.told.find("Restored " + name + ": "), std::string::npos) << next.told;
                    EXPECT_NE(next.told.find("put back from " + backup), std::string::npos) << next.told;
                    EXPECT_FALSE(fs::exists(backup));
                    // Then OK saved the newer picture over both names.
                    EXPECT_TRUE(next.wrote) << next.saved;
                    EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
                } else {
                    EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
                    EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
                    EXPECT_FALSE(next.wrote);
                    EXPECT_EQ(next.saved, next.refusal);
                    EXPECT_EQ(ReadBytes(viaB_), damaged_);
                    EXPECT_EQ(ReadBytes(backup), before_);
                }
                fs::remove_all(a_);
                fs::remove_all(b_);
                RemoveStateFolder();
            }
        }
    }
    void TemporaryGoesThroughTheOtherNameOnAnotherDevice()
    {
        MakePhotographs();
        const std::string keep = a_ + "/.photo.jpg.velura-new.Ab12Cd";
        WriteBytes(keep, {1, 2, 3});
        ASSERT_NO_FATAL_FAILURE(KilledWhileWritingItsTemporary());
        auto temporaries = [&] {
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(a_))
                if (e.path().filename().string().rfind(".photo.jpg.velura-new.", 0) == 0 && e.path() != keep)
                    found.push_back(e.path().string());
            return found;
        };
        ASSERT_EQ(temporaries().size(), 1u);
        ASSERT_TRUE(fs::directory_iterator(state_->File("rewrites")) != fs::directory_iterator());
        Reattach();
        const NextOpen next = OpenThenOk(viaB_, viaB_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_TRUE(temporaries().empty());
        EXPECT_TRUE(fs::exists(keep));
        // (OK then saved the photograph over both names.)
        EXPECT_TRUE(next.wrote) << next.saved;
        EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
        EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) == fs::directory_iterator());
    }
    // The state folder under folder (a volume of the test's own) from here
    // on; its rewrites folder.
    std::string StateFolderIn(const std::string& folder)
    {
        stateEnv_.reset();
        stateEnv_ = std::make_unique<ScopedEnv>("VELURA_STATE_DIR", folder + "/velura");
        return folder + "/velura/rewrites";
    }
    // Another ext4 volume of size megabytes, mounted at at through a loop
    // device of its own; that device, or empty.
    std::string AnotherVolume(const std::string& at, int megabytes)
    {
        const std::string image = at + ".volume";
        fs::create_directories(at);
        const std::string make = "truncate -s " + std::to_string(megabytes) + "M " + image +
                                 " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            return {};
        const std::string device = Output("losetup -f --show " + image);
        if (device.empty())
            return {};
        devices_.push_back(device);
        if (::mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) != 0)
            return {};
        otherMounts_.push_back(at);
        return device;
    }
    // The ext4 volume mounted at at shut down as a disk that fails does,
    // what was written to it first on the disk: every later write, sync,
    // read and removal on it fails (EXT4_IOC_SHUTDOWN).
    static bool ShutDown(const std::string& at)
    {
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY);
        __u32 flags = 0; // the default: synced first
        const bool down = fd >= 0 && ::ioctl(fd, _IOR('X', 125, __u32), &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return down;
    }
    // The volume at at (through device) mounted again, as after the disk
    // came back.
    static void MountAgain(const std::string& at, const std::string& device)
    {
        ASSERT_EQ(::umount(at.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(device.c_str(), at.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    }
    // The rewrite of viaA_ with with's bytes (or, rewrite false, OK's save
    // of with's picture over it) stopped at stop, the volume at down shut
    // down meanwhile, then let go on: its reason for failing.
    std::string RewriteWhileTheVolumeFails(const std::string& with, SaveProcess::StopAt stop, const std::string& down,
                                           bool rewrite = true)
    {
        SaveProcess save;
        SaveProcess::Options o;
        o.rewrite = rewrite;
        o.stopAt = stop;
        o.reasonTo = pictures_->File("reason");
        // FreeImage's JPEG encoder leaks its row buffer when a write fails
        // mid-image (its error handler leaves the save before the free): in
        // the sanitizer build the leak checker would fail OK's save, which
        // the volume fails, for that library's leak. Only leaks the library
        // made itself are let pass (its frames keep no frame pointer, so the
        // stack the checker takes ends in it), and only in that save.
        const std::string suppressions = pictures_->File("freeimage-encoder-lsan.supp");
        std::ofstream(suppressions) << "leak:libfreeimage.so\n";
        std::unique_ptr<ScopedEnv> leaks;
        if (!rewrite)
            leaks = std::make_unique<ScopedEnv>("LSAN_OPTIONS", "suppressions=" + suppressions);
        EXPECT_TRUE(save.Start(with, viaA_, o));
        EXPECT_TRUE(save.WaitStopped());
        EXPECT_TRUE(ShutDown(down));
        save.Continue();
        const int status = save.WaitEnded();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        std::ifstream in(o.reasonTo);
        std::string reason;
        std::getline(in, reason);
        return reason;
    }
    // OK's save of a photograph of one name, or of one of two names, cut by
    // its volume shut down (RewriteWhileTheVolumeFails), then the volume
    // mounted again elsewhere through another device and the photograph
    // opened (the case below, on each file system).
    void NothingLeftAfterAPulledDrive()
    {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "written in place" : "a photograph of one name");
            // (A copy of more than one write's megabyte, to be stopped inside.)
            std::string newer;
            if (inPlace) {
                newer = MakeTiffs(900, 800, 1300, 1000, 9);
            } else {
                MakePhotographs();
                newer = newer_;
                ASSERT_EQ(::unlink(viaB_.c_str()), 0);
            }
            const std::string name = fs::path(viaA_).filename().string();
            const std::string reason = RewriteWhileTheVolumeFails(
                newer, inPlace ? SaveProcess::StopAt::Copy : SaveProcess::StopAt::Temporary, mounted_, false);
            EXPECT_NE(reason.find(std::strerror(EIO)), std::string::npos) << reason;
            MountElsewhere(true);
            if (inPlace)
                viaA_ = a_ + "/" + name, viaB_ = b_ + "/" + name;
            auto ours = [&] {
                std::vector<std::string> found;
                for (const auto& e : fs::directory_iterator(a_))
                    if (e.path().filename().string().rfind("." + name + ".velura-", 0) == 0)
                        found.push_back(e.path().string());
                return found;
            };
            ASSERT_FALSE(ours().empty());
            const NextOpen next = Opened(inPlace ? viaB_ : viaA_);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(ReadBytes(viaA_), before_);
            EXPECT_EQ(ours(), std::vector<std::string>());
            EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) == fs::directory_iterator());
            if (inPlace) {
                EXPECT_NE(next.told.find("Restored " + viaB_ + ": "), std::string::npos) << next.told;
                EXPECT_EQ(ReadBytes(viaB_), before_);
            }
            CleanUp();
        }
    }
    // a/photo.tif and b/photo.tif, one file (its bytes in before_) of a
    // width by height picture, and a newer TIFF of newWidth by newHeight:
    // the newer one's path.
    std::string MakeTiffs(int width, int height, int newWidth, int newHeight, uint32_t seed)
    {
        a_ = mounted_ + "/a", b_ = mounted_ + "/b";
        fs::create_directories(a_);
        fs::create_directories(b_);
        viaA_ = a_ + "/photo.tif", viaB_ = b_ + "/photo.tif";
        EXPECT_TRUE(SaveAndUnload(NoiseBitmap(width, height, seed), FIF_TIFF, viaA_));
        EXPECT_EQ(::link(viaA_.c_str(), viaB_.c_str()), 0);
        const std::string newer = pictures_->File("newer.tif");
        EXPECT_TRUE(SaveAndUnload(NoiseBitmap(newWidth, newHeight, seed + 1), FIF_TIFF, newer));
        before_ = ReadBytes(viaA_);
        return newer;
    }
    // The program's files beside a/'s name of the photograph.
    std::vector<std::string> BesideA(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(a_))
            if (e.path().filename() != name)
                found.push_back(e.path().string());
        return found;
    }
    // The next open (through name) put the photograph back from backup
    // under both names, told so, and the backup and the record went.
    void ExpectPutBack(const NextOpen& next, const std::string& name, const std::string& backup) const
    {
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(next.told, "Restored " + name +
                                 ": an earlier save of this file was cut short, and its previous contents were put "
                                 "back from " +
                                 backup);
        EXPECT_EQ(ReadBytes(viaA_), before_);
        EXPECT_EQ(ReadBytes(viaB_), before_);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) == fs::directory_iterator());
    }
    // The rewrite through a/ killed on this volume; then it is put away and
    // a second volume, made anew under its UUID, is mounted at its place,
    // with the same folders and a photograph under the same inode (another
    // picture, or the photograph's old contents, as a copy of the same
    // shoot holds). The open of the second one's photograph through b/ says
    // nothing, OK is not told of the first's save, and the first's record
    // stays: it is not the second volume's, whose backup is not there.
    // With the first volume back, the next open puts its photograph back
    // under both names, and the record goes.
    void ARecordStaysWhereAnotherVolumeOfItsUuidIsOpened()
    {
        const std::string uuid = Output("blkid -p -o value -s UUID " + image_);
        if (uuid.empty())
            GTEST_SKIP() << "blkid does not read the volume's UUID";
        const std::string rewrites = state_->File("rewrites");
        auto records = [&] {
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(rewrites))
                found.push_back(e.path().string());
            return found;
        };
        const Files::Volume first = MountedVolume();
        const std::string firstDevice = devices_.back();
        for (const bool oldContents : {false, true}) {
            SCOPED_TRACE(oldContents ? "the second one's photograph holds the old contents"
                                     : "the second one's photograph another picture");
            MakePhotographs();
            struct stat was {};
            ASSERT_EQ(::stat(viaA_.c_str(), &was), 0);
            const std::string backup = KilledThroughA();
            ASSERT_FALSE(backup.empty());
            const std::vector<std::string> record = records();
            ASSERT_EQ(record.size(), 1u);
            const std::vector<uint8_t> recordBytes = ReadBytes(record[0]);

            ::sync();
            ASSERT_EQ(::umount(mounted_.c_str()), 0);
            const std::string image = place_ + "/second" + std::to_string(oldContents);
            const std::string make = "truncate -s " + std::string(Size()) + " " + image + " && " + MakeWithUuid(uuid) +
                                     " " + image + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(make.c_str()), 0) << make;
            const std::string second = Output("losetup -f --show " + image);
            ASSERT_FALSE(second.empty());
            devices_.push_back(second);
            ASSERT_EQ(::mount(second.c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(Output("blkid -p -o value -s UUID " + image), uuid);
            ASSERT_EQ(MountedVolume().id, first.id);
            fs::create_directories(a_);
            fs::create_directories(b_);
            const std::string made = MadeUnderTheFreedInode(a_, ".jpg", was.st_ino,
                                                            oldContents ? before_ : ReadBytes(newer_));
            if (made.empty())
                GTEST_SKIP() << "no file of the second volume got the photograph's inode";
            ASSERT_EQ(::rename(made.c_str(), viaA_.c_str()), 0);
            ASSERT_EQ(::link(viaA_.c_str(), viaB_.c_str()), 0);
            const std::vector<uint8_t> itsOwn = ReadBytes(viaB_);
            const NextOpen next = Opened(viaB_);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(next.told, "");
            EXPECT_EQ(ReadBytes(viaB_), itsOwn);
            EXPECT_EQ(records(), record);
            EXPECT_EQ(ReadBytes(record[0]), recordBytes);

            ::sync();
            ASSERT_EQ(::umount(mounted_.c_str()), 0);
            ASSERT_EQ(::mount(firstDevice.c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0);
            ExpectPutBack(Opened(viaB_), viaB_, backup);
            CleanUp();
        }
    }
    static constexpr unsigned long long kCut = 300000;
    std::string place_, image_, mounted_;
    std::vector<std::string> devices_, otherMounts_, binds_;
    int moves_ = 0;
    std::unique_ptr<TempFolder> state_, pictures_;
    std::unique_ptr<ScopedEnv> stateEnv_;
    std::string a_, b_, viaA_, viaB_, newer_;
    std::vector<uint8_t> before_, damaged_;
};

// Attached again under another device number, through either name: with the
// state folder the evidence is found and the old contents go back (both
// names); without it the file's mark refuses OK and names the backup, and
// the damaged file is not written over.
TEST_F(OnAVolume, AttachedAgainUnderAnotherDeviceTheRecoveryFindsItThroughEveryName)
{
    RecoveredThroughEveryNameOnAnotherDevice();
}

// A save of the photograph through a/ killed while it wrote its hidden
// temporary: attached again under another device number, the next open
// through b/ finds the state folder's note of it and removes it (and only
// it), and the note goes.
TEST_F(OnAVolume, AttachedAgainUnderAnotherDeviceAKilledSavesTemporaryGoesThroughTheOtherName)
{
    TemporaryGoesThroughTheOtherNameOnAnotherDevice();
}

// Mounted again at another mount point after the kill (through the same
// loop device, or another), or with the rewrite made through a folder bound
// elsewhere (mount --bind a/), or opened through such a binding of b/ while
// the volume is mounted at its new place too (or of a/, the volume mounted
// there alone): through either name, with the state folder the old
// contents go back from the backup where it lies on the volume now, as at
// the old place, and OK then saves; without it the file's mark refuses OK
// and names the backup there, as one where it was kept, never as one a
// moved folder holds.
TEST_F(OnAVolume, MountedAtAnotherPlaceTheRecoveryFindsTheBackupWhereItLiesOnTheVolume)
{
    enum class Then { SameDevice, AnotherDevice, SavedThroughABinding, OpenedThroughABinding };
    for (const Then then : {Then::SameDevice, Then::AnotherDevice, Then::SavedThroughABinding,
                            Then::OpenedThroughABinding}) {
        for (const bool stateFolder : {true, false}) {
            for (const bool throughA : {true, false}) {
                SCOPED_TRACE(std::string(then == Then::SameDevice      ? "the same device"
                                         : then == Then::AnotherDevice ? "another device"
                                         : then == Then::SavedThroughABinding ? "saved through a binding of a/"
                                         : throughA ? "opened through a binding of a/, the volume mounted there alone"
                                                    : "opened through a binding of b/") +
                             (throughA ? ", through a/" : ", through b/") +
                             (stateFolder ? ", the state folder kept" : ", the state folder removed"));
                MakePhotographs();
                std::string bound;
                if (then == Then::SavedThroughABinding) {
                    bound = Bind(a_);
                    a_ = bound;
                    viaA_ = bound + "/photo.jpg";
                }
                const std::string kept = KilledThroughA();
                ASSERT_FALSE(kept.empty());
                if (!bound.empty())
                    Unbind(bound);
                if (!stateFolder)
                    RemoveStateFolder();
                MountElsewhere(then == Then::AnotherDevice);
                ASSERT_FALSE(fs::exists(kept));
                std::string backup = a_ + "/" + fs::path(kept).filename().string();
                ASSERT_TRUE(fs::exists(backup));
                std::string name = throughA ? viaA_ : viaB_;
                const bool alone = then == Then::OpenedThroughABinding && throughA;
                if (then == Then::OpenedThroughABinding) {
                    const std::string at = Bind(throughA ? a_ : b_);
                    name = at + "/photo.jpg";
                    if (alone) {
                        // (Where the binding's root is a/, below the volume's.)
                        backup = at + "/" + fs::path(kept).filename().string();
                        ::sync();
                        ASSERT_EQ(::umount(mounted_.c_str()), 0);
                    }
                }
                NextOpen next = Opened(name);
                if (alone) {
                    ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0);
                }
                if (stateFolder) {
                    EXPECT_EQ(next.refusal, "");
                    EXPECT_NE(next.told.find("Restored " + name + ": "), std::string::npos) << next.told;
                    EXPECT_NE(next.told.find("put back from " + backup), std::string::npos) << next.told;
                    EXPECT_EQ(ReadBytes(viaA_), before_);
                    EXPECT_EQ(ReadBytes(viaB_), before_);
                    EXPECT_FALSE(fs::exists(backup));
                    Ok(name, newer_, &next);
                    EXPECT_TRUE(next.wrote) << next.saved;
                    EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
                    EXPECT_NE(ReadBytes(viaA_), before_);
                } else {
                    EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
                    EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
                    EXPECT_EQ(next.refusal.find("moved or renamed"), std::string::npos) << next.refusal;
                    EXPECT_EQ(next.refusal.find("not there"), std::string::npos) << next.refusal;
                    Ok(name, newer_, &next);
                    EXPECT_FALSE(next.wrote);
                    EXPECT_EQ(ReadBytes(viaB_), damaged_);
                    EXPECT_EQ(ReadBytes(backup), before_);
                }
                CleanUp();
            }
        }
    }
}

// The rewrite through a/ killed, then the volume reached only through a
// binding of b/ (as a sandbox binds one folder of a drive), its own mount
// undone; the old mount point empty, or holding a folder a/ of another file
// system. The backup has not moved: the open through the binding says it
// lies on the drive out of reach, and that the open puts the file back once
// the drive is mounted whole, never that a folder moved or that the record
// is to be removed; the record stays, and the damaged file is not written
// over. Mounted whole again beside the binding, the next open through the
// binding puts the photograph back under both names.
TEST_F(OnAVolume, ThroughABindingOfAnotherFolderAloneTheBackupIsSaidToBeOutOfReach)
{
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "a folder a/ of another file system at the old mount point"
                             : "the old mount point empty");
        MakePhotographs();
        const std::string backup = KilledThroughA();
        ASSERT_FALSE(backup.empty());
        const std::string b = Bind(b_);
        ::sync();
        ASSERT_EQ(::umount(mounted_.c_str()), 0);
        if (another) {
            ASSERT_TRUE(fs::create_directory(a_));
        }
        const std::string name = b + "/photo.jpg";
        const std::string place = "/a/" + fs::path(backup).filename().string();
        NextOpen next = OpenThenOk(name, newer_);
        EXPECT_EQ(next.refusal, "an earlier save of this file was cut short, and its backup lies on the drive out of "
                                "reach from here: only a folder of the drive is mounted, not the drive whole; once "
                                "the drive is mounted whole, the next open puts the file back; its previous contents "
                                "are in " +
                                    place + " on the drive (" + backup + " when it was saved)");
        EXPECT_EQ(next.refusal.find("record"), std::string::npos) << next.refusal;
        EXPECT_FALSE(next.wrote);
        EXPECT_EQ(ReadBytes(name), damaged_);
        EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) != fs::directory_iterator());
        if (another)
            fs::remove_all(a_);
        ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0);
        ExpectPutBack(Opened(name), name, backup);
        CleanUp();
    }
}

// A save through a/ killed while it wrote its hidden temporary, then the
// volume mounted at another place (through the same loop device or
// another) or a/ renamed to a2/: the next open through either name (the
// moved one) finds the note, removes that temporary (and only it) where it
// lies now, and the note goes. Where the volume is reached only through a
// binding of b/ (mounted elsewhere, a/ within no mount, another volume's
// a/ at the old mount point), the temporary is not looked for on its
// volume: the note stays, and goes with the temporary once the volume is
// mounted whole again.
TEST_F(OnAVolume, AKilledSavesTemporaryGoesWhereverItLiesOnTheVolume)
{
    enum class Then { SameDevice, AnotherDevice, Renamed, OnlyABindingOfB };
    struct Case {
        Then then;
        bool throughA;
    };
    for (const Case c : {Case{Then::SameDevice, true}, Case{Then::SameDevice, false}, Case{Then::AnotherDevice, false},
                         Case{Then::Renamed, true}, Case{Then::Renamed, false}, Case{Then::OnlyABindingOfB, false}}) {
        SCOPED_TRACE(std::string(c.then == Then::SameDevice      ? "mounted elsewhere"
                                 : c.then == Then::AnotherDevice ? "mounted elsewhere through another device"
                                 : c.then == Then::Renamed       ? "a/ renamed"
                                                                 : "only a binding of b/ mounted") +
                     (c.throughA ? ", through a/" : ", through b/"));
        MakePhotographs();
        const std::string keep = a_ + "/.photo.jpg.velura-new.Ab12Cd";
        WriteBytes(keep, {1, 2, 3});
        ASSERT_NO_FATAL_FAILURE(KilledWhileWritingItsTemporary());
        std::string folder = a_;
        auto temporaries = [&] {
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string().rfind(".photo.jpg.velura-new.", 0) == 0 &&
                    e.path().filename() != fs::path(keep).filename())
                    found.push_back(e.path().string());
            return found;
        };
        auto notes = [&] {
            return fs::exists(state_->File("rewrites")) &&
                   fs::directory_iterator(state_->File("rewrites")) != fs::directory_iterator();
        };
        ASSERT_EQ(temporaries().size(), 1u);
        ASSERT_TRUE(notes());
        std::string name = c.throughA ? viaA_ : viaB_;
        if (c.then == Then::Renamed) {
            folder = mounted_ + "/a2";
            ASSERT_EQ(::rename(a_.c_str(), folder.c_str()), 0);
            a_ = folder;
            if (c.throughA)
                name = folder + "/photo.jpg";
        } else if (c.then == Then::OnlyABindingOfB) {
            // (The old mount point then holds a folder a/ of another volume.)
            const std::string old = mounted_;
            MountElsewhere(false);
            ASSERT_TRUE(fs::create_directory(old + "/a"));
            const std::string b = Bind(b_);
            ::sync();
            ASSERT_EQ(::umount(mounted_.c_str()), 0);
            name = b + "/photo.jpg";
            EXPECT_EQ(Opened(name).refusal, "");
            EXPECT_TRUE(notes());
            // Mounted whole again, beside the binding.
            ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), FileSystem(), 0, nullptr), 0);
            folder = a_;
        } else {
            MountElsewhere(c.then == Then::AnotherDevice);
            folder = a_;
            name = c.throughA ? viaA_ : viaB_;
        }
        ASSERT_EQ(temporaries().size(), 1u);
        const NextOpen next = Opened(name);
        EXPECT_EQ(next.refusal, "");
        EXPECT_TRUE(temporaries().empty());
        EXPECT_TRUE(fs::exists(folder + "/" + fs::path(keep).filename().string()));
        EXPECT_FALSE(notes());
        CleanUp();
    }
}

// The drive pulled (or failing) during OK, the state folder on another
// volume: the photograph's volume shut down while OK wrote its hidden
// temporary (a photograph of one name), or while it copied the new bytes
// in (one of two names), so that OK's removal of its temporary fails. Once
// the drive is mounted again, through another device at another place, the
// next open leaves nothing of the save behind (no temporary, no backup, no
// note), and the photograph is as it was (put back, where it was written
// into).
TEST_F(OnAVolume, APulledDriveDuringOkLeavesNothingOnceItIsMountedAgainElsewhere) { NothingLeftAfterAPulledDrive(); }

// Without the state folder (another computer, another user, a home wiped),
// a save written in place and killed in its copy is known by the file's
// mark alone, which names its hidden temporary too: the next open, mounted
// at another place through another device (or with the photograph's folder
// renamed too), removes that temporary where it lies, and refuses with the
// way out: copy the backup over the photograph and remove the backup, at
// open and at OK. Done so (cp, rm), the next open takes the file as mended:
// no refusal, no mark, nothing beside it; OK saves. A temporary that is not
// the very file the mark names (a second name given to it, a byte of it
// changed) stays.
TEST_F(OnAVolume, WithTheMarkAloneItsTemporaryGoesAndTheWayOutItGivesEndsTheRefusal)
{
    enum class Then { AsLeft, FolderRenamed, SecondName, ByteChanged };
    for (const Then then : {Then::AsLeft, Then::FolderRenamed, Then::SecondName, Then::ByteChanged}) {
        SCOPED_TRACE(then == Then::AsLeft          ? "as left"
                     : then == Then::FolderRenamed ? "its folder renamed"
                     : then == Then::SecondName    ? "a second name"
                                                   : "a byte changed");
        MakePhotographs();
        SaveProcess save;
        SaveProcess::Options o;
        o.killAt = kCut;
        ASSERT_TRUE(save.Start(newer_, viaA_, o));
        const int status = save.WaitEnded();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::vector<uint8_t> damaged = ReadBytes(viaB_);
        ASSERT_NE(damaged, before_);
        RemoveStateFolder();
        MountElsewhere(true);
        std::string backup, temporary;
        for (const auto& e : fs::directory_iterator(a_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".photo.jpg.velura-old.", 0) == 0)
                backup = e.path().string();
            if (name.rfind(".photo.jpg.velura-new.", 0) == 0)
                temporary = e.path().string();
        }
        ASSERT_FALSE(backup.empty());
        ASSERT_FALSE(temporary.empty());
        std::string refusal = "an earlier save of this file was cut short, and the program's record of it cannot "
                              "be found; ";
        const std::string second = mounted_ + "/second";
        if (then == Then::FolderRenamed) {
            const std::string renamed = mounted_ + "/a2";
            ASSERT_EQ(::rename(a_.c_str(), renamed.c_str()), 0);
            refusal += "its backup is no longer where it was kept (" + backup +
                       "): a moved or renamed folder holds it, and nothing is put back from there; ";
            a_ = renamed;
            backup = renamed + "/" + fs::path(backup).filename().string();
            temporary = renamed + "/" + fs::path(temporary).filename().string();
            viaA_ = renamed + "/photo.jpg";
        } else if (then == Then::SecondName) {
            ASSERT_EQ(::link(temporary.c_str(), second.c_str()), 0);
        } else if (then == Then::ByteChanged) {
            std::vector<uint8_t> bytes = ReadBytes(temporary);
            bytes[bytes.size() / 2] ^= 1;
            const int fd = ::open(temporary.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, bytes.data() + bytes.size() / 2, 1, off_t(bytes.size() / 2)), 1);
            ::close(fd);
        }
        refusal += "its previous contents are in " + backup + "; copy " + backup + " over the photograph and remove " +
                   backup + "; the next open takes it as mended";
        NextOpen next = OpenThenOk(viaB_, newer_);
        EXPECT_EQ(next.refusal, refusal);
        EXPECT_FALSE(next.wrote);
        EXPECT_EQ(next.saved, refusal);
        const bool gone = then == Then::AsLeft || then == Then::FolderRenamed;
        EXPECT_EQ(fs::exists(temporary), !gone);
        EXPECT_EQ(ReadBytes(viaB_), damaged);
        EXPECT_EQ(ReadBytes(backup), before_);
        if (gone) {
            // The way out, as the box gives it.
            ASSERT_EQ(std::system(("cp " + backup + " " + viaB_ + " && rm " + backup).c_str()), 0);
            next = OpenThenOk(viaB_, newer_);
            EXPECT_EQ(next.refusal, "");
            EXPECT_EQ(next.told, "");
            EXPECT_EQ(::getxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
            EXPECT_EQ(::getxattr(viaA_.c_str(), Files::kTemporaryMarkAttribute, nullptr, 0), -1);
            EXPECT_EQ(BesideA("photo.jpg"), std::vector<std::string>());
            EXPECT_TRUE(next.wrote) << next.saved;
            EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
            EXPECT_NE(ReadBytes(viaA_), before_);
        }
        fs::remove(second);
        CleanUp();
    }
}

// The records an earlier build left name the backup and the temporaries by
// their paths alone (evidence without the place, the mark's first form, a
// note's link of the path): at the place they name they work as they did.
// Through b/, the evidence puts the old contents back; without the state
// folder the mark names the backup; a killed save's temporary goes with its
// note.
TEST_F(OnAVolume, AnEarlierBuildsRecordsOfPathsAloneWorkWhereTheyName)
{
    auto entries = [&] {
        std::vector<std::string> found;
        if (fs::exists(state_->File("rewrites")))
            for (const auto& e : fs::directory_iterator(state_->File("rewrites")))
                found.push_back(e.path().string());
        return found;
    };
    for (const char* record : {"evidence", "mark", "note"}) {
        SCOPED_TRACE(record);
        MakePhotographs();
        if (std::string(record) == "note") {
            ASSERT_NO_FATAL_FAILURE(KilledWhileWritingItsTemporary());
            std::string temporary;
            for (const auto& e : fs::directory_iterator(a_))
                if (e.path().filename().string().rfind(".photo.jpg.velura-new.", 0) == 0)
                    temporary = e.path().string();
            ASSERT_FALSE(temporary.empty());
            const std::vector<std::string> notes = entries();
            ASSERT_EQ(notes.size(), 1u);
            Files::NoteTarget target;
            ASSERT_TRUE(Files::ParseNoteTarget(fs::read_symlink(notes[0]).string(), &target));
            EXPECT_EQ(target.path, temporary);
            EXPECT_EQ(target.place, "/a/" + fs::path(temporary).filename().string());
            ASSERT_EQ(::unlink(notes[0].c_str()), 0);
            ASSERT_EQ(::symlink(temporary.c_str(), notes[0].c_str()), 0);
            EXPECT_EQ(Opened(viaB_).refusal, "");
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_TRUE(entries().empty());
        } else {
            const std::string backup = KilledThroughA();
            ASSERT_FALSE(backup.empty());
            if (std::string(record) == "evidence") {
                const std::vector<std::string> found = entries();
                ASSERT_EQ(found.size(), 1u);
                Files::RewriteEvidence e;
                ASSERT_TRUE(Files::ParseEvidence(ReadBytes(found[0]), &e));
                EXPECT_EQ(e.backupPlace, "/a/" + fs::path(backup).filename().string());
                e.backupPlace.clear();
                WriteBytes(found[0], Files::EvidenceBytes(e));
                ASSERT_EQ(::chmod(found[0].c_str(), 0600), 0);
            } else {
                RemoveStateFolder();
                std::vector<char> value(8192);
                const ssize_t n = ::getxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, value.data(), value.size());
                ASSERT_GT(n, 0);
                Files::RewriteMark m;
                ASSERT_TRUE(Files::ParseRewriteMark(std::string(value.data(), size_t(n)), &m));
                EXPECT_EQ(m.place, "/a/" + fs::path(backup).filename().string());
                m.place.clear();
                const std::string earlier = Files::RewriteMarkText(m);
                ASSERT_EQ(earlier.rfind("velura rewrite 1\n", 0), 0u);
                ASSERT_EQ(::setxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, earlier.data(), earlier.size(), 0),
                          0);
            }
            const NextOpen next = Opened(viaB_);
            if (std::string(record) == "evidence") {
                EXPECT_EQ(next.refusal, "");
                EXPECT_NE(next.told.find("put back from " + backup), std::string::npos) << next.told;
                EXPECT_EQ(ReadBytes(viaB_), before_);
            } else {
                EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
                EXPECT_EQ(NamedAtTheEnd(next.refusal), backup) << next.refusal;
                EXPECT_EQ(ReadBytes(viaB_), damaged_);
            }
        }
        fs::remove_all(a_);
        fs::remove_all(b_);
        RemoveStateFolder();
    }
}

// Its folder renamed (mv a a2, beside b/; or moved deeper into another),
// the volume perhaps then mounted at another place too. With the state
// folder, the backup in the photograph's own folder under its own name is
// the one the save left beside it: the next open through either name (b/,
// or the moved one) puts the photograph back from it under both names, as
// from its old place, and the backup and the record go; OK then saves. A
// folder moved where the open does not look (deeper, opened through b/) is
// named with the way out, never with the record to remove: the open
// through the photograph's name in that folder then puts it back. Without
// the state folder the file's mark names the backup where it lies now, and
// the damaged file is never written over.
TEST_F(OnAVolume, AfterItsFolderIsRenamedThePhotographIsPutBackThroughEveryName)
{
    struct Case {
        const char* to; // the folder a/ becomes, under the volume
        bool found;     // beside a/'s place: looked for and found
        bool elsewhere; // the volume then mounted at another place
    };
    for (const Case c : {Case{"a2", true, false}, Case{"deeper/a2", false, false}, Case{"a2", true, true}}) {
        for (const bool stateFolder : {true, false}) {
            for (const bool throughB : {true, false}) {
                SCOPED_TRACE(std::string(c.to) + (c.elsewhere ? ", mounted elsewhere" : "") +
                             (stateFolder ? ", the state folder kept" : ", removed") +
                             (throughB ? ", through b/" : ", through the moved name"));
                MakePhotographs();
                std::string backup = KilledThroughA();
                ASSERT_FALSE(backup.empty());
                if (!stateFolder)
                    RemoveStateFolder();
                const std::string renamed = mounted_ + "/" + c.to;
                fs::create_directories(fs::path(renamed).parent_path());
                ASSERT_EQ(::rename(a_.c_str(), renamed.c_str()), 0);
                if (c.elsewhere) {
                    MountElsewhere(false);
                    backup = a_ + "/" + fs::path(backup).filename().string();
                }
                const std::string moved = mounted_ + "/" + c.to;
                const std::string movedBackup = moved + "/" + fs::path(backup).filename().string();
                const std::string movedName = moved + "/photo.jpg";
                const std::string name = throughB ? viaB_ : movedName;
                NextOpen next = Opened(name);
                const bool lookedForInVain = stateFolder && !c.found && throughB;
                if (lookedForInVain) {
                    EXPECT_EQ(next.refusal, "an earlier save of this file was cut short; its previous contents were "
                                            "kept in " +
                                                backup +
                                                ", which is not there now, and a moved or renamed folder may hold "
                                                "them; open the photograph through its name in that folder, or give "
                                                "the folder its old name again, and the file is put back from there");
                    Ok(name, newer_, &next);
                    EXPECT_FALSE(next.wrote);
                    EXPECT_EQ(ReadBytes(viaB_), damaged_);
                    next = Opened(movedName);
                }
                if (stateFolder) {
                    const std::string through = lookedForInVain ? movedName : name;
                    viaA_ = movedName;
                    ExpectPutBack(next, through, movedBackup);
                    EXPECT_EQ(::getxattr(viaB_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
                    Ok(through, newer_, &next);
                    EXPECT_TRUE(next.wrote) << next.saved;
                    EXPECT_EQ(ReadBytes(viaB_), ReadBytes(movedName));
                    EXPECT_NE(ReadBytes(viaB_), before_);
                    EXPECT_EQ(Opened(viaB_).refusal, "");
                } else {
                    Ok(name, newer_, &next);
                    EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
                    EXPECT_NE(next.refusal.find(backup), std::string::npos) << next.refusal;
                    EXPECT_EQ(next.refusal.find("gone"), std::string::npos) << next.refusal;
                    if (c.found || !throughB) {
                        EXPECT_EQ(NamedAtTheEnd(next.refusal), movedBackup) << next.refusal;
                    }
                    if (throughB) {
                        EXPECT_NE(next.refusal.find("moved or renamed folder"), std::string::npos) << next.refusal;
                    }
                    // Every refusal ends with a way out that works.
                    EXPECT_NE(next.refusal.find("the next open takes it as mended"), std::string::npos)
                        << next.refusal;
                    EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
                    EXPECT_FALSE(next.wrote);
                    EXPECT_EQ(ReadBytes(viaB_), damaged_);
                    EXPECT_EQ(ReadBytes(movedBackup), before_);
                    if (!c.found && throughB) {
                        // Followed: the backup copied back by hand and
                        // removed, the next open finds the file mended.
                        WriteBytes(viaB_, before_);
                        ASSERT_EQ(::unlink(movedBackup.c_str()), 0);
                        EXPECT_EQ(Opened(viaB_).refusal, "");
                        EXPECT_EQ(::getxattr(viaB_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
                    }
                }
                fs::remove_all(mounted_ + "/" + fs::path(c.to).begin()->string());
                fs::remove_all(b_);
                RemoveStateFolder();
            }
        }
    }
}

// Its folder renamed, the put-back from the backup found there is judged
// as one from its old place: the file changed since by another program (a
// byte written into it) is refused, naming the backup, and not put back;
// a save that holds the backup (locked, as a running one does) is left to
// finish (the file read as the damaged one it is), and the next open after
// it lets go puts the photograph back.
TEST_F(OnAVolume, AfterItsFolderIsRenamedThePutBackIsJudgedAsFromItsOldPlace)
{
    for (const bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "changed since by another program" : "its backup held by a running save");
        MakePhotographs();
        const std::string backup = KilledThroughA();
        ASSERT_FALSE(backup.empty());
        const std::string moved = mounted_ + "/a2";
        ASSERT_EQ(::rename(a_.c_str(), moved.c_str()), 0);
        const std::string movedBackup = moved + "/" + fs::path(backup).filename().string();
        const int held = ::open(movedBackup.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (changed) {
            const int f = ::open(viaB_.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(f, 0);
            const uint8_t byte = uint8_t(damaged_[1000] ^ 0x5A);
            ASSERT_EQ(::pwrite(f, &byte, 1, 1000), 1);
            ::close(f);
        } else {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        const std::vector<uint8_t> now = ReadBytes(viaB_);
        NextOpen next = OpenThenOk(viaB_, newer_);
        EXPECT_EQ(next.refusal, changed ? "an earlier save of this file was cut short, and the file has been changed "
                                          "since; its previous contents are in " +
                                              movedBackup + "; copy " + movedBackup +
                                              " over the photograph and remove " + movedBackup +
                                              "; the next open takes it as mended"
                                        : std::string(Files::kCutShort));
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_FALSE(next.wrote);
        EXPECT_EQ(ReadBytes(viaB_), now);
        EXPECT_EQ(ReadBytes(movedBackup), before_);
        ::close(held);
        if (!changed) {
            viaA_ = moved + "/photo.jpg";
            ExpectPutBack(Opened(viaB_), viaB_, movedBackup);
        }
        fs::remove_all(moved);
        CleanUp();
    }
}

// The backup moved by hand out of the photograph's own folder (into c/,
// beside a/; into c/ beside another file named photo.jpg; or renamed in a/
// itself): it is found by its volume and inode and named with the way out,
// never put back from, and the damaged file is not written over. Done as
// told (cp, then rm), the next open through the other name takes the file
// as mended: it says nothing, the record and the mark go, and OK saves
// over both names.
TEST_F(OnAVolume, ABackupMovedByHandIsNamedWithTheWayOutThatWorks)
{
    enum class Moved { IntoAnotherFolder, BesideAnotherPhotograph, RenamedInItsFolder };
    for (const Moved how : {Moved::IntoAnotherFolder, Moved::BesideAnotherPhotograph, Moved::RenamedInItsFolder}) {
        SCOPED_TRACE(how == Moved::IntoAnotherFolder         ? "into c/"
                     : how == Moved::BesideAnotherPhotograph ? "into c/, beside another photo.jpg"
                                                             : "renamed in a/");
        MakePhotographs();
        const std::string backup = KilledThroughA();
        ASSERT_FALSE(backup.empty());
        const std::string c = mounted_ + "/c";
        ASSERT_TRUE(fs::create_directory(c));
        const std::string moved = how == Moved::RenamedInItsFolder ? a_ + "/photo-backup.jpg"
                                                                   : c + "/" + fs::path(backup).filename().string();
        if (how == Moved::BesideAnotherPhotograph)
            WriteBytes(c + "/photo.jpg", before_);
        ASSERT_EQ(::rename(backup.c_str(), moved.c_str()), 0);
        NextOpen next = OpenThenOk(viaB_, newer_);
        EXPECT_EQ(next.refusal, "an earlier save of this file was cut short, and its backup is no longer where it "
                                "was kept (" +
                                    backup + "): " +
                                    (how == Moved::RenamedInItsFolder ? "it was renamed" : "another folder holds it") +
                                    ", and nothing is put back from there; copy " +
                                    moved + " over the photograph and remove " + moved +
                                    "; the next open takes it as mended");
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_FALSE(next.wrote);
        EXPECT_EQ(ReadBytes(viaB_), damaged_);
        EXPECT_EQ(ReadBytes(moved), before_);
        const std::string recipe = "cp '" + moved + "' '" + viaB_ + "' && rm '" + moved + "'";
        ASSERT_EQ(std::system(recipe.c_str()), 0) << recipe;
        next = OpenThenOk(viaA_, newer_);
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(next.told, "");
        EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) == fs::directory_iterator());
        EXPECT_EQ(::getxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
        EXPECT_TRUE(next.wrote) << next.saved;
        EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
        EXPECT_NE(ReadBytes(viaA_), before_);
        fs::remove_all(c);
        CleanUp();
    }
}

// A mark names a backup of another owner (given to them after the kill,
// at its path or in a renamed folder): it is never named, nor put back
// from, and stays as it is.
TEST_F(OnAVolume, ABackupOfAnotherOwnerAMarkNamesIsNeverNamedOrUsed)
{
    const uid_t other = 4321;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "in a renamed folder" : "at its path");
        MakePhotographs();
        std::string backup = KilledThroughA();
        ASSERT_FALSE(backup.empty());
        RemoveStateFolder();
        ASSERT_EQ(::chown(backup.c_str(), other, other), 0);
        if (renamed) {
            ASSERT_EQ(::rename(a_.c_str(), (mounted_ + "/a2").c_str()), 0);
            backup = mounted_ + "/a2/" + fs::path(backup).filename().string();
        }
        const NextOpen next = OpenThenOk(viaB_, newer_);
        EXPECT_EQ(next.refusal.find(fs::path(backup).filename().string() + " "), std::string::npos) << next.refusal;
        EXPECT_NE(NamedAtTheEnd(next.refusal), backup) << next.refusal;
        EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
        EXPECT_EQ(ReadBytes(backup), before_);
        struct stat st {};
        ASSERT_EQ(::stat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other);
        fs::remove_all(a_);
        fs::remove_all(mounted_ + "/a2");
        fs::remove_all(b_);
        RemoveStateFolder();
    }
}

// The state folder on a small volume (a tmpfs of 512 KiB) and a large TIFF
// whose record (four bytes for every 64 of the new file, eight for every
// 4096, and less than a few kilobytes besides) does not fit there: OK fails
// before the photograph is touched (its bytes, times and attributes under
// both names as they were, nothing made beside it or left in the state
// folder) and says which folder lacks room and how much the record takes,
// in megabytes rounded up to a tenth (the number held to its unit by a
// no-break space), and what to do. Given room for the record once (half as
// much again, less than twice), OK saves: the record goes into the room
// taken for it.
TEST_F(OnAVolume, AStateFolderWithoutRoomForTheRecordStopsOkBeforeThePhotographIsTouched)
{
    const std::string small = place_ + "/small";
    ASSERT_TRUE(fs::create_directory(small));
    ASSERT_EQ(::mount("velura-state", small.c_str(), "tmpfs", 0, "size=512k"), 0);
    otherMounts_.push_back(small);
    const std::string rewrites = StateFolderIn(small);
    const std::string newer = MakeTiffs(2400, 1800, 2400, 1800, 7);
    const std::vector<uint8_t> before = before_;
    // The new file's size, as OK writes it over a copy of the photograph.
    const std::string copy = pictures_->File("copy.tif");
    WriteBytes(copy, before);
    {
        Host host;
        host.AddImage(newer);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        std::string why;
        ASSERT_TRUE(VQ::Host::App::WriteImagePath(layer, copy, &why)) << why;
    }
    const uint64_t size = fs::file_size(copy);
    const uint64_t digests = (size + 63) / 64 * 4 + (size + 4095) / 4096 * 8;
    ASSERT_GT(digests, uint64_t(512 * 1024));
    struct stat was {};
    ASSERT_EQ(::stat(viaA_.c_str(), &was), 0);

    const NextOpen ok = OpenThenOk(viaB_, newer);
    EXPECT_EQ(ok.refusal, "");
    EXPECT_FALSE(ok.wrote);
    const std::regex said("the program's state folder (.*) has no room for its record of this save "
                          "\\(([0-9]+)\\.([0-9])\u00a0MB\\); make room there, or set VELURA_STATE_DIR to a folder "
                          "with room, then open the photograph again and press OK");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ok.saved, m, said)) << ok.saved;
    EXPECT_EQ(m[1].str(), rewrites);
    const uint64_t tenths = std::stoull(m[2].str()) * 10 + std::stoull(m[3].str());
    EXPECT_GE(tenths * 100000, digests) << ok.saved;
    EXPECT_LT((tenths - 1) * 100000, digests + 4096) << ok.saved;
    EXPECT_EQ(ReadBytes(viaA_), before);
    EXPECT_EQ(ReadBytes(viaB_), before);
    struct stat now {};
    ASSERT_EQ(::stat(viaA_.c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_ctim.tv_sec, was.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(::getxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
    EXPECT_EQ(BesideA("photo.tif"), std::vector<std::string>());
    EXPECT_TRUE(fs::directory_iterator(rewrites) == fs::directory_iterator());
    {
        // The same words in the frame the user reads them in (the batch's).
        Host host;
        host.AddImage(newer);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
        EXPECT_FALSE(VQ::Host::App::WriteScratchImageTo(host, layer, viaB_));
        EXPECT_EQ(host.TakeMessages(), "Unable to save " + viaB_ + ": " + ok.saved);
        EXPECT_EQ(ReadBytes(viaA_), before);
    }

    const std::string between = "size=" + std::to_string((tenths * 100000 * 3 / 2 + 1023) / 1024) + "k";
    ASSERT_LT(tenths * 100000 * 3 / 2, 2 * digests);
    ASSERT_EQ(::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, between.c_str()), 0) << between;
    const NextOpen roomy = OpenThenOk(viaB_, newer);
    EXPECT_EQ(roomy.refusal, "");
    EXPECT_TRUE(roomy.wrote) << roomy.saved;
    EXPECT_EQ(ReadBytes(viaA_), ReadBytes(copy));
    EXPECT_EQ(ReadBytes(viaB_), ReadBytes(copy));
    EXPECT_TRUE(fs::directory_iterator(rewrites) == fs::directory_iterator());
}

// The state folder on a volume of its own that fails (shut down) while the
// rewrite copies the new bytes in: in the middle of the copy, or with its
// last new byte in and not yet noted. The record can no longer be written,
// and the old contents go back without it: the photograph is whole under
// both names at once, and the reason names the state folder. Once the
// volume is back, the next open through the other name finds the old
// contents whole, refuses nothing, puts nothing back and leaves nothing of
// the save's behind; OK saves.
TEST_F(OnAVolume, AStateFolderThatFailsInTheCopyLeavesThePhotographAsItWas)
{
    const std::string stateAt = place_ + "/state";
    const std::string device = AnotherVolume(stateAt, 32);
    if (device.empty())
        GTEST_SKIP() << "no second ext4 volume can be made and mounted here";
    const std::string rewrites = StateFolderIn(stateAt);
    for (const SaveProcess::StopAt stop : {SaveProcess::StopAt::Copy, SaveProcess::StopAt::Copied}) {
        SCOPED_TRACE(stop == SaveProcess::StopAt::Copy ? "in the middle of the copy" : "at the copy's end");
        const std::string newer = MakeTiffs(900, 800, 1300, 1000, 9);
        const std::vector<uint8_t> before = before_;
        ASSERT_GT(fs::file_size(newer), 2 * (uint64_t(1) << 20));

        const std::string reason = RewriteWhileTheVolumeFails(newer, stop, stateAt);
        EXPECT_EQ(reason, "the program's record of this save in its state folder " + rewrites +
                              " could not be written (" + std::strerror(EIO) + ")");
        EXPECT_EQ(ReadBytes(viaA_), before);
        EXPECT_EQ(ReadBytes(viaB_), before);

        MountAgain(stateAt, device);
        const NextOpen next = OpenThenOk(viaB_, "");
        EXPECT_EQ(next.refusal, "");
        EXPECT_EQ(next.told, "");
        EXPECT_EQ(ReadBytes(viaA_), before);
        EXPECT_EQ(BesideA("photo.tif"), std::vector<std::string>());
        EXPECT_TRUE(fs::directory_iterator(rewrites) == fs::directory_iterator());
        EXPECT_EQ(::getxattr(viaA_.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
        const NextOpen ok = OpenThenOk(viaB_, newer);
        EXPECT_TRUE(ok.wrote) << ok.saved;
        EXPECT_EQ(ReadBytes(viaA_), ReadBytes(viaB_));
        fs::remove_all(a_);
        fs::remove_all(b_);
    }
}

// The state folder on the photograph's own volume, which fails with the
// copy's last new byte in: the old contents cannot go back either, nor can
// the record say they were going back. The reason names the backup and
// does not say it is kept: the next open, once the volume is back, finds
// the new contents whole and removes it; the user is told to copy it
// elsewhere first.
TEST_F(OnAVolume, WhereTheOldContentsCannotGoBackEitherABackupTheNextOpenRemovesIsNotSaidToBeKept)
{
    StateFolderIn(mounted_ + "/home");
    MakePhotographs();
    const std::string reason = RewriteWhileTheVolumeFails(newer_, SaveProcess::StopAt::Copied, mounted_);
    const std::string prefix = a_ + "/.photo.jpg.velura-old.";
    const size_t at = reason.find(prefix);
    ASSERT_NE(at, std::string::npos) << reason;
    const std::string backup = reason.substr(at, prefix.size() + 6);
    EXPECT_NE(reason.find("the file could not be restored (" + std::string(std::strerror(EIO)) + ")"),
              std::string::npos)
        << reason;
    EXPECT_EQ(reason.find("kept"), std::string::npos) << reason;
    EXPECT_NE(reason.find("its previous contents are in " + backup + ", which the next open of the file may remove"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("copy it elsewhere first"), std::string::npos) << reason;
    MountAgain(mounted_, devices_.back());
    const NextOpen next = OpenThenOk(viaB_, "");
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(ReadBytes(viaB_), ReadBytes(newer_));
    EXPECT_FALSE(fs::exists(backup));
}

// A rewrite that fails before its copy (no room for the new size on a small
// volume) ends with the file whole: its mark goes with its backup, and the
// next open through the other name is not refused.
TEST_F(OnAVolume, AStaleMarkAfterARewriteThatEndedWholeNeverRefuses)
{
    const std::string small = place_ + "/small";
    ASSERT_TRUE(fs::create_directory(small));
    ASSERT_EQ(::mount("velura-small", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string photo = small + "/photo.jpg", other = small + "/other.jpg";
    const std::string newer = pictures_->File("larger.jpg");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(200, 160, 5), FIF_JPEG, photo, JPEG_QUALITYSUPERB));
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(900, 800, 6), FIF_JPEG, newer, JPEG_QUALITYSUPERB));
    ASSERT_EQ(::link(photo.c_str(), other.c_str()), 0);
    if (::setxattr(photo.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the small volume keeps no attributes of the user's";
    ::removexattr(photo.c_str(), "user.probe");
    const std::vector<uint8_t> before = ReadBytes(photo);
    ASSERT_LT(2 * before.size() + 65536, size_t(1) << 20);
    ASSERT_GT(ReadBytes(newer).size(), size_t(1) << 20);
    struct stat original {};
    ASSERT_EQ(::stat(photo.c_str(), &original), 0);
    std::string why;
    ASSERT_FALSE(Files::RewriteInPlace(newer, photo, original, nullptr, &why));
    EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
    EXPECT_EQ(ReadBytes(other), before);
    EXPECT_EQ(::getxattr(photo.c_str(), Files::kRewriteMarkAttribute, nullptr, 0), -1);
    for (const auto& e : fs::directory_iterator(small))
        EXPECT_EQ(e.path().filename().string().find("velura-old"), std::string::npos) << e.path();
    // (OK with a picture that fits there.)
    const std::string fits = pictures_->File("fits.jpg");
    WriteBytes(fits, before);
    const NextOpen next = OpenThenOk(other, fits);
    EXPECT_EQ(next.refusal, "");
    EXPECT_TRUE(next.wrote) << next.saved;
    EXPECT_EQ(ReadBytes(photo), ReadBytes(other));
}

// On a volume that keeps no birth time (ext4 with inodes of 128 bytes):
// the photograph whose rewrite was cut is deleted by both names, and a new,
// unrelated one made in the folder gets its inode. The record of the
// deleted one is told from the new file by the inode's generation: the
// next open and OK on the new one name nothing of the deleted one's backup
// (which stays as it is), and OK saves.
class WithoutBirthTime : public OnAVolume {
protected:
    const char* MakeOptions() const override { return "-I 128"; }
};

TEST_F(WithoutBirthTime, ARecordOfADeletedPhotographNamesNothingOfTheNewOneUnderItsInode)
{
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, mounted_.c_str(), 0, STATX_BTIME, &sx), 0);
    if (sx.stx_mask & STATX_BTIME)
        GTEST_SKIP() << "the volume keeps birth times after all";
    MakePhotographs();
    struct stat was {};
    ASSERT_EQ(::stat(viaA_.c_str(), &was), 0);
    const std::string backup = KilledThroughA();
    ASSERT_FALSE(backup.empty());
    const std::vector<uint8_t> kept = ReadBytes(backup);
    ASSERT_EQ(::unlink(viaA_.c_str()), 0);
    ASSERT_EQ(::unlink(viaB_.c_str()), 0);
    const std::string made = MadeUnderTheFreedInode(a_, ".jpg", was.st_ino, ReadBytes(newer_));
    if (made.empty())
        GTEST_SKIP() << "no new file got the freed inode";
    const NextOpen next = OpenThenOk(made, newer_);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(next.told.find(fs::path(backup).filename().string()), std::string::npos) << next.told;
    EXPECT_EQ(next.told.find("previous contents"), std::string::npos) << next.told;
    EXPECT_TRUE(next.wrote) << next.saved;
    EXPECT_EQ(next.saved.find(fs::path(backup).filename().string()), std::string::npos) << next.saved;
    EXPECT_EQ(ReadBytes(backup), kept);
    // (The record goes: its backup at its place proves the volume its own.)
    EXPECT_TRUE(fs::directory_iterator(state_->File("rewrites")) == fs::directory_iterator());
}

// A second volume made under the first one's UUID (mkfs.ext4 -U), used
// after the first, keeps the first's record of a cut rewrite
// (ARecordStaysWhereAnotherVolumeOfItsUuidIsOpened, above).
TEST_F(OnAVolume, AnotherVolumeOfTheSameUuidLeavesTheFirstOnesRecord)
{
    ARecordStaysWhereAnotherVolumeOfItsUuidIsOpened();
}

// A photograph read, then removed by another program and a file of the
// user's of its size made in its place, which the volume gives the freed
// inode, with the photograph's modification time: the time of a file made
// within the read's clock tick (a few milliseconds, or the second where
// times are kept in whole seconds), or kept by a copy (cp -p). The inode's
// generation, drawn anew for every file, tells the two apart: OK does not
// save over the user's file, which stays as it is.
TEST_F(OnAVolume, AFileOfTheSameSizeAndTimeUnderTheReadPhotographsInodeIsNotSavedOver)
{
    const std::string photo = mounted_ + "/photo.bmp", with = pictures_->File("with.png");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(64, 48, 5), FIF_BMP, photo));
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(64, 48, 6), FIF_PNG, with));
    const std::string users = pictures_->File("users.bmp");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(64, 48, 7), FIF_BMP, users));
    const std::vector<uint8_t> mine = ReadBytes(users);
    ASSERT_EQ(mine.size(), ReadBytes(photo).size());
    ASSERT_EQ(Opened(photo).refusal, "");
    struct stat was {};
    ASSERT_EQ(::stat(photo.c_str(), &was), 0);
    ASSERT_EQ(::unlink(photo.c_str()), 0);
    const std::string made = MadeUnderTheFreedInode(mounted_, ".bmp", was.st_ino, mine);
    ASSERT_FALSE(made.empty()) << "no new file got the freed inode";
    ASSERT_EQ(::rename(made.c_str(), photo.c_str()), 0);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(::stat(photo.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, was.st_ino);
    ASSERT_EQ(now.st_size, was.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    NextOpen ok;
    Ok(photo, with, &ok);
    EXPECT_FALSE(ok.wrote);
    EXPECT_EQ(ok.saved, "the file was changed by another program after it was read");
    EXPECT_EQ(VQ::Host::App::ChangedSinceRead(photo), "the file was changed by another program after it was read");
    EXPECT_EQ(ReadBytes(photo), mine);
}

// On XFS, whose f_fsid is the device number, the volume is named by its
// UUID: attached again under another loop device, the record of the cut
// rewrite and the killed save's note are found through the other name.
class OnAnXfsVolume : public OnAVolume {
protected:
    const char* FileSystem() const override { return "xfs"; }
    std::string MakeCommand() const override { return "mkfs.xfs -q -f"; }
    std::string MakeWithUuid(const std::string& uuid) const override { return "mkfs.xfs -q -f -m uuid=" + uuid; }
    bool FsidFollowsTheVolume() const override { return false; }
    const char* Size() const override { return "320M"; }
};

TEST_F(OnAnXfsVolume, AttachedAgainUnderAnotherDeviceTheRecoveryFindsItThroughEveryName)
{
    RecoveredThroughEveryNameOnAnotherDevice();
}

// (XFS's shutdown, the same request as ext4's.)
TEST_F(OnAnXfsVolume, APulledDriveDuringOkLeavesNothingOnceItIsMountedAgainElsewhere) { NothingLeftAfterAPulledDrive(); }

TEST_F(OnAnXfsVolume, AttachedAgainUnderAnotherDeviceAKilledSavesTemporaryGoesThroughTheOtherName)
{
    TemporaryGoesThroughTheOtherNameOnAnotherDevice();
}

// The same on XFS (mkfs.xfs -m uuid=), whose volume is named by its UUID.
TEST_F(OnAnXfsVolume, AnotherVolumeOfTheSameUuidLeavesTheFirstOnesRecord)
{
    ARecordStaysWhereAnotherVolumeOfItsUuidIsOpened();
}

// Where the kernel has no UUID query (before 6.5), the volume is named by the
// link udev keeps for its device in /dev/disk/by-uuid: a folder of such
// links, among them links to another device, to a character device and
// under names that are no UUID, names the volume as the kernel's UUID does;
// a folder another user may write names nothing.
TEST_F(OnAnXfsVolume, UdevsLinkToTheDeviceNamesTheVolumeAsTheKernelsUuidDoes)
{
    // -p: read from the volume itself, not from blkid's cache, which may
    // hold a volume the same loop device carried before.
    const std::string uuid = Output("blkid -p -s UUID -o value " + devices_.back());
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    const std::string other = Output("losetup -f --show " + image_);
    ASSERT_FALSE(other.empty());
    devices_.push_back(other);
    struct stat device {};
    ASSERT_EQ(::stat(mounted_.c_str(), &device), 0);
    const Files::Volume volume = MountedVolume();
    ASSERT_TRUE(volume.fsid);
    const TempFolder links;
    // A character device of the block device's number.
    ASSERT_EQ(::mknod(links.File("node").c_str(), S_IFCHR | 0600, device.st_dev), 0);
    struct Link {
        std::string name, to;
    };
    const std::vector<Link> decoys = {
        {"0123abcd-0000-4000-8000-00000000beef", other}, {"5555-AAAA", links.File("node")},
        {"not-a-uuid", devices_.front()}, {"e121a6e0a3e445258cd942af7f2c0176e1", devices_.front()},
        {"dangling-1234-5678", links.File("none")}};
    for (const Link& l : decoys)
        ASSERT_EQ(::symlink(l.to.c_str(), links.File(l.name).c_str()), 0) << l.name;
    EXPECT_EQ(Files::UuidFromDeviceLinks(links.Path(), uint64_t(device.st_dev)), 0u);
    ASSERT_EQ(::symlink(devices_.front().c_str(), links.File(uuid).c_str()), 0);
    ASSERT_EQ(::chmod(links.Path().c_str(), 0755), 0);
    EXPECT_EQ(Files::UuidFromDeviceLinks(links.Path(), uint64_t(device.st_dev)), volume.id);
    ASSERT_EQ(::chmod(links.Path().c_str(), 0777), 0);
    EXPECT_EQ(Files::UuidFromDeviceLinks(links.Path(), uint64_t(device.st_dev)), 0u);
}

} // namespace
