#include "jit/x86_64_lanes.hpp"

#include <array>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "jit/lanes.hpp"
#include "jit/x86_64.hpp"
#include "jit/x86_64_enc.hpp"
#include "jit/x86_64_select.hpp"

namespace vantu {

using namespace x64;

namespace {

// A vector register by number: xmm with two lanes, ymm with four, zmm
// with eight.
using V = std::uint8_t;

// The packed operations, each with its SSE2 two-operand forms (d = d . s),
// its VEX.256 and its EVEX.512 three-operand forms (d = a . s).
enum class Pd : std::uint8_t { Add, Sub, Mul, Div, Min, Max, And, Andn, Or, Xor };
struct PdForms {
    void (*sse)(CodeBuffer&, Xmm, Xmm);
    void (*sse_mem)(CodeBuffer&, Xmm, const Mem&);
    void (*avx)(CodeBuffer&, Ymm, Ymm, Ymm);
    void (*avx_mem)(CodeBuffer&, Ymm, Ymm, const Mem&);
    void (*evex)(CodeBuffer&, Zmm, Zmm, Zmm);
    void (*evex_mem)(CodeBuffer&, Zmm, Zmm, const Mem&);
};
constexpr PdForms kPd[] = {
    {addpd, addpd, vaddpd, vaddpd, vaddpd, vaddpd},         {subpd, subpd, vsubpd, vsubpd, vsubpd, vsubpd},
    {mulpd, mulpd, vmulpd, vmulpd, vmulpd, vmulpd},         {divpd, divpd, vdivpd, vdivpd, vdivpd, vdivpd},
    {minpd, minpd, vminpd, vminpd, vminpd, vminpd},         {maxpd, maxpd, vmaxpd, vmaxpd, vmaxpd, vmaxpd},
    {andpd, andpd, vandpd, vandpd, vpandq, vpandq},         {andnpd, andnpd, vandnpd, vandnpd, vpandnq, vpandnq},
    {orpd, orpd, vorpd, vorpd, vporq, vporq},               {xorpd, xorpd, vxorpd, vxorpd, vpxorq, vpxorq},
};

// General registers: rbx work base, rbp input base, r12 host context
// (callee-saved, pushed by the prologue), r11 call target and high offsets;
// rdi, rsi, rdx, rcx, r8 carry host-call arguments. No vector register
// survives a node.
constexpr Gpr kWorkBase = rbx, kInputBase = rbp, kHostCtx = r12, kScratch = r11;
constexpr Gpr kIntArg[] = {rdi, rsi, rdx, rcx, r8};

// Vector registers by role inside a node.
constexpr V kA = 0, kB = 1, kC = 2, kD = 3;       // operands, a temporary
constexpr V kT1 = 4, kT2 = 5, kT3 = 6, kT4 = 7;   // sequence temporaries
constexpr V kAcc[4] = {8, 9, 10, 11};             // fold accumulators
// Results, in turn; each keeps a copy of the slot it was stored to until
// it is reused (see `held_`).
constexpr V kResults[] = {12, 13, 14, 15};
constexpr std::size_t kNoSlot = ~std::size_t{0};
// The opmask a comparison writes with eight lanes.
constexpr Kreg kMask = k1;

class LaneGen {
public:
    LaneGen(const IrProgram& ir, const HostContext& ctx, std::uint32_t first, std::uint32_t end, std::size_t lanes)
        : ir_(ir), ctx_(ctx), first_(first), end_(end), lanes_(lanes), avx_(lanes >= 4), zmm_(lanes == 8) {
        check(lanes == 2 || lanes == 4 || lanes == 8, "x86-64 lane code has two, four or eight lanes");
    }

