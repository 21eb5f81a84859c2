"""Object arrays of tracers that numpy code can trace through.

numpy applies most ufuncs to object arrays by calling each element's method
of the same name, which a tracer answers. A few ufuncs (comparisons,
``maximum``/``minimum``, ``sign``) instead take the truth value of an element
comparison, which a traced value cannot give. ``TracerArray`` routes those
through the tracers' own methods, lifts plain numbers next to tracers into
their scope where a method needs a tracer first, and maps the dense linear
algebra (``@``, ``dot``, ``linalg.solve``) and whole-array sums onto the
module's fused operations, so that a traced model keeps one ``Dot`` per
product entry (fused into matrix kernels once compiled) and one ``Reduce``
per sum.
"""

import numpy

import _vantu

__all__ = ["TracerArray", "as_traced"]


def _first_tracer(values):
    for v in values:
        if isinstance(v, _vantu.Tracer):
            return v
    return None


def _lift(value, like):
    """A number as a tracer of `like`'s scope (the constant node itself)."""
    if isinstance(value, _vantu.Tracer):
        return value
    return _vantu.select(1.0, value, like)


def _method(name, numeric):
    """An elementwise handler calling the tracer method `name`.

    With no tracer among the arguments, the plain numeric function applies.
    """

    def handler(*args):
        t = _first_tracer(args)
        if t is None:
            return numeric(*args)
        first = _lift(args[0], t)
        return getattr(first, name)(*args[1:])

    return handler


def _extreme(op, numeric):
    def handler(a, b):
        if _first_tracer((a, b)) is None:
            return numeric(a, b)
        return _vantu.reduce(op, [a, b])

    return handler


# Ufuncs whose object loops do not trace on their own. maximum and minimum
# propagate NaN as numpy's do (the tracer methods compose comparisons and
# selects); fmax and fmin ignore it, as the Max and Min reductions do.
_ELEMENTWISE = {
    numpy.maximum: _method("maximum", numpy.maximum),
    numpy.minimum: _method("minimum", numpy.minimum),
    numpy.fmax: _extreme("max", numpy.fmax),
    numpy.fmin: _extreme("min", numpy.fmin),
    numpy.sign: _method("sign", numpy.sign),
    numpy.float_power: _method("power", numpy.float_power),
    numpy.square: lambda x: x * x,
    numpy.reciprocal: lambda x: 1.0 / x,
}
# The binary operations of the catalogue, under their numpy ufunc names.
for _variant, _text, _arity, _ufunc in _vantu.catalogue:
    if _arity == 2 and _ufunc is not None:
        _ELEMENTWISE[getattr(numpy, _ufunc)] = _method(_ufunc, getattr(numpy, _ufunc))
del _variant, _text, _arity, _ufunc

_COMPARISONS = {
    numpy.greater,
    numpy.greater_equal,
    numpy.less,
    numpy.less_equal,
    numpy.equal,
    numpy.not_equal,
}


# Ufuncs whose object loop calls a tracer operator or method that computes
# the same function: Python operators, and the unary functions of the
# catalogue, which a tracer answers by numpy's name.
_OBJECT_LOOP = {
    numpy.add, numpy.subtract, numpy.multiply, numpy.true_divide, numpy.negative, numpy.positive,
    numpy.power, numpy.absolute, numpy.fabs, numpy.floor_divide, numpy.remainder, numpy.rint,
}
_OBJECT_LOOP.update(getattr(numpy, u) for _, _, arity, u in _vantu.catalogue if arity == 1 and u)
_TRACED = _OBJECT_LOOP | set(_ELEMENTWISE) | _COMPARISONS | {numpy.matmul}


def _is_numpy_ufunc(ufunc):
    """numpy's own ufuncs; a ufunc made with numpy.frompyfunc runs the
    caller's function per element, which traces as written."""
    return getattr(numpy, ufunc.__name__, None) is ufunc


def _untraced(ufunc, method="__call__"):
    name = ufunc.__name__ if method == "__call__" else f"{ufunc.__name__}.{method}"
    return TypeError(
        f"numpy.{name} has no traced form; a traced function cannot call it "
        "(an object loop would not compute numpy's values)"
    )


# Reductions as graph reductions: (Reduce op, propagates NaN).
_REDUCTIONS = {
    numpy.add: ("sum", False),
    numpy.multiply: ("product", False),
    numpy.fmax: ("max", False),
    numpy.fmin: ("min", False),
    numpy.maximum: ("max", True),
    numpy.minimum: ("min", True),
}


