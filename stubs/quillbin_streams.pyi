from collections.abc import Buffer
from typing import Any, Protocol, SupportsIndex, TypedDict

class _Writable(Protocol):
    def write(self, data: Any, /) -> int: ...
    def flush(self) -> object: ...

# The shapes of count_value's result exist for type checkers only: private names, so that no
# one expects them at run time.
class _CacheCounts(TypedDict):
    admitted: int
    refs: int
    saved: int

# Keys that are builtin names: the functional form keeps them from shadowing the builtins.
_Caches = TypedDict("_Caches", {"int": _CacheCounts, "float": _CacheCounts, "text": _CacheCounts})

class _Counts(TypedDict):
    values: int
    max_depth: int
    forms: dict[str, list[int]]
    text_raw_bytes: int
    text_compressed_payload: int
    caches: _Caches

__all__ = [
    "read_value",
    "count_value",
    "explain_value",
]

def read_value(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def count_value(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[_Counts, int]: ...
def explain_value(
    buffer: Buffer,
    offset: SupportsIndex,
    end: SupportsIndex,
    max_depth: SupportsIndex,
    py_file: _Writable,
) -> None: ...