    SegmentCode run() {
        auto frame = Frame::make({rbx, r12}, 0);
        check(frame.has_value(), "the segment frame fits");
        emit_prologue(c_, *frame);
        mov(c_, kWorkBase, rdi);
        mov(c_, kInputBase, rsi);
        mov(c_, kHostCtx, rdx);
        for (std::uint32_t i = first_; i < end_; ++i) {
            cur_ = i;
            emit_node(ir_.nodes[i]);
        }
        if (avx_) vzeroupper(c_);
        emit_epilogue(c_, *frame);
        emit_pool();
        SegmentCode out;
        out.code = std::move(c_);
        out.hosts = std::move(hosts_);
        return out;
    }

private:
    // -- Memory --

    // Byte offset of value `index` of the lane layout.
    std::uint64_t offset(std::uint64_t index) const { return index * lanes_ * 8; }

    // [base + offset]; an offset past a disp32 goes through r11, so the
    // operand must be used before the next one is made.
    Mem at(Gpr base, std::uint64_t byte_offset) {
        if (byte_offset <= INT32_MAX) return Mem::at(base, static_cast<std::int32_t>(byte_offset));
        emit_mov_imm(c_, kScratch, byte_offset);
        return *Mem::indexed(base, kScratch, Scale::x1);
    }
    Mem operand(Operand w) {
        return is_input(w) ? at(kInputBase, offset(operand_index(w))) : at(kWorkBase, offset(w));
    }
    Mem slot(std::uint64_t s) { return at(kWorkBase, offset(s)); }

    void load(V d, const Mem& m) {
        if (zmm_) return vmovupd(c_, Zmm{d}, m);
        avx_ ? vmovupd(c_, Ymm{d}, m) : movupd(c_, Xmm{d}, m);
    }
    void store(const Mem& m, V s) {
        if (zmm_) return vmovupd(c_, m, Zmm{s});
        avx_ ? vmovupd(c_, m, Ymm{s}) : movupd(c_, m, Xmm{s});
    }
    void load(V d, Operand w) { load(d, operand(w)); }

    // Every result goes to the work array at once (the array is always
    // current), and its result register keeps a copy: a later node reads
    // the operand from that register instead of from memory while the copy
    // is valid. A copy dies when its register takes a new result, when its
    // slot is written again, and at every host call.

    // The register holding operand w: its copy, or `fallback` loaded.
    V in(Operand w, V fallback) {
        for (std::size_t r = 0; r < std::size(kResults); ++r)
            if (held_[r] == w) return kResults[r];
        load(fallback, w);
        return fallback;
    }
    bool holds(Operand w) const {
        for (std::size_t h : held_)
            if (h == w) return true;
        return false;
    }
    // The next result register, its copy dropped.
    V take_result() {
        next_result_ = (next_result_ + 1) % std::size(kResults);
        held_[next_result_] = kNoSlot;
        return kResults[next_result_];
    }
    void forget(std::size_t slot_index) {
        for (std::size_t& h : held_)
            if (h == slot_index) h = kNoSlot;
    }
    void forget_all() { held_.fill(kNoSlot); }
    // Whether a node reads its operands through in() (registers first),
    // rather than from the work array by address (host calls, kernels).
    bool reads_registers(const IrNode& n) const {
        switch (n.kind) {
            case IrKind::Binary:
            case IrKind::Kernel: return false;
            case IrKind::Powi: return n.n == 2 || n.n == -1;
            case IrKind::Unary: return inline_unary(static_cast<UnaryOp>(n.op));
            default: return true;
        }
    }
    // Whether the value the current node writes to `dest` is read only by
    // the next node, from the result register, before the slot is written
    // again: then it never needs to reach the work array.
    bool register_only(std::uint32_t dest) const {
        const std::uint32_t next = cur_ + 1;
        if (next >= end_ || !reads_registers(ir_.nodes[next])) return false;
        const std::uint32_t rewrite = ir_.writes.first_from(dest, next);
        if (rewrite == kNoNode) return false;  // its last value: an output, or read by a later segment
        for (std::uint32_t u : ir_.uses.of(dest))
            if (u > cur_ && u != next && u <= rewrite) return false;
        return true;
    }

