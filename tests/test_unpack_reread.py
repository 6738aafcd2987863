"""unpack of a bytes object keeps a long container of scalars as where it lies and reads it
again at conversion; a file mapping (unpackf) and a bytearray given to quillbin_streams are read
into a node per element. The same bytes must give the same value (types and float bits
included), the same end offset, or the same exception class and message, whichever way they
are read: around the size where the second reading starts, for every scalar form, with the
caches admitted, filled and referenced across such containers, on truncated and corrupted
streams, under depth limits, and while Python code, memory failures or a small thread stack
meet the conversion."""

import datetime as dt
import json
import math
import os
import random
import struct
import sys
import tempfile
import textwrap
import zoneinfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillbin
import quillbin_streams as qs
from wire import raw_float, varint

TESTS = os.path.dirname(os.path.abspath(__file__))

# --- the oracle ------------------------------------------------------------------------------


def canon(v):
    """A value as nested tuples that compare equal exactly when types, float bits (NaN payloads,
    -0.0), order (lists, tuples, dicts) and members (sets) agree."""
    t = type(v)
    if t is float:
        return ("float", struct.pack(">d", v))
    if t in (list, tuple):
        return (t.__name__, tuple(canon(x) for x in v))
    if t is set:
        return ("set", tuple(sorted(repr(canon(x)) for x in v)))
    if t is dict:
        return ("dict", tuple((canon(k), canon(x)) for k, x in v.items()))
    if t is dt.datetime:  # aware datetimes compare equal across zones: fields and zone instead
        return ("datetime", v.isoformat(), type(v.tzinfo).__name__, getattr(v.tzinfo, "key", str(v.tzinfo)))
    if t is str:
        v.encode()  # a str whose bytes are not what its kind says fails here
    return (t.__name__, v)


def outcome(call):
    try:
        value, end = call()
    except Exception as err:
        return ("raised", type(err).__name__, str(err))
    return ("value", canon(value), end)


def agreed(data, offset=0, max_depth=0):
    """The outcome of unpack on `data`, after checking that the node-per-element readings of
    the same bytes give exactly it: unpackf, and quillbin_streams on a bytearray against a
    bytes object (which, unlike unpack, leaves bytes after the value alone)."""
    data = bytes(data)
    kept = outcome(lambda: quillbin.unpack(data, offset, max_depth))
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        mapped = outcome(lambda: quillbin.unpackf(f.fileno(), offset, max_depth))
    assert kept == mapped, data.hex()
    read_kept = outcome(lambda: qs.read_value(data, offset, max_depth))
    assert read_kept == outcome(lambda: qs.read_value(bytearray(data), offset, max_depth)), data.hex()
    if kept[0] == "value" or "[UNPARSED]" not in kept[2]:
        assert read_kept == kept, data.hex()
    return kept


# --- stream pieces ---------------------------------------------------------------------------


def counted(tag, items):
    """A counted list (0x0e), tuple (0x0f), set (0x10) or dict (0x11, `items` being its keys
    and values in turn)."""
    n = len(items) // 2 if tag == 0x11 else len(items)
    return bytes([tag]) + varint(n) + b"".join(items)


def text(b):
    if len(b) <= 15:
        return bytes([40 + len(b)]) + b
    return b"\x0d" + varint(len(b)) + b


def int_(v):
    return (b"\x0a" + varint(v)) if v >= 0 else (b"\x0b" + varint(-v))


def scaled(tag, m):
    return bytes([tag]) + varint(m)


LIST, TUPLE, SET, DICT = 0x0E, 0x0F, 0x10, 0x11

# Admits to each cache: strings "s0".."s3", ints 20000..20003, floats 0.5, 1.5, 2.5, 3.5.
ADMITTING = counted(LIST, [text(b"s%d" % i) for i in range(4)] + [int_(20000 + i) for i in range(4)]
                    + [raw_float(i + 0.5) for i in range(4)])

