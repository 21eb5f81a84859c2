"""Hostile but legal use: complex values, interrupts raised by conversions,
absurd sizes, unaligned buffers, re-imports of the module, interpreter exit,
fork and thread identity."""

import importlib
import os
import re
import sys
import warnings

import numpy
import pytest

import _vantu
import vantu

EMULATED = os.environ.get("VANTU_TEST_EMULATED") == "1"


@pytest.fixture
def double():
    s = _vantu.Scope()
    x = s.input()
    return s, x, s.compile([x * 2.0])


# -- Complex values are refused, never cast ------------------------------------------

COMPLEX_VALUES = [
    pytest.param(1 + 2j, id="complex"),
    pytest.param(numpy.complex128(1 + 2j), id="complex128"),
    pytest.param(numpy.complex64(2j), id="complex64"),
    pytest.param(numpy.array([1 + 0j]), id="array-of-zero-imaginary"),
    pytest.param(numpy.array([1j, 2j])[::-2], id="strided-array"),
    pytest.param([1.0 + 0j], id="list"),
    pytest.param((1j,), id="tuple"),
    pytest.param([[numpy.complex64(1)]], id="nested-list"),
]


@pytest.mark.parametrize("value", COMPLEX_VALUES)
def test_complex_arguments_are_refused_by_name(double, value):
    s, x, p = double
    f = vantu.jit(lambda a, b: a * b)
    calls = [
        (lambda: p.eval(value), "eval() argument 1"),
        (lambda: p.eval_many(value), "eval_many() argument 'inputs'"),
        (lambda: f(1.0, value), "<lambda>() argument 2"),
        (lambda: f.program(value, 1.0), "program() argument 1"),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a cast would warn: make it fail loudly too
        for call, who in calls:
            with pytest.raises(TypeError, match=f"^{re.escape(who)} is complex: programs take real numbers only$"):
                call()


@pytest.mark.parametrize("value", [v for v in COMPLEX_VALUES if v.id in ("complex", "complex128", "complex64")])
def test_complex_numbers_are_no_operands(double, value):
    s, x, p = double
    nodes = s.n_nodes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        refusal = f"constant() argument 'v' must be a real number, not {type(value).__name__}"
        with pytest.raises(TypeError, match=f"^{re.escape(refusal)}$"):
            s.constant(value)
        for op in (lambda: x + value, lambda: value - x, lambda: x**value, lambda: x.arctan2(value)):
            with pytest.raises(TypeError):
                op()
        with pytest.raises(TypeError, match="outputs must be tracers or numbers"):
            s.compile([value])
        # No operand: the comparison is the other side's (numpy's) or identity.
        assert not isinstance(x == value, _vantu.Tracer)
    assert s.n_nodes() == nodes


def test_real_arrays_beside_complex_ones_still_gather(double):
    # numpy's own conversions keep working: object arrays, strings, None.
    s, x, p = double
    assert p.eval(numpy.array([1.5], dtype=object)) == [3.0]
    assert p.eval(["1.5"]) == [3.0]
    assert p.eval(("1.5",)) == [3.0]  # a tuple is one argument of numpy's, not its argument list
    assert numpy.isnan(p.eval([None])[0])


# -- Interrupts raised by number conversions propagate ---------------------------------


def raising(exc):
    class Raises:
        def __float__(self):
            raise exc("from __float__")

        def __index__(self):
            raise exc("from __index__")

    return Raises()


CONVERTING_CALLS = {
    "add": lambda s, x, p, v: x + v,
    "radd": lambda s, x, p, v: v + x,
    "pow": lambda s, x, p, v: x**v,
    "rpow": lambda s, x, p, v: v**x,
    "eq": lambda s, x, p, v: x == v,
    "lt": lambda s, x, p, v: x < v,
    "method": lambda s, x, p, v: x.arctan2(v),
    "power method": lambda s, x, p, v: x.power(v),
    "select": lambda s, x, p, v: _vantu.select(x, v, 1.0),
    "reduce": lambda s, x, p, v: _vantu.reduce("max", [x, v]),
    "constant": lambda s, x, p, v: s.constant(v),
    "compile": lambda s, x, p, v: s.compile([v]),
    "jacobian": lambda s, x, p, v: s.jacobian([x, v]),
    "eval": lambda s, x, p, v: p.eval(v),
    "eval list": lambda s, x, p, v: p.eval([v]),
    "eval_many": lambda s, x, p, v: p.eval_many((v,)),
    "dispatch": lambda s, x, p, v: vantu.jit(lambda a: a)(v),
}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", CONVERTING_CALLS.values(), ids=CONVERTING_CALLS.keys())
def test_interrupts_from_conversions_propagate(double, call, exc):
    s, x, p = double
    with pytest.raises(exc):
        call(s, x, p, raising(exc))


@pytest.mark.parametrize("call", ["add", "pow", "compile", "select"])
def test_ordinary_conversion_errors_still_mean_not_a_number(double, call):
    s, x, p = double
    with pytest.raises(TypeError):
        CONVERTING_CALLS[call](s, x, p, raising(ValueError))
    assert (x == raising(ValueError)) is False


# -- Absurd sizes are MemoryError, never the internal failure ---------------------------


@pytest.mark.parametrize("items", [2**60 - 1, 2**46], ids=["beyond-any-container", "beyond-the-address-space"])
def test_absurd_broadcast_sizes_are_memory_errors(double, items):
    s, x, p = double
    huge = numpy.broadcast_to(numpy.zeros(1), (items,))
    f = vantu.jit(lambda a: a.sum())
    for call in (lambda: p.eval(1.0, huge), lambda: p.eval_many(huge), lambda: f(huge), lambda: f.program(huge)):
        with pytest.raises(MemoryError):
            call()
    assert p.eval(1.5) == [3.0]


# The flat-list functions iterate their operands. A huge iterable is refused
# from its length before iterating, and one that hides its length is stopped
# when it passes what memory could hold; before, it was consumed item by item
# until the system killed the process.
@pytest.mark.parametrize(
    "call",
    [
        lambda x, huge: _vantu.matmul(huge, [x], 1),
        lambda x, huge: _vantu.matmul([x], huge, 1),
        lambda x, huge: _vantu.reduce("sum", huge),
        lambda x, huge: _vantu.solve(huge, [x]),
    ],
    ids=["matmul a", "matmul b", "reduce", "solve"],
)
def test_absurd_iterables_are_memory_errors(double, call):
    s, x, p = double
    with pytest.raises(MemoryError):
        call(x, numpy.broadcast_to(numpy.zeros(1), (2**46,)))
    assert p.eval(1.5) == [3.0]


# -- Unaligned float64 buffers ----------------------------------------------------------


def unaligned(values, step=1):
    """A float64 view of `values` one byte off 8-byte alignment (taking
    every `step`-th item), as packed records and file formats give them."""
    values = numpy.asarray(values, dtype=numpy.float64)
    raw = numpy.zeros(values.size * step * 8 + 1, numpy.uint8)[1:].view(numpy.float64)[::step]
    assert raw.ctypes.data % 8 != 0
    raw[...] = values
    return raw


def test_unaligned_arrays_are_read_and_written_bit_for_bit():
    s = _vantu.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x / y, (x * y).sin(), x - y])
    values = numpy.array([0.1, 3.0, -2.5, 1e-300, 7.0, numpy.nan])

    def raw(results):
        return numpy.array(results).tobytes()

    want_many = raw(p.eval_many(values))
    for step in (1, 3):
        src = unaligned(values, step)
        assert raw(p.eval_many(src)) == want_many
        assert raw(p.eval(src[:2])) == raw(p.eval(values[:2]))
        out = unaligned(numpy.zeros(9), step)
        assert p.eval_many(src, out=out) is out
        assert raw(out) == want_many
        out = unaligned(numpy.zeros(3), step)
        p.eval(src[2:4], out=out)
        assert raw(out) == raw(p.eval(values[2:4]))
    f = vantu.jit(lambda a: a * 2.0)
    assert f(unaligned(values)).tobytes() == (values * 2.0).tobytes()


