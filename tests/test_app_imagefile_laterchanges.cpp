// Random kills of the in-place rewrite and another program's change right
// after each (within the few seconds a write under way is given), on real
// volumes of the test's own: ext4, ext4 without birth times (inodes of 128
// bytes) and tmpfs. The rewrite runs in the stopped-save program, killed at
// a chosen byte of its copy; the change is a byte flipped, the old file's
// last bytes changed, bytes appended or the file cut shorter. The next
// open's recovery may put the old contents back only over what a kill
// could have left: the new bytes up to some point and the old ones after
// it (past the old end, the file ending there). Changes inside the 64-byte
// piece such a point lies in are not told from a cut there and are left
// aside, but for the piece the old end falls in: the table of pieces is
// split there, and after the old end the new bytes are known one by one.
// The volumes are made and mounted for the test: it needs root, and is
// skipped without it. The table itself is checked on the test's temporary
// folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/wx/ImageFileParts.h"
#include "support/ImageFixtures.h"
#include "support/SaveProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace VQ::Testing;
namespace fs = std::filesystem;
namespace Files = VQ::Host::App::ImageFiles;

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrials = 600; // each kill starts a program of its own, several times slower there
#else
constexpr int kTrials = 2000;
#endif
constexpr int kLanes = 6;
constexpr uint64_t kPiece = Files::kEvidencePiece;

// What a kill of the copy at byte k leaves: the new bytes before k, the old
// ones after it, and past the old end nothing.
Bytes LeftByAKill(const Bytes& before, const Bytes& after, uint64_t k)
{
    Bytes left(after.begin(), after.begin() + int64_t(std::min<uint64_t>(k, after.size())));
    if (k < before.size())
        left.insert(left.end(), before.begin() + int64_t(k), before.end());
    return left;
}

// Whether the file could be what some kill of the copy left, or the rewrite
// whole; or differs from what some kill left only inside the piece of the
// new contents that kill's byte lies in (its ends as the piece's): the
// piece a cut lies in, where the new bytes are known by their digest alone
// and differ from the old ones.
bool MayBeTheProgramsOwn(const Bytes& file, const Bytes& before, const Bytes& after)
{
    if (file == after)
        return true;
    const uint64_t O = before.size(), N = after.size(), S = file.size();
    for (uint64_t k = 0; k <= N; ++k) {
        // What the kill at k leaves, byte by byte (-1: past its end).
        const uint64_t size = std::max(O, k);
        auto left = [&](uint64_t i) { return i >= size ? -1 : i < k ? int(after[i]) : int(before[i]); };
        // (The piece the old end falls in is two, split there, and from the
        // old end to its end the new bytes are known one by one; before
        // the old end, a piece whose new bytes are the old ones must hold
        // them.)
        uint64_t lo = k / kPiece * kPiece, hi = lo + kPiece;
        if (k < O)
            hi = std::min({hi, O, N});
        if (k >= O ? k < (O / kPiece + 1) * kPiece
                   : k >= hi || std::equal(after.begin() + int64_t(lo), after.begin() + int64_t(hi),
                                           before.begin() + int64_t(lo)))
            lo = hi = k;
        if (size != S && (std::min(size, S) < lo || std::max(size, S) > hi))
            continue;
        bool same = true;
        for (uint64_t i = 0; same && i < std::max(size, S); ++i)
            same = (i >= lo && i < hi) || (i < S && left(i) == int(file[i]));
        if (same)
            return true;
    }
    return false;
}

Bytes Random(std::mt19937_64& rng, uint64_t n)
{
    Bytes b(n);
    for (uint8_t& c : b)
        c = uint8_t(rng());
    return b;
}

uint64_t Between(std::mt19937_64& rng, uint64_t lo, uint64_t hi) // both included
{
    return lo + rng() % (hi - lo + 1);
}