# One element of every form the second reading takes, and a few it does not (which send the
# container back to a node per element). Some are malformed or unhashable: those must fail
# alike.
FORMS = {
    "none": b"\x00", "true": b"\x01", "false": b"\x02", "float zero": b"\x03", "empty text": b"\x04",
    "empty list": b"\x05", "empty tuple": b"\x06", "empty set": b"\x07", "empty dict": b"\x08",
    "int zero": b"\x09", "empty bytes": b"\x12",
    **{f"small int tag {t}": bytes([t]) for t in (60, 61, 72, 73, 74, 75, 76, 77, 78)},
    "int 1": int_(1), "int 16383": int_(16383), "int 16384": int_(16384), "int -16384": int_(-16384),
    "int 2**63-1": int_(2**63 - 1), "int tag, 2**63": b"\x0a" + varint(2**63),
    "int tag, 2**64-1": b"\x0a" + varint(2**64 - 1), "negative tag, 2**63": b"\x0b" + varint(2**63),
    "int, longest varint": b"\x0a" + b"\xff" * 9 + b"\x01",
    "int, non-shortest varint": b"\x0a\x81\x80\x80\x00",
    "int, varint of eleven bytes": b"\x0a" + b"\x80" * 10 + b"\x00",
    "float -0.0": raw_float(-0.0), "float nan payload": b"\x0c\x7f\xf8\x01\x02\x03\x04\x05\x06",
    "float inf": raw_float(math.inf), "float 1/3": raw_float(1 / 3),
    **{f"scaled tag {t}": scaled(t, 123456789) for t in list(range(20, 27)) + list(range(30, 37))},
    "scaled, 2**63": scaled(26, 2**63),
    "cached text": b"\x25\x02", "cached float": b"\x26\x03", "cached int": b"\x27\x01",
    "cached text missing": b"\x25\x04", "cached float missing": b"\x26\xff", "cached int missing": b"\x27\x04",
    "short ascii": text(b"ab"), "short non-ascii": text("é".encode()), "long ascii": text(b"q" * 40),
    "long non-ascii": text("日本語".encode() * 6), "uncacheable text": text(b"w" * 251),
    "invalid utf-8": text(b"a\xff"), "cut utf-8": text(b"\xc3"), "bytes": b"\x13\x03abc",
    "datetime": b"\x1b\x03", "datetime, 8-byte timestamp": b"\x1b" + raw_float(1.7e9 + 0.25),
    "datetime past year 9999": b"\x1b" + raw_float(1e18), "datetime, int timestamp": b"\x1b\x09",
    "offset datetime": b"\x1c" + raw_float(1.7e9) + int_(3600), "offset datetime, UTC": b"\x1c\x03\x09",
    "offset datetime, cached parts": b"\x1c\x26\x03\x27\x01", "offset datetime, negative": b"\x1c\x03" + int_(-18000),
    "offset of a day": b"\x1c\x03" + int_(86400), "offset beyond C long": b"\x1c\x03" + int_(2**63 - 1),
    "offset datetime, text offset": b"\x1c\x03" + text(b"ab"), "offset datetime, float offset": b"\x1c\x03\x03",
    "zone datetime": b"\x1d\x03" + text(b"UTC"), "list of one": b"\x51\x09", "compressed text": b"\x28\x00",
    "unknown tag": b"\x4f",
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_every_form_just_below_and_above_the_line(form):
    # 16 and 17 elements, 8 and 9 pairs, after a container that fills each cache a little; in
    # dicts the form is a value under distinct keys and a key under the same few.
    for kind in (LIST, TUPLE, SET):
        for n in (16, 17, 40):
            agreed(counted(LIST, [ADMITTING, counted(kind, [b"\x00"] * (n - 1) + [form])]))
            agreed(counted(LIST, [ADMITTING, counted(kind, [form] * n)]))
    for pairs in (8, 9, 20):
        agreed(counted(LIST, [ADMITTING, counted(DICT, [x for i in range(pairs) for x in (text(b"k%d" % i), form)])]))
        agreed(counted(LIST, [ADMITTING, counted(DICT, [x for i in range(pairs) for x in (form, int_(i))])]))


def test_values_come_back_from_either_reading():
    # The whole result, not only agreement: lists, tuples, sets and dicts past the line, of
    # every Python scalar the writer has, around and inside a nesting of stored containers.
    value = {
        "ints": list(range(-20, 20)) + [16384, -16384, 2**63 - 1, -(2**63) + 1] * 5,
        "floats": tuple([0.0, -0.0, 1.25, -1e300, math.inf, -math.inf, 0.1, 123.456789] * 3),
        "set": {f"w{i}" for i in range(30)} | {1.5, 2.5, None, True, b"x"},
        "texts": ["é" * i for i in range(20)] + ["a" * 300],
        "mixed": [None, True, False, b"", b"\x00\xff", "", (), [], {}] * 3,
        "nested": [[i, [i] * 17, {f"k{j}": j for j in range(9)}] for i in range(3)],
        "datetimes": [dt.datetime(2025, 1, 1, i, tzinfo=dt.timezone(dt.timedelta(minutes=15 * i - 90)))
                      for i in range(20)] + [dt.datetime(1, 1, 2), dt.datetime(9999, 12, 31, 23, 59, 59)],
    }
    for float_limit, length_limit in ((268435455.0, 100), (0.0, 0)):
        stream = quillbin.pack(value, 1, 0, float_limit, length_limit)
        kind, got, end = agreed(stream, 1)
        assert kind == "value" and got == canon(quillbin.unpack(stream, 1, 0)[0]) and end == len(stream)
        out = quillbin.unpack(stream, 1, 0)[0]
        assert out["floats"][1] == 0.0 and out == value


# --- caches across containers read again ---------------------------------------------------------


def ints_from(start, n):
    return [int_(v) for v in range(start, start + n)]


CACHE_STREAMS = {
    # Admitted inside a container read again, referenced in the same one and in later ones.
    "refs within and after": counted(LIST, [
        counted(LIST, [text(b"alpha"), b"\x25\x00", int_(30000), b"\x27\x00", raw_float(0.25), b"\x26\x00"] * 3),
        counted(TUPLE, [b"\x25\x02", b"\x27\x02", b"\x26\x02"] * 6),
        counted(DICT, [b"\x25\x00", b"\x27\x01", b"\x25\x01", b"\x26\x01"] * 5),
    ]),
    # 250 ints admitted by a container of nodes (it holds a list), then the int cache fills at
    # the fifth of 20 new ints inside one read again: later literals are not admitted, index
    # 254 is the last, and 255 misses.
    "int cache fills inside": counted(LIST, [
        counted(LIST, ints_from(20000, 250) + [b"\x51\x00"]),
        counted(LIST, ints_from(40000, 20) + [b"\x27\xfe", b"\x27\xf9"]),
        counted(LIST, [b"\x27\xfe"] * 17 + ints_from(50000, 3)),
    ]),
    "int cache full, index 255": counted(LIST, [
        counted(LIST, ints_from(20000, 255)), counted(LIST, [b"\x27\x00"] * 16 + [b"\x27\xff"]),
    ]),
    "int cache one short, index 254": counted(LIST, [
        counted(LIST, ints_from(20000, 254)), counted(LIST, [b"\x27\x00"] * 16 + [b"\x27\xfe"]),
    ]),
    # The same for floats (8-byte and scaled) and texts.
    "float cache fills inside": counted(LIST, [
        counted(LIST, [raw_float(i + 0.5) for i in range(250)]),
        counted(LIST, [scaled(21, 7 + i) for i in range(10)] + [raw_float(9.75)] * 10 + [b"\x26\xfe"]),
        counted(SET, [scaled(33, i) for i in range(30)] + [b"\x26\xfe", b"\x26\x00"]),
        counted(LIST, [b"\x26\xff"] * 17),
    ]),
    "text cache fills inside": counted(LIST, [
        counted(LIST, [text(b"t%d" % i) for i in range(250)]),
        counted(DICT, [x for i in range(12) for x in (text(b"u%d" % i), b"\x25\xfe")]),
        counted(LIST, [text(b"late"), text(b"late"), b"\x25\xfe"] * 6),
        counted(LIST, [b"\x25\xfe"] * 16 + [b"\x25\xff"]),
    ]),
    # A container of nodes (a small one, one with a nested list inside) admits between containers
    # read again, and references cross both ways.
    "admitted by nodes between": counted(LIST, [
        counted(LIST, ints_from(20000, 17)),
        counted(LIST, ints_from(30000, 5) + [b"\x1b\x03", text(b"mid")]),
        counted(LIST, [b"\x27\x10", b"\x27\x11", b"\x27\x15", b"\x25\x00"] * 5),
        counted(TUPLE, [counted(LIST, [b"\x27\x14"] * 17), b"\x27\x00", int_(60000)] + [b"\x27\x16"] * 15),
        counted(LIST, [b"\x27\x17"] * 17),
    ]),
    # Nesting that alternates: a dict of nodes whose values are containers read again, and a
    # container read again as the key of a set (a tuple) and of a dict.
    "alternating nesting": counted(DICT, [
        text(b"a"), counted(LIST, ints_from(20000, 17) + [counted(TUPLE, ints_from(21000, 17))]),
        counted(TUPLE, [b"\x27\x00"] * 17), counted(SET, [counted(TUPLE, [b"\x27\x01"] * 18)] + [b"\x27\x11"] * 16),
        text(b"b"), counted(DICT, [x for i in range(9) for x in (counted(TUPLE, [int_(i)] * 17), b"\x27\x12")]),
    ]),
    # Keys repeated in a dict read again: the last value wins, the first key object stays.
    "duplicate keys": counted(DICT, [x for i in range(20) for x in (text(b"k%d" % (i % 3)), int_(i))]),
    "nan and zeros in a set": counted(SET, [raw_float(math.nan)] * 9 + [raw_float(0.0), raw_float(-0.0), b"\x03"] * 3),
    "empty list as a key": counted(DICT, [x for i in range(9) for x in (int_(i) if i < 8 else b"\x05", b"\x00")]),
    "empty dict in a set": counted(SET, [int_(i) for i in range(16)] + [b"\x08"]),
    "empty set in a set": counted(SET, [b"\x07"] + [int_(i) for i in range(16)]),
    # Datetime parts admit and reference like any element: offsets and timestamps admitted in
    # one container read again, referenced in it and in the next; the float cache fills at a
    # timestamp; a zone's datetime sends its container back to nodes, keys admitted.
    "datetime parts": counted(LIST, [
        counted(LIST, [b"\x1c" + raw_float(1.7e9 + i) + int_(3600 * (i % 3) + 20000) for i in range(17)]
                + [b"\x1c\x26\x02\x27\x01", b"\x27\x02"]),
        counted(TUPLE, [b"\x1c\x26\x10\x27\x00"] * 17 + [b"\x26\x00"]),
        counted(LIST, [b"\x1b" + raw_float(i + 0.5) for i in range(240)] + [b"\x1c\x26\xfe\x09"] * 2),
        counted(LIST, [b"\x1c\x26\xfe\x27\x02"] * 16 + [b"\x1d\x03" + text(b"UTC"), b"\x25\x00"]),
    ]),
}


@pytest.mark.parametrize("data", CACHE_STREAMS.values(), ids=CACHE_STREAMS.keys())
def test_caches_as_the_first_reading_had_them(data):
    agreed(data)


def test_cache_boundaries_give_the_expected_values_and_failures():
    assert agreed(CACHE_STREAMS["int cache fills inside"])[1][1][1][1][-2:] == (("int", 40004), ("int", 20249))
    assert agreed(CACHE_STREAMS["int cache fills inside"])[1][1][2][1][0] == ("int", 40004)
    assert agreed(CACHE_STREAMS["int cache full, index 255"])[:2] == (
        "raised", "ValueError")
    assert "cache" in agreed(CACHE_STREAMS["int cache full, index 255"])[2]
    assert agreed(CACHE_STREAMS["int cache one short, index 254"])[0] == "raised"
    dup = quillbin.unpack(CACHE_STREAMS["duplicate keys"], 0, 0)[0]
    assert dup == {"k0": 18, "k1": 19, "k2": 17}


# --- malformed streams: truncated, corrupted, too deep, too long --------------------------------

# Containers read again of every kind and of nodes, with each cache admitted and referenced.
SWEPT = counted(LIST, [
    counted(LIST, [text(b"k%d" % i) for i in range(6)] + ints_from(20000, 6) + [raw_float(i / 3) for i in range(6)]),
    counted(DICT, [x for i in range(9) for x in (b"\x25" + bytes([i % 6]), scaled(22, 1000 + i))]),
    counted(TUPLE, [b"\x27\x02", b"\x26\x04", text("é".encode()), b"\x13\x01z"] * 5),
    counted(LIST, [counted(SET, [int_(i) for i in range(17)]), text(b"tail")]),
])


def test_every_prefix_fails_alike():
    assert agreed(SWEPT)[0] == "value"
    for end in range(len(SWEPT)):
        assert agreed(SWEPT[:end])[0] == "raised"


@pytest.mark.parametrize("new", [0x00, 0x05, 0x0E, 0x25, 0x27, 0x2B, 0x80, 0xFF])
def test_every_byte_replaced_reads_alike(new):
    for at in range(len(SWEPT)):
        agreed(SWEPT[:at] + bytes([new]) + SWEPT[at + 1:])


def test_trailing_bytes_and_offsets():
    inner = counted(LIST, ints_from(20000, 17))
    assert agreed(inner + b"\x00")[2].startswith("[UNPARSED]")
    # A value that starts past the start of the input, and bytes before it that are no value.
    data = b"\xff\x0e" + inner[1:]
    assert agreed(data, 1)[2] == len(data)
    assert agreed(inner, len(inner))[0] == "raised"


@pytest.mark.parametrize("max_depth", [0, 1, 2, 3, 4])
def test_depth_limits(max_depth):
    long = counted(LIST, [b"\x05"] + ints_from(20000, 17))
    for data in (long, b"\x51" + long, b"\x51\x51" + long, counted(DICT, [text(b"k"), long] * 9)):
        agreed(data, 0, max_depth)


def generated(r, state):
    """A random element, mostly well-formed: cache references point at entries that exist
    (state: entries admitted so far, as the writer's rules count them)."""
    k = r.randrange(20)
    if k < 3:
        return bytes([r.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 18, 61, 78])])
    if k < 6:
        v = r.choice([1, 16383, 16384, 99999, 2**40, 2**63 - 1, 2**63, 2**64 - 1])
        tag = r.choice([0x0A, 0x0B])
        w = (v if tag == 0x0A else -v) % 2**64
        w = w - 2**64 if w >= 2**63 else w
        state["i"] += w != -(2**63) and abs(w) >= 16384
        return bytes([tag]) + varint(v)
    if k < 8:
        b = r.choice([raw_float(r.random()), raw_float(math.nan), raw_float(-0.0), b"\x0c" + bytes(8)])
        state["f"] += math.isfinite(struct.unpack(">d", b[1:])[0])
        return b
    if k < 10:
        state["f"] += 1
        return scaled(r.choice(list(range(20, 27)) + list(range(30, 37))), r.randrange(10**7))
    if k < 14:
        tag, name = r.choice([(0x25, "s"), (0x26, "f"), (0x27, "i")])
        have = min(255, state[name])
        if not have:
            return b"\x00"
        return bytes([tag, r.randrange(have) if r.random() < 0.997 else have])
    if k < 18:
        b = r.choice([b"a", b"key%d" % r.randrange(30), "é".encode(), b"z" * r.randrange(16, 300)])
        b = b"\xff" + b if r.random() < 0.003 else b
        state["s"] += len(b) <= 250
        return text(b)
    if k < 19:
        if r.random() < 0.5:
            return b"\x13" + varint(2) + b"ab"
        offset = r.choice([b"\x09", int_(3600), int_(-86400), b"\x03", text(b"UTC")])
        stamp = raw_float(r.choice([0.5, 1.7e9, 1e18]))
        state["f"] += 1
        return r.choice([b"\x1b" + stamp, b"\x1c" + stamp + offset, b"\x1d" + stamp + text(b"UTC")])
    return r.choice([b"\x1b\x03", b"\x51\x00", b"\x05", b"\x28\x00" if r.random() < 0.02 else b"\x00"])


