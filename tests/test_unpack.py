"""unpack: values, end offsets, caches and every failure, on streams built by hand."""

import datetime as dt
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import zlib
import zoneinfo

import pytest
from hypothesis import given, strategies as st

import quillbin
from wire import varint, raw_float


def text(s):
    """A literal string value in the form a writer picks by length."""
    raw = s.encode()
    if not raw:
        return b"\x04"
    if len(raw) <= 15:
        return bytes([40 + len(raw)]) + raw
    return b"\x0d" + varint(len(raw)) + raw


def compressed(raw, **kw):
    z = zlib.compress(raw, **kw)
    return b"\x28" + varint(len(z)) + z


def lst(*items):
    if 1 <= len(items) <= 10:
        return bytes([80 + len(items)]) + b"".join(items)
    return b"\x0e" + varint(len(items)) + b"".join(items)


def big_int(n):
    return (b"\x0a" if n >= 0 else b"\x0b") + varint(abs(n))


def unpack(data, offset=0, max_depth=0):
    return quillbin.unpack(data, offset, max_depth)


def value_of(data):
    value, end = unpack(data)
    assert end == len(data)
    return value


def error_of(data, offset=0, max_depth=0, kind=ValueError):
    with pytest.raises(kind) as info:
        unpack(data, offset, max_depth)
    return info.value


# --- values ---------------------------------------------------------------------------------

OPTIMIZED_INTS = {60: 1000, **{60 + i: i for i in range(1, 14)}, 74: 15, 75: 20, 76: 24, 77: 50, 78: 100}


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\x00", None),
        (b"\x01", True),
        (b"\x02", False),
        (b"\x03", 0.0),
        (b"\x04", ""),
        (b"\x05", []),
        (b"\x06", ()),
        (b"\x07", set()),
        (b"\x08", {}),
        (b"\x09", 0),
        (b"\x12", b""),
        # integers
        (b"\x0a\x0e", 14),
        (b"\x0b\x01", -1),
        (b"\x0a\xac\x02", 300),
        (b"\x0b\x00", 0),
        (b"\x0a" + b"\xff" * 8 + b"\x7f", 2**63 - 1),
        (b"\x0a" + b"\xff" * 9 + b"\x01", -1),  # 2^64 - 1 wraps to -1
        (b"\x0a" + b"\xff" * 9 + b"\x7f", -1),  # only the lowest bit of a tenth byte counts
        (b"\x0a" + b"\x80" * 9 + b"\x01", -(2**63)),
        (b"\x0b" + b"\x80" * 9 + b"\x01", -(2**63)),
        *[(bytes([tag]), v) for tag, v in OPTIMIZED_INTS.items()],
        # floats
        (raw_float(1.5), 1.5),
        (raw_float(math.inf), math.inf),
        (b"\x15\x0f", 1.5),
        (b"\x15\x05", 0.5),
        (b"\x16\xba\x02", 3.14),
        (b"\x24\x01", -0.000001),
        (b"\x1e\x05", -5.0),
        (b"\x14" + varint(2**64 - 1), float(2**64 - 1)),
        (b"\x1a" + varint(123456789), 123.456789),
        # strings and bytes
        (b"\x2a\xc3\xa9", "é"),
        (b"\x0d\x00", ""),
        (b"\x37" + b"x" * 15, "x" * 15),
        (b"\x0d\x10" + b"y" * 16, "y" * 16),
        (text("ünïcödé ✓ 🐍"), "ünïcödé ✓ 🐍"),
        (b"\x13\x03abc", b"abc"),
        (b"\x13\x00", b""),
        # containers
        (b"\x51\x00", [None]),
        (b"\x5a" + bytes(range(61, 71)), list(range(1, 11))),
        (b"\x0e\x00", []),
        (b"\x0e\x0b" + b"\x09" * 11, [0] * 11),
        (b"\x0f\x01\x09", (0,)),
        (b"\x0f\x00", ()),
        (b"\x38\x01\x02", (True, False)),
        (b"\x3b\x3d\x3e\x3f\x40\x41", (1, 2, 3, 4, 5)),
        (b"\x10\x00", set()),
        (b"\x10\x02\x3d\x3d", {1}),
        (b"\x11\x00", {}),
        (b"\x11\x01\x2bkey\x09", {"key": 0}),
        (b"\x52\x38\x3d\x51\x05\x11\x01\x3d\x10\x01\x3e", [(1, [[]]), {1: {2}}]),
    ],
)
def test_values(data, expected):
    value = value_of(data)
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "data, bits",
    [
        (raw_float(-0.0), 0x8000000000000000),
        (b"\x0c\x7f\xf8\x00\x00\x00\x00\x00\x01", 0x7FF8000000000001),  # NaN payload kept
        (b"\x0c\xff\xf0\x00\x00\x00\x00\x00\x00", 0xFFF0000000000000),
        (b"\x03", 0),
    ],
)
def test_float_bits_are_kept(data, bits):
    assert struct.unpack(">Q", struct.pack(">d", value_of(data)))[0] == bits


@pytest.mark.parametrize(
    "data, offset, result",
    [
        (b"\x07\x53\x3d\x2a\x61\x62\x00", 1, ([1, "ab", None], 7)),
        (b"\x01\x0a\x0e", 1, (14, 3)),
        (b"\xff\xff\x09", 2, (0, 3)),
    ],
)
def test_offsets_count_from_the_start_of_the_buffer(data, offset, result):
    assert unpack(data, offset) == result