# -- Module state: re-imports and sub-interpreters -----------------------------------


def test_objects_keep_working_after_a_reimport(in_thread, monkeypatch):
    old = _vantu
    s = old.Scope()
    t = s.input("x")
    method = t.sin
    program = s.compile([t * 2.0])
    monkeypatch.delitem(sys.modules, "_vantu")
    new = importlib.import_module("_vantu")
    assert new is not old and new.Tracer is not old.Tracer
    assert not hasattr(new, "Method")
    # Objects of the first import, among themselves.
    assert (t + 1).expr() == "(1.0 + x)"
    assert type(t * t) is old.Tracer and type(t.cos) is type(method)
    assert s.gradient(t * t).eval(3.0) == [6.0]
    assert method().expr() == "sin(x)" and program.eval(2.0) == [4.0]
    failure = in_thread(lambda: t + 1)
    assert isinstance(failure, old.InternalError) and not isinstance(failure, new.InternalError)
    # And beside the objects of the second.
    s2 = new.Scope()
    u = s2.input("y")
    assert new.select(t, 1.0, 2.0).expr() == "select(x, 1.0, 2.0)"
    assert old.reduce("sum", [u, 1.0]).expr() == "sum(1.0, y)"
    with pytest.raises(ValueError, match="tracers from different scopes"):
        t + u
    with pytest.raises(ValueError, match="tracers from different scopes"):
        s2.gradient(t)

    class Twice(new.Dispatch):
        def _trace(self, shapes):
            return program, None  # a program of the first import

    assert Twice()(1.5) == 3.0
    assert isinstance(in_thread(lambda: u + 1), new.InternalError)


