"""Derivatives of numpy-style Python functions: ``grad``, ``value_and_grad``,
``jacobian``, ``hessian``, ``jvp`` and ``vjp``.

Each traces the function as ``Compiled`` does (one program per combination
of argument shapes, cached in the ``_vantu.Dispatch`` base), but compiles the
derivative of its result instead of the result itself, built symbolically in
the traced graph. A call on shapes seen before runs the cached derivative
program without running any Python code of the function.

Derivative objects compose: called with tracers (or arrays of tracers) while
an outer function is being traced, they trace the derivative in a graph of
their own and rebuild it in the outer graph (``Scope.inline``), so
``grad(grad(f))``, ``jacobian(grad(f))`` and ``jit(grad(f))`` work. A function
differentiated this way must not close over tracers of the outer trace.

    >>> df = grad(lambda x: (x**2).sum())
    >>> df(numpy.array([1.0, 2.0]))
    array([2., 4.])
"""

import math
import operator
import weakref
from collections import namedtuple

import numpy

import _vantu
from vantu.pickling import TracedPickling
from vantu.compiled import (
    Compiled,
    _arranged,
    _flatten_result,
    _to_native,
    _trace_inputs,
    _traced_arguments,
    copy_identity,
    log_trace,
)

__all__ = ["grad", "value_and_grad", "jacobian", "hessian", "jvp", "vjp", "SparseMatrix"]


class SparseMatrix(namedtuple("SparseMatrix", ["values", "rows", "cols", "shape"])):
    """A sparse Jacobian or Hessian: ``values[k]`` is entry ``(rows[k], cols[k])``
    of a matrix of ``shape`` = (result size, differentiated argument size),
    rows and columns counting the flattened result and argument(s). A sparse
    Hessian holds its lower triangle only (row >= column).

    The entries are the structurally nonzero derivatives, row by row in
    ascending columns; an entry may still be 0.0 for particular argument
    values. ``(values, (rows, cols))`` with ``shape`` is the usual coordinate
    form of sparse-matrix libraries. Inside an outer trace ``values`` is an
    array of tracers.
    """

    __slots__ = ()

    def toarray(self):
        """The dense matrix, zero outside the pattern."""
        dense = numpy.zeros(self.shape)
        dense[self.rows, self.cols] = self.values
        return dense

    def _coordinates(self, symmetric):
        values = numpy.asarray(self.values, dtype=float)
        if not symmetric:
            return values, self.rows, self.cols
        # A Hessian's lower triangle, mirrored above the diagonal.
        off = self.rows != self.cols
        return (
            numpy.concatenate([values, values[off]]),
            numpy.concatenate([self.rows, self.cols[off]]),
            numpy.concatenate([self.cols, self.rows[off]]),
        )

    def tocsr(self, symmetric=False):
        """The matrix as a ``scipy.sparse.csr_matrix`` (scipy is imported here,
        only when asked for). ``symmetric=True`` mirrors a Hessian's lower
        triangle into the full matrix that solvers expect."""
        import scipy.sparse

        values, rows, cols = self._coordinates(symmetric)
        return scipy.sparse.csr_matrix((values, (rows, cols)), shape=self.shape)

    def tocsc(self, symmetric=False):
        """The matrix as a ``scipy.sparse.csc_matrix``; see ``tocsr``."""
        import scipy.sparse

        values, rows, cols = self._coordinates(symmetric)
        return scipy.sparse.csc_matrix((values, (rows, cols)), shape=self.shape)


def _argnums(argnums):
    """The argnums option as (tuple of ints, whether it was a single int)."""
    if isinstance(argnums, tuple):
        return tuple(operator.index(i) for i in argnums), False
    try:
        return (operator.index(argnums),), True
    except TypeError:
        raise TypeError(f"argnums must be an int or a tuple of ints, not {type(argnums).__name__}") from None


def _size(shape):
    return 1 if shape is None else math.prod(shape)


