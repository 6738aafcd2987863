"""Reference and memory leak loop: every module function on its success path and on each class of
failure, each case called in windows of ROUNDS/3 calls after a warm-up. A case leaks when, over
its calls, any of these grows by about one per call or more:

- sys.gettotalrefcount(): references the interpreter holds (needs a debug interpreter);
- sys.getallocatedblocks(): memory blocks of the interpreter's allocator;
- the blocks live in mimalloc, which serves the module's own buffers (read from its statistics
  when the module links the shared mimalloc).

Only growth in every window counts, so that the interpreter settling in (specialised code,
caches) is not taken for a leak. A case passes at its first window without growth; one that
grows runs on, up to MAX_WINDOWS windows, because some of the interpreter's own caches fill over
hundreds of calls (a datetime whose timestamp() fails grows the interpreter's objects for its
first few hundred calls, then stops). The resident set over the whole loop is checked as well.
Every failure case also checks that it fails with its own exception class, so a case that stops
failing is noticed instead of counted as a success. Any growth or wrong outcome ends the script
with a non-zero status and a list of the offending cases.

usage: leak_check.py [ROUNDS]"""

import ctypes
import datetime as dt
import gc
import io
import json
import mmap
import os
import sys
import tempfile
import zoneinfo

import quillbin
import quillbin_streams

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
WARMUP = 20
MAX_WINDOWS = 10
PARIS = zoneinfo.ZoneInfo("Europe/Paris")
VALUE = {
    "ints": [0, 14, -1, 16384, 16384, 2**62, -(2**63) + 1],
    "floats": [0.0, 1.5, 1.5, 1e-7, float("nan"), float("inf"), 0.1],
    "texts": ["", "a", "é" * 20, "z" * 300, "rep", "rep", "x" * 5000],
    "bytes": [b"", b"\x00" * 40],
    "nest": [(1,), (1, 2), {1, 2}, {"k": [[]]}, list(range(40))],
    "when": [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
             dt.datetime(2024, 1, 1, tzinfo=PARIS)],
}
FLIM, SLIM = 268435455.0, 10
STREAM = quillbin.pack(VALUE, 1, 0, FLIM, SLIM)
# Over several 8192-byte buffers, so that packf and explain drain more than once.
BIG = [VALUE] * 40
BIG_STREAM = quillbin.pack(BIG, 1, 0, FLIM, SLIM)
SMALL = quillbin.pack([1, "a"], 1, 0, 0.0, 0)
# Several streams back to back, as quillbin_streams walks them.
STREAMS = STREAM + SMALL + STREAM
# Lists of ten and texts of twelve distinct ASCII characters: a stream that is ASCII throughout.
ASCII_ONLY = [[[f"abcdefgh{i:02}{j}{k}" for k in range(10)] for j in range(10)] for i in range(10)]


class NoKey(dt.tzinfo):
    def utcoffset(self, d):
        return None


class Unsupported:
    pass


class Sink:
    """A file-like object: accepts everything, or fails at its `fail_at`-th write() with
    `failure` (an exception to raise, or a value to return)."""

    def __init__(self, fail_at=None, failure=None):
        self.calls, self.fail_at, self.failure = 0, fail_at, failure

    def write(self, b):
        self.calls += 1
        if self.fail_at is not None and self.calls >= self.fail_at:
            if isinstance(self.failure, BaseException):
                raise self.failure
            return self.failure
        return len(b)

    def flush(self):
        pass


class NoFlush:
    def write(self, b):
        return len(b)


class Interrupted(Sink):
    """Raises InterruptedError at every other write(): each is retried."""

    def write(self, b):
        self.calls += 1
        if self.calls % 2:
            raise InterruptedError
        return len(b)


class FailOnce(Sink):
    """Fails its second write() only: the walk ends there, the closing line says why."""

    def write(self, b):
        self.calls += 1
        if self.calls == 2:
            raise RuntimeError("once")
        return len(b)


