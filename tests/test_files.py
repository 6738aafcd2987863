"""Descriptor input (checksum_file, unpackf, explain) and file-like output (packf, explain)."""

import errno
import io
import operator
import os
import zlib

import pytest

import quillbin
from wire import varint

# The list [1, 'ab', None] with protocol byte 7.
STREAM = bytes([0x07, 0x53, 0x3D, 0x2A, 0x61, 0x62, 0x00])


def long_list(count, element=b"\x3d"):
    """A stream holding a LIST of `count` copies of one encoded element (default: the int 1)."""
    return b"\x07\x0e" + varint(count) + element * count


class Recorder:
    """A file-like object that records its calls. `replies` scripts what successive write()
    calls do: a number is returned, an exception raised, a callable called with the chunk;
    once they run out, write() accepts the whole chunk. `written` holds what was accepted."""

    def __init__(self, replies=()):
        self.calls = []
        self.replies = list(replies)
        self.data = bytearray()

    def write(self, chunk):
        self.calls.append(("write", chunk))
        count = len(chunk)
        if self.replies:
            reply = self.replies.pop(0)
            if isinstance(reply, BaseException):
                raise reply
            count = reply(chunk) if callable(reply) else reply
        try:
            accepted = max(operator.index(count), 0)
        except TypeError:
            accepted = 0
        self.data += chunk[:accepted] if isinstance(chunk, bytes) else chunk[:accepted].encode()
        return count

    def flush(self):
        self.calls.append(("flush",))

    @property
    def written(self):
        return bytes(self.data)

    @property
    def chunks(self):
        return [c[1] for c in self.calls if c[0] == "write"]

    @property
    def flushes(self):
        return sum(1 for c in self.calls if c[0] == "flush")


class NoFlush:
    def __init__(self):
        self.chunks = []

    def write(self, chunk):
        self.chunks.append(chunk)
        return len(chunk)


@pytest.fixture
def make_file(tmp_path):
    """Writes `content` to a new file and opens it read-only; the descriptors are closed at the end."""
    opened = []

    def make(content, flags=os.O_RDONLY):
        path = tmp_path / f"f{len(opened)}"
        path.write_bytes(content)
        fd = os.open(path, flags)
        opened.append(fd)
        return fd

    yield make
    for fd in opened:
        os.close(fd)


# --- checksum_file ---------------------------------------------------------------------------


@pytest.mark.parametrize("content", [b"", b"a", bytes(range(256)) * 1000])
def test_checksum_file_is_adler32_of_the_whole_file(make_file, content):
    fd = make_file(content)
    os.lseek(fd, 0, os.SEEK_END)
    assert quillbin.checksum_file(fd) == zlib.adler32(content)
    assert os.lseek(fd, 0, os.SEEK_CUR) == len(content)


def test_checksum_file_of_empty_file_is_one(make_file):
    assert quillbin.checksum_file(make_file(b"")) == 1


# --- the descriptor rule and mapping failures -------------------------------------------------


@pytest.fixture
def stdin_file(tmp_path):
    """Descriptor 0 temporarily names a file with known content."""
    path = tmp_path / "stdin"
    path.write_bytes(b"on descriptor zero")
    saved = os.dup(0)
    fd = os.open(path, os.O_RDONLY)
    os.dup2(fd, 0)
    os.close(fd)
    yield b"on descriptor zero"
    os.dup2(saved, 0)
    os.close(saved)


@pytest.mark.parametrize("number", [0, 4294967296, -4294967296, 3 * 4294967296])
def test_descriptor_is_the_low_32_bits(stdin_file, number):
    assert quillbin.checksum_file(number) == zlib.adler32(stdin_file)


def test_descriptor_high_bits_keep_their_low_part(make_file):
    fd = make_file(b"abc")
    assert quillbin.checksum_file(fd + 4294967296) == zlib.adler32(b"abc")
    assert quillbin.checksum_file(fd - 4294967296) == zlib.adler32(b"abc")


@pytest.fixture
def unmappable(make_file):
    """Descriptors that cannot be mapped, by name: (descriptor, exception class, error number)."""
    read_end, write_end = os.pipe()
    write_only = make_file(b"data", os.O_WRONLY)
    closed = os.dup(write_only)
    os.close(closed)  # last, so that no descriptor made here takes its number
    yield {
        "closed": (closed, OSError, errno.EBADF),
        "minus one": (-1, OSError, errno.EBADF),
        "negative": (-12345, OSError, errno.EBADF),
        "low bits minus one": (4294967295, OSError, errno.EBADF),
        "write only": (write_only, PermissionError, errno.EACCES),
        "pipe": (read_end, OSError, errno.ENODEV),
    }
    os.close(read_end)
    os.close(write_end)