class _Derivative(TracedPickling, _vantu.Dispatch):
    """Common tracing of the derivative classes. A subclass's ``_build``
    turns the traced outputs into the program's outputs; its ``_finish``
    arranges a call's flat result (numbers, or tracers inside an outer
    trace) by the layout ``_build`` gave. Pickles with its cached programs
    and their layouts (``vantu.pickling``)."""

    _merged = ("_layouts",)

    def __init__(self, fn, argnums=0, native=True):
        copy_identity(self, fn)
        self.fn = fn
        self.native = bool(native)
        self.argnums, self._single = _argnums(argnums)
        # Per program: what a call needs beyond the values (split layout,
        # sparse pattern). Keyed by the cached program itself.
        self._layouts = {}

    def _columns(self, shapes):
        """Per differentiated argument: (first input position, shape)."""
        n = len(shapes)
        starts = [0]
        for shape in shapes:
            starts.append(starts[-1] + _size(shape))
        picked = []
        for i in self.argnums:
            if not -n <= i < n:
                raise TypeError(f"argnums {i} needs at least {i + 1 if i >= 0 else -i} positional arguments, got {n}")
            picked.append(i % n)
        if len(set(picked)) != len(picked):
            raise ValueError(f"argnums {self.argnums} names an argument twice")
        return [(starts[i], shapes[i]) for i in picked]

    def _traced(self, scope, shapes, composing):
        """Traces ``fn`` on fresh inputs of `scope`: (outputs, program or
        None, result shape, layout). With `composing` the outputs must be
        the tracers; otherwise a subclass may hand over a compiled program."""
        columns = self._columns(shapes)
        outputs, result_shape = _flatten_result(self.fn(*_trace_inputs(scope, shapes)))
        wrt = [k for start, shape in columns for k in range(start, start + _size(shape))]
        return self._build(scope, outputs, result_shape, wrt, [s for _, s in columns], composing)

    def _trace(self, shapes):
        log_trace(self, shapes)
        scope = _vantu.Scope()
        outputs, program, shape, layout = self._traced(scope, shapes, False)
        if program is None:
            program = scope.compile(outputs)
        _to_native(program, self.native)
        self._layouts[program] = layout
        return program, shape

    def _compose(self, *args):
        """A call with tracers among the arguments (inside an outer trace):
        the derivative is traced in a scope of its own and rebuilt in the
        outer scope. NotImplemented when no argument holds a tracer."""
        parts = _traced_arguments(args)
        if parts is None:
            return NotImplemented
        scope = _vantu.Scope()
        outputs, _, shape, layout = self._traced(scope, tuple(s for s, _ in parts), True)
        rebuilt = scope.inline(list(outputs), [v for _, flat in parts for v in flat]) if outputs else []
        return self._finish(_arranged(rebuilt, shape) if shape is not None else rebuilt[0], layout)

    def _finish(self, result, layout):
        return result

    def _finished(self, args):
        """The call's result arranged by ``_finish``. A result that is no
        ndarray was traced through into an outer scope and is arranged already."""
        result = _vantu.Dispatch.__call__(self, *args)
        if not isinstance(result, numpy.ndarray):
            return result
        return self._finish(result, self._layout(args))

    def _layout(self, args):
        return self._layouts[self.program(*args)]

    def __repr__(self):
        return f"<vantu.{type(self).__name__.lstrip('_')} of {getattr(self.fn, '__qualname__', self.fn)!r}>"


def _scalar_output(name, scope, outputs, result_shape):
    if result_shape is not None:
        raise TypeError(f"{name} needs a scalar-valued function, got a result of shape {result_shape}")
    out = outputs[0]
    return out if isinstance(out, _vantu.Tracer) else scope.constant(out)


def _split(flat, shapes, lead=()):
    """Consecutive blocks of the last axis of `flat`, one per shape."""
    parts, start = [], 0
    for shape in shapes:
        size = math.prod(shape)
        parts.append(_shaped(flat[..., start : start + size], lead + shape))
        start += size
    return tuple(parts)


def _shaped(flat, shape):
    """`flat` reshaped to `shape`, or its one value (a float or a tracer) for shape ()."""
    if shape != ():
        return flat.reshape(shape)
    value = flat.reshape(())[()]
    return float(value) if isinstance(value, numpy.floating) else value


class _Gradient(_Derivative):
    """The gradient of a scalar-valued function with respect to one argument:
    an array of that argument's shape, a float for a number. Calls run
    entirely in the Dispatch base."""

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        out = _scalar_output("grad", scope, outputs, result_shape)
        # An empty wrt would mean every input: an empty argument has none.
        grads = scope.grad(out, wrt) if wrt else []
        if self._single:
            return grads, None, arg_shapes[0], None
        return grads, None, (len(wrt),), [s or () for s in arg_shapes]


class _GradientParts(_Gradient):
    """The gradient with respect to several arguments, as a tuple."""

    def __call__(self, *args):
        return self._finished(args)

    def _finish(self, flat, shapes):
        return _split(flat, shapes)


class _ValueAndGrad(_Derivative):
    """The value of a scalar-valued function with its gradient, from one program."""

    def __call__(self, *args):
        return self._finished(args)

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        out = _scalar_output("value_and_grad", scope, outputs, result_shape)
        grads = scope.grad(out, wrt) if wrt else []
        return [out] + grads, None, (1 + len(wrt),), [s or () for s in arg_shapes]

    def _finish(self, flat, shapes):
        grads = _split(flat[1:], shapes)
        return _shaped(flat[:1], ()), grads[0] if self._single else grads


