"""The coefficient header of the elementary functions is the output of its
generator: rerunning tools/gen_math_coefficients.py reproduces it exactly."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mpmath")

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.slow_under_emulation
def test_generated_header_is_current():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_math_coefficients.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