// A size near an edge of the pieces or blocks now and then, else anywhere.
uint64_t SizeNear(std::mt19937_64& rng, uint64_t lo, uint64_t hi)
{
    if (rng() % 2) {
        const uint64_t edge = (rng() % 2 ? kPiece : Files::kEvidenceBlock) * Between(rng, 1, 3);
        const uint64_t size = edge + Between(rng, 0, 2) - 1;
        if (size >= lo && size <= hi)
            return size;
    }
    return Between(rng, lo, hi);
}

// One trial: the old contents, the new ones, the byte the copy is killed
// at, and the other program's change (what it does to the file the kill
// left).
struct Trial {
    Bytes before, after;
    uint64_t kill = 0;
    std::string change;
    Bytes changed;
};

Trial MakeTrial(std::mt19937_64& rng)
{
    Trial t;
    const uint64_t O = SizeNear(rng, 1, 9000);
    t.before = Random(rng, O);
    // Mostly the old contents grown, equal to them from the kill to the old
    // end (as a rating or a tag written near the start leaves a file); else
    // other contents of any size.
    if (rng() % 4) {
        const uint64_t N = O + SizeNear(rng, 1, 5000);
        t.kill = rng() % 3 ? Between(rng, 1, O) : Between(rng, 1, N - 1);
        t.after = t.before;
        for (uint64_t n = Between(rng, 0, 8); n > 0; --n)
            t.after[size_t(rng() % std::min(t.kill, O))] ^= uint8_t(1 + rng() % 255);
        const Bytes grown = Random(rng, N - O);
        t.after.insert(t.after.end(), grown.begin(), grown.end());
    } else {
        t.after = Random(rng, SizeNear(rng, 2, 12000));
        t.kill = Between(rng, 1, t.after.size() - 1);
    }
    Bytes f = LeftByAKill(t.before, t.after, t.kill);
    const uint64_t size = f.size();
    switch (rng() % 6) {
    case 0:
        t.change = "none";
        break;
    case 1: {
        const uint64_t at = rng() % size;
        f[size_t(at)] ^= uint8_t(1 + rng() % 255);
        t.change = "byte " + std::to_string(at) + " flipped";
        break;
    }
    case 2: {
        // The old file's last bytes, as a tool that keeps its record at the
        // end writes them.
        const uint64_t n = std::min<uint64_t>(Between(rng, 1, 4), O);
        const uint64_t at = O - n - std::min<uint64_t>(rng() % 3 ? 0 : rng() % 8, O - n);
        for (uint64_t i = at; i < std::min(at + n, size); ++i)
            f[size_t(i)] ^= uint8_t(1 + rng() % 255);
        t.change = std::to_string(n) + " bytes from " + std::to_string(at) + " changed";
        break;
    }
    case 3:
    case 4: {
        const uint64_t n = rng() % 2 ? 1 : Between(rng, 1, 200);
        const Bytes more = Random(rng, n);
        f.insert(f.end(), more.begin(), more.end());
        t.change = std::to_string(n) + " bytes appended";
        break;
    }
    default: {
        const uint64_t n = std::min<uint64_t>(Between(rng, 1, 100), size - 1);
        f.resize(size - n);
        t.change = "cut " + std::to_string(n) + " bytes shorter";
        break;
    }
    }
    t.changed = f;
    return t;
}

// Another program's change of the file in place (its inode kept).
bool Change(const std::string& path, const Bytes& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool done = ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) &&
                      ::ftruncate(fd, off_t(bytes.size())) == 0;
    return ::close(fd) == 0 && done;
}

struct Tally {
    std::mutex lock;
    int putBackOver = 0, cutNotPutBack = 0, trials = 0, changed = 0;
    std::vector<std::string> told;
    void Note(const std::string& what)
    {
        if (told.size() < 8)
            told.push_back(what);
    }
};

enum class Kind { Ext4, Ext4WithoutBirthTimes, Tmpfs };

