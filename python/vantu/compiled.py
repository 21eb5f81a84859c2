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
from vantu.pickling import TracedPickling
from vantu.trees import flatten, flatten_call, unflatten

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
    # One item at a time: a slice assignment would probe each item as a
    # sequence (calling its __len__) and swallow what that raises.
    for i, value in enumerate(flat):
        arr[i] = value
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


def _static_key(args, kwargs, argnums, argnames):
    """(static part of the cache key, dynamic positional args, dynamic keyword args)."""
    n = len(args)
    picked = set()
    for i in argnums:
        if not -n <= i < n:
            raise TypeError(f"static_argnums {i} needs at least {i + 1 if i >= 0 else -i} positional arguments, got {n}")
        picked.add(i % n)
    static = [(i, args[i]) for i in sorted(picked)]
    static += [(k, kwargs[k]) for k in sorted(kwargs) if k in argnames]
    for where, value in static:
        try:
            hash(value)
        except TypeError:
            label = f"argument {where}" if isinstance(where, int) else f"argument {where!r}"
            raise TypeError(
                f"static {label} must be hashable (it keys the cache), got {type(value).__name__}"
            ) from None
    dyn_args = tuple(a for i, a in enumerate(args) if i not in picked)
    dyn_kwargs = {k: v for k, v in kwargs.items() if k not in argnames}
    return (n, tuple(static)), dyn_args, dyn_kwargs


def has_static(static_argnums, static_argnames):
    """Whether static arguments are named (``static_argnums=0`` included)."""
    return static_argnums not in ((), None) or static_argnames not in ((), None)


def call_tree_fn(fn, structure, static, leaves):
    """`fn` called on the arguments that `leaves` flatten under `structure`
    (of ``flatten_call``), with the static values put back in place."""
    args, kwargs = unflatten(structure, iter(leaves))
    args = list(args)
    kwargs = dict(kwargs)
    for where, value in static:
        if isinstance(where, int):
            args.insert(where, value)
        else:
            kwargs[where] = value
    return fn(*args, **kwargs)


# Leaves the fast path of a dict call takes as they are.
_FLAT_LEAVES = (numpy.ndarray, float, int)


class _TreeResult(Exception):
    """Raised by a ``_trace`` whose traced result is a tree: the Dispatch base
    then retries the call on the tree path (``_tree_call``)."""


class _TreeProgram(TracedPickling, _vantu.Dispatch):
    """The programs of one argument structure (and static values) of a
    ``Compiled``: called with the flat leaves, keyed by their shapes."""

    _merged = ("results",)

    def __init__(self, owner, structure, static):
        self.owner = owner
        self.structure = structure
        self.n_args, self.static = static
        self.results = {}  # leaf shapes -> (result structure, per-leaf shapes)

    def _call_fn(self, leaves):
        return call_tree_fn(self.owner.fn, self.structure, self.static, leaves)

    def _trace(self, shapes):
        log_trace(self.owner, shapes)
        scope = _vantu.Scope()
        result = self._call_fn(_trace_inputs(scope, shapes))
        out_leaves = []
        out_structure = flatten(result, out_leaves)
        if out_structure is None:
            outputs, shape = _flatten_result(result)
        else:
            outputs, layout = [], []
            for leaf in out_leaves:
                flat, leaf_shape = _flatten_result(leaf)
                outputs += flat
                layout.append((len(flat), leaf_shape))
            self.results[shapes] = (out_structure, layout)
            shape = (len(outputs),)
        return _to_native(scope.compile(outputs), self.owner.native), shape

    def _compose(self, *leaves):
        parts = _traced_arguments(leaves)
        if parts is None:
            return NotImplemented
        return self._call_fn([flat[0] if shape is None else _arranged(flat, shape) for shape, flat in parts])

    def rebuild(self, flat, leaves):
        """The result tree of a call on `leaves` from its flat values."""
        if not self.results:
            return flat
        shapes = tuple(None if numpy.ndim(x) == 0 else tuple(numpy.shape(x)) for x in leaves)
        found = self.results.get(shapes)
        if found is None:
            return flat
        structure, layout = found
        parts, at = [], 0
        for size, shape in layout:
            chunk = flat[at : at + size]
            parts.append(float(chunk[0]) if shape is None else chunk.reshape(shape))
            at += size
        return unflatten(structure, iter(parts))