class _Jacobian(_Derivative):
    """The Jacobian with respect to one argument: an array of shape
    result_shape + argument_shape (a float when both are scalars)."""

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        result_shape = result_shape or ()
        rows = scope.jac(outputs, wrt) if wrt else []
        flat = [t for row in rows for t in row]
        if self._single:
            return flat, None, (result_shape + (arg_shapes[0] or ())) or None, None
        return flat, None, (len(outputs), len(wrt)), (result_shape, [s or () for s in arg_shapes])


class _JacobianParts(_Jacobian):
    """The Jacobian with respect to several arguments, as a tuple."""

    def __call__(self, *args):
        return self._finished(args)

    def _finish(self, matrix, layout):
        result_shape, arg_shapes = layout
        return _split(matrix, arg_shapes, result_shape)


class _Hessian(_Derivative):
    """The Hessian of a scalar-valued function with respect to one argument:
    an array of shape argument_shape + argument_shape (a float for a number)."""

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        out = _scalar_output("hessian", scope, outputs, result_shape)
        rows = scope.hess(out, wrt) if wrt else []
        flat = [t for row in rows for t in row]
        if self._single:
            shape = arg_shapes[0] or ()
            return flat, None, (shape + shape) or None, None
        return flat, None, (len(wrt), len(wrt)), [s or () for s in arg_shapes]


class _HessianParts(_Hessian):
    """The Hessian with respect to several arguments, as a tuple of rows of
    blocks: block [i][j] has shape argument_i_shape + argument_j_shape."""

    def __call__(self, *args):
        return self._finished(args)

    def _finish(self, matrix, shapes):
        starts = [0]
        for shape in shapes:
            starts.append(starts[-1] + math.prod(shape))
        return tuple(
            tuple(
                _shaped(matrix[starts[i] : starts[i + 1], starts[j] : starts[j + 1]], shapes[i] + shapes[j])
                for j in range(len(shapes))
            )
            for i in range(len(shapes))
        )


class _Sparse(_Derivative):
    """A derivative in its structural nonzeros, as a ``SparseMatrix``. The
    numeric program comes from the scope's sparse method with its pattern;
    inside an outer trace the entries are picked from the dense tracers."""

    def __call__(self, *args):
        return self._finished(args)

    def _sparse(self, scope, outputs, result_shape, wrt, composing, program, dense, n_rows):
        if wrt:
            program = program()
            rows, cols = program.pattern
        else:
            program, rows, cols = scope.compile([]), [], []
        entries = []
        if composing and rows:
            matrix = dense()
            entries = [matrix[r][c] for r, c in zip(rows, cols)]
        rows = numpy.array(rows, dtype=numpy.intp)
        cols = numpy.array(cols, dtype=numpy.intp)
        # Shared by every call on these shapes.
        rows.flags.writeable = False
        cols.flags.writeable = False
        return entries, program, (len(rows),), (rows, cols, (n_rows, len(wrt)))

    def _finish(self, values, layout):
        rows, cols, shape = layout
        return SparseMatrix(values, rows, cols, shape)


class _SparseJacobian(_Sparse):
    """The Jacobian in its structural nonzeros, over the flattened result
    (rows) and the flattened arguments laid end to end (columns)."""

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        return self._sparse(
            scope, outputs, result_shape, wrt, composing,
            lambda: scope.sparse_jacobian(outputs, wrt), lambda: scope.jac(outputs, wrt), len(outputs),
        )


class _SparseHessian(_Sparse):
    """The lower triangle of the Hessian in its structural nonzeros, over the
    flattened arguments laid end to end."""

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        out = _scalar_output("hessian", scope, outputs, result_shape)
        return self._sparse(
            scope, outputs, result_shape, wrt, composing,
            lambda: scope.sparse_hessian(out, wrt), lambda: scope.hess(out, wrt), len(wrt),
        )


class _Jvp(_Derivative):
    """Dispatch over (primals..., tangents...): the value of ``fn`` at the
    primals and its derivative along the tangents, as one flat result."""

    def __init__(self, fn):
        super().__init__(fn, 0)

    def __call__(self, *args):
        return self._finished(args)

    def _traced(self, scope, shapes, composing):
        k = len(shapes) // 2
        for i in range(k):
            if shapes[i] != shapes[k + i]:
                raise ValueError(f"tangent {i} has shape {shapes[k + i] or ()}, its primal {shapes[i] or ()}")
        args = _trace_inputs(scope, shapes)
        outputs, result_shape = _flatten_result(self.fn(*args[:k]))
        n = sum(_size(s) for s in shapes[:k])
        directions = [t for a in args[k:] for t in (a.reshape(-1) if isinstance(a, numpy.ndarray) else [a])]
        along = scope.jvp(outputs, directions, list(range(n))) if n else [0.0] * len(outputs)
        return outputs + along, None, (2 * len(outputs),), result_shape

    def _finish(self, flat, result_shape):
        m = len(flat) // 2
        shape = result_shape or ()
        return _shaped(flat[:m], shape), _shaped(flat[m:], shape)


