"""Traced numpy functions give numpy's values, or refuse by name.

Each case runs compiled twice, interpreted and native, and compares the
bits (NaN with NaN, and the sign of a zero) against numpy on the same data.
"""

import math

import numpy
import pytest

import _vantu
import vantu
from conftest import NATIVE

NAN, INF = math.nan, math.inf

MODES = [False] + ([True] if NATIVE else [])


def same_bits(got, want):
    got = numpy.asarray(got, dtype=float)
    want = numpy.asarray(want, dtype=float)
    assert got.shape == want.shape
    assert got.view(numpy.uint64).tolist() == want.view(numpy.uint64).tolist() or (
        numpy.array_equal(numpy.isnan(got), numpy.isnan(want))
        and numpy.array_equal(got[~numpy.isnan(got)].view(numpy.uint64), want[~numpy.isnan(want)].view(numpy.uint64))
    ), (got.tolist(), want.tolist())


ROUNDING = numpy.array([
    0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.4, -0.4, 0.6, -0.6, 2.0, -3.0, -0.0, 0.0,
    0.49999999999999994, -0.49999999999999994, 4503599627370495.5, -4503599627370495.5,
    4503599627370497.0, 1e300, -1e300, 5e-324, INF, -INF, NAN,
])  # fmt: skip


@pytest.mark.parametrize("native", MODES)
def test_rint_rounds_half_to_even(native):
    f = vantu.jit(lambda x: numpy.rint(x), native=native)
    same_bits(f(ROUNDING), numpy.rint(ROUNDING))
    # A scalar argument reaches numpy.rint as a bare tracer.
    g = vantu.jit(lambda t: numpy.rint(t), native=native)
    same_bits([g(v) for v in ROUNDING], numpy.rint(ROUNDING))


PAIRS = numpy.array([
    (1.0, 2.0), (2.0, 1.0), (NAN, 1.0), (1.0, NAN), (NAN, NAN), (-INF, NAN), (INF, -INF),
    (0.0, -0.0), (-0.0, 0.0), (3.0, 3.0), (-1e308, 1e308),
])  # fmt: skip


@pytest.mark.parametrize("native", MODES)
@pytest.mark.parametrize("name", ["maximum", "minimum", "fmax", "fmin"])
def test_elementwise_extremes_follow_numpy_on_nan(native, name):
    fn = getattr(numpy, name)
    a, b = PAIRS[:, 0].copy(), PAIRS[:, 1].copy()
    f = vantu.jit(lambda x, y: fn(x, y), native=native)
    want = fn(a, b)
    # Equal values, NaN where numpy has NaN; which zero of a signed-zero tie
    # numpy returns depends on its loop (scalar or vector), so only the value
    # is held.
    assert numpy.array_equal(f(a, b), want, equal_nan=True)
    # The tracer methods of the same names compute the same.
    g = vantu.jit(lambda s, t: getattr(s, name)(t), native=native)
    assert numpy.array_equal([g(p, q) for p, q in zip(a, b)], want, equal_nan=True)


DATA = numpy.array([[1.0, -2.0, 3.5], [NAN, 4.0, 0.5], [2.0, 2.0, -7.0], [0.25, -1.0, 8.0]])

REDUCTIONS = [
    lambda x: numpy.max(x),
    lambda x: numpy.min(x, axis=0),
    lambda x: x.max(axis=1),
    lambda x: numpy.amin(x, axis=-1, keepdims=True),
    lambda x: numpy.fmax.reduce(x, axis=0),
    lambda x: numpy.cumsum(x, axis=1),
    lambda x: numpy.sum(x, axis=0),
    lambda x: numpy.sum(x, axis=(0, 1)),
    lambda x: numpy.prod(x, axis=1),
    lambda x: numpy.mean(x, axis=0),
    lambda x: numpy.mean(x),
    lambda x: numpy.clip(x, -1.0, 3.0),
    lambda x: numpy.clip(x, None, 0.0),
]


