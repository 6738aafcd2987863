"""pack against a small independent model of the stream format, over generated value trees."""

import decimal
import io
import math
import random
import struct
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import quillbin
from wire import varint

OPT_INTS = {0: 9, **{v: 60 + v for v in range(1, 14)}, 15: 74, 20: 75, 24: 76, 50: 77, 100: 78, 1000: 60}


def decimals(m):
    """Digits after the point of the shortest round-trip text of m (finite, non-negative)."""
    if m == int(m):
        return 0
    return -decimal.Decimal(repr(m)).normalize().as_tuple().exponent


def round_half_away(y):
    r = math.floor(y)
    return r + 1 if y - r >= 0.5 else r


class Model:
    def __init__(self, float_limit, string_length_limit):
        self.float_limit = float_limit
        self.string_length_limit = string_length_limit
        self.ints, self.floats, self.texts = {}, {}, {}
        self.out = bytearray()

    @staticmethod
    def admit(cache, key):
        if len(cache) < 255 and key not in cache:
            cache[key] = len(cache)

    def int_(self, v):
        if v in OPT_INTS:
            self.out.append(OPT_INTS[v])
            return
        if v in self.ints:
            self.out += bytes([39, self.ints[v]])
            return
        if abs(v) >= 16384:
            self.admit(self.ints, v)
        self.out += bytes([10 if v > 0 else 11]) + varint(abs(v))

    def float_(self, x):
        if x == 0:
            self.out.append(3)
            return
        if math.isfinite(x):
            if x in self.floats:
                self.out += bytes([38, self.floats[x]])
                return
            self.admit(self.floats, x)
        limit, m = self.float_limit, abs(x)
        if limit > 0 and limit >= m:
            k = 0 if math.isinf(m) else decimals(m)
            tag = (20 if x > 0 else 30) + k
            if k == 0 and m < 2**64:
                self.out += bytes([tag]) + varint(int(m))
                return
            if 1 <= k <= 6 and limit / 10**k > m:
                n = round_half_away(m * 10**k)
                if n < 2**64:
                    self.out += bytes([tag]) + varint(n)
                    return
        self.out += b"\x0c" + struct.pack(">d", x)

    def text(self, s):
        t = s.encode()
        n = len(t)
        if n == 0:
            self.out.append(4)
            return
        if t in self.texts:
            self.out += bytes([37, self.texts[t]])
            return
        if n <= 250:
            self.admit(self.texts, t)
        if n <= 15:
            self.out += bytes([40 + n]) + t
            return
        if self.string_length_limit > 0 and n > self.string_length_limit:
            c = zlib.compress(t, 6)
            if len(c) < n + 3:
                self.out += b"\x28" + varint(len(c)) + c
                return
        self.out += b"\x0d" + varint(n) + t

    def value(self, v):
        if v is None:
            self.out.append(0)
        elif v is True or v is False:
            self.out.append(1 if v else 2)
        elif type(v) is int:
            self.int_(v)
        elif type(v) is float:
            self.float_(v)
        elif type(v) is str:
            self.text(v)
        elif type(v) is bytes:
            self.out += b"\x12" if not v else b"\x13" + varint(len(v)) + v
        elif type(v) is list:
            n = len(v)
            self.out += b"\x05" if n == 0 else bytes([80 + n]) if n <= 10 else b"\x0e" + varint(n)
            for item in v:
                self.value(item)
        elif type(v) is tuple:
            n = len(v)
            self.out += b"\x06" if n == 0 else bytes([54 + n]) if 2 <= n <= 5 else b"\x0f" + varint(n)
            for item in v:
                self.value(item)
        elif type(v) is set:
            self.out += b"\x07" if not v else b"\x10" + varint(len(v))
            for item in v:
                self.value(item)
        elif type(v) is dict:
            self.out += b"\x08" if not v else b"\x11" + varint(len(v))
            for key, item in v.items():
                self.value(key)
                self.value(item)
        else:
            raise TypeError(type(v))


