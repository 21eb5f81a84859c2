"""Batch throughput against peers: an arithmetic-heavy function (mass-action
kinetics, no transcendental call) and the transcendental-heavy function of
bench/batch.py, each over a million instances written into `out=`.

Run by hand (never part of the tests), from the bench venv so that JAX and
numba import (each peer is timed only where it imports):

    PYTHONPATH=build/<dir>:python /work/venvs/bench/bin/python bench/batch_peers.py [instances] [rounds]

Timed, best of `rounds` wall times, each row against vectorised numpy:
- vantu.vmap over the rows (eval_many: native lane code, every core) and the
  same rows as calls of 9999 instances (one core); the same two with the lane
  code turned off (VANTU_NATIVE_LANES=0 while the program compiles), so
  scalar native code per instance;
- numpy's ufuncs over whole columns;
- JAX jit(vmap(f)) and numba @njit(parallel=True) over the rows;
- a plain C loop over the rows, generated from the same body and built here
  with the system compiler (gcc -O3 -march=native -ffp-contract=off, OpenMP
  over both cores and on one thread), calling the same C math library.
The C loop computes the body as written; the traced graph simplifies and
regroups it, so the line "same bits as the C loop" may say False.
"""

import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import batch  # noqa: E402  (the transcendental-heavy body)

import vantu  # noqa: E402

SEQUENTIAL_CALL = 9999


def kinetics(x0, x1, x2, x3, x4, x5):
    """Mass-action right-hand side of ten reactions among six species."""
    r = [
        0.7 * x0 * x1,
        0.3 * x2,
        1.1 * x2 * x3,
        0.05 * x4 * x4,
        0.9 * x1 * x5,
        0.2 * x0 * x4 * x5,
        0.4 * x3,
        1.3 * x5 * x5 * x2,
        0.6 * x0 * x3,
        0.15 * x1 * x4,
    ]
    return [
        r[1] - r[0] - r[5] - r[8] + 0.01,
        r[1] - r[0] - r[4] - r[9],
        r[0] - r[1] - r[2] - r[7] + r[6],
        r[3] - r[2] - r[6] - r[8],
        r[2] - 2.0 * r[3] - r[5] - r[9] + r[7],
        r[8] + r[9] - r[4] - r[5] - r[7] + r[6] / (1.0 + x5 * x5),
    ]


def transcendental(x, y, z):
    return batch.body(x, y, z, np.sin, np.exp, np.sqrt, np.tanh)


class CExpr:
    """Records the body as C statements, one temporary per operation."""

    lines = []

    def __init__(self, text):
        self.text = text

    @classmethod
    def new(cls, text):
        name = f"t{len(cls.lines)}"
        cls.lines.append(f"double {name} = {text};")
        return cls(name)

    @staticmethod
    def lit(v):
        return v.text if isinstance(v, CExpr) else repr(float(v))

    def _bin(self, o, op, rev=False):
        a, b = (self.lit(o), self.text) if rev else (self.text, self.lit(o))
        return CExpr.new(f"{a} {op} {b}")

    __add__ = lambda s, o: s._bin(o, "+")
    __radd__ = lambda s, o: s._bin(o, "+", True)
    __sub__ = lambda s, o: s._bin(o, "-")
    __rsub__ = lambda s, o: s._bin(o, "-", True)
    __mul__ = lambda s, o: s._bin(o, "*")
    __rmul__ = lambda s, o: s._bin(o, "*", True)
    __truediv__ = lambda s, o: s._bin(o, "/")
    __rtruediv__ = lambda s, o: s._bin(o, "/", True)
    __neg__ = lambda s: CExpr.new(f"-{s.text}")


def record(body, n_in):
    """The body as straight-line statements over x0 .. x{n_in-1}: (statements,
    output expressions), valid as C declarations and, without the type, as
    Python."""
    CExpr.lines = []
    fn = lambda name: (lambda v: CExpr.new(f"{name}({v.text})"))  # noqa: E731
    args = [CExpr(f"x{k}") for k in range(n_in)]
    if body is transcendental:
        outs = batch.body(*args, fn("sin"), fn("exp"), fn("sqrt"), fn("tanh"))
    else:
        outs = body(*args)
    return list(CExpr.lines), [o.text for o in outs]


def c_source(body, n_in):
    lines, outs = record(body, n_in)
    loads = [f"double x{k} = in[{k}];" for k in range(n_in)]
    stores = [f"out[{k}] = {o};" for k, o in enumerate(outs)]
    inner = "\n        ".join(loads + lines + stores)
    return len(outs), f"""
#include <math.h>
void run(const double* restrict x, double* restrict y, long n, int threads) {{
    #pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < n; ++i) {{
        const double* in = x + i * {n_in};
        double* out = y + i * {len(outs)};
        {inner}
    }}
}}
"""


def python_scalar(body, n_in):
    """The body as one plain Python function of scalars over the math module."""
    lines, outs = record(body, n_in)
    params = ", ".join(f"x{k}" for k in range(n_in))
    stmts = "".join(f"    {line[len('double '):-1]}\n" for line in lines)
    src = f"from math import sin, exp, sqrt, tanh\ndef f({params}):\n{stmts}    return ({', '.join(outs)},)\n"
    scope = {}
    exec(src, scope)
    return scope["f"]


def build_c(body, n_in, folder):
    n_out, src = c_source(body, n_in)
    c = folder / f"{body.__name__}.c"
    so = folder / f"{body.__name__}.so"
    c.write_text(src)
    subprocess.run(
        ["gcc", "-O3", "-march=native", "-ffp-contract=off", "-fopenmp", "-shared", "-fPIC", str(c), "-o", str(so), "-lm"],
        check=True,
    )
    lib = ctypes.CDLL(str(so))
    lib.run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    return n_out, lib.run


