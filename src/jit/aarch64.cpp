#include "jit/aarch64.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "graph/error.hpp"
#include "jit/aarch64_enc.hpp"
#include "jit/aarch64_lanes.hpp"
#include "jit/ra.hpp"

namespace vantu {

using namespace a64;

namespace {

// -- Register file and scratch registers --------------------------------------

// Position p lives in d(p + 8): positions 0 .. 7 are the callee-saved
// d8 .. d15, which survive host calls; 8 .. 23 the caller-saved d16 .. d31.
constexpr RegFile kRegFile{24, 0xffu};

DReg reg(std::uint32_t p) { return DReg{p + 8}; }

// Scratch register r is d(r), r < 8; never live across nodes, never
// allocated, leased by the emit_* function that uses it. The names below
// share registers (d0 is kTmp, kResult and kProductTmp[0]; d1 is kTmp1,
// kOne and kLane[0]): the leases make sure no two uses overlap.
constexpr DReg kTmp{0};
constexpr DReg kLane[4] = {DReg{1}, DReg{2}, DReg{3}, DReg{4}};  // the fold's four lanes
constexpr DReg kIdentity{5};                                      // the fold's identity
constexpr DReg kProductTmp[3] = {DReg{0}, DReg{6}, DReg{7}};       // a Dot's rounded products, in turn
constexpr DReg kResult{0};                                        // a host call's result
constexpr DReg kTmp1{1};                                          // a second temporary (Sqrt, Sign)
constexpr DReg kOne{1}, kZero{2};                                 // the values a comparison selects from

RegSet scratch(std::initializer_list<DReg> regs) {
    RegSet s = 0;
    for (DReg r : regs) s |= RegSet{1} << r.n;
    return s;
}

// -- Inline policy -----------------------------------------------------------

// Min and Max lists of this many operands or fewer are computed inline.
constexpr std::uint32_t kMinMaxInline = 16;

// The inline candidates of the catalogue this target computes inline (see
// emit_unary for how).
constexpr UnaryOp kInlineUnary[] = {UnaryOp::Sqrt, UnaryOp::Floor, UnaryOp::Abs,
                                    UnaryOp::Sign, UnaryOp::Ceil,  UnaryOp::Trunc};

bool is_min_max(const IrNode& n) {
    return n.kind == IrKind::Reduce &&
           (n.op == static_cast<std::uint8_t>(ReduceOp::Min) || n.op == static_cast<std::uint8_t>(ReduceOp::Max));
}

bool inlines(const IrNode& node) {
    if (is_min_max(node)) return node.list0.len >= 1 && node.list0.len <= kMinMaxInline;
    if (node.kind != IrKind::Unary) return false;
    const auto op = static_cast<UnaryOp>(node.op);
    return std::find(std::begin(kInlineUnary), std::end(kInlineUnary), op) != std::end(kInlineUnary);
}

bool host_can_run() {
#if defined(__aarch64__) && defined(__linux__)
    return true;
#else
    return false;
#endif
}

// -- Host-call arguments -----------------------------------------------------

// One argument of a host call, placed in order: floating-point values into
// d0, d1, ..., everything else into x0, x1, ...
using Arg = HostArg<DReg>;

Cond cmp_cond(std::uint8_t op) {
    switch (static_cast<CmpOp>(op)) {
        case CmpOp::Gt: return Cond::gt;
        case CmpOp::Ge: return Cond::ge;
        case CmpOp::Lt: return Cond::mi;
        case CmpOp::Le: return Cond::ls;
        case CmpOp::Eq: return Cond::eq;
        case CmpOp::Ne: return Cond::ne;
    }
    fail("comparison code in the catalogue");
}

FpImm fp_imm(double v) { return *FpImm::from(v); }

// -- Segment generator ------------------------------------------------------

class SegmentGen final : RegMoves {
public:
    SegmentGen(const IrProgram& ir, const HostContext& ctx, std::uint32_t first, std::uint32_t end)
        : ir_(ir),
          ctx_(ctx),
          first_(first),
          end_(end),
          ra_(kRegFile, ir, first, end, next_calls(kAArch64Target, ir, first, end), *this) {
        cached_.fill(-1);
        a_.prefetch_every_32_words = true;  // long straight-line code streams into the instruction cache
    }

