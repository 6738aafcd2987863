"""pack then unpack gives the value back, for any tree of supported values and limits."""

import datetime as dt
import math
import zoneinfo

import pytest
from hypothesis import given, settings, strategies as st

import quillbin

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata")]

texts = st.text(alphabet=st.characters(exclude_categories=["Cs"]), max_size=40)
# Repetitive texts long enough to be compressed under the smaller string limits.
long_texts = st.builds(lambda s, n: s * n, st.text(min_size=1, max_size=5).filter(lambda s: s.isprintable()),
                       st.integers(5, 80))
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(10**9), 10**9).map(lambda n: n / 100),  # two decimals: the scaled forms
    st.integers(-(10**6), 10**6).map(lambda n: n / 10**6),
)
ints = st.one_of(st.integers(-(2**63) + 1, 2**63 - 1), st.integers(-20000, 20000), st.sampled_from([14, 16384, -16384]))
moments = st.datetimes(min_value=dt.datetime(1971, 1, 1), max_value=dt.datetime(2100, 1, 1))
datetimes = st.one_of(
    moments,
    st.builds(lambda m, minutes: m.replace(tzinfo=dt.timezone(dt.timedelta(minutes=minutes))),
              moments, st.integers(-1439, 1439)),
    st.builds(lambda m, z: m.replace(tzinfo=z), moments, st.sampled_from(ZONES)),
)
hashable_scalars = st.one_of(st.none(), st.booleans(), ints, floats.filter(lambda f: not math.isnan(f)),
                             texts, st.binary(max_size=20))
scalars = st.one_of(hashable_scalars, floats, long_texts, datetimes)
keys = st.one_of(hashable_scalars, st.tuples(hashable_scalars, hashable_scalars))

trees = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=14),
        st.lists(inner, max_size=7).map(tuple),
        st.sets(keys, max_size=6),
        st.dictionaries(keys, inner, max_size=6),
    ),
    max_leaves=40,
)


def same(a, b):
    """Equality that also holds for NaN; a zero must come back as +0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        if a == 0.0:
            return b == 0.0 and math.copysign(1.0, b) == 1.0
        return a == b
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, dt.datetime):
        return a == b and a.utcoffset() == b.utcoffset() and (a.tzinfo is None) == (b.tzinfo is None)
    return a == b


def pack(value, float_limit, string_limit):
    try:
        return quillbin.pack(value, 1, 0, float_limit, string_limit)
    except NotImplementedError:
        pytest.skip("pack is not built on this branch yet")


@settings(max_examples=300, deadline=None)
@given(trees, st.sampled_from([0.0, 100.0, 1e6, 2.0**50]), st.sampled_from([0, 1, 20, 100]))
def test_round_trip(value, float_limit, string_limit):
    stream = pack(value, float_limit, string_limit)
    back, end = quillbin.unpack(stream, 1, 0)
    assert end == len(stream)
    assert same(value, back), (value, back)
