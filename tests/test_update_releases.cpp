// Reading the release list: versions from text and from file names, the
// scores of releases and betas, the product and host filters, and the
// messages the user reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/ReleaseList.h"

using VQ::About::ParseReleases;
using VQ::About::UpdateCheckState;
using VQ::About::Version;

namespace {

void SetBody(UpdateCheckState& s, const std::string& text)
{
    // TakeBody takes the buffer over; nothing here frees it. One byte is added beyond the text and
    // left out of the length passed, so even an empty text gets a real allocation.
    char* b = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(b, text.data(), text.size());
    s.TakeBody(b, text.size());
}

struct Result {
    bool ok = false;
    std::string update, upgrade, address;
};

Result Check(const std::string& json, Version current = {6, 0, 2, 0}, const char* suffix = "_LR",
             const char* product = "velura")
{
    UpdateCheckState s;
    // Set before parsing: the messages quote it, and whether it is a beta decides which entries
    // count.
    s.current = current;
    SetBody(s, json);
    Result r;
    r.ok = ParseReleases(s, product, suffix);
    // The boxes show the question after the message.
    r.update = s.updateMessage + (s.updateQuestion.empty() ? "" : "\n\n" + s.updateQuestion);
    // With no question nothing is appended: no upgrade gives an empty string, and the up-to-date
    // text above stays as it is.
    r.upgrade = s.upgradeMessage + (s.upgradeQuestion.empty() ? "" : "\n\n" + s.upgradeQuestion);
    r.address = s.updateAddress;
    return r;
}

std::string List(const std::string& elements)
{
    return "{\"windows\": [" + elements + "]}";
}

const std::string kUpToDate = "Already up-to-date.\nCurrent version: 6.0.2";

std::string Offer(const std::string& latest, const std::string& current = "6.0.2", const std::string& notes = "")
{
    return "Latest version: " + latest + "\nCurrent version: " + current + (notes.empty() ? "" : "\n\n" + notes) +
           "\n\nWould you like to download this update?";
}

} // namespace

TEST(UpdateVersion, TextAndScore)
{
    EXPECT_EQ((Version{6, 0, 2, 0}).ToString(), "6.0.2");
    EXPECT_EQ((Version{6, 1, 0, 3}).ToString(), "6.1 beta3");
    EXPECT_EQ((Version{7, 0, 0, 0}).ToString(), "7.0");
    // Patch 2 counts 200, and a release takes 99 in the last two digits where a beta has its
    // number: 6000000 + 200 + 99. 6.0.3 beta1 is 6000000 + 300 + 1, two points higher.
    EXPECT_EQ((Version{6, 0, 2, 0}).Score(), 6000299);
    EXPECT_EQ((Version{6, 0, 3, 1}).Score(), 6000301);
    // A release ranks above its betas 1..98, below the next patch.
    EXPECT_GT((Version{6, 0, 2, 0}).Score(), (Version{6, 0, 2, 98}).Score());
    EXPECT_LT((Version{6, 0, 2, 0}).Score(), (Version{6, 0, 3, 1}).Score());
    EXPECT_EQ((Version{}).ToString(), "1.0");
}