@pytest.mark.parametrize("buffer", [bytearray(b"\x00\x51\x09"), memoryview(b"\x00\x51\x09"), [0, 0x51, 9]])
def test_buffer_forms(buffer):
    assert unpack(buffer, 1) == ([0], 3)


def test_set_and_dict_resolve_duplicates_in_stream_order():
    # {'a': 1, 'b': 0, 'a': 2}: the repeat replaces the value and keeps the first position.
    value = value_of(b"\x11\x03\x29a\x3d\x29b\x09\x25\x00\x3e")
    assert value == {"a": 2, "b": 0}
    assert list(value) == ["a", "b"]
    assert value_of(b"\x10\x03\x29a\x25\x00\x29b") == {"a", "b"}


def element(value):
    """The stream of one value without the header, as pack writes it in its compact setting."""
    return quillbin.pack(value, 1, 0, 268435455.0, 100)[1:]


def built_by_insertion(value):
    out = {}
    for k, v in value.items():
        out[k] = v
    return out


def dicts_in(value):
    """Every dict in `value`, itself included."""
    if isinstance(value, dict):
        yield value
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        for v in value:
            yield from dicts_in(v)


@pytest.mark.parametrize(
    "value, as_built",
    [
        ({f"field{i}": i for i in range(6)}, True),  # records, read into the tree
        ({f"field{i}": f"v{i}" if i % 2 else i / 8 for i in range(8)}, True),
        ({f"field{i}": [i] for i in range(30)}, True),  # holding containers
        ({f"field{i}": i / 4 for i in range(40)}, True),  # scalars only: read again at conversion
        ({"one": [{f"inner{i}": {f"leaf{j}": j for j in range(6)} for i in range(7)}]}, True),
        ({**{f"k{i}": i for i in range(7)}, 7: "int", "after": 8.5, **{i: i for i in range(9)}}, True),
        ({i: str(i) for i in range(40)}, True),  # read again: built by insertion whatever the keys
        ({("a", i): [i] for i in range(7)}, False),  # stored, not texts: presized
        ({f"k{i}": i for i in range(300)}, False),  # read again, presized: too large to grow by steps
        ({f"k{i}": [i] for i in range(300)}, False),  # stored, presized
    ],
    ids=["6 pairs", "8 pairs", "30 with lists", "40 scalars", "nested", "texts then ints", "int keys",
         "tuple keys", "300 read again", "300 stored"],
)
def test_dicts_come_back_as_built_by_insertion(value, as_built):
    # Same pairs, same order; a dict of up to a few hundred pairs whose keys are texts takes no
    # more room than Python's own for the same keys, with its table for str keys.
    out = value_of(element(value))
    assert out == value and list(out) == list(value)
    if as_built:
        for d in dicts_in(out):
            assert sys.getsizeof(d) == sys.getsizeof(built_by_insertion(d))


@pytest.mark.parametrize("size, fill", [(7, [0]), (9, [0]), (9, 0.5)], ids=["in the tree", "framed", "read again"])
def test_repeated_text_keys_in_a_dict_grown_by_insertion(size, fill):
    # "a" twice as a literal: the repeat replaces the value in the first position.
    keys = ["a", "b", "c", "d", "e", "a", "f", "g", "h"][:size]
    pairs = [(k, 1 if i == 0 else 2 if i == 5 else fill) for i, k in enumerate(keys)]
    data = b"\x11" + varint(len(pairs)) + b"".join(text(k) + element(v) for k, v in pairs)
    value = value_of(data)
    assert list(value) == list(dict.fromkeys(keys))
    assert value["a"] == 2 and all(value[k] == fill for k in keys[1:] if k != "a")


REPLACED_VALUE_RELEASE = """
import datetime as dt, json, zoneinfo
import quillbin
log = []

class Made:
    def __init__(self, n):
        self.n = n
        log.append(f"made {{n}}")

    def __del__(self):
        log.append(f"released {{self.n}}")

class Counting(dt.tzinfo):
    made = 0

    def utcoffset(self, d):
        return dt.timedelta(0)

    def fromutc(self, d):  # any object, with a finalizer
        Counting.made += 1
        return Made(Counting.made)

zoneinfo.ZoneInfo = lambda key: Counting()
keys = {keys!r}
data = b"\\x11" + bytes([len(keys)]) + b"".join(bytes([40 + len(k)]) + k.encode() + b"\\x1d\\x03\\x2bUTC" for k in keys)
value = quillbin.unpack(data, 0, 0)[0]
print(json.dumps([log, [value[k].n for k in dict.fromkeys(keys)]]))
"""


@pytest.mark.parametrize("size", [3, 6, 9, 40])
def test_value_replaced_by_a_repeated_key_is_released_at_once(size, run_python):
    # A zone's fromutc may give any object; the one a repeated key replaces is let go when
    # the repeat is inserted, before the next value is made, whatever the size of the dict.
    keys = ["a", "a"] + [f"k{i}" for i in range(size - 2)]
    done = run_python(REPLACED_VALUE_RELEASE.format(keys=keys))
    assert done.returncode == 0, done.stderr[-2000:]
    log, kept = json.loads(done.stdout)
    assert log[:4] == ["made 1", "made 2", "released 1", "made 3"]
    assert log.count("released 1") == 1 and kept == list(range(2, size + 1))


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\x10\x01\x51\x00", "unhashable type: 'list'"),
        (b"\x11\x01\x51\x00\x00", "unhashable type: 'list'"),
        (b"\x11\x01\x10\x00\x00", "unhashable type: 'set'"),
        (b"\x10\x01\x38\x05\x00", "unhashable type: 'list'"),
    ],
)
def test_unhashable_members_fail_in_conversion(data, message):
    err = error_of(data, kind=TypeError)
    assert message in str(err)


