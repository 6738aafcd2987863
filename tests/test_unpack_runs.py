"""unpack reads runs of scalar elements twice (checked first, made into objects after), while
unpackf keeps a node per element: both give the same values, the same shared cached strings,
and the same errors."""

import datetime as dt
import zoneinfo

import pytest
from hypothesis import given, settings, strategies as st

import quillbin

PARIS = zoneinfo.ZoneInfo("Europe/Paris")
LONG = "abc" * 30  # 90 bytes: compressed under a string limit of 10, and still cacheable


def pack(value, string_limit=100):
    return quillbin.pack(value, 1, 0, 268435455.0, string_limit)


def unpack_file(tmp_path, stream):
    path = tmp_path / "stream"
    path.write_bytes(stream)
    with open(path, "rb") as f:
        return quillbin.unpackf(f.fileno(), 1, 0)


def same(a, b):
    """Equal, with the same types throughout and datetimes in the same zone."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (set, frozenset)):
        return a == b and sorted(map(repr, a)) == sorted(map(repr, b))
    if isinstance(a, dt.datetime):
        return a == b and a.tzinfo == b.tzinfo
    return a == b


def words(n):
    return [f"w{i}" for i in range(n)]


CASES = {
    # Runs broken by nested containers, in lists, tuples, sets and dicts.
    "mixed list": [1, 2.5, "a", [3, "b"], None, True, b"xy", 4.25, "a", {"k": [5]}, "b", -7, 2**40],
    "dict runs cross pairs": {"a": 1, "b": [1, 2], "c": "a", "d": 2.5, 7: {"e": "c"}, "f": "b"},
    "tuples and sets": ((1, "x", 2.0), {1, "x", 2.0, (3, "y")}, ("y", "x", ("z",))),
    "empty containers": [[], (), set(), {}, "", b"", [[], {}], 0, 0.0],
    # More texts than the string cache holds, then references to early and late ones.
    "cache fills": words(300) + words(300) + ["w0", "w254", "w255", "w299"],
    "ints and floats cached": [16384, 2**33, -(2**40), 1.5, 1e300] * 3,
    # A text admitted outside a run (compressed: the full step), then texts admitted inside
    # runs, and references to both.
    "compressed then run texts": [LONG, "p", "q", LONG, "q", ["p", LONG], "r", "p"],
    # Datetimes read on the quick path (their parts are scalars) inside runs.
    "datetimes": [
        dt.datetime(2024, 5, 1, 12, 30, 15, 250000),
        dt.datetime(2024, 5, 1, tzinfo=dt.timezone.utc),
        dt.datetime(2024, 5, 1, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
        dt.datetime(2024, 5, 1, 8, tzinfo=PARIS),
        "Europe/Paris",
        dt.datetime(2024, 12, 1, 8, tzinfo=PARIS),
        {"at": dt.datetime(2030, 1, 1, tzinfo=PARIS), "n": 1},
    ],
    "scalar at top": "Europe/Paris",
}


@pytest.mark.parametrize("string_limit", [10, 100])
@pytest.mark.parametrize("name", CASES)
def test_unpack_and_unpackf_agree(tmp_path, name, string_limit):
    value = CASES[name]
    stream = pack(value, string_limit)
    got, end = quillbin.unpack(stream, 1, 0)
    assert end == len(stream) and same(got, value)
    from_file, file_end = unpack_file(tmp_path, stream)
    assert file_end == end and same(from_file, got)


def test_each_cached_text_is_one_object():
    value = [LONG, "p", "q", LONG, "q", ["p", LONG], "r", "p"]
    got, _ = quillbin.unpack(pack(value, 10), 1, 0)
    assert got[0] is got[3] is got[5][1]
    assert got[1] is got[5][0] is got[7]
    assert got[2] is got[4]


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1), st.integers(-20000, 20000),
    st.floats(allow_nan=False), st.integers(-(10**7), 10**7).map(lambda n: n / 100),
    st.text(max_size=20), st.sampled_from(["x", "yy", LONG, "é" * 40]), st.binary(max_size=8),
    st.datetimes(min_value=dt.datetime(1971, 1, 1), max_value=dt.datetime(2100, 1, 1),
                 timezones=st.sampled_from([None, dt.timezone.utc, PARIS])),
)
trees = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=12), st.lists(inner, max_size=5).map(tuple),
                            st.dictionaries(st.one_of(st.text(max_size=4), st.integers(-(2**40), 2**40)), inner, max_size=6)),
    max_leaves=60,
)


@settings(max_examples=300, deadline=None)
@given(trees, st.sampled_from([0, 10, 100]))
def test_unpack_and_unpackf_agree_on_any_tree(tmp_path_factory, value, string_limit):
    stream = pack(value, string_limit)
    got, end = quillbin.unpack(stream, 1, 0)
    assert end == len(stream) and got == value
    from_file, _ = unpack_file(tmp_path_factory.mktemp("s"), stream)
    assert same(from_file, got)


@pytest.mark.parametrize("cut", [1, 2, 5])
def test_a_cut_run_fails_as_before_anything_is_made(tmp_path, cut):
    stream = pack([1.5, "abc", 2**40, ["x", 3], "tail text"])[:-cut]
    with pytest.raises(ValueError) as in_memory:
        quillbin.unpack(stream, 1, 0)
    with pytest.raises(ValueError) as from_file:
        unpack_file(tmp_path, stream)
    assert str(in_memory.value) == str(from_file.value)
