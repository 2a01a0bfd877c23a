// The one shape every filter callback shares, written once: a geometry, then
// the kernel's arguments described in order (output and input records, bare
// device pointers, texture records with their addressing and filtering,
// values read by position, a scratch buffer), filled and launched.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "gpgpu/DriverOps.h"
#include "base/KernelParam.h"

namespace VQ::CU {

enum class Geometry {
    Default64,  // DefaultLaunchDims: 64 x 1 blocks, overrides applied
    Own32x4,    // 32 x 4 blocks, then ApplyLaunchParams with a list
    Own64,      // 64 x 1 blocks, then ApplyLaunchParams with a list
    Own128,     // 128 x 1 blocks, then ApplyLaunchParams with a list
    Own128r,    // 128 x r blocks, r = 1 for compute versions 300-349, else 4
    Own256,     // 256 x 1 blocks, then ApplyLaunchParams with a list
    Dims16,     // LaunchDims16
};

enum class ArgKind : uint8_t {
    OutRecord,       // the output's buffer record
    OutPointer,      // the output's device pointer
    InRecord,        // an input's buffer record
    InPointer,       // an input's device pointer
    ClampPoint,      // an input's texture record: clamp, point
    ClampLinear,     // clamp, linear
    BorderPoint,     // border, point
    Values,          // the next parameter's first n values
    Scratch,         // a scratch buffer sized from the next parameter
};

struct ArgSpec {
    ArgKind kind;
    uint8_t n;  // the input index, or the value count
};

constexpr ArgSpec Out() { return {ArgKind::OutRecord, 0}; }
constexpr ArgSpec OutPtr() { return {ArgKind::OutPointer, 0}; }
constexpr ArgSpec In(uint8_t k) { return {ArgKind::InRecord, k}; }
constexpr ArgSpec InPtr(uint8_t k) { return {ArgKind::InPointer, k}; }
constexpr ArgSpec Tex(uint8_t k) { return {ArgKind::ClampPoint, k}; }
constexpr ArgSpec TexLinear(uint8_t k) { return {ArgKind::ClampLinear, k}; }
constexpr ArgSpec TexBorder(uint8_t k) { return {ArgKind::BorderPoint, k}; }
constexpr ArgSpec Val(uint8_t n) { return {ArgKind::Values, n}; }
constexpr ArgSpec ScratchBuffer() { return {ArgKind::Scratch, 0}; }

// Fills the arguments in order, launches once on the device's stream with
// no dynamic shared memory, and returns 0. Missing inputs and parameters are
// refused before anything is launched.
int32_t LaunchWith(Geometry geometry, std::initializer_list<ArgSpec> arguments, GPGPU::Host* host, void* device,
                   void* program, const IP::Rect* region, GPGPU::Buffer* output, GPGPU::Buffer* const* inputs,
                   uint64_t count, const IP::KernelParam* parameters);

} // namespace VQ::CU
