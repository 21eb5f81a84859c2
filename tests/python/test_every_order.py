"""The polygamma of any order; Hessians and derivatives of every order of every operation."""

import math

import numpy
import pytest

import _vantu
import vantu

try:
    import mpmath  # an independent high-precision oracle, test-only
except ImportError:
    mpmath = None
needs_mpmath = pytest.mark.skipif(mpmath is None, reason="mpmath is not installed")


@needs_mpmath
def test_polygamma_values_against_mpmath():
    s = _vantu.Scope()
    n, x = s.input("n"), s.input("x")
    p = s.compile([x.polygamma(n)])
    checked = 0
    for order in (2, 3, 4, 5, 8, 13, 25):
        for v in (1e-3, 0.3, 1.0, 2.5, 7.0, 33.3, 1e3, 1e8, -0.4, -2.7, -10.25):
            want = float(mpmath.polygamma(order, v))
            got = p.eval(order, v)[0]
            assert got == pytest.approx(want, rel=1e-12), (order, v)
            checked += 1
    # Orders 0 and 1 are the catalogue's own digamma and trigamma, bit for bit.
    for v in (0.3, 2.5, -2.7):
        assert p.eval(0.0, v) == s.compile([x.digamma()]).eval(0.0, v)
        assert p.eval(1.0, v) == s.compile([x.trigamma()]).eval(0.0, v)
    assert checked == 77


@pytest.mark.parametrize(
    "order, x, expect",
    [
        (2.0, 0.0, math.nan),  # poles: NaN for even orders, +inf for odd ones
        (3.0, -2.0, math.inf),
        (3.0, -math.inf, math.inf),
        (2.0, math.inf, 0.0),
        (2.5, 1.0, math.nan),  # orders are non-negative integers up to 1000
        (-1.0, 1.0, math.nan),
        (1001.0, 1.0, math.nan),
        (math.nan, 1.0, math.nan),
        (3.0, math.nan, math.nan),
    ],
)
def test_polygamma_special_values(order, x, expect):
    s = _vantu.Scope()
    n, t = s.input(), s.input()
    got = s.compile([t.polygamma(n)]).eval(order, x)[0]
    assert got == expect or (math.isnan(got) and math.isnan(expect))


def test_polygamma_text_listing_and_folding():
    s = _vantu.Scope()
    x = s.input("x")
    p2 = x.polygamma(2)
    assert p2.expr() == "polygamma(2.0, x)"
    assert x.polygamma(0).expr() == "digamma(x)" and x.polygamma(1.0).expr() == "trigamma(x)"
    assert "Polygamma" in s.compile([p2]).dump()
    folded = s.constant(3.0).polygamma(2)
    assert folded.expr() == repr(s.compile([p2]).eval(3.0)[0])
    with pytest.raises(TypeError):
        x.polygamma("2")


