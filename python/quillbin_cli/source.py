"""Input files: a regular file mapped read-only, standard input read into memory, and the walk
over the streams they hold."""

from __future__ import annotations

import mmap
import os
import stat
import sys
from collections.abc import Buffer, Callable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Self

import quillbin_streams


class UsageError(Exception):
    """A problem with the command line or the files it names (exit code 2)."""


class MalformedStream(Exception):
    """A stream that does not decode (exit code 1): the decoder's exception and where."""

    def __init__(self, index: int, start: int, error: Exception) -> None:
        super().__init__(str(error))
        self.index = index
        self.start = start
        self.error = error

    def line(self) -> str:
        return f"stream {self.index} (value at offset {self.start}): {type(self.error).__name__}: {self.error}"


class Input:
    """The bytes of one input: `buffer` is an mmap of a regular file, or bytes."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd: int | None = None
        self._map: mmap.mmap | None = None
        self._file: Any = None
        self.buffer: Buffer
        if path == "-":
            self.buffer = sys.stdin.buffer.read()
            return
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise UsageError(f"{path}: no such file") from None
        except IsADirectoryError:
            raise UsageError(f"{path}: is a directory") from None
        except OSError as e:
            raise UsageError(f"{path}: {e.strerror or e}") from None
        self._file = f
        try:
            st = os.fstat(f.fileno())
            if stat.S_ISDIR(st.st_mode):
                raise UsageError(f"{path}: is a directory")
            if stat.S_ISREG(st.st_mode):
                self.fd = f.fileno()
                # An empty file cannot be mapped, and holds no stream.
                if st.st_size > 0:
                    self._map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
                    self.buffer = self._map
                else:
                    self.buffer = b""
            else:
                # A pipe or a device: read whole.
                self.buffer = f.read()
        except OSError as e:
            self.close()
            raise UsageError(f"{path}: {e.strerror or e}") from None
        except BaseException:
            self.close()
            raise

    @property
    def size(self) -> int:
        return len(memoryview(self.buffer)) if self._map is None else len(self._map)

    def checksum(self) -> int:
        """Adler-32 of the whole input."""
        import quillbin

        if self.fd is not None:
            return quillbin.checksum_file(self.fd)
        return quillbin.checksum(bytes(self.buffer))

    def close(self) -> None:
        if self._map is not None:
            self._map.close()
            self._map = None
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, t: type[BaseException] | None, e: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


@dataclass(frozen=True)
class Span:
    """One stream of the file: its protocol byte at `start` (None when the value was named by
    --offset), its value from `value` to `end`."""

    index: int
    start: int | None
    value: int
    end: int


def walk(
    inp: Input, offset: int | None, step: Callable[[int], tuple[Any, int]], progress: Callable[[int], None]
) -> Iterator[tuple[Span, Any]]:
    """Each stream of the input with what `step(value_offset)` returned for it. `step` must
    return (result, end); its decoder exceptions become MalformedStream. With `offset`, only the
    value that starts there."""
    size = inp.size
    if offset is not None:
        if offset >= size:
            raise UsageError(f"--offset {offset} is not inside the file ({size} bytes)")
        result, end = _step(step, 0, offset)
        progress(end)
        yield Span(0, None, offset, end), result
        return
    pos, index = 0, 0
    while pos < size:
        result, end = _step(step, index, pos + 1)
        progress(end)
        yield Span(index, pos, pos + 1, end), result
        pos, index = end, index + 1


def _step(step: Callable[[int], tuple[Any, int]], index: int, value: int) -> tuple[Any, int]:
    try:
        return step(value)
    except OSError:
        raise  # the file could not be read (shortened while mapped): not the data's fault
    except Exception as e:
        # Whatever else the decoder raises is about the bytes (ValueError, a zone lookup's
        # KeyError, a MemoryError for a count the input cannot hold, ...).
        raise MalformedStream(index, value, e) from None


def reader(inp: Input, max_depth: int) -> Callable[[int], tuple[Any, int]]:
    return lambda at: quillbin_streams.read_value(inp.buffer, at, max_depth)


def counter(inp: Input, max_depth: int) -> Callable[[int], tuple[Any, int]]:
    return lambda at: quillbin_streams.count_value(inp.buffer, at, max_depth)
