#!/usr/bin/env python3
"""Accuracy of the elementary functions (src/math) against mpmath.

Runs build/dev/vantu_math_eval (built with -DVANTU_TESTS=ON) on arguments
drawn per function (random points over the whole range and the hard cases:
arguments near multiples of pi/2 small and huge, near 1 for the logarithms,
near the overflow and underflow edges, subnormals) and prints the largest
error in ulps of each function against mpmath at high precision.

    python3 tools/math_accuracy.py                      # 10^6 points per function
    python3 tools/math_accuracy.py --points 20000 exp sin
    python3 tools/math_accuracy.py --libm erf lgamma   # beside the system C library
    python3 tools/math_accuracy.py --write-values tests/data/math_values.inc

--write-values records a smaller sample with the mpmath values (as a head
and a tail) and this machine's results, for the C++ tests.
"""

import argparse
import math
import pathlib
import struct
import subprocess
import sys

import mpmath
import numpy as np
from mpmath import mp, mpf

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUNCTIONS = ["exp", "expm1", "log", "log2", "log10", "log1p", "sin", "cos", "tan", "atan", "asin", "acos",
             "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "cbrt", "atan2", "hypot", "pow", "fmod", "erf", "erfc", "lgamma", "tgamma"]
BINARY = {"atan2", "hypot", "pow", "fmod"}
MAX_DOUBLE = np.finfo(np.float64).max


def loguniform(rng, lo, hi, n):
    return np.exp2(rng.uniform(math.log2(lo), math.log2(hi), n))


def signed(rng, v):
    return v * rng.choice([-1.0, 1.0], v.size)


def random_patterns(rng, n, positive=False, max_exponent=2046):
    bits = rng.integers(0, 1 << 52, n, dtype=np.uint64) | (
        rng.integers(0, max_exponent + 1, n, dtype=np.uint64) << np.uint64(52))
    if not positive:
        bits |= rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63)
    return bits.view(np.float64)


def nudge(rng, v, ulps=4):
    """Move each value by a few ulps either way."""
    steps = rng.integers(-ulps, ulps + 1, v.size)
    out = v.copy()
    for i, s in enumerate(steps):
        for _ in range(abs(int(s))):
            out[i] = np.nextafter(out[i], np.inf if s > 0 else -np.inf)
    return out


