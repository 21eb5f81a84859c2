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
    _static_key,
    _to_native,
    _trace_inputs,
    _traced_arguments,
    _TreeResult,
    call_tree_fn,
    copy_identity,
    has_static,
    log_trace,
)
from vantu.trees import flatten, unflatten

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


def _leaf_shape(x):
    return None if numpy.ndim(x) == 0 else tuple(int(n) for n in numpy.shape(x))


class _FlatFn:
    """``fn`` over the leaves of one call structure (of ``flatten_call``): it
    rebuilds the arguments, puts the static values back, and lays a tree
    result out as one vector, recording the result's structure and leaf
    shapes per combination of argument leaf shapes."""

    def __init__(self, fn, structure, static):
        # `static` as in a cache key: (positional count, ((where, value), ...)).
        self.fn, self.structure, self.static = fn, structure, static[1]
        self.results = {}  # leaf shapes -> (result structure, [(size, shape)])
        self.__qualname__ = getattr(fn, "__qualname__", type(fn).__name__)

    def __call__(self, *leaves):
        result = call_tree_fn(self.fn, self.structure, self.static, leaves)
        out_leaves = []
        structure = flatten(result, out_leaves)
        if structure is None:
            return result
        flat, layout = [], []
        for leaf in out_leaves:
            outputs, shape = _flatten_result(leaf)
            flat += outputs
            layout.append((len(outputs), shape))
        self.results[tuple(_leaf_shape(x) for x in leaves)] = (structure, layout)
        return _arranged(flat, (len(flat),))

    def layout(self, leaves):
        """The recorded (structure, layout) of the tree result for `leaves`, or None."""
        return self.results.get(tuple(_leaf_shape(x) for x in leaves)) if self.results else None


def _is_tree(result):
    return flatten(result, []) is not None


def _result_parts(flat, layout, lead=0, tail=()):
    """Splits axis `lead` of `flat` (the flattened tree result) into the
    result's leaves: each block shaped leaf_shape + `tail` after the leading axes."""
    parts, at = [], 0
    for size, shape in layout:
        block = flat[(slice(None),) * lead + (slice(at, at + size),)]
        head = numpy.shape(flat)[:lead]
        parts.append(_shaped(block, head + (shape or ()) + tail))
        at += size
    return parts


def _groups(parts, groups):
    """The per-leaf `parts` of the differentiated arguments as their trees."""
    trees, at = [], 0
    for structure, count in groups:
        trees.append(unflatten(structure, iter(parts[at : at + count])))
        at += count
    return trees


