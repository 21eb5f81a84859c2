// The registry of targets. A new target adds its record here.
#include "jit/target.hpp"

#include <string>

#include "graph/error.hpp"
#include "jit/aarch64.hpp"

namespace vantu {

namespace {

const Target* const kTargets[] = {&kAArch64Target};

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

}  // namespace vantu
