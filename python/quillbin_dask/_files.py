"""Reading files of quillbin streams (as successive `packf` calls append them) with Dask."""

from __future__ import annotations

import glob
import mmap
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from quillbin_streams import read_value

if TYPE_CHECKING:
    from dask.bag.core import Bag
    from dask.delayed import Delayed

StrPath = str | os.PathLike[str]


def read_file(path: StrPath, max_depth: int = 0, protocol: int | None = None) -> list[Any]:
    """Every value of the file, in order. The file holds streams back to back, each one
    protocol byte and one value; `protocol`, when given, is the byte every stream must start
    with. An empty file holds no value."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size == 0:
            return []
        # Mapped, and read in place: stream s holds its value at s + 1, the next stream
        # starts where that value ends.
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            values: list[Any] = []
            start = 0
            while start < size:
                if protocol is not None and m[start] != protocol:
                    raise ValueError(
                        f"{os.fspath(path)}: stream at offset {start} has protocol byte "
                        f"{m[start]}, not {protocol}"
                    )
                value, start = read_value(m, start + 1, max_depth)
                values.append(value)
            return values


def stream_files(source: StrPath | Iterable[StrPath]) -> list[str]:
    """The files named by `source`: the regular files of a directory (sorted by name), the
    matches of a glob pattern (sorted), or the paths of an iterable, in its order."""
    if isinstance(source, (str, os.PathLike)):
        s = os.fspath(source)
        if os.path.isdir(s):
            paths = sorted(
                e.path for e in os.scandir(s) if e.is_file() and not e.name.startswith(".")
            )
        else:
            paths = sorted(glob.glob(s))
    else:
        paths = [os.fspath(p) for p in source]
    if not paths:
        raise FileNotFoundError(f"no stream files in {source!r}")
    return paths


def read_delayed(
    source: StrPath | Iterable[StrPath], *, max_depth: int = 0, protocol: int | None = None
) -> list[Delayed]:
    """One delayed list of values per file (see `read_file`), read by whichever worker
    computes it: the path must name the same file there. A file's key changes with its size
    and modification time, so a rewritten file is read again."""
    from dask.base import tokenize
    from dask.delayed import delayed

    parts = []
    for path in stream_files(source):
        st = os.stat(path)
        key = "quillbin-read-" + tokenize(path, st.st_size, st.st_mtime_ns, max_depth, protocol)
        parts.append(delayed(read_file, pure=True)(path, max_depth, protocol, dask_key_name=key))
    return parts


def read_bag(
    source: StrPath | Iterable[StrPath], *, max_depth: int = 0, protocol: int | None = None
) -> Bag:
    """A bag with one partition per file, holding every value of every stream of the files."""
    from dask.bag.core import from_delayed

    bag: Bag = from_delayed(read_delayed(source, max_depth=max_depth, protocol=protocol))  # type: ignore[no-untyped-call]
    return bag