@pytest.mark.parametrize("native", MODES)
@pytest.mark.parametrize("fn", REDUCTIONS, ids=[
    "max", "min-axis0", "method-max-axis1", "amin-keepdims", "fmax-reduce", "cumsum", "sum-axis0", "sum-axes",
    "prod-axis1", "mean-axis0", "mean", "clip", "clip-upper",
])  # fmt: skip
def test_reductions_and_clip_match_numpy(native, fn):
    f = vantu.jit(fn, native=native)
    got = f(DATA)
    want = fn(DATA)
    assert numpy.shape(got) == numpy.shape(want)
    numpy.testing.assert_allclose(got, want, rtol=1e-15, atol=0, equal_nan=True)


def test_reduction_over_empty_axis_refuses_like_numpy():
    f = vantu.jit(lambda x: numpy.max(x, axis=1))
    with pytest.raises(ValueError, match="zero-size array"):
        f(numpy.zeros((2, 0)))
    with pytest.raises(getattr(numpy, "exceptions", numpy).AxisError):
        vantu.jit(lambda x: numpy.max(x, axis=2))(DATA)


def test_inverse_traces_through_solve():
    a = numpy.array([[4.0, 1.0, 0.5], [1.0, 3.0, -1.0], [0.0, 2.0, 5.0]])
    f = vantu.jit(lambda m: numpy.linalg.inv(m))
    numpy.testing.assert_allclose(f(a), numpy.linalg.inv(a), rtol=1e-13)
    g = vantu.grad(lambda m: numpy.linalg.inv(m)[0, 0])
    h = 1e-6
    e = numpy.zeros_like(a)
    e[1, 2] = h
    fd = (numpy.linalg.inv(a + e)[0, 0] - numpy.linalg.inv(a - e)[0, 0]) / (2 * h)
    assert g(a)[1, 2] == pytest.approx(fd, rel=1e-6)


_RNG = numpy.random.default_rng(18)
DETERMINANTS = {
    "random-1": _RNG.normal(size=(1, 1)),
    "random-3": _RNG.normal(size=(3, 3)),
    "random-6": _RNG.normal(size=(6, 6)),
    # Each needs row exchanges: a zero or a small leading pivot.
    "permutation": numpy.eye(4)[[2, 0, 3, 1]],
    "small-leading-pivot": numpy.array([[1e-12, 1.0, 2.0], [1.0, 1.0, 0.0], [3.0, -1.0, 1.0]]),
    "tied-magnitudes": numpy.array([[1.0, 2.0], [-1.0, 3.0]]),
    # Singular: dependent rows, a zero column, all zeros.
    "rank-2": numpy.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]),
    "zero-column": numpy.array([[0.0, 1.0, 2.0], [0.0, 3.0, 1.0], [0.0, -1.0, 4.0]]),
    "zeros": numpy.zeros((3, 3)),
    "stack": _RNG.normal(size=(2, 3, 3)),
}


@pytest.mark.parametrize("native", MODES)
@pytest.mark.parametrize("name", list(DETERMINANTS))
def test_determinant_matches_a_pivoting_lu(name, native):
    a = DETERMINANTS[name]
    got = vantu.jit(lambda m: numpy.linalg.det(m), native=native)(a)
    want = numpy.linalg.det(a)
    # Within rounding of the elimination: relative to the size of the products.
    scale = numpy.abs(a).max(axis=(-2, -1), initial=1.0) ** a.shape[-1]
    assert numpy.all(numpy.abs(numpy.asarray(got) - want) <= 1e-13 * scale), (got, want)


@pytest.mark.parametrize("name", ["random-3", "permutation", "small-leading-pivot", "random-6"])
def test_determinant_derivative_is_the_cofactor_matrix(name):
    a = DETERMINANTS[name]
    # d det(A) / dA = det(A) A^-T
    want = numpy.linalg.det(a) * numpy.linalg.inv(a).T
    numpy.testing.assert_allclose(vantu.grad(lambda m: numpy.linalg.det(m))(a), want, rtol=1e-10, atol=1e-12)