def generated_container(r, state, depth=0):
    tag = r.choice([LIST, TUPLE, SET, DICT])
    n = r.choice([8, 9, 16, 17, 18, r.randrange(60)])
    items = [generated(r, state) for _ in range(2 * n if tag == DICT else n)]
    if depth < 2 and r.random() < 0.3:
        items[r.randrange(len(items) or 1):0] = [generated_container(r, state, depth + 1)]
        if tag == DICT:
            items.append(generated(r, state))
    return counted(tag, items)


@pytest.mark.parametrize("seed", range(3))
def test_generated_streams_read_alike(seed):
    r = random.Random(seed)
    values = 0
    for _ in range(1500):
        state = {"s": 0, "i": 0, "f": 0}
        data = counted(LIST, [generated_container(r, state) for _ in range(r.randrange(1, 5))])
        if r.random() < 0.1:
            data = data[: r.randrange(len(data))]
        values += agreed(data, 0, r.choice([0, 0, 0, 2, 3]))[0] == "value"
    assert values > 100  # the generator must reach the readings that succeed, not only failures


# --- Python code, memory failures and small stacks during the conversion --------------------------

HOSTILE = textwrap.dedent(
    """
    import datetime as dt, json, sys, zoneinfo
    sys.path.insert(0, {tests!r})
    import quillbin, quillbin_streams as qs
    from test_unpack_reread import counted, text, ints_from, LIST, canon

    ZONE = b"\\x1d\\x03" + text(b"Europe/Paris")
    LONG = counted(LIST, [text(b"ascii%d" % i) for i in range(20)])
    stream = counted(LIST, [ZONE, LONG, counted(LIST, ints_from(20000, 17)), ZONE, LONG])
    backing = bytearray(stream)
    calls, hooks = [], []

    from zones import KeyedZone as Zone

    def lookup(key):
        # Runs between the containers of the outer list: writes non-ASCII bytes over every
        # text of the backing memory, and reads other streams with containers read again.
        for i in range(len(backing)):
            if backing[i] == ord("a"):
                backing[i] = 0xFF
        calls.append(key)
        if len(calls) < 4:
            hooks.append(canon(quillbin.unpack(stream, 0, 0)[0]))
        return Zone(key)

    zoneinfo.ZoneInfo = lookup

    class Posing(bytes):
        # A bytes object whose buffer is a bytearray's memory: not unchanging input.
        def __buffer__(self, flags):
            return memoryview(backing)

    report = {{}}
    try:
        value, end = qs.read_value(Posing(b""), 0, 0)
        texts = value[1] + value[4]
        report["posing"] = ["value", end, all(t.isascii() == all(ord(c) < 128 for c in t) for t in texts),
                            sorted({{t[:5] for t in texts}})]
    except Exception as e:
        report["posing"] = ["raised", type(e).__name__]
    value, end = quillbin.unpack(stream, 0, 0)
    report["bytes"] = [end == len(stream), value[1] == value[4] == ["ascii%d" % i for i in range(20)],
                       value[2] == list(range(20000, 20017))]
    report["inner calls"] = [len(hooks), all(h == canon(value) for h in hooks)]
    print(json.dumps(report))
    """
)


