/*
 * Builds the kernel descriptor table that generated code passes back to the kernel host entry, and
 * defines the host entries themselves. build_host_context walks the Kernel nodes in order,
 * resolving each block to a base and an offset, placing List blocks one after another in the
 * gather area and appending role codes to one shared table. The extern "C" entries check their
 * operation code, and on a bad code they record a failure through host_fail and return NaN. The
 * kernel entry catches exceptions through contained. The recorded failure stays on the calling
 * thread until host_raise_pending throws it or host_clear_pending drops it.
 */
#include "jit/host.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <span>

#include "eval/kernels.hpp"
#include "graph/error.hpp"
#include "graph/semantics.hpp"

namespace vantu {

namespace {

// The calling thread's pending failure. A fixed buffer: recording must not
// allocate (it runs inside noexcept functions).
struct PendingFailure {
    bool set = false;
    char message[256] = {};
};
// One record per thread, so concurrent evaluations never see each other's failures.
thread_local PendingFailure pending;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f, recording any exception instead of letting it escape.
template <class F>
void contained(F f) noexcept {
    // Catching everything here keeps an exception from leaving a noexcept function, which would
    // end the process through std::terminate.
    try {
        f();
    } catch (const std::exception& e) {
        host_fail(e.what());
    } catch (...) {
        host_fail("a host function failed");
    }
}

// Non-List blocks keep their own start under their own base. A List block takes the next `len`
// values of the gather area and advances `cursor`. For example, with gather_base 100, a 6-value A
// list and a 4-value B list go to work offsets 100 and 106, and cursor ends at 10.
DescBlock desc_block(const IrBlock& b, std::size_t len, std::size_t gather_base, std::size_t& cursor) {
    switch (b.kind) {
        case BlockKind::InputRange: return {DescBase::Inputs, b.start};
        case BlockKind::SlotRange: return {DescBase::Work, b.start};
        case BlockKind::Constant: return {DescBase::Constants, b.start};
        case BlockKind::List: break;
    }
    DescBlock d{DescBase::Work, gather_base + cursor};
    cursor += len;
    return d;
}

void run_desc_kernel(double* work, const double* inputs, const HostContext* ctx, std::uint64_t index) {
    // The index comes from generated code, so it is range-checked before the table is read.
    check_index("kernel descriptor", index, ctx->kernels.size());
    const KernelDesc& d = ctx->kernels[index];
    const std::size_t out_len = d.out_len();
    KernelOperands ops;
    ops.a = desc_address(d.a, work, inputs, *ctx);
    ops.b = desc_address(d.b, work, inputs, *ctx);
    if (d.source) ops.source = desc_address(*d.source, work, inputs, *ctx);
    ops.has_roles = d.has_roles;
    if (d.has_roles) {
        // The roles span must lie inside the shared role table.
        check_range("kernel role codes", d.roles, out_len, ctx->roles.size());
        ops.roles = {ctx->roles.data() + d.roles, out_len};
    }
    ops.out = {work + d.out, out_len};
    ops.workspace = {work + d.workspace, d.workspace_len};
    run_kernel(d, ops);
}

}  // namespace

HostContext build_host_context(const IrProgram& ir) {
    HostContext ctx;
    ctx.constants = ir.constants;
    ctx.kernels.reserve(ir.kernels.size());
    for (const IrNode& node : ir.nodes) {
        if (node.kind != IrKind::Kernel) continue;
        // Requires the node.kernel indices to appear as 0, 1, 2, … in node order, so a
        // descriptor's position in ctx.kernels equals node.kernel.
        check_eq("kernel nodes in kernel order", node.kernel, ctx.kernels.size());
        const IrKernel& k = ir.kernels[node.kernel];
        KernelDesc d;
        // Copies only the shape fields; the block fields are filled below.
        static_cast<KernelShape&>(d) = k;
        // The cursor restarts for each kernel, so every kernel reuses the same gather area from
        // its start; ir.gather is the largest single kernel's need.
        std::size_t cursor = 0;
        d.a = desc_block(k.a, k.a_len(), gather_offset(ir), cursor);
        d.b = desc_block(k.b, k.b_len(), gather_offset(ir), cursor);
        if (k.source) d.source = desc_block(*k.source, k.out_len(), gather_offset(ir), cursor);
        check(cursor <= ir.gather, "gathered kernel blocks fit the gather area");
        if (k.has_roles) {
            d.has_roles = true;
            // Records the start before appending, so `roles` indexes this kernel's first code.
            d.roles = ctx.roles.size();
            auto codes = ir.list(k.roles);
            ctx.roles.insert(ctx.roles.end(), codes.begin(), codes.end());
        }
        d.out = node.dest;
        // Every Solve kernel gets the same workspace at the end of the work array.
        d.workspace = scratch_offset(ir);
        d.workspace_len = ir.scratch;
        ctx.kernels.push_back(d);
    }
    return ctx;
}

extern "C" {

double vantu_host_unary(std::uint64_t row, double x) noexcept {
    if (row >= static_cast<std::uint64_t>(kUnaryOps)) {
        host_fail("unary operation table index out of range");
        return kNaN;
    }
    return eval_unary(static_cast<UnaryOp>(row), x);
}

double vantu_host_binary(std::uint64_t code, double a, double b) noexcept {
    if (code >= static_cast<std::uint64_t>(kBinaryOps)) {
        host_fail("binary operation table index out of range");
        return kNaN;
    }
    return eval_binary(static_cast<BinaryOp>(code), a, b);
}

// powi_value takes the base first and the exponent second, which is the reverse of this entry's
// parameter order.
double vantu_host_powi(std::int32_t n, double x) noexcept { return powi_value(x, n); }

double vantu_host_reduce(std::uint64_t code, const double* values, std::uint64_t count) noexcept {
    if (code >= static_cast<std::uint64_t>(kReduceOps)) {
        host_fail("reduction code out of range");
        return kNaN;
    }
    return reduce_values(static_cast<ReduceOp>(code), values, static_cast<std::size_t>(count));
}

void vantu_host_kernel(double* work, const double* inputs, const HostContext* ctx, std::uint64_t index) noexcept {
    contained([&] { run_desc_kernel(work, inputs, ctx, index); });
}

}  // extern "C"

std::uint64_t host_address(HostFn fn) {
    auto addr = [](auto* f) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(f)); };
    switch (fn) {
#define VANTU_OWN_ADDR_Own(name) \
    case HostFn::name: return addr(&vantu_host_own<UnaryOp::name>);
#define VANTU_OWN_ADDR_Inline(name)
#define VANTU_OWN_ADDR_Row(name)
// Picks a helper by the catalogue's native column, so only Own rows produce a case; Inline and Row
// rows expand to nothing.
#define VANTU_OWN_ADDR(name, text, fn, deriv, native, ufunc) VANTU_OWN_ADDR_##native(name)
        VANTU_UNARY_OPS(VANTU_OWN_ADDR)
#undef VANTU_OWN_ADDR
#undef VANTU_OWN_ADDR_Row
#undef VANTU_OWN_ADDR_Inline
#undef VANTU_OWN_ADDR_Own
        case HostFn::Unary: return addr(&vantu_host_unary);
        case HostFn::Binary: return addr(&vantu_host_binary);
        case HostFn::Powi: return addr(&vantu_host_powi);
        case HostFn::Reduce: return addr(&vantu_host_reduce);
        case HostFn::Kernel: return addr(&vantu_host_kernel);
    }
    // Reached only for a value outside the enumerators.
    fail("unknown host function");
}

void host_fail(const char* message) noexcept {
    // Only the first failure is kept; later ones are dropped until the first is raised or cleared.
    if (pending.set) return;
    pending.set = true;
    // Long messages are cut to 255 characters, and the last byte is forced to the terminator
    // because strncpy does not add one on truncation.
    std::strncpy(pending.message, message, sizeof pending.message - 1);
    pending.message[sizeof pending.message - 1] = '\0';
}

void host_clear_pending() noexcept { pending.set = false; }

void host_raise_pending() {
    if (!pending.set) return;
    // Cleared before the throw, so the thread starts the next evaluation with no pending failure.
    pending.set = false;
    fail(pending.message);
}

}  // namespace vantu
