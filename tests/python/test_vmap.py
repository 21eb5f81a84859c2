"""The batch call: vantu.vmap against the compiled function called row by row,
and eval_many over numpy rows written in place."""

import tracemalloc

import numpy
import pytest

import vantu
from conftest import assert_trees


def bits(a):
    return numpy.asarray(a, dtype=numpy.float64).view(numpy.uint64)


def rows(shape, seed=0):
    rng = numpy.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, shape)
    flat = x.reshape(-1)
    at = numpy.arange(0, flat.size, 7)[:4]
    flat[at] = [numpy.nan, numpy.inf, -0.0, -numpy.inf][: at.size]
    return x


FUNCTIONS = [
    ("scalar-rows", lambda v: numpy.sin(v) * v + 1.0, (9,)),
    ("vector-rows", lambda v: numpy.tanh(v[0]) / (v[1] * v[1] + 0.5) - vantu.where(v[2] > v[0], v[2], -v[1]), (11, 3)),
    ("matrix-rows", lambda m: m @ m.T + numpy.exp(m[:, :2]) * 0.5, (13, 2, 3)),
    (
        "array-result",
        lambda v: numpy.array([v.sum(), vantu.where(v[1] > v[3], v[1], v[3]), numpy.sqrt(abs(v[0]))]),
        (10007, 4),
    ),
    ("constant", lambda v: 2.5, (5, 2)),
    ("empty-rows", lambda v: 1.5, (3, 0)),
]


