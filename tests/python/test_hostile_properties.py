"""Hostile arguments to every entry point, drawn by hypothesis: numbers of
every kind, strings, arrays of odd dtypes, strides, alignment and absurd
sizes, nested sequences, tracers of other scopes, and objects whose
__float__, __index__, __len__ or __iter__ raise, lie, interrupt or call back
into the module while it converts them.

Whatever the arguments, a call returns or raises an ordinary exception; an
interrupt raised by an argument arrives unchanged; the internal-failure
exception never appears; and the scope and program stay usable.
"""

import warnings

import numpy
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _vantu
import vantu


class Interrupt(BaseException):
    """A user's interrupt (as KeyboardInterrupt), raised by a hostile object."""


class Env:
    """One scope with tracers, a program and compiled functions; the hostile
    objects' re-entering dunders call into these."""

    def __init__(self):
        self.s = _vantu.Scope()
        self.x = self.s.input("x")
        self.y = self.s.input("y")
        self.p = self.s.compile([self.x * self.y, (self.x - self.y).sin()])
        self.f = vantu.jit(lambda *args: sum(counted_sum(a) for a in args) if args else 0.0)
        self.other = _vantu.Scope().input("z")

    def check(self):
        """The environment still works and computes what it did."""
        assert self.p.eval(0.5, 0.25) == [0.125, numpy.sin(0.25)]
        assert (self.x + 1.0).expr() == "(1.0 + x)"
        assert self.s.n_inputs() >= 2 and self.s.n_nodes() >= 6
        assert self.f(1.0, [2.0, 3.0]) == 6.0


ENV = None  # the environment of the running example
INTERRUPTS = []  # the interrupts raised during the running call, outside numpy
NUMPY_DEPTH = []  # one entry per numpy.asarray call in progress


def counted_sum(a):
    """numpy.sum, noting that numpy is converting. Called with tracers among
    the arguments, a compiled function traces through into the caller's
    scope, so the environment's function meets the hostile objects itself."""
    NUMPY_DEPTH.append(None)
    try:
        return numpy.sum(a)
    finally:
        NUMPY_DEPTH.pop()


def counted_asarray(*args, real=numpy.asarray, **kwargs):
    """numpy.asarray, noting that numpy is converting: numpy's own
    conversions may turn an interrupt into a ValueError, which is numpy's
    affair, not the module's."""
    NUMPY_DEPTH.append(None)
    try:
        return real(*args, **kwargs)
    finally:
        NUMPY_DEPTH.pop()


def reenter(container):
    """Calls back into the module (and changes the list being converted)."""
    env = ENV
    env.p.eval(0.5, 0.25)
    env.s.constant(2.0)
    env.x * env.y
    if container is not None:
        container.clear()
    env.s.input()  # refused while the scope is borrowed: RuntimeError
    return 0.5


ACTIONS = ["value", "raise", "lie", "interrupt", "reenter"]


def make_hostile(plan):
    """An object with the dunders `plan` names, each doing its action."""

    def act(name, value, lie):
        def dunder(self):
            action = plan[name]
            if action == "raise":
                raise ValueError(f"{name} refuses")
            if action == "interrupt":
                if not NUMPY_DEPTH:  # numpy's conversions may swallow it
                    INTERRUPTS.append(name)
                raise Interrupt(name)
            if action == "lie":
                return lie
            if action == "reenter":
                reenter(self.container)
            return value

        return dunder

    namespace = {"container": None, "__repr__": lambda self: f"make_hostile({plan!r})"}
    if "float" in plan:
        namespace["__float__"] = act("float", 0.5, "not a float")
    if "index" in plan:
        namespace["__index__"] = act("index", 1, 2.5)
    if "len" in plan:
        namespace["__len__"] = act("len", 2, -1)
        namespace["__getitem__"] = lambda self, i: [0.5, 0.25][i]
    if "iter" in plan:
        iterate = act("iter", None, None)
        namespace["__iter__"] = lambda self: iterate(self) or iter([0.5, 0.25, 0.125][: 1 + len(plan) % 3])
    return type("Hostile", (), namespace)()


hostile = st.dictionaries(st.sampled_from(["float", "index", "len", "iter"]), st.sampled_from(ACTIONS), max_size=4).map(
    make_hostile
)

DTYPES = ["<f8", ">f8", "<f4", "<i8", "u1", "?", "<c16", "<c8"]


@st.composite
def odd_views(draw):
    """Small arrays of odd dtypes and layouts, and absurd broadcasts."""
    kind = draw(st.sampled_from(["plain", "strided", "unaligned", "broadcast", "absurd", "empty", "object"]))
    if kind == "absurd":
        return numpy.broadcast_to(numpy.zeros(1), (draw(st.sampled_from([2**46, 2**60 - 1])),))
    if kind == "empty":
        return numpy.zeros(draw(st.sampled_from([(0,), (2, 0), (0, 3)])))
    if kind == "object":
        return numpy.array([draw(st.floats()), draw(hostile)], dtype=object)
    a = draw(hnp.arrays(st.sampled_from(DTYPES), hnp.array_shapes(max_dims=3, max_side=3)))
    if kind == "strided":
        return a[..., ::-2]
    if kind == "unaligned":
        raw = numpy.zeros(a.size * 8 + 1, numpy.uint8)[1:].view(numpy.float64).reshape(a.shape)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            raw[...] = numpy.real(a)
        return raw
    if kind == "broadcast":
        return numpy.broadcast_to(a.reshape(-1)[:1], (4, 2)) if a.size else a
    return a


