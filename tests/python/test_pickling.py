"""Traced functions and programs travel: pickle, cloudpickle, and process
pools under the fork and spawn start methods, with the cached programs
along so that a worker does not trace shapes the parent has seen."""

import concurrent.futures
import multiprocessing
import pickle
import struct

import numpy
import pytest

import _vantu
import traced_for_pickling as mod
import vantu

X = numpy.linspace(0.25, 2.0, 5)


def bits(a):
    a = numpy.ascontiguousarray(a, dtype=numpy.float64)
    return list(struct.unpack(f"<{a.size}Q", a.tobytes()))


def result_bits(r):
    return bits(r.values) if isinstance(r, vantu.SparseMatrix) else bits(r)


# name -> (traced function, its argument); every transform of the package.
CASES = {
    "jit-global": lambda: (mod.jitted, (X, 2.0)),
    "jit-of-function": lambda: (vantu.jit(mod.model), (X,)),
    "jit-interpreted": lambda: (vantu.jit(mod.model, native=False), (X,)),
    "grad": lambda: (vantu.grad(mod.energy), (X,)),
    "grad-global": lambda: (mod.energy_grad, (X,)),
    "jacobian": lambda: (vantu.jacobian(mod.model), (X,)),
    "sparse-jacobian": lambda: (vantu.jacobian(mod.model, sparse=True), (X,)),
    "hessian": lambda: (vantu.hessian(mod.energy), (X,)),
    "sparse-hessian": lambda: (vantu.hessian(mod.energy, sparse=True), (X,)),
    "vmap": lambda: (vantu.vmap(mod.model), (numpy.tile(X, (3, 1)),)),
    "tree": lambda: (mod.tree_result, ({"a": X, "b": X[::-1].copy()},)),
    "grad-of-tree": lambda: (vantu.grad(mod.tree_energy), ({"a": X, "b": X[::-1].copy()},)),
    "grad-static": lambda: (vantu.grad(mod.power_sum, static_argnums=1), (X, 3)),
    "hessian-static": lambda: (vantu.hessian(mod.power_sum, static_argnames="n"), (X, 2)),
}


def call_bits(fn, args):
    r = fn(*args)
    if isinstance(r, dict):
        return {k: bits(v) for k, v in r.items()}
    return result_bits(r)


def cache_size(fn):
    return len(fn._programs) if isinstance(fn, vantu.batch.Mapped) else fn.cache_size()


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_traced_functions_round_trip_with_their_programs(case):
    fn, args = case()
    want = call_bits(fn, args)
    size = cache_size(fn)
    del mod.TRACES[:]
    loaded = pickle.loads(pickle.dumps(fn))
    assert call_bits(loaded, args) == want
    assert cache_size(loaded) == size
    assert mod.TRACES == []  # nothing traced again


def test_a_global_traced_function_pickles_by_reference():
    assert pickle.loads(pickle.dumps(mod.jitted)) is mod.jitted
    # The bytes name it and carry programs, not the function's code.
    data = pickle.dumps(mod.jitted)
    assert b"traced_for_pickling" in data and b"jitted" in data


def test_lambdas_need_cloudpickle():
    cloudpickle = pytest.importorskip("cloudpickle")
    f = vantu.jit(lambda x: numpy.tanh(x) * 3.0)
    want = bits(f(X))
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(f)
    g = cloudpickle.loads(cloudpickle.dumps(f))
    assert g.cache_size() == 1 and bits(g(X)) == want


def test_native_programs_stay_native_after_pickling():
    f = vantu.jit(mod.model)
    f(X)
    g = pickle.loads(pickle.dumps(f))
    assert g.program(X).is_native == f.program(X).is_native
    assert g.program(X).dump() == f.program(X).dump()


def _worker_call(payload):
    """In a worker: load a pickled traced function and call it on its argument."""
    fn, args = pickle.loads(payload)
    del mod.TRACES[:]
    return call_bits(fn, args), list(mod.TRACES)


def _worker_eval(program, values):
    return program.eval_many(values), program.is_native, program.dump()


# Worker processes under emulation: a fork of a process whose pool threads
# run is beyond qemu-user, and spawned interpreters take minutes there.
@pytest.mark.slow_under_emulation
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pools_take_programs_and_traced_functions(method):
    ctx = multiprocessing.get_context(method)
    program = vantu.jit(mod.model).program(X)
    batch = numpy.linspace(-1.0, 1.0, 5 * 40)
    fns = [CASES[name]() for name in ("jit-global", "grad", "sparse-hessian", "vmap", "tree")]
    wants = [call_bits(fn, args) for fn, args in fns]
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=ctx) as pool:
        values, native, listing = pool.submit(_worker_eval, program, batch).result(timeout=120)
        assert bits(values) == bits(program.eval_many(batch))
        assert native == program.is_native and listing == program.dump()
        for (fn, args), want in zip(fns, wants):
            got, traces = pool.submit(_worker_call, pickle.dumps((fn, args))).result(timeout=120)
            assert got == want
            assert traces == []  # the worker traced nothing


def _pool_map_eval(args):
    program, values = args
    return program.eval(values)


@pytest.mark.slow_under_emulation
def test_multiprocessing_pool_map_under_spawn():
    program = _vantu.Scope()
    x, y = program.input("x"), program.input("y")
    p = program.compile([x.atan2(y), x * y])
    jobs = [(p, [float(i), 2.0]) for i in range(6)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.map(_pool_map_eval, jobs)
    assert got == [p.eval(v) for _, v in jobs]
