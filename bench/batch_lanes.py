"""Native batches in vector lanes against scalar native code, per instance.

Run by hand (never part of the tests), once on every core and once pinned to
one core:

    PYTHONPATH=build/<dir>:python python3 bench/batch_lanes.py [instances] [rounds]
    PYTHONPATH=build/<dir>:python taskset -c 0 python3 bench/batch_lanes.py

For the arithmetic-heavy and the transcendental-heavy function of
bench/batch_peers.py, and for a one-operation program (what a batch costs
besides the program: the transposes into and out of the lane layout and a
call per block of lanes), the same program compiled three times:
VANTU_NATIVE_LANES=0 (scalar native code, one instance at a time), 2 (two
lanes), and the widest lanes the processor has. Best of `rounds` runs of one
eval_many over `instances` rows written into `out=`, in nanoseconds per
instance, and the lane code's speed-up over the scalar code: the processor
time of the process (all threads; what the work costs, even on a machine
busy with other work) and the wall time (what it takes).
"""

import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import batch_peers  # noqa: E402

import _vantu  # noqa: E402


def one_op(x0, x1, x2, x3, x4, x5):
    return [x0 + 1.0]


def compiled(body, n_in, lanes):
    """The body's program, natively compiled with the lane cap `lanes`."""
    s = _vantu.Scope()
    xs = [s.input(f"x{k}") for k in range(n_in)]
    if body is batch_peers.transcendental:
        outs = batch_peers.batch.body(*xs, lambda v: v.sin(), lambda v: v.exp(), lambda v: v.sqrt(),
                                      lambda v: v.tanh())
    else:
        outs = body(*xs)
    program = s.compile(list(outs))
    os.environ["VANTU_NATIVE_LANES"] = lanes
    try:
        program.compile_native()
    finally:
        del os.environ["VANTU_NATIVE_LANES"]
    return program


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cores = len(os.sched_getaffinity(0))
    print(f"cores usable: {cores}; load average {os.getloadavg()[0]:.1f}; {n} instances, best of {rounds}")
    print(f"  {'function':<16} {'time':<5} {'scalar ns':>10} {'2 lanes ns':>11} {'widest ns':>10} {'2 lanes x':>10}"
          f" {'widest x':>9}")
    for body, n_in in ((one_op, 6), (batch_peers.kinetics, 6), (batch_peers.transcendental, 3)):
        rows = np.random.default_rng(7).uniform(0.1, 2.0, (n, n_in))
        cpu, wall = [], []
        for lanes in ("0", "2", "64"):
            program = compiled(body, n_in, lanes)
            out = np.empty((n, program.n_outputs))
            program.eval_many(rows, out=out)
            best_cpu = best_wall = float("inf")
            for _ in range(rounds):
                c0, t0 = time.process_time(), time.perf_counter()
                program.eval_many(rows, out=out)
                best_cpu = min(best_cpu, time.process_time() - c0)
                best_wall = min(best_wall, time.perf_counter() - t0)
            cpu.append(best_cpu / n * 1e9)
            wall.append(best_wall / n * 1e9)
        for name, t in (("cpu", cpu), ("wall", wall)):
            print(f"  {body.__name__:<16} {name:<5} {t[0]:10.1f} {t[1]:11.1f} {t[2]:10.1f}"
                  f" {t[0] / t[1]:10.2f} {t[0] / t[2]:9.2f}")

if __name__ == "__main__":
    main()