UNMAPPABLE = ["closed", "minus one", "negative", "low bits minus one", "write only", "pipe"]


def check_os_error(info, cls, number):
    assert type(info.value) is cls
    assert info.value.args == (f"{os.strerror(number)} (os error {number})",)
    assert info.value.errno is None and info.value.filename is None


@pytest.mark.parametrize("name", UNMAPPABLE)
def test_checksum_file_of_unmappable_descriptor(unmappable, name):
    fd, cls, number = unmappable[name]
    with pytest.raises(OSError) as info:
        quillbin.checksum_file(fd)
    check_os_error(info, cls, number)


@pytest.mark.parametrize("name", UNMAPPABLE)
def test_unpackf_of_unmappable_descriptor(unmappable, name):
    fd, cls, number = unmappable[name]
    with pytest.raises(OSError) as info:
        quillbin.unpackf(fd, 0, 0)
    check_os_error(info, cls, number)


@pytest.mark.parametrize("name", UNMAPPABLE)
def test_explain_of_unmappable_descriptor_writes_nothing(unmappable, name):
    fd, cls, number = unmappable[name]
    out = Recorder()
    with pytest.raises(OSError) as info:
        quillbin.explain(fd, out, 0, 0)
    check_os_error(info, cls, number)
    assert out.calls == []


# --- reading from the first byte, whatever the position ----------------------------------------


def read_with_each_function(fd):
    out = io.StringIO()
    quillbin.explain(fd, out, 1, 0)
    return quillbin.unpackf(fd, 1, 0), out.getvalue(), quillbin.checksum_file(fd)


@pytest.mark.parametrize("position", [0, 3, len(STREAM), len(STREAM) + 100])
def test_descriptor_position_is_ignored_and_kept(make_file, position):
    fd = make_file(STREAM)
    os.lseek(fd, position, os.SEEK_SET)
    assert read_with_each_function(fd) == (
        ([1, "ab", None], len(STREAM)), quillbin.explains(STREAM, 1, 0), zlib.adler32(STREAM))
    assert os.lseek(fd, 0, os.SEEK_CUR) == position


def test_descriptor_stays_open_after_failures(make_file):
    fd = make_file(STREAM + b"\x00")
    os.lseek(fd, 2, os.SEEK_SET)
    with pytest.raises(ValueError):
        quillbin.unpackf(fd, 1, 0)
    with pytest.raises(ZeroDivisionError):
        quillbin.explain(fd, Recorder([ZeroDivisionError()] * 10), 1, 0)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 2
    assert os.read(fd, 3) == STREAM[2:5]


# --- unpackf ---------------------------------------------------------------------------------


def test_unpackf_returns_value_and_file_length(make_file):
    assert quillbin.unpackf(make_file(STREAM), 1, 0) == ([1, "ab", None], 7)
    stream = long_list(5000)
    assert quillbin.unpackf(make_file(stream), 1, 0) == ([1] * 5000, len(stream))


@pytest.mark.parametrize(
    "content, offset, max_depth, message",
    [
        (b"", 0, 0, "[DATA] Data corrupted at offset 0"),
        (STREAM, 7, 0, "[DATA] Data corrupted at offset 7"),
        (STREAM + b"\x00", 1, 0,
         "[UNPARSED] Corrupt data, finished at offset 7, but still have 1 bytes unparsed, "
         "total data length 8\n"),
        (b"\x51\x51\x00", 0, 1, None),
    ],
)
def test_unpackf_failures_match_unpack(make_file, content, offset, max_depth, message):
    with pytest.raises(ValueError) as expected:
        quillbin.unpack(content, offset, max_depth)
    with pytest.raises(ValueError) as info:
        quillbin.unpackf(make_file(content), offset, max_depth)
    assert str(info.value) == str(expected.value)
    if message is not None:
        assert str(info.value) == message


# --- explain ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, offset, max_depth",
    [(STREAM, 1, 0), (STREAM, 0, 0), (b"", 0, 0), (b"\x4f", 0, 0), (b"\x51\x51\x00", 0, 1),
     (long_list(3000), 1, 0)],
    ids=["stream", "spare bytes", "empty", "unknown tag", "too deep", "long"],
)
def test_explain_writes_what_explains_returns(make_file, content, offset, max_depth):
    expected = quillbin.explains(content, offset, max_depth)
    out = Recorder()
    quillbin.explain(make_file(content), out, offset, max_depth)
    assert b"".join(out.chunks).decode() == expected
    assert out.calls[-1] == ("flush",) and out.flushes == 1
    # Chunks of at most 8192 bytes that start and end at line boundaries.
    assert all(len(c) <= 8192 and c.endswith(b"\n") for c in out.chunks)

    text = io.StringIO()
    quillbin.explain(make_file(content), text, offset, max_depth)
    assert text.getvalue() == expected


