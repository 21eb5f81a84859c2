"""Trees of arrays, keyword arguments and static arguments of a traced function."""

import numpy
import pytest

import vantu
from conftest import assert_trees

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
    # Position 0 is a static argument too.
    assert vantu.jit(lambda kind, x: x.sum() if kind == "sum" else x.prod(), static_argnums=0)("sum", A) == 3.0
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


# Derivatives of tree functions against the same derivatives of the
# function over the leaves as positional arrays.
P = {"w": B, "b": A[:2], "s": 0.5}
X = numpy.array([0.3, -1.2])


def loss(p, x):
    return ((numpy.tanh(p["w"] @ x + p["b"]) * p["s"]) ** 2).sum()


def loss_flat(b, s, w, x):
    return loss({"w": w, "b": b, "s": s}, x)


def as_dict(parts):
    return dict(zip(["b", "s", "w"], parts))


@pytest.mark.parametrize(
    "tree_call, flat_call",
    [
        (lambda: vantu.grad(loss)(P, X), lambda: as_dict(vantu.grad(loss_flat, (0, 1, 2))(P["b"], P["s"], P["w"], X))),
        (
            lambda: vantu.grad(loss, argnums=(0, 1))(P, X),
            lambda: (
                as_dict(vantu.grad(loss_flat, (0, 1, 2))(P["b"], P["s"], P["w"], X)),
                vantu.grad(loss_flat, 3)(P["b"], P["s"], P["w"], X),
            ),
        ),
        (
            lambda: vantu.value_and_grad(loss)(P, x=X),
            lambda: (vantu.jit(loss)(P, X), as_dict(vantu.grad(loss_flat, (0, 1, 2))(P["b"], P["s"], P["w"], X))),
        ),
        (
            # A tuple argument; argnums picks the whole subtree.
            lambda: vantu.grad(lambda wb, x: loss({"w": wb[0], "b": wb[1], "s": 0.5}, x))((B, A[:2]), X),
            lambda: vantu.grad(loss_flat, (2, 0))(A[:2], 0.5, B, X),
        ),
        (
            # A list holding a dict and an array; the result is a list too.
            lambda: vantu.grad(lambda q: loss(q[0], q[1]))([P, X]),
            lambda: [
                as_dict(vantu.grad(loss_flat, (0, 1, 2))(P["b"], P["s"], P["w"], X)),
                vantu.grad(loss_flat, 3)(P["b"], P["s"], P["w"], X),
            ],
        ),
        (
            lambda: vantu.hessian(loss)(P, X),
            lambda: (
                lambda h: {
                    ki: {kj: h[i][j] for j, kj in enumerate(["b", "s", "w"])} for i, ki in enumerate(["b", "s", "w"])
                }
            )(vantu.hessian(loss_flat, (0, 1, 2))(P["b"], P["s"], P["w"], X)),
        ),
        (
            # A tree result: its structure outside, the argument's inside.
            lambda: vantu.jacobian(lambda p, x: {"y": p["w"] @ x * p["s"], "n": (x * x).sum()}, argnums=1)(P, X),
            lambda: {
                "y": vantu.jacobian(lambda w, s, x: w @ x * s, 2)(B, 0.5, X),
                "n": vantu.jacobian(lambda x: (x * x).sum())(X),
            },
        ),
        (
            lambda: vantu.jacobian(lambda p: (p["w"] @ X, p["b"] * p["s"]))(P),
            lambda: (
                as_dict(vantu.jacobian(lambda b, s, w: w @ X, (0, 1, 2))(P["b"], P["s"], P["w"])),
                as_dict(vantu.jacobian(lambda b, s, w: b * s, (0, 1, 2))(P["b"], P["s"], P["w"])),
            ),
        ),
        (
            lambda: vantu.jacobian(lambda p: p["w"] @ p["b"], sparse=True)(P).toarray(),
            # Columns: the leaves b, s (unused) and w laid end to end.
            lambda: numpy.concatenate(
                [vantu.jacobian(lambda b, s, w: w @ b, k)(P["b"], P["s"], P["w"]).reshape(2, -1) for k in (0, 1, 2)],
                axis=1,
            ),
        ),
    ],
    ids=["grad", "grad-argnums", "value-and-grad-keyword", "tuple", "list", "hessian", "jacobian-tree-result",
         "jacobian-tuple-result", "sparse-jacobian"],  # fmt: skip
)
def test_derivatives_have_the_structure_of_their_arguments(tree_call, flat_call):
    got, want = tree_call(), flat_call()
    assert_same_tree(got, want)
    assert_same_tree(tree_call(), want)  # cached


def assert_same_tree(got, want):
    def same(g, w):
        assert numpy.shape(g) == numpy.shape(w) and type(g) is type(w)
        numpy.testing.assert_allclose(g, w, rtol=1e-14, atol=1e-15)

    assert_trees(got, want, same)


