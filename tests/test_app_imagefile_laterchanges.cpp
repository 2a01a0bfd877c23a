// Random kills of the in-place rewrite and another program's change right
// after each (within the few seconds a write under way is given), on real
// volumes of the test's own: ext4, ext4 without birth times (inodes of 128
// bytes), tmpfs and XFS. The rewrite runs in the stopped-save program, killed at
// a chosen byte of its copy; the change is a byte flipped, the old file's
// last bytes changed, bytes appended or the file cut shorter. The next
// open's recovery may put the old contents back only over what a kill
// could have left: the new bytes up to some point and the old ones after
// it (past the old end, the file ending there). Changes inside the 64-byte
// piece such a point lies in are not told from a cut there and are left
// aside, but for the piece the old end falls in: the table of pieces is
// split there, and after the old end the new bytes are known one by one.
// Other trials cut the next open's putting back of the old contents too (in
// a program of its own, killed at a chosen byte of it, past the copy's cut
// or before it) and then change one byte of the file to one neither the old
// contents, the new nor what the kills left hold there: in the block the
// copy was cut in, or about the first piece where new contents that equal
// the old from the cut on for a stretch differ from them. Left aside there
// are the pieces a cut lies in (the copy's, the put-back's) and the first
// piece after each where what it left differs from the old contents, and,
// where the put-back was cut in the copy's piece, the piece before that.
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
// at (and, where putBackKill is not 0, the byte the next open's putting
// back is killed at), and the other program's change (what it does to the
// file the kills left).
struct Trial {
    Bytes before, after;
    uint64_t kill = 0, putBackKill = 0;
    std::string change;
    Bytes changed;
    // Of a trial that cuts a put-back too: the pieces its change is left
    // aside in.
    std::vector<uint64_t> untold;
};

// What the next open's putting back of the old contents, killed at byte y,
// leaves over the file left: the old bytes before y, the rest as it was.
Bytes LeftByAPutBack(const Bytes& before, const Bytes& left, uint64_t y)
{
    Bytes f = left;
    std::copy(before.begin(), before.begin() + int64_t(std::min<uint64_t>(y, std::min(before.size(), f.size()))),
              f.begin());
    return f;
}

// Of contents over that a cut at byte cut wrote over before (of the same
// size) from the start: the piece the cut lies in and the first piece from
// it on where the two differ, the cut taken anywhere among the equal bytes
// about it (every such point leaves the same file).
// The first byte of the equal bytes about a cut at byte cut (the cut at
// its earliest).
uint64_t EarliestCut(const Bytes& before, const Bytes& over, uint64_t cut)
{
    uint64_t lo = cut;
    while (lo > 0 && over[size_t(lo - 1)] == before[size_t(lo - 1)])
        --lo;
    return lo;
}

std::vector<uint64_t> PiecesOfACut(const Bytes& before, const Bytes& over, uint64_t cut)
{
    const uint64_t lo = EarliestCut(before, over, cut);
    uint64_t hi = cut;
    while (hi < over.size() && over[size_t(hi)] == before[size_t(hi)])
        ++hi;
    return {lo / kPiece, hi / kPiece};
}

