"""Decoding while something else changes the input or runs Python code in the middle of it.

unpackf maps its file shared, so the bytes can change after they were read and checked: by any
writer of the file, and deterministically from Python code that conversion runs (the zone class
zoneinfo.ZoneInfo, a zone's fromutc and utcoffset, the hash and == of datetime keys). explain
runs Python code too: its target's write(). Whatever happens there, a call must end in a clean
exception or a valid value (every str in it encodes), never in a broken object or a crash.

The cases that could crash run in a fresh interpreter (`run_python`), which is also the only
way to hand the decoder a replaced zoneinfo.ZoneInfo: the zone class is looked up once.
"""

import datetime as dt
import io
import json
import os
import textwrap
import zoneinfo

import pytest

import quillbin

SHORTENED = "the file was shortened or could not be read while it was mapped"

# Shared by every child: a stand-in for zoneinfo.ZoneInfo (UTC under any key) whose lookups and
# offset queries (made by fromutc, by hashing and by comparing aware datetimes) call HOOK.
PRELUDE = textwrap.dedent(
    """
    import datetime as dt, gc, json, os, sys, zoneinfo
    import quillbin

    HOOK = lambda where: None

    class Zone(dt.tzinfo):
        def __init__(self, key):
            self.key = key
        def utcoffset(self, d):
            HOOK("utcoffset")
            return dt.timedelta(0)
        def dst(self, d):
            return dt.timedelta(0)
        def tzname(self, d):
            return "UTC"

    def lookup(key):
        HOOK("lookup")
        return Zone(key)

    zoneinfo.ZoneInfo = lookup

    def check_strs(v):
        # Every str must encode: an ASCII-kind str holding a byte above 127 does not.
        if isinstance(v, str):
            v.encode()
        elif isinstance(v, dict):
            for k, x in v.items():
                check_strs(k)
                check_strs(x)
        elif isinstance(v, (list, tuple, set)):
            for x in v:
                check_strs(x)
        elif isinstance(v, dt.datetime) and v.tzinfo is not None:
            check_strs(getattr(v.tzinfo, "key", ""))

    def outcome(call):
        try:
            value = call()
        except Exception as e:
            return ("raised", type(e).__name__, str(e))
        check_strs(value)
        return ("value", value)

    def report(**fields):
        print(json.dumps(fields))
    """
)


def run_case(run_python, body):
    """Runs PRELUDE + body in a fresh interpreter; returns the JSON line it reported."""
    proc = run_python(PRELUDE + textwrap.dedent(body))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def zoned(key="Europe/Paris", second=0):
    return dt.datetime(2025, 3, 4, 5, 6, second, tzinfo=zoneinfo.ZoneInfo(key))


def pack(value):
    # No compression and no scaled floats: every text lies in the stream as it is.
    return quillbin.pack(value, 1, 0, 0.0, 0)


# --- the file changes between reading and conversion -----------------------------------------

# The first zone lookup overwrites bytes of the mapped file at `needle` (found after the
# datetime) + `at` with `new`. The stream was read and checked before; what conversion makes
# of the changed bytes must be what unpack makes of the changed stream ("mutated"), or, when
# only structure changed (tags, lengths), the original value: conversion reads no structure
# again.
CHANGES = {
    # ASCII texts of every length class of the copy check, made invalid at a byte near its end.
    **{
        f"ascii {n} bytes, byte {at} to 0xff": ([("ab" * 200)[:n - 1] + "z"], "z" if n == 1 else ("ab" * 200)[:n - 1] + "z", at, b"\xff", "mutated")
        for n, at in [(1, 0), (3, 2), (7, 6), (8, 7), (15, 0), (16, 15), (31, 20), (33, 32), (64, 40),
                      (65, 64), (128, 127), (129, 128), (400, 200)]
    },
    "ascii text becomes valid non-ascii": (["m" * 40], "m" * 40, 10, b"\xc3\xa9", "mutated"),
    "cached text and its reference": (["cachedword", "x", "cachedword"], "cachedword", 0, b"\xff", "mutated"),
    "cached text becomes valid non-ascii": (["cachedword", "cachedword"], "cachedword", 3, b"\xc3\xa9", "mutated"),
    "non-ascii text broken": (["gr\u00fc\u00dfe text"], "gr\u00fc", 2, b"\xff", "mutated"),
    "non-ascii text becomes ascii": (["gr\u00fc\u00dfe text"], "gr\u00fc", 2, b"ue", "mutated"),
    "long non-ascii text broken": (["\u00e9" * 300], "\u00e9" * 300, 401, b"\xff", "mutated"),
    "bytes": ([b"rawbytes here"], b"rawbytes", 3, b"\xff\x00", "mutated"),
    "dict key": ([{"keytext": 1, "other": (2, "valuetext")}], "keytext", 6, b"\xff", "mutated"),
    "tuple and set members": ([("tupletext", 1), {"settext"}], "settext", 1, b"\xff", "mutated"),
    "zone key of a later datetime": ([zoned("Europe/Berlin", 1)], "Europe/Berlin", 0, b"\xff", "mutated"),
    "length and tags": (["L" * 200, [1, 2]], "L" * 200, -2, b"\x07\x00", "original"),
}