# Every public operation, as a function of two inputs at an interior point.
OPERATIONS = {
    "exp": lambda x, y: x.exp(), "ln": lambda x, y: x.ln(), "sqrt": lambda x, y: x.sqrt(),
    "sin": lambda x, y: x.sin(), "cos": lambda x, y: x.cos(), "sinh": lambda x, y: x.sinh(),
    "cosh": lambda x, y: x.cosh(), "tanh": lambda x, y: x.tanh(), "atan": lambda x, y: x.atan(),
    "floor": lambda x, y: x.floor(), "tan": lambda x, y: x.tan(), "log10": lambda x, y: x.log10(),
    "log2": lambda x, y: x.log2(), "log1p": lambda x, y: x.log1p(), "expm1": lambda x, y: x.expm1(),
    "cbrt": lambda x, y: x.cbrt(), "abs": lambda x, y: x.abs(), "sign": lambda x, y: x.sign(),
    "ceil": lambda x, y: x.ceil(), "round": lambda x, y: x.round(), "trunc": lambda x, y: x.trunc(),
    "asin": lambda x, y: x.asin(), "acos": lambda x, y: x.acos(), "asinh": lambda x, y: x.asinh(),
    "acosh": lambda x, y: (x + 1.0).acosh(), "atanh": lambda x, y: x.atanh(), "erf": lambda x, y: x.erf(),
    "erfc": lambda x, y: x.erfc(), "lgamma": lambda x, y: x.lgamma(), "tgamma": lambda x, y: x.tgamma(),
    "digamma": lambda x, y: x.digamma(), "trigamma": lambda x, y: x.trigamma(),
    "rand_uniform": lambda x, y: x.rand_uniform(), "polygamma": lambda x, y: x.polygamma(3),
    "powf": lambda x, y: x.powf(y), "mod": lambda x, y: x.fmod(y), "atan2": lambda x, y: x.arctan2(y),
    "hypot": lambda x, y: x.hypot(y), "add": lambda x, y: x + y, "sub": lambda x, y: x - y,
    "mul": lambda x, y: x * y, "div": lambda x, y: x / y, "neg": lambda x, y: -x, "powi": lambda x, y: x**3,
    "cmp": lambda x, y: _vantu.select(x > y, x * y, y), "sum": lambda x, y: _vantu.reduce("sum", [x, y, x * y]),
    "prod": lambda x, y: _vantu.reduce("product", [x, y, x]), "min": lambda x, y: _vantu.reduce("min", [x, y]),
    "max": lambda x, y: _vantu.reduce("max", [x * y, y]), "dot": lambda x, y: _vantu.matmul([x, y], [y, x], 1)[0],
    "solve": lambda x, y: _vantu.solve([x, y, 1.0, 3.0], [x, 1.0])[1],
}  # fmt: skip


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_every_operation_differentiates_three_times(name):
    s = _vantu.Scope()
    x, y = s.input("x"), s.input("y")
    f = OPERATIONS[name](x, y)
    d = [f]
    for _ in range(3):
        d = [t for u in d for t in s.grad(u)]
    assert len(d) == 8
    values = s.compile(d).eval(0.4, 0.7)
    assert all(math.isfinite(v) for v in values)
    # The forward path (the Hessian entry along x) gives the same d3f/dx3.
    (xxx,) = s.jvp([s.hess(f)[0][0]], [1.0, 0.0])
    assert s.compile([xxx]).eval(0.4, 0.7)[0] == pytest.approx(values[0], rel=1e-12, abs=1e-12)


# The own digamma and trigamma are truncated series (about 1e-9 relative), so
# a derivative built from them (tgamma's) is only that close; polygamma of
# order 2 and above is accurate to about 1e-13.
SPECIAL = {
    "digamma": (lambda t: t.digamma(), lambda v: mpmath.polygamma(3, v), 1e-12),
    "trigamma": (lambda t: t.trigamma(), lambda v: mpmath.polygamma(4, v), 1e-12),
    "lgamma": (lambda t: t.lgamma(), lambda v: mpmath.polygamma(2, v), 1e-12),
    "erf": (lambda t: t.erf(), lambda v: mpmath.diff(mpmath.erf, v, 3), 1e-13),
    "tgamma": (lambda t: t.tgamma(), lambda v: mpmath.diff(mpmath.gamma, v, 3), 1e-7),
}


@needs_mpmath
@pytest.mark.parametrize("name", sorted(SPECIAL))
@pytest.mark.parametrize("v", [0.35, 1.7, 4.2, -1.3])
def test_third_derivatives_of_special_functions(name, v):
    fn, exact, rel = SPECIAL[name]
    d3 = vantu.grad(vantu.grad(vantu.grad(fn)))
    assert d3(v) == pytest.approx(float(exact(v)), rel=rel)