def _reduce_items(ufunc, items):
    op, propagate = _REDUCTIONS[ufunc]
    if _first_tracer(items) is None:
        return ufunc.reduce(numpy.array(items, dtype=float))
    if not items:
        raise ValueError(f"zero-size array to reduction operation {ufunc.__name__} which has no identity")
    out = _vantu.reduce(op, items)
    if propagate:
        # Any NaN among the items makes their sum NaN; the Max/Min reduction
        # alone would skip it.
        any_nan = _vantu.reduce("max", [v != v for v in items])
        out = _vantu.select(any_nan, _vantu.reduce("sum", items), out)
    return out


def _reduce(ufunc, a, axis=0, dtype=None, out=None, keepdims=False, initial=numpy._NoValue, where=True):
    """``ufunc.reduce`` over `axis` (an int, a tuple or None) as one Reduce
    node per result entry; NotImplemented for forms this does not cover."""
    if dtype not in (None, object) or out is not None or initial is not numpy._NoValue or where is not True:
        return NotImplemented
    a = numpy.asarray(_plain(a), dtype=object)
    axes = _normalize_axes(axis, a.ndim)
    kept = [d for d in range(a.ndim) if d not in axes]
    moved = a.transpose(kept + list(axes))
    rest = tuple(a.shape[d] for d in kept)
    rows = moved.reshape(rest + (-1,)) if moved.size or rest else moved.reshape(rest + (0,))
    result = numpy.empty(rest, dtype=object)
    for idx in numpy.ndindex(rest):
        result[idx] = _reduce_items(ufunc, list(rows[idx]))
    if keepdims:
        result = result.reshape(tuple(1 if d in axes else n for d, n in enumerate(a.shape)))
    return _wrap(result) if result.ndim else result[()]


# numpy.exceptions is numpy 1.25 and later.
_AxisError = getattr(getattr(numpy, "exceptions", numpy), "AxisError")


def _normalize_axes(axis, ndim):
    if axis is None:
        return tuple(range(ndim))
    axes = axis if isinstance(axis, tuple) else (axis,)
    norm = []
    for ax in axes:
        ax = int(ax)
        if not -ndim <= ax < ndim:
            raise _AxisError(ax, ndim)
        norm.append(ax % ndim)
    if len(set(norm)) != len(norm):
        raise ValueError("duplicate value in 'axis'")
    return tuple(norm)


def _clip(a, a_min, a_max):
    out = a if a_min is None else numpy.maximum(a, a_min)
    return out if a_max is None else numpy.minimum(out, a_max)


def _plain(x):
    return x.view(numpy.ndarray) if isinstance(x, TracerArray) else x


def _operand(x):
    """A ufunc operand as numpy may take it: a bare tracer as a 0-d object
    array, so that numpy does not hand it back to the tracer's own
    ``__array_ufunc__``."""
    if isinstance(x, _vantu.Tracer):
        arr = numpy.empty((), dtype=object)
        arr[()] = x
        return arr
    return _plain(x)


def _wrap(result):
    if isinstance(result, numpy.ndarray) and result.dtype == object:
        return result.view(TracerArray)
    return result


def _matmul(a, b):
    a = numpy.asarray(_plain(a), dtype=object)
    b = numpy.asarray(_plain(b), dtype=object)
    if a.ndim == 0 or b.ndim == 0 or a.ndim > 2 or b.ndim > 2:
        return None
    vec_a, vec_b = a.ndim == 1, b.ndim == 1
    a2 = a.reshape(1, -1) if vec_a else a
    b2 = b.reshape(-1, 1) if vec_b else b
    m, k = a2.shape
    k2, n = b2.shape
    if k != k2:
        raise ValueError(f"matmul: shapes {a.shape} and {b.shape} do not align")
    if _first_tracer(list(a2.flat) + list(b2.flat)) is None:
        return None
    if k == 0:
        out = numpy.zeros((m, n)).astype(object)
    else:
        out = numpy.array(_vantu.matmul(list(a2.flat), list(b2.flat), n), dtype=object).reshape(m, n)
    if vec_a and vec_b:
        return out[0, 0]
    if vec_a:
        return _wrap(out.reshape(n))
    if vec_b:
        return _wrap(out.reshape(m))
    return _wrap(out)


