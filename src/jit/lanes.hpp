// The lane layout of batch code: L instances side by side, one value of
// each per vector lane, and the host functions that lane code calls.
//
// A block of L instances of `width` values each is laid value after value,
// each value as L consecutive doubles (one vector register's worth):
// value k of lane l sits at k * L + l. A block with fewer than L instances
// fills its missing lanes with copies of lane 0, so that a padding lane
// takes exactly the paths (and the host failures) of a real instance and
// never one of its own; its results are never copied out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "jit/host.hpp"

namespace vantu {

// Lane counts lane code is built for: two (SSE2, NEON), four (AVX2) and
// eight (AVX-512F) doubles per register.
inline constexpr std::size_t kMaxLanes = 8;

// Interleaves `count` (1 .. lanes) instances of `width` values, instance i
// at rows[i * stride ...], into `block` (width * lanes values).
void to_lanes(std::span<const double> rows, std::size_t stride, std::size_t width, std::size_t count,
              std::size_t lanes, std::span<double> block);

// The inverse for outputs: the first `count` lanes of `block` (width *
// lanes values) to instances of `width` values at rows[i * width ...].
void from_lanes(std::span<const double> block, std::size_t width, std::size_t count, std::size_t lanes,
                std::span<double> rows);

// Lane forms of the host functions (jit/host.hpp): the scalar host function
// once per lane over `lanes` values laid side by side, the results side by
// side in `out`, which may be an operand's own place. Lane code calls these
// and never a scalar form per lane, so a vector form that gives the same
// bits lane for lane replaces the loop without touching the lane code.
extern "C" {
void vantu_host_unary_lanes(std::uint64_t row, const double* x, double* out, std::uint64_t lanes) noexcept;
void vantu_host_binary_lanes(std::uint64_t code, const double* a, const double* b, double* out,
                             std::uint64_t lanes) noexcept;
void vantu_host_powi_lanes(std::int32_t n, const double* x, double* out, std::uint64_t lanes) noexcept;
// Kernel node `index` of `ctx` once per lane, over a work array and an
// input block in the lane layout: each lane's blocks are read out of the
// layout, the kernel runs on them as for a lone instance, and its output
// block goes back into that lane.
void vantu_host_kernel_lanes(double* work, const double* inputs, const HostContext* ctx, std::uint64_t index,
                             std::uint64_t lanes) noexcept;
}

}  // namespace vantu
