"""quillbin_streams: one value at a time out of a buffer holding several streams back to back.

read_value reads as unpack reads (same values, same exceptions) but leaves the bytes after the
value to the caller; count_value walks a value with the counting observer and fails as
read_value fails; explain_value writes the trace explains gives, through a file-like object.
"""

import datetime as dt
import io
import json
import mmap
import textwrap
import threading
import zlib
import zoneinfo

import pytest

import quillbin
import quillbin_streams as qs

FLIM, SLIM = 268435455.0, 100
PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def pack(value, flim=FLIM, slim=SLIM, protocol=1):
    return quillbin.pack(value, protocol, 0, flim, slim)


def outcome(call):
    """(value, end) or (exception class, message) of a call."""
    try:
        return ("value", call())
    except Exception as e:  # noqa: BLE001 - the class is part of what is compared
        return ("raised", type(e), str(e))


VALUES = {
    "none": None,
    "ints": [0, 1, 14, 1000, -1, 300, 16384, 16384, -(2**40), 2**63 - 1],
    "floats": [0.0, 1.5, 1.5, -2.25, 0.1, 1e300, float("inf"), 3.141592653589793],
    "texts": ["", "a", "é" * 20, "rep", "rep", "z" * 300, "long " * 60],
    "bytes": [b"", b"\x00\xff" * 40],
    "containers": [[], (), set(), {}, [1], (1, 2), (1, 2, 3, 4, 5, 6), {3, 4}, {"k": [[]], 2: (None,)}],
    "list of 11": list(range(11)),
    "nested": [[[[["deep"]]]]],
    "datetimes": [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))),
                  dt.datetime(2024, 6, 1, 12, tzinfo=PARIS), dt.datetime(2024, 6, 1, 12, tzinfo=PARIS)],
    "record": {"id": 7, "name": "quill", "tags": ("a", "b"), "score": 12.75, "when": dt.datetime(2020, 2, 2)},
}
SETTINGS = {"compact": (FLIM, SLIM), "plain forms": (0.0, 0)}