def test_determinant_of_a_non_square_matrix_refuses():
    with pytest.raises(numpy.linalg.LinAlgError, match="square"):
        vantu.jit(lambda m: numpy.linalg.det(m))(numpy.ones((2, 3)))


def test_ufuncs_on_bare_tracers_trace_as_on_arrays():
    s = _vantu.Scope()
    x, y = s.input("x"), s.input("y")
    cases = [
        (numpy.maximum(x, y), numpy.maximum),
        (numpy.minimum(x, 2.0), lambda a, b: numpy.minimum(a, 2.0)),
        (numpy.fmax(x, y), numpy.fmax),
        (numpy.multiply(numpy.add(x, 1.0), numpy.absolute(y)), lambda a, b: (a + 1.0) * abs(b)),
        (numpy.sign(y), lambda a, b: numpy.sign(b)),
        (numpy.greater(x, y), lambda a, b: float(a > b)),
    ]
    for traced, _ in cases:
        assert isinstance(traced, _vantu.Tracer)
    p = s.compile([t for t, _ in cases])
    for a, b in [(1.0, NAN), (NAN, 1.0), (-2.0, 3.0), (3.0, 3.0)]:
        want = [fn(a, b) for _, fn in cases]
        same_bits(p.eval(a, b), want)
    # An array operand broadcasts against the bare tracer.
    both = numpy.maximum(numpy.array([1.0, 5.0]), x)
    assert both.shape == (2,) and all(isinstance(t, _vantu.Tracer) for t in both)
    with pytest.raises(TypeError, match=r"numpy\.logaddexp has no traced form"):
        numpy.logaddexp(x, y)
    # A result written into `out` returns `out`, as in numpy.
    out = numpy.empty((), dtype=object)
    assert numpy.add(x, 1.0, out=out) is out and out[()].expr() == "(1.0 + x)"


@pytest.mark.parametrize(
    "fn, name",
    [
        (lambda x: numpy.logaddexp(x, 1.0), "numpy.logaddexp"),
        (lambda x: numpy.spacing(x), "numpy.spacing"),
        (lambda x: numpy.maximum.accumulate(x), "numpy.maximum.accumulate"),
        (lambda x: numpy.linalg.slogdet(x.reshape(1, 3)[:, :1]), "numpy.linalg.slogdet"),
    ],
)
def test_functions_without_a_traced_form_refuse_by_name(fn, name):
    with pytest.raises(TypeError, match=name.replace(".", r"\.")):
        vantu.jit(fn)(numpy.arange(3.0))


def test_math_functions_name_the_traced_alternative():
    with pytest.raises(TypeError, match=r"numpy\.sin\(t\).*t\.sin\(\)"):
        vantu.jit(lambda t: math.sin(t))(1.0)


def test_array_protocol_probes_fail_plainly():
    s = _vantu.Scope()
    t = s.input()
    for name in ("__array__", "__array_interface__", "__array_struct__"):
        assert not hasattr(t, name)
    with pytest.raises(AttributeError, match="'Tracer' object has no attribute 'nothing'"):
        t.nothing  # noqa: B018
    arr = numpy.asarray([t, t * 2.0])
    assert arr.dtype == object and arr.shape == (2,)


M = numpy.array([[1.0, 2.0, -1.0], [0.5, 3.0, 4.0]])
V = numpy.array([2.0, -1.0, 0.25])


@pytest.mark.parametrize(
    "subscripts, a, b",
    [
        ("ij,jk->ik", M, M.T),
        ("ij,kj->ik", M, M),
        ("ji,jk->ki", M, M),
        ("ij,j->i", M, V),
        ("j,ij", V, M),
        ("i,i->", V, V),
        ("ij,ik", M, M),
    ],
)
def test_einsum_contractions_are_matrix_products(subscripts, a, b):
    f = vantu.jit(lambda x, y: numpy.einsum(subscripts, x, y))
    numpy.testing.assert_allclose(f(a, b), numpy.einsum(subscripts, a, b), rtol=1e-15)
    p = f.program(a, b)
    # One fused product, no elementwise multiply-and-add chain.
    assert "Mul(" not in p.dump()
