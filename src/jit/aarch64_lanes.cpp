/*
 * Generates the two-lane form of a segment, where each 16-byte slot of the work and input arrays
 * holds one value for two evaluations side by side. Each node loads its operands into v0 .. v6
 * with ldr q, computes both lanes with .2d instructions and stores its result slot before the next
 * node starts, so no register carries a value between nodes. Operations without a short vector
 * sequence, and kernels, call the host lane entries with slot addresses and the lane count instead
 * of values. emit_aarch64_lane_segment builds one LaneGen per node range and calls run once.
 */
#include "jit/aarch64_lanes.hpp"

#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "jit/aarch64_enc.hpp"
#include "jit/lanes.hpp"

namespace vantu {

using namespace a64;

namespace {

constexpr std::size_t kLanes = 2;
// Both lanes of a value sit side by side, so operand index k is at byte 16 * k.
constexpr std::uint64_t kVectorBytes = 16;

// Vector registers by role inside a node; none survives a node.
constexpr VReg kA{0}, kB{1}, kC{2}, kD{3};       // operands and the result
constexpr VReg kT1{4}, kT2{5}, kT3{6};           // temporaries
// v16 .. v19 hold up to four partial results of a fold; a fold emits no host call, so nothing in
// them has to survive one.
constexpr VReg kAcc[4] = {VReg{16}, VReg{17}, VReg{18}, VReg{19}};  // fold accumulators

class LaneGen {
public:
    LaneGen(const IrProgram& ir, const HostContext& ctx, std::uint32_t first, std::uint32_t end)
        : ir_(ir), ctx_(ctx), first_(first), end_(end) {
        a_.prefetch_every_32_words = true;  // long straight-line code streams into the instruction cache
    }

    SegmentCode run() {
        emit_prologue(a_, {});
        for (std::uint32_t i = first_; i < end_; ++i) emit_node(ir_.nodes[i]);
        emit_epilogue(a_);
        SegmentCode out;
        out.code = std::move(a_.code);
        out.hosts = std::move(hosts_);
        return out;
    }

private:
    // -- Memory --

    // ldr / str q at byte `offset` from `base`: one instruction up to
    // 65520, else through x10.
    void access(bool is_load, VReg t, XReg base, std::uint64_t offset) {
        // Past 65520 bytes the address is formed in x10 and accessed at offset 0; emit_address
        // then uses x10 as both scratch and result, which works because add reads its sources
        // before writing.
        auto off = LdStOffsetQ::from(offset);
        if (!off) {
            emit_address(a_, kImmScratch, base, offset);
            base = kImmScratch;
            off = LdStOffsetQ::from(0);
        }
        a_.put(is_load ? ldr_q(t, base, *off) : str_q(t, base, *off));
    }
    void load(VReg t, Operand w) {
        const bool input = is_input(w);
        // is_input picks the input array and operand_index the slot in it; a work operand is its
        // own slot number, so work slot 5 is at byte 80 of x19.
        access(true, t, input ? kInputBase : kWorkBase, std::uint64_t{input ? operand_index(w) : w} * kVectorBytes);
    }
    void store_slot(std::uint64_t slot, VReg t) { access(false, t, kWorkBase, slot * kVectorBytes); }

    void constant(VReg d, double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // +0.0 is movi #0, a value fmov can encode is one instruction, and any other value, -0.0
        // included, is moved through x10 and duplicated into both lanes.
        if (bits == 0) return a_.put(movi_zero_2d(d));
        if (auto imm = FpImm::from(v)) return a_.put(fmov_2d(d, *imm));
        emit_mov_imm(a_, kImmScratch, bits);
        a_.put(dup_2d(d, kImmScratch));
    }
    void copy(VReg d, VReg s) {
        if (d.n != s.n) a_.put(orr_16b(d, s, s));
    }

    // -- Host calls: the lane entries, with addresses into the work array --

    void operand_address(XReg r, Operand w) {
        const bool input = is_input(w);
        emit_address(a_, r, input ? kInputBase : kWorkBase,
                     std::uint64_t{input ? operand_index(w) : w} * kVectorBytes);
    }
    void slot_address(XReg r, std::uint64_t slot) { emit_address(a_, r, kWorkBase, slot * kVectorBytes); }

