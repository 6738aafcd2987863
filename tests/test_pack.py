"""pack: the bytes written for every kind of value, the caches, the limits and the failures."""

import collections
import datetime as dt
import decimal
import enum
import math
import sys
import threading
import zlib
import zoneinfo

import pytest

import quillbin
from wire import varint, raw_float


def pack(data, max_depth=0, float_limit=0.0, string_length_limit=0):
    """The stream without its protocol byte."""
    out = quillbin.pack(data, 1, max_depth, float_limit, string_length_limit)
    assert out[0] == 1
    return out[1:]


def h(text):
    return bytes.fromhex(text)


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Moment(dt.datetime):
    pass


# ----------------------------------------------------------------------------------- scalars


@pytest.mark.parametrize(
    "value, encoded",
    [
        (None, "00"),
        (True, "01"),
        (False, "02"),
        (0, "09"),
        (1, "3d"),
        (13, "49"),
        (14, "0a 0e"),
        (15, "4a"),
        (16, "0a 10"),
        (20, "4b"),
        (24, "4c"),
        (50, "4d"),
        (100, "4e"),
        (101, "0a 65"),
        (1000, "3c"),
        (300, "0a ac 02"),
        (-1, "0b 01"),
        (-13, "0b 0d"),
        (-100, "0b 64"),
        (16383, "0a ff 7f"),
        (16384, "0a 80 80 01"),
        (2**63 - 1, "0a ff ff ff ff ff ff ff ff 7f"),
        (-(2**63) + 1, "0b ff ff ff ff ff ff ff ff 7f"),
        (2**40, "0a 80 80 80 80 80 20"),  # a big int that is not compact inside the interpreter
        (0.0, "03"),
        (-0.0, "03"),
        (b"", "12"),
        (b"ab", "13 02 61 62"),
        ("", "04"),
        ("a", "29 61"),
        ("é", "2a c3 a9"),
        ("abcdefghijklmno", "37" + "abcdefghijklmno".encode().hex()),
        ("abcdefghijklmnop", "0d 10" + "abcdefghijklmnop".encode().hex()),
    ],
)
def test_scalar_bytes(value, encoded):
    assert pack(value) == h(encoded)


def test_protocol_byte_is_written_unchanged():
    assert quillbin.pack(None, 0, 0, 0.0, 0) == b"\x00\x00"
    assert quillbin.pack(None, 255, 0, 0.0, 0) == b"\xff\x00"


def test_bool_is_never_an_int():
    assert pack([True, 1, False, 0]) == h("54 01 3d 02 09")


@pytest.mark.parametrize(
    "value, float_limit, encoded",
    [
        (1.5, 100.0, "15 0f"),
        (1.5, 0.0, "0c 3f f8 00 00 00 00 00 00"),
        (-2.5, 100.0, "1f 19"),
        (100.0, 100.0, "14 64"),  # no decimals: the magnitude may equal the limit
        (10.0, 100.0, "14 0a"),
        (99.99, 100.0, raw_float(99.99).hex()),  # 100 / 100 is not greater than 99.99
        (99.99, 10000.0, "16 8f 4e"),
        (1.5, 10.0, raw_float(1.5).hex()),  # 10 / 10 is not greater than 1.5
        (10.5, 105.0, raw_float(10.5).hex()),
        (10.5, 106.0, "15 69"),
        (0.000001, 1e9, "1a 01"),
        (1e-7, 1e9, raw_float(1e-7).hex()),
        (0.30000000000000004, 1e9, raw_float(0.30000000000000004).hex()),
        (math.inf, 1e9, raw_float(math.inf).hex()),
        (-math.inf, 1e9, raw_float(-math.inf).hex()),
        (1.5, math.nan, raw_float(1.5).hex()),  # a NaN limit switches the scaled forms off
        (1.5, -5.0, raw_float(1.5).hex()),  # a negative limit is clamped to 0.0
        # Scaled integers of 2^64 and more have no varint: they keep the 8-byte form.
        (2.0**63, math.inf, "14" + varint(2**63).hex()),
        (2.0**64, math.inf, raw_float(2.0**64).hex()),
        (2.0**64, 2.0**65, raw_float(2.0**64).hex()),
        (math.inf, math.inf, raw_float(math.inf).hex()),
        (-(2.0**70), math.inf, raw_float(-(2.0**70)).hex()),
    ],
)
def test_float_forms(value, float_limit, encoded):
    assert pack(value, float_limit=float_limit) == h(encoded)


