"""unpack on damaged input: every failure is a clean exception, never a crash."""

import struct
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import quillbin

# What the decoder and the interpreter's datetime and zoneinfo code may raise for bad data
# (ZoneInfoNotFoundError is a KeyError).
CLEAN = (ValueError, OSError, TypeError, OverflowError, KeyError)


def v(n):
    return quillbin.encode_varint(n)


def s(raw):
    return bytes([40 + len(raw)]) + raw if 1 <= len(raw) <= 15 else b"\x0d" + v(len(raw)) + raw


Z = zlib.compress("compressed text ✓ ".encode() * 10)  # short enough to be cached

VALID = [
    # every scalar form
    b"\x5a\x00\x01\x02\x03\x04\x09\x12\x3c\x4e\x4a",
    b"\x0e\x0c" + b"\x0a\x80\x80\x01" + b"\x0b\x80\x80\x01" + b"\x27\x00" + b"\x27\x01"
    + b"\x0c" + struct.pack(">d", 2.5) + b"\x26\x00" + b"\x15\x0f" + b"\x1f\x0f" + b"\x26\x02"
    + b"\x14" + v(2**64 - 1) + b"\x24\x01" + b"\x0a\xac\x02",
    s(b"short") + b"",
    b"\x52" + s("é".encode() * 20) + b"\x25\x00",
    b"\x53\x28" + v(len(Z)) + Z + b"\x25\x00" + b"\x13\x05bytes",
    # containers
    b"\x11\x03" + s(b"k") + b"\x38\x3d\x51\x05" + b"\x25\x00" + b"\x10\x02\x3d\x3e" + s(b"x") + b"\x0f\x01\x08",
    b"\x3b\x00\x01\x02\x07\x06",
    b"\x51" * 20 + b"\x00",
    # datetimes with literal and cached parts
    b"\x54\x1b\x0c" + struct.pack(">d", 1.7e9) + b"\x1c\x26\x00\x0b\x90\x8c\x01"
    + b"\x1d\x26\x00" + s(b"Europe/Paris") + b"\x1d\x03\x25\x00",
]


@pytest.mark.parametrize("stream", VALID, ids=range(len(VALID)))
def test_every_prefix_fails_cleanly(stream):
    value, end = quillbin.unpack(stream, 0, 0)
    assert end == len(stream)
    for cut in range(len(stream)):
        with pytest.raises(CLEAN):
            quillbin.unpack(stream[:cut], 0, 0)


@pytest.mark.parametrize("stream", VALID, ids=range(len(VALID)))
def test_every_byte_flip_is_clean(stream):
    for i in range(len(stream)):
        for bit in (0x01, 0x10, 0x80):
            damaged = bytearray(stream)
            damaged[i] ^= bit
            try:
                quillbin.unpack(bytes(damaged), 0, 0)
            except CLEAN:
                pass


@settings(max_examples=1000)
@given(st.binary(max_size=64), st.integers(min_value=0, max_value=70), st.integers(min_value=-2, max_value=8))
def test_random_bytes_are_clean(data, offset, max_depth):
    try:
        value, end = quillbin.unpack(data, offset, max_depth)
    except CLEAN:
        return
    assert end == len(data)


# Random bytes rarely hit the interesting tags; draw streams from tags and short payloads.
TAGS = list(range(0, 79)) + list(range(81, 91)) + [79, 255]


@settings(max_examples=1000)
@given(st.lists(st.one_of(st.sampled_from(TAGS), st.integers(0, 255)), max_size=40))
def test_tag_heavy_streams_are_clean(items):
    data = bytes(items)
    try:
        quillbin.unpack(data, 0, 0)
    except CLEAN:
        pass