def test_unhashable_key_is_read_in_full_first():
    # The bad key fails only in conversion: reading went on and filled the string cache,
    # so a later reference to it would be valid, and no ValueError comes out.
    data = b"\x11\x01\x51\x2bkey\x25\x00"
    error_of(data, kind=TypeError)


# --- caches ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, expected",
    [
        ([big_int(16384), b"\x27\x00"], [16384, 16384]),
        ([big_int(-16384), b"\x27\x00"], [-16384, -16384]),
        ([big_int(-(2**62)), b"\x27\x00"], [-(2**62)] * 2),
        ([raw_float(2.5), b"\x26\x00"], [2.5, 2.5]),
        ([b"\x15\x0f", b"\x26\x00"], [1.5, 1.5]),
        ([text("x" * 250), b"\x25\x00"], ["x" * 250] * 2),
        ([compressed(b"z" * 250), b"\x25\x00"], ["z" * 250] * 2),
        ([b"\x0d\x00", b"\x25\x00"], ["", ""]),  # tag 13 with length 0 is admitted
        # cached values do not enter again; the next literal takes the next index
        ([big_int(20000), b"\x27\x00", big_int(30000), b"\x27\x01"], [20000, 20000, 30000, 30000]),
        # a text read in full twice takes two slots
        ([text("abc"), text("abc"), text("xyz"), b"\x25\x02"], ["abc", "abc", "xyz", "xyz"]),
    ],
)
def test_cache_admission(items, expected):
    assert value_of(lst(*items)) == expected


@pytest.mark.parametrize(
    "items, message",
    [
        ([big_int(16383), b"\x27\x00"], "[CACHE] Unexpected integer cache fail: nothing at index 0"),
        ([big_int(-16383), b"\x27\x00"], "[CACHE] Unexpected integer cache fail: nothing at index 0"),
        ([b"\x3d", b"\x09", b"\x27\x00"], "[CACHE] Unexpected integer cache fail: nothing at index 0"),
        ([raw_float(math.inf), b"\x26\x00"], "[CACHE] Unexpected float cache fail: nothing at index 0"),
        ([raw_float(math.nan), b"\x26\x00"], "[CACHE] Unexpected float cache fail: nothing at index 0"),
        ([b"\x03", b"\x26\x00"], "[CACHE] Unexpected float cache fail: nothing at index 0"),
        ([text("x" * 251), b"\x25\x00"], "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ([compressed(b"z" * 251), b"\x25\x00"], "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ([b"\x04", b"\x25\x00"], "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ([b"\x13\x01a", b"\x25\x00"], "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ([text("a"), b"\x25\x01"], "[CACHE] Unexpected string cache fail: nothing at index 1"),
    ],
)
def test_cache_refusals(items, message):
    assert str(error_of(lst(*items))) == message


def test_caches_hold_255_entries():
    ints = [big_int(20000 + i) for i in range(256)]
    head = lst(*ints)
    assert value_of(lst(head, b"\x27\x00", b"\x27\xfe")) == [list(range(20000, 20256)), 20000, 20254]
    err = error_of(lst(head, b"\x27\xff"))
    assert str(err) == "[CACHE] Unexpected integer cache fail: nothing at index 255"
    texts = lst(*[text(f"s{i}") for i in range(300)])
    assert value_of(lst(texts, b"\x25\xfe"))[1] == "s254"


def test_caches_start_empty_at_every_call():
    stream = lst(big_int(16384), b"\x27\x00")
    assert value_of(stream) == [16384, 16384]
    # Starting at the reference itself: nothing has been admitted since the start.
    assert str(error_of(stream, offset=5)) == "[CACHE] Unexpected integer cache fail: nothing at index 0"


def test_a_cached_text_becomes_one_str_object():
    value = value_of(lst(text("shared"), b"\x25\x00", b"\x25\x00"))
    assert value == ["shared"] * 3
    assert value[0] is value[1] is value[2]


# --- datetimes ------------------------------------------------------------------------------

UTC = dt.timezone.utc


def offset_dt(ts, offset):
    return b"\x1c" + raw_float(ts) + big_int(offset) if offset else b"\x1c" + raw_float(ts) + b"\x09"


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\x1b\x03", dt.datetime.fromtimestamp(0.0)),
        (b"\x1b" + raw_float(1e9 + 0.25), dt.datetime.fromtimestamp(1e9 + 0.25)),
        (b"\x1b\x16\xba\x02", dt.datetime.fromtimestamp(3.14)),
        (b"\x1c\x03\x09", dt.datetime(1970, 1, 1, tzinfo=UTC)),
        (b"\x1c\x03" + big_int(-18000),
         dt.datetime(1969, 12, 31, 19, tzinfo=dt.timezone(dt.timedelta(hours=-5)))),
        (b"\x1c" + raw_float(1.7e9) + b"\x0a" + varint(86399),
         dt.datetime.fromtimestamp(1.7e9, dt.timezone(dt.timedelta(seconds=86399)))),
        (b"\x1c" + raw_float(1.7e9) + b"\x3d", dt.datetime.fromtimestamp(1.7e9, dt.timezone(dt.timedelta(seconds=1)))),
        (b"\x1d" + raw_float(1.7e9) + text("Europe/Paris"),
         dt.datetime.fromtimestamp(1.7e9, zoneinfo.ZoneInfo("Europe/Paris"))),
    ],
)
def test_datetimes(data, expected):
    value = value_of(data)
    assert value == expected
    assert value.tzinfo == expected.tzinfo
    assert value.utcoffset() == expected.utcoffset()


