// x86-64 instruction sequences for the scalar operations whose plain SSE2
// instruction does not give the bits of the scalar definitions in
// graph/semantics.hpp: compare, select, abs, neg, sign, sqrt, floor / ceil /
// trunc, and minNum / maxNum. Each sequence gives, for every input
// including ±0, ±inf, subnormals and quiet and signalling NaNs of any
// payload, exactly the bits of the definition it implements. None reads or
// writes MXCSR.
//
// Register contract, for every function: the result goes to `d`, which may
// be any input register; inputs other than `d` are left unchanged; scratch
// registers (t, u, r) are clobbered and must differ from `d`, from every
// input and from each other. Constant operands (`one`, `sign_mask`,
// `abs_mask`) are registers holding the constant in the low lane
// (emit_const_bits puts one there) and are left unchanged. Flags are
// clobbered.
#pragma once

#include <cstdint>

#include "graph/ops.hpp"
#include "jit/code_buffer.hpp"
#include "jit/x86_64_enc.hpp"

namespace vantu::x64 {

inline constexpr std::uint64_t kOneBits = 0x3ff0000000000000ull;       // 1.0
inline constexpr std::uint64_t kSignMaskBits = 0x8000000000000000ull;  // -0.0
inline constexpr std::uint64_t kAbsMaskBits = 0x7fffffffffffffffull;
// The quiet bit of a NaN's fraction.
inline constexpr unsigned kQuietBit = 51;

// d = the double with bit pattern `bits` (upper lane cleared): xorpd for
// zero, else the pattern through r.
void emit_const_bits(CodeBuffer& c, Xmm d, Gpr r, std::uint64_t bits);

// The cmpsd / cmppd predicate of a comparison, and whether the operands
// go in swapped order: there is no ordered "greater" predicate, so a > b
// is b < a.
struct CmpPredicate {
    FpCmp pred;
    bool swapped;
};
CmpPredicate cmp_predicate(CmpOp op);

// d = 1.0 where `a op b` holds, else 0.0 (eval_cmp); a NaN operand makes
// every comparison false except Ne. t is scratch, used only when d holds
// the operand that is compared second.
void emit_fcmp(CodeBuffer& c, CmpOp op, Xmm d, Xmm a, Xmm b, Xmm one, Xmm t);

// d = cond != 0.0 ? x : y, the chosen operand's bits unchanged; a NaN
// condition chooses x.
void emit_fselect(CodeBuffer& c, Xmm d, Xmm cond, Xmm x, Xmm y, Xmm t);

// d = -x and d = |x|: only the sign bit changes, NaN payloads stay (a
// signalling NaN stays signalling).
void emit_fneg(CodeBuffer& c, Xmm d, Xmm x, Xmm sign_mask);
void emit_fabs(CodeBuffer& c, Xmm d, Xmm x, Xmm abs_mask);

// d = -1.0 below zero, +1.0 above, x itself for zeros of either sign and
// NaN (vantu_sign).
void emit_fsign(CodeBuffer& c, Xmm d, Xmm x, Xmm one, Xmm sign_mask, Xmm t, Xmm u);

// d = sqrt(x) for x > 0, +0.0 for every other ordered x (-0.0 and -inf
// included), x itself (unquieted) for NaN (vantu_sqrt). t is used only
// when d is x.
void emit_fsqrt(CodeBuffer& c, Xmm d, Xmm x, Xmm t, Xmm u);

// d = floor / ceil / trunc of x by roundsd, which needs SSE4.1. The
// catalogue evaluates these through the C library's floor, ceil and trunc,
// which return a signalling NaN quieted, as roundsd does (and as AArch64's
// frintm/frintp/frintz do). Rounding::nearest rounds half to even, which no
// operation of the catalogue uses.
void emit_fround(CodeBuffer& c, Rounding mode, Xmm d, Xmm x);

// d = min_num(a, b) or max_num(a, b): a quiet NaN operand is ignored, a
// signalling one wins (quieted, the first operand before the second), two
// quiet NaNs give the first, and -0.0 is below +0.0.
//
// minsd / maxsd alone return the second operand whenever either is NaN and
// whenever the two compare equal, so ±0 and every NaN case need more: the
// ordered case combines both operand orders (or for min, and for max, which
// only matters for ±0), and the unordered case, found by one ucomisd, takes
// a separate path that sorts out quiet from signalling NaNs.
void emit_min_max(CodeBuffer& c, bool is_min, Xmm d, Xmm a, Xmm b, Xmm t, Gpr r);

// The two halves of emit_min_max, for a caller that places the NaN path
// out of line: the ordered half jumps to `nan` (with a and b unchanged)
// when either operand is NaN, and otherwise falls through with d set; the
// NaN half (the same for min and max) sets d and jumps to `*done`, or
// falls through when `done` is null.
// Returns false when a branch is out of reach.
[[nodiscard]] bool emit_min_max_ordered(CodeBuffer& c, bool is_min, Xmm d, Xmm a, Xmm b, Xmm t, Label& nan);
[[nodiscard]] bool emit_min_max_nan(CodeBuffer& c, Xmm d, Xmm a, Xmm b, Xmm t, Gpr r, Label* done);

}  // namespace vantu::x64
