"""Programs as bytes: to_bytes/from_bytes, pickle and copy, files, and the
loader as a trust boundary."""

import copy
import pathlib
import math
import pickle
import struct

import numpy
import pytest
from hypothesis import given, settings, strategies as st

import _vantu
import vantu

needs_native = pytest.mark.needs_native


def bits(values):
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values]


def kernels_program():
    """A program with every instruction family: scalars, reductions, a
    Gemv with an accumulator, a Gemm and solves."""
    s = _vantu.Scope()
    xs = [s.input(f"x{i}") for i in range(6)]
    a, b, c, d = xs[:4]
    m = [xs[i % 6] * (i + 1.0) for i in range(36)]
    gemv = _vantu.matmul(m[:24], xs[:3], 1)
    outputs = (
        [a.sin() * b + c, a ** -3, a.atan2(b), _vantu.select(a > b, c, d), -0.0 * a, a / 0.0]
        + [_vantu.reduce(op, [a, b, c, d]) for op in ("sum", "product", "min", "max")]
        + [b - v for v in gemv]
        + _vantu.matmul(m[:12], m[12:24], 3)
        + _vantu.solve([a, b, c, d + 5.0], [1.0, b])
        + _vantu.solve([xs[(i * 7) % 6] + (10.0 if i % 6 == 0 else 0.0) for i in range(25)], xs[:5])
        + [xs[5], 2.5]
    )
    return s.compile(outputs)


def sparse_program():
    s = _vantu.Scope()
    xs = [s.input(f"x{i}") for i in range(4)]
    return s.sparse_jacobian([xs[0] * xs[1], xs[2].exp(), xs[3] - xs[0]])


INPUTS = [0.5, -1.25, 3.0, 2.0, 0.75, -4.0]


def same_program(p, q):
    assert q.dump() == p.dump()
    assert (q.n_inputs, q.n_outputs, q.n_ops, q.pattern) == (p.n_inputs, p.n_outputs, p.n_ops, p.pattern)
    values = INPUTS[: p.n_inputs]
    assert bits(q.eval(values)) == bits(p.eval(values))
    assert q.to_bytes() == p.to_bytes()


ROUND_TRIPS = {
    "bytes": lambda p: _vantu.Program.from_bytes(p.to_bytes()),
    "bytearray": lambda p: _vantu.Program.from_bytes(bytearray(p.to_bytes())),
    "memoryview": lambda p: _vantu.Program.from_bytes(memoryview(p.to_bytes())),
    "pickle": lambda p: pickle.loads(pickle.dumps(p)),
    "pickle-0": lambda p: pickle.loads(pickle.dumps(p, protocol=0)),
    "copy": copy.copy,
    "deepcopy": lambda p: copy.deepcopy([p, p])[1],
}


