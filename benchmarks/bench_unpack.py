"""Rough timing of unpack beside pickle.loads and msgspec (msgpack), on three data sets.

Run with: ./dev python benchmarks/bench_unpack.py
Times are the best of 15 runs, in CPU time of the calling thread (the machine may be busy).
"""

import pickle
import random
import time

import quillbin

try:
    import msgspec
except ImportError:  # pragma: no cover - optional comparison
    msgspec = None


def encode(x):
    return quillbin.pack(x, 1, 0, 1e6, 0)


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
    print(f"{'data':26} {'size':>9} {'unpack':>9} {'pickle':>9} {'msgspec':>9}")
    for name, value in data_sets.items():
        stream = encode(value)
        back, end = quillbin.unpack(stream, 1, 0)
        assert back == value and end == len(stream)
        t_unpack = best(lambda s: quillbin.unpack(s, 1, 0), stream)
        t_pickle = best(pickle.loads, pickle.dumps(value, protocol=5))
        t_msgspec = best(msgspec.msgpack.decode, msgspec.msgpack.encode(value)) if msgspec else float("nan")
        print(f"{name:26} {len(stream):9} {t_unpack * 1e3:7.2f}ms {t_pickle * 1e3:7.2f}ms "
              f"{t_msgspec * 1e3:7.2f}ms")


if __name__ == "__main__":
    main()