def build_cases(path, bad_fd, pipe_fd):
    """(name, callable, expected exception class or None) for every case."""
    with open(path, "wb") as f:
        f.write(BIG_STREAM)
    fd = os.open(path, os.O_RDONLY)

    def packf_file():
        with open(os.path.join(os.path.dirname(path), "out"), "wb") as f:
            quillbin.packf(f, BIG, 1, 0, FLIM, SLIM)

    streams_map = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)

    cases = [
        # success paths
        ("pack", lambda: quillbin.pack(VALUE, 1, 0, FLIM, SLIM), None),
        ("pack no compact forms", lambda: quillbin.pack(VALUE, 1, 0, 0.0, 0), None),
        ("unpack", lambda: quillbin.unpack(STREAM, 1, 0), None),
        ("unpack bytearray", lambda: quillbin.unpack(bytearray(STREAM), 1, 0), None),
        ("unpack int list", lambda: quillbin.unpack(list(SMALL), 1, 0), None),
        ("explains", lambda: quillbin.explains(STREAM, 1, 0), None),
        ("checksum", lambda: quillbin.checksum(STREAM), None),
        ("encode_float", lambda: quillbin.encode_float(1.25), None),
        ("encode_varint", lambda: quillbin.encode_varint(2**63), None),
        ("decode_varint", lambda: quillbin.decode_varint(b"\x80\x80\x01", 0), None),
        ("packf file", packf_file, None),
        ("packf sink", lambda: quillbin.packf(Sink(), BIG, 1, 0, FLIM, SLIM), None),
        ("packf text mode", lambda: quillbin.packf(io.StringIO(), ASCII_ONLY, 1, 0, FLIM, 0), None),
        ("packf interrupted", lambda: quillbin.packf(Interrupted(), BIG, 1, 0, FLIM, SLIM), None),
        ("unpackf", lambda: quillbin.unpackf(fd, 1, 0), None),
        ("checksum_file", lambda: quillbin.checksum_file(fd), None),
        ("explain", lambda: quillbin.explain(fd, Sink(), 1, 0), None),
        ("explain text mode", lambda: quillbin.explain(fd, io.StringIO(), 1, 0), None),
        ("explain write failing inside the walk", lambda: quillbin.explain(fd, FailOnce(), 1, 0), None),
        ("read_value", lambda: quillbin_streams.read_value(STREAMS, len(STREAM) + 1, 0), None),
        ("read_value bytearray", lambda: quillbin_streams.read_value(bytearray(STREAMS), 1, 0), None),
        ("read_value mmap", lambda: quillbin_streams.read_value(streams_map, 1, 0), None),
        ("count_value", lambda: quillbin_streams.count_value(STREAMS, 1, 0), None),
        ("count_value memoryview", lambda: quillbin_streams.count_value(memoryview(BIG_STREAM), 1, 0), None),
        ("explain_value", lambda: quillbin_streams.explain_value(STREAMS, 1, len(STREAM), 0, Sink()), None),
        ("explain_value mmap text mode", lambda: quillbin_streams.explain_value(streams_map, 1, 40, 0, io.StringIO()),
         None),
        # argument conversion
        ("protocol out of range", lambda: quillbin.pack(1, 256, 0, 0.0, 0), OverflowError),
        ("str buffer", lambda: quillbin.unpack("text", 0, 0), TypeError),
        ("int list out of range", lambda: quillbin.unpack([1, 300], 0, 0), OverflowError),
        ("checksum of bytearray", lambda: quillbin.checksum(bytearray(b"ab")), TypeError),
        ("missing argument", lambda: quillbin.unpack(STREAM, 1), TypeError),
        ("unknown keyword", lambda: quillbin.unpack(STREAM, 1, 0, depth=1), TypeError),
        ("varint beyond 64 bits", lambda: quillbin.encode_varint(2**64), OverflowError),
        # malformed streams: the reader fails, the explainer traces
        *[(f"malformed {name}", lambda bad=bad: quillbin.unpack(bad, 1, 0), cls) for name, bad, cls in [
            ("unknown tag", b"\x01\x4f", ValueError),
            ("list short of elements", b"\x01\x0e\x05\x00", ValueError),
            ("string past the end", b"\x01\x0d\x05ab", ValueError),
            ("invalid UTF-8", b"\x01\x2a\x41\xff", UnicodeDecodeError),
            ("corrupt deflate", b"\x01\x28\x02xx", OSError),
            ("cache miss", b"\x01\x27\x00", ValueError),
            ("truncated", STREAM[:-3], ValueError),
            ("unparsed bytes", STREAM + b"\x00", ValueError),
            ("too deep", b"\x01" + b"\x51" * 5000 + b"\x00", ValueError),
            ("offset of a day", b"\x01\x1c\x03\x0a\x80\xa3\x05", ValueError),
            ("offset beyond C long", b"\x01\x1c\x03\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", OverflowError),
            ("unknown zone", b"\x01\x1d\x03\x2bNo/", ValueError),
            ("missing zone", b"\x01\x1d\x03\x2bAb_", zoneinfo.ZoneInfoNotFoundError),
            ("unhashable set member", b"\x01\x10\x01\x05", TypeError),
            ("unhashable dict key", b"\x01\x11\x01\x05\x00", TypeError),
        ]],
        ("explains of malformed streams", lambda: [quillbin.explains(b, 1, 0) for b in MALFORMED], None),
        # encoder failures
        ("unsupported type", lambda: quillbin.pack([1, 2, Unsupported()], 1, 0, 0.0, 0), AttributeError),
        ("depth limit", lambda: quillbin.pack([[[1]]], 1, 2, 0.0, 0), ValueError),
        ("int out of range", lambda: quillbin.pack(-(2**63), 1, 0, 0.0, 0), OverflowError),
        ("lone surrogate", lambda: quillbin.pack(["ok", "\ud800"], 1, 0, 0.0, 0), UnicodeEncodeError),
        ("tzinfo without key or offset", lambda: quillbin.pack(dt.datetime(2024, 1, 1, tzinfo=NoKey()), 1, 0, 0.0, 0),
         TypeError),
        ("self-containing list", lambda: quillbin.pack(SELF, 1, 0, 0.0, 0), ValueError),
        # file-like objects and descriptors
        ("write raises", lambda: quillbin.packf(Sink(1, RuntimeError("no")), BIG, 1, 0, 0.0, 0), RuntimeError),
        ("write returns 0", lambda: quillbin.packf(Sink(2, 0), BIG, 1, 0, 0.0, 0), OSError),
        ("write returns None", lambda: quillbin.packf(Sink(2, None), BIG, 1, 0, 0.0, 0), OSError),
        ("write returns too much", lambda: quillbin.packf(Sink(2, 10**6), BIG, 1, 0, 0.0, 0), OSError),
        ("write returns a float", lambda: quillbin.packf(Sink(2, 1.5), BIG, 1, 0, 0.0, 0), TypeError),
        ("write returns -1", lambda: quillbin.packf(Sink(2, -1), BIG, 1, 0, 0.0, 0), OverflowError),
        ("no flush", lambda: quillbin.packf(NoFlush(), VALUE, 1, 0, 0.0, 0), AttributeError),
        ("no write", lambda: quillbin.packf(object(), VALUE, 1, 0, 0.0, 0), TypeError),
        ("encoder failure in packf", lambda: quillbin.packf(Sink(), BIG + [Unsupported()], 1, 0, 0.0, 0),
         AttributeError),
        ("binary into text mode", lambda: quillbin.packf(io.StringIO(), b"\xff" * 100, 1, 0, 0.0, 0),
         UnicodeDecodeError),
        ("explain write raises", lambda: quillbin.explain(fd, Sink(1, RuntimeError("no")), 1, 0), RuntimeError),
        ("explain of a descriptor not open", lambda: quillbin.explain(bad_fd, io.StringIO(), 0, 0), OSError),
        ("unpackf of a negative descriptor", lambda: quillbin.unpackf(-1, 0, 0), OSError),
        ("unpackf of malformed data", lambda: quillbin.unpackf(fd, 0, 0), ValueError),
        ("checksum_file of a pipe", lambda: quillbin.checksum_file(pipe_fd), OSError),
        # quillbin_streams: arguments, malformed values, conversion, the file-like object
        ("read_value of a list", lambda: quillbin_streams.read_value([1, 2], 0, 0), TypeError),
        ("count_value of a negative offset", lambda: quillbin_streams.count_value(STREAMS, -1, 0), OverflowError),
        ("explain_value end past the buffer",
         lambda: quillbin_streams.explain_value(SMALL, 1, len(SMALL) + 1, 0, Sink()), ValueError),
        ("explain_value without write", lambda: quillbin_streams.explain_value(SMALL, 1, 2, 0, object()), TypeError),
        ("explain_value write raises",
         lambda: quillbin_streams.explain_value(BIG_STREAM, 1, len(BIG_STREAM), 0, Sink(1, RuntimeError("no"))),
         RuntimeError),
        *[(f"streams {fn.__name__} {name}", lambda fn=fn, bad=bad: fn(bytearray(bad), 1, 0), cls)
          for fn in (quillbin_streams.read_value, quillbin_streams.count_value) for name, bad, cls in [
              ("truncated", STREAM[:-3], ValueError),
              ("invalid UTF-8", b"\x01\x2a\x41\xff", UnicodeDecodeError),
              ("corrupt deflate", b"\x01\x28\x02xx", OSError),
              ("too deep", b"\x01" + b"\x51" * 5000 + b"\x00", ValueError),
          ]],
        ("read_value unhashable set member", lambda: quillbin_streams.read_value(b"\x01\x10\x01\x05", 1, 0), TypeError),
        ("read_value missing zone", lambda: quillbin_streams.read_value(b"\x01\x1d\x03\x2bAb_", 1, 0),
         zoneinfo.ZoneInfoNotFoundError),
    ]
    return cases, fd, streams_map


