"""Bounding the threads of evaluations: vantu.threads."""

import os
import struct
import threading

import numpy
import pytest

import _vantu
import vantu


def bits(a):
    a = numpy.ascontiguousarray(a, dtype=numpy.float64)
    return list(struct.unpack(f"<{a.size}Q", a.tobytes()))


@pytest.fixture(scope="module")
def program():
    s = _vantu.Scope()
    x, y = s.input("x"), s.input("y")
    p = s.compile([(x * y).sin() + y.exp(), x.atan2(y)])
    p.compile_native()
    return p


def test_bounded_calls_give_the_same_bits(program):
    batch = numpy.linspace(-3.0, 3.0, 2 * 50_000)
    want = bits(program.eval_many(batch))
    out = numpy.empty((50_000, 2))
    for n in (1, 2, 3, 10**30):
        with vantu.threads(n):
            assert bits(program.eval_many(batch)) == want
            assert program.eval_many(batch, out) is out and bits(out) == want


def test_the_bound_is_the_calling_threads_and_is_restored(program):
    assert _vantu._set_thread_limit(None) is None
    seen = []
    with vantu.threads(2):
        with vantu.threads(1):
            t = threading.Thread(target=lambda: seen.append(_vantu._set_thread_limit(None)))
            t.start()
            t.join()
            assert _vantu._set_thread_limit(1) == 1
        assert _vantu._set_thread_limit(2) == 2
        with pytest.raises(RuntimeError), vantu.threads(1):
            raise RuntimeError
        assert _vantu._set_thread_limit(2) == 2
    assert _vantu._set_thread_limit(None) is None
    assert seen == [None]


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, "threads must be at least 1, got 0"),
        (-3, ValueError, "threads must be at least 1, got -3"),
        (1.5, TypeError, "threads() argument 'n' must be int or None, not float"),
        (True, TypeError, "threads() argument 'n' must be int or None, not bool"),
    ],
)
def test_bad_bounds(value, error, message):
    with pytest.raises(error) as info, vantu.threads(value):
        pass
    assert str(info.value) == message
    # The module's own check refuses the same values.
    with pytest.raises(error):
        _vantu._set_thread_limit(value)
    assert _vantu._set_thread_limit(None) is None


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(
    os.environ.get("VANTU_TEST_EMULATED") == "1", reason="qemu-user cannot fork a process whose threads are running"
)
def test_a_forked_child_keeps_the_bound_and_evaluates(program, child_python):
    # The child inherits the forking thread's bound and runs its batches,
    # bounded, on a pool of its own.
    code = """
import os, numpy, _vantu, vantu
s = _vantu.Scope(); x = s.input("x")
p = s.compile([x.sin()]); p.compile_native()
batch = numpy.linspace(0.0, 1.0, 100_000)
want = p.eval_many(batch)
with vantu.threads(1):
    pid = os.fork()
    if pid == 0:
        ok = _vantu._set_thread_limit(1) == 1 and (numpy.asarray(p.eval_many(batch)) == numpy.asarray(want)).all()
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    assert child_python(code).stdout.strip() == "0"
