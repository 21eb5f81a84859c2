"""Golden listings: the tape of a few representative programs, kept as files.

Each program's `Program.dump()` must equal tests/golden/<name>.txt byte for
byte; a change in lowering, fusion, scheduling or emission shows up here as
a diff of readable text. After an intended change, rewrite the files with
``pytest tests/python/test_golden.py --regen-golden`` and review the diff.
"""

import pathlib

import pytest

import _vantu

GOLDEN = pathlib.Path(__file__).resolve().parent.parent / "golden"


def scalar(s, xs):
    a, b, c, d = xs
    return [
        a * b + c,  # fused into MulAdd
        -a + b,  # fused negation
        a ** 2, a ** -1, a ** 7, a ** -3,
        a.sin(), a.sqrt(), a.sign(), a.rand_uniform(), a.digamma(),
        a.powf(b), a.mod(b), a.atan2(b), a.hypot(b),
        a > b, a <= b, a != b,
        _vantu.select(a > b, c, d), _vantu.select(a, b, 2.5),
        (a + 0.1) * 3.0 - d,
    ]


def reductions(s, xs):
    a, b, c, d = xs
    return [_vantu.reduce(op, [a, b, c, d, a * c]) for op in ("sum", "product", "min", "max")] + [
        _vantu.reduce("sum", [a, b]),
        _vantu.matmul([a, b, c], [d, c, b], 1)[0],  # one row: a dot product
        _vantu.reduce("max", [x * (i + 0.5) for i, x in enumerate(xs * 5)]),
    ]


def products(s, xs):
    m = [xs[i % len(xs)] * (i + 1.0) for i in range(36)]
    gemv8 = _vantu.matmul(m[:24], xs[:3], 1)
    gemv4 = _vantu.matmul(m[:12], xs[1:4], 1)
    gemm = _vantu.matmul(m[:12], m[12:24], 3)
    return [xs[1] - v for v in gemv8] + [-v for v in gemv4] + [v + xs[0] for v in gemm]


def solves(s, xs):
    a, b, c, d = xs
    one = _vantu.solve([a, b, c, d + 5.0], [1.0, b])
    shared = _vantu.solve([a, b, c, d + 5.0], [c, d])  # same matrix: several right-hand sides
    batch = [_vantu.solve([a + k, b, c, d * k], [k, a]) for k in (2.0, 3.0, 4.0)]
    big = _vantu.solve([xs[(i * 7) % 4] + (10.0 if i % 6 == 0 else 0.0) for i in range(25)], xs + [a])
    return one + shared + [v for x in batch for v in x] + big


def gradient(s, xs):
    a, b, c, d = xs
    f = (a * b).exp() * c.sin() + _vantu.reduce("sum", [a * a, b * d]) / (1.0 + d * d)
    return s.gradient(f)


def matrix_gradient(s, xs):
    # Through dot products: the adjoints gather into products with the
    # transposed matrices, so the gradient holds kernels too.
    b = [((i * 5) % 7 - 3.0) / 4.0 for i in range(16)]
    h = [t.tanh() for t in _vantu.matmul(b, xs, 1)]
    m = [xs[i % 4] * (i + 1.0) for i in range(8)]
    y = _vantu.matmul(m, h, 1)
    return s.gradient(y[0] * y[1] + _vantu.matmul(xs, h, 1)[0])


def program(build):
    s = _vantu.Scope()
    xs = [s.input(f"x{i}") for i in range(4)]
    out = build(s, xs)
    return out if isinstance(out, _vantu.Program) else s.compile(out)


@pytest.mark.parametrize("build", [scalar, reductions, products, solves, gradient, matrix_gradient], ids=lambda f: f.__name__)
def test_listing_matches_golden_file(build, regen_golden):
    path = GOLDEN / f"{build.__name__}.txt"
    listing = program(build).dump()
    if regen_golden:
        path.write_text(listing)
    assert path.read_text() == listing
