#!/usr/bin/env python3
"""Writes tests/data/cross_arch_cases.inc: the expected bits of the
cross-architecture test (tests/cpp/test_cross_arch.cpp).

This is the independent oracle. It follows the written definitions of the
operations with Python floats (IEEE double, one rounding per operation) and
exact rational arithmetic, never the C++ code: floor, ceil, trunc, round,
fmod and sqrt are computed exactly with fractions and integer square roots;
the program's own operations follow their recipes step by step; the folds
and the integer power follow their written orders. Special values of the
elementary functions come from the C standard's list of special cases (plus
one correctly rounded constant where that list names pi).

The elementary functions themselves (sin, exp, lgamma, ... in src/math) are
the program's own and give the same bits on every CPU and architecture. Their
values come from the build's vantu_math_eval on the generating machine
(x86-64) and are recorded: where one of the program's operations calls them
(exp below 81, ln, digamma, trigamma, polygamma, and the operations named
after them), each call with its result, and for every function a table of
arguments with the scalar form's results. The test checks every recorded
call and every form of every function on the machine it runs on, so the
AArch64 run compares them with the x86-64 bits. --check replays the recorded
values and needs no build.

    python3 tools/gen_cross_arch.py           # rewrite the data file
    python3 tools/gen_cross_arch.py --check   # exit 1 if it is out of date

The row functions (scalar_rows, reduce_rows, dot_rows) can also be imported
by tests that check programs end to end.
"""

import math
import os
import random
import re
import struct
import subprocess
import sys
from fractions import Fraction

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "cross_arch_cases.inc")

INF = math.inf


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def is_nan(x):
    return x != x


def signbit(x):
    return bits(x) >> 63 == 1


NAN = from_bits(0x7FF8000000000000)
MIN_SUB = from_bits(1)


def div(a, b):
    """IEEE division (Python raises on a zero divisor instead)."""
    if b == 0.0:
        if is_nan(a) or a == 0.0:
            return NAN
        return -INF if signbit(a) != signbit(b) else INF
    return a / b

MAX = from_bits(0x7FEFFFFFFFFFFFFF)
NEG_NAN = from_bits(0xFFF8000000000000)
PAYLOAD_NAN = from_bits(0x7FF800000000ABCD)

# pi to 40 digits, for the correctly rounded multiples in special values.
PI_EXACT = Fraction("3.141592653589793238462643383279502884197")


def nearest(q):
    """The double nearest to the rational q (Python rounds int/int exactly)."""
    return q.numerator / q.denominator if q else 0.0


# -- Elementary function calls, recorded ------------------------------------------
# The program's own elementary functions (src/math) give the same bits on every
# CPU and architecture. Their values come from the build's vantu_math_eval on
# the generating machine (x86-64; VANTU_MATH_EVAL names another), and the data
# file records them: the test checks them on the machine it runs on, in every
# form, so the AArch64 run compares them with the x86-64 bits.

MATH_EVAL = os.environ.get("VANTU_MATH_EVAL") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "dev", "vantu_math_eval")

_math_cache = {}


def math_eval(name, args):
    """name over a list of arguments (pairs for two-argument functions), by the
    build's scalar form; results are cached per (name, argument bits)."""
    keys = [(name, tuple(bits(v) for v in (a if isinstance(a, tuple) else (a,)))) for a in args]
    missing = [k for k in keys if k not in _math_cache]
    if missing:
        if not os.path.exists(MATH_EVAL):
            sys.exit(f"{MATH_EVAL} is missing: build with -DVANTU_TESTS=ON (or set VANTU_MATH_EVAL)")
        data = b"".join(struct.pack("<Q", b) for _, bs in missing for b in bs)
        out = subprocess.run([MATH_EVAL, name, "1"], input=data, capture_output=True, check=True).stdout
        for k, (r,) in zip(missing, struct.iter_unpack("<Q", out)):
            _math_cache[k] = r
    return [from_bits(_math_cache[k]) for k in keys]


# Elementary function results to reuse instead of running the build, keyed by
# (name, argument bits): --check replays the ones the data file recorded, so
# that it judges the data file without a build.
REPLAY = {}


class Calls:
    """The elementary function calls one case made, in order: (name, argument, result)."""

    def __init__(self):
        self.made = []

    def __call__(self, name, x):
        known = REPLAY.get((name, bits(x)))
        r = from_bits(known) if known is not None else math_eval(name, [x])[0]
        self.made.append((name, x, r))
        return r


# -- The program's own operations -----------------------------------------------

