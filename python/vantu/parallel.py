"""Bounds on the threads an evaluation uses.

Native batch evaluation (``Program.eval_many``, ``vmap``) runs on a thread
pool with one worker per hardware thread, and the calling thread takes part.
Where several processes share a machine (process pools, Dask workers) each
one's pool would claim every core; ``threads(n)`` bounds the evaluations of
the calling thread to ``n`` threads, its own included. The bound is the
calling thread's own: other threads keep theirs (no bound unless they set
one), and a process forked meanwhile keeps the bound of the thread that
forked.
"""

import contextlib
from typing import Iterator, Optional

import _vantu

__all__ = ["threads"]


@contextlib.contextmanager
def threads(n: Optional[int]) -> Iterator[None]:
    """Within the ``with`` block, evaluations of the calling thread use at
    most ``n`` threads (an int of at least 1; 1 runs them on the calling
    thread alone, without the pool), or the whole pool for ``None``. The
    bound in place before is restored on leaving, also on an error::

        with vantu.threads(1):
            program.eval_many(batch, out=out)
    """
    if n is not None and (not isinstance(n, int) or isinstance(n, bool)):
        raise TypeError(f"threads() argument 'n' must be int or None, not {type(n).__name__}")
    if n is not None and n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    previous = _vantu._set_thread_limit(n)
    try:
        yield
    finally:
        _vantu._set_thread_limit(previous)
