// The elementary functions, each defined once as a template over a lane type
// (lanes.hpp). Every lane runs the same IEEE operations in the same order in
// every form, with selects instead of branches, so a lane's result never
// depends on the form or on its neighbours. Branches that look at all lanes
// only skip work no lane will select: a rarely taken side (e^x beside
// expm1 x from 40 on, log a + ln 2 for asinh past 2^28, ...) is computed when
// any lane takes it, and lanes that do not take it never read it. The
// reduction of huge trigonometric arguments runs lane by lane through the
// scalar reduce_huge and merges back only into the lanes that need it.
//
// Each translation unit that includes this header names its instruction set
// in VANTU_MATH_FORM first: the definitions land in that namespace, so code
// compiled for AVX2 never stands in for the baseline code at link time.
//
// Error figures quoted below are the measured maxima of tools/math_accuracy.py
// over 10^6 points per function; docs/elementary-functions.md has the table.
#pragma once

#include "math/coefficients.hpp"
#include "math/lanes.hpp"
#include "math/reduce_huge.hpp"

namespace vantu::math::VANTU_MATH_FORM {

// -- Exact building blocks -----------------------------------------------------

inline constexpr double k_inf = __builtin_inf();
inline constexpr double k_nan = __builtin_nan("");
// Adding 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer,
// which then sits in the low bits of the sum's pattern (two's complement).
inline constexpr double k_round_shift = 0x1.8p52;

// s + e = a + b exactly (Knuth).
template <class V> VANTU_LANE_INLINE void two_sum(V a, V b, V& s, V& e) {
    s = a + b;
    V bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// s + e = a + b exactly, given |a| >= |b| or a == 0 (Dekker).
template <class V> VANTU_LANE_INLINE void fast_two_sum(V a, V b, V& s, V& e) {
    s = a + b;
    e = b - (s - a);
}

// hi + lo = a with hi holding the top 26 bits (Veltkamp).
template <class V> VANTU_LANE_INLINE void split(V a, V& hi, V& lo) {
    V c = a * 134217729.0;
    hi = c - (c - a);
    lo = a - hi;
}

// p + e = a * b exactly, without a fused multiply-add (Dekker).
template <class V> VANTU_LANE_INLINE void two_prod(V a, V b, V& p, V& e) {
    p = a * b;
    V ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// (qh + ql) = (ah + al) / (bh + bl) to about 2^-100 relative, for |al| and
// |bl| below an ulp or so of their heads: one division and a residual.
template <class V> VANTU_LANE_INLINE void dd_div(V ah, V al, V bh, V bl, V& qh, V& ql) {
    qh = ah / bh;
    V p, pe;
    two_prod(qh, bh, p, pe);
    ql = ((((ah - p) - pe) + al) - qh * bl) / bh;
}

// (sh + sl) = sqrt(wh + wl) to about 2^-100 relative, for wh >= 0.
template <class V> VANTU_LANE_INLINE void sqrt_dd(V wh, V wl, V& sh, V& sl) {
    V r, re;
    sh = sqrt_(wh);
    two_prod(sh, sh, r, re);
    sl = select(eq(sh, V(0.0)), V(0.0), (((wh - r) - re) + wl) / (sh + sh));
}

// c[first] + c[first + 1] z + ... + c[N - 1] z^(N - 1 - first).
template <std::size_t first, class V, std::size_t N> VANTU_LANE_INLINE V horner_from(V z, const double (&c)[N]) {
    V p = c[N - 1];
    for (std::size_t i = N - 1; i-- > first;) p = p * z + c[i];
    return p;
}

template <class V, std::size_t N> VANTU_LANE_INLINE V horner(V z, const double (&c)[N]) {
    return horner_from<0>(z, c);
}

// The double 2^e for an integer e in [-1022, 1023] held as k = e + bias in an
// integer lane: the caller folds the bias into the constant it subtracts.
template <class V> VANTU_LANE_INLINE V pow2_from_biased(IntOf<V> biased_exponent) {
    return as_double(shl<52>(biased_exponent));
}

// -- Exponential ---------------------------------------------------------------
// x = (128 k + j) ln2/128 + r with |r| <= ln2/256 (Cody-Waite, the step split
// so that n * hi is exact), e^x = 2^k * 2^(j/128) * e^r. The table holds
// 2^(j/128) as a head and a tail; e^r - 1 = r + r^2 q(r) with q of degree 4.

template <class V> struct ExpParts {
    V t_hi, t_lo;         // 2^(j/128) = t_hi + t_lo
    V r_hi, r_lo;         // r = r_hi + r_lo, r_hi = x - n ln2/128 (head) exactly
    V q;                  // r^2 q(r) with r = r_hi + r_lo: e^r = 1 + r + q
    IntOf<V> kp;          // k + 2048
};

// For x in [-746, 710] (or NaN).
// e^(x + x_lo) for a small x_lo (pow's product tail); x_lo = 0 otherwise.
template <class V> VANTU_LANE_INLINE ExpParts<V> exp_reduce(V x, V x_lo = V(0.0)) {
    using I = IntOf<V>;
    V t = x * coef::exp_inv_step + k_round_shift;
    V n = t - k_round_shift;
    I m = (as_int(t) - as_int(V(k_round_shift))) + I(1ull << 18);  // n + 2^18 >= 0
    I j = m & I(127);
    ExpParts<V> e{lookup(coef::exp_table_hi, j), lookup(coef::exp_table_lo, j), x - n * coef::exp_step_hi,
                  x_lo - n * coef::exp_step_lo, V(0.0), shr<7>(m)};
    V r = e.r_hi + e.r_lo;
    e.q = (r * r) * horner(r, coef::exp_poly);
    return e;
}

// e^x - 1 as hi + lo (about 2^-100 relative) for x in [-50, 50]:
// 2^k t (1 + r + q) - 1 with 2^k t_hi - 1 and 2^k t_hi r_hi added exactly, so
// the cancellation near 0 loses nothing.
template <class V> VANTU_LANE_INLINE void expm1_dd(V x, V& hi, V& lo) {
    using I = IntOf<V>;
    ExpParts<V> e = exp_reduce(x);
    V scale = pow2_from_biased<V>(e.kp - I(2048 - 1023));  // 2^k, |k| <= 73
    V a, ae, h1, e1, h2, e2;
    two_prod(e.t_hi, e.r_hi, a, ae);
    two_sum(scale * e.t_hi, V(-1.0), h1, e1);
    two_sum(h1, scale * a, h2, e2);
    V tail = scale * (((ae + e.t_lo) + e.t_hi * (e.r_lo + e.q)) + e.t_lo * e.r_hi);
    fast_two_sum(h2, (e1 + e2) + tail, hi, lo);
}

// 2^k-scaled e^x as in v_exp, with the exponent lowered by `down` (0 or 1).
template <class V> VANTU_LANE_INLINE V exp_scaled(V x, IntOf<V> down, V x_lo = V(0.0)) {
    using I = IntOf<V>;
    ExpParts<V> e = exp_reduce(x, x_lo);
    V y = e.t_hi + (e.t_lo + e.t_hi * ((e.r_hi + e.r_lo) + e.q));
    I kp = e.kp - down;
    I k1 = shr<1>(kp);
    I k2 = kp - k1;
    return (y * pow2_from_biased<V>(k1 - I(1))) * pow2_from_biased<V>(k2 - I(1));
}

// e^x: measured 0.504 ulp on normal results. Results below 2^-1022 are scaled
// in two exact steps so that the only rounding to the subnormal grid is the
// last one (0.75 ulp measured there).
template <class V> V v_exp(V x) {
    using I = IntOf<V>;
    return exp_scaled(select(lt(x, V(-746.0)), V(-746.0), select(lt(V(710.0), x), V(710.0), x)), I(0));
}

// e^x - 1: 0.52 ulp measured. Above x = 40 the -1 is below half an ulp of e^x.
template <class V> V v_expm1(V x) {
    using I = IntOf<V>;
    V big = 0.0;
    if (any(m_not(lt(x, V(40.0))))) big = exp_scaled(select(lt(V(710.0), x), V(710.0), x), I(0));
    V hi, lo;
    expm1_dd(select(lt(x, V(-50.0)), V(-50.0), select(lt(V(40.0), x), V(40.0), x)), hi, lo);
    V r = select(lt(x, V(40.0)), hi + lo, big);
    return select(lt(abs_(x), V(0x1p-54)), x, r);
}

// -- Hyperbolic functions ----------------------------------------------------------
// With E = e^a - 1 (a = |x|) as a double-double from expm1_dd, no formula
// below cancels: sinh a = (E + E / (E + 1)) / 2, cosh a = (e^a + e^-a) / 2
// with e^a = 1 + E, tanh a = E' / (E' + 2) with E' = e^2a - 1 (from a = 1/2
// on; below, an odd polynomial). From a = 22 on
// e^-a is below 2^-63 of e^a: sinh = cosh = e^a / 2 (the exponent lowered by
// one, so the overflow edge is exact) and tanh = 1.

template <class V> V v_sinh(V x) {
    using I = IntOf<V>;
    V a = abs_(x);
    V eh, el, ph, pl, qh, ql, s, e;
    expm1_dd(select(lt(V(22.0), a), V(22.0), a), eh, el);
    two_sum(eh, V(1.0), ph, pl);
    dd_div(eh, el, ph, pl + el, qh, ql);
    two_sum(eh, qh, s, e);
    V small = (s + (e + (el + ql))) * 0.5;
    V big = 0.0;
    if (any(m_not(lt(a, V(22.0))))) big = exp_scaled(select(lt(V(711.0), a), V(711.0), a), I(1));
    V r = select(lt(a, V(22.0)), small, big);
    r = select(lt(a, V(0x1p-27)), a, r);
    return select(is_nan(x), x + x, copysign_(r, x));
}

template <class V> V v_cosh(V x) {
    using I = IntOf<V>;
    V a = abs_(x);
    V eh, el, yh, yl, zh, zl, s, e;
    expm1_dd(select(lt(V(22.0), a), V(22.0), a), eh, el);
    two_sum(V(1.0), eh, yh, yl);
    yl = yl + el;
    dd_div(V(1.0), V(0.0), yh, yl, zh, zl);
    two_sum(yh, zh, s, e);
    V small = (s + (e + (yl + zl))) * 0.5;
    V big = 0.0;
    if (any(m_not(lt(a, V(22.0))))) big = exp_scaled(select(lt(V(711.0), a), V(711.0), a), I(1));
    V r = select(lt(a, V(22.0)), small, big);
    return select(is_nan(x), x + x, r);
}

// Below 1/2, tanh a = a + a z q(z) with z = a^2 and q of degree 10, evaluated
// by Estrin's scheme: a short dependency chain, since native code calls tanh
// one value at a time and waits for each.
template <class V> VANTU_LANE_INLINE V tanh_small(V a) {
    const double* c = coef::tanh_poly;
    V z = a * a;
    V z2 = z * z;
    V z4 = z2 * z2;
    V low = (V(c[0]) + z * c[1]) + z2 * (V(c[2]) + z * c[3]);
    V mid = (V(c[4]) + z * c[5]) + z2 * (V(c[6]) + z * c[7]);
    V high = (V(c[8]) + z * c[9]) + z2 * c[10];
    V q = low + z4 * (mid + z4 * high);
    return a + a * (z * q);
}

template <class V> V v_tanh(V x) {
    V a = abs_(x);
    auto small = lt(a, V(0.5));
    V r = 0.0;
    if (any(small)) r = tanh_small(a);
    if (any(m_not(small))) {
        V eh, el, dh, dl, qh, ql;
        expm1_dd(V(2.0) * select(lt(V(22.0), a), V(22.0), a), eh, el);
        two_sum(eh, V(2.0), dh, dl);
        dd_div(eh, el, dh, dl + el, qh, ql);
        r = select(small, r, select(lt(a, V(22.0)), qh + ql, V(1.0)));
    }
    r = select(lt(a, V(0x1p-27)), a, r);
    return select(is_nan(x), x + x, copysign_(r, x));
}

// -- Logarithm -------------------------------------------------------------------
// x = 2^e m with m in [0.705, 1.41); the top bits of m pick a short centre F
// from 128 (F = 1 around m = 1) and log m = log F + log(1 + r), r = (m - F)/F
// with |r| <= 2^-8. r is carried as rh + rl, the residual m - F - rh F being
// exact because F has at most 11 bits. log(1 + r) = r + r^2 q(r), degree 6.
// e ln2_hi + log F head is exact (both on a 2^-43 grid), and is added to rh
// exactly, so the result is hi + lo with |lo| about an ulp of hi.

template <class V> struct LogParts {
    V e, rh, rl;          // x = 2^e F (1 + rh + rl)
    V base;               // e ln2_hi + log F head, exact
    V small;              // e ln2_lo + log F tail
};

template <class V> VANTU_LANE_INLINE LogParts<V> log_reduce(V x) {
    using I = IntOf<V>;
    auto sub = lt(x, V(0x1p-1022));
    V xs = select(sub, x * 0x1p54, x);
    V e_adjust = select(sub, V(54.0), V(0.0));
    I u = (as_int(xs) - I(coef::log_offset)) + I(1ull << 63);      // (e + 2048) << 52 | mantissa offset
    I kp = shr<52>(u);
    V e = (as_double(kp | I(0x4330000000000000ull)) - (0x1p52 + 2048.0)) - e_adjust;
    I low = u & I(0x000fffffffffffffull);
    V m = as_double(low + I(coef::log_offset));
    I idx = shr<45>(low);
    V centre = lookup(coef::log_centre, idx);
    V inv = lookup(coef::log_inv_centre, idx);
    V f = m - centre;                                   // exact (Sterbenz)
    V rh = f * inv;
    V ah, al;
    split(rh, ah, al);
    V rl = ((f - ah * centre) - al * centre) * inv;     // residual exact: short centre
    return {e, rh, rl, e * coef::log_ln2_hi + lookup(coef::log_head, idx),
            e * coef::log_ln2_lo + lookup(coef::log_tail, idx)};
}

template <class V> VANTU_LANE_INLINE void log_core(V x, V& hi, V& lo) {
    LogParts<V> p = log_reduce(x);
    V q = (p.rh * p.rh) * horner(p.rh, coef::log_poly);
    V err;
    two_sum(p.base, p.rh, hi, err);
    lo = err + (p.rl + (q + p.small));
}

// log_core with the -r^2/2 term added exactly and the rh rl cross term kept:
// about 2^-75 absolute even where log x is near 2^-7, which pow needs once
// the logarithm is scaled by y.
template <class V> VANTU_LANE_INLINE void log_core_precise(V x, V& hi, V& lo) {
    LogParts<V> p = log_reduce(x);
    V z, ze, s1, e1, s2, e2;
    two_prod(p.rh, p.rh, z, ze);
    V cubic = (p.rh * z) * horner_from<1>(p.rh, coef::log_poly);
    two_sum(p.base, p.rh, s1, e1);
    two_sum(s1, -0.5 * z, s2, e2);
    V cross = p.rh * p.rl;                              // log(1 + rh + rl) - log(1 + rh) - rl
    fast_two_sum(s2, (e1 + e2) + (p.rl + (((cubic - 0.5 * ze) - cross) + p.small)), hi, lo);
}

// log, then the special values: log(+-0) = -inf, log(x < 0) = NaN, log(+inf) = +inf.
template <class V> VANTU_LANE_INLINE V log_finish(V x, V r) {
    r = select(eq(x, V(k_inf)), x, r);
    r = select(eq(x, V(0.0)), V(-k_inf), r);
    r = select(lt(x, V(0.0)), V(k_nan), r);
    return select(is_nan(x), x + x, r);
}

// log x: 0.50 ulp measured.
template <class V> V v_log(V x) {
    V hi, lo;
    log_core(x, hi, lo);
    return log_finish(x, hi + lo);
}

// (hi + lo) * (c_hi + c_lo) rounded once, the main product split exactly.
template <class V> VANTU_LANE_INLINE V scaled_log(V hi, V lo, double c_hi, double c_lo) {
    V p, pe;
    two_prod(hi, V(c_hi), p, pe);
    return p + (pe + (hi * c_lo + lo * c_hi));
}

// log2 x and log10 x: 0.502 ulp measured; log2 is exact at powers of two.
template <class V> V v_log2(V x) {
    V hi, lo;
    log_core(x, hi, lo);
    return log_finish(x, scaled_log(hi, lo, coef::inv_ln2_hi, coef::inv_ln2_lo));
}

template <class V> V v_log10(V x) {
    V hi, lo;
    log_core(x, hi, lo);
    return log_finish(x, scaled_log(hi, lo, coef::inv_ln10_hi, coef::inv_ln10_lo));
}

// log(1 + x): 1 + x = u + c exactly, log(u + c) = log u + c / u.
// log(1 + vh + vl) rounded once, for vh > -1 and |vl| about an ulp of vh:
// 1 + v = u + c exactly (c includes vl), log(u + c) = log u + c / u.
template <class V> VANTU_LANE_INLINE V log1p_dd(V vh, V vl) {
    V u, c, hi, lo, s, e;
    two_sum(V(1.0), vh, u, c);
    log_core(u, hi, lo);
    two_sum(hi, (c + vl) / u, s, e);
    return s + (e + lo);
}

template <class V> V v_log1p(V x) {
    V r = log1p_dd(x, V(0.0));
    r = select(eq(x, V(k_inf)), x, r);
    r = select(eq(x, V(-1.0)), V(-k_inf), r);
    r = select(lt(x, V(-1.0)), V(k_nan), r);
    r = select(lt(abs_(x), V(0x1p-54)), x, r);
    return select(is_nan(x), x + x, r);
}

// -- Sine, cosine, tangent ---------------------------------------------------------
// x = k pi/2 + r, |r| <= pi/4, r as rh + rl. Below 2^20, Cody-Waite with pi/2
// in three 33-bit parts (k * part exact) and a rounded fourth, the partial
// differences added exactly; above, Payne-Hanek (reduce_huge) lane by lane.
// sin r = r + r^3 s(r^2) and cos r = 1 - r^2/2 + r^4 c(r^2), both degree 6,
// both kept as a head and a tail so that tan = sin / cos can divide them as
// double-doubles.

template <class V> struct Reduced {
    V rh, rl;
    IntOf<V> q;   // k mod 4 in the low bits
};

template <class V> VANTU_LANE_INLINE Reduced<V> trig_reduce(V x) {
    constexpr int W = LaneTraits<V>::width;
    // Below 0.75 the steps below give k = 0 and leave rh = x + 0, rl = +0
    // exactly: when every lane is there, skip the long dependency chain.
    if (!any(m_not(lt(abs_(x), V(0.75))))) return {x + 0.0, V(0.0), as_int(V(k_round_shift))};
    V t = x * coef::two_over_pi + k_round_shift;
    V k = t - k_round_shift;
    Reduced<V> red{V(0.0), V(0.0), as_int(t)};
    V a = x - k * coef::half_pi_1;                      // exact (Sterbenz)
    V s2, e2, s3, e3;
    two_sum(a, -(k * coef::half_pi_2), s2, e2);
    two_sum(s2, -(k * coef::half_pi_3), s3, e3);
    fast_two_sum(s3, (e2 + e3) - k * coef::half_pi_4, red.rh, red.rl);
    V ax = abs_(x);
    auto huge = m_and(le(V(0x1p20), ax), lt(ax, V(k_inf)));
    if (any(huge)) {
        double xs[W], rh[W], rl[W], flag[W];
        std::uint64_t q[W];
        store(xs, x);
        store(rh, red.rh);
        store(rl, red.rl);
        store_int(q, red.q);
        store(flag, select(huge, V(1.0), V(0.0)));
        for (int i = 0; i < W; ++i)
            if (flag[i] != 0.0) reduce_huge(xs[i], rh[i], rl[i], q[i]);
        red.rh = load<V>(rh);
        red.rl = load<V>(rl);
        red.q = load_int<V>(q);
    }
    return red;
}

template <class V> struct SinCos {
    V s_hi, s_lo, c_hi, c_lo;
};

template <class V> VANTU_LANE_INLINE SinCos<V> sincos_poly(V rh, V rl) {
    V z, ze, c3, c3e;
    two_prod(rh, rh, z, ze);
    two_prod(rh, z, c3, c3e);                           // r^3 = c3 + c3e + rh ze
    // The r^3 s0 term (up to 8% of sin r) is rounded once; the rest is small.
    V s0 = coef::sin_poly[0];
    V rest = (((c3e + rh * ze) * s0) + (c3 * z) * horner_from<1>(z, coef::sin_poly)) + rl * (1.0 - 0.5 * z);
    SinCos<V> sc{rh, c3 * s0 + rest, V(0.0), V(0.0)};
    V h = 0.5 * z;
    sc.c_hi = 1.0 - h;
    sc.c_lo = (((1.0 - sc.c_hi) - h) - 0.5 * ze) + ((z * z) * horner(z, coef::cos_poly) - rh * rl);
    return sc;
}

// sin r or cos r by the quadrant, with the sign of quadrants 2 and 3.
template <class V> VANTU_LANE_INLINE V quadrant_value(const SinCos<V>& sc, IntOf<V> q) {
    using I = IntOf<V>;
    V v = select(bit0_set<V>(q), sc.c_hi + sc.c_lo, sc.s_hi + sc.s_lo);
    return as_double(as_int(v) ^ shl<62>(q & I(2)));
}

// sin x: 0.65 ulp measured (cos 0.65, tan 0.74); sin x = x below 2^-27 (keeps -0 and subnormals exact).
template <class V> V v_sin(V x) {
    Reduced<V> red = trig_reduce(x);
    V r = quadrant_value(sincos_poly(red.rh, red.rl), red.q);
    return select(lt(abs_(x), V(0x1p-27)), x, r);
}

// cos x = sin(x + pi/2): the quadrant moves by one.
template <class V> V v_cos(V x) {
    using I = IntOf<V>;
    Reduced<V> red = trig_reduce(x);
    return quadrant_value(sincos_poly(red.rh, red.rl), red.q + I(1));
}

// tan x = sin r / cos r, or -cos r / sin r in odd quadrants, the quotient of
// two double-doubles rounded once.
template <class V> V v_tan(V x) {
    Reduced<V> red = trig_reduce(x);
    SinCos<V> sc = sincos_poly(red.rh, red.rl);
    V s_hi, s_lo, c_hi, c_lo;    // normalised: the tails of sincos_poly reach a few percent
    fast_two_sum(sc.s_hi, sc.s_lo, s_hi, s_lo);
    fast_two_sum(sc.c_hi, sc.c_lo, c_hi, c_lo);
    auto odd = bit0_set<V>(red.q);
    V n_hi = select(odd, -c_hi, s_hi);
    V n_lo = select(odd, -c_lo, s_lo);
    V d_hi = select(odd, s_hi, c_hi);
    V d_lo = select(odd, s_lo, c_lo);
    V t = n_hi / d_hi;
    V p, pe;
    two_prod(t, d_hi, p, pe);
    V rem = (((n_hi - p) - pe) + n_lo) - t * d_lo;
    V r = t + rem / d_hi;
    return select(lt(abs_(x), V(0x1p-27)), x, r);
}

// -- Arctangent, arcsine, arccosine, two-argument arctangent ----------------------
// All four go through angle_dd: atan(n / d) for n, d >= 0 as a double-double.
// t = min(n, d) / max(n, d) in [0, 1] (a double-double quotient), c = i/16
// the nearest sixteenth, atan t = atan c + atan u with u = (t - c)/(1 + t c),
// |u| <= 1/32, atan u = u + u^3 p(u^2) of degree 5; when n > d the angle is
// pi/2 - atan t. The table holds atan(i/16) and pi/2 - atan(i/16) as head and
// tail, and the head is added to u exactly.

template <class V> VANTU_LANE_INLINE void angle_dd(V nh, V nl, V dh, V dl, V& hi, V& lo) {
    using I = IntOf<V>;
    auto inv = lt(dh, nh);
    V th, tl;
    dd_div(select(inv, dh, nh), select(inv, dl, nl), select(inv, nh, dh), select(inv, nl, dl), th, tl);
    V ts = th * 16.0 + k_round_shift;
    V c = (ts - k_round_shift) * 0.0625;
    // The mask keeps a NaN's garbage index inside the table.
    I idx = ((as_int(ts) - as_int(V(k_round_shift))) & I(31)) | select_int<V>(inv, I(32), I(0));
    V uh0, ul0, ph, pe, d2h, d2l, uh, ul;
    two_sum(th - c, tl, uh0, ul0);                       // th - c exact (Sterbenz or c = 0)
    two_prod(th, c, ph, pe);
    two_sum(V(1.0), ph, d2h, d2l);
    dd_div(uh0, ul0, d2h, d2l + (pe + tl * c), uh, ul);
    V z = uh * uh;
    V tail = ul + (uh * z) * horner(z, coef::atan_poly);
    V sign = select(inv, V(-1.0), V(1.0));
    V e;
    two_sum(lookup(coef::atan_table_hi, idx), sign * uh, hi, e);
    lo = e + (lookup(coef::atan_table_lo, idx) + sign * tail);
}

// pi - (hi + lo) rounded once, where x < 0 (its sign bit set, -0 included).
template <class V> VANTU_LANE_INLINE V reflect_if_negative(V x, V hi, V lo) {
    auto neg = lt(copysign_(V(1.0), x), V(0.0));
    V s, e;
    two_sum(V(coef::pi_hi), -hi, s, e);
    return select(neg, s + (e + (coef::pi_lo - lo)), hi + lo);
}

// atan x: 0.50 ulp measured; atan x = x below 2^-27.
template <class V> V v_atan(V x) {
    V a = abs_(x);
    V hi, lo;
    angle_dd(select(lt(V(0x1p60), a), V(0x1p60), a), V(0.0), V(1.0), V(0.0), hi, lo);
    V r = select(lt(a, V(0x1p-27)), a, hi + lo);
    return select(is_nan(x), x + x, copysign_(r, x));
}

// sqrt(1 - a^2) as a double-double for 0 <= a <= 1.
template <class V> VANTU_LANE_INLINE void cosine_of_sine(V a, V& sh, V& sl) {
    V p, pe, wh, wl;
    two_prod(a, a, p, pe);
    two_sum(V(1.0), -p, wh, wl);
    sqrt_dd(wh, wl - pe, sh, sl);
}

// asin x = atan(a / sqrt(1 - a^2)); NaN outside [-1, 1], x itself below 2^-27.
template <class V> V v_asin(V x) {
    V a = abs_(x);
    V ac = select(lt(V(1.0), a), V(1.0), a);
    V sh, sl, hi, lo;
    cosine_of_sine(ac, sh, sl);
    angle_dd(ac, V(0.0), sh, sl, hi, lo);
    V r = select(lt(a, V(0x1p-27)), a, hi + lo);
    r = select(lt(V(1.0), a), V(k_nan), copysign_(r, x));
    return select(is_nan(x), x + x, r);
}

// acos x = atan(sqrt(1 - a^2) / a), reflected to pi - angle for x < 0.
template <class V> V v_acos(V x) {
    V a = abs_(x);
    V ac = select(lt(V(1.0), a), V(1.0), a);
    V sh, sl, hi, lo;
    cosine_of_sine(ac, sh, sl);
    angle_dd(sh, sl, ac, V(0.0), hi, lo);
    V r = select(lt(V(1.0), a), V(k_nan), reflect_if_negative(x, hi, lo));
    return select(is_nan(x), x + x, r);
}

// atan2(y, x): both scaled by one power of two so the larger is in [1, 2)
// (infinities first become 1 and finite partners 0, which gives Annex F's
// pi/4, pi/2 and 0 cases; a subnormal larger one counts as 2^-1022), the angle of the first quadrant from angle_dd,
// reflected for x < 0 or -0, with the sign of y.
template <class V> V v_atan2(V y, V x) {
    using I = IntOf<V>;
    V ay = abs_(y), ax = abs_(x);
    auto any_inf = m_or(eq(ay, V(k_inf)), eq(ax, V(k_inf)));
    ay = select(any_inf, select(eq(ay, V(k_inf)), V(1.0), V(0.0)), ay);
    ax = select(any_inf, select(eq(ax, V(k_inf)), V(1.0), V(0.0)), ax);
    V big = select(lt(ay, ax), ax, ay);
    big = select(lt(big, V(0x1p-1022)), V(0x1p-1022), big);
    // 2^(1024 - biased exponent of big): big lands in [2, 4), subnormals below.
    V scale = as_double(I(0x7ff0000000000000ull) - (as_int(big) & I(0x7ff0000000000000ull)));
    V n = ay * scale, d = ax * scale;
    V hi, lo;
    angle_dd(n, V(0.0), d, V(0.0), hi, lo);
    auto zero = m_and(eq(ay, V(0.0)), eq(ax, V(0.0)));
    hi = select(zero, V(0.0), hi);
    lo = select(zero, V(0.0), lo);
    V r = copysign_(reflect_if_negative(x, hi, lo), y);
    return select(m_or(is_nan(x), is_nan(y)), x + y, r);
}

// -- Inverse hyperbolic functions ----------------------------------------------------
// Written as log(1 + v) with v a double-double built without cancellation, so
// log1p_dd rounds once: asinh a = log1p(a + a^2 / (1 + sqrt(1 + a^2))),
// acosh x = log1p(t + sqrt(t (t + 2))) with t = x - 1, atanh a =
// log1p(2a / (1 - a)) / 2. Past 2^28, asinh a and acosh a are log a + ln 2 (the
// neglected 1/(4a^2) is below 2^-58 of the result).

// log(a) + ln 2 rounded once, for finite a >= 2^28.
template <class V> VANTU_LANE_INLINE V log_twice(V a) {
    V hi, lo, s, e;
    log_core(a, hi, lo);
    two_sum(hi, V(coef::log_ln2_hi), s, e);
    return s + (e + (lo + coef::log_ln2_lo));
}

template <class V> V v_asinh(V x) {
    V a = abs_(x);
    V am = select(lt(V(0x1p28), a), V(1.0), a);     // the small-argument path's own range
    V p, pe, wh, wl, sh, sl, dh, dl, th, tl, vh, vl;
    two_prod(am, am, p, pe);
    two_sum(V(1.0), p, wh, wl);
    sqrt_dd(wh, wl + pe, sh, sl);
    two_sum(V(1.0), sh, dh, dl);
    dd_div(p, pe, dh, dl + sl, th, tl);
    two_sum(am, th, vh, vl);
    V small = log1p_dd(vh, vl + tl);
    V big = 0.0;
    if (any(lt(V(0x1p28), a))) big = log_twice(select(lt(V(0x1p28), a), a, V(0x1p28)));
    V r = select(lt(V(0x1p28), a), big, small);
    r = select(eq(a, V(k_inf)), a, select(lt(a, V(0x1p-27)), a, r));
    return select(is_nan(x), x + x, copysign_(r, x));
}

template <class V> V v_acosh(V x) {
    V xm = select(lt(V(0x1p28), x), V(1.0), select(lt(x, V(1.0)), V(1.0), x));
    V t = xm - 1.0;                                    // exact: 1 is a multiple of an ulp of xm
    V t2h, t2l, p, pe, sh, sl, vh, vl;
    two_sum(t, V(2.0), t2h, t2l);
    two_prod(t, t2h, p, pe);
    sqrt_dd(p, pe + t * t2l, sh, sl);
    two_sum(t, sh, vh, vl);
    V small = log1p_dd(vh, vl + sl);
    V big = 0.0;
    if (any(lt(V(0x1p28), x))) big = log_twice(select(lt(V(0x1p28), x), x, V(0x1p28)));
    V r = select(lt(V(0x1p28), x), big, small);
    r = select(eq(x, V(k_inf)), x, r);
    r = select(lt(x, V(1.0)), V(k_nan), r);
    return select(is_nan(x), x + x, r);
}

template <class V> V v_atanh(V x) {
    V a = abs_(x);
    V am = select(lt(a, V(1.0)), a, V(0.5));
    V dh, dl, wh, wl;
    two_sum(V(1.0), -am, dh, dl);
    dd_div(am + am, V(0.0), dh, dl, wh, wl);
    V r = 0.5 * log1p_dd(wh, wl);
    r = select(lt(a, V(0x1p-27)), a, r);
    r = select(eq(a, V(1.0)), V(k_inf), r);
    r = select(lt(V(1.0), a), V(k_nan), r);
    return select(is_nan(x), x + x, copysign_(r, x));
}

// -- Cube root, hypotenuse -------------------------------------------------------------
// cbrt: |x| = 2^(3k + j) m with m in [1, 2), j in {0, 1, 2}; a degree-5
// polynomial gives cbrt m, a table 2^(j/3), one Newton step in double brings
// y to about 2^-50, and a last Newton step with the residual y^3 - 2^j m
// computed exactly rounds once.

template <class V> V v_cbrt(V x) {
    using I = IntOf<V>;
    V a = abs_(x);
    auto sub = lt(a, V(0x1p-1022));
    V as = select(sub, a * 0x1p54, a);
    I bits = as_int(as);
    V e = (as_double(shr<52>(bits) | I(0x4330000000000000ull)) - (0x1p52 + 1023.0)) - select(sub, V(54.0), V(0.0));
    V m = as_double((bits & I(0x000fffffffffffffull)) | I(0x3ff0000000000000ull));
    V kt = (e * (1.0 / 3.0) - (1.0 / 3.0)) + k_round_shift;  // floor(e / 3), as an integer in the pattern
    V k = kt - k_round_shift;
    V j = e - 3.0 * k;                                          // 0, 1 or 2
    V jt = j + k_round_shift;
    I ji = (as_int(jt) - as_int(V(k_round_shift))) & I(3);
    V target = m * lookup(coef::cbrt_pow2, ji);                 // 2^j m, exact
    V y = horner(m, coef::cbrt_poly) * lookup(coef::cbrt_root2, ji);
    y = y - (y - target / (y * y)) * (1.0 / 3.0);
    V s, se, c, ce;
    two_prod(y, y, s, se);
    two_prod(s, y, c, ce);
    V residual = ((c - target) + ce) + se * y;
    y = y - residual / (3.0 * s);
    I ki = (as_int(kt) - as_int(V(k_round_shift))) + I(1023);
    V r = y * as_double(shl<52>(ki));
    auto pass = m_or(eq(a, V(0.0)), m_not(lt(a, V(k_inf))));   // 0, inf, NaN
    return select(pass, x + x, copysign_(r, x));
}

// hypot: both scaled by 2^-600 above 2^500 or by 2^600 below 2^-500 (the
// larger decides), the sum of squares as a double-double, its square root
// rounded once and scaled back. Annex F: an infinity wins over a NaN.
template <class V> V v_hypot(V x, V y) {
    V ax = abs_(x), ay = abs_(y);
    V big = select(lt(ay, ax), ax, ay);
    V down = select(lt(V(0x1p500), big), V(0x1p-600), select(lt(big, V(0x1p-500)), V(0x1p600), V(1.0)));
    V up = select(lt(V(0x1p500), big), V(0x1p600), select(lt(big, V(0x1p-500)), V(0x1p-600), V(1.0)));
    V sx = ax * down, sy = ay * down;
    V px, pxe, py, pye, wh, wl, sh, sl;
    two_prod(sx, sx, px, pxe);
    two_prod(sy, sy, py, pye);
    two_sum(px, py, wh, wl);
    sqrt_dd(wh, wl + (pxe + pye), sh, sl);
    V r = (sh + sl) * up;
    r = select(m_or(is_nan(x), is_nan(y)), x + y, r);
    return select(m_or(eq(ax, V(k_inf)), eq(ay, V(k_inf))), V(k_inf), r);
}

// -- Power -----------------------------------------------------------------------------
// x^y = e^(y log|x|): log|x| from log_core_precise as a double-double, the
// product with y split exactly, and its tail fed into the exponential's
// reduced argument, so only the final rounding and the exponential's
// polynomial remain. The sign and Annex F's many special cases are selects.

template <class V> V v_pow(V x, V y) {
    using I = IntOf<V>;
    V ax = abs_(x), ay = abs_(y);
    V lh, ll, zh, zl0;
    log_core_precise(ax, lh, ll);
    two_prod(y, lh, zh, zl0);
    auto in_range = m_and(lt(V(-746.0), zh), lt(zh, V(710.0)));
    V zl = select(in_range, zl0 + y * ll, V(0.0));
    V zc = select(lt(zh, V(-746.0)), V(-746.0), select(lt(V(710.0), zh), V(710.0), zh));
    V r = exp_scaled(zc, I(0), zl);
    // The special cases below leave r alone for x in (0, inf) other than 1
    // and a finite y other than 0 (NaNs fail every comparison): they run only
    // where some lane needs them.
    auto ordinary = m_and(m_and(lt(V(0.0), x), lt(x, V(k_inf))),
                          m_and(m_and(lt(ay, V(k_inf)), m_not(eq(y, V(0.0)))), m_not(eq(x, V(1.0)))));
    if (!any(m_not(ordinary))) return r;

    // Integer and odd-integer y: below 2^52, y + 2^52 rounds to an integer
    // whose parity is the last pattern bit; from 2^52 on every y is an integer,
    // odd only below 2^53 with its own last bit set.
    auto below52 = lt(ay, V(0x1p52));
    V shifted = ay + 0x1p52;
    auto is_int = m_or(m_not(below52), eq(shifted - 0x1p52, ay));
    auto odd = m_and(m_and(is_int, lt(ay, V(0x1p53))), bit0_set<V>(as_int(select(below52, shifted, ay))));
    auto negative = lt(x, V(0.0));
    r = select(m_and(negative, odd), -r, r);
    r = select(m_and(m_and(negative, m_not(is_int)), lt(ax, V(k_inf))), V(k_nan), r);

    auto y_neg = lt(y, V(0.0));
    // x = +-0: y < 0 gives an infinity, y > 0 a zero; signed by x for odd y.
    V zero_r = select(y_neg, V(k_inf), V(0.0));
    zero_r = select(odd, copysign_(zero_r, x), zero_r);
    r = select(eq(ax, V(0.0)), zero_r, r);
    // x = +-inf: the reverse.
    V inf_r = select(y_neg, V(0.0), V(k_inf));
    inf_r = select(m_and(odd, negative), -inf_r, inf_r);
    r = select(eq(ax, V(k_inf)), inf_r, r);
    // y = +-inf: 1 on |x| = 1, else 0 or inf by which side of 1 |x| lies.
    auto grows = m_or(m_and(lt(ax, V(1.0)), y_neg), m_and(lt(V(1.0), ax), m_not(y_neg)));
    V yinf_r = select(grows, V(k_inf), V(0.0));
    yinf_r = select(eq(ax, V(1.0)), V(1.0), yinf_r);
    r = select(eq(ay, V(k_inf)), yinf_r, r);
    r = select(m_or(is_nan(x), is_nan(y)), x + y, r);
    return select(m_or(eq(y, V(0.0)), eq(x, V(1.0))), V(1.0), r);
}

// -- Remainder ------------------------------------------------------------------------
// fmod is exact: while r >= a, subtract the a 2^k that lies in (r/2, r]
// (built by giving a's significand r's exponent, halved if it came out above
// r); the difference is exact and k falls each round, so the loop ends after
// at most the exponent difference. It runs while any lane still works;
// finished lanes keep their value, so no lane's bits depend on another's. A
// divisor below 2^-969 takes two passes scaled by 2^54 so that every a 2^k
// stays normal: fmod(x, a 2^54) first, then fmod(r 2^54, a 2^54) / 2^54.

template <class V> VANTU_LANE_INLINE V fmod_normal(V r, V a) {
    using I = IntOf<V>;
    auto active = le(a, r);
    while (any(active)) {
        V t = as_double((as_int(a) & I(0x000fffffffffffffull)) | (as_int(r) & I(0x7ff0000000000000ull)));
        t = select(lt(r, t), t * 0.5, t);
        r = select(active, r - t, r);
        active = le(a, r);
    }
    return r;
}

template <class V> V v_fmod(V x, V y) {
    V ax = abs_(x), ay = abs_(y);
    auto invalid = m_or(m_or(eq(ay, V(0.0)), eq(ax, V(k_inf))), m_or(is_nan(x), is_nan(y)));
    auto small = lt(ay, V(0x1p-969));
    V a = select(invalid, V(1.0), ay);
    V r = select(invalid, V(0.0), ax);
    r = fmod_normal(r, select(small, a * 0x1p54, a));
    V scale = select(small, V(0x1p54), V(1.0));
    r = fmod_normal(r * scale, a * scale) * (1.0 / scale);
    return select(invalid, select(m_or(is_nan(x), is_nan(y)), x + y, V(k_nan)), copysign_(r, x));
}

// -- Error function, complementary error function --------------------------------------
// |x| < 1/2: erf x = x (2/sqrt(pi) + z q(z)), z = x^2, with x 2/sqrt(pi)
// split exactly. From a = |x| = 0.5 on, erfc a = e^(-a^2) K(a) / a with K(a) =
// a e^(a^2) erfc(a), a slowly varying function fitted piecewise (intervals of
// width 1/2 up to 6, then one in w = 1/a^2); a^2 is split exactly and its tail
// fed into the exponential's reduced argument, and K / a is a double-double
// quotient multiplied into the exponential's parts before the one rounding.
// erf x = 1 - erfc a from 0.5 on (signed; erfc a as a double-double, so the
// difference rounds once), erfc x = 1 - erf x below 0.5 and 2 - erfc a for
// x <= -0.5.

// erf x as hi + lo for |x| <= 1/2.
template <class V> VANTU_LANE_INLINE void erf_small(V x, V& hi, V& lo) {
    V z = x * x;
    V pe;
    two_prod(x, V(coef::erf_c0_hi), hi, pe);
    lo = pe + x * (coef::erf_c0_lo + z * horner(z, coef::erf_poly));
}

// e^(x + x_lo) (mh + ml) = 2^(kp - 2048) (p + lo), unrounded, for x in
// [-790, 0] and mh + ml in [2^-6, 1].
template <class V> struct ScaledSum {
    V p, lo;
    IntOf<V> kp;
};

template <class V> VANTU_LANE_INLINE ScaledSum<V> exp_times(V x, V x_lo, V mh, V ml) {
    ExpParts<V> e = exp_reduce(x, x_lo);
    ScaledSum<V> r{V(0.0), V(0.0), e.kp};
    V pe;
    two_prod(e.t_hi, mh, r.p, pe);
    r.lo = pe + (e.t_hi * ml + (e.t_lo + e.t_hi * ((e.r_hi + e.r_lo) + e.q)) * mh);
    return r;
}

// erfc a for a >= 0.5 as a ScaledSum; erfc(0.5) below 0.5.
template <class V> VANTU_LANE_INLINE ScaledSum<V> erfc_parts(V a) {
    using I = IntOf<V>;
    // Clamped to [0.5, 28], a NaN to 0.5, so that the index stays in the tables.
    V ac = select(le(V(0.5), a), select(lt(V(28.0), a), V(28.0), a), V(0.5));
    // Interval floor(2 a) - 1, the last one (11) from a = 6 on.
    V s = select(lt(V(6.0), ac), V(12.0), ac + ac);
    V q = (s + k_round_shift) - k_round_shift;
    V fl = select(lt(s, q), q - 1.0, q);
    I idx = (as_int(fl + k_round_shift) - as_int(V(k_round_shift))) - I(1);
    V v = ac - lookup(coef::erfc_centre, idx);
    if (any(m_not(lt(ac, V(6.0))))) {
        V t = 1.0 / ac;
        v = select(lt(ac, V(6.0)), v, t * t);
    }
    V p = lookup(coef::erfc_poly[14], idx);
    for (int k = 13; k >= 0; --k) p = p * v + lookup(coef::erfc_poly[k], idx);
    V kh, kl, mh, ml, sq, sqe;
    fast_two_sum(lookup(coef::erfc_head, idx), lookup(coef::erfc_tail, idx) + v * p, kh, kl);
    dd_div(kh, kl, ac, V(0.0), mh, ml);
    two_prod(ac, ac, sq, sqe);
    return exp_times(-sq, -sqe, mh, ml);
}

// erfc a rounded once (0 from about 27.3 on, and for +inf); below 2^-1022 the
// scaling takes two exact steps so that the rounding to the subnormal grid is
// the second of two.
template <class V> VANTU_LANE_INLINE V erfc_large(V a) {
    using I = IntOf<V>;
    ScaledSum<V> e = erfc_parts(a);
    I k1 = shr<1>(e.kp);
    I k2 = e.kp - k1;
    return ((e.p + e.lo) * pow2_from_biased<V>(k1 - I(1))) * pow2_from_biased<V>(k2 - I(1));
}

// erf a = 1 - erfc a rounded once, for a >= 0.5 (1 from about 5.9 on).
template <class V> VANTU_LANE_INLINE V erf_large(V a) {
    using I = IntOf<V>;
    ScaledSum<V> e = erfc_parts(select(lt(V(6.0), a), V(6.0), a));
    V scale = pow2_from_biased<V>(e.kp - I(2048 - 1023));       // exact: erfc 6 is far above 2^-1022
    V s, err;
    two_sum(V(1.0), -(e.p * scale), s, err);
    return s + (err - e.lo * scale);
}

template <class V> V v_erf(V x) {
    V a = abs_(x);
    auto small = lt(a, V(0.5));
    // Below 2^-960 the exact product's error term would underflow: the
    // argument is scaled up by 2^64 and the result back down.
    auto tiny = lt(a, V(0x1p-960));
    V hi, lo;
    erf_small(select(small, select(tiny, x * 0x1p64, x), V(0.0)), hi, lo);
    V r = select(tiny, (hi + lo) * 0x1p-64, hi + lo);
    if (any(m_not(small))) r = select(small, r, copysign_(erf_large(a), x));
    r = select(eq(x, V(0.0)), x, r);
    return select(is_nan(x), x + x, r);
}

template <class V> V v_erfc(V x) {
    V a = abs_(x);
    auto small = lt(a, V(0.5));
    V hi, lo, s, e;
    erf_small(select(small, x, V(0.0)), hi, lo);
    two_sum(V(1.0), -hi, s, e);
    V r = s + (e - lo);
    if (any(m_not(small))) {
        V big = erfc_large(a);
        r = select(small, r, select(lt(x, V(0.0)), 2.0 - big, big));
    }
    return select(is_nan(x), x + x, r);
}

// -- Log gamma, gamma --------------------------------------------------------------------
// For y > 0: y is moved to z = y + n >= 8 (n <= 8) with P = y (y + 1) ...
// (y + n - 1), all as double-doubles, and log gamma(y) = (z - 1/2) log z - z +
// log(2 pi)/2 + S(1/z) - log P, Stirling's series S fitted as a polynomial;
// every term is a double-double, so the sum holds about 2^-70 absolute.
// Near the zeros at 1 and 2 (|y - 1| or |y - 2| below 1/32) the Taylor series
// around them gives the relative accuracy the cancellation would lose. For
// x < 0 the reflection gamma(x) gamma(-x) = -pi / (x sin(pi x)) gives
// log |gamma(x)| = log pi - log |x sin(pi x)| - log gamma(-x), with sin(pi x)
// from Taylor series on an exactly reduced argument. gamma is
// e^(log |gamma|) with its sign, the double-double fed to the exponential.

// (ph + pl) = (ah + al) (bh + bl), about 2^-100 relative.
template <class V> VANTU_LANE_INLINE void dd_mul(V ah, V al, V bh, V bl, V& ph, V& pl) {
    V p, e;
    two_prod(ah, bh, p, e);
    fast_two_sum(p, e + (ah * bl + al * bh), ph, pl);
}

// log(h + l) as a double-double for h > 0, |l| below an ulp or so of h.
template <class V> VANTU_LANE_INLINE void log_dd(V h, V l, V& hi, V& lo) {
    log_core_precise(h, hi, lo);
    lo = lo + l / h;
}

// log gamma(y) as hi + lo for y in [2^-60, 2^52].
template <class V> VANTU_LANE_INLINE void lgamma_positive(V y, V& hi, V& lo) {
    V ph = 1.0, pl = 0.0, zh = y, zl = 0.0;
    for (int i = 0; i < 8; ++i) {
        auto m = lt(zh, V(8.0));
        if (!any(m)) break;   // every lane has arrived; further rounds would change none
        V nh, nl, sh, sl;
        dd_mul(ph, pl, zh, zl, nh, nl);
        ph = select(m, nh, ph);
        pl = select(m, nl, pl);
        two_sum(zh, V(1.0), sh, sl);
        fast_two_sum(sh, sl + zl, nh, nl);
        zh = select(m, nh, zh);
        zl = select(m, nl, zl);
    }
    V lh, ll, ah, al, bh, bl, ch, cl, th, tl, sh, se, dh, dl, gh, gl, e;
    log_dd(zh, zl, lh, ll);
    dd_mul(zh - 0.5, zl, lh, ll, ah, al);                     // zh - 0.5 exact for zh >= 8
    two_sum(ah, -zh, bh, bl);
    bl = bl + (al - zl);
    two_sum(bh, V(coef::half_log_2pi_hi), ch, cl);
    cl = cl + (bl + coef::half_log_2pi_lo);
    dd_div(V(1.0), V(0.0), zh, zl, th, tl);
    V u = th * th;
    two_prod(th, V(coef::twelfth_hi), sh, se);
    V s_lo = se + (tl * coef::twelfth_hi + th * (coef::twelfth_lo + u * horner(u, coef::stirling_poly)));
    two_sum(ch, sh, dh, dl);
    dl = dl + (cl + s_lo);
    hi = dh;
    lo = dl;
    if (any(lt(y, V(8.0)))) {      // P = 1 elsewhere, and subtracting its logarithm 0 changes nothing
        log_dd(ph, pl, gh, gl);
        two_sum(dh, -gh, hi, e);
        lo = e + (dl - gl);
    }
}

// t (c1 + t p(t)) rounded once, the leading product split exactly.
template <class V, std::size_t N>
VANTU_LANE_INLINE V taylor_near_zero(V t, double c1_hi, double c1_lo, const double (&c)[N]) {
    V p, pe;
    two_prod(t, V(c1_hi), p, pe);
    return p + (pe + t * (c1_lo + t * horner(t, c)));
}

// (sh + sl) = (ah + al) + (bh + bl).
template <class V> VANTU_LANE_INLINE void dd_add(V ah, V al, V bh, V bl, V& sh, V& sl) {
    V s, e;
    two_sum(ah, bh, s, e);
    fast_two_sum(s, e + (al + bl), sh, sl);
}

// The series hi[0] + lo[0] + z (hi[1] + lo[1] + ... + z^H tail(zh)) for a
// double-double z, the first H coefficients as double-doubles.
template <class V, std::size_t H, std::size_t N>
VANTU_LANE_INLINE void dd_series(V zh, V zl, const double (&hi)[H], const double (&lo)[H], const double (&tail)[N],
                                 V& rh, V& rl) {
    rh = horner(zh, tail);
    rl = 0.0;
    for (std::size_t k = H; k-- > 0;) {
        V ph, pl;
        dd_mul(zh, zl, rh, rl, ph, pl);
        dd_add(V(hi[k]), V(lo[k]), ph, pl, rh, rl);
    }
}

// |sin(pi a)| as a double-double (about 2^-70 relative) and its sign, for
// finite a >= 0 below 2^52: a = k + r with k the nearest integer (a + 2^52
// rounds to it, its parity the last pattern bit) and |r| <= 1/2, both exact;
// sin(pi |r|) or, past 1/4, cos(pi (1/2 - |r|)), from their Taylor series in
// u^2. `negative` is set where sin(pi a) < 0 (r < 0 or k odd, not both).
template <class V> VANTU_LANE_INLINE void sin_pi(V a, V& sh, V& sl, MaskOf<V>& negative) {
    V t = a + 0x1p52;
    V r = a - (t - 0x1p52);
    V ar = abs_(r);
    auto far = lt(V(0.25), ar);
    V u = select(far, 0.5 - ar, ar);                   // exact
    V zh, zl, s_h, s_l, c_h, c_l;
    two_prod(u, u, zh, zl);
    dd_series(zh, zl, coef::sinpi_hi, coef::sinpi_lo, coef::sinpi_poly, s_h, s_l);
    dd_mul(u, V(0.0), s_h, s_l, s_h, s_l);
    dd_series(zh, zl, coef::cospi_hi, coef::cospi_lo, coef::cospi_poly, c_h, c_l);
    sh = select(far, c_h, s_h);
    sl = select(far, c_l, s_l);
    auto odd = bit0_set<V>(as_int(t));
    auto r_neg = lt(r, V(0.0));
    negative = m_or(m_and(r_neg, m_not(odd)), m_and(m_not(r_neg), odd));
}

template <class V> struct GammaLog {
    V hi, lo;                 // log |gamma(x)|
    MaskOf<V> negative;       // gamma(x) < 0
};

// log |gamma(x)| for finite x with 2^-60 <= |x| < 2^52, x not a non-positive
// integer (other lanes get values that are not used). `cap` bounds the
// argument of the positive part (2^52 for lgamma, 200 for tgamma, whose
// result has long overflowed or underflowed there).
template <class V> VANTU_LANE_INLINE GammaLog<V> lgamma_parts(V x, double cap) {
    V a = abs_(x);
    V y = select(lt(V(cap), a), V(cap), select(lt(a, V(0x1p-60)), V(0x1p-60), a));
    GammaLog<V> g;
    lgamma_positive(y, g.hi, g.lo);
    auto neg = lt(x, V(0.0));
    g.negative = lt(V(1.0), V(0.0));
    if (any(neg)) {
        V sh, sl, ph, pl, qh, ql, rh, rl, s, e;
        MaskOf<V> sin_negative;
        V an = select(m_and(neg, lt(a, V(0x1p52))), a, V(0.5));
        sin_pi(an, sh, sl, sin_negative);
        dd_mul(an, V(0.0), sh, sl, ph, pl);
        log_dd(ph, pl, qh, ql);
        two_sum(V(coef::log_pi_hi), -qh, rh, rl);
        rl = rl + (coef::log_pi_lo - ql);
        two_sum(rh, -g.hi, s, e);
        e = e + (rl - g.lo);
        g.hi = select(neg, s, g.hi);
        g.lo = select(neg, e, g.lo);
        g.negative = m_and(neg, m_not(sin_negative));   // gamma(x) = -pi / (a sin(pi a) gamma(a))
    }
    return g;
}

// Whether x is an integer (every x from 2^52 on is).
template <class V> VANTU_LANE_INLINE MaskOf<V> is_integer(V x) {
    V a = abs_(x);
    return m_or(m_not(lt(a, V(0x1p52))), eq((a + 0x1p52) - 0x1p52, a));
}

template <class V> V v_lgamma(V x) {
    V a = abs_(x);
    GammaLog<V> g = lgamma_parts(x, 0x1p52);
    V r = g.hi + g.lo;
    V t1 = x - 1.0, t2 = x - 2.0;                               // exact near 1 and 2
    auto near1 = lt(abs_(t1), V(0.03125));
    auto near2 = lt(abs_(t2), V(0.03125));
    if (any(m_or(near1, near2))) {
        r = select(near1, taylor_near_zero(t1, coef::lgamma1_c1_hi, coef::lgamma1_c1_lo, coef::lgamma1_poly), r);
        r = select(near2, taylor_near_zero(t2, coef::lgamma2_c1_hi, coef::lgamma2_c1_lo, coef::lgamma2_poly), r);
    }
    // Past 2^52 (integers; gamma overflows long before): a (log a - 1), the
    // neglected terms below 2^-50 of it. lh - 1 is exact; the product is split
    // exactly on a 2^-64 a that cannot overflow, and scaled back exactly.
    auto huge = lt(V(0x1p52), a);
    if (any(huge)) {
        V lh, ll, as = select(huge, a, V(0x1p52)) * 0x1p-64, p, pe;
        log_core(as * 0x1p64, lh, ll);
        two_prod(as, lh - 1.0, p, pe);
        r = select(huge, (p + (pe + as * ll)) * 0x1p64, r);
    }
    if (any(lt(a, V(0x1p-60)))) r = select(lt(a, V(0x1p-60)), -v_log(a), r);
    r = select(m_and(m_not(lt(V(0.0), x)), is_integer(x)), V(k_inf), r);   // poles: 0 and the negative integers
    r = select(eq(a, V(k_inf)), V(k_inf), r);
    return select(is_nan(x), x + x, r);
}

template <class V> V v_tgamma(V x) {
    using I = IntOf<V>;
    V a = abs_(x);
    GammaLog<V> g = lgamma_parts(x, 200.0);
    V hi = select(lt(V(710.0), g.hi), V(710.0), select(lt(g.hi, V(-790.0)), V(-790.0), g.hi));
    V r = exp_scaled(hi, I(0), g.lo);
    r = select(g.negative, -r, r);
    if (any(lt(a, V(0x1p-60)))) r = select(lt(a, V(0x1p-60)), 1.0 / x, r);
    r = select(m_and(lt(x, V(0.0)), is_integer(x)), V(k_nan), r);   // -inf included
    r = select(eq(x, V(k_inf)), x, r);
    return select(is_nan(x), x + x, r);
}

}  // namespace vantu::math::VANTU_MATH_FORM