def test_nan_is_written_in_full_every_time():
    out = pack([math.nan, math.nan], float_limit=1e9)
    assert out[0] == 0x52 and out[1] == 0x0C and out[10] == 0x0C and len(out) == 19


# -------------------------------------------------------------------------------- containers


@pytest.mark.parametrize(
    "value, encoded",
    [
        ([], "05"),
        ([None], "51 00"),
        ([None] * 10, "5a" + "00" * 10),
        ([None] * 11, "0e 0b" + "00" * 11),
        ([1, "ab", None], "53 3d 2a 61 62 00"),
        ((), "06"),
        ((None,), "0f 01 00"),
        ((1, 2), "38 3d 3e"),
        ((None,) * 5, "3b" + "00" * 5),
        ((None,) * 6, "0f 06" + "00" * 6),
        (set(), "07"),
        ({1}, "10 01 3d"),
        ({}, "08"),
        ({"a": 1}, "11 01 29 61 3d"),
        ({1: None}, "11 01 3d 00"),
        ({(1, 2): [None]}, "11 01 38 3d 3e 51 00"),
        ([[], [[]]], "52 05 51 05"),
    ],
)
def test_container_bytes(value, encoded):
    assert pack(value) == h(encoded)


def test_long_list_count_is_a_varint():
    assert pack(list(range(1, 4)) * 100) == h("0e ac 02") + h("3d 3e 3f") * 100


def test_dict_keeps_insertion_order():
    d = {"b": 1, "a": 2}
    assert pack(d) == h("11 02 29 62 3d 29 61 3e")


# --------------------------------------------------------------------------------- datetimes


def test_naive_datetime_is_its_local_timestamp():
    value = dt.datetime(2024, 1, 1, 12, 30)
    assert pack(value) == b"\x1b" + raw_float(value.timestamp())


def test_utc_datetime():
    value = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    assert pack(value) == b"\x1c" + raw_float(1704067200.0) + b"\x09"
    # With scaled floats on, the timestamp takes a scaled form like any float.
    assert pack(value, float_limit=2.0**40) == b"\x1c\x14" + varint(1704067200) + b"\x09"


@pytest.mark.parametrize(
    "offset, encoded_offset",
    [
        (dt.timedelta(hours=-5), "0b d0 8c 01"),
        (dt.timedelta(hours=5, minutes=30), "0a" + varint(19800).hex()),
        (dt.timedelta(seconds=1, microseconds=500000), "3d"),  # microseconds are dropped
        (dt.timedelta(hours=-1, microseconds=1), "0b" + varint(3600).hex()),  # days * 86400 + seconds
    ],
)
def test_fixed_offset_datetime(offset, encoded_offset):
    value = dt.datetime(2024, 1, 1, tzinfo=dt.timezone(offset))
    assert pack(value) == b"\x1c" + raw_float(value.timestamp()) + h(encoded_offset)


def test_named_zone_datetime():
    value = dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
    assert pack(value) == b"\x1d" + raw_float(value.timestamp()) + b"\x34Europe/Paris"


PARIS = zoneinfo.ZoneInfo("Europe/Paris")
ODD_OFFSET = dt.timezone(dt.timedelta(hours=-23, minutes=-59, seconds=-59, microseconds=-999999))