class LaterChanges : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a file system needs root";
        std::string place = (fs::temp_directory_path() / "velura-laterchanges-XXXXXX").string();
        ASSERT_NE(::mkdtemp(place.data()), nullptr);
        place_ = place;
        mounted_ = place_ + "/mounted";
        ASSERT_TRUE(fs::create_directory(mounted_));
        const std::string image = place_ + "/volume";
        if (GetParam() == Kind::Tmpfs) {
            if (::mount("tmpfs", mounted_.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0)
                GTEST_SKIP() << "no tmpfs can be mounted here";
        } else {
            const std::string make = "truncate -s 96M " + image + " && mkfs.ext4 -q -F " +
                                     (GetParam() == Kind::Ext4 ? "" : "-I 128 ") + image +
                                     " >/dev/null 2>&1 && mount -o loop " + image + " " + mounted_ + " 2>/dev/null";
            if (std::system(make.c_str()) != 0) {
                mounted_.clear();
                GTEST_SKIP() << "no ext4 volume can be made and mounted here";
            }
        }
        mountedHere_ = true;
        state_ = std::make_unique<TempFolder>();
        stateEnv_ = std::make_unique<ScopedEnv>("VELURA_STATE_DIR", state_->Path());
    }
    void TearDown() override
    {
        stateEnv_.reset();
        state_.reset();
        if (mountedHere_)
            ::umount2(mounted_.c_str(), MNT_DETACH);
        if (!place_.empty())
            fs::remove_all(place_);
    }
    // The trials of one lane, in a folder of its own on the volume.
    void Lane(int lane, uint64_t seed, int trials, Tally* tally)
    {
        std::mt19937_64 rng(seed);
        const std::string folder = mounted_ + "/lane" + std::to_string(lane);
        fs::create_directory(folder);
        const std::string photo = folder + "/photo", fresh = folder + "/new";
        for (int i = 0; i < trials; ++i) {
            const Trial t = MakeTrial(rng);
            fs::remove(photo);
            WriteBytes(photo, t.before);
            WriteBytes(fresh, t.after);
            SaveProcess save;
            SaveProcess::Options o;
            o.rewrite = true;
            o.killAt = t.kill;
            std::ostringstream what;
            what << "seed " << seed << " (lane " << lane << "), trial " << i << ": " << t.before.size()
                 << " bytes rewritten with " << t.after.size() << ", killed at " << t.kill << ", then " << t.change;
            if (!save.Start(fresh, photo, o)) {
                std::lock_guard<std::mutex> l(tally->lock);
                tally->Note(what.str() + ": the rewrite could not be started");
                ++tally->cutNotPutBack;
                return;
            }
            const int status = save.WaitEnded();
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            const Bytes left = ReadBytes(photo);
            const bool asCut = left == LeftByAKill(t.before, t.after, t.kill);
            const bool changed = t.changed != left;
            if (changed && !Change(photo, t.changed)) {
                std::lock_guard<std::mutex> l(tally->lock);
                tally->Note(what.str() + ": the change could not be written");
                continue;
            }
            const Files::Recovery r = Files::RecoverInterruptedRewrite(photo);
            const Bytes now = ReadBytes(photo);
            std::lock_guard<std::mutex> l(tally->lock);
            ++tally->trials;
            tally->changed += changed;
            if (!killed || !asCut) {
                tally->Note(what.str() + ": the kill did not cut the copy there (" + std::to_string(status) + ")");
                ++tally->cutNotPutBack;
            } else if (!r.restored.empty()) {
                EXPECT_EQ(now, t.before) << what.str();
                if (!MayBeTheProgramsOwn(t.changed, t.before, t.after)) {
                    ++tally->putBackOver;
                    tally->Note(what.str() + ": put back over it");
                }
            } else if (!changed && t.changed != t.before && t.changed != t.after) {
                ++tally->cutNotPutBack;
                tally->Note(what.str() + ": not put back (" + r.refusal + ")");
            }
            if (r.restored.empty()) {
                EXPECT_EQ(now, t.changed) << what.str();
            }
            // What a refusal left, gone for the next trial: the backup, and
            // the record of this file's rewrite (the other lanes' stay).
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string().rfind(".photo.velura-old.", 0) == 0)
                    fs::remove(e.path());
            std::error_code gone;
            fs::remove(EvidenceOf(photo), gone);
        }
    }
    // Where the program keeps the record of a rewrite of the file at path.
    std::string EvidenceOf(const std::string& path) const
    {
        struct stat st {};
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string evidence;
        if (fd >= 0 && ::fstat(fd, &st) == 0)
            evidence = Files::EvidencePath(state_->File("rewrites"), Files::VolumeOf(fd, st), uint64_t(st.st_ino));
        if (fd >= 0)
            ::close(fd);
        return evidence;
    }
    std::string place_, mounted_;
    bool mountedHere_ = false;
    std::unique_ptr<TempFolder> state_;
    std::unique_ptr<ScopedEnv> stateEnv_;
};