def test_python_code_between_containers_read_again(run_python):
    done = run_python(HOSTILE.format(tests=TESTS))
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    # Memory another object exports is read as shared: what the lookup wrote is either
    # decoded from a copy (here: invalid UTF-8) or not seen, never taken for ASCII unchecked,
    # and never reported as input that changed under a second reading.
    assert report["posing"] == ["raised", "UnicodeDecodeError"]
    # From bytes, calls made by the lookup in the middle of the conversion (each reading its
    # own containers again) and the call around them all give the whole value.
    assert report["bytes"] == [True, True, True]
    assert report["inner calls"] == [3, True]


def test_memory_failures_while_containers_are_read_again(run_python):
    pytest.importorskip("_testcapi", reason="needs the interpreter's test modules")
    source = textwrap.dedent(
        """
        import gc, quillbin
        from memory_failures import repeated_sweeps
        import datetime as dt
        value = [list(range(20000, 20040)), {f"k{i}": i / 4 for i in range(30)}, {f"é{i}" for i in range(20)},
                 [dt.datetime(2025, 1, 1, i, tzinfo=dt.timezone(dt.timedelta(hours=i - 9))) for i in range(20)],
                 tuple(i + 0.5 for i in range(20)), [b"ab", "x" * 40, None, True, [], (), {}] * 4,
                 [f"k{i}" for i in range(30)], list(range(20000, 20040)),
                 [{f"f{i}": f"v{j}{i}" for i in range(7)} for j in range(3)], {f"f{i}": [i] for i in range(9)}]
        stream = quillbin.pack(value, 1, 0, 268435455.0, 100)
        assert quillbin.unpack(stream, 1, 0)[0] == value
        gc.collect()
        def check(out, start):
            assert out == value, start
        print(*repeated_sweeps(lambda: quillbin.unpack(stream, 1, 0)[0], check, starts=500, repeats=3))
        """
    )
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-3000:]
    failed, succeeded, growth = map(int, done.stdout.split())
    assert failed > 0 and succeeded > 0 and growth < 5


