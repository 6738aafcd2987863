"""The JSON mapping of quillbin values (one JSON document per stream, see the package docstring).

`to_json` turns a value into something `json.dumps` writes as strict JSON; `from_json` is its
inverse over what `json.loads` gives back. A tagged value is a JSON object with exactly one
key, and that key starts with "$"; a dict that would look like one is written as "$dict" pairs,
so no plain dict is ever read back as a tag.
"""

from __future__ import annotations

import base64
import datetime
import json
import math
import zoneinfo
from collections.abc import Callable
from typing import Any

# Integers beyond this magnitude lose precision in JSON readers that hold numbers as binary64.
SAFE_INT = 2**53 - 1

JSON = Any  # what json.dumps takes and json.loads gives


class MappingError(ValueError):
    """A JSON document that does not follow the mapping."""


def _float(x: float) -> JSON:
    if math.isfinite(x):
        return x
    if math.isnan(x):
        return {"$float": "nan"}
    return {"$float": "inf" if x > 0 else "-inf"}


def _int(n: int) -> JSON:
    return n if -SAFE_INT <= n <= SAFE_INT else {"$int": str(n)}


def _datetime(d: datetime.datetime) -> JSON:
    key = getattr(d.tzinfo, "key", None)
    if isinstance(key, str):
        # Offset in force at that instant, then the zone's name (RFC 9557 suffix).
        return {"$datetime": f"{d.isoformat()}[{key}]"}
    return {"$datetime": d.isoformat()}


def _sort_key(element: JSON) -> str:
    return json.dumps(element, ensure_ascii=False, allow_nan=False)


def to_json(value: Any) -> JSON:
    """The JSON form of a value that quillbin can carry (types matched exactly, as quillbin does)."""
    t = type(value)
    if value is None or t is bool or t is str:
        return value
    if t is int:
        return _int(value)
    if t is float:
        return _float(value)
    if t is list:
        return [to_json(v) for v in value]
    if t is dict:
        if all(type(k) is str for k in value) and not (len(value) == 1 and next(iter(value)).startswith("$")):
            return {k: to_json(v) for k, v in value.items()}
        return {"$dict": [[to_json(k), to_json(v)] for k, v in value.items()]}
    if t is tuple:
        return {"$tuple": [to_json(v) for v in value]}
    if t is set:
        # Sorted by their JSON text so that the output does not depend on hash order.
        return {"$set": sorted((to_json(v) for v in value), key=_sort_key)}
    if t is bytes:
        return {"$bytes": base64.b64encode(value).decode("ascii")}
    if t is datetime.datetime:
        return _datetime(value)
    raise TypeError(f"no JSON mapping for {t.__name__}")


def dumps(value: Any) -> str:
    """One JSON Lines document: compact, UTF-8 text kept as is."""
    return json.dumps(to_json(value), ensure_ascii=False, allow_nan=False, separators=(",", ":"))


# --- reading back ----------------------------------------------------------------------------


def _expect(tag: str, arg: JSON, kind: type) -> Any:
    if type(arg) is not kind:
        raise MappingError(f'"{tag}" takes a {"string" if kind is str else "list"}, not {_json_type(arg)}')
    return arg


def _json_type(x: JSON) -> str:
    return {type(None): "null", bool: "a boolean", int: "a number", float: "a number", str: "a string",
            list: "a list", dict: "an object"}.get(type(x), type(x).__name__)


def _hashable(x: Any, tag: str) -> Any:
    try:
        hash(x)
    except TypeError:
        raise MappingError(f'"{tag}" holds a {type(x).__name__}, which cannot be a key or set element') from None
    return x


def _tag_float(arg: JSON) -> float:
    text = _expect("$float", arg, str)
    if text not in ("nan", "inf", "-inf"):
        raise MappingError(f'"$float" takes "nan", "inf" or "-inf", not {text!r}')
    return float(text)


def _tag_int(arg: JSON) -> int:
    text = _expect("$int", arg, str)
    try:
        return int(text, 10)
    except ValueError:
        raise MappingError(f'"$int" takes a decimal integer, not {text!r}') from None


def _tag_bytes(arg: JSON) -> bytes:
    try:
        return base64.b64decode(_expect("$bytes", arg, str), validate=True)
    except ValueError as e:
        raise MappingError(f'"$bytes" takes base64: {e}') from None


def _tag_tuple(arg: JSON) -> tuple[Any, ...]:
    return tuple(_expect("$tuple", arg, list))


def _tag_set(arg: JSON) -> set[Any]:
    return {_hashable(v, "$set") for v in _expect("$set", arg, list)}


def _tag_dict(arg: JSON) -> dict[Any, Any]:
    out: dict[Any, Any] = {}
    for pair in _expect("$dict", arg, list):
        if type(pair) is not list or len(pair) != 2:
            raise MappingError('"$dict" takes a list of [key, value] pairs')
        out[_hashable(pair[0], "$dict")] = pair[1]
    return out


def _tag_datetime(arg: JSON) -> datetime.datetime:
    text = _expect("$datetime", arg, str)
    zone = None
    if text.endswith("]") and "[" in text:
        text, _, name = text[:-1].partition("[")
        try:
            zone = zoneinfo.ZoneInfo(name)
        except (ValueError, zoneinfo.ZoneInfoNotFoundError):
            raise MappingError(f'"$datetime": unknown time zone {name!r}') from None
    try:
        d = datetime.datetime.fromisoformat(text)
    except ValueError as e:
        raise MappingError(f'"$datetime": {e}') from None
    if zone is not None:
        if d.tzinfo is None:
            raise MappingError('"$datetime": a zone name needs the offset before it')
        d = d.astimezone(zone)
    return d


_TAGS: dict[str, Callable[[JSON], Any]] = {
    "$float": _tag_float,
    "$int": _tag_int,
    "$bytes": _tag_bytes,
    "$tuple": _tag_tuple,
    "$set": _tag_set,
    "$dict": _tag_dict,
    "$datetime": _tag_datetime,
}


def _object(pairs: list[tuple[str, Any]]) -> Any:
    if len(pairs) == 1 and pairs[0][0].startswith("$"):
        tag, arg = pairs[0]
        reader = _TAGS.get(tag)
        if reader is None:
            raise MappingError(f"unknown tag {tag!r} (a one-key object whose key starts with '$' is a tag)")
        return reader(arg)
    return dict(pairs)


def loads(text: str) -> Any:
    """The value of one JSON document written by `dumps` (or by hand, following the mapping)."""
    return json.loads(text, object_pairs_hook=_object)
