"""The user guide's figure: a sparse Jacobian's pattern beside its cost
against a dense finite-difference Jacobian.

Part of the optional docs build (matplotlib is needed here only):
    PYTHONPATH=build/dev:python python3 docs/make_figures.py
writes docs/figures/sparse-jacobian.png.
"""

import pathlib
import timeit

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

import vantu  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent / "figures" / "sparse-jacobian.png"


def rhs(y):
    # A 1-D reaction-diffusion system: u and v on n points, fixed ends.
    n = len(y) // 2
    u, v = y[:n], y[n:]

    def lap(w, end):
        padded = numpy.concatenate([[end], w, [end]])
        return padded[:-2] - 2.0 * w + padded[2:]

    du = 1.0 + u * u * v - 4.0 * u + 0.02 * (n + 1) ** 2 * lap(u, 1.0)
    dv = 3.0 * u - u * u * v + 0.02 * (n + 1) ** 2 * lap(v, 3.0)
    return numpy.concatenate([du, dv])


def dense_fd(y, h=1e-7):
    f0 = rhs(y)
    jac = numpy.empty((len(f0), len(y)))
    for j in range(len(y)):
        e = y.copy()
        e[j] += h
        jac[:, j] = (rhs(e) - f0) / h
    return jac


def main():
    sizes = [10, 20, 40, 80, 160]
    sparse_us, fd_us = [], []
    for n in sizes:
        y = numpy.linspace(0.5, 1.5, 2 * n)
        jac = vantu.jacobian(rhs, sparse=True)
        jac(y)  # traced and compiled once
        reps = max(3, 2000 // n)
        sparse_us.append(min(timeit.repeat(lambda: jac(y), number=reps, repeat=3)) / reps * 1e6)
        fd_us.append(min(timeit.repeat(lambda: dense_fd(y), number=3, repeat=3)) / 3 * 1e6)
    y = numpy.linspace(0.5, 1.5, 40)
    m = vantu.jacobian(rhs, sparse=True)(y)

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.2))
    left.scatter(m.cols, m.rows, s=6, marker="s")
    left.set_xlim(-0.5, m.shape[1] - 0.5)
    left.set_ylim(m.shape[0] - 0.5, -0.5)
    left.set_aspect("equal")
    left.set_title(f"pattern, n = 20 points: {len(m.values)} of {m.shape[0] * m.shape[1]} entries")
    right.loglog([2 * n for n in sizes], sparse_us, "o-", label="vantu.jacobian(sparse=True)")
    right.loglog([2 * n for n in sizes], fd_us, "s-", label="dense finite differences")
    right.set_xlabel("unknowns")
    right.set_ylabel("microseconds per Jacobian")
    right.legend()
    right.set_title("cost per Jacobian")
    fig.tight_layout()
    OUT.parent.mkdir(exist_ok=True)
    fig.savefig(OUT, dpi=110)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