    void call(HostFn fn, const void* entry) {
        emit_mov_imm(a_, kCallTarget, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry)));
        emit_call(a_, kCallTarget);
        // hosts_ lists each host function kind once, in order of first call.
        bool seen = false;
        for (HostFn h : hosts_) seen = seen || h == fn;
        if (!seen) hosts_.push_back(fn);
    }

    // -- Nodes --

    void emit_node(const IrNode& n) {
        switch (n.kind) {
            case IrKind::Const:
                constant(kD, n.value);
                return store_slot(n.dest, kD);
            case IrKind::Add: return emit_binop(n, fadd_2d);
            case IrKind::Mul: return emit_binop(n, fmul_2d);
            case IrKind::Sub: return emit_binop(n, fsub_2d);
            case IrKind::MulAdd:
                // Product rounded, then the sum rounded: never fused.
                load(kA, n.a);
                load(kB, n.b);
                load(kC, n.c);
                a_.put(fmul_2d(kD, kA, kB));
                a_.put(fadd_2d(kD, kD, kC));
                return store_slot(n.dest, kD);
            case IrKind::Neg:
                load(kA, n.a);
                a_.put(fneg_2d(kD, kA));
                return store_slot(n.dest, kD);
            case IrKind::Powi: return emit_powi(n);
            case IrKind::Unary: return emit_unary(n);
            case IrKind::Binary:
                // The binary entry takes the operation code in x0, operand and result addresses in
                // x1 .. x3 and the lane count in x4, and it reads and writes the slots itself.
                emit_mov_imm(a_, XReg{0}, op_info(static_cast<BinaryOp>(n.op)).code);
                operand_address(XReg{1}, n.a);
                operand_address(XReg{2}, n.b);
                slot_address(XReg{3}, n.dest);
                emit_mov_imm(a_, XReg{4}, kLanes);
                return call(HostFn::Binary, reinterpret_cast<const void*>(&vantu_host_binary_lanes));
            case IrKind::Cmp: return emit_cmp(n);
            case IrKind::Select:
                // A NaN condition is not equal to zero: it chooses the first.
                load(kA, n.a);
                load(kB, n.b);
                load(kC, n.c);
                // fcmeq against zero is all ones where a == 0 (either sign); bsl then takes c
                // there and b in every other lane, NaN included.
                a_.put(fcmeq_zero_2d(kD, kA));
                a_.put(bsl_16b(kD, kC, kB));
                return store_slot(n.dest, kD);
            case IrKind::Reduce: {
                const auto op = static_cast<ReduceOp>(n.op);
                if (op == ReduceOp::Min || op == ReduceOp::Max) return emit_min_max(n, op == ReduceOp::Min);
                return emit_fold(n, false, op == ReduceOp::Product);
            }
            case IrKind::Dot: return emit_fold(n, true, false);
            case IrKind::Kernel: return emit_kernel(n);
        }
        fail("unknown IR node kind");
    }

    void emit_binop(const IrNode& n, std::uint32_t (*op)(VReg, VReg, VReg)) {
        load(kA, n.a);
        load(kB, n.b);
        a_.put(op(kD, kA, kB));
        store_slot(n.dest, kD);
    }

    void emit_powi(const IrNode& n) {
        // Square and reciprocal are inlined as a * a and 1.0 / a, each rounded once.
        if (n.n == 2 || n.n == -1) {
            load(kA, n.a);
            if (n.n == 2) {
                a_.put(fmul_2d(kD, kA, kA));
            } else {
                constant(kT1, 1.0);
                a_.put(fdiv_2d(kD, kT1, kA));
            }
            return store_slot(n.dest, kD);
        }
        // The exponent is sign-extended to 64 bits: n = -3 is passed as 0xfffffffffffffffd.
        emit_mov_imm(a_, XReg{0}, static_cast<std::uint64_t>(static_cast<std::int64_t>(n.n)));
        operand_address(XReg{1}, n.a);
        slot_address(XReg{2}, n.dest);
        emit_mov_imm(a_, XReg{3}, kLanes);
        call(HostFn::Powi, reinterpret_cast<const void*>(&vantu_host_powi_lanes));
    }

