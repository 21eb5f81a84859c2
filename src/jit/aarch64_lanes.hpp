// AArch64 lane code: the segments of a program for two instances at once,
// one per 64-bit lane of an Advanced SIMD register (.2d), over the lane
// layout of jit/lanes.hpp.
//
// Every lane computes the bits a lone evaluation of its instance computes:
// the .2d arithmetic, fminnm / fmaxnm and frint* round and order each lane
// as their scalar forms do, and the operations the scalar code builds from
// fcmp and fcsel (compares, select, sign, sqrt's clamp) become mask
// selects (fcm*, bsl) that choose, lane by lane, what fcsel chooses.
// Everything else calls the lane host entries (vantu_host_*_lanes) with
// the addresses of its operands in the work array.
//
// Values do not stay in registers between nodes; the segments have the
// scalar segments' C signature and conventions (x19 work base, x20 input
// base, x21 host context) and keep nothing across their end.
#pragma once

#include <cstdint>

#include "jit/target.hpp"

namespace vantu {

// Nodes [first, end) of `ir` as two-lane code.
SegmentCode emit_aarch64_lane_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                      std::uint32_t end, std::size_t lanes);

}  // namespace vantu