    // Stores node result `s` to slot `dest` unless only the next node reads
    // it; a result register keeps it.
    void store(std::uint32_t dest, V s) {
        if (!register_only(dest)) store(slot(dest), s);
        forget(dest);
        for (std::size_t r = 0; r < std::size(kResults); ++r)
            if (kResults[r] == s) held_[r] = dest;
    }

    void copy(V d, V s) {
        if (d == s) return;
        if (zmm_) return vmovupd(c_, Zmm{d}, Zmm{s});
        avx_ ? vmovupd(c_, Ymm{d}, Ymm{s}) : movapd(c_, Xmm{d}, Xmm{s});
    }

    // -- Packed operations, d = a . b --

    // The SSE2 form copies a to d first, so b must not be d unless a is.
    void op(Pd p, V d, V a, V b) {
        const PdForms& f = kPd[static_cast<int>(p)];
        if (zmm_) return f.evex(c_, Zmm{d}, Zmm{a}, Zmm{b});
        if (avx_) return f.avx(c_, Ymm{d}, Ymm{a}, Ymm{b});
        check(d == a || d != b, "packed operand order");
        copy(d, a);
        f.sse(c_, Xmm{d}, Xmm{b});
    }
    void op(Pd p, V d, V a, const Mem& m) {
        const PdForms& f = kPd[static_cast<int>(p)];
        if (zmm_) return f.evex_mem(c_, Zmm{d}, Zmm{a}, m);
        if (avx_) return f.avx_mem(c_, Ymm{d}, Ymm{a}, m);
        copy(d, a);
        f.sse_mem(c_, Xmm{d}, m);
    }
    // d = a . (the constant `bits` in every lane).
    void op_const(Pd p, V d, V a, std::uint64_t bits) {
        op(p, d, a, Mem::rip(0));
        pool_use(bits);
    }
    // d = all ones where the predicate holds, else zero; with eight lanes
    // through the opmask.
    void cmp(FpCmp pred, V d, V a, V b) {
        if (zmm_) {
            vcmppd(c_, kMask, Zmm{a}, Zmm{b}, pred);
            return vmask_ones(c_, Zmm{d}, kMask);
        }
        if (avx_) return vcmppd(c_, Ymm{d}, Ymm{a}, Ymm{b}, pred);
        check(d == a || d != b, "packed operand order");
        copy(d, a);
        cmppd(c_, Xmm{d}, Xmm{b}, pred);
    }
    void zero(V d) { op(Pd::Xor, d, d, d); }
    void constant(V d, std::uint64_t bits) {
        if (bits == 0) return zero(d);
        load(d, Mem::rip(0));
        pool_use(bits);
    }

    // -- Constant pool: each constant once per lane, after the code --

    // Records that the instruction just emitted reads constant `bits`
    // through a rip-relative disp32 followed by `imm_bytes` immediate bytes.
    void pool_use(std::uint64_t bits, std::size_t imm_bytes = 0) {
        std::size_t index = 0;
        while (index < pool_.size() && pool_[index] != bits) ++index;
        if (index == pool_.size()) pool_.push_back(bits);
        pool_uses_.push_back({c_.size() - 4 - imm_bytes, c_.size(), index});
    }
    void emit_pool() {
        if (pool_.empty()) return;
        while (c_.size() % (zmm_ ? 64 : 32) != 0) int3(c_);
        const std::size_t start = c_.size();
        for (std::uint64_t bits : pool_)
            for (std::size_t l = 0; l < lanes_; ++l) c_.put64(bits);
        for (const PoolUse& use : pool_uses_) {
            const auto disp = Rel32::from(static_cast<std::int64_t>(start + offset(use.index)) -
                                          static_cast<std::int64_t>(use.end));
            check(disp.has_value(), "constant pool within reach");
            c_.patch32(use.field, static_cast<std::uint32_t>(disp->v));
        }
    }