EDGE_TIMESTAMPS = [
    0.0000005, 0.0000015, 0.0000025, -0.0000005, -0.0000015, 1.9999995, -1.9999995,  # halves
    -0.25, -1e-7, 0.9999999, -86400.5, 1.7e9 + 0.123456789, -2.2e9 + 0.7,
    -62135596800.0 + 2 * 86400, -62135596800.0 + 2 * 86400 - 0.5,  # where the quick path ends
    253402300799.0 - 2 * 86400, 253402300799.0 - 2 * 86400 + 0.5,
    -62135596800.0 + 3600, 253402300799.0 - 3600, 253402300799.999,
]


@pytest.mark.parametrize("ts", EDGE_TIMESTAMPS)
@pytest.mark.parametrize("zone", [UTC, dt.timezone(dt.timedelta(seconds=-86399)),
                                  dt.timezone(dt.timedelta(hours=13)), "Europe/Paris", "Pacific/Kiritimati"],
                         ids=str)
def test_aware_datetimes_are_what_fromtimestamp_gives(ts, zone):
    # Aware datetimes are put together from the timestamp's fields; rounding, range and fold
    # must be those of fromtimestamp, failures included.
    if isinstance(zone, str):
        tz, data = zoneinfo.ZoneInfo(zone), b"\x1d" + raw_float(ts) + text(zone)
    else:
        offset = int(zone.utcoffset(None).total_seconds())
        tz, data = zone, b"\x1c" + raw_float(ts) + (big_int(offset) if offset else b"\x09")
    try:
        expected = dt.datetime.fromtimestamp(ts, tz)
    except (OverflowError, ValueError) as e:
        err = error_of(data, kind=Exception)
        assert (type(err), str(err)) == (type(e), str(e))
        return
    value = value_of(data)
    assert (value, value.tzinfo, value.fold, value.utcoffset()) == (
        expected, expected.tzinfo, expected.fold, expected.utcoffset())
    assert value.replace(tzinfo=None) == expected.replace(tzinfo=None)


def _sweep_timestamps():
    """Timestamps over years 1 to 9999: random ones, and month and leap-day edges of every
    year, each also a half microsecond and a second to either side."""
    import calendar
    import random

    rng = random.Random(11)
    lowest, highest = -62135596800.0, 253402300799.0
    stamps = [rng.uniform(lowest, highest) for _ in range(5000)]
    stamps += [rng.uniform(-1e6, 1e6) for _ in range(1000)]
    for year in range(1, 10000):
        edges = [(1, 1), (2, 28), (3, 1), (12, 31)] + ([(2, 29)] if calendar.isleap(year) else [])
        for month, day in edges:
            whole = dt.datetime(year, month, day, tzinfo=UTC).timestamp()
            stamps += [whole + delta for delta in (0, -1, 1, -0.0000005, 0.0000005, 0.9999995)]
    return [ts for ts in stamps if lowest <= ts <= highest]


@pytest.mark.parametrize("zone", [UTC, dt.timezone(dt.timedelta(hours=-5)), dt.timezone(dt.timedelta(seconds=86399))],
                         ids=str)
def test_aware_datetimes_over_the_whole_range_are_what_fromtimestamp_gives(zone):
    # Dates are taken apart from the timestamp: every calendar edge of every year, and the
    # rounding of microseconds, must come out as fromtimestamp's.
    pairs = []
    for ts in _sweep_timestamps():
        try:
            pairs.append((ts, dt.datetime.fromtimestamp(ts, zone)))
        except (OverflowError, ValueError):
            pass  # outside years 1 to 9999 in this zone: failures are checked above
    offset = int(zone.utcoffset(None).total_seconds())
    tail = big_int(offset) if offset else b"\x09"
    values = value_of(lst(*(b"\x1c" + raw_float(ts) + tail for ts, _ in pairs)))
    for (ts, expected), value in zip(pairs, values, strict=True):
        assert (value, value.utcoffset(), value.replace(tzinfo=None)) == (
            expected, expected.utcoffset(), expected.replace(tzinfo=None)), ts


LEAP_SECONDS_CHILD = """
import datetime as dt, os, time, zoneinfo
os.environ["TZ"] = {zone!r}
time.tzset()
import quillbin
utc = dt.timezone.utc
# The C library counts the zone's leap seconds in gmtime, and so does fromtimestamp.
print(dt.datetime.fromtimestamp(1.5e9, utc) == dt.datetime(2017, 7, 14, 2, 40, tzinfo=utc))
values = [dt.datetime(y, 5, 17, 10, 0, 0, 123456, tzinfo=tz)
          for tz in (utc, dt.timezone(dt.timedelta(hours=3)), zoneinfo.ZoneInfo("Europe/Paris"))
          for y in (1960, 1972, 2020, 2100)]
stream = quillbin.pack(values, 1, 0, 268435455.0, 100)
print(quillbin.unpack(stream, 1, 0)[0] == values)
"""