def test_static_and_keyword_arguments_of_derivatives():
    traces = []

    def fn(x, kind, *, scale):
        traces.append(kind)
        return (x**2).sum() * scale if kind == "square" else x.sum() * scale

    g = vantu.grad(fn, static_argnames="kind")
    numpy.testing.assert_array_equal(g(A, kind="square", scale=2.0), 4.0 * A)
    numpy.testing.assert_array_equal(g(A, kind="sum", scale=2.0), [2.0, 2.0, 2.0])
    numpy.testing.assert_array_equal(g(A, kind="square", scale=3.0), 6.0 * A)
    assert traces == ["square", "sum"]
    # argnums counts the static argument's position.
    h = vantu.grad(lambda n, x: (x**n).sum(), argnums=1, static_argnums=0)
    numpy.testing.assert_array_equal(h(3, A), 3.0 * A**2)
    with pytest.raises(ValueError, match="argnums 0 names a static argument"):
        vantu.grad(lambda n, x: (x**n).sum(), static_argnums=0)(3, A)
    with pytest.raises(TypeError, match="must be hashable"):
        g(A, kind=["square"], scale=1.0)


def test_jvp_and_vjp_of_trees():
    fn = lambda p: {"y": numpy.sin(p["a"]) * p["c"], "t": p["a"].sum()}  # noqa: E731
    p, dp = {"a": A, "c": 2.0}, {"a": numpy.array([1.0, 0.5, -1.0]), "c": 0.25}
    value, along = vantu.jvp(fn, (p,), (dp,))
    assert_same_tree(value, vantu.jit(fn)(p))
    want = numpy.cos(A) * dp["a"] * 2.0 + numpy.sin(A) * 0.25
    numpy.testing.assert_allclose(along["y"], want, rtol=1e-14)
    assert along["t"] == pytest.approx(0.5)
    value, pullback = vantu.vjp(fn, p)
    (pulled,) = pullback({"y": numpy.ones(3), "t": 1.0})
    numpy.testing.assert_allclose(pulled["a"], numpy.cos(A) * 2.0 + 1.0, rtol=1e-14)
    assert pulled["c"] == pytest.approx(numpy.sin(A).sum())
    with pytest.raises(ValueError, match="structure of the primals"):
        vantu.jvp(fn, (p,), ({"a": dp["a"]},))
    with pytest.raises(ValueError, match="structure and leaf shapes of the result"):
        pullback({"y": numpy.ones(3)})


def test_tree_derivatives_compose():
    inner = vantu.grad(lambda p: (p["a"] ** 3).sum() * p["c"])
    outer = vantu.jacobian(lambda x: inner({"a": x, "c": 2.0})["a"])
    numpy.testing.assert_allclose(outer(A), numpy.diag(12.0 * A), rtol=1e-14)


def test_a_tuple_of_arrays_is_a_tree_on_every_path():
    seen = []

    def fn(pair):
        seen.append(type(pair))
        return pair[0].sum() * pair[1][0, 0]

    f = vantu.jit(fn)
    assert f((A, B)) == 3.0
    assert f.program((A, B)).n_inputs == 7
    assert f([A, B]) == 3.0  # a list is a tree of its own structure
    assert seen == [tuple, list] and f.cache_size() == 2


@pytest.mark.parametrize(
    "table",
    [
        None,
        {(("x",),): "not a pair"},
        {(("x",),): (vantu.jit(lambda a: a.sum()), "not a tuple")},
        {(("x",),): (lambda a: 0.0, (("0", "x"),))},  # not a program set
        {(("x",),): (vantu.jit(lambda a: a.sum()), ((5, "x"),))},  # an argument that is not there
        {(("x",),): (vantu.jit(lambda a: a.sum()), ((0, "nothing"),))},
        {(("x",),): (vantu.jit(lambda a: a.sum()), (("0", "x"),))},
    ],
    ids=["none", "not-a-pair", "order-not-a-tuple", "not-a-program-set", "missing-argument", "missing-key", "bad-index"],
)
def test_a_tampered_fast_path_table_falls_back_or_raises(table):
    f = vantu.jit(lambda p: p["x"].sum())
    f._flat_dicts = table
    try:
        assert f({"x": A}) == 3.0
    except Exception as e:  # noqa: BLE001
        assert not isinstance(e, vantu.InternalError)


def test_tree_derivative_programs_are_inspectable_and_cached():
    g = vantu.grad(lambda p, x: (p["a"] * x).sum() ** 2)
    p = {"a": A}
    program = g.program(p, x=A)
    assert program.n_inputs == 6 and program.n_outputs == 3
    g(p, x=A)
    assert g.cache_size() == 1
    g({"a": A[:2]}, A[:2])  # other shapes: a program of their own
    assert g.cache_size() == 2
    g.cache_clear()
    assert g.cache_size() == 0
    numpy.testing.assert_array_equal(g(p, x=A)["a"], 2.0 * (A * A).sum() * A)
