// Reading the release list: which entry is newer than the running program,
// fits its product and host, and what the user is told about it.
#include "host/ReleaseList.h"

#include <json/json.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

namespace VQ::About {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unsigned decimal digits at i, saturated to the range of int32_t.
bool ReadDigits(const std::string& s, size_t& i, int32_t& out)
{
    if (i >= s.size() || !IsDigit(s[i]))
        return false;
    int64_t v = 0;
    while (i < s.size() && IsDigit(s[i])) {
        // v is at most 2147483647 before each step, so ten times it plus a digit fits easily in 64
        // bits. Further digits are still consumed after the limit is reached, which leaves i
        // behind the whole number.
        v = std::min<int64_t>(v * 10 + (s[i] - '0'), std::numeric_limits<int32_t>::max());
        ++i;
    }
    out = static_cast<int32_t>(v);
    return true;
}

// A "%d" conversion: white space, an optional sign, digits. Saturates
// instead of overflowing.
bool ReadInt(const std::string& s, size_t& i, int32_t& out)
{
    // Works on a copy of the position, so a failed read leaves both i and out untouched.
    size_t p = i;
    while (p < s.size() && IsSpace(s[p]))
        ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        negative = s[p] == '-';
        ++p;
    }
    int32_t v = 0;
    if (!ReadDigits(s, p, v))
        return false;
    // Cannot overflow, since the saturated v is never below -2147483647 once negated.
    out = negative ? -v : v;
    i = p;
    return true;
}

// The version written as text: "6.0.3", "6.1.0 beta2".
void VersionFromText(const std::string& text, Version& v)
{
    v.major = 0;
    size_t i = 0;
    int read = 0;
    if (ReadInt(text, i, v.major)) {
        read = 1;
        // The comma steps over the dot before the next number is read, and only when a dot is
        // there.
        if (i < text.size() && text[i] == '.' && (++i, ReadInt(text, i, v.minor))) {
            read = 2;
            if (i < text.size() && text[i] == '.' && (++i, ReadInt(text, i, v.patch)))
                read = 3;
        }
    }
    // A lone "6" stops here as 6.0.0, without a search for a beta number.
    if (read < 2)
        return;
    // Starts again from the front, independent of how many numbers were read. In "6.1 beta3" the
    // digits and dots end at 3, the space is skipped, and "beta" is found at 4 with its number at
    // 8.
    size_t p = 0;
    while (p < text.size() && (IsDigit(text[p]) || text[p] == '.'))
        ++p;
    while (p < text.size() && IsSpace(text[p]))
        ++p;
    if (text.compare(p, 4, "beta") == 0) {
        p += 4;
        ReadInt(text, p, v.beta);
    }
}

// The version written in the file name after "<product>_": "603" is 6.0.3,
// "61b2" 6.1 beta 2. Answers whether a version was there.
bool VersionFromFileName(const std::string& url, size_t at, Version& v)
{
    // The position can lie past the end when an entry was matched by its product field and its
    // file name is short.
    if (at >= url.size() || !IsDigit(url[at]))
        return false;
    // Major and minor take one digit each and all digits after them form the patch, so "6012" is
    // 6.0.12.
    v.major = url[at] - '0';
    ++at;
    if (at < url.size() && IsDigit(url[at])) {
        v.minor = url[at] - '0';
        ++at;
        ReadDigits(url, at, v.patch);
    }
    if (at < url.size() && (url[at] == 'A' || url[at] == 'B' || url[at] == 'a' || url[at] == 'b')) {
        ++at;
        ReadDigits(url, at, v.beta);
    }
    return true;
}

// A missing member and one of another type both read as empty, so callers need just one test. The
// element has to be a JSON object, which the loop in ParseReleases checks first.
std::string Text(const Json::Value& element, const char* name)
{
    const Json::Value& m = element[name];
    return m.isString() ? m.asString() : std::string();
}

} // namespace

Version ParseVersionText(const std::string& text)
{
    Version v;
    VersionFromText(text, v);
    return v;
}

std::string Version::ToString() const
{
    std::string s = std::to_string(major);
    s += '.';
    s += std::to_string(minor);
    if (patch != 0) {
        s += '.';
        s += std::to_string(patch);
    }
    if (beta != 0) {
        s += " beta";
        s += std::to_string(beta);
    }
    return s;
}