# Under a zone file that counts leap seconds, fromtimestamp goes through the C library's gmtime,
# which counts them too, while an aware datetime's timestamp() does not. unpack takes the
# timestamp apart as timestamp() made it, so that an aware datetime comes back as it was packed
# instead of seconds earlier.
def test_aware_datetimes_round_trip_under_a_zone_counting_leap_seconds(run_python, tmp_path):
    zic = shutil.which("zic", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not zic:
        pytest.skip("needs zic to build a zone file with leap seconds")
    (tmp_path / "leaps").write_text("Leap\t1972\tJun\t30\t23:59:60\t+\tS\nLeap\t2016\tDec\t31\t23:59:60\t+\tS\n")
    (tmp_path / "zones").write_text("Zone\tLeapy\t0\t-\tUTC\n")
    subprocess.run([zic, "-L", str(tmp_path / "leaps"), "-d", str(tmp_path), str(tmp_path / "zones")], check=True)
    done = run_python(LEAP_SECONDS_CHILD.format(zone=str(tmp_path / "Leapy")))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["False", "True"]


def test_repeated_zones_share_one_tzinfo_per_call():
    paris = b"\x1d" + raw_float(1.7e9) + text("Europe/Paris")
    five = b"\x1c" + raw_float(1.7e9) + big_int(-18000)
    values = value_of(lst(paris, paris, five, five, b"\x1d" + raw_float(1.8e9) + b"\x25\x00"))
    assert values[0].tzinfo is values[1].tzinfo is values[4].tzinfo is zoneinfo.ZoneInfo("Europe/Paris")
    assert values[2].tzinfo is values[3].tzinfo
    assert values[2].utcoffset() == dt.timedelta(hours=-5)


def test_datetime_offsets_keep_their_sign():
    value = value_of(b"\x1c\x03" + big_int(-18000))
    assert value.isoformat() == "1969-12-31T19:00:00-05:00"
    assert value.tzinfo.tzname(None) == "UTC-05:00"


def test_datetime_parts_use_the_caches():
    # Timestamp, offset and zone key are ordinary values: literals enter the caches,
    # references are accepted in their place.
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    five_h = dt.timezone(dt.timedelta(hours=5))
    data = lst(
        b"\x1c" + raw_float(1.7e9) + big_int(18000),
        b"\x1c\x26\x00\x27\x00",
        b"\x1d\x26\x00" + text("Europe/Paris"),
        b"\x1d\x26\x00\x25\x00",
        b"\x1b\x26\x00",
        b"\x26\x00",
        b"\x27\x00",
        b"\x25\x00",
    )
    value = value_of(data)
    expected_offset = dt.datetime.fromtimestamp(1.7e9, five_h)
    expected_zone = dt.datetime.fromtimestamp(1.7e9, paris)
    assert value == [expected_offset, expected_offset, expected_zone, expected_zone,
                     dt.datetime.fromtimestamp(1.7e9), 1.7e9, 18000, "Europe/Paris"]
    assert value[3].tzinfo is paris


def test_datetime_part_read_in_full_admits_the_timestamp_once():
    # In a list the timestamp is read ahead of a zone key that needs inflating; the float
    # still takes one cache slot, so index 1 is the next float.
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    data = lst(b"\x1d" + raw_float(1.5) + compressed(b"Europe/Paris"), raw_float(2.5), b"\x26\x01", b"\x25\x00")
    assert value_of(data) == [dt.datetime.fromtimestamp(1.5, paris), 2.5, 2.5, "Europe/Paris"]


def test_four_hour_offset_is_not_cached():
    err = error_of(lst(b"\x1c\x03" + big_int(14400), b"\x27\x00"))
    assert str(err) == "[CACHE] Unexpected integer cache fail: nothing at index 0"


def test_datetime_parts_do_not_deepen():
    # A datetime at the deepest level a limit allows still reads its parts.
    data = lst(b"\x1c\x03" + big_int(3600))
    assert unpack(data, 0, 2)[0] == [dt.datetime(1970, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))]
    assert unpack(b"\x1d\x03" + text("UTC"), 0, 1)[0].tzinfo == zoneinfo.ZoneInfo("UTC")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\x1b\x09", "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1b\x04", "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1c\x09\x09", "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1d\x3d" + text("UTC"), "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1b\x1b\x03", "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1c\x03\x03", "Unexpected type while parsing DateTime, expected Int"),
        (b"\x1c\x03\x29a", "Unexpected type while parsing DateTime, expected Int"),
        (b"\x1d\x03\x09", "Unexpected type while parsing DateTimeIana, expected String"),
        (b"\x1d\x03\x13\x03UTC", "Unexpected type while parsing DateTimeIana, expected String"),
        # an error inside a part passes through as it is
        (b"\x1b\x0c\x00", "[FLOAT] Not enough bytes, need 8, but have only 1 bytes left at offset 2"),
        (b"\x1c\x03", "[DATA] Data corrupted at offset 2"),
        (b"\x1d\x03\x25\x00", "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ],
)
def test_datetime_part_errors(data, message):
    assert str(error_of(data)) == message


def _interpreter_error(call):
    try:
        call()
    except Exception as err:  # noqa: BLE001 - the interpreter's own error is the reference
        return type(err), str(err)
    raise AssertionError("expected the interpreter to refuse")


def _timezone_for(seconds):
    return dt.timezone(dt.timedelta(0, seconds))