    // -- Host calls: the lane entries, with addresses into the work array --

    enum class Addr { Imm, Operand, Slot, Work, Inputs, Ctx };
    struct Arg {
        Addr kind;
        std::uint64_t value = 0;
    };
    static Arg imm(std::uint64_t v) { return {Addr::Imm, v}; }
    static Arg at_operand(Operand w) { return {Addr::Operand, w}; }
    static Arg at_slot(std::uint64_t s) { return {Addr::Slot, s}; }

    void call_host(HostFn fn, const void* entry, std::initializer_list<Arg> args) {
        std::size_t gp = 0;
        for (const Arg& a : args) {
            check(gp < std::size(kIntArg), "host call arguments fit the argument registers");
            const Gpr r = kIntArg[gp++];
            switch (a.kind) {
                case Addr::Imm: emit_mov_imm(c_, r, a.value); break;
                case Addr::Operand: {
                    const auto w = static_cast<Operand>(a.value);
                    if (is_input(w))
                        emit_address(c_, r, kInputBase, offset(operand_index(w)));
                    else
                        emit_address(c_, r, kWorkBase, offset(w));
                    break;
                }
                case Addr::Slot: emit_address(c_, r, kWorkBase, offset(a.value)); break;
                case Addr::Work: mov(c_, r, kWorkBase); break;
                case Addr::Inputs: mov(c_, r, kInputBase); break;
                case Addr::Ctx: mov(c_, r, kHostCtx); break;
            }
        }
        if (avx_) vzeroupper(c_);
        emit_mov_imm(c_, kScratch, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry)));
        call(c_, kScratch);
        forget_all();  // no register survives, and the callee wrote to the work array
        bool seen = false;
        for (HostFn h : hosts_) seen = seen || h == fn;
        if (!seen) hosts_.push_back(fn);
    }

    void call_unary(std::uint64_t row, Operand x, std::uint32_t dest) {
        call_host(HostFn::Unary, reinterpret_cast<const void*>(&vantu_host_unary_lanes),
                  {imm(row), at_operand(x), at_slot(dest), imm(lanes_)});
    }

    // -- Nodes --

    void emit_node(const IrNode& n) {
        d_ = take_result();
        switch (n.kind) {
            case IrKind::Const:
                constant(d_, f64_bits(n.value));
                return store(n.dest, d_);
            case IrKind::Add: return emit_arith(n, Pd::Add);
            case IrKind::Mul: return emit_arith(n, Pd::Mul);
            case IrKind::Sub: return emit_arith(n, Pd::Sub);
            case IrKind::MulAdd:
                // Product rounded, then the sum rounded: never fused.
                op(Pd::Mul, d_, in(n.a, kA), in(n.b, kB));
                op(Pd::Add, d_, d_, in(n.c, kC));
                return store(n.dest, d_);
            case IrKind::Neg:
                op_const(Pd::Xor, d_, in(n.a, kA), kSignMaskBits);
                return store(n.dest, d_);
            case IrKind::Powi: return emit_powi(n);
            case IrKind::Unary: return emit_unary(n);
            case IrKind::Binary:
                return call_host(HostFn::Binary, reinterpret_cast<const void*>(&vantu_host_binary_lanes),
                                 {imm(op_info(static_cast<BinaryOp>(n.op)).code), at_operand(n.a), at_operand(n.b),
                                  at_slot(n.dest), imm(lanes_)});
            case IrKind::Cmp: return emit_cmp(n);
            case IrKind::Select: return emit_select(n);
            case IrKind::Reduce: {
                const auto op = static_cast<ReduceOp>(n.op);
                if (op == ReduceOp::Min || op == ReduceOp::Max) return emit_min_max_list(n, op == ReduceOp::Min);
                return emit_fold(n, false, op == ReduceOp::Product);
            }
            case IrKind::Dot: return emit_fold(n, true, false);
            case IrKind::Kernel: return emit_kernel(n);
        }
        fail("unknown IR node kind");
    }

