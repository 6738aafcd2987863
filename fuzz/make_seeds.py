"""Seed corpus for the fuzzers: streams that pack writes, in both settings, without the protocol byte."""

import datetime as dt
import hashlib
import pathlib
import sys
import zoneinfo

import quillbin

VALUES = [
    None, True, False, 0, 1, 14, -1, 16384, -(2**62), 2**63 - 1, 0.0, 1.5, -2.25, 1e-7, float("inf"),
    float("nan"), 1e300, "", "a", "é" * 8, "x" * 300, "hello world " * 10, b"", b"\x00\xff",
    [], (), set(), {}, [1, "ab", None], (1,), (1, 2, 3), {1, 2}, {"a": 1, "b": [1.5, 1.5]},
    [16384, 16384, "rep", "rep", 2.5, 2.5], [[[[[]]]]], list(range(20)),
    dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
    dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
    dt.datetime(2024, 6, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
    [{"id": i, "name": f"n{i % 3}", "price": i * 0.25, "tags": ("a", "b")} for i in range(12)],
]


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for value in VALUES:
        for flim, slim in ((268435455.0, 20), (0.0, 0)):
            stream = quillbin.pack(value, 1, 0, flim, slim)[1:]
            (out / hashlib.sha1(stream).hexdigest()[:16]).write_bytes(stream)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/fuzz/seeds")
