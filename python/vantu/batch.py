"""Batch calls: one traced function mapped over the leading axis of an array.

``vmap(fn)(X)`` traces ``fn`` once for the shape of one row of ``X`` (a
scalar tracer for a one-dimensional ``X``, else an object array of tracers)
and runs the program's ``eval_many`` over every row: natively and in
parallel where the machine has a native target, with the rows read in place
from a C-contiguous float64 array and the results written straight into the
returned array. Row ``i`` of the result has exactly the bits of ``fn``
compiled and called on ``X[i]`` alone.
"""

import functools
import threading

import numpy

from vantu.compiled import _flatten_result, _to_native, _trace_inputs
from vantu.trees import flatten, flatten_call, unflatten
from vantu.pickling import TracedPickling

import _vantu

__all__ = ["vmap"]


class Mapped(TracedPickling):
    """``fn`` mapped over the leading axis of one array argument; one
    compiled program per row shape, traced on first use. Pickles with its
    programs (``vantu.pickling``)."""

    _transient = ("_lock",)
    _merged = ("_programs",)

    def __init__(self, fn, native=True):
        self.fn = fn
        self.native = bool(native)
        self._programs = {}
        self._lock = threading.Lock()
        functools.update_wrapper(self, fn)

    def _fresh_transients(self):
        self._lock = threading.Lock()

    def _program(self, row_shape):
        with self._lock:
            found = self._programs.get(row_shape)
        if found is not None:
            return found
        scope = _vantu.Scope()
        (arg,) = _trace_inputs(scope, [row_shape or None])
        outputs, shape = _flatten_result(self.fn(arg))
        found = (_to_native(scope.compile(outputs), self.native), shape or ())
        with self._lock:
            return self._programs.setdefault(row_shape, found)

    def __call__(self, *args, out=None, **kwargs):
        """Evaluate ``fn`` on every row ``x[i]``: an array of shape
        ``(len(x),) + shape of fn's result``, written into ``out`` (a float64
        array of that shape, returned) when given.

        Several arguments, keyword arguments and trees (dicts, tuples and
        lists of arrays) map over the leading axis of every leaf, which all
        leaves share; a tree result comes back as that tree with each leaf's
        rows stacked."""
        if kwargs or len(args) != 1 or flatten(args[0], []) is not None:
            return self._tree_call(args, kwargs, out)
        x = numpy.asarray(args[0], dtype=numpy.float64)
        if x.ndim == 0:
            raise ValueError("vmap maps over a leading axis: its argument needs at least one dimension")
        x = numpy.ascontiguousarray(x)
        program, shape = self._program(tuple(int(n) for n in x.shape[1:]))
        result_shape = (x.shape[0],) + shape
        if out is None:
            out = numpy.empty(result_shape)
        elif not isinstance(out, numpy.ndarray) or out.dtype != numpy.float64 or out.shape != result_shape:
            raise ValueError(f"out must be a float64 array of shape {result_shape}")
        # A row without values still makes one instance: a program without
        # inputs takes one (unread) value per instance.
        rows = x if program.n_inputs else numpy.zeros(x.shape[0])
        program.eval_many(rows, out=out)
        return out

    def _tree_program(self, structure, row_shapes):
        """(program, result structure or None, per result leaf (size, shape))."""
        key = (structure, row_shapes)
        with self._lock:
            found = self._programs.get(key)
        if found is not None:
            return found
        scope = _vantu.Scope()
        args, kwargs = unflatten(structure, iter(_trace_inputs(scope, row_shapes)))
        result = self.fn(*args, **kwargs)
        out_leaves = []
        out_structure = flatten(result, out_leaves)
        outputs, layout = [], []
        for leaf in out_leaves if out_structure is not None else [result]:
            flat, shape = _flatten_result(leaf)
            outputs += flat
            layout.append((len(flat), shape or ()))
        found = (_to_native(scope.compile(outputs), self.native), out_structure, layout)
        with self._lock:
            return self._programs.setdefault(key, found)

    def _tree_call(self, args, kwargs, out):
        leaves = []
        structure = flatten_call(args, kwargs, leaves)
        leaves = [numpy.asarray(v, dtype=numpy.float64) for v in leaves]
        if not leaves or any(v.ndim == 0 for v in leaves):
            raise ValueError("vmap maps over a leading axis: every argument leaf needs at least one dimension")
        n = leaves[0].shape[0]
        if any(v.shape[0] != n for v in leaves):
            sizes = sorted({v.shape[0] for v in leaves})
            raise ValueError(f"vmap needs one leading axis length for every argument leaf, got {sizes}")
        row_shapes = tuple(tuple(int(d) for d in v.shape[1:]) or None for v in leaves)
        program, out_structure, layout = self._tree_program(structure, row_shapes)
        rows = numpy.concatenate([v.reshape(n, -1) for v in leaves], axis=1) if program.n_inputs else numpy.zeros(n)
        if out_structure is None:
            result_shape = (n,) + layout[0][1]
            if out is None:
                out = numpy.empty(result_shape)
            elif not isinstance(out, numpy.ndarray) or out.dtype != numpy.float64 or out.shape != result_shape:
                raise ValueError(f"out must be a float64 array of shape {result_shape}")
            program.eval_many(rows, out=out)
            return out
        if out is not None:
            raise ValueError("out= takes an array result, not a tree")
        flat = program.eval_many(rows, out=numpy.empty((n, program.n_outputs)))
        parts, at = [], 0
        for size, shape in layout:
            parts.append(flat[:, at : at + size].reshape((n,) + shape))
            at += size
        return unflatten(out_structure, iter(parts))

    def __repr__(self):
        return f"<vantu.vmap {getattr(self.fn, '__qualname__', self.fn)!r}>"


def vmap(fn=None, *, native=True):
    """Map a numpy-style function over the leading axis of its arguments:
    ``vantu.vmap(f)(X)[i]`` is ``f(X[i])`` as a compiled program gives it, bit
    for bit, with ``f`` traced once per row shape and the rows run as one
    native batch. Several arguments, keyword arguments and trees map over
    the leading axis that all their leaves share. Also a decorator (``@vantu.vmap``,
    ``@vantu.vmap(native=False)`` to keep the program interpreted)."""
    if fn is None:
        return functools.partial(Mapped, native=native)
    return Mapped(fn, native)
