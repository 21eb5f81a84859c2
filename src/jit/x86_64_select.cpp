#include "jit/x86_64_select.hpp"

#include <utility>

#include "graph/error.hpp"

namespace vantu::x64 {

namespace {

void copy(CodeBuffer& c, Xmm d, Xmm s) {
    if (d != s) movapd(c, d, s);
}

}  // namespace

void emit_const_bits(CodeBuffer& c, Xmm d, Gpr r, std::uint64_t bits) {
    if (bits == 0) {
        xorpd(c, d, d);
        return;
    }
    emit_mov_imm(c, r, bits);
    movq(c, d, r);
}

CmpPredicate cmp_predicate(CmpOp op) {
    switch (op) {
        case CmpOp::Gt: return {FpCmp::lt, true};
        case CmpOp::Ge: return {FpCmp::le, true};
        case CmpOp::Lt: return {FpCmp::lt, false};
        case CmpOp::Le: return {FpCmp::le, false};
        case CmpOp::Eq: return {FpCmp::eq, false};
        case CmpOp::Ne: return {FpCmp::neq, false};
    }
    fail("unknown comparison");
}

void emit_fcmp(CodeBuffer& c, CmpOp op, Xmm d, Xmm a, Xmm b, Xmm one, Xmm t) {
    const auto [pred, swapped] = cmp_predicate(op);
    if (swapped) std::swap(a, b);
    // The mask is built in place of the first operand; if d holds the
    // second one, in t.
    const Xmm m = d == b && d != a ? t : d;
    copy(c, m, a);
    cmpsd(c, m, b, pred);
    andpd(c, m, one);
    copy(c, d, m);
}

void emit_fselect(CodeBuffer& c, Xmm d, Xmm cond, Xmm x, Xmm y, Xmm t) {
    if (x == y) {
        copy(c, d, x);
        return;
    }
    // t = all ones where the first operand is chosen: cond != 0.0, which
    // holds for NaN. When d holds y, the roles swap: y is chosen where
    // cond == 0.0, which fails for NaN.
    FpCmp pred = FpCmp::neq;
    if (d == y) {
        pred = FpCmp::eq;
        std::swap(x, y);
    }
    xorpd(c, t, t);
    cmpsd(c, t, cond, pred);
    if (d == x) {
        andpd(c, d, t);   // x where chosen
        andnpd(c, t, y);  // y where not
        orpd(c, d, t);
        return;
    }
    movapd(c, d, t);
    andnpd(c, d, y);
    andpd(c, t, x);
    orpd(c, d, t);
}

void emit_fneg(CodeBuffer& c, Xmm d, Xmm x, Xmm sign_mask) {
    copy(c, d, x);
    xorpd(c, d, sign_mask);
}

void emit_fabs(CodeBuffer& c, Xmm d, Xmm x, Xmm abs_mask) {
    copy(c, d, x);
    andpd(c, d, abs_mask);
}

void emit_fsign(CodeBuffer& c, Xmm d, Xmm x, Xmm one, Xmm sign_mask, Xmm t, Xmm u) {
    movapd(c, t, sign_mask);
    andnpd(c, t, x);  // |x|
    xorpd(c, u, u);
    cmpsd(c, u, t, FpCmp::lt);  // 0 < |x|: neither zero nor NaN
    movapd(c, t, sign_mask);
    andpd(c, t, x);
    orpd(c, t, one);  // ±1.0 with the sign of x
    andpd(c, t, u);
    andnpd(c, u, x);  // x itself where it is zero or NaN
    orpd(c, u, t);
    copy(c, d, u);
}

void emit_fsqrt(CodeBuffer& c, Xmm d, Xmm x, Xmm t, Xmm u) {
    // s = sqrt(x > 0 ? x : +0.0), so +0.0 for everything else, NaN
    // included; then x itself is or-ed in where x is NaN (sqrtsd would
    // quiet a signalling NaN).
    const Xmm s = d == x ? t : d;
    xorpd(c, s, s);
    cmpsd(c, s, x, FpCmp::lt);
    andpd(c, s, x);
    sqrtsd(c, s, s);
    movapd(c, u, x);
    cmpsd(c, u, u, FpCmp::unord);
    andpd(c, u, x);
    orpd(c, s, u);
    copy(c, d, s);
}

void emit_fround(CodeBuffer& c, Rounding mode, Xmm d, Xmm x) {
    // roundsd returns a signalling NaN quieted, as the C library's floor,
    // ceil and trunc do, so no NaN path is needed.
    roundsd(c, d, x, mode);
}

bool emit_min_max_ordered(CodeBuffer& c, bool is_min, Xmm d, Xmm a, Xmm b, Xmm t, Label& nan) {
    ucomisd(c, a, b);
    if (!jcc(c, Cond::p, nan)) return false;
    if (a == b) {
        copy(c, d, a);
        return true;
    }
    auto pick = [&](Xmm dst, Xmm src) { is_min ? minsd(c, dst, src) : maxsd(c, dst, src); };
    // With both orders, (a < b ? a : b) and (b < a ? b : a) agree unless
    // a == b, where only ±0 can differ: or gives -0.0 for min, and +0.0
    // for max.
    if (d == b) {
        movapd(c, t, a);
        pick(t, b);
        pick(d, a);
    } else {
        movapd(c, t, b);
        pick(t, a);
        copy(c, d, a);
        pick(d, b);
    }
    is_min ? orpd(c, d, t) : andpd(c, d, t);
    return true;
}

bool emit_min_max_nan(CodeBuffer& c, Xmm d, Xmm a, Xmm b, Xmm t, Gpr r, Label* done) {
    // The result is x quieted (x - 0.0 quiets a NaN and keeps every other
    // value), where x is a when a is a signalling NaN or b a quiet one, else
    // b. At least one operand is NaN here.
    const BitIndex quiet{kQuietBit};
    Label check_a, pick_a, pick_b, quieten;
    bool ok = true;
    // Falls through when v is a NaN whose quiet bit fails `on_bit`; jumps
    // to `number` when v is not NaN, to `hit` when the bit passes.
    auto classify = [&](Xmm v, Label& number, Cond on_bit, Label& hit) {
        ucomisd(c, v, v);
        ok = jcc(c, Cond::np, number) && ok;
        movq(c, r, v);
        bt(c, r, quiet);
        ok = jcc(c, on_bit, hit) && ok;
    };
    classify(b, check_a, Cond::b, pick_a);  // b is a quiet NaN: a
    ok = bind(c, check_a) && ok;
    classify(a, pick_b, Cond::ae, pick_a);  // a is a signalling NaN: a
    ok = bind(c, pick_b) && ok;
    copy(c, d, b);
    ok = jmp(c, quieten) && ok;
    ok = bind(c, pick_a) && ok;
    copy(c, d, a);
    ok = bind(c, quieten) && ok;
    xorpd(c, t, t);
    subsd(c, d, t);
    if (done != nullptr) ok = jmp(c, *done) && ok;
    return ok;
}

void emit_min_max(CodeBuffer& c, bool is_min, Xmm d, Xmm a, Xmm b, Xmm t, Gpr r) {
    Label nan, done;
    bool ok = emit_min_max_ordered(c, is_min, d, a, b, t, nan);
    ok = jmp(c, done) && ok;
    ok = bind(c, nan) && ok;
    ok = emit_min_max_nan(c, d, a, b, t, r, nullptr) && ok;
    ok = bind(c, done) && ok;
    check(ok, "min/max branches out of reach");
}

}  // namespace vantu::x64
