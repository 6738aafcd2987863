"""explains: the line-by-line trace of a stream and the line that says where and why it stopped."""

import math
import struct
import zlib

import pytest

import quillbin
from wire import varint


def hdr(offset, tag, depth):
    return f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] [Nesting level {depth}]---------------"


def ind(tabs, text):
    return "\t" * tabs + text


def trace(data, offset=0, max_depth=0):
    out = quillbin.explains(bytes(data), offset, max_depth)
    assert out.endswith("\n")
    return out.split("\n")[:-1]


def varint_lines(tabs, p, data_len_bytes):
    """The lines of a successful varint read of `data_len_bytes` bytes at p."""
    return [ind(tabs, f"Parsing of a var_int started at offset {p}")] + [
        ind(tabs, f"Var_int parsing, offset {p + i}") for i in range(data_len_bytes)
    ]


def stopped_with(text):
    return f"[ERROR] Parsing stopped: {text}"


# --- framing -------------------------------------------------------------------------------


def test_whole_stream_gives_the_twenty_lines():
    assert trace(bytes.fromhex("07533D2A616200"), 1) == [
        "Parsing started at offset 1, total length 7",
        hdr(1, 83, 1),
        "List tag found, attempting to parse it",
        ind(1, "It is an optimized list, no need to parse its size"),
        ind(1, "List expects 3 elements"),
        ind(1, "Processed List element 0"),
        hdr(2, 61, 2),
        ind(1, "Optimized int tag found, attempting to parse it"),
        ind(1, "Integer=1 parsed"),
        ind(1, "Processed List element 1"),
        hdr(3, 42, 2),
        ind(1, "String tag found, attempting to parse it"),
        ind(1, "Parsing of a string started at offset 4"),
        ind(1, "It is an optimized string, no need to parse its size; expected string size is 2"),
        ind(1, "String with len=2 parsed, pushing to cache"),
        ind(1, "Processed List element 2"),
        hdr(6, 0, 2),
        ind(1, "None object parsed."),
        ind(1, "List with 3 elements fully parsed"),
        "Parsing stopped at offset 7",
    ]


def test_none_from_offset_one():
    assert trace(b"\x01\x00", 1) == [
        "Parsing started at offset 1, total length 2",
        hdr(1, 0, 1),
        "None object parsed.",
        "Parsing stopped at offset 2",
    ]


def test_bytes_left_after_the_value_add_the_corrupt_data_line():
    assert trace(b"\x01\x00", 0) == [
        "Parsing started at offset 0, total length 2",
        hdr(0, 1, 1),
        "Boolean True parsed.",
        "Parsing stopped at offset 1",
        "[ERROR] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, total data length 2",
    ]


@pytest.mark.parametrize("data, offset", [(b"", 0), (b"\x00\x00\x00", 3), (b"\x00\x00\x00", 10)])
def test_no_data_at_the_start_offset(data, offset):
    assert trace(data, offset) == [
        f"Parsing started at offset {offset}, total length {len(data)}",
        f"No data at offset {offset}",
        stopped_with(f"No data at offset {offset}"),
    ]


@pytest.mark.parametrize("tag", [79, 80, 91, 255])
def test_unknown_tag_writes_its_line_after_the_header(tag):
    assert trace(bytes([tag])) == [
        "Parsing started at offset 0, total length 1",
        hdr(0, tag, 1),
        f"Unknown tag {tag}",
        stopped_with(f"Unknown tag {tag}"),
    ]