scalars = st.one_of(
    st.floats(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.complex_numbers(max_magnitude=1e6),
    st.sampled_from([numpy.float32(1.5), numpy.int64(-3), numpy.complex64(1j), numpy.float64("nan"), numpy.uint8(7)]),
    st.text(max_size=4),
    st.none(),
    hostile,
    odd_views(),
    st.sampled_from(["tracer", "other tracer"]),
)


def with_containers(items):
    """Lists let their hostile items find them, to change them mid-conversion."""
    for item in items:
        if type(item).__name__ == "Hostile":
            item.container = items
    return items


def unlink(value):
    """Breaks the item-list cycles of `with_containers`: left to the
    collector, they could free the tracers they hold on another thread."""
    if isinstance(value, (list, tuple)):
        for item in value:
            unlink(item)
    elif type(value).__name__ == "Hostile":
        value.container = None


arguments = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4).map(with_containers), st.lists(inner, max_size=4).map(tuple)
    ),
    max_leaves=8,
)


def resolve(value, env):
    """Puts the environment's tracers where the strategy left their names."""
    if isinstance(value, str) and value in ("tracer", "other tracer"):
        return env.x if value == "tracer" else env.other
    if isinstance(value, list):
        value[:] = [resolve(v, env) for v in value]
        return value
    if isinstance(value, tuple):
        return tuple(resolve(v, env) for v in value)
    return value


CALLS = {
    "input": lambda e, a, b: e.s.input(a),
    "constant": lambda e, a, b: e.s.constant(a),
    "compile": lambda e, a, b: e.s.compile(a),
    "compile list": lambda e, a, b: e.s.compile([e.x, a]),
    "gradient": lambda e, a, b: e.s.gradient(a, b),
    "gradient wrt": lambda e, a, b: e.s.gradient(e.x * e.y, a),
    "jacobian": lambda e, a, b: e.s.jacobian([e.x, a], b),
    "sparse jacobian": lambda e, a, b: e.s.sparse_jacobian(a, b),
    "add": lambda e, a, b: e.x + a,
    "rsub": lambda e, a, b: a - e.x,
    "truediv": lambda e, a, b: a / e.x,
    "floordiv": lambda e, a, b: e.x // a,
    "mod": lambda e, a, b: e.x % a,
    "pow": lambda e, a, b: e.x**a,
    "rpow": lambda e, a, b: a**e.x,
    "lt": lambda e, a, b: e.x < a,
    "eq": lambda e, a, b: e.x == a,
    "method": lambda e, a, b: e.x.arctan2(a),
    "power method": lambda e, a, b: e.x.power(a),
    "maximum": lambda e, a, b: e.x.maximum(a),
    "attribute": lambda e, a, b: getattr(e.x, a) if isinstance(a, str) else e.x.select(a, b),
    "select": lambda e, a, b: _vantu.select(a, e.x, b),
    "reduce": lambda e, a, b: _vantu.reduce(a, b),
    "reduce sum": lambda e, a, b: _vantu.reduce("sum", a),
    "matmul": lambda e, a, b: _vantu.matmul(a, b, 1),
    "matmul n": lambda e, a, b: _vantu.matmul([e.x, e.y], [e.y], a),
    "solve": lambda e, a, b: _vantu.solve(a, b),
    "eval": lambda e, a, b: e.p.eval(a),
    "eval two": lambda e, a, b: e.p.eval(a, b),
    "eval out": lambda e, a, b: e.p.eval(0.5, 0.25, out=a),
    "eval_many": lambda e, a, b: e.p.eval_many(a),
    "eval_many out": lambda e, a, b: e.p.eval_many(a, out=b),
    "dispatch": lambda e, a, b: e.f(a),
    "dispatch two": lambda e, a, b: e.f(a, b),
    "dispatch program": lambda e, a, b: e.f.program(a),
    "grad": lambda e, a, b: vantu.grad(lambda u: u * 2.0, argnums=b)(a),
    "jacobian of": lambda e, a, b: vantu.jacobian(lambda u: u * 2.0)(a),
}


@settings(max_examples=200, deadline=None)
@given(call=st.sampled_from(sorted(CALLS)), a=arguments, b=arguments)
def test_hostile_arguments_never_break_the_module(call, a, b):
    global ENV
    ENV = env = Env()
    a, b = resolve(a, env), resolve(b, env)
    INTERRUPTS.clear()
    outcome = "returned"  # the outcome's kind: an exception kept here would hold this frame in a cycle
    real_asarray, numpy.asarray = numpy.asarray, counted_asarray
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            CALLS[call](env, a, b)
        except Interrupt as e:
            outcome = repr(e)  # an argument's own interrupt, unchanged
        except _vantu.InternalError as e:
            raise AssertionError(f"internal failure from {call}: {e}") from e
        except Exception as e:
            outcome = repr(e)
        finally:
            numpy.asarray = real_asarray
            unlink(a)
            unlink(b)
    # An interrupt raised while converting an argument is never swallowed.
    assert not INTERRUPTS or outcome.startswith("Interrupt("), (INTERRUPTS, outcome, a, b)
    env.check()
