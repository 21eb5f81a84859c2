"""Native code against the interpreter and against vectorised peers, side by
side in one run on this machine.

Run by hand (never part of the tests), with the build on the path; the peers
(JAX, numba) are timed only where they import, e.g. from the bench venv:

    PYTHONPATH=build/<dir>:python /work/venvs/bench/bin/python bench/native.py [rounds]

Measured:
- native / interpreter on scalar-heavy programs: a 1000-term polynomial, a
  10-state ODE right-hand side, the gradient of a scalar loss of about 10^4
  operations (single calls, and calls of 9999 instances on one thread);
- the 2-D Brusselator residual at N = 128 (periodic grid, two fields) by
  vantu.jit (native and interpreted), numpy, JAX and numba;
- native eval_many of the batch benchmark's function (bench/batch.py)
  against vectorised numpy over a million instances.
"""

import os
import sys
import time

import numpy as np

import _vantu
import vantu

sys.path.insert(0, os.path.dirname(__file__))
import batch  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
SEQUENTIAL = 9999


def best(fn, rounds=ROUNDS, inner=1):
    fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return min(times)


def twin(build):
    """The same program twice: interpreted, and native."""
    interp, native = build(), build()
    native.compile_native()
    return interp, native


def polynomial():
    s = _vantu.Scope()
    x = s.input("x")
    p = s.constant(1.0 / 1000.0)
    for k in range(999, 0, -1):
        p = p * x + 1.0 / k
    return s.compile([p])


def ode_rhs():
    """Five damped pendulums coupled by springs and driven: 10 states."""
    s = _vantu.Scope()
    q = [s.input(f"q{i}") for i in range(5)]
    v = [s.input(f"v{i}") for i in range(5)]
    t = s.input("t")
    out = list(v)
    for i in range(5):
        left = q[i - 1] if i > 0 else q[i]
        right = q[i + 1] if i < 4 else q[i]
        spring = 2.5 * (left - 2.0 * q[i] + right)
        drive = 0.3 * (t * (1.0 + 0.1 * i)).cos()
        out.append(-9.81 * q[i].sin() - 0.2 * v[i] * (1.0 + v[i] * v[i]).sqrt() + spring + drive)
    return s.compile(out)


def loss(x):
    y = x
    for k in range(16):
        y = y * 0.9 + np.tanh(y * x) * (0.1 / (k + 1)) - x * 0.01
    return (y * y).sum() + np.sqrt(x * x + 1.0).sum()


def brusselator(u, v, a=1.0, b=3.4, alpha=0.02):
    lap_u = np.roll(u, 1, 0) + np.roll(u, -1, 0) + np.roll(u, 1, 1) + np.roll(u, -1, 1) - 4.0 * u
    lap_v = np.roll(v, 1, 0) + np.roll(v, -1, 0) + np.roll(v, 1, 1) + np.roll(v, -1, 1) - 4.0 * v
    uuv = u * u * v
    return np.stack([a + uuv - (b + 1.0) * u + alpha * lap_u, b * u - uuv + alpha * lap_v])


def scalar_ratios():
    print("native against the interpreter (single call / calls of 9999 instances, one thread):")
    print(f"  {'program':<30} {'ops':>6} {'interp us':>10} {'native us':>10} {'ratio':>6}"
          f" {'interp ns/inst':>15} {'native ns/inst':>15} {'ratio':>6}")
    rng = np.random.default_rng(3)
    for name, build in (("polynomial of 1000 terms", polynomial), ("ODE right-hand side, 10 states", ode_rhs)):
        interp, native = twin(build)
        args = rng.uniform(-0.5, 0.5, interp.n_inputs)
        many = rng.uniform(-0.5, 0.5, interp.n_inputs * SEQUENTIAL)
        out = np.empty(interp.n_outputs * SEQUENTIAL)
        assert interp.eval(args) == native.eval(args)
        ti = best(lambda: interp.eval(args), inner=200)
        tn = best(lambda: native.eval(args), inner=200)
        mi = best(lambda: interp.eval_many(many, out=out)) / SEQUENTIAL
        mn = best(lambda: native.eval_many(many, out=out)) / SEQUENTIAL
        print(f"  {name:<30} {interp.n_ops:6d} {ti * 1e6:10.2f} {tn * 1e6:10.2f} {ti / tn:6.1f}"
              f" {mi * 1e9:15.1f} {mn * 1e9:15.1f} {mi / mn:6.1f}")
    x = rng.uniform(-1.0, 1.0, 100)
    gi, gn = vantu.grad(loss, native=False), vantu.grad(loss)
    assert (gi(x) == gn(x)).all()
    n_ops = gi.program(x).n_ops
    ti = best(lambda: gi(x), inner=20)
    tn = best(lambda: gn(x), inner=20)
    print(f"  {'gradient of a scalar loss':<30} {n_ops:6d} {ti * 1e6:10.2f} {tn * 1e6:10.2f} {ti / tn:6.1f}")


