"""The build backend keeps build directories across pip's isolated builds."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "build_backend"))
from build_dirs import adopt_build_dirs  # noqa: E402


def record(path, source_dir, skbuild_path):
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"source_dir": str(source_dir), "skbuild_path": skbuild_path, "skbuild_version": "1"}))


@pytest.mark.parametrize(
    "recorded, adopted",
    [
        # A build of this tree from an isolated environment that is gone.
        (lambda src: (src, "/tmp/pip-build-env-old/scikit_build_core"), True),
        # Already this run's scikit-build-core: nothing to write.
        (lambda src: (src, "/env/scikit_build_core"), False),
        # A build directory copied from another tree starts afresh.
        (lambda src: (src.parent / "other", "/tmp/pip-build-env-old/scikit_build_core"), False),
    ],
    ids=["moved-environment", "same-environment", "other-tree"],
)
def test_only_records_of_this_tree_are_adopted(tmp_path, recorded, adopted):
    src = tmp_path / "src"
    info = src / "build" / "cp311-linux" / ".skbuild-info.json"
    source_dir, skbuild_path = recorded(src)
    record(info, source_dir, skbuild_path)
    changed = adopt_build_dirs(src, pathlib.Path("/env/scikit_build_core"))
    assert changed == ([info] if adopted else [])
    data = json.loads(info.read_text())
    assert data["skbuild_path"] == ("/env/scikit_build_core" if adopted else skbuild_path)
    assert data["skbuild_version"] == "1" and data["source_dir"] == str(source_dir)


@pytest.mark.parametrize("text", ["", "{not json", "[]", '{"source_dir": "x"}'])
def test_unreadable_records_are_left_to_scikit_build_core(tmp_path, text):
    info = tmp_path / "build" / "tag" / ".skbuild-info.json"
    info.parent.mkdir(parents=True)
    info.write_text(text)
    assert adopt_build_dirs(tmp_path, pathlib.Path("/env")) == []
    assert info.read_text() == text


def test_a_tree_without_builds_is_fine(tmp_path):
    assert adopt_build_dirs(tmp_path, pathlib.Path("/env")) == []