def test_explain_short_trace_is_one_write_and_one_flush(make_file):
    out = Recorder()
    quillbin.explain(make_file(STREAM), out, 1, 0)
    assert out.calls == [("write", quillbin.explains(STREAM, 1, 0).encode()), ("flush",)]


def test_explain_needs_write_before_looking_at_the_descriptor(unmappable):
    with pytest.raises(TypeError) as info:
        quillbin.explain(unmappable["closed"][0], object(), 0, 0)
    assert str(info.value) == "Object does not have a .write() method."


def test_explain_write_failure_inside_the_walk_becomes_the_closing_line(make_file):
    content = long_list(3000)
    full = quillbin.explains(content, 1, 0)
    out = Recorder([len, ValueError("disk: full")])  # the second drain fails once
    quillbin.explain(make_file(content), out, 1, 0)
    text = out.written.decode()
    assert out.flushes == 1
    head, closing = text[: text.rindex("[ERROR]")], text[text.rindex("[ERROR]"):]
    assert full.startswith(head) and len(head) > 8192
    assert closing == "[ERROR] Parsing stopped: disk: full\n"


def test_explain_raises_the_write_failure_of_its_own_lines(make_file):
    boom = OSError("gone")
    out = Recorder([boom] * 10)
    with pytest.raises(OSError) as info:
        quillbin.explain(make_file(STREAM), out, 1, 0)
    assert info.value is boom
    assert out.flushes == 0


def test_explain_without_flush_hands_over_the_trace_then_fails(make_file):
    out = NoFlush()
    with pytest.raises(AttributeError):
        quillbin.explain(make_file(STREAM), out, 1, 0)
    assert b"".join(out.chunks).decode() == quillbin.explains(STREAM, 1, 0)


def test_explain_of_a_file_shortened_meanwhile_fails_cleanly(tmp_path):
    # The first write() cuts the file down; the walk then meets pages that are gone.
    path = tmp_path / "shrinking"
    content = long_list(20000)
    path.write_bytes(content)
    fd = os.open(path, os.O_RDONLY)
    try:
        out = Recorder([lambda chunk: (os.truncate(path, 10), len(chunk))[1]])
        with pytest.raises(OSError) as info:
            quillbin.explain(fd, out, 1, 0)
    finally:
        os.close(fd)
    assert type(info.value) is OSError
    assert str(info.value) == "the file was shortened or could not be read while it was mapped"
    assert out.flushes == 0 and len(out.chunks) > 1


# --- packf -----------------------------------------------------------------------------------


def packf(out, data, protocol_version=7, max_depth=0, float_limit=0.0, string_length_limit=0):
    return quillbin.packf(out, data, protocol_version, max_depth, float_limit, string_length_limit)


def test_packf_small_stream_is_one_write_and_one_flush():
    out = Recorder()
    assert packf(out, None) is None
    assert out.calls == [("write", b"\x07\x00"), ("flush",)]
    assert type(out.calls[0][1]) is bytes


@pytest.mark.parametrize("count", [8000, 8188])  # 8188 ones make a stream of exactly 8192 bytes
def test_packf_up_to_8192_bytes_is_one_write(count):
    out = Recorder()
    packf(out, [1] * count)
    assert out.chunks == [quillbin.pack([1] * count, 7, 0, 0.0, 0)]
    assert out.flushes == 1


@pytest.mark.parametrize(
    "data", [[1] * 8189, [1] * 100_000, ["x" * 50, b"y" * 20000, "z" * 9000, list(range(3000))]],
    ids=["8193 bytes", "long list", "large pieces"],
)
def test_packf_streams_what_pack_returns(data):
    expected = quillbin.pack(data, 7, 0, 0.0, 0)
    out = Recorder()
    packf(out, data)
    assert out.written == expected
    assert len(out.chunks) > 1 and out.calls[-1] == ("flush",) and out.flushes == 1


def test_packf_hands_a_large_piece_over_whole():
    out = Recorder()
    packf(out, b"y" * 20000)
    assert [len(c) for c in out.chunks] == [5, 20000]  # protocol byte, tag and length; then the bytes
    assert out.written == quillbin.pack(b"y" * 20000, 7, 0, 0.0, 0)


class NoWrite:
    pass


class FailingLookup:
    def __getattr__(self, name):
        raise RuntimeError("lookup failed")


class Unsupported:
    pass