def _einsum(subscripts, a, b):
    """A two-operand einsum with one contracted index and at most two indices
    per operand, as one matrix product; None for other forms."""
    subscripts = subscripts.replace(" ", "")
    if "." in subscripts:
        return None
    ins, arrow, out = subscripts.partition("->")
    parts = ins.split(",")
    if len(parts) != 2:
        return None
    sa, sb = parts
    if not arrow:
        out = "".join(sorted(c for c in sa + sb if (sa + sb).count(c) == 1))
    a = numpy.asarray(_plain(a), dtype=object)
    b = numpy.asarray(_plain(b), dtype=object)
    if (len(sa), len(sb)) != (a.ndim, b.ndim) or a.ndim > 2 or b.ndim > 2:
        return None
    if len(set(sa)) != len(sa) or len(set(sb)) != len(sb):
        return None
    shared = set(sa) & set(sb)
    if len(shared) != 1 or shared <= set(out):
        return None
    (k,) = shared
    fa = [c for c in sa if c != k]
    fb = [c for c in sb if c != k]
    if len(out) != len(fa) + len(fb) or sorted(out) != sorted(fa + fb):
        return None
    left = a.transpose([sa.index(c) for c in fa] + [sa.index(k)]).reshape(-1, a.shape[sa.index(k)])
    right = b.transpose([sb.index(k)] + [sb.index(c) for c in fb]).reshape(b.shape[sb.index(k)], -1)
    product = _matmul(left, right)
    if product is None:
        return None
    shape = tuple(a.shape[sa.index(c)] for c in fa) + tuple(b.shape[sb.index(c)] for c in fb)
    result = numpy.asarray(_plain(product), dtype=object).reshape(shape)
    order = fa + fb
    result = result.transpose([order.index(c) for c in out])
    return _wrap(result) if result.ndim else result[()]


def _solve(a, b):
    a = numpy.asarray(_plain(a), dtype=object)
    b = numpy.asarray(_plain(b), dtype=object)
    if a.ndim != 2 or a.shape[0] != a.shape[1] or b.ndim not in (1, 2) or b.shape[0] != a.shape[0]:
        return None
    if b.ndim == 1:
        return _wrap(numpy.array(_vantu.solve(list(a.flat), list(b)), dtype=object))
    cols = [_vantu.solve(list(a.flat), list(b[:, j])) for j in range(b.shape[1])]
    return _wrap(numpy.array(cols, dtype=object).T.copy())


def _choose(cond, a, b):
    """`a` where `cond` holds, else `b`: a select node when any is a tracer."""
    if _first_tracer((cond, a, b)) is None:
        return a if cond else b
    return _vantu.select(cond, a, b)


def _det_2d(rows):
    """The determinant of a square matrix (a list of rows of tracers and
    numbers) by Gaussian elimination with partial pivoting, as LU
    factorizations compute it: in column k the pivot is the first row (from
    k on) of largest magnitude, found with a Max reduction, comparisons and
    selects, so the graph stays straight-line while the row choice depends
    on the values. The rows below are reduced with the multiplier
    ``a[i][k] * (1 / pivot)``; the determinant is the product of the pivots,
    negated once per row exchange. A zero pivot (a singular matrix) takes
    the multipliers 0, so its column leaves the rows below as they are."""
    n = len(rows)
    det = 1.0
    for k in range(n):
        mags = [abs(rows[i][k]) for i in range(k, n)]
        top = _vantu.reduce("max", mags) if _first_tracer(mags) is not None else max(mags)
        # taken[i]: row k + i is the pivot row (the first of largest magnitude).
        taken, before = [], 0.0
        for m in mags:
            hit = m == top
            taken.append(_choose(before, 0.0, _choose(hit, 1.0, 0.0)))
            before = _choose(hit, 1.0, before)
        pivot_row = rows[n - 1]
        for i in range(n - 2, k - 1, -1):
            pivot_row = [_choose(taken[i - k], x, y) for x, y in zip(rows[i], pivot_row)]
        # The pivot row changes place with row k: a swap when it is not row k.
        swapped = [rows[k]] + [
            [_choose(taken[i - k], x, y) for x, y in zip(rows[k], rows[i])] for i in range(k + 1, n)
        ]
        pivot = pivot_row[k]
        det = det * _choose(taken[0], pivot, -pivot)
        if isinstance(pivot, _vantu.Tracer):
            inverse = _vantu.select(pivot == 0.0, 0.0, 1.0 / pivot)
        else:
            inverse = 0.0 if pivot == 0.0 else 1.0 / pivot
        reduced = []
        for row in swapped[1:]:
            factor = row[k] * inverse
            reduced.append([row[j] - factor * pivot_row[j] if j > k else row[j] for j in range(n)])
        rows = rows[:k] + [pivot_row] + reduced
    return det


def _det(a):
    """``numpy.linalg.det`` of a (stack of) square matrices of tracers."""
    a = numpy.asarray(_operand(a), dtype=object)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise numpy.linalg.LinAlgError("Last 2 dimensions of the array must be square")
    out = numpy.empty(a.shape[:-2], dtype=object)
    for idx in numpy.ndindex(out.shape):
        out[idx] = _det_2d([list(row) for row in a[idx]])
    return _wrap(out) if out.ndim else out[()]


