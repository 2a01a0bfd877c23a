// The plug-in's property list and scripting terminology, the two resources
// (id 16000) an editor reads to list the filter, find PluginMain, know when
// the filter is enabled and name its scripting parameters. Compiled in as
// constant bytes, exactly as the editor reads them.
#pragma once
#include <cstdint>
#include <span>

namespace VQ::Host::PS {

inline constexpr int32_t kResourceId = 16000;

std::span<const uint8_t> PiplResource();
std::span<const uint8_t> TerminologyResource();

} // namespace VQ::Host::PS
