"""Trees of arrays: nested dicts, tuples and lists as arguments and results.

A tree flattens into its leaves (arrays and numbers) and a structure, a
hashable value that keys a traced function's cache. Dicts are ordered by
sorted key. A tuple or list is a node of the tree when it holds a dict, an
array or another node; a list of numbers (or of lists of numbers) stays one
leaf, an array, as it is at the top level.
"""

import numpy

__all__ = ["flatten", "unflatten"]


def _is_node(seq):
    for x in seq:
        if isinstance(x, (dict, numpy.ndarray)) or (type(x) in (tuple, list) and _is_node(x)):
            return True
    return False


# Leaves recognised without a call: the common case of a dict of arrays.
_LEAF_TYPES = (numpy.ndarray, float, int)


def flatten(tree, leaves):
    """Appends the leaves of `tree` to `leaves`; returns its structure (None for a leaf)."""
    if isinstance(tree, dict):
        try:
            keys = sorted(tree)
        except TypeError:
            raise TypeError("the keys of a dict argument or result must be sortable (all str, say)") from None
        subs = []
        for k in keys:
            v = tree[k]
            if type(v) in _LEAF_TYPES:
                leaves.append(v)
                subs.append(None)
            else:
                subs.append(flatten(v, leaves))
        return ("dict", tuple(keys), tuple(subs))
    # Exactly tuples and lists: a named tuple (a sparse matrix, say) is a leaf.
    if type(tree) in (tuple, list) and _is_node(tree):
        return (type(tree).__name__, tuple([flatten(x, leaves) for x in tree]))
    leaves.append(tree)
    return None


def flatten_call(args, kwargs, leaves):
    """The structure of a call's positional and keyword arguments (keywords by
    sorted name), its leaves appended to `leaves`."""
    structure = ("tuple", tuple([flatten(a, leaves) for a in args]))
    if not kwargs:
        return ("tuple", (structure, ("dict", (), ())))
    return ("tuple", (structure, flatten(kwargs, leaves)))


def unflatten(structure, leaves):
    """The tree of `structure` over an iterator of `leaves`."""
    if structure is None:
        return next(leaves)
    if structure[0] == "dict":
        return {k: unflatten(s, leaves) for k, s in zip(structure[1], structure[2])}
    items = [unflatten(s, leaves) for s in structure[1]]
    return tuple(items) if structure[0] == "tuple" else items