STACK_PROBE = textwrap.dedent(
    """
    import json, re, sys, threading
    sys.path.insert(0, {tests!r})
    import quillbin
    from test_unpack_reread import counted, text, ints_from, scaled, LIST, TUPLE, SET, DICT
    leaves = {{
        "texts": counted(LIST, [text(("é%03d" % i).encode() * 5) for i in range(40)]),
        "dict": counted(DICT, [x for i in range(20) for x in (text(b"k%02d" % i), text("😀".encode()))]),
        "set": counted(SET, [scaled(23, i) for i in range(20)]),
        "tuple": counted(TUPLE, [b"\\x05"] * 17),
    }}
    def probe():
        try:
            quillbin.unpack(b"\\x51" * 3000 + b"\\x00", 0, 0)
        except ValueError as e:
            limit = int(re.fullmatch(r"\\[DEPTH\\] Nesting depth exceeded maximum of (\\d+)", str(e)).group(1))
        out = {{"limit": limit}}
        for name, leaf in leaves.items():
            # The container at the deepest level that still has room for its elements.
            value, end = quillbin.unpack(b"\\x51" * (limit - 2) + leaf, 0, 0)
            for _ in range(limit - 2):
                value = value[0]
            out[name] = [end - (limit - 2) == len(leaf), type(value).__name__, len(value)]
        return out
    seen = []
    threading.stack_size({kib} * 1024)
    t = threading.Thread(target=lambda: seen.append(probe()))
    t.start()
    t.join()
    print(json.dumps(seen[0]))
    """
)