@pytest.mark.parametrize(
    "offset",
    [86400, -86400, 2**32 + 3600, -(2**32) + 3600, 2**40, 86400 * 999999999 + 86399, 2**62, -(2**63) + 1],
)
def test_offsets_out_of_range_fail_like_the_interpreter(offset):
    # The whole 64-bit offset is used: 2^32 + 3600 is not one hour.
    data = b"\x1c\x03" + big_int(offset)
    expected = _interpreter_error(lambda: _timezone_for(offset))
    err = error_of(data, kind=Exception)
    assert (type(err), str(err)) == expected


def test_most_negative_offset():
    data = b"\x1c\x03\x0b" + varint(2**63)
    expected = _interpreter_error(lambda: _timezone_for(-(2**63)))
    err = error_of(data, kind=Exception)
    assert (type(err), str(err)) == expected


@pytest.mark.parametrize("ts", [math.nan, math.inf, -math.inf, 1e300, -1e20])
@pytest.mark.parametrize("form", ["naive", "offset", "zone"])
def test_rejected_timestamps_fail_like_the_interpreter(ts, form):
    tz, data = {
        "naive": (None, b"\x1b" + raw_float(ts)),
        "offset": (UTC, b"\x1c" + raw_float(ts) + b"\x09"),
        "zone": (zoneinfo.ZoneInfo("UTC"), b"\x1d" + raw_float(ts) + text("UTC")),
    }[form]
    expected = _interpreter_error(lambda: dt.datetime.fromtimestamp(ts, tz))
    err = error_of(data, kind=Exception)
    assert (type(err), str(err)) == expected


@pytest.mark.parametrize("key", ["No/Such_Zone", "../etc/passwd", "/abs", "Europe/", "x" * 300])
def test_zone_keys_fail_like_zoneinfo(key):
    expected = _interpreter_error(lambda: zoneinfo.ZoneInfo(key))
    err = error_of(b"\x1d\x03" + text(key), kind=Exception)
    assert (type(err), str(err)) == expected


def test_unknown_zone_raises_zoneinfo_not_found():
    error_of(b"\x1d\x03" + text("Mars/Olympus_Mons"), kind=zoneinfo.ZoneInfoNotFoundError)


def _fresh_interpreter(prelude, tmp_path):
    """Runs an unpack of a zoned datetime in a new process, after `prelude`; returns its output.

    The zone class is looked up once per process, so these cases need a process of their own.
    """
    import os
    import subprocess
    import sys

    script = tmp_path / "zone.py"
    script.write_text(
        prelude + "\nimport quillbin\n"
        "try:\n"
        "    quillbin.unpack(b'\\x1d\\x03\\x2bUTC', 0, 0)\n"
        "except BaseException as err:\n"
        "    print(type(err).__name__, err)\n"
    )
    # The environment passes on, so that a sanitized run's runtime settings reach the child.
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env).stdout.strip()


@pytest.mark.parametrize(
    "prelude, output",
    [
        ("import zoneinfo\nzoneinfo.ZoneInfo = lambda key: 5",
         "TypeError 'int' object is not an instance of 'tzinfo'"),
        ("import sys\nsys.modules['zoneinfo'] = None", "ModuleNotFoundError import of zoneinfo halted; None in sys.modules"),
        ("import zoneinfo\ndel zoneinfo.ZoneInfo", "AttributeError module 'zoneinfo' has no attribute 'ZoneInfo'"),
    ],
)
def test_zone_class_failures_pass_through(prelude, output, tmp_path):
    assert _fresh_interpreter(prelude, tmp_path) == output


# --- failures of the value step -------------------------------------------------------------

UNPARSED = "[UNPARSED] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data length {}\n"


