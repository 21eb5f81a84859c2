"""What a traced function shows of itself: its programs, its cache, its traces."""

import logging

import numpy
import pytest

import vantu


def counted(calls):
    def f(x, y):
        calls.append(1)
        return numpy.sin(x) * y

    return f


@pytest.mark.parametrize("make", [vantu.jit, vantu.grad, lambda fn: vantu.jacobian(fn, sparse=True)])
def test_program_cache_size_and_clear(make):
    calls = []
    f = make(lambda x, y: counted(calls)(x, y).sum() if make is vantu.grad else counted(calls)(x, y))
    x = numpy.arange(3.0)
    p = f.program(x, 2.0)
    assert calls == [1] and f.cache_size() == 1
    assert p.n_ops > 0 and "Unary(" in p.dump()
    # program() traced without evaluating; the call reuses that program.
    f(x, 2.0)
    assert calls == [1] and f.program(x, 2.0) is p
    f(numpy.arange(4.0), 2.0)
    assert f.cache_size() == 2
    f.cache_clear()
    assert f.cache_size() == 0
    f(x, 2.0)
    assert calls == [1, 1, 1] and f.cache_size() == 1


def test_each_new_trace_logs_one_line(caplog):
    f = vantu.jit(lambda x: x * 2.0)
    with caplog.at_level(logging.DEBUG, logger="vantu"):
        f(numpy.zeros(2))
        f(numpy.ones(2))
        f(1.0)
    lines = [r.getMessage() for r in caplog.records if r.name == "vantu"]
    assert len(lines) == 2
    assert "(2,)" in lines[0] and "(0 cached)" in lines[0]
    assert "None" in lines[1] and "(1 cached)" in lines[1]


def test_no_log_line_unless_asked(caplog):
    with caplog.at_level(logging.WARNING, logger="vantu"):
        vantu.jit(lambda x: x + 1.0)(numpy.zeros(3))
    assert not [r for r in caplog.records if r.name == "vantu"]


def test_sparse_values_fill_a_callers_array_with_the_shared_pattern():
    h = vantu.hessian(lambda x: (x[1:] * x[:-1]).sum() + (x**3).sum(), sparse=True)
    x = numpy.arange(4.0)
    first = h(x)
    again = h(x + 1.0)
    # One pattern per program: the index arrays are the same objects.
    assert again.rows is first.rows and again.cols is first.cols
    p = h.program(x)
    assert list(p.pattern[0]) == first.rows.tolist() and list(p.pattern[1]) == first.cols.tolist()
    buf = numpy.empty(len(first.values))
    assert p.eval(x + 1.0, out=buf) is buf
    numpy.testing.assert_array_equal(buf, again.values)
