"""Benchmark data sets, built deterministically from a fixed seed."""

import datetime as dt
import random
import zoneinfo

SEED = 20261216


def records(n=10_000, with_datetimes=True):
    rng = random.Random(SEED)
    tags = ["new", "vip", "regular", "churned", "trial"]
    names = [f"{a}{b}" for a in ("an", "bo", "cy", "di", "ed", "fa") for b in ("la", "ri", "to", "mu")]
    base = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    out = []
    for i in range(n):
        record = {
            "id": 100_000 + i,
            "name": rng.choice(names),
            "price": round(rng.uniform(1, 5000), 2),
            "qty": rng.randint(0, 500),
            "tag": rng.choice(tags),
            "active": rng.random() < 0.5,
        }
        # Drawn either way, so that both rows hold the same other fields.
        created = base + dt.timedelta(seconds=rng.randint(0, 30_000_000))
        if with_datetimes:
            record["created"] = created
        out.append(record)
    return out


def records_without_datetimes(n=10_000):
    return records(n, with_datetimes=False)


def floats_2dp(n=100_000):
    rng = random.Random(SEED + 1)
    return [round(rng.uniform(-10_000, 10_000), 2) for _ in range(n)]


def floats_random(n=100_000):
    rng = random.Random(SEED + 2)
    return [rng.uniform(-1e6, 1e6) for _ in range(n)]


def ints_wide(n=100_000):
    rng = random.Random(SEED + 3)
    return [rng.randint(-(2**40), 2**40) for _ in range(n)]


def short_strings(n=100_000):
    rng = random.Random(SEED + 4)
    vocab = [f"word{i:03d}" for i in range(200)]
    return [rng.choice(vocab) for _ in range(n)]


def vocabulary_mixed(n=100_000):
    """Strings drawn from a vocabulary of 400 words of 1 to 30 bytes: more words than the
    string cache holds, so it fills and later words travel as literals again."""
    rng = random.Random(SEED + 9)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = sorted({"".join(rng.choice(letters) for _ in range(rng.randint(1, 30))) for _ in range(400)})
    return [rng.choice(vocab) for _ in range(n)]


def unique_strings(n=20_000):
    """About 40 bytes each (the index, a colon and 8 to 60 random characters)."""
    rng = random.Random(SEED + 5)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 "
    return [f"{i}:" + "".join(rng.choice(alphabet) for _ in range(rng.randint(8, 60))) for i in range(n)]


def big_bytes(size=10 * 1024 * 1024):
    return random.Random(SEED + 6).randbytes(size)


def nested(depth=100):
    value = [1, "leaf", 2.5]
    for i in range(depth - 1):
        value = [i, value] if i % 2 else {"level": i, "child": value}
    return value


def datetimes(n=10_000):
    rng = random.Random(SEED + 7)
    zones = [dt.timezone.utc, dt.timezone(dt.timedelta(hours=-5)), zoneinfo.ZoneInfo("Europe/Paris")]
    base = dt.datetime(2025, 6, 1, tzinfo=dt.timezone.utc)
    return [
        (base + dt.timedelta(seconds=rng.randint(0, 40_000_000))).astimezone(rng.choice(zones))
        for _ in range(n)
    ]


def datetimes_utc(n=10_000):
    rng = random.Random(SEED + 8)
    base = dt.datetime(2025, 6, 1, tzinfo=dt.timezone.utc)
    return [base + dt.timedelta(seconds=rng.randint(0, 40_000_000), microseconds=rng.randint(0, 999_999))
            for _ in range(n)]


ALL = {
    "records 10k": records,
    "records without datetimes 10k": records_without_datetimes,
    "floats 2dp 100k": floats_2dp,
    "floats random 100k": floats_random,
    "ints ±2^40 100k": ints_wide,
    "short strings 100k": short_strings,
    "vocabulary mixed 100k": vocabulary_mixed,
    "unique strings 20k": unique_strings,
    "bytes 10 MB": big_bytes,
    "nested 100 deep": nested,
    "datetimes 10k": datetimes,
    "datetimes UTC 10k": datetimes_utc,
}

# Rows with a peak memory figure, and with a file row (packf / unpackf against the peers).
LARGE = set(ALL) - {"nested 100 deep"}
FILE_ROWS = LARGE
# Rows with an `explains` figure (the trace of a bytes value names its length only, so the
# 10 MB row would say nothing about the tracing speed).
EXPLAIN_ROWS = set(ALL) - {"bytes 10 MB"}
