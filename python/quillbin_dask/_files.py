"""Reading files of quillbin streams (as successive `packf` calls append them) with Dask."""

from __future__ import annotations

import glob
import mmap
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import quillbin

try:
    from quillbin_streams import read_value as _read_value
except ImportError:  # pragma: no cover - depends on the build
    _read_value = None

if TYPE_CHECKING:
    import dask.bag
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
        if _read_value is None:
            data: Any = f.read()
            return _walk(data, len(data), max_depth, protocol, os.fspath(path), quillbin.unpack)
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            view = memoryview(m)
            try:
                return _walk(view, len(m), max_depth, protocol, os.fspath(path), _read_value)
            finally:
                view.release()


def _walk(buf: Any, size: int, max_depth: int, protocol: int | None, name: str, read: Any) -> list[Any]:
    values: list[Any] = []
    start = 0
    while start < size:
        if protocol is not None and buf[start] != protocol:
            raise ValueError(
                f"{name}: stream at offset {start} has protocol byte {buf[start]}, not {protocol}"
            )
        value, end = read(buf, start + 1, max_depth)
        values.append(value)
        start = end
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
) -> dask.bag.Bag:
    """A bag with one partition per file, holding every value of every stream of the files."""
    import dask.bag

    return dask.bag.from_delayed(read_delayed(source, max_depth=max_depth, protocol=protocol))
