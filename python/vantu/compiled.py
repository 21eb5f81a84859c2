"""Compiled functions: numpy-style Python traced once per argument shape.

``Compiled(fn)`` (or the decorator ``jit``) is a ``_vantu.Dispatch`` whose
``_trace`` hook builds the program for a new combination of argument shapes:
each argument becomes input tracers (a scalar tracer for a number, a numpy
object array of tracers for an array or a list), ``fn`` runs once on them,
and its result is compiled, to native code by default where the machine
has a native target (``native=False`` keeps the interpreter; both give the
same bits). Calls with shapes seen before run the cached program without
running any Python code of ``fn``.

Called with tracers (or arrays holding tracers) while another function is
being traced, a ``Compiled`` object does not evaluate: ``fn`` traces into the
outer graph, so compiled functions nest.
"""

import functools
import logging

import numpy

import _vantu
from vantu.arrays import TracerArray

__all__ = ["Compiled", "jit"]

# One DEBUG line per new trace, opted into through the logging module:
# logging.getLogger("vantu").setLevel(logging.DEBUG) with a handler.
log = logging.getLogger("vantu")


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


def _to_native(program, native):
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


def _arranged(flat, shape):
    """Flat values (tracers or numbers) as a result of `shape`: the one value
    for None, else a TracerArray."""
    if shape is None:
        return flat[0]
    arr = numpy.empty(len(flat), dtype=object)
    arr[:] = flat
    return arr.reshape(shape).view(TracerArray)


def _traced_arguments(args):
    """Per argument (shape, flat values) as the Dispatch base would see it,
    with tracers kept; None when no argument holds a tracer."""
    parts = []
    found = False
    for arg in args:
        if isinstance(arg, (_vantu.Tracer, int, float)):
            parts.append((None, [arg]))
            found = found or isinstance(arg, _vantu.Tracer)
            continue
        try:
            arr = numpy.asarray(arg.view(numpy.ndarray) if isinstance(arg, TracerArray) else arg, dtype=object)
        except Exception:
            return None
        flat = list(arr.reshape(-1))
        found = found or any(isinstance(v, _vantu.Tracer) for v in flat)
        parts.append((None if arr.ndim == 0 else tuple(int(n) for n in arr.shape), flat))
    return parts if found else None


def log_trace(obj, shapes):
    """The log line of a new trace: which function, for which argument shapes
    (None for a number), and how many programs are cached before it."""
    if log.isEnabledFor(logging.DEBUG):
        name = getattr(obj, "__qualname__", type(obj).__name__)
        log.debug("tracing %s for argument shapes %s (%d cached)", name, shapes, obj.cache_size())


def copy_identity(obj, fn):
    """Gives `obj` the name, qualified name, module and docstring of `fn`
    (and `__wrapped__`), but never the contents of `fn.__dict__`: when `fn` is
    itself a traced function, its own state would overwrite `obj`'s."""
    functools.update_wrapper(obj, fn, updated=())


class Compiled(_vantu.Dispatch):
    """A function traced into one compiled program per combination of argument shapes.

    Arguments may be numbers, sequences or arrays of numbers; arrays reach the
    traced function as numpy object arrays of tracers, so numpy code (ufuncs,
    slicing, ``@`` on small arrays, ``sum``) traces as written. Data-dependent
    control flow is not traceable: use ``vantu.where``.

    Each traced program is compiled to native code where the machine has a
    native target; ``native=False`` keeps it interpreted.
    """

    def __init__(self, fn, native=True):
        copy_identity(self, fn)
        self.fn = fn
        self.native = bool(native)

    def _trace(self, shapes):
        log_trace(self, shapes)
        scope = _vantu.Scope()
        result = self.fn(*_trace_inputs(scope, shapes))
        outputs, shape = _flatten_result(result)
        return _to_native(scope.compile(outputs), self.native), shape

    def _compose(self, *args):
        """A call with tracers among the arguments (inside an outer trace):
        ``fn`` traces straight into the outer scope. NotImplemented when no
        argument holds a tracer."""
        parts = _traced_arguments(args)
        if parts is None:
            return NotImplemented
        traced = [flat[0] if shape is None else _arranged(flat, shape) for shape, flat in parts]
        outputs, shape = _flatten_result(self.fn(*traced))
        return _arranged(outputs, shape)

    def __repr__(self):
        return f"<vantu.Compiled {getattr(self.fn, '__qualname__', self.fn)!r}>"


def jit(fn=None, *, native=True):
    """Decorator form of ``Compiled``: ``@vantu.jit`` over a numpy-style function,
    or ``@vantu.jit(native=False)`` to keep its programs interpreted."""
    if fn is None:
        return functools.partial(Compiled, native=native)
    return Compiled(fn, native)
