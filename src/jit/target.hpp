// The target seam of native compilation: what the target-neutral driver
// (native.cpp) needs from a code generator for one machine. A target is an
// encoder (its own *_enc files), a selection of machine code per IR kind, a
// register-file description for the allocator (ra.hpp), and one Target
// record registered in target.cpp. The IR, the host functions and the
// driver stay as they are when a target is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "jit/code_buffer.hpp"
#include "jit/host.hpp"
#include "jit/ir.hpp"

namespace vantu {

// Most nodes a segment covers.
inline constexpr std::uint32_t kSegmentNodes = 1024;

// One emitted segment: a function with the C signature
//     void segment(double* work, const double* inputs, const HostContext* ctx)
// that keeps no value in registers across its end.
struct SegmentCode {
    CodeBuffer code;
    std::vector<HostFn> hosts;  // host functions the segment calls, the most called first
};

struct Target {
    std::string_view name;
    // Segment entries start at multiples of this many bytes; the gaps are
    // filled with `pad_byte` (an instruction that traps where possible).
    std::size_t code_align;
    std::uint8_t pad_byte;
    // Whether this process can run the target's code.
    bool (*host_can_run)();
    // The inline policy: whether the target computes a node inline although
    // host_call names a host function for it (an inline candidate of the
    // catalogue, a short Min or Max list, ...).
    bool (*inlines)(const IrNode& node);
    // Emits nodes [first, end) of `ir` as one function. `ctx` holds the
    // kernel descriptors of the whole program (build_host_context).
    // Segments share nothing mutable and may be emitted in parallel.
    SegmentCode (*emit_segment)(const IrProgram& ir, const HostContext& ctx, std::uint32_t first, std::uint32_t end);
};

// Every registered target, in registration order.
std::span<const Target* const> targets();
// The first registered target whose code this process can run, or null.
const Target* host_target();
// The registered target of that name; an unknown name stops with an
// internal error.
const Target& target_named(std::string_view name);

// Whether the code `target` generates for `node` calls a host function:
// host_call, unless the target inlines the node.
bool emits_call(const Target& target, const IrNode& node);

}  // namespace vantu
