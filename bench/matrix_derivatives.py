"""Derivatives of matrix code beside JAX and CasADi, and Gemm beside numpy.

Run by hand (never part of the tests), in the peers' own venv, with the
build and python directories on the path:

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/dev:python \\
        /work/venvs/bench/bin/python bench/matrix_derivatives.py [n ...]

Cases: the dense Jacobian of A tanh(B x) (build plus compile time, then the
time per call) and the gradient of a two-hidden-layer tanh MLP. Peers that
are not installed are skipped. Gemm GFLOP/s beside numpy: bench/kernels.py.
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vantu  # noqa: E402
import vantu  # noqa: E402


def per_call(fn, seconds=0.5):
    fn()
    best = float("inf")
    for _ in range(3):
        count, t0 = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            dt = time.perf_counter() - t0
            if dt > seconds / 3:
                break
        best = min(best, dt / count)
    return best


def timed(make):
    t0 = time.perf_counter()
    out = make()
    return out, time.perf_counter() - t0


def row(name, build, call, ref=None):
    ratio = f"  ({call / ref:.2f}x)" if ref else ""
    print(f"  {name:<22} build+compile {build:8.3f} s   call {call * 1e3:9.3f} ms{ratio}", flush=True)


def jacobian_case(n):
    rng = np.random.default_rng(n)
    a, b = rng.normal(size=(n, n)) / n, rng.normal(size=(n, n)) / n
    x = rng.normal(size=n)
    print(f"dense Jacobian of A tanh(B x), n = {n}")

    def build_vantu():
        s = _vantu.Scope()
        xs = [s.input() for _ in range(n)]
        u = _vantu.matmul(list(b.flat), xs, 1)
        y = _vantu.matmul(list(a.flat), [t.tanh() for t in u], 1)
        p = s.jacobian(y)
        p.compile_native()  # in place
        return p, p

    (p, native), t_build = timed(build_vantu)
    args = list(x)
    t_call = per_call(lambda: native.eval(*args))
    print(f"  vantu: {p.n_ops} instructions")
    row("vantu native", t_build, t_call)
    ref = t_call
    try:
        import jax
        import jax.numpy as jnp

        jax.config.update("jax_enable_x64", True)
        aj, bj = jnp.asarray(a), jnp.asarray(b)
        xj = jnp.asarray(x)
        f = lambda v: aj @ jnp.tanh(bj @ v)  # noqa: E731
        for name, tr in (("jax jit(jacfwd)", jax.jacfwd), ("jax jit(jacrev)", jax.jacrev)):
            jf = jax.jit(tr(f))
            _, t_b = timed(lambda: jf(xj).block_until_ready())
            t_c = per_call(lambda: jf(xj).block_until_ready())
            row(name, t_b, t_c)
            print(f"    vantu/peer call ratio {ref / t_c:.2f}, build ratio {t_build / t_b:.2f}")
    except ImportError:
        print("  (no jax)")
    try:
        import casadi as ca

        def build_casadi():
            xm = ca.MX.sym("x", n)
            y = ca.mtimes(ca.DM(a), ca.tanh(ca.mtimes(ca.DM(b), xm)))
            return ca.Function("J", [xm], [ca.jacobian(y, xm)])

        fc, t_b = timed(build_casadi)
        t_c = per_call(lambda: fc(x))
        row("casadi MX", t_b, t_c)
        print(f"    vantu/peer call ratio {ref / t_c:.2f}, build ratio {t_build / t_b:.2f}")
    except ImportError:
        print("  (no casadi)")


def mlp_case(width=256, n_in=32):
    rng = np.random.default_rng(1)
    w1 = rng.normal(size=(width, n_in)) / np.sqrt(n_in)
    w2 = rng.normal(size=(width, width)) / np.sqrt(width)
    w3 = rng.normal(size=width) / np.sqrt(width)
    x = rng.normal(size=n_in)
    print(f"MLP gradient in the input, two hidden layers of {width} tanh")

    def loss(v, np_=np):
        return np_.tanh(w2 @ np_.tanh(w1 @ v)) @ w3

    g, t_build = timed(lambda: vantu.grad(loss))
    _, t_first = timed(lambda: g(x))
    t_call = per_call(lambda: g(x))
    row("vantu grad", t_build + t_first, t_call)
    try:
        import jax
        import jax.numpy as jnp

        jax.config.update("jax_enable_x64", True)
        jg = jax.jit(jax.grad(lambda v: loss(v, jnp)))
        xj = jnp.asarray(x)
        _, t_b = timed(lambda: jg(xj).block_until_ready())
        t_c = per_call(lambda: jg(xj).block_until_ready())
        row("jax jit(grad)", t_b, t_c)
        print(f"    vantu/jax call ratio {t_call / t_c:.2f}")
    except ImportError:
        print("  (no jax)")


def main():
    sizes = [int(v) for v in sys.argv[1:]] or [100, 200, 400]
    mlp_case()
    for n in sizes:
        jacobian_case(n)


if __name__ == "__main__":
    main()
