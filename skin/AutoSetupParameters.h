// The automatic set-up written into the skin filter's parameter set: the
// bounds and colours it finds become the records' values and their defaults,
// so that a reset keeps what was measured on this image.
#pragma once
#include "host/Parameters.h"
#include "skin/AutoSetup.h"

namespace VQ::Skin {

class ParametersAutoSetupTarget : public AutoSetupTarget {
public:
    explicit ParametersAutoSetupTarget(Host::Param::Parameters& params) : params_(params) {}
    void SetPointAndDefault(int index, double x, double y) override;
    void SetColourAndDefault(int index, double r, double g, double b) override;
    void SetNumber(int index, double value) override;

private:
    Host::Param::Parameters& params_;
};

} // namespace VQ::Skin
