#include "jit/lanes.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "eval/kernels.hpp"
#include "graph/error.hpp"
#include "graph/ops.hpp"
#include "graph/semantics.hpp"
#include "jit/host.hpp"
#include "math/elementary.hpp"

namespace vantu {

namespace {

// The interleave with the lane count fixed, so the compiler writes each
// value's L doubles at once.
template <std::size_t L>
void interleave(const double* rows, std::size_t stride, std::size_t width, std::size_t count, double* block) {
    const double* src[L];
    for (std::size_t l = 0; l < L; ++l) src[l] = rows + (l < count ? l : 0) * stride;
    for (std::size_t k = 0; k < width; ++k)
        for (std::size_t l = 0; l < L; ++l) block[k * L + l] = src[l][k];
}

}  // namespace

void to_lanes(std::span<const double> rows, std::size_t stride, std::size_t width, std::size_t count,
              std::size_t lanes, std::span<double> block) {
    check(count >= 1 && count <= lanes && lanes <= kMaxLanes, "lane block instance count");
    check(block.size() >= width * lanes && (count - 1) * stride + width <= rows.size(), "lane block size");
    switch (lanes) {
        case 2: return interleave<2>(rows.data(), stride, width, count, block.data());
        case 4: return interleave<4>(rows.data(), stride, width, count, block.data());
        case 8: return interleave<8>(rows.data(), stride, width, count, block.data());
        default: break;
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        const double* src = rows.data() + (l < count ? l : 0) * stride;
        for (std::size_t k = 0; k < width; ++k) block[k * lanes + l] = src[k];
    }
}

void from_lanes(std::span<const double> block, std::size_t width, std::size_t count, std::size_t lanes,
                std::span<double> rows) {
    check(count <= lanes && lanes <= kMaxLanes, "lane block instance count");
    check(block.size() >= width * lanes && rows.size() >= count * width, "lane block size");
    for (std::size_t l = 0; l < count; ++l)
        for (std::size_t k = 0; k < width; ++k) rows[l * width + k] = block[k * lanes + l];
}

// -- Vector forms of the host functions -----------------------------------------

namespace {

// How a catalogue operation runs over a block of lanes: through the one-vector
// entry of one of the system's own elementary functions, which gives each
// lane the bits of the scalar form, or else the scalar host function once
// per lane. exp and ln are the library's exp and log inside a clamp: the
// vector form covers the lanes inside it, and the lanes outside take the
// scalar definition afterwards. Lane counts index the entries by their
// logarithm: 2, 4 and 8 lanes.
constexpr std::size_t kLaneWidths = 3;

constexpr std::size_t width_index(std::size_t lanes) { return lanes == 2 ? 0 : lanes == 4 ? 1 : 2; }

struct VectorForm {
    math::VectorFn fn[kLaneWidths] = {};
    // Where clamped, a lane whose argument is above `above` or at most
    // `not_above` takes the scalar definition; a NaN bound compares false.
    bool clamped = false;
    double above = std::numeric_limits<double>::quiet_NaN(), not_above = std::numeric_limits<double>::quiet_NaN();
};

struct VectorForm2 {
    math::VectorFn2 fn[kLaneWidths] = {};
};

// The widths at which an operation's vector form does not pay, so lanes
// call the scalar definition once per lane there instead: the one place
// this is decided. From bench/lanes_host.cpp (per lane, the lane entry
// against scalar calls): at 2 lanes the logarithms are no faster than two
// scalar calls (0.94 to 1.01: the two-lane form carries a broadcast per
// constant and a copy per two-operand instruction, which a short function
// does not amortise); every other function gains 1.05 to 1.7 at 2 lanes and
// more at 4 and 8.
struct ScalarCalls {
    std::string_view name;
    std::size_t lanes;
};
constexpr ScalarCalls kScalarCalls[] = {{"vantu_ln", 2}, {"log2", 2}, {"log10", 2}, {"log1p", 2}};

bool vector_form_pays(std::string_view name, std::size_t lanes) {
    for (const ScalarCalls& s : kScalarCalls)
        if (s.name == name && s.lanes == lanes) return false;
    return true;
}

// Matched by the C name the catalogue gives each operation's evaluator; an
// entry is present only where the form is available on this CPU and pays.
struct VectorForms {
    VectorForm unary[kUnaryOps];
    VectorForm2 binary[kBinaryOps];

