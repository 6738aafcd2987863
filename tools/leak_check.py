"""Reference and memory leak loop: every module function on its success path and on each class
of failure, called repeatedly. Under a debug interpreter sys.gettotalrefcount() must settle;
everywhere the resident set must not keep growing (mimalloc memory included).

usage: leak_check.py [ROUNDS]"""

import datetime as dt
import gc
import io
import os
import sys
import tempfile
import zoneinfo

import quillbin

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
PARIS = zoneinfo.ZoneInfo("Europe/Paris")
VALUE = {
    "ints": [0, 14, -1, 16384, 16384, 2**62],
    "floats": [0.0, 1.5, 1.5, 1e-7, float("nan")],
    "texts": ["", "a", "é" * 20, "z" * 300, "rep", "rep"],
    "bytes": [b"", b"\x00" * 40],
    "nest": [(1,), (1, 2), {1, 2}, {"k": [[]]}],
    "when": [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
             dt.datetime(2024, 1, 1, tzinfo=PARIS)],
}
STREAM = quillbin.pack(VALUE, 1, 0, 268435455.0, 10)


class BadTz(dt.tzinfo):
    def utcoffset(self, d):
        return None


class Sink:
    def __init__(self, fail_at=None, result=None):
        self.calls, self.fail_at, self.result = 0, fail_at, result

    def write(self, b):
        self.calls += 1
        if self.fail_at is not None and self.calls >= self.fail_at:
            raise RuntimeError("write failed")
        return len(b) if self.result is None else self.result

    def flush(self):
        pass


def expect_error(fn, *args):
    try:
        fn(*args)
    except Exception:  # noqa: BLE001 - every failure class is exercised on purpose
        return
    raise AssertionError(f"{fn.__name__}{args!r} did not fail")


def one_round(path, bad_path):
    # success paths
    quillbin.pack(VALUE, 1, 0, 268435455.0, 10)
    quillbin.unpack(STREAM, 1, 0)
    quillbin.explains(STREAM, 1, 0)
    quillbin.checksum(STREAM)
    quillbin.encode_float(1.25)
    quillbin.decode_varint(quillbin.encode_varint(2**63), 0)
    with open(path, "wb") as f:
        quillbin.packf(f, VALUE, 1, 0, 268435455.0, 10)
    fd = os.open(path, os.O_RDONLY)
    try:
        quillbin.unpackf(fd, 1, 0)
        quillbin.checksum_file(fd)
        quillbin.explain(fd, io.StringIO(), 1, 0)
    finally:
        os.close(fd)
    # conversion errors
    expect_error(quillbin.pack, 1, 256, 0, 0.0, 0)
    expect_error(quillbin.unpack, "text", 0, 0)
    expect_error(quillbin.unpack, [1, 300], 0, 0)
    expect_error(quillbin.checksum, bytearray())
    # malformed streams
    for bad in (b"\x01\x4f", b"\x01\x0e\x05\x00", b"\x01\x0d\x05ab", b"\x01\x2a\x41\xff", b"\x01\x28\x02xx",
                b"\x01\x27\x00", STREAM[:-3], STREAM + b"\x00"):
        expect_error(quillbin.unpack, bad, 1, 0)
        quillbin.explains(bad, 1, 0)
    expect_error(quillbin.unpack, b"\x01\x1c\x03\x0a\x80\xa3\x05", 1, 0)  # offset of one day
    expect_error(quillbin.unpack, b"\x01\x1d\x03\x2bNo/", 1, 0)  # unknown zone
    # encoder failures
    expect_error(quillbin.pack, [1, 2, object()], 1, 0, 0.0, 0)
    expect_error(quillbin.pack, [[[1]]], 1, 2, 0.0, 0)
    expect_error(quillbin.pack, -(2**63), 1, 0, 0.0, 0)
    expect_error(quillbin.pack, "\ud800", 1, 0, 0.0, 0)
    expect_error(quillbin.pack, dt.datetime(2024, 1, 1, tzinfo=BadTz()), 1, 0, 0.0, 0)
    # file-like and descriptor failures
    expect_error(quillbin.packf, Sink(fail_at=1), list(range(5000)), 1, 0, 0.0, 0)
    expect_error(quillbin.packf, Sink(result=0), VALUE, 1, 0, 0.0, 0)
    expect_error(quillbin.packf, object(), VALUE, 1, 0, 0.0, 0)
    expect_error(quillbin.explain, 10_000, io.StringIO(), 0, 0)
    expect_error(quillbin.unpackf, -1, 0, 0)
    expect_error(quillbin.checksum_file, bad_path)


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    total = getattr(sys, "gettotalrefcount", None)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "v")
        wfd = os.open(os.path.join(tmp, "w"), os.O_WRONLY | os.O_CREAT)
        try:
            for _ in range(max(50, ROUNDS // 10)):  # warm up caches, interned strings, zone cache
                one_round(path, wfd)
            gc.collect()
            refs0, rss0 = total() if total else 0, rss()
            for _ in range(ROUNDS):
                one_round(path, wfd)
            gc.collect()
            refs1, rss1 = total() if total else 0, rss()
        finally:
            os.close(wfd)
    grew_refs = refs1 - refs0
    grew_rss = rss1 - rss0
    print(f"leak check: {ROUNDS} rounds, total refcount change {grew_refs if total else 'n/a'}, "
          f"resident set change {grew_rss / 1024:.0f} KiB")
    # A small constant drift (a few references, a page or two) is noise; growth per round is a leak.
    if total and grew_refs > 100:
        sys.exit(f"reference leak: {grew_refs} references over {ROUNDS} rounds")
    if grew_rss > max(4 << 20, ROUNDS * 256):
        sys.exit(f"memory leak: resident set grew {grew_rss} bytes over {ROUNDS} rounds")


if __name__ == "__main__":
    main()