class _Derivative(TracedPickling, _vantu.Dispatch):
    """Common tracing of the derivative classes. A subclass's ``_build``
    turns the traced outputs into the program's outputs; its ``_finish``
    arranges a call's flat result (numbers, or tracers inside an outer
    trace) by the layout ``_build`` gave. Pickles with its cached programs
    and their layouts (``vantu.pickling``)."""

    _merged = ("_layouts",)

    _TreeResult = _TreeResult

    def __new__(cls, fn=None, argnums=0, native=True, static_argnums=(), static_argnames=()):
        if has_static(static_argnums, static_argnames):
            cls = _with_static(cls)
        return super().__new__(cls)

    def __init__(self, fn, argnums=0, native=True, static_argnums=(), static_argnames=()):
        copy_identity(self, fn)
        self.fn = fn
        self.native = bool(native)
        self.argnums, self._single = _argnums(argnums)
        self.static_argnums = (static_argnums,) if isinstance(static_argnums, int) else tuple(static_argnums)
        self.static_argnames = (static_argnames,) if isinstance(static_argnames, str) else tuple(static_argnames)
        # Per program: what a call needs beyond the values (split layout,
        # sparse pattern). Keyed by the cached program itself.
        self._layouts = {}
        # Per call structure and static values: the flat derivative of the
        # same kind over the leaves, and how to rebuild its result.
        self._trees = {}

    def _tree_call(self, args, kwargs):
        """A call with trees, keyword or static arguments, or a tree result:
        the derivative of ``fn`` over the leaves, with respect to the leaves
        of the arguments `argnums` picks, rebuilt into their structure."""
        (inner, flat_fn, groups), leaves = self._tree_entry(args, kwargs)
        return self._tree_finish(inner(*leaves), flat_fn.layout(leaves), groups)

    def program(self, *args, **kwargs):
        """The program a call with these arguments runs (traced now if new), without evaluating it."""
        if not kwargs and not has_static(self.static_argnums, self.static_argnames):
            if not any(flatten(a, []) is not None for a in args):
                try:
                    return super().program(*args)
                except _TreeResult:
                    pass
        (inner, _, _), leaves = self._tree_entry(args, kwargs)
        return inner.program(*leaves)

    def _tree_entry(self, args, kwargs):
        """((flat derivative, flat function, picked argument groups), leaves) of a call."""
        n_given = len(args)
        if self.static_argnums or self.static_argnames:
            static, args, kwargs = _static_key(args, kwargs, self.static_argnums, self.static_argnames)
        else:
            static = (n_given, ())
        leaves, arg_structures, starts = [], [], []
        for a in args:
            starts.append(len(leaves))
            arg_structures.append(flatten(a, leaves))
        starts.append(len(leaves))
        kw_structure = flatten(kwargs, leaves) if kwargs else ("dict", (), ())
        structure = ("tuple", (("tuple", tuple(arg_structures)), kw_structure))
        key = (structure, static)
        entry = self._trees.get(key)
        if entry is None:
            # argnums count the positional arguments as given, static ones included.
            static_at = {w for w, _ in static[1] if isinstance(w, int)}
            dynamic = [i for i in range(n_given) if i not in static_at]
            picked = []
            for i in self.argnums:
                if not -n_given <= i < n_given:
                    need = i + 1 if i >= 0 else -i
                    raise TypeError(f"argnums {i} needs at least {need} positional arguments, got {n_given}")
                if i % n_given in static_at:
                    raise ValueError(f"argnums {i} names a static argument")
                picked.append(dynamic.index(i % n_given))
            if len(set(picked)) != len(picked):
                raise ValueError(f"argnums {self.argnums} names an argument twice")
            groups = [(arg_structures[j], starts[j + 1] - starts[j]) for j in picked]
            wrt = tuple(k for j in picked for k in range(starts[j], starts[j + 1]))
            flat_fn = _FlatFn(self.fn, structure, static)
            inner = self._parts(flat_fn, wrt, self.native)
            entry = self._trees[key] = (inner, flat_fn, groups)
        return entry, leaves

    def _tree_finish(self, result, layout, groups):
        return result

    def _traced_result(self, args):
        """(outputs, result shape) of ``fn`` on traced `args`; a tree result
        raises _TreeResult, so that the call takes the tree path."""
        result = self.fn(*args)
        if not isinstance(self.fn, _FlatFn) and _is_tree(result):
            raise _TreeResult
        return _flatten_result(result)

    def _twin(self, structure, n_args):
        """The same derivative over the leaves of primals of `structure`."""
        twin = self._trees.get(structure)
        if twin is None:
            twin = self._trees[structure] = type(self)(_FlatFn(self.fn, structure, (n_args, ())))
        return twin

    def _one_or_all(self, trees):
        return trees[0] if self._single else tuple(trees)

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
        outputs, result_shape = self._traced_result(_trace_inputs(scope, shapes))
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
        try:
            outputs, _, shape, layout = self._traced(scope, tuple(s for s, _ in parts), True)
        except _TreeResult:
            return self._tree_call(args, {})
        rebuilt = scope.inline(list(outputs), [v for _, flat in parts for v in flat]) if outputs else []
        return self._finish(_arranged(rebuilt, shape) if shape is not None else rebuilt[0], layout)

    def _finish(self, result, layout):
        return result

    def _finished(self, args, kwargs):
        """The call's result arranged by ``_finish``. A result that is no
        ndarray was traced through into an outer scope, or rebuilt as a tree,
        and is arranged already."""
        result = _vantu.Dispatch.__call__(self, *args, **kwargs)
        if not isinstance(result, numpy.ndarray):
            return result
        return self._finish(result, self._layout(args))

    def _layout(self, args):
        return self._layouts[self.program(*args)]

    def cache_size(self):
        """How many programs are cached (one per argument structure, static values and shapes)."""
        twins = (e[0] if isinstance(e, tuple) else e for e in self._trees.values())
        return super().cache_size() + sum(t.cache_size() for t in twins)

    def cache_clear(self):
        """Drops every cached program; the next call of each shape traces again."""
        super().cache_clear()
        self._trees.clear()
        self._layouts.clear()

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


    def _tree_finish(self, parts, layout, groups):
        return self._one_or_all(_groups(parts, groups))


