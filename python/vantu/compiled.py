"""Compiled functions: numpy-style Python traced once per argument shape.

``Compiled(fn)`` (or the decorator ``jit``) is a ``_vantu.Dispatch`` whose
``_trace`` hook builds the program for a new combination of argument shapes:
each argument becomes input tracers (a scalar tracer for a number, a numpy
object array of tracers for an array or a list), ``fn`` runs once on them,
and its result is compiled, to native code by default where the machine
has a native target (``native=False`` keeps the interpreter; both give the
same bits). Calls with shapes seen before run the cached program without
running any Python code of ``fn``.
"""

import functools

import numpy

import _vantu
from vantu.arrays import TracerArray

__all__ = ["Compiled", "jit"]


def _trace_inputs(scope, shapes):
    """One argument per shape: a tracer for None, else an object array of tracers."""
    args = []
    for shape in shapes:
        if shape is None:
            args.append(scope.input())
            continue
        arr = numpy.empty(shape, dtype=object)
        flat = arr.reshape(-1)
        for i in range(flat.size):
            flat[i] = scope.input()
        args.append(arr.view(TracerArray))
    return args


def _finish(program, native):
    """`program`, compiled to native code when `native` is set and this machine
    has a native target; it stays interpreted where there is none."""
    if native:
        try:
            program.compile_native()
        except ValueError as e:
            if str(e) != "native compile failed: Unsupported":
                raise
    return program


def _flatten_result(result):
    """The outputs of a traced result and its shape (None for a scalar)."""
    if isinstance(result, (_vantu.Tracer, int, float)):
        return [result], None
    arr = numpy.asarray(result, dtype=object)
    if arr.ndim == 0:
        return [arr.item()], None
    return list(arr.reshape(-1)), tuple(int(n) for n in arr.shape)


def _wrap(obj, fn):
    """Binds ``fn`` to the transform object ``obj`` and copies its name and
    docstring.

    A transform of another transform's object is refused: tracing it would
    call that object on tracers, which it cannot take. Only the naming
    attributes are copied, never ``fn.__dict__``, whose entries (another
    transform's ``fn``, ``argnums``, ...) would replace this object's own.
    """
    if isinstance(fn, _vantu.Dispatch):
        inner = getattr(type(fn), "_transform", None)
        made = f"a function made by {inner}()" if inner else f"a {type(fn).__name__} object"
        raise TypeError(
            f"{obj._transform}() cannot take {made}: transforms do not compose yet, "
            f"apply {obj._transform}() to the plain Python function"
        )
    functools.update_wrapper(obj, fn, updated=())
    obj.fn = fn


class Compiled(_vantu.Dispatch):
    """A function traced into one compiled program per combination of argument shapes.

    Arguments may be numbers, sequences or arrays of numbers; arrays reach the
    traced function as numpy object arrays of tracers, so numpy code (ufuncs,
    slicing, ``@`` on small arrays, ``sum``) traces as written. Data-dependent
    control flow is not traceable: use ``vantu.where``.

    Each traced program is compiled to native code where the machine has a
    native target; ``native=False`` keeps it interpreted.
    """

    _transform = "jit"

    def __init__(self, fn, native=True):
        _wrap(self, fn)
        self.native = bool(native)

    def _trace(self, shapes):
        scope = _vantu.Scope()
        result = self.fn(*_trace_inputs(scope, shapes))
        outputs, shape = _flatten_result(result)
        return _finish(scope.compile(outputs), self.native), shape

    def __repr__(self):
        return f"<vantu.Compiled {getattr(self.fn, '__qualname__', self.fn)!r}>"


def jit(fn=None, *, native=True):
    """Decorator form of ``Compiled``: ``@vantu.jit`` over a numpy-style function,
    or ``@vantu.jit(native=False)`` to keep its programs interpreted."""
    if fn is None:
        return functools.partial(Compiled, native=native)
    return Compiled(fn, native)