    void emit_unary(const IrNode& n) {
        const auto op = static_cast<UnaryOp>(n.op);
        // Only the six operations listed have lane code; every other unary operation goes to the
        // host entry.
        switch (op) {
            case UnaryOp::Sqrt:
            case UnaryOp::Sign:
            case UnaryOp::Abs:
            case UnaryOp::Floor:
            case UnaryOp::Ceil:
            case UnaryOp::Trunc: break;
            default:
                emit_mov_imm(a_, XReg{0}, op_info(op).code);
                operand_address(XReg{1}, n.a);
                slot_address(XReg{2}, n.dest);
                emit_mov_imm(a_, XReg{3}, kLanes);
                return call(HostFn::Unary, reinterpret_cast<const void*>(&vantu_host_unary_lanes));
        }
        load(kA, n.a);
        switch (op) {
            case UnaryOp::Sqrt:
                // sqrt where x > 0, +0.0 where x <= 0, x itself where NaN.
                a_.put(fsqrt_2d(kT1, kA));
                // Mask T2 is all ones where a > 0, so the and leaves sqrt there and +0.0
                // elsewhere, NaN lanes included; the a == a mask keeps that except in NaN lanes,
                // which take a. Example: -4.0 gives +0.0.
                a_.put(fcmgt_zero_2d(kT2, kA));
                a_.put(and_16b(kT1, kT1, kT2));
                a_.put(fcmeq_2d(kD, kA, kA));
                a_.put(bsl_16b(kD, kT1, kA));
                break;
            case UnaryOp::Sign:
                // +1.0 above zero, -1.0 below, zeros and NaN pass through.
                constant(kT1, 1.0);
                // T2 becomes 1.0 where a > 0, else a; T1 is reloaded with -1.0 only after this bsl
                // has used the 1.0.
                a_.put(fcmgt_zero_2d(kT2, kA));
                a_.put(bsl_16b(kT2, kT1, kA));
                constant(kT1, -1.0);
                // D becomes -1.0 where a < 0, else the T2 value, so both zeros and NaN keep a.
                a_.put(fcmlt_zero_2d(kD, kA));
                a_.put(bsl_16b(kD, kT1, kT2));
                break;
            case UnaryOp::Abs: a_.put(fabs_2d(kD, kA)); break;
            case UnaryOp::Floor: a_.put(frintm_2d(kD, kA)); break;
            case UnaryOp::Ceil: a_.put(frintp_2d(kD, kA)); break;
            case UnaryOp::Trunc: a_.put(frintz_2d(kD, kA)); break;
            default: fail("unary operation without lane code");
        }
        store_slot(n.dest, kD);
    }

    // 1.0 where the comparison holds, else 0.0; NaN fails all but Ne.
    void emit_cmp(const IrNode& n) {
        load(kA, n.a);
        load(kB, n.b);
        switch (static_cast<CmpOp>(n.op)) {
            case CmpOp::Gt: a_.put(fcmgt_2d(kT1, kA, kB)); break;
            case CmpOp::Ge: a_.put(fcmge_2d(kT1, kA, kB)); break;
            // Lt and Le swap the operands of gt and ge: a < b is tested as b > a.
            case CmpOp::Lt: a_.put(fcmgt_2d(kT1, kB, kA)); break;
            case CmpOp::Le: a_.put(fcmge_2d(kT1, kB, kA)); break;
            case CmpOp::Eq: a_.put(fcmeq_2d(kT1, kA, kB)); break;
            case CmpOp::Ne:
                // Ne is the inverted equality mask, so a NaN lane gives 1.0.
                a_.put(fcmeq_2d(kT1, kA, kB));
                a_.put(not_16b(kT1, kT1));
                break;
        }
        constant(kT2, 1.0);
        // An all-ones mask anded with the bits of 1.0 is 1.0; an all-zero mask gives +0.0.
        a_.put(and_16b(kD, kT1, kT2));
        store_slot(n.dest, kD);
    }