def test_depth_limit_stops_before_the_header_of_the_too_deep_value():
    lines = trace(b"\x51\x51\x00", 0, 1)
    assert lines[-4:] == [
        ind(1, "List expects 1 elements"),
        ind(1, "Processed List element 0"),
        "Nesting depth 2 exceeded maximum of 1 at offset 1",
        stopped_with("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ]


@pytest.mark.parametrize("max_depth", [0, -5, 3])
def test_no_or_high_depth_limit_reads_to_the_end(max_depth):
    assert trace(b"\x51\x51\x00", 0, max_depth)[-1] == "Parsing stopped at offset 3"


def test_indentation_stops_growing_at_ten_tabs():
    depth = 14
    lines = trace(b"\x51" * (depth - 1) + b"\x00")
    assert lines[-depth - 1] == ind(10, "None object parsed.")
    # Each list announces its elements one level deeper: depth 11 and depth 12 both carry 10 tabs.
    expects = [line for line in lines if line.endswith("List expects 1 elements")]
    assert [len(x) - len(x.lstrip("\t")) for x in expects] == [min(d, 11) - 1 for d in range(2, depth + 1)]
    # Header lines are never indented and show the real level.
    assert lines[-depth - 2] == hdr(depth - 1, 0, depth)


def test_deep_nesting_without_a_limit_stops_at_the_ceiling():
    lines = trace(b"\x51" * 5000 + b"\x00", 0, 0)
    assert lines[-2:] == [
        "Nesting depth 3001 exceeded maximum of 3000 at offset 3000",
        stopped_with("Nesting depth 3001 exceeded maximum of 3000 at offset 3000"),
    ]
    assert trace(b"\x51" * 2999 + b"\x00", 0, 0)[-1] == f"Parsing stopped at offset {3000}"


def test_datetimes_nested_in_datetimes_stop_at_the_ceiling():
    # Datetime parts stay at the datetime's level, so only the ceiling bounds this recursion.
    lines = trace(b"\x1b" * 5000, 0, 0)
    assert lines[-1] == stopped_with("Nesting depth 3001 exceeded maximum of 3000 at offset 3001")
    assert lines[-4] == hdr(3000, 27, 1)


# --- scalars -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, line",
    [
        (0, "None object parsed."),
        (1, "Boolean True parsed."),
        (2, "Boolean False parsed."),
        (3, "Float zero 0.0 parsed."),
        (9, "Integer zero 0 parsed."),
        (4, "Empty string '' parsed."),
        (18, "Empty bytes b'' parsed."),
        (5, "Empty list [] parsed."),
        (6, "Empty tuple (,) parsed."),
        (7, "Empty set parsed."),
        (8, "Empty dict parsed."),
    ],
)
def test_values_without_payload(tag, line):
    assert trace(bytes([tag]))[2:] == [line, "Parsing stopped at offset 1"]


@pytest.mark.parametrize(
    "tag, value", [(60, 1000), (61, 1), (73, 13), (74, 15), (75, 20), (76, 24), (77, 50), (78, 100)]
)
def test_small_integers_folded_into_the_tag(tag, value):
    assert trace(bytes([tag]))[2:] == [
        "Optimized int tag found, attempting to parse it",
        f"Integer={value} parsed",
        "Parsing stopped at offset 1",
    ]


@pytest.mark.parametrize(
    "tag, word, value", [(0x0A, "Positive", "300"), (0x0B, "Negative", "-300")]
)
def test_integer_with_magnitude_varint(tag, word, value):
    assert trace(bytes([tag, 0xAC, 0x02]))[2:] == [
        f"{word} integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 1",
        "Var_int parsing, offset 1",
        "Var_int parsing, offset 2",
        "Var_int parsed 300, 2 bytes read",
        f"Integer={value} parsed, pushing to cache",
        "Parsing stopped at offset 3",
    ]


@pytest.mark.parametrize(
    "payload, line",
    [
        # Tag 10 shows the magnitude unsigned, whatever the signed value it becomes.
        (b"\x0a" + b"\xff" * 9 + b"\x01", "Integer=18446744073709551615 parsed, pushing to cache"),
        # Tag 11 shows the signed value: a magnitude of 2^63 wraps to the most negative one.
        (b"\x0b" + b"\x80" * 9 + b"\x01", "Integer=-9223372036854775808 parsed, pushing to cache"),
        (b"\x0b\x00", "Integer=0 parsed, pushing to cache"),
        # Only bit 0 of a tenth byte counts.
        (b"\x0a" + b"\xff" * 9 + b"\x7f", "Integer=18446744073709551615 parsed, pushing to cache"),
    ],
)
def test_integer_extremes(payload, line):
    lines = trace(payload)
    assert lines[-2:] == [line, f"Parsing stopped at offset {len(payload)}"]


def test_varint_cut_off_by_the_end():
    lines = trace(b"\x0a\x80\x80")
    assert lines[-2:] == [
        "Var_int parsing, offset 3",
        stopped_with("While parsing var_int - no data to read at offset 3"),
    ]


def test_varint_of_more_than_ten_bytes():
    lines = trace(b"\x0a" + b"\xff" * 12)
    assert lines[2:] == [
        "Positive integer tag found, attempting to parse it",
        *varint_lines(0, 1, 10),
        stopped_with("While parsing var_int - int is too long or data corrupted at offset: 11"),
    ]


def test_eight_byte_float():
    assert trace(b"\x0c" + struct.pack(">d", 1.5))[2:] == [
        "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 1",
        "An 8-byte float (1.5) parsed; 8 bytes read",
        "Float=1.5 parsed, pushing to cache",
        "Parsing stopped at offset 9",
    ]


def test_eight_byte_float_short_of_bytes():
    lines = trace(b"\x51\x0c" + b"\x00" * 5)
    assert lines[-2:] == [
        ind(1, "Parsing of an 8-byte float started at offset 2"),
        stopped_with("Not enough bytes, need 8, but have only 5 bytes left at offset 2"),
    ]


@pytest.mark.parametrize(
    "value, text",
    [
        (1e20, "1" + "0" * 20),
        (1e23, "1" + "0" * 23),
        (2.0**64, "18446744073709552000"),
        (1e-7, "0.0000001"),
        (0.1, "0.1"),
        (-2.0, "-2"),
        (123456.789, "123456.789"),
        (5e-324, "0." + "0" * 323 + "5"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "NaN"),
        (-math.nan, "NaN"),
    ],
)
def test_float_text_form(value, text):
    assert trace(b"\x0c" + struct.pack(">d", value))[-2] == f"Float={text} parsed, pushing to cache"


@pytest.mark.parametrize(
    "tag, v, line, value",
    [
        (0x15, 15, "Positive float parsed: 1.5", "1.5"),
        (0x1F, 15, "Negative float parsed: -1.5", "-1.5"),
        (0x24, 1, "Negative float parsed: -0.000001", "-0.000001"),
        (0x16, 314, "Positive float parsed: 3.14", "3.14"),
        (0x14, 7, "Positive float without decimals parsed: 7", "7"),
        # The unsigned varint is shown exactly; the float it becomes is rounded.
        (0x14, 2**64 - 1, "Positive float without decimals parsed: 18446744073709551615", "18446744073709552000"),
        (0x1E, 2**64 - 1, "Negative float without decimals parsed: -18446744073709552000", "-18446744073709552000"),
        (0x1E, 0, "Negative float without decimals parsed: -0", "-0"),
    ],
)
def test_scaled_floats(tag, v, line, value):
    payload = bytes([tag]) + varint(v)
    n = len(varint(v))
    assert trace(payload)[2:] == [
        "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 1",
        *varint_lines(0, 1, n),
        f"Var_int parsed {v}, {n} bytes read",
        line,
        f"Float={value} parsed, pushing to cache",
        f"Parsing stopped at offset {1 + n}",
    ]


def test_cached_integer_is_retrieved():
    lines = trace(bytes.fromhex("520A808001" "2700"))
    assert lines[-7:-1] == [
        ind(1, "Processed List element 1"),
        hdr(5, 39, 2),
        ind(1, "Integer cache tag found; expecting a 1-byte cache index at offset 6"),
        ind(1, "Integer cache requested index 0"),
        ind(1, "Retrieved from integer cache: index=0, value=16384"),
        ind(1, "List with 2 elements fully parsed"),
    ]
    assert trace(bytes.fromhex("520B808001" "2700"))[-3] == ind(
        1, "Retrieved from integer cache: index=0, value=-16384"
    )


def test_cached_float_is_retrieved():
    lines = trace(bytes.fromhex("52150F" "2600"))
    assert lines[-6:-1] == [
        hdr(3, 38, 2),
        ind(1, "Float cache tag found; expecting a 1-byte cache index at offset 4"),
        ind(1, "Float cache requested index 0"),
        ind(1, "Retrieved from float cache: index=0, value=1.5"),
        ind(1, "List with 2 elements fully parsed"),
    ]


@pytest.mark.parametrize(
    "data, error",
    [
        # 16383 says "pushing to cache" but is not admitted.
        (bytes.fromhex("520AFF7F" "2700"), "Unexpected integer cache failure - no data at index 0"),
        (bytes.fromhex("2700"), "Unexpected integer cache failure - no data at index 0"),
        (bytes.fromhex("27"), "Expect integer cache index, but nothing to read at offset 1"),
        # NaN, infinities and zero never enter the float cache.
        (b"\x52\x0c" + struct.pack(">d", math.nan) + b"\x26\x00", "Unexpected float cache failure - no data at index 0"),
        (b"\x52\x0c" + struct.pack(">d", math.inf) + b"\x26\x00", "Unexpected float cache failure - no data at index 0"),
        (bytes.fromhex("5203" "2600"), "Unexpected float cache failure - no data at index 0"),
        (bytes.fromhex("52150F" "2601"), "Unexpected float cache failure - no data at index 1"),
        (bytes.fromhex("26"), "Expect float cache index, but nothing to read at offset 1"),
        (bytes.fromhex("25"), "No string cache index at offset 1"),
        (bytes.fromhex("5204" "2500"), "Unexpected string cache failure - no data at index 0"),
    ],
)
def test_cache_misses(data, error):
    assert trace(data)[-1] == stopped_with(error)


def test_int_cache_holds_255_entries():
    ints = b"".join(b"\x0a" + varint(16384 + i) for i in range(256))
    ok = b"\x0e" + varint(257) + ints + b"\x27\xfe"
    assert trace(ok)[-3] == ind(1, f"Retrieved from integer cache: index=254, value={16384 + 254}")
    assert trace(b"\x0e" + varint(257) + ints + b"\x27\xff")[-1] == stopped_with(
        "Unexpected integer cache failure - no data at index 255"
    )


# --- strings and bytes ---------------------------------------------------------------------


def test_short_string():
    assert trace(bytes.fromhex("2B616263")) == [
        "Parsing started at offset 0, total length 4",
        hdr(0, 43, 1),
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache",
        "Parsing stopped at offset 4",
    ]


def test_cached_string_shows_its_text():
    lines = trace(bytes.fromhex("522B616263" "2500"))
    assert lines[-6:] == [
        hdr(5, 37, 2),
        ind(1, "String cache tag found; expecting a 1-byte cache index at offset 6"),
        ind(1, "String cache requested index 0"),
        ind(1, "Retrieved from string cache: index=0, value='abc'"),
        ind(1, "List with 2 elements fully parsed"),
        "Parsing stopped at offset 7",
    ]


def test_lengths_count_bytes_and_text_is_shown_unchanged():
    text = "é'\n\t☃".encode()
    data = bytes([0x52, 0x28 + len(text)]) + text + b"\x25\x00"
    lines = quillbin.explains(data, 0, 0)
    assert f"expected string size is {len(text)}\n" in lines
    assert f"\tString with len={len(text)} parsed, pushing to cache\n" in lines
    assert "\tRetrieved from string cache: index=0, value='é'\n\t☃'\n" in lines


def test_plain_string_with_varint_length():
    text = b"x" * 20
    assert trace(b"\x0d\x14" + text)[2:] == [
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "Expected integer (string size) at offset 1",
        *varint_lines(0, 1, 1),
        "Var_int parsed 20, 1 bytes read",
        "Expected string size: 20",
        "String with len=20 parsed, pushing to cache",
        "Parsing stopped at offset 22",
    ]


def test_compressed_string():
    text = ("quillbin " * 40).encode()
    packed = zlib.compress(text)
    n = len(varint(len(packed)))
    assert trace(b"\x28" + varint(len(packed)) + packed)[2:] == [
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "Expected integer (string size) at offset 1",
        *varint_lines(0, 1, n),
        f"Var_int parsed {len(packed)}, {n} bytes read",
        f"Expected string size: {len(packed)}",
        "It is compressed string, so decompress it...",
        f"String with len={len(text)} parsed, pushing to cache",
        f"Parsing stopped at offset {1 + n + len(packed)}",
    ]


@pytest.mark.parametrize(
    "data, error",
    [
        (bytes.fromhex("2B61"), "Not enough bytes, need 3, but have only 1 bytes left"),
        (b"\x0d\x14" + b"x" * 10, "Not enough bytes, need 20, but have only 10 bytes left at offset 2"),
        (b"\x0d" + b"\xff" * 9 + b"\x01" + b"x", "Not enough bytes, need 18446744073709551615, but have only 1 bytes left at offset 11"),
        (b"\x13\x03\x01\x02", "Not enough bytes, need 3, but have only 2 bytes left at offset 2"),
        (b"\x13" + b"\xff" * 9 + b"\x01", "Not enough bytes, need 18446744073709551615, but have only 0 bytes left at offset 11"),
        (b"\x0d", "While parsing var_int - no data to read at offset 1"),
        (b"\x28\x03abc", "corrupt deflate stream"),
        (b"\x28" + bytes([len(zlib.compress(b"abc")) + 1]) + zlib.compress(b"abc") + b"!", "failed to write whole buffer"),
        # A text cut off in the middle of a character: one range, with the colon of its reason kept.
        (b"\x2a\x41\xff", "'utf-8' codec can't decode byte 0xff in position 1: invalid utf-8"),
        (b"\x2b\x41\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: invalid utf-8"),
        (b"\x2b\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid utf-8"),
        (b"\x28" + bytes([len(zlib.compress(b"a\xff"))]) + zlib.compress(b"a\xff"),
         "'utf-8' codec can't decode byte 0xff in position 1: invalid utf-8"),
    ],
)
def test_string_and_bytes_failures(data, error):
    assert trace(data)[-1] == stopped_with(error)


def test_utf8_failure_reads_as_the_decoders_exception():
    data = b"\x01\x2b\x41\xe2\x82"
    with pytest.raises(UnicodeDecodeError) as info:
        quillbin.unpack(data, 1, 0)
    assert trace(data, 1)[-1] == stopped_with(str(info.value))


@pytest.mark.parametrize("size, admitted", [(250, True), (251, False)])
def test_string_cache_admits_texts_up_to_250_bytes(size, admitted):
    data = b"\x52\x0d" + varint(size) + b"s" * size + b"\x25\x00"
    lines = trace(data)
    assert ind(1, f"String with len={size} parsed, pushing to cache") in lines
    if admitted:
        assert lines[-3] == ind(1, f"Retrieved from string cache: index=0, value='{'s' * size}'")
    else:
        assert lines[-1] == stopped_with("Unexpected string cache failure - no data at index 0")


def test_bytes():
    assert trace(b"\x13\x03\x01\x02\x03")[2:] == [
        "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 1",
        *varint_lines(0, 1, 1),
        "Var_int parsed 3, 1 bytes read",
        "Bytes block expect size 3",
        "Bytes with len=3 parsed",
        "Parsing stopped at offset 5",
    ]


def test_bytes_never_enter_the_string_cache():
    assert trace(b"\x52\x13\x01a\x25\x00")[-1] == stopped_with(
        "Unexpected string cache failure - no data at index 0"
    )


# --- containers and datetimes --------------------------------------------------------------


def test_short_list_of_two():
    assert trace(bytes.fromhex("520102")) == [
        "Parsing started at offset 0, total length 3",
        hdr(0, 82, 1),
        "List tag found, attempting to parse it",
        ind(1, "It is an optimized list, no need to parse its size"),
        ind(1, "List expects 2 elements"),
        ind(1, "Processed List element 0"),
        hdr(1, 1, 2),
        ind(1, "Boolean True parsed."),
        ind(1, "Processed List element 1"),
        hdr(2, 2, 2),
        ind(1, "Boolean False parsed."),
        ind(1, "List with 2 elements fully parsed"),
        "Parsing stopped at offset 3",
    ]


def test_dict_of_one_pair():
    assert trace(bytes.fromhex("11012B6B657909")) == [
        "Parsing started at offset 0, total length 7",
        hdr(0, 17, 1),
        "Dict tag found, attempting to parse it",
        ind(1, "Expect dict size, parse int at 1"),
        *varint_lines(1, 1, 1),
        ind(1, "Var_int parsed 1, 1 bytes read"),
        ind(1, "Dict expects 1 elements(pairs)"),
        ind(1, "Start parsing 0 element (pair) for dict"),
        hdr(2, 43, 2),
        ind(1, "String tag found, attempting to parse it"),
        ind(1, "Parsing of a string started at offset 3"),
        ind(1, "It is an optimized string, no need to parse its size; expected string size is 3"),
        ind(1, "String with len=3 parsed, pushing to cache"),
        hdr(6, 9, 2),
        ind(1, "Integer zero 0 parsed."),
        ind(1, "Dict with 1 elements (pairs) fully parsed"),
        "Parsing stopped at offset 7",
    ]


@pytest.mark.parametrize("tag, kind", [(0x0E, "List"), (0x10, "Set")])
def test_counted_list_and_set(tag, kind):
    assert trace(bytes([tag, 0x02, 0x3D, 0x3E]))[2:] == [
        f"{kind} tag found, attempting to parse it",
        ind(1, f"Expect {kind} size, parse int at 1"),
        *varint_lines(1, 1, 1),
        ind(1, "Var_int parsed 2, 1 bytes read"),
        ind(1, f"{kind} expects 2 elements"),
        ind(1, f"Processed {kind} element 0"),
        hdr(2, 61, 2),
        ind(1, "Optimized int tag found, attempting to parse it"),
        ind(1, "Integer=1 parsed"),
        ind(1, f"Processed {kind} element 1"),
        hdr(3, 62, 2),
        ind(1, "Optimized int tag found, attempting to parse it"),
        ind(1, "Integer=2 parsed"),
        ind(1, f"{kind} with 2 elements fully parsed"),
        "Parsing stopped at offset 4",
    ]


@pytest.mark.parametrize("tag, kind", [(0x0E, "List"), (0x0F, "Tuple"), (0x10, "Set"), (0x11, "Dict")])
def test_counted_containers_of_zero_elements(tag, kind):
    lines = trace(bytes([tag, 0x00]))
    assert lines[-2].endswith(" with 0 elements fully parsed" if kind != "Dict" else "Dict with 0 elements (pairs) fully parsed")
    assert lines[-1] == "Parsing stopped at offset 2"


def test_short_tuple():
    assert trace(bytes.fromhex("380009"))[2:] == [
        "Tuple tag found, attempting to parse it",
        ind(1, "It is optimized tuple, no need to parse its size"),
        ind(1, "Tuple expects 2 elements"),
        ind(1, "Processed tuple element 0"),
        hdr(1, 0, 2),
        ind(1, "None object parsed."),
        ind(1, "Processed tuple element 1"),
        hdr(2, 9, 2),
        ind(1, "Integer zero 0 parsed."),
        ind(1, "Tuple with 2 elements fully parsed"),
        "Parsing stopped at offset 3",
    ]


def test_counted_tuple():
    assert trace(bytes.fromhex("0F0100"))[2:] == [
        "Tuple tag found, attempting to parse it",
        ind(1, "Expect tuple size, parse int at 1"),
        *varint_lines(1, 1, 1),
        ind(1, "Var_int parsed 1, 1 bytes read"),
        ind(1, "Tuple expects 1 elements"),
        ind(1, "Processed tuple element 0"),
        hdr(2, 0, 2),
        ind(1, "None object parsed."),
        ind(1, "Tuple with 1 elements fully parsed"),
        "Parsing stopped at offset 3",
    ]


def test_announced_count_beyond_the_data():
    data = b"\x0e" + varint(1_000_000) + b"\x00\x01\x02"
    lines = trace(data)
    assert lines[-3:] == [
        ind(1, "Processed List element 3"),
        f"No data at offset {len(data)}",
        stopped_with(f"No data at offset {len(data)}"),
    ]
    # A count near 2^64 ends the same way, without reserving memory for it.
    huge = b"\x11" + b"\xff" * 9 + b"\x01" + b"\x00\x00"
    assert trace(huge)[-1] == stopped_with(f"No data at offset {len(huge)}")


def test_failing_element_ends_the_container_without_its_closing_line():
    lines = trace(bytes.fromhex("524F00"))
    assert lines[-3:] == [hdr(1, 79, 2), "Unknown tag 79", stopped_with("Unknown tag 79")]


def test_datetime_with_offset():
    assert trace(bytes.fromhex("1C0309"))[2:] == [
        "Datetime with offset tag found. A float (timestamp) is now expected.",
        hdr(1, 3, 1),
        "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. An integer (offset) is now expected.",
        hdr(2, 9, 1),
        "Integer zero 0 parsed.",
        "Datetime with offset (timestamp=0, offset=0) parsed",
        "Parsing stopped at offset 3",
    ]


def test_naive_datetime_and_negative_offset():
    assert trace(b"\x1b\x15\x0f")[-2:] == ["Datetime without timezone (timestamp=1.5) parsed", "Parsing stopped at offset 3"]
    lines = trace(b"\x1c\x03\x0b" + varint(18000))
    assert lines[-2:] == ["Datetime with offset (timestamp=0, offset=-18000) parsed", "Parsing stopped at offset 6"]


def test_datetime_with_zone_name():
    assert trace(b"\x1d\x03\x2bUTC")[2:] == [
        "Datetime with IANA tag found. A float (timestamp) is now expected.",
        hdr(1, 3, 1),
        "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. A string (IANA) is now expected.",
        hdr(2, 43, 1),
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 3",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache",
        "Datetime with IANA (timestamp=0, IANA='UTC') parsed",
        "Parsing stopped at offset 6",
    ]


def test_datetime_parts_fill_the_caches():
    # Two zoned datetimes: the second reuses the first's timestamp and zone through the caches.
    first = b"\x1d\x15\x0f\x2bUTC"
    data = b"\x52" + first + b"\x1d\x26\x00\x25\x00"
    lines = trace(data)
    assert ind(1, "Retrieved from float cache: index=0, value=1.5") in lines
    assert lines[-3:] == [
        ind(1, "Datetime with IANA (timestamp=1.5, IANA='UTC') parsed"),
        ind(1, "List with 2 elements fully parsed"),
        f"Parsing stopped at offset {len(data)}",
    ]


@pytest.mark.parametrize(
    "data, error",
    [
        (b"\x1b\x09", "Unexpected type while parsing DateTime, expected Float"),
        (b"\x1c\x03\x03", "Unexpected type while parsing DateTime, expected Int"),
        (b"\x1d\x03\x09", "Unexpected type while parsing DateTimeIana, expected String"),
        (b"\x1d\x03\x13\x00", "Unexpected type while parsing DateTimeIana, expected String"),
        (b"\x1c\x03", "No data at offset 2"),
    ],
)
def test_datetime_part_of_the_wrong_kind(data, error):
    lines = trace(data)
    assert lines[-1] == stopped_with(error)
    # The part of the wrong kind has been traced in full before the walk stops.
    assert lines[-2] != f"Parsing stopped at offset {len(data)}"


def test_wrong_timestamp_is_traced_before_the_failure():
    assert trace(b"\x1b\x09")[2:] == [
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        hdr(1, 9, 1),
        "Integer zero 0 parsed.",
        stopped_with("Unexpected type while parsing DateTime, expected Float"),
    ]


def test_datetime_parts_do_not_count_as_a_level():
    assert trace(b"\x1c\x03\x09", 0, 1)[-1] == "Parsing stopped at offset 3"
    assert trace(b"\x51\x1b\x03", 0, 2)[-1] == "Parsing stopped at offset 3"
    assert trace(b"\x0e\x01\x00", 0, 1)[-1] == stopped_with("Nesting depth 2 exceeded maximum of 1 at offset 2")
    assert trace(b"\x0e\x00", 0, 1)[-1] == "Parsing stopped at offset 2"


# --- arguments -----------------------------------------------------------------------------


def test_accepts_any_byte_sequence_and_keywords():
    expected = quillbin.explains(b"\x01\x00", 1, 0)
    assert quillbin.explains(bytearray(b"\x01\x00"), 1, 0) == expected
    assert quillbin.explains([1, 0], 1, 0) == expected
    assert quillbin.explains(buffer=b"\x01\x00", offset=1, max_depth=0) == expected


@pytest.mark.parametrize(
    "args, exc",
    [(("abc", 0, 0), TypeError), ((b"", -1, 0), OverflowError), ((b"", 0, 2**31), OverflowError)],
)
def test_only_argument_conversion_raises(args, exc):
    with pytest.raises(exc):
        quillbin.explains(*args)


@pytest.mark.parametrize(
    "data",
    [
        b"\x51" * 2999 + b"\x00",  # lists
        b"\x0f\x01" * 2999 + b"\x00",  # counted tuples
        b"\x10\x01" * 2999 + b"\x00",  # sets
        b"\x11\x01\x00" * 2999 + b"\x00",  # dicts nested in their values
        b"\x1b" * 10_000,  # datetimes nested in their timestamps
        b"\x51" * 10_000,  # past the ceiling
    ],
    ids=["list", "tuple", "set", "dict", "datetime", "too-deep"],
)
@pytest.mark.unsanitized("sanitizer frames are larger than the 1 MiB thread stack allows")
def test_deepest_walks_fit_a_small_thread_stack(data):
    import threading

    results = []
    old = threading.stack_size(1 << 20)
    try:
        t = threading.Thread(target=lambda: results.append(trace(data, 0, 0)[-1]))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results and (results[0] == f"Parsing stopped at offset {len(data)}" or "exceeded maximum of 3000" in results[0])