TEST(UpdateReleases, VersionFromTheFileName)
{
    // The first digit is the major number, the second the minor and the rest the patch: 603 is
    // 6.0.3, and 6012 in the table below is 6.0.12.
    auto r = Check(List("{\"url\": \"www.tessaray.com/files/velura_603_LR.zip\"}"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.update, "Latest version: 6.0.3\nCurrent version: 6.0.2\n\nWould you like to download this update?");
    EXPECT_EQ(r.address, "https://www.tessaray.com/files/velura_603_LR.zip");
    EXPECT_EQ(r.upgrade, "");
}

TEST(UpdateReleases, Table)
{
    struct Case {
        const char* what;
        // What goes between the brackets of the "windows" list. An entry's version text wins over
        // its file name, and "variant" and "product" replace the file name's ending and beginning
        // in the filters.
        std::string elements;
        // A beta counts for a current version that is a beta itself; a release sees one only if
        // the entry says "active": true. Either way it must score higher: 6.0.2 beta5 (6000205)
        // stays below 6.0.2 (6000299).
        Version current;
        // An entry whose file name or variant has another suffix is skipped, even when it is
        // newer.
        const char* suffix;
        // Of entries with equal versions the first stays, unless it has no notes and a later one
        // has.
        std::string update;
        std::string address;
    };
    const std::string lr603 = "\"url\": \"http://x/velura_603_LR.zip\"";
    // The product comparison minds case, so "Velura" is not "velura". A member of the wrong type
    // is treated as missing: "active": "no" does not switch an entry off, and a number for "url"
    // drops the entry while the rest of the list is still read.
    const Case cases[] = {
        {"version text wins over the file name",
         "{\"url\": \"x/velura_603_LR.zip\", \"version\": \"6.0.4\", \"update\": \"Fixes.\"}", {6, 0, 2, 0}, "_LR",
         Offer("6.0.4", "6.0.2", "Fixes."), "https://x/velura_603_LR.zip"},
        {"http address is kept", "{" + lr603 + "}", {6, 0, 2, 0}, "_LR", Offer("6.0.3"), "http://x/velura_603_LR.zip"},
        {"beta ignored by a release", "{\"url\": \"x/velura_603b1_LR.zip\"}", {6, 0, 2, 0}, "_LR", kUpToDate, ""},
        {"beta taken by a beta", "{\"url\": \"x/velura_603b1_LR.zip\"}", {6, 0, 2, 4}, "_LR",
         Offer("6.0.3 beta1", "6.0.2 beta4"), "https://x/velura_603b1_LR.zip"},
        {"active beta offered to a release", "{\"url\": \"x/velura_603B1_LR.zip\", \"active\": true}", {6, 0, 2, 0},
         "_LR", Offer("6.0.3 beta1"), "https://x/velura_603B1_LR.zip"},
        {"beta in the version text", "{\"url\": \"x/velura_LR.zip\", \"variant\": \"_LR.zip\", \"version\": \"6.0.3 beta2\", \"active\": true}",
         {6, 0, 2, 0}, "_LR", Offer("6.0.3 beta2"), "https://x/velura_LR.zip"},
        {"same version offers nothing", "{\"url\": \"x/velura_602_LR.zip\"}", {6, 0, 2, 0}, "_LR", kUpToDate, ""},
        {"lower beta offers nothing", "{\"url\": \"x/velura_602b5_LR.zip\", \"active\": true}", {6, 0, 2, 0}, "_LR",
         kUpToDate, ""},
        {"inactive newest skipped",
         "{\"url\": \"x/velura_603_LR.zip\"}, {\"url\": \"x/velura_609_LR.zip\", \"active\": false}", {6, 0, 2, 0},
         "_LR", Offer("6.0.3"), "https://x/velura_603_LR.zip"},
        {"newest of several", "{\"url\": \"x/velura_603_LR.zip\"}, {\"url\": \"x/velura_6012_LR.zip\"}, "
                              "{\"url\": \"x/velura_605_LR.zip\"}",
         {6, 0, 2, 0}, "_LR", Offer("6.0.12"), "https://x/velura_6012_LR.zip"},
        {"plug-in file skipped by the application", "{\"url\": \"x/velura_603_PS.zip\"}", {6, 0, 2, 0}, "_LR",
         kUpToDate, ""},
        {"plug-in variant skipped by the application", "{\"url\": \"x/velura_603.zip\", \"variant\": \"_PS.zip\"}",
         {6, 0, 2, 0}, "_LR", kUpToDate, ""},
        {"plug-in takes its file", "{\"url\": \"x/velura_603_PS.zip\"}", {6, 0, 2, 0}, "_PS", Offer("6.0.3"),
         "https://x/velura_603_PS.zip"},
        {"plug-in takes its variant", "{\"url\": \"x/velura_603.zip\", \"variant\": \"_PS.zip\"}", {6, 0, 2, 0},
         "_PS", Offer("6.0.3"), "https://x/velura_603.zip"},
        {"other product by name", "{\"url\": \"x/other_603_LR.zip\"}", {6, 0, 2, 0}, "_LR", kUpToDate, ""},
        {"other product by member", "{\"url\": \"x/velura_603_LR.zip\", \"product\": \"Velura\"}", {6, 0, 2, 0},
         "_LR", kUpToDate, ""},
        {"product member replaces the prefix",
         "{\"url\": \"x/v.zip\", \"product\": \"velura\", \"version\": \"6.1.0\", \"variant\": \"_LR.zip\"}",
         {6, 0, 2, 0}, "_LR", Offer("6.1.0"), "https://x/v.zip"},
        {"unversioned skipped", "{\"url\": \"x/velura_LR.zip\", \"variant\": \"_LR.zip\"}", {6, 0, 2, 0}, "_LR", kUpToDate, ""},
        {"members of other types count as absent",
         "{\"url\": 5}, {\"url\": \"x/velura_603_LR.zip\", \"version\": 7, \"active\": \"no\"}", {6, 0, 2, 0}, "_LR",
         Offer("6.0.3"), "https://x/velura_603_LR.zip"},
        {"first of equal versions with notes wins",
         "{\"url\": \"x/velura_603_LR.zip\", \"update\": \"A\"}, {\"url\": \"y/velura_603_LR.zip\", \"update\": \"B\"}",
         {6, 0, 2, 0}, "_LR", Offer("6.0.3", "6.0.2", "A"), "https://x/velura_603_LR.zip"},
        {"bare first of equal versions gives way",
         "{\"url\": \"x/velura_603_LR.zip\"}, {\"url\": \"y/velura_603_LR.zip\", \"update\": \"B\"}", {6, 0, 2, 0},
         "_LR", Offer("6.0.3", "6.0.2", "B"), "https://y/velura_603_LR.zip"},
        {"file name shorter than the prefix", "{\"url\": \"x/v\", \"product\": \"velura\"}", {6, 0, 2, 0}, "", kUpToDate,
         ""},
        {"huge numbers saturate", "{\"url\": \"x/velura_LR.zip\", \"variant\": \"_LR.zip\", \"version\": \"6.99999999999999.1\"}", {6, 0, 2, 0},
         "_LR", Offer("6.99999999999999.1"), "https://x/velura_LR.zip"},
    };
    for (const auto& c : cases) {
        auto r = Check(List(c.elements), c.current, c.suffix);
        // A list with no fitting entry is still a list that was read: ok is true in every case
        // here, and only the texts tell the outcomes apart.
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.update, c.update) << c.what;
        EXPECT_EQ(r.address, c.address) << c.what;
    }
}