    // minNum / maxNum left to right, lists of any length; fminnm and fmaxnm
    // are what the scalar code uses, lane by lane.
    void emit_min_max(const IrNode& n, bool is_min) {
        auto xs = ir_.list(n.list0);
        if (xs.empty()) {
            // The empty list's value, from the one definition.
            constant(kD, reduce_values(is_min ? ReduceOp::Min : ReduceOp::Max, nullptr, 0));
            return store_slot(n.dest, kD);
        }
        // kD is the running result: it starts from the first element and takes in each next one in
        // list order.
        load(kD, xs[0]);
        for (std::size_t i = 1; i < xs.size(); ++i) {
            load(kB, xs[i]);
            a_.put(is_min ? fminnm_2d(kD, kD, kB) : fmaxnm_2d(kD, kD, kB));
        }
        store_slot(n.dest, kD);
    }

    // Sum, Product and Dot in the reference fold order (fold_schedule).
    void emit_fold(const IrNode& n, bool dot, bool product) {
        auto xs = ir_.list(n.list0);
        auto ys = dot ? ir_.list(n.list1) : std::span<const std::uint32_t>();
        const std::size_t len = xs.size();
        // Sum and Dot add and Product multiplies; each Dot product x * y is rounded before it is
        // added.
        auto op = [&](VReg d, VReg l, VReg r) { a_.put(product ? fmul_2d(d, l, r) : fadd_2d(d, l, r)); };
        const double identity = product ? 1.0 : 0.0;
        // Loads element i (for Dot, its rounded product) and folds it into accumulator acc, first
        // setting that accumulator to the identity when the schedule starts it from there.
        auto step = [&](std::size_t acc, bool from_identity, std::size_t i) {
            load(kA, xs[i]);
            if (dot) {
                load(kB, ys[i]);
                a_.put(fmul_2d(kA, kA, kB));
            }
            if (from_identity) constant(kAcc[acc], identity);
            op(kAcc[acc], kAcc[acc], kA);
        };
        // fold_schedule picks the accumulator for each element and the order in which accumulators
        // combine; the total must end in kAcc[0], the register that is stored.
        fold_schedule(
            len, [&] { constant(kAcc[0], identity); }, step,
            [&](std::size_t d, std::size_t l, std::size_t r) { op(kAcc[d], kAcc[l], kAcc[r]); });
        store_slot(n.dest, kAcc[0]);
    }

    void emit_kernel(const IrNode& n) {
        check_index("kernel descriptor", n.kernel, ctx_.kernels.size());
        // List blocks are gathered to where the descriptor says.
        for_each_kernel_gather(ir_, ctx_, n, [&](Operand w, std::size_t at_value) {
            load(kA, w);
            store_slot(at_value, kA);
        });
        // The kernel entry receives the work, input and context bases, the kernel index and the
        // lane count, and finds its operands in the work array itself.
        a_.put(mov_reg(XReg{0}, kWorkBase));
        a_.put(mov_reg(XReg{1}, kInputBase));
        a_.put(mov_reg(XReg{2}, kHostCtx));
        emit_mov_imm(a_, XReg{3}, n.kernel);
        emit_mov_imm(a_, XReg{4}, kLanes);
        call(HostFn::Kernel, reinterpret_cast<const void*>(&vantu_host_kernel_lanes));
    }

    const IrProgram& ir_;
    const HostContext& ctx_;
    const std::uint32_t first_;
    const std::uint32_t end_;
    Asm a_;
    std::vector<HostFn> hosts_;
};

}  // namespace

SegmentCode emit_aarch64_lane_segment(const IrProgram& ir, const HostContext& ctx, std::uint32_t first,
                                      std::uint32_t end, std::size_t lanes) {
    check(first <= end && end <= ir.nodes.size(), "segment inside the node list");
    // Two lanes is the only width: the slot size, the .2d instructions and the host lane counts
    // all assume it.
    check(lanes == kLanes, "AArch64 lane code has two lanes");
    return LaneGen(ir, ctx, first, end).run();
}

}  // namespace vantu