class _Vjp(_Derivative):
    """Dispatch over (primals..., cotangent): the cotangent pulled back to
    every primal, as one flat result."""

    def __init__(self, fn):
        super().__init__(fn, 0)

    def __call__(self, *args):
        return self._finished(args)

    def _traced(self, scope, shapes, composing):
        k = len(shapes) - 1
        args = _trace_inputs(scope, shapes)
        outputs, result_shape = _flatten_result(self.fn(*args[:k]))
        if shapes[k] != result_shape:
            raise ValueError(f"the cotangent has shape {shapes[k] or ()}, the result {result_shape or ()}")
        n = sum(_size(s) for s in shapes[:k])
        weights = list(args[k].reshape(-1)) if isinstance(args[k], numpy.ndarray) else [args[k]]
        pulled = scope.vjp(outputs, weights, list(range(n))) if n else []
        return pulled, None, (n,), [s or () for s in shapes[:k]]

    def _finish(self, flat, shapes):
        return _split(flat, shapes)


# One derivative object per function for the function-style entries, so that
# repeated calls reuse the traced programs.
_JVPS = weakref.WeakKeyDictionary()
_VJPS = weakref.WeakKeyDictionary()
_VALUES = weakref.WeakKeyDictionary()


def _cached(table, cls, fn):
    try:
        obj = table.get(fn)
        if obj is None:
            obj = table[fn] = cls(fn)
        return obj
    except TypeError:  # not weakly referable: a fresh object each time
        return cls(fn)


def grad(fn, argnums=0, native=True):
    """The gradient of the scalar-valued numpy-style function ``fn``.

    ``grad(fn)(x, ...)`` differentiates with respect to the first argument and
    returns an array of its shape (a float for a number); ``argnums`` picks
    another argument, or several as a tuple (then a tuple of gradients).
    One derivative program is traced per combination of argument shapes,
    compiled to native code where the machine has a native target
    (``native=False`` keeps it interpreted).
    """
    single = not isinstance(argnums, tuple)
    return (_Gradient if single else _GradientParts)(fn, argnums, native)


def value_and_grad(fn, argnums=0, native=True):
    """Like ``grad``, but a call returns ``(fn(x, ...), gradient)`` from one program."""
    return _ValueAndGrad(fn, argnums, native)


def jacobian(fn, argnums=0, sparse=False, native=True):
    """The Jacobian of the numpy-style function ``fn``.

    ``jacobian(fn)(x, ...)`` returns an array of shape result_shape + x_shape
    (entry ``[i..., j...]`` is d result[i...] / d x[j...]); ``argnums`` picks
    other arguments as for ``grad``. With ``sparse=True`` the result is a
    ``SparseMatrix`` holding only the structurally nonzero entries. The
    programs are native code where the machine has a native target, unless
    ``native=False``.
    """
    if sparse:
        return _SparseJacobian(fn, argnums, native)
    single = not isinstance(argnums, tuple)
    return (_Jacobian if single else _JacobianParts)(fn, argnums, native)


def hessian(fn, argnums=0, sparse=False, native=True):
    """The Hessian of the scalar-valued numpy-style function ``fn``.

    ``hessian(fn)(x, ...)`` returns an array of shape x_shape + x_shape; with
    ``argnums`` a tuple, a tuple of rows of blocks. Symmetric entries are
    computed once. With ``sparse=True`` the result is a ``SparseMatrix`` of
    the lower triangle (row >= column) in its structural nonzeros, over the
    differentiated arguments flattened and laid end to end: the form
    interior-point solvers ask for. The programs are native code where the
    machine has a native target, unless ``native=False``.
    """
    if sparse:
        return _SparseHessian(fn, argnums, native)
    single = not isinstance(argnums, tuple)
    return (_Hessian if single else _HessianParts)(fn, argnums, native)


def jvp(fn, primals, tangents):
    """Forward mode: ``(fn(*primals), J @ tangents)``, the value and its
    derivative along ``tangents`` (one per primal, of the primal's shape)."""
    primals, tangents = tuple(primals), tuple(tangents)
    if len(primals) != len(tangents):
        raise ValueError(f"expected {len(primals)} tangents, got {len(tangents)}")
    return _cached(_JVPS, _Jvp, fn)(*primals, *tangents)


def vjp(fn, *primals):
    """Reverse mode: ``(fn(*primals), pullback)``, where ``pullback(cotangent)``
    (a cotangent of the result's shape) returns the tuple of
    ``cotangent @ J`` per primal."""
    value = _cached(_VALUES, Compiled, fn)(*primals)
    pull = _cached(_VJPS, _Vjp, fn)

    def pullback(cotangent):
        return pull(*primals, cotangent)

    return value, pullback