@pytest.mark.parametrize("build", [kernels_program, sparse_program], ids=["kernels", "sparse"])
@pytest.mark.parametrize("how", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trips_keep_listing_and_bits(build, how):
    p = build()
    q = how(p)
    assert q is not p and type(q) is _vantu.Program
    same_program(p, q)
    assert not q.is_native


@needs_native
@pytest.mark.parametrize("how", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_native_programs_load_native(how):
    p = kernels_program()
    interpreted = p.eval(INPUTS)
    p.compile_native()
    q = how(p)
    assert q.is_native
    assert bits(q.eval(INPUTS)) == bits(interpreted)
    batch = numpy.linspace(-2.0, 2.0, 600)
    assert bits(q.eval_many(batch)) == bits(p.eval_many(batch))


def test_save_and_load_program(tmp_path):
    p = sparse_program()
    path = tmp_path / "jac.vantu"
    assert p.save(path) is None
    q = vantu.load_program(path)
    same_program(p, q)
    assert path.read_bytes() == p.to_bytes()
    # str paths too, and an unwritable place reports the OS error.
    p.save(str(path))
    same_program(p, vantu.load_program(str(path)))
    with pytest.raises(FileNotFoundError):
        p.save(tmp_path / "missing" / "x.vantu")
    (tmp_path / "junk").write_bytes(b"not a program")
    with pytest.raises(ValueError, match=r"^invalid program data: not a program \(bad magic\)$"):
        vantu.load_program(tmp_path / "junk")


def test_the_format_is_little_endian_and_versioned():
    data = kernels_program().to_bytes()
    assert data[:8] == b"VANTUPRG"
    version, flags, n_inputs = struct.unpack_from("<IIQ", data, 8)
    assert (version, flags, n_inputs) == (1, 0, 6)
    assert struct.unpack_from("<I", sparse_program().to_bytes(), 12)[0] == 2  # the pattern flag


@pytest.mark.parametrize(
    "data, why",
    [
        (b"", "not a program (bad magic)"),
        (b"VANTUPRG", "truncated header"),
        (b"VANTUPRG" + struct.pack("<II", 9, 0) + bytes(72), "unsupported format version"),
        (b"VANTUPRG" + struct.pack("<II", 1, 8) + bytes(72), "unknown flags"),
        # A count far past the bytes given is refused before anything is
        # allocated for it.
        (b"VANTUPRG" + struct.pack("<IIQQQQQ", 1, 0, 0, 0, 0, 0, 2**61) + bytes(32), "length does not match the header"),
        (b"VANTUPRG" + struct.pack("<IIQQ", 1, 0, 0, 2**40) + bytes(56), "work array larger than the limit"),
    ],
    ids=["empty", "truncated", "version", "flags", "huge-count", "huge-slots"],
)
def test_bad_bytes_raise_value_error(data, why):
    with pytest.raises(ValueError) as info:
        _vantu.Program.from_bytes(data)
    assert str(info.value) == "invalid program data: " + why


def test_from_bytes_wants_a_bytes_like_object():
    with pytest.raises(TypeError, match=r"^from_bytes\(\) argument 'data' must be a bytes-like object, not str$"):
        _vantu.Program.from_bytes("VANTUPRG")
    with pytest.raises(TypeError):
        _vantu.Program()


VALID = [kernels_program().to_bytes(), sparse_program().to_bytes()]


def load_or_refuse(data):
    """Loads `data`; a refusal must be the fixed ValueError, and a program
    that loads must evaluate (never the internal failure, never a crash)."""
    try:
        p = _vantu.Program.from_bytes(data)
    except ValueError as e:
        assert str(e).startswith("invalid program data: ")
        return
    p.dump()
    values = p.eval(INPUTS[: p.n_inputs] + [0.0] * max(0, p.n_inputs - len(INPUTS)))
    assert len(values) == p.n_outputs
    assert all(isinstance(v, float) for v in values)


@settings(max_examples=300, deadline=None)
@given(
    which=st.sampled_from(range(len(VALID))),
    edits=st.lists(
        st.tuples(st.integers(8, 10**6), st.sampled_from(["byte", "u32"]), st.integers(0, 2**32 - 1)),
        min_size=1,
        max_size=4,
    ),
)
def test_mutated_bytes_load_or_raise_value_error(which, edits):
    data = bytearray(VALID[which])
    for at, kind, value in edits:
        at %= len(data)
        if kind == "byte":
            data[at] = value & 0xFF
        elif at + 4 <= len(data):
            data[at : at + 4] = struct.pack("<I", value)
    load_or_refuse(bytes(data))


@settings(max_examples=100, deadline=None)
@given(which=st.sampled_from(range(len(VALID))), cut=st.integers(0, 10**6))
def test_truncated_bytes_raise_value_error(which, cut):
    data = VALID[which]
    with pytest.raises(ValueError, match="^invalid program data: "):
        _vantu.Program.from_bytes(data[: cut % len(data)])


@settings(max_examples=200, deadline=None)
@given(body=st.binary(max_size=300), header=st.booleans())
def test_random_bytes_load_or_raise_value_error(body, header):
    load_or_refuse((VALID[0][:88] if header else b"VANTUPRG") + body)


def test_a_loaded_program_evaluates_like_the_original_on_nan_and_infinities():
    p = kernels_program()
    q = pickle.loads(pickle.dumps(p))
    for x in (math.nan, math.inf, -math.inf, -0.0):
        values = [x] + INPUTS[1:]
        got, want = q.eval(values), p.eval(values)
        assert [math.isnan(v) for v in got] == [math.isnan(v) for v in want]
        assert [b for b, v in zip(bits(got), got) if not math.isnan(v)] == [
            b for b, v in zip(bits(want), want) if not math.isnan(v)
        ]


# A program saved by this format's first version, and its outputs on INPUTS:
# every machine and architecture loads it to the same bytes and bits.
SAVED = pathlib.Path(__file__).resolve().parents[1] / "data" / "program_v1.vantu"
SAVED_OUTPUTS = [
    0x400334ABADD44712, 0x4020000000000000, 0x400616B466D73D60, 0x4008000000000000, 0x0, 0x7FF0000000000000,
    0x4011000000000000, 0xC00E000000000000, 0xBFF4000000000000, 0x4008000000000000, 0xC03FA00000000000,
    0x4051DC0000000000, 0xC058200000000000, 0x4061E20000000000, 0xC0642C0000000000, 0x406AD60000000000,
    0xC06C480000000000, 0x4071E50000000000, 0x40768C0000000000, 0xC05FE80000000000, 0x3FF8000000000000,
    0xC091F98000000000, 0xC083BD0000000000, 0x40A80A8000000000, 0xC093088000000000, 0xC0938F0000000000,
    0x40B326C000000000, 0x3FE8000000000000, 0xBFE0000000000000, 0xBFBBA6D9AC49F3B4, 0xBFD23BC514BB2D9B,
    0x3FC2BD911E76DEBD, 0x3FD46B1A408E84D0, 0x3FD120F3CF6113F9, 0xC010000000000000, 0x4004000000000000,
]  # fmt: skip


def test_saved_bytes_load_to_the_same_bits_everywhere():
    p = vantu.load_program(SAVED)
    assert p.to_bytes() == SAVED.read_bytes()
    assert bits(p.eval(INPUTS)) == SAVED_OUTPUTS
    try:
        p.compile_native()
    except ValueError:  # a machine without a native target
        pass
    assert bits(p.eval(INPUTS)) == SAVED_OUTPUTS
    assert bits(p.eval_many(INPUTS * 3)) == SAVED_OUTPUTS * 3
