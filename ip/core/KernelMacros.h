// The interface macros of kernel texts, rebound around each member kernel of
// a fused program so that one kernel text serves alone (a kernel "kmain")
// and fused (an inline function taking its inputs as values and, when it
// feeds another member, returning its result).
//
// Mode bits: 1 the inputs arrive as values, 2 the result is returned,
// 4 compiled as a function inside a fused program; 0 is the stand-alone
// binding the shared header texts establish.
#pragma once
#include <string>

#include "ip/core/Filter.h"

namespace VQ::IP {

// The "#undef"/"#define" lines that rebind the macros from mode current to
// target ("" when equal); current becomes target.
std::string SwitchKernelMacroMode(int target, int& current, bool obfuscated, GPGPUContext* context);

// A member's kernel text for the fused program: the macros rebound for its
// fusion class, "kmain" renamed to its key, its own definitions added.
std::string IncludeMemberKernel(FilterBase& member, Host& host, GPGPUContext* context, const PixelFormat& format,
                                const std::string& text, bool obfuscated, int& mode);

} // namespace VQ::IP