// A trial of a copy and then a put-back cut, over contents of the old size:
// new ones other than the old everywhere, or (as a retouched TIFF) the old
// ones with a start and a stretch further on changed, the copy killed
// where they equal the old ones between. The change is one byte, in the
// block the copy was cut in or about the first piece where the new
// contents differ from the old after the copy's cut; or none.
Trial MakePutBackTrial(std::mt19937_64& rng)
{
    Trial t;
    const uint64_t O = SizeNear(rng, 300, 9000), B = Files::kEvidenceBlock;
    t.before = Random(rng, O);
    const bool stretch = rng() % 2;
    if (!stretch) {
        t.after = Random(rng, O);
        t.kill = Between(rng, 1, O - 1);
    } else {
        t.after = t.before;
        const uint64_t head = Between(rng, 1, 40), from = Between(rng, head + 2, O - 2);
        const uint64_t to = Between(rng, from + 1, std::min(O, from + Between(rng, 1, 3000)));
        for (uint64_t i = 0; i < head; ++i)
            t.after[size_t(i)] ^= uint8_t(1 + rng() % 255);
        // (Some bytes of a retouched row stay as they were.)
        for (uint64_t i = from; i < to; ++i)
            if (i == from || rng() % 3)
                t.after[size_t(i)] ^= uint8_t(1 + rng() % 255);
        t.kill = Between(rng, head, from);
    }
    const Bytes left = LeftByAKill(t.before, t.after, t.kill);
    // Past the copy's cut (often in its block), or before it.
    t.putBackKill = rng() % 3 ? Between(rng, t.kill, std::min(O - 1, t.kill / B * B + B + kPiece))
                              : Between(rng, 1, std::max<uint64_t>(1, t.kill));
    t.putBackKill = std::min(std::max<uint64_t>(t.putBackKill, 1), O - 1);
    Bytes f = LeftByAPutBack(t.before, left, t.putBackKill);
    for (const uint64_t piece : PiecesOfACut(t.before, t.after, t.kill))
        t.untold.push_back(piece);
    for (const uint64_t piece : PiecesOfACut(t.before, left, t.putBackKill))
        t.untold.push_back(piece);
    // A put-back cut in the piece the copy's last new byte lies in, before
    // it, leaves the piece before that untold too: old bytes at the start of
    // the copy's piece are not told from new ones.
    const uint64_t reach = PiecesOfACut(t.before, t.after, t.kill)[0];
    if (std::find(t.untold.begin() + 2, t.untold.end(), reach) != t.untold.end() && reach > 0)
        t.untold.push_back(reach - 1);
    // A cut at a piece's edge lies in the piece it ends as well: a change
    // there makes the file look cut inside that piece, whose new bytes only
    // their whole piece's digest tells.
    for (const auto& [over, cut] : {std::pair<const Bytes&, uint64_t>(t.after, t.kill),
                                    std::pair<const Bytes&, uint64_t>(left, t.putBackKill)}) {
        const uint64_t lo = EarliestCut(t.before, over, cut);
        if (lo > 0 && lo % kPiece == 0)
            t.untold.push_back(lo / kPiece - 1);
    }
    if (rng() % 8 == 0) {
        t.change = "none";
    } else {
        uint64_t at;
        if (!stretch || rng() % 3 == 0) {
            const uint64_t block = t.kill / B * B;
            at = Between(rng, block, std::min(O, block + B) - 1);
        } else {
            const uint64_t first = PiecesOfACut(t.before, t.after, t.kill)[1] * kPiece;
            const uint64_t lo = first >= kPiece ? first - kPiece : 0;
            at = std::min(O - 1, Between(rng, lo, first + 2 * kPiece - 1));
        }
        uint8_t v;
        do
            v = uint8_t(rng());
        while (v == t.before[size_t(at)] || v == t.after[size_t(at)] || v == f[size_t(at)]);
        f[size_t(at)] = v;
        t.change = "byte " + std::to_string(at) + " written";
    }
    t.changed = f;
    return t;
}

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

// The old contents written to photo and the new to fresh, photo rewritten
// with fresh in the stopped-save program killed at byte killAt of its copy:
// the wait status (-1: not started).
int RewriteKilledAt(const std::string& photo, const Bytes& before, const std::string& fresh, const Bytes& after,
                    uint64_t killAt)
{
    WriteBytes(photo, before);
    WriteBytes(fresh, after);
    SaveProcess save;
    SaveProcess::Options o;
    o.rewrite = true;
    o.killAt = killAt;
    return save.Start(fresh, photo, o) ? save.WaitEnded() : -1;
}

