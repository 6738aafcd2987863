"""Rough timing of unpack beside pickle.loads and msgspec (msgpack), on three data sets.

Run with: ./dev python benchmarks/bench_unpack.py
Streams come from quillbin.pack; while pack is not built they are written by the small
writer below (the same forms and caches, without compression).
"""

import pickle
import random
import struct
import time

import quillbin

try:
    import msgspec
except ImportError:  # pragma: no cover - optional comparison
    msgspec = None


def varint(n):
    return quillbin.encode_varint(n)


class Caches:
    def __init__(self):
        self.ints, self.floats, self.strings = {}, {}, {}

    @staticmethod
    def admit(cache, key, ok):
        if ok and len(cache) < 255:
            cache[key] = len(cache)


def write(x, out, c):
    """A writer for the benchmark data: the stream's forms and caches, without compression."""
    if x is None:
        out.append(b"\x00")
    elif x is True or x is False:
        out.append(b"\x01" if x else b"\x02")
    elif type(x) is int:
        if x == 0:
            out.append(b"\x09")
        elif 1 <= x <= 13:
            out.append(bytes([60 + x]))
        elif x in c.ints:
            out.append(b"\x27" + bytes([c.ints[x]]))
        else:
            out.append((b"\x0a" if x > 0 else b"\x0b") + varint(abs(x)))
            c.admit(c.ints, x, abs(x) >= 16384)
    elif type(x) is float:
        scaled = round(abs(x) * 100)
        if x == 0:
            out.append(b"\x03")
        elif x in c.floats:
            out.append(b"\x26" + bytes([c.floats[x]]))
        else:
            if scaled / 100 == abs(x) and scaled < 1_000_000:
                out.append(bytes([22 if x > 0 else 32]) + varint(scaled))
            else:
                out.append(b"\x0c" + struct.pack(">d", x))
            c.admit(c.floats, x, x == x and abs(x) != float("inf"))
    elif type(x) is str:
        raw = x.encode()
        if not raw:
            out.append(b"\x04")
        elif raw in c.strings:
            out.append(b"\x25" + bytes([c.strings[raw]]))
        else:
            out.append(bytes([40 + len(raw)]) + raw if len(raw) <= 15 else b"\x0d" + varint(len(raw)) + raw)
            c.admit(c.strings, raw, len(raw) <= 250)
    elif type(x) is list:
        out.append(bytes([80 + len(x)]) if 1 <= len(x) <= 10 else b"\x0e" + varint(len(x)))
        for e in x:
            write(e, out, c)
    elif type(x) is dict:
        out.append(b"\x11" + varint(len(x)) if x else b"\x08")
        for k, v in x.items():
            write(k, out, c)
            write(v, out, c)
    else:
        raise TypeError(type(x))


def encode(x):
    try:
        return quillbin.pack(x, 1, 0, 1e6, 0), "pack"
    except NotImplementedError:
        out = [b"\x01"]
        write(x, out, Caches())
        return b"".join(out), "hand-written"


def best(fn, arg, repeat=15):
    times = []
    for _ in range(repeat):
        t = time.thread_time()
        fn(arg)
        times.append(time.thread_time() - t)
    return min(times)


def main():
    rng = random.Random(7)
    data_sets = {
        "100k short strings": [f"item-{rng.randrange(10**9):09d}" for _ in range(100_000)],
        "100k floats, 2 decimals": [round(rng.uniform(-10_000, 10_000), 2) for _ in range(100_000)],
        "10k dict records": [
            {
                "id": i,
                "name": f"user{i}",
                "email": f"user{i}@example.com",
                "score": round(rng.uniform(0, 100), 2),
                "active": i % 3 == 0,
                "tags": ["alpha", "beta"][: i % 3],
            }
            for i in range(10_000)
        ],
    }
    print(f"{'data':26} {'source':13} {'size':>9} {'unpack':>9} {'pickle':>9} {'msgspec':>9}")
    for name, value in data_sets.items():
        stream, source = encode(value)
        back, end = quillbin.unpack(stream, 1, 0)
        assert back == value and end == len(stream)
        t_unpack = best(lambda s: quillbin.unpack(s, 1, 0), stream)
        t_pickle = best(pickle.loads, pickle.dumps(value, protocol=5))
        t_msgspec = best(msgspec.msgpack.decode, msgspec.msgpack.encode(value)) if msgspec else float("nan")
        print(f"{name:26} {source:13} {len(stream):9} {t_unpack * 1e3:7.2f}ms {t_pickle * 1e3:7.2f}ms "
              f"{t_msgspec * 1e3:7.2f}ms")


if __name__ == "__main__":
    main()
