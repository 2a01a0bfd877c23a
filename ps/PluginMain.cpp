// The entry point an image editor calls for every selector, the one symbol
// the module exports.
#include <cstdint>

#include "ps/PluginEntry.h"

extern "C" __attribute__((visibility("default"))) void PluginMain(int16_t selector, void* record, intptr_t* data,
                                                                  int16_t* result)
{
    VQ::Host::PS::RunSelector(&VQ::Host::PS::PluginSelectorCallback, selector, record, data, result);
}