    SegmentCode run() {
        plan_hosts();
        std::vector<std::uint64_t> addresses;
        for (std::size_t i = 0; i < code_.hosts.size() && i < kCachedHosts; ++i)
            addresses.push_back(host_address(code_.hosts[i]));
        emit_prologue(a_, addresses);
        for (std::uint32_t i = first_; i < end_; ++i) {
            ra_.begin_node(i);
            emit_node(ir_.nodes[i]);
            ra_.end_node();
        }
        // Live-out values go back to the work array; the next segment
        // starts with empty registers.
        ra_.write_back_live_out();
        emit_epilogue(a_);
        check(kernels_emitted_ == kernels_counted_, "kernel descriptors counted before emission");
        code_.code = std::move(a_.code);
        return std::move(code_);
    }

private:
    // -- RegMoves --

    void load(std::uint32_t pos, Operand key) override {
        const bool input = is_input(key);
        emit_load(a_, reg(pos), input ? kInputBase : kWorkBase, std::uint64_t{input ? operand_index(key) : key} * 8);
    }
    void store(std::uint32_t pos, std::uint32_t slot) override {
        emit_store(a_, reg(pos), kWorkBase, std::uint64_t{slot} * 8);
    }

    // The allocator's operations in machine registers.
    DReg use(Operand w) { return reg(ra_.use(w)); }
    void release(DReg r) { ra_.release(r.n - 8); }
    DReg def(std::uint32_t dest) { return reg(ra_.def(dest)); }
    void bind(DReg r, std::uint32_t dest) { ra_.bind(r.n - 8, dest); }

    // -- Host calls planned before emission --

    void plan_hosts() {
        SegmentHosts plan = plan_segment_hosts(kAArch64Target, ir_, first_, end_, kCachedHosts);
        kernels_counted_ = plan.kernels;
        cached_ = plan.cached;
        code_.hosts = std::move(plan.used);
    }

    // -- Host calls --

    void emit_host_call(HostFn fn, std::initializer_list<Arg> args) {
        check(scratch_.leased == 0, "no scratch register leased across a host call");
        // Caller-saved registers do not survive the call.
        ra_.spill_clobbered();
        std::uint32_t fp = 0, gp = 0;
        for (const Arg& arg : args) {
            switch (arg.kind) {
                case Arg::Fp:
                    check(fp < 8, "host call arguments fit the argument registers");
                    if (arg.reg.n != fp) a_.put(fmov(DReg{fp}, arg.reg));
                    ++fp;
                    break;
                case Arg::Imm: emit_mov_imm(a_, XReg{gp++}, arg.value); break;
                case Arg::WorkAddr: emit_address(a_, XReg{gp++}, kWorkBase, arg.value); break;
                case Arg::InputAddr: emit_address(a_, XReg{gp++}, kInputBase, arg.value); break;
                case Arg::Ctx: a_.put(mov_reg(XReg{gp++}, kHostCtx)); break;
            }
        }
        check(gp <= 8, "host call arguments fit the argument registers");
        const int slot = cached_[static_cast<std::size_t>(fn)];
        if (slot >= 0) {
            emit_call(a_, XReg{kFirstCachedHost + static_cast<std::uint32_t>(slot)});
        } else {
            emit_mov_imm(a_, kCallTarget, host_address(fn));
            emit_call(a_, kCallTarget);
        }
    }

    // The call's result as the value of slot `dest`.
    void take_result(std::uint32_t dest) {
        ScratchLease lease(scratch_, scratch({kResult}));
        DReg d = def(dest);
        a_.put(fmov(d, kResult));
        bind(d, dest);
    }

    // -- Instruction selection: one emit_* per IR kind --

    void emit_node(const IrNode& n) {
        switch (n.kind) {
            case IrKind::Const: return emit_const(n);
            case IrKind::Add: return emit_add(n);
            case IrKind::Mul: return emit_mul(n);
            case IrKind::MulAdd: return emit_muladd(n);
            case IrKind::Sub: return emit_sub(n);
            case IrKind::Neg: return emit_neg(n);
            case IrKind::Powi: return emit_powi(n);
            case IrKind::Unary: return emit_unary(n);
            case IrKind::Binary: return emit_binary(n);
            case IrKind::Cmp: return emit_cmp(n);
            case IrKind::Select: return emit_select(n);
            case IrKind::Reduce: return emit_reduce(n);
            case IrKind::Dot: return emit_fold(n, true, false);
            case IrKind::Kernel: return emit_kernel(n);
        }
        fail("unknown IR node kind");
    }

