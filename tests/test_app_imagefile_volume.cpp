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
#include <signal.h>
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
#include <memory>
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

NextOpen OpenThenOk(const std::string& path, const std::string& with)
{
    NextOpen o = Opened(path);
    Ok(path, with, &o);
    return o;
}

// An ext4 volume in an image file, mounted at mounted_ through a loop device;
// Reattach mounts it again through another one (the first kept attached, so
// that the number is another).
class OnAVolume : public ::testing::Test {
protected:
    virtual const char* MakeOptions() const { return ""; }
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
        const std::string make =
            "truncate -s 64M " + image_ + " && mkfs.ext4 -q -F " + MakeOptions() + " " + image_ + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            GTEST_SKIP() << "no ext4 volume can be made here";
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
        return ::mount(device.c_str(), mounted_.c_str(), "ext4", 0, nullptr) == 0;
    }
    // Detached and attached again through another loop device: the same
    // volume (its f_fsid), another device number.
    void Reattach()
    {
        struct stat before {}, after {};
        struct statfs fsBefore {}, fsAfter {};
        ASSERT_EQ(::stat(mounted_.c_str(), &before), 0);
        ASSERT_EQ(::statfs(mounted_.c_str(), &fsBefore), 0);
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
        ASSERT_EQ(std::memcmp(&fsAfter.f_fsid, &fsBefore.f_fsid, sizeof fsAfter.f_fsid), 0);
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
            ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), "ext4", 0, nullptr), 0);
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
    static constexpr unsigned long long kCut = 300000;
    std::string place_, image_, mounted_;
    std::vector<std::string> devices_, binds_;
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

// A save of the photograph through a/ killed while it wrote its hidden
// temporary: attached again under another device number, the next open
// through b/ finds the state folder's note of it and removes it (and only
// it), and the note goes.
TEST_F(OnAVolume, AttachedAgainUnderAnotherDeviceAKilledSavesTemporaryGoesThroughTheOtherName)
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
                    ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), "ext4", 0, nullptr), 0);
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
            ASSERT_EQ(::mount(devices_.back().c_str(), mounted_.c_str(), "ext4", 0, nullptr), 0);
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
// with and without the state folder: OK through b/ (or through the moved
// name) is refused, the user is told where the backup was kept and, where
// it lies in a renamed folder beside, where it is now; a backup not found is
// never said to be gone while its folder is not there. Nothing is put back
// from a moved backup, and the damaged file is never written over. The
// same where the volume is then mounted at another place too: the backup
// is looked for there, and named where it would lie now.
TEST_F(OnAVolume, AfterItsFolderIsRenamedTheUserIsToldWhereTheBackupIsAndTheFileStays)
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
                const std::string name = throughB ? viaB_ : moved + "/photo.jpg";
                const NextOpen next = OpenThenOk(name, newer_);
                EXPECT_NE(next.refusal.find("cut short"), std::string::npos) << next.refusal;
                EXPECT_NE(next.refusal.find(backup), std::string::npos) << next.refusal;
                EXPECT_EQ(next.refusal.find("gone"), std::string::npos) << next.refusal;
                if (c.found || !throughB) {
                    EXPECT_EQ(NamedAtTheEnd(next.refusal), movedBackup) << next.refusal;
                }
                if (throughB) {
                    EXPECT_NE(next.refusal.find("moved or renamed folder"), std::string::npos) << next.refusal;
                }
                EXPECT_EQ(next.told.find("Restored"), std::string::npos) << next.told;
                EXPECT_FALSE(next.wrote);
                EXPECT_EQ(ReadBytes(viaB_), damaged_);
                EXPECT_EQ(ReadBytes(movedBackup), before_);
                fs::remove_all(mounted_ + "/" + fs::path(c.to).begin()->string());
                fs::remove_all(b_);
                RemoveStateFolder();
            }
        }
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
    // Files made in a/ until one gets the freed inode.
    const std::vector<uint8_t> unrelated = ReadBytes(newer_);
    std::string made;
    std::vector<std::string> others;
    for (int i = 0; i < 2000 && made.empty(); ++i) {
        const std::string candidate = a_ + "/new-" + std::to_string(i) + ".jpg";
        WriteBytes(candidate, unrelated);
        struct stat st {};
        ASSERT_EQ(::stat(candidate.c_str(), &st), 0);
        (st.st_ino == was.st_ino ? made : others.emplace_back()) = candidate;
    }
    for (const std::string& o : others)
        fs::remove(o);
    if (made.empty())
        GTEST_SKIP() << "no new file got the freed inode";
    const NextOpen next = OpenThenOk(made, newer_);
    EXPECT_EQ(next.refusal, "");
    EXPECT_EQ(next.told.find(fs::path(backup).filename().string()), std::string::npos) << next.told;
    EXPECT_EQ(next.told.find("previous contents"), std::string::npos) << next.told;
    EXPECT_TRUE(next.wrote) << next.saved;
    EXPECT_EQ(next.saved.find(fs::path(backup).filename().string()), std::string::npos) << next.saved;
    EXPECT_EQ(ReadBytes(backup), kept);
}

} // namespace