// Thousands of kills, each followed by another program's change or by none:
// every kill left alone is put back, and no later version that no kill
// could leave is put back over.
TEST_P(LaterChanges, NoLaterVersionIsPutBackOver)
{
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("VELURA_TEST_SEED"))
        seed = std::strtoull(s, nullptr, 10);
    Tally tally;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([&, lane] { Lane(lane, seed + uint64_t(lane), kTrials / kLanes, &tally); });
    for (std::thread& t : lanes)
        t.join();
    std::string told;
    for (const std::string& s : tally.told)
        told += "\n  " + s;
    EXPECT_EQ(tally.trials, kTrials / kLanes * kLanes) << told;
    EXPECT_GT(tally.changed, tally.trials / 2);
    EXPECT_EQ(tally.cutNotPutBack, 0) << "seed " << seed << " (VELURA_TEST_SEED)" << told;
    EXPECT_EQ(tally.putBackOver, 0) << "of " << tally.trials << " trials, seed " << seed << " (VELURA_TEST_SEED)"
                                    << told;
}

// The table of the new contents' pieces is split at the old size, worked by
// hand: 64-byte pieces from the start, the one the old end falls inside of
// two, and from the old end to that piece's end the new bytes kept.
TEST(PieceTable, IsSplitAtTheOldEnd)
{
    struct Case {
        uint64_t oldSize, newSize, after;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
    };
    const Case cases[] = {
        {100, 300, 28, {{0, 64}, {64, 100}, {100, 128}, {128, 192}, {192, 256}, {256, 300}}},
        {128, 300, 64, {{0, 64}, {64, 128}, {128, 192}, {192, 256}, {256, 300}}},
        {100, 110, 10, {{0, 64}, {64, 100}, {100, 110}}},
        {0, 70, 64, {{0, 64}, {64, 70}}},
        {300, 100, 0, {{0, 64}, {64, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.oldSize) + " bytes grown to " + std::to_string(c.newSize));
        EXPECT_EQ(Files::AfterOldEndBytes(c.oldSize, c.newSize), c.after);
        const uint64_t split = Files::PieceSplit(c.oldSize, c.newSize);
        for (size_t i = 0; i < c.pieces.size(); ++i)
            for (uint64_t at = c.pieces[i].first; at < c.pieces[i].second; ++at) {
                const Files::EvidencePieceAt piece = Files::PieceAt(c.newSize, split, at);
                ASSERT_EQ(piece.index, i) << at;
                ASSERT_EQ(piece.start, c.pieces[i].first) << at;
                ASSERT_EQ(piece.end, c.pieces[i].second) << at;
            }
        // Digests of the same pieces, in their order.
        TempFolder dir;
        const Bytes bytes = [&] {
            std::mt19937_64 rng(c.newSize);
            return Random(rng, c.newSize);
        }();
        WriteBytes(dir.File("new"), bytes);
        const int fd = ::open(dir.File("new").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint32_t> digests;
        int error = 0;
        EXPECT_TRUE(Files::PieceDigests(fd, c.newSize, split, &digests, &error));
        ::close(fd);
        ASSERT_EQ(digests.size(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(digests[i], Files::PieceDigest(bytes.data() + c.pieces[i].first,
                                                     size_t(c.pieces[i].second - c.pieces[i].first)));
    }
}

// A rewrite killed in its copy, its evidence then put in the form of the
// build before (the table not split, no bytes kept): it is still read, and
// the next open puts the old contents back.
TEST(PieceTable, AnEarlierBuildsUnsplitTableIsStillRead)
{
    TempFolder dir, state;
    ScopedEnv stateEnv("VELURA_STATE_DIR", state.Path());
    std::mt19937_64 rng(75);
    const Bytes before = Random(rng, 5000), after = Random(rng, 9000);
    const std::string photo = dir.File("photo"), fresh = dir.File("new");
    WriteBytes(photo, before);
    WriteBytes(fresh, after);
    SaveProcess save;
    SaveProcess::Options o;
    o.rewrite = true;
    o.killAt = 7000;
    ASSERT_TRUE(save.Start(fresh, photo, o));
    const int status = save.WaitEnded();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    struct stat st {};
    const int fd = ::open(photo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string evidence =
        Files::EvidencePath(state.File("rewrites"), Files::VolumeOf(fd, st), uint64_t(st.st_ino));
    ::close(fd);
    Files::RewriteEvidence e;
    ASSERT_TRUE(Files::ParseEvidence(ReadBytes(evidence), &e));
    EXPECT_TRUE(e.splitAtOldEnd);
    EXPECT_EQ(e.newAfterOldEnd, Bytes(after.begin() + 5000, after.begin() + 5056));
    EXPECT_EQ(e.newPieces.size(), 9000 / 64 + 1 + 1);
    e.splitAtOldEnd = false;
    e.newAfterOldEnd.clear();
    const int n = ::open(fresh.c_str(), O_RDONLY);
    int error = 0;
    ASSERT_TRUE(Files::PieceDigests(n, after.size(), 0, &e.newPieces, &error));
    ::close(n);
    const Bytes earlier = Files::EvidenceBytes(e);
    Files::RewriteEvidence back;
    ASSERT_TRUE(Files::ParseEvidence(earlier, &back));
    EXPECT_FALSE(back.splitAtOldEnd);
    EXPECT_EQ(back.newPieces, e.newPieces);
    // (The table's form is its own: the earlier one's digests under this
    // build's mark are not read.)
    e.splitAtOldEnd = true;
    EXPECT_FALSE(Files::ParseEvidence([&] {
        Bytes b = Files::EvidenceBytes(e);
        b.resize(earlier.size());
        return b;
    }(), &back));
    fs::remove(evidence);
    WriteBytes(evidence, earlier);
    ASSERT_EQ(::chmod(evidence.c_str(), 0600), 0);
    const Files::Recovery r = Files::RecoverInterruptedRewrite(photo);
    EXPECT_EQ(r.refusal, "");
    EXPECT_NE(r.restored, "");
    EXPECT_EQ(ReadBytes(photo), before);
    EXPECT_FALSE(fs::exists(evidence));
}

INSTANTIATE_TEST_SUITE_P(Volumes, LaterChanges,
                         ::testing::Values(Kind::Ext4, Kind::Ext4WithoutBirthTimes, Kind::Tmpfs),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::Ext4:
                                 return std::string("Ext4");
                             case Kind::Ext4WithoutBirthTimes:
                                 return std::string("Ext4WithoutBirthTimes");
                             case Kind::Tmpfs:
                                 break;
                             }
                             return std::string("Tmpfs");
                         });

} // namespace
