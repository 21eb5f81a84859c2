#include "jit/x86_64.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>
#include <span>

#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "jit/ra.hpp"
#include "jit/x86_64_cpu.hpp"
#include "jit/x86_64_enc.hpp"
#include "jit/x86_64_lanes.hpp"
#include "jit/x86_64_select.hpp"

namespace vantu {

using namespace x64;

namespace {

// -- Register file and scratch registers --------------------------------------

// Position p lives in xmm(p + 5); no position survives a host call.
constexpr RegFile kRegFile{11, 0};
constexpr std::uint8_t kFirstAllocated = 5;

Xmm reg(std::uint32_t p) { return Xmm{static_cast<std::uint8_t>(p + kFirstAllocated)}; }
std::uint32_t pos(Xmm r) { return r.n - kFirstAllocated; }

// Scratch registers xmm0 .. xmm4, leased inside a node. The names share
// registers (xmm0 is kTmp, kResult and kLane[0]); the leases make sure no
// two uses overlap.
constexpr Xmm kTmp{0}, kTmp1{1}, kTmp2{2}, kTmp3{3};
constexpr Xmm kLane[4] = {Xmm{0}, Xmm{1}, Xmm{2}, Xmm{3}};  // the fold's four lanes
constexpr Xmm kProduct{4};                                 // a Dot's rounded product
constexpr Xmm kResult{0};                                  // a host call's result

RegSet scratch(std::initializer_list<Xmm> regs) {
    RegSet s = 0;
    for (Xmm r : regs) s |= RegSet{1} << r.n;
    return s;
}

// General registers with fixed roles.
constexpr Gpr kWorkBase = rbx, kInputBase = rbp, kHostCtx = r12;
constexpr Gpr kCachedHost[] = {r13, r14, r15};
constexpr std::size_t kCachedHosts = std::size(kCachedHost);
constexpr Gpr kImm = rax;         // NaN tests of Min / Max
constexpr Gpr kCallTarget = r11;  // also the high part of a large work offset
constexpr Gpr kIntArg[] = {rdi, rsi, rdx, rcx};
constexpr std::uint32_t kFpArgs = 2;

// -- Inline policy -----------------------------------------------------------

std::atomic<int> g_hide_sse41{0};
std::atomic<int> g_hide_avx{0};
std::atomic<int> g_hide_avx2{0};
std::atomic<int> g_hide_avx512f{0};

// Min and Max lists of this many operands or fewer are computed inline.
constexpr std::uint32_t kMinMaxInline = 16;

bool is_min_max(const IrNode& n) {
    return n.kind == IrKind::Reduce &&
           (n.op == static_cast<std::uint8_t>(ReduceOp::Min) || n.op == static_cast<std::uint8_t>(ReduceOp::Max));
}

bool is_rounding(UnaryOp op) { return op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Trunc; }

bool inlines(const IrNode& node) {
    if (is_min_max(node)) return node.list0.len >= 1 && node.list0.len <= kMinMaxInline;
    if (node.kind != IrKind::Unary) return false;
    const auto op = static_cast<UnaryOp>(node.op);
    if (is_rounding(op)) return x86_64_uses_roundsd();
    return op == UnaryOp::Sqrt || op == UnaryOp::Abs || op == UnaryOp::Sign;
}

bool host_can_run() {
#if defined(__x86_64__) && defined(__linux__)
    return true;
#else
    return false;
#endif
}

// -- Host-call arguments -----------------------------------------------------

// One argument of a host call, placed in order: floating-point values into
// xmm0, xmm1, everything else into rdi, rsi, rdx, rcx.
using Arg = HostArg<Xmm>;

// -- Segment generator ------------------------------------------------------

class SegmentGen final : RegMoves {
public:
    SegmentGen(const IrProgram& ir, const HostContext& ctx, std::uint32_t first, std::uint32_t end)
        : ir_(ir),
          ctx_(ctx),
          first_(first),
          end_(end),
          ra_(kRegFile, ir, first, end, next_calls(kX86_64Target, ir, first, end), *this) {
        cached_.fill(-1);
    }