    void emit_arith(const IrNode& n, Pd p) {
        const V a = in(n.a, kA);
        // SSE2 memory operands would have to be aligned: a register there.
        if (avx_ && !holds(n.b)) {
            op(p, d_, a, operand(n.b));
        } else {
            op(p, d_, a, in(n.b, kB));
        }
        store(n.dest, d_);
    }

    void emit_powi(const IrNode& n) {
        if (n.n == 2 || n.n == -1) {
            const V a = in(n.a, kA);
            if (n.n == 2) {
                op(Pd::Mul, d_, a, a);
            } else {
                constant(d_, kOneBits);
                op(Pd::Div, d_, d_, a);
            }
            return store(n.dest, d_);
        }
        call_host(HostFn::Powi, reinterpret_cast<const void*>(&vantu_host_powi_lanes),
                  {imm(static_cast<std::uint64_t>(static_cast<std::int64_t>(n.n))), at_operand(n.a), at_slot(n.dest),
                   imm(lanes_)});
    }

    static std::array<std::size_t, std::size(kResults)> no_slots() {
        std::array<std::size_t, std::size(kResults)> a{};
        a.fill(kNoSlot);
        return a;
    }

    bool has_round() const { return avx_ || x86_64_uses_roundsd(); }
    bool inline_unary(UnaryOp op) const {
        const bool rounding = op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Trunc;
        return op == UnaryOp::Sqrt || op == UnaryOp::Abs || op == UnaryOp::Sign || (rounding && has_round());
    }

    void emit_unary(const IrNode& n) {
        const auto op_code = static_cast<UnaryOp>(n.op);
        if (!inline_unary(op_code)) return call_unary(op_info(op_code).code, n.a, n.dest);
        const V a = in(n.a, kA);
        switch (op_code) {
            case UnaryOp::Sqrt: emit_sqrt(d_, a); break;
            case UnaryOp::Abs: op_const(Pd::And, d_, a, kAbsMaskBits); break;
            case UnaryOp::Sign: emit_sign(d_, a); break;
            case UnaryOp::Floor: round(Rounding::floor, d_, a); break;
            case UnaryOp::Ceil: round(Rounding::ceil, d_, a); break;
            case UnaryOp::Trunc: round(Rounding::trunc, d_, a); break;
            default: fail("unary operation without lane code");
        }
        store(n.dest, d_);
    }

    void round(Rounding mode, V d, V x) {
        // The precision exception is suppressed and a signalling NaN comes
        // back quieted, as from the scalar form.
        if (zmm_) return vrndscalepd(c_, Zmm{d}, Zmm{x}, mode);
        avx_ ? vroundpd(c_, Ymm{d}, Ymm{x}, mode) : roundpd(c_, Xmm{d}, Xmm{x}, mode);
    }

    // sqrt(x > 0 ? x : +0.0), with x itself or-ed in where x is NaN (the
    // scalar sequence, lane by lane).
    void emit_sqrt(V d, V x) {
        zero(kT1);
        cmp(FpCmp::lt, kT2, kT1, x);
        op(Pd::And, kT2, kT2, x);
        if (zmm_)
            vsqrtpd(c_, Zmm{kT2}, Zmm{kT2});
        else
            avx_ ? vsqrtpd(c_, Ymm{kT2}, Ymm{kT2}) : sqrtpd(c_, Xmm{kT2}, Xmm{kT2});
        cmp(FpCmp::unord, kT3, x, x);
        op(Pd::And, kT3, kT3, x);
        op(Pd::Or, d, kT2, kT3);
    }

    // ±1.0 with the sign of x where 0 < |x|, else x itself (zeros, NaN).
    void emit_sign(V d, V x) {
        op_const(Pd::And, kT1, x, kAbsMaskBits);
        zero(kT2);
        cmp(FpCmp::lt, kT3, kT2, kT1);
        op_const(Pd::And, kT1, x, kSignMaskBits);
        op_const(Pd::Or, kT1, kT1, kOneBits);
        op(Pd::And, kT1, kT1, kT3);
        op(Pd::Andn, kT3, kT3, x);
        op(Pd::Or, d, kT3, kT1);
    }