P = (0.4, 0.7)


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_hessian_against_differences_of_the_gradient(name):
    s = _vantu.Scope()
    x, y = s.input("x"), s.input("y")
    f = OPERATIONS[name](x, y)
    hessian = numpy.array(s.hessian(f).eval(*P)).reshape(2, 2)
    gradient = s.gradient(f)
    h = 1e-6
    for k in range(2):
        up, down = list(P), list(P)
        up[k] += h
        down[k] -= h
        column = (numpy.array(gradient.eval(*up)) - numpy.array(gradient.eval(*down))) / (2 * h)
        assert hessian[:, k] == pytest.approx(column, rel=1e-6, abs=1e-6), k
    sparse = s.sparse_hessian(f)
    lower = numpy.zeros((2, 2))
    lower[sparse.pattern] = sparse.eval(*P)
    assert (lower == numpy.tril(hessian)).all()


def _solve_z1_hessian(x, y):
    # z1 = (x*x - 1) / (3x - y), from [[x, y], [1, 3]] z = [1, x].
    n, d = x * x - 1, 3 * x - y
    return [[(2 * d * d - 12 * x * d + 18 * n) / d**3, (2 * x * d - 6 * n) / d**3], [(2 * x * d - 6 * n) / d**3, 2 * n / d**3]]


HAND = [
    ("x*y", lambda x, y: x * y, lambda x, y: [[0, 1], [1, 0]]),
    ("sin(x*y)", lambda x, y: (x * y).sin(),
     lambda x, y: [[-y * y * math.sin(x * y), math.cos(x * y) - x * y * math.sin(x * y)],
                   [math.cos(x * y) - x * y * math.sin(x * y), -x * x * math.sin(x * y)]]),
    ("x**y", lambda x, y: x.powf(y),
     lambda x, y: [[y * (y - 1) * x ** (y - 2), x ** (y - 1) * (1 + y * math.log(x))],
                   [x ** (y - 1) * (1 + y * math.log(x)), x**y * math.log(x) ** 2]]),
    ("hypot", lambda x, y: x.hypot(y),
     lambda x, y: [[y * y / math.hypot(x, y) ** 3, -x * y / math.hypot(x, y) ** 3],
                   [-x * y / math.hypot(x, y) ** 3, x * x / math.hypot(x, y) ** 3]]),
    ("atan2", lambda x, y: x.arctan2(y),
     lambda x, y: [[-2 * x * y / (x * x + y * y) ** 2, (x * x - y * y) / (x * x + y * y) ** 2],
                   [(x * x - y * y) / (x * x + y * y) ** 2, 2 * x * y / (x * x + y * y) ** 2]]),
    ("select", lambda x, y: _vantu.select(x < y, x * x * y, y * y), lambda x, y: [[2 * y, 2 * x], [2 * x, 0]]),
    ("min", lambda x, y: _vantu.reduce("min", [x * x * y, y * y]), lambda x, y: [[2 * y, 2 * x], [2 * x, 0]]),
    ("max", lambda x, y: _vantu.reduce("max", [x * x * y, y.exp()]), lambda x, y: [[0, 0], [0, math.exp(y)]]),
    ("dot", lambda x, y: _vantu.matmul([x, y], [y * y, x], 1)[0], lambda x, y: [[0, 2 * y + 1], [2 * y + 1, 2 * x]]),
    ("matmul", lambda x, y: _vantu.reduce("sum", _vantu.matmul([x, y, y, x], [x, y], 1)),
     lambda x, y: [[2, 2], [2, 2]]),
    ("solve", lambda x, y: _vantu.solve([x, y, 1.0, 3.0], [1.0, x])[1], _solve_z1_hessian),
]  # fmt: skip


@pytest.mark.parametrize("name, f, exact", HAND, ids=[h[0] for h in HAND])
def test_hessian_against_hand_derived(name, f, exact):
    s = _vantu.Scope()
    x, y = s.input("x"), s.input("y")
    got = numpy.array(s.hessian(f(x, y)).eval(*P)).reshape(2, 2)
    assert got == pytest.approx(numpy.array(exact(*P), dtype=float), rel=1e-13, abs=1e-14)