def arguments(fn, n, rng):
    parts = []
    q = max(1, n // 10)
    if fn == "exp":
        parts += [rng.uniform(-745.2, 709.8, 4 * q), signed(rng, loguniform(rng, 2.0 ** -60, 1.0, 2 * q)),
                  709.782712893384 - loguniform(rng, 1e-14, 1e-2, q // 2), -745.1332191019412 + rng.uniform(-1e-3, 1e-3, q // 2),
                  rng.uniform(-709.5, -707.5, q), nudge(rng, np.round(rng.uniform(-1e5, 1e5, q)) * (math.log(2) / 256), 3)]
    elif fn == "expm1":
        parts += [rng.uniform(-40.0, 709.78, 3 * q), signed(rng, loguniform(rng, 2.0 ** -60, 2.0, 4 * q)),
                  nudge(rng, np.round(rng.uniform(-300, 300, 2 * q)) * (math.log(2) / 256), 3),
                  709.782712893384 - loguniform(rng, 1e-14, 1e-2, q)]
    elif fn in ("log", "log2", "log10"):
        parts += [random_patterns(rng, 4 * q, positive=True, max_exponent=2046),
                  1.0 + signed(rng, loguniform(rng, 2.0 ** -53, 0.125, 3 * q)), rng.uniform(0.5, 2.0, 2 * q),
                  random_patterns(rng, q, positive=True, max_exponent=0)]
    elif fn == "log1p":
        parts += [signed(rng, loguniform(rng, 2.0 ** -60, 0.999, 4 * q)), rng.uniform(-1.0, 1.0, 2 * q),
                  random_patterns(rng, 2 * q, positive=True, max_exponent=2046),
                  -1.0 + loguniform(rng, 2.0 ** -53, 0.1, 2 * q)]
    elif fn == "atan":
        parts += [rng.uniform(-2.0, 2.0, 3 * q), signed(rng, loguniform(rng, 2.0 ** -40, 2.0 ** 60, 4 * q)),
                  random_patterns(rng, 2 * q), nudge(rng, np.round(rng.uniform(-16, 16, q)) / 16, 3)]
    elif fn in ("asin", "acos"):
        parts += [rng.uniform(-1.0, 1.0, 4 * q), signed(rng, 1.0 - loguniform(rng, 2.0 ** -53, 0.5, 3 * q)),
                  signed(rng, loguniform(rng, 2.0 ** -40, 1.0, 3 * q))]
    elif fn in ("sinh", "cosh", "tanh"):
        parts += [rng.uniform(-25.0, 25.0, 4 * q), signed(rng, loguniform(rng, 2.0 ** -40, 4.0, 3 * q)),
                  signed(rng, rng.uniform(21.0, 23.0, q)), signed(rng, rng.uniform(25.0, 710.5, 2 * q))]
    elif fn == "asinh":
        parts += [rng.uniform(-3.0, 3.0, 3 * q), signed(rng, loguniform(rng, 2.0 ** -40, 2.0 ** 40, 5 * q)),
                  random_patterns(rng, 2 * q)]
    elif fn == "acosh":
        parts += [rng.uniform(1.0, 4.0, 3 * q), 1.0 + loguniform(rng, 2.0 ** -52, 1.0, 3 * q),
                  loguniform(rng, 1.0, 2.0 ** 60, 2 * q), random_patterns(rng, 2 * q, positive=True, max_exponent=2046)]
        with np.errstate(divide="ignore", over="ignore"):
            parts = [np.where(p >= 1.0, p, 1.0 / p) for p in parts]
    elif fn == "atanh":
        parts += [rng.uniform(-1.0, 1.0, 4 * q), signed(rng, 1.0 - loguniform(rng, 2.0 ** -53, 0.5, 3 * q)),
                  signed(rng, loguniform(rng, 2.0 ** -40, 1.0, 3 * q))]
    elif fn == "cbrt":
        parts += [random_patterns(rng, 5 * q), rng.uniform(-10.0, 10.0, 3 * q),
                  nudge(rng, np.round(rng.uniform(-1000, 1000, 2 * q)) ** 3, 2)]
    elif fn == "erf":
        parts += [rng.uniform(-6.0, 6.0, 4 * q), signed(rng, loguniform(rng, 2.0 ** -60, 6.0, 4 * q)),
                  signed(rng, rng.uniform(0.9, 1.1, q)), random_patterns(rng, q, max_exponent=1030)]
    elif fn == "erfc":
        parts += [rng.uniform(-6.0, 27.3, 4 * q), signed(rng, loguniform(rng, 2.0 ** -60, 27.3, 3 * q)),
                  rng.uniform(26.0, 27.3, q), nudge(rng, np.round(rng.uniform(1, 55, q)) / 2, 3),
                  random_patterns(rng, q, max_exponent=1030)]
    elif fn in ("lgamma", "tgamma"):
        top = 2.0 ** 60 if fn == "lgamma" else 171.7
        parts += [rng.uniform(0.0, 10.0, 2 * q), loguniform(rng, 2.0 ** -60, top, 2 * q),
                  1.0 + signed(rng, loguniform(rng, 2.0 ** -50, 0.5, q // 2)),
                  2.0 + signed(rng, loguniform(rng, 2.0 ** -50, 0.5, q // 2)),
                  -rng.uniform(0.0, 10.0, q), -loguniform(rng, 2.0 ** -60, 190.0, 2 * q),
                  nudge(rng, -np.round(rng.uniform(1, 170, q)) + signed(rng, loguniform(rng, 2.0 ** -40, 0.01, q)), 2)]
    elif fn == "pow":  # interleaved pairs (x, y), most with |y log x| in the finite range
        x1 = random_patterns(rng, 4 * q, positive=True, max_exponent=2046)
        y1 = rng.uniform(-745.0, 709.0, 4 * q) / np.log(x1)
        x2 = 1.0 + signed(rng, loguniform(rng, 2.0 ** -52, 0.5, 3 * q))
        y2 = rng.uniform(-745.0, 709.0, 3 * q) / np.log(x2)
        x3 = signed(rng, loguniform(rng, 0.1, 10.0, 2 * q))
        y3 = np.round(rng.uniform(-300.0, 300.0, 2 * q))
        x4 = loguniform(rng, 2.0 ** -1074, 2.0 ** 1023, q)
        y4 = rng.uniform(-3.0, 3.0, q)
        x, y = np.concatenate([x1, x2, x3, x4]), np.concatenate([y1, y2, y3, y4])
        keep = np.isfinite(y) & np.isfinite(x)
        pairs = np.empty(2 * int(keep.sum()))
        pairs[0::2], pairs[1::2] = x[keep], y[keep]
        return pairs[:2 * n]
    elif fn == "fmod":
        a, b = random_patterns(rng, 5 * q), random_patterns(rng, 5 * q)
        c = rng.uniform(-100, 100, 5 * q)
        d = signed(rng, loguniform(rng, 2.0 ** -30, 10.0, 5 * q))
        y, x = np.concatenate([a, c]), np.concatenate([b, d])
        keep = np.isfinite(y) & np.isfinite(x) & (x != 0)
        pairs = np.empty(2 * int(keep.sum()))
        pairs[0::2], pairs[1::2] = y[keep], x[keep]
        return pairs[:2 * n]
    elif fn == "hypot":
        a, b = random_patterns(rng, 4 * q), random_patterns(rng, 4 * q)
        c = rng.uniform(-10, 10, 2 * q)
        d = c * loguniform(rng, 2.0 ** -30, 1.0, 2 * q)
        e = random_patterns(rng, 4 * q, max_exponent=60)
        f = random_patterns(rng, 4 * q, max_exponent=60)
        y, x = np.concatenate([a, c, e]), np.concatenate([b, d, f])
        keep = np.isfinite(y) & np.isfinite(x)
        pairs = np.empty(2 * int(keep.sum()))
        pairs[0::2], pairs[1::2] = y[keep], x[keep]
        return pairs[:2 * n]
    elif fn == "atan2":  # interleaved pairs (y, x)
        angle = rng.uniform(-math.pi, math.pi, 4 * q)
        radius = loguniform(rng, 2.0 ** -500, 2.0 ** 500, 4 * q)
        ys, xs = radius * np.sin(angle), radius * np.cos(angle)
        wild_y, wild_x = random_patterns(rng, 3 * q), random_patterns(rng, 3 * q)
        near_y = signed(rng, loguniform(rng, 2.0 ** -60, 1.0, 3 * q))
        near_x = signed(rng, rng.uniform(0.5, 2.0, 3 * q))
        y = np.concatenate([ys, wild_y, near_y])
        x = np.concatenate([xs, wild_x, near_x])
        keep = np.isfinite(y) & np.isfinite(x)
        pairs = np.empty(2 * int(keep.sum()))
        pairs[0::2], pairs[1::2] = y[keep], x[keep]
        return pairs[:2 * n]
    else:  # sin, cos, tan
        k = np.round(rng.uniform(-(2.0 ** 20), 2.0 ** 20, 2 * q))
        parts += [rng.uniform(-10.0, 10.0, 3 * q), signed(rng, loguniform(rng, 2.0 ** -30, 2.0 ** 20, 2 * q)),
                  nudge(rng, k * (math.pi / 2), 2), signed(rng, loguniform(rng, 2.0 ** 20, 2.0 ** 1023, 2 * q)),
                  random_patterns(rng, q, max_exponent=2046)]
        # A double closest to a multiple of pi/2 (6381956970095103 * 2^797).
        parts.append(np.array([math.ldexp(6381956970095103, 797), -math.ldexp(6381956970095103, 797)]))
    x = np.concatenate(parts)
    x = x[np.isfinite(x)]
    return x[:n] if x.size >= n else np.resize(x, n)   # repeat: stays inside the function's domain


def evaluate(build, fn, x, form=1):
    out = subprocess.run([str(build / "vantu_math_eval"), fn, str(form)], input=x.astype(np.float64).tobytes(),
                         capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float64)


def exact(fn, x, x2=None):
    """The value of fn at the double x (and x2), as an mpf with about 120 correct bits."""
    v = mpf(float(x))
    if fn == "pow":
        with mp.workprec(400):
            return mpmath.power(v, mpf(float(x2)))
    if fn == "fmod":    # C's fmod: the sign of x, the quotient truncated (exact at this precision)
        with mp.workprec(2300):
            a, b = abs(v), abs(mpf(float(x2)))
            return mpmath.sign(v) * (a - mpmath.floor(a / b) * b)
    if fn in BINARY:
        with mp.workprec(2300):     # the quotient of the extreme doubles stays exact
            return getattr(mpmath, fn)(v, mpf(float(x2)))
    if fn == "cbrt":
        with mp.workprec(160):
            return mpmath.sign(v) * mpmath.cbrt(abs(v))
    prec = 160
    if fn in ("sin", "cos", "tan") and abs(x) > 1:
        prec += max(0, math.frexp(float(x))[1])
    with mp.workprec(prec):
        if fn == "exp":
            return mpmath.exp(v)
        if fn == "expm1":
            return mpmath.expm1(v)
        if fn == "log":
            return mpmath.log(v)
        if fn == "log2":
            return mpmath.log(v, 2)
        if fn == "log10":
            return mpmath.log10(v)
        if fn == "log1p":
            return mpmath.log1p(v)
        if fn in ("lgamma", "tgamma"):
            if v <= 0 and v == mpmath.floor(v):
                return mpmath.inf if fn == "lgamma" or v == 0 else mpmath.nan
            if fn == "tgamma":
                return mpmath.gamma(v)
            return mpmath.re(mpmath.loggamma(v)) if v > 0 else mpmath.log(abs(mpmath.gamma(v)))
        if fn in ("sinh", "cosh", "tanh", "atan", "asin", "acos", "asinh", "acosh", "atanh"):
            mp.prec += 20
        return getattr(mpmath, fn)(v)


def ulp_error(y, ref):
    """|y - ref| in ulps of the correctly rounded ref (infinity past the overflow edge)."""
    if ref == 0:
        return 0.0 if y == 0 else math.inf
    if math.isinf(y):
        edge = mpf(2) ** 1024 - mpf(2) ** 970
        return 0.0 if (abs(ref) >= edge and (ref > 0) == (y > 0)) else math.inf
    if math.isnan(y):
        return math.inf
    _, e = mpmath.frexp(ref)
    ulp = mpf(2) ** max(int(e) - 53, -1074)
    return float(abs(mpf(y) - ref) / ulp)


def system_libm():
    """The C library's math functions, for comparison only (None where absent)."""
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("m")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    return lib


def libm_value(lib, fn, args):
    f = getattr(lib, fn)
    f.restype = ctypes_double()
    f.argtypes = [ctypes_double()] * len(args)
    return f(*args)


def ctypes_double():
    import ctypes
    return ctypes.c_double


def measure(build, fn, points, seed, lib=None):
    """Largest ulp error, its argument, how many exceed half an ulp, the count,
    the system libm's largest ulp error on the same points (or None) and,
    for lgamma, the largest absolute error where |lgamma x| < 1/8 (near its
    zeros, where ulps say little)."""
    rng = np.random.default_rng(seed)
    worst, where, over_half, libm_worst, near_zero_abs = 0.0, None, 0, None, 0.0
    cases = list(cases_of(build, fn, arguments(fn, points, rng)))
    for args, yi in cases:
        ref = exact(fn, *args)
        err = ulp_error(yi, ref)
        if err > 0.5:
            over_half += 1
        if err > worst:
            worst, where = err, args
        if lib is not None:
            libm_worst = max(libm_worst or 0.0, ulp_error(libm_value(lib, fn, args), ref))
        if fn == "lgamma" and math.isfinite(yi) and abs(ref) < 0.125:
            near_zero_abs = max(near_zero_abs, float(abs(mpf(yi) - ref)))
    return worst, where, over_half, len(cases), libm_worst, near_zero_abs


def cases_of(build, fn, x):
    """(arguments, result) pairs."""
    y = evaluate(build, fn, x).tolist()
    if fn in BINARY:
        return zip(zip(x[0::2].tolist(), x[1::2].tolist()), y)
    return zip(((v,) for v in x.tolist()), y)


def write_values(build, path, per_function, seed):
    lines = ["// Generated by tools/math_accuracy.py --write-values; do not edit.",
             "// {function, x, second argument or 0, mpmath value as head + tail, x86-64 result}"]
    for i, fn in enumerate(FUNCTIONS):
        rng = np.random.default_rng(seed + i)
        for args, yi in cases_of(build, fn, arguments(fn, per_function, rng)):
            ref = exact(fn, *args)
            if ref == 0 or not math.isfinite(yi) or abs(ref) > MAX_DOUBLE or abs(ref) < 2.0 ** -1022:
                continue
            hi = float(ref)
            lo = float(ref - mpf(hi))
            second = args[1].hex() if len(args) > 1 else "0.0"
            lines.append(f"{{\"{fn}\", {args[0].hex()}, {second}, {hi.hex()}, {lo.hex()}, {yi.hex()}}},")
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("functions", nargs="*", default=FUNCTIONS)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "dev")
    parser.add_argument("--write-values", metavar="PATH")
    parser.add_argument("--per-function", type=int, default=300)
    parser.add_argument("--libm", action="store_true", help="also measure the system C library on the same points")
    args = parser.parse_args()
    if args.write_values:
        write_values(args.build, args.write_values, args.per_function, args.seed)
        return 0
    lib = system_libm() if args.libm else None
    print(f"{'function':8} {'points':>9} {'max ulp':>9} {'> 0.5 ulp':>10} {'libm ulp':>9}  worst argument")
    for fn in args.functions:
        worst, where, over_half, count, libm_worst, near_zero_abs = measure(args.build, fn, args.points, args.seed, lib)
        libm_text = f"{libm_worst:9.4f}" if libm_worst is not None else f"{'-':>9}"
        print(f"{fn:8} {count:9d} {worst:9.4f} {over_half:10d} {libm_text}  "
              f"{' '.join(float(w).hex() for w in where) if where else '-'}", flush=True)
        if fn == "lgamma":
            print(f"{'':8} largest absolute error where |lgamma x| < 1/8: {near_zero_abs:.3g}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
