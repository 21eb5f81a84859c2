"""vantu.dask on a real distributed cluster of two worker processes: blocks
evaluate with the bits of a local eval_many, the program reaches each
worker once."""

import gc
import struct

import numpy
import pytest

import _vantu
import traced_for_pickling as mod
import vantu

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import vantu.dask  # noqa: E402

pytestmark = pytest.mark.slow_under_emulation


def bits(a):
    a = numpy.ascontiguousarray(a, dtype=numpy.float64)
    return list(struct.unpack(f"<{a.size}Q", a.tobytes()))


@pytest.fixture(scope="module")
def client():
    # Tracing objects of earlier tests left in reference cycles are freed
    # here, on their own thread, before the cluster's threads start (a
    # collection on one of those would leak their graphs with a warning).
    gc.collect()
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    with cluster, distributed.Client(cluster) as c:
        yield c


def kernel_program():
    s = _vantu.Scope()
    xs = [s.input(f"x{i}") for i in range(4)]
    a, b, c, d = xs
    return s.compile(
        [a.sin() * b + c, a.atan2(d), _vantu.reduce("max", xs)]
        + _vantu.solve([a + 4.0, b, c, d + 4.0], [1.0, b])
        + _vantu.matmul([a, b, c, d, a, c], xs[:2], 1)
    )


def params(n=20_000, chunk=3_000):
    rng = numpy.random.default_rng(7)
    local = rng.uniform(-2.0, 2.0, size=(n, 4))
    return local, da.from_array(local, chunks=(chunk, 4))


@pytest.mark.parametrize("native", [True, False], ids=["native", "interpreted"])
def test_blocks_equal_a_local_eval_many(client, native):
    program = kernel_program()
    if native:
        program.compile_native()
    local, x = params()
    out = vantu.dask.map_blocks(program, x)
    assert out.shape == (len(local), program.n_outputs) and out.dtype == numpy.float64
    assert out.chunks[0] == x.chunks[0]
    got = out.compute()
    want = numpy.asarray(program.eval_many(local)).reshape(len(local), program.n_outputs)
    assert bits(got) == bits(want)


def test_traced_functions_and_column_chunks(client):
    local, _ = params(5_000)
    # Rows split over column chunks are joined; a plain function is traced
    # once, in this process.
    x = da.from_array(local, chunks=(1_000, 2))
    out = vantu.dask.map_blocks(mod.model, x).compute()
    want = vantu.vmap(mod.model)(local)
    assert bits(out) == bits(want)
    # A traced function with a scalar result gives one column.
    energy = vantu.jit(mod.energy)
    out = vantu.dask.map_blocks(energy, da.from_array(local, chunks=(700, 4))).compute()
    assert bits(out[:, 0]) == bits([energy(row) for row in local])


def test_the_program_enters_the_graph_once(client):
    program = kernel_program()
    _, x = params()
    out = vantu.dask.map_blocks(program, x)
    graph = dict(out.__dask_graph__())

    def holds_program(v):
        return isinstance(v, _vantu.Program) or isinstance(getattr(v, "value", None), _vantu.Program)

    held = [k for k, v in graph.items() if holds_program(v)]
    assert len(held) == 1
    # Every block task depends on that one key.
    blocks = [v for k, v in graph.items() if isinstance(k, tuple) and k[0].startswith("_eval_block")]
    assert len(blocks) == len(x.chunks[0])
    for task in blocks:
        assert held[0] in getattr(task, "dependencies", {held[0]})
    # A worker holds at most one copy of a key, so it receives and
    # unpickles the program once, and the blocks computed there share it.
    got = out.compute()
    assert got.shape == (x.shape[0], program.n_outputs)


def test_bad_arguments():
    local, x = params(100, 50)
    with pytest.raises(TypeError, match="needs a dask array"):
        vantu.dask.map_blocks(kernel_program(), local)
    with pytest.raises(ValueError, match=r"takes 4 inputs, the array rows hold 3"):
        vantu.dask.map_blocks(kernel_program(), x[:, :3])
    with pytest.raises(ValueError, match="shape \\(N, n_inputs\\)"):
        vantu.dask.map_blocks(kernel_program(), x[:, 0])
    with pytest.raises(ValueError, match="threads must be"):
        vantu.dask.map_blocks(kernel_program(), x, threads=0)
    with pytest.raises(TypeError, match="needs a Program or a function"):
        vantu.dask.map_blocks(3, x)
