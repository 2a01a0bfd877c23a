#include "skin/AutoSetupParameters.h"

namespace VQ::Skin {

using Host::Param::Parameter;

void ParametersAutoSetupTarget::SetPointAndDefault(int index, double x, double y)
{
    params_.SetPoint({x, y}, index);
    Parameter& record = params_[static_cast<size_t>(index)];
    record.slots[Parameter::kDefault] = record.slots[Parameter::kValue];
}

void ParametersAutoSetupTarget::SetColourAndDefault(int index, double r, double g, double b)
{
    params_.SetColour({r, g, b}, index);
    Parameter& record = params_[static_cast<size_t>(index)];
    record.slots[Parameter::kDefault] = record.slots[Parameter::kValue];
}

void ParametersAutoSetupTarget::SetNumber(int index, double value) { params_.SetNumber(value, index); }

} // namespace VQ::Skin
