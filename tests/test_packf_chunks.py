"""packf's output at the level of write() calls: the bytes equal pack()'s, and the number and
sizes of the calls follow the writer's buffering rule, checked here against a model of it.

The model: the stream reaches the writer as pieces (the protocol byte; one head per value,
which holds a short text whole; then the payload of a long text, bytes or compressed text as
a piece of its own). A piece goes into the 8192-byte buffer while it fits; one that does not
fit first sends the buffered bytes as one write(); a piece of 8192 bytes or more then goes out
as one write() of its own. What is buffered at the end goes out as one write()."""

import datetime as dt
import io
import random

import pytest

import quillbin

CAPACITY = 8192
SETTINGS = {"compact": (268435455.0, 100), "fast": (0.0, 0)}

# Tags (the first byte of each value) by the shape of what follows them.
COUNTED = {13, 19, 40}  # text, bytes, compressed text: varint length, then a payload piece
COLLECTIONS = {14, 15, 16}  # list, tuple, set: varint count, then the elements
DICT = 17
VARINT_TAIL = {10, 11} | set(range(20, 27)) | set(range(30, 37))  # ints, scaled floats
INDEX_TAIL = {37, 38, 39}  # cache references


def read_varint(stream, pos):
    value = shift = 0
    while True:
        byte = stream[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def pieces(stream):
    """The sizes of the pieces a stream from pack() reaches the writer in."""
    out = [1]  # the protocol byte

    def value(pos):
        tag = stream[pos]
        start = pos
        pos += 1
        children = 0
        if tag in COUNTED:
            length, pos = read_varint(stream, pos)
            out.extend([pos - start, length])
            return pos + length
        if tag in COLLECTIONS or tag == DICT:
            count, pos = read_varint(stream, pos)
            children = count * (2 if tag == DICT else 1)
        elif tag in VARINT_TAIL:
            _, pos = read_varint(stream, pos)
        elif tag in INDEX_TAIL:
            pos += 1
        elif tag == 12:
            pos += 8
        elif 41 <= tag <= 55:
            pos += tag - 40
        elif 56 <= tag <= 59:
            children = tag - 54
        elif 81 <= tag <= 90:
            children = tag - 80
        elif tag in (27, 28, 29):  # a datetime: its timestamp, then an offset or a zone name
            children = 1 if tag == 27 else 2
        out.append(pos - start)
        for _ in range(children):
            pos = value(pos)
        return pos

    assert value(1) == len(stream)
    return out


def expected_writes(sizes):
    """The write() sizes for pieces of `sizes`, every write() accepting all it is given."""
    writes, count = [], 0
    for n in sizes:
        if n < CAPACITY - count:
            count += n
            continue
        if n > CAPACITY - count and count:
            writes.append(count)
            count = 0
        if n < CAPACITY:
            count += n
        else:
            writes.append(n)
    return writes + [count] if count else writes


class Log:
    """Records every write(); accepts at most `limit` units a call (all when None) and returns
    0 from the call numbered `zero_at` (counting from 0) on."""

    def __init__(self, limit=None, zero_at=None):
        self.chunks, self.accepted, self.limit, self.zero_at = [], [], limit, zero_at

    def write(self, chunk):
        if self.zero_at is not None and len(self.chunks) >= self.zero_at:
            self.chunks.append(bytes(chunk))
            return 0
        self.chunks.append(bytes(chunk))
        n = len(chunk) if self.limit is None else min(self.limit, len(chunk))
        self.accepted.append(bytes(chunk[:n]))
        return n

    def flush(self):
        pass


class TextLog(io.TextIOBase):
    """The same for text: counts are characters, chunks are str."""

    def __init__(self, limit=None):
        self.chunks, self.accepted, self.limit = [], [], limit

    def write(self, chunk):
        self.chunks.append(chunk)
        n = len(chunk) if self.limit is None else min(self.limit, len(chunk))
        self.accepted.append(chunk[:n])
        return n


def random_text(n, seed):
    """An ASCII text of n random printable characters: plain in the fast setting; in the compact
    one a text over the length limit goes compressed (zlib shrinks it by about a fifth)."""
    rng = random.Random(seed)
    return "".join(chr(rng.randrange(0x20, 0x7F)) for _ in range(n))


def small_floats(n):
    return [round(i * 0.37 - 300, 2) for i in range(n)]


def mixed_ints(n):
    return [(i * 7919) % 3001 - 1500 for i in range(n)] + [2**40 + i * 12345 for i in range(n // 4)]


def big_pieces():
    out = []
    for size in (8191, 8192, 8193):
        out += [random_text(size, size), bytes(range(256)) * (size // 256) + b"z" * (size % 256)]
        out += small_floats(40)
    return out


def mid_texts():
    rng = random.Random(3)
    texts = [random_text(rng.randrange(0, 120), i) for i in range(400)]
    return texts + ["é" * 20, "naïve café", "中文" * 30] + texts[:50]


def nested():
    zone = dt.timezone(dt.timedelta(hours=2))
    rows = []
    for i in range(700):
        rows.append({
            "id": i, "price": i * 1.25, "name": f"n{i % 37}", "ok": i % 3 == 0, "none": None,
            "tags": (i, -i, "t" * (i % 20)), "set": {i, i + 1}, "when": dt.datetime(2026, 1, 1, i % 24, tzinfo=zone),
            "blob": b"\x00" * (i % 5), "deep": [[i], [[1.5, float(i)]]],
        })
    return rows


def utc_datetimes(n):
    """UTC datetimes whose timestamps take every float form: scaled, 8 bytes, cache references;
    the last ones beyond 2**53 microseconds."""
    base = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    out = [base + dt.timedelta(seconds=(i * 7919) % 2_000_000_000, microseconds=(i % 3) * 250_001) for i in range(n)]
    return out + out[:300] + [dt.datetime(9999, 12, 31, i, tzinfo=dt.timezone.utc) for i in range(20)]


FIXTURES = {
    "small floats": small_floats(6000),
    "random floats": [random.Random(1).uniform(-1e6, 1e6) for _ in range(3000)],
    "ints": mixed_ints(5000),
    "big texts and bytes": big_pieces(),
    "mid-sized texts": mid_texts(),
    "nested records": nested(),
    "UTC datetimes": utc_datetimes(2000),
}


def padded(pad, value):
    """`value` behind a bytes object of `pad` bytes, which moves every later piece along."""
    return [b"p" * pad, value]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("name", FIXTURES)
def test_write_sizes_follow_the_buffering_rule(name, setting):
    float_limit, string_limit = SETTINGS[setting]
    # Every shift by one byte over 18 (more than a head's room), so that heads, texts and
    # payloads meet the end of the buffer at every offset.
    for pad in range(18):
        data = padded(pad, FIXTURES[name])
        stream = quillbin.pack(data, 5, 0, float_limit, string_limit)
        out = Log()
        assert quillbin.packf(out, data, 5, 0, float_limit, string_limit) is None
        assert b"".join(out.chunks) == stream
        assert [len(c) for c in out.chunks] == expected_writes(pieces(stream)), pad


@pytest.mark.parametrize("limit", [1, 1000, 8191])
def test_short_counts_offer_the_rest_again(limit):
    data = padded(3, FIXTURES["big texts and bytes"] + FIXTURES["small floats"])
    stream = quillbin.pack(data, 5, 0, 0.0, 0)
    out = Log(limit)
    quillbin.packf(out, data, 5, 0, 0.0, 0)
    assert b"".join(out.accepted) == stream
    # Each planned write() is offered whole, then its rest until all of it is accepted.
    offered = []
    for size in expected_writes(pieces(stream)):
        while size:
            offered.append(size)
            size -= min(size, limit)
    assert [len(c) for c in out.chunks] == offered


def test_text_mode_sends_whole_characters():
    # Under 128 texts, each under 128 bytes of UTF-8: every tag and varint is ASCII, so the
    # stream is valid UTF-8 and a text-mode object can take it.
    data = [[("é" * (i % 60)) + "x" * (i % 7) + str(k) for i in range(127)] for k in range(3)]
    stream = quillbin.pack(data, 5, 0, 0.0, 0)
    stream.decode()  # raises if the fixture stopped being UTF-8
    out = TextLog()
    quillbin.packf(out, data, 5, 0, 0.0, 0)
    assert all(isinstance(c, str) for c in out.chunks)
    assert [len(c.encode()) for c in out.chunks] == expected_writes(pieces(stream))
    # A short count in characters: the rest starts after the last accepted character.
    short = TextLog(limit=1000)
    quillbin.packf(short, data, 5, 0, 0.0, 0)
    assert "".join(short.accepted).encode() == stream
    for before, after in zip(short.chunks, short.chunks[1:]):
        if len(before) > 1000:
            assert after == before[1000:]


@pytest.mark.parametrize(
    "data, zero_at, message",
    [
        # The buffer is full of floats when the first write() returns 0.
        (small_floats(6000), 0, "failed to write the buffered data"),
        (small_floats(6000), 1, "failed to write the buffered data"),
        # The buffer went out; the large piece behind it is refused.
        (["ab", b"q" * 9000], 1, "failed to write whole buffer"),
    ],
    ids=["first drain", "second drain", "large piece"],
)
def test_zero_count(data, zero_at, message):
    stream = quillbin.pack(data, 5, 0, 0.0, 0)
    planned = expected_writes(pieces(stream))
    out = Log(zero_at=zero_at)
    with pytest.raises(OSError) as info:
        quillbin.packf(out, data, 5, 0, 0.0, 0)
    assert type(info.value) is OSError and str(info.value) == message
    assert b"".join(out.accepted) == stream[: sum(planned[:zero_at])]
    # The refused piece; then the release offers a refused buffer once more.
    sizes = [len(c) for c in out.chunks]
    refused = planned[zero_at]
    tail = [refused] if refused >= CAPACITY else [refused, refused]
    assert sizes == planned[:zero_at] + tail
