"""Keeps scikit-build-core's build directories across pip's isolated builds
(see vantu_backend.py); no dependency beyond the standard library."""

import json
import os
from pathlib import Path


def adopt_build_dirs(source_dir, skbuild_dir):
    """Points the record (``.skbuild-info.json``) of every build directory
    under `source_dir`/build that was made from that source tree at
    `skbuild_dir`, the scikit-build-core package of this run, so that it
    keeps the directory instead of clearing it. A record of another tree,
    or one that does not parse, is left alone (scikit-build-core then starts
    that directory afresh). Returns the records it changed."""
    source_dir = Path(source_dir).resolve()
    changed = []
    for info_path in sorted((source_dir / "build").glob("*/.skbuild-info.json")):
        try:
            info = json.loads(info_path.read_text(encoding="utf-8"))
            same_tree = Path(info["source_dir"]) == source_dir
            moved = Path(info["skbuild_path"]) != Path(skbuild_dir)
        except (OSError, ValueError, KeyError, TypeError):
            continue
        if same_tree and moved:
            info["skbuild_path"] = os.fspath(skbuild_dir)
            tmp = info_path.with_name(info_path.name + ".tmp")
            tmp.write_text(json.dumps(info, indent=2), encoding="utf-8")
            os.replace(tmp, info_path)
            changed.append(info_path)
    return changed