E80 = from_bits(0x47255779B984F3EB)
LN_1EM30 = from_bits(0xC05144F69FF9FFC4)
PI = from_bits(0x400921FB54442D18)
PI2 = from_bits(0x4023BD3CC9BE45DE)
Q1, Q2, Q3 = from_bits(0x3FB5555555555555), from_bits(0x3F81111111111111), from_bits(0xBF70410410410410)
R1, R2, R3 = from_bits(0x3FC5555555555555), from_bits(0x3FA1111111111111), from_bits(0x3F98618618618618)


def own_exp(x, c):
    if x > 80.0:
        return ((x + -80.0) + 1.0) * E80
    return c("exp", x)


def own_ln(x, c):
    if x > 1e-30:
        return c("log", x)
    if is_nan(x):
        return x
    return LN_1EM30


def own_sqrt(x, c):
    if x > 0.0:
        return exact_sqrt(x)
    if is_nan(x):
        return x
    return 0.0


def own_sign(x, c):
    if x < 0.0:
        return -1.0
    if x > 0.0:
        return 1.0
    return x


def own_rand_uniform(x, c):
    m = (1 << 64) - 1
    b = bits(NAN) if is_nan(x) else bits(x)  # every NaN hashes as the canonical NaN
    z = (b + 0x9E3779B97F4A7C15) & m
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
    z = z ^ (z >> 31)
    return float(z >> 11) * 2.0**-53


def digamma(x, c):
    if x == INF or is_nan(x):
        return x
    if x <= 0.0:
        if x == -INF or x == math.floor(x):
            return NAN
        return digamma(1.0 - x, c) - div(PI, c("tan", PI * x))
    s = 0.0
    while x < 6.0:
        t = div(1.0, x)
        x = x + 1.0
        s = s - t
    h = div(1.0, x)
    h2 = h * h
    ln = c("log", x)
    return ((s + ln) + h * -0.5) - h2 * (Q1 - h2 * (h2 * Q3 + Q2))


def trigamma(x, c):
    if is_nan(x):
        return x
    if x == INF:
        return 0.0
    if x <= 0.0:
        if x == -INF or x == math.floor(x):
            return INF
        s = c("sin", PI * x)
        return div(PI2, s * s) - trigamma(1.0 - x, c)
    s = 0.0
    while x < 6.0:
        q = x * x
        x = x + 1.0
        s = s + div(1.0, q)
    h = div(1.0, x)
    h2 = h * h
    return ((s + h) + h2 * 0.5) + (h * h2) * (R1 - h2 * (R2 - h2 * (h2 / -30.0 + R3)))


MAX_POLYGAMMA_ORDER = 1000
BERNOULLI = [1.0 / 6.0, -1.0 / 30.0, 1.0 / 42.0, -1.0 / 30.0, 5.0 / 66.0, -691.0 / 2730.0, 7.0 / 6.0,
             -3617.0 / 510.0, 43867.0 / 798.0, -174611.0 / 330.0]


def factorial_over_power(n, y):
    p = div(1.0, y)
    for i in range(1, n + 1):
        p = p * div(float(i), y)
    return p


def polygamma_magnitude(n, x):
    threshold = 12.0 + 2.0 * n
    steps = 0
    while x + float(steps) < threshold:
        steps += 1
    y = x + float(steps)
    base = factorial_over_power(n - 1, y)
    y2 = y * y
    r = 1.0
    terms = []
    for k in range(1, 11):
        a = (2.0 * k + float(n)) - 2.0
        r = r * div(a * (a + 1.0), ((2.0 * k - 1.0) * (2.0 * k)) * y2)
        terms.append(BERNOULLI[k - 1] * r)
    series = 0.0
    for t in reversed(terms):
        series = series + t
    tail = base * ((1.0 + div(float(n), 2.0 * y)) + series)
    for k in reversed(range(steps)):
        tail = tail + factorial_over_power(n, x + float(k))
    return tail


def cot_derivative(n, x, c):
    cot = div(c("cos", PI * x), c("sin", PI * x))
    p = [0.0, 1.0]
    for _ in range(n):
        nxt = [0.0] * (len(p) + 1)
        for j in range(1, len(p)):
            d = float(j) * p[j]
            nxt[j - 1] = nxt[j - 1] - d
            nxt[j + 1] = nxt[j + 1] - d
        p = nxt
    v = 0.0
    for coef in reversed(p):
        v = v * cot + coef
    scale = 1.0
    for _ in range(n):
        scale = scale * PI
    return scale * v