    void emit_const(const IrNode& n) {
        DReg d = def(n.dest);
        emit_fconst(a_, d, n.value);
        bind(d, n.dest);
    }

    // d = x . y for one of fadd, fsub, fmul.
    template <std::uint32_t (*Op)(DReg, DReg, DReg)>
    void emit_arith(const IrNode& n) {
        DReg x = use(n.a), y = use(n.b);
        DReg d = def(n.dest);
        a_.put(Op(d, x, y));
        bind(d, n.dest);
    }
    void emit_add(const IrNode& n) { emit_arith<fadd>(n); }
    void emit_sub(const IrNode& n) { emit_arith<fsub>(n); }
    void emit_mul(const IrNode& n) { emit_arith<fmul>(n); }

    void emit_muladd(const IrNode& n) {
        // Product rounded, then the sum rounded: never fused.
        ScratchLease lease(scratch_, scratch({kTmp}));
        DReg x = use(n.a), y = use(n.b), z = use(n.c);
        a_.put(fmul(kTmp, x, y));
        DReg d = def(n.dest);
        a_.put(fadd(d, kTmp, z));
        bind(d, n.dest);
    }

    void emit_neg(const IrNode& n) {
        DReg x = use(n.a);
        DReg d = def(n.dest);
        a_.put(fneg(d, x));
        bind(d, n.dest);
    }

    void emit_powi(const IrNode& n) {
        DReg x = use(n.a);
        if (n.n == 2 || n.n == -1) {
            ScratchLease lease(scratch_, scratch({kTmp}));
            if (n.n == -1) a_.put(fmov_imm(kTmp, fp_imm(1.0)));
            DReg d = def(n.dest);
            a_.put(n.n == 2 ? fmul(d, x, x) : fdiv(d, kTmp, x));
            bind(d, n.dest);
            return;
        }
        emit_host_call(HostFn::Powi,
                       {Arg::imm(static_cast<std::uint64_t>(static_cast<std::int64_t>(n.n))), Arg::fp(x)});
        take_result(n.dest);
    }

    void emit_unary(const IrNode& n) {
        DReg x = use(n.a);
        const auto op = static_cast<UnaryOp>(n.op);
        if (!inlines(n)) {
            const HostFn fn = *host_call(n);
            if (fn == HostFn::Unary)
                emit_host_call(HostFn::Unary, {Arg::imm(op_info(op).code), Arg::fp(x)});
            else
                emit_host_call(fn, {Arg::fp(x)});
            take_result(n.dest);
            return;
        }
        switch (op) {
            case UnaryOp::Sqrt: {
                // sqrt for x > 0, 0.0 for x <= 0, x itself for NaN.
                ScratchLease lease(scratch_, scratch({kTmp, kTmp1}));
                a_.put(fsqrt(kTmp, x));
                a_.put(fcmp_zero(x));
                a_.put(fmov_from_x(kTmp1, xzr));
                a_.put(fcsel(kTmp, kTmp1, kTmp, Cond::ls));
                DReg d = def(n.dest);
                a_.put(fcsel(d, x, kTmp, Cond::vs));
                bind(d, n.dest);
                return;
            }
            case UnaryOp::Sign: {
                // -1 below zero, +1 above, zeros and NaN pass through.
                ScratchLease lease(scratch_, scratch({kTmp, kTmp1}));
                a_.put(fcmp_zero(x));
                a_.put(fmov_imm(kTmp, fp_imm(1.0)));
                a_.put(fcsel(kTmp, kTmp, x, Cond::gt));
                a_.put(fmov_imm(kTmp1, fp_imm(-1.0)));
                DReg d = def(n.dest);
                a_.put(fcsel(d, kTmp1, kTmp, Cond::mi));
                bind(d, n.dest);
                return;
            }
            case UnaryOp::Floor:
            case UnaryOp::Ceil:
            case UnaryOp::Trunc:
            case UnaryOp::Abs: {
                DReg d = def(n.dest);
                a_.put(op == UnaryOp::Floor  ? frintm(d, x)
                       : op == UnaryOp::Ceil ? frintp(d, x)
                       : op == UnaryOp::Trunc ? frintz(d, x)
                                              : fabs(d, x));
                bind(d, n.dest);
                return;
            }
            default: break;
        }
        fail("unary operation without code");
    }