    SegmentCode run() {
        plan_hosts();
        auto frame = Frame::make({rbx, r12, r13, r14, r15}, 0);
        check(frame.has_value(), "the segment frame fits");
        emit_prologue(c_, *frame);
        // rbp was saved by the prologue; from here on it is the input base.
        mov(c_, kWorkBase, rdi);
        mov(c_, kInputBase, rsi);
        mov(c_, kHostCtx, rdx);
        for (std::size_t i = 0; i < code_.hosts.size() && i < kCachedHosts; ++i)
            emit_mov_imm(c_, kCachedHost[i], host_address(code_.hosts[i]));
        for (std::uint32_t i = first_; i < end_; ++i) {
            cur_ = i;
            ra_.begin_node(i);
            emit_node(ir_.nodes[i]);
            ra_.end_node();
            prefetch_code_ahead();
        }
        ra_.write_back_live_out();
        emit_epilogue(c_, *frame);
        emit_pool();
        check(kernels_emitted_ == kernels_counted_, "kernel descriptors counted before emission");
        code_.code = std::move(c_);
        return std::move(code_);
    }

private:
    // Long straight-line code runs through each byte once per evaluation,
    // faster than the processor fetches instructions from beyond its
    // second-level cache: every kPrefetchEvery bytes, a data prefetch pulls
    // the code kPrefetchAhead bytes ahead into that cache (it holds
    // instructions and data alike).
    static constexpr std::size_t kPrefetchEvery = 64;
    static constexpr std::int32_t kPrefetchAhead = 8192;

    void prefetch_code_ahead() {
        if (c_.size() < next_prefetch_) return;
        prefetcht1(c_, Mem::rip(kPrefetchAhead));
        next_prefetch_ = c_.size() + kPrefetchEvery;
    }

    // -- RegMoves --

    void load(std::uint32_t p, Operand key) override {
        const bool input = is_input(key);
        emit_load_f64(c_, reg(p), input ? kInputBase : kWorkBase,
                      std::uint64_t{input ? operand_index(key) : key} * 8, kCallTarget);
    }
    void store(std::uint32_t p, std::uint32_t slot) override {
        emit_store_f64(c_, reg(p), kWorkBase, std::uint64_t{slot} * 8, kCallTarget);
        prefetch_code_ahead();  // long runs of stores write back live-out values
    }

    Xmm use(Operand w) { return reg(ra_.use(w)); }
    void release(Xmm r) { ra_.release(pos(r)); }
    Xmm def(std::uint32_t dest) { return reg(ra_.def(dest)); }
    void bind(Xmm r, std::uint32_t dest) { ra_.bind(pos(r), dest); }

    void copy(Xmm d, Xmm s) {
        if (d != s) movapd(c_, d, s);
    }
    void constant(Xmm d, double v) { constant_bits(d, f64_bits(v)); }

    // d = the double with bit pattern `bits`: xorpd for zero, else a load
    // from the segment's constant pool.
    void constant_bits(Xmm d, std::uint64_t bits) {
        if (bits == 0) {
            xorpd(c_, d, d);
            return;
        }
        std::size_t index = 0;
        while (index < pool_.size() && pool_[index] != bits) ++index;
        if (index == pool_.size()) pool_.push_back(bits);
        movsd(c_, d, Mem::rip(0));
        pool_uses_.push_back({c_.size() - 4, index});
    }

    // The pool after the code, 8-byte aligned; every rip-relative
    // displacement counts from the end of its instruction (its last field).
    void emit_pool() {
        if (pool_.empty()) return;
        while (c_.size() % 8 != 0) int3(c_);
        const std::size_t start = c_.size();
        for (std::uint64_t bits : pool_) c_.put64(bits);
        for (const auto& [field, index] : pool_uses_) {
            const auto disp = Rel32::from(static_cast<std::int64_t>(start + 8 * index) -
                                          static_cast<std::int64_t>(field + 4));
            check(disp.has_value(), "constant pool within reach");
            c_.patch32(field, static_cast<std::uint32_t>(disp->v));
        }
    }