int64_t Version::Score() const
{
    // 6.0.3 scores 6000399, 6.1 beta 3 scores 6010003 and 6.1 scores 6010099. The order holds
    // while minor and patch stay below 100 and beta below 99. The arithmetic is 64-bit because a
    // large major times a million would overflow 32 bits.
    return int64_t(major) * 1000000 + int64_t(minor) * 10000 + int64_t(patch) * 100 + (beta != 0 ? beta : 99);
}

bool ParseReleaseListAddress(const std::string& address, UpdateSettings& settings)
{
    const auto sep = address.find("://");
    if (sep == std::string::npos)
        return false;
    std::string scheme = address.substr(0, sep);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https")
        return false;
    const size_t hostStart = sep + 3;
    const size_t hostEnd = address.find_first_of(":/", hostStart);
    std::string host = address.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host.empty())
        return false;
    // -1 stands for an address that names no port.
    int32_t port = -1;
    size_t pathStart = hostEnd == std::string::npos ? address.size() : hostEnd;
    if (pathStart < address.size() && address[pathStart] == ':') {
        size_t p = pathStart + 1;
        // Saturation keeps an overlong number out of range: "99999999999" reads as 2147483647 and
        // is refused here.
        if (!ReadDigits(address, p, port) || port < 1 || port > 65535)
            return false;
        pathStart = p;
        if (pathStart < address.size() && address[pathStart] != '/')
            return false;
    }
    std::string path = pathStart < address.size() ? address.substr(pathStart) : std::string("/");
    settings.scheme = scheme;
    settings.server = host;
    settings.port = port;
    settings.path = path;
    return true;
}

UpdateSettings DefaultUpdateSettings()
{
    UpdateSettings s;
    // The answer can be ignored, because an ill-formed address leaves the defaults in place.
    if (const char* env = std::getenv("VELURA_RELEASES_URL"); env && *env)
        ParseReleaseListAddress(env, s);
    return s;
}

UpdateCheckState::~UpdateCheckState()
{
    std::free(body);
}

void UpdateCheckState::TakeBody(char* data, uint64_t size)
{
    // Frees the old answer first, so data must not be the pointer already held. The state's lock
    // is not taken here.
    std::free(body);
    body = data;
    bodyLength = data ? size : 0;
}