@pytest.mark.parametrize(
    "value",
    [
        dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=dt.timezone.utc),
        dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc),
        dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc),  # beyond 2**53 microseconds
        dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=ODD_OFFSET),
        dt.datetime(2255, 6, 5, 23, 47, 34, 740992, tzinfo=dt.timezone.utc),  # 2**53 microseconds
        dt.datetime(2255, 6, 5, 23, 47, 34, 740993, tzinfo=dt.timezone.utc),
        dt.datetime(1600, 2, 29, 12, tzinfo=dt.timezone(dt.timedelta(minutes=1, microseconds=7))),
        dt.datetime(2024, 3, 31, 2, 30, tzinfo=PARIS),  # in the spring gap
        dt.datetime(2024, 10, 27, 2, 30, tzinfo=PARIS),  # the autumn fold, first
        dt.datetime(2024, 10, 27, 2, 30, fold=1, tzinfo=PARIS),
        dt.datetime(1900, 1, 1, tzinfo=zoneinfo.ZoneInfo("America/New_York")),
    ],
    ids=str,
)
def test_timestamp_of_known_zones_is_what_timestamp_gives(value):
    # The timestamp of datetime.timezone and ZoneInfo values is read from the fields and the
    # zone's offset; it must be the float timestamp() returns, to the bit.
    assert pack(value)[1:10] == raw_float(value.timestamp())


def test_zone_without_key_is_written_as_none_text():
    with open("/usr/share/zoneinfo/Europe/Paris", "rb") as f:
        zone = zoneinfo.ZoneInfo.from_file(f)
    value = dt.datetime(2024, 1, 1, tzinfo=zone)
    assert pack(value) == b"\x1d" + raw_float(value.timestamp()) + b"\x2cNone"


class FixedZone(dt.tzinfo):
    """A tzinfo without `key` whose utcoffset returns whatever it was given."""

    def __init__(self, result):
        self.result = result

    def utcoffset(self, when):
        if when is not None:
            return dt.timedelta(0)  # what timestamp() asks for
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class KeyedZone(dt.tzinfo):
    def __init__(self, key):
        self._key = key

    @property
    def key(self):
        if isinstance(self._key, Exception):
            raise self._key
        return self._key

    def utcoffset(self, when):
        return dt.timedelta(hours=2)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class HalfHour(dt.timedelta):
    pass


def at(tzinfo):
    return dt.datetime(2024, 1, 1, tzinfo=tzinfo)


def test_key_lookup_failure_counts_as_absent():
    value = at(KeyedZone(LookupError("broken")))
    assert pack(value) == b"\x1c" + raw_float(value.timestamp()) + b"\x0a" + varint(7200)


def test_key_of_any_type_is_written_as_its_text():
    value = at(KeyedZone(42))
    assert pack(value) == b"\x1d" + raw_float(value.timestamp()) + b"\x2a42"


def test_unprintable_key_is_reported_and_replaced():
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        value = at(KeyedZone(Unprintable()))
        out = pack(value)
    finally:
        sys.unraisablehook = old_hook
    text = b"<unprintable Unprintable object>"
    assert out == b"\x1d" + raw_float(value.timestamp()) + b"\x0d" + varint(len(text)) + text
    assert len(seen) == 1 and isinstance(seen[0].exc_value, RuntimeError)


def test_timedelta_subclass_is_accepted():
    value = at(FixedZone(HalfHour(minutes=30)))
    assert pack(value) == b"\x1c" + raw_float(value.timestamp()) + b"\x0a" + varint(1800)


@pytest.mark.parametrize(
    "result, error, message",
    [
        (None, TypeError, "'None' is not an instance of 'timedelta'"),
        (3600, TypeError, "'int' object is not an instance of 'timedelta'"),
        ("1h", TypeError, "'str' object is not an instance of 'timedelta'"),
        (ZeroDivisionError("from utcoffset"), ZeroDivisionError, "from utcoffset"),
    ],
)
def test_utcoffset_failures(result, error, message):
    with pytest.raises(error) as info:
        pack([1, at(FixedZone(result))])
    assert str(info.value) == message


