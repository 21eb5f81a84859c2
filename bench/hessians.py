"""Sparse Hessians side by side: vantu against CasADi SX and JAX.

Run by hand in the benchmark environment (peers are never dependencies):

    PYTHONPATH=build/dev:python /work/venvs/bench/bin/python bench/hessians.py [--quick | --growth]

Cases:
1. The chained Rosenbrock function of n variables (tridiagonal Hessian),
   n = 10^3, 10^4, 2*10^4, 10^5.
2. The Lagrangian of a discretised optimal-control problem: 1000 intervals,
   4 states, 1 control, explicit Euler steps of cart-pole-like dynamics
   through sin/cos, a quadratic running cost; the Hessian with respect to
   the 5004 primal variables, the 4000 multipliers being parameters.

Per tool and case: build (tracing the function, building the Hessian's
lower triangle symbolically, compiling it into something callable), the
evaluation time of one Hessian (best of several), and the number of
nonzeros of the lower triangle. vantu: `vantu.hessian(f, sparse=True)` (first
call = trace + derivative + compile; evaluation = a cached call, which
returns the values in a new array). CasADi: SX symbols, `hessian`, `tril`,
`Function`; evaluation through the Function's numeric call. JAX:
`jax.jit(jax.hessian(f))`, dense, only where the n x n matrix fits in
memory (build = trace + XLA compile on the first call).
"""

import argparse
import gc
import math
import time

import numpy

import vantu

try:
    import casadi
except ImportError:  # the benchmark environment has it; elsewhere the column is empty
    casadi = None
try:
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)
except ImportError:
    jax = None


def best_of(fn, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t0


# -- The functions, written once against a numpy-like module -----------------------


def rosenbrock(x, np=numpy):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)


N_INTERVALS, N_STATES = 1000, 4
STEP = 0.01


def lagrangian(z, lam, np=numpy):
    """z = states (N+1, 4) row-major then controls (N,); lam (N, 4). `np`
    supplies sum, sin and cos (numpy, jax.numpy or the CasADi shim)."""
    n = N_INTERVALS
    col = [z[k : (n + 1) * N_STATES : N_STATES] for k in range(N_STATES)]
    u = z[(n + 1) * N_STATES :]
    v, th, om = col[1][:-1], col[2][:-1], col[3][:-1]
    sin, cos = np.sin(th), np.cos(th)
    denom = 2.0 - cos * cos
    acc = (u + sin * om * om - sin * cos) / denom
    alpha = (-cos * u - sin * cos * om * om + 2.0 * sin) / denom
    f = [v, acc, om, alpha]
    cost = STEP * np.sum(u * u + th * th + 0.1 * v * v)
    residual = 0.0
    for k in range(N_STATES):
        c = col[k][1:] - col[k][:-1] - STEP * f[k]
        residual = residual + np.sum(lam[:, k] * c)
    return cost + residual


def lagrangian_point(rng):
    z = rng.uniform(-1.0, 1.0, (N_INTERVALS + 1) * N_STATES + N_INTERVALS)
    lam = rng.uniform(-1.0, 1.0, (N_INTERVALS, N_STATES))
    return z, lam


# -- Tools ----------------------------------------------------------------------


def run_vantu(f, args):
    h = vantu.hessian(f, sparse=True)
    H, build = timed(lambda: h(*args))
    evaluate = best_of(lambda: h(*args), repeat=20)
    # The program alone, writing into a caller's buffer.
    program = h.program(*args)
    flat = numpy.concatenate([numpy.ravel(a) for a in args])
    out = numpy.empty(len(H.values))
    raw = best_of(lambda: program.eval(flat, out=out), repeat=20)
    return build, evaluate, len(H.values), H, raw


class _CasadiNumpy:
    """The numpy functions the cases use, on CasADi SX matrices."""

    @staticmethod
    def sum(x):
        return casadi.sum1(x)

    sin = staticmethod(lambda x: casadi.sin(x))
    cos = staticmethod(lambda x: casadi.cos(x))