@pytest.mark.unsanitized("needs the plain build's native stack")
@pytest.mark.parametrize("kib", [128, 256])
def test_containers_read_again_at_the_deepest_level_of_a_small_stack(run_python, kib):
    done = run_python(STACK_PROBE.format(tests=TESTS, kib=kib))
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout)
    assert 2 < seen["limit"] < 3000
    assert [seen[k] for k in ("texts", "dict", "set", "tuple")] == [
        [True, "list", 40], [True, "dict", 20], [True, "set", 20], [True, "tuple", 17]]


# --- values through pack ---------------------------------------------------------------------

SETTINGS = {"compact": (268435455.0, 100), "fast": (0.0, 0)}


def sharing(value, seen=None, out=None):
    """For each str in the value, in order, the index of the first str that is the same object."""
    seen, out = ({}, []) if seen is None else (seen, out)
    if isinstance(value, str):
        out.append(seen.setdefault(id(value), len(seen)))
    elif isinstance(value, (list, tuple)):
        for v in value:
            sharing(v, seen, out)
    elif isinstance(value, dict):
        for k, v in value.items():
            sharing(k, seen, out)
            sharing(v, seen, out)
    return out


FILLER = [f"w{i:03d}" for i in range(300)]
CASES = {
    "none, bools, zeros and small ints": [None, True, False, 0, 0.0, 1, 2, 100, 1000, -1] * 3,
    "ints of every varint length": [(-1) ** i * (1 << (7 * (i % 10))) + i for i in range(40)],
    "ints past the cache, then references": list(range(1000, 1300)) + [1000, 1254, 1299],
    "floats past the cache, then references": [i / 7 for i in range(300)] + [0 / 7, 254 / 7, -0.0],
    "floats with few decimals": [round(i * 1.37 - 50, 2) for i in range(60)],
    "float specials": [math.inf, -math.inf, math.nan, -0.0, 5e-324, 1.7976931348623157e308] * 3,
    "texts filling the cache, then literals": FILLER + FILLER[:20],
    "texts after a full cache, some not ASCII": FILLER + ["ab", "é", "ab", "x" * 20 + "日本", "cd" * 20] * 3,
    "texts not ASCII among ASCII ones": ["é", "ab", "日本", "ab", "x" * 40, "ü" * 20] * 4,
    "long texts and bytes": ["y" * 300, b"raw", b"", "z" * 70, b"\x00" * 100] * 4,
    "empty containers as elements": [[], (), {}, "", b""] * 4,
    "a dict of nine pairs": {f"k{i}": i * 1.5 for i in range(9)},
    "a dict with int and float keys": {**{i: str(i) for i in range(10)}, **{i / 2: None for i in range(10)}},
    "a set": set(range(100, 140)),
    "a tuple": tuple(FILLER[:40]),
    "containers read again beside stored ones": [[i] * 20 if i % 2 else [[i]] * 20 for i in range(6)],
    "a short list, then a long one": [[1, 2], list(range(17)), [3] * 16, [4] * 17],
    "the scalars end in a nested list": list(range(30)) + [[1, 2, 3]],
    "naive datetimes": [dt.datetime(2020 + i % 7, 1 + i % 12, 1, i % 24, 30, 0, i * 1000) for i in range(40)],
    "UTC datetimes past the float cache": [dt.datetime(2025, 6, 1, tzinfo=dt.timezone.utc)
                                           + dt.timedelta(seconds=997 * i, microseconds=i) for i in range(300)],
    "UTC datetimes after the float cache filled": [[i / 7 for i in range(300)],
                                                   [dt.datetime(2025, 6, 1, i, tzinfo=dt.timezone.utc) for i in range(20)]],
    "datetimes with fixed offsets among scalars": [dt.datetime(2025, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=h)))
                                                   if h % 2 else h for h in range(-12, 13)],
    "a zone among fixed offsets": [dt.datetime(2025, 1, 1, tzinfo=dt.timezone.utc)] * 20
                                  + [dt.datetime(2025, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))],
}


