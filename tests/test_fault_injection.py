"""File-like objects that misbehave at every call of a multi-chunk packf and explain: write()
raising, returning 0, None, a short count, too large a count or no integer, flush() raising,
and write() changing the value that is being packed. Nothing crashes, the first failure is the
one raised, and the object holds exactly the bytes it accepted before the failure (plus, where
the writer's release offers the unsent rest once more, what it accepted then)."""

import io
import os

import pytest

import quillbin

CAPACITY = 8192


class Fault(Exception):
    pass


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# What a misbehaving write() does with a chunk of `size` units (bytes, or characters for
# text-mode objects): a reply (returned, or raised when it is an exception) and, for replies that
# end the call with a failure, the (class, message) expected; message None means the
# interpreter's own text, not checked.
def failing_modes(size, large, unit="bytes"):
    return {
        "raises": (Fault("disk on fire"), None),
        "zero": (0, (OSError, "failed to write whole buffer" if large else "failed to write the buffered data")),
        "none": (None, (OSError, "write() returned None, expected number of bytes written")),
        "too large": (size + 1, (OSError, f"write() returned {size + 1}, more than the {size} {unit} it was given")),
        "float": (float(size), (TypeError, "'float' object cannot be interpreted as an integer")),
        "text": (str(size), (TypeError, "'str' object cannot be interpreted as an integer")),
        "negative": (-1, (OverflowError, None)),
        "beyond 64 bits": (2**64, (OverflowError, None)),
    }