class _GradientParts(_Gradient):
    """The gradient with respect to several arguments, as a tuple."""

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

    def _finish(self, flat, shapes):
        return _split(flat, shapes)


class _ValueAndGrad(_Derivative):
    """The value of a scalar-valued function with its gradient, from one program."""

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

    def _build(self, scope, outputs, result_shape, wrt, arg_shapes, composing):
        out = _scalar_output("value_and_grad", scope, outputs, result_shape)
        grads = scope.grad(out, wrt) if wrt else []
        return [out] + grads, None, (1 + len(wrt),), [s or () for s in arg_shapes]

    def _finish(self, flat, shapes):
        grads = _split(flat[1:], shapes)
        return _shaped(flat[:1], ()), grads[0] if self._single else grads

    def _tree_finish(self, result, layout, groups):
        value, parts = result
        return value, self._one_or_all(_groups(parts, groups))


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


    def _tree_finish(self, parts, layout, groups):
        if layout is None:
            return self._one_or_all(_groups(parts, groups))
        # A tree result: per result leaf, the Jacobian with respect to each
        # argument tree (the result's structure outside, the arguments' inside).
        structure, out_layout = layout
        per_arg_leaf = [_result_parts(p, out_layout, 0, numpy.shape(p)[1:]) for p in parts]
        per_out_leaf = [
            self._one_or_all(_groups([blocks[o] for blocks in per_arg_leaf], groups)) for o in range(len(out_layout))
        ]
        return unflatten(structure, iter(per_out_leaf))


class _JacobianParts(_Jacobian):
    """The Jacobian with respect to several arguments, as a tuple."""

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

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


    def _tree_finish(self, blocks, layout, groups):
        # Block [i][j] of the argument trees: argument i's structure outside,
        # argument j's inside, each leaf pair's block as _HessianParts gives it.
        starts = [0]
        for _, count in groups:
            starts.append(starts[-1] + count)
        rows = [
            [
                unflatten(gi, iter([unflatten(gj, iter(blocks[r][starts[j] : starts[j + 1]])) for r in range(starts[i], starts[i + 1])]))
                for j, (gj, _) in enumerate(groups)
            ]
            for i, (gi, _) in enumerate(groups)
        ]
        return rows[0][0] if self._single else tuple(tuple(row) for row in rows)


class _HessianParts(_Hessian):
    """The Hessian with respect to several arguments, as a tuple of rows of
    blocks: block [i][j] has shape argument_i_shape + argument_j_shape."""

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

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

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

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

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

    def _traced(self, scope, shapes, composing):
        k = len(shapes) // 2
        for i in range(k):
            if shapes[i] != shapes[k + i]:
                raise ValueError(f"tangent {i} has shape {shapes[k + i] or ()}, its primal {shapes[i] or ()}")
        args = _trace_inputs(scope, shapes)
        outputs, result_shape = self._traced_result(args[:k])
        n = sum(_size(s) for s in shapes[:k])
        directions = [t for a in args[k:] for t in (a.reshape(-1) if isinstance(a, numpy.ndarray) else [a])]
        along = scope.jvp(outputs, directions, list(range(n))) if n else [0.0] * len(outputs)
        return outputs + along, None, (2 * len(outputs),), result_shape

    def _finish(self, flat, result_shape):
        m = len(flat) // 2
        shape = result_shape or ()
        return _shaped(flat[:m], shape), _shaped(flat[m:], shape)

    def _tree_call(self, args, kwargs):
        """Primals and tangents that are trees (of one structure), or a tree result."""
        k = len(args) // 2
        primal_leaves, tangent_leaves = [], []
        primals = tuple(flatten(a, primal_leaves) for a in args[:k])
        if tuple(flatten(a, tangent_leaves) for a in args[k:]) != primals:
            raise ValueError("the tangents must have the tree structure of the primals")
        twin = self._twin(("tuple", (("tuple", primals), ("dict", (), ()))), k)
        value, along = twin(*primal_leaves, *tangent_leaves)
        layout = twin.fn.layout(primal_leaves)
        if layout is None:
            return value, along
        structure, out_layout = layout
        return tuple(unflatten(structure, iter(_result_parts(v, out_layout))) for v in (value, along))


