#!/usr/bin/env python3
"""Generate src/math/coefficients.hpp: the tables, split constants and
polynomial coefficients of the elementary functions.

Everything in that header is computed here with mpmath at high precision:

- minimax polynomials, fitted by a Remez exchange on the reduced interval of
  each function, then rounded to double (the printed error bound is measured
  with the rounded coefficients);
- the tables of the exponential (2^(j/128) as a head and a tail) and of the
  logarithm (short centres F, 1/F, log F as a head on a 2^-43 grid and a tail);
- constants split into parts whose products with small integers are exact
  (ln 2 / 128, ln 2, pi / 2);
- the binary expansion of 2/pi for the reduction of huge arguments.

    python3 tools/gen_math_coefficients.py           # rewrite the header
    python3 tools/gen_math_coefficients.py --check   # fail if it is stale
"""

import argparse
import pathlib
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 80

HEADER = pathlib.Path(__file__).resolve().parent.parent / "src" / "math" / "coefficients.hpp"


# -- Rounding helpers -----------------------------------------------------------

def dbl(x):
    """Round an mpf to the nearest double."""
    return float(mpf(x))


def round_bits(x, bits):
    """Round x to `bits` significant bits (a double with trailing zeros)."""
    x = mpf(x)
    if x == 0:
        return 0.0
    e = int(mpmath.floor(mpmath.log(abs(x), 2)))
    scale = mpf(2) ** (bits - 1 - e)
    return float(mpmath.nint(x * scale) / scale)


def round_grid(x, step_exp):
    """Round x to a multiple of 2^step_exp."""
    scale = mpf(2) ** (-step_exp)
    return float(mpmath.nint(mpf(x) * scale) / scale)


def hexf(x):
    return float(x).hex()


# -- Remez exchange -------------------------------------------------------------

def remez(g, a, b, deg, iterations=14, grid=3000):
    """Coefficients c[0..deg] minimising max |g(x) - sum c_i x^i| on [a, b]."""
    a, b = mpf(a), mpf(b)
    n = deg + 2
    nodes = [(a + b) / 2 - (b - a) / 2 * mpmath.cos(mpmath.pi * j / (n - 1)) for j in range(n)]
    dense = [(a + b) / 2 - (b - a) / 2 * mpmath.cos(mpmath.pi * j / (grid - 1)) for j in range(grid)]
    gdense = [g(x) for x in dense]
    coeffs = None
    for _ in range(iterations):
        rows = [[x ** i for i in range(deg + 1)] + [(-1) ** j] for j, x in enumerate(nodes)]
        sol = mpmath.lu_solve(mpmath.matrix(rows), mpmath.matrix([g(x) for x in nodes]))
        coeffs = [sol[i] for i in range(deg + 1)]
        err = [gd - mpmath.polyval(coeffs[::-1], x) for x, gd in zip(dense, gdense)]
        # One extremum per run of equal sign, then keep n alternating ones.
        runs = []
        start = 0
        for i in range(1, grid + 1):
            if i == grid or (err[i] > 0) != (err[start] > 0):
                k = max(range(start, i), key=lambda t: abs(err[t]))
                runs.append(k)
                start = i
        while len(runs) > n:
            if abs(err[runs[0]]) < abs(err[runs[-1]]):
                runs.pop(0)
            else:
                runs.pop()
        if len(runs) < n:
            break
        nodes = [dense[k] for k in runs]
    return coeffs


def max_error(g, coeffs, a, b, points=4000):
    """Max |g(x) - p(x)| with the coefficients as given (doubles)."""
    a, b = mpf(a), mpf(b)
    worst = mpf(0)
    cs = [mpf(c) for c in coeffs][::-1]
    for j in range(points + 1):
        x = a + (b - a) * j / points
        worst = max(worst, abs(g(x) - mpmath.polyval(cs, x)))
    return worst


def series(term, x, count=60):
    return mpmath.fsum(term(k, x) for k in range(count))


# -- The functions the polynomials approximate ----------------------------------
# Each is written as a power series so that the removable singularity at 0
# costs no precision.

def exp_q(r):  # (e^r - 1 - r) / r^2
    return series(lambda k, x: x ** k / mpmath.factorial(k + 2), r, 30)


