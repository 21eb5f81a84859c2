// The target seam of native compilation: what the target-neutral driver
// (native.cpp) needs from a code generator for one machine. A target is an
// encoder (its own *_enc files), a selection of machine code per IR kind, a
// register-file description for the allocator (ra.hpp), and one Target
// record registered in target.cpp. The IR, the host functions and the
// driver stay as they are when a target is added.
#pragma once

#include <array>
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
    // Lane code (jit/lanes.hpp): how many instances the target's lane code
    // runs at once on this process's processor now (0: the target has no
    // lane code here), and the lane form of emit_segment for that many
    // lanes. Lane segments have the signature of scalar segments, over a
    // work array and an input block in the lane layout.
    std::size_t (*lane_width)();
    SegmentCode (*emit_lane_segment)(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                     std::uint32_t end, std::size_t lanes);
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

// Helpers every code generator shares.

// The first node at or after each node of [first, end] whose code calls a
// host function (kNoNode: none), as RegAlloc wants it.
std::vector<std::uint32_t> next_calls(const Target& target, const IrProgram& ir, std::uint32_t first,
                                      std::uint32_t end);

// One argument of a host call, in order: the value of a floating-point
// register, or an integer (an immediate, an address in the work or input
// array, the host context). Each target places them by its own convention.
template <class FpReg>
struct HostArg {
    enum Kind { Fp, Imm, WorkAddr, InputAddr, Ctx } kind;
    FpReg reg{0};
    std::uint64_t value = 0;

    static HostArg fp(FpReg r) { return {Fp, r, 0}; }
    static HostArg imm(std::uint64_t v) { return {Imm, FpReg{0}, v}; }
    static HostArg work(std::uint64_t byte_offset) { return {WorkAddr, FpReg{0}, byte_offset}; }
    static HostArg inputs(std::uint64_t byte_offset) { return {InputAddr, FpReg{0}, byte_offset}; }
    static HostArg ctx() { return {Ctx, FpReg{0}, 0}; }
};

// The host functions the code of nodes [first, end) calls, the most called
// first, and which of them get one of `cached` registers for their address.
struct SegmentHosts {
    std::vector<HostFn> used;
    std::array<int, kHostFns> cached{};  // index of the cached register per function, or -1
    std::size_t kernels = 0;             // Kernel nodes among the segment's nodes
};
SegmentHosts plan_segment_hosts(const Target& target, const IrProgram& ir, std::uint32_t first, std::uint32_t end,
                                std::size_t cached);

// Calls gather(word, offset) for every operand word of the List blocks of
// Kernel node `n` (A, then B, then the source), with the work offset (in
// values) the kernel reads it from.
template <class Gather>
void for_each_kernel_gather(const IrProgram& ir, const HostContext& ctx, const IrNode& n, Gather&& gather) {
    const IrKernel& k = ir.kernels[n.kernel];
    const KernelDesc& desc = ctx.kernels[n.kernel];
    auto block = [&](const IrBlock& b, const DescBlock& at) {
        if (b.kind != BlockKind::List) return;
        auto words = ir.list(b.list);
        for (std::size_t i = 0; i < words.size(); ++i) gather(words[i], at.offset + i);
    };
    block(k.a, desc.a);
    block(k.b, desc.b);
    if (k.source && desc.source) block(*k.source, *desc.source);
}

// The reference fold order of Sum, Product and Dot over `len` terms, as
// lane code emits it with four accumulators 0 .. 3: four over whole groups
// of four terms, each from the identity, combined as (0 . 1) . (2 . 3), then
// the leftovers one by one; fewer than four terms fold one by one from the
// identity. start() sets accumulator 0 to the identity (fewer than four
// terms only); step(acc, from_identity, i) folds term i into accumulator
// acc, starting from the identity when from_identity; combine(d, l, r)
// sets accumulator d to l . r. The result ends in accumulator 0.
template <class Start, class Step, class Combine>
void fold_schedule(std::size_t len, Start&& start, Step&& step, Combine&& combine) {
    const std::size_t groups = len / 4;
    if (groups == 0) {
        start();
        for (std::size_t i = 0; i < len; ++i) step(0, false, i);
        return;
    }
    for (std::size_t j = 0; j < 4; ++j) step(j, true, j);
    for (std::size_t g = 1; g < groups; ++g)
        for (std::size_t j = 0; j < 4; ++j) step(j, false, 4 * g + j);
    combine(0, 0, 1);
    combine(2, 2, 3);
    combine(0, 0, 2);
    for (std::size_t i = 4 * groups; i < len; ++i) step(0, false, i);
}

}  // namespace vantu