@pytest.mark.parametrize("flim, slim", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
def test_read_value_reads_as_unpack_and_count_ends_there(value, flim, slim):
    stream = pack(value, flim, slim)
    got, end = qs.read_value(stream, 1, 0)
    want, want_end = quillbin.unpack(stream, 1, 0)
    assert (got, end) == (want, want_end) and repr(got) == repr(want)
    counts, count_end = qs.count_value(stream, 1, 0)
    assert count_end == end
    # Every byte of the value belongs to exactly one form.
    assert sum(b for _, b in counts["forms"].values()) == end - 1
    assert sum(c for c, _ in counts["forms"].values()) == counts["values"]


def test_walking_a_buffer_of_several_streams():
    values = [VALUES["record"], "second", [1, 2, 3], None, VALUES["datetimes"], b"last"]
    streams = [pack(v, protocol=i + 1) for i, v in enumerate(values)]
    buffer = b"".join(streams)
    offset, got, ends = 0, [], []
    while offset < len(buffer):
        value, end = qs.read_value(buffer, offset + 1, 0)
        assert qs.count_value(buffer, offset + 1, 0)[1] == end
        got.append(value)
        ends.append(end)
        offset = end
    assert got == values
    assert ends == [sum(map(len, streams[:i + 1])) for i in range(len(streams))]


def as_mmap(data, tmp_path):
    path = tmp_path / "streams"
    path.write_bytes(data)
    with open(path, "r+b") as f:
        return mmap.mmap(f.fileno(), 0)


BUFFERS = {
    "bytes": lambda data, tmp_path: data,
    "bytearray": lambda data, tmp_path: bytearray(data),
    "memoryview": lambda data, tmp_path: memoryview(data),
    "memoryview of a bytearray": lambda data, tmp_path: memoryview(bytearray(data)),
    "mmap": as_mmap,
}


@pytest.mark.parametrize("make", BUFFERS.values(), ids=BUFFERS.keys())
def test_every_buffer_kind_is_read_in_place(make, tmp_path):
    first, second = pack(VALUES["record"]), pack(["two", 2])
    buffer = make(first + second, tmp_path)
    assert qs.read_value(buffer, len(first) + 1, 0) == (["two", 2], len(first) + len(second))
    assert qs.count_value(buffer, 1, 0)[1] == len(first)
    out = io.StringIO()
    qs.explain_value(buffer, 1, len(first), 0, out)
    assert out.getvalue() == quillbin.explains(first, 1, 0)
    # The export is released when the call ends: the bytearray can be resized again, the mapping closed.
    if isinstance(buffer, bytearray):
        buffer.extend(b"x")
    if isinstance(buffer, mmap.mmap):
        buffer.close()


def test_offsets_count_from_the_first_byte_of_a_memoryview_slice():
    data = b"junk" + pack([1, "x"])
    assert qs.read_value(memoryview(data)[4:], 1, 0) == ([1, "x"], len(data) - 4)


def test_arguments_by_keyword_and_their_conversion():
    stream = pack([5, 6])
    assert qs.read_value(max_depth=0, offset=1, buffer=stream) == ([5, 6], len(stream))
    assert qs.count_value(stream, offset=True, max_depth=-5)[1] == len(stream)  # an int subclass
    out = io.BytesIO()
    qs.explain_value(py_file=out, max_depth=0, end=len(stream), offset=1, buffer=stream)
    assert out.getvalue().decode() == quillbin.explains(stream, 1, 0)
    assert qs.read_value.__text_signature__ == "(buffer, offset, max_depth)"
    assert qs.explain_value.__text_signature__ == "(buffer, offset, end, max_depth, py_file)"
    assert qs.__all__ == ["read_value", "count_value", "explain_value"]


@pytest.mark.parametrize(
    "call, cls, message, note",
    [
        (lambda: qs.read_value([1, 2], 0, 0), TypeError, "a bytes-like object is required, not 'list'", "buffer"),
        (lambda: qs.count_value("text", 0, 0), TypeError, "a bytes-like object is required, not 'str'", "buffer"),
        (lambda: qs.read_value(b"\x01\x00", -1, 0), OverflowError, None, "offset"),
        (lambda: qs.read_value(b"\x01\x00", 1.0, 0), TypeError, None, "offset"),
        (lambda: qs.count_value(b"\x01\x00", 1, 2**31), OverflowError, None, "max_depth"),
        (lambda: qs.explain_value(b"\x01\x00", 1, 3, 0, io.StringIO()), ValueError,
         "end 3 is past the buffer's end (2 bytes)", "end"),
        (lambda: qs.explain_value(b"\x01\x00", 1, 2, 0, object()), TypeError,
         "Object does not have a .write() method.", None),
        (lambda: qs.read_value(b"\x01\x00", 1), TypeError,
         "read_value() missing 1 required positional argument: 'max_depth'", None),
        (lambda: qs.count_value(b"", 0, 0, 1), TypeError,
         "count_value() takes 3 positional arguments but 4 were given", None),
        (lambda: qs.explain_value(b"", 0, 0, 0, io.StringIO(), x=1), TypeError,
         "explain_value() got an unexpected keyword argument 'x'", None),
    ],
)
def test_argument_errors(call, cls, message, note):
    with pytest.raises(cls) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_a_buffer_that_is_not_contiguous_is_refused():
    with pytest.raises(BufferError) as info:
        qs.read_value(memoryview(pack(list(range(20))))[::2], 1, 0)
    assert info.value.__notes__ == ["while processing 'buffer'"]


# --- failures: exactly unpack's ------------------------------------------------------------

STREAM = pack(VALUES["record"])
MALFORMED = {
    "no data at the offset": (b"\x01", 1),
    "offset far past the end": (STREAM, 2**64 - 1),
    "unknown tag": (b"\x01\x4f", 1),
    "list short of elements": (b"\x01\x0e\x05\x00", 1),
    "string past the end": (b"\x01\x0d\x05ab", 1),
    "short string past the end": (b"\x01\x2d", 1),
    "bytes past the end": (b"\x01\x13\x09abc", 1),
    "float short": (b"\x01\x0c\x00\x00", 1),
    "varint runs off": (b"\x01\x0a\xff\xff", 1),
    "varint too long": (b"\x01\x0a" + b"\xff" * 11, 1),
    "invalid UTF-8": (b"\x01\x2a\x41\xff", 1),
    "corrupt deflate": (b"\x01\x28\x02xx", 1),
    "cache miss": (b"\x01\x27\x00", 1),
    "cache index missing": (b"\x01\x26", 1),
    "datetime with a text timestamp": (b"\x01\x1b\x29a", 1),
    "datetime with a float offset": (b"\x01\x1c\x03\x03", 1),
    "datetime with an int zone": (b"\x01\x1d\x03\x09", 1),
    "truncated": (STREAM[:-3], 1),
    "too deep for the ceiling": (b"\x01" + b"\x51" * 5000 + b"\x00", 1),
}


@pytest.mark.parametrize("data, offset", MALFORMED.values(), ids=MALFORMED.keys())
@pytest.mark.parametrize("function", [qs.read_value, qs.count_value], ids=["read_value", "count_value"])
def test_malformed_values_fail_as_unpack_fails(function, data, offset):
    want = outcome(lambda: quillbin.unpack(data, offset, 0))
    assert want[0] == "raised"
    assert outcome(lambda: function(data, offset, 0)) == want
    assert outcome(lambda: function(bytearray(data), offset, 0)) == want


@pytest.mark.parametrize("limit", [1, 4, 5, 0, -1])
def test_depth_limit_as_unpack(limit):
    stream = pack([[[["x"]]]])
    want = outcome(lambda: quillbin.unpack(stream, 1, limit))
    assert outcome(lambda: qs.read_value(stream, 1, limit)) == want
    got = outcome(lambda: qs.count_value(stream, 1, limit))
    assert got == want if want[0] == "raised" else got[1][1] == len(stream)


CONVERSION_FAILURES = {
    "unhashable set member": b"\x01\x10\x01\x05",
    "unknown zone": b"\x01\x1d\x03\x2bNo/",
    "offset of a day": b"\x01\x1c\x03\x0a\x80\xa3\x05",
}


@pytest.mark.parametrize("data", CONVERSION_FAILURES.values(), ids=CONVERSION_FAILURES.keys())
def test_values_python_cannot_build_fail_in_read_value_but_are_counted(data):
    want = outcome(lambda: quillbin.unpack(data, 1, 0))
    assert want[0] == "raised"
    assert outcome(lambda: qs.read_value(data, 1, 0)) == want
    assert qs.count_value(data, 1, 0)[1] == len(data)


# --- count_value against counts known from the values ------------------------------------

# Elements of one list and the form each is written in; a "cached" form is a two-byte
# reference, any other takes what the value takes packed alone.
ELEMENTS = [
    (None, "none/none"), (True, "bool/true"), (False, "bool/false"),
    (0, "int/zero"), (7, "int/small"), (1000, "int/small"), (300, "int/varint"), (-300, "int/varint"),
    (16384, "int/varint"), (16384, "int/cached"), (-(2**40), "int/varint"),
    (0.0, "float/zero"), (1.2345, "float/scaled"), (1.2345, "float/cached"), (-0.5, "float/scaled"),
    (1e300, "float/8-byte"),
    ("", "text/empty"), ("abcdef", "text/short"), ("abcdef", "text/cached"), ("p" * 20, "text/plain"),
    ("z" * 300, "text/compressed"),
    (b"", "bytes/empty"), (b"xy", "bytes/plain"),
    ([], "list/empty"), ((), "tuple/empty"), (set(), "set/empty"), ({}, "dict/empty"),
    (dt.datetime(2001, 1, 1), "datetime/naive"),
    (dt.datetime(2002, 1, 1, tzinfo=dt.timezone.utc), "datetime/offset"),
    (dt.datetime(2003, 1, 1, tzinfo=PARIS), "datetime/zone"),
]


def test_count_of_a_list_of_known_forms():
    values = [v for v, _ in ELEMENTS]
    stream = pack(values)
    counts, end = qs.count_value(stream, 1, 0)
    assert end == len(stream)
    forms = {"list/counted": [1, 2]}  # tag and a one-byte count
    for value, form in ELEMENTS:
        size = 2 if form.endswith("/cached") else len(pack(value)) - 1
        count, total = forms.get(form, [0, 0])
        forms[form] = [count + 1, total + size]
    assert counts["forms"] == forms
    assert list(counts["forms"]) == [f for f in FORM_ORDER if f in forms]
    assert counts["values"] == len(ELEMENTS) + 1
    assert counts["max_depth"] == 2
    compressed = pack("z" * 300)
    assert compressed[1] == 40  # the compressed form
    assert counts["text_raw_bytes"] == 300
    assert counts["text_compressed_payload"] == quillbin.decode_varint(compressed, 2)[0]
    # Admitted: 16384 and -2**40; 1.2345, -0.5, 1e300 and the three timestamps; "abcdef",
    # "p" * 20 and the zone's name. Saved: 16384 took 4 bytes, 1.2345 took 3, "abcdef" 7.
    assert counts["caches"] == {
        "int": {"admitted": 2, "refs": 1, "saved": 2},
        "float": {"admitted": 6, "refs": 1, "saved": 1},
        "text": {"admitted": 3, "refs": 1, "saved": 5},
    }


FORM_ORDER = [
    "none/none", "bool/true", "bool/false", "int/zero", "int/small", "int/varint", "int/cached",
    "float/zero", "float/scaled", "float/8-byte", "float/cached", "text/empty", "text/short",
    "text/plain", "text/compressed", "text/cached", "bytes/empty", "bytes/plain", "list/empty",
    "list/short", "list/counted", "tuple/empty", "tuple/short", "tuple/counted", "set/empty",
    "set/counted", "dict/empty", "dict/counted", "datetime/naive", "datetime/offset", "datetime/zone",
]


@pytest.mark.parametrize(
    "value, values, max_depth, forms",
    [
        ([1], 2, 2, {"list/short": [1, 1], "int/small": [1, 1]}),
        ((1, 2), 3, 2, {"int/small": [2, 2], "tuple/short": [1, 1]}),
        ((1,) * 6, 7, 2, {"int/small": [6, 6], "tuple/counted": [1, 2]}),
        ({3}, 2, 2, {"int/small": [1, 1], "set/counted": [1, 2]}),
        ({"k": [None]}, 4, 3, {"none/none": [1, 1], "text/short": [1, 2], "list/short": [1, 1], "dict/counted": [1, 2]}),
        ([[[[]]]], 4, 4, {"list/empty": [1, 1], "list/short": [3, 3]}),
        ([None] * 200, 201, 2, {"none/none": [200, 200], "list/counted": [1, 3]}),
    ],
)
def test_count_of_containers(value, values, max_depth, forms):
    counts, end = qs.count_value(pack(value), 1, 0)
    assert (counts["values"], counts["max_depth"], counts["forms"]) == (values, max_depth, forms)


def test_cache_references_inside_datetimes_count_for_the_cache_only():
    when = dt.datetime(2024, 6, 1, 12, tzinfo=PARIS)
    stream = pack([when, when])
    counts, _ = qs.count_value(stream, 1, 0)
    first = len(pack(when)) - 1
    # The second datetime refers to the first one's timestamp and zone name.
    assert counts["forms"] == {"list/short": [1, 1], "datetime/zone": [2, first + 5]}
    assert counts["values"] == 3
    assert counts["caches"]["float"] == {"admitted": 1, "refs": 1, "saved": 9 - 2}
    assert counts["caches"]["text"] == {"admitted": 1, "refs": 1, "saved": 1 + len("Europe/Paris") - 2}


# --- counting reads without the tree that the decoder builds --------------------------------

def compressed_text(raw):
    """A literal compressed text of the bytes `raw`."""
    payload = zlib.compress(raw)
    return b"\x28" + quillbin.encode_varint(len(payload)) + payload


# Streams whose reading once went through nodes the counter never looks at: containers and
# datetimes as datetime parts (their kind alone decides), inflated texts dropped or cached,
# failures after part of a container was counted, nesting at the caller's limit.
WITHOUT_TREE = {
    "list as a timestamp": (b"\x01\x1b\x51\x03", 0),
    "dict as an offset": (b"\x01\x1c\x03\x11\x01\x09\x09", 0),
    "datetime as a timestamp": (b"\x01\x1b\x1b\x03", 0),
    "offset datetime as an offset": (b"\x01\x1c\x03\x1c\x03\x09", 0),
    "datetime as a zone": (b"\x01\x1d\x03\x1b\x03", 0),
    "tuple as a zone": (b"\x01\x1d\x03\x38\x29a\x29b", 0),
    "third element of a list": (b"\x01\x53\x09\x51\x09\xff", 0),
    "value of a second pair": (b"\x01\x11\x02\x29a\x09\x29b\x0c\x00", 0),
    "nested list after elements": (b"\x01\x52\x29x\x53\x09\x09\x27\x05", 0),
    "bad zlib after a text": (b"\x01\x52\x29x\x28\x02\x00\x00", 0),
    "inflated text not UTF-8": (b"\x01\x51" + compressed_text(b"\xff" * 300), 0),
    "reference to a text too long to cache": (b"\x01\x52" + compressed_text(b"b" * 300) + b"\x25\x00", 0),
    "reference past a cached inflated text": (
        b"\x01\x53" + compressed_text(b"b" * 300) + compressed_text(b"c" * 200) + b"\x25\x01", 0),
    "nesting at the limit": (b"\x01" + b"\x51" * 49 + b"\x1b\x03", 50),
    "nesting past the limit": (b"\x01" + b"\x51" * 50 + b"\x1b\x03", 50),
    "dict at the limit, failing below it": (b"\x01" + b"\x51" * 48 + b"\x11\x01\x29k\x51\x00", 50),
}


@pytest.mark.parametrize("data, max_depth", WITHOUT_TREE.values(), ids=WITHOUT_TREE.keys())
def test_count_without_the_tree_fails_and_ends_as_unpack(data, max_depth):
    want = outcome(lambda: quillbin.unpack(data, 1, max_depth))
    got = outcome(lambda: qs.count_value(data, 1, max_depth))
    if want[0] == "raised":
        assert got == want
    else:
        assert got[1][1] == want[1][1] == len(data)


def on_small_stack(kib, call):
    """The outcome of `call` on a new thread of `kib` KiB of stack."""
    seen = []
    old = threading.stack_size(kib * 1024)
    try:
        thread = threading.Thread(target=lambda: seen.append(outcome(call)))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    return seen[0]


@pytest.mark.unsanitized("the nesting ceiling taken from a small thread stack differs under the sanitizer")
@pytest.mark.xfail(strict=True, reason="count_value measures its stack ceiling at another frame than "
                   "read_value: a few levels fewer on a small thread, with another limit in the message")
@pytest.mark.parametrize("kib", [128, 256])
def test_count_on_a_small_stack_stops_where_read_value_stops(kib):
    deep = b"\x01" + b"\x51" * 2999 + b"\x09"
    want = on_small_stack(kib, lambda: qs.read_value(deep, 1, 0))
    assert want[0] == "raised" and "Nesting depth exceeded" in want[2]
    assert on_small_stack(kib, lambda: qs.count_value(deep, 1, 0)) == want
    # Nested exactly as deep as read_value allows there: both read it to the end.
    limit = int(want[2].split("maximum of ")[1].split()[0])
    at_limit = b"\x01" + b"\x51" * (limit - 1) + b"\x09"
    for function in (qs.read_value, qs.count_value):
        got = on_small_stack(kib, lambda: function(at_limit, 1, 0))
        assert got[0] == "value" and got[1][1] == len(at_limit), (function.__name__, got)


TEXT_C, TEXT_B = "c" * 200, "b" * 300  # both packed compressed; only the first is cacheable


@pytest.mark.parametrize(
    "stream, forms, raw, text_cache",
    [
        (pack([TEXT_C, TEXT_C]), {"text/compressed": 1, "text/cached": 1}, 200, (1, 1, len(pack(TEXT_C)) - 3)),
        (pack([TEXT_B, TEXT_C, TEXT_B, TEXT_C]), {"text/compressed": 3, "text/cached": 1}, 800,
         (1, 1, len(pack(TEXT_C)) - 3)),
        # A zone name inflated and dropped, and one kept for the reference of the second datetime.
        (b"\x01\x1d\x03" + compressed_text(b"Z" * 300), {"datetime/zone": 1}, 0, (0, 0, 0)),
        (b"\x01\x52" + b"\x1d\x03" + compressed_text(b"Y" * 200) + b"\x1d\x03\x25\x00", {"datetime/zone": 2}, 0,
         (1, 1, len(compressed_text(b"Y" * 200)) - 2)),
    ],
    ids=["reference to an inflated text", "texts dropped between cached ones", "dropped zone name",
         "cached zone name"],
)
def test_count_of_inflated_texts_and_references_to_them(stream, forms, raw, text_cache):
    counts, end = qs.count_value(stream, 1, 0)
    assert end == len(stream)
    assert {form: n for form, (n, _) in counts["forms"].items() if form.startswith(("text", "datetime"))} == forms
    assert counts["text_raw_bytes"] == raw
    assert tuple(counts["caches"]["text"].values()) == text_cache


# --- explain_value against explains --------------------------------------------------------


def test_explain_of_each_stream_of_a_buffer():
    values = [VALUES["record"], "z" * 300, [VALUES["texts"]] * 50, None]
    buffer = b"".join(pack(v) for v in values)
    offset = 0
    while offset < len(buffer):
        _, end = qs.read_value(buffer, offset + 1, 0)
        for out in (io.StringIO(), io.BytesIO()):
            qs.explain_value(buffer, offset + 1, end, 0, out)
            text = out.getvalue()
            assert (text if isinstance(text, str) else text.decode()) == quillbin.explains(buffer[:end], offset + 1, 0)
        offset = end


@pytest.mark.parametrize(
    "offset, end, depth",
    [(1, 1, 0), (5, 2, 0), (1, 0, 0), (1, 10, 0), (1, None, 2), (0, None, 0), (1, None, 0)],
    ids=["empty", "end before offset", "end zero", "cut inside", "depth limit", "protocol byte read", "to the end"],
)
def test_explain_of_any_range_is_explains_of_the_prefix(offset, end, depth):
    buffer = pack(VALUES["record"]) + pack("next")
    end = len(buffer) if end is None else end
    out = io.StringIO()
    qs.explain_value(buffer, offset, end, depth, out)
    assert out.getvalue() == quillbin.explains(buffer[:end], offset, depth)


class Recorder:
    """A file-like object recording its writes and flushes; `on_write` runs at each write."""

    def __init__(self, on_write=None):
        self.chunks, self.flushed, self.on_write = [], 0, on_write

    def write(self, b):
        if self.on_write:
            self.on_write(self)
        self.chunks.append(bytes(b))
        return len(b)

    def flush(self):
        self.flushed += 1


def test_explain_writes_in_pieces_and_flushes_once():
    stream = pack([VALUES["record"]] * 200)
    out = Recorder()
    qs.explain_value(stream, 1, len(stream), 0, out)
    assert len(out.chunks) > 2 and all(len(c) <= 8192 for c in out.chunks)
    assert b"".join(out.chunks).decode() == quillbin.explains(stream, 1, 0)
    assert out.flushed == 1


# --- hostile callers -------------------------------------------------------------------------


def test_write_that_raises_ends_the_call_with_its_exception():
    def boom(_):
        raise RuntimeError("no")

    out = Recorder(boom)
    stream = pack([VALUES["record"]] * 200)
    with pytest.raises(RuntimeError, match="no"):
        qs.explain_value(stream, 1, len(stream), 0, out)
    assert out.flushed == 0


def refusals(*attempts):
    """A write hook that makes every attempt and records the class of what each raised."""
    seen = []

    def hook(_):
        for attempt in attempts:
            try:
                attempt()
            except Exception as e:  # noqa: BLE001
                seen.append(type(e).__name__)
            else:
                seen.append("done")

    return hook, seen


def test_write_cannot_resize_or_release_the_buffer_it_is_explaining(tmp_path):
    stream = pack([VALUES["record"]] * 200)
    want = quillbin.explains(stream, 1, 0)

    array = bytearray(stream)
    hook, seen = refusals(lambda: array.extend(b"x"), array.clear, lambda: array.__delitem__(slice(0, 10)))
    out = Recorder(hook)
    qs.explain_value(array, 1, len(stream), 0, out)
    assert set(seen) == {"BufferError"} and bytes(array) == stream
    assert b"".join(out.chunks).decode() == want
    array.extend(b"x")  # free again once the call is over

    view = memoryview(bytearray(stream))
    hook, seen = refusals(view.release)
    qs.explain_value(view, 1, len(stream), 0, Recorder(hook))
    assert set(seen) == {"BufferError"}
    view.release()

    mapped = as_mmap(stream, tmp_path)
    hook, seen = refusals(mapped.close, lambda: mapped.resize(10))
    out = Recorder(hook)
    qs.explain_value(mapped, 1, len(stream), 0, out)
    assert set(seen) == {"BufferError"} and b"".join(out.chunks).decode() == want
    mapped.close()


def test_write_that_rewrites_cached_texts_gives_a_valid_trace():
    texts = [f"cached{i:03}" for i in range(40)]
    stream = pack([texts, [texts] * 20])
    buffer = bytearray(stream)
    # The first write comes after 8 KiB of trace, well after the first ten texts were read and
    # admitted to the cache: their bytes are broken; their references show them again.
    firsts = [stream.index(t.encode()) for t in texts[:10]]

    class Scribbling(io.StringIO):
        def write(self, s):
            for at in firsts:
                buffer[at] = 0xFF
            return super().write(s)

    out = Scribbling()
    qs.explain_value(buffer, 1, len(buffer), 0, out)
    text = out.getvalue()
    text.encode()  # valid text throughout
    assert "value='\ufffdached000'" in text and "value='cached010'" in text
    assert text.endswith(f"Parsing stopped at offset {len(stream)}\n")


# Zone lookups run Python code in the middle of read_value's conversion. A child replaces
# zoneinfo.ZoneInfo (looked up on first use) with a lookup that rewrites the buffer after the
# value was read and checked, and tries to resize or close it.
HOSTILE_READ = textwrap.dedent(
    """
    import datetime as dt, json, mmap, os, sys, zoneinfo
    import quillbin, quillbin_streams as qs

    from zones import KeyedZone as Zone

    stream = quillbin.pack([dt.datetime(2025, 3, 4, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
                            "text after the zone", b"bytes after"], 1, 0, 0.0, 0)
    at = stream.index(b"text after")
    path = sys.argv[0] + ".bin"
    with open(path, "wb") as f:
        f.write(stream)
    refused = []

    # The zone class is looked up once: the lookup works on whichever buffer is current.
    def lookup(key):
        target[at:at + 4] = b"\\xff\\xfe\\xfd\\xfc"
        attempts = ((lambda: target.resize(1), target.close) if kind == "mmap"
                    else (lambda: target.extend(b"x"), target.clear))
        for attempt in attempts:
            try:
                attempt()
                refused.append("done")
            except Exception as e:
                refused.append(type(e).__name__)
        return Zone(key)

    zoneinfo.ZoneInfo = lookup
    results = {}
    for kind in ("bytearray", "mmap"):
        if kind == "bytearray":
            target = bytearray(stream)
        else:
            f = open(path, "r+b")
            target = mmap.mmap(f.fileno(), 0)
        try:
            value, end = qs.read_value(target, 1, 0)
            results[kind] = ["value", repr(value), end]
        except Exception as e:
            results[kind] = ["raised", type(e).__name__, str(e)]
        results[kind + " after"] = bytes(target[:len(stream)]) == stream
    print(json.dumps({"results": results, "refused": refused}))
    """
)


def test_zone_lookup_that_rewrites_and_resizes_the_buffer(run_python):
    proc = run_python(HOSTILE_READ)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    # The text was read and checked before the lookup ran; the str is made from its bytes as
    # they are then, judged again: the decoder's UnicodeDecodeError, never a broken str.
    for kind in ("bytearray", "mmap"):
        assert report["results"][kind][:2] == ["raised", "UnicodeDecodeError"], report
        assert report["results"][kind + " after"] is False
    assert len(report["refused"]) == 4 and set(report["refused"]) == {"BufferError"}, report
