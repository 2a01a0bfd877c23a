// The scripting keys of the skin parameters, by parameter index: the names
// under which the editor records, replays and remembers them.
#pragma once
#include <cstddef>

#include "ps/PsParameters.h"

namespace VQ::Host::PS {

inline constexpr size_t kSkinDescriptorKeyCount = 43;
extern const DescriptorKeyEntry SkinDescriptorKeys[kSkinDescriptorKeyCount];

} // namespace VQ::Host::PS
