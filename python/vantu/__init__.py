"""vantu: trace numpy-style Python into compiled, differentiable float64 programs.

The package holds the numpy-facing API: ``jit``/``Compiled`` and the
derivative transforms over numpy functions, ``where``, and the graph-level
classes ``Scope``, ``Tracer``, ``Program`` and ``Dispatch``. The extension
module ``_vantu`` also holds the flat-list functions ``matmul``, ``solve``,
``reduce`` and ``select`` (lists of tracers, not arrays); they stay there so
that no numpy name in this package means something else than numpy's.
"""

import _vantu
from _vantu import Dispatch, InternalError, Program, Scope, Tracer  # noqa: F401

# numpy's name for the module's elementwise select (cond != 0 ? a : b).
where = _vantu.select

from vantu.compiled import Compiled, jit  # noqa: E402
from vantu.derivatives import SparseMatrix, grad, hessian, jacobian, jvp, value_and_grad, vjp  # noqa: E402
from vantu.batch import vmap  # noqa: E402
from vantu.programs import load_program  # noqa: E402
from vantu.parallel import threads  # noqa: E402

__all__ = [
    "Scope", "Tracer", "Program", "Dispatch", "InternalError", "where", "Compiled", "jit",
    "grad", "value_and_grad", "jacobian", "hessian", "jvp", "vjp", "SparseMatrix", "vmap",
    "load_program", "threads",
]  # fmt: skip