// Filters the entries by product, version, host and activity, and keeps the best update and the
// best upgrade apart. True means that the list could be read, not that something was found; the
// questions stay empty where nothing is offered. Does not take the state's lock itself.
bool ParseReleases(UpdateCheckState& state, const char* productId, const char* hostSuffix)
{
    if (!productId || !*productId)
        return false;
    const std::string product = productId;
    const std::string suffix = hostSuffix ? hostSuffix : "";

    // Cleared before anything below can fail, so an offer from an earlier check does not outlive a
    // bad answer.
    state.updateMessage.clear();
    state.updateQuestion.clear();
    state.updateNotes.clear();
    state.updateVersionText.clear();
    state.upgradeMessage.clear();
    state.upgradeQuestion.clear();
    state.upgradeNotes.clear();
    state.upgradeVersionText.clear();
    state.updateAddress.clear();

    Json::Value root;
    {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = state.body ? state.body : "";
        std::string errors;
        // The reader throws, rather than answering false, on a document
        // nested deeper than its limit.
        try {
            if (!reader->parse(begin, begin + (state.body ? state.bodyLength : 0), &root, &errors))
                return false;
        } catch (const std::exception&) {
            return false;
        }
    }

    const std::string suffixZip = suffix + ".zip";
    const std::string prefix = product + "_";
    const std::string currentText = state.current.ToString();
    const int64_t currentScore = state.current.Score();
    // Stands unless an update is accepted below. An upgrade alone leaves it in place, as upgrades
    // have their own message.
    state.updateMessage = "Already up-to-date.\nCurrent version: ";
    state.updateMessage += currentText;

    if (!root.isObject() || !root["windows"].isArray())
        return false;
    const Json::Value& list = root["windows"];

    // These score 99, as a beta of 0 counts as a release; 0.0.1 beta 1 already beats them with
    // 101.
    Version bestUpdate{0, 0, 0, 0};
    Version bestUpgrade{0, 0, 0, 0};
    for (const Json::Value& e : list) {
        if (!e.isObject() || !e["url"].isString())
            continue;
        std::string url = e["url"].asString();
        const std::string updateText = Text(e, "update");
        const std::string upgradeText = Text(e, "upgrade");
        const std::string versionText = Text(e, "version");
        const std::string productText = Text(e, "product");
        const std::string variantText = Text(e, "variant");

        const size_t slash = url.rfind('/');
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        // A product field decides alone when present. Otherwise the file name has to begin with
        // the prefix, as "foo_603_LR.zip" does for "foo".
        if (!productText.empty()) {
            if (productText != product)
                continue;
        } else if (url.compare(nameStart, prefix.size(), prefix) != 0) {
            continue;
        }

        Version v;
        bool versioned = false;
        if (!versionText.empty()) {
            VersionFromText(versionText, v);
            versioned = true;
        } else {
            versioned = VersionFromFileName(url, nameStart + prefix.size(), v);
        }

        if (!variantText.empty()) {
            // The variant field holds the suffix with its extension, such as "_LR.zip". A host
            // without a suffix takes any variant.
            if (!suffix.empty() && variantText != suffixZip)
                continue;
        } else if (!suffix.empty()) {
            const size_t from = nameStart + prefix.size();
            // substr throws when its start lies beyond the end, so a short address is dropped
            // first.
            if (from > url.size())
                continue;
            const size_t quote = url.find('"', from);
            const std::string searched = url.substr(from, quote == std::string::npos ? std::string::npos : quote - from);
            if (searched.find(suffixZip) == std::string::npos)
                continue;
        }

        // Comes after the last use of nameStart, which the insertion would make point to the wrong
        // place.
        if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0)
            url.insert(0, "https://");

        bool explicitlyActive = false;
        // An entry marked false is dropped. One marked true is offered even if it is a beta and
        // the running program is a release; without the mark, betas go only to those who run a
        // beta.
        if (e["active"].isBool()) {
            if (!e["active"].asBool())
                continue;
            explicitlyActive = true;
        }

        if (!versioned)
            continue;
        if (v.beta != 0 && !explicitlyActive && state.current.beta == 0)
            continue;
        const int64_t score = v.Score();
        // The running version itself is not offered, but 6.1 (6010099) is offered to 6.1 beta 3
        // (6010003).
        if (score <= currentScore)
            continue;

        const std::string shown = versionText.empty() ? v.ToString() : versionText;
        // For a running 6.0.3, 6.1 is an update and 7.0 an upgrade.
        if (v.major <= state.current.major) {
            const int64_t best = bestUpdate.Score();
            // On equal scores a later entry replaces the held one only while that has neither
            // notes nor a version text.
            if (score < best || (score == best && (!state.updateNotes.empty() || !state.updateVersionText.empty())))
                continue;
            state.updateAddress = url;
            state.updateNotes = updateText;
            state.updateVersionText = versionText;
            std::string message = "Latest version: ";
            message += shown;
            message += "\nCurrent version: ";
            message += currentText;
            if (!updateText.empty()) {
                message += "\n\n";
                message += updateText;
            }
            state.updateMessage = std::move(message);
            state.updateQuestion = "Would you like to download this update?";
            bestUpdate = v;
        } else {
            const int64_t best = bestUpgrade.Score();
            if (score < best || (score == best && (!state.upgradeNotes.empty() || !state.upgradeVersionText.empty())))
                continue;
            // The fallback keeps these notes from being empty, so of two upgrades with equal
            // scores the first one stays.
            state.upgradeNotes = upgradeText.empty() ? std::string("Paid upgrade is available.") : upgradeText;
            state.upgradeVersionText = versionText;
            std::string message = "Latest version: ";
            message += shown;
            message += "\nCurrent version: ";
            message += currentText;
            message += "\n\n";
            message += state.upgradeNotes;
            state.upgradeMessage = std::move(message);
            state.upgradeQuestion = "Would you like to visit " + state.domain + "?";
            bestUpgrade = v;
        }
    }
    return true;
}

} // namespace VQ::About