    // -- Host calls planned before emission --

    void plan_hosts() {
        SegmentHosts plan = plan_segment_hosts(kX86_64Target, ir_, first_, end_, kCachedHosts);
        kernels_counted_ = plan.kernels;
        cached_ = plan.cached;
        code_.hosts = std::move(plan.used);
    }

    // -- Host calls --

    void emit_host_call(HostFn fn, std::initializer_list<Arg> args) {
        check(scratch_.leased == 0, "no scratch register leased across a host call");
        // No xmm register survives the call.
        ra_.spill_clobbered();
        std::uint32_t fp = 0, gp = 0;
        auto next_gp = [&] {
            check(gp < std::size(kIntArg), "host call arguments fit the argument registers");
            return kIntArg[gp++];
        };
        for (const Arg& arg : args) {
            switch (arg.kind) {
                case Arg::Fp:
                    check(fp < kFpArgs, "host call arguments fit the argument registers");
                    check(arg.reg.n >= kFirstAllocated, "host call arguments come from allocated registers");
                    copy(Xmm{static_cast<std::uint8_t>(fp++)}, arg.reg);
                    break;
                case Arg::Imm: emit_mov_imm(c_, next_gp(), arg.value); break;
                case Arg::WorkAddr: emit_address(c_, next_gp(), kWorkBase, arg.value); break;
                case Arg::InputAddr: emit_address(c_, next_gp(), kInputBase, arg.value); break;
                case Arg::Ctx: mov(c_, next_gp(), kHostCtx); break;
            }
        }
        const int slot = cached_[static_cast<std::size_t>(fn)];
        if (slot >= 0) {
            call(c_, kCachedHost[slot]);
        } else {
            emit_mov_imm(c_, kCallTarget, host_address(fn));
            call(c_, kCallTarget);
        }
    }

    void take_result(std::uint32_t dest) {
        ScratchLease lease(scratch_, scratch({kResult}));
        Xmm d = def(dest);
        copy(d, kResult);
        bind(d, dest);
    }

    // -- Instruction selection: one emit_* per IR kind --