    void emit_cmp(const IrNode& n) {
        const auto [pred, swapped] = cmp_predicate(static_cast<CmpOp>(n.op));
        const V a = in(n.a, kA), b = in(n.b, kB);
        cmp(pred, d_, swapped ? b : a, swapped ? a : b);
        op_const(Pd::And, d_, d_, kOneBits);
        store(n.dest, d_);
    }

    // cond != 0.0 (true for NaN) chooses the first operand, bits unchanged.
    void emit_select(const IrNode& n) {
        const V cond = in(n.a, kA), x = in(n.b, kB), y = in(n.c, kC);
        zero(kT1);
        if (zmm_) {
            // The opmask picks the lanes straight away.
            vcmppd(c_, kMask, Zmm{cond}, Zmm{kT1}, FpCmp::neq);
            vblendmpd(c_, Zmm{d_}, kMask, Zmm{y}, Zmm{x});
            return store(n.dest, d_);
        }
        cmp(FpCmp::neq, kT2, cond, kT1);
        op(Pd::And, kT3, kT2, x);
        op(Pd::Andn, kT2, kT2, y);
        op(Pd::Or, d_, kT3, kT2);
        store(n.dest, d_);
    }

    // d = all ones where x's quiet bit is set: (x & quiet bit) | 1.0 is
    // 1.5 or 1.0, compared with 1.0 (both normal numbers, so no denormal
    // mode changes the answer).
    void quiet_bit(V d, V x) {
        op_const(Pd::And, d, x, std::uint64_t{1} << kQuietBit);
        op_const(Pd::Or, d, d, kOneBits);
        if (zmm_) {
            vcmppd(c_, kMask, Zmm{d}, Mem::rip(0), FpCmp::neq);
        } else if (avx_) {
            vcmppd(c_, Ymm{d}, Ymm{d}, Mem::rip(0), FpCmp::neq);
        } else {
            cmppd(c_, Xmm{d}, Mem::rip(0), FpCmp::neq);
        }
        pool_use(kOneBits, 1);  // the predicate byte follows the displacement
        if (zmm_) vmask_ones(c_, Zmm{d}, kMask);
    }

    // d = min_num(a, b) or max_num(a, b) in every lane, the rules of
    // emit_min_max without branches: the ordered result combines both
    // operand orders; where either is NaN the result is x - 0.0 (x quieted),
    // x being a where a is a signalling NaN or b a quiet one, else b.
    // d differs from a, b and the temporaries; a and b are left unchanged.
    void emit_min_max(bool is_min, V d, V a, V b) {
        const Pd pick = is_min ? Pd::Min : Pd::Max;
        op(pick, kT1, a, b);
        op(pick, kT2, b, a);
        op(is_min ? Pd::Or : Pd::And, kT1, kT1, kT2);  // only ±0 can differ
        quiet_bit(kT2, a);
        cmp(FpCmp::unord, kT3, a, a);
        op(Pd::Andn, kT2, kT2, kT3);  // a is a signalling NaN
        quiet_bit(kT3, b);
        cmp(FpCmp::unord, kT4, b, b);
        op(Pd::And, kT3, kT3, kT4);  // b is a quiet NaN
        op(Pd::Or, kT2, kT2, kT3);   // a is x
        op(Pd::And, kT3, kT2, a);
        op(Pd::Andn, kT2, kT2, b);
        op(Pd::Or, kT2, kT2, kT3);
        zero(kT3);
        op(Pd::Sub, kT2, kT2, kT3);
        cmp(FpCmp::unord, kT3, a, b);
        op(Pd::And, kT2, kT2, kT3);
        op(Pd::Andn, kT3, kT3, kT1);
        op(Pd::Or, d, kT2, kT3);
    }