class BadTimestamp(dt.tzinfo):
    def utcoffset(self, when):
        raise KeyError("offset unknown")


def test_timestamp_failure_is_raised():
    with pytest.raises(KeyError, match="offset unknown"):
        pack(at(BadTimestamp()))


def test_datetime_parts_feed_the_caches():
    when = dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=5)))
    ts = raw_float(when.timestamp())
    assert pack([when, when]) == (
        b"\x52" + b"\x1c" + ts + b"\x0a" + varint(18000) + b"\x1c\x26\x00\x27\x00"
    )
    four = dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=4)))
    ts4 = raw_float(four.timestamp())
    assert pack([four, four]) == b"\x52" + (b"\x1c" + ts4 + b"\x0a" + varint(14400)) + (
        b"\x1c\x26\x00\x0a" + varint(14400)
    )
    paris = at(zoneinfo.ZoneInfo("Europe/Paris"))
    assert pack([paris, "Europe/Paris", paris.timestamp()]) == (
        b"\x53\x1d" + raw_float(paris.timestamp()) + b"\x34Europe/Paris" + b"\x25\x00\x26\x00"
    )


def test_datetime_at_the_deepest_level_encodes():
    value = [dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)]
    assert pack(value, max_depth=2)[:2] == b"\x51\x1c"


# ------------------------------------------------------------------------------------ caches


def test_int_cache_admits_from_magnitude_16384():
    assert pack([16383, 16383, 16384, 16384, -16384, -16384]) == (
        b"\x56" + h("0a ff 7f") * 2 + h("0a 80 80 01") + h("27 00") + h("0b 80 80 01") + h("27 01")
    )


def test_text_cache_admits_up_to_250_bytes():
    t250, t251 = "x" * 250, "y" * 251
    assert pack([t250, t250, t251, t251]) == b"\x54" + (
        b"\x0d" + varint(250) + t250.encode() + b"\x25\x00" + (b"\x0d" + varint(251) + t251.encode()) * 2
    )


def test_text_length_counts_utf8_bytes():
    t = "é" * 125  # 250 bytes, 125 characters
    assert pack([t, t]) == b"\x52\x0d" + varint(250) + t.encode() + b"\x25\x00"
    u = "é" * 126  # 252 bytes: never cached
    assert pack([u, u]) == b"\x52" + (b"\x0d" + varint(252) + u.encode()) * 2


def test_float_is_cached_whatever_form_it_took():
    assert pack([1.5, 1.5, 2.25, 2.25], float_limit=1000.0) == h("54 15 0f 26 00 16 e1 01 26 01")
    assert pack([1.5, 1.5]) == b"\x52" + raw_float(1.5) + h("26 00")


def test_byte_strings_are_never_cached():
    assert pack([b"abc", b"abc"]) == h("52") + h("13 03 61 62 63") * 2


@pytest.mark.parametrize(
    "make, literal, reference_tag",
    [
        (lambda i: 16384 + i, lambda v: b"\x0a" + varint(v), 0x27),
        (lambda i: -16384 - i, lambda v: b"\x0b" + varint(-v), 0x27),
        (lambda i: i + 0.5, raw_float, 0x26),
        (lambda i: f"s{i:04}", lambda v: b"\x2d" + v.encode(), 0x25),
    ],
    ids=["int", "negative int", "float", "text"],
)
def test_cache_freezes_at_255_entries(make, literal, reference_tag):
    values = [make(i) for i in range(256)]
    data = values + [values[0], values[254], values[255]]
    expected = b"\x0e" + varint(len(data)) + b"".join(literal(v) for v in values)
    expected += bytes([reference_tag, 0, reference_tag, 254]) + literal(values[255])
    assert pack(data) == expected