def log_q(r):  # (log(1 + r) - r) / r^2
    return series(lambda k, x: (-1) ** (k + 1) * x ** k / (k + 2), r, 60)


def sin_q(z):  # (sin(s) - s) / s^3 with z = s^2
    return series(lambda k, x: (-1) ** (k + 1) * x ** k / mpmath.factorial(2 * k + 3), z, 30)


def atan_q(z):  # (atan(s) - s) / s^3 with z = s^2
    return series(lambda k, x: (-1) ** (k + 1) * x ** k / (2 * k + 3), z, 40)


def cos_q(z):  # (cos(s) - 1 + z/2) / z^2 with z = s^2
    return series(lambda k, x: (-1) ** k * x ** k / mpmath.factorial(2 * k + 4), z, 30)


def tanh_q(z):  # (tanh(s) / s - 1) / z with z = s^2
    if z == 0:
        return mpf(-1) / 3
    s = mpmath.sqrt(z)
    return (mpmath.tanh(s) / s - 1) / z


def erf_q(z):  # (erf(s) / s - 2/sqrt(pi)) / z with z = s^2
    return 2 / mpmath.sqrt(mpmath.pi) * series(
        lambda k, x: (-1) ** (k + 1) * x ** k / (mpmath.factorial(k + 1) * (2 * k + 3)), z, 60)


def erfc_scaled(a):  # a e^(a^2) erfc(a), which tends to 1/sqrt(pi)
    return a * mpmath.exp(a * a) * mpmath.erfc(a)


def erfc_scaled_w(w):  # the same in w = 1/a^2
    if w == 0:
        return 1 / mpmath.sqrt(mpmath.pi)
    return erfc_scaled(1 / mpmath.sqrt(w))


def stirling_main(z):  # (z - 1/2) log z - z + log(2 pi) / 2
    return (z - mpf(1) / 2) * mpmath.log(z) - z + mpmath.log(2 * mpmath.pi) / 2


def stirling_q(u):  # ((log gamma(z) - stirling_main(z)) z - 1/12) / u with u = 1/z^2
    if u == 0:
        return mpf(-1) / 360
    z = 1 / mpmath.sqrt(u)
    return ((mpmath.loggamma(z) - stirling_main(z)) * z - mpf(1) / 12) / u


# -- Tables ------------------------------------------------------------------------

LOG_OFFSET = 0x3FE6900000000000   # pattern of the lowest reduced mantissa (about 0.7051)
LOG_BITS = 7                      # 128 subintervals of the reduced mantissa
LOG_GRID = -43                    # grid of the head of log F and of ln 2


def bits_to_double(u):
    import struct
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def log_table():
    entries = []
    worst_r = mpf(0)
    step = 1 << (52 - LOG_BITS)
    for i in range(1 << LOG_BITS):
        lo = mpf(bits_to_double(LOG_OFFSET + i * step))
        hi = mpf(bits_to_double(LOG_OFFSET + (i + 1) * step))
        if lo <= 1 < hi:
            centre = mpf(1)
        else:
            centre = mpf(round_grid((lo + hi) / 2, -10))
        inv = dbl(1 / centre)
        logc = mpmath.log(centre)
        head = round_grid(logc, LOG_GRID)
        tail = dbl(logc - head)
        worst_r = max(worst_r, abs(lo - centre) / centre, abs(hi - centre) / centre)
        entries.append((float(centre), inv, head, tail))
    return entries, worst_r


def two_over_pi_words(count):
    """The fraction bits of 2/pi, 64 per word, most significant first."""
    with mp.workprec(64 * count + 64):
        v = 2 / mpmath.pi
        words = []
        for _ in range(count):
            v *= mpf(2) ** 64
            w = int(mpmath.floor(v))
            words.append(w)
            v -= w
    return words


# -- Output ----------------------------------------------------------------------------

