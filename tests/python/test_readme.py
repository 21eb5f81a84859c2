"""The README's Python examples run as written.

Blocks under one heading share a namespace (a later block may use an earlier
one's names), and every ``# -> value`` comment is checked against the repr of
the expression before it.
"""

import pathlib
import re

import pytest

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
SECTIONS = [
    (title, blocks)
    for title, body in re.findall(r"^## (.+?)\n(.*?)(?=^## |\Z)", README, re.S | re.M)
    if (blocks := re.findall(r"```python\n(.*?)```", body, re.S))
]


def _run(block, env):
    """Runs `block` in `env`; returns how many ``# ->`` results it checked."""
    checked = 0
    pending = []
    for line in block.splitlines():
        code, _, expect = line.partition("# ->")
        if not expect:
            pending.append(line)
            continue
        exec("\n".join(pending), env)
        pending = []
        want = expect.split("  (")[0]
        assert repr(eval(code, env)).replace(" ", "") == want.replace(" ", ""), line
        checked += 1
    exec("\n".join(pending), env)
    return checked


@pytest.mark.parametrize("title, blocks", SECTIONS, ids=[t for t, _ in SECTIONS])
def test_readme_section_runs(title, blocks):
    if any("from scipy" in b or "import scipy" in b for b in blocks):
        pytest.importorskip("scipy")  # an optional dependency
    if any("import dask" in b for b in blocks):
        pytest.importorskip("dask.array")  # an optional dependency
    env = {}
    for block in blocks:
        _run(block, env)


def test_readme_results_are_checked():
    # The worked examples state their results; a README edit that drops the
    # markers would silently stop checking them.
    total = sum(block.count("# ->") for _, blocks in SECTIONS for block in blocks)
    assert total >= 6
