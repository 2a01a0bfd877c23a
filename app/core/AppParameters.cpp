#include "app/core/AppParameters.h"

#include <algorithm>
#include <vector>

#include "app/core/AppHost.h"
#include "host/RegistryParams.h"

namespace VQ::Host::App {

namespace P = VQ::Host::Param;

bool Parameters::HostAction() { return host ? host->HostAction() : false; }

void Parameters::NotifyHost(int index)
{
    if (host)
        host->ParameterChanged(this, index);
}

void Parameters::GetPointScale(float& x, float& y) { x = y = host ? host->renderScale.load() : 1.0f; }

namespace {

VQ::Registry::ParamRecord ToRecord(const P::Parameter& p)
{
    VQ::Registry::ParamRecord r;
    r.kind = static_cast<int>(p.kind);
    r.key = p.key;
    r.scaledForDisplay = (p.flags & P::kFlagRegistryScaled) != 0;
    r.displayScale = p.displayScale;
    const P::ParameterValue& v = p.value();
    switch (p.kind) {
    case P::Int:
    case P::Choice:
    case P::LayerInput:
        r.value = v.AsInt();
        r.minimum = p.slots[P::Parameter::kMin].AsInt();
        r.maximum = p.slots[P::Parameter::kMax].AsInt();
        break;
    case P::Bool:
        r.value = v.AsBool() ? 1.0 : 0.0;
        break;
    case P::Number:
        r.value = v.d[0];
        r.minimum = p.slots[P::Parameter::kMin].d[0];
        r.maximum = p.slots[P::Parameter::kMax].d[0];
        break;
    case P::Text:
    case P::TextChoice:
        r.text = v.text;
        break;
    case P::Colour:
        r.colour[0] = v.d[0], r.colour[1] = v.d[1], r.colour[2] = v.d[2];
        break;
    case P::Point:
        r.point[0] = v.d[0], r.point[1] = v.d[1];
        break;
    default:
        break;
    }
    return r;
}

void FromRecord(const VQ::Registry::ParamRecord& r, P::Parameter& p)
{
    P::ParameterValue& v = p.value();
    switch (p.kind) {
    case P::Int:
    case P::Choice:
    case P::LayerInput:
        v.StoreInt(static_cast<int32_t>(r.value));
        break;
    case P::Bool:
        v.StoreBool(r.value != 0.0);
        break;
    case P::Number:
        v.d[0] = r.value;
        break;
    case P::Text:
    case P::TextChoice:
        v.text = r.text;
        break;
    case P::Colour:
        v.d[0] = r.colour[0], v.d[1] = r.colour[1], v.d[2] = r.colour[2];
        break;
    case P::Point:
        v.d[0] = r.point[0], v.d[1] = r.point[1];
        break;
    default:
        break;
    }
}

} // namespace

bool Parameters::SaveToRegistry(const Parameters& set, VQ::Registry::Store& store, const std::string& base)
{
    std::vector<VQ::Registry::ParamRecord> records;
    records.reserve(set.Count());
    for (size_t i = 0; i < set.Count(); ++i)
        records.push_back(ToRecord(set[i]));
    const bool ok = VQ::Registry::SaveRecords(store, base, records);
    return store.Flush() && ok;
}

bool Parameters::LoadFromRegistry(Parameters& set, VQ::Registry::Store& store, const std::string& base)
{
    std::vector<VQ::Registry::ParamRecord> records;
    records.reserve(set.Count());
    for (size_t i = 0; i < set.Count(); ++i)
        records.push_back(ToRecord(set[i]));
    const bool ok = VQ::Registry::LoadRecords(store, base, records);
    for (size_t i = 0; i < set.Count(); ++i)
        FromRecord(records[i], set[i]);
    return ok;
}

} // namespace VQ::Host::App

namespace VQ::Host::App {

std::unique_ptr<Parameters> Host::NewParameters() { return std::make_unique<Parameters>(this); }

std::unique_ptr<Parameters> Host::CopyParameters(const Parameters& source)
{
    return std::make_unique<Parameters>(source);
}

void Host::ResizeParameterSets()
{
    parameterSets.clear();
    parameterSets.resize(std::max<size_t>(1, imagePaths.size()));
    const uint64_t current = currentImage;
    EnsureParameterSet(current);
}

void Host::EnsureParameterSet(uint64_t image)
{
    const uint64_t entry = HasParametersPerImage() ? image : 0;
    if (entry >= parameterSets.size())
        parameterSets.resize(entry + 1);
    if (parameterSets[entry])
        return;
    std::unique_ptr<Parameters> set = NewParameters();
    DefineParameters(*set);
    if (registry && !registryKey.empty())
        Parameters::LoadFromRegistry(*set, *registry, registryKey);
    const uint64_t currentEntry = HasParametersPerImage() ? currentImage : 0;
    if (entry != currentEntry && HasParametersPerImage() && currentEntry < parameterSets.size() &&
        parameterSets[currentEntry])
        set->CopyFrom(*parameterSets[currentEntry]);
    parameterSets[entry] = std::move(set);
}

Param::Parameters* Host::CurrentParameters()
{
    const uint64_t entry = HasParametersPerImage() ? currentImage : 0;
    return entry < parameterSets.size() ? parameterSets[entry].get() : nullptr;
}

void Host::SaveSettings()
{
    Param::Parameters* set = CurrentParameters();
    if (!set)
        return;
    if (!registry || registryKey.empty())
        return;
    // A failed save is told with the batch's messages: the next start would
    // otherwise bring back older settings without a word.
    if (!Parameters::SaveToRegistry(*static_cast<Parameters*>(set), *registry, registryKey)) {
        const std::string why = registry->FlushError();
        AddMessage(why.empty() ? std::string("Unable to save the settings.") : "Unable to save " + why);
    }
}

} // namespace VQ::Host::App