def test_packf_needs_write_before_looking_at_data():
    with pytest.raises(TypeError) as info:
        packf(NoWrite(), Unsupported())
    assert str(info.value) == "Object does not have a .write() method."
    with pytest.raises(RuntimeError, match="lookup failed"):
        packf(FailingLookup(), Unsupported())


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    "replies, chunks",
    [
        ([1], [b"\x07\x00", b"\x00"]),
        ([True], [b"\x07\x00", b"\x00"]),
        ([Index()], [b"\x07\x00"]),
        ([InterruptedError()], [b"\x07\x00", b"\x07\x00"]),
        ([InterruptedError(), InterruptedError(), 1, InterruptedError()],
         [b"\x07\x00"] * 3 + [b"\x00"] * 2),
    ],
    ids=["short count", "True", "__index__", "interrupted once", "interrupted and short"],
)
def test_packf_write_results_that_succeed(replies, chunks):
    out = Recorder(replies)
    packf(out, None)
    assert out.chunks == chunks
    assert out.written == b"\x07\x00" and out.calls[-1] == ("flush",)


@pytest.mark.parametrize(
    "reply, cls, message",
    [
        (None, OSError, "write() returned None, expected number of bytes written"),
        (0, OSError, "failed to write the buffered data"),
        (3, OSError, "write() returned 3, more than the 2 bytes it was given"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("2", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_packf_write_results_that_fail(reply, cls, message):
    out = Recorder([reply, reply])
    with pytest.raises(cls) as info:
        packf(out, None)
    assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message
    # The release offers the bytes once more and drops that failure; flush is never called.
    assert out.chunks == [b"\x07\x00", b"\x07\x00"] and out.flushes == 0


def test_packf_raises_the_very_exception_that_write_raised():
    boom = ValueError("boom")
    out = Recorder([boom, boom])
    with pytest.raises(ValueError) as info:
        packf(out, None)
    assert info.value is boom and out.flushes == 0


def test_packf_zero_count_for_a_large_piece():
    out = Recorder([len, 0])
    with pytest.raises(OSError) as info:
        packf(out, b"y" * 9000)
    assert str(info.value) == "failed to write whole buffer"
    assert out.flushes == 0


def test_packf_without_flush_hands_over_everything_then_fails():
    out = NoFlush()
    with pytest.raises(AttributeError):
        packf(out, [1, "ab", None])
    assert b"".join(out.chunks) == STREAM


def test_packf_encoding_failure_keeps_what_was_encoded():
    data = [1] * 20000 + [Unsupported()]
    with pytest.raises(Exception) as expected:
        quillbin.pack(data, 7, 0, 0.0, 0)
    out = Recorder()
    with pytest.raises(Exception) as info:
        packf(out, data)
    assert type(info.value) is type(expected.value) and str(info.value) == str(expected.value)
    # Drained while encoding, then the buffered rest at release: the truncated stream.
    assert out.written == quillbin.pack([1] * 20000 + [None], 7, 0, 0.0, 0)[:-1]
    assert len(out.chunks) > 2 and out.flushes == 0


class TextRecorder(io.TextIOBase, Recorder):
    def __init__(self, replies=()):
        Recorder.__init__(self, replies)

    write = Recorder.write
    flush = Recorder.flush


def test_packf_into_text_mode_objects():
    text = io.StringIO()
    packf(text, None)
    assert text.getvalue() == "\x07\x00"

    # A stream that happens to be valid UTF-8; write() counts characters, not bytes.
    out = TextRecorder([2])
    packf(out, "é€")
    assert out.chunks == ["\x07-é€", "é€"]
    assert out.written == quillbin.pack("é€", 7, 0, 0.0, 0)


def test_packf_binary_stream_into_text_mode_object():
    text = io.StringIO()
    with pytest.raises(UnicodeDecodeError) as info:
        packf(text, -1000)
    assert info.value.object == quillbin.pack(-1000, 7, 0, 0.0, 0)
    assert text.getvalue() == ""


# --- whole files -----------------------------------------------------------------------------


DATA = {"ints": list(range(-50, 5000)), "text": ["é" * 300, "abc" * 100], "bytes": b"\x00" * 10000,
        "nested": [[[1.5, None, True]]], "set": {1, 2, 3}}


@pytest.mark.parametrize("string_length_limit", [0, 100])
def test_real_file_round_trip(tmp_path, string_length_limit):
    path = tmp_path / "stream.bin"
    with open(path, "wb") as f:
        quillbin.packf(f, DATA, 3, 0, 0.0, string_length_limit)
    content = path.read_bytes()
    assert content == quillbin.pack(DATA, 3, 0, 0.0, string_length_limit)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert quillbin.unpackf(fd, 1, 0) == (DATA, len(content))
        out = Recorder()
        quillbin.explain(fd, out, 1, 0)
        assert out.written.decode() == quillbin.explains(content, 1, 0)
        text = io.StringIO()
        quillbin.explain(fd, text, 1, 0)
        assert text.getvalue() == quillbin.explains(content, 1, 0)
        assert quillbin.checksum_file(fd) == zlib.adler32(content)
    finally:
        os.close(fd)
