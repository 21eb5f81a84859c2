"""Pickling of traced functions: ``Compiled``/``jit``, the derivative
transforms and ``vmap``.

A traced function pickles as plain functions do. When it is what its
module holds under its name (``@vantu.jit`` on a module-level function, or
``f_grad = vantu.grad(f)`` at module level), it pickles by reference: the
loading process imports it from its module. Otherwise it pickles with its
function ``fn``, which pickle stores by reference when ``fn`` is a
module-level function; lambdas and closures need ``cloudpickle`` (which
Dask and most process pools use), since plain pickle refuses them.

As for plain functions, a traced function of ``__main__`` pickles by
reference too, so the loading process must have it in its own ``__main__``
(process pools started by the script do; a cluster fed from a notebook does
not: send ``fn.program(...)`` or use ``vantu.dask``, which sends programs).

Either way the programs traced so far travel along, in the program format of
``Program.to_bytes``, and join the loaded function's cache unless it has a
program for those shapes already: a worker does not trace again the shapes
the parent has seen. Programs that were native are compiled natively again
for the loading machine.
"""

import importlib

__all__ = ["TracedPickling"]


def _global(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def _blank(cls):
    return cls.__new__(cls)


def _is_global(obj):
    module = obj.__dict__.get("__module__")
    qualname = obj.__dict__.get("__qualname__")
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        return False
    try:
        return _global(module, qualname) is obj
    except Exception:
        return False


class TracedPickling:
    """Mixin of the traced-function classes: ``__reduce__`` and
    ``__setstate__`` as described in the module docstring.

    ``_transient`` names attributes that never travel (locks); ``_merged``
    names dict attributes whose entries join the loaded object's own when it
    is found by reference (a program's layout, trees of programs)."""

    _transient = ()
    _merged = ()

    def __reduce__(self):
        merged = {name: dict(getattr(self, name)) for name in self._merged}
        entries = self._cache_entries() if hasattr(self, "_cache_entries") else []
        if _is_global(self):
            return _global, (self.__module__, self.__qualname__), (None, merged, entries)
        attributes = {k: v for k, v in self.__dict__.items() if k not in self._transient and k not in self._merged}
        return _blank, (type(self),), (attributes, merged, entries)

    def __setstate__(self, state):
        attributes, merged, entries = state
        if attributes is not None:
            self.__dict__.update(attributes)
            self._fresh_transients()
            for name, items in merged.items():
                setattr(self, name, dict(items))
        else:
            for name, items in merged.items():
                own = getattr(self, name)
                for key, value in items.items():
                    own.setdefault(key, value)
        for shapes, program, shape in entries:
            self._cache_put(shapes, program, shape)

    def _fresh_transients(self):
        """Recreates the `_transient` attributes after loading by value."""