def brusselator_times(n=128):
    rng = np.random.default_rng(5)
    u, v = rng.uniform(0.5, 1.5, (n, n)), rng.uniform(1.0, 3.0, (n, n))
    t0 = time.perf_counter()
    fi = vantu.jit(brusselator, native=False)
    fi(u, v)
    t_trace = time.perf_counter() - t0
    fn = vantu.jit(brusselator)
    t0 = time.perf_counter()
    fn(u, v)
    t_trace_native = time.perf_counter() - t0
    ref = brusselator(u, v)
    assert (fi(u, v) == fn(u, v)).all()
    assert np.max(np.abs(fn(u, v) - ref)) < 1e-12
    rows = [("vantu native", best(lambda: fn(u, v))), ("vantu interpreted", best(lambda: fi(u, v))),
            ("numpy", best(lambda: brusselator(u, v)))]
    try:
        import jax
        import jax.numpy as jnp

        jax.config.update("jax_enable_x64", True)

        def jax_res(u, v):
            lap_u = jnp.roll(u, 1, 0) + jnp.roll(u, -1, 0) + jnp.roll(u, 1, 1) + jnp.roll(u, -1, 1) - 4.0 * u
            lap_v = jnp.roll(v, 1, 0) + jnp.roll(v, -1, 0) + jnp.roll(v, 1, 1) + jnp.roll(v, -1, 1) - 4.0 * v
            uuv = u * u * v
            return jnp.stack([1.0 + uuv - 4.4 * u + 0.02 * lap_u, 3.4 * u - uuv + 0.02 * lap_v])

        jf = jax.jit(jax_res)
        ju, jv = jnp.asarray(u), jnp.asarray(v)
        rows.append(("JAX", best(lambda: jf(ju, jv).block_until_ready())))
    except ImportError:
        pass
    try:
        import numba

        @numba.njit(cache=False)
        def nb_res(u, v, out):
            m = u.shape[0]
            for i in range(m):
                for j in range(m):
                    ip, im, jp, jm = (i + 1) % m, (i - 1) % m, (j + 1) % m, (j - 1) % m
                    lu = u[ip, j] + u[im, j] + u[i, jp] + u[i, jm] - 4.0 * u[i, j]
                    lv = v[ip, j] + v[im, j] + v[i, jp] + v[i, jm] - 4.0 * v[i, j]
                    uuv = u[i, j] * u[i, j] * v[i, j]
                    out[0, i, j] = 1.0 + uuv - 4.4 * u[i, j] + 0.02 * lu
                    out[1, i, j] = 3.4 * u[i, j] - uuv + 0.02 * lv

        buf = np.empty((2, n, n))
        rows.append(("numba", best(lambda: nb_res(u, v, buf))))
    except ImportError:
        pass
    print(f"\nBrusselator residual, N = {n} ({fn.program(u, v).n_ops} tape instructions;"
          f" tracing {t_trace:.2f} s, tracing + native compile {t_trace_native:.2f} s):")
    base = rows[2][1]
    for name, t in rows:
        print(f"  {name:<20} {t * 1e6:10.1f} us   {t / base:5.2f} x numpy")


def batch_times(n=1_000_000):
    p = batch.traced()
    q = batch.traced()
    q.compile_native()
    rng = np.random.default_rng(7)
    cols = rng.uniform(-2.0, 2.0, (3, n))
    flat = np.ascontiguousarray(cols.T).reshape(-1)
    out = np.empty(n * p.n_outputs)
    x, y, z = cols
    t_i = best(lambda: p.eval_many(flat, out=out), rounds=3)
    t_n = best(lambda: q.eval_many(flat, out=out), rounds=3)
    t_np = best(lambda: batch.body(x, y, z, np.sin, np.exp, np.sqrt, np.tanh), rounds=3)
    step = SEQUENTIAL * 3

    def seq():
        for start in range(0, flat.size, step):
            part = flat[start : start + step]
            q.eval_many(part, out=out[start // 3 * 2 : (start + part.size) // 3 * 2])

    t_seq = best(seq, rounds=3)
    print(f"\neval_many of a {p.n_ops}-instruction function over {n} instances ({os.cpu_count()} cores):")
    for name, t in (("interpreted", t_i), ("native", t_n), ("native, one thread", t_seq), ("numpy", t_np)):
        print(f"  {name:<20} {t * 1e3:8.1f} ms   {t / t_np:5.2f} x numpy")


if __name__ == "__main__":
    print(f"load average {os.getloadavg()[0]:.1f}; best of {ROUNDS} rounds")
    scalar_ratios()
    brusselator_times()
    batch_times()
