"""Byte-level helpers for building expected streams by hand, independent of the module."""

import struct


def varint(n):
    """Unsigned LEB128, shortest form."""
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def raw_float(x):
    """The 8-byte float form: tag 0x0C and the big-endian binary64."""
    return b"\x0c" + struct.pack(">d", x)
