"""Cached call cost: a dict of three small arrays against the same arrays positionally.

Run by hand: PYTHONPATH=build/dev:python python3 bench/tree_call.py
Side by side in one run: a positional call, the same function behind a
Python-level __call__ that forwards to the base (what a jit call cost when
its tree handling lived in Python), and a call with a dict of the arrays.
"""

import timeit

import numpy

import vantu


class _PythonCall(vantu.Compiled):
    def __call__(self, *args, **kwargs):
        return vantu.Dispatch.__call__(self, *args, **kwargs)


def main():
    a, b, c = numpy.arange(3.0), numpy.arange(4.0), numpy.arange(2.0)
    fn = lambda x, y, z: x.sum() + y.sum() * z.sum()  # noqa: E731
    pos = vantu.jit(fn)
    wrapped = _PythonCall(fn)
    tree = vantu.jit(lambda p: p["x"].sum() + p["y"].sum() * p["z"].sum())
    params = {"x": a, "y": b, "z": c}
    assert pos(a, b, c) == wrapped(a, b, c) == tree(params)
    n = 200_000
    best = {}
    rows = [
        ("positional", lambda: pos(a, b, c)),
        ("positional, Python __call__", lambda: wrapped(a, b, c)),
        ("dict", lambda: tree(params)),
    ]
    # Interleaved repeats, best of each: a load that comes and goes weighs
    # on every row alike.
    for _ in range(7):
        for name, call in rows:
            t = timeit.timeit(call, number=n) / n * 1e6
            best[name] = min(best.get(name, t), t)
    for name, _ in rows:
        print(f"{name:>28}: {best[name]:.2f} us per call")
    print(f"{'dict extra':>28}: {best['dict'] - best['positional']:.2f} us")
    print(f"{'Python __call__ extra':>28}: {best['positional, Python __call__'] - best['positional']:.2f} us")


if __name__ == "__main__":
    main()