def _where(cond, a, b):
    cond, a, b = numpy.broadcast_arrays(*(numpy.asarray(_plain(v), dtype=object) for v in (cond, a, b)))
    out = numpy.empty(cond.shape, dtype=object)
    for idx in numpy.ndindex(cond.shape):
        c, x, y = cond[idx], a[idx], b[idx]
        if _first_tracer((c, x, y)) is None:
            out[idx] = x if c != 0 or c != c else y
        else:
            out[idx] = _vantu.select(c, x, y)
    return _wrap(out) if out.ndim else out[()]


def _sum(a, axis=None, dtype=None, out=None, keepdims=False, where=True, **kwargs):
    """A whole-array sum as one Reduce node; NotImplemented for other forms."""
    a = numpy.asarray(_plain(a), dtype=object)
    if axis is not None and not (a.ndim == 1 and axis in (0, -1, (0,))):
        return NotImplemented
    if dtype is not None or out is not None or keepdims or where is not True or kwargs:
        return NotImplemented
    items = list(a.flat)
    if _first_tracer(items) is None:
        return NotImplemented
    return _vantu.reduce("sum", items)


class TracerArray(numpy.ndarray):
    """A numpy object array of tracers (and numbers) whose numpy operations trace.

    Made by ``as_traced``; ``Compiled`` hands its array arguments to the traced
    function in this form. Slicing, arithmetic, ufuncs, ``@``, ``sum`` and
    ``numpy.where`` work as on numbers but build graph nodes.
    """

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        plain = [_operand(x) for x in inputs]
        if "out" in kwargs:
            kwargs["out"] = tuple(_plain(o) for o in kwargs["out"])
        if method == "__call__":
            if ufunc not in _TRACED and _is_numpy_ufunc(ufunc):
                raise _untraced(ufunc)
            handler = _ELEMENTWISE.get(ufunc)
            if handler is not None and not kwargs:
                return _wrap(numpy.frompyfunc(handler, ufunc.nin, 1)(*plain))
            if ufunc in _COMPARISONS:
                kwargs.setdefault("dtype", object)
            if ufunc is numpy.matmul and not kwargs:
                result = _matmul(*plain)
                if result is not None:
                    return result
        elif method == "reduce" and ufunc is numpy.add:
            result = _sum(*plain, **kwargs)
            if result is not NotImplemented:
                return result
        if method == "reduce" and ufunc in _REDUCTIONS:
            result = _reduce(ufunc, *plain, **kwargs)
            if result is not NotImplemented:
                return result
        elif method != "__call__" and ufunc not in (numpy.add, numpy.multiply) and _is_numpy_ufunc(ufunc):
            raise _untraced(ufunc, method)
        return _wrap(getattr(ufunc, method)(*plain, **kwargs))

    def __array_function__(self, func, types, args, kwargs):
        if func is numpy.where and len(args) == 3 and not kwargs:
            return _where(*args)
        if func in (numpy.dot, numpy.matmul) and len(args) == 2 and not kwargs:
            result = _matmul(*args)
            if result is not None:
                return result
        if func is numpy.einsum and len(args) == 3 and isinstance(args[0], str) and not kwargs:
            result = _einsum(*args)
            if result is not None:
                return result
        if func is numpy.linalg.det and len(args) == 1 and not kwargs:
            return _det(args[0])
        if func is numpy.linalg.slogdet:
            # Its log would be the clamped logarithm, not numpy's.
            raise TypeError("numpy.linalg.slogdet has no traced form; a traced function cannot call it")
        if func is numpy.clip:
            return _clip(*args, **kwargs)
        if func is numpy.linalg.inv and len(args) == 1 and not kwargs:
            a = numpy.asarray(_plain(args[0]), dtype=object)
            if a.ndim == 2 and a.shape[0] == a.shape[1]:
                return _solve(a, numpy.eye(a.shape[0]).astype(object))
        if func is numpy.linalg.solve and len(args) == 2 and not kwargs:
            result = _solve(*args)
            if result is not None:
                return result
        return _wrap(super().__array_function__(func, types, args, kwargs))


def tracer_ufunc(ufunc, method, *inputs, **kwargs):
    """A ufunc with a bare tracer among its operands (``numpy.maximum(t, u)``),
    traced exactly as on arrays of tracers: a tracer for 0-d operands."""
    arr = numpy.empty((), dtype=object).view(TracerArray)
    result = arr.__array_ufunc__(ufunc, method, *inputs, **kwargs)
    out = kwargs.get("out")
    if out is not None:
        # As numpy does: the result went into `out`, which is returned.
        outs = out if isinstance(out, tuple) else (out,)
        return outs[0] if len(outs) == 1 else outs
    if isinstance(result, numpy.ndarray) and result.ndim == 0 and result.dtype == object:
        return result[()]
    return result


def as_traced(values):
    """``values`` (tracers, numbers, nested lists or arrays of them) as a TracerArray."""
    return numpy.asarray(values, dtype=object).view(TracerArray)
