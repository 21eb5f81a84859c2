"""The package's build backend: scikit-build-core, keeping the build directory
across pip's isolated builds.

pip builds each install in a new isolated environment, and scikit-build-core
records where it ran from (``.skbuild-info.json`` in the build directory).
When that place differs, it deletes ``CMakeCache.txt`` and ``CMakeFiles/``,
and with them every object file, so a second ``pip install .`` compiled the
whole extension again. This project's configuration takes nothing from the
build environment beyond what scikit-build-core passes on every run (the
interpreter, the cmake and ninja it found), so before each build the record
is pointed at the running scikit-build-core: CMake then reconfigures the
existing build directory, and ninja recompiles only what changed.
"""

from pathlib import Path

import scikit_build_core
from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403  (the hooks pip calls)

from build_dirs import adopt_build_dirs

__all__ = list(_backend.__all__)

_SOURCE_DIR = Path(__file__).resolve().parents[2]
_SKBUILD_DIR = Path(scikit_build_core.__file__).parent.resolve()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    adopt_build_dirs(_SOURCE_DIR, _SKBUILD_DIR)
    return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    adopt_build_dirs(_SOURCE_DIR, _SKBUILD_DIR)
    return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