@pytest.mark.parametrize("native", [True, False], ids=["native", "interpreted"])
@pytest.mark.parametrize("name, fn, shape", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_rows_match_the_compiled_function(name, fn, shape, native):
    x = rows(shape)
    mapped = vantu.vmap(fn, native=native)
    got = mapped(x)
    single = vantu.jit(fn, native=native)
    want = numpy.array([numpy.asarray(single(r), dtype=numpy.float64) for r in x[:50]])
    assert got.dtype == numpy.float64 and got.shape == (shape[0],) + want.shape[1:]
    assert numpy.array_equal(bits(got[:50]), bits(want))
    # Into a caller's array, from a list of rows, and as a decorator.
    out = numpy.full(got.shape, 7.0)
    assert mapped(x.tolist(), out=out) is out
    assert numpy.array_equal(bits(out), bits(got))
    assert numpy.array_equal(bits(vantu.vmap(native=native)(fn)(x)), bits(got))


def test_traced_once_per_row_shape():
    calls = []

    def f(v):
        calls.append(v.shape)
        return v.sum()

    mapped = vantu.vmap(f)
    for n in (0, 1, 5, 20000):
        assert mapped(numpy.ones((n, 3))).tolist() == [3.0] * n
    mapped(numpy.ones((4, 2)))
    assert calls == [(3,), (2,)]


@pytest.mark.parametrize(
    "x, out, message",
    [
        (2.0, None, "vmap maps over a leading axis: its argument needs at least one dimension"),
        (numpy.ones((3, 2)), numpy.zeros(4), "out must be a float64 array of shape (3,)"),
        (numpy.ones((3, 2)), numpy.zeros(3, dtype=numpy.float32), "out must be a float64 array of shape (3,)"),
        (numpy.ones((3, 2)), [0.0] * 3, "out must be a float64 array of shape (3,)"),
    ],
    ids=["no-axis", "wrong-shape", "float32", "list"],
)
def test_bad_arguments(x, out, message):
    with pytest.raises(ValueError) as info:
        vantu.vmap(lambda v: v.sum())(x, out=out)
    assert str(info.value) == message


def test_out_sharing_the_inputs_memory_gives_the_same_bits():
    s = vantu.Scope()
    x, y = s.input(), s.input()
    p = s.compile([y * 2.0 + x, x - y])
    p.compile_native()
    values = rows((20011, 2), seed=3)
    want = bits(p.eval_many(values.copy()))
    # The outputs overwrite the very rows they are computed from.
    assert p.eval_many(values, out=values) is values
    assert numpy.array_equal(bits(values).reshape(-1), want)
    # Shifted by one row: every row read after an earlier one was written.
    values = rows((20011, 2), seed=3)
    buf = numpy.concatenate([numpy.zeros(2), values.reshape(-1)])
    p.eval_many(buf[2:], out=buf[:-2])
    assert numpy.array_equal(bits(buf[:-2]), want)


def test_a_million_rows_into_out_allocate_no_python_objects():
    s = vantu.Scope()
    x, y, z = s.input(), s.input(), s.input()
    p = s.compile([(x * y + z) / (x * x + 1.0), y - z])
    p.compile_native()
    values = numpy.random.default_rng(1).uniform(-1.0, 1.0, (1_000_000, 3))
    out = numpy.empty((1_000_000, 2))
    mapped = vantu.vmap(lambda v: numpy.array([(v[0] * v[1] + v[2]) / (v[0] * v[0] + 1.0), v[1] - v[2]]))
    mapped(values, out=out)  # traced here; also warms the thread pool
    tracemalloc.start()
    try:
        p.eval_many(values, out=out)
        mapped(values, out=out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A float per value would be tens of megabytes, a copy of the rows 24 MB.
    assert peak < 64 * 1024
    assert out[-1].tolist() == p.eval(values[-1].tolist())


ROWS = numpy.random.default_rng(7).uniform(-2.0, 2.0, (5, 3))


@pytest.mark.parametrize(
    "fn, args",
    [
        (lambda p: {"s": numpy.sin(p["x"]).sum() * p["c"], "v": (p["x"] * 2.0, p["c"])}, ({"x": ROWS, "c": ROWS[:, 0]},)),
        (lambda a, b: a @ b, (ROWS, ROWS[:, ::-1].copy())),
        (lambda pair: pair[0] * pair[1][1:].sum(), ((ROWS[:, 0], ROWS),)),
        (lambda p, x: [p["w"] @ x, x.sum()], ({"w": ROWS.reshape(5, 3, 1) * ROWS.reshape(5, 1, 3)}, ROWS)),
    ],
    ids=["dict-in-tree-out", "two-arguments", "tuple-argument", "list-result"],
)
def test_trees_map_row_by_row(fn, args):
    got = vantu.vmap(fn)(*args)
    jitted = vantu.jit(fn)
    for i in range(5):
        row = [row_of(a, i) for a in args]
        assert_bits_of_tree(row_of(got, i), jitted(*row))


def row_of(tree, i):
    """Row `i` of every leaf of `tree`."""
    if isinstance(tree, dict):
        return {k: row_of(v, i) for k, v in tree.items()}
    if isinstance(tree, (tuple, list)):
        return type(tree)(row_of(v, i) for v in tree)
    return tree[i]


def assert_bits_of_tree(got, want):
    def same_bits(g, w):
        assert numpy.asarray(g).shape == numpy.asarray(w).shape
        assert numpy.asarray(g, float).tobytes() == numpy.asarray(w, float).tobytes()

    assert_trees(got, want, same_bits)


@pytest.mark.parametrize(
    "args, message",
    [
        (({"x": ROWS, "c": ROWS[:3, 0]},), r"one leading axis length .* \[3, 5\]"),
        (({"x": ROWS, "c": 1.0},), "every argument leaf needs at least one dimension"),
    ],
)
def test_tree_arguments_must_share_the_leading_axis(args, message):
    with pytest.raises(ValueError, match=message):
        vantu.vmap(lambda p: p["x"].sum() * p["c"])(*args)


def test_keyword_arguments_map_like_positional_ones():
    def fn(x, scale, shift=None):
        return numpy.sin(x) * scale + (0.0 if shift is None else shift["by"])

    got = vantu.vmap(fn)(ROWS, scale=ROWS[:, 1], shift={"by": ROWS[:, 2]})
    jitted = vantu.jit(fn)
    for i in range(5):
        assert_bits_of_tree(got[i], jitted(ROWS[i], scale=ROWS[i, 1], shift={"by": ROWS[i, 2]}))
    with pytest.raises(ValueError, match=r"one leading axis length .* \[2, 5\]"):
        vantu.vmap(fn)(ROWS, scale=ROWS[:2, 1])


def test_out_takes_array_results_only():
    with pytest.raises(ValueError, match="out= takes an array result"):
        vantu.vmap(lambda a, b: (a * 2.0, b.sum()))(ROWS, ROWS, out=numpy.empty((5, 4)))
    out = numpy.empty(5)
    assert vantu.vmap(lambda a, b: a @ b)(ROWS, ROWS, out=out) is out