class _Vjp(_Derivative):
    """Dispatch over (primals..., cotangent): the cotangent pulled back to
    every primal, as one flat result."""

    def __init__(self, fn):
        super().__init__(fn, 0)

    def __call__(self, *args, **kwargs):
        return self._finished(args, kwargs)

    def _traced(self, scope, shapes, composing):
        k = len(shapes) - 1
        args = _trace_inputs(scope, shapes)
        outputs, result_shape = self._traced_result(args[:k])
        if shapes[k] != result_shape:
            raise ValueError(f"the cotangent has shape {shapes[k] or ()}, the result {result_shape or ()}")
        n = sum(_size(s) for s in shapes[:k])
        weights = list(args[k].reshape(-1)) if isinstance(args[k], numpy.ndarray) else [args[k]]
        pulled = scope.vjp(outputs, weights, list(range(n))) if n else []
        return pulled, None, (n,), [s or () for s in shapes[:k]]

    def _finish(self, flat, shapes):
        return _split(flat, shapes)

    def _tree_call(self, args, kwargs):
        """Primals that are trees, or a tree result (and so a tree cotangent):
        the cotangent pulled back to each primal, in the primal's structure."""
        k = len(args) - 1
        primal_leaves, counts = [], []
        primals = []
        for a in args[:k]:
            before = len(primal_leaves)
            primals.append(flatten(a, primal_leaves))
            counts.append(len(primal_leaves) - before)
        twin = self._twin(("tuple", (("tuple", tuple(primals)), ("dict", (), ()))), k)
        cot_leaves = []
        cot_structure = flatten(args[k], cot_leaves)
        if cot_structure is None:
            cotangent = args[k]
        elif cot_leaves:
            cotangent = numpy.concatenate([numpy.asarray(c).reshape(-1) for c in cot_leaves])
        else:
            cotangent = numpy.zeros(0)
        # The result's structure is known once traced: checked before the
        # call then, after the call that traces it otherwise.
        checked = self._check_cotangent(twin, primal_leaves, cot_structure, cot_leaves)
        pulled = twin(*primal_leaves, cotangent)
        if not checked:
            self._check_cotangent(twin, primal_leaves, cot_structure, cot_leaves)
        return tuple(_groups(pulled, list(zip(primals, counts))))

    @staticmethod
    def _check_cotangent(twin, primal_leaves, cot_structure, cot_leaves):
        """Whether the result's structure is known; if so, the cotangent has it."""
        layout = twin.fn.layout(primal_leaves)
        if layout is None:
            if twin.cache_size() and cot_structure is not None:
                raise ValueError("the cotangent is a tree, the result is not")
            return bool(twin.cache_size())
        if (cot_structure, [_leaf_shape(c) for c in cot_leaves]) != (layout[0], [shape for _, shape in layout[1]]):
            raise ValueError("the cotangent must have the structure and leaf shapes of the result")
        return True


# One derivative object per function for the function-style entries, so that
# repeated calls reuse the traced programs.
_JVPS = weakref.WeakKeyDictionary()
_VJPS = weakref.WeakKeyDictionary()
_VALUES = weakref.WeakKeyDictionary()


# Each kind's derivative with respect to several arguments: the tree path
# differentiates with respect to the leaves of the picked arguments.
for _kind, _parts in [
    (_Gradient, _GradientParts), (_ValueAndGrad, _ValueAndGrad), (_Jacobian, _JacobianParts),
    (_Hessian, _HessianParts), (_SparseJacobian, _SparseJacobian), (_SparseHessian, _SparseHessian),
]:  # fmt: skip
    _kind._parts = _parts
del _kind, _parts

_STATIC = {}


def _with_static(cls):
    """`cls` with every call on the tree path, where static arguments are taken out."""
    variant = _STATIC.get(cls)
    if variant is None:

        def __call__(self, *args, **kwargs):
            return self._tree_call(args, kwargs)

        # A module-level name of its own, so that pickle finds the variant
        # by reference (every variant exists from import on, see below).
        name = cls.__name__ + "Static"
        variant = type(name, (cls,), {"__call__": __call__, "__module__": cls.__module__, "__qualname__": name})
        _STATIC[cls] = globals()[name] = variant
    return variant


def _static_variants():
    found, todo = [], [_Derivative]
    while todo:
        for sub in todo.pop().__subclasses__():
            if sub not in _STATIC.values() and sub not in found:
                found.append(sub)
                todo.append(sub)
    for cls in found:
        _with_static(cls)


_static_variants()


def _cached(table, cls, fn):
    try:
        obj = table.get(fn)
        if obj is None:
            obj = table[fn] = cls(fn)
        return obj
    except TypeError:  # not weakly referable: a fresh object each time
        return cls(fn)


