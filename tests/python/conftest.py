"""Suite-wide settings: the AArch64 emulated pass and the hypothesis profiles.

tools/arm64/run-tests.sh runs this suite on an emulated arm64 interpreter and
sets VANTU_TEST_EMULATED=1. Emulation is some ten times slower, so there:
- tests marked ``slow_under_emulation`` are skipped. Use the mark only for
  tests whose cost is volume (long loops, big sizes, thread hammering), never
  for a bit-exactness test: those must run on both architectures;
- hypothesis keeps its example counts but drops its per-example deadline,
  which would otherwise fail healthy tests on timing alone.

Tests that execute generated machine code take the ``needs_native`` mark and
are skipped on machines without a native target; on x86-64 and AArch64
(natively or under emulation) they run.

Tests that need a fresh interpreter (exit, fork) run one through the
``child_python`` fixture: the running interpreter, or under emulation the
command in VANTU_TEST_PYTHON (the emulator with the arm64 interpreter).
"""

import gc
import math
import os
import platform
import shlex
import subprocess
import sys
import threading

import numpy
import pytest

EMULATED = os.environ.get("VANTU_TEST_EMULATED") == "1"
# Machines with a native code target.
NATIVE = platform.machine().lower() in ("aarch64", "arm64", "x86_64", "amd64")

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # hypothesis is a test extra; suites without it still run
    settings = None
else:
    settings.register_profile(
        "emulated", deadline=None, suppress_health_check=[HealthCheck.too_slow]
    )
    if EMULATED:
        settings.load_profile("emulated")


def pytest_addoption(parser):
    parser.addoption(
        "--regen-golden",
        action="store_true",
        default=False,
        help="rewrite the golden listings under tests/golden/ instead of comparing against them",
    )


@pytest.fixture
def regen_golden(request):
    """Whether the run rewrites golden files (``--regen-golden``)."""
    return request.config.getoption("--regen-golden")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "slow_under_emulation: skipped in the emulated AArch64 pass (volume only, never bit-exactness)",
    )
    config.addinivalue_line(
        "markers", "needs_native: runs only where native code runs (x86-64 or AArch64, native or emulated)"
    )


def pytest_report_header(config):
    where = "emulated" if EMULATED else "native"
    return f"vantu: {platform.machine()} ({where})"


def pytest_collection_modifyitems(config, items):
    slow = pytest.mark.skip(reason="slow under emulation (VANTU_TEST_EMULATED=1)")
    no_target = pytest.mark.skip(reason="needs a native target")
    for item in items:
        if EMULATED and "slow_under_emulation" in item.keywords:
            item.add_marker(slow)
        if not NATIVE and "needs_native" in item.keywords:
            item.add_marker(no_target)


@pytest.fixture
def seen_inside_unlocked():
    """Whether another thread ever runs while `call` is inside the module.

    `call(out)` must fill the float64 array `out` completely. A watcher
    thread looks for a moment when the caller is inside `call` while `out`
    still holds its NaN marks: with the interpreter lock held for the whole
    call that moment cannot be observed (the watcher only runs before the
    call or after `out` is filled). Tries up to `rounds` calls and returns
    whether the moment was seen; `out` is filled when it returns.
    """

    def run(call, out, rounds):
        state = {"inside": False}
        seen = threading.Event()
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                if state["inside"] and math.isnan(out[-1]):
                    seen.set()
                    return

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            for _ in range(rounds):
                out.fill(math.nan)
                state["inside"] = True
                call(out)
                state["inside"] = False
                if seen.is_set():
                    break
        finally:
            stop.set()
            watcher.join()
        assert not numpy.isnan(out).any()
        return seen.is_set()

    return run


@pytest.fixture(autouse=True, scope="module")
def collect_cycles_on_the_main_thread():
    """Frees the tracing objects that a module's tests left in reference
    cycles (tracebacks of expected errors hold their frames) at the module's
    end, on the thread that made them. A collection that happened to run on
    a thread a later test started would leak their graphs, with a warning."""
    yield
    gc.collect()


@pytest.fixture
def child_python():
    """Runs `code` in a new interpreter with this one's import path; returns
    the finished process (stdout and stderr as text). A child that outlives
    `timeout` seconds is killed and fails the test."""
    command = shlex.split(os.environ.get("VANTU_TEST_PYTHON", "")) or [sys.executable]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(code, timeout=60):
        if EMULATED:
            timeout *= 10
        try:
            return subprocess.run(
                command + ["-c", code], env=env, capture_output=True, text=True, timeout=timeout
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child interpreter did not finish within {timeout} s")

    return run


@pytest.fixture
def in_thread():
    """Runs fn on a new thread; returns the exception it raised (without its
    traceback, whose frames would keep fn's tracing objects in a cycle that
    the collector might free on another thread), or None."""

    def run(fn):
        caught = []

        def body():
            try:
                fn()
            except BaseException as e:  # noqa: B902  (the internal failure is a BaseException)
                caught.append(e.with_traceback(None))

        th = threading.Thread(target=body)
        th.start()
        th.join()
        return caught[0] if caught else None

    return run


def assert_trees(got, want, leaf_check):
    """`got` has the tree structure of `want` (dicts, tuples, lists, each of
    the same type), and `leaf_check(got_leaf, want_leaf)` holds leaf by leaf."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and sorted(got) == sorted(want)
        for k in want:
            assert_trees(got[k], want[k], leaf_check)
    elif isinstance(want, (tuple, list)):
        assert type(got) is type(want) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_trees(g, w, leaf_check)
    else:
        leaf_check(got, want)
