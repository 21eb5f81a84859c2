"""Programs as files: ``Program.save(path)`` writes one, ``load_program(path)``
reads it back.

The file holds ``Program.to_bytes()``: a versioned little-endian binary form
that is the same on every machine, so a program saved on one machine loads
with the same listing and the same bits on any other. Native code is never
stored; a program that was native is compiled natively again, at once, when
it is loaded (on a machine without a native target the interpreter runs it,
with the same bits). Loading checks every field before building anything;
bytes that are no valid program raise ``ValueError("invalid program data:
...")``. Pickling a ``Program`` goes through the same form.
"""

import os

import _vantu


def load_program(path: "str | os.PathLike[str]") -> _vantu.Program:
    """The program that ``Program.save`` wrote to the file ``path``."""
    with open(path, "rb") as f:
        return _vantu.Program.from_bytes(f.read())