@pytest.mark.parametrize(
    "data, offset, message",
    [
        (b"", 0, "[DATA] Data corrupted at offset 0"),
        (b"\x00\x00\x00", 10, "[DATA] Data corrupted at offset 10"),
        (b"\x00\x00\x00", 3, "[DATA] Data corrupted at offset 3"),
        (b"\x4f", 0, "[TAG] Unknown tag 79"),
        (b"\x50", 0, "[TAG] Unknown tag 80"),
        (b"\x5b", 0, "[TAG] Unknown tag 91"),
        (b"\xff", 0, "[TAG] Unknown tag 255"),
        (b"\x51\x4f", 0, "[TAG] Unknown tag 79"),
        (b"\x01\x00\x00", 1, UNPARSED.format(2, 1, 3)),
        (b"\x01\x00", 0, UNPARSED.format(1, 1, 2)),  # the protocol byte read as a tag
        (b"\x00\x00", 0, UNPARSED.format(1, 1, 2)),
        # varints
        (b"\x0a", 0, "[END] Nothing to read at offset: 1"),
        (b"\x0a\x80", 0, "[END] Nothing to read at offset: 2"),
        (b"\x0a\xff\xff\xff", 0, "[END] Nothing to read at offset: 4"),
        (b"\x0a" + b"\xff" * 10, 0, "[END] Int is too long or data corrupted, offset: 11"),
        (b"\x00\x0b" + b"\x80" * 11, 1, "[END] Int is too long or data corrupted, offset: 12"),
        (b"\x0e\x80", 0, "[END] Nothing to read at offset: 2"),
        (b"\x15", 0, "[END] Nothing to read at offset: 1"),
        # fixed-size payloads
        (b"\x0c" + b"\x00" * 7, 0, "[FLOAT] Not enough bytes, need 8, but have only 7 bytes left at offset 1"),
        (b"\x0c", 0, "[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 1"),
        (b"\x2ba", 0, "[STRING] Not enough bytes, need 3, but have only 1 bytes left"),
        (b"\x37", 0, "[STRING] Not enough bytes, need 15, but have only 0 bytes left"),
        (b"\x0d\x05abcd", 0, "[STRING] Not enough bytes, need 5, but have only 4 bytes left at offset 2"),
        (b"\x0d" + b"\xff" * 9 + b"\x01", 0,
         "[STRING] Not enough bytes, need 18446744073709551615, but have only 0 bytes left at offset 11"),
        (b"\x28\x14" + b"x" * 10, 0, "[STRING] Not enough bytes, need 20, but have only 10 bytes left at offset 2"),
        (b"\x13\x05ab", 0, "[BYTES] Not enough bytes, need 5, but have only 2 bytes left at offset 2"),
        (b"\x13" + b"\xfe" + b"\xff" * 8 + b"\x01x", 0,
         "[BYTES] Not enough bytes, need 18446744073709551614, but have only 1 bytes left at offset 11"),
        # cache references
        (b"\x25", 0, "[CACHE] No string cache index at offset 1"),
        (b"\x26", 0, "[CACHE] No float cache index at offset 1"),
        (b"\x27", 0, "[CACHE] No integer cache index at offset 1"),
        (b"\x25\x00", 0, "[CACHE] Unexpected string cache fail: nothing at index 0"),
        (b"\x26\x07", 0, "[CACHE] Unexpected float cache fail: nothing at index 7"),
        (b"\x27\xff", 0, "[CACHE] Unexpected integer cache fail: nothing at index 255"),
        # counts larger than the data
        (b"\x0e\x03\x00\x00", 0, "[DATA] Data corrupted at offset 4"),
        (b"\x0e" + varint(2**40) + b"\x00\x00", 0, "[DATA] Data corrupted at offset 9"),
        (b"\x0f" + varint(2**63) + b"\x00", 0, "[DATA] Data corrupted at offset 12"),
        (b"\x10" + b"\xff" * 9 + b"\x01", 0, "[DATA] Data corrupted at offset 11"),
        (b"\x11" + b"\xff" * 9 + b"\x01\x00", 0, "[DATA] Data corrupted at offset 12"),
        (b"\x11\x01\x00", 0, "[DATA] Data corrupted at offset 3"),
        (b"\x5a" + b"\x00" * 9, 0, "[DATA] Data corrupted at offset 10"),
        (b"\x3b" + b"\x00" * 4, 0, "[DATA] Data corrupted at offset 5"),
    ],
)
def test_malformed_streams(data, offset, message):
    assert str(error_of(data, offset)) == message


@pytest.mark.parametrize(
    "data, max_depth, result",
    [
        (b"\x09", 1, 0),
        (b"\x05", 1, []),
        (b"\x0e\x00", 1, []),
        (b"\x10\x00", 1, set()),
        (b"\x11\x00", 1, {}),
        (b"\x0f\x00", 1, ()),
        (b"\x51\x05", 2, [[]]),
        (b"\x51\x51\x00", 0, [[None]]),
        (b"\x51\x51\x00", -5, [[None]]),
    ],
)
def test_depth_limit_allows(data, max_depth, result):
    assert unpack(data, 0, max_depth)[0] == result


@pytest.mark.parametrize(
    "data, max_depth, limit",
    [
        (b"\x51\x00", 1, 1),
        (b"\x0e\x01\x00", 1, 1),
        (b"\x11\x01\x09\x09", 1, 1),
        (b"\x51\x51\x00", 2, 2),
        (b"\x38\x00\x51\x00", 2, 2),
    ],
)
def test_depth_limit_refuses(data, max_depth, limit):
    assert str(error_of(data, 0, max_depth)) == f"[DEPTH] Nesting depth exceeded maximum of {limit}"


# The nesting ceiling applies when no limit (or a larger one) is given: the deepest value a
# walk accepts is at level 3000.
CEILING = 3000


@pytest.mark.parametrize("max_depth", [0, -1, CEILING, 10**6])
def test_nesting_ceiling(max_depth):
    deepest = b"\x51" * (CEILING - 1) + b"\x00"
    value, end = unpack(deepest, 0, max_depth)
    assert end == len(deepest)
    for _ in range(CEILING - 1):
        value = value[0]
    assert value is None
    err = error_of(b"\x51" + deepest, 0, max_depth)
    assert str(err) == f"[DEPTH] Nesting depth exceeded maximum of {CEILING}"


def test_datetime_at_the_ceiling_reads_its_parts():
    data = b"\x51" * (CEILING - 1) + b"\x1c\x03\x09"
    value = value_of(data)
    for _ in range(CEILING - 1):
        value = value[0]
    assert value == dt.datetime(1970, 1, 1, tzinfo=UTC)


def test_deep_nesting_of_every_container_converts():
    # Sets of nested tuples make the interpreter hash all the way down.
    data = b"\x10\x01" + b"\x0f\x01" * (CEILING - 2) + b"\x09"
    value = value_of(data)
    assert len(value) == 1


def test_chains_of_datetimes_stop_at_the_ceiling():
    # A datetime part that is again a datetime keeps the depth; the chain is bounded anyway.
    err = error_of(b"\x1b" * 100_000 + b"\x03")
    assert str(err) == f"[DEPTH] Nesting depth exceeded maximum of {CEILING}"


