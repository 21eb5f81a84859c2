// The registry of targets. A new target adds its record here.
#include "jit/target.hpp"

#include <algorithm>
#include <string>

#include "graph/error.hpp"
#include "jit/aarch64.hpp"
#include "jit/x86_64.hpp"

namespace vantu {

namespace {

// Registration order decides host_target: the first target whose host_can_run holds wins, so
// AArch64 is tried before x86-64.
const Target* const kTargets[] = {&kAArch64Target, &kX86_64Target};

}  // namespace

std::span<const Target* const> targets() { return kTargets; }

const Target* host_target() {
    for (const Target* t : kTargets)
        if (t->host_can_run()) return t;
    return nullptr;
}

const Target& target_named(std::string_view name) {
    for (const Target* t : kTargets)
        if (t->name == name) return *t;
    fail("no target named " + std::string(name));
}

bool emits_call(const Target& target, const IrNode& node) {
    return host_call(node).has_value() && !target.inlines(node);
}

std::vector<std::uint32_t> next_calls(const Target& target, const IrProgram& ir, std::uint32_t first,
                                      std::uint32_t end) {
    std::vector<std::uint32_t> next(end - first + 1, kNoNode);
    // Walks backward so each entry reuses the entry of the node after it, which starts as kNoNode
    // past end; for first 0, end 3 and a call only at node 1 this gives {1, 1, kNoNode, kNoNode}.
    for (std::uint32_t i = end; i-- > first;)
        next[i - first] = emits_call(target, ir.nodes[i]) ? i : next[i - first + 1];
    return next;
}

SegmentHosts plan_segment_hosts(const Target& target, const IrProgram& ir, std::uint32_t first, std::uint32_t end,
                                std::size_t cached) {
    SegmentHosts plan;
    // -1 marks a function that gets no cached register.
    plan.cached.fill(-1);
    std::array<std::uint32_t, kHostFns> count{};
    for (std::uint32_t i = first; i < end; ++i) {
        const IrNode& n = ir.nodes[i];
        // Kernel nodes are counted whether or not their code calls a host function.
        if (n.kind == IrKind::Kernel) ++plan.kernels;
        if (!emits_call(target, n)) continue;
        ++count[static_cast<std::size_t>(*host_call(n))];
    }
    for (int f = 0; f < kHostFns; ++f)
        if (count[f] > 0) plan.used.push_back(static_cast<HostFn>(f));
    // The most called functions get the cached registers.
    std::stable_sort(plan.used.begin(), plan.used.end(), [&](HostFn x, HostFn y) {
        return count[static_cast<std::size_t>(x)] > count[static_cast<std::size_t>(y)];
    });
    for (std::size_t i = 0; i < plan.used.size() && i < cached; ++i)
        plan.cached[static_cast<std::size_t>(plan.used[i])] = static_cast<int>(i);
    return plan;
}

}  // namespace vantu