// Where the program keeps, in the state folder's rewrites, the record of a
// rewrite of the file at path (empty when it cannot be opened).
std::string RecordOf(const std::string& rewrites, const std::string& path)
{
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string evidence;
    if (fd >= 0 && ::fstat(fd, &st) == 0)
        evidence = Files::EvidencePath(rewrites, Files::VolumeOf(fd, st), uint64_t(st.st_ino));
    if (fd >= 0)
        ::close(fd);
    return evidence;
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

enum class Kind { Ext4, Ext4WithoutBirthTimes, Tmpfs, Xfs };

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
            const bool xfs = GetParam() == Kind::Xfs;
            const std::string make = "truncate -s " + std::string(xfs ? "320M " : "96M ") + image +
                                     (xfs ? " && mkfs.xfs -q -f " : " && mkfs.ext4 -q -F ") +
                                     (GetParam() == Kind::Ext4WithoutBirthTimes ? "-I 128 " : "") + image +
                                     " >/dev/null 2>&1 && mount -o loop " + image + " " + mounted_ + " 2>/dev/null";
            if (std::system(make.c_str()) != 0) {
                mounted_.clear();
                GTEST_SKIP() << "no " << (xfs ? "XFS" : "ext4") << " volume can be made and mounted here";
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
            const Trial t = i % 3 == 2 ? MakePutBackTrial(rng) : MakeTrial(rng);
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
            int status = save.WaitEnded();
            bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            Bytes left = ReadBytes(photo);
            bool asCut = left == LeftByAKill(t.before, t.after, t.kill);
            if (t.putBackKill && killed && asCut) {
                // The next open puts the old contents back, killed at its byte.
                what << " and its putting back killed at " << t.putBackKill;
                SaveProcess open;
                SaveProcess::Options po;
                po.recover = true;
                po.killAt = t.putBackKill;
                if (!open.Start(photo, photo, po)) {
                    std::lock_guard<std::mutex> l(tally->lock);
                    tally->Note(what.str() + ": the put-back could not be started");
                    ++tally->cutNotPutBack;
                    return;
                }
                status = open.WaitEnded();
                killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                left = ReadBytes(photo);
                asCut = left == LeftByAPutBack(t.before, LeftByAKill(t.before, t.after, t.kill), t.putBackKill);
            }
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
                // (A put-back's trial changes one byte of what the kills left.)
                auto untold = [&] {
                    for (uint64_t at = 0; at < left.size(); ++at)
                        if (left[size_t(at)] != t.changed[size_t(at)])
                            return std::find(t.untold.begin(), t.untold.end(), at / kPiece) != t.untold.end();
                    return true;
                };
                if (t.putBackKill ? !untold() : !MayBeTheProgramsOwn(t.changed, t.before, t.after)) {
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
    std::string EvidenceOf(const std::string& path) const { return RecordOf(state_->File("rewrites"), path); }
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
    const int status = RewriteKilledAt(photo, before, fresh, after, 7000);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string evidence = RecordOf(state.File("rewrites"), photo);
    ASSERT_NE(evidence, "");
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

// A copy killed at byte 6000 of 9000 (new contents other than the old at
// every byte), the next open's putting back of the old contents killed in
// turn past it, at 7000, and then another program's write of one byte in
// the 4 KiB block the copy was cut in, before the copy's cut: the file is
// the old one but for that byte, which no kill leaves, and stays as it is.
// Without the write, the file is taken as whole. (The record of the first
// put-back notes the copy's reach to its piece: the new bytes before 5952,
// the piece of byte 5999, and none from 6000 on.)
TEST(PutBackCut, AByteWrittenInTheCopysCutBlockAfterAPutBackPastItIsKept)
{
    constexpr uint64_t kSize = 9000, kCopyCut = 6000, kPutBackCut = 7000;
    struct Case {
        uint64_t at; // the byte written, or kSize: none
        bool putBack;
    };
    // Far from the cut, in the piece before the cut's, in the cut's own
    // piece before the cut; none.
    const Case cases[] = {{5000, false}, {5920, false}, {5970, false}, {4096, false}, {kSize, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at == kSize ? std::string("no write") : "byte " + std::to_string(c.at) + " written");
        TempFolder dir, state;
        ScopedEnv stateEnv("VELURA_STATE_DIR", state.Path());
        std::mt19937_64 rng(80 + c.at);
        const Bytes before = Random(rng, kSize);
        Bytes after = before;
        for (uint8_t& b : after)
            b ^= uint8_t(1 + rng() % 255);
        const std::string photo = dir.File("photo"), fresh = dir.File("new");
        int status = RewriteKilledAt(photo, before, fresh, after, kCopyCut);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(ReadBytes(photo), LeftByAKill(before, after, kCopyCut));
        SaveProcess open;
        SaveProcess::Options po;
        po.recover = true;
        po.killAt = kPutBackCut;
        ASSERT_TRUE(open.Start(photo, photo, po));
        status = open.WaitEnded();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        Bytes left = ReadBytes(photo);
        ASSERT_EQ(left, before);
        const std::string evidence = RecordOf(state.File("rewrites"), photo);
        ASSERT_NE(evidence, "");
        Files::RewriteEvidence e;
        ASSERT_TRUE(Files::ParseEvidence(ReadBytes(evidence), &e));
        EXPECT_EQ(e.state, Files::RewriteEvidence::Restoring);
        EXPECT_EQ(e.copyAt, 5952u);
        EXPECT_EQ(e.copyEnd, kCopyCut);
        if (c.at < kSize) {
            // (Neither the old byte nor the new one.)
            const uint8_t was = before[size_t(c.at)];
            left[size_t(c.at)] = uint8_t(was + (uint8_t(was + 1) == after[size_t(c.at)] ? 2 : 1));
            ASSERT_NE(left[size_t(c.at)], before[size_t(c.at)]);
            ASSERT_NE(left[size_t(c.at)], after[size_t(c.at)]);
            ASSERT_TRUE(Change(photo, left));
        }
        const Files::Recovery r = Files::RecoverInterruptedRewrite(photo);
        if (c.putBack) {
            // (The put-back had written every old byte: the file is whole.)
            EXPECT_EQ(r.refusal, "");
            EXPECT_EQ(ReadBytes(photo), before);
            EXPECT_FALSE(fs::exists(evidence));
        } else {
            EXPECT_EQ(r.restored, "");
            EXPECT_NE(r.refusal.find("has been changed since"), std::string::npos) << r.refusal;
            EXPECT_EQ(ReadBytes(photo), left);
            // Its way out, followed, ends the refusal.
            const std::string wayOut = "; copy " + e.backup + " over the photograph and remove " + e.backup +
                                       "; the next open takes it as mended";
            ASSERT_GE(r.refusal.size(), wayOut.size());
            EXPECT_EQ(r.refusal.substr(r.refusal.size() - wayOut.size()), wayOut);
            ASSERT_TRUE(Change(photo, ReadBytes(e.backup)));
            ASSERT_EQ(::unlink(e.backup.c_str()), 0);
            const Files::Recovery mended = Files::RecoverInterruptedRewrite(photo);
            EXPECT_EQ(mended.refusal, "");
            EXPECT_EQ(ReadBytes(photo), before);
            EXPECT_FALSE(fs::exists(evidence));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, LaterChanges,
                         ::testing::Values(Kind::Ext4, Kind::Ext4WithoutBirthTimes, Kind::Tmpfs, Kind::Xfs),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::Ext4:
                                 return std::string("Ext4");
                             case Kind::Ext4WithoutBirthTimes:
                                 return std::string("Ext4WithoutBirthTimes");
                             case Kind::Xfs:
                                 return std::string("Xfs");
                             case Kind::Tmpfs:
                                 break;
                             }
                             return std::string("Tmpfs");
                         });

} // namespace