def grad(fn, argnums=0, native=True, static_argnums=(), static_argnames=()):
    """The gradient of the scalar-valued numpy-style function ``fn``.

    ``grad(fn)(x, ...)`` differentiates with respect to the first argument and
    returns an array of its shape (a float for a number); ``argnums`` picks
    another argument, or several as a tuple (then a tuple of gradients).
    One derivative program is traced per combination of argument shapes,
    compiled to native code where the machine has a native target
    (``native=False`` keeps it interpreted).

    Arguments may be trees (dicts ordered by sorted key, tuples and lists of
    arrays); a gradient has the tree structure of its argument. Keyword
    arguments are accepted and not differentiated. ``static_argnums`` and
    ``static_argnames`` pass hashable Python values as they are, as for
    ``jit``; ``argnums`` counts positional arguments as given, static ones
    included. The derivatives below take the same options.
    """
    single = not isinstance(argnums, tuple)
    return (_Gradient if single else _GradientParts)(fn, argnums, native, static_argnums, static_argnames)


def value_and_grad(fn, argnums=0, native=True, static_argnums=(), static_argnames=()):
    """Like ``grad``, but a call returns ``(fn(x, ...), gradient)`` from one program."""
    return _ValueAndGrad(fn, argnums, native, static_argnums, static_argnames)


def jacobian(fn, argnums=0, sparse=False, native=True, static_argnums=(), static_argnames=()):
    """The Jacobian of the numpy-style function ``fn``.

    ``jacobian(fn)(x, ...)`` returns an array of shape result_shape + x_shape
    (entry ``[i..., j...]`` is d result[i...] / d x[j...]); ``argnums`` picks
    other arguments as for ``grad``. With ``sparse=True`` the result is a
    ``SparseMatrix`` holding only the structurally nonzero entries. The
    programs are native code where the machine has a native target, unless
    ``native=False``.

    With a tree argument the Jacobian has its structure; with a tree result,
    the result's structure holds, per result leaf, the Jacobian with respect
    to the argument(s). A sparse Jacobian's columns are the picked arguments'
    leaves flattened and laid end to end, its rows the result's leaves.
    """
    if sparse:
        return _SparseJacobian(fn, argnums, native, static_argnums, static_argnames)
    single = not isinstance(argnums, tuple)
    return (_Jacobian if single else _JacobianParts)(fn, argnums, native, static_argnums, static_argnames)


def hessian(fn, argnums=0, sparse=False, native=True, static_argnums=(), static_argnames=()):
    """The Hessian of the scalar-valued numpy-style function ``fn``.

    ``hessian(fn)(x, ...)`` returns an array of shape x_shape + x_shape; with
    ``argnums`` a tuple, a tuple of rows of blocks. Symmetric entries are
    computed once. With ``sparse=True`` the result is a ``SparseMatrix`` of
    the lower triangle (row >= column) in its structural nonzeros, over the
    differentiated arguments flattened and laid end to end: the form
    interior-point solvers ask for. The programs are native code where the
    machine has a native target, unless ``native=False``.

    With a tree argument the Hessian is a tree of that structure whose leaves
    are trees of the same structure (block [a][b] of leaves a and b).
    """
    if sparse:
        return _SparseHessian(fn, argnums, native, static_argnums, static_argnames)
    single = not isinstance(argnums, tuple)
    return (_Hessian if single else _HessianParts)(fn, argnums, native, static_argnums, static_argnames)


def jvp(fn, primals, tangents):
    """Forward mode: ``(fn(*primals), J @ tangents)``, the value and its
    derivative along ``tangents`` (one per primal, of the primal's shape, or
    of its tree structure for a tree primal); a tree result gives both in
    its structure."""
    primals, tangents = tuple(primals), tuple(tangents)
    if len(primals) != len(tangents):
        raise ValueError(f"expected {len(primals)} tangents, got {len(tangents)}")
    return _cached(_JVPS, _Jvp, fn)(*primals, *tangents)


def vjp(fn, *primals):
    """Reverse mode: ``(fn(*primals), pullback)``, where ``pullback(cotangent)``
    (a cotangent of the result's shape, or of its tree structure) returns the
    tuple of ``cotangent @ J`` per primal, each in its primal's structure."""
    value = _cached(_VALUES, Compiled, fn)(*primals)
    pull = _cached(_VJPS, _Vjp, fn)

    def pullback(cotangent):
        return pull(*primals, cotangent)

    return value, pullback
