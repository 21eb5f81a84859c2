"""Derivatives as tracers (grad, jac, hess, jvp, vjp), the Hessian programs and Scope.inline."""

import math

import numpy
import pytest

import _vantu


@pytest.fixture
def xyz():
    s = _vantu.Scope()
    return s, s.input("x"), s.input("y"), s.input("z")


class Other:
    tracer = _vantu.Scope().input()


def values(s, tracers, *point):
    return s.compile(list(tracers)).eval(*point)


P = (0.3, -0.7, 1.9)


def test_tracer_derivatives_equal_the_programs_and_compose(xyz):
    s, x, y, z = xyz
    f = (x * y).sin() * z + x.exp() * y * y
    g = s.grad(f)
    assert values(s, g, *P) == s.gradient(f).eval(*P)
    assert values(s, s.grad(f, wrt=[2, 0]), *P) == s.gradient(f, wrt=[2, 0]).eval(*P)
    jac = s.jac([f, x * z], wrt=[0, 2])
    assert values(s, [t for row in jac for t in row], *P) == s.jacobian([f, x * z], wrt=[0, 2]).eval(*P)
    # A Newton-like step built from the gradient in the same graph.
    step = s.compile([x - g[0] / g[0].abs().exp()]).eval(*P)[0]
    gx = s.gradient(f).eval(*P)[0]
    assert step == P[0] - gx / math.exp(abs(gx))
    # The gradient of a gradient entry is a Hessian row.
    assert values(s, s.grad(g[1]), *P) == pytest.approx(s.hessian(f).eval(*P)[3:6], rel=1e-14)


def test_repeating_a_derivative_adds_no_nodes(xyz):
    s, x, y, z = xyz
    f = (x * y).tanh() + z.log1p() * x
    calls = [
        lambda: s.grad(f),
        lambda: s.jac([f, f * y]),
        lambda: s.hess(f),
        lambda: s.jvp([f], [1.0, y, 0.5]),
        lambda: s.vjp([f, x * y], [z, 2.0]),
        lambda: s.hessian(f),
        lambda: s.sparse_hessian(f),
    ]
    for call in calls:
        call()
        n = s.n_nodes()
        call()
        assert s.n_nodes() == n


def test_jvp_and_vjp_against_the_jacobian(xyz):
    s, x, y, z = xyz
    outs = [x * y * z, (x + z).sin(), y.cos() * y]
    J = numpy.array(s.jacobian(outs).eval(*P)).reshape(3, 3)
    v = [0.5, -2.0, 3.0]
    w = [1.5, 0.25, -1.0]
    assert values(s, s.jvp(outs, v), *P) == pytest.approx(J @ v, rel=1e-14)
    assert values(s, s.vjp(outs, w), *P) == pytest.approx(numpy.array(w) @ J, rel=1e-14)
    # Tangents and cotangents may be tracers: the directions are traced too.
    t = s.jvp(outs, [y, x, 0.0])
    assert values(s, t, *P) == pytest.approx(J @ [P[1], P[0], 0.0], rel=1e-14)
    # A subset of inputs, and an output that does not depend on them.
    assert values(s, s.jvp([x * y, z], [2.0], wrt=[1]), *P) == [2.0 * P[0], 0.0]
    assert values(s, s.vjp([x * y, z], [1.0, 1.0], wrt=[2, 0]), *P) == [1.0, P[1]]


def test_hessian_is_symmetric_and_shares_nodes(xyz):
    s, x, y, z = xyz
    f = x * x * y + (y * z).sin() + z.exp() * x
    H = s.hess(f)
    for r in range(3):
        for c in range(3):
            assert H[r][c].expr() == H[c][r].expr()
    h = numpy.array(s.hessian(f).eval(*P)).reshape(3, 3)
    x0, y0, z0 = P
    exact = numpy.array(
        [
            [2 * y0, 2 * x0, math.exp(z0)],
            [2 * x0, -z0 * z0 * math.sin(y0 * z0), math.cos(y0 * z0) - y0 * z0 * math.sin(y0 * z0)],
            [math.exp(z0), math.cos(y0 * z0) - y0 * z0 * math.sin(y0 * z0), -y0 * y0 * math.sin(y0 * z0) + math.exp(z0) * x0],
        ]
    )
    assert h == pytest.approx(exact, rel=1e-13)
    assert (h == h.T).all()


def test_sparse_hessian_pattern_is_the_structural_lower_triangle(xyz):
    s, x, y, z = xyz
    # x*y couples x and y; x - x and floor contribute nothing; z only enters linearly.
    f = x * y + (x - x) * z + z.floor() * x + 3.0 * z + y * y
    p = s.sparse_hessian(f)
    assert p.pattern == ([1, 1], [0, 1])
    assert p.eval(*P) == [1.0, 2.0]
    # An entry that is zero at run time only stays in the pattern.
    q = s.sparse_hessian(x * y * z)
    assert q.pattern == ([1, 2, 2], [0, 0, 1])
    assert q.eval(0.0, 0.0, 0.0) == [0.0, 0.0, 0.0]
    # A wrt subset and order: rows and columns are positions in wrt.
    r = s.sparse_hessian(x * y * z, wrt=[2, 0])
    assert r.pattern == ([1], [0])
    assert r.eval(*P) == [P[1]]