@pytest.mark.parametrize("setting", list(SETTINGS))
@pytest.mark.parametrize("name", list(CASES))
def test_packed_values_read_alike(name, setting, tmp_path):
    data = quillbin.pack(CASES[name], 1, 0, *SETTINGS[setting])
    assert agreed(data, 1)[0] == "value"
    # Equal cached texts are one object either way.
    path = tmp_path / "stream"
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert sharing(quillbin.unpack(data, 1, 0)[0]) == sharing(quillbin.unpackf(fd, 1, 0)[0])
    finally:
        os.close(fd)
    # Any other buffer is copied, then read as a bytes object is.
    assert outcome(lambda: quillbin.unpack(bytearray(data), 1, 0)) == agreed(data, 1)


LETTERS = b"".join(b"\x29" + bytes([c]) for c in b"abcdefghijklmnopqrst")  # 20 one-byte texts
MALFORMED = {
    "a reference past the cache at the end": b"\x0e" + varint(21) + LETTERS + b"\x25\x14",
    "a reference past the cache in the middle": b"\x0e" + varint(21) + LETTERS[:20] + b"\x25\x30" + LETTERS[20:],
    "an int cut short at the end": b"\x0e" + varint(20) + b"\x0a\x05" * 19 + b"\x0a\x80",
    "a float cut short at the end": b"\x0e" + varint(20) + raw_float(1.5) * 19 + b"\x0c\x3f\xf0",
    "invalid UTF-8 at the eighteenth": b"\x0e" + varint(20) + LETTERS[:34] + b"\x2a\xc3\x28" + LETTERS[:4],
    "more elements announced than there are": b"\x0e" + varint(25) + LETTERS,
    "an unknown tag among scalars": b"\x0e" + varint(20) + LETTERS[:30] + b"\x4f" + LETTERS[:8],
    "a valid list and bytes after it": b"\x0e" + varint(20) + LETTERS + b"\x00\x00",
    "a dict of nine pairs cut in its last value": b"\x11" + varint(9) + LETTERS[:34] + b"\x0b",
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_failures_in_long_containers_read_alike(name):
    assert agreed(MALFORMED[name])[0] == "raised"


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(1 << 70), max_value=1 << 70),
    st.floats(allow_nan=True),
    st.sampled_from([round(x / 4, 2) for x in range(-40, 40)]),
    st.text(max_size=20),
    st.sampled_from(["a", "bb", "ccc", "é", "日本語"]),
    st.binary(max_size=20),
)
# Lists long enough to be read again, holding scalars, or now and then other lists.
values = st.recursive(
    st.lists(scalars, min_size=0, max_size=40),
    lambda inner: st.lists(st.one_of(scalars, inner), min_size=10, max_size=30)
    | st.dictionaries(st.text(max_size=4), st.one_of(scalars, inner), min_size=5, max_size=12),
    max_leaves=200,
)


@settings(max_examples=150, deadline=None)
@given(value=values, setting=st.sampled_from(list(SETTINGS)))
def test_generated_values_read_alike(value, setting):
    try:
        data = quillbin.pack(value, 1, 0, *SETTINGS[setting])
    except (ValueError, OverflowError):
        return  # ints past 64 bits are not carried
    agreed(data, 1)