    void emit_binary(const IrNode& n) {
        DReg x = use(n.a), y = use(n.b);
        emit_host_call(HostFn::Binary, {Arg::imm(op_info(static_cast<BinaryOp>(n.op)).code), Arg::fp(x), Arg::fp(y)});
        take_result(n.dest);
    }

    void emit_cmp(const IrNode& n) {
        ScratchLease lease(scratch_, scratch({kOne, kZero}));
        DReg x = use(n.a), y = use(n.b);
        a_.put(fmov_imm(kOne, fp_imm(1.0)));
        a_.put(fmov_from_x(kZero, xzr));
        a_.put(fcmp(x, y));
        DReg d = def(n.dest);
        a_.put(fcsel(d, kOne, kZero, cmp_cond(n.op)));
        bind(d, n.dest);
    }

    void emit_select(const IrNode& n) {
        // A NaN condition compares unordered, which "ne" accepts.
        DReg c = use(n.a), x = use(n.b), y = use(n.c);
        a_.put(fcmp_zero(c));
        DReg d = def(n.dest);
        a_.put(fcsel(d, x, y, Cond::ne));
        bind(d, n.dest);
    }

    void emit_reduce(const IrNode& n) {
        if (is_min_max(n)) return emit_min_max(n);
        emit_fold(n, false, n.op == static_cast<std::uint8_t>(ReduceOp::Product));
    }

    // Sum, Product and Dot in the reference fold order: four lanes over
    // whole groups of four, combined as (l0 . l1) . (l2 . l3), then the
    // leftovers one by one; fewer than four values fold one by one from the
    // identity. The last operation writes the result register.
    void emit_fold(const IrNode& n, bool dot, bool product) {
        auto xs = ir_.list(n.list0);
        auto ys = dot ? ir_.list(n.list1) : std::span<const std::uint32_t>();
        const std::size_t len = xs.size();
        auto op = [&](DReg d, DReg l, DReg r) { a_.put(product ? fmul(d, l, r) : fadd(d, l, r)); };
        auto load_identity = [&](DReg d) {
            a_.put(product ? fmov_imm(d, fp_imm(1.0)) : fmov_from_x(d, xzr));
        };
        if (len == 0) {
            DReg d = def(n.dest);
            load_identity(d);
            bind(d, n.dest);
            return;
        }
        ScratchLease lease(scratch_, scratch({kLane[0], kLane[1], kLane[2], kLane[3], kIdentity, kProductTmp[0],
                                              kProductTmp[1], kProductTmp[2]}));
        std::uint32_t tmp_turn = 0;
        // Term i in a register: the operand itself, or the rounded product
        // (its operands released at once: the product holds the term).
        auto term = [&](std::size_t i) {
            if (!dot) return use(xs[i]);
            DReg x = use(xs[i]), y = use(ys[i]);
            DReg t = kProductTmp[tmp_turn++ % 3];
            a_.put(fmul(t, x, y));
            release(x);
            release(y);
            return t;
        };
        auto release_term = [&](DReg t) {
            if (!dot) release(t);
        };
        DReg result{0};
        // Applies dst = l . term(i); the final step of the fold goes to the result.
        auto step = [&](DReg dst, DReg l, std::size_t i, bool last) {
            DReg t = term(i);
            if (last) dst = result = def(n.dest);
            op(dst, l, t);
            release_term(t);
        };
        load_identity(kIdentity);
        const std::size_t groups = len / 4;
        if (groups == 0) {
            for (std::size_t i = 0; i < len; ++i) step(kLane[0], i == 0 ? kIdentity : kLane[0], i, i + 1 == len);
        } else {
            for (std::size_t j = 0; j < 4; ++j) step(kLane[j], kIdentity, j, false);
            for (std::size_t g = 1; g < groups; ++g)
                for (std::size_t j = 0; j < 4; ++j) step(kLane[j], kLane[j], 4 * g + j, false);
            const bool leftovers = len % 4 != 0;
            op(kLane[0], kLane[0], kLane[1]);
            op(kLane[2], kLane[2], kLane[3]);
            if (!leftovers) {
                result = def(n.dest);
                op(result, kLane[0], kLane[2]);
            } else {
                op(kLane[0], kLane[0], kLane[2]);
                for (std::size_t i = 4 * groups; i < len; ++i) step(kLane[0], kLane[0], i, i + 1 == len);
            }
        }
        bind(result, n.dest);
    }

