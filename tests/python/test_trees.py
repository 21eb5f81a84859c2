"""Trees of arrays, keyword arguments and static arguments of a traced function."""

import numpy
import pytest

import vantu

A, B, C = numpy.arange(3.0), numpy.array([[1.0, 2.0], [3.0, 4.0]]), 0.5


def model(params, x, scale=1.0):
    return (params["w"] @ x + params["b"]) * scale


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda f: f({"w": B, "b": A[:2]}, A[:2]), model({"w": B, "b": A[:2]}, A[:2])),
        (lambda f: f({"b": A[:2], "w": B}, x=A[:2], scale=2.0), model({"w": B, "b": A[:2]}, A[:2], 2.0)),
        (lambda f: f(params={"w": B, "b": C}, x=A[:2]), model({"w": B, "b": C}, A[:2])),
    ],
    ids=["dict", "keywords", "scalar-leaf"],
)
def test_dict_and_keyword_arguments(call, want):
    f = vantu.jit(model)
    numpy.testing.assert_array_equal(call(f), want)
    numpy.testing.assert_array_equal(call(f), want)  # cached


def test_tree_results_keep_their_structure():
    f = vantu.jit(lambda p: {"sum": p["a"].sum(), "pair": (p["a"] * 2.0, [p["b"], p["a"][:1]])})
    out = f({"a": A, "b": C})
    assert set(out) == {"pair", "sum"} and out["sum"] == 3.0
    doubled, (b, head) = out["pair"]
    numpy.testing.assert_array_equal(doubled, A * 2.0)
    assert b == C and isinstance(b, float) and head.tolist() == [0.0]
    # A positional call with a tuple of arrays as the result.
    g = vantu.jit(lambda x: (x * 2.0, x.sum()))
    twice, total = g(A)
    assert twice.tolist() == [0.0, 2.0, 4.0] and total == 3.0


def test_structure_and_shapes_key_the_cache():
    traces = []

    def fn(p):
        traces.append(sorted(p))
        return sum(v.sum() for v in p.values())

    f = vantu.jit(fn)
    assert f({"a": A, "b": A}) == 6.0
    assert f({"b": A, "a": A}) == 6.0  # same sorted structure: cached
    assert f({"a": A, "c": A}) == 6.0  # other keys: traced again
    assert f({"a": A[:2], "b": A}) == 4.0  # other shapes: traced again
    assert traces == [["a", "b"], ["a", "c"], ["a", "b"]]
    assert f.cache_size() == 3
    f.cache_clear()
    assert f.cache_size() == 0


def test_static_arguments_branch_and_key_the_cache():
    traces = []

    def fn(x, mode, *, power=2):
        traces.append((mode, power))
        return x.sum() if mode == "sum" else (x**power).sum()

    f = vantu.jit(fn, static_argnums=1, static_argnames="power")
    assert f(A, "sum") == 3.0
    assert f(A, "pow") == 5.0
    assert f(A, "pow", power=3) == 9.0
    assert f(A, "pow") == 5.0
    assert traces == [("sum", 2), ("pow", 2), ("pow", 3)]
    with pytest.raises(TypeError, match=r"static argument 1 must be hashable .* got list"):
        f(A, ["sum"])
    with pytest.raises(TypeError, match=r"static argument 'power' must be hashable .* got dict"):
        f(A, "pow", power={})
    with pytest.raises(TypeError, match="static_argnums 1 needs at least 2 positional arguments"):
        f(A)


def test_a_compiled_tree_function_nests_in_an_outer_trace():
    inner = vantu.jit(lambda p: p["a"] * p["k"])
    outer = vantu.jit(lambda x: inner({"a": x, "k": 3.0}).sum())
    assert outer(A) == 9.0


def test_unsortable_dict_keys_are_refused():
    with pytest.raises(TypeError, match="sortable"):
        vantu.jit(lambda p: p[1])({1: A, "a": A})


def test_repeated_dict_calls_pick_their_leaves_by_key():
    traces = []

    def fn(p, x):
        traces.append(1)
        return {"out": p["a"] * x, "k": p["k"]}

    f = vantu.jit(fn)
    calls = [
        ({"a": A, "k": 2.0}, 1.0),
        ({"k": 2.0, "a": A}, 1.0),  # the same keys given in another order
        ({"a": A * 2.0, "k": 3}, 2.0),  # an int leaf
        ({"a": list(A), "k": 2.0}, 1.0),  # a list leaf: the general path
        ({"a": A, "k": numpy.float64(2.0)}, 1.0),  # a numpy scalar leaf
        ({"a": A, "k": 2.0, "z": 0.0}, 1.0),  # other keys: traced again
    ]
    for p, x in calls * 2:
        out = f(p, x)
        numpy.testing.assert_array_equal(out["out"], numpy.asarray(p["a"]) * x)
        assert out["k"] == p["k"] and isinstance(out["k"], float)
    assert len(traces) == 2
    with pytest.raises(KeyError):
        f({"b": A, "k": 2.0}, 1.0)
