// The plug-in's selector road below PluginMain, reachable by tests that run
// a plug-in object of their own through it.
#pragma once
#include <cstdint>

namespace VQ::Host::PS {

using SelectorCallback = void (*)(int16_t selector, void* record, intptr_t* data, int16_t* result);

// Binds the crash reporter around the call as PluginMain does, then calls
// callback; nothing thrown leaves it.
void RunSelector(SelectorCallback callback, int16_t selector, void* record, intptr_t* data, int16_t* result);
// A fresh skin plug-in object for the call, attached and dispatched.
void PluginSelectorCallback(int16_t selector, void* record, intptr_t* data, int16_t* result);

} // namespace VQ::Host::PS
