"""The built extension imports no C math function for the catalogue's
operations: they all come from the system's own elementary functions, which
give the same bits on every CPU and architecture. Read from the module's
dynamic symbol table, and from the core archive beside it (the C++ test
binary's core) where the build left one. Only the exact functions (floor,
ceil, trunc, round, fabs, sqrt) may still come from the C library."""

import pathlib
import shutil
import subprocess

import pytest

from vantu import _vantu

# The C functions the catalogue's operations name, and the relatives a
# compiler could substitute for them.
LIBM = {
    "sin", "cos", "tan", "sinh", "cosh", "tanh", "asin", "acos", "atan", "asinh", "acosh", "atanh",
    "exp", "expm1", "exp2", "exp10", "log", "log2", "log10", "log1p", "cbrt", "erf", "erfc",
    "lgamma", "lgamma_r", "tgamma", "gamma", "pow", "fmod", "atan2", "hypot", "sincos",
}


def imported_math(nm_args):
    """The C math functions among the undefined symbols nm lists."""
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    result = subprocess.run(["nm", *nm_args], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"nm cannot read the file here: {result.stderr.strip()}")
    found = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        if not fields or fields[0] != "U" and (len(fields) < 2 or fields[-2] != "U"):
            continue
        name = fields[-1].split("@")[0]
        base = name.lstrip("_").removesuffix("_finite")
        if name in LIBM or (name.startswith("__") and base in LIBM):
            found.add(name)
    return found


def test_extension_imports_no_c_math_function():
    assert imported_math(["-D", "--undefined-only", _vantu.__file__]) == set()


def test_core_archive_calls_no_c_math_function():
    archive = pathlib.Path(_vantu.__file__).parent / "libvantu_core.a"
    if not archive.exists():
        pytest.skip("no core archive beside the extension")
    assert imported_math(["--undefined-only", str(archive)]) == set()


def test_the_check_sees_an_import():
    """The reading works: the C++ test binary's own comparisons do import some."""
    binary = pathlib.Path(_vantu.__file__).parent / "vantu_tests"
    if not binary.exists():
        pytest.skip("no C++ test binary beside the extension")
    assert imported_math(["-D", "--undefined-only", str(binary)]) & {"sin", "cos", "exp", "log"}
