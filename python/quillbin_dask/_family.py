"""The `quillbin` and `quillbin-strict` serialization families: dumps/loads for Dask's comm."""

from __future__ import annotations

import datetime
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, replace
from typing import Any, Final, cast

import quillbin
from quillbin_streams import read_value

FAMILY: Final = "quillbin"
STRICT_FAMILY: Final = "quillbin-strict"


@dataclass(frozen=True)
class Settings:
    """What a writer uses; each message's header records the writer's values, so a reader
    reads with what the writer used.

    protocol: the protocol byte that starts every frame (0-255).
    max_depth: nesting limit for writing and reading (0 or less: the module's 3000 ceiling).
    float_limit: bound of the compact scaled-float forms (0.0 switches them off).
    string_length_limit: UTF-8 length above which a text is tried compressed (0: never).
    naive_datetimes: False refuses naive datetimes (the receiver would read them in its own
        local time); True carries them, for clusters whose machines share one time zone.
    """

    protocol: int = 1
    max_depth: int = 0
    float_limit: float = 268435455.0
    string_length_limit: int = 100
    naive_datetimes: bool = False


# Replaced as a whole by `configure`, never changed in place, so a concurrent dumps sees
# either the old or the new settings.
_settings: Settings = Settings()

# Refusals of `pack` for a value it cannot carry: an unsupported type (AttributeError
# "Unsupported type-X"), an int out of range (OverflowError), nesting too deep (ValueError),
# a str with lone surrogates (UnicodeEncodeError, a ValueError) and argument type errors.
_REFUSALS: Final = (TypeError, AttributeError, OverflowError, ValueError)

# A datetime is written as its tag (27 naive, 28 fixed offset, 29 zone name) followed at once
# by its timestamp's float tag (3, 12, 20-26, 30-36, or 38 for a cached float). A stream
# without this byte pair holds no datetime, so the value need not be walked.
_DATETIME_GATE: Final = re.compile(rb"[\x1b-\x1d][\x03\x0c\x14-\x1a\x1e-\x24\x26]")

_CONTAINERS: Final = (list, tuple, set)


def settings() -> Settings:
    """The settings this process writes with."""
    return _settings


def set_settings(new: Settings) -> None:
    global _settings
    if not 0 <= new.protocol <= 255:
        raise ValueError(f"protocol must be in 0..255, not {new.protocol}")
    _settings = new


def update_settings(**changes: Any) -> Settings:
    set_settings(replace(_settings, **changes))
    return _settings


def _type_name(x: object) -> str:
    t = type(x)
    return t.__qualname__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"


class Refused(TypeError):
    """quillbin cannot carry a value (raised by the strict family; the fallback family raises
    NotImplementedError with the same message so that Dask tries its next family)."""


def _refusal(x: object, why: str, strict: bool) -> Exception:
    msg = f"quillbin cannot carry this {_type_name(x)} value: {why}"
    return Refused(msg) if strict else NotImplementedError(msg)


def _same_datetime(a: datetime.datetime, b: datetime.datetime) -> bool:
    """Equal as the format promises: same instant and wall time, fold, offset, zone name."""
    za, zb = a.tzinfo, b.tzinfo
    return (
        a == b
        and a.replace(tzinfo=None) == b.replace(tzinfo=None)
        and a.fold == b.fold
        and a.utcoffset() == b.utcoffset()
        and a.tzname() == b.tzname()
        and getattr(za, "key", None) == getattr(zb, "key", None)
    )


def _datetime_problem(x: object, s: Settings) -> str | None:
    """Why a datetime inside `x` would not reach another machine unchanged, or None.
    Walks the value without recursion (it may be nested up to the format's ceiling)."""
    stack: list[object] = [x]
    while stack:
        v = stack.pop()
        t = type(v)
        if t is dict:
            d = cast(dict[object, object], v)
            stack.extend(d.keys())
            stack.extend(d.values())
        elif t in _CONTAINERS:
            stack.extend(cast(Iterable[object], v))
        elif t is datetime.datetime:
            v = cast(datetime.datetime, v)
            if v.tzinfo is None and not s.naive_datetimes:
                return (
                    f"naive datetime {v.isoformat()} would be read in the receiving machine's "
                    "local time (set naive_datetimes=True if every machine shares one zone)"
                )
            try:
                back = quillbin.unpack(quillbin.pack(v, s.protocol, 0, s.float_limit, 0), 1, 0)[0]
            except (ValueError, OverflowError) as e:
                return f"datetime {v!r} cannot be read back ({type(e).__name__}: {e})"
            if not _same_datetime(v, back):
                return f"datetime {v!r} would come back as {back!r}"
    return None


def _dumps(x: object, strict: bool) -> tuple[dict[str, Any], list[bytes]]:
    s = _settings
    try:
        frame = quillbin.pack(x, s.protocol, s.max_depth, s.float_limit, s.string_length_limit)
    except _REFUSALS as e:
        raise _refusal(x, f"{type(e).__name__}: {e}", strict) from e
    if _DATETIME_GATE.search(frame, 1) is not None:
        problem = _datetime_problem(x, s)
        if problem is not None:
            raise _refusal(x, problem, strict)
    header = {
        "protocol": s.protocol,
        "max-depth": s.max_depth,
        "float-limit": s.float_limit,
        "string-length-limit": s.string_length_limit,
    }
    return header, [frame]


def dumps(x: object) -> tuple[dict[str, Any], list[bytes]]:
    """Family `quillbin`: a value quillbin cannot carry raises NotImplementedError, so Dask
    moves on to the next family in its list."""
    return _dumps(x, strict=False)


def dumps_strict(x: object) -> tuple[dict[str, Any], list[bytes]]:
    """Family `quillbin-strict`: a value quillbin cannot carry raises `Refused` (a
    TypeError), which Dask reports instead of trying another family."""
    return _dumps(x, strict=True)


def loads(header: dict[str, Any], frames: Sequence[Any]) -> Any:
    """Reads the one frame with the protocol byte and depth limit the writer recorded."""
    if len(frames) != 1:
        raise ValueError(f"a quillbin message has one frame, not {len(frames)}")
    protocol = int(header.get("protocol", 1))
    max_depth = int(header.get("max-depth", 0))
    frame = frames[0]
    view = memoryview(frame)
    if view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    size = view.nbytes
    if size == 0 or view[0] != protocol:
        first = "nothing" if size == 0 else f"protocol byte {view[0]}"
        raise ValueError(f"quillbin frame starts with {first}, its header says {protocol}")
    # In place: quillbin.unpack would copy a memoryview element by element.
    value, end = read_value(view, 1, max_depth)
    if end != size:
        raise ValueError(f"quillbin frame has {size - end} bytes after its value")
    return value