def polygamma(n, x, c):
    if n == 0.0:
        return digamma(x, c)
    if n == 1.0:
        return trigamma(x, c)
    if is_nan(x):
        return x
    if not (2.0 <= n <= MAX_POLYGAMMA_ORDER) or n != math.floor(n):
        return NAN
    order = int(n)
    odd = order % 2 == 1
    if x == INF:
        return 0.0
    if x <= 0.0:
        if x == -INF or x == math.floor(x):
            return INF if odd else NAN
        mirrored = polygamma(n, 1.0 - x, c)
        return (-mirrored if odd else mirrored) - PI * cot_derivative(order, x, c)
    m = polygamma_magnitude(order, x)
    return m if odd else -m


# -- Exact operations, by rational arithmetic ------------------------------------


def exact_sqrt(x):
    """Correctly rounded square root of a positive double."""
    if x == INF:
        return x
    q = Fraction(x)
    num, den = q.numerator, q.denominator  # den is a power of two
    t = den.bit_length() - 1
    if t % 2:
        num, t = num * 2, t + 1
    s = max(0, (240 - num.bit_length()) // 2)
    n = num << (2 * s)
    r = math.isqrt(n)
    # An odd sticky bit below the root keeps an inexact root off every tie.
    r2 = 2 * r + (r * r != n)
    return nearest(Fraction(r2, 1 << (t // 2 + s + 1)))


def integral(x, rounding):
    """floor, ceil, trunc or round of x; zero results keep x's sign."""
    if is_nan(x) or x in (INF, -INF):
        return x
    q = Fraction(x)
    k = rounding(q)
    if k == 0:
        return -0.0 if signbit(x) else 0.0
    return float(k)


def round_half_away(q):
    k = math.floor(abs(q) + Fraction(1, 2))
    return -k if q < 0 else k


def exact_fmod(a, b):
    if is_nan(a) or is_nan(b) or a in (INF, -INF) or b == 0.0:
        return NAN
    if b in (INF, -INF):
        return a
    qa, qb = Fraction(a), Fraction(b)
    k = math.trunc(qa / qb)
    r = qa - k * qb
    if r == 0:
        return -0.0 if signbit(a) else 0.0
    return nearest(r)  # exact: |r| < |b| and r is a multiple of b's and a's quantum


def fabs(x):
    return from_bits(bits(x) & ~(1 << 63))


# -- Integer power, comparisons, folds -------------------------------------------


def powi(x, n):
    if n == 0:
        return 1.0
    m = abs(n)
    s, a = x, None
    while True:
        if m & 1:
            a = s if a is None else s * a
        m >>= 1
        if m == 0:
            break
        s = s * s
    return div(1.0, a) if n < 0 else a


CMP = {
    ">": lambda a, b: a > b,
    ">=": lambda a, b: a >= b,
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: not (a == b),
}


def lane_fold(xs, identity, combine):
    """Four lanes over whole groups of four, (L0.L1).(L2.L3), then the rest."""
    n = len(xs)
    if n < 4:
        s = identity
        for v in xs:
            s = combine(s, v)
        return s
    lanes = [identity] * 4
    whole = n - n % 4
    for i in range(0, whole, 4):
        for k in range(4):
            lanes[k] = combine(lanes[k], xs[i + k])
    s = combine(combine(lanes[0], lanes[1]), combine(lanes[2], lanes[3]))
    for v in xs[whole:]:
        s = combine(s, v)
    return s


def min_max(xs, want_min):
    """IEEE minNum/maxNum of all values: NaN ignored, -0.0 below +0.0."""
    if not xs:
        return INF if want_min else -INF
    real = [v for v in xs if not is_nan(v)]
    if not real:
        return xs[0]
    key = lambda v: (v, 0 if signbit(v) else 1)
    return min(real, key=key) if want_min else max(real, key=key)


def reduce_ref(op, xs):
    if op == "sum":
        return lane_fold(xs, 0.0, lambda a, b: a + b)
    if op == "prod":
        return lane_fold(xs, 1.0, lambda a, b: a * b)
    return min_max(xs, op == "min")


def dot_ref(a, b):
    """The reference dot product: the Sum fold over rounded products."""
    return lane_fold([x * y for x, y in zip(a, b)], 0.0, lambda p, q: p + q)


# -- The tables -----------------------------------------------------------------

OWN = {
    "exp": own_exp, "ln": own_ln, "sqrt": own_sqrt, "sign": own_sign,
    "rand_uniform": own_rand_uniform, "digamma": digamma, "trigamma": trigamma,
    "floor": lambda x, c: integral(x, math.floor), "ceil": lambda x, c: integral(x, math.ceil),
    "trunc": lambda x, c: integral(x, math.trunc), "round": lambda x, c: integral(x, round_half_away),
    "abs": lambda x, c: fabs(x),
}

EDGE = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, -2.5, INF, -INF, NAN, NEG_NAN, PAYLOAD_NAN, MIN_SUB, -MIN_SUB, MAX, -MAX]

# A spread over both branches of digamma and trigamma, then arguments whose
# results change when a compiler fuses a multiply with the following add in
# their series (found by searching for them; most arguments round the same
# either way).
GRID = [-29.3 + k * 2.47 for k in range(24)]
FUSE_DIGAMMA = [1.4703683328870683, -1.6301014267229856, 5.176236380094159, 0.18491232961405357]
FUSE_TRIGAMMA = [4.248765109728274, 11.204535008583505, -0.630910908142842, 22.486575094106932]

OWN_OPERANDS = {
    "exp": [80.0, 81.0, 80.5, 100.0, 709.0, 1e300, MAX, -745.5, 1e-300, -80.0, 0.1],
    "ln": [1e-30, 1.0000001e-30, 1e-31, 2.0, 10.0, 1e300, from_bits(0x3FF0000000000001)],
    "sqrt": [-4.0, 2.0, 3.0, 0.1, 1e-300, 1e300, 4503599627370497.0, from_bits(0x3FEFFFFFFFFFFFFF)],
    "sign": [-1e-300, 5.0],
    "rand_uniform": [123.456, -123.456, 1e300],
    "digamma": [6.0, 1e-9, 3.7, 100.0, 1e10, 1e300, -2.5, -1e-300, -3.0, -7.25, 0.1] + GRID + FUSE_DIGAMMA,
    "trigamma": [6.0, 1e-9, 3.7, 100.0, 1e10, 1e300, -2.5, -1e-300, -3.0, -7.25, 0.1] + GRID + FUSE_TRIGAMMA,
    "floor": [0.49999999999999994, -0.4, 1.5, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 1e300],
    "ceil": [0.49999999999999994, -0.4, 1.5, 4503599627370495.5, -4503599627370495.5, 1e300],
    "trunc": [0.49999999999999994, -0.4, 1.5, 4503599627370495.5, -4503599627370495.5, -1e300],
    "round": [0.49999999999999994, -0.4, 1.5, 3.5, -3.5, 4503599627370495.5, -4503599627370495.5, 1e300],
    "abs": [-1.5, 3.0],
}

POLYGAMMA_PAIRS = [
    (float(n), x) for n in (2, 3, 4, 7) for x in (0.5, 1.0, 3.7, 25.0, 1e-3, 100.0, -2.5, -0.3, -7.25)
] + [
    (0.0, 2.5), (1.0, 2.5), (-0.0, -0.5), (2.0, 0.0), (3.0, -0.0), (3.0, -2.0), (2.0, -INF), (3.0, -INF),
    (2.0, INF), (5.0, NAN), (2.5, 1.0), (-1.0, 1.0), (1001.0, 1.0), (1000.0, 3000.0), (INF, 1.0), (NAN, 1.0),
    (30.0, 1e-300), (40.0, 1e300),
]

MOD_PAIRS = [
    (-7.0, 3.0), (7.0, -3.0), (-7.0, -3.0), (5.5, 2.0), (-0.0, 3.0), (0.0, -3.0), (1e300, 3.0),
    (3.0, 1e-300), (0.1, 0.03), (1e308, 1e-308), (MIN_SUB, 1.0), (-1.0, MIN_SUB), (6.0, 3.0), (-6.0, 3.0),
    (INF, 2.0), (-INF, INF), (2.0, INF), (-2.0, -INF), (2.0, 0.0), (2.0, -0.0), (NAN, 1.0), (1.0, NAN),
    (MAX, 0.75), (MAX, MIN_SUB),
]

POWI_BASES = [2.0, -2.0, 0.0, -0.0, 1.1, -1.1, 0.5, 3.0, 1e-200, 1e200, INF, -INF, NAN, MIN_SUB]
POWI_EXPONENTS = [0, 1, 2, 3, -1, -2, -3, 5, 7, 10, 31, -31, 1023, -1074, 2**31 - 1, -(2**31)]

CMP_PAIRS = [(1.0, 2.0), (2.0, 1.0), (1.0, 1.0), (0.0, -0.0), (NAN, 1.0), (1.0, NAN), (NAN, NAN),
             (-INF, INF), (INF, INF), (MIN_SUB, 0.0)]

# Special values of C math functions (the C standard's list of special
# cases). Each row: (operation, operands, result).
PI_2 = nearest(PI_EXACT / 2)
PI_4 = nearest(PI_EXACT / 4)
PI_3_4 = nearest(PI_EXACT * 3 / 4)
ANNEX = [
    ("sin", (0.0,), 0.0), ("sin", (-0.0,), -0.0), ("sin", (INF,), NAN), ("sin", (-INF,), NAN),
    ("cos", (0.0,), 1.0), ("cos", (-0.0,), 1.0), ("cos", (INF,), NAN),
    ("tan", (0.0,), 0.0), ("tan", (-0.0,), -0.0), ("tan", (-INF,), NAN),
    ("sinh", (-0.0,), -0.0), ("sinh", (INF,), INF), ("sinh", (-INF,), -INF),
    ("cosh", (-0.0,), 1.0), ("cosh", (-INF,), INF),
    ("tanh", (-0.0,), -0.0), ("tanh", (INF,), 1.0), ("tanh", (-INF,), -1.0),
    ("atan", (-0.0,), -0.0), ("atan", (INF,), PI_2), ("atan", (-INF,), -PI_2),
    ("log10", (1.0,), 0.0), ("log10", (0.0,), -INF), ("log10", (-0.0,), -INF), ("log10", (INF,), INF),
    ("log10", (-1.0,), NAN),
    ("log2", (1.0,), 0.0), ("log2", (-0.0,), -INF), ("log2", (INF,), INF), ("log2", (-INF,), NAN),
    ("log1p", (0.0,), 0.0), ("log1p", (-0.0,), -0.0), ("log1p", (-1.0,), -INF), ("log1p", (INF,), INF),
    ("log1p", (-2.0,), NAN),
    ("expm1", (-0.0,), -0.0), ("expm1", (-INF,), -1.0), ("expm1", (INF,), INF),
    ("cbrt", (-0.0,), -0.0), ("cbrt", (INF,), INF), ("cbrt", (-INF,), -INF),
    ("asin", (-0.0,), -0.0), ("asin", (2.0,), NAN), ("acos", (1.0,), 0.0), ("acos", (-2.0,), NAN),
    ("asinh", (-0.0,), -0.0), ("asinh", (-INF,), -INF),
    ("acosh", (1.0,), 0.0), ("acosh", (INF,), INF), ("acosh", (0.5,), NAN),
    ("atanh", (-0.0,), -0.0), ("atanh", (1.0,), INF), ("atanh", (-1.0,), -INF), ("atanh", (2.0,), NAN),
    ("erf", (-0.0,), -0.0), ("erf", (INF,), 1.0), ("erf", (-INF,), -1.0),
    ("erfc", (INF,), 0.0), ("erfc", (-INF,), 2.0),
    ("lgamma", (1.0,), 0.0), ("lgamma", (2.0,), 0.0), ("lgamma", (0.0,), INF), ("lgamma", (-0.0,), INF),
    ("lgamma", (-2.0,), INF), ("lgamma", (-INF,), INF), ("lgamma", (INF,), INF),
    ("tgamma", (0.0,), INF), ("tgamma", (-0.0,), -INF), ("tgamma", (INF,), INF), ("tgamma", (-INF,), NAN),
    ("tgamma", (-1.0,), NAN),
    ("powf", (NAN, 0.0), 1.0), ("powf", (NAN, -0.0), 1.0), ("powf", (1.0, NAN), 1.0),
    ("powf", (-1.0, INF), 1.0), ("powf", (-1.0, -INF), 1.0), ("powf", (0.0, -3.0), INF),
    ("powf", (-0.0, -3.0), -INF), ("powf", (-0.0, -2.0), INF), ("powf", (-0.0, 3.0), -0.0),
    ("powf", (-0.0, 2.0), 0.0), ("powf", (0.5, -INF), INF), ("powf", (2.0, -INF), 0.0),
    ("powf", (0.5, INF), 0.0), ("powf", (2.0, INF), INF), ("powf", (-INF, -3.0), -0.0),
    ("powf", (-INF, 3.0), -INF), ("powf", (-INF, 2.0), INF), ("powf", (INF, -0.5), 0.0),
    ("powf", (-8.0, 1.0 / 3.0), NAN),
    ("atan2", (0.0, -0.0), nearest(PI_EXACT)), ("atan2", (-0.0, -0.0), -nearest(PI_EXACT)),
    ("atan2", (0.0, 0.0), 0.0), ("atan2", (-0.0, 0.0), -0.0), ("atan2", (-0.0, -1.0), -nearest(PI_EXACT)),
    ("atan2", (1.0, -0.0), PI_2), ("atan2", (-1.0, 0.0), -PI_2), ("atan2", (INF, -INF), PI_3_4),
    ("atan2", (-INF, INF), -PI_4), ("atan2", (1.0, INF), 0.0), ("atan2", (-1.0, INF), -0.0),
    ("atan2", (NAN, 1.0), NAN),
    ("hypot", (INF, NAN), INF), ("hypot", (NAN, -INF), INF), ("hypot", (-3.0, 0.0), 3.0),
    ("hypot", (-0.0, -0.0), 0.0), ("hypot", (NAN, 1.0), NAN),
]


# Catalogue operations that are the program's own elementary functions under
# their C names, with a few ordinary operands each: their bits go through every
# evaluator (the special values are in ANNEX).
CATALOGUE_MATH = {
    "sin": "sin", "cos": "cos", "tan": "tan", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh", "atan": "atan",
    "asin": "asin", "acos": "acos", "asinh": "asinh", "acosh": "acosh", "atanh": "atanh", "log10": "log10",
    "log2": "log2", "log1p": "log1p", "expm1": "expm1", "cbrt": "cbrt", "erf": "erf", "erfc": "erfc",
    "lgamma": "lgamma", "tgamma": "tgamma",
}
CATALOGUE_MATH2 = {"powf": "pow", "atan2": "atan2", "hypot": "hypot"}
CATALOGUE_OPERANDS = [0.3, -0.7, 2.5, 1e-3, 7.25, -33.5, 1e5, 1.5]
CATALOGUE_PAIRS = [(0.3, 2.5), (2.5, -0.7), (7.25, 1e-3), (-33.5, 3.0), (1e5, -1.5)]

# -- The elementary functions in every form -----------------------------------------
# Arguments per function: the edge values, random ones over the function's
# interesting range, random bit patterns, and for the trigonometric functions
# arguments near multiples of pi/2 and huge ones.

MATH_UNARY = ["exp", "expm1", "log", "log2", "log10", "log1p", "sin", "cos", "tan", "atan", "asin", "acos",
              "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "cbrt", "erf", "erfc", "lgamma", "tgamma"]
MATH_BINARY = ["atan2", "hypot", "pow", "fmod"]
MATH_RANGE = {
    "exp": (-746.0, 710.0), "expm1": (-40.0, 710.0), "log": (0.0, 1e6), "log2": (0.0, 1e6),
    "log10": (0.0, 1e6), "log1p": (-1.0, 1e3), "sin": (-1e6, 1e6), "cos": (-1e6, 1e6), "tan": (-1e6, 1e6),
    "atan": (-50.0, 50.0), "asin": (-1.0, 1.0), "acos": (-1.0, 1.0), "sinh": (-30.0, 30.0),
    "cosh": (-30.0, 30.0), "tanh": (-30.0, 30.0), "asinh": (-1e3, 1e3), "acosh": (1.0, 1e3),
    "atanh": (-1.0, 1.0), "cbrt": (-1e3, 1e3), "erf": (-6.0, 6.0), "erfc": (-6.0, 28.0),
    "lgamma": (-20.0, 200.0), "tgamma": (-20.0, 172.0),
    "atan2": (-10.0, 10.0), "hypot": (-10.0, 10.0), "pow": (0.0, 10.0), "fmod": (-1e3, 1e3),
}


def math_arguments(name):
    rng = random.Random(name)
    lo, hi = MATH_RANGE[name]
    xs = list(EDGE) + [rng.uniform(lo, hi) for _ in range(24)] + [from_bits(rng.getrandbits(64)) for _ in range(8)]
    if name in ("sin", "cos", "tan"):
        xs += [round(rng.uniform(-1e5, 1e5)) * PI / 2 for _ in range(6)]
        xs += [math.ldexp(rng.uniform(1.0, 2.0), rng.randrange(20, 1024)) for _ in range(6)]
    if name not in MATH_BINARY:
        return xs
    ys = list(reversed(EDGE)) + [rng.uniform(-50.0, 50.0) if name == "pow" else rng.uniform(lo, hi)
                                 for _ in range(24)] + [from_bits(rng.getrandbits(64)) for _ in range(8)]
    return list(zip(xs, ys)) + [(a, b) for a in EDGE[:6] for b in EDGE[:6]] + CATALOGUE_PAIRS


REPLAY_MATH = {}


def math_rows():
    """(function, a, b, result bits) with b = 0.0 for one-argument functions."""
    rows = []
    for name in MATH_UNARY + MATH_BINARY:
        args = math_arguments(name)
        pairs = [a if isinstance(a, tuple) else (a, 0.0) for a in args]
        keys = [(name, bits(a), bits(b)) for a, b in pairs]
        if all(k in REPLAY_MATH for k in keys):
            results = [REPLAY_MATH[k] for k in keys]
        else:
            results = [bits(r) for r in math_eval(name, args)]
        rows += [(name, a, b, r) for (a, b), r in zip(pairs, results)]
    return rows


def scalar_rows():
    """(kind, op, a, b, expected, calls); b is the integer exponent of powi."""
    rows = []
    for op, fn in OWN.items():
        for x in EDGE + OWN_OPERANDS.get(op, []):
            c = Calls()
            rows.append(("unary", op, x, 0, fn(x, c), c.made))
    for a, b in MOD_PAIRS:
        rows.append(("binary", "mod", a, b, exact_fmod(a, b), []))
    for n, x in POLYGAMMA_PAIRS:
        c = Calls()
        rows.append(("binary", "polygamma", n, x, polygamma(n, x, c), c.made))
    for op, fn in CATALOGUE_MATH.items():
        for x in CATALOGUE_OPERANDS:
            c = Calls()
            rows.append(("unary", op, x, 0, c(fn, x), c.made))
    for op, fn in CATALOGUE_MATH2.items():
        for a, b in CATALOGUE_PAIRS:
            known = REPLAY_MATH.get((fn, bits(a), bits(b)))
            rows.append(("binary", op, a, b, from_bits(known) if known is not None else math_eval(fn, [(a, b)])[0], []))
    for op, args, r in ANNEX:
        kind = "binary" if len(args) == 2 else "unary"
        rows.append((kind, op, args[0], args[1] if len(args) == 2 else 0, r, []))
    for x in POWI_BASES:
        for n in POWI_EXPONENTS:
            rows.append(("powi", "powi", x, n, powi(x, n), []))
    for sym, rel in CMP.items():
        for a, b in CMP_PAIRS:
            rows.append(("cmp", sym, a, b, 1.0 if rel(a, b) else 0.0, []))
    return rows


def _lists():
    mixed = [1.5, -2.25, 1e16, 3.0, -1e16, 0.1, 7.0, -0.3, 2.0**-30, 5.0, -1.0, 1e-5, 0.7]
    return [
        [], [3.5], [-0.0], [NAN], [0.1, 0.2], [0.1, 0.2, 0.3], [1e16, 1.0, -1e16, 1.0],
        [1.0, 2.0, 3.0, 4.0, 1e16], mixed[:8], mixed[:9], mixed, [NAN, 2.0, 1.0], [2.0, NAN, NAN, 1.0, -0.0],
        [NAN, NAN], [-0.0, 0.0], [0.0, -0.0], [-0.0, -0.0, -0.0, -0.0, -0.0], [INF, -INF, 1.0],
        [INF, 1.0, 2.0, 3.0, -INF], [0.0, INF, 1.0, 1.0, 1.0], [1e300, 1e300, 1e-300, 1e-300, 1e10],
        [MIN_SUB, MIN_SUB, MIN_SUB, MIN_SUB, 0.5, 0.5],
    ]


def reduce_rows():
    """(op, values, expected)."""
    return [(op, xs, reduce_ref(op, xs)) for op in ("sum", "prod", "min", "max") for xs in _lists()]


def dot_rows():
    """(left, right, expected) for the reference dot product: lengths around
    the group of four, a cancellation that only the lane order loses, and
    products that overflow or make NaN."""
    rows = []
    base = [1.5, -2.25, 1e16, 3.0, -1e16, 0.1, 7.0, -0.3, 2.0**-30, 5.0, -1.0, 1e-5, 0.7]
    other = [0.5, 4.0, 1.0, -0.125, 1.0, 3.0, -1.0, 9.0, 2.0**30, 0.2, 1.0, 1e5, -3.0]
    for n in (0, 1, 3, 4, 5, 8, 9, 13):
        rows.append((base[:n], other[:n], dot_ref(base[:n], other[:n])))
    # A fused multiply-add would keep the 2^-60 that rounding the product
    # loses, in the leftover loop and in a lane.
    e = 1.0 + 2.0**-30
    rows.append(([1.0, e], [-1.0, e], None))
    rows.append(([1.0, 0.0, 0.0, 0.0, e, 0.0, 0.0, 0.0], [-1.0, 0.0, 0.0, 0.0, e, 0.0, 0.0, 0.0], None))
    rows.append(([1e200, 1e200, -1e200, 1.0, 2.0], [1e200, 1.0, 1e200, 1.0, 2.0], None))
    rows.append(([INF, 0.0, 1.0, 1.0], [0.0, 1.0, 1.0, 1.0], None))
    return [(a, b, dot_ref(a, b) if r is None else r) for a, b, r in rows]


# -- Output ---------------------------------------------------------------------


def hexbits(x):
    return "0x%016xull" % bits(x)


def render():
    out = [
        "// Generated by tools/gen_cross_arch.py from the written definitions of the",
        "// operations; do not edit. Regenerate with: python3 tools/gen_cross_arch.py",
        "",
        "// Scalar cases: kind, operation, first operand, second operand (for powi the",
        "// integer exponent in two's complement), expected bits, then the elementary",
        "// function calls",
        "// the expected value was computed from (first index into kCalls, count).",
        "static const ScalarCase kScalarCases[] = {",
    ]
    calls = []
    for kind, op, a, b, r, made in scalar_rows():
        second = "0x%016xull" % (b & (2**64 - 1)) if kind == "powi" else hexbits(b)
        out.append('    {Kind::%s, "%s", %s, %s, %s, %d, %d},' % (
            kind.capitalize(), op, hexbits(a), second, hexbits(r), len(calls), len(made)))
        calls.extend(made)
    out.append("};")
    out.append("")
    out.append("// Elementary function calls: function, argument bits, result bits on the")
    out.append("// generating machine.")
    out.append("static const MathCall kCalls[] = {")
    for name, x, r in calls:
        out.append('    {"%s", %s, %s},' % (name, hexbits(x), hexbits(r)))
    out.append("};")
    out.append("")
    out.append("// The elementary functions: function, first and second argument (0 for")
    out.append("// functions of one argument), result bits of the scalar form on the")
    out.append("// generating machine; every form must give them on every machine.")
    out.append("static const MathCase kMathCases[] = {")
    for name, a, b, r in math_rows():
        out.append('    {"%s", %s, %s, 0x%016xull},' % (name, hexbits(a), hexbits(b), r))
    out.append("};")
    out.append("")
    values = []
    out.append("// Reductions: operation, first index into kReduceValues, count, expected bits.")
    out.append("static const ReduceCase kReduceCases[] = {")
    for op, xs, r in reduce_rows():
        out.append('    {"%s", %d, %d, %s},' % (op, len(values), len(xs), hexbits(r)))
        values.extend(xs)
    out.append("};")
    out.append("")
    out.append("// Dot products: first index into kDotValues, length n (left factors, then")
    out.append("// right factors), expected bits.")
    out.append("static const DotCase kDotCases[] = {")
    dot_values = []
    for a, b, r in dot_rows():
        out.append("    {%d, %d, %s}," % (len(dot_values), len(a), hexbits(r)))
        dot_values.extend(a + b)
    out.append("};")
    for name, vals in (("kReduceValues", values), ("kDotValues", dot_values)):
        out.append("")
        out.append("static const std::uint64_t %s[] = {" % name)
        for i in range(0, len(vals), 4):
            out.append("    " + " ".join(hexbits(v) + "," for v in vals[i:i + 4]))
        out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    if argv[1:] == ["--check"]:
        current = open(OUT).read() if os.path.exists(OUT) else ""
        for name, arg, result in re.findall(r'\{"(\w+)", 0x([0-9a-f]{16})ull, 0x([0-9a-f]{16})ull\},', current):
            REPLAY[(name, int(arg, 16))] = int(result, 16)
        for name, a, b, result in re.findall(
                r'\{"(\w+)", 0x([0-9a-f]{16})ull, 0x([0-9a-f]{16})ull, 0x([0-9a-f]{16})ull\},', current):
            REPLAY_MATH[(name, int(a, 16), int(b, 16))] = int(result, 16)
        if current != render():
            sys.exit("tests/data/cross_arch_cases.inc is out of date: run python3 tools/gen_cross_arch.py")
        return
    if argv[1:]:
        sys.exit(__doc__)
    text = render()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