    void emit_min_max(const IrNode& n) {
        auto xs = ir_.list(n.list0);
        const bool is_min = n.op == static_cast<std::uint8_t>(ReduceOp::Min);
        const std::size_t len = xs.size();
        if (!inlines(n)) {
            // Gathered into the work array for the reduction host function.
            const std::uint64_t base = gather_offset(ir_);
            for (std::size_t i = 0; i < len; ++i) {
                DReg x = use(xs[i]);
                emit_store(a_, x, kWorkBase, (base + i) * 8);
                release(x);
            }
            emit_host_call(HostFn::Reduce, {Arg::imm(n.op), Arg::work(base * 8), Arg::imm(len)});
            take_result(n.dest);
            return;
        }
        // minNum/maxNum ignore a quiet NaN operand, like the reference fold.
        auto op = [&](DReg d, DReg l, DReg r) { a_.put(is_min ? fminnm(d, l, r) : fmaxnm(d, l, r)); };
        DReg first = use(xs[0]);
        if (len == 1) {
            DReg d = def(n.dest);
            a_.put(fmov(d, first));
            bind(d, n.dest);
            return;
        }
        ScratchLease lease(scratch_, scratch({kLane[0]}));
        DReg acc = first;
        bool acc_allocated = true;  // acc is an allocated register until the first step
        for (std::size_t i = 1; i < len; ++i) {
            DReg x = use(xs[i]);
            DReg d = i + 1 == len ? def(n.dest) : kLane[0];
            op(d, acc, x);
            release(x);
            if (acc_allocated) release(acc);
            acc_allocated = false;
            acc = d;
        }
        bind(acc, n.dest);
    }

    void emit_kernel(const IrNode& n) {
        ++kernels_emitted_;
        check(kernels_emitted_ <= kernels_counted_, "kernel descriptors counted before emission");
        check_index("kernel descriptor", n.kernel, ctx_.kernels.size());
        const IrKernel& k = ir_.kernels[n.kernel];
        // List blocks are gathered to where the descriptor says.
        for_each_kernel_gather(ir_, ctx_, n, [&](Operand w, std::size_t offset) {
            DReg x = use(w);
            emit_store(a_, x, kWorkBase, offset * 8);
            release(x);
        });
        // The kernel reads slot blocks from memory: their dirty values go
        // there first.
        ra_.write_back_read_now();
        emit_host_call(HostFn::Kernel, {Arg::work(0), Arg::inputs(0), Arg::ctx(), Arg::imm(n.kernel)});
        // Register copies of the output block are stale now.
        ra_.forget_slots(n.dest, std::uint64_t{n.dest} + k.out_len());
    }

    const IrProgram& ir_;
    const HostContext& ctx_;
    const std::uint32_t first_;
    const std::uint32_t end_;
    Asm a_;
    RegAlloc ra_;
    ScratchPool scratch_;
    SegmentCode code_;
    std::array<int, kHostFns> cached_{};  // cached register index per host function, or -1
    std::size_t kernels_counted_ = 0;
    std::size_t kernels_emitted_ = 0;
};

SegmentCode emit_aarch64_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                 std::uint32_t end) {
    check(first <= end && end <= ir.nodes.size(), "segment inside the node list");
    return SegmentGen(ir, ctx, first, end).run();
}

// Advanced SIMD is part of every AArch64 processor: two lanes wherever the
// target runs.
std::size_t lane_width() { return host_can_run() ? 2 : 0; }

}  // namespace

const Target kAArch64Target{
    "aarch64", 16, 0x00, host_can_run, inlines, emit_aarch64_segment, lane_width, emit_aarch64_lane_segment,
};

}  // namespace vantu
