// Preset files: recipes of layers found in a few known folders, the store
// that lists and loads them, and the settings parser that turns a layer's
// "name=value" text into typed values through a table of bindings.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace VQ::Skin::Presets {

enum LayerKind : uint32_t {
    kUnknownLayer = 0,
    kAutoBalance = 1,
    kBalance = 2,
    kBalanceRGB = 3,
    kProduct = 4,  // the product's own layer, keyword "Velura"
    kBlend = 5,
    kBlur = 6,
    kBrightnessContrast = 7,
    kCieCC = 8,
    kClear = 9,
    kColorCorrection = 10,
    kColorPresets = 11,
    kCompoundBlur = 12,
    kEdges = 13,
    kGlow = 14,
    kGradient = 15,
    kLightBurst = 16,
    kMin = 17,
    kMax = 18,
    kRamp = 19,
    kSharpen = 20,
    kSmoothing = 21,
    kSolid = 22,
    kTint = 23,
};

// The code of a layer keyword; 0 for anything not in the table.
uint32_t KeywordCode(std::string_view keyword);

struct Layer {
    uint32_t kind = 0;
    std::string name;
    std::string inputName;
    std::string settings;  // the rest of the line, line end included
};

class Preset {
public:
    // False only when the file cannot be opened.
    bool Load(const std::filesystem::path& path);
    // Reads preset text from memory, as Load does for a file.
    void Parse(std::string_view text);

    // The first layer of kind whose settings contain required (when not
    // empty) and neither excluded nor excluded2 (each when not empty).
    const Layer* FindLayer(uint32_t kind, std::string_view required, std::string_view excluded,
                           std::string_view excluded2) const;
    const Layer* FindLayer(uint32_t kind, std::string_view required, std::string_view excluded) const
    {
        return FindLayer(kind, required, excluded, {});
    }

    std::vector<Layer> layers;
    std::map<std::string, size_t> layerNames;  // name -> last layer carrying it
};

enum SettingType : uint32_t {
    kSettingBool = 1,
    kSettingInt = 2,
    kSettingNumber = 3,
    kSettingNumber2 = 4,
    kSettingNumber3 = 5,
    kSettingText = 6,
};

struct Binding {
    uint32_t type = 0;
    void* target = nullptr;
    float factor = 1.0f;
};

class Bindings {
public:
    bool WasRead(const std::string& name) const { return read.count(name) != 0; }
    std::map<std::string, Binding> map;
    std::set<std::string> read;
};

// target is a bool, int32_t, float, float[2], float[3] or std::string, as
// type says.
Bindings& Bind(Bindings& bindings, const std::string& name, void* target, uint32_t type);
Bindings& BindScaled(Bindings& bindings, const std::string& name, void* target, float factor, uint32_t type);

// One token: white space skipped, then characters up to the delimiter (or
// any white space when the delimiter is white space); double quotes toggle
// quoting and are dropped, a backslash takes the next character as it is.
std::string ReadToken(std::string_view& cursor, char delimiter);

// True when the text ended, reached a "#" comment or an empty name; false at
// a name without a binding or a value that does not parse (values assigned
// before the stop keep them). Numbers must be finite.
bool ParseSettings(Bindings& bindings, std::string_view& cursor);

// The folders searched, in order: the product's folder under the user's
// documents, the same under the public documents, then custom when it is
// absolute, else the folder of modulePath with custom ("Presets/" when
// empty) appended. Each ends in a separator.
std::vector<std::filesystem::path> BuildFolderList(const std::string& custom, const std::string& modulePath);

class Store {
public:
    explicit Store(std::string customFolder = std::string()) : custom_(std::move(customFolder)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::vector<std::string>& GetNames();
    // Loads the preset at its first request; null for an index past the names.
    const Preset* GetPreset(size_t index);
    // 1 + the position of the preset called name, 0 when none (no scan).
    size_t Find(const std::string& name);

    const std::vector<std::filesystem::path>& Folders() const { return folders_; }
    const std::vector<std::string>& FileNames() const { return fileNames_; }

private:
    class Lock {
    public:
        explicit Lock(std::atomic<uint32_t>& w) : w_(w)
        {
            while (w_.exchange(1, std::memory_order_acquire) != 0) {
            }
        }
        ~Lock() { w_.store(0, std::memory_order_release); }

    private:
        std::atomic<uint32_t>& w_;
    };
    void ScanIfNeeded();

    std::string custom_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::string> fileNames_;
    std::vector<std::string> names_;
    std::vector<std::shared_ptr<Preset>> presets_;
    std::atomic<uint32_t> lock_{0};
};

} // namespace VQ::Skin::Presets