FAILING = list(failing_modes(1, False))
# Replies that are no failure: the writer goes on with whatever is left.
SUCCEEDING = {
    "short": lambda size: max(1, size // 2),
    "one": lambda size: 1,
    "True": lambda size: True,
    "__index__": lambda size: Index(size),
    "interrupted": lambda size: InterruptedError(),
}


class Faulty:
    """Records every write() and flush() call. From call number `at` on (or at that call only,
    with `once`), write() gives `reply(size)` instead of accepting the whole chunk; `flush_fault`
    makes flush() raise. `accepted` is what the object took, in its own units."""

    def __init__(self, at=None, reply=None, once=False, flush_fault=None, text=False):
        self.at, self.reply, self.once, self.flush_fault = at, reply, once, flush_fault
        self.offered = []
        self.accepted = "" if text else b""
        self.flushes = 0

    def write(self, chunk):
        k = len(self.offered)
        self.offered.append(chunk)
        if self.at is not None and (k == self.at or (k > self.at and not self.once)):
            reply = self.reply(len(chunk))
            if isinstance(reply, BaseException):
                raise reply
            if type(reply) in (int, bool, Index) and 0 <= int(reply) <= len(chunk):
                self.accepted += chunk[: int(reply)]
            return reply
        self.accepted += chunk
        return len(chunk)

    def flush(self):
        self.flushes += 1
        if self.flush_fault is not None:
            raise self.flush_fault


class FaultyText(io.TextIOBase, Faulty):
    def __init__(self, **kw):
        Faulty.__init__(self, text=True, **kw)

    write = Faulty.write
    flush = Faulty.flush

    def close(self):  # io's finaliser closes, which would flush once more
        pass


def check_failure(raised, reply, expected):
    """The object's own exception passes through as it is; anything else becomes `expected`
    (a class and a message, or None for any message)."""
    if isinstance(reply, BaseException):
        assert raised is reply
        return
    cls, message = expected
    assert type(raised) is cls
    if message is not None:
        assert str(raised) == message


# --- packf -----------------------------------------------------------------------------------

# Several buffers' worth with pieces of every kind, among them two sent past the buffer whole.
DATA = {
    "ints": list(range(-2000, 3000)),
    "blob": b"\xff" * 9000,
    "texts": ["é" * 40 + str(i) for i in range(120)],
    "floats": [i / 8 for i in range(1500)],
    "long text": "z" * 12000,
    "tail": [None, True, (1, 2)],
}
ARGS = (7, 0, 268435455.0, 0)


class Unsupported:
    pass


def packf(out, data=DATA):
    return quillbin.packf(out, data, *ARGS)


@pytest.fixture(scope="module")
def recorded():
    """The chunks of a run that accepts everything; checked against pack."""
    out = Faulty()
    packf(out)
    assert out.accepted == quillbin.pack(DATA, *ARGS) and out.flushes == 1
    assert len(out.offered) >= 6 and any(len(c) > CAPACITY for c in out.offered)
    assert all(len(c) != CAPACITY for c in out.offered)  # so each chunk's kind is plain
    return out.offered


@pytest.mark.parametrize("mode", FAILING)
def test_packf_write_failing_from_each_call_on(recorded, mode):
    for k, chunk in enumerate(recorded):
        reply, expected = failing_modes(len(chunk), len(chunk) > CAPACITY)[mode]
        out = Faulty(at=k, reply=lambda size, reply=reply: reply)
        with pytest.raises(BaseException) as info:
            packf(out)
        check_failure(info.value, reply, expected)
        assert out.offered[: k + 1] == recorded[: k + 1], k
        # The release offers the rest of the buffer once more (it fails again), and nothing else.
        assert out.offered[k + 1 :] in ([], [chunk]), k
        assert out.accepted == b"".join(recorded[:k]), k
        assert out.flushes == 0


@pytest.mark.parametrize("mode", FAILING)
def test_packf_write_failing_once_keeps_what_the_release_sends(recorded, mode):
    stream = b"".join(recorded)
    for k, chunk in enumerate(recorded):
        reply, expected = failing_modes(len(chunk), len(chunk) > CAPACITY)[mode]
        out = Faulty(at=k, reply=lambda size, reply=reply: reply, once=True)
        with pytest.raises(BaseException) as info:
            packf(out)
        check_failure(info.value, reply, expected)
        # A drained buffer is offered again at release and taken now; a large piece sent past
        # the buffer is not.
        sent = recorded[: k + 1] if len(chunk) <= CAPACITY else recorded[:k]
        assert out.accepted == b"".join(sent) and stream.startswith(out.accepted), k
        assert out.flushes == 0


@pytest.mark.parametrize("mode", SUCCEEDING)
def test_packf_odd_counts_that_succeed(recorded, mode):
    stream = b"".join(recorded)
    for k, chunk in enumerate(recorded):
        out = Faulty(at=k, reply=SUCCEEDING[mode], once=True)
        assert packf(out) is None
        assert out.accepted == stream, k
        assert out.flushes == 1
        assert out.offered[: k + 1] == recorded[: k + 1]
        # The next call offers exactly what the odd reply left over.
        reply = SUCCEEDING[mode](len(chunk))
        taken = 0 if isinstance(reply, BaseException) else int(reply)
        if taken < len(chunk):
            assert out.offered[k + 1] == chunk[taken:], k


def test_packf_flush_failing():
    boom = Fault("flush failed")
    out = Faulty(flush_fault=boom)
    with pytest.raises(Fault) as info:
        packf(out)
    assert info.value is boom
    assert out.accepted == quillbin.pack(DATA, *ARGS) and out.flushes == 1


BAD = list(range(-2000, 3000)) + ["é" * 30 + str(i) for i in range(300)] + [Unsupported()]


@pytest.fixture(scope="module")
def recorded_bad():
    """A run whose encoding fails after several buffers: the last chunk is the release's."""
    out = Faulty()
    with pytest.raises(AttributeError) as info:
        packf(out, BAD)
    with pytest.raises(AttributeError) as direct:
        quillbin.pack(BAD, *ARGS)
    assert str(info.value) == str(direct.value) == "Unsupported type-Unsupported"
    assert out.accepted == quillbin.pack(BAD[:-1] + [None], *ARGS)[:-1] and out.flushes == 0
    assert len(out.offered) >= 4
    return out.offered, str(direct.value)


@pytest.mark.parametrize("mode", FAILING)
def test_packf_write_failure_and_encoding_failure(recorded_bad, mode):
    chunks, encoder_message = recorded_bad
    for k, chunk in enumerate(chunks):
        reply, expected = failing_modes(len(chunk), False)[mode]
        out = Faulty(at=k, reply=lambda size, reply=reply: reply)
        with pytest.raises(BaseException) as info:
            packf(out, BAD)
        if k == len(chunks) - 1:
            # The write fails only in the release, after the encoder failed: the encoder's
            # failure is the first and is raised; the release's is dropped.
            assert type(info.value) is AttributeError and str(info.value) == encoder_message
        else:
            check_failure(info.value, reply, expected)
        assert out.accepted == b"".join(chunks[:k]), k
        assert out.flushes == 0


class Mutating:
    """write() changes the value being packed at its first call (while the first container is
    being written), then accepts everything."""

    def __init__(self, change):
        self.change, self.calls = change, 0

    def write(self, chunk):
        self.calls += 1
        if self.calls == 1:
            self.change()
        return len(chunk)

    def flush(self):
        pass


@pytest.mark.parametrize(
    "make, change, message",
    [
        (lambda: [list(range(5000)), list(range(5000))], lambda v: v[0].clear(),
         "list changed size during iteration"),
        (lambda: [list(range(5000)), list(range(5000))], lambda v: v.clear(),
         "list changed size during iteration"),
        (lambda: [list(range(5000)), list(range(5000))], lambda v: v[0].extend(range(10)),
         "list changed size during iteration"),
        (lambda: {i: "x" * 20 for i in range(2000)}, lambda v: v.pop(1999),
         "dictionary changed size during iteration"),
        (lambda: {i: "x" * 20 for i in range(2000)}, lambda v: v.update({-1: 0}),
         "dictionary changed size during iteration"),
        (lambda: {i: "x" * 20 for i in range(2000)}, lambda v: (v.pop(0), v.update({-1: 0})),
         "dictionary keys changed during iteration"),
        (lambda: set(range(5000)), lambda v: v.clear(), "Set changed size during iteration"),
    ],
    ids=["inner list cleared", "outer list cleared", "list grown", "dict shrunk", "dict grown",
         "dict key replaced", "set cleared"],
)
def test_packf_write_changing_the_value_being_packed(make, change, message):
    value = make()
    out = Mutating(lambda: change(value))
    with pytest.raises(RuntimeError) as info:
        packf(out, value)
    assert str(info.value) == message


# --- explain ---------------------------------------------------------------------------------

EXPLAIN_DATA = [{"id": i, "name": "é" * (i % 7), "price": i / 4, "tags": ("a", "b")} for i in range(12)]


@pytest.fixture(scope="module", params=["binary", "text"])
def trace_file(request, tmp_path_factory):
    """A file with a stream whose trace takes several buffers, a maker of misbehaving objects
    (binary or text mode), and the chunks of a run that accepts everything."""
    path = tmp_path_factory.mktemp("explain") / "stream"
    path.write_bytes(quillbin.pack(EXPLAIN_DATA, 1, 0, 268435455.0, 0) + b"\x00")  # one spare byte
    fd = os.open(path, os.O_RDONLY)
    make = FaultyText if request.param == "text" else Faulty
    out = make()
    quillbin.explain(fd, out, 1, 0)
    chunks = [text_of(c) for c in out.offered]
    assert text_of(out.accepted) == quillbin.explains(path.read_bytes(), 1, 0) and out.flushes == 1
    assert len(chunks) >= 4 and all(len(c.encode()) <= CAPACITY for c in chunks)
    yield fd, make, chunks
    os.close(fd)


def text_of(data):
    return data if isinstance(data, str) else data.decode()


def explain(fd, out):
    return quillbin.explain(fd, out, 1, 0)


def units(make, chunk):
    """The size of a chunk in what write() counts, and the name of that unit."""
    return (len(chunk), "characters") if make is FaultyText else (len(chunk.encode()), "bytes")


@pytest.mark.parametrize("mode", FAILING)
def test_explain_write_failing_from_each_call_on(trace_file, mode):
    fd, make, chunks = trace_file
    for k, chunk in enumerate(chunks):
        size, unit = units(make, chunk)
        reply, expected = failing_modes(size, False, unit)[mode]
        out = make(at=k, reply=lambda size, reply=reply: reply)
        # A failure inside the walk becomes the closing line, whose write fails again; either
        # way the object's own failure is raised.
        with pytest.raises(BaseException) as info:
            explain(fd, out)
        check_failure(info.value, reply, expected)
        assert [text_of(c) for c in out.offered[: k + 1]] == chunks[: k + 1], k
        assert text_of(out.accepted) == "".join(chunks[:k]), k
        assert out.flushes == 0


@pytest.mark.parametrize("mode", FAILING)
def test_explain_write_failing_once(trace_file, mode):
    fd, make, chunks = trace_file
    full = "".join(chunks)
    for k, chunk in enumerate(chunks):
        size, unit = units(make, chunk)
        reply, expected = failing_modes(size, False, unit)[mode]
        out = make(at=k, reply=lambda size, reply=reply: reply, once=True)
        sent = "".join(chunks[: k + 1])  # the failed drain's text stays buffered and goes out later
        after = full[len(sent) :]
        if after and not after.startswith(("Parsing stopped at offset", "[ERROR] Corrupt data")):
            # The drain before a line of the walk failed: the walk stops, its closing line says
            # why, and the call ends normally.
            assert explain(fd, out) is None
            reason = str(reply) if isinstance(reply, BaseException) else expected[1]
            accepted = text_of(out.accepted)
            assert accepted.startswith(sent + "[ERROR] Parsing stopped: ") and accepted.endswith("\n"), k
            if reason is not None:
                assert accepted == f"{sent}[ERROR] Parsing stopped: {reason}\n", k
            assert out.flushes == 1
        else:
            # A drain of the driver's own lines: raised; the release sends the buffer again.
            with pytest.raises(BaseException) as info:
                explain(fd, out)
            check_failure(info.value, reply, expected)
            assert text_of(out.accepted) == sent and out.flushes == 0, k


@pytest.mark.parametrize("mode", SUCCEEDING)
def test_explain_odd_counts_that_succeed(trace_file, mode):
    fd, make, chunks = trace_file
    for k in range(len(chunks)):
        out = make(at=k, reply=SUCCEEDING[mode], once=True)
        assert explain(fd, out) is None
        assert text_of(out.accepted) == "".join(chunks) and out.flushes == 1, k


def test_explain_flush_failing(trace_file):
    fd, make, chunks = trace_file
    boom = Fault("flush failed")
    out = make(flush_fault=boom)
    with pytest.raises(Fault) as info:
        explain(fd, out)
    assert info.value is boom
    assert text_of(out.accepted) == "".join(chunks) and out.flushes == 1
