"""Cached call cost: a dict of three small arrays against the same arrays positionally.

Run by hand: PYTHONPATH=build/dev:python python3 bench/tree_call.py
"""

import timeit

import numpy

import vantu


def main():
    a, b, c = numpy.arange(3.0), numpy.arange(4.0), numpy.arange(2.0)
    pos = vantu.jit(lambda x, y, z: x.sum() + y.sum() * z.sum())
    tree = vantu.jit(lambda p: p["x"].sum() + p["y"].sum() * p["z"].sum())
    params = {"x": a, "y": b, "z": c}
    pos(a, b, c), tree(params)
    n = 200_000
    best = {}
    for name, call in [("positional", lambda: pos(a, b, c)), ("dict", lambda: tree(params))]:
        best[name] = min(timeit.repeat(call, number=n, repeat=5)) / n * 1e6
        print(f"{name:>10}: {best[name]:.2f} us per call")
    print(f"dict extra: {best['dict'] - best['positional']:.2f} us")


if __name__ == "__main__":
    main()
