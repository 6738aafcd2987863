"""checksum, encode_varint and decode_varint."""

import zlib

import pytest
from hypothesis import given, strategies as st

import quillbin


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "data", [b"", b"a", b"abc", bytes(range(256)) * 300, b"\xff" * 100_000, Bytes(b"subclass")]
)
def test_checksum_is_adler32(data):
    assert quillbin.checksum(data) == zlib.adler32(data)


def test_checksum_of_empty_is_one():
    assert quillbin.checksum(b"") == 1


@pytest.mark.parametrize(
    "number, encoded",
    [
        (0, b"\x00"),
        (127, b"\x7f"),
        (128, b"\x80\x01"),
        (300, b"\xac\x02"),
        (16383, b"\xff\x7f"),
        (16384, b"\x80\x80\x01"),
        (2**63 - 1, b"\xff" * 8 + b"\x7f"),
        (2**63, b"\x80" * 9 + b"\x01"),
        (2**64 - 1, b"\xff" * 9 + b"\x01"),
    ],
)
def test_encode_varint(number, encoded):
    assert quillbin.encode_varint(number) == encoded
    assert quillbin.decode_varint(encoded, 0) == (number, len(encoded))


@pytest.mark.parametrize(
    "buffer, offset, result",
    [
        (b"\xac\x02", 0, (300, 2)),
        (b"\x00\xac\x02", 1, (300, 2)),
        (b"\x05\x06", 1, (6, 1)),
        (b"\xff" * 9 + b"\x7f", 0, (2**64 - 1, 10)),
        (b"\xff" * 9 + b"\x01", 0, (2**64 - 1, 10)),
        (b"\xff" * 9 + b"\x02", 0, (2**63 - 1, 10)),
        (b"\xff" * 9 + b"\x01\x01", 0, (2**64 - 1, 10)),
    ],
)
def test_decode_varint(buffer, offset, result):
    assert quillbin.decode_varint(buffer, offset) == result


@pytest.mark.parametrize(
    "buffer, offset, message",
    [
        (b"", 0, "[END] Nothing to read at offset: 0"),
        (b"\x01", 5, "[END] Nothing to read at offset: 5"),
        (b"\x01", 1, "[END] Nothing to read at offset: 1"),
        (b"\x80", 0, "[END] Nothing to read at offset: 1"),
        (b"\x00\xff\xff", 1, "[END] Nothing to read at offset: 3"),
        (b"\xff" * 10, 0, "[END] Int is too long or data corrupted, offset: 10"),
        (b"\x00\x00" + b"\xff" * 12, 2, "[END] Int is too long or data corrupted, offset: 12"),
    ],
)
def test_decode_varint_errors(buffer, offset, message):
    with pytest.raises(ValueError) as info:
        quillbin.decode_varint(buffer, offset)
    assert str(info.value) == message


@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_varint_round_trip(x):
    encoded = quillbin.encode_varint(x)
    assert quillbin.decode_varint(encoded, 0) == (x, len(encoded))
    assert len(encoded) == max(1, -(-x.bit_length() // 7))