TEST(UpdateReleases, AMajorVersionIsAnUpgrade)
{
    // The entry with a higher major number goes to the upgrade texts only; it does not displace
    // 6.0.4 as the newest update.
    auto r = Check(List("{\"url\": \"x/velura_700_LR.zip\"}, {\"url\": \"x/velura_604_LR.zip\"}"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.upgrade, "Latest version: 7.0\nCurrent version: 6.0.2\n\nPaid upgrade is available.\n\n"
                         "Would you like to visit tessaray.com?");
    EXPECT_EQ(r.update, Offer("6.0.4"));
    // The address belongs to the update. With only an upgrade on offer, as below, it stays empty.
    EXPECT_EQ(r.address, "https://x/velura_604_LR.zip");

    auto notes = Check(List("{\"url\": \"x/velura_LR.zip\", \"variant\": \"_LR.zip\", \"version\": \"7.1\", \"upgrade\": \"New engine.\"}"));
    EXPECT_EQ(notes.upgrade, "Latest version: 7.1\nCurrent version: 6.0.2\n\nNew engine.\n\n"
                             "Would you like to visit tessaray.com?");
    EXPECT_EQ(notes.update, kUpToDate);
    EXPECT_EQ(notes.address, "");
}

TEST(UpdateReleases, DocumentsThatAreNotReleaseLists)
{
    // Covers a body that is no JSON, a root that is not an object, and a "windows" that is
    // missing, not an array or cut by a syntax error.
    for (const char* body : {"", "not json", "[1, 2]", "{\"windows\": 3}", "{\"mac\": []}", "{\"windows\": [}"})
        EXPECT_FALSE(Check(body).ok) << body;
    // Nested deeper than the JSON reader goes: refused, not thrown.
    EXPECT_FALSE(Check("{\"windows\": [{\"url\": " + std::string(5000, '[')).ok);
    EXPECT_FALSE(Check(std::string(5000, '[') + std::string(5000, ']')).ok);
    EXPECT_TRUE(Check("{\"windows\": []}").ok);
    EXPECT_EQ(Check("{\"windows\": []}").update, kUpToDate);
    // Without a product id nothing is read.
    EXPECT_FALSE(Check(List("{\"url\": \"x/velura_603_LR.zip\"}"), {6, 0, 2, 0}, "_LR", "").ok);
    // A null product id is refused like an empty one.
    EXPECT_FALSE(Check(List("{\"url\": \"x/velura_603_LR.zip\"}"), {6, 0, 2, 0}, "_LR", nullptr).ok);
}

TEST(UpdateReleases, ALaterCheckEmptiesTheTexts)
{
    UpdateCheckState s;
    s.current = {6, 0, 2, 0};
    SetBody(s, List("{\"url\": \"x/velura_700_LR.zip\"}, {\"url\": \"x/velura_603_LR.zip\"}"));
    ASSERT_TRUE(ParseReleases(s, "velura", "_LR"));
    EXPECT_FALSE(s.upgradeMessage.empty());
    // The second list goes into the same state and has no entries, so anything left from the first
    // would show in the checks below.
    SetBody(s, List(""));
    ASSERT_TRUE(ParseReleases(s, "velura", "_LR"));
    EXPECT_EQ(s.upgradeMessage, "");
    EXPECT_EQ(s.updateAddress, "");
    EXPECT_EQ(s.updateMessage, kUpToDate);
}

TEST(UpdateSettings, ReleaseListAddress)
{
    VQ::About::UpdateSettings s;
    EXPECT_EQ(s.path, "/downloads/releases.json");
    ASSERT_TRUE(VQ::About::ParseReleaseListAddress("http://127.0.0.1:8123/r.json", s));
    EXPECT_EQ(s.scheme, "http");
    EXPECT_EQ(s.server, "127.0.0.1");
    EXPECT_EQ(s.port, 8123);
    EXPECT_EQ(s.path, "/r.json");
    // s still holds port 8123 and "/r.json" from the parse above; -1 and "/" show that a missing
    // port and path overwrite them. The scheme is read in either case and stored in lower case.
    ASSERT_TRUE(VQ::About::ParseReleaseListAddress("HTTPS://host", s));
    EXPECT_EQ(s.scheme, "https");
    EXPECT_EQ(s.port, -1);
    EXPECT_EQ(s.path, "/");
    // In order: another scheme, no host, port zero, a port above 65535, a letter after the digits,
    // no scheme at all.
    for (const char* bad : {"ftp://h/x", "http:///x", "http://h:0/", "http://h:99999/", "http://h:12x/", "h/x"})
        EXPECT_FALSE(VQ::About::ParseReleaseListAddress(bad, s)) << bad;
}