def model_pack(value, float_limit, string_length_limit):
    model = Model(float_limit, string_length_limit)
    model.value(value)
    return bytes(model.out)


# A small pool of repeating values makes the caches hit; wide ranges make them fill and freeze.
ints = st.one_of(
    st.integers(-(2**63) + 1, 2**63 - 1),
    st.integers(-20000, 20000),
    st.sampled_from([14, 16383, 16384, -16384, 1000, 0]),
)
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-10**9, 10**9).flatmap(lambda n: st.sampled_from([n / 10, n / 100, n / 10**6, n / 10**7])),
    st.sampled_from([0.5, 1.5, 2.25, 0.1, 1e-7, 268435455.0, 2.0**64, -0.0]),
)
texts = st.one_of(
    st.text(max_size=20),
    st.text(alphabet="ab", min_size=15, max_size=300),
    st.sampled_from(["k", "key", "x" * 250, "y" * 251]),
)
scalars = st.one_of(st.none(), st.booleans(), ints, floats, texts, st.binary(max_size=20))
hashables = st.one_of(ints, texts, st.tuples(ints, texts))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=14),
        st.lists(inner, max_size=7).map(tuple),
        st.sets(hashables, max_size=6),
        st.dictionaries(hashables, inner, max_size=6),
    ),
    max_leaves=40,
)


@settings(max_examples=200, deadline=None)
@given(
    values,
    st.sampled_from([0.0, 100.0, 268435455.0, 1e15, 2.0**70, math.inf]),
    st.sampled_from([0, 1, 20, 100]),
)
def test_pack_matches_the_model(value, float_limit, string_length_limit):
    out = quillbin.pack(value, 3, 0, float_limit, string_length_limit)
    assert out == b"\x03" + model_pack(value, float_limit, string_length_limit)


@settings(max_examples=50, deadline=None)
@given(st.lists(st.one_of(ints, floats, texts), min_size=200, max_size=700))
def test_caches_fill_and_freeze_like_the_model(items):
    out = quillbin.pack(items, 0, 0, 1e12, 30)
    assert out == b"\x00" + model_pack(items, 1e12, 30)


# The output buffer of a call is sized from the calls before it: streams that grow, shrink and
# grow again, ending in values of every head size, must come out exactly as the model writes them.
@pytest.mark.parametrize("tail", [None, 2.0**62, "t" * 15, "u" * 250, b"v" * 5000])
def test_streams_of_changing_size_match_the_model(tail):
    for n in [20_000, 10, 100_000, 30_000, 5, 100_000, 100_000]:
        value = [i * 0.37 for i in range(n)] + [tail]
        out = quillbin.pack(value, 1, 0, 1000.0, 100)
        assert out == b"\x01" + model_pack(value, 1000.0, 100)
        assert len(out) == len(bytes(out)) and out[-1:] == bytes(out)[-1:]


# Runs of floats (some cached, some scaled, some in full) broken by other values at different
# spacings, in lists and tuples long enough to cross the room of pack's stream and of packf's
# buffer at many points.
@pytest.mark.parametrize("make", [list, tuple])
@pytest.mark.parametrize("every", [2, 3, 17, 1000, 10**9])
def test_runs_of_floats_match_the_model(make, every):
    rng = random.Random(every)
    floats = [rng.choice([rng.uniform(-1e6, 1e6), round(rng.uniform(-100, 100), 2), 0.5, -0.0, math.inf])
              for _ in range(5000)]
    value = make(["cut", 7, None][i % 3] if i % every == every - 1 else x for i, x in enumerate(floats))
    for float_limit in (0.0, 268435455.0):
        expected = b"\x02" + model_pack(value, float_limit, 100)
        assert quillbin.pack(value, 2, 0, float_limit, 100) == expected
        out = io.BytesIO()
        quillbin.packf(out, value, 2, 0, float_limit, 100)
        assert out.getvalue() == expected