def run_casadi(kind, args):
    if casadi is None:
        return None

    def build():
        if kind == "rosenbrock":
            n = args[0].size
            x = casadi.SX.sym("x", n)
            f = casadi.sum1(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)
            params = []
        else:
            z0, lam0 = args
            x = casadi.SX.sym("z", z0.size)
            lam = casadi.SX.sym("lam", N_INTERVALS, N_STATES)
            f = lagrangian(x, lam, _CasadiNumpy)
            params = [lam]
        H, _ = casadi.hessian(f, x)
        return casadi.Function("h", [x] + params, [casadi.tril(H)])

    fn, build_time = timed(build)
    call_args = [casadi.DM(a) for a in args]
    out = fn(*call_args)
    evaluate = best_of(lambda: fn(*call_args), repeat=20)
    return build_time, evaluate, out.nnz(), out


def run_jax(kind, args, max_dim):
    if jax is None:
        return None
    n = args[0].size
    if n > max_dim:
        return None
    if kind == "rosenbrock":
        h = jax.jit(jax.hessian(lambda x: rosenbrock(x, jnp)))
        jargs = (jnp.asarray(args[0]),)
    else:
        h = jax.jit(jax.hessian(lambda z, lam: lagrangian(z, lam, jnp)))
        jargs = tuple(jnp.asarray(a) for a in args)
    out, build = timed(lambda: h(*jargs).block_until_ready())
    evaluate = best_of(lambda: h(*jargs).block_until_ready(), repeat=3)
    return build, evaluate, int(numpy.count_nonzero(numpy.tril(numpy.asarray(out)))), out


def fmt(t):
    if t is None:
        return "-"
    if t < 1e-2:
        return f"{t * 1e6:9.0f} us"
    return f"{t * 1e3:9.1f} ms" if t < 10 else f"{t:9.2f} s "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes only")
    ap.add_argument("--jax-max", type=int, default=10_000, help="largest n for the dense JAX Hessian")
    ap.add_argument("--growth", action="store_true", help="build time of the Rosenbrock Hessian as n doubles")
    opts = ap.parse_args()
    rng = numpy.random.default_rng(3)
    if opts.growth:
        growth(rng)
        return
    sizes = [1000, 10_000] if opts.quick else [1000, 10_000, 20_000, 100_000]
    cases = [(f"rosenbrock n={n}", "rosenbrock", rosenbrock, (rng.uniform(-1, 1, n),)) for n in sizes]
    cases.append(("optimal control N=1000 (5004 vars)", "ocp", lagrangian, lagrangian_point(rng)))
    print(f"{'case':38} {'tool':8} {'build':>12} {'evaluate':>12} {'nnz':>9}   (vantu: Program.eval into a buffer)")
    for label, kind, f, args in cases:
        results = {"vantu": run_vantu(f, args), "casadi": run_casadi(kind, args), "jax": run_jax(kind, args, opts.jax_max)}
        ref = results["vantu"][3]
        for tool, r in results.items():
            if r is None:
                print(f"{label:38} {tool:8} {'-':>12} {'-':>12} {'-':>9}")
                continue
            build, evaluate, nnz, out = r[:4]
            extra = f"   ({fmt(r[4]).strip()})" if len(r) > 4 else ""
            print(f"{label:38} {tool:8} {fmt(build):>12} {fmt(evaluate):>12} {nnz:9d}{extra}")
            _check(tool, ref, out)
        print(flush=True)


def growth(rng):
    """Build time per nonzero as n doubles: linear cost keeps it flat."""
    print(f"{'n':>8} {'tool':8} {'build':>12} {'per nonzero':>12}")
    for n in (12_500, 25_000, 50_000, 100_000):
        x = rng.uniform(-1, 1, n)
        for tool, run in (("vantu", lambda: run_vantu(rosenbrock, (x,))), ("casadi", lambda: run_casadi("rosenbrock", (x,)))):
            r = run()
            if r is not None:
                print(f"{n:8d} {tool:8} {fmt(r[0]):>12} {r[0] / r[2] * 1e9:9.0f} ns", flush=True)


def _check(tool, ref, out):
    """The tools agree on the lower triangle (at the vantu pattern)."""
    if tool == "vantu":
        return
    if tool == "casadi":
        got = numpy.asarray(out.sparse()[ref.rows, ref.cols]).ravel()
        same_count = out.nnz() == len(ref.values)
    else:
        dense = numpy.asarray(out)
        got = dense[ref.rows, ref.cols]
        same_count = numpy.count_nonzero(numpy.tril(dense)) <= len(ref.values)
    if not same_count or not numpy.allclose(got, ref.values, rtol=1e-9, atol=1e-9):
        print(f"  !! {tool} disagrees with vantu")

if __name__ == "__main__":
    main()
