from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex

# What packf and explain need of their file-like object: write returns the count it took, and
# flush is called once the stream or trace is complete.
class _Writable(Protocol):
    def write(self, data: Any, /) -> int: ...
    def flush(self) -> object: ...

_Buffer = bytes | bytearray | Sequence[SupportsIndex]

__all__ = [
    "checksum",
    "checksum_file",
    "decode_varint",
    "encode_varint",
    "encode_float",
    "pack",
    "packf",
    "unpack",
    "unpackf",
    "explains",
    "explain",
]

def checksum(bts: bytes) -> int: ...
def checksum_file(fd: int) -> int: ...
def decode_varint(buffer: _Buffer, offset: SupportsIndex) -> tuple[int, int]: ...
def encode_varint(number: SupportsIndex) -> bytes: ...
def encode_float(value: SupportsFloat | SupportsIndex) -> bytes: ...
def pack(
    data: Any,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: SupportsFloat | SupportsIndex,
    string_length_limit: SupportsIndex,
) -> bytes: ...
def packf(
    py_file: _Writable,
    data: Any,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: SupportsFloat | SupportsIndex,
    string_length_limit: SupportsIndex,
) -> None: ...
def unpack(buffer: _Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def unpackf(fd: int, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def explains(buffer: _Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> str: ...
def explain(
    file_descriptor: int, py_file: _Writable, offset: SupportsIndex, max_depth: SupportsIndex
) -> None: ...