MALFORMED = [b"\x01\x4f", b"\x01\x0e\x05\x00", b"\x01\x2a\x41\xff", b"\x01\x28\x02xx", b"\x01\x27\x00",
             STREAM[:-3], STREAM + b"\x00", b"\x01" + b"\x51" * 5000]
SELF = []
SELF.append(SELF)


def run_case(fn, expected):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - every failure class is exercised on purpose
        if expected is None or type(exc) is not expected:
            return f"raised {type(exc).__name__}: {exc}"
        return None
    if expected is not None:
        return f"did not raise {expected.__name__}"
    return None


class MimallocStats:
    """Live bytes and blocks in the mimalloc the module uses, if it is a loaded shared library."""

    def __init__(self):
        self.lib = None
        with open("/proc/self/maps") as f:
            paths = {line.split()[-1] for line in f if "libmimalloc" in line}
        if paths:
            lib = ctypes.CDLL(sorted(paths)[0])
            if hasattr(lib, "mi_stats_get_json"):
                lib.mi_stats_get_json.restype = ctypes.c_void_p
                lib.mi_stats_get_json.argtypes = [ctypes.c_size_t, ctypes.c_char_p]
                lib.mi_free.argtypes = [ctypes.c_void_p]
                self.lib = lib

    def live(self):
        if self.lib is None:
            return 0, 0
        if hasattr(self.lib, "mi_stats_merge"):  # older mimalloc keeps per-thread counts apart
            self.lib.mi_stats_merge()
        p = self.lib.mi_stats_get_json(0, None)
        stats = json.loads(ctypes.string_at(p))
        self.lib.mi_free(p)
        return stats["allocated"]["current"], stats["malloc_count"] - stats["free_count"]


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    total_refs = getattr(sys, "gettotalrefcount", None)
    if total_refs is None:
        print("leak check: not a debug interpreter, references are not counted", file=sys.stderr)
    mimalloc = MimallocStats()
    if mimalloc.lib is None:
        print("leak check: mimalloc statistics unavailable (not a shared library)", file=sys.stderr)

    def snapshot():
        gc.collect()
        mi_bytes, mi_blocks = mimalloc.live()
        return (total_refs() if total_refs else 0, sys.getallocatedblocks(), mi_blocks, mi_bytes)

    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        bad_fd = 1 << 20  # beyond the usual descriptor limits, so never open
        pipe_r, pipe_w = os.pipe()
        cases, fd, streams_map = build_cases(os.path.join(tmp, "stream"), bad_fd, pipe_r)
        try:
            rss_start = None
            for name, fn, expected in cases:
                wrong = None
                for _ in range(max(WARMUP, ROUNDS // 6)):  # caches, interned names, lazily made classes
                    wrong = wrong or run_case(fn, expected)
                if wrong:
                    problems.append(f"{name}: {wrong}")
                    continue
                if rss_start is None:
                    rss_start = rss()
                # Windows of calls until one shows no growth: a leak grows in each, while the
                # interpreter settling (specialised code, method caches, free lists) stops.
                # A leak of one object, reference or buffer per call grows by `window`; allow
                # the drift of the interpreter's caches and of mimalloc's counts, which are kept
                # loosely (tens of blocks either way). Leaked buffers show in mimalloc's bytes too.
                window = max(ROUNDS // 3, 1)
                limit = max(3 * window // 4, 25)
                growth = []
                grew = []
                for _ in range(MAX_WINDOWS):
                    before = snapshot()
                    for _ in range(window):
                        run_case(fn, expected)
                    growth.append([a - b for a, b in zip(snapshot(), before)])
                    grew = [f"{what} +{'/+'.join(str(g[i]) for g in growth)}"
                            for i, what in enumerate(("refs", "blocks", "mimalloc blocks"))
                            if all(g[i] > limit for g in growth)]
                    if all(g[3] > 512 * window for g in growth):
                        grew.append(f"mimalloc bytes +{'/+'.join(str(g[3]) for g in growth)}")
                    if not grew:
                        break
                if grew:
                    problems.append(f"{name}: grew in each of {len(growth)} windows of {window} calls: {', '.join(grew)}")
            rss_grew = rss() - (rss_start or 0)
        finally:
            streams_map.close()
            os.close(fd)
            os.close(pipe_r)
            os.close(pipe_w)
    print(f"leak check: {len(cases)} cases x {ROUNDS} calls under "
          f"{'a debug' if total_refs else 'a release'} interpreter; resident set {rss_grew / 1024:+.0f} KiB")
    if rss_grew > max(16 << 20, ROUNDS * 8 * 1024):
        problems.append(f"resident set grew by {rss_grew} bytes over the loop")
    if problems:
        print("leak check FAILED:", *problems, sep="\n  ", file=sys.stderr)
        sys.exit(1)
    print("leak check: no growth")


if __name__ == "__main__":
    main()
