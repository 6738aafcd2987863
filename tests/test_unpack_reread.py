"""unpack of a bytes object keeps long containers of scalars as where they lie and reads them
again when it makes their objects; unpackf (a mapping that may change) keeps every element as
read. Both must give the same values, the same sharing of cached texts, the same end offset and
the same failures."""

import math
import os
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillbin
from wire import raw_float, varint

SETTINGS = {"compact": (268435455.0, 100), "fast": (0.0, 0)}
LIST = b"\x0e"


def shape(value, seen=None):
    """Types, values (floats by their bits) and which texts are one object, as plain data."""
    seen = {} if seen is None else seen
    if isinstance(value, float):
        return ("float", struct.pack(">d", value))
    if isinstance(value, str):
        return ("str", value, seen.setdefault(id(value), len(seen)))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(v, seen) for v in value])
    if isinstance(value, (set, frozenset)):
        return (type(value).__name__, sorted(repr(shape(v)) for v in value))
    if isinstance(value, dict):
        return ("dict", [(shape(k, seen), shape(v, seen)) for k, v in value.items()])
    return (type(value).__name__, value)


@pytest.fixture
def both_readings(tmp_path):
    """Reads a stream with unpack and with unpackf: each as ("ok", shape, end) or ("error", class, message)."""

    def outcome(call):
        try:
            value, end = call()
        except Exception as err:  # noqa: BLE001 - the failure is what is compared
            return ("error", type(err), str(err))
        return ("ok", shape(value), end)

    def read(data):
        path = tmp_path / "stream"
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        try:
            mapped = outcome(lambda: quillbin.unpackf(fd, 1, 0))
        finally:
            os.close(fd)
        return outcome(lambda: quillbin.unpack(data, 1, 0)), mapped

    return read


FILLER = [f"w{i:03d}" for i in range(300)]
CASES = {
    "none, bools, zeros and small ints": [None, True, False, 0, 0.0, 1, 2, 100, 1000, -1] * 3,
    "ints of every varint length": [(-1) ** i * (1 << (7 * (i % 10))) + i for i in range(40)],
    "ints past the cache, then references": list(range(1000, 1300)) + [1000, 1254, 1299],
    "floats past the cache, then references": [i / 7 for i in range(300)] + [0 / 7, 254 / 7, -0.0],
    "floats with few decimals": [round(i * 1.37 - 50, 2) for i in range(60)],
    "float specials": [math.inf, -math.inf, math.nan, -0.0, 5e-324, 1.7976931348623157e308] * 3,
    "texts filling the cache, then literals": FILLER + FILLER[:20],
    "texts not ASCII among ASCII ones": ["é", "ab", "日本", "ab", "x" * 40, "ü" * 20] * 4,
    "long texts and bytes": ["y" * 300, b"raw", b"", "z" * 70, b"\x00" * 100] * 4,
    "empty containers as elements": [[], (), {}, "", b""] * 4,
    "a dict of nine pairs": {f"k{i}": i * 1.5 for i in range(9)},
    "a dict with int and float keys": {**{i: str(i) for i in range(10)}, **{i / 2: None for i in range(10)}},
    "a set": set(range(100, 140)),
    "a tuple": tuple(FILLER[:40]),
    "containers read again beside stored ones": [[i] * 20 if i % 2 else [[i]] * 20 for i in range(6)],
    "a short list, then a long one": [[1, 2], list(range(17)), [3] * 16, [4] * 17],
    "the scalars end in a nested list": list(range(30)) + [[1, 2, 3]],
}


@pytest.mark.parametrize("setting", list(SETTINGS))
@pytest.mark.parametrize("name", list(CASES))
def test_values_read_again_match_values_kept(both_readings, name, setting):
    value = CASES[name]
    data = quillbin.pack(value, 1, 0, *SETTINGS[setting])
    fresh, mapped = both_readings(data)
    assert fresh == mapped
    assert fresh[0] == "ok" and fresh[2] == len(data)
    # Any other buffer is copied, then read as a bytes object is.
    copied, end = quillbin.unpack(bytearray(data), 1, 0)
    assert ("ok", shape(copied), end) == fresh


LETTERS = b"".join(b"\x29" + bytes([c]) for c in b"abcdefghijklmnopqrst")  # 20 one-byte texts
MALFORMED = {
    "a reference past the cache at the end": LIST + varint(21) + LETTERS + b"\x25\x14",
    "a reference past the cache in the middle": LIST + varint(21) + LETTERS[:20] + b"\x25\x30" + LETTERS[20:],
    "an int cut short at the end": LIST + varint(20) + b"\x0a\x05" * 19 + b"\x0a\x80",
    "a float cut short at the end": LIST + varint(20) + raw_float(1.5) * 19 + b"\x0c\x3f\xf0",
    "invalid UTF-8 at the eighteenth": LIST + varint(20) + LETTERS[:34] + b"\x2a\xc3\x28" + LETTERS[:4],
    "more elements announced than there are": LIST + varint(25) + LETTERS,
    "an unknown tag among scalars": LIST + varint(20) + LETTERS[:30] + b"\x4f" + LETTERS[:8],
    "a valid list and bytes after it": LIST + varint(20) + LETTERS + b"\x00\x00",
    "a dict of nine pairs cut in its last value": b"\x11" + varint(9) + LETTERS[:34] + b"\x0b",
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_failures_in_long_containers_match(both_readings, name):
    fresh, mapped = both_readings(MALFORMED[name])
    assert fresh == mapped
    assert fresh[0] == "error"


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(1 << 70), max_value=1 << 70),
    st.floats(allow_nan=True),
    st.sampled_from([round(x / 4, 2) for x in range(-40, 40)]),
    st.text(max_size=20),
    st.sampled_from(["a", "bb", "ccc", "é", "日本語"]),
    st.binary(max_size=20),
)
# Lists long enough to be read again, holding scalars, or now and then other lists.
values = st.recursive(
    st.lists(scalars, min_size=0, max_size=40),
    lambda inner: st.lists(st.one_of(scalars, inner), min_size=10, max_size=30)
    | st.dictionaries(st.text(max_size=4), st.one_of(scalars, inner), min_size=5, max_size=12),
    max_leaves=200,
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=values, setting=st.sampled_from(list(SETTINGS)))
def test_generated_values_read_again_match(both_readings, value, setting):
    try:
        data = quillbin.pack(value, 1, 0, *SETTINGS[setting])
    except (ValueError, OverflowError):
        return  # ints past 64 bits are not carried
    fresh, mapped = both_readings(data)
    assert fresh == mapped