@pytest.mark.unsanitized("sanitizer frames are larger than the 1 MiB thread stack allows")
def test_deep_nesting_fits_a_small_thread_stack():
    import threading

    results = []

    def run():
        results.append(unpack(b"\x51" * (CEILING - 1) + b"\x00")[1])
        try:
            unpack(b"\x1b" * 10_000 + b"\x03")
        except ValueError as err:
            results.append(str(err))

    old = threading.stack_size(1 << 20)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [CEILING, f"[DEPTH] Nesting depth exceeded maximum of {CEILING}"]


# --- UTF-8 ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, start, end",
    [
        (b"A\xff", 1, 2),
        (b"ab\xe2\x82", 2, 4),  # cut inside a three-byte sequence: end is the length
        (b"\xe2\x82", 0, 2),
        (b"\xc0\xaf", 0, 1),  # overlong
        (b"\xe0\x80\x80", 0, 1),
        (b"\xed\xa0\x80", 0, 1),  # surrogate
        (b"\xf4\x90\x80\x80", 0, 1),  # above U+10FFFF
        (b"\xf0\x9f\x98x", 0, 3),
        (b"ok \xe2\x82\xac \x80", 7, 8),
    ],
)
def test_invalid_utf8(raw, start, end):
    err = error_of(text_bytes(raw), kind=UnicodeDecodeError)
    assert (err.encoding, err.object, err.start, err.end, err.reason) == ("utf-8", raw, start, end, "invalid utf-8")


def text_bytes(raw):
    return (bytes([40 + len(raw)]) if 1 <= len(raw) <= 15 else b"\x0d" + varint(len(raw))) + raw


@given(st.binary(max_size=40))
def test_utf8_errors_match_the_interpreter(raw):
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        err = error_of(text_bytes(raw), kind=UnicodeDecodeError)
        assert (err.object, err.start, err.end) == (raw, e.start, e.end)
    else:
        assert value_of(text_bytes(raw)) == expected


def test_long_invalid_text_reports_the_first_error():
    raw = "é".encode() * 1000 + b"\xff" + b"a" * 1000 + b"\xfe"
    err = error_of(text_bytes(raw), kind=UnicodeDecodeError)
    assert (err.start, err.end) == (2000, 2001)


# --- compressed strings ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, kw",
    [
        (b"hello world " * 100, {}),
        ("ünïcödé ✓ ".encode() * 500, {"level": 9}),
        (b"x" * 100_000, {"level": 1}),
        (b"", {}),
        (bytes(range(32, 127)) * 7, {"level": 0}),
    ],
    ids=["ascii", "unicode-level9", "long-level1", "empty", "stored"],
)
def test_compressed_strings(raw, kw):
    assert value_of(compressed(raw, **kw)) == raw.decode()


def test_compressed_with_a_small_window():
    c = zlib.compressobj(9, zlib.DEFLATED, 9)
    z = c.compress(b"abc" * 5000) + c.flush()
    assert value_of(b"\x28" + varint(len(z)) + z) == "abc" * 5000


def _compressed_payload(z):
    return b"\x28" + varint(len(z)) + z


GOOD = zlib.compress(b"some text that compresses " * 20)


def _with_dictionary():
    c = zlib.compressobj(zdict=b"dictionary")
    return c.compress(b"dictionary words") + c.flush()


@pytest.mark.parametrize(
    "z, message",
    [
        (GOOD + b"\x00", "failed to write whole buffer"),
        (GOOD + GOOD, "failed to write whole buffer"),
        (GOOD[:-1], "corrupt deflate stream"),  # truncated: never a silent prefix
        (GOOD[:-4], "corrupt deflate stream"),
        (GOOD[: len(GOOD) // 2], "corrupt deflate stream"),
        (GOOD[:2], "corrupt deflate stream"),
        (b"", "corrupt deflate stream"),
        (b"\x00\x00" + GOOD[2:], "corrupt deflate stream"),  # bad header
        (GOOD[:-1] + bytes([GOOD[-1] ^ 1]), "corrupt deflate stream"),  # Adler-32 mismatch
        (zlib.compress(b"x")[:2] + b"\xff" * 20, "corrupt deflate stream"),
        (_with_dictionary(), "corrupt deflate stream"),
        (b"\x1f\x8b" + GOOD[2:], "corrupt deflate stream"),  # gzip magic is not zlib
    ],
)
def test_rejected_zlib_payloads(z, message):
    err = error_of(_compressed_payload(z), kind=OSError)
    assert type(err) is OSError
    assert str(err) == message


def test_inflated_text_must_be_utf8():
    raw = b"abc" * 100 + b"\xff" + b"def"
    err = error_of(_compressed_payload(zlib.compress(raw)), kind=UnicodeDecodeError)
    assert (err.object, err.start, err.end) == (raw, 300, 301)


@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
def test_inflation_beyond_memory_raises_memory_error(run_python):
    # A payload of about 1 MiB inflating to 1 GiB under an address-space limit of 512 MiB: the
    # allocation fails cleanly instead of taking the process down.
    out = run_python(
        "import resource, zlib, quillbin\n"
        "c = zlib.compressobj(1)\n"
        "chunk = bytes(1 << 24)\n"
        "z = b''.join(c.compress(chunk) for _ in range(64)) + c.flush()\n"
        "data = b'\\x28' + quillbin.encode_varint(len(z)) + z\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 29, 1 << 29))\n"
        "try:\n"
        "    quillbin.unpack(data, 0, 0)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"