def test_caches_do_not_carry_over_between_calls():
    first = pack([16384, 1.5, "hello"])
    assert pack([16384, 1.5, "hello"]) == first
    assert pack(16384) == h("0a 80 80 01")
    assert pack("hello") == b"\x2dhello"


def test_empty_and_short_values_never_enter_a_cache():
    # 0, 1 and '' take their own tags; the first admitted value still gets index 0.
    assert pack([0, 0, "", "", 0.0, 0.0, "ab", "ab"]) == h("58 09 09 04 04 03 03 2a 61 62 25 00")


# ---------------------------------------------------------------------------- compression


def compressed_parts(out):
    assert out[0] == 0x28
    length, pos = 0, 1
    shift = 0
    while True:
        b = out[pos]
        pos += 1
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    stream = out[pos:]
    assert len(stream) == length
    return stream


@pytest.mark.parametrize("size", [21, 100, 250, 5000, 200_000])
def test_long_repetitive_text_is_compressed(size):
    text = ("abcd" * size)[:size]
    stream = compressed_parts(pack(text, string_length_limit=20))
    assert stream[:2] == b"\x78\x9c"  # zlib header: 32 KiB window, default level (6)
    assert zlib.decompress(stream) == text.encode()
    assert len(stream) < size + 3


def test_text_at_the_limit_is_not_compressed():
    text = "a" * 20
    assert pack(text, string_length_limit=20) == b"\x0d\x14" + text.encode()


def test_text_that_does_not_shrink_is_written_plain():
    text = "qwertyuiopasdfghjklzx"  # 21 bytes, all different
    assert len(zlib.compress(text.encode(), 6)) >= 24
    assert pack(text, string_length_limit=20) == b"\x0d\x15" + text.encode()


@pytest.mark.parametrize(
    "text",
    [
        "dfdinpfcimmnbmbbaaomdjkageggieljhopfjhombalmmldhlh",  # stream one byte shorter than the text
        "kjlennloefmpgeclamdkekmnnhpjpmmfijpinakjpjepadohjb",  # as long as the text
        "caacacbcaabaccacababaaabcabc",  # one byte longer
        "eefcahefeheffefgfchffccdfhebgcgee",  # two bytes longer
        "bdbaddcdabbcacdcdacacac",  # three bytes longer: plain
    ],
)
def test_compression_chosen_while_stream_is_below_text_plus_three(text):
    data = text.encode()
    extra = len(zlib.compress(data, 6)) - len(data)
    out = pack(text, string_length_limit=15)
    if extra < 3:
        assert zlib.decompress(compressed_parts(out)) == data
    else:
        assert out == b"\x0d" + varint(len(data)) + data


def test_short_texts_are_never_compressed():
    assert pack("aaaaaaaaaaaaaaa", string_length_limit=1) == b"\x37" + b"a" * 15
    assert pack("aa", string_length_limit=1) == b"\x2aaa"


@pytest.mark.parametrize("limit", [0, -1, -1000])
def test_compression_off_without_a_positive_limit(limit):
    text = "a" * 1000
    assert pack(text, string_length_limit=limit) == b"\x0d" + varint(1000) + text.encode()


