// The maker's release list (a JSON document) and what the update check makes
// of it: the newest release that fits this product and host, as an update
// (same major version) or a paid upgrade (a later major version).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace VQ::About {

struct Version {
    int32_t major = 1;
    int32_t minor = 0;
    int32_t patch = 0;
    int32_t beta = 0; // 0 for a release

    // "6.0.2", "6.1 beta3".
    std::string ToString() const;
    // Orders releases and betas: a release ranks above every beta of the
    // same major, minor and patch.
    int64_t Score() const;
};

// Where the release list lives and how the maker's site is named in the
// messages. The product's defaults; tests point the server elsewhere.
struct UpdateSettings {
    std::string server = "www.tessaray.com";
    std::string scheme = "https";
    int32_t port = -1;
    std::string path = "/downloads/releases.json";
    std::string domain = "tessaray.com";
    std::string webSite = "https://www.tessaray.com"; // its home page is webSite + "/"
};

// A version written as text ("6.0.2", "6.1.0 beta3"); a text without a
// version gives 0.0.0.
Version ParseVersionText(const std::string& text);

// The product's settings, with the server taken from VELURA_RELEASES_URL
// ("scheme://host[:port]/path") when that is set and well formed.
UpdateSettings DefaultUpdateSettings();
// Splits an address into the settings' scheme, server, port and path; false
// (settings unchanged) when it is not an http or https address.
bool ParseReleaseListAddress(const std::string& address, UpdateSettings& settings);

// What one check has found, shared between the HTTP worker (which stores the
// answer) and the user-interface thread (which evaluates it).
struct UpdateCheckState {
    UpdateCheckState() = default;
    UpdateCheckState(const UpdateCheckState&) = delete;
    UpdateCheckState& operator=(const UpdateCheckState&) = delete;
    ~UpdateCheckState();

    // Replaces the stored answer (malloc'd; the state frees it).
    void TakeBody(char* data, uint64_t size);

    std::mutex lock;
    std::string updateMessage, updateNotes, updateVersionText;
    std::string upgradeMessage, upgradeNotes, upgradeVersionText;
    // What each box asks, apart from its message, for the box to keep in
    // sight below notes however long (empty where nothing is offered).
    std::string updateQuestion, upgradeQuestion;
    std::string updateAddress;
    char* body = nullptr;
    uint64_t bodyLength = 0;
    Version current;
    std::string domain = "tessaray.com"; // named in the upgrade question
    std::function<void(bool)> completion;
};

// Evaluates the stored body for the product id and the host's suffix ("_LR",
// "_PS"), filling the messages. False without a product id or when the body
// is not a release list.
bool ParseReleases(UpdateCheckState& state, const char* product, const char* suffix);

} // namespace VQ::About