class Compiled(TracedPickling, _vantu.Dispatch):
    """A function traced into one compiled program per combination of argument shapes.

    Arguments may be numbers, sequences or arrays of numbers; arrays reach the
    traced function as numpy object arrays of tracers, so numpy code (ufuncs,
    slicing, ``@`` on small arrays, ``sum``) traces as written. Data-dependent
    control flow is not traceable: use ``vantu.where``.

    Arguments and results may also be trees: dicts (ordered by sorted key),
    and tuples and lists holding arrays or dicts; keyword arguments are
    accepted. The tree structure is part of the cache key.
    ``static_argnums``/``static_argnames`` name arguments passed to ``fn`` as
    the Python values themselves (they must be hashable: each value keys
    programs of its own), so ``fn`` may branch on them.

    Each traced program is compiled to native code where the machine has a
    native target; ``native=False`` keeps it interpreted.

    A ``Compiled`` pickles with its cached programs (see ``vantu.pickling``).
    """

    _merged = ("_trees",)

    def __new__(cls, fn=None, native=True, static_argnums=(), static_argnames=()):
        if cls is Compiled and has_static(static_argnums, static_argnames):
            cls = _StaticCompiled
        return super().__new__(cls)

    def __init__(self, fn, native=True, static_argnums=(), static_argnames=()):
        copy_identity(self, fn)
        self.fn = fn
        self.native = bool(native)
        self.static_argnums = (static_argnums,) if isinstance(static_argnums, int) else tuple(static_argnums)
        self.static_argnames = (static_argnames,) if isinstance(static_argnames, str) else tuple(static_argnames)
        self._trees = {}
        # Calls whose arguments are leaves and flat dicts of leaves, by the
        # dicts' keys in the order given: (program set, where each leaf is).
        # The Dispatch base reads it to pick the leaves of such a call itself.
        self._flat_dicts = {}

    def _trace(self, shapes):
        log_trace(self, shapes)
        scope = _vantu.Scope()
        result = self.fn(*_trace_inputs(scope, shapes))
        out_leaves = []
        if flatten(result, out_leaves) is not None:
            # A tree result: the tree path records how to rebuild it.
            raise _TreeResult
        outputs, shape = _flatten_result(result)
        return _to_native(scope.compile(outputs), self.native), shape

    _TreeResult = _TreeResult

    def _tree_call(self, args, kwargs):
        """A call with keyword arguments, static arguments or trees."""
        if self.static_argnums or self.static_argnames:
            static, args, kwargs = _static_key(args, kwargs, self.static_argnums, self.static_argnames)
        else:
            static = (len(args), ())
        leaves = []
        structure = flatten_call(args, kwargs, leaves)
        key = (structure, static)
        inner = self._trees.get(key)
        if inner is None:
            inner = self._trees[key] = _TreeProgram(self, structure, static)
        if not kwargs and not static[1]:
            self._remember_flat_dicts(args, structure, inner)
        flat = inner(*leaves)
        return inner.rebuild(flat, leaves) if inner.results else flat

    def _remember_flat_dicts(self, args, structure, inner):
        """Records a call whose arguments are leaves and dicts of leaves (of
        the fast leaf types) for the Dispatch base's fast path."""
        order = []
        for i, (arg, sub) in enumerate(zip(args, structure[1][0][1])):
            if sub is None and type(arg) in _FLAT_LEAVES:
                order.append((i, None))
            elif type(arg) is dict and sub[0] == "dict" and all(
                s is None and type(arg[k]) in _FLAT_LEAVES for k, s in zip(sub[1], sub[2])
            ):
                order += [(i, k) for k in sub[1]]
            else:
                return
        if len(self._flat_dicts) < 64:
            self._flat_dicts[tuple([tuple(a) if type(a) is dict else None for a in args])] = (inner, tuple(order))

    def cache_size(self):
        """How many programs are cached (one per argument structure, static values and shapes)."""
        return super().cache_size() + sum(t.cache_size() for t in self._trees.values())

    def cache_clear(self):
        """Drops every cached program; the next call of each shape traces again."""
        super().cache_clear()
        self._trees.clear()
        self._flat_dicts.clear()

    def program(self, *args, **kwargs):
        """The program a call with these arguments runs (traced now if new), without evaluating it."""
        if not kwargs and not self.static_argnums and not any(flatten(a, []) is not None for a in args):
            try:
                return super().program(*args)
            except _TreeResult:
                pass
        static, args, kwargs = _static_key(args, kwargs, self.static_argnums, self.static_argnames)
        leaves = []
        structure = flatten_call(args, kwargs, leaves)
        inner = self._trees.setdefault((structure, static), _TreeProgram(self, structure, static))
        return inner.program(*leaves)

    def _compose(self, *args):
        """A call with tracers among the arguments (inside an outer trace):
        ``fn`` traces straight into the outer scope. NotImplemented when no
        argument holds a tracer."""
        parts = _traced_arguments(args)
        if parts is None:
            return NotImplemented
        traced = [flat[0] if shape is None else _arranged(flat, shape) for shape, flat in parts]
        result = self.fn(*traced)
        if flatten(result, []) is not None:
            return result
        outputs, shape = _flatten_result(result)
        return _arranged(outputs, shape)

    def __repr__(self):
        return f"<vantu.Compiled {getattr(self.fn, '__qualname__', self.fn)!r}>"


class _StaticCompiled(Compiled):
    """A ``Compiled`` with static arguments: every call takes the tree path."""

    def __call__(self, *args, **kwargs):
        return self._tree_call(args, kwargs)


def jit(fn=None, *, native=True, static_argnums=(), static_argnames=()):
    """Decorator form of ``Compiled``: ``@vantu.jit`` over a numpy-style function,
    ``@vantu.jit(native=False)`` to keep its programs interpreted, and
    ``static_argnums``/``static_argnames`` for arguments passed as Python values."""
    options = dict(native=native, static_argnums=static_argnums, static_argnames=static_argnames)
    if fn is None:
        return functools.partial(Compiled, **options)
    return Compiled(fn, **options)