    void emit_node(const IrNode& n) {
        switch (n.kind) {
            case IrKind::Const: return emit_const(n);
            case IrKind::Add: return emit_arith(n, kAdd);
            case IrKind::Mul: return emit_arith(n, kMul);
            case IrKind::MulAdd: return emit_muladd(n);
            case IrKind::Sub: return emit_arith(n, kSub);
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

    using SseOp = void (*)(CodeBuffer&, Xmm, Xmm);

    // One arithmetic operation in both forms: SSE2 d = d . s and AVX
    // d = a . s, each with a register or memory second operand.
    struct Arith {
        void (*sse)(CodeBuffer&, Xmm, Xmm);
        void (*sse_mem)(CodeBuffer&, Xmm, const Mem&);
        void (*avx)(CodeBuffer&, Xmm, Xmm, Xmm);
        void (*avx_mem)(CodeBuffer&, Xmm, Xmm, const Mem&);
    };
    static constexpr Arith kAdd{addsd, addsd, vaddsd, vaddsd};
    static constexpr Arith kSub{subsd, subsd, vsubsd, vsubsd};
    static constexpr Arith kMul{mulsd, mulsd, vmulsd, vmulsd};
    static constexpr Arith kDiv{divsd, divsd, vdivsd, vdivsd};

    // A second operand: a pinned register, or memory when the operand is
    // not in a register and this segment does not read it again soon
    // (loading it would only take a register).
    struct Src {
        Xmm reg{0};
        std::optional<Mem> mem;
    };
    static constexpr std::uint32_t kNearRead = 16;  // nodes within which a second read keeps it in a register

    Src source(Operand w) {
        if (!ra_.holds(w)) {
            const std::uint32_t next = is_input(w) ? ir_.input_uses.first_from(operand_index(w), cur_ + 1)
                                                   : ir_.uses.first_from(w, cur_ + 1);
            const std::uint64_t offset = std::uint64_t{is_input(w) ? operand_index(w) : w} * 8;
            if ((next == kNoNode || next >= end_ || next > cur_ + kNearRead) && offset <= INT32_MAX)
                return Src{Xmm{0}, Mem::at(is_input(w) ? kInputBase : kWorkBase, static_cast<std::int32_t>(offset))};
        }
        return Src{use(w), std::nullopt};
    }

    // d = a . s; without AVX, the two-operand form after a copy of a (d is
    // never the register of s: operands are pinned when d is chosen).
    void arith(const Arith& op, Xmm d, Xmm a, const Src& s) {
        if (avx_) {
            s.mem ? op.avx_mem(c_, d, a, *s.mem) : op.avx(c_, d, a, s.reg);
            return;
        }
        copy(d, a);
        s.mem ? op.sse_mem(c_, d, *s.mem) : op.sse(c_, d, s.reg);
    }

    void emit_const(const IrNode& n) {
        Xmm d = def(n.dest);
        constant(d, n.value);
        bind(d, n.dest);
    }

    void emit_arith(const IrNode& n, const Arith& op) {
        Xmm x = use(n.a);
        const Src y = n.b == n.a ? Src{x, std::nullopt} : source(n.b);
        Xmm d = def(n.dest);
        arith(op, d, x, y);
        bind(d, n.dest);
    }

    void emit_muladd(const IrNode& n) {
        // Product rounded, then the sum rounded: never fused.
        Xmm x = use(n.a);
        const Src y = n.b == n.a ? Src{x, std::nullopt} : source(n.b);
        const Src z = n.c == n.a ? Src{x, std::nullopt} : n.c == n.b && !y.mem ? y : source(n.c);
        Xmm d = def(n.dest);
        arith(kMul, d, x, y);
        arith(kAdd, d, d, z);
        bind(d, n.dest);
    }

    void emit_neg(const IrNode& n) {
        ScratchLease lease(scratch_, scratch({kTmp}));
        Xmm x = use(n.a);
        constant_bits(kTmp, kSignMaskBits);
        Xmm d = def(n.dest);
        emit_fneg(c_, d, x, kTmp);
        bind(d, n.dest);
    }

    void emit_powi(const IrNode& n) {
        Xmm x = use(n.a);
        if (n.n == 2 || n.n == -1) {
            Xmm d = def(n.dest);
            if (n.n == 2) {
                arith(kMul, d, x, Src{x, std::nullopt});
            } else {
                constant(d, 1.0);
                arith(kDiv, d, d, Src{x, std::nullopt});
            }
            bind(d, n.dest);
            return;
        }
        emit_host_call(HostFn::Powi,
                       {Arg::imm(static_cast<std::uint64_t>(static_cast<std::int64_t>(n.n))), Arg::fp(x)});
        take_result(n.dest);
    }

    void emit_unary(const IrNode& n) {
        Xmm x = use(n.a);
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
        ScratchLease lease(scratch_, scratch({kTmp, kTmp1, kTmp2, kTmp3}));
        Xmm d = def(n.dest);
        switch (op) {
            case UnaryOp::Sqrt: emit_fsqrt(c_, d, x, kTmp, kTmp1); break;
            case UnaryOp::Sign:
                constant_bits(kTmp, kOneBits);
                constant_bits(kTmp1, kSignMaskBits);
                emit_fsign(c_, d, x, kTmp, kTmp1, kTmp2, kTmp3);
                break;
            case UnaryOp::Abs:
                constant_bits(kTmp, kAbsMaskBits);
                emit_fabs(c_, d, x, kTmp);
                break;
            case UnaryOp::Floor: emit_fround(c_, Rounding::floor, d, x); break;
            case UnaryOp::Ceil: emit_fround(c_, Rounding::ceil, d, x); break;
            case UnaryOp::Trunc: emit_fround(c_, Rounding::trunc, d, x); break;
            default: fail("unary operation without code");
        }
        bind(d, n.dest);
    }

    void emit_binary(const IrNode& n) {
        Xmm x = use(n.a), y = use(n.b);
        emit_host_call(HostFn::Binary, {Arg::imm(op_info(static_cast<BinaryOp>(n.op)).code), Arg::fp(x), Arg::fp(y)});
        take_result(n.dest);
    }

    void emit_cmp(const IrNode& n) {
        ScratchLease lease(scratch_, scratch({kTmp, kTmp1}));
        Xmm x = use(n.a), y = use(n.b);
        constant_bits(kTmp, kOneBits);
        Xmm d = def(n.dest);
        emit_fcmp(c_, static_cast<CmpOp>(n.op), d, x, y, kTmp, kTmp1);
        bind(d, n.dest);
    }

    void emit_select(const IrNode& n) {
        ScratchLease lease(scratch_, scratch({kTmp}));
        Xmm cond = use(n.a), x = use(n.b), y = use(n.c);
        Xmm d = def(n.dest);
        emit_fselect(c_, d, cond, x, y, kTmp);
        bind(d, n.dest);
    }

    void emit_reduce(const IrNode& n) {
        if (is_min_max(n)) return emit_min_max_list(n);
        emit_fold(n, false, n.op == static_cast<std::uint8_t>(ReduceOp::Product));
    }

    // Sum, Product and Dot in the reference fold order: four lanes over
    // whole groups of four, each starting from the identity, combined as
    // (l0 . l1) . (l2 . l3), then the leftovers one by one; fewer than four
    // values fold one by one from the identity.
    void emit_fold(const IrNode& n, bool dot, bool product) {
        auto xs = ir_.list(n.list0);
        auto ys = dot ? ir_.list(n.list1) : std::span<const std::uint32_t>();
        const std::size_t len = xs.size();
        const SseOp op = product ? SseOp{mulsd} : SseOp{addsd};
        const double identity = product ? 1.0 : 0.0;
        if (len == 0) {
            Xmm d = def(n.dest);
            constant(d, identity);
            bind(d, n.dest);
            return;
        }
        ScratchLease lease(scratch_, scratch({kLane[0], kLane[1], kLane[2], kLane[3], kProduct}));
        // Term i in a register: the operand itself, or the rounded product.
        auto term = [&](std::size_t i) {
            if (!dot) return use(xs[i]);
            Xmm x = use(xs[i]), y = use(ys[i]);
            copy(kProduct, x);
            mulsd(c_, kProduct, y);
            release(x);
            release(y);
            return kProduct;
        };
        auto release_term = [&](Xmm t) {
            if (!dot) release(t);
        };
        Xmm result{0};
        // dst = (from identity ? identity : dst) . term(i); the final step
        // of the fold goes to the result register, starting from `src`.
        auto step = [&](Xmm dst, bool from_identity, std::size_t i, bool last) {
            Xmm t = term(i);
            Xmm src = dst;
            if (last) dst = result = def(n.dest);
            if (from_identity)
                constant(dst, identity);
            else
                copy(dst, src);
            op(c_, dst, t);
            release_term(t);
        };
        const std::size_t groups = len / 4;
        if (groups == 0) {
            for (std::size_t i = 0; i < len; ++i) step(kLane[0], i == 0, i, i + 1 == len);
        } else {
            for (std::size_t j = 0; j < 4; ++j) step(kLane[j], true, j, false);
            for (std::size_t g = 1; g < groups; ++g)
                for (std::size_t j = 0; j < 4; ++j) step(kLane[j], false, 4 * g + j, false);
            const bool leftovers = len % 4 != 0;
            op(c_, kLane[0], kLane[1]);
            op(c_, kLane[2], kLane[3]);
            if (!leftovers) {
                result = def(n.dest);
                copy(result, kLane[0]);
                op(c_, result, kLane[2]);
            } else {
                op(c_, kLane[0], kLane[2]);
                for (std::size_t i = 4 * groups; i < len; ++i) step(kLane[0], false, i, i + 1 == len);
            }
        }
        bind(result, n.dest);
    }

    void emit_min_max_list(const IrNode& n) {
        auto xs = ir_.list(n.list0);
        const bool is_min = n.op == static_cast<std::uint8_t>(ReduceOp::Min);
        const std::size_t len = xs.size();
        if (!inlines(n)) {
            // Gathered into the work array for the reduction host function.
            const std::uint64_t base = gather_offset(ir_);
            for (std::size_t i = 0; i < len; ++i) {
                Xmm x = use(xs[i]);
                emit_store_f64(c_, x, kWorkBase, (base + i) * 8, kCallTarget);
                release(x);
            }
            emit_host_call(HostFn::Reduce, {Arg::imm(n.op), Arg::work(base * 8), Arg::imm(len)});
            take_result(n.dest);
            return;
        }
        Xmm first = use(xs[0]);
        if (len == 1) {
            Xmm d = def(n.dest);
            copy(d, first);
            bind(d, n.dest);
            return;
        }
        ScratchLease lease(scratch_, scratch({kLane[0], kTmp1}));
        Xmm acc = first;
        bool acc_allocated = true;  // acc is an allocated register until the first step
        for (std::size_t i = 1; i < len; ++i) {
            Xmm x = use(xs[i]);
            Xmm d = i + 1 == len ? def(n.dest) : kLane[0];
            emit_min_max(c_, is_min, d, acc, x, kTmp1, kImm);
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
            Xmm x = use(w);
            emit_store_f64(c_, x, kWorkBase, offset * 8, kCallTarget);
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
    CodeBuffer c_;
    RegAlloc ra_;
    ScratchPool scratch_;
    SegmentCode code_;
    std::array<int, kHostFns> cached_{};  // cached register index per host function, or -1
    std::size_t kernels_counted_ = 0;
    std::size_t kernels_emitted_ = 0;
    const bool avx_ = x86_64_uses_avx();
    std::uint32_t cur_ = 0;  // the node being emitted
    std::size_t next_prefetch_ = 0;  // code size at which the next prefetch goes
    std::vector<std::uint64_t> pool_;                            // constant bit patterns, in pool order
    std::vector<std::pair<std::size_t, std::size_t>> pool_uses_;  // (disp32 field, pool index)
};

SegmentCode emit_x86_64_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                std::uint32_t end) {
    check(first <= end && end <= ir.nodes.size(), "segment inside the node list");
    return SegmentGen(ir, ctx, first, end).run();
}

}  // namespace

HideCpuFeatures::HideCpuFeatures(bool sse41, bool avx, bool avx2, bool avx512f)
    : sse41_(sse41), avx_(avx), avx2_(avx2), avx512f_(avx512f) {
    if (sse41_) g_hide_sse41.fetch_add(1);
    if (avx_) g_hide_avx.fetch_add(1);
    if (avx2_) g_hide_avx2.fetch_add(1);
    if (avx512f_) g_hide_avx512f.fetch_add(1);
}
HideCpuFeatures::~HideCpuFeatures() {
    if (sse41_) g_hide_sse41.fetch_sub(1);
    if (avx_) g_hide_avx.fetch_sub(1);
    if (avx2_) g_hide_avx2.fetch_sub(1);
    if (avx512f_) g_hide_avx512f.fetch_sub(1);
}

bool x86_64_uses_roundsd() { return host_cpu_features().sse41 && g_hide_sse41.load() == 0; }
bool x86_64_uses_avx() { return host_cpu_features().avx && g_hide_avx.load() == 0; }

std::size_t x86_64_lane_width() {
    if (!host_can_run()) return 0;
    const bool avx2 = x86_64_uses_avx() && host_cpu_features().avx2 && g_hide_avx2.load() == 0;
    if (!avx2) return 2;
    // Eight lanes only with AVX2 as well, so hiding AVX2 always means two.
    return host_cpu_features().avx512f && g_hide_avx512f.load() == 0 ? 8 : 4;
}

const Target kX86_64Target{
    "x86_64", 16, 0xcc, host_can_run, inlines, emit_x86_64_segment, x86_64_lane_width, emit_x86_64_lane_segment,
};

}  // namespace vantu