def array(name, values, per_line=2):
    lines = [f"inline constexpr double {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(hexf(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def array2(name, rows):
    """A table of rows of equal length, printed one row a line group."""
    lines = [f"inline constexpr double {name}[{len(rows)}][{len(rows[0])}] = {{"]
    for row in rows:
        lines.append("    {" + ", ".join(hexf(v) for v in row) + "},")
    lines.append("};")
    return "\n".join(lines)


def split2(x):
    """x as a double head and a double tail."""
    hi = dbl(x)
    return hi, dbl(mpf(x) - mpf(hi))


def poly(name, coeffs, note):
    return f"// {note}\n" + array(name, coeffs, per_line=1)


def scalar(name, value, note):
    return f"inline constexpr double {name} = {hexf(value)};  // {note}"


def generate():
    out = []
    notes = []

    # Exponential: x = (n / 128) ln 2 + r, |r| <= ln2 / 256.
    ln2 = mpmath.log(2)
    r_exp = ln2 / 256 * mpf("1.0001")
    exp_c = [dbl(c) for c in remez(exp_q, -r_exp, r_exp, 4)]
    notes.append(("exp_poly", max_error(exp_q, exp_c, -r_exp, r_exp)))
    t_hi = [dbl(mpf(2) ** (mpf(j) / 128)) for j in range(128)]
    t_lo = [dbl(mpf(2) ** (mpf(j) / 128) - mpf(t_hi[j])) for j in range(128)]
    ln2_128_hi = round_bits(ln2 / 128, 35)
    ln2_128_lo = dbl(ln2 / 128 - mpf(ln2_128_hi))

    # Logarithm.
    entries, worst_r = log_table()
    r_log = worst_r * mpf("1.0001")
    log_c = [dbl(c) for c in remez(log_q, -r_log, r_log, 6)]
    notes.append(("log_poly", max_error(log_q, log_c, -r_log, r_log)))
    ln2_hi = round_grid(ln2, LOG_GRID)
    ln2_lo = dbl(ln2 - mpf(ln2_hi))

    # Sine and cosine on |r| <= pi/4 (plus the slack of the reduction).
    z_max = (mpmath.pi / 4 * mpf("1.0001")) ** 2
    sin_c = [dbl(c) for c in remez(sin_q, 0, z_max, 6)]
    cos_c = [dbl(c) for c in remez(cos_q, 0, z_max, 6)]
    notes.append(("sin_poly", max_error(sin_q, sin_c, 0, z_max)))
    notes.append(("cos_poly", max_error(cos_q, cos_c, 0, z_max)))
    half_pi = mpmath.pi / 2
    p1 = round_bits(half_pi, 33)
    p2 = round_bits(half_pi - mpf(p1), 33)
    p3 = round_bits(half_pi - mpf(p1) - mpf(p2), 33)
    p4 = dbl(half_pi - mpf(p1) - mpf(p2) - mpf(p3))
    words = two_over_pi_words(24)

    # Arctangent: t in [0, 1] near c = i/16, u = (t - c) / (1 + t c), |u| <= 1/32.
    z_atan = (mpf(1) / 32 * mpf("1.001")) ** 2
    atan_c = [dbl(c) for c in remez(atan_q, 0, z_atan, 5)]
    notes.append(("atan_poly", max_error(atan_q, atan_c, 0, z_atan)))
    # 32 rows per half so that a masked index always lands inside the table.
    angles = [mpmath.atan(mpf(i) / 16) if i <= 16 else mpf(0) for i in range(32)]
    angles += [mpmath.pi / 2 - a if i <= 16 else mpf(0) for i, a in enumerate(angles)]
    atan_hi = [dbl(a) for a in angles]
    cbrt_c = [dbl(c) for c in remez(mpmath.cbrt, 1, 2, 5)]
    notes.append(("cbrt_poly", max_error(mpmath.cbrt, cbrt_c, 1, 2)))
    atan_lo = [dbl(a - mpf(h)) for a, h in zip(angles, atan_hi)]

    # Hyperbolic tangent below 1/2: tanh s = s + s z q(z), z = s^2.
    z_tanh = mpf(1) / 4 * mpf("1.0001")
    tanh_c = [dbl(c) for c in remez(tanh_q, 0, z_tanh, 10, grid=1000)]
    notes.append(("tanh_poly", max_error(tanh_q, tanh_c, 0, z_tanh, points=1000)))

    # Error function: erf s = s (2/sqrt(pi) + z q(z)) on |s| <= 1/2, z = s^2.
    z_erf = mpf(1) / 4 * mpf("1.0001")
    erf_c = [dbl(c) for c in remez(erf_q, 0, z_erf, 9)]
    notes.append(("erf_poly", max_error(erf_q, erf_c, 0, z_erf)))
    # erfc a = e^(-a^2) K(a) / a with K(a) = a e^(a^2) erfc(a): one polynomial of
    # degree 15 per interval [0.5 (i + 1), 0.5 (i + 2)) in v = a - centre for
    # i < 11, and in w = 1/a^2 on [0, 1/36] (a >= 6) for i = 11. The constant
    # term is kept as a head and a tail.
    erfc_rows, erfc_err = [], mpf(0)
    for i in range(12):
        if i < 11:
            c = mpf(i + 2) / 2 - mpf(1) / 4
            g, lo, hi = (lambda v, c=c: erfc_scaled(c + v)), mpf(-1) / 4, mpf(1) / 4
        else:
            c = mpf(0)
            g, lo, hi = erfc_scaled_w, mpf(0), mpf(1) / 36
        coeffs = remez(g, lo, hi, 15, grid=800)
        head, tail = split2(coeffs[0])
        rounded = [mpf(head) + mpf(tail)] + [mpf(dbl(x)) for x in coeffs[1:]]
        for j in range(401):
            v = lo + (hi - lo) * j / 400
            gv = g(v)
            erfc_err = max(erfc_err, abs(gv - mpmath.polyval(rounded[::-1], v)) / gv)
        erfc_rows.append((float(c), head, tail, [dbl(x) for x in coeffs[1:]]))
    notes.append(("erfc_poly", erfc_err))

    # Log gamma: Stirling's series for z >= 8, log gamma(z) = stirling_main(z) +
    # t (1/12 + u q(u)) with t = 1/z, u = t^2 (a little slack below 8).
    u_max = 1 / mpf("7.9") ** 2
    stirling_c = [dbl(c) for c in remez(stirling_q, 0, u_max, 7, grid=800)]
    notes.append(("stirling_poly", max_error(stirling_q, stirling_c, 0, u_max, points=400)))
    # Taylor series of log gamma(1 + t) and log gamma(2 + t) for |t| <= 1/32:
    # -gamma t + sum (-1)^k zeta(k) / k t^k, and (1 - gamma) t + sum (-1)^k (zeta(k) - 1) / k t^k.
    euler = mpmath.euler
    lg1 = [-euler] + [(-1) ** k * mpmath.zeta(k) / k for k in range(2, 15)]
    lg2 = [1 - euler] + [(-1) ** k * (mpmath.zeta(k) - 1) / k for k in range(2, 15)]

    out.append("// Generated by tools/gen_math_coefficients.py; do not edit.")
    out.append("// Rerun the script to change it; `--check` verifies this file is current.")
    out.append("#pragma once\n\n#include <cstdint>\n\nnamespace vantu::math::coef {\n")

    out.append("// -- Exponential --")
    out.append(scalar("exp_inv_step", dbl(128 / ln2), "128 / ln 2"))
    out.append(scalar("exp_step_hi", ln2_128_hi, "ln 2 / 128, 35 bits: n * hi is exact for |n| < 2^18"))
    out.append(scalar("exp_step_lo", ln2_128_lo, "ln 2 / 128 - hi"))
    out.append(poly("exp_poly", exp_c,
                    f"(e^r - 1 - r) / r^2 on |r| <= ln2/256, degree 4; max error {mpmath.nstr(notes[0][1], 3)}"))
    out.append(array("exp_table_hi", t_hi))
    out.append(array("exp_table_lo", t_lo))

    out.append("\n// -- Logarithm --")
    out.append(f"inline constexpr std::uint64_t log_offset = 0x{LOG_OFFSET:016x}ull;  // pattern of the lowest reduced mantissa")
    out.append(scalar("log_ln2_hi", ln2_hi, "ln 2 on a 2^-43 grid: e * hi + table head is exact"))
    out.append(scalar("log_ln2_lo", ln2_lo, "ln 2 - hi"))
    out.append(poly("log_poly", log_c,
                    f"(log(1 + r) - r) / r^2 on |r| <= {mpmath.nstr(worst_r, 6)}, degree 6; max error {mpmath.nstr(notes[1][1], 3)}"))
    out.append("// Per subinterval of the reduced mantissa: centre F (at most 11 bits), 1/F, log F head and tail.")
    out.append(array("log_centre", [e[0] for e in entries]))
    out.append(array("log_inv_centre", [e[1] for e in entries]))
    out.append(array("log_head", [e[2] for e in entries]))
    out.append(array("log_tail", [e[3] for e in entries]))
    inv_ln2 = 1 / ln2
    inv_ln10 = 1 / mpmath.log(10)
    out.append(scalar("inv_ln2_hi", dbl(inv_ln2), "1 / ln 2"))
    out.append(scalar("inv_ln2_lo", dbl(inv_ln2 - mpf(dbl(inv_ln2))), "1 / ln 2 - hi"))
    out.append(scalar("inv_ln10_hi", dbl(inv_ln10), "1 / ln 10"))
    out.append(scalar("inv_ln10_lo", dbl(inv_ln10 - mpf(dbl(inv_ln10))), "1 / ln 10 - hi"))

    out.append("\n// -- Sine, cosine, tangent --")
    out.append(scalar("two_over_pi", dbl(2 / mpmath.pi), "2 / pi"))
    out.append(scalar("half_pi_1", p1, "pi/2 in parts of 33 bits: k * part is exact for |k| < 2^20"))
    out.append(scalar("half_pi_2", p2, "second part"))
    out.append(scalar("half_pi_3", p3, "third part"))
    out.append(scalar("half_pi_4", p4, "the rest, rounded"))
    out.append(scalar("half_pi_hi", dbl(half_pi), "pi/2"))
    out.append(scalar("half_pi_lo", dbl(half_pi - mpf(dbl(half_pi))), "pi/2 - hi"))
    out.append(poly("sin_poly", sin_c,
                    f"(sin s - s) / s^3 in z = s^2 on [0, (pi/4)^2], degree 6; max error {mpmath.nstr(notes[2][1], 3)}"))
    out.append(poly("cos_poly", cos_c,
                    f"(cos s - 1 + z/2) / z^2 in z = s^2 on [0, (pi/4)^2], degree 6; max error {mpmath.nstr(notes[3][1], 3)}"))
    out.append("\n// -- Arctangent and the functions built on it --")
    out.append(poly("atan_poly", atan_c,
                    f"(atan s - s) / s^3 in z = s^2 on [0, (1/32)^2], degree 5; max error {mpmath.nstr(notes[4][1], 3)}"))
    out.append("// atan(i/16) for i = 0..16, then from row 32 pi/2 - atan(i/16), as head and tail (rows 17-31 unused).")
    out.append(array("atan_table_hi", atan_hi))
    out.append(array("atan_table_lo", atan_lo))
    out.append(scalar("pi_hi", dbl(mpmath.pi), "pi"))
    out.append("\n// -- Cube root --")
    out.append(poly("cbrt_poly", cbrt_c, f"cbrt(m) on [1, 2], degree 5; max error {mpmath.nstr(notes[5][1], 3)}"))
    out.append(array("cbrt_root2", [dbl(mpf(2) ** (mpf(j) / 3)) if j < 3 else 0.0 for j in range(4)]))
    out.append(array("cbrt_pow2", [float(2 ** j) if j < 3 else 0.0 for j in range(4)]))
    out.append(scalar("pi_lo", dbl(mpmath.pi - mpf(dbl(mpmath.pi))), "pi - hi"))

    out.append("\n// -- Hyperbolic tangent --")
    out.append(poly("tanh_poly", tanh_c,
                    f"(tanh(s) / s - 1) / z in z = s^2 on [0, 1/4], degree 10; max error "
                    f"{mpmath.nstr(dict(notes)['tanh_poly'], 3)}"))
    out.append("\n// -- Error function --")
    c0_hi, c0_lo = split2(2 / mpmath.sqrt(mpmath.pi))
    out.append(scalar("erf_c0_hi", c0_hi, "2 / sqrt(pi)"))
    out.append(scalar("erf_c0_lo", c0_lo, "2 / sqrt(pi) - hi"))
    out.append(poly("erf_poly", erf_c,
                    f"(erf(s) / s - 2/sqrt(pi)) / z in z = s^2 on [0, 1/4], degree 9; max error {mpmath.nstr(dict(notes)['erf_poly'], 3)}"))
    out.append(f"// a e^(a^2) erfc(a) per interval: centre (0 for the last, in w = 1/a^2), constant term as head and")
    out.append(f"// tail, coefficients of v^1 ... v^15 by row; max relative error {mpmath.nstr(dict(notes)['erfc_poly'], 3)}.")
    out.append(array("erfc_centre", [r[0] for r in erfc_rows]))
    out.append(array("erfc_head", [r[1] for r in erfc_rows]))
    out.append(array("erfc_tail", [r[2] for r in erfc_rows]))
    out.append(array2("erfc_poly", [[r[3][k] for r in erfc_rows] for k in range(15)]))

    out.append("\n// -- Log gamma, gamma --")
    half_log_2pi = split2(mpmath.log(2 * mpmath.pi) / 2)
    log_pi = split2(mpmath.log(mpmath.pi))
    twelfth = split2(mpf(1) / 12)
    out.append(scalar("half_log_2pi_hi", half_log_2pi[0], "log(2 pi) / 2"))
    out.append(scalar("half_log_2pi_lo", half_log_2pi[1], "log(2 pi) / 2 - hi"))
    out.append(scalar("log_pi_hi", log_pi[0], "log pi"))
    out.append(scalar("log_pi_lo", log_pi[1], "log pi - hi"))
    out.append(scalar("twelfth_hi", twelfth[0], "1 / 12"))
    out.append(scalar("twelfth_lo", twelfth[1], "1 / 12 - hi"))
    out.append(poly("stirling_poly", stirling_c,
                    f"((log gamma(z) - (z - 1/2) log z + z - log(2 pi)/2) z - 1/12) / u in u = 1/z^2 on "
                    f"[0, 1/7.9^2], degree 7; max error {mpmath.nstr(dict(notes)['stirling_poly'], 3)}"))
    # sin(pi u) = u S(u^2) and cos(pi u) = C(u^2) for |u| <= 1/4, Taylor series
    # to u^21; the leading terms as head and tail.
    sinpi = [(-1) ** k * mpmath.pi ** (2 * k + 1) / mpmath.factorial(2 * k + 1) for k in range(11)]
    cospi = [(-1) ** k * mpmath.pi ** (2 * k) / mpmath.factorial(2 * k) for k in range(11)]
    out.append("// sin(pi u) / u in z = u^2: the first three coefficients as head and tail, then the rest.")
    out.append(array("sinpi_hi", [split2(c)[0] for c in sinpi[:3]], per_line=1))
    out.append(array("sinpi_lo", [split2(c)[1] for c in sinpi[:3]], per_line=1))
    out.append(array("sinpi_poly", [dbl(c) for c in sinpi[3:]], per_line=1))
    out.append("// cos(pi u) in z = u^2: the first four coefficients as head and tail, then the rest.")
    out.append(array("cospi_hi", [split2(c)[0] for c in cospi[:4]], per_line=1))
    out.append(array("cospi_lo", [split2(c)[1] for c in cospi[:4]], per_line=1))
    out.append(array("cospi_poly", [dbl(c) for c in cospi[4:]], per_line=1))
    for name, cs, what in (("lgamma1", lg1, "log gamma(1 + t)"), ("lgamma2", lg2, "log gamma(2 + t)")):
        hi, lo = split2(cs[0])
        out.append(scalar(f"{name}_c1_hi", hi, f"{what}: the coefficient of t"))
        out.append(scalar(f"{name}_c1_lo", lo, "its tail"))
        out.append(poly(f"{name}_poly", [dbl(c) for c in cs[1:]], f"{what}: the coefficients of t^2 ... t^14"))
    out.append("\n// 2/pi = sum of two_over_pi_bits[i] * 2^(-64 (i + 1)).")
    out.append(f"inline constexpr std::uint64_t two_over_pi_bits[{len(words)}] = {{")
    for i in range(0, len(words), 2):
        out.append("    " + ", ".join(f"0x{w:016x}ull" for w in words[i:i + 2]) + ",")
    out.append("};")

    out.append("\n}  // namespace vantu::math::coef\n")
    return "\n".join(out), notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if the checked-in header differs")
    args = parser.parse_args()
    text, notes = generate()
    if args.check:
        current = HEADER.read_text() if HEADER.exists() else ""
        if current != text:
            print(f"{HEADER} is stale: rerun tools/gen_math_coefficients.py", file=sys.stderr)
            return 1
        print(f"{HEADER} is current")
        return 0
    HEADER.write_text(text)
    for name, err in notes:
        print(f"{name}: max error {mpmath.nstr(err, 4)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
