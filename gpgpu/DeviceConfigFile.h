// The per-device settings files of the back ends ("VQ_OpenCL_Devices.txt",
// "VQ_CUDA_Devices.txt"): a version line, then one block per device met,
// found by its identifying texts; the user may edit them. The reader fills
// the bound variables from the first matching block; the writer appends a
// block; Enabled is rewritten in place. No lock of its own: the back ends
// hold their settings lock while one is in use.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VQ::GPGPU {

class DeviceConfigFile {
public:
    enum Type : int32_t { kIdentity = 0, kText = 1, kSwitch = 2, kCapability = 3, kInteger = 4, kFloat = 5 };
    struct Setting {
        std::string key;
        int32_t type;
        void* variable;      // bool, int32_t, float or std::string; null for an identity
        std::string value;   // the identifying value
    };

    DeviceConfigFile(std::string fileName, int32_t version) : fileName_(std::move(fileName)), version_(version) {}
    ~DeviceConfigFile() { Close(); }
    DeviceConfigFile(const DeviceConfigFile&) = delete;
    DeviceConfigFile& operator=(const DeviceConfigFile&) = delete;

    // Registration, in writing order.
    void AddString(const std::string& value, const std::string& key);
    void AddText(std::string& variable, const std::string& key);
    void AddBool(bool& variable, const std::string& key);
    void AddCapability(bool& variable, const std::string& key);
    void AddInteger(int32_t& variable, const std::string& key);
    void AddFloat(float& variable, const std::string& key);

    // Reads the first matching block into the bound variables.
    bool Load() { return Parse(0, false); }
    // Rewrites Enabled of the first matching block in place: On, or Off.
    bool Update() { return Parse(1, false); }
    bool SwitchOff() { return Parse(-1, false); }
    // Cuts the file just before the first matching block.
    bool CutAtBlock() { return Parse(1, true); }
    // Appends a block of the registered values (with the version line when
    // the file is new or empty); false when anything fails to be written.
    bool Write();
    bool Delete();
    bool CanRead();
    void Close();

    // Where invalid lines are reported ("Invalid setting at line %d\n");
    // standard error unless a test asks for another stream.
    void SetReportStream(std::FILE* stream) { report_ = stream; }

private:
    bool Open(int mode);
    bool Parse(int mode, bool cut);
    void Report(int line);

    std::FILE* file_ = nullptr;
    std::string fileName_;
    int32_t version_;
    std::vector<Setting> settings_;
    std::map<std::string, size_t> index_;
    bool needsHeader_ = true;
    std::FILE* report_ = nullptr;
};

// The block whose identifying texts are all "*" matches every device: its
// Enabled switches a back end as a whole. names are the back end's
// identifying keys, in its writing order.
bool WildcardEnabled(const std::string& fileName, int32_t version, std::initializer_list<const char*> names);
// Before a back end creates its first device, writes that block switched off
// when the file does not exist yet, so that a crash inside a driver leaves the
// back end off at the next start; the caller deletes the file once creation
// is over. True when the block was written.
bool WriteFirstUseGuard(const std::string& fileName, int32_t version, std::initializer_list<const char*> names);

// Rewrites the Enabled line of one device's block, found by its identifying
// (key, value) pairs, to On or Off; true when it was rewritten.
using DeviceIdentity = std::vector<std::pair<const char*, std::string>>;
bool RewriteDeviceEnabled(const std::string& fileName, int32_t version, const DeviceIdentity& identity, bool enabled);

// The "enable=" step of device creation, shared by the back ends: with a wish
// (1 on, -1 off), every listed device whose switch differs gets its block
// rewritten and, when that worked, its record switched. beforeRewrite runs
// before each rewrite; identityOf gives a record's identifying pairs.
template <class Record, class Before, class Identity>
void ApplyEnableWish(std::vector<Record>& list, int32_t enable, const std::string& fileName, int32_t version,
                     Before&& beforeRewrite, Identity&& identityOf)
{
    if (enable == 0)
        return;
    const bool wanted = enable > 0;
    for (Record& r : list) {
        if (r.Enabled == wanted)
            continue;
        beforeRewrite();
        if (RewriteDeviceEnabled(fileName, version, identityOf(r), wanted))
            r.Enabled = wanted;
    }
}

} // namespace VQ::GPGPU
