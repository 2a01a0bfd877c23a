// The application's parameter set: a parameter set bound to its host, kept
// between runs in the settings store under the host's key path.
#pragma once
#include <string>

#include "host/Parameters.h"

namespace VQ::Registry {
class Store;
}

namespace VQ::Host::App {

class Host;

class Parameters : public VQ::Host::Param::Parameters {
public:
    explicit Parameters(Host* owner) : host(owner) {}
    Parameters(const Parameters& other) = default;
    Parameters& operator=(const Parameters& other) = default;
    ~Parameters() override = default;

    bool HostAction() override;
    void NotifyHost(int index) override;
    // Relative points follow the resolution being rendered.
    void GetPointScale(float& x, float& y) override;

    // One key per parameter under base; false when a key cannot be created
    // or written (the remaining records are not written).
    static bool SaveToRegistry(const Parameters& set, VQ::Registry::Store& store, const std::string& base);
    // Values of the wrong type or size leave their parameter as it was;
    // numbers are clamped into the parameter's limits. The set is not
    // notified.
    static bool LoadFromRegistry(Parameters& set, VQ::Registry::Store& store, const std::string& base);

    Host* host = nullptr;
};

} // namespace VQ::Host::App