SUB_INTERPRETER = '''
import math
import _xxsubinterpreters as interpreters
import _vantu

s = _vantu.Scope()
x = s.input()
inner = interpreters.create()
interpreters.run_string(inner, """
import math, _vantu
s = _vantu.Scope()
x = s.input()
assert s.compile([(x * x).sin()]).eval(0.5) == [math.sin(0.25)]
assert s.gradient(x * x).eval(3.0) == [6.0] and type(x.sin) is not _vantu.Tracer
""")
interpreters.destroy(inner)
assert (x + 1).expr() == "(1.0 + in0)" and s.gradient(x.sin()).eval(0.0) == [1.0]
print("ok")
'''


def test_sub_interpreters_keep_their_own_classes(child_python):
    done = child_python(SUB_INTERPRETER)
    if "No module named '_xxsubinterpreters'" in done.stderr:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


# -- Interpreter exit with evaluations running in daemon threads ----------------------

EXIT_PROGRAMS = """
import threading, time
import numpy, _vantu, vantu

s = _vantu.Scope()
x = s.input()
small = s.compile([x * 2.0])
y = x
for _ in range(300):
    y = (y * 1.0001).sin()
large = s.compile([y])
assert large.n_ops >= 256

def deep(v):
    for _ in range(300):
        v = numpy.sin(v * 1.0001)
    return v

compiled = vantu.jit(deep)

class Slow:
    # A conversion running Python code: the thread can be ended inside it.
    def __float__(self):
        return sum(range(50)) / 1e3
"""

EXIT_LOOPS = {
    "eval_many": "small.eval_many([0.5] * 2000)",
    "large eval_many": "small.eval_many(numpy.zeros(50000))",
    "large eval": "large.eval(0.5)",
    "dispatch": "compiled(0.5)",
    "python conversion": "small.eval([Slow()])",
    "tracing": "t = t * Slow() + 1.0",
}


@pytest.mark.parametrize("loop", EXIT_LOOPS.values(), ids=EXIT_LOOPS.keys())
def test_interpreter_exit_with_busy_daemon_threads_is_clean(child_python, loop):
    # At exit CPython ends a daemon thread that asks for the interpreter
    # lock back by unwinding its stack; that unwind must pass through.
    code = EXIT_PROGRAMS + f"""
def work():
    t = _vantu.Scope().input()
    while True:
        {loop}

for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""
    for _ in range(1 if EMULATED else 2):
        done = child_python(code)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


# -- fork() while another thread runs a pooled batch --------------------------------

FORK_WHILE_BUSY = """
import os, shutil, subprocess, sys, threading, time, warnings
import numpy, _vantu

warnings.simplefilter("ignore", DeprecationWarning)  # newer interpreters warn of fork with threads

s = _vantu.Scope()
x = s.input()
p = s.compile([x * 2.0 + 1.0])
batch = numpy.arange(20000.0)  # large enough to run on the thread pool
want = (batch * 2.0 + 1.0).tolist()

def work():
    while True:
        p.eval_many(batch)

threading.Thread(target=work, daemon=True).start()
stuck = wrong = 0
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if p.eval_many(batch) == want else 1)
    for _ in range(DEADLINE * 100):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            wrong += os.waitstatus_to_exitcode(status) != 0
            break
        time.sleep(0.01)
    else:
        # Where a debugger is at hand, the stuck child's native stacks go to
        # stderr, so that a rare hang reports where it waits.
        if shutil.which("gdb"):
            bt = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                capture_output=True, text=True, timeout=120)
            sys.stderr.write((bt.stdout + bt.stderr)[-20000:])
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        stuck += 1
print(stuck, wrong)
"""


@pytest.mark.skipif(EMULATED, reason="qemu-user cannot fork a process whose threads are running")
def test_fork_while_a_pooled_batch_runs(child_python):
    # Each child inherits the pool's locks mid-use; it must start a fresh
    # pool instead of waiting on them (a stuck child is killed after a
    # deadline).
    done = child_python("DEADLINE = 10\n" + FORK_WHILE_BUSY, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0 0\n", "")
