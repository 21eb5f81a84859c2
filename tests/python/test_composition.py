"""The numpy front end's Hessians, value_and_grad, jvp and vjp, and derivatives that compose."""

import math

import numpy
import pytest

import _vantu
import vantu


def rosenbrock(x):
    return (100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2).sum()


def mixed(x):
    return numpy.sin(x[0] * x[1]) * x[2] + numpy.exp(x[1]) * x[2] ** 2 + x[0] ** 3


X3 = numpy.array([0.3, -0.7, 1.9])


def fd_hessian(f, x, h=1e-5):
    g = vantu.grad(f)
    cols = []
    for k in range(x.size):
        e = numpy.zeros(x.size)
        e[k] = h
        cols.append((g(x + e) - g(x - e)) / (2 * h))
    return numpy.array(cols).T


@pytest.mark.parametrize("f", [rosenbrock, mixed])
def test_composition_equals_the_direct_hessian(f):
    x = numpy.linspace(-0.9, 1.3, 5) if f is rosenbrock else X3
    direct = vantu.hessian(f)(x)
    assert direct.shape == (x.size, x.size) and (direct == direct.T).all()
    assert direct == pytest.approx(fd_hessian(f, x), rel=1e-6, abs=1e-6)
    # The same nodes built another way: the lower triangle agrees exactly.
    via_jacobian = vantu.jacobian(vantu.grad(f))(x)
    assert (numpy.tril(via_jacobian) == numpy.tril(direct)).all()
    assert via_jacobian == pytest.approx(direct, rel=1e-14, abs=1e-14)
    sparse = vantu.hessian(f, sparse=True)(x)
    assert isinstance(sparse, vantu.SparseMatrix) and sparse.shape == (x.size, x.size)
    assert (sparse.toarray() == numpy.tril(direct)).all()
    assert all(r >= c for r, c in zip(sparse.rows, sparse.cols))
    # A compiled wrapper around the gradient evaluates the gradient.
    assert (vantu.jit(vantu.grad(f))(x) == vantu.grad(f)(x)).all()


def test_rosenbrock_pattern_is_tridiagonal():
    n = 6
    h = vantu.hessian(rosenbrock, sparse=True)(numpy.zeros(n))
    expect = [(r, c) for r in range(n) for c in (r - 1, r) if c >= 0]
    assert list(zip(h.rows.tolist(), h.cols.tolist())) == expect


def test_scalar_derivatives_of_every_order():
    f = lambda t: numpy.sin(t) * t * t  # noqa: E731
    d1, d2, d3 = vantu.grad(f), vantu.grad(vantu.grad(f)), vantu.grad(vantu.grad(vantu.grad(f)))
    t = 0.5
    s, c = math.sin(t), math.cos(t)
    assert d1(t) == pytest.approx(c * t * t + 2 * t * s, rel=1e-15)
    assert d2(t) == pytest.approx(-s * t * t + 4 * t * c + 2 * s, rel=1e-14)
    assert d3(t) == pytest.approx(-c * t * t - 6 * t * s + 6 * c, rel=1e-14)
    assert d2(t) == vantu.hessian(f)(t)
    assert type(d3(t)) is float


def test_composed_objects_trace_into_the_outer_scope():
    inner = vantu.jit(lambda v: numpy.sin(v) * 2.0)
    outer = vantu.jit(lambda v: inner(v * v).sum() + inner(v[0]))
    x = numpy.array([0.4, 1.1])
    assert outer(x) == pytest.approx(2 * (math.sin(0.16) + math.sin(1.21)) + 2 * math.sin(0.4), rel=1e-15)
    # One program, no nested evaluation: the inner function became nodes.
    assert outer.program(x).n_outputs == 1
    # A derivative of a Compiled function.
    assert vantu.grad(lambda v: inner(v).sum())(x) == pytest.approx(2 * numpy.cos(x), rel=1e-15)
    # Sparse results inside a trace hold tracers.
    vals = vantu.jacobian(lambda v: vantu.hessian(rosenbrock, sparse=True)(v).values)(x)
    assert vals.shape == (3, 2)
    # Mixed tracer and number arguments.
    g = vantu.grad(lambda a, b: (a * b).sum(), argnums=(0, 1))
    both = vantu.jit(lambda v: numpy.concatenate(g(v, numpy.array([3.0, 4.0]))))(x)
    assert both.tolist() == [3.0, 4.0, 0.4, 1.1]


