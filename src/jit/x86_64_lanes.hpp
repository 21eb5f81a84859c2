// x86-64 lane code: the segments of a program for L instances at once,
// one instance per lane of a vector register, over the lane layout of
// jit/lanes.hpp (value k of lane l at k * L + l, in the work array and in
// the input block alike). Two lanes take the SSE2 packed forms, four the
// VEX.256 (AVX2) forms.
//
// Every lane computes the bits a lone evaluation of its instance computes:
// the packed instruction of an operation rounds each lane as the scalar
// one does, and the operations whose plain instruction differs from the
// scalar definition (sqrt's clamp, sign, compares, select, minNum /
// maxNum) take branch-free sequences with the results of the scalar
// sequences of x86_64_select.hpp in every lane; the folds keep the
// reference order of four accumulators. Everything else calls the lane
// host entries (vantu_host_*_lanes) with the addresses of its operands in
// the work array, so a vector host function can replace them later.
//
// There is no register allocator: results go to four result registers in
// turn and to the work array (unless only the next node reads them), and
// a node reads an operand from the register that still holds it, else from
// the work array. The segments have the scalar segments' C signature and
// keep nothing across their end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jit/target.hpp"

namespace vantu {

// Nodes [first, end) of `ir` as lane code for `lanes` (2 or 4) lanes.
SegmentCode emit_x86_64_lane_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                     std::uint32_t end, std::size_t lanes);

}  // namespace vantu
