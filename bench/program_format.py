"""Programs that travel: the bytes and the time of pickling and loading a
program of about a million instructions, against compiling it again from
the graph.

Run by hand (never part of the tests):

    PYTHONPATH=build/<dir>:python python3 bench/program_format.py [instructions] [rounds]

Timed, best of `rounds`:
- compile: the graph compiled to a tape (Scope.compile), then to native code;
- to_bytes and pickle.dumps of the program;
- pickle.loads of an interpreted program (decode and every check);
- pickle.loads of a native program (the same, then native compile).
"""

import pickle
import sys
import time

import _vantu


def build(n_target):
    """A chain of scalar operations over 64 inputs with about `n_target`
    instructions, none of which the graph can share or fold away."""
    s = _vantu.Scope()
    xs = [s.input(f"x{i}") for i in range(64)]
    a, b = xs[0], xs[1]
    outputs = []
    # About 2.3 instructions per step once products and sums fuse.
    for i in range(n_target * 3 // 7):
        x = xs[i % 64]
        a = a * x + b
        b = (b - x).sin() if i % 3 == 0 else b * 0.5 + a
        if i % 4096 == 0:
            outputs.append(a)
    return s, outputs + [a, b]


def best(fn, rounds):
    times = []
    result = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    n_target = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    t0 = time.perf_counter()
    scope, outputs = build(n_target)
    trace = time.perf_counter() - t0

    t_compile, program = best(lambda: scope.compile(outputs), rounds)

    def native_compile():
        p = scope.compile(outputs)
        p.compile_native()
        return p

    t_native, native = best(native_compile, rounds)
    t_bytes, data = best(program.to_bytes, rounds)
    t_dumps, pickled = best(lambda: pickle.dumps(program, protocol=5), rounds)
    t_loads, loaded = best(lambda: pickle.loads(pickled), rounds)
    native_pickled = pickle.dumps(native, protocol=5)
    t_loads_native, loaded_native = best(lambda: pickle.loads(native_pickled), rounds)
    assert loaded.dump() == program.dump() and loaded_native.is_native

    n = program.n_ops
    print(f"instructions           {n}")
    print(f"trace (Python)         {trace:8.3f} s")
    print(f"bytes                  {len(data)}  ({len(data) / n:.2f} per instruction)")
    print(f"pickle bytes           {len(pickled)}")
    print(f"compile from graph     {t_compile:8.3f} s")
    print(f"  + native             {t_native:8.3f} s")
    print(f"to_bytes               {t_bytes:8.3f} s")
    print(f"pickle.dumps           {t_dumps:8.3f} s")
    print(f"pickle.loads           {t_loads:8.3f} s   ({t_compile / t_loads:.1f}x faster than compiling)")
    print(f"pickle.loads, native   {t_loads_native:8.3f} s   ({t_native / t_loads_native:.1f}x faster than compiling + native)")


if __name__ == "__main__":
    main()