def test_update_wrapper_keeps_the_objects_own_state():
    def f(x):
        """The docstring."""
        return (x * x).sum()

    g = vantu.grad(f)
    wrapped = vantu.jit(g)
    assert wrapped.fn is g and wrapped.__wrapped__ is g
    assert wrapped.__name__ == "f" and wrapped.__doc__ == "The docstring."
    h = vantu.hessian(vantu.jit(f))
    assert h.fn is not f and h.argnums == (0,)
    assert (h(numpy.ones(2)) == 2 * numpy.eye(2)).all()


def test_value_and_grad():
    value, grad = vantu.value_and_grad(mixed)(X3)
    assert value == vantu.jit(mixed)(X3) and type(value) is float
    assert (grad == vantu.grad(mixed)(X3)).all()
    value, (ga, gb) = vantu.value_and_grad(lambda a, b: a * (b * b).sum(), argnums=(0, 1))(2.0, [1.0, 3.0])
    assert (value, ga, gb.tolist()) == (20.0, 10.0, [4.0, 12.0])


def test_jvp_and_vjp_against_the_jacobian():
    f = lambda x: numpy.sin(x) * x[::-1]  # noqa: E731
    x = numpy.array([0.2, 0.9, -1.4])
    J = vantu.jacobian(f)(x)
    v = numpy.array([1.0, -2.0, 0.5])
    value, tangent = vantu.jvp(f, (x,), (v,))
    assert (value == vantu.jit(f)(x)).all()
    assert tangent == pytest.approx(J @ v, rel=1e-14)
    value, pullback = vantu.vjp(f, x)
    (ct,) = pullback(v)
    assert ct == pytest.approx(v @ J, rel=1e-14)
    # Two primals, scalar result.
    value, tangent = vantu.jvp(lambda a, b: a * b, (2.0, 3.0), (1.0, 10.0))
    assert (value, tangent) == (6.0, 23.0)
    value, pullback = vantu.vjp(lambda a, b: a * b, 2.0, 3.0)
    assert pullback(2.0) == (6.0, 4.0)
    # Inside a trace: the jvp of the gradient is a Hessian-vector product.
    hvp = vantu.jit(lambda x, v: vantu.jvp(vantu.grad(mixed), (x,), (v,))[1])
    assert hvp(X3, v) == pytest.approx(vantu.hessian(mixed)(X3) @ v, rel=1e-13)


def test_hessian_argnums_blocks():
    f = lambda a, b: (a * b).sum() * a[0] + b[1] ** 3  # noqa: E731
    a, b = numpy.array([0.3, 0.7]), numpy.array([1.5, -0.5])
    blocks = vantu.hessian(f, argnums=(0, 1))(a, b)
    whole = vantu.hessian(lambda ab: f(ab[:2], ab[2:]))(numpy.concatenate([a, b]))
    assert (numpy.block([[blocks[0][0], blocks[0][1]], [blocks[1][0], blocks[1][1]]]) == whole).all()
    scalar = vantu.hessian(lambda s, v: s * s * v.sum(), argnums=(0, 1))(2.0, [1.0, 1.0])
    assert scalar[0][0] == 4.0 and scalar[0][1].tolist() == [4.0, 4.0] and scalar[1][0].tolist() == [4.0, 4.0]


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: vantu.hessian(lambda x: x * 2.0)([1.0, 2.0]), TypeError, "hessian needs a scalar-valued function, got a result of shape (2,)"),
        (lambda: vantu.hessian(lambda x: x * 2.0, sparse=True)([1.0, 2.0]), TypeError, "hessian needs a scalar-valued function, got a result of shape (2,)"),
        (lambda: vantu.value_and_grad(lambda x: x)([1.0]), TypeError, "value_and_grad needs a scalar-valued function, got a result of shape (1,)"),
        (lambda: vantu.jvp(lambda x: x, (1.0,), ([1.0, 2.0],)), ValueError, "tangent 0 has shape (2,), its primal ()"),
        (lambda: vantu.jvp(lambda x: x, (1.0,), ()), ValueError, "expected 1 tangents, got 0"),
        (lambda: vantu.vjp(lambda x: x * 2.0, [1.0, 2.0])[1](1.0), ValueError, "the cotangent has shape (), the result (2,)"),
        (lambda: vantu.grad(lambda x: x)("abc"), ValueError, "could not convert string to float: "),
    ],
)
def test_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    # numpy's own conversion message ends in its repr of the string.
    assert str(info.value) == message or message.endswith(": ") and str(info.value).startswith(message)


def test_a_closure_over_an_outer_tracer_is_refused():
    def outer(x):
        return vantu.grad(lambda y: y * x)(x)

    with pytest.raises(ValueError, match="tracers from different scopes"):
        vantu.jit(outer)(1.0)
