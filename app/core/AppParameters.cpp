/*
 * Ties parameter sets to their host and manages their life there. A set forwards its changes to
 * the host and takes its point scale from it. The host creates sets on demand, fills them with the
 * plug-in's records and then the stored values, and writes the current one back through a copy.
 */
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

// A set without a host works at full scale, 1.0.
void Parameters::GetPointScale(float& x, float& y) { x = y = host ? host->renderScale.load() : 1.0f; }

bool Parameters::SaveToRegistry(const Parameters& set, VQ::Registry::Store& store, const std::string& base)
{
    return VQ::Registry::SaveParameterSet(set, store, base);
}

bool Parameters::LoadFromRegistry(Parameters& set, VQ::Registry::Store& store, const std::string& base)
{
    return VQ::Registry::LoadParameterSet(set, store, base);
}

} // namespace VQ::Host::App

namespace VQ::Host::App {

std::unique_ptr<Parameters> Host::NewParameters() { return std::make_unique<Parameters>(this); }

// The copy keeps the source's host pointer along with its values.
std::unique_ptr<Parameters> Host::CopyParameters(const Parameters& source)
{
    return std::make_unique<Parameters>(source);
}

void Host::ResizeParameterSets()
{
    // Destroys every set, so pointers obtained from CurrentParameters are invalid afterwards. Only
    // the current entry is filled again; the others stay null until EnsureParameterSet is called
    // for them.
    parameterSets.clear();
    parameterSets.resize(std::max<size_t>(1, imagePaths.size()));
    const uint64_t current = currentImage;
    EnsureParameterSet(current);
}

void Host::EnsureParameterSet(uint64_t image)
{
    // With shared parameters every image maps to entry 0; with sets per image, image 3 uses entry
    // 3 and the list grows to four if needed.
    const uint64_t entry = HasParametersPerImage() ? image : 0;
    if (entry >= parameterSets.size())
        parameterSets.resize(entry + 1);
    if (parameterSets[entry])
        return;
    std::unique_ptr<Parameters> set = NewParameters();
    // The records must exist before stored values can be loaded into them.
    DefineParameters(*set);
    if (registry && !registryKey.empty())
        Parameters::LoadFromRegistry(*set, *registry, registryKey);
    const uint64_t currentEntry = HasParametersPerImage() ? currentImage : 0;
    // A further image starts from the current image's values, which therefore go over the stored
    // ones. If the current entry has no set yet, the stored values remain.
    if (entry != currentEntry && HasParametersPerImage() && currentEntry < parameterSets.size() &&
        parameterSets[currentEntry])
        set->CopyFrom(*parameterSets[currentEntry]);
    // Stored last, so an exception on the way leaves the entry null and a later call tries again.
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
    // The user's own choices, where the session runs with others; written
    // into a copy without notice, so nothing renders again.
    std::unique_ptr<Parameters> saved = CopyParameters(*static_cast<Parameters*>(set));
    // Indices outside the set are skipped, so a choice without a matching record does no harm to
    // the save.
    for (const auto& [index, choice] : usersChoices)
        if (index >= 0 && static_cast<size_t>(index) < saved->Count())
            (*saved)[index].value().StoreBool(choice);
    // A failed save is told with the batch's messages: the next start would
    // otherwise bring back older settings without a word.
    if (!Parameters::SaveToRegistry(*saved, *registry, registryKey)) {
        const std::string why = registry->FlushError();
        AddMessage(why.empty() ? std::string("Unable to save the settings.") : "Unable to save " + why);
    }
}

} // namespace VQ::Host::App