def best(fn, rounds):
    fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def peers(body, n_in, n_out, rows, out):
    """(name, callable) for JAX and numba where they import."""
    found = []
    try:
        import jax
        import jax.numpy as jnp

        jax.config.update("jax_enable_x64", True)
        sub = {transcendental: lambda *a: batch.body(*a, jnp.sin, jnp.exp, jnp.sqrt, jnp.tanh)}.get(body, body)
        jf = jax.jit(jax.vmap(lambda r: jnp.stack(sub(*[r[k] for k in range(n_in)]))))
        jrows = jnp.asarray(rows)
        found.append(("JAX jit(vmap)", lambda: jf(jrows).block_until_ready()))
    except ImportError:
        pass
    try:
        import numba

        scalar = numba.njit(python_scalar(body, n_in))

        # numba cannot unpack a row into a variable argument list: one loop per arity.
        if n_in == 3:

            @numba.njit(parallel=True)
            def loop(x, y):
                for i in numba.prange(x.shape[0]):
                    o = scalar(x[i, 0], x[i, 1], x[i, 2])
                    for k in range(len(o)):
                        y[i, k] = o[k]

        else:

            @numba.njit(parallel=True)
            def loop(x, y):
                for i in numba.prange(x.shape[0]):
                    o = scalar(x[i, 0], x[i, 1], x[i, 2], x[i, 3], x[i, 4], x[i, 5])
                    for k in range(len(o)):
                        y[i, k] = o[k]

        buf = np.empty_like(out)
        found.append(("numba parallel", lambda: loop(rows, buf)))
    except ImportError:
        pass
    return found


def run(body, n_in, n, rounds, folder):
    rng = np.random.default_rng(7)
    rows = rng.uniform(0.1, 2.0, (n, n_in))
    cols = [np.ascontiguousarray(rows[:, k]) for k in range(n_in)]
    n_out, c_run = build_c(body, n_in, folder)
    out = np.empty((n, n_out))
    mapped = vantu.vmap(lambda v: np.array(body(*[v[k] for k in range(n_in)])))
    mapped(rows, out=out)
    program = mapped._program((n_in,))[0]
    flat_in, flat_out = rows.reshape(-1), out.reshape(-1)
    step = SEQUENTIAL_CALL

    def one_core():
        for s in range(0, n, step):
            program.eval_many(flat_in[s * n_in : (s + step) * n_in], out=flat_out[s * n_out : (s + step) * n_out])

    # The same program as scalar native code (lane code off while it compiles).
    os.environ["VANTU_NATIVE_LANES"] = "0"
    try:
        scalar = vantu.vmap(lambda v: np.array(body(*[v[k] for k in range(n_in)])))
        scalar(rows[:1], out=out[:1])
        scalar_program = scalar._program((n_in,))[0]
    finally:
        del os.environ["VANTU_NATIVE_LANES"]
    scalar_out = np.empty_like(out)
    flat_scalar = scalar_out.reshape(-1)

    def one_core_scalar():
        for s in range(0, n, step):
            scalar_program.eval_many(flat_in[s * n_in : (s + step) * n_in], out=flat_scalar[s * n_out : (s + step) * n_out])

    c_out = np.empty_like(out)
    rows_ptr, c_ptr = rows.ctypes.data, c_out.ctypes.data
    timings = [
        ("vantu.vmap, out= (2 threads)", lambda: mapped(rows, out=out)),
        ("vantu eval_many, 1 thread", one_core),
        ("vantu scalar native, 2 threads", lambda: scalar(rows, out=scalar_out)),
        ("vantu scalar native, 1 thread", one_core_scalar),
        ("numpy, vectorised", lambda: body(*cols)),
        ("C loop, 2 threads", lambda: c_run(rows_ptr, c_ptr, n, 2)),
        ("C loop, 1 thread", lambda: c_run(rows_ptr, c_ptr, n, 1)),
    ] + peers(body, n_in, n_out, rows, out)
    mapped(rows, out=out)
    c_run(rows_ptr, c_ptr, n, 2)
    scalar(rows, out=scalar_out)
    same = np.array_equal(out.view(np.uint64), c_out.view(np.uint64))
    lanes_same = np.array_equal(out.view(np.uint64), scalar_out.view(np.uint64))
    results = [(name, best(fn, rounds)) for name, fn in timings]
    t_np = dict(results)["numpy, vectorised"]
    t_c = dict(results)["C loop, 2 threads"]
    print(f"\n{body.__name__}: {program.n_ops} tape instructions, {n_in} inputs, {n_out} outputs, {n} instances;"
          f" same bits as the C loop: {same}; lane code and scalar native code agree bit for bit: {lanes_same}")
    print(f"  {'':<30} {'M inst/s':>9} {'ms':>8} {'vs numpy':>9} {'vs C 2t':>8}")
    for name, t in results:
        print(f"  {name:<30} {n / t / 1e6:9.2f} {t * 1e3:8.1f} {t_np / t:9.2f} {t_c / t:8.2f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    flags = set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    widest = "8 (AVX-512F)" if "avx512f" in flags else "4 (AVX2)" if "avx2" in flags else "2 (SSE2)"
    lanes = os.environ.get("VANTU_NATIVE_LANES") or widest
    print(f"cores: {os.cpu_count()}; load average {os.getloadavg()[0]:.1f}; best of {rounds} rounds;"
          f" lanes of native batches: {lanes}")
    with tempfile.TemporaryDirectory() as tmp:
        for body, n_in in ((kinetics, 6), (transcendental, 3)):
            run(body, n_in, n, rounds, pathlib.Path(tmp))


if __name__ == "__main__":
    main()