    VectorForms() {
        constexpr math::Form forms[kLaneWidths] = {math::Form::x2, math::Form::x4, math::Form::x8};
        for (int op = 0; op < kUnaryOps; ++op) {
            const std::string_view name = extern_name(static_cast<UnaryOp>(op));
            VectorForm& form = unary[op];
            auto use = [&](math::Fn fn) {
                for (std::size_t w = 0; w < kLaneWidths; ++w)
                    form.fn[w] = vector_form_pays(name, std::size_t{2} << w) ? math::vector_fn(fn, forms[w]) : nullptr;
            };
            for (math::Fn fn : math::all_fns)
                if (name == math::fn_name(fn)) use(fn);
            if (name == "vantu_exp") {
                use(math::Fn::exp);
                form.clamped = true;
                form.above = kExpLinearAbove;
            }
            if (name == "vantu_ln") {
                use(math::Fn::log);
                form.clamped = true;
                form.not_above = kLnFloor;
            }
        }
        for (int op = 0; op < kBinaryOps; ++op) {
            const std::string_view name = extern_name(static_cast<BinaryOp>(op));
            for (math::Fn2 fn : math::all_fn2s)
                if (name == math::fn_name(fn))
                    for (std::size_t w = 0; w < kLaneWidths; ++w)
                        binary[op].fn[w] =
                            vector_form_pays(name, std::size_t{2} << w) ? math::vector_fn(fn, forms[w]) : nullptr;
        }
    }
};

// Built when the library loads, never lazily: a forked child must not find
// a half-made table.
const VectorForms vector_forms;

// The lane count fixed, so the copies and the checks unroll. The vector form
// reads the lane code's block and writes its result block whole (a block
// written in pieces and read whole, or the reverse, stalls the load behind
// the stores). The arguments are kept first, since `out` may be `x` and a
// lane that takes the scalar definition needs its argument.
template <std::size_t L>
void unary_block(const VectorForm& form, math::VectorFn fn, std::uint64_t row, const double* x, double* out) {
    double arg[L];
    for (std::size_t l = 0; l < L; ++l) arg[l] = x[l];
    // NaN results (whose sign need not match the scalar form's), reported
    // by the form, and lanes outside the clamp.
    unsigned redo = fn(x, out);
    if (form.clamped)
        for (std::size_t l = 0; l < L; ++l)
            redo |= static_cast<unsigned>((arg[l] > form.above) | (arg[l] <= form.not_above)) << l;
    if (redo) [[unlikely]]
        for (std::size_t l = 0; l < L; ++l)
            if (redo >> l & 1u) out[l] = vantu_host_unary(row, arg[l]);
}

template <std::size_t L>
void binary_block(math::VectorFn2 fn, std::uint64_t code, const double* a, const double* b, double* out) {
    double left[L], right[L];
    for (std::size_t l = 0; l < L; ++l) {
        left[l] = a[l];
        right[l] = b[l];
    }
    if (unsigned redo = fn(a, b, out)) [[unlikely]]
        for (std::size_t l = 0; l < L; ++l)
            if (redo >> l & 1u) out[l] = vantu_host_binary(code, left[l], right[l]);
}

}  // namespace

extern "C" {

void vantu_host_unary_lanes(std::uint64_t row, const double* x, double* out, std::uint64_t lanes) noexcept {
    if (row < static_cast<std::uint64_t>(kUnaryOps) && (lanes == 2 || lanes == 4 || lanes == 8)) {
        const VectorForm& form = vector_forms.unary[row];
        if (math::VectorFn fn = form.fn[width_index(lanes)]) {
            switch (lanes) {
                case 2: return unary_block<2>(form, fn, row, x, out);
                case 4: return unary_block<4>(form, fn, row, x, out);
                default: return unary_block<8>(form, fn, row, x, out);
            }
        }
    }
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_unary(row, x[l]);
}

void vantu_host_binary_lanes(std::uint64_t code, const double* a, const double* b, double* out,
                             std::uint64_t lanes) noexcept {
    if (code < static_cast<std::uint64_t>(kBinaryOps) && (lanes == 2 || lanes == 4 || lanes == 8)) {
        if (math::VectorFn2 fn = vector_forms.binary[code].fn[width_index(lanes)]) {
            switch (lanes) {
                case 2: return binary_block<2>(fn, code, a, b, out);
                case 4: return binary_block<4>(fn, code, a, b, out);
                default: return binary_block<8>(fn, code, a, b, out);
            }
        }
    }
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_binary(code, a[l], b[l]);
}

void vantu_host_powi_lanes(std::int32_t n, const double* x, double* out, std::uint64_t lanes) noexcept {
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = vantu_host_powi(n, x[l]);
}
}

namespace {

// One lane's kernel: its blocks copied out of the lane layout into a
// scalar buffer, the kernel, its output block copied back.
void run_kernel_lanes(double* work, const double* inputs, const HostContext* ctx, std::uint64_t index,
                      std::size_t lanes) {
    check_index("kernel descriptor", index, ctx->kernels.size());
    const KernelDesc& d = ctx->kernels[index];
    const std::size_t a_len = d.a_len(), b_len = d.b_len(), out_len = d.out_len();
    const std::size_t src_len = d.source ? out_len : 0;
    if (d.has_roles) check_range("kernel role codes", d.roles, out_len, ctx->roles.size());
    thread_local std::vector<double> buf;
    buf.resize(a_len + b_len + src_len + out_len + d.workspace_len);
    double* a = buf.data();
    double* b = a + a_len;
    double* src = b + b_len;
    double* out = src + src_len;
    double* workspace = out + out_len;
    for (std::size_t l = 0; l < lanes; ++l) {
        // A block's values for lane l: a constant block, the same for every
        // lane, is read in place; others are copied out of the lane layout.
        auto operand = [&](DescBlock block, std::size_t len, double* to) -> const double* {
            if (block.base == DescBase::Constants) return desc_address(block, work, inputs, *ctx);
            const double* base = block.base == DescBase::Work ? work : inputs;
            for (std::size_t i = 0; i < len; ++i) to[i] = base[(block.offset + i) * lanes + l];
            return to;
        };
        KernelOperands ops;
        ops.a = operand(d.a, a_len, a);
        ops.b = operand(d.b, b_len, b);
        if (d.source) ops.source = operand(*d.source, src_len, src);
        operand(DescBlock{DescBase::Work, d.out}, out_len, out);
        ops.has_roles = d.has_roles;
        if (d.has_roles) ops.roles = {ctx->roles.data() + d.roles, out_len};
        ops.out = {out, out_len};
        ops.workspace = {workspace, d.workspace_len};
        run_kernel(d, ops);
        for (std::size_t i = 0; i < out_len; ++i) work[(d.out + i) * lanes + l] = out[i];
    }
}

}  // namespace

extern "C" void vantu_host_kernel_lanes(double* work, const double* inputs, const HostContext* ctx,
                                        std::uint64_t index, std::uint64_t lanes) noexcept {
    try {
        run_kernel_lanes(work, inputs, ctx, index, static_cast<std::size_t>(lanes));
    } catch (const std::exception& e) {
        host_fail(e.what());
    } catch (...) {
        host_fail("a host function failed");
    }
}

}  // namespace vantu