def test_compressed_text_is_cached_by_its_uncompressed_length():
    t200, t300 = "a" * 200, "b" * 300
    out = pack([t200, t200, t300, t300], string_length_limit=20)
    assert out[0] == 0x54 and out[1] == 0x28
    stream = zlib.compress(t200.encode(), 6)
    first = 2 + len(varint(len(stream)))
    n200 = out[2]
    assert zlib.decompress(out[first : first + n200]) == t200.encode()
    rest = out[first + n200 :]
    assert rest[:2] == b"\x25\x00"
    # The 300-byte text is written in full twice.
    one = rest[2 : 2 + (len(rest) - 2) // 2]
    assert rest[2:] == one * 2
    assert zlib.decompress(compressed_parts(one)) == t300.encode()


# ----------------------------------------------------------------------------------- depth


@pytest.mark.parametrize(
    "value, max_depth, ok",
    [
        (5, 1, True),
        ([], 1, True),
        ({}, 1, True),
        ([1], 1, False),
        ([1.5, 2.5], 1, False),
        ((1.5, 2.5), 1, False),
        ([[1.5, 2.5]], 2, False),
        ([[1.5, 2.5]], 3, True),
        ({"a": 1}, 1, False),
        ([[]], 2, True),
        ([[1]], 2, False),
        ({(): []}, 2, True),
        ({((1,),): None}, 2, False),  # keys count as nested values too
        ([[[[[1]]]]], 0, True),
        ([[[[[1]]]]], -7, True),
    ],
)
def test_depth_limit(value, max_depth, ok):
    if ok:
        pack(value, max_depth=max_depth)
    else:
        with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
            pack(value, max_depth=max_depth)


def nested(depth, make=lambda inner: [inner]):
    value = None
    for _ in range(depth - 1):
        value = make(value)
    return value


@pytest.mark.parametrize("max_depth", [0, -1, 50, 2**31 - 1])
def test_self_containing_list_fails_cleanly(max_depth):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        pack(loop, max_depth=max_depth)


@pytest.mark.parametrize(
    "make",
    [lambda v: [v], lambda v: (v,), lambda v: {"k": v}, lambda v: {0: [v]}],
    ids=["list", "tuple", "dict", "dict of lists"],
)
def test_very_deep_nesting_fails_cleanly_without_a_limit(make):
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        pack(nested(200_000, make), max_depth=0)


def test_nesting_ceiling_is_3000_levels():
    assert pack(nested(3000), max_depth=0)[-2:] == b"\x51\x00"
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        pack(nested(3001), max_depth=0)
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        pack(nested(3001), max_depth=10_000)


@pytest.mark.parametrize("levels, ok", [(3000, True), (3001, False)])
@pytest.mark.unsanitized("sanitizer frames are larger than the 1 MiB thread stack allows")
def test_deepest_walk_fits_a_small_thread_stack(levels, ok):
    # The walk at the ceiling must fit well inside a modest thread stack.
    value = None
    for i in range(levels - 1):
        value = {0: value} if i % 3 == 0 else (value,) if i % 3 == 1 else [value]
    outcome = []

    def run():
        try:
            outcome.append(pack(value))
        except ValueError as e:
            outcome.append(e)

    old = threading.stack_size(1 << 20)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert len(outcome) == 1
    assert isinstance(outcome[0], bytes) is ok


# ---------------------------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "value, name",
    [
        (Color.RED, "Color"),
        (frozenset({1}), "frozenset"),
        (decimal.Decimal("1.5"), "Decimal"),
        (bytearray(b"a"), "bytearray"),
        (Text("a"), "Text"),
        (collections.OrderedDict(), "OrderedDict"),
        (collections.defaultdict(list), "defaultdict"),
        (collections.namedtuple("Pair", "a b")(1, 2), "Pair"),
        (dt.date(2024, 1, 1), "date"),
        (Moment(2024, 1, 1), "Moment"),
        (1j, "complex"),
        (object(), "object"),
        (pack, "function"),
    ],
)
def test_unsupported_types(value, name):
    with pytest.raises(AttributeError) as info:
        pack([1, {"k": value}])
    assert str(info.value) == f"Unsupported type-{name}"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-(2**63), OverflowError, r"^\[MIN\] Integer is out of bounds$"),
        (2**63, OverflowError, "too large to convert"),
        (-(2**63) - 1, OverflowError, "too large to convert"),
        (2**100, OverflowError, "too large to convert"),
        ("a\ud800b", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_value_errors(value, error, message):
    with pytest.raises(error, match=message):
        pack({"k": [value]})


def test_key_text_with_surrogates_fails():
    with pytest.raises(UnicodeEncodeError):
        pack(at(KeyedZone("Europe/\udc80")))


# ------------------------------------------------------------------- mutation during the walk


class Mutating(dt.tzinfo):
    """A tzinfo without `key` whose utcoffset(None) runs `action` once."""

    def __init__(self, action):
        self.action = action

    def utcoffset(self, when):
        if when is None and self.action:
            action, self.action = self.action, None
            action()
        return dt.timedelta(0)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda d, items: items.append(0), "list changed size during iteration"),
        (lambda d, items: items.pop(), "list changed size during iteration"),
        (lambda d, items: items.clear(), "list changed size during iteration"),
    ],
    ids=["grows", "shrinks", "cleared"],
)
def test_list_changed_during_walk(build, message):
    items = [1, 2]
    items.insert(1, at(Mutating(lambda: build(None, items))))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        pack(items)


