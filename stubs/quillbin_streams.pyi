from collections.abc import Buffer
from typing import Any, Protocol, SupportsIndex, TypedDict, type_check_only

class _Writable(Protocol):
    def write(self, data: Any, /) -> int: ...
    def flush(self) -> object: ...

# The shapes of count_value's result exist for checkers only.
@type_check_only
class CacheCounts(TypedDict):
    admitted: int
    refs: int
    saved: int

@type_check_only
class Caches(TypedDict):
    int: CacheCounts
    float: CacheCounts
    text: CacheCounts

@type_check_only
class Counts(TypedDict):
    values: int
    max_depth: int
    forms: dict[str, list[int]]
    text_raw_bytes: int
    text_compressed_payload: int
    caches: Caches

__all__ = [
    "read_value",
    "count_value",
    "explain_value",
]

def read_value(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def count_value(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Counts, int]: ...
def explain_value(
    buffer: Buffer,
    offset: SupportsIndex,
    end: SupportsIndex,
    max_depth: SupportsIndex,
    py_file: _Writable,
) -> None: ...