    // Min and Max lists of any length fold left to right in registers.
    void emit_min_max_list(const IrNode& n, bool is_min) {
        auto xs = ir_.list(n.list0);
        if (xs.empty()) {
            // The empty list's value, from the one definition.
            const auto op = is_min ? ReduceOp::Min : ReduceOp::Max;
            constant(d_, f64_bits(reduce_values(op, nullptr, 0)));
            return store(n.dest, d_);
        }
        V acc = in(xs[0], kC);
        for (std::size_t i = 1; i < xs.size(); ++i) {
            emit_min_max(is_min, kD, acc, in(xs[i], kB));
            copy(kC, kD);
            acc = kC;
        }
        copy(d_, acc);
        store(n.dest, d_);
    }

    // Sum, Product and Dot in the reference fold order (fold_schedule).
    void emit_fold(const IrNode& n, bool dot, bool product) {
        auto xs = ir_.list(n.list0);
        auto ys = dot ? ir_.list(n.list1) : std::span<const std::uint32_t>();
        const std::size_t len = xs.size();
        const Pd p = product ? Pd::Mul : Pd::Add;
        const std::uint64_t identity = product ? kOneBits : 0;
        // Term i in kA: the operand itself, or the rounded product.
        auto term = [&](std::size_t i) {
            const V x = in(xs[i], kA);
            if (!dot) return x;
            op(Pd::Mul, kA, x, in(ys[i], kB));
            return kA;
        };
        auto step = [&](std::size_t acc, bool from_identity, std::size_t i) {
            const V t = term(i);
            if (from_identity) constant(kAcc[acc], identity);
            op(p, kAcc[acc], kAcc[acc], t);
        };
        fold_schedule(
            len, [&] { constant(kAcc[0], identity); }, step,
            [&](std::size_t d, std::size_t l, std::size_t r) { op(p, kAcc[d], kAcc[l], kAcc[r]); });
        copy(d_, kAcc[0]);
        store(n.dest, d_);
    }

    void emit_kernel(const IrNode& n) {
        check_index("kernel descriptor", n.kernel, ctx_.kernels.size());
        // List blocks are gathered to where the descriptor says.
        for_each_kernel_gather(ir_, ctx_, n, [&](Operand w, std::size_t at_value) {
            store(slot(at_value), in(w, kA));
        });
        call_host(HostFn::Kernel, reinterpret_cast<const void*>(&vantu_host_kernel_lanes),
                  {Arg{Addr::Work}, Arg{Addr::Inputs}, Arg{Addr::Ctx}, imm(n.kernel), imm(lanes_)});
    }

    const IrProgram& ir_;
    const HostContext& ctx_;
    const std::uint32_t first_;
    const std::uint32_t end_;
    const std::size_t lanes_;
    const bool avx_;  // VEX or EVEX three-operand forms; vzeroupper before calls
    const bool zmm_;  // eight lanes, EVEX.512
    CodeBuffer c_;
    std::vector<HostFn> hosts_;
    V d_ = kResults[0];  // the node's result register
    std::array<std::size_t, std::size(kResults)> held_ = no_slots();  // slot each result register holds
    std::size_t next_result_ = 0;
    std::uint32_t cur_ = 0;  // the node being emitted
    struct PoolUse {
        std::size_t field;  // the disp32
        std::size_t end;    // the end of its instruction, where rip points
        std::size_t index;  // into pool_
    };
    std::vector<std::uint64_t> pool_;  // constant bit patterns, in pool order
    std::vector<PoolUse> pool_uses_;
};

}  // namespace

SegmentCode emit_x86_64_lane_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                     std::uint32_t end, std::size_t lanes) {
    check(first <= end && end <= ir.nodes.size(), "segment inside the node list");
    return LaneGen(ir, ctx, first, end, lanes).run();
}

}  // namespace vantu
