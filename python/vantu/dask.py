"""Batches on Dask: a program evaluated over the rows of a chunked array.

``vantu.dask.map_blocks(program, x)`` takes a ``dask.array`` of shape
``(N, n_inputs)`` and gives the ``(N, n_outputs)`` array whose row ``i`` is
``program.eval(x[i])``, bit for bit. Each block runs one
``Program.eval_many`` with ``out=`` on whichever worker holds it; the
program enters the task graph once (one ``dask.delayed`` key), so each
worker receives and unpickles it once however many blocks it runs. Dask's
workers supply the parallelism: a block evaluates on the worker thread
that runs it (``threads=1``), so a cluster never runs more compute threads
than it has worker threads. Programs that were native are compiled natively
again on each worker, for its own machine.

Nothing here schedules work: the result is an ordinary dask array, computed
with ``.compute()`` under whatever scheduler is active (a
``distributed.Client`` connected to a cluster, or Dask's local one)::

    from dask.distributed import Client
    import dask.array as da
    import vantu, vantu.dask

    client = Client("tcp://scheduler:8786")
    params = da.random.random((10**9, 3), chunks=(10**6, 3))
    out = vantu.dask.map_blocks(model, params)  # a traced function or a Program
    result = out.compute()

Dask (with ``distributed`` for clusters) is optional: install the extra
``vantu[dask]``. It is imported only when this module's functions run.
"""

import numpy

import _vantu
from vantu.parallel import threads as _threads

__all__ = ["map_blocks", "program_for"]


def program_for(fn, n_inputs, native=True):
    """The program ``map_blocks`` runs for ``fn``: ``fn`` itself for a
    ``Program``; for a traced function (``vantu.jit``) its program for one
    float64 vector of ``n_inputs`` values; for a plain numpy-style function
    of one such vector, the program of ``vantu.jit(fn, native=native)``."""
    if isinstance(fn, _vantu.Program):
        return fn
    from vantu.compiled import Compiled

    if not isinstance(fn, Compiled):
        if not callable(fn):
            raise TypeError(f"map_blocks() needs a Program or a function, not {type(fn).__name__}")
        fn = Compiled(fn, native=native)
    return fn.program(numpy.zeros(n_inputs))


def _eval_block(block, program, threads):
    """One block: rows of inputs in, rows of outputs out, one eval_many."""
    rows = numpy.ascontiguousarray(block, dtype=numpy.float64)
    out = numpy.empty((rows.shape[0], program.n_outputs))
    # A program without inputs still makes one instance per row.
    values = rows if program.n_inputs else numpy.zeros(rows.shape[0])
    with _threads(threads):
        program.eval_many(values, out=out)
    return out


def map_blocks(fn, x, *, threads=1, native=True):
    """Evaluate ``fn`` (a ``Program``, a traced function or a numpy-style
    function of one row) on every row of the dask array ``x`` of shape
    ``(N, n_inputs)``: a float64 dask array of shape ``(N, n_outputs)`` with
    ``x``'s row chunks. A row split over several column chunks is joined
    first. ``threads`` bounds the threads of one block's evaluation (None:
    the worker's whole thread pool, for clusters of one single-threaded
    worker per machine)."""
    import dask
    import dask.array as da

    if not isinstance(x, da.Array):
        raise TypeError(f"map_blocks() needs a dask array, not {type(x).__name__}")
    if x.ndim != 2:
        raise ValueError(f"map_blocks() needs an array of shape (N, n_inputs), got {x.ndim} dimensions")
    program = program_for(fn, x.shape[1], native)
    if x.shape[1] != program.n_inputs:
        raise ValueError(f"the program takes {program.n_inputs} inputs, the array rows hold {x.shape[1]}")
    if threads is not None and (not isinstance(threads, int) or isinstance(threads, bool) or threads < 1):
        raise ValueError(f"threads must be an int of at least 1 or None, got {threads!r}")
    if len(x.chunks[1]) > 1:
        x = x.rechunk({1: -1})
    # One key for the program: the scheduler sends it to each worker once.
    shared = dask.delayed(program, pure=True)
    return da.map_blocks(
        _eval_block,
        x,
        shared,
        threads,
        dtype=numpy.float64,
        chunks=(x.chunks[0], (program.n_outputs,)),
        meta=numpy.empty((0, 0)),
    )