def test_dense_and_sparse_hessians_agree_and_repeated_inputs_mirror(xyz):
    s, x, y, z = xyz
    f = (x * y * z).sin() + x.powf(y) + z.hypot(x)
    n = 3
    dense = numpy.array(s.hessian(f).eval(*P)).reshape(n, n)
    sp = s.sparse_hessian(f)
    rows, cols = sp.pattern
    lower = numpy.zeros((n, n))
    lower[rows, cols] = sp.eval(*P)
    assert (numpy.tril(dense) == lower).all()
    assert all(r >= c for r, c in zip(rows, cols))
    assert list(zip(rows, cols)) == sorted(zip(rows, cols))
    # An input listed twice has equal rows and columns.
    d2 = numpy.array(s.hessian(f, wrt=[0, 1, 0]).eval(*P)).reshape(3, 3)
    idx = [0, 1, 0]
    assert (d2 == dense[numpy.ix_(idx, idx)]).all()
    sp2 = s.sparse_hessian(f, wrt=[0, 1, 0])
    r2, c2 = sp2.pattern
    assert sp2.eval(*P) == [d2[r][c] for r, c in zip(r2, c2)]
    assert list(zip(r2, c2)) == [(r, c) for r in range(3) for c in range(r + 1)]


def test_empty_and_constant_cases(xyz):
    s, x, y, z = xyz
    assert s.hessian(x + 2.0 * y).eval(*P) == [0.0] * 9
    p = s.sparse_hessian(s.constant(4.0))
    assert p.pattern == ([], []) and p.eval(*P) == []
    assert s.jvp([], [1.0, 2.0, 3.0]) == []
    assert values(s, s.vjp([], [], wrt=[1]), *P) == [0.0]
    assert s.hess(x * x, wrt=[1])[0][0].expr() == "0.0"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s, x: s.hessian(1.0), TypeError, "hessian() argument 'output' must be Tracer, not float"),
        (lambda s, x: s.sparse_hessian(x, wrt="x"), TypeError, "sparse_hessian() argument 'wrt' must be a sequence of int, not str"),
        (lambda s, x: s.hess(x, wrt=[3]), ValueError, "input index 3 out of range"),
        (lambda s, x: s.grad(x, wrt=None), TypeError, "grad() argument 'wrt' must be a sequence of int, not NoneType"),
        (lambda s, x: s.grad(Other.tracer), ValueError, "tracers from different scopes"),
        (lambda s, x: s.hessian(Other.tracer), ValueError, "tracers from different scopes"),
        (lambda s, x: s.jac([x, Other.tracer]), ValueError, "tracers from different scopes"),
        (lambda s, x: s.jvp([x], [1.0]), ValueError, "expected 3 tangents, got 1"),
        (lambda s, x: s.jvp([x], [1.0, Other.tracer, 0.0]), ValueError, "tracers from different scopes"),
        (lambda s, x: s.jvp([x], [1.0, "a", 0.0]), TypeError, "tangents must be tracers or numbers"),
        (lambda s, x: s.jvp([x], "abc"), TypeError, "jvp() argument 'tangents' must be a sequence, not str"),
        (lambda s, x: s.vjp([x, x], [1.0]), ValueError, "expected 2 cotangents, got 1"),
        (lambda s, x: s.vjp([x], [Other.tracer]), ValueError, "tracers from different scopes"),
        (lambda s, x: s.vjp((x,), [1.0]), TypeError, "vjp() argument 'outputs' must be list, not tuple"),
        (lambda s, x: s.inline([x], [1.0, 2.0]), ValueError, "expected 3 values, got 2"),
        (lambda s, x: s.inline([x], [1.0, 2.0, 3.0]), TypeError, "values must hold a tracer of the target scope"),
        (lambda s, x: s.inline([x], [Other.tracer, _vantu.Scope().input(), 0.0]), ValueError, "tracers from different scopes"),
    ],
)
def test_errors(xyz, call, exc, message):
    s, x, y, z = xyz
    with pytest.raises(exc) as info:
        call(s, x)
    assert str(info.value) == message
    assert values(s, s.grad(x * y), *P) == [P[1], P[0], 0.0]


def test_inline_rebuilds_every_node_kind_in_another_scope(xyz):
    s, x, y, z = xyz
    m = _vantu.matmul([x, y, z, x], [y, z], 1)
    sol = _vantu.solve([x, y, z, 2.0], [1.0, x])
    outs = [
        (x * y).sin() + x.powf(z) - y / z + y**3,
        _vantu.select(x > y, x, z) + _vantu.reduce("max", [x, y, z]),
        m[0] + m[1],
        sol[0] * sol[1],
        x.arctan2(z) + 2.5,
    ]
    t = _vantu.Scope()
    a, b = t.input(), t.input()
    rebuilt = s.inline(outs, [a * b, b, 1.5])
    assert t.n_inputs() == 2
    got = t.compile(rebuilt).eval(0.6, 1.2)
    want = s.compile(outs).eval(0.6 * 1.2, 1.2, 1.5)
    assert got == want
    # Into the own scope: a substitution.
    same = s.inline([x * y + z], [z, z, x])
    assert values(s, same, *P) == [P[2] * P[2] + P[0]]