@pytest.mark.parametrize("payload, needle, at, new, expect", CHANGES.values(), ids=CHANGES.keys())
def test_file_changed_during_conversion(run_python, tmp_path, payload, needle, at, new, expect):
    stream = pack([zoned(), *payload])
    needle = needle.encode() if isinstance(needle, str) else needle
    start = stream.index(needle, stream.index(b"Europe/Paris") + 12) + at
    mutated = stream[:start] + new + stream[start + len(new):]
    path = tmp_path / "stream"
    path.write_bytes(stream)
    report = run_case(
        run_python,
        f"""
        path, start, new = {str(path)!r}, {start}, {new!r}
        fd = os.open(path, os.O_RDWR)
        def change(where):
            global HOOK
            HOOK = lambda where: None
            os.pwrite(fd, new, start)
        HOOK = change
        got = outcome(lambda: quillbin.unpackf(fd, 1, 0)[0])
        want = outcome(lambda: quillbin.unpack({mutated if expect == "mutated" else stream!r}, 1, 0)[0])
        same = got[:2] == want[:2] if got[0] == "raised" else got == want
        report(kind=got[0], same=same, got=repr(got)[:300], want=repr(want)[:300])
        """,
    )
    assert report["same"], report
    if new == b"\xff" and expect == "mutated":
        assert report["kind"] == "raised" and "UnicodeDecodeError" in report["got"]


@pytest.mark.parametrize(
    "payload",
    [["after the zone"], [f"t{i:05d}" for i in range(3000)]],
    ids=["within the last page", "pages wholly lost"],
)
@pytest.mark.parametrize("length", [0, 5])
def test_file_shortened_during_conversion(run_python, tmp_path, payload, length):
    # A value built partly from zeros must not come back as a result.
    path = tmp_path / "stream"
    path.write_bytes(pack([zoned(), *payload]))
    report = run_case(
        run_python,
        f"""
        fd = os.open({str(path)!r}, os.O_RDONLY)
        HOOK = lambda where: os.truncate({str(path)!r}, {length})
        got = outcome(lambda: quillbin.unpackf(fd, 1, 0))
        report(got=got[:2], message=got[2] if got[0] == "raised" else None)
        """,
    )
    assert report == {"got": ["raised", "OSError"], "message": SHORTENED}


# --- Python code that walks the collector's objects during conversion ------------------------

# Zoned datetimes everywhere: in lists and tuples being filled, as dict keys and set members
# (hashed and compared, which queries their zone), inside keys. Each zone call walks every
# object the collector tracks, and the referrers of two texts of the value: it touches every
# element of each list and tuple (a NULL slot crashes) and notes any dict or set of the value
# that it finds half built.
WALKED = textwrap.dedent(
    """
    z = [dt.datetime(2025, 3, 4, 5, 6, s, tzinfo=zoneinfo.ZoneInfo("UTC")) for s in range(3)]
    VALUE = [
        [1, "a", z[0], "b", [z[1], (z[2],)]],
        (1, z[0], 2, "c"),
        {"k": z[0], z[1]: "v", (z[2], 1): [z[0]]},
        {z[0], (z[1], "s"), z[2]},
        [[z[0], z[1]]] * 3,
    ]
    half = []

    def touch(o):
        if type(o) in (list, tuple):
            for x in o:
                type(x)
        elif type(o) is dict and "k" in o and len(o) != 3:
            half.append(repr(o))
        elif type(o) is set and len(o) != 3 and any(type(x) is tuple and x[1:] == ("s",) for x in o):
            half.append(repr(o))

    calls = []

    def walk(where):
        calls.append(where)
        for o in gc.get_objects():
            touch(o)
        for o in gc.get_referrers("a", "s"):
            touch(o)
    """
)


