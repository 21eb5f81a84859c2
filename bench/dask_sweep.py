"""A parameter sweep on Dask: 10^7 instances of a small model through
vantu.dask.map_blocks on a distributed LocalCluster of 1 and 2 worker
processes (one thread each), against in-process eval_many.

Run by hand (never part of the tests; needs dask[array] and distributed):

    PYTHONPATH=build/<dir>:python python3 bench/dask_sweep.py [instances] [rounds]

For each cluster the same sweep runs with two block sizes; the inputs are
made on the workers (dask.array.random) and the outputs stay there
(persist), so neither crosses to the client. Timed, best of `rounds`:
- baseline: the same graph with a block function that only allocates the
  output (input generation, scheduling and the per-block round trip);
- sweep: vantu.dask.map_blocks;
- in-process: eval_many over the same 10^7 rows with `out=`, on the whole
  thread pool and on one thread (vantu.threads(1)).
The overhead per block is (sweep with small blocks - sweep with large
blocks) / (extra blocks).
"""

import sys
import time

import numpy

import _vantu

import dask
import dask.array as da
import distributed

import vantu.dask


def model():
    """Three parameters (rate, capacity, start) of a forced logistic curve,
    eight explicit steps: about a hundred instructions with transcendental
    calls, a cost per instance like a small simulation's."""
    s = _vantu.Scope()
    k, c, x = s.input("k"), s.input("c"), s.input("x0")
    h = 0.125
    peak = x
    for step in range(8):
        t = step * h
        x = x + h * (k * x * (1.0 - x / c) + 0.1 * (x * t).sin() - 0.05 * (-t * k).exp())
        peak = _vantu.select(x > peak, x, peak)
    p = s.compile([x, peak, (x * x + c).sqrt().log()])
    p.compile_native()
    return p


def _alloc_only(block, n_outputs):
    return numpy.empty((block.shape[0], n_outputs))


def best(fn, rounds):
    return min(timed(fn) for _ in range(rounds))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def sweep_times(client, program, n, chunk, rounds):
    """(baseline, sweep, blocks): fresh inputs (new keys) every round, so
    no round reuses another's results."""
    seeds = iter(range(10**6))

    def inputs():
        return da.random.default_rng(next(seeds)).uniform(0.1, 2.0, size=(n, 3), chunks=(chunk, 3))

    def run(make):
        arr = make(inputs())
        t0 = time.perf_counter()
        persisted = client.persist(arr)
        distributed.wait(persisted)
        elapsed = time.perf_counter() - t0
        del persisted
        return elapsed

    def alloc(x):
        return da.map_blocks(_alloc_only, x, program.n_outputs, dtype=float, chunks=(x.chunks[0], (program.n_outputs,)))

    base = min(run(alloc) for _ in range(rounds))
    swept = min(run(lambda x: vantu.dask.map_blocks(program, x)) for _ in range(rounds))
    return base, swept, -(-n // chunk)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    program = model()

    local = numpy.random.default_rng(1).uniform(0.1, 2.0, size=(n, 3))
    out = numpy.empty((n, program.n_outputs))
    t_pool = best(lambda: program.eval_many(local, out=out), rounds)
    with vantu.threads(1):
        t_one = best(lambda: program.eval_many(local, out=out), rounds)
    del local, out
    print(f"{n} instances, {program.n_ops} instructions, {program.n_outputs} outputs")
    print(f"in-process eval_many, whole pool   {t_pool:7.3f} s   {n / t_pool / 1e6:6.2f} M/s")
    print(f"in-process eval_many, one thread {t_one:7.3f} s   {n / t_one / 1e6:6.2f} M/s")

    big, small = 1_000_000, 100_000
    for workers in (1, 2):
        with dask.config.set({"distributed.worker.daemon": False}):
            cluster = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
            )
        with cluster, distributed.Client(cluster) as client:
            results = {}
            for chunk in (big, small):
                results[chunk] = sweep_times(client, program, n, chunk, rounds)
            for chunk, (base, swept, blocks) in results.items():
                print(
                    f"{workers} worker(s), {blocks:3d} blocks of {chunk:>9}: sweep {swept:7.3f} s "
                    f"({n / swept / 1e6:5.2f} M/s), baseline {base:6.3f} s, "
                    f"evaluation {swept - base:6.3f} s ({n / max(swept - base, 1e-9) / 1e6:5.2f} M/s)"
                )
            (_, s_big, b_big), (_, s_small, b_small) = results[big], results[small]
            per_block = (s_small - s_big) / (b_small - b_big)
            print(f"{workers} worker(s): overhead per block {per_block * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