def test_list_changed_after_its_last_element():
    items = [1]
    items.append(at(Mutating(lambda: items.append(3))))
    with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
        pack(items)


def test_list_item_replaced_during_walk_keeps_the_count():
    items = [None, None, None]
    items[0] = at(Mutating(lambda: items.__setitem__(2, "x")))
    out = pack(items)
    assert out[0] == 0x53 and out[-2:] == b"\x29x"


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("z"), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("new", 1)), "dictionary keys changed during iteration"),
    ],
    ids=["grows", "shrinks", "keys replaced"],
)
def test_dict_changed_during_walk(action, message):
    d = {}
    d["a"] = 1
    d["t"] = at(Mutating(lambda: action(d)))
    d["z"] = 2
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        pack(d)


def test_dict_key_mutating_the_dict():
    d = {}
    d[at(Mutating(lambda: d.__setitem__("x", 1)))] = 1
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        pack(d)


def test_set_resized_during_walk_raises_the_iterators_error():
    s = set()
    s.add(at(Mutating(lambda: s.add("new"))))
    s.update({1, 2, 3})
    with pytest.raises(RuntimeError, match="^Set changed size during iteration$"):
        pack(s)


def datetime_in_middle_slot(action):
    """An aware datetime whose slot in an 8-slot set is neither the first nor the last."""
    for micro in range(1000):
        when = dt.datetime(2024, 1, 1, microsecond=micro, tzinfo=Mutating(action))
        if 0 < hash(when) & 7 < 7:
            return when
    raise AssertionError("no suitable datetime")


@pytest.mark.parametrize(
    "members, drop, add",
    [
        ((0,), 0, 7),  # a visited member swapped for one behind the walk: one element too many
        ((7,), 7, 0),  # an unvisited member swapped for one before it: one element too few
    ],
    ids=["more", "fewer"],
)
def test_set_members_swapped_during_walk(members, drop, add):
    s = set()
    s.update(members)
    s.add(datetime_in_middle_slot(lambda: (s.discard(drop), s.add(add))))
    with pytest.raises(RuntimeError, match="^set changed during iteration$"):
        pack(s)


def test_container_dropped_by_python_code_stays_alive():
    outer = {"inner": None}
    inner = [at(Mutating(lambda: outer.__setitem__("inner", None))), "tail"]
    outer["inner"] = inner
    del inner
    out = pack(outer)  # the value was replaced, not resized: the walk goes on
    assert out.endswith(b"\x2ctail")


@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
def test_a_small_pack_after_a_huge_one_needs_no_huge_memory(run_python):
    # The output buffer is first sized from the previous stream; when that much memory cannot
    # be had, a small value must still pack.
    out = run_python(
        "import resource, quillbin\n"
        "quillbin.pack(bytes(300 << 20), 1, 0, 0.0, 0)\n"
        "vm = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), vm + (64 << 20)))\n"
        "print(quillbin.pack([1, 'two', 3.5], 1, 0, 0.0, 0).hex())\n",
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert bytes.fromhex(out.stdout.strip()) == quillbin.pack([1, "two", 3.5], 1, 0, 0.0, 0)