@pytest.mark.parametrize(
    "call", ["quillbin.unpack(stream, 1, 0)[0]", "quillbin.unpackf(fd, 1, 0)[0]"], ids=["unpack", "unpackf"]
)
def test_zone_code_walking_the_collector_sees_no_half_built_container(run_python, tmp_path, call):
    report = run_case(
        run_python,
        WALKED
        + f"""
stream = quillbin.pack(VALUE, 1, 0, 0.0, 0)
with open({str(tmp_path / "stream")!r}, "wb") as f:
    f.write(stream)
fd = os.open({str(tmp_path / "stream")!r}, os.O_RDONLY)
HOOK = walk
got = outcome(lambda: {call})
HOOK = lambda where: None
report(kind=got[0], equal=got[0] == "value" and got[1] == VALUE, calls=sorted(set(calls)), half=half)
""",
    )
    assert report == {"kind": "value", "equal": True, "calls": ["lookup", "utcoffset"], "half": []}


def test_first_import_of_the_datetime_module_sees_no_half_built_container(run_python):
    # The module's first datetime imports the datetime C API through builtins.__import__, which
    # Python code can replace; that import must not happen while a list is half filled.
    value = [1, [2, dt.datetime(2025, 1, 2, 3, 4, 5), "x"], (dt.datetime(2024, 1, 1), 4)]
    stream = pack(value)
    report = run_case(
        run_python,
        f"""
        import builtins
        real_import = builtins.__import__
        seen = []
        def walking_import(*args, **kwargs):
            seen.append(args[0])
            for o in gc.get_objects():
                if type(o) in (list, tuple):
                    for x in o:
                        type(x)
            return real_import(*args, **kwargs)
        builtins.__import__ = walking_import
        got = outcome(lambda: quillbin.unpack({stream!r}, 1, 0)[0])
        builtins.__import__ = real_import
        report(got=repr(got), imported="datetime" in seen)
        """,
    )
    assert report == {"got": repr(("value", value)), "imported": True}


# --- explain: write() changes the file it explains -------------------------------------------


class TextSink(io.TextIOBase):
    """A text-mode target: each chunk arrives as a str decoded strictly from UTF-8, so a trace
    with invalid UTF-8 in it would fail here. `on_write` runs before each chunk is kept."""

    def __init__(self, on_write):
        self.on_write = on_write
        self.parts = []

    def write(self, s):
        self.on_write()
        self.parts.append(s)
        return len(s)


# The text shown again later in the trace (a cache reference, here also the zone key of a
# datetime) is changed by the first write(), long after it was read and checked.
@pytest.mark.parametrize(
    "last, shown",
    [("wordword", "Retrieved from string cache: index=0, value='\ufffdordword'"),
     (zoned(), "IANA='\ufffdurope/Paris')")],
    ids=["cached text", "zone key"],
)
def test_explain_shows_texts_changed_by_write_as_valid_utf8(tmp_path, last, shown):
    first = "wordword" if isinstance(last, str) else "Europe/Paris"
    stream = pack([first, list(range(300, 800)), last])
    path = tmp_path / "stream"
    path.write_bytes(stream)
    fd = os.open(path, os.O_RDWR)
    try:
        sink = TextSink(lambda: os.pwrite(fd, b"\xff", stream.index(first.encode())))
        assert quillbin.explain(fd, sink, 1, 0) is None
    finally:
        os.close(fd)
    trace = "".join(sink.parts)
    assert len(sink.parts) > 1
    assert shown in trace
    assert trace.endswith(f"Parsing stopped at offset {len(stream)}\n")


def test_explain_of_a_file_cut_within_its_last_page_fails_cleanly(tmp_path):
    # The rest of the page reads as zeros without any fault; the walk would end "successfully"
    # on made-up None values.
    stream = pack(list(range(300, 800)))
    assert len(stream) < 4096
    path = tmp_path / "stream"
    path.write_bytes(stream)
    fd = os.open(path, os.O_RDONLY)
    try:
        sink = TextSink(lambda: os.truncate(path, 10))
        with pytest.raises(OSError) as info:
            quillbin.explain(fd, sink, 1, 0)
    finally:
        os.close(fd)
    assert type(info.value) is OSError and str(info.value) == SHORTENED


# Texts from a mapping go through private copies; the empty ones have no bytes to copy.
@pytest.mark.parametrize("value", ["", ["", "é", b"", ""], {"": ("", "x")}, ("", "ab", "")])
def test_unpackf_of_empty_texts(tmp_path, value):
    stream = quillbin.pack(value, 1, 0, 0.0, 0)
    path = tmp_path / "stream"
    path.write_bytes(stream)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert quillbin.unpackf(fd, 1, 0) == (value, len(stream))
    finally:
        os.close(fd)
